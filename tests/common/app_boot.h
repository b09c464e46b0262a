#pragma once

#include <QString>
#include <QUrl>
#include <memory>

namespace zv {
class AppShell;
class PreferenceStore;
class WireGuardTunnel;
} // namespace zv

namespace zv::test {

// The account as a previous run of the app leaves it stored: the token under both keys the app
// reads, the e-mail, the membership flag and, when given, its end date.
struct StoredAccount
{
    StoredAccount(QString email, QString token, bool isPaid = false, QString paidUntil = {})
        : email(std::move(email)), token(std::move(token)), isPaid(isPaid), paidUntil(std::move(paidUntil))
    {
    }
    QString email;
    QString token;
    bool isPaid = false;
    QString paidUntil;
};
void seedAccount(PreferenceStore &store, const StoredAccount &account);

// The real shell as tests and benchmarks build it: the backend at `apiBaseUrl`, this preference
// store, this tunnel backend (null: the configured one). Not started. Every shell of the kit is
// made here, so a change in how the shell is put together touches this one place.
std::unique_ptr<AppShell> makeShell(const QUrl &apiBaseUrl, PreferenceStore *store, WireGuardTunnel *tunnel);

// Runs the shell's start-up sequence and waits for its desktop part (tray, notifications, wake-up
// sources), which starts after the window's first frame: the shell as a user meets it.
void startShell(AppShell &shell);

} // namespace zv::test
