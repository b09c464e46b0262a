// Text frames of any content through the notification channel's message handler. The callback
// runs once exactly for a JSON object whose "event" is "new_pending_message", never otherwise;
// a frame that parses as JSON is never reported as unparsable; at most one console line.
#include "platform/console.h"
#include "services/websocket_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cstdint>
#include <cstdlib>

namespace zv {
class WebSocketServiceTestAccess
{
public:
    static void onMessage(WebSocketService &service, const QString &message) { service._onMessage(nullptr, message); }
};
} // namespace zv

namespace {

QStringList g_lines;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zv::setConsoleSink([](const QString &line) { g_lines << line; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Text frames reach the handler as decoded UTF-8.
    const QString message = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    static zv::WebSocketService service;
    int calls = 0;
    service.setOnNewPendingMessage([&calls] { ++calls; });
    g_lines.clear();

    zv::WebSocketServiceTestAccess::onMessage(service, message);

    // Objects and lists are what the JSON reader of the platform parses on its own.
    QJsonParseError error{};
    const QJsonDocument direct = QJsonDocument::fromJson(message.toUtf8(), &error);
    const bool parsed = error.error == QJsonParseError::NoError;
    const bool announcement = parsed && direct.isObject()
                           && direct.object().value(QStringLiteral("event")) == QJsonValue(QStringLiteral("new_pending_message"));
    check(calls == (announcement ? 1 : 0));
    check(g_lines.size() <= 1);
    if (parsed)
        check(g_lines.isEmpty() || g_lines.first() == QStringLiteral("收到新的待确认消息通知"));
    if (calls == 1)
        check(g_lines == QStringList{QStringLiteral("收到新的待确认消息通知")});
    if (message == QLatin1String("pong"))
        check(g_lines.isEmpty());
    return 0;
}
