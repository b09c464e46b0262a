// The version check against the backend stand-in.
#include "devserver_fixture.h"
#include "services/update_service.h"
#include "test_prefs.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace zv;

// Registers std::optional<bool> so that it can serve as a QTest data column.
Q_DECLARE_METATYPE(std::optional<bool>)

class TestUpdateCheck : public QObject
{
    Q_OBJECT

    test::DevServer _server;

private Q_SLOTS:
    // One dev server serves every row, and each row resets it.
    void initTestCase() { QVERIFY(_server.start()); }

    void check_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QJsonObject>("publish");   // admin "publish" arguments, empty: none
        QTest::addColumn<QString>("installed");     // stored "installed_version", empty: none
        QTest::addColumn<QJsonObject>("fault");     // on the version route, empty: none
        QTest::addColumn<std::optional<bool>>("hasUpdate"); // none: no result
        QTest::addColumn<QString>("line");          // expected console line (prefix)
        QTest::addColumn<bool>("requested");

        // Publishes a package for a platform and version through the admin route, always with a
        // size of 4096 bytes.
        const auto publish = [](const char *platform, const char *version) {
            return QJsonObject{{"platform", platform}, {"version", version}, {"size", 4096}};
        };
        // Builds a fault that replaces the version route's answer with the given status and body,
        // which lets a row feed in malformed answers.
        const auto answer = [](QJsonValue status, QJsonValue body) {
            return QJsonObject{{"path", "/api/downloads/version"}, {"status", status}, {"body", body}};
        };
        const std::optional<bool> none;
        // With nothing stored, the installed version is 1.0.1 (check() expects that console line),
        // so 1.0.2 is newer.
        QTest::newRow("newer") << "windows" << publish("windows", "1.0.2") << "" << QJsonObject{}
                               << std::optional(true) << "✅ 有新版本！" << true;
        // "1.1" must count as newer than 1.0.1 even though it has fewer version parts.
        QTest::newRow("newer on android") << "android" << publish("android", "1.1") << "" << QJsonObject{}
                                          << std::optional(true) << "✅ 有新版本！" << true;
        // A published version equal to the installed one gives a result with hasUpdate false, not
        // an empty result.
        QTest::newRow("equal") << "windows" << publish("windows", "1.0.1") << "" << QJsonObject{}
                               << std::optional(false) << "✅ 已是最新版本" << true;
        // The stored installed_version, 1.0.2 here, overrides the 1.0.1 default, so the same 1.0.2
        // release is not an update.
        QTest::newRow("stored version is current") << "macos" << publish("macos", "1.0.2") << "1.0.2" << QJsonObject{}
                                                   << std::optional(false) << "✅ 已是最新版本" << true;
        // A 204 gives no result and only a warning line, unlike the error rows below.
        QTest::newRow("204") << "windows" << publish("windows", "1.0.2") << ""
                             << QJsonObject{{"path", "/api/downloads/version"}, {"status", 204}}
                             << none << "⚠️ 获取版本信息失败: 204" << true;
        // Nothing is published, so the server's own 404 is reported.
        QTest::newRow("404, nothing published") << "windows" << QJsonObject{} << "" << QJsonObject{} << none
                                                << "❌ 检查更新失败: 服务器返回状态码 404" << true;
        QTest::newRow("missing version") << "windows" << QJsonObject{} << ""
                                         << answer(200, QJsonObject{{"download_url", "http://x/p.zip"}}) << none
                                         << "❌ 检查更新失败: 数据格式错误: 缺少字段 \"version\"" << true;
        QTest::newRow("version not text") << "windows" << QJsonObject{} << "" << answer(200, QJsonObject{{"version", 2}})
                                          << none << "❌ 检查更新失败: 数据格式错误: 字段 \"version\" 应为文本" << true;
        QTest::newRow("force_update not bool") << "windows" << QJsonObject{} << ""
                                               << answer(200, QJsonObject{{"version", "1.0.2"}, {"force_update", "yes"}})
                                               << none << "❌ 检查更新失败: 数据格式错误: 字段 \"force_update\"" << true;
        QTest::newRow("release_notes not text") << "windows" << QJsonObject{} << ""
                                                << answer(200, QJsonObject{{"version", "1.0.2"}, {"release_notes", 1}})
                                                << none << "❌ 检查更新失败: 数据格式错误: 字段 \"release_notes\"" << true;
        QTest::newRow("not an object") << "windows" << QJsonObject{} << "" << answer(200, QJsonArray{1, 2}) << none
                                       << "❌ 检查更新失败: 数据格式错误: 版本信息 不是 JSON 对象" << true;
        // The route hangs. check() lowers both timeouts to 300, so this row ends quickly with the
        // receive timeout.
        QTest::newRow("silent server") << "windows" << publish("windows", "1.0.2") << ""
                                       << QJsonObject{{"path", "/api/downloads/version"}, {"hang", true}} << none
                                       << "❌ 检查更新失败: 接收数据超时" << true;
        // The unknown platform and iOS are skipped before any request, so requested is false and
        // the request count must be zero.
        QTest::newRow("unknown") << "unknown" << publish("unknown", "1.0.2") << "" << QJsonObject{} << none
                                 << "⚠️ 未知平台，跳过更新检查" << false;
        QTest::newRow("ios") << "ios" << publish("ios", "1.0.2") << "" << QJsonObject{} << none
                             << "🍎 iOS 平台，跳过更新检查" << false;
    }

    void check()
    {
        QFETCH(QString, platform);
        QFETCH(QJsonObject, publish);
        QFETCH(QString, installed);
        QFETCH(QJsonObject, fault);
        QFETCH(std::optional<bool>, hasUpdate);
        QFETCH(QString, line);
        QFETCH(bool, requested);

        // Clears what earlier rows published, faulted and recorded, so the request count below
        // covers only this row.
        _server.reset();
        test::TestPrefs prefs;
        if (!installed.isEmpty())
            QCoro::waitFor(prefs->setString(QStringLiteral("installed_version"), installed));
        QJsonObject published;
        if (!publish.isEmpty())
            published = _server.admin(QStringLiteral("publish"), publish);
        if (!fault.isEmpty())
            _server.fault(fault);

        UpdateService service(_server.baseUrl());
        service.setPlatform(platform);
        service.setTimeouts(300, 300); // the silent server row
        test::ConsoleCapture console;
        const auto result = QCoro::waitFor(service.checkForUpdate());

        // On failure, QVERIFY2 prints the whole captured console, so the missing line can be
        // found.
        QVERIFY2(console.contains(line), qPrintable(console.joined()));
        // A result must exist exactly for the rows that give hasUpdate a value.
        QCOMPARE(result.has_value(), hasUpdate.has_value());
        if (result)
            QCOMPARE(result->hasUpdate, *hasUpdate);

        const QJsonArray requests = _server.requests();
        QCOMPARE(requests.size(), requested ? 1 : 0);
        if (requested) {
            const QJsonObject request = requests.first().toObject();
            QCOMPARE(request.value("path").toString(), QStringLiteral("/api/downloads/version"));
            // The query carries the platform and nothing else.
            QCOMPARE(request.value("query").toObject(), (QJsonObject{{"platform", platform}}));
            const QStringList headerNames = request.value("headers").toObject().keys();
            // Header names are compared without regard to case, so no spelling of Authorization
            // may be sent.
            for (const QString &name : headerNames)
                QVERIFY2(name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) != 0, "no authorization");
        }

        if (result && result->hasUpdate) {
            QCOMPARE(result->version, publish.value("version").toString());
            QCOMPARE(result->downloadUrl, published.value("download_url").toString());
            QCOMPARE(result->sha256, published.value("sha256").toString());
            // publish sets neither release notes nor force_update, so these keep their empty and
            // false values.
            QCOMPARE(result->releaseNotes, QString());
            QCOMPARE(result->forceUpdate, false);
            QVERIFY(console.contains(QStringLiteral("📡 远端版本: ") + *result->version));
            QVERIFY(console.contains(QStringLiteral("📱 已安装版本: 1.0.1")));
        } else if (result) {
            QCOMPARE(result->version, std::nullopt);
            QCOMPARE(result->downloadUrl, std::nullopt);
        }
    }

    // The optional fields of an update answer, as the server sends them.
    void resultFields_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("downloadUrl");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<bool>("force");
        // Absent and null optional fields both end up as empty text and false.
        QTest::newRow("absent") << QJsonObject{{"version", "1.0.2"}} << "" << "" << false;
        QTest::newRow("null") << QJsonObject{{"version", "1.0.2"}, {"download_url", QJsonValue::Null},
                                             {"release_notes", QJsonValue::Null}, {"force_update", QJsonValue::Null}}
                              << "" << "" << false;
        QTest::newRow("set") << QJsonObject{{"version", "1.0.2"}, {"download_url", "http://h/p.zip"},
                                            {"release_notes", "修复若干问题"}, {"force_update", true}}
                             << "http://h/p.zip" << "修复若干问题" << true;
        // An empty version string still counts as an update, as resultFields requires of every
        // row.
        QTest::newRow("empty version is newer") << QJsonObject{{"version", ""}} << "" << "" << false;
    }

    void resultFields()
    {
        QFETCH(QJsonObject, body);
        QFETCH(QString, downloadUrl);
        QFETCH(QString, notes);
        QFETCH(bool, force);
        _server.reset();
        // The fault supplies the whole 200 answer, so no package needs publishing.
        _server.fault({{"path", "/api/downloads/version"}, {"status", 200}, {"body", body}});
        test::TestPrefs prefs;
        UpdateService service(_server.baseUrl());
        service.setPlatform(QStringLiteral("windows"));
        const auto result = QCoro::waitFor(service.checkForUpdate());
        // Every row must report an update, because the field checks below only apply to one.
        QVERIFY(result && result->hasUpdate);
        QCOMPARE(result->version, body.value("version").toString());
        QCOMPARE(result->downloadUrl, downloadUrl);
        QCOMPARE(result->releaseNotes, notes);
        QCOMPARE(result->forceUpdate, force);
        // None of the bodies carries sha256, so it stays unset.
        QCOMPARE(result->sha256, std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
