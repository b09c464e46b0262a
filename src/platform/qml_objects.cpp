/*
 * Gives each QML engine one object registry, kept as the engine's direct child and made on first
 * request.
 */
#include "platform/qml_objects.h"

namespace zv {

QmlObjects::QmlObjects(QQmlEngine *engine) : QObject(engine) {}

QmlObjects *QmlObjects::of(QQmlEngine *engine)
{
    if (auto *set = engine->findChild<QmlObjects *>(QString(), Qt::FindDirectChildrenOnly))
        return set;
    return new QmlObjects(engine);
}

} // namespace zv
