#pragma once

#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// One item (file or folder) of a browsed folder.
struct VaultEntry
{
    QString object_id;
    QString name;
    QString type;
    QString type_label;
    QString size_label;
    std::int64_t plain_byte_size = 0;
    int version = 0;
    QString version_label;
    std::int64_t updated_at_epoch = 0;
    QString updated_label;
    QString note;
    QString mime_hint;
    QString mime_type;
    QString path;
    QString plaintext_sha256_hex;
    QString parent_object_id;
    QString delete_status;
    QString deleting_at;
    QString fully_deleted_at;
    std::int64_t deleting_at_epoch = 0;
    std::int64_t fully_deleted_at_epoch = 0;
    bool is_current_version = true;
    bool is_pending_delete = false;
    bool is_vault_intake_upload = false;
    bool metadata_decrypted = false;
    bool metadata_available = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultEncryptedFileFormat authenticated_format_expectation;
    bool has_authenticated_format_expectation = false;

    friend bool operator==(const VaultEntry &, const VaultEntry &) = default;
};

// One node of the folder tree around the browsed folder.
struct VaultFolder
{
    QString object_id;
    QString parent_object_id;
    QString label;
    QString path;
    bool active = false;
    bool metadata_decrypted = false;
    bool metadata_available = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;

    friend bool operator==(const VaultFolder &, const VaultFolder &) = default;
};

// One folder of a vault with its entries and the folder tree around it.
struct VaultBrowser
{
    QString vault_id;
    QString path;
    QString current_object_id;
    QString scope_object_id;
    bool is_shared_scope = false;
    std::vector<VaultFolder> folder_tree;
    std::vector<VaultEntry> entries;

    friend bool operator==(const VaultBrowser &, const VaultBrowser &) = default;
};

struct VaultBrowserResult : VaultResultHeader
{
    VaultBrowser browser;
};

// Sets the entry's expected file format from its decrypted metadata, or clears it: only the
// complete V1 descriptor with a tag and without a legacy nonce counts. False for a null entry.
bool vault_entry_set_authenticated_format_expectation(VaultEntry *entry,
                                                      const QJsonObject &metadata);

// The agent's forms for the window. 64-bit values go as decimal text; an envelope or format
// expectation only when its flag is set; the byte size never.
[[nodiscard]] QJsonObject vault_entry_to_json(const VaultEntry &entry);
[[nodiscard]] QJsonArray vault_entries_to_json(const std::vector<VaultEntry> &entries);
[[nodiscard]] QJsonObject vault_folder_to_json(const VaultFolder &folder);
[[nodiscard]] QJsonArray vault_folders_to_json(const std::vector<VaultFolder> &folders);
[[nodiscard]] QJsonObject vault_browser_to_json(const VaultBrowser &browser);
// The same forms without the sealed envelope (its presence flag stays): what the window's
// listing reads, built without first making the envelopes' JSON.
[[nodiscard]] QJsonObject vault_entry_to_listing_json(const VaultEntry &entry);
[[nodiscard]] QJsonObject vault_folder_to_listing_json(const VaultFolder &folder);

} // namespace vorlen::desktop::vault
