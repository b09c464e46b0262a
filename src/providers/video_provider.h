#pragma once

#include <QCoroTask>
#include <QObject>
#include <QVariantList>

namespace zv {

struct AppContext;
class ApiService;
class PreferenceStore;

// The video catalogue: free and paid videos (newest first) and the ids the account has bought.
// Each video is the record the server sent, kept unchanged as a map.
//
// QML:
//     Component.onCompleted: VideoProvider.loadVideos()     // fire and forget
//     model: VideoProvider.freeVideos
//     VideoProvider.isVideoPurchased(video.id)
// C++ callers that need the end await loadVideosAndWait(); every load also ends with loadFinished().
// Every property change is announced by the one `changed` signal.
class VideoProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList freeVideos READ freeVideos NOTIFY changed)
    Q_PROPERTY(QVariantList paidVideos READ paidVideos NOTIFY changed)
    Q_PROPERTY(QVariantList purchasedVideoIds READ purchasedVideoIds NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

public:
    // Uses the ApiService and PreferenceStore singletons unless given others.
    explicit VideoProvider(QObject *parent = nullptr);
    VideoProvider(ApiService *api, PreferenceStore *store, QObject *parent = nullptr);
    explicit VideoProvider(const AppContext &context, QObject *parent = nullptr);

    // Starts a load and returns at once; never fails outward (a failure ends in errorMessage).
    Q_INVOKABLE void loadVideos();
    QCoro::Task<> loadVideosAndWait();
    Q_INVOKABLE bool isVideoPurchased(qint64 videoId) const;

    QVariantList freeVideos() const { return _freeVideos; }
    QVariantList paidVideos() const { return _paidVideos; }
    QVariantList purchasedVideoIds() const { return _purchasedVideoIds; }
    bool isLoading() const { return _isLoading; }
    QString errorMessage() const { return _errorMessage; }

Q_SIGNALS:
    void changed();
    void loadFinished();

private:
    void _saveToCache(const QVariantList &free, const QVariantList &paid, const QVariantList &purchased);
    ApiService *_api() const;
    PreferenceStore *_prefs() const;

    ApiService *_apiService = nullptr;
    PreferenceStore *_store = nullptr;

    QVariantList _freeVideos;
    QVariantList _paidVideos;
    QVariantList _purchasedVideoIds; // qlonglong values
    bool _isLoading = false;
    QString _errorMessage;
};

} // namespace zv
