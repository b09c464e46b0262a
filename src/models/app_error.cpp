/*
 * Builds the texts of failures. kindName and kindKey give each HTTP error kind as words and as a
 * console key. HttpResponse::detail turns the "detail" of an error body into readable text.
 * HttpError composes its what() text once, from its kind, message and cause. errorText chooses the
 * text a user reads: an AppError's message, an HttpError's message or its kind in words, otherwise
 * what(), and a fixed fallback text when nothing else applies.
 */
#include "models/app_error.h"

#include <QJsonDocument>
#include <QStringList>

namespace zv {

namespace {
// Both spellings of each kind in one place: the key the heartbeat's console line writes and the
// words of the error's own text.
struct KindNames
{
    const char *key;
    const char *words;
};

KindNames namesOf(HttpErrorKind k)
{
    switch (k) {
    case HttpErrorKind::ConnectionTimeout: return {"connectionTimeout", "connection timeout"};
    case HttpErrorKind::SendTimeout: return {"sendTimeout", "send timeout"};
    case HttpErrorKind::ReceiveTimeout: return {"receiveTimeout", "receive timeout"};
    case HttpErrorKind::BadCertificate: return {"badCertificate", "bad certificate"};
    case HttpErrorKind::BadResponse: return {"badResponse", "bad response"};
    case HttpErrorKind::Cancelled: return {"cancel", "cancelled"};
    case HttpErrorKind::ConnectionError: return {"connectionError", "connection error"};
    case HttpErrorKind::Unknown: return {"unknown", "unknown"};
    }
    // Reached only for a value outside the enumerators; both texts are then empty.
    return {"", ""};
}
} // namespace

QString kindName(HttpErrorKind kind) { return QString::fromLatin1(namesOf(kind).words); }
QString kindKey(HttpErrorKind kind) { return QString::fromLatin1(namesOf(kind).key); }

QString HttpResponse::detail() const
{
    // Only an object body can carry "detail"; a text or list body gives an empty result.
    if (data.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant d = data.toMap().value(QStringLiteral("detail"));
    // A JSON null "detail" counts as absent.
    if (!d.isValid() || d.isNull())
        return {};
    if (d.typeId() == QMetaType::QString)
        return d.toString();
    if (d.typeId() == QMetaType::QVariantMap || d.typeId() == QMetaType::QVariantList) {
        // Validation errors arrive as a list of objects; show their "msg" texts when present.
        QStringList parts;
        // A single object is wrapped as a one-item list so both shapes share the loop; for example
        // [{"msg":"a"},{"msg":"b"}] gives "a; b".
        const QVariantList items = d.typeId() == QMetaType::QVariantList ? d.toList() : QVariantList{d};
        for (const QVariant &item : items) {
            const QVariantMap m = item.toMap();
            // Items without "msg" are shown as compact JSON. A non-object item is wrapped in a
            // list because QJsonDocument holds only objects or arrays, so the item 5 shows as
            // "[5]".
            if (m.contains(QStringLiteral("msg")))
                parts << m.value(QStringLiteral("msg")).toString();
            else
                parts << QString::fromUtf8(QJsonDocument::fromVariant(item.typeId() == QMetaType::QVariantMap
                                                                          ? item
                                                                          : QVariant(QVariantList{item}))
                                               .toJson(QJsonDocument::Compact));
        }
        return parts.join(QStringLiteral("; "));
    }
    // Other scalars, such as a number or a bool, go through QVariant's own text conversion.
    return d.toString();
}

HttpError::HttpError(HttpErrorKind k, std::optional<HttpResponse> r, QString m, QString c)
    : kind(k), response(std::move(r)), message(std::move(m)), cause(std::move(c))
{
    // what() returns a pointer into _what, so the text is built and stored here. For example,
    // ReceiveTimeout with message "m" and cause "c" gives "receive timeout: m (c)"; an empty
    // message or cause leaves its part out.
    _what = (kindName(kind) + (message.isEmpty() ? QString() : QStringLiteral(": ") + message)
             + (cause.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(cause)))
                .toUtf8();
}

QString errorText(const std::exception &e)
{
    // FormatError derives from AppError, so a JSON format failure also shows its own message.
    if (auto *app = dynamic_cast<const AppError *>(&e))
        return app->message;
    if (auto *http = dynamic_cast<const HttpError *>(&e))
        return http->message.isEmpty() ? kindName(http->kind) : http->message;
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e)
{
    try {
        // A null pointer skips the rethrow and gets the fallback text, as does an exception not
        // derived from std::exception.
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorText(ex);
    } catch (...) {
    }
    return QStringLiteral("未知错误");
}

} // namespace zv
