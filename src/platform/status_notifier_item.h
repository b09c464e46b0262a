#pragma once

#include <QDBusArgument>
#include <QDBusVariant>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusServiceWatcher;

namespace zv {

// The wire types of the tray protocols (StatusNotifierItem and com.canonical.dbusmenu).
namespace sni {
struct Pixmap
{
    int width = 0;
    int height = 0;
    QByteArray argb; // ARGB32, network byte order
};
using PixmapList = QList<Pixmap>;
struct ToolTip
{
    QString iconName;
    PixmapList icon;
    QString title;
    QString text;
};
struct MenuLayout
{
    int id = 0;
    QVariantMap properties;
    QList<MenuLayout> children;
};
struct MenuItemProperties
{
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;
struct MenuItemRemovedProperties
{
    int id = 0;
    QStringList names;
};
using MenuItemRemovedPropertiesList = QList<MenuItemRemovedProperties>;
struct MenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

// Registers the types with QtDBus; idempotent.
void registerTypes();

QDBusArgument &operator<<(QDBusArgument &arg, const Pixmap &p);
const QDBusArgument &operator>>(const QDBusArgument &arg, Pixmap &p);
QDBusArgument &operator<<(QDBusArgument &arg, const ToolTip &t);
const QDBusArgument &operator>>(const QDBusArgument &arg, ToolTip &t);
QDBusArgument &operator<<(QDBusArgument &arg, const MenuLayout &l);
const QDBusArgument &operator>>(const QDBusArgument &arg, MenuLayout &l);
QDBusArgument &operator<<(QDBusArgument &arg, const MenuItemProperties &p);
const QDBusArgument &operator>>(const QDBusArgument &arg, MenuItemProperties &p);
QDBusArgument &operator<<(QDBusArgument &arg, const MenuItemRemovedProperties &p);
const QDBusArgument &operator>>(const QDBusArgument &arg, MenuItemRemovedProperties &p);
QDBusArgument &operator<<(QDBusArgument &arg, const MenuEvent &e);
const QDBusArgument &operator>>(const QDBusArgument &arg, MenuEvent &e);
} // namespace sni

// A tray icon over D-Bus (the StatusNotifierItem protocol with a com.canonical.dbusmenu menu), so
// no widget toolkit is loaded. It registers with the session's StatusNotifierWatcher whenever
// one appears; `available` tells whether a tray host shows it now.
class StatusNotifierItem : public QObject
{
    Q_OBJECT
public:
    struct MenuEntry
    {
        int id = 0;             // > 0
        QString label;          // empty: a separator
        bool enabled = true;
    };

    explicit StatusNotifierItem(const QString &id, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // Exports the objects and registers with the watcher (when there is one).
    void start();

    void setTitle(const QString &title);
    // A theme icon name (for hosts that look it up) with images of it (for hosts that do not).
    void setIcon(const QString &iconName, const QList<QImage> &images);
    void setToolTip(const QString &title, const QString &text);
    void setMenu(const QList<MenuEntry> &entries);

    bool available() const { return _available; }
    QString serviceName() const { return _serviceName; }
    QString title() const { return _title; }
    QString iconName() const { return _iconName; }
    QString toolTipText() const { return _toolTip.text; }

    static inline const QString kItemPath = QStringLiteral("/StatusNotifierItem");
    static inline const QString kMenuPath = QStringLiteral("/MenuBar");
    static inline const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

Q_SIGNALS:
    void availableChanged(bool available);
    // A primary click on the icon.
    void activated();
    void menuTriggered(int id);

private:
    friend class SniItemAdaptor;
    friend class DBusMenuAdaptor;

    void _register();
    Q_SLOT void _checkHost();
    void _setAvailable(bool available);
    sni::MenuLayout _layout() const;
    QVariantMap _entryProperties(const MenuEntry &e) const;

    QString _id;
    QString _serviceName;
    QString _title;
    QString _iconName;
    sni::PixmapList _pixmaps;
    sni::ToolTip _toolTip;
    QList<MenuEntry> _menu;
    uint _menuRevision = 1;
    bool _started = false;
    bool _available = false;
    QObject *_itemObject = nullptr;
    QObject *_menuObject = nullptr;
    QObject *_itemAdaptor = nullptr;
    QObject *_menuAdaptor = nullptr;
    QDBusServiceWatcher *_watcher = nullptr;
};

} // namespace zv

Q_DECLARE_METATYPE(zv::sni::Pixmap)
Q_DECLARE_METATYPE(zv::sni::ToolTip)
Q_DECLARE_METATYPE(zv::sni::MenuLayout)
Q_DECLARE_METATYPE(zv::sni::MenuItemProperties)
Q_DECLARE_METATYPE(zv::sni::MenuItemRemovedProperties)
Q_DECLARE_METATYPE(zv::sni::MenuEvent)
