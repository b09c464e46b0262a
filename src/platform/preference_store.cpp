/*
 * Keeps key-value preferences in QSettings, but routes the three protected credential keys through
 * an in-memory map that is pushed to the system keyring one operation at a time. Credential reads
 * consult _secrets first and only then the keyring through _callKeyring. _callKeyring bounds each
 * call and, after the keyring stays silent, refuses further calls until _quietUntil expires.
 * Writes and removals land in _secrets and _unsynced, then await _sync, which drains _unsynced
 * while later callers wait on a shared gate. Removals that fail are recorded by name in the
 * settings file so the constructor can mask those keys at the next start.
 */
#include "platform/preference_store.h"

#include "platform/console.h"
#include "platform/tasks.h"
#include "zelvory/settings.h"

#include <QCoroSignal>
#include <QPointer>
#include <QSettings>
#include <chrono>
#include <memory>
#include <qt6keychain/keychain.h>

namespace zv {
namespace {
// Set by instance() on first use or by setInstance; the destructor clears it only when it points
// at the store being destroyed.
PreferenceStore *g_instance = nullptr;

// Names (never values) of credentials whose removal has not reached the keyring yet.
const QString kPendingRemovalsKey = QStringLiteral("keyring_pending_removals");
// Returned by keyringWarning() only while _keyringReachable is false.
const QString kKeyringWarning = QStringLiteral("无法保存登录状态：系统密钥环不可用，退出后需要重新登录");

using Request = PreferenceStore::KeyringRequest;
using Reply = PreferenceStore::KeyringReply;

// Jobs are owned here, not auto-deleted: QCoro resumes the waiting coroutine through a queued call
// on the job itself, and a job that deletes itself can be gone before that call runs (whoever
// flushes deferred deletions first wins), leaving the coroutine suspended for good.
struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
using OwnedJob = std::unique_ptr<QKeychain::Job, JobDeleter>;

// Failed replies carry no value; only the error text reaches _noteFailure.
Reply failed(const QString &error) { return Reply{Reply::Outcome::Failed, {}, error}; }
} // namespace

// Maps one request onto a QtKeychain job, waits for its finished signal and turns the job's error
// code into one of three outcomes; only a successful read returns text.
QCoro::Task<Reply> PreferenceStore::systemKeyring(KeyringRequest request)
{
    QKeychain::Job *job = nullptr;
    // Each of the three kinds gets its own job type; only a write carries the value.
    switch (request.kind) {
    case Request::Kind::Read: job = new QKeychain::ReadPasswordJob(request.service); break;
    case Request::Kind::Write: {
        auto *write = new QKeychain::WritePasswordJob(request.service);
        write->setTextData(request.value);
        job = write;
        break;
    }
    case Request::Kind::Remove: job = new QKeychain::DeletePasswordJob(request.service); break;
    }
    // Owned before start, so the job is released however the coroutine ends, including when it is
    // destroyed while suspended.
    const OwnedJob owner(job);
    job->setAutoDelete(false);
    job->setKey(request.key);
    job->start();
    // No time bound is applied here; _callKeyring wraps this whole task in one.
    co_await qCoro(job, &QKeychain::Job::finished);
    switch (job->error()) {
    case QKeychain::NoError:
        // The static_cast holds because a Read request built a ReadPasswordJob above.
        if (request.kind == Request::Kind::Read)
            co_return Reply{Reply::Outcome::Ok, static_cast<QKeychain::ReadPasswordJob *>(job)->textData(), {}};
        co_return Reply{Reply::Outcome::Ok, {}, {}};
    // A missing entry is not a failure: _readSecret records it as a known absence, and _sync
    // counts a removal of it as done.
    case QKeychain::EntryNotFound:
        co_return Reply{Reply::Outcome::NotFound, {}, {}};
    default:
        co_return failed(job->errorString());
    }
}

// An empty settingsPath selects the native QSettings location under a fixed organisation and
// application name; a non-empty one opens that INI file. An empty keychainService falls back to
// the configured service name.
PreferenceStore::PreferenceStore(const QString &settingsPath, const QString &keychainService, QObject *parent)
    : QObject(parent)
    , _settings(settingsPath.isEmpty() ? std::make_unique<QSettings>(QStringLiteral("Zelvory"), QStringLiteral("ZelvoryVPN"))
                                       : std::make_unique<QSettings>(settingsPath, QSettings::IniFormat))
    , _service(keychainService.isEmpty() ? QString::fromUtf8(settings::keychainService) : keychainService)
{
    // Removals an earlier run could not carry out: never read those entries back.
    for (const QString &key : _settings->value(kPendingRemovalsKey).toStringList()) {
        // Only names that are still protected keys are honoured; anything else in the list is
        // ignored.
        if (!isProtected(key))
            continue;
        // The absent marker makes reads return nullopt without asking the keyring, and the
        // _unsynced entry retries the removal at the next pass.
        _secrets.insert(key, std::nullopt);
        _unsynced.insert(key, std::nullopt);
    }
}

PreferenceStore::~PreferenceStore()
{
    // Only clears the global when it is this store, so destroying a store that was never installed
    // leaves the installed one in place.
    if (g_instance == this)
        g_instance = nullptr;
    // Passes waiting for a pass that will never end now resume, find the store gone and end.
    if (const auto gate = std::exchange(_syncGate, nullptr))
        gate->open();
}

// Lazily creates a store with the default path and service; it has no parent, so it lives until
// deleted or the process ends.
PreferenceStore *PreferenceStore::instance()
{
    if (!g_instance)
        g_instance = new PreferenceStore();
    return g_instance;
}

// Replaces the global without deleting the previous store; nullptr makes the next instance()
// create a new one.
void PreferenceStore::setInstance(PreferenceStore *store) { g_instance = store; }

// Exactly these three keys go through the keyring; every other key, unknown ones included, lives
// in QSettings.
bool PreferenceStore::isProtected(const QString &key)
{
    return key == QLatin1String("access_token") || key == QLatin1String("token")
        || key == QLatin1String("vpn_config");
}

QString PreferenceStore::settingsFileName() const { return _settings->fileName(); }

void PreferenceStore::setKeyringTimeouts(int answerMs, int retryAfterSilenceMs)
{
    _answerMs = answerMs;
    _retryAfterSilenceMs = retryAfterSilenceMs;
}

// Tells an absent key (nullopt) apart from a stored empty value, which QSettings::value alone
// would not.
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
    // getBool and getInt read QSettings only, even for a protected key.
    const auto v = _plainValue(key);
    if (!v)
        co_return std::nullopt;
    // QSettings' INI format hands bools back as text.
    if (v->typeId() == QMetaType::QString) {
        // Only the exact lowercase words count; text such as "1" or "yes" yields nullopt rather
        // than a guess.
        const QString s = v->toString();
        if (s == QLatin1String("true"))
            co_return true;
        if (s == QLatin1String("false"))
            co_return false;
        co_return std::nullopt;
    }
    // Native backends may return a real bool or number; a value that cannot convert reads as
    // absent.
    if (!v->canConvert<bool>())
        co_return std::nullopt;
    co_return v->toBool();
}

QCoro::Task<std::optional<qint64>> PreferenceStore::getInt(QString key)
{
    const auto v = _plainValue(key);
    if (!v)
        co_return std::nullopt;
    // Text such as "12abc" fails the conversion and reads as absent rather than zero.
    bool ok = false;
    const qint64 n = v->toLongLong(&ok);
    if (!ok)
        co_return std::nullopt;
    co_return n;
}

QCoro::Task<> PreferenceStore::setString(QString key, QString value)
{
    // The credential is visible in memory before the keyring is reached; the task ends when the
    // sync pass finishes or gives up.
    if (isProtected(key)) {
        co_await _writeSecret(key, value);
        co_return;
    }
    _settings->setValue(key, value);
    // Flushes at once, so the value is on disk when the task ends.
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
        // _removeSecret also drops any plain copy of the key from QSettings.
        co_await _removeSecret(key);
        co_return;
    }
    _settings->remove(key);
    _settings->sync();
}

// Waits out a running pass, then drains whatever is left in _unsynced; returns at once when
// nothing is pending.
QCoro::Task<> PreferenceStore::settle() { co_await _sync(); }

QString PreferenceStore::keyringWarning() const { return _keyringReachable ? QString() : kKeyringWarning; }

void PreferenceStore::_noteFailure(const QString &reason)
{
    // Acts only on the change from reachable to unreachable, so repeated failures log and signal
    // once.
    if (!_keyringReachable)
        return;
    _keyringReachable = false;
    consoleLine(QStringLiteral("⚠️ 系统钥匙串不可用，凭据暂存于内存中（本次运行有效）: ") + reason);
    Q_EMIT keyringWarningChanged();
}

void PreferenceStore::_noteSuccess()
{
    // Signals only on the change back to reachable.
    if (_keyringReachable)
        return;
    _keyringReachable = true;
    consoleLine(QStringLiteral("✅ 系统钥匙串已恢复"));
    Q_EMIT keyringWarningChanged();
}

void PreferenceStore::_rememberRemoval(const QString &key, bool pending)
{
    // Keeps the persisted list in step: pending adds the key, otherwise it is taken out; when the
    // list already matches, nothing is written.
    QStringList keys = _settings->value(kPendingRemovalsKey).toStringList();
    if (keys.contains(key) == pending)
        return;
    if (pending)
        keys.append(key);
    else
        keys.removeAll(key);
    // An empty list removes the setting entirely instead of storing an empty value.
    if (keys.isEmpty())
        _settings->remove(kPendingRemovalsKey);
    else
        _settings->setValue(kPendingRemovalsKey, keys);
    _settings->sync();
}

QCoro::Task<Reply> PreferenceStore::_callKeyring(KeyringRequest::Kind kind, QString key, QString value)
{
    // During the quiet period every call fails at once, so callers do not wait another _answerMs.
    if (!_quietUntil.hasExpired())
        co_return failed(QStringLiteral("系统密钥环无响应"));
    // The store may be destroyed while the call is pending; self says whether members may still be
    // touched after resuming.
    QPointer<PreferenceStore> self(this);
    const KeyringCall call = _keyringCall ? _keyringCall : KeyringCall(&PreferenceStore::systemKeyring);
    // A keyring that never answers holds only the call, not the store.
    std::optional<Reply> reply;
    try {
        QCoro::Task<Reply> answer = call(KeyringRequest{kind, _service, key, value});
        // awaitFor gives no value when the bound passes first. With the defaults, a keyring silent
        // for 15 s fails this call, and every call in the next 30 s fails without being tried.
        reply = co_await tasks::awaitFor(std::move(answer), std::chrono::milliseconds(_answerMs));
    } catch (...) {
        reply = failed(tasks::whatText(std::current_exception()));
    }
    if (reply)
        co_return *reply;
    if (self)
        _quietUntil = QDeadlineTimer(_retryAfterSilenceMs);
    co_return failed(QStringLiteral("系统密钥环无响应"));
}

QCoro::Task<> PreferenceStore::_sync()
{
    QPointer<PreferenceStore> self(this);
    // One pass at a time, so the keyring sees the changes in order.
    while (_syncing) {
        // Waiters share one gate per running pass: the first waiter creates it, and the pass opens
        // and clears it at its end.
        if (!_syncGate)
            _syncGate = std::make_shared<tasks::Gate>();
        co_await tasks::wait(_syncGate);
        // After waking the loop checks again, since another waiter may have started a new pass
        // first.
        if (!self)
            co_return;
    }
    if (_unsynced.isEmpty())
        co_return;
    _syncing = true;
    while (!_unsynced.isEmpty()) {
        // Entries are taken in QHash iteration order; each key holds only its latest wanted state,
        // so one key's changes cannot be reordered.
        const QString key = _unsynced.constBegin().key();
        const std::optional<QString> wanted = _unsynced.constBegin().value();
        // A value means write and nullopt means remove; systemKeyring reads value only for writes.
        const Reply reply = co_await _callKeyring(wanted ? Request::Kind::Write : Request::Kind::Remove, key,
                                                  wanted.value_or(QString()));
        if (!self)
            co_return;
        // The pass stops with everything still in _unsynced, and each pending removal is persisted
        // so a restart masks those keys.
        if (reply.outcome == Reply::Outcome::Failed) {
            _noteFailure(reply.error);
            for (auto it = _unsynced.cbegin(); it != _unsynced.cend(); ++it)
                if (!it.value())
                    _rememberRemoval(it.key(), true);
            break;
        }
        // NotFound also lands here: a removal of an entry the keyring lacks counts as done.
        _noteSuccess();
        // The keyring holds it now; a plain copy from an older installation goes.
        _rememberRemoval(key, false);
        if (_settings->contains(key)) {
            _settings->remove(key);
            _settings->sync();
        }
        // Changed again while the keyring worked: the newer state goes next.
        if (_unsynced.contains(key) && _unsynced.value(key) == wanted)
            _unsynced.remove(key);
    }
    // Cleared before the gate opens, so a woken waiter can start its own pass.
    _syncing = false;
    Q_EMIT syncFinished();
    if (const auto gate = std::exchange(_syncGate, nullptr))
        gate->open();
}

void PreferenceStore::_syncBehind()
{
    // Starts a pass without awaiting it, only when none runs and something is pending.
    if (!_syncing && !_unsynced.isEmpty())
        tasks::start(_sync(), QStringLiteral("❌ 同步系统钥匙串失败: "));
}

QCoro::Task<std::optional<QString>> PreferenceStore::_readSecret(QString key)
{
    // A cached entry, a known absence included, answers without a keyring call.
    if (auto it = _secrets.constFind(key); it != _secrets.cend()) {
        // A chance to carry over what earlier failures left behind.
        _syncBehind();
        co_return *it;
    }

    QPointer<PreferenceStore> self(this);
    const Reply reply = co_await _callKeyring(Request::Kind::Read, key);
    if (!self)
        co_return std::nullopt;
    if (auto it = _secrets.constFind(key); it != _secrets.cend())
        co_return *it; // written or removed in this run while the keyring answered

    std::optional<QString> value;
    if (reply.outcome == Reply::Outcome::Ok)
        value = reply.value;
    // The plain store is consulted only when the keyring gave no value, that is on NotFound or
    // Failed.
    const auto legacy = value ? std::nullopt : _plainValue(key);
    if (reply.outcome == Reply::Outcome::Failed) {
        _noteFailure(reply.error);
        // Not remembered: a later read asks the keyring again. A plain copy from an older
        // installation still serves this run (it moves once the keyring answers).
        co_return legacy ? std::optional<QString>(legacy->toString()) : std::nullopt;
    }
    _noteSuccess();
    if (legacy) {
        // An older installation left the credential in the plain store: move it.
        value = legacy->toString();
        // The awaited pass writes it to the keyring and then deletes the plain copy from
        // QSettings.
        _secrets.insert(key, value);
        _unsynced.insert(key, value);
        co_await _sync();
        co_return value;
    }
    // Caches the Ok text or, on NotFound, a known absence, so later reads skip the keyring.
    _secrets.insert(key, value);
    _syncBehind();
    co_return value;
}

QCoro::Task<> PreferenceStore::_writeSecret(QString key, QString value)
{
    // Memory first, so a getString issued while the keyring call is pending already sees the
    // value.
    _secrets.insert(key, value);
    _unsynced.insert(key, value);
    co_await _sync();
}

QCoro::Task<> PreferenceStore::_removeSecret(QString key)
{
    _secrets.insert(key, std::nullopt);
    _unsynced.insert(key, std::nullopt);
    // The plain copy goes at once, before the keyring answers, so it cannot be read back even if
    // the removal fails.
    if (_settings->contains(key)) {
        _settings->remove(key);
        _settings->sync();
    }
    co_await _sync();
}

} // namespace zv

