/*
 * Builds the JSON for creating and deleting vaults and sends those requests, together with the
 * restore request, to the vault service. Creation runs in three steps: the request struct becomes
 * a JSON body, send_for_object posts it, and a successful reply object is copied into the result.
 * Delete and restore go through send_mutation instead and return its result directly. The
 * converters hold no state, and text is trimmed before it is tested for emptiness, so a field of
 * blanks counts as not given.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonValue>

namespace vorlen::desktop::vault {

// Builds the body in layers: a base that is sent for each vault, then the key material, team and
// intake groups, each added only when its condition holds. A group that does not apply leaves its
// keys out entirely instead of sending them empty.
QJsonObject create_vault_to_json(const VaultCreateVaultRequest &r)
{
    const QString name = r.name.trimmed();
    const QString display_name = r.display_name.trimmed();
    const QString mode = r.metadata_privacy_mode.trimmed();
    // Blank optional text gets a default here: name "Work" with a blank display_name sends "Work"
    // for both, and a blank privacy mode is sent as "encrypted_names_v1".
    QJsonObject o{
        {QStringLiteral("name"), name},
        {QStringLiteral("display_name"), display_name.isEmpty() ? name : display_name},
        {QStringLiteral("is_vault_intake"), r.is_vault_intake},
        {QStringLiteral("metadata_privacy_mode"),
         mode.isEmpty() ? QStringLiteral("encrypted_names_v1") : mode},
        {QStringLiteral("encrypted_names_enabled"), r.encrypted_names_enabled},
        {QStringLiteral("encrypted_metadata"), vault_encrypted_metadata_to_json(r.encrypted_metadata)},
        {QStringLiteral("name_lookup_token_b64"), r.name_lookup_token_b64.trimmed()},
        {QStringLiteral("root_dir_key_wrap_version"), r.root_dir_key_wrap_version},
        {QStringLiteral("wrapped_root_dir_key_b64"), r.wrapped_root_dir_key_b64.trimmed()},
    };
    // An account that already has key material sends none, so it is never replaced by accident.
    const bool user_key_material = !r.wrapped_umk_b64.trimmed().isEmpty()
        || !r.wrapped_recovery_umk_b64.trimmed().isEmpty() || !r.umk_salt_b64.trimmed().isEmpty()
        || !r.wrapped_access_private_key_b64.trimmed().isEmpty()
        || !r.access_public_key_b64.trimmed().isEmpty();
    // One non-blank field among the five is enough to send the whole group, so a lone salt also
    // sends the other four keys as empty strings. The two algorithm numbers are not part of the
    // test because their defaults are non-zero and would make it true each time.
    if (user_key_material) {
        o.insert(QStringLiteral("umk_wrap_algorithm"), r.umk_wrap_algorithm);
        o.insert(QStringLiteral("umk_salt_b64"), r.umk_salt_b64.trimmed());
        o.insert(QStringLiteral("wrapped_umk_b64"), r.wrapped_umk_b64.trimmed());
        o.insert(QStringLiteral("wrapped_recovery_umk_b64"), r.wrapped_recovery_umk_b64.trimmed());
        o.insert(QStringLiteral("wrapped_access_private_key_b64"),
                 r.wrapped_access_private_key_b64.trimmed());
        o.insert(QStringLiteral("access_public_key_b64"), r.access_public_key_b64.trimmed());
        o.insert(QStringLiteral("access_key_algorithm"), r.access_key_algorithm);
    }
    const QString team_id = r.team_id.trimmed();
    // The team keys depend on the trimmed id, so a team_id of blanks creates a personal vault and
    // any sealed team key in the request stays unsent.
    if (!team_id.isEmpty()) {
        o.insert(QStringLiteral("team_id"), team_id);
        o.insert(QStringLiteral("sealed_tmk_b64"), r.sealed_tmk_b64.trimmed());
        o.insert(QStringLiteral("tmk_version"), r.tmk_version);
        o.insert(QStringLiteral("tmk_wrap_algorithm"), r.tmk_wrap_algorithm);
        // Optional even for a team vault: without a value the key is absent, not an empty string.
        const QString owner_sealed = r.owner_sealed_tmk_b64.trimmed();
        if (!owner_sealed.isEmpty())
            o.insert(QStringLiteral("owner_sealed_tmk_b64"), owner_sealed);
    }
    if (r.is_vault_intake) {
        o.insert(QStringLiteral("vault_intake_public_key_b64"),
                 r.vault_intake_public_key_b64.trimmed());
        o.insert(QStringLiteral("wrapped_vault_intake_private_key_b64"),
                 r.wrapped_vault_intake_private_key_b64.trimmed());
        o.insert(QStringLiteral("vault_intake_key_algorithm"), r.vault_intake_key_algorithm);
        // The access code travels only inside the settings object, so it is not sent when
        // has_vault_intake_settings is false.
        if (r.has_vault_intake_settings)
            o.insert(QStringLiteral("vault_intake_settings"),
                     vault_intake_settings_to_json(r.vault_intake_settings,
                                                   r.vault_intake_access_code));
    }
    return o;
}

void fill_create_vault_from_json(VaultCreateVaultResult &result, const QJsonObject &o)
{
    // The id is looked up under "id" first and under "vault_id" second. Trimming comes before the
    // test so that an id made of blanks also falls through to the second key.
    result.vault_id = json_plain_string(o, QStringLiteral("id")).trimmed();
    if (result.vault_id.isEmpty())
        result.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    result.display_name = json_plain_string(o, QStringLiteral("display_name"));
    result.root_object_id = json_plain_string(o, QStringLiteral("root_object_id"));
    result.team_id = json_plain_string(o, QStringLiteral("team_id"));
    result.is_vault_intake = json_bool_or(o, QStringLiteral("is_vault_intake"), false);
    // A reply that does not carry the flag is read as having encrypted names, the same default as
    // in the result struct.
    result.encrypted_names_enabled = json_bool_or(o, QStringLiteral("encrypted_names_enabled"), true);
}

QJsonObject delete_vault_to_json(const VaultDeleteVaultRequest &r)
{
    QJsonObject o{{QStringLiteral("delete_now"), r.delete_now}};
    const QString code = r.code.trimmed();
    const QString recovery_code = r.recovery_code.trimmed();
    // Each factor is added only when given, so an account without a second factor sends just
    // delete_now.
    if (!code.isEmpty())
        o.insert(QStringLiteral("code"), code);
    if (!recovery_code.isEmpty())
        o.insert(QStringLiteral("recovery_code"), recovery_code);
    return o;
}

VaultCreateVaultResult VaultClient::create_vault(const VaultCreateVaultRequest &request)
{
    VaultCreateVaultResult result;
    QJsonObject object;
    // The object is read only after send_for_object reports success; otherwise the vault fields of
    // the result keep their defaults.
    if (send_for_object(result, QStringLiteral("create_vault"), QStringLiteral("/api/v1/vaults"),
                        create_vault_to_json(request), QStringLiteral("Could not create Vault."),
                        &object))
        fill_create_vault_from_json(result, object);
    return result;
}

VaultMutationResult VaultClient::delete_vault(const QString &vault_id,
                                              const VaultDeleteVaultRequest &request)
{
    // delete_now goes out in the body and also into the mutation description, so send_mutation can
    // tell an immediate deletion from a delayed one without parsing the JSON.
    return send_mutation({VaultMutationKind::delete_vault, vault_id, QString(), request.delete_now},
                         QStringLiteral("delete_vault"), QStringLiteral("DELETE"),
                         QStringLiteral("/api/v1/vaults/%1").arg(vault_path_segment(vault_id)),
                         delete_vault_to_json(request), QString());
}

// Takes only the vault id: the id is part of the path and the body is an empty object.
VaultMutationResult VaultClient::restore_vault(const QString &vault_id)
{
    return send_mutation(
        {VaultMutationKind::restore_vault, vault_id, QString(), false},
        QStringLiteral("restore_vault"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/restore").arg(vault_path_segment(vault_id)),
        QJsonObject(), QString());
}

} // namespace vorlen::desktop::vault
