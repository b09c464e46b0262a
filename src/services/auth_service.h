#pragma once

#include "models/auth_models.h"

#include <QCoroTask>
#include <QString>

namespace zv {

class ApiService;

// The three account endpoints. Failures arrive as AppError carrying the text the user reads;
// a malformed success body passes through as json::FormatError.
class AuthService
{
public:
    explicit AuthService(ApiService *apiService);

    // POST /api/user/login; 200 only. An answer without a token is a failure.
    QCoro::Task<TokenResponse> login(QString email, QString password);
    // POST /api/user/register; 200 or 201. An answer without a token is a failure.
    QCoro::Task<TokenResponse> registerUser(QString email, QString password);
    // GET /api/user/me with its own bearer header; 200 only.
    QCoro::Task<UserInfoResponse> getUserInfo(QString token);

    ApiService *apiService() const { return _apiService; }

private:
    QCoro::Task<TokenResponse> _postCredentials(QString path, QString email, QString password, bool accept201,
                                                QString failurePrefix);

    ApiService *_apiService;
};

} // namespace zv
