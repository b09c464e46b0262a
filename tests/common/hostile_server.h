#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

namespace zv::test {

// A raw HTTP/1.1 server on a free loopback port that gives every request the same scripted answer,
// byte for byte: for the faults the stand-in cannot produce (invalid UTF-8, bodies of tens of MiB,
// an answer that starts and never finishes). Runs on the test's own event loop.
class HostileServer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        qint64 fillerBytes = -1;    // >= 0: a body of this many bytes of JSON-looking filler instead
        bool chunked = false;       // chunked transfer encoding instead of Content-Length
        qint64 stallAfter = -1;     // >= 0: send only this many body bytes, then stay open and silent
        QByteArray rawHead;         // non-empty: sent instead of the status line and headers
        bool silent = false;        // read the request, never answer
    };

    HostileServer();
    ~HostileServer() override;

    bool start();
    QUrl baseUrl() const;
    void setAnswer(Answer answer) { _answer = std::move(answer); }
    int requestCount() const { return _requests; }
    QList<QByteArray> requestLines() const { return _requestLines; }
    // Drops every open connection (stalled ones included).
    void closeAll();

private:
    struct Connection;
    void _onNewConnection();
    void _onReadyRead(Connection *c);
    void _pump(Connection *c);

    QTcpServer _server;
    Answer _answer;
    int _requests = 0;
    QList<QByteArray> _requestLines;
    QList<Connection *> _connections;
};

} // namespace zv::test
