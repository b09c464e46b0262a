// Every screen from the keyboard alone: the first focus, the Tab order, Enter/Space activation,
// Escape (back where allowed, nothing on dialogs that must not close), arrow keys in the pager
// and the grid; and what each focused control is called for a screen reader. Real shell against
// the stand-in, offscreen; the slots run in order on one shell.
#include "video_session.h"

#include "controllers/payment_controller.h"
#include "controllers/video_page_controller.h"
#include "providers/vpn_provider.h"

#include <QAccessible>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("keys@zelvory.test");
const QString kPassword = QStringLiteral("secret123");
} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<VideoSession> _session;

    QuickDriver &ui() { return _session->driver(); }
    QQuickWindow *window() { return _session->window(); }
    QQuickItem *focused() { return window()->activeFocusItem(); }

    static QString nameOf(QQuickItem *item)
    {
        QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? iface->text(QAccessible::Name) : QString();
    }
    static QAccessible::Role roleOf(QQuickItem *item)
    {
        QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? iface->role() : QAccessible::NoRole;
    }
    QString focusedName() { return nameOf(focused()); }

    void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(window(), k, m); }
    void typeKeys(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
    }

    // The names met by pressing Tab `count` times from the current focus.
    QStringList tabChain(int count)
    {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            key(Qt::Key_Tab);
            names << focusedName();
        }
        return names;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QAccessible::setActive(true);
        QVERIFY(_server.start());
        QVERIFY(!_server.registerUser(kEmail, kPassword, 0).isEmpty());
        VideoPageController::setTimings({/*vpnCheckMs*/ 100});
        _session = std::make_unique<VideoSession>(&_server);
        _session->tunnel().setStartDelayMs(200);
        _session->tunnel().setStopDelayMs(0);
        QVERIFY(_session->start());
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window()));
        QTRY_VERIFY(ui().find(QStringLiteral("homeScreen"))->property("_firstFrameSeen").toBool());
    }
    void cleanupTestCase() { _session.reset(); }

    // Logged out: the circle has the first focus and says what a tap does; Tab and the arrow
    // keys move between the cards and bring the focused one to the front.
    void homeFocusAndPager()
    {
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("vpnCircle"));
        QCOMPARE(roleOf(focused()), QAccessible::Button);
        QCOMPARE(focusedName(), QStringLiteral("登录后连接 VPN，当前未登录"));
        QQuickItem *home = ui().find(QStringLiteral("homeScreen"));
        key(Qt::Key_Right);
        QCOMPARE(focusedName(), QStringLiteral("专属影院，需开通会员"));
        QCOMPARE(home->property("currentPage").toInt(), 1);
        key(Qt::Key_Left);
        QCOMPARE(focused()->objectName(), QStringLiteral("vpnCircle"));
        QCOMPARE(home->property("currentPage").toInt(), 0);
        key(Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("专属影院，需开通会员"));
        QCOMPARE(home->property("currentPage").toInt(), 1);
        key(Qt::Key_Backtab);
        QCOMPARE(focused()->objectName(), QStringLiteral("vpnCircle"));
        QCOMPARE(home->property("currentPage").toInt(), 0);
    }

    // Enter on the circle opens the login screen with the e-mail field focused; Escape goes back.
    void loginScreenOpensAndEscapeGoesBack()
    {
        key(Qt::Key_Return);
        QVERIFY(ui().waitFor(QStringLiteral("registerScreen")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focused()->objectName(), QStringLiteral("registerEmailField"));
        QCOMPARE(focusedName(), QStringLiteral("邮箱"));
        QCOMPARE(tabChain(6), (QStringList{QStringLiteral("密码（4-50位）"), QStringLiteral("显示密码"),
                                           QStringLiteral("登录"), QStringLiteral("立即注册"),
                                           QStringLiteral("返回"), QStringLiteral("邮箱")}));
        key(Qt::Key_Escape);
        QVERIFY(ui().waitGone(QStringLiteral("registerScreen")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focused()->objectName(), QStringLiteral("vpnCircle"));
    }

    // Typing, Enter to move on, Enter to log in; Space on the circle connects and its name
    // follows the state.
    void logInAndConnectByKeyboard()
    {
        key(Qt::Key_Space);
        QVERIFY(ui().waitFor(QStringLiteral("registerScreen")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focused()->objectName(), QStringLiteral("registerEmailField"));
        typeKeys(kEmail);
        key(Qt::Key_Return);
        QCOMPARE(focused()->objectName(), QStringLiteral("registerPasswordField"));
        typeKeys(kPassword);
        // Space on the eye shows the password; its name says what the next press does.
        key(Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("显示密码"));
        key(Qt::Key_Space);
        QCOMPARE(focusedName(), QStringLiteral("隐藏密码"));
        key(Qt::Key_Backtab);
        key(Qt::Key_Return);
        QVERIFY(ui().waitGone(QStringLiteral("registerScreen"), 10000));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focused()->objectName(), QStringLiteral("vpnCircle"));

        // Not a member: the stand-in refuses the device; the payment dialog comes up with its
        // close button focused, Escape leaves it open, Enter closes it.
        QCOMPARE(focusedName(), QStringLiteral("连接 VPN，当前未连接"));
        key(Qt::Key_Space);
        QVERIFY(ui().waitFor(QStringLiteral("paymentDialog")));
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("paymentCloseButton"));
        QCOMPARE(focusedName(), QStringLiteral("关闭"));
        key(Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(ui().exists(QStringLiteral("paymentDialog")));
        key(Qt::Key_Tab);
        QVERIFY(focusedName().startsWith(QStringLiteral("有问题请加群咨询：")));
        key(Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("关闭"));
        key(Qt::Key_Return);
        QVERIFY(ui().waitGone(QStringLiteral("paymentDialog")));
        QTRY_COMPARE(_session->shell().vpnProvider()->statusName(), QStringLiteral("disconnected"));

        _server.admin(QStringLiteral("grant"), {{"email", kEmail}, {"days", 30}});
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("vpnCircle"));
        key(Qt::Key_Space);
        QTRY_COMPARE(focusedName(), QStringLiteral("断开 VPN，当前已连接"));
        QCOMPARE(nameOf(ui().find(QStringLiteral("vpnStatusText"))), QStringLiteral("VPN 状态：已连接 ✓"));
        // The speed panel follows the cards in the Tab order.
        QVERIFY(tabChain(2).constLast().contains(QStringLiteral("测速")));
        key(Qt::Key_Backtab);
        key(Qt::Key_Backtab);
        QCOMPARE(focused()->objectName(), QStringLiteral("vpnCircle"));
    }

    // The video page: the first card has the focus, arrows move between cards, Tab reaches the
    // bar and the tabs, Escape goes back to the home screen.
    void videoPageByKeyboard()
    {
        key(Qt::Key_Right);
        QCOMPARE(focusedName(), QStringLiteral("专属影院"));
        key(Qt::Key_Return);
        QVERIFY(ui().waitFor(QStringLiteral("videoPage")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("videoCard"));
        const QString first = focusedName();
        QVERIFY2(first.contains(QStringLiteral("，作者 ")) && first.endsWith(QStringLiteral("免费")), qPrintable(first));
        key(Qt::Key_Right);
        QVERIFY(focusedName() != first);
        QCOMPARE(focused()->objectName(), QStringLiteral("videoCard"));
        key(Qt::Key_Left);
        QCOMPARE(focusedName(), first);

        // Only the selected tab is in the Tab order; the arrow keys move between the tabs.
        const QStringList chain = tabChain(4);
        QCOMPARE(chain.mid(0, 2), (QStringList{QStringLiteral("返回"), QStringLiteral("刷新")}));
        QVERIFY2(chain.at(2).startsWith(QStringLiteral("免费视频")), qPrintable(chain.join(u'|')));
        QCOMPARE(chain.at(3), first);
        key(Qt::Key_Backtab);
        key(Qt::Key_Right);
        QTRY_COMPARE(ui().find(QStringLiteral("videoPage"))->property("selectedTab").toInt(), 1);
        QVERIFY(focusedName().startsWith(QStringLiteral("付费视频")));
        key(Qt::Key_Left);
        QTRY_COMPARE(ui().find(QStringLiteral("videoPage"))->property("selectedTab").toInt(), 0);
        QVERIFY(focusedName().startsWith(QStringLiteral("免费视频")));

        // A free card opens the player; Escape leaves it, then the video page.
        key(Qt::Key_Tab);
        QCOMPARE(focusedName(), first);
        key(Qt::Key_Return);
        QVERIFY(ui().waitFor(QStringLiteral("videoPlayPage")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_VERIFY(QStringList({QStringLiteral("播放"), QStringLiteral("暂停"), QStringLiteral("返回")})
                        .contains(focusedName()));
        key(Qt::Key_Escape);
        QVERIFY(ui().waitGone(QStringLiteral("videoPlayPage")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focusedName(), first);
        key(Qt::Key_Escape);
        QVERIFY(ui().waitGone(QStringLiteral("videoPage")));
        QVERIFY(_session->waitNavigatorIdle());
        QTRY_COMPARE(focusedName(), QStringLiteral("专属影院，请先连接 VPN"));
    }

    // A pushed message: "确定" has the focus, Escape does nothing, Enter confirms.
    void pendingMessageByKeyboard()
    {
        _server.admin(QStringLiteral("message"),
                      {{"email", kEmail}, {"type", "system"}, {"title", "通知"}, {"content", "正文"}});
        QVERIFY(ui().waitFor(QStringLiteral("pendingMessageDialog"), 10000));
        QTRY_COMPARE(focused() ? focused()->objectName() : QString(), QStringLiteral("pendingMessageOkButton"));
        QCOMPARE(focusedName(), QStringLiteral("确定"));
        key(Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(ui().exists(QStringLiteral("pendingMessageDialog")));
        key(Qt::Key_Return);
        QVERIFY(ui().waitGone(QStringLiteral("pendingMessageDialog")));
    }
};

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
