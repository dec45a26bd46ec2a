// Two devices on one account and one vault, as in the change-pair matrix, with the programs
// users run in a synchronised folder doing the changes on A: git, rsync, tar, an editor's saves,
// mv. Each save by rename hands the file system's freed inode numbers to new files, and each
// program may run while a pass scans. After every step both folders are equal outside the
// control folder (once Vault Trash is emptied of what the step deleted), one more pass on each
// device plans nothing, not even a skip, and every version the step left is found again.

#include "vault_sync_two_devices.h"

#include "crypto_hash/digest.h"
#include "support/qt_gtest_printers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

#include <algorithm>

namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_programs_test {

// Enough for a program over a few thousand files on a loaded machine; a hang fails the step.
constexpr int kProgramMs = 120000;

// A few hundred files show each program's way of writing (renames over files, freed inode
// numbers taken again at once, many new files in many folders); thousands more would only be
// more transfers on CI's two cores.
constexpr int kGitFiles = 100;
constexpr int kRsyncFiles = 200;
constexpr int kTarFiles = 500;
constexpr int kMovedFiles = 200;

class VaultSyncTwoDevicesProgramsTest : public TwoDevicesTest
{
protected:
    // Hundreds of files are hundreds of transfers: on two loaded cores a pass's queue takes
    // minutes to empty.
    VaultSyncTwoDevicesProgramsTest() { settle_ms = 4 * kSettleMs; }

    // Runs a real program in `folder`, with a home of its own so no user setting reaches it.
    bool run(const QString &folder, const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QDir().mkpath(dir.filePath(QStringLiteral("home")));
        process.start(program, arguments);
        const bool ended = process.waitForFinished(kProgramMs);
        if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            ADD_FAILURE() << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString()
                          << " failed: " << process.readAll().toStdString();
            return false;
        }
        return true;
    }

    bool git(const QStringList &arguments)
    {
        return run(a.folder + QStringLiteral("/repo"), QStringLiteral("git"),
                   QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Ada"), QStringLiteral("-c"),
                               QStringLiteral("user.email=ada@example.invalid"), QStringLiteral("-c"),
                               QStringLiteral("gc.auto=0")}
                       + arguments);
    }

    // Every file A's folder holds now is a version the step made: the ledger takes it.
    void observe(Ledger &ledger, const QString &step)
    {
        for (const auto &[path, digest] : view_of(a.folder).current) {
            if (digest != "-")
                ledger.observe(step + QLatin1Char(':') + path, digest, QFileInfo(a.folder + QLatin1Char('/') + path).size());
        }
    }

    // The step's end: both devices in step, Vault Trash emptied of what the step deleted, both
    // folders equal, one more pass planning nothing at all, and each version the test or a
    // program left is somewhere, unless it was only in Vault Trash when that was emptied.
    void expect_in_step(const Ledger &ledger, const char *step)
    {
        SCOPED_TRACE(step);
        ASSERT_TRUE(converge());
        const Whereabouts held = whereabouts(ledger);
        if (empty_vault_trash() > 0) {
            ASSERT_TRUE(converge());
        }
        expect_equal_folders();
        QStringList nowhere;
        const Whereabouts found = whereabouts(ledger);
        for (const Ledger::Version &v : ledger.versions()) {
            if (found.of(v.label).isEmpty() && held.of(v.label) != QStringList{QStringLiteral("Vault Trash")})
                nowhere.append(v.label);
        }
        EXPECT_EQ(nowhere, QStringList()) << "silently overwritten or lost";
        expect_steady(false);
    }

    // What a device's file is: its inode, to tell a file moved in place from one written anew.
    static ino_t inode_of(const QString &path)
    {
        struct stat status {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
    }

    // What the device's passes compared by content from its `from`th phase line on, as
    // "candidates=N matches=N" of each pass that compared any; `from` moves past the last line.
    static QStringList compared_since(Device &device, std::size_t &from)
    {
        const std::vector<vf::test_support::VaultSyncPhase> phases
            = vf::test_support::vault_sync_phases(device.process().fixture().log_bytes(), device.root_id);
        QStringList compared;
        for (std::size_t i = from; i < phases.size(); ++i) {
            if (phases[i].phase == QLatin1String("content_compare")
                && !phases[i].detail.startsWith(QLatin1String("candidates=0 ")))
                compared.append(phases[i].detail.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ')
                                + phases[i].detail.section(QLatin1Char(' '), 2, 2));
        }
        from = phases.size();
        return compared;
    }

    QByteArray digest_at(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? vf::test_support::sha256_of(file.readAll()).toHex() : QByteArray();
    }
};

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Two files swap names through a third; the file system keeps each inode, so each tracked path
// holds the other tracked file. The first pass holds the swap back, the next uploads each file
// at its own path: no skip stays, and each device ends with the swapped contents.
TEST_F(VaultSyncTwoDevicesProgramsTest, SwappedNamesEndInStepInsteadOfBeingSkippedForGood)
{
    watch_current_status();
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/sw/a.txt"), QStringLiteral("a"))
               && ledger.write(root + QStringLiteral("/sw/b.txt"), QStringLiteral("b"));
    }));
    ASSERT_TRUE(converge());
    ASSERT_TRUE(run(a.folder + QStringLiteral("/sw"), QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("mv a.txt t.tmp && mv b.txt a.txt && mv t.tmp b.txt")}));
    expect_in_step(ledger, "swapped");
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/sw/a.txt")), ledger.version(QStringLiteral("b"))->sha256_hex);
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/sw/b.txt")), ledger.version(QStringLiteral("a"))->sha256_hex);
}

// A folder and a file swap names through a third: each tracked path holds the other's entry, of
// the other kind. Moves that each needed the other's place were planned and skipped, both items
// then went to Vault Trash, and neither new entry went up while B kept the old layout. Now the
// swap is held back once, then each entry goes up at its own path as a new item, and B's
// unchanged copies of the trashed items give way to them.
TEST_F(VaultSyncTwoDevicesProgramsTest, AFolderSwappedWithAFileEndsInStepWithNothingLost)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/sw/d/one.txt"), QStringLiteral("one"))
               && ledger.write(root + QStringLiteral("/sw/d/two.txt"), QStringLiteral("two"))
               && ledger.write(root + QStringLiteral("/sw/f.txt"), QStringLiteral("f"));
    }));
    ASSERT_TRUE(converge());
    const std::size_t plans_before = a.plans().size();
    ASSERT_TRUE(run(a.folder + QStringLiteral("/sw"), QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("mv d t && mv f.txt d && mv t f.txt")}));
    ASSERT_TRUE(converge());
    // No move was planned that needed the other item's place.
    const std::vector<PlanCounts> planned = a.plans();
    for (std::size_t i = plans_before; i < planned.size(); ++i)
        EXPECT_EQ(plan_changes(planned[i]).filter(QStringLiteral("remote_moves=")), QStringList()) << i;
    for (Device *device : {&a, &b}) {
        SCOPED_TRACE(device->name.toStdString());
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/sw/d")), ledger.version(QStringLiteral("f"))->sha256_hex);
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/sw/f.txt/one.txt")), ledger.version(QStringLiteral("one"))->sha256_hex);
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/sw/f.txt/two.txt")), ledger.version(QStringLiteral("two"))->sha256_hex);
    }
    expect_in_step(ledger, "swapped");
}

// An empty file reaches the other device and leaves no skip behind; its folder renamed on A is
// renamed on B, the empty file moved with it, not downloaded again nor put in B's Sync Trash.
TEST_F(VaultSyncTwoDevicesProgramsTest, AnEmptyFileSyncsWithoutASkipAndMovesWithItsFolder)
{
    watch_current_status();
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/e/leer.txt"), QStringLiteral("empty"), QByteArray())
               && ledger.write(root + QStringLiteral("/e/full.txt"), QStringLiteral("full"));
    }));
    expect_in_step(ledger, "created");
    ASSERT_EQ(QFileInfo(b.folder + QStringLiteral("/e/leer.txt")).size(), 0);
    const ino_t on_b = inode_of(b.folder + QStringLiteral("/e/leer.txt"));
    ASSERT_NE(on_b, ino_t(0));

    ASSERT_TRUE(rename_path(a.folder + QStringLiteral("/e"), a.folder + QStringLiteral("/e2")));
    expect_in_step(ledger, "folder renamed");
    EXPECT_EQ(inode_of(b.folder + QStringLiteral("/e2/leer.txt")), on_b);
    EXPECT_EQ(view_of(b.folder).kept.count(QStringLiteral(".vorlenfile-sync/trash/e/leer.txt")), 0u);
    for (const auto &[path, digest] : view_of(b.folder).kept)
        EXPECT_FALSE(path.contains(QLatin1String("leer.txt"))) << path.toStdString();
}

// A repository in the folder: git writes its index and HEAD anew and renames them over the old
// ones, and the new files get each other's freed inode numbers. Every checkout reaches the other
// device whole, its .git folder included.
TEST_F(VaultSyncTwoDevicesProgramsTest, AGitRepositoryCommittedAndCheckedOutBackAndForthStaysEqual)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) { return QDir().mkpath(root + QStringLiteral("/repo")); }));
    ASSERT_TRUE(git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));
    for (int i = 0; i < kGitFiles; ++i)
        ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/repo/src/f%1.txt").arg(i), QStringLiteral("main-%1").arg(i)));
    ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
    ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")}));
    observe(ledger, QStringLiteral("committed"));
    expect_in_step(ledger, "committed");

    ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("feature")}));
    for (int i = 0; i < kGitFiles; i += 5)
        ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/repo/src/f%1.txt").arg(i), QStringLiteral("feature-%1").arg(i)));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/repo/src/only-on-feature.txt"), QStringLiteral("feature-new")));
    ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
    ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("second")}));
    observe(ledger, QStringLiteral("feature"));
    expect_in_step(ledger, "feature committed");

    for (const char *branch : {"main", "feature", "main"}) {
        ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QString::fromLatin1(branch)}));
        observe(ledger, QString::fromLatin1(branch));
        expect_in_step(ledger, branch);
    }
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/repo/src/f0.txt")), ledger.version(QStringLiteral("main-0"))->sha256_hex);
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/repo/src/only-on-feature.txt")));
    EXPECT_TRUE(QFileInfo(b.folder + QStringLiteral("/repo/.git/HEAD")).isFile());
}

// A checkout that takes files away while their first uploads wait for a lane: each lane's upload
// is held at its prepare while the ones behind it wait, and the checkout back removes the files
// they were to read. Those are planned again as gone, not failed: A says nothing is wrong, and
// both devices end with the branch the folder is on.
TEST_F(VaultSyncTwoDevicesProgramsTest, ACheckoutThatRemovesFilesWaitingForTheirUploadsLeavesNoFailure)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) { return QDir().mkpath(root + QStringLiteral("/repo")); }));
    ASSERT_TRUE(git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")}));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/repo/base.txt"), QStringLiteral("base")));
    ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
    ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("base")}));
    ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("many")}));
    for (int i = 0; i < kGitFiles; ++i) {
        ASSERT_TRUE(write_file(a.folder + QStringLiteral("/repo/many/f%1.txt").arg(i),
                               QStringLiteral("on the branch %1\n").arg(i).toUtf8()));
    }
    ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
    ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("many")}));
    ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
    observe(ledger, QStringLiteral("main"));
    expect_in_step(ledger, "main");

    const QString prepare = QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault.vault_id);
    const auto prepares = [&] {
        int count = 0;
        for (const devservice::DevRequest &request : host.service().requests())
            count += request.method == "POST" && request.path == prepare;
        return count;
    };
    devservice::DevFault held;
    held.hold_reply = true;
    for (int i = 0; i < kGitFiles; ++i)
        host.service().queue_fault(prepare, held);
    host.service().clear_requests();
    ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("many")}));
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.now"))) << last_refusal();
    // Every upload that started sent its prepare but for those waiting behind another on a busy
    // lane: more started than asked, and those have not opened their files yet.
    int started = 0;
    int asked = 0;
    ASSERT_TRUE(a.process().wait_for(
        [&] {
            asked = prepares();
            started = static_cast<int>(a.process().fixture().log_bytes().count("desktop_agent vault upload_started"));
            return asked >= 1 && started > asked;
        },
        kSettleMs))
        << "started " << started << " asked " << asked << "\n" << a.log_tail();
    ASSERT_TRUE(git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")}));
    host.service().clear_faults(prepare);
    host.service().release_held();

    observe(ledger, QStringLiteral("main again"));
    expect_in_step(ledger, "main again");
    QStringList shown;
    for (const DesktopVaultSyncCondition &condition : a.agent->conditions(a.root_id))
        shown.append(condition.relative_path + QStringLiteral(": ") + condition.message);
    EXPECT_EQ(shown, QStringList());
    EXPECT_EQ(a.sync().value(QStringLiteral("status_text")).toString(), QString::fromLatin1(kCurrentText));
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/repo/many")));
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/repo/base.txt")), ledger.version(QStringLiteral("base"))->sha256_hex);
}

// A file removed while its upload's finalization is answered: the vault holds the version it
// read, and the device records it as any finished upload, so the removal goes to Vault Trash at
// the next pass. The upload used to end stopped there ("changed") with no row of that version,
// and the next pass took the vault's file for a new one and brought it back down.
TEST_F(VaultSyncTwoDevicesProgramsTest, AFileRemovedWhileItsUploadIsFinalizedStaysRemoved)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) { return ledger.write(root + QStringLiteral("/d/kept.txt"), QStringLiteral("kept")); }));
    ASSERT_TRUE(converge());
    const QString finalize = QStringLiteral("/api/v1/vaults/%1/finalize-upload").arg(vault.vault_id);
    const auto finalizes = [&] {
        int count = 0;
        for (const devservice::DevRequest &request : host.service().requests())
            count += request.method == "POST" && request.path == finalize;
        return count;
    };
    devservice::DevFault held;
    held.hold_reply = true;
    host.service().queue_fault(finalize, held);
    host.service().clear_requests();
    const QString brief = QStringLiteral("/d/brief.txt");
    ASSERT_TRUE(ledger.write(a.folder + brief, QStringLiteral("brief")));
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.now"))) << last_refusal();
    ASSERT_TRUE(a.process().wait_for([&] { return finalizes() >= 1; }, kSettleMs)) << a.log_tail();
    ASSERT_TRUE(QFile::remove(a.folder + brief));
    host.service().clear_faults(finalize);
    host.service().release_held();

    expect_in_step(ledger, "removed");
    EXPECT_FALSE(QFileInfo::exists(a.folder + brief)) << "came back down";
    EXPECT_FALSE(QFileInfo::exists(b.folder + brief));
    EXPECT_TRUE(a.process().fixture().log_bytes().contains("upload_source_changed_after_finalize"))
        << "the removal did not meet the finalization";
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/d/kept.txt")), ledger.version(QStringLiteral("kept"))->sha256_hex);
}

// rsync -a --delete of another tree over a synchronised one: temporary files renamed over 160
// changed files, 20 deleted, 20 new, 20 left as they were.
TEST_F(VaultSyncTwoDevicesProgramsTest, RsyncWithDeleteOfAnotherTreeOverTheFolderReachesTheOtherDevice)
{
    Ledger ledger;
    const QString second = dir.filePath(QStringLiteral("second"));
    ASSERT_TRUE(paired([&](const QString &root) {
        for (int i = 0; i < kRsyncFiles; ++i) {
            if (!ledger.write(root + QStringLiteral("/r/d%1/f%2.txt").arg(i % 10).arg(i), QStringLiteral("first-%1").arg(i)))
                return false;
        }
        return true;
    }));
    // The second tree starts as a copy with the same times, so rsync leaves unchanged files be.
    ASSERT_TRUE(run(dir.path(), QStringLiteral("cp"), {QStringLiteral("-a"), a.folder + QStringLiteral("/r"), second}));
    for (int i = 20; i < kRsyncFiles + 20; ++i) {
        const QString path = second + QStringLiteral("/d%1/f%2.txt").arg(i % 10).arg(i);
        if (i >= kRsyncFiles - 20 && i < kRsyncFiles) {
            ASSERT_TRUE(QFile::remove(path));
        } else {
            ASSERT_TRUE(ledger.write(path, QStringLiteral("second-%1").arg(i)));
        }
    }
    ASSERT_TRUE(run(a.folder, QStringLiteral("rsync"),
                    {QStringLiteral("-a"), QStringLiteral("--delete"), second + QLatin1Char('/'), QStringLiteral("r/")}));
    observe(ledger, QStringLiteral("rsync"));
    expect_in_step(ledger, "rsync");
    EXPECT_EQ(subtree(view_of(b.folder).current, QStringLiteral("r")).size(), std::size_t(kRsyncFiles) + 10u + 1u);
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/r/d5/f205.txt")), ledger.version(QStringLiteral("second-205"))->sha256_hex);
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/r/d0/f190.txt")));
}

// tar -xf of an archive of 500 files in 20 folders into the folder.
TEST_F(VaultSyncTwoDevicesProgramsTest, TarExtractingFiveHundredFilesReachesTheOtherDevice)
{
    Ledger ledger;
    const QString source = dir.filePath(QStringLiteral("packed"));
    for (int i = 0; i < kTarFiles; ++i) {
        const QByteArray bytes = QStringLiteral("packed file %1\n").arg(i).toUtf8().repeated(1 + i % 5);
        ASSERT_TRUE(write_file(source + QStringLiteral("/t/p%1/f%2.txt").arg(i % 20).arg(i), bytes));
        ledger.observe(QStringLiteral("packed-%1").arg(i), vf::test_support::sha256_of(bytes).toHex(), bytes.size());
    }
    const QString archive = dir.filePath(QStringLiteral("packed.tar"));
    ASSERT_TRUE(run(source, QStringLiteral("tar"), {QStringLiteral("-cf"), archive, QStringLiteral("t")}));
    ASSERT_TRUE(paired());
    ASSERT_TRUE(run(a.folder, QStringLiteral("tar"), {QStringLiteral("-xf"), archive}));
    expect_in_step(ledger, "extracted");
    EXPECT_EQ(subtree(view_of(b.folder).current, QStringLiteral("t")).size(), std::size_t(kTarFiles) + 20u + 1u);
}

// Editors save in four ways: a temporary file renamed over the original; sed -i; the original
// renamed to a backup and the file written anew (the backup removed after); a lock file made
// beside the file while it is edited in place and removed after. Twice each, so the second
// round's new files take the numbers the first round freed.
TEST_F(VaultSyncTwoDevicesProgramsTest, AnEditorsSavesReachTheOtherDeviceWhicheverWayTheyWrite)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/notes/renamed-over.txt"), QStringLiteral("renamed-over-0"))
               && ledger.write(root + QStringLiteral("/notes/sed.txt"), QStringLiteral("sed-0"))
               && ledger.write(root + QStringLiteral("/notes/backup.txt"), QStringLiteral("backup-0"))
               && ledger.write(root + QStringLiteral("/notes/locked.txt"), QStringLiteral("locked-0"));
    }));
    const QString notes = a.folder + QStringLiteral("/notes/");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(ledger.write(notes + QStringLiteral(".goutputstream-%1").arg(round), QStringLiteral("renamed-over-%1").arg(round)));
        ASSERT_TRUE(rename_path(notes + QStringLiteral(".goutputstream-%1").arg(round), notes + QStringLiteral("renamed-over.txt")));
        ASSERT_TRUE(run(notes, QStringLiteral("sed"), {QStringLiteral("-i"), QStringLiteral("s/^sed-/SED%1-/").arg(round), QStringLiteral("sed.txt")}));
        ASSERT_TRUE(rename_path(notes + QStringLiteral("backup.txt"), notes + QStringLiteral("backup.txt~")));
        ASSERT_TRUE(ledger.write(notes + QStringLiteral("backup.txt"), QStringLiteral("backup-%1").arg(round)));
        ASSERT_TRUE(QFile::remove(notes + QStringLiteral("backup.txt~")));
        ASSERT_TRUE(write_file(notes + QStringLiteral(".~lock.locked.txt#"), "ada,host,01.01.2027 10:00;"));
        ASSERT_TRUE(ledger.write(notes + QStringLiteral("locked.txt"), QStringLiteral("locked-%1").arg(round)));
        ASSERT_TRUE(QFile::remove(notes + QStringLiteral(".~lock.locked.txt#")));
        observe(ledger, QStringLiteral("saved-%1").arg(round));
        expect_in_step(ledger, round == 1 ? "first saves" : "second saves");
    }
    for (const char *name : {"renamed-over.txt", "sed.txt", "backup.txt", "locked.txt"}) {
        const QString path = QStringLiteral("/notes/") + QLatin1String(name);
        EXPECT_EQ(digest_at(b.folder + path), digest_at(a.folder + path)) << name;
    }
}

// A folder of 200 files moved at once is one move in the vault: no file's content goes up again
// and the other device moves its copies instead of downloading them.
TEST_F(VaultSyncTwoDevicesProgramsTest, AFolderOfTwoHundredFilesMovedAtOnceUploadsNoContentAgain)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        for (int i = 0; i < kMovedFiles; ++i) {
            if (!ledger.write(root + QStringLiteral("/m/f%1.txt").arg(i), QStringLiteral("m-%1").arg(i)))
                return false;
        }
        return QDir().mkpath(root + QStringLiteral("/archive"));
    }));
    ASSERT_TRUE(converge());
    const ino_t on_b = inode_of(b.folder + QStringLiteral("/m/f150.txt"));
    host.service().clear_requests();
    ASSERT_TRUE(rename_path(a.folder + QStringLiteral("/m"), a.folder + QStringLiteral("/archive/m2")));
    ASSERT_TRUE(converge());
    EXPECT_EQ(vault_writes().filter(QStringLiteral("prepare-upload")), QStringList());
    EXPECT_EQ(vault_writes().filter(QStringLiteral("/blocks")), QStringList());
    EXPECT_EQ(inode_of(b.folder + QStringLiteral("/archive/m2/f150.txt")), on_b);
    expect_in_step(ledger, "moved");
}

// A file appended to while its upload is under way: the upload that read the shorter file does
// not stay the vault's version; the final bytes arrive on the other device.
TEST_F(VaultSyncTwoDevicesProgramsTest, AFileAppendedToWhileItSyncsEndsWithItsFinalBytesEverywhere)
{
    Ledger ledger;
    const QByteArray start = QByteArray("log line\n").repeated(1 << 16);
    ASSERT_TRUE(paired([&](const QString &root) { return ledger.write(root + QStringLiteral("/log/app.log"), QStringLiteral("start"), start); }));
    ASSERT_TRUE(converge());
    const QString object_id = object_at(QStringLiteral("log/app.log"));
    ASSERT_FALSE(object_id.isEmpty());
    // The edit's upload stops after its first bytes until the file has grown again.
    ASSERT_TRUE(host.service().vault_blocks_hold(object_id, 0, QStringLiteral("put"), 4096));
    const QString path = a.folder + QStringLiteral("/log/app.log");
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::Append));
    const QByteArray more = QByteArray("appended while it synced\n").repeated(1000);
    ASSERT_EQ(log.write(more), more.size());
    log.flush();
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.now"))) << last_refusal();
    ASSERT_TRUE(a.process().wait_for([&] { return host.service().vault_block_held(object_id, 0, QStringLiteral("put")); },
                                     60000))
        << a.log_tail();
    const QByteArray rest = QByteArray("and after\n").repeated(1000);
    ASSERT_EQ(log.write(rest), rest.size());
    log.close();
    host.service().vault_blocks_disarm();
    host.service().release_held();
    ASSERT_TRUE(ledger.write(dir.filePath(QStringLiteral("final.log")), QStringLiteral("final"), start + more + rest));
    expect_in_step(ledger, "appended");
    const QByteArray final_digest = ledger.version(QStringLiteral("final"))->sha256_hex;
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/log/app.log")), final_digest);
    EXPECT_EQ(peer().plaintext_sha256(object_id).toLatin1(), final_digest);
}

// Packages and reproducible builds give every file one fixed time (npm's 1985-10-26 08:15), so
// a new release copied over the old one leaves a file of the same size and time with other
// bytes ("1.2.3" becoming "1.2.4"): a new file renamed over the old one (rsync's default, a copy
// moved over it), or the same file written over in place (cp -p over it, rsync --inplace, tar
// --overwrite of an archive of the same times), where only the change time, which no program can
// set back, moved. Such a file used to be taken for the synced copy: it never went up and both
// devices said they were current. Now the new bytes reach the other device; where B edited the
// file meanwhile, both versions stay, one as a conflict copy.
struct SameTimeRewrite
{
    const char *name;
    // Run in A's folder; "%1" is the staged tree holding the new bytes at "pkg/package.json",
    // "%2" an archive of that tree.
    const char *command;
    // Whether the command writes into the synced file rather than putting a new one in its place.
    bool in_place;
    bool b_edits_too;
    // Where the new bytes end, when the command also renames or moves the file.
    const char *ends_at = "/pkg/package.json";
};

const SameTimeRewrite kSameTimeRewrites[] = {
    { "Rsync", "rsync -a -I \"%1/pkg/\" pkg/", false, false },
    { "CopiedBesideAndMovedOver", "cp -p \"%1/pkg/package.json\" pkg/.package.json.new && mv pkg/.package.json.new pkg/package.json", false, false },
    { "RsyncWhileTheOtherDeviceEdits", "rsync -a -I \"%1/pkg/\" pkg/", false, true },
    { "CopiedOverWithItsTime", "cp -p \"%1/pkg/package.json\" pkg/package.json", true, false },
    { "RsyncInPlace", "rsync -a -I --inplace \"%1/pkg/\" pkg/", true, false },
    { "TarOverwrite", "tar --overwrite -xf \"%2\"", true, false },
    { "CopiedOverWhileTheOtherDeviceEdits", "cp -p \"%1/pkg/package.json\" pkg/package.json", true, true },
    // Renamed or moved and then written over in place before a pass sees either: the file keeps
    // its number, size and time, and only its change time tells.
    { "RenamedThenCopiedOver", "mv pkg/package.json pkg/manifest.json && cp -p \"%1/pkg/package.json\" pkg/manifest.json",
      true, false, "/pkg/manifest.json" },
    { "MovedThenRsyncedInPlace", "mkdir lib && mv pkg/package.json lib/package.json && rsync -a -I --inplace \"%1/pkg/package.json\" lib/package.json",
      true, false, "/lib/package.json" },
};

class VaultSyncSameTimeRewriteTest : public VaultSyncTwoDevicesProgramsTest,
                                     public ::testing::WithParamInterface<SameTimeRewrite>
{
};

TEST_P(VaultSyncSameTimeRewriteTest, AFileRewrittenWithItsSizeAndTimeReachesTheOtherDevice)
{
    const QByteArray before = "{\"name\": \"left-pad\", \"version\": \"1.2.3\"}\n";
    const QByteArray after = "{\"name\": \"left-pad\", \"version\": \"1.2.4\"}\n";
    ASSERT_EQ(before.size(), after.size());
    const QString fixed_time = QStringLiteral("@499162500");
    const QString file = QStringLiteral("/pkg/package.json");
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + file, QStringLiteral("1.2.3"), before)
               && run(root, QStringLiteral("touch"), {QStringLiteral("-d"), fixed_time, file.mid(1)});
    }));
    ASSERT_TRUE(converge());
    ASSERT_EQ(digest_at(b.folder + file), ledger.version(QStringLiteral("1.2.3"))->sha256_hex);
    const QString staged = dir.filePath(QStringLiteral("staged"));
    ASSERT_TRUE(ledger.write(staged + file, QStringLiteral("1.2.4"), after));
    ASSERT_TRUE(run(staged, QStringLiteral("touch"), {QStringLiteral("-d"), fixed_time, file.mid(1)}));
    const QString archive = dir.filePath(QStringLiteral("pkg.tar"));
    ASSERT_TRUE(run(staged, QStringLiteral("tar"), {QStringLiteral("-cf"), archive, QStringLiteral("pkg")}));
    const ino_t synced = inode_of(a.folder + file);
    const QString command = QString::fromLatin1(GetParam().command)
                                .replace(QLatin1String("%1"), staged)
                                .replace(QLatin1String("%2"), archive);
    ASSERT_TRUE(run(a.folder, QStringLiteral("sh"), {QStringLiteral("-c"), command}));
    const QString end = QString::fromLatin1(GetParam().ends_at);
    ASSERT_EQ(digest_at(a.folder + end), ledger.version(QStringLiteral("1.2.4"))->sha256_hex);
    ASSERT_EQ(QFileInfo(a.folder + end).lastModified().toSecsSinceEpoch(), 499162500);
    if (GetParam().in_place)
        ASSERT_EQ(inode_of(a.folder + end), synced) << "not written in place";
    else
        ASSERT_NE(inode_of(a.folder + end), synced) << "written in place";
    if (GetParam().b_edits_too) {
        ASSERT_TRUE(ledger.write(b.folder + file, QStringLiteral("B-edit")));
    }
    expect_in_step(ledger, GetParam().name);

    const QByteArray new_release = ledger.version(QStringLiteral("1.2.4"))->sha256_hex;
    if (!GetParam().b_edits_too) {
        EXPECT_EQ(digest_at(b.folder + end), new_release);
        EXPECT_EQ(peer().plaintext_sha256(object_at(end.mid(1))).toLatin1(), new_release);
        if (end != file) {
            EXPECT_FALSE(QFileInfo::exists(b.folder + file));
        }
        // B compares its copy with the new revision of its size, which differs; each download's
        // row took the change time its own rename left, so B never reads a file it wrote itself
        // to find it the vault's.
        std::size_t from = 0;
        for (const QString &compared : compared_since(b, from))
            EXPECT_TRUE(compared.endsWith(QLatin1String(" matches=0"))) << compared.toStdString();
        return;
    }
    // Whichever went up first keeps the name; the other is its conflict copy, on both devices.
    for (const Device *device : {&a, &b}) {
        QStringList places;
        for (const QString &label : {QStringLiteral("1.2.4"), QStringLiteral("B-edit")}) {
            for (const auto &[path, digest] : subtree(view_of(device->folder).current, QStringLiteral("pkg"))) {
                if (digest == ledger.version(label)->sha256_hex)
                    places.append(label + (path.contains(QLatin1String(kConflictMark)) ? QStringLiteral(" copy") : QString()));
            }
        }
        places.sort();
        EXPECT_TRUE(places == QStringList({QStringLiteral("1.2.4"), QStringLiteral("B-edit copy")})
                    || places == QStringList({QStringLiteral("1.2.4 copy"), QStringLiteral("B-edit")}))
            << device->name.toStdString() << ": " << places.join(QLatin1String(", ")).toStdString() << "\n"
            << describe(view_of(device->folder).current);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, VaultSyncSameTimeRewriteTest, ::testing::ValuesIn(kSameTimeRewrites),
                         [](const ::testing::TestParamInfo<SameTimeRewrite> &info) { return std::string(info.param.name); });

// A chmod moves the change time and nothing else: no byte goes up, the file is read once to
// tell its bytes are the vault's, and its row keeps the new time, so no later pass reads it again.
TEST_F(VaultSyncTwoDevicesProgramsTest, AChmodSendsNothingAndTheFileIsReadOnce)
{
    Ledger ledger;
    const QString file = QStringLiteral("bin/run.sh");
    ASSERT_TRUE(paired([&](const QString &root) { return ledger.write(root + QLatin1Char('/') + file, QStringLiteral("script")); }));
    ASSERT_TRUE(converge());
    std::size_t phases = 0;
    (void)compared_since(a, phases);
    host.service().clear_requests();
    ASSERT_TRUE(run(a.folder, QStringLiteral("chmod"), {QStringLiteral("u+x"), file}));
    std::vector<PlanCounts> planned;
    ASSERT_TRUE(sync_now(a, &planned));
    EXPECT_EQ(vault_writes(), QStringList());
    EXPECT_EQ(compared_since(a, phases), QStringList{QStringLiteral("candidates=1 matches=1")});
    for (const PlanCounts &counts : planned)
        EXPECT_EQ(counts.value(QStringLiteral("uploads")) + counts.value(QStringLiteral("deferred_uploads")), 0);

    ASSERT_TRUE(sync_now(a, &planned));
    EXPECT_EQ(compared_since(a, phases), QStringList()) << "read again";
    expect_in_step(ledger, "chmod");
    EXPECT_TRUE(QFileInfo(a.folder + QLatin1Char('/') + file).isExecutable());
}

// Links and modes in a synchronised folder: a link is never followed nor sent, so what it leads
// to outside the folder stays there, and A keeps its links; a mode change alone is no new
// version; a second name of a file (a hard link) is a file of its own on the other device, an
// edit through one name reaches both, and removing one name leaves the other.
TEST_F(VaultSyncTwoDevicesProgramsTest, LinksModesAndSecondNamesSendOnlyTheFilesTheyName)
{
    Ledger ledger;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QByteArray secret("outside the folder, never sent\n");
    ASSERT_TRUE(write_file(outside + QStringLiteral("/secret.txt"), secret));
    const QByteArray secret_digest = vf::test_support::sha256_of(secret).toHex();
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/l/f.txt"), QStringLiteral("f"))
               && ledger.write(root + QStringLiteral("/l/g.txt"), QStringLiteral("g"));
    }));
    ASSERT_TRUE(converge());
    const QStringList links{QStringLiteral("l/out"), QStringLiteral("l/f-link.txt")};
    // Both folders equal but for A's links, which stay on A alone.
    const auto expect_equal_besides_links = [&] {
        std::map<QString, QByteArray> on_a = view_of(a.folder).current;
        for (const QString &link : links) {
            EXPECT_TRUE(QFileInfo(a.folder + QLatin1Char('/') + link).isSymLink()) << link.toStdString();
            on_a.erase(link);
        }
        const std::map<QString, QByteArray> on_b = view_of(b.folder).current;
        EXPECT_EQ(on_a, on_b) << "A:" << describe(on_a) << "\nB:" << describe(on_b);
    };

    ASSERT_TRUE(run(a.folder + QStringLiteral("/l"), QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("ln -s \"%1\" out && ln -s f.txt f-link.txt && chmod 0600 f.txt "
                                                          "&& chmod 0755 g.txt && ln g.txt g-name.txt")
                                               .arg(outside)}));
    host.service().clear_requests();
    ASSERT_TRUE(converge());
    expect_equal_besides_links();
    EXPECT_EQ(vault_writes().filter(QStringLiteral("prepare-upload")).size(), 1) << vault_writes().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/l/out")));
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/l/f-link.txt")));
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/l/g-name.txt")), ledger.version(QStringLiteral("g"))->sha256_hex);
    EXPECT_EQ(lost(ledger), QStringList());
    for (const auto &[path, digest] : view_of(b.folder).current)
        EXPECT_NE(digest, secret_digest) << path.toStdString();
    EXPECT_EQ(digest_at(outside + QStringLiteral("/secret.txt")), secret_digest);

    // An edit in place through one name is an edit of both.
    {
        QFile through(a.folder + QStringLiteral("/l/g-name.txt"));
        ASSERT_TRUE(through.open(QIODevice::Append));
        const QByteArray more("edited through its second name\n");
        ASSERT_EQ(through.write(more), more.size());
        through.close();
        observe(ledger, QStringLiteral("appended"));
    }
    ASSERT_TRUE(converge());
    expect_equal_besides_links();
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/l/g.txt")), digest_at(a.folder + QStringLiteral("/l/g.txt")));
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/l/g-name.txt")), digest_at(a.folder + QStringLiteral("/l/g.txt")));

    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/l/g.txt")));
    ASSERT_TRUE(converge());
    if (empty_vault_trash() > 0) {
        ASSERT_TRUE(converge());
    }
    expect_equal_besides_links();
    EXPECT_FALSE(QFileInfo::exists(b.folder + QStringLiteral("/l/g.txt")));
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/l/g-name.txt")), digest_at(a.folder + QStringLiteral("/l/g-name.txt")));
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady(false);
}

// A adds a file to a folder or edits one of its files and syncs; B, which has not seen the
// change yet, removes the folder. B used to send the whole vault folder to Vault Trash, A's new
// version with it, which A then put in its Sync Trash once Vault Trash was emptied. Now only
// what B knew goes, and A's version stays in the folder on both devices.
struct ChangeInARemovedFolder
{
    const char *name;
    bool a_edits; // else A adds a file
};

const ChangeInARemovedFolder kChangesInARemovedFolder[] = {
    { "AFileAdded", false },
    { "AFileEdited", true },
};

class VaultSyncChangeInARemovedFolderTest : public VaultSyncTwoDevicesProgramsTest,
                                            public ::testing::WithParamInterface<ChangeInARemovedFolder>
{
};

TEST_P(VaultSyncChangeInARemovedFolderTest, AVersionTheOtherDeviceNeverSawKeepsTheFolderItRemoved)
{
    const ChangeInARemovedFolder &c = GetParam();
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/d/g.txt"), QStringLiteral("g"))
               && ledger.write(root + QStringLiteral("/keep.txt"), QStringLiteral("keep"));
    }));
    ASSERT_TRUE(converge());
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(pause(b));
    const QString made = c.a_edits ? QStringLiteral("/d/g.txt") : QStringLiteral("/d/new.txt");
    ASSERT_TRUE(ledger.write(a.folder + made, QStringLiteral("A-version")));
    ASSERT_TRUE(QDir(b.folder + QStringLiteral("/d")).removeRecursively());
    ASSERT_TRUE(resume(a));
    ASSERT_TRUE(resume(b));
    expect_in_step(ledger, c.name);
    for (const Device *device : {&a, &b}) {
        EXPECT_EQ(digest_at(device->folder + made), ledger.version(QStringLiteral("A-version"))->sha256_hex)
            << device->name.toStdString() << "\n" << describe(view_of(device->folder).current);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, VaultSyncChangeInARemovedFolderTest, ::testing::ValuesIn(kChangesInARemovedFolder),
                         [](const ::testing::TestParamInfo<ChangeInARemovedFolder> &info) { return std::string(info.param.name); });


// The other order: B removes a folder and syncs, sending it to Vault Trash; A, which has not
// seen that yet, edits one of its files and adds another. A used to keep the folder as it was
// while Vault Trash held it and say it was current with its work only on its own disk, then put
// the whole folder in its Sync Trash once Vault Trash was emptied. Now A's edit and new file go
// up again into the folder made anew, so B gets them back; the file A left alone follows the
// removal into A's Sync Trash; and A says it is current only once its work is in the vault.
struct EditInAFolderRemovedElsewhere
{
    const char *name;
    bool emptied_first; // Vault Trash is emptied before A's pass
};

const EditInAFolderRemovedElsewhere kEditsInAFolderRemovedElsewhere[] = {
    { "WhileInVaultTrash", false },
    { "AfterVaultTrashWasEmptied", true },
};

class VaultSyncEditInAFolderRemovedElsewhereTest
    : public VaultSyncTwoDevicesProgramsTest,
      public ::testing::WithParamInterface<EditInAFolderRemovedElsewhere>
{
};

TEST_P(VaultSyncEditInAFolderRemovedElsewhereTest, ALocalChangeTheVaultNeverSawOutlivesTheRemoval)
{
    const EditInAFolderRemovedElsewhere &c = GetParam();
    Ledger ledger;
    // The version A edits is only in Vault Trash once B removed it, gone when that is emptied.
    Ledger edited;
    ASSERT_TRUE(paired([&](const QString &root) {
        return edited.write(root + QStringLiteral("/d/f.txt"), QStringLiteral("f"))
               && ledger.write(root + QStringLiteral("/d/h.txt"), QStringLiteral("h"))
               && ledger.write(root + QStringLiteral("/d/s/u.txt"), QStringLiteral("u"))
               && ledger.write(root + QStringLiteral("/keep.txt"), QStringLiteral("keep"));
    }));
    ASSERT_TRUE(converge());
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(run(b.folder, QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("d")}));
    ASSERT_TRUE(converge({&b}));
    const QString removed = object_at(QStringLiteral("d"));
    const QJsonArray objects = vault_objects();
    ASSERT_TRUE(std::any_of(objects.cbegin(), objects.cend(), [&](const QJsonValue &object) {
        return object[QStringLiteral("id")].toString() == removed && object[QStringLiteral("is_pending_delete")].toBool();
    })) << "B did not send d to Vault Trash whole";
    if (c.emptied_first) {
        ASSERT_GT(empty_vault_trash(), 0);
    }
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/d/f.txt"), QStringLiteral("A-edit")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/d/g.txt"), QStringLiteral("A-new")));

    // Current, A's work is in the vault, not only on A's disk.
    ASSERT_TRUE(resume(a));
    ASSERT_EQ(a.sync().value(QStringLiteral("status_text")).toString(), QString::fromLatin1(kCurrentText));
    const Whereabouts once_current = whereabouts(ledger, {&a});
    for (const char *label : {"A-edit", "A-new"}) {
        EXPECT_TRUE(once_current.of(QString::fromLatin1(label)).contains(QStringLiteral("vault")))
            << label << " is only in " << once_current.of(QString::fromLatin1(label)).join(QStringLiteral(", ")).toStdString()
            << "\n" << vault_listing(QStringLiteral("d"), ledger).join(QLatin1Char('\n')).toStdString();
    }

    expect_in_step(ledger, c.name);
    for (const Device *device : {&a, &b}) {
        const std::map<QString, QByteArray> in_d = subtree(view_of(device->folder).current, QStringLiteral("d"));
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/d/f.txt")), ledger.version(QStringLiteral("A-edit"))->sha256_hex)
            << device->name.toStdString() << "\n" << describe(in_d);
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/d/g.txt")), ledger.version(QStringLiteral("A-new"))->sha256_hex)
            << device->name.toStdString() << "\n" << describe(in_d);
        for (const char *gone : {"/d/h.txt", "/d/s"}) {
            EXPECT_FALSE(QFileInfo::exists(device->folder + QString::fromLatin1(gone)))
                << device->name.toStdString() << gone << "\n" << describe(in_d);
        }
    }
    // What A left alone is in its Sync Trash, whether or not Vault Trash still had it.
    const Whereabouts found = whereabouts(ledger, {&a});
    for (const char *label : {"h", "u"}) {
        EXPECT_TRUE(found.of(QString::fromLatin1(label)).contains(QStringLiteral("Sync Trash on A")))
            << label << " is in " << found.of(QString::fromLatin1(label)).join(QStringLiteral(", ")).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, VaultSyncEditInAFolderRemovedElsewhereTest,
                         ::testing::ValuesIn(kEditsInAFolderRemovedElsewhere),
                         [](const ::testing::TestParamInfo<EditInAFolderRemovedElsewhere> &info) {
                             return std::string(info.param.name);
                         });

} // namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_programs_test
