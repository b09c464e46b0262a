/*
 * Drives a QML window for tests. Lookups go through item_lookup. Waits poll a predicate with
 * spinUntil while events run. Clicks hit the item's scene centre. Text comes only from Qt's text
 * item classes.
 */
#include "quick_driver.h"

#include "item_lookup.h"

#include <QDeadlineTimer>
#include <QTest>

namespace zv::test {
namespace {

void collectText(const QQuickItem *item, QStringList &out)
{
    // An invisible or transparent item hides its whole subtree, so none of its text is collected.
    if (!item || !item->isVisible() || item->opacity() <= 0.0)
        return;
    const QVariant t = item->property("text");
    // Controls forward their text to an inner label; take texts from text items only. Styled
    // controls are QML types (Label_QMLTYPE_11), so ask for the C++ base class.
    if (t.isValid() && t.typeId() == QMetaType::QString && !t.toString().isEmpty()
        && (item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")))
        out << t.toString();
    const auto children = item->childItems();
    for (const QQuickItem *child : children)
        collectText(child, out);
}

bool spinUntil(const std::function<bool()> &pred, int timeoutMs)
{
    // The predicate runs before the deadline check, so a timeout of 0 still tries once. Between
    // tries, qWait processes events for 10 ms.
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

QList<QQuickItem *> QuickDriver::findAll(const QString &objectName, bool visibleOnly) const
{
    return findItems(_window, objectName, visibleOnly);
}

QQuickItem *QuickDriver::find(const QString &objectName, bool visibleOnly) const
{
    return findItem(_window, objectName, visibleOnly);
}

QQuickItem *QuickDriver::waitFor(const QString &objectName, int timeoutMs) const
{
    QQuickItem *found = nullptr;
    // The predicate sets found, so it stays null on timeout.
    spinUntil([&] { return (found = find(objectName)) != nullptr; }, timeoutMs);
    return found;
}

bool QuickDriver::waitGone(const QString &objectName, int timeoutMs) const
{
    return spinUntil([&] { return find(objectName) == nullptr; }, timeoutMs);
}

bool QuickDriver::clickItem(QQuickItem *item) const
{
    if (!item)
        return false;
    // A 100 by 40 item has its centre at (50, 20). That point is mapped to scene coordinates, as
    // the window click expects.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

bool QuickDriver::click(const QString &objectName, int timeoutMs) const
{
    QQuickItem *item = waitFor(objectName, timeoutMs);
    if (!item) {
        qWarning("QuickDriver: no visible item named %s", qPrintable(objectName));
        return false;
    }
    return clickItem(item);
}

QString QuickDriver::textOf(const QQuickItem *item)
{
    if (!item)
        return {};
    const QVariant t = item->property("text");
    // A string text property is returned directly, even when empty. Only otherwise are the visible
    // descendants' texts gathered.
    if (t.isValid() && t.typeId() == QMetaType::QString)
        return t.toString();
    QStringList parts;
    collectText(item, parts);
    return parts.join(QLatin1Char('\n'));
}

QString QuickDriver::text(const QString &objectName) const { return textOf(find(objectName)); }

QString QuickDriver::allText() const
{
    QStringList parts;
    // Starting above the content item includes the overlay's popups.
    collectText(_window->contentItem()->parentItem() ? _window->contentItem()->parentItem() : _window->contentItem(),
                parts);
    return parts.join(QLatin1Char('\n'));
}

bool QuickDriver::waitForText(const QString &needle, int timeoutMs) const
{
    return spinUntil([&] { return allText().contains(needle); }, timeoutMs);
}

bool QuickDriver::type(const QString &objectName, const QString &text) const
{
    QQuickItem *item = waitFor(objectName);
    if (!item)
        return false;
    // The property is set directly, so no key events are sent.
    item->forceActiveFocus();
    item->setProperty("text", text);
    return true;
}

void QuickDriver::resize(int w, int h) const
{
    _window->resize(w, h);
    // The wait lets the event loop apply the new size before the caller inspects the layout.
    QTest::qWait(20);
}

QImage QuickDriver::grab() const { return _window->grabWindow(); }

} // namespace zv::test
