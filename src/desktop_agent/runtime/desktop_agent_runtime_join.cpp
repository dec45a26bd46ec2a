/*
 * Lets one thread run work on another and wait for it without a deadlock, by servicing the
 * transfer governor during the wait. The posted call and the waiter share a small state machine
 * that decides whether the call runs or is cancelled, and that hands back its exception. The
 * thread exit class uses the same servicing wait for the end of the thread itself.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_join.h"

#include "native_relay/governor/transfer_resources.h"

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

namespace vorlen::desktop::agent_detail {

namespace {

// Pending leads either to Running and then Finished, or to Cancelled; the last two are final.
enum CallState : int { Pending = 0, Running = 1, Finished = 2, Cancelled = 3 };

// Shared by the waiter and the posted call; only compare-and-exchange from Pending moves
// it on, so the call runs at most once and a cancelled call never runs.
struct RuntimeCall
{
    std::atomic_int state{Pending};
    std::function<void()> operation;
    std::exception_ptr exception;
};

// The sleep limits polling to about once per millisecond while the operation runs.
void service_while_waiting(vorlen::native::TransferResources *transfer_resources)
{
    if (transfer_resources)
        transfer_resources->service_pending();
    QThread::msleep(1);
}

} // namespace

bool agent_join_runtime_operation(QObject *context, std::function<void()> operation,
                                  vorlen::native::TransferResources *transfer_resources)
{
    // A governor worker waiting here could hold the very completion the runtime needs.
    if (vorlen::native::TransferResources::is_execution_worker())
        throw std::logic_error("Shared transfer workers cannot wait for the Agent runtime.");
    if (transfer_resources && transfer_resources->thread() != QThread::currentThread())
        throw std::logic_error("Agent runtime joins require the transfer governor's owning thread.");
    if (!operation || !context)
        return false;
    QThread *target = context->thread();
    if (!target)
        return false;
    if (target == QThread::currentThread()) {
        operation();
        return true;
    }

    // Shared ownership is needed because the queued lambda can outlive this function after a
    // cancellation.
    auto call = std::make_shared<RuntimeCall>();
    call->operation = std::move(operation);
    const bool posted = QMetaObject::invokeMethod(
        context,
        [call] {
            int expected = Pending;
            if (!call->state.compare_exchange_strong(expected, Running))
                return;
            try {
                call->operation();
            } catch (...) {
                call->exception = std::current_exception();
            }
            // Destroys the captures on the target thread before Finished is visible, so the waiter
            // cannot return while they still refer to its stack. The exception is stored before
            // that point for the same reason.
            call->operation = {};
            call->state.store(Finished);
        },
        Qt::QueuedConnection);
    if (!posted)
        return false;

    // Finished is tested first, so a result counts even if the thread has stopped since.
    for (;;) {
        if (call->state.load() == Finished) {
            if (call->exception)
                std::rethrow_exception(call->exception);
            return true;
        }
        // Fresh on each pass, because a failed exchange overwrites it. If the thread is down but
        // the exchange fails, the call had already started and the loop goes on to collect its
        // result. A thread that was never started is not running either, so the call is cancelled
        // at once.
        int expected = Pending;
        if (target->isRunning() || !call->state.compare_exchange_strong(expected, Cancelled)) {
            service_while_waiting(transfer_resources);
            continue;
        }
        // The thread stopped with the call still queued.
        call->operation = {};
        return false;
    }
}

AgentRuntimeThreadExit::AgentRuntimeThreadExit(QThread &thread)
    : thread_(thread)
{
    if (thread.isRunning() || thread.isFinished())
        throw std::logic_error("Native thread custody must be installed before its original start.");
}

// Does not ask the thread to end: its loop must already have been told to quit, or this waits
// without limit. A thread that never started counts as finished, so the wait returns immediately.
void AgentRuntimeThreadExit::join(vorlen::native::TransferResources *transfer_resources)
{
    if (QThread::currentThread() == &thread_ || vorlen::native::TransferResources::is_execution_worker()
        || (transfer_resources && transfer_resources->thread() != QThread::currentThread()))
        throw std::logic_error("Runtime thread joins require the waiting governor owner.");
    while (!thread_.wait(1)) {
        if (transfer_resources)
            transfer_resources->service_pending();
    }
}

} // namespace vorlen::desktop::agent_detail
