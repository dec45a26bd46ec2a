// Hostile and edge input for the cloud protocol, one table per kind of input.

#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "native_relay/cloud/cloud_transfer_protocol_testing.h"

#include "cloud_test_vectors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vorlen::native::cloud_transfer {
namespace cloud_transfer_refusal_test {

using test::cloud::hex;
using test::cloud::protocol_vectors;

// Looks up one entry of the shared vector file by the value of `key`, which is "name" for
// descriptors and "descriptor" for manifests. The first match wins. A missing entry is reported
// with ADD_FAILURE, since FAIL needs a void function, and the empty object returned lets the
// caller run on.
QJsonObject vector_named(const char *list, const char *key, const QString &name)
{
    // A list that does not exist reads as an empty array, so a misspelt list name also ends in the
    // failure below.
    for (const QJsonValue &value : protocol_vectors().value(QLatin1String(list)).toArray()) {
        if (value.toObject().value(QLatin1String(key)).toString() == name)
            return value.toObject();
    }
    ADD_FAILURE() << "no vector " << name.toStdString();
    return {};
}

// The base object for most v1 rows. It has at least three files, which the rows that edit index 1
// rely on. Only the vector's input is returned, so each call starts from an unedited descriptor.
QJsonObject v1_descriptor()
{
    return vector_named("descriptors", "name", QStringLiteral("v1 decomposed name and extra keys"))
        .value(u"input")
        .toObject();
}

QJsonObject v2_descriptor()
{
    return vector_named("descriptors", "name", QStringLiteral("v2 folder tree")).value(u"input").toObject();
}

// The key that the document and the segment tests share. It is longer than 31 bytes, since rows
// shorten it with first(31) to get a key of the wrong length.
QByteArray job_key()
{
    return hex(protocol_vectors().value(u"documents").toObject().value(u"job_key"));
}

QString locator()
{
    return protocol_vectors().value(u"documents").toObject().value(u"locator").toString();
}

// Takes the object by value, so the caller's copy keeps its old content and calls can be nested to
// change several keys. An existing key is overwritten, a new one added.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// The descriptor with the first file's `key` set to `value`.
QJsonObject with_file(QJsonObject descriptor, const QString &key, const QJsonValue &value,
                      int index = 0)
{
    // `index` must name an existing file, because replace below needs a valid position. The
    // default is the first file; the duplicate id row passes 1 to give the second file the first
    // one's id.
    QJsonArray files = descriptor.value(u"files").toArray();
    QJsonObject file = files.at(index).toObject();
    // Undefined stands for a field that is absent, which is how the rows "v1 name missing" and "v2
    // without parent" are made with the same helper.
    if (value.isUndefined())
        file.remove(key);
    else
        file.insert(key, value);
    // at() handed out copies, so the edited file has to go back into the array and the array back
    // into the descriptor. Without both steps the edit would be lost and the row would test the
    // plain vector.
    files.replace(index, file);
    descriptor.insert(QStringLiteral("files"), files);
    return descriptor;
}

// Replaces the file list with `count` entries that are valid by themselves: a fresh lower-case id,
// the names f0, f1 and so on, and a size written as a string. That leaves the count as the only
// thing the 6000 and 6001 rows differ in.
QJsonObject with_files(QJsonObject descriptor, int count)
{
    QJsonArray files;
    for (int i = 0; i < count; ++i) {
        files.append(QJsonObject{{QStringLiteral("file_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                 {QStringLiteral("name"), QStringLiteral("f%1").arg(i)},
                                 {QStringLiteral("size"), QStringLiteral("1")}});
    }
    descriptor.insert(QStringLiteral("files"), files);
    return descriptor;
}

// The descriptor padded with an ignored key to exactly `bytes` of compact JSON.
QJsonObject padded_to(const QJsonObject &descriptor, qsizetype bytes)
{
    // The size is taken with the padding key already present but empty, so its name, quotes and
    // separator are counted. Each 'x' then adds exactly one byte: a base of 600 and a target of
    // 1000 need 400 of them. The target must not be smaller than the base.
    const QJsonObject empty = with(descriptor, QStringLiteral("padding"), QString());
    const qsizetype base = detail::compact(empty).size();
    return with(descriptor, QStringLiteral("padding"), QString(bytes - base, u'x'));
}

// One row of the descriptor table. `input` is a function, so the descriptor is built when the loop
// reaches the row, and `accepted` says whether validation must return a value.
struct DescriptorCase
{
    const char *name;
    std::function<QJsonObject()> input;
    bool accepted;
};

TEST(CloudDescriptorRefusals, SchemaTable)
{
    // Captured by reference in the two id rows, so it must outlive the loop below. The upper-case
    // row depends on the id having at least one letter, as toUpper leaves digits alone.
    const QString first_id = v1_descriptor().value(u"files").toArray().at(0).toObject().value(u"file_id").toString();
    // Limits come in pairs, the last accepted value beside the first refused one: 2^53 - 1 and
    // 2^53, 6000 and 6001 files, 1048576 and 1048577 bytes. The padding counts towards the text
    // limit although its key is ignored. Name length is counted in UTF-8 bytes: 128 characters of
    // U+00E9 take two bytes each, so 256, and are refused, while 255 letters 'a' pass. A colon is
    // refused in a v1 name but accepted in a v2 name. The qint64 casts pick one QJsonValue
    // constructor where a plain long could be ambiguous.
    const std::vector<DescriptorCase> cases = {
        {"the vector", [] { return v1_descriptor(); }, true},
        {"version as a string", [] { return with(v1_descriptor(), "version", "1"); }, false},
        {"version 1.5", [] { return with(v1_descriptor(), "version", 1.5); }, false},
        {"version 3", [] { return with(v1_descriptor(), "version", 3); }, false},
        {"version missing", [] { auto d = v1_descriptor(); d.remove("version"); return d; }, false},
        {"transport in capitals", [] { return with(v1_descriptor(), "transport", "Cloud_Backed"); }, false},
        {"upper-case transfer id", [] { return with(v1_descriptor(), "transfer_id", v1_descriptor().value(u"transfer_id").toString().toUpper()); }, false},
        {"generation 0", [] { return with(v1_descriptor(), "generation", 0); }, false},
        {"generation 1.5", [] { return with(v1_descriptor(), "generation", 1.5); }, false},
        {"generation 2^53", [] { return with(v1_descriptor(), "generation", qint64(9007199254740992)); }, false},
        {"generation 2^53 - 1", [] { return with(v1_descriptor(), "generation", qint64(9007199254740991)); }, true},
        {"generation as a string", [] { return with(v1_descriptor(), "generation", "1"); }, false},
        {"2 frames per segment", [] { return with(v1_descriptor(), "frames_per_segment", 2); }, false},
        {"64 frames per segment", [] { return with(v1_descriptor(), "frames_per_segment", 64); }, false},
        {"32.0 frames per segment", [] { return with(v1_descriptor(), "frames_per_segment", 32.0); }, true},
        {"files not an array", [] { return with(v1_descriptor(), "files", QJsonObject()); }, false},
        {"v1 without files", [] { return with(v1_descriptor(), "files", QJsonArray()); }, false},
        {"6000 files", [] { return with_files(v1_descriptor(), 6000); }, true},
        {"6001 files", [] { return with_files(v1_descriptor(), 6001); }, false},
        {"a file that is not an object", [] { return with(v1_descriptor(), "files", QJsonArray{1}); }, false},
        {"upper-case file id", [&] { return with_file(v1_descriptor(), "file_id", first_id.toUpper()); }, false},
        {"duplicate file id", [&] { return with_file(v1_descriptor(), "file_id", first_id, 1); }, false},
        {"size 01", [] { return with_file(v1_descriptor(), "size", "01"); }, false},
        {"size -1", [] { return with_file(v1_descriptor(), "size", "-1"); }, false},
        {"size with a space", [] { return with_file(v1_descriptor(), "size", " 1"); }, false},
        {"size as a number", [] { return with_file(v1_descriptor(), "size", 1); }, false},
        {"size of 20 characters", [] { return with_file(v1_descriptor(), "size", "10000000000000000000"); }, false},
        {"size 2^52 + 1", [] { return with_file(v1_descriptor(), "size", "4503599627370497"); }, false},
        {"size 2^52", [] { return with_file(v1_descriptor(), "size", "4503599627370496"); }, true},
        {"compact text of 1048576 bytes", [] { return padded_to(v1_descriptor(), 1048576); }, true},
        {"compact text of 1048577 bytes", [] { return padded_to(v1_descriptor(), 1048577); }, false},
        {"v1 name with a slash", [] { return with_file(v1_descriptor(), "name", "a/b"); }, false},
        {"v1 name with a backslash", [] { return with_file(v1_descriptor(), "name", "a\\b"); }, false},
        {"v1 name with a colon", [] { return with_file(v1_descriptor(), "name", "a:b"); }, false},
        {"v1 name with an asterisk", [] { return with_file(v1_descriptor(), "name", "a*b"); }, false},
        {"v1 name with a question mark", [] { return with_file(v1_descriptor(), "name", "a?b"); }, false},
        {"v1 name with angle brackets", [] { return with_file(v1_descriptor(), "name", "a<b>"); }, false},
        {"v1 name with a quote or bar", [] { return with_file(v1_descriptor(), "name", "a\"|b"); }, false},
        {"v1 name with a control character", [] { return with_file(v1_descriptor(), "name", QStringLiteral("a\u0001b")); }, false},
        {"v1 name with a trailing dot", [] { return with_file(v1_descriptor(), "name", "name."); }, false},
        {"v1 name with a trailing space", [] { return with_file(v1_descriptor(), "name", "name "); }, false},
        {"v1 name with a leading space", [] { return with_file(v1_descriptor(), "name", " name"); }, false},
        {"v1 name ..", [] { return with_file(v1_descriptor(), "name", ".."); }, false},
        {"v1 name CON", [] { return with_file(v1_descriptor(), "name", "CON"); }, false},
        {"v1 name com1.txt", [] { return with_file(v1_descriptor(), "name", "com1.txt"); }, false},
        {"v1 name of 256 UTF-8 bytes", [] { return with_file(v1_descriptor(), "name", QString(128, QChar(0xe9))); }, false},
        {"v1 name of 255 bytes", [] { return with_file(v1_descriptor(), "name", QString(255, u'a')); }, true},
        {"v1 name missing", [] { return with_file(v1_descriptor(), "name", QJsonValue::Undefined); }, false},
        {"v2 vector", [] { return v2_descriptor(); }, true},
        {"v2 name with a colon", [] { return with_file(v2_descriptor(), "name", "a:b"); }, true},
        {"v2 name with a slash", [] { return with_file(v2_descriptor(), "name", "a/b"); }, false},
        {"v2 unknown parent", [] { return with_file(v2_descriptor(), "parent_id", QUuid::createUuid().toString(QUuid::WithoutBraces)); }, false},
        {"v2 without parent", [] { return with_file(v2_descriptor(), "parent_id", QJsonValue::Undefined); }, false},
        {"v2 without directories", [] { auto d = v2_descriptor(); d.remove("directories"); return d; }, false},
        {"v2 with no files or folders", [] { return with(with(v2_descriptor(), "files", QJsonArray()), "directories", QJsonArray()); }, false},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it, and the
    // streamed name tells which one it was.
    for (const DescriptorCase &c : cases)
        EXPECT_EQ(validate_descriptor(c.input()).has_value(), c.accepted) << c.name;
}

// Validation returns a canonical copy, not just a verdict. The name goes in as 'e' followed by the
// combining accent U+0301, five characters in all, and must come out with the single character
// U+00E9, four in all.
TEST(CloudDescriptorRefusals, DecomposedNameComesBackComposed)
{
    const auto canonical = validate_descriptor(with_file(v1_descriptor(), "name", QStringLiteral("Cafe\u0301")));
    // The optional is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->value(u"files").toArray().at(0).toObject().value(u"name").toString(),
              QStringLiteral("Caf\u00e9"));
    // Keys beside the schema's are dropped, on the object and on a file entry.
    EXPECT_FALSE(canonical->contains(u"note"));
    EXPECT_FALSE(canonical->value(u"files").toArray().at(0).toObject().contains(u"extra"));
}

// One attempt to open sealed bytes. There is no flag for the expected result because the table
// holds refusals only: a row passes when `open` returns an empty optional.
struct SealedCase
{
    const char *name;
    std::function<std::optional<QJsonObject>()> open;
};

TEST(CloudDescriptorRefusals, SealedDescriptorTable)
{
    // A fixed nonce makes the sealed bytes the same on every run. The sealed form is this 24-byte
    // nonce, then the ciphertext, then a 16-byte tag.
    const QByteArray nonce(24, '\x07');
    const QByteArray v1 = encrypt_descriptor(v1_descriptor(), job_key(), locator(), nonce);
    const QByteArray v2 = encrypt_descriptor(v2_descriptor(), job_key(), locator(), nonce);
    ASSERT_FALSE(v1.isEmpty());
    // The untouched bytes must open first. Otherwise the refusals below could come from a broken
    // setup and not from the one thing each row changes. The last argument is the highest version
    // the reader accepts.
    ASSERT_TRUE(decrypt_descriptor(v1, job_key(), locator(), 2));
    const QString other_locator = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
    // Returns a copy of the v1 bytes with the lowest bit of one byte inverted; the original stays
    // usable for the other rows. Offset 0 falls in the nonce, 30 in the ciphertext, which starts
    // at 24, and the last byte in the tag.
    const auto flipped = [&](qsizetype at) {
        QByteArray copy = v1;
        copy[at] = char(copy[at] ^ 1);
        return copy;
    };
    // The two length rows sit just outside the permitted range. 40 bytes are nonce and tag with no
    // ciphertext between them, and 1048617 is the 1048576-byte text limit plus those 40 bytes plus
    // one. The version rows use v2 bytes that are authentic, so there the refusal depends on the
    // highest version passed or on the link's version.
    const std::vector<SealedCase> cases = {
        {"40 bytes", [&] { return decrypt_descriptor(v1.first(40), job_key(), locator(), 2); }},
        {"1048617 bytes", [&] { return decrypt_descriptor(v1 + QByteArray(1048617 - v1.size(), 'x'), job_key(), locator(), 2); }},
        {"flipped nonce byte", [&] { return decrypt_descriptor(flipped(0), job_key(), locator(), 2); }},
        {"flipped ciphertext byte", [&] { return decrypt_descriptor(flipped(30), job_key(), locator(), 2); }},
        {"flipped tag byte", [&] { return decrypt_descriptor(flipped(v1.size() - 1), job_key(), locator(), 2); }},
        {"another locator", [&] { return decrypt_descriptor(v1, job_key(), other_locator, 2); }},
        {"another job key", [&] { return decrypt_descriptor(v1, QByteArray(32, 'k'), locator(), 2); }},
        {"a 31-byte job key", [&] { return decrypt_descriptor(v1, job_key().first(31), locator(), 2); }},
        {"a locator of 21 characters", [&] { return decrypt_descriptor(v1, job_key(), locator().first(21), 2); }},
        {"v2 with highest version 1", [&] { return decrypt_descriptor(v2, job_key(), locator(), 1); }},
        {"v2 through a v1 link", [&] { return decrypt_linked_descriptor(v2, CloudLink{true, 1, locator(), job_key()}); }},
        {"through an invalid link", [&] { return decrypt_linked_descriptor(v1, CloudLink{false, 1, locator(), job_key()}); }},
        {"a manifest's sealed bytes", [&] {
             // The manifest is sealed with the same key, locator and nonce as the descriptors, so
             // only the kind of document differs. It is looked up together with the descriptor it
             // belongs to, because sealing a manifest checks one against the other.
             const QJsonObject manifest = vector_named("final_manifests", "descriptor", QStringLiteral("v1 one file")).value(u"manifest").toObject();
             const QJsonObject descriptor = vector_named("descriptors", "name", QStringLiteral("v1 one file")).value(u"input").toObject();
             return decrypt_descriptor(encrypt_final_manifest(manifest, descriptor, job_key(), locator(), nonce), job_key(), locator(), 2);
         }},
    };
    for (const SealedCase &c : cases)
        EXPECT_FALSE(c.open()) << c.name;
    // Sealing refuses what it could never open.
    EXPECT_TRUE(encrypt_descriptor(v1_descriptor(), job_key(), locator(), QByteArray(23, 'n')).isEmpty());
    // Failure to seal shows as an empty array, so a caller has to test for that before it uses the
    // bytes.
    EXPECT_TRUE(encrypt_descriptor(v1_descriptor(), job_key().first(31), locator(), nonce).isEmpty());
    // The schema is checked before sealing too: the key, locator and nonce are good here, and the
    // version alone makes the result empty.
    EXPECT_TRUE(encrypt_descriptor(with(v1_descriptor(), "version", 3), job_key(), locator(), nonce).isEmpty());
    // A new nonce, another ciphertext, the same canonical descriptor.
    const QByteArray again = encrypt_descriptor(v1_descriptor(), job_key(), locator(), QByteArray(24, '\x08'));
    EXPECT_NE(again, v1);
    // Two empty optionals would also compare equal. The v1 bytes were shown to open at the top of
    // the test, so equality here means that the second ciphertext opened as well.
    EXPECT_EQ(decrypt_descriptor(again, job_key(), locator(), 2), decrypt_descriptor(v1, job_key(), locator(), 2));
}

// Manifest vectors are found by the name of the descriptor they belong to. A test has to pair the
// result with that same descriptor, or validation refuses it for its ids.
QJsonObject manifest_of(const char *descriptor)
{
    return vector_named("final_manifests", "descriptor", QString::fromLatin1(descriptor)).value(u"manifest").toObject();
}

// The manifest's counterpart of with_file. It can set or add a key in one entry but has no case
// for removing one, and `index` must again be an existing position.
QJsonObject with_entry(QJsonObject manifest, int index, const QString &key, const QJsonValue &value)
{
    QJsonArray files = manifest.value(u"files").toArray();
    QJsonObject entry = files.at(index).toObject();
    entry.insert(key, value);
    files.replace(index, entry);
    manifest.insert(QStringLiteral("files"), files);
    return manifest;
}

// `v2` chooses the descriptor the manifest is checked against. It has to agree with the vector the
// row starts from, otherwise the row would be refused for the wrong reason.
struct ManifestCase
{
    const char *name;
    std::function<QJsonObject()> manifest;
    bool v2;
    bool accepted;
};

TEST(CloudFinalManifestRefusals, SchemaTable)
{
    // The v1 vector: a 0-byte file, a 1-segment file and a file of 2^30 segments.
    const auto v1 = [] { return manifest_of("v1 decomposed name and extra keys"); };
    const auto v2 = [] { return manifest_of("v2 folder tree"); };
    // A manifest is held to a stricter form than a descriptor: extra keys are refused here, both
    // beside the five of a v1 manifest and beside the three of an entry. Entries must follow the
    // descriptor's order and count. Entry 1 has one segment, so "01" is the right number in the
    // wrong spelling and "2" is well spelled but wrong. Commitments are 64 lower-case characters,
    // hence the rows with 63 and 65.
    const std::vector<ManifestCase> cases = {
        {"the v1 vector", v1, false, true},
        {"the v2 vector", v2, true, true},
        {"v1 with directories", [&] { return with(v1(), "directories", QJsonArray()); }, false, false},
        {"v1 with a sixth key", [&] { return with(v1(), "x", 1); }, false, false},
        {"v2 without directories", [&] { auto m = v2(); m.remove("directories"); return m; }, true, false},
        {"v2 with other directories", [&] {
             // The folder name is changed through copies that are put back level by level. The
             // list is still well formed, so the row shows that a v2 manifest must carry the same
             // directories as its descriptor.
             QJsonArray d = v2().value(u"directories").toArray();
             QJsonObject first = d.at(0).toObject();
             first.insert(QStringLiteral("name"), QStringLiteral("photos"));
             d.replace(0, first);
             return with(v2(), "directories", d);
         }, true, false},
        {"entries reordered", [&] {
             QJsonArray f = v1().value(u"files").toArray();
             // Kept before slot 0 is overwritten; without it both slots would end up with the
             // second entry, and the row would test a duplicate instead of an order.
             const QJsonValue first = f.at(0);
             f.replace(0, f.at(1));
             f.replace(1, first);
             return with(v1(), "files", f);
         }, false, false},
        {"an entry missing", [&] { QJsonArray f = v1().value(u"files").toArray(); f.removeLast(); return with(v1(), "files", f); }, false, false},
        {"segment count 01", [&] { return with_entry(v1(), 1, "segment_count", "01"); }, false, false},
        {"segment count one too many", [&] { return with_entry(v1(), 1, "segment_count", "2"); }, false, false},
        {"segment count as a number", [&] { return with_entry(v1(), 1, "segment_count", 1); }, false, false},
        {"upper-case commitment", [&] { return with_entry(v1(), 1, "commitment", v1().value(u"files").toArray().at(1).toObject().value(u"commitment").toString().toUpper()); }, false, false},
        {"63-character commitment", [&] { return with_entry(v1(), 1, "commitment", QString(63, u'a')); }, false, false},
        {"65-character commitment", [&] { return with_entry(v1(), 1, "commitment", QString(65, u'a')); }, false, false},
        {"zero-segment file not committing zeros", [&] { return with_entry(v1(), 0, "commitment", QString(64, u'a')); }, false, false},
        {"a fourth key in an entry", [&] { return with_entry(v1(), 1, "size", "5"); }, false, false},
        {"another file id", [&] { return with_entry(v1(), 1, "file_id", QUuid::createUuid().toString(QUuid::WithoutBraces)); }, false, false},
        {"another generation", [&] { return with(v1(), "generation", 2); }, false, false},
        {"another transfer id", [&] { return with(v1(), "transfer_id", QUuid::createUuid().toString(QUuid::WithoutBraces)); }, false, false},
        {"version 2 for a v1 descriptor", [&] { return with(v1(), "version", 2); }, false, false},
        {"version as a string", [&] { return with(v1(), "version", "1"); }, false, false},
        {"transport in capitals", [&] { return with(v1(), "transport", "CLOUD_BACKED"); }, false, false},
    };
    // Each manifest is checked against a freshly built descriptor of the matching version, so no
    // row can affect the next.
    for (const ManifestCase &c : cases) {
        EXPECT_EQ(validate_final_manifest(c.manifest(), c.v2 ? v2_descriptor() : v1_descriptor()).has_value(),
                  c.accepted)
            << c.name;
    }
    // A manifest is only ever read against a valid descriptor.
    EXPECT_FALSE(validate_final_manifest(v1(), with(v1_descriptor(), "version", 3)));
}

TEST(CloudFinalManifestRefusals, SealedManifestTable)
{
    const QByteArray nonce(24, '\x09');
    const QJsonObject descriptor = v1_descriptor();
    const QByteArray sealed = encrypt_final_manifest(manifest_of("v1 decomposed name and extra keys"), descriptor, job_key(), locator(), nonce);
    // As with descriptors, the intact bytes must open before any refusal below means something.
    ASSERT_TRUE(decrypt_final_manifest(sealed, descriptor, job_key(), locator()));
    QByteArray flipped = sealed;
    // Byte 40 lies behind the 24-byte nonce, so this damages the sealed content and leaves the
    // length as it was.
    flipped[40] = char(flipped[40] ^ 0x80);
    EXPECT_FALSE(decrypt_final_manifest(sealed.first(40), descriptor, job_key(), locator()));
    EXPECT_FALSE(decrypt_final_manifest(sealed + QByteArray(1048617 - sealed.size(), 'x'), descriptor, job_key(), locator()));
    EXPECT_FALSE(decrypt_final_manifest(flipped, descriptor, job_key(), locator()));
    EXPECT_FALSE(decrypt_final_manifest(sealed, descriptor, job_key(), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA")));
    EXPECT_FALSE(decrypt_final_manifest(sealed, descriptor, QByteArray(32, 'k'), locator()));
    // Authentic, but for a descriptor of another generation.
    EXPECT_FALSE(decrypt_final_manifest(sealed, with(descriptor, "generation", 2), job_key(), locator()));
    // A descriptor's sealed bytes are not a manifest's.
    EXPECT_FALSE(decrypt_final_manifest(encrypt_descriptor(descriptor, job_key(), locator(), nonce), descriptor, job_key(), locator()));
    // Sealing compares the manifest with the descriptor first: generation 2 does not match, and
    // the result is empty instead of bytes that could not be opened again.
    EXPECT_TRUE(encrypt_final_manifest(with(manifest_of("v1 decomposed name and extra keys"), "generation", 2), descriptor, job_key(), locator(), nonce).isEmpty());
}

// A file of three full frames and five bytes in one segment of four frames.
constexpr quint64 kSize = 3 * kFrameBytes + 5;

// Names the one segment most frame tests work on, index 0 of its file. Attempts count from 1, and
// the encrypt table checks that 0 is refused. Tests change single fields of the returned copy to
// get a neighbouring identity.
SegmentIdentity identity(quint64 attempt = 1)
{
    return {QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8"),
            QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"), 1, 0, attempt};
}

QByteArray segment_plaintext()
{
    // Left uninitialized because the loop writes every byte. The low byte of i * 7 runs through
    // all 256 values before it repeats: index 36 gives 252, and index 37 gives 259, stored as 3.
    QByteArray bytes(qsizetype(kSize), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    return bytes;
}

// Seals the whole test segment in one run. The output must have exactly the right size: each of
// the four frames grows by 28 bytes, a 12-byte nonce in front and a 16-byte tag behind, so 112 in
// total. The last frame carries 5 bytes and is 33 long.
QByteArray sealed_segment(const SegmentIdentity &id = identity())
{
    const QByteArray plain = segment_plaintext();
    QByteArray out(plain.size() + 4 * 28, '\0');
    // After the identity come the file size, the frames per segment, the first frame of the run
    // and the number of frames in it.
    EXPECT_TRUE(encrypt_segment_frames_into(job_key(), id, kSize, 4, 0, 4, plain, std::span<char>(out.data(), out.size())));
    return out;
}

// The non-const data() call detaches the array from any copy that shares its storage, so writes
// through the span reach this array alone. The span holds only as long as the array lives and is
// not resized.
std::span<char> span_of(QByteArray &bytes)
{
    return {bytes.data(), size_t(bytes.size())};
}

// A call on segment frames, reduced to whether it succeeded. Both tables that use it list
// refusals, so `run` must return false.
struct FrameCase
{
    const char *name;
    std::function<bool()> run;
};

TEST(CloudSegmentFrameRefusals, EncryptTable)
{
    const QByteArray plain = segment_plaintext();
    // Output sizes match the run asked for unless the size is the subject of the row. For example,
    // the row that starts at frame 4 offers 33 bytes, 5 of plaintext plus 28, so the buffers would
    // suit a last frame and the frame number is what is out of range: frames are 0 to 3. A length
    // that is one byte off is refused in both directions, not rounded or cut.
    const std::vector<FrameCase> cases = {
        {"frame count 0", [&] { QByteArray out(0, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 0, plain.first(0), span_of(out)); }},
        {"first frame past the segment", [&] { QByteArray out(33, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 4, 1, plain.first(5), span_of(out)); }},
        {"run past the segment", [&] { QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 1, 4, plain, span_of(out)); }},
        {"plaintext one byte short", [&] { QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, plain.chopped(1), span_of(out)); }},
        {"output one byte long", [&] { QByteArray out(plain.size() + 113, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, plain, span_of(out)); }},
        {"output overlapping the plaintext", [&] {
             // Plaintext and output share one buffer. The output starts at byte 100, inside the
             // plaintext, so writing frames would overwrite input that has not been read yet.
             QByteArray buffer(plain.size() * 2 + 112, '\0');
             buffer.replace(0, plain.size(), plain);
             return encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, QByteArrayView(buffer.constData(), plain.size()), std::span<char>(buffer.data() + 100, plain.size() + 112));
         }},
        {"segment index past the file", [&] { SegmentIdentity id = identity(); id.segment_index = 1; QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key(), id, kSize, 4, 0, 4, plain, span_of(out)); }},
        {"a 31-byte job key", [&] { QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key().first(31), identity(), kSize, 4, 0, 4, plain, span_of(out)); }},
        {"attempt 0", [&] { QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key(), identity(0), kSize, 4, 0, 4, plain, span_of(out)); }},
        {"2 frames per segment", [&] { QByteArray out(plain.size() + 112, '\0'); return encrypt_segment_frames_into(job_key(), identity(), kSize, 2, 0, 4, plain, span_of(out)); }},
    };
    for (const FrameCase &c : cases)
        EXPECT_FALSE(c.run()) << c.name;
    // Touching but separate buffers are fine.
    QByteArray buffer(plain.size() * 2 + 112, '\0');
    buffer.replace(0, plain.size(), plain);
    // The output begins at the very byte where the plaintext ends, so no byte is shared. This
    // guards the overlap check against being one byte too strict.
    EXPECT_TRUE(encrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, QByteArrayView(buffer.constData(), plain.size()), std::span<char>(buffer.data() + plain.size(), plain.size() + 112)));
}

TEST(CloudSegmentFrameRefusals, DecryptTable)
{
    const QByteArray sealed = sealed_segment();
    // The distance from one sealed frame to the next. The three full frames have this length; only
    // the last one is shorter.
    const qsizetype frame = qsizetype(kFrameBytes) + 28;
    // Opens the whole segment with the identity or key a row wants to vary. The output always has
    // the right size, so a refusal comes from the input, the identity or the key.
    const auto open = [&](const QByteArray &input, const SegmentIdentity &id = identity(),
                          const QByteArray &key = job_key()) {
        QByteArray out(qsizetype(kSize), '\0');
        return decrypt_segment_frames_into(key, id, kSize, 4, 0, 4, input, span_of(out));
    };
    ASSERT_TRUE(open(sealed));
    // The swapped frames are each intact and equally long, so only their position is wrong. The
    // final flag is byte 3 of a frame's nonce: clearing it in frame 3 would hide the end of the
    // segment, setting it in frame 0 would move the end forward. The identity rows leave the bytes
    // alone and change one field, which shows that each field is bound to the sealed frames.
    const std::vector<FrameCase> cases = {
        {"frames swapped", [&] { return open(sealed.mid(frame, frame) + sealed.first(frame) + sealed.sliced(2 * frame)); }},
        {"final flag flipped", [&] { QByteArray copy = sealed; copy[3 * frame + 3] = 0; return open(copy); }},
        {"final flag set early", [&] { QByteArray copy = sealed; copy[3] = 1; return open(copy); }},
        {"another attempt", [&] { return open(sealed, identity(2)); }},
        {"another generation", [&] { SegmentIdentity id = identity(); id.generation = 2; return open(sealed, id); }},
        {"another file", [&] { SegmentIdentity id = identity(); id.file_id = QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d"); return open(sealed, id); }},
        {"another transfer", [&] { SegmentIdentity id = identity(); id.transfer_id = QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d"); return open(sealed, id); }},
        {"another job key", [&] { return open(sealed, identity(), QByteArray(32, 'k')); }},
        {"a flipped tag byte", [&] { QByteArray copy = sealed; copy[frame - 1] = char(copy[frame - 1] ^ 1); return open(copy); }},
        {"truncated by one byte", [&] { return open(sealed.chopped(1)); }},
        {"one byte too long", [&] { return open(sealed + 'x'); }},
        {"another segment index", [&] {
             // A file of two one-frame segments: segment 1's frames under segment 0's name.
             const QByteArray plain(qsizetype(kFrameBytes) + 1, 'p');
             // With one frame per segment, a file of kFrameBytes + 1 bytes has a full segment 0
             // and a segment 1 holding a single byte, sealed as 1 + 28 = 29 bytes.
             SegmentIdentity second = identity();
             second.segment_index = 1;
             QByteArray out(1 + 28, '\0');
             EXPECT_TRUE(encrypt_segment_frames_into(job_key(), second, kFrameBytes + 1, 1, 0, 1, plain.sliced(qsizetype(kFrameBytes)), span_of(out)));
             QByteArray back(1, '\0');
             // The frame opens under its own index, so the refusal below is due to the changed
             // index.
             EXPECT_TRUE(decrypt_segment_frames_into(job_key(), second, kFrameBytes + 1, 1, 0, 1, out, span_of(back)));
             SegmentIdentity renamed = second;
             renamed.segment_index = 0;
             // Sized for what segment 0 would hold, a full frame, and not for the single byte that
             // was sealed.
             QByteArray wrong(qsizetype(kFrameBytes), '\0');
             return decrypt_segment_frames_into(job_key(), renamed, kFrameBytes + 1, 1, 0, 1, out, span_of(wrong));
         }},
        {"output overlapping the input", [&] {
             // The output starts 12 bytes into the sealed input, where the first ciphertext
             // begins. Even this decryption in place is refused.
             QByteArray buffer = sealed + QByteArray(qsizetype(kSize), '\0');
             return decrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, QByteArrayView(buffer.constData(), sealed.size()), std::span<char>(buffer.data() + 12, size_t(kSize)));
         }},
        {"output one byte long", [&] { QByteArray out(qsizetype(kSize) + 1, '\0'); return decrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 4, sealed, span_of(out)); }},
        {"frame count 0", [&] { QByteArray out(0, '\0'); return decrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 0, sealed.first(0), span_of(out)); }},
        {"a middle run read as the first", [&] { QByteArray out(qsizetype(kFrameBytes), '\0'); return decrypt_segment_frames_into(job_key(), identity(), kSize, 4, 0, 1, sealed.mid(frame, frame), span_of(out)); }},
    };
    for (const FrameCase &c : cases)
        EXPECT_FALSE(c.run()) << c.name;
    EXPECT_FALSE(decrypt_segment_frames(job_key(), identity(), kSize, 4, 0, 4, sealed.chopped(1)));
    // A run need not start at frame 0. Frames 1 and 2 are cut out of the sealed segment and open
    // without their neighbours, as long as the first frame number matches their real position.
    const auto middle = decrypt_segment_frames(job_key(), identity(), kSize, 4, 1, 2, sealed.mid(frame, 2 * frame));
    ASSERT_TRUE(middle);
    // Sealed offsets count in frames of kFrameBytes + 28, plaintext offsets in kFrameBytes, so the
    // same two frames are found at different places in the two arrays.
    EXPECT_EQ(*middle, segment_plaintext().mid(qsizetype(kFrameBytes), 2 * qsizetype(kFrameBytes)));
}

// Sealing is deterministic: the same identity and plaintext give the same bytes. A second attempt
// keeps every nonce yet changes every ciphertext and tag, so the attempt must enter the sealing
// somewhere other than the nonce.
TEST(CloudSegmentFrameRefusals, NonceDependsOnlyOnTheFrameAndAttemptChangesEveryFrame)
{
    const QByteArray once = sealed_segment();
    EXPECT_EQ(sealed_segment(), once);
    const QByteArray other = sealed_segment(identity(2));
    const qsizetype frame = qsizetype(kFrameBytes) + 28;
    for (qsizetype at = 0; at < once.size(); at += frame) {
        // The last frame is shorter than the step, 33 bytes against a full frame, and its
        // ciphertext is then 33 - 28 = 5 bytes. Without the minimum the tag would be looked for
        // past the end.
        const qsizetype length = std::min(frame, once.size() - at);
        EXPECT_EQ(other.mid(at, 12), once.mid(at, 12));
        EXPECT_NE(other.mid(at + 12, length - 28), once.mid(at + 12, length - 28));
        EXPECT_NE(other.mid(at + length - 16, 16), once.mid(at + length - 16, 16));
    }
}

} // namespace cloud_transfer_refusal_test
} // namespace vorlen::native::cloud_transfer
