#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace zv {

// Answer to login and registration.
struct TokenResponse
{
    QString accessToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresInDays = 0;
    qint64 userId = 0;
    QString email;

    // Throws json::FormatError for a non-object or a present value of the wrong type.
    static TokenResponse fromJson(const QVariant &json);
};

// Answer to the user-data request.
struct UserInfoResponse
{
    qint64 id = 0;
    QString email;
    bool isPaid = false;
    std::optional<QString> paidUntil; // null or absent stays none, never ""
    QString createdAt;

    static UserInfoResponse fromJson(const QVariant &json);
};

} // namespace zv
