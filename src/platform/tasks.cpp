#include "platform/tasks.h"

#include <QCoroSignal>

namespace zv::tasks {

QString whatText(std::exception_ptr failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("未知错误");
}

void Gate::open()
{
    if (_open)
        return;
    _open = true;
    Q_EMIT opened();
}

QCoro::Task<bool> wait(std::shared_ptr<Gate> gate, std::optional<std::chrono::milliseconds> timeout)
{
    if (gate->isOpen())
        co_return true;
    // QCoro resumes through a queued call on the gate, which this frame keeps alive until then.
    co_await qCoro(gate.get(), &Gate::opened, timeout.value_or(std::chrono::milliseconds(-1)));
    co_return gate->isOpen();
}

} // namespace zv::tasks
