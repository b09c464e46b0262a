// The version comparison on any pair of texts (the remote one comes from the server): input is
// "remote\ninstalled", or just "remote" against the built-in version. Checked against a plain
// re-statement of the rule.
#include "models/version.h"

#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isNumeric(const QString &v)
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(\\.[0-9]+)*")));
    return re.match(v).hasMatch();
}

// Only for parts short enough to be exact as integers; nullopt otherwise.
std::optional<bool> reference(const QString &remote, const QString &installed)
{
    const QStringList r = remote.split(QLatin1Char('.'));
    const QStringList i = installed.split(QLatin1Char('.'));
    for (qsizetype pos = 0; pos < r.size(); ++pos) {
        if (pos >= i.size())
            return true;
        if (r[pos].size() > 18 || i[pos].size() > 18)
            return std::nullopt;
        const qulonglong a = r[pos].toULongLong();
        const qulonglong b = i[pos].toULongLong();
        if (a != b)
            return a > b;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf(QLatin1Char('\n'));
    const QString remote = newline < 0 ? input : input.left(newline);
    const QString installed = newline < 0 ? QStringLiteral("1.0.1") : input.mid(newline + 1);

    const bool newer = zv::Version(remote).isNewerThan(zv::Version(installed));
    const bool older = zv::Version(installed).isNewerThan(zv::Version(remote));
    check(!zv::Version(remote).isNewerThan(zv::Version(remote)));
    if (isNumeric(remote) && isNumeric(installed)) {
        check(!(newer && older));
        if (const auto expected = reference(remote, installed))
            check(newer == *expected);
    } else {
        check(newer == (remote != installed));
    }
    return 0;
}
