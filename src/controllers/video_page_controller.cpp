/*
 * Turns catalogue records from the video provider into display maps for cards and decides what a
 * tap does. card and tap address a record by list (free or paid) and index through _record, which
 * yields an empty map when there is no provider or the index is out of range. cardFor derives the
 * badge, spoken label, cover address and mayPlay. tapRecord reuses cardFor's mayPlay to choose
 * between openPlayer and the payment dialog. One static Timings is shared by all instances and
 * read each time firstFrameShown arms the VPN check.
 */
#include "controllers/video_page_controller.h"

#include "models/json_reader.h"
#include "providers/auth_provider.h"
#include "controllers/payment_controller.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "services/media_url.h"

#include <QTimer>
#include <cmath>

namespace zv {
namespace {
// A function-local static created on first use; setTimings overwrites it for every instance, and
// later reads see the new values.
VideoPageController::Timings &timingsRef()
{
    static VideoPageController::Timings t;
    return t;
}

// A missing key and an explicit null both come back as an invalid QVariant, so callers test
// isValid() only.
QVariant field(const QVariantMap &m, const char *key)
{
    const QVariant v = m.value(QLatin1String(key));
    return v.isValid() && !v.isNull() ? v : QVariant();
}

double numberOr0(const QVariant &v)
{
    // A price that is a string, null or missing counts as 0, so cardFor treats such a record as
    // free.
    return json::isNumber(v) ? v.toDouble() : 0.0;
}

qint64 idOf(const QVariantMap &m)
{
    const QVariant id = field(m, "id");
    // A missing or non-numeric id gives 0.
    return json::isNumber(id) ? id.toLongLong() : 0;
}
} // namespace

VideoPageController::Timings VideoPageController::timings() { return timingsRef(); }
void VideoPageController::setTimings(const Timings &t) { timingsRef() = t; }

VideoPageController::VideoPageController(QObject *parent) : QObject(parent) {}

VideoProvider *VideoPageController::videoProvider() const { return _videos; }
void VideoPageController::setVideoProvider(VideoProvider *p)
{
    _videos = p;
    Q_EMIT providersChanged();
}
AuthProvider *VideoPageController::authProvider() const { return _auth; }
void VideoPageController::setAuthProvider(AuthProvider *p)
{
    _auth = p;
    Q_EMIT providersChanged();
}
VpnProvider *VideoPageController::vpnProvider() const { return _vpn; }
void VideoPageController::setVpnProvider(VpnProvider *p)
{
    _vpn = p;
    Q_EMIT providersChanged();
}

QString VideoPageController::priceText(const QVariant &price)
{
    // Integers print with no decimal point: 12 gives "12".
    if (json::isInteger(price))
        return QString::number(price.toLongLong());
    if (price.typeId() == QMetaType::Double) {
        const double d = price.toDouble();
        // The shortest round-trip form: 9.9 gives "9.9", but 10.0 gives "10", which the next step
        // turns into "10.0".
        QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
        // ".0" is appended only to finite whole numbers written without an exponent; "1e+21", inf
        // and nan stay as they are.
        if (std::isfinite(d) && !s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
            s += QStringLiteral(".0");
        return s;
    }
    // Other types use toString, and a missing or null price prints as "null".
    return price.isValid() && !price.isNull() ? price.toString() : QStringLiteral("null");
}

bool VideoPageController::_isPurchased(qint64 id) const { return _videos && _videos->isVideoPurchased(id); }

QVariantMap VideoPageController::_record(bool free, int index) const
{
    if (!_videos)
        return {};
    const QVariantList list = free ? _videos->freeVideos() : _videos->paidVideos();
    // A negative or too-large index yields an empty map: tap ignores it, and cardFor turns it into
    // a placeholder card that counts as free.
    return index >= 0 && index < list.size() ? list.at(index).toMap() : QVariantMap();
}

QVariantMap VideoPageController::card(bool free, int index) const { return cardFor(_record(free, index)); }

void VideoPageController::tap(bool free, int index)
{
    const QVariantMap record = _record(free, index);
    if (!record.isEmpty())
        tapRecord(record);
}

QVariantMap VideoPageController::cardFor(const QVariantMap &record) const
{
    const QVariant title = field(record, "title");
    const QVariant author = field(record, "author");
    const QVariant price = field(record, "price");
    const qint64 id = idOf(record);
    // A price that is 0, missing or non-numeric counts as free.
    const bool isFree = numberOr0(price) == 0.0;
    const bool isPurchased = _isPurchased(id);
    const QVariant owner = field(record, "is_owner");
    // is_owner must be a real boolean true; a string, or a number such as 1, does not make the
    // card own.
    const bool isOwn = owner.typeId() == QMetaType::Bool && owner.toBool();

    QString badge;
    QString badgeText;
    // The badge follows this order: own, then free, then purchased, then price. For example, an
    // owned record with price 5 shows own.
    if (isOwn) {
        badge = QStringLiteral("own");
        badgeText = QStringLiteral("我的");
    } else if (isFree) {
        badge = QStringLiteral("free");
        badgeText = QStringLiteral("免费");
    } else if (isPurchased) {
        badge = QStringLiteral("purchased");
        badgeText = QStringLiteral("已购买");
    } else {
        badge = QStringLiteral("price");
        badgeText = QStringLiteral("¥") + priceText(price);
    }
    const QVariant idValue = field(record, "id");
    const QString titleText = title.isValid() ? title.toString() : QStringLiteral("无标题");
    const QString authorText = author.isValid() ? author.toString() : QStringLiteral("未知作者");
    // What a screen reader says for the card: title, author, price or 免费, bought or not.
    QString spoken = titleText + QStringLiteral("，作者 ") + authorText + QStringLiteral("，");
    if (isFree)
        spoken += QStringLiteral("免费");
    else
        spoken += QStringLiteral("价格 ") + priceText(price) + QStringLiteral(" 元，")
                  + (isPurchased || isOwn ? QStringLiteral("已购买") : QStringLiteral("未购买"));
    if (isOwn)
        spoken += QStringLiteral("，我的视频");
    return {
        {QStringLiteral("title"), titleText},
        {QStringLiteral("author"), authorText},
        {QStringLiteral("accessibleName"), spoken},
        {QStringLiteral("idText"), idValue.isValid() ? idValue.toString() : QStringLiteral("0")},
        // Only a plain path on the media host becomes an address; anything else shows no cover.
        {QStringLiteral("coverUrl"), mediaUrl(field(record, "cover_url")).toString()},
        {QStringLiteral("badge"), badge},
        {QStringLiteral("badgeText"), badgeText},
        {QStringLiteral("mayPlay"), isFree || isPurchased || isOwn},
    };
}

void VideoPageController::tapRecord(const QVariantMap &record)
{
    // The same play rule as the card: free, purchased or own.
    if (cardFor(record).value(QStringLiteral("mayPlay")).toBool()) {
        Q_EMIT openPlayer(record);
        return;
    }
    // Without an auth provider, or when the provider has no e-mail, the dialog gets an empty
    // string.
    const QString email = _auth ? _auth->email().value_or(QString()) : QString();
    // The price goes on as a number, so a non-numeric one becomes 0.
    _showVideoPayment(email, idOf(record), numberOr0(field(record, "price")));
}

void VideoPageController::_showVideoPayment(const QString &email, qint64 videoId, double price)
{
    // The signal is emitted before the shared payment dialog is asked to show.
    Q_EMIT paymentRequested(email, videoId, price);
    // Nobody waits for the dialog; a purchase reaches the catalogue as a pending message.
    PaymentController::instance()->showVideoPayment(email, videoId, price);
}

void VideoPageController::firstFrameShown()
{
    // The delay is read at call time, so setTimings affects only later calls.
    QTimer::singleShot(timings().vpnCheckMs, this, &VideoPageController::_checkVpn);
}

void VideoPageController::_checkVpn()
{
    // Videos are watched outside the tunnel; a tunnel that is still coming up is left alone.
    if (_vpn && _vpn->status() == VpnStatus::connected)
        _vpn->disconnectAsync();
}

} // namespace zv
