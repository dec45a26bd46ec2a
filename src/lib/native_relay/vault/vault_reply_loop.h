#pragma once

#include <QEventLoop>

#include <cstdint>
#include <functional>
#include <utility>

namespace vorlen::native {

// The local event loop a block request waits in, on the thread that owns its reply.
//
// Qt's HTTP thread asks the reply's thread for every 16 KiB of an upload body and waits for
// it to take each read buffer of a download, so a fast block moves in thousands of steps,
// each a sleep and a wake-up of this thread; on a fast link those wake-ups, not the link,
// bound a block. While the steps come quickly this loop looks for the next one for a short
// while before it sleeps. One step that keeps it waiting longer puts it back to sleeping at
// once, so a slow link costs no more CPU than a plain event loop; and once a yield shows other
// threads waiting for its CPU it stops looking until the request ends.
class VaultReplyLoop
{
public:
    // How long the loop looks for the next step before it sleeps, and the longest sleep after
    // which it looks again.
    static constexpr std::int64_t quick_step_ns = 200'000;
    // A yield that kept the loop off its CPU longer than this means other threads are waiting
    // for one: the loop then sleeps between steps, as a plain event loop does, until `exec`
    // returns.
    static constexpr std::int64_t yielded_ns = 1'000'000;

    VaultReplyLoop() = default;
    // Tests stand in for the yield between looks, as a busy CPU would answer it.
    explicit VaultReplyLoop(std::function<void()> yield_for_tests)
        : yield_(std::move(yield_for_tests))
    {
    }

    // The object to connect the reply's and timers' signals to, as with a QEventLoop.
    QObject *context() { return &loop_; }
    // Ends `exec` once the events being handled are done; from this thread's handlers only.
    void quit() { quit_ = true; }
    [[nodiscard]] bool quitting() const { return quit_; }

    // Handles this thread's events until `quit`; returns at once when it was already called.
    void exec();

    // The times `exec` slept waiting for an event.
    [[nodiscard]] std::uint64_t sleeps() const { return sleeps_; }
    // A yield showed other threads waiting for a CPU, and `exec` stopped looking.
    [[nodiscard]] bool backed_off() const { return backed_off_; }

private:
    QEventLoop loop_;
    bool quit_ = false;
    std::function<void()> yield_;
    std::uint64_t sleeps_ = 0;
    bool backed_off_ = false;
};

} // namespace vorlen::native
