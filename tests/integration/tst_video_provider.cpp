// The video catalogue against the stand-in: order, price split, purchases, failures, snapshot.
#include "devserver_fixture.h"
#include "test_prefs.h"

#include "providers/video_provider.h"
#include "services/api_service.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace zv;
using namespace zv::test;

namespace {
// Collects the "id" of each record map in list order, so one QCOMPARE checks both membership and
// order; a record without an "id" key yields 0.
QList<qint64> ids(const QVariantList &records)
{
    QList<qint64> out;
    for (const QVariant &r : records)
        out << r.toMap().value(QStringLiteral("id")).toLongLong();
    return out;
}
// Converts plain variants, such as the entries of purchasedVideoIds, to integers for comparison;
// an entry that is not a number becomes 0.
QList<qint64> numbers(const QVariantList &values)
{
    QList<qint64> out;
    for (const QVariant &v : values)
        out << v.toLongLong();
    return out;
}
} // namespace

// Each test gets a new preference store, ApiService and VideoProvider from init, while a single
// DevServer serves the whole case and is reset before every test.
class TestVideoProvider : public QObject
{
    Q_OBJECT

    DevServer _server;
    // Replaced in init, so a snapshot stored by one test is not seen by the next test's provider.
    std::unique_ptr<TestPrefs> _prefs;
    std::unique_ptr<ApiService> _api;
    // Declared last, so at destruction it goes first, before the ApiService and the preference
    // store it was built on.
    std::unique_ptr<VideoProvider> _provider;

    // Runs the event loop until the load coroutine has finished, whether it succeeded or failed,
    // so the assertions that follow see the settled state.
    void load() { QCoro::waitFor(_provider->loadVideosAndWait()); }

    // Makes the server answer the list route with this JSON text and status instead of its seeded
    // catalogue; the status defaults to 200 and the body is always labelled as JSON.
    void answerList(const QByteArray &jsonText, int status = 200)
    {
        _server.fault({{"method", "GET"}, {"path", "/api/videos/list"}, {"status", status},
                       {"body", QString::fromUtf8(jsonText)}, {"content_type", "application/json"}});
    }

    // Reads the "video_cache" entry from the store; nullopt means the provider has not written
    // one.
    std::optional<QString> snapshot() { return QCoro::waitFor(_prefs->store()->getString(QStringLiteral("video_cache"))); }

private Q_SLOTS:
    // Started once for the whole case; if it fails, every test is skipped.
    void initTestCase() { QVERIFY(_server.start()); }

    // The server reset comes first, so faults and purchases from an earlier test cannot reach this
    // one's requests.
    void init()
    {
        _server.reset();
        _prefs = std::make_unique<TestPrefs>();
        _api = std::make_unique<ApiService>();
        // The preference store is attached before init points the service at the server's base
        // URL.
        _api->setPreferenceStore(_prefs->store());
        _api->init(_server.baseUrl());
        _provider = std::make_unique<VideoProvider>(_api.get(), _prefs->store());
    }

    // Uses the server's seeded catalogue. Before any load nothing counts as purchased.
    void seededCatalogueNewestFirst()
    {
        QVERIFY(!_provider->isVideoPurchased(1));
        QSignalSpy changed(_provider.get(), &VideoProvider::changed);
        // loadVideos only starts the load: it returns with isLoading true after one changed
        // signal, and the second changed comes when the load ends, for a count of 1 and then 2.
        _provider->loadVideos();
        QVERIFY(_provider->isLoading());
        QCOMPARE(changed.size(), 1);
        // The spy is created after loadVideos has returned. This only works because loadFinished
        // comes from a later event-loop turn, which wait() then runs.
        QSignalSpy finished(_provider.get(), &VideoProvider::loadFinished);
        QVERIFY(finished.wait());
        QCOMPARE(changed.size(), 2);
        QVERIFY(!_provider->isLoading());
        QCOMPARE(_provider->errorMessage(), QString());
        // 2024-06-01 before 2024-05-01, and so on.
        QCOMPARE(ids(_provider->freeVideos()), (QList<qint64>{2, 1}));
        // Paid videos are ordered newest first as well.
        QCOMPARE(ids(_provider->paidVideos()), (QList<qint64>{5, 4, 3}));
        // No Authorization header is set on this client, so the list comes back with nothing
        // purchased.
        QVERIFY(_provider->purchasedVideoIds().isEmpty());
    }

    // The price decides the list. A price of 0, 0.0, no price, or null means free. Any other
    // number means paid, including 0.01 and even -1. So ids 1 to 4 are free and 5 to 8 are paid.
    void priceSplitAndPurchases()
    {
        answerList(R"({"items": [
            {"id": 1, "price": 0, "created_at": "2024-01-01T00:00:00Z"},
            {"id": 2, "price": 0.0, "created_at": "2024-01-02T00:00:00Z", "is_purchased": true},
            {"id": 3, "created_at": "2024-01-03T00:00:00Z"},
            {"id": 4, "price": null, "created_at": "2024-01-04T00:00:00Z", "is_purchased": null},
            {"id": 5, "price": 0.01, "created_at": "2024-01-05T00:00:00Z", "is_purchased": true},
            {"id": 6, "price": -1, "created_at": "2024-01-06T00:00:00Z", "is_purchased": false},
            {"id": 7, "price": 12, "created_at": "2024-05-01T10:00:00", "is_owner": true, "extra": [1]},
            {"id": 8, "price": 9.9, "created_at": "2024-06-01T09:00:00"}
        ]})");
        load();
        QCOMPARE(_provider->errorMessage(), QString());
        // Within each list the newest created_at comes first. Ids 7 and 8 carry no zone suffix and
        // still sort 8 before 7.
        QCOMPARE(ids(_provider->freeVideos()), (QList<qint64>{4, 3, 2, 1}));
        QCOMPARE(ids(_provider->paidVideos()), (QList<qint64>{8, 7, 6, 5}));
        // Only ids 2 and 5 have is_purchased true; null, false or a missing flag all count as not
        // purchased. They come out 5 then 2, newest first, and free and paid records are mixed.
        QCOMPARE(numbers(_provider->purchasedVideoIds()), (QList<qint64>{5, 2}));
        QVERIFY(_provider->isVideoPurchased(2));
        QVERIFY(!_provider->isVideoPurchased(1));
        // Records are kept as received, unknown keys included.
        const QVariantMap seven = _provider->paidVideos().at(1).toMap();
        QCOMPARE(seven.value(QStringLiteral("extra")).toList().size(), 1);
        // The integral price 12 reads back as a LongLong variant, not a double.
        QCOMPARE(seven.value(QStringLiteral("price")).typeId(), int(QMetaType::LongLong));
    }

    // The purchase is recorded on the server for this user. With the bearer token set, the list
    // request is made as that user, so the purchased id comes from the server's per-user state and
    // not from hand-written JSON.
    void purchaseOfLoggedInAccount()
    {
        const QString token = _server.registerUser(QStringLiteral("buyer@zelvory.test"));
        QVERIFY(!token.isEmpty());
        _server.admin(QStringLiteral("purchase"), {{"email", "buyer@zelvory.test"}, {"video_id", 3}});
        // The header goes on the http client of the same ApiService the provider was built on, so
        // the provider's list request carries it.
        _api->httpClient()->setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
        load();
        QCOMPARE(numbers(_provider->purchasedVideoIds()), (QList<qint64>{3}));
        QVERIFY(_provider->isVideoPurchased(3));
    }

    // Three shapes of an empty catalogue: an empty array, no "items" key, and "items": null. Each
    // one must count as a successful, empty result.
    void emptyCatalogues_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray(R"({"items": []})");
        QTest::newRow("absent") << QByteArray(R"({})");
        QTest::newRow("null") << QByteArray(R"({"items": null})");
    }
    void emptyCatalogues()
    {
        QFETCH(QByteArray, body);
        // The seeded load comes first, so the emptiness checked later shows that the lists were
        // replaced, not merely never filled.
        load();
        QVERIFY(!_provider->freeVideos().isEmpty());
        answerList(body);
        load();
        // An empty catalogue is not an error: the message stays empty.
        QCOMPARE(_provider->errorMessage(), QString());
        QVERIFY(_provider->freeVideos().isEmpty());
        QVERIFY(_provider->paidVideos().isEmpty());
        QVERIFY(_provider->purchasedVideoIds().isEmpty());
    }

    // Failures keep the lists of the last success and the stored snapshot.
    void failuresKeepPreviousLists_data()
    {
        // The expected message is a prefix only, since the server's detail or a reason may follow
        // it.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        // A 204 reply has no body. It is set up through a separate fault call, because answerList
        // always sends a JSON content type.
        QTest::newRow("204") << 204 << QByteArray() << "加载失败: 204";
        QTest::newRow("401") << 401 << QByteArray(R"({"detail": "未登录"})") << "网络错误: 服务器返回状态码 401";
        QTest::newRow("500") << 500 << QByteArray(R"({"detail": "boom"})") << "网络错误: 服务器返回状态码 500";
        // The next five rows are all HTTP 200 but wrongly shaped: a non-object body, a non-array
        // items, a non-object record, a price as text, or is_purchased as text. Each one gives the
        // format-error prefix.
        QTest::newRow("body not an object") << 200 << QByteArray(R"([1, 2])") << "网络错误: 数据格式错误";
        QTest::newRow("items not an array") << 200 << QByteArray(R"({"items": "x"})") << "网络错误: 数据格式错误";
        QTest::newRow("record not an object") << 200 << QByteArray(R"({"items": [3]})") << "网络错误: 数据格式错误";
        QTest::newRow("price as text") << 200 << QByteArray(R"({"items": [{"id": 1, "price": "9.9"}]})")
                                       << "网络错误: 数据格式错误";
        QTest::newRow("is_purchased as text")
            << 200 << QByteArray(R"({"items": [{"id": 1, "is_purchased": "yes"}]})") << "网络错误: 数据格式错误";
    }
    // A successful load first captures the lists and the stored snapshot. Then one failing load
    // must leave all three exactly as they were.
    void failuresKeepPreviousLists()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        load();
        const QVariantList free = _provider->freeVideos();
        const QVariantList paid = _provider->paidVideos();
        const auto stored = snapshot();
        QVERIFY(stored.has_value());

        // An empty body takes this branch, which sends "" with no JSON content type.
        if (body.isEmpty())
            _server.fault({{"method", "GET"}, {"path", "/api/videos/list"}, {"status", status}, {"body", ""}});
        else
            answerList(body, status);
        load();
        // QVERIFY2 prints the actual message when the prefix does not match.
        QVERIFY2(_provider->errorMessage().startsWith(message), qPrintable(_provider->errorMessage()));
        QVERIFY(!_provider->isLoading());
        QCOMPARE(_provider->freeVideos(), free);
        QCOMPARE(_provider->paidVideos(), paid);
        // The snapshot is compared as an optional, so a failed load may neither rewrite it nor
        // remove it.
        QCOMPARE(snapshot(), stored);

        // The next successful load clears the text.
        load();
        // This load is expected to reach the seeded catalogue, and success resets the message to
        // empty.
        QCOMPARE(_provider->errorMessage(), QString());
    }

    // The server closes the connection without writing a single byte of the reply.
    void connectionFailure()
    {
        _server.fault({{"method", "GET"}, {"path", "/api/videos/list"}, {"drop_after_bytes", 0}});
        load();
        QVERIFY2(_provider->errorMessage().startsWith(QStringLiteral("网络错误: ")), qPrintable(_provider->errorMessage()));
        // The prefix "网络错误: " is 6 characters, four characters, a colon and a space, so a length
        // above 6 shows that some reason text follows it.
        QVERIFY(_provider->errorMessage().size() > 6);
    }

    // The raw text is checked because QJsonObject::keys() always returns keys sorted. Since
    // "free", "paid", "purchased" is also alphabetical, the keys() comparison alone would pass in
    // any written order. The startsWith, indexOf and endsWith checks are what pin the order.
    void snapshotHasThreeMembersInOrder()
    {
        _server.registerUser(QStringLiteral("snap@zelvory.test"));
        answerList(R"({"items": [
            {"id": 1, "price": 0, "created_at": "2024-01-01T00:00:00Z", "is_purchased": true},
            {"id": 2, "price": 9.9, "created_at": "2024-02-01T00:00:00Z"}]})");
        load();
        const auto text = snapshot();
        QVERIFY(text.has_value());
        QVERIFY2(text->startsWith(QStringLiteral("{\"free\":[")), qPrintable(*text));
        QVERIFY(text->indexOf(QStringLiteral("\"paid\":[")) > text->indexOf(QStringLiteral("\"free\":[")));
        QVERIFY(text->endsWith(QStringLiteral("\"purchased\":[1]}")));
        const QJsonObject o = QJsonDocument::fromJson(text->toUtf8()).object();
        QCOMPARE(o.keys(), (QStringList{"free", "paid", "purchased"}));
        QCOMPARE(o[QStringLiteral("free")].toArray()[0].toObject()[QStringLiteral("id")].toInt(), 1);
        // 9.9 is written and parsed back as the same double, so an exact comparison holds.
        QCOMPARE(o[QStringLiteral("paid")].toArray()[0].toObject()[QStringLiteral("price")].toDouble(), 9.9);
    }

    void diagnosticListing()
    {
        answerList(R"({"items": [{"id": 4, "title": "星空", "price": 12.5, "is_purchased": false,
                                  "video_url": "/v.mp4", "created_at": "2024-01-01T00:00:00Z"}]})");
        // The capture starts before the load so that the provider's printed listing is recorded.
        ConsoleCapture console;
        load();
        const QStringList lines = console.lines();
        const int start = lines.indexOf(QStringLiteral("📦 ===== 视频列表数据 ====="));
        QVERIFY(start >= 0);
        // One record gives 10 lines: a header, seven fields, a separator and a count footer. The
        // seven fields are id, title, author, video_url, cover_url, price and is_purchased;
        // created_at is not printed. The missing author and cover_url print as null.
        QCOMPARE(lines.mid(start, 10),
                 (QStringList{"📦 ===== 视频列表数据 =====", "📦 id: 4", "📦 title: 星空", "📦 author: null",
                              "📦 video_url: /v.mp4", "📦 cover_url: null", "📦 price: 12.5",
                              "📦 is_purchased: false", "📦 ----------------------", "📦 ===== 共 1 条 ====="}));
    }
};

// Builds a QCoreApplication-based main without a GUI, enough for the event loop, sockets and
// timers these tests use.
QTEST_GUILESS_MAIN(TestVideoProvider)
#include "tst_video_provider.moc"
