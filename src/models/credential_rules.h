#pragma once

#include <QString>

namespace zv::credentials {

// Field checks of the login and registration form. They see the texts as typed (untrimmed) and
// return the error text to show under the field, or an empty text when the value is accepted.
QString emailError(const QString &email);
// Lengths count UTF-16 code units; 4 and 50 are both accepted.
QString passwordError(const QString &password);

inline constexpr int kPasswordMinLength = 4;
inline constexpr int kPasswordMaxLength = 50;

} // namespace zv::credentials
