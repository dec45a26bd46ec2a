/*
 * Tests the parser that turns a JSON array of child transfer states into a list, or into nothing
 * when one element breaks a rule. Small helpers splice JSON fragments as raw text, so a case can
 * put a number where a string belongs, or the reverse. The tests cover accepted input, refusals
 * and the size limit.
 */
#include "native_client/relay_bundle_delivery_status.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace {

const char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Wraps the fragment in an array because older parsers take only an array or object as the root.
// Text that does not parse yields an undefined value, so a typo in a case would be refused for the
// wrong reason.
QJsonValue json(const QByteArray &text)
{
    return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

// The three arguments are pasted in unchanged, so text values must bring their own quotes.
QByteArray entry(const QByteArray &id, const QByteArray &ordinal, const QByteArray &status)
{
    return "{\"child_transfer_id\":" + id + ",\"ordinal\":" + ordinal + ",\"status\":" + status
        + "}";
}

QByteArray quoted(const char *text)
{
    return QByteArray("\"") + text + "\"";
}

TEST(RelayBundleDeliveryStatuses, ReadsEntriesInOrder)
{
    const auto list = parse_relay_bundle_delivery_statuses(
        json("[" + entry(quoted(kB), "3", "\"pending\"") + ","
            + entry(quoted(kA), "1.0", "\"delivered\"") + "]"));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2);
    // Ordinal 3 stays ahead of 1: the list keeps the order received. The 1.0 in the second entry
    // reads as the whole number 1.
    EXPECT_EQ(list->at(0).child_transfer_id, QLatin1String(kB));
    EXPECT_EQ(list->at(0).ordinal, 3);
    EXPECT_EQ(list->at(0).status, QStringLiteral("pending"));
    EXPECT_EQ(list->at(1).ordinal, 1);
    EXPECT_EQ(list->at(1).status, QStringLiteral("delivered"));
    EXPECT_TRUE(parse_relay_bundle_delivery_statuses(json("[]")).has_value());
}

TEST(RelayBundleDeliveryStatuses, RefusesMalformedInput)
{
    // Valid by itself; the last row is refused because kA already uses ordinal 2.
    const QByteArray good_b = entry(quoted(kB), "2", "\"failed\"");
    // Each row breaks one rule, and the whole list is refused for it. 2147483648 is one more than
    // a signed 32-bit integer holds.
    const struct
    {
        const char *name;
        QByteArray value;
    } cases[] = {
        { "not an array", "{}" },
        { "element not an object", "[1]" },
        { "upper-case id", "[" + entry(quoted("0F8FAD5B-D9CB-469F-A165-70867728950E"), "0",
            "\"pending\"") + "]" },
        { "braced id", "[" + entry(quoted("{0f8fad5b-d9cb-469f-a165-70867728950e}"), "0",
            "\"pending\"") + "]" },
        { "nil id", "[" + entry(quoted("00000000-0000-0000-0000-000000000000"), "0",
            "\"pending\"") + "]" },
        { "id not a string", "[" + entry("7", "0", "\"pending\"") + "]" },
        { "fractional ordinal", "[" + entry(quoted(kA), "1.5", "\"pending\"") + "]" },
        { "ordinal as text", "[" + entry(quoted(kA), "\"1\"", "\"pending\"") + "]" },
        { "negative ordinal", "[" + entry(quoted(kA), "-1", "\"pending\"") + "]" },
        { "ordinal of 2^31", "[" + entry(quoted(kA), "2147483648", "\"pending\"") + "]" },
        { "unknown status", "[" + entry(quoted(kA), "0", "\"done\"") + "]" },
        { "status in another case", "[" + entry(quoted(kA), "0", "\"Pending\"") + "]" },
        { "repeated id", "[" + entry(quoted(kA), "0", "\"pending\"") + ","
            + entry(quoted(kA), "1", "\"pending\"") + "]" },
        { "repeated ordinal", "[" + entry(quoted(kA), "2", "\"pending\"") + "," + good_b + "]" },
    };
    for (const auto &c : cases)
        EXPECT_FALSE(parse_relay_bundle_delivery_statuses(json(c.value)).has_value()) << c.name;
}

TEST(RelayBundleDeliveryStatuses, HoldsAtMostTenThousandEntries)
{
    QJsonArray array;
    for (int i = 0; i < 10000; ++i) {
        // Pads i + 1 to twelve digits, so ids end in 000000000001 to 000000010000. Ids and
        // ordinals stay unique, which leaves the count as the only thing under test.
        const QString id = QStringLiteral("00000000-0000-4000-8000-%1")
                               .arg(i + 1, 12, 10, QLatin1Char('0'));
        array.append(QJsonObject{{QStringLiteral("child_transfer_id"), id},
            {QStringLiteral("ordinal"), i}, {QStringLiteral("status"), QStringLiteral("pending")}});
    }
    EXPECT_TRUE(parse_relay_bundle_delivery_statuses(array).has_value());
    // Entry 10001 has a fresh id and ordinal, so only the count can cause its refusal.
    array.append(QJsonObject{{QStringLiteral("child_transfer_id"),
                                 QStringLiteral("00000000-0000-4000-8000-999999999999")},
        {QStringLiteral("ordinal"), 10000}, {QStringLiteral("status"), QStringLiteral("pending")}});
    EXPECT_FALSE(parse_relay_bundle_delivery_statuses(array).has_value());
}

} // namespace
} // namespace vorlen::native
