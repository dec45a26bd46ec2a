#pragma once

#include "native_relay/governor/transfer_resources_p.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vf::test_support {

// Holds every governor worker that has just posted a stage's completion, at the point where it
// lets go of its own part in the stage, until opened. Destroying the gate opens it; declare it
// after the governor so that the governor never waits for a held worker.
class CompletionGate
{
public:
    CompletionGate() : state_(std::make_shared<State>())
    {
        vorlen::native::transfer_resource_detail::set_completion_posted_hook([s = state_] {
            std::unique_lock lock(s->mutex);
            ++s->held;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->open; });
            --s->held;
            s->changed.notify_all();
        });
    }
    ~CompletionGate()
    {
        vorlen::native::transfer_resource_detail::set_completion_posted_hook({});
        open();
    }
    CompletionGate(const CompletionGate &) = delete;
    CompletionGate &operator=(const CompletionGate &) = delete;

    int held() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }

    void open()
    {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

    // Opens the gate and blocks until every held worker has gone on.
    void open_and_wait()
    {
        open();
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->held == 0; });
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace vf::test_support
