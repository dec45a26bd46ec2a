#pragma once

#include "client_side_crypto/ws_relay_encryption.h"
#include "native_relay/files/transfer_file_io.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/frame_buffer_pool.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vorlen::native {

enum class RelayReceivePushResult : std::int32_t {
    accepted = 0,
    busy = 1,
    failed = 2,
    stopped = 3,
};

// When a decrypt stage ended and when its readiness reached the lane.
struct RelayReceiveWorkTiming
{
    std::chrono::steady_clock::time_point completed_at {};
    std::chrono::steady_clock::time_point delivered_at {};
};

struct RelayReceiveReadyNotification
{
    std::thread::id lane_thread;
    std::function<void()> callback;
};

// One ordered receive result; copies share their buffers and their ingress lease.
struct RelayReceiveFrame
{
    std::shared_ptr<const void> lease;
    std::optional<TransferFileBuffer> payload;
    crypto::VfHeader header;
    long long offset = 0;
    bool ok = false;
    QString error;
    std::uint64_t sequence = 0;
    std::shared_ptr<RelayReceiveWorkTiming> timing;
    std::chrono::steady_clock::time_point collected_at {};
};

// A contiguous run of ready frames; the payload bytes are shared, never copied.
struct RelayReceiveBatch
{
    std::vector<RelayReceiveFrame> frames;
    std::uint64_t generation = 0;
    long long start = 0;
    long long end = 0;
    long long wire_bytes = 0;
};

// The readiness delivery handed to the governor with a stage; empty without a callback. It
// holds the notification weakly, so replacing the notification silences it.
std::function<void(std::exception_ptr)> receive_ready_completion(
    const std::shared_ptr<RelayReceiveReadyNotification> &notification,
    std::shared_ptr<RelayReceiveWorkTiming> timing);

// Admits a download's frames (or plain bodies) under the governor's memory, decrypts frames
// on its CPU workers in parallel and hands the results back to its lane strictly in order.
// Bound to the thread that built it; nothing here blocks.
class RelayReceiveCpuQueue
{
public:
    static constexpr long long max_frame_length = 67108836;
    static constexpr long long fixed_frame_length = 1048576;
    static constexpr long long max_batch_bytes = 8388608;
    static constexpr std::size_t max_batch_frames = 8;
    static constexpr long long plain_slice_bytes = 8388608;
    static constexpr std::uint64_t pending_cap = 65;

    struct Input
    {
        std::shared_ptr<const void> ingress_token;
        TransferFileBuffer ciphertext;
        QByteArray key;
        crypto::VfHeader header;
        long long offset = 0;
        std::uint64_t sequence = 0;
        std::shared_ptr<RelayReceiveWorkTiming> timing;
        // Where the plaintext goes when it fits a block; empty outside the fixed profile.
        std::shared_ptr<FrameBufferPool> buffers;
    };

    struct Record
    {
        struct PlainBody
        {
            std::shared_ptr<TransferMemoryReservation> memory;
            QByteArray bytes;
        };

        std::shared_ptr<TransferMemoryReservation> memory;
        std::shared_ptr<PlainBody> body;
        long long base = 0;
        long long consumed = 0;
        std::shared_ptr<Input> input;
        std::optional<std::future<RelayReceiveFrame>> pending;
        std::optional<RelayReceiveFrame> result;
    };

    // Throws std::invalid_argument without a governor or on a governor worker, and
    // std::runtime_error when the governor refuses the registration.
    explicit RelayReceiveCpuQueue(std::shared_ptr<TransferResources> governor);
    ~RelayReceiveCpuQueue();
    RelayReceiveCpuQueue(const RelayReceiveCpuQueue &) = delete;
    RelayReceiveCpuQueue &operator=(const RelayReceiveCpuQueue &) = delete;

    bool try_reserve_ingress(bool fixed_profile, bool job_control);
    std::shared_ptr<TransferMemoryReservation> reserve_ingress(unsigned long long bytes,
        unsigned long buffer_bytes, bool job_control);
    bool try_reserve_plain_control(long long expected_size, bool job_control);
    std::shared_ptr<TransferMemoryReservation> take_plain_control();
    void release_plain_control();
    const std::shared_ptr<TransferMemoryReservation> &ingress_reservation() const
    {
        return ingress_;
    }
    const std::shared_ptr<TransferMemoryReservation> &plain_control_reservation() const
    {
        return plain_control_;
    }
    // The file lane's share that came with the ingress reservation, handed to a new lane once.
    std::shared_ptr<TransferMemoryReservation> take_lane_reservation() { return std::move(job_); }

    void configure(QByteArray key, long long end, long long cursor, long long next_index,
        bool final_received, bool fixed_profile);
    void configure_plain(long long end, long long cursor);

    RelayReceivePushResult try_push(crypto::VfHeader header, QByteArray wire_frame);
    RelayReceivePushResult try_push_plain(QByteArray body, bool compare,
        std::shared_ptr<TransferMemoryReservation> memory);
    void withdraw_memory_request();

    bool pump();
    void set_ready_callback(std::function<void()> callback);
    const RelayReceiveFrame *front() const;
    void consume_front();
    std::shared_ptr<const RelayReceiveBatch> ready_prefix(long long max_bytes,
        std::size_t max_frames) const;
    bool matches_prefix(const RelayReceiveBatch &batch) const;
    bool consume_prefix(const RelayReceiveBatch &batch);
    bool settled() const;
    void stop();

    static void select_plain_range(Record &record);

    long long cursor() const { return cursor_; }
    std::uint64_t next_index() const { return next_index_; }
    bool final_received() const { return final_received_; }
    QString failure() const { return failure_; }
    std::uint64_t generation() const { return generation_; }
    std::size_t record_count() const { return records_.size(); }

private:
    friend class RelayReceiveCpuQueueTestAccess;
    void require_lane() const;
    bool governor_closed() const;
    bool owner_stopped() const;
    RelayReceivePushResult fail(const QString &text);
    std::size_t in_flight_limit() const;

    std::shared_ptr<TransferResources> governor_;
    std::unique_ptr<QObject> owner_context_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<TransferMemoryReservation> ingress_;
    std::shared_ptr<TransferMemoryReservation> job_;
    std::shared_ptr<TransferMemoryReservation> plain_control_;
    bool control_request_pending_ = false;
    std::weak_ptr<const void> ingress_observer_;
    std::deque<std::unique_ptr<Record>> records_;
    QByteArray key_;
    long long end_ = -1;
    long long cursor_ = 0;
    std::uint64_t next_index_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t next_sequence_ = 1;
    bool ingress_fixed_ = false;
    bool fixed_profile_ = false;
    bool final_received_ = false;
    bool stopped_ = false;
    bool plain_mode_ = false;
    QString failure_;
    std::shared_ptr<RelayReceiveReadyNotification> ready_notification_;
    std::shared_ptr<FrameBufferPool> buffers_;
};

} // namespace vorlen::native
