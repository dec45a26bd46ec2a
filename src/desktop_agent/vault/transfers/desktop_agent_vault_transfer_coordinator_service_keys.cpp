#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QByteArray>
#include <QDateTime>

#include <cstring>
#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kResumeKeyMissing =
    QStringLiteral("The Vault upload resume key is missing. Start this upload again.");

// Unpadded base64url of 32 bytes as admission writes it; padding and blanks are forgiven.
std::optional<AgentVaultKey> key_from_secure_store_text(const QString &text)
{
    QByteArray encoded = text.trimmed().toUtf8();
    while (encoded.size() % 4 != 0)
        encoded.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    AgentVaultKey key{};
    std::memcpy(key.data(), decoded.decoded.constData(), key.size());
    return key;
}

} // namespace

std::optional<AgentVaultKey>
AgentVaultTransferCoordinatorService::Impl::resolve_upload_file_key(const DesktopVaultResumeRecord &record,
                                                                    QString *error, QString *bundle_id)
{
    const auto fail = [&](const QString &text, const QString &bundle) -> std::optional<AgentVaultKey> {
        if (error)
            *error = text;
        if (bundle_id)
            *bundle_id = bundle;
        return std::nullopt;
    };
    if (bundle_id)
        bundle_id->clear();
    const QString reference = record.upload_file_key_ref.trimmed();
    if (reference.isEmpty())
        return fail(kResumeKeyMissing, QString());

    if (const std::optional<DesktopVaultUploadKeyBundleRef> bundle = desktop_vault_upload_key_bundle_ref(reference)) {
        if (!state_store_open())
            return fail(QStringLiteral("Local state storage is required to resume this Vault upload bundle."),
                        bundle->bundle_id);
        QString store_error;
        const std::optional<DesktopVaultUploadKeyBundleEntry> entry =
            deps.state_store->vault_upload_key_bundle_entry(bundle->bundle_id, bundle->transfer_id, &store_error);
        if (!entry)
            return fail(fallback_error(store_error, QStringLiteral("The Vault upload resume key metadata is "
                                                                   "missing. Start this upload again.")),
                        QString());
        if (!deps.secure_store)
            return fail(QStringLiteral("Secure storage is required to resume this Vault upload bundle."),
                        bundle->bundle_id);
        QString load_error;
        const std::optional<vorlen::vault::Key32> bundle_key = load_desktop_vault_upload_key_bundle_key(
            *deps.secure_store, entry->secret_ref.trimmed(), *deps.runtime.transfer_key_cache, bundle_key_errors,
            &load_error);
        if (!bundle_key)
            return fail(fallback_error(load_error, QStringLiteral("The Vault upload key bundle is unavailable. "
                                                                  "Restore secure storage, then resume.")),
                        bundle->bundle_id);
        if (error)
            error->clear();
        try {
            return vault::unwrap_vault_file_key(*bundle_key, entry->wrapped_file_key_b64);
        } catch (const std::exception &e) {
            return fail(QString::fromUtf8(e.what()), QString());
        }
    }

    if (!deps.secure_store)
        return fail(QStringLiteral("Secure storage is required to resume this Vault upload."), QString());
    QString read_error;
    if (const std::optional<QString> value = deps.secure_store->read_text(reference, &read_error)) {
        if (const std::optional<AgentVaultKey> key = key_from_secure_store_text(*value)) {
            if (error)
                error->clear();
            return key;
        }
    }
    return fail(fallback_error(read_error, kResumeKeyMissing), QString());
}

void AgentVaultTransferCoordinatorService::Impl::fail_upload_key_resolution(const DesktopVaultResumeRecord &record,
                                                                            const QString &bundle_id,
                                                                            const QString &message)
{
    if (!bundle_id.trimmed().isEmpty() && pause_upload_bundle_after_shared_key_failure(bundle_id, message) > 0)
        return;
    fail_queue_launch(record.transfer_id, message, false);
}

int AgentVaultTransferCoordinatorService::Impl::pause_upload_bundle_after_shared_key_failure(
    const QString &bundle_id, const QString &reason)
{
    const QString bundle = bundle_id.trimmed();
    if (bundle.isEmpty())
        return 0;
    const QString text = fallback_error(reason, QStringLiteral("The Vault upload key bundle is unavailable."));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    AgentVaultState &s = state();
    std::vector<DesktopTransferQueueRecord> changed;
    for (DesktopTransferQueueRecord &record : s.vault_records) {
        if (record.product != DesktopTransferQueueProduct::vault || record.user_paused)
            continue;
        if (record.state != DesktopTransferQueueState::queued && record.state != DesktopTransferQueueState::retrying)
            continue;
        const auto resume = s.resume_records.constFind(transfer_key_of(record));
        if (resume == s.resume_records.constEnd())
            continue;
        const std::optional<DesktopVaultUploadKeyBundleRef> ref =
            desktop_vault_upload_key_bundle_ref(resume->upload_file_key_ref);
        if (!ref || ref->bundle_id != bundle)
            continue;
        if (AgentVaultUnfinishedRows::unfinished(record))
            unfinished_rows.invalidate();
        record.state = DesktopTransferQueueState::paused;
        record.safe_error_message = text;
        record.next_attempt_at = 0;
        if (record.created_at < 1)
            record.created_at = now;
        record.updated_at = now;
        changed.push_back(record);
        if (deps.publish_queue_record)
            deps.publish_queue_record(record);
    }
    if (changed.empty())
        return 0;
    const int count = static_cast<int>(changed.size());
    if (state_store_open()) {
        QString error;
        if (!deps.state_store->save_transfer_queue_records(changed, &error))
            VF_LOG_WARNING("desktop_agent vault bundle_queue_pause_save_failed bundle_fp={} count={} error={}",
                           diagnostic_fingerprint(bundle, 12), count, error);
    }
    VF_LOG_WARNING("desktop_agent vault bundle_queue_paused bundle_fp={} count={} reason={}",
                   diagnostic_fingerprint(bundle, 12), count, text);
    return count;
}

} // namespace vorlen::desktop::agent_detail
