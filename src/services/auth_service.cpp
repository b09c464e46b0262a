/*
 * Turns the account endpoints into coroutines that yield a TokenResponse or UserInfoResponse or
 * throw AppError with text for the user. login and registerUser both go through _postCredentials,
 * differing only in path, whether 201 is accepted and the failure prefix. getUserInfo sends its
 * own bearer header, which in HttpClient::send replaces the client's default Authorization header
 * whatever its case.
 */
#include "services/auth_service.h"

#include "services/api_service.h"

namespace zv {
namespace {
const QString kUnknown = QStringLiteral("未知错误");
const QString kNetworkFailed = QStringLiteral("网络连接失败，请检查网络");
const QString kNetworkError = QStringLiteral("网络错误");
const QString kUserInfoFailed = QStringLiteral("获取用户信息失败");
const QString kEmail = QStringLiteral("email");
const QString kPassword = QStringLiteral("password");
const QString kAuthorization = QStringLiteral("Authorization");
const QString kBearer = QStringLiteral("Bearer ");
const QString kUserMePath = QStringLiteral("/api/user/me");

// Prefers the server's detail text; an empty detail gives the caller's fallback.
QString detailOr(const HttpResponse &response, const QString &fallback)
{
    const QString detail = response.detail();
    return detail.isEmpty() ? fallback : detail;
}
} // namespace

AuthService::AuthService(ApiService *apiService) : _apiService(apiService) {}

QCoro::Task<TokenResponse> AuthService::login(QString email, QString password)
{
    return _postCredentials(QStringLiteral("/api/user/login"), std::move(email), std::move(password), false,
                            QStringLiteral("登录失败: "));
}

QCoro::Task<TokenResponse> AuthService::registerUser(QString email, QString password)
{
    return _postCredentials(QStringLiteral("/api/user/register"), std::move(email), std::move(password), true,
                            QStringLiteral("注册失败: "));
}

QCoro::Task<TokenResponse> AuthService::_postCredentials(QString path, QString email, QString password,
                                                         bool accept201, QString failurePrefix)
{
    HttpResponse response;
    try {
        QVariantMap body;
        body.insert(kEmail, email);
        body.insert(kPassword, password);
        response = co_await _apiService->httpClient()->post(path, body);
    } catch (const HttpError &e) {
        if (!e.response) // a refused redirect has its own text; transport trouble is one case
            throw AppError(e.kind == HttpErrorKind::BadResponse ? e.message : kNetworkFailed);
        // An error that carries a response is a status outside 200–299; the server's detail is
        // shown when present.
        throw AppError(detailOr(*e.response, kNetworkError));
    }

    // HttpClient::send throws for any status outside 200–299, so this only rejects other 2xx
    // codes: a 204 fails both calls, while a 201 fails only login.
    const bool accepted = response.statusCode == 200 || (accept201 && response.statusCode == 201);
    if (!accepted)
        throw AppError(failurePrefix + detailOr(response, kUnknown));

    TokenResponse token = TokenResponse::fromJson(response.data);
    // Without a token there is no account to keep; treating this as success would store nothing usable.
    if (token.accessToken.isEmpty())
        throw AppError(failurePrefix + kUnknown);
    co_return token;
}

QCoro::Task<UserInfoResponse> AuthService::getUserInfo(QString token)
{
    HttpResponse response;
    try {
        HeaderMap headers;
        headers.insert(kAuthorization, kBearer + token);
        response = co_await _apiService->httpClient()->get(kUserMePath, {}, headers);
    } catch (const HttpError &e) {
        // Here every HttpError keeps its own message, so a status error shows the client's status
        // text rather than a server detail.
        throw AppError(e.message.isEmpty() ? kNetworkError : e.message);
    }
    if (response.statusCode != 200)
        throw AppError(kUserInfoFailed);
    co_return UserInfoResponse::fromJson(response.data);
}

} // namespace zv
