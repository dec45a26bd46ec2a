/*
 * Carries out pause, resume, cancel and clear requests for relay and vault transfer rows in three
 * stages: plan from the rows in memory, write to the local database in a pool worker, then bring
 * memory in line on the context object's thread. Planning splits into a request that goes to the
 * worker and a plan that waits in the completion for the result. The shared control state admits
 * one control at a time, and generation numbers taken at dispatch tell whether the runtimes moved
 * on during the write. Bundle routes leave this path, since the relay runtime handles them
 * directly. Secrets and files are handed over for release after the worker has finished.
 */
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_service.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

using Record = DesktopTransferQueueRecord;
using Records = std::vector<DesktopTransferQueueRecord>;
using QueueState = DesktopTransferQueueState;
using Adapter = desktop_agent::CloudRelayQueueAdapter;
using RelayOperation = AgentRelayRuntimeService::QueueControlOperation;

// Queue ids with this prefix go to the vault planner and the others to the relay planner:
// "vault:7" is a vault row, "7" a relay one.
const QString kVaultKeyPrefix = QStringLiteral("vault:");
const QString kFailureFallback = QStringLiteral("Could not update the transfer queue.");
// The worker recognises a lost batch comparison by comparing the store's error with this exact
// text, so the two must stay equal or the rebase of a batch cancel never starts.
const QString kBatchChanged = QStringLiteral("Transfer queue changed while applying batch control");
using VaultOperation = AgentVaultTransferQueueControlOperation;
using VaultResumes = std::vector<DesktopVaultResumeRecord>;

// The numbers matter: complete() casts them straight to the vault coordinator's own operation
// type, so both enums must keep the same values in step.
enum class AgentTransferQueueControlOperation { pause = 0, resume = 1, cancel = 2, clear_completed = 3, clear_failed = 4 };
using Operation = AgentTransferQueueControlOperation;

// Direction and id together name a relay resume record, in the store lookup as well as in the key
// that filters duplicates, so the id alone isn't enough here.
struct AgentRelayResumeRemoval
{
    relay::RelayTransferDirection direction = relay::RelayTransferDirection::send;
    QString resume_id;
};

// The part of a plan that stays out of the worker and is applied to memory in complete(). Updated
// rows are held in their new state, removed rows as they were when planned.
struct AgentTransferQueueControlRuntimePlan
{
    Operation operation = Operation::pause;
    Records updated_relay_records;
    Records updated_vault_records;
    Records removed_relay_records;
    Records removed_vault_records;
    // The rows of a batch as they were planned against.
    Records batch_records;
    // Refs found on the rows while planning; release() joins them with those the worker found in
    // the resume records.
    QStringList secure_refs;
    // Sync roots whose failed rows are being cleared. They are replanned after a fully successful
    // write, not after a partial one.
    QStringList replan_sync_roots;
};

// Everything the worker needs, held by value, so that the persistence step reads no runtime state
// from the pool thread.
struct AgentTransferQueueControlPersistenceRequest
{
    QString state_db_path;
    // When false nothing is written: the worker collects what is to be released and skips the
    // steps that need a database.
    bool state_store_open = false;
    Records records_to_save;
    // The batch rows as they were read at planning. Single-row controls leave this empty, which
    // makes their save unconditional.
    Records expected_records;
    // Set for a batch cancel that has resume records to drop, so rows and resume records go to the
    // store in one call instead of two steps.
    bool remove_vault_resume_on_save = false;
    bool batch_cancel_rebase_allowed = false;
    QStringList queue_ids_to_remove;
    // Cloud rows cleared through the conditional removal that keeps what protocol work or link
    // history still needs.
    Records cloud_records_to_clear;
    bool clear_failed_sender_activity = false;
    std::vector<AgentRelayResumeRemoval> relay_resume_removals;
    // Ended relay rows whose artifacts on disk are to be collected for release.
    Records relay_terminal_records;
    VaultResumes vault_resume_records;
    // Rows as they were while still failed. Their ids lead to the sync conditions that the control
    // settles.
    Records failed_vault_records;
    // Names the root whose failures are cleared. The queue id below narrows this to one row; when
    // blank, the root's failure conditions that carry a queue id are all taken.
    QString sync_root_id;
    QString sync_root_queue_id;
};

// What the worker reports back. It is also filled in part when a step fails, because the steps
// before it may already be in the database.
struct AgentTransferQueueControlPersistenceResult
{
    // True when the worker got through all its steps. A false value beside a true committed flag
    // means a partial change that memory still has to follow.
    bool ok = false;
    // Some change reached the database; set even when a later step fails.
    bool committed = false;
    Records removed_cloud_records;
    Records retained_cloud_records;
    QString error;
    VaultResumes removed_vault_resume_records;
    // Refs the store itself reports as let go by a commit. They are kept apart from the list below
    // because complete() releases them before it looks at anything else.
    QStringList committed_cleanup_refs;
    // Refs the worker gathers itself, from relay resume records and, without a store, from the
    // planned vault resume records.
    QStringList secure_refs;
    QStringList artifact_paths;
    // Set after the store accepted the resolution, so memory never drops a condition that is still
    // open in the database.
    QStringList resolved_condition_ids;
};

// Queued, running, paused and retrying rows count as live. A batch cancel may be rebased onto
// those, but not onto a row that ended in the meantime.
bool terminal(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// A batch cancel may land on rows that moved on meanwhile, as long as they still run.
bool vault_batch_cancel_rebase_allowed(const Record &expected, const Record &current)
{
    // These fields say which transfer the row stands for. If one differs, the queue id now belongs
    // to other work, and a cancel planned for the old transfer must not hit it.
    if (expected.queue_id != current.queue_id || expected.product != current.product
        || expected.direction != current.direction || expected.workspace_id != current.workspace_id
        || expected.transfer_id != current.transfer_id || expected.resume_id != current.resume_id
        || expected.batch_id != current.batch_id || expected.secret_ref != current.secret_ref
        || expected.created_at != current.created_at)
        return false;
    // The timestamps are compared on top of the semantic comparison, so a row that was merely
    // touched again counts as changed.
    const bool unchanged = desktop_transfer_queue_record_semantically_equal(expected, current)
        && expected.updated_at == current.updated_at && expected.completed_at == current.completed_at;
    // An unchanged row passes even when it is terminal, so a failed row can be cancelled as
    // planned. A row planned while running and completed since is changed and terminal, and is
    // refused.
    return unchanged || !terminal(current.state);
}

// The key under which resume records and transfer workers are looked up: the resume id, or the
// transfer id when the former is blank. With resume id " " and transfer id "t1" it gives "t1".
// Both may be blank, so callers check for an empty key before using it.
QString vault_key_of(const Record &record)
{
    const QString resume = record.resume_id.trimmed();
    return resume.isEmpty() ? record.transfer_id.trimmed() : resume;
}

// Picks one of three saves. Expected and new rows are parameters of their own, not read from the
// request, because the rebase calls this a second time with rows it has just read from the store.
bool save_queue_rows(SqliteDesktopStateStore &store, const AgentTransferQueueControlPersistenceRequest &request,
                     const Records &expected, const Records &rows, AgentTransferQueueControlPersistenceResult &result)
{
    if (request.remove_vault_resume_on_save)
        return store.compare_and_save_transfer_queue_records_and_remove_vault_resume_records(
            expected, rows, request.vault_resume_records, &result.removed_vault_resume_records, &result.error,
            &result.committed_cleanup_refs);
    // No expected rows means there is nothing to compare with, which is the case for single-row
    // controls.
    if (expected.empty())
        return store.save_transfer_queue_records(rows, &result.error);
    return store.compare_and_save_transfer_queue_records(expected, rows, &result.error);
}

// Adds a ref once, in trimmed form, so " a " and "a" give one entry. Blank refs and a null list
// are ignored, which lets callers pass row fields unchecked.
void append_unique_secure_ref(QStringList *list, const QString &ref)
{
    const QString trimmed = ref.trimmed();
    // A sealed value is in no store: it goes with its row.
    if (list == nullptr || trimmed.isEmpty() || list->contains(trimmed) || desktop_is_sealed_transfer_secret(trimmed))
        return;
    list->append(trimmed);
}

relay::RelayTransferDirection relay_direction_of(const Record &record)
{
    return record.direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
}

// Every parameter is text when present: a mistyped one would otherwise read as blank, and a
// blank queue id widens a clear to every row.
bool parameters_are_text(const QJsonObject &params)
{
    // A missing parameter passes. An explicit JSON null is neither undefined nor a string, so it
    // is refused just as a number would be.
    for (const char *name : {"queue_id", "transfer_id", "batch_id", "sync_root_id"}) {
        const QJsonValue value = params.value(QLatin1String(name));
        if (!value.isUndefined() && !value.isString())
            return false;
    }
    return true;
}

// A missing or non-boolean value reads as false, so a row counts as history only when its payload
// says so with a real true.
bool history_only(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("history_only")).toBool();
}

// Decides how a finished row is cleared: cloud rows take the conditional removal, the others are
// removed by queue id.
bool cloud_row(const QJsonObject &payload)
{
    return Adapter::is_cloud_backed(payload) || Adapter::is_cloud_aggregate_parent(payload);
}

// Bundles and cloud parents are cancelled and cleared by the relay runtime itself.
bool bundle_route_row(const Record &record, const QJsonObject &payload)
{
    // One of the three tests is enough. A cloud-backed row that sends and is neither a bundle nor
    // an aggregate parent stays on the ordinary path.
    return payload.value(QStringLiteral("bundle")).toBool()
        || Adapter::is_cloud_aggregate_parent(payload)
        || (record.direction == DesktopTransferQueueDirection::receive
            && Adapter::is_cloud_backed(payload));
}

// Matches both ends of a cloud send: the parent draft itself and a child row that names its
// parent.
bool cloud_sender_row(const Record &record, const QJsonObject &payload)
{
    return record.direction != DesktopTransferQueueDirection::receive
        && (payload.value(QStringLiteral("cloud_parent_draft")).toBool()
            || !payload.value(QStringLiteral("cloud_parent_transfer_id")).toString().isEmpty());
}

// Runs on a pool thread. Its steps are separate store calls, in this order: cloud clear, row save,
// relay resumes, vault resumes, sync conditions, row removal. A failing step returns at once and
// leaves the earlier ones in place, which is why the committed flag is raised along the way and
// not at the end.
AgentTransferQueueControlPersistenceResult persist_transfer_queue_control_in_worker(
    const AgentTransferQueueControlPersistenceRequest &request)
{
    AgentTransferQueueControlPersistenceResult result;
    std::optional<SqliteDesktopStateStore> store;
    if (request.state_store_open) {
        // An open store with a blank path is an error, not a memory-only run; otherwise the
        // control would report success with nothing stored.
        if (request.state_db_path.trimmed().isEmpty()) {
            result.error = QStringLiteral("Local transfer storage is unavailable.");
            return result;
        }
        store.emplace(request.state_db_path);
        if (!store->open(&result.error))
            return result;
    } else if (!request.cloud_records_to_clear.empty()) {
        // Clearing cloud rows depends on a check made by the store, so without one the request
        // fails here, before any other step has run.
        result.error = QStringLiteral("Local cloud transfer storage is unavailable.");
        return result;
    }

    if (store && !request.cloud_records_to_clear.empty()) {
        const bool sender_activity = request.clear_failed_sender_activity;
        // The test is handed to the store, so that the removal doesn't rest on the state seen at
        // planning. Sender activity is judged together with its related rows; other cloud rows
        // must be completed or cancelled.
        const auto removable = [sender_activity](const Record &row, const Records &rows) {
            if (sender_activity)
                return Adapter::can_clear_failed_sender_activity(row, QList<Record>(rows.begin(), rows.end()));
            return row.state == QueueState::completed || row.state == QueueState::cancelled;
        };
        // Supplies what is kept of a row that can't go completely. Such rows come back in a list
        // of their own, because memory treats them differently from removed ones.
        const auto retain = [](const Record &row, const Records &rows) {
            return Adapter::retained_cleared_activity(row, QList<Record>(rows.begin(), rows.end()));
        };
        if (!store->remove_transfer_queue_records_if(request.cloud_records_to_clear, removable,
                                                     &result.removed_cloud_records, &result.error, retain,
                                                     &result.retained_cloud_records))
            return result;
        // A call that succeeds but neither removes nor retains a row has changed nothing, so it
        // leaves the flag false.
        result.committed = !result.removed_cloud_records.empty() || !result.retained_cloud_records.empty();
    }

    // Remembers that the save below already dropped the vault resume records, so the later step
    // doesn't remove them a second time.
    bool vault_resumes_removed = false;
    if (store && !request.records_to_save.empty()) {
        if (!save_queue_rows(*store, request, request.expected_records, request.records_to_save, result)) {
            // The retry is meant for a batch cancel that lost the comparison. Any other error, and
            // a lost pause or resume, ends the job here.
            if (!request.batch_cancel_rebase_allowed || result.error != kBatchChanged)
                return result;
            // Land the cancel on the stored rows once, when they merely progressed.
            Records expected;
            Records rebased;
            // Each row is read again and checked before anything is saved. If one of three rows
            // has completed or vanished, the rebase is given up for all three.
            for (const Record &planned_against : request.expected_records) {
                // A local error string separates a failed read from a row that is simply absent:
                // the first ends with the store's message, the second with the batch-changed one.
                QString error;
                const std::optional<Record> stored = store->transfer_queue_record(planned_against.queue_id, &error);
                if (!error.isEmpty()) {
                    result.error = error;
                    return result;
                }
                if (!stored || !vault_batch_cancel_rebase_allowed(planned_against, *stored)) {
                    result.error = kBatchChanged;
                    return result;
                }
                const auto planned = std::find_if(request.records_to_save.begin(), request.records_to_save.end(),
                                                  [&](const Record &r) { return r.queue_id == stored->queue_id; });
                if (planned == request.records_to_save.end()) {
                    result.error = QStringLiteral("Transfer queue cancellation is incomplete.");
                    return result;
                }
                // Starts from the stored row to keep its progress and takes over just the fields a
                // cancel sets. If the plan saw the row at update time 100, the store now has 103
                // and the cancel was planned at 105, the result is cancelled at 105 with the other
                // fields from the row of 103.
                Record next = *stored;
                next.state = planned->state;
                next.user_paused = planned->user_paused;
                next.next_attempt_at = planned->next_attempt_at;
                next.updated_at = planned->updated_at;
                next.completed_at = planned->completed_at;
                // The row just read becomes the new expectation, so the second save still fails if
                // the row moves again. There is no third attempt.
                expected.push_back(*stored);
                rebased.push_back(next);
            }
            // The first attempt may have left output behind; it is emptied so the result describes
            // the second save alone.
            result.error.clear();
            result.removed_vault_resume_records.clear();
            result.committed_cleanup_refs.clear();
            if (!save_queue_rows(*store, request, expected, rebased, result))
                return result;
        }
        result.committed = true;
        vault_resumes_removed = request.remove_vault_resume_on_save;
    }

    // Several rows can point to the same resume record, so each key is handled once.
    QSet<QString> handled_resume_keys;
    for (const AgentRelayResumeRemoval &removal : request.relay_resume_removals) {
        const QString id = removal.resume_id.trimmed();
        const QString key = desktop_relay_transfer_queue_resume_key(removal.direction, id);
        if (key.isEmpty() || handled_resume_keys.contains(key))
            continue;
        handled_resume_keys.insert(key);
        std::optional<DesktopRelayResumeRecord> stored;
        if (store) {
            QString error;
            // Read before the removal, because the token refs and file paths in the record are
            // needed for the cleanup and can't be looked up afterwards.
            stored = store->relay_resume_record(removal.direction, id, &error);
            if (!error.isEmpty()) {
                result.error = error;
                return result;
            }
            if (!store->remove_relay_resume_record(removal.direction, id, &result.error))
                return result;
            // The row and its secrets are gone from the database: what it held must be let go
            // even when a later step fails.
            if (stored)
                result.committed = true;
        }
        // Added even when no record was found or no store is open, since this ref is built from
        // the key and needs nothing from the record.
        append_unique_secure_ref(&result.secure_refs, QStringLiteral("vf_relay_session:%1").arg(key));
        if (stored) {
            append_unique_secure_ref(&result.secure_refs, stored->metadata.relay_session_token_ref);
            append_unique_secure_ref(&result.secure_refs, stored->local_encryption_key_ref);
            append_relay_managed_artifact_path(
                &result.artifact_paths, request.state_db_path, stored->metadata.partial_path);
            if (stored->legacy_archive_enabled)
                append_relay_managed_legacy_zip(
                    &result.artifact_paths, request.state_db_path, stored->legacy_archive_path);
        }
    }

    // Paths are gathered here with or without a store; nothing is deleted in the worker, release()
    // hands them on later.
    for (const Record &record : request.relay_terminal_records)
        append_relay_queue_artifacts(&result.artifact_paths, request.state_db_path, record);

    // Reached by clears and single cancels. For a batch cancel the save may have taken these
    // records already, and then the step is skipped.
    if (store && !vault_resumes_removed && !request.vault_resume_records.empty()) {
        if (!store->remove_vault_resume_records_and_upload_key_bundle_entries(
                request.vault_resume_records, &result.removed_vault_resume_records, &result.committed_cleanup_refs,
                &result.error))
            return result;
        result.committed = true;
    }
    // With no store to report removals, the planned resume records are returned as removed, once
    // for each transfer id, so that complete() drops them from memory. Their refs are collected by
    // hand for the same reason. The early return also keeps the code below from using a store that
    // doesn't exist.
    if (!store) {
        QSet<QString> seen;
        for (const DesktopVaultResumeRecord &resume : request.vault_resume_records) {
            const QString id = resume.transfer_id.trimmed();
            if (id.isEmpty() || seen.contains(id))
                continue;
            seen.insert(id);
            result.removed_vault_resume_records.push_back(resume);
            // Refs recognised as bundle refs are left out of this list, so they are not released
            // together with a single transfer.
            if (!desktop_vault_upload_key_bundle_ref(resume.upload_file_key_ref))
                append_unique_secure_ref(&result.secure_refs, resume.upload_file_key_ref);
            if (desktop_is_item_upload_prepare_token_ref(resume.upload_prepare_token_ref.trimmed()))
                append_unique_secure_ref(&result.secure_refs, resume.upload_prepare_token_ref);
            append_unique_secure_ref(&result.secure_refs, resume.sender_note_ref);
            append_unique_secure_ref(&result.secure_refs, resume.access_code_ref);
        }
        result.ok = true;
        return result;
    }

    // The Vault Sync conditions of the failures this control ends.
    QHash<QString, std::vector<DesktopVaultSyncCondition>> conditions_by_root;
    // Loads the conditions of a root once and then serves them from the hash. The reference points
    // into that hash, and inserting another root may move its entries, so each loop must be done
    // with one list before asking for the next. A read error is left in the result and signalled
    // through the flag, which callers check after their loop.
    const auto conditions_of = [&](const QString &root, bool *failed) -> const std::vector<DesktopVaultSyncCondition> & {
        if (!conditions_by_root.contains(root)) {
            QString error;
            conditions_by_root.insert(root, store->vault_sync_conditions(root, &error));
            if (!error.isEmpty()) {
                result.error = error;
                *failed = true;
            }
        }
        return conditions_by_root[root];
    };
    QStringList condition_ids;
    // One condition can be found through the root and again through a row, so ids are collected
    // without duplicates.
    const auto collect = [&condition_ids](const QString &id) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !condition_ids.contains(trimmed))
            condition_ids.append(trimmed);
    };
    bool read_failed = false;
    const QString sync_root = request.sync_root_id.trimmed();
    // Clearing a whole root settles conditions even where no queue row is left to match.
    // Conditions below failure severity, and those without a queue id, stay open.
    if (!sync_root.isEmpty()) {
        const QString only = request.sync_root_queue_id.trimmed();
        for (const DesktopVaultSyncCondition &condition : conditions_of(sync_root, &read_failed)) {
            if (condition.severity.compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0
                && !condition.queue_id.isEmpty() && (only.isEmpty() || condition.queue_id == only))
                collect(condition.condition_id);
        }
        if (read_failed)
            return result;
    }
    for (const Record &row : request.failed_vault_records) {
        // Rows whose batch id doesn't come from a sync root have no conditions to settle.
        const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(row.batch_id);
        if (!root)
            continue;
        const QString queue_id = row.queue_id.trimmed();
        const QString transfer_id = row.transfer_id.trimmed();
        const QString resume_id = row.resume_id.trimmed();
        for (const DesktopVaultSyncCondition &condition : conditions_of(*root, &read_failed)) {
            // A condition may know the row by queue id or by transfer, and its transfer id may
            // equal either of the row's two ids. The checks for empty values matter: a condition
            // without a transfer id would otherwise match a row without a resume id.
            const bool matches = (!queue_id.isEmpty() && condition.queue_id == queue_id)
                || (!condition.transfer_id.isEmpty()
                    && (condition.transfer_id == transfer_id || condition.transfer_id == resume_id));
            if (matches)
                collect(condition.condition_id);
        }
        if (read_failed)
            return result;
    }
    // Done ahead of the row removal, so if resolving fails the queue rows are still in the
    // database.
    if (!condition_ids.isEmpty()) {
        if (!store->resolve_vault_sync_conditions(condition_ids, QDateTime::currentSecsSinceEpoch(), &result.error))
            return result;
        result.resolved_condition_ids = condition_ids;
    }

    // Rows go last and one by one. If the third of four fails, the first two are gone, committed
    // is true and ok stays false.
    if (store) {
        QSet<QString> removed;
        for (const QString &queue_id : request.queue_ids_to_remove) {
            const QString id = queue_id.trimmed();
            if (id.isEmpty() || removed.contains(id))
                continue;
            removed.insert(id);
            if (!store->remove_transfer_queue_record(id, &result.error))
                return result;
            result.committed = true;
        }
    }
    result.ok = true;
    return result;
}

} // namespace

// Worker jobs and queued callbacks hold a shared pointer to this object, so it outlives the
// service while a control is still under way.
struct AgentTransferQueueIpcService::Impl : std::enable_shared_from_this<Impl>
{
    explicit Impl(Dependencies dependencies) : deps(std::move(dependencies)) {}

    // Collects one request while it is planned. A planner that finds the row or state unsuitable
    // just returns, and the untouched planned flag turns that into a refusal.
    struct Planning
    {
        AgentTransferQueueControlRuntimePlan plan;
        AgentTransferQueueControlPersistenceRequest request;
        // Read once for each request, so the rows of a batch all get the same update and
        // completion time.
        qint64 now = 0;
        bool planned = false;
        // Set when the relay runtime cleared a failed bundle row itself during planning. Such a
        // request can be complete without a database job.
        bool memory_changed = false;
        // Cancelled rows whose transfer was still busy: the relay runtime ends them once it
        // let go.
        Records left_to_runtime;
    };

    // Travels with the job to the worker and back, carrying what complete() needs to judge and
    // apply the result.
    struct Completion
    {
        QString request_id;
        AgentTransferQueueControlRuntimePlan plan;
        AgentTransferQueueControlPersistenceResult result;
        // The three generations record where control, relay queue and vault stood at dispatch; a
        // difference on return marks the plan as stale.
        quint64 control_generation = 0;
        qint64 relay_generation = 0;
        std::uint64_t vault_generation = 0;
        // These two flags decide which side shows the error text when the write fails.
        bool relay_changed = false;
        bool vault_changed = false;
        AgentIpcReply reply;
        Records left_to_runtime;
        // Kept because the request itself is moved into the job, while end_left_rows() may have to
        // start another one on the same database.
        QString state_db_path;
        bool state_store_open = false;
    };

    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    void reply_snapshot(const AgentIpcReply &reply, const QString &id, bool ok) const;
    // Returns the answer when the key's row is cancelled by the relay runtime itself.
    std::optional<bool> try_bundle_cancel(const QString &key) const;
    void plan_relay_row(Planning &planning, const QString &key) const;
    void end_relay_row(Planning &planning, const Record &record) const;
    void plan_vault_row(Planning &planning, const QString &key, const Record **found_out = nullptr) const;
    void end_vault_row(Planning &planning, const Record &record) const;
    void plan_batch(Planning &planning, const QString &batch_id) const;
    [[nodiscard]] std::optional<Record> vault_row(const QString &queue_id) const;
    void plan_clear_completed(Planning &planning) const;
    void plan_clear_failed(Planning &planning, const QJsonObject &params) const;
    void dispatch(Planning planning, const QString &id, const AgentIpcReply &reply);
    void complete(Completion completion);
    // Ends the rows a stale cancel committed but left to a runtime that has since moved on.
    void end_left_rows(const Completion &completion);
    void release(const AgentTransferQueueControlRuntimePlan &plan,
                 const AgentTransferQueueControlPersistenceResult &result) const;

    Dependencies deps;
};

// The Impl must be created as shared: dispatch() calls shared_from_this(), which throws on an
// object that no shared pointer owns.
AgentTransferQueueIpcService::AgentTransferQueueIpcService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentTransferQueueIpcService::~AgentTransferQueueIpcService() = default;

// Serves both as the registration list and as the admission check in handle_ipc(). A new method
// needs an entry here and a branch there; with the entry alone it plans nothing and is answered
// with ok false.
QList<QString> AgentTransferQueueIpcService::ipc_methods()
{
    static const QList<QString> methods = {
        QStringLiteral("relay.pauseTransfer"),
        QStringLiteral("relay.resumeTransfer"),
        QStringLiteral("relay.cancelTransfer"),
        QStringLiteral("transferQueue.pause"),
        QStringLiteral("transferQueue.resume"),
        QStringLiteral("transferQueue.cancel"),
        QStringLiteral("transferQueue.pauseBatch"),
        QStringLiteral("transferQueue.resumeBatch"),
        QStringLiteral("transferQueue.cancelBatch"),
        QStringLiteral("transferQueue.clearCompleted"),
        QStringLiteral("transferQueue.clearFailed"),
    };
    return methods;
}

void AgentTransferQueueIpcService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    d->handle_ipc(request, std::move(reply));
}

// Wires in the vault side after construction. Until then, or with a null coordinator, vault rows
// aren't found and controls on them are refused.
void AgentTransferQueueIpcService::set_vault_coordinator(AgentVaultTransferCoordinatorService *coordinator,
                                                         std::function<void()> schedule_vault_transfers)
{
    d->deps.vault_coordinator = coordinator;
    d->deps.schedule_vault_transfers = std::move(schedule_vault_transfers);
}

void AgentTransferQueueIpcService::register_with(AgentIpcFeatureRouter &router)
{
    // The handler holds a bare pointer to this service, so the router must not call it once the
    // service has been destroyed.
    router.register_handler(ipc_methods(), [this](const QJsonObject &request, AgentIpcReply reply) {
        handle_ipc(request, std::move(reply));
    });
}

// The snapshot is taken at the moment of the call, so memory changes and error texts have to be in
// place first. An empty reply is skipped, and a missing snapshot hook yields an empty object.
void AgentTransferQueueIpcService::Impl::reply_snapshot(
    const AgentIpcReply &reply, const QString &id, bool ok) const
{
    if (reply)
        reply(deps.make_response(id, ok, deps.snapshot ? deps.snapshot() : QJsonObject()));
}

// Checks the request, picks the planner for the method and sends the plan to the worker. Refusals
// answer at once with ok false and the current snapshot; an accepted control is answered later by
// complete().
void AgentTransferQueueIpcService::Impl::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    // A routing slip must never turn into a clear of every failed row.
    if (!ipc_methods().contains(method)) {
        if (reply)
            reply(ipc::make_error_response(id, QStringLiteral("method_not_found"),
                                           QStringLiteral("Unknown agent method"), false));
        return;
    }
    // The null test comes first because the in-flight test uses the pointer. While one control is
    // being written, a second is refused, not queued, so no plan is built on rows that are about
    // to change.
    if (deps.control_state == nullptr || deps.control_state->in_flight
        || (deps.relay_runtime == nullptr && deps.vault_coordinator == nullptr) || !parameters_are_text(params)) {
        reply_snapshot(reply, id, false);
        return;
    }

    Planning planning;
    if (deps.session_state != nullptr) {
        planning.request.state_db_path = deps.session_state->state_store_path;
        planning.request.state_store_open = deps.session_state->state_store_open;
    }
    planning.now = deps.now_seconds ? deps.now_seconds() : QDateTime::currentSecsSinceEpoch();

    const QString queue_id = params.value(QStringLiteral("queue_id")).toString();

    // The relay methods call the runtime directly below. The queue methods can do without it, as
    // vault rows need only the coordinator.
    if (method.startsWith(QStringLiteral("relay.")) && deps.relay_runtime == nullptr) {
        reply_snapshot(reply, id, false);
        return;
    }
    if (method.startsWith(QStringLiteral("relay."))) {
        planning.plan.operation = method == QLatin1String("relay.pauseTransfer") ? Operation::pause
            : method == QLatin1String("relay.resumeTransfer")                    ? Operation::resume
                                                                                 : Operation::cancel;
        const QString transfer_id = params.value(QStringLiteral("transfer_id")).toString();
        // The row is sought by queue id, then by the queue id the runtime knows for the transfer,
        // and at last by the raw transfer id. A request with just transfer id "t1" and no known
        // queue id therefore looks up "t1".
        QString key = queue_id;
        if (key.isEmpty())
            key = deps.relay_runtime->queue_id_for_transfer(transfer_id);
        if (key.isEmpty())
            key = transfer_id;
        // Tried before planning, because the runtime cancels these rows itself and no database job
        // may be planned beside it.
        if (planning.plan.operation == Operation::cancel) {
            if (const auto handled = try_bundle_cancel(key)) {
                reply_snapshot(reply, id, *handled);
                return;
            }
        }
        plan_relay_row(planning, key);
    } else if (method == QLatin1String("transferQueue.pause")
               || method == QLatin1String("transferQueue.resume")
               || method == QLatin1String("transferQueue.cancel")) {
        planning.plan.operation = method == QLatin1String("transferQueue.pause") ? Operation::pause
            : method == QLatin1String("transferQueue.resume")                    ? Operation::resume
                                                                                 : Operation::cancel;
        const QString &key = queue_id;
        if (planning.plan.operation == Operation::cancel && !key.startsWith(kVaultKeyPrefix)) {
            if (const auto handled = try_bundle_cancel(key)) {
                reply_snapshot(reply, id, *handled);
                return;
            }
        }
        if (key.startsWith(kVaultKeyPrefix))
            plan_vault_row(planning, key);
        else
            plan_relay_row(planning, key);
    } else if (method == QLatin1String("transferQueue.clearCompleted")) {
        planning.plan.operation = Operation::clear_completed;
        plan_clear_completed(planning);
    } else if (method == QLatin1String("transferQueue.clearFailed")) {
        planning.plan.operation = Operation::clear_failed;
        plan_clear_failed(planning, params);
    } else if (method == QLatin1String("transferQueue.pauseBatch")
               || method == QLatin1String("transferQueue.resumeBatch")
               || method == QLatin1String("transferQueue.cancelBatch")) {
        planning.plan.operation = method == QLatin1String("transferQueue.pauseBatch") ? Operation::pause
            : method == QLatin1String("transferQueue.resumeBatch")                    ? Operation::resume
                                                                                      : Operation::cancel;
        plan_batch(planning, params.value(QStringLiteral("batch_id")).toString().trimmed());
    }

    // Covers unknown rows, states that don't allow the operation and clears that found nothing.
    if (!planning.planned) {
        reply_snapshot(reply, id, false);
        return;
    }
    if (planning.plan.operation == Operation::cancel) {
        // Needs expected rows, which only a batch has. A single cancel has none, so its resume
        // record goes in the worker's separate step.
        planning.request.remove_vault_resume_on_save =
            !planning.request.vault_resume_records.empty() && !planning.request.expected_records.empty();
        planning.request.batch_cancel_rebase_allowed = !planning.plan.batch_records.empty();
    }
    // Reached when a clear touched nothing but bundle rows, which the runtime has already dealt
    // with. There is nothing left to write, so the answer is immediate.
    if (planning.plan.updated_relay_records.empty() && planning.plan.removed_relay_records.empty()
        && planning.plan.updated_vault_records.empty() && planning.plan.removed_vault_records.empty()
        && planning.request.sync_root_id.isEmpty() && planning.memory_changed) {
        reply_snapshot(reply, id, true);
        return;
    }
    dispatch(std::move(planning), id, reply);
}

// Has three outcomes: no value means the caller should plan the cancel as usual, false refuses a
// history row, and otherwise the runtime's own answer is passed on.
std::optional<bool> AgentTransferQueueIpcService::Impl::try_bundle_cancel(const QString &key) const
{
    if (!deps.relay_runtime)
        return std::nullopt;
    const auto record = deps.relay_runtime->queue_record_for_request(key);
    if (!record)
        return std::nullopt;
    const QJsonObject payload = json_object_from_compact(record->payload_json);
    if (history_only(payload))
        return false;
    if (bundle_route_row(*record, payload))
        return deps.relay_runtime->cancel_bundle_queue_record(record->queue_id);
    return std::nullopt;
}

// Plans one relay row on a copy, so the row in the runtime keeps its state until the write has
// come back. Without a runtime or a matching row nothing is planned.
void AgentTransferQueueIpcService::Impl::plan_relay_row(Planning &planning, const QString &key) const
{
    if (!deps.relay_runtime)
        return;
    const auto found = deps.relay_runtime->queue_record_for_request(key);
    if (!found)
        return;
    const Operation operation = planning.plan.operation;
    const QueueState state = found->state;
    // An ended row can't be paused. Resume, checked next, does accept a failed row, which makes it
    // the manual retry.
    if (operation == Operation::pause
        && (state == QueueState::failed || state == QueueState::completed || state == QueueState::cancelled))
        return;
    if (operation == Operation::resume && (state == QueueState::completed || state == QueueState::cancelled))
        return;
    if (history_only(json_object_from_compact(found->payload_json)))
        return;
    if (operation != Operation::cancel && AgentRelayWorkerService::bundle_work_stopped(*found))
        return;

    Record next = *found;
    if (operation == Operation::pause) {
        next.state = QueueState::paused;
        next.user_paused = true;
        // Runs after state and flag are set, as it works on the already paused row.
        next = AgentRelayWorkerService::prepare_bundle_pause(std::move(next));
    } else if (operation == Operation::resume) {
        // Called for its effect on the runtime, already during planning. The record to save is
        // then derived from the original row.
        deps.relay_runtime->prepare_bundle_resume(*found);
        next = desktop_relay_resume_queue_record_for_manual_retry(*found);
    } else {
        next.state = QueueState::cancelled;
        next.user_paused = false;
        next.completed_at = planning.now;
        // Secrets and files may be collected only when nothing works on the transfer any more. A
        // busy one still uses them, so the row is saved as cancelled and its cleanup is left to
        // the runtime.
        if (deps.relay_runtime->queue_transfer_quiescent(found->queue_id))
            end_relay_row(planning, next);
        else
            planning.left_to_runtime.push_back(next);
    }
    next.updated_at = planning.now;
    // The same row goes into both halves: one copy for memory, one for the database.
    planning.plan.updated_relay_records.push_back(next);
    planning.request.records_to_save.push_back(std::move(next));
    planning.planned = true;
}

// Notes what an ended row leaves behind: its secret, its artifacts and its resume record. Nothing
// is released here; a cancel, a clear and end_left_rows() all use it to fill a plan that takes
// effect after the write.
void AgentTransferQueueIpcService::Impl::end_relay_row(Planning &planning, const Record &record) const
{
    if (deps.secure_store_available)
        append_unique_secure_ref(&planning.plan.secure_refs, record.secret_ref);
    planning.request.relay_terminal_records.push_back(record);
    if (!record.resume_id.trimmed().isEmpty())
        planning.request.relay_resume_removals.push_back({relay_direction_of(record), record.resume_id});
}

std::optional<Record> AgentTransferQueueIpcService::Impl::vault_row(const QString &queue_id) const
{
    return deps.vault_coordinator ? deps.vault_coordinator->queue_record(queue_id) : std::nullopt;
}

// Queues the row's resume record for removal. The loaded record is preferred because it carries
// the refs to release; failing that, a record holding just the key still names what is to be
// removed.
void AgentTransferQueueIpcService::Impl::end_vault_row(Planning &planning, const Record &record) const
{
    const QString key = vault_key_of(record);
    if (key.isEmpty())
        return;
    DesktopVaultResumeRecord resume;
    if (deps.vault_state && deps.vault_state->resume_records.contains(key)) {
        resume = deps.vault_state->resume_records.value(key);
    } else {
        resume.transfer_id = key;
    }
    planning.request.vault_resume_records.push_back(resume);
}

// Plans one vault row, for single controls and for each row of a batch. As on the relay side it
// changes a copy and returns without planning when the state doesn't fit.
void AgentTransferQueueIpcService::Impl::plan_vault_row(Planning &planning, const QString &key,
                                                        const Record **found_out) const
{
    Q_UNUSED(found_out);
    const std::optional<Record> found = vault_row(key);
    if (!found)
        return;
    const Operation operation = planning.plan.operation;
    const QueueState state = found->state;
    if (operation == Operation::pause
        && (state == QueueState::failed || state == QueueState::completed || state == QueueState::cancelled))
        return;
    // A folder admission failure is refused along with ended rows: it can't be resumed by hand.
    if (operation == Operation::resume
        && (state == QueueState::completed || state == QueueState::cancelled
            || desktop_transfer_queue_is_vault_folder_admission_failure(*found)))
        return;
    Record next = *found;
    if (operation == Operation::pause) {
        next.state = QueueState::paused;
        next.user_paused = true;
        next.next_attempt_at = 0;
    } else if (operation == Operation::resume) {
        // The old error and waiting time are cleared, so the scheduler sees an ordinary queued row
        // that is due at once.
        next.state = QueueState::queued;
        next.user_paused = false;
        next.safe_error_message.clear();
        next.next_attempt_at = 0;
    } else {
        next.state = QueueState::cancelled;
        next.user_paused = false;
        next.completed_at = planning.now;
        next.next_attempt_at = 0;
        const QString resume_key = vault_key_of(*found);
        // A running transfer's worker cleans up when it ends.
        if (!resume_key.isEmpty() && deps.vault_state && !deps.vault_state->transfer_workers.contains(resume_key))
            end_vault_row(planning, next);
    }
    next.updated_at = planning.now;
    planning.plan.updated_vault_records.push_back(next);
    planning.request.records_to_save.push_back(std::move(next));
    // Keeps the original row, not the changed copy. Resuming or cancelling a failed row ends that
    // failure, so its sync conditions are resolved with it.
    if (state == QueueState::failed)
        planning.request.failed_vault_records.push_back(*found);
    planning.planned = true;
}

// Plans the fitting rows of a batch and keeps each one as it was read, so that the save can detect
// changes made in between. A blank batch id is refused; otherwise it would select the rows that
// belong to no batch.
void AgentTransferQueueIpcService::Impl::plan_batch(Planning &planning, const QString &batch_id) const
{
    if (batch_id.isEmpty() || !deps.vault_state)
        return;
    const Operation operation = planning.plan.operation;
    const Records rows = deps.vault_state->vault_records;
    bool any = false;
    for (const Record &row : rows) {
        if (row.batch_id != batch_id)
            continue;
        const QueueState state = row.state;
        // Filters by state before planning. With one running, one failed and one completed row,
        // pause takes the first, resume the second, and cancel the first two.
        const bool fits = operation == Operation::pause
            ? (state == QueueState::queued || state == QueueState::running || state == QueueState::paused
               || state == QueueState::retrying)
            : operation == Operation::resume ? (state == QueueState::paused || state == QueueState::failed)
                                             : (state != QueueState::completed && state != QueueState::cancelled);
        if (!fits)
            continue;
        // Growth of the list shows whether the row was really planned. It can still be refused,
        // for instance a folder admission failure on resume, and must then stay out of the
        // expected rows, which have to match the saved ones.
        const std::size_t before = planning.plan.updated_vault_records.size();
        planning.planned = false;
        plan_vault_row(planning, row.queue_id);
        if (planning.plan.updated_vault_records.size() > before) {
            planning.request.expected_records.push_back(row);
            planning.plan.batch_records.push_back(row);
            any = true;
        }
    }
    // Set from the whole loop, since the flag was reset for each row and would otherwise reflect
    // just the last one.
    planning.planned = any;
}

// Gathers completed and cancelled rows from both runtimes. Failed rows are left for the other
// clear.
void AgentTransferQueueIpcService::Impl::plan_clear_completed(Planning &planning) const
{
    const Records rows = deps.relay_runtime ? deps.relay_runtime->queue_records() : Records();
    for (const Record &row : rows) {
        if (row.state != QueueState::completed && row.state != QueueState::cancelled)
            continue;
        planning.plan.removed_relay_records.push_back(row);
        // A cloud row is listed as removed too, but complete() skips it there and relies on what
        // the store reports, because part of it may have to be retained.
        if (cloud_row(json_object_from_compact(row.payload_json))) {
            planning.request.cloud_records_to_clear.push_back(row);
            continue;
        }
        planning.request.queue_ids_to_remove.append(row.queue_id);
        end_relay_row(planning, row);
    }
    if (deps.vault_state) {
        const Records vault_rows = deps.vault_state->vault_records;
        for (const Record &row : vault_rows) {
            if (row.state != QueueState::completed && row.state != QueueState::cancelled)
                continue;
            planning.plan.removed_vault_records.push_back(row);
            planning.request.queue_ids_to_remove.append(row.queue_id);
            end_vault_row(planning, row);
        }
    }
    planning.planned = !planning.plan.removed_relay_records.empty() || !planning.plan.removed_vault_records.empty();
}

// Queue id and sync root set the scope. With neither, both sides are cleared; "vault:7" touches
// the vault alone, "7" the relay alone, and a root limits the clear to that root's vault rows and
// conditions.
void AgentTransferQueueIpcService::Impl::plan_clear_failed(Planning &planning, const QJsonObject &params) const
{
    const QString queue_id = params.value(QStringLiteral("queue_id")).toString().trimmed();
    const QString sync_root_id = params.value(QStringLiteral("sync_root_id")).toString().trimmed();
    // A relay row never belongs to a sync root, so this combination is refused instead of ignoring
    // one of the two values.
    if (!sync_root_id.isEmpty() && !queue_id.isEmpty() && !queue_id.startsWith(kVaultKeyPrefix))
        return;
    // Without the vault half wired there are no vault rows or roots to clear.
    if (!sync_root_id.isEmpty() && deps.vault_state == nullptr)
        return;
    const bool relay_walk = sync_root_id.isEmpty() && !queue_id.startsWith(kVaultKeyPrefix);
    const bool vault_walk = queue_id.isEmpty() || queue_id.startsWith(kVaultKeyPrefix);
    // Passed on even if no row matches below, so that conditions left without a row can still be
    // settled.
    if (!sync_root_id.isEmpty()) {
        planning.request.sync_root_id = sync_root_id;
        planning.request.sync_root_queue_id = queue_id;
    }
    if (vault_walk && deps.vault_state) {
        const Records vault_rows = deps.vault_state->vault_records;
        for (const Record &row : vault_rows) {
            if (row.state != QueueState::failed || (!queue_id.isEmpty() && row.queue_id != queue_id))
                continue;
            const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(row.batch_id);
            // A row outside any sync root yields an empty root here, which can't equal the
            // requested one.
            if (!sync_root_id.isEmpty() && root.value_or(QString()) != sync_root_id)
                continue;
            planning.plan.removed_vault_records.push_back(row);
            planning.request.queue_ids_to_remove.append(row.queue_id);
            end_vault_row(planning, row);
            planning.request.failed_vault_records.push_back(row);
            if (root && !planning.plan.replan_sync_roots.contains(*root))
                planning.plan.replan_sync_roots.append(*root);
        }
    }
    // Naming a root is reason enough to run the job, while without one there must be a row to
    // remove.
    if (!relay_walk || !deps.relay_runtime) {
        planning.planned = !sync_root_id.isEmpty() || !planning.plan.removed_vault_records.empty();
        return;
    }
    std::optional<Record> requested;
    if (!queue_id.isEmpty()) {
        // An unknown id ends the request. Going on with no requested row would widen the clear to
        // every failed relay row.
        requested = deps.relay_runtime->queue_record_for_request(queue_id);
        if (!requested)
            return;
    }
    // A copy, because clearing a bundle row inside the loop acts on the runtime that owns the
    // queue.
    const Records rows = deps.relay_runtime->queue_records();
    const QList<Record> all_rows(rows.begin(), rows.end());
    QString requested_parent;
    if (requested) {
        const QJsonObject payload = json_object_from_compact(requested->payload_json);
        // Naming the parent or one of its children leads to the same parent id: a draft gives its
        // own transfer id, a child the id stored in its payload. For a child of "p1", eligible
        // sender rows with batch id "p1" are cleared along with it.
        requested_parent = payload.value(QStringLiteral("cloud_parent_draft")).toBool()
            ? requested->transfer_id
            : payload.value(QStringLiteral("cloud_parent_transfer_id")).toString();
    }
    for (const Record &row : rows) {
        const QJsonObject payload = json_object_from_compact(row.payload_json);
        // Handled before the state test below, because the adapter decides from the related rows
        // whether sender activity may go, not from this row's state alone.
        if (cloud_sender_row(row, payload)) {
            const bool wanted = !requested || row.queue_id == requested->queue_id
                || (!requested_parent.isEmpty() && row.batch_id == requested_parent);
            if (wanted && Adapter::can_clear_failed_sender_activity(row, all_rows)) {
                // Switches the worker's removal test to the sender rule, so that it applies the
                // same check as this loop.
                planning.request.clear_failed_sender_activity = true;
                planning.request.cloud_records_to_clear.push_back(row);
                planning.plan.removed_relay_records.push_back(row);
            }
            continue;
        }
        if (row.state != QueueState::failed || (requested && row.queue_id != requested->queue_id))
            continue;
        // The runtime clears its bundle rows itself. A refusal leaves the flag as it is, so a
        // request that achieved nothing isn't reported as done.
        if (bundle_route_row(row, payload)) {
            if (deps.relay_runtime->clear_failed_bundle_queue_record(row.queue_id))
                planning.memory_changed = true;
            continue;
        }
        planning.plan.removed_relay_records.push_back(row);
        planning.request.queue_ids_to_remove.append(row.queue_id);
        end_relay_row(planning, row);
    }
    planning.planned = planning.memory_changed || !planning.plan.removed_relay_records.empty()
        || !planning.plan.removed_vault_records.empty();
}

// Hands the request to the worker and returns at once. The control state is marked busy before the
// job is queued, so nothing else is planned until complete() or the failure path below frees it.
void AgentTransferQueueIpcService::Impl::dispatch(Planning planning, const QString &id, const AgentIpcReply &reply)
{
    AgentTransferQueueControlState &control = *deps.control_state;
    control.in_flight = true;
    const quint64 generation = ++control.generation;

    Completion completion;
    completion.request_id = id;
    // Worked out before the plan is moved into the completion, since the moved-from lists can no
    // longer be relied on.
    completion.relay_changed = !planning.plan.updated_relay_records.empty()
        || !planning.plan.removed_relay_records.empty();
    // A clear by sync root counts as a vault change even without rows, so its errors are shown on
    // the vault side.
    completion.vault_changed = !planning.plan.updated_vault_records.empty()
        || !planning.plan.removed_vault_records.empty() || !planning.request.sync_root_id.isEmpty();
    completion.vault_generation = deps.vault_generation ? *deps.vault_generation : 0;
    completion.plan = std::move(planning.plan);
    completion.control_generation = generation;
    // Read after planning, so whatever planning itself changed in the runtime belongs to the
    // baseline and doesn't make the plan look stale.
    completion.relay_generation = deps.relay_runtime ? deps.relay_runtime->queue_generation() : 0;
    completion.reply = reply;
    completion.left_to_runtime = std::move(planning.left_to_runtime);
    completion.state_db_path = planning.request.state_db_path;
    completion.state_store_open = planning.request.state_store_open;

    // The request is moved into the job while the completion is copied. Without a pool the second
    // operand isn't evaluated, and both cases of failure meet below.
    const bool queued = deps.worker_pool != nullptr
        && deps.worker_pool->enqueue(
            [self = shared_from_this(), context = QPointer<QObject>(deps.context),
             request = std::move(planning.request), completion]() mutable {
                // An exception becomes an ordinary failed result, so complete() still runs, frees
                // the control state and answers the caller.
                try {
                    completion.result = persist_transfer_queue_control_in_worker(request);
                } catch (const std::exception &error) {
                    completion.result = {};
                    completion.result.error = QString::fromUtf8(error.what());
                } catch (...) {
                    completion.result = {};
                    completion.result.error = QStringLiteral("Unexpected transfer queue persistence failure.");
                }
                if (completion.vault_changed && completion.result.committed)
                    agent_test_crash_point("vault.queue.control_saved");
                if (context.isNull())
                    return;
                // Queued so that complete() runs on the context's thread. The context may go away
                // before the call is delivered, hence the second check inside.
                QMetaObject::invokeMethod(
                    context.data(),
                    [self, context, completion = std::move(completion)]() mutable {
                        if (!context.isNull())
                            self->complete(std::move(completion));
                    },
                    Qt::QueuedConnection);
            });
    if (queued)
        return;
    // No job will come back to free the flag, so it is done here, but only if the control state
    // still belongs to this control.
    if (control.generation == generation)
        control.in_flight = false;
    // Set before the reply, which takes its snapshot at that moment.
    if (deps.relay_runtime)
        deps.relay_runtime->set_queue_error(QStringLiteral("IPC worker is unavailable."));
    reply_snapshot(reply, id, false);
}

// Passes on the refs and files that no row needs any more. Refs from the plan and from the worker
// are merged without duplicates, and empty lists cause no call.
void AgentTransferQueueIpcService::Impl::release(
    const AgentTransferQueueControlRuntimePlan &plan,
    const AgentTransferQueueControlPersistenceResult &result) const
{
    QStringList secure_refs = plan.secure_refs;
    for (const QString &ref : result.secure_refs)
        append_unique_secure_ref(&secure_refs, ref);
    if (!secure_refs.isEmpty() && deps.release_secure_refs)
        deps.release_secure_refs(secure_refs, QStringLiteral("transfer-queue-control-cleanup"));
    if (!result.artifact_paths.isEmpty() && deps.release_files)
        deps.release_files(result.artifact_paths, QStringLiteral("relay-terminal-artifact-cleanup"));
}

// Used when a cancel was committed but came back stale, so the runtime is not told to finish its
// rows. It builds a new cleanup request from the rows that have become idle since.
void AgentTransferQueueIpcService::Impl::end_left_rows(const Completion &completion)
{
    Planning planning;
    planning.request.state_db_path = completion.state_db_path;
    planning.request.state_store_open = completion.state_store_open;
    for (const Record &record : completion.left_to_runtime) {
        // Only once nothing runs the transfer any more: a runtime that still does ends it itself.
        if (deps.relay_runtime && deps.relay_runtime->queue_transfer_quiescent(record.queue_id))
            end_relay_row(planning, record);
    }
    // Each ended row lands in this list, even one without a secret or a resume id, so an empty
    // list means there is nothing to do.
    if (planning.request.relay_terminal_records.empty() || deps.worker_pool == nullptr)
        return;
    // This job runs outside the control state: it has no reply, no generation and no busy flag, so
    // other controls may start meanwhile. A failure is not reported.
    deps.worker_pool->enqueue(
        [self = shared_from_this(), context = QPointer<QObject>(deps.context),
         request = std::move(planning.request), plan = std::move(planning.plan)]() mutable {
            AgentTransferQueueControlPersistenceResult result;
            try {
                result = persist_transfer_queue_control_in_worker(request);
            } catch (...) {
                return;
            }
            if (context.isNull())
                return;
            QMetaObject::invokeMethod(
                context.data(),
                [self, context, plan = std::move(plan), result = std::move(result)] {
                    if (!context.isNull() && (result.ok || result.committed))
                        self->release(plan, result);
                },
                Qt::QueuedConnection);
        });
}

// Runs on the context's thread with the worker's result. It first does what holds in any case,
// then stops if the plan is stale, and otherwise updates the runtimes, releases what is no longer
// needed and answers.
void AgentTransferQueueIpcService::Impl::complete(Completion completion)
{
    AgentTransferQueueControlState &control = *deps.control_state;
    // Only the control that still owns the state may free it; a late one must not clear the flag
    // of its successor.
    const bool control_current = completion.control_generation == control.generation;
    const std::uint64_t vault_generation = deps.vault_generation ? *deps.vault_generation : 0;
    // All three generations must match. If the relay queue alone has changed, a vault control is
    // treated as stale as well.
    const bool fresh = control_current
        && completion.relay_generation == (deps.relay_runtime ? deps.relay_runtime->queue_generation() : 0)
        && completion.vault_generation == vault_generation;
    // Freed ahead of every return below; otherwise later controls would be refused for good.
    if (control_current)
        control.in_flight = false;

    const AgentTransferQueueControlRuntimePlan &plan = completion.plan;
    const AgentTransferQueueControlPersistenceResult &result = completion.result;
    // What the database released goes whatever else happens.
    if (!result.committed_cleanup_refs.isEmpty() && deps.release_secure_refs)
        deps.release_secure_refs(result.committed_cleanup_refs, QStringLiteral("vault-queue-control-committed-cleanup"));
    // The database already holds these: memory follows whether or not the rest still fits.
    if (deps.relay_runtime) {
        for (const Record &record : result.removed_cloud_records)
            deps.relay_runtime->apply_persisted_queue_removal(record);
        for (const Record &record : result.retained_cloud_records) {
            // A live row only has its activity cleared, which is done in any case. A history row
            // would replace what memory holds, so it is applied only while the runtimes are
            // unchanged.
            if (!history_only(json_object_from_compact(record.payload_json)))
                deps.relay_runtime->apply_persisted_queue_activity_clear(record);
            else if (fresh)
                deps.relay_runtime->apply_persisted_queue_history(record);
        }
    }
    if (!fresh) {
        // The runtimes moved on and are left alone, but the rows this job ended in the database
        // are gone for good: nothing else would ever let their secrets and files go.
        if (result.ok || result.committed) {
            release(plan, result);
            end_left_rows(completion);
        }
        // Here ok false means that memory was not updated from the plan; the database may hold the
        // change all the same.
        reply_snapshot(completion.reply, completion.request_id, false);
        return;
    }

    // Batch cancels are told apart because they may land on rows that progressed, while a paused
    // or resumed batch must find its rows as planned.
    const bool batch_cancel = !plan.batch_records.empty() && plan.operation == Operation::cancel;
    if (!plan.batch_records.empty() && !batch_cancel && deps.vault_coordinator) {
        // All rows are checked before the first is applied, so one changed row keeps the whole
        // batch from being applied halfway.
        for (const Record &planned_against : plan.batch_records) {
            const std::optional<Record> current = vault_row(planned_against.queue_id);
            if (!current || !desktop_transfer_queue_record_semantically_equal(*current, planned_against)
                || current->updated_at != planned_against.updated_at
                || current->completed_at != planned_against.completed_at) {
                if (deps.vault_state)
                    deps.vault_state->error = kBatchChanged + QLatin1Char('.');
                reply_snapshot(completion.reply, completion.request_id, false);
                return;
            }
        }
    }

    // A partial commit is enough to update memory; the failure itself is reported further down.
    if (result.ok || result.committed) {
        // Clears also fall through to pause here, which has no effect, since they plan no updated
        // relay rows.
        const RelayOperation relay_operation = plan.operation == Operation::cancel ? RelayOperation::cancel
            : plan.operation == Operation::resume                                   ? RelayOperation::resume
                                                                                    : RelayOperation::pause;
        // No null check is needed: these rows exist only if the runtime was there to plan them.
        for (const Record &record : plan.updated_relay_records)
            deps.relay_runtime->apply_persisted_queue_update(record, relay_operation);
        const auto vault_operation = static_cast<VaultOperation>(static_cast<int>(plan.operation));
        if (deps.vault_coordinator) {
            // The coordinator gets the keys of the removed rows that had completed, so it can tell
            // them from cancelled or failed ones.
            QStringList completed_ids;
            for (const Record &record : plan.removed_vault_records) {
                const QString key = vault_key_of(record);
                if (record.state == QueueState::completed && !key.isEmpty())
                    completed_ids.append(key);
            }
            deps.vault_coordinator->apply_persisted_resume_removals(result.removed_vault_resume_records,
                                                                    vault_operation, completed_ids);
            for (const Record &record : plan.updated_vault_records) {
                if (!batch_cancel) {
                    deps.vault_coordinator->apply_persisted_queue_update(record, vault_operation);
                    continue;
                }
                // Repeats in memory what the worker does in the database: the current row keeps
                // its progress and takes over the cancel fields. A row that has ended or changed
                // identity since is left as it is.
                const auto planned_against =
                    std::find_if(plan.batch_records.begin(), plan.batch_records.end(),
                                 [&](const Record &r) { return r.queue_id == record.queue_id; });
                const std::optional<Record> current = vault_row(record.queue_id);
                if (planned_against != plan.batch_records.end() && current
                    && vault_batch_cancel_rebase_allowed(*planned_against, *current)) {
                    Record rebased = *current;
                    rebased.state = record.state;
                    rebased.user_paused = record.user_paused;
                    rebased.next_attempt_at = record.next_attempt_at;
                    rebased.updated_at = record.updated_at;
                    rebased.completed_at = record.completed_at;
                    deps.vault_coordinator->apply_committed_batch_cancel_queue_update(rebased);
                }
            }
        }
        // Cloud rows were dealt with above from the store's report. Removing them here as well
        // would also drop those the store chose to retain.
        for (const Record &record : plan.removed_relay_records) {
            if (!cloud_row(json_object_from_compact(record.payload_json)))
                deps.relay_runtime->apply_persisted_queue_removal(record);
        }
        if (deps.vault_coordinator) {
            for (const Record &record : plan.removed_vault_records)
                deps.vault_coordinator->apply_persisted_queue_removal(record, vault_operation);
        }
        if (result.ok && !result.resolved_condition_ids.isEmpty() && deps.vault_state) {
            auto &conditions = deps.vault_state->sync.conditions;
            conditions.erase(std::remove_if(conditions.begin(), conditions.end(),
                                            [&](const DesktopVaultSyncCondition &condition) {
                                                return result.resolved_condition_ids.contains(condition.condition_id);
                                            }),
                             conditions.end());
        }
        // Comes after the runtimes have been told, so they no longer count on the secrets and
        // files handed over here.
        release(plan, result);
    }

    if (!result.ok) {
        // The hook words the message if there is one; otherwise the store's text is used, or the
        // fallback when that is blank.
        const QString message = deps.fallback_error
            ? deps.fallback_error(result.error, kFailureFallback)
            : (result.error.trimmed().isEmpty() ? kFailureFallback : result.error.trimmed());
        if (completion.relay_changed && deps.relay_runtime)
            deps.relay_runtime->set_queue_error(message);
        if (completion.vault_changed && deps.vault_state)
            deps.vault_state->error = message;
        reply_snapshot(completion.reply, completion.request_id, false);
        return;
    }

    if (deps.schedule_vault_sync_replan) {
        for (const QString &root : plan.replan_sync_roots)
            deps.schedule_vault_sync_replan(root);
    }
    reply_snapshot(completion.reply, completion.request_id, true);
    // Copied into plain flags because the plan is a reference into the completion, which no longer
    // exists when the timer fires.
    const bool relay_resumed = !plan.updated_relay_records.empty();
    const bool vault_resumed = !plan.updated_vault_records.empty();
    if (plan.operation == Operation::resume && (relay_resumed || vault_resumed) && deps.context != nullptr) {
        // The resumed rows start from the scheduler, after the reply, unless another control
        // has begun meanwhile.
        const std::weak_ptr<Impl> weak = weak_from_this();
        // The weak pointer keeps a pending timer from extending the life of the object. If another
        // control is in flight by then, this start is skipped.
        QTimer::singleShot(0, deps.context, [weak, relay_resumed, vault_resumed] {
            const auto self = weak.lock();
            if (!self || self->deps.control_state->in_flight)
                return;
            if (relay_resumed)
                self->deps.relay_runtime->schedule_queue();
            if (vault_resumed && self->deps.schedule_vault_transfers)
                self->deps.schedule_vault_transfers();
        });
    }
}

} // namespace vorlen::desktop::agent_detail
