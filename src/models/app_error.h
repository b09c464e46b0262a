#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <exception>
#include <optional>

// The app's failures: what the user reads (in Chinese) and, for HTTP, what the server answered.
namespace zv {

// In this order; callers switch on it.
enum class HttpErrorKind {
    ConnectionTimeout,
    SendTimeout,
    ReceiveTimeout,
    BadCertificate,
    BadResponse,
    Cancelled,
    ConnectionError,
    Unknown,
};

struct HttpResponse
{
    int statusCode = 0;
    // Decoded body: QVariantMap / QVariantList / QString / qlonglong / double / bool / null for a
    // JSON content type (integers stay integers), the body as text otherwise.
    QVariant data;
    QHash<QByteArray, QByteArray> headers; // lower-case names

    // The "detail" of an error body as readable text; empty when absent.
    QString detail() const;
    QByteArray header(const QByteArray &lowerName) const { return headers.value(lowerName); }
};

class HttpError : public std::exception
{
public:
    HttpError(HttpErrorKind kind, std::optional<HttpResponse> response, QString message, QString cause = {});

    HttpErrorKind kind;
    std::optional<HttpResponse> response;
    QString message; // what the user reads, in Chinese
    QString cause;   // the network layer's own (English) text, for the console only

    int statusCode() const { return response ? response->statusCode : 0; }
    const char *what() const noexcept override { return _what.constData(); }

private:
    QByteArray _what;
};

// An error that carries one user-facing text (the services' own failures).
class AppError : public std::exception
{
public:
    explicit AppError(QString message) : message(std::move(message)), _what(this->message.toUtf8()) {}
    QString message;
    const char *what() const noexcept override { return _what.constData(); }

private:
    QByteArray _what;
};

// The text a user reads for any failure: the failure's own message.
QString errorText(const std::exception &e);
QString errorText(std::exception_ptr e);

// The kind in words ("receive timeout"), as an error's text writes it.
QString kindName(HttpErrorKind kind);
// The kind as a key ("receiveTimeout"), as a console line names it.
QString kindKey(HttpErrorKind kind);

} // namespace zv
