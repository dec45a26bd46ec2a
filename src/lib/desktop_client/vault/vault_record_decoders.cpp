/*
 * Decodes JSON objects into the vault's record structs. A record that must have an id decodes to
 * nothing when that id is blank, while its other fields fall back to defaults, so a sparse record
 * is still accepted. Lists go through decode_list, which applies a record decoder to the elements
 * and drops what it refuses. Larger records are assembled from smaller decoders, as a browser
 * listing is from folders and entries. Encrypted metadata goes through read_envelope, which lets a
 * usable envelope override the flag sent beside it.
 */
#include "desktop_client/vault/vault_record_decoders.h"

#include "desktop_client/transfers/agent_record_json_readers.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <cstdint>
#include <limits>

namespace vorlen::desktop::vault {

namespace json = agent_json;

namespace {

// Latin-1 maps one byte to one character, which suits the plain ASCII key names used here. A name
// with other characters in UTF-8 would come out wrong and match no key.
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// The fallback is 0, so a time or size of 0 cannot be told from a missing one after decoding.
std::int64_t i64(const QJsonObject &object, const char *name)
{
    return json::i64_vault_strict(object.value(key(name)), 0);
}

// A missing key or a value of another type gives an empty object. Callers can therefore pass the
// result straight to a nested decoder, which then sees no keys and uses its defaults or refuses
// the record.
QJsonObject object_at(const QJsonObject &object, const char *name)
{
    return object.value(key(name)).toObject();
}

// Gives an empty array for a missing or non-array value, so loops over the result do not run and
// the list stays empty.
QJsonArray array_at(const QJsonObject &object, const char *name)
{
    return object.value(key(name)).toArray();
}

// The flag is read first; a usable envelope sets it whatever it said.
void read_envelope(const QJsonObject &object, const char *flag_key, const char *envelope_key,
                   bool *flag, VaultEncryptedMetadata *envelope)
{
    *flag = json::flag(object, key(flag_key), false);
    // The envelope is written only when it decodes. If the flag was sent as true and the envelope
    // cannot be read, the flag stays true beside an untouched envelope, so a true flag alone does
    // not prove that the envelope was filled.
    if (auto m = vault_encrypted_metadata_from_json(object_at(object, envelope_key))) {
        *envelope = *m;
        *flag = true;
    }
}

// Returns the text exactly as received, without trimming, or an empty string when the value is not
// a string or fails the validity check. Callers cannot tell an absent generation from a malformed
// one.
QString authorization_generation(const QJsonObject &object, const char *name)
{
    const QJsonValue v = object.value(key(name));
    if (!v.isString() || !json::valid_authorization_generation(v.toString()))
        return {};
    return v.toString();
}

// Runs decode on the object elements and keeps the records it returns, in input order. Other
// elements and refused records are dropped without an error, so the result can be shorter than the
// array: five elements, of which one is null and one has a blank id, give three records. The
// decoder has to return an optional or something that tests and dereferences like one.
template <typename Record, typename Decoder>
std::vector<Record> decode_list(const QJsonArray &array, Decoder decode)
{
    std::vector<Record> out;
    // Sized for the case where nothing is dropped, so the vector does not reallocate while it
    // fills.
    out.reserve(static_cast<std::size_t>(array.size()));
    for (const auto &element : array) {
        if (!element.isObject())
            continue;
        if (auto record = decode(element.toObject()))
            out.push_back(std::move(*record));
    }
    return out;
}

// Keeps a validity flag next to the version, because 0 is stored both for a real version 0 and for
// one that is missing or outside the 32-bit range. Code that compares versions needs the flag to
// tell these apart.
VaultEncryptedFileFormat encrypted_file_format_from_agent_json(const QJsonObject &object)
{
    VaultEncryptedFileFormat f;
    f.format_id = json::text(object, key("format_id"));
    qint64 version = 0;
    f.format_version_valid = json_integral_number_in_range(
        object.value(key("format_version")), std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(), &version);
    f.format_version = f.format_version_valid ? static_cast<int>(version) : 0;
    f.chunk_nonce_scheme = json::text(object, key("chunk_nonce_scheme"));
    f.manifest_auth_algorithm = json::text(object, key("manifest_auth_algorithm"));
    f.manifest_auth_tag_b64 = json::text(object, key("manifest_auth_tag_b64"));
    // Records only that the key is present, so even a null value sets it. The nonce itself is not
    // read.
    f.has_legacy_file_base_nonce = object.contains(key("legacy_file_base_nonce_b64"));
    return f;
}

} // namespace

std::optional<VaultWorkspace> vault_workspace_from_json(const QJsonObject &object)
{
    VaultWorkspace w;
    const QJsonObject export_object = object_at(object, "verification_export");
    w.verification_export_version = json::int32(export_object, key("version"), 0);
    // Availability depends on the version as well as the flag: version 2 with "available" set to
    // true still gives false, though the version number 2 is kept.
    w.verification_export_available = w.verification_export_version == 1
        && json::flag(export_object, key("available"), false);
    w.vault_id = json::trimmed(object, key("vault_id"));
    // The choice rests on the type, not the content. "id" is read only when "workspace_id" is
    // missing or not a string; a blank "workspace_id" string does not lead to it.
    w.workspace_id = object.value(key("workspace_id")).isString()
        ? json::trimmed(object, key("workspace_id"))
        : json::trimmed(object, key("id"));
    // The two ids fill each other's gaps. With only "vault_id" set to v1 both become v1, and with
    // only "id" set to w1 both become w1. After both steps they are either both set or both empty,
    // which is why testing vault_id alone is enough to reject the record.
    if (w.workspace_id.isEmpty())
        w.workspace_id = w.vault_id;
    if (w.vault_id.isEmpty())
        w.vault_id = w.workspace_id;
    if (w.vault_id.isEmpty())
        return std::nullopt;
    w.name = json::text(object, key("name"));
    w.label = json::text(object, key("label"));
    w.kind_label = json::text(object, key("kind_label"));
    w.scope_label = json::text(object, key("scope_label"));
    w.secondary = json::text(object, key("secondary"));
    w.team_id = json::trimmed(object, key("team_id"));
    w.workspace_type = json::text(object, key("workspace_type"));
    w.metadata_privacy_mode = json::text(object, key("metadata_privacy_mode"));
    w.root_object_id = json::trimmed(object, key("root_object_id"));
    w.scope_object_id = json::trimmed(object, key("scope_object_id"));
    w.search_scope_object_id = json::trimmed(object, key("search_scope_object_id"));
    // Defaults to true, as can_write does below, while the remaining flags default to false. A
    // record that leaves both out reads as writable with encrypted names.
    w.encrypted_names_enabled = json::flag(object, key("encrypted_names_enabled"), true);
    w.is_vault_intake = json::flag(object, key("is_vault_intake"), false);
    w.is_shared_scope = json::flag(object, key("is_shared_scope"), false);
    w.can_write = json::flag(object, key("can_write"), true);
    w.is_pending_delete = json::flag(object, key("is_pending_delete"), false);
    w.storage_billing_details_visible =
        json::flag(object, key("storage_billing_details_visible"), false);
    w.deleting_at = json::text(object, key("deleting_at"));
    read_envelope(object, "has_encrypted_metadata", "encrypted_metadata",
                  &w.has_encrypted_metadata, &w.encrypted_metadata);
    w.storage_current_size_label = json::text(object, key("storage_current_size_label"));
    w.storage_workspace_current_size_label =
        json::text(object, key("storage_workspace_current_size_label"));
    w.storage_included_size_label = json::text(object, key("storage_included_size_label"));
    w.storage_offering_label = json::text(object, key("storage_offering_label"));
    w.authorization_generation = authorization_generation(object, "authorization_generation");
    return w;
}

std::vector<VaultWorkspace> vault_workspaces_from_json(const QJsonArray &array)
{
    return decode_list<VaultWorkspace>(array, vault_workspace_from_json);
}

// Reads the keys that vault_overview_to_json writes, but trims the id and refuses a blank one. An
// overview held with an empty vault_id can thus be written out and yet not be read back.
std::optional<VaultOverview> vault_overview_from_json(const QJsonObject &object)
{
    VaultOverview v;
    v.vault_id = json::trimmed(object, key("vault_id"));
    if (v.vault_id.isEmpty())
        return std::nullopt;
    v.display_name = json::text(object, key("display_name"));
    const QJsonArray cards = array_at(object, "summary_cards");
    v.summary_cards.reserve(static_cast<std::size_t>(cards.size()));
    // Cards have no id to check, so even an empty object becomes a card. Only elements that are
    // not objects are skipped, and the order is kept.
    for (const auto &element : cards) {
        if (!element.isObject())
            continue;
        const QJsonObject card = element.toObject();
        v.summary_cards.push_back({json::text(card, key("label")), json::text(card, key("value")),
                                   json::text(card, key("description"))});
    }
    v.folder_count = json::int32(object, key("folder_count"), 0);
    v.file_count = json::int32(object, key("file_count"), 0);
    v.object_count = json::int32(object, key("object_count"), 0);
    v.is_vault_intake = json::flag(object, key("is_vault_intake"), false);
    v.is_pending_delete = json::flag(object, key("is_pending_delete"), false);
    v.storage_billing_details_visible =
        json::flag(object, key("storage_billing_details_visible"), false);
    v.deleting_at = json::text(object, key("deleting_at"));
    v.storage_current_size_label = json::text(object, key("storage_current_size_label"));
    v.storage_workspace_current_size_label =
        json::text(object, key("storage_workspace_current_size_label"));
    v.storage_included_size_label = json::text(object, key("storage_included_size_label"));
    v.storage_overage_size_label = json::text(object, key("storage_overage_size_label"));
    v.storage_offering_label = json::text(object, key("storage_offering_label"));
    return v;
}

std::optional<VaultEntry> vault_entry_from_json(const QJsonObject &object)
{
    VaultEntry e;
    e.object_id = json::trimmed(object, key("object_id"));
    if (e.object_id.isEmpty())
        return std::nullopt;
    e.name = json::text(object, key("name"));
    e.type = json::text(object, key("type"));
    e.type_label = json::text(object, key("type_label"));
    e.size_label = json::text(object, key("size_label"));
    e.version = json::int32(object, key("version"), 0);
    e.version_label = json::text(object, key("version_label"));
    e.updated_at_epoch = i64(object, "updated_at_epoch");
    e.updated_label = json::text(object, key("updated_label"));
    e.note = json::text(object, key("note"));
    e.mime_hint = json::text(object, key("mime_hint"));
    e.mime_type = json::text(object, key("mime_type"));
    e.path = json::text(object, key("path"));
    e.plaintext_sha256_hex = json::text(object, key("plaintext_sha256_hex"));
    e.parent_object_id = json::trimmed(object, key("parent_object_id"));
    e.delete_status = json::text(object, key("delete_status"));
    // Deletion times arrive both as text and as epoch numbers. They are read independently and
    // neither is derived from the other, so the text can be set while the epoch is 0, or the
    // reverse.
    e.deleting_at = json::text(object, key("deleting_at"));
    e.fully_deleted_at = json::text(object, key("fully_deleted_at"));
    e.deleting_at_epoch = i64(object, "deleting_at_epoch");
    e.fully_deleted_at_epoch = i64(object, "fully_deleted_at_epoch");
    // A record without this key counts as the current version, so an older revision has to say
    // false explicitly.
    e.is_current_version = json::flag(object, key("is_current_version"), true);
    e.is_pending_delete = json::flag(object, key("is_pending_delete"), false);
    e.is_vault_intake_upload = json::flag(object, key("is_vault_intake_upload"), false);
    e.metadata_decrypted = json::flag(object, key("metadata_decrypted"), false);
    e.metadata_available = json::flag(object, key("metadata_available"), false);
    // The flag decides whether the format is looked at. Without it, a format object in the record
    // is ignored and the expectation keeps its initial values.
    if (json::flag(object, key("has_authenticated_format_expectation"), false)) {
        e.authenticated_format_expectation = encrypted_file_format_from_agent_json(
            object_at(object, "expected_encrypted_file_format"));
        // Only a V1 expectation is trusted for verification; any other is kept for display.
        e.has_authenticated_format_expectation =
            is_vault_v1_encrypted_file_format(e.authenticated_format_expectation);
    }
    read_envelope(object, "has_encrypted_metadata", "encrypted_metadata",
                  &e.has_encrypted_metadata, &e.encrypted_metadata);
    return e;
}

std::vector<VaultEntry> vault_entries_from_json(const QJsonArray &array)
{
    return decode_list<VaultEntry>(array, vault_entry_from_json);
}

// Only object_id is required. A blank parent_object_id is accepted, so code that builds a tree
// from these records has to handle folders that name no parent.
std::optional<VaultFolder> vault_folder_from_json(const QJsonObject &object)
{
    VaultFolder f;
    f.object_id = json::trimmed(object, key("object_id"));
    if (f.object_id.isEmpty())
        return std::nullopt;
    f.parent_object_id = json::trimmed(object, key("parent_object_id"));
    f.label = json::text(object, key("label"));
    f.path = json::text(object, key("path"));
    f.active = json::flag(object, key("active"), false);
    f.metadata_decrypted = json::flag(object, key("metadata_decrypted"), false);
    f.metadata_available = json::flag(object, key("metadata_available"), false);
    read_envelope(object, "has_encrypted_metadata", "encrypted_metadata",
                  &f.has_encrypted_metadata, &f.encrypted_metadata);
    return f;
}

std::vector<VaultFolder> vault_folders_from_json(const QJsonArray &array)
{
    return decode_list<VaultFolder>(array, vault_folder_from_json);
}

std::optional<VaultBrowser> vault_browser_from_json(const QJsonObject &object)
{
    VaultBrowser b;
    b.vault_id = json::trimmed(object, key("vault_id"));
    if (b.vault_id.isEmpty())
        return std::nullopt;
    b.path = json::text(object, key("path"));
    b.current_object_id = json::trimmed(object, key("current_object_id"));
    b.scope_object_id = json::trimmed(object, key("scope_object_id"));
    b.is_shared_scope = json::flag(object, key("is_shared_scope"), false);
    // The tree is a flat list here, linked through parent_object_id. A folder dropped for a blank
    // id does not take its children with it, and a bad folder or entry does not fail the whole
    // listing.
    b.folder_tree = vault_folders_from_json(array_at(object, "folder_tree"));
    b.entries = vault_entries_from_json(array_at(object, "entries"));
    return b;
}

std::optional<VaultShareLink> vault_share_link_from_json(const QJsonObject &object)
{
    VaultShareLink l;
    l.id = json::trimmed(object, key("id"));
    if (l.id.isEmpty())
        return std::nullopt;
    l.target_object_id = json::trimmed(object, key("target_object_id"));
    l.target_name = json::text(object, key("target_name"));
    l.target_type = json::text(object, key("target_type"));
    l.target_path = json::text(object, key("target_path"));
    l.status = json::text(object, key("status"));
    l.created_at = json::text(object, key("created_at"));
    l.expires_at = json::text(object, key("expires_at"));
    l.created_at_epoch = i64(object, "created_at_epoch");
    l.expires_at_epoch = i64(object, "expires_at_epoch");
    l.revoked_at_epoch = i64(object, "revoked_at_epoch");
    l.object_count = json::int32(object, key("object_count"), 0);
    l.download_count = json::int32(object, key("download_count"), 0);
    l.max_downloads = json::int32(object, key("max_downloads"), 0);
    // These state flags are taken as sent and not worked out from the epochs above, so a nonzero
    // revoked_at_epoch does not by itself set is_revoked.
    l.is_active = json::flag(object, key("is_active"), false);
    l.is_revoked = json::flag(object, key("is_revoked"), false);
    l.is_expired = json::flag(object, key("is_expired"), false);
    l.can_revoke = json::flag(object, key("can_revoke"), false);
    l.share_protocol_version = json::int32(object, key("share_protocol_version"), 0);
    l.public_locator_hash_b64 = json::text(object, key("public_locator_hash_b64"));
    l.management_locator_wrapped_b64 = json::text(object, key("management_locator_wrapped_b64"));
    l.management_secret_wrapped_b64 = json::text(object, key("management_secret_wrapped_b64"));
    l.public_base_url = json::text(object, key("public_base_url"));
    l.public_metadata_wrapped_b64 = json::text(object, key("public_metadata_wrapped_b64"));
    l.target_parent_object_id = json::trimmed(object, key("target_parent_object_id"));
    // The target's flag and envelope sit under keys with a "target_" prefix, while the parents in
    // the chain below use the plain names.
    read_envelope(object, "has_target_encrypted_metadata", "target_encrypted_metadata",
                  &l.has_target_encrypted_metadata, &l.target_encrypted_metadata);
    const QJsonArray chain = array_at(object, "target_parent_chain");
    l.target_parent_chain.reserve(static_cast<std::size_t>(chain.size()));
    for (const auto &element : chain) {
        if (!element.isObject())
            continue;
        const QJsonObject o = element.toObject();
        VaultShareLinkParent p;
        p.object_id = json::trimmed(o, key("object_id"));
        // A parent without an id is skipped and the rest of the chain is kept. From a, blank, c
        // the result holds a and c, so neighbours in the chain are not guaranteed to be direct
        // parent and child.
        if (p.object_id.isEmpty())
            continue;
        p.parent_object_id = json::trimmed(o, key("parent_object_id"));
        read_envelope(o, "has_encrypted_metadata", "encrypted_metadata", &p.has_encrypted_metadata,
                      &p.encrypted_metadata);
        l.target_parent_chain.push_back(std::move(p));
    }
    return l;
}

std::vector<VaultShareLink> vault_share_links_from_json(const QJsonArray &array)
{
    return decode_list<VaultShareLink>(array, vault_share_link_from_json);
}

std::optional<VaultActivityItem> vault_activity_item_from_json(const QJsonObject &object)
{
    VaultActivityItem i;
    i.id = json::trimmed(object, key("id"));
    if (i.id.isEmpty())
        return std::nullopt;
    i.event_type = json::text(object, key("event_type"));
    i.title = json::text(object, key("title"));
    i.body = json::text(object, key("body"));
    i.when = json::text(object, key("when"));
    i.user_email = json::text(object, key("user_email"));
    i.target_object_id = json::trimmed(object, key("target_object_id"));
    i.target_parent_object_id = json::trimmed(object, key("target_parent_object_id"));
    i.target_kind = json::text(object, key("target_kind"));
    i.object_kind = json::text(object, key("object_kind"));
    i.transfer_kind = json::text(object, key("transfer_kind"));
    i.event_at_epoch = i64(object, "event_at_epoch");
    // The three byte values are read separately, and the delta is not computed from or compared
    // with the other two. If only the delta is sent, it stands beside a before and after of 0.
    i.bytes_delta = i64(object, "bytes_delta");
    i.bytes_before = i64(object, "bytes_before");
    i.bytes_after = i64(object, "bytes_after");
    i.is_transfer_activity = json::flag(object, key("is_transfer_activity"), false);
    i.display_target_name = json::text(object, key("display_target_name"));
    i.metadata_decrypted = json::flag(object, key("metadata_decrypted"), false);
    read_envelope(object, "has_encrypted_metadata", "encrypted_metadata",
                  &i.has_encrypted_metadata, &i.encrypted_metadata);
    return i;
}

std::vector<VaultActivityItem> vault_activity_items_from_json(const QJsonArray &array)
{
    return decode_list<VaultActivityItem>(array, vault_activity_item_from_json);
}

// Cannot fail. Callers pass an empty object when the record has no settings, and the result is
// then a full set of defaults, with human verification required and automatic expiry off.
VaultIntakeSettings vault_intake_settings_from_safe_json(const QJsonObject &object)
{
    VaultIntakeSettings s;
    s.instructions = json::text(object, key("instructions"));
    s.require_sender_note = json::flag(object, key("require_sender_note"), false);
    s.require_access_code = json::flag(object, key("require_access_code"), false);
    // Unlike the other flags here this one defaults to true, so leaving the key out does not
    // switch the check off.
    s.require_human_verification = json::flag(object, key("require_human_verification"), true);
    s.access_code_configured = json::flag(object, key("access_code_configured"), false);
    s.auto_expire = json::flag(object, key("auto_expire"), false);
    // The day count is filled in even when auto_expire is false, so the number alone does not mean
    // that expiry applies.
    s.expire_after_days = json::int32(object, key("expire_after_days"), 30);
    s.notify_on_upload = json::flag(object, key("notify_on_upload"), false);
    const QJsonArray targets = array_at(object, "notify_targets");
    s.notify_targets.reserve(static_cast<std::size_t>(targets.size()));
    // A target that is not a string becomes an empty string instead of being skipped, so count and
    // positions match the input. An array of "a", 5, "b" gives three items, the second one blank.
    for (const auto &t : targets)
        s.notify_targets.push_back(t.isString() ? t.toString() : QString());
    s.allow_directory_uploads = json::flag(object, key("allow_directory_uploads"), false);
    const QJsonValue limit = object.value(key("max_upload_size_bytes"));
    // A missing or null limit leaves the member as constructed. Other values are assigned, with 0
    // as the fallback when the number cannot be read.
    if (!limit.isUndefined() && !limit.isNull())
        s.max_upload_size_bytes = json::i64_vault_strict(limit, 0);
    return s;
}

std::optional<VaultIntakeManifest> vault_intake_manifest_from_json(const QJsonObject &object)
{
    VaultIntakeManifest m;
    m.vault_id = json::trimmed(object, key("vault_id"));
    if (m.vault_id.isEmpty())
        return std::nullopt;
    m.name = json::text(object, key("name"));
    m.status = json::text(object, key("status"));
    // Trimmed, unlike the name and status, so stray whitespace does not become part of the key
    // text. A blank key does not reject the manifest, so code that needs the key has to test for
    // it.
    m.vault_intake_public_key_b64 = json::trimmed(object, key("vault_intake_public_key_b64"));
    m.vault_intake_key_algorithm = json::int32(object, key("vault_intake_key_algorithm"), 0);
    m.settings = vault_intake_settings_from_safe_json(object_at(object, "settings"));
    return m;
}

// Returns a value even when vault_id is blank, because vault settings embed the branding and must
// still decode when that object is absent. Code that needs the id has to check it. has_logo is
// taken as sent and not derived from the logo URL or size.
VaultBranding vault_branding_from_json(const QJsonObject &object)
{
    VaultBranding b;
    b.vault_id = json::trimmed(object, key("vault_id"));
    b.branding_enabled = json::flag(object, key("branding_enabled"), false);
    b.branding_display_name = json::text(object, key("branding_display_name"));
    b.has_logo = json::flag(object, key("has_logo"), false);
    b.logo_url = json::text(object, key("logo_url"));
    b.logo_content_type = json::text(object, key("logo_content_type"));
    b.logo_size_label = json::text(object, key("logo_size_label"));
    b.logo_size_bytes = i64(object, "logo_size_bytes");
    b.logo_updated_at = json::text(object, key("logo_updated_at"));
    b.logo_updated_at_epoch = i64(object, "logo_updated_at_epoch");
    return b;
}

std::optional<VaultSettings> vault_settings_from_json(const QJsonObject &object)
{
    VaultSettings s;
    s.vault_id = json::trimmed(object, key("vault_id"));
    if (s.vault_id.isEmpty())
        return std::nullopt;
    s.display_name = json::text(object, key("display_name"));
    s.is_vault_intake = json::flag(object, key("is_vault_intake"), false);
    s.is_team_vault = json::flag(object, key("is_team_vault"), false);
    s.updated_at = json::text(object, key("updated_at"));
    // Together with the defaults below, a record that holds only a vault_id reads as versioning
    // on, one revision kept, 30 grace days and recovery material required.
    s.keep_revision_count = json::int32(object, key("keep_revision_count"), 1);
    s.versioning_enabled = json::flag(object, key("versioning_enabled"), true);
    s.soft_delete_grace_days = json::int32(object, key("soft_delete_grace_days"), 30);
    s.recovery_material_required = json::flag(object, key("recovery_material_required"), true);
    s.is_pending_delete = json::flag(object, key("is_pending_delete"), false);
    s.storage_billing_details_visible =
        json::flag(object, key("storage_billing_details_visible"), false);
    s.deleting_at = json::text(object, key("deleting_at"));
    s.fully_deleted_at = json::text(object, key("fully_deleted_at"));
    // If this object or the branding one is missing, its decoder receives an empty object and
    // yields defaults, so the settings record is not refused for lacking it.
    s.vault_intake_settings =
        vault_intake_settings_from_safe_json(object_at(object, "vault_intake_settings"));
    s.branding = vault_branding_from_json(object_at(object, "branding"));
    s.storage_current_size_label = json::text(object, key("storage_current_size_label"));
    s.storage_workspace_current_size_label =
        json::text(object, key("storage_workspace_current_size_label"));
    s.storage_included_size_label = json::text(object, key("storage_included_size_label"));
    s.storage_offering_label = json::text(object, key("storage_offering_label"));
    return s;
}

std::optional<VaultIntakeSummary> vault_intake_summary_from_json(const QJsonObject &object)
{
    VaultIntakeSummary s;
    // Keyed by "id", where the intake manifest uses "vault_id". An object with only one of these
    // keys decodes through one of the two functions and is refused by the other.
    s.id = json::trimmed(object, key("id"));
    if (s.id.isEmpty())
        return std::nullopt;
    s.name = json::text(object, key("name"));
    s.status = json::text(object, key("status"));
    s.route_label = json::text(object, key("route_label"));
    s.meta_label = json::text(object, key("meta_label"));
    s.public_url = json::text(object, key("public_url"));
    s.deleting_at = json::text(object, key("deleting_at"));
    s.settings = vault_intake_settings_from_safe_json(object_at(object, "settings"));
    return s;
}

std::vector<VaultIntakeSummary> vault_intake_summaries_from_json(const QJsonArray &array)
{
    return decode_list<VaultIntakeSummary>(array, vault_intake_summary_from_json);
}

} // namespace vorlen::desktop::vault
