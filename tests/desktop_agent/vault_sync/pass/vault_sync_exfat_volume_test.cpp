// Whole passes of a root on a real exFAT volume mounted through FUSE: names fold there, the
// exclusive rename is answered "not supported" and names are limited to 255 characters. What
// the volume cannot hold is refused before anything is fetched, and no spelling of the control
// folder lets the Sync Trash leave the device.

#include "../vault_sync_synced_root.h"

#include "support/qt_gtest_printers.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync::testing {
namespace vault_sync_exfat_volume_test {

// Builds a small exFAT image, attaches and mounts it, and runs sync passes on a root inside it.
// ExfatMount does the system work step by step and records the first obstacle in skip_reason,
// which the fixture's SetUp turns into a skipped test, so a machine without the tools or rights
// does not fail. Each test seeds the vault through a peer, takes its context from exfat_context(),
// and runs the pass. It then judges the result by the specs and conditions returned and by what is
// left on disk.
constexpr unsigned long kFuseMagic = 0x65735546UL;

// A 64 MiB exFAT image on a loop device, mounted through FUSE; unmounted and detached again
// when it goes, whatever the test did.
class ExfatMount
{
public:
    // Stops at the first step that fails, leaving the reason in skip_reason; an empty skip_reason
    // means the volume is ready. The members set on the way tell the destructor how much there is
    // to undo.
    explicit ExfatMount(const QString &folder)
    {
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.exfat"));
        const QString mounter = QStandardPaths::findExecutable(QStringLiteral("mount.exfat-fuse"));
        losetup_ = QStandardPaths::findExecutable(QStringLiteral("losetup"));
        if (mkfs.isEmpty() || mounter.isEmpty() || losetup_.isEmpty()) {
            skip_reason
                = QStringLiteral("mkfs.exfat, mount.exfat-fuse or losetup is not installed");
            return;
        }
        // The device node is only tried and closed again, so a sandbox without FUSE is noticed
        // before an image is made or a loop device taken.
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            skip_reason = QStringLiteral("/dev/fuse cannot be opened here");
            return;
        }
        ::close(fuse);
        const QString image = folder + QStringLiteral("/exfat.img");
        mount_point = folder + QStringLiteral("/mnt");
        // This also creates the folder itself, which must exist before the image file can be
        // opened in it.
        QDir().mkpath(mount_point);
        {
            // The inner scope closes the file before mkfs.exfat works on it.
            QFile file(image);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(64 * 1024 * 1024)) {
                skip_reason = QStringLiteral("no room for the image");
                return;
            }
        }
        if (run(mkfs, { image }) != 0) {
            skip_reason = QStringLiteral("mkfs.exfat failed");
            return;
        }
        // Not done through run(), because the name of the device that losetup picked has to be
        // read from its output.
        QProcess attach;
        attach.start(losetup_, { QStringLiteral("--find"), QStringLiteral("--show"), image });
        if (!attach.waitForFinished(30000) || attach.exitCode() != 0) {
            skip_reason = QStringLiteral("no loop device can be attached here");
            return;
        }
        // Set only after a successful attach, so a non-empty name means there is a device to
        // detach. The output ends in a newline, which would otherwise become part of the name
        // handed to the mounter.
        device_ = QString::fromLocal8Bit(attach.readAllStandardOutput()).trimmed();
        if (run(mounter, { device_, mount_point }) != 0) {
            skip_reason = QStringLiteral("mount.exfat-fuse could not mount the loop device");
            return;
        }
        // Set before the check below, so a mount that turns out to be the wrong kind is still
        // unmounted.
        mounted_ = true;
        struct statfs info = {};
        // If nothing were mounted there, statfs would answer for the file system under the empty
        // folder, and the tests would run on that. The type field differs in width and sign
        // between architectures, hence the cut to 32 bits.
        if (::statfs(QFile::encodeName(mount_point).constData(), &info) != 0
            || (static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL) != kFuseMagic)
            skip_reason = QStringLiteral("the mount is not the FUSE volume");
    }

    ~ExfatMount()
    {
        // Unmounting comes before detaching, since the mounted volume still uses the loop device.
        // A plain umount fails while something holds the volume open; the lazy one then takes it
        // out of the tree at once.
        if (mounted_ && run(QStringLiteral("umount"), { mount_point }) != 0)
            run(QStringLiteral("umount"), { QStringLiteral("-l"), mount_point });
        if (!device_.isEmpty())
            run(losetup_, { QStringLiteral("-d"), device_ });
    }

    ExfatMount(const ExfatMount &) = delete;
    ExfatMount &operator=(const ExfatMount &) = delete;

    QString skip_reason;
    QString mount_point;

private:
    // Returns the exit code, or -1 when the program did not start, crashed or took longer than 30
    // seconds, so callers need only compare with 0.
    static int run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(30000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString losetup_;
    QString device_;
    bool mounted_ = false;
};

class VaultSyncExfatVolumeTest : public VaultSyncSyncedRootTest
{
protected:
    void SetUp() override
    {
        VaultSyncSyncedRootTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // asked for here.
        if (HasFatalFailure())
            return;
        mount = std::make_unique<ExfatMount>(dir.filePath(QStringLiteral("volume")));
        if (!mount->skip_reason.isEmpty())
            GTEST_SKIP() << mount->skip_reason.toStdString();
        root = mount->mount_point + QStringLiteral("/root");
        ASSERT_TRUE(QDir().mkpath(root));
    }

    // Runs after a skip too, and does nothing if no mount was made. The volume is gone before the
    // base fixture's dir, which holds the image and the mount point.
    void TearDown() override { mount.reset(); }

    // The pass asks the volume for its rules, as the engine's pass does.
    [[nodiscard]] VaultSyncWorkerContext exfat_context()
    {
        VaultSyncWorkerContext c = context();
        c.root.local_path = root;
        c.local_path_policy_override.reset();
        SqliteDesktopStateStore store(c.state_database_path);
        EXPECT_TRUE(store.open());
        // Saved after local_path is changed, so the stored root and the one in the context name
        // the same folder.
        EXPECT_TRUE(store.save_vault_sync_root(c.root));
        return c;
    }

    // A failed assertion here ends only this helper; the calling test goes on, with the failure
    // recorded.
    static void write(const QString &path, const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    [[nodiscard]] qsizetype download_requests()
    {
        qsizetype sent = 0;
        for (const devservice::DevRequest &request : host.service().requests())
            sent += request.path.contains(QLatin1String("download")) ? 1 : 0;
        return sent;
    }

    std::unique_ptr<ExfatMount> mount;
    QString root;
};

// The match is exact, case included, and is made on the vault's path, not the local one. The
// pointer refers into r.conditions, so r must outlive it; null means no condition has that path.
const DesktopVaultSyncCondition *condition_at(
    const VaultSyncWorkerResult &r, const QString &relative_path)
{
    for (const DesktopVaultSyncCondition &condition : r.conditions) {
        if (condition.relative_path == relative_path)
            return &condition;
    }
    return nullptr;
}

// Another device (or a hostile one) made a vault folder spelled like the control folder, and
// the control folder on this volume already carries that spelling: its Sync Trash is neither
// content to upload nor a place to download into.
TEST_F(VaultSyncExfatVolumeTest, NoSpellingOfTheControlFolderLetsTheSyncTrashLeaveTheDevice)
{
    // The premise of the test: on a volume that tells case apart, the two spellings would be two
    // folders.
    ASSERT_TRUE(local_path_policy_for_root(root).case_insensitive);
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> spelled
        = other.folder(vault.root_object_id, QStringLiteral(".VorlenFile-Sync"));
    ASSERT_TRUE(spelled) << other.last_error().toStdString();
    const std::optional<vault::testing::SeedObject> inner
        = other.folder(spelled->object_id, QStringLiteral("trash"));
    ASSERT_TRUE(inner) << other.last_error().toStdString();
    ASSERT_TRUE(other.file(inner->object_id, QStringLiteral("peer.txt"), "from the other device"));
    // Creates the control folder in the peer's mixed-case spelling before the pass first uses it.
    write(root + QStringLiteral("/.VorlenFile-Sync/trash/20260101-000000/deleted.txt"),
        "the user deleted this");
    ASSERT_TRUE(QFileInfo(root + QStringLiteral("/.vorlenfile-sync/trash")).isDir())
        << "one folder, two spellings";
    const VaultSyncWorkerContext c = exfat_context();
    host.service().clear_requests();

    const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    QStringList uploads;
    for (const VaultSyncUploadQueueSpec &spec : r.upload_specs)
        uploads.append(spec.relative_path);
    EXPECT_EQ(uploads, QStringList());
    EXPECT_EQ(r.local_files, 0) << "the Sync Trash is not listed";
    EXPECT_EQ(vault_writes(), QStringList());

    // The vault folder gets a name of its own beside the control folder.
    const QString moved = spelled->object_id + QStringLiteral("/trash");
    EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + moved).isDir());
    // The condition is found by its vault path but carries the renamed local one: with an object
    // id of "abc", .VorlenFile-Sync/trash/peer.txt becomes abc/trash/peer.txt.
    const DesktopVaultSyncCondition *peer_file
        = condition_at(r, QStringLiteral(".VorlenFile-Sync/trash/peer.txt"));
    ASSERT_NE(peer_file, nullptr);
    EXPECT_EQ(peer_file->local_relative_path, moved + QStringLiteral("/peer.txt"));
    for (const VaultSyncDownloadQueueSpec &spec : r.download_specs)
        EXPECT_FALSE(vault_sync_path_uses_control_root(root, spec.local_path))
            << spec.local_path.toStdString();
    // Walking from the lower-case spelling makes the collected paths start with it, whatever case
    // the disk holds.
    QDirIterator trash(root + QStringLiteral("/.vorlenfile-sync"), QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    QStringList in_control;
    while (trash.hasNext())
        in_control.append(trash.next().mid(root.size() + 1));
    EXPECT_EQ(in_control,
        QStringList { QStringLiteral(".vorlenfile-sync/trash/20260101-000000/deleted.txt") });
}

// Without the exclusive rename no download could be placed; a name of 300 characters could not
// be held at all. Each gets its condition, and two passes fetch nothing and queue nothing.
TEST_F(VaultSyncExfatVolumeTest, WhatTheVolumeCannotHoldOrPlaceIsNotFetchedOnAnyPass)
{
    VaultSyncPeer other = peer();
    // 300 characters plus ".txt" make 304, over the limit of 255.
    const QString long_name = QString(300, QLatin1Char('n')) + QStringLiteral(".txt");
    ASSERT_TRUE(other.file(vault.root_object_id, QStringLiteral("plain.txt"), "plain"));
    ASSERT_TRUE(other.file(vault.root_object_id, long_name, "long"))
        << other.last_error().toStdString();
    const VaultSyncWorkerContext c = exfat_context();
    // The second round reuses the state database the first one left, so a refusal must hold there
    // as well.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        host.service().clear_requests();
        const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        EXPECT_TRUE(r.download_specs.isEmpty());
        EXPECT_EQ(download_requests(), 0);
        const DesktopVaultSyncCondition *plain = condition_at(r, QStringLiteral("plain.txt"));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->reason, QStringLiteral("local-rename-unsupported"));
        EXPECT_EQ(
            plain->message, QStringLiteral("This folder's file system cannot place files safely."));
        const DesktopVaultSyncCondition *too_long = condition_at(r, long_name);
        ASSERT_NE(too_long, nullptr);
        // The rename limit applies to this file too, yet the name is the reason reported.
        EXPECT_EQ(too_long->reason, QStringLiteral("local-name-too-long"));
        EXPECT_EQ(
            too_long->message, QStringLiteral("This name is too long for the local file system."));
        // One for each file, and not added up over the rounds.
        EXPECT_EQ(r.skipped, 2);
    }
    const QStringList left
        = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, QStringList { QStringLiteral(".vorlenfile-sync") })
        << left.join(',').toStdString();
    EXPECT_TRUE(QDir(root + QStringLiteral("/.vorlenfile-sync"))
                    .entryList(QDir::Files | QDir::Hidden)
                    .isEmpty())
        << "the probe leaves nothing behind";
}

} // namespace vault_sync_exfat_volume_test
} // namespace vorlen::desktop::vault_sync::testing
