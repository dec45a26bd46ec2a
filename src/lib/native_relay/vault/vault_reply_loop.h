#pragma once

#include <QEventLoop>

#include <cstdint>

namespace vorlen::native {

// The local event loop a block request waits in, on the thread that owns its reply.
//
// Qt's HTTP thread asks the reply's thread for every 16 KiB of an upload body and waits for
// it to take each read buffer of a download, so a fast block moves in thousands of steps,
// each a sleep and a wake-up of this thread; on a fast link those wake-ups, not the link,
// bound a block. While the steps come quickly this loop looks for the next one for a short
// while before it sleeps. One step that keeps it waiting longer puts it back to sleeping at
// once, so a slow link costs no more CPU than a plain event loop.
class VaultReplyLoop
{
public:
    // How long the loop looks for the next step before it sleeps, and the longest sleep after
    // which it looks again.
    static constexpr std::int64_t quick_step_ns = 200'000;

    // The object to connect the reply's and timers' signals to, as with a QEventLoop.
    QObject *context() { return &loop_; }
    // Ends `exec` once the events being handled are done; safe from any handler.
    void quit() { quit_ = true; }
    [[nodiscard]] bool quitting() const { return quit_; }

    // Handles this thread's events until `quit`; returns at once when it was already called.
    void exec();

    // The times `exec` slept waiting for an event.
    [[nodiscard]] std::uint64_t sleeps() const { return sleeps_; }

private:
    QEventLoop loop_;
    bool quit_ = false;
    std::uint64_t sleeps_ = 0;
};

} // namespace vorlen::native
