/*
 * Checks the sealing of a bundle's local state, a JSON object encrypted under a 32-byte key and
 * tied to a bundle id and a transfer direction. Fixed vectors pin the exact bytes by passing the
 * nonce in, while the round trip uses the public function, whose output differs from call to call.
 * Changed input, or a wrong key, id or direction, must yield no state.
 */
#include "desktop_client/relay/relay_bundle_local_state.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace relay_bundle_local_state_test {

// Returns an empty object if the file can't be opened; the count check in the test then reports it
// as a failure.
QJsonObject local_state_vectors()
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("bundle_local_states")).toObject();
}

QByteArray hex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

RelayTransferDirection direction_of(const QJsonObject &c)
{
    return relay_transfer_direction_from_string(c.value(QStringLiteral("direction")).toString());
}

// Gives the opposite direction, used to show that a state sealed for one side doesn't open for the
// other.
RelayTransferDirection other(RelayTransferDirection direction)
{
    return direction == RelayTransferDirection::send ? RelayTransferDirection::receive
                                                     : RelayTransferDirection::send;
}

TEST(RelayBundleLocalState, FixedVectorsOpenAndSealAlike)
{
    const QJsonObject v = local_state_vectors();
    const QByteArray key = hex(v.value(QStringLiteral("key")));
    const QString bundle = v.value(QStringLiteral("bundle_id")).toString();
    const QJsonArray cases = v.value(QStringLiteral("cases")).toArray();
    ASSERT_EQ(cases.size(), 3);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QByteArray sealed = hex(c.value(QStringLiteral("sealed")));
        const QJsonObject state = c.value(QStringLiteral("state")).toObject();
        const RelayTransferDirection direction = direction_of(c);
        const auto opened = relay_bundle_decrypt_local_state(sealed, key, bundle, direction);
        // These bytes carry JSON that isn't in compact form. The reader must refuse them, so there
        // is nothing to seal again and the loop moves on.
        if (!c.value(QStringLiteral("compact")).toBool()) {
            EXPECT_FALSE(opened.has_value()) << "a state not in compact form is refused";
            continue;
        }
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, state);
        // Equal output is possible only with the nonce from the vector, since a normal call yields
        // new bytes each time.
        EXPECT_EQ(detail::seal_local_state_with_nonce(
                      state, key, bundle, direction, hex(c.value(QStringLiteral("nonce")))),
            sealed);
        // Key and bytes are right in both calls; only the direction or the bundle id differs, and
        // that alone must stop the state from opening.
        EXPECT_FALSE(relay_bundle_decrypt_local_state(sealed, key, bundle, other(direction)));
        EXPECT_FALSE(relay_bundle_decrypt_local_state(
            sealed, key, QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"), direction));
    }
}

TEST(RelayBundleLocalState, RoundTripAndRefusals)
{
    const QByteArray key(32, '\x07');
    const QString bundle = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
    const QJsonObject state{{QStringLiteral("k"), QStringLiteral("v")}};
    const QByteArray sealed = relay_bundle_encrypt_local_state(state, key, bundle, RelayTransferDirection::send);
    // Sealing adds 40 bytes: the compact text {"k":"v"} has 9, so the result has 49.
    ASSERT_EQ(sealed.size(), QJsonDocument(state).toJson(QJsonDocument::Compact).size() + 40);
    // Sealing the same state twice must not give the same bytes.
    EXPECT_NE(sealed, relay_bundle_encrypt_local_state(state, key, bundle, RelayTransferDirection::send));
    EXPECT_EQ(relay_bundle_decrypt_local_state(sealed, key, bundle, RelayTransferDirection::send), state);

    EXPECT_TRUE(relay_bundle_encrypt_local_state(state, key.left(31), bundle, RelayTransferDirection::send).isEmpty());
    EXPECT_TRUE(relay_bundle_encrypt_local_state(state, key, QStringLiteral("not-an-id"), RelayTransferDirection::send)
                    .isEmpty());
    // The associated data is empty for a malformed id, in line with the refusal to seal just
    // above.
    EXPECT_TRUE(detail::local_state_aad(QStringLiteral("not-an-id"), RelayTransferDirection::send).isEmpty());

    QByteArray flipped = sealed;
    flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 1);
    // 39 bytes is less than the overhead alone and 40 leaves no room for any text. The others
    // change the last bit, hold nothing, or add one byte at the end.
    const QByteArray inputs[] = {flipped, sealed.left(39), sealed.left(40), QByteArray(), sealed + 'x'};
    for (const QByteArray &input : inputs)
        EXPECT_FALSE(relay_bundle_decrypt_local_state(input, key, bundle, RelayTransferDirection::send));
    EXPECT_FALSE(relay_bundle_decrypt_local_state(sealed, QByteArray(32, '\x08'), bundle, RelayTransferDirection::send));
    EXPECT_FALSE(relay_bundle_decrypt_local_state(sealed, key.left(31), bundle, RelayTransferDirection::send));
}

} // namespace relay_bundle_local_state_test
} // namespace vorlen::desktop::relay
