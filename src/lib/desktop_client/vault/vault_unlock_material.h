#pragma once

#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>

namespace vorlen::desktop::vault {

// A vault's wrapped key material for the signed-in user, as the unlock endpoints return it.
// Nothing here is a key in the clear: every key field is wrapped or public.
struct VaultUnlockMaterial
{
    QString vault_id;
    QString scope = QStringLiteral("private");
    QString wrap_type = QStringLiteral("passphrase");
    int key_version = 1;
    int wrap_version = 1;
    int umk_wrap_algorithm = 1;
    int access_key_algorithm = 0;
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    int root_dir_key_wrap_version = 1;
    QString wrapped_root_dir_key_b64;
    int tmk_version = 0;
    int tmk_wrap_algorithm = 0;
    QString sealed_tmk_b64;
    bool has_vault_context = false;
    bool is_vault_intake = false;
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    int vault_intake_key_algorithm = 0;
};

// The wrapped key of one shared folder ("scope") of a vault.
struct VaultScopeUnlockMaterial
{
    QString vault_id;
    QString scope_object_id;
    QString scope_key_wrap_mode;
    int scope_key_version = 1;
    int wrap_algorithm = 0;
    QString wrapped_scope_key_b64;
};

struct VaultUnlockMaterialResult : VaultResultHeader
{
    VaultUnlockMaterial material;
};

struct VaultScopeUnlockMaterialResult : VaultResultHeader
{
    VaultScopeUnlockMaterial material;
};

// Lenient readers of the unlock replies: missing or mistyped keys keep their defaults.
VaultUnlockMaterial unlock_material_from_json(const QJsonObject &object);
VaultScopeUnlockMaterial scope_unlock_material_from_json(const QJsonObject &object);

} // namespace vorlen::desktop::vault
