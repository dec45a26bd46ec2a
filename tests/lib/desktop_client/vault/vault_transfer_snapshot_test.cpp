/*
 * Pins the JSON form of a transfer snapshot and the helper functions that interpret its state and
 * errors. The encoder tests cover a default snapshot and enumerators out of range; the rest check
 * state groups and authorization failures against tables of expected results.
 */
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace {

TEST(VaultTransferSnapshot, DefaultJson)
{
    VaultTransferSnapshot snapshot;
    snapshot.finalize_upload_request_json = R"({"token":"x"})";
    const QJsonObject json = vault_transfer_snapshot_to_json(snapshot);
    // The exact count makes a new or dropped field fail here, so update it along with the encoder.
    EXPECT_EQ(json.size(), 33);
    EXPECT_FALSE(json.contains("finalize_upload_request_json"));
    EXPECT_EQ(json.value("direction").toString(), "upload");
    EXPECT_EQ(json.value("state").toString(), "queued");
    EXPECT_EQ(json.value("current_block_index").toInt(), -1);
    EXPECT_EQ(json.value("failure_reason").toString(), "none");
    // These 64-bit values are written as strings. toString() on a JSON number would return an
    // empty string, so the check covers the type too.
    for (const char *key : { "bytes_done", "bytes_total", "file_last_modified_ms", "chunk_size" })
        EXPECT_EQ(json.value(key).toString(), "0") << key;
}

TEST(VaultTransferSnapshot, ValuesOutsideTheEnumerations)
{
    VaultTransferSnapshot snapshot;
    // One past the highest state that StatePredicates covers.
    snapshot.state = static_cast<VaultTransferState>(11);
    snapshot.failure_reason = static_cast<VaultTransferFailureReason>(4);
    snapshot.direction = VaultTransferDirection::download;
    // The cast comes before the shift because shifting a 32-bit int by 40 is undefined.
    snapshot.bytes_total = qint64(1) << 40;
    const QJsonObject json = vault_transfer_snapshot_to_json(snapshot);
    EXPECT_EQ(json.value("state").toString(), "unknown");
    EXPECT_EQ(json.value("failure_reason").toString(), "none");
    EXPECT_EQ(json.value("direction").toString(), "download");
    EXPECT_EQ(json.value("bytes_total").toString(), "1099511627776");
    EXPECT_EQ(vault_transfer_snapshots_to_json({ snapshot, VaultTransferSnapshot {} }).size(), 2);
}

TEST(VaultTransferSnapshot, StatePredicates)
{
    // The groups depend on enumerator order: 0 and 1 are neither active nor terminal, 2 to 7 are
    // active, 8 to 10 are terminal. Inserting a state moves these limits.
    for (int value = 0; value <= 10; ++value) {
        const auto state = static_cast<VaultTransferState>(value);
        EXPECT_EQ(vault_transfer_is_terminal_state(state), value >= 8) << value;
        EXPECT_EQ(vault_transfer_is_active_state(state), value >= 2 && value <= 7) << value;
    }
}

TEST(VaultTransferSnapshot, AuthorizationFailureClassification)
{
    using Kind = VaultAuthorizationFailureKind;
    // A category that is not blank takes precedence over the code, so the stale code with category
    // "other" gives none. "resume_state_invalid" counts as stale only with context. Blanks around
    // a code are ignored but its case matters, and 401 gives none even with both revocation
    // markers.
    const struct
    {
        int status;
        const char *code;
        const char *category;
        bool context;
        Kind kind;
    } cases[] = {
        { 409, "vault_authorization_generation_stale", "", false, Kind::stale_generation },
        { 409, "vault_authorization_generation_stale", "other", true, Kind::none },
        { 409, "", "resume_state_invalid", true, Kind::stale_generation },
        { 409, "", "resume_state_invalid", false, Kind::none },
        { 403, "", "authentication_failed", false, Kind::revoked },
        { 403, "vault_authorization_revoked", "  ", false, Kind::revoked },
        { 401, "vault_authorization_revoked", "authentication_failed", true, Kind::none },
        { 409, " vault_authorization_generation_stale ", "", false, Kind::stale_generation },
        { 409, "VAULT_AUTHORIZATION_GENERATION_STALE", "", false, Kind::none },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            classify_vault_authorization_failure(c.status, c.code, c.category, c.context), c.kind)
            << c.status << " " << c.code << " " << c.category;
    }

    VaultTransferSnapshot snapshot;
    snapshot.error_code = "vault_authorization_generation_stale";
    // The error code alone is not enough; the snapshot must also carry a generation.
    EXPECT_FALSE(vault_transfer_has_authorization_generation_failure_context(snapshot));
    snapshot.authorization_generation = "4";
    EXPECT_TRUE(vault_transfer_has_authorization_generation_failure_context(snapshot));
}

} // namespace
} // namespace vorlen::desktop::vault
