// Decoded server answers of any shape through the record decoders and the error-body reader.
// Any exception other than the decoders' FormatError, a crash, or a field that does not match the
// answer is a finding.
#include "models/auth_models.h"
#include "models/device_models.h"
#include "models/json_reader.h"
#include "platform/console.h"
#include "services/http_client.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool absent(const QVariantMap &m, const char *key)
{
    const QVariant v = m.value(QString::fromLatin1(key));
    return !v.isValid() || v.isNull();
}

template <typename Record, typename Json>
bool decodes(const Json &value, Record &out)
{
    try {
        out = Record::fromJson(value);
        return true;
    } catch (const zv::json::FormatError &) {
        // The one failure a malformed answer may cause.
        return false;
    }
}

void decodeAll(const QVariant &value)
{
    const bool isObject = value.typeId() == QMetaType::QVariantMap;
    const QVariantMap m = value.toMap();

    zv::TokenResponse token;
    if (decodes(value, token)) {
        check(isObject);
        check(absent(m, "access_token") ? token.accessToken.isEmpty()
                                        : token.accessToken == m.value(QStringLiteral("access_token")).toString());
        check(absent(m, "token_type") ? token.tokenType == QLatin1String("bearer")
                                      : token.tokenType == m.value(QStringLiteral("token_type")).toString());
    }

    zv::UserInfoResponse info;
    if (decodes(value, info)) {
        check(isObject);
        check(info.paidUntil.has_value() == !absent(m, "paid_until"));
        check(absent(m, "is_paid") ? !info.isPaid : info.isPaid == m.value(QStringLiteral("is_paid")).toBool());
    }

    if (isObject) {
        zv::DeviceRegisterResponse device;
        if (decodes(m, device)) {
            check(absent(m, "config") ? device.config.isEmpty() : device.config == m.value(QStringLiteral("config")).toString());
            check(absent(m, "device_id") ? device.deviceId == 0
                                         : device.deviceId == m.value(QStringLiteral("device_id")).toLongLong());
        }
        zv::DeviceRenewResponse renew;
        decodes(m, renew);
    }

    // The error-body reader accepts anything.
    zv::HttpResponse response;
    response.statusCode = 400;
    response.data = value;
    const QString detail = response.detail();
    check(isObject || detail.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zv::setConsoleSink([](const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // As the HTTP client decodes a JSON answer: the value when it parses, else the text.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    const QVariant value = error.error == QJsonParseError::NoError ? doc.toVariant() : QVariant(QString::fromUtf8(body));
    decodeAll(value);
    // Nested values too, so that typed fields of every kind meet every decoder.
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            decodeAll(it.value());
    } else if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &item : value.toList())
            decodeAll(item);
    }
    return 0;
}
