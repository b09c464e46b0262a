#pragma once

#include "await_task.h"
#include "devserver_fixture.h"
#include "quick_driver.h"
#include "test_prefs.h"

#include "app/app_shell.h"

#include <QJsonArray>
#include <QJsonObject>
#include <memory>

namespace zv::test {

// The real shell against the stand-in, with its own preference store; optionally logged in.
struct ShellFixture
{
    explicit ShellFixture(DevServer &server) : server(server) {}

    // Stores the account as a previous run would have left it.
    void storeAccount(const QString &email, const QString &token)
    {
        await(prefs->setString(QStringLiteral("access_token"), token));
        await(prefs->setString(QStringLiteral("token"), token));
        await(prefs->setString(QStringLiteral("email"), email));
    }

    QQuickWindow *start(WireGuardTunnel *tunnel = nullptr)
    {
        AppShell::Options options{server.baseUrl(), prefs.store()};
        options.tunnel = tunnel;
        shell = std::make_unique<AppShell>(options);
        await(shell->start());
        if (!shell->window())
            return nullptr;
        driver = std::make_unique<QuickDriver>(shell->window());
        return shell->window();
    }

    // Requests the server received with this method and path (query left out).
    int count(const QString &method, const QString &path)
    {
        int n = 0;
        for (const auto &r : server.requests()) {
            const QJsonObject o = r.toObject();
            if (o.value(QStringLiteral("method")).toString() == method && o.value(QStringLiteral("path")).toString() == path)
                ++n;
        }
        return n;
    }

    DevServer &server;
    TestPrefs prefs;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QuickDriver> driver;
};

} // namespace zv::test
