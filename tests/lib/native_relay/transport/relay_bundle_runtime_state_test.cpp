#include "native_relay/transport/relay_bundle_runtime_state.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::native {
namespace relay_bundle_runtime_state_test {

using namespace desktop::relay;

const QString kBundle = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");

QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Children of the given sizes, ids id(1), id(2), ...
RelayBundleSafeState bundle(std::initializer_list<qint64> sizes,
    RelayTransferDirection direction = RelayTransferDirection::receive)
{
    RelayBundleSafeState state;
    state.bundle_id = kBundle;
    state.direction = direction;
    int i = 0;
    for (const qint64 size : sizes) {
        RelayBundleChildSafeState child;
        child.ordinal = i;
        child.child_id = id(++i);
        child.size = size;
        state.total_size += size;
        state.children.append(child);
    }
    return state;
}

QJsonObject payload(const QString &parent, const RelayBundleSafeState &state)
{
    return {{QStringLiteral("bundle_parent_transfer_id"), parent},
        {QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(state)}};
}

TEST(RelayBundleRuntimeState, ParentIdOfAPayload)
{
    const RelayBundleSafeState state = bundle({1});
    EXPECT_EQ(RelayBundleRuntimeState::canonical_parent_id(payload({}, state)), kBundle);
    EXPECT_EQ(RelayBundleRuntimeState::canonical_parent_id(payload(QStringLiteral(" ") + kBundle, state)), kBundle);
    EXPECT_TRUE(RelayBundleRuntimeState::canonical_parent_id(payload(id(9), state)).isEmpty());
    EXPECT_TRUE(RelayBundleRuntimeState::canonical_parent_id({{QStringLiteral("bundle_safe_state"), 1}}).isEmpty());
    EXPECT_TRUE(RelayBundleRuntimeState::refresh_parent_matches(payload({}, state), kBundle, kBundle));
    EXPECT_FALSE(RelayBundleRuntimeState::refresh_parent_matches(payload({}, state), kBundle, id(9)));
    EXPECT_FALSE(RelayBundleRuntimeState::refresh_parent_matches(QJsonObject(), QString(), QString()));
}

TEST(RelayBundleRuntimeState, SessionsNeedRefresh)
{
    RelayBundleSafeState state = bundle({5, 0, 7});
    state.children[2].state = RelayTransferState::completed;
    const qint64 now = 1000;
    auto sessions = [](const QJsonValue &expiry) {
        return QJsonArray{QJsonObject{{QStringLiteral("child_transfer_id"), id(1)},
            {QStringLiteral("relay_token_expires_at"), expiry}}};
    };
    EXPECT_TRUE(RelayBundleRuntimeState::sessions_need_refresh(state, {}, now));
    EXPECT_TRUE(RelayBundleRuntimeState::sessions_need_refresh(state, sessions(now + 60), now));
    EXPECT_FALSE(RelayBundleRuntimeState::sessions_need_refresh(state, sessions(now + 61), now));
    EXPECT_FALSE(RelayBundleRuntimeState::sessions_need_refresh(state, sessions(QStringLiteral("1061")), now));
    EXPECT_TRUE(RelayBundleRuntimeState::sessions_need_refresh(state, sessions(QStringLiteral("soon")), now));
    EXPECT_TRUE(RelayBundleRuntimeState::sessions_need_refresh(state, sessions(true), now));
}

TEST(RelayBundleRuntimeState, ChildResumeAndSnapshot)
{
    const RelayBundleSafeState state = bundle({10, 4}, RelayTransferDirection::send);
    RelayResumeMetadata resume;
    resume.staked_offset = 25;
    resume.encryption_attempt_id = QStringLiteral("att");
    resume.transfer_url = QUrl(QStringLiteral("wss://relay.example.test/a b"));
    resume.encrypted_staked_chunk_index = -3;
    resume.encrypted_next_frame_index = 9;
    resume.checkpoint_tag = QStringLiteral("ct");
    resume.profile_tag = QStringLiteral("pt");
    resume.upload_init_accepted = std::nullopt;
    const auto resumed = RelayBundleRuntimeState::with_child_resume(state, id(1), resume);
    ASSERT_TRUE(resumed);
    const RelayBundleChildSafeState &child = resumed->children.at(0);
    EXPECT_EQ(child.bytes_transferred, 10);
    EXPECT_EQ(child.attempt_id, QStringLiteral("att"));
    EXPECT_EQ(child.transfer_url, QStringLiteral("wss://relay.example.test/a%20b"));
    EXPECT_EQ(child.encrypted_staked_chunk_index, 0);
    EXPECT_EQ(child.encrypted_next_frame_index, 9);
    EXPECT_FALSE(child.upload_init_accepted.has_value());
    EXPECT_EQ(resumed->children.at(1).attempt_id, QString());
    resume.staked_offset = -1;
    EXPECT_EQ(RelayBundleRuntimeState::with_child_resume(state, id(1), resume)->children.at(0).bytes_transferred, 0);
    EXPECT_FALSE(RelayBundleRuntimeState::with_child_resume(state, id(1) + QLatin1Char(' '), resume));

    RelayTransferSnapshot snapshot;
    snapshot.direction = RelayTransferDirection::receive;
    snapshot.state = RelayTransferState::transferring;
    EXPECT_FALSE(RelayBundleRuntimeState::with_child_snapshot(state, id(1), snapshot));
    snapshot.direction = RelayTransferDirection::send;
    EXPECT_FALSE(RelayBundleRuntimeState::with_child_snapshot(state, id(7), snapshot));
    snapshot.state = RelayTransferState::completed;
    const auto done = RelayBundleRuntimeState::with_child_snapshot(state, id(2), snapshot);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->children.at(1).state, RelayTransferState::completed);
    snapshot.state = RelayTransferState::transferring;
    EXPECT_FALSE(RelayBundleRuntimeState::with_child_snapshot(*done, id(2), snapshot));
    snapshot.state = RelayTransferState::failed;
    EXPECT_TRUE(RelayBundleRuntimeState::with_child_snapshot(*done, id(2), snapshot));
}

TEST(RelayBundleRuntimeState, PausedChildrenMoveToTheQueue)
{
    RelayBundleSafeState state = bundle({1, 1, 1});
    state.children[0].state = RelayTransferState::paused;
    state.children[1].state = RelayTransferState::failed;
    const RelayBundleSafeState queued = RelayBundleRuntimeState::queue_paused_children(state);
    EXPECT_EQ(queued.children.at(0).state, RelayTransferState::queued);
    EXPECT_EQ(queued.children.at(1).state, RelayTransferState::failed);
    EXPECT_EQ(state.children.at(0).state, RelayTransferState::paused);
}

CreateRelayBundleResult refresh_reply()
{
    CreateRelayBundleResult reply;
    reply.ok = true;
    reply.bundle_id = kBundle;
    reply.parent_transfer_id = kBundle;
    reply.status = QStringLiteral("pending");
    reply.transfer_url = QUrl(QStringLiteral("wss://relay.example.test/t"));
    reply.relay_vertical = QStringLiteral("eu");
    reply.children = {{0, id(1), 5, QStringLiteral("pending"), QStringLiteral("tok"), 2000},
        {2, id(3), 7, QStringLiteral("delivered"), {}, 0}};
    return reply;
}

TEST(RelayBundleRuntimeState, RefreshReconciliation)
{
    const RelayBundleSafeState state = bundle({5, 0, 7});
    const auto result = RelayBundleRuntimeState::reconcile_refresh(state, refresh_reply(), 1000);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.state.children.at(1).state, RelayTransferState::completed);
    EXPECT_EQ(result.state.children.at(2).state, RelayTransferState::completed);
    EXPECT_EQ(result.state.children.at(2).bytes_transferred, 7);
    EXPECT_EQ(result.state.children.at(0).state, RelayTransferState::queued);
    EXPECT_EQ(result.refresh,
        (QJsonObject{{QStringLiteral("sessions"),
                         QJsonArray{QJsonObject{{QStringLiteral("child_transfer_id"), id(1)},
                             {QStringLiteral("relay_session_token"), QStringLiteral("tok")},
                             {QStringLiteral("relay_token_expires_at"), QStringLiteral("2000")}}}},
            {QStringLiteral("transfer_url"), QStringLiteral("wss://relay.example.test/t")},
            {QStringLiteral("relay_vertical"), QStringLiteral("eu")}}));
}

TEST(RelayBundleRuntimeState, RefreshRefusals)
{
    const QString mismatch = QStringLiteral("Zazuv bundle refresh did not match this transfer.");
    const QString invalid = QStringLiteral("Zazuv bundle refresh metadata is invalid.");
    const QString gone = QStringLiteral("Zazuv bundle child is no longer available.");
    const struct
    {
        const char *name;
        std::function<void(CreateRelayBundleResult &)> change;
        QString error;
    } cases[] = {
        {"parent differs", [](auto &r) { r.parent_transfer_id = id(9); }, mismatch},
        {"not ok", [](auto &r) { r.ok = false; }, invalid},
        {"closed", [](auto &r) { r.status = QStringLiteral("completed"); }, invalid},
        {"no route", [](auto &r) { r.transfer_url = QUrl(); }, invalid},
        {"one child too many", [](auto &r) { r.children.append(r.children.at(0)); }, invalid},
        {"negative ordinal", [](auto &r) { r.children[0].ordinal = -1; }, invalid},
        {"repeated ordinal", [](auto &r) { r.children[1].ordinal = 0; }, invalid},
        {"other id", [](auto &r) { r.children[0].child_transfer_id = id(2); }, invalid},
        {"other size", [](auto &r) { r.children[0].file_size = 6; }, invalid},
        {"empty token", [](auto &r) { r.children[0].relay_session_token.clear(); }, gone},
        {"expires now", [](auto &r) { r.children[0].relay_token_expires_at = 1000; }, gone},
        {"failed child", [](auto &r) { r.children[1].status = QStringLiteral("failed"); }, gone},
    };
    const RelayBundleSafeState state = bundle({5, 0, 7});
    for (const auto &c : cases) {
        CreateRelayBundleResult reply = refresh_reply();
        c.change(reply);
        const auto result = RelayBundleRuntimeState::reconcile_refresh(state, reply, 1000);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }
}

RelayBundleOperationResult incomplete(QList<RelayBundleChildDeliveryState> children)
{
    RelayBundleOperationResult result;
    result.http_status = 409;
    result.error = QStringLiteral("relay_bundle_incomplete");
    result.children = std::move(children);
    result.children_reported = true;
    return result;
}

TEST(RelayBundleRuntimeState, DeliveryReconciliation)
{
    RelayBundleSafeState state = bundle({5, 0, 7, 2});
    state.children[0].state = RelayTransferState::completed;
    state.children[2].state = RelayTransferState::paused;
    const auto result = RelayBundleRuntimeState::reconcile_delivery(state,
        incomplete({{id(4), 3, QStringLiteral("delivered")}, {id(3), 2, QStringLiteral("pending")},
            {id(1), 0, QStringLiteral("pending")}}));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.requeued_child_ids, QStringList({id(1)}));
    EXPECT_EQ(result.state.children.at(0).state, RelayTransferState::queued);
    EXPECT_EQ(result.state.children.at(2).state, RelayTransferState::paused);
}

TEST(RelayBundleRuntimeState, DeliveryRefusals)
{
    const QString no_status = QStringLiteral(
        "Saved files are preserved, but the server did not provide delivery status. Retry after "
        "the Zazuv service is updated.");
    const QString mismatch
        = QStringLiteral("Delivery confirmation did not match this bundle. Saved files are preserved.");
    const QString gone = QStringLiteral("A bundle child is no longer available for confirmation. "
                                        "Saved files are preserved. Ask the sender to resend it.");
    const RelayBundleChildDeliveryState one{id(1), 0, QStringLiteral("delivered")};
    const RelayBundleChildDeliveryState three{id(3), 2, QStringLiteral("delivered")};
    const struct
    {
        const char *name;
        RelayBundleOperationResult reply;
        QString error;
    } cases[] = {
        {"another code", [&] { auto r = incomplete({one, three}); r.error = QStringLiteral("x"); return r; }(), no_status},
        {"another status", [&] { auto r = incomplete({one, three}); r.http_status = 400; return r; }(), no_status},
        {"no list", [&] { auto r = incomplete({one, three}); r.children_reported = false; return r; }(), no_status},
        {"names the empty child", incomplete({one, {id(2), 1, QStringLiteral("delivered")}}), mismatch},
        {"one child twice", incomplete({one, {id(1), 0, QStringLiteral("delivered")}}), mismatch},
        {"too few", incomplete({one}), mismatch},
        {"ordinal out of range", incomplete({one, {id(3), 9, QStringLiteral("delivered")}}), mismatch},
        {"id at another ordinal", incomplete({one, {id(3), 0, QStringLiteral("delivered")}}), mismatch},
        {"failed child", incomplete({one, {id(3), 2, QStringLiteral("failed")}}), gone},
    };
    const RelayBundleSafeState state = bundle({5, 0, 7});
    for (const auto &c : cases)
        EXPECT_EQ(RelayBundleRuntimeState::reconcile_delivery(state, c.reply).error, c.error) << c.name;
    EXPECT_EQ(RelayBundleRuntimeState::reconcile_delivery(
                  bundle({5, 0, 7}, RelayTransferDirection::send), incomplete({one, three}))
                  .error,
        no_status);
    EXPECT_TRUE(RelayBundleRuntimeState::reconcile_delivery(state, incomplete({three, one})).ok);
}

} // namespace relay_bundle_runtime_state_test
} // namespace vorlen::native
