// The video page, rendered offscreen in the real shell against the stand-in: its views, cards,
// badges, covers and the tap rule.
#include "video_session.h"

#include "controllers/payment_controller.h"
#include "controllers/video_page_controller.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "platform/simulated_tunnel.h"
#include "services/media_network_factory.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("viewer@zelvory.test");

// Cards A..G, newest first; see the file for each record's price, owner and purchase.
QByteArray catalogue()
{
    QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/video/catalogue.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestVideoPage : public QObject
{
    Q_OBJECT

    DevServer _server;
    SimulatedTunnel _tunnel;
    std::unique_ptr<VideoSession> _session;

    VpnProvider *vpn() { return _session->shell().vpnProvider(); }

    QuickDriver &ui() { return _session->driver(); }

    void answerList(const QByteArray &json, int delayMs = 0, int status = 200)
    {
        QJsonObject f{{"method", "GET"}, {"path", "/api/videos/list"}, {"status", status},
                      {"body", QString::fromUtf8(json)}, {"content_type", "application/json"}};
        if (delayMs > 0)
            f.insert(QStringLiteral("delay_ms"), delayMs);
        _server.fault(f);
    }

    QQuickItem *openPage()
    {
        QQuickItem *page = _session->push(QStringLiteral("VideoPage"));
        return page;
    }

    static QQuickItem *child(QQuickItem *item, const QString &name)
    {
        if (!item)
            return nullptr;
        for (QQuickItem *c : item->childItems()) {
            if (c->objectName() == name)
                return c;
            if (QQuickItem *found = child(c, name))
                return found;
        }
        return nullptr;
    }

    QQuickItem *card(const QString &titlePrefix)
    {
        for (QQuickItem *c : ui().findAll(QStringLiteral("videoCard")))
            if (QuickDriver::textOf(child(c, QStringLiteral("videoTitle"))).startsWith(titlePrefix))
                return c;
        return nullptr;
    }

    QString cardText(const QString &titlePrefix, const QString &part)
    {
        return QuickDriver::textOf(child(card(titlePrefix), part));
    }

    // Cards of the other tab are tappable once the pager has brought them into the window.
    bool showTab(const QString &tab, const QString &cardTitle)
    {
        if (!ui().click(tab))
            return false;
        return QTest::qWaitFor([&] {
            QQuickItem *c = card(cardTitle);
            if (!c)
                return false;
            const QPointF p = c->mapToScene(QPointF(0, 0));
            return p.x() >= 0 && p.x() + c->width() <= _session->window()->width();
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        const QString token = _server.registerUser(kEmail, QStringLiteral("secret123"), 30);
        QVERIFY(!token.isEmpty());
        VideoPageController::setTimings({/*vpnCheckMs*/ 150});
        _tunnel.setStartDelayMs(0);
        _tunnel.setStopDelayMs(0);
        _session = std::make_unique<VideoSession>(&_server);
        _session->setTunnel(&_tunnel);
        _session->seedAccount(kEmail, token, true);
        // The home screen loads the catalogue at start; an empty one leaves the page's first
        // visit with nothing to show yet.
        answerList(R"({"items": []})");
        QVERIFY(_session->start());
        const auto listAsked = [this] {
            for (const QJsonValue &r : _server.requests())
                if (r[QStringLiteral("path")].toString() == QStringLiteral("/api/videos/list"))
                    return true;
            return false;
        };
        QTRY_VERIFY(listAsked() && !_session->shell().videoProvider()->isLoading());
    }

    void init() { _server.clearFaults(); _server.clearRequests(); }
    void cleanup()
    {
        PaymentController::instance()->close();
        _session->popToHome();
    }
    void cleanupTestCase() { _session.reset(); }

    // First visit with an empty catalogue: spinner, then the error text and "重试", then the
    // empty texts, then the grid; later reloads never hide the cards.
    void viewsInOrder()
    {
        answerList("{}", 700, 500);
        QVERIFY(openPage());
        QVERIFY(ui().waitFor(QStringLiteral("freeGridLoading")));
        QVERIFY(ui().find(QStringLiteral("paidGridLoading")));
        QVERIFY(ui().allText().contains(QStringLiteral("加载中...")));

        QVERIFY(ui().waitFor(QStringLiteral("freeGridError"), 5000));
        QVERIFY(ui().find(QStringLiteral("paidGridError")));
        QCOMPARE(ui().text(QStringLiteral("freeGridErrorText")), QStringLiteral("网络错误: 服务器返回状态码 500"));
        QCOMPARE(ui().text(QStringLiteral("paidGridErrorText")), QStringLiteral("网络错误: 服务器返回状态码 500"));

        answerList(R"({"items": []})");
        QVERIFY(ui().click(QStringLiteral("freeGridRetry")));
        QVERIFY(ui().waitFor(QStringLiteral("freeGridEmpty")));
        QVERIFY(ui().find(QStringLiteral("paidGridEmpty")));
        QVERIFY(ui().allText().contains(QStringLiteral("暂无免费视频")));
        QVERIFY(ui().allText().contains(QStringLiteral("暂无付费视频")));

        // The stand-in's own catalogue: 2 free, 3 paid.
        QVERIFY(ui().click(QStringLiteral("videoRefreshButton")));
        QVERIFY(ui().waitFor(QStringLiteral("freeGridView")));
        QCOMPARE(ui().text(QStringLiteral("freeTabLabel")), QStringLiteral("🆓 免费 (2)"));
        QCOMPARE(ui().text(QStringLiteral("paidTabLabel")), QStringLiteral("💎 付费 (3)"));

        // A slow reload keeps the cards and the counts, with no spinner, until it ends.
        answerList(R"({"items": [{"id": 1, "price": 0, "created_at": "2024-01-01T00:00:00Z"}]})", 600);
        QVERIFY(ui().click(QStringLiteral("videoRefreshButton")));
        QTRY_VERIFY(_session->shell().videoProvider()->isLoading());
        QVERIFY(!ui().find(QStringLiteral("freeGridLoading")));
        QVERIFY(ui().find(QStringLiteral("freeGridView")));
        QCOMPARE(ui().text(QStringLiteral("freeTabLabel")), QStringLiteral("🆓 免费 (2)"));
        QTRY_COMPARE(ui().text(QStringLiteral("freeTabLabel")), QStringLiteral("🆓 免费 (1)"));
        QCOMPARE(ui().text(QStringLiteral("paidTabLabel")), QStringLiteral("💎 付费 (0)"));
        QVERIFY(ui().find(QStringLiteral("paidGridEmpty")));

        // A failed reload leaves the cards of the last success on screen, without the error text.
        answerList("{}", 0, 500);
        QVERIFY(ui().click(QStringLiteral("videoRefreshButton")));
        QTRY_VERIFY(!_session->shell().videoProvider()->errorMessage().isEmpty());
        QVERIFY(ui().find(QStringLiteral("freeGridView")));
        QVERIFY(!ui().find(QStringLiteral("freeGridError")));
        QVERIFY(ui().find(QStringLiteral("paidGridError"))); // the empty tab shows it
    }

    void cardsAndBadges()
    {
        answerList(catalogue());
        QVERIFY(openPage());
        QTRY_COMPARE(ui().text(QStringLiteral("freeTabLabel")), QStringLiteral("🆓 免费 (3)"));
        QCOMPARE(ui().text(QStringLiteral("paidTabLabel")), QStringLiteral("💎 付费 (4)"));

        // Own before free before purchased before price; an integer price has no decimals.
        const QList<QPair<QString, QString>> badges{{"A ", "我的"}, {"B ", "我的"}, {"C ", "免费"}, {"D ", "已购买"},
                                                    {"E ", "¥12"},  {"F ", "¥9.9"}, {"无标题", "免费"}};
        for (const auto &[title, badge] : badges)
            QCOMPARE(cardText(title, QStringLiteral("videoBadgeText")), badge);

        QCOMPARE(cardText(QStringLiteral("A "), QStringLiteral("videoAuthor")), QStringLiteral("作者A"));
        QCOMPARE(cardText(QStringLiteral("A "), QStringLiteral("videoId")), QStringLiteral("11"));
        QCOMPARE(cardText(QStringLiteral("无标题"), QStringLiteral("videoAuthor")), QStringLiteral("未知作者"));
        QCOMPARE(cardText(QStringLiteral("无标题"), QStringLiteral("videoId")), QStringLiteral("0"));

        // Covers: a plain path loads (and fades in); none, empty or another host shows "🎬" with
        // no request.
        QQuickItem *image = child(card(QStringLiteral("A ")), QStringLiteral("videoCoverImage"));
        QTRY_COMPARE(image->property("status").toInt(), 1 /* Image.Ready */);
        QTRY_COMPARE(image->opacity(), 1.0);
        const QSize decoded = image->property("sourceSize").toSize();
        const qreal dpr = _session->window()->devicePixelRatio();
        QCOMPARE(decoded, QSize(qRound(400 * dpr), qRound(225 * dpr)));
        QVERIFY(!child(card(QStringLiteral("A ")), QStringLiteral("videoCoverFallback"))->isVisible());
        for (const QString &t : {QStringLiteral("E "), QStringLiteral("F "), QStringLiteral("B ")})
            QVERIFY2(child(card(t), QStringLiteral("videoCoverFallback"))->isVisible(), qPrintable(t));
        for (const QString &t : {QStringLiteral("E "), QStringLiteral("F "), QStringLiteral("B ")})
            QVERIFY(child(card(t), QStringLiteral("videoCoverImage"))->property("source").toUrl().isEmpty());
        for (const auto &r : _server.requests()) {
            const QString path = r.toObject()[QStringLiteral("path")].toString();
            if (path.startsWith(QStringLiteral("/media/")))
                QCOMPARE(path, QStringLiteral("/media/covers/city.jpg"));
        }
        // The cover is kept on disk for the next run.
        QDirIterator files(mediaNetworkFactory()->cacheDir(), QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(files.hasNext());
    }

    void tapOpensPlayerOrPayment()
    {
        answerList(catalogue());
        QQuickItem *page = openPage();
        QVERIFY(page);
        auto *controller = page->findChild<VideoPageController *>();
        QVERIFY(controller);
        QSignalSpy payments(controller, &VideoPageController::paymentRequested);
        QVERIFY(ui().waitFor(QStringLiteral("freeGridView"), 5000));

        // Paid, neither bought nor own: the payment dialog with e-mail, id and the price as a real.
        QTRY_VERIFY(!_session->shell().videoProvider()->isLoading());
        QVERIFY(showTab(QStringLiteral("paidTab"), QStringLiteral("E ")));
        // A reload keeps the selected tab.
        answerList(catalogue());
        QVERIFY(ui().click(QStringLiteral("videoRefreshButton")));
        QTRY_VERIFY(!_session->shell().videoProvider()->isLoading());
        QTest::qWait(400);
        QCOMPARE(ui().find(QStringLiteral("videoPager"))->property("currentIndex").toInt(), 1);
        QVERIFY(showTab(QStringLiteral("paidTab"), QStringLiteral("E ")));
        QVERIFY(ui().clickItem(card(QStringLiteral("E "))));
        QTRY_COMPARE(payments.size(), 1);
        QCOMPARE(payments[0][0].toString(), kEmail);
        QCOMPARE(payments[0][1].toLongLong(), 15);
        QCOMPARE(payments[0][2].typeId(), int(QMetaType::Double));
        QCOMPARE(payments[0][2].toDouble(), 12.0);
        QVERIFY(ui().waitFor(QStringLiteral("paymentDialog")));
        QCOMPARE(ui().find(QStringLiteral("paymentQrImage"))->property("source").toUrl(), QUrl(QStringLiteral("qrc:/assets/12.0.png")));
        QVERIFY(PaymentController::instance()->noteText().contains(kEmail + QStringLiteral("，视频ID #15")));
        PaymentController::instance()->close();
        QVERIFY(ui().waitGone(QStringLiteral("paymentDialog")));

        QVERIFY(ui().clickItem(card(QStringLiteral("F "))));
        QTRY_COMPARE(payments.size(), 2);
        QVERIFY(ui().waitFor(QStringLiteral("paymentDialog")));
        QCOMPARE(ui().find(QStringLiteral("paymentQrImage"))->property("source").toUrl(), QUrl(QStringLiteral("qrc:/assets/9.9.png")));
        PaymentController::instance()->close();
        QVERIFY(ui().waitGone(QStringLiteral("paymentDialog")));

        // Paid but own, and paid but bought: the player, with the record.
        for (const QString &title : {QStringLiteral("A "), QStringLiteral("D ")}) {
            QVERIFY(ui().clickItem(card(title)));
            QVERIFY(ui().waitFor(QStringLiteral("playerTitle")));
            QVERIFY(_session->waitNavigatorIdle());
            QVERIFY(ui().text(QStringLiteral("playerTitle")).startsWith(title));
            QVERIFY(ui().click(QStringLiteral("playerBackButton")));
            QVERIFY(ui().waitGone(QStringLiteral("playerTitle")));
            QVERIFY(_session->waitNavigatorIdle());
        }
        QCOMPARE(payments.size(), 2);

        // Free: the player too.
        QVERIFY(showTab(QStringLiteral("freeTab"), QStringLiteral("C ")));
        QVERIFY(ui().clickItem(card(QStringLiteral("C "))));
        QVERIFY(ui().waitFor(QStringLiteral("playerTitle")));
        QCOMPARE(payments.size(), 2);
    }

    // Entering while connected takes the VPN down shortly after the first frame (and not before);
    // leaving first, or entering while it connects or is down, changes nothing.
    void vpnCheckAfterEntering()
    {
        QCoro::waitFor(vpn()->connect());
        QCOMPARE(vpn()->status(), VpnStatus::connected);

        // Gone before the check: nothing happens. The page is deleted from the event loop after
        // the pop, so the check comes later here than below: a slow build must not reach it first.
        VideoPageController::setTimings({/*vpnCheckMs*/ 2000});
        QPointer<QQuickItem> page = openPage(); // returns on the first frame, when the check starts
        QElapsedTimer sinceShown;
        sinceShown.start();
        QVERIFY(page);
        _session->pop();
        QTRY_VERIFY(page.isNull());
        QVERIFY2(sinceShown.elapsed() < 1500, "the page outlived the check");
        QTest::qWait(2200); // past the check
        QCOMPARE(vpn()->status(), VpnStatus::connected);
        VideoPageController::setTimings({/*vpnCheckMs*/ 150});

        QVERIFY(openPage());
        QCOMPARE(vpn()->status(), VpnStatus::connected);
        QTRY_COMPARE(vpn()->status(), VpnStatus::disconnected);
        QCOMPARE(_tunnel.currentStage(), QStringLiteral("disconnected"));
        _session->popToHome();

        const int stops = _tunnel.stopCalls();
        QVERIFY(openPage()); // already down
        QTest::qWait(400);
        QCOMPARE(_tunnel.stopCalls(), stops);
        _session->popToHome();

        _tunnel.setStartDelayMs(1500);
        vpn()->connectAsync();
        QTRY_COMPARE(vpn()->status(), VpnStatus::connecting);
        QVERIFY(openPage());
        QTest::qWait(400);
        QCOMPARE(vpn()->status(), VpnStatus::connecting);
        QTRY_COMPARE_WITH_TIMEOUT(vpn()->status(), VpnStatus::connected, 5000);
        QCOMPARE(_tunnel.stopCalls(), stops);
        _tunnel.setStartDelayMs(0);
        QCoro::waitFor(vpn()->disconnect());
    }

    void backButtonCloses()
    {
        QVERIFY(openPage());
        QCOMPARE(_session->depth(), 2);
        QVERIFY(ui().click(QStringLiteral("videoBackButton")));
        QTRY_COMPARE(_session->depth(), 1);
    }
};

QTEST_MAIN(TestVideoPage)
#include "tst_video_page.moc"
