/*
 * Encodes a vault's folders, entries and browser view as JSON, and sets the encrypted file format
 * an entry is expected to have. Entries and folders each have one private encoder with a switch
 * for the encrypted metadata envelope, and the public full and listing functions differ only in
 * that switch. The array functions use the full form, and so does the browser view built from
 * them. The format setter changes a VaultEntry in place, and the entry encoder reports what it
 * stored.
 */
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/transfers/json_list.h"
#include "desktop_client/vault/vault_json_readers.h"

#include "desktop_client/vault/vault_download_auth.h"

namespace vorlen::desktop::vault {

namespace {

// with_envelope controls only the encrypted_metadata object. has_encrypted_metadata is written in
// both forms, so a listing can say true and still have no encrypted_metadata key.
QJsonObject entry_json(const VaultEntry &e, bool with_envelope)
{
    QJsonObject o;
    o.insert(QStringLiteral("object_id"), e.object_id);
    o.insert(QStringLiteral("name"), e.name);
    o.insert(QStringLiteral("type"), e.type);
    o.insert(QStringLiteral("type_label"), e.type_label);
    o.insert(QStringLiteral("size_label"), e.size_label);
    o.insert(QStringLiteral("version"), e.version);
    o.insert(QStringLiteral("version_label"), e.version_label);
    o.insert(QStringLiteral("updated_at_epoch"), json_decimal_text(e.updated_at_epoch));
    o.insert(QStringLiteral("updated_label"), e.updated_label);
    o.insert(QStringLiteral("note"), e.note);
    o.insert(QStringLiteral("mime_hint"), e.mime_hint);
    o.insert(QStringLiteral("mime_type"), e.mime_type);
    o.insert(QStringLiteral("path"), e.path);
    o.insert(QStringLiteral("plaintext_sha256_hex"), e.plaintext_sha256_hex);
    o.insert(QStringLiteral("parent_object_id"), e.parent_object_id);
    o.insert(QStringLiteral("delete_status"), e.delete_status);
    o.insert(QStringLiteral("deleting_at"), e.deleting_at);
    o.insert(QStringLiteral("fully_deleted_at"), e.fully_deleted_at);
    o.insert(QStringLiteral("deleting_at_epoch"), json_decimal_text(e.deleting_at_epoch));
    o.insert(QStringLiteral("fully_deleted_at_epoch"), json_decimal_text(e.fully_deleted_at_epoch));
    o.insert(QStringLiteral("is_current_version"), e.is_current_version);
    o.insert(QStringLiteral("is_pending_delete"), e.is_pending_delete);
    o.insert(QStringLiteral("is_vault_intake_upload"), e.is_vault_intake_upload);
    o.insert(QStringLiteral("metadata_decrypted"), e.metadata_decrypted);
    o.insert(QStringLiteral("metadata_available"), e.metadata_available);
    o.insert(QStringLiteral("has_encrypted_metadata"), e.has_encrypted_metadata);
    // The && order matters: the format is examined only once the entry's flag says one was set.
    o.insert(QStringLiteral("has_authenticated_format_expectation"),
             e.has_authenticated_format_expectation
                 && is_vault_v1_encrypted_file_format(e.authenticated_format_expectation));
    if (e.has_encrypted_metadata && with_envelope)
        o.insert(QStringLiteral("encrypted_metadata"),
                 vault_encrypted_metadata_to_json(e.encrypted_metadata));
    // Goes by the entry's flag alone, without the v1 check above, so the object can appear beside
    // a reported false.
    if (e.has_authenticated_format_expectation)
        o.insert(QStringLiteral("expected_encrypted_file_format"),
                 encrypted_file_format_to_json(e.authenticated_format_expectation));
    return o;
}

QJsonObject folder_json(const VaultFolder &f, bool with_envelope)
{
    QJsonObject o;
    o.insert(QStringLiteral("object_id"), f.object_id);
    o.insert(QStringLiteral("parent_object_id"), f.parent_object_id);
    o.insert(QStringLiteral("label"), f.label);
    o.insert(QStringLiteral("path"), f.path);
    o.insert(QStringLiteral("active"), f.active);
    o.insert(QStringLiteral("metadata_decrypted"), f.metadata_decrypted);
    o.insert(QStringLiteral("metadata_available"), f.metadata_available);
    o.insert(QStringLiteral("has_encrypted_metadata"), f.has_encrypted_metadata);
    if (f.has_encrypted_metadata && with_envelope)
        o.insert(QStringLiteral("encrypted_metadata"),
                 vault_encrypted_metadata_to_json(f.encrypted_metadata));
    return o;
}

} // namespace

QJsonObject vault_entry_to_json(const VaultEntry &e)
{
    return entry_json(e, true);
}

QJsonObject vault_entry_to_listing_json(const VaultEntry &e)
{
    return entry_json(e, false);
}

QJsonArray vault_entries_to_json(const std::vector<VaultEntry> &entries)
{
    return encode_json_list(entries, vault_entry_to_json);
}

QJsonObject vault_folder_to_json(const VaultFolder &f)
{
    return folder_json(f, true);
}

QJsonObject vault_folder_to_listing_json(const VaultFolder &f)
{
    return folder_json(f, false);
}

QJsonArray vault_folders_to_json(const std::vector<VaultFolder> &folders)
{
    return encode_json_list(folders, vault_folder_to_json);
}

QJsonObject vault_browser_to_json(const VaultBrowser &b)
{
    QJsonObject o;
    o.insert(QStringLiteral("vault_id"), b.vault_id);
    o.insert(QStringLiteral("path"), b.path);
    o.insert(QStringLiteral("current_object_id"), b.current_object_id);
    o.insert(QStringLiteral("scope_object_id"), b.scope_object_id);
    o.insert(QStringLiteral("is_shared_scope"), b.is_shared_scope);
    // Both arrays carry the full form, envelopes included; the listing form is not used here.
    o.insert(QStringLiteral("folder_tree"), vault_folders_to_json(b.folder_tree));
    o.insert(QStringLiteral("entries"), vault_entries_to_json(b.entries));
    return o;
}

} // namespace vorlen::desktop::vault

namespace vorlen::desktop::vault {

// Returns true only if every check on the metadata passes, and false at once for a null entry. For
// any other entry the return value equals the flag it is left with.
bool vault_entry_set_authenticated_format_expectation(VaultEntry *entry,
                                                      const QJsonObject &metadata)
{
    if (!entry)
        return false;
    // Whatever the entry expected before is gone, also when the metadata does not qualify.
    entry->has_authenticated_format_expectation = false;
    entry->authenticated_format_expectation = VaultEncryptedFileFormat();
    // QJsonValue::toString gives an empty string for a missing or non-string value, so such a
    // field fails the tests below without a check of its own. Trimming comes first: " HMAC-SHA-256
    // " passes and is stored without the spaces.
    const QString format_id = metadata.value(QStringLiteral("format_id")).toString().trimmed();
    const QString nonce_scheme
        = metadata.value(QStringLiteral("chunk_nonce_scheme")).toString().trimmed();
    const QString auth_algorithm
        = metadata.value(QStringLiteral("manifest_auth_algorithm")).toString().trimmed();
    const QString auth_tag
        = metadata.value(QStringLiteral("manifest_auth_tag_b64")).toString().trimmed();
    const QJsonValue version = metadata.value(QStringLiteral("format_version"));
    // The version must be a JSON number equal to 1: 1.0 passes, the string "1" fails at isDouble
    // and 2 at the comparison. The tag only has to be non-empty. A legacy_file_base_nonce_b64 key
    // rejects the metadata even with a null value, since contains looks at the key alone.
    if (format_id != QLatin1String("vorlenfile-vault") || !version.isDouble()
        || version.toDouble() != 1.0
        || nonce_scheme != QLatin1String("fixed-zero32-be64-index-v1")
        || auth_algorithm != QLatin1String("HMAC-SHA-256") || auth_tag.isEmpty()
        || metadata.contains(QStringLiteral("legacy_file_base_nonce_b64")))
        return false;
    VaultEncryptedFileFormat &format = entry->authenticated_format_expectation;
    format.format_id = format_id;
    format.format_version = 1;
    format.chunk_nonce_scheme = nonce_scheme;
    format.manifest_auth_algorithm = auth_algorithm;
    format.manifest_auth_tag_b64 = auth_tag;
    // Both constants follow from the checks above: the version was a number equal to 1 and the
    // legacy nonce key was absent. If either check is relaxed, they have to be derived from the
    // metadata.
    format.format_version_valid = true;
    format.has_legacy_file_base_nonce = false;
    entry->has_authenticated_format_expectation = true;
    return true;
}

} // namespace vorlen::desktop::vault
