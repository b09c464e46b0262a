/*
 * Synchronous HTTP helpers and a fixture that runs the development server as a child process for
 * tests. httpRequest sends one JSON request and blocks in a local event loop until the reply or
 * its timeout; DevServer builds its test-control, admin and registration calls on it against its
 * own base URL. start launches the server and waits for a READY line that names its port, stop
 * terminates it, and restart reuses the port. ConsoleCapture installs a console sink for its
 * lifetime and collects the lines it receives.
 */
#include "devserver_fixture.h"

#include "platform/console.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtCore/qtestsupport_core.h>
#include <QTimer>
#include <cstdio>

namespace zv::test {

Reply httpRequest(const QUrl &base, const QByteArray &method, const QString &path, const QJsonValue &body,
                  const QByteArray &bearer, int timeoutMs)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(base.toString() + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!bearer.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + bearer);
    QByteArray payload;
    // Only objects and arrays are sent; any other value, the default included, sends an empty
    // body.
    if (body.isObject())
        payload = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        payload = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    // sendCustomRequest takes any verb as given, so DELETE and GET go out with the payload built
    // above.
    QNetworkReply *reply = nam.sendCustomRequest(req, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer timeout; // ends with the request (a single shot would stay registered)
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    // The loop ends on whichever comes first, the reply finishing or the timeout. On a timeout the
    // status attribute is missing and reads as 0.
    loop.exec();
    Reply r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    // A JSON object or array becomes the parsed body; anything else is kept as raw text.
    if (err.error == QJsonParseError::NoError)
        r.body = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    else
        r.body = QString::fromUtf8(data);
    // Aborting stops a request still in flight after a timeout before the reply is scheduled for
    // deletion.
    reply->abort();
    reply->deleteLater();
    return r;
}

QString logIn(const QUrl &base, const QString &email, const QString &password)
{
    // A failed login or a reply without access_token yields an empty string.
    return httpRequest(base, "POST", QStringLiteral("/api/user/login"),
                       QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
        .body.toObject()
        .value(QStringLiteral("access_token"))
        .toString();
}

DevServer::DevServer(QStringList extraArgs) : _extraArgs(std::move(extraArgs)) {}

DevServer::~DevServer() { stop(); }

bool DevServer::start()
{
    // Stopping first lets start() replace a server that is already running.
    stop();
    _process = std::make_unique<QProcess>();
    _process->setProgram(QStringLiteral(ZV_SOURCE_DIR "/devserver/serve"));
    // _port starts as 0; the READY line carries the port actually used, and restart() passes that
    // port back.
    QStringList args{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                     QString::number(_port)};
    if (_testControls)
        args << QStringLiteral("--test-controls");
    args += _extraArgs;
    _process->setArguments(args);
    // stdout stays piped for the READY line; stderr goes to the file named in ZV_DEVSERVER_LOG, or
    // else to the null device.
    _process->setProcessChannelMode(QProcess::SeparateChannels);
    // Server diagnostics go to the test's stderr only when asked for.
    if (qEnvironmentVariableIsSet("ZV_DEVSERVER_LOG"))
        _process->setStandardErrorFile(QString::fromLocal8Bit(qgetenv("ZV_DEVSERVER_LOG")), QIODevice::Append);
    else
        _process->setStandardErrorFile(QProcess::nullDevice());
    _process->start();
    if (!_process->waitForStarted(10000)) {
        qWarning("devserver did not start: %s", qPrintable(_process->errorString()));
        return false;
    }
    // The event loop keeps running meanwhile: a client under test (a reconnect back-off, say) must
    // not be frozen for the server's start-up and then measured as late.
    bool ready = false;
    // qWaitFor keeps events flowing while it polls the predicate, for up to 20 s. Lines other than
    // READY are read and dropped; "READY 8123" sets _port to 8123. Polling stops early if the
    // process exits.
    const bool settled = QTest::qWaitFor(
        [&] {
            while (!ready && _process->canReadLine()) {
                const QByteArray line = _process->readLine().trimmed();
                if (line.startsWith("READY ")) {
                    _port = line.mid(6).toInt();
                    ready = true;
                }
            }
            return ready || _process->state() != QProcess::Running;
        },
        20000);
    // Settled but not ready means the process exited without reporting READY.
    if (!settled || !ready) {
        qWarning("devserver did not report READY");
        return false;
    }
    return true;
}

void DevServer::stop()
{
    if (!_process)
        return;
    // terminate asks the process to end; after 5 s it is killed and given 2 s more.
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
    _process.reset();
}

bool DevServer::restart()
{
    stop();
    return start();
}

bool DevServer::isRunning() const { return _process && _process->state() == QProcess::Running; }

QUrl DevServer::baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port)); }

QString DevServer::wsUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(_port); }

int DevServer::fault(const QJsonObject &fault)
{
    // The server's id for the new fault, or 0 when the reply has none.
    return request("POST", QStringLiteral("/__test/fault"), fault).body.toObject().value(QStringLiteral("id")).toInt();
}

void DevServer::clearFaults() { request("POST", QStringLiteral("/__test/faults/clear")); }
void DevServer::reset() { request("POST", QStringLiteral("/__test/reset")); }
QJsonArray DevServer::requests() { return request("GET", QStringLiteral("/__test/requests")).body.toArray(); }
QJsonArray DevServer::requests(const QString &method, const QString &path)
{
    QJsonArray out;
    for (const auto &r : requests()) {
        const QJsonObject o = r.toObject();
        // Matches both fields exactly; the recorded path is compared as the server records it.
        if (o.value(QStringLiteral("method")).toString() == method && o.value(QStringLiteral("path")).toString() == path)
            out.append(o);
    }
    return out;
}

void DevServer::waitQuiet(int quietMs, int timeoutMs)
{
    constexpr int kStepMs = 100;
    qsizetype seen = -1;
    // The record is polled every 100 ms; quiet grows by 100 while the count stays put and drops to
    // 0 when it changes. The first poll always resets, since seen starts at -1. Example: quietMs
    // 500 with no traffic returns after six polls. waited counts steps, not the time each HTTP
    // poll takes.
    for (int quiet = 0, waited = 0; quiet < quietMs && waited < timeoutMs; waited += kStepMs) {
        const qsizetype now = requests().size();
        quiet = now == seen ? quiet + kStepMs : 0;
        seen = now;
        QTest::qWait(kStepMs);
    }
}

void DevServer::clearRequests() { request("DELETE", QStringLiteral("/__test/requests")); }
QJsonObject DevServer::wg() { return request("GET", QStringLiteral("/__test/wg")).body.toObject(); }
int DevServer::openWebSockets()
{
    return request("GET", QStringLiteral("/__test/ws/count")).body.toObject().value(QStringLiteral("open")).toInt();
}

QJsonObject DevServer::admin(const QString &command, const QJsonObject &args)
{
    return request("POST", QStringLiteral("/__admin/") + command, args).body.toObject();
}

QString DevServer::registerUser(const QString &email, const QString &password, int paidDays)
{
    const Reply r = request("POST", QStringLiteral("/api/user/register"),
                            QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    // Paid days are granted through the admin grant command after registration; the token comes
    // from the registration reply either way.
    if (paidDays > 0)
        admin(QStringLiteral("grant"), {{QStringLiteral("email"), email}, {QStringLiteral("days"), paidDays}});
    return r.body.toObject().value(QStringLiteral("access_token")).toString();
}

ConsoleCapture::ConsoleCapture() : _lines(std::make_shared<QStringList>())
{
    auto lines = _lines;
    // The sink keeps its own copy of the shared pointer, so the list stays alive as long as the
    // sink holds it. Each line is also echoed to stderr while ZV_TEST_ECHO_CONSOLE is set.
    zv::setConsoleSink([lines](const QString &line) {
        lines->append(line);
        if (qEnvironmentVariableIsSet("ZV_TEST_ECHO_CONSOLE")) {
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        }
    });
}

// Installing an empty sink removes this capture's collector.
ConsoleCapture::~ConsoleCapture() { zv::setConsoleSink({}); }

bool ConsoleCapture::contains(const QString &needle) const
{
    // A substring match anywhere in any collected line.
    for (const QString &l : *_lines)
        if (l.contains(needle))
            return true;
    return false;
}

} // namespace zv::test
