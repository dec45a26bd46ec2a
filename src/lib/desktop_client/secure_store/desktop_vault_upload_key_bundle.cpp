/*
 * Builds and parses two kinds of upload key reference text. The parser takes apart what the entry
 * builder joins, and both rely on the prefix from the header.
 */
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"

#include <QStringList>

namespace vorlen::desktop {

std::optional<DesktopVaultUploadKeyBundleRef> desktop_vault_upload_key_bundle_ref(
    const QString &ref)
{
    const QString text = ref.trimmed();
    const QLatin1String prefix(kVaultUploadKeyBundleEntryRefPrefix);
    // The prefix ends in ":", so "vf_vault_upload_bundle_key:b1" fails here.
    if (!text.startsWith(prefix))
        return std::nullopt;
    // Empty parts are kept so that an id holding ":" or a blank part is refused.
    const QStringList parts = text.mid(prefix.size()).split(QLatin1Char(':'));
    // "b1:t1" gives two parts and passes; "b1" gives one, "b1:t1:x" three, and both are refused.
    if (parts.size() != 2)
        return std::nullopt;
    DesktopVaultUploadKeyBundleRef result { parts.at(0).trimmed(), parts.at(1).trimmed() };
    if (result.bundle_id.isEmpty() || result.transfer_id.isEmpty())
        return std::nullopt;
    return result;
}

QString desktop_vault_upload_key_bundle_secret_ref(const QString &bundle_id)
{
    return QStringLiteral("vf_vault_upload_bundle_key:%1").arg(bundle_id.trimmed());
}

QString desktop_vault_upload_key_bundle_entry_ref(
    const QString &bundle_id, const QString &transfer_id)
{
    return QLatin1String(kVaultUploadKeyBundleEntryRefPrefix) + bundle_id.trimmed()
        + QLatin1Char(':') + transfer_id.trimmed();
}

} // namespace vorlen::desktop
