/*
 * Keeps the single payment-instructions request the dialog draws. The show methods build a Request
 * from fixed texts and a QR asset path, then pass it to _show. _show stores it and emits changed,
 * or, while one is already open, only appends the new close callbacks to it. close() clears the
 * request, emits changed and closed, and then runs every callback gathered for it. The support
 * link is read once from the AppContext at construction.
 */
#include "controllers/payment_controller.h"

#include "platform/console.h"
#include "services/app_context.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <utility>

namespace zv {

PaymentController::PaymentController(QObject *parent) : PaymentController(AppContext{}, parent) {}

PaymentController::PaymentController(const AppContext &context, QObject *parent)
    : QObject(parent), _supportLink(context.supportLink())
{
}

PaymentController::~PaymentController() = default;

PaymentController *PaymentController::instance()
{
    // Created on the first call; every later call returns that same controller.
    static PaymentController *controller = new PaymentController();
    return controller;
}

namespace {

QString vpnQrAsset() { return QStringLiteral("assets/zhifu.jpg"); }

// Example: a price of 9.9 gives "assets/9.9.png", and 12 gives "assets/12.0.png".
QString videoQrAsset(double price)
{
    // One image per price, named with exactly one decimal: 9.9 -> 9.9.png, 12 -> 12.0.png.
    return QStringLiteral("assets/%1.png").arg(QString::number(price, 'f', 1));
}

QString vpnNoteTitle() { return QStringLiteral("支付时必须备注邮箱"); }

QString vpnNoteText()
{
    return QStringLiteral("请在支付中一定要注明：你在 App 里注册的邮箱地址。重要！重要！重要！");
}

QString videoNoteTitle() { return QStringLiteral("支付时必须备注邮箱和视频ID"); }

QString videoNoteText(const QString &email, qint64 videoId)
{
    return QStringLiteral("请在支付备注中注明：邮箱 ") + email + QStringLiteral("，视频ID #")
        + QString::number(videoId) + QStringLiteral("。重要！重要！重要！");
}

} // namespace

QUrl PaymentController::qrImageUrl() const
{
    const QString asset = isOpen() ? _open->qrImageAsset : QString();
    // Checked against the resources so that a missing image gives an empty URL, which the dialog
    // can test for, rather than a URL that fails to load.
    if (asset.isEmpty() || !QFile::exists(QStringLiteral(":/") + asset))
        return {};
    return QUrl(QStringLiteral("qrc:/") + asset);
}

QString PaymentController::supportLink() const { return _supportLink; }

void PaymentController::showVpnPayment(std::function<void()> onClose)
{
    Request request{vpnQrAsset(), vpnNoteTitle(), vpnNoteText(), {}};
    if (onClose)
        request.onClose.append(std::move(onClose));
    _show(std::move(request));
}

void PaymentController::showVpnPayment(const QJSValue &onClose)
{
    std::function<void()> callback;
    // A missing or non-callable JS value leaves the callback empty, and the overload below then
    // appends nothing.
    if (onClose.isCallable()) {
        callback = [onClose]() mutable {
            const QJSValue result = onClose.call();
            if (result.isError())
                consoleLine(QStringLiteral("❌ 支付对话框关闭回调失败: ") + result.toString());
        };
    }
    showVpnPayment(std::move(callback));
}

void PaymentController::showVideoPayment(const QString &email, qint64 videoId, double price)
{
    _show({videoQrAsset(price), videoNoteTitle(), videoNoteText(email, videoId), {}});
}

void PaymentController::_show(Request request)
{
    // The callbacks are appended, so a caller that wanted a reset on close still gets it when the
    // shown dialog closes.
    if (_open) {
        // Never a second dialog over the first; what the caller wants done on close still runs.
        _open->onClose.append(request.onClose);
        consoleLine(QStringLiteral("ℹ️ 支付对话框已打开，忽略重复的打开请求"));
        return;
    }
    _open = std::move(request);
    Q_EMIT changed();
}

void PaymentController::close()
{
    if (!_open)
        return;
    // _open is emptied before any callback runs, so a callback that opens a new dialog is not
    // treated as a duplicate.
    const Request closing = *std::exchange(_open, std::nullopt);
    Q_EMIT changed();
    Q_EMIT closed();
    for (const auto &onClose : closing.onClose)
        onClose();
}

bool PaymentController::openSupportLink() const
{
    const QUrl url(supportLink(), QUrl::StrictMode);
    // StrictMode rejects malformed text, and the scheme check rejects a relative or empty link,
    // which openUrl has no handler for.
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace zv
