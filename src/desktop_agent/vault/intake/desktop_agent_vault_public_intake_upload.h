#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_intake_settings.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QObject;

namespace vorlen::desktop {
class SecureStore;
} // namespace vorlen::desktop

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
struct AgentSessionState;

// A copy of everything one intake batch needs off the runtime thread.
struct PublicVaultIntakeUploadPreparationRequest
{
    QList<QString> file_paths;
    QString folder_path;
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    vault::VaultIntakeManifest manifest;
    QUrl public_vault_intake_url;
    QUrl public_vault_intake_api_base_url;
    int http_timeout_ms = 30000;
    bool allow_local_http = false;
    // Whether the API host counts as loopback, decided on the runtime thread.
    bool api_host_loopback = false;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    QString state_database_path;
    bool persist_records = false;
};

struct PublicVaultIntakeUploadPreparationResult
{
    bool ok = false;
    bool persisted = false;
    int skipped_count = 0;
    QString error;
    std::vector<DesktopVaultResumeRecord> resume_records;
    std::vector<DesktopTransferQueueRecord> queue_records;
};

// The secure-store factory is a seam for tests; empty means the platform store.
using PublicVaultIntakeSecureStoreFactory =
    std::function<std::unique_ptr<SecureStore>(const QString &service, int timeout_ms)>;

// Blocking: enumerates, seals, registers the batch with one prepare call, then writes the
// secrets and the rows. Never throws; a failure leaves no secret and no row behind.
PublicVaultIntakeUploadPreparationResult prepare_public_vault_intake_upload_in_worker(
    const PublicVaultIntakeUploadPreparationRequest &request,
    const PublicVaultIntakeSecureStoreFactory &make_store = {});
// Blocking: removes the rows and secrets of a prepared batch that was never published.
void cleanup_public_vault_intake_upload_in_worker(const PublicVaultIntakeUploadPreparationRequest &request,
                                                  const PublicVaultIntakeUploadPreparationResult &result,
                                                  const PublicVaultIntakeSecureStoreFactory &make_store = {});
DesktopTransferQueueRecord make_public_vault_intake_queue_record(const DesktopVaultResumeRecord &resume);
// Base64 with "-" and "_", no padding.
QString encode_base64url_text(const QByteArray &bytes);

// Sends files or a folder to the loaded public Vault Intake: the runtime-thread checks, the
// hand-off to the browser verification, the preparation on the pool and the publication.
class AgentVaultPublicVaultIntakeUploads
{
public:
    using Callback = AgentVaultPublicVaultIntakeService::Callback;
    using Verification = std::function<void(const QStringList &, const QString &, const QString &,
                                            const QString &, Callback)>;

    struct Dependencies
    {
        AgentVaultRuntimeService::PublicVaultIntakeReferences runtime;
        const AgentSessionState *session = nullptr;
        int http_timeout_ms = 30000;
        int secure_store_timeout_ms = 3500;
        bool allow_local_http = false;
        QObject *context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<QString(const QString &, const QString &)> error_text;
        std::function<QJsonObject()> publish_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> response_builder;
        std::function<bool(const QString &host)> is_loopback_host;
        std::function<void(const std::vector<DesktopVaultResumeRecord> &,
                           const std::vector<DesktopTransferQueueRecord> &)>
            publish_admission;
        std::function<void()> schedule;
        Verification enqueue_verification;
        PublicVaultIntakeSecureStoreFactory make_secure_store;
    };

    explicit AgentVaultPublicVaultIntakeUploads(Dependencies dependencies);
    ~AgentVaultPublicVaultIntakeUploads();
    AgentVaultPublicVaultIntakeUploads(const AgentVaultPublicVaultIntakeUploads &) = delete;
    AgentVaultPublicVaultIntakeUploads &operator=(const AgentVaultPublicVaultIntakeUploads &) = delete;

    void handle_upload(const QJsonObject &request, AgentIpcReply reply);
    void enqueue_upload_batch(AgentPublicVaultIntakeUploadBatch batch, Callback done);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
