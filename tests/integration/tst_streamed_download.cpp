// The one streamed download behind the video copy and the update package: resume, refusals, a
// body cut short, a failed write and a cancel, against the stand-in and the hostile server.
#include "await_task.h"
#include "devserver_fixture.h"
#include "hostile_server.h"

#include "services/streamed_download.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;

namespace {

// initTestCase fails unless the body served at kPath is exactly kSize bytes, so the size in the
// path and this constant must agree. Every expected count in the rows below is derived from
// 300000.
constexpr qint64 kSize = 300000;
const QString kPath = QStringLiteral("/media/gen/%1.bin").arg(kSize);

// A file that is missing or cannot be opened reads as empty, which equals _source.left(0).
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestStreamedDownload : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    // Filled once by initTestCase. Each row compares its file with a prefix of these bytes.
    QByteArray _source;

private Q_SLOTS:
    // Fetches the body with a plain QNetworkAccessManager rather than StreamedDownload, so the
    // expected bytes do not depend on the code under test.
    void initTestCase()
    {
        QVERIFY(_server.start());
        QNetworkAccessManager nam;
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(_server.baseUrl().resolved(QUrl(kPath)))));
        // QTRY_VERIFY spins the event loop until the reply finishes, or fails the test when its
        // timeout runs out.
        QTRY_VERIFY(reply->isFinished());
        _source = reply->readAll();
        QCOMPARE(_source.size(), kSize);
    }

    // Worked case "resumed body cut short": 1000 bytes are on disk and the server drops after 5000
    // body bytes. The file then ends with 1000 + 5000 = 6000 source bytes, and the message reports
    // 5000 of the 300000 - 1000 = 299000 bytes asked for.
    void rules_data()
    {
        QTest::addColumn<int>("onDisk");          // bytes of the source already in the file
        QTest::addColumn<QJsonObject>("fault");   // on the stand-in's file route
        QTest::addColumn<QByteArray>("hostile");  // non-empty: this raw head from the hostile server
        QTest::addColumn<qint64>("cancelAt");     // >= 0: cancel once the file holds this many bytes
        QTest::addColumn<bool>("fullDisk");       // write into /dev/full
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("fileBytes");       // the source's first bytes the file then holds

        const QJsonObject none;
        const int all = int(kSize);
        QTest::newRow("whole file") << 0 << none << QByteArray() << qint64(-1) << false << "ok" << all;
        QTest::newRow("resume honoured") << 100000 << none << QByteArray() << qint64(-1) << false << "ok" << all;
        // The file is pre-filled with 100000 '#' bytes and the server sends the whole body instead
        // of the range. The row expects the junk to be replaced by all 300000 source bytes, not
        // appended to.
        QTest::newRow("range ignored: file rewritten")
            << 100000 << QJsonObject{{"ignore_range", true}} << QByteArray() << qint64(-1) << false << "ok" << all;
        // The file holds 5000 bytes, but the 206 answer claims to start at byte 0. The part is
        // refused and the file keeps its 5000 bytes.
        QTest::newRow("part from another offset refused")
            << 5000 << none << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n"
                                          "Content-Length: 100\r\nConnection: close\r\n\r\n")
            << qint64(-1) << false << "status 206" << 5000;
        QTest::newRow("body cut short") << 0 << QJsonObject{{"drop_after_bytes", 70000}} << QByteArray() << qint64(-1)
                                        << false << "cut short 70000/300000" << 70000;
        QTest::newRow("resumed body cut short") << 1000 << QJsonObject{{"drop_after_bytes", 5000}} << QByteArray()
                                                << qint64(-1) << false << "cut short 5000/299000" << 6000;
        QTest::newRow("error status") << 1000 << QJsonObject{{"status", 503}, {"body", "busy"}} << QByteArray()
                                      << qint64(-1) << false << "status 503" << 1000;
        QTest::newRow("write fails") << 0 << none << QByteArray() << qint64(-1) << true << "write failed" << 0;
        // The hostile host sends a full 200 head and then stops after cancelAt bytes, so the body
        // never ends on its own and only the cancel finishes the task.
        QTest::newRow("cancel mid-body keeps what was written")
            << 0 << none
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n")
            << qint64(6000) << false << "cancelled" << 6000;
    }

    void rules()
    {
        QFETCH(int, onDisk);
        QFETCH(QJsonObject, fault);
        QFETCH(QByteArray, hostile);
        QFETCH(qint64, cancelAt);
        QFETCH(bool, fullDisk);
        QFETCH(QString, outcome);
        QFETCH(int, fileBytes);

        // Without this, a fault set by an earlier row would still apply to this one.
        _server.clearFaults();
        // Started only for rows with a raw head. Its URL then replaces the dev server's.
        test::HostileServer host;
        QUrl url = _server.baseUrl().resolved(QUrl(kPath));
        if (!hostile.isEmpty()) {
            QVERIFY(host.start());
            test::HostileServer::Answer answer;
            answer.rawHead = hostile;
            answer.body = _source;
            answer.stallAfter = cancelAt; // a host that stops sending mid-body
            host.setAnswer(answer);
            url = host.baseUrl().resolved(QUrl(kPath));
        }
        if (!fault.isEmpty()) {
            // Narrows the fault to GET requests on the file route.
            fault.insert(QStringLiteral("method"), QStringLiteral("GET"));
            fault.insert(QStringLiteral("path"), kPath);
            _server.fault(fault);
        }
        QTemporaryDir dir;
        // Writes to /dev/full fail with "no space left", which produces the write-failure row.
        // That row writes no prefix, and its file is never compared.
        const QString path = fullDisk ? QStringLiteral("/dev/full") : dir.filePath(QStringLiteral("copy.bin"));
        if (!fullDisk) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A resumed row holds the source's start; the rewritten one holds junk.
            const QByteArray start = fault.contains(QStringLiteral("ignore_range")) ? QByteArray(onDisk, '#')
                                                                                    : _source.left(onDisk);
            QCOMPARE(f.write(start), qint64(onDisk));
        }

        QNetworkAccessManager nam;
        // onDisk is the offset to resume from; rangeHeader shows that it becomes the start of the
        // Range header.
        StreamedDownload job(nam, {url, onDisk, 5000, 5000});
        QString result;
        qint64 lastProgress = -1;
        // Each outcome, success or any caught failure kind, becomes one short string so that a
        // data row can name it.
        auto run = [&]() -> QCoro::Task<> {
            try {
                const StreamedDownload::Head head = co_await job.start();
                QFile file(path);
                if (!job.open(file))
                    throw AppError(QStringLiteral("open failed"));
                StreamedDownload::Sinks sinks;
                sinks.onProgress = [&](qint64 received, qint64) { lastProgress = received; };
                const qint64 written = co_await job.writeTo(file, sinks);
                // "ok" needs two things: the count writeTo returns must equal the last progress
                // report, and the head's total must be the full source size. Anything else is
                // "miscounted".
                result = written == lastProgress && head.total == kSize ? QStringLiteral("ok") : QStringLiteral("miscounted");
            } catch (const BodyCutShortError &e) {
                // Joins the bytes last reported as progress with the number after '/' in the error
                // message. The resumed row expects "5000/299000", so progress counts this
                // response's bytes, not those already on disk.
                result = QStringLiteral("cut short %1/%2").arg(lastProgress).arg(e.message.section(u'/', 1).section(u' ', 0, 0));
            } catch (const HttpError &e) {
                result = e.kind == HttpErrorKind::Cancelled ? QStringLiteral("cancelled")
                                                            : QStringLiteral("status %1").arg(e.statusCode());
            } catch (const AppError &e) {
                // Only messages that start with the write-failure prefix collapse to "write
                // failed". Others, such as "open failed", are kept verbatim.
                result = e.message.startsWith(QStringLiteral("写入文件失败: ")) ? QStringLiteral("write failed") : e.message;
            }
        };
        auto task = run();
        // The task is already running while QTRY_COMPARE spins the event loop, so the cancel
        // arrives mid-body once the file reaches cancelAt bytes.
        if (cancelAt >= 0) {
            QTRY_COMPARE(QFileInfo(path).size(), cancelAt);
            job.cancel();
        }
        test::await(std::move(task), 30000);

        QCOMPARE(result, outcome);
        if (!fullDisk)
            QCOMPARE(readFile(path), _source.left(fileBytes));
    }

    // The Range header asks for exactly the rest of the file.
    void rangeHeader()
    {
        // With the earlier requests cleared, requests().last() is this test's own request.
        _server.clearFaults();
        _server.clearRequests();
        QNetworkAccessManager nam;
        StreamedDownload job(nam, {_server.baseUrl().resolved(QUrl(kPath)), 4242, 5000, 5000});
        const StreamedDownload::Head head = test::await(job.start());
        QCOMPARE(head.offset, qint64(4242));
        // declared is the remaining length, 300000 - 4242 = 295758, while total is the size of the
        // whole file.
        QCOMPARE(head.declared, std::optional<qint64>(kSize - 4242));
        QCOMPARE(head.total, std::optional<qint64>(kSize));
        // Only the head is needed here; the body is never read.
        job.stop();
        const QJsonObject request = _server.requests().last().toObject();
        QCOMPARE(request.value("headers").toObject().value("range").toString(), QStringLiteral("bytes=4242-"));
    }
};

QTEST_GUILESS_MAIN(TestStreamedDownload)
#include "tst_streamed_download.moc"
