#pragma once

#include "platform/console.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// One way to run and guard a coroutine (QCoro 0.8):
// - start*(): a task nobody awaits. QCoro swallows what such a task throws, so every start names
//   what happens to a failure: a handler, a console line, or an explicit "ignored".
// - awaitFor(): await a task for at most a time; one that overruns goes on by itself, holding
//   only shared state, never the caller's frame.
// - Gate + wait(): a one-shot signal held by shared_ptr, so a waiter never outlives what it waits on.
// - Lifetime: whether an owner still exists after a suspension (QPointer does this for QObjects
//   once their destructor has ended; Lifetime also covers the destructor's own body).
// - runFor(): drive a task in a local event loop, bounded (only where the main loop has ended).
namespace zv::tasks {

// A failure's text: std::exception::what() as UTF-8, else "未知错误".
QString whatText(std::exception_ptr failure);

using FailureHandler = std::function<void(std::exception_ptr)>;
using Describe = QString (*)(std::exception_ptr);

// The value a timed wait yields: for a void task whether it ended in time, else the value if it did.
template<typename T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// How a started task ended: its failure, or (non-void) its value.
template<typename T>
struct Outcome
{
    std::optional<T> value;
    std::exception_ptr failure;
};
template<>
struct Outcome<void>
{
    std::exception_ptr failure;
};

// Opened once; everyone waiting then resumes from the event loop. Waiters hold it by shared_ptr,
// so it outlives its owner, and an owner that goes away opens it to let them end.
class Gate : public QObject
{
    Q_OBJECT
public:
    bool isOpen() const { return _open; }
    void open();

Q_SIGNALS:
    void opened();

private:
    bool _open = false;
};

// Until the gate opens (true) or the time-out passes first (false); the wait holds the gate.
QCoro::Task<bool> wait(std::shared_ptr<Gate> gate, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Held by an owner; a coroutine takes a watch before its first co_await and checks it after each.
// It reads false from the moment the owner calls end() (its destructor does at the latest).
class Lifetime
{
public:
    class Watch
    {
    public:
        explicit operator bool() const { return *_flag; }

    private:
        friend class Lifetime;
        explicit Watch(std::shared_ptr<const bool> flag) : _flag(std::move(flag)) {}
        std::shared_ptr<const bool> _flag;
    };

    Lifetime() = default;
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;
    ~Lifetime() { end(); }

    void end() { *_flag = false; }
    Watch watch() const { return Watch(_flag); }

private:
    std::shared_ptr<bool> _flag = std::make_shared<bool>(true);
};

namespace detail {
// Where an awaited task's result lands; shared, because the task may end after the waiter left.
template<typename T>
struct Landing
{
    Outcome<T> outcome;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

template<typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<Landing<T>> landing)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            landing->outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        landing->outcome.failure = std::current_exception();
    }
    landing->gate->open();
}

template<typename T>
std::shared_ptr<Landing<T>> launch(QCoro::Task<T> task)
{
    auto landing = std::make_shared<Landing<T>>();
    runInto(std::move(task), landing); // goes on by itself
    return landing;
}

template<typename T>
Timed<T> take(Landing<T> &landing)
{
    if (landing.outcome.failure)
        std::rethrow_exception(landing.outcome.failure);
    if constexpr (std::is_void_v<T>)
        return true;
    else
        return std::move(landing.outcome.value);
}
} // namespace detail

// Runs the task to its end with nobody awaiting it; what it throws goes to onFailure, once.
template<typename T>
void start(QCoro::Task<T> task, FailureHandler onFailure)
{
    [](QCoro::Task<T> task, FailureHandler onFailure) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            if (onFailure)
                onFailure(std::current_exception());
        }
    }(std::move(task), std::move(onFailure));
}

// The same, a failure logged as one console line: prefix + describe(failure).
template<typename T>
void start(QCoro::Task<T> task, QString failurePrefix, Describe describe = whatText)
{
    start(std::move(task), [prefix = std::move(failurePrefix), describe](std::exception_ptr failure) {
        consoleLine(prefix + describe(failure));
    });
}

// The same, for a task whose failure is of no consequence (it is dropped on purpose).
template<typename T>
void startIgnoringFailure(QCoro::Task<T> task)
{
    start(std::move(task), FailureHandler([](std::exception_ptr) {}));
}

// Runs the task; once it ends, and only if context still exists, onDone(Outcome<T>) runs.
template<typename T, typename Fn>
void startThen(QCoro::Task<T> task, QObject *context, Fn onDone)
{
    [](QCoro::Task<T> task, QPointer<QObject> context, Fn onDone) -> QCoro::Task<> {
        Outcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                outcome.value.emplace(co_await std::move(task));
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        if (context)
            onDone(std::move(outcome));
    }(std::move(task), QPointer<QObject>(context), std::move(onDone));
}

// Awaits the task for at most `timeout`. Past it: false / nullopt, and the task goes on by itself
// with its result dropped. What it throws in time is rethrown here.
template<typename T>
QCoro::Task<Timed<T>> awaitFor(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    const auto landing = detail::launch(std::move(task));
    if (!co_await wait(landing->gate, timeout)) {
        if constexpr (std::is_void_v<T>)
            co_return false;
        else
            co_return std::nullopt;
    }
    co_return detail::take(*landing);
}

// Drives the task in a local event loop for at most `timeout`: only where the main loop has
// ended (the quit path) or in tests. Past it: false / nullopt, the task left to go on.
template<typename T>
Timed<T> runFor(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    const auto landing = detail::launch(std::move(task));
    if (!landing->gate->isOpen()) {
        QEventLoop loop;
        QObject::connect(landing->gate.get(), &Gate::opened, &loop, &QEventLoop::quit);
        // A timer of its own: a single shot would stay registered after the task has ended.
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(timeout);
        loop.exec();
    }
    if (!landing->gate->isOpen()) {
        if constexpr (std::is_void_v<T>)
            return false;
        else
            return std::nullopt;
    }
    return detail::take(*landing);
}

} // namespace zv::tasks
