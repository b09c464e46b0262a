// The whole start of the home screen after a restart, against the stand-in: the account and the
// VPN state are restored first, then the catalogue, the pending messages and the update check
// start; the pending message and the update published meanwhile both reach the user, and the
// update downloads with progress and goes to the system's opener.
#include "fake_opener.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "services/update_service.h"
#include "ui_session.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonValue>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
const QString kEmail = QStringLiteral("start@example.com");

// Index of the first console line containing all needles, -1 if none.
qsizetype lineOf(const QStringList &lines, std::initializer_list<QString> needles)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const QString &n : needles)
            all = all && lines.at(i).contains(n);
        if (all)
            return i;
    }
    return -1;
}
} // namespace

class TestHomeStartSequence : public QObject
{
    Q_OBJECT

    void screenshot(UiSession &session, const QString &name)
    {
        // Written only when asked for (docs/screenshots is refreshed by hand).
        const QString dir = qEnvironmentVariable("ZV_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QTest::qWait(600); // the dialogs' fade-in
        QVERIFY(session.driver().grab().save(dir + QLatin1Char('/') + name));
    }

private Q_SLOTS:
    void restoreThenCatalogueMessagesAndUpdate()
    {
        DevServer server;
        QVERIFY(server.start());
        const QString token = server.registerUser(kEmail, QStringLiteral("pass1234"), 30);
        QVERIFY(!token.isEmpty());
        server.admin(QStringLiteral("message"), {{"email", kEmail},
                                                {"type", "vpn_payment_success"},
                                                {"title", "开通成功"},
                                                {"content", "会员已开通，感谢支持"}});
        server.admin(QStringLiteral("publish"), {{"platform", "windows"},
                                                {"version", "1.0.2"},
                                                {"size", 1048576},
                                                {"notes", "修复了连接问题"}});

        // The update service as on a Windows machine, with its file handed to a fake opener.
        QTemporaryDir docs;
        UpdateService updates;
        updates.setPlatform(QStringLiteral("windows"));
        updates.setDocumentsDirectory(docs.path());
        auto opener = std::make_shared<FakeOpener>();
        updates.setFileOpener(opener);
        UpdateService::setInstance(&updates);

        ConsoleCapture console;
        UiSession session(&server);
        session.seedAccount(kEmail, token, true, QStringLiteral("2030-01-01T00:00:00Z"));
        session.tunnel().setUp(true);
        QVERIFY(session.start(400, 760));
        QuickDriver &d = session.driver();

        // Both dialogs come up; the update check only after the account and the VPN state.
        QVERIFY(d.waitFor(QStringLiteral("updateDialogTitle"), 10000));
        QVERIFY(d.waitFor(QStringLiteral("pendingMessageDialog")));
        QCOMPARE(d.text(QStringLiteral("vpnStatusText")), QStringLiteral("已连接 ✓"));
        QCOMPARE(d.text(QStringLiteral("homeAccountText")), kEmail);
        QTRY_VERIFY(!session.shell().videoProvider()->freeVideos().isEmpty()
                    || !session.shell().videoProvider()->paidVideos().isEmpty());

        // The VPN restore refreshes the account of a connected tunnel and is awaited: its request
        // has been answered before the version is asked for.
        QStringList paths;
        for (const QJsonValue &r : server.requests())
            paths << r[QStringLiteral("path")].toString();
        const qsizetype version = paths.indexOf(QStringLiteral("/api/downloads/version"));
        QVERIFY2(version > paths.lastIndexOf(QStringLiteral("/api/user/me"), version), qPrintable(paths.join(u' ')));
        QCOMPARE(paths.count(QStringLiteral("/api/user/me")), 2); // the shell's refresh, the VPN restore's
        QVERIFY(paths.contains(QStringLiteral("/api/videos/list")));
        QVERIFY(paths.contains(QStringLiteral("/api/pending-messages")));
        const QStringList lines = console.lines();
        QVERIFY(lineOf(lines, {QStringLiteral("🔍 VPN stage: connected")}) < lineOf(lines, {QStringLiteral("📡 远端版本: 1.0.2")}));
        screenshot(session, QStringLiteral("home_start_dialogs.png"));

        // The update dialog opened last and is on top: update now, then acknowledge the message.
        QVERIFY(d.text(QStringLiteral("updateVersionText")).contains(QStringLiteral("1.0.2")));
        // Held back a moment, so the progress dialog can be seen over the home screen.
        server.fault({{"method", "GET"}, {"path", "/api/downloads/file/*"}, {"delay_ms", 1500}});
        QSignalSpy finished(&updates, &UpdateService::downloadFlowFinished);
        QVERIFY(d.click(QStringLiteral("updateNowButton")));
        QVERIFY(d.waitFor(QStringLiteral("updateProgressTitle")));
        screenshot(session, QStringLiteral("home_update_progress.png"));
        QVERIFY(finished.wait(30000));
        QCOMPARE(opener->opened.size(), 1);
        QCOMPARE(QFile(opener->opened.constFirst()).size(), 1048576);
        QVERIFY(opener->opened.constFirst().startsWith(docs.path()));
        QVERIFY(d.waitGone(QStringLiteral("updateProgressTitle")));

        QVERIFY(d.click(QStringLiteral("pendingMessageOkButton")));
        QVERIFY(d.waitGone(QStringLiteral("pendingMessageDialog")));
        QTRY_VERIFY(console.contains(QStringLiteral("✅ VPN 购买成功，用户信息已刷新")));
        UpdateService::setInstance(nullptr);
    }
};

QTEST_MAIN(TestHomeStartSequence)
#include "tst_home_start_sequence.moc"
