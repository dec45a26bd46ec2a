/*
 * Pins down the credit arithmetic behind a relay receive: which window a socket may offer, which
 * grants it takes, how many more bytes may arrive, and how cursors and delay samples are read. The
 * exact wire texts and the grant verdicts come from a shared JSON vector file, while the other
 * cases build grants with grant_of. The credit cases follow the order in which a socket uses the
 * object: reset with the offer, configure with the grant, then count received, consumed and
 * acknowledged bytes.
 */
#include "native_relay/receive/relay_download_credit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vorlen::native {
namespace {

// A vector file that cannot be opened marks the test failed, yet an empty object still comes back
// and the caller runs on. A missing key likewise reads as an empty array, so a loop over it would
// check nothing; the grants test asserts a non-empty array for that reason.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_RELAY_CREDIT_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The window travels as decimal text, not as a JSON number, so the tests pass strings such as
// "2097152".
QJsonObject grant_of(const QString &window, const QString &epoch)
{
    return { { QStringLiteral("status"), QStringLiteral("ready") },
        { QStringLiteral("receive_flow_control"),
            QJsonObject { { QStringLiteral("protocol"), QStringLiteral("wire-v1") },
                { QStringLiteral("window_bytes"), window }, { QStringLiteral("epoch"), epoch } } } };
}

const QString kEpoch = QStringLiteral("0f8e2c1a-5b7d-4c3e-9a10-2b3c4d5e6f70");

TEST(RelayReceiveCredit, OffersOutsideTheFixedLimitsThrow)
{
    struct Case
    {
        long long offer;
        bool ok;
    };
    // An offer of 0 is valid and leaves the state at 0, while 0x200000 (2 MiB) to 0x800000 (8 MiB)
    // inclusive gives state 1. The refused values sit one byte outside each end.
    for (const Case c : { Case { 0, true }, Case { 0x200000, true }, Case { 0x800000, true },
             Case { 0x1FFFFF, false }, Case { 0x800001, false }, Case { -1, false } }) {
        RelayReceiveCredit credit;
        if (c.ok) {
            EXPECT_NO_THROW(credit.reset(c.offer)) << c.offer;
            EXPECT_EQ(credit.state, c.offer ? 1 : 0);
        } else {
            EXPECT_THROW(credit.reset(c.offer), std::invalid_argument) << c.offer;
        }
    }
}

TEST(RelayReceiveCredit, WireTextsMatchTheFixedVectors)
{
    const QJsonObject v = vectors();
    for (const QJsonValue &item : v.value(QStringLiteral("offers")).toArray()) {
        RelayReceiveCredit credit;
        credit.reset(item[QStringLiteral("window_bytes")].toInteger());
        EXPECT_EQ(compact(credit.offer()), item[QStringLiteral("text")].toString());
    }
    for (const QJsonValue &item : v.value(QStringLiteral("acknowledgements")).toArray()) {
        RelayReceiveCredit credit;
        // The offer is 7 MiB while the grant below names 2 MiB: a window smaller than the offer is
        // acceptable.
        credit.reset(0x700000);
        ASSERT_TRUE(credit.configure(grant_of(QStringLiteral("2097152"), item[QStringLiteral("epoch")].toString())));
        credit.received_wire_bytes = credit.consumed_wire_bytes = item[QStringLiteral("consumed")].toInteger();
        EXPECT_EQ(compact(credit.acknowledgment()), item[QStringLiteral("text")].toString());
    }
}

TEST(RelayReceiveCredit, GrantsAreAcceptedAsTheFixedVectorsSay)
{
    const QJsonArray grants = vectors().value(QStringLiteral("grants")).toArray();
    ASSERT_FALSE(grants.isEmpty());
    for (const QJsonValue &item : grants) {
        const QString name = item[QStringLiteral("name")].toString();
        RelayReceiveCredit credit;
        // The previous socket's epoch becomes the one a new socket may not be granted again.
        credit.epoch = item[QStringLiteral("previous_epoch")].toString();
        credit.reset(item[QStringLiteral("offered")].toInteger());
        credit.received_wire_bytes = item[QStringLiteral("received")].toInteger();
        const QJsonObject message = item[QStringLiteral("message")].toObject();
        const bool accepted = item[QStringLiteral("accepted")].toBool();
        // The copy is taken after reset, so the comparison shows what accepts_descriptor alone did
        // to the state. Configure then has to reach the same verdict as the trial.
        const RelayReceiveCredit before = credit;
        EXPECT_EQ(credit.accepts_descriptor(message), accepted) << name.toStdString();
        EXPECT_EQ(credit.state, before.state) << "a trial leaves the credit as it was";
        EXPECT_EQ(credit.configure(message), accepted) << name.toStdString();
    }
}

TEST(RelayReceiveCredit, AnActiveGrantIsFixedUntilTheNextSocket)
{
    RelayReceiveCredit credit;
    credit.reset(0x700000);
    ASSERT_TRUE(credit.configure(grant_of(QStringLiteral("4194304"), kEpoch)));
    // Repeating the same grant is accepted, but another window, or a ready message without the
    // grant, is refused once one is active.
    EXPECT_TRUE(credit.configure(grant_of(QStringLiteral("4194304"), kEpoch)));
    EXPECT_FALSE(credit.configure(grant_of(QStringLiteral("2097152"), kEpoch)));
    EXPECT_FALSE(credit.configure(QJsonObject { { QStringLiteral("status"), QStringLiteral("ready") } }));
    EXPECT_EQ(compact(credit.acknowledgment()),
        QStringLiteral(R"({"receive_flow_control":{"consumed_wire_bytes":"0","epoch":"%1"}})").arg(kEpoch));
    // Reset moves the active epoch into previous_epoch, so the grant that was valid a moment ago
    // is now refused as a repeat.
    credit.reset(0x700000);
    EXPECT_EQ(credit.previous_epoch, kEpoch);
    EXPECT_TRUE(credit.acknowledgment().isEmpty());
    EXPECT_FALSE(credit.configure(grant_of(QStringLiteral("4194304"), kEpoch)));
}

TEST(RelayReceiveCredit, TheWindowAdmitsExactlyWhatIsUnacknowledged)
{
    RelayReceiveCredit credit;
    credit.reset(0x700000);
    ASSERT_TRUE(credit.configure(grant_of(QStringLiteral("2097152"), kEpoch)));
    EXPECT_FALSE(credit.admits(1)) << "nothing may arrive before the first acknowledgement";
    credit.acknowledgment_sent = true;
    credit.received_wire_bytes = 1500000;
    credit.consumed_wire_bytes = 1000000;
    credit.acknowledged_wire_bytes = 1000000;
    // 500000 bytes are received but not acknowledged, so 2097152 - 500000 = 1597152 more may
    // arrive, and one byte beyond that is refused.
    const long long room = 2097152 - (1500000 - 1000000);
    EXPECT_TRUE(credit.admits(room));
    EXPECT_FALSE(credit.admits(room + 1));
    // Adding 2 to this count would pass the largest signed value, so the check must refuse without
    // wrapping.
    credit.received_wire_bytes = std::numeric_limits<long long>::max() - 1;
    EXPECT_FALSE(credit.admits(2));
}

TEST(RelayReceiveCredit, CursorReadsOnlyCanonicalDecimals)
{
    EXPECT_EQ(relay::credit_cursor(QJsonValue(QStringLiteral("0"))), 0);
    EXPECT_EQ(relay::credit_cursor(QJsonValue(QStringLiteral("9223372036854775807"))),
        std::numeric_limits<long long>::max());
    // The first entry is one above the largest signed 64-bit value. The number 5 is refused as
    // well, because a cursor has to be text.
    for (const QJsonValue &refused : { QJsonValue(QStringLiteral("9223372036854775808")),
             QJsonValue(QStringLiteral("-1")), QJsonValue(QStringLiteral("01")),
             QJsonValue(QStringLiteral("")), QJsonValue(QStringLiteral("1 ")), QJsonValue(5),
             QJsonValue() })
        EXPECT_FALSE(relay::credit_cursor(refused).has_value());
}

// Samples without a start or ending before it are ignored; a sum that would wrap stops at the
// maximum and marks the figure as no longer exact, while the count goes on.
TEST(RelayReceiveDelayStats, IgnoresBadSamplesAndSaturates)
{
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    RelayReceiveDelayStats stats;
    stats.add(0, 5);
    stats.add(-3, 5);
    stats.add(10, 9);
    EXPECT_EQ(stats.samples, 0u);
    // Equal start and end is a valid sample of 0 ns; the next one adds 35 - 10 = 25.
    stats.add(10, 10);
    stats.add(10, 35);
    EXPECT_EQ(stats.samples, 2u);
    EXPECT_EQ(stats.sum_ns, 25u);
    EXPECT_EQ(stats.max_ns, 25u);
    EXPECT_FALSE(stats.saturated);

    // The sample lasts 6 ns, one more than the room left below the maximum.
    stats.sum_ns = top - 5;
    stats.add(1, 7);
    EXPECT_TRUE(stats.saturated);
    EXPECT_EQ(stats.sum_ns, top);
    EXPECT_EQ(stats.samples, 3u);
    stats.add(1, 2);
    EXPECT_EQ(stats.samples, 4u) << "a saturated figure still counts";

    RelayReceiveDelayStats counted;
    // The sample count saturates too: it stays at the maximum, while max_ns is still updated.
    counted.samples = top;
    counted.add(1, 2);
    EXPECT_TRUE(counted.saturated);
    EXPECT_EQ(counted.samples, top);
    EXPECT_EQ(counted.max_ns, 1u);
}

} // namespace
} // namespace vorlen::native
