#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_direct_api_exchange.h"
#include "native_relay/vault/vault_upload_support.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_intake_link.h"
#include "desktop_client/vault/vault_intake_upload.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <optional>
#include <stdexcept>

namespace vorlen::desktop::vault {

namespace {

const QString kHumanCheckPlaceholder = QStringLiteral("dev-humancheck-placeholder-value-z");

[[noreturn]] void intake_fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

QString intake_or_fallback(const QString &text, const char *fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QString::fromUtf8(fallback) : trimmed;
}

void copy_failure(VaultTransferSnapshot &snapshot, const VaultResultHeader &result)
{
    snapshot.http_status = result.http_status;
    snapshot.error_code = result.error_code;
    snapshot.error_category = result.error_category;
}

} // namespace

void VaultTransferWorker::runVaultIntakeUpload()
{
    auto &r = intake_request;
    if (r.upload_format_version != 1 && r.upload_format_version != 3)
        intake_fail(QStringLiteral("This Vault Intake upload was queued by an older client and cannot be resumed safely. Start this upload again."));

    // Anonymous whatever the caller passed: no cookie, no generation, the tag by format.
    VaultClientConfig config = r.client_config;
    config.session_cookie.clear();
    config.on_session_cookie_changed = {};
    config.authorization_generation.clear();
    config.client_release
        = r.upload_format_version >= 3 ? QStringLiteral("desktop/3") : QStringLiteral("desktop/2");
    // The lane's kept connection, as a session upload's: a connection keeps no cookie, so with
    // the cookie cleared above nothing of the lane's sessions goes with these.
    const auto make_client = [&] {
        auto client = std::make_unique<VaultClient>(config);
        client->set_api_exchange(vault_direct_api_exchange);
        client->set_transfer_stop_flags(std::shared_ptr<std::atomic_bool>(stop, &stop->cancelled),
            std::shared_ptr<std::atomic_bool>(stop, &stop->paused));
        return client;
    };
    const QString token = vault_intake_token_from_url(QUrl(r.intake_url));

    if (!r.finalize_upload_request_json.trimmed().isEmpty()) {
        auto saved
            = deserialize_vault_intake_finalization_request(r.finalize_upload_request_json, QString());
        if (!saved)
            intake_fail(QStringLiteral("The saved Vault Intake finalization request is invalid. Start this upload again."));
        if (token.isEmpty())
            intake_fail(QStringLiteral("Load a Vault Intake link before uploading."));
        saved->sender_note = r.sender_note;
        saved->access_code = r.access_code;
        saved->upload_prepare_token = r.upload_prepare_token;
        const auto client = make_client();
        const VaultFinalizeUploadResult result
            = client->public_vault_intake_finalize_upload(token, *saved);
        copy_failure(snapshot, result);
        if (!result.ready_for_download)
            intake_fail(QStringLiteral("Vault finalization replay response did not match the persisted V1 request."));
        validate_replayed_v1_finalization_response(saved->finalize, result);
        snapshot.object_id = saved->finalize.object_id;
        snapshot.finalize_upload_request_json.clear();
        publish(VaultTransferState::completed, -1, -1, -1, -1, -1, QString());
        return;
    }

    if (r.vault_id.trimmed().isEmpty() || r.vault_intake_public_key_b64.trimmed().isEmpty()
        || token.isEmpty())
        intake_fail(QStringLiteral("Load a Vault Intake link before uploading."));
    DesktopUploadSourceGuard guard;
    const QString path = QFileInfo(r.local_path).absoluteFilePath();
    QString error;
    if (!open_bound_upload_source(
            guard, path, false, r.source_identity_json, r.prepared, stop, snapshot, error)) {
        publish(VaultTransferState::paused, 0, std::max<qint64>(0, guard.snapshot.size), 0, 0, -1,
            error);
        return;
    }
    if (r.prepared && !r.has_file_key) {
        snapshot.resume_eligible = false;
        snapshot.can_resume = false;
        snapshot.auto_resume = false;
        intake_fail(QStringLiteral("The Vault Intake upload resume key is missing. Start this upload again."));
    }
    const qint64 file_size = guard.snapshot.size;
    const std::vector<VaultUploadBlockDescriptor> descriptors = vault_upload_block_plan(file_size);
    const int block_count = static_cast<int>(descriptors.size());
    snapshot.chunk_size = kVaultUploadBlockSize;
    snapshot.chunks_total = block_count;
    snapshot.bytes_total = file_size;
    snapshot.file_last_modified_ms = guard.snapshot.last_modified_ms;

    const auto client = make_client();
    if (guard.read_lease)
        client->set_upload_source_change_stop(
            std::shared_ptr<std::atomic_bool>(stop, &stop->source_changed));
    const QString stored_name = r.file_name.trimmed().isEmpty() ? QFileInfo(path).fileName()
                                                                : r.file_name.trimmed();
    const QString mime = upload_source_mime_type(guard, path);
    Key32 file_key = r.has_file_key ? r.file_key : generate_vault_file_key();
    struct KeyWipe
    {
        Key32 &key;
        ~KeyWipe() { key.fill(0); }
    } wipe {file_key};
    const QByteArray decoded_key
        = QByteArray::fromBase64(r.vault_intake_public_key_b64.trimmed().toLatin1());
    if (decoded_key.isEmpty())
        intake_fail(QStringLiteral("Vault Intake public key is invalid."));
    const Bytes public_key(decoded_key.begin(), decoded_key.end());
    publish(VaultTransferState::preparing, 0, file_size, 0, block_count, -1, QString());
    // The hash starts with the upload and runs beside the calls and blocks; its result is only
    // taken once every block is on the service.
    startUploadDigestAhead(guard, r.resources, r.background_priority_ready);

    const QJsonObject payload
        = build_vault_metadata_payload(stored_name, mime, guard.snapshot.last_modified_ms);
    QString object_id = r.object_id.trimmed();
    QString upload_token = r.upload_prepare_token;
    std::vector<VaultUploadTarget> targets;
    std::vector<int> on_server;
    int service_generation = 0;
    int service_schema = 0;
    int service_recipient_version = 0;
    const auto remember_metadata = [&](const VaultEncryptedMetadata &metadata) {
        service_generation = metadata.metadata_generation;
        service_schema = metadata.metadata_schema_version;
        service_recipient_version = metadata.metadata_recipient_key_version;
    };
    const auto check_source = [&] {
        require_active_upload_source(guard, stop);
        if (guard.read_lease && (stop->cancelled.load() || stop->paused.load())) {
            guard.release_linux_read_lease();
            throw native::TransferStageCancelled();
        }
    };

    if (r.prepared && !object_id.isEmpty()) {
        check_source();
        const VaultRefreshUploadResult refreshed = client->public_vault_intake_refresh_upload(token,
            VaultIntakeRefreshUploadRequest {r.sender_note, r.access_code, upload_token, object_id,
                descriptors});
        require_active_upload_source(guard, stop);
        if (!refreshed.ok) {
            copy_failure(snapshot, refreshed);
            intake_fail(intake_or_fallback(refreshed.error, "Could not refresh Vault Intake upload."));
        }
        targets = refreshed.uploads;
        on_server = refreshed.skipped_completed_block_indexes;
        if (refreshed.has_encrypted_metadata)
            remember_metadata(refreshed.encrypted_metadata);
    } else {
        const VaultMetadataEncryptResult first = encrypt_vault_intake_object_metadata(public_key,
            payload, r.vault_id, QStringLiteral("file"), VaultMetadataGeneration(1),
            VaultMetadataSchemaVersion(1), VaultRecipientKeyVersion(1), VaultObjectUuid(QString()),
            VaultMetadataAead::v1);
        if (!first.ok)
            intake_fail(first.error);
        VaultIntakePrepareUploadFile planned;
        planned.parent_object_id = r.parent_object_id;
        planned.parent_client_directory_id = r.parent_client_directory_id;
        planned.encrypted_metadata = first.metadata;
        planned.name_lookup_token_b64 = make_vault_intake_name_lookup_token_b64();
        planned.name_lookup_token_version = 1;
        planned.plain_byte_size = file_size;
        planned.block_size_bytes = kVaultUploadBlockSize;
        planned.block_count = block_count;
        planned.sealed_file_key_b64 = seal_vault_key_for_vault_intake_b64(public_key, file_key);
        planned.key_wrap_version = 3;
        planned.blocks = descriptors;
        VaultIntakePrepareUploadRequest prepare;
        prepare.sender_note = r.sender_note;
        prepare.access_code = r.access_code;
        prepare.upload_prepare_token = upload_token;
        // Only a literal loopback service may be given the placeholder instead of a check.
        if (upload_token.isEmpty() && r.require_human_verification
            && vault_intake_host_is_loopback(config.api_base_url.host(QUrl::FullyDecoded)))
            prepare.human_verification_token = kHumanCheckPlaceholder;
        prepare.files = {planned};
        check_source();
        const VaultPrepareUploadResult prepared
            = client->public_vault_intake_prepare_upload(token, prepare);
        require_active_upload_source(guard, stop);
        if (!prepared.ok || prepared.files.empty() || prepared.files[0].object_id.trimmed().isEmpty()) {
            copy_failure(snapshot, prepared);
            intake_fail(intake_or_fallback(prepared.error, "Could not prepare Vault Intake upload."));
        }
        object_id = prepared.files[0].object_id.trimmed();
        if (!prepared.upload_prepare_token.isEmpty())
            upload_token = prepared.upload_prepare_token;
        targets = prepared.files[0].uploads;
        if (prepared.files[0].has_encrypted_metadata)
            remember_metadata(prepared.files[0].encrypted_metadata);
    }
    snapshot.object_id = object_id;
    publish(VaultTransferState::preparing, 0, file_size, 0, block_count, -1, QString());

    const int block_workers
        = vault_transfer_block_workers(r.parallelism, file_size, block_count, kVaultUploadBlockSize);
    VF_LOG_INFO("desktop_vault transfer_parallelism transfer_fp={} direction=vault_intake_upload "
                "file_size={} chunk_size={} chunks={} block_workers={}",
        diagnostic_fingerprint(r.transfer_id), file_size, kVaultUploadBlockSize, block_count,
        block_workers);

    const RefreshTarget refresh_target = [&](int index, const VaultUploadBlockDescriptor &descriptor,
                                             QString *out) -> std::optional<VaultUploadTarget> {
        check_source();
        const VaultRefreshUploadResult refreshed = client->public_vault_intake_refresh_upload(token,
            VaultIntakeRefreshUploadRequest {r.sender_note, r.access_code, upload_token, object_id,
                {descriptor}});
        require_active_upload_source(guard, stop);
        if (!refreshed.ok) {
            copy_failure(snapshot, refreshed);
            if (out)
                *out = intake_or_fallback(refreshed.error, "Could not refresh Vault Intake upload.");
            return std::nullopt;
        }
        if (refreshed.has_encrypted_metadata)
            remember_metadata(refreshed.encrypted_metadata);
        const VaultUploadTarget target = upload_for_block(refreshed.uploads, index);
        if (!target.url.isValid()) {
            if (out)
                *out = QStringLiteral("Upload preparation did not return every block URL.");
            return std::nullopt;
        }
        return target;
    };
    const CompleteBlock complete_block = [&](int index, qint64 plain, qint64 cipher, QString *out) {
        VaultUploadBlockDescriptor done;
        done.block_index = index;
        done.plain_byte_size = plain;
        done.cipher_byte_size = cipher;
        done.content_type = QStringLiteral("application/octet-stream");
        const VaultCompleteUploadResult completed = client->public_vault_intake_complete_upload(
            token, VaultIntakeCompleteUploadRequest {r.sender_note, r.access_code, upload_token,
                       object_id, {done}});
        if (!completed.ok) {
            copy_failure(snapshot, completed);
            if (out)
                *out = intake_or_fallback(completed.error, "Could not finalize a Vault Intake block.");
        }
        return completed.ok;
    };
    runUploadBlocks(guard, file_key, object_id, kVaultUploadBlockSize, block_count, on_server,
        targets, descriptors, block_workers, refresh_target, complete_block);
    if (snapshot.state == VaultTransferState::paused || snapshot.state == VaultTransferState::cancelled)
        return;

    const std::optional<QByteArray> digest = finishedUploadDigest(
        guard, path, r.resources, r.background_priority_ready, file_size, block_count);
    if (!digest)
        return;

    VaultIntakeFinalizeUploadRequest finalize;
    finalize.sender_note = r.sender_note;
    finalize.access_code = r.access_code;
    finalize.upload_prepare_token = upload_token;
    const VaultEncryptedFileFormat format
        = make_vault_v1_encrypted_file_format(file_key, object_id, file_size, descriptors);
    QJsonObject final_payload = payload;
    final_payload.insert(QStringLiteral("plaintext_sha256_b64"),
        QString::fromLatin1(digest->toBase64()));
    final_payload.insert(QStringLiteral("object_uuid"), object_id);
    final_payload.insert(QStringLiteral("format_id"), format.format_id);
    final_payload.insert(QStringLiteral("format_version"), format.format_version);
    final_payload.insert(QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme);
    final_payload.insert(QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm);
    final_payload.insert(QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64);
    const int generation = std::max(1, service_generation);
    const VaultMetadataEncryptResult last = encrypt_vault_intake_object_metadata(public_key,
        final_payload, r.vault_id, QStringLiteral("file"), VaultMetadataGeneration(generation + 1),
        VaultMetadataSchemaVersion(std::max(1, service_schema)),
        VaultRecipientKeyVersion(std::max(1, service_recipient_version)),
        VaultObjectUuid(object_id), VaultMetadataAead::v1);
    if (!last.ok)
        intake_fail(intake_or_fallback(last.error, "Could not finalize Vault Intake upload metadata."));
    finalize.finalize.object_id = object_id;
    finalize.finalize.expected_metadata_generation = generation;
    finalize.finalize.encrypted_metadata = last.metadata;
    finalize.finalize.encrypted_file_format = format;
    if (!r.sender_note.trimmed().isEmpty()) {
        VaultIntakeSenderNoteEncryptResult sealed;
        try {
            sealed = encrypt_vault_intake_sender_note(public_key, r.sender_note, r.vault_id,
                VaultObjectUuid(object_id), VaultRecipientKeyVersion(1));
        } catch (const std::exception &) {
            sealed.ok = false;
        }
        if (!sealed.ok)
            intake_fail(intake_or_fallback(sealed.error, "Could not encrypt the Vault Intake sender note."));
        finalize.encrypted_sender_note = sealed.envelope;
    }

    require_active_upload_source(guard, stop);
    snapshot.finalize_upload_request_json = serialize_vault_intake_finalization_request(finalize);
    if (r.persist_finalize_request
        && !r.persist_finalize_request(snapshot, snapshot.finalize_upload_request_json))
        intake_fail(QStringLiteral("Could not save the Vault Intake finalization request for retry."));
    if (cancel_requested.load() || pause_requested.load()) {
        guard.release_linux_read_lease();
        publish(cancel_requested.load() ? VaultTransferState::cancelled : VaultTransferState::paused,
            -1, -1, -1, -1, -1, QString());
        return;
    }
    publish(VaultTransferState::finalizing, snapshot.bytes_done, file_size, snapshot.chunks_done,
        block_count, -1, QString());
    admit_active_upload_request(guard, stop);
    const VaultFinalizeUploadResult finalized
        = client->public_vault_intake_finalize_upload(token, finalize);
    if (!finalized.ok || !finalized.ready_for_download) {
        copy_failure(snapshot, finalized);
        intake_fail(intake_or_fallback(finalized.error, "Could not finalize Vault Intake upload."));
    }
    completeUpload(guard, file_size, block_count);
}

} // namespace vorlen::desktop::vault
