#pragma once

#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/files/transfer_stage.h"
#include "native_relay/governor/transfer_resources.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace vorlen::native {

struct TransferSourceHashRequest
{
    QString path;
    desktop::DesktopUploadSourceIdentity identity;
    // Never set here: this platform takes no read lease.
    std::shared_ptr<const desktop::DesktopUploadSourceReadLease> read_lease;
    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferStageStop> stop;
    // While false, no new memory is asked for and no new chunk is planned.
    std::function<bool()> can_proceed;
    std::function<bool()> should_stop;
    std::function<void(long long)> progress;
    long long read_size = 4194304;
    bool reserve_as_transfer_memory = false;
    bool allow_parallel_reads = true;
    std::function<void(bool)> waiting_for_memory_changed;
};

struct TransferSourceHashResult
{
    bool ok = false;
    bool source_changed = false;
    QString error;
    QByteArray sha256;
    desktop::DesktopUploadSourceIdentity identity;
};

// The SHA-256 of a source file in bounded memory, proving chunk by chunk that the file keeps
// the recorded identity. Reads run on the governor's I/O pool, digest steps on its CPU pool,
// in file order. Driven by pump() on the thread that built it; never blocks.
class TransferSourceHashOperation
{
public:
    // Throws std::invalid_argument without an identity or with reads outside 1..4 MiB.
    explicit TransferSourceHashOperation(TransferSourceHashRequest request);
    ~TransferSourceHashOperation();
    TransferSourceHashOperation(const TransferSourceHashOperation &) = delete;
    TransferSourceHashOperation &operator=(const TransferSourceHashOperation &) = delete;

    bool pump();
    // Blocks the orchestration thread for at most `limit`, returning early once the step or read
    // the operation waits on has its result: for a driver whose pump() found nothing to do. With
    // no result pending, it waits no longer than the stages' poll limit.
    void wait_for_progress(std::chrono::microseconds limit);
    void cancel();
    bool finished() const;
    bool waiting_for_memory() const;
    // Throws std::logic_error before finished(), TransferStageCancelled for a stopped job.
    TransferSourceHashResult result() const;

    static unsigned long long read_memory_bytes(long long read_size);
    static unsigned long long base_memory_bytes(long long read_size);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Drives `operation` until it has finished, on the calling thread, serving `resources` when
// this thread owns them (the governor its request named).
void transfer_source_hash_drive(TransferSourceHashOperation &operation,
    const std::shared_ptr<TransferResources> &resources);
// Runs one operation to its end on the calling thread.
TransferSourceHashResult transfer_source_sha256(const TransferSourceHashRequest &request);
// The longest a driver waits for a step that nothing signals (1 ms unless a test sets it).
void set_source_hash_drive_idle_wait_for_testing(std::chrono::microseconds limit);

} // namespace vorlen::native
