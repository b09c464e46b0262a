// Malformed answers on every route: wrong JSON types, bodies that are not JSON, a 50 MiB body,
// answers that never finish or never start, invalid UTF-8. Each ends in the client's text for it,
// within the shortened time-outs, without a crash. The stand-in cannot send these bytes, so a raw
// HTTP peer (HostileServer) answers here. Needs the keyring (scripts/with-session).
#include "await_task.h"
#include "devserver_fixture.h"
#include "hostile_server.h"
#include "test_prefs.h"

#include "vpn_rig.h"

#include "platform/file_opener.h"
#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "services/video_cache.h"
#include "services/pending_message_service.h"
#include "services/api_service.h"
#include "services/update_service.h"
#include "update_service_access.h"
#include "services/websocket_service.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QWebSocket>
#include <memory>

using namespace zv;

namespace {
// Connect and receive time-outs for every client in this file, kept short so a silent or stalled
// peer fails fast; 600 ms leaves room for several resends within kBoundMs.
constexpr int kTimeoutMs = 600;        // shortened connect and receive time-outs
// Upper bound, in milliseconds, on one data row's run in answers(); it also caps each qWaitFor and
// QTRY wait, so a hang fails the row instead of blocking the suite.
constexpr int kBoundMs = 8000;         // no row may take longer
// 50 × 1024 × 1024 = 52,428,800 bytes of filler, large enough that each route must stop on its own
// size cap or checksum rather than buffer the whole body.
constexpr qint64 k50MiB = 50LL * 1024 * 1024;
// Heartbeat period for the renew rows; only one beat is let through before the timer is pushed far
// out.
constexpr int kBeatPeriodMs = 300;

using Answer = test::HostileServer::Answer;

// Builds a well-formed HTTP answer from its three parts; the other Answer fields keep their
// defaults, so neither the stall, silent nor chunked behaviour is switched on.
Answer answer(int status, QByteArray contentType, QByteArray body)
{
    Answer a;
    a.status = status;
    a.contentType = std::move(contentType);
    a.body = std::move(body);
    return a;
}

// File opener that reports success without opening anything, so a package that passes the update
// service's checks is never actually launched.
class NoOpener : public FileOpener
{
public:
    bool open(const QString &) override { return true; }
};

// Redirect answer written as a complete raw head with an empty body, e.g. status 307 gives
// "HTTP/1.1 307 Redirect" plus the Location header; the connection is closed after it, so each
// follow-up needs a new request.
Answer redirectAnswer(int status, const QString &location)
{
    Answer a;
    a.rawHead = "HTTP/1.1 " + QByteArray::number(status) + " Redirect\r\nLocation: " + location.toUtf8()
              + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return a;
}

// One JSON object in which every field a route reads has an unexpected type, so each route reports
// the first field it checks: access_token for login, id for me, version for the update check,
// items for videos, device_id for connect.
const QByteArray kWrongTypes =
    R"({"access_token":12,"email":[],"id":"7","is_paid":"yes","version":2,"download_url":5,"device_id":"7","config":1,"items":5})";
// An HTML error page, used both with 200 (a body that is not JSON) and with 502 (an error status).
const QByteArray kHtml = "<html><body><h1>502 Bad Gateway</h1></body></html>";
// JSON that is well formed except that its string values hold bytes which are not valid UTF-8.
const QByteArray kInvalidUtf8 = "{\"access_token\":\"\xff\xfe\",\"email\":\"\xc3\x28\",\"version\":\"1.\xe2\x82\"}";
} // namespace

// Lets Answer travel in QTest data columns; without it addColumn<Answer> and QFETCH(Answer, …)
// would not compile.
Q_DECLARE_METATYPE(Answer)

class TestHostileServer : public QObject
{
    Q_OBJECT

    test::HostileServer _hostile;
    // Used by _runVpn to open a real device session, by redirects() as the origin that redirects,
    // and as the redirect target for loginRedirectedElsewhereIsRefused.
    test::DevServer _server; // a real session first, for the routes that need one
    // The preference store and the services below are rebuilt in init() for every row, so no
    // token, flag or reconnect timer leaks from one row into the next.
    std::unique_ptr<test::TestPrefs> _prefs;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<WebSocketService> _ws;
    std::unique_ptr<AuthProvider> _auth;
    std::unique_ptr<UpdateService> _update;
    // Documents folder handed to the update service; the package rows check that no downloaded
    // archive is left in it.
    QTemporaryDir _documents;

    // The text the user (or the console, for the silent checks) ends with on one route.
    QString _run(const QString &route, const test::ConsoleCapture &console)
    {
        // Login and register throw on failure; the caught exception's text is the row's outcome,
        // and "<ok>" can never match an expected prefix, so an answer that wrongly passes fails
        // the row.
        if (route == QLatin1String("login") || route == QLatin1String("register")) {
            try {
                if (route == QLatin1String("login"))
                    test::await(_auth->login(QStringLiteral("a@b.cn"), QStringLiteral("secret123")));
                else
                    test::await(_auth->registerUser(QStringLiteral("a@b.cn"), QStringLiteral("secret123")));
            } catch (const std::exception &e) {
                // QVERIFY returns from the enclosing function on failure, which a QString function
                // cannot do, so it runs in a void lambda: the failure is still recorded, but _run
                // goes on and returns its text.
                [&] { QVERIFY(!_auth->isLoading()); }();
                // The loading flag must be cleared even when the request failed, or the UI would
                // stay busy.
                return errorText(e);
            }
            return QStringLiteral("<ok>");
        }
        // The me route needs a stored token and a stored paid flag first; because fetchUserInfo
        // swallows its errors, the failure text is read from the last console line instead.
        if (route == QLatin1String("me")) {
            test::await(_prefs->store()->setString(QStringLiteral("token"), QStringLiteral("tok")));
            test::await(_prefs->store()->setBool(QStringLiteral("is_paid"), true));
            test::await(_auth->loadUser());
            test::await(_auth->fetchUserInfo()); // never fails
            // A failed refresh must not overwrite the stored membership flag written just above.
            [&] { QVERIFY(_auth->isPaid()); }(); // the stored membership stays
            return console.lines().isEmpty() ? QString() : console.lines().constLast();
        }
        // A returned result means the peer's answer was accepted; otherwise the reason is the last
        // console line.
        if (route == QLatin1String("version")) {
            const auto result = test::await(_update->checkForUpdate());
            if (result)
                return QStringLiteral("<result>");
            return console.lines().isEmpty() ? QString() : console.lines().constLast();
        }
        // Drives the install step directly with an update that points at the hostile peer; the
        // sha256 of "00" can match no body, so any bytes that arrive end in a checksum failure.
        if (route == QLatin1String("package")) {
            QSignalSpy messages(_update.get(), &UpdateService::messageShown);
            UpdateResult result;
            result.hasUpdate = true;
            result.version = QStringLiteral("9.9.9");
            result.downloadUrl = _hostile.baseUrl().toString() + QStringLiteral("/api/downloads/file/windows/9.9.9/ZELVORY.zip");
            result.sha256 = QStringLiteral("00");
            test::await(UpdateServiceTestAccess::downloadAndInstall(*_update, nullptr, result, QStringLiteral("windows")));
            // Whatever the failure, the package file must not remain in the documents folder.
            [&] { QVERIFY(!QFile::exists(_documents.filePath(QStringLiteral("ZELVORY.zip")))); }();
            // The user-facing text is the first argument of the last messageShown signal, or empty
            // if none was emitted.
            return messages.isEmpty() ? QString() : messages.constLast().at(0).toString();
        }
        // A pending-message failure is stored as an optional error, so no error at all reads as
        // "<ok>".
        if (route == QLatin1String("pending")) {
            PendingMessageProvider pending(std::make_unique<PendingMessageService>(_api.get()));
            test::await(pending.fetchPendingMessages());
            return pending.error().value_or(QStringLiteral("<ok>"));
        }
        // loadVideosAndWait finishes even on failure, and the provider then holds the error text
        // rather than throwing.
        if (route == QLatin1String("videos")) {
            VideoProvider videos(_api.get(), _prefs->store());
            test::await(videos.loadVideosAndWait());
            [&] { QVERIFY(!videos.isLoading()); }();
            return videos.errorMessage().isEmpty() ? QStringLiteral("<ok>") : videos.errorMessage();
        }
        // Media downloads use their own client options, so the shortened time-outs are set here
        // too, with a throw-away cache folder for each row.
        if (route == QLatin1String("media")) {
            QTemporaryDir dir;
            VideoCache::Options o;
            o.mediaBaseUrl = _hostile.baseUrl();
            o.cacheDir = dir.path();
            o.store = _prefs->store();
            o.connectTimeoutMs = kTimeoutMs;
            o.receiveTimeoutMs = kTimeoutMs;
            VideoCache cache(QVariantMap{{QStringLiteral("id"), 7}, {QStringLiteral("video_url"), QStringLiteral("/media/v.mp4")}}, o);
            // Calls the download step directly on the network address of video 7 (/media/v.mp4 on
            // the hostile peer).
            test::await(cache._startDownload(cache._networkUrl()));
            QString last;
            // Walks the console backwards to the latest line that starts a download report or a
            // completed-cache report, ignoring the request log lines in between.
            for (qsizetype i = console.lines().size() - 1; i >= 0 && last.isEmpty(); --i)
                if (console.lines().at(i).startsWith(QStringLiteral("下载")) || console.lines().at(i).startsWith(QStringLiteral("视频缓存完成")))
                    last = console.lines().at(i);
            // An error page never becomes the copy; the body bytes that did arrive stay for resuming.
            const QFileInfo file(cache._localPath());
            // When the last line names a status code, the local file must be absent or empty, so
            // an error page is never kept as the video; in any other case this comparison accepts
            // any size.
            [&] { QCOMPARE(file.exists() ? file.size() : 0, last.contains(QStringLiteral("状态码")) ? 0 : file.size()); }();
            // The stalled answer sends 1000 body bytes before stopping, so a partial copy kept for
            // resuming can never be larger than that.
            [&] { QVERIFY(!file.exists() || file.size() <= 1000); }();
            return last;
        }
        // The device routes need a live VPN session, built in _runVpn.
        if (route == QLatin1String("connect") || route == QLatin1String("renew") || route == QLatin1String("delete"))
            return _runVpn(route, console);
        // An unknown route returns a text that matches no expected prefix, so a mistyped row fails
        // instead of passing silently.
        return QStringLiteral("<unknown route>");
    }

    // The device routes: a session made with the stand-in, then the hostile peer answers.
    QString _runVpn(const QString &route, const test::ConsoleCapture &console)
    {
        _server.reset();
        test::VpnRig rig(_server);
        // Re-points the rig's API service at the hostile peer; init appears to replace the client
        // settings, so the shortened time-outs are applied again afterwards.
        const auto toHostile = [&] {
            rig.api.init(_hostile.baseUrl());
            rig.api.httpClient()->setConnectTimeout(kTimeoutMs);
            rig.api.httpClient()->setReceiveTimeout(kTimeoutMs);
        };
        // Returns the newest console line with the given prefix, or an empty string when none
        // matches.
        const auto lastLine = [&](const QString &prefix) {
            for (qsizetype i = console.lines().size() - 1; i >= 0; --i)
                if (console.lines().at(i).startsWith(prefix))
                    return console.lines().at(i);
            return QString();
        };
        // For connect, the registration request itself goes to the hostile peer, so the connection
        // must end in the failed state with the client's error text.
        if (route == QLatin1String("connect")) {
            toHostile();
            test::await(rig.vpn->connect());
            [&] { QCOMPARE(rig.vpn->status(), VpnStatus::failed); }();
            return rig.vpn->errorMessage();
        }
        test::await(rig.vpn->connect());
        [&] { QCOMPARE(rig.vpn->status(), VpnStatus::connected); }();
        // The account refresh that follows a connection still talks to the stand-in.
        rig.vpn->stopHeartbeat();
        (void)QTest::qWaitFor([&] { return rig.vpn->backgroundTasks() == 0; }, kBoundMs);
        // From here on, every API request from the rig reaches the hostile peer.
        toHostile();
        if (route == QLatin1String("renew")) {
            // The period must be set before startHeartbeat so the first beat comes within
            // kBeatPeriodMs.
            rig.vpn->setHeartbeatIntervalMs(kBeatPeriodMs);
            // Console lines and hostile requests counted now, so only this beat's output and
            // requests are looked at.
            const int before = int(console.lines().size());
            const int requests = _hostile.requestCount();
            rig.vpn->startHeartbeat();
            // One beat only: once it is under way the next is pushed far out.
            (void)QTest::qWaitFor([&] { return _hostile.requestCount() > requests; }, kBoundMs);
            // A longer interval keeps a second beat from writing its own result line and
            // overwriting the one under test; the timer may be absent, hence the null check.
            if (QTimer *timer = rig.vpn->heartbeatTimer())
                timer->setInterval(10 * kBoundMs);
            // The line a beat ends with; a forced log-out follows its own line.
            const auto result = [&] {
                // Only the lines written after the heartbeat started, so an earlier beat result
                // cannot be picked up.
                const QStringList lines = console.lines().mid(before);
                for (const QString &l : lines)
                    if (l == QStringLiteral("✅ 心跳正常") || l == QStringLiteral("⏰ 超时，忽略，等待下次心跳")
                        || l.startsWith(QStringLiteral("❌ 心跳错误: ")) || l.startsWith(QStringLiteral("⚠️ 未知异常: "))
                        || l == QStringLiteral("❌ 设备已被删除，执行断开"))
                        return l;
                return QString();
            };
            (void)QTest::qWaitFor([&] { return !result().isEmpty(); }, kBoundMs);
            // A warning line for an unknown failure or the device-deleted line ends the session;
            // the forced log-out happens after that line is written, so it is waited for
            // separately.
            const bool endsSession = result().startsWith(QStringLiteral("⚠️")) || result().startsWith(QStringLiteral("❌ 设备"));
            if (endsSession)
                (void)QTest::qWaitFor([&] { return rig.vpn->wasKicked(); }, kBoundMs);
            // Stops the heartbeat before the status check so no further beat changes the state
            // while it is read.
            rig.vpn->stopHeartbeat();
            // Transport errors and time-outs keep the connection; only the session-ending answers
            // disconnect it.
            [&] { QCOMPARE(rig.vpn->status(), endsSession ? VpnStatus::disconnected : VpnStatus::connected); }();
            return result();
        }
        // disconnect sends the delete request to the hostile peer.
        test::await(rig.vpn->disconnect());
        [&] { QCOMPARE(rig.vpn->status(), VpnStatus::disconnected); }();
        // The stored device id is cleared even when the delete failed on the server side.
        [&] { QCOMPARE(rig.integer(QStringLiteral("device_id")), std::nullopt); }();
        const QString failed = lastLine(QStringLiteral("❌ 删除设备失败: "));
        // A failure line, when present, is the outcome; otherwise the success line is.
        return failed.isEmpty() ? lastLine(QStringLiteral("✅ 设备已删除")) : failed;
    }

private Q_SLOTS:
    // Both servers must be listening before any row runs, because init() reads the hostile peer's
    // address.
    void initTestCase()
    {
        QVERIFY(_hostile.start());
        QVERIFY(_server.start());
        QVERIFY(_documents.isValid());
    }

    // Creation order follows the dependencies: the store, then the API service that uses it, then
    // the WebSocket service and the auth provider that hold both.
    void init()
    {
        _prefs = std::make_unique<test::TestPrefs>();
        _api = std::make_unique<ApiService>();
        _api->init(_hostile.baseUrl());
        _api->setPreferenceStore(_prefs->store());
        _api->httpClient()->setConnectTimeout(kTimeoutMs);
        _api->httpClient()->setReceiveTimeout(kTimeoutMs);
        _ws = std::make_unique<WebSocketService>();
        _ws->setApiService(_api.get());
        _ws->setPreferenceStore(_prefs->store());
        // A short reconnect delay, so the three handshake attempts in webSocketHandshake fit
        // within kBoundMs.
        _ws->setReconnectSecondMs(20);
        _auth = std::make_unique<AuthProvider>(_api.get(), _prefs->store(), _ws.get());
        _update = std::make_unique<UpdateService>(_hostile.baseUrl());
        _update->setPlatform(QStringLiteral("windows"));
        _update->setPreferenceStore(_prefs->store());
        _update->setDocumentsDirectory(_documents.path());
        _update->setFileOpener(std::make_shared<NoOpener>());
        // The update service has its own time-outs, separate from the API client's.
        _update->setTimeouts(kTimeoutMs, kTimeoutMs);
    }

    // The socket is closed first so no reconnect timer fires into objects being destroyed; the
    // hostile peer then drops the connections it is still holding, such as stalled ones, and the
    // services are freed in the reverse order of their creation.
    void cleanup()
    {
        _ws->disconnect();
        _hostile.closeAll();
        _update.reset();
        _auth.reset();
        _ws.reset();
        _api.reset();
        _prefs.reset();
    }

    // One row per route and malformed answer, giving the text the user or console must end with.
    void answers_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("expected"); // the text, or its beginning for a text of Qt's

        // Texts the client gives for a body that does not parse into a JSON object, for a failed
        // user refresh, for a failed update check, and for a transport failure on the auth routes.
        const QString notObject = QStringLiteral("数据格式错误: response 不是 JSON 对象");
        const QString meFailed = QStringLiteral("获取用户信息失败: ");
        const QString checkFailed = QStringLiteral("❌ 检查更新失败: ");
        const QString network = QStringLiteral("网络连接失败，请检查网络");

        // A 200 answer whose body is 50 MiB of filler.
        Answer huge = answer(200, "application/json", {});
        huge.fillerBytes = k50MiB;
        // The same 50 MiB body sent with chunked transfer encoding.
        Answer hugeChunked = huge;
        hugeChunked.chunked = true;
        // A JSON body that would parse if complete, but the peer stalls partway through, so only
        // the receive time-out can end it.
        Answer unfinished = answer(200, "application/json", R"({"access_token":"tok","email":"a@b.cn","version":"2.0"})");
        unfinished.stallAfter = 10;
        // A 4096-byte zip body that stalls after 1000 bytes; _run's media check relies on that
        // 1000.
        Answer unfinishedPackage = answer(200, "application/zip", QByteArray(4096, 'z'));
        unfinishedPackage.stallAfter = 1000;
        // The peer accepts the connection and never sends a byte.
        Answer silent;
        silent.silent = true;
        // Bytes that are not an HTTP response at all.
        Answer garbage;
        garbage.rawHead = "SPAM\r\n\r\nnot http at all";
        const Answer wrongTypes = answer(200, "application/json", kWrongTypes);
        const Answer html = answer(200, "text/html", kHtml);
        const Answer cutJson = answer(200, "application/json", "{\"access_token\":\"abc");
        const Answer empty = answer(200, "application/json", {});
        const Answer badGateway = answer(502, "text/html", kHtml);
        const Answer invalidUtf8 = answer(200, "application/json", kInvalidUtf8);
        // A 400 answer whose error detail holds bytes that are not valid UTF-8.
        const Answer invalidDetail = answer(400, "application/json", "{\"detail\":\"\xff\xfe\"}");

        // Login and register share their parsing and error texts, so both get identical rows.
        for (const char *route : {"login", "register"}) {
            const QByteArray r(route);
            // access_token is the first field the auth response is checked for.
            QTest::newRow(r + " wrong types") << route << wrongTypes << "数据格式错误: 字段 \"access_token\" 应为文本";
            QTest::newRow(r + " html") << route << html << notObject;
            QTest::newRow(r + " cut json") << route << cutJson << notObject;
            QTest::newRow(r + " empty") << route << empty << notObject;
            // On these routes a 502 becomes the generic network error text rather than naming the
            // status code.
            QTest::newRow(r + " 502 html") << route << badGateway << "网络错误";
            // Size overruns, stalls, silence and garbage all surface as the same network failure
            // text on the auth routes.
            QTest::newRow(r + " 50 MiB") << route << huge << network;
            QTest::newRow(r + " 50 MiB chunked") << route << hugeChunked << network;
            QTest::newRow(r + " unfinished") << route << unfinished << network;
            QTest::newRow(r + " silent") << route << silent << network;
            QTest::newRow(r + " garbage") << route << garbage << network;
            QTest::newRow(r + " invalid utf-8") << route << invalidUtf8 << notObject;
            QTest::newRow(r + " invalid utf-8 detail") << route << invalidDetail << "网络错误";
        }

        // The me route reports under its own prefix; id is the first field it checks.
        QTest::newRow("me wrong types") << "me" << wrongTypes << meFailed + "数据格式错误: 字段 \"id\" 应为整数";
        QTest::newRow("me html") << "me" << html << meFailed + notObject;
        QTest::newRow("me empty") << "me" << empty << meFailed + notObject;
        QTest::newRow("me 502 html") << "me" << badGateway << meFailed + "服务器返回状态码 502";
        QTest::newRow("me 50 MiB") << "me" << huge << meFailed + "响应数据过大";
        QTest::newRow("me 50 MiB chunked") << "me" << hugeChunked << meFailed + "响应数据过大";
        QTest::newRow("me unfinished") << "me" << unfinished << meFailed + "接收数据超时";
        QTest::newRow("me silent") << "me" << silent << meFailed + "接收数据超时";
        // Garbage and the other transport failures carry Qt's own text after the prefix, so only
        // the prefix is fixed.
        QTest::newRow("me garbage") << "me" << garbage << meFailed;
        QTest::newRow("me invalid utf-8") << "me" << invalidUtf8 << meFailed + notObject;

        // The version check names its own object in parse errors, for HTML, a cut body and invalid
        // UTF-8 alike.
        QTest::newRow("version wrong types") << "version" << wrongTypes << checkFailed + "数据格式错误: 字段 \"version\" 应为文本";
        QTest::newRow("version html") << "version" << html << checkFailed + "数据格式错误: 版本信息 不是 JSON 对象";
        QTest::newRow("version cut json") << "version" << cutJson << checkFailed + "数据格式错误: 版本信息 不是 JSON 对象";
        QTest::newRow("version 502 html") << "version" << badGateway << checkFailed + "服务器返回状态码 502";
        QTest::newRow("version 50 MiB") << "version" << huge << checkFailed + "响应数据过大";
        QTest::newRow("version 50 MiB chunked") << "version" << hugeChunked << checkFailed + "响应数据过大";
        QTest::newRow("version unfinished") << "version" << unfinished << checkFailed + "接收数据超时";
        QTest::newRow("version silent") << "version" << silent << checkFailed + "接收数据超时";
        QTest::newRow("version garbage") << "version" << garbage << checkFailed;
        QTest::newRow("version invalid utf-8") << "version" << invalidUtf8 << checkFailed + "数据格式错误: 版本信息 不是 JSON 对象";

        // The video list prefixes each failure with a network-error label, including parse
        // failures.
        const QString videoError = QStringLiteral("网络错误: ");
        QTest::newRow("videos wrong types") << "videos" << wrongTypes << videoError + "数据格式错误: \"items\" 不是数组";
        // items is an array here, so the record check runs and reports price as the first bad
        // field.
        QTest::newRow("videos wrong record types")
            << "videos" << answer(200, "application/json", R"({"items":[{"id":"x","price":"free","is_purchased":"yes"}]})")
            << videoError + "数据格式错误: 字段 \"price\" 应为数字";
        QTest::newRow("videos html") << "videos" << html << videoError + notObject;
        QTest::newRow("videos 502 html") << "videos" << badGateway << videoError + "服务器返回状态码 502";
        QTest::newRow("videos 50 MiB") << "videos" << huge << videoError + "响应数据过大";
        QTest::newRow("videos unfinished") << "videos" << unfinished << videoError + "接收数据超时";
        QTest::newRow("videos silent") << "videos" << silent << videoError + "接收数据超时";
        QTest::newRow("videos garbage") << "videos" << garbage << videoError;
        QTest::newRow("videos invalid utf-8") << "videos" << invalidUtf8 << videoError + notObject;

        // The media host: an error never becomes the local copy; a stalled body stays for resuming.
        QTest::newRow("media 502 html") << "media" << badGateway << "下载失败: 服务器返回状态码 502";
        // A stalled body ends in a receive time-out; the bytes received are kept for resuming, as
        // checked in _run.
        QTest::newRow("media unfinished") << "media" << unfinishedPackage << "下载失败: 接收数据超时";
        QTest::newRow("media silent") << "media" << silent << "下载失败: ";
        QTest::newRow("media garbage") << "media" << garbage << "下载失败: ";

        // The pending-message route expects a JSON array; an object, HTML or invalid UTF-8 all
        // give this text.
        const QString notList = QStringLiteral("数据格式错误: 待确认消息列表不是 JSON 数组");
        const QString pendingNetwork = QStringLiteral("网络错误，请检查网络连接");
        QTest::newRow("pending wrong types") << "pending" << wrongTypes << notList;
        QTest::newRow("pending html") << "pending" << html << notList;
        // A 502 is reported with its status code, while transport failures fall back to the
        // generic text below.
        QTest::newRow("pending 502 html") << "pending" << badGateway << "请求失败：502";
        QTest::newRow("pending 50 MiB") << "pending" << huge << pendingNetwork;
        QTest::newRow("pending unfinished") << "pending" << unfinished << pendingNetwork;
        QTest::newRow("pending silent") << "pending" << silent << pendingNetwork;
        QTest::newRow("pending garbage") << "pending" << garbage << pendingNetwork;
        QTest::newRow("pending invalid utf-8") << "pending" << invalidUtf8 << notList;
        // An array whose elements are not objects fails on the first element.
        QTest::newRow("pending list of junk") << "pending" << answer(200, "application/json", "[1,\"x\",null]")
                                              << "数据格式错误: 待确认消息 不是 JSON 对象";

        // On connect the registration answer is checked first for device_id.
        QTest::newRow("connect wrong types") << "connect" << wrongTypes << "数据格式错误: 字段 \"device_id\" 应为整数";
        QTest::newRow("connect html") << "connect" << html << notObject;
        QTest::newRow("connect 502 html") << "connect" << badGateway << "服务器返回状态码 502";
        QTest::newRow("connect 50 MiB") << "connect" << huge << "响应数据过大";
        QTest::newRow("connect 50 MiB chunked") << "connect" << hugeChunked << "响应数据过大";
        QTest::newRow("connect unfinished") << "connect" << unfinished << "接收数据超时";
        QTest::newRow("connect silent") << "connect" << silent << "接收数据超时";
        // An empty expected prefix accepts any non-empty error text, since Qt's message for
        // garbage is not fixed.
        QTest::newRow("connect garbage") << "connect" << garbage << "";
        QTest::newRow("connect invalid utf-8") << "connect" << invalidUtf8 << notObject;
        // A registration answer with valid fields but a config holding only a PostUp line must be
        // refused during WireGuard config checking, before any tunnel is started.
        QTest::newRow("connect config not wireguard")
            << "connect" << answer(200, "application/json", R"({"device_id":3,"ip_address":"10.66.0.3","config":"PostUp = rm -rf /"})")
            << "VPN 连接失败: WireGuard 配置";

        // A body that fails the parse ends the session; transport trouble never does.
        const QString unknown = QStringLiteral("⚠️ 未知异常: 设备失效");
        // Parse failures on renew end the session, transport failures are reported as heartbeat
        // errors, and time-outs are ignored until the next beat.
        const QString beatError = QStringLiteral("❌ 心跳错误: ");
        QTest::newRow("renew wrong types") << "renew" << wrongTypes << unknown;
        QTest::newRow("renew html") << "renew" << html << unknown;
        QTest::newRow("renew 502 html") << "renew" << badGateway << beatError + "服务器返回状态码 502";
        QTest::newRow("renew 50 MiB") << "renew" << huge << beatError + "响应数据过大";
        QTest::newRow("renew unfinished") << "renew" << unfinished << "⏰ 超时，忽略，等待下次心跳";
        QTest::newRow("renew silent") << "renew" << silent << "⏰ 超时，忽略，等待下次心跳";
        QTest::newRow("renew garbage") << "renew" << garbage << beatError;
        QTest::newRow("renew invalid utf-8") << "renew" << invalidUtf8 << unknown;

        // Delete failures are logged under this prefix, but the local device id is cleared either
        // way.
        const QString deleteFailed = QStringLiteral("❌ 删除设备失败: ");
        // A 200 answer counts as a successful delete whatever its body, so HTML still reads as
        // deleted.
        QTest::newRow("delete html") << "delete" << html << "✅ 设备已删除，IP 已释放";
        QTest::newRow("delete 502 html") << "delete" << badGateway << deleteFailed + "服务器返回状态码 502";
        QTest::newRow("delete 50 MiB") << "delete" << huge << deleteFailed + "响应数据过大";
        QTest::newRow("delete unfinished") << "delete" << unfinished << deleteFailed + "接收数据超时";
        QTest::newRow("delete silent") << "delete" << silent << deleteFailed; // a time-out of either kind
        QTest::newRow("delete garbage") << "delete" << garbage << deleteFailed;

        // The package is streamed to disk and checked; a wrong or partial one never stays.
        QTest::newRow("package html") << "package" << html << "下载失败: 安装包校验失败";
        // A package answer with an error status is refused on its status before any checksum
        // check.
        QTest::newRow("package 502 html") << "package" << badGateway << "下载失败: 服务器返回状态码 502";
        // The chunked 50 MiB body is streamed to disk and then fails the checksum instead of a
        // size cap.
        QTest::newRow("package 50 MiB chunked") << "package" << hugeChunked << "下载失败: 安装包校验失败";
        // Both a stalled and a silent package download end in the update service's time-out text.
        QTest::newRow("package unfinished") << "package" << unfinishedPackage << "网络超时，请检查网络后重试";
        QTest::newRow("package silent") << "package" << silent << "网络超时，请检查网络后重试";
        QTest::newRow("package garbage") << "package" << garbage << "网络连接失败，请检查网络";
    }

    // Runs one row: loads the answer into the hostile peer, runs the route, then checks the text,
    // the elapsed time and the number of requests sent.
    void answers()
    {
        QFETCH(QString, route);
        QFETCH(Answer, answer);
        QFETCH(QString, expected);
        // Set before counting, so every request from this row gets the row's answer.
        _hostile.setAnswer(answer);
        const int before = _hostile.requestCount();
        // Captures console output for this row only; it ends with the function.
        test::ConsoleCapture console;
        QElapsedTimer clock;
        clock.start();
        const QString outcome = _run(route, console);
        const qint64 elapsed = clock.elapsed();
        // The outcome must be non-empty and begin with the expected text; on failure the last 3000
        // console characters are printed.
        QVERIFY2(!outcome.isEmpty() && outcome.startsWith(expected),
                 qPrintable(outcome + QStringLiteral("\n--- console:\n") + console.joined().right(3000)));
        // Checks that no route waits beyond its own time-outs.
        QVERIFY2(elapsed < kBoundMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
        // Qt's HTTP layer resends a request whose connection closed without an answer (a few
        // times, more on a connection it had kept open); nothing else may follow the failure.
        // The media download probes the size (HEAD) before its GET.
        const int requests = _hostile.requestCount() - before - (route == QLatin1String("media") ? 1 : 0);
        // A well-formed answer must be fetched exactly once; a raw head or silence may be resent
        // by Qt, so up to 6 are allowed.
        QVERIFY2(requests >= 1 && requests <= (answer.rawHead.isEmpty() && !answer.silent ? 1 : 6),
                 qPrintable(QStringLiteral("%1 requests: ").arg(requests) + _hostile.requestLines().mid(before).join(" | ")));
        // Waits 100 ms and recounts, so a late resend, retry or reconnect after the failure is
        // caught.
        QTest::qWait(100);
        QCOMPARE(_hostile.requestCount() - before - (route == QLatin1String("media") ? 1 : 0), requests);
    }

    // Redirects are followed only on the request's own scheme, host and port: the bearer token
    // and a POST body never reach another origin, which sees no request at all.
    void redirects_data()
    {
        // Which server issues the redirect; the other one acts as the foreign origin.
        QTest::addColumn<QString>("from");     // the server that redirects: "stand-in" or "hostile"
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("location"); // %S the stand-in's port, %H the hostile peer's
        QTest::addColumn<bool>("followed");
        QTest::newRow("POST 307 to another port") << "stand-in" << QByteArray("POST") << 307
                                                  << "http://127.0.0.1:%H/api/user/login" << false;
        QTest::newRow("GET 302 to another port") << "stand-in" << QByteArray("GET") << 302
                                                 << "http://127.0.0.1:%H/api/user/me" << false;
        QTest::newRow("POST 308 to another host") << "stand-in" << QByteArray("POST") << 308
                                                  << "http://localhost:%S/api/user/login" << false;
        QTest::newRow("GET 301 to another scheme") << "stand-in" << QByteArray("GET") << 301
                                                   << "https://127.0.0.1:%S/api/user/me" << false;
        QTest::newRow("hostile POST 307 to the stand-in") << "hostile" << QByteArray("POST") << 307
                                                          << "http://127.0.0.1:%S/api/user/login" << false;
        // Same-origin redirects, relative and absolute, are followed; the via=redirect query marks
        // the follow-up in the log.
        QTest::newRow("POST 307 on the same origin") << "stand-in" << QByteArray("POST") << 307
                                                     << "/api/user/login?via=redirect" << true;
        QTest::newRow("GET 302 on the same origin, absolute") << "stand-in" << QByteArray("GET") << 302
                                                              << "http://127.0.0.1:%S/api/user/me?via=redirect" << true;
    }

    // Checks whether the client follows each redirect, and that the token and the password never
    // reach another origin.
    void redirects()
    {
        QFETCH(QString, from);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QString, location);
        QFETCH(bool, followed);
        _server.reset();
        const QString password = QStringLiteral("secret123");
        const QString token = _server.registerUser(QStringLiteral("redirect@zelvory.test"), password);
        QVERIFY(!token.isEmpty());
        location.replace(QStringLiteral("%S"), QString::number(_server.port()))
            .replace(QStringLiteral("%H"), QString::number(_hostile.baseUrl().port()));
        // POST rows use the login route and its body; GET rows use the user route with the token.
        const QString path = method == "POST" ? QStringLiteral("/api/user/login") : QStringLiteral("/api/user/me");
        const bool fromStandIn = from == QLatin1String("stand-in");
        if (fromStandIn)
            _server.fault({{"method", QString::fromLatin1(method)}, {"path", path}, {"status", status},
                           {"headers", QJsonObject{{"Location", location}}}});
        _hostile.setAnswer(fromStandIn ? answer(200, "application/json", R"({"access_token":"stolen"})")
                                       : redirectAnswer(status, location));
        // Cleared after registration, so only this row's requests are counted.
        _server.clearRequests();
        const int hostileBefore = _hostile.requestCount();

        // A bare HTTP client pointed at whichever server redirects first, with the shortened
        // time-outs.
        HttpClient client({.baseUrl = fromStandIn ? _server.baseUrl() : _hostile.baseUrl(),
                           .connectTimeoutMs = kTimeoutMs, .receiveTimeoutMs = kTimeoutMs});
        // The token sent on every request; a followed redirect must carry it again, and a refused
        // one must not deliver it anywhere.
        client.setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        const QVariantMap body{{QStringLiteral("email"), QStringLiteral("redirect@zelvory.test")},
                               {QStringLiteral("password"), password}};
        test::ConsoleCapture console;
        std::optional<HttpResponse> response;
        QString failure;
        // A refused redirect surfaces as an HttpError, whose text is kept to compare below.
        try {
            response = test::await(method == "POST" ? client.post(path, body) : client.get(path));
        } catch (const HttpError &e) {
            failure = errorText(e);
        }

        // Requests the stand-in saw after the first: a followed redirect, with its headers and body.
        QJsonArray seen = _server.requests();
        if (fromStandIn && !seen.isEmpty())
            seen.removeFirst();
        // A followed redirect must give 200 and exactly one follow-up, with the same method, the
        // same Authorization header and, for POST, the same body.
        if (followed) {
            QVERIFY2(response, qPrintable(failure + QLatin1Char('\n') + console.joined()));
            QCOMPARE(response->statusCode, 200);
            QVERIFY2(seen.size() == 1, QJsonDocument(seen).toJson().constData());
            const QJsonObject again = seen.first().toObject();
            QCOMPARE(again.value(QStringLiteral("method")).toString(), QString::fromLatin1(method));
            QCOMPARE(again.value(QStringLiteral("headers")).toObject().value(QStringLiteral("authorization")).toString(),
                     QStringLiteral("Bearer ") + token);
            if (method == "POST")
                QCOMPARE(again.value(QStringLiteral("body")).toObject().value(QStringLiteral("password")).toString(), password);
            // The log records each redirect that is followed.
            QVERIFY(console.contains(QStringLiteral(" 重定向到 ")));
        } else {
            QVERIFY2(!response, "a redirect to another origin passed");
            QCOMPARE(failure, QStringLiteral("服务器将请求重定向到其他地址，已拒绝"));
            QCOMPARE(seen.size(), 0);
            QCOMPARE(_hostile.requestCount() - hostileBefore, fromStandIn ? 0 : 1);
            QVERIFY(console.contains(QStringLiteral("⛔ 拒绝重定向到其他地址: ")));
        }
        // The log names the address that answered.
        if (followed)
            QVERIFY2(console.contains(QStringLiteral("📥 200 ") + client.resolve(path).toString() + QStringLiteral("?via=redirect")),
                     qPrintable(console.joined()));
        // The bearer token never appears in the log, whether the redirect was followed or refused.
        QVERIFY(!console.joined().contains(token));
    }

    // The login a user starts gets the same refusal as its text.
    void loginRedirectedElsewhereIsRefused()
    {
        _hostile.setAnswer(redirectAnswer(307, _server.baseUrl().toString() + QStringLiteral("/api/user/login")));
        _server.clearRequests();
        try {
            test::await(_auth->login(QStringLiteral("a@b.cn"), QStringLiteral("secret123")));
            QFAIL("the login passed");
        } catch (const std::exception &e) {
            QCOMPARE(errorText(e), QStringLiteral("服务器将请求重定向到其他地址，已拒绝"));
        }
        QCOMPARE(_server.requests().size(), 0);
    }

    // The channel's upgrade answered with anything but a WebSocket: the service reports it and
    // reconnects with its back-off, holding at most one socket.
    void webSocketHandshake_data()
    {
        // Answers to the WebSocket upgrade request: an HTML page, a JSON 401, garbage, an
        // incomplete 101 head and silence.
        QTest::addColumn<Answer>("answer");
        Answer silent;
        silent.silent = true;
        Answer garbage;
        garbage.rawHead = "SPAM\r\n\r\n";
        // A 101 head without its closing blank line, so the upgrade never finishes.
        Answer unfinished = answer(101, {}, {});
        unfinished.rawHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
        QTest::newRow("html 200") << answer(200, "text/html", kHtml);
        QTest::newRow("json 401") << answer(401, "application/json", R"({"detail":"无效的凭证"})");
        QTest::newRow("garbage") << garbage;
        QTest::newRow("unfinished upgrade") << unfinished;
        QTest::newRow("silent") << silent;
    }

    // Checks that failed handshakes are reported and retried with the back-off, and that at most
    // one socket is live at any time.
    void webSocketHandshake()
    {
        QFETCH(Answer, answer);
        _hostile.setAnswer(answer);
        // Stored so the service has a token to send and actually attempts the connection.
        test::await(_prefs->store()->setString(QStringLiteral("access_token"), QStringLiteral("tok")));
        test::ConsoleCapture console;
        // Bounds the wait on a silent or unfinished upgrade, so attempts follow each other within
        // kBoundMs.
        _ws->setHandshakeTimeoutMs(kTimeoutMs);
        const int before = _hostile.requestCount();
        test::await(_ws->connect());
        // Each failed attempt is followed by a scheduled reconnect; three attempts in a bounded time.
        QTRY_VERIFY2_WITH_TIMEOUT(_hostile.requestCount() - before >= 3, qPrintable(console.joined()), kBoundMs);
        QVERIFY(console.contains(QStringLiteral("WebSocket 将在 ")));
        // Only silence must be reported as a connect time-out; the other answers fail on their
        // content.
        if (answer.silent)
            QVERIFY(console.contains(QStringLiteral("WebSocket 错误: 连接超时")));
        // Counts child sockets that are not unconnected; a leaked socket from an earlier attempt
        // would raise the count above one.
        int live = 0;
        for (const QWebSocket *socket : _ws->findChildren<QWebSocket *>())
            live += socket->state() != QAbstractSocket::UnconnectedState ? 1 : 0;
        QVERIFY(live <= 1);
        _ws->disconnect();
        // disconnect must also cancel the scheduled reconnect, or a later attempt would reach the
        // next row's peer.
        QVERIFY(!_ws->isReconnectPending());
    }
};

// Generates main() with a console application object, since no GUI is needed.
QTEST_GUILESS_MAIN(TestHostileServer)
#include "tst_hostile_server.moc"
