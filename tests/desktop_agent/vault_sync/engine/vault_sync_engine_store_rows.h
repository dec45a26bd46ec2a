/*
 * Builds profile database records in memory and writes them through the store, so that tests can
 * compare what an operation leaves behind. Small builders make one root, one queue row or one
 * resume row. A larger builder combines them into a populated root whose in-memory resume list is
 * deliberately shorter than its on-disk one. The writer then saves that bundle into an open store,
 * root first. The helpers at the end reduce rows read back to sorted ids or to one row, so a
 * comparison does not depend on the order in which the store returns them.
 */
#pragma once

// Rows of one profile database as a synchronised root leaves them: the root, its tracking,
// an open condition, a pending review, and its queue and resume rows beside other products'.

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail::vault_sync_engine_testing {

inline DesktopVaultSyncRoot sample_root(const QString &id, const QString &local_path,
                                        const QString &workspace = QStringLiteral("personal"),
                                        const QString &vault = QStringLiteral("vault-1"))
{
    // Fields not assigned here keep the defaults of their type. The non-empty error makes a later
    // clearing of it visible; a caller that wants a healthy root clears it first.
    DesktopVaultSyncRoot root;
    root.sync_root_id = id;
    root.workspace_id = workspace;
    root.vault_id = vault;
    root.local_path = local_path;
    root.last_error = QStringLiteral("an earlier failure");
    root.updated_at = 100;
    return root;
}

// The transfer id doubles as the resume id, so two rows built with the same transfer id share one
// resume record. The workspace is fixed to "personal", the default of sample_root.
inline DesktopTransferQueueRecord queue_row(const QString &queue_id, const QString &root_id,
                                            DesktopTransferQueueState state,
                                            const QString &transfer_id)
{
    DesktopTransferQueueRecord row;
    row.queue_id = queue_id;
    row.product = DesktopTransferQueueProduct::vault;
    row.direction = DesktopTransferQueueDirection::download;
    row.state = state;
    row.workspace_id = QStringLiteral("personal");
    row.transfer_id = transfer_id;
    row.resume_id = transfer_id;
    row.display_name = queue_id;
    // The batch id ties a row to its root. An empty root id gives "browser-batch", which stands
    // for a transfer that no sync root started.
    row.batch_id = root_id.isEmpty() ? QStringLiteral("browser-batch") : vault_sync::batch_id(root_id);
    // The retry count, next attempt time and error text are all non-default, so a test can tell a
    // row that was reset from one left alone.
    row.retry_count = 2;
    row.next_attempt_at = 5000;
    row.safe_error_message = QStringLiteral("Network is unreachable.");
    row.created_at = 10;
    row.updated_at = 10;
    return row;
}

// The object id, relative path and key reference are derived from the transfer id: "t-paused"
// gives "object-t-paused" and "docs/t-paused". Rows with distinct transfer ids therefore never
// collide in these fields.
inline DesktopVaultResumeRecord resume_row(const QString &transfer_id, const QString &root_id,
                                           vault::VaultTransferDirection direction,
                                           const QString &local_path)
{
    DesktopVaultResumeRecord resume;
    resume.transfer_id = transfer_id;
    resume.direction = direction;
    resume.workspace_id = QStringLiteral("personal");
    resume.vault_id = QStringLiteral("vault-1");
    resume.object_id = QStringLiteral("object-") + transfer_id;
    resume.local_path = local_path;
    // Unlike queue_row, this has no branch for an empty root id: the id goes to batch_id as it is,
    // so a browser resume does not carry "browser-batch".
    resume.batch_id = vault_sync::batch_id(root_id);
    resume.relative_path = QStringLiteral("docs/") + transfer_id;
    resume.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:") + transfer_id;
    resume.updated_at = 10;
    return resume;
}

// What a populated root of `root_id` holds in memory and on disk. Queue rows: running,
// queued (sharing the running row's resume id), paused, failed, completed (its resume row only
// on disk), cancelled, one with no resume row anywhere; then rows the root does not own.
struct PopulatedRoot
{
    DesktopVaultSyncRoot root;
    std::vector<DesktopTransferQueueRecord> queue;
    std::vector<DesktopVaultResumeRecord> resumes_in_memory;
    // Everything in memory plus the completed transfer's record, which an operation can find only
    // by reading the database.
    std::vector<DesktopVaultResumeRecord> resumes_on_disk;
};

inline PopulatedRoot populated_root(const QString &root_id, const QString &local_path)
{
    PopulatedRoot p;
    p.root = sample_root(root_id, local_path);
    using S = DesktopTransferQueueState;
    // The order matters: the paused row is later reached by its index, 2. Inserting a row before
    // it would mark a different one as paused by the user.
    p.queue = {
        queue_row(QStringLiteral("q-running"), root_id, S::running, QStringLiteral("t-running")),
        queue_row(QStringLiteral("q-queued"), root_id, S::queued, QStringLiteral("t-running")),
        queue_row(QStringLiteral("q-paused"), root_id, S::paused, QStringLiteral("t-paused")),
        queue_row(QStringLiteral("q-failed"), root_id, S::failed, QStringLiteral("t-failed")),
        queue_row(QStringLiteral("q-completed"), root_id, S::completed, QStringLiteral("t-completed")),
        queue_row(QStringLiteral("q-cancelled"), root_id, S::cancelled, QStringLiteral("t-cancelled")),
        queue_row(QStringLiteral("q-orphan"), root_id, S::queued, QStringLiteral("t-orphan")),
        queue_row(QStringLiteral("q-other-root"), QStringLiteral("root-other"), S::paused,
                  QStringLiteral("t-other-root")),
        queue_row(QStringLiteral("q-browser"), QString(), S::paused, QStringLiteral("t-browser")),
    };
    DesktopTransferQueueRecord relay = queue_row(QStringLiteral("q-relay"), root_id, S::paused,
                                                 QStringLiteral("t-relay"));
    // This row shares the root's batch id but belongs to another product, so matching by batch
    // alone would wrongly pick it up.
    relay.product = DesktopTransferQueueProduct::relay;
    p.queue.push_back(relay);
    p.queue[2].user_paused = true;
    const QString file = local_path + QStringLiteral("/docs/a.txt");
    using D = vault::VaultTransferDirection;
    // There is no record here for "t-orphan" or "t-relay", and the one for "t-failed" has no local
    // path, which covers a resume without a file.
    p.resumes_in_memory = {
        resume_row(QStringLiteral("t-running"), root_id, D::download, file),
        resume_row(QStringLiteral("t-paused"), root_id, D::upload, file),
        resume_row(QStringLiteral("t-failed"), root_id, D::download, QString()),
        resume_row(QStringLiteral("t-cancelled"), root_id, D::upload, file),
        resume_row(QStringLiteral("t-other-root"), QStringLiteral("root-other"), D::download, file),
        resume_row(QStringLiteral("t-browser"), QString(), D::download, file),
    };
    // Copied before the completed record is added, so the two lists differ by exactly that one
    // entry.
    p.resumes_on_disk = p.resumes_in_memory;
    p.resumes_on_disk.push_back(resume_row(QStringLiteral("t-completed"), root_id, D::download, file));
    return p;
}

// Writes the populated root: its row, two tracking rows, one open condition, a pending review
// and every queue and resume row.
inline void write_populated_root(SqliteDesktopStateStore &store, const PopulatedRoot &p)
{
    // A failed ASSERT leaves only this function, not the calling test. A caller that must not go
    // on with a half-written database has to check for a fatal failure itself.
    QString error;
    ASSERT_TRUE(store.save_vault_sync_root(p.root, &error)) << error.toStdString();
    for (const QString &path : {QStringLiteral("docs"), QStringLiteral("docs/a.txt")}) {
        DesktopVaultSyncItem item;
        item.sync_root_id = p.root.sync_root_id;
        item.relative_path = path;
        item.object_id = QStringLiteral("object-") + path;
        // The kind follows from a dot in the path: "docs" becomes a folder and "docs/a.txt" a
        // file.
        item.object_kind = path.contains(QLatin1Char('.')) ? QStringLiteral("file") : QStringLiteral("folder");
        ASSERT_TRUE(store.save_vault_sync_item(item, &error)) << error.toStdString();
    }
    DesktopVaultSyncCondition condition;
    condition.sync_root_id = p.root.sync_root_id;
    condition.workspace_id = p.root.workspace_id;
    condition.vault_id = p.root.vault_id;
    condition.severity = QStringLiteral("warning");
    condition.category = QStringLiteral("transfer");
    condition.reason = QStringLiteral("upload-failed");
    condition.relative_path = QStringLiteral("docs/a.txt");
    condition.message = QStringLiteral("Upload failed.");
    condition.created_at = 10;
    condition.updated_at = 10;
    // The id is computed from the condition itself, so it is set after the other fields are
    // filled.
    condition.condition_id = desktop_vault_sync_condition_id(condition);
    ASSERT_TRUE(store.save_vault_sync_condition(condition, &error)) << error.toStdString();
    ASSERT_TRUE(store.set_setting(vault_sync::vault_sync_safety_pending_key(p.root.sync_root_id),
                                  QStringLiteral("{}"), &error));
    ASSERT_TRUE(store.save_transfer_queue_records(p.queue, &error)) << error.toStdString();
    for (const DesktopVaultResumeRecord &resume : p.resumes_on_disk)
        ASSERT_TRUE(store.save_vault_resume_record(resume, &error)) << error.toStdString();
}

// Sorted, with duplicates kept: a row returned twice shows up as an extra id instead of
// disappearing.
inline QStringList queue_ids(const std::vector<DesktopTransferQueueRecord> &rows)
{
    QStringList ids;
    for (const DesktopTransferQueueRecord &row : rows)
        ids.append(row.queue_id);
    ids.sort();
    return ids;
}

inline QStringList resume_ids(const std::vector<DesktopVaultResumeRecord> &rows)
{
    QStringList ids;
    for (const DesktopVaultResumeRecord &row : rows)
        ids.append(row.transfer_id);
    ids.sort();
    return ids;
}

// Returns a copy of the first match, which stays valid after the vector is gone, or nullopt when
// no row has the id.
inline std::optional<DesktopTransferQueueRecord> row_of(const std::vector<DesktopTransferQueueRecord> &rows,
                                                        const QString &queue_id)
{
    for (const DesktopTransferQueueRecord &row : rows) {
        if (row.queue_id == queue_id)
            return row;
    }
    return std::nullopt;
}

} // namespace vorlen::desktop::agent_detail::vault_sync_engine_testing
