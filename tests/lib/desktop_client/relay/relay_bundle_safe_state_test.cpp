#include "desktop_client/relay/relay_bundle_identifiers.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <functional>

namespace vorlen::desktop::relay {
namespace {

const QString kBundleId = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

QJsonObject child_json(
    int ordinal, const QString &id, const QString &size, const QString &transferred = "0")
{
    return QJsonObject { { "ordinal", ordinal }, { "child_id", id }, { "size", size },
        { "bytes_transferred", transferred }, { "attempt_id", " a " }, { "state", "queued" },
        { "transfer_url", " https://x.test/t " }, { "checkpoint_tag", "c" },
        { "profile_tag", "p" } };
}

QJsonObject valid_state()
{
    QJsonArray children;
    children.append(child_json(0, "6f9619ff-8b86-4011-b42d-00c04fc96400", "3", "1"));
    children.append(child_json(1, "6F9619FF-8B86-4011-A42D-00C04FC96401", "4"));
    return QJsonObject { { "schema_version", 1 }, { "bundle_id", " " + kBundleId + " " },
        { "workspace_id", " ws " }, { "total_size", "7" }, { "max_concurrent_relay_streams", 2 },
        { "direction", " SEND" }, { "state", "Transferring" }, { "children", children } };
}

QJsonObject with_child(
    QJsonObject state, int index, const std::function<void(QJsonObject &)> &change)
{
    QJsonArray children = state.value("children").toArray();
    QJsonObject child = children.at(index).toObject();
    change(child);
    children.replace(index, child);
    state.insert("children", children);
    return state;
}

TEST(RelayBundleIdentifiers, IdRule)
{
    EXPECT_TRUE(relay_bundle_valid_id("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
    EXPECT_TRUE(relay_bundle_valid_id("6F9619FF-8B86-0011-A42D-00C04FC964FF"));
    EXPECT_FALSE(relay_bundle_valid_id("6f9619ff-8b86-4011-c42d-00c04fc964ff"));
    EXPECT_FALSE(relay_bundle_valid_id("{6f9619ff-8b86-4011-b42d-00c04fc964ff}"));
    EXPECT_FALSE(relay_bundle_valid_id("6f9619ff-8b86-4011-b42d-00c04fc964ff\n"));
    EXPECT_FALSE(relay_bundle_valid_id(""));
}

TEST(RelayBundleIdentifiers, CanonicalDecimal)
{
    EXPECT_EQ(relay_bundle_i64_from_json(QJsonValue("0")), 0);
    EXPECT_EQ(relay_bundle_i64_from_json(QJsonValue("9223372036854775807")), 9223372036854775807LL);
    EXPECT_EQ(relay_bundle_i64_from_json(QJsonValue("-5")), -5);
    for (const char *text : { "05", "+5", " 5", "5 ", "", "9223372036854775808", "1e3" })
        EXPECT_FALSE(relay_bundle_i64_from_json(QJsonValue(text)).has_value()) << text;
    EXPECT_FALSE(relay_bundle_i64_from_json(QJsonValue(5)).has_value());
}

TEST(RelayBundleSafeState, ReadsAValidStateAndWritesItBack)
{
    const auto state = relay_bundle_safe_state_from_json(valid_state());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->bundle_id, kBundleId);
    EXPECT_EQ(state->workspace_id, "ws");
    EXPECT_EQ(state->direction, RelayTransferDirection::send);
    EXPECT_EQ(state->state, RelayTransferState::transferring);
    ASSERT_EQ(state->children.size(), 2);
    EXPECT_EQ(state->children[0].attempt_id, " a ");
    EXPECT_EQ(state->children[0].transfer_url, "https://x.test/t");
    EXPECT_EQ(state->children[0].encrypted_next_frame_index, 0);
    EXPECT_FALSE(state->children[0].upload_init_accepted.has_value());

    const QJsonObject written = relay_bundle_safe_state_to_json(*state);
    EXPECT_EQ(written.value("total_size").toString(), "7");
    EXPECT_EQ(written.value("state").toString(), "transferring");
    const QJsonObject child = written.value("children").toArray().at(0).toObject();
    EXPECT_EQ(child.size(), 11) << "absent upload_init_accepted stays absent";
    EXPECT_EQ(child.value("bytes_transferred").toString(), "1");
    const auto again = relay_bundle_safe_state_from_json(written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(relay_bundle_safe_state_to_json(*again), written);
}

TEST(RelayBundleSafeState, StreamChildrenAreThoseWithBytes)
{
    RelayBundleSafeState state;
    for (const qint64 size : {0, 3, 0, 1}) {
        RelayBundleChildSafeState child;
        child.size = size;
        state.children.append(child);
    }
    EXPECT_EQ(relay_bundle_stream_child_count(state), 2);
    EXPECT_EQ(relay_bundle_stream_child_count(RelayBundleSafeState{}), 0);
}

TEST(RelayBundleSafeState, NewValuesAndWriterClamp)
{
    RelayBundleSafeState state;
    EXPECT_EQ(state.schema_version, 1);
    EXPECT_EQ(state.max_concurrent_relay_streams, 1);
    EXPECT_EQ(RelayBundleChildSafeState {}.upload_init_accepted, std::optional<bool>(false));
    state.max_concurrent_relay_streams = 0;
    EXPECT_EQ(
        relay_bundle_safe_state_to_json(state).value("max_concurrent_relay_streams").toInt(), 1);
}

TEST(RelayBundleSafeState, EmptyChildrenOnlyForSchemaTwoAndZeroSize)
{
    QJsonObject state = valid_state();
    state.insert("children", QJsonArray());
    state.insert("total_size", "0");
    EXPECT_FALSE(relay_bundle_safe_state_from_json(state).has_value());
    state.insert("schema_version", 2);
    EXPECT_TRUE(relay_bundle_safe_state_from_json(state).has_value());
    state.insert("total_size", "1");
    EXPECT_FALSE(relay_bundle_safe_state_from_json(state).has_value());
    state.insert("total_size", "0");
    state.insert("children", "not an array");
    EXPECT_TRUE(relay_bundle_safe_state_from_json(state).has_value());
}

TEST(RelayBundleSafeState, RefusesBrokenStates)
{
    using Change = std::function<QJsonObject(QJsonObject)>;
    const auto set = [](const char *key, QJsonValue value) {
        return Change([=](QJsonObject state) {
            state.insert(key, value);
            return state;
        });
    };
    const auto child = [](int index, std::function<void(QJsonObject &)> change) {
        return Change([=](QJsonObject state) { return with_child(state, index, change); });
    };
    const struct
    {
        const char *name;
        Change change;
    } cases[] = {
        { "schema 3", set("schema_version", 3) },
        { "schema as text", set("schema_version", "1") },
        { "schema 1.5", set("schema_version", 1.5) },
        { "bad bundle id", set("bundle_id", "not-a-uuid") },
        { "total as number", set("total_size", 7) },
        { "total off by one", set("total_size", "8") },
        { "streams 0", set("max_concurrent_relay_streams", 0) },
        { "streams 257", set("max_concurrent_relay_streams", 257) },
        { "direction upload", set("direction", "upload") },
        { "bad state", set("state", "done") },
        { "ordinals swapped",
            [](QJsonObject state) {
                state = with_child(state, 0, [](QJsonObject &c) { c.insert("ordinal", 1); });
                return with_child(state, 1, [](QJsonObject &c) { c.insert("ordinal", 0); });
            } },
        { "duplicate child id",
            child(1,
                [](QJsonObject &c) {
                    c.insert("child_id", "6f9619ff-8b86-4011-b42d-00c04fc96400");
                }) },
        { "transferred above size",
            child(0, [](QJsonObject &c) { c.insert("bytes_transferred", "4"); }) },
        { "size 05", child(0, [](QJsonObject &c) { c.insert("size", "03"); }) },
        { "frame index as number",
            child(0, [](QJsonObject &c) { c.insert("encrypted_next_frame_index", 7); }) },
        { "negative chunk index",
            child(0, [](QJsonObject &c) { c.insert("encrypted_staked_chunk_index", "-1"); }) },
        { "upload_init_accepted as text",
            child(0, [](QJsonObject &c) { c.insert("upload_init_accepted", "true"); }) },
        { "child state unknown", child(1, [](QJsonObject &c) { c.insert("state", "stuck"); }) },
        { "child not object",
            [](QJsonObject state) {
                QJsonArray children = state.value("children").toArray();
                children.append(5);
                state.insert("children", children);
                return state;
            } },
    };
    ASSERT_TRUE(relay_bundle_safe_state_from_json(valid_state()).has_value());
    for (const auto &c : cases)
        EXPECT_FALSE(relay_bundle_safe_state_from_json(c.change(valid_state())).has_value())
            << c.name;
}

TEST(RelayBundleSafeState, SizeSumMayNotOverflow)
{
    QJsonArray children;
    children.append(child_json(0, "6f9619ff-8b86-4011-b42d-00c04fc96400", "9223372036854775807"));
    children.append(child_json(1, "6f9619ff-8b86-4011-b42d-00c04fc96401", "1"));
    QJsonObject state = valid_state();
    state.insert("children", children);
    state.insert("total_size", "9223372036854775807");
    EXPECT_FALSE(relay_bundle_safe_state_from_json(state).has_value());
}

TEST(RelayBundleSafeState, ChildOptionalMembers)
{
    const QJsonObject state = with_child(valid_state(), 0, [](QJsonObject &c) {
        c.insert("upload_init_accepted", false);
        c.insert("encrypted_staked_chunk_index", "12");
    });
    const auto read = relay_bundle_safe_state_from_json(state);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->children[0].upload_init_accepted, std::optional<bool>(false));
    EXPECT_EQ(read->children[0].encrypted_staked_chunk_index, 12);
}

} // namespace
} // namespace vorlen::desktop::relay
