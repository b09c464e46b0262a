#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>

namespace zv::test {

// Runs a task to its end in a nested event loop and rethrows its exception. (QCoro::waitFor
// of QCoro 0.8 never returns when the task throws.) A task still running after timeoutMs
// aborts the test process: its frame refers to this function's locals.
template<typename T>
T await(QCoro::Task<T> task, int timeoutMs = 60000)
{
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        // A timer of its own rather than a single shot, which would stay registered (and wake the
        // thread) for its whole duration after the task has ended.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
            if (!done)
                qFatal("zv::test::await: task still running after %d ms", timeoutMs);
        });
        watchdog.start(timeoutMs);
        loop.exec();
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace zv::test
