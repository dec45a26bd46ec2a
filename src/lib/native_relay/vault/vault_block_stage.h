#pragma once

#include "native_relay/files/transfer_stage.h"
#include "native_relay/governor/transfer_resources.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace vorlen::native {

// One block's (and attempt's) transfer memory, shared by its stages and its buffers. The
// reservation's resident figure always equals `resident_bytes`.
struct VaultBlockMemory
{
    static constexpr std::uint64_t rest = std::numeric_limits<std::uint64_t>::max();

    explicit VaultBlockMemory(std::shared_ptr<TransferMemoryReservation> granted)
        : reservation(std::move(granted))
    {
    }
    VaultBlockMemory(const VaultBlockMemory &) = delete;
    VaultBlockMemory &operator=(const VaultBlockMemory &) = delete;

    // A view into the reservation's committed storage (empty when it carries none); `rest`
    // as the length means up to its end. Throws "Vault block exceeded its committed storage.".
    std::span<char> storage(std::uint64_t offset, std::uint64_t length = rest) const;
    // Counts a live buffer of n bytes; throws "Vault block exceeded its reserved memory." and
    // changes nothing when the reservation cannot hold it.
    void add_body(std::uint64_t n);
    // No stage input and no buffer holds this memory any more.
    bool quiet() const;
    std::uint64_t resident() const;

    std::shared_ptr<TransferMemoryReservation> reservation;
    mutable std::mutex mutex;
    std::uint64_t resident_bytes = 0;
    std::uint64_t body_count = 0;
    std::atomic<std::uint64_t> input_count {0};
};

// One block's plaintext or ciphertext, paid for by its block's reservation; read-only once made,
// but for the stage it is handed to that seals or opens the block in place over it.
class VaultBlockBuffer
{
public:
    // A non-owning view of the committed storage region.
    static std::shared_ptr<const VaultBlockBuffer> over_storage(
        std::shared_ptr<VaultBlockMemory> memory, std::uint64_t offset, std::uint64_t length);
    // Takes the array over; its whole allocation counts against the reservation.
    static std::shared_ptr<const VaultBlockBuffer> owning(
        std::shared_ptr<VaultBlockMemory> memory, QByteArray bytes);

    ~VaultBlockBuffer();
    VaultBlockBuffer(const VaultBlockBuffer &) = delete;
    VaultBlockBuffer &operator=(const VaultBlockBuffer &) = delete;

    const QByteArray &bytes() const { return bytes_; }
    std::uint64_t resident_bytes() const { return resident_bytes_; }
    const std::shared_ptr<VaultBlockMemory> &memory() const { return memory_; }

private:
    VaultBlockBuffer(std::shared_ptr<VaultBlockMemory> memory, QByteArray bytes,
        std::uint64_t resident);

    std::shared_ptr<VaultBlockMemory> memory_;
    QByteArray bytes_;
    std::uint64_t resident_bytes_ = 0;
};

// The result of a read, encrypt or decrypt stage.
struct VaultReadBlock
{
    bool ok = false;
    bool stopped = false; // the transfer was stopped before the stage did anything
    QString error;
    std::shared_ptr<const VaultBlockBuffer> buffer;
};

struct VaultEncryptedBlock
{
    bool ok = false;
    bool stopped = false;
    QString error;
    std::shared_ptr<const VaultBlockBuffer> buffer;
    // The SHA-256 of the plaintext it sealed, taken when that plaintext is the whole file.
    QByteArray whole_file_sha256;
};

// What one submitted stage holds: its block's memory and its body. The body goes first, so a
// block counts as quiet only once nothing the body captured is alive.
template <typename F>
class VaultBlockInput
{
public:
    VaultBlockInput(std::shared_ptr<VaultBlockMemory> memory, F body)
        : memory_(std::move(memory))
        , body_(std::in_place, std::move(body))
    {
        memory_->input_count.fetch_add(1);
    }
    ~VaultBlockInput()
    {
        body_.reset();
        memory_->input_count.fetch_sub(1);
        memory_.reset();
    }
    VaultBlockInput(const VaultBlockInput &) = delete;
    VaultBlockInput &operator=(const VaultBlockInput &) = delete;

    const std::shared_ptr<VaultBlockMemory> &memory() const { return memory_; }
    F &body() { return *body_; }

private:
    std::shared_ptr<VaultBlockMemory> memory_;
    std::optional<F> body_;
};

// The test every block stage body makes first: a stopped transfer touches no file, key or
// network.
inline bool vault_block_stage_stopped(const TransferStageStop *stop, const std::atomic_bool &pool_cancel)
{
    return pool_cancel.load() || (stop && (stop->cancelled.load() || stop->paused.load()));
}

// The largest file whose one block's read, seal and PUT run on its own lane rather than on pool
// threads. Larger ones stay on the pools, where a PUT running long leaves the lane free to see
// its thread asked to stop and raise the stop the PUT watches.
inline constexpr qint64 kVaultBlockStagesHereBytes = 64 * 1024;

// Submits one stage of a block: network stages under the scope's network owner, io and cpu
// under its data owner. The body is called as body(memory, pool_cancel). Empty when the
// governor refuses the stage for now; throws as the scope does for a stopped transfer or a
// pool thread. With `here_when_free` the body may run on the calling thread before this returns.
template <typename F>
auto try_vault_block_stage(const TransferStageScope &scope,
    const std::shared_ptr<VaultBlockMemory> &memory, TransferWorkStage stage, F body,
    TransferIoPolicy io_policy, TransferStagePlace place = TransferStagePlace::pool)
    -> std::optional<std::future<std::invoke_result_t<F &,
        const std::shared_ptr<VaultBlockMemory> &, const std::atomic_bool &>>>
{
    if (!memory)
        throw std::invalid_argument("Vault block memory is missing.");
    auto input = std::make_shared<VaultBlockInput<F>>(memory, std::move(body));
    const auto &context = scope.context();
    const auto &owner
        = stage == TransferWorkStage::network ? context.network_owner : context.data_owner;
    return scope.try_run_owned(stage, owner,
        [input](const std::atomic_bool &pool_cancel) mutable {
            return input->body()(input->memory(), pool_cancel);
        },
        io_policy, place);
}

} // namespace vorlen::native
