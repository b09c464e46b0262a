/*
 * Each getter turns one compiled-in UTF-8 setting from the settings namespace into a new QString
 * on every call. instance() hands out a single object that is created lazily.
 */
#include "app/app_settings.h"

#include "zelvory/settings.h"

namespace zv {

AppSettings::AppSettings(QObject *parent) : QObject(parent) {}

AppSettings *AppSettings::instance()
{
    // Created on the first call with no parent; every later call returns the same pointer.
    static AppSettings *settings = new AppSettings();
    return settings;
}

QString AppSettings::apiBaseUrl() const { return QString::fromUtf8(settings::apiBaseUrl); }
QString AppSettings::mediaBaseUrl() const { return QString::fromUtf8(settings::mediaBaseUrl); }

QString AppSettings::supportGroupLink() const { return QString::fromUtf8(settings::supportGroupLink); }

QString AppSettings::builtinVersion() const { return QString::fromUtf8(settings::builtinVersion); }
QString AppSettings::appTitle() const { return QString::fromUtf8(settings::appTitle); }

} // namespace zv
