#pragma once

// A file's upload source identity kept as its numbers, for the stores that hold one per file of
// a large folder: the scan's identities, the held uploads and the completed uploads' receipts.

#include "desktop_client/transfers/desktop_upload_source.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::vault_sync {

// The file number of an identity its numbers alone give back exactly (a file id as the decimal
// text QString::number makes, no birth stamp, data generation or journal, and valid); nothing
// for any other identity.
[[nodiscard]] std::optional<quint64> vault_sync_numbered_file_id(const DesktopUploadSourceIdentity &identity);

// An identity kept as its numbers, for the stores that hold one per file of a large folder; its
// device's text is kept once by the store.
struct VaultSyncIdentityNumbers
{
    quint64 file_number = 0;
    std::int64_t size = 0;
    std::int64_t last_write_stamp = 0;
    std::int64_t change_stamp = 0;

    // Nothing for an identity its numbers would not give back exactly.
    [[nodiscard]] static std::optional<VaultSyncIdentityNumbers> of(const DesktopUploadSourceIdentity &identity);
    [[nodiscard]] DesktopUploadSourceIdentity identity(const QString &device_id) const;
};

} // namespace vorlen::desktop::vault_sync
