// Host and port handed to the tunnel, read from the configuration's endpoint line.
#include "providers/vpn_provider.h"
#include "zelvory/settings.h"

#include <QTest>

using namespace zv;

// Feeds configuration texts to VpnProvider::_extractServerAddress and compares the host:port it
// returns.
class TestServerAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void extract_data()
    {
        // The fallback is settings::fallbackWireGuardHost with port 51820. It is expected whenever
        // no line matches.
        const QString fallback = QString::fromUtf8(settings::fallbackWireGuardHost) + QStringLiteral(":51820");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("expected");
        QTest::newRow("server's line") << "[Peer]\nEndpoint = 203.0.113.5:51820\n" << "203.0.113.5:51820";
        QTest::newRow("blanks around the line") << "[Peer]\n   Endpoint = vpn.example.net:443   \n" << "vpn.example.net:443";
        QTest::newRow("tab before, CR after") << "[Peer]\r\n\tEndpoint = h:2\r\n" << "h:2";
        QTest::newRow("two blanks after '='") << "Endpoint =  h:3  " << "h:3";
        // Matching is strict: the key must be spelled "Endpoint" with a capital E and a blank on
        // each side of '='. Otherwise the fallback is used. Surrounding tabs, spaces and CR are
        // trimmed, the first match wins, and IPv6 brackets are kept.
        QTest::newRow("no blanks around '='") << "[Peer]\nEndpoint=203.0.113.5:51820\n" << fallback;
        QTest::newRow("lower case key") << "[Peer]\nendpoint = 203.0.113.5:51820\n" << fallback;
        QTest::newRow("first of two wins") << "Endpoint = first:1\nEndpoint = second:2\n" << "first:1";
        QTest::newRow("IPv6") << "Endpoint = [2001:db8::1]:51820" << "[2001:db8::1]:51820";
        QTest::newRow("none") << "[Interface]\nAddress = 10.66.0.2/32\n" << fallback;
        QTest::newRow("empty") << "" << fallback;
    }
    void extract()
    {
        QFETCH(QString, config);
        QFETCH(QString, expected);
        QCOMPARE(VpnProvider::_extractServerAddress(config), expected);
    }
};

QTEST_GUILESS_MAIN(TestServerAddress)
#include "tst_server_address.moc"
