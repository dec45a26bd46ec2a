#pragma once

#include <QObject>
#include <QThread>

#include <functional>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

// Runs `operation` on the thread of `context` and waits for it; inline when that is the
// calling thread. False when it could not run: empty operation, no thread, or the thread
// stopped before the call started (the call is then cancelled and never runs). An exception
// thrown by the operation reaches the caller unchanged. While it waits it services
// `transfer_resources`, whose completions work on the runtime thread may be waiting for;
// throws std::logic_error on a governor worker or off the governor's thread.
bool agent_join_runtime_operation(QObject *context, std::function<void()> operation,
                                  vorlen::native::TransferResources *transfer_resources = nullptr);

// Custody of the runtime thread from before its start, so the main thread can wait for its
// end from one place.
class AgentRuntimeThreadExit
{
public:
    // Throws std::logic_error for a thread that has already started or finished.
    explicit AgentRuntimeThreadExit(QThread &thread);

    // Waits until the thread has finished, servicing `transfer_resources` meanwhile; throws
    // std::logic_error on the thread itself, on a governor worker or off the governor's thread.
    void join(vorlen::native::TransferResources *transfer_resources = nullptr);

private:
    QThread &thread_;
};

} // namespace vorlen::desktop::agent_detail
