/*
 * Turns calls on the session's thread into steps that run on the governor's IO pool against one
 * TransferFileIo. Each file operation wraps its work in a Step and gives it to submit, which first
 * reserves the close and then queues the step with a completion that hands the result to the
 * callback. Steps share a State held by shared_ptr instead of the session itself. An open or
 * attach comes first, once, and later steps find the file in State::io. request_close ends the
 * intake and may leave a final operation, which the reserved close runs before it shuts the file.
 */
#include "native_relay/files/transfer_file_session.h"

#include "native_relay/files/relay_file_sync.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <chrono>
#include <stdexcept>

namespace vorlen::native {

namespace {

// Used when a step fails without a text of its own or throws, so a failed result built by submit
// has something to show.
const char operation_failed[] = "The transfer file operation failed.";

// Decides ok as well as size: a size that cannot be read fails the step and leaves -1. It sets ok
// without looking at its old value, so callers must have done their own checks before.
void take_size(TransferFileSession::State &state, TransferFileResult &result, QString *error)
{
    const auto size = state.io->size(error);
    result.size = size.value_or(-1);
    result.ok = size.has_value();
}

// Leaves ok alone, so the caller chooses whether a missing content identity is a failure: write
// and write_gather say it is, while read, inspect, resize and attach do not.
void add_identity(TransferFileSession::State &state, TransferFileResult &result)
{
    result.content_identity = state.io->content_identity();
}

// Syncing a file does not promise that its name in the folder survives a crash; that takes a sync
// of the folder too.
bool sync_parent_of(TransferFileSession::State &state)
{
    return desktop::relay::detail::relay_sync_parent_directory(state.io->path());
}

} // namespace

TransferFileSession::TransferFileSession(std::shared_ptr<TransferResources> resources,
    QObject *parent)
    : QObject(parent)
    , resources_(std::move(resources))
{
    if (!resources_)
        throw std::invalid_argument("A transfer file session requires shared resources.");
    state_ = std::make_shared<State>();
    // An owner_ that comes back null is not an error here; ensure_retirement later answers
    // unavailable for it.
    owner_ = resources_->register_owner(this, 256);
}

TransferFileSession::~TransferFileSession() = default;

bool TransferFileSession::on_own_thread() const
{
    return QThread::currentThread() == thread();
}

// Names the reason after the governor has said no: a closed, stopped or ownerless session is
// unavailable, anything else is busy and may be tried again.
TransferFileSubmitStatus TransferFileSession::refusal() const
{
    if (close_requested_ || !owner_ || owner_->stopped() || resources_->snapshot().closed)
        return TransferFileSubmitStatus::unavailable;
    return TransferFileSubmitStatus::busy;
}

// Reserves the close before the first operation is queued, so a session that has work also has its
// close in hand and request_close only needs to trigger it. A failed reservation queues nothing,
// and the next submit tries again.
TransferFileSubmitStatus TransferFileSession::ensure_retirement()
{
    if (close_requested_ || !owner_ || owner_->stopped() || resources_->snapshot().closed)
        return TransferFileSubmitStatus::unavailable;
    if (retirement_)
        return TransferFileSubmitStatus::accepted;
    // The close: after every queued operation, with the final operation when one was stored.
    retirement_ = resources_->reserve_retirement(owner_, [state = state_] {
        State &s = *state;
        FinalOperation final_operation;
        {
            // request_close stores the final operation under this same mutex and looks at
            // finishing first, so an operation either arrives before this point and is picked up,
            // or its caller learns that it came too late.
            std::lock_guard lock(s.mutex);
            s.finishing = true;
            final_operation = std::move(s.final_operation);
        }
        TransferFileResult &result = s.close_result;
        result.ok = false;
        // Starts from the session's first failure. The texts of later trouble are filled in only
        // where this is still empty, so the earliest cause is the one reported.
        result.error = s.failure;
        // A lambda, so that a failed finalization can leave early and still reach the close of the
        // file below.
        [&] {
            if (final_operation) {
                if (!s.io) {
                    if (result.error.isEmpty())
                        result.error = QString::fromLatin1("The transfer file is unavailable for finalization.");
                    return;
                }
                // After an earlier failure the final operation is skipped, but the file is still
                // closed and ok ends up false.
                if (!s.failed) {
                    bool done = false;
                    try {
                        done = final_operation(*s.io, &result.error);
                    } catch (...) {
                        if (result.error.isEmpty())
                            result.error = QString::fromLatin1(operation_failed);
                    }
                    // ok is still false here, so a close that goes well afterwards cannot turn a
                    // failed finalization into a success.
                    if (!done)
                        return;
                }
            }
            if (s.io) {
                QString text;
                if (!s.io->close(&text)) {
                    if (result.error.isEmpty())
                        result.error = text;
                    return;
                }
            }
            result.ok = !s.failed;
            if (result.ok)
                result.error.clear();
        }();
        // Reached on each path that has a file, including the one that left before closing it. An
        // error here also takes back an ok set above.
        if (s.io) {
            QString text;
            if (!s.io->close(&text)) {
                result.ok = false;
                if (result.error.isEmpty())
                    result.error = text;
            }
            s.io.reset();
        }
    }, {});
    return retirement_ ? TransferFileSubmitStatus::accepted : refusal();
}

// Builds the two functions given to the governor: the work, which touches State, and the
// completion, which passes the result on. Both hold the same result object, so the callback sees
// what the step wrote. The first failed step marks the session as failed, and later steps are
// skipped instead of working on a file whose contents are in doubt.
TransferFileSubmitStatus TransferFileSession::submit(Step step, bool measure, Callback callback,
    std::shared_ptr<const void> keepalive)
{
    if (!on_own_thread())
        return TransferFileSubmitStatus::unavailable;
    const TransferFileSubmitStatus ensured = ensure_retirement();
    if (ensured != TransferFileSubmitStatus::accepted)
        return ensured;
    auto result = std::make_shared<TransferFileResult>();
    TransferStageWork work = [state = state_, result, step = std::move(step), measure](
                                 const std::atomic_bool &) {
        State &s = *state;
        TransferFileResult &r = *result;
        QElapsedTimer timer;
        if (measure)
            timer.start();
        // Taken inside the work, so completed_at marks the end of the file operation and not the
        // later delivery of the callback.
        const auto stamp = [&] {
            r.completed_at = std::chrono::steady_clock::now();
            if (measure)
                r.elapsed_ms = timer.elapsed();
        };
        const auto record_failure = [&](const QString &text) {
            if (!s.failed) {
                s.failed = true;
                s.failure = text.isEmpty() ? QString::fromLatin1(operation_failed) : text;
            }
            r.error = s.failure;
        };
        if (s.failed) {
            r.error = s.failure;
            stamp();
            return;
        }
        try {
            step(s, r);
        } catch (...) {
            r.ok = false;
            record_failure(QString());
            stamp();
            throw;
        }
        // ok starts as false, so a step reports failure simply by returning early; an empty text
        // is replaced by the general one.
        if (!r.ok)
            record_failure(r.error);
        stamp();
    };
    // keepalive is captured only to be held: the memory behind the buffers has to outlive the
    // work, and the completion comes after it.
    TransferStageCompletion completion = [result, callback = std::move(callback),
                                             keepalive = std::move(keepalive)](std::exception_ptr thrown) {
        if (thrown) {
            result->ok = false;
            result->error = QString::fromLatin1(operation_failed);
        }
        if (callback)
            callback(std::move(*result));
    };
    if (!resources_->submit_io(owner_, owner_, std::move(work), std::move(completion)))
        return refusal();
    return TransferFileSubmitStatus::accepted;
}

// prepare runs inside the step and not in this call; if it returns nothing, the step fails with
// the text it gave. opened_ is set as soon as the step is accepted, so a busy answer may be
// repeated, but a file that then fails to open cannot be replaced in this session.
TransferFileSubmitStatus TransferFileSession::open(Prepare prepare, Callback callback)
{
    if (opened_ || !prepare || !on_own_thread())
        return TransferFileSubmitStatus::unavailable;
    const auto status = submit([prepare = std::move(prepare)](State &s, TransferFileResult &r) {
        const auto request = prepare(&r.error);
        if (!request)
            return;
        s.io = TransferFileIo::open(request->path, request->mode, &r.error,
            request->creation_receipt);
        if (!s.io)
            return;
        r.identity = s.io->identity();
        r.path = s.io->path();
        take_size(s, r, &r.error);
    }, false, std::move(callback));
    if (status == TransferFileSubmitStatus::accepted)
        opened_ = true;
    return status;
}

// The calling thread must be both the session's and the file's. A failed duplication is not
// returned as a status: it travels into the step, fails the session there and arrives through the
// callback.
TransferFileSubmitStatus TransferFileSession::attach_certified_file(const QFile &file,
    const QString &path, Callback callback, bool with_identity)
{
    if (!on_own_thread() || QThread::currentThread() != file.thread() || opened_)
        return TransferFileSubmitStatus::unavailable;
    // Asked before the duplication, so that an unavailable session takes no descriptor.
    const TransferFileSubmitStatus ensured = ensure_retirement();
    if (ensured != TransferFileSubmitStatus::accepted)
        return ensured;
    // The descriptor must be taken here, where the caller's file lives.
    QString failure;
    // std::function needs a copyable callable and unique_ptr cannot be copied, so it sits inside a
    // shared_ptr.
    auto duplicated = std::make_shared<std::unique_ptr<TransferFileIo>>(
        TransferFileIo::duplicate_certified(file, path, &failure));
    const bool writable = (file.openMode() & QIODevice::WriteOnly) != 0;
    const auto status = submit(
        [duplicated, failure, writable, with_identity](State &s, TransferFileResult &r) {
            if (!*duplicated) {
                r.error = failure;
                return;
            }
            s.io = std::move(*duplicated);
            // What was written before the hand-over may still be in the cache, so a writable file
            // and its folder are synced before the attach reports ok.
            if (writable) {
                if (!s.io->sync(&r.error))
                    return;
                if (!sync_parent_of(s)) {
                    r.error = QString::fromLatin1("Could not durably attach the transfer file.");
                    return;
                }
            }
            r.identity = s.io->identity();
            r.path = s.io->path();
            take_size(s, r, &r.error);
            if (r.ok && with_identity)
                add_identity(s, r);
        },
        false, std::move(callback));
    if (status == TransferFileSubmitStatus::accepted)
        opened_ = true;
    return status;
}

// A path that no longer leads to the held file fails the step and with it the whole session, so
// reads and writes queued after it are skipped.
TransferFileSubmitStatus TransferFileSession::inspect(Callback callback, bool with_identity)
{
    return submit([with_identity](State &s, TransferFileResult &r) {
        if (!s.io || !s.io->matches_path(&r.error))
            return;
        take_size(s, r, &r.error);
        if (r.ok && with_identity)
            add_identity(s, r);
        r.identity = s.io->identity();
    }, false, std::move(callback));
}

TransferFileSubmitStatus TransferFileSession::hint_size(std::int64_t size)
{
    return submit([size](State &s, TransferFileResult &r) {
        if (s.io)
            s.io->set_extent_hint(size);
        r.ok = true;
    }, false, {});
}

TransferFileSubmitStatus TransferFileSession::read(std::int64_t offset, std::int64_t length,
    std::shared_ptr<TransferMemoryReservation> reservation, Callback callback,
    bool with_identity, std::uint64_t region_offset)
{
    // The reservation is moved on into the read, so the step has to be mutable and serves a single
    // run.
    return submit([offset, length, reservation = std::move(reservation), with_identity,
                      region_offset](State &s, TransferFileResult &r) mutable {
        if (!s.io)
            return;
        r.buffer = s.io->read(offset, length, std::move(reservation), &r.error, region_offset);
        r.ok = r.buffer.has_value();
        if (r.ok && with_identity)
            add_identity(s, r);
    }, false, std::move(callback));
}

// The order is data, identity, folder: the identity is taken after the write so that it describes
// the file as written, and the folder is synced only when the rest held. With with_identity, an
// identity that cannot be read fails the write although the bytes were already written.
TransferFileSubmitStatus TransferFileSession::write(std::int64_t offset, TransferFileBuffer buffer,
    Callback callback, bool measure, bool sync_parent, bool with_identity)
{
    return submit([offset, buffer = std::move(buffer), sync_parent, with_identity](
                      State &s, TransferFileResult &r) {
        if (!s.io || !s.io->write_durable(offset, buffer, &r.error))
            return;
        r.ok = true;
        if (with_identity) {
            add_identity(s, r);
            r.ok = r.content_identity.has_value();
        }
        if (r.ok && sync_parent && !sync_parent_of(s)) {
            r.ok = false;
            r.error = QString::fromLatin1("Could not durably save the transfer directory.");
        }
    }, measure, std::move(callback));
}

TransferFileSubmitStatus TransferFileSession::write_gather(std::int64_t offset,
    QList<TransferFileBuffer> buffers, std::shared_ptr<const void> batch_keepalive,
    Callback callback, bool measure, bool sync_parent, bool with_identity)
{
    // Refused before anything is queued, so an empty batch, nine buffers or a missing keepalive
    // does not fail the session.
    if (!batch_keepalive || buffers.isEmpty() || buffers.size() > 8)
        return TransferFileSubmitStatus::unavailable;
    return submit([offset, buffers = std::move(buffers), sync_parent, with_identity](
                      State &s, TransferFileResult &r) {
        if (!s.io || !s.io->write_gather_durable(offset, buffers, &r.error, &r.gather))
            return;
        r.ok = true;
        if (with_identity) {
            add_identity(s, r);
            r.ok = r.content_identity.has_value();
        }
        if (r.ok && sync_parent) {
            // Counted before the outcome is known, so a failed folder sync is included.
            ++r.gather.parent_sync_operations;
            const auto began = std::chrono::steady_clock::now();
            const bool parent_synced = sync_parent_of(s);
            r.gather.parent_sync_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - began).count();
            if (!parent_synced) {
                r.ok = false;
                r.error = QString::fromLatin1("Could not durably save the transfer directory.");
            }
        }
    }, measure, std::move(callback), std::move(batch_keepalive));
}

// With expected_identity the resize is conditional. The comparison happens in the same step, just
// before the size changes, so no other step of this session can come between. A missing file or an
// unreadable identity counts as a mismatch.
TransferFileSubmitStatus TransferFileSession::resize(std::int64_t size, Callback callback,
    bool with_identity, std::optional<RelayCommitFileIdentity> expected_identity)
{
    return submit([size, with_identity, expected_identity](State &s, TransferFileResult &r) {
        if (expected_identity) {
            const auto now = s.io ? s.io->content_identity() : std::nullopt;
            if (!now || !(*now == *expected_identity)) {
                r.error = QString::fromLatin1("The saved Zazuv prefix changed before recovery.");
                return;
            }
        }
        if (!s.io)
            return;
        r.ok = s.io->resize_durable(size, &r.error);
        r.size = r.ok ? size : -1;
        if (r.ok && with_identity)
            add_identity(s, r);
    }, false, std::move(callback));
}

// Only the first call counts; later ones return false. A final operation given when no open or
// attach was accepted also returns false, yet it is stored, so the close itself fails as well.
bool TransferFileSession::request_close(FinalOperation final_operation)
{
    if (close_requested_)
        return false;
    close_requested_ = true;
    if (!retirement_) {
        // Nothing was ever queued: there is no file, so only a close without work succeeds.
        state_->close_result.ok = !final_operation;
        return state_->close_result.ok;
    }
    bool stored = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->finishing && !resources_->snapshot().closed && owner_ && !owner_->stopped()) {
            stored = final_operation ? opened_ : true;
            state_->final_operation = std::move(final_operation);
        }
    }
    // Requested outside the lock, because the close takes the same mutex, and also when nothing
    // was stored, so the file does not stay open.
    retirement_->request();
    return stored;
}

bool TransferFileSession::available() const
{
    return !close_requested_ && owner_ && !owner_->stopped() && !resources_->snapshot().closed;
}

bool TransferFileSession::idle() const
{
    return !owner_ || owner_->idle();
}

// A session that never reserved a retirement is settled by request_close itself.
bool TransferFileSession::settled() const
{
    return close_requested_ && (!retirement_ || retirement_->settled());
}

std::optional<TransferFileResult> TransferFileSession::close_result() const
{
    // Before that, the close may still be writing close_result on another thread.
    if (!settled())
        return std::nullopt;
    return state_->close_result;
}

} // namespace vorlen::native
