/*
 * The class exposes five properties marked CONSTANT, so QML bindings read each one without waiting
 * for a change signal. The getters read compiled-in constants, so every object reports the same
 * values.
 */
#pragma once

#include <QObject>
#include <QString>

namespace zv {

// The compiled-in deployment settings, readable from QML as the singleton "AppSettings".
class AppSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString apiBaseUrl READ apiBaseUrl CONSTANT)
    Q_PROPERTY(QString mediaBaseUrl READ mediaBaseUrl CONSTANT)
    Q_PROPERTY(QString supportGroupLink READ supportGroupLink CONSTANT)
    Q_PROPERTY(QString builtinVersion READ builtinVersion CONSTANT)
    Q_PROPERTY(QString appTitle READ appTitle CONSTANT)

public:
    // The class can also be constructed directly, beside instance(); the values never differ
    // between objects.
    explicit AppSettings(QObject *parent = nullptr);

    static AppSettings *instance();

    QString apiBaseUrl() const;
    QString mediaBaseUrl() const;
    QString supportGroupLink() const;
    QString builtinVersion() const;
    QString appTitle() const;
};

} // namespace zv
