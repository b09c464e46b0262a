#pragma once

#include "providers/auth_provider.h"
#include "providers/vpn_provider.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zv {

// The login and registration screen's controller: field checks and the submission with its
// follow-up steps. It lives exactly as long as the screen, so "the screen is still shown"
// is "this object still exists".
class RegisterController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(zv::AuthProvider *auth READ auth WRITE setAuth NOTIFY dependenciesChanged)
    Q_PROPERTY(zv::VpnProvider *vpn READ vpn WRITE setVpn NOTIFY dependenciesChanged)

public:
    explicit RegisterController(QObject *parent = nullptr);
    ~RegisterController() override;

    Q_INVOKABLE QString emailError(const QString &email) const;
    Q_INVOKABLE QString passwordError(const QString &password) const;

    // Validates, then logs in (loginMode) or registers with the trimmed texts. Ends with
    // succeeded() or failed(message); nothing happens when a field is invalid.
    Q_INVOKABLE void submit(const QString &email, const QString &password, bool loginMode);

    bool isLoading() const { return _isLoading; }
    AuthProvider *auth() const;
    void setAuth(AuthProvider *auth);
    VpnProvider *vpn() const;
    void setVpn(VpnProvider *vpn);

Q_SIGNALS:
    void isLoadingChanged();
    void dependenciesChanged();
    // The account is logged in and the old device data cleared: the screen closes itself.
    void succeeded();
    // `message` is the text the user reads.
    void failed(const QString &message);

private:
    QCoro::Task<> _submit(QString email, QString password, bool loginMode);
    void _setLoading(bool loading);

    QPointer<AuthProvider> _auth;
    QPointer<VpnProvider> _vpn;
    bool _isLoading = false;
};

} // namespace zv
