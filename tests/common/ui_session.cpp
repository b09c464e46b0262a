#include "ui_session.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QTest>

namespace zv::test {

UiSession::UiSession(DevServer *server) : _server(server) {}

UiSession::~UiSession()
{
    _driver.reset();
    _shell.reset();
    _ownTunnel.reset();
}

bool UiSession::start(int width, int height)
{
    AppShell::Options options;
    options.apiBaseUrl = _server ? _server->baseUrl() : QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.store = _prefs.store();
    options.tunnel = _tunnel ? _tunnel : _ownTunnel.get();
    _shell = std::make_unique<AppShell>(options);
    QCoro::waitFor(_shell->start());
    if (!_shell->window())
        return false;
    _driver = std::make_unique<QuickDriver>(_shell->window());
    _driver->resize(width, height);
    return QTest::qWaitForWindowExposed(_shell->window());
}

QQuickWindow *UiSession::window() const { return _shell ? _shell->window() : nullptr; }

void UiSession::seedAccount(const QString &email, const QString &token, bool isPaid, const QString &paidUntil)
{
    QCoro::waitFor(prefs().setString(QStringLiteral("token"), token));
    QCoro::waitFor(prefs().setString(QStringLiteral("access_token"), token));
    QCoro::waitFor(prefs().setString(QStringLiteral("email"), email));
    QCoro::waitFor(prefs().setBool(QStringLiteral("is_paid"), isPaid));
    if (!paidUntil.isEmpty())
        QCoro::waitFor(prefs().setString(QStringLiteral("paid_until"), paidUntil));
}

std::optional<QString> UiSession::prefString(const QString &key)
{
    return QCoro::waitFor(prefs().getString(key));
}

bool UiSession::waitNavigatorIdle(int timeoutMs)
{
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
    if (!_driver->find(QStringLiteral("registerScreen")))
        call("pushRoute", {QStringLiteral("/register"), QVariant()});
    if (!_driver->waitFor(QStringLiteral("registerEmailField")) || !waitNavigatorIdle())
        return false;
    _driver->type(QStringLiteral("registerEmailField"), email);
    _driver->type(QStringLiteral("registerPasswordField"), password);
    _driver->click(QStringLiteral("registerSubmitButton"));
    return _driver->waitGone(QStringLiteral("registerScreen"), 10000) && waitNavigatorIdle();
}

QVariant UiSession::call(const char *function, const QVariantList &args)
{
    QVariant result;
    QVariant a[3];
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
