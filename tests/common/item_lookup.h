#pragma once

#include <QList>
#include <QString>

class QQuickItem;
class QQuickWindow;

namespace zv::test {

// Items of a window by objectName, searched through the visual tree (a StackView's pages are not
// QObject children of their parent item), popups in the overlay too. visibleOnly: the item and
// all its ancestors visible and not fully transparent.
QList<QQuickItem *> findItems(QQuickWindow *window, const QString &objectName, bool visibleOnly = true);
QQuickItem *findItem(QQuickWindow *window, const QString &objectName, bool visibleOnly = true);

} // namespace zv::test
