/*
 * Seeds a preference store with a stored account, builds an AppShell around a given backend URL,
 * store and tunnel, and starts it. Each step blocks through await or a nested event loop, so a
 * test reads top to bottom.
 */
#include "app_boot.h"

#include "await_task.h"

#include "app/app_shell.h"
#include "platform/preference_store.h"

#include <QEventLoop>

namespace zv::test {

void seedAccount(PreferenceStore &store, const StoredAccount &account)
{
    // The same token goes under both keys so that whichever one the app reads finds it.
    await(store.setString(QStringLiteral("token"), account.token));
    await(store.setString(QStringLiteral("access_token"), account.token));
    await(store.setString(QStringLiteral("email"), account.email));
    await(store.setBool(QStringLiteral("is_paid"), account.isPaid));
    if (!account.paidUntil.isEmpty())
        await(store.setString(QStringLiteral("paid_until"), account.paidUntil));
}

std::unique_ptr<AppShell> makeShell(const QUrl &apiBaseUrl, PreferenceStore *store, WireGuardTunnel *tunnel)
{
    AppShell::Options options;
    options.apiBaseUrl = apiBaseUrl;
    options.store = store;
    options.tunnel = tunnel;
    return std::make_unique<AppShell>(options);
}

void startShell(AppShell &shell)
{
    await(shell.start());
    // Returns at once when the desktop part is already running, or when there is no window after
    // whose first frame it would start.
    if (shell.desktopIntegration() || !shell.window())
        return;
    // The shell starts it at the latest kDesktopStartLatestMs after the window.
    QEventLoop loop;
    QObject::connect(&shell, &AppShell::desktopStarted, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace zv::test
