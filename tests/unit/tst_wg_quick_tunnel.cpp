// WgQuickTunnel against stand-ins for wg-quick, wg and pkexec that record what they were given.
#include "platform/wg_quick_tunnel.h"

#include "await_task.h"

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace zv;
using Reason = TunnelError::Reason;
// Registers the reason enum with Qt's meta-type system so that addColumn<Reason> and QFETCH can
// carry it through data-driven rows.
Q_DECLARE_METATYPE(Reason)

namespace {
// Tool paths are built by appending a name to this directory, so the trailing slash is required.
const QString kBin = QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/bin/");

// Reads a fixture as UTF-8 text. A missing file aborts the whole run through qFatal instead of
// failing a single row.
QString fixture(const QString &name)
{
    QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(f.readAll());
}

// Returns only the permission bits (st_mode & 0777), such as 0700 for a private directory. It
// returns -1 when stat fails, so a missing path never equals an expected mode.
int modeOf(const QString &path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}
} // namespace

// Each test builds a WgQuickTunnel against the scripts in kBin and steers them through environment
// variables. It then reads back what they wrote to calls.log in a temporary directory owned by
// this object.
class TestWgQuickTunnel : public QObject
{
    Q_OBJECT

    QTemporaryDir _tmp;

    // The scripts append their arguments and observations to this file through FAKE_WG_LOG.
    QString logPath() const { return _tmp.filePath(QStringLiteral("calls.log")); }
    // The tunnel writes <interface>.conf here. Tests require this directory to end at mode 0700.
    QString configDir() const { return _tmp.filePath(QStringLiteral("private")); }
    // Returns an empty string when the log was never created, which tests read as "no tool ran at
    // all".
    QString log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // wgMode selects how wg-quick and wg behave ("ok", "fail", "eperm", "hang", "key"). With root
    // false, commands go through pkexec, whose behaviour pkexecMode selects. initialize is awaited
    // before returning, so every caller gets a tunnel already set up for interface zvq0.
    std::unique_ptr<WgQuickTunnel> make(const QString &wgMode, bool root = true, const QString &pkexecMode = {},
                                        int watchMs = 0)
    {
        WgQuickTunnel::Options o;
        o.configDir = configDir();
        o.wgQuick = kBin + QStringLiteral("wg-quick");
        o.wg = kBin + QStringLiteral("wg");
        o.pkexec = kBin + QStringLiteral("pkexec");
        o.runAsRoot = root;
        // A 1500 ms bound on each command keeps the "hang" rows short; they expect Reason::Timeout
        // once it passes.
        o.commandTimeoutMs = 1500;
        o.watchIntervalMs = watchMs;
        o.environment.insert(QStringLiteral("FAKE_WG_LOG"), logPath());
        o.environment.insert(QStringLiteral("FAKE_WG_MODE"), wgMode);
        // FAKE_PKEXEC_MODE is only set when given, so root rows run with no pkexec mode in the
        // environment.
        if (!pkexecMode.isEmpty())
            o.environment.insert(QStringLiteral("FAKE_PKEXEC_MODE"), pkexecMode);
        auto t = std::make_unique<WgQuickTunnel>(o);
        test::await(t->initialize(QStringLiteral("zvq0"), QStringLiteral("Zelvory VPN")));
        return t;
    }

private Q_SLOTS:
    // Runs before every test function and data row. It clears the log and config directory so
    // leftovers from an earlier row cannot satisfy a later check.
    void init()
    {
        QFile::remove(logPath());
        QDir(configDir()).removeRecursively();
    }

    // The rows pin the length boundary: 15 characters pass and 16 fail. Empty names and names with
    // '/', ';' or a space are refused.
    void interfaceNameIsChecked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ok");
        QTest::newRow("wg0") << "wg0" << true;
        QTest::newRow("15 allowed characters") << "a_b=c+d.e-f0123" << true;
        QTest::newRow("16 characters") << "abcdefghijklmnop" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("path") << "../wg0" << false;
        QTest::newRow("shell") << "wg0;id" << false;
        QTest::newRow("space") << "wg 0" << false;
    }
    // Checks that the static validator and initialize agree. initialize must throw
    // InvalidInterfaceName exactly for the rows the validator rejects, and nothing for the others.
    void interfaceNameIsChecked()
    {
        QFETCH(QString, name);
        QFETCH(bool, ok);
        QCOMPARE(WgQuickTunnel::isValidInterfaceName(name), ok);
        WgQuickTunnel::Options o;
        o.configDir = configDir();
        o.wgQuick = kBin + QStringLiteral("wg-quick");
        WgQuickTunnel t(o);
        bool threw = false;
        try {
            test::await(t.initialize(name, QStringLiteral("Zelvory VPN")));
        } catch (const TunnelError &e) {
            threw = true;
            QCOMPARE(e.reason, Reason::InvalidInterfaceName);
        }
        QCOMPARE(threw, !ok);
    }

    // stages records every stageChanged emission; the first argument of each is the stage name as
    // a string.
    void upWritesAPrivateFileAndDownRemovesIt()
    {
        auto t = make(QStringLiteral("ok"));
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        const QString config = fixture(QStringLiteral("valid.conf"));
        test::await(t->start(QStringLiteral("203.0.113.5:51820"), config, QStringLiteral("bundle")));

        const QString path = configDir() + QStringLiteral("/zvq0.conf");
        QCOMPARE(t->configPath(), path);
        // wg-quick is given the full path of the written file, not a bare interface name. On
        // failure, QVERIFY2 prints the whole log.
        QVERIFY2(log().contains(QStringLiteral("args: up ") + path), qPrintable(log()));
        // What wg-quick saw while it ran.
        QVERIFY(log().contains(QStringLiteral("file 600")));
        // The script logs these modes while it runs, so they show the permissions at the moment
        // the tool read the file.
        QVERIFY(log().contains(QStringLiteral("dir 700")));
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The file must hold the configuration text unchanged.
        QCOMPARE(QString::fromUtf8(written.readAll()), config);
        QCOMPARE(modeOf(configDir()), 0700);

        test::await(t->stop());
        QVERIFY(log().contains(QStringLiteral("args: down ") + path));
        // After a successful down, the file holding the private key is gone.
        QVERIFY(!QFile::exists(path));
        QStringList seen;
        for (const auto &args : stages)
            seen << args.at(0).toString();
        // Exactly these four emissions, in this order; an extra or repeated stage fails the
        // comparison.
        QCOMPARE(seen, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected"),
                                    QStringLiteral("disconnecting"), QStringLiteral("disconnected")}));
    }

    // A config directory loosened to 0755 must be tightened back to 0700 by initialize alone,
    // before any start.
    void aLoosenedDirectoryIsTightenedAgain()
    {
        QVERIFY(QDir().mkpath(configDir()));
        QVERIFY(::chmod(QFile::encodeName(configDir()).constData(), 0755) == 0);
        auto t = make(QStringLiteral("ok"));
        QCOMPARE(modeOf(configDir()), 0700);
    }

    // The tunnel reports coarser reasons than the parser. Hook and SaveConfig files become
    // UnsafeConfig, and a wrongly sized key becomes InvalidConfig.
    void unsafeOrBrokenConfigurationsNeverReachWgQuick_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Reason>("reason");
        QTest::newRow("PostUp") << "post_up.conf" << Reason::UnsafeConfig;
        QTest::newRow("predown") << "pre_down_lowercase.conf" << Reason::UnsafeConfig;
        QTest::newRow("SaveConfig") << "save_config.conf" << Reason::UnsafeConfig;
        QTest::newRow("bad key") << "bad_private_key_length.conf" << Reason::InvalidConfig;
    }
    void unsafeOrBrokenConfigurationsNeverReachWgQuick()
    {
        QFETCH(QString, file);
        QFETCH(Reason, reason);
        auto t = make(QStringLiteral("ok"));
        try {
            // The endpoint "x:1" is never used, because the configuration is refused first.
            test::await(t->start(QStringLiteral("x:1"), fixture(file), QString()));
            QFAIL("started");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, reason);
            QVERIFY(e.message.startsWith(QStringLiteral("WireGuard 配置")));
        }
        // An empty log proves no tool was run, and the next check proves no config file was
        // written.
        QVERIFY2(log().isEmpty(), qPrintable(log()));
        QVERIFY(!QFile::exists(t->configPath()));
    }

    // root chooses direct or pkexec execution, and wgMode and pkexecMode steer the scripts. says
    // is text the error must quote from the tool, and stage is the last stage emitted.
    void failuresCarryTheToolsWords_data()
    {
        QTest::addColumn<bool>("root");
        QTest::addColumn<QString>("wgMode");
        QTest::addColumn<QString>("pkexecMode");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("stage");
        QTest::newRow("pkexec prompt dismissed") << false << "ok" << "dismiss" << Reason::PermissionDenied
                                                 << "Request dismissed" << "denied";
        QTest::newRow("pkexec not authorised") << false << "ok" << "deny" << Reason::PermissionDenied
                                               << "Not authorized" << "denied";
        // A kernel refusal while running as root is classified like a pkexec refusal:
        // PermissionDenied, ending in "denied" instead of "disconnected".
        QTest::newRow("kernel refuses") << true << "eperm" << "" << Reason::PermissionDenied
                                        << "Operation not permitted" << "denied";
        QTest::newRow("wg-quick fails") << true << "fail" << "" << Reason::CommandFailed
                                        << "RTNETLINK answers: File exists" << "disconnected";
        QTest::newRow("through pkexec, wg-quick fails") << false << "fail" << "allow" << Reason::CommandFailed
                                                        << "File exists" << "disconnected";
        // In "key" mode the tool's stderr carries a private key, which the error must show only as
        // PrivateKey=***.
        QTest::newRow("a key in stderr is masked") << true << "key" << "" << Reason::CommandFailed
                                                   << "PrivateKey=***" << "disconnected";
    }
    void failuresCarryTheToolsWords()
    {
        QFETCH(bool, root);
        QFETCH(QString, wgMode);
        QFETCH(QString, pkexecMode);
        QFETCH(Reason, reason);
        QFETCH(QString, says);
        QFETCH(QString, stage);
        auto t = make(wgMode, root, pkexecMode);
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        try {
            test::await(t->start(QStringLiteral("x:1"), fixture(QStringLiteral("valid.conf")), QString()));
            QFAIL("started");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, reason);
            QVERIFY2(e.message.contains(says), qPrintable(e.message));
            // The "[#]" command echo lines must be stripped from the message.
            QVERIFY2(!e.message.contains(QStringLiteral("[#]")), qPrintable(e.message));
            QVERIFY2(!e.message.contains(QStringLiteral("eE8OokrVrlkFytr6RCNa7jhnQnoRXzz0DZRj4NKJplU=")),
                     qPrintable(e.message));
            // Callers recognise a refused permission by this word.
            QCOMPARE(e.message.contains(QStringLiteral("permission")), reason == Reason::PermissionDenied);
        }
        // At least one stage change must occur. Whatever failed, the file holding the key must be
        // removed.
        QVERIFY(!stages.isEmpty());
        QCOMPARE(stages.last().at(0).toString(), stage);
        QVERIFY(!QFile::exists(t->configPath()));
        // Without root, the log must show pkexec receiving the full wg-quick path followed by
        // "up".
        if (!root)
            QVERIFY2(log().contains(QStringLiteral("pkexec: ") + kBin + QStringLiteral("wg-quick up ")), qPrintable(log()));
    }

    // A `down` that fails while the interface is still there is a failure: the stage stays
    // connected and our file stays for the next attempt. The fake brings no interface up, so a
    // veth link (root only) plays the tunnel's.
    void aFailedDownWithTheInterfaceUpIsAFailure_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<Reason>("reason");
        QTest::newRow("wg-quick fails") << "fail" << Reason::CommandFailed;
        QTest::newRow("kernel refuses") << "eperm" << Reason::PermissionDenied;
        QTest::newRow("hangs past its bound") << "hang" << Reason::Timeout;
    }
    // A veth link named zvq0 is created with `ip`, which needs an effective uid of 0; otherwise
    // the test is skipped.
    void aFailedDownWithTheInterfaceUpIsAFailure()
    {
        QFETCH(QString, mode);
        QFETCH(Reason, reason);
        if (::geteuid() != 0)
            QSKIP("needs root for the stand-in interface");
        // Runs ip with a 5 s limit and returns true only when it finishes with exit code 0.
        const auto ip = [](const QStringList &args) {
            QProcess p;
            p.start(QStringLiteral("ip"), args);
            return p.waitForFinished(5000) && p.exitCode() == 0;
        };
        // Precondition: no zvq0 link exists yet, so the check cannot be fooled by a leftover
        // interface.
        QVERIFY(!WgQuickTunnel::interfaceExists(QStringLiteral("zvq0")));
        // The first tunnel starts normally and leaves zvq0.conf in configDir for the second tunnel
        // to find.
        auto up = make(QStringLiteral("ok"));
        test::await(up->start(QStringLiteral("x:1"), fixture(QStringLiteral("valid.conf")), QString()));
        QVERIFY(ip({"link", "add", "zvq0", "type", "veth", "peer", "name", "zvq0p"}));
        // The guard deletes the link on every exit path, including QFAIL and a failed comparison.
        const auto removeLink = qScopeGuard([&] { ip({"link", "del", "zvq0"}); });
        // The same directory and interface, with a wg-quick that now fails.
        auto t = make(mode);
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        try {
            test::await(t->stop());
            QFAIL("stopped");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, reason);
        }
        // Because the interface still exists, the last stage stays "connected" and the file is
        // kept.
        QCOMPARE(stages.last().at(0).toString(), QStringLiteral("connected"));
        QVERIFY(QFile::exists(t->configPath()));
        QVERIFY(log().contains(QStringLiteral("args: down ") + t->configPath()));
    }

    // In "hang" mode, start must give up after commandTimeoutMs (1500 ms) with Timeout and still
    // remove the config file.
    void aHungWgQuickIsEndedAfterTheTimeOut()
    {
        auto t = make(QStringLiteral("hang"));
        try {
            test::await(t->start(QStringLiteral("x:1"), fixture(QStringLiteral("valid.conf")), QString()));
            QFAIL("started");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, Reason::Timeout);
        }
        QVERIFY(!QFile::exists(t->configPath()));
    }

    void anInterfaceThatDisappearsIsReportedDisconnected()
    {
        // The fake brings no interface up, so the watch finds it gone at its first look.
        auto t = make(QStringLiteral("ok"), true, {}, 50);
        QSignalSpy stages(t.get(), &WireGuardTunnel::stageChanged);
        test::await(t->start(QStringLiteral("x:1"), fixture(QStringLiteral("valid.conf")), QString()));
        QVERIFY(t->isWatching());
        // Polls for up to 2000 ms, which allows for many 50 ms watch rounds.
        QTRY_COMPARE_WITH_TIMEOUT(stages.last().at(0).toString(), QStringLiteral("disconnected"), 2000);
        // Once the watch reports the interface gone, it stops itself and the key file is deleted.
        QVERIFY(!t->isWatching());
        QVERIFY(!QFile::exists(t->configPath()));
    }

    // stage() answers "connected" only when both the written file and the interface exist.
    void stageNeedsOurFileAndTheInterface()
    {
        auto t = make(QStringLiteral("ok"));
        QCOMPARE(test::await(t->stage()), QStringLiteral("disconnected"));
        test::await(t->start(QStringLiteral("x:1"), fixture(QStringLiteral("valid.conf")), QString()));
        // Our file is there but no such link exists: down, and the key is not left on disk.
        QCOMPARE(test::await(t->stage()), QStringLiteral("disconnected"));
        QVERIFY(!QFile::exists(t->configPath()));
        // The stage is decided without running `wg show`.
        QVERIFY(!log().contains(QStringLiteral("wg: show")));

        // A default-constructed tunnel that was never initialized must throw NotInitialized
        // instead of answering.
        WgQuickTunnel fresh;
        try {
            test::await(fresh.stage());
            QFAIL("answered before initialize");
        } catch (const TunnelError &e) {
            QCOMPARE(e.reason, Reason::NotInitialized);
        }
    }
};

// Provides the QCoreApplication event loop that QProcess, QSignalSpy and the awaited coroutines
// need.
QTEST_GUILESS_MAIN(TestWgQuickTunnel)
#include "tst_wg_quick_tunnel.moc"
