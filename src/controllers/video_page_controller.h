#pragma once

#include "providers/auth_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace zv {

// The logic of the video catalogue page, one instance per page: what each card shows, what a tap
// on it does, and the VPN check shortly after the page appears.
//
// QML (VideoPage.qml):
//     VideoPageController {
//         id: ctl
//         videoProvider: VideoProvider; authProvider: AuthProvider; vpnProvider: VpnProvider
//         onOpenPlayer: (video) => page.StackView.view.push(playPage, {video: video})
//     }
//     delegate: VideoCard { info: ctl.card(free, index); onClicked: ctl.tap(free, index) }
// Cards are addressed by tab and position so the records never pass through JavaScript, which
// would turn the integer 12 into the real 12.0.
class VideoPageController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(zv::VideoProvider *videoProvider READ videoProvider WRITE setVideoProvider NOTIFY providersChanged)
    Q_PROPERTY(zv::AuthProvider *authProvider READ authProvider WRITE setAuthProvider NOTIFY providersChanged)
    Q_PROPERTY(zv::VpnProvider *vpnProvider READ vpnProvider WRITE setVpnProvider NOTIFY providersChanged)

public:
    struct Timings
    {
        int vpnCheckMs = 500; // after the first frame of the page
    };
    static Timings timings();
    static void setTimings(const Timings &t);

    explicit VideoPageController(QObject *parent = nullptr);

    VideoProvider *videoProvider() const;
    void setVideoProvider(VideoProvider *p);
    AuthProvider *authProvider() const;
    void setAuthProvider(AuthProvider *p);
    VpnProvider *vpnProvider() const;
    void setVpnProvider(VpnProvider *p);

    // What the card of record `index` of the free or paid list shows: title, author, idText,
    // coverUrl ("" = no cover), badge ("own" | "free" | "purchased" | "price"), badgeText, mayPlay.
    Q_INVOKABLE QVariantMap card(bool free, int index) const;
    QVariantMap cardFor(const QVariantMap &record) const;
    // A tap on that card: openPlayer(record) when it may play, else the payment dialog for the
    // video (paymentRequested is emitted as it opens).
    Q_INVOKABLE void tap(bool free, int index);
    void tapRecord(const QVariantMap &record);
    // The page has drawn its first frame: the VPN check runs a moment later (only while this
    // object, i.e. the page, still exists).
    Q_INVOKABLE void firstFrameShown();

    // "12" for an integer, "9.9" / "10.0" for a real.
    static QString priceText(const QVariant &price);

Q_SIGNALS:
    void providersChanged();
    void openPlayer(const QVariantMap &video);
    void paymentRequested(const QString &email, qint64 videoId, double price);

private:
    // The video variant of the payment dialog: e-mail ("" without one), id, price as a real number.
    void _showVideoPayment(const QString &email, qint64 videoId, double price);
    void _checkVpn();
    bool _isPurchased(qint64 id) const;
    QVariantMap _record(bool free, int index) const;

    QPointer<VideoProvider> _videos;
    QPointer<AuthProvider> _auth;
    QPointer<VpnProvider> _vpn;
};

} // namespace zv
