#pragma once

#include "models/app_error.h"

#include <QVariant>
#include <QVariantMap>
#include <optional>

// Typed reads of decoded JSON records: absent or null keys give the default, a present value of
// the wrong type (a fractional number where an integer is expected included) throws FormatError.
namespace zv::json {

class FormatError : public AppError
{
public:
    using AppError::AppError;
};

QVariantMap object(const QVariant &value, const char *what = "response");

std::optional<QString> optString(const QVariantMap &m, const QString &key);
std::optional<qint64> optInt(const QVariantMap &m, const QString &key);
std::optional<bool> optBool(const QVariantMap &m, const QString &key);
std::optional<double> optNumber(const QVariantMap &m, const QString &key); // integer or real

inline QString string(const QVariantMap &m, const QString &key, const QString &def = {})
{
    return optString(m, key).value_or(def);
}
inline qint64 integer(const QVariantMap &m, const QString &key, qint64 def = 0) { return optInt(m, key).value_or(def); }
inline bool boolean(const QVariantMap &m, const QString &key, bool def = false) { return optBool(m, key).value_or(def); }
inline double number(const QVariantMap &m, const QString &key, double def = 0) { return optNumber(m, key).value_or(def); }

// Classification of a decoded value, for callers that accept more than one type.
bool isInteger(const QVariant &v);
bool isNumber(const QVariant &v);

} // namespace zv::json
