#include "app/app_shell.h"

#include "app/app_settings.h"
#include "app/desktop_integration.h"
#include "app/lifecycle_hooks.h"
#include "app/qml_module.h"
#include "platform/console.h"
#include "platform/preference_store.h"
#include "platform/qml_objects.h"
#include "platform/screen_shown.h"
#include "platform/startup_marks.h"
#include "platform/wake_monitor.h"
#include "providers/auth_provider.h"
#include "controllers/payment_controller.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "services/api_service.h"
#include "services/app_context.h"
#include "services/media_network_factory.h"
#include "services/speed_test_service.h"
#include "services/update_service.h"
#include "zelvory/settings.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTimer>

namespace zv {

AppShell::AppShell(Options options, QObject *parent) : QObject(parent), _options(std::move(options))
{
    if (_options.store)
        PreferenceStore::setInstance(_options.store);
}

AppShell::AppShell() : AppShell(Options{}) {}

AppShell::~AppShell()
{
    // The root's hooks end first (closing the notification channel), then the tray, then the
    // interface, which refers to the state objects.
    _hooks.reset();
    _desktop.reset();
    _preloaded.reset();
    _engine.reset();
}

QQuickWindow *AppShell::window() const
{
    if (!_engine || _engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(_engine->rootObjects().constFirst());
}

QCoro::Task<> AppShell::start()
{
    // API client and the stored token come first, so the first request already carries it.
    auto *api = ApiService::instance();
    api->init(_options.apiBaseUrl);
    // Asked for first: the keyring's round trips run while the engine is made.
    auto token = api->loadToken();
    // The account request follows the token; its connection opens in the meantime.
    api->httpClient()->preconnect();
    // The interface's types load on the QML loader thread while the keyring and the account
    // request wait; nothing of it is created before the account is restored.
    PlatformFont::useForApplication();
    _engine = std::make_unique<QQmlApplicationEngine>();
    qmlModule::prepare(_engine.get());
    _engine->setNetworkAccessManagerFactory(mediaNetworkFactory()); // covers: disk-cached
    _preloaded = std::make_unique<QQmlComponent>(_engine.get(), _options.mainQml, QQmlComponent::Asynchronous);
    startup::mark("engine");
    co_await std::move(token);
    startup::mark("keyring");
    UpdateService::instance()->setApiBaseUrl(api->httpClient()->baseUrl());
    UpdateService::instance()->setScreenShownCheck(itemInWindow);
    // Handed to everything the shell creates.
    const AppContext context{.store = _options.store, .api = api, .tunnel = _options.tunnel};

    // The account must be restored (and refreshed, bounded by the HTTP time-outs) before any screen.
    QPointer<AppShell> self(this);
    _authProvider = new AuthProvider(context, nullptr, this);
    try {
        co_await _authProvider->init();
    } catch (const std::exception &e) {
        // A broken store must not keep the window from coming up.
        consoleLine(QStringLiteral("❌ 读取账号信息失败: ") + errorText(e));
    }
    if (!self)
        co_return;
    startup::mark("account");

    _vpnProvider = new VpnProvider(context, this);
    _vpnProvider->setAuthProvider(_authProvider);

    // The catalogue loads nothing yet: the home screen starts the first load.
    _videoProvider = new VideoProvider(context, this);
    _pendingMessageProvider = std::make_unique<PendingMessageProvider>();
    _pendingMessageProvider->setScreenShownCheck(itemInWindow);
    _pendingMessageProvider->setAccountRefresh([auth = QPointer<AuthProvider>(_authProvider)]() -> QCoro::Task<> {
        if (!auth)
            throw AppError(QStringLiteral("账户状态不可用"));
        co_await auth->fetchUserInfo();
    });
    _pendingMessageProvider->setCatalogueReload([videos = QPointer<VideoProvider>(_videoProvider)] {
        if (!videos)
            throw AppError(QStringLiteral("视频列表不可用"));
        videos->loadVideos();
    });

    // The hooks exist before the interface, which hands them its navigator.
    _hooks = std::make_unique<LifecycleHooks>(_authProvider, _vpnProvider, _pendingMessageProvider.get());
    QmlObjects::of(_engine.get())
        ->add(_authProvider)
        .add(_vpnProvider)
        .add(_videoProvider)
        .add(_pendingMessageProvider.get())
        .add(SpeedTestService::instance())
        .add(UpdateService::instance())
        .add(AppSettings::instance())
        .add(PaymentController::instance())
        .add(_hooks.get());
    // Waits for the types if they are still loading.
    _engine->load(_options.mainQml);
    _preloaded.reset();
    startup::mark("components");
    _hooks->attach(window());
    // Nothing of the desktop part is needed for the first frame; it takes D-Bus round trips and
    // image decoding that would delay it.
    if (QQuickWindow *root = window()) {
        // Queued: the frame's own handlers (the home screen's first requests) go first.
        connect(root, &QQuickWindow::frameSwapped, this, &AppShell::_startDesktop,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        QTimer::singleShot(kDesktopStartLatestMs, this, &AppShell::_startDesktop);
    } else {
        _startDesktop();
    }
    Q_EMIT started();
    startup::mark("shown");
}

void AppShell::_startDesktop()
{
    if (_desktop)
        return;
    _wakeMonitor = new WakeMonitor(this);
    _wakeMonitor->setIgnoredInterfaces({VpnProvider::kInterfaceName});
    _wakeMonitor->start();
    _hooks->setWakeMonitor(_wakeMonitor);
    _desktop = std::make_unique<DesktopIntegration>(_authProvider, _vpnProvider, _pendingMessageProvider.get());
    _desktop->attach(window());
    Q_EMIT desktopStarted();
}

double AppShell::textScale()
{
    const QFont font = QGuiApplication::font();
    // A font given in pixels has no point size; Qt's own conversion uses 96 dpi.
    const double points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 72.0 / 96.0;
    return points > 0 ? points / kDesignFontPointSize : 1.0;
}

} // namespace zv
