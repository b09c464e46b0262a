#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace zv {

// Why a configuration was refused. Errors name the line, section and attribute but never the
// value: a value may be the private key.
class WireGuardConfigError : public std::exception
{
public:
    enum class Reason {
        SyntaxError,       // a line that is neither a section header nor "Key = Value"
        UnknownSection,
        MissingSection,    // no [Interface], or no [Peer]
        DuplicateSection,  // a second [Interface]
        UnknownAttribute,
        MissingAttribute,
        DuplicateAttribute,
        InvalidKey,        // not base64 of exactly 32 bytes
        InvalidEndpoint,
        InvalidNumber,
        InvalidAddress,
        InvalidDns,        // a DNS entry that is neither an IP address nor a plain host name
        InvalidTable,      // Table other than off, auto or a route table number
        InvalidFwMark,     // FwMark other than off or a number
        ScriptHook,        // PreUp/PostUp/PreDown/PostDown: commands wg-quick would run as root
        SaveConfig,        // would make wg-quick write the configuration back
    };

    WireGuardConfigError(Reason reason, QString section, QString attribute, int line);

    Reason reason;
    QString section;   // "Interface", "Peer" or "" (outside any section)
    QString attribute; // as written in the text, "" for section-level errors
    int line;          // 1-based, 0 when the error concerns the whole text

    // The user-facing text (Chinese), built in this one place.
    QString text() const;
    const char *what() const noexcept override { return _what.constData(); }

private:
    QByteArray _what;
};

// A parsed wg-quick configuration. Parsing checks what both tunnel backends rely on; the text
// handed to wg-quick is still the server's original.
struct WireGuardConfig
{
    struct Interface
    {
        QByteArray privateKey;
        QStringList addresses;
        QStringList dns; // addresses and search domains, as written
        QString table;   // "" when absent
        QString fwMark;  // "" when absent
        std::optional<int> listenPort;
        std::optional<int> mtu;
    };
    struct Peer
    {
        QByteArray publicKey;
        QByteArray presharedKey;
        QStringList allowedIps;
        QString endpoint; // host:port as written ([v6]:port for IPv6)
        QString endpointHost;
        int endpointPort = 0;
        std::optional<int> persistentKeepalive;
    };

    // Where an attribute that wg-quick acts on beyond bringing the tunnel up was found.
    struct Finding
    {
        QString section;
        QString attribute;
        int line = 0;
    };

    Interface interface;
    QList<Peer> peers;
    QList<Finding> scriptHooks; // in text order
    std::optional<Finding> saveConfig;

    // Parses the text; throws WireGuardConfigError on the first structural problem. Script hooks
    // and SaveConfig are recorded, not refused: see checkSafe().
    static WireGuardConfig parse(const QString &text);
    // parse() and then refuse hooks and SaveConfig: what a tunnel backend accepts.
    static WireGuardConfig parseSafe(const QString &text);
    // Throws ScriptHook / SaveConfig errors when present.
    void checkSafe() const;

    // Strict base64 of exactly 32 bytes (44 characters with one "=" of padding).
    static std::optional<QByteArray> decodeKey(const QString &text);
};

} // namespace zv
