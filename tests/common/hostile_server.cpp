/*
 * Serves scripted HTTP answers on loopback. _onNewConnection gives each accepted socket a
 * Connection record. _onReadyRead buffers bytes until a whole request, head plus Content-Length
 * body, has arrived, then queues the head and any fixed body in pending. _pump writes pending and
 * streams filler as the socket drains. Every connection reads the one shared _answer when its
 * request completes, answers once and then closes, unless the answer is silent or stalls.
 */
#include "hostile_server.h"

#include <QTcpSocket>

namespace zv::test {
namespace {
// One filler piece: 262144 bytes, announced as "40000" in chunked mode.
constexpr qint64 kWriteChunk = 256 * 1024;
// Filler stops being queued past this, so memory stays near 1 MiB plus one piece whatever the body
// size.
constexpr qint64 kMaxBuffered = 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}
} // namespace

struct HostileServer::Connection
{
    QPointer<QTcpSocket> socket;
    QByteArray request;
    // Set once a full request has arrived. Later bytes are appended but never start a second
    // answer.
    bool answering = false;
    QByteArray pending;   // head and fixed body bytes still to write
    qint64 fillerLeft = 0;
    qint64 bodySent = 0;
    qint64 stallAfter = -1;
    bool chunked = false;
};

HostileServer::HostileServer()
{
    connect(&_server, &QTcpServer::newConnection, this, &HostileServer::_onNewConnection);
}

HostileServer::~HostileServer() { closeAll(); }

bool HostileServer::start() { return _server.listen(QHostAddress::LocalHost, 0); }

QUrl HostileServer::baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }

void HostileServer::closeAll()
{
    // The list is emptied before any abort, so it never holds a deleted Connection.
    const auto connections = _connections;
    _connections.clear();
    for (Connection *c : connections) {
        if (c->socket)
            c->socket->abort();
        delete c;
    }
}

void HostileServer::_onNewConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        auto *c = new Connection;
        c->socket = socket;
        _connections << c;
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { _onReadyRead(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { _pump(c); });
        // The socket deletes itself after disconnecting. The Connection's QPointer then reads
        // null, which _onReadyRead and _pump check.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HostileServer::_onReadyRead(Connection *c)
{
    if (!c->socket)
        return;
    c->request += c->socket->readAll();
    if (c->answering)
        return;
    const qsizetype headEnd = c->request.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    // Wait for a request body announced by Content-Length.
    qint64 length = 0;
    // "content-length:" has 15 characters: "Content-Length: 42\r" gives " 42\r", trimmed to 42.
    // With no such header, length stays 0.
    for (const QByteArray &line : c->request.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // headEnd is the blank line's first byte, so the body starts 4 bytes on. For example, headEnd
    // 80 with length 42 needs 126 bytes.
    if (c->request.size() < headEnd + 4 + length)
        return;
    ++_requests;
    _requestLines << c->request.left(c->request.indexOf("\r\n"));
    c->answering = true;

    const Answer &a = _answer;
    // Silent: answering stays true with nothing queued, so the socket stays open until the client
    // or closeAll() ends it.
    if (a.silent)
        return;
    const qint64 bodySize = a.fillerBytes >= 0 ? a.fillerBytes : a.body.size();
    QByteArray head = a.rawHead;
    if (head.isEmpty()) {
        head = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reasonPhrase(a.status) + "\r\n";
        if (!a.contentType.isEmpty())
            head += "Content-Type: " + a.contentType + "\r\n";
        if (a.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
        head += "Connection: close\r\n\r\n";
    }
    c->chunked = a.chunked;
    c->stallAfter = a.stallAfter;
    c->pending = head;
    if (a.fillerBytes >= 0) {
        c->fillerLeft = a.fillerBytes;
    } else if (!a.body.isEmpty()) {
        // A fixed body is cut at stallAfter and counted in bodySent, so _pump treats it as already
        // sent.
        const QByteArray body = a.stallAfter >= 0 ? a.body.left(a.stallAfter) : a.body;
        c->pending += c->chunked ? QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n" : body;
        c->bodySent = body.size();
    }
    _pump(c);
}

void HostileServer::_pump(Connection *c)
{
    QTcpSocket *s = c->socket;
    if (!s || !c->answering || s->state() != QAbstractSocket::ConnectedState)
        return;
    if (!c->pending.isEmpty()) {
        s->write(c->pending);
        c->pending.clear();
    }
    // Filler streamed as the socket drains, so 50 MiB never sit in memory at once.
    while (c->fillerLeft > 0 && s->bytesToWrite() < kMaxBuffered) {
        // The piece is bounded by the filler left and the bytes before the stall point. With
        // stallAfter 100 and 1000 filler bytes, 100 are written, then n is 0 and the loop ends.
        qint64 n = qMin(c->fillerLeft, kWriteChunk);
        if (c->stallAfter >= 0)
            n = qMin(n, c->stallAfter - c->bodySent);
        if (n <= 0)
            break;
        QByteArray chunk(n, 'a');
        chunk[0] = '"';
        if (c->chunked)
            s->write(QByteArray::number(n, 16) + "\r\n" + chunk + "\r\n");
        else
            s->write(chunk);
        c->fillerLeft -= n;
        c->bodySent += n;
    }
    const bool stalled = c->stallAfter >= 0;
    // Closing waits for a fully flushed socket, since each bytesWritten signal re-enters _pump. A
    // stalling answer never closes.
    if (!stalled && c->fillerLeft == 0 && s->bytesToWrite() == 0) {
        if (c->chunked)
            s->write("0\r\n\r\n");
        s->disconnectFromHost(); // "Connection: close" ends the body
        c->answering = false;
    }
}

} // namespace zv::test
