#!/usr/bin/env bash
# The app as a screen reader sees it: the real shell on an X display (Xvfb; the offscreen platform
# has no AT-SPI bridge) with accessibility on, read and driven over AT-SPI by pyatspi
# (tests/ui/a11y/at_spi_walk.py). Needs the D-Bus session of scripts/with-session.
set -euo pipefail
app="$2/ui_a11y_app"
[ -x "$app" ] || { echo "missing $app (build target ui_a11y_app)"; exit 1; }
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QUICK_BACKEND=software
# The AT-SPI bus and registry are started by D-Bus activation: they need the display to send the
# key events (XTest), so the session learns it before they start.
exec timeout 180 xvfb-run -a -s "-screen 0 800x900x24" bash -c \
  'dbus-update-activation-environment DISPLAY XAUTHORITY && exec /usr/bin/python3 tests/ui/a11y/at_spi_walk.py "$1"' \
  bash "$app"
