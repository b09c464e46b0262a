// The player page, rendered offscreen in the real shell, playing real MP4 files from the
// stand-in (Qt Multimedia decodes them; the GStreamer plugins come from scripts/install-deps).
// tests/data/video/twelve_seconds.mp4: 160x90, 5 fps, 12 s, made with
//   ffmpeg -f lavfi -i testsrc=size=160x90:rate=5:duration=12 -c:v libx264 -crf 40 -g 5 ...
#include "video_session.h"

#include "controllers/video_play_controller.h"
#include "platform/media_backend.h"
#include "services/video_cache.h"

#include <QFile>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
// Builds the record a player page is opened with: the given id and video_url and a fixed title,
// with any extra keys merged over them, so an extra "title" would replace the default one.
QVariantMap record(qint64 id, const QString &videoUrl, const QVariantMap &extra = {})
{
    QVariantMap m{{QStringLiteral("id"), id}, {QStringLiteral("title"), QStringLiteral("测试视频")},
                  {QStringLiteral("video_url"), videoUrl}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}
} // namespace

// Each test opens VideoPlayPage over the home screen, checks it through the page's controller and
// its rendered items, and cleanup returns to the home screen before the next one.
class TestVideoPlayer : public QObject
{
    Q_OBJECT

    QTemporaryDir _media; // what the stand-in serves under /media/
    // Held by pointer because the server can only be built once the temporary directory holds the
    // files it is told to serve with --media-dir.
    std::unique_ptr<DevServer> _server;
    // Made from the server pointer, so it is reset before the server in cleanupTestCase.
    std::unique_ptr<VideoSession> _session;
    // Recreated in init and dropped in cleanup, so lines() only holds what was printed during the
    // current test, e.g. the cache messages checked in networkThenLocalCopy.
    std::unique_ptr<ConsoleCapture> _console;

    QuickDriver &ui() { return _session->driver(); }

    // Returns null both when the push fails and when the page has no child controller named
    // "videoPlayController", so each caller's QVERIFY(player) covers both cases.
    VideoPlayController *open(const QVariantMap &video)
    {
        QQuickItem *page = _session->push(QStringLiteral("VideoPlayPage"), {{QStringLiteral("video"), video}});
        if (!page)
            return nullptr;
        return page->findChild<VideoPlayController *>(QStringLiteral("videoPlayController"));
    }

    // The short qWait lets the event loop process what the pop queued before the next test starts.
    void leave()
    {
        _session->popToHome();
        QTest::qWait(20);
    }

    // Reads the same key the controller saves under, e.g. id 102 gives "video_progress_102",
    // blocking on the coroutine until prefs answer.
    std::optional<qint64> savedPosition(qint64 id)
    {
        return QCoro::waitFor(_session->prefs().getInt(QStringLiteral("video_progress_%1").arg(id)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The videos/ subdirectory makes the copies reachable as /media/videos/city.mp4 and
        // /media/videos/long.mp4, the paths the tests pass as video_url.
        QVERIFY(QDir().mkpath(_media.filePath(QStringLiteral("videos"))));
        QVERIFY(QFile::copy(QStringLiteral(ZV_SOURCE_DIR "/devserver/media/videos/city.mp4"),
                            _media.filePath(QStringLiteral("videos/city.mp4"))));
        QVERIFY(QFile::copy(QStringLiteral(ZV_TEST_DATA_DIR "/video/twelve_seconds.mp4"),
                            _media.filePath(QStringLiteral("videos/long.mp4"))));
        _server = std::make_unique<DevServer>(QStringList{QStringLiteral("--media-dir"), _media.path()});
        QVERIFY(_server->start());
        // Set before the session starts: the 8 s load check leaves room for a slow decoder, and
        // hiding controls after 400 ms lets controlsHideAndToggle see them go within its 3 s wait.
        VideoPlayController::setTimings({/*loadCheckMs*/ 8000, /*hideControlsMs*/ 400, /*restoreDelayMs*/ 50});
        _session = std::make_unique<VideoSession>(_server.get());
        QVERIFY(_session->start());
    }

    void init()
    {
        _server->clearFaults();
        _server->clearRequests();
        // A fresh capture per test, so a message left by an earlier test cannot satisfy a
        // contains() check.
        _console = std::make_unique<ConsoleCapture>();
    }
    void cleanup()
    {
        leave();
        _console.reset();
    }
    void cleanupTestCase()
    {
        _session.reset();
        _server.reset();
    }

    // Qt Multimedia (its QML types and the player's plugin) is loaded with the first player, not
    // at start-up. Runs first: the process keeps a library once loaded.
    void multimediaLoadedWithFirstPlayer()
    {
        // Reads the process's own memory map, so the check works on Linux only and tells whether a
        // library is loaded by a plain substring match.
        const auto mapped = [](const QByteArray &library) {
            // A /proc file has no size: read it to its end.
            QFile maps(QStringLiteral("/proc/self/maps"));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
        };
        // The trailing dot keeps "libQt6Multimedia." from also matching libQt6MultimediaQuick,
        // which has its own entry.
        const QList<QByteArray> libraries{"libQt6MultimediaQuick", "libzelvory_media", "libQt6Multimedia."};
        for (const QByteArray &library : libraries)
            QVERIFY2(!mapped(library), library);
        // Opening any player must map all three libraries, while none was mapped before it.
        QVERIFY(open(record(100, QStringLiteral("/media/videos/long.mp4"))));
        for (const QByteArray &library : libraries)
            QVERIFY2(mapped(library), library);
    }

    // Without the player's plugin the page shows the load failure; "重试" tries the plugin again.
    void missingPluginShowsFailureThenRetry()
    {
        // A plugin path that cannot load leaves the controller with no player object, which the
        // page reports as a load failure.
        MediaBackend::setPluginPath(QStringLiteral("/nonexistent/libzelvory_media.so"));
        VideoPlayController *player = open(record(107, QStringLiteral("/media/videos/long.mp4")));
        QVERIFY(player);
        QVERIFY(ui().waitForText(QStringLiteral("视频加载失败，请稍后重试"), 5000));
        QVERIFY(!player->player());
        QVERIFY(ui().click(QStringLiteral("playerRetry"))); // still missing: the same failure
        QVERIFY(ui().waitForText(QStringLiteral("视频加载失败，请稍后重试"), 5000));
        // With the path cleared the next retry must load the plugin, reach a state with no loading
        // and no error, and then have a player.
        MediaBackend::setPluginPath({});
        QVERIFY(ui().click(QStringLiteral("playerRetry")));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading() && player->errorMessage().isEmpty(), 10000);
        QVERIFY(player->player());
    }

    void formatDuration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // Rows show truncation and the wrap of minutes: 59 900 ms gives 00:59, not 01:00, and 3
        // 725 000 ms is 62 min 5 s, shown as 02:05.
        QTest::newRow("0 s") << qint64(0) << "00:00";
        QTest::newRow("75 s") << qint64(75'000) << "01:15";
        QTest::newRow("3725 s") << qint64(3'725'000) << "02:05";
        QTest::newRow("59.9 s") << qint64(59'900) << "00:59";
    }
    void formatDuration()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(VideoPlayController::_formatDuration(ms), text);
    }

    // First opening streams and fills the cache; the next opening plays the local copy.
    void networkThenLocalCopy()
    {
        // The same map is opened twice, so both openings use one id and one URL and share one
        // cache entry.
        const QVariantMap video = record(101, QStringLiteral("/media/videos/city.mp4"));
        VideoPlayController *player = open(video);
        QVERIFY(player);
        QCOMPARE(ui().text(QStringLiteral("playerTitle")), QStringLiteral("测试视频"));
        QVERIFY(ui().find(QStringLiteral("playerSpinner")));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QCOMPARE(player->errorMessage(), QString());
        QVERIFY(_console->lines().contains(QStringLiteral("使用网络播放，并启动/续传下载")));
        // The relative video_url is resolved against the server's base URL before it is opened.
        QCOMPARE(player->openedSource(), _server->baseUrl().resolved(QUrl(QStringLiteral("/media/videos/city.mp4"))));
        QVERIFY(ui().waitFor(QStringLiteral("playerControls")));
        QTRY_VERIFY_WITH_TIMEOUT(player->duration() > 2000, 5000);
        // city.mp4 lasts between 3 and 4 s, so with the truncation above the label reads 00:03.
        QCOMPARE(ui().text(QStringLiteral("playerDuration")), QStringLiteral("00:03"));
        const QString localPath = player->cache()->_localPath();
        QTRY_VERIFY_WITH_TIMEOUT(_console->lines().contains(QStringLiteral("视频缓存完成: ") + localPath), 10000);
        QFile copy(localPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QFile source(_media.filePath(QStringLiteral("videos/city.mp4")));
        QVERIFY(source.open(QIODevice::ReadOnly));
        // The cached copy must match the served file byte for byte, not merely exist.
        QCOMPARE(copy.readAll(), source.readAll());

        QVERIFY(ui().click(QStringLiteral("playerBackButton")));
        QTRY_COMPARE(_session->depth(), 1);

        // Cleared so the local-cache message can only come from the second opening.
        _console->clear();
        player = open(video);
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QCOMPARE(player->errorMessage(), QString());
        QVERIFY(_console->lines().contains(QStringLiteral("使用本地缓存播放")));
        QCOMPARE(player->openedSource(), QUrl::fromLocalFile(localPath));
    }

    // A saved position over 5 s is restored once the first picture is there; leaving saves.
    void restoresAndSavesPosition()
    {
        // 6000 ms is over the 5 s threshold, so it is restored.
        QCoro::waitFor(_session->prefs().setInt(QStringLiteral("video_progress_102"), 6000));
        VideoPlayController *player = open(record(102, QStringLiteral("/media/videos/long.mp4")));
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(player->player()->position() >= 6000, 5000);
        // Below 11 000 ms in a 12 s file, so the position came from the restore and not from
        // playing to the end.
        QVERIFY(player->position() < 11000);
        QTRY_VERIFY_WITH_TIMEOUT(player->position() >= 6500, 5000); // and it plays on from there
        QVERIFY(ui().click(QStringLiteral("playerBackButton")));
        QTRY_COMPARE(_session->depth(), 1);
        // Leaving by the back button wrote the newer position over the 6000 ms that was stored.
        QVERIFY(savedPosition(102).value_or(0) >= 6500);
    }

    void shortPlayKeepsEarlierPosition()
    {
        // Stored below the 5 s threshold.
        QCoro::waitFor(_session->prefs().setInt(QStringLiteral("video_progress_103"), 3000)); // not restorable
        VideoPlayController *player = open(record(103, QStringLiteral("/media/videos/long.mp4")));
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QTest::qWait(300);
        QVERIFY(player->player()->position() < 3000); // 3000 ms is not restored
        _session->pop(); // leaving by any way saves; a position under 5 s does not overwrite
        QTRY_COMPARE(_session->depth(), 1);
        // The stored value is still exactly 3000 ms.
        QCOMPARE(savedPosition(103), std::optional<qint64>(3000));
    }

    void missingFileShowsFailure_data()
    {
        QTest::addColumn<QString>("videoUrl");
        QTest::newRow("404") << "/media/videos/missing.mp4";
        // A scheme-relative URL that names another host.
        QTest::newRow("other host") << "//127.0.0.2/media/videos/city.mp4";
        QTest::newRow("no path") << "";
    }
    void missingFileShowsFailure()
    {
        QFETCH(QString, videoUrl);
        VideoPlayController *player = open(record(104, videoUrl));
        QVERIFY(player);
        QVERIFY(ui().waitForText(QStringLiteral("视频加载失败，请稍后重试"), 10000));
        QVERIFY(ui().find(QStringLiteral("playerRetry")));
        // On failure the page shows the retry button instead of the video area.
        QVERIFY(!ui().find(QStringLiteral("playerVideoArea")));
        if (videoUrl.startsWith(QStringLiteral("//")))
            QCOMPARE(player->openedSource(), QUrl()); // never sent anywhere
    }

    // No picture within the (shortened) check: time-out text; "重试" reopens and plays.
    void loadCheckTimesOutThenRetry()
    {
        // The original timings are kept and set back before the retry, so the reopen gets the full
        // 8 s check instead of 300 ms.
        auto t = VideoPlayController::timings();
        VideoPlayController::setTimings({300, t.hideControlsMs, t.restoreDelayMs});
        // Makes the server hang on long.mp4, so no picture arrives before the 300 ms check; the
        // fault is cleared before the retry so the reopen can load.
        _server->fault({{"method", "GET"}, {"path", "/media/videos/long.mp4"}, {"hang", true}, {"count", -1}});
        VideoPlayController *player = open(record(105, QStringLiteral("/media/videos/long.mp4")));
        QVERIFY(player);
        QVERIFY(ui().waitForText(QStringLiteral("视频加载超时，请稍后重试"), 5000));
        VideoPlayController::setTimings(t);
        _server->clearFaults();
        QVERIFY(ui().click(QStringLiteral("playerRetry")));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading() && player->errorMessage().isEmpty(), 10000);
        QVERIFY(ui().find(QStringLiteral("playerVideoArea")));
    }

    // Controls hide after the (shortened) delay; a tap shows them, a second tap hides at once.
    void controlsHideAndToggle()
    {
        VideoPlayController *player = open(record(106, QStringLiteral("/media/videos/long.mp4"),
                                                  {{QStringLiteral("description"), QStringLiteral("  \n ")}}));
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QVERIFY(ui().find(QStringLiteral("playerControls")));
        QVERIFY(!ui().find(QStringLiteral("playerDescription"))); // blank description: no text
        QVERIFY(ui().waitGone(QStringLiteral("playerControls"), 3000));
        QVERIFY(ui().click(QStringLiteral("playerVideoArea")));
        QVERIFY(ui().waitFor(QStringLiteral("playerControls"), 1000));
        // A tap that shows the controls also starts the hide countdown; the next tap hides them
        // and stops it.
        QVERIFY(player->isHideTimerActive());
        QVERIFY(ui().click(QStringLiteral("playerVideoArea")));
        QVERIFY(!ui().find(QStringLiteral("playerControls")));
        QVERIFY(!player->isHideTimerActive());

        // Play/pause pauses, and restarts the countdown.
        QVERIFY(ui().click(QStringLiteral("playerVideoArea")));
        // The first tap showed the controls again, so the play/pause button can be clicked.
        QVERIFY(ui().click(QStringLiteral("playerPlayPause")));
        QTRY_VERIFY(!player->isPlaying());
        QVERIFY(player->isHideTimerActive());
    }

    // A position tick notifies the position alone (the slider and the time labels), not the
    // page's other bound properties.
    void positionTicksAlone()
    {
        VideoPlayController *player = open(record(108, QStringLiteral("/media/videos/long.mp4")));
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading() && player->isPlaying(), 10000);
        // Waiting until the controls have hidden keeps their change out of the spies that follow.
        QTRY_VERIFY_WITH_TIMEOUT(!player->showControls(), 3000);
        QSignalSpy positions(player, &VideoPlayController::positionChanged);
        QSignalSpy others(player, &VideoPlayController::changed);
        QTRY_VERIFY_WITH_TIMEOUT(positions.size() >= 3, 5000);
        // Three or more position ticks without a single changed signal.
        QCOMPARE(others.size(), 0);

        player->togglePlay();
        QTRY_VERIFY(!player->isPlaying());
        QVERIFY(player->position() > 0);
        // After pausing, the slider and the position label agree with the controller's own values.
        QCOMPARE(ui().find(QStringLiteral("playerSlider"), false)->property("value").toDouble(), player->sliderValue());
        QCOMPARE(QuickDriver::textOf(ui().find(QStringLiteral("playerPosition"), false)), player->positionText());
    }

    void descriptionAndTitleFallback()
    {
        // Id 107 is reused here; removing the title checks the page's default title.
        QVariantMap video = record(107, QStringLiteral("/media/videos/long.mp4"),
                                   {{QStringLiteral("description"), QStringLiteral("清晨山谷里翻涌的云海。")}});
        video.remove(QStringLiteral("title"));
        VideoPlayController *player = open(video);
        QVERIFY(player);
        QCOMPARE(ui().text(QStringLiteral("playerTitle")), QStringLiteral("视频播放"));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isLoading(), 10000);
        QCOMPARE(ui().text(QStringLiteral("playerDescription")), QStringLiteral("清晨山谷里翻涌的云海。"));
        // A serif face that has the Chinese glyphs, really installed (not a fallback).
        const QFont font = ui().find(QStringLiteral("playerDescription"))->property("font").value<QFont>();
        // Compared by the family actually resolved, so a fallback font fails the test.
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Noto Serif CJK SC"));
    }
};

QTEST_MAIN(TestVideoPlayer)
#include "tst_video_player.moc"
