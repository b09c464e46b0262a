/*
 * Reaches UpdateService's private update steps through static forwarders. Each forwarder takes the
 * service by reference and moves its by-value arguments into one member. It returns that member's
 * task or value unchanged, so the caller chooses when to await.
 */
#pragma once

#include "services/update_service.h"

namespace zv {

// The update flow's private steps, for tests and the download benchmark.
class UpdateServiceTestAccess
{
public:
    static QCoro::Task<> downloadAndInstall(UpdateService &s, QPointer<QObject> context, UpdateResult result,
                                            QString platform)
    {
        return s._downloadAndInstall(std::move(context), std::move(result), std::move(platform));
    }
    static QCoro::Task<> checkAndPrompt(UpdateService &s, QPointer<QObject> screen)
    {
        return s.checkAndPromptTask(std::move(screen));
    }
    static QCoro::Task<QString> installedVersion(UpdateService &s) { return s._getInstalledVersion(); }
    static QCoro::Task<> saveInstalledVersion(UpdateService &s, QString version)
    {
        return s._saveInstalledVersion(std::move(version));
    }
    static QCoro::Task<bool> requestStoragePermission(UpdateService &s) { return s._requestStoragePermission(); }
    // These two forward to static members, so they need no service instance.
    static bool isNewerVersion(const QString &remote, const QString &installed)
    {
        return UpdateService::_isNewerVersion(remote, installed);
    }
    static QString formatSpeed(qint64 received, qint64 total) { return UpdateService::_formatSpeed(received, total); }
};

} // namespace zv
