#include "app/qml_module.h"

#include "app/app_shell.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlEngine>

// Generated with the module's type registrations.
void qml_register_types_Zelvory();

namespace zv {

QUrl qmlModule::url(const QString &path)
{
    return QUrl(QLatin1String(kImportPath) + QLatin1Char('/') + QLatin1String(kUri) + QLatin1Char('/') + path);
}

void qmlModule::prepare(QQmlEngine *engine)
{
    // Referencing the registrations links them in from the static library; they register on
    // their own when the module is first imported.
    volatile auto registrations = &qml_register_types_Zelvory;
    Q_UNUSED(registrations);
    engine->addImportPath(QLatin1String(kImportPath));
}

double PlatformFont::textScale() { return AppShell::textScale(); }

void PlatformFont::useForApplication()
{
    QFont font = QGuiApplication::font();
    if (font.families() == QStringList{family()})
        return;
    font.setFamilies({family()});
    // Bold text is drawn from the regular face, emboldened by the font engine: the bold face is a
    // second 20 MB collection whose tables alone take over 3 MiB of memory.
    font.setStyleName(QStringLiteral("Regular"));
    QGuiApplication::setFont(font);
}

} // namespace zv
