/*
 * Finds Qt Quick items by objectName with a depth-first walk of the visual item tree. It searches
 * under the window's content item first, then under that item's siblings, such as the popup
 * overlay. It can keep only items whose whole ancestor chain is visible and not fully transparent.
 */
#include "item_lookup.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace zv::test {
namespace {

bool effectivelyVisible(const QQuickItem *item)
{
    // One hidden or zero-opacity ancestor hides the item, whatever its own flags say.
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible() || i->opacity() <= 0.0)
            return false;
    return true;
}

void collect(QQuickItem *item, const QString &name, bool visibleOnly, QList<QQuickItem *> &out)
{
    if (!item)
        return;
    if (item->objectName() == name && (!visibleOnly || effectivelyVisible(item)))
        out << item;
    const auto children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, name, visibleOnly, out);
}

} // namespace

QList<QQuickItem *> findItems(QQuickWindow *window, const QString &objectName, bool visibleOnly)
{
    QList<QQuickItem *> out;
    if (!window)
        return out;
    collect(window->contentItem(), objectName, visibleOnly, out);
    // Popups (dialogs) live in the overlay, which is a child of the content item's parent.
    if (QQuickItem *root = window->contentItem()->parentItem())
        for (QQuickItem *child : root->childItems())
            if (child != window->contentItem())
                collect(child, objectName, visibleOnly, out);
    return out;
}

QQuickItem *findItem(QQuickWindow *window, const QString &objectName, bool visibleOnly)
{
    const auto all = findItems(window, objectName, visibleOnly);
    // This is the first match in walk order, so content items win over popups. Returns null when
    // nothing matches.
    return all.isEmpty() ? nullptr : all.constFirst();
}

} // namespace zv::test
