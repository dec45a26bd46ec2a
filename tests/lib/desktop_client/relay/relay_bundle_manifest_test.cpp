/*
 * Checks the bundle manifest from its JSON rules to the link that shares it. A 32-byte job key
 * yields the capabilities and the content keys of the children, and together with a locator it
 * seals the manifest. The share link carries locator, key and version, and parsing it gives back
 * what is needed to open the sealed bytes. Fixed vectors pin the derived and sealed bytes, while
 * tables cover the accepted and refused manifests, links and file names.
 */
#include "desktop_client/relay/relay_bundle_manifest.h"

#include "desktop_client/relay/relay_base64url.h"
#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace relay_bundle_manifest_test {

// An unreadable file gives an empty object, which later shows up as a wrong key size or case
// count.
QJsonObject bundle_vectors()
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("bundle")).toObject();
}

QByteArray hex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// Well-formed ids that differ from one another, so a refusal in a case that uses them comes from
// the rule under test.
const QString kChild = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kChild2 = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const QString kDir = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");

// Numbered ids let the directory cases name a parent by its position, such as id(i - 1).
QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

TEST(RelayBundleManifestTest, KeysAndCapabilitiesMatchTheFixedVectors)
{
    const QJsonObject v = bundle_vectors();
    const QJsonObject derived = v.value(QStringLiteral("derived")).toObject();
    const QByteArray job_key = hex(v.value(QStringLiteral("job_key")));
    // Stops here if the vectors didn't load, before an empty key reaches the derivations.
    ASSERT_EQ(job_key.size(), 32);
    EXPECT_EQ(relay_bundle_finalize_capability(job_key), hex(derived.value(QStringLiteral("finalize"))));
    EXPECT_EQ(relay_bundle_cancel_capability(job_key), hex(derived.value(QStringLiteral("cancel"))));
    EXPECT_EQ(relay_bundle_child_receiver_capability(job_key, kChild), hex(derived.value(QStringLiteral("receiver"))));
    // The id goes into the derivation as spelt: upper case is accepted but gives a different
    // capability. Changing the case of an id on one side only would therefore break the match.
    EXPECT_EQ(relay_bundle_child_receiver_capability(job_key, kChild.toUpper()),
        hex(derived.value(QStringLiteral("receiver_upper"))));
    // Compares the two vectors themselves, so the pair above can't pass merely because both hold
    // the same value.
    EXPECT_NE(derived.value(QStringLiteral("receiver")), derived.value(QStringLiteral("receiver_upper")));
    EXPECT_EQ(relay_bundle_child_content_key(job_key, kChild, QStringLiteral("attempt-1")),
        hex(derived.value(QStringLiteral("content"))));
    // The leading space counts too, so an attempt id must reach this function unchanged.
    EXPECT_EQ(relay_bundle_child_content_key(job_key, kChild, QStringLiteral(" attempt-1")),
        hex(derived.value(QStringLiteral("content_spaced"))));

    // One byte short, one byte long and empty: a key of the wrong length is refused with an empty
    // result, not padded or cut.
    for (const QByteArray &bad_key : {QByteArray(31, 'k'), QByteArray(33, 'k'), QByteArray()}) {
        EXPECT_TRUE(relay_bundle_finalize_capability(bad_key).isEmpty());
        EXPECT_TRUE(relay_bundle_cancel_capability(bad_key).isEmpty());
        EXPECT_TRUE(relay_bundle_child_receiver_capability(bad_key, kChild).isEmpty());
        EXPECT_TRUE(relay_bundle_child_content_key(bad_key, kChild, QStringLiteral("a")).isEmpty());
    }
    // Spaces are kept in an attempt id, but one made of nothing else is refused.
    EXPECT_TRUE(relay_bundle_child_content_key(job_key, kChild, QStringLiteral("   ")).isEmpty());
    // The fourth group starts with c, outside the 8, 9, a or b of the standard UUID variant, so
    // the id is refused although its shape is right.
    EXPECT_TRUE(relay_bundle_child_receiver_capability(job_key, QStringLiteral("0f8fad5b-d9cb-469f-c165-70867728950e")).isEmpty());
    EXPECT_EQ(relay_bundle_generate_job_key().size(), 32);
    EXPECT_EQ(relay_bundle_generate_local_state_key().size(), 32);
    EXPECT_EQ(relay_bundle_generate_capability().size(), 32);
    // The locator is text, unlike the raw bytes of the other generators, so it has to be decoded
    // to count its 16 bytes.
    EXPECT_EQ(relay_base64url_decode_strict(relay_bundle_generate_locator()).size(), 16);
}

// Each vector goes from JSON to a manifest and back, then through sealing and opening. The
// refusals that follow change one input at a time, so each shows that this input alone matters.
TEST(RelayBundleManifestTest, SealedManifestsMatchTheFixedVectors)
{
    const QJsonObject v = bundle_vectors();
    const QByteArray job_key = hex(v.value(QStringLiteral("job_key")));
    const QString locator = v.value(QStringLiteral("locator")).toString();
    const QJsonArray cases = v.value(QStringLiteral("sealed_manifests")).toArray();
    ASSERT_EQ(cases.size(), 2);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QJsonObject json = c.value(QStringLiteral("manifest")).toObject();
        const auto manifest = relay_bundle_manifest_from_json(json);
        ASSERT_TRUE(manifest);
        // Reading and writing must lose nothing, because the sealed bytes are compared exactly
        // below.
        EXPECT_EQ(relay_bundle_manifest_to_json(*manifest), json);
        const QByteArray sealed = hex(c.value(QStringLiteral("sealed")));
        // Uses the nonce of the vector; the public function picks another, which is why its result
        // further down must differ.
        EXPECT_EQ(detail::seal_manifest_with_nonce(*manifest, job_key, locator, hex(c.value(QStringLiteral("nonce")))), sealed);
        const auto opened = relay_bundle_decrypt_manifest(sealed, job_key, locator, 2);
        ASSERT_TRUE(opened);
        EXPECT_EQ(relay_bundle_manifest_to_json(*opened), json);
        // With the last argument one below the manifest's own version, such as 1 for a version 2
        // manifest, opening is refused even with the right key.
        EXPECT_FALSE(relay_bundle_decrypt_manifest(sealed, job_key, locator, manifest->version - 1));
        // A well-formed locator of another bundle must not open these bytes.
        EXPECT_FALSE(relay_bundle_decrypt_manifest(sealed, job_key, relay_base64url_encode(QByteArray(16, 'x')), 2));
        QByteArray other = job_key;
        // Flips a single bit of the key, which keeps its length valid, so the refusal can't come
        // from the length check.
        other[5] = char(other[5] ^ 1);
        EXPECT_FALSE(relay_bundle_decrypt_manifest(sealed, other, locator, 2));
        QByteArray tampered = sealed;
        // One flipped bit in the last byte must be noticed.
        tampered[tampered.size() - 1] = char(tampered[tampered.size() - 1] ^ 1);
        EXPECT_FALSE(relay_bundle_decrypt_manifest(tampered, job_key, locator, 2));
        const QByteArray fresh = relay_bundle_encrypt_manifest(*manifest, job_key, locator);
        EXPECT_NE(fresh, sealed);
        // Bytes with a fresh nonce still open with the same key and locator, so the nonce needn't
        // be passed separately.
        EXPECT_TRUE(relay_bundle_decrypt_manifest(fresh, job_key, locator, 2));
        EXPECT_TRUE(relay_bundle_encrypt_manifest(*manifest, QByteArray(31, 'k'), locator).isEmpty());
    }
    // Lengths at both ends: 39 bytes, and 1048617, which is 1 MiB (1048576) plus 41.
    EXPECT_FALSE(relay_bundle_decrypt_manifest(QByteArray(39, 'x'), job_key, locator, 2));
    EXPECT_FALSE(relay_bundle_decrypt_manifest(QByteArray(1048617, 'x'), job_key, locator, 2));
}

// Builds each link from its parts and parses it again, then tries it on every sealed manifest in
// the vectors.
TEST(RelayBundleManifestTest, LinksMatchTheFixedVectors)
{
    const QJsonObject v = bundle_vectors();
    const QByteArray job_key = hex(v.value(QStringLiteral("job_key")));
    const QString locator = v.value(QStringLiteral("locator")).toString();
    const QJsonArray sealed = v.value(QStringLiteral("sealed_manifests")).toArray();
    for (const QJsonValue &value : v.value(QStringLiteral("links")).toArray()) {
        const QJsonObject c = value.toObject();
        const int version = c.value(QStringLiteral("version")).toInt();
        const QString text = c.value(QStringLiteral("link")).toString();
        // Fully encoded output is needed for an exact comparison, as other formats of QUrl may
        // decode characters.
        EXPECT_EQ(relay_bundle_share_url(QUrl(c.value(QStringLiteral("origin")).toString()), locator, job_key, version)
                      .toString(QUrl::FullyEncoded),
            text);
        const RelayBundleLink link = parse_relay_bundle_link(text, 2);
        ASSERT_TRUE(link.valid) << link.error.toStdString();
        EXPECT_EQ(link.version, version);
        // The vectors list the parsed origin separately, since it needn't be spelt like the origin
        // the link was built from.
        EXPECT_EQ(link.origin.toString(), c.value(QStringLiteral("origin_out")).toString());
        EXPECT_EQ(link.job_locator, locator);
        EXPECT_EQ(link.job_key, job_key);
        // A manifest opens only through a link of its own version.
        for (const QJsonValue &s : sealed) {
            const QByteArray bytes = hex(s.toObject().value(QStringLiteral("sealed")));
            const int manifest_version = s.toObject().value(QStringLiteral("manifest")).toObject().value(QStringLiteral("version")).toInt();
            EXPECT_EQ(relay_bundle_decrypt_linked_manifest(bytes, link).has_value(), manifest_version == version);
        }
    }
}

// Each refusal has one of three messages: a bad URL shape, an unsupported version, or bad access
// material. The link with a user name has no locator or key either, yet it reports the bad shape,
// so that problem comes first.
TEST(RelayBundleManifestTest, LinkRefusals)
{
    // Valid material of 16 and 32 bytes, so that the cases below fail only for what they change.
    const QString j = relay_base64url_encode(QByteArray(16, 'j'));
    const QString k = relay_base64url_encode(QByteArray(32, 'k'));
    // A valid version 2 link. An extra field or a second bundle field is reported as an
    // unsupported version, and so is the unchanged link when the caller's limit is 1. A "=" at the
    // end becomes part of the key text, which strict decoding refuses.
    const QString base = QStringLiteral("https://x.test/dl#bundle=v2&j=") + j + QStringLiteral("&k=") + k;
    const struct
    {
        QString text;
        int max_version;
        const char *error;
    } cases[] = {
        {QStringLiteral("https://x.test/dl?q=1#bundle=v1&j=") + j + QStringLiteral("&k=") + k, 2, "Bundle link is invalid."},
        {QStringLiteral("https://u@x.test/dl#bundle=v1"), 2, "Bundle link is invalid."},
        {QStringLiteral("ftp://x.test/dl#bundle=v1"), 2, "Bundle link is invalid."},
        {QStringLiteral("https://x.test/dl"), 2, "Bundle link is invalid."},
        {QString(), 2, "Bundle link is invalid."},
        {base + QStringLiteral("&x=1"), 2, "Bundle link uses an unsupported version."},
        {base + QStringLiteral("&bundle=v2"), 2, "Bundle link uses an unsupported version."},
        {base, 1, "Bundle link uses an unsupported version."},
        {QStringLiteral("https://x.test/dl#bundle=v3&j=") + j + QStringLiteral("&k=") + k, 2, "Bundle link uses an unsupported version."},
        {base + QStringLiteral("="), 2, "Bundle link has invalid access material."},
        {QStringLiteral("https://x.test/dl#bundle=v2&j=") + relay_base64url_encode(QByteArray(15, 'j')) + QStringLiteral("&k=") + k, 2,
            "Bundle link has invalid access material."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const RelayBundleLink link = parse_relay_bundle_link(c.text, c.max_version);
        EXPECT_FALSE(link.valid);
        EXPECT_EQ(link.error, QString::fromUtf8(c.error));
        // A refused link must not hand out a key, even where the key in its text was well formed.
        EXPECT_TRUE(link.job_key.isEmpty());
    }
    // A path before /dl and a slash after it are both allowed, and the parsed origin keeps the
    // whole path.
    const RelayBundleLink slash = parse_relay_bundle_link(QStringLiteral("https://x.test/a/dl/#bundle=v1&j=") + j + QStringLiteral("&k=") + k, 2);
    ASSERT_TRUE(slash.valid);
    EXPECT_EQ(slash.origin.path(), QStringLiteral("/a/dl/"));
    // Building is held to similar limits: version 3 and an origin with a user name both give an
    // empty URL. An origin without a path gets /dl.
    EXPECT_TRUE(relay_bundle_share_url(QUrl(QStringLiteral("https://x.test")), j, QByteArray(32, 'k'), 3).isEmpty());
    EXPECT_TRUE(relay_bundle_share_url(QUrl(QStringLiteral("https://u@x.test")), j, QByteArray(32, 'k'), 1).isEmpty());
    EXPECT_EQ(relay_bundle_share_url(QUrl(QStringLiteral("https://x.test")), j, QByteArray(32, 'k'), 1).path(), QStringLiteral("/dl"));
}

// The size is a QJsonValue so that a case can pass a number where a string is required. A null
// parent leaves parent_id out, while QString("") writes an empty one, meaning the top level;
// version 2 needs the field, so the two aren't interchangeable.
QJsonObject file(const QString &child, const QJsonValue &size, const QString &name, const QString &parent = QString())
{
    QJsonObject o{{QStringLiteral("child_id"), child}, {QStringLiteral("size"), size}, {QStringLiteral("file_name"), name}};
    if (!parent.isNull())
        o.insert(QStringLiteral("parent_id"), parent);
    return o;
}

// Always writes parent_id. A null QString becomes an empty JSON string here, which puts the
// directory at the top level.
QJsonObject dir(const QString &directory, const QString &parent, const QString &name)
{
    return {{QStringLiteral("directory_id"), directory}, {QStringLiteral("parent_id"), parent}, {QStringLiteral("name"), name}};
}

// Writes no directories field, which version 1 manifests do without.
QJsonObject v1(const QJsonArray &files)
{
    return {{QStringLiteral("version"), 1}, {QStringLiteral("files"), files}};
}

// Always writes both arrays, even when empty; the case without a directories array therefore
// builds its object by hand.
QJsonObject v2(const QJsonArray &files, const QJsonArray &directories)
{
    return {{QStringLiteral("version"), 2}, {QStringLiteral("files"), files}, {QStringLiteral("directories"), directories}};
}

// The reader accepts or refuses a manifest as a whole. A size must be a plain decimal string, so
// "0" passes while "05", "+5" and " 5" don't. The sum counts as well: 9223372036854775807 fits in
// 64 bits by itself, but not with one byte more.
TEST(RelayBundleManifestTest, ReaderRules)
{
    QJsonArray chain128;
    QJsonArray chain129;
    // Each directory lies inside the one before it, with the first at the top level. The two
    // chains differ only in the last link, which places the depth limit between 128 and 129.
    for (int i = 1; i <= 129; ++i) {
        const QJsonObject d = dir(id(i), i == 1 ? QString() : id(i - 1), QStringLiteral("d"));
        if (i <= 128)
            chain128.append(d);
        chain129.append(d);
    }
    // Version 1 needs at least one file, while version 2 may hold just a directory. Files and
    // directories share one set of ids in version 2, and each parent must be a listed directory. A
    // backslash or colon passes here, since making names portable is a separate step. Version 1
    // ignores a parent_id, even one that names nothing.
    const struct
    {
        const char *what;
        QJsonObject json;
        bool accepted;
    } cases[] = {
        {"v1 one file", v1({file(kChild, QStringLiteral("5"), QStringLiteral("a.txt"))}), true},
        {"v1 no files", v1({}), false},
        {"version as string", QJsonObject{{QStringLiteral("version"), QStringLiteral("1")}, {QStringLiteral("files"), QJsonArray{file(kChild, QStringLiteral("5"), QStringLiteral("a"))}}}, false},
        {"version 3", QJsonObject{{QStringLiteral("version"), 3}, {QStringLiteral("files"), QJsonArray{file(kChild, QStringLiteral("5"), QStringLiteral("a"))}}}, false},
        {"version 1.5", QJsonObject{{QStringLiteral("version"), 1.5}, {QStringLiteral("files"), QJsonArray{file(kChild, QStringLiteral("5"), QStringLiteral("a"))}}}, false},
        {"size number", v1({file(kChild, 5, QStringLiteral("a"))}), false},
        {"size 05", v1({file(kChild, QStringLiteral("05"), QStringLiteral("a"))}), false},
        {"size +5", v1({file(kChild, QStringLiteral("+5"), QStringLiteral("a"))}), false},
        {"size space", v1({file(kChild, QStringLiteral(" 5"), QStringLiteral("a"))}), false},
        {"size -1", v1({file(kChild, QStringLiteral("-1"), QStringLiteral("a"))}), false},
        {"size 0", v1({file(kChild, QStringLiteral("0"), QStringLiteral("a"))}), true},
        {"sizes overflow", v1({file(kChild, QStringLiteral("9223372036854775807"), QStringLiteral("a")), file(kChild2, QStringLiteral("1"), QStringLiteral("b"))}), false},
        {"duplicate child", v1({file(kChild, QStringLiteral("1"), QStringLiteral("a")), file(kChild, QStringLiteral("1"), QStringLiteral("b"))}), false},
        {"bad child id", v1({file(QStringLiteral("not-an-id"), QStringLiteral("1"), QStringLiteral("a"))}), false},
        {"file not object", v1({QJsonValue(3)}), false},
        {"v2 one directory no files", v2({}, {dir(kDir, QString(), QStringLiteral("Photos"))}), true},
        {"v2 nothing", v2({}, {}), false},
        {"v2 no directories array", QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), QJsonArray{file(kChild, QStringLiteral("1"), QStringLiteral("a"), QString(""))}}}, false},
        {"v2 file in directory", v2({file(kChild, QStringLiteral("1"), QStringLiteral("a"), kDir)}, {dir(kDir, QString(), QStringLiteral("P"))}), true},
        {"v2 parent names no directory", v2({file(kChild, QStringLiteral("1"), QStringLiteral("a"), kChild2)}, {dir(kDir, QString(), QStringLiteral("P"))}), false},
        {"v2 file parent not string", v2({QJsonObject{{QStringLiteral("child_id"), kChild}, {QStringLiteral("size"), QStringLiteral("1")}, {QStringLiteral("file_name"), QStringLiteral("a")}}}, {}), false},
        {"v2 file id equals directory id", v2({file(kDir, QStringLiteral("1"), QStringLiteral("a"), QString(""))}, {dir(kDir, QString(), QStringLiteral("P"))}), false},
        {"v2 loop of two", v2({}, {dir(id(1), id(2), QStringLiteral("a")), dir(id(2), id(1), QStringLiteral("b"))}), false},
        {"v2 directory parent missing", v2({}, {dir(id(1), id(9), QStringLiteral("a"))}), false},
        {"v2 duplicate directory", v2({}, {dir(id(1), QString(), QStringLiteral("a")), dir(id(1), QString(), QStringLiteral("b"))}), false},
        {"v2 chain of 128", v2({}, chain128), true},
        {"v2 chain of 129", v2({}, chain129), false},
        {"v2 name ..", v2({file(kChild, QStringLiteral("1"), QStringLiteral(".."), QString(""))}, {}), false},
        {"v2 directory .", v2({}, {dir(kDir, QString(), QStringLiteral("."))}), false},
        {"v2 name with slash", v2({file(kChild, QStringLiteral("1"), QStringLiteral("a/b"), QString(""))}, {}), false},
        {"v2 name with NUL", v2({file(kChild, QStringLiteral("1"), QStringLiteral("a") + QChar(0), QString(""))}, {}), false},
        {"v2 lone surrogate", v2({file(kChild, QStringLiteral("1"), QString(QChar(0xd800)) + QStringLiteral("x"), QString(""))}, {}), false},
        {"v2 backslash and colon", v2({file(kChild, QStringLiteral("1"), QStringLiteral("C:\\x"), QString(""))}, {}), true},
        {"v1 parent ignored", v1({file(kChild, QStringLiteral("1"), QStringLiteral("a"), kChild2)}), true},
        {"over one MiB", v1({file(kChild, QStringLiteral("1"), QString(1048576, QLatin1Char('a')))}), false},
    };
    // Only acceptance is compared; the label tells which row failed.
    for (const auto &c : cases)
        EXPECT_EQ(relay_bundle_manifest_from_json(c.json).has_value(), c.accepted) << c.what;
}

// This rule refuses a name where the portable name function would repair it: "a:b" is turned down,
// not changed to "a_b". Names of Windows devices are refused in any case and with any extension,
// and a superscript one counts as a digit, so COM1.log and its superscript form both fail. COM0
// and console.txt are ordinary names.
TEST(RelayBundleManifestTest, FlatNameRule)
{
    const struct
    {
        QString name;
        bool accepted;
    } cases[] = {
        {QStringLiteral("report.pdf"), true},
        {QStringLiteral("console.txt"), true},
        {QString(255, QLatin1Char('a')), true},
        {QString(256, QLatin1Char('a')), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("."), false},
        {QString(), false},
        {QStringLiteral("a."), false},
        {QStringLiteral("a "), false},
        {QStringLiteral(" a"), false},
        {QStringLiteral("a:b"), false},
        {QStringLiteral("..\\..\\x"), false},
        {QStringLiteral("../x"), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("a") + QChar(0x7f), false},
        {QStringLiteral("a") + QChar(0), false},
        {QStringLiteral("CON"), false},
        {QStringLiteral("con.txt"), false},
        {QStringLiteral("Aux"), false},
        {QStringLiteral("COM1.log"), false},
        {QStringLiteral("LPT9"), false},
        {QStringLiteral("COM\u00b9"), false},
        {QStringLiteral("CONIN$"), false},
        {QStringLiteral("COM0"), true},
        {QStringLiteral("a\u2215b"), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay_bundle_safe_flat_destination_name(c.name).has_value(), c.accepted) << c.name.toStdString();
    // An accepted name comes back composed, so the two-character spelling of the accented e
    // returns as one character. A refusal would turn into an empty string here and fail the
    // comparison.
    EXPECT_EQ(relay_bundle_safe_flat_destination_name(QStringLiteral("e\u0301")).value_or(QString()), QStringLiteral("\u00e9"));
}

} // namespace relay_bundle_manifest_test
} // namespace vorlen::desktop::relay
