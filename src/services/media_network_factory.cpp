#include "services/media_network_factory.h"

#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>

namespace zv {
namespace {
// Covers live at immutable paths: a cached copy is used without asking the host again (media
// hosts often send no validators, which would otherwise mean a fresh download every time).
class CachingNetworkAccessManager : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        if (op != GetOperation)
            return QNetworkAccessManager::createRequest(op, request, data);
        QNetworkRequest cached(request);
        cached.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
        return QNetworkAccessManager::createRequest(op, cached, data);
    }
};
} // namespace

MediaNetworkFactory::MediaNetworkFactory(QString cacheDir)
    : _cacheDir(cacheDir.isEmpty()
                    ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images")
                    : std::move(cacheDir))
{
}

// Called from the engine's thread and from the image loader's thread; each manager gets its
// own cache object (they are not thread-safe), all on the one directory.
QNetworkAccessManager *MediaNetworkFactory::create(QObject *parent)
{
    auto *nam = new CachingNetworkAccessManager(parent);
    auto *cache = new QNetworkDiskCache(nam);
    cache->setCacheDirectory(_cacheDir);
    cache->setMaximumCacheSize(kDiskCacheBytes);
    nam->setCache(cache);
    return nam;
}

MediaNetworkFactory *mediaNetworkFactory()
{
    static MediaNetworkFactory factory;
    return &factory;
}

} // namespace zv
