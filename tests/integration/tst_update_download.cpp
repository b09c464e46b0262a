// The update download flow against the backend stand-in, with a test platform.
#include "fake_opener.h"
#include "devserver_fixture.h"
#include "platform/permissions.h"
#include "services/update_service.h"
#include "update_service_access.h"
#include "test_prefs.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace zv;
using zv::test::FakeOpener;

namespace {

// Permission service for tests. It reports Android API level 33 and answers each request according
// to grant, after a short wait.
class FakePermissions : public Permissions
{
public:
    // download() sets this to false only for the row whose expected message is the permission
    // refusal.
    bool grant = true;
    std::function<void()> onPrompt; // runs while the system prompt would be on screen
    QCoro::Task<int> androidApiLevel() override { co_return 33; }
    QCoro::Task<PermissionStatus> request(Permission) override
    {
        // The 1 ms sleep makes the answer arrive after a real suspension, as a system prompt
        // would. That gives onPrompt a point in the middle of the flow to act.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (onPrompt)
            onPrompt();
        co_return grant ? PermissionStatus::Granted : PermissionStatus::Denied;
    }
};

// What the target path must hold afterwards. Untouched keeps the "old" bytes that download()
// seeds, Complete is the full published package, and Absent means neither the package nor its
// .part file exists.
enum class FileState { Untouched, Complete, Absent };

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns lowercase hex, the form compared with the published sha256. An unreadable file gives an
// empty string, which matches no checksum.
QString sha256Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// A "Vm...:" field of /proc/self/status in KiB.
qint64 procStatusKiB(const char *field)
{
    // A line such as "VmRSS:    51200 kB" yields 51200: the field name is cut off, the rest is
    // trimmed, and the first space-separated word is parsed. A missing file or field gives -1.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

int closedPort()
{
    // Listening on port 0 takes a free port chosen by the system, so the "unreachable" row gets a
    // port with nothing behind it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when probe goes
}

} // namespace

// Both registrations let these types serve as QTest data columns.
Q_DECLARE_METATYPE(FileState)
Q_DECLARE_METATYPE(QList<zv::UpdateService::Stage>)

class TestUpdateDownload : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void download_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("url");        // {pkg}: the published package, {base}: the stand-in
        QTest::addColumn<QString>("sha");        // {pkg}: the published checksum, empty: none
        QTest::addColumn<QJsonObject>("fault");  // on the package route
        QTest::addColumn<bool>("androidReady");  // a storage directory (the permission follows the message)
        QTest::addColumn<QString>("message");    // the message bar, empty on success
        QTest::addColumn<QString>("target");     // relative to the test directory
        QTest::addColumn<FileState>("file");
        // Patterns for the last progress texts seen; empty: not checked.
        QTest::addColumn<QString>("lastStatus");
        QTest::addColumn<QString>("lastSize");

        const QString pkg = QStringLiteral("{pkg}");
        const QString zip = QStringLiteral("docs/ZELVORY.zip");
        const QJsonObject none;
        // Points the fault at every package download path and leaves the version route alone.
        const auto packageFault = [](QJsonObject f) {
            f.insert("path", "/api/downloads/file/*");
            return f;
        };
        // The published size of 10485760 bytes is 10485760 / 1048576 = 10.0 MB, so a complete
        // run's last progress reads 100% and "10.0 MB / 10.0 MB".
        QTest::newRow("windows") << "windows" << pkg << pkg << none << false << "" << zip << FileState::Complete
                                 << "下载中 100%" << R"(10\.0 MB / 10\.0 MB)";
        QTest::newRow("macos without checksum") << "macos" << pkg << "" << none << false << ""
                                                << "docs/app-release.dmg" << FileState::Complete << "" << "";
        // Android saves into the external storage directory, which only androidReady provides.
        QTest::newRow("android") << "android" << pkg << pkg << none << true << "" << "external/app-release.apk"
                                 << FileState::Complete << "" << "";
        // Both Android refusals come before anything on disk is touched.
        QTest::newRow("android refused") << "android" << pkg << pkg << none << false << "需要存储权限才能下载"
                                         << "external/app-release.apk" << FileState::Untouched << "" << "";
        QTest::newRow("android without storage") << "android" << pkg << pkg << none << false << "无法获取存储目录"
                                                 << "external/app-release.apk" << FileState::Untouched << "" << "";
        QTest::newRow("other platform") << "linux" << pkg << pkg << none << false << "不支持的平台" << zip
                                        << FileState::Untouched << "" << "";
        // Empty, file: and ftp: addresses are rejected up front, so the old package stays in
        // place.
        QTest::newRow("empty url") << "windows" << "" << "" << none << false << "下载地址为空" << zip
                                   << FileState::Untouched << "" << "";
        QTest::newRow("file url") << "windows" << "file:///etc/passwd" << "" << none << false << "下载地址无效"
                                  << zip << FileState::Untouched << "" << "";
        QTest::newRow("ftp url") << "windows" << "ftp://127.0.0.1/ZELVORY.zip" << "" << none << false
                                 << "下载地址无效" << zip << FileState::Untouched << "" << "";
        // 5242880 bytes is half of the package, so the last progress can reach at most 50% and 5.x
        // MB. The package and its part file must be gone afterwards.
        QTest::newRow("dropped at half") << "windows" << pkg << pkg << packageFault({{"drop_after_bytes", 5242880}})
                                         << false << "连接中断，请重试" << zip << FileState::Absent
                                         // Bytes still in flight at the drop may be lost with it.
                                         << R"(下载中 ([1-9]|[1-4]\d|50)%)" << R"([0-5]\.\d MB / 10\.0 MB)";
        // The connection fails before any byte arrives, so the last status is still the preparing
        // text.
        QTest::newRow("unreachable") << "windows" << "http://127.0.0.1:{closed}/ZELVORY.zip" << "" << none << false
                                     << "网络连接失败，请检查网络" << zip << FileState::Absent << R"(准备下载\.\.\.)" << "";
        QTest::newRow("404") << "windows" << "{base}/api/downloads/file/windows/9.9.9/ZELVORY.zip" << "" << none
                             << false << "下载失败: 服务器返回状态码 404" << zip << FileState::Absent << R"(准备下载\.\.\.)"
                             << "";
        // Sixty-four zeros match no real checksum. The whole package arrives (100%) and is then
        // deleted.
        QTest::newRow("checksum mismatch") << "windows" << pkg << QString(64, QLatin1Char('0')) << none << false
                                           << "下载失败: 安装包校验失败" << zip << FileState::Absent << "下载中 100%"
                                           << R"(10\.0 MB / 10\.0 MB)";
        // With both timeouts at 500, the hanging route ends in the timeout message.
        QTest::newRow("silent server") << "windows" << pkg << pkg << packageFault({{"hang", true}}) << false
                                       << "网络超时，请检查网络后重试" << zip << FileState::Absent << "" << "";
    }

    void download()
    {
        QFETCH(QString, platform);
        QFETCH(QString, url);
        QFETCH(QString, sha);
        QFETCH(QJsonObject, fault);
        QFETCH(bool, androidReady);
        QFETCH(QString, message);
        QFETCH(QString, target);
        QFETCH(FileState, file);
        QFETCH(QString, lastStatus);
        QFETCH(QString, lastSize);

        _server.reset();
        // Every row publishes a 10 MiB package for its own platform, including the rows that are
        // refused before downloading.
        const QJsonObject published = _server.admin(
            QStringLiteral("publish"), {{"platform", platform}, {"version", "1.0.2"}, {"size", 10485760}});
        if (!fault.isEmpty())
            _server.fault(fault);

        QTemporaryDir dir;
        const QString docs = dir.filePath(QStringLiteral("docs"));
        const QString external = dir.filePath(QStringLiteral("external"));
        // A package left by an earlier run at every possible target.
        for (const QString &old : {QStringLiteral("docs/ZELVORY.zip"), QStringLiteral("docs/app-release.dmg"),
                                   QStringLiteral("external/app-release.apk")}) {
            QDir().mkpath(QFileInfo(dir.filePath(old)).path());
            QFile f(dir.filePath(old));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("old") == 3);
            // ...and the partial download of a run that was killed.
            QFile partial(dir.filePath(old) + QStringLiteral(".part"));
            QVERIFY(partial.open(QIODevice::WriteOnly) && partial.write("stale") == 5);
        }
        // path is the one file the row checks; the other seeded targets show that nothing else
        // gets written.
        const QString path = dir.filePath(target);

        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        auto opener = std::make_shared<FakeOpener>();
        auto permissions = std::make_shared<FakePermissions>();
        // Only the refusal row denies; every other row grants.
        permissions->grant = message != QStringLiteral("需要存储权限才能下载");
        service.setFileOpener(opener);
        service.setPermissions(permissions);
        service.setDocumentsDirectory(docs);
        service.setExternalStorageDirectory(androidReady ? std::optional(external) : std::nullopt);
        // Short timeouts keep the silent-server row quick.
        service.setTimeouts(500, 500);

        QStringList statuses;
        QStringList sizes;
        // download() seeds an "old" file at path, so a count of zero also shows the old package
        // was removed before the first downloading status.
        int finalNameWhileDownloading = 0;
        connect(&service, &UpdateService::statusTextChanged, this, [&] {
            statuses << service.statusText();
            // While bytes arrive the package's own name never shows a part of it.
            if (service.statusText().startsWith(QStringLiteral("下载中")) && QFileInfo::exists(path))
                ++finalNameWhileDownloading;
        });
        connect(&service, &UpdateService::sizeTextChanged, this, [&] { sizes << service.sizeText(); });
        QSignalSpy messages(&service, &UpdateService::messageShown);
        QSignalSpy finished(&service, &UpdateService::downloadFlowFinished);
        test::ConsoleCapture console;

        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.2");
        // The placeholders become the published URL, the dev server's base and a freed port. A URL
        // without a placeholder keeps its text.
        result.downloadUrl = QString(url)
                                 .replace(QStringLiteral("{pkg}"), published.value("download_url").toString())
                                 .replace(QStringLiteral("{base}"), _server.baseUrl().toString())
                                 .replace(QStringLiteral("{closed}"), QString::number(closedPort()));
        if (!sha.isEmpty())
            result.sha256 = sha == QLatin1String("{pkg}") ? published.value("sha256").toString() : sha;

        // Runs the flow directly with a prepared result, skipping the version check, and passes no
        // screen.
        QCoro::waitFor(UpdateServiceTestAccess::downloadAndInstall(service, nullptr, result, platform));

        // Every path, refusals included, ends with exactly one finished signal and with the
        // closing banner as the last console line.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(console.lines().constLast(), QStringLiteral("===== 下载流程结束 ====="));
        // The progress dialog is closed again on every path.
        QVERIFY(!service.progressDialogVisible());
        QCOMPARE(finalNameWhileDownloading, 0);
        // The new version is stored only after a successful run.
        const auto installed = QCoro::waitFor(prefs->getString(QStringLiteral("installed_version")));
        if (message.isEmpty()) {
            QVERIFY2(messages.isEmpty(), qPrintable(console.joined()));
            // The opener receives exactly the target path, once.
            QCOMPARE(opener->opened, QStringList{path});
            QCOMPARE(installed, QStringLiteral("1.0.2"));
        } else {
            QCOMPARE(messages.size(), 1);
            QCOMPARE(messages.first().at(0).toString(), message);
            // Error messages are shown for the service's error duration.
            QCOMPARE(messages.first().at(1).toInt(), UpdateService::kErrorMessageMs);
            QVERIFY(console.contains(QStringLiteral("❌ ") + message));
            QCOMPARE(opener->opened, QStringList{});
            QCOMPARE(installed, std::nullopt);
        }

        switch (file) {
        case FileState::Untouched:
            QCOMPARE(fileBytes(path), QByteArray("old"));
            // Refused rows stop before deleting the old package or showing progress.
            QVERIFY(!console.contains(QStringLiteral("🗑️ 已删除旧文件")));
            QVERIFY(!console.contains(QStringLiteral("✅ 进度对话框已显示")));
            break;
        case FileState::Complete:
            QCOMPARE(QFileInfo(path).size(), 10485760);
            // The checksum must equal the published one as well as the size.
            QCOMPARE(sha256Of(path), published.value("sha256").toString());
            break;
        case FileState::Absent:
            QVERIFY2(!QFileInfo::exists(path), "an incomplete package is not left behind");
            break;
        }
        if (file != FileState::Untouched)
            QVERIFY2(!QFileInfo::exists(path + QStringLiteral(".part")), "no partial download is left behind");
        if (file != FileState::Untouched) {
            const QStringList expected{
                QStringLiteral("===== 开始下载安装 (平台: %1) =====").arg(platform),
                QStringLiteral("📥 URL: ") + *result.downloadUrl,
                QStringLiteral("📱 平台: ") + platform,
                QStringLiteral("📁 保存路径: ") + path,
                QStringLiteral("🗑️ 已删除旧文件"),
                QStringLiteral("✅ 进度对话框已显示"),
                QStringLiteral("⬇️ 开始下载..."),
            };
            const QStringList lines = console.lines();
            // Matches expected as a subsequence: each console line can advance at by one, and
            // unrelated lines in between are skipped. If "🗑️ 已删除旧文件" never appears, at stays at 4
            // and the later lines cannot count.
            qsizetype at = 0;
            for (const QString &line : lines)
                if (at < expected.size() && line == expected.at(at))
                    ++at;
            QVERIFY2(at == expected.size(), qPrintable(console.joined()));
        }
        if (file == FileState::Complete) {
            for (const QString &line : {QStringLiteral("✅ 下载完成"), QStringLiteral("💾 已保存版本: 1.0.2")})
                QVERIFY2(console.contains(line), qPrintable(console.joined()));
        }
        // The last values the progress dialog showed before it closed (they are cleared after).
        if (!lastStatus.isEmpty()) {
            // The last text is the cleared value, so the one before it is what the dialog showed.
            // That needs at least two entries.
            QVERIFY(statuses.size() >= 2);
            const auto matches = [](const QString &pattern, const QString &text) {
                // anchoredPattern makes the pattern match the whole text, not just part of it.
                return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
            };
            const QString status = statuses.at(statuses.size() - 2);
            QVERIFY2(matches(lastStatus, status), qPrintable(status));
            if (!lastSize.isEmpty())
                QVERIFY2(matches(lastSize, sizes.at(sizes.size() - 2)), qPrintable(sizes.at(sizes.size() - 2)));
            else
                QVERIFY(!sizes.contains(QStringLiteral(" MB")));
        }
    }

    // The flow's stages as the dialogs see them, from "立即更新" to the end.
    void stages_data()
    {
        QTest::addColumn<QString>("url"); // {pkg}: the published package, {base}: the stand-in
        QTest::addColumn<QList<UpdateService::Stage>>("stages");
        using S = UpdateService::Stage;
        // A successful run passes through Opening, and failures go through Failed. An empty
        // address fails before Downloading.
        QTest::newRow("installed") << "{pkg}" << QList<S>{S::Preparing, S::Downloading, S::Opening, S::Idle};
        QTest::newRow("error status") << "{base}/api/downloads/file/windows/9.9.9/ZELVORY.zip"
                                      << QList<S>{S::Preparing, S::Downloading, S::Failed, S::Idle};
        QTest::newRow("no address") << "" << QList<S>{S::Preparing, S::Failed, S::Idle};
    }

    void stages()
    {
        QFETCH(QString, url);
        QFETCH(QList<UpdateService::Stage>, stages);
        _server.reset();
        const QJsonObject published = _server.admin(
            QStringLiteral("publish"), {{"platform", "windows"}, {"version", "1.0.2"}, {"size", 4096}});
        QTemporaryDir dir;
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        service.setFileOpener(std::make_shared<FakeOpener>());
        service.setDocumentsDirectory(dir.path());
        QList<UpdateService::Stage> seen;
        // Runs on every stage change, so the checks inside hold at each step and not only at the
        // end.
        connect(&service, &UpdateService::stageChanged, this, [&] {
            seen << service.stage();
            // The two dialog flags follow the stage.
            QCOMPARE(service.progressDialogVisible(), service.stage() == UpdateService::Stage::Downloading);
            QVERIFY(!service.updateDialogVisible());
        });
        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.2");
        result.downloadUrl = QString(url)
                                 .replace(QStringLiteral("{pkg}"), published.value("download_url").toString())
                                 .replace(QStringLiteral("{base}"), _server.baseUrl().toString());
        QCoro::waitFor(UpdateServiceTestAccess::downloadAndInstall(service, nullptr, result, QStringLiteral("windows")));
        QCOMPARE(seen, stages);
        // The flow always comes back to Idle.
        QCOMPARE(service.stage(), UpdateService::Stage::Idle);
    }

    // The package goes to disk as it arrives: while the GUI thread is busy the network thread
    // stops at a small buffer instead of gathering the package in memory.
    void packageIsNotHeldInMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's quarantine keeps freed blocks resident, so growth says nothing here.
        QSKIP("resident memory is not meaningful under AddressSanitizer");
#endif
        // 64 MiB is four times the 16 MiB of growth allowed below, so holding the package in
        // memory would fail the test.
        constexpr qint64 kSize = 64 * 1024 * 1024;
        _server.reset();
        const QJsonObject published = _server.admin(
            QStringLiteral("publish"), {{"platform", "windows"}, {"version", "1.0.2"}, {"size", kSize}});
        QTemporaryDir dir;
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        auto opener = std::make_shared<FakeOpener>();
        service.setFileOpener(opener);
        service.setDocumentsDirectory(dir.path());
        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.2");
        result.downloadUrl = published.value("download_url").toString();
        result.sha256 = published.value("sha256").toString();

        // A heavy screen: the GUI thread is busy 40 ms of every 50.
        QTimer busy;
        connect(&busy, &QTimer::timeout, this, [] { QThread::msleep(40); });
        busy.start(50);
        // Resident size before the download, in KiB.
        const qint64 before = procStatusKiB("VmRSS:");
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        QVERIFY(clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1); // VmHWM := VmRSS
        clearRefs.close();
        QCoro::waitFor(UpdateServiceTestAccess::downloadAndInstall(service, nullptr, result, QStringLiteral("windows")));
        // Peak resident size during the download minus the starting size. For example, a peak
        // 20000 KiB above the start fails and is reported as 19 MiB.
        const qint64 growthKiB = procStatusKiB("VmHWM:") - before;
        busy.stop();

        // The whole 64 MiB package must have been written and opened, so a short download cannot
        // meet the memory bound.
        QCOMPARE(opener->opened, QStringList{dir.filePath(QStringLiteral("ZELVORY.zip"))});
        QCOMPARE(QFileInfo(opener->opened.first()).size(), kSize);
        QVERIFY2(growthKiB < 16 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(growthKiB / 1024)));
    }

    // A run killed in the middle of a download left a partial package: the next start's check
    // removes it, and only it.
    void stalePartialRemovedAtStart()
    {
        QTemporaryDir dir;
        const QString docs = dir.filePath(QStringLiteral("docs"));
        const QString external = dir.filePath(QStringLiteral("external"));
        // One package in each target directory, each with a .part file next to it.
        const QStringList packages{docs + QStringLiteral("/ZELVORY.zip"), docs + QStringLiteral("/app-release.dmg"),
                                   external + QStringLiteral("/app-release.apk")};
        for (const QString &package : packages) {
            QDir().mkpath(QFileInfo(package).path());
            for (const QString &name : {package, package + QStringLiteral(".part")}) {
                QFile f(name);
                QVERIFY(f.open(QIODevice::WriteOnly) && f.write("x") == 1);
            }
        }
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        service.setDocumentsDirectory(docs);
        service.setExternalStorageDirectory(external);
        service.setPlatform(QStringLiteral("unknown")); // as on Linux: the check itself is skipped
        test::ConsoleCapture console;
        // Runs the start-up check with no screen.
        QCoro::waitFor(UpdateServiceTestAccess::checkAndPrompt(service, nullptr));
        for (const QString &package : packages) {
            QVERIFY2(!QFileInfo::exists(package + QStringLiteral(".part")), qPrintable(package));
            // The finished package next to the part file is left as it was.
            QCOMPARE(fileBytes(package), QByteArray("x"));
            // Each removed part file gets its own log line.
            QVERIFY(console.contains(QStringLiteral("🗑️ 已删除未完成的下载: ") + package + QStringLiteral(".part")));
        }
    }

    // A version answer that came over https does not lead to a package over plain http.
    void plainHttpPackageRefusedAfterHttpsAnswer_data()
    {
        QTest::addColumn<bool>("answeredOverHttps");
        QTest::addColumn<bool>("refused");
        QTest::newRow("https answer, http package") << true << true;
        QTest::newRow("http answer, http package") << false << false;
    }
    void plainHttpPackageRefusedAfterHttpsAnswer()
    {
        QFETCH(bool, answeredOverHttps);
        QFETCH(bool, refused);
        _server.reset();
        const QJsonObject published = _server.admin(
            QStringLiteral("publish"), {{"platform", "windows"}, {"version", "1.0.2"}, {"size", 1024}});
        QTemporaryDir dir;
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        auto opener = std::make_shared<FakeOpener>();
        service.setFileOpener(opener);
        service.setDocumentsDirectory(dir.path());
        QSignalSpy messages(&service, &UpdateService::messageShown);
        // Drops the publish request, so the count below covers only the download.
        _server.clearRequests();

        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.2");
        result.downloadUrl = published.value("download_url").toString();
        // The dev server's published address is plain http, which this test depends on.
        QVERIFY(result.downloadUrl->startsWith(QStringLiteral("http://")));
        result.sha256 = published.value("sha256").toString();
        // Marks whether the version answer came over https.
        result.answeredOverHttps = answeredOverHttps;
        QCoro::waitFor(UpdateServiceTestAccess::downloadAndInstall(service, nullptr, result, QStringLiteral("windows")));

        if (refused) {
            QCOMPARE(messages.size(), 1);
            QCOMPARE(messages.first().at(0).toString(), QStringLiteral("下载地址不安全（未加密的 HTTP），已拒绝下载"));
            // The refusal comes before any request reaches the server.
            QCOMPARE(_server.requests().size(), 0);
            QCOMPARE(opener->opened, QStringList{});
        } else {
            QVERIFY(messages.isEmpty());
            QCOMPARE(opener->opened, QStringList{dir.filePath(QStringLiteral("ZELVORY.zip"))});
        }
    }

    // The screen that started the flow goes away while the permission prompt is up.
    void goneScreenStopsSilently()
    {
        _server.reset();
        // No size is given; the flow never gets as far as downloading.
        const QJsonObject published =
            _server.admin(QStringLiteral("publish"), {{"platform", "android"}, {"version", "1.0.2"}});
        QTemporaryDir dir;
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        // An external directory lets the Android flow reach the permission prompt.
        service.setExternalStorageDirectory(dir.path());
        auto opener = std::make_shared<FakeOpener>();
        auto permissions = std::make_shared<FakePermissions>();
        auto *screen = new QObject;
        // Deletes the screen while the prompt is up and clears the local pointer, so the check
        // after the flow sees null.
        permissions->onPrompt = [&] { delete std::exchange(screen, nullptr); };
        service.setFileOpener(opener);
        service.setPermissions(permissions);
        QSignalSpy messages(&service, &UpdateService::messageShown);
        test::ConsoleCapture console;
        _server.clearRequests();

        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.2");
        result.downloadUrl = published.value("download_url").toString();
        // The screen passed here is the one deleted during the prompt.
        QCoro::waitFor(UpdateServiceTestAccess::downloadAndInstall(service, screen, result, QStringLiteral("android")));

        // The flow then stops with no message, dialog, request or opened file, and only logs that
        // the context is gone.
        QVERIFY(!screen);
        QVERIFY2(console.contains(QStringLiteral("⚠️ context 已失效")), qPrintable(console.joined()));
        QVERIFY(messages.isEmpty());
        QVERIFY(!service.progressDialogVisible());
        QCOMPARE(_server.requests().size(), 0);
        QCOMPARE(opener->opened, QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "tst_update_download.moc"
