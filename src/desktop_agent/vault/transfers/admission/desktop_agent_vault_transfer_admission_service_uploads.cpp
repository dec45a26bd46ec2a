#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QFileInfo>
#include <QReadLocker>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr std::int64_t kUploadChunkSize = 33554432;

QString param_text(const QJsonObject &params, const char *key)
{
    return params.value(QLatin1String(key)).toString().trimmed();
}

QString key_text(const vault::Key32 &key)
{
    const QByteArray raw(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

bool preflight_upload_source(const QString &path, std::int64_t expected_size, std::int64_t expected_modified_ms,
                             const QString &saved_identity_json, UploadSourcePreflight *out, QString *error)
{
    DesktopUploadSourceGuard guard;
    QString open_error;
    if (!guard.open(path, &open_error, true, desktop_vault_upload_source_mode(saved_identity_json))) {
        const QString trimmed = open_error.trimmed();
        if (error)
            *error = trimmed.isEmpty() ? QStringLiteral("Could not open the selected file for upload.") : trimmed;
        return false;
    }
    const std::optional<DesktopUploadSourceIdentity> saved =
        desktop_upload_source_identity_from_json(saved_identity_json);
    QString verify_error;
    const bool changed = (expected_size >= 0 && expected_size != guard.snapshot.size)
        || (expected_modified_ms > 0 && expected_modified_ms != guard.snapshot.last_modified_ms)
        || (!saved_identity_json.isEmpty() && (!saved || !guard.verify_saved_identity(*saved, &verify_error)));
    if (changed) {
        if (error)
            *error = desktop_upload_source_changed_error_message(path);
        return false;
    }
    if (out) {
        const QFileInfo info(path);
        out->absolute_path = info.absoluteFilePath();
        out->file_name = info.fileName();
        out->source_identity_json =
            saved ? saved_identity_json : desktop_upload_source_identity_to_json(guard.snapshot.identity);
        out->size = guard.snapshot.size;
        out->modified_ms = guard.snapshot.last_modified_ms;
    }
    if (error)
        error->clear();
    return true;
}

void cleanup_upload_queue_in_worker(const UploadQueueRequest &request,
                                    const std::vector<DesktopVaultResumeRecord> &resume_records,
                                    const std::vector<DesktopTransferQueueRecord> &queue_records,
                                    const std::function<std::unique_ptr<SecureStore>(const QString &, int)> &make_store)
{
    if (resume_records.empty() && queue_records.empty())
        return;
    QStringList refs;
    if (!request.state_store_open) {
        for (const DesktopVaultResumeRecord &resume : resume_records) {
            const QString ref = resume.upload_file_key_ref.trimmed();
            if (!ref.isEmpty() && !desktop_vault_upload_key_bundle_ref(ref))
                refs.append(ref);
        }
    } else {
        if (request.state_store_path.trimmed().isEmpty())
            return;
        SqliteDesktopStateStore store(request.state_store_path);
        std::vector<DesktopVaultResumeRecord> removed;
        QString error;
        // The rows stay, and so do their secrets (the rows name them): the log says so.
        if (!store.open(&error)
            || !store.remove_vault_resume_records_and_upload_key_bundle_entries(resume_records, &removed, &refs,
                                                                                &error)) {
            VF_LOG_WARNING("desktop_agent vault stale_admission_resume_cleanup_failed rows={} error={}",
                           resume_records.size(), diagnostic_text(error));
            return;
        }
        for (const DesktopTransferQueueRecord &record : queue_records) {
            QString error;
            if (!store.remove_transfer_queue_record(record.queue_id, &error))
                VF_LOG_WARNING("desktop_agent vault stale_admission_queue_cleanup_failed queue_fp={} error={}",
                               diagnostic_fingerprint(record.queue_id, 12), error);
        }
    }
    std::unique_ptr<SecureStore> secrets;
    try {
        secrets = make_store ? make_store(request.secure_store_service, request.secure_store_timeout_ms)
                             : make_platform_secure_store(request.secure_store_service, request.secure_store_timeout_ms);
    } catch (...) {
        return;
    }
    if (!secrets)
        return;
    refs.removeDuplicates();
    for (const QString &ref : std::as_const(refs)) {
        if (!ref.trimmed().isEmpty())
            secrets->remove(ref, nullptr);
    }
}

void AgentVaultTransferAdmissionService::Impl::handle_queue_upload_file(const QJsonObject &request,
                                                                        AgentIpcReply reply)
{
    const QString request_id = ipc::request_id(request);
    const vault::VaultWorkspace *workspace =
        deps.workspace_context.ensure_writable_unlocked_workspace(QStringLiteral("Unlock key material before uploading."));
    if (!workspace) {
        complete(reply, request_id, false);
        return;
    }
    if (!deps.state_store_status.secure_store_available) {
        refuse(reply, request_id, QStringLiteral("Secure storage is required for restart-resumable Vault uploads."));
        return;
    }
    const QJsonObject params = ipc::request_params(request);
    UploadQueueFile file;
    file.local_path = param_text(params, "local_path");
    if (file.local_path.isEmpty()) {
        refuse(reply, request_id, QStringLiteral("Select a regular local file."));
        return;
    }
    file.parent_object_id = param_text(params, "parent_object_id");
    if (file.parent_object_id.isEmpty())
        file.parent_object_id = deps.state.current_object_id;
    file.batch_id = param_text(params, "batch_id");
    file.relative_path = param_text(params, "relative_path");

    UploadQueueRequest upload;
    upload.workspace = *workspace;
    upload.search_scope_object_id = deps.workspace_context.search_scope_object_id(*workspace);
    upload.state_store_path = deps.state_store_status.state_store_path;
    upload.state_store_open = deps.state_store_status.state_store_open;
    upload.secure_store_service = deps.state_store_status.secure_store_service;
    upload.secure_store_timeout_ms = deps.secure_store_timeout_ms;
    upload.files.push_back(file);
    const vault::VaultWorkspace copy = *workspace;
    if (!enqueue_upload_queue(request_id, std::move(upload), copy, deps.worker_generation, 0, false, false, reply))
        refuse(reply, request_id, QStringLiteral("IPC worker is unavailable."));
}

UploadQueueResult
AgentVaultTransferAdmissionService::Impl::prepare_upload_queue_in_worker(const UploadQueueRequest &request) const
{
    UploadQueueResult result;
    if (request.files.empty()) {
        result.error = QStringLiteral("Select a regular local file.");
        return result;
    }
    std::vector<UploadSourcePreflight> preflights;
    for (const UploadQueueFile &file : request.files) {
        UploadSourcePreflight preflight;
        QString error;
        if (!preflight_upload_source(file.local_path, file.expected_size, file.expected_modified_ms,
                                     file.source_identity_json, &preflight, &error)) {
            result.error = error.trimmed().isEmpty() ? QStringLiteral("Could not open a selected file for upload.")
                                                     : error.trimmed();
            result.failed_count = static_cast<std::int32_t>(request.files.size());
            return result;
        }
        preflights.push_back(preflight);
    }
    const std::unique_ptr<SecureStore> secrets =
        make_secure_store(request.secure_store_service, request.secure_store_timeout_ms);
    if (!secrets) {
        result.error = QStringLiteral("Secure storage is required for restart-resumable Vault uploads.");
        return result;
    }
    std::unique_ptr<SqliteDesktopStateStore> store;
    if (request.state_store_open) {
        store = std::make_unique<SqliteDesktopStateStore>(request.state_store_path);
        QString error;
        if (!store->open(&error)) {
            result.error = error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault upload metadata.")
                                                     : error.trimmed();
            return result;
        }
    }
    const auto note_failure = [&result](const QString &error, const QString &fallback) {
        ++result.failed_count;
        if (result.error.isEmpty())
            result.error = error.trimmed().isEmpty() ? fallback : error.trimmed();
    };
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        const UploadQueueFile &file = request.files[i];
        const UploadSourcePreflight &preflight = preflights[i];
        const QString upload_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString key_ref = QStringLiteral("vf_vault_upload_key:%1").arg(upload_id.trimmed());
        // Held from the key's write until its rows commit or it is gone again, so the orphan
        // sweep never judges a key whose rows are about to land.
        QReadLocker publication(&desktop_vault_upload_key_publication_lock());
        QString write_error;
        bool written = false;
        try {
            written = secrets->write_text(key_ref, key_text(vault::generate_vault_file_key()), &write_error);
        } catch (const std::exception &e) {
            write_error = QString::fromUtf8(e.what());
        } catch (...) {
            write_error = QStringLiteral("Could not save the Vault upload resume key.");
        }
        if (!written) {
            note_failure(write_error, QStringLiteral("Could not save the Vault upload resume key."));
            continue;
        }
        agent_test_crash_point("vault.admission.key_written");

        DesktopVaultResumeRecord resume;
        resume.transfer_id = upload_id;
        resume.direction = vault::VaultTransferDirection::upload;
        resume.workspace_id = request.workspace.workspace_id;
        resume.vault_id = request.workspace.vault_id;
        resume.authorization_generation = request.workspace.authorization_generation;
        resume.parent_object_id = file.parent_object_id.trimmed();
        resume.search_scope_object_id = request.search_scope_object_id;
        resume.local_path = preflight.absolute_path;
        resume.display_name = preflight.file_name;
        resume.batch_id = file.batch_id;
        resume.relative_path = file.relative_path;
        resume.file_size = preflight.size;
        resume.bytes_total = preflight.size;
        resume.file_last_modified_ms = preflight.modified_ms;
        resume.source_identity_json = preflight.source_identity_json;
        resume.chunk_size = kUploadChunkSize;
        resume.chunk_count =
            static_cast<std::int32_t>(std::max<std::int64_t>(1, (preflight.size + kUploadChunkSize - 1) / kUploadChunkSize));
        resume.resume_eligible = true;
        resume.auto_resume = true;
        resume.upload_file_key_ref = key_ref;
        const DesktopTransferQueueRecord queue = queue_record_for_resume(resume);
        if (store) {
            QString save_error;
            if (!store->save_vault_resume_and_transfer_queue_records({resume}, {queue}, &save_error)) {
                secrets->remove(key_ref, nullptr);
                note_failure(save_error, QStringLiteral("Could not save Vault upload metadata."));
                continue;
            }
        }
        result.resume_records.push_back(resume);
        result.queue_records.push_back(queue);
    }
    if (result.resume_records.empty() && result.error.isEmpty())
        result.error = QStringLiteral("Could not queue Vault upload files.");
    return result;
}

bool AgentVaultTransferAdmissionService::Impl::enqueue_upload_queue(
    const QString &request_id, UploadQueueRequest request, vault::VaultWorkspace workspace,
    std::uint64_t worker_generation, std::uint64_t action_generation, bool release_action_busy, bool folder_upload,
    AgentIpcReply reply)
{
    std::shared_ptr<Impl> self = shared_from_this();
    QPointer<AgentIpcRuntimeCommandService> context(&deps.runtime_context);
    return deps.worker_pool.enqueue([self, context, request_id, request, workspace, worker_generation,
                                     action_generation, release_action_busy, folder_upload, reply]() mutable {
        UploadQueueResult result = request.use_key_bundle
            ? prepare_bundled_upload_queue_in_worker(request, self->deps.make_secure_store)
            : self->prepare_upload_queue_in_worker(request);
        if (!result.resume_records.empty() || (request.use_key_bundle && !result.queue_records.empty()))
            agent_test_crash_point(request.use_key_bundle ? "vault.folder.records_saved" : "vault.admission.saved");
        if (!context) {
            cleanup_upload_queue_in_worker(request, result.resume_records, result.queue_records,
                                           self->deps.make_secure_store);
            return;
        }
        QMetaObject::invokeMethod(
            context.data(),
            [self, context, request_id, request, workspace, worker_generation, action_generation,
             release_action_busy, folder_upload, result, reply] {
                if (!context)
                    return;
                self->apply_upload_queue(request_id, request, workspace, worker_generation, action_generation,
                                         release_action_busy, folder_upload, result, reply);
            },
            Qt::QueuedConnection);
    });
}

void AgentVaultTransferAdmissionService::Impl::apply_upload_queue(
    const QString &request_id, const UploadQueueRequest &request, const vault::VaultWorkspace &workspace,
    std::uint64_t worker_generation, std::uint64_t action_generation, bool release_action_busy, bool folder_upload,
    const UploadQueueResult &result, const AgentIpcReply &reply)
{
    const bool current = result_is_current(workspace, worker_generation)
        && (!release_action_busy || deps.action_generation == action_generation);
    if (!current) {
        if (release_action_busy && deps.action_generation == action_generation)
            deps.state.action_busy = false;
        if (!result.resume_records.empty() || !result.queue_records.empty()) {
            const auto make_store = deps.make_secure_store;
            const bool queued = deps.worker_pool.enqueue([request, result, make_store] {
                cleanup_upload_queue_in_worker(request, result.resume_records, result.queue_records, make_store);
            });
            if (!queued)
                VF_LOG_WARNING("desktop_agent vault upload_queue_stale_cleanup_unavailable");
        }
        complete(reply, request_id, false);
        return;
    }
    if (release_action_busy)
        deps.state.action_busy = false;
    if (!result.resume_records.empty() || !result.queue_records.empty())
        deps.coordinator.publish_durable_admission(result.resume_records, result.queue_records);
    if (!result.resume_records.empty()) {
        deps.coordinator.schedule();
        deps.state.error = folder_upload && result.failed_count > 0
            ? QStringLiteral("Queued %1 file(s). %2 item(s) were not queued. Review them in Transfers.")
                  .arg(result.resume_records.size())
                  .arg(result.failed_count)
            : QString();
        complete(reply, request_id, true);
        if (folder_upload)
            refresh_folder_browser();
        return;
    }
    deps.state.error = safe_error(result.error, folder_upload ? QStringLiteral("Could not queue folder upload files.")
                                                              : QStringLiteral("Could not queue Vault upload file."));
    complete(reply, request_id, false);
}

void AgentVaultTransferAdmissionService::Impl::refresh_folder_browser()
{
    if (!deps.state.browser_loaded)
        return;
    const QString object_id = deps.state.current_object_id;
    const QString scope_id = deps.state.scope_object_id;
    QPointer<AgentIpcRuntimeCommandService> context(&deps.runtime_context);
    QTimer::singleShot(0, context.data(), [context, object_id, scope_id] {
        if (!context)
            return;
        const QJsonObject request{
            {QStringLiteral("id"), new_diagnostic_correlation_id()},
            {QStringLiteral("method"), QStringLiteral("vault.browse")},
            {QStringLiteral("params"), QJsonObject{{QStringLiteral("object_id"), object_id},
                                                   {QStringLiteral("scope_object_id"), scope_id},
                                                   {QStringLiteral("fallback_to_root"), false}}},
        };
        context->execute(request, [](QJsonObject) {});
    });
}

} // namespace vorlen::desktop::agent_detail
