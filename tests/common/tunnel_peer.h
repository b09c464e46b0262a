#pragma once

#include "await_task.h"

#include "services/http_client.h"

#include <QElapsedTimer>
#include <QTest>
#include <QUrl>

namespace zv::test {

// GET on the web server bound to the peer's tunnel address (ZV_E2E_PEER_URL, set by the e2e
// scripts); only the tunnel leads there. Retries for timeoutMs; a failure comes back as
// "<failed: reason>" so a comparison shows why.
inline QString fetchThroughTunnel(int timeoutMs)
{
    const QUrl url(qEnvironmentVariable("ZV_E2E_PEER_URL"));
    HttpClient client({.baseUrl = url.adjusted(QUrl::RemovePath), .connectTimeoutMs = 1000,
                       .receiveTimeoutMs = 2000, .jsonContentType = false});
    QElapsedTimer t;
    t.start();
    QString last;
    do {
        try {
            return await(client.get(url.path())).data.toString().trimmed();
        } catch (const std::exception &e) {
            last = errorText(e);
        }
        QTest::qWait(100);
    } while (t.elapsed() < timeoutMs);
    return QStringLiteral("<failed: %1>").arg(last);
}

} // namespace zv::test
