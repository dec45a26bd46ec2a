#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <limits>

namespace vorlen::desktop {
namespace desktop_transfer_queue_transitions_test {

using relay::RelayErrorCategory;
using relay::RelayTransferState;
using State = DesktopTransferQueueState;

constexpr qint64 kNow = 1700000000;
constexpr quint32 kMaxRandom = std::numeric_limits<quint32>::max();

DesktopRelayResumeQueuePolicy runtime_policy()
{
    DesktopRelayResumeQueuePolicy policy;
    policy.max_attempts = 3;
    policy.base_delay_seconds = 5;
    policy.persistent_backoff = true;
    policy.max_delay_seconds = 300;
    policy.jitter_seconds = 1;
    return policy;
}

DesktopTransferQueueRecord relay_row(State state = State::running)
{
    DesktopTransferQueueRecord record;
    record.queue_id = "relay:send:R1";
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = state;
    record.transfer_id = "T1";
    record.resume_id = "R1";
    record.workspace_id = "ws";
    record.secret_ref = "vf_relay_x";
    record.updated_at = 77;
    return record;
}

relay::RelayTransferSnapshot failed_snapshot(RelayErrorCategory category)
{
    relay::RelayTransferSnapshot snapshot;
    snapshot.state = RelayTransferState::failed;
    snapshot.transfer_id = "T2";
    snapshot.last_error_category = category;
    return snapshot;
}

relay::RelayResumeMetadata resumable_metadata()
{
    relay::RelayResumeMetadata metadata;
    metadata.transfer_id = "R1";
    metadata.resume_eligible = true;
    return metadata;
}

quint32 fixed_random(quint32 value, int *calls = nullptr)
{
    if (calls)
        ++*calls;
    return value;
}

TEST(DesktopTransferQueueRetryDelay, BackoffTable)
{
    const DesktopRelayResumeQueuePolicy policy = runtime_policy();
    const struct
    {
        qint32 retry_count;
        quint32 random;
        qint64 delay;
    } cases[] = {
        { 0, 0, 5 },
        { 0, kMaxRandom, 6 },
        { 1, 0, 10 },
        { 2, 0, 20 },
        { 3, 0, 40 },
        { 4, 0, 80 },
        { 5, 0, 160 },
        { 5, kMaxRandom, 161 },
        { 6, 0, 300 },
        { 6, kMaxRandom, 300 }, // the sum is capped again
        { -4, 0, 5 },
        { 1000, kMaxRandom, 300 },
        { std::numeric_limits<qint32>::max(), kMaxRandom, 300 },
        { 0, 0x7FFFFFFFu, 5 }, // the lower half of the random range adds nothing
        { 0, 0x80000000u, 6 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, c.retry_count, c.random),
            c.delay)
            << "retry_count " << c.retry_count << " random " << c.random;
    }
}

TEST(DesktopTransferQueueRetryDelay, PolicyEdges)
{
    DesktopRelayResumeQueuePolicy policy = runtime_policy();
    policy.base_delay_seconds = 0; // counts as 1
    policy.jitter_seconds = 0;
    EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, 3, kMaxRandom), 8);

    policy = runtime_policy();
    policy.max_delay_seconds = 2; // below the base: every delay is the base, jitter included
    EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, 0, kMaxRandom), 5);
    EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, 9, kMaxRandom), 5);

    policy = runtime_policy();
    policy.persistent_backoff = false;
    EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, 9, kMaxRandom), 5);

    // A huge cap and base never overflow.
    policy = runtime_policy();
    policy.base_delay_seconds = std::numeric_limits<qint64>::max() / 3;
    policy.max_delay_seconds = std::numeric_limits<qint64>::max();
    EXPECT_EQ(desktop_relay_resume_queue_retry_delay_seconds(policy, 30, kMaxRandom),
        std::numeric_limits<qint64>::max());
}

TEST(DesktopTransferQueueTransitions, ManualFailure)
{
    const auto record = desktop_relay_resume_queue_record_for_manual_failure(
        relay_row(State::retrying), "Stopped.", kNow);
    EXPECT_EQ(record.state, State::failed);
    EXPECT_TRUE(record.user_paused);
    EXPECT_EQ(record.safe_error_message, "Stopped.");
    EXPECT_EQ(record.next_attempt_at, 0);
    EXPECT_EQ(record.completed_at, kNow);
    EXPECT_EQ(record.transfer_id, "T1");
    EXPECT_EQ(record.updated_at, 77);
}

TEST(DesktopTransferQueueTransitions, FailedSnapshotOnlyActsOnFailure)
{
    const DesktopTransferQueueRecord before = relay_row();
    for (int state = 0; state <= 9; ++state) {
        if (state == static_cast<int>(RelayTransferState::failed))
            continue;
        relay::RelayTransferSnapshot snapshot = failed_snapshot(RelayErrorCategory::network_error);
        snapshot.state = static_cast<RelayTransferState>(state);
        int calls = 0;
        const auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(before,
            snapshot, resumable_metadata(), runtime_policy(), kNow,
            [&] { return fixed_random(0, &calls); });
        EXPECT_FALSE(decision.retry_scheduled);
        EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(decision.record, before));
        EXPECT_EQ(calls, 0);
    }
}

TEST(DesktopTransferQueueTransitions, FailedSnapshotSchedulesBackoff)
{
    DesktopTransferQueueRecord record = relay_row();
    record.retry_count = 2;
    relay::RelayTransferSnapshot snapshot = failed_snapshot(RelayErrorCategory::network_error);
    snapshot.server_transfer_id = "  R9 ";
    const auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(
        record, snapshot, resumable_metadata(), runtime_policy(), kNow, [] { return kMaxRandom; });
    ASSERT_TRUE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.state, State::retrying);
    EXPECT_EQ(decision.record.retry_count, 3);
    EXPECT_EQ(decision.record.next_attempt_at, kNow + 21);
    EXPECT_EQ(decision.record.transfer_id, "");
    EXPECT_EQ(decision.record.resume_id, "R9");
    EXPECT_EQ(decision.record.safe_error_message, "The network connection was interrupted.");
    EXPECT_FALSE(decision.record.user_paused);
    EXPECT_EQ(decision.record.completed_at, 0);
    EXPECT_EQ(decision.record.updated_at, 77);
}

TEST(DesktopTransferQueueTransitions, FailedSnapshotEligibility)
{
    const auto metadata_with = [](const QString &id, bool eligible) {
        relay::RelayResumeMetadata metadata;
        metadata.transfer_id = id;
        metadata.resume_eligible = eligible;
        return std::optional(metadata);
    };
    const std::optional<relay::RelayResumeMetadata> none;
    const struct
    {
        const char *name;
        RelayErrorCategory category;
        std::optional<relay::RelayResumeMetadata> metadata;
        bool retry_network_failures;
        bool retried;
    } cases[] = {
        { "network without metadata", RelayErrorCategory::network_error, none, false, false },
        { "network, network retries", RelayErrorCategory::network_error, none, true, true },
        { "rate limit, network retries", RelayErrorCategory::rate_limited, none, true, true },
        { "server error, network retries", RelayErrorCategory::server_error, none, true, false },
        { "transient, resumable", RelayErrorCategory::server_error, metadata_with("R1", true),
            false, true },
        { "transient, blank resume id", RelayErrorCategory::server_error, metadata_with("  ", true),
            false, false },
        { "transient, not eligible", RelayErrorCategory::unknown, metadata_with("R1", false), false,
            false },
        { "final category, resumable", RelayErrorCategory::auth_expired, metadata_with("R1", true),
            true, false },
    };
    for (const auto &c : cases) {
        const auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(
            relay_row(), failed_snapshot(c.category), c.metadata,
            [&] {
                auto policy = runtime_policy();
                policy.retry_network_failures = c.retry_network_failures;
                return policy;
            }(),
            kNow, [] { return 0u; });
        EXPECT_EQ(decision.retry_scheduled, c.retried) << c.name;
        if (!c.retried) {
            EXPECT_EQ(decision.record.state, State::failed) << c.name;
            EXPECT_TRUE(decision.record.user_paused) << c.name;
            EXPECT_EQ(decision.record.completed_at, kNow) << c.name;
            EXPECT_EQ(decision.record.next_attempt_at, 0) << c.name;
            EXPECT_EQ(decision.record.transfer_id, "T2") << c.name;
        }
    }
}

TEST(DesktopTransferQueueTransitions, FailedSnapshotMessages)
{
    relay::RelayTransferSnapshot snapshot = failed_snapshot(RelayErrorCategory::auth_expired);
    snapshot.safe_error_message = "  ";
    auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(
        relay_row(), snapshot, std::nullopt, runtime_policy(), kNow);
    EXPECT_EQ(decision.record.safe_error_message, "Sign in again to continue this transfer.");

    snapshot.safe_error_message = " Custom text. ";
    decision = desktop_relay_resume_queue_record_for_failed_snapshot(
        relay_row(), snapshot, std::nullopt, runtime_policy(), kNow);
    EXPECT_EQ(decision.record.safe_error_message, " Custom text. ");
}

TEST(DesktopTransferQueueTransitions, FailedSnapshotAttemptLimits)
{
    DesktopRelayResumeQueuePolicy policy = runtime_policy();
    policy.retry_network_failures = true;

    DesktopTransferQueueRecord record = relay_row();
    record.retry_count = 1000;
    auto decision = desktop_relay_resume_queue_record_for_failed_snapshot(record,
        failed_snapshot(RelayErrorCategory::network_error), std::nullopt, policy, kNow,
        [] { return 0u; });
    EXPECT_TRUE(decision.retry_scheduled) << "persistent backoff ignores the attempt limit";
    EXPECT_EQ(decision.record.next_attempt_at, kNow + 300);

    record.retry_count = std::numeric_limits<qint32>::max();
    decision = desktop_relay_resume_queue_record_for_failed_snapshot(record,
        failed_snapshot(RelayErrorCategory::network_error), std::nullopt, policy, kNow,
        [] { return 0u; });
    EXPECT_EQ(decision.record.retry_count, std::numeric_limits<qint32>::max());

    policy.persistent_backoff = false;
    policy.max_attempts = 0; // counts as 1
    record.retry_count = 0;
    decision = desktop_relay_resume_queue_record_for_failed_snapshot(
        record, failed_snapshot(RelayErrorCategory::network_error), std::nullopt, policy, kNow);
    EXPECT_TRUE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.next_attempt_at, kNow + 5);
    record.retry_count = 1;
    decision = desktop_relay_resume_queue_record_for_failed_snapshot(
        record, failed_snapshot(RelayErrorCategory::network_error), std::nullopt, policy, kNow);
    EXPECT_FALSE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.state, State::failed);
}

TEST(DesktopTransferQueueTransitions, ManualRetryClearsFailureState)
{
    DesktopTransferQueueRecord failed = relay_row(State::failed);
    failed.user_paused = true;
    failed.retry_count = 4;
    failed.safe_error_message = "x";
    failed.next_attempt_at = 9;
    failed.completed_at = 9;
    auto record = desktop_relay_resume_queue_record_for_manual_retry(failed);
    EXPECT_EQ(record.state, State::queued);
    EXPECT_EQ(record.transfer_id, "");
    EXPECT_EQ(record.retry_count, 0);
    EXPECT_FALSE(record.user_paused);
    EXPECT_EQ(record.safe_error_message, "");
    EXPECT_EQ(record.next_attempt_at, 0);
    EXPECT_EQ(record.completed_at, 0);

    // A cloud-backed parent keeps its live transfer; a completed non-bundle row is requeued.
    failed.payload_json = R"({"cloud_parent_draft":true})";
    EXPECT_EQ(desktop_relay_resume_queue_record_for_manual_retry(failed).transfer_id, "T1");
    EXPECT_EQ(desktop_relay_resume_queue_record_for_manual_retry(relay_row(State::completed)).state,
        State::queued);
}

TEST(DesktopTransferQueueTransitions, ManualRetryLeavesHistoryAndSettledBundlesAlone)
{
    const char *payloads[] = {
        R"({"history_only":true})",
        R"({"bundle":true,"bundle_clear_pending":true})",
        R"({"bundle":true,"bundle_cancel_pending":true})",
    };
    for (const char *payload : payloads) {
        DesktopTransferQueueRecord row = relay_row(State::failed);
        row.payload_json = QString::fromUtf8(payload);
        const auto record = desktop_relay_resume_queue_record_for_manual_retry(row);
        EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(record, row)) << payload;
    }
    DesktopTransferQueueRecord completed_bundle = relay_row(State::completed);
    completed_bundle.payload_json = R"({"bundle":true})";
    EXPECT_EQ(desktop_relay_resume_queue_record_for_manual_retry(completed_bundle).state,
        State::completed);
}

relay::RelayBundleSafeState two_child_bundle()
{
    relay::RelayBundleSafeState state;
    state.bundle_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    state.total_size = 3;
    relay::RelayBundleChildSafeState failed;
    failed.child_id = "6f9619ff-8b86-4011-b42d-00c04fc96400";
    failed.size = 1;
    failed.state = RelayTransferState::failed;
    relay::RelayBundleChildSafeState paused = failed;
    paused.ordinal = 1;
    paused.child_id = "6f9619ff-8b86-4011-b42d-00c04fc96401";
    paused.size = 2;
    paused.state = RelayTransferState::paused;
    state.children = { failed, paused };
    return state;
}

TEST(DesktopTransferQueueTransitions, ManualRetryOfBundleRequeuesChildren)
{
    for (const auto direction :
        { DesktopTransferQueueDirection::send, DesktopTransferQueueDirection::receive }) {
        DesktopTransferQueueRecord row = relay_row(State::failed);
        row.direction = direction;
        QJsonObject payload;
        payload.insert("bundle", true);
        payload.insert("keep", "me");
        payload.insert(
            "bundle_safe_state", relay::relay_bundle_safe_state_to_json(two_child_bundle()));
        row.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson());

        const auto record = desktop_relay_resume_queue_record_for_manual_retry(row);
        const QJsonObject out = QJsonDocument::fromJson(record.payload_json.toUtf8()).object();
        const auto state
            = relay::relay_bundle_safe_state_from_json(out.value("bundle_safe_state").toObject());
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->children[0].state, RelayTransferState::queued);
        EXPECT_EQ(state->children[1].state, RelayTransferState::queued);
        EXPECT_EQ(out.value("keep").toString(), "me");
        EXPECT_EQ(out.contains("bundle_refresh_required"),
            direction == DesktopTransferQueueDirection::send);
        EXPECT_FALSE(record.payload_json.contains('\n')) << "rewritten compact";
    }

    // An unreadable safe state leaves the payload as it was, the row still requeued.
    DesktopTransferQueueRecord row = relay_row(State::failed);
    row.payload_json = R"({"bundle": true, "bundle_safe_state": {"schema_version": 9}})";
    const auto record = desktop_relay_resume_queue_record_for_manual_retry(row);
    EXPECT_EQ(record.payload_json, row.payload_json);
    EXPECT_EQ(record.state, State::queued);
}

TEST(DesktopTransferQueueTransitions, RelayRestore)
{
    DesktopTransferQueueRecord failed = relay_row(State::failed);
    failed.safe_error_message = "x";
    failed.next_attempt_at = 5;
    failed.completed_at = 5;
    failed.retry_count = 7;

    auto record = desktop_relay_resume_queue_record_for_restore(failed, 3, true);
    EXPECT_EQ(record.state, State::queued);
    EXPECT_EQ(record.transfer_id, "");
    EXPECT_EQ(record.safe_error_message, "");
    EXPECT_EQ(record.next_attempt_at, 0);
    EXPECT_EQ(record.completed_at, 0);
    EXPECT_EQ(record.retry_count, 7);

    const auto unchanged = [&](DesktopTransferQueueRecord row, int max, bool persistent) {
        return desktop_transfer_queue_record_semantically_equal(
            desktop_relay_resume_queue_record_for_restore(row, max, persistent), row);
    };
    EXPECT_TRUE(unchanged(failed, 3, false)) << "attempts used up";
    DesktopTransferQueueRecord held = failed;
    held.user_paused = true;
    EXPECT_TRUE(unchanged(held, 3, true));
    DesktopTransferQueueRecord no_resume = failed;
    no_resume.resume_id = " ";
    EXPECT_TRUE(unchanged(no_resume, 3, true));
    DesktopTransferQueueRecord vault = failed;
    vault.product = DesktopTransferQueueProduct::vault;
    EXPECT_TRUE(unchanged(vault, 3, true));
    failed.retry_count = 0;
    EXPECT_FALSE(unchanged(failed, 0, false)) << "a limit of 0 counts as 1";
}

DesktopTransferQueueRecord vault_row(State state = State::running)
{
    DesktopTransferQueueRecord record;
    record.queue_id = "vault:T1";
    record.transfer_id = "T1";
    record.state = state;
    return record;
}

vault::VaultTransferSnapshot failed_vault_snapshot(
    vault::VaultTransferFailureReason reason = vault::VaultTransferFailureReason::none)
{
    vault::VaultTransferSnapshot snapshot;
    snapshot.state = vault::VaultTransferState::failed;
    snapshot.failure_reason = reason;
    snapshot.safe_error_message = " Upload failed. ";
    return snapshot;
}

TEST(DesktopTransferQueueTransitions, VaultSyncFailedSnapshot)
{
    const DesktopVaultSyncTransferQueuePolicy policy { 2, 0 };

    // Not failed, or the row not running: nothing changes.
    vault::VaultTransferSnapshot uploading = failed_vault_snapshot();
    uploading.state = vault::VaultTransferState::uploading;
    auto decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
        vault_row(), uploading, true, true, policy, kNow);
    EXPECT_FALSE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.state, State::running);
    decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
        vault_row(State::paused), failed_vault_snapshot(), true, true, policy, kNow);
    EXPECT_FALSE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.state, State::paused);
    EXPECT_EQ(decision.record.safe_error_message, "");

    // A busy source is retried without counting, however often.
    DesktopTransferQueueRecord busy = vault_row();
    busy.retry_count = 99;
    decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(busy,
        failed_vault_snapshot(vault::VaultTransferFailureReason::upload_source_in_use), true, false,
        policy, kNow);
    EXPECT_TRUE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.retry_count, 99);
    EXPECT_EQ(decision.record.state, State::retrying);
    EXPECT_EQ(decision.record.next_attempt_at, kNow + 1);

    // Counted retries up to the limit, then failure.
    DesktopTransferQueueRecord row = vault_row();
    row.retry_count = 1;
    row.user_paused = true;
    decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
        row, failed_vault_snapshot(), true, true, policy, kNow);
    EXPECT_TRUE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.retry_count, 2);
    EXPECT_FALSE(decision.record.user_paused);
    EXPECT_EQ(decision.record.safe_error_message, " Upload failed. ");

    row.retry_count = 2;
    decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(
        row, failed_vault_snapshot(), true, true, policy, kNow);
    EXPECT_FALSE(decision.retry_scheduled);
    EXPECT_EQ(decision.record.state, State::failed);
    EXPECT_EQ(decision.record.completed_at, kNow);
    EXPECT_EQ(decision.record.next_attempt_at, 0);
    EXPECT_TRUE(decision.record.user_paused) << "left as it was";

    // Outside a sync batch nothing is retried.
    row.retry_count = 0;
    decision = desktop_vault_sync_transfer_queue_record_for_failed_snapshot(row,
        failed_vault_snapshot(vault::VaultTransferFailureReason::upload_source_in_use), false, true,
        policy, kNow);
    EXPECT_FALSE(decision.retry_scheduled);
}

TEST(DesktopTransferQueueTransitions, VaultSyncRestore)
{
    DesktopTransferQueueRecord failed = vault_row(State::failed);
    failed.transfer_id = "";
    failed.resume_id = " R ";
    failed.safe_error_message = "x";
    failed.completed_at = 3;
    failed.retry_count = 1;
    auto record
        = desktop_vault_sync_transfer_queue_record_for_restore(failed, true, true, true, true, 2);
    EXPECT_EQ(record.state, State::queued);
    EXPECT_EQ(record.safe_error_message, "");
    EXPECT_EQ(record.completed_at, 0);
    EXPECT_EQ(record.retry_count, 1);

    const struct
    {
        const char *name;
        bool conditions[4];
        int max_attempts;
        bool clear_ids;
        bool held;
    } unchanged_cases[] = {
        { "no resume record", { false, true, true, true }, 2, false, false },
        { "root refuses", { true, false, true, true }, 2, false, false },
        { "no sync root", { true, true, false, true }, 2, false, false },
        { "not retryable", { true, true, true, false }, 2, false, false },
        { "attempts used", { true, true, true, true }, 1, false, false },
        { "no resume key", { true, true, true, true }, 2, true, false },
        { "held", { true, true, true, true }, 2, false, true },
    };
    for (const auto &c : unchanged_cases) {
        DesktopTransferQueueRecord row = failed;
        if (c.clear_ids)
            row.resume_id = " ";
        row.user_paused = c.held;
        record = desktop_vault_sync_transfer_queue_record_for_restore(row, c.conditions[0],
            c.conditions[1], c.conditions[2], c.conditions[3], c.max_attempts);
        EXPECT_EQ(record.state, State::failed) << c.name;
    }
}

} // namespace desktop_transfer_queue_transitions_test
} // namespace vorlen::desktop
