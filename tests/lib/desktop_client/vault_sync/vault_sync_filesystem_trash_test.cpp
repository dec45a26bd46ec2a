#include "vault_sync_filesystem_test_support.h"

#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "support/scoped_permission_checks.h"

#include <QRegularExpression>

#include <cerrno>

#include <unistd.h>

namespace vault_sync_filesystem_trash_test {

using namespace vorlen::desktop::vault_sync;
using vault_sync_filesystem_test::Descriptor;
using vault_sync_filesystem_test::device_of;
using vault_sync_filesystem_test::failing_renames;
using vault_sync_filesystem_test::move_behind_our_back;
using vault_sync_filesystem_test::ScopedRenameScript;

namespace {

const QString kStamp = QStringLiteral("20260102-030405");
const QString kUnsafeSource
    = QStringLiteral("Vault Sync refused an unsafe local sync trash source.");
const QString kUnsafeDestination
    = QStringLiteral("Vault Sync refused an unsafe sync trash destination.");
const QString kCancelled
    = QStringLiteral("The sync trash operation was cancelled before the local item moved.");
const QString kSameVolume
    = QStringLiteral("The local item and sync trash are not on the same volume.");

QString other_file_system(const std::string &param)
{
    return param == "shm" ? QStringLiteral(VF_VAULT_SYNC_FS_SCRATCH) : QStringLiteral("/dev/shm");
}

} // namespace

class VaultSyncTrashMoveTest : public vault_sync_filesystem_test::VaultSyncFolderTest
{
protected:
    QString target(const QString &relative) const
    {
        return trash(kStamp + QLatin1Char('/') + relative);
    }

    VaultSyncFileTrashOutcome trash_file(const QString &relative,
        const VaultSyncCancelPredicate &cancel = {}, const QByteArray &device = {},
        const std::optional<VaultSyncNativePathIdentity> &source_identity = std::nullopt)
    {
        return vault_sync_atomic_trash_local_file(root_, path(relative), target(relative), cancel,
            device, std::nullopt, source_identity, {});
    }
    VaultSyncTreeTrashOutcome trash_tree(const QString &relative)
    {
        return vault_sync_atomic_trash_local_tree(
            root_, path(relative), target(relative), {}, {}, std::nullopt, std::nullopt, {});
    }
};

TEST_P(VaultSyncTrashMoveTest, FileMovesToItsTrashTargetWithItsIdentity)
{
    write(QStringLiteral("docs/a/report.txt"), "report");
    const auto before = ledger();
    const auto source_identity = identity(QStringLiteral("docs/a/report.txt"));
    const auto outcome
        = vault_sync_atomic_trash_local_file(root_, path(QStringLiteral("docs/a/report.txt")),
            target(QStringLiteral("docs/a/report.txt")), {}, vault_sync_storage_device_id(root_),
            vault_sync_native_path_identity(root_), source_identity, {});
    EXPECT_TRUE(outcome.moved) << outcome.message.toStdString();
    EXPECT_FALSE(outcome.already_absent);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_TRUE(outcome.message.isEmpty());
    EXPECT_EQ(outcome.native_error_code, 0);
    EXPECT_EQ(outcome.trash_path, target(QStringLiteral("docs/a/report.txt")));
    EXPECT_EQ(outcome.trashed_identity, source_identity);
    EXPECT_FALSE(exists(QStringLiteral("docs/a/report.txt")));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("docs/a"))).isDir()) << "only the file moves";
    EXPECT_EQ(read(QStringLiteral(".vorlenfile-sync/trash/") + kStamp
                  + QStringLiteral("/docs/a/report.txt")),
        QByteArray("report"));
    EXPECT_EQ(ledger(), before);
}

TEST_P(VaultSyncTrashMoveTest, TreeMovesWholeAndCountsOneFolder)
{
    write(QStringLiteral("photos/2024/a.jpg"), "a");
    write(QStringLiteral("photos/2024/b.jpg"), "b");
    const auto before = ledger();
    const auto outcome = trash_tree(QStringLiteral("photos"));
    EXPECT_TRUE(outcome.moved) << outcome.message.toStdString();
    EXPECT_EQ(outcome.directories, 1);
    EXPECT_EQ(outcome.files, 0);
    EXPECT_FALSE(exists(QStringLiteral("photos")));
    EXPECT_EQ(read(QStringLiteral(".vorlenfile-sync/trash/") + kStamp
                  + QStringLiteral("/photos/2024/b.jpg")),
        QByteArray("b"));
    EXPECT_EQ(ledger(), before);
}

TEST_P(VaultSyncTrashMoveTest, TakenDestinationMovesIntoAFreshBatchFolder)
{
    write(QStringLiteral("a/b.txt"), "new");
    write(QStringLiteral(".vorlenfile-sync/trash/") + kStamp + QStringLiteral("/a/b.txt"),
        "trashed before");
    const auto before = ledger();
    const auto outcome = trash_file(QStringLiteral("a/b.txt"));
    ASSERT_TRUE(outcome.moved) << outcome.message.toStdString();
    const QRegularExpression fresh(
        QStringLiteral(
            "^%1/%2-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/a/b\\.txt$")
            .arg(QRegularExpression::escape(trash(QString()).chopped(1)), kStamp));
    EXPECT_TRUE(fresh.match(outcome.trash_path).hasMatch()) << outcome.trash_path.toStdString();
    QFile moved(outcome.trash_path);
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("new"));
    EXPECT_EQ(read(QStringLiteral(".vorlenfile-sync/trash/") + kStamp + QStringLiteral("/a/b.txt")),
        QByteArray("trashed before"));
    EXPECT_EQ(ledger(), before);

    EXPECT_TRUE(
        vault_sync_fresh_batch_trash_path(trash(QStringLiteral("S")), trash(QString())).isEmpty());
    EXPECT_TRUE(vault_sync_fresh_batch_trash_path(path(QStringLiteral("a/b.txt")), trash(QString()))
                    .isEmpty());
    EXPECT_TRUE(
        vault_sync_fresh_batch_trash_path(target(QStringLiteral("x")), QString()).isEmpty());
    EXPECT_TRUE(vault_sync_fresh_batch_trash_path(trash(QString()), trash(QString())).isEmpty());
    EXPECT_NE(vault_sync_fresh_batch_trash_path(target(QStringLiteral("x")), trash(QString())),
        vault_sync_fresh_batch_trash_path(target(QStringLiteral("x")), trash(QString())));
}

TEST_P(VaultSyncTrashMoveTest, ThirtyThreeTakenDestinationsEndTheMove)
{
    write(QStringLiteral("a/b.txt"), "content");
    const auto before = ledger();
    QList<QByteArray> destinations;
    VaultSyncNativeRenameScript script;
    script.before_rename = [&](const VaultSyncNativeRenameCall &call) {
        destinations.append(call.destination_name);
        return EEXIST;
    };
    const ScopedRenameScript scripted(script);
    const auto outcome = trash_file(QStringLiteral("a/b.txt"));
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.message,
        QStringLiteral("Could not choose an unoccupied sync trash destination after 32 retries."));
    EXPECT_EQ(outcome.native_error_code,
        static_cast<int>(VaultSyncNoReplaceRenameStatus::DestinationExists));
    EXPECT_EQ(destinations.size(), 33);
    EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("content"));
    // The plain stamp folder and 32 fresh ones, each left empty.
    const QStringList batches = QDir(trash(QString())).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(batches.size(), 33);
    EXPECT_EQ(ledger(), before);
}

TEST_P(VaultSyncTrashMoveTest, CancelBeforeTheRenameLeavesTheSource)
{
    write(QStringLiteral("a/b.txt"), "content");
    const auto before = ledger();
    int renames = 0;
    VaultSyncNativeRenameScript script;
    script.before_rename = [&](const VaultSyncNativeRenameCall &) {
        ++renames;
        return 0;
    };
    const ScopedRenameScript scripted(script);
    for (const int cancel_at : { 1, 2 }) {
        SCOPED_TRACE(cancel_at);
        int asked = 0;
        const auto outcome
            = trash_file(QStringLiteral("a/b.txt"), [&] { return ++asked >= cancel_at; });
        EXPECT_FALSE(outcome.moved);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_EQ(outcome.message, kCancelled);
        EXPECT_EQ(asked, cancel_at);
        EXPECT_EQ(renames, 0);
        EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("content"));
    }
    EXPECT_FALSE(
        exists(QStringLiteral(".vorlenfile-sync/trash/") + kStamp + QStringLiteral("/a/b.txt")));
    EXPECT_EQ(ledger(), before);
}

TEST_P(VaultSyncTrashMoveTest, AnAbsentSourceIsAlreadyDone)
{
    mkdir(QStringLiteral("a"));
    const auto file = trash_file(QStringLiteral("a/gone.txt"));
    EXPECT_TRUE(file.moved);
    EXPECT_TRUE(file.already_absent);
    EXPECT_TRUE(file.message.isEmpty());
    EXPECT_TRUE(file.trash_path.isEmpty());
    const auto tree = trash_tree(QStringLiteral("missing-parent/folder"));
    EXPECT_TRUE(tree.moved);
    EXPECT_TRUE(tree.already_absent);
    EXPECT_EQ(tree.files, 0);
    EXPECT_EQ(tree.directories, 0);
    EXPECT_FALSE(exists(QStringLiteral(".vorlenfile-sync"))) << "nothing is prepared for nothing";
}

TEST_P(VaultSyncTrashMoveTest, SourcesThatAreNotRealItemsOfTheKindAreRefused)
{
    write(QStringLiteral("file.txt"), "file");
    write(QStringLiteral("folder/inner.txt"), "inner");
    write(QStringLiteral(".vorlenfile-sync/trash/old/x.txt"), "old");
    write(QStringLiteral(".VorlenFile-Sync/y.txt"), "y");
    link(QStringLiteral("file.txt"), QStringLiteral("link.txt"));
    link(path(QStringLiteral("folder")), QStringLiteral("linked"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo"))).constData(), 0600), 0);
    const QString outside = scratch_path_ + QStringLiteral("/outside.txt");
    QFile outside_file(outside);
    ASSERT_TRUE(outside_file.open(QIODevice::WriteOnly));
    outside_file.close();
    const auto before = ledger();
    const QString not_file = QStringLiteral("The local trash source is not a regular file.");
    const QString not_folder = QStringLiteral("The local trash source is not a directory.");
    const QString linked
        = QStringLiteral("Vault Sync refused to follow a linked local trash source.");
    struct Case
    {
        QString source;
        VaultSyncTrashSourceKind kind;
        QString message;
    };
    const auto File = VaultSyncTrashSourceKind::File;
    const auto Tree = VaultSyncTrashSourceKind::Tree;
    const Case cases[] = {
        { path(QStringLiteral("link.txt")), File, linked },
        { path(QStringLiteral("linked")), Tree, linked },
        { path(QStringLiteral("linked/inner.txt")), File, linked },
        { path(QStringLiteral(".vorlenfile-sync/trash/old/x.txt")), File, kUnsafeSource },
        { path(QStringLiteral(".VorlenFile-Sync/y.txt")), File, kUnsafeSource },
        { path(QStringLiteral(".vorlenfile-sync")), Tree, kUnsafeSource },
        { root_, Tree, kUnsafeSource },
        { root_ + QStringLiteral("/"), Tree, kUnsafeSource },
        { outside, File, kUnsafeSource },
        { root_ + QStringLiteral("/folder/../../outside.txt"), File, kUnsafeSource },
        { path(QStringLiteral("file.txt")) + QChar(u'\0'), File, kUnsafeSource },
        { path(QStringLiteral("folder")), File, not_file },
        { path(QStringLiteral("fifo")), File, not_file },
        { path(QStringLiteral("file.txt")), Tree, not_folder },
        { path(QStringLiteral("fifo")), Tree, not_folder },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        bool missing = true;
        QString error;
        EXPECT_FALSE(vault_sync_validate_trash_source(root_, c.source, c.kind, &missing, &error));
        EXPECT_FALSE(missing);
        EXPECT_EQ(error, c.message);
        const QString relative = QDir(root_).relativeFilePath(c.source);
        const QString trash_target = target(QStringLiteral("x/") + QFileInfo(c.source).fileName());
        const VaultSyncFileTrashOutcome outcome = c.kind == File
            ? vault_sync_atomic_trash_local_file(
                root_, c.source, trash_target, {}, {}, std::nullopt, std::nullopt, {})
            : vault_sync_atomic_trash_local_tree(
                root_, c.source, trash_target, {}, {}, std::nullopt, std::nullopt, {});
        EXPECT_FALSE(outcome.moved);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.native_error_code, 0) << "refused before any rename";
        EXPECT_FALSE(exists(QStringLiteral(".vorlenfile-sync/trash/") + kStamp))
            << relative.toStdString();
    }
    // A file where the path needs a folder is the kind's refusal too.
    QString error;
    EXPECT_FALSE(vault_sync_validate_trash_source(root_, path(QStringLiteral("file.txt/below")),
        VaultSyncTrashSourceKind::File, nullptr, &error));
    EXPECT_EQ(error, not_file);
    EXPECT_EQ(ledger(), before);

    const QString root_link = scratch_path_ + QStringLiteral("/rootlink");
    ASSERT_EQ(
        ::symlink(QFile::encodeName(root_).constData(), QFile::encodeName(root_link).constData()),
        0);
    for (const QString &bad_root : { root_link, scratch_path_ + QStringLiteral("/missing"),
             path(QStringLiteral("file.txt")) }) {
        SCOPED_TRACE(bad_root.toStdString());
        const auto outcome
            = vault_sync_atomic_trash_local_file(bad_root, bad_root + QStringLiteral("/file.txt"),
                vault_sync_trash_root_path(bad_root) + QStringLiteral("/S/file.txt"), {}, {},
                std::nullopt, std::nullopt, {});
        EXPECT_EQ(outcome.message,
            QStringLiteral("The local sync folder is not a real, readable, ready directory."));
    }
    EXPECT_EQ(read(QStringLiteral("file.txt")), QByteArray("file"));
}

TEST_P(VaultSyncTrashMoveTest, DestinationsOutsideTheTrashAreRefusedBeforeAnythingIsMade)
{
    write(QStringLiteral("a/b.txt"), "content");
    const auto before = ledger();
    const QString cases[] = {
        trash(QString()),
        trash(QString()).chopped(1),
        path(QStringLiteral(".vorlenfile-sync/elsewhere/b.txt")),
        path(QStringLiteral("a/c.txt")),
        scratch_path_ + QStringLiteral("/outside/b.txt"),
        trash(QStringLiteral("S/../../b.txt")),
        trash(QStringLiteral("S/b.txt")) + QChar(u'\0'),
    };
    for (const QString &destination : cases) {
        SCOPED_TRACE(destination.toStdString());
        const auto file = vault_sync_atomic_trash_local_file(root_, path(QStringLiteral("a/b.txt")),
            destination, {}, {}, std::nullopt, std::nullopt, {});
        EXPECT_FALSE(file.moved);
        EXPECT_EQ(file.message, kUnsafeDestination);
        const auto tree = vault_sync_atomic_trash_local_tree(
            root_, path(QStringLiteral("a")), destination, {}, {}, std::nullopt, std::nullopt, {});
        EXPECT_EQ(tree.message, kUnsafeDestination);
        EXPECT_EQ(tree.directories, 0);
    }
    EXPECT_FALSE(exists(QStringLiteral(".vorlenfile-sync")));
    EXPECT_FALSE(QFileInfo::exists(scratch_path_ + QStringLiteral("/outside")));
    EXPECT_EQ(ledger(), before);
}

TEST_P(VaultSyncTrashMoveTest, ASourceReplacedSinceTheScanStays)
{
    write(QStringLiteral("a/b.txt"), "scanned");
    const auto scanned = identity(QStringLiteral("a/b.txt"));
    move_behind_our_back(path(QStringLiteral("a/b.txt")), path(QStringLiteral("aside.txt")));
    write(QStringLiteral("a/b.txt"), "replacement");
    const auto before = ledger();
    const auto outcome = trash_file(QStringLiteral("a/b.txt"), {}, {}, scanned);
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(
        outcome.message, QStringLiteral("The local item changed after Vault Sync scanned it."));
    EXPECT_EQ(outcome.native_error_code, static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed));
    EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("replacement"));
    EXPECT_EQ(ledger(), before);

    // The root's own identity is checked as well.
    const auto wrong_root = vault_sync_atomic_trash_local_file(root_,
        path(QStringLiteral("a/b.txt")), target(QStringLiteral("a/b.txt")), {}, {},
        identity(QStringLiteral("a")), std::nullopt, {});
    EXPECT_EQ(wrong_root.message,
        QStringLiteral("The local sync folder changed before the item could move to sync trash."));
    EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("replacement"));
}

TEST_P(VaultSyncTrashMoveTest, VolumeAndRenameFailuresGetTheirOwnSentences)
{
    write(QStringLiteral("a/b.txt"), "content");
    const auto before = ledger();
    struct Case
    {
        int error_number;
        VaultSyncNoReplaceRenameStatus status;
        QString message;
    };
    const Case cases[] = {
        { EXDEV, VaultSyncNoReplaceRenameStatus::CrossDevice, kSameVolume },
        { EINVAL, VaultSyncNoReplaceRenameStatus::Unsupported,
            QStringLiteral("A parent-bound atomic no-replace rename is unavailable for this sync "
                           "trash operation.") },
        { EOPNOTSUPP, VaultSyncNoReplaceRenameStatus::Unsupported,
            QStringLiteral("A parent-bound atomic no-replace rename is unavailable for this sync "
                           "trash operation.") },
        { EACCES, VaultSyncNoReplaceRenameStatus::Failed,
            QStringLiteral("Vault Sync could not atomically move the local item to sync trash.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error_number);
        int calls = 0;
        const ScopedRenameScript scripted(failing_renames(c.error_number, &calls));
        const auto outcome = trash_file(QStringLiteral("a/b.txt"));
        EXPECT_FALSE(outcome.moved);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.native_error_code, static_cast<int>(c.status));
        EXPECT_EQ(
            outcome.native_error.toStdString(), std::string(::strerrordesc_np(c.error_number)));
        EXPECT_EQ(calls, 1) << "no fallback and no other destination";
        EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("content"));
    }
    EXPECT_EQ(ledger(), before);

    // An expected device that is not the root's own is a changed device.
    const auto changed = trash_file(QStringLiteral("a/b.txt"), {}, "0:4242");
    EXPECT_EQ(changed.message,
        QStringLiteral("The local item or sync trash changed storage devices before the move."));
    EXPECT_EQ(
        changed.native_error_code, static_cast<int>(VaultSyncNoReplaceRenameStatus::CrossDevice));
    const QString other = other_file_system(GetParam());
    if (device_of(other) != device_of(root_)) {
        const auto elsewhere
            = trash_file(QStringLiteral("a/b.txt"), {}, vault_sync_storage_device_id(other));
        EXPECT_EQ(elsewhere.message, changed.message);
    }
    EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("content"));
}

TEST_P(VaultSyncTrashMoveTest, AReversedMoveReportsTheRestoredSource)
{
    write(QStringLiteral("a/b.txt"), "content");
    const QString away = scratch_path_ + QStringLiteral("/root-away");
    VaultSyncNativeRenameScript script;
    script.after_rename = [&](const VaultSyncNativeRenameCall &call) {
        if (call.index == 0)
            move_behind_our_back(root_, away);
    };
    script.before_rename = [&](const VaultSyncNativeRenameCall &call) {
        if (call.index == 1)
            move_behind_our_back(away, root_);
        return 0;
    };
    const ScopedRenameScript scripted(script);
    const auto before = ledger();
    const auto outcome = trash_file(QStringLiteral("a/b.txt"));
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.message,
        QStringLiteral(
            "A bound filesystem path changed during the rename. The source was restored."));
    EXPECT_EQ(outcome.native_error_code, static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed));
    EXPECT_EQ(read(QStringLiteral("a/b.txt")), QByteArray("content"));
    EXPECT_FALSE(
        exists(QStringLiteral(".vorlenfile-sync/trash/") + kStamp + QStringLiteral("/a/b.txt")));
    EXPECT_EQ(ledger(), before);
}

// A folder this process may not search hides whether the source is there: that is no answer,
// and taking it for "already gone" would drop the row of a file that is still on disk.
TEST_P(VaultSyncTrashMoveTest, ASourceBehindAFolderThatCannotBeSearchedIsNotTakenForGone)
{
    write(QStringLiteral("locked/f.txt"), "still here");
    write(QStringLiteral("locked/tree/g.txt"), "also here");
    const auto before = ledger();
    const QString locked = path(QStringLiteral("locked"));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    struct Case
    {
        const char *relative;
        VaultSyncTrashSourceKind kind;
    };
    const Case cases[] = {
        { "locked/f.txt", VaultSyncTrashSourceKind::File },
        { "locked/tree", VaultSyncTrashSourceKind::Tree },
        { "locked/tree/g.txt", VaultSyncTrashSourceKind::File },
    };
    const QString expected = QStringLiteral(
        "Vault Sync could not safely inspect a local trash source component: Permission denied");
    {
        const vf::test_support::ScopedPermissionChecks unprivileged;
        if (!unprivileged.active()) {
            ::chmod(QFile::encodeName(locked).constData(), 0700);
            GTEST_SKIP() << "the thread's capabilities cannot be lowered here";
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.relative);
            const QString source = path(QString::fromLatin1(c.relative));
            bool missing = true;
            QString error;
            EXPECT_FALSE(vault_sync_validate_trash_source(root_, source, c.kind, &missing, &error));
            EXPECT_FALSE(missing);
            EXPECT_EQ(error, expected);
            const VaultSyncFileTrashOutcome outcome = c.kind == VaultSyncTrashSourceKind::File
                ? vault_sync_atomic_trash_local_file(root_, source,
                    target(QString::fromLatin1(c.relative)), {}, {}, std::nullopt, std::nullopt, {})
                : vault_sync_atomic_trash_local_tree(root_, source,
                    target(QString::fromLatin1(c.relative)), {}, {}, std::nullopt, std::nullopt,
                    {});
            EXPECT_FALSE(outcome.moved);
            EXPECT_FALSE(outcome.already_absent);
            EXPECT_EQ(outcome.message, expected);
        }
    }
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0700), 0);
    EXPECT_EQ(read(QStringLiteral("locked/f.txt")), QByteArray("still here"));
    EXPECT_EQ(read(QStringLiteral("locked/tree/g.txt")), QByteArray("also here"));
    EXPECT_EQ(ledger(), before);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VaultSyncTrashMoveTest, ::testing::Values("shm", "build"),
    vault_sync_filesystem_test::scratch_name);

} // namespace vault_sync_filesystem_trash_test
