/*
 * Declares the private state and helpers behind the transfer coordinator; the member functions are
 * defined outside this header. They reach the vault state through the runtime references in deps,
 * while the observer pointer, timer connection, key errors, cancel fences and control generations
 * live in the object itself. Queue records, resume records and transfer snapshots change through
 * separate calls, so code that ends a transfer has to deal with each of them. fail_queue_launch()
 * shows one such order: resume record, then snapshot, then queue record.
 */
#pragma once

#include "desktop_agent/vault/desktop_agent_vault_transfer_coordinator_service.h"

#include "desktop_agent/runtime/desktop_agent_runtime_state.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>

#include <array>
#include <memory>

namespace vorlen::desktop::agent_detail {

struct AgentVaultTransferCoordinatorService::Impl
    : std::enable_shared_from_this<AgentVaultTransferCoordinatorService::Impl>
{
    explicit Impl(Dependencies dependencies);
    ~Impl();

    // A step apart from the constructor, because shared_from_this() throws until a shared_ptr owns
    // the object.
    void initialize();

    // Dereferenced without a check: deps.runtime.state must be set before the first call and
    // outlive this object.
    AgentVaultState &state() const { return *deps.runtime.state; }
    bool state_store_open() const;
    static QString transfer_key_of(const DesktopTransferQueueRecord &record);

    // Records.
    [[nodiscard]] std::optional<DesktopTransferQueueRecord> queue_record(const QString &queue_id) const;
    [[nodiscard]] QString queue_id_for_transfer(const QString &transfer_id) const;
    [[nodiscard]] DesktopTransferQueueRecord make_queue_record(const DesktopVaultResumeRecord &resume,
                                                               DesktopTransferQueueState state) const;
    void publish_durable_admission(const std::vector<DesktopVaultResumeRecord> &resumes,
                                   const std::vector<DesktopTransferQueueRecord> &queue_records);
    void upsert_queue_record(DesktopTransferQueueRecord record, bool persist, bool notify_sync);
    void remove_queue_record(const QString &queue_id, bool persist, bool notify_sync);
    void upsert_transfer_snapshot(vault::VaultTransferSnapshot snapshot);
    void erase_transfer_snapshot(const QString &transfer_id);
    // The result matters: on false, fail_queue_launch() stops and leaves the snapshot and the
    // queue record as they were.
    bool remove_resume_record_and_secrets(const QString &transfer_id, bool remove_partial_download);
    bool cancel_queue_record(const QString &queue_id);
    [[nodiscard]] bool transfer_active_for_sync_path(const QString &sync_root_id,
                                                     const QString &relative_path) const;
    int remove_sync_transfer_records(const QString &sync_root_id, bool cancel_workers,
                                     bool include_unfinished);
    int prune_failed_sync_records_superseded_by(const std::vector<DesktopVaultResumeRecord> &resumes);

    // Upload file keys.
    [[nodiscard]] std::optional<AgentVaultKey> resolve_upload_file_key(const DesktopVaultResumeRecord &record,
                                                                       QString *error, QString *bundle_id);
    void fail_upload_key_resolution(const DesktopVaultResumeRecord &record, const QString &bundle_id,
                                    const QString &message);
    int pause_upload_bundle_after_shared_key_failure(const QString &bundle_id, const QString &reason);

    // Launch support.
    [[nodiscard]] QString fallback_error(const QString &error, const QString &fallback) const;
    void fail_queue_launch(const QString &transfer_key, const QString &message, bool source_changed);

    Dependencies deps;
    // Not owned and null until set, so test it before each use, as fail_queue_launch() does.
    AgentVaultTransferCoordinatorSyncObserver *sync_observer = nullptr;
    QMetaObject::Connection queue_timer_connection;
    QHash<QString, QString> bundle_key_errors;
    QSet<QString> committed_batch_cancel_fences;
    std::uint64_t cancel_fence_generation = 0;
    // Through value(), a key with no entry reads as 0, the same as a stored generation of 0.
    QHash<QString, std::uint64_t> control_generations;
    std::uint64_t control_table_generation = 0;
};

vault::VaultTransferSnapshot snapshot_from_resume_record(const DesktopVaultResumeRecord &resume);

} // namespace vorlen::desktop::agent_detail
