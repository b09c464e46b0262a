#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace zv {

// A dotted version as the server and the preference store write it ("1.0.10"). Parts compare as
// numbers of any length (leading zeros do not count); when either side has a part that is not a
// plain run of digits, the two compare as text and differ or not.
class Version
{
public:
    explicit Version(QString text);

    const QString &text() const { return _text; }
    bool isNumeric() const { return _parts.has_value(); }
    // True when this version is newer than `installed`: a higher part at the first difference,
    // or more parts with an equal prefix.
    bool isNewerThan(const Version &installed) const;

private:
    QString _text;
    std::optional<QStringList> _parts; // digit runs without leading zeros
};

} // namespace zv
