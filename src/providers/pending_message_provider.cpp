/*
 * Fetches the server's pending messages into a list and drives a dialog that shows them one at a
 * time. checkAndShowDialog loops: it takes a fresh fetch, opens the first showable message, and
 * suspends until _closeDialog or the destructor resumes it. confirmDialog acknowledges the open
 * message through _confirm, closes the dialog and runs a follow-up for payment types. Overlapping
 * calls are folded through _refetchWanted and _recheckWanted rather than run side by side, and
 * waiting coroutines are resumed directly through the stored handles.
 */
#include "providers/pending_message_provider.h"

#include "models/json_reader.h"
#include "platform/console.h"
#include "platform/tasks.h"
#include "services/http_client.h"
#include "services/pending_message_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

namespace zv {
namespace {
const QString kId = QStringLiteral("id");
const QString kTitle = QStringLiteral("title");
const QString kContent = QStringLiteral("content");
const QString kType = QStringLiteral("type");

// A JSON text value as the user reads it; absent and null give nothing.
std::optional<QString> textOf(const QVariantMap &m, const QString &key)
{
    const QVariant v = m.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantList)
        return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
    return v.toString();
}
} // namespace

PendingMessageProvider::PendingMessageProvider(QObject *parent)
    : PendingMessageProvider(std::make_unique<PendingMessageService>(), parent)
{
}

PendingMessageProvider::PendingMessageProvider(std::unique_ptr<PendingMessageService> service, QObject *parent)
    : QObject(parent), _service(std::move(service))
{
}

PendingMessageProvider::~PendingMessageProvider()
{
    // Lets a check that waits for the open dialog finish instead of waiting forever.
    _tearingDown = true;
    // Each handle is taken out of its member before it is resumed, so the resumed coroutine finds
    // no stale waiter left behind.
    if (auto waiter = std::exchange(_dialogWaiter, {}))
        waiter.resume();
    for (auto waiter : std::exchange(_fetchWaiters, {}))
        waiter.resume();
}

QString PendingMessageProvider::titleOf(const QVariantMap &message)
{
    return textOf(message, kTitle).value_or(QStringLiteral("系统通知"));
}

QString PendingMessageProvider::contentOf(const QVariantMap &message) { return textOf(message, kContent).value_or(QString()); }

QCoro::Task<> PendingMessageProvider::fetchPendingMessages()
{
    if (_isLoading) {
        // The caller goes on with the list as it stands; the running fetch asks once more so
        // that what was just announced is not missed.
        _refetchWanted = true;
        co_return;
    }
    // The service call can outlive the provider; after it, a null self means no member may be
    // touched.
    QPointer<PendingMessageProvider> self(this);
    _isLoading = true;
    // One pass per round; calls that arrive during a pass only set the flag, so three calls during
    // one fetch still cost just one more pass.
    do {
        _refetchWanted = false;
        _error.reset();
        Q_EMIT changed();
        std::optional<QString> failure;
        QVariantList fetched;
        try {
            fetched = co_await _service->getPendingMessages();
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        if (!self)
            co_return;
        if (failure) {
            _error = failure;
            // A failed fetch empties the list so that stale messages are not shown next to the
            // error.
            _messages.clear();
        } else {
            _messages = fetched;
        }
    } while (_refetchWanted && !_tearingDown);
    _isLoading = false;
    Q_EMIT changed();
    // A waiter may end this provider; the handles are local by then.
    for (auto waiter : std::exchange(_fetchWaiters, {}))
        waiter.resume();
}

QCoro::Task<> PendingMessageProvider::_fetchFresh()
{
    // Only when a fetch is under way does this wait; setting the flag makes the running loop do
    // one more pass, which starts after this call.
    if (!_isLoading) {
        co_await fetchPendingMessages();
        co_return;
    }
    _refetchWanted = true;
    co_await FetchEnded{this};
}

QCoro::Task<bool> PendingMessageProvider::acknowledgeMessage(qint64 id)
{
    QPointer<PendingMessageProvider> self(this);
    std::optional<QString> failure;
    try {
        co_await _service->acknowledgeMessage(id);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self)
        co_return false;
    // A failed acknowledgement keeps the message in the list and reports only through _error.
    if (failure) {
        _error = failure;
        Q_EMIT changed();
        co_return false;
    }
    // Only messages whose id is an integer equal to the acknowledged one are removed.
    _messages.removeIf([id](const QVariant &v) {
        const QVariant mid = v.toMap().value(kId);
        return json::isInteger(mid) && mid.toLongLong() == id;
    });
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<> PendingMessageProvider::checkAndShowDialog(QPointer<QObject> context)
{
    QPointer<PendingMessageProvider> self(this);
    // A second check while a dialog is open only asks the running check to look again.
    if (_isShowingDialog) {
        _recheckWanted = true;
        co_return;
    }
    for (;;) {
        _recheckWanted = false;
        // Never the list from before a fetch under way: a message acknowledged elsewhere
        // meanwhile would come back.
        co_await _fetchFresh();
        if (!self || _tearingDown)
            co_return;
        if (_isShowingDialog) {
            // Another check opened a dialog meanwhile; it looks again once that one closes.
            _recheckWanted = true;
            co_return;
        }
        // _messages is the list the fetch above just published.
        const int index = _firstShowable();
        if (index < 0 || !_contextAlive(context))
            co_return;

        // Set before suspending, so checks that come in meanwhile take the recheck path above.
        _isShowingDialog = true;
        _openDialog(_messages.at(index).toMap());
        // Ready at once if the dialog is already hidden; otherwise the single waiter slot holds
        // this check, and the flag above keeps it the only one.
        co_await DialogClosed{this};
        if (!self || _tearingDown)
            co_return;
        _isShowingDialog = false;
        Q_EMIT changed();

        // The next dialog shows the first message of a fresh list.
        if ((_firstShowable() < 0 && !_recheckWanted) || !_contextAlive(context))
            co_return;
    }
}

void PendingMessageProvider::checkAndShowDialogAsync(QObject *context)
{
    tasks::start(checkAndShowDialog(context), QStringLiteral("❌ 检查待确认消息失败: "), errorText);
}

void PendingMessageProvider::fetchPendingMessagesAsync()
{
    tasks::start(fetchPendingMessages(), QStringLiteral("❌ 获取待确认消息失败: "), errorText);
}

void PendingMessageProvider::confirmDialog()
{
    // Ignored while no dialog is shown or an acknowledgement is running, so a double press sends
    // one acknowledgement.
    if (!_dialogVisible || _dialogBusy)
        return;
    tasks::start(_confirm(), QStringLiteral("❌ 确认消息失败: "), errorText);
}

QCoro::Task<> PendingMessageProvider::_confirm()
{
    QPointer<PendingMessageProvider> self(this);
    // Copies taken now because another dialog may be open by the time the acknowledgement answers.
    const QVariantMap message = _current;
    const quint64 serial = _dialogSerial;
    const QString type = textOf(message, kType).value_or(QString());
    const QVariant id = message.value(kId);

    if (!json::isInteger(id)) {
        // Nothing to acknowledge it with: close it, and keep it from coming back in this run.
        const QByteArray key = _keyOf(message);
        // The key is the message's whole JSON text, so every copy with the same fields leaves the
        // list and _firstShowable skips it after later fetches.
        _shownWithoutId.insert(key);
        _messages.removeIf([key](const QVariant &v) { return _keyOf(v.toMap()) == key; });
        consoleLine(QStringLiteral("⚠️ 待确认消息没有整数 id，无法向服务器确认；已关闭，本次运行不再显示"));
        _closeDialog();
        co_await _runFollowUp(type);
        co_return;
    }

    _dialogBusy = true;
    _dialogNotice.clear();
    Q_EMIT changed();
    const bool ok = co_await acknowledgeMessage(id.toLongLong());
    // A closed dialog or a changed serial means this answer belongs to a dialog that is gone, so
    // it changes nothing.
    if (!self || _tearingDown || !_dialogVisible || _dialogSerial != serial)
        co_return;
    if (!ok) {
        _dialogBusy = false;
        // The bar shows the error text, or the fixed retry text when the error is absent or empty.
        _dialogNotice = _error && !_error->isEmpty() ? *_error : QStringLiteral("确认失败，请重试");
        Q_EMIT changed();
        co_return;
    }
    // _closeDialog resumes the waiting check directly, so it runs up to its next suspension before
    // the follow-up starts.
    _closeDialog();
    co_await _runFollowUp(type);
}

QCoro::Task<> PendingMessageProvider::_runFollowUp(QString type)
{
    if (type == QLatin1String("vpn_payment_success")) {
        // A local copy keeps the refresh being awaited even if the setter replaces it meanwhile.
        AccountRefresh refresh = _accountRefresh;
        std::optional<QString> failure;
        try {
            if (!refresh)
                throw AppError(QStringLiteral("账户状态不可用"));
            co_await refresh();
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        // Failures of either follow-up are only logged; the coroutine never throws them outward.
        consoleLine(failure ? QStringLiteral("❌ 刷新用户信息失败: ") + *failure
                            : QStringLiteral("✅ VPN 购买成功，用户信息已刷新"));
    } else if (type == QLatin1String("video_payment_success")) {
        try {
            if (!_catalogueReload)
                throw AppError(QStringLiteral("视频列表不可用"));
            _catalogueReload();
            consoleLine(QStringLiteral("✅ 视频购买成功，视频列表已刷新"));
        } catch (...) {
            consoleLine(QStringLiteral("❌ 刷新视频列表失败: ") + errorText(std::current_exception()));
        }
    }
}

void PendingMessageProvider::_openDialog(const QVariantMap &message)
{
    _current = message;
    // A new serial for every open lets _confirm tell its own dialog from a later one.
    ++_dialogSerial;
    _dialogVisible = true;
    _dialogTitle = titleOf(message);
    _dialogContent = contentOf(message);
    _dialogBusy = false;
    _dialogNotice.clear();
    Q_EMIT changed();
}

void PendingMessageProvider::_closeDialog()
{
    _current.clear();
    _dialogVisible = false;
    _dialogBusy = false;
    _dialogNotice.clear();
    Q_EMIT changed();
    if (auto waiter = std::exchange(_dialogWaiter, {}))
        waiter.resume();
}

int PendingMessageProvider::_firstShowable() const
{
    for (int i = 0; i < _messages.size(); ++i) {
        const QVariantMap m = _messages.at(i).toMap();
        // Messages with an integer id are always showable; for [{no id, text A}, {id 7}] after A
        // was confirmed, the result is 1.
        if (json::isInteger(m.value(kId)) || !_shownWithoutId.contains(_keyOf(m)))
            return i;
    }
    return -1;
}

bool PendingMessageProvider::_contextAlive(const QPointer<QObject> &context) const
{
    // The screen check is asked only while the context object still exists.
    return context && _screenShown(context.data());
}

QByteArray PendingMessageProvider::_keyOf(const QVariantMap &message)
{
    // Two messages with the same fields and values give the same key.
    return QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact);
}

} // namespace zv
