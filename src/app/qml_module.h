#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace zv {

// The interface is the QML module "Zelvory" (src/qml, compiled into the core library).
namespace qmlModule {
inline constexpr char kUri[] = "Zelvory";
// Where the module's files are found among the resources.
inline constexpr char kImportPath[] = "qrc:/qt/qml";
// A file of the module by its path under src/qml, e.g. "screens/HomeScreen.qml".
QUrl url(const QString &path);
inline QUrl mainQml() { return url(QStringLiteral("Main.qml")); }
// Makes `engine` find the module; every engine that loads the interface is prepared once.
void prepare(QQmlEngine *engine);
} // namespace qmlModule

// Theme.textScale and Theme.fontFamily read this.
class PlatformFont : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double textScale READ textScale CONSTANT)
    Q_PROPERTY(QString family READ family CONSTANT)
public:
    using QObject::QObject;
    static double textScale();
    // fonts-noto-cjk's Simplified Chinese face.
    static QString family() { return QStringLiteral("Noto Sans CJK SC"); }
    // Makes the family the application's default, at the desktop's size. A text laid out before it
    // inherits the window's font (a list's delegate, a loader's item) would otherwise be shaped in
    // the default "Sans Serif" first and walk its fallbacks, loading faces (the Japanese CJK
    // variant among them) that nothing then shows.
    static void useForApplication();
};

} // namespace zv
