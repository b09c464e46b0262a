// The main screens with the desktop font at 1.5 times the size they were designed at: every
// line of text that neither wraps nor elides must fit its box and lie inside the window and
// inside whatever clips it. With ZV_SCREENSHOT_DIR set, the home screen is saved there.
#include "video_session.h"

#include "controllers/payment_controller.h"
#include "providers/pending_message_provider.h"
#include "services/update_service.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
constexpr double kLarger = 1.5;

bool shown(const QQuickItem *item)
{
    for (; item; item = item->parentItem())
        if (!item->isVisible() || item->opacity() <= 0.0)
            return false;
    return true;
}

// What the user cannot see of the text items under `item`, one line per fault.
void findClipped(QQuickItem *item, const QRectF &window, QStringList &faults, int &checked)
{
    if (!item || !item->isVisible() || item->opacity() <= 0.0)
        return;
    const QString text = item->property("text").toString();
    if (item->inherits("QQuickText") && !text.isEmpty() && item->property("elide").toInt() == Qt::ElideNone
        && item->property("wrapMode").toInt() == 0 && shown(item)) {
        ++checked;
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const QString name = QStringLiteral("\"%1\" (%2)").arg(text, item->objectName());
        if (item->property("contentWidth").toReal() > item->width() + 1)
            faults << QStringLiteral("%1 is %2 px wide in a %3 px box")
                          .arg(name).arg(item->property("contentWidth").toReal()).arg(item->width());
        // Text in a view that scrolls (a list, the pager with its neighbours peeking in) reaches
        // the window by scrolling along that axis; across it, it must fit like any other.
        const QRectF inner = box.adjusted(1, 1, -1, -1);
        bool acrossScrolls = false;
        bool downScrolls = false;
        const auto fits = [&](const QRectF &r) {
            return (acrossScrolls || (inner.left() >= r.left() && inner.right() <= r.right()))
                && (downScrolls || (inner.top() >= r.top() && inner.bottom() <= r.bottom()));
        };
        for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
            if (up->inherits("QQuickFlickable")) {
                acrossScrolls = acrossScrolls || up->property("contentWidth").toReal() > up->width();
                downScrolls = downScrolls || up->property("contentHeight").toReal() > up->height();
            }
            if (up->clip() && !fits(up->mapRectToScene(QRectF(0, 0, up->width(), up->height()))))
                faults << QStringLiteral("%1 is cut off by a clipping parent").arg(name);
        }
        if (!fits(window))
            faults << QStringLiteral("%1 leaves the window").arg(name);
    }
    const auto children = item->childItems();
    for (QQuickItem *child : children)
        findClipped(child, window, faults, checked);
}
} // namespace

class TestTextScale : public QObject
{
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<VideoSession> _session;
    QuickDriver &d() { return _session->driver(); }

    // minTexts: how many unwrapped, unelided texts the screen shows at least (so that an
    // empty walk cannot pass).
    void verifyNothingClipped(int minTexts = 1)
    {
        QTest::qWait(700); // let transitions (at most 600 ms) settle
        QQuickWindow *window = _session->window();
        QStringList faults;
        int checked = 0;
        // The root item holds the screens and the overlay the dialogs live in.
        findClipped(window->contentItem(), QRectF(0, 0, window->width(), window->height()), faults, checked);
        QVERIFY(checked >= minTexts);
        faults.removeDuplicates();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The platform's own default font is what the screens were designed at.
        QCOMPARE(AppShell::textScale(), 1.0);
        QFont font = QGuiApplication::font();
        font.setPointSizeF(AppShell::kDesignFontPointSize * kLarger);
        QGuiApplication::setFont(font);
        QCOMPARE(AppShell::textScale(), kLarger);

        QVERIFY(_server.start());
        QVERIFY(!_server.registerUser(QStringLiteral("demo@zelvory.test"), QStringLiteral("demo1234"), 365).isEmpty());
        _session = std::make_unique<VideoSession>(&_server);
        QVERIFY(_session->start(400, 760));
        QVERIFY(d().waitFor(QStringLiteral("homeScreen")));
        QCOMPARE(_session->eval(QStringLiteral("Theme.textScale")).toDouble(), kLarger);
    }
    void cleanupTestCase() { _session.reset(); }

    void homeLoggedOut() { verifyNothingClipped(); }

    void login()
    {
        _session->call("pushRoute", {QStringLiteral("/register"), QVariant()});
        QVERIFY(_session->waitNavigatorIdle());
        QVERIFY(d().waitFor(QStringLiteral("registerEmailField")));
        verifyNothingClipped();
        QVERIFY(_session->logIn(QStringLiteral("demo@zelvory.test"), QStringLiteral("demo1234")));
    }

    void homeLoggedIn()
    {
        verifyNothingClipped();
        if (qEnvironmentVariableIsSet("ZV_SCREENSHOT_DIR")) {
            const QDir dir(qEnvironmentVariable("ZV_SCREENSHOT_DIR"));
            _session->call("hideMessageBar");
            QTest::qWait(700);
            QVERIFY(d().grab().save(dir.filePath(QStringLiteral("home_text_150.png"))));
        }
        d().find(QStringLiteral("homeScreen"))->setProperty("currentPage", 1);
        verifyNothingClipped();
        d().find(QStringLiteral("homeScreen"))->setProperty("currentPage", 0);
    }

    void paymentDialog()
    {
        PaymentController::instance()->showVideoPayment(QStringLiteral("demo@zelvory.test"), 42, 0);
        QVERIFY(d().waitFor(QStringLiteral("paymentDialog")));
        verifyNothingClipped();
        QVERIFY(d().click(QStringLiteral("paymentCloseButton")));
        QVERIFY(d().waitGone(QStringLiteral("paymentDialog")));
    }

    void pendingMessageDialog()
    {
        _server.admin(QStringLiteral("message"), {{"email", "demo@zelvory.test"}, {"type", "system"},
                                                  {"title", "您的会员已成功开通"},
                                                  {"content", "感谢支持，会员权益已生效，请重新连接 VPN 以使用全部线路。"}});
        _session->shell().pendingMessageProvider()->checkAndShowDialogAsync(d().find(QStringLiteral("homeScreen")));
        QQuickItem *ok = d().waitFor(QStringLiteral("pendingMessageOkButton"));
        QVERIFY(ok);
        // Captions the style would draw at its own fixed size grow as well.
        QCOMPARE(ok->property("font").value<QFont>().pixelSize(), qRound(14 * kLarger));
        verifyNothingClipped();
        QVERIFY(d().click(QStringLiteral("pendingMessageOkButton")));
        QVERIFY(d().waitGone(QStringLiteral("pendingMessageDialog")));
    }

    void updateDialog()
    {
        UpdateService *updates = UpdateService::instance();
        updates->setPlatform(QStringLiteral("windows"));
        _server.admin(QStringLiteral("publish"), {{"platform", "windows"}, {"version", "9.9.9"}, {"force", true},
                                                  {"notes", "修复了连接问题，提升了稳定性"}});
        updates->checkAndPrompt(d().find(QStringLiteral("homeScreen")));
        QVERIFY(d().waitFor(QStringLiteral("updateNowButton")));
        verifyNothingClipped();
        updates->updateDialogClosed(false);
        QTRY_VERIFY(!updates->updateDialogVisible());
        updates->setPlatform(std::nullopt);
    }

    void videoPage()
    {
        QVERIFY(_session->push(QStringLiteral("VideoPage")));
        QVERIFY(d().waitFor(QStringLiteral("videoTabBar")));
        verifyNothingClipped();
        _session->popToHome();
    }

    void player()
    {
        const QVariantMap video{{QStringLiteral("id"), 7}, {QStringLiteral("title"), QStringLiteral("一段很长的测试视频标题")},
                                {QStringLiteral("video_url"), QStringLiteral("missing.mp4")}};
        QVERIFY(_session->push(QStringLiteral("VideoPlayPage"), {{QStringLiteral("video"), video}}));
        QVERIFY(d().waitFor(QStringLiteral("playerTitle")));
        verifyNothingClipped(0); // its title elides, its error wraps
        QVERIFY(d().waitFor(QStringLiteral("playerError"), 10000));
        verifyNothingClipped(0);
        _session->popToHome();
    }

    void wideHome()
    {
        d().resize(800, 600);
        verifyNothingClipped();
    }
};

QTEST_MAIN(TestTextScale)
#include "tst_text_scale.moc"
