#pragma once

#include "platform/screen_shown.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zv {

class PendingMessageService;

// The server's queue of messages the user must acknowledge, and the dialog that shows them one
// at a time. C++ owns the flow: it publishes the dialog's state (dialog* properties) and waits
// for the QML dialog to report "确定" through confirmDialog(). Every change is announced by the
// one `changed` signal.
//
// QML:
//     PendingMessageDialog {
//         shown: PendingMessageProvider.dialogVisible
//         title: PendingMessageProvider.dialogTitle
//         ...
//         onConfirmed: PendingMessageProvider.confirmDialog()
//     }
class PendingMessageProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY changed)
    Q_PROPERTY(bool isShowingDialog READ isShowingDialog NOTIFY changed)
    Q_PROPERTY(bool dialogVisible READ dialogVisible NOTIFY changed)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY changed)
    Q_PROPERTY(QString dialogContent READ dialogContent NOTIFY changed)
    Q_PROPERTY(bool dialogBusy READ dialogBusy NOTIFY changed)
    // The text of the transient bar over the dialog; empty while none is to be shown.
    Q_PROPERTY(QString dialogNotice READ dialogNotice NOTIFY changed)

public:
    using AccountRefresh = std::function<QCoro::Task<>()>;
    using CatalogueReload = std::function<void()>;

    // service empty: one of its own, on the process-wide API client.
    explicit PendingMessageProvider(QObject *parent = nullptr);
    explicit PendingMessageProvider(std::unique_ptr<PendingMessageService> service, QObject *parent = nullptr);
    ~PendingMessageProvider() override;

    PendingMessageService *pendingMessageService() const { return _service.get(); }

    // What an acknowledged payment confirmation refreshes; wired by the shell to the account
    // state and the video catalogue.
    void setAccountRefresh(AccountRefresh refresh) { _accountRefresh = std::move(refresh); }
    void setCatalogueReload(CatalogueReload reload) { _catalogueReload = std::move(reload); }
    // Whether a check's screen is still shown; given by the interface side.
    void setScreenShownCheck(ScreenShownCheck check) { _screenShown = check ? std::move(check) : screenExists; }

    QCoro::Task<> fetchPendingMessages();
    QCoro::Task<bool> acknowledgeMessage(qint64 id);
    // Fetches the queue and shows its messages one by one, each after a fresh fetch, while
    // `context` (the item the caller stands on) is still part of the scene.
    QCoro::Task<> checkAndShowDialog(QPointer<QObject> context);

    // Fire-and-forget entry points (QML, the shell, the notification channel).
    Q_INVOKABLE void checkAndShowDialogAsync(QObject *context);
    Q_INVOKABLE void fetchPendingMessagesAsync();
    // The dialog's "确定".
    Q_INVOKABLE void confirmDialog();

    QVariantList messages() const { return _messages; }
    bool isLoading() const { return _isLoading; }
    const std::optional<QString> &error() const { return _error; }
    QVariant errorValue() const { return _error ? QVariant(*_error) : QVariant(); }
    bool isShowingDialog() const { return _isShowingDialog; }

    bool dialogVisible() const { return _dialogVisible; }
    QString dialogTitle() const { return _dialogTitle; }
    QString dialogContent() const { return _dialogContent; }
    bool dialogBusy() const { return _dialogBusy; }
    QString dialogNotice() const { return _dialogNotice; }

    static QString titleOf(const QVariantMap &message);
    static QString contentOf(const QVariantMap &message);

Q_SIGNALS:
    void changed();

private:
    // Awaits the open dialog's close. Resumed directly (not through a queued signal), so that the
    // provider's tear-down can end the wait too.
    struct DialogClosed
    {
        PendingMessageProvider *provider;
        bool await_ready() const noexcept { return !provider->_dialogVisible; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { provider->_dialogWaiter = waiter; }
        void await_resume() const noexcept {}
    };
    // Awaits the end of the fetch under way; resumed directly for the same reason.
    struct FetchEnded
    {
        PendingMessageProvider *provider;
        bool await_ready() const noexcept { return !provider->_isLoading; }
        void await_suspend(std::coroutine_handle<> waiter) { provider->_fetchWaiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    // A fetch whose result is newer than this call: starts one, or waits for the one under way
    // after asking it to look once more.
    QCoro::Task<> _fetchFresh();
    QCoro::Task<> _confirm();
    QCoro::Task<> _runFollowUp(QString type);
    void _openDialog(const QVariantMap &message);
    void _closeDialog();
    // Index of the first message that may be shown, -1 if none.
    int _firstShowable() const;
    bool _contextAlive(const QPointer<QObject> &context) const;
    static QByteArray _keyOf(const QVariantMap &message);

    std::unique_ptr<PendingMessageService> _service;
    AccountRefresh _accountRefresh;
    CatalogueReload _catalogueReload;
    ScreenShownCheck _screenShown = screenExists;

    QVariantList _messages;
    bool _isLoading = false;
    std::optional<QString> _error;
    bool _isShowingDialog = false;
    // A fetch asked for while one was under way: the running one fetches once more at its end.
    bool _refetchWanted = false;
    // A check turned away while a dialog was open: run again once that dialog has closed.
    bool _recheckWanted = false;

    QVariantMap _current;
    bool _dialogVisible = false;
    QString _dialogTitle;
    QString _dialogContent;
    bool _dialogBusy = false;
    QString _dialogNotice;
    quint64 _dialogSerial = 0;
    std::coroutine_handle<> _dialogWaiter;
    std::vector<std::coroutine_handle<>> _fetchWaiters;

    // Messages without an integer "id" cannot be acknowledged; each is shown once per run.
    QSet<QByteArray> _shownWithoutId;
    bool _tearingDown = false;
};

} // namespace zv
