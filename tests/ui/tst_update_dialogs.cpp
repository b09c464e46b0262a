// The update dialogs rendered offscreen, read and clicked as a user would.
#include "app/app_shell.h"
#include "platform/qml_objects.h"
#include "fake_opener.h"
#include "devserver_fixture.h"
#include "quick_driver.h"
#include "platform/screen_shown.h"
#include "services/update_service.h"
#include "update_service_access.h"
#include "test_prefs.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;
using zv::test::FakeOpener;

namespace {

// Serves one package and stops after the first half until release(), so a test can look at
// the progress dialog in the middle of a download. With sendLength false the body is delimited
// by the connection's end, as a server that sends no length does.
class PacedServer : public QObject
{
public:
    // Listens on a localhost port and answers the first full request once, sending the headers
    // plus the first half of the body; release() sends the rest.
    PacedServer(QByteArray body, bool sendLength) : _body(std::move(body)), _sendLength(sendLength)
    {
        // Port 0 lets the system pick a free port, which url() reads back.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // Only the latest connection is kept; the QPointer becomes null if the socket is
            // deleted.
            _socket = _server.nextPendingConnection();
            connect(_socket, &QTcpSocket::readyRead, this, [this] {
                _request += _socket->readAll();
                // Request bytes accumulate until the blank line that ends the headers; _answered
                // stops any later readyRead from replying again.
                if (_answered || !_request.contains("\r\n\r\n"))
                    return;
                _answered = true;
                QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n";
                // Without Content-Length, the "Connection: close" header makes the client read the
                // body until the socket closes.
                if (_sendLength)
                    head += "Content-Length: " + QByteArray::number(_body.size()) + "\r\n";
                // For the 10485760-byte body used below, half() is 5242880 bytes.
                _socket->write(head + "\r\n" + _body.left(half()));
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/ZELVORY.zip").arg(_server.serverPort())); }
    // Integer division, so with an odd size the extra byte goes out in release().
    qint64 half() const { return _body.size() / 2; }
    // Must only be called after a request was answered; otherwise _socket is null.
    void release()
    {
        _socket->write(_body.mid(half()));
        // disconnectFromHost waits until pending writes are flushed, so the second half arrives
        // before the close.
        _socket->disconnectFromHost(); // after the pending bytes
    }

private:
    QTcpServer _server;
    QPointer<QTcpSocket> _socket;
    QByteArray _request;
    QByteArray _body;
    bool _sendLength;
    bool _answered = false;
};

// A minimal window with a "testScreen" item for the service to anchor dialogs to. The update
// dialog host and the message bar sit above it at z 1000. In showMessageBar, "durationMs || 0"
// turns an omitted duration into 0.
const QByteArray kWindowQml = R"(
import QtQuick
import QtQuick.Controls
import "components"

ApplicationWindow {
    width: 400
    height: 760
    visible: true
    Item { objectName: "testScreen"; anchors.fill: parent }
    // The window's message bar, as Main.qml has it.
    function showMessageBar(text, tone, durationMs) { messageBar.show(text, tone, durationMs || 0) }
    Item {
        anchors.fill: parent
        z: 1000
        UpdateDialogHost { anchors.fill: parent }
        MessageBar { id: messageBar }
    }
}
)";

} // namespace

class TestUpdateDialogs : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    // Owned by the test and built against the dev server's URL; it is registered with the engine
    // in initTestCase.
    std::unique_ptr<UpdateService> _service;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<test::QuickDriver> _ui;
    // Records the paths the service asks to open; a fresh one is set in init so each test sees
    // only its own opens.
    std::shared_ptr<FakeOpener> _opener;
    // Downloads land here, as ZELVORY.zip.
    QTemporaryDir _docs;

    QQuickItem *screen() const { return _ui->find(QStringLiteral("testScreen")); }

    void screenshot(const QString &name)
    {
        // Written only when asked for (docs/screenshots is refreshed by hand).
        const QString dir = qEnvironmentVariable("ZV_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(_ui->grab().save(dir + QLatin1Char('/') + name));
    }

    // Clicks at (6, 6), a corner point that the tests treat as outside any dialog.
    void clickOutsideDialog() { QTest::mouseClick(_ui->window(), Qt::LeftButton, Qt::NoModifier, QPoint(6, 6)); }

    // Publishes on the dev server, then runs a real update check; if the check yields no value, a
    // default-constructed result comes back instead.
    UpdateResult publishedUpdate(const QJsonObject &publish)
    {
        _server.admin(QStringLiteral("publish"), publish);
        auto result = QCoro::waitFor(_service->checkForUpdate());
        return result ? *result : UpdateResult{};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        // The style must be chosen before any QML importing QtQuick.Controls is loaded.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        _service = std::make_unique<UpdateService>(_server.baseUrl());
        _service->setPlatform(QStringLiteral("windows"));
        _service->setDocumentsDirectory(_docs.path());
        // noUpdateSaysUpToDate depends on this check to tell a shown screen from a detached item.
        _service->setScreenShownCheck(itemInWindow); // as the shell gives it
        _engine = std::make_unique<QQmlApplicationEngine>();
        qmlModule::prepare(_engine.get());
        QmlObjects::of(_engine.get())->add(_service.get());
        // The base URL places the window inside the app's QML module, so the relative "components"
        // import resolves.
        _engine->loadData(kWindowQml, qmlModule::url(QStringLiteral("UpdateTestWindow.qml")));
        QCOMPARE(_engine->rootObjects().size(), 1);
        _ui = std::make_unique<test::QuickDriver>(qobject_cast<QQuickWindow *>(_engine->rootObjects().first()));
        QVERIFY(_ui->window());
        QVERIFY(QTest::qWaitForWindowExposed(_ui->window()));
    }

    // Brings the service back to idle and resets the server, so one test's dialogs, requests or
    // published versions do not leak into the next.
    void init()
    {
        // A failed test may have left a dialog open.
        if (_service->updateDialogVisible()) {
            _service->updateDialogClosed(false);
            QTRY_VERIFY(!_service->updateDialogVisible());
        }
        QTRY_VERIFY(!_service->progressDialogVisible());
        _server.reset();
        _opener = std::make_shared<FakeOpener>();
        _service->setFileOpener(_opener);
    }

    void forcedUpdateOffersOnlyUpdateNow()
    {
        test::TestPrefs prefs;
        const UpdateResult result = publishedUpdate(
            {{"platform", "windows"}, {"version", "1.0.2"}, {"force", true}, {"notes", "修复了连接问题"}});
        QVERIFY(result.hasUpdate && result.forceUpdate);
        // Counts completions of the whole download flow, which ends after the file is opened.
        QSignalSpy finished(_service.get(), &UpdateService::downloadFlowFinished);

        _service->checkAndPrompt(screen());
        QVERIFY(_ui->waitFor(QStringLiteral("updateNowButton")));
        // Waits for the enter transition so text and colour reads see the settled dialog.
        QTest::qWait(300); // enter transition

        QCOMPARE(_ui->text(QStringLiteral("updateVersionText")), QStringLiteral("版本: 1.0.2"));
        QCOMPARE(_ui->text(QStringLiteral("updateNotesText")), QStringLiteral("修复了连接问题"));
        QQuickItem *warning = _ui->find(QStringLiteral("updateForcedWarning"));
        QVERIFY(warning);
        QCOMPARE(QuickDriverText(warning), QStringLiteral("⚠️ 此版本为强制更新，必须升级才能继续使用"));
        QCOMPARE(warning->property("color").value<QColor>(), QColor(Qt::red));
        QCOMPARE(warning->property("font").value<QFont>().pixelSize(), 12);
        // A forced update must not offer postponing, neither as a button nor in any text.
        QVERIFY(!_ui->find(QStringLiteral("laterButton")));
        QVERIFY(_ui->allText().contains(QStringLiteral("发现新版本")));
        QVERIFY(_ui->allText().contains(QStringLiteral("立即更新")));
        QVERIFY(!_ui->allText().contains(QStringLiteral("稍后")));
        screenshot(QStringLiteral("update_dialog_forced.png"));

        // Neither a tap outside nor Escape closes it.
        clickOutsideDialog();
        QTest::keyClick(_ui->window(), Qt::Key_Escape);
        QTest::qWait(300);
        QVERIFY(_ui->find(QStringLiteral("updateNowButton")));
        QVERIFY(_service->updateDialogVisible());

        // Clicking starts the download from the dev server; the dialog closes first and a progress
        // dialog follows.
        QVERIFY(_ui->click(QStringLiteral("updateNowButton")));
        QVERIFY(_ui->waitGone(QStringLiteral("updateNowButton")));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QVERIFY(_ui->waitGone(QStringLiteral("updateProgressBar")));
        // Exactly one open, of the downloaded file.
        QCOMPARE(_opener->opened, QStringList{_docs.filePath(QStringLiteral("ZELVORY.zip"))});
        QCOMPARE(QFileInfo(_docs.filePath(QStringLiteral("ZELVORY.zip"))).size(), 10485760);
        // The version is stored once the package has been handed to the opener.
        QCOMPARE(QCoro::waitFor(prefs->getString(QStringLiteral("installed_version"))), QStringLiteral("1.0.2"));
    }

    // Three ways to dismiss an optional update: the button, a click outside and Escape.
    void optionalUpdateCanWait_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("稍后") << "later";
        QTest::newRow("tap outside") << "outside";
        QTest::newRow("escape") << "escape";
    }

    void optionalUpdateCanWait()
    {
        QFETCH(QString, how);
        test::TestPrefs prefs;
        const UpdateResult result = publishedUpdate({{"platform", "windows"}, {"version", "1.0.2"}});
        QVERIFY(result.hasUpdate && !result.forceUpdate);
        test::ConsoleCapture console;
        // Cleared so the zero-request check below proves that no download started.
        _server.clearRequests();

        // The coroutine stays pending while the dialog is open; dismissing it must complete the
        // task without downloading.
        auto task = _service->downloadAndInstall(screen(), result);
        QVERIFY(_ui->waitFor(QStringLiteral("laterButton")));
        QTest::qWait(300);
        QVERIFY(_ui->find(QStringLiteral("updateNowButton")));
        QCOMPARE(_ui->text(QStringLiteral("updateNotesText")), QStringLiteral("修复若干问题，请及时更新"));
        QVERIFY(!_ui->find(QStringLiteral("updateForcedWarning")));
        QVERIFY(!task.isReady());

        if (how == QLatin1String("later"))
            QVERIFY(_ui->click(QStringLiteral("laterButton")));
        else if (how == QLatin1String("outside"))
            clickOutsideDialog();
        else
            QTest::keyClick(_ui->window(), Qt::Key_Escape);

        QTRY_VERIFY(task.isReady());
        QVERIFY(_ui->waitGone(QStringLiteral("updateNowButton")));
        QVERIFY(!_service->updateDialogVisible());
        QTest::qWait(100);
        // The absence of this log line shows the install flow was never entered.
        QVERIFY(!console.contains(QStringLiteral("===== 开始下载安装")));
        QCOMPARE(_server.requests().size(), 0);
        QVERIFY(!_service->progressDialogVisible());
    }

    // With a length, half of 10 MB reads as 50 % and "5.0 MB / 10.0 MB" with the bar at 0.5.
    // Without one, the status stays at the preparing text, the size is empty and the bar is 0.
    void progressDialogShowsTheDownload_data()
    {
        QTest::addColumn<bool>("sendLength");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("size");
        QTest::addColumn<double>("bar");
        QTest::newRow("half of 10 MB") << true << "下载中 50%" << "5.0 MB / 10.0 MB" << 0.5;
        QTest::newRow("no length") << false << "准备下载..." << "" << 0.0;
    }

    void progressDialogShowsTheDownload()
    {
        QFETCH(bool, sendLength);
        QFETCH(QString, status);
        QFETCH(QString, size);
        QFETCH(double, bar);
        test::TestPrefs prefs;
        PacedServer server(QByteArray(10485760, 'z'), sendLength);
        QSignalSpy finished(_service.get(), &UpdateService::downloadFlowFinished);
        const QString path = _docs.filePath(QStringLiteral("ZELVORY.zip"));
        // Removes any earlier download so the size checks concern this one.
        QFile::remove(path);

        UpdateResult result;
        result.hasUpdate = true;
        result.version = QStringLiteral("1.0.3");
        result.downloadUrl = server.url().toString();
        // Goes through the test accessor with a hand-built result pointing at the paced server, so
        // no update check is needed.
        auto task = UpdateServiceTestAccess::downloadAndInstall(*_service, screen(), result, QStringLiteral("windows"));

        QVERIFY(_ui->waitFor(QStringLiteral("updateProgressBar")));
        // Half the package is on disk (streamed, not held back, under its partial name until it
        // is complete) and the dialog says so.
        QTRY_COMPARE(QFileInfo(path + QStringLiteral(".part")).size(), server.half());
        QVERIFY(!QFileInfo::exists(path));
        QTRY_COMPARE(_service->statusText(), status);
        QTest::qWait(300);
        QVERIFY(_ui->allText().contains(QStringLiteral("正在下载更新")));
        QCOMPARE(_ui->text(QStringLiteral("updateStatusText")), status);
        QCOMPARE(_ui->text(QStringLiteral("updateSizeText")), size); // hidden while empty
        QCOMPARE(_ui->find(QStringLiteral("updateProgressBar"))->property("value").toDouble(), bar);
        if (sendLength)
            screenshot(QStringLiteral("update_progress_dialog.png"));

        // It cannot be closed.
        clickOutsideDialog();
        QTest::keyClick(_ui->window(), Qt::Key_Escape);
        // The back key is tried as well; the progress dialog must survive all three.
        QTest::keyClick(_ui->window(), Qt::Key_Back);
        QTest::qWait(300);
        QVERIFY(_ui->find(QStringLiteral("updateProgressBar")));

        // After the rest of the body and the close, the flow finishes: the partial file is
        // renamed, opened and its version recorded.
        server.release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QVERIFY(task.isReady());
        QVERIFY(_ui->waitGone(QStringLiteral("updateProgressBar")));
        QCOMPARE(QFileInfo(path).size(), 10485760);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".part")));
        QCOMPARE(_opener->opened, QStringList{path});
        QCOMPARE(QCoro::waitFor(prefs->getString(QStringLiteral("installed_version"))), QStringLiteral("1.0.3"));
    }

    void noUpdateSaysUpToDate_data()
    {
        QTest::addColumn<bool>("screenShown");
        QTest::newRow("screen shown") << true;
        QTest::newRow("screen gone") << false;
    }

    void noUpdateSaysUpToDate()
    {
        QFETCH(bool, screenShown);
        QSignalSpy messages(_service.get(), &UpdateService::messageShown);
        // Not in any window, so the itemInWindow check reports the screen as gone and no message
        // may be shown.
        QQuickItem detached; // an item that is not part of any window
        // A default UpdateResult stands for "no update available".
        QCoro::waitFor(_service->downloadAndInstall(screenShown ? screen() : &detached, UpdateResult{}));
        if (!screenShown) {
            QCOMPARE(messages.size(), 0);
            return;
        }
        QCOMPARE(messages.size(), 1);
        // The second signal argument is the display duration.
        QCOMPARE(messages.first().at(1).toInt(), UpdateService::kUpToDateMessageMs);
        QVERIFY(_ui->waitFor(QStringLiteral("messageBar")));
        QCOMPARE(_ui->text(QStringLiteral("messageBarText")), QStringLiteral("已是最新版本"));
        QVERIFY(!_service->updateDialogVisible());
    }

private:
    // Static wrapper so the forced-update test can read a found item's text through QuickDriver.
    static QString QuickDriverText(QQuickItem *item) { return test::QuickDriver::textOf(item); }
};

QTEST_MAIN(TestUpdateDialogs)
#include "tst_update_dialogs.moc"
