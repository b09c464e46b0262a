/*
 * Runs the app's update flow in three phases: a version check against the API host, a consent
 * dialog that QML draws from this object's stage properties, and a streamed package download that
 * is checked and then handed to the platform opener. checkAndPrompt starts checkAndPromptTask,
 * which awaits checkForUpdate and then downloadAndInstall. That method sets Stage::Asking and
 * waits on a gate that updateDialogClosed opens. A confirmed answer launches _downloadAndInstall
 * as its own task, which runs _downloadSteps and _download and then returns the stage to Idle.
 * Every coroutine holds a QPointer to the service and stops after any await that finds it
 * destroyed.
 */
#include "services/update_service.h"

#include "models/version.h"
#include "platform/console.h"
#include "platform/file_opener.h"
#include "platform/permissions.h"
#include "platform/preference_store.h"
#include "platform/sha256.h"
#include "services/app_context.h"
#include "services/streamed_download.h"
#include "zelvory/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QStandardPaths>
#include <cmath>
#include <utility>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace zv {

// Chooses which directory _packageDirectory consults: ExternalStorage reads the injected external
// directory, and Documents reads the documents location.
enum class PackageDirectory { Documents, ExternalStorage };

// Where each platform's package goes, and what it takes before downloading.
struct PackageTarget
{
    QLatin1String platform;
    PackageDirectory directory;
    QLatin1String fileName; // appended to the directory's path
    bool needsStoragePermission;
};

namespace {

// The platform strings must match what _getPlatform returns. "ios" and "unknown" have no entry, so
// packageTarget gives null for them. discardStalePartials walks this whole table at each idle
// check.
constexpr PackageTarget kPackageTargets[] = {
    {QLatin1String("android"), PackageDirectory::ExternalStorage, QLatin1String("/app-release.apk"), true},
    {QLatin1String("macos"), PackageDirectory::Documents, QLatin1String("/app-release.dmg"), false},
    {QLatin1String("windows"), PackageDirectory::Documents, QLatin1String("/ZELVORY.zip"), false},
};

// Null for a platform without a package.
const PackageTarget *packageTarget(const QString &platform)
{
    // The returned pointer points into the static table, so it stays valid for the program's whole
    // run.
    for (const PackageTarget &target : kPackageTargets) {
        if (platform == target.platform)
            return &target;
    }
    return nullptr;
}

// Created lazily by instance(). The destructor clears it only when it points at the dying object,
// so a replacement installed through setInstance survives.
UpdateService *_instance = nullptr;

const QString kInstalledVersionKey = QStringLiteral("installed_version");
// Suffix of a package while it downloads; only a complete, checked package gets the final name.
const QString kPartialSuffix = QStringLiteral(".part");
// 1024 × 1024, so _formatSpeed shows mebibytes: 5242880 bytes prints as "5.0".
constexpr double kBytesPerMb = 1048576.0;
// On API level 33 and up these three requests replace the single Storage request, and any one of
// them granted is enough.
constexpr Permission kMediaPermissions[] = {Permission::Photos, Permission::Videos, Permission::Audio};

// Caught ahead of the broader handlers in _downloadAndInstall, so the user sees its own text after
// the "下载失败: " prefix instead of a network message.
class ChecksumError : public AppError
{
public:
    ChecksumError() : AppError(QStringLiteral("安装包校验失败")) {}
};

QString builtinVersion() { return QString::fromUtf8(settings::builtinVersion); }

QString defaultPlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_ANDROID)
    return QStringLiteral("android");
#elif defined(Q_OS_IOS)
    return QStringLiteral("ios");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("unknown");
#endif
}

// Turns a failed download into the text of the message bar. A cut-short body gets its own text
// before the error kind is consulted.
QString downloadErrorText(const HttpError &e)
{
    // The connection closed in the middle of the body.
    if (dynamic_cast<const BodyCutShortError *>(&e))
        return QStringLiteral("连接中断，请重试");
    // The three timeout kinds share one message. The kinds that break out of the switch reach the
    // generic text below, which appends errorText's description.
    switch (e.kind) {
    case HttpErrorKind::ConnectionTimeout:
    case HttpErrorKind::SendTimeout:
    case HttpErrorKind::ReceiveTimeout:
        return QStringLiteral("网络超时，请检查网络后重试");
    case HttpErrorKind::ConnectionError:
        return QStringLiteral("网络连接失败，请检查网络");
    case HttpErrorKind::Unknown:
        return QStringLiteral("下载失败，请检查网络后重试");
    case HttpErrorKind::BadCertificate:
    case HttpErrorKind::BadResponse:
    case HttpErrorKind::Cancelled:
        break;
    }
    return QStringLiteral("下载失败: ") + errorText(e);
}

} // namespace

// On first use, creates a parentless instance with the deployment base URL; nothing here deletes
// it.
UpdateService *UpdateService::instance()
{
    if (!_instance)
        _instance = new UpdateService();
    return _instance;
}

void UpdateService::setInstance(UpdateService *service) { _instance = service; }

// The desktop opener and permissions are defaults that setFileOpener and setPermissions replace
// before a flow starts.
UpdateService::UpdateService(const QUrl &apiBaseUrl, QObject *parent)
    : QObject(parent)
    , _opener(std::make_shared<DesktopFileOpener>())
    , _permissions(std::make_shared<DesktopPermissions>())
{
    setApiBaseUrl(apiBaseUrl);
}

// Opening the gate resumes a downloadAndInstall that is waiting on the dialog. That coroutine then
// finds its QPointer null and returns without touching members.
UpdateService::~UpdateService()
{
    if (_dialogAnswer)
        _dialogAnswer->open();
    if (_instance == this)
        _instance = nullptr;
}

void UpdateService::setApiBaseUrl(const QUrl &url)
{
    // The receive time-out is carried into the new client, so values from setTimeouts survive a
    // base-URL change. Only the first client starts from kVersionTimeoutMs.
    const int timeout = _httpClient ? _httpClient->receiveTimeout() : kVersionTimeoutMs;
    delete _httpClient;
    // Its own client: no authorization header or other defaults, and no traffic lines.
    HttpClient::Options options;
    // An invalid or empty URL falls back to the compiled-in settings::apiBaseUrl.
    options.baseUrl = url.isValid() && !url.isEmpty() ? url : QUrl(QString::fromUtf8(settings::apiBaseUrl));
    options.connectTimeoutMs = timeout;
    options.receiveTimeoutMs = timeout;
    options.jsonContentType = false;
    options.logTraffic = false;
    _httpClient = new HttpClient(options, this);
}

void UpdateService::setFileOpener(std::shared_ptr<FileOpener> opener) { _opener = std::move(opener); }

void UpdateService::setPermissions(std::shared_ptr<Permissions> permissions) { _permissions = std::move(permissions); }

// The version limits apply to the client at once. The download limit is only stored; _download
// reads it when it builds each StreamedDownload.
void UpdateService::setTimeouts(int versionMs, int downloadMs)
{
    _httpClient->setConnectTimeout(versionMs);
    _httpClient->setReceiveTimeout(versionMs);
    _downloadTimeoutMs = downloadMs;
}

// Resolved on each call, so setPreferenceStore affects the next read or write.
PreferenceStore *UpdateService::_prefs() const { return AppContext{.store = _store}.prefs(); }

bool UpdateService::_contextAlive(const QPointer<QObject> &context, bool hadContext) const
{
    // A flow started without a screen is never cut short. One started with a screen stops once the
    // screen is destroyed or _screenShown reports it hidden.
    if (!hadContext)
        return true;
    return context && _screenShown(context.data());
}

QString UpdateService::_documentsDirectory() const
{
    // Any value given to setDocumentsDirectory wins, even an empty one. An empty value makes
    // _downloadSteps stop with "无法获取存储目录" and makes discardStalePartials skip the documents
    // targets.
    return _documentsDir ? *_documentsDir : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

// --- check -------------------------------------------------------------------------------------

void UpdateService::checkAndPrompt(QObject *screen)
{
    tasks::start(checkAndPromptTask(QPointer<QObject>(screen)), QStringLiteral("❌ 检查更新失败: "), errorText);
}

QCoro::Task<> UpdateService::checkAndPromptTask(QPointer<QObject> screen)
{
    QPointer<UpdateService> self(this);
    // Recorded up front because later a null QPointer cannot tell "called without a screen" apart
    // from "screen since destroyed".
    const bool hadScreen = !screen.isNull();
    // Once per run, before anything else: what an interrupted earlier run left half-written.
    if (_stage == Stage::Idle)
        discardStalePartials();
    try {
        // A nullopt result (skipped or failed) and a result with no update both end the flow here
        // without a dialog.
        const auto result = co_await checkForUpdate();
        if (!self)
            co_return;
        if (result && result->hasUpdate && _contextAlive(screen, hadScreen))
            co_await downloadAndInstall(screen, *result);
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("❌ 检查更新失败: ") + errorText(e));
    }
}

QCoro::Task<std::optional<UpdateResult>> UpdateService::checkForUpdate()
{
    QPointer<UpdateService> self(this);
    try {
        const QString platform = co_await _getPlatform();
        if (!self)
            co_return std::nullopt;
        if (platform == QLatin1String("unknown")) {
            consoleLine(QStringLiteral("⚠️ 未知平台，跳过更新检查"));
            co_return std::nullopt;
        }
        if (platform == QLatin1String("ios")) {
            consoleLine(QStringLiteral("🍎 iOS 平台，跳过更新检查"));
            co_return std::nullopt;
        }

        // A non-200 status is logged and gives nullopt. A malformed body makes fromJson throw, and
        // the catch below turns that into nullopt as well.
        const HttpResponse response = co_await requestVersion(*_httpClient, platform);
        if (!self)
            co_return std::nullopt;
        if (response.statusCode != 200) {
            consoleLine(QStringLiteral("⚠️ 获取版本信息失败: %1").arg(response.statusCode));
            co_return std::nullopt;
        }
        const VersionAnswer answer = VersionAnswer::fromJson(response.data);

        const QString installed = co_await _getInstalledVersion();
        if (!self)
            co_return std::nullopt;
        consoleLine(QStringLiteral("📡 远端版本: ") + answer.version);
        consoleLine(QStringLiteral("📱 已安装版本: ") + installed);

        // When this is false, the empty UpdateResult that follows has hasUpdate false, which
        // downloadAndInstall turns into the up-to-date message.
        if (_isNewerVersion(answer.version, installed)) {
            consoleLine(QStringLiteral("✅ 有新版本！"));
            // The https flag comes from the client's base-URL scheme, compared case-insensitively.
            // _downloadSteps uses it to refuse a plain-http package address.
            co_return answer.offer(
                _httpClient->baseUrl().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
        }
        consoleLine(QStringLiteral("✅ 已是最新版本"));
        co_return UpdateResult{};
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("❌ 检查更新失败: ") + errorText(e));
    } catch (...) {
        consoleLine(QStringLiteral("❌ 检查更新失败: 未知错误"));
    }
    // Reached only after one of the catches.
    co_return std::nullopt;
}

QCoro::Task<QString> UpdateService::_getPlatform()
{
    // An override set through setPlatform wins over the compile-time default.
    co_return _platformOverride ? *_platformOverride : defaultPlatform();
}

QCoro::Task<QString> UpdateService::_getInstalledVersion()
{
    const auto stored = co_await _prefs()->getString(kInstalledVersionKey);
    // With nothing stored, the version built into the app is the installed one. _downloadSteps
    // stores the offered version after each completed download.
    co_return stored ? *stored : builtinVersion();
}

QCoro::Task<> UpdateService::_saveInstalledVersion(QString version)
{
    co_await _prefs()->setString(kInstalledVersionKey, version);
    consoleLine(QStringLiteral("💾 已保存版本: ") + version);
}

bool UpdateService::_isNewerVersion(const QString &remote, const QString &installed)
{
    return Version(remote).isNewerThan(Version(installed));
}

// --- dialogs -----------------------------------------------------------------------------------

void UpdateService::_setStage(Stage stage)
{
    // Visibility is sampled before and after the change so each signal fires only on a real flip.
    // For example, Asking → Idle emits stageChanged and updateDialogChanged but not
    // progressDialogVisibleChanged.
    if (stage == _stage)
        return;
    const bool wasAsking = updateDialogVisible();
    const bool wasDownloading = progressDialogVisible();
    _stage = stage;
    Q_EMIT stageChanged();
    if (wasAsking != updateDialogVisible())
        Q_EMIT updateDialogChanged();
    if (wasDownloading != progressDialogVisible())
        Q_EMIT progressDialogVisibleChanged();
}

void UpdateService::_setUpdateInfo(const UpdateResult &result)
{
    // An empty UpdateResult, as passed after the dialog closes, clears the version, the notes and
    // the forced flag.
    _updateVersion = result.version.value_or(QString());
    _updateNotes = result.releaseNotes;
    _updateForced = result.forceUpdate;
    Q_EMIT updateDialogChanged();
}

void UpdateService::updateDialogClosed(bool updateNow)
{
    // The flow resumes from the event loop: the QML dialog is still inside its own "closed"
    // handler and must not be unloaded underneath it.
    if (!_dialogAnswer || _dialogAnswer->isOpen())
        return;
    // Stored before the gate opens, so the waiting flow reads this answer when it resumes. With no
    // gate, or one already open, a call is ignored and cannot overwrite the first answer.
    _updateNow = updateNow;
    _dialogAnswer->open();
}

void UpdateService::_showMessage(const QString &text, int durationMs) { Q_EMIT messageShown(text, durationMs); }

void UpdateService::_setProgressValues(double progress, const QString &status, const QString &size)
{
    // qFuzzyCompare does not work against zero, so both sides are shifted by 1.0. Only a real
    // change emits progressChanged.
    if (!qFuzzyCompare(progress + 1.0, _progress + 1.0)) {
        _progress = progress;
        Q_EMIT progressChanged();
    }
    if (status != _statusText) {
        _statusText = status;
        Q_EMIT statusTextChanged();
    }
    if (size != _sizeText) {
        _sizeText = size;
        Q_EMIT sizeTextChanged();
    }
}

void UpdateService::showError(const QString &message)
{
    consoleLine(QStringLiteral("❌ ") + message);
    // Neither dialog is visible in Failed. _downloadAndInstall moves on to Idle once the error has
    // propagated.
    _setStage(Stage::Failed); // closes the progress dialog
    _showMessage(message, kErrorMessageMs);
}

void UpdateService::closeDialog()
{
    // Only the progress dialog of a download under way; a second call finds it closed.
    if (_stage == Stage::Downloading)
        _setStage(Stage::Opening);
}

QCoro::Task<> UpdateService::downloadAndInstall(QPointer<QObject> context, UpdateResult result)
{
    QPointer<UpdateService> self(this);
    const bool hadContext = !context.isNull();
    try {
        // A result without an update shows the up-to-date message, and only while the context is
        // still alive.
        if (!result.hasUpdate) {
            if (_contextAlive(context, hadContext))
                _showMessage(QStringLiteral("已是最新版本"), kUpToDateMessageMs);
            co_return;
        }
        const QString platform = co_await _getPlatform();
        if (!self)
            co_return;
        if (platform == QLatin1String("ios") || !_contextAlive(context, hadContext))
            co_return;
        // The dialogs are single: a second prompt while one is open or downloading would corrupt them.
        if (_stage != Stage::Idle) {
            consoleLine(QStringLiteral("⚠️ 更新流程进行中，忽略重复请求"));
            co_return;
        }
        // The dialog's texts are filled before the stage makes the dialog visible.
        _setUpdateInfo(result);
        _setStage(Stage::Asking);
        // A fresh gate for each dialog. updateDialogClosed opens it, and so does the destructor.
        _dialogAnswer = std::make_shared<tasks::Gate>();
        co_await tasks::wait(_dialogAnswer);
        if (!self)
            co_return;
        _dialogAnswer.reset();
        // Resets the stored answer so the next dialog starts from false.
        const bool updateNow = std::exchange(_updateNow, false);
        _setStage(Stage::Idle);
        _setUpdateInfo({});
        // The download runs as a separate task, so this coroutine, and any caller awaiting it,
        // completes as soon as the dialog closes.
        if (updateNow)
            tasks::start(_downloadAndInstall(context, std::move(result), platform), QStringLiteral("❌ 更新失败: "), errorText);
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("❌ 更新对话框失败: ") + errorText(e));
    }
}

// --- download ----------------------------------------------------------------------------------

QCoro::Task<bool> UpdateService::_isAndroid13OrHigher()
{
    auto permissions = _permissions; // stays alive across the wait
    // Levels above 32, that is 33 and up, count as Android 13 or higher.
    co_return (co_await permissions->androidApiLevel()) > 32;
}

QCoro::Task<bool> UpdateService::_requestStoragePermission()
{
    auto permissions = _permissions; // stays alive across the waits
    // The result is true when at least one of the three media permissions is granted.
    if (co_await _isAndroid13OrHigher()) {
        bool granted = false;
        // Each one awaited before the next: the system shows one prompt at a time.
        for (const Permission p : kMediaPermissions) {
            if (co_await permissions->request(p) == PermissionStatus::Granted)
                granted = true;
        }
        co_return granted;
    }
    // Below level 33 only the single Storage permission is requested.
    co_return co_await permissions->request(Permission::Storage) == PermissionStatus::Granted;
}

QString UpdateService::_partialPath(const QString &packagePath) { return packagePath + kPartialSuffix; }

QString UpdateService::_packageDirectory(const PackageTarget &target) const
{
    // External storage stays empty unless setExternalStorageDirectory supplied it. In that case
    // the Android target stops with "无法获取存储目录".
    return target.directory == PackageDirectory::ExternalStorage ? _externalStorageDir.value_or(QString())
                                                                 : _documentsDirectory();
}

void UpdateService::discardStalePartials()
{
    // Only the partial name of each target is removed, never the finished package. A failed
    // removal goes unreported, and _download truncates the partial anyway when it opens it.
    for (const PackageTarget &target : kPackageTargets) {
        const QString directory = _packageDirectory(target);
        if (directory.isEmpty())
            continue;
        const QString partial = _partialPath(directory + target.fileName);
        if (QFileInfo::exists(partial) && QFile::remove(partial))
            consoleLine(QStringLiteral("🗑️ 已删除未完成的下载: ") + partial);
    }
}

QString UpdateService::_formatSpeed(qint64 received, qint64 total)
{
    // For example, received 1572864 of 10485760 bytes prints "1.5 MB / 10.0 MB".
    return QString::number(double(received) / kBytesPerMb, 'f', 1) + QStringLiteral(" MB / ")
         + QString::number(double(total) / kBytesPerMb, 'f', 1) + QStringLiteral(" MB");
}

void UpdateService::_onDownloadProgress(qint64 received, qint64 total)
{
    if (total <= 0)
        return; // unknown length: the dialog keeps "准备下载..."
    // For example, 3145728 of 4194304 bytes gives 0.75 and the status "下载中 75%".
    const double fraction = double(received) / double(total);
    _setProgressValues(fraction, QStringLiteral("下载中 %1%").arg(qRound64(fraction * 100.0)),
                       _formatSpeed(received, total));
}

QCoro::Task<> UpdateService::_downloadAndInstall(QPointer<QObject> context, UpdateResult result, QString platform)
{
    QPointer<UpdateService> self(this);
    // From here, every path that keeps the service alive ends at Idle, with the progress values
    // cleared and downloadFlowFinished emitted.
    _setStage(Stage::Preparing);
    consoleLine(QStringLiteral("===== 开始下载安装 (平台: ") + platform + QStringLiteral(") ====="));
    try {
        co_await _downloadSteps(context, std::move(result), platform);
    } catch (const ChecksumError &e) {
        if (self)
            showError(QStringLiteral("下载失败: ") + e.message);
    } catch (const HttpError &e) {
        if (self) {
            consoleLine(QStringLiteral("❌ HttpError: ") + QString::fromUtf8(e.what()));
            showError(downloadErrorText(e));
        }
    } catch (const std::exception &e) {
        if (self) {
            consoleLine(QStringLiteral("❌ 未知异常: ") + errorText(e));
            showError(QStringLiteral("下载失败: ") + errorText(e));
        }
    }
    // After an error the stage passes through Failed to Idle. The message bar has already gone out
    // by signal, so it is unaffected.
    if (!self)
        co_return;
    _setStage(Stage::Idle);
    _setProgressValues(0, {}, {});
    consoleLine(QStringLiteral("===== 下载流程结束 ====="));
    Q_EMIT downloadFlowFinished();
}

QCoro::Task<> UpdateService::_downloadSteps(QPointer<QObject> context, UpdateResult result, QString platform)
{
    QPointer<UpdateService> self(this);
    const bool hadContext = !context.isNull();

    // A missing or empty address ends the flow with an error message, before any permission
    // prompt.
    const QString url = result.downloadUrl.value_or(QString());
    if (url.isEmpty()) {
        showError(QStringLiteral("下载地址为空"));
        co_return;
    }
    consoleLine(QStringLiteral("📥 URL: ") + url);
    consoleLine(QStringLiteral("📱 平台: ") + platform);
    // Only web addresses: anything else (file:, ftp:, custom schemes) is not a package download.
    const QUrl target(url, QUrl::StrictMode);
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || target.host().isEmpty()) {
        showError(QStringLiteral("下载地址无效"));
        co_return;
    }
    // A check answered over https must not hand the package itself to an unprotected connection.
    if (result.answeredOverHttps && scheme == QLatin1String("http")) {
        showError(QStringLiteral("下载地址不安全（未加密的 HTTP），已拒绝下载"));
        co_return;
    }

    const PackageTarget *package = packageTarget(platform);
    if (package && package->needsStoragePermission) {
        consoleLine(QStringLiteral("🔐 请求存储权限..."));
        const bool granted = co_await _requestStoragePermission();
        if (!self)
            co_return;
        consoleLine(QStringLiteral("🔐 权限结果: ") + (granted ? QStringLiteral("true") : QStringLiteral("false")));
        if (!granted) {
            showError(QStringLiteral("需要存储权限才能下载"));
            co_return;
        }
    }

    // Any platform string outside kPackageTargets, for example one given through setPlatform, ends
    // here.
    if (!package) {
        showError(QStringLiteral("不支持的平台"));
        co_return;
    }
    const QString directory = _packageDirectory(*package);
    if (directory.isEmpty()) {
        showError(QStringLiteral("无法获取存储目录"));
        co_return;
    }
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(directory))
        throw AppError(QStringLiteral("无法创建目录 ") + directory);
    const QString path = directory + package->fileName;
    consoleLine(QStringLiteral("📁 保存路径: ") + path);

    // The previous package goes before the download starts, so a failed download leaves no package
    // behind. A leftover partial is cleared too.
    if (QFileInfo::exists(path)) {
        QFile old(path);
        if (!old.remove())
            throw AppError(QStringLiteral("无法删除旧文件: ") + old.errorString());
        consoleLine(QStringLiteral("🗑️ 已删除旧文件"));
    }
    if (QFileInfo::exists(_partialPath(path)) && QFile::remove(_partialPath(path)))
        consoleLine(QStringLiteral("🗑️ 已删除未完成的下载: ") + _partialPath(path));

    // The screen may have disappeared during the permission prompt. The flow then ends without
    // showing the progress dialog.
    if (!_contextAlive(context, hadContext)) {
        consoleLine(QStringLiteral("⚠️ context 已失效"));
        co_return;
    }

    // The values are set before the stage, so the dialog opens at 0 with "准备下载...".
    _setProgressValues(0, QStringLiteral("准备下载..."), QString());
    _setStage(Stage::Downloading);
    consoleLine(QStringLiteral("✅ 进度对话框已显示"));
    consoleLine(QStringLiteral("⬇️ 开始下载..."));

    // Throws on network, write or checksum failures, which reach the handlers in
    // _downloadAndInstall.
    co_await _download(target, path, result.sha256);
    if (!self)
        co_return;
    consoleLine(QStringLiteral("✅ 下载完成"));
    // Moves Downloading to Opening, which hides the progress dialog.
    closeDialog();

    // Stores the offered version, or the built-in one when the result carries none. This is what
    // the next check compares against.
    co_await _saveInstalledVersion(result.version.value_or(builtinVersion()));
    if (!self)
        co_return;
    // Handed to the platform (installer, archive tool, disk image); the app runs nothing itself.
    _opener->open(path);
}

QCoro::Task<> UpdateService::_download(QUrl url, QString path, std::optional<QString> sha256)
{
    QPointer<UpdateService> self(this);
    // Written beside the package's name and renamed only once complete and checked: a crash, a
    // kill or a power cut never leaves a half-written package under the name the user opens.
    QFile file(_partialPath(path));
    // Truncate drops anything a previous partial file still held.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppError(QStringLiteral("无法写入文件: ") + file.errorString());
    bool complete = false;
    // Runs on every exit that happens before complete is set, whether a throw or a return after
    // the service vanished, and deletes the partial file.
    auto discardPartial = qScopeGuard([&] {
        if (!complete && file.remove())
            consoleLine(QStringLiteral("🗑️ 已删除下载失败的文件"));
    });

    // Offset 0 means the package always downloads in full. The download time-out serves as both
    // the connect limit and the receive limit.
    StreamedDownload download(*_httpClient->networkAccessManager(), {url, 0, _downloadTimeoutMs, _downloadTimeoutMs});
    co_await download.start();
    if (!self)
        co_return;
    // Streamed: each block goes straight to the file and into the checksum. Progress counts the
    // bytes on disk against the announced length (Qt rate-limits its own progress signal, which
    // would leave the dialog behind the file).
    Sha256 hash;
    StreamedDownload::Sinks sinks;
    // Each block is hashed as it arrives, so the file is never reread for the check.
    sinks.onBlock = [&hash](const QByteArray &block) { hash.addData(block); };
    sinks.onProgress = [this](qint64 received, qint64 declared) { _onDownloadProgress(received, declared); };
    co_await download.writeTo(file, sinks);
    if (!self)
        co_return;

    file.flush();
#if defined(Q_OS_UNIX)
    ::fsync(file.handle()); // on disk before it takes the package's name
#endif
    file.close();
    // Also catches write failures that only surfaced during flush or close.
    if (file.error() != QFileDevice::NoError)
        throw AppError(QStringLiteral("写入文件失败: ") + file.errorString());

    // When the server publishes no digest, no check is made.
    if (sha256) {
        const QByteArray actual = hash.result().toHex();
        // Surrounding whitespace and uppercase hex in the server's digest still match the computed
        // lowercase hex.
        if (actual != sha256->trimmed().toLower().toLatin1()) {
            consoleLine(QStringLiteral("❌ 安装包校验失败: 期望 %1，实际 %2")
                            .arg(sha256->trimmed(), QString::fromLatin1(actual)));
            throw ChecksumError();
        }
        consoleLine(QStringLiteral("🔐 安装包校验通过"));
    }
    // QFile::rename does not overwrite, so a file that appeared under the final name during the
    // download is removed first.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw AppError(QStringLiteral("无法删除旧文件: ") + path);
    if (!file.rename(path))
        throw AppError(QStringLiteral("无法保存安装包: ") + file.errorString());
    // Set only after the rename succeeds, so the guard leaves the finished package in place.
    complete = true;
}

} // namespace zv
