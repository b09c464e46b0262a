/*
 * Keeps one backend client per process, created lazily or supplied by tests, whose HttpClient is
 * built by init() and carries the bearer token as a default Authorization header that is also
 * saved in the preference store. init() has to run before httpClient(), loadToken() or setToken().
 * A second init() deletes the previous client, so HttpClient pointers fetched earlier stop being
 * usable.
 */
#include "services/api_service.h"

#include "services/app_context.h"

#include "platform/preference_store.h"
#include "zelvory/settings.h"

namespace zv {
namespace {
ApiService *g_api = nullptr;
const QString kTokenKey = QStringLiteral("access_token");
const QString kAuthorization = QStringLiteral("Authorization");
} // namespace

ApiService *ApiService::instance()
{
    if (!g_api)
        g_api = new ApiService();
    return g_api;
}

void ApiService::setInstance(ApiService *api) { g_api = api; }

ApiService::ApiService(QObject *parent) : QObject(parent) {}

void ApiService::init(const QUrl &baseUrl)
{
    delete _httpClient;
    HttpClient::Options options;
    // A default-constructed or otherwise invalid URL selects the deployment base URL.
    options.baseUrl = baseUrl.isValid() ? baseUrl : QUrl(QString::fromUtf8(settings::apiBaseUrl));
    _httpClient = new HttpClient(options, this);
}

HttpClient *ApiService::httpClient() const
{
    Q_ASSERT_X(_httpClient, "ApiService::httpClient", "init() has not run");
    if (!_httpClient)
        qFatal("ApiService::httpClient used before init()");
    return _httpClient;
}

PreferenceStore *ApiService::_prefs() const { return AppContext{.store = _store}.prefs(); }

QCoro::Task<> ApiService::loadToken()
{
    const auto token = co_await _prefs()->getString(kTokenKey);
    if (token && !token->isEmpty())
        httpClient()->setDefaultHeader(kAuthorization, QStringLiteral("Bearer ") + *token);
}

QCoro::Task<> ApiService::setToken(QString token)
{
    // In use at once; saving it may wait on the keyring.
    httpClient()->setDefaultHeader(kAuthorization, QStringLiteral("Bearer ") + token);
    co_await _prefs()->setString(kTokenKey, token);
}

} // namespace zv
