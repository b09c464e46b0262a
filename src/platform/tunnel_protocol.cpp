/*
 * Frames messages as compact JSON plus a newline and splits received bytes back into lines;
 * LineReader buffers what append() adds, and each next() call hands out one complete line until a
 * line passes the limit, after which it yields nothing.
 */
#include "platform/tunnel_protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace zv::tunnelproto {

QByteArray encode(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> decode(const QByteArray &line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QByteArray> LineReader::next()
{
    if (_overflowed)
        return std::nullopt;
    const qsizetype nl = _buffer.indexOf('\n');
    if (nl < 0) {
        // No newline yet: the line would need at least one more byte than the limit, so overflow
        // is flagged before it ends.
        if (_buffer.size() >= _max)
            _overflowed = true;
        return std::nullopt;
    }
    // The newline counts toward the limit: with a limit of 10, nine bytes plus the newline pass,
    // ten do not.
    if (nl + 1 > _max) {
        _overflowed = true;
        return std::nullopt;
    }
    QByteArray line = _buffer.left(nl);
    _buffer.remove(0, nl + 1);
    return line;
}

} // namespace zv::tunnelproto
