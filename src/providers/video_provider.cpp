/*
 * Loads the video catalogue from /api/videos/list and publishes it as free videos, paid videos and
 * the ids of purchased videos. A load checks the reply's shape, prints every record to the
 * console, sorts records newest first by created_at and splits them by price, then stores the
 * result in the preference store as one JSON text. loadVideos starts loadVideosAndWait without
 * waiting; the latter announces each state change through changed and ends with loadFinished. The
 * API service and preference store are the ones given to the constructor, with fallbacks when none
 * are given.
 */
#include "providers/video_provider.h"

#include "services/app_context.h"

#include "models/json_reader.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/tasks.h"
#include "services/api_service.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace zv {
namespace {

// A value as the diagnostic listing shows it: null as "null", reals always with a decimal part.
QString valueText(const QVariant &v)
{
    // Doubles without a decimal point or exponent get ".0": 3.0 prints "3.0", 9.9 prints "9.9",
    // and a value printed with an exponent is left as it is.
    if (!v.isValid() || v.isNull())
        return QStringLiteral("null");
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double: {
        const double d = v.toDouble();
        QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
        if (std::isfinite(d) && !s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
            s += QStringLiteral(".0");
        return s;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
        return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
    default:
        return v.toString();
    }
}

void printListing(const QVariantList &items)
{
    consoleLine(QStringLiteral("📦 ===== 视频列表数据 ====="));
    // Fixed order for every record; a key the record lacks prints "null".
    static const char *const keys[] = {"id", "title", "author", "video_url", "cover_url", "price", "is_purchased"};
    for (const QVariant &item : items) {
        const QVariantMap m = item.toMap();
        for (const char *key : keys)
            consoleLine(QStringLiteral("📦 %1: %2").arg(QLatin1String(key), valueText(m.value(QLatin1String(key)))));
        consoleLine(QStringLiteral("📦 ----------------------"));
    }
    consoleLine(QStringLiteral("📦 ===== 共 %1 条 =====").arg(items.size()));
}

// Records without a valid "created_at" go after all dated ones, in the order received.
QDateTime createdAt(const QVariantMap &m)
{
    // No text, or text that does not parse as an ISO date with milliseconds, gives an invalid
    // QDateTime.
    const auto text = json::optString(m, QStringLiteral("created_at"));
    if (!text)
        return {};
    return QDateTime::fromString(*text, Qt::ISODateWithMs);
}

} // namespace

VideoProvider::VideoProvider(QObject *parent) : VideoProvider(nullptr, nullptr, parent) {}

VideoProvider::VideoProvider(const AppContext &context, QObject *parent)
    : VideoProvider(context.api, context.store, parent)
{
}

VideoProvider::VideoProvider(ApiService *api, PreferenceStore *store, QObject *parent)
    : QObject(parent), _apiService(api), _store(store)
{
}

// With no service given, the process-wide singleton is used on each call.
ApiService *VideoProvider::_api() const { return _apiService ? _apiService : ApiService::instance(); }
PreferenceStore *VideoProvider::_prefs() const { return AppContext{.store = _store}.prefs(); }

void VideoProvider::loadVideos()
{
    // Runs to its end on its own; it catches what it expects itself.
    tasks::start(loadVideosAndWait(), QStringLiteral("❌ 加载视频失败: "), errorText);
}

QCoro::Task<> VideoProvider::loadVideosAndWait()
{
    QPointer<VideoProvider> self(this);
    _isLoading = true;
    _errorMessage.clear();
    Q_EMIT changed();
    try {
        const HttpResponse response = co_await _api()->httpClient()->get(QStringLiteral("/api/videos/list"));
        // If the provider was destroyed during the request, nothing is touched and loadFinished is
        // not emitted.
        if (!self)
            co_return;
        if (response.statusCode == 200) {
            const QVariantMap body = json::object(response.data);
            const QVariant itemsValue = body.value(QStringLiteral("items"));
            QVariantList items;
            // An absent or null "items" is an empty catalogue rather than an error.
            if (itemsValue.isValid() && !itemsValue.isNull()) {
                if (itemsValue.typeId() != QMetaType::QVariantList)
                    throw json::FormatError(QStringLiteral("数据格式错误: \"items\" 不是数组"));
                items = itemsValue.toList();
            }
            // Every record is checked before anything is printed, sorted or kept.
            for (const QVariant &item : items) {
                if (item.typeId() != QMetaType::QVariantMap)
                    throw json::FormatError(QStringLiteral("数据格式错误: 视频记录不是 JSON 对象"));
            }
            printListing(items);

            struct Dated
            {
                QDateTime at;
                QVariantMap record;
            };
            QList<Dated> dated;
            dated.reserve(items.size());
            for (const QVariant &item : items) {
                const QVariantMap m = item.toMap();
                dated.append({createdAt(m), m});
            }
            // Dated records come before undated ones and later times before earlier ones;
            // stable_sort keeps received order among equal times and among undated records, so
            // undated B, dated t1, dated t2 > t1 becomes t2, t1, B.
            std::stable_sort(dated.begin(), dated.end(), [](const Dated &a, const Dated &b) {
                if (a.at.isValid() != b.at.isValid())
                    return a.at.isValid();
                return a.at > b.at;
            });

            QVariantList free, paid, purchased;
            for (const Dated &d : dated) {
                // A missing price counts as 0, and only exactly 0 makes a video free.
                const double price = json::number(d.record, QStringLiteral("price"), 0);
                // A purchased video still goes into the free or paid list as well; purchased only
                // collects its id.
                if (json::boolean(d.record, QStringLiteral("is_purchased"), false)) {
                    const auto id = json::optInt(d.record, QStringLiteral("id"));
                    if (!id)
                        throw json::FormatError(QStringLiteral("数据格式错误: 已购买的视频缺少 \"id\""));
                    // Stored as qlonglong so that isVideoPurchased can compare with toLongLong.
                    purchased.append(QVariant::fromValue<qlonglong>(*id));
                }
                (price == 0.0 ? free : paid).append(d.record);
            }

            _freeVideos = free;
            _paidVideos = paid;
            _purchasedVideoIds = purchased;
            _isLoading = false;
            _errorMessage.clear();
            // The cache is written only after a load that fully succeeded.
            _saveToCache(free, paid, purchased);
        } else {
            // A non-200 status keeps the previous lists; a 500 gives the prefix followed by "500".
            _errorMessage = QStringLiteral("加载失败: ") + QString::number(response.statusCode);
            _isLoading = false;
        }
        Q_EMIT changed();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _errorMessage = QStringLiteral("网络错误: ") + errorText(e);
        _isLoading = false;
        Q_EMIT changed();
    }
    // Reached after success, after a non-200 status and after a caught failure alike.
    Q_EMIT loadFinished();
}

bool VideoProvider::isVideoPurchased(qint64 videoId) const
{
    // Linear scan over the ids from the last successful load.
    return std::any_of(_purchasedVideoIds.cbegin(), _purchasedVideoIds.cend(),
                       [videoId](const QVariant &id) { return id.toLongLong() == videoId; });
}

void VideoProvider::_saveToCache(const QVariantList &free, const QVariantList &paid, const QVariantList &purchased)
{
    try {
        // QJsonObject keeps its members sorted by name, which is the wanted order here.
        const QJsonObject snapshot{{QStringLiteral("free"), QJsonArray::fromVariantList(free)},
                                   {QStringLiteral("paid"), QJsonArray::fromVariantList(paid)},
                                   {QStringLiteral("purchased"), QJsonArray::fromVariantList(purchased)}};
        // Compact text, stored under the "video_cache" key.
        const QString text = QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact));
        // Nobody waits for the write.
        tasks::start(_prefs()->setString(QStringLiteral("video_cache"), text), QStringLiteral("保存缓存失败: "), errorText);
    } catch (const std::exception &e) {
        consoleLine(QStringLiteral("保存缓存失败: ") + errorText(e));
    }
}

} // namespace zv
