/*
 * Checks the e-mail and password against the shared credential rules, then logs in or registers
 * through the injected auth provider as a coroutine. submit is the entry point: it drops invalid
 * input silently, and _submit switches isLoading on and off around the work. On success it removes
 * four stored device keys one at a time, starts the VPN provider's cache clear, then emits
 * succeeded. A thrown std::exception becomes failed(message). A guarded pointer to the controller
 * is checked after each await, because the screen may close mid-request.
 */
#include "controllers/register_controller.h"

#include "models/credential_rules.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"
#include "services/http_client.h"

namespace zv {

RegisterController::RegisterController(QObject *parent) : QObject(parent) {}

RegisterController::~RegisterController() = default;

QString RegisterController::emailError(const QString &email) const { return credentials::emailError(email); }

QString RegisterController::passwordError(const QString &password) const
{
    return credentials::passwordError(password);
}

AuthProvider *RegisterController::auth() const { return _auth; }

void RegisterController::setAuth(AuthProvider *auth)
{
    _auth = auth;
    Q_EMIT dependenciesChanged();
}

VpnProvider *RegisterController::vpn() const { return _vpn; }

void RegisterController::setVpn(VpnProvider *vpn)
{
    _vpn = vpn;
    Q_EMIT dependenciesChanged();
}

void RegisterController::_setLoading(bool loading)
{
    // Emits only on a real change, so repeated calls with the same value don't retrigger QML
    // bindings.
    if (_isLoading == loading)
        return;
    _isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void RegisterController::submit(const QString &email, const QString &password, bool loginMode)
{
    // These are the same checks as emailError and passwordError, applied to the untrimmed text;
    // any non-empty message means no task starts and no signal is emitted.
    if (!credentials::emailError(email).isEmpty() || !credentials::passwordError(password).isEmpty())
        return;
    tasks::start(_submit(email, password, loginMode), QStringLiteral("❌ 提交失败: "), errorText);
}

QCoro::Task<> RegisterController::_submit(QString email, QString password, bool loginMode)
{
    QPointer<RegisterController> self(this);
    _setLoading(true);
    try {
        // A null provider throws, which lands in the catch below and becomes failed().
        AuthProvider *auth = _auth;
        if (!auth)
            throw AppError{QStringLiteral("账号服务不可用")};
        const QString trimmedEmail = email.trimmed();
        const QString trimmedPassword = password.trimmed();
        // Plain if/else: GCC 12 mis-handles co_await inside a conditional expression.
        bool ok = false;
        if (loginMode)
            ok = co_await auth->login(trimmedEmail, trimmedPassword);
        else
            ok = co_await auth->registerUser(trimmedEmail, trimmedPassword);
        // A false result ends quietly: no signal is emitted, and only loading is switched off
        // below.
        if (ok && self) {
            // The old device session belongs to whoever was logged in before.
            PreferenceStore *store = PreferenceStore::instance();
            for (const QString &key : {QStringLiteral("vpn_config"), QStringLiteral("device_id"),
                                       QStringLiteral("vpn_ip"), QStringLiteral("device_name")}) {
                // After each removal, self is checked again, so a closed screen stops the cleanup
                // and never emits succeeded.
                co_await store->remove(key);
                if (!self)
                    co_return;
            }
            // Started, not awaited: the next connection registers a fresh device.
            if (self->_vpn)
                self->_vpn->clearCacheAsync();
            Q_EMIT self->succeeded();
        }
    } catch (const std::exception &e) {
        if (self)
            Q_EMIT self->failed(errorText(e));
    }
    // Reached after success, a false result or a caught error; skipped only when the controller is
    // gone.
    if (self)
        self->_setLoading(false);
}

} // namespace zv
