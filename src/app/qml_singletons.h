/*
 * Each struct below registers one class under its own name as a QML singleton without touching
 * that class. The QML engine calls its static create() the first time a module file reads the
 * name, and the object it returns is what that engine sees from then on. Two kinds of lookup are
 * used. find<T> reads only the engine's own set, and serves the providers and LifecycleHooks.
 * findOr also gets the function that returns the process-wide instance, and serves the services,
 * the settings and the payment controller.
 */
#pragma once

#include "app/app_settings.h"
#include "app/lifecycle_hooks.h"
#include "platform/qml_objects.h"
#include "providers/auth_provider.h"
#include "controllers/payment_controller.h"
#include "providers/pending_message_provider.h"
#include "providers/video_provider.h"
#include "providers/vpn_provider.h"
#include "services/speed_test_service.h"
#include "services/update_service.h"

#include <QtQml/qqmlregistration.h>

// The module's singletons: each hands out the object of the engine's set (QmlObjects); the
// process-wide services fall back to their one instance. Declared beside the classes rather than
// in them because Qt 6.4 constructs a default-constructible singleton itself, never asking create().
namespace zv::qmlSingletons {

struct AuthProviderSingleton
{
    // Q_GADGET lets moc read the QML_FOREIGN and QML_SINGLETON macros in a plain struct, which has
    // no signals or properties of its own.
    Q_GADGET
    QML_FOREIGN(zv::AuthProvider)
    QML_NAMED_ELEMENT(AuthProvider)
    QML_SINGLETON
public:
    // The second engine argument is unused; the lookup goes only by the QQmlEngine.
    static AuthProvider *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::find<AuthProvider>(engine);
    }
};

struct VpnProviderSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::VpnProvider)
    QML_NAMED_ELEMENT(VpnProvider)
    QML_SINGLETON
public:
    static VpnProvider *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::find<VpnProvider>(engine);
    }
};

struct VideoProviderSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::VideoProvider)
    QML_NAMED_ELEMENT(VideoProvider)
    QML_SINGLETON
public:
    static VideoProvider *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::find<VideoProvider>(engine);
    }
};

struct PendingMessageProviderSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::PendingMessageProvider)
    QML_NAMED_ELEMENT(PendingMessageProvider)
    QML_SINGLETON
public:
    static PendingMessageProvider *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::find<PendingMessageProvider>(engine);
    }
};

struct SpeedTestServiceSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::SpeedTestService)
    QML_NAMED_ELEMENT(SpeedTestService)
    QML_SINGLETON
public:
    // findOr is given the instance function itself, not its result.
    static SpeedTestService *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::findOr(engine, &SpeedTestService::instance);
    }
};

struct UpdateServiceSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::UpdateService)
    QML_NAMED_ELEMENT(UpdateService)
    QML_SINGLETON
public:
    static UpdateService *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::findOr(engine, &UpdateService::instance);
    }
};

struct AppSettingsSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::AppSettings)
    QML_NAMED_ELEMENT(AppSettings)
    QML_SINGLETON
public:
    static AppSettings *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::findOr(engine, &AppSettings::instance);
    }
};

struct PaymentControllerSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::PaymentController)
    QML_NAMED_ELEMENT(PaymentController)
    QML_SINGLETON
public:
    static PaymentController *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::findOr(engine, &PaymentController::instance);
    }
};

struct LifecycleHooksSingleton
{
    Q_GADGET
    QML_FOREIGN(zv::LifecycleHooks)
    QML_NAMED_ELEMENT(LifecycleHooks)
    QML_SINGLETON
public:
    static LifecycleHooks *create(QQmlEngine *engine, QJSEngine *)
    {
        return QmlObjects::find<LifecycleHooks>(engine);
    }
};

} // namespace zv::qmlSingletons
