#include "desktop_client/transfers/desktop_transfer_secret_ref.h"

#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/desktop_vault_resume_record.h"

namespace vorlen::desktop {

const QStringList &transfer_secret_prefixes()
{
    static const QStringList prefixes = {
        QStringLiteral("vf_vault_upload_bundle_key:"),
        QStringLiteral("vf_vault_upload_key:"),
        QStringLiteral("vf_vault_upload_token:"),
        QStringLiteral("vf_vault_public_upload_token:"),
        QStringLiteral("vf_vault_public_sender_note:"),
        QStringLiteral("vf_vault_public_access_code:"),
        QStringLiteral("vf_vault_public_vault_intake_token:"),
        QStringLiteral("vf_vault_public_vault_intake_sender:"),
        QStringLiteral("vf_vault_public_vault_intake_access:"),
        QStringLiteral("vf_relay_"),
        QStringLiteral("cloud-context:"),
        QStringLiteral("cloud-receive-token:"),
        QStringLiteral("cloud-cleanup:"),
    };
    return prefixes;
}

bool desktop_is_transfer_secret_ref(const QString &ref)
{
    for (const QString &prefix : transfer_secret_prefixes()) {
        if (ref.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

namespace {

// A name as this client writes it: the prefix, then an id, with nothing around them.
bool is_item_ref_of(const QString &value, QLatin1String prefix)
{
    return value.size() > prefix.size() && value.startsWith(prefix, Qt::CaseSensitive)
        && !value.back().isSpace();
}

} // namespace

bool desktop_is_item_upload_prepare_token_ref(const QString &value)
{
    return is_item_ref_of(value, QLatin1String("vf_vault_upload_token:"))
        || is_item_ref_of(value, QLatin1String("vf_vault_public_upload_token:"));
}

DesktopVaultResumeSecretItems desktop_vault_resume_secret_items(const DesktopVaultResumeRecord &record)
{
    DesktopVaultResumeSecretItems result;
    const auto take = [&result](const QString &value, bool item) {
        if (item) {
            if (!result.items.contains(value))
                result.items.append(value);
        } else if (!value.trimmed().isEmpty()) {
            result.damaged = true;
        }
    };
    const QString &file_key = record.upload_file_key_ref;
    // A bundle entry is a row of the database's, not an item: it names none.
    if (!desktop_vault_upload_key_bundle_ref(file_key))
        take(file_key, is_item_ref_of(file_key, QLatin1String("vf_vault_upload_key:")));
    const QString &token = record.upload_prepare_token_ref;
    if (!desktop_is_sealed_transfer_secret(token))
        take(token, desktop_is_item_upload_prepare_token_ref(token));
    take(record.sender_note_ref, is_item_ref_of(record.sender_note_ref, QLatin1String("vf_vault_public_sender_note:")));
    take(record.access_code_ref, is_item_ref_of(record.access_code_ref, QLatin1String("vf_vault_public_access_code:")));
    return result;
}

} // namespace vorlen::desktop
