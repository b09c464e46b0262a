#pragma once

#include "app/app_shell.h"
#include "app_boot.h"
#include "await_task.h"
#include "platform/simulated_tunnel.h"
#include "devserver_fixture.h"
#include "quick_driver.h"
#include "test_prefs.h"

#include <QUrl>
#include <QVariant>
#include <memory>

namespace zv::test {

// The real shell with its window, a private preference store (temp settings file, unique
// keyring service) and, when given one, the backend stand-in. Seed preferences before start().
class UiSession
{
public:
    explicit UiSession(DevServer *server = nullptr);
    ~UiSession();

    // The whole flow of a user: open "/register" from wherever, log in, wait for the home screen.
    bool logIn(const QString &email, const QString &password);

    PreferenceStore &prefs() { return *_prefs.store(); }
    // The tunnel backend the shell gets (set before start(); default: tunnel() below).
    void setTunnel(WireGuardTunnel *tunnel) { _tunnel = tunnel; }
    // The session's own simulated tunnel, used unless setTunnel() gave another; steer it before
    // or after start().
    SimulatedTunnel &tunnel() { return *_ownTunnel; }
    // Builds the shell and awaits its start-up sequence; the window, null if none was made.
    QQuickWindow *boot();
    // boot(), then the window at this size and exposed.
    bool start(int width = 400, int height = 760);
    // Destroys the shell (as at the end of the process); the store stays.
    void stop();
    AppShell &shell() const { return *_shell; }
    QuickDriver &driver() const { return *_driver; }
    QQuickWindow *window() const;

    // Stores a logged-in account as a previous run would have left it (app_boot.h).
    void seedAccount(const QString &email, const QString &token, bool isPaid = false,
                     const QString &paidUntil = {});
    std::optional<QString> prefString(const QString &key);

    // Waits until the navigator has finished its push/pop transition (it takes no input during one).
    bool waitNavigatorIdle(int timeoutMs = 5000);

    // Calls a function of the root window (Main.qml), e.g. call("pushRoute", {"/register"}).
    QVariant call(const char *function, const QVariantList &args = {});

private:
    DevServer *_server;
    WireGuardTunnel *_tunnel = nullptr;
    std::unique_ptr<SimulatedTunnel> _ownTunnel = std::make_unique<SimulatedTunnel>();
    TestPrefs _prefs;
    std::unique_ptr<AppShell> _shell;
    std::unique_ptr<QuickDriver> _driver;
};

} // namespace zv::test
