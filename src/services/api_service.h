#pragma once

#include "services/http_client.h"

#include <QCoroTask>
#include <QObject>

namespace zv {

class PreferenceStore;

// The one configured backend client, shared by every service that talks to the JSON API.
class ApiService : public QObject
{
    Q_OBJECT
public:
    static ApiService *instance();
    // Tests replace the singleton (nullptr restores lazy creation).
    static void setInstance(ApiService *api);

    explicit ApiService(QObject *parent = nullptr);

    // Builds the HTTP client; baseUrl defaults to the deployment setting.
    void init(const QUrl &baseUrl = {});
    // Reading it before init() is a programming error.
    HttpClient *httpClient() const;

    QCoro::Task<> loadToken();
    QCoro::Task<> setToken(QString token);

    void setPreferenceStore(PreferenceStore *store) { _store = store; }

private:
    PreferenceStore *_prefs() const;

    HttpClient *_httpClient = nullptr;
    PreferenceStore *_store = nullptr;
};

} // namespace zv
