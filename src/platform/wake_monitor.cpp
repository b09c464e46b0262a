/*
 * Emits awake, with a reason, whenever existing connections have likely gone stale: the network
 * came back, changed while online, or the machine resumed. Online state comes first from the
 * kernel's interface list, reread on each netlink link or address message, then from Qt's
 * reachability backend, and is true when neither knows; onlineChanged reports each flip. A resume
 * is seen from logind's PrepareForSleep(false) or from the wall clock running ahead of the
 * monotonic clock between checks, which run only while setActive(true). Every awake passes
 * _trigger, which drops it while offline or within the collapse window of the previous one.
 */
#include "platform/wake_monitor.h"

#include "platform/clock.h"
#include "platform/console.h"

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {
namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");

QString reasonText(WakeMonitor::Reason reason)
{
    switch (reason) {
    case WakeMonitor::Reason::NetworkBack: return QStringLiteral("🌐 网络已恢复");
    case WakeMonitor::Reason::NetworkChanged: return QStringLiteral("🔀 网络已变化");
    case WakeMonitor::Reason::Resumed: return QStringLiteral("💤 已从休眠中恢复");
    }
    return {};
}
} // namespace

WakeMonitor::WakeMonitor(QObject *parent) : QObject(parent)
{
    // Seconds are precise enough to tell a sleep, and a coarse timer lets the system batch wake-ups.
    _clockTimer.setTimerType(Qt::VeryCoarseTimer);
    _clockTimer.setInterval(kClockCheckIntervalMs);
    QObject::connect(&_clockTimer, &QTimer::timeout, this, &WakeMonitor::_checkClock);
}

WakeMonitor::~WakeMonitor()
{
    // The notifier is created without a parent, so it is deleted here, before its descriptor is
    // closed.
    delete _netlinkNotifier;
    if (_netlinkFd >= 0)
        ::close(_netlinkFd);
}

void WakeMonitor::start()
{
    _openKernelView();
    // Reachability loads later from the event loop; until then _systemOnline stays empty.
    QTimer::singleShot(kReachabilityLoadDelayMs, this, &WakeMonitor::_openReachability);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.connect(kLogindService, kLogindPath, kLogindInterface, QStringLiteral("PrepareForSleep"), this,
                    SLOT(_onPrepareForSleep(bool)));
    // Set directly, without onlineChanged or awake: the first state is a baseline, not a change.
    // If the netlink socket could not be opened, this is true until reachability says otherwise.
    _online = _kernelOnline.value_or(_systemOnline.value_or(true));
}

void WakeMonitor::simulateNetwork(bool online)
{
    // Stands in for the kernel view until the next netlink message rereads the interfaces.
    _kernelOnline = online;
    _updateOnline();
}

// ---- kernel view ----------------------------------------------------------------------------

void WakeMonitor::_openKernelView()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    _netlinkFd = fd;
    // Woken only when the kernel changes a link or an address: nothing runs while all is quiet.
    _netlinkNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(_netlinkNotifier, &QSocketNotifier::activated, this, &WakeMonitor::_onNetlinkReadable);
    _readKernelView();
}

void WakeMonitor::_onNetlinkReadable()
{
    // The messages only say that something changed; the interface list says what is true now.
    char buffer[8192];
    // Drains every queued message unparsed; MSG_DONTWAIT ends the loop once the queue is empty, so
    // the notifier is not woken again by old data.
    while (::recv(_netlinkFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    // A change of signature counts only with a previous view, online before and after, and some
    // address left; going online itself is left to _updateOnline, which triggers NetworkBack.
    const bool wasKnown = _kernelOnline.has_value();
    const QStringList before = _kernelSignature;
    const bool wasOnline = _online;
    _readKernelView();
    _updateOnline();
    // Another network while staying online (other Wi-Fi, cable plugged in): the old connections
    // went out through addresses that may be gone.
    if (wasKnown && wasOnline && _online && before != _kernelSignature && !_kernelSignature.isEmpty())
        _trigger(Reason::NetworkChanged);
}

void WakeMonitor::_readKernelView()
{
    QStringList signature;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack) || _ignored.contains(iface.name()))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            // Temporary addresses rotate on their own and link-local ones exist without a network,
            // so neither may change the signature.
            if (ip.isLoopback() || ip.isLinkLocal() || entry.isTemporary())
                continue;
            signature << iface.name() + QLatin1Char(' ') + ip.toString();
        }
    }
    signature.sort();
    _kernelSignature = signature;
    _kernelOnline = !signature.isEmpty();
}

// ---- system reachability --------------------------------------------------------------------

void WakeMonitor::_openReachability()
{
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        for (const QString &name : QNetworkInformation::availableBackends()) {
            if (QNetworkInformation::loadBackendByName(name))
                break;
        }
    }
    QNetworkInformation *info = QNetworkInformation::instance();
    // Without a backend that reports reachability, _systemOnline stays empty and the kernel view,
    // or the default true, decides.
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability))
        return;
    const auto apply = [this](QNetworkInformation::Reachability reachability) {
        switch (reachability) {
        case QNetworkInformation::Reachability::Unknown: _setSystemOnline(std::nullopt); break;
        case QNetworkInformation::Reachability::Disconnected: _setSystemOnline(false); break;
        default: _setSystemOnline(true); break;
        }
    };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, this, apply);
    apply(info->reachability());
}

void WakeMonitor::_setSystemOnline(std::optional<bool> online)
{
    // Only a definite false followed by a definite true: false, then Unknown, then true is no
    // return.
    const bool cameBack = _systemOnline == false && online == true;
    _systemOnline = online;
    const bool wasOnline = _online;
    _updateOnline();
    // Only when _online stayed true: if it flipped to true, _updateOnline has already triggered
    // NetworkBack. Example: the kernel view stays online while reachability goes Disconnected,
    // then Online.
    if (cameBack && wasOnline && _online)
        _trigger(Reason::NetworkBack);
}

void WakeMonitor::_updateOnline()
{
    // Example: kernel view online, reachability Disconnected gives online; no kernel view and
    // reachability Unknown gives true.
    const bool online = _kernelOnline.value_or(_systemOnline.value_or(true));
    if (online == _online)
        return;
    _online = online;
    consoleLine(online ? QStringLiteral("🌐 网络可用") : QStringLiteral("📴 网络不可用"));
    Q_EMIT onlineChanged(online);
    if (online)
        _trigger(Reason::NetworkBack);
}

// ---- resume ---------------------------------------------------------------------------------

void WakeMonitor::_onPrepareForSleep(bool goingToSleep)
{
    // Logind sends true before sleeping and false after waking; only the wake counts.
    if (goingToSleep)
        return;
    _restartClockCheck(); // the sleep is accounted for; the clock check must not report it again
    _trigger(Reason::Resumed);
}

void WakeMonitor::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    if (active)
        _restartClockCheck();
    else
        _clockTimer.stop();
}

void WakeMonitor::setClockCheckIntervalMs(int ms)
{
    // A very coarse timer fires on whole seconds: a sub-second interval could wait up to a second.
    _clockTimer.setTimerType(ms < 1000 ? Qt::CoarseTimer : Qt::VeryCoarseTimer);
    _clockTimer.setInterval(ms);
    if (_active)
        _restartClockCheck();
}

void WakeMonitor::_restartClockCheck()
{
    // Both clocks restart together, so the next check compares spans of the same start.
    _monotonic.start();
    _wallAtStart = Clock::nowMs();
    if (_active)
        _clockTimer.start();
}

void WakeMonitor::_checkClock()
{
    // restart() returns the monotonic span since the last check; on Linux that clock stands still
    // during a suspend. Example: a 10 s interval across 5 minutes asleep gives wall 310000,
    // monotonic 10000, a gap of 300000 ms, a resume if above kSleepGapMs.
    const qint64 monotonic = _monotonic.restart();
    const qint64 now = Clock::nowMs();
    const qint64 wall = now - _wallAtStart;
    _wallAtStart = now;
    // A wall clock set back, or forward by a little, is no sleep.
    if (wall - monotonic > kSleepGapMs)
        _trigger(Reason::Resumed);
}

void WakeMonitor::_trigger(Reason reason)
{
    // Offline there is nothing to reach; the network's return acts instead.
    if (!_online)
        return;
    // Several causes close together, such as a resume followed by the network's return, yield one
    // awake; suppressed triggers do not restart the window.
    if (_sinceLastAwake.isValid() && _sinceLastAwake.elapsed() < _collapseWindowMs)
        return;
    _sinceLastAwake.start();
    consoleLine(reasonText(reason));
    Q_EMIT awake(reason);
}

} // namespace zv
