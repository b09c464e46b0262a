/*
 * Builds absolute media addresses from paths the server sends. The base is a process-wide override
 * when one is set, else the deployment setting. A path is accepted only if joining it keeps the
 * base's scheme, host, port and user info.
 */
#include "services/media_url.h"

#include "zelvory/settings.h"

namespace zv {
namespace {
// A function-local static that starts empty; empty means no override is active.
QUrl &overrideUrl()
{
    static QUrl url;
    return url;
}
} // namespace

QUrl mediaBaseUrl()
{
    if (!overrideUrl().isEmpty())
        return overrideUrl();
    return QUrl(QString::fromUtf8(settings::mediaBaseUrl));
}

void setMediaBaseUrl(const QUrl &url) { overrideUrl() = url; }

QUrl mediaUrl(const QVariant &path) { return mediaUrl(mediaBaseUrl(), path); }

QUrl mediaUrl(const QUrl &base, const QVariant &path)
{
    if (path.typeId() != QMetaType::QString || !base.isValid() || base.host().isEmpty())
        return {};
    const QString p = path.toString();
    // One leading "/" only: "//host/x" would name another host, "\" is read as "/" by some stacks.
    if (!p.startsWith(QLatin1Char('/')) || p.startsWith(QLatin1String("//")) || p.contains(QLatin1Char('\\')))
        return {};
    for (const QChar c : p) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    }
    QString prefix = base.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    const QUrl joined(prefix + p);
    // The joined text is parsed again, and anything that changes its origin or user info after
    // joining yields an empty URL.
    if (!joined.isValid() || joined.scheme() != base.scheme() || joined.host() != base.host()
        || joined.port() != base.port() || joined.userInfo() != base.userInfo())
        return {};
    return joined;
}

} // namespace zv
