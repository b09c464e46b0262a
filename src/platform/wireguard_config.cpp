/*
 * Parses WireGuard configuration text in the wg-quick format into an interface and its peers,
 * checking each value strictly and throwing WireGuardConfigError with the reason, section,
 * attribute and line of the first problem. Each line is stripped of its comment, then read as a
 * section header or a key=value pair, with single-valued attributes tracked by seen-flags. Script
 * hooks and SaveConfig are only recorded by parse; checkSafe turns them into errors, and parseSafe
 * runs both in that order. The error builds its message from the reason and location once, when it
 * is constructed.
 */
#include "platform/wireguard_config.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace zv {
namespace {

using Reason = WireGuardConfigError::Reason;

// Canonical section names, used in error locations; headers are matched against them without
// regard to case.
const QString kInterface = QStringLiteral("Interface");
const QString kPeer = QStringLiteral("Peer");

// User-facing wording for each reason; text() adds the refused/invalid prefix and the location.
QString reasonText(Reason r)
{
    switch (r) {
    case Reason::SyntaxError: return QStringLiteral("无法解析的行");
    case Reason::UnknownSection: return QStringLiteral("未知的配置段");
    case Reason::MissingSection: return QStringLiteral("缺少配置段");
    case Reason::DuplicateSection: return QStringLiteral("重复的配置段");
    case Reason::UnknownAttribute: return QStringLiteral("未知的属性");
    case Reason::MissingAttribute: return QStringLiteral("缺少属性");
    case Reason::DuplicateAttribute: return QStringLiteral("重复的属性");
    case Reason::InvalidKey: return QStringLiteral("密钥格式错误（应为 32 字节的 Base64）");
    case Reason::InvalidEndpoint: return QStringLiteral("端点格式错误（应为 主机:端口）");
    case Reason::InvalidNumber: return QStringLiteral("数值无效");
    case Reason::InvalidAddress: return QStringLiteral("地址格式错误");
    case Reason::InvalidDns: return QStringLiteral("DNS 只能是 IP 地址或主机名");
    case Reason::InvalidTable: return QStringLiteral("Table 只能是 off、auto 或路由表编号");
    case Reason::InvalidFwMark: return QStringLiteral("FwMark 只能是 off 或数字");
    case Reason::ScriptHook: return QStringLiteral("包含会以管理员身份执行的命令，已拒绝");
    case Reason::SaveConfig: return QStringLiteral("包含 SaveConfig，已拒绝");
    }
    return {};
}

// Marked noreturn so that code after a fail call needs no else branch or dummy value.
[[noreturn]] void fail(Reason r, const QString &section, const QString &attribute, int line)
{
    throw WireGuardConfigError(r, section, attribute, line);
}

bool isHook(const QString &key)
{
    return key.compare(QLatin1String("PreUp"), Qt::CaseInsensitive) == 0
        || key.compare(QLatin1String("PostUp"), Qt::CaseInsensitive) == 0
        || key.compare(QLatin1String("PreDown"), Qt::CaseInsensitive) == 0
        || key.compare(QLatin1String("PostDown"), Qt::CaseInsensitive) == 0;
}

// Case-insensitive key comparison, so "privatekey" and "PrivateKey" are the same attribute.
bool is(const QString &key, const char *name) { return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; }

QStringList splitList(const QString &value)
{
    QStringList out;
    for (const QString &part : value.split(QLatin1Char(','))) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

std::optional<int> parseInt(const QString &value, int min, int max)
{
    // At most six digits and no sign, so toInt cannot overflow and "-1" or "+5" fail before the
    // range test.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(value).hasMatch())
        return std::nullopt;
    const int n = value.toInt();
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

// "10.0.0.2/32", "fd00::2/128" or a bare address.
bool validCidr(const QString &text, bool requireAddressOnly = false)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const QString addr = slash < 0 ? text : text.left(slash);
    QHostAddress host;
    if (addr.contains(QLatin1Char('%')) || !host.setAddress(addr))
        return false;
    if (slash < 0)
        return true;
    // With requireAddressOnly set, any prefix makes the text invalid, even "/32".
    if (requireAddressOnly)
        return false;
    const int maxPrefix = host.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
    return parseInt(text.mid(slash + 1), 0, maxPrefix).has_value();
}

// A 32-bit number as wg and ip read it: decimal, or hexadecimal with 0x when allowed.
bool validU32(const QString &value, bool allowHex)
{
    static const QRegularExpression dec(QStringLiteral("^[0-9]{1,10}$"));
    static const QRegularExpression hex(QStringLiteral("^0[xX][0-9a-fA-F]{1,8}$"));
    if (allowHex && hex.match(value).hasMatch())
        return true;
    // Ten digits can still exceed 32 bits, so "4294967296" passes the pattern and fails the bound.
    return dec.match(value).hasMatch() && value.toULongLong() <= 0xFFFFFFFFULL;
}

// wg-quick expands DNS entries unquoted in a root shell and writes them to resolv.conf: only an
// IP address (name server) or a plain host name (search domain) may get there.
bool validDnsEntry(const QString &value)
{
    // At most 253 characters in all, labels of 1 to 63 letters, digits and hyphens that neither
    // start nor end with a hyphen.
    static const QRegularExpression hostName(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    // Qt's address parser stops at a NUL and takes short forms; only address characters may reach it.
    static const QRegularExpression addressChars(QStringLiteral("^[0-9A-Fa-f.:]+$"));
    QHostAddress address;
    // An address is tried first; anything else must be a host name, which shuts out spaces, quotes
    // and shell characters.
    if (addressChars.match(value).hasMatch() && address.setAddress(value))
        return true;
    return hostName.match(value).hasMatch();
}

bool parseEndpoint(const QString &value, QString &host, int &port)
{
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]{0,252})$"));
    // The last colon splits host from port, so "[fd00::1]:51820" gives host fd00::1 and port
    // 51820; no colon, or one at the start, fails. A bare IPv6 address without brackets then fails
    // the host name pattern because of its colons.
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString h = value.left(colon);
    // Port 0 is refused here although ListenPort allows it.
    const auto p = parseInt(value.mid(colon + 1), 1, 65535);
    if (!p)
        return false;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) {
        const QString inner = h.mid(1, h.size() - 2);
        QHostAddress a;
        if (inner.contains(QLatin1Char('%')) || !a.setAddress(inner) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        // The stored host has its brackets removed.
        h = inner;
    } else if (!hostName.match(h).hasMatch()) {
        return false;
    }
    host = h;
    port = *p;
    return true;
}

} // namespace

// The message is built once, into _what, when the error is constructed.
WireGuardConfigError::WireGuardConfigError(Reason r, QString s, QString a, int l)
    : reason(r), section(std::move(s)), attribute(std::move(a)), line(l), _what(text().toUtf8())
{
}

QString WireGuardConfigError::text() const
{
    const bool refused = reason == Reason::ScriptHook || reason == Reason::SaveConfig;
    QString where;
    if (line > 0)
        where = QStringLiteral("第 %1 行").arg(line);
    QString what;
    if (!section.isEmpty())
        what = QStringLiteral("[%1]").arg(section);
    if (!attribute.isEmpty())
        what += (what.isEmpty() ? QString() : QStringLiteral(" ")) + attribute;
    QString loc = where;
    if (!what.isEmpty())
        loc += (loc.isEmpty() ? QString() : QStringLiteral(", ")) + what;
    return (refused ? QStringLiteral("WireGuard 配置被拒绝: ") : QStringLiteral("WireGuard 配置无效: "))
         + reasonText(reason) + (loc.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(loc));
}

std::optional<QByteArray> WireGuardConfig::decodeKey(const QString &text)
{
    // 32 bytes take 43 Base64 characters and one '='; the 43rd character carries only 4 data bits,
    // so it must have its 2 padding bits zero, which refuses non-canonical spellings of the same
    // key.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

WireGuardConfig WireGuardConfig::parse(const QString &text)
{
    WireGuardConfig config;
    // Interface seen-flags last for the whole text because only one [Interface] is allowed; peer
    // flags are reset at every [Peer] header.
    enum class Section { None, Interface, Peer } section = Section::None;
    int interfaceLine = 0;
    bool hasInterface = false;
    QList<int> peerLines;
    bool seenPrivateKey = false, seenListenPort = false, seenMtu = false;
    bool seenPublicKey = false, seenPreshared = false, seenEndpoint = false, seenKeepalive = false;

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        QString line = lines.at(i);
        // Everything after '#' is a comment, as wg-quick and wg read it.
        if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;

        // Taken before the header check, so errors name the section the line appeared in.
        const QString sectionName = section == Section::Interface ? kInterface
                                  : section == Section::Peer      ? kPeer
                                                                  : QString();
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                fail(Reason::SyntaxError, QString(), QString(), lineNo);
            // The name is not trimmed, so "[ Interface ]" is an unknown section.
            const QString name = line.mid(1, line.size() - 2);
            if (name.compare(kInterface, Qt::CaseInsensitive) == 0) {
                if (hasInterface)
                    fail(Reason::DuplicateSection, kInterface, QString(), lineNo);
                hasInterface = true;
                interfaceLine = lineNo;
                section = Section::Interface;
            } else if (name.compare(kPeer, Qt::CaseInsensitive) == 0) {
                // peerLines runs parallel to peers, giving each peer's header line for the final
                // missing-attribute errors.
                config.peers.append(Peer{});
                peerLines.append(lineNo);
                seenPublicKey = seenPreshared = seenEndpoint = seenKeepalive = false;
                section = Section::Peer;
            } else {
                fail(Reason::UnknownSection, QString(), QString(), lineNo);
            }
            continue;
        }

        // Splits at the first '=', so Base64 padding in a key value stays in the value; a line
        // with no '=' or starting with '=' is a syntax error.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            fail(Reason::SyntaxError, sectionName, QString(), lineNo);
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key.isEmpty())
            fail(Reason::SyntaxError, sectionName, QString(), lineNo);
        // Any attribute before the first header is an error.
        if (section == Section::None)
            fail(Reason::SyntaxError, QString(), key, lineNo);

        // wg-quick matches these without regard to case; so do we, in any section.
        if (isHook(key)) {
            // Hooks are only recorded here, every one of them; checkSafe decides whether they are
            // allowed.
            config.scriptHooks.append({sectionName, key, lineNo});
            continue;
        }
        if (is(key, "SaveConfig")) {
            // Only the first SaveConfig is kept for error reporting.
            if (!config.saveConfig)
                config.saveConfig = Finding{sectionName, key, lineNo};
            continue;
        }

        // Used only for single-valued attributes; Address, DNS and AllowedIPs may repeat and
        // accumulate, while a repeated Table or FwMark overwrites the earlier value.
        auto once = [&](bool &seen) {
            if (seen)
                fail(Reason::DuplicateAttribute, sectionName, key, lineNo);
            seen = true;
        };

        if (section == Section::Interface) {
            Interface &itf = config.interface;
            if (is(key, "PrivateKey")) {
                once(seenPrivateKey);
                const auto k = decodeKey(value);
                if (!k)
                    fail(Reason::InvalidKey, sectionName, key, lineNo);
                itf.privateKey = *k;
            } else if (is(key, "Address")) {
                const QStringList items = splitList(value);
                // An empty Address is refused, whereas an empty DNS or AllowedIPs value is
                // accepted and adds nothing.
                if (items.isEmpty())
                    fail(Reason::InvalidAddress, sectionName, key, lineNo);
                for (const QString &a : items)
                    if (!validCidr(a))
                        fail(Reason::InvalidAddress, sectionName, key, lineNo);
                itf.addresses += items;
            } else if (is(key, "DNS")) {
                const QStringList items = splitList(value);
                for (const QString &entry : items)
                    if (!validDnsEntry(entry))
                        fail(Reason::InvalidDns, sectionName, key, lineNo);
                itf.dns += items;
            } else if (is(key, "ListenPort")) {
                once(seenListenPort);
                const auto p = parseInt(value, 0, 65535);
                if (!p)
                    fail(Reason::InvalidNumber, sectionName, key, lineNo);
                itf.listenPort = p;
            } else if (is(key, "MTU")) {
                once(seenMtu);
                const auto m = parseInt(value, 576, 65535);
                if (!m)
                    fail(Reason::InvalidNumber, sectionName, key, lineNo);
                itf.mtu = m;
            } else if (is(key, "Table")) {
                // wg-quick hands it to ip as a route table; anything else is not ours to pass on.
                if (value != QLatin1String("off") && value != QLatin1String("auto") && !validU32(value, false))
                    fail(Reason::InvalidTable, sectionName, key, lineNo);
                itf.table = value;
            } else if (is(key, "FwMark")) {
                if (value != QLatin1String("off") && !validU32(value, true))
                    fail(Reason::InvalidFwMark, sectionName, key, lineNo);
                itf.fwMark = value;
            } else {
                fail(Reason::UnknownAttribute, sectionName, key, lineNo);
            }
        } else {
            // Safe because section is Peer only after a header has appended a peer.
            Peer &peer = config.peers.last();
            if (is(key, "PublicKey")) {
                once(seenPublicKey);
                const auto k = decodeKey(value);
                if (!k)
                    fail(Reason::InvalidKey, sectionName, key, lineNo);
                peer.publicKey = *k;
            } else if (is(key, "PresharedKey")) {
                once(seenPreshared);
                const auto k = decodeKey(value);
                if (!k)
                    fail(Reason::InvalidKey, sectionName, key, lineNo);
                peer.presharedKey = *k;
            } else if (is(key, "AllowedIPs")) {
                const QStringList items = splitList(value);
                for (const QString &a : items)
                    if (!validCidr(a))
                        fail(Reason::InvalidAddress, sectionName, key, lineNo);
                peer.allowedIps += items;
            } else if (is(key, "Endpoint")) {
                once(seenEndpoint);
                if (!parseEndpoint(value, peer.endpointHost, peer.endpointPort))
                    fail(Reason::InvalidEndpoint, sectionName, key, lineNo);
                peer.endpoint = value;
            } else if (is(key, "PersistentKeepalive")) {
                once(seenKeepalive);
                // "off" is read without regard to case and stored as 0, the same as "0".
                if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
                    peer.persistentKeepalive = 0;
                } else {
                    const auto n = parseInt(value, 0, 65535);
                    if (!n)
                        fail(Reason::InvalidNumber, sectionName, key, lineNo);
                    peer.persistentKeepalive = n;
                }
            } else {
                fail(Reason::UnknownAttribute, sectionName, key, lineNo);
            }
        }
    }

    // The final checks run in this order and report the first one that fails; a missing section
    // has no line, so its message shows no line number.
    if (!hasInterface)
        fail(Reason::MissingSection, kInterface, QString(), 0);
    if (config.interface.privateKey.isEmpty())
        fail(Reason::MissingAttribute, kInterface, QStringLiteral("PrivateKey"), interfaceLine);
    if (config.peers.isEmpty())
        fail(Reason::MissingSection, kPeer, QString(), 0);
    // Each peer needs PublicKey and Endpoint; the error points at that peer's [Peer] line.
    for (int p = 0; p < config.peers.size(); ++p) {
        if (config.peers[p].publicKey.isEmpty())
            fail(Reason::MissingAttribute, kPeer, QStringLiteral("PublicKey"), peerLines[p]);
        if (config.peers[p].endpoint.isEmpty())
            fail(Reason::MissingAttribute, kPeer, QStringLiteral("Endpoint"), peerLines[p]);
    }
    return config;
}

void WireGuardConfig::checkSafe() const
{
    if (!scriptHooks.isEmpty()) {
        // Only the first hook is reported, and hooks are reported before SaveConfig.
        const Finding &f = scriptHooks.first();
        fail(Reason::ScriptHook, f.section, f.attribute, f.line);
    }
    if (saveConfig)
        fail(Reason::SaveConfig, saveConfig->section, saveConfig->attribute, saveConfig->line);
}

WireGuardConfig WireGuardConfig::parseSafe(const QString &text)
{
    // Syntax and value errors come first; only a fully parsed configuration is checked for hooks
    // and SaveConfig.
    WireGuardConfig config = parse(text);
    config.checkSafe();
    return config;
}

} // namespace zv
