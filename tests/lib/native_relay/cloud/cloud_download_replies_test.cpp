/*
 * Feeds hand-built JSON and answer records to the cloud_replies checks, with no network and no
 * clock: the current time is an argument. The checks follow the path of a downloaded segment: an
 * inventory page lists it, its listed item is held against the download grant, and the grant's
 * etag and expiry are held against the object's answer. Small builders make valid input that
 * agrees with identity(). Most refusal cases change one thing in it through a Mutation, so a
 * failing case points at one rule.
 */
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace vorlen::native::cloud_replies;

namespace cloud_download_replies_test {

const QString kTransfer = QStringLiteral("0b5f3c1e-8a7d-4c2b-9e61-3f0a2d4c5b6e");
const QString kFile = QStringLiteral("7c2e9a41-5d3b-4f6a-8b1c-0e9d8f7a6b5c");
// Contains letters, so the upper-case variant among the grant cases really differs from it. The
// three ids are distinct, which lets a test swap one for another.
const QString kAuthorization = QStringLiteral("5e0c2a9b-1d3f-4b6a-8c7e-9f0a1b2c3d4e");
constexpr quint64 kMiB = 1048576;
constexpr qint64 kNow = 1900000000;
// Ciphertext is 28 bytes longer than the plaintext in these one-frame segments: 1048576 + 28 =
// 1048604 for a full one, and 1 + 28 = 29 for the last.
constexpr quint64 kFullCipher = kMiB + 28;

// 3 MiB + 1 in segments of one frame: three full segments and one of a single byte.
ReceiveIdentity identity()
{
    // Generation 3 and attempt 2 are repeated in item() and grant(); a change here has to be made
    // there too, or valid input stops matching.
    return ReceiveIdentity{kTransfer, kFile, 3, 2, 3 * kMiB + 1, 1};
}

// The letter is repeated to the full 128 digits of a SHA-512 in hex. Different letters stand for
// different content.
QString sha(char c)
{
    return QString(128, QLatin1Char(c));
}

// Fits identity() alone: index 3 is its one-byte tail, and higher indexes get 29 as well. A test
// with more segments has to set the size itself.
quint64 cipher_of(quint64 index)
{
    return index < 3 ? kFullCipher : 29;
}

// Numbers go in as doubles because that is how QJsonValue holds them; whole numbers below 2^53
// stay exact. The index names the segment, while the sequence is its position in the listing, and
// the two need not rise together.
QJsonObject item(quint64 index, qint64 sequence, char digest = 'a')
{
    return QJsonObject{{"segment_index", double(index)},
                       {"sequence", double(sequence)},
                       {"generation", 3},
                       {"attempt", 2},
                       {"expected_ciphertext_size", double(cipher_of(index))},
                       {"sha512", sha(digest)},
                       {"file_id", kFile}};
}

// The cursor is any JSON value, so a case can send it as a number, as text or as something that is
// neither.
QJsonObject page(const QJsonArray &items, QJsonValue cursor, bool terminal = false)
{
    return QJsonObject{{"items", items}, {"cursor", cursor}, {"terminal", terminal}};
}

using Mutation = std::function<void(QJsonObject &)>;

// Replaces the field if it is there. The key pointer is kept in the lambda, so it has to be a
// string literal or something else that outlives the case.
Mutation set(const char *key, QJsonValue value)
{
    return [key, value](QJsonObject &o) { o.insert(QLatin1String(key), value); };
}

Mutation drop(const char *key)
{
    return [key](QJsonObject &o) { o.remove(QLatin1String(key)); };
}

// Sequences 5, 9 and 12 rise while the indexes go 0, 2, 1: a page is ordered by sequence. The
// request asked for what follows 4, and the cursor has to equal the last sequence, 12.
TEST(CloudDownloadRepliesTest, AnInventoryPageMergesItsItemsAndEchoesTheLastSequence)
{
    InventoryBuffer buffer;
    InventoryPage result;
    Failure failure;
    const QJsonObject reply = page({item(0, 5), item(2, 9), item(1, 12)}, 12);
    ASSERT_TRUE(merge_inventory_page(reply, identity(), 4, 0, &buffer, &result, &failure))
        << failure.message.toStdString();
    EXPECT_EQ(result.cursor, 12);
    EXPECT_EQ(result.item_count, 3);
    EXPECT_FALSE(result.terminal);
    ASSERT_EQ(buffer.items.size(), 3u);
    // Items are filed under their segment index and kept whole, which is what lets a later repeat
    // be compared with the first.
    EXPECT_EQ(buffer.items.at(2), item(2, 9));
    EXPECT_FALSE(buffer.rewind);

    // An empty page echoes the request's position; the item without its optional file id
    // is accepted; a repeated item unchanged is accepted; one below the committed segments
    // moves the cursor only.
    InventoryBuffer again = buffer;
    // With nothing listed there is no last sequence, so the cursor has to repeat the 12 that was
    // asked after.
    ASSERT_TRUE(merge_inventory_page(page({}, 12, true), identity(), 12, 0, &again, &result,
                                     &failure));
    EXPECT_TRUE(result.terminal);
    EXPECT_EQ(result.cursor, 12);
    QJsonObject anonymous = item(3, 20);
    anonymous.remove(QLatin1String("file_id"));
    // Starts with 0, 1 and 2 buffered and one segment committed. Index 0 is passed over, index 2
    // is the same as before, and index 3 is new, which makes four. The cursor comes as text this
    // time and reads as 20.
    ASSERT_TRUE(merge_inventory_page(page({item(0, 5), item(2, 9), anonymous}, "20"),
                                     identity(), 4, 1, &again, &result, &failure))
        << failure.message.toStdString();
    EXPECT_EQ(result.cursor, 20);
    ASSERT_EQ(again.items.size(), 4u);
    EXPECT_EQ(again.items.at(3), anonymous);

    // Shows the committed rule on an empty buffer: index 0 lies below the one committed segment,
    // so nothing is kept, yet the cursor moves to 5 and the item will not be asked for again.
    InventoryBuffer fresh;
    ASSERT_TRUE(merge_inventory_page(page({item(0, 5)}, 5), identity(), 4, 1, &fresh, &result,
                                     &failure));
    EXPECT_EQ(result.cursor, 5);
    EXPECT_TRUE(fresh.items.empty());
}

TEST(CloudDownloadRepliesTest, AnItemBreakingAnyRuleFailsTheWholePage)
{
    struct Case
    {
        const char *name;
        Mutation mutate;
    };
    // The altered item is index 1 at sequence 11, following a valid one at sequence 10, so 10
    // counts as a repeat and 4 as a step back. The size 29 is right for index 3 and wrong here. At
    // 2^53 a double can no longer be told from its next whole neighbour, so that value is refused.
    const Case cases[] = {
        {"index out of range", set("segment_index", 4)},
        {"negative index", set("segment_index", -1)},
        {"fractional index", set("segment_index", 1.5)},
        {"index as text", set("segment_index", "1")},
        {"sequence equal to the last", set("sequence", 10)},
        {"sequence below the last", set("sequence", 4)},
        {"negative sequence", set("sequence", -11)},
        {"fractional sequence", set("sequence", 11.5)},
        {"sequence as text", set("sequence", "11")},
        {"sequence of 2^53", set("sequence", 9007199254740992.0)},
        {"other generation", set("generation", 4)},
        {"other attempt", set("attempt", 1)},
        {"attempt missing", drop("attempt")},
        {"size of another segment", set("expected_ciphertext_size", 29)},
        {"digest of 127", set("sha512", QString(127, QLatin1Char('a')))},
        {"digest in capitals", set("sha512", QString(128, QLatin1Char('A')))},
        {"digest not hex", set("sha512", QString(128, QLatin1Char('g')))},
        {"digest missing", drop("sha512")},
        {"another file", set("file_id", QStringLiteral("11111111-2222-4333-8444-555555555555"))},
        {"file id not text", set("file_id", 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InventoryBuffer buffer;
        // Something is buffered beforehand, and the page opens with a valid item. The buffer must
        // come out unchanged, so neither may the valid half of a bad page stay nor may the refusal
        // clear what was there.
        buffer.items[3] = item(3, 2);
        const InventoryBuffer before = buffer;
        QJsonObject bad = item(1, 11);
        c.mutate(bad);
        Failure failure;
        EXPECT_FALSE(merge_inventory_page(page({item(0, 10), bad}, 11), identity(), 4, 0,
                                          &buffer, nullptr, &failure));
        EXPECT_EQ(failure.status, 400);
        EXPECT_EQ(failure.message, QStringLiteral("Cloud inventory encryption identity is invalid."));
        EXPECT_EQ(buffer.items, before.items);
    }
    InventoryBuffer buffer;
    Failure failure;
    // An array entry that is no object at all gets the same refusal as an object with a wrong
    // field.
    EXPECT_FALSE(merge_inventory_page(page({QJsonValue(5)}, 11), identity(), 4, 0, &buffer,
                                      nullptr, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud inventory encryption identity is invalid."));
}

TEST(CloudDownloadRepliesTest, PagesAndCursorsOutsideTheirFormAreRefused)
{
    // Sequences run from 10 to 74 and the cursor given is 74, so both are in order. The expected
    // message is the page one, although index 0 repeats with differing sequences: the count has to
    // be checked before the items.
    QJsonArray sixty_five;
    for (int i = 0; i < 65; ++i)
        sixty_five.append(item(0, 10 + i));
    struct Case
    {
        const char *name;
        QJsonObject reply;
        const char *message; // null: accepted
    };
    // Requests here ask for what follows 4, so a first item at 4 is not new. A cursor may be a
    // number or text, but text has to be the plain decimal form: "17" passes, while "017" and "
    // 17" do not. With a last sequence of 17, both 16 and 18 are refused.
    const Case cases[] = {
        {"no items", QJsonObject{{"cursor", 4}}, "Cloud inventory page is invalid."},
        {"items not an array", QJsonObject{{"items", QJsonObject{}}, {"cursor", 4}},
         "Cloud inventory page is invalid."},
        {"65 items", page(sixty_five, 74), "Cloud inventory page is invalid."},
        {"first sequence equal to after", page({item(0, 4)}, 4),
         "Cloud inventory encryption identity is invalid."},
        {"cursor 17", page({item(0, 17)}, 17), nullptr},
        {"cursor \"17\"", page({item(0, 17)}, "17"), nullptr},
        {"cursor \"017\"", page({item(0, 17)}, "017"), "Cloud inventory cursor is invalid."},
        {"cursor off by one", page({item(0, 17)}, 18), "Cloud inventory cursor is invalid."},
        {"cursor one short", page({item(0, 17)}, 16), "Cloud inventory cursor is invalid."},
        {"cursor \" 17\"", page({item(0, 17)}, " 17"), "Cloud inventory cursor is invalid."},
        {"cursor true", page({item(0, 17)}, true), "Cloud inventory cursor is invalid."},
        {"cursor missing", QJsonObject{{"items", QJsonArray{item(0, 17)}}},
         "Cloud inventory cursor is invalid."},
        {"empty page, cursor moved", page({}, 5), "Cloud inventory cursor is invalid."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InventoryBuffer buffer;
        Failure failure;
        const bool ok = merge_inventory_page(c.reply, identity(), 4, 0, &buffer, nullptr, &failure);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok) << failure.message.toStdString();
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message, QString::fromLatin1(c.message));
            // In the cursor cases the item at sequence 17 is itself valid. It must not be buffered
            // all the same, because the caller will not move past a refused page.
            EXPECT_TRUE(buffer.items.empty());
        }
    }
}

TEST(CloudDownloadRepliesTest, ASegmentListedAgainWithOtherContentIsRefused)
{
    InventoryBuffer buffer;
    buffer.items[1] = item(1, 3);
    Failure failure;
    // Index 1 is buffered with digest a and comes again with digest b. Mixing the two would pair
    // one listing's data with another's digest, so the whole page goes, including its valid index
    // 2.
    EXPECT_FALSE(merge_inventory_page(page({item(2, 6), item(1, 7, 'b')}, 7), identity(), 5, 0,
                                      &buffer, nullptr, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud inventory segment changed."));
    EXPECT_EQ(buffer.items.size(), 1u);
    // Within one page too.
    buffer.items.clear();
    // Starting from an empty buffer, the clash is between two entries of the page itself, so
    // comparing with the buffer as it was before the call would miss it.
    EXPECT_FALSE(merge_inventory_page(page({item(2, 6), item(2, 7, 'c')}, 7), identity(), 5, 0,
                                      &buffer, nullptr, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud inventory segment changed."));
    EXPECT_TRUE(buffer.items.empty());
}

// A buffer of 64 drops the highest index it holds and remembers where to ask again from.
TEST(CloudDownloadRepliesTest, TheSixtyFifthBufferedItemDropsTheHighestAndLowersTheRewind)
{
    // 100 segments of one frame.
    ReceiveIdentity big = identity();
    // The size is now 100 whole MiB, so there is no short tail and index 3 is a full segment too.
    big.logical_size = 100 * kMiB;
    // Overrides the size, because item() gives 29 for indexes from 3 upwards.
    auto full_item = [](quint64 index, qint64 sequence) {
        QJsonObject o = item(index, sequence);
        o.insert(QLatin1String("expected_ciphertext_size"), double(kFullCipher));
        return o;
    };
    // Fills the buffer to its 64 with indexes 1 to 64, each listed at the sequence equal to its
    // index. That makes the rewind values below easy to follow.
    InventoryBuffer buffer;
    for (quint64 i = 0; i < 64; ++i)
        buffer.items[i + 1] = full_item(i + 1, qint64(i + 1));
    Failure failure;
    // Index 80 is the highest: it goes at once.
    ASSERT_TRUE(merge_inventory_page(page({full_item(80, 70)}, 70), big, 64, 0, &buffer, nullptr,
                                     &failure))
        << failure.message.toStdString();
    EXPECT_EQ(buffer.items.size(), 64u);
    EXPECT_FALSE(buffer.items.count(80));
    ASSERT_TRUE(buffer.rewind);
    // A request lists what comes after its position, so seeing sequence 70 again means asking
    // after 69.
    EXPECT_EQ(*buffer.rewind, 69);
    // Index 0 stays and pushes out 64, listed at sequence 64: the rewind goes lower.
    ASSERT_TRUE(merge_inventory_page(page({full_item(0, 71)}, 71), big, 70, 0, &buffer, nullptr,
                                     &failure));
    // Low indexes are needed first, so the newcomer 0 stays and the highest held, 64, goes. Its
    // sequence 64 gives 63, which is below 69 and replaces it.
    EXPECT_TRUE(buffer.items.count(0));
    EXPECT_FALSE(buffer.items.count(64));
    EXPECT_EQ(*buffer.rewind, 63);
    // A later, higher drop keeps the smaller rewind.
    ASSERT_TRUE(merge_inventory_page(page({full_item(90, 72)}, 72), big, 71, 0, &buffer, nullptr,
                                     &failure));
    // Dropping index 90 at sequence 72 would give 71. Taking that would skip over the dropped
    // index 64, so the smallest value has to win.
    EXPECT_EQ(*buffer.rewind, 63);
}

// Agrees with item() on size and digest for the same index, as the check compares the two. It was
// issued 10 seconds ago and has 290 left, a life of 300 seconds.
QJsonObject grant(quint64 index = 1)
{
    return QJsonObject{
        {"url", "https://objects.example.net/b/o1?X-Amz-SignedHeaders=host%3Bif-match&X-Amz-Signature=ab"},
        {"method", "GET"},
        {"authorization_id", kAuthorization},
        {"object_etag", "abc123"},
        {"required_headers", QJsonObject{{"if-match", "\"abc123\""}}},
        {"transfer_id", kTransfer},
        {"file_id", kFile},
        {"segment_index", double(index)},
        {"generation", 3},
        {"attempt", 2},
        {"expected_ciphertext_size", double(cipher_of(index))},
        {"sha512", sha('a')},
        {"issued_at", double(kNow - 10)},
        {"expires_at", double(kNow + 290)},
    };
}

// Ties the grant to segment 1 and its listed item, so a case needs to supply nothing but the
// altered reply. Loopback addresses are off unless asked for.
bool grant_ok(const QJsonObject &reply, bool loopback = false, DownloadGrant *out = nullptr,
              Failure *failure = nullptr, qint64 now = kNow)
{
    return check_download_grant(reply, identity(), 1, item(1, 7), cipher_of(1), loopback, now, out,
                                failure);
}

TEST(CloudDownloadRepliesTest, AValidGrantGivesTheUrlAndTheExactIfMatch)
{
    DownloadGrant result;
    Failure failure;
    ASSERT_TRUE(grant_ok(grant(), false, &result, &failure)) << failure.message.toStdString();
    EXPECT_EQ(result.url.host(), QStringLiteral("objects.example.net"));
    EXPECT_EQ(result.object_etag, QStringLiteral("abc123"));
    // The header value is the etag wrapped in double quotes; the bare form is kept beside it for
    // comparing with the object's answer later.
    EXPECT_EQ(result.if_match, QByteArray("\"abc123\""));
    EXPECT_EQ(result.expires_at, kNow + 290);
    EXPECT_FALSE(result.expired);
}

TEST(CloudDownloadRepliesTest, AGrantFailingAnyFieldRuleIsRefused)
{
    const QString etag129(129, QLatin1Char('e'));
    struct Case
    {
        const char *name;
        Mutation mutate;
    };
    // Where an etag itself is at fault, the if-match header is changed along with it, so the two
    // still agree and the refusal must come from the etag's own form. The signed header list is
    // matched by case, as "If-Match" does not count. An issue time of now + 230 against an expiry
    // of now + 290 leaves a life of exactly 60 seconds, which is too short.
    const Case cases[] = {
        {"http to a remote host", set("url", "http://objects.example.net/o?X-Amz-SignedHeaders=if-match")},
        {"user info", set("url", "https://u:p@objects.example.net/o?X-Amz-SignedHeaders=if-match")},
        {"fragment", set("url", "https://objects.example.net/o?X-Amz-SignedHeaders=if-match#f")},
        {"relative", set("url", "/o?X-Amz-SignedHeaders=if-match")},
        {"ftp", set("url", "ftp://objects.example.net/o?X-Amz-SignedHeaders=if-match")},
        {"no signed headers", set("url", "https://objects.example.net/o?X-Amz-Signature=ab")},
        {"signed headers without if-match", set("url", "https://objects.example.net/o?X-Amz-SignedHeaders=host%3BIf-Match")},
        {"url not text", set("url", 5)},
        {"method POST", set("method", "POST")},
        {"method lower case", set("method", "get")},
        {"upper-case authorization id", set("authorization_id", kAuthorization.toUpper())},
        {"braced authorization id", set("authorization_id", "{" + kAuthorization + "}")},
        {"authorization id not a uuid", set("authorization_id", "grant-1")},
        {"etag with a quote", [](QJsonObject &o) {
             o.insert("object_etag", "ab\"c");
             o.insert("required_headers", QJsonObject{{"if-match", "\"ab\"c\""}});
         }},
        {"etag with a backslash", [](QJsonObject &o) {
             o.insert("object_etag", "ab\\c");
             o.insert("required_headers", QJsonObject{{"if-match", "\"ab\\c\""}});
         }},
        {"etag with a space", [](QJsonObject &o) {
             o.insert("object_etag", "ab c");
             o.insert("required_headers", QJsonObject{{"if-match", "\"ab c\""}});
         }},
        {"etag of 129", [etag129](QJsonObject &o) {
             o.insert("object_etag", etag129);
             o.insert("required_headers", QJsonObject{{"if-match", "\"" + etag129 + "\""}});
         }},
        {"empty etag", [](QJsonObject &o) {
             o.insert("object_etag", "");
             o.insert("required_headers", QJsonObject{{"if-match", "\"\""}});
         }},
        {"second required header", set("required_headers", QJsonObject{{"if-match", "\"abc123\""}, {"range", "bytes=0-"}})},
        {"if-match unquoted", set("required_headers", QJsonObject{{"if-match", "abc123"}})},
        {"if-match of another etag", set("required_headers", QJsonObject{{"if-match", "\"abc124\""}})},
        {"no required headers", drop("required_headers")},
        {"another transfer", set("transfer_id", kFile)},
        {"another file", set("file_id", kTransfer)},
        {"another segment", set("segment_index", 2)},
        {"segment as text", set("segment_index", "1")},
        {"another generation", set("generation", 4)},
        {"another attempt", set("attempt", 3)},
        {"another size", set("expected_ciphertext_size", double(kFullCipher + 1))},
        {"another digest", set("sha512", sha('b'))},
        {"issued_at + 60 = expires_at", set("issued_at", double(kNow + 230))},
        {"issued_at as text", set("issued_at", QString::number(kNow - 10))},
        {"expires_at missing", drop("expires_at")},
        {"expires_at fractional", set("expires_at", double(kNow) + 290.5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh grant for each case, so that one alteration cannot carry over into the next.
        QJsonObject reply = grant();
        c.mutate(reply);
        Failure failure;
        EXPECT_FALSE(grant_ok(reply, false, nullptr, &failure));
        EXPECT_EQ(failure.status, 400);
        EXPECT_EQ(failure.message, QStringLiteral("Cloud download descriptor is invalid."));
    }
}

TEST(CloudDownloadRepliesTest, LoopbackGrantUrlsNeedTheAllowanceAndExpiryHasANineSecondMargin)
{
    QJsonObject loopback = grant();
    loopback.insert("url", "http://127.0.0.1:41234/o/1?X-Amz-SignedHeaders=if-match");
    EXPECT_FALSE(grant_ok(loopback, false));
    EXPECT_TRUE(grant_ok(loopback, true));
    loopback.insert("url", "http://localhost:41234/o/1?X-Amz-SignedHeaders=if-match");
    EXPECT_FALSE(grant_ok(loopback, true));

    struct Case
    {
        qint64 left;
        bool expired;
    };
    // Ten seconds left is still usable and nine is not. An expired grant is no failure: the check
    // returns true and sets the flag, leaving it to the caller to ask for a new one.
    for (const Case c : {Case{10, false}, Case{9, true}, Case{0, true}, Case{-5, true}}) {
        SCOPED_TRACE(c.left);
        QJsonObject reply = grant();
        // Issue time is moved back to keep the life above 60 seconds. With -5 left the life is 95;
        // from the usual issue time it would be 5, and the grant would be refused instead of
        // marked expired.
        reply.insert("issued_at", double(kNow - 100));
        reply.insert("expires_at", double(kNow + c.left));
        DownloadGrant result;
        ASSERT_TRUE(grant_ok(reply, false, &result));
        EXPECT_EQ(result.expired, c.expired);
    }
}

// The value is decoded before it is split, so %3B separates names just as a bare semicolon does. A
// parameter present but empty gives one empty part, a missing one gives none, and the parameter's
// own name is matched by case.
TEST(CloudDownloadRepliesTest, SignedHeadersAreDecodedAndSplitKeepingEmptyParts)
{
    struct Case
    {
        const char *url;
        QStringList parts;
    };
    const Case cases[] = {
        {"https://h/o?X-Amz-SignedHeaders=host;;if-match", {"host", "", "if-match"}},
        {"https://h/o?X-Amz-SignedHeaders=host%3Bif-match", {"host", "if-match"}},
        {"https://h/o?X-Amz-SignedHeaders=;", {"", ""}},
        {"https://h/o?X-Amz-SignedHeaders=", {""}},
        {"https://h/o?x-amz-signedheaders=if-match", {}},
        {"https://h/o", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(signed_headers(QUrl(QString::fromLatin1(c.url))), c.parts);
    }
}

TEST(CloudDownloadRepliesTest, AnObjectAnswerIsTakenOnlyWhole)
{
    // Matches the grant the check is given below: 29 bytes, etag abc123 in quotes, no range. The
    // stated length and the received size are separate fields, so that each can be wrong alone.
    const ObjectAnswer good{false, true, 200, QByteArray("29"), QByteArray("\"abc123\""), false, 29};
    struct Case
    {
        const char *name;
        std::function<void(ObjectAnswer &)> mutate;
        qint64 now;
        ObjectVerdict verdict;
        int status;
    };
    // The grant runs out at now + 100. A 403 from that second on means the grant has lapsed and is
    // worth renewing; one before it is a real refusal. A 206, or a 200 that carries a range, may
    // be a part of the object and fails. The length has to be the exact digits, so "+29" is
    // refused although it has the same value.
    const Case cases[] = {
        {"as granted", [](ObjectAnswer &) {}, kNow, ObjectVerdict::accepted, 0},
        {"403 before expiry", [](ObjectAnswer &a) { a.status = 403; }, kNow, ObjectVerdict::failed, 403},
        {"403 at expiry", [](ObjectAnswer &a) { a.status = 403; }, kNow + 100, ObjectVerdict::renew, 403},
        {"403 after expiry", [](ObjectAnswer &a) { a.status = 403; }, kNow + 101, ObjectVerdict::renew, 403},
        {"206 with a range", [](ObjectAnswer &a) { a.status = 206; a.content_range = true; }, kNow, ObjectVerdict::failed, 206},
        {"200 with a range", [](ObjectAnswer &a) { a.content_range = true; }, kNow, ObjectVerdict::failed, 200},
        {"203", [](ObjectAnswer &a) { a.status = 203; }, kNow, ObjectVerdict::failed, 203},
        {"weak etag", [](ObjectAnswer &a) { a.etag = QByteArray("W/\"abc123\""); }, kNow, ObjectVerdict::failed, 200},
        {"other etag", [](ObjectAnswer &a) { a.etag = QByteArray("\"abc124\""); }, kNow, ObjectVerdict::failed, 200},
        {"unquoted etag", [](ObjectAnswer &a) { a.etag = QByteArray("abc123"); }, kNow, ObjectVerdict::failed, 200},
        {"no etag", [](ObjectAnswer &a) { a.etag.reset(); }, kNow, ObjectVerdict::failed, 200},
        {"length one more", [](ObjectAnswer &a) { a.content_length = QByteArray("30"); }, kNow, ObjectVerdict::failed, 200},
        {"length one less", [](ObjectAnswer &a) { a.content_length = QByteArray("28"); }, kNow, ObjectVerdict::failed, 200},
        {"length with a sign", [](ObjectAnswer &a) { a.content_length = QByteArray("+29"); }, kNow, ObjectVerdict::failed, 200},
        {"no length", [](ObjectAnswer &a) { a.content_length.reset(); }, kNow, ObjectVerdict::failed, 200},
        {"body short", [](ObjectAnswer &a) { a.body_size = 28; }, kNow, ObjectVerdict::failed, 200},
        {"body overflowed", [](ObjectAnswer &a) { a.complete = false; }, kNow, ObjectVerdict::failed, 200},
        {"timed out", [](ObjectAnswer &a) { a = ObjectAnswer{}; a.network_error = true; }, kNow, ObjectVerdict::failed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the mutations change their argument and `good` has to serve the next
        // case unchanged.
        ObjectAnswer answer = good;
        c.mutate(answer);
        Failure failure;
        EXPECT_EQ(check_object_answer(answer, QStringLiteral("abc123"), 29, kNow + 100, c.now,
                                      &failure),
                  c.verdict);
        // A failed verdict passes on the status the server gave, 0 when there was no answer,
        // together with one common message. For an accepted answer the failure record is not
        // looked at.
        if (c.verdict == ObjectVerdict::failed) {
            EXPECT_EQ(failure.status, c.status);
            EXPECT_EQ(failure.message, QStringLiteral("Cloud segment download failed."));
        } else if (c.verdict == ObjectVerdict::renew) {
            // Renewal still reports the 403 that led to it, so the caller has the cause at hand
            // should a new grant not help.
            EXPECT_EQ(failure.status, 403);
        }
    }
}

} // namespace cloud_download_replies_test
