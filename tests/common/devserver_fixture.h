#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace zv::test {

// A synchronous JSON request (spinning a local event loop) against any server, e.g. a stand-in
// started elsewhere: {status, body (parsed JSON or text)}.
struct Reply
{
    int status = 0;
    QJsonValue body;
};
Reply httpRequest(const QUrl &base, const QByteArray &method, const QString &path, const QJsonValue &body = {},
                  const QByteArray &bearer = {}, int timeoutMs = 15000);
// A member's access token through the public login route (empty on failure).
QString logIn(const QUrl &base, const QString &email, const QString &password);

// Runs devserver/serve on a free loopback port with the test controls on, for the life of the
// object. All calls are synchronous (they spin a local event loop) so tests read top to bottom.
class DevServer
{
public:
    explicit DevServer(QStringList extraArgs = {});
    // Without the test controls (no request record), as a benchmark runs it; before start().
    void setTestControls(bool on) { _testControls = on; }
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
    // The recorded requests with this method and path (query left out), and how many there were.
    QJsonArray requests(const QString &method, const QString &path);
    int count(const QString &method, const QString &path) { return int(requests(method, path).size()); }
    void clearRequests();
    // Returns once no new request has been recorded for quietMs (whatever the clients load at
    // start-up has settled; a loaded machine answers late), or after timeoutMs.
    void waitQuiet(int quietMs = 500, int timeoutMs = 10000);
    QJsonObject wg();
    int openWebSockets();

    // Admin operations (same as devserver/admin), e.g. admin("grant", {{"email", e}, {"days", 30}}).
    QJsonObject admin(const QString &command, const QJsonObject &args = {});

    // Convenience: register an account and return its token (empty on failure).
    QString registerUser(const QString &email, const QString &password = QStringLiteral("secret123"),
                         int paidDays = 0);

    using Reply = zv::test::Reply;
    Reply request(const QByteArray &method, const QString &path, const QJsonValue &body = {},
                  const QByteArray &bearer = {}, int timeoutMs = 15000)
    {
        return httpRequest(baseUrl(), method, path, body, bearer, timeoutMs);
    }

private:
    QStringList _extraArgs;
    bool _testControls = true;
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
