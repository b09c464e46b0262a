#include "ui_session.h"

#include <QCoroTask>
#include <QTest>
#include <QUuid>

namespace zv::test {

UiSession::UiSession(DevServer *server) : _server(server)
{
    _prefs = std::make_unique<PreferenceStore>(
        _dir.filePath(QStringLiteral("prefs.ini")),
        QStringLiteral("zelvory-ui-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

UiSession::~UiSession()
{
    _driver.reset();
    _shell.reset();
}

bool UiSession::start(int width, int height)
{
    AppShell::Options options;
    options.apiBaseUrl = _server ? _server->baseUrl() : QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.store = _prefs.get();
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
    QCoro::waitFor(_prefs->setString(QStringLiteral("token"), token));
    QCoro::waitFor(_prefs->setString(QStringLiteral("access_token"), token));
    QCoro::waitFor(_prefs->setString(QStringLiteral("email"), email));
    QCoro::waitFor(_prefs->setBool(QStringLiteral("is_paid"), isPaid));
    if (!paidUntil.isEmpty())
        QCoro::waitFor(_prefs->setString(QStringLiteral("paid_until"), paidUntil));
}

} // namespace zv::test
