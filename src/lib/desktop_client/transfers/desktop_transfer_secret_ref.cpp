/*
 * Recognizes references to transfer secrets by their key prefix, with one shared list for the
 * general test and a narrower test that accepts two upload token prefixes.
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"

namespace vorlen::desktop {

// The list is built on the first call and then shared, so the returned reference stays valid for
// later callers.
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

// A bare prefix with nothing after it also counts as a reference here.
bool desktop_is_transfer_secret_ref(const QString &ref)
{
    for (const QString &prefix : transfer_secret_prefixes()) {
        if (ref.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool desktop_is_item_upload_prepare_token_ref(const QString &value)
{
    for (const QLatin1String prefix :
         {QLatin1String("vf_vault_upload_token:"), QLatin1String("vf_vault_public_upload_token:")}) {
        // The size test refuses a bare prefix, since without further text it names no item.
        if (value.size() > prefix.size() && value.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

} // namespace vorlen::desktop
