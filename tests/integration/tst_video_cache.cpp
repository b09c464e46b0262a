// The local video copy and its resumable download, against the stand-in's media routes and
// faults, plus a tiny scripted HTTP host for answers the stand-in never gives.
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "services/video_cache.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace zv;
using namespace zv::test;

namespace {

// Root-relative path of the dev server's test clip. It is the default "video_url" of every record
// and the path each fault targets.
const QString kClip = QStringLiteral("/media/videos/city.mp4");

// Returns an empty array when the file cannot be opened, so a missing file compares unequal to any
// non-empty expected content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates any earlier content and verifies that every byte was written, so tests can seed a
// partial or garbage copy.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// An invalid QVariant leaves its key out of the map. So record({}, {}) is an empty map, and
// record(5) carries id 5 with kClip as "video_url".
QVariantMap record(const QVariant &id, const QVariant &videoUrl = kClip)
{
    QVariantMap m;
    if (id.isValid())
        m.insert(QStringLiteral("id"), id);
    if (videoUrl.isValid())
        m.insert(QStringLiteral("video_url"), videoUrl);
    return m;
}

// Answers each connection once with a scripted head and body; "hold" keeps the connection open
// after the body (a host that stalls mid-transfer).
class ScriptedHost : public QObject
{
public:
    // The head carries no Content-Length unless the script adds one. Without it, the body's end is
    // known only from the connection closing.
    struct Answer
    {
        QByteArray head; // status line and headers, without the blank line
        QByteArray body;
        bool hold = false;
    };
    // Header names are lower-cased when parsed, so scripts look them up as "range" and the like.
    struct Request
    {
        QByteArray method;
        QHash<QByteArray, QByteArray> headers;
    };
    // Called once per parsed request, on the event loop. It must be set before the first request
    // arrives.
    std::function<Answer(const Request &)> script;
    // Every parsed request, in arrival order. totalSizeRules reads the last one to see which Range
    // was sent.
    QList<Request> requests;

    ScriptedHost()
    {
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        // Each accepted socket gets its own readyRead handler. A request split across several
        // reads is therefore assembled per socket in _buffers.
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = _server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { _serve(s); });
        });
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
    }

private:
    // Bytes accumulate until the blank line that ends the headers. Only then is the request parsed
    // and answered, so a header arriving in pieces is not answered early.
    void _serve(QTcpSocket *s)
    {
        QByteArray &buf = _buffers[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request r;
        // Splitting on '\n' leaves a trailing '\r' on each line. trimmed() strips it from header
        // names and values.
        const QList<QByteArray> lines = buf.left(end).split('\n');
        // The method is the first space-separated word of the request line, e.g. "GET".
        r.method = lines.value(0).split(' ').value(0);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // The buffer is cleared before answering, so a later request on the same socket starts
        // fresh.
        buf.clear();
        requests << r;
        const Answer a = script(r);
        // Appends "Connection: close" and the blank line after the scripted head, so the client
        // does not reuse the socket.
        s->write(a.head + "\r\nConnection: close\r\n\r\n");
        // A HEAD answer carries headers only, even when the script supplies a body.
        if (r.method != "HEAD")
            s->write(a.body);
        // With hold set the socket stays open after the body. A client expecting more bytes then
        // waits until it gives up or is cancelled.
        if (!a.hold)
            s->disconnectFromHost();
    }

    QTcpServer _server;
    QHash<QTcpSocket *, QByteArray> _buffers;
};

} // namespace

// Each test gets a fresh preference store and cache directory from init(). The dev server, and the
// clip bytes read from the source tree, are shared across all tests.
class TestVideoCache : public QObject
{
    Q_OBJECT

private:
    DevServer _server;
    std::unique_ptr<TestPrefs> _prefs;
    std::unique_ptr<QTemporaryDir> _cacheDir;
    QByteArray _clip; // the stand-in's source bytes of kClip

    // Points the cache at the dev server, the test's temporary directory and its preference store.
    // Each call builds an independent VideoCache for the same directory and store.
    std::unique_ptr<VideoCache> cacheFor(const QVariantMap &video)
    {
        VideoCache::Options o;
        o.mediaBaseUrl = _server.baseUrl();
        o.cacheDir = _cacheDir->path();
        o.store = _prefs->store();
        return std::make_unique<VideoCache>(video, o);
    }

    // Runs the download coroutine to completion on a nested event loop, so each test reads the
    // file and store state only after the download has finished.
    void download(VideoCache &cache, const QUrl &url) { QCoro::waitFor(cache._startDownload(url)); }

    // Filters the dev server's request log to one method under "/media/". Requests to other routes
    // do not count.
    QJsonArray mediaRequests(const QString &method)
    {
        QJsonArray out;
        for (const auto &v : _server.requests()) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("method")).toString() == method
                && r.value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/media/")))
                out.append(r);
        }
        return out;
    }

    // Reads the size stored under the cache's total-size key. It is empty when nothing was stored,
    // which tests compare against std::optional.
    std::optional<qint64> storedTotal(const VideoCache &cache)
    {
        return QCoro::waitFor(_prefs->store()->getInt(cache._totalSizeKey()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        // readFile gives an empty array if the source clip is missing. The size check then fails
        // here rather than in every later test.
        _clip = readFile(QStringLiteral(ZV_SOURCE_DIR "/devserver/media/videos/city.mp4"));
        QVERIFY(_clip.size() > 10000);
    }

    // Clears faults and the request log, and replaces the store and directory. A file or total
    // left by one test therefore cannot make the next one look complete.
    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        _prefs = std::make_unique<TestPrefs>();
        _cacheDir = std::make_unique<QTemporaryDir>();
    }

    void derivedNames_data()
    {
        QTest::addColumn<QVariantMap>("video");
        QTest::addColumn<QString>("videoId");
        QTest::addColumn<QString>("url");
        // A numeric id becomes the video id; the network URL is the base URL joined with the
        // root-relative "video_url".
        QTest::newRow("id") << record(7) << "7" << "BASE/media/videos/city.mp4";
        // Without an id, the "video_url" text itself serves as the id.
        QTest::newRow("no id") << record({}, QStringLiteral("/media/v.mp4")) << "/media/v.mp4" << "BASE/media/v.mp4";
        // With neither field the id is "unknown" and there is no network URL.
        QTest::newRow("neither") << record({}, {}) << "unknown" << "";
        // A null id counts as missing, so the id falls back to "video_url".
        QTest::newRow("null id") << record(QVariant::fromValue(nullptr)) << "/media/videos/city.mp4"
                                 << "BASE/media/videos/city.mp4";
        // Only root-relative paths are accepted as URLs. Host-relative, absolute, relative,
        // backslash and non-text values all give an empty URL while the id is kept.
        QTest::newRow("other host") << record(3, QStringLiteral("//evil.example/a.mp4")) << "3" << "";
        QTest::newRow("absolute url") << record(3, QStringLiteral("https://evil.example/a.mp4")) << "3" << "";
        QTest::newRow("relative") << record(3, QStringLiteral("a.mp4")) << "3" << "";
        QTest::newRow("backslash") << record(3, QStringLiteral("/\\evil.example/a.mp4")) << "3" << "";
        QTest::newRow("not text") << record(3, 42) << "3" << "";
    }
    void derivedNames()
    {
        QFETCH(QVariantMap, video);
        QFETCH(QString, videoId);
        QFETCH(QString, url);
        auto cache = cacheFor(video);
        QCOMPARE(cache->_videoId(), videoId);
        QCOMPARE(cache->_totalSizeKey(), QStringLiteral("video_total_") + videoId);
        // "BASE" is replaced by the server's base URL. An expected empty URL stays empty after the
        // replace.
        QCOMPARE(cache->_networkUrl().toString(), url.replace(QStringLiteral("BASE"), _server.baseUrl().toString()));
    }

    // Whatever the id or "video_url" holds, the copy is one file directly inside the cache directory.
    void localPathStaysInCacheDir_data()
    {
        QTest::addColumn<QVariantMap>("video");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("id") << record(12) << "video_12.mp4";
        QTest::newRow("traversal url") << record({}, QStringLiteral("/../../../../tmp/evil")) << "";
        QTest::newRow("dots") << record({}, QStringLiteral("..")) << "";
        QTest::newRow("text id with slash") << record(QStringLiteral("a/../../b")) << "";
    }
    // The parent is compared after canonicalising both sides, so a "..", symlink or slash in the
    // name cannot place the file elsewhere unnoticed.
    void localPathStaysInCacheDir()
    {
        QFETCH(QVariantMap, video);
        QFETCH(QString, fileName);
        auto cache = cacheFor(video);
        const QFileInfo info(cache->_localPath());
        QCOMPARE(QDir(info.absolutePath()).canonicalPath(), QDir(_cacheDir->path()).canonicalPath());
        QVERIFY(info.fileName().startsWith(QStringLiteral("video_")));
        QVERIFY(info.fileName().endsWith(QStringLiteral(".mp4")));
        QVERIFY(!info.fileName().contains(QLatin1Char('/')));
        // Only the plain numeric id has a fixed expected name; the hostile rows check only the
        // name's shape.
        if (!fileName.isEmpty())
            QCOMPARE(info.fileName(), fileName);
        // Two different ids never share a file.
        QVERIFY(VideoCache::safeFileId(QStringLiteral("a/b")) != VideoCache::safeFileId(QStringLiteral("a_b")));
    }

    // The download uses kClip's URL directly, so the test checks where the file lands, not how
    // "video_url" resolves.
    void traversalDownloadWritesInsideCacheDir()
    {
        // No id: the file name comes from "video_url", which tries to climb out.
        auto cache = cacheFor(record({}, QStringLiteral("/media/videos/../videos/city.mp4")));
        download(*cache, _server.baseUrl().resolved(QUrl(kClip)));
        const QStringList files = QDir(_cacheDir->path()).entryList(QDir::Files);
        // Exactly one file must exist in the cache directory, and it must hold the whole clip.
        QCOMPARE(files.size(), 1);
        QCOMPARE(readFile(_cacheDir->filePath(files.first())), _clip);
        QCOMPARE(QFileInfo(cache->_localPath()).absolutePath(), QDir(_cacheDir->path()).absolutePath());
    }

    void isLocalComplete_data()
    {
        QTest::addColumn<int>("fileBytes"); // -1: no file
        QTest::addColumn<qint64>("total");  // -1: none stored
        QTest::addColumn<bool>("complete");
        QTest::newRow("no file") << -1 << qint64(5000) << false;
        // These rows pin the rule: the copy counts as complete only with more than 1024 bytes on
        // disk, a stored total above zero, and a file size at least that total. So 1024 of 1024 is
        // incomplete, while 1025 of 1025 and 3000 of 2000 are complete.
        QTest::newRow("1024 bytes, total 1024") << 1024 << qint64(1024) << false;
        QTest::newRow("1024 bytes, total 100") << 1024 << qint64(100) << false;
        QTest::newRow("1025 bytes, total 1025") << 1025 << qint64(1025) << true;
        QTest::newRow("larger than total") << 3000 << qint64(2000) << true;
        QTest::newRow("smaller than total") << 3000 << qint64(3001) << false;
        QTest::newRow("no total") << 3000 << qint64(-1) << false;
        QTest::newRow("total 0") << 3000 << qint64(0) << false;
    }
    void isLocalComplete()
    {
        QFETCH(int, fileBytes);
        QFETCH(qint64, total);
        QFETCH(bool, complete);
        auto cache = cacheFor(record(5));
        if (fileBytes >= 0)
            writeFile(cache->_localPath(), QByteArray(fileBytes, 'x'));
        if (total >= 0)
            QCoro::waitFor(_prefs->store()->setInt(cache->_totalSizeKey(), total));
        QCOMPARE(QCoro::waitFor(cache->_isLocalComplete()), complete);
    }

    // Starts with no file and no stored total. The expected result is one HEAD probe and one GET
    // without Range, followed by the completion line.
    void firstDownloadWithoutRange()
    {
        ConsoleCapture console;
        auto cache = cacheFor(record(1));
        download(*cache, cache->_networkUrl());
        QCOMPARE(readFile(cache->_localPath()), _clip);
        QCOMPARE(storedTotal(*cache), std::optional<qint64>(_clip.size()));
        const QJsonArray gets = mediaRequests(QStringLiteral("GET"));
        QCOMPARE(gets.size(), 1);
        QVERIFY(!gets[0].toObject()[QStringLiteral("headers")].toObject().contains(QStringLiteral("range")));
        QCOMPARE(mediaRequests(QStringLiteral("HEAD")).size(), 1);
        QVERIFY(console.lines().contains(QStringLiteral("视频缓存完成: ") + cache->_localPath()));
        QVERIFY(QCoro::waitFor(cache->_isLocalComplete()));

        // Complete: the next start sends nothing.
        _server.clearRequests();
        // Once the stored total matches the file, another start sends no GET at all.
        download(*cache, cache->_networkUrl());
        QCOMPARE(mediaRequests(QStringLiteral("GET")).size(), 0);
    }

    // A 5000-byte prefix on disk makes the request "bytes=5000-". The rest is appended, giving the
    // whole clip.
    void resumeAppendsFromFileSize()
    {
        auto cache = cacheFor(record(1));
        writeFile(cache->_localPath(), _clip.left(5000));
        download(*cache, cache->_networkUrl());
        const QJsonArray gets = mediaRequests(QStringLiteral("GET"));
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets[0].toObject()[QStringLiteral("headers")].toObject()[QStringLiteral("range")].toString(),
                 QStringLiteral("bytes=5000-"));
        QCOMPARE(readFile(cache->_localPath()), _clip);
        QCOMPARE(storedTotal(*cache), std::optional<qint64>(_clip.size()));
    }

    // A host that ignores the range answers 200 with the whole file: the file starts over.
    void wholeFileAnswerRewrites()
    {
        // With ignore_range the server answers 200 with the whole clip. The '#' prefix must be
        // replaced, not appended to, for the file to equal the clip.
        _server.fault({{"method", "GET"}, {"path", kClip}, {"ignore_range", true}});
        auto cache = cacheFor(record(1));
        writeFile(cache->_localPath(), QByteArray(5000, '#'));
        download(*cache, cache->_networkUrl());
        QCOMPARE(readFile(cache->_localPath()), _clip);
        QCOMPARE(storedTotal(*cache), std::optional<qint64>(_clip.size()));
    }

    // The connection drops at several offsets; each opening resumes until the copy is complete.
    // (One fault at a time, so that a request Qt resends on its own cannot take the next one.)
    void droppedConnectionsResumeToIdenticalFile()
    {
        // Cumulative sizes after each drop are 700, 4796, 4797 and 13797. These are both the file
        // sizes checked below and the start offsets of the next Range.
        const QList<int> drops{700, 4096, 1, 9000};
        ConsoleCapture console;
        auto cache = cacheFor(record(1));
        qint64 expected = 0;
        for (int i = 0; i < drops.size(); ++i) {
            _server.fault({{"method", "GET"}, {"path", kClip}, {"drop_after_bytes", drops[i]}});
            download(*cache, cache->_networkUrl());
            expected += drops[i];
            QCOMPARE(QFileInfo(cache->_localPath()).size(), expected);
            QVERIFY(!QCoro::waitFor(cache->_isLocalComplete()));
        }
        // Each drop must log exactly one failure line, so a silently retried drop would be caught.
        QCOMPARE(console.joined().count(QStringLiteral("下载失败: ")), drops.size());
        download(*cache, cache->_networkUrl());
        QCOMPARE(readFile(cache->_localPath()), _clip);
        QVERIFY(QCoro::waitFor(cache->_isLocalComplete()));
        QVERIFY(console.contains(QStringLiteral("视频缓存完成: ")));

        QStringList seen;
        for (const auto &v : mediaRequests(QStringLiteral("GET")))
            seen << v.toObject()[QStringLiteral("headers")].toObject()[QStringLiteral("range")].toString();
        // Qt may resend a GET whose connection closed right after the headers; a resent
        // request's answer never reaches the file, so only the sequence of offsets matters.
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        // The first GET has no Range because the file was empty. Each later GET resumes at the
        // previous cumulative size.
        QCOMPARE(seen, (QStringList{QString(), QStringLiteral("bytes=700-"), QStringLiteral("bytes=4796-"),
                                    QStringLiteral("bytes=4797-"), QStringLiteral("bytes=13797-")}));
    }

    void failureStatusKeepsFile()
    {
        // A 503 answer must leave the 3000-byte prefix byte-for-byte unchanged, and must log the
        // status code without a completion line.
        _server.fault({{"method", "GET"}, {"path", kClip}, {"status", 503}, {"body", "busy"}});
        ConsoleCapture console;
        auto cache = cacheFor(record(1));
        writeFile(cache->_localPath(), _clip.left(3000));
        download(*cache, cache->_networkUrl());
        QCOMPARE(readFile(cache->_localPath()), _clip.left(3000));
        QVERIFY(console.contains(QStringLiteral("下载失败: 服务器返回状态码 503")));
        QVERIFY(!console.contains(QStringLiteral("视频缓存完成")));
    }

    // A complete copy whose size was never stored is recognised by the probe, not re-requested.
    void completeFileWithoutStoredTotal()
    {
        auto cache = cacheFor(record(1));
        writeFile(cache->_localPath(), _clip);
        // The file is whole but no total is stored, so it is not yet complete. The download's HEAD
        // probe must store the size and skip the GET.
        QVERIFY(!QCoro::waitFor(cache->_isLocalComplete()));
        download(*cache, cache->_networkUrl());
        QCOMPARE(mediaRequests(QStringLiteral("GET")).size(), 0);
        QCOMPARE(storedTotal(*cache), std::optional<qint64>(_clip.size()));
        QVERIFY(QCoro::waitFor(cache->_isLocalComplete()));
        QCOMPARE(readFile(cache->_localPath()), _clip);
    }

    // Totals the stand-in never sends, from a scripted host.
    void totalSizeRules_data()
    {
        QTest::addColumn<int>("onDisk");
        QTest::addColumn<QByteArray>("headHead");  // HEAD answer
        QTest::addColumn<QByteArray>("getHead");   // GET answer; "%S" = start, "%E" = end
        QTest::addColumn<qint64>("storedTotal");   // -1: none stored
        QTest::addColumn<bool>("identical");
        const QByteArray n = QByteArray::number(15529);
        // A "*" total in Content-Range gives no size, so the total comes from the HEAD
        // Content-Length n. The resumed part completes the file.
        QTest::newRow("star total falls back to probe")
            << 5000 << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: " + n)
            << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %S-%E/*") << qint64(15529) << true;
        // The HEAD fails and the GET gives no length. The file is still written in full, but no
        // total is stored, so it is never complete.
        QTest::newRow("no size anywhere")
            << 0 << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 0") << QByteArray("HTTP/1.1 200 OK")
            << qint64(-1) << true;
        QTest::newRow("no size, resumed")
            << 5000 << QByteArray("HTTP/1.1 405 No\r\nContent-Length: 0")
            << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %S-%E/*") << qint64(-1) << true;
        // Asked for "bytes=5000-", the host claims a part starting at 0. The answer must be
        // refused, leaving the prefix untouched and no total stored, even though the HEAD gave
        // one.
        QTest::newRow("part from the wrong offset is refused")
            << 5000 << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: " + n)
            << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-%E/" + n) << qint64(-1) << false;
    }
    void totalSizeRules()
    {
        QFETCH(int, onDisk);
        QFETCH(QByteArray, headHead);
        QFETCH(QByteArray, getHead);
        QFETCH(qint64, storedTotal);
        QFETCH(bool, identical);
        ScriptedHost host;
        const QByteArray clip = _clip;
        // Captures the row values by reference. That works because download() below finishes
        // before they go out of scope.
        host.script = [&](const ScriptedHost::Request &r) -> ScriptedHost::Answer {
            if (r.method == "HEAD")
                return {headHead, {}};
            qint64 start = 0;
            if (r.headers.contains("range"))
                start = r.headers.value("range").mid(6).chopped(1).toLongLong();
            QByteArray head = getHead;
            head.replace("%S", QByteArray::number(start)).replace("%E", QByteArray::number(clip.size() - 1));
            // Only the wrong-offset row writes "bytes 0-" while a later offset was asked for. It
            // sends the whole clip from the start.
            if (head.contains("bytes 0-"))
                return {head, clip}; // claims offset 0 although asked for more
            return {head, clip.mid(start)};
        };
        auto cache = cacheFor(record(9));
        if (onDisk > 0)
            writeFile(cache->_localPath(), _clip.left(onDisk));
        download(*cache, host.url(kClip));
        // The last request must carry Range "bytes=<onDisk>-" when a prefix exists, and none when
        // the file is empty.
        QCOMPARE(host.requests.last().headers.value("range"),
                 onDisk > 0 ? QByteArray("bytes=") + QByteArray::number(onDisk) + "-" : QByteArray());
        const auto total = this->storedTotal(*cache);
        QCOMPARE(total.value_or(-1), storedTotal);
        QCOMPARE(readFile(cache->_localPath()) == _clip, identical);
        if (!identical)
            QCOMPARE(readFile(cache->_localPath()), _clip.left(onDisk)); // untouched
        // Without a known total the copy is never taken as complete.
        QCOMPARE(QCoro::waitFor(cache->_isLocalComplete()), storedTotal > 0);
    }

    // Cancelled while the body streams: no further write, file closed, no completion line; the
    // next download resumes from what was written.
    void cancelMidBodyThenResume()
    {
        ScriptedHost host;
        const QByteArray clip = _clip;
        host.script = [&](const ScriptedHost::Request &r) -> ScriptedHost::Answer {
            if (r.method == "HEAD")
                return {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(clip.size()), {}};
            return {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(clip.size()), clip.left(6000), true};
        };
        ConsoleCapture console;
        auto first = cacheFor(record(1));
        auto task = first->_startDownload(host.url(kClip));
        // Polls the event loop until exactly the 6000 sent bytes are on disk, so the cancel below
        // lands mid-body.
        QTRY_COMPARE(QFileInfo(first->_localPath()).size(), qint64(6000));

        // A new page for the same video starts its download while the old one is being cancelled.
        auto second = cacheFor(record(1));
        // Destroying the first cache cancels its download. The second one, already started against
        // the dev server, must wait for that, then resume from "bytes=6000-".
        first.reset(); // tear-down cancels
        download(*second, second->_networkUrl());
        // The first task being ready once the second has finished shows that the second waited for
        // the cancelled one.
        QVERIFY(task.isReady());
        QCOMPARE(console.joined().count(QStringLiteral("下载已取消")), 1);
        QCOMPARE(console.joined().count(QStringLiteral("视频缓存完成")), 1);
        const QJsonArray gets = mediaRequests(QStringLiteral("GET"));
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets[0].toObject()[QStringLiteral("headers")].toObject()[QStringLiteral("range")].toString(),
                 QStringLiteral("bytes=6000-"));
        QCOMPARE(readFile(second->_localPath()), _clip);
    }

    void cancelWhileRequestInFlight()
    {
        // With hang, the server never answers, so the cancel happens while the request is still in
        // flight.
        _server.fault({{"method", "GET"}, {"path", kClip}, {"hang", true}});
        ConsoleCapture console;
        auto cache = cacheFor(record(1));
        auto task = cache->_startDownload(cache->_networkUrl());
        // Waits until the server has logged the GET, so the cancel cannot come before the request
        // was sent.
        QTRY_COMPARE(mediaRequests(QStringLiteral("GET")).size(), 1);
        cache->cancelDownload();
        QTRY_VERIFY(task.isReady());
        QVERIFY(console.lines().contains(QStringLiteral("下载已取消")));
        // Since no body arrived, no local file may have been created.
        QVERIFY(!QFileInfo::exists(cache->_localPath()));
    }

    // Two downloads of one file never write it at the same time: the second waits, then finds
    // the copy complete and sends nothing.
    void secondDownloadOfSameFileWaits()
    {
        // Both caches name the same file. Both downloads are started before either is awaited.
        auto a = cacheFor(record(1));
        auto b = cacheFor(record(1));
        auto ta = a->_startDownload(a->_networkUrl());
        auto tb = b->_startDownload(b->_networkUrl());
        // Awaiting only the second task; the first being ready by then shows that the second
        // waited. A single GET proves the second found the copy complete.
        QCoro::waitFor(tb);
        QVERIFY(ta.isReady());
        QCOMPARE(mediaRequests(QStringLiteral("GET")).size(), 1);
        QCOMPARE(readFile(a->_localPath()), _clip);
    }

    void receiveTimeoutEndsDownload()
    {
        _server.fault({{"method", "GET"}, {"path", kClip}, {"hang", true}});
        ConsoleCapture console;
        VideoCache::Options o;
        o.mediaBaseUrl = _server.baseUrl();
        o.cacheDir = _cacheDir->path();
        o.store = _prefs->store();
        // Only this test shortens the receive timeout. A hanging answer then ends the download
        // with a timeout failure after about 300 ms.
        o.receiveTimeoutMs = 300;
        VideoCache cache(record(1), o);
        download(cache, cache._networkUrl());
        // Prints everything captured from the console if the timeout line is missing.
        QVERIFY2(console.contains(QStringLiteral("下载失败: 接收数据超时")), qPrintable(console.joined()));
    }
};

// Runs without a GUI. The core event loop still drives the sockets, timers and coroutines.
QTEST_GUILESS_MAIN(TestVideoCache)
#include "tst_video_cache.moc"
