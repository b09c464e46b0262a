/*
 * Checks the email and password rules against the messages they return. An empty string means the
 * input passes, and each kind of rejection has its own text. Email rows cover empty input, stray
 * whitespace, missing parts and the ending after the last dot. Password rows probe the 4 and 50
 * limits, counted in UTF-16 code units.
 */
#include "models/credential_rules.h"

#include <QTest>

using namespace zv;

class TestCredentialRules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Input is not trimmed. Leading or trailing spaces and a trailing line feed make an address
    // invalid. Spaces-only input gets the invalid message, not the empty one, so emptiness is
    // tested on the raw text.
    void email_data()
    {
        const QString invalid = QStringLiteral("请输入有效的邮箱地址（如 user@example.com）");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << "" << "请输入邮箱";
        QTest::newRow("plain") << "user@example.com" << "";
        QTest::newRow("dots before the at sign, two-letter ending") << "first.last@mail.co" << "";
        QTest::newRow("signs") << "a_b%c+d-e@sub-1.example.org" << "";
        // The ending after the last dot needs at least two letters. One letter fails here, and a
        // digit in it fails below.
        QTest::newRow("one-letter ending") << "user@example.c" << invalid;
        QTest::newRow("leading space") << " user@example.com" << invalid;
        QTest::newRow("trailing space") << "user@example.com " << invalid;
        QTest::newRow("trailing line feed") << "user@example.com\n" << invalid;
        QTest::newRow("no at sign") << "user.example.com" << invalid;
        QTest::newRow("no dot after the at sign") << "user@example" << invalid;
        QTest::newRow("digit ending") << "user@example.c0m" << invalid;
        QTest::newRow("non-ASCII local part") << "用户@example.com" << invalid;
        QTest::newRow("spaces only") << "   " << invalid;
    }
    void email()
    {
        QFETCH(QString, email);
        QFETCH(QString, error);
        QCOMPARE(credentials::emailError(email), error);
    }

    // Both limits are inclusive: 4 and 50 pass, while 3 and 51 fail. Spaces count as characters
    // and are not trimmed, so four spaces are a valid password.
    void password_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << "" << "请输入密码";
        QTest::newRow("3") << "abc" << "密码至少4位";
        QTest::newRow("4") << "abcd" << "";
        QTest::newRow("50") << QString(50, QLatin1Char('x')) << "";
        QTest::newRow("51") << QString(51, QLatin1Char('x')) << "密码不能超过50位";
        QTest::newRow("four spaces") << "    " << "";
        QTest::newRow("spaces around count") << " ab " << "";
        // One emoji outside the BMP is two UTF-16 code units.
        QTest::newRow("two emoji = 4 units") << QString::fromUtf8("😀😀") << "";
        QTest::newRow("one emoji + 1 = 3 units") << QString::fromUtf8("😀a") << "密码至少4位";
        QTest::newRow("25 emoji = 50 units") << QString::fromUtf8("😀").repeated(25) << "";
        QTest::newRow("25 emoji + 1 = 51 units") << QString::fromUtf8("😀").repeated(25) + u'a' << "密码不能超过50位";
    }
    void password()
    {
        QFETCH(QString, password);
        QFETCH(QString, error);
        QCOMPARE(credentials::passwordError(password), error);
    }
};

QTEST_GUILESS_MAIN(TestCredentialRules)
#include "tst_credential_rules.moc"
