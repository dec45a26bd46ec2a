// The path and name rules against vectors that tools/vault_sync_vectors/generate.py computes
// from the rules alone, without our code.
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_trash_store.h"
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace vault_sync_vectors_test {

using namespace vorlen::desktop::vault_sync;

// An unreadable file, malformed JSON or a top level that is not an object gives an empty object
// here without a failure. The tests notice it later, when section() or the batch id test finds its
// array empty.
QJsonObject vectors()
{
    // A function static is filled on the first call and kept, so the tests in one run share a
    // single parse, including an empty result.
    static const QJsonObject loaded = [] {
        QFile file(QStringLiteral(VF_VAULT_SYNC_VECTORS));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return loaded;
}

// Every section the rules need is there and not empty, so a truncated file cannot pass.
QJsonArray section(const char *name)
{
    // A missing key and a value that is not an array both become an empty array, so the one check
    // below covers them too.
    const QJsonArray entries = vectors().value(QLatin1String(name)).toArray();
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. The caller's loop then runs zero times, but the test is already
    // marked as failed.
    EXPECT_FALSE(entries.isEmpty()) << name << " in " << VF_VAULT_SYNC_VECTORS;
    return entries;
}

QString text(const QJsonObject &entry, const char *key)
{
    // A missing key or a value that is not a string reads as an empty string. Numbers passed
    // through here must therefore be written as JSON strings and converted by the caller.
    return entry.value(QLatin1String(key)).toString();
}

std::string trace(const QJsonObject &entry)
{
    return QJsonDocument(entry).toJson(QJsonDocument::Compact).toStdString();
}

// A JSON null stands for no answer.
void expect_answer(
    const std::optional<QString> &actual, const QJsonValue &expected, const QJsonObject &entry)
{
    // A missing key is undefined, not null, so it takes the second branch and counts as an
    // expected empty string. There, value_or turns an absent answer into a readable mismatch
    // instead of dereferencing an empty optional.
    if (expected.isNull())
        EXPECT_FALSE(actual.has_value()) << trace(entry);
    else
        EXPECT_EQ(actual.value_or(QStringLiteral("<none>")), expected.toString()) << trace(entry);
}

LocalPathPlatform platform_of(const QJsonObject &entry)
{
    // The vectors store the enumerator's number, so renumbering LocalPathPlatform means
    // regenerating them. A missing platform becomes -1, which is neither of the two numbers, 1 and
    // 2, that the materialize test expects.
    return static_cast<LocalPathPlatform>(entry.value(QStringLiteral("platform")).toInt(-1));
}

TEST(VaultSyncVectors, CanonicalPathsTheirParentsNamesAndDepths)
{
    for (const QJsonValue &value : section("normalization")) {
        const QJsonObject entry = value.toObject();
        // Adds the entry to the message of whichever check below fails, so the four checks need no
        // trace of their own.
        SCOPED_TRACE(trace(entry));
        const QString path = text(entry, "path");
        EXPECT_EQ(normalize_relative_path(path), text(entry, "normalized"));
        // Parent, name and depth are taken from the raw path, not from the normalized one, so
        // these functions must cope with unnormalized input themselves.
        EXPECT_EQ(parent_relative_path(path), text(entry, "parent"));
        EXPECT_EQ(file_name(path), text(entry, "file_name"));
        // With -1 as the default, a missing depth is not mistaken for a depth of 0.
        EXPECT_EQ(path_depth(path), entry.value(QStringLiteral("depth")).toInt(-1));
    }
}

TEST(VaultSyncVectors, IgnoreRules)
{
    for (const QJsonValue &value : section("ignore_rules")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(
            path_is_ignored(text(entry, "path")), entry.value(QStringLiteral("ignored")).toBool())
            << trace(entry);
    }
}

TEST(VaultSyncVectors, Fingerprints)
{
    for (const QJsonValue &value : section("fingerprints")) {
        const QJsonObject entry = value.toObject();
        bool size_ok = false;
        bool time_ok = false;
        // toLongLong gives 0 for text it cannot parse, so the flags are what separate a real size
        // or time of 0 from a bad vector.
        const qint64 size = text(entry, "size").toLongLong(&size_ok);
        const qint64 modified = text(entry, "modified_ms").toLongLong(&time_ok);
        ASSERT_TRUE(size_ok && time_ok) << trace(entry);
        EXPECT_EQ(local_fingerprint(size, modified), text(entry, "fingerprint")) << trace(entry);
    }
}

TEST(VaultSyncVectors, SafetyDecisionKeys)
{
    for (const QJsonValue &value : section("safety_decision_keys")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(vault_sync_safety_decision_key(text(entry, "sync_root_id"), text(entry, "fingerprint")),
            text(entry, "key"))
            << trace(entry);
    }
}

TEST(VaultSyncVectors, BatchIdsAndTheRootTheyName)
{
    // This section is an object holding two arrays, so section() cannot read it and the emptiness
    // checks are made by hand.
    const QJsonObject ids = vectors().value(QStringLiteral("batch_ids")).toObject();
    const QJsonArray from_root = ids.value(QStringLiteral("from_root")).toArray();
    const QJsonArray to_root = ids.value(QStringLiteral("to_root")).toArray();
    ASSERT_FALSE(from_root.isEmpty());
    ASSERT_FALSE(to_root.isEmpty());
    for (const QJsonValue &value : from_root) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(batch_id(text(entry, "sync_root_id")), text(entry, "batch_id")) << trace(entry);
    }
    for (const QJsonValue &value : to_root) {
        const QJsonObject entry = value.toObject();
        // Reading back can have no answer: an entry whose sync_root_id is null demands that the
        // batch id yields no root.
        expect_answer(sync_root_id_from_batch_id(text(entry, "batch_id")),
            entry.value(QStringLiteral("sync_root_id")), entry);
    }
}

TEST(VaultSyncVectors, ConflictAndTrashPathsForAFixedStamp)
{
    for (const QJsonValue &value : section("conflict_paths")) {
        const QJsonObject entry = value.toObject();
        // The stamp comes from the vector and not from the clock, which keeps the expected path
        // the same on each run.
        EXPECT_EQ(
            conflict_path(text(entry, "path"), text(entry, "stamp")), text(entry, "conflict_path"))
            << trace(entry);
    }
    for (const QJsonValue &value : section("trash_paths")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(
            trash_path(text(entry, "root"), text(entry, "relative_path"), text(entry, "stamp")),
            text(entry, "trash_path"))
            << trace(entry);
    }
}

TEST(VaultSyncVectors, SafeTrashPathsAndSubtrees)
{
    for (const QJsonValue &value : section("safe_trash_relative_paths")) {
        const QJsonObject entry = value.toObject();
        // A null safe_path means the path must be refused, which differs from an answer that is an
        // empty string.
        expect_answer(vault_sync_safe_trash_relative_path(text(entry, "path")),
            entry.value(QStringLiteral("safe_path")), entry);
    }
    for (const QJsonValue &value : section("subtrees")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(vault_sync_tracking_path_in_subtree(text(entry, "path"), text(entry, "folder")),
            entry.value(QStringLiteral("inside")).toBool())
            << trace(entry);
    }
}

TEST(VaultSyncVectors, VaultNamesMadeIntoLocalNamesOnBothPlatforms)
{
    QSet<int> platforms;
    for (const QJsonValue &value : section("materialize_segments")) {
        const QJsonObject entry = value.toObject();
        // A missing platform is inserted as 0 here, which makes the set comparison at the end
        // fail.
        platforms.insert(entry.value(QStringLiteral("platform")).toInt());
        EXPECT_EQ(materialize_path_segment(
                      text(entry, "name"), text(entry, "fallback"), platform_of(entry)),
            text(entry, "segment"))
            << trace(entry);
    }
    for (const QJsonValue &value : section("materialize_relative_paths")) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(materialize_relative_path(
                      text(entry, "path"), text(entry, "fallback"), platform_of(entry)),
            text(entry, "relative_path"))
            << trace(entry);
    }
    // The match is exact: {1} fails because a platform went untested, and {0, 1, 2} fails because
    // of a stray number. Only the segment entries feed the set. The outer parentheses keep the
    // macro from splitting its arguments at the comma between 1 and 2.
    EXPECT_EQ(platforms, (QSet<int> { 1, 2 }));
}

TEST(VaultSyncVectors, ComparisonKeys)
{
    for (const QJsonValue &value : section("materialized_keys")) {
        const QJsonObject entry = value.toObject();
        const QString path = text(entry, "path");
        // Entries with a platform go through the overload that takes the platform alone. The
        // others fix Posix and vary just the case rule, so the presence of the key has to be
        // tested before platform_of() would turn its absence into -1.
        if (entry.contains(QStringLiteral("platform")))
            EXPECT_EQ(materialized_relative_path_key(path, platform_of(entry)), text(entry, "key"))
                << trace(entry);
        else
            EXPECT_EQ(materialized_relative_path_key(path,
                          LocalPathPolicy { LocalPathPlatform::Posix,
                              entry.value(QStringLiteral("case_insensitive")).toBool() }),
                text(entry, "key"))
                << trace(entry);
    }
}

TEST(VaultSyncVectors, UniqueNamesCarryTheObjectSuffix)
{
    // The suffix of a single collision is the object's own tag.
    for (const QJsonValue &value : section("object_tags")) {
        const QJsonObject entry = value.toObject();
        const QString plain = QStringLiteral("n.txt");
        // Listing the plain name as used forces exactly one collision. With a tag of abc, n.txt
        // must become n (abc).txt, the suffix going before the extension.
        EXPECT_EQ(materialize_unique_relative_path(plain, text(entry, "object_id"), { plain },
                      LocalPathPolicy { LocalPathPlatform::Posix, false }),
            QStringLiteral("n (%1).txt").arg(text(entry, "object_tag")))
            << trace(entry);
    }
    for (const QJsonValue &value : section("materialize_unique_relative_paths")) {
        const QJsonObject entry = value.toObject();
        // The set holds comparison keys, not paths, so the vectors must give them in the form the
        // entry's policy produces, for instance already folded where case is ignored.
        QSet<QString> used;
        for (const QJsonValue &key : entry.value(QStringLiteral("used_keys")).toArray())
            used.insert(key.toString());
        const LocalPathPolicy policy { platform_of(entry),
            entry.value(QStringLiteral("case_insensitive")).toBool() };
        EXPECT_EQ(materialize_unique_relative_path(
                      text(entry, "path"), text(entry, "object_id"), used, policy),
            text(entry, "unique_path"))
            << trace(entry);
    }
}

TEST(VaultSyncVectors, NativeIdentityTextWrittenAndReadBack)
{
    // The identity numbers are unsigned 64-bit and kept as text, because QJsonValue's integers are
    // signed and stop at 9223372036854775807. Text that does not parse fails the test and yields
    // 0.
    auto number = [](const QJsonObject &identity, const char *key) {
        bool ok = false;
        const quint64 value = identity.value(QLatin1String(key)).toString().toULongLong(&ok);
        EXPECT_TRUE(ok) << key;
        return value;
    };
    for (const QJsonValue &value : section("native_identity_text")) {
        const QJsonObject entry = value.toObject();
        SCOPED_TRACE(trace(entry));
        const auto read = vault_sync_native_path_identity_from_string(text(entry, "text"));
        const QJsonValue expected = entry.value(QStringLiteral("identity"));
        // A null identity marks text that the reader must reject. There are no numbers to compare
        // then, so the loop moves on.
        if (expected.isNull()) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        const QJsonObject identity = expected.toObject();
        // The values are passed by position, so their order has to follow the members of the
        // struct.
        const VaultSyncNativePathIdentity wanted { number(identity, "volume_id"),
            number(identity, "object_id_high"), number(identity, "object_id_low") };
        // Must come before the dereference below, which is undefined on an empty optional.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, wanted);
        // Reading is checked for each accepted text, writing just for those flagged as written.
        // This leaves room for texts that the reader accepts but the writer would spell
        // differently.
        if (entry.value(QStringLiteral("written")).toBool()) {
            EXPECT_EQ(vault_sync_native_path_identity_string(wanted), text(entry, "text"));
        }
    }
}

TEST(VaultSyncVectors, TrashBatchNamesReadAsUtc)
{
    for (const QJsonValue &value : section("trash_batch_times")) {
        const QJsonObject entry = value.toObject();
        // toInteger keeps 64 bits, whereas toInt would fall back to 0 for a time beyond the int
        // range.
        EXPECT_EQ(vault_sync_parse_trash_batch_created_at(text(entry, "name")),
            entry.value(QLatin1String("created_at")).toInteger())
            << trace(entry);
    }
}

// The window's batch objects are the engine's to write; their times come from the same names.
TEST(VaultSyncVectors, TrashBatchObjectsCarryTheTimeOfTheirName)
{
    for (const QJsonValue &value : section("trash_batch_objects")) {
        const QJsonObject entry = value.toObject();
        const QJsonObject batch = entry.value(QLatin1String("batch")).toObject();
        const QJsonObject json = entry.value(QLatin1String("json")).toObject();
        const qint64 created = vault_sync_parse_trash_batch_created_at(text(batch, "batch_id"));
        EXPECT_EQ(created, json.value(QLatin1String("createdAt")).toInteger()) << trace(entry);
        // A parsed time of 0 or less counts as no timestamp, so the flag must be true exactly when
        // the time is positive.
        EXPECT_EQ(created > 0, json.value(QLatin1String("timestamped")).toBool()) << trace(entry);
        // Pins the number of members in the vector's object, so adding or dropping a field there
        // has to be matched here.
        EXPECT_EQ(json.size(), 11) << trace(entry);
    }
}

TEST(VaultSyncVectors, RestoreConflictNamesBesideTakenOnes)
{
    // The restore functions get just a path and a stamp, so the taken names must really exist on
    // disk. /dev/shm is memory-backed on Linux; where it is absent, the isValid check stops the
    // test. The directory is removed when scratch goes out of scope.
    QTemporaryDir scratch(QStringLiteral("/dev/shm/vf-vault-sync-vectors-XXXXXX"));
    ASSERT_TRUE(scratch.isValid());
    int index = 0;
    for (const QJsonValue &value : section("restore_conflict_names")) {
        const QJsonObject entry = value.toObject();
        // A numbered folder per entry keeps the names made for one entry from counting as taken in
        // the next.
        const QString folder = scratch.filePath(QString::number(index++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const bool is_folder = entry.value(QLatin1String("folder")).toBool();
        // The original name is created as well, so it is occupied even when the taken list is
        // empty.
        QStringList present { text(entry, "name") };
        for (const QJsonValue &taken : entry.value(QLatin1String("taken")).toArray())
            present.append(taken.toString());
        for (const QString &name : present) {
            const QString full = QDir(folder).filePath(name);
            if (is_folder)
                ASSERT_TRUE(QDir().mkdir(full));
            else {
                QFile file(full);
                // NewOnly fails on an existing file, as mkdir does on an existing folder, so a
                // name listed twice in an entry stops the test.
                ASSERT_TRUE(file.open(QIODevice::NewOnly | QIODevice::WriteOnly)) << trace(entry);
            }
        }
        const QString original = QDir(folder).filePath(text(entry, "name"));
        const QString restored = is_folder
            ? vault_sync_restore_directory_conflict_path(original, text(entry, "stamp"))
            : vault_sync_restore_conflict_path(original, text(entry, "stamp"));
        // Whole paths are compared, so the new name must also stay in the original's folder.
        EXPECT_EQ(restored, QDir(folder).filePath(text(entry, "restored_name"))) << trace(entry);
    }
}

} // namespace vault_sync_vectors_test
