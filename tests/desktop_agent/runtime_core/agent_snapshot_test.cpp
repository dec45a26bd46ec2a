/*
 * Checks the JSON document an agent publishes about its state, from the full key set down to
 * single transfer rows. The document tests change plain records in an AgentStateFixture, call
 * build with a sequence number and read the result, while the section tests hand a bare state
 * record to make_relay_snapshot or make_vault_sync_snapshot. The size tests grow folder listings
 * and transfer lists past their limits and check what is kept, what is cut and how the left-out
 * part is counted. The row cache and a builder kept across changes are compared with a fresh
 * conversion of the same state. The remaining tests cover the response envelopes around a snapshot
 * and the sign-in error texts.
 */
#include "desktop_agent/agent_test_support.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_row_cache.h"
#include "desktop_client/transfers/desktop_agent_record_decoders.h"

#include "desktop_ipc/desktop_ipc_framing.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::DesktopVaultSyncRoot;
using vorlen::desktop::DesktopVaultSyncSafetyEvent;
using vorlen::desktop::agent_detail::testing::AgentStateFixture;

namespace {

// These words are the vocabulary of the golden file, so renaming one means changing the golden
// with it. JSON has one number type, so integers and fractions both read "number".
QString type_name(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("bool");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    default:
        return QStringLiteral("undefined");
    }
}

// Records whose inner JSON their own services define; the golden fixes only their type.
bool foreign_record(const QString &path)
{
    // The paths are matched as exact text and have to be spelled the way describe builds them,
    // with "[]" for an array's element.
    static const QStringList paths{
        QStringLiteral("$.session.active"),        QStringLiteral("$.vault.active_workspace"),
        QStringLiteral("$.vault.workspaces[]"),    QStringLiteral("$.transfer_resources"),
    };
    return paths.contains(path);
}

// One "path type" line per key, objects descended into, arrays by their first element.
void describe(const QJsonValue &value, const QString &path, QStringList &lines)
{
    // The line is added before the foreign-record check, so a foreign record still gives its own
    // type line and just its inside is left out. For {"a":[{"b":1}]} the lines are "$ object",
    // "$.a array", "$.a[] object" and "$.a[].b number".
    lines.append(path + QLatin1Char(' ') + type_name(value));
    if (foreign_record(path))
        return;
    // An empty object or array ends the descent with its own line. A list has to hold at least one
    // element in the fixture for the element's keys to reach the golden.
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            describe(it.value(), path + QLatin1Char('.') + it.key(), lines);
    } else if (value.isArray() && !value.toArray().isEmpty()) {
        // Later elements are not looked at, so keys that appear only from the second element on
        // would go unnoticed.
        describe(value.toArray().first(), path + QStringLiteral("[]"), lines);
    }
}

// A state with every optional part present, so the golden covers every key the window reads.
void fill_every_optional_part(AgentStateFixture &f)
{
    // A default session is enough, because the golden records no more than the type of
    // $.session.active.
    f.session.active_session = vorlen::desktop::DesktopActiveSession{};
    f.auth.flow_id = QStringLiteral("flow");
    f.auth.mfa_methods = {QStringLiteral("totp")};
    // The values are given by position, so a field inserted or moved in RelayTransferPolicy shifts
    // the ones after it.
    f.relay.product_context.entitlements.relay_transfer_policy = vorlen::native::RelayTransferPolicy{
        true, QStringLiteral("metered"), true, false, 5368709120LL, 1024, 2048, 1700000000000LL};
    f.relay.product_context.dero_zarues = {{QStringLiteral("p1"), QStringLiteral("gold"), 99}};
    f.vault.sync.root = DesktopVaultSyncRoot{};
    f.vault.sync.root->enabled = false;
    vorlen::desktop::vault::VaultWorkspace workspace;
    workspace.workspace_id = QStringLiteral("w1");
    f.vault.workspaces = {workspace};
    // Has to name the workspace added above, or vault.active_workspace would be published as null
    // and its type in the golden would not match.
    f.vault.selected_workspace_id = QStringLiteral("w1");
    DesktopVaultSyncSafetyEvent event;
    event.pending = true;
    // The event must belong to the selected workspace. An event of another workspace is published
    // as null, which would drop its keys from the described lines.
    event.workspace_id = QStringLiteral("w1");
    event.affected_paths = {QStringLiteral("a.txt")};
    event.created_at = 1700000000123LL;
    f.vault.sync.safety_event = event;
    f.vault.sync.unreadable_remote_metadata_fingerprints = {QStringLiteral("abc")};
}

// The value at a dotted path of nested objects.
QJsonValue at(const QJsonObject &object, const char *dotted)
{
    // A key that is absent, or a step into something that is no object, gives an undefined value,
    // and the remaining steps carry that on. A wrong path thus ends in a failed expectation and
    // not in a crash.
    QJsonValue value = object;
    for (const QString &key : QString::fromLatin1(dotted).split(QLatin1Char('.')))
        value = value.toObject().value(key);
    return value;
}

} // namespace

TEST(AgentSnapshotDocument, KeySetAndValueTypesMatchTheGolden)
{
    AgentStateFixture f;
    fill_every_optional_part(f);
    QStringList lines;
    describe(f.build(7), QStringLiteral("$"), lines);
    // The walk goes depth first, which need not be the sorted order of the finished lines. Sorting
    // makes the comparison independent of the walk, and the golden has to be stored in the same
    // order.
    lines.sort();

    // VF_TEST_SOURCE_DIR is a string literal macro joined to the path at compile time, so the test
    // finds the golden whatever the working directory is.
    QFile golden(QStringLiteral(VF_TEST_SOURCE_DIR "/desktop_agent/runtime_core/data/agent_snapshot_golden.txt"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly | QIODevice::Text));
    // Empty parts are skipped, so a newline at the end of the golden does not count as an extra
    // line.
    const QStringList expected =
        QString::fromUtf8(golden.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Both sides are joined into one text, so a failure shows the full lists with the added or
    // lost key in its place.
    EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

TEST(AgentSnapshotDocument, TopLevelHasTwentyKeysWithoutTransferResourcesAndTwentyOneWith)
{
    AgentStateFixture f;
    // The fixture includes transfer resources unless told otherwise. Turning them off removes the
    // key itself, and does not leave it behind with a null.
    EXPECT_EQ(f.build(1).size(), 21);
    f.with_transfer_resources = false;
    const QJsonObject document = f.build(1);
    EXPECT_EQ(document.size(), 20);
    EXPECT_FALSE(document.contains(QStringLiteral("transfer_resources")));
    EXPECT_TRUE(document.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(document.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(document.value(QStringLiteral("connected_clients")).toInt(), 2);
}

TEST(AgentSnapshotDocument, DefaultsGiveNullsForAbsentRecordsAndNoFlowId)
{
    AgentStateFixture f;
    // The unclosed bracket makes this URL invalid, and an invalid URL has to come out as an empty
    // string.
    f.auth.challenge_url = QUrl(QStringLiteral("http://[bad"));
    const QJsonObject document = f.build(3);
    const QJsonObject session = document.value(QStringLiteral("session")).toObject();
    EXPECT_FALSE(session.value(QStringLiteral("has_active_session")).toBool());
    // isNull is false for an absent key, so the key must be there and hold null. The flow id below
    // is handled the other way: without one, its key is left out.
    EXPECT_TRUE(session.value(QStringLiteral("active")).isNull());
    const QJsonObject auth = document.value(QStringLiteral("auth")).toObject();
    EXPECT_FALSE(auth.contains(QStringLiteral("flow_id")));
    EXPECT_EQ(auth.value(QStringLiteral("challenge_url")).toString(), QString());
    const QJsonObject vault = document.value(QStringLiteral("vault")).toObject();
    // These four are published as explicit nulls on a fresh state, which a reader can tell apart
    // from a key that does not exist.
    for (const char *key : {"overview", "settings", "public_vault_intake_manifest", "active_workspace"})
        EXPECT_TRUE(vault.value(QLatin1String(key)).isNull()) << key;
    EXPECT_TRUE(vault.value(QStringLiteral("verification_export")).toObject().isEmpty());
    EXPECT_TRUE(document.value(QStringLiteral("teams")).toObject().value(QStringLiteral("active_workspace")).isNull());
    EXPECT_EQ(document.value(QStringLiteral("sequence")).toInteger(), 3);

    // A single blank is kept as it is and the key appears. The id is not trimmed before the
    // decision to publish it.
    f.auth.flow_id = QStringLiteral(" ");
    EXPECT_EQ(f.build(4).value(QStringLiteral("auth")).toObject().value(QStringLiteral("flow_id")).toString(),
              QStringLiteral(" "));
}

TEST(AgentSnapshotDocument, ActiveWorkspaceIsTheLastTeamMatchAndTheFirstVaultMatch)
{
    AgentStateFixture f;
    vorlen::desktop::teams::TeamWorkspace team_first;
    team_first.workspace_id = QStringLiteral("w");
    team_first.name = QStringLiteral("1");
    // The copy keeps the id and changes the name alone, so the published name tells which of the
    // two matching records was picked.
    vorlen::desktop::teams::TeamWorkspace team_second = team_first;
    team_second.name = QStringLiteral("2");
    f.teams.workspaces = {team_first, team_second};
    f.teams.selected_workspace_id = QStringLiteral("w");
    // Vault workspaces carry no "id": the selection names a workspace_id.
    vorlen::desktop::vault::VaultWorkspace first;
    first.workspace_id = QStringLiteral("w");
    first.name = QStringLiteral("first");
    vorlen::desktop::vault::VaultWorkspace second = first;
    second.name = QStringLiteral("second");
    f.vault.workspaces = {first, second};
    // Both lists now hold two records with the id "w". The teams section publishes name "2", the
    // last match, and the vault section publishes "first"; a shared lookup helper would break one
    // of them.
    f.vault.selected_workspace_id = QStringLiteral("w");
    const QJsonObject document = f.build(1);
    EXPECT_EQ(at(document, "teams.active_workspace.name").toString(), QStringLiteral("2"));
    EXPECT_EQ(at(document, "vault.active_workspace.name").toString(), QStringLiteral("first"));
}

TEST(AgentSnapshotDocument, CompletedFailedAndCancelledTransfersCountApart)
{
    AgentStateFixture f;
    using vorlen::desktop::relay::RelayTransferState;
    using vorlen::desktop::vault::VaultTransferState;
    // One transfer per outcome plus one still under way. Reconnecting is the one counted as active
    // here, as uploading is for the vault below.
    for (RelayTransferState state : {RelayTransferState::completed, RelayTransferState::failed,
                                     RelayTransferState::cancelled, RelayTransferState::reconnecting}) {
        vorlen::desktop::relay::RelayTransferSnapshot snapshot;
        snapshot.state = state;
        f.relay.transfers.push_back(snapshot);
    }
    for (VaultTransferState state : {VaultTransferState::completed, VaultTransferState::failed,
                                     VaultTransferState::cancelled, VaultTransferState::uploading}) {
        vorlen::desktop::vault::VaultTransferSnapshot snapshot;
        snapshot.state = state;
        f.vault.transfers.push_back(snapshot);
    }
    const QJsonObject document = f.build(1);
    for (const char *section : {"relay", "vault"}) {
        const QJsonObject figures = document.value(QLatin1String(section)).toObject();
        // The total is 4 while active, completed and failed add up to 3: the cancelled transfer is
        // in the list and the total but in none of the three counters.
        EXPECT_EQ(figures.value(QStringLiteral("transfer_count")).toInt(), 4) << section;
        EXPECT_EQ(figures.value(QStringLiteral("active_count")).toInt(), 1) << section;
        EXPECT_EQ(figures.value(QStringLiteral("completed_count")).toInt(), 1) << section;
        EXPECT_EQ(figures.value(QStringLiteral("failed_count")).toInt(), 1) << section;
        EXPECT_EQ(figures.value(QStringLiteral("transfers")).toArray().size(), 4) << section;
    }
}

TEST(RelaySnapshot, AFreshRecordPublishesAnEmptySection)
{
    const QJsonObject section = make_relay_snapshot(AgentRelayState());
    // The comparison is with a real empty string. An absent key would give an undefined value,
    // which is not equal, so the key has to be present.
    for (const char *key : {"error", "receive_error", "dero_zaru_release_status"})
        EXPECT_EQ(section.value(QLatin1String(key)), QJsonValue(QString())) << key;
    for (const char *key : {"dero_zaru_release_pending", "download_metadata_busy", "download_metadata_retrying"})
        EXPECT_EQ(section.value(QLatin1String(key)), QJsonValue(false)) << key;
    // The fallback of -1 makes an absent key fail, where a plain toInt would give 0 and hide it.
    EXPECT_EQ(section.value(QStringLiteral("transfer_count")).toInt(-1), 0);
    EXPECT_EQ(section.value(QStringLiteral("transfers")), QJsonValue(QJsonArray()));
    const QJsonObject context = section.value(QStringLiteral("product_context")).toObject();
    // With true as the fallback, an absent key would read as true and fail, so false has to be
    // published explicitly.
    EXPECT_FALSE(context.value(QStringLiteral("loading")).toBool(true));
    EXPECT_FALSE(context.value(QStringLiteral("ready")).toBool(true));
    EXPECT_EQ(context.value(QStringLiteral("dero_zarues")).toArray().size(), 0);
}

TEST(RelaySnapshot, ByteSizesAreDecimalStringsOrNull)
{
    AgentRelayState relay;
    QJsonObject entitlements = at(make_relay_snapshot(relay), "product_context.entitlements").toObject();
    EXPECT_FALSE(entitlements.contains(QStringLiteral("relay_transfer_policy")));

    // The policy object is left out until this flag is set, as the check above shows.
    relay.product_context.entitlements.relay_transfer_policy.present = true;
    // 5368709120 is 5 x 1024 x 1024 x 1024, more than 32 bits can hold. Sent as a decimal string,
    // a 64-bit size keeps its exact digits, while JSON numbers read as doubles are exact just up
    // to 2 to the 53rd.
    relay.product_context.entitlements.relay_transfer_policy.effective_max_transfer_size_bytes =
        5368709120LL;
    const QJsonObject policy =
        at(make_relay_snapshot(relay), "product_context.entitlements.relay_transfer_policy").toObject();
    // No subscription size was set, and that is told as null, not as "0", so a reader can tell an
    // unset limit from a limit of nothing.
    EXPECT_TRUE(policy.value(QStringLiteral("subscription_max_transfer_size_bytes")).isNull());
    EXPECT_EQ(policy.value(QStringLiteral("effective_max_transfer_size_bytes")).toString(),
              QStringLiteral("5368709120"));
    EXPECT_TRUE(policy.value(QStringLiteral("resets_at")).isNull());
    // The policy sits inside product_context, so adding it leaves the number of keys in the
    // section itself at 12.
    EXPECT_EQ(make_relay_snapshot(relay).size(), 12);
}

// The context and the enabled flag are the inputs. The last three fields are the results expected
// from them.
struct SyncGateCase
{
    const char *name;
    QString context_workspace;
    bool vault_sync_enabled;
    bool available;
    bool plan_locked;
    bool upgrade_available;
};

TEST(VaultSyncSnapshot, GateNeedsUnlockedMatchingContextAndLoadedEntitlements)
{
    // The selected workspace is w1 throughout. With context w1, the plan's flag decides between
    // available and plan locked. With a blank context or w2, the loaded entitlements say nothing
    // about w1, so Vault Sync is neither available nor reported as locked by the plan, even where
    // the flag is true.
    const SyncGateCase cases[] = {
        {"enabled", QStringLiteral("w1"), true, true, false, false},
        {"plan locked with billing", QStringLiteral("w1"), false, false, true, true},
        {"blank context", QStringLiteral(" "), false, false, false, false},
        {"other workspace", QStringLiteral("w2"), true, false, false, false},
    };
    for (const SyncGateCase &c : cases) {
        AgentVaultState vault;
        // Unlocked, loaded and billing stay true in every row, so a difference between rows comes
        // from the context or the plan's flag.
        vault.unlocked = true;
        vorlen::desktop::vault::VaultWorkspace workspace;
        workspace.workspace_id = QStringLiteral("w1");
        vault.workspaces = {workspace};
        vault.selected_workspace_id = QStringLiteral("w1");
        vault.sync.context_workspace_id = c.context_workspace;
        vault.sync.entitlements.loaded = true;
        vault.sync.entitlements.vault_sync_enabled = c.vault_sync_enabled;
        // Billing alone offers no upgrade: the first row has it too, but is not plan locked, and
        // expects false.
        vault.sync.entitlements.billing_enabled = true;
        const QJsonObject sync = make_vault_sync_snapshot(vault);
        // The key count is the same whatever the gate decides. A closed gate changes values and
        // removes no key.
        EXPECT_EQ(sync.size(), 42) << c.name;
        EXPECT_EQ(sync.value(QStringLiteral("available")).toBool(), c.available) << c.name;
        EXPECT_EQ(sync.value(QStringLiteral("plan_locked")).toBool(), c.plan_locked) << c.name;
        EXPECT_EQ(sync.value(QStringLiteral("upgrade_available")).toBool(), c.upgrade_available)
            << c.name;
    }
}

TEST(VaultSyncSnapshot, FreshStateShowsTheSettingDefaultsAndAnIndeterminatePass)
{
    // Nothing is loaded here, so these are the settings a window shows before there is a sync
    // root: pruning on with 14 days kept, a pause on an empty scan, and no restoring of local
    // deletes.
    const QJsonObject sync = make_vault_sync_snapshot(AgentVaultState{});
    EXPECT_TRUE(sync.value(QStringLiteral("trash_auto_prune_enabled")).toBool());
    EXPECT_EQ(sync.value(QStringLiteral("trash_retention_days")).toInt(), 14);
    EXPECT_TRUE(sync.value(QStringLiteral("pause_on_empty_scan")).toBool());
    EXPECT_FALSE(sync.value(QStringLiteral("restore_local_deletes")).toBool());
    EXPECT_TRUE(sync.value(QStringLiteral("progress")).toObject().value(QStringLiteral("indeterminate")).toBool());
}

TEST(VaultSyncSnapshot, RootConditionsAndSafetyEvent)
{
    AgentVaultState vault;
    // A workspace is selected but has no root yet. The root is null, root_loaded is false and the
    // path is an empty string.
    vault.selected_workspace_id = QStringLiteral("w1");
    QJsonObject sync = make_vault_sync_snapshot(vault);
    EXPECT_FALSE(sync.value(QStringLiteral("root_loaded")).toBool());
    EXPECT_TRUE(sync.value(QStringLiteral("root")).isNull());
    EXPECT_EQ(sync.value(QStringLiteral("local_path")).toString(), QString());

    vault.sync.root = DesktopVaultSyncRoot{};
    // Disabled and paused at once: paused is published as false, because a root that is not
    // enabled has nothing to pause.
    vault.sync.root->enabled = false;
    vault.sync.root->paused = true;
    vault.sync.root->last_scan_at = 5;
    // " Failure " and "WARNING" still count, so severities are trimmed and compared without regard
    // to case. "odd" fits no group and appears in the total alone: 4 conditions, with 1 failure, 1
    // warning and 1 skipped.
    for (const char *severity : {" Failure ", "WARNING", "skipped", "odd"}) {
        vorlen::desktop::DesktopVaultSyncCondition condition;
        condition.sync_root_id = QStringLiteral("r1");
        condition.severity = QString::fromLatin1(severity);
        condition.category = QStringLiteral("upload");
        vault.sync.conditions.push_back(condition);
    }
    DesktopVaultSyncSafetyEvent event;
    event.pending = true;
    // Belongs to w2 while w1 is selected, so the pending event is hidden at first.
    event.workspace_id = QStringLiteral("w2");
    event.created_at = 42;
    vault.sync.safety_event = event;
    sync = make_vault_sync_snapshot(vault);
    EXPECT_FALSE(sync.value(QStringLiteral("paused")).toBool()) << "paused but not enabled";
    // The root's time is a JSON number, whereas the safety event's created_at below is a decimal
    // string. A reader has to treat the two differently.
    EXPECT_TRUE(at(sync, "root.last_scan_at").isDouble());
    EXPECT_EQ(sync.value(QStringLiteral("condition_count")).toInt(), 4);
    EXPECT_EQ(sync.value(QStringLiteral("failure_condition_count")).toInt(), 1);
    EXPECT_EQ(sync.value(QStringLiteral("warning_condition_count")).toInt(), 1);
    EXPECT_EQ(sync.value(QStringLiteral("skipped_condition_count")).toInt(), 1);
    EXPECT_FALSE(sync.value(QStringLiteral("safety_pending")).toBool()) << "another workspace";
    EXPECT_TRUE(sync.value(QStringLiteral("safety_event")).isNull());

    // Nothing but the event's workspace changes between the two builds, so the match with the
    // selected workspace is what makes it appear.
    vault.sync.safety_event->workspace_id = QStringLiteral("w1");
    sync = make_vault_sync_snapshot(vault);
    EXPECT_TRUE(sync.value(QStringLiteral("safety_pending")).toBool());
    EXPECT_EQ(at(sync, "safety_event.created_at").toString(), QStringLiteral("42"));
    EXPECT_EQ(at(sync, "safety_event").toObject().size(), 18);
}

// Runs the conditions through the agent's writer and then the window's decoder. Renaming or
// retyping a checked key on one side alone breaks this test.
TEST(VaultSyncSnapshot, ConditionsDecodeBackInTheWindow)
{
    AgentVaultState vault;
    vorlen::desktop::DesktopVaultSyncCondition condition;
    condition.condition_id = QStringLiteral("c1");
    condition.sync_root_id = QStringLiteral("r1");
    condition.workspace_id = QStringLiteral("w1");
    condition.severity = QStringLiteral("failure");
    condition.category = QStringLiteral("download");
    condition.local_path = QStringLiteral("/home/u/Vault/report.pdf");
    condition.message = QStringLiteral("Could not write the file.");
    condition.created_at = 1700000000123;
    vault.sync.conditions = {condition, condition};
    // The second record differs from the first in its id and resolved_at, which shows that order
    // and per-record values survive the trip.
    vault.sync.conditions[1].condition_id = QStringLiteral("c2");
    vault.sync.conditions[1].resolved_at = -1;

    const auto decoded = vorlen::desktop::desktop_vault_sync_conditions_from_safe_json(
        make_vault_sync_snapshot(vault).value(QStringLiteral("conditions")).toArray());
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].condition_id, QStringLiteral("c1"));
    EXPECT_EQ(decoded[0].local_path, condition.local_path);
    EXPECT_EQ(decoded[0].message, condition.message);
    EXPECT_EQ(decoded[0].created_at, condition.created_at);
    EXPECT_EQ(decoded[1].condition_id, QStringLiteral("c2"));
    // A negative time has to come back unchanged, neither clamped to zero nor taken for an absent
    // value.
    EXPECT_EQ(decoded[1].resolved_at, -1);
}

TEST(SnapshotResponses, CarryOutcomeSequenceSnapshotAndTheirSections)
{
    AgentStateFixture f;
    const QJsonObject snapshot = f.build(9);
    const QJsonObject teams = make_agent_teams_snapshot_response(QStringLiteral("r1"), false, snapshot);
    // The envelope's ok says that the request was answered. Whether the action worked is in
    // result.ok, which is false for the same response.
    EXPECT_TRUE(teams.value(QStringLiteral("ok")).toBool()) << "always a success envelope";
    const QJsonObject result = teams.value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool());
    // The sequence is the 9 given to build, lifted out of the snapshot to the top of the result.
    EXPECT_EQ(result.value(QStringLiteral("sequence")).toInteger(), 9);
    EXPECT_TRUE(result.value(QStringLiteral("teams")).isObject());
    EXPECT_TRUE(result.value(QStringLiteral("session")).isObject());
    EXPECT_EQ(result.value(QStringLiteral("snapshot")).toObject(), snapshot);

    // Fails although a browser object is passed in. The response carries the error and drops the
    // browser, so the window cannot show a destination list from a failed step.
    const QJsonObject failed_move = make_agent_vault_move_destination_response(
        QStringLiteral("r2"), false, snapshot, QJsonObject{{QStringLiteral("b"), 1}},
        QStringLiteral("gone"))[QStringLiteral("result")].toObject();
    EXPECT_EQ(failed_move.value(QStringLiteral("move_destination_error")).toString(), QStringLiteral("gone"));
    EXPECT_FALSE(failed_move.contains(QStringLiteral("move_destination_browser")));
    // The same browser with a success and an empty error: now the browser is carried, and the
    // error key is left out altogether.
    const QJsonObject moved = make_agent_vault_move_destination_response(
        QStringLiteral("r2"), true, snapshot, QJsonObject{{QStringLiteral("b"), 1}}, {})[QStringLiteral("result")].toObject();
    EXPECT_TRUE(moved.contains(QStringLiteral("move_destination_browser")));
    EXPECT_FALSE(moved.contains(QStringLiteral("move_destination_error")));

    const QJsonObject confirmation = make_agent_auth_confirmation_snapshot_response(
        QStringLiteral("r3"), false, snapshot)[QStringLiteral("result")].toObject();
    // A confirmation differs from the teams response above: result.ok stays true when the outcome
    // is false, and the outcome itself goes into confirmed.
    EXPECT_TRUE(confirmation.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(confirmation.value(QStringLiteral("confirmed")).toBool());
}

TEST(RuntimeSupport, FallbackErrorTrimsOrFallsBack)
{
    // The message is trimmed before use, and one that is blank after trimming gives way to the
    // fallback. The fallback is returned as it was passed, with its own spaces kept.
    EXPECT_EQ(runtime_support::fallback_error(QStringLiteral("  boom "), QStringLiteral("x")),
              QStringLiteral("boom"));
    EXPECT_EQ(runtime_support::fallback_error(QStringLiteral("   "), QStringLiteral(" x ")),
              QStringLiteral(" x "));
}

TEST(RuntimeSupport, LoginErrorMessageByStatus)
{
    using vorlen::desktop::LoginResult;
    using vorlen::desktop::LoginStatus;
    struct Case
    {
        LoginStatus status;
        QString server_text;
        QString expected;
    };
    // Spaces and a tab, to show that a blank server text counts as none.
    const QString blanks = QStringLiteral("  \t ");
    // The surrounding spaces are deliberate. Where the server's text is used, it is expected back
    // untrimmed, unlike the result of fallback_error.
    const QString worded = QStringLiteral("  Too many attempts. ");
    // The rows show three kinds of status. Unknown, InvalidRequest, NetworkError and ServerError
    // prefer the server's words and use their own text when these are blank. WrongVertical and
    // Unauthorized keep their own text even when the server sent one. Success and MfaRequired are
    // no errors and give an empty text, as does 42, a value outside the enum.
    const Case cases[] = {
        {LoginStatus::Unknown, {}, QStringLiteral("Unknown sign-in response.")},
        {LoginStatus::Unknown, worded, worded},
        {LoginStatus::Success, worded, {}},
        {LoginStatus::MfaRequired, worded, {}},
        {LoginStatus::WrongVertical, worded,
         QStringLiteral("Account is hosted in another region. Sign in again.")},
        {LoginStatus::EmailVerificationRequired, {},
         QStringLiteral("Verify your email address before signing in.")},
        {LoginStatus::HumanVerificationRequired, {},
         QStringLiteral("Browser verification did not complete. Sign in again.")},
        {LoginStatus::Unauthorized, worded, QStringLiteral("Invalid username or password.")},
        {LoginStatus::InvalidRequest, blanks, QStringLiteral("The sign-in request was rejected.")},
        {LoginStatus::InvalidRequest, worded, worded},
        {LoginStatus::NetworkError, blanks, QStringLiteral("Could not reach VorlenFile.")},
        {LoginStatus::NetworkError, worded, worded},
        {LoginStatus::ServerError, {}, QStringLiteral("VorlenFile could not complete sign in.")},
        {LoginStatus::ServerError, worded, worded},
        {static_cast<LoginStatus>(42), worded, {}},
    };
    // The same function is reached a second way, through the callbacks made by the composition.
    // Both are checked on each row, so the callback cannot be wired to another text unnoticed.
    const AgentSignInErrorTexts texts = make_sign_in_error_texts();
    for (const Case &c : cases) {
        LoginResult result;
        result.status = c.status;
        result.error = c.server_text;
        EXPECT_EQ(runtime_support::login_error_message(result), c.expected)
            << static_cast<int>(c.status) << " " << c.server_text.toStdString();
        EXPECT_EQ(texts.login(result), c.expected) << "the composition hands out the same text";
    }
}

TEST(RuntimeSupport, ChallengeErrorMessageByStatus)
{
    using vorlen::desktop::DesktopLoginChallengeStatusResult;
    using Status = vorlen::desktop::DesktopLoginChallengeStatus;
    struct Case
    {
        Status status;
        QString server_text;
        QString expected;
    };
    // Has spaces at both ends for the same reason as above: a server text that is used comes back
    // unchanged.
    const QString worded = QStringLiteral(" Challenge store offline ");
    // Here only ServerError passes the server's words on. Pending and Verified are no failures,
    // and NetworkError also gives an empty text, unlike the login case, where it has a message. A
    // value outside the enum gives an empty text as well.
    const Case cases[] = {
        {Status::Unknown, worded,
         QStringLiteral("Could not check browser verification. Sign in again.")},
        {Status::Pending, worded, {}},
        {Status::Verified, worded, {}},
        {Status::NetworkError, worded, {}},
        {Status::Consumed, {}, QStringLiteral("Browser verification was already used. Sign in again.")},
        {Status::Failed, {}, QStringLiteral("Browser verification failed. Sign in again.")},
        {Status::Expired, {}, QStringLiteral("Browser verification expired. Sign in again.")},
        {Status::ServerError, QStringLiteral(" "),
         QStringLiteral("VorlenFile could not check browser verification.")},
        {Status::ServerError, worded, worded},
        {static_cast<Status>(-1), worded, {}},
    };
    const AgentSignInErrorTexts texts = make_sign_in_error_texts();
    for (const Case &c : cases) {
        DesktopLoginChallengeStatusResult result;
        result.status = c.status;
        result.error = c.server_text;
        EXPECT_EQ(runtime_support::challenge_error_message(result), c.expected)
            << static_cast<int>(c.status);
        EXPECT_EQ(texts.challenge(result), c.expected) << static_cast<int>(c.status);
    }
}

namespace agent_snapshot_test_browser {

// The window never opens sealed metadata; a large folder's snapshot would carry every
// ciphertext otherwise.
TEST(AgentSnapshotDocument, TheBrowserListingLeavesSealedMetadataInTheAgent)
{
    vorlen::desktop::agent_detail::testing::AgentStateFixture f;
    vorlen::desktop::vault::VaultEntry entry;
    entry.object_id = QStringLiteral("e");
    entry.name = QStringLiteral("shown");
    // Says that sealed metadata exists. The flag is still published, and the ciphertext set on the
    // next line is what must stay behind.
    entry.has_encrypted_metadata = true;
    entry.encrypted_metadata.ciphertext_b64 = QStringLiteral("c2VhbGVk");
    vorlen::desktop::vault::VaultFolder folder;
    folder.object_id = QStringLiteral("f");
    // The folder tree is a second way out for the same ciphertext, so it is checked separately
    // from the entries.
    folder.has_encrypted_metadata = true;
    f.vault.browser.vault_id = QStringLiteral("v");
    f.vault.browser.entries = {entry};
    f.vault.browser.folder_tree = {folder};
    const QJsonObject browser =
        f.build(1).value(QStringLiteral("vault")).toObject().value(QStringLiteral("browser")).toObject();
    const QJsonObject shown = browser.value(QStringLiteral("entries")).toArray().at(0).toObject();
    // Shows that the entry itself was published, so the absent ciphertext below is not the result
    // of an empty listing.
    EXPECT_EQ(shown.value(QStringLiteral("name")).toString(), QStringLiteral("shown"));
    EXPECT_TRUE(shown.value(QStringLiteral("has_encrypted_metadata")).toBool());
    EXPECT_FALSE(shown.contains(QStringLiteral("encrypted_metadata")));
    EXPECT_FALSE(browser.value(QStringLiteral("folder_tree")).toArray().at(0).toObject().contains(
        QStringLiteral("encrypted_metadata")));
    // The count follows the entries alone: the one folder in the tree does not add to it.
    EXPECT_EQ(f.build(2).value(QStringLiteral("vault")).toObject().value(QStringLiteral("entry_count")).toInt(), 1);
}

} // namespace agent_snapshot_test_browser

namespace agent_snapshot_listing_test {

// A folder of `count` files whose names and labels look like a real listing's.
std::vector<vorlen::desktop::vault::VaultEntry> listing(int count)
{
    std::vector<vorlen::desktop::vault::VaultEntry> entries(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto &e = entries[static_cast<std::size_t>(i)];
        // The number is padded to 12 digits, which makes a 36-character id of the same length for
        // every entry. For i = 7 it ends in 000000000007.
        e.object_id = QStringLiteral("0b7a6f2e-5d1c-4e8a-9f3b-%1").arg(i, 12, 10, QLatin1Char('0'));
        e.parent_object_id = QStringLiteral("root-folder-object-id");
        e.name = QStringLiteral("quarterly report draft %1.pdf").arg(i);
        e.type = QStringLiteral("file");
        e.type_label = QStringLiteral("PDF document");
        e.size_label = QStringLiteral("1.2 MiB");
        e.updated_label = QStringLiteral("2026-12-19 10:00");
        // 64 characters, the length of a SHA-256 digest in hex, so the entry takes a realistic
        // amount of space.
        e.plaintext_sha256_hex = QString(64, QLatin1Char('a'));
        e.metadata_available = true;
        e.metadata_decrypted = true;
    }
    return entries;
}

// Counts the bytes of the compact UTF-8 text, without indentation. The size limits in these tests
// are compared with this figure.
qsizetype compact_size(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

TEST(AgentSnapshotListing, AFolderThatFitsIsListedWhole)
{
    AgentStateFixture f;
    f.vault.browser.vault_id = QStringLiteral("v1");
    f.vault.browser.entries = listing(3000);
    const QJsonObject vault = f.build(1).value(QStringLiteral("vault")).toObject();
    // Nothing was cut, so the count equals the folder's size and the error stays empty.
    EXPECT_EQ(vault.value(QStringLiteral("entry_count")).toInt(), 3000);
    EXPECT_EQ(at(vault, "browser").toObject().value(QStringLiteral("entries")).toArray().size(), 3000);
    EXPECT_EQ(vault.value(QStringLiteral("error")).toString(), QString());
}

// Past what one IPC message carries, the window would lose its connection on every snapshot.
TEST(AgentSnapshotListing, AFolderTooLargeForOneMessageIsCutAndSaysSo)
{
    AgentStateFixture f;
    f.vault.browser.vault_id = QStringLiteral("v1");
    f.vault.browser.entries = listing(40000);
    const QJsonObject document = f.build(1);
    // Leaves at least 1 MiB of the frame's payload free, as room for the rest of the message
    // around the snapshot.
    EXPECT_LE(compact_size(document), qsizetype(vorlen::desktop::ipc::kMaxJsonFramePayload) - 1024 * 1024);
    const QJsonObject vault = document.value(QStringLiteral("vault")).toObject();
    const QJsonArray entries = at(vault, "browser").toObject().value(QStringLiteral("entries")).toArray();
    // entry_count is the number of entries listed, not the 40,000 in the folder. The true total is
    // found in the error text below.
    const int listed = vault.value(QStringLiteral("entry_count")).toInt();
    ASSERT_EQ(entries.size(), listed);
    // Guards against a cut that would satisfy the size check by listing next to nothing.
    ASSERT_GT(listed, 10000);
    EXPECT_LT(listed, 40000);
    // The first entries, in the folder's order.
    EXPECT_EQ(entries.first().toObject().value(QStringLiteral("object_id")).toString(),
              f.vault.browser.entries.front().object_id);
    // With the first entry matched too, the last one being number listed - 1 of the folder shows
    // that the cut takes a run from the start and drops the tail.
    EXPECT_EQ(entries.last().toObject().value(QStringLiteral("object_id")).toString(),
              f.vault.browser.entries[static_cast<std::size_t>(listed - 1)].object_id);
    // The cut is told through the vault's error text, which was empty before.
    EXPECT_EQ(vault.value(QStringLiteral("error")).toString(),
              QStringLiteral("This folder holds 40000 items; only the first %1 are listed.").arg(listed));

    // A failure already shown stays the one shown.
    f.vault.error = QStringLiteral("That Vault item is no longer visible.");
    // The same oversized folder is still cut here, but its notice must not replace the failure
    // already set.
    EXPECT_EQ(f.build(2).value(QStringLiteral("vault")).toObject().value(QStringLiteral("error")).toString(),
              QStringLiteral("That Vault item is no longer visible."));
}

// Whatever the items' sizes, the listing is the longest run from the start that fits the budget.
TEST(AgentSnapshotListing, TheCutKeepsTheLongestRunThatFits)
{
    // Makes the entries uneven in size. With 1 all notes are empty, with 97 their lengths run from
    // 0 to 96, and with 1021 from 0 to 1020, so a cut worked out from an average entry size would
    // miss the exact place.
    for (const int spread : {1, 97, 1021}) {
        SCOPED_TRACE(spread);
        AgentStateFixture f;
        f.vault.browser.vault_id = QStringLiteral("v1");
        f.vault.browser.entries = listing(30000);
        for (std::size_t i = 0; i < f.vault.browser.entries.size(); ++i)
            f.vault.browser.entries[i].note = QString(static_cast<qsizetype>(i % static_cast<std::size_t>(spread)), QLatin1Char('n'));
        const QJsonObject vault = f.build(1).value(QStringLiteral("vault")).toObject();
        const QJsonArray entries = at(vault, "browser").toObject().value(QStringLiteral("entries")).toArray();
        const qsizetype listed = entries.size();
        // The count and the array have to agree after the cut, as a reader may use either one.
        ASSERT_EQ(vault.value(QStringLiteral("entry_count")).toInt(), listed);
        ASSERT_GT(listed, 0);
        // Together with the line above, makes sure that a cut really took place, so there is a
        // next entry to measure below.
        ASSERT_LT(listed, 30000);
        // Measures the array's own text, with its brackets and commas, which is what the budget is
        // held against.
        const qsizetype size = QJsonDocument(entries).toJson(QJsonDocument::Compact).size();
        EXPECT_LE(size, snapshot_listing_budget_bytes);
        const QJsonObject next = vorlen::desktop::vault::vault_entry_to_listing_json(
            f.vault.browser.entries[static_cast<std::size_t>(listed)]);
        // One more entry adds a comma and its own text: "[a,b]" grows to "[a,b,c]", which is 1
        // plus the length of c. That sum has to exceed the budget, or the listing stopped too
        // early.
        EXPECT_GT(size + 1 + compact_size(next), snapshot_listing_budget_bytes);
        // Samples the first, middle and last entries. They must equal a direct conversion, so the
        // cut leaves kept rows whole.
        for (const qsizetype i : {qsizetype(0), listed / 2, listed - 1})
            EXPECT_EQ(entries.at(i).toObject(), vorlen::desktop::vault::vault_entry_to_listing_json(
                                                    f.vault.browser.entries[static_cast<std::size_t>(i)]))
                << i;
    }
}

// The response can carry the vault twice, inside the snapshot and as a section of its own. Past a
// threshold the section is dropped, because two copies of a large listing would not leave room in
// one message.
TEST(AgentSnapshotListing, AVaultResponseCarriesALargeListingOnce)
{
    const struct
    {
        // The cases sit on both sides of the threshold: exactly vault_response_single_copy_entries
        // still gets the section, and one more entry loses it. 40,000 is the listing that is
        // itself cut.
        int entries;
        bool section_copied;
    } cases[] = {{0, true}, {vault_response_single_copy_entries, true},
                 {vault_response_single_copy_entries + 1, false}, {40000, false}};
    for (const auto &c : cases) {
        AgentStateFixture f;
        f.vault.browser.vault_id = QStringLiteral("v1");
        f.vault.browser.entries = listing(c.entries);
        const QJsonObject snapshot = f.build(4);
        const QJsonObject response = make_agent_vault_snapshot_response(QStringLiteral("r1"), true, snapshot);
        const QJsonObject result = response.value(QStringLiteral("result")).toObject();
        EXPECT_EQ(result.contains(QStringLiteral("vault")), c.section_copied) << c.entries;
        // The snapshot stays complete in each case, so a reader that finds no vault section can
        // take the vault from there.
        EXPECT_EQ(result.value(QStringLiteral("snapshot")).toObject(), snapshot) << c.entries;
        EXPECT_TRUE(result.contains(QStringLiteral("transfer_queue"))) << c.entries;
        // Room left for the proof and the envelope.
        EXPECT_LE(compact_size(response), qsizetype(vorlen::desktop::ipc::kMaxJsonFramePayload) - 64 * 1024)
            << c.entries;
    }
}

} // namespace agent_snapshot_listing_test

namespace {

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::desktop_transfer_queue_record_to_safe_json;
using vorlen::desktop::desktop_transfer_queue_records_to_safe_json;

// The three ids are equal and created_at is 100 for each row made here. Tests that expect the
// newest rows therefore go by a row's place in the list, not by its time.
DesktopTransferQueueRecord queue_row(const QString &id)
{
    DesktopTransferQueueRecord record;
    record.queue_id = id;
    record.transfer_id = id;
    record.resume_id = id;
    record.display_name = QStringLiteral("file of ") + id;
    record.created_at = 100;
    return record;
}

struct RowCacheStep
{
    const char *name;
    // Works on the rows the previous step left behind, so the order of the steps matters.
    std::function<void(std::vector<DesktopTransferQueueRecord> &)> change;
    // How many rows this step alone should convert; rows served from the cache are not counted.
    int conversions;
};

} // namespace

// Each build converts only the rows that changed since the last one, and its array is always
// what converting every row afresh gives.
TEST(AgentSnapshotRowCache, ABuildConvertsOnlyChangedRowsAndEqualsAFreshConversion)
{
    // A cumulative script. After the row with id vault:1 is removed and the first and fourth rows
    // are swapped, the list is vault:4, 2, 3, 0, 5. Neither step converts anything, so cached rows
    // are found by id and not by position. Changing the last field also costs one conversion, so
    // the comparison has to reach that far.
    const std::vector<RowCacheStep> steps{
        {"first build converts every row",
         [](auto &rows) {
             // The five rows get the ids vault:0 to vault:4, and the cache is empty, so five
             // conversions are expected.
             for (int i = 0; i < 5; ++i)
                 rows.push_back(queue_row(QStringLiteral("vault:%1").arg(i)));
         },
         5},
        {"nothing changed", [](auto &) {}, 0},
        {"one state changed", [](auto &rows) { rows[2].state = DesktopTransferQueueState::running; }, 1},
        {"only the last field changed", [](auto &rows) { rows[4].activity_cleared = true; }, 1},
        {"two rows changed", [](auto &rows) {
             // Two different fields in two different rows, so the expected count is 2 and
             // unchanged neighbours are reused.
             rows[0].safe_error_message = QStringLiteral("Sign in required");
             rows[3].completed_at = 200;
         },
         2},
        {"a row added", [](auto &rows) { rows.push_back(queue_row(QStringLiteral("vault:5"))); }, 1},
        {"a row removed", [](auto &rows) { rows.erase(rows.begin() + 1); }, 0},
        {"two rows swapped", [](auto &rows) { std::swap(rows[0], rows[3]); }, 0},
        {"a row replaced by another under its id",
         [](auto &rows) {
             // Same id, other contents. An id alone is not enough to reuse a converted row; the
             // record has to be equal as well.
             rows[1] = queue_row(rows[1].queue_id);
             rows[1].display_name = QStringLiteral("another file");
         },
         1},
        {"two rows share an id and differ",
         [](auto &rows) {
             // vault:0 is still in the list, so two rows now share an id. One conversion is
             // expected, for the new row, and the array must show each with its own state instead
             // of one row twice.
             rows.push_back(queue_row(QStringLiteral("vault:0")));
             rows.back().state = DesktopTransferQueueState::failed;
         },
         1},
        {"all cleared", [](auto &rows) { rows.clear(); }, 0},
        {"a row back after the clear", [](auto &rows) { rows.push_back(queue_row(QStringLiteral("vault:0"))); }, 1},
    };
    // Declared outside the loop because the test is about what the cache remembers from one build
    // to the next.
    AgentSnapshotRowCache<DesktopTransferQueueRecord> cache;
    std::vector<DesktopTransferQueueRecord> rows;
    for (const RowCacheStep &step : steps) {
        step.change(rows);
        // Starts at zero for each step, so the count covers this build alone.
        int conversions = 0;
        // The cache gets the rows, a function that gives a row's id, and the conversion to run
        // where no cached result fits. Counting inside the conversion shows exactly how often the
        // cache had to use it.
        const QJsonArray built = cache.to_json(
            rows, [](const DesktopTransferQueueRecord &row) { return row.queue_id; },
            [&conversions](const DesktopTransferQueueRecord &row) {
                ++conversions;
                return desktop_transfer_queue_record_to_safe_json(row);
            });
        // The reference is made by the plain list converter without a cache, so an outdated,
        // misplaced or lost row shows up at the step that caused it.
        EXPECT_EQ(built, desktop_transfer_queue_records_to_safe_json(rows)) << step.name;
        EXPECT_EQ(conversions, step.conversions) << step.name;
    }
}

// One builder kept across changes of queue rows, vault transfers and the folder listing
// publishes what a builder made afresh over the same state publishes.
TEST(AgentSnapshotDocument, ABuilderKeptAcrossChangesPublishesTheCurrentRows)
{
    AgentStateFixture f;
    // Made before any row exists and used to the end. It has to follow the fixture's live state
    // through every change below and may not keep what it saw first.
    const AgentRuntimeSnapshotBuilder kept = f.builder();
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("t%1").arg(i);
        f.vault.vault_records.push_back(queue_row(QStringLiteral("vault:") + id));
        f.relay.relay_queue_records.push_back(queue_row(QStringLiteral("relay:") + id));
        vorlen::desktop::vault::VaultTransferSnapshot snapshot;
        snapshot.transfer_id = id;
        snapshot.bytes_total = 10;
        f.vault.transfers.push_back(snapshot);
    }
    // Picks the parts built from rows and entries, so a failure points at those and not at
    // unrelated sections.
    const auto published = [](const QJsonObject &document) {
        const QJsonObject vault = document.value(QStringLiteral("vault")).toObject();
        return QJsonObject{{QStringLiteral("transfer_queue"), document.value(QStringLiteral("transfer_queue"))},
                           {QStringLiteral("vault_transfers"), vault.value(QStringLiteral("transfers"))},
                           {QStringLiteral("browser"), vault.value(QStringLiteral("browser"))},
                           {QStringLiteral("entry_count"), vault.value(QStringLiteral("entry_count"))}};
    };
    const auto entry = [](const QString &id) {
        vorlen::desktop::vault::VaultEntry made;
        made.object_id = id;
        made.name = QStringLiteral("folder ") + id;
        made.type = QStringLiteral("folder");
        return made;
    };
    // The changes build on each other and are run in this order. They cover an edit in place, a
    // removal, a replacement under the same id, a listing put back unchanged, an open folder
    // changed without touching its entries, and a full clear.
    const std::vector<std::pair<const char *, std::function<void()>>> changes{
        {"unchanged", [] {}},
        {"a vault row completes", [&] { f.vault.vault_records[7].state = DesktopTransferQueueState::completed; }},
        {"a transfer moves on", [&] { f.vault.transfers[7].bytes_done = 10; }},
        {"a relay row fails", [&] { f.relay.relay_queue_records[3].state = DesktopTransferQueueState::failed; }},
        {"a vault row and its transfer go",
         [&] {
             // Removes the row that completed and the transfer that moved on in earlier steps. The
             // later rows shift up one place, so a result kept by position would now belong to the
             // wrong row.
             f.vault.vault_records.erase(f.vault.vault_records.begin() + 7);
             f.vault.transfers.erase(f.vault.transfers.begin() + 7);
         }},
        {"a transfer is replaced under its id",
         [&] {
             // The id stays t0 but bytes_total falls from 10 to its default, so a result reused by
             // id alone would show old figures.
             f.vault.transfers[0] = {};
             f.vault.transfers[0].transfer_id = QStringLiteral("t0");
         }},
        {"a folder listing shown",
         [&] {
             // Brings the first entries into a state that had none, so the kept builder has to
             // notice a listing that appears late.
             f.vault.browser.vault_id = QStringLiteral("v1");
             f.vault.browser.current_object_id = QStringLiteral("root");
             for (int i = 0; i < 30; ++i)
                 f.vault.browser.entries.push_back(entry(QStringLiteral("o%1").arg(i)));
         }},
        {"the same listing put back", [&] { f.vault.browser = vorlen::desktop::vault::VaultBrowser(f.vault.browser); }},
        {"an entry renamed", [&] { f.vault.browser.entries[4].name = QStringLiteral("renamed"); }},
        {"an entry added", [&] { f.vault.browser.entries.push_back(entry(QStringLiteral("new"))); }},
        {"another folder opened", [&] { f.vault.browser.current_object_id = QStringLiteral("o2"); }},
        {"everything cleared",
         [&] {
             // Empties the rows, transfers and listing together. Nothing cached from the earlier
             // steps may still be published.
             f.vault.vault_records.clear();
             f.vault.transfers.clear();
             f.relay.relay_queue_records.clear();
             f.vault.browser = {};
         }},
    };
    for (const auto &[name, change] : changes) {
        change();
        const QJsonObject built = published(kept.build(3));
        EXPECT_EQ(built, published(f.build(3))) << name;
        // Checks the count against the state itself, so the kept and the fresh builder cannot both
        // be wrong in the same way and still pass.
        EXPECT_EQ(built.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_count")).toInt(),
                  static_cast<int>(f.vault.vault_records.size()))
            << name;
    }
}

// Ten thousand files of a folder upload, most of them done: the snapshot must still fit one
// IPC event far below its limit, or every client is dropped at each publication. Unfinished
// rows all stay, then the newest finished ones; the counts cover every row.
TEST(AgentSnapshotDocument, TenThousandTransferRowsKeepTheSnapshotFarBelowTheEventLimit)
{
    constexpr int kRows = 10000;
    constexpr int kUnfinished = 300;
    AgentStateFixture f;
    const QString path = QStringLiteral("/home/someone/work/project/src/module/");
    for (int i = 0; i < kRows; ++i) {
        // Five digits with leading zeros, so the text order of the ids is their numeric order and
        // the last five characters of an id give the row's number. The checks below rely on both.
        const QString id = QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0'));
        // The unfinished ones sit in the middle of the list, as a retried batch leaves them.
        const bool unfinished = i >= 4000 && i < 4000 + kUnfinished;
        // A queue row and a transfer are made for each file, since the snapshot publishes the two
        // lists separately and both have to be shortened.
        DesktopTransferQueueRecord row = queue_row(QStringLiteral("vault-upload:") + id);
        row.batch_id = QStringLiteral("vault-upload-batch:b1");
        row.state = unfinished ? DesktopTransferQueueState::queued : DesktopTransferQueueState::completed;
        f.vault.vault_records.push_back(row);
        vorlen::desktop::vault::VaultTransferSnapshot transfer;
        transfer.transfer_id = row.transfer_id;
        transfer.file_name = QStringLiteral("file-") + id;
        // Long, realistic paths, so the size check below is not passed merely because the rows are
        // tiny.
        transfer.local_path = path + transfer.file_name;
        transfer.relative_path = QStringLiteral("src/module/") + transfer.file_name;
        transfer.batch_id = row.batch_id;
        transfer.bytes_total = 4096;
        transfer.state = unfinished ? vorlen::desktop::vault::VaultTransferState::queued
                                    : vorlen::desktop::vault::VaultTransferState::completed;
        f.vault.transfers.push_back(transfer);
    }
    const QJsonObject document = f.build(1);
    // A quarter of the frame's payload is the ceiling here, well under the limit itself.
    EXPECT_LT(agent_snapshot_listing_test::compact_size(document), qsizetype(vorlen::desktop::ipc::kMaxJsonFramePayload) / 4);

    const QJsonObject queue = document.value(QStringLiteral("transfer_queue")).toObject();
    const QJsonObject vault = document.value(QStringLiteral("vault")).toObject();
    // The counts are taken over the full lists: 10,000 rows, 300 active and 9,700 completed,
    // however few rows are sent.
    EXPECT_EQ(queue.value(QStringLiteral("vault_count")).toInt(), kRows);
    EXPECT_EQ(vault.value(QStringLiteral("transfer_count")).toInt(), kRows);
    EXPECT_EQ(vault.value(QStringLiteral("active_count")).toInt(), kUnfinished);
    EXPECT_EQ(vault.value(QStringLiteral("completed_count")).toInt(), kRows - kUnfinished);
    // The queue and the transfers follow the same rule under different key names, so one set of
    // checks runs over both.
    const struct
    {
        const char *name;
        QJsonArray rows;
        const char *id_key;
        qint64 omitted;
    } lists[] = {
        {"queue", queue.value(QStringLiteral("vault_records")).toArray(), "queue_id",
         queue.value(QStringLiteral("vault_omitted")).toInteger()},
        {"transfers", vault.value(QStringLiteral("transfers")).toArray(), "transfer_id",
         vault.value(QStringLiteral("transfers_omitted")).toInteger()},
    };
    for (const auto &list : lists) {
        QStringList ids;
        // Reduces each row to the five-digit number at the end of its id.
        for (const QJsonValue &row : list.rows)
            ids << row.toObject().value(QLatin1String(list.id_key)).toString().right(5);
        ASSERT_FALSE(ids.isEmpty()) << list.name;
        // Sent and left-out rows must add up to the full 10,000, so no row is lost without being
        // counted.
        EXPECT_EQ(list.omitted + ids.size(), kRows) << list.name;
        // Every unfinished row, then the newest finished ones up to the end, in the list's order.
        for (int i = 4000; i < 4000 + kUnfinished; ++i)
            EXPECT_TRUE(ids.contains(QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')))) << list.name << i;
        // The newest finished row is the last in the list and has to be kept.
        EXPECT_EQ(ids.last(), QStringLiteral("09999")) << list.name;
        QStringList sorted = ids;
        sorted.sort();
        EXPECT_EQ(ids, sorted) << list.name;
        // The first 4,000 rows are finished and the oldest, so they are left out and the list
        // starts with the first unfinished row. With room for 1,000 queue rows, the 300 unfinished
        // are followed by the newest 700 finished ones, 09300 to 09999.
        EXPECT_EQ(ids.first(), QStringLiteral("04000")) << list.name;
    }

    // A list that fits goes whole and says nothing about left-out rows.
    f.vault.vault_records.resize(50);
    // Cuts the state down to its first 50 files, which are below the limit.
    f.vault.transfers.resize(50);
    const QJsonObject small = f.build(2);
    EXPECT_EQ(small.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records")).toArray().size(), 50);
    // The key is absent when nothing was left out. It is not sent as 0.
    EXPECT_FALSE(small.value(QStringLiteral("transfer_queue")).toObject().contains(QStringLiteral("vault_omitted")));
    EXPECT_FALSE(small.value(QStringLiteral("vault")).toObject().contains(QStringLiteral("transfers_omitted")));
}

// Past the row limit the Transfers tiles counted only the rows the window was sent, so a long
// list's Done (and a list of over a thousand unfinished rows' Queued) fell short. The left-out
// rows come counted by tile; rows the list never shows as their own count nowhere.
TEST(AgentSnapshotDocument, RowsLeftOutOfALongListAreCountedByTile)
{
    AgentStateFixture f;
    using State = DesktopTransferQueueState;
    // Each entry is a run of equal rows, laid out in list order. The order counts, because it
    // decides which finished rows are the newest and stay.
    const struct
    {
        int rows;
        State state;
        const char *kind; // "" plain, "cleared", "history", "sync"
    } relay_runs[] = {
        // More unfinished rows than the limit: the oldest 1,000 stay, 100 queued are left out.
        {1100, State::queued, ""}, {140, State::completed, ""}, {10, State::completed, "cleared"},
        {50, State::failed, ""},   {5, State::paused, ""},
    },
      vault_runs[] = {
          {250, State::running, ""},   {10, State::completed, "sync"}, {5, State::completed, "history"},
          {1185, State::completed, ""}, {20, State::failed, ""},        {30, State::cancelled, ""},
      };
    // Appends the runs to a list. The list's current size serves as the row's number, so ids stay
    // unique across runs: the second relay run starts at relay:1100.
    const auto fill = [](std::vector<DesktopTransferQueueRecord> &list, const char *prefix,
                         const auto &runs) {
        for (const auto &run : runs) {
            for (int i = 0; i < run.rows; ++i) {
                DesktopTransferQueueRecord row =
                    queue_row(QStringLiteral("%1:%2").arg(QLatin1String(prefix)).arg(list.size()));
                row.state = run.state;
                const QLatin1String kind(run.kind);
                // The three special kinds are marked in different places: cleared by a field of
                // the row, history by its payload, and sync by the prefix of its batch id.
                row.activity_cleared = kind == QLatin1String("cleared");
                if (kind == QLatin1String("history"))
                    row.payload_json = QStringLiteral("{\"history_only\":true}");
                if (kind == QLatin1String("sync"))
                    row.batch_id = QStringLiteral("vault-sync:root-1");
                list.push_back(row);
            }
        }
    };
    fill(f.relay.relay_queue_records, "relay", relay_runs);
    fill(f.vault.vault_records, "vault", vault_runs);
    const QJsonObject queue = f.build(1).value(QStringLiteral("transfer_queue")).toObject();
    // The relay list has 1100 + 140 + 10 + 50 + 5 = 1305 rows. The 1,000 places all go to queued
    // rows, so 100 queued rows and the 205 others are left out.
    ASSERT_EQ(queue.value(QStringLiteral("relay_omitted")).toInteger(), 1305 - 1000);
    // The vault list has 250 + 10 + 5 + 1185 + 20 + 30 = 1500 rows. The 250 running ones stay,
    // which leaves 750 places for finished rows.
    ASSERT_EQ(queue.value(QStringLiteral("vault_omitted")).toInteger(), 1500 - 1000);
    const struct
    {
        const char *list;
        const char *tile;
        // The tile counts may add up to less than the omitted figure. For the relay, 100 + 140 +
        // 50 = 290 of 305, the rest being the 10 cleared and 5 paused rows.
        qint64 expected;
    } cases[] = {
        // Relay: 100 queued, 140 done (the 10 cleared count nowhere), 50 errors, 5 paused
        // rows left out under no tile; nothing active was left out.
        {"relay_omitted_tiles", "queued", 100}, {"relay_omitted_tiles", "done", 140},
        {"relay_omitted_tiles", "errors", 50},  {"relay_omitted_tiles", "active", 0},
        // Vault: the newest 750 finished rows stay (30 cancelled, 20 failed, 700 done); the
        // 500 left out are 10 Vault Sync and 5 history rows, and 485 done.
        {"vault_omitted_tiles", "done", 485},   {"vault_omitted_tiles", "errors", 0},
        {"vault_omitted_tiles", "active", 0},   {"vault_omitted_tiles", "queued", 0},
    };
    // A tile without left-out rows may be absent from the object, so an absent key is read as 0
    // here.
    for (const auto &c : cases)
        EXPECT_EQ(queue.value(QLatin1String(c.list)).toObject().value(QLatin1String(c.tile)).toInteger(0),
                  c.expected)
            << c.list << " " << c.tile;

    // A list that fits sends no tile counts.
    f.relay.relay_queue_records.resize(30);
    // Both lists are now far below the limit, and the tile objects have to disappear along with
    // the omitted rows.
    f.vault.vault_records.resize(30);
    const QJsonObject small = f.build(2).value(QStringLiteral("transfer_queue")).toObject();
    EXPECT_FALSE(small.contains(QStringLiteral("relay_omitted_tiles")));
    EXPECT_FALSE(small.contains(QStringLiteral("vault_omitted_tiles")));
}

// The window shows a Cloud child through its aggregate's row and counts it nowhere, but the
// left-out tiles counted every left-out child as a row of its own, so Done and Errors ran
// high. A left-out child of any aggregate of the list counts nowhere; a left-out aggregate
// counts once, unless a child of it was kept: the window shows that child as its own row.
TEST(AgentSnapshotDocument, ALeftOutCloudChildCountsOnlyThroughItsAggregate)
{
    AgentStateFixture f;
    using State = DesktopTransferQueueState;
    auto &list = f.relay.relay_queue_records;
    // The payload is what ties the rows together: a child names its aggregate in
    // cloud_parent_transfer_id, and an aggregate is marked by cloud_parent_draft or
    // cloud_recipient_parent. The "agg-1:a" form of the ids just helps the reader.
    const auto add = [&list](const QString &id, State state, const char *payload) {
        DesktopTransferQueueRecord row = queue_row(id);
        row.product = vorlen::desktop::DesktopTransferQueueProduct::relay;
        row.state = state;
        row.payload_json = QString::fromLatin1(payload);
        list.push_back(row);
    };
    // Finished rows are kept newest (last) first: the first nine rows are left out.
    add(QStringLiteral("agg-1"), State::completed, R"({"cloud_parent_draft":true})");
    // agg-1 and its three children are all left out. The aggregate counts once as done and the
    // children count nowhere, so the failed one must not appear under errors.
    add(QStringLiteral("agg-1:a"), State::completed, R"({"cloud_parent_transfer_id":"agg-1"})");
    add(QStringLiteral("agg-1:b"), State::completed, R"({"cloud_parent_transfer_id":"agg-1"})");
    add(QStringLiteral("agg-1:c"), State::failed, R"({"cloud_parent_transfer_id":"agg-1"})");
    // Left out itself, but its child agg-2:a is added near the end and kept. The window shows that
    // child as its own row, so agg-2 is not counted again.
    add(QStringLiteral("agg-2"), State::completed, R"({"cloud_recipient_parent":true})");
    // The reverse case: both children of agg-3 are left out while the aggregate, added last, is
    // kept. Neither child counts, the failed one included.
    add(QStringLiteral("agg-3:a"), State::failed, R"({"cloud_parent_transfer_id":"agg-3"})");
    add(QStringLiteral("agg-3:b"), State::completed, R"({"cloud_parent_transfer_id":"agg-3"})");
    // A child of no aggregate in the list is a row of its own.
    add(QStringLiteral("orphan"), State::failed, R"({"cloud_parent_transfer_id":"gone"})");
    // With the eight rows above and the two below, the list has 1,009 rows. Nine are over the
    // limit of 1,000: the eight rows above and plain:0.
    for (int i = 0; i < 999; ++i)
        add(QStringLiteral("plain:%1").arg(i), State::completed, "");
    // These two stand at the end on purpose, because that makes them the newest finished rows and
    // keeps them in the snapshot.
    add(QStringLiteral("agg-2:a"), State::completed, R"({"cloud_parent_transfer_id":"agg-2"})");
    add(QStringLiteral("agg-3"), State::completed, R"({"cloud_parent_draft":true})");
    const QJsonObject queue = f.build(1).value(QStringLiteral("transfer_queue")).toObject();
    ASSERT_EQ(queue.value(QStringLiteral("relay_omitted")).toInteger(), 9);
    // agg-1 and one plain row are done; the orphan is the one error.
    EXPECT_EQ(QJsonDocument(queue.value(QStringLiteral("relay_omitted_tiles")).toObject())
                  .toJson(QJsonDocument::Compact)
                  .toStdString(),
              R"({"done":2,"errors":1})");
}

// A folder download of 1,500 files listed past the row limit: the window counted only the
// members the snapshot kept, so the folder's row said "n of 1000 files". The totals cover
// every member, and the bytes of those left out.
TEST(AgentSnapshotDocument, AFolderDownloadPastTheRowLimitSendsTotalsForEveryMember)
{
    constexpr int kFiles = 1500;
    AgentStateFixture f;
    for (int i = 0; i < kFiles; ++i) {
        DesktopTransferQueueRecord row =
            queue_row(QStringLiteral("vault-download:%1").arg(i, 5, 10, QLatin1Char('0')));
        row.batch_id = QStringLiteral("vault-download:folder");
        row.product = vorlen::desktop::DesktopTransferQueueProduct::vault;
        // Files 0 to 1199 are completed, 1200 to 1209 failed and 1210 to 1499 queued, which gives
        // the 1200, 10 and 290 expected below.
        row.state = i < 1200 ? DesktopTransferQueueState::completed
                             : i < 1210 ? DesktopTransferQueueState::failed
                                        : DesktopTransferQueueState::queued;
        // Ten bytes per file make the byte totals easy to check: they are ten times the number of
        // left-out members.
        row.payload_json = QStringLiteral("{\"planned_bytes\":10}");
        f.vault.vault_records.push_back(row);
    }
    // A small batch wholly listed gets no totals of its own.
    DesktopTransferQueueRecord small = queue_row(QStringLiteral("vault-download:other"));
    // One queued row of another batch. Unfinished rows are kept here, so this batch is complete in
    // the snapshot.
    small.batch_id = QStringLiteral("vault-download:small");
    small.state = DesktopTransferQueueState::queued;
    f.vault.vault_records.push_back(small);

    const QJsonObject queue = f.build(1).value(QStringLiteral("transfer_queue")).toObject();
    // 1,501 rows against room for 1,000 leave out 501. The 291 queued rows stay, and so do the
    // newest 709 finished ones, among them the 10 failed. The 501 left out are completed files,
    // worth 5,010 bytes.
    const qint64 omitted = queue.value(QStringLiteral("vault_omitted")).toInteger();
    ASSERT_GT(omitted, 0);
    const QJsonObject totals = queue.value(QStringLiteral("vault_batch_totals")).toObject();
    // The exact key list shows that the folder's batch gets totals and the wholly listed one does
    // not.
    EXPECT_EQ(totals.keys(), QStringList{QStringLiteral("vault-download:folder")});
    const QJsonObject folder = totals.value(QStringLiteral("vault-download:folder")).toObject();
    const struct
    {
        const char *key;
        qint64 expected;
    } cases[] = {
        {"members", kFiles},  {"completed", 1200}, {"failed", 10},         {"queued", 290},
        {"active", 0},        {"paused", 0},       {"cancelled", 0},
        // Every left-out member is a finished one, of ten planned bytes each.
        {"unlisted_bytes_total", omitted * 10}, {"unlisted_bytes_done", omitted * 10},
    };
    // The fallback of -1 makes an absent key fail, so the zero counts for active, paused and
    // cancelled have to be sent. The tile counts above differ in this, as they leave zeros out.
    for (const auto &c : cases)
        EXPECT_EQ(folder.value(QLatin1String(c.key)).toInteger(-1), c.expected) << c.key;

    // With 20 rows the folder's members are all listed again, so the window can count them itself
    // and no totals are sent.
    f.vault.vault_records.resize(20);
    EXPECT_FALSE(f.build(2).value(QStringLiteral("transfer_queue")).toObject().contains(
        QStringLiteral("vault_batch_totals")));
}
