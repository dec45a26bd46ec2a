/*
 * Runs one source hash on a std::thread of its own and shows its state through a record that both
 * sides hold. The thread builds the operation, pumps it to the end and stores a result or an
 * exception, then sets done under the mutex. Callers poll or wait on that record; destruction asks
 * for a cancel and waits for done before it joins.
 */
#include "native_relay/files/transfer_source_hash_thread.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace vorlen::native {

namespace {

// How long the hash's thread waits when a pump found nothing to do; it wakes as soon as the
// step or read it waits on is done.
constexpr std::chrono::milliseconds kIdleWait {1};

} // namespace

struct TransferSourceHashThread::Shared
{
    std::atomic_bool abandon {false};
    std::atomic_bool waiting {false};
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    // The mutex guards done, result and failure; they are written together once and don't change
    // after that.
    bool done = false;
    std::optional<TransferSourceHashResult> result;
    std::exception_ptr failure;
};

TransferSourceHashThread::TransferSourceHashThread(TransferSourceHashRequest request)
    : s(std::make_shared<Shared>())
    , governor(request.resources)
{
    request.waiting_for_memory_changed = {};
    // A stop asked of the starting thread still stops the hash, as it would on that thread.
    QThread *const starter = QThread::currentThread();
    // The starter is looked up outside the lambda, since inside it currentThread() would be the
    // hash's own thread. An empty should_stop counts as no stop.
    request.should_stop = [starter, asked = std::move(request.should_stop)] {
        return starter->isInterruptionRequested() || (asked && asked());
    };
    thread = std::thread([shared = s, request = std::move(request)]() mutable {
        std::optional<TransferSourceHashResult> result;
        std::exception_ptr failure;
        try {
            TransferSourceHashOperation operation(std::move(request));
            bool cancelled = false;
            while (!operation.finished()) {
                // The cancel is passed on once, and pumping goes on until the operation reports
                // that it has finished.
                if (!cancelled && shared->abandon.load()) {
                    operation.cancel();
                    cancelled = true;
                }
                const bool progressed = operation.pump();
                shared->waiting.store(operation.waiting_for_memory());
                if (!progressed)
                    operation.wait_for_progress(kIdleWait);
            }
            shared->waiting.store(false);
            result = operation.result();
        } catch (...) {
            failure = std::current_exception();
        }
        // The operation was destroyed when the try block ended, so done also means that its
        // destructor has returned.
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->failure = failure;
        shared->done = true;
        shared->ended.notify_all();
    });
}

TransferSourceHashThread::~TransferSourceHashThread()
{
    s->abandon.store(true);
    // A plain join could hang on the governor's thread: the hash's stages are dispatched there, so
    // each round serves them.
    while (!wait_for(kIdleWait)) {
    }
    thread.join();
}

bool TransferSourceHashThread::finished() const
{
    std::lock_guard lock(s->mutex);
    return s->done;
}

bool TransferSourceHashThread::waiting_for_memory() const
{
    return s->waiting.load();
}

bool TransferSourceHashThread::wait_for(std::chrono::milliseconds limit) const
{
    const auto resources = governor.lock();
    if (resources && resources->thread() == QThread::currentThread())
        resources->service_pending();
    std::unique_lock lock(s->mutex);
    // The predicate is tested before sleeping, so a hash that has already ended returns true at
    // once.
    return s->ended.wait_for(lock, limit, [this] { return s->done; });
}

TransferSourceHashResult TransferSourceHashThread::result() const
{
    std::lock_guard lock(s->mutex);
    if (!s->done)
        throw std::logic_error("Source hash result requires settled work.");
    if (s->failure)
        std::rethrow_exception(s->failure);
    return *s->result;
}

} // namespace vorlen::native
