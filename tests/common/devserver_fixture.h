#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace zv::test {

// Runs devserver/serve on a free loopback port with the test controls on, for the life of the
// object. All calls are synchronous (they spin a local event loop) so tests read top to bottom.
class DevServer
{
public:
    explicit DevServer(QStringList extraArgs = {});
    ~DevServer();

    bool start();      // false (with a warning) if the server did not come up
    void stop();       // terminate and wait
    bool restart();    // stop, then start again on the same port
    bool isRunning() const;

    int port() const { return _port; }
    QUrl baseUrl() const;
    QString wsUrl() const; // ws://127.0.0.1:PORT

    // Test controls.
    int fault(const QJsonObject &fault);
    void clearFaults();
    void reset();
    QJsonArray requests();
    void clearRequests();
    QJsonObject wg();
    int openWebSockets();

    // Admin operations (same as devserver/admin), e.g. admin("grant", {{"email", e}, {"days", 30}}).
    QJsonObject admin(const QString &command, const QJsonObject &args = {});

    // Convenience: register an account and return its token (empty on failure).
    QString registerUser(const QString &email, const QString &password = QStringLiteral("secret123"),
                         int paidDays = 0);

    // Generic synchronous request against the server; returns {status, body (parsed JSON or text)}.
    struct Reply
    {
        int status = 0;
        QJsonValue body;
    };
    Reply request(const QByteArray &method, const QString &path, const QJsonValue &body = {},
                  const QByteArray &bearer = {});

private:
    QStringList _extraArgs;
    std::unique_ptr<QProcess> _process;
    int _port = 0;
};

// Collects console lines while alive.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const { return *_lines; }
    bool contains(const QString &needle) const;
    QString joined() const { return _lines->join(QLatin1Char('\n')); }
    void clear() { _lines->clear(); }

private:
    std::shared_ptr<QStringList> _lines;
};

} // namespace zv::test
