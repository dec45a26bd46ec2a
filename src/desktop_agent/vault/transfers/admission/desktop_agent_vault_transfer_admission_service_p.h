#pragma once

#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service.h"

#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QPointer>

#include <vector>

namespace vorlen::desktop::agent_detail {

struct UploadQueueFile
{
    QString local_path;
    QString parent_object_id;
    QString batch_id;
    QString relative_path;
    std::int64_t expected_size = -1;
    std::int64_t expected_modified_ms = 0;
    QString source_identity_json;
};

struct UploadQueueFailure
{
    QString relative_path;
    QString display_path;
    QString message;
    std::int32_t item_count = 1;
};

struct UploadQueueRequest
{
    vault::VaultWorkspace workspace;
    QString search_scope_object_id;
    QString state_store_path;
    bool state_store_open = false;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    QString batch_id;
    QString preparation_error;
    bool use_key_bundle = false;
    std::vector<UploadQueueFailure> failures;
    std::vector<UploadQueueFile> files;
};

struct UploadSourcePreflight
{
    QString absolute_path;
    QString file_name;
    QString source_identity_json;
    std::int64_t size = 0;
    std::int64_t modified_ms = 0;
};

struct UploadQueueResult
{
    QString error;
    std::int32_t failed_count = 0;
    std::vector<DesktopVaultResumeRecord> resume_records;
    std::vector<DesktopTransferQueueRecord> queue_records;
};

struct DownloadQueueRequest
{
    QString state_store_path;
    bool state_store_open = false;
    DesktopVaultResumeRecord resume_record;
};

struct DownloadQueueResult
{
    bool ok = false;
    QString error;
    DesktopVaultResumeRecord resume_record;
    DesktopTransferQueueRecord queue_record;
};

struct AgentVaultTransferAdmissionService::Impl : std::enable_shared_from_this<AgentVaultTransferAdmissionService::Impl>
{
    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    void complete(const AgentIpcReply &reply, const QString &request_id, bool ok);
    void refuse(const AgentIpcReply &reply, const QString &request_id, const QString &message);
    // The selected, unlocked workspace a download needs; refuses and answers null without one.
    const vault::VaultWorkspace *download_workspace_or_refuse(const AgentIpcReply &reply, const QString &request_id);
    [[nodiscard]] bool result_is_current(const vault::VaultWorkspace &workspace, std::uint64_t generation) const;
    [[nodiscard]] QString safe_error(const QString &error, const QString &fallback) const;

    void handle_queue_upload_file(const QJsonObject &request, AgentIpcReply reply);
    void handle_queue_folder_upload(const QJsonObject &request, AgentIpcReply reply);
    void handle_queue_download_file(const QJsonObject &request, AgentIpcReply reply);
    void handle_queue_selected_download_directory(const QJsonObject &request, AgentIpcReply reply);

    bool enqueue_upload_queue(const QString &request_id, UploadQueueRequest request, vault::VaultWorkspace workspace,
                              std::uint64_t worker_generation, std::uint64_t action_generation,
                              bool release_action_busy, bool folder_upload, AgentIpcReply reply);
    void apply_upload_queue(const QString &request_id, const UploadQueueRequest &request,
                            const vault::VaultWorkspace &workspace, std::uint64_t worker_generation,
                            std::uint64_t action_generation, bool release_action_busy, bool folder_upload,
                            const UploadQueueResult &result, const AgentIpcReply &reply);
    UploadQueueResult prepare_upload_queue_in_worker(const UploadQueueRequest &request) const;
    void refresh_folder_browser();

    bool enqueue_download_queue(const QString &request_id, DownloadQueueRequest request,
                                vault::VaultWorkspace workspace, std::uint64_t generation, AgentIpcReply reply);

    [[nodiscard]] std::unique_ptr<SecureStore> make_secure_store(const QString &service, int timeout_ms) const;

    Dependencies deps;
};

// Removes saved admission rows first and the secrets they named last; runs on a pool thread.
void cleanup_upload_queue_in_worker(const UploadQueueRequest &request,
                                    const std::vector<DesktopVaultResumeRecord> &resume_records,
                                    const std::vector<DesktopTransferQueueRecord> &queue_records,
                                    const std::function<std::unique_ptr<SecureStore>(const QString &, int)> &make_store);
// Every file of a folder admission under one key bundle, and a failed row per item not queued,
// saved in one transaction; runs on a pool thread.
[[nodiscard]] UploadQueueResult prepare_bundled_upload_queue_in_worker(
    const UploadQueueRequest &request,
    const std::function<std::unique_ptr<SecureStore>(const QString &, int)> &make_store);
[[nodiscard]] DesktopTransferQueueRecord queue_record_for_resume(const DesktopVaultResumeRecord &resume);
bool preflight_upload_source(const QString &path, std::int64_t expected_size, std::int64_t expected_modified_ms,
                             const QString &saved_identity_json, UploadSourcePreflight *out, QString *error);
void rollback_download_admission_in_worker(const DownloadQueueRequest &request);

} // namespace vorlen::desktop::agent_detail
