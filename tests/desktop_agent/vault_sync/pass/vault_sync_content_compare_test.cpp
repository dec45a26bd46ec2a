#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "native_relay/files/transfer_source_hash.h"
#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace vault_sync_content_compare_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::VaultSyncItem;
using vorlen::native::TransferHostMemory;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;

QString sha256_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A pass over a real folder whose tables are filled as the earlier phases leave them: each
// file scanned with the identity its read lock proves, and the vault tree given by the test.
class VaultSyncContentCompareTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root_path = vault_sync_clean_absolute_path(dir.filePath(QStringLiteral("root")));
        ASSERT_TRUE(QDir().mkpath(root_path));
        context.root.sync_root_id = QStringLiteral("root-1");
        context.root.local_path = root_path;
        context.cancel_flag = cancel;
        context.transfer_resources = resources;
    }

    void write(const QString &relative, const QByteArray &content)
    {
        QFile file(root_path + QLatin1Char('/') + relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    // The identity an upload of the file as it is now would read; empty when it cannot be opened.
    [[nodiscard]] DesktopUploadSourceIdentity identity_read(const QString &relative) const
    {
        DesktopUploadSourceGuard guard;
        QString error;
        if (!guard.open(root_path + QLatin1Char('/') + relative, &error, true)) {
            ADD_FAILURE() << error.toStdString();
            return {};
        }
        return guard.snapshot.identity;
    }

    // The remote file at `path` of object `id`, `size` bytes with the plaintext digest `sha`.
    void remote(const QString &path, const QString &id, std::int64_t size, const QString &sha,
        int version = 1)
    {
        RemoteNode node;
        node.item.edit().object_id = id;
        node.item.edit().object_kind = QStringLiteral("file");
        node.item.edit().plain_byte_size = size;
        node.item.edit().object_version = version;
        node.relative_path = path;
        node.local_relative_path = path;
        node.content_sha256 = sha;
        remote_nodes.insert(path, node);
    }

    // A vault file of object `id` that the vault moved or renamed to `path`.
    static RemoteNode moved_file(const QString &path, const QString &id, std::int64_t size, const QString &sha)
    {
        RemoteNode node;
        node.item.edit().object_id = id;
        node.item.edit().object_kind = QStringLiteral("file");
        node.item.edit().plain_byte_size = size;
        node.relative_path = path;
        node.content_sha256 = sha;
        return node;
    }

    void track(const QString &path, const QString &id, const QString &fingerprint,
        const QString &identity = QString(), std::int64_t change_stamp = 0)
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = QStringLiteral("root-1");
        item.relative_path = path;
        item.object_id = id;
        item.object_kind = QStringLiteral("file");
        item.local_fingerprint = fingerprint;
        item.local_native_identity = identity;
        item.local_change_stamp = change_stamp;
        tracked.push_back(item);
    }
    // The file's status-change time as the scan reads it.
    std::int64_t change_stamp(const QString &relative) const
    {
        struct stat status {};
        EXPECT_EQ(::lstat(QFile::encodeName(root_path + QLatin1Char('/') + relative).constData(), &status), 0);
        return desktop_upload_source_stamp_of(status.st_ctim);
    }

    QString fingerprint(const QString &relative) const
    {
        const QFileInfo info(root_path + QLatin1Char('/') + relative);
        return local_fingerprint(info.size(), info.lastModified().toMSecsSinceEpoch());
    }
    QString identity(const QString &relative) const
    {
        return vault_sync_native_path_identity_string(
            *vault_sync_native_path_identity(root_path + QLatin1Char('/') + relative));
    }

    // Runs the phase on a pass built from the tables as they stand now.
    VaultSyncPhaseExit run()
    {
        VaultSyncUploadReceipts taken = receipts;
        if (receipts_aside) {
            EXPECT_TRUE(taken.set_aside(aside_dir.path()));
        }
        context.upload_receipts = std::make_shared<const VaultSyncUploadReceipts>(std::move(taken));
        pass = std::make_unique<VaultSyncPass>(context, progress);
        pass->root = context.root;
        pass->root_absolute_path = root_path;
        pass->tracked_items = VaultSyncTrackedTable(tracked);
        pass->remote_nodes = remote_nodes;
        for (auto node = remote_nodes.cbegin(); node != remote_nodes.cend(); ++node)
            pass->remote_paths_by_object_id.insert(node->item->object_id, node.key());
        for (const RemoteNode &node : moved_remote) {
            pass->remote_nodes.insert(node.relative_path, node);
            pass->remote_paths_by_object_id.insert(node.item->object_id, node.relative_path);
        }
        QDir root(root_path);
        const QStringList names = root.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            const QString path = root_path + QLatin1Char('/') + name;
            LocalNode node;
            node.set_folder_path(root_path);
            node.set_relative_path(name);
            node.set_name(name);
            node.size = QFileInfo(path).size();
            node.last_modified_ms = QFileInfo(path).lastModified().toMSecsSinceEpoch();
            node.set_fingerprint(fingerprint(name));
            node.set_native_identity(identity(name));
            node.change_stamp = change_stamp(name);
            pass->local_files.append(node);
            if (unproven.contains(name))
                continue;
            DesktopUploadSourceGuard guard;
            QString error;
            EXPECT_TRUE(guard.open(path, &error, true)) << error.toStdString();
            pass->scan_source_identities.insert(pass->local_files.size() - 1, guard.snapshot.identity);
        }
        if (between_scan_and_hash)
            between_scan_and_hash();
        // As intent recovery leaves them: every listed file by its path.
        for (qsizetype i = 0; i < pass->local_files.size(); ++i)
            pass->local_nodes_by_path.insert(
                pass->local_files.at(i).relative_path(), VaultSyncLocalNodeIndex { false, i });
        return vault_sync_compare_content(*pass);
    }

    const LocalNode &node(const QString &name) const
    {
        for (const LocalNode &n : pass->local_files) {
            if (n.relative_path() == name)
                return n;
        }
        static const LocalNode none;
        ADD_FAILURE() << "no node " << name.toStdString();
        return none;
    }
    bool hashed(const QString &path) const
    {
        return pass->content_matches.contains(path) || pass->content_differs.contains(path)
            || pass->content_failures.contains(path);
    }

    QTemporaryDir dir;
    QString root_path;
    std::shared_ptr<std::atomic_bool> cancel = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    VaultSyncWorkerContext context;
    // The uploads' receipts the context holds when the phase runs, set aside in a file of
    // `aside_dir` first when `receipts_aside` says so.
    VaultSyncUploadReceipts receipts;
    bool receipts_aside = false;
    QTemporaryDir aside_dir;
    VaultSyncProgressCallback progress;
    QList<DesktopVaultSyncItem> tracked;
    QHash<QString, RemoteNode> remote_nodes;
    QList<RemoteNode> moved_remote;
    std::function<void()> between_scan_and_hash;
    // Files the scan lists without proving their identity.
    QSet<QString> unproven;
    std::unique_ptr<VaultSyncPass> pass;
};

// Only a file that could be equal and might not be is read: same size, a reason to doubt, a
// remote digest to compare with and no transfer of its own under way.
TEST_F(VaultSyncContentCompareTest, CandidatesAreChosenNarrowly)
{
    const QByteArray body = "0123456789";
    const QByteArray other = "abcdefghij";
    write(QStringLiteral("unchanged.txt"), body);
    write(QStringLiteral("edited.txt"), body);
    write(QStringLiteral("untracked.txt"), other);
    write(QStringLiteral("revised.txt"), body);
    write(QStringLiteral("nodigest.txt"), body);
    write(QStringLiteral("active.txt"), body);
    write(QStringLiteral("longer.txt"), body + "!");
    for (const char *name : { "unchanged.txt", "edited.txt", "untracked.txt", "revised.txt",
             "nodigest.txt", "active.txt", "longer.txt" })
        remote(QString::fromLatin1(name), QStringLiteral("id-") + QString::fromLatin1(name), 10,
            QString::fromLatin1(name) == QLatin1String("nodigest.txt") ? QString()
                                                                       : sha256_hex(body),
            QString::fromLatin1(name) == QLatin1String("revised.txt") ? 2 : 1);
    track(QStringLiteral("unchanged.txt"), QStringLiteral("id-unchanged.txt"),
        fingerprint(QStringLiteral("unchanged.txt")));
    track(QStringLiteral("edited.txt"), QStringLiteral("id-edited.txt"), QStringLiteral("10:1"));
    track(QStringLiteral("revised.txt"), QStringLiteral("id-revised.txt"),
        fingerprint(QStringLiteral("revised.txt")));
    context.active_transfer_paths = { QStringLiteral("./active.txt") };

    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_matches,
        (QSet<QString> { QStringLiteral("edited.txt"), QStringLiteral("revised.txt") }));
    EXPECT_EQ(pass->content_differs, QSet<QString> { QStringLiteral("untracked.txt") });
    EXPECT_TRUE(pass->content_failures.isEmpty());
    for (const char *name : { "unchanged.txt", "nodigest.txt", "active.txt", "longer.txt" })
        EXPECT_FALSE(hashed(QString::fromLatin1(name))) << name;

    // Read-only: a local edit alone is no reason; only a vault revision to confirm is.
    context.root.read_only = true;
    ASSERT_FALSE(run().has_value());
    EXPECT_FALSE(hashed(QStringLiteral("edited.txt")));
    EXPECT_TRUE(pass->content_matches.contains(QStringLiteral("revised.txt")));
}

// A row stored before its path was normalized is found by the normalized path, as are the rows
// beside it: an unchanged file under such a row is not read, an edited one is.
TEST_F(VaultSyncContentCompareTest, RowsWithAnUnnormalizedPathAreFoundByTheirNormalizedOne)
{
    const QByteArray body = "0123456789";
    for (const char *name : { "kept.txt", "plain.txt", "edited.txt" }) {
        const QString path = QString::fromLatin1(name);
        write(path, body);
        remote(path, QStringLiteral("id-") + path, 10, sha256_hex(body));
    }
    track(QStringLiteral("./kept.txt"), QStringLiteral("id-kept.txt"),
        fingerprint(QStringLiteral("kept.txt")));
    track(QStringLiteral("plain.txt"), QStringLiteral("id-plain.txt"),
        fingerprint(QStringLiteral("plain.txt")));
    track(QStringLiteral("./edited.txt"), QStringLiteral("id-edited.txt"), QStringLiteral("10:1"));

    ASSERT_FALSE(run().has_value());
    EXPECT_FALSE(hashed(QStringLiteral("kept.txt")));
    EXPECT_FALSE(hashed(QStringLiteral("plain.txt")));
    EXPECT_EQ(pass->content_matches, QSet<QString> { QStringLiteral("edited.txt") });
    EXPECT_TRUE(pass->content_differs.isEmpty());
}

// A file whose size, time and file number are the row's but whose change time is not was
// written over in place (or only had its mode changed): it is compared, and the comparison
// tells which. One whose row kept no change time, or the same one, is not read.
TEST_F(VaultSyncContentCompareTest, AFileWhoseChangeTimeMovedIsComparedOnce)
{
    const QByteArray body = "0123456789";
    const QByteArray other = "abcdefghij";
    for (const char *name : { "chmodded.txt", "rewritten.txt", "same.txt", "old-row.txt" }) {
        const QString path = QString::fromLatin1(name);
        write(path, QString::fromLatin1(name) == QLatin1String("rewritten.txt") ? other : body);
        remote(path, QStringLiteral("id-") + path, 10, sha256_hex(body));
    }
    const auto row = [&](const char *name, std::int64_t stamp) {
        const QString path = QString::fromLatin1(name);
        track(path, QStringLiteral("id-") + path, fingerprint(path), identity(path), stamp);
    };
    row("chmodded.txt", change_stamp(QStringLiteral("chmodded.txt")) - 1);
    row("rewritten.txt", change_stamp(QStringLiteral("rewritten.txt")) - 1);
    row("same.txt", change_stamp(QStringLiteral("same.txt")));
    row("old-row.txt", 0);

    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_matches, QSet<QString> { QStringLiteral("chmodded.txt") });
    EXPECT_EQ(pass->content_differs, QSet<QString> { QStringLiteral("rewritten.txt") });
    EXPECT_TRUE(pass->content_failures.isEmpty());
    EXPECT_FALSE(hashed(QStringLiteral("same.txt")));
    EXPECT_FALSE(hashed(QStringLiteral("old-row.txt")));

    // Read-only: an edit is held back unread, but the same bytes under a new change time are
    // told apart, so that a chmod is not reported as an edit held back at every pass.
    write(QStringLiteral("edited.txt"), body);
    remote(QStringLiteral("edited.txt"), QStringLiteral("id-edited.txt"), 10, sha256_hex(body));
    track(QStringLiteral("edited.txt"), QStringLiteral("id-edited.txt"), QStringLiteral("10:1"),
        identity(QStringLiteral("edited.txt")), change_stamp(QStringLiteral("edited.txt")));
    context.root.read_only = true;
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_matches, QSet<QString> { QStringLiteral("chmodded.txt") });
    EXPECT_EQ(pass->content_differs, QSet<QString> { QStringLiteral("rewritten.txt") });
    EXPECT_FALSE(hashed(QStringLiteral("edited.txt")));
}

// A folder of 20,000 files in step, sorted side by side a chunk at a time: only its candidates
// are hashed, whichever slice or chunk holds them, each into its own set; and a cancel raised at
// the wait gate of the first chunk ends the phase there, with nothing hashed.
TEST_F(VaultSyncContentCompareTest, ALargeFolderHashesOnlyItsCandidatesWhereverTheyStand)
{
    const QByteArray body = "0123456789";
    const QStringList edited{QStringLiteral("a-edited.txt"), QStringLiteral("m-edited.txt"),
        QStringLiteral("z-edited.txt")};
    for (const QString &name : edited) {
        write(name, body);
        remote(name, QStringLiteral("id-") + name, 10, sha256_hex(body));
        track(name, QStringLiteral("id-") + name, QStringLiteral("10:1"));
    }
    write(QStringLiteral("n-untracked.txt"), "abcdefghij");
    remote(QStringLiteral("n-untracked.txt"), QStringLiteral("id-n"), 10, sha256_hex(body));
    write(QStringLiteral("b-nodigest.txt"), body);
    remote(QStringLiteral("b-nodigest.txt"), QStringLiteral("id-b"), 10, QString());
    // Confirmed by its upload's receipt while the candidates are chosen, in the second chunk.
    write(QStringLiteral("y-uploaded.txt"), body);
    receipts.insert(QStringLiteral("y-uploaded.txt"),
        {QStringLiteral("id-y"), sha256_hex(body), identity_read(QStringLiteral("y-uploaded.txt"))});
    track(QStringLiteral("y-uploaded.txt"), QStringLiteral("id-y"), fingerprint(QStringLiteral("y-uploaded.txt")));
    tracked.back().object_version = 0;
    remote(QStringLiteral("y-uploaded.txt"), QStringLiteral("id-y"), 10, sha256_hex(body));
    // The scanned files stand first, amid the first chunk, at the turn of the chunks and last.
    between_scan_and_hash = [this, body] {
        const QList<LocalNode> scanned = pass->local_files;
        const QList<qsizetype> spots{0, 9000, 16383, 16384, 19999};
        QList<LocalNode> files;
        // The identities are kept by the file's place in the list: they move with their files.
        VaultSyncScanSourceIdentities identities;
        const auto take_scanned = [&](qsizetype at) {
            if (const std::optional<DesktopUploadSourceIdentity> identity = pass->scan_source_identities.at(at))
                identities.insert(files.size(), *identity);
            files.append(scanned.at(at));
        };
        qsizetype next = 0;
        for (int i = 0; i < 20000; ++i) {
            if (next < scanned.size() && spots.contains(i))
                take_scanned(next++);
            const QString path = QStringLiteral("bulk/f%1.txt").arg(i, 5, 10, QLatin1Char('0'));
            LocalNode file;
            file.set_folder_path(root_path + QStringLiteral("/bulk"));
            file.set_relative_path(path);
            file.set_name(file_name(path));
            file.size = 10;
            file.set_fingerprint(QStringLiteral("10:5"));
            files.append(file);
            DesktopVaultSyncItem row;
            row.relative_path = path;
            row.object_id = QStringLiteral("id-") + path;
            row.object_kind = QStringLiteral("file");
            row.local_fingerprint = file.fingerprint();
            pass->tracked_items.append(row);
            RemoteNode node;
            node.item.edit().object_id = row.object_id;
            node.item.edit().object_kind = QStringLiteral("file");
            node.item.edit().plain_byte_size = 10;
            node.relative_path = path;
            node.local_relative_path = path;
            node.content_sha256 = sha256_hex(body);
            pass->remote_nodes.insert(path, node);
        }
        while (next < scanned.size())
            take_scanned(next++);
        pass->local_files = files;
        pass->scan_source_identities = std::move(identities);
    };

    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_matches,
        QSet<QString>(edited.cbegin(), edited.cend()) + QSet<QString>{QStringLiteral("y-uploaded.txt")});
    EXPECT_EQ(pass->content_differs, QSet<QString>{QStringLiteral("n-untracked.txt")});
    EXPECT_TRUE(pass->content_failures.isEmpty());

    // The gate is asked before and after the tables, then once a chunk, before any hash.
    int asked = 0;
    context.background_work_allowed = [this, &asked] {
        if (++asked == 3)
            cancel->store(true);
        return true;
    };
    const VaultSyncPhaseExit exit = run();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->cancelled);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(pass->content_matches.isEmpty());
    EXPECT_TRUE(pass->content_differs.isEmpty());
    EXPECT_TRUE(pass->content_failures.isEmpty());
}

// A file changed between the scan and its hash is never called equal or different.
TEST_F(VaultSyncContentCompareTest, AFileChangedAfterTheScanFailsItsHash)
{
    const QByteArray body = "0123456789";
    write(QStringLiteral("a.txt"), body);
    remote(QStringLiteral("a.txt"), QStringLiteral("id-a"), 10, sha256_hex(body));
    between_scan_and_hash = [this] { write(QStringLiteral("a.txt"), "9876543210"); };
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_failures, QSet<QString> { QStringLiteral("a.txt") });
    EXPECT_TRUE(pass->content_matches.isEmpty());
    EXPECT_TRUE(pass->content_differs.isEmpty());
}

struct ParallelCase
{
    const char *name;
    std::size_t candidates;
    std::int64_t bytes;
    std::int32_t concurrency;
    std::int64_t budget;
    long long expected;
};

TEST_F(VaultSyncContentCompareTest, ParallelHashingOnlyAboveTheThresholdAndWithinTheBudget)
{
    constexpr std::int64_t MiB = 1024 * 1024;
    const auto per_hash = static_cast<std::int64_t>(
        vorlen::native::TransferSourceHashOperation::base_memory_bytes(1048576)
        + vorlen::native::TransferSourceHashOperation::read_memory_bytes(1048576));
    const ParallelCase cases[] = {
        { "three large, room for all", 3, 120 * MiB, 4, 268435456, 3 },
        { "one large file", 1, 4096 * MiB, 4, 268435456, 1 },
        { "below the threshold", 3, 64 * MiB - 1, 4, 268435456, 1 },
        { "at the threshold", 3, 64 * MiB, 4, 268435456, 3 },
        { "concurrency bounds", 8, 800 * MiB, 2, 268435456, 2 },
        { "budget for two", 8, 800 * MiB, 8, 2 * per_hash + 1, 2 },
        { "budget for none still one", 8, 800 * MiB, 8, 1, 1 },
        { "no budget: concurrency", 8, 800 * MiB, 5, 0, 5 },
        { "concurrency below one", 8, 800 * MiB, 0, 268435456, 1 },
    };
    for (const ParallelCase &c : cases) {
        SCOPED_TRACE(c.name);
        context.hash_concurrency = c.concurrency;
        context.hash_memory_budget_bytes = c.budget;
        EXPECT_EQ(vault_sync_content_hash_parallelism(c.candidates, c.bytes, context), c.expected);
    }
}

// Several hashes at once give the same answers as one at a time.
TEST_F(VaultSyncContentCompareTest, ParallelHashesEachLandInTheirOwnSet)
{
    QByteArray body(3 * 1048576 + 17, 'x');
    for (int i = 0; i < 4; ++i) {
        body[0] = static_cast<char>('a' + i);
        const QString name = QStringLiteral("f%1.bin").arg(i);
        write(name, body);
        remote(name, QStringLiteral("id-%1").arg(i), body.size(),
            i % 2 == 0 ? sha256_hex(body) : sha256_hex("other"));
    }
    context.hash_concurrency = 4;
    context.parallel_hash_min_bytes = 1;
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(pass->content_matches,
        (QSet<QString> { QStringLiteral("f0.bin"), QStringLiteral("f2.bin") }));
    EXPECT_EQ(pass->content_differs,
        (QSet<QString> { QStringLiteral("f1.bin"), QStringLiteral("f3.bin") }));
}

// A governor whose host sample is not valid grants no memory: the hash waits until the pass is
// cancelled, and then nothing of it is recorded.
TEST_F(VaultSyncContentCompareTest, CancelWhileAHashWaitsEndsThePassCancelledWithNothingRecorded)
{
    resources = std::make_shared<TransferResources>(TransferResourceLimits {}, [] {
        TransferHostMemory invalid = vf::test_support::host_memory();
        invalid.host_valid = false;
        return invalid;
    });
    context.transfer_resources = resources;
    ASSERT_TRUE(resources->snapshot().memory_constrained);
    const QByteArray body = "0123456789";
    write(QStringLiteral("a.txt"), body);
    write(QStringLiteral("b.txt"), body);
    remote(QStringLiteral("a.txt"), QStringLiteral("id-a"), 10, sha256_hex(body));
    remote(QStringLiteral("b.txt"), QStringLiteral("id-b"), 10, sha256_hex(body));
    int asked = 0;
    context.background_work_allowed = [&] {
        if (++asked == 200)
            cancel->store(true);
        return true;
    };
    const VaultSyncPhaseExit exit = run();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->cancelled);
    EXPECT_FALSE(exit->ok);
    EXPECT_EQ(exit->message, QStringLiteral("Vault Sync canceled"));
    EXPECT_TRUE(pass->content_matches.isEmpty());
    EXPECT_TRUE(pass->content_differs.isEmpty());
    EXPECT_TRUE(pass->content_failures.isEmpty());
}

// A tracked file gone from its place and a new untracked file of its size: hashed so the
// planner can see the move; a file that kept its inode is known by it and is not read.
TEST_F(VaultSyncContentCompareTest, LocalRelocationsAreHashedOnlyWithoutAMatchingIdentity)
{
    const QByteArray body = "moved body";
    write(QStringLiteral("moved-copy.txt"), body);
    write(QStringLiteral("renamed.txt"), "same inode");
    remote(QStringLiteral("old.txt"), QStringLiteral("id-old"), body.size(), sha256_hex(body));
    remote(QStringLiteral("kept.txt"), QStringLiteral("id-kept"), 10, sha256_hex("same inode"));
    track(QStringLiteral("old.txt"), QStringLiteral("id-old"), QStringLiteral("10:1"));
    track(QStringLiteral("kept.txt"), QStringLiteral("id-kept"), QStringLiteral("10:1"),
        identity(QStringLiteral("renamed.txt")));
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(node(QStringLiteral("moved-copy.txt")).content_sha256(), sha256_hex(body));
    EXPECT_TRUE(node(QStringLiteral("renamed.txt")).content_sha256().isEmpty());
    EXPECT_FALSE(node(QStringLiteral("renamed.txt")).content_hash_failed);
}

// The vault renamed a tracked file while the local one stayed: the local file is hashed for the
// planner whatever the result; an empty vault digest marks it failed without reading it.
TEST_F(VaultSyncContentCompareTest, RemoteRelocationsHashTheLocalFileOrMarkItFailed)
{
    write(QStringLiteral("a.txt"), "local a");
    write(QStringLiteral("b.txt"), "local b");
    const RemoteNode renamed = moved_file(
        QStringLiteral("renamed-a.txt"), QStringLiteral("id-a"), 7, sha256_hex("something else"));
    RemoteNode undigested = renamed;
    undigested.item.edit().object_id = QStringLiteral("id-b");
    undigested.relative_path = QStringLiteral("renamed-b.txt");
    undigested.content_sha256.clear();
    moved_remote = { renamed, undigested };
    track(QStringLiteral("a.txt"), QStringLiteral("id-a"), fingerprint(QStringLiteral("a.txt")));
    track(QStringLiteral("b.txt"), QStringLiteral("id-b"), fingerprint(QStringLiteral("b.txt")));
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(node(QStringLiteral("a.txt")).content_sha256(), sha256_hex("local a"));
    EXPECT_FALSE(node(QStringLiteral("a.txt")).content_hash_failed);
    EXPECT_TRUE(node(QStringLiteral("b.txt")).content_sha256().isEmpty());
    EXPECT_TRUE(node(QStringLiteral("b.txt")).content_hash_failed);
}

// Among 20,000 tracked files in step, whose rows are looked at side by side, the few rows of
// moved files are found wherever they stand (first, amid the rows, last), and two rows of one
// local path count in row order as one walk would: the later row's empty vault digest wins.
TEST_F(VaultSyncContentCompareTest, ALargeFolderFindsItsMovedFilesWhereverTheirRowsStand)
{
    const QByteArray moved_body = "moved body";
    write(QStringLiteral("moved-copy.txt"), moved_body);
    write(QStringLiteral("a.txt"), "local a");
    write(QStringLiteral("c.txt"), "local c");
    remote(QStringLiteral("old.txt"), QStringLiteral("id-old"), moved_body.size(), sha256_hex(moved_body));
    track(QStringLiteral("old.txt"), QStringLiteral("id-old"), QStringLiteral("10:1"));
    const RemoteNode renamed = moved_file(
        QStringLiteral("renamed-a.txt"), QStringLiteral("id-a"), 7, sha256_hex("something else"));
    RemoteNode first_c = renamed;
    first_c.item.edit().object_id = QStringLiteral("id-c1");
    first_c.relative_path = QStringLiteral("renamed-c1.txt");
    RemoteNode second_c = first_c;
    second_c.item.edit().object_id = QStringLiteral("id-c2");
    second_c.relative_path = QStringLiteral("renamed-c2.txt");
    second_c.content_sha256.clear();
    moved_remote = { renamed, first_c, second_c };
    track(QStringLiteral("a.txt"), QStringLiteral("id-a"), fingerprint(QStringLiteral("a.txt")));
    track(QStringLiteral("c.txt"), QStringLiteral("id-c1"), fingerprint(QStringLiteral("c.txt")));
    track(QStringLiteral("c.txt"), QStringLiteral("id-c2"), fingerprint(QStringLiteral("c.txt")));
    between_scan_and_hash = [this] {
        // The four rows above at rows 0, 9000, 15000 and 19999 of the bulk.
        const QList<DesktopVaultSyncItem> own = pass->tracked_items.items();
        const QList<qsizetype> spots{0, 9000, 15000, 19999};
        QList<DesktopVaultSyncItem> rows;
        qsizetype next = 0;
        for (int i = 0; i < 20000; ++i) {
            if (spots.contains(i))
                rows.append(own.at(next++));
            const QString path = QStringLiteral("bulk/f%1.txt").arg(i, 5, 10, QLatin1Char('0'));
            LocalNode file;
            file.set_folder_path(root_path + QStringLiteral("/bulk"));
            file.set_relative_path(path);
            file.set_name(file_name(path));
            file.size = 10;
            file.set_fingerprint(QStringLiteral("10:5"));
            pass->local_files.append(file);
            DesktopVaultSyncItem row;
            row.relative_path = path;
            row.object_id = QStringLiteral("id-") + path;
            row.object_kind = QStringLiteral("file");
            row.local_fingerprint = file.fingerprint();
            rows.append(row);
            RemoteNode node;
            node.item.edit().object_id = row.object_id;
            node.item.edit().object_kind = QStringLiteral("file");
            node.item.edit().plain_byte_size = 10;
            node.relative_path = path;
            node.local_relative_path = path;
            node.content_sha256 = sha256_hex("0123456789");
            pass->remote_nodes.insert(path, node);
            pass->remote_paths_by_object_id.insert(row.object_id, path);
        }
        ASSERT_EQ(next, own.size());
        pass->tracked_items = VaultSyncTrackedTable(rows);
    };
    ASSERT_FALSE(run().has_value());
    EXPECT_EQ(node(QStringLiteral("moved-copy.txt")).content_sha256(), sha256_hex(moved_body));
    EXPECT_EQ(node(QStringLiteral("a.txt")).content_sha256(), sha256_hex("local a"));
    EXPECT_FALSE(node(QStringLiteral("a.txt")).content_hash_failed);
    EXPECT_TRUE(node(QStringLiteral("c.txt")).content_sha256().isEmpty());
    EXPECT_TRUE(node(QStringLiteral("c.txt")).content_hash_failed);
    for (const LocalNode &file : pass->local_files) {
        if (file.relative_path().startsWith(QLatin1String("bulk/"))) {
            EXPECT_TRUE(file.content_sha256().isEmpty()) << file.relative_path().toStdString();
            EXPECT_FALSE(file.content_hash_failed) << file.relative_path().toStdString();
        }
    }
}

TEST_F(VaultSyncContentCompareTest, FileDigestRefusesAnotherFileThanTheExpectedOne)
{
    write(QStringLiteral("a.txt"), "first");
    DesktopUploadSourceGuard guard;
    ASSERT_TRUE(guard.open(root_path + QStringLiteral("/a.txt"), nullptr));
    const DesktopUploadSourceIdentity scanned = guard.snapshot.identity;
    guard.close();
    QString error;
    DesktopUploadSourceIdentity read;
    EXPECT_EQ(vault_sync_file_sha256_hex(root_path + QStringLiteral("/a.txt"), resources, &error,
                  {}, {}, scanned, &read, {}),
        sha256_hex("first"));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(desktop_upload_source_identity_matches(read, scanned));

    write(QStringLiteral("a.txt"), "other");
    EXPECT_TRUE(vault_sync_scanned_file_sha256_hex(
        root_path + QStringLiteral("/a.txt"), resources, &error, scanned, {}, {}, {})
                    .isEmpty());
    EXPECT_EQ(
        error, desktop_upload_source_changed_error_message(root_path + QStringLiteral("/a.txt")));
    EXPECT_TRUE(vault_sync_scanned_file_sha256_hex(
        root_path + QStringLiteral("/a.txt"), resources, &error, std::nullopt, {}, {}, {})
                    .isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

// A file read by the content comparison is not read again for relocation hashing: its receipt
// stands while the file is unchanged, and a file changed since fails without a second read.
// The hash asks the background gate on every step; a receipt asks it only once per file.
TEST_F(VaultSyncContentCompareTest, RelocationHashingReusesTheComparisonReceipt)
{
    const QByteArray body = "local body";
    write(QStringLiteral("a.txt"), body);
    // The vault renamed the tracked file to b.txt and holds another a.txt of the same size.
    remote(QStringLiteral("a.txt"), QStringLiteral("id-new"), body.size(), sha256_hex(body));
    const RemoteNode renamed = moved_file(
        QStringLiteral("b.txt"), QStringLiteral("id-old"), body.size(), sha256_hex("vault body"));
    moved_remote = { renamed };
    track(QStringLiteral("a.txt"), QStringLiteral("id-old"), QStringLiteral("10:1"));

    int asked_after_compare = 0;
    std::function<void()> once_compared;
    context.background_work_allowed = [&] {
        if (pass && !pass->content_matches.isEmpty()) {
            ++asked_after_compare;
            if (once_compared) {
                once_compared();
                once_compared = {};
            }
        }
        return true;
    };
    ASSERT_FALSE(run().has_value());
    EXPECT_TRUE(pass->content_matches.contains(QStringLiteral("a.txt")));
    EXPECT_EQ(node(QStringLiteral("a.txt")).content_sha256(), sha256_hex(body));
    EXPECT_FALSE(node(QStringLiteral("a.txt")).content_hash_failed);
    EXPECT_EQ(asked_after_compare, 1);

    asked_after_compare = 0;
    once_compared = [this] { write(QStringLiteral("a.txt"), "LOCAL BODY"); };
    ASSERT_FALSE(run().has_value());
    EXPECT_TRUE(node(QStringLiteral("a.txt")).content_sha256().isEmpty());
    EXPECT_TRUE(node(QStringLiteral("a.txt")).content_hash_failed);
    EXPECT_EQ(asked_after_compare, 1);
}

// A file its upload's receipt confirmed needs no read for a relocation either: the receipt's
// digest, none of the file's, answers while the file is still the one the upload read.
TEST_F(VaultSyncContentCompareTest, RelocationHashingReusesAnUploadReceipt)
{
    const QByteArray body = "local body";
    const QString receipt_digest = sha256_hex("what the receipt says");
    write(QStringLiteral("a.txt"), body);
    const DesktopUploadSourceIdentity read = identity_read(QStringLiteral("a.txt"));
    // This agent's upload of a.txt is in the vault as id-new; the vault renamed the tracked
    // id-old to b.txt.
    receipts.insert(QStringLiteral("a.txt"), { QStringLiteral("id-new"), receipt_digest, read });
    remote(QStringLiteral("a.txt"), QStringLiteral("id-new"), body.size(), receipt_digest);
    moved_remote = { moved_file(
        QStringLiteral("b.txt"), QStringLiteral("id-old"), body.size(), sha256_hex("vault body")) };
    track(QStringLiteral("a.txt"), QStringLiteral("id-old"), QStringLiteral("10:1"));
    for (const bool aside : { false, true }) {
        SCOPED_TRACE(aside ? "receipts set aside" : "receipts in memory");
        receipts_aside = aside;
        ASSERT_FALSE(run().has_value());
        EXPECT_TRUE(pass->content_matches.contains(QStringLiteral("a.txt")));
        EXPECT_EQ(node(QStringLiteral("a.txt")).content_sha256(), receipt_digest) << "not read";
        EXPECT_FALSE(node(QStringLiteral("a.txt")).content_hash_failed);
    }
}

// The revision this agent uploaded is confirmed by the upload's own digest while the file is the
// one the upload read; anything else about it and the file is read as before. The receipt's
// digest is none of the file's, so a read and a taken receipt give opposite answers.
TEST_F(VaultSyncContentCompareTest, AnUploadReceiptConfirmsItsOwnRevisionWithoutReadingTheFile)
{
    const QByteArray sent = "sent body!";
    const QString receipt_digest = sha256_hex("what the receipt says");
    struct Case
    {
        const char *name;
        // What the file holds when the pass runs; the receipt names the identity it had before.
        QByteArray now;
        QString receipt_object;
        // The vault's digest: the receipt's, or another revision's.
        QString vault_digest;
        const char *expected; // "match" or "differs"
    };
    const Case cases[] = {
        { "the file the upload read: not read again", sent, QStringLiteral("id-a"), receipt_digest, "match" },
        { "edited after the upload: read", "edit since", QStringLiteral("id-a"), receipt_digest, "differs" },
        { "a receipt of another object: read", sent, QStringLiteral("id-b"), receipt_digest, "differs" },
        { "another revision in the vault: read", sent, QStringLiteral("id-a"), sha256_hex(sent), "match" },
    };
    for (const bool aside : { false, true })
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(aside ? "receipts set aside" : "receipts in memory");
        receipts_aside = aside;
        tracked.clear();
        remote_nodes.clear();
        receipts.clear();
        write(QStringLiteral("a.txt"), sent);
        const DesktopUploadSourceIdentity read = identity_read(QStringLiteral("a.txt"));
        if (c.now != sent)
            write(QStringLiteral("a.txt"), c.now);
        receipts.insert(QStringLiteral("a.txt"), { c.receipt_object, receipt_digest, read });
        // The row a completed upload writes: its fingerprint, version 0 against the vault's 1.
        track(QStringLiteral("a.txt"), QStringLiteral("id-a"), fingerprint(QStringLiteral("a.txt")));
        tracked.back().object_version = 0;
        remote(QStringLiteral("a.txt"), QStringLiteral("id-a"), sent.size(), c.vault_digest);
        ASSERT_FALSE(run().has_value());
        EXPECT_EQ(pass->content_matches.contains(QStringLiteral("a.txt")), QByteArray(c.expected) == "match");
        EXPECT_EQ(pass->content_differs.contains(QStringLiteral("a.txt")), QByteArray(c.expected) == "differs");
        EXPECT_TRUE(pass->content_failures.isEmpty());
        // Nothing after the comparison reads them: the pass holds none from here.
        EXPECT_EQ(pass->upload_receipts, nullptr);
    }
}

// A receipt stands on the identity this pass's scan proved under its read lock: the file is not
// opened a second time for it (a first sync's end had 10,000 such opens on its critical path). A
// file the scan could not prove is never confirmed, whatever its receipt says.
TEST_F(VaultSyncContentCompareTest, AnUploadReceiptStandsOnTheScansProofWithoutOpeningTheFileAgain)
{
    const QByteArray sent = "sent body!";
    // No file holds these bytes: only a taken receipt gives a match.
    const QString receipt_digest = sha256_hex("what the receipt says");
    struct Case
    {
        const char *name;
        bool proven_by_scan;
        bool matched;
    };
    const Case cases[] = {
        { "proven by the scan, gone before the comparison: not opened", true, true },
        { "listed but not proven by the scan: not confirmed", false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tracked.clear();
        remote_nodes.clear();
        receipts.clear();
        unproven.clear();
        write(QStringLiteral("a.txt"), sent);
        receipts.insert(QStringLiteral("a.txt"), { QStringLiteral("id-a"), receipt_digest,
            identity_read(QStringLiteral("a.txt")) });
        track(QStringLiteral("a.txt"), QStringLiteral("id-a"), fingerprint(QStringLiteral("a.txt")));
        tracked.back().object_version = 0;
        remote(QStringLiteral("a.txt"), QStringLiteral("id-a"), sent.size(), receipt_digest);
        if (!c.proven_by_scan)
            unproven.insert(QStringLiteral("a.txt"));
        // Moved away after the scan: an open by its path would find nothing there.
        between_scan_and_hash = [&] {
            if (c.proven_by_scan) {
                ASSERT_TRUE(QFile::rename(root_path + QStringLiteral("/a.txt"), dir.filePath(QStringLiteral("away.txt"))));
            }
        };
        ASSERT_FALSE(run().has_value());
        between_scan_and_hash = {};
        EXPECT_EQ(pass->content_matches.contains(QStringLiteral("a.txt")), c.matched);
        // Unproven, the file is no candidate a read could confirm either: it fails, and is skipped.
        EXPECT_EQ(pass->content_failures.contains(QStringLiteral("a.txt")), !c.matched);
        QFile::remove(dir.filePath(QStringLiteral("away.txt")));
        QFile::remove(root_path + QStringLiteral("/a.txt"));
    }
}

// The receipts of a large first sync are checked side by side: each still answers for its own
// file alone, and a file edited since its upload is read, wherever it falls among the others.
TEST_F(VaultSyncContentCompareTest, ThousandsOfUploadReceiptsEachAnswerForTheirOwnFileOnly)
{
    constexpr int kFiles = 5000;
    const QByteArray sent = "sent body!";
    const QByteArray edited = "edit since";
    // No file holds these bytes: only a taken receipt gives a match.
    const QString receipt_digest = sha256_hex("what the receipts say");
    const auto name = [](int i) { return QStringLiteral("f%1.txt").arg(i); };
    const auto edited_since = [](int i) { return i % 7 == 3; };
    for (int i = 0; i < kFiles; ++i) {
        const QString path = name(i);
        write(path, sent);
        receipts.insert(path, { QStringLiteral("id-%1").arg(i), receipt_digest, identity_read(path) });
        if (edited_since(i))
            write(path, edited);
        track(path, QStringLiteral("id-%1").arg(i), fingerprint(path));
        tracked.back().object_version = 0;
        remote(path, QStringLiteral("id-%1").arg(i), sent.size(), receipt_digest);
    }
    // As a first sync's end hands them over, read from the file they wait in, and from memory.
    for (const bool aside : { true, false }) {
        SCOPED_TRACE(aside ? "receipts set aside" : "receipts in memory");
        receipts_aside = aside;
        ASSERT_FALSE(run().has_value());
        int matched = 0;
        for (int i = 0; i < kFiles; ++i) {
            const QString path = name(i);
            EXPECT_EQ(pass->content_matches.contains(path), !edited_since(i)) << path.toStdString();
            EXPECT_EQ(pass->content_differs.contains(path), edited_since(i)) << path.toStdString();
            matched += pass->content_matches.contains(path);
        }
        EXPECT_EQ(matched, kFiles - kFiles / 7);
        EXPECT_TRUE(pass->content_failures.isEmpty());
    }
}

// A file of 0 bytes is synchronised like any other, so every read of this phase takes it: its
// own upload's receipt, a comparison with the vault's empty file and a moved file's digest. A
// refusal here left the file "skipped" on every later pass.
TEST_F(VaultSyncContentCompareTest, AnEmptyFileIsComparedLikeAnyOtherInsteadOfFailing)
{
    const QString empty_digest = sha256_hex(QByteArray());
    const QString receipt_digest = sha256_hex("the receipt's digest");
    enum class Read { receipt, comparison, relocation };
    struct Case
    {
        const char *name;
        Read read;
    };
    const Case cases[] = {
        { "its own upload's receipt", Read::receipt },
        { "a comparison with the vault's empty file", Read::comparison },
        { "the digest of a moved empty file", Read::relocation },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tracked.clear();
        remote_nodes.clear();
        receipts.clear();
        QDir(root_path).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(root_path));
        write(QStringLiteral("e.txt"), QByteArray());
        switch (c.read) {
        case Read::receipt: {
            // The receipt's digest is not the file's: only a taken receipt gives a match.
            receipts.insert(QStringLiteral("e.txt"),
                { QStringLiteral("id-e"), receipt_digest, identity_read(QStringLiteral("e.txt")) });
            track(QStringLiteral("e.txt"), QStringLiteral("id-e"), fingerprint(QStringLiteral("e.txt")));
            tracked.back().object_version = 0;
            remote(QStringLiteral("e.txt"), QStringLiteral("id-e"), 0, receipt_digest);
            break;
        }
        case Read::comparison:
            track(QStringLiteral("e.txt"), QStringLiteral("id-e"), QStringLiteral("0:1"));
            remote(QStringLiteral("e.txt"), QStringLiteral("id-e"), 0, empty_digest);
            break;
        case Read::relocation:
            track(QStringLiteral("gone.txt"), QStringLiteral("id-gone"), QStringLiteral("0:1"));
            remote(QStringLiteral("gone.txt"), QStringLiteral("id-gone"), 0, empty_digest);
            break;
        }
        ASSERT_FALSE(run().has_value());
        EXPECT_TRUE(pass->content_failures.isEmpty());
        if (c.read == Read::relocation) {
            EXPECT_EQ(node(QStringLiteral("e.txt")).content_sha256(), empty_digest);
            EXPECT_FALSE(node(QStringLiteral("e.txt")).content_hash_failed);
        } else {
            EXPECT_TRUE(pass->content_matches.contains(QStringLiteral("e.txt")));
        }
    }
}

// A local file that stands for a vault file under another name (a row or the vault node maps the
// vault path to a local one) is compared with that vault file, also in a folder where every
// other path is the same on both sides; taking the local name for the vault path missed it.
TEST_F(VaultSyncContentCompareTest, AFileMappedToAnotherLocalNameIsComparedWithItsVaultFile)
{
    struct Case
    {
        const char *name;
        bool row_maps;
        bool node_maps;
    };
    for (const Case &c : { Case { "the row maps it", true, false }, Case { "the vault node maps it", false, true },
             Case { "both map it", true, true } }) {
        SCOPED_TRACE(c.name);
        SetUp();
        tracked.clear();
        remote_nodes.clear();
        const QByteArray body = "0123456789";
        write(QStringLiteral("local-name.txt"), body);
        write(QStringLiteral("same.txt"), body);
        remote(QStringLiteral("Vault Name.txt"), QStringLiteral("id-mapped"), 10, sha256_hex(body));
        remote_nodes[QStringLiteral("Vault Name.txt")].local_relative_path
            = c.node_maps ? QStringLiteral("local-name.txt") : QString();
        remote(QStringLiteral("same.txt"), QStringLiteral("id-same"), 10, sha256_hex(body));
        track(QStringLiteral("same.txt"), QStringLiteral("id-same"), fingerprint(QStringLiteral("same.txt")));
        if (c.row_maps) {
            track(QStringLiteral("Vault Name.txt"), QStringLiteral("id-mapped"), QStringLiteral("10:1"));
            tracked.back().local_relative_path = QStringLiteral("local-name.txt");
        }
        ASSERT_FALSE(run());
        EXPECT_TRUE(pass->content_matches.contains(QStringLiteral("Vault Name.txt")));
        EXPECT_FALSE(hashed(QStringLiteral("local-name.txt")));
        EXPECT_FALSE(hashed(QStringLiteral("same.txt")));
        QDir(root_path).removeRecursively();
    }
}

} // namespace vault_sync_content_compare_test
