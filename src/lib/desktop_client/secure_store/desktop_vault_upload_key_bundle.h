#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop {

// One upload file key wrapped with the key of its bundle; one row of
// `vault_upload_key_bundle_entries`. `secret_ref` is the bundle key's reference, filled by
// the lookup from the bundle row and never stored with the entry.
struct DesktopVaultUploadKeyBundleEntry
{
    QString bundle_id;
    QString transfer_id;
    QString secret_ref;
    QString wrapped_file_key_b64;
    std::int64_t updated_at = 0;
};

struct DesktopVaultUploadKeyBundle
{
    QString bundle_id;
    QString secret_ref;
    std::vector<DesktopVaultUploadKeyBundleEntry> entries;
};

// The parts of an entry reference "vf_vault_upload_bundle:<bundle id>:<transfer id>".
struct DesktopVaultUploadKeyBundleRef
{
    QString bundle_id;
    QString transfer_id;
};

inline constexpr const char *kVaultUploadKeyBundleEntryRefPrefix = "vf_vault_upload_bundle:";

// The two trimmed parts of an entry reference; nothing for any other text, a bundle key
// reference included.
std::optional<DesktopVaultUploadKeyBundleRef> desktop_vault_upload_key_bundle_ref(
    const QString &ref);

// "vf_vault_upload_bundle_key:<trimmed bundle id>": the secure-store key of a bundle key.
[[nodiscard]] QString desktop_vault_upload_key_bundle_secret_ref(const QString &bundle_id);
// "vf_vault_upload_bundle:<bundle id>:<transfer id>", both trimmed: a transfer's upload file
// key reference, not a secure-store key.
[[nodiscard]] QString desktop_vault_upload_key_bundle_entry_ref(
    const QString &bundle_id, const QString &transfer_id);

} // namespace vorlen::desktop
