#pragma once

#include <QHash>
#include <QObject>
#include <QString>

namespace zv {

// Desktop notifications through the session's notification server (org.freedesktop.Notifications).
// Calls never wait; without a server they fail quietly. A click on one of ours (its "default"
// action) is reported with the key it was sent with.
class DesktopNotifier : public QObject
{
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

    explicit DesktopNotifier(QObject *parent = nullptr);
    ~DesktopNotifier() override;

    // Title and text are plain text (the body is escaped, servers may read it as markup). `key`
    // comes back through clicked(); the next notification with the same key replaces this one.
    void notify(const QString &key, const QString &title, const QString &text);

    // The body as a server that reads markup shows the plain text.
    static QString escapeBody(const QString &text);

Q_SIGNALS:
    void clicked(const QString &key);

private Q_SLOTS:
    void _onActionInvoked(uint id, const QString &action);
    void _onClosed(uint id, uint reason);

private:
    QHash<uint, QString> _keyOfId;
    QHash<QString, uint> _idOfKey;
};

} // namespace zv
