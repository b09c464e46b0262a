#pragma once

#include "platform/preference_store.h"
#include "services/app_context.h"

#include <QTemporaryDir>
#include <QUuid>
#include <memory>

namespace zv::test {

// A preference store with its own settings file and keyring service, so tests never see each
// other's values. Installs itself as the process-wide store while alive.
class TestPrefs
{
public:
    TestPrefs()
        : _service(QStringLiteral("zelvory-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        reopen();
    }
    // The store's own destructor uninstalls it. PreferenceStore::instance() is not asked here: with
    // no store installed it would make the default one (the user's settings), left for good.
    ~TestPrefs() = default;

    // A fresh store object on the same file and keyring service, as after a restart.
    PreferenceStore *reopen()
    {
        _store = std::make_unique<PreferenceStore>(settingsPath(), _service);
        PreferenceStore::setInstance(_store.get());
        return _store.get();
    }

    PreferenceStore *store() const { return _store.get(); }
    // A context on this store, for the objects a test builds itself.
    AppContext context() const { return {.store = _store.get()}; }
    PreferenceStore *operator->() const { return _store.get(); }
    QString settingsPath() const { return _dir.filePath(QStringLiteral("settings.ini")); }
    QString service() const { return _service; }

private:
    QTemporaryDir _dir;
    QString _service;
    std::unique_ptr<PreferenceStore> _store;
};

} // namespace zv::test
