#pragma once

#include <QQmlNetworkAccessManagerFactory>
#include <QString>

namespace zv {

// Network access for QML (cover images): every manager keeps a disk cache in the app's cache
// directory, so covers survive restarts; QML's own pixmap cache is the memory layer.
class MediaNetworkFactory : public QQmlNetworkAccessManagerFactory
{
public:
    static constexpr qint64 kDiskCacheBytes = 64 * 1024 * 1024;

    explicit MediaNetworkFactory(QString cacheDir = {});
    QNetworkAccessManager *create(QObject *parent) override;
    QString cacheDir() const { return _cacheDir; }

private:
    QString _cacheDir;
};

// The process-wide factory the shell installs on its QML engine (engines do not own factories).
MediaNetworkFactory *mediaNetworkFactory();

} // namespace zv
