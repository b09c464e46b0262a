#pragma once

#include <QObject>
#include <QString>

namespace zv {

// One app per desktop session: the running one owns a name on the session bus, and a second start
// asks it to show its window instead of bringing up a second app (two would fight over the
// tunnel and the device session).
class SingleInstance : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.zelvory.vpn.App")
public:
    static inline const QString kService = QStringLiteral("net.zelvory.vpn");
    static inline const QString kPath = QStringLiteral("/net/zelvory/vpn");

    // Before anything else starts: true when a running instance took the request (this process
    // then ends); false when there is none (or no session bus) and this one goes on.
    static bool activateRunning(int timeoutMs = 3000);

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;
    // Takes the name; false when another process holds it.
    bool claim();

public Q_SLOTS:
    // Called by a second start.
    Q_SCRIPTABLE void Activate();

Q_SIGNALS:
    void activated();

private:
    bool _claimed = false;
};

} // namespace zv
