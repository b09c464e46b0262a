/*
 * Opens a local path with the desktop's default handler through QDesktopServices and returns
 * whether the request was accepted.
 */
#include "platform/file_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace zv {

bool DesktopFileOpener::open(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace zv
