// A full run of the real app against the stand-in (register and log in through the screen,
// connect, renewals, a pending message, disconnect), capturing every console line and every Qt
// message: neither they nor the plain settings file ever hold the password, a token, the
// WireGuard private key or the configuration. Needs the keyring (scripts/with-session).
#include "await_task.h"
#include "ui_session.h"

#include "platform/console.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "services/speed_test_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("secret-run@zelvory.test");
const QString kPassword = QStringLiteral("Pa55-word-never-logged");

QStringList g_messages; // every Qt message of the run
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_messages << message;
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

class TestSecrets : public QObject
{
    Q_OBJECT

    DevServer _server;
    QStringList _console;
    std::unique_ptr<UiSession> _session;
    QSet<QString> _secrets; // every secret seen during the run, each checked at the end

    QuickDriver &d() { return _session->driver(); }
    VpnProvider *vpn() { return _session->shell().vpnProvider(); }

    void _remember(const QString &secret)
    {
        if (secret.size() >= 8)
            _secrets << secret;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        g_previous = qInstallMessageHandler(collect);
        qDebug("message capture on");
        QVERIFY(g_messages.contains(QStringLiteral("message capture on")));
        setConsoleSink([this](const QString &line) { _console << line; });
        _session = std::make_unique<UiSession>(&_server);
        QVERIFY(_session->start(400, 760));
        SpeedTestService::instance()->setDelayRange(20, 10);
        QVERIFY(d().waitFor(QStringLiteral("homeScreen")));
    }

    void cleanupTestCase()
    {
        _session.reset();
        setConsoleSink({});
        qInstallMessageHandler(g_previous);
    }

    void fullRun()
    {
        _remember(kPassword);
        // Register through the screen, then log in again through it.
        _session->call("pushRoute", {QStringLiteral("/register"), QVariant()});
        QVERIFY(d().waitFor(QStringLiteral("registerEmailField")) && _session->waitNavigatorIdle());
        QVERIFY(d().click(QStringLiteral("registerModeLink")));
        d().type(QStringLiteral("registerEmailField"), kEmail);
        d().type(QStringLiteral("registerPasswordField"), kPassword);
        QVERIFY(d().click(QStringLiteral("registerSubmitButton")));
        QVERIFY(d().waitGone(QStringLiteral("registerScreen"), 10000) && _session->waitNavigatorIdle());
        QVERIFY(_session->shell().authProvider()->isLoggedIn());
        _remember(*_session->shell().authProvider()->accessToken());

        QVERIFY(_session->logIn(kEmail, kPassword));
        const QString token = *_session->shell().authProvider()->accessToken();
        _remember(token);
        _remember(QString::fromLatin1(QUrl::toPercentEncoding(token)));
        _server.admin(QStringLiteral("grant"), {{QStringLiteral("email"), kEmail}, {QStringLiteral("days"), 30}});
        test::await(_session->shell().authProvider()->fetchUserInfo());

        // Connect, with renewals every 200 ms.
        vpn()->setHeartbeatIntervalMs(200);
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QTRY_COMPARE_WITH_TIMEOUT(d().text(QStringLiteral("vpnStatusText")), QStringLiteral("已连接 ✓"), 10000);
        const QString config = _session->prefString(QStringLiteral("vpn_config")).value_or(QString());
        QVERIFY(config.contains(QStringLiteral("PrivateKey")));
        _remember(config);
        static const QRegularExpression keyLine(QStringLiteral("PrivateKey\\s*=\\s*(\\S+)"));
        const QString privateKey = keyLine.match(config).captured(1);
        QVERIFY(!privateKey.isEmpty());
        _remember(privateKey);
        _remember(privateKey.left(16)); // also a key cut short or escaped further on
        QTRY_VERIFY_WITH_TIMEOUT(_console.count(QStringLiteral("✅ 心跳正常")) >= 3, 5000);

        // A pending message arrives on the channel and is confirmed in its dialog.
        _server.admin(QStringLiteral("message"), {{QStringLiteral("email"), kEmail},
                                                  {QStringLiteral("type"), QStringLiteral("notice")},
                                                  {QStringLiteral("title"), QStringLiteral("通知")},
                                                  {QStringLiteral("content"), QStringLiteral("测试消息")}});
        QVERIFY(d().waitFor(QStringLiteral("pendingMessageOkButton"), 10000));
        QVERIFY(d().click(QStringLiteral("pendingMessageOkButton")));
        QVERIFY(d().waitGone(QStringLiteral("pendingMessageDialog"), 10000));

        // Disconnect, once the dialog's closing transition (and its modal shade) has passed.
        QTest::qWait(500);
        QVERIFY(d().click(QStringLiteral("vpnCircleButton")));
        QTRY_VERIFY_WITH_TIMEOUT(vpn()->status() == VpnStatus::disconnected, 10000);
        QTRY_VERIFY(_console.contains(QStringLiteral("✅ 设备已删除，IP 已释放")));

        // The run did what it says.
        int renewals = 0, acknowledged = 0;
        for (const auto &r : _server.requests()) {
            const QString path = r.toObject().value(QStringLiteral("path")).toString();
            renewals += path == QLatin1String("/api/device/renew") ? 1 : 0;
            acknowledged += path.endsWith(QLatin1String("/acknowledge")) ? 1 : 0;
        }
        QVERIFY(renewals >= 3);
        QCOMPARE(acknowledged, 1);

        // Nothing secret anywhere.
        QFile settings(_session->prefs().settingsFileName());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QString plain = QString::fromUtf8(settings.readAll());
        QVERIFY(plain.contains(kEmail)); // the file is the right one
        const QString consoleText = _console.join(QLatin1Char('\n'));
        const QString messagesText = g_messages.join(QLatin1Char('\n'));
        QVERIFY(consoleText.contains(QStringLiteral("📤 POST"))); // the request log was on
        for (const QString &secret : std::as_const(_secrets)) {
            const QString shown = secret.left(4) + QStringLiteral("…");
            QVERIFY2(!consoleText.contains(secret), qPrintable(QStringLiteral("console holds ") + shown));
            QVERIFY2(!messagesText.contains(secret), qPrintable(QStringLiteral("Qt messages hold ") + shown));
            QVERIFY2(!plain.contains(secret), qPrintable(QStringLiteral("settings file holds ") + shown));
        }
        for (const QString &line : config.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.trimmed().size() < 20)
                continue; // "[Peer]" and short lines are not secrets on their own
            QVERIFY2(!consoleText.contains(line.trimmed()) || !line.contains(QLatin1String("Key")),
                     qPrintable(QStringLiteral("console holds a key line of the configuration")));
        }
        QVERIFY2(!consoleText.contains(QStringLiteral("[Interface]")), "console holds the configuration");
        QVERIFY2(!plain.contains(QStringLiteral("[Interface]")) && !plain.contains(QStringLiteral("PrivateKey")),
                 "settings file holds the configuration");
        qInfo("%lld console lines, %lld Qt messages, %lld secrets checked", qlonglong(_console.size()),
              qlonglong(g_messages.size()), qlonglong(_secrets.size()));
    }
};

QTEST_MAIN(TestSecrets)
#include "tst_secrets.moc"
