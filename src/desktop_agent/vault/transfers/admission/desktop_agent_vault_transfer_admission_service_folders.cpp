/*
 * Turns a folder upload request into Vault folders on the service and saved upload rows for the
 * files inside them. handle_queue_folder_upload marks the action busy and sends a job to the pool,
 * which checks the local files and has prepare_folders create the directories. Its result returns
 * to the context thread, where files are matched to their new parent folders and passed to
 * enqueue_upload_queue. prepare_bundled_upload_queue_in_worker turns such an upload request into
 * file keys, one key bundle in secure storage, and rows in the state store. Items that fail along
 * the way become failed queue rows, and the action generation keeps an outdated callback from
 * acting on newer state.
 */
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_folder_upload_request.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QReadLocker>
#include <QSet>
#include <QUuid>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// 32 MiB per chunk; resume_for records it in the row together with the chunk count derived from
// it.
constexpr std::int64_t kUploadChunkSize = 33554432;
// Upper limit for one prepare_upload call. 1200 top-level folders go out as 500, 500 and 200.
constexpr std::size_t kDirectoriesPerRound = 500;

// Text made up of whitespace counts as empty, so a blank error from a lower layer is replaced by
// the fallback and the user still gets a message.
QString trimmed_or(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

// One file on its way to a resume row. The preflight result is filled first; transfer_id and key
// stay empty until the key step, and the key is zeroed again once it has been handed on.
struct PreparedFile
{
    UploadQueueFile file;
    UploadSourcePreflight preflight;
    QString transfer_id;
    vault::Key32 key{};
};

UploadQueueFailure failure_for_file(const UploadQueueFile &file, const QString &message)
{
    // An UploadQueueFile has no separate display path, so its relative path fills both fields; the
    // 1 is the item count.
    return UploadQueueFailure{file.relative_path, file.relative_path, message, 1};
}

// Builds a queue row that is already in its final state, so an item that never became a transfer
// still shows up in the list with its reason. It has no resume record.
DesktopTransferQueueRecord failed_row(const UploadQueueRequest &request, const UploadQueueFailure &failure)
{
    DesktopTransferQueueRecord record;
    // There is no transfer id to build on, so a fresh UUID keeps two failures of the same file
    // from sharing a queue id.
    record.queue_id = QStringLiteral("vault:admission:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::upload;
    record.state = DesktopTransferQueueState::failed;
    record.workspace_id = request.workspace.workspace_id;
    record.display_name = !failure.display_path.trimmed().isEmpty() ? failure.display_path
        : !failure.relative_path.trimmed().isEmpty()                 ? failure.relative_path
                                                                     : QStringLiteral("Folder upload item");
    record.batch_id = request.batch_id;
    record.safe_error_message = trimmed_or(failure.message, QStringLiteral("This item was not queued for upload."));
    // The payload keeps the paths and the number of items this one row stands for; a count of 0 or
    // below is stored as 1.
    record.payload_json = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("vault_folder_admission_failure")},
                                  {QStringLiteral("relative_path"), failure.relative_path},
                                  {QStringLiteral("display_path"), failure.display_path},
                                  {QStringLiteral("item_count"), std::max(1, failure.item_count)}})
            .toJson(QJsonDocument::Compact));
    record.completed_at = QDateTime::currentSecsSinceEpoch();
    record.created_at = record.completed_at;
    record.updated_at = record.completed_at;
    return record;
}

// Builds the row from which an upload can be resumed. Size, modification time and source identity
// come from the preflight, so they describe the file as found on disk just now and not as the
// request stated it.
DesktopVaultResumeRecord resume_for(const UploadQueueRequest &request, const PreparedFile &prepared,
                                    const QString &bundle_id)
{
    const UploadSourcePreflight &preflight = prepared.preflight;
    DesktopVaultResumeRecord resume;
    resume.transfer_id = prepared.transfer_id;
    resume.direction = vault::VaultTransferDirection::upload;
    resume.workspace_id = request.workspace.workspace_id;
    resume.vault_id = request.workspace.vault_id;
    resume.authorization_generation = request.workspace.authorization_generation;
    resume.parent_object_id = prepared.file.parent_object_id.trimmed();
    resume.search_scope_object_id = request.search_scope_object_id;
    resume.local_path = preflight.absolute_path;
    resume.display_name = preflight.file_name;
    resume.batch_id = prepared.file.batch_id;
    resume.relative_path = prepared.file.relative_path;
    resume.file_size = preflight.size;
    resume.bytes_total = preflight.size;
    resume.file_last_modified_ms = preflight.modified_ms;
    resume.source_identity_json = preflight.source_identity_json;
    resume.chunk_size = kUploadChunkSize;
    // Rounds up, with at least one chunk even for an empty file. Size 0 gives 0 and is raised to
    // 1, 33554432 gives 1, and 33554433 gives 2.
    resume.chunk_count = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, (preflight.size + kUploadChunkSize - 1) / kUploadChunkSize));
    resume.resume_eligible = true;
    resume.auto_resume = true;
    // The row holds a reference to the key's entry in the bundle, not the key itself, so bundle_id
    // must belong to a bundle that contains this transfer id.
    resume.upload_file_key_ref = desktop_vault_upload_key_bundle_entry_ref(bundle_id, prepared.transfer_id);
    return resume;
}

} // namespace

// Works in a fixed order: check files, open the stores, create keys, write the bundle to secure
// storage, then save the rows that refer to it. A problem with one file moves that file to
// failures and the rest continue; a problem with a store or the bundle affects the whole batch.
// The result can hold both an error and saved rows.
UploadQueueResult prepare_bundled_upload_queue_in_worker(
    const UploadQueueRequest &request,
    const std::function<std::unique_ptr<SecureStore>(const QString &, int)> &make_store)
{
    UploadQueueResult result;
    // An error from the folder step is kept as the overall error, and the failures that came with
    // it are still saved as rows below.
    result.error = request.preparation_error.trimmed();
    std::vector<UploadQueueFailure> failures = request.failures;
    std::vector<PreparedFile> prepared;
    for (const UploadQueueFile &file : request.files) {
        PreparedFile entry;
        entry.file = file;
        QString error;
        // The source is compared with the expected size, time and identity, so a file that changed
        // since it was chosen is listed as failed while the others go on.
        if (!preflight_upload_source(file.local_path, file.expected_size, file.expected_modified_ms,
                                     file.source_identity_json, &entry.preflight, &error)) {
            failures.push_back(failure_for_file(file, trimmed_or(error, QStringLiteral("Could not open this folder file."))));
            continue;
        }
        prepared.push_back(std::move(entry));
    }
    if (!request.state_store_open || request.state_store_path.trimmed().isEmpty()) {
        result.error = QStringLiteral("Local state storage is required for Vault folder uploads.");
        return result;
    }
    SqliteDesktopStateStore store(request.state_store_path);
    QString open_error;
    if (!store.open(&open_error)) {
        result.error = trimmed_or(open_error, QStringLiteral("Could not save Vault folder upload metadata."));
        return result;
    }
    // Moves a whole list to failures with one message. An error that is already set stays, so the
    // earliest cause is the one reported. Emptying the list turns the later loops over it into
    // no-ops.
    const auto fail_all = [&](std::vector<PreparedFile> &files, const QString &text) {
        if (result.error.isEmpty())
            result.error = text;
        for (const PreparedFile &file : files)
            failures.push_back(failure_for_file(file.file, text));
        files.clear();
    };

    std::unique_ptr<SecureStore> secrets;
    // Secure storage is needed for file keys alone. A request that carries nothing but failures
    // skips this and can still save its rows.
    if (!prepared.empty()) {
        QString store_error;
        try {
            // A caller may supply its own store factory; an empty function selects the platform's
            // secure store.
            secrets = make_store ? make_store(request.secure_store_service, request.secure_store_timeout_ms)
                                 : make_platform_secure_store(request.secure_store_service,
                                                              request.secure_store_timeout_ms);
            if (!secrets)
                store_error = QStringLiteral("Secure storage is required for restart-resumable Vault uploads.");
        } catch (const std::exception &e) {
            store_error = QString::fromUtf8(e.what());
        } catch (...) {
            store_error = QStringLiteral("Could not open secure storage for Vault uploads.");
        }
        if (!store_error.isEmpty())
            fail_all(prepared, store_error);
    }

    std::vector<PreparedFile> keyed;
    std::vector<DesktopVaultUploadKeyBundlePlainEntry> plain;
    // The file, its new transfer id and its key go into both lists: plain feeds the bundle, keyed
    // later yields the rows. A file whose key cannot be created is reported and left out.
    for (PreparedFile &file : prepared) {
        try {
            file.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            file.key = vault::generate_vault_file_key();
            plain.push_back({file.transfer_id, file.key});
            keyed.push_back(file);
        } catch (const std::exception &e) {
            failures.push_back(failure_for_file(
                file.file, trimmed_or(QString::fromUtf8(e.what()), QStringLiteral("Could not create this upload key."))));
        } catch (...) {
            failures.push_back(failure_for_file(file.file, QStringLiteral("Could not create this upload key.")));
        }
    }
    // The keys have been copied into plain and keyed by now, so the copies in prepared are no
    // longer needed.
    for (PreparedFile &file : prepared)
        file.key.fill(0);

    // Held from the bundle key's write until its rows commit or it is gone again, so the orphan
    // sweep never judges a key whose rows are about to land.
    QReadLocker publication(&desktop_vault_upload_key_publication_lock());
    DesktopVaultUploadKeyBundle bundle;
    // Gives up on the bundle and on every file that depends on it. The secret is removed if one
    // was written, and resetting bundle makes the save below take the branch without key entries.
    const auto drop_bundle = [&](const QString &text) {
        if (secrets && !bundle.secret_ref.trimmed().isEmpty())
            secrets->remove(bundle.secret_ref, nullptr);
        bundle = DesktopVaultUploadKeyBundle{};
        fail_all(keyed, text);
    };
    if (!plain.empty()) {
        QString bundle_error;
        if (!secrets || !create_desktop_vault_upload_key_bundle(*secrets, plain, &bundle, &bundle_error))
            drop_bundle(trimmed_or(bundle_error, QStringLiteral("Could not save the Vault upload key bundle.")));
    }
    // The bundle call was the last user of the plain keys. From here on the rows work with
    // references, so both remaining lists are zeroed whether the call succeeded or not.
    for (DesktopVaultUploadKeyBundlePlainEntry &entry : plain)
        entry.file_key.fill(0);
    for (PreparedFile &file : keyed)
        file.key.fill(0);
    if (!keyed.empty()) {
        // A resume row without its bundle entry would point to a key that does not exist, so a
        // count mismatch fails the whole set instead of saving part of it.
        if (bundle.entries.size() != keyed.size()) {
            drop_bundle(QStringLiteral("Vault upload key bundle preparation was incomplete."));
        } else {
            for (const PreparedFile &file : keyed) {
                const DesktopVaultResumeRecord resume = resume_for(request, file, bundle.bundle_id);
                result.queue_records.push_back(queue_record_for_resume(resume));
                result.resume_records.push_back(resume);
            }
        }
    }
    // There is one row per failure, but failed_count adds up the items behind it. Failures with
    // counts 3 and 0 produce two rows and a failed_count of 4.
    for (const UploadQueueFailure &failure : failures) {
        result.failed_count += std::max(1, failure.item_count);
        result.queue_records.push_back(failed_row(request, failure));
    }
    // With no files and no failures there is nothing to save, so an error is returned in place of
    // an empty success.
    if (result.resume_records.empty() && result.queue_records.empty()) {
        result.error = trimmed_or(result.error, QStringLiteral("Could not queue Vault folder upload files."));
        return result;
    }
    QString save_error;
    // When there is a bundle, its reference and entries are saved in the same call as the rows
    // that use them. Failure rows alone take the simpler call.
    const bool saved = bundle.entries.empty()
        ? store.save_vault_resume_and_transfer_queue_records(result.resume_records, result.queue_records, &save_error)
        : store.save_vault_resume_transfer_queue_and_upload_key_bundle_records(
              result.resume_records, result.queue_records, bundle.bundle_id, bundle.secret_ref, bundle.entries,
              &save_error);
    // No saved row refers to the secret now, so it is removed from secure storage. The records are
    // cleared too, so the caller cannot publish transfers that are not in the store.
    if (!saved) {
        if (secrets && !bundle.secret_ref.trimmed().isEmpty())
            secrets->remove(bundle.secret_ref, nullptr);
        result.resume_records.clear();
        result.queue_records.clear();
        result.error = trimmed_or(save_error, QStringLiteral("Could not save Vault folder upload metadata."));
        return result;
    }
    // The rows were saved, but not one file became a transfer. The first failure's message is then
    // reported as the overall error, unless an earlier one is set.
    if (result.resume_records.empty() && result.error.isEmpty())
        result.error = failures.empty() ? QStringLiteral("Could not queue Vault folder upload files.")
                                        : failures.front().message;
    return result;
}

namespace {

// Everything the pool job needs, held by value, so that prepare_folders never reads the agent
// state owned by the context thread. This includes a copy of the root key, which the job zeroes
// when it is done.
struct FolderUploadPreparationRequest
{
    vault::VaultWorkspace workspace;
    vault::VaultClientConfig vault_config;
    vault::Key32 root_key{};
    QString parent_object_id;
    QString search_scope_object_id;
    std::vector<FolderUploadDirectory> directories;
};

// Outcome of prepare_folders. http_status comes from the latest service reply and stays 0 if no
// call returned one.
struct FolderUploadPreparationResult
{
    bool ok = false;
    int http_status = 0;
    QString error;
    // Maps the client's directory id to the object id the service answered with. It also records
    // progress: a directory listed here is done, and its children may be sent.
    QHash<QString, QString> prepared_object_ids;
};

// Runs on a pool thread with its own client; parents reach the service a round before children.
FolderUploadPreparationResult prepare_folders(const FolderUploadPreparationRequest &request)
{
    FolderUploadPreparationResult result;
    try {
        vault::VaultClient client(request.vault_config);
        const QString &vault_id = request.workspace.vault_id;
        // Points into request.directories, which stays unchanged for the whole call. It is used to
        // match service replies to the directories that were asked for.
        QHash<QString, const FolderUploadDirectory *> by_id;
        for (const FolderUploadDirectory &directory : request.directories)
            by_id.insert(directory.client_directory_id, &directory);
        // Empty for the first call; later rounds send back the latest token the service returned.
        QString token;
        for (;;) {
            std::vector<const FolderUploadDirectory *> round;
            QSet<QString> taken;
            // Picks directories that are not done yet and whose parent is either the upload target
            // or already prepared. The input order does not matter: for a/b/c listed backwards, a
            // goes in round one, b in round two and c in round three.
            for (const FolderUploadDirectory &directory : request.directories) {
                if (round.size() >= kDirectoriesPerRound)
                    break;
                if (result.prepared_object_ids.contains(directory.client_directory_id))
                    continue;
                if (directory.parent_client_directory_id.isEmpty()
                    || result.prepared_object_ids.contains(directory.parent_client_directory_id)) {
                    round.push_back(&directory);
                    taken.insert(directory.client_directory_id);
                }
            }
            // Nothing more can be sent. Either every directory is done, or some wait for a parent
            // that is not in the list or for each other in a circle. With three directories and
            // one unknown parent, the count is 2 against 3 and the call fails. An empty list
            // succeeds at once without contacting the service.
            if (round.empty()) {
                result.ok = result.prepared_object_ids.size() == static_cast<qsizetype>(request.directories.size());
                if (!result.ok)
                    result.error = QStringLiteral("Vault folder preparation was incomplete.");
                return result;
            }
            vault::VaultPrepareUploadRequest prepare;
            prepare.upload_prepare_token = token;
            for (const FolderUploadDirectory *directory : round) {
                // Top-level directories hang under the upload target. The others use the object id
                // the service gave their parent in an earlier round.
                const QString parent = directory->parent_client_directory_id.isEmpty()
                    ? request.parent_object_id
                    : result.prepared_object_ids.value(directory->parent_client_directory_id).trimmed();
                if (parent.trimmed().isEmpty()) {
                    result.error = QStringLiteral("Upload folder parent is not ready.");
                    return result;
                }
                const QJsonObject payload =
                    vault::build_vault_metadata_payload(directory->name, QStringLiteral("inode/directory"), 0);
                // The parent's object id goes into this encryption, the lookup token and the
                // request entry. That is why a child cannot be built in the same round as its
                // parent.
                const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
                    request.root_key, payload, vault_id, parent, QStringLiteral("folder"),
                    vault::VaultMetadataGeneration{1}, vault::VaultMetadataSchemaVersion{1},
                    vault::VaultObjectUuid{directory->client_object_id}, vault::VaultMetadataAead::v2);
                if (!sealed.ok) {
                    result.error = sealed.error;
                    return result;
                }
                vault::VaultPrepareUploadDirectory out;
                out.client_directory_id = directory->client_directory_id;
                out.client_object_id = directory->client_object_id;
                out.parent_object_id = parent;
                out.encrypted_metadata = sealed.metadata;
                out.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
                    request.root_key, vault_id, parent, QStringLiteral("folder"), directory->name);
                out.name_lookup_token_version = 1;
                out.search_index = vault::build_vault_private_search_index(
                    request.root_key, request.search_scope_object_id, directory->name, QString());
                prepare.directories.push_back(std::move(out));
            }
            const vault::VaultPrepareUploadResult reply = client.prepare_upload(vault_id, prepare);
            result.http_status = reply.http_status;
            // The reply must cover the whole round; a shorter or longer list ends the preparation.
            if (!reply.ok || reply.directories.size() != round.size()) {
                result.error = trimmed_or(reply.error, QStringLiteral("Could not prepare Vault folders for upload."));
                return result;
            }
            if (!reply.upload_prepare_token.isEmpty())
                token = reply.upload_prepare_token;
            for (const vault::VaultPreparedUploadDirectory &folder : reply.directories) {
                const FolderUploadDirectory *directory = by_id.value(folder.client_directory_id, nullptr);
                const QString object_id = folder.object_id.trimmed();
                if (!directory || object_id.isEmpty()) {
                    result.error = QStringLiteral("Vault folder preparation returned an unexpected folder.");
                    return result;
                }
                // The metadata was encrypted for client_object_id, so a newly created folder must
                // carry that id. If the service did not create the folder, its id may differ and
                // is taken as it is.
                if (folder.created && object_id != directory->client_object_id.trimmed()) {
                    result.error = QStringLiteral("Vault folder preparation returned an unexpected object ID.");
                    return result;
                }
                // Recording the id makes this directory's children eligible in the next round.
                result.prepared_object_ids.insert(directory->client_directory_id, object_id);
            }
        }
    } catch (const std::exception &e) {
        result.ok = false;
        result.error = QString::fromUtf8(e.what());
    } catch (...) {
        result.ok = false;
        result.error = QStringLiteral("Could not prepare Vault folders for upload.");
    }
    return result;
}

} // namespace

// Runs the part that needs agent state and leaves file checks and network calls to the pool. After
// the busy flag is set, each path that ends the action here has to clear it, or later Vault
// actions would be refused.
void AgentVaultTransferAdmissionService::Impl::handle_queue_folder_upload(const QJsonObject &request,
                                                                         AgentIpcReply reply)
{
    const QString request_id = ipc::request_id(request);
    if (deps.state.action_busy) {
        refuse(reply, request_id, QStringLiteral("Wait for the current Vault action to finish."));
        return;
    }
    const vault::VaultWorkspace *workspace =
        deps.workspace_context.ensure_writable_unlocked_workspace(QStringLiteral("Unlock key material before uploading."));
    // Needs a writable, unlocked workspace as well as the key itself, because the key is copied
    // into the job below.
    if (!workspace || !deps.state.vault_key) {
        complete(reply, request_id, false);
        return;
    }
    const bool secure_store_available = deps.state_store_status.secure_store_available;
    FolderUploadRequestReading read = read_folder_upload_request(ipc::request_params(request));
    if (!read.error.isEmpty()) {
        refuse(reply, request_id, read.error);
        return;
    }
    FolderUploadPreparationRequest preparation;
    preparation.parent_object_id = read.parent_object_id;
    preparation.directories = std::move(read.directories);
    std::vector<FolderUploadFile> files = std::move(read.files);
    // Items already skipped while the request was read join the failures found later, so they end
    // up as rows in the same batch.
    std::vector<UploadQueueFailure> failures;
    for (const FolderUploadSkippedItem &item : read.skipped)
        failures.push_back({item.relative_path, item.display_path, item.message, item.item_count});
    preparation.workspace = *workspace;
    // A supplied config function takes precedence over the session context. With neither, the
    // config keeps its defaults.
    if (deps.vault_config_for_workspace)
        preparation.vault_config = deps.vault_config_for_workspace(*workspace);
    else if (deps.session_workspace_context)
        preparation.vault_config = deps.session_workspace_context->vault_config_for_vault_workspace(*workspace);
    preparation.root_key = *deps.state.vault_key;
    preparation.search_scope_object_id = deps.workspace_context.search_scope_object_id(*workspace);
    QString batch_id = read.batch_id;
    // Files and failure rows share this id; one is generated if the request brought none.
    if (batch_id.isEmpty())
        batch_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const std::uint64_t worker_generation = deps.worker_generation;
    // The new number identifies this action. The callback compares it with the current value to
    // learn whether another action has started since.
    const std::uint64_t action_generation = ++deps.action_generation;
    deps.state.action_busy = true;
    if (!deps.state.error.isEmpty())
        deps.state.error.clear();
    if (deps.broadcast_snapshot)
        (void)deps.broadcast_snapshot();

    std::shared_ptr<Impl> self = shared_from_this();
    QPointer<AgentIpcRuntimeCommandService> context(&deps.runtime_context);
    const bool queued = deps.worker_pool.enqueue([self, context, reply, request_id, preparation, files, failures,
                                                  batch_id, worker_generation, action_generation,
                                                  secure_store_available]() mutable {
        std::vector<FolderUploadFile> kept;
        // Files are checked before any folder is created. The observed size, time and identity
        // replace the request's values, so the later preflight detects changes made after this
        // point. No identity is known yet, hence the empty string.
        for (FolderUploadFile &file : files) {
            UploadSourcePreflight preflight;
            QString error;
            if (!preflight_upload_source(file.local_path, file.file_size, file.last_modified_ms, QString(), &preflight,
                                         &error)) {
                failures.push_back({file.relative_path, file.display_path,
                                    trimmed_or(error, QStringLiteral("Could not open this folder file for upload.")), 1});
                continue;
            }
            file.file_size = preflight.size;
            file.last_modified_ms = preflight.modified_ms;
            file.source_identity_json = preflight.source_identity_json;
            kept.push_back(std::move(file));
        }
        FolderUploadPreparationResult result;
        // Checked before the service is called, so files that could not be queued leave no new
        // folders behind. An upload made up of folders alone does not need secure storage and goes
        // ahead.
        if (!kept.empty() && !secure_store_available)
            result.error = QStringLiteral("Secure storage is required for restart-resumable Vault uploads.");
        else
            result = prepare_folders(preparation);
        // The job's key copy is zeroed before preparation is captured again for the callback,
        // which needs the workspace and scope but not the key.
        preparation.root_key.fill(0);
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context.data(),
            [self, context, reply, request_id, preparation, kept, failures, batch_id, worker_generation,
             action_generation, result]() mutable {
                if (!context)
                    return;
                Impl &impl = *self;
                AgentVaultState &state = impl.deps.state;
                const vault::VaultWorkspace *selected = impl.deps.workspace_context.selected_workspace();
                // The service calls may take long enough for the user to lock the Vault, switch
                // workspace or start something else. The result is used only if both generations,
                // both ids and the unlocked state still match.
                const bool current = impl.deps.worker_generation == worker_generation
                    && impl.deps.action_generation == action_generation && selected
                    && selected->vault_id == preparation.workspace.vault_id
                    && selected->workspace_id == preparation.workspace.workspace_id && state.unlocked
                    && state.vault_key.has_value();
                if (!current) {
                    // If a newer action has started, the busy flag belongs to it and must stay
                    // set.
                    if (impl.deps.action_generation == action_generation)
                        state.action_busy = false;
                    impl.complete(reply, request_id, false);
                    return;
                }
                UploadQueueRequest upload;
                upload.workspace = preparation.workspace;
                upload.search_scope_object_id = preparation.search_scope_object_id;
                upload.state_store_path = impl.deps.state_store_status.state_store_path;
                upload.state_store_open = impl.deps.state_store_status.state_store_open;
                upload.secure_store_service = impl.deps.state_store_status.secure_store_service;
                upload.secure_store_timeout_ms = impl.deps.secure_store_timeout_ms;
                upload.batch_id = batch_id;
                upload.use_key_bundle = true;
                upload.failures = failures;
                if (result.ok) {
                    // A request with directories alone is finished here: there are no rows to
                    // save, so the action ends and the browser is refreshed to show the new
                    // folders.
                    if (kept.empty() && failures.empty()) {
                        state.action_busy = false;
                        state.error.clear();
                        VF_LOG_INFO("desktop_agent vault folder_upload_prepared directories={} files=0",
                                    result.prepared_object_ids.size());
                        impl.complete(reply, request_id, true);
                        impl.refresh_folder_browser();
                        return;
                    }
                    for (const FolderUploadFile &file : kept) {
                        // A file is uploaded under the object id of its prepared directory. If
                        // that id is unknown, this file alone becomes a failure and the others are
                        // still queued.
                        const QString parent = result.prepared_object_ids.value(file.parent_client_directory_id).trimmed();
                        if (parent.isEmpty()) {
                            upload.failures.push_back({file.relative_path, file.display_path,
                                                       QStringLiteral("The destination Vault folder was not prepared."), 1});
                            continue;
                        }
                        // The display path is passed where the relative path would otherwise go,
                        // so that is the text its row will show; a blank one falls back to the
                        // relative path.
                        upload.files.push_back({file.local_path, parent, batch_id,
                                                file.display_path.trimmed().isEmpty() ? file.relative_path
                                                                                      : file.display_path,
                                                file.file_size, file.last_modified_ms, file.source_identity_json});
                    }
                } else {
                    // The callback receives the status whatever it is, including 0 when no reply
                    // arrived.
                    if (impl.deps.schedule_auth_rejection_confirmation)
                        impl.deps.schedule_auth_rejection_confirmation(result.http_status);
                    const QString message = result.http_status == 401
                        ? QStringLiteral("Sign in required")
                        : impl.safe_error(result.error, QStringLiteral("Could not prepare Vault folders for upload."));
                    // A failed preparation still goes on to the queue step with no files to
                    // upload. That way each kept file gets a failed row and the message becomes
                    // the overall error.
                    upload.preparation_error = message;
                    for (const FolderUploadFile &file : kept)
                        upload.failures.push_back({file.relative_path, file.display_path, message, 1});
                }
                // The busy flag stays set when this succeeds, and the action generation is passed
                // along with the job. If the pool refuses it, the action ends here.
                if (!impl.enqueue_upload_queue(request_id, std::move(upload), preparation.workspace, worker_generation,
                                               action_generation, true, true, reply)) {
                    state.action_busy = false;
                    impl.refuse(reply, request_id, QStringLiteral("IPC worker is unavailable."));
                }
            },
            Qt::QueuedConnection);
    });
    // The job never started, so its callback will not run and the busy flag has to be cleared
    // here.
    if (!queued) {
        deps.state.action_busy = false;
        refuse(reply, request_id, QStringLiteral("IPC worker is unavailable."));
    }
}

} // namespace vorlen::desktop::agent_detail
