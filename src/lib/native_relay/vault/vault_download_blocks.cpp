#include "native_relay/vault/vault_download_blocks.h"

#include "native_relay/files/relay_file_sync.h"
#include "native_relay/vault/vault_block_get.h"
#include "native_relay/vault/vault_block_storage.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_download_run_state.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vorlen::desktop::vault {

DownloadBlockResult vault_decrypt_download_block(const Key32 &file_key, const QString &object_id,
    int block_index, const std::shared_ptr<const native::VaultBlockBuffer> &ciphertext,
    qint64 plain_byte_size, const std::shared_ptr<native::VaultBlockMemory> &memory,
    const std::shared_ptr<native::TransferStageStop> &stop, const std::atomic_bool &pool_cancel)
{
    DownloadBlockResult result;
    result.block_index = block_index;
    result.plain_byte_size = plain_byte_size;
    if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
        result.stopped = true;
        return result;
    }
    if (!ciphertext || plain_byte_size < 0) {
        result.error = QStringLiteral("Vault block size was outside the supported range.");
        return result;
    }
    const QByteArray &cipher = ciphertext->bytes();
    const std::uint64_t storage = memory && memory->reservation ? memory->reservation->region.size : 0;
    std::shared_ptr<const native::VaultBlockBuffer> plain;
    if (storage > 0) {
        // Opened in place: the plaintext overwrites the ciphertext it came from, and the tag
        // behind it stays as it came.
        if (storage < static_cast<std::uint64_t>(plain_byte_size))
            throw std::runtime_error("Vault block exceeded its committed storage.");
        const auto view = memory->storage(0, static_cast<std::uint64_t>(plain_byte_size));
        if (view.data() != cipher.constData())
            throw std::runtime_error("Vault block exceeded its committed storage.");
        QString error;
        if (!decrypt_vault_file_chunk_into(file_key, object_id, block_index,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(cipher.constData()),
                    static_cast<std::size_t>(cipher.size())),
                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(view.data()), view.size()),
                &error)) {
            result.error = error;
            return result;
        }
        if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
            result.stopped = true;
            return result;
        }
        plain = native::VaultBlockBuffer::over_storage(memory, 0, static_cast<std::uint64_t>(plain_byte_size));
    } else {
        VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(file_key, object_id,
            block_index, cipher, VaultBlockCiphertextSize::for_plain_size(plain_byte_size));
        if (!opened.ok) {
            result.error = opened.error;
            return result;
        }
        if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
            result.stopped = true;
            return result;
        }
        plain = native::VaultBlockBuffer::owning(memory, std::move(opened.data));
    }
    result.buffer = plain;
    result.plaintext = plain->bytes();
    result.authentication_tag = cipher.right(16);
    result.ok = true;
    return result;
}

namespace {

constexpr qint64 kWritebackPieceBytes = 4 * 1024 * 1024;

} // namespace

VaultDurableWriteReceipt write_download_block(const VaultFileIoRecipe &recipe, qint64 offset,
    const std::shared_ptr<const native::VaultBlockBuffer> &plaintext)
{
    VaultDurableWriteReceipt receipt;
    if (offset < 0 || !plaintext
        || offset > std::numeric_limits<qint64>::max() - plaintext->bytes().size())
        return receipt;
    VaultLocalIoFile handle;
    if (!handle.open(recipe, QIODevice::ReadWrite))
        return receipt;
    const QByteArray &bytes = plaintext->bytes();
    // Written in pieces, each one handed to the disk at once: the disk works while the rest is
    // still being copied, and the sync below only waits for what is left.
    bool written = handle.file.seek(offset);
    for (qint64 done = 0; written && done < bytes.size();) {
        const qint64 piece = std::min<qint64>(kWritebackPieceBytes, bytes.size() - done);
        written = handle.file.write(bytes.constData() + done, piece) == piece;
        if (written)
            relay::detail::relay_start_range_writeback(handle.descriptor, offset + done, piece);
        done += piece;
    }
    receipt.written = written && handle.file.flush() && ::fsync(handle.descriptor) == 0;
    receipt.closed = handle.close();
    return receipt;
}

namespace {

using native::TransferIoPolicy;
using native::TransferStageCancelled;
using native::TransferStageScope;
using native::TransferWorkStage;
using native::VaultBlockBuffer;
using native::VaultBlockMemory;

constexpr int kSegmentBlocks = 4096;
constexpr qint64 kLargestPlainBlock = 33554432;
constexpr std::uint64_t kBlocksReservationOverhead = 1048704;

const char *const kBlocksIncomplete = "Vault download metadata is incomplete or unavailable.";

struct FetchRecord
{
    std::shared_ptr<VaultBlockMemory> memory;
    std::shared_ptr<const VaultBlockBuffer> cipher;
    std::optional<std::future<VaultDownloadedBlock>> fetch;
    std::optional<std::future<DownloadBlockResult>> decrypt;
    DownloadBlockResult result;
    VaultDownloadBlock block;
    int phase = 0;
};

template <typename T>
bool blocks_ready_now(const std::optional<std::future<T>> &future)
{
    return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <typename T>
T blocks_take(std::optional<std::future<T>> &future)
{
    auto value = std::move(*future);
    future.reset();
    try {
        return value.get();
    } catch (const std::future_error &) {
        // Dropped unrun by the governor: the transfer was stopped underneath.
        throw TransferStageCancelled();
    }
}

[[noreturn]] void blocks_fail_with(const QString &text, const char *fallback)
{
    const QString trimmed = text.trimmed();
    throw std::runtime_error(
        (trimmed.isEmpty() ? QString::fromUtf8(fallback) : trimmed).toStdString());
}

std::int64_t layout_block_size(const VaultPrepareDownloadResult &layout, std::int64_t plain_size,
    std::int64_t index)
{
    const std::int64_t offset = index * layout.block_size_bytes;
    if (offset >= plain_size)
        return 0;
    return std::min<std::int64_t>(layout.block_size_bytes, plain_size - offset);
}

bool bit_set(const QHash<int, QByteArray> &bits, int block)
{
    const auto it = bits.constFind(block / kSegmentBlocks);
    if (it == bits.cend())
        return false;
    const int j = block % kSegmentBlocks;
    return j / 8 < it->size() && (static_cast<unsigned char>(it->at(j / 8)) & (1u << (j % 8)));
}

} // namespace

void VaultTransferWorker::fetchDownloadBlocks(
    VaultDownloadRun &run, const std::vector<VaultDownloadBlock> &pending)
{
    if (pending.empty())
        return;
    const auto &r = download_request;
    if (!r.resources)
        throw std::runtime_error("Vault transfer resources are unavailable.");
    const VaultPrepareDownloadResult &layout = run.layout;
    const int block_count = layout.block_count;
    const auto publish_progress = [&](VaultTransferState state, int block) {
        publish(state, run.bytes_done, run.plain_size, run.completed_blocks, block_count, block,
            QString());
    };

    TransferStageScope scope(r.resources, stop, 64);
    const auto &context = scope.context();
    // Declared after the scope: the queue's buffers and reservations go before it drains.
    std::deque<FetchRecord> queue;
    std::size_t admitted = 0;
    int claim = -1; // the block whose memory request is pending

    const auto interrupted = [] {
        const auto *thread = QThread::currentThread();
        return thread && thread->isInterruptionRequested();
    };
    // True: the pipeline stops here, after publishing the pause or cancel.
    const auto stop_check = [&]() -> bool {
        if (interrupted()) {
            pause_requested.exchange(true);
            stop->paused.exchange(true);
        }
        if (cancel_requested.load() || pause_requested.load()) {
            publish(cancel_requested.load() ? VaultTransferState::cancelled
                                            : VaultTransferState::paused,
                -1, -1, -1, -1, -1, QString());
            return true;
        }
        if (stop->cancelled.load() || stop->paused.load() || !scope.usable()
            || r.resources->snapshot().closed)
            throw TransferStageCancelled();
        return false;
    };
    const auto stop_exit = [&] {
        claim = -1;
        queue.clear();
        // Stages still in flight end on this, a pause included.
        stop->cancelled.exchange(true);
    };

    // One block is written at a time and recorded only after its receipt says the bytes are
    // synced; while that sync runs, the lane keeps fetching and decrypting the blocks behind it.
    struct PendingWrite
    {
        FetchRecord record;
        std::int64_t expected = 0;
        std::optional<std::future<VaultDurableWriteReceipt>> receipt;
        std::function<VaultDurableWriteReceipt(const std::atomic_bool &)> work;
    };
    std::optional<PendingWrite> writing;
    // Written blocks whose memory a finishing pool task may still hold for a moment: they
    // count against the window until it is gone, so the blocks never hold more than it.
    std::vector<std::weak_ptr<native::VaultBlockMemory>> releasing;

    const auto start_write = [&](FetchRecord record) {
        DownloadBlockResult &result = record.result;
        const int index = result.block_index;
        if (index < 0 || index >= block_count)
            throw std::runtime_error(kBlocksIncomplete);
        const std::int64_t expected = layout_block_size(layout, run.plain_size, index);
        if (result.plaintext.size() != result.plain_byte_size || result.plain_byte_size != expected
            || run.bytes_done > std::numeric_limits<std::int64_t>::max() - expected
            || run.bytes_done + expected > run.plain_size)
            throw std::runtime_error(kBlocksIncomplete);
        if (bit_set(run.completed_bits, index))
            throw std::runtime_error("Vault download block was already completed.");
        if (result.authentication_tag.size() != 16)
            throw std::runtime_error(kBlocksIncomplete);
        const auto recipe = vault_file_io_recipe(run.partial_file);
        if (!recipe)
            throw std::runtime_error("Could not validate the partial output file.");
        const qint64 offset = static_cast<qint64>(index) * layout.block_size_bytes;
        PendingWrite next;
        next.expected = expected;
        next.work = [source = *recipe, offset, buffer = result.buffer,
                        synced = download_block_synced, index](const std::atomic_bool &) {
            const VaultDurableWriteReceipt receipt = write_download_block(source, offset, buffer);
            if (receipt.written && synced)
                synced(index);
            return receipt;
        };
        next.record = std::move(record);
        writing = std::move(next);
    };

    // The checkpoint owner is never cancelled with the data: a started write is finished.
    // Returns false while the receipt is not there yet and `wait` is false.
    const auto advance_write = [&](bool wait) -> bool {
        if (!writing)
            return true;
        while (!writing->receipt) {
            writing->receipt = scope.try_run_owned(TransferWorkStage::io, context.checkpoint_owner,
                writing->work, TransferIoPolicy::concurrent);
            if (writing->receipt)
                break;
            if (!wait)
                return false;
            scope.pause();
        }
        while (writing->receipt->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (!wait)
                return false;
            if (stop->cancelled.load() || stop->paused.load())
                scope.cancel_data();
            scope.pause();
        }
        PendingWrite done = std::move(*writing);
        writing.reset();
        if (done.record.memory)
            releasing.push_back(done.record.memory);
        const VaultDurableWriteReceipt receipt = blocks_take(done.receipt);
        if (!receipt.written)
            throw std::runtime_error("Could not write the output file.");
        const DownloadBlockResult &result = done.record.result;
        const int index = result.block_index;
        const auto identity = vault_download_open_file_identity(run.partial_file);
        if (!identity)
            throw std::runtime_error("Could not validate the partial output file.");
        run.partial_identity = *identity;
        download_partial_identity = *identity;
        ++run.completed_blocks;
        if (run.durable_resume) {
            QString error;
            if (!r.checkpoint_block(index, run.partial_identity, run.plain_size,
                    run.completed_blocks, result.authentication_tag, &error)) {
                --run.completed_blocks;
                blocks_fail_with(error, "Could not checkpoint the Vault download.");
            }
        }
        const int segment = index / kSegmentBlocks;
        const int j = index % kSegmentBlocks;
        QByteArray &bits = run.completed_bits[segment];
        if (bits.size() != kVaultDownloadSegmentBitmapBytes)
            bits.resize(kVaultDownloadSegmentBitmapBytes, '\0');
        bits[j / 8] = static_cast<char>(static_cast<unsigned char>(bits[j / 8]) | (1u << (j % 8)));
        QByteArray &tags = run.authentication_tags[segment];
        if (tags.size() != kVaultDownloadSegmentTagBytes)
            tags.resize(kVaultDownloadSegmentTagBytes, '\0');
        tags.replace(j * 16, 16, result.authentication_tag);
        run.bytes_done += done.expected;
        publish_progress(VaultTransferState::downloading, index);
        if (!receipt.closed)
            throw std::runtime_error("Could not close the output file.");
        return true;
    };
    const auto stop_pending = [&] {
        return interrupted() || cancel_requested.load() || pause_requested.load()
            || stop->cancelled.load() || stop->paused.load() || !scope.usable()
            || r.resources->snapshot().closed;
    };

    try {
        for (;;) {
            // A write under way is finished and recorded before a stop is acted on.
            if (writing && stop_pending())
                advance_write(true);
            if (stop_check()) {
                stop_exit();
                return;
            }
            bool progress = false;

            // Collect.
            for (FetchRecord &record : queue) {
                if (record.phase == 2 && blocks_ready_now(record.fetch)) {
                    VaultDownloadedBlock got = blocks_take(record.fetch);
                    if (got.stopped)
                        throw TransferStageCancelled();
                    if (!got.ok) {
                        if (got.retryable)
                            download_failure_retryable = 1;
                        blocks_fail_with(got.error, "Could not download a Vault block.");
                    }
                    record.cipher = std::move(got.buffer);
                    record.phase = 3;
                    progress = true;
                } else if (record.phase == 4 && blocks_ready_now(record.decrypt)) {
                    record.result = blocks_take(record.decrypt);
                    if (record.result.stopped)
                        throw TransferStageCancelled();
                    if (!record.result.ok)
                        blocks_fail_with(record.result.error, "Could not download a Vault block.");
                    record.cipher.reset();
                    record.phase = 5;
                    progress = true;
                }
            }

            // Write: the next decrypted block in queue order once the one before is recorded.
            if (writing && advance_write(false))
                progress = true;
            if (!writing) {
                const auto it = std::find_if(queue.begin(), queue.end(),
                    [](const FetchRecord &record) { return record.phase == 5; });
                if (it != queue.end()) {
                    if (stop_check()) {
                        stop_exit();
                        return;
                    }
                    FetchRecord record = std::move(*it);
                    queue.erase(it);
                    publish_progress(VaultTransferState::decrypting, record.result.block_index);
                    if (stop_check()) {
                        stop_exit();
                        return;
                    }
                    start_write(std::move(record));
                    advance_write(false);
                    progress = true;
                }
            }

            if (admitted >= pending.size() && queue.empty() && !writing)
                return;

            // Gates.
            const auto governor = r.resources->snapshot();
            const bool constrained = governor.memory_constrained;
            const bool open = !r.background_priority_ready || r.background_priority_ready();
            const bool room = !constrained || !scope.has_memory_reservations();
            if (!(open && room) && claim >= 0) {
                scope.withdraw_memory_request();
                claim = -1;
            }
            if (!open) {
                for (FetchRecord &record : queue) {
                    if (record.phase == 1) {
                        record.memory.reset();
                        record.phase = 0;
                        progress = true;
                    }
                }
            }
            if (!(open && room)) {
                set_waiting_for_transfer_memory(false);
            } else {
                // Admission.
                std::size_t window = 1;
                if (!constrained) {
                    const int wide = std::max(run.block_workers, governor.effective_cpu_workers);
                    window = wide < 1 ? 1
                                      : std::min<std::size_t>(
                                          std::clamp<std::size_t>(pending.size(), 1, 64),
                                          static_cast<std::size_t>(wide));
                }
                // The block being written, and a written one a pool task has not let go of yet,
                // still hold their memory: they count against the window even with nothing else
                // under way. That task's end wakes the lane's pause.
                std::erase_if(releasing, [](const auto &memory) { return memory.expired(); });
                const std::size_t held = releasing.size();
                while (queue.size() + (writing ? 1 : 0) + held < window && admitted < pending.size()) {
                    FetchRecord record;
                    record.block = pending[admitted++];
                    record.result.block_index = -1;
                    queue.push_back(std::move(record));
                    progress = true;
                }
                // Memory, one request at a time in queue order.
                FetchRecord *asking_record = nullptr;
                for (FetchRecord &record : queue) {
                    if (record.phase == 0
                        && (claim < 0 || record.block.block_index == claim)) {
                        asking_record = &record;
                        break;
                    }
                }
                if (!asking_record) {
                    claim = -1;
                    set_waiting_for_transfer_memory(false);
                } else {
                    FetchRecord &asking = *asking_record;
                    claim = asking.block.block_index;
                    const qint64 plain = asking.block.plain_byte_size;
                    if (plain < 0 || plain > kLargestPlainBlock)
                        throw std::runtime_error("Vault block size is invalid.");
                    const auto p = static_cast<std::uint64_t>(plain);
                    auto reservation = scope.try_reserve_memory(
                        8 * p + kBlocksReservationOverhead, 0, p + 16);
                    if (reservation) {
                        (void)native::VaultBlockStorage::lend(*reservation, p + 16);
                        asking.memory = std::make_shared<VaultBlockMemory>(std::move(reservation));
                        asking.phase = 1;
                        claim = -1;
                        progress = true;
                        set_waiting_for_transfer_memory(false);
                    } else {
                        set_waiting_for_transfer_memory(constrained);
                    }
                }
            }

            // Stages.
            int in_flight = 0;
            for (const FetchRecord &record : queue)
                in_flight += record.phase == 2 ? 1 : 0;
            bool gets_allowed = open;
            for (FetchRecord &record : queue) {
                if (record.phase == 3) {
                    const auto cipher = record.cipher;
                    const auto key = run.file_key;
                    const QString object_id = layout.object_id;
                    const int index = record.block.block_index;
                    const qint64 plain = record.block.plain_byte_size;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::cpu,
                        [stop = stop, cipher, key, object_id, index, plain](
                            const std::shared_ptr<VaultBlockMemory> &memory,
                            const std::atomic_bool &pool_cancel) {
                            return vault_decrypt_download_block(
                                key, object_id, index, cipher, plain, memory, stop, pool_cancel);
                        },
                        TransferIoPolicy::concurrent);
                    if (future) {
                        record.decrypt = std::move(*future);
                        record.phase = 4;
                        progress = true;
                    }
                } else if (record.phase == 1 && gets_allowed) {
                    if (in_flight >= run.block_workers
                        || (r.background_priority_ready && !r.background_priority_ready())) {
                        gets_allowed = false;
                        continue;
                    }
                    VaultBlockGetInput input;
                    input.timeout_ms = r.client_config.timeout_ms;
                    input.allow_local_http = r.client_config.allow_local_http;
                    input.transfer_id = r.transfer_id;
                    input.block = record.block;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::network,
                        [stop = stop, input](const std::shared_ptr<VaultBlockMemory> &memory,
                            const std::atomic_bool &pool_cancel) {
                            return vault_get_block(input, memory, stop, pool_cancel);
                        },
                        TransferIoPolicy::concurrent);
                    if (!future) {
                        gets_allowed = false;
                        continue;
                    }
                    record.fetch = std::move(*future);
                    record.phase = 2;
                    ++in_flight;
                    progress = true;
                    publish_progress(VaultTransferState::downloading, record.block.block_index);
                }
            }
            if (!progress)
                scope.pause();
        }
    } catch (...) {
        // A block whose write already started is still finished and recorded, as a stop would.
        if (writing && writing->receipt) {
            try {
                advance_write(true);
            } catch (...) {
            }
        }
        throw;
    }
}

} // namespace vorlen::desktop::vault
