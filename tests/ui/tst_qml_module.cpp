// The interface's C++ types register themselves with the module; each shell's engine hands out
// that shell's own state objects, also while another shell lives in the same process.
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "app/app_shell.h"
#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "platform/simulated_tunnel.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>
#include <memory>

using namespace zv;

namespace {
QObject *singletonIn(AppShell &shell, const QString &name)
{
    QQmlComponent probe(shell.engine());
    probe.setData(QStringLiteral("import QtQml\nimport Zelvory\nQtObject { property QtObject object: %1 }").arg(name).toUtf8(),
                  qmlModule::url(QStringLiteral("Probe.qml")));
    std::unique_ptr<QObject> object(probe.create());
    if (!object) {
        qWarning("%s", qPrintable(probe.errorString()));
        return nullptr;
    }
    return object->property("object").value<QObject *>();
}
} // namespace

class TestQmlModule : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void eachShellHandsOutItsOwnObjects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("which");
        QTest::newRow("AuthProvider") << QStringLiteral("AuthProvider") << 0;
        QTest::newRow("VpnProvider") << QStringLiteral("VpnProvider") << 1;
        QTest::newRow("VideoProvider") << QStringLiteral("VideoProvider") << 2;
        QTest::newRow("PendingMessageProvider") << QStringLiteral("PendingMessageProvider") << 3;
    }

    void eachShellHandsOutItsOwnObjects()
    {
        QFETCH(QString, name);
        QFETCH(int, which);
        const auto objectOf = [which](AppShell &shell) -> QObject * {
            switch (which) {
            case 0: return shell.authProvider();
            case 1: return shell.vpnProvider();
            case 2: return shell.videoProvider();
            default: return shell.pendingMessageProvider();
            }
        };

        test::TestPrefs firstPrefs;
        SimulatedTunnel firstTunnel;
        AppShell first(AppShell::Options{_server.baseUrl(), firstPrefs.store(), qmlModule::mainQml(), &firstTunnel});
        test::await(first.start());
        QVERIFY(first.window());
        // The process has one API client, which the second shell re-initialises: the first shell's
        // start-up requests end before that (one left waiting would outlive the test).
        QTRY_VERIFY(_server.count(QStringLiteral("GET"), QStringLiteral("/api/videos/list")) >= 1
                    && !first.videoProvider()->isLoading());

        test::TestPrefs secondPrefs;
        SimulatedTunnel secondTunnel;
        AppShell second(AppShell::Options{_server.baseUrl(), secondPrefs.store(), qmlModule::mainQml(), &secondTunnel});
        test::await(second.start());
        QVERIFY(second.window());

        QVERIFY(objectOf(first) != objectOf(second));
        QCOMPARE(singletonIn(first, name), objectOf(first));
        QCOMPARE(singletonIn(second, name), objectOf(second));
        // The objects stay C++'s: the engine going away leaves them alive.
        QCOMPARE(QJSEngine::objectOwnership(objectOf(second)), QJSEngine::CppOwnership);

        // The home screens' start-up requests end before their shells do: a request still under
        // way at the process's end would leave its waiting frame behind.
        QTRY_VERIFY(_server.count(QStringLiteral("GET"), QStringLiteral("/api/videos/list")) >= 2
                    && !second.videoProvider()->isLoading());
        _server.waitQuiet();
    }

    void theModuleHasTheScreensCompiledIn_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("root") << QStringLiteral("Main.qml");
        QTest::newRow("singleton") << QStringLiteral("Theme.qml");
        QTest::newRow("screen") << QStringLiteral("screens/HomeScreen.qml");
        QTest::newRow("component") << QStringLiteral("components/VpnCircle.qml");
    }

    void theModuleHasTheScreensCompiledIn()
    {
        QFETCH(QString, path);
        QVERIFY(QFile::exists(QLatin1Char(':') + qmlModule::url(path).path()));
    }
};

QTEST_MAIN(TestQmlModule)
#include "tst_qml_module.moc"
