/*
 * Keeps a stack of payment requests, each a QR image asset, a note title, a note text and an
 * optional close callback, behind one controller created on first use. The show methods build a
 * request and push it through _show; close pops the top one. Each push or pop emits changed, and a
 * pop also emits closed and then runs that request's callback. qrImageUrl turns an asset name into
 * a qrc URL only when the resource exists.
 */
#include "providers/payment_controller.h"

#include "app/app_settings.h"
#include "platform/console.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace zv {

PaymentController::PaymentController(QObject *parent) : QObject(parent) {}

PaymentController::~PaymentController() = default;

PaymentController *PaymentController::instance()
{
    // Built on the first call with no parent and never deleted by this code, so every later call
    // returns the same object.
    static PaymentController *controller = new PaymentController();
    return controller;
}

QString PaymentController::vpnQrAsset() { return QStringLiteral("assets/zhifu.jpg"); }

QString PaymentController::videoQrAsset(double price)
{
    // One image per price, named with exactly one decimal: 9.9 -> 9.9.png, 12 -> 12.0.png.
    return QStringLiteral("assets/%1.png").arg(QString::number(price, 'f', 1));
}

QString PaymentController::vpnNoteTitle() { return QStringLiteral("支付时必须备注邮箱"); }

QString PaymentController::vpnNoteText()
{
    return QStringLiteral("请在支付中一定要注明：你在 App 里注册的邮箱地址。重要！重要！重要！");
}

QString PaymentController::videoNoteTitle() { return QStringLiteral("支付时必须备注邮箱和视频ID"); }

QString PaymentController::videoNoteText(const QString &email, qint64 videoId)
{
    return QStringLiteral("请在支付备注中注明：邮箱 ") + email + QStringLiteral("，视频ID #")
        + QString::number(videoId) + QStringLiteral("。重要！重要！重要！");
}

QUrl PaymentController::qrImageUrl() const
{
    const QString asset = qrImageAsset();
    // A missing or empty asset gives an empty QUrl rather than a URL to an image that cannot load.
    if (asset.isEmpty() || !QFile::exists(QStringLiteral(":/") + asset))
        return {};
    return QUrl(QStringLiteral("qrc:/") + asset);
}

QString PaymentController::supportLink() const { return AppSettings::instance()->supportGroupLink(); }

void PaymentController::showVpnPayment(std::function<void()> onClose)
{
    _show({vpnQrAsset(), vpnNoteTitle(), vpnNoteText(), std::move(onClose)});
}

void PaymentController::showVpnPayment(const QJSValue &onClose)
{
    std::function<void()> callback;
    // A value that is not callable leaves the callback empty, so close runs nothing for it.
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
    _stack.append(std::move(request));
    Q_EMIT changed();
}

void PaymentController::close()
{
    if (_stack.isEmpty())
        return;
    // The request leaves the stack before any signal or callback, so a callback that shows another
    // payment pushes a new top instead of being popped itself.
    const Request closing = _stack.takeLast();
    Q_EMIT changed();
    Q_EMIT closed();
    if (closing.onClose)
        closing.onClose();
}

bool PaymentController::openSupportLink() const
{
    const QUrl url(supportLink(), QUrl::StrictMode);
    // StrictMode rejects loosely formed text, and a URL without a scheme gives false without
    // opening anything.
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    return QDesktopServices::openUrl(url);
}

} // namespace zv
