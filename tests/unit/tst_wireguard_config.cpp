// The WireGuard configuration parser, one small fixture per outcome.
#include "platform/wireguard_config.h"

#include <QFile>
#include <QTest>

using namespace zv;
using Reason = WireGuardConfigError::Reason;
// Lets the parser's reason enum travel through addColumn and QFETCH.
Q_DECLARE_METATYPE(Reason)

class TestWireGuardConfig : public QObject
{
    Q_OBJECT

    static QString fixture(const QString &name)
    {
        // Same loader as the tunnel tests: a missing fixture stops the run with qFatal.
        QFile f(QStringLiteral(ZV_TEST_DATA_DIR "/wireguard/") + name);
        if (!f.open(QIODevice::ReadOnly))
            qFatal("missing fixture %s", qPrintable(name));
        return QString::fromUtf8(f.readAll());
    }

private Q_SLOTS:
    // Every valid fixture must give a 32-byte private key and exactly one peer with a 32-byte
    // public key. It must also have no script hooks and SaveConfig off. Host, port and address
    // count vary per row.
    void validConfigurations_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("endpointHost");
        QTest::addColumn<int>("endpointPort");
        QTest::addColumn<int>("addresses");
        QTest::newRow("as the server writes it") << "valid.conf" << "203.0.113.5" << 51820 << 1;
        // The expected IPv6 host has no brackets, so the parser must separate the host from the
        // port at the last colon or at brackets.
        QTest::newRow("IPv6 endpoint, DNS, MTU, preshared key") << "valid_ipv6_endpoint.conf" << "2001:db8::1" << 51820 << 1;
        // Section and attribute names in any letter case, CRLF line ends and comments must all
        // parse.
        QTest::newRow("any case, CRLF, comments") << "valid_mixed_case.conf" << "vpn.example.net" << 443 << 2;
        QTest::newRow("full tunnel, several DNS, search domain, Table, FwMark") << "valid_full_tunnel.conf" << "vpn.zelvory.net" << 51820 << 2;
    }
    void validConfigurations()
    {
        QFETCH(QString, file);
        QFETCH(QString, endpointHost);
        QFETCH(int, endpointPort);
        QFETCH(int, addresses);
        // parseSafe is the strict entry point. It throws on script hooks and SaveConfig, which
        // parse only records.
        const WireGuardConfig c = WireGuardConfig::parseSafe(fixture(file));
        QCOMPARE(c.interface.privateKey.size(), 32);
        QCOMPARE(c.interface.addresses.size(), addresses);
        QCOMPARE(c.peers.size(), 1);
        QCOMPARE(c.peers[0].publicKey.size(), 32);
        QCOMPARE(c.peers[0].endpointHost, endpointHost);
        QCOMPARE(c.peers[0].endpointPort, endpointPort);
        QVERIFY(c.scriptHooks.isEmpty());
        QVERIFY(!c.saveConfig);
    }

    void refusedConfigurations_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("attribute");
        QTest::newRow("line without '='") << "syntax_error.conf" << Reason::SyntaxError << 4 << "";
        QTest::newRow("attribute before any section") << "outside_section.conf" << Reason::SyntaxError << 1 << "PrivateKey";
        QTest::newRow("unknown section") << "unknown_section.conf" << Reason::UnknownSection << 11 << "";
        QTest::newRow("no [Interface]") << "missing_interface.conf" << Reason::MissingSection << 0 << "";
        QTest::newRow("no [Peer]") << "missing_peer.conf" << Reason::MissingSection << 0 << "";
        QTest::newRow("second [Interface]") << "duplicate_interface.conf" << Reason::DuplicateSection << 5 << "";
        QTest::newRow("unknown attribute") << "unknown_attribute.conf" << Reason::UnknownAttribute << 4 << "Foo";
        QTest::newRow("no PrivateKey") << "missing_private_key.conf" << Reason::MissingAttribute << 1 << "PrivateKey";
        QTest::newRow("no Endpoint") << "missing_endpoint.conf" << Reason::MissingAttribute << 5 << "Endpoint";
        QTest::newRow("PublicKey twice") << "duplicate_public_key.conf" << Reason::DuplicateAttribute << 7 << "PublicKey";
        // InvalidKey covers both a wrong decoded length (24 instead of 32 bytes) and characters
        // outside base64.
        QTest::newRow("key of 24 bytes") << "bad_private_key_length.conf" << Reason::InvalidKey << 2 << "PrivateKey";
        QTest::newRow("key not base64") << "bad_public_key_chars.conf" << Reason::InvalidKey << 6 << "PublicKey";
        QTest::newRow("endpoint without port") << "bad_endpoint_no_port.conf" << Reason::InvalidEndpoint << 7 << "Endpoint";
        // A port above 65535 is refused as InvalidEndpoint, not InvalidNumber.
        QTest::newRow("endpoint port 70000") << "bad_endpoint_port.conf" << Reason::InvalidEndpoint << 7 << "Endpoint";
        QTest::newRow("endpoint host with ';'") << "bad_endpoint_host.conf" << Reason::InvalidEndpoint << 7 << "Endpoint";
        QTest::newRow("MTU not a number") << "bad_mtu.conf" << Reason::InvalidNumber << 4 << "MTU";
        QTest::newRow("address out of range") << "bad_address.conf" << Reason::InvalidAddress << 3 << "Address";
        // The lower MTU bound is 576; the edge rows show 576 itself is accepted.
        QTest::newRow("MTU below 576") << "mtu_small.conf" << Reason::InvalidNumber << 4 << "MTU";
        QTest::newRow("DNS with a glob") << "dns_glob.conf" << Reason::InvalidDns << 4 << "DNS";
        QTest::newRow("DNS with a command") << "dns_command.conf" << Reason::InvalidDns << 4 << "DNS";
        QTest::newRow("DNS with NUL characters") << "dns_nul.conf" << Reason::InvalidDns << 4 << "DNS";
        QTest::newRow("Table with a command") << "table_odd.conf" << Reason::InvalidTable << 4 << "Table";
        QTest::newRow("FwMark not a number") << "fwmark_odd.conf" << Reason::InvalidFwMark << 4 << "FwMark";
        QTest::newRow("PostUp") << "post_up.conf" << Reason::ScriptHook << 4 << "PostUp";
        // Hook attributes match in any case and are reported in the case written in the file.
        QTest::newRow("predown in lower case") << "pre_down_lowercase.conf" << Reason::ScriptHook << 4 << "predown";
        // A hook is refused under [Peer] too, not only under [Interface].
        QTest::newRow("PostDown under [Peer]") << "post_down_in_peer.conf" << Reason::ScriptHook << 10 << "PostDown";
        QTest::newRow("SaveConfig") << "save_config.conf" << Reason::SaveConfig << 4 << "SaveConfig";
    }
    // Beyond reason, line and attribute, the message must start with the fixed prefix and must not
    // echo a value from the file.
    void refusedConfigurations()
    {
        QFETCH(QString, file);
        QFETCH(Reason, reason);
        QFETCH(int, line);
        QFETCH(QString, attribute);
        const QString text = fixture(file);
        try {
            WireGuardConfig::parseSafe(text);
            QFAIL("accepted");
        } catch (const WireGuardConfigError &e) {
            QCOMPARE(e.reason, reason);
            QCOMPARE(e.line, line);
            QCOMPARE(e.attribute, attribute);
            const QString message = e.text();
            QVERIFY2(message.startsWith(QStringLiteral("WireGuard 配置")), qPrintable(message));
            // The message locates the problem but never repeats a value (it may be a key).
            for (const QString &raw : text.split(QLatin1Char('\n'))) {
                const QString value = raw.section(QLatin1Char('='), 1).trimmed();
                if (value.size() > 8)
                    QVERIFY2(!message.contains(value), qPrintable(message));
            }
        }
    }

    // AllowedIPs and DNS keep file order. DNS mixes IPv4, IPv6 and a search domain in one list,
    // and Table and FwMark are kept as text.
    void fullTunnelAsServersSendIt()
    {
        const WireGuardConfig c = WireGuardConfig::parseSafe(fixture(QStringLiteral("valid_full_tunnel.conf")));
        QCOMPARE(c.peers[0].allowedIps, QStringList({QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}));
        QCOMPARE(c.interface.dns, QStringList({QStringLiteral("10.66.0.1"), QStringLiteral("2001:db8::53"),
                                               QStringLiteral("vpn.zelvory.internal")}));
        QCOMPARE(c.interface.table, QStringLiteral("auto"));
        QCOMPARE(c.interface.fwMark, QStringLiteral("0xca6c"));
    }

    // Each row is inserted as the third line of an otherwise valid configuration, so only that
    // line can cause a refusal.
    void numbersAndNamesAtTheEdges_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("ok");
        QTest::newRow("Table off") << "Table = off" << true;
        // Table must fit in 32 bits: 4294967295 (2^32 - 1) is accepted and 4294967296 overflows.
        // "off" is accepted but "main" is refused.
        QTest::newRow("Table 4294967295") << "Table = 4294967295" << true;
        QTest::newRow("Table 4294967296") << "Table = 4294967296" << false;
        QTest::newRow("Table main") << "Table = main" << false;
        QTest::newRow("FwMark off") << "FwMark = off" << true;
        QTest::newRow("FwMark decimal") << "FwMark = 51820" << true;
        // FwMark accepts decimal or hex up to 0xffffffff. 0x100000000 is one past it and needs 9
        // hex digits; negative values are refused.
        QTest::newRow("FwMark 0xffffffff") << "FwMark = 0xffffffff" << true;
        QTest::newRow("FwMark 9 hex digits") << "FwMark = 0x100000000" << false;
        QTest::newRow("FwMark negative") << "FwMark = -1" << false;
        QTest::newRow("MTU 576") << "MTU = 576" << true;
        QTest::newRow("MTU 65535") << "MTU = 65535" << true;
        // MTU is accepted from 576 to 65535 inclusive.
        QTest::newRow("MTU 65536") << "MTU = 65536" << false;
        // DNS entries may be IPv6 or single-label names. Whitespace, scope ids, '_', a leading
        // '-', ';' and backquotes are refused.
        QTest::newRow("DNS IPv6") << "DNS = fd00::1" << true;
        QTest::newRow("DNS one label") << "DNS = corp" << true;
        QTest::newRow("DNS with a space") << "DNS = 10.0.0.1 10.0.0.2" << false;
        QTest::newRow("DNS with a scope id") << "DNS = fe80::1%eth0" << false;
        QTest::newRow("DNS label with '_'") << "DNS = a_b.example" << false;
        QTest::newRow("DNS leading '-'") << "DNS = -x.example" << false;
        QTest::newRow("DNS ';'") << "DNS = 10.0.0.1;id" << false;
        QTest::newRow("DNS backquote") << "DNS = `id`" << false;
    }
    void numbersAndNamesAtTheEdges()
    {
        QFETCH(QString, line);
        QFETCH(bool, ok);
        const QString text = QStringLiteral("[Interface]\nPrivateKey = eE5YuouTfgyMuop0PDPs2pmrXfzDNub2MTId1FIHpmF=\n%1\n"
                                            "[Peer]\nPublicKey = KHwm7ZEJDAkbpJy9cUjC+1kFWoaHHLVSW4pbY31DyEs=\n"
                                            "Endpoint = 203.0.113.5:51820\n")
                                 .arg(line);
        bool accepted = true;
        try {
            WireGuardConfig::parseSafe(text);
        } catch (const WireGuardConfigError &) {
            accepted = false;
        }
        QCOMPARE(accepted, ok);
    }

    // parse, unlike parseSafe, accepts a PostUp and records it with the attribute name and the
    // section it appeared in.
    void hooksAreRecordedWhenOnlyParsing()
    {
        const WireGuardConfig c = WireGuardConfig::parse(fixture(QStringLiteral("post_up.conf")));
        QCOMPARE(c.scriptHooks.size(), 1);
        QCOMPARE(c.scriptHooks[0].attribute, QStringLiteral("PostUp"));
        QCOMPARE(c.scriptHooks[0].section, QStringLiteral("Interface"));
    }

    // A 32-byte key needs 44 base64 characters ending in one '='. Only 256 of the 258 bits carried
    // by the 43 data characters are used, so the last character's two low bits must be zero. 44
    // characters with no padding decode to 33 bytes and are refused.
    void keyDecoding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("wg genkey") << "eE5YuouTfgyMuop0PDPs2pmrXfzDNub2MTId1FIHpmF=" << true;
        QTest::newRow("no padding") << "eE8OokrVrlkFytr6RCNa7jhnQnoRXzz0DZRj4NKJplU" << false;
        QTest::newRow("non-canonical last char") << "eE8OokrVrlkFytr6RCNa7jhnQnoRXzz0DZRj4NKJplV=" << false;
        QTest::newRow("33 bytes") << "eE8OokrVrlkFytr6RCNa7jhnQnoRXzz0DZRj4NKJplUA" << false;
        QTest::newRow("empty") << "" << false;
    }
    void keyDecoding()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(WireGuardConfig::decodeKey(text).has_value(), ok);
    }
};

// Runs the parser tests under QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestWireGuardConfig)
#include "tst_wireguard_config.moc"
