/*
 * Puts a tray icon on the session bus using the StatusNotifierItem and dbusmenu protocols.
 * StatusNotifierItem holds the title, icon pixmaps, tool tip and a flat list of menu entries; two
 * adaptors on separate bus objects read that state whenever hosts ask. The setters emit the
 * adaptors' change signals so hosts fetch again. start() takes a per-process service name, exports
 * both objects and registers with the watcher, then follows the watcher's owner changes and host
 * signals to keep availableChanged current. Clicks come back as activated and menuTriggered,
 * queued onto the event loop; the sni operators and registerTypes let Qt D-Bus carry the custom
 * structs.
 */
#include "platform/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QtEndian>

namespace zv {
namespace sni {

void registerTypes()
{
    // A function-local static runs the registrations once per process, however many items are
    // made. They must come before any marshalling of these types, which is why the constructor
    // calls this.
    static const bool registered = [] {
        qDBusRegisterMetaType<Pixmap>();
        qDBusRegisterMetaType<PixmapList>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<MenuLayout>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<MenuItemPropertiesList>();
        qDBusRegisterMetaType<MenuItemRemovedProperties>();
        qDBusRegisterMetaType<MenuItemRemovedPropertiesList>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<MenuEventList>();
        qDBusRegisterMetaType<QList<int>>();
        return true;
    }();
    Q_UNUSED(registered);
}

QDBusArgument &operator<<(QDBusArgument &arg, const Pixmap &p)
{
    arg.beginStructure();
    // This field order gives the D-Bus signature (iiay): width, height, then the pixel bytes.
    arg << p.width << p.height << p.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, Pixmap &p)
{
    arg.beginStructure();
    arg >> p.width >> p.height >> p.argb;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const ToolTip &t)
{
    arg.beginStructure();
    // Matches the tool-tip signature (sa(iiay)ss): icon name, pixmaps, title, text.
    arg << t.iconName << t.icon << t.title << t.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ToolTip &t)
{
    arg.beginStructure();
    arg >> t.iconName >> t.icon >> t.title >> t.text;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const MenuLayout &l)
{
    arg.beginStructure();
    arg << l.id << l.properties;
    // A D-Bus signature can't contain itself, so each child goes out as a variant (av) holding its
    // own (ia{sv}av) layout, built by this same operator.
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayout &child : l.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuLayout &l)
{
    arg.beginStructure();
    arg >> l.id >> l.properties;
    // Cleared first so that reading into a reused layout doesn't keep earlier children.
    l.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant v;
        arg >> v;
        MenuLayout child;
        // Each variant carries the child as a QDBusArgument, which is read through this operator
        // again, so nesting of any depth unwinds by recursion.
        qvariant_cast<QDBusArgument>(v.variant()) >> child;
        l.children << child;
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const MenuItemProperties &p)
{
    arg.beginStructure();
    // One item's properties as (ia{sv}): its id and a name-to-value map.
    arg << p.id << p.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuItemProperties &p)
{
    arg.beginStructure();
    arg >> p.id >> p.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const MenuItemRemovedProperties &p)
{
    arg.beginStructure();
    // (ias): the item id and the names of properties it no longer has.
    arg << p.id << p.names;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuItemRemovedProperties &p)
{
    arg.beginStructure();
    arg >> p.id >> p.names;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const MenuEvent &e)
{
    arg.beginStructure();
    // (isvu): item id, event name such as "clicked", payload and timestamp, in the form EventGroup
    // receives them.
    arg << e.id << e.eventId << e.data << e.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, MenuEvent &e)
{
    arg.beginStructure();
    arg >> e.id >> e.eventId >> e.data >> e.timestamp;
    arg.endStructure();
    return arg;
}

} // namespace sni

// org.kde.StatusNotifierItem on /StatusNotifierItem.
class SniItemAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "<interface name=\"org.kde.StatusNotifierItem\">"
                "<property name=\"Category\" type=\"s\" access=\"read\"/>"
                "<property name=\"Id\" type=\"s\" access=\"read\"/>"
                "<property name=\"Title\" type=\"s\" access=\"read\"/>"
                "<property name=\"Status\" type=\"s\" access=\"read\"/>"
                "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
                "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
                "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\">"
                "<annotation name=\"org.qtproject.QtDBus.QtTypeName\" value=\"zv::sni::PixmapList\"/></property>"
                "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\">"
                "<annotation name=\"org.qtproject.QtDBus.QtTypeName\" value=\"zv::sni::ToolTip\"/></property>"
                "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
                "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
                "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/><arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/><arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
                "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewToolTip\"/>"
                "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
                "</interface>")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<zv::sni::Pixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(zv::sni::ToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    // Reads the item's state through the pointer on each property request, so a host gets current
    // values; the adaptor's own parent is the bus object it is exported on.
    SniItemAdaptor(QObject *object, StatusNotifierItem *item) : QDBusAbstractAdaptor(object), _item(item) {}

    // Category, Status, WindowId and ItemIsMenu are constants; only Id, Title, IconName,
    // IconPixmap and ToolTip follow the item.
    QString category() const { return QStringLiteral("Communications"); }
    QString id() const { return _item->_id; }
    QString title() const { return _item->_title; }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconName() const { return _item->_iconName; }
    QList<sni::Pixmap> iconPixmap() const { return _item->_pixmaps; }
    sni::ToolTip toolTip() const { return _item->_toolTip; }
    // False tells the host that a primary click should go to Activate rather than open the menu.
    bool itemIsMenu() const { return false; }
    // The menu object this item exports alongside itself; hosts fetch the menu from that path
    // through com.canonical.dbusmenu.
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifierItem::kMenuPath); }

public Q_SLOTS:
    // Queued, so activated is emitted from the event loop after the bus call has returned, not
    // inside the D-Bus dispatch.
    void Activate(int, int) { QMetaObject::invokeMethod(_item, &StatusNotifierItem::activated, Qt::QueuedConnection); }
    // The other interactions are accepted and ignored.
    void SecondaryActivate(int, int) {}
    void ContextMenu(int, int) {}
    void Scroll(int, const QString &) {}

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    StatusNotifierItem *_item;
};

// com.canonical.dbusmenu on /MenuBar: one flat menu of standard items.
class DBusMenuAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_CLASSINFO("D-Bus Introspection",
                "<interface name=\"com.canonical.dbusmenu\">"
                "<property name=\"Version\" type=\"u\" access=\"read\"/>"
                "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
                "<property name=\"Status\" type=\"s\" access=\"read\"/>"
                "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
                "<method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
                "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/><arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
                "<arg type=\"u\" name=\"revision\" direction=\"out\"/><arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\">"
                "<annotation name=\"org.qtproject.QtDBus.QtTypeName.Out1\" value=\"zv::sni::MenuLayout\"/></arg></method>"
                "<method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
                "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/><arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>"
                "<method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/><arg type=\"s\" name=\"name\" direction=\"in\"/>"
                "<arg type=\"v\" name=\"value\" direction=\"out\"/></method>"
                "<method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/><arg type=\"s\" name=\"eventId\" direction=\"in\"/>"
                "<arg type=\"v\" name=\"data\" direction=\"in\"/><arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>"
                "<method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
                "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
                "<method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/><arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>"
                "<method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
                "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/><arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
                "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\" name=\"updatedProps\"/><arg type=\"a(ias)\" name=\"removedProps\"/></signal>"
                "<signal name=\"LayoutUpdated\"><arg type=\"u\" name=\"revision\"/><arg type=\"i\" name=\"parent\"/></signal>"
                "<signal name=\"ItemActivationRequested\"><arg type=\"i\" name=\"id\"/><arg type=\"u\" name=\"timestamp\"/></signal>"
                "</interface>")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    DBusMenuAdaptor(QObject *object, StatusNotifierItem *item) : QDBusAbstractAdaptor(object), _item(item) {}

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    // Serves the whole flat menu for the root, or just one item for a nonzero parentId; a depth-0
    // request at the root strips the children. With entries 1, 2 and 3, GetLayout(2, -1, ...)
    // yields item 2 alone with its properties, and an unknown id yields a default-constructed
    // layout. The returned revision lets the host match the reply to the last LayoutUpdated.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, zv::sni::MenuLayout &layout)
    {
        Q_UNUSED(propertyNames);
        layout = _item->_layout();
        if (parentId != 0) {
            // The menu is flat: an item has no children.
            sni::MenuLayout found;
            for (const sni::MenuLayout &child : layout.children) {
                if (child.id == parentId)
                    found = child;
            }
            layout = found;
        } else if (recursionDepth == 0) {
            layout.children.clear();
        }
        return _item->_menuRevision;
    }

    // An empty id list means every entry. Results follow the menu's order, not the order of ids,
    // and ids with no entry are left out; all properties are sent whatever names were asked for.
    QList<zv::sni::MenuItemProperties> GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
    {
        Q_UNUSED(propertyNames);
        QList<sni::MenuItemProperties> result;
        for (const StatusNotifierItem::MenuEntry &e : _item->_menu) {
            if (ids.isEmpty() || ids.contains(e.id))
                result << sni::MenuItemProperties{e.id, _item->_entryProperties(e)};
        }
        return result;
    }

    // Looks the entry up by id and returns one property from the same map GetGroupProperties
    // sends; an unknown id gives an empty string.
    QDBusVariant GetProperty(int id, const QString &name)
    {
        for (const StatusNotifierItem::MenuEntry &e : _item->_menu) {
            if (e.id == id)
                return QDBusVariant(_item->_entryProperties(e).value(name));
        }
        return QDBusVariant(QVariant(QString()));
    }

    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp)
    {
        Q_UNUSED(data);
        Q_UNUSED(timestamp);
        // Only "clicked" acts; any other event id is dropped.
        if (eventId != QLatin1String("clicked"))
            return;
        // Separators (empty labels) and disabled entries never trigger; if two entries shared an
        // id, each would emit menuTriggered.
        for (const StatusNotifierItem::MenuEntry &e : _item->_menu) {
            // After the reply: a handler may quit the app.
            if (e.id == id && e.enabled && !e.label.isEmpty())
                QMetaObject::invokeMethod(
                    _item, [item = _item, id] { Q_EMIT item->menuTriggered(id); }, Qt::QueuedConnection);
        }
    }

    // Forwards each event to Event and reports no id errors, even for ids that match no entry.
    QList<int> EventGroup(const QList<zv::sni::MenuEvent> &events)
    {
        for (const sni::MenuEvent &e : events)
            Event(e.id, e.eventId, e.data, e.timestamp);
        return {};
    }

    // Returns false because the menu never needs a refresh before it opens: setMenu already
    // announces every change through LayoutUpdated.
    bool AboutToShow(int) { return false; }

    // Nothing to update and no errors, whatever ids are asked about.
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
    {
        Q_UNUSED(ids);
        idErrors.clear();
        return {};
    }

Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<zv::sni::MenuItemProperties> &updatedProps,
                                const QList<zv::sni::MenuItemRemovedProperties> &removedProps);
    // setMenu emits this with parent 0, the root, after each change of entries.
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    StatusNotifierItem *_item;
};

namespace {
// Converts to ARGB32 so each pixel is one native 32-bit 0xAARRGGBB word, then stores each word
// big-endian so the bytes read A, R, G, B on any host. A 16×16 icon gives 16 × 16 × 4 = 1024
// bytes.
sni::Pixmap toPixmap(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    sni::Pixmap p{image.width(), image.height(), {}};
    // Widened to qsizetype before multiplying so that large images don't overflow int.
    p.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto *out = reinterpret_cast<quint32 *>(p.argb.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            *out++ = qToBigEndian(line[x]);
    }
    return p;
}
} // namespace

StatusNotifierItem::StatusNotifierItem(const QString &id, QObject *parent)
    : QObject(parent), _id(id), _title(id)
{
    // Types are registered before the adaptors exist, since the adaptors' properties and methods
    // carry the custom structs.
    sni::registerTypes();
    static int instances = 0;
    // Unique per process and per item: the first item in process 4321 is named
    // org.kde.StatusNotifierItem-4321-1 and a second one -4321-2, so two items in one process
    // don't collide on the bus.
    _serviceName = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++instances);
    // Item and menu get separate objects because each exported path carries its own adaptor; both
    // are children of this item and are destroyed with it.
    _itemObject = new QObject(this);
    _menuObject = new QObject(this);
    _itemAdaptor = new SniItemAdaptor(_itemObject, this);
    _menuAdaptor = new DBusMenuAdaptor(_menuObject, this);
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Nothing was registered unless start found a session bus.
    if (!_started)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kItemPath);
    bus.unregisterObject(kMenuPath);
    bus.unregisterService(_serviceName);
}

void StatusNotifierItem::start()
{
    // Repeated calls do nothing once started.
    if (_started)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return; // no session bus: no tray, the window behaves as without one
    // _started is set only once a bus is found, so without one a later call tries again.
    _started = true;
    bus.registerService(_serviceName);
    bus.registerObject(kItemPath, _itemObject, QDBusConnection::ExportAdaptors);
    bus.registerObject(kMenuPath, _menuObject, QDBusConnection::ExportAdaptors);

    // Follows the watcher's owner: a new owner gets a fresh registration, and losing the owner
    // makes the tray unavailable.
    _watcher = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierItem::_register);
    connect(_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { _setAvailable(false); });
    const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
    const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
    // Hosts can come and go while the watcher stays; these signals trigger a fresh check for
    // whether any host is present.
    bus.connect(kWatcherService, watcherPath, watcherInterface, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(_checkHost()));
    bus.connect(kWatcherService, watcherPath, watcherInterface, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(_checkHost()));
    // Called directly because the watcher signal only fires on a later owner change; a watcher
    // that is already running would otherwise never hear of this item.
    _register();
}

void StatusNotifierItem::_register()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                       QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << _serviceName;
    // Asynchronous, so start and owner changes never block on the watcher.
    auto *pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // A refused registration or an absent watcher marks the tray unavailable. Success still
        // waits on the host check, since a watcher without a host shows nothing.
        if (w->isError())
            _setAvailable(false);
        else
            _checkHost();
    });
}

// Reads the watcher's IsStatusNotifierHostRegistered property through
// org.freedesktop.DBus.Properties.Get.
void StatusNotifierItem::_checkHost()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        // An error reply counts as no host.
        _setAvailable(!reply.isError() && reply.value().variant().toBool());
    });
}

void StatusNotifierItem::_setAvailable(bool available)
{
    // availableChanged fires only on a real change, however often the checks repeat.
    if (_available == available)
        return;
    _available = available;
    Q_EMIT availableChanged(available);
}

void StatusNotifierItem::setTitle(const QString &title)
{
    if (_title == title)
        return;
    _title = title;
    // The adaptor emits NewTitle so that hosts read Title again.
    Q_EMIT static_cast<SniItemAdaptor *>(_itemAdaptor)->NewTitle();
}

void StatusNotifierItem::setIcon(const QString &iconName, const QList<QImage> &images)
{
    // Skips only when the name is unchanged and pixmaps already exist. New images under the same
    // name are not taken once pixmaps exist, while a call with no images under an unchanged name
    // refreshes each time.
    if (_iconName == iconName && !_pixmaps.isEmpty())
        return;
    _iconName = iconName;
    _pixmaps.clear();
    for (const QImage &image : images)
        _pixmaps << toPixmap(image);
    Q_EMIT static_cast<SniItemAdaptor *>(_itemAdaptor)->NewIcon();
}

void StatusNotifierItem::setToolTip(const QString &title, const QString &text)
{
    // Only title and text are set; the tool tip's icon fields keep their values.
    if (_toolTip.title == title && _toolTip.text == text)
        return;
    _toolTip.title = title;
    _toolTip.text = text;
    Q_EMIT static_cast<SniItemAdaptor *>(_itemAdaptor)->NewToolTip();
}

void StatusNotifierItem::setMenu(const QList<MenuEntry> &entries)
{
    // Entries are compared by id, label and enabled, position by position, so a reorder counts as
    // a change.
    bool same = entries.size() == _menu.size();
    for (qsizetype i = 0; same && i < entries.size(); ++i)
        same = entries[i].id == _menu[i].id && entries[i].label == _menu[i].label && entries[i].enabled == _menu[i].enabled;
    if (same)
        return;
    _menu = entries;
    // Each change bumps the revision GetLayout returns, which lets hosts tell a stale layout from
    // the current one.
    ++_menuRevision;
    Q_EMIT static_cast<DBusMenuAdaptor *>(_menuAdaptor)->LayoutUpdated(_menuRevision, 0);
}

QVariantMap StatusNotifierItem::_entryProperties(const MenuEntry &e) const
{
    // An empty label makes a separator with no label or enabled state.
    if (e.label.isEmpty())
        return {{QStringLiteral("type"), QStringLiteral("separator")}};
    return {{QStringLiteral("label"), e.label}, {QStringLiteral("enabled"), e.enabled}, {QStringLiteral("visible"), true}};
}

sni::MenuLayout StatusNotifierItem::_layout() const
{
    // Root id 0 holds every entry as a direct child; "children-display" = "submenu" marks it as
    // having a submenu.
    sni::MenuLayout root{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}, {}};
    for (const MenuEntry &e : _menu)
        root.children << sni::MenuLayout{e.id, _entryProperties(e), {}};
    return root;
}

} // namespace zv

#include "status_notifier_item.moc"
