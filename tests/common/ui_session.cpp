/*
 * Runs the real shell in tests. boot() builds it with the session's private store and either the
 * given tunnel or the session's own simulated one. It then awaits start-up and wraps the window in
 * a QuickDriver. logIn() and call() work through that driver and the root window.
 */
#include "ui_session.h"

#include "await_task.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QTest>

namespace zv::test {

UiSession::UiSession(DevServer *server) : _server(server) {}

UiSession::~UiSession()
{
    // The driver goes first because it holds the shell's window. The shell goes before the own
    // tunnel it may use.
    _driver.reset();
    _shell.reset();
    _ownTunnel.reset();
}

QQuickWindow *UiSession::boot()
{
    const QUrl api = _server ? _server->baseUrl() : QUrl(QStringLiteral("http://127.0.0.1:9"));
    _shell = makeShell(api, _prefs.store(), _tunnel ? _tunnel : _ownTunnel.get());
    startShell(*_shell);
    if (!_shell->window())
        return nullptr;
    _driver = std::make_unique<QuickDriver>(_shell->window());
    return _shell->window();
}

bool UiSession::start(int width, int height)
{
    if (!boot())
        return false;
    _driver->resize(width, height);
    return QTest::qWaitForWindowExposed(_shell->window());
}

void UiSession::stop()
{
    _driver.reset();
    // The store and the own tunnel survive, so a later boot() sees the same preferences, as after
    // a restart.
    _shell.reset();
}

QQuickWindow *UiSession::window() const { return _shell ? _shell->window() : nullptr; }

void UiSession::seedAccount(const QString &email, const QString &token, bool isPaid, const QString &paidUntil)
{
    test::seedAccount(prefs(), {email, token, isPaid, paidUntil});
}

std::optional<QString> UiSession::prefString(const QString &key)
{
    // Blocks in a nested event loop until the store answers.
    return QCoro::waitFor(prefs().getString(key));
}

bool UiSession::waitNavigatorIdle(int timeoutMs)
{
    // visibleOnly is false, so the navigator is found even when it is not itself visible.
    QQuickItem *navigator = _driver->find(QStringLiteral("navigator"), false);
    if (!navigator)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    while (navigator->property("busy").toBool()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

bool UiSession::logIn(const QString &email, const QString &password)
{
    // The route is pushed only when the register screen is not already shown.
    if (!_driver->find(QStringLiteral("registerScreen")))
        call("pushRoute", {QStringLiteral("/register"), QVariant()});
    if (!_driver->waitFor(QStringLiteral("registerEmailField")) || !waitNavigatorIdle())
        return false;
    _driver->type(QStringLiteral("registerEmailField"), email);
    _driver->type(QStringLiteral("registerPasswordField"), password);
    _driver->click(QStringLiteral("registerSubmitButton"));
    // Login counts as done once the register screen is gone within 10 s and the navigator has
    // settled.
    return _driver->waitGone(QStringLiteral("registerScreen"), 10000) && waitNavigatorIdle();
}

QVariant UiSession::call(const char *function, const QVariantList &args)
{
    QVariant result;
    QVariant a[3];
    // At most three arguments are passed. The switch picks the matching invokeMethod form, and a
    // failed call leaves result invalid.
    for (int i = 0; i < args.size() && i < 3; ++i)
        a[i] = args[i];
    bool ok = false;
    switch (args.size()) {
    case 0:
        ok = QMetaObject::invokeMethod(window(), function, Q_RETURN_ARG(QVariant, result));
        break;
    case 1:
        ok = QMetaObject::invokeMethod(window(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a[0]));
        break;
    case 2:
        ok = QMetaObject::invokeMethod(window(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a[0]),
                                       Q_ARG(QVariant, a[1]));
        break;
    default:
        ok = QMetaObject::invokeMethod(window(), function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, a[0]),
                                       Q_ARG(QVariant, a[1]), Q_ARG(QVariant, a[2]));
        break;
    }
    if (!ok)
        qWarning("UiSession: no function %s on the root window", function);
    return result;
}

} // namespace zv::test
