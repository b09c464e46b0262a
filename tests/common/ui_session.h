#pragma once

#include "app/app_shell.h"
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
// The shell registers its state objects with QML once per process: one session per test
// executable.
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
    // Starts the shell (awaits the start-up sequence) and waits until the window is exposed.
    bool start(int width = 400, int height = 760);
    AppShell &shell() { return *_shell; }
    QuickDriver &driver() { return *_driver; }
    QQuickWindow *window() const;

    // Stores a logged-in account as a previous run would have left it.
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
