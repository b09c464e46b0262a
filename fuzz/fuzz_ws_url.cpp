// The channel URL for any token (the token comes from the server's login answer): the host,
// port and path never change and the query gives back exactly the token.
#include "services/http_client.h"
#include "services/websocket_service.h"

#include <cstdint>
#include <cstdlib>

namespace {
void check(bool ok)
{
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString token = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QUrl url;
    try {
        url = zv::WebSocketService::channelUrl(QStringLiteral("http://127.0.0.1:8000"), token);
    } catch (const zv::AppError &) {
        std::abort(); // every token must give a usable address
    }
    check(url.scheme() == QLatin1String("ws"));
    check(url.host() == QLatin1String("127.0.0.1"));
    check(url.port() == 8000);
    check(url.path() == QLatin1String("/ws"));
    check(url.fragment().isEmpty() && url.userInfo().isEmpty());
    // What goes on the wire: one "token" item whose bytes decode to exactly the token's UTF-8.
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    check(query.startsWith("token="));
    const QByteArray value = query.mid(6);
    check(!value.contains('&') && !value.contains('#') && !value.contains('+') && !value.contains(';'));
    check(QByteArray::fromPercentEncoding(value) == token.toUtf8());
    check(url.toEncoded() == "ws://127.0.0.1:8000/ws?" + query);
    return 0;
}
