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

// Theme.textScale reads this.
class PlatformFont : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double textScale READ textScale CONSTANT)
public:
    using QObject::QObject;
    static double textScale();
};

} // namespace zv
