#pragma once

#include "crypto_hash/digest.h"
#include "native_relay/files/transfer_file_io.h"
#include "native_relay/governor/transfer_resources.h"

#include <QByteArray>
#include <QObject>

#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::native {

// The running SHA-256 of a download's plaintext, fed in file order while it is written, so the
// finished file's digest needs no second read. States at 1 MiB boundaries are kept (while memory
// allows) so that a rewind only rehashes from the nearest one. Used on one thread only.
class RelayReceiveDigest
{
public:
    struct Snapshot
    {
        long long offset = 0;
        // Never updated once it belongs to a snapshot: stages work on clones.
        std::shared_ptr<crypto::Digest> digest;
        std::shared_ptr<TransferMemoryReservation> memory;
    };

    struct Result
    {
        bool ok = false;
        std::shared_ptr<const Snapshot> last;
        std::vector<std::shared_ptr<const Snapshot>> snapshots;
        QByteArray digest;
    };

    RelayReceiveDigest(std::shared_ptr<TransferResources> governor,
        std::shared_ptr<TransferMemoryReservation> initial);
    ~RelayReceiveDigest();
    RelayReceiveDigest(const RelayReceiveDigest &) = delete;
    RelayReceiveDigest &operator=(const RelayReceiveDigest &) = delete;

    void stop();
    bool prepare();
    // `completion`, when set, runs on the owner's thread once the stage has ended.
    bool start(long long offset, std::vector<TransferFileBuffer> buffers,
        std::function<void(std::exception_ptr)> completion = {});
    bool pump();
    bool pending() const { return pending_.has_value(); }
    bool finished() const;
    bool commit(long long offset);
    bool rewind(long long offset);
    long long offset() const { return current_ ? current_->offset : 0; }
    bool settled() const;
    QByteArray digest() const { return digest_; }

    // What the snapshot list holds, oldest first; for inspection.
    std::vector<long long> snapshot_offsets() const;

private:
    void apply_memory_pressure();
    bool memory_waiters() const;

    std::shared_ptr<TransferResources> governor_;
    std::unique_ptr<QObject> owner_context_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<TransferMemoryReservation> main_reservation_;
    std::shared_ptr<TransferMemoryReservation> initial_reservation_;
    std::shared_ptr<TransferMemoryReservation> snapshot_reservation_;
    long long snapshot_allowance_ = 0;
    std::shared_ptr<const Snapshot> current_;
    std::deque<std::shared_ptr<const Snapshot>> snapshots_;
    std::optional<std::future<std::shared_ptr<Result>>> pending_;
    std::shared_ptr<Result> result_;
    QByteArray digest_;
    bool stopped_ = false;
};

} // namespace vorlen::native
