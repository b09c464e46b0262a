/*
 * Calls the pending-message endpoints through the API service's HTTP client. Each HttpError is
 * turned into an AppError whose text comes from _handleError. Shape checks on the answer throw
 * json::FormatError directly.
 */
#include "services/pending_message_service.h"

#include "models/json_reader.h"
#include "services/api_service.h"

namespace zv {

PendingMessageService::PendingMessageService(ApiService *api, QObject *parent) : QObject(parent), _api(api) {}

// With no service given, the process-wide instance is looked up on every call, so a replaced
// instance is picked up.
ApiService *PendingMessageService::apiService() const { return _api ? _api : ApiService::instance(); }

QString PendingMessageService::_handleError(const HttpError &error)
{
    // No response attached means the request failed below HTTP, so only a generic network-error
    // text can be shown.
    if (!error.response)
        return QStringLiteral("网络错误，请检查网络连接");
    const QVariant &body = error.response->data;
    if (body.typeId() == QMetaType::QVariantMap) {
        const QVariant detail = body.toMap().value(QStringLiteral("detail"));
        // An object body with a present, non-null "detail" is shown through the response's
        // detail(); otherwise the text names the status, e.g. 404.
        if (detail.isValid() && !detail.isNull())
            return error.response->detail();
    }
    return QStringLiteral("请求失败：%1").arg(error.response->statusCode);
}

QCoro::Task<QVariantList> PendingMessageService::getPendingMessages()
{
    HttpResponse response;
    try {
        response = co_await apiService()->httpClient()->get(QStringLiteral("/api/pending-messages"));
    } catch (const HttpError &e) {
        throw AppError(_handleError(e));
    }
    if (response.data.typeId() != QMetaType::QVariantList)
        throw json::FormatError(QStringLiteral("数据格式错误: 待确认消息列表不是 JSON 数组"));
    const QVariantList items = response.data.toList();
    // Each element is checked only so that a non-object throws; the list is returned unchanged.
    for (const QVariant &item : items)
        json::object(item, "待确认消息");
    co_return items;
}

QCoro::Task<QVariantMap> PendingMessageService::acknowledgeMessage(qint64 id)
{
    HttpResponse response;
    try {
        response = co_await apiService()->httpClient()->post(
            QStringLiteral("/api/pending-messages/%1/acknowledge").arg(id));
    } catch (const HttpError &e) {
        throw AppError(_handleError(e));
    }
    co_return json::object(response.data);
}

} // namespace zv
