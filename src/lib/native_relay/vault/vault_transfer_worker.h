#pragma once

#include "native_relay/files/transfer_stage.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::vault {

class VaultTransferWorkerTesting;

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

    int kind = 0; // 0 upload, 1 download, 2 Vault Intake upload
    VaultUploadTransferRequest upload_request;
    VaultDownloadTransferRequest download_request;
    VaultIntakeUploadTransferRequest intake_request;
    VaultTransferSnapshot snapshot;
    std::atomic_bool cancel_requested {false};
    std::atomic_bool pause_requested {false};
    std::shared_ptr<native::TransferStageStop> stop;
    bool download_artifacts_pending = false;
    int download_failure_retryable = 0;
    // Tests put their own run body here; empty in every real worker.
    std::function<void()> run_replacement;
};

// Whether a failure text names a passing condition the coordination may retry.
bool vault_transfer_error_is_retryable_transient(const QString &error);

// Marks an upload stopped because its source changed; does not publish.
void pause_for_changed_upload_source(VaultTransferSnapshot &snapshot, const QString &message);

} // namespace vorlen::desktop::vault
