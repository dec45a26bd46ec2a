/*
 * Sends the blocks of one file that are not uploaded yet, driving each through read, seal and PUT
 * stages from one loop on the calling thread. Every pass collects finished stages, submits the
 * next ones, commits sent blocks in ascending order and admits new blocks as the window and the
 * memory allow. The loop alone changes the records and the progress totals; stage bodies work on
 * what they captured and hand results back through futures. The shared stop object ties them
 * together: a pause, a cancel, a changed source or an early exit raises it, and the stages watch
 * it.
 */
#include "native_relay/vault/vault_block_exchange.h"
#include "native_relay/vault/vault_block_put.h"
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_block_storage.h"
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/files/transfer_source_hash_thread.h"
#include "native_relay/vault/vault_upload_support.h"

#include "crypto_hash/digest.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace vorlen::desktop::vault {

using native::TransferIoPolicy;
using native::TransferMemoryReservation;
using native::TransferStageCancelled;
using native::TransferStageScope;
using native::TransferWorkStage;
using native::VaultBlockBuffer;
using native::VaultBlockMemory;
using native::VaultEncryptedBlock;
using native::VaultReadBlock;

namespace {

constexpr qint64 kLargestBlock = 33554432;
constexpr std::uint64_t kReservationOverhead = 1048704;
constexpr std::uint64_t kRetainedBytes = 16384;
constexpr std::uint64_t kCheckpointBytes = 262144;
// Blocks holding their memory at once: two on the wire, or one while the next is read and
// sealed. Reading and sealing a block takes a fraction of its PUT, so a wider window only holds
// more of the file in memory (32 MiB a block) without sending it sooner.
constexpr int kBlocksInFlight = 2;

// What a PUT stage returns. A failed seal is put into the same shape, so both kinds of failure go
// through failed_attempt. A stage that was stopped before it sent anything also leaves `ok` false,
// with an empty error.
struct UploadBlockResult
{
    int block_index = -1;
    qint64 plain_byte_size = 0;
    qint64 cipher_byte_size = 0;
    bool ok = false;
    bool timed_out = false;
    QString error;
};

// A block moves down this list to `uploaded`. A failed seal or PUT sends it to retry_wait instead,
// and from there back to `ready` with the same memory, so it is read from the file again.
enum RecordState : int {
    waiting_for_memory = 0,
    ready = 1,
    reading = 2,
    read = 3,
    encrypting = 4,
    encrypted = 5,
    uploading = 6,
    uploaded = 7,
    retry_wait = 8,
};

// One admitted block, kept from its admission until its commit erases it. Only the loop's thread
// touches it. Stages hold shared pointers of their own, so dropping `plain` or `encrypted` here
// does not free bytes that a running stage still uses.
struct UploadRecord
{
    std::shared_ptr<VaultBlockMemory> memory;
    std::shared_ptr<const VaultBlockBuffer> plain;
    std::shared_ptr<const VaultBlockBuffer> encrypted;
    std::optional<std::future<VaultReadBlock>> read_future;
    std::optional<std::future<VaultEncryptedBlock>> encrypt_future;
    std::optional<std::future<UploadBlockResult>> upload_future;
    VaultUploadTarget target;
    UploadBlockResult result;
    int block_index = 0;
    int attempt = 1;
    qint64 plain_byte_size = 0;
    int state = waiting_for_memory;
    // Set once the reservation has been cut down for a sent block, so that later passes neither
    // repeat the step nor count it as progress again.
    bool retired = false;
};

// Polls without blocking. A stage that was never submitted has no future and counts as not ready.
template <typename T>
bool ready_now(const std::optional<std::future<T>> &future)
{
    return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The optional must hold a future, and callers ask ready_now first because get() would block. The
// optional is emptied before get(), so a stage's exception, which is rethrown here, leaves no
// used-up future behind in the record.
template <typename T>
T take(std::optional<std::future<T>> &future)
{
    auto value = std::move(*future);
    future.reset();
    try {
        return value.get();
    } catch (const std::future_error &) {
        // A stage the governor dropped unrun: the transfer was stopped underneath.
        throw TransferStageCancelled();
    }
}

bool memory_quiet(const UploadRecord &record)
{
    return !record.memory || record.memory->quiet();
}

// A sent block's region goes back as soon as nothing views it, so a block waiting for its
// commit or checkpoint keeps only what it retains, as one without storage does. True once
// the block holds no lent region.
bool give_back_storage(const UploadRecord &record)
{
    if (!record.memory || !native::VaultBlockStorage::lent_to(*record.memory->reservation))
        return true;
    // The order of the two tests matters: giving the region back may unmap it, so nothing may view
    // it by then. False means that a stage or buffer is still alive, and the callers simply ask
    // again on a later pass.
    return memory_quiet(record) && native::VaultBlockStorage::give_back(*record.memory->reservation);
}

qint64 plain_size_of(qint64 file_size, qint64 block_size, int index)
{
    // Widened before the multiplication, so large files do not overflow an int. With a file of 100
    // bytes and blocks of 40, index 0 gives 40, index 2 gives 20, and index 3 gives -20, which the
    // clamp turns into 0.
    const qint64 rest = file_size - static_cast<qint64>(index) * block_size;
    return std::clamp<qint64>(rest, 0, block_size);
}

// Which request the running upload holds.
struct RunningUpload
{
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    VaultPersistUploadProgress persist_progress;
    VaultTransferPriorityGate priority;
    // The saved finalization records the whole file's progress in its own commit.
    bool finalization_saved = false;
};

} // namespace

// Does nothing for a source without a read lease. With one, the content is verified again unless
// the transfer is already stopping, and a change ends the run through TransferStageCancelled. A
// change that was recorded earlier throws as well, without a second look at the file.
void require_active_upload_source(
    DesktopUploadSourceGuard &source, const std::shared_ptr<native::TransferStageStop> &stop)
{
    if (!source.read_lease)
        return;
    if (!stop->cancelled.load() && !stop->paused.load()) {
        QString error;
        if (!source.verify_content_unchanged(&error)) {
            // source_changed is set before `cancelled`, so a thread that sees the cancel can
            // already see its cause.
            stop->source_changed = true;
            stop->cancelled = true;
        }
    }
    if (stop->source_changed.load()) {
        source.release_linux_read_lease();
        throw TransferStageCancelled();
    }
}

// The stricter gate, used right before a block is completed at the service: besides a changed
// source, a pause or cancel also refuses the request. Like the check it calls, it applies only
// while the source has a read lease; otherwise stop_check is what notices a stop.
void admit_active_upload_request(
    DesktopUploadSourceGuard &source, const std::shared_ptr<native::TransferStageStop> &stop)
{
    require_active_upload_source(source, stop);
    if (source.read_lease && (stop->cancelled.load() || stop->paused.load())) {
        source.release_linux_read_lease();
        throw TransferStageCancelled();
    }
}

// A block without a target gets a default one. Its URL is not valid, which the submit step takes
// as the sign to ask refresh_target for a new address. With duplicates the first match wins.
VaultUploadTarget upload_for_block(const std::vector<VaultUploadTarget> &targets, int block_index)
{
    for (const VaultUploadTarget &target : targets) {
        if (target.block_index == block_index)
            return target;
    }
    return VaultUploadTarget {};
}

void VaultTransferWorker::set_waiting_for_transfer_memory(bool waiting)
{
    // A transfer that is pausing or cancelling is not shown as waiting for memory, whatever the
    // caller passes. The loop calls this on every pass, so the signal goes out only when the value
    // changes.
    const bool value = waiting && !pause_requested.load() && !cancel_requested.load();
    if (snapshot.waiting_for_transfer_memory == value)
        return;
    snapshot.waiting_for_transfer_memory = value;
    emit snapshotChanged(snapshot);
}

// Returns normally in two cases: all pending blocks are committed, or the run was paused or
// cancelled and that state has been published. Failures and a stop from underneath leave as
// exceptions. Blocks listed in `uploaded_blocks` count as done from the start and are not sent.
void VaultTransferWorker::runUploadBlocks(DesktopUploadSourceGuard &source, const Key32 &file_key,
    const QString &object_id, qint64 block_size, int block_count,
    const std::vector<int> &uploaded_blocks, std::vector<VaultUploadTarget> targets,
    const std::vector<VaultUploadBlockDescriptor> &descriptors, int block_workers,
    const RefreshTarget &refresh_target, const CompleteBlock &complete_block)
{
    // A digest left from an earlier run must not pass for this one; it is set again only when a
    // one-block file is hashed while being sealed.
    sealed_file_digest.reset();
    RunningUpload run;
    // Both kinds of request carry the same fields. They are copied into one struct here, so the
    // loop below does not need to know which kind it serves.
    if (kind == 2) {
        run = {intake_request.transfer_id, intake_request.resources, intake_request.client_config,
            intake_request.persist_progress, intake_request.background_priority_ready,
            static_cast<bool>(intake_request.persist_finalize_request)};
    } else {
        run = {upload_request.transfer_id, upload_request.resources, upload_request.client_config,
            upload_request.persist_progress, upload_request.background_priority_ready,
            static_cast<bool>(upload_request.persist_finalize_request)};
    }
    if (!run.resources)
        throw std::runtime_error("Vault transfer resources are unavailable.");
    const bool persisting = static_cast<bool>(run.persist_progress);
    // What a sent block keeps until its commit. When progress is saved this includes the room for
    // its checkpoint, 16384 + 262144 = 278528 bytes, so the checkpoint can run on the block's own
    // reservation.
    const std::uint64_t retained = persisting ? kRetainedBytes + kCheckpointBytes : kRetainedBytes;
    TransferStageScope scope(run.resources, stop, persisting ? 65 : 64);
    // Leaving early stops every stage still in flight before the scope drains them.
    bool completed = false;
    // Declared after `scope` and therefore destroyed before it, both on a return and on an
    // exception. `completed` stays false on a pause as well, so that exit also raises the cancel
    // flag for the stages.
    struct LeaveGuard
    {
        bool &completed;
        DesktopUploadSourceGuard &source;
        const std::shared_ptr<native::TransferStageStop> &stop;
        ~LeaveGuard()
        {
            if (!completed) {
                stop->cancelled = true;
                source.release_linux_read_lease();
            }
        }
    } leave {completed, source, stop};

    // Read stages capture this lease and open their readers through it. Without one they open the
    // path again and check it against the saved identity. A guard that holds a Linux lease but
    // cannot share it ends the run instead of falling back to the path.
    const auto lease = source.retain_read_lease();
    if (source.linux_lease_held && !lease)
        throw std::runtime_error("Could not retain the selected file reader.");
    // The number of PUTs allowed at once: at least 1, and no more than there are blocks. 8 workers
    // with 3 blocks give 3; 0 workers give 1.
    const int parallel = block_workers < 1 ? 1 : std::min(block_workers, std::max(block_count, 1));
    const qint64 file_size = source.snapshot.size;
    const QString source_path = source.path;
    const DesktopUploadSourceIdentity source_identity = source.snapshot.identity;

    std::vector<int> pending;
    qint64 done_bytes = 0;
    int done_blocks = 0;
    // Walks the indexes rather than the list, so a duplicate in `uploaded_blocks` counts once, an
    // index outside the file is ignored, and `pending` comes out in ascending order, which the
    // commit step relies on.
    for (int i = 0; i < block_count; ++i) {
        if (std::find(uploaded_blocks.begin(), uploaded_blocks.end(), i) != uploaded_blocks.end()) {
            done_bytes += plain_size_of(file_size, block_size, i);
            ++done_blocks;
        } else {
            pending.push_back(i);
        }
    }
    // Ordered by block index, so the loops below serve the earliest block first, which is also the
    // next one to commit. References to other records stay valid when one is added or erased.
    std::map<int, UploadRecord> records;
    // Both are positions in `pending`, not block indexes, and `commit` does not pass `admission`.
    // With pending blocks 2, 5 and 7, admission 2 and commit 1, block 2 is committed, block 5 has
    // a record and block 7 has not been admitted.
    std::size_t admission = 0;
    std::size_t commit = 0;
    int requested_block = -1; // the block with a pending memory request
    // The total given with the outstanding request. When the sum changes, the request is withdrawn
    // and made again.
    std::uint64_t requested_total = 0;

    const auto interrupted = [] {
        const auto *thread = QThread::currentThread();
        return thread && thread->isInterruptionRequested();
    };
    const auto publish_now = [&](VaultTransferState state, int block) {
        publish(state, done_bytes, file_size, done_blocks, block_count, block, QString());
    };
    // A committed block's checkpoint runs while the pipeline keeps reading, sealing and sending
    // later blocks; the next block is completed only after its receipt has been checked.
    struct PendingCheckpoint
    {
        // The totals below are those the checkpoint was started with; its receipt must repeat them
        // exactly.
        std::future<std::optional<DesktopVaultUploadCheckpointReceipt>> receipt;
        qint64 bytes_done = 0;
        int blocks_done = 0;
    };
    std::optional<PendingCheckpoint> pending_checkpoint;
    // True when no checkpoint is outstanding any more; with `wait`, always (or it throws).
    const auto settle_checkpoint = [&](bool wait) -> bool {
        if (!pending_checkpoint)
            return true;
        auto &receipt_future = pending_checkpoint->receipt;
        while (receipt_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (!wait)
                return false;
            // The checkpoint itself always finishes; only data stages stop on a pause or cancel.
            if (stop->cancelled.load() || stop->paused.load())
                scope.cancel_data();
            scope.pause();
        }
        // Moved out and cleared before get(): if that throws, no later call can wait on a future
        // that has already been used.
        PendingCheckpoint settled = std::move(*pending_checkpoint);
        pending_checkpoint.reset();
        std::optional<DesktopVaultUploadCheckpointReceipt> receipt;
        try {
            receipt = settled.receipt.get();
        } catch (const std::future_error &) {
            throw TransferStageCancelled();
        }
        // An empty receipt means that the progress was not saved. The snapshot takes its figures
        // only from a receipt that matches, so a failed save does not move them forward.
        if (!receipt)
            throw std::runtime_error("Could not save the Vault upload progress for retry.");
        if (receipt->bytes_done != settled.bytes_done || receipt->chunks_done != settled.blocks_done)
            throw std::runtime_error("Vault upload progress did not match its committed receipt.");
        snapshot.bytes_done = receipt->bytes_done;
        snapshot.chunks_done = receipt->chunks_done;
        return true;
    };
    // True: stop here (published); throws when the transfer was stopped underneath.
    const auto stop_check = [&]() -> bool {
        if (interrupted()) {
            // An interruption of the thread is treated as a pause rather than a cancel. Both flags
            // are needed: pause_requested is read by this loop, stop->paused by the stages.
            pause_requested = true;
            stop->paused = true;
        }
        if (stop->source_changed.load())
            throw TransferStageCancelled();
        if (cancel_requested.load() || pause_requested.load()) {
            // The outstanding checkpoint is settled before the stop is published, so a save that
            // failed surfaces as an error instead of being hidden behind a paused state. If both
            // flags are set, cancel wins.
            settle_checkpoint(true);
            source.release_linux_read_lease();
            publish_now(cancel_requested.load() ? VaultTransferState::cancelled
                                                : VaultTransferState::paused,
                -1);
            return true;
        }
        const auto governor = run.resources;
        if (!scope.usable() || governor->snapshot().closed)
            throw TransferStageCancelled();
        return false;
    };
    // A changed source ends the run as a pause with the reason shown, not as an exception. Callers
    // return straight after it, because the blocks still in memory no longer belong to the file as
    // it is now.
    const auto source_changed = [&](const QString &reason) {
        pause_requested = true;
        stop->paused = true;
        pause_for_changed_upload_source(snapshot, reason);
        publish(VaultTransferState::paused, done_bytes, file_size, done_blocks, block_count, -1,
            reason.trimmed());
    };
    // Saves the totals as they stand now. `reservation` pays for the stage; when it is null,
    // memory is requested here first. In the background form the stage is only started, and
    // settle_checkpoint reads its receipt later; otherwise the call waits and checks the receipt
    // itself.
    const auto checkpoint = [&](std::shared_ptr<TransferMemoryReservation> reservation,
                                bool in_background) {
        require_active_upload_source(source, stop);
        if (!persisting)
            return;
        // One checkpoint at a time: the previous one is settled before the next starts, so saved
        // totals cannot arrive out of order.
        settle_checkpoint(true);
        // With its session unsaved the run has no progress to write before its one block: the
        // persister only confirms that, here, instead of through a checkpoint stage and back.
        if (upload_session_deferred && done_blocks == 0 && !in_background) {
            VaultTransferSnapshot copy = snapshot;
            copy.bytes_done = 0;
            copy.chunks_done = 0;
            const auto receipt = run.persist_progress(copy);
            if (!receipt || receipt->bytes_done != 0 || receipt->chunks_done != 0)
                throw std::runtime_error("Could not save the Vault upload progress for retry.");
            snapshot.bytes_done = 0;
            snapshot.chunks_done = 0;
            return;
        }
        while (!reservation) {
            if (run.priority && !run.priority()) {
                // The request is withdrawn before the wait, so this transfer does not go on asking
                // for memory while it stands back. When the wait ends without the priority being
                // granted, the run stops here.
                scope.withdraw_memory_request();
                set_waiting_for_transfer_memory(false);
                if (!waitForBackgroundPriority()) {
                    if (interrupted()) {
                        pause_requested = true;
                        stop->paused = true;
                    }
                    throw TransferStageCancelled();
                }
            }
            reservation = scope.try_reserve_memory(kCheckpointBytes, 0);
            if (reservation) {
                set_waiting_for_transfer_memory(false);
                break;
            }
            set_waiting_for_transfer_memory(run.resources->snapshot().memory_constrained);
            if (interrupted()) {
                pause_requested = true;
                stop->paused = true;
            }
            scope.pause();
        }
        // A block's reservation passes whether or not it has been cut down yet, since the 278528
        // bytes it is cut to cover the 262144 needed here.
        if (reservation->granted_bytes() < kCheckpointBytes)
            throw std::runtime_error("Vault upload progress memory is unavailable.");
        // The stage gets a copy with the totals of this moment, because the loop goes on changing
        // the snapshot while the stage runs.
        VaultTransferSnapshot copy = snapshot;
        copy.bytes_done = done_bytes;
        copy.chunks_done = done_blocks;
        const auto persist = run.persist_progress;
        if (in_background) {
            for (;;) {
                if (stop->cancelled.load() || stop->paused.load() || !scope.usable())
                    throw TransferStageCancelled();
                // The callable holds the reservation, so the memory stays charged until the save
                // is over, even though the commit step erases the block's record right after this
                // returns. An empty result means no slot is free yet, and the loop tries again
                // until a stop is raised.
                auto started = scope.try_run_owned(TransferWorkStage::checkpoint,
                    scope.context().checkpoint_owner,
                    [persist, copy, reservation](const std::atomic_bool &) { return persist(copy); },
                    TransferIoPolicy::concurrent);
                if (started) {
                    pending_checkpoint = PendingCheckpoint {std::move(*started), done_bytes, done_blocks};
                    return;
                }
                scope.pause();
            }
        }
        const auto receipt = scope.run_owned(TransferWorkStage::checkpoint,
            scope.context().checkpoint_owner,
            [persist, copy, reservation](const std::atomic_bool &) { return persist(copy); },
            TransferIoPolicy::concurrent);
        if (!receipt)
            throw std::runtime_error("Could not save the Vault upload progress for retry.");
        if (receipt->bytes_done != done_bytes || receipt->chunks_done != done_blocks)
            throw std::runtime_error("Vault upload progress did not match its committed receipt.");
        snapshot.bytes_done = receipt->bytes_done;
        snapshot.chunks_done = receipt->chunks_done;
    };
    // Prepares one more attempt for a block whose seal or PUT failed, or throws when there is to
    // be none. It sends nothing itself: the record goes to retry_wait and the normal loop picks it
    // up from there.
    const auto failed_attempt = [&](UploadRecord &record, const UploadBlockResult &failure) {
        require_active_upload_source(source, stop);
        // A timeout is not retried. Other failures allow three attempts in all: `attempt` starts
        // at 1, failures at 1 and 2 raise it to 2 and 3, and a failure at 3 throws.
        if (failure.timed_out || record.attempt > 2) {
            const QString text = failure.error.trimmed();
            throw std::runtime_error(
                (text.isEmpty() ? QStringLiteral("Could not upload a Vault block.") : text)
                    .toStdString());
        }
        ++snapshot.retry_count;
        VaultUploadBlockDescriptor descriptor;
        descriptor.block_index = record.block_index;
        descriptor.plain_byte_size = record.plain_byte_size;
        // A seal that failed never produced a ciphertext size, so it is worked out from the
        // plaintext plus the 16 bytes that sealing adds: 1000 bytes become 1016.
        descriptor.cipher_byte_size = failure.cipher_byte_size > 0 ? failure.cipher_byte_size
                                                                   : record.plain_byte_size + 16;
        descriptor.content_type = QStringLiteral("application/octet-stream");
        QString error;
        const auto fresh = refresh_target(record.block_index, descriptor, &error);
        if (!fresh) {
            const QString text = error.trimmed();
            throw std::runtime_error(
                (text.isEmpty() ? QStringLiteral("Could not refresh Vault upload.") : text)
                    .toStdString());
        }
        record.target = *fresh;
        // Both buffers are dropped so the memory can become quiet. Keeping the plaintext for the
        // retry would not work with committed storage, where sealing overwrites it in place.
        record.plain.reset();
        record.encrypted.reset();
        record.result = UploadBlockResult {};
        ++record.attempt;
        record.state = retry_wait;
    };

    // Saves the starting totals before any block is read or sent, and waits for the receipt. There
    // is no block yet whose reservation could pay for it, hence the null.
    checkpoint(nullptr, false);
    if (stop_check())
        return;
    if (done_blocks > 0)
        publish_now(VaultTransferState::uploading, -1);

    // With nothing pending the loop is skipped and the run counts as completed. Each pass notes in
    // `progress` whether anything moved; a pass without progress ends in a short pause instead of
    // spinning.
    while (commit < pending.size()) {
        bool progress = false;
        if (stop_check())
            return;

        // Collect.
        for (auto &[index, record] : records) {
            switch (record.state) {
            case reading:
                if (ready_now(record.read_future)) {
                    VaultReadBlock got = take(record.read_future);
                    if (got.stopped)
                        throw TransferStageCancelled();
                    if (!got.ok) {
                        // A failed read is not retried. The read stage reports failures to open,
                        // seek or read in full as a changed source, so the transfer pauses.
                        source_changed(got.error);
                        return;
                    }
                    record.plain = std::move(got.buffer);
                    record.state = read;
                    progress = true;
                }
                break;
            case encrypting:
                if (ready_now(record.encrypt_future)) {
                    VaultEncryptedBlock got = take(record.encrypt_future);
                    if (got.stopped)
                        throw TransferStageCancelled();
                    progress = true;
                    if (!got.ok) {
                        // Stops are looked at before the failure is counted, so a block does not
                        // lose an attempt to a pause or cancel that came at the same time.
                        if (stop_check())
                            return;
                        UploadBlockResult failure;
                        failure.block_index = index;
                        failure.plain_byte_size = record.plain_byte_size;
                        failure.error = got.error;
                        failed_attempt(record, failure);
                        break;
                    }
                    record.encrypted = std::move(got.buffer);
                    record.state = encrypted;
                    if (!got.whole_file_sha256.isEmpty())
                        sealed_file_digest = std::move(got.whole_file_sha256);
                }
                break;
            case uploading:
                if (ready_now(record.upload_future)) {
                    UploadBlockResult got = take(record.upload_future);
                    progress = true;
                    if (got.ok) {
                        record.result = got;
                        // With its buffers dropped here the block may become quiet and return its
                        // region at once. If the finished stage is still letting go of its input,
                        // the attempt has no effect and the `uploaded` case repeats it on a later
                        // pass.
                        record.plain.reset();
                        record.encrypted.reset();
                        record.target = VaultUploadTarget {};
                        record.state = uploaded;
                        (void)give_back_storage(record);
                    } else {
                        // A PUT cut short by a pause or cancel, or never begun because of one,
                        // also comes back with `ok` false. This check ends the run for it, so that
                        // it is not retried or reported as an upload error.
                        if (stop_check())
                            return;
                        failed_attempt(record, got);
                    }
                }
                break;
            case retry_wait:
                // The next attempt reads into the same storage, so it must wait until the last
                // stage and buffer of the failed one are gone; otherwise the read would write
                // under a view that is still in use.
                if (memory_quiet(record)) {
                    record.state = ready;
                    progress = true;
                }
                break;
            case uploaded:
                if (!record.retired && memory_quiet(record)) {
                    (void)give_back_storage(record);
                    // Cuts the grant down only when no region is carried any more and there is
                    // something to give up. A block of 1 MiB was granted 8 * 1048576 + 1048704 =
                    // 9437312 bytes and keeps 278528 when progress is saved, or 16384 when it is
                    // not.
                    if (record.memory && record.memory->reservation->region.size == 0
                        && record.memory->reservation->granted_bytes() > retained
                        && !record.memory->reservation->reduce_to(retained))
                        throw std::runtime_error("Could not retire Vault upload memory.");
                    record.retired = true;
                    progress = true;
                }
                break;
            default:
                break;
            }
        }

        // A small file of one block has nothing to overlap its read, seal and PUT with: on a
        // lane of its own (a thread that keeps its store connection for the next file's PUT) each
        // runs here when its stage has a slot free, not on a pool thread and back.
        const native::TransferStagePlace place = block_count == 1
                && file_size <= native::kVaultBlockStagesHereBytes && vault_block_exchange_keeps_connections()
            ? native::TransferStagePlace::here_when_free
            : native::TransferStagePlace::pool;
        // Submit. Also run before the commits: a network slot a finished PUT freed starts the
        // next block's PUT instead of idling through the block's complete call and checkpoint.
        const auto submit = [&] {
            // Counted afresh on each call and raised below as PUTs start, so the limit also holds
            // when several blocks become ready for sending in one pass.
            int in_flight = 0;
            for (const auto &[index, record] : records) {
                if (record.state == uploading)
                    ++in_flight;
            }
            for (auto &[index, record] : records) {
                if (record.state == ready) {
                    const qint64 offset = static_cast<qint64>(index) * block_size;
                    const qint64 length = record.plain_byte_size;
                    // An empty result means that the governor has no room for the stage now. The
                    // record then keeps its state and is offered again by the next submit; the
                    // same holds for the seal and PUT stages below.
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::io,
                        [stop = stop, lease, source_path, source_identity, offset, length](
                            const std::shared_ptr<VaultBlockMemory> &memory,
                            const std::atomic_bool &pool_cancel) {
                            VaultReadBlock result;
                            if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
                                result.stopped = true;
                                return result;
                            }
                            const QString changed
                                = desktop_upload_source_changed_error_message(source_path);
                            DesktopUploadSourceGuard reader;
                            QString error;
                            const bool opened = lease
                                ? lease->open(reader, &error, source_path)
                                : reader.open_verified_reader(source_path, source_identity, &error);
                            if (!opened) {
                                result.error = changed;
                                return result;
                            }
                            // With committed storage the block is read straight into it, where the
                            // ciphertext will follow: no block-sized arrays per attempt.
                            const std::uint64_t storage
                                = memory->reservation ? memory->reservation->region.size : 0;
                            // A size of 0 means the block has no committed storage and uses an
                            // array of its own. A region that exists but is too small is an error,
                            // because the block could not be placed in it.
                            if (storage > 0 && storage < static_cast<std::uint64_t>(length))
                                throw std::runtime_error("Vault block exceeded its committed storage.");
                            if (!reader.file.seek(offset)) {
                                result.error = changed;
                                return result;
                            }
                            QByteArray bytes;
                            if (storage > 0) {
                                const auto view = memory->storage(0, static_cast<std::uint64_t>(length));
                                // Anything but the full length counts as a change of the source:
                                // the length was worked out from the file size taken at the start,
                                // so a short read means the file no longer matches it.
                                if (reader.file.read(view.data(), length) != length) {
                                    result.error = changed;
                                    return result;
                                }
                            } else {
                                bytes = reader.file.read(length);
                                if (bytes.size() != length) {
                                    result.error = changed;
                                    return result;
                                }
                            }
                            // Checked after the bytes were read and before a buffer is made of
                            // them, so content that changed during the read is not handed on to be
                            // sealed.
                            if (!reader.verify_content_unchanged(&error)) {
                                result.error = error;
                                return result;
                            }
                            result.buffer = storage > 0
                                ? VaultBlockBuffer::over_storage(memory, 0, static_cast<std::uint64_t>(length))
                                : VaultBlockBuffer::owning(memory, std::move(bytes));
                            result.ok = true;
                            return result;
                        },
                        TransferIoPolicy::concurrent, place);
                    if (future) {
                        record.read_future = std::move(*future);
                        record.state = reading;
                        progress = true;
                    }
                } else if (record.state == read) {
                    // The stage shares ownership of the plaintext. Once it is submitted the record
                    // drops its own pointer, so the memory can become quiet as soon as the stage's
                    // input is destroyed. A refused submit leaves the record unchanged.
                    auto plain = record.plain;
                    // A file of one block whose hash does not run beside it is hashed from the
                    // plaintext its block seals: the digest is of the very bytes that went up,
                    // with no second read of the file.
                    const bool whole_file = block_count == 1 && index == 0
                        && record.plain_byte_size == file_size && !upload_digest;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::cpu,
                        [stop = stop, plain, file_key, object_id, index = index, whole_file](
                            const std::shared_ptr<VaultBlockMemory> &memory,
                            const std::atomic_bool &pool_cancel) {
                            VaultEncryptedBlock result;
                            if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
                                result.stopped = true;
                                return result;
                            }
                            const QByteArray &plaintext = plain->bytes();
                            const auto size = static_cast<std::uint64_t>(plaintext.size());
                            // Before sealing: the ciphertext may take the plaintext's place.
                            if (whole_file)
                                result.whole_file_sha256 = crypto::sha256(plaintext);
                            const std::uint64_t storage
                                = memory->reservation ? memory->reservation->region.size : 0;
                            if (storage > 0) {
                                // Sealed in place: the ciphertext overwrites the plaintext it
                                // seals and the tag follows, so a block holds one block of memory.
                                if (storage < size + 16)
                                    throw std::runtime_error("Vault block exceeded its committed storage.");
                                const auto view = memory->storage(0, size + 16);
                                // Sealing in place needs the plaintext to begin exactly where the
                                // ciphertext will be written. A buffer that lies anywhere else
                                // does not belong to this region and is refused.
                                if (view.data() != plaintext.constData())
                                    throw std::runtime_error("Vault block exceeded its committed storage.");
                                QString error;
                                if (!encrypt_vault_file_chunk_into(file_key, object_id, index,
                                        std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t *>(plaintext.constData()), size),
                                        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(view.data()),
                                            view.size()),
                                        &error)) {
                                    result.error = error;
                                    return result;
                                }
                                // The plaintext view is still alive here, so both views are
                                // charged although they share memory: a block of 1000 bytes counts
                                // as 1000 + 1016 = 2016 for the moment. The reservation, asked for
                                // at eight times the plaintext and more, leaves room for this.
                                result.buffer = VaultBlockBuffer::over_storage(memory, 0, size + 16);
                                result.ok = true;
                                return result;
                            }
                            VaultFileChunkEncryptResult sealed
                                = encrypt_vault_file_chunk(file_key, object_id, index, plaintext);
                            if (!sealed.ok) {
                                result.error = sealed.error;
                                return result;
                            }
                            // Without committed storage the ciphertext has an array of its own, so
                            // plaintext and ciphertext are both in memory until this stage lets go
                            // of the plaintext.
                            result.buffer = VaultBlockBuffer::owning(memory, std::move(sealed.data));
                            result.ok = true;
                            return result;
                        },
                        TransferIoPolicy::concurrent, place);
                    if (future) {
                        record.encrypt_future = std::move(*future);
                        record.plain.reset();
                        record.state = encrypting;
                        progress = true;
                        publish_now(VaultTransferState::encrypting, index);
                    }
                } else if (record.state == encrypted && in_flight < parallel) {
                    require_active_upload_source(source, stop);
                    // Either no target came for this block or its address is not usable, so one is
                    // requested now, just before the PUT. The descriptor is looked up by block
                    // index, so the list must cover every index, not only the pending ones.
                    if (!record.target.url.isValid()) {
                        if (index < 0 || static_cast<std::size_t>(index) >= descriptors.size())
                            throw std::runtime_error("Upload preparation did not return every block URL.");
                        QString error;
                        const auto fresh = refresh_target(index, descriptors[index], &error);
                        if (!fresh) {
                            const QString text = error.trimmed();
                            throw std::runtime_error(
                                (text.isEmpty() ? QStringLiteral("Could not refresh Vault upload.")
                                                : text)
                                    .toStdString());
                        }
                        record.target = *fresh;
                        // Checked a second time because the refresh is a call of its own, during
                        // which the source may have changed.
                        require_active_upload_source(source, stop);
                    }
                    auto cipher = record.encrypted;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::network,
                        [stop = stop, cipher, target = record.target, config = run.client_config,
                            transfer_id = run.transfer_id, index = index,
                            plain_size = record.plain_byte_size](
                            const std::shared_ptr<VaultBlockMemory> &,
                            const std::atomic_bool &pool_cancel) {
                            UploadBlockResult result;
                            result.block_index = index;
                            result.plain_byte_size = plain_size;
                            result.cipher_byte_size = cipher->bytes().size();
                            // Returns with `ok` false and no error text. The collecting step runs
                            // stop_check before it treats a result as a failure, so a stopped
                            // stage does not turn into a retry.
                            if (native::vault_block_stage_stopped(stop.get(), pool_cancel))
                                return result;
                            // Ciphertext in committed storage goes out from there, not copied.
                            const auto &memory = cipher->memory();
                            const bool in_storage = memory && memory->reservation
                                && memory->reservation->region.size > 0;
                            // The raw pointers to the stop flags stay valid for the whole call
                            // because the callable holds the stop object. The ciphertext is held
                            // in the same way, and for committed storage it is also passed along
                            // as the owner of the bytes.
                            const VaultBlockPutResult put = vault_put_block(target, cipher->bytes(),
                                config.timeout_ms, config.allow_local_http, &stop->cancelled,
                                &stop->paused, transfer_id,
                                in_storage ? std::shared_ptr<const void>(cipher) : nullptr);
                            result.ok = put.ok;
                            result.timed_out = put.timed_out;
                            result.error = put.error;
                            return result;
                        },
                        TransferIoPolicy::concurrent, place);
                    if (future) {
                        record.upload_future = std::move(*future);
                        // From here the stage is the last holder of the ciphertext, so the region
                        // can go back once the PUT has ended.
                        record.encrypted.reset();
                        record.state = uploading;
                        ++in_flight;
                        progress = true;
                    }
                }
            }
        };
        submit();

        // Commit, strictly in block order, each after the previous block's checkpoint.
        while (commit < pending.size()) {
            // Noted before the settle call, which clears the checkpoint. A checkpoint that has
            // just finished then counts as progress, and the loop goes on without a pause.
            const bool outstanding = pending_checkpoint.has_value();
            if (!settle_checkpoint(false))
                break;
            progress = progress || outstanding;
            const auto it = records.find(pending[commit]);
            // Its region back first: the checkpoint below holds the reservation, and the
            // block no longer counts against the window.
            if (it == records.end() || it->second.state != uploaded || !give_back_storage(it->second))
                break;
            UploadRecord &record = it->second;
            QString error;
            // The source is verified on both sides of the complete call: before it, so that a
            // changed file is not completed, and after it, so that the block is not added to the
            // totals if the file changed meanwhile.
            if (!source.verify_content_unchanged(&error)) {
                source_changed(error);
                return;
            }
            publish_now(VaultTransferState::finalizing, record.block_index);
            admit_active_upload_request(source, stop);
            if (!complete_block(record.block_index, record.result.plain_byte_size,
                    record.result.cipher_byte_size, &error)) {
                const QString text = error.trimmed();
                throw std::runtime_error(
                    (text.isEmpty() ? QStringLiteral("Could not finalize a Vault block.") : text)
                        .toStdString());
            }
            if (!source.verify_content_unchanged(&error)) {
                source_changed(error);
                return;
            }
            // The totals grow only after the service accepted the block, and they take the
            // plaintext size, so that they add up to the file's size.
            done_bytes += record.result.plain_byte_size;
            ++done_blocks;
            // Copied because erasing the record below ends the life of `record`, while the index
            // is still needed for the last publish.
            const int committed = record.block_index;
            if (commit + 1 == pending.size() && run.finalization_saved) {
                // A stop before the finalization is saved finds this block complete at the
                // service's refresh, which a resume asks before it sends anything.
                require_active_upload_source(source, stop);
                snapshot.bytes_done = done_bytes;
                snapshot.chunks_done = done_blocks;
            } else {
                // The block's own reservation pays for the checkpoint, so no new memory request
                // stands between a committed block and its saved progress. The stage then runs
                // beside the loop.
                checkpoint(record.memory ? record.memory->reservation : nullptr, static_cast<bool>(record.memory));
            }
            records.erase(it);
            ++commit;
            progress = true;
            // Asked only after the record is erased and `commit` has moved on, so that a stop
            // leaves totals that already include this block.
            if (stop_check())
                return;
            publish_now(VaultTransferState::uploading, committed);
        }
        // The last block's checkpoint may still be running when the inner loop ends. The run must
        // not count as completed before its receipt has been checked.
        if (commit >= pending.size()) {
            settle_checkpoint(true);
            break;
        }

        // Admission.
        const auto governor = run.resources->snapshot();
        const bool constrained = governor.memory_constrained;
        const bool gate_closed = run.priority && !run.priority();
        // No block is admitted while the priority gate is closed, or while memory is short and
        // this transfer already holds some. A request still outstanding is withdrawn; blocks that
        // have their memory carry on.
        if (gate_closed || (constrained && scope.has_memory_reservations())) {
            if (requested_block >= 0) {
                scope.withdraw_memory_request();
                requested_block = -1;
            }
            set_waiting_for_transfer_memory(false);
        } else {
            const std::size_t left = pending.size() - commit;
            // How many blocks may hold their memory at once. With 8 CPU workers and 4 parallel
            // PUTs this is min(8, 2) = 2; with one block left the window shrinks to 1, and under
            // memory pressure it is 1 as well.
            const int wide = std::min(std::max(governor.effective_cpu_workers, parallel), kBlocksInFlight);
            const std::size_t window = constrained ? 1
                : wide == 0                        ? 1
                                                   : std::min<std::size_t>(
                                         std::clamp<std::size_t>(left, 1, 64),
                                         static_cast<std::size_t>(wide));
            // Bounds the records of all states, including sent blocks that wait for their commit
            // and no longer count against the window. Under memory pressure the one record must be
            // committed before the next block is admitted.
            const std::size_t most = constrained ? 1 : 64;
            while (admission < pending.size() && records.size() < most) {
                std::size_t active = 0;
                for (const auto &[index, record] : records) {
                    // A sent block leaves the window only with its region back, so the
                    // blocks never hold more regions than the window.
                    if (!(record.state == uploaded && memory_quiet(record) && give_back_storage(record)))
                        ++active;
                }
                if (active >= window)
                    break;
                UploadRecord record;
                record.block_index = pending[admission];
                record.plain_byte_size = plain_size_of(file_size, block_size, record.block_index);
                record.target = upload_for_block(targets, record.block_index);
                records.emplace(record.block_index, std::move(record));
                ++admission;
                progress = true;
            }
            UploadRecord *asking = nullptr;
            // An outstanding request stays with the block it was made for. Only when there is none
            // does the earliest waiting block get its turn, so at most one request is open at a
            // time.
            if (requested_block >= 0) {
                const auto it = records.find(requested_block);
                asking = it == records.end() ? nullptr : &it->second;
            }
            if (!asking) {
                for (auto &[index, record] : records) {
                    if (record.state == waiting_for_memory) {
                        asking = &record;
                        break;
                    }
                }
            }
            bool granted = false;
            if (asking) {
                if (asking->plain_byte_size > kLargestBlock)
                    throw std::runtime_error("Vault block size is invalid.");
                const auto plain = static_cast<std::uint64_t>(asking->plain_byte_size);
                // At the largest block, 32 MiB, this is 8 * 33554432 + 1048704 = 269484160 bytes.
                // The size check above also keeps the sum far from wrapping.
                const std::uint64_t bytes = 8 * plain + kReservationOverhead;
                std::uint64_t total = bytes;
                // Sent blocks keep a small reservation until they are committed, so the total
                // counts them too. With progress saved, two of them add 2 * 278528 = 557056 bytes.
                for (const auto &[index, record] : records) {
                    if (record.state == uploaded)
                        total += retained;
                }
                // The open request was made with another total, for example before a further block
                // was sent or committed. It is withdrawn so that the call below asks with the
                // current figure.
                if (requested_block >= 0 && requested_total != total)
                    scope.withdraw_memory_request();
                auto reservation = scope.try_reserve_memory(bytes, total, plain + 16);
                if (reservation) {
                    (void)native::VaultBlockStorage::lend(*reservation, plain + 16);
                    // The same memory object serves all attempts of the block. If no region could
                    // be lent, the reservation carries none and the stages fall back to arrays of
                    // their own. The 16 extra bytes in the lend leave room for sealing in place.
                    asking->memory = std::make_shared<VaultBlockMemory>(std::move(reservation));
                    asking->state = ready;
                    requested_block = -1;
                    granted = true;
                    progress = true;
                } else {
                    requested_block = asking->block_index;
                    requested_total = total;
                }
            }
            const bool any_waiting = std::any_of(records.begin(), records.end(),
                [](const auto &entry) { return entry.second.state == waiting_for_memory; });
            // Shown as waiting only when memory is really short and nothing was granted in this
            // pass; a block that merely waits for its turn does not set the flag.
            set_waiting_for_transfer_memory(any_waiting && constrained && !granted);
        }

        // Submitted a second time in the pass, so that a block that was just given its memory
        // starts its read now and not after the next round.
        submit();
        // Looked at only while the loop is still running, so the flag records that the separate
        // hash was done before the loop ended.
        if (upload_digest && upload_digest->finished())
            upload_digest_beside_blocks = true;
        if (!progress)
            scope.pause();
    }
    // Reached only when no pending block is left to commit. From here the guard leaves the stop
    // flag and the read lease alone.
    completed = true;
}

} // namespace vorlen::desktop::vault
