/*
 * Holds the logged-in account's token, email and membership in memory, loads them from a
 * preference store and refreshes them from the server. init runs loadUser and then fetchUserInfo.
 * Login and registration both go through _submit, which stores the returned token via
 * _setUserData, refreshes the user info and starts the WebSocket connection. The coroutines hold a
 * QPointer to the provider and check it after awaits before they touch fields or emit. The *Async
 * functions start the same coroutines detached, so results reach QML as signals or log lines.
 */
#include "providers/auth_provider.h"

#include "services/app_context.h"

#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/websocket_service.h"

namespace zv {
namespace {
// Store keys: loadUser reads them, while _setUserData and fetchUserInfo write them.
const QString kTokenKey = QStringLiteral("token");
const QString kEmailKey = QStringLiteral("email");
const QString kIsPaidKey = QStringLiteral("is_paid");
const QString kPaidUntilKey = QStringLiteral("paid_until");

// A credential save that nobody waits for: the keyring may prompt, refuse or hang (the store
// bounds each attempt), and the account works from memory meanwhile.
void saveBehind(QCoro::Task<> save) { tasks::start(std::move(save), QStringLiteral("❌ 保存登录状态失败: "), errorText); }
} // namespace

// The main constructor swaps null API and WebSocket services for the singletons; a null store is
// only resolved later, in _prefs().
AuthProvider::AuthProvider(QObject *parent) : AuthProvider(nullptr, nullptr, nullptr, parent) {}

AuthProvider::AuthProvider(ApiService *api, PreferenceStore *store, WebSocketService *webSocket, QObject *parent)
    : QObject(parent)
    , _apiService(api ? api : ApiService::instance())
    , _store(store)
    , _webSocketService(webSocket ? webSocket : WebSocketService::instance())
    , _authService(std::make_unique<AuthService>(_apiService))
{
    // Forwards the store's signal so the keyringWarning property is re-read by QML.
    connect(_prefs(), &PreferenceStore::keyringWarningChanged, this, &AuthProvider::keyringWarningChanged);
}

AuthProvider::AuthProvider(const AppContext &context, WebSocketService *webSocket, QObject *parent)
    : AuthProvider(context.api, context.store, webSocket, parent)
{
}

AuthProvider::~AuthProvider() = default;

// Resolves the store through AppContext::prefs() on each call, with only the store field set, so a
// null _store is handled there.
PreferenceStore *AuthProvider::_prefs() const { return AppContext{.store = _store}.prefs(); }

QString AuthProvider::keyringWarning() const { return _prefs()->keyringWarning(); }

QCoro::Task<> AuthProvider::init()
{
    QPointer<AuthProvider> self(this);
    // A store failure in loadUser propagates out of init and skips the server refresh.
    co_await loadUser();
    if (!self)
        co_return;
    co_await fetchUserInfo();
}

QCoro::Task<> AuthProvider::loadUser()
{
    QPointer<AuthProvider> self(this);
    PreferenceStore *store = _prefs();
    // The reads run one after another, and fields are assigned only after all four succeed, so a
    // failed read leaves the in-memory account unchanged.
    auto token = co_await store->getString(kTokenKey);
    auto email = co_await store->getString(kEmailKey);
    auto paidUntil = co_await store->getString(kPaidUntilKey);
    auto isPaid = co_await store->getBool(kIsPaidKey);
    if (!self)
        co_return;
    _accessToken = std::move(token);
    _email = std::move(email);
    _paidUntil = std::move(paidUntil);
    _isPaid = isPaid.value_or(false);
    // Keeps "access_token" and the request header on the same token as the account.
    if (isLoggedIn()) {
        // An empty stored token is loaded but not handed to the API service, because isLoggedIn
        // requires a non-empty token.
        co_await _apiService->setToken(*_accessToken);
        if (!self)
            co_return;
    }
    Q_EMIT changed();
}

QCoro::Task<> AuthProvider::fetchUserInfo()
{
    QPointer<AuthProvider> self(this);
    // Logs only whether a token exists, never its value.
    consoleLine(QStringLiteral("Token is null? ") + (_accessToken ? QStringLiteral("false") : QStringLiteral("true")));
    // Only an absent token skips the request; an empty but present token is still sent.
    if (!_accessToken)
        co_return;
    try {
        // Fields are updated before the store writes. If a write throws, the catch below logs it;
        // the fields keep the server values, but changed is not emitted.
        const UserInfoResponse info = co_await _authService->getUserInfo(*_accessToken);
        if (!self)
            co_return;
        _email = info.email;
        _isPaid = info.isPaid;
        _paidUntil = info.paidUntil;
        PreferenceStore *store = _prefs();
        co_await store->setString(kEmailKey, info.email);
        co_await store->setBool(kIsPaidKey, info.isPaid);
        // A null from the server leaves the stored date as it was.
        if (info.paidUntil)
            co_await store->setString(kPaidUntilKey, *info.paidUntil);
        if (!self)
            co_return;
        Q_EMIT changed();
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("获取用户信息失败: ") + errorText(e));
    }
}

QCoro::Task<bool> AuthProvider::login(QString email, QString password)
{
    return _submit(Mode::Login, std::move(email), std::move(password));
}

QCoro::Task<bool> AuthProvider::registerUser(QString email, QString password)
{
    return _submit(Mode::Register, std::move(email), std::move(password));
}

QCoro::Task<bool> AuthProvider::_submit(Mode mode, QString email, QString password)
{
    QPointer<AuthProvider> self(this);
    // A counter rather than a flag, so with overlapping submissions isLoading stays true until the
    // last one ends.
    ++_loadingCount;
    _errorMessage.clear();
    Q_EMIT changed();

    // The failure is held rather than propagated at once, so the counter drops and errorMessage is
    // set before the rethrow.
    std::exception_ptr failure;
    try {
        TokenResponse response;
        if (mode == Mode::Login)
            response = co_await _authService->login(std::move(email), std::move(password));
        else
            response = co_await _authService->registerUser(std::move(email), std::move(password));
        if (!self)
            co_return false;
        co_await _setUserData(response.email, response.accessToken);
        if (!self)
            co_return false;
        // fetchUserInfo does not throw, so a failed refresh still counts as a successful login.
        co_await fetchUserInfo();
        if (!self)
            co_return false;
        // Started, not awaited: the channel reports its own progress.
        tasks::start(_webSocketService->connect(), QStringLiteral("WebSocket 连接失败: "), errorText);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the provider was destroyed during a failed attempt, the failure is dropped and false is
    // returned.
    if (!self)
        co_return false;
    --_loadingCount;
    if (failure) {
        // The user reads the failure's own message, once.
        _errorMessage = errorText(failure);
        Q_EMIT changed();
        // Rethrown so awaiting C++ callers see the original exception; _startSubmit turns it into
        // the signal's message.
        std::rethrow_exception(failure);
    }
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<> AuthProvider::_setUserData(QString email, QString token)
{
    QPointer<AuthProvider> self(this);
    // Set before any await, so isLoggedIn is already true while the saves run.
    _accessToken = token;
    _email = email;
    // The token is in use (request header, store's memory) before these return; the keyring
    // saves go on behind and never hold up the login.
    PreferenceStore *store = _prefs();
    saveBehind(_apiService->setToken(token));
    saveBehind(store->setString(kTokenKey, token));
    // Only the email save is awaited, so a store failure here fails the whole login.
    co_await store->setString(kEmailKey, email);
    if (!self)
        co_return;
    Q_EMIT changed();
}

void AuthProvider::loginAsync(const QString &email, const QString &password)
{
    _startSubmit(Mode::Login, email, password);
}

void AuthProvider::registerAsync(const QString &email, const QString &password)
{
    _startSubmit(Mode::Register, email, password);
}

void AuthProvider::_startSubmit(Mode mode, const QString &email, const QString &password)
{
    tasks::startThen(_submit(mode, email, password), this, [this, mode](tasks::Outcome<bool> submitted) {
        // A failure gives false plus its error text. A success gives the returned value, with a
        // missing value counted as false.
        const bool ok = !submitted.failure && submitted.value.value_or(false);
        const QString message = submitted.failure ? errorText(submitted.failure) : QString();
        if (mode == Mode::Login)
            Q_EMIT loginFinished(ok, message);
        else
            Q_EMIT registerFinished(ok, message);
    });
}

void AuthProvider::loadUserAsync()
{
    // A store failure is only logged.
    tasks::start(loadUser(), QStringLiteral("❌ 读取账号信息失败: "), errorText);
}

void AuthProvider::fetchUserInfoAsync()
{
    // Its own failures are logged inside; this catches what slips past.
    tasks::start(fetchUserInfo(), QStringLiteral("获取用户信息失败: "), errorText);
}

} // namespace zv
