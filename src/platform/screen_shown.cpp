/*
 * Two screen checks: one true for any non-null object, one also requiring a Qt Quick item to have
 * a window.
 */
#include "platform/screen_shown.h"

#include <QQuickItem>

namespace zv {

bool screenExists(const QObject *screen) { return screen != nullptr; }

bool itemInWindow(const QObject *screen)
{
    if (!screen)
        return false;
    if (auto *item = qobject_cast<const QQuickItem *>(screen))
        return item->window() != nullptr;
    return true;
}

} // namespace zv
