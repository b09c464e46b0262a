#include "models/credential_rules.h"

#include <QRegularExpression>

namespace zv::credentials {

QString emailError(const QString &email)
{
    // Anchored at the very end of the text: a trailing line feed does not pass.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}")));
    if (email.isEmpty())
        return QStringLiteral("请输入邮箱");
    if (!pattern.match(email).hasMatch())
        return QStringLiteral("请输入有效的邮箱地址（如 user@example.com）");
    return {};
}

QString passwordError(const QString &password)
{
    if (password.isEmpty())
        return QStringLiteral("请输入密码");
    if (password.size() < kPasswordMinLength)
        return QStringLiteral("密码至少4位");
    if (password.size() > kPasswordMaxLength)
        return QStringLiteral("密码不能超过50位");
    return {};
}

} // namespace zv::credentials
