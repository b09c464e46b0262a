#pragma once

#include "platform/screen_shown.h"
#include "platform/tasks.h"
#include "services/http_client.h"
#include "services/update_check.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

namespace zv {

class FileOpener;
class Permissions;
class PreferenceStore;
struct PackageTarget;

// Asks the backend for the current version of this platform, and downloads the new package with
// the user's consent, then hands it to the platform's default handler.
//
// The home screen calls checkAndPrompt(screen) once after its start-up loading. Everything else
// (dialogs, download, messages) follows from there; QML draws the flow's stage exposed here and
// reports the update dialog's answer through updateDialogClosed().
class UpdateService : public QObject
{
    Q_OBJECT
    // Where the update flow stands; the dialogs follow it.
    Q_PROPERTY(Stage stage READ stage NOTIFY stageChanged)
    // Update dialog ("发现新版本").
    Q_PROPERTY(bool updateDialogVisible READ updateDialogVisible NOTIFY updateDialogChanged)
    Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateDialogChanged)
    Q_PROPERTY(QString updateNotes READ updateNotes NOTIFY updateDialogChanged)
    Q_PROPERTY(bool updateForced READ updateForced NOTIFY updateDialogChanged)
    // Progress dialog ("正在下载更新") and its three live values.
    Q_PROPERTY(bool progressDialogVisible READ progressDialogVisible NOTIFY progressDialogVisibleChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY sizeTextChanged)

public:
    // One update flow at a time, in this order.
    enum class Stage {
        Idle,        // no flow
        Asking,      // the update dialog is open
        Preparing,   // "立即更新" taken: address, permission, target path
        Downloading, // the progress dialog is open
        Opening,     // downloaded: the version is saved and the package handed to the system
        Failed,      // the flow ends with a message
    };
    Q_ENUM(Stage)

    // Time-outs (connect and receive) of the version request and of the package download.
    static constexpr int kVersionTimeoutMs = 10'000;
    static constexpr int kDownloadTimeoutMs = 300'000;
    // How long the message bars stay.
    static constexpr int kErrorMessageMs = 3'000;
    static constexpr int kUpToDateMessageMs = 4'000;

    static UpdateService *instance();
    // Tests install their own instance (nullptr restores lazy creation).
    static void setInstance(UpdateService *service);

    // apiBaseUrl empty: the deployment setting.
    explicit UpdateService(const QUrl &apiBaseUrl = {}, QObject *parent = nullptr);
    ~UpdateService() override;

    // The version endpoint lives on the API host; the shell passes the API client's base URL.
    void setApiBaseUrl(const QUrl &url);
    HttpClient *httpClient() const { return _httpClient; }

    // Entry point for the home screen: runs the check and, when a newer version exists and
    // `screen` (the caller's item, may be null) is still shown, the update dialog and the download.
    // Never throws; returns at once.
    Q_INVOKABLE void checkAndPrompt(QObject *screen = nullptr);

    // None when the check was skipped or failed (the reason is on the console). Never throws.
    QCoro::Task<std::optional<UpdateResult>> checkForUpdate();
    // Shows the update dialog; completes when it has closed. A confirmed download goes on alone.
    // `context` is the asking screen: nothing is shown once it has gone (null: none to watch).
    QCoro::Task<> downloadAndInstall(QPointer<QObject> context, UpdateResult result);

    // Called by the QML update dialog once it has closed: true for "立即更新".
    Q_INVOKABLE void updateDialogClosed(bool updateNow);

    Stage stage() const { return _stage; }
    bool updateDialogVisible() const { return _stage == Stage::Asking; }
    QString updateVersion() const { return _updateVersion; }
    QString updateNotes() const { return _updateNotes; }
    bool updateForced() const { return _updateForced; }
    bool progressDialogVisible() const { return _stage == Stage::Downloading; }
    double progress() const { return _progress; }
    QString statusText() const { return _statusText; }
    QString sizeText() const { return _sizeText; }

    // Platform facilities and what the interface side provides; tests give their own.
    void setPlatform(std::optional<QString> platform) { _platformOverride = std::move(platform); }
    void setPreferenceStore(PreferenceStore *store) { _store = store; }
    void setFileOpener(std::shared_ptr<FileOpener> opener);
    void setPermissions(std::shared_ptr<Permissions> permissions);
    void setDocumentsDirectory(const QString &dir) { _documentsDir = dir; }
    void setExternalStorageDirectory(std::optional<QString> dir) { _externalStorageDir = std::move(dir); }
    void setScreenShownCheck(ScreenShownCheck check) { _screenShown = check ? std::move(check) : screenExists; }
    void setTimeouts(int versionMs, int downloadMs);

Q_SIGNALS:
    void stageChanged();
    void updateDialogChanged();
    void progressDialogVisibleChanged();
    void progressChanged();
    void statusTextChanged();
    void sizeTextChanged();
    // A transient message bar for the user.
    void messageShown(const QString &text, int durationMs);
    // A download flow has reached its end, whatever the outcome.
    void downloadFlowFinished();

private:
    friend class UpdateServiceTestAccess; // tests drive the steps one by one

    QCoro::Task<> checkAndPromptTask(QPointer<QObject> screen);
    QCoro::Task<> _downloadAndInstall(QPointer<QObject> context, UpdateResult result, QString platform);
    QCoro::Task<QString> _getPlatform();
    QCoro::Task<QString> _getInstalledVersion();
    QCoro::Task<> _saveInstalledVersion(QString version);
    static bool _isNewerVersion(const QString &remote, const QString &installed);
    QCoro::Task<bool> _requestStoragePermission();
    QCoro::Task<bool> _isAndroid13OrHigher();
    static QString _formatSpeed(qint64 received, qint64 total);
    // Where a package is written while it downloads (beside its final name).
    static QString _partialPath(const QString &packagePath);
    // Removes partial packages that a crashed or killed run left behind (not while one downloads).
    void discardStalePartials();

    QCoro::Task<> _downloadSteps(QPointer<QObject> context, UpdateResult result, QString platform);
    QCoro::Task<> _download(QUrl url, QString path, std::optional<QString> sha256);
    // The directory of a target; empty when there is none on this device.
    QString _packageDirectory(const PackageTarget &target) const;
    void _onDownloadProgress(qint64 received, qint64 total);
    void showError(const QString &message);
    void closeDialog();
    void _showMessage(const QString &text, int durationMs);
    void _setStage(Stage stage);
    void _setProgressValues(double progress, const QString &status, const QString &size);
    void _setUpdateInfo(const UpdateResult &result);
    PreferenceStore *_prefs() const;
    bool _contextAlive(const QPointer<QObject> &context, bool hadContext) const;
    QString _documentsDirectory() const;

    HttpClient *_httpClient = nullptr;
    PreferenceStore *_store = nullptr;
    std::shared_ptr<FileOpener> _opener;
    std::shared_ptr<Permissions> _permissions;
    std::optional<QString> _platformOverride;
    std::optional<QString> _documentsDir;
    std::optional<QString> _externalStorageDir;
    ScreenShownCheck _screenShown = screenExists;
    int _downloadTimeoutMs = kDownloadTimeoutMs;

    Stage _stage = Stage::Idle;
    // The open update dialog's answer: the flow waits on the gate, which the destructor also opens.
    std::shared_ptr<tasks::Gate> _dialogAnswer;
    bool _updateNow = false;
    // What the update dialog offers.
    QString _updateVersion;
    QString _updateNotes;
    bool _updateForced = false;
    // The progress dialog's live values.
    double _progress = 0;
    QString _statusText;
    QString _sizeText;
};

} // namespace zv
