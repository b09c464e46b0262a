#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace zv::test {

// The desktop's side of the session bus, each on a connection of its own as another process
// would be: a notification server that records what it is asked to show, and a
// StatusNotifierWatcher with a host, which also reads and clicks the registered item.

// Calls over `bus` and waits for the answer while the event loop runs (the callee may live in
// this thread).
QDBusMessage callAndWait(QDBusConnection bus, const QDBusMessage &call, int timeoutMs = 10000);

class RecordingNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification
    {
        uint id = 0;
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    RecordingNotificationServer();
    ~RecordingNotificationServer() override;
    bool registered() const { return _registered; }

    QList<Notification> received() const { return _received; }
    void clear() { _received.clear(); }
    // The user clicks the notification (its "default" action).
    void click(uint id, const QString &action = QStringLiteral("default"));

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);

private:
    QDBusConnection _bus;
    bool _registered = false;
    uint _nextId = 1;
    QList<Notification> _received;
};

class StatusNotifierWatcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    StatusNotifierWatcher();
    ~StatusNotifierWatcher() override;
    bool registered() const { return _registered; }

    // "service/path" of each registered item.
    QStringList items() const { return _items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // The host's view of the item registered last.
    QVariant itemProperty(const QString &name);
    // The labels of the item's menu, in order ("" for a separator), with their ids.
    QList<QPair<int, QString>> menu();
    bool menuEnabled(int id);
    // A click on a menu entry, as a host sends it.
    void clickMenu(int id);

    QDBusConnection bus() const { return _bus; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service);
    void RegisterStatusNotifierHost(const QString &service);

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    QPair<QString, QString> _firstItem() const;

    QDBusConnection _bus;
    bool _registered = false;
    QStringList _items;
};

} // namespace zv::test
