// The pending-message dialog over the running app: one message at a time, each after a fresh
// fetch; closed only by a successful "确定"; failures shown in a transient bar; follow-ups of the
// payment confirmations. Real shell against the stand-in, rendered offscreen; needs the keyring.
#include "ui_session.h"

#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "services/api_service.h"
#include "services/websocket_service.h"

#include <QGuiApplication>
#include <QTest>

using namespace zv;

namespace {
const QString kDialog = QStringLiteral("pendingMessageDialog");
const QString kTitle = QStringLiteral("pendingMessageTitle");
const QString kContent = QStringLiteral("pendingMessageContent");
const QString kOk = QStringLiteral("pendingMessageOkButton");
const QString kNotice = QStringLiteral("pendingMessageNoticeText");
const QString kPending = QStringLiteral("/api/pending-messages");
} // namespace

class TestPendingMessageDialog : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    int _users = 0;
    QString _email;
    QString _token;

    qint64 queue(const QString &title, const QString &type = QStringLiteral("system"))
    {
        QJsonObject args{{"email", _email}, {"type", type}};
        if (!title.isEmpty()) {
            args.insert("title", title);
            args.insert("content", title + QStringLiteral("的正文"));
        }
        return _server.admin(QStringLiteral("message"), args).value("message_id").toInteger();
    }

    // Starts the shell logged in as the test's account.
    void start(test::UiSession &f)
    {
        f.seedAccount(_email, _token);
        QVERIFY(f.boot());
    }

    // Method and path of every pending-message request, in order.
    QStringList pendingLog()
    {
        QStringList out;
        for (const auto &r : _server.requests()) {
            const QJsonObject o = r.toObject();
            const QString path = o.value("path").toString();
            if (path.startsWith(kPending))
                out << o.value("method").toString() + QLatin1Char(' ') + path;
        }
        return out;
    }

    static QString ack(qint64 id) { return QStringLiteral("POST /api/pending-messages/%1/acknowledge").arg(id); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void init()
    {
        _server.reset();
        _email = QStringLiteral("dialog%1@zelvory.test").arg(++_users);
        _token = _server.registerUser(_email);
        QVERIFY(!_token.isEmpty());
        _server.clearRequests();
    }

    void emptyQueueShowsNothing()
    {
        test::UiSession f(&_server);
        start(f);
        QTRY_COMPARE(_server.count("GET", kPending), 2); // the root's and the home screen's start checks
        QTRY_VERIFY(!f.shell().pendingMessageProvider()->isLoading());
        QTest::qWait(200);
        QVERIFY(!f.driver().exists(kDialog));
        QVERIFY(!f.shell().pendingMessageProvider()->error().has_value());
        QVERIFY(!f.shell().pendingMessageProvider()->isShowingDialog());
    }

    // Each next dialog shows the first message of a fresh list: a message acknowledged elsewhere
    // meanwhile is not shown again.
    void messagesOneAfterAnotherEachAfterAFreshFetch()
    {
        const qint64 a = queue(QStringLiteral("消息一"));
        const qint64 b = queue(QStringLiteral("消息二"));
        const qint64 c = queue(QStringLiteral("消息三"));
        const qint64 d = queue(QStringLiteral("消息四"));
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        QCOMPARE(f.driver().text(kTitle), QStringLiteral("消息一"));
        QCOMPARE(f.driver().text(kContent), QStringLiteral("消息一的正文"));

        // Acknowledged from another device while the first dialog is open.
        QCOMPARE(_server.request("POST", QStringLiteral("/api/pending-messages/%1/acknowledge").arg(b), {}, _token.toUtf8()).status, 200);

        QVERIFY(f.driver().click(kOk));
        QTRY_COMPARE(f.driver().text(kTitle), QStringLiteral("消息三"));
        QVERIFY(f.driver().click(kOk));
        QTRY_COMPARE(f.driver().text(kTitle), QStringLiteral("消息四"));
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
        QTRY_VERIFY(!f.shell().pendingMessageProvider()->isShowingDialog());
        QTest::qWait(200);

        const QString get = QStringLiteral("GET ") + kPending;
        // The root's and the home screen's start checks may each fetch once more at the ends
        // of the run: what counts is a fresh fetch before each next dialog.
        QStringList log;
        for (const QString &entry : pendingLog())
            if (entry != get || log.isEmpty() || log.constLast() != get)
                log << entry;
        if (log.constLast() == get)
            log.removeLast();
        QCOMPARE(log, (QStringList{get, ack(b), ack(a), get, ack(c), get, ack(d)}));
        QVERIFY(f.shell().pendingMessageProvider()->messages().isEmpty());
    }

    // Without title and content; and neither a tap outside nor Escape closes it.
    void fallbacksAndNoOtherWayToClose()
    {
        queue(QString());
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        QCOMPARE(f.driver().text(kTitle), QStringLiteral("系统通知"));
        QCOMPARE(f.driver().text(kContent), QString());

        QTest::keyClick(f.shell().window(), Qt::Key_Escape);
        QTest::keyClick(f.shell().window(), Qt::Key_Back);
        QTest::mouseClick(f.shell().window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
        QTest::qWait(300);
        QVERIFY(f.driver().find(kDialog));
        QVERIFY(f.shell().pendingMessageProvider()->dialogVisible());
        QVERIFY(!pendingLog().join(' ').contains(QStringLiteral("POST")));

        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
    }

    void failedAcknowledgementKeepsTheDialog_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("text");
        QTest::newRow("detail") << QJsonObject{{"status", 403}, {"body", QJsonObject{{"detail", "该消息暂时无法确认"}}}}
                                << QStringLiteral("该消息暂时无法确认");
        QTest::newRow("500 not an object") << QJsonObject{{"status", 500}, {"body", "Internal Server Error"}}
                                           << QStringLiteral("请求失败：500");
        QTest::newRow("no answer") << QJsonObject{{"hang", true}} << QStringLiteral("网络错误，请检查网络连接");
        QTest::newRow("empty detail") << QJsonObject{{"status", 400}, {"body", QJsonObject{{"detail", ""}}}}
                                      << QStringLiteral("确认失败，请重试");
    }

    void failedAcknowledgementKeepsTheDialog()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, text);
        const qint64 id = queue(QStringLiteral("续费提醒"));
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        ApiService::instance()->httpClient()->setConnectTimeout(500);
        ApiService::instance()->httpClient()->setReceiveTimeout(500);

        fault.insert("method", "POST");
        fault.insert("path", QStringLiteral("/api/pending-messages/%1/acknowledge").arg(id));
        _server.fault(fault);
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitFor(kNotice, 5000));
        QCOMPARE(f.driver().text(kNotice), text);
        QVERIFY(f.driver().find(kDialog));
        QCOMPARE(f.driver().text(kTitle), QStringLiteral("续费提醒"));
        QTRY_VERIFY(f.driver().find(kOk)->isEnabled());

        // The fault is used up: pressing again succeeds and closes the dialog.
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
        QCOMPARE(pendingLog().filter(QStringLiteral("POST")), (QStringList{ack(id), ack(id)}));
    }

    // After "确定": a VPN payment refreshes the account, a video payment reloads the catalogue,
    // anything else does nothing more.
    void followUps_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("refreshed"); // the path asked for after "确定"; empty: none
        QTest::addColumn<QString>("line");
        QTest::newRow("vpn") << "vpn_payment_success" << "/api/user/me" << "✅ VPN 购买成功，用户信息已刷新";
        QTest::newRow("video") << "video_payment_success" << "/api/videos/list" << "✅ 视频购买成功，视频列表已刷新";
        QTest::newRow("other") << "system" << "" << "";
    }

    void followUps()
    {
        QFETCH(QString, type);
        QFETCH(QString, refreshed);
        QFETCH(QString, line);
        // The server's side of a completed payment.
        qint64 videoId = 0;
        if (type == QLatin1String("video_payment_success")) {
            const QJsonArray items = _server.request("GET", QStringLiteral("/api/videos/list")).body.toObject().value("items").toArray();
            for (const auto &v : items)
                if (v.toObject().value("price").toDouble() > 0)
                    videoId = v.toObject().value("id").toInteger();
            QVERIFY(videoId > 0);
            _server.admin(QStringLiteral("purchase"), {{"email", _email}, {"video_id", videoId}});
        } else {
            queue(QStringLiteral("付款结果"), type);
        }
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        AuthProvider *auth = f.shell().authProvider();
        VideoProvider *videos = f.shell().videoProvider();
        QVERIFY(!auth->isPaid());
        QCOMPARE(f.driver().text(QStringLiteral("membershipChipText")), QStringLiteral("未开通会员"));
        if (type == QLatin1String("vpn_payment_success"))
            _server.admin(QStringLiteral("grant"), {{"email", _email}, {"days", 30}});
        // Whatever the screens load at start-up has settled: no new request for half a second (a
        // loaded machine answers the start-up requests late).
        QTRY_VERIFY(!videos->isLoading());
        _server.waitQuiet();
        const int me = _server.count("GET", QStringLiteral("/api/user/me"));
        const int list = _server.count("GET", QStringLiteral("/api/videos/list"));

        test::ConsoleCapture console;
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
        if (type == QLatin1String("vpn_payment_success")) {
            QTRY_VERIFY(auth->isPaid());
            QVERIFY(auth->hasPaidUntil());
            // What the home screen shows follows.
            QTRY_COMPARE(f.driver().text(QStringLiteral("membershipChipText")), QStringLiteral("会员有效"));
        }
        if (videoId)
            QTRY_VERIFY(videos->isVideoPurchased(videoId));
        if (!line.isEmpty())
            QTRY_VERIFY(console.contains(line));
        QTest::qWait(200);
        QTRY_VERIFY(!videos->isLoading());
        QCOMPARE(_server.count("GET", QStringLiteral("/api/user/me")), me + (refreshed == QLatin1String("/api/user/me")));
        QCOMPARE(_server.count("GET", QStringLiteral("/api/videos/list")), list + (refreshed == QLatin1String("/api/videos/list")));
        QVERIFY(!console.contains(QStringLiteral("❌")));
    }

    void twoChecksTogetherOpenOneDialog()
    {
        test::UiSession f(&_server);
        start(f);
        QTRY_COMPARE(_server.count("GET", kPending), 2); // the root's and the home screen's start checks
        QTRY_VERIFY(!f.shell().pendingMessageProvider()->isLoading());
        WebSocketService::instance()->disconnect(); // only the two checks below look
        queue(QStringLiteral("只有一条"));

        auto *provider = f.shell().pendingMessageProvider();
        // The local list already holds the message, so the check whose fetch returns at once
        // (one is under way) goes on with it, while the other one's fetch is still running.
        test::await(provider->fetchPendingMessages());
        QCOMPARE(provider->messages().size(), 1);
        QObject *navigator = f.shell().window()->property("navigator").value<QObject *>();
        provider->checkAndShowDialogAsync(navigator);
        provider->checkAndShowDialogAsync(navigator);
        QVERIFY(f.driver().waitFor(kDialog));
        QCOMPARE(f.driver().findAll(kDialog).size(), 1);
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
        QTest::qWait(400);
        QVERIFY(!f.driver().exists(kDialog));
        QCOMPARE(pendingLog().filter(QStringLiteral("POST")).size(), 1);
    }

    // Announced while another dialog is open: shown once that one is acknowledged, not at the next
    // return to the foreground.
    void messageAnnouncedDuringADialogFollowsIt()
    {
        queue(QStringLiteral("第一条"));
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        QTRY_COMPARE(_server.openWebSockets(), 1);
        test::ConsoleCapture console;
        queue(QStringLiteral("第二条"));
        QTRY_VERIFY(console.contains(QStringLiteral("收到新的待确认消息通知")));
        QCOMPARE(f.driver().text(kTitle), QStringLiteral("第一条"));

        QVERIFY(f.driver().click(kOk));
        QTRY_COMPARE(f.driver().text(kTitle), QStringLiteral("第二条"));
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
    }

    // Cannot be acknowledged: shown once in this run, closed without a request, not shown again.
    void messageWithoutIdIsShownOnce()
    {
        const QJsonArray stuck{QJsonObject{{"id", "abc"}, {"title", "无编号通知"}, {"type", "system"}}};
        _server.fault({{"method", "GET"}, {"path", kPending}, {"count", -1}, {"status", 200}, {"body", stuck}});
        test::UiSession f(&_server);
        start(f);
        QVERIFY(f.driver().waitFor(kDialog));
        QCOMPARE(f.driver().text(kTitle), QStringLiteral("无编号通知"));

        test::ConsoleCapture console;
        QVERIFY(f.driver().click(kOk));
        QVERIFY(f.driver().waitGone(kDialog));
        QVERIFY(console.contains(QStringLiteral("没有整数 id")));

        const int gets = _server.count("GET", kPending);
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE(_server.count("GET", kPending), gets + 1);
        QTest::qWait(300);
        QVERIFY(!f.driver().exists(kDialog));
        QVERIFY(pendingLog().filter(QStringLiteral("POST")).isEmpty());
    }
};

QTEST_MAIN(TestPendingMessageDialog)
#include "tst_pending_message_dialog.moc"
