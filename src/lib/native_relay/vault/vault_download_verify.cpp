/*
 * Reads the finished blocks of a download back from disk and checks each against its stored tag.
 * The calling thread runs a loop that reserves memory and hands reading and checking to pool
 * stages, while a queue keeps the blocks in file order and limits how many are in flight. Each
 * read stage works on its own duplicate of the file descriptor and compares the file's identity
 * before and after reading. A bad block or a changed file gives false; a pause or cancel is thrown
 * instead, so it cannot pass for damage.
 */
#include "native_relay/vault/vault_download_verify.h"

#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_download_integrity.h"
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_block_storage.h"
#include "native_relay/vault/vault_download_output.h"

#include <QBuffer>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vorlen::desktop::vault {

using native::TransferIoPolicy;
using native::TransferStageCancelled;
using native::TransferStageScope;
using native::TransferWorkStage;
using native::VaultBlockBuffer;
using native::VaultBlockMemory;
using native::VaultReadBlock;

// The recipe borrows the descriptor and does not own it, so the file must stay open until every
// stage has made its duplicate. Without a descriptor or an identity there is no recipe.
std::optional<VaultFileIoRecipe> vault_file_io_recipe(const QFile &file)
{
    const QString identity = desktop_open_file_stable_identity(file, nullptr);
    const int descriptor = file.handle();
    if (descriptor < 0 || identity.isEmpty())
        return std::nullopt;
    return VaultFileIoRecipe {descriptor, identity};
}

// The result of closing is lost here, so code that cares about it calls close() itself first.
VaultLocalIoFile::~VaultLocalIoFile()
{
    close();
}

// Duplicates the descriptor and then checks that it still leads to the file the recipe was made
// from, since a descriptor number can be reused after a close. On failure nothing is left open.
bool VaultLocalIoFile::open(const VaultFileIoRecipe &recipe, QIODevice::OpenMode mode)
{
    descriptor = ::fcntl(recipe.descriptor, F_DUPFD_CLOEXEC, 0);
    // QFile is told not to close the handle because close() below does so and checks the result.
    // Unbuffered mode keeps bytes from lingering in QFile.
    if (descriptor >= 0
        && file.open(descriptor, mode | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
        && desktop_open_file_stable_identity(file, nullptr) == recipe.identity)
        return true;
    close();
    return false;
}

// May be called repeatedly: later calls find nothing open and return the same verdict, because a
// failure once noted in clean is not undone.
bool VaultLocalIoFile::close()
{
    if (file.isOpen()) {
        file.close();
        if (file.error() != QFileDevice::NoError)
            clean = false;
    }
    if (descriptor >= 0) {
        if (::close(descriptor) != 0)
            clean = false;
        // Forgotten even when closing failed, because the number may by then belong to another
        // file and must not be closed twice.
        descriptor = -1;
    }
    return clean;
}

namespace {

constexpr int kVerifySegmentBlocks = 4096;
// One segment's tags laid end to end: 4096 blocks of 16 bytes each.
constexpr int kTagArrayBytes = 65536;
// Reads are cut into pieces of this size so that a stop request is noticed between them, not only
// after a whole block.
constexpr qint64 kPieceBytes = 65536;
constexpr std::int64_t kBlockLimit = 33554432;

const char *const kInterrupted = "Vault download verification was interrupted.";

// One piece at its offset; a short read (the file shrank) fails.
bool read_exactly_at(int descriptor, char *into, qint64 length, qint64 offset)
{
    // pread takes the offset as an argument and leaves the shared file position alone. Interrupted
    // calls are repeated, partial reads continue where they ended, and a length of zero succeeds
    // without reading.
    while (length > 0) {
        const ssize_t n = ::pread(descriptor, into, static_cast<std::size_t>(length), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        offset += n;
        length -= n;
    }
    return true;
}

// All that a pool stage needs to know about one block, held by value so it can be copied into the
// stage.
struct WorkItem
{
    std::int64_t block_index = 0;
    std::int64_t offset = 0;
    std::uint64_t length = 0;
    QByteArray expected_tag;
};

// The completed blocks in segment order, bits ascending inside a segment.
class Enumeration
{
public:
    // The tags and the layout are kept by reference and must outlive this object; the bitmaps are
    // copied.
    Enumeration(const QHash<int, QByteArray> &bits, const QHash<int, QByteArray> &tags,
        const VaultPrepareDownloadResult &layout)
        : tags_(tags)
        , layout_(layout)
    {
        // QHash has no useful order, so the segments go into a sorted map. That makes blocks come
        // out in rising index order.
        for (auto it = bits.begin(); it != bits.end(); ++it)
            segments_.emplace(it.key(), it.value());
        segment_ = segments_.begin();
    }

    // Empty at the end; throws std::range_error when the stored state breaks a rule.
    std::optional<WorkItem> next()
    {
        while (segment_ != segments_.end()) {
            if (!entered_) {
                // A segment must bring its complete tag array even if few of its bits are set. A
                // missing entry yields an empty array and is refused the same way.
                tag_array_ = tags_.value(segment_->first);
                if (tag_array_.size() != kTagArrayBytes)
                    throw std::range_error("tags");
                entered_ = true;
                bit_ = 0;
            }
            const QByteArray &bitmap = segment_->second;
            while (bit_ < kVerifySegmentBlocks && bit_ / 8 < bitmap.size()) {
                // The position moves on before the block is returned, so the next call continues
                // after it.
                const int j = bit_++;
                if (!(static_cast<unsigned char>(bitmap[j / 8]) & (1u << (j % 8))))
                    continue;
                const std::int64_t index
                    = static_cast<std::int64_t>(segment_->first) * kVerifySegmentBlocks + j;
                // With 10 plain bytes and blocks of 4, block 2 starts at 8 and has 2 bytes left,
                // so its length is 2. A block starting at or past the end gets length 0.
                const std::int64_t offset = index * layout_.block_size_bytes;
                const std::int64_t rest = layout_.plain_byte_size - offset;
                const std::int64_t length = std::clamp<std::int64_t>(rest, 0, layout_.block_size_bytes);
                if (index < 0 || index >= layout_.block_count || length > kBlockLimit)
                    throw std::range_error("bit");
                // The tag sits at 16 times the bit number within the segment: bit 3 uses bytes 48
                // to 63.
                return WorkItem {index, offset, static_cast<std::uint64_t>(length),
                    tag_array_.mid(16 * j, 16)};
            }
            ++segment_;
            entered_ = false;
        }
        return std::nullopt;
    }

private:
    std::map<int, QByteArray> segments_;
    std::map<int, QByteArray>::const_iterator segment_;
    const QHash<int, QByteArray> &tags_;
    const VaultPrepareDownloadResult &layout_;
    QByteArray tag_array_;
    bool entered_ = false;
    int bit_ = 0;
};

// One block on its way through the loop. State 0 waits for memory, 1 holds memory, 2 is being
// read, 3 has its bytes, 4 is being checked and 5 has an outcome.
struct Record
{
    std::shared_ptr<VaultBlockMemory> memory;
    std::shared_ptr<const VaultBlockBuffer> buffer;
    std::optional<std::future<VaultReadBlock>> read;
    std::optional<std::future<VaultDownloadBlockVerification>> verify;
    WorkItem item;
    // Starts as a failure, so a block counts as good only after a check has said so.
    VaultDownloadBlockVerification outcome = VaultDownloadBlockVerification::Failed;
    int state = 0;
};

template <typename T>
bool verify_ready_now(const std::optional<std::future<T>> &future)
{
    // Asks without waiting, because the loop must stay free to serve other blocks and notice a
    // stop.
    return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <typename T>
T verify_take(std::optional<std::future<T>> &future)
{
    // Moved out and reset before get(), which may throw, so the record never keeps a future that
    // has already been used.
    auto value = std::move(*future);
    future.reset();
    try {
        return value.get();
    } catch (const std::future_error &) {
        // Dropped unrun by the governor: the transfer was stopped underneath.
        throw TransferStageCancelled();
    }
}

} // namespace

// The caller's file must stay open throughout, and the context's resources are needed only if
// there is at least one block to check. With no finished blocks, the result depends just on size
// and identity.
bool verify_download_blocks(QFile &file, std::int64_t plain_size,
    const QHash<int, QByteArray> &completed_bits, const QHash<int, QByteArray> &authentication_tags,
    const VaultPrepareDownloadResult &layout, const Key32 &file_key,
    const VaultDownloadVerifyContext &context)
{
    const auto start_identity = vault_download_open_file_identity(file);
    if (!start_identity || file.size() != plain_size)
        return false;
    const auto same_file_now = [&] {
        const auto now = vault_download_open_file_identity(file);
        return now && *now == *start_identity;
    };
    Enumeration items(completed_bits, authentication_tags, layout);
    // One block is always looked up ahead, so the loop knows whether more follow, and broken
    // stored state at the start is found before any stage runs.
    std::optional<WorkItem> pending_item;
    try {
        pending_item = items.next();
    } catch (const std::range_error &) {
        return false;
    }
    if (!pending_item)
        return same_file_now();
    if (!context.resources)
        throw std::runtime_error("Vault transfer resources are unavailable.");
    const auto recipe = vault_file_io_recipe(file);
    if (!recipe)
        return false;
    const auto &stop = context.stop;
    TransferStageScope scope(context.resources, stop, 64);

    // Never returns. Unless a cancel is already set, the interruption is recorded as a pause in
    // both the context and the stop object, so the caller sees a resumable stop and not a failed
    // check.
    const auto interrupt = [&] {
        if (!context.cancel_requested->load()) {
            context.pause_requested->exchange(true);
            stop->paused.exchange(true);
        }
        throw std::runtime_error(kInterrupted);
    };
    // The pass's own flags are tested before the scope, so an ordinary pause or cancel is reported
    // as such; a scope that became unusable for another reason raises the stage exception.
    const auto ensure_running = [&] {
        const auto *thread = QThread::currentThread();
        if ((thread && thread->isInterruptionRequested()) || context.cancel_requested->load()
            || context.pause_requested->load())
            interrupt();
        if (!scope.usable())
            throw TransferStageCancelled();
    };
    // Remembers what was last reported, so the callback hears only changes and not every turn of
    // the loop.
    bool waiting_flag = false;
    const auto set_waiting = [&](bool value) {
        if (value == waiting_flag)
            return;
        waiting_flag = value;
        if (context.waiting_for_memory)
            context.waiting_for_memory(value);
    };

    std::deque<Record> queue;
    // Blocks let go of whose memory a finishing pool task may still hold for a moment: they
    // count against the window until it is gone, so the blocks never hold more than it.
    std::vector<std::weak_ptr<VaultBlockMemory>> releasing;
    // The record gives up its share, but a pool task may still own one. A weak pointer stays
    // behind so the window count can see when the memory is really gone.
    const auto let_go = [&releasing](Record &record) {
        record.buffer.reset();
        if (record.memory)
            releasing.push_back(record.memory);
        record.memory.reset();
    };
    bool request_pending = false;
    bool more = true;
    const QString object_id = layout.object_id;
    while (more || !queue.empty()) {
        bool progress = false;
        ensure_running();
        for (Record &record : queue) {
            // Finished stages are collected without blocking. A stopped read becomes an
            // interruption, while a read that simply failed makes the whole pass fail.
            if (record.state == 2 && verify_ready_now(record.read)) {
                VaultReadBlock got = verify_take(record.read);
                if (got.stopped)
                    interrupt();
                if (!got.ok)
                    return false;
                record.buffer = std::move(got.buffer);
                record.state = 3;
                progress = true;
            } else if (record.state == 4 && verify_ready_now(record.verify)) {
                record.outcome = verify_take(record.verify);
                let_go(record);
                record.state = 5;
                progress = true;
            }
        }
        // Outcomes are judged only at the front, so the lowest block decides the result even when
        // later ones finish sooner.
        while (!queue.empty() && queue.front().state == 5) {
            ensure_running();
            const auto outcome = queue.front().outcome;
            if (outcome == VaultDownloadBlockVerification::Cancelled)
                interrupt();
            if (outcome != VaultDownloadBlockVerification::Verified)
                return false;
            queue.pop_front();
            progress = true;
        }
        ensure_running();
        const auto governor = context.resources->snapshot();
        const bool constrained = governor.memory_constrained;
        bool waits_for_memory = false;
        // More important work comes first: the open request is withdrawn, and blocks that hold
        // memory without a running stage give it back. They return to state 0 and are read again
        // later, while stages already running are left to finish.
        if (context.priority_ready && !context.priority_ready()) {
            if (request_pending) {
                scope.withdraw_memory_request();
                request_pending = false;
            }
            for (Record &record : queue) {
                if (record.state == 1 || record.state == 3) {
                    let_go(record);
                    record.state = 0;
                    progress = true;
                }
            }
            set_waiting(false);
        } else {
            // Under memory pressure one block at a time; otherwise one per effective CPU worker,
            // kept within 1 and 64. A count of 0 becomes 1 and a count of 100 becomes 64.
            const std::size_t window
                = constrained ? 1 : static_cast<std::size_t>(std::clamp(governor.effective_cpu_workers, 1, 64));
            while (more && queue.size() < window) {
                Record record;
                record.item = *pending_item;
                queue.push_back(std::move(record));
                progress = true;
                try {
                    pending_item = items.next();
                } catch (const std::range_error &) {
                    return false;
                }
                more = pending_item.has_value();
            }
            // Memory still held by finishing tasks counts together with the memory of queued
            // blocks, so held is the true number of blocks in memory.
            std::erase_if(releasing, [](const auto &memory) { return memory.expired(); });
            std::size_t held = releasing.size();
            for (const Record &record : queue)
                held += record.memory ? 1 : 0;
            const bool reservations = scope.has_memory_reservations();
            // A request is dropped once its memory could not be used anyway, so it does not linger
            // in the governor.
            if (request_pending && (held >= window || (constrained && reservations))) {
                scope.withdraw_memory_request();
                request_pending = false;
            }
            // Under pressure a new block must wait until the scope has no reservation left at all,
            // even if the window has room.
            if (held < window && !(constrained && reservations)) {
                for (Record &record : queue) {
                    if (record.state != 0)
                        continue;
                    // Asks for the block plus 1048576 bytes: a block of 4194304 bytes asks for
                    // 5242880. Only the first waiting block tries in each turn, which keeps memory
                    // going out in file order.
                    auto reservation = scope.try_reserve_memory(
                        record.item.length + 1048576, 0, record.item.length);
                    if (reservation) {
                        (void)native::VaultBlockStorage::lend(*reservation, record.item.length);
                        record.memory = std::make_shared<VaultBlockMemory>(std::move(reservation));
                        record.state = 1;
                        request_pending = false;
                        progress = true;
                    } else {
                        request_pending = true;
                        // Reported only when this pass holds no block at all. If it does hold one,
                        // finishing that block will free memory without outside help.
                        waits_for_memory = held == 0 && constrained;
                    }
                    break;
                }
            }
            for (Record &record : queue) {
                // Asked again before each start, as the answer can change while earlier blocks are
                // being handed out.
                if (context.priority_ready && !context.priority_ready())
                    break;
                if (record.state == 1) {
                    // Copies are captured because the stage runs on another thread and may outlast
                    // this record.
                    const auto item = record.item;
                    const auto identity = *start_identity;
                    const auto source = *recipe;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::io,
                        [stop, item, identity, source](const std::shared_ptr<VaultBlockMemory> &memory,
                            const std::atomic_bool &pool_cancel) {
                            VaultReadBlock result;
                            const auto stopped = [&] {
                                return native::vault_block_stage_stopped(stop.get(), pool_cancel);
                            };
                            if (stopped()) {
                                result.stopped = true;
                                return result;
                            }
                            VaultLocalIoFile handle;
                            if (!handle.open(source, QIODevice::ReadOnly))
                                return result;
                            // Positioned reads: a duplicated descriptor shares its file offset
                            // with every other stage reading the same file at once.
                            if (vault_download_open_file_identity(handle.file) != identity
                                || item.offset < 0)
                                return result;
                            // The committed storage takes the bytes when there is one: no second
                            // block-sized allocation to fault in for every block read back.
                            const bool committed = memory->reservation
                                && memory->reservation->region.size > 0;
                            // Used only without committed storage. It may start uninitialised
                            // because the bytes are either all overwritten or the result is
                            // dropped.
                            QByteArray bytes;
                            std::span<char> target;
                            if (committed) {
                                target = memory->storage(0, item.length);
                            } else {
                                bytes = QByteArray(static_cast<qsizetype>(item.length), Qt::Uninitialized);
                                target = std::span<char>(bytes.data(), static_cast<std::size_t>(bytes.size()));
                            }
                            qint64 done = 0;
                            // A block of 150000 bytes is read as 65536, 65536 and 18928, with the
                            // stop flags checked before each piece.
                            while (done < static_cast<qint64>(item.length)) {
                                if (stopped()) {
                                    result.stopped = true;
                                    return result;
                                }
                                const qint64 want = std::min<qint64>(kPieceBytes,
                                    static_cast<qint64>(item.length) - done);
                                if (!read_exactly_at(handle.descriptor, target.data() + done, want,
                                        item.offset + done))
                                    return result;
                                done += want;
                            }
                            // Compared again after the last piece, so bytes read while the file
                            // was changing are thrown away.
                            if (vault_download_open_file_identity(handle.file) != identity)
                                return result;
                            auto buffer = committed
                                ? VaultBlockBuffer::over_storage(memory, 0, item.length)
                                : VaultBlockBuffer::owning(memory, std::move(bytes));
                            if (!handle.close())
                                return result;
                            if (stopped()) {
                                result.stopped = true;
                                return result;
                            }
                            result.buffer = std::move(buffer);
                            result.ok = true;
                            return result;
                        },
                        TransferIoPolicy::concurrent);
                    // An empty result means that the stage could not be started now. The record
                    // keeps its state and is offered again on a later turn.
                    if (future) {
                        record.read = std::move(*future);
                        record.state = 2;
                        progress = true;
                    }
                } else if (record.state == 3) {
                    // The stage holds its own share of the buffer, so the bytes stay valid however
                    // the record changes.
                    const auto buffer = record.buffer;
                    const auto item = record.item;
                    auto future = native::try_vault_block_stage(scope, record.memory,
                        TransferWorkStage::cpu,
                        [stop, buffer, item, file_key, object_id](
                            const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &pool_cancel) {
                            QByteArray view = buffer->bytes();
                            QBuffer device(&view);
                            if (!device.open(QIODevice::ReadOnly))
                                return VaultDownloadBlockVerification::Failed;
                            // The buffer holds this block alone, so reading starts at 0 and not at
                            // the block's offset in the file; the index still tells the check
                            // which block it is.
                            return verify_vault_download_block(device, file_key, object_id,
                                item.block_index, 0, static_cast<qint64>(item.length),
                                item.expected_tag, [&] {
                                    // The callback answers whether to go on, which is the opposite
                                    // of the stop test.
                                    return !native::vault_block_stage_stopped(stop.get(), pool_cancel);
                                });
                        },
                        TransferIoPolicy::concurrent);
                    if (future) {
                        record.verify = std::move(*future);
                        record.state = 4;
                        progress = true;
                    }
                }
            }
            // A stop in progress is not shown as waiting for memory.
            set_waiting(waits_for_memory && !context.pause_requested->load()
                && !context.cancel_requested->load());
        }
        // The loop rests only after a turn in which nothing moved, so it does not spin while
        // stages run.
        if (!progress)
            scope.pause();
    }
    set_waiting(false);
    // A last look at the identity covers changes made after the final block was read.
    return same_file_now();
}

} // namespace vorlen::desktop::vault
