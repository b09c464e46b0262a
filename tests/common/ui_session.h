#pragma once

#include "app/app_shell.h"
#include "devserver_fixture.h"
#include "platform/preference_store.h"
#include "quick_driver.h"

#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace zv::test {

// The real shell with its window, a private preference store (temp settings file, unique
// keyring service) and, when given one, the backend stand-in. Seed preferences before start().
class UiSession
{
public:
    explicit UiSession(DevServer *server = nullptr);
    ~UiSession();

    PreferenceStore &prefs() { return *_prefs; }
    // Starts the shell (awaits the start-up sequence) and waits for the first frame.
    bool start(int width = 400, int height = 760);
    AppShell &shell() { return *_shell; }
    QuickDriver &driver() { return *_driver; }
    QQuickWindow *window() const;

    // Stores a logged-in account as a previous run would have left it.
    void seedAccount(const QString &email, const QString &token, bool isPaid = false,
                     const QString &paidUntil = {});

private:
    DevServer *_server;
    QTemporaryDir _dir;
    std::unique_ptr<PreferenceStore> _prefs;
    std::unique_ptr<AppShell> _shell;
    std::unique_ptr<QuickDriver> _driver;
};

} // namespace zv::test
