#pragma once

#include "app/qml_module.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>

class QQmlApplicationEngine;
class QQmlComponent;
class QQuickWindow;

namespace zv {

class AuthProvider;
class DesktopIntegration;
class LifecycleHooks;
class PendingMessageProvider;
class VpnProvider;
class PreferenceStore;
class WireGuardTunnel;
class VideoProvider;
class WakeMonitor;

// Brings the process up in a fixed order (API client and token, account state, the other state
// objects, then the interface) and owns the shared state objects for the life of the process.
class AppShell : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QUrl apiBaseUrl;                     // empty: the deployment setting
        PreferenceStore *store = nullptr;    // empty: the process-wide store
        QUrl mainQml = qmlModule::mainQml();
        WireGuardTunnel *tunnel = nullptr;   // empty: the configured backend
    };

    AppShell();
    explicit AppShell(Options options, QObject *parent = nullptr);
    ~AppShell() override;

    // The start-up sequence; resolves once the root window has been created. The tray, the
    // desktop notifications, the single-instance name and the wake-up sources start after the
    // window's first frame (desktopStarted()), or kDesktopStartLatestMs after the window if it
    // draws none by then.
    QCoro::Task<> start();
    static constexpr int kDesktopStartLatestMs = 1000;

    QQmlApplicationEngine *engine() const { return _engine.get(); }
    QQuickWindow *window() const;
    PendingMessageProvider *pendingMessageProvider() const { return _pendingMessageProvider.get(); }
    LifecycleHooks *lifecycleHooks() const { return _hooks.get(); }
    DesktopIntegration *desktopIntegration() const { return _desktop.get(); } // null before desktopStarted()
    AuthProvider *authProvider() const { return _authProvider; }
    VpnProvider *vpnProvider() const { return _vpnProvider; }
    VideoProvider *videoProvider() const { return _videoProvider; }
    WakeMonitor *wakeMonitor() const { return _wakeMonitor; } // null before desktopStarted()

    // The screens were laid out at Qt's own default application font on Linux (its generic
    // theme: 9 pt); a desktop font setting above or below that scales every text size by the
    // same ratio (QML: Theme.textScale). Read once when the interface loads.
    static constexpr double kDesignFontPointSize = 9.0;
    static double textScale();

Q_SIGNALS:
    void started();
    void desktopStarted();

private:
    void _startDesktop();

    Options _options;
    std::unique_ptr<PendingMessageProvider> _pendingMessageProvider;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<QQmlComponent> _preloaded; // the root's types, loading while the account restores
    std::unique_ptr<LifecycleHooks> _hooks;
    std::unique_ptr<DesktopIntegration> _desktop;
    AuthProvider *_authProvider = nullptr; // child of the shell
    VpnProvider *_vpnProvider = nullptr;     // child of the shell
    VideoProvider *_videoProvider = nullptr; // child of the shell
    WakeMonitor *_wakeMonitor = nullptr;     // child of the shell
};

} // namespace zv
