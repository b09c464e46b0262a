// The WireGuard configuration text from the server, as the VPN state and the tunnel read it:
// the endpoint the VPN state extracts, and the parser that decides what wg-quick may run. The
// parser may refuse anything, but must refuse every text in which wg-quick itself would find a
// command hook or SaveConfig in [Interface] (wg-quick's own reading is restated below), and what
// it accepts in DNS, Table and FwMark holds no character a shell or a glob acts on.
#include "platform/wireguard_config.h"
#include "providers/vpn_provider.h"
#include "zelvory/settings.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isBashSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

QByteArray trimBash(const QByteArray &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBashSpace(s[b]))
        ++b;
    while (e > b && isBashSpace(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// wg-quick's parse_options loop: `read -r` per line (NUL bytes dropped, blanks trimmed), the
// part before '#', key before the first '=', case-insensitive matches.
bool wgQuickRunsSomething(const QByteArray &file)
{
    QByteArray text = file;
    text.replace('\0', QByteArray());
    bool interface = false;
    for (const QByteArray &raw : text.split('\n')) {
        QByteArray stripped = trimBash(raw);
        const qsizetype hash = stripped.indexOf('#');
        if (hash >= 0)
            stripped.truncate(hash);
        const qsizetype eq = stripped.indexOf('=');
        const QByteArray key = trimBash(eq < 0 ? stripped : stripped.left(eq)).toLower();
        if (key.startsWith('['))
            interface = false;
        if (key == "[interface]")
            interface = true;
        if (interface
            && (key == "preup" || key == "postup" || key == "predown" || key == "postdown" || key == "saveconfig"))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The configuration arrives as a JSON string: always valid Unicode.
    const QString config = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString address = zv::VpnProvider::_extractServerAddress(config);
    check(!address.contains(QLatin1Char('\n')));
    check(address == address.trimmed());
    const QString fallback = QString::fromUtf8(zv::settings::fallbackWireGuardHost) + QStringLiteral(":51820");
    check(address == fallback || (config.contains(QStringLiteral("Endpoint = ")) && config.contains(address)));

    bool safe = false;
    try {
        const zv::WireGuardConfig parsed = zv::WireGuardConfig::parseSafe(config);
        safe = true;
        check(!parsed.peers.isEmpty());
        check(zv::WireGuardConfig::decodeKey(QString::fromLatin1(parsed.interface.privateKey.toBase64())).has_value());
        // Values wg-quick expands unquoted as root carry nothing a shell or a glob acts on.
        QStringList unquoted = parsed.interface.dns;
        unquoted << parsed.interface.table << parsed.interface.fwMark;
        for (const QString &v : unquoted)
            for (const QChar c : v)
                check((c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') || c == QLatin1Char(':')
                      || c == QLatin1Char('-'));
    } catch (const zv::WireGuardConfigError &e) {
        // Refusals name line and attribute, never the value that might be the key.
        check(!e.text().isEmpty());
    }
    if (safe)
        check(!wgQuickRunsSomething(config.toUtf8()));
    return 0;
}
