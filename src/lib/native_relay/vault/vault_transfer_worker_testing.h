/*
 * Gives tests static functions that reach straight into a VaultTransferWorker passed by reference:
 * some swap in hooks or set fields, one forwards to publish, the others read state back. It keeps
 * no state of its own, so whatever a test changes stays on that worker.
 */
#pragma once

// Seams for the worker's tests: a run body of the test's own and the worker's private state.

#include "native_relay/vault/vault_transfer_worker.h"

#include <functional>
#include <memory>
#include <utility>

namespace vorlen::desktop::vault {

class VaultTransferWorkerTesting
{
public:
    static void replace_run(VaultTransferWorker &worker, std::function<void()> run)
    {
        worker.run_replacement = std::move(run);
    }
    static void publish(VaultTransferWorker &worker, VaultTransferState state, qint64 bytes_done,
        qint64 bytes_total, int chunks_done, int chunks_total, int current_block_index,
        const QString &message)
    {
        worker.publish(state, bytes_done, bytes_total, chunks_done, chunks_total,
            current_block_index, message);
    }
    static void watch_download_block_syncs(
        VaultTransferWorker &worker, std::function<void(int block_index)> synced)
    {
        worker.download_block_synced = std::move(synced);
    }
    // The returned shared_ptr shares ownership, so a test can read or set the flags even after the
    // worker is gone.
    static std::shared_ptr<native::TransferStageStop> stop(const VaultTransferWorker &worker)
    {
        return worker.stop;
    }
    // Refers to the worker's own snapshot rather than a copy: it must not outlive the worker, and
    // later changes show through it.
    static const VaultTransferSnapshot &snapshot(const VaultTransferWorker &worker)
    {
        return worker.snapshot;
    }
    static void set_download_artifacts(VaultTransferWorker &worker, bool pending, int retryable)
    {
        worker.download_artifacts_pending = pending;
        worker.download_failure_retryable = retryable;
    }
    static bool upload_digest_done_beside_blocks(const VaultTransferWorker &worker)
    {
        return worker.upload_digest_beside_blocks.load();
    }
    static bool download_artifacts_pending(const VaultTransferWorker &worker)
    {
        return worker.download_artifacts_pending;
    }
};

} // namespace vorlen::desktop::vault
