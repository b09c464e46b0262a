#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QSettings;

namespace zv {

// Key-value preferences. Credentials ("access_token", "token", "vpn_config") live only in the
// system keyring; everything else in QSettings. Without a keyring a credential is kept in memory
// for this run (with one warning line) and never written in the clear.
class PreferenceStore : public QObject
{
    Q_OBJECT
public:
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

    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setBool(QString key, bool value);
    QCoro::Task<> setInt(QString key, qint64 value);

    QCoro::Task<> remove(QString key);

    // False once the keyring has failed and credentials are kept in memory only.
    bool keyringAvailable() const { return !_memoryOnly; }
    QString settingsFileName() const;

private:
    QCoro::Task<std::optional<QString>> _readSecret(QString key);
    QCoro::Task<> _writeSecret(QString key, QString value);
    QCoro::Task<> _removeSecret(QString key);
    void _fallBackToMemory(const QString &reason);
    std::optional<QVariant> _plainValue(const QString &key) const;

    std::unique_ptr<QSettings> _settings;
    QString _service;
    bool _memoryOnly = false;
    // Credentials read or written in this run; std::nullopt records a known absence.
    QHash<QString, std::optional<QString>> _secrets;
};

} // namespace zv
