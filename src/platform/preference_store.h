#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace zv {
namespace tasks {
class Gate;
}

// Key-value preferences. Credentials ("access_token", "token", "vpn_config") live only in the
// system keyring; everything else in QSettings.
//
// For credentials the store's memory is the truth of this run: a change is there at once and
// then carried to the keyring, one keyring operation at a time, each bounded. When the keyring
// cannot be reached (no Secret Service, a locked or refusing one, one that does not answer) the
// change waits in memory and is carried over at a later read or write that reaches it; nothing is
// ever written in the clear. A removal that could not reach the keyring is also remembered in the
// settings file (the key's name only), so an old token or configuration is deleted at a later
// start rather than read back. While the keyring cannot be reached, keyringWarning() holds the
// text the user reads.

class PreferenceStore : public QObject
{
    Q_OBJECT
public:
    // How long one keyring operation may take, and how long after one went unanswered the store
    // works from memory without asking again (a hung keyring would otherwise hold every read).
    static constexpr int kKeyringAnswerMs = 15'000;
    static constexpr int kKeyringRetryAfterSilenceMs = 30'000;

    // One operation on the system keyring, and its outcome; a seam for tests.
    struct KeyringRequest
    {
        enum class Kind { Read, Write, Remove };
        Kind kind = Kind::Read;
        QString service;
        QString key;
        QString value; // Write only
    };
    struct KeyringReply
    {
        enum class Outcome { Ok, NotFound, Failed };
        Outcome outcome = Outcome::Failed;
        QString value; // Read only
        QString error; // Failed only
    };
    using KeyringCall = std::function<QCoro::Task<KeyringReply>(KeyringRequest)>;
    // The real keyring (QtKeychain).
    static QCoro::Task<KeyringReply> systemKeyring(KeyringRequest request);

    // settingsPath empty: the platform's native settings location for this app.
    explicit PreferenceStore(const QString &settingsPath = {},
                             const QString &keychainService = {},
                             QObject *parent = nullptr);
    ~PreferenceStore() override;

    // The process-wide store (created on first use unless a test installed one).
    static PreferenceStore *instance();
    static void setInstance(PreferenceStore *store);

    static bool isProtected(const QString &key);

    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<std::optional<bool>> getBool(QString key);
    QCoro::Task<std::optional<qint64>> getInt(QString key);

    // A credential is readable at once; the task completes once the keyring has it (or could not
    // be reached). Callers that must not wait start it and let it run.
    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setBool(QString key, bool value);
    QCoro::Task<> setInt(QString key, qint64 value);

    QCoro::Task<> remove(QString key);

    // Completes once every credential change so far has reached the keyring or failed to.
    QCoro::Task<> settle();

    // False while the last contact with the keyring failed.
    bool keyringAvailable() const { return _keyringReachable; }
    // Credentials changed in this run that the keyring does not hold yet.
    bool hasUnsavedCredentials() const { return !_unsynced.isEmpty(); }
    // What the user reads while credentials cannot be kept; empty while the keyring works.
    QString keyringWarning() const;
    QString settingsFileName() const;

    // Test hooks: a keyring in front of (or instead of) the real one, and shorter bounds.
    void setKeyringCall(KeyringCall call) { _keyringCall = std::move(call); }
    void setKeyringTimeouts(int answerMs, int retryAfterSilenceMs);

Q_SIGNALS:
    // The keyring became unreachable, or reachable again.
    void keyringWarningChanged();
    // Internal: a pass carrying changes to the keyring has ended.
    void syncFinished();

private:
    QCoro::Task<std::optional<QString>> _readSecret(QString key);
    QCoro::Task<> _writeSecret(QString key, QString value);
    QCoro::Task<> _removeSecret(QString key);
    QCoro::Task<> _sync();
    void _syncBehind();
    QCoro::Task<KeyringReply> _callKeyring(KeyringRequest::Kind kind, QString key, QString value = {});
    void _noteFailure(const QString &reason);
    void _noteSuccess();
    void _rememberRemoval(const QString &key, bool pending);
    std::optional<QVariant> _plainValue(const QString &key) const;

    std::unique_ptr<QSettings> _settings;
    QString _service;
    // Credentials read or written in this run; std::nullopt records a known absence.
    QHash<QString, std::optional<QString>> _secrets;
    // What the keyring still has to be told, per key: a value to write or (nullopt) a removal.
    QHash<QString, std::optional<QString>> _unsynced;
    bool _syncing = false;
    // Held by every pass waiting for the running one, so that it outlives the store and wakes
    // them when the store goes; a fresh one for each pass they wait on.
    std::shared_ptr<tasks::Gate> _syncGate;
    bool _keyringReachable = true;
    KeyringCall _keyringCall;
    int _answerMs = kKeyringAnswerMs;
    int _retryAfterSilenceMs = kKeyringRetryAfterSilenceMs;
    QDeadlineTimer _quietUntil; // the keyring did not answer: memory only until this expires
};

} // namespace zv
