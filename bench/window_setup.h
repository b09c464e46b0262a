#pragma once
// The set-up every measured window shares, the app's and the bare one's (Qt Gui and Quick only:
// the bare window links nothing of the app).

#include "proc_stats.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <atomic>
#include <functional>

namespace zv::bench {

// Before the QGuiApplication: no display needed. The offscreen platform with the software scene
// graph (as the UI tests use) unless the caller chose otherwise.
inline void useOffscreenUnlessSet()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}

// What main.cpp does before building the shell.
inline void setUpLikeMain()
{
    QGuiApplication::setOrganizationName(QStringLiteral("Zelvory"));
    QGuiApplication::setApplicationName(QStringLiteral("ZelvoryVPN"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
}

// Stamps `at` (boot clock) at the window's first frame, where the frame is reported (the render
// thread with a threaded render loop), then runs `then` once on `context`'s thread.
inline void onFirstFrame(QQuickWindow *window, QObject *context, std::atomic<double> &at, std::function<void()> then)
{
    QObject::connect(
        window, &QQuickWindow::frameSwapped, context,
        [&at, context, then = std::move(then)] {
            double unset = -1;
            if (at.compare_exchange_strong(unset, bootSeconds()))
                QMetaObject::invokeMethod(context, then, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

} // namespace zv::bench
