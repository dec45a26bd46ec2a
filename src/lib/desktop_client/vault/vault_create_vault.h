#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QString>

namespace vorlen::desktop::vault {

// A new personal, team or Vault Intake vault. Every key in it is already wrapped, sealed or
// public: the client's cryptography made them, the service only stores them.
struct VaultCreateVaultRequest
{
    QString name;
    QString display_name;
    QString team_id; // empty: a personal vault
    bool is_vault_intake = false;
    QString metadata_privacy_mode = QStringLiteral("encrypted_names_v1");
    bool encrypted_names_enabled = true;
    VaultEncryptedMetadata encrypted_metadata; // the root folder's
    QString name_lookup_token_b64;
    // The user key material group: sent only for an account without key material.
    int umk_wrap_algorithm = 1;
    QString umk_salt_b64;
    QString wrapped_umk_b64;
    QString wrapped_recovery_umk_b64;
    QString wrapped_access_private_key_b64;
    QString access_public_key_b64;
    int access_key_algorithm = 2;
    int root_dir_key_wrap_version = 1;
    QString wrapped_root_dir_key_b64;
    // The team group: sent only with a team id.
    QString sealed_tmk_b64;
    QString owner_sealed_tmk_b64;
    int tmk_version = 1;
    int tmk_wrap_algorithm = 2;
    // The intake group: sent only for a Vault Intake vault.
    QString vault_intake_public_key_b64;
    QString wrapped_vault_intake_private_key_b64;
    int vault_intake_key_algorithm = 2;
    bool has_vault_intake_settings = false;
    VaultIntakeSettings vault_intake_settings;
    QString vault_intake_access_code;
};

struct VaultCreateVaultResult : VaultResultHeader
{
    QString vault_id;
    QString display_name;
    QString root_object_id;
    QString team_id;
    bool is_vault_intake = false;
    bool encrypted_names_enabled = true;
};

// Deleting a vault at once or after its grace period; the second factor when the account has
// one: a six-digit code goes in `code`, anything else in `recovery_code`.
struct VaultDeleteVaultRequest
{
    bool delete_now = false;
    QString code;
    QString recovery_code;
};

} // namespace vorlen::desktop::vault
