#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

namespace zv {

struct AppContext;
class ApiService;
class AuthService;
class PreferenceStore;
class WebSocketService;

// The observable account state: who is logged in and whether the membership is active.
//
// C++ callers await the coroutines (init, loadUser, fetchUserInfo, login, registerUser).
// QML calls the *Async entry points, which start the same coroutines and report the end through
// the *Finished signals:
//
//     Connections {
//         target: AuthProvider
//         function onLoginFinished(ok, message) { if (!ok) errorText.text = message }
//     }
//     onClicked: AuthProvider.loginAsync(email.text.trim(), password.text.trim())
//
// `message` is the text the user reads (empty on success). While a login or registration runs,
// isLoading is true; errorMessage keeps the text of the last failed one until the next starts.
// Every property change is announced by the one `changed` signal.
class AuthProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
    Q_PROPERTY(bool hasToken READ hasToken NOTIFY changed)
    Q_PROPERTY(QString email READ emailText NOTIFY changed)
    Q_PROPERTY(bool hasEmail READ hasEmail NOTIFY changed)
    Q_PROPERTY(bool isPaid READ isPaid NOTIFY changed)
    Q_PROPERTY(QString paidUntil READ paidUntilText NOTIFY changed)
    Q_PROPERTY(bool hasPaidUntil READ hasPaidUntil NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // Set while the system keyring cannot keep the login (the shell tells the user once).
    Q_PROPERTY(QString keyringWarning READ keyringWarning NOTIFY keyringWarningChanged)

public:
    // Uses the ApiService, PreferenceStore and WebSocketService singletons unless given others.
    explicit AuthProvider(QObject *parent = nullptr);
    AuthProvider(ApiService *api, PreferenceStore *store, WebSocketService *webSocket, QObject *parent = nullptr);
    // The context's store and backend client; the channel is the process-wide one unless given.
    explicit AuthProvider(const AppContext &context, WebSocketService *webSocket = nullptr, QObject *parent = nullptr);
    ~AuthProvider() override;

    // Restores the account from the store, then refreshes it from the server.
    QCoro::Task<> init();
    // Replaces the fields with the stored values (absent keys give none / false). Fails when the
    // store fails.
    QCoro::Task<> loadUser();
    // Refreshes email and membership from the server; never fails (failures are only logged).
    QCoro::Task<> fetchUserInfo();
    // Yield true, or throw AppError/another std::exception whose errorText() the user reads.
    QCoro::Task<bool> login(QString email, QString password);
    QCoro::Task<bool> registerUser(QString email, QString password);

    // QML entry points (fire and forget; results through the signals below).
    Q_INVOKABLE void loginAsync(const QString &email, const QString &password);
    Q_INVOKABLE void registerAsync(const QString &email, const QString &password);
    Q_INVOKABLE void loadUserAsync();
    Q_INVOKABLE void fetchUserInfoAsync();

    // Present and not empty.
    bool isLoggedIn() const { return _accessToken && !_accessToken->isEmpty(); }
    bool hasToken() const { return _accessToken.has_value(); }
    const std::optional<QString> &accessToken() const { return _accessToken; }
    const std::optional<QString> &email() const { return _email; }
    const std::optional<QString> &paidUntil() const { return _paidUntil; }
    bool isPaid() const { return _isPaid; }
    bool isLoading() const { return _loadingCount > 0; }
    QString errorMessage() const { return _errorMessage; }
    QString keyringWarning() const;

    QString emailText() const { return _email.value_or(QString()); }
    bool hasEmail() const { return _email.has_value(); }
    QString paidUntilText() const { return _paidUntil.value_or(QString()); }
    bool hasPaidUntil() const { return _paidUntil.has_value(); }

    AuthService *authService() const { return _authService.get(); }

Q_SIGNALS:
    void changed();
    void loginFinished(bool ok, const QString &message);
    void registerFinished(bool ok, const QString &message);
    void keyringWarningChanged();

private:
    enum class Mode { Login, Register };
    QCoro::Task<bool> _submit(Mode mode, QString email, QString password);
    void _startSubmit(Mode mode, const QString &email, const QString &password);
    QCoro::Task<> _setUserData(QString email, QString token);
    PreferenceStore *_prefs() const;

    ApiService *_apiService;
    PreferenceStore *_store;
    WebSocketService *_webSocketService;
    std::unique_ptr<AuthService> _authService;

    std::optional<QString> _accessToken;
    std::optional<QString> _email;
    std::optional<QString> _paidUntil;
    bool _isPaid = false;
    int _loadingCount = 0;
    QString _errorMessage;
};

} // namespace zv
