#pragma once

#include <QHash>
#include <QJSEngine>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>

namespace zv {

// The objects one engine's QML singletons hand out. Whoever builds an engine (the shell, a test)
// fills one; it lives as the engine's child, so a later engine in the same process finds its own
// set. The objects stay owned by C++.
class QmlObjects : public QObject
{
    Q_OBJECT
public:
    // The set of `engine`, made on first use.
    static QmlObjects *of(QQmlEngine *engine);

    template<typename T>
    QmlObjects &add(T *object)
    {
        _objects.insert(&T::staticMetaObject, object);
        return *this;
    }

    // For a type's create(): the object `engine`'s set holds for T, else null.
    template<typename T>
    static T *find(QQmlEngine *engine)
    {
        QmlObjects *set = engine ? engine->findChild<QmlObjects *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
        return kept(set ? static_cast<T *>(set->_objects.value(&T::staticMetaObject).data()) : nullptr);
    }

    // The set's object for T, else the process-wide one (asked for only then).
    template<typename T>
    static T *findOr(QQmlEngine *engine, T *(*processWide)())
    {
        T *object = find<T>(engine);
        return object ? object : kept(processWide());
    }

    // `object`, marked as C++'s so no engine deletes it.
    template<typename T>
    static T *kept(T *object)
    {
        if (object)
            QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
        return object;
    }

private:
    explicit QmlObjects(QQmlEngine *engine);

    QHash<const QMetaObject *, QPointer<QObject>> _objects;
};

} // namespace zv
