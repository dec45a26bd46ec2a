// Vault key material and unlock, and the file-key operations that involve Vault Intake keys.

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_crypto_internal.h"

namespace vorlen::desktop::vault {

using namespace vorlen::vault;
using detail::bytes_view;
using detail::fail;
using detail::guarded_result;

namespace {

constexpr int kMlKem768PublicKeyBytes = 1184;
constexpr int kLegacyAccessPublicKeyBytes = 32;
constexpr int kLegacySealedGrantBytes = 80;

// Argon2id cost of the vault password, the same for creating and unlocking.
constexpr std::uint64_t kArgon2idOpsLimit = kVaultArgon2idOpsLimit;
constexpr std::size_t kArgon2idMemLimit = kVaultArgon2idMemLimit;
// Pins the shared constants to 3 passes and 256 MiB. Another cost would derive another key from
// the same password and salt, and master keys wrapped under the old cost would no longer open.
static_assert(kArgon2idOpsLimit == 3 && kArgon2idMemLimit == 268435456);

// A declared 1 or 2 is taken as it is. Any other value is settled by length: a 32-byte key means
// 1, and every other length, an empty key included, means 2.
int resolved_access_key_algorithm(int declared, const Bytes &public_key)
{
    if (declared == 1 || declared == 2)
        return declared;
    return public_key.size() == kLegacyAccessPublicKeyBytes ? 1 : 2;
}

// The password is hashed as its UTF-8 bytes without trimming, so a leading or trailing blank is
// part of it both when the key is created and when it is opened.
Key32 derive_passphrase_kek(const QString &password, const Array16 &salt)
{
    const QByteArray utf8 = password.toUtf8();
    return derive_passphrase_kek_argon2id(bytes_view(utf8), salt, kArgon2idOpsLimit,
                                          kArgon2idMemLimit);
}

// Unwraps the user master key with a key derived from the typed secret. Both kinds read the
// wrapped key from `wrapped_umk_b64`, so for recovery that field has to hold the copy wrapped
// under the recovery phrase. The salt is decoded for a password only; the recovery derivation
// takes none.
Key32 open_umk(const VaultUnlockMaterial &material, const QString &secret, VaultSecretKind kind)
{
    if (secret.isEmpty())
        fail("Vault secret is required");
    const WrappedKey72 wrapped = to_array72(decode_vault_b64(material.wrapped_umk_b64));
    const QByteArray utf8 = secret.toUtf8();
    const detail::ScopedKey unwrapping_key(
        kind == VaultSecretKind::recovery
            ? derive_recovery_wrap_key(bytes_view(utf8))
            : derive_passphrase_kek(secret, to_array16(decode_vault_b64(material.umk_salt_b64))));
    return unwrap_key_xchacha20poly1305(unwrapping_key.get(), wrapped);
}

// A key sealed to the member's access key pair: the TMK of a team vault or a shared
// folder's scope key. Old members still hold X25519 pairs and 80-byte sealed boxes.
Key32 open_member_grant(const Key32 &umk, const VaultUnlockMaterial &material,
                        const Bytes &grant, int grant_algorithm)
{
    const Bytes wrapped_private = decode_vault_b64(material.wrapped_access_private_key_b64);
    const Bytes public_key = decode_vault_b64(material.access_public_key_b64);
    // One sign of the old format, in the key pair or in the grant, is enough to take the old path.
    // The grant's declared algorithm decides when it is 1 or 2, otherwise its length does: 80
    // bytes means old. A new 1184-byte public key with an 80-byte grant therefore goes the old way
    // and stops at a length conversion instead of being tried with ML-KEM.
    const bool legacy_pair =
        resolved_access_key_algorithm(material.access_key_algorithm, public_key) == 1;
    const bool legacy_grant = (grant_algorithm == 1 || grant_algorithm == 2)
                                  ? grant_algorithm == 1
                                  : grant.size() == kLegacySealedGrantBytes;
    if (legacy_pair || legacy_grant) {
        // Converted one by one so that a wrong length always names the first bad field.
        const WrappedKey72 legacy_private = to_array72(wrapped_private);
        const Key32 legacy_public = to_array32(public_key);
        const SealedKey80 legacy_grant_box = to_array80(grant);
        return open_team_member_tmk_grant(umk, legacy_private, legacy_public, legacy_grant_box);
    }
    return open_team_member_tmk_grant_ml_kem_768(umk, wrapped_private, public_key, grant);
}

// Opens the intake's private key with the key that also protects the root directory key: the user
// master key in a personal vault, the TMK in a team vault. A vault without an intake gives an
// empty context and no error; code that needs the private key checks for it later.
VaultIntakeKeyContext open_intake_context(const VaultUnlockMaterial &material,
                                          const Key32 &protecting_key)
{
    VaultIntakeKeyContext context;
    if (!material.is_vault_intake)
        return context;
    const Bytes wrapped_private = decode_vault_b64(material.wrapped_vault_intake_private_key_b64);
    const Bytes public_key = decode_vault_b64(material.vault_intake_public_key_b64);
    if (wrapped_private.empty() || public_key.empty())
        fail("Vault Intake key material is missing");
    context.private_key = unwrap_access_private_key_with_umk_blob(protecting_key, wrapped_private);
    context.public_key = public_key;
    // 0 means that no algorithm was declared. Then a public key of 1184 bytes gives 2 and any
    // other length gives 1.
    context.algorithm = material.vault_intake_key_algorithm != 0
                            ? material.vault_intake_key_algorithm
                            : (public_key.size() == kMlKem768PublicKeyBytes ? 2 : 1);
    return context;
}

// Leaves `algorithm` untouched when there is no public key. Whether that is an error is up to the
// caller: unlock_user_key_material refuses it, while the vault and shared folder unlocks carry on.
void fill_access_public_key(const VaultUnlockMaterial &material, Bytes &public_key,
                            int &algorithm)
{
    public_key = decode_vault_b64(material.access_public_key_b64);
    if (!public_key.empty())
        algorithm = resolved_access_key_algorithm(material.access_key_algorithm, public_key);
}

// Blanks and case are ignored, so " Team " counts. Every other text, an empty one included, is
// handled as a personal vault.
bool scope_is_team(const QString &scope)
{
    return scope.trimmed().compare(QLatin1String("team"), Qt::CaseInsensitive) == 0;
}

} // namespace

// ---- key material and unlock ----

VaultUserKeyMaterialCreateResult create_user_key_material(const QString &password,
                                                          const QString &recovery_phrase)
{
    // Makes everything a new user has to store: one random master key wrapped twice, once under
    // the password and once under the recovery phrase, and an access key pair whose private half
    // is wrapped under the master key. Either secret leads to the same master key, so the key pair
    // does not depend on which one is used.
    return guarded_result<VaultUserKeyMaterialCreateResult>(
        QStringLiteral("Could not create Vault unlock material."), [&](auto &r) {
            if (password.isEmpty())
                fail("Vault password is required");
            // Trimming here only refuses a phrase made of blanks; the trimmed text is not what the
            // key is derived from.
            if (recovery_phrase.trimmed().isEmpty())
                fail("Recovery phrase is required");
            const Array16 salt = random_salt_16();
            r.umk = generate_random_key_32();
            const detail::ScopedKey kek(derive_passphrase_kek(password, salt));
            // The phrase is used exactly as typed: unlocking needs the same spaces.
            const QByteArray phrase = recovery_phrase.toUtf8();
            const detail::ScopedKey recovery_key(derive_recovery_wrap_key(bytes_view(phrase)));
            const MemberVaultEnrollmentPq enrollment =
                create_member_vault_enrollment_ml_kem_768(r.umk);

            r.umk_salt_b64 = encode_vault_b64(salt);
            r.wrapped_umk_b64 = encode_vault_b64(wrap_key_xchacha20poly1305(kek.get(), r.umk));
            r.wrapped_recovery_umk_b64 = encode_vault_b64(wrap_key_xchacha20poly1305(recovery_key.get(), r.umk));
            r.wrapped_access_private_key_b64 = encode_vault_b64(enrollment.wrapped_access_private_key);
            r.access_public_key_b64 = encode_vault_b64(enrollment.access_public_key);
            r.access_public_key = enrollment.access_public_key;
            r.umk_wrap_algorithm = 1;
            r.access_key_algorithm = enrollment.access_key_algorithm;
            // Set last, so that a step that fails before it does not leave a result marked as
            // good.
            r.ok = true;
        });
}

VaultUnlockedKeys unlock_vault_keys(const VaultUnlockMaterial &material, const QString &secret,
                                    VaultSecretKind kind)
{
    // Works in two stages. The first opens only the master key, and its result is returned just
    // for a failure such as a wrong secret; on success it carries no keys. The second stage fills
    // the full set through the same function that serves callers who already hold the master key.
    Key32 umk{};
    VaultUnlockedKeys failed = guarded_result<VaultUnlockedKeys>(
        QStringLiteral("Could not unlock Vault key material."),
        [&](auto &r) {
            umk = open_umk(material, secret, kind);
            r.ok = true;
        });
    if (!failed.ok)
        return failed;
    return unlock_vault_keys_with_umk(material, umk);
}

// Stops at the master key and the public access key. No root directory key, TMK or intake key is
// opened, so it also works on material that holds none of them.
VaultUnlockedUserMaterial unlock_user_key_material(const VaultUnlockMaterial &material,
                                                   const QString &secret, VaultSecretKind kind)
{
    return guarded_result<VaultUnlockedUserMaterial>(
        QStringLiteral("Could not unlock Vault key material."), [&](auto &r) {
            r.umk = open_umk(material, secret, kind);
            fill_access_public_key(material, r.access_public_key, r.access_key_algorithm);
            // Unlike the full vault unlock, this result is not accepted without the public key.
            if (r.access_public_key.empty())
                fail("Vault access public key is missing");
            r.ok = true;
        });
}

// Follows the chain of keys from the master key down: for a team the master key opens the member's
// TMK grant, and then the master key or the TMK opens the root directory key and the intake key.
VaultUnlockedKeys unlock_vault_keys_with_umk(const VaultUnlockMaterial &material,
                                             const Key32 &umk)
{
    return guarded_result<VaultUnlockedKeys>(
        QStringLiteral("Could not unlock Vault key material."), [&](auto &r) {
            r.umk = umk;
            fill_access_public_key(material, r.access_public_key, r.access_key_algorithm);
            const Bytes wrapped_root = decode_vault_b64(material.wrapped_root_dir_key_b64);
            // Checked before the grant is opened, so missing root material is reported as such and
            // not as a grant error.
            if (wrapped_root.empty())
                fail("Vault root directory key is missing");
            Key32 protecting_key = umk;
            if (scope_is_team(material.scope)) {
                r.tmk = open_member_grant(umk, material, decode_vault_b64(material.sealed_tmk_b64),
                                          material.tmk_wrap_algorithm);
                r.is_team = true;
                // From here on the TMK replaces the master key. Opening a team's root directory
                // key or intake key with the master key would fail authentication.
                protecting_key = r.tmk;
            }
            r.root_dir_key = unwrap_key_xchacha20poly1305(protecting_key, to_array72(wrapped_root));
            r.intake = open_intake_context(material, protecting_key);
            r.ok = true;
        });
}

// Unlocks one shared folder for a member. The scope key is returned in `root_dir_key`, so code
// that takes a root directory key can work on the folder in the same way; no TMK and no intake
// context are set.
VaultUnlockedKeys unlock_shared_scope_keys_with_umk(const VaultUnlockMaterial &material,
                                                    const VaultScopeUnlockMaterial &scope_material,
                                                    const Key32 &umk)
{
    return guarded_result<VaultUnlockedKeys>(
        QStringLiteral("Could not unlock shared folder key material."), [&](auto &r) {
            r.umk = umk;
            fill_access_public_key(material, r.access_public_key, r.access_key_algorithm);
            const Bytes wrapped_scope = decode_vault_b64(scope_material.wrapped_scope_key_b64);
            if (wrapped_scope.empty())
                fail("Shared folder key material is missing");
            // In this mode the scope key is wrapped under the root directory key, which cannot be
            // reached from the master key and the scope material alone. It is refused before the
            // bytes are misread as a member grant.
            if (scope_material.scope_key_wrap_mode.trimmed().compare(
                    QLatin1String("root_dir_key_xchacha"), Qt::CaseInsensitive)
                == 0)
                fail("Full Vault key material is required for this shared folder.");
            r.root_dir_key =
                open_member_grant(umk, material, wrapped_scope, scope_material.wrap_algorithm);
            r.ok = true;
        });
}

// Reuses the member enrollment with the protecting key in the master key's place, so the wrapped
// private key has the form that open_intake_context unwraps. The caller must pass the key that
// will protect the vault later: the TMK for a team, otherwise the master key. Errors go to the
// caller as exceptions, since there is no guard here.
VaultIntakeCreateKeyMaterial create_vault_intake_key_material(const Key32 &protecting_key)
{
    const MemberVaultEnrollmentPq enrollment =
        create_member_vault_enrollment_ml_kem_768(protecting_key);
    VaultIntakeCreateKeyMaterial material;
    material.public_key_b64 = encode_vault_b64(enrollment.access_public_key);
    material.wrapped_private_key_b64 = encode_vault_b64(enrollment.wrapped_access_private_key);
    material.algorithm = enrollment.access_key_algorithm;
    material.public_key = enrollment.access_public_key;
    // The enrollment hands out the private key only in wrapped form, so it is unwrapped again to
    // let the new intake be used without another unlock.
    material.private_key =
        unwrap_access_private_key_with_umk_blob(protecting_key, enrollment.wrapped_access_private_key);
    return material;
}

// Produces ML-KEM-768 grants only, the kind that open_member_grant opens on its second path. A
// member who still has a 32-byte X25519 public key cannot be given one.
QString seal_team_member_tmk_grant_b64(const Bytes &member_public_key, const Key32 &tmk)
{
    return encode_vault_b64(create_team_member_tmk_grant_ml_kem_768(tmk, member_public_key));
}

QString seal_vault_key_for_vault_intake_b64(const Bytes &intake_public_key, const Key32 &key)
{
    return encode_vault_b64(seal_key_to_ml_kem_768_public_key(intake_public_key, key));
}

Key32 unwrap_vault_download_file_key(const Key32 &key, const VaultIntakeKeyContext &intake_context,
                                     const VaultFileKeyWrapMode &wrap_mode,
                                     VaultKeyWrapVersion key_wrap_version,
                                     VaultIntakeKeyAlgorithm intake_key_algorithm,
                                     const VaultWrappedFileKeyB64 &wrapped_file_key)
{
    // Picks the unwrapping by mode name first and by version where the name does not settle it.
    // The order matters: a named root or scope mode uses `key` even with version 2 or 3, while an
    // empty mode uses it only below version 2. An empty mode with version 3 goes to the ML-KEM
    // branch.
    const QString mode = wrap_mode.value.trimmed().toLower();
    const int version = key_wrap_version.value;
    if (mode == QLatin1String("root_dir_key_xchacha20poly1305")
        || mode == QLatin1String("root_dir_key_xchacha")
        || mode == QLatin1String("scope_key_xchacha20poly1305")
        || mode == QLatin1String("scope_key_xchacha") || (mode.isEmpty() && version < 2))
        return unwrap_vault_key_b64(key, wrapped_file_key.value);
    if (mode == QLatin1String("vault_intake_sealed_box") || version == 2)
        fail("Legacy Vault Intake sealed-box downloads are not supported by the desktop app.");
    if (mode == QLatin1String("vault_intake_ml_kem_768_xchacha20poly1305")
        || mode == QLatin1String("vault_intake_mlkem_768_xchacha20poly1305") || version == 3) {
        // The file's own algorithm overrides the one of the intake context. If both are 0 the file
        // is still tried as ML-KEM-768; only a declared value other than 2 is refused.
        const int algorithm =
            intake_key_algorithm.value != 0 ? intake_key_algorithm.value : intake_context.algorithm;
        if (algorithm != 0 && algorithm != 2)
            fail("Vault Intake file key is not wrapped for ML-KEM-768.");
        if (intake_context.private_key.empty())
            fail("Vault Intake private key is unavailable for this download.");
        return unseal_key_with_ml_kem_768_private_key(intake_context.private_key,
                                                      decode_vault_b64(wrapped_file_key.value));
    }
    // Reached for example by an unknown mode name with version 1: the low version helps only when
    // the mode is empty.
    fail("This Vault file key wrap is not supported by the desktop app yet.");
}

} // namespace vorlen::desktop::vault
