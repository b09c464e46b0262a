/*
 * Fills the login and user-info answers from decoded JSON through the json reader. A non-object
 * answer throws before any field is read. Each absent or null field takes its default, and a
 * present field of the wrong type throws FormatError.
 */
#include "models/auth_models.h"

#include "models/json_reader.h"

namespace zv {

TokenResponse TokenResponse::fromJson(const QVariant &json)
{
    const QVariantMap m = json::object(json);
    TokenResponse r;
    r.accessToken = json::string(m, QStringLiteral("access_token"));
    // An absent token type falls back to "bearer", the same as the struct's default.
    r.tokenType = json::string(m, QStringLiteral("token_type"), QStringLiteral("bearer"));
    r.expiresInDays = json::integer(m, QStringLiteral("expires_in_days"));
    r.userId = json::integer(m, QStringLiteral("user_id"));
    r.email = json::string(m, QStringLiteral("email"));
    return r;
}

UserInfoResponse UserInfoResponse::fromJson(const QVariant &json)
{
    const QVariantMap m = json::object(json);
    UserInfoResponse r;
    r.id = json::integer(m, QStringLiteral("id"));
    r.email = json::string(m, QStringLiteral("email"));
    r.isPaid = json::boolean(m, QStringLiteral("is_paid"));
    // Read as an optional, so a null or absent value stays none rather than becoming an empty
    // text.
    r.paidUntil = json::optString(m, QStringLiteral("paid_until"));
    r.createdAt = json::string(m, QStringLiteral("created_at"));
    return r;
}

} // namespace zv
