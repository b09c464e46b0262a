#pragma once

#include "app_boot.h"
#include "await_task.h"
#include "devserver_fixture.h"
#include "platform/simulated_tunnel.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "services/api_service.h"
#include "services/speed_test_service.h"
#include "test_prefs.h"

#include <QTest>
#include <memory>

namespace zv::test {

// A VPN state object wired to the stand-in, a private preference store, a simulated tunnel that
// answers at once, its own speed service and an account state holding the stored token.
struct VpnRig
{
    explicit VpnRig(DevServer &s, bool paid = true, bool storeToken = true) : server(s)
    {
        api.setPreferenceStore(prefs.store());
        api.init(server.baseUrl());
        token = server.registerUser(email, QStringLiteral("secret123"), paid ? 30 : 0);
        await(api.setToken(token));
        if (storeToken)
            seedAccount(*prefs.store(), {email, token, paid});
        tunnel.setStartDelayMs(0);
        tunnel.setStopDelayMs(0);
        auth = std::make_unique<AuthProvider>(&api, prefs.store(), nullptr);
        await(auth->loadUser());
        vpn = std::make_unique<VpnProvider>(VpnProvider::Dependencies{&api, prefs.store(), &tunnel, &speed});
        vpn->setAuthProvider(auth.get());
    }
    ~VpnRig()
    {
        // Let answers still on their way arrive before the client they belong to goes.
        vpn->stopHeartbeat();
        QTRY_VERIFY_WITH_TIMEOUT(vpn->backgroundTasks() == 0, 5000);
        vpn.reset();
        tunnel.releaseHung();
        QTest::qWait(20); // hung calls end from the event loop
    }

    std::optional<QString> text(const QString &key) { return await(prefs->getString(key)); }
    std::optional<qint64> integer(const QString &key) { return await(prefs->getInt(key)); }

    DevServer &server;
    QString email = QStringLiteral("vpn@test.cn");
    QString token;
    TestPrefs prefs;
    ApiService api;
    SimulatedTunnel tunnel;
    SpeedTestService speed;
    std::unique_ptr<AuthProvider> auth;
    std::unique_ptr<VpnProvider> vpn;
};

} // namespace zv::test
