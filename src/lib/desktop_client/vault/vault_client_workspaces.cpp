/*
 * Loads the list of vault workspaces and the unlock material for an account, a vault or a shared
 * folder, and turns the replies into structs. Each client method sends one direct_request, lets
 * compose_direct_reply check the reply against the expected JSON shape, and parses only if that
 * succeeds. List entries pass through workspace_from_json, which fills gaps with defaults, and
 * then through a filter that drops unusable ones. Two helpers work on finished workspaces: one
 * picks the folder to open, the other decides whether a refreshed workspace still stands for the
 * one that is open.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

// Shared by the three unlock calls. A blank wrap type asks for "passphrase"; other text is sent
// trimmed but otherwise unchecked.
QJsonObject unlock_body(const QString &wrap_type)
{
    const QString trimmed = wrap_type.trimmed();
    return QJsonObject{
        {QStringLiteral("wrap_type"), trimmed.isEmpty() ? QStringLiteral("passphrase") : trimmed}};
}

} // namespace

// Reads one entry without failing: a nested object that is missing or of another type becomes an
// empty QJsonObject, and its fields take their defaults. The order matters in places, because
// later fields use vault_id, workspace_type, is_shared_scope and the storage labels read before
// them.
VaultWorkspace workspace_from_json(const QJsonObject &o)
{
    VaultWorkspace w;
    const QJsonObject verification = o.value(QStringLiteral("verification_export")).toObject();
    w.verification_export_version
        = json_strict_int_or(verification, QStringLiteral("version"), 0);
    // Only version 1 of the export is supported. An entry with version 2 and "available": true
    // still ends up as not available.
    w.verification_export_available = w.verification_export_version == 1
        && json_bool_or(verification, QStringLiteral("available"), false);
    w.vault_id = json_plain_string(o, QStringLiteral("id")).trimmed();
    // The vault id is the fallback here, so it has to be read first.
    w.workspace_id = json_string_or(o, QStringLiteral("workspace_id"), w.vault_id).trimmed();
    w.name = json_string_or(o, QStringLiteral("display_name"),
                            json_plain_string(o, QStringLiteral("name")));
    w.label = json_plain_string(o, QStringLiteral("label"));
    w.kind_label = json_string_or(o, QStringLiteral("kind_label"), QStringLiteral("Vault"));
    w.scope_label = json_plain_string(o, QStringLiteral("scope_label"));
    w.secondary = json_plain_string(o, QStringLiteral("secondary"));
    w.team_id = json_plain_string(o, QStringLiteral("team_id"));
    w.workspace_type = json_plain_string(o, QStringLiteral("workspace_type"));
    w.metadata_privacy_mode = json_plain_string(o, QStringLiteral("metadata_privacy_mode"));
    w.root_object_id = json_plain_string(o, QStringLiteral("root_object_id"));
    w.scope_object_id = json_plain_string(o, QStringLiteral("scope_object_id"));
    w.authorization_generation = json_plain_string(o, QStringLiteral("authorization_generation"));
    // An invalid generation is treated like a missing one: the field becomes empty, which is what
    // workspaces_from_json tests to drop the entry.
    if (!w.authorization_generation.isEmpty()
        && !valid_vault_authorization_generation(w.authorization_generation))
        w.authorization_generation.clear();
    w.search_scope_object_id = json_plain_string(o, QStringLiteral("search_scope_object_id"));
    w.encrypted_names_enabled = json_bool_or(o, QStringLiteral("encrypted_names_enabled"), true);
    w.is_vault_intake = json_bool_or(o, QStringLiteral("is_vault_intake"), false);
    // Either the flag or the workspace type marks a shared folder, so "shared_folder" wins even
    // over an explicit false flag.
    w.is_shared_scope = json_bool_or(o, QStringLiteral("is_shared_scope"), false)
        || w.workspace_type == QLatin1String("shared_folder");
    // When the service does not say, a person's own vault is writable and a shared folder is
    // read-only. This needs is_shared_scope in its final form, so it has to stay below that
    // assignment.
    w.can_write = o.contains(QStringLiteral("can_write"))
        ? json_bool_or(o, QStringLiteral("can_write"), true)
        : !w.is_shared_scope;
    w.is_pending_delete = json_bool_or(o, QStringLiteral("is_pending_delete"), false);
    w.deleting_at = json_plain_string(o, QStringLiteral("deleting_at"));
    const QJsonObject metadata = o.value(QStringLiteral("encrypted_metadata")).toObject();
    // The flag lets callers tell an entry without metadata from one that has it; an empty object
    // counts as none.
    if (!metadata.isEmpty()) {
        w.has_encrypted_metadata = true;
        w.encrypted_metadata = encrypted_metadata_from_json(metadata);
    }
    const QJsonObject storage = o.value(QStringLiteral("storage")).toObject();
    w.storage_current_size_label = json_plain_string(storage, QStringLiteral("current_size_label"));
    w.storage_workspace_current_size_label
        = json_plain_string(storage, QStringLiteral("workspace_current_size_label"));
    // Without a size for the workspace itself, the general storage size is shown in its place.
    if (w.storage_workspace_current_size_label.isEmpty())
        w.storage_workspace_current_size_label = w.storage_current_size_label;
    // The key "can_view_billing_details" is consulted only as the fallback for
    // "billing_details_visible"; with neither present the details stay hidden.
    w.storage_billing_details_visible
        = json_bool_or(storage, QStringLiteral("billing_details_visible"),
                       json_bool_or(storage, QStringLiteral("can_view_billing_details"), false));
    w.storage_included_size_label
        = json_plain_string(storage, QStringLiteral("included_size_label"));
    w.storage_offering_label = json_plain_string(storage, QStringLiteral("offering_label"));
    // Last resort after display_name and name, kept at the end because the wording depends on
    // is_shared_scope.
    if (w.name.isEmpty())
        w.name = w.is_shared_scope ? QStringLiteral("Shared folder") : QStringLiteral("Vault");
    return w;
}

// Keeps the service's order and skips what it cannot use, so one bad entry does not cost the whole
// list. Three entries of which one is a plain string and one has no vault id give a list of one.
std::vector<VaultWorkspace> workspaces_from_json(const QJsonArray &array)
{
    std::vector<VaultWorkspace> workspaces;
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            continue;
        VaultWorkspace workspace = workspace_from_json(value.toObject());
        // A workspace without a usable generation could not act on its vault: leave it out.
        if (workspace.vault_id.isEmpty() || workspace.workspace_id.isEmpty()
            || workspace.authorization_generation.isEmpty())
            continue;
        workspaces.push_back(std::move(workspace));
    }
    return workspaces;
}

// A shared folder opens at its scope object, since that is the part of the vault being shared; a
// blank scope id, or an ordinary vault, falls back to the vault's root. The result can be empty
// when the root id is empty too.
QString vault_workspace_active_root_object_id(const VaultWorkspace &workspace)
{
    if (workspace.is_shared_scope) {
        const QString scope = workspace.scope_object_id.trimmed();
        if (!scope.isEmpty())
            return scope;
    }
    return workspace.root_object_id.trimmed();
}

// Compares only what decides where the user is: ids, scope and active root. Name, labels, sizes,
// can_write and the authorization generation may differ, so a renamed vault keeps its open view
// while a changed scope does not. Ids are trimmed on both sides so that stray blanks do not count
// as a change.
bool vault_workspace_preserves_active_open_context(const VaultWorkspace &current,
                                                   const VaultWorkspace &refreshed)
{
    return current.workspace_id.trimmed() == refreshed.workspace_id.trimmed()
        && current.vault_id.trimmed() == refreshed.vault_id.trimmed()
        && current.is_shared_scope == refreshed.is_shared_scope
        && vault_workspace_active_root_object_id(current)
        == vault_workspace_active_root_object_id(refreshed)
        && current.scope_object_id.trimmed() == refreshed.scope_object_id.trimmed()
        && current.search_scope_object_id.trimmed() == refreshed.search_scope_object_id.trimmed();
}

ListVaultWorkspacesResult VaultClient::list_workspaces()
{
    ListVaultWorkspacesResult result;
    const VaultReplyParts reply = direct_request(QStringLiteral("list_workspaces"), "GET",
                                                 request_url(QStringLiteral("/api/v1/vault/list")),
                                                 nullptr);
    // The list endpoint answers with a JSON array, so the array output is passed and the object
    // output is null. The unlock calls below do the reverse.
    QJsonArray array;
    if (compose_direct_reply(result, reply, VaultReplyShape::array,
                             QStringLiteral("Could not load Vault workspaces."), nullptr, &array))
        result.workspaces = workspaces_from_json(array);
    return result;
}

VaultUnlockMaterialResult VaultClient::unlock_material(const QString &wrap_type)
{
    VaultUnlockMaterialResult result;
    // Kept in a local variable because direct_request takes the body by pointer.
    const QJsonObject body = unlock_body(wrap_type);
    const VaultReplyParts reply = direct_request(
        QStringLiteral("unlock_material"), "POST",
        request_url(QStringLiteral("/api/v1/vault/unlock")), &body);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault unlock material."), &object,
                             nullptr))
        result.material = unlock_material_from_json(object);
    return result;
}

// Same result type and parser as unlock_material, but for one vault, whose id goes into the path.
VaultUnlockMaterialResult VaultClient::unlock_vault(const QString &vault_id,
                                                    const QString &wrap_type)
{
    VaultUnlockMaterialResult result;
    const QJsonObject body = unlock_body(wrap_type);
    const VaultReplyParts reply = direct_request(
        QStringLiteral("unlock_vault"), "POST",
        request_url(QStringLiteral("/api/v1/vaults/%1/unlock").arg(vault_path_segment(vault_id))),
        &body);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault unlock material."), &object,
                             nullptr))
        result.material = unlock_material_from_json(object);
    return result;
}

VaultScopeUnlockMaterialResult VaultClient::unlock_scope(const QString &vault_id,
                                                         const QString &scope_object_id,
                                                         const QString &wrap_type)
{
    VaultScopeUnlockMaterialResult result;
    const QJsonObject body = unlock_body(wrap_type);
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the first id
    // could not be mistaken for a placeholder. Both ids go through vault_path_segment before they
    // enter the URL.
    const VaultReplyParts reply = direct_request(
        QStringLiteral("unlock_scope"), "POST",
        request_url(QStringLiteral("/api/v1/vaults/%1/scopes/%2/unlock")
                        .arg(vault_path_segment(vault_id), vault_path_segment(scope_object_id))),
        &body);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load shared folder unlock material."),
                             &object, nullptr))
        result.material = scope_unlock_material_from_json(object);
    return result;
}

} // namespace vorlen::desktop::vault
