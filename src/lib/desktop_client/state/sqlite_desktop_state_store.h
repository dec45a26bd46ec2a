#pragma once

#include "desktop_client/session/desktop_account_home_cache.h"
#include "desktop_client/session/desktop_active_session.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/desktop_secure_store_cleanup_intent.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_download_resume_checkpoint.h"
#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_mutation_intent.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/state/desktop_vault_upload_checkpoint_receipt.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/config/desktop_vertical_endpoint.h"
#include "desktop_client/session/desktop_workspace_context.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace vorlen::desktop {

inline constexpr const char *kDesktopStateDatabaseFileName = "vorlenfile-desktop.sqlite";

// The state database of a profile below `base` (the application data location, or a test
// folder): "<base>/vorlenfile-desktop.sqlite" for the default profile, else
// "<base>/profiles/<id>/vorlenfile-desktop.sqlite". The id must pass
// `canonical_desktop_profile_id`; otherwise the result is empty and *error says why.
QString desktop_state_path_in(
    const QString &base, const QString &profile_id, QString *error = nullptr);
// The same below the writable application data location.
QString desktop_state_default_path(const QString &profile_id, QString *error = nullptr);

// Turns off SQLite's count of its memory in use, whose one lock every allocation of every
// connection takes: a process with a connection per lane spent its time queued on it. Call it
// first thing in main, before any connection opens; false when SQLite was already started.
bool desktop_state_store_skip_memory_accounting();

// Each page cache takes its pages one at a time instead of first a block for twenty of them:
// every statement with a temporary table made and freed one (about 1.5 a synchronised file),
// and each lane's connection held one through a sync. Same timing as above.
bool desktop_state_store_skip_page_cache_blocks();

// Key of a login identifier in the account home cache: a SHA-256 of the trimmed,
// lower-cased identifier under a fixed label, as 64 hex digits; empty for a blank one.
QString desktop_login_identifier_hash(const QString &identifier);

class SqliteDesktopStateStorePrivate;

// How often an upload checkpoint's begin waits out the busy timeout before its commit fails.
inline constexpr int kDesktopStateCheckpointBeginAttempts = 4;

// The one way to the local state database: one SQLite file per profile, one named
// connection per object, usable only on the thread that owns it. Every operation takes an
// optional error text last; success clears it, a read that finds nothing returns no value
// with an empty text.
class SqliteDesktopStateStore
{
public:
    explicit SqliteDesktopStateStore(QString database_path);
    ~SqliteDesktopStateStore();
    SqliteDesktopStateStore(const SqliteDesktopStateStore &) = delete;
    SqliteDesktopStateStore &operator=(const SqliteDesktopStateStore &) = delete;

    const QString &database_path() const;
    const QString &connection_name() const;
    // Null until `open` succeeds.
    QThread *owner_thread() const;

    // Several writes on this connection made durable by one commit: while a group is open,
    // single-statement writes and vault resume removals join it instead of committing each.
    // Begun immediate, so its commit takes no lock it might wait for; not nested. A group
    // that is not committed is rolled back, and every write in it with it.
    [[nodiscard]] bool begin_write_group(QString *error = nullptr);
    [[nodiscard]] bool commit_write_group(QString *error = nullptr);
    void roll_back_write_group();
    bool in_write_group() const;
    // Marks the connection the agent's runtime thread writes through: while it waits for the
    // write lock, this process's other connections (the lanes' checkpoints) let it go first.
    void set_write_priority(bool first);
    // A write made durable together with the other writes to this database file that wait at
    // the same moment: one transaction, one commit for all of them. `write` runs in a savepoint
    // of its own on whichever connection leads the group (another thread's, or a write group's
    // owner as it commits), so it touches only the store it is handed; a failing `write` is
    // rolled back alone and its error is this call's. Returns once the commit is durable; a
    // failed commit fails every write in it. Inside this connection's own write group, it joins
    // that group. When this call leads, its begin waits out the busy timeout up to
    // `begin_attempts` times (an upload's token and finalize checkpoints cannot do without
    // theirs; progress is saved again by the next block).
    using GroupedWrite = std::function<bool(SqliteDesktopStateStore &store, QString *error)>;
    [[nodiscard]] bool write_grouped(
        const GroupedWrite &write, QString *error = nullptr, int begin_attempts = 1);
    // The same for a caller that holds no connection to `database_path`: only if its write has
    // to lead a group does it ask `lead_on` for one (open on the calling thread, outside a
    // transaction), which it lets go once that group's commit has ended. A connection each
    // waiting writer held would cost its schema and statements (about 0.4 MiB) while it waited.
    using LeadingConnection = std::function<std::shared_ptr<SqliteDesktopStateStore>(QString *error)>;
    [[nodiscard]] static bool write_grouped_leading_on(const QString &database_path,
        const LeadingConnection &lead_on, const GroupedWrite &write, QString *error = nullptr,
        int begin_attempts = 1);

    // Connection and threading.
    [[nodiscard]] bool open(QString *error = nullptr);
    [[nodiscard]] bool move_to_thread(QThread *target, QString *error = nullptr);
    // Lets go of an open connection on its owning thread, leaving it with no thread at all, so
    // that another thread can take it up with `adopt_thread`; its prepared statements go with it,
    // since a prepare costs more than the commit it serves. In between nobody may use it.
    [[nodiscard]] bool release_thread(QString *error = nullptr);
    // Makes the calling thread the owner of a connection let go by `release_thread`.
    [[nodiscard]] bool adopt_thread(QString *error = nullptr);
    bool exec_sql(const QString &sql, QString *error = nullptr) const;
    // SQLite's data version as this connection reads it now: two readings differ when another
    // connection committed to the database in between, and only then. Nothing when it cannot
    // be read.
    [[nodiscard]] std::optional<std::int64_t> others_commit_marker() const;
    // The bytes of pages this connection's cache holds now; -1 without an open connection.
    [[nodiscard]] qint64 cached_page_bytes() const;
    // Hands back every page this connection's cache holds; they are read again as statements
    // need them. For a connection that turns idle after much work while others run.
    void release_cached_pages();

    // Settings.
    bool set_setting(const QString &key, const QString &value, QString *error = nullptr);
    bool remove_setting(const QString &key, QString *error = nullptr);
    std::optional<QString> setting(const QString &key, QString *error = nullptr) const;

    // Vertical endpoints and the account home cache.
    bool save_vertical_endpoint(const DesktopVerticalEndpoint &endpoint, QString *error = nullptr);
    std::optional<DesktopVerticalEndpoint> vertical_endpoint(
        const QString &code, QString *error = nullptr) const;
    bool save_account_home_cache(const DesktopAccountHomeCache &cache, QString *error = nullptr);
    bool update_account_home_cache_for_global_account(
        const DesktopAccountHomeCache &cache, QString *error = nullptr);
    std::optional<DesktopAccountHomeCache> account_home_for_identifier(
        const QString &identifier, QString *error = nullptr) const;
    std::optional<DesktopAccountHomeCache> account_home_for_hash(
        const QString &identifier_hash, QString *error = nullptr) const;

    // Active session and workspace contexts.
    bool save_active_session(const DesktopActiveSession &session, QString *error = nullptr);
    std::optional<DesktopActiveSession> active_session(QString *error = nullptr) const;
    bool clear_active_session(QString *error = nullptr);
    bool save_workspace_context(const DesktopWorkspaceContext &context, QString *error = nullptr);
    std::optional<DesktopWorkspaceContext> workspace_context(const QString &global_account_guid,
        const QString &workspace_id, QString *error = nullptr) const;
    bool set_active_workspace(
        const QString &global_account_guid, const QString &workspace_id, QString *error = nullptr);
    std::optional<DesktopWorkspaceContext> active_workspace_context(
        const QString &global_account_guid, QString *error = nullptr) const;

    // Secure-store clean-up queue. References are bound unchanged, never trimmed. With
    // `outlast_busy_writers` a row that finds the database held waits the busy timeout out a
    // few more times (a lane thread's publication, where giving up fails the upload).
    bool enqueue_secure_store_cleanup(const QStringList &refs, const QString &reason,
        QString *error = nullptr, bool outlast_busy_writers = false);
    std::vector<DesktopSecureStoreCleanupIntent> pending_secure_store_cleanup(
        std::int64_t now, QString *error = nullptr) const;
    bool finish_secure_store_cleanup(const QString &ref, QString *error = nullptr);
    bool retry_secure_store_cleanup(const QString &ref, std::int64_t now, QString *error = nullptr);
    bool defer_secure_store_cleanup(const QString &ref, std::int64_t now, QString *error = nullptr);
    // Whether the check ran; *live is "in use" unless a successful check found it free.
    [[nodiscard]] bool secure_store_ref_is_live(
        const QString &ref, bool *live, QString *error = nullptr) const;
    std::int32_t secure_store_cleanup_count(QString *error = nullptr) const;

    // Transfer queue. Saves upsert by the trimmed queue id and keep the first created_at;
    // relay payloads lose any share-link key before they are written.
    using TransferQueueRows = std::vector<DesktopTransferQueueRecord>;
    // (stored row, every stored row) -> whether to remove it, or the version to keep.
    using TransferQueuePredicate =
        std::function<bool(const DesktopTransferQueueRecord &, const TransferQueueRows &)>;
    using TransferQueueRetain = std::function<std::optional<DesktopTransferQueueRecord>(
        const DesktopTransferQueueRecord &, const TransferQueueRows &)>;
    bool save_transfer_queue_record(const DesktopTransferQueueRecord &record,
                                    QString *error = nullptr);
    // All or nothing.
    bool save_transfer_queue_records(const TransferQueueRows &records, QString *error = nullptr);
    // Saves `replacement` only while every `expected` row is still stored exactly so.
    bool compare_and_save_transfer_queue_records(const TransferQueueRows &expected,
                                                 const TransferQueueRows &replacement,
                                                 QString *error = nullptr);
    std::optional<DesktopTransferQueueRecord> transfer_queue_record(const QString &queue_id,
                                                                    QString *error = nullptr) const;
    // Ordered by created_at, then queue id.
    TransferQueueRows transfer_queue_records(QString *error = nullptr) const;
    bool remove_transfer_queue_record(const QString &queue_id, QString *error = nullptr);
    // One statement for all of `queue_ids` (any number; ids not stored are skipped): inside a
    // write group it is part of the group's commit, else a commit of its own.
    bool remove_transfer_queue_records(const QStringList &queue_ids, QString *error = nullptr);
    // All or nothing: saves `records`, then removes each of `removed_queue_ids` that none of
    // them is saved under, so a row moved to a new queue id is never stored under both.
    bool save_and_remove_transfer_queue_records(const TransferQueueRows &records,
                                                const QStringList &removed_queue_ids,
                                                QString *error = nullptr);
    // In one transaction: each candidate still stored unchanged that `predicate` selects is
    // removed, or replaced by what `retain` returns for it.
    bool remove_transfer_queue_records_if(const TransferQueueRows &candidates,
                                          const TransferQueuePredicate &predicate,
                                          TransferQueueRows *removed, QString *error = nullptr,
                                          const TransferQueueRetain &retain = {},
                                          TransferQueueRows *retained = nullptr);

    // Relay resume records, one per direction and trimmed server transfer id.
    bool save_relay_resume_record(const DesktopRelayResumeRecord &record,
                                  QString *error = nullptr);
    std::optional<DesktopRelayResumeRecord> relay_resume_record(
        relay::RelayTransferDirection direction, const QString &transfer_id,
        QString *error = nullptr) const;
    // Most recently updated first.
    std::vector<DesktopRelayResumeRecord> all_relay_resume_records(QString *error = nullptr) const;
    bool remove_relay_resume_record(relay::RelayTransferDirection direction,
                                    const QString &transfer_id, QString *error = nullptr);

    // Cloud upload staging values of a relay send (segment -1: the progress record). A save
    // succeeds only while the queue row is a running-or-waiting relay send of that secret
    // reference that the user has not paused.
    bool save_cloud_upload_staging(const QString &queue_id, const QString &secret_ref,
                                   qint64 segment_index, const QString &protected_value,
                                   QString *error = nullptr);
    std::optional<QString> cloud_upload_staging(const QString &queue_id, qint64 segment_index,
                                                QString *error = nullptr) const;

    // Vault resume records, one per trimmed transfer id.
    bool save_vault_resume_record(const DesktopVaultResumeRecord &record, QString *error = nullptr);
    std::optional<DesktopVaultResumeRecord> vault_resume_record(
        const QString &transfer_id, QString *error = nullptr) const;
    // Newest updated_at first.
    std::vector<DesktopVaultResumeRecord> all_vault_resume_records(QString *error = nullptr) const;
    // Also drops the transfer's download checkpoint; its key bundle entry stays.
    bool remove_vault_resume_record(const QString &transfer_id, QString *error = nullptr);
    // What a removal reads back of each stored row: all of it (each `removed` record is the
    // stored row), or only the secure-store references it lets go (each `removed` record is the
    // caller's with the stored references), for a caller that holds the row already.
    enum class ResumeReadBack { whole_row, references };
    // All or nothing; the stored rows' references win over the callers'. `secure_refs` gets
    // each reference the removed rows held once (a bundle's key when its last entry went).
    bool remove_vault_resume_records_and_upload_key_bundle_entries(
        const std::vector<DesktopVaultResumeRecord> &records,
        std::vector<DesktopVaultResumeRecord> *removed, QStringList *secure_refs,
        QString *error = nullptr, ResumeReadBack read_back = ResumeReadBack::whole_row);
    // Both lists in one transaction; nothing is written when either fails.
    bool save_vault_resume_and_transfer_queue_records(
        const std::vector<DesktopVaultResumeRecord> &records, const TransferQueueRows &queue_records,
        QString *error = nullptr);
    // The same with an upload key bundle and its entries; without entries the bundle
    // arguments are not looked at.
    bool save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        const std::vector<DesktopVaultResumeRecord> &records, const TransferQueueRows &queue_records,
        const QString &bundle_id, const QString &bundle_secret_ref,
        const std::vector<DesktopVaultUploadKeyBundleEntry> &entries, QString *error = nullptr);
    // The queue compare-and-save that also removes vault resume rows as the batch removal
    // does; the removed records and their references reach the caller only after the commit.
    bool compare_and_save_transfer_queue_records_and_remove_vault_resume_records(
        const TransferQueueRows &expected, const TransferQueueRows &replacement,
        const std::vector<DesktopVaultResumeRecord> &vault_resume_records,
        std::vector<DesktopVaultResumeRecord> *removed, QString *error = nullptr,
        QStringList *secure_refs = nullptr);
    // Nothing when the entry or its bundle row is missing.
    std::optional<DesktopVaultUploadKeyBundleEntry> vault_upload_key_bundle_entry(
        const QString &bundle_id, const QString &transfer_id, QString *error = nullptr) const;

    // Vault upload checkpoints. Each first proves that the caller's records still own the
    // stored queue and resume rows; a refusal leaves both rows as they were. The receipt is
    // reset on entry and filled on success only.
    // A commit lands only when the callback calls the commit function it is handed (only the
    // first call commits) and returns true.
    using VaultCheckpointAuthorization = std::function<bool(const std::function<bool()> &)>;
    bool read_vault_upload_checkpoint(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error = nullptr) const;
    bool save_vault_upload_policy(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, bool eligible, bool auto_resume,
        const QString &last_error, DesktopVaultUploadCheckpointReceipt *receipt,
        QString *error = nullptr);
    // The same, but a row that already holds this policy is only read: no write lock is taken,
    // so it proves nothing about whether the database takes writes.
    bool save_vault_upload_policy_if_changed(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, bool eligible, bool auto_resume,
        const QString &last_error, DesktopVaultUploadCheckpointReceipt *receipt,
        QString *error = nullptr);
    // A token value is a secure-store reference that must already sit in the clean-up queue
    // unless the row holds it; the commit takes it out and queues the one it replaces.
    bool save_vault_upload_checkpoint(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
        DesktopVaultUploadCheckpointField field, const QString &value,
        const VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error = nullptr);
    // A one-block upload's sealed session token and its finalization in one commit, leaving the
    // row as the two checkpoints one after the other would: such a run saves no session before
    // its block goes up, and one killed before this commit is sent again from its start.
    bool save_vault_upload_session_and_finalize(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
        const QString &sealed_token, const QString &finalize_request_json,
        const VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error = nullptr);
    bool save_vault_upload_progress(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
        const VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error = nullptr);

    // Vault download resume checkpoints.
    std::optional<DesktopVaultDownloadResumeCheckpoint> vault_download_resume_checkpoint(
        const QString &transfer_id, QString *error = nullptr) const;
    // The stored checkpoint when it still describes the same download (*reused true), else a
    // fresh one that replaces it.
    std::optional<DesktopVaultDownloadResumeCheckpoint> begin_vault_download_resume_checkpoint(
        const DesktopVaultDownloadResumeCheckpoint &checkpoint, bool *reused = nullptr,
        QString *error = nullptr);
    bool checkpoint_vault_download_block(const QString &transfer_id, std::int32_t block_index,
        const QString &partial_identity_json, std::int64_t partial_size,
        std::int32_t completed_block_count, const QByteArray &authentication_tag,
        QString *error = nullptr);
    bool mark_vault_download_resume_ready_to_commit(const QString &transfer_id,
        const QString &partial_identity_json, std::int64_t partial_size, QString *error = nullptr);
    bool clear_vault_download_resume_checkpoint(
        const QString &transfer_id, QString *error = nullptr);

    // Vault Sync roots. No root is ever removed; a disabled one is saved with enabled false.
    bool save_vault_sync_root(const DesktopVaultSyncRoot &root, QString *error = nullptr);
    // A pass's outcome for its root: the scan time, error, read-only flag and update time.
    // What a control owns (enabled, local path) stays as stored, and a stored pause holds: a
    // control saved while the pass ended is never undone by the pass's older copy.
    bool save_vault_sync_root_after_pass(const DesktopVaultSyncRoot &root, QString *error = nullptr);
    std::optional<DesktopVaultSyncRoot> vault_sync_root(
        const QString &sync_root_id, QString *error = nullptr) const;
    // The most recently updated root of the workspace.
    std::optional<DesktopVaultSyncRoot> vault_sync_root_for_workspace(
        const QString &workspace_id, QString *error = nullptr) const;
    std::vector<DesktopVaultSyncRoot> vault_sync_roots(QString *error = nullptr) const;

    // Vault Sync tracking items.
    bool save_vault_sync_item(const DesktopVaultSyncItem &item, QString *error = nullptr);
    // Writes the numbers of the stored row at the item's path when that row has the item's
    // texts; `*written` says whether it did.
    bool save_vault_sync_item_numbers(const DesktopVaultSyncItem &item, bool *written, QString *error = nullptr);
    bool save_vault_sync_items(const std::vector<DesktopVaultSyncItem> &items, QString *error = nullptr);
    // The same for `count` rows made one at a time as they are written, `row_at(i)` in order:
    // rows held in another form need not be held as items all at once.
    bool save_vault_sync_items(std::size_t count,
        const std::function<DesktopVaultSyncItem(std::size_t)> &row_at, QString *error = nullptr);
    // As above, where `refreshed_at(i)` says row i is a stored row with new numbers: while the
    // stored row still holds the same texts only its numbers are written, and otherwise all of
    // it, as for any row.
    bool save_vault_sync_items(std::size_t count,
        const std::function<DesktopVaultSyncItem(std::size_t)> &row_at,
        const std::function<bool(std::size_t)> &refreshed_at, QString *error = nullptr);
    // Ordered by relative path.
    std::vector<DesktopVaultSyncItem> vault_sync_items(
        const QString &sync_root_id, QString *error = nullptr) const;
    // The same rows as the list a sync pass keeps, made at their number at once.
    QList<DesktopVaultSyncItem> vault_sync_item_list(
        const QString &sync_root_id, QString *error = nullptr) const;
    // The same rows as a sync pass holds them: what they share kept once (see
    // VaultSyncTrackedTable).
    VaultSyncTrackedTable vault_sync_tracked_table(
        const QString &sync_root_id, QString *error = nullptr) const;
    // The root's rows of one vault object (both ids trimmed), ordered by relative path.
    std::vector<DesktopVaultSyncItem> vault_sync_items_for_object(
        const QString &sync_root_id, const QString &object_id, QString *error = nullptr) const;
    // The path is matched exactly, untrimmed.
    bool remove_vault_sync_item(
        const QString &sync_root_id, const QString &relative_path, QString *error = nullptr);
    // All or nothing; the paths are trimmed.
    bool remove_vault_sync_items(
        const QString &sync_root_id, const QStringList &relative_paths, QString *error = nullptr);
    // Every item and mutation intent of the root; the root and its conditions stay.
    bool clear_vault_sync_items(const QString &sync_root_id, QString *error = nullptr);

    // Vault Sync conditions.
    bool save_vault_sync_condition(const DesktopVaultSyncCondition &condition, QString *error = nullptr);
    bool save_vault_sync_conditions(
        const std::vector<DesktopVaultSyncCondition> &conditions, QString *error = nullptr);
    // The open conditions: failures, then warnings, then the rest; newest first within each.
    std::vector<DesktopVaultSyncCondition> vault_sync_conditions(
        const QString &sync_root_id, QString *error = nullptr) const;
    bool resolve_vault_sync_condition(
        const QString &condition_id, qint64 resolved_at, QString *error = nullptr);
    bool resolve_vault_sync_conditions(
        const QStringList &condition_ids, qint64 resolved_at, QString *error = nullptr);
    bool resolve_vault_sync_conditions_for_root(
        const QString &sync_root_id, qint64 resolved_at, QString *error = nullptr);

    // Vault Sync mutation intents.
    bool save_vault_sync_mutation_intent(
        const DesktopVaultSyncMutationIntent &intent, QString *error = nullptr);
    std::optional<DesktopVaultSyncMutationIntent> vault_sync_mutation_intent(
        const QString &intent_id, QString *error = nullptr) const;
    // Oldest change first.
    std::vector<DesktopVaultSyncMutationIntent> vault_sync_mutation_intents(
        const QString &sync_root_id, QString *error = nullptr) const;
    bool remove_vault_sync_mutation_intent(const QString &intent_id, QString *error = nullptr);
    // In one transaction, while the stored intent is still exactly `intent`: drops the
    // tracking rows left behind, saves the destination rows and retires the intent.
    bool commit_vault_sync_relocation(const DesktopVaultSyncMutationIntent &intent,
        const QStringList &removed_relative_paths, const std::vector<DesktopVaultSyncItem> &items,
        QString *error = nullptr);

    // Whether the root and its tracking are still what a Delete now job captured. False only
    // when the database failed; a state that moved on is true with *matches false.
    bool validate_vault_sync_tracking_state_and_coverage(const DesktopVaultSyncRoot &root,
        const std::vector<DesktopVaultSyncItem> &expected_items,
        const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
        const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool *matches,
        QString *error = nullptr);
    // The same check, then the covered rows are deleted in the same transaction.
    bool remove_vault_sync_items_if_tracking_state_matches(const DesktopVaultSyncRoot &root,
        const std::vector<DesktopVaultSyncItem> &expected_items,
        const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
        const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool *removed,
        QString *error = nullptr);

private:
    // Begins a write group here, waiting out the busy timeout up to `begin_attempts` times, and
    // commits it with every grouped write queued by then; false when it could not begin.
    bool lead_write_group(int begin_attempts, QString *begin_error);
    // Either value may be empty (not both): the checkpoint saves the ones it is given.
    bool save_vault_upload_checkpoint_values(const DesktopVaultResumeRecord &record,
        const DesktopTransferQueueRecord &queue_record, const vault::VaultTransferSnapshot &snapshot,
        const QString &token_value, const QString &finalize_value,
        const VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error);
    bool save_vault_upload_progress_impl(const DesktopVaultResumeRecord &expected,
        const DesktopTransferQueueRecord &queue_record, const DesktopVaultResumeRecord &desired,
        const vault::VaultTransferSnapshot *snapshot, const VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error);
    bool vault_sync_tracking_check(const DesktopVaultSyncRoot &root,
        const std::vector<DesktopVaultSyncItem> &expected_items,
        const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
        const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool remove, bool *result,
        QString *error);
    // The compare-and-save with one more step inside its transaction, before the commit.
    bool compare_and_save_transfer_queue_records_impl(const TransferQueueRows &expected,
        const TransferQueueRows &replacement, const std::function<bool(QString *)> &before_commit,
        QString *error);
    std::vector<DesktopRelayResumeRecord> relay_resume_records_impl(bool eligible_only,
                                                                    QString *error) const;
    std::vector<DesktopVaultResumeRecord> vault_resume_records_impl(
        bool eligible_only, QString *error) const;

    // Schema steps run by `open`, in their own file.
    bool migrate(QString *error);
    bool ensure_column(const QString &table, const QString &column, const QString &declaration,
        QString *error) const;
    bool migrate_relay_resume_transfers(QString *error) const;
    bool migrate_vault_intake_columns(QString *error) const;
    bool migrate_sensitive_relay_share_metadata_v2(QString *error) const;
    bool migrate_secure_store_cleanup(QString *error) const;

    std::unique_ptr<SqliteDesktopStateStorePrivate> d;
};

} // namespace vorlen::desktop
