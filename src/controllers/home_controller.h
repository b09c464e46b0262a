#pragma once

#include "providers/auth_provider.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_failure.h"
#include "providers/vpn_provider.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zv {

// The home screen's rules: what its header, status line and video card say, what a tap on the
// connect circle or the video card does, the start steps when the screen is first shown
// (account, VPN, catalogue, pending messages, forced log-out, update check), and the checks
// after each rebuild that present a VPN failure, the payment offer or a forced log-out exactly
// once. The view draws this state, forwards taps and shows the dialogs it is asked for.
class HomeController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zv::AuthProvider *auth READ auth WRITE setAuth NOTIFY dependenciesChanged)
    Q_PROPERTY(zv::VpnProvider *vpn READ vpn WRITE setVpn NOTIFY dependenciesChanged)
    Q_PROPERTY(zv::VideoProvider *videos READ videos WRITE setVideos NOTIFY dependenciesChanged)
    Q_PROPERTY(zv::PendingMessageProvider *pendingMessages READ pendingMessages WRITE setPendingMessages NOTIFY dependenciesChanged)
    // The screen item: the start-up checks show nothing once it has gone.
    Q_PROPERTY(QObject *screen READ screen WRITE setScreen NOTIFY dependenciesChanged)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY stateChanged)
    Q_PROPERTY(bool isMember READ isMember NOTIFY stateChanged)
    Q_PROPERTY(QString accountText READ accountText NOTIFY stateChanged)
    Q_PROPERTY(QString membershipText READ membershipText NOTIFY stateChanged)
    Q_PROPERTY(QString statusName READ statusName NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(QString circleAccessibleName READ circleAccessibleName NOTIFY stateChanged)
    Q_PROPERTY(QString videoCardAccessibleName READ videoCardAccessibleName NOTIFY stateChanged)
    Q_PROPERTY(bool videoCardAvailable READ videoCardAvailable NOTIFY stateChanged)
    Q_PROPERTY(QString videoCardHint READ videoCardHint NOTIFY stateChanged)
    Q_PROPERTY(bool firstShowDone READ firstShowDone NOTIFY firstShowDoneChanged)

public:
    // Delays of the video card's answers (tests shorten them).
    struct Timings
    {
        int purchaseHintMs = 3000;  // "请先购买 VPN 服务" on screen
        int paymentDelayMs = 3000;  // from the tap to the payment dialog
        int connectHintMs = 4000;   // "请先连接 VPN 服务" on screen
    };
    static Timings timings();
    static void setTimings(const Timings &t);

    explicit HomeController(QObject *parent = nullptr);
    ~HomeController() override;

    AuthProvider *auth() const;
    void setAuth(AuthProvider *auth);
    VpnProvider *vpn() const;
    void setVpn(VpnProvider *vpn);
    VideoProvider *videos() const;
    void setVideos(VideoProvider *videos);
    PendingMessageProvider *pendingMessages() const;
    void setPendingMessages(PendingMessageProvider *pendingMessages);
    QObject *screen() const { return _screen; }
    void setScreen(QObject *screen);

    bool isLoggedIn() const;
    bool isMember() const;
    // The e-mail when logged in and known, else "未登录".
    QString accountText() const;
    // The membership chip's text.
    QString membershipText() const;
    // "disconnected", "connecting", "connected" or "failed".
    QString statusName() const;
    // The line under the circle.
    QString statusText() const;
    // For screen readers: what a tap on the circle does, then the state ("连接 VPN，当前未连接").
    QString circleAccessibleName() const;
    // The video card's title and, when it is closed, why.
    QString videoCardAccessibleName() const;
    // Member with the VPN connected: the video section is open.
    bool videoCardAvailable() const;
    // Under the video card's title when it is not available.
    QString videoCardHint() const;
    bool firstShowDone() const { return _firstShowDone; }

    // The start steps; the view calls this once, after its first frame.
    Q_INVOKABLE void firstShow();
    // A tap on the connect circle.
    Q_INVOKABLE void tapCircle();
    // A tap on the video card.
    Q_INVOKABLE void tapVideoCard();
    // The view rebuilt for a reason of its own (window resize, pager swipe).
    Q_INVOKABLE void rebuilt();
    // The failure dialog's "✕".
    Q_INVOKABLE void errorDialogClosed();

Q_SIGNALS:
    void dependenciesChanged();
    void stateChanged();
    void firstShowDoneChanged();
    void openRouteRequested(const QString &route);
    void openVideoPageRequested();
    // A transient message bar.
    void messageRequested(const QString &text, int durationMs);
    // Show the "提示" dialog with this message.
    void errorDialogRequested(const QString &message);
    // Show the forced log-out dialog.
    void kickedDialogRequested();
    // While connected, each rebuild asks the speed panel for a cycle (ignored while one runs).
    void speedTestRequested();

private:
    QCoro::Task<> _firstShow();
    QCoro::Task<> _disconnect();
    void _showVpnPayment();
    void _scheduleChecks();
    void _runChecks();
    void _showErrorDialog(const QString &message, VpnErrorType kind);
    void _showKickedDialog();

    QPointer<AuthProvider> _auth;
    QPointer<VpnProvider> _vpn;
    QPointer<VideoProvider> _videos;
    QPointer<PendingMessageProvider> _pendingMessages;
    QPointer<QObject> _screen;
    bool _checksScheduled = false;
    // A disconnection started from the circle is still deleting the session; a tap meanwhile
    // connects once it has ended.
    bool _disconnecting = false;
    bool _connectWhenDisconnected = false;
    bool _firstShowStarted = false;
    // The payment offer after a non-member's tap on the video card is on its way.
    bool _paymentScheduled = false;
    bool _firstShowDone = false;
};

} // namespace zv
