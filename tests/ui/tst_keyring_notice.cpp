// The user is told, in the window, when the system keyring cannot keep the login: once at the
// start, and by the login itself instead of a plain "登录成功". The login still works from memory,
// and the keyring gets the credentials once it answers again.
#include "await_task.h"
#include "providers/auth_provider.h"
#include "ui_session.h"

#include <QQuickItem>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("keyring@example.com");
const QString kPassword = QStringLiteral("keyring-pass");
const QString kWarning = QStringLiteral("无法保存登录状态：系统密钥环不可用，退出后需要重新登录");
} // namespace

class TestKeyringNotice : public QObject
{
    Q_OBJECT

    DevServer _server;
    std::unique_ptr<UiSession> _session;
    bool _refuse = true;
    int _asked = 0;

    QuickDriver &d() { return _session->driver(); }
    QString barText() { return d().text(QStringLiteral("messageBarText")); }
    QString barTone() { return d().find(QStringLiteral("messageBar"), false)->property("tone").toString(); }
    bool barShown() { return d().find(QStringLiteral("messageBar"), false)->property("shown").toBool(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        QVERIFY(!_server.registerUser(kEmail, kPassword, 30).isEmpty());
        _session = std::make_unique<UiSession>(&_server);
        // A keyring that refuses (a locked one whose prompt was dismissed) until told otherwise.
        _session->prefs().setKeyringCall(
            [this](PreferenceStore::KeyringRequest r) -> QCoro::Task<PreferenceStore::KeyringReply> {
                ++_asked;
                if (_refuse)
                    co_return PreferenceStore::KeyringReply{PreferenceStore::KeyringReply::Outcome::Failed, {},
                                                            QStringLiteral("dismissed")};
                co_return co_await PreferenceStore::systemKeyring(r);
            });
        QVERIFY(_session->start(390, 844));
    }
    void cleanupTestCase() { _session.reset(); }

    void toldAtTheStart()
    {
        QVERIFY(_asked >= 1);
        QTRY_COMPARE(barText(), kWarning);
        QCOMPARE(barTone(), QStringLiteral("error"));
        _session->call("hideMessageBar");
        QTRY_VERIFY(!barShown());
    }

    void loginWorksAndSaysItIsNotKept()
    {
        QVERIFY(_session->logIn(kEmail, kPassword));
        AuthProvider *auth = _session->shell().authProvider();
        QVERIFY(auth->isLoggedIn());
        QTRY_COMPARE(barText(), kWarning);
        QCOMPARE(barTone(), QStringLiteral("error"));
        QCOMPARE(_session->prefString(QStringLiteral("token")), auth->accessToken());
        QVERIFY(_session->prefs().hasUnsavedCredentials());
        _session->call("hideMessageBar");
        QTRY_VERIFY(!barShown());
    }

    void keyringBackKeepsTheLogin()
    {
        _refuse = false;
        const QString token = *_session->shell().authProvider()->accessToken();
        QCOMPARE(_session->prefString(QStringLiteral("token")), std::optional<QString>(token)); // a later read
        await(_session->prefs().settle());
        QVERIFY(_session->prefs().keyringAvailable());
        QVERIFY(!_session->prefs().hasUnsavedCredentials());
        QCOMPARE(_session->shell().authProvider()->keyringWarning(), QString());
        // Told once a run: the way back shows nothing.
        QTest::qWait(100);
        QVERIFY(!barShown());
    }
};

QTEST_MAIN(TestKeyringNotice)
#include "tst_keyring_notice.moc"
