#pragma once

#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/transfer_file_session.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/relay_receive_cpu_queue.h"
#include "native_relay/receive/relay_receive_digest.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

class QFile;

namespace vorlen::native {

// One durable write of the lane, handed to the transport before it hands over more.
struct RelayReceiveFileReceipt
{
    bool committed = false;
    long long start_offset = 0;
    long long end_offset = 0;
    std::shared_ptr<const RelayReceiveBatch> batch;
    TransferFileIo::GatherStats write_counters;
    std::chrono::steady_clock::time_point io_finished_at {};
    std::chrono::steady_clock::time_point completed_at {};
};

// Owns a download's output file while frames are written into it: one durable write per frame
// or batch on the governor's file lane, a running digest that a rewind rebuilds from the file,
// and replayed frames compared with a committed file instead of written. Never blocks: the
// owning thread calls `pump` and reads the state.
class RelayReceiveFileLane
{
public:
    enum class Phase : int {
        detached = 0,
        attaching = 1,
        ready = 2,
        writing = 3,
        reading_back = 4,
        comparing = 5,
        receipt_pending = 6,
        rewinding = 7,
        rebuilding = 8,
        failed = 9,
        closing = 10,
    };

    struct State;

    // Throws std::invalid_argument on a governor worker or when the registration is refused.
    RelayReceiveFileLane(std::shared_ptr<TransferResources> resources, bool streamed_digest,
        std::shared_ptr<TransferMemoryReservation> digest_reservation);
    ~RelayReceiveFileLane();
    RelayReceiveFileLane(const RelayReceiveFileLane &) = delete;
    RelayReceiveFileLane &operator=(const RelayReceiveFileLane &) = delete;

    void set_ready_callback(std::function<void()> callback);
    // `expected_size`, when known, lets the first write reserve the file's disk space.
    int attach(const QFile &file, const QString &path,
        std::shared_ptr<TransferMemoryReservation> reservation, long long expected_size = -1);
    int commit(const RelayReceiveFrame &frame, bool replay);
    int commit_batch(std::shared_ptr<const RelayReceiveBatch> batch);
    bool pump();
    std::optional<RelayReceiveFileReceipt> receipt() const;
    void consume_receipt();
    int rewind(long long offset, bool replay,
        std::shared_ptr<TransferMemoryReservation> reservation);
    std::optional<std::pair<long long, long long>> rebuild_progress() const;
    std::optional<RelayStreamedWriteProof> completion_proof(long long size) const;
    bool request_close(std::function<bool(TransferFileIo &, QString *)> final_operation);
    long long durable_offset() const;
    bool ready() const;
    bool failed() const;
    bool closing() const;
    Phase phase() const;
    QString error() const;
    bool idle() const;
    bool settled() const;
    std::optional<TransferFileResult> close_result() const;
    bool has_pending_ready_notification() const;

private:
    std::function<void(std::exception_ptr)> ready_completion() const;
    bool owner_idle() const;
    bool digest_settled() const;
    void fail_stopped();
    bool pump_writing();
    void start_pending_digest();
    bool pump_rebuilding();
    bool pump_comparing();

    std::shared_ptr<TransferResources> resources_;
    std::unique_ptr<QObject> owner_object_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::unique_ptr<TransferFileSession> session_;
    std::shared_ptr<State> state_;
};

} // namespace vorlen::native
