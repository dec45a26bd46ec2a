/*
 * Pins how loosely typed JSON values become C++ values: which forms each reader accepts, and what
 * it gives back when a value is absent, of the wrong type or out of range. Each test parses a
 * small literal document, passes its values to the readers and compares the results, so tests
 * share no state and can run in any order. Failure shows in different ways: as the caller's
 * fallback, as false, or as a plain 0 that cannot be told from a real zero.
 */
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_json_readers_test {

// Malformed text or a top-level array gives an empty object here, so a typo in a literal makes all
// its keys read as missing instead of raising an error.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(VaultJsonReaders, IntOrReadsWholeNumbersAndDecimalTextOnly)
{
    const QJsonObject o = parse(R"({"a": 42, "b": " 42 ", "c": "007", "d": 1.5, "e": "2147483648",
        "f": true, "g": null, "h": "4.5", "i": 2147483648, "j": -2147483648, "k": 3.0})");
    // The fallback passed below is -1, a value that no accepted row yields, so a -1 result can
    // only mean that the reader refused the value.
    struct Case { const char *key; int expected; };
    // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int before the minus is applied. Its positive neighbour 2147483648, as number or as text, is
    // one past the top and falls back.
    for (const Case c : {Case{"a", 42}, Case{"b", 42}, Case{"c", 7}, Case{"d", -1}, Case{"e", -1},
                         Case{"f", -1}, Case{"g", -1}, Case{"h", -1}, Case{"i", -1},
                         Case{"j", -2147483647 - 1}, Case{"k", 3}, Case{"missing", -1}}) {
        EXPECT_EQ(json_int_or(o, QString::fromLatin1(c.key), -1), c.expected) << c.key;
    }
}

TEST(VaultJsonReaders, Int64OrReadsLargeDecimalTextExactly)
{
    const QJsonObject o = parse(
        R"({"big": "9007199254740993", "num": 9007199254740992, "bad": "12x", "frac": 2.9})");
    // 9007199254740993 is 2^53 + 1, which a double rounds to ...992, so this passes only if the
    // text is parsed as an integer and never goes through a double.
    EXPECT_EQ(json_int64_or(o, QStringLiteral("big"), 0), 9007199254740993LL);
    EXPECT_EQ(json_int64_or(o, QStringLiteral("num"), 0), 9007199254740992LL);
    EXPECT_EQ(json_int64_or(o, QStringLiteral("bad"), 0), 0);
    // A fraction is cut off here, 2.9 giving 2, whereas json_int_or answers 1.5 with its fallback.
    EXPECT_EQ(json_int64_or(o, QStringLiteral("frac"), 0), 2);
    EXPECT_EQ(json_int64_or(o, QStringLiteral("missing"), 5), 5);
}

TEST(VaultJsonReaders, StringOrTrimsAndFallsBack)
{
    const QJsonObject o = parse(R"({"a": "  x ", "b": "   ", "c": 3})");
    EXPECT_EQ(json_string_or(o, QStringLiteral("a"), QStringLiteral("f")), QStringLiteral("x"));
    // Three spaces trim to nothing, and that counts as absent.
    EXPECT_EQ(json_string_or(o, QStringLiteral("b"), QStringLiteral("f")), QStringLiteral("f"));
    EXPECT_EQ(json_string_or(o, QStringLiteral("c"), QStringLiteral("f")), QStringLiteral("f"));
}

TEST(VaultJsonReaders, RequiredTrimmedString)
{
    const QJsonObject o = parse(R"({"a": "x", "b": " x", "c": "", "d": 1})");
    EXPECT_TRUE(json_required_trimmed_string(o, QStringLiteral("a"), false));
    // The reader does not trim; it demands text that is trimmed already, so " x" is refused. The
    // last argument admits an empty string, but never a missing key or a number.
    EXPECT_FALSE(json_required_trimmed_string(o, QStringLiteral("b"), false));
    EXPECT_FALSE(json_required_trimmed_string(o, QStringLiteral("c"), false));
    EXPECT_TRUE(json_required_trimmed_string(o, QStringLiteral("c"), true));
    EXPECT_FALSE(json_required_trimmed_string(o, QStringLiteral("d"), true));
    EXPECT_FALSE(json_required_trimmed_string(o, QStringLiteral("missing"), true));
}

TEST(VaultJsonReaders, IntegralNumberInRangeLeavesOutUntouchedOnFailure)
{
    const QJsonObject o = parse(R"({"one": 1.0, "frac": 2.5, "text": "3", "big": 1e30})");
    // 99 lies outside the range 1 to 5, so any write to it is visible.
    qint64 out = 99;
    EXPECT_TRUE(json_integral_number_in_range(o.value(QStringLiteral("one")), 1, 5, &out));
    EXPECT_EQ(out, 1);
    out = 99;
    // 1e30 is beyond qint64 as well as beyond the range; like the other three it must leave 99 in
    // place.
    for (const char *key : {"frac", "text", "big", "missing"})
        EXPECT_FALSE(json_integral_number_in_range(o.value(QString::fromLatin1(key)),
                                                   -1000, 1000, &out))
            << key;
    EXPECT_EQ(out, 99);
    EXPECT_FALSE(json_integral_number_in_range(o.value(QStringLiteral("one")), 2, 5, &out));
}

TEST(VaultJsonReaders, VectorsKeepOrderAndDropOnlyBlankStrings)
{
    const QJsonArray strings = QJsonDocument::fromJson(R"(["a", " ", 3, " b "])").array();
    // " b " is stored trimmed, and the number 3 leaves no entry, so positions in the result can
    // differ from those in the array.
    EXPECT_EQ(string_vector_from_json(strings), (std::vector<QString>{"a", "b"}));
    const QJsonArray ints = QJsonDocument::fromJson(R"([1, "2", 3.5, 4])").array();
    // Integers keep their positions instead: the text "2" and the fraction 3.5 each become 0, so
    // four entries in give four out.
    EXPECT_EQ(int_vector_from_json(ints), (std::vector<int>{1, 0, 0, 4}));
}

TEST(VaultJsonReaders, GenericInt64Conversion)
{
    const QJsonObject o =
        parse(R"({"n": 12, "s": "34", "t": true, "f": false, "x": "x1", "a": [], "o": {}})");
    struct Case { const char *key; qint64 expected; };
    // Booleans count as 1 and 0 here, while json_int_or refuses them. Unreadable text, containers
    // and a missing key all give 0.
    for (const Case c : {Case{"n", 12}, Case{"s", 34}, Case{"t", 1}, Case{"f", 0}, Case{"x", 0},
                         Case{"a", 0}, Case{"o", 0}, Case{"missing", 0}}) {
        EXPECT_EQ(json_generic_int64(o.value(QString::fromLatin1(c.key))), c.expected) << c.key;
    }
}

} // namespace vault_json_readers_test
} // namespace vorlen::desktop::vault
