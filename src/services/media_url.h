#pragma once

#include <QUrl>
#include <QVariant>

namespace zv {

// Base URL of the media host (covers and video files): the deployment setting unless replaced
// (tests point it at the local stand-in).
QUrl mediaBaseUrl();
void setMediaBaseUrl(const QUrl &url); // an empty URL restores the deployment setting

// The absolute address of a media path sent by the server, or an empty URL when the path is not
// a plain absolute path on the media host ("/covers/a.jpg" is; "//other.host/a.jpg",
// "https://other.host/a.jpg", "a.jpg", "" and non-text values are not). Server text never picks
// the host.
QUrl mediaUrl(const QVariant &path);
QUrl mediaUrl(const QUrl &base, const QVariant &path);

} // namespace zv
