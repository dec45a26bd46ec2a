/*
 * Checks the rules that decide whether a relay transfer may take a stream: workspace limits,
 * parent and bundle slots, reconnect eligibility, and terminal snapshots whose records are still
 * open. Small builders make queue records and snapshots, and Runtime holds them together with two
 * relay clients over scripted transports. Runtime hands this state to the rules as a view, and a
 * scheduler pass built on that view answers questions about one record. Some answers also depend
 * on tallies kept inside the pass, so a test first fills them from snapshots or sets them by hand,
 * then asks. Most tests walk a table of named cases and build a new Runtime for each row, so no
 * state leaks from one row to the next.
 */
#include "desktop_agent/relay/desktop_agent_relay_scheduler_pass.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client.h"
#include "support/scripted_relay_transport.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace agent_relay_scheduler_pass_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using relay::RelayTransferDirection;
using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using QueueState = DesktopTransferQueueState;
using QueueDirection = DesktopTransferQueueDirection;

// Builds a relay record with just the fields the rules look at. The workspace id is left unset, so
// such a record falls under the "private" stream key unless a test assigns one.
DesktopTransferQueueRecord record(const QString &queue_id, const QString &transfer_id,
    QJsonObject payload = {}, QueueDirection direction = QueueDirection::send,
    QueueState state = QueueState::queued)
{
    // Value defaults of the record type cover whatever is not assigned here, for example
    // user_paused, which several tests switch on afterwards.
    DesktopTransferQueueRecord r;
    r.queue_id = queue_id;
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.transfer_id = transfer_id;
    r.payload_json = compact_json(payload);
    return r;
}

// A loaded cloud sender parent and its queue id "relay:parent".
DesktopTransferQueueRecord cloud_parent(QJsonObject payload,
    QueueDirection direction = QueueDirection::send, QueueState state = QueueState::running)
{
    // Inserted after the caller's keys, so it wins over a value passed in. This flag is what makes
    // the record acceptable as a parent: with the payload cleared, the holder lookup no longer
    // finds it.
    payload.insert(QStringLiteral("cloud_parent_draft"), true);
    return record(QStringLiteral("relay:parent"), QStringLiteral("parent-t"), payload, direction,
        state);
}

// Builds a child that points to its parent by transfer id ("parent-t"), not by queue id. The
// per-parent tallies in the pass are keyed the other way, by the queue id "relay:parent", so the
// two must not be mixed up.
DesktopTransferQueueRecord cloud_child(const QString &queue_id, const QString &transfer_id,
    QueueDirection direction = QueueDirection::send)
{
    return record(queue_id, transfer_id,
        QJsonObject{ { QStringLiteral("cloud_parent_transfer_id"), QStringLiteral("parent-t") } },
        direction);
}

// A bundle record "relay:bundle" whose safe state allows `streams` children at once.
DesktopTransferQueueRecord bundle(int streams, QueueDirection direction = QueueDirection::send)
{
    relay::RelayBundleSafeState state;
    state.schema_version = 2;
    state.bundle_id = QStringLiteral("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
    // A value of 0 does not survive serialization: relay_bundle_safe_state_to_json writes it as 1.
    // A test that needs a stored zero has to edit the JSON itself.
    state.max_concurrent_relay_streams = streams;
    state.direction = direction == QueueDirection::receive ? RelayTransferDirection::receive
                                                           : RelayTransferDirection::send;
    // Four children of 10 bytes each give a total_size of 40. Tests that overwrite child states
    // rely on this count and supply four states per row.
    for (int i = 0; i < 4; ++i) {
        relay::RelayBundleChildSafeState child;
        child.ordinal = i;
        // Pads the ordinal to twelve decimal digits, so child 2 becomes
        // 00000000-0000-4000-8000-000000000002. The ids are valid in form and differ from one
        // another.
        child.child_id
            = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
        child.size = 10;
        state.children.append(child);
        state.total_size += 10;
    }
    // The bundle record carries no transfer id of its own. Its running transfers are reached
    // through the bundle_children map, which is why a lookup by transfer id cannot find it.
    return record(QStringLiteral("relay:bundle"), QString(),
        QJsonObject{ { QStringLiteral("bundle"), true },
            { QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(state) } },
        direction, QueueState::running);
}

// Fills in the three fields that identify a stream to the tallies. Tests set the rarer ones, such
// as finalizing or server_transfer_id, on the returned value.
RelayTransferSnapshot snapshot(const QString &transfer_id, RelayTransferState state,
    RelayTransferDirection direction = RelayTransferDirection::send)
{
    RelayTransferSnapshot s;
    s.transfer_id = transfer_id;
    s.state = state;
    s.direction = direction;
    return s;
}

// The runtime's parts the rules read: records, bundle children, one relay client per side
// over scripted transports, and a transfer-id lookup over the records.
struct Runtime
{
    // A push_back may reallocate this vector and invalidate references and pointers into it. Tests
    // therefore add their records first and take back(), front() or a holder pointer afterwards.
    std::vector<DesktopTransferQueueRecord> records;
    // Maps a child's local transfer id to the pair of bundle queue id and child id.
    QHash<QString, std::pair<QString, QString>> bundle_children;
    // Must stay declared above the two clients. Members are initialized in declaration order, and
    // both client initializers call scripted.factory().
    vorlen::test::ScriptedRelayTransportFactory scripted;
    relay::RelayClient send_client{ scripted.factory()(relay::RelayClientConfig{}),
        relay::relay_transfer_retry_policy() };
    relay::RelayClient receive_client{ scripted.factory()(relay::RelayClientConfig{}),
        relay::relay_transfer_retry_policy() };
    // Maps a server transfer id to the queue id of the record that resumes it.
    QHash<QString, QString> server_resume;

    // The lambdas capture this, so the Runtime has to outlive the view and any pass built from it,
    // and must not be moved in between.
    RelaySchedulerView view()
    {
        return RelaySchedulerView{ records, bundle_children,
            [this](RelayTransferDirection direction) -> const relay::RelayClient * {
                // Keeps sends and receives on separate clients, so a transfer started on one side
                // is not visible when the other side is asked.
                return direction == RelayTransferDirection::send ? &send_client : &receive_client;
            },
            [this](const QString &transfer_id) {
                for (const auto &r : records) {
                    // The comparison is exact and the first match wins, so trimming an id is left
                    // to the rule under test. The empty check matters because bundle records have
                    // an empty transfer id: a blank id would otherwise resolve to the bundle.
                    if (!transfer_id.isEmpty() && r.transfer_id == transfer_id)
                        return r.queue_id;
                }
                return QString();
            },
            [this](RelayTransferDirection, const QString &server_id) {
                // The direction is ignored, so one entry answers for both sides. An unknown server
                // id gives an empty string, the same "not found" answer as the lookup above.
                return server_resume.value(server_id);
            } };
    }
    // Each call makes a new pass, so tallies filled in one do not show up in the next. Tests that
    // tally first keep the pass in a variable, while those that need no tallies call it on a
    // temporary. The ceiling caps whatever allowance a record asks for.
    RelaySchedulerPass pass(int ceiling = 10) { return RelaySchedulerPass(view(), ceiling); }

    // A child transfer of "relay:bundle" on the client of `direction`, moved to `state`.
    void bundle_child(RelayTransferState state,
        RelayTransferDirection direction = RelayTransferDirection::send)
    {
        // The child must live on the client that matches its direction, because slot counting asks
        // the client of the bundle's own direction.
        relay::RelayClient &client
            = direction == RelayTransferDirection::send ? send_client : receive_client;
        std::shared_ptr<relay::RelayTransfer> transfer;
        if (direction == RelayTransferDirection::send) {
            relay::StartRelaySendRequest request;
            relay::RelayFileSnapshot file;
            file.local_path = QStringLiteral("/data/child.bin");
            file.size = 10;
            request.files.append(file);
            transfer = client.start_send(request);
        } else {
            relay::StartRelayReceiveRequest request;
            request.output_path = QStringLiteral("/data/out/child.bin");
            transfer = client.start_receive(request);
        }
        // ASSERT macros need a void function and leave just this helper on failure. The calling
        // test would carry on with the child unregistered, so look at the first failure reported.
        ASSERT_TRUE(transfer);
        move_to(*transfer, state);
        // move_to does not report whether it got there. This check stops a row from testing a
        // state the transfer never reached.
        ASSERT_EQ(transfer->snapshot().state, state);
        // The size is read before the insert takes place, so the first child is named "child-0"
        // and the second "child-1". The key is the id the client gave the transfer, which lets the
        // pass find it there again.
        bundle_children.insert(transfer->id(),
            { QStringLiteral("relay:bundle"), QStringLiteral("child-%1").arg(bundle_children.size()) });
    }

    // Drives a transfer to a state through the calls and events a real run would use, since the
    // state cannot be assigned directly. It handles preparing, cancelled, transferring, paused and
    // reconnecting. Another target falls through to the pause step, and the state check in
    // bundle_child then fails.
    static void move_to(relay::RelayTransfer &transfer, RelayTransferState state)
    {
        using Type = relay::RelayTransportEventType;
        const auto event = [](Type type, qint64 bytes = 0) {
            relay::RelayTransportEvent e;
            e.type = type;
            e.bytes = bytes;
            return e;
        };
        // The client hands a new transfer over already preparing.
        if (transfer.snapshot().state == RelayTransferState::queued)
            transfer.begin_preparing();
        if (state == RelayTransferState::preparing)
            return;
        // Cancels straight from preparing, before transport events arrive, so this child never
        // transferred.
        if (state == RelayTransferState::cancelled) {
            transfer.cancel();
            return;
        }
        // The order follows a connection: connecting first, then started. Stopping after these two
        // events leaves the transfer live, which is what the slot rows need.
        transfer.apply_transport_event(event(Type::connecting));
        transfer.apply_transport_event(event(Type::transfer_started));
        if (state == RelayTransferState::transferring)
            return;
        // Reports 5 bytes, half of the 10-byte file on a send, so the pause hits a transfer that
        // is under way. Paused is also the stop on the way to reconnecting, which the resume below
        // produces.
        transfer.apply_transport_event(event(Type::progress, 5));
        transfer.pause();
        if (state == RelayTransferState::reconnecting)
            transfer.resume();
    }
};

// Covers three small rules that need no pass: the workspace key, which records may reconnect as
// sends, and the rotation of the ready order.
TEST(AgentRelaySchedulerPass, StreamWorkspaceKeyAndReconnectEligibility)
{
    DesktopTransferQueueRecord r = record(QStringLiteral("q"), QStringLiteral("t"));
    EXPECT_EQ(relay_stream_workspace_key(r), QStringLiteral("private"));
    // A workspace id made of blanks counts as no workspace, so it shares the "private" key instead
    // of opening a key of its own.
    r.workspace_id = QStringLiteral("  ");
    EXPECT_EQ(relay_stream_workspace_key(r), QStringLiteral("private"));
    r.workspace_id = QStringLiteral("team-1");
    EXPECT_EQ(relay_stream_workspace_key(r), QStringLiteral("team-1"));

    // Each row changes at most one field of an eligible queued send, so a rejected row shows that
    // this field alone is enough. A payload that cannot be parsed stays eligible: the record is
    // excluded only when history_only can actually be read as true.
    const struct
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &)> change;
        bool eligible;
    } cases[] = {
        { "queued send", [](auto &) {}, true },
        { "running send", [](auto &x) { x.state = QueueState::running; }, true },
        { "paused state", [](auto &x) { x.state = QueueState::paused; }, true },
        { "completed", [](auto &x) { x.state = QueueState::completed; }, false },
        { "failed", [](auto &x) { x.state = QueueState::failed; }, false },
        { "cancelled", [](auto &x) { x.state = QueueState::cancelled; }, false },
        { "user paused", [](auto &x) { x.user_paused = true; }, false },
        { "receive", [](auto &x) { x.direction = QueueDirection::receive; }, false },
        { "vault", [](auto &x) { x.product = DesktopTransferQueueProduct::vault; }, false },
        { "history only",
            [](auto &x) { x.payload_json = QStringLiteral("{\"history_only\":true}"); }, false },
        { "history_only false",
            [](auto &x) { x.payload_json = QStringLiteral("{\"history_only\":false}"); }, true },
        { "damaged payload", [](auto &x) { x.payload_json = QStringLiteral("{\"hist"); }, true },
    };
    for (const auto &row : cases) {
        // Built anew for each row, so a change made by one case does not carry over to the next.
        DesktopTransferQueueRecord candidate = record(QStringLiteral("q"), QStringLiteral("t"));
        row.change(candidate);
        EXPECT_EQ(AgentRelayWorkerService::send_reconnect_record_is_eligible(candidate), row.eligible)
            << row.name;
    }

    // Granted and started ids take their turn at the end of the ready order.
    const QList<QString> order{ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"),
        QStringLiteral("c") };
    // Duplicates collapse while rotating: a, b, a, c turns into b, c, a. Both earlier places of
    // "a" are dropped and it is added once at the end.
    EXPECT_EQ(AgentRelayWorkerService::rotate_send_queue_order(order, QStringLiteral("a")),
        (QList<QString>{ QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a") }));
    // An empty id means there is nothing to rotate. The list comes back untouched, including its
    // duplicate "a".
    EXPECT_EQ(AgentRelayWorkerService::rotate_send_queue_order(order, QString()), order);
}

// A known mode decides first: free and free_fallback count, subscription_included does not, and
// use_dero_zaru set to true overrides even free. With no mode or an unknown one the stream
// allowance decides, where one stream counts and three do not. The mode is case sensitive, so
// "FREE" is unknown and counts merely because its allowance is one.
TEST(AgentRelaySchedulerPass, WorkspaceLimitFollowsTheHoldersAdmission)
{
    const struct
    {
        const char *name;
        QJsonObject parent; // empty: the record is not a cloud child
        bool counts;
    } cases[] = {
        { "single record", {}, true },
        { "free", { { QStringLiteral("relay_admission_mode"), QStringLiteral("free") } }, true },
        { "free fallback",
            { { QStringLiteral("relay_admission_mode"), QStringLiteral("free_fallback") } }, true },
        { "subscription",
            { { QStringLiteral("relay_admission_mode"), QStringLiteral("subscription_included") } },
            false },
        { "dero zaru flag wins",
            { { QStringLiteral("relay_admission_mode"), QStringLiteral("free") },
                { QStringLiteral("use_dero_zaru"), true } },
            false },
        { "unknown mode, one stream",
            { { QStringLiteral("relay_admission_mode"), QStringLiteral("FREE") } }, true },
        { "unknown mode, three streams",
            { { QStringLiteral("relay_admission_mode"), QStringLiteral("bogus") },
                { QStringLiteral("max_concurrent_relay_streams"), 3 } },
            false },
        { "no mode, zero streams count as one",
            { { QStringLiteral("max_concurrent_relay_streams"), 0 } }, true },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        // An empty object selects the single-record setup, so a case about a parent without a mode
        // must still hold some other key, as the zero-streams row does.
        const bool child = !row.parent.isEmpty();
        if (child) {
            runtime.records.push_back(cloud_parent(row.parent));
            runtime.records.push_back(cloud_child(QStringLiteral("relay:c"), QStringLiteral("c")));
        } else {
            runtime.records.push_back(record(QStringLiteral("relay:c"), QStringLiteral("c")));
        }
        const RelaySchedulerPass pass = runtime.pass();
        // The child or single record is pushed last, so back() is the record being asked about and
        // not its parent.
        EXPECT_EQ(pass.counts_against_workspace_limit(runtime.records.back()), row.counts)
            << row.name;
    }

    // A child whose parent is not loaded has no holder: it counts, with one stream.
    Runtime orphan;
    orphan.records.push_back(cloud_child(QStringLiteral("relay:c"), QStringLiteral("c")));
    const RelaySchedulerPass pass = orphan.pass();
    // The lookup answers with a null pointer when the parent is absent, so callers have to check
    // it before reading the policy.
    EXPECT_EQ(pass.cloud_policy_holder(orphan.records.back()), nullptr);
    EXPECT_TRUE(pass.counts_against_workspace_limit(orphan.records.back()));
    EXPECT_EQ(pass.holder_stream_allowance(orphan.records.back()), 1);
}

// The bundle has one stream and no mode, so by default it counts against the workspace. A send
// stops counting once all four children are completed. One that failed keeps it counting, because
// that child may still need a stream. Receives are not given this exemption.
TEST(AgentRelaySchedulerPass, ABundleSendWithEveryChildArrivedTakesNoWorkspaceStream)
{
    using S = RelayTransferState;
    const struct
    {
        const char *name;
        std::vector<S> children;
        QueueDirection direction;
        bool counts;
    } cases[] = {
        { "nothing sent yet", { S::queued, S::queued, S::queued, S::queued }, QueueDirection::send, true },
        { "one child left", { S::completed, S::completed, S::transferring, S::completed },
            QueueDirection::send, true },
        { "a failed child is still the bundle's", { S::completed, S::completed, S::failed, S::completed },
            QueueDirection::send, true },
        { "every child arrived: only the confirmation is asked for",
            { S::completed, S::completed, S::completed, S::completed }, QueueDirection::send, false },
        { "receives are not a send's stream either way",
            { S::completed, S::completed, S::completed, S::completed }, QueueDirection::receive, true },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        DesktopTransferQueueRecord r = bundle(1, row.direction);
        // The payload is stored as JSON text, so changing child states means parsing it, editing
        // the typed state and writing both layers back.
        QJsonObject payload = json_object_from_compact(r.payload_json);
        auto state = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        ASSERT_TRUE(state);
        // The loop runs over the four children of the bundle, and at() throws if a row lists fewer
        // states than that.
        for (qsizetype i = 0; i < state->children.size(); ++i)
            state->children[i].state = row.children.at(static_cast<std::size_t>(i));
        payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*state));
        r.payload_json = compact_json(payload);
        runtime.records.push_back(r);
        EXPECT_EQ(runtime.pass().counts_against_workspace_limit(runtime.records.back()), row.counts)
            << row.name;
    }
}

// Between two children no transfer is live, so the stream tallies alone would let another send
// slip in. The stream stays held when the recipient has started, or a child has completed, and
// unfinished children remain. Here a failed child counts as finished, unlike in the workspace
// limit above.
TEST(AgentRelaySchedulerPass, ASingleStreamBundleBetweenTwoChildrenKeepsItsStreamOnceItsRecipientStarted)
{
    using S = RelayTransferState;
    const struct
    {
        const char *name;
        std::vector<S> children;
        bool recipient_started;
        std::function<void(DesktopTransferQueueRecord &)> change;
        bool held;
    } cases[] = {
        { "waiting for its recipient", { S::queued, S::queued, S::queued, S::queued }, false, {}, false },
        { "recipient started, children left", { S::completed, S::queued, S::queued, S::queued }, true, {},
            true },
        { "a child arrived though the flag is not written yet",
            { S::completed, S::queued, S::queued, S::queued }, false, {}, true },
        { "every child finished", { S::completed, S::completed, S::failed, S::completed }, true, {}, false },
        { "paused by the user", { S::completed, S::queued, S::queued, S::queued }, true,
            [](auto &r) { r.user_paused = true; }, false },
        { "failed", { S::completed, S::failed, S::queued, S::queued }, true,
            [](auto &r) { r.state = QueueState::failed; }, false },
        { "a receive", { S::completed, S::queued, S::queued, S::queued }, true,
            [](auto &r) { r.direction = QueueDirection::receive; }, false },
        { "cancellation pending", { S::completed, S::queued, S::queued, S::queued }, true,
            [](auto &r) {
                QJsonObject payload = json_object_from_compact(r.payload_json);
                payload.insert(QStringLiteral("bundle_cancel_pending"), true);
                // The payload is replaced as a whole string, so it has to be written back after
                // the key is added.
                r.payload_json = compact_json(payload);
            },
            false },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        DesktopTransferQueueRecord r = bundle(1);
        QJsonObject payload = json_object_from_compact(r.payload_json);
        auto state = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        ASSERT_TRUE(state);
        for (qsizetype i = 0; i < state->children.size(); ++i)
            state->children[i].state = row.children.at(static_cast<std::size_t>(i));
        payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*state));
        // Set apart from the child states, because a completed child is enough to hold the stream
        // even while this flag is still false.
        payload.insert(QStringLiteral("bundle_recipient_started"), row.recipient_started);
        r.payload_json = compact_json(payload);
        // bundle() returns a running record, and the gap between two children is the queued state.
        // This comes before row.change, so the "failed" case can still overwrite it.
        r.state = QueueState::queued;
        // Rows without a change carry an empty std::function, and calling an empty one throws.
        if (row.change)
            row.change(r);
        runtime.records.push_back(r);
        RelaySchedulerPass pass = runtime.pass();
        // The hold is recorded in the pass by this call, so it must come before the question
        // below.
        pass.tally_bundle_send_in_progress(runtime.records.back());
        // Neither this record nor the bundle has a workspace id, so both fall under "private" and
        // compete for the same stream. It is not added to the runtime, because the question needs
        // just the candidate itself.
        const DesktopTransferQueueRecord other = record(QStringLiteral("relay:other"), QString());
        EXPECT_EQ(pass.workspace_stream_held_by_another(other), row.held) << row.name;
        // Its own launch of the next child is never held back by itself.
        EXPECT_FALSE(pass.workspace_stream_held_by_another(runtime.records.back())) << row.name;
    }
}

// Starts from a parent that fits and breaks one condition per row. The transfer id is compared
// exactly: "parent-t " with a trailing space does not match, although ids coming from snapshots
// are trimmed.
TEST(AgentRelaySchedulerPass, PolicyHolderMustMatchDirectionWorkspaceAndKind)
{
    const struct
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &)> change_parent;
        bool found;
    } cases[] = {
        { "matching parent", [](auto &) {}, true },
        { "other direction", [](auto &p) { p.direction = QueueDirection::receive; }, false },
        { "other workspace", [](auto &p) { p.workspace_id = QStringLiteral("w2"); }, false },
        { "not an aggregate parent", [](auto &p) { p.payload_json.clear(); }, false },
        { "other transfer id", [](auto &p) { p.transfer_id = QStringLiteral("parent-t "); },
            false },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        runtime.records.push_back(cloud_parent({}));
        // Has to run before the child is pushed, while back() is still the parent.
        row.change_parent(runtime.records.back());
        runtime.records.push_back(cloud_child(QStringLiteral("relay:c"), QStringLiteral("c")));
        const RelaySchedulerPass pass = runtime.pass();
        // Compares addresses, not contents. The holder points into the runtime's own records, so
        // it goes stale if the vector grows afterwards.
        EXPECT_EQ(pass.cloud_policy_holder(runtime.records.back()) == &runtime.records.front(),
            row.found)
            << row.name;
    }
}

// The allowance is kept between one and the ceiling: 0 and -4 become 1, and 40 under a ceiling of
// 12 becomes 12. A number stored as text is not converted, so "5" reads as the default 1. When a
// bundle safe state is present its 5 wins over the plain value 2.
TEST(AgentRelaySchedulerPass, HolderAllowanceIsCappedByTheCeiling)
{
    const struct
    {
        const char *name;
        QJsonObject parent;
        int ceiling;
        int allowance;
    } cases[] = {
        { "payload default", {}, 10, 1 },
        { "payload value", { { QStringLiteral("max_concurrent_relay_streams"), 3 } }, 10, 3 },
        { "payload zero", { { QStringLiteral("max_concurrent_relay_streams"), 0 } }, 10, 1 },
        { "payload negative", { { QStringLiteral("max_concurrent_relay_streams"), -4 } }, 10, 1 },
        { "payload above ceiling", { { QStringLiteral("max_concurrent_relay_streams"), 40 } }, 12,
            12 },
        { "payload text", { { QStringLiteral("max_concurrent_relay_streams"), QStringLiteral("5") } },
            10, 1 },
        { "bundle safe state wins",
            { { QStringLiteral("max_concurrent_relay_streams"), 2 },
                { QStringLiteral("bundle_safe_state"),
                    json_object_from_compact(bundle(5).payload_json)
                        .value(QStringLiteral("bundle_safe_state")) } },
            10, 5 },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        runtime.records.push_back(cloud_parent(row.parent));
        runtime.records.push_back(cloud_child(QStringLiteral("relay:c"), QStringLiteral("c")));
        const RelaySchedulerPass pass = runtime.pass(row.ceiling);
        EXPECT_EQ(pass.holder_stream_allowance(runtime.records.back()), row.allowance) << row.name;
    }
}

// A child needs a usable parent: not completed, cancelled or paused by the user, and admitted when
// it is a send. Then the parent's count is held against its allowance of three. For a new start, 2
// active plus 1 reconnecting fill it. For a reconnect, the reconnecting child is left out, but
// grants made in this pass are added, so 2 active plus 1 grant are full again.
TEST(AgentRelaySchedulerPass, CloudChildSlots)
{
    const QJsonObject admitted{ { QStringLiteral("cloud_admitted"), true },
        { QStringLiteral("max_concurrent_relay_streams"), 3 } };
    const QJsonObject not_admitted{ { QStringLiteral("max_concurrent_relay_streams"), 3 } };
    const struct
    {
        const char *name;
        QJsonObject parent;
        QueueDirection direction;
        QueueState parent_state;
        bool parent_user_paused;
        int active;
        int reconnecting;
        int grants;
        bool reconnect;
        bool slot;
    } cases[] = {
        { "admitted send with room", admitted, QueueDirection::send, QueueState::running, false,
            1, 0, 0, false, true },
        { "send without cloud_admitted", not_admitted, QueueDirection::send, QueueState::running,
            false, 0, 0, 0, false, false },
        { "receive needs no admission", not_admitted, QueueDirection::receive,
            QueueState::running, false, 0, 0, 0, false, true },
        { "parent paused by the user", admitted, QueueDirection::send, QueueState::running, true,
            0, 0, 0, false, false },
        { "parent completed", admitted, QueueDirection::send, QueueState::completed, false, 0, 0,
            0, false, false },
        { "parent cancelled", admitted, QueueDirection::send, QueueState::cancelled, false, 0, 0,
            0, false, false },
        { "two live and one reconnecting fill three", admitted, QueueDirection::send,
            QueueState::running, false, 2, 1, 0, false, false },
        { "a reconnect ignores reconnecting children", admitted, QueueDirection::send,
            QueueState::running, false, 2, 1, 0, true, true },
        { "a reconnect counts this pass's grants", admitted, QueueDirection::send,
            QueueState::running, false, 2, 0, 1, true, false },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        runtime.records.push_back(cloud_parent(row.parent, row.direction, row.parent_state));
        // Set while the parent is the last record, since the next push makes back() the child.
        runtime.records.back().user_paused = row.parent_user_paused;
        runtime.records.push_back(
            cloud_child(QStringLiteral("relay:c"), QStringLiteral("c"), row.direction));
        RelaySchedulerPass pass = runtime.pass();
        // The counters are written directly, under the parent's queue id, so the rows test the
        // decision apart from the tallying that normally fills them.
        pass.parent_active_children[QStringLiteral("relay:parent")] = row.active;
        pass.parent_reconnecting_children[QStringLiteral("relay:parent")] = row.reconnecting;
        pass.reconnect_grants[QStringLiteral("relay:parent")] = row.grants;
        EXPECT_EQ(pass.stream_slot_available(runtime.records.back(), row.reconnect), row.slot)
            << row.name;
    }

    Runtime orphan;
    orphan.records.push_back(cloud_child(QStringLiteral("relay:c"), QStringLiteral("c")));
    // The same kind of orphan is still given an allowance of one stream, yet it gets no slot,
    // because without a parent there is no admission to rely on.
    EXPECT_FALSE(orphan.pass().stream_slot_available(orphan.records.back(), false));
}

// Bundles have no counter in the pass to read: live children are counted from real transfers on
// the client. Preparing and transferring children use a slot, paused and cancelled ones do not. A
// reconnecting child blocks a new start but not another reconnect. With one child transferring and
// 2 grants, a reconnect finds all three slots taken. A limit of 8 under a ceiling of 2 acts as 2.
TEST(AgentRelaySchedulerPass, BundleSlotsCountLiveChildrenOnTheRecordsClient)
{
    using S = RelayTransferState;
    const struct
    {
        const char *name;
        int streams;
        std::vector<S> children;
        bool reconnect;
        int grants;
        int ceiling;
        bool slot;
    } cases[] = {
        { "three live of three", 3, { S::transferring, S::transferring, S::preparing }, false, 0, 10,
            false },
        { "a paused child frees a slot", 3, { S::transferring, S::transferring, S::paused }, false,
            0, 10, true },
        { "finished children do not count", 3, { S::transferring, S::transferring, S::cancelled },
            false, 0, 10, true },
        { "a reconnecting child counts for a new start", 3,
            { S::transferring, S::transferring, S::reconnecting }, false, 0, 10, false },
        { "but not for a reconnect", 3, { S::transferring, S::transferring, S::reconnecting },
            true, 0, 10, true },
        { "a reconnect counts this pass's grants", 3, { S::transferring, S::reconnecting }, true, 2,
            10, false },
        { "limit above the ceiling is cut", 8, { S::transferring, S::transferring }, false, 0, 2,
            false },
        { "one stream, one preparing", 1, { S::preparing }, false, 0, 10, false },
        { "one stream, child paused", 1, { S::paused }, false, 0, 10, true },
        { "zero is written as one stream", 0, { S::transferring }, false, 0, 10, false },
        { "zero is written as one, nothing live", 0, { S::paused }, false, 0, 10, true },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        runtime.records.push_back(bundle(row.streams));
        // Starts real transfers on the send client, matching the default direction of the bundle.
        for (const S state : row.children)
            runtime.bundle_child(state);
        RelaySchedulerPass pass = runtime.pass(row.ceiling);
        // Keyed by the bundle's queue id, as parent grants are keyed by the parent's.
        pass.reconnect_grants[QStringLiteral("relay:bundle")] = row.grants;
        EXPECT_EQ(pass.stream_slot_available(runtime.records.back(), row.reconnect), row.slot)
            << row.name;
    }

    // Children are looked up on the client of the bundle's own direction.
    Runtime receive;
    receive.records.push_back(bundle(1, QueueDirection::receive));
    // Registered as a child of this bundle, but living on the send client. The receive client does
    // not know the transfer, so the single slot stays free until the second child starts there.
    receive.bundle_child(S::transferring, RelayTransferDirection::send);
    EXPECT_TRUE(receive.pass().stream_slot_available(receive.records.back(), false));
    receive.bundle_child(S::transferring, RelayTransferDirection::receive);
    EXPECT_FALSE(receive.pass().stream_slot_available(receive.records.back(), false));

    // A safe state that does not parse (zero streams is outside its range) never gets a slot.
    Runtime broken;
    broken.records.push_back(bundle(1));
    QJsonObject payload = json_object_from_compact(broken.records.back().payload_json);
    QJsonObject zero = payload.value(QStringLiteral("bundle_safe_state")).toObject();
    // Written into the JSON directly, because the serializer would turn a zero into one and the
    // state would then parse.
    zero.insert(QStringLiteral("max_concurrent_relay_streams"), 0);
    payload.insert(QStringLiteral("bundle_safe_state"), zero);
    broken.records.back().payload_json = compact_json(payload);
    EXPECT_FALSE(broken.pass().stream_slot_available(broken.records.back(), false));
    // A record marked as a bundle with no safe state at all is refused as well, so it does not
    // fall back to being treated as a single record.
    broken.records.back().payload_json = QStringLiteral("{\"bundle\":true}");
    EXPECT_FALSE(broken.pass().stream_slot_available(broken.records.back(), false));

    // A single record has no parent or bundle to share with, so this check does not hold it back.
    Runtime single;
    single.records.push_back(record(QStringLiteral("relay:s"), QStringLiteral("s")));
    EXPECT_TRUE(single.pass().stream_slot_available(single.records.back(), false));
}

// Tests both tallies on one set of records. Send streams are counted in total and per workspace,
// while cloud children are counted per parent, with reconnecting ones kept apart from active ones.
TEST(AgentRelaySchedulerPass, TalliesCountOnlyStreamsInUse)
{
    Runtime runtime;
    runtime.records.push_back(cloud_parent({ { QStringLiteral("cloud_admitted"), true },
        { QStringLiteral("relay_admission_mode"), QStringLiteral("subscription_included") } }));
    runtime.records.push_back(cloud_child(QStringLiteral("relay:c1"), QStringLiteral("c1")));
    runtime.records.push_back(cloud_child(QStringLiteral("relay:c2"), QStringLiteral("c2")));
    runtime.records.push_back(record(QStringLiteral("relay:a"), QStringLiteral("a")));
    runtime.records.push_back(record(QStringLiteral("relay:b"), QStringLiteral("b")));
    // back() is "relay:b" at this point, so just that record moves to team-1 and "relay:a" keeps
    // the private key.
    runtime.records.back().workspace_id = QStringLiteral("team-1");
    runtime.records.push_back(bundle(3));
    // Entered by hand without a transfer on a client, because the tally reads the state from the
    // snapshot it is given and needs the map merely to find the bundle.
    runtime.bundle_children.insert(
        QStringLiteral("child-1"), { QStringLiteral("relay:bundle"), QStringLiteral("x") });
    RelaySchedulerPass pass = runtime.pass();

    // Still reported as transferring, yet a background upload in its finalizing step does not
    // occupy a send stream.
    RelayTransferSnapshot finalizing = snapshot(QStringLiteral("a"), RelayTransferState::transferring);
    finalizing.background_upload = true;
    finalizing.finalizing = true;
    // Each snapshot is left out for a reason of its own: paused, reconnecting, completed, wrong
    // direction, no matching record, or finalizing. Four of the six name record "a" with just one
    // thing off, apart from the finalizing one, which sets two flags.
    const RelayTransferSnapshot ignored[] = {
        snapshot(QStringLiteral("a"), RelayTransferState::paused),
        snapshot(QStringLiteral("a"), RelayTransferState::reconnecting),
        snapshot(QStringLiteral("a"), RelayTransferState::completed),
        snapshot(QStringLiteral("a"), RelayTransferState::transferring, RelayTransferDirection::receive),
        snapshot(QStringLiteral("unknown"), RelayTransferState::transferring),
        finalizing,
    };
    for (const auto &s : ignored)
        pass.tally_send_stream(s);
    EXPECT_EQ(pass.active_send_streams, 0);
    EXPECT_TRUE(pass.workspace_send_streams.isEmpty());
    EXPECT_TRUE(pass.workspace_held_send_streams.isEmpty());


    pass.tally_send_stream(snapshot(QStringLiteral("a"), RelayTransferState::transferring));
    // The padded id still finds "relay:b". The runtime's lookup compares exactly, so the tally
    // must trim the id before asking.
    pass.tally_send_stream(snapshot(QStringLiteral(" b "), RelayTransferState::connecting));
    pass.tally_send_stream(snapshot(QStringLiteral("child-1"), RelayTransferState::transferring));
    pass.tally_send_stream(snapshot(QStringLiteral("c1"), RelayTransferState::transferring));
    // Streams of "a", "b", the bundle child and c1 add up to four here, while the workspace map
    // below holds only the first two.
    EXPECT_EQ(pass.active_send_streams, 4);
    // The bundle (three streams, no mode) and the subscription child do not count.
    const QHash<QString, int> workspaces{ { QStringLiteral("private"), 1 },
        { QStringLiteral("team-1"), 1 } };
    // Comparing whole maps also rules out extra keys. Reading a QHash through operator[] on a
    // non-const map inserts a zero entry, and such an entry would make this comparison fail.
    EXPECT_EQ(pass.workspace_send_streams, workspaces);

    // Of these seven calls three are counted: c1 transferring and c2 connecting as active, c2
    // reconnecting on its own. Paused and failed snapshots are skipped, and "a" has no parent. The
    // connecting one is a receive, so this tally, unlike the send tally, does not filter by
    // direction.
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("c1"), RelayTransferState::transferring));
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("c2"), RelayTransferState::reconnecting));
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("c2"), RelayTransferState::paused));
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("c1"), RelayTransferState::failed));
    pass.tally_cloud_child_stream(finalizing);
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("a"), RelayTransferState::transferring));
    pass.tally_cloud_child_stream(snapshot(QStringLiteral("c2"), RelayTransferState::connecting,
        RelayTransferDirection::receive));
    const QHash<QString, int> active{ { QStringLiteral("relay:parent"), 2 } };
    const QHash<QString, int> reconnecting{ { QStringLiteral("relay:parent"), 1 } };
    EXPECT_EQ(pass.parent_active_children, active);
    EXPECT_EQ(pass.parent_reconnecting_children, reconnecting);
}

TEST(AgentRelaySchedulerPass, FreeModeSingleStreamPerWorkspaceKey)
{
    // The pass's rule for a candidate: skip it when it counts and its key is already in use.
    Runtime runtime;
    const QJsonObject free{ { QStringLiteral("relay_admission_mode"), QStringLiteral("free") },
        { QStringLiteral("cloud_admitted"), true } };
    runtime.records.push_back(cloud_parent(free));
    runtime.records.push_back(cloud_child(QStringLiteral("relay:c1"), QStringLiteral("c1")));
    runtime.records.push_back(cloud_child(QStringLiteral("relay:c2"), QStringLiteral("c2")));
    RelaySchedulerPass pass = runtime.pass();
    pass.tally_send_stream(snapshot(QStringLiteral("c1"), RelayTransferState::transferring));
    // Index 2 is c2, after the parent and c1. The reference stays valid because no record is added
    // to this runtime afterwards.
    const auto &second = runtime.records[2];
    EXPECT_TRUE(pass.counts_against_workspace_limit(second));
    // Together with the check above this is the full condition for skipping c2: it counts, and c1
    // already uses the "private" key that both share.
    EXPECT_EQ(pass.workspace_send_streams.value(relay_stream_workspace_key(second)), 1);

    // The same send in another workspace, under its own parent, has its own key.
    Runtime other;
    DesktopTransferQueueRecord parent = cloud_parent(free);
    // The parent moves along with its child, because a parent in another workspace is not accepted
    // as the holder and the free mode would not be read from it.
    parent.workspace_id = QStringLiteral("team-2");
    other.records.push_back(parent);
    DesktopTransferQueueRecord child = cloud_child(QStringLiteral("relay:c3"), QStringLiteral("c3"));
    child.workspace_id = QStringLiteral("team-2");
    other.records.push_back(child);
    EXPECT_TRUE(other.pass().counts_against_workspace_limit(other.records.back()));
    // Asks the first pass, where c1 holds a stream, about the key of the record from the second
    // runtime. The "team-2" key has no entry there, so value() gives 0.
    EXPECT_EQ(pass.workspace_send_streams.value(relay_stream_workspace_key(other.records.back())), 0);
}

// A finished transfer whose record is still queued, running or retrying has a result that the
// record does not yet show. Once the record is paused, paused by the user or in a terminal state,
// there is nothing left to wait for, whether or not the two outcomes agree.
TEST(AgentRelaySchedulerPass, TerminalSnapshotAwaitsReductionWhileItsRecordRuns)
{
    const struct
    {
        const char *name;
        RelayTransferState snapshot_state;
        QueueState record_state;
        bool user_paused;
        bool awaits;
    } cases[] = {
        { "completed, record running", RelayTransferState::completed, QueueState::running, false,
            true },
        { "failed, record queued", RelayTransferState::failed, QueueState::queued, false, true },
        { "cancelled, record retrying", RelayTransferState::cancelled, QueueState::retrying, false,
            true },
        { "still running", RelayTransferState::transferring, QueueState::running, false, false },
        { "record paused", RelayTransferState::completed, QueueState::paused, false, false },
        { "record completed", RelayTransferState::completed, QueueState::completed, false, false },
        { "record failed", RelayTransferState::failed, QueueState::failed, false, false },
        { "record cancelled", RelayTransferState::completed, QueueState::cancelled, false, false },
        { "user paused", RelayTransferState::completed, QueueState::running, true, false },
    };
    for (const auto &row : cases) {
        Runtime runtime;
        runtime.records.push_back(record(QStringLiteral("relay:a"), QStringLiteral("a"), {},
            QueueDirection::send, row.record_state));
        runtime.records.back().user_paused = row.user_paused;
        // The snapshot id is padded on purpose: it matches record "a" only if the rule trims it
        // before the lookup.
        EXPECT_EQ(relay_terminal_snapshot_awaits_reduction(
                      runtime.view(), snapshot(QStringLiteral(" a "), row.snapshot_state)),
            row.awaits)
            << row.name;
    }

    // A bundle child reads its bundle's record.
    Runtime bundled;
    bundled.records.push_back(bundle(2));
    // The bundle record has no transfer id, so this map is the one way from "kid" to its record,
    // which is running and therefore still waits for the result.
    bundled.bundle_children.insert(
        QStringLiteral("kid"), { QStringLiteral("relay:bundle"), QStringLiteral("x") });
    EXPECT_TRUE(relay_terminal_snapshot_awaits_reduction(
        bundled.view(), snapshot(QStringLiteral("kid"), RelayTransferState::failed)));

    // Without an index entry the server id finds the resumed record only when it names this run.
    Runtime resumed;
    // The record now belongs to the run "local-2", while the queue id is built from the server id.
    // Several local runs can thus lead to one record.
    resumed.records.push_back(record(QStringLiteral("relay:send:srv"), QStringLiteral("local-2"),
        {}, QueueDirection::send, QueueState::running));
    resumed.server_resume.insert(QStringLiteral("srv"), QStringLiteral("relay:send:srv"));
    // Names a different run from the one in the record. Its failure must not be taken as the
    // result of "local-2", even though the server id leads to the same record.
    RelayTransferSnapshot other_run = snapshot(QStringLiteral("local-1"), RelayTransferState::failed);
    other_run.server_transfer_id = QStringLiteral(" srv ");
    EXPECT_FALSE(relay_terminal_snapshot_awaits_reduction(resumed.view(), other_run));

    // The same when the transfer index does not know the run at all.
    Runtime by_server;
    by_server.records.push_back(record(QStringLiteral("relay:send:srv"), QStringLiteral("local-2"),
        {}, QueueDirection::send, QueueState::running));
    by_server.server_resume.insert(QStringLiteral("srv"), QStringLiteral("relay:send:srv"));
    RelaySchedulerView view = by_server.view();
    // Replaces the lookup on this local view only. With the transfer index answering "not found",
    // the server id is the remaining route to the record.
    view.queue_id_for_transfer = [](const QString &) { return QString(); };
    RelayTransferSnapshot match = snapshot(QStringLiteral("local-2"), RelayTransferState::failed);
    match.server_transfer_id = QStringLiteral("srv");
    // "srv" leads to the record, and its transfer id "local-2" equals the one in the snapshot, so
    // the result belongs to the current run.
    EXPECT_TRUE(relay_terminal_snapshot_awaits_reduction(view, match));
    // The server id still finds the record, but the run no longer matches, which shows that a
    // server id alone is not enough.
    match.transfer_id = QStringLiteral("local-9");
    EXPECT_FALSE(relay_terminal_snapshot_awaits_reduction(view, match));
}

} // namespace agent_relay_scheduler_pass_test
