#pragma once

#include "platform/simulated_tunnel.h"

#include <QTimer>

namespace zv::test {

// Traffic through a simulated tunnel: its byte counters grow on a short timer while this lives,
// so the speed panel has something to measure.
class TrafficFeed
{
public:
    TrafficFeed(SimulatedTunnel &tunnel, quint64 receivedPerTick, quint64 sentPerTick, int tickMs = 10)
    {
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this, &tunnel, receivedPerTick, sentPerTick] {
            _received += receivedPerTick;
            _sent += sentPerTick;
            tunnel.setTransferCounters(_received, _sent);
        });
        _timer.start(tickMs);
    }

private:
    QTimer _timer;
    quint64 _received = 0;
    quint64 _sent = 0;
};

} // namespace zv::test
