/*
 * Holds the home screen's logic. The view sets the providers as properties, reads the derived
 * texts and calls the Q_INVOKABLE methods. Each setter and each provider's changed signal emits
 * stateChanged, so every derived text is read again. They also request one deferred run of
 * _runChecks, which presents a VPN failure, a forced log-out or a speed cycle. firstShow runs the
 * start coroutine once: the account first, then the VPN state, and only after both the update
 * check, the setting of firstShowDone and the first round of checks. tapCircle and _disconnect
 * share _disconnecting and _connectWhenDisconnected, so a tap made during a disconnection connects
 * once it has ended.
 */
#include "controllers/home_controller.h"

#include "platform/console.h"
#include "platform/tasks.h"
#include "providers/auth_provider.h"
#include "controllers/payment_controller.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "services/http_client.h"
#include "services/update_service.h"

#include <QTimer>
#include <utility>

namespace zv {

namespace {
// Shared by every HomeController in the process, so setTimings changes the delays of all of them,
// including those already built.
HomeController::Timings g_timings;
} // namespace

HomeController::Timings HomeController::timings() { return g_timings; }

void HomeController::setTimings(const Timings &t) { g_timings = t; }

HomeController::HomeController(QObject *parent) : QObject(parent) {}

HomeController::~HomeController() = default;

AuthProvider *HomeController::auth() const { return _auth; }

void HomeController::setAuth(AuthProvider *auth)
{
    // Drops this controller's connections to the previous provider; without this, a provider set
    // twice would emit stateChanged and schedule checks twice per change.
    if (_auth)
        disconnect(_auth, nullptr, this, nullptr);
    _auth = auth;
    if (_auth)
        connect(_auth, &AuthProvider::changed, this, [this] {
            Q_EMIT stateChanged();
            _scheduleChecks();
        });
    // Both signals are emitted because every derived text depends on the account.
    Q_EMIT dependenciesChanged();
    Q_EMIT stateChanged();
}

VpnProvider *HomeController::vpn() const { return _vpn; }

void HomeController::setVpn(VpnProvider *vpn)
{
    if (_vpn)
        disconnect(_vpn, nullptr, this, nullptr);
    _vpn = vpn;
    if (_vpn)
        connect(_vpn, &VpnProvider::changed, this, [this] {
            Q_EMIT stateChanged();
            _scheduleChecks();
        });
    Q_EMIT dependenciesChanged();
    Q_EMIT stateChanged();
}

VideoProvider *HomeController::videos() const { return _videos; }

void HomeController::setVideos(VideoProvider *videos)
{
    // No connection here: the catalogue's changes don't alter any of this controller's texts.
    _videos = videos;
    Q_EMIT dependenciesChanged();
}

PendingMessageProvider *HomeController::pendingMessages() const { return _pendingMessages; }

void HomeController::setPendingMessages(PendingMessageProvider *pendingMessages)
{
    _pendingMessages = pendingMessages;
    Q_EMIT dependenciesChanged();
}

void HomeController::setScreen(QObject *screen)
{
    _screen = screen;
    Q_EMIT dependenciesChanged();
}

bool HomeController::isLoggedIn() const { return _auth && _auth->isLoggedIn(); }

bool HomeController::isMember() const { return _auth && _auth->isPaid(); }

QString HomeController::accountText() const
{
    if (isLoggedIn() && _auth->hasEmail())
        return _auth->emailText();
    return QStringLiteral("未登录");
}

QString HomeController::membershipText() const
{
    if (!isLoggedIn())
        return QStringLiteral("未登录");
    if (!_auth->isPaid())
        return QStringLiteral("未开通会员");
    return _auth->hasPaidUntil() ? QStringLiteral("会员有效") : QStringLiteral("会员已到期");
}

bool HomeController::videoCardAvailable() const
{
    return isMember() && _vpn && _vpn->status() == VpnStatus::connected;
}

QString HomeController::videoCardHint() const
{
    if (videoCardAvailable())
        return {};
    return isMember() ? QStringLiteral("请先连接 VPN") : QStringLiteral("需开通会员");
}

QString HomeController::statusName() const
{
    return _vpn ? _vpn->statusName() : VpnProvider::statusName(VpnStatus::disconnected);
}

QString HomeController::statusText() const
{
    // With no VPN provider the state counts as disconnected, so the failed branch below is reached
    // only when _vpn is set.
    const VpnStatus status = _vpn ? _vpn->status() : VpnStatus::disconnected;
    switch (status) {
    case VpnStatus::disconnected:
        return QStringLiteral("未连接");
    case VpnStatus::connecting:
        return QStringLiteral("正在连接...");
    case VpnStatus::connected:
        return QStringLiteral("已连接 ✓");
    case VpnStatus::failed:
        break;
    }
    const QString message = _vpn->errorMessage();
    // An empty error message falls back to a generic text, so the line is never blank in the
    // failed state.
    return message.isEmpty() ? QStringLiteral("连接失败，请稍后再试") : message;
}

QString HomeController::circleAccessibleName() const
{
    if (!isLoggedIn())
        return QStringLiteral("登录后连接 VPN，当前未登录");
    const VpnStatus status = _vpn ? _vpn->status() : VpnStatus::disconnected;
    switch (status) {
    case VpnStatus::disconnected:
        return QStringLiteral("连接 VPN，当前未连接");
    case VpnStatus::connecting:
        return QStringLiteral("VPN 正在连接，请稍候");
    case VpnStatus::connected:
        return QStringLiteral("断开 VPN，当前已连接");
    case VpnStatus::failed:
        break;
    }
    // The failed state's announcement reuses statusText, so a screen reader hears the same message
    // as the line under the circle.
    return QStringLiteral("VPN 连接失败：") + statusText();
}

QString HomeController::videoCardAccessibleName() const
{
    const QString hint = videoCardHint();
    return hint.isEmpty() ? QStringLiteral("专属影院") : QStringLiteral("专属影院，") + hint;
}

void HomeController::firstShow()
{
    // The view may call this again (a rebuilt screen, a second first frame), and the start steps
    // must not run twice.
    if (_firstShowStarted)
        return;
    _firstShowStarted = true;
    tasks::start(_firstShow(), QStringLiteral("❌ 首页启动失败: "), errorText);
}

QCoro::Task<> HomeController::_firstShow()
{
    // The controller can be destroyed while a step is awaited; each step checks self after
    // resuming and stops before touching members.
    QPointer<HomeController> self(this);
    // 1. The account as stored.
    if (AuthProvider *auth = _auth) {
        try {
            // A failure to read the stored account is only logged, and the VPN step still runs,
            // with the user seen as logged out.
            co_await auth->loadUser();
        } catch (const std::exception &e) {
            consoleLine(QStringLiteral("❌ 读取账号信息失败: ") + errorText(e));
        }
        if (!self)
            co_return;
    }
    // 2. The tunnel's real stage.
    if (VpnProvider *vpn = _vpn) {
        try {
            co_await vpn->initializeVpn();
        } catch (const std::exception &e) {
            consoleLine(QStringLiteral("❌ 恢复 VPN 状态失败: ") + errorText(e));
        }
        if (!self)
            co_return;
    }
    // The catalogue and the pending messages load in the background.
    if (_videos)
        _videos->loadVideos();
    // The dialog's parent is the screen item while it lives, else the controller itself.
    if (_pendingMessages && isLoggedIn()) // nothing to ask for without an account
        _pendingMessages->checkAndShowDialogAsync(_screen ? _screen.data() : this);
    // 3. A forced log-out left from before.
    if (_vpn && _vpn->wasKicked())
        _showKickedDialog();
    // Only now, with the account and the VPN state restored.
    UpdateService::instance()->checkAndPrompt(_screen ? _screen.data() : this);
    // Set only after all the steps, so firstShowDone means the account, the VPN state and the
    // update check have all been handled.
    _firstShowDone = true;
    Q_EMIT firstShowDoneChanged();
    _scheduleChecks();
}

void HomeController::tapCircle()
{
    const VpnStatus status = _vpn ? _vpn->status() : VpnStatus::disconnected;
    // Taps are ignored while connecting, and while failed until the error dialog's close resets
    // the state to disconnected.
    if (status == VpnStatus::connecting || status == VpnStatus::failed)
        return;
    // The tunnel reports "disconnected" before the server session is deleted and the keys are
    // removed; a connection started in between would be undone by the end of the disconnection,
    // so it waits for that end.
    if (_disconnecting) {
        // The last tap before the end decides: logged in means connect once the disconnection is
        // over, and logged out cancels a queued connect.
        _connectWhenDisconnected = isLoggedIn();
        return;
    }
    if (isLoggedIn()) {
        if (!_vpn)
            return;
        // Tapping while connected starts the full disconnection (session deleted, keys removed)
        // and marks _disconnecting until it ends.
        if (status == VpnStatus::connected)
            // what connect() does when connected, followed to its end
            tasks::start(_disconnect(), QStringLiteral("❌ 断开 VPN 失败: "), errorText);
        else
            _vpn->connectAsync();
        return;
    }
    // A logged-out tap asks the view to open the registration route.
    Q_EMIT openRouteRequested(QStringLiteral("/register"));
}

QCoro::Task<> HomeController::_disconnect()
{
    QPointer<HomeController> self(this);
    // Taken before the first suspension so the coroutine keeps the provider that was
    // disconnecting, even if setVpn replaces _vpn meanwhile.
    QPointer<VpnProvider> vpn = _vpn;
    _disconnecting = true;
    try {
        co_await vpn->disconnect();
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("❌ 断开 VPN 失败: ") + errorText(e));
    }
    if (!self)
        co_return;
    // Cleared even after a failed disconnection, so later taps are not queued forever.
    _disconnecting = false;
    // std::exchange clears the request whether or not it is carried out. Example: a logged-in tap
    // during the disconnection sets the flag to true; at the end the status is disconnected, so
    // connectAsync runs once and the flag is false again.
    if (std::exchange(_connectWhenDisconnected, false) && _vpn && _vpn->status() == VpnStatus::disconnected
        && isLoggedIn())
        _vpn->connectAsync();
}

void HomeController::tapVideoCard()
{
    if (!isMember()) {
        Q_EMIT messageRequested(QStringLiteral("请先购买 VPN 服务"), timings().purchaseHintMs);
        // A second tap while the offer is on its way (or shown) brings no second offer.
        if (!_paymentScheduled && !PaymentController::instance()->isOpen()) {
            // With the default timings the message shows for 3000 ms and the dialog opens 3000 ms
            // after the tap; further taps in that window only repeat the message.
            _paymentScheduled = true;
            QTimer::singleShot(timings().paymentDelayMs, this, [this] {
                _paymentScheduled = false;
                _showVpnPayment();
            });
        }
        return;
    }
    if (videoCardAvailable())
        Q_EMIT openVideoPageRequested();
    else
        Q_EMIT messageRequested(QStringLiteral("请先连接 VPN 服务"), timings().connectHintMs);
}

void HomeController::_showVpnPayment()
{
    // Held weakly: the dialog may close after the provider has gone, and then the reset is
    // skipped.
    QPointer<VpnProvider> vpn = _vpn;
    PaymentController::instance()->showVpnPayment([vpn] {
        if (vpn)
            vpn->resetToDisconnected();
    });
}

// The reason for the rebuild doesn't matter; the same deferred checks run.
void HomeController::rebuilt() { _scheduleChecks(); }

void HomeController::errorDialogClosed()
{
    if (_vpn)
        _vpn->resetToDisconnected();
}

void HomeController::_scheduleChecks()
{
    // Once per burst of notifications, after the view has had its turn to redraw.
    if (_checksScheduled)
        return;
    _checksScheduled = true;
    // A zero-delay timer runs after the current event handling. Example: the auth and VPN changes
    // in one turn make two calls, but only one _runChecks.
    QTimer::singleShot(0, this, [this] {
        _checksScheduled = false;
        _runChecks();
    });
}

void HomeController::_runChecks()
{
    // Without a VPN provider there is nothing to check.
    if (!_vpn)
        return;
    // A failure is presented once: the text is forgotten as soon as the dialog is up.
    if (_vpn->status() == VpnStatus::failed && !_vpn->errorMessage().isEmpty()) {
        _showErrorDialog(_vpn->errorMessage(), _vpn->errorType());
        // Clearing the text after the dialog is requested keeps later rebuilds from showing it
        // again, since the condition above needs a non-empty message.
        _vpn->resetError();
    }
    // A forced log-out while the screen is up is presented at once, not at the next start.
    if (_vpn->wasKicked())
        _showKickedDialog();
    // Called on every check round, so a stuck failed state is looked at on each rebuild and each
    // provider change.
    _vpn->checkFailedTimeout();
    if (_vpn->status() == VpnStatus::connected)
        Q_EMIT speedTestRequested();
}

void HomeController::_showErrorDialog(const QString &message, VpnErrorType kind)
{
    // An expired membership gets the payment offer instead of a text dialog.
    if (kind == VpnErrorType::paidExpired) {
        _showVpnPayment();
        return;
    }
    Q_EMIT errorDialogRequested(message);
}

void HomeController::_showKickedDialog()
{
    // Cleared before the signal, so the start steps and the later checks show the dialog only once
    // per forced log-out.
    _vpn->setWasKicked(false);
    Q_EMIT kickedDialogRequested();
}

} // namespace zv
