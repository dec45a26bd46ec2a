/*
 * Admits the download of selected vault items with all their folders as one batch. The runtime
 * thread checks the request and copies what the job needs; a pool thread then walks the vault
 * tree, plans local paths, creates the folders and saves the rows; the outcome returns to the
 * runtime thread, which publishes it and replies. Nothing is written until the tree is collected
 * and planned. From then on a failure, or a result that no longer fits the current workspace, is
 * undone from the lists of rows and folders kept in the result.
 */
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_directory_download_planner.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kTreeInvalid = QStringLiteral("Vault directory tree metadata is invalid.");
const QString kMetadataUnavailable = QStringLiteral("Vault download metadata is unavailable.");
const QString kRestoreFirst = QStringLiteral("Restore selected Vault items before downloading them.");
const QString kRefreshFirst = QStringLiteral("Refresh the selected Vault items before downloading them.");
const QString kCouldNotPlan = QStringLiteral("Could not plan the Vault directory download.");

QString trimmed_or(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

// Holds key material: memory only, never logged.
struct DirectoryDownloadQueueRequest
{
    // Copied in full on the runtime thread, so the pool job never reads the agent's live state.
    QString state_store_path;
    bool state_store_open = false;
    vault::VaultWorkspace workspace;
    vault::VaultClientConfig vault_config;
    vault::Key32 root_key{};
    vault::VaultIntakeKeyContext intake_key_context;
    QString scope_object_id;
    QString destination_directory;
    std::vector<vault::VaultEntry> selected_entries;
    std::function<void(const QString &)> before_folder;
};

struct DirectoryDownloadQueueResult
{
    // The rollback reads this result even while `ok` is false, so the records, folders and root
    // must be stored here as soon as they exist.
    bool ok = false;
    QString error;
    int http_status = 0;
    QString batch_id;
    QString destination_root;
    std::vector<DesktopVaultResumeRecord> resume_records;
    std::vector<DesktopTransferQueueRecord> queue_records;
    // Absolute paths, matched by index with the identities below; append to both lists or to
    // neither.
    QStringList created_directories;
    // "device:inode" of each created folder, so the undo never removes one put in its place.
    QStringList created_directory_identities;
};

struct PlannedFile
{
    vault::VaultEntry entry;
    QString relative_path;
};

// With root "/data/in" and relative "A/b.txt" this gives "/data/in/A/b.txt". QDir returns an
// absolute argument as it is, so `relative` must not start with "/".
QString absolute_directory_download_path(const QString &root, const QString &relative)
{
    return QDir::cleanPath(QDir(root).absoluteFilePath(relative));
}

// Lists, authenticates and links one selected item and everything below it; the first fault
// stops the whole collection.
class TreeCollector
{
public:
    // Keeps references only: the request and the client must outlive the collector.
    TreeCollector(const DirectoryDownloadQueueRequest &request, vault::VaultClient &client)
        : request_(request)
        , client_(client)
    {}

    // The three maps are keyed by trimmed object id and share one collector across all selected
    // items. After a failure they hold a partial tree and must not be planned from.
    QHash<QString, vault::VaultEntry> entries_by_id;
    QHash<QString, QString> parent_by_id;
    QHash<QString, QStringList> children_by_parent;
    QString collection_error;
    int http_status = 0;

    // Walks depth first: a folder is recorded, then list_folder() calls back here for each child.
    // The entry is taken by value because its parent and name are filled in on the way.
    bool visit_entry(vault::VaultEntry entry, const QString &parent_id, bool is_child)
    {
        const QString id = entry.object_id.trimmed();
        if (id.isEmpty())
            return fail(kMetadataUnavailable);
        const QString given = parent_id.trimmed();
        const QString own = entry.parent_object_id.trimmed();
        // Only a child must agree with the folder that listed it. For a selected item the given
        // parent is just the current scope, and its own parent may be another folder.
        if (is_child && !given.isEmpty() && !own.isEmpty() && given != own)
            return fail(kTreeInvalid);
        // Has to be settled before decryption, which is given the parent id along with the vault
        // id, type and object id.
        entry.parent_object_id = own.isEmpty() ? given : own;
        const QString parent = entry.parent_object_id.trimmed();
        if (entries_by_id.contains(id)) {
            // Met before under the same folder (selected and inside a selected folder); under
            // another one it is how a cycle shows.
            return parent_by_id.value(id).trimmed() == parent ? true : fail(kTreeInvalid);
        }
        // For children only the pending delete can trigger this, since list_folder() skips those
        // that are not current. A selected item can fail on either.
        if (entry.is_pending_delete || !entry.is_current_version)
            return fail(kRestoreFirst);
        if (!entry.has_encrypted_metadata)
            return fail(kMetadataUnavailable);
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
            request_.root_key, entry.encrypted_metadata, request_.workspace.vault_id, entry.parent_object_id,
            entry.type, request_.intake_key_context, vault::VaultObjectUuid{entry.object_id});
        if (!opened.ok)
            return fail(trimmed_or(opened.error, QStringLiteral("Could not authenticate Vault metadata.")));
        const QString name = opened.metadata.value(QLatin1String("name")).toString().trimmed();
        if (name.isEmpty())
            return fail(QStringLiteral("Vault metadata does not contain a file name."));
        // From here on the name is the decrypted one, which the planner turns into a local name.
        entry.name = name;
        entry.metadata_decrypted = true;
        entry.metadata_available = true;
        // A file without a format expectation is refused now, because the expectation is stored in
        // its resume record.
        if (entry.type == QLatin1String("file")) {
            vault::vault_entry_set_authenticated_format_expectation(&entry, opened.metadata);
            if (!entry.has_authenticated_format_expectation)
                return fail(QStringLiteral("Vault file format metadata is unavailable."));
        }
        const QString type = entry.type;
        // Recorded before the folder is listed. A folder that turns up again below itself then
        // meets the check above; recorded later, it would recurse without end.
        entries_by_id.insert(id, entry);
        parent_by_id.insert(id, parent);
        if (type == QLatin1String("file"))
            return true;
        if (type != QLatin1String("folder"))
            return fail(QStringLiteral("The selected Vault item cannot be downloaded."));
        return list_folder(id);
    }

private:
    bool fail(const QString &text)
    {
        collection_error = text;
        return false;
    }

    bool list_folder(const QString &id)
    {
        const vault::VaultBrowserResult listing =
            client_.browser(request_.workspace.vault_id, id, request_.scope_object_id, QString());
        // The status is kept apart from the text because the handler treats 401 specially.
        if (!listing.ok) {
            http_status = listing.http_status;
            return fail(trimmed_or(listing.error, QStringLiteral("Could not browse a selected Vault folder.")));
        }
        // The answer must be about the folder asked for, or its entries would be linked under the
        // wrong parent.
        if (listing.browser.current_object_id.trimmed() != id)
            return fail(QStringLiteral("Vault directory browser metadata is invalid."));
        QSet<QString> seen;
        for (vault::VaultEntry child : listing.browser.entries) {
            // Skipped before the duplicate check, so an older version listed beside the current
            // one does not count as a repeat.
            if (!child.is_current_version)
                continue;
            const QString cid = child.object_id.trimmed();
            if (cid.isEmpty() || seen.contains(cid))
                return fail(kTreeInvalid);
            seen.insert(cid);
            const QString named = child.parent_object_id.trimmed();
            if (!named.isEmpty() && named != id)
                return fail(kTreeInvalid);
            child.parent_object_id = id;
            // Appended before the descent, which keeps the children in listing order for the
            // planner.
            children_by_parent[id].append(cid);
            if (!visit_entry(std::move(child), id, true))
                return false;
        }
        return true;
    }

    const DirectoryDownloadQueueRequest &request_;
    vault::VaultClient &client_;
};

// A 1024 byte file at "A/b.txt" gives
// {"kind":"vault_directory_download","planned_bytes":1024,"relative_path":"A/b.txt"}.
QString payload_for(const DesktopVaultResumeRecord &resume)
{
    // Keys in this order, which is also QJsonObject's sorted order.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("vault_directory_download")},
                                                       {QStringLiteral("planned_bytes"), static_cast<qint64>(resume.file_size)},
                                                       {QStringLiteral("relative_path"), resume.relative_path}})
                                 .toJson(QJsonDocument::Compact));
}

// Takes back what an admission wrote: first the rows, then the folders. It reads files and the
// database, so it belongs on the pool. Errors do not stop it; each remaining row and folder is
// still tried.
void rollback_directory_download_admission_in_worker(const DirectoryDownloadQueueRequest &request,
                                                     const DirectoryDownloadQueueResult &result)
{
    if (request.state_store_open && !request.state_store_path.trimmed().isEmpty()) {
        SqliteDesktopStateStore store(request.state_store_path);
        QString error;
        const bool opened = store.open(&error);
        int left = 0;
        for (const DesktopVaultResumeRecord &resume : result.resume_records) {
            // Both removals are tried even if the first fails, and a transfer counts as left
            // unless both succeed. If the store does not open, every record counts as left.
            const bool resume_removed = opened && store.remove_vault_resume_record(resume.transfer_id, &error);
            const bool queue_removed = opened
                && store.remove_transfer_queue_record(QStringLiteral("vault:%1").arg(resume.transfer_id), &error);
            left += (resume_removed && queue_removed) ? 0 : 1;
        }
        // Rows this rollback cannot delete come back at the next start: the log says so.
        if (left != 0)
            VF_LOG_WARNING("desktop_agent vault directory_download_admission_rollback_incomplete rows_left={} "
                           "error={}", left, diagnostic_text(error));
    }
    std::vector<std::pair<QString, QString>> folders;
    for (qsizetype i = 0; i < result.created_directories.size(); ++i)
        folders.emplace_back(result.created_directories.at(i), result.created_directory_identities.value(i));
    // Deepest first, as a folder can only be removed once it is empty: "/in/A/B" has three slashes
    // and goes before "/in/A" with two. All paths share one root, so the slash count orders them
    // by depth.
    std::stable_sort(folders.begin(), folders.end(), [](const auto &a, const auto &b) {
        return a.first.count(QLatin1Char('/')) > b.first.count(QLatin1Char('/'));
    });
    // Only while empty and still the folder this admission made; whatever else is left alone.
    for (const auto &[path, identity] : folders) {
        QString ignored;
        (void)native::detail::posix_remove_owned_empty_directory(path, identity, result.destination_root, &ignored);
    }
}

// Runs on a pool thread. Up to the folder loop it only reads, so those failures simply return;
// every later one must call the rollback.
DirectoryDownloadQueueResult prepare_directory_download_queue_in_worker(const DirectoryDownloadQueueRequest &request)
{
    DirectoryDownloadQueueResult result;
    const auto fail = [&result](const QString &text) {
        result.error = text;
        return result;
    };
    if (!request.state_store_open || request.state_store_path.trimmed().isEmpty())
        return fail(QStringLiteral("Local state storage is required for Vault folder downloads."));
    const QString destination = request.destination_directory.trimmed();
    if (destination.isEmpty() || request.selected_entries.empty())
        return fail(QStringLiteral("Choose Vault items and a destination folder."));
    const QFileInfo destination_info(destination);
    if (!destination_info.exists() || !destination_info.isDir())
        return fail(QStringLiteral("The selected Vault download destination is unavailable."));
    // Resolves symbolic links once, so planning, folder creation and the stored records all use
    // the same root. The result is empty when the path has gone since the check above.
    const QString canonical = destination_info.canonicalFilePath();
    const QString root = canonical.isEmpty() ? QString() : QDir::cleanPath(canonical);
    if (root.isEmpty())
        return fail(QStringLiteral("The selected Vault download destination could not be resolved safely."));
    result.destination_root = root;

    // Created here because a QNetworkAccessManager must be used in the thread that owns it.
    QNetworkAccessManager network;
    vault::VaultClient client(request.vault_config, &network);
    TreeCollector collector(request, client);
    QStringList root_ids;
    for (const vault::VaultEntry &entry : request.selected_entries) {
        const QString id = entry.object_id.trimmed();
        if (id.isEmpty() || root_ids.contains(id))
            return fail(kRefreshFirst);
        root_ids.append(id);
        // One collector serves the whole selection, so an item chosen together with its folder is
        // recorded once and gets a single path.
        if (!collector.visit_entry(entry, request.scope_object_id, false)) {
            result.http_status = collector.http_status;
            return fail(trimmed_or(collector.collection_error, kCouldNotPlan));
        }
    }

    QHash<QString, AgentVaultDirectoryDownloadPlannerNode> nodes;
    // A file has no key in `children_by_parent`, so its child list comes out empty as the planner
    // expects.
    for (auto it = collector.entries_by_id.constBegin(); it != collector.entries_by_id.constEnd(); ++it)
        nodes.insert(it.key(), {it.key(), collector.parent_by_id.value(it.key()), it->name, it->type,
                                collector.children_by_parent.value(it.key())});
    // Sorted so that the plan does not depend on the order in which the items were selected.
    std::sort(root_ids.begin(), root_ids.end());
    const AgentVaultDirectoryDownloadPlannerResult plan = agent_vault_directory_download_plan(root, root_ids, nodes);
    if (!plan.ok)
        return fail(trimmed_or(plan.error, kCouldNotPlan));

    // Hash keys come in no fixed order; sorting makes the order of the records repeatable.
    QStringList file_ids = plan.files.keys();
    std::sort(file_ids.begin(), file_ids.end());
    std::vector<PlannedFile> planned;
    planned.reserve(static_cast<std::size_t>(file_ids.size()));
    for (const QString &id : std::as_const(file_ids)) {
        const auto entry = collector.entries_by_id.constFind(id);
        if (entry == collector.entries_by_id.constEnd())
            return fail(kMetadataUnavailable);
        planned.push_back({*entry, plan.files.value(id)});
    }

    // Shared by all files of this request, while each file gets a transfer id of its own.
    result.batch_id = QStringLiteral("vault-download:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    for (const PlannedFile &file : planned) {
        // The record pins the version to download, so 0 or less is refused. The records built for
        // earlier files are dropped, and the failed result then names no rows.
        if (file.entry.version < 1) {
            result.resume_records.clear();
            result.queue_records.clear();
            return fail(QStringLiteral("Vault object version metadata is unavailable."));
        }
        DesktopVaultResumeRecord resume;
        resume.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        resume.direction = vault::VaultTransferDirection::download;
        resume.workspace_id = request.workspace.workspace_id;
        resume.vault_id = request.workspace.vault_id;
        resume.scope_object_id = request.scope_object_id;
        resume.object_id = file.entry.object_id;
        resume.object_version = file.entry.version;
        resume.local_path = absolute_directory_download_path(root, file.relative_path);
        resume.destination_root = root;
        resume.output_commit_policy = 1;
        resume.display_name = QFileInfo(resume.local_path).fileName();
        resume.batch_id = result.batch_id;
        resume.relative_path = file.relative_path;
        resume.file_size = file.entry.plain_byte_size;
        resume.bytes_total = file.entry.plain_byte_size;
        resume.expected_file_format = file.entry.authenticated_format_expectation;
        resume.has_authenticated_format_expectation = file.entry.has_authenticated_format_expectation;
        // Planning found the path free, but the download happens later; this carries the
        // requirement along with the record.
        resume.require_output_path_absent = true;
        resume.resume_eligible = true;
        resume.auto_resume = true;
        // Must follow the assignments above, since the queue row and its payload copy from the
        // resume record. The record is moved away only after both are built.
        DesktopTransferQueueRecord queue = queue_record_for_resume(resume);
        queue.payload_json = payload_for(resume);
        result.resume_records.push_back(std::move(resume));
        result.queue_records.push_back(std::move(queue));
    }

    // One level at a time and never into something that is already there: a folder that
    // appeared since planning fails the admission instead of being merged into.
    for (const QString &relative : plan.directories) {
        // The plan lists a folder before what it holds, so the parent exists by the time its child
        // is created.
        const QString path = absolute_directory_download_path(root, relative);
        if (request.before_folder)
            request.before_folder(path);
        // An empty identity stands for a folder that could not be created or whose identity could
        // not be read. Both end the admission, because the undo needs the identity to recognise
        // its own folder.
        const QString identity =
            native::detail::posix_create_directory_no_follow(path) ? native::detail::posix_directory_identity(path) : QString();
        if (identity.isEmpty()) {
            result.error = QStringLiteral("Could not create a Vault download folder without merging existing files.");
            // Removes the folders made in earlier rounds, which `result` already lists.
            rollback_directory_download_admission_in_worker(request, result);
            return result;
        }
        result.created_directories.append(path);
        result.created_directory_identities.append(identity);
    }

    // Rows are saved last, so a stored transfer never points into a folder still to be made. A
    // selection of empty folders has no rows to save, yet the store must still open for it to
    // succeed.
    SqliteDesktopStateStore store(request.state_store_path);
    QString error;
    if (store.open(&error)
        && (result.resume_records.empty()
            || store.save_vault_resume_and_transfer_queue_records(result.resume_records, result.queue_records, &error))) {
        result.ok = true;
        return result;
    }
    result.error = trimmed_or(error, QStringLiteral("Could not save Vault directory download metadata."));
    rollback_directory_download_admission_in_worker(request, result);
    return result;
}

} // namespace

// Runs on the runtime thread and ends each early return with a reply. Checks that need only local
// state happen here; browsing, decryption and disk work wait for the pool.
void AgentVaultTransferAdmissionService::Impl::handle_queue_selected_download_directory(const QJsonObject &request,
                                                                                        AgentIpcReply reply)
{
    const QString request_id = ipc::request_id(request);
    const vault::VaultWorkspace *workspace = download_workspace_or_refuse(reply, request_id);
    if (!workspace)
        return;
    const QJsonObject params = ipc::request_params(request);
    DirectoryDownloadQueueRequest job;
    job.destination_directory = params.value(QLatin1String("destination_directory")).toString().trimmed();
    if (job.destination_directory.isEmpty()) {
        refuse(reply, request_id, QStringLiteral("Choose a destination folder for the Vault download."));
        return;
    }
    const QJsonArray ids = params.value(QLatin1String("object_ids")).toArray();
    if (ids.isEmpty()) {
        refuse(reply, request_id, QStringLiteral("Select Vault items to download."));
        return;
    }
    QSet<QString> seen;
    for (const QJsonValue &value : ids) {
        const QString id = value.toString().trimmed();
        const vault::VaultEntry *entry = id.isEmpty() ? nullptr : deps.workspace_context.entry_by_id(id);
        // An unknown, empty or repeated id refuses the whole request; nothing is queued for the
        // remaining items.
        if (!entry || seen.contains(id)) {
            refuse(reply, request_id, kRefreshFirst);
            return;
        }
        if (entry->is_pending_delete) {
            refuse(reply, request_id, kRestoreFirst);
            return;
        }
        seen.insert(id);
        // Copied, since the pointer belongs to the workspace context and the job runs later on
        // another thread.
        job.selected_entries.push_back(*entry);
    }
    job.state_store_path = deps.state_store_status.state_store_path;
    job.state_store_open = deps.state_store_status.state_store_open;
    job.workspace = *workspace;
    // The injected configuration wins over the session's; with neither set the job keeps a default
    // one.
    if (deps.vault_config_for_workspace)
        job.vault_config = deps.vault_config_for_workspace(*workspace);
    else if (deps.session_workspace_context)
        job.vault_config = deps.session_workspace_context->vault_config_for_vault_workspace(*workspace);
    // The key is present because download_workspace_or_refuse() has checked it and nothing in
    // between yields to the event loop.
    job.root_key = *deps.state.vault_key;
    job.intake_key_context = deps.state.vault_intake_key_context;
    job.scope_object_id = deps.state.scope_object_id;
    job.before_folder = deps.before_directory_download_folder;

    // The shared pointer keeps the Impl alive while the job runs, and the QPointer tells whether
    // the runtime object is still there to receive the result.
    std::shared_ptr<Impl> self = shared_from_this();
    QPointer<AgentIpcRuntimeCommandService> context(&deps.runtime_context);
    const vault::VaultWorkspace captured = *workspace;
    // `worker_generation` is a reference to a live counter, so its present value is copied for the
    // later comparison.
    const std::uint64_t generation = deps.worker_generation;
    const bool queued = deps.worker_pool.enqueue([self, context, request_id, job, captured, generation, reply]() mutable {
        DirectoryDownloadQueueResult result;
        try {
            result = prepare_directory_download_queue_in_worker(job);
        } catch (const std::exception &e) {
            // An exception becomes an ordinary failed result and is answered like the others.
            result = {};
            result.error = QString::fromUtf8(e.what());
        } catch (...) {
            result = {};
            result.error = QStringLiteral("Unexpected Vault directory download planning failure.");
        }
        // At this point the rows are stored but the coordinator has not been told of them.
        if (result.ok)
            agent_test_crash_point("vault.directory_download.saved");
        // With the runtime object gone nobody can publish the transfers, so they are undone right
        // here, already on the pool, and no reply is sent.
        if (!context) {
            if (result.ok)
                rollback_directory_download_admission_in_worker(job, result);
            job.root_key.fill(0);
            return;
        }
        // Cleared before the job is copied into the next lambda. That copy serves only the
        // rollback, which needs the store path and not the key.
        job.root_key.fill(0);
        // The queued call runs on the runtime object's own thread, where the agent's state may be
        // changed.
        QMetaObject::invokeMethod(
            context.data(),
            [self, context, request_id, job, captured, generation, result, reply] {
                if (!context)
                    return;
                Impl &impl = *self;
                // The workspace, lock state or generation changed while the job ran. Saved rows
                // and folders go back to the pool for removal, and `state.error` is left alone
                // because this outcome concerns the earlier state.
                if (!impl.result_is_current(captured, generation)) {
                    if (result.ok && !impl.deps.worker_pool.enqueue([job, result] {
                            rollback_directory_download_admission_in_worker(job, result);
                        }))
                        VF_LOG_WARNING("desktop_agent vault directory_download_stale_cleanup_unavailable");
                    impl.complete(reply, request_id, false);
                    return;
                }
                if (!result.ok) {
                    // A 401 asks for the rejection to be confirmed; the request itself still fails
                    // with its own message.
                    if (result.http_status == 401 && impl.deps.schedule_auth_rejection_confirmation)
                        impl.deps.schedule_auth_rejection_confirmation(result.http_status);
                    impl.deps.state.error =
                        impl.safe_error(result.error, QStringLiteral("Could not queue Vault directory downloads."));
                    impl.complete(reply, request_id, false);
                    return;
                }
                VF_LOG_INFO("desktop_agent vault directory_download_admitted files={} folders={}",
                            result.resume_records.size(), result.created_directories.size());
                // Published before scheduling, so the coordinator knows the new transfers when it
                // picks its next work. The error is cleared before complete() takes the snapshot.
                impl.deps.coordinator.publish_durable_admission(result.resume_records, result.queue_records);
                impl.deps.coordinator.schedule();
                impl.deps.state.error.clear();
                impl.complete(reply, request_id, true);
            },
            Qt::QueuedConnection);
    });
    // The job never ran, so there is nothing to undo and a refusal is enough.
    if (!queued)
        refuse(reply, request_id, QStringLiteral("IPC worker is unavailable."));
}

} // namespace vorlen::desktop::agent_detail
