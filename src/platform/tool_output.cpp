/*
 * Turns wg-quick's stderr into one short message: blank and "[#]" echo lines go, the last three
 * lines remain, joined by "; ", keys masked, and the result cut at 300 characters.
 */
#include "platform/tool_output.h"

#include <QRegularExpression>
#include <QStringList>

namespace zv {

QString maskWireGuardKeys(QString text)
{
    static const QRegularExpression key(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="));
    return text.replace(key, QStringLiteral("***"));
}

QString summarizeToolErrors(const QString &stderrText)
{
    QStringList kept;
    for (const QString &raw : stderrText.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("[#]")))
            continue;
        kept << line;
    }
    while (kept.size() > 3)
        kept.removeFirst();
    // Masking runs before the cut, so a key that straddles character 300 is already "***" and
    // never shows in part.
    QString text = maskWireGuardKeys(kept.join(QStringLiteral("; ")));
    if (text.size() > 300)
        text = text.left(300) + QStringLiteral("…");
    return text;
}

} // namespace zv
