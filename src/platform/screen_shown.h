#pragma once

#include <functional>

class QObject;

namespace zv {

// Whether the screen that started a flow is still shown. Flows ask after a wait, before they
// touch that screen again; the interface side says what "shown" means for its own items and
// hands the check to the services and state objects.
using ScreenShownCheck = std::function<bool(const QObject *screen)>;

// Until the interface gives its own check: a screen is shown while it exists.
bool screenExists(const QObject *screen);

// The interface's check: a Qt Quick item is shown while it is part of a window; any other
// object while it exists.
bool itemInWindow(const QObject *screen);

} // namespace zv
