#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <optional>

class QSocketNotifier;

namespace zv {

// Notices the moments after which long-lived connections are probably dead: the network coming
// back or changing, and the machine waking from sleep. Three sources:
//   - the kernel's view (netlink link and address events in the process's own network namespace):
//     online while some interface other than loopback is up, has carrier and has a routable address;
//   - the system's reachability backend (QNetworkInformation: NetworkManager or GLib), when one loads.
//     It decides only where there is no kernel view: GLib calls a network without a default route
//     "disconnected" although a server on it is reachable. Its return to "online" still counts as
//     the network coming back (the default route often arrives after the address);
//   - resume: logind's PrepareForSleep(false) on the system bus, and, while something is active, a
//     coarse timer that compares the wall clock with the monotonic one (the latter stops in sleep).
// Events within a short window collapse into one `awake`; `onlineChanged` reports every change of
// the combined state at once.
class WakeMonitor : public QObject
{
    Q_OBJECT
public:
    enum class Reason { NetworkBack, NetworkChanged, Resumed };
    Q_ENUM(Reason)

    static constexpr int kCollapseWindowMs = 1000;
    static constexpr int kClockCheckIntervalMs = 30000;
    // Wall time running this much ahead of monotonic time between two checks means a sleep.
    static constexpr qint64 kSleepGapMs = 10000;
    // Loading a reachability backend takes tens of milliseconds; it waits until the window is up.
    static constexpr int kReachabilityLoadDelayMs = 2000;

    explicit WakeMonitor(QObject *parent = nullptr);
    ~WakeMonitor() override;

    // Opens the sources that exist on this system; the missing ones are left out.
    void start();
    // The clock check runs only while active (someone holds a connection worth reviving).
    void setActive(bool active);
    bool isActive() const { return _active; }
    // Interfaces that do not count as a network (the app's own tunnel).
    void setIgnoredInterfaces(const QStringList &names) { _ignored = names; }

    bool isOnline() const { return _online; }
    bool hasKernelView() const { return _kernelOnline.has_value(); }
    bool isClockCheckRunning() const { return _clockTimer.isActive(); }

    // Test hooks: the network's state as if the kernel had reported it, a shorter clock check and
    // collapse window.
    void simulateNetwork(bool online);
    void setClockCheckIntervalMs(int ms);
    void setCollapseWindowMs(int ms) { _collapseWindowMs = ms; }

Q_SIGNALS:
    void onlineChanged(bool online);
    void awake(zv::WakeMonitor::Reason reason);

private Q_SLOTS:
    void _onPrepareForSleep(bool goingToSleep);

private:
    void _openKernelView();
    void _onNetlinkReadable();
    void _readKernelView();
    void _openReachability();
    void _setSystemOnline(std::optional<bool> online);
    void _updateOnline();
    void _restartClockCheck();
    void _checkClock();
    void _trigger(Reason reason);

    int _netlinkFd = -1;
    QSocketNotifier *_netlinkNotifier = nullptr;
    QStringList _ignored;
    QStringList _kernelSignature; // routable addresses of the usable interfaces, sorted
    std::optional<bool> _kernelOnline;
    std::optional<bool> _systemOnline;
    bool _online = true;

    bool _active = false;
    QTimer _clockTimer;
    QElapsedTimer _monotonic;
    qint64 _wallAtStart = 0;

    QElapsedTimer _sinceLastAwake;
    int _collapseWindowMs = kCollapseWindowMs;
};

} // namespace zv
