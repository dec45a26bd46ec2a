/*
 * Reads the unlock replies into plain structs, one reader for a whole vault and one for a single
 * scope. Neither reader reports failure or checks that the fields fit together, so whoever uses
 * the material must check that the wrapped keys it needs are there.
 */
#include "desktop_client/vault/vault_unlock_material.h"

#include "desktop_client/vault/vault_json_readers.h"

namespace vorlen::desktop::vault {

VaultUnlockMaterial unlock_material_from_json(const QJsonObject &object)
{
    VaultUnlockMaterial m;
    m.vault_id = json_plain_string(object, QStringLiteral("vault_id"));
    // Passing the member's current value as the fallback keeps the defaults in one place, the
    // struct. An empty object therefore yields scope "private" and wrap type "passphrase".
    m.scope = json_string_or(object, QStringLiteral("scope"), m.scope);
    m.wrap_type = json_string_or(object, QStringLiteral("wrap_type"), m.wrap_type);
    m.key_version = json_int_or(object, QStringLiteral("key_version"), m.key_version);
    m.wrap_version = json_int_or(object, QStringLiteral("wrap_version"), m.wrap_version);
    m.umk_wrap_algorithm =
        json_int_or(object, QStringLiteral("umk_wrap_algorithm"), m.umk_wrap_algorithm);
    m.access_key_algorithm =
        json_int_or(object, QStringLiteral("access_key_algorithm"), m.access_key_algorithm);
    // The base64 fields are stored as text and not decoded here, so malformed base64 is not
    // noticed at this point.
    m.umk_salt_b64 = json_plain_string(object, QStringLiteral("umk_salt_b64"));
    m.wrapped_umk_b64 = json_plain_string(object, QStringLiteral("wrapped_umk_b64"));
    m.wrapped_access_private_key_b64 =
        json_plain_string(object, QStringLiteral("wrapped_access_private_key_b64"));
    m.access_public_key_b64 = json_plain_string(object, QStringLiteral("access_public_key_b64"));
    m.root_dir_key_wrap_version = json_int_or(object, QStringLiteral("root_dir_key_wrap_version"),
                                              m.root_dir_key_wrap_version);
    m.wrapped_root_dir_key_b64 =
        json_plain_string(object, QStringLiteral("wrapped_root_dir_key_b64"));
    m.tmk_version = json_int_or(object, QStringLiteral("tmk_version"), m.tmk_version);
    m.tmk_wrap_algorithm =
        json_int_or(object, QStringLiteral("tmk_wrap_algorithm"), m.tmk_wrap_algorithm);
    m.sealed_tmk_b64 = json_plain_string(object, QStringLiteral("sealed_tmk_b64"));
    // The fallback is derived from the wrapped root directory key, so that field must be read
    // before this line. Without the flag, a reply holding the key gives true and one lacking it
    // gives false; an explicit flag wins over both.
    m.has_vault_context = json_bool_or(object, QStringLiteral("has_vault_context"),
                                       !m.wrapped_root_dir_key_b64.isEmpty());
    m.is_vault_intake = json_bool_or(object, QStringLiteral("is_vault_intake"), false);
    m.vault_intake_public_key_b64 =
        json_plain_string(object, QStringLiteral("vault_intake_public_key_b64"));
    m.wrapped_vault_intake_private_key_b64 =
        json_plain_string(object, QStringLiteral("wrapped_vault_intake_private_key_b64"));
    m.vault_intake_key_algorithm = json_int_or(
        object, QStringLiteral("vault_intake_key_algorithm"), m.vault_intake_key_algorithm);
    return m;
}

// Works like the vault reader, but the wrap mode has no named default: when absent it is empty,
// while the key version falls back to 1 and the wrap algorithm to 0.
VaultScopeUnlockMaterial scope_unlock_material_from_json(const QJsonObject &object)
{
    VaultScopeUnlockMaterial m;
    m.vault_id = json_plain_string(object, QStringLiteral("vault_id"));
    m.scope_object_id = json_plain_string(object, QStringLiteral("scope_object_id"));
    m.scope_key_wrap_mode = json_plain_string(object, QStringLiteral("scope_key_wrap_mode"));
    m.scope_key_version =
        json_int_or(object, QStringLiteral("scope_key_version"), m.scope_key_version);
    m.wrap_algorithm = json_int_or(object, QStringLiteral("wrap_algorithm"), m.wrap_algorithm);
    m.wrapped_scope_key_b64 = json_plain_string(object, QStringLiteral("wrapped_scope_key_b64"));
    return m;
}

} // namespace vorlen::desktop::vault
