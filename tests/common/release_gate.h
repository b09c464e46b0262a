#pragma once

#include <QObject>

namespace zv::test {

// Something a coroutine waits on until the test releases it. A signal of our own: QCoro's queued
// wait on one of Qt's private signals (objectNameChanged, timeout) hands its slot a null reference.
class ReleaseGate : public QObject
{
    Q_OBJECT
public:
    void release() { Q_EMIT released(); }

Q_SIGNALS:
    void released();
};

} // namespace zv::test
