#include "platform/preference_store.h"

#include "platform/console.h"
#include "zelvory/settings.h"

#include <QCoroSignal>
#include <QPointer>
#include <QSettings>
#include <memory>
#include <qt6keychain/keychain.h>

namespace zv {
namespace {
PreferenceStore *g_instance = nullptr;

// Jobs are owned here, not auto-deleted: QCoro resumes the waiting coroutine through a queued call
// on the job itself, and a job that deletes itself can be gone before that call runs (whoever
// flushes deferred deletions first wins), leaving the coroutine suspended for good.
struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
using OwnedJob = std::unique_ptr<QKeychain::Job, JobDeleter>;

bool isBackendFailure(QKeychain::Error e)
{
    return e == QKeychain::NoBackendAvailable || e == QKeychain::NotImplemented
        || e == QKeychain::AccessDenied || e == QKeychain::AccessDeniedByUser
        || e == QKeychain::OtherError;
}
} // namespace

PreferenceStore::PreferenceStore(const QString &settingsPath, const QString &keychainService, QObject *parent)
    : QObject(parent)
    , _settings(settingsPath.isEmpty() ? std::make_unique<QSettings>(QStringLiteral("Zelvory"), QStringLiteral("ZelvoryVPN"))
                                       : std::make_unique<QSettings>(settingsPath, QSettings::IniFormat))
    , _service(keychainService.isEmpty() ? QString::fromUtf8(settings::keychainService) : keychainService)
{
}

PreferenceStore::~PreferenceStore()
{
    if (g_instance == this)
        g_instance = nullptr;
}

PreferenceStore *PreferenceStore::instance()
{
    if (!g_instance)
        g_instance = new PreferenceStore();
    return g_instance;
}

void PreferenceStore::setInstance(PreferenceStore *store) { g_instance = store; }

bool PreferenceStore::isProtected(const QString &key)
{
    return key == QLatin1String("access_token") || key == QLatin1String("token")
        || key == QLatin1String("vpn_config");
}

QString PreferenceStore::settingsFileName() const { return _settings->fileName(); }

std::optional<QVariant> PreferenceStore::_plainValue(const QString &key) const
{
    if (!_settings->contains(key))
        return std::nullopt;
    return _settings->value(key);
}

QCoro::Task<std::optional<QString>> PreferenceStore::getString(QString key)
{
    if (isProtected(key))
        co_return co_await _readSecret(key);
    const auto v = _plainValue(key);
    if (!v)
        co_return std::nullopt;
    co_return v->toString();
}

QCoro::Task<std::optional<bool>> PreferenceStore::getBool(QString key)
{
    const auto v = _plainValue(key);
    if (!v)
        co_return std::nullopt;
    // QSettings' INI format hands bools back as text.
    if (v->typeId() == QMetaType::QString) {
        const QString s = v->toString();
        if (s == QLatin1String("true"))
            co_return true;
        if (s == QLatin1String("false"))
            co_return false;
        co_return std::nullopt;
    }
    if (!v->canConvert<bool>())
        co_return std::nullopt;
    co_return v->toBool();
}

QCoro::Task<std::optional<qint64>> PreferenceStore::getInt(QString key)
{
    const auto v = _plainValue(key);
    if (!v)
        co_return std::nullopt;
    bool ok = false;
    const qint64 n = v->toLongLong(&ok);
    if (!ok)
        co_return std::nullopt;
    co_return n;
}

QCoro::Task<> PreferenceStore::setString(QString key, QString value)
{
    if (isProtected(key)) {
        co_await _writeSecret(key, value);
        co_return;
    }
    _settings->setValue(key, value);
    _settings->sync();
}

QCoro::Task<> PreferenceStore::setBool(QString key, bool value)
{
    _settings->setValue(key, value);
    _settings->sync();
    co_return;
}

QCoro::Task<> PreferenceStore::setInt(QString key, qint64 value)
{
    _settings->setValue(key, value);
    _settings->sync();
    co_return;
}

QCoro::Task<> PreferenceStore::remove(QString key)
{
    if (isProtected(key)) {
        co_await _removeSecret(key);
        co_return;
    }
    _settings->remove(key);
    _settings->sync();
}

void PreferenceStore::_fallBackToMemory(const QString &reason)
{
    if (_memoryOnly)
        return;
    _memoryOnly = true;
    consoleLine(QStringLiteral("⚠️ 系统钥匙串不可用，凭据仅保存在内存中（本次运行有效）: ") + reason);
}

QCoro::Task<std::optional<QString>> PreferenceStore::_readSecret(QString key)
{
    if (auto it = _secrets.constFind(key); it != _secrets.cend())
        co_return *it;

    std::optional<QString> value;
    bool keyringAnswered = false;
    if (!_memoryOnly) {
        QPointer<PreferenceStore> self(this);
        auto *job = new QKeychain::ReadPasswordJob(_service);
        const OwnedJob owner(job);
        job->setAutoDelete(false);
        job->setKey(key);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        if (!self)
            co_return std::nullopt;
        if (job->error() == QKeychain::NoError) {
            value = job->textData();
            keyringAnswered = true;
        } else if (job->error() == QKeychain::EntryNotFound) {
            keyringAnswered = true;
        } else if (isBackendFailure(job->error())) {
            _fallBackToMemory(job->errorString());
        }
    }

    // An older installation may have left the credential in the plain store: move it.
    if (!value) {
        if (const auto legacy = _plainValue(key)) {
            value = legacy->toString();
            if (keyringAnswered) {
                co_await _writeSecret(key, *value);
                co_return value;
            }
        }
    }
    _secrets.insert(key, value);
    co_return value;
}

QCoro::Task<> PreferenceStore::_writeSecret(QString key, QString value)
{
    QPointer<PreferenceStore> self(this);
    if (!_memoryOnly) {
        auto *job = new QKeychain::WritePasswordJob(_service);
        const OwnedJob owner(job);
        job->setAutoDelete(false);
        job->setKey(key);
        job->setTextData(value);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        if (!self)
            co_return;
        if (job->error() != QKeychain::NoError)
            _fallBackToMemory(job->errorString());
    }
    _secrets.insert(key, value);
    if (!_memoryOnly && _settings->contains(key)) {
        _settings->remove(key);
        _settings->sync();
    }
}

QCoro::Task<> PreferenceStore::_removeSecret(QString key)
{
    QPointer<PreferenceStore> self(this);
    _secrets.insert(key, std::nullopt);
    if (!_memoryOnly) {
        auto *job = new QKeychain::DeletePasswordJob(_service);
        const OwnedJob owner(job);
        job->setAutoDelete(false);
        job->setKey(key);
        job->start();
        co_await qCoro(job, &QKeychain::Job::finished);
        if (!self)
            co_return;
        if (isBackendFailure(job->error()))
            _fallBackToMemory(job->errorString());
    }
    if (_settings->contains(key)) {
        _settings->remove(key);
        _settings->sync();
    }
}

} // namespace zv
