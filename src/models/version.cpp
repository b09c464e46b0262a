#include "models/version.h"

namespace zv {
namespace {

// The parts with leading zeros removed, or none when a part is not a plain run of digits.
std::optional<QStringList> numericParts(const QString &version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    for (QString &part : parts) {
        if (part.isEmpty())
            return std::nullopt;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        qsizetype zeros = 0;
        while (zeros < part.size() - 1 && part.at(zeros) == QLatin1Char('0'))
            ++zeros;
        part = part.mid(zeros);
    }
    return parts;
}

// Two normalised digit runs compared as numbers, whatever their length.
int compareDigits(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

Version::Version(QString text) : _text(std::move(text)), _parts(numericParts(_text)) {}

bool Version::isNewerThan(const Version &installed) const
{
    if (!_parts || !installed._parts)
        return _text != installed._text;
    const QStringList &r = *_parts;
    const QStringList &i = *installed._parts;
    for (qsizetype pos = 0; pos < r.size(); ++pos) {
        if (pos >= i.size())
            return true;
        const int cmp = compareDigits(r.at(pos), i.at(pos));
        if (cmp != 0)
            return cmp > 0;
    }
    return false;
}

} // namespace zv
