// Decoding of the account records: defaults, wrong types, unknown keys.
#include "models/auth_models.h"
#include "models/json_reader.h"

#include <QJsonDocument>
#include <QTest>

using namespace zv;

namespace {
// Turns JSON text into the QVariant tree the decoders take: an object body becomes a map and an
// array body a list, so the rows below can feed non-object shapes too.
QVariant parse(const char *json) { return QJsonDocument::fromJson(json).toVariant(); }
} // namespace

// Each case parses a body, hands it to TokenResponse::fromJson or UserInfoResponse::fromJson, and
// either checks every field or expects json::FormatError.
class TestAuthModels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The full body also carries an unknown "extra" key holding a list; the decoder must ignore it
    // rather than reject the body.
    void tokenResponseReadsFieldsAndDefaults()
    {
        const auto full = TokenResponse::fromJson(parse(
            R"({"access_token":"abc","token_type":"Bearer","expires_in_days":30,"user_id":7,"email":"a@b.cn","extra":[1]})"));
        QCOMPARE(full.accessToken, QStringLiteral("abc"));
        QCOMPARE(full.tokenType, QStringLiteral("Bearer"));
        QCOMPARE(full.expiresInDays, 30);
        QCOMPARE(full.userId, 7);
        QCOMPARE(full.email, QStringLiteral("a@b.cn"));

        // Explicit nulls count as absent. access_token becomes an empty string, token_type falls
        // back to lower-case "bearer" (not the "Bearer" the server sent above), and the missing
        // numbers read as 0.
        const auto empty = TokenResponse::fromJson(parse(R"({"access_token":null,"token_type":null})"));
        QCOMPARE(empty.accessToken, QString());
        QCOMPARE(empty.tokenType, QStringLiteral("bearer"));
        QCOMPARE(empty.expiresInDays, 0);
        QCOMPARE(empty.userId, 0);
        QCOMPARE(empty.email, QString());
    }

    // The rows separate the paid_until cases. Absent and null both give no value. An empty string
    // is kept as a present but empty value, so the optional tells "no date" apart from "blank
    // date".
    void userInfoReadsFieldsAndKeepsNullDateNull_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("hasPaidUntil");
        QTest::addColumn<QString>("paidUntil");
        QTest::newRow("date") << QByteArray(R"({"id":3,"email":"u@x.cn","is_paid":true,"paid_until":"2030-01-01T00:00:00","created_at":"2024-05-01"})")
                              << true << QStringLiteral("2030-01-01T00:00:00");
        QTest::newRow("null") << QByteArray(R"({"id":3,"email":"u@x.cn","is_paid":true,"paid_until":null,"created_at":"2024-05-01"})")
                              << false << QString();
        QTest::newRow("missing") << QByteArray(R"({"id":3,"email":"u@x.cn","is_paid":true,"created_at":"2024-05-01"})")
                                 << false << QString();
        QTest::newRow("empty text") << QByteArray(R"({"id":3,"email":"u@x.cn","is_paid":true,"paid_until":"","created_at":"2024-05-01"})")
                                    << true << QString();
    }
    void userInfoReadsFieldsAndKeepsNullDateNull()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, hasPaidUntil);
        QFETCH(QString, paidUntil);
        const auto info = UserInfoResponse::fromJson(parse(json.constData()));
        QCOMPARE(info.id, 3);
        QCOMPARE(info.email, QStringLiteral("u@x.cn"));
        QVERIFY(info.isPaid);
        QCOMPARE(info.createdAt, QStringLiteral("2024-05-01"));
        // The two checks together cover every row: has_value settles present against absent, and
        // value_or with an empty string makes one comparison work for both.
        QCOMPARE(info.paidUntil.has_value(), hasPaidUntil);
        QCOMPARE(info.paidUntil.value_or(QString()), paidUntil);
    }

    void userInfoDefaults()
    {
        // An empty map is accepted. Every field falls back to its zero or empty default and
        // paidUntil stays unset.
        const auto info = UserInfoResponse::fromJson(QVariantMap{});
        QCOMPARE(info.id, 0);
        QCOMPARE(info.email, QString());
        QVERIFY(!info.isPaid);
        QVERIFY(!info.paidUntil);
        QCOMPARE(info.createdAt, QString());
    }

    // The token column picks which decoder runs. The rows show the type checks are strict: numeric
    // text where a number is due, a fractional value for an integer field, a number for a bool, a
    // bool for a date and an object for text all fail, as does a list where the token body should
    // be.
    void wrongTypesFail_data()
    {
        QTest::addColumn<bool>("token");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("token number") << true << QByteArray(R"({"access_token":5})");
        QTest::newRow("user_id fractional") << true << QByteArray(R"({"access_token":"t","user_id":1.5})");
        QTest::newRow("expires text") << true << QByteArray(R"({"access_token":"t","expires_in_days":"30"})");
        QTest::newRow("token body is a list") << true << QByteArray(R"([1,2])");
        QTest::newRow("id text") << false << QByteArray(R"({"id":"3"})");
        QTest::newRow("id fractional") << false << QByteArray(R"({"id":3.25})");
        QTest::newRow("is_paid number") << false << QByteArray(R"({"is_paid":1})");
        QTest::newRow("paid_until bool") << false << QByteArray(R"({"paid_until":false})");
        QTest::newRow("email object") << false << QByteArray(R"({"email":{}})");
    }
    void wrongTypesFail()
    {
        QFETCH(bool, token);
        QFETCH(QByteArray, json);
        const QVariant v = parse(json.constData());
        if (token)
            QVERIFY_THROWS_EXCEPTION(json::FormatError, TokenResponse::fromJson(v));
        else
            QVERIFY_THROWS_EXCEPTION(json::FormatError, UserInfoResponse::fromJson(v));
    }

    // A bare string and a null variant both fail, so a non-object body is an error rather than an
    // empty record.
    void nonObjectBodyFails()
    {
        QVERIFY_THROWS_EXCEPTION(json::FormatError, TokenResponse::fromJson(QStringLiteral("<html>")));
        QVERIFY_THROWS_EXCEPTION(json::FormatError, UserInfoResponse::fromJson(QVariant()));
    }
};

QTEST_GUILESS_MAIN(TestAuthModels)
#include "tst_auth_models.moc"
