// Vault key material and unlock. Argon2id at 256 MiB is slow, so the user material is
// created once for the whole binary and only one test derives the password key again.

#include "desktop_client/vault/vault_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <optional>

namespace vorlen::desktop::vault {
namespace {

// A single space is a valid password; the recovery phrase keeps its surrounding spaces.
const QString kPassword = QStringLiteral(" ");
// The outer spaces are part of the secret: the same phrase trimmed must fail to unlock.
const QString kRecoveryPhrase = QStringLiteral("  amber cloud river stone  ");

// Holds one set of user keys for all tests of the suite and builds unlock materials from it. The
// builders return fresh copies, so a test may damage a field without disturbing the others; only
// the root directory key differs from test to test.
class VaultKeyMaterialTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. The result is stored before it is checked,
    // because created() dereferences the optional without testing it.
    static void SetUpTestSuite()
    {
        created_ = create_user_key_material(kPassword, kRecoveryPhrase);
        ASSERT_TRUE(created_->ok) << created_->error.toStdString();
    }

    // Valid only after SetUpTestSuite has filled the optional. The reference is const, so tests
    // change copies of the material and never the shared record.
    static const VaultUserKeyMaterialCreateResult &created() { return *created_; }

    // The unlock material the service would return for this user and a personal vault.
    static VaultUnlockMaterial personal_material(const Key32 &root_dir_key)
    {
        VaultUnlockMaterial m;
        m.umk_salt_b64 = created().umk_salt_b64;
        m.wrapped_umk_b64 = created().wrapped_umk_b64;
        m.access_key_algorithm = created().access_key_algorithm;
        m.wrapped_access_private_key_b64 = created().wrapped_access_private_key_b64;
        m.access_public_key_b64 = created().access_public_key_b64;
        // In a personal vault the root directory key is wrapped directly under the UMK. The team
        // builder replaces this field.
        m.wrapped_root_dir_key_b64 = wrap_vault_key_b64(created().umk, root_dir_key);
        return m;
    }

    // Differs from the personal material in the wrapped UMK and the wrap type, so it opens with
    // kRecoveryPhrase and not with kPassword. The UMK inside is the same, which is why the root
    // key wrap can stay.
    static VaultUnlockMaterial recovery_material(const Key32 &root_dir_key)
    {
        VaultUnlockMaterial m = personal_material(root_dir_key);
        m.wrap_type = QStringLiteral("recovery");
        m.wrapped_umk_b64 = created().wrapped_recovery_umk_b64;
        return m;
    }

    static VaultUnlockMaterial team_material(const Key32 &tmk, const Key32 &root_dir_key,
                                             const QString &sealed_tmk_b64)
    {
        VaultUnlockMaterial m = personal_material(root_dir_key);
        // Spaces and capitals are deliberate input: the vault must still be recognised as a team
        // vault, so the scope is compared after trimming and without regard to case.
        m.scope = QStringLiteral(" TEAM ");
        m.sealed_tmk_b64 = sealed_tmk_b64;
        // Overwrites the wrap made under the UMK. In a team vault the root key opens only with the
        // TMK, which itself has to come out of the grant first.
        m.wrapped_root_dir_key_b64 = wrap_vault_key_b64(tmk, root_dir_key);
        return m;
    }

    // Empty until SetUpTestSuite runs; inline lets the static member be defined inside the class.
    static inline std::optional<VaultUserKeyMaterialCreateResult> created_;
};

TEST_F(VaultKeyMaterialTest, CreatedRecordCarriesWrappedMaterialOnly)
{
    const auto &c = created();
    EXPECT_EQ(c.umk_wrap_algorithm, 1);
    EXPECT_EQ(c.access_key_algorithm, 2);
    // 1184 bytes is the size of an ML-KEM-768 public key, matching access key algorithm 2.
    EXPECT_EQ(c.access_public_key.size(), 1184u);
    EXPECT_EQ(c.umk_salt_b64.size(), 24);
    // A wrapped key is 72 bytes: a 24-byte XChaCha20 nonce, the 32-byte key and a 16-byte tag. In
    // base64 that is 72 / 3 * 4 = 96 characters.
    EXPECT_EQ(c.wrapped_umk_b64.size(), 96);
    EXPECT_EQ(c.wrapped_recovery_umk_b64.size(), 96);
    // Both texts wrap the same UMK, one for the password and one for the recovery phrase.
    EXPECT_NE(c.wrapped_umk_b64, c.wrapped_recovery_umk_b64);
    EXPECT_EQ(decode_vault_b64(c.access_public_key_b64), c.access_public_key);
}

TEST_F(VaultKeyMaterialTest, PassphraseAndRecoveryUnlockTheSameKeysAndAWrongPasswordFails)
{
    const Key32 root = generate_vault_file_key();
    // Both derivations at once: each is a full Argon2id pass over 256 MiB.
    auto wrong_password = std::async(std::launch::async, [&root] {
        // Two spaces must not pass for the valid single space. Capturing root by reference is
        // sound even if an ASSERT below leaves the test early: the future was declared after root,
        // so it is destroyed first, and the destructor of a future from std::async waits for the
        // task.
        return unlock_vault_keys(personal_material(root), QStringLiteral("  "),
                                 VaultSecretKind::passphrase);
    });
    const VaultUnlockedKeys by_password =
        unlock_vault_keys(personal_material(root), kPassword, VaultSecretKind::passphrase);
    ASSERT_TRUE(by_password.ok) << by_password.error.toStdString();
    EXPECT_EQ(by_password.umk, created().umk);
    EXPECT_EQ(by_password.root_dir_key, root);
    EXPECT_FALSE(by_password.is_team);
    EXPECT_EQ(by_password.access_key_algorithm, 2);

    // A different secret and a different wrap must lead to the same UMK, and from there to the
    // same root key.
    const VaultUnlockedKeys by_recovery =
        unlock_vault_keys(recovery_material(root), kRecoveryPhrase, VaultSecretKind::recovery);
    ASSERT_TRUE(by_recovery.ok) << by_recovery.error.toStdString();
    EXPECT_EQ(by_recovery.umk, by_password.umk);
    EXPECT_EQ(by_recovery.root_dir_key, root);

    const VaultUnlockedKeys wrong = wrong_password.get();
    EXPECT_FALSE(wrong.ok);
    // A wrong secret still derives a key; it is noticed only when the tag of the wrapped UMK does
    // not verify, hence a decrypt error and not one about the password.
    EXPECT_EQ(wrong.error, "xchacha unwrap decrypt failed");
}

TEST_F(VaultKeyMaterialTest, RecoveryPhraseMustMatchExactly)
{
    const Key32 root = generate_vault_file_key();
    // The first phrase lacks only the surrounding spaces, the second lacks whole words; both must
    // fail alike.
    for (const QString &phrase : {kRecoveryPhrase.trimmed(), QStringLiteral("amber cloud")}) {
        const auto r = unlock_user_key_material(recovery_material(root), phrase,
                                                VaultSecretKind::recovery);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "xchacha unwrap decrypt failed");
    }
    // The control for the loop: the same material opens when the phrase is exact, so the failures
    // above come from the phrase alone.
    const auto user = unlock_user_key_material(recovery_material(root), kRecoveryPhrase,
                                               VaultSecretKind::recovery);
    ASSERT_TRUE(user.ok);
    EXPECT_EQ(user.umk, created().umk);
    EXPECT_EQ(user.access_public_key, created().access_public_key);
}

TEST_F(VaultKeyMaterialTest, MissingOrDamagedInputGivesTheExactText)
{
    const Key32 root = generate_vault_file_key();
    // An empty password is refused, while the single space in kPassword is accepted, so the
    // password check does not trim.
    EXPECT_EQ(create_user_key_material(QString(), kRecoveryPhrase).error,
              "Vault password is required");
    // A phrase of spaces alone counts as missing, although the spaces around a real phrase are
    // kept.
    EXPECT_EQ(create_user_key_material(kPassword, QStringLiteral("   ")).error,
              "Recovery phrase is required");
    EXPECT_EQ(unlock_vault_keys(recovery_material(root), QString(), VaultSecretKind::recovery).error,
              "Vault secret is required");

    VaultUnlockMaterial truncated = recovery_material(root);
    // Four base64 characters are three bytes, so 96 characters become 92 and decode to 69 bytes
    // instead of 72.
    truncated.wrapped_umk_b64.chop(4);
    EXPECT_EQ(unlock_vault_keys(truncated, kRecoveryPhrase, VaultSecretKind::recovery).error,
              "vector must contain 72 bytes");
    VaultUnlockMaterial malformed = recovery_material(root);
    // None of these characters belongs to base64 and the decoder skips them, leaving zero bytes.
    // Malformed text is therefore reported by the same length check as truncated text.
    malformed.wrapped_umk_b64 = QStringLiteral("!!!");
    EXPECT_EQ(unlock_vault_keys(malformed, kRecoveryPhrase, VaultSecretKind::recovery).error,
              "vector must contain 72 bytes");

    VaultUnlockMaterial no_root = personal_material(root);
    no_root.wrapped_root_dir_key_b64.clear();
    // Starting from the UMK needs no secret and so no slow derivation, which keeps the checks on
    // later steps cheap.
    EXPECT_EQ(unlock_vault_keys_with_umk(no_root, created().umk).error,
              "Vault root directory key is missing");
    VaultUnlockMaterial no_public = recovery_material(root);
    no_public.access_public_key_b64.clear();
    EXPECT_EQ(unlock_user_key_material(no_public, kRecoveryPhrase, VaultSecretKind::recovery).error,
              "Vault access public key is missing");
}

// Follows the team chain: the UMK opens the access private key, that key opens the grant, the
// grant yields the TMK, and the TMK unwraps the root directory key. An error in any link keeps the
// root key from matching.
TEST_F(VaultKeyMaterialTest, TeamVaultOpensThroughItsMlKemGrant)
{
    const Key32 tmk = generate_vault_file_key();
    const Key32 root = generate_vault_file_key();
    const QString grant = seal_team_member_tmk_grant_b64(created().access_public_key, tmk);
    // 1160 bytes are the 1088-byte ML-KEM-768 ciphertext followed by a 72-byte wrapped key.
    EXPECT_EQ(decode_vault_b64(grant).size(), 1160u);
    // With an access key of algorithm 2, a grant algorithm of 0 must open the same grant as an
    // explicit 2.
    for (const int algorithm : {0, 2}) {
        VaultUnlockMaterial m = team_material(tmk, root, grant);
        m.tmk_wrap_algorithm = algorithm;
        const VaultUnlockedKeys keys = unlock_vault_keys_with_umk(m, created().umk);
        ASSERT_TRUE(keys.ok) << algorithm << ": " << keys.error.toStdString();
        EXPECT_TRUE(keys.is_team);
        EXPECT_EQ(keys.tmk, tmk);
        EXPECT_EQ(keys.root_dir_key, root);
    }
    // The unlock itself works through the recovery phrase as well.
    VaultUnlockMaterial by_phrase = team_material(tmk, root, grant);
    // The team builder starts from the password's wrap, which the phrase cannot open, so the
    // recovery wrap has to be put in. The wrap type stays at its default: the secret kind passed
    // to the call is enough.
    by_phrase.wrapped_umk_b64 = created().wrapped_recovery_umk_b64;
    const auto keys = unlock_vault_keys(by_phrase, kRecoveryPhrase, VaultSecretKind::recovery);
    ASSERT_TRUE(keys.ok);
    EXPECT_EQ(keys.root_dir_key, root);
}

TEST_F(VaultKeyMaterialTest, TeamGrantForAnotherMemberIsRefused)
{
    const Key32 tmk = generate_vault_file_key();
    // A second member with a key pair of its own, so the grant below is well formed and of the
    // right length, but sealed to someone else.
    const auto other = vorlen::vault::create_member_vault_enrollment_ml_kem_768(
        generate_vault_file_key());
    const VaultUnlockMaterial m = team_material(
        tmk, generate_vault_file_key(), seal_team_member_tmk_grant_b64(other.access_public_key, tmk));
    const VaultUnlockedKeys keys = unlock_vault_keys_with_umk(m, created().umk);
    EXPECT_FALSE(keys.ok);
    // ML-KEM decapsulation with the wrong private key reports no error; it gives a different
    // shared secret. The mismatch therefore surfaces only in the unwrap that follows.
    EXPECT_EQ(keys.error, "xchacha unwrap decrypt failed");

    // Grant algorithm 1 always takes the sealed-box path, which needs a 72-byte X25519 wrap.
    VaultUnlockMaterial legacy_flag = team_material(
        tmk, generate_vault_file_key(), seal_team_member_tmk_grant_b64(created().access_public_key, tmk));
    // The grant was sealed to this very member and only the number changes, so the refusal comes
    // from the path chosen and not from the key.
    legacy_flag.tmk_wrap_algorithm = 1;
    EXPECT_EQ(unlock_vault_keys_with_umk(legacy_flag, created().umk).error,
              "vector must contain 72 bytes");
}

TEST_F(VaultKeyMaterialTest, LegacySealedBoxMemberOpensItsGrant)
{
    // libsodium must be initialised before its functions are used. It returns 0 the first time and
    // 1 when already done, so both count as success.
    ASSERT_GE(sodium_init(), 0);
    const Key32 umk = generate_vault_file_key();
    Key32 public_key{};
    Key32 private_key{};
    crypto_box_keypair(public_key.data(), private_key.data());
    const Key32 tmk = generate_vault_file_key();
    // A sealed box adds 48 bytes, a 32-byte one-time public key and a 16-byte tag, to the 32-byte
    // TMK: 80 in total.
    vorlen::vault::SealedKey80 sealed{};
    ASSERT_EQ(crypto_box_seal(sealed.data(), tmk.data(), tmk.size(), public_key.data()), 0);
    const Key32 root = generate_vault_file_key();

    // A stored 0 stands for the legacy pair just as 1 does, and the result reports 1 for both.
    for (const int access_algorithm : {0, 1}) {
        // Built anew in each round, because the end of the loop body switches it to algorithm 2.
        VaultUnlockMaterial m;
        m.scope = QStringLiteral("team");
        m.access_key_algorithm = access_algorithm;
        m.access_public_key_b64 = encode_vault_b64(public_key);
        m.wrapped_access_private_key_b64 = wrap_vault_key_b64(umk, private_key);
        m.sealed_tmk_b64 = encode_vault_b64(sealed);
        m.wrapped_root_dir_key_b64 = wrap_vault_key_b64(tmk, root);
        const VaultUnlockedKeys keys = unlock_vault_keys_with_umk(m, umk);
        ASSERT_TRUE(keys.ok) << access_algorithm << ": " << keys.error.toStdString();
        EXPECT_EQ(keys.access_key_algorithm, 1);
        EXPECT_EQ(keys.root_dir_key, root);

        // The same 32-byte key declared as ML-KEM-768 is not taken for a legacy pair.
        m.access_key_algorithm = 2;
        m.tmk_wrap_algorithm = 2;
        const VaultUnlockedKeys as_pq = unlock_vault_keys_with_umk(m, umk);
        // The algorithm is reported even though the unlock fails, so a filled field in the result
        // does not mean success; ok must be read first.
        EXPECT_EQ(as_pq.access_key_algorithm, 2);
        EXPECT_FALSE(as_pq.ok);
    }
}

TEST_F(VaultKeyMaterialTest, VaultIntakeContext)
{
    const Key32 root = generate_vault_file_key();
    // The intake private key is wrapped under the UMK, so the unlock below needs no further secret
    // to recover it.
    const VaultIntakeCreateKeyMaterial intake = create_vault_intake_key_material(created().umk);
    EXPECT_EQ(intake.algorithm, 2);
    EXPECT_EQ(decode_vault_b64(intake.public_key_b64), intake.public_key);

    VaultUnlockMaterial m = personal_material(root);
    m.vault_intake_public_key_b64 = intake.public_key_b64;
    m.wrapped_vault_intake_private_key_b64 = intake.wrapped_private_key_b64;
    // The intake fields are present but the vault is not marked as an intake vault, so they must
    // be ignored and the intake context left empty.
    const VaultUnlockedKeys plain_vault = unlock_vault_keys_with_umk(m, created().umk);
    ASSERT_TRUE(plain_vault.ok);
    EXPECT_EQ(plain_vault.intake.algorithm, 0);
    EXPECT_TRUE(plain_vault.intake.private_key.empty());

    // Only this flag changes, so it alone decides whether the intake keys are opened.
    m.is_vault_intake = true;
    const VaultUnlockedKeys intake_vault = unlock_vault_keys_with_umk(m, created().umk);
    ASSERT_TRUE(intake_vault.ok) << intake_vault.error.toStdString();
    EXPECT_EQ(intake_vault.intake.algorithm, 2);
    EXPECT_EQ(intake_vault.intake.private_key, intake.private_key);
    EXPECT_EQ(intake_vault.intake.public_key, intake.public_key);

    // Missing intake material is an error only for a marked vault; the other tests unlock
    // materials that carry no intake fields at all.
    m.wrapped_vault_intake_private_key_b64.clear();
    EXPECT_EQ(unlock_vault_keys_with_umk(m, created().umk).error,
              "Vault Intake key material is missing");
}

TEST_F(VaultKeyMaterialTest, SharedFolderScopeKeys)
{
    const Key32 scope_key = generate_vault_file_key();
    const VaultUnlockMaterial m = personal_material(generate_vault_file_key());
    VaultScopeUnlockMaterial scope;
    // A scope key is sealed to the member in the same form as a team grant, so the same access
    // private key opens it.
    scope.wrapped_scope_key_b64 = seal_team_member_tmk_grant_b64(created().access_public_key, scope_key);
    const VaultUnlockedKeys keys = unlock_shared_scope_keys_with_umk(m, scope, created().umk);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    // The scope key takes the place of the root directory key, and the vault's own root key in the
    // material is not what comes back. No team is involved, so the TMK stays zero.
    EXPECT_EQ(keys.root_dir_key, scope_key);
    EXPECT_FALSE(keys.is_team);
    EXPECT_EQ(keys.tmk, Key32{});

    // Capitals and outer spaces must not matter. This mode needs the full vault's keys, so the
    // shared-folder unlock declines it.
    scope.scope_key_wrap_mode = QStringLiteral("  Root_Dir_Key_XChaCha ");
    EXPECT_EQ(unlock_shared_scope_keys_with_umk(m, scope, created().umk).error,
              "Full Vault key material is required for this shared folder.");
    // The unsupported mode is still set, yet the missing key is what gets reported, so that check
    // comes first.
    scope.wrapped_scope_key_b64.clear();
    EXPECT_EQ(unlock_shared_scope_keys_with_umk(m, scope, created().umk).error,
              "Shared folder key material is missing");
}

TEST_F(VaultKeyMaterialTest, DownloadFileKeyUnwrapByWrapMode)
{
    const Key32 root = generate_vault_file_key();
    const Key32 file_key = generate_vault_file_key();
    const VaultIntakeCreateKeyMaterial created_intake = create_vault_intake_key_material(created().umk);
    VaultIntakeKeyContext intake;
    intake.private_key = created_intake.private_key;
    intake.public_key = created_intake.public_key;
    intake.algorithm = 2;
    // One file key is wrapped twice, under the root key and to the intake public key, so every
    // successful row can be compared with the same value.
    const QString wrapped = wrap_vault_file_key_b64(root, file_key);
    const QString sealed = seal_vault_key_for_vault_intake_b64(intake.public_key, file_key);

    // A null error marks a row that must open; otherwise it is the exact text to be thrown.
    struct Case { const char *mode; int version; int algorithm; bool use_sealed; const char *error; };
    // With an empty mode the version chooses: 1 uses the root key, 2 is the refused legacy box, 3
    // is the intake wrap. A mode that is given outranks the version, so "scope_key_xchacha" opens
    // despite version 5, and the sealed-box mode is refused despite version 1. Both spellings of
    // the ML-KEM mode reach the intake path, where algorithm 0 (with version 3) and 2 pass but 1
    // does not.
    const Case cases[] = {
        {"", 1, 0, false, nullptr},
        {"ROOT_dir_key_xchacha20poly1305 ", 1, 0, false, nullptr},
        {"scope_key_xchacha", 5, 0, false, nullptr},
        {"", 2, 0, false,
         "Legacy Vault Intake sealed-box downloads are not supported by the desktop app."},
        {"vault_intake_sealed_box", 1, 0, false,
         "Legacy Vault Intake sealed-box downloads are not supported by the desktop app."},
        {"", 3, 0, true, nullptr},
        {"vault_intake_ml_kem_768_xchacha20poly1305", 1, 2, true, nullptr},
        {"vault_intake_mlkem_768_xchacha20poly1305", 1, 1, true,
         "Vault Intake file key is not wrapped for ML-KEM-768."},
        {"sealed_for_someone_else", 1, 0, false,
         "This Vault file key wrap is not supported by the desktop app yet."},
    };
    for (const Case &c : cases) {
        const QString text = c.use_sealed ? sealed : wrapped;
        try {
            const Key32 opened = unwrap_vault_download_file_key(
                root, intake, VaultFileKeyWrapMode(QString::fromLatin1(c.mode)),
                VaultKeyWrapVersion(c.version), VaultIntakeKeyAlgorithm(c.algorithm),
                VaultWrappedFileKeyB64(text));
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.mode;
            EXPECT_EQ(opened, file_key) << c.mode;
        } catch (const std::exception &e) {
            // Stops before the string comparison when the row expected success, and prints the
            // text that was thrown.
            ASSERT_NE(c.error, nullptr) << c.mode << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.mode;
        }
    }
    try {
        (void)unwrap_vault_download_file_key(root, VaultIntakeKeyContext{}, VaultFileKeyWrapMode({}),
                                             VaultKeyWrapVersion(3), VaultIntakeKeyAlgorithm(0),
                                             VaultWrappedFileKeyB64(sealed));
        // Needed because a call that returns normally would otherwise let the test pass without
        // checking anything.
        FAIL() << "an intake download opened without the intake key";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Vault Intake private key is unavailable for this download.");
    }
}

} // namespace
} // namespace vorlen::desktop::vault
