#pragma once

#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/frame_buffer_pool.h"
#include "native_relay/send/relay_source.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>

class QObject;

namespace vorlen::native {

// What the caller knows of the file and the attempt a pipeline feeds.
struct RelaySendProfile
{
    std::int64_t file_size = 0;
    std::int64_t start_offset = 0;
    std::int64_t first_frame_index = 0;
    std::int64_t frame_count = 0;
    std::int64_t chunk_bytes = 65536;
    QByteArray key;
    std::uint64_t control_generation = 0;
    std::uint64_t attempt_generation = 0;
    bool encrypted = false;
};

// One piece ready for the socket; immutable once made. It keeps the memory that funds it.
struct RelaySendPacket
{
    std::shared_ptr<TransferMemoryReservation> memory;
    std::shared_ptr<void> base_borrow;
    // The pooled block `bytes` lies in, when it is one.
    std::shared_ptr<char> block;
    QByteArray bytes;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::uint32_t frame_index = 0;
    std::uint64_t control_generation = 0;
    std::uint64_t attempt_generation = 0;
    bool encrypted = false;
    bool final_frame = false;
};

// Reads a source in pieces on the governor's I/O workers, seals them on its CPU workers when
// the send is encrypted, keeps up to 64 pieces in flight and hands them out strictly in file
// order. Bound to the thread that built it; the pump never waits for a stage.
class RelaySendPipeline
{
public:
    static constexpr std::int64_t frame_bytes = 1048576;
    static constexpr std::int64_t frame_overhead = 28;
    static constexpr std::size_t max_records = 64;

    struct Custody
    {
        std::shared_ptr<TransferMemoryReservation> reservation;
        std::shared_ptr<RelaySourceReadHandle> read_handle;
        QString close_error;
    };

    struct Plan
    {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        std::uint32_t frame_index = 0;
        bool final_frame = false;
    };

    struct ReadResult
    {
        std::shared_ptr<TransferMemoryReservation> memory;
        std::shared_ptr<void> base_borrow;
        std::shared_ptr<char> block;
        RelaySourceReadResult read;
    };

    struct CryptoResult
    {
        std::shared_ptr<const RelaySendPacket> packet;
        QString error;
    };

    struct Record
    {
        std::shared_ptr<TransferMemoryReservation> memory;
        std::shared_ptr<void> base_borrow;
        Plan plan;
        std::future<ReadResult> read_future;
        bool has_read_future = false;
        std::optional<ReadResult> read;
        std::future<CryptoResult> crypto_future;
        bool has_crypto_future = false;
        std::shared_ptr<const RelaySendPacket> packet;
    };

    // Throws std::invalid_argument "Zazuv send requires a valid source profile and owning
    // lane." and std::runtime_error "Could not register Zazuv send processing.".
    RelaySendPipeline(std::shared_ptr<TransferResources> resources, QObject *lane,
        RelaySendProfile profile, std::shared_ptr<TransferMemoryReservation> base);
    ~RelaySendPipeline();
    RelaySendPipeline(const RelaySendPipeline &) = delete;
    RelaySendPipeline &operator=(const RelaySendPipeline &) = delete;

    // The reservation a caller takes before it builds a pipeline.
    static std::shared_ptr<TransferMemoryReservation> reserve_first(
        const std::shared_ptr<TransferResources> &resources,
        const std::shared_ptr<TransferResourceOwner> &owner, bool encrypted);

    bool prepare_reader(RelaySource &source, const RelaySourceIdentity &expected,
        std::uint64_t external_bytes);
    bool pump(bool allowed, std::int64_t plain_budget, std::uint64_t external_bytes);
    std::shared_ptr<const RelaySendPacket> front() const;
    // Throws std::logic_error "Zazuv send has no ordered ready packet.".
    void consume_front();
    bool pending_work() const;
    bool settled() const;
    QString close_error() const;
    std::shared_ptr<TransferMemoryReservation> base_memory() const;
    void cancel();

    std::size_t record_count() const { return records.size(); }

    bool cancelled = false;
    bool failed = false;
    bool source_changed = false;
    bool funding_blocked = false;
    QString failure;

private:
    void fail(bool changed, QString text);
    void withdraw_memory_request();
    std::shared_ptr<TransferMemoryReservation> request_memory(std::uint64_t preferred,
        std::uint64_t minimum, std::uint64_t total);
    bool advance(Record &record, bool &changed);
    bool plan_next(std::uint64_t external_bytes, std::int64_t plain_budget, bool &changed);
    std::int64_t plain_piece_limit() const;

    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferResourceOwner> owner;
    std::shared_ptr<TransferRetirement> retirement;
    std::shared_ptr<Custody> custody;
    RelaySendProfile profile;
    // Encrypted pieces are all one size: their plaintexts and frames reuse blocks.
    std::shared_ptr<FrameBufferPool> buffers;
    std::deque<std::unique_ptr<Record>> records;
    std::optional<Plan> planned;
    std::weak_ptr<void> base_borrow;
    std::uint64_t memory_request_preferred = 0;
    std::uint64_t memory_request_total = 0;
    bool memory_request_outstanding = false;
    std::int64_t next_offset = 0;
    std::int64_t next_frame_index = 0;
};

} // namespace vorlen::native
