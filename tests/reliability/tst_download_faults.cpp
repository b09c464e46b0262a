// The video cache's resumable download of a 64 MiB file under faults, against the stand-in:
// 30 connections dropped at random offsets, each opening resuming from the file's end until the
// copy is complete and byte-identical to the source; a host that ignores Range; a 416 for a file
// that is already complete. Needs the keyring (scripts/with-session).
#include "await_task.h"
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "services/video_cache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace zv;

namespace {
constexpr qint64 kSize = 64LL * 1024 * 1024;
constexpr int kDrops = 30;
// Drops stay within the cache's 2 MiB reply buffer, and so 30 of them well inside the file. Past
// that buffer Qt holds received bytes back in its network thread until the reader catches up, and
// a connection that ends in an error discards them: the copy then ends short of the drop by an
// amount that depends on timing (it is still a prefix, and the next opening resumes from it).
constexpr qint64 kMaxDrop = 2LL * 1024 * 1024;
const QString kPath = QStringLiteral("/media/gen/%1.bin").arg(kSize);

QByteArray fileSha256(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// The source's digest, streamed once without faults.
QByteArray sourceSha256(const QUrl &url)
{
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(url)));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { hash.addData(reply->readAll()); });
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 60000) || reply->error() != QNetworkReply::NoError)
        return {};
    hash.addData(reply->readAll());
    return hash.result().toHex();
}
} // namespace

class TestDownloadFaults : public QObject
{
    Q_OBJECT

    test::DevServer _server;
    std::unique_ptr<test::TestPrefs> _prefs;
    std::unique_ptr<QTemporaryDir> _dir;
    QByteArray _sourceSha;

    std::unique_ptr<VideoCache> _cache()
    {
        VideoCache::Options o;
        o.mediaBaseUrl = _server.baseUrl();
        o.cacheDir = _dir->path();
        o.store = _prefs->store();
        o.connectTimeoutMs = 5000;
        o.receiveTimeoutMs = 5000;
        const QVariantMap video{{QStringLiteral("id"), 64}, {QStringLiteral("video_url"), kPath}};
        return std::make_unique<VideoCache>(video, o);
    }

    void _download(VideoCache &cache) { test::await(cache._startDownload(cache._networkUrl()), 120000); }

    QStringList _ranges()
    {
        QStringList out;
        for (const auto &v : _server.requests()) {
            const QJsonObject r = v.toObject();
            if (r.value(QStringLiteral("method")).toString() == QLatin1String("GET") && r.value(QStringLiteral("path")).toString() == kPath)
                out << r.value(QStringLiteral("headers")).toObject().value(QStringLiteral("range")).toString();
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_server.start());
        _sourceSha = sourceSha256(QUrl(_server.baseUrl().toString() + kPath));
        QVERIFY(!_sourceSha.isEmpty());
    }

    void init()
    {
        _server.clearFaults();
        _server.clearRequests();
        _prefs = std::make_unique<test::TestPrefs>();
        _dir = std::make_unique<QTemporaryDir>();
    }

    void thirtyDropsResumeToAnIdenticalCopy()
    {
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("drop offsets seed: %u", seed);
        QRandomGenerator random(seed);
        auto cache = _cache();
        test::ConsoleCapture console;
        qint64 expected = 0;
        QStringList wantedRanges{QString()};
        for (int i = 0; i < kDrops; ++i) {
            const qint64 drop = 1 + qint64(random.bounded(quint32(kMaxDrop)));
            // One fault per opening, so that a request Qt resends on its own cannot take the next.
            _server.fault({{"method", "GET"}, {"path", kPath}, {"drop_after_bytes", drop}});
            _download(*cache);
            expected += drop;
            QCOMPARE(QFileInfo(cache->_localPath()).size(), expected);
            QVERIFY(!test::await(cache->_isLocalComplete()));
            wantedRanges << QStringLiteral("bytes=%1-").arg(expected);
        }
        QCOMPARE(console.joined().count(QStringLiteral("下载失败: ")), kDrops);
        _download(*cache);
        QVERIFY(console.contains(QStringLiteral("视频缓存完成: ") + cache->_localPath()));
        QCOMPARE(QFileInfo(cache->_localPath()).size(), kSize);
        QCOMPARE(fileSha256(cache->_localPath()), _sourceSha);
        QVERIFY(test::await(cache->_isLocalComplete()));

        // Each opening asked for exactly the rest of the file (a resent request repeats one).
        QStringList ranges = _ranges();
        ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
        QCOMPARE(ranges, wantedRanges);
    }

    // Partway through, the host answers the range with the whole file: the copy starts over and
    // still ends identical.
    void hostIgnoringRange()
    {
        auto cache = _cache();
        _server.fault({{"method", "GET"}, {"path", kPath}, {"drop_after_bytes", kMaxDrop - 1000}});
        _download(*cache);
        QCOMPARE(QFileInfo(cache->_localPath()).size(), kMaxDrop - 1000);
        _server.fault({{"method", "GET"}, {"path", kPath}, {"ignore_range", true}});
        _download(*cache);
        QCOMPARE(QFileInfo(cache->_localPath()).size(), kSize);
        QCOMPARE(fileSha256(cache->_localPath()), _sourceSha);
        QVERIFY(test::await(cache->_isLocalComplete()));
    }

    // A complete copy whose size was never stored, and a size probe that fails: the ranged
    // request at the file's end is refused with 416, which proves completion instead of failing.
    void rangeNotSatisfiableForACompleteFile()
    {
        auto cache = _cache();
        _download(*cache);
        QCOMPARE(fileSha256(cache->_localPath()), _sourceSha);
        test::await(_prefs->store()->remove(cache->_totalSizeKey()));
        QVERIFY(!test::await(cache->_isLocalComplete()));

        _server.clearRequests();
        _server.fault({{"method", "HEAD"}, {"path", kPath}, {"status", 500}, {"count", -1}});
        test::ConsoleCapture console;
        _download(*cache);
        QCOMPARE(_ranges(), QStringList{QStringLiteral("bytes=%1-").arg(kSize)});
        QVERIFY(console.contains(QStringLiteral("视频缓存完成: ") + cache->_localPath()));
        QCOMPARE(QFileInfo(cache->_localPath()).size(), kSize);
        QCOMPARE(fileSha256(cache->_localPath()), _sourceSha);
        QCOMPARE(test::await(_prefs->store()->getInt(cache->_totalSizeKey())), std::optional<qint64>(kSize));
    }
};

QTEST_GUILESS_MAIN(TestDownloadFaults)
#include "tst_download_faults.moc"
