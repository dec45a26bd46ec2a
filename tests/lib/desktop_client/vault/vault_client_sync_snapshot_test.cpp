// The sync snapshot: the whole-reply rules against a corpus decided by an independent validator,
// and the request itself against the devservice over real sockets (query, cache headers, the
// cancel flag, the raised size limit, failures that keep nothing).

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_sync_snapshot_reader.h"
#include "devservice/core/dev_service_host.h"

#include "support/vault_devservice_seed.h"

#include "support/qt_gtest_printers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace vorlen::desktop::vault {
namespace vault_client_sync_snapshot_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Reads and parses the vector file anew on each call. If the file cannot be opened the check fails
// but the function still returns an empty object, so callers that loop over the cases check their
// number first.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_VAULT_SYNC_SNAPSHOT_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << VF_VAULT_SYNC_SNAPSHOT_VECTORS;
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Checks that a refused reply left nothing behind, by comparing with a freshly made result. The
// fields ok, http_status, error and error_code are left out on purpose of the comparison, because
// a failure is allowed to carry those. The root is judged by its object id alone.
void expect_defaults(const VaultSyncSnapshotResult &r)
{
    const VaultSyncSnapshotResult d;
    EXPECT_EQ(r.vault_id, d.vault_id);
    EXPECT_EQ(r.root_object_id, d.root_object_id);
    EXPECT_EQ(r.scope_object_id, d.scope_object_id);
    EXPECT_EQ(r.read_only, d.read_only);
    EXPECT_EQ(r.snapshot_at, d.snapshot_at);
    EXPECT_EQ(r.snapshot_protocol_version, d.snapshot_protocol_version);
    EXPECT_EQ(r.snapshot_complete, d.snapshot_complete);
    EXPECT_EQ(r.snapshot_id, d.snapshot_id);
    EXPECT_EQ(r.tombstone_protocol_version, d.tombstone_protocol_version);
    EXPECT_EQ(r.sync_mutation_protocol_version, d.sync_mutation_protocol_version);
    EXPECT_EQ(r.authorization_generation, d.authorization_generation);
    EXPECT_TRUE(r.root.object_id.isEmpty());
    EXPECT_TRUE(r.items.empty());
    EXPECT_TRUE(r.tombstones.empty());
}

// Compares one item with the validator's record of it. A key missing from the record reads as an
// empty string, zero or false, so the item must hold that default too. Every item of an accepted
// snapshot must have an envelope, and none may have an authenticated format expectation at this
// stage.
void expect_item(const VaultSyncItem &item, const QJsonObject &expected)
{
    EXPECT_EQ(item.object_id, expected.value(QStringLiteral("object_id")).toString());
    EXPECT_EQ(item.parent_object_id, expected.value(QStringLiteral("parent_object_id")).toString());
    EXPECT_EQ(item.object_kind, expected.value(QStringLiteral("object_kind")).toString());
    EXPECT_EQ(item.plain_byte_size,
              expected.value(QStringLiteral("plain_byte_size")).toInteger());
    EXPECT_EQ(item.object_version, expected.value(QStringLiteral("object_version")).toInt());
    EXPECT_EQ(item.is_current_version,
              expected.value(QStringLiteral("is_current_version")).toBool());
    EXPECT_EQ(item.is_pending_delete, expected.value(QStringLiteral("is_pending_delete")).toBool());
    EXPECT_EQ(item.deleting_at_epoch,
              expected.value(QStringLiteral("deleting_at_epoch")).toInteger());
    EXPECT_TRUE(item.has_encrypted_metadata);
    EXPECT_FALSE(item.has_authenticated_format_expectation);
}

TEST(VaultSyncSnapshotVectors, TheClientAgreesWithTheIndependentValidatorOnEveryCase)
{
    const QJsonArray cases = vectors().value(QStringLiteral("cases")).toArray();
    // Keeps a shortened or unreadable vector file from passing as a run with nothing to compare.
    ASSERT_GE(cases.size(), 80);
    int accepted = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        VaultSyncSnapshotResult result;
        // Set beforehand to show that the reader leaves the status alone, both when it accepts and
        // when it clears the result after a refusal.
        result.http_status = 200;
        // The reply is written out again from the parsed vector, so the reader sees compact JSON
        // with each key once. Cases that depend on the exact bytes are in the reader tests below.
        const bool ok = fill_sync_snapshot_from_json(
            result,
            QJsonDocument(c.value(QStringLiteral("reply")).toObject()).toJson(QJsonDocument::Compact),
            c.value(QStringLiteral("vault_id")).toString(),
            c.value(QStringLiteral("scope_object_id")).toString());
        // A disagreement on the verdict ends the test at this case, since comparing the fields of
        // a result that should not exist would only add noise.
        ASSERT_EQ(ok, c.value(QStringLiteral("accepted")).toBool());
        EXPECT_EQ(result.http_status, 200);
        if (!ok) {
            expect_defaults(result);
            continue;
        }
        ++accepted;
        const QJsonObject s = c.value(QStringLiteral("snapshot")).toObject();
        EXPECT_EQ(result.vault_id, s.value(QStringLiteral("vault_id")).toString());
        EXPECT_EQ(result.root_object_id, s.value(QStringLiteral("root_object_id")).toString());
        EXPECT_EQ(result.scope_object_id, s.value(QStringLiteral("scope_object_id")).toString());
        EXPECT_EQ(result.read_only, s.value(QStringLiteral("read_only")).toBool());
        EXPECT_EQ(result.snapshot_at, s.value(QStringLiteral("snapshot_at")).toInteger());
        EXPECT_EQ(result.snapshot_id, s.value(QStringLiteral("snapshot_id")).toString());
        EXPECT_EQ(result.snapshot_protocol_version, 2);
        EXPECT_TRUE(result.snapshot_complete);
        EXPECT_EQ(result.sync_mutation_protocol_version, 2);
        EXPECT_EQ(result.tombstone_protocol_version,
                  s.value(QStringLiteral("tombstone_protocol_version")).toInt());
        EXPECT_EQ(result.authorization_generation,
                  s.value(QStringLiteral("authorization_generation")).toString());
        expect_item(result.root, s.value(QStringLiteral("root")).toObject());
        const QJsonArray items = s.value(QStringLiteral("items")).toArray();
        // Sizes must agree before the loop, which uses the expected array's length to index the
        // result.
        ASSERT_EQ(result.items.size(), static_cast<std::size_t>(items.size()));
        for (qsizetype i = 0; i < items.size(); ++i)
            expect_item(result.items[static_cast<std::size_t>(i)], items[i].toObject());
        const QJsonArray tombstones = s.value(QStringLiteral("tombstones")).toArray();
        ASSERT_EQ(result.tombstones.size(), static_cast<std::size_t>(tombstones.size()));
        for (qsizetype i = 0; i < tombstones.size(); ++i) {
            const VaultSyncTombstone &t = result.tombstones[static_cast<std::size_t>(i)];
            const QJsonObject e = tombstones[i].toObject();
            EXPECT_EQ(t.object_id, e.value(QStringLiteral("object_id")).toString());
            EXPECT_EQ(t.parent_object_id, e.value(QStringLiteral("parent_object_id")).toString());
            EXPECT_EQ(t.object_kind, e.value(QStringLiteral("object_kind")).toString());
            EXPECT_EQ(t.deleted_at_epoch, e.value(QStringLiteral("deleted_at_epoch")).toInteger());
        }
    }
    // The accepted branch holds nearly all the comparisons, so a corpus in which few cases pass
    // would check little. This sets a floor under it.
    EXPECT_GE(accepted, 9);
}

// The reader works on the reply's bytes: these cases write the bytes themselves, around the
// accepted vector's reply as Qt's compact writer gives it (keys sorted, vault_id last).
struct BodyCase
{
    const char *name;
    QByteArray body;
    bool accepted;
};

// The first case of the vector file, loaded once and kept for the rest of the run. The reader
// tests build on it being an accepted one, and they check that before relying on it.
const QJsonObject &accepted_case()
{
    static const QJsonObject first
        = vectors().value(QStringLiteral("cases")).toArray().first().toObject();
    return first;
}

// Tests below search, cut and replace pieces of this text, which works because the compact writer
// puts no blanks between tokens and always gives the same bytes for the same object.
QByteArray accepted_body()
{
    return QJsonDocument(accepted_case().value(QStringLiteral("reply")).toObject())
        .toJson(QJsonDocument::Compact);
}

// Reads a body whole, with the vault and scope of the accepted case, and returns the verdict. Each
// refusal is also checked for leftovers, so a row that only expects false still tests that a
// half-read body leaves the result at its defaults. The result is copied to out in both cases.
bool reads(const QByteArray &body, VaultSyncSnapshotResult *out = nullptr)
{
    const QJsonObject &c = accepted_case();
    VaultSyncSnapshotResult result;
    const bool ok = fill_sync_snapshot_from_json(result, body,
                                                 c.value(QStringLiteral("vault_id")).toString(),
                                                 c.value(QStringLiteral("scope_object_id")).toString());
    if (!ok)
        expect_defaults(result);
    if (out)
        *out = result;
    return ok;
}

// The accepted reply with one more member in front (read first) or behind (read last).
QByteArray with_first(const QByteArray &member)
{
    // Drops the opening brace of the accepted body and puts it back in front of the new member:
    // "extra":1 becomes {"extra":1, followed by the rest.
    return "{" + member + "," + accepted_body().mid(1);
}

QByteArray with_last(const QByteArray &member)
{
    // Takes off the closing brace, adds the member and closes the object again. The member may
    // hold several members joined by commas, which the tests of repeated keys use.
    return accepted_body().chopped(1) + "," + member + "}";
}

// Most rows add one member the snapshot does not know. Unknown members are ignored, so the verdict
// depends only on whether their JSON is well formed, and a refusal shows that skipped values are
// checked as strictly as the ones that are used.
TEST(VaultSyncSnapshotReader, RefusesMalformedJsonAnywhereAndAcceptsWhatTheGrammarAllows)
{
    // The unchanged body has to read first. Without that, every row that expects a refusal would
    // pass for the wrong reason.
    ASSERT_TRUE(reads(accepted_body()));
    // Nesting counts the top object as a level, so 1023 arrays inside it make 1024 and pass, while
    // 1024 arrays make 1025 and fail. The literal with \x01 is split in two because a hex escape
    // in C++ takes every hex digit that follows, and the b would become part of it. A byte order
    // mark is accepted as the very first bytes only.
    const BodyCase cases[] = {
        // Escapes: only the eight of the grammar and \u with four hex digits. Qt's reader took
        // any escaped character as itself; a strict reader does not.
        {"an unknown escape", with_first(R"("extra":"a\qb")"), false},
        {"an escaped x", with_first(R"("extra":"\x41")"), false},
        {"a u escape with a non-hex digit", with_first(R"("extra":"\u12G4")"), false},
        {"a u escape cut short", with_first(R"("extra":"\u12")"), false},
        {"a backslash before the closing quote", with_first(R"("extra":"a\")"), false},
        {"every escape of the grammar and lone surrogates",
         with_first(R"("extra":"\" \\ \/ \b \f \n \r \t \u20ac \ud83d\ude00 \ud800 \uDC00")"), true},
        // Raw control characters and broken UTF-8 inside strings.
        {"a raw control character", with_first("\"extra\":\"a\x01" "b\""), false},
        {"a raw line feed", with_first("\"extra\":\"a\nb\""), false},
        {"an overlong UTF-8 form", with_first("\"extra\":\"\xc0\xaf\""), false},
        {"a surrogate encoded in UTF-8", with_first("\"extra\":\"\xed\xa0\x80\""), false},
        {"UTF-8 past U+10FFFF", with_first("\"extra\":\"\xf4\x90\x80\x80\""), false},
        {"a UTF-8 sequence cut short", with_first("\"extra\":\"\xe2\x82\""), false},
        {"a stray continuation byte", with_first("\"extra\":\"\x80\""), false},
        {"valid UTF-8 of two, three and four bytes",
         with_first("\"extra\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbe\""), true},
        {"non-ASCII in a key", with_first("\"\xc3\xa9tat\":1"), true},
        // Numbers by the grammar only.
        {"a number without its integer part", with_first(R"("extra":.5)"), false},
        {"a number ending in a point", with_first(R"("extra":1.)"), false},
        {"a minus alone", with_first(R"("extra":-)"), false},
        {"a leading plus", with_first(R"("extra":+1)"), false},
        {"a leading zero", with_first(R"("extra":01)"), false},
        {"an exponent without digits", with_first(R"("extra":1e)"), false},
        {"a number beyond a double", with_first(R"("extra":1e400)"), false},
        {"a negative fraction without its integer part", with_first(R"("extra":-.5)"), false},
        {"numbers the grammar allows",
         with_first(R"("extra":[-0,0.5e-3,1E+2,12345678901234567890,-9223372036854775808])"), true},
        // Literals and structure.
        {"a cut literal", with_first(R"("extra":tru)"), false},
        {"a literal in capitals", with_first(R"("extra":True)"), false},
        {"every literal", with_first(R"("extra":[true,false,null])"), true},
        {"a trailing comma in an array", with_first(R"("extra":[1,])"), false},
        {"a leading comma in an array", with_first(R"("extra":[,1])"), false},
        {"two values without a comma", with_first(R"("extra":[1 2])"), false},
        {"a trailing comma in an object", with_first(R"("extra":{"a":1,})"), false},
        {"a member without its colon", with_first(R"("extra":{"a" 1})"), false},
        {"a key that is no string", with_first(R"("extra":{1:2})"), false},
        {"a trailing comma at the top", accepted_body().chopped(1) + ",}", false},
        {"blanks of every kind between tokens",
         with_first("\"extra\" \t\r\n: \t\r\n[ 1 ,\n{ \"a\" : [ ] } ]"), true},
        // Nesting ends at Qt's 1024 levels, the top object counted.
        {"nesting at the limit",
         with_first("\"extra\":" + QByteArray(1023, '[') + QByteArray(1023, ']')), true},
        {"nesting one past the limit",
         with_first("\"extra\":" + QByteArray(1024, '[') + QByteArray(1024, ']')), false},
        {"objects nested one past the limit",
         with_first("\"extra\":" + QByteArray(1024, '{').replace("{", "{\"k\":").chopped(4)
                    + "1" + QByteArray(1024, '}')),
         false},
        // Around the document.
        {"blanks after the document", accepted_body() + " \n\t\r", true},
        {"a byte order mark in front", "\xef\xbb\xbf" + accepted_body(), true},
        {"a byte order mark after a blank", " \xef\xbb\xbf" + accepted_body(), false},
        {"a second document", accepted_body() + "{}", false},
        {"a byte after the document", accepted_body() + "x", false},
        {"a NUL after the document", accepted_body() + QByteArray(1, '\0'), false},
        {"no body", QByteArray(), false},
        {"an empty object", "{}", false},
        {"an array", "[" + accepted_body() + "]", false},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool ok = reads(c.body);
        EXPECT_EQ(ok, c.accepted);
        // Whatever this reader takes, Qt's reader takes too.
        if (ok) {
            // Checked in one direction only. Qt's reader is the more lenient of the two, so a body
            // refused here may still be read by Qt, but a body accepted here must not be one that
            // Qt rejects.
            QJsonParseError error{};
            EXPECT_TRUE(QJsonDocument::fromJson(c.body, &error).isObject()) << error.error;
        }
    }
}

// Cuts the body at every length from zero to one byte short. The body ends with the brace that
// closes the top object, so none of these prefixes is a complete document.
TEST(VaultSyncSnapshotReader, EveryTruncationIsRefused)
{
    const QByteArray body = accepted_body();
    for (qsizetype size = 0; size < body.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(reads(body.left(size)));
    }
}

// One item of the accepted reply, as the compact writer gives it.
QByteArray accepted_item(qsizetype index)
{
    const QJsonArray items = accepted_case()
                                 .value(QStringLiteral("reply"))
                                 .toObject()
                                 .value(QStringLiteral("items"))
                                 .toArray();
    // The same writer made the whole body, so these bytes occur in it exactly as they stand here
    // and can be found and replaced there.
    return QJsonDocument(items.at(index).toObject()).toJson(QJsonDocument::Compact);
}

// Each row sends a key twice. The last value alone decides, so a bad value in front of a good one
// does no harm, and a bad value behind a good one refuses the body even though the good one was
// already read.
TEST(VaultSyncSnapshotReader, RepeatedKeysKeepTheirLastValueAsQtsReaderDid)
{
    // Items that repeat an id, as a whole array of two: refused where they are the last items.
    const QByteArray repeating = "\"items\":[" + accepted_item(0) + "," + accepted_item(0) + "]";
    // Puts a bad object_kind in front of all other members of the first item, so the item's real
    // kind comes later and wins.
    QByteArray first_item_bogus = accepted_body();
    first_item_bogus.replace("\"items\":[{", "\"items\":[{\"object_kind\":\"bogus\",");
    QByteArray first_item_bogus_last = accepted_body();
    {
        // The first item's last member is its plain_byte_size: a second object_kind after it.
        const qsizetype items = first_item_bogus_last.indexOf("\"items\":[{");
        // The first "},{" after the start of the array is the border between the first two items.
        // The envelope's own closing brace is followed by a comma and a quote, so it cannot match.
        // Inserting at this position lands just before the brace that closes the first item.
        const qsizetype end = first_item_bogus_last.indexOf("},{", items);
        first_item_bogus_last.insert(end, ",\"object_kind\":\"bogus\"");
    }
    QByteArray envelope_empty_first = accepted_body();
    envelope_empty_first.replace("\"items\":[{", "\"items\":[{\"encrypted_metadata\":{},");
    const BodyCase cases[] = {
        {"a wrong vault_id before the right one", with_first(R"("vault_id":"wrong")"), true},
        {"a wrong vault_id after the right one", with_last(R"("vault_id":"wrong")"), false},
        {"a wrong vault_id written with an escape, after the right one",
         with_last(R"("vault\u005fid":"wrong")"), false},
        {"a wrong vault_id written with an escape, before the right one",
         with_first(R"("vault\u005fid":"wrong")"), true},
        {"items that fail before the items that pass", with_first(R"("items":[1,2,3])"), true},
        {"items that are no array before the items", with_first(R"("items":"none")"), true},
        {"an empty items array after the items", with_last(R"("items":[])"), false},
        {"an empty items array and its count after the items",
         with_last(R"("items":[],"item_count":0)"), true},
        {"no tombstones after the tombstones", with_last(R"("tombstones":[],"tombstone_count":0)"),
         true},
        {"tombstones that fail before the tombstones", with_first(R"("tombstones":[{}])"), true},
        {"tombstones that are no array after the tombstones", with_last(R"("tombstones":7)"),
         false},
        {"a root that fails before the root", with_first(R"("root":5)"), true},
        {"an empty root after the root", with_last(R"("root":{})"), false},
        {"an item's bad kind before its kind", first_item_bogus, true},
        {"an item's bad kind after its kind", first_item_bogus_last, false},
        {"an item's empty envelope before its envelope", envelope_empty_first, true},
        {"items that repeat an id before the items", with_first(repeating), true},
        {"items that repeat an id after the items",
         with_last(repeating + ",\"item_count\":2"), false},
        {"items without a repeat after items that repeat an id",
         with_last(repeating + ",\"items\":[" + accepted_item(0) + "],\"item_count\":1"),
         true},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        VaultSyncSnapshotResult read;
        EXPECT_EQ(reads(c.body, &read), c.accepted);
        // The same verdict and records as for Qt's own reading of the body, written out again.
        const QByteArray qt_reading
            = QJsonDocument::fromJson(c.body).toJson(QJsonDocument::Compact);
        // Qt keeps the last value of a repeated key, so its reading written out again holds each
        // key once. Reading that text gives the records the original body should have given.
        VaultSyncSnapshotResult expected;
        EXPECT_EQ(reads(qt_reading, &expected), c.accepted);
        // Must be fatal, as the loop indexes both lists by the length of one. For a refused body
        // both are empty and the loop does nothing.
        ASSERT_EQ(read.items.size(), expected.items.size());
        for (std::size_t i = 0; i < read.items.size(); ++i)
            EXPECT_EQ(read.items[i].object_id, expected.items[i].object_id);
        EXPECT_EQ(read.tombstones.size(), expected.tombstones.size());
        EXPECT_EQ(read.root.object_id, expected.root.object_id);
    }
}

// A value written with its object's members in reverse order of their keys, nested ones too.
QByteArray reversed_json(const QJsonValue &value)
{
    // A JSON document can only hold an array or an object at the top, so a single value is wrapped
    // in an array and the two brackets are cut off afterwards. This leaves quoting and escaping to
    // Qt, for keys as well as for values.
    const auto scalar = [](const QJsonValue &v) {
        return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    };
    // Elements keep their order, because the order in an array has a meaning. Only the members of
    // objects are reversed, including objects inside arrays.
    if (value.isArray()) {
        QByteArray out = "[";
        for (const QJsonValue &element : value.toArray())
            out += (out.size() > 1 ? "," : "") + reversed_json(element);
        return out + "]";
    }
    if (!value.isObject())
        return scalar(value);
    const QJsonObject object = value.toObject();
    // Qt returns the keys sorted, so walking them backwards gives the exact opposite of what the
    // compact writer would produce.
    const QStringList keys = object.keys();
    QByteArray out = "{";
    for (auto key = keys.crbegin(); key != keys.crend(); ++key)
        out += (out.size() > 1 ? "," : "") + scalar(*key) + ":" + reversed_json(object.value(*key));
    return out + "}";
}

// The reader learns the order of an item's keys from the items before it: an item written in
// another order, or with a key that only starts or ends like the one expected, reads as Qt
// reads it.
TEST(VaultSyncSnapshotReader, KeysOutOfTheLearnedOrderReadAsQtReadsThem)
{
    const QJsonObject reply = accepted_case().value(QStringLiteral("reply")).toObject();
    const QJsonArray items = reply.value(QStringLiteral("items")).toArray();
    // The replacements below need a second item, and the mixed array needs an item in the usual
    // order again after a reversed one.
    ASSERT_GE(items.size(), 3);
    // Every other item, and every other envelope, in reverse order.
    QByteArray mixed = "\"items\":[";
    // With the five items of the accepted reply, those at index 1 and 3 are reversed and the rest
    // keep the usual order, so the order changes at each step and never settles.
    for (qsizetype i = 0; i < items.size(); ++i) {
        mixed += i > 0 ? "," : "";
        mixed += i % 2 == 1 ? reversed_json(items.at(i))
                            : QJsonDocument(items.at(i).toObject()).toJson(QJsonDocument::Compact);
    }
    mixed += "]";
    const QByteArray first = accepted_item(0);
    const QByteArray second = accepted_item(1);
    // Swaps the second item for another text. If the item's bytes were not found the body would
    // stay unchanged, which the loop below guards against.
    const auto with_second = [&](const QByteArray &item) {
        QByteArray body = accepted_body();
        body.replace(second, item);
        return body;
    };
    // The second item with a member in front, where the first item's first key is expected.
    const auto led_by = [&](const QByteArray &member) {
        return with_second("{" + member + "," + second.mid(1));
    };
    const auto ended_by = [&](const QByteArray &member) {
        return with_second(second.chopped(1) + "," + member + "}");
    };
    // Takes the first key with its quotes: everything between the opening brace and the first
    // colon. The rows below spell out variations of this very key, so the test stops if the items
    // begin with another one.
    const QByteArray lead_key = first.mid(1, first.indexOf(':') - 1);
    ASSERT_EQ(lead_key, QByteArray("\"deleting_at_epoch\""));
    // The value -1 is the probe. It is refused where it is really read as deleting_at_epoch, as
    // the two rows that repeat the key at the end show, so a body that passes with it proves that
    // the similar key was not mistaken for the real one. In the last row the nonce becomes "x" and
    // the real nonce sits under an unknown key, which the comparison of envelopes then settles.
    const BodyCase cases[] = {
        {"every other item and envelope in reverse order", with_last(mixed), true},
        {"the expected key with one more letter", led_by(R"("deleting_at_epochs":-1)"), true},
        {"the expected key without its last letter", led_by(R"("deleting_at_epoc":-1)"), true},
        {"the expected key with a blank inside its quotes", led_by(R"("deleting_at_epoch ":-1)"),
         true},
        {"the expected key written with an escape, after the key",
         ended_by(R"("deleting\u005fat_epoch":-1)"), false},
        {"the expected key again after the key", ended_by(R"("deleting_at_epoch":-1)"), false},
        {"an envelope key with one more letter after the key",
         with_second(QByteArray(second).replace("\"nonce_b64\":",
                                                "\"nonce_b64\":\"x\",\"nonce_b64x\":")),
         true},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing text that does not occur changes nothing and gives no error, so a row that
        // failed to alter the body would otherwise test the plain one.
        ASSERT_NE(c.body, accepted_body());
        VaultSyncSnapshotResult read;
        EXPECT_EQ(reads(c.body, &read), c.accepted);
        const QByteArray qt_reading
            = QJsonDocument::fromJson(c.body).toJson(QJsonDocument::Compact);
        VaultSyncSnapshotResult expected;
        EXPECT_EQ(reads(qt_reading, &expected), c.accepted);
        ASSERT_EQ(read.items.size(), expected.items.size());
        for (std::size_t i = 0; i < read.items.size(); ++i) {
            const VaultSyncItem &a = read.items[i];
            const VaultSyncItem &b = expected.items[i];
            EXPECT_EQ(a.object_id, b.object_id);
            EXPECT_EQ(a.parent_object_id, b.parent_object_id);
            EXPECT_EQ(a.object_kind, b.object_kind);
            EXPECT_EQ(a.plain_byte_size, b.plain_byte_size);
            EXPECT_EQ(a.object_version, b.object_version);
            EXPECT_EQ(a.is_current_version, b.is_current_version);
            EXPECT_EQ(a.deleting_at_epoch, b.deleting_at_epoch);
            // Compares the contents of the two envelopes, not the handles that lead to them.
            EXPECT_EQ(*a.encrypted_metadata, *b.encrypted_metadata);
        }
    }
}

TEST(VaultSyncSnapshotReader, EscapedTextIsReadAsItsCharacters)
{
    QByteArray body = accepted_body();
    // The replacement below depends on this exact text being there, with a blank on both sides of
    // the id.
    ASSERT_TRUE(body.contains("\"snapshot_id\":\" snap-1 \""));
    body.replace("\"snapshot_id\":\" snap-1 \"", R"("snapshot_id":" snap\u002d1\u0020")");
    VaultSyncSnapshotResult read;
    ASSERT_TRUE(reads(body, &read));
    EXPECT_EQ(read.snapshot_id, QStringLiteral("snap-1"));
}

// The body arrives in pieces of any size, cut anywhere: each vector reads the same whole or cut.
TEST(VaultSyncSnapshotReader, PiecesOfAnySizeReadAsTheWholeBody)
{
    const QJsonArray cases = vectors().value(QStringLiteral("cases")).toArray();
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QByteArray body = QJsonDocument(c.value(QStringLiteral("reply")).toObject())
                                    .toJson(QJsonDocument::Compact);
        const QString vault = c.value(QStringLiteral("vault_id")).toString();
        const QString scope = c.value(QStringLiteral("scope_object_id")).toString();
        // The reading of the whole body is the reference for all the cut ones, and is itself held
        // to the verdict of the vector file.
        VaultSyncSnapshotResult whole;
        const bool whole_ok = fill_sync_snapshot_from_json(whole, body, vault, scope);
        ASSERT_EQ(whole_ok, c.value(QStringLiteral("accepted")).toBool());
        // Pieces of one byte cut every key, number, escape and literal at each possible place. The
        // larger sizes move the cuts around and leave a shorter piece at the end.
        for (const qsizetype piece : {1, 2, 3, 7, 64, 1000}) {
            SCOPED_TRACE(piece);
            // A reader carries the state of one body, so each round needs a new one.
            VaultSyncSnapshotReader reader(vault, scope);
            for (qsizetype at = 0; at < body.size(); at += piece) {
                const qsizetype size = std::min(piece, body.size() - at);
                // Asks for five bytes more than it fills. The reader has to go by the size given
                // to commit and must not read the unused rest of the room.
                char *room = reader.reserve(size + 5);
                std::copy_n(body.constData() + at, size, room);
                reader.commit(size);
            }
            VaultSyncSnapshotResult cut;
            // Only finish gives the verdict, as no earlier piece can tell whether the document is
            // complete. Refused vectors go through the same checks, with empty lists on both
            // sides.
            ASSERT_EQ(reader.finish(cut), whole_ok);
            ASSERT_EQ(cut.items.size(), whole.items.size());
            for (std::size_t i = 0; i < cut.items.size(); ++i) {
                EXPECT_EQ(cut.items[i].object_id, whole.items[i].object_id);
                EXPECT_EQ(*cut.items[i].encrypted_metadata, *whole.items[i].encrypted_metadata);
            }
            EXPECT_EQ(cut.tombstones.size(), whole.tombstones.size());
            EXPECT_EQ(cut.snapshot_id, whole.snapshot_id);
        }
    }
}

// Keeps what it is given, one slot per item, and declines the texts `declines` picks.
class RecordingEnvelopeSink final : public VaultSyncEnvelopeSink
{
public:
    // Returns the slot where the texts are kept, or -1 to leave them with their item. The views do
    // not own their characters, so each text is copied before it is stored. A null view becomes a
    // null string, which keeps an absent wrapped key distinct from an empty one.
    std::int32_t take(QAnyStringView ciphertext_b64, QAnyStringView nonce_b64,
                      QAnyStringView wrapped_key_b64) override
    {
        const auto text = [](QAnyStringView view) {
            return view.isNull() ? QString() : view.toString();
        };
        // Without a rule in declines nothing is refused. The function object has to be tested
        // first, because calling an empty one throws.
        if (declines && declines(text(ciphertext_b64), text(nonce_b64)))
            return -1;
        kept.push_back({text(ciphertext_b64), text(nonce_b64), text(wrapped_key_b64)});
        // The slot is the index in kept, so the first texts get 0. Slots stay valid until clear
        // empties the list.
        return static_cast<std::int32_t>(kept.size() - 1);
    }
    // Drops everything kept, after which slots start from 0 again. The count lets a test see that
    // the reader called this at all, which an empty list alone would not show.
    void clear() override
    {
        kept.clear();
        ++clears;
    }

    std::function<bool(const QString &, const QString &)> declines;
    // The order within a slot is ciphertext, nonce, wrapped key. The code that puts the texts back
    // relies on it.
    std::vector<std::array<QString, 3>> kept;
    int clears = 0;
};

// A body read with the sink: the verdict and every record are those of the body read without
// one, but for the texts the sink kept, which it holds exactly as the items would have; the
// sink keeps nothing of a refused body or of items a later array replaced.
void expect_read_with_sink_as_without(const QByteArray &body, const QString &vault,
                                      const QString &scope, qsizetype piece, int *apart,
                                      int *in_place, int *shared)
{
    // The same body read without a sink is the reference for the verdict and for each record.
    VaultSyncSnapshotResult plain;
    const bool plain_ok = fill_sync_snapshot_from_json(plain, body, vault, scope);
    RecordingEnvelopeSink sink;
    // Some texts stay with their item: those whose nonce holds an "M".
    sink.declines = [](const QString &, const QString &nonce) {
        return nonce.contains(QLatin1Char('M'));
    };
    // The reader gets the size of the body in advance and a pointer to the sink, which is declared
    // first and so outlives it.
    VaultSyncSnapshotReader reader(vault, scope, body.size(), &sink);
    for (qsizetype at = 0; at < body.size(); at += piece)
        reader.append(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
    VaultSyncSnapshotResult read;
    ASSERT_EQ(reader.finish(read), plain_ok);
    // A refusal may come late, when the sink has already taken texts. Those must be gone, and
    // clear must have been called at least once even if nothing was taken.
    if (!plain_ok) {
        expect_defaults(read);
        EXPECT_TRUE(sink.kept.empty());
        EXPECT_GE(sink.clears, 1);
        return;
    }
    ASSERT_EQ(read.items.size(), plain.items.size());
    // Collects the slots named by the items, to show that no two items share a slot and that no
    // slot is left without an item.
    std::set<std::int32_t> taken;
    for (std::size_t i = 0; i < read.items.size(); ++i) {
        // An item apart whose envelope is left equal to the one before's shares that one, and
        // changing its own copy below leaves the shared one as it was.
        if (i > 0 && read.items[i].envelope_texts_apart && read.items[i - 1].envelope_texts_apart
            && *read.items[i].encrypted_metadata == *read.items[i - 1].encrypted_metadata) {
            // Once their texts are gone, neighbouring envelopes are often equal, and then both
            // items must refer to one stored envelope instead of two copies.
            EXPECT_TRUE(read.items[i].encrypted_metadata.shares(read.items[i - 1].encrypted_metadata));
            ++*shared;
        }
        // Works on a copy, since the texts are put back into it below. The item in the result must
        // stay as it was read, because the next round compares its envelope with the following
        // one.
        VaultSyncItem item = read.items[i];
        const VaultEncryptedMetadata &sent = plain.items[i].encrypted_metadata;
        EXPECT_FALSE(plain.items[i].envelope_texts_apart);
        if (item.envelope_texts_apart) {
            ASSERT_GE(item.envelope_texts_slot, 0);
            ASSERT_LT(static_cast<std::size_t>(item.envelope_texts_slot), sink.kept.size());
            // The insertion reports false if the slot was already there, which means that two
            // items were given the same texts.
            EXPECT_TRUE(taken.insert(item.envelope_texts_slot).second);
            EXPECT_FALSE(sent.nonce_b64.contains(QLatin1Char('M')));
            // The three texts have to be null and not merely empty, so that a reader of the item
            // can tell that they live elsewhere.
            EXPECT_TRUE(item.encrypted_metadata->ciphertext_b64.isNull());
            EXPECT_TRUE(item.encrypted_metadata->nonce_b64.isNull());
            EXPECT_TRUE(item.encrypted_metadata->metadata_wrapped_key_b64.isNull());
            const auto &kept = sink.kept[static_cast<std::size_t>(item.envelope_texts_slot)];
            // Editing must give this copy an envelope of its own when the stored one is shared. If
            // it wrote through, the neighbour would suddenly hold these texts and the comparison
            // of neighbours would go wrong.
            item.encrypted_metadata.edit().ciphertext_b64 = kept[0];
            item.encrypted_metadata.edit().nonce_b64 = kept[1];
            item.encrypted_metadata.edit().metadata_wrapped_key_b64 = kept[2];
            ++*apart;
        } else {
            ++*in_place;
            // An item that kept its texts carries -1, so the slot number never points at another
            // item's entry.
            EXPECT_EQ(item.envelope_texts_slot, -1);
            EXPECT_TRUE(sent.nonce_b64.contains(QLatin1Char('M')));
        }
        const VaultSyncItem &want = plain.items[i];
        EXPECT_EQ(item.object_id, want.object_id);
        EXPECT_EQ(item.parent_object_id, want.parent_object_id);
        EXPECT_EQ(item.object_kind, want.object_kind);
        EXPECT_EQ(item.has_encrypted_metadata, want.has_encrypted_metadata);
        // With the texts put back, the envelope must equal the one read without a sink.
        EXPECT_EQ(*item.encrypted_metadata, *want.encrypted_metadata);
        // Qt treats a null string and an empty one as equal, so the comparison above cannot tell a
        // wrapped key that was not sent from one sent as "". This line does.
        EXPECT_EQ(item.encrypted_metadata->metadata_wrapped_key_b64.isNull(),
                  sent.metadata_wrapped_key_b64.isNull());
    }
    // Nothing kept for items that are no longer there.
    EXPECT_EQ(taken.size(), sink.kept.size());
    // The root and the tombstones keep their own texts.
    EXPECT_FALSE(read.root.envelope_texts_apart);
    // The sink is meant for items only, so the root's envelope must be complete without any help
    // from it.
    EXPECT_EQ(*read.root.encrypted_metadata, *plain.root.encrypted_metadata);
    ASSERT_EQ(read.tombstones.size(), plain.tombstones.size());
    for (std::size_t i = 0; i < read.tombstones.size(); ++i)
        EXPECT_EQ(read.tombstones[i].encrypted_metadata, plain.tombstones[i].encrypted_metadata);
}

TEST(VaultSyncSnapshotReader, AnEnvelopeSinkTakesTheTextsTheItemsWouldHaveHeld)
{
    const QJsonArray vector_cases = vectors().value(QStringLiteral("cases")).toArray();
    std::vector<BodyCase> cases;
    for (const QJsonValue &value : vector_cases) {
        const QJsonObject c = value.toObject();
        // All bodies here are read with the ids of the accepted case. A vector written for another
        // vault or scope would get a different verdict than its own, so it is left out.
        if (c.value(QStringLiteral("vault_id")) != accepted_case().value(QStringLiteral("vault_id"))
            || c.value(QStringLiteral("scope_object_id"))
                != accepted_case().value(QStringLiteral("scope_object_id")))
            continue;
        cases.push_back({"a vector",
                         QJsonDocument(c.value(QStringLiteral("reply")).toObject())
                             .toJson(QJsonDocument::Compact),
                         c.value(QStringLiteral("accepted")).toBool()});
    }
    // Shows that the filter above left a fair number of vectors and did not empty the list.
    ASSERT_GE(cases.size(), 40u);
    const QByteArray first = accepted_item(0);
    const QByteArray second = accepted_item(1);
    const auto with_first_item = [&](const QByteArray &item) {
        QByteArray body = accepted_body();
        body.replace(first, item);
        return body;
    };
    const QByteArray envelope_key = "\"encrypted_metadata\":{";
    // Puts a member in front of the envelope's others. If the envelope already has that key, the
    // later one wins, which is what the row with the ciphertext sent twice relies on.
    const auto envelope_member = [&](const QByteArray &member) {
        return with_first_item(QByteArray(first).replace(envelope_key, envelope_key + member + ","));
    };
    // The marker text, from its first quote to the quote that opens the value, is 18 characters
    // long, so this is where the ciphertext itself begins. The next quote ends it, as base64 holds
    // none.
    const qsizetype cipher_at = first.indexOf("\"ciphertext_b64\":\"") + 18;
    const QByteArray cipher = first.mid(cipher_at, first.indexOf('"', cipher_at) - cipher_at);
    // The rows below cut the ciphertext after the fourth and the sixth character, so it must be
    // long enough to leave something on both sides.
    ASSERT_GE(cipher.size(), 8);
    const auto with_cipher = [&](const QByteArray &text) {
        return with_first_item(QByteArray(first).replace(cipher, text));
    };
    // The second item's envelope, whole.
    const qsizetype second_envelope = second.indexOf(envelope_key) + envelope_key.size() - 1;
    // Runs to the first closing brace, which ends the envelope as long as no member of it is an
    // object.
    const QByteArray other_envelope
        = second.mid(second_envelope, second.indexOf('}', second_envelope) + 1 - second_envelope);
    const QByteArray repeating = "\"items\":[" + first + "," + first + "]";
    // A second folder beside the fourth item, its envelope differing only in its texts: both go
    // apart and leave equal numbers behind.
    QJsonObject twin_reply = accepted_case().value(QStringLiteral("reply")).toObject();
    // These JSON values are copies, so each change has to be put back into its parent: the
    // envelope into the twin, the twin into the items and the items into the reply.
    QJsonArray twin_items = twin_reply.value(QStringLiteral("items")).toArray();
    QJsonObject twin = twin_items.at(3).toObject();
    QJsonObject twin_envelope = twin.value(QStringLiteral("encrypted_metadata")).toObject();
    // The twin needs an id of its own, or the snapshot would be refused for listing an object
    // twice.
    twin.insert(QStringLiteral("object_id"), QStringLiteral("5d7c1c1e-2a4b-4c7d-9e0f-1a2b3c4d5e6f"));
    // This nonce holds no "M", so the sink takes the twin's texts and leaves an envelope equal to
    // its neighbour's.
    twin_envelope.insert(QStringLiteral("nonce_b64"), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    twin.insert(QStringLiteral("encrypted_metadata"), twin_envelope);
    // Inserted right behind its original, because an envelope is compared with the one of the item
    // before it.
    twin_items.insert(4, twin);
    twin_reply.insert(QStringLiteral("items"), twin_items);
    // The count must follow the added item, or the reply would be refused.
    twin_reply.insert(QStringLiteral("item_count"), twin_items.size());
    const QByteArray twins = QJsonDocument(twin_reply).toJson(QJsonDocument::Compact);
    const BodyCase edges[] = {
        {"a ciphertext written with escapes",
         with_cipher("\\u00" + QByteArray::number(cipher.at(0), 16) + cipher.mid(1, 5) + "\\/"
                     + cipher.mid(6)),
         true},
        {"a ciphertext with a character beyond ASCII", with_cipher(cipher + "\\u4e00"), true},
        {"a ciphertext with a blank inside", with_cipher(cipher.left(4) + " " + cipher.mid(4)),
         true},
        {"a ciphertext with a blank at its end", with_cipher(cipher + " "), false},
        {"an empty wrapped key", envelope_member(R"("metadata_wrapped_key_b64":"")"), true},
        {"a wrapped key", envelope_member(R"("metadata_wrapped_key_b64":"d3JhcHBlZA==")"), true},
        {"a wrapped key that is null", envelope_member(R"("metadata_wrapped_key_b64":null)"),
         false},
        {"a ciphertext sent twice, the first wrong",
         envelope_member(R"("ciphertext_b64":"QUFB")"), true},
        {"an item's envelope sent twice",
         with_first_item(first.chopped(1) + ",\"encrypted_metadata\":" + other_envelope + "}"),
         true},
        {"items that fail before the items that pass", with_first(R"("items":[1,2,3])"), true},
        {"items that repeat an id before the items", with_first(repeating), true},
        {"items that pass before items that fail", with_last(R"("items":[1],"item_count":1)"),
         false},
        {"two items whose envelopes differ only in their texts", twins, true},
        {"items replaced by fewer after the items",
         with_last("\"items\":[" + first + "],\"item_count\":1"), true},
        {"an item that fails after items that pass",
         with_last("\"items\":[" + first + ","
                   + QByteArray(second).replace("\"object_kind\":\"file\"", "\"object_kind\":\"x\"")
                   + "],\"item_count\":2"),
         false},
    };
    for (const BodyCase &c : edges) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reads(c.body), c.accepted);
        // Qt's reading of the same body, written out again, gets the same verdict.
        EXPECT_EQ(reads(QJsonDocument::fromJson(c.body).toJson(QJsonDocument::Compact)),
                  c.accepted);
        // Each edge body joins the list only after its verdict was confirmed without a sink, and
        // is then read again with one.
        cases.push_back(c);
    }
    const QString vault = accepted_case().value(QStringLiteral("vault_id")).toString();
    const QString scope = accepted_case().value(QStringLiteral("scope_object_id")).toString();
    int apart = 0;
    int in_place = 0;
    int shared = 0;
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time, seven at a time and whole, so that texts reach the sink both from a
        // single piece and from several.
        for (const qsizetype piece : {qsizetype(1), qsizetype(7), c.body.size()}) {
            SCOPED_TRACE(piece);
            expect_read_with_sink_as_without(c.body, vault, scope, piece, &apart, &in_place,
                                             &shared);
        }
    }
    // Both ways were taken, many times over, and items apart shared their envelopes.
    EXPECT_GE(apart, 50);
    // Without these floors a reader that always or never used the sink could pass the checks
    // above, since they follow whichever way an item went. The row with the twins gives one shared
    // envelope for each of the three piece sizes.
    EXPECT_GE(in_place, 20);
    EXPECT_GE(shared, 3);
}

// Runs the client against a real local service that holds the account but not the vault. The
// snapshot replies are canned from the first vector, so the vault id, the scope and the request
// path all come from that vector too.
class VaultClientSyncSnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        // An empty cookie would make the calls fail later for want of a session, which is harder
        // to trace than a stop here.
        ASSERT_FALSE(cookie.isEmpty());
        const QJsonArray cases = vectors().value(QStringLiteral("cases")).toArray();
        accepted = cases.first().toObject();
        // The tests below treat this reply as one that reads, and build their broken replies by
        // changing single members of it.
        ASSERT_TRUE(accepted.value(QStringLiteral("accepted")).toBool());
        vault_id = accepted.value(QStringLiteral("vault_id")).toString();
        scope = accepted.value(QStringLiteral("scope_object_id")).toString();
        path = QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault_id);
    }

    VaultClientConfig config()
    {
        VaultClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = cookie;
        c.timeout_ms = 10000;
        // Set although a snapshot request does not send it, so that the request test can show that
        // the header stays away.
        c.authorization_generation = QStringLiteral("9");
        return c;
    }

    // The accepted reply with some members replaced or added. With item_count set to 4, for
    // example, the body still lists five items and only the count is wrong.
    QByteArray reply_body(const QJsonObject &changes = {}) const
    {
        QJsonObject reply = accepted.value(QStringLiteral("reply")).toObject();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            reply.insert(it.key(), it.value());
        return QJsonDocument(reply).toJson(QJsonDocument::Compact);
    }

    // Answers the next request for the snapshot path with this status and body. Each call under
    // test uses up one of them, so tests queue a new one every time.
    void reply_once(int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    DevServiceHost host{{QStringLiteral("EU")}};
    QString cookie;
    QJsonObject accepted;
    QString vault_id;
    QString scope;
    QString path;
};

// Compares the query as text, so both the order of the parameters and their encoding count. A
// blank scope is left out like an empty one, and " s&x=1 " is trimmed and sent as s%26x%3D1, which
// keeps its & and = from being read as further parameters.
TEST_F(VaultClientSyncSnapshotTest, RequestCarriesItsQueryInOrderAndAsksNoCacheToAnswer)
{
    VaultClient client(config());
    const struct
    {
        QString scope;
        QString query;
    } cases[] = {
        {QString(), QStringLiteral("snapshot_protocol_version=2&tombstone_protocol_version=1&"
                                   "sync_mutation_protocol_version=2")},
        {QStringLiteral("  "), QStringLiteral("snapshot_protocol_version=2&tombstone_protocol_"
                                              "version=1&sync_mutation_protocol_version=2")},
        {QStringLiteral(" s&x=1 "),
         QStringLiteral("snapshot_protocol_version=2&tombstone_protocol_version=1&"
                        "sync_mutation_protocol_version=2&scope_object_id=s%26x%3D1")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scope.toStdString());
        // Forgets the requests of earlier rows, so that finding exactly one below means that this
        // call sent one and did not try again.
        host.service().clear_requests();
        // Any reply will do here, as only the request is looked at. The scope in it does not match
        // every row, which is why the result is discarded.
        reply_once(200, reply_body());
        (void)client.sync_snapshot(QStringLiteral(" ") + vault_id, c.scope, nullptr);
        const QList<DevRequest> requests = host.service().requests_to(path);
        ASSERT_EQ(requests.size(), 1);
        const DevRequest &r = requests.front();
        EXPECT_EQ(r.method, QByteArray("GET"));
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.header_values("Cache-Control"),
                  QList<QByteArray>{"no-cache, no-store, max-age=0"});
        EXPECT_EQ(r.header_values("Pragma"), QList<QByteArray>{"no-cache"});
        EXPECT_EQ(r.header_values("Accept"), QList<QByteArray>{"application/json"});
        // The client has a generation in its configuration, but reading a snapshot must not send
        // it.
        EXPECT_TRUE(r.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());
        EXPECT_TRUE(r.body.isEmpty());
    }
}

TEST_F(VaultClientSyncSnapshotTest, AcceptedReplyIsReadAndEveryFailureKeepsOnlyItsStatus)
{
    VaultClient client(config());
    reply_once(200, reply_body());
    const VaultSyncSnapshotResult read = client.sync_snapshot(vault_id, scope, nullptr);
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    EXPECT_EQ(read.http_status, 200);
    EXPECT_EQ(read.snapshot_id, QStringLiteral("snap-1"));
    // These counts belong to the first vector, five items and two tombstones, and change if that
    // vector does.
    EXPECT_EQ(read.items.size(), 5u);
    EXPECT_EQ(read.tombstones.size(), 2u);
    EXPECT_TRUE(read.error.isEmpty());

    const QString sentence = QStringLiteral("Could not load Vault sync snapshot.");
    // The first rows arrive with status 200 and fail in the reader, so they have the general
    // sentence and no error code. The refusals carry the service's code, but its message is
    // replaced by the client's sentence. Only the 401 has a sentence of its own.
    const struct
    {
        const char *name;
        int status;
        QByteArray body;
        QString error;
        QString error_code;
    } cases[] = {
        {"a broken rule", 200, reply_body({{QStringLiteral("item_count"), 4}}), sentence, {}},
        {"a trailing blank in vault_id",
         200,
         reply_body({{QStringLiteral("vault_id"), vault_id + QStringLiteral(" ")}}),
         sentence,
         {}},
        {"a protocol version as a string",
         200,
         reply_body({{QStringLiteral("snapshot_protocol_version"), QStringLiteral("2")}}),
         sentence,
         {}},
        {"an array body goes through the classification", 200, "[]", sentence, {}},
        {"an empty object", 200, "{}", sentence, {}},
        {"not JSON", 200, "snapshot", sentence, {}},
        {"a refusal with a service message", 403,
         R"({"error":"vault_access_denied","message":"devservice: no access"})", sentence,
         QStringLiteral("vault_access_denied")},
        {"sign-in required", 401, R"({"error":"unauthorized"})",
         QStringLiteral("Sign in required"), QStringLiteral("unauthorized")},
    };
    // One client serves all rows, right after a successful read, so anything carried over from an
    // earlier reply would show in the check for defaults.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reply_once(c.status, c.body);
        const VaultSyncSnapshotResult r = client.sync_snapshot(vault_id, scope, nullptr);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.http_status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.error_code, c.error_code);
        expect_defaults(r);
    }
}

TEST_F(VaultClientSyncSnapshotTest, RepliesUpToOneHundredTwentyEightMebibytesAreRead)
{
    VaultClient client(config());
    // Blanks after the document keep it valid JSON while it outgrows the frame's own limit.
    QByteArray large = reply_body();
    // Fills up to exactly one byte more than the limit for ordinary replies. The snapshot call has
    // to read it, which shows that its own higher limit is in force.
    large.append(QByteArray(kVaultReplyBodyLimit + 1 - large.size(), ' '));
    reply_once(200, large);
    const VaultSyncSnapshotResult read = client.sync_snapshot(vault_id, scope, nullptr);
    EXPECT_TRUE(read.ok) << read.error.toStdString();

    QByteArray over = reply_body();
    // One byte more than the snapshot's own limit. The JSON in front of the blanks is still valid,
    // so it is the size alone that refuses it.
    over.append(QByteArray(kVaultSyncSnapshotBodyLimit + 1 - over.size(), ' '));
    reply_once(200, over);
    // Lets go of the test's handle to the large body before the client receives its own. The
    // queued reply still holds the data.
    over.clear();
    const VaultSyncSnapshotResult refused = client.sync_snapshot(vault_id, scope, nullptr);
    EXPECT_FALSE(refused.ok);
    // The status had already arrived when the body grew too large, so it is kept, unlike the rest
    // of the reply.
    EXPECT_EQ(refused.http_status, 200);
    EXPECT_EQ(refused.error, QStringLiteral("Could not load Vault sync snapshot."));
    expect_defaults(refused);
}

TEST_F(VaultClientSyncSnapshotTest, CancelFlagEndsTheWaitWithinItsPoll)
{
    VaultClient client(config());
    DevFault stall;
    // The service takes the request and does not answer, so only the flag or the timeout can end
    // the call.
    stall.stall = true;
    host.service().queue_fault(path, stall);
    auto cancel = std::make_shared<std::atomic_bool>(false);
    QElapsedTimer since_raise;
    // Raised once the request is in the service's hands, from the client's own event loop.
    QTimer raise;
    // The timer belongs to this thread, which is inside sync_snapshot while it waits. It can fire
    // only because the client runs an event loop there.
    QObject::connect(&raise, &QTimer::timeout, [&] {
        // The first condition lets the clock start once: without it, a later tick would restart
        // the measurement and hide a slow cancel.
        if (!cancel->load() && !host.service().requests_to(path).isEmpty()) {
            cancel->store(true);
            since_raise.start();
        }
    });
    raise.start(2);
    const VaultSyncSnapshotResult r = client.sync_snapshot(vault_id, scope, cancel);
    // Taken before anything else, so that the checks below do not add to the time.
    const qint64 waited = since_raise.elapsed();
    raise.stop();
    EXPECT_FALSE(r.ok);
    // No reply arrived, so there is no status to report and no error code from the service either.
    EXPECT_EQ(r.http_status, 0);
    EXPECT_EQ(r.error, QStringLiteral("Operation canceled"));
    EXPECT_TRUE(r.error_code.isEmpty());
    expect_defaults(r);
    // The poll runs every 10 ms; the generous bound only keeps a loaded machine from failing it,
    // while the stalled reply would otherwise hold the wait for the whole 10 s limit.
    EXPECT_LT(waited, 1000);

    // A raised flag before the call ends it at once, as a raised flag during it does.
    reply_once(200, reply_body());
    // The flag is still raised from the first part. A good reply is waiting this time, so only the
    // flag can make the call fail.
    const VaultSyncSnapshotResult again = client.sync_snapshot(vault_id, scope, cancel);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, QStringLiteral("Operation canceled"));
}

// The devservice on a clock of its own, with one owner's personal vault.
class VaultSyncSnapshotService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // Set before the account and the vault are made, so that their times come from the test's
        // clock as well.
        host.service().set_clock([this] { return now.load(); });
        ada = seed.account(QStringLiteral("ada"));
        v = seed.first_personal_vault(ada, QStringLiteral("Household"));
        // The tests dereference this vault without asking again, so a failed seed has to stop
        // here.
        ASSERT_TRUE(v) << seed.last_error().toStdString();
    }

    DevServiceHost host{{QStringLiteral("EU")}};
    // The service may ask for the time from another thread while a test moves it forward.
    std::atomic<std::int64_t> now{1'800'000'000};
    // Made from the host and used through it, so it has to stand after it in the class.
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada;
    std::optional<testing::SeedVault> v;
};

// The service's own picture after uploads, folder mutations, deletions and a restore, read by
// the client and compared with what the service stores, item for item.
TEST_F(VaultSyncSnapshotService, MatchesTheStoredStateAfterUploadsRenamesMovesDeletionsAndRestore)
{
    // The tree before the changes: C and the report lie in A, while B, D, E, R and the empty file
    // lie in the root. Each folder then gets one kind of change, so that a difference in the
    // snapshot points to a single operation.
    const auto a = seed.folder(ada, *v, QString(), QStringLiteral("A"));
    const auto b = seed.folder(ada, *v, QString(), QStringLiteral("B"));
    ASSERT_TRUE(a && b);
    const auto c = seed.folder(ada, *v, a->object_id, QStringLiteral("C"));
    const auto trashed = seed.folder(ada, *v, QString(), QStringLiteral("D"));
    const auto gone = seed.folder(ada, *v, QString(), QStringLiteral("E"));
    const auto restored = seed.folder(ada, *v, QString(), QStringLiteral("R"));
    ASSERT_TRUE(c && trashed && gone && restored);
    const auto report = seed.upload_file(ada, *v, a->object_id, QStringLiteral("report.pdf"), "first");
    ASSERT_TRUE(report) << seed.last_error().toStdString();
    const auto empty = seed.upload_file(ada, *v, QString(), QStringLiteral("empty.txt"), QByteArray());
    ASSERT_TRUE(empty) << seed.last_error().toStdString();
    // The same name under the same parent: a second revision of the same object.
    const auto revised
        = seed.upload_file(ada, *v, a->object_id, QStringLiteral("report.pdf"), "second, longer");
    ASSERT_TRUE(revised) << seed.last_error().toStdString();
    // Later checks look for version 2 under the first upload's id, which only makes sense if the
    // second upload revised that object.
    ASSERT_EQ(revised->object_id, report->object_id);

    VaultClient client(seed.config(ada, QStringLiteral("1")));
    // The seed is given 2 here and 1 for the move below, yet both objects end at metadata
    // generation 2, as checked further down.
    ASSERT_TRUE(client.rename_object(v->vault_id, seed.rename_request(*v, *c, QStringLiteral("C2"), 2)).ok);
    VaultMoveObjectRequest move;
    move.object_id = b->object_id;
    move.parent_object_id = a->object_id;
    move.object_ids = {b->object_id};
    move.metadata_updates = {seed.move_update(*v, *b, a->object_id, 1)};
    const VaultMutationResult moved = client.move_object(v->vault_id, move);
    ASSERT_TRUE(moved.ok) << moved.error_code.toStdString();
    VaultDeleteObjectRequest trash;
    trash.object_id = trashed->object_id;
    trash.object_ids = {trashed->object_id};
    ASSERT_TRUE(client.delete_object(v->vault_id, trash).ok);
    // Copies the first request and changes only the ids, so both deletions go to the trash in the
    // same way.
    VaultDeleteObjectRequest trash_restored = trash;
    trash_restored.object_id = restored->object_id;
    trash_restored.object_ids = {restored->object_id};
    ASSERT_TRUE(client.delete_object(v->vault_id, trash_restored).ok);
    // Moves the clock between the steps, so that a time taken from the wrong one would differ.
    now += 5;
    const VaultMutationResult back
        = client.restore_object(v->vault_id, {restored->object_id, {restored->object_id}});
    ASSERT_TRUE(back.ok) << back.error_code.toStdString();
    VaultDeleteObjectRequest at_once = trash;
    at_once.object_id = gone->object_id;
    at_once.object_ids = {gone->object_id};
    // Deletes at once instead of marking the folder. It then disappears from the items and shows
    // up as the single tombstone.
    at_once.delete_now = true;
    ASSERT_TRUE(client.delete_object(v->vault_id, at_once).ok);
    // The deletion happened at 1800000005 and the snapshot is taken at 1800000010, so the two
    // times can be told apart.
    now += 5;

    const VaultSyncSnapshotResult snapshot = client.sync_snapshot(v->vault_id, QString(), nullptr);
    ASSERT_TRUE(snapshot.ok) << snapshot.error.toStdString();
    // Read straight after the snapshot with no change in between, so both describe the same state.
    const QJsonObject state = host.service().vault_state(v->vault_id);
    EXPECT_EQ(snapshot.root_object_id, v->root_object_id);
    EXPECT_EQ(snapshot.snapshot_at, now.load());
    EXPECT_EQ(snapshot.authorization_generation,
              state.value(QStringLiteral("authorization_generation")).toString());
    // The pointers refer to the items inside snapshot, which is constant and lives to the end of
    // the test.
    std::map<QString, const VaultSyncItem *> items;
    for (const VaultSyncItem &item : snapshot.items)
        items[item.object_id] = &item;
    std::size_t compared = 0;
    for (const QJsonValue &value : state.value(QStringLiteral("objects")).toArray()) {
        const QJsonObject o = value.toObject();
        const QString id = o.value(QStringLiteral("id")).toString();
        // The stored objects include the root, but the snapshot gives it separately and not among
        // its items.
        if (id == v->root_object_id)
            continue;
        SCOPED_TRACE(id.toStdString());
        ++compared;
        // Has to stop the test, because the lookup below would otherwise add a null pointer for
        // the missing id and then follow it.
        ASSERT_TRUE(items.count(id));
        const VaultSyncItem &item = *items[id];
        EXPECT_EQ(item.parent_object_id, o.value(QStringLiteral("parent_object_id")).toString());
        EXPECT_EQ(item.object_kind, o.value(QStringLiteral("type")).toString());
        EXPECT_EQ(item.object_version, o.value(QStringLiteral("version")).toInt());
        EXPECT_EQ(item.metadata_generation, o.value(QStringLiteral("metadata_generation")).toInt());
        EXPECT_EQ(item.encrypted_metadata->ciphertext_b64,
                  o.value(QStringLiteral("encrypted_metadata")).toObject()
                      .value(QStringLiteral("ciphertext_b64")).toString());
        EXPECT_EQ(item.is_pending_delete, o.value(QStringLiteral("is_pending_delete")).toBool());
        EXPECT_EQ(item.deleting_at_epoch, o.value(QStringLiteral("deleting_at_epoch")).toInteger());
        EXPECT_TRUE(item.is_current_version);
        // A file's size is its current revision's; earlier revisions are never listed.
        std::int64_t current_size = 0;
        for (const QJsonValue &revision : o.value(QStringLiteral("revisions")).toArray()) {
            // Picks the revision whose version is the item's. A folder has none that matches, so
            // its expected size stays 0.
            if (revision[QStringLiteral("version")].toInt() == item.object_version)
                current_size = revision[QStringLiteral("plain_byte_size")].toInteger();
        }
        EXPECT_EQ(item.plain_byte_size, current_size);
    }
    // Each stored object was found in the snapshot, and equal numbers mean that the snapshot lists
    // nothing beyond them, such as the folder that was deleted at once.
    EXPECT_EQ(compared, snapshot.items.size());
    // From here the results are written out, as the comparison above would also hold if the
    // service had stored a change wrongly.
    EXPECT_EQ(items[b->object_id]->parent_object_id, a->object_id);
    EXPECT_EQ(items[c->object_id]->metadata_generation, 2);
    EXPECT_EQ(items[b->object_id]->metadata_generation, 2);
    EXPECT_TRUE(items[trashed->object_id]->is_pending_delete);
    EXPECT_FALSE(items[restored->object_id]->is_pending_delete);
    EXPECT_EQ(items[restored->object_id]->deleting_at_epoch, 0);
    EXPECT_EQ(items[report->object_id]->object_kind, QStringLiteral("file"));
    EXPECT_EQ(items[report->object_id]->parent_object_id, a->object_id);
    EXPECT_EQ(items[report->object_id]->object_version, 2);
    // The second upload, "second, longer", is 14 bytes long, while the first one had 5.
    EXPECT_EQ(items[report->object_id]->plain_byte_size, 14);
    EXPECT_EQ(items[empty->object_id]->plain_byte_size, 0);
    ASSERT_EQ(snapshot.tombstones.size(), 1u);
    EXPECT_EQ(snapshot.tombstones[0].object_id, gone->object_id);
    EXPECT_LE(snapshot.tombstones[0].deleted_at_epoch, snapshot.snapshot_at);

    // A scope is the folder and what lies below it.
    const VaultSyncSnapshotResult scoped
        = client.sync_snapshot(v->vault_id, QStringLiteral(" ") + a->object_id, nullptr);
    ASSERT_TRUE(scoped.ok) << scoped.error.toStdString();
    // The scope folder takes the place of the root and is not repeated among the items.
    EXPECT_EQ(scoped.root.object_id, a->object_id);
    std::set<QString> below;
    for (const VaultSyncItem &item : scoped.items)
        below.insert(item.object_id);
    // B is here because it was moved into A, next to C and the report. The leading blank in the
    // requested scope made no difference.
    EXPECT_EQ(below, (std::set<QString>{b->object_id, c->object_id, report->object_id}));
}

// A hostile service rewrites one real reply; the reader refuses it whole, and the next reply,
// untouched, reads as before.
TEST_F(VaultSyncSnapshotService, RefusesARewrittenReplyEndToEnd)
{
    const auto folder = seed.folder(ada, *v, QString(), QStringLiteral("A"));
    ASSERT_TRUE(folder);
    const auto file = seed.upload_file(ada, *v, folder->object_id, QStringLiteral("report.pdf"), "content");
    ASSERT_TRUE(file) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));
    // The cast is needed where the 64-bit type of the standard library is not the one Qt names,
    // since the JSON value could then not choose between its number types.
    const auto tombstone = [&](const QString &id, std::int64_t deleted_at) {
        return QJsonObject{{QStringLiteral("object_id"), id}, {QStringLiteral("parent_object_id"), v->root_object_id},
                           {QStringLiteral("object_kind"), QStringLiteral("file")},
                           {QStringLiteral("deleted_at_epoch"), static_cast<qint64>(deleted_at)}};
    };
    // An id that belongs to no object in the vault, so a tombstone for it contradicts nothing but,
    // where its time is too late, the snapshot's own time.
    const QString stranger = QStringLiteral("0f0f0f0f-0000-4000-8000-000000000001");
    // The real reply lists two items, the folder and the file in it. Without the folder the file's
    // parent is missing, and a count of 3 does not match the two items. The late tombstone is one
    // second past the snapshot.
    const struct
    {
        const char *name;
        QJsonObject rewrite;
    } hostile[] = {
        {"an item listed twice", {{QStringLiteral("duplicate_items"), QJsonArray{file->object_id}}}},
        {"a tombstone after the snapshot",
         {{QStringLiteral("add_tombstones"), QJsonArray{tombstone(stranger, now.load() + 1)}}}},
        {"a tombstone of a live item",
         {{QStringLiteral("add_tombstones"), QJsonArray{tombstone(file->object_id, now.load() - 1)}}}},
        {"an orphan", {{QStringLiteral("drop_items"), QJsonArray{folder->object_id}}}},
        {"a count that lies", {{QStringLiteral("set"), QJsonObject{{QStringLiteral("item_count"), 3}}}}},
    };
    for (const auto &c : hostile) {
        SCOPED_TRACE(c.name);
        // The rewrite applies to the next snapshot only, which is why the second call in each
        // round is expected to read.
        ASSERT_TRUE(host.service().vault_sync_next_snapshot(v->vault_id, c.rewrite));
        const VaultSyncSnapshotResult refused = client.sync_snapshot(v->vault_id, QString(), nullptr);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, QStringLiteral("Could not load Vault sync snapshot."));
        EXPECT_TRUE(refused.items.empty());
        EXPECT_TRUE(refused.tombstones.empty());
        // Shows that the refusal left nothing behind in the client that could spoil a later call.
        const VaultSyncSnapshotResult next = client.sync_snapshot(v->vault_id, QString(), nullptr);
        ASSERT_TRUE(next.ok) << next.error.toStdString();
        EXPECT_EQ(next.items.size(), 2u);
        EXPECT_TRUE(next.tombstones.empty());
    }
    // The switch itself makes no reply unreadable: a tombstone at the snapshot's own time reads.
    ASSERT_TRUE(host.service().vault_sync_next_snapshot(
        v->vault_id, {{QStringLiteral("add_tombstones"), QJsonArray{tombstone(stranger, now.load())}}}));
    // Together with the row one second later this fixes the border: a tombstone may be as late as
    // the snapshot itself, but not later.
    const VaultSyncSnapshotResult boundary = client.sync_snapshot(v->vault_id, QString(), nullptr);
    ASSERT_TRUE(boundary.ok) << boundary.error.toStdString();
    ASSERT_EQ(boundary.tombstones.size(), 1u);
    EXPECT_EQ(boundary.tombstones[0].object_id, stranger);
    EXPECT_EQ(boundary.tombstones[0].deleted_at_epoch, now.load());
}

} // namespace vault_client_sync_snapshot_test
} // namespace vorlen::desktop::vault
