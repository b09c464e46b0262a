#pragma once

#include <QJSValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace zv {

struct AppContext;

// State of the payment-instructions dialog. Any screen opens it: QML through the singleton
// "PaymentController", C++ through instance(). The one PaymentDialog in Main.qml draws the
// open request. One dialog at a time: a request while one is shown (a double tap, a second entry)
// leaves the shown one as it is; its close callback, if any, runs when that dialog closes.
class PaymentController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY changed)
    Q_PROPERTY(QUrl qrImageUrl READ qrImageUrl NOTIFY changed)
    Q_PROPERTY(QString noteTitle READ noteTitle NOTIFY changed)
    Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
    Q_PROPERTY(QString supportLink READ supportLink CONSTANT)

public:
    explicit PaymentController(QObject *parent = nullptr);
    explicit PaymentController(const AppContext &context, QObject *parent = nullptr);
    ~PaymentController() override;

    static PaymentController *instance();

    // Membership instructions; onClose runs once, after the close button closed the dialog.
    void showVpnPayment(std::function<void()> onClose);
    Q_INVOKABLE void showVpnPayment(const QJSValue &onClose = QJSValue());
    // Instructions for one video; `price` picks the QR image.
    Q_INVOKABLE void showVideoPayment(const QString &email, qint64 videoId, double price);

    // The close button.
    Q_INVOKABLE void close();
    // Row 2: opens the support group's link with the platform's default handler when it can.
    Q_INVOKABLE bool openSupportLink() const;

    bool isOpen() const { return _open.has_value(); }
    // The compiled-in QR image of the open request; empty when the deployment ships none for it.
    QUrl qrImageUrl() const;
    QString noteTitle() const { return isOpen() ? _open->noteTitle : QString(); }
    QString noteText() const { return isOpen() ? _open->noteText : QString(); }
    QString supportLink() const;

Q_SIGNALS:
    void changed();
    // A dialog was closed with its close button.
    void closed();

private:
    QString _supportLink;
    struct Request
    {
        QString qrImageAsset;
        QString noteTitle;
        QString noteText;
        QList<std::function<void()>> onClose;
    };
    void _show(Request request);

    std::optional<Request> _open;
};

} // namespace zv
