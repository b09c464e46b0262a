#pragma once

#include "services/http_client.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace zv {

class ApiService;

// The pending-message endpoints. HTTP failures come out as AppError carrying the text a user
// reads; any other failure (an answer of the wrong shape) passes through unchanged.
class PendingMessageService : public QObject
{
    Q_OBJECT
public:
    // api empty: the process-wide API client, looked up at each request.
    explicit PendingMessageService(ApiService *api = nullptr, QObject *parent = nullptr);

    ApiService *apiService() const;

    QCoro::Task<QVariantList> getPendingMessages();
    QCoro::Task<QVariantMap> acknowledgeMessage(qint64 id);

    static QString _handleError(const HttpError &error);

private:
    ApiService *_api;
};

} // namespace zv
