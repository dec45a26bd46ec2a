#pragma once

#include "native_relay/files/transfer_stage.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include "desktop_client/vault/vault_upload_session.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop {
class DesktopUploadSourceGuard;
}

namespace vorlen::native {
class TransferSourceHashThread;
} // namespace vorlen::native

namespace vorlen::desktop::vault {

class VaultTransferWorkerTesting;
struct VaultDownloadRun;
struct VaultDownloadBlock;

// Runs one vault transfer on the lane thread it was moved to: `start()` queued there, `pause()`
// and `cancel()` from any thread. Every change goes out as a copy of its one snapshot.
class VaultTransferWorker : public QObject
{
    Q_OBJECT

public:
    VaultTransferWorker(VaultUploadTransferRequest request, QObject *parent = nullptr);
    VaultTransferWorker(VaultDownloadTransferRequest request, QObject *parent = nullptr);
    VaultTransferWorker(VaultIntakeUploadTransferRequest request, QObject *parent = nullptr);
    ~VaultTransferWorker() override;

signals:
    void snapshotChanged(const vorlen::desktop::vault::VaultTransferSnapshot &snapshot);
    void finished(const vorlen::desktop::vault::VaultTransferSnapshot &snapshot);

public slots:
    // Emits `finished` exactly once, whatever the run throws.
    void start();
    void cancel();
    void pause();

private:
    friend class VaultTransferWorkerTesting;

    void prepare();
    void publish(VaultTransferState state, qint64 bytes_done, qint64 bytes_total,
        int chunks_done, int chunks_total, int current_block_index, const QString &message);
    [[nodiscard]] bool waitForBackgroundPriority() const;
    void finish_after_failure(const QString &message);
    void runUpload();
    void runDownload();
    void runVaultIntakeUpload();
    void clearDurableV1DownloadArtifacts();
    // Fetches, decrypts, writes and checkpoints one page's missing blocks; returns when they
    // are written or after publishing a pause or cancel.
    void fetchDownloadBlocks(VaultDownloadRun &run, const std::vector<VaultDownloadBlock> &pending);
    // The verification pass over the run's completed blocks on `file`.
    bool verifyDownloadFile(VaultDownloadRun &run, QFile &file);
    // Makes the run's resume state new: old checkpoint and partial file gone, a new checkpoint.
    void restartDownloadFromScratch(VaultDownloadRun &run);
    // Removes the partial file only while it is still the one this transfer wrote.
    void removeOwnPartialFile();

    using RefreshTarget = std::function<std::optional<VaultUploadTarget>(
        int block_index, const VaultUploadBlockDescriptor &descriptor, QString *error)>;
    using CompleteBlock = std::function<bool(
        int block_index, qint64 plain_byte_size, qint64 cipher_byte_size, QString *error)>;
    // Reads, encrypts and PUTs the blocks not yet on the server, committing them in block
    // order with a checkpoint each. Returns after completion, a pause, a cancel or a changed
    // source (the state tells which).
    void runUploadBlocks(DesktopUploadSourceGuard &source, const Key32 &file_key,
        const QString &object_id, qint64 block_size, int block_count,
        const std::vector<int> &uploaded_blocks, std::vector<VaultUploadTarget> targets,
        const std::vector<VaultUploadBlockDescriptor> &descriptors, int block_workers,
        const RefreshTarget &refresh_target, const CompleteBlock &complete_block);
    // Emits only on a change; never true while a pause or cancel is asked for.
    void set_waiting_for_transfer_memory(bool waiting);
    // Pauses the upload for a source that changed under it, with the reason shown.
    void pauseChangedUpload(DesktopUploadSourceGuard &source, const QString &reason,
        qint64 file_size, int block_count);
    // True while the source still holds what was read; otherwise the upload is paused.
    bool uploadSourceUnchanged(DesktopUploadSourceGuard &source, qint64 file_size, int block_count);
    // After the blocks: the source's SHA-256, or nothing once the upload was stopped or paused.
    // Starts the source's SHA-256 beside the blocks when memory is not tight; runUploadBlocks
    // drives it between its passes and finishedUploadDigest takes its result.
    void startUploadDigestAhead(DesktopUploadSourceGuard &source,
        const std::shared_ptr<native::TransferResources> &resources,
        const VaultTransferPriorityGate &priority_ready);
    std::optional<QByteArray> finishedUploadDigest(DesktopUploadSourceGuard &source,
        const QString &path, const std::shared_ptr<native::TransferResources> &resources,
        const VaultTransferPriorityGate &priority_ready, qint64 file_size, int block_count);
    // Completes the upload unless the source changed since it was read.
    void completeUpload(DesktopUploadSourceGuard &source, qint64 file_size, int block_count);

    void wake_resource_waiters() const;

    int kind = 0; // 0 upload, 1 download, 2 Vault Intake upload
    VaultUploadTransferRequest upload_request;
    VaultDownloadTransferRequest download_request;
    VaultIntakeUploadTransferRequest intake_request;
    VaultTransferSnapshot snapshot;
    std::atomic_bool cancel_requested {false};
    std::atomic_bool pause_requested {false};
    std::shared_ptr<native::TransferStageStop> stop;
    // The upload's source hash while it runs on its own thread beside the upload; created,
    // waited for and destroyed on the lane thread.
    std::unique_ptr<native::TransferSourceHashThread> upload_digest;
    // Set once the hash begun beside the blocks has its result while blocks are still moving.
    std::atomic_bool upload_digest_beside_blocks {false};
    // A one-block file's SHA-256, taken from the plaintext its block sealed in this run; lane
    // thread only.
    std::optional<QByteArray> sealed_file_digest;
    // This run saves its session only with its finalization (a fresh one-block upload).
    bool upload_session_deferred = false;
    bool download_artifacts_pending = false;
    // The partial file the download resolved and the identity it last had; empty until known.
    QString download_partial_path;
    QString download_partial_identity;
    // Where the download's paths reach the disk, settled as the run begins.
    VaultDownloadDiskRoot download_disk_root;
    int download_failure_retryable = 0;
    // Tests put their own run body here; empty in every real worker.
    std::function<void()> run_replacement;
    // Tests watch (and may hold) each download block's sync here, on the I/O pool thread.
    std::function<void(int block_index)> download_block_synced;
};

// Whether a failure text names a passing condition the coordination may retry.
bool vault_transfer_error_is_retryable_transient(const QString &error);

// Marks an upload stopped because its source changed; does not publish.
void pause_for_changed_upload_source(VaultTransferSnapshot &snapshot, const QString &message);

} // namespace vorlen::desktop::vault
