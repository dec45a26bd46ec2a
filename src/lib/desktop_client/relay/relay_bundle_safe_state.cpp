/*
 * Turns a bundle's queue state into JSON and reads it back. The writer stores what it is given and
 * checks nothing except a lower limit on the stream count. The reader trusts none of it: header
 * fields come first, then each child in array order, and the first broken rule ends the read with
 * no value, so a caller never gets a half-filled state. Byte counts and cursors travel as decimal
 * strings, small counts as JSON numbers. A new field needs a line on both sides, and a reader that
 * tolerates its absence if older payloads must still load.
 */
#include "desktop_client/relay/relay_bundle_safe_state.h"

#include "desktop_client/relay/relay_bundle_identifiers.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <limits>

namespace vorlen::desktop::relay {

namespace {

// A JSON number that is a whole number within [low, high].
std::optional<qint32> whole_number(const QJsonValue &value, qint32 low, qint32 high)
{
    // The limits are qint32 values, so a number accepted within them survives the narrowing cast
    // below.
    qint64 number = 0;
    if (!vault::json_integral_number_in_range(value, low, high, &number))
        return std::nullopt;
    return static_cast<qint32>(number);
}

// A value that is not a string reads as an empty string and has to pass the same validity check.
// The check comes before the conversion, so unknown text ends the read instead of reaching
// relay_transfer_state_from_string.
std::optional<RelayTransferState> state_from_json(const QJsonValue &value)
{
    const QString text = value.toString();
    if (!relay_transfer_state_string_is_valid(text))
        return std::nullopt;
    return relay_transfer_state_from_string(text);
}

// Reads the child at array position index. Rules that span several children, such as unique ids
// and the size sum, are left to the caller.
std::optional<RelayBundleChildSafeState> child_from_json(const QJsonValue &value, qint32 index)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    RelayBundleChildSafeState child;

    // Low and high are both index, so the stored ordinal must equal the array position: the third
    // child must carry 2. Reordered, dropped or repeated entries are refused here.
    const auto ordinal = whole_number(object.value(QStringLiteral("ordinal")), index, index);
    if (!ordinal)
        return std::nullopt;
    child.ordinal = *ordinal;

    child.child_id = object.value(QStringLiteral("child_id")).toString();
    if (!relay_bundle_valid_id(child.child_id))
        return std::nullopt;

    const auto size = relay_bundle_i64_from_json(object.value(QStringLiteral("size")));
    const auto transferred
        = relay_bundle_i64_from_json(object.value(QStringLiteral("bytes_transferred")));
    // Progress may equal the size but not exceed it: with size 100, 100 is accepted and 101
    // refused. A child of size 0 can therefore only have 0 bytes transferred.
    if (!size || !transferred || *size < 0 || *transferred < 0 || *transferred > *size)
        return std::nullopt;
    child.size = *size;
    child.bytes_transferred = *transferred;

    const auto state = state_from_json(object.value(QStringLiteral("state")));
    if (!state)
        return std::nullopt;
    child.state = *state;

    // These four are optional and unchecked: a missing or non-string value becomes an empty string
    // and does not fail the read.
    child.attempt_id = object.value(QStringLiteral("attempt_id")).toString();
    child.checkpoint_tag = object.value(QStringLiteral("checkpoint_tag")).toString();
    child.profile_tag = object.value(QStringLiteral("profile_tag")).toString();
    child.transfer_url = object.value(QStringLiteral("transfer_url")).toString().trimmed();

    // Each pair couples a key with the address of the field it fills, so both cursors follow one
    // rule. A missing key means 0, but a key that is present must hold a valid, non-negative
    // number or the whole child is refused.
    for (const auto &[key, target] : { std::pair { QStringLiteral("encrypted_staked_chunk_index"),
                                           &child.encrypted_staked_chunk_index },
             std::pair { QStringLiteral("encrypted_next_frame_index"),
                 &child.encrypted_next_frame_index } }) {
        if (!object.contains(key)) {
            *target = 0;
            continue;
        }
        const auto cursor = relay_bundle_i64_from_json(object.value(key));
        if (!cursor || *cursor < 0)
            return std::nullopt;
        *target = *cursor;
    }

    // Three states are kept apart: true, false and not known. A present key must be a real JSON
    // boolean; null or a string is refused, not taken as false.
    const QString accepted_key = QStringLiteral("upload_init_accepted");
    if (object.contains(accepted_key)) {
        const QJsonValue accepted = object.value(accepted_key);
        if (!accepted.isBool())
            return std::nullopt;
        child.upload_init_accepted = accepted.toBool();
    } else {
        // The field starts as false, so without this reset a missing key would be read as a
        // definite "not accepted".
        child.upload_init_accepted.reset();
    }
    return child;
}

} // namespace

// Does not check that total_size matches the children or that ordinals follow their positions; a
// state that breaks those rules is written but will not read back.
QJsonObject relay_bundle_safe_state_to_json(const RelayBundleSafeState &state)
{
    QJsonArray children;
    for (const RelayBundleChildSafeState &child : state.children) {
        QJsonObject object;
        object.insert(QStringLiteral("ordinal"), child.ordinal);
        object.insert(QStringLiteral("child_id"), child.child_id);
        // Written as text because a JSON number held as a double is exact only up to 2^53, and a
        // qint64 can be larger.
        object.insert(QStringLiteral("size"), QString::number(child.size));
        object.insert(
            QStringLiteral("bytes_transferred"), QString::number(child.bytes_transferred));
        object.insert(QStringLiteral("attempt_id"), child.attempt_id);
        object.insert(QStringLiteral("state"), relay_transfer_state_to_string(child.state));
        object.insert(QStringLiteral("transfer_url"), child.transfer_url);
        object.insert(QStringLiteral("encrypted_staked_chunk_index"),
            QString::number(child.encrypted_staked_chunk_index));
        object.insert(QStringLiteral("encrypted_next_frame_index"),
            QString::number(child.encrypted_next_frame_index));
        object.insert(QStringLiteral("checkpoint_tag"), child.checkpoint_tag);
        object.insert(QStringLiteral("profile_tag"), child.profile_tag);
        // No value is stored as no key, which the reader turns back into no value.
        if (child.upload_init_accepted.has_value())
            object.insert(QStringLiteral("upload_init_accepted"), *child.upload_init_accepted);
        children.append(object);
    }

    QJsonObject object;
    object.insert(QStringLiteral("schema_version"), state.schema_version);
    object.insert(QStringLiteral("bundle_id"), state.bundle_id);
    object.insert(QStringLiteral("workspace_id"), state.workspace_id);
    object.insert(QStringLiteral("total_size"), QString::number(state.total_size));
    // Zero and negative counts are written as 1, the smallest value the reader accepts.
    object.insert(QStringLiteral("max_concurrent_relay_streams"),
        state.max_concurrent_relay_streams < 2 ? 1 : state.max_concurrent_relay_streams);
    object.insert(QStringLiteral("direction"), relay_transfer_direction_to_string(state.direction));
    object.insert(QStringLiteral("state"), relay_transfer_state_to_string(state.state));
    object.insert(QStringLiteral("children"), children);
    return object;
}

std::optional<RelayBundleSafeState> relay_bundle_safe_state_from_json(const QJsonObject &object)
{
    RelayBundleSafeState state;

    const auto schema = whole_number(object.value(QStringLiteral("schema_version")), 1, 2);
    if (!schema)
        return std::nullopt;
    state.schema_version = *schema;

    // Trimmed before the check, so the id that is validated is the id that is kept. Child ids are
    // not trimmed, and surrounding spaces there reach the check as they are.
    state.bundle_id = object.value(QStringLiteral("bundle_id")).toString().trimmed();
    if (!relay_bundle_valid_id(state.bundle_id))
        return std::nullopt;

    const auto total = relay_bundle_i64_from_json(object.value(QStringLiteral("total_size")));
    if (!total || *total < 0)
        return std::nullopt;
    state.total_size = *total;

    const auto streams
        = whole_number(object.value(QStringLiteral("max_concurrent_relay_streams")), 1, 256);
    if (!streams)
        return std::nullopt;
    state.max_concurrent_relay_streams = *streams;

    // Case and outer spaces are forgiven, so " Send " reads as send. Any other word is refused
    // before the conversion, which therefore sees just the two known names.
    const QString direction
        = object.value(QStringLiteral("direction")).toString().trimmed().toLower();
    if (direction != QLatin1String("send") && direction != QLatin1String("receive"))
        return std::nullopt;
    state.direction = relay_transfer_direction_from_string(direction);

    const auto bundle_state = state_from_json(object.value(QStringLiteral("state")));
    if (!bundle_state)
        return std::nullopt;
    state.state = *bundle_state;

    state.workspace_id = object.value(QStringLiteral("workspace_id")).toString().trimmed();

    // A missing or non-array value also gives an empty array, so it meets the same test: no
    // children is acceptable only for schema version 2 with a total of 0.
    const QJsonArray children = object.value(QStringLiteral("children")).toArray();
    if (children.isEmpty() && !(state.schema_version == 2 && state.total_size == 0))
        return std::nullopt;

    QSet<QString> seen;
    qint64 sum = 0;
    for (qsizetype i = 0; i < children.size(); ++i) {
        if (i > std::numeric_limits<qint32>::max())
            return std::nullopt;
        auto child = child_from_json(children.at(i), static_cast<qint32>(i));
        if (!child || seen.contains(child->child_id))
            return std::nullopt;
        // Compares by subtraction because sum + size could itself overflow. Sizes are already
        // known to be non-negative, so sum stays between 0 and the maximum and the subtraction
        // cannot overflow.
        if (child->size > std::numeric_limits<qint64>::max() - sum)
            return std::nullopt;
        sum += child->size;
        seen.insert(child->child_id);
        state.children.append(std::move(*child));
    }
    // Sizes 10, 0 and 5 need a stored total of exactly 15. This also covers the empty list, whose
    // sum is 0.
    if (sum != state.total_size)
        return std::nullopt;
    return state;
}

// Sizes 10, 0 and 5 give 2.
int relay_bundle_stream_child_count(const RelayBundleSafeState &state)
{
    return static_cast<int>(std::count_if(state.children.cbegin(), state.children.cend(),
        [](const RelayBundleChildSafeState &child) { return child.size > 0; }));
}

} // namespace vorlen::desktop::relay
