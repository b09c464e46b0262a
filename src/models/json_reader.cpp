/*
 * Implements the typed reads. Each opt reader treats a missing, invalid or null entry as absent.
 * Otherwise it checks the QVariant type and throws FormatError, whose text names the key and the
 * expected type. Integer reads accept only the four Qt integer types, so a Double such as 1.0
 * fails them, while number reads accept both integers and reals.
 */
#include "models/json_reader.h"

namespace zv::json {
namespace {
bool absent(const QVariantMap &m, const QString &key)
{
    const auto it = m.constFind(key);
    // A key mapped to an invalid QVariant counts like a missing key.
    return it == m.cend() || !it->isValid() || it->isNull();
}

[[noreturn]] void wrongType(const QString &key, const char *expected)
{
    // Marked noreturn so the readers need no return after the call.
    throw FormatError(QStringLiteral("数据格式错误: 字段 \"%1\" 应为%2").arg(key, QString::fromUtf8(expected)));
}
} // namespace

QVariantMap object(const QVariant &value, const char *what)
{
    // `what` only names the value in the message; its default is "response".
    if (value.typeId() != QMetaType::QVariantMap)
        throw FormatError(QStringLiteral("数据格式错误: %1 不是 JSON 对象").arg(QString::fromUtf8(what)));
    return value.toMap();
}

bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

bool isNumber(const QVariant &v) { return isInteger(v) || v.typeId() == QMetaType::Double; }

std::optional<QString> optString(const QVariantMap &m, const QString &key)
{
    if (absent(m, key))
        return std::nullopt;
    const QVariant v = m.value(key);
    if (v.typeId() != QMetaType::QString)
        wrongType(key, "文本");
    return v.toString();
}

std::optional<qint64> optInt(const QVariantMap &m, const QString &key)
{
    if (absent(m, key))
        return std::nullopt;
    const QVariant v = m.value(key);
    if (!isInteger(v))
        wrongType(key, "整数");
    return v.toLongLong();
}

std::optional<bool> optBool(const QVariantMap &m, const QString &key)
{
    if (absent(m, key))
        return std::nullopt;
    const QVariant v = m.value(key);
    if (v.typeId() != QMetaType::Bool)
        wrongType(key, "布尔值");
    return v.toBool();
}

std::optional<double> optNumber(const QVariantMap &m, const QString &key)
{
    if (absent(m, key))
        return std::nullopt;
    const QVariant v = m.value(key);
    if (!isNumber(v))
        wrongType(key, "数字");
    // An integer value is converted to double here, so both 3 and 3.0 give 3.0.
    return v.toDouble();
}

} // namespace zv::json
