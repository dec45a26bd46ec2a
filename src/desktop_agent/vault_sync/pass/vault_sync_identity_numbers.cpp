/*
 * Turns an upload source identity into four plain numbers and back, taking only identities that
 * come through unchanged, so a store can drop the text and rebuild it from the numbers and a
 * device id it supplies.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_identity_numbers.h"

namespace vorlen::desktop::vault_sync {

std::optional<quint64> vault_sync_numbered_file_id(const DesktopUploadSourceIdentity &identity)
{
    if (identity.birth_stamp != 0 || identity.data_generation != 0 || identity.journal
        || !desktop_upload_source_identity_is_valid(identity))
        return std::nullopt;
    bool ok = false;
    const quint64 number = identity.file_id.toULongLong(&ok, 10);
    // Printing the number again turns away ids that parse but are written differently: "007"
    // parses to 7, prints as "7", and so gets no number.
    if (!ok || QString::number(number) != identity.file_id)
        return std::nullopt;
    return number;
}

std::optional<VaultSyncIdentityNumbers> VaultSyncIdentityNumbers::of(
    const DesktopUploadSourceIdentity &identity)
{
    const std::optional<quint64> file_number = vault_sync_numbered_file_id(identity);
    if (!file_number)
        return std::nullopt;
    return VaultSyncIdentityNumbers{*file_number, identity.size, identity.last_write_stamp,
        identity.change_stamp};
}

DesktopUploadSourceIdentity VaultSyncIdentityNumbers::identity(const QString &device_id) const
{
    DesktopUploadSourceIdentity identity;
    identity.device_id = device_id;
    identity.file_id = QString::number(file_number);
    identity.size = size;
    identity.last_write_stamp = last_write_stamp;
    identity.change_stamp = change_stamp;
    return identity;
}

} // namespace vorlen::desktop::vault_sync
