#pragma once

// The line protocol between the app and zelvory-tunneld over a Unix socket.
//
// Every message is one JSON object on one line ("\n"-terminated, UTF-8), at most kMaxLineBytes
// including the newline. The client speaks first with a hello; the service answers it and then
// serves requests in order, one reply per request, echoing the request's "id". Between replies
// the service may push events (objects with "event" instead of "id").
//
//   -> {"op":"hello","version":1}
//   <- {"op":"hello","ok":true,"version":1,"service":"zelvory-tunneld"}
//   -> {"op":"up","id":1,"interface":"zv0","config":"[Interface]\n..."}
//   <- {"id":1,"ok":true, <status fields>}
//   -> {"op":"status","id":2}
//   <- {"id":2,"ok":true,"stage":"connected","interface":"zv0","since":1765900000000,
//       "lastHandshake":1765900003,"rxBytes":1234,"txBytes":5678}
//   -> {"op":"down","id":3}
//   <- {"id":3,"ok":true,"stage":"disconnected"}
//   <- {"event":"stage","stage":"disconnected","interface":"zv0"}      (pushed)
//   <- {"id":4,"ok":false,"error":"not_owner","message":"..."}         (a refusal)
//
// "since" is the time the tunnel came up (ms since the epoch), "lastHandshake" the newest peer
// handshake (s since the epoch, 0 for none). Fields that only the owner may read are left out
// of a status for anyone else. An error's "message" is readable Chinese text for the user; the
// code in "error" is what programs decide on.
//
// Fields added since the first draft (all optional for a reader):
// - the hello reply carries "uid": the caller's uid as the service sees it;
// - a status (and an up reply) carries "owner": the uid the tunnel belongs to;
// - a status refused with not_owner still carries "stage" (that a tunnel is taken, nothing more);
// - stage events go to every connection of the owning uid, also to the one whose request
//   caused them, and may arrive before that request's reply.

#include <QByteArray>
#include <QJsonObject>
#include <optional>

namespace zv::tunnelproto {

inline constexpr int kVersion = 1;
inline constexpr qsizetype kMaxLineBytes = 64 * 1024;

namespace op {
inline constexpr char hello[] = "hello";
inline constexpr char up[] = "up";
inline constexpr char down[] = "down";
inline constexpr char status[] = "status";
} // namespace op

namespace error {
inline constexpr char badRequest[] = "bad_request";       // not JSON, unknown op, missing field
inline constexpr char unsupportedVersion[] = "unsupported_version";
inline constexpr char lineTooLong[] = "line_too_long";    // the service closes after this reply
inline constexpr char helloFirst[] = "hello_first";       // a request before the hello
inline constexpr char notOwner[] = "not_owner";           // the tunnel belongs to another user
inline constexpr char busy[] = "busy";                    // an operation of another client runs
inline constexpr char invalidConfig[] = "invalid_config"; // does not parse, or a value is refused
inline constexpr char unsafeConfig[] = "unsafe_config";   // hooks or SaveConfig
inline constexpr char invalidInterface[] = "invalid_interface";
inline constexpr char toolFailed[] = "tool_failed";       // wg-quick failed; "message" says how
inline constexpr char timeout[] = "timeout";
inline constexpr char internal[] = "internal";
} // namespace error

// One message as a line, newline included.
QByteArray encode(const QJsonObject &message);
// A line (with or without its newline) as a JSON object; empty when it is not one.
std::optional<QJsonObject> decode(const QByteArray &line);

// Splits a byte stream into lines and notices a line that grows past the limit.
class LineReader
{
public:
    explicit LineReader(qsizetype maxLineBytes = kMaxLineBytes) : _max(maxLineBytes) {}
    void append(const QByteArray &bytes) { _buffer.append(bytes); }
    // The next complete line without its newline; empty when none is complete yet.
    std::optional<QByteArray> next();
    // True once a line longer than the limit was seen (complete or not); the stream is then
    // unusable.
    bool overflowed() const { return _overflowed; }
    qsizetype pending() const { return _buffer.size(); }

private:
    qsizetype _max;
    QByteArray _buffer;
    bool _overflowed = false;
};

} // namespace zv::tunnelproto
