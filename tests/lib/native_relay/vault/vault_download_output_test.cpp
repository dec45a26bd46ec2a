/*
 * Checks how a vault download picks its temporary file name, vets its paths and later recognises
 * its own file. The first tests feed pure text functions with cases from a shared JSON vector
 * file, then add hand-written edge cases. The later ones run against a real folder tree, rebuilt
 * for each test, because links, pipes and ownership can only be judged on disk. Together they
 * follow a download: a partial path is derived, output and partial are checked against the
 * destination root, and an identity text made from file status is compared again after a rename.
 */
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vault_download_output_test {

using namespace vorlen::desktop::vault;

// Gives an empty object when the file is missing or is not valid JSON, since the EXPECT inside
// only records a failure and carries on. Callers therefore assert the number of cases before
// looping; without that a broken vector file would run zero comparisons.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_VAULT_DOWNLOAD_OUTPUT_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A short write counts as failure, not only a failed open. The default content is one byte long,
// which the identity test relies on when it expects a size of 1. Writing to an existing path
// truncates it in place, so the file keeps its inode.
bool write_file(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TEST(VaultDownloadOutputTest, IdentityTextsMatchTheIndependentVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("identities")).toArray();
    ASSERT_EQ(cases.size(), 3);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const QJsonObject s = c.value(QStringLiteral("status")).toObject();
        VaultDownloadFileStatus status;
        // Numbers are stored as decimal strings because a JSON number held as a double is exact
        // only up to 2^53; 9007199254740993 would already be rounded. Returning the text lets each
        // field below choose its own conversion.
        const auto number = [&s](const char *key) {
            return s.value(QLatin1String(key)).toString();
        };
        status.device = number("device").toLongLong();
        // The inode is read as unsigned: for a value above 2^63 - 1, toLongLong would fail and
        // give 0.
        status.inode = number("inode").toULongLong();
        status.size = number("size").toLongLong();
        status.mtime_seconds = number("mtime_seconds").toLongLong();
        status.mtime_nanoseconds = number("mtime_nanoseconds").toLongLong();
        status.ctime_seconds = number("ctime_seconds").toLongLong();
        status.ctime_nanoseconds = number("ctime_nanoseconds").toLongLong();
        const QString expected = c.value(QStringLiteral("text")).toString();
        // The whole text is compared, so field order and spacing are part of the format, not just
        // the values.
        EXPECT_EQ(vault_download_file_identity_text(status), expected);
    }
}

TEST(VaultDownloadOutputTest, PartialNamesMatchTheVectorsAndStayWithin255Bytes)
{
    const QJsonArray cases = vectors().value(QStringLiteral("partial_names")).toArray();
    ASSERT_GE(cases.size(), 8);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const QString partial
            = vault_partial_download_path(c.value(QStringLiteral("output_path")).toString(),
                c.value(QStringLiteral("transfer_id")).toString());
        EXPECT_EQ(partial, c.value(QStringLiteral("partial_path")).toString());
        // The limit applies to the last path component and is counted in UTF-8 bytes, not
        // characters, as file systems commonly do. A name of 200 two-byte letters is already 400
        // bytes.
        EXPECT_LE(partial.section(QLatin1Char('/'), -1).toUtf8().size(), 255);
    }
    // The pattern is a dot, the output's file name, the transfer id and ".part", in the same
    // folder as the output.
    EXPECT_EQ(vault_partial_download_path(QStringLiteral("/d/report.pdf"), QStringLiteral("42")),
        QStringLiteral("/d/.report.pdf.42.part"));
    // An output that ends in a slash has no file name, so a fixed one takes its place.
    EXPECT_EQ(vault_partial_download_path(QStringLiteral("/d/"), QStringLiteral("42")),
        QStringLiteral("/d/.vault-download.42.part"));
    // A path chosen at admission is taken as it is.
    EXPECT_EQ(vault_partial_download_path(QStringLiteral("/d/a"), QStringLiteral("42"),
                  QStringLiteral(" /x/.p ")),
        QStringLiteral(" /x/.p "));
    // A chosen path made only of blanks counts as not chosen, and the name is derived as usual.
    // The case above shows that blanks around a real path are kept.
    EXPECT_EQ(vault_partial_download_path(QStringLiteral("/d/a"), QStringLiteral("42"),
                  QStringLiteral("  ")),
        QStringLiteral("/d/.a.42.part"));
    // Unshortened, this name would take 1 + 250 + 8 = 259 bytes (dot, name, ".42.part"). It must
    // lose four, and the equality below shows that the allowed 255 are used in full.
    const QString long_name = vault_partial_download_path(
        QStringLiteral("/d/") + QString(250, QLatin1Char('a')), QStringLiteral("42"));
    EXPECT_EQ(long_name.section(QLatin1Char('/'), -1).toUtf8().size(), 255);
}

TEST(VaultDownloadOutputTest, PathsAreCleanedAndContainedByWholeComponents)
{
    const QJsonArray cases = vectors().value(QStringLiteral("paths")).toArray();
    ASSERT_GE(cases.size(), 10);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        const QString path = c.value(QStringLiteral("path")).toString();
        const QString root = c.value(QStringLiteral("root")).toString();
        EXPECT_EQ(clean_absolute_transfer_path(path), c.value(QStringLiteral("cleaned")).toString())
            << path.toStdString();
        // The raw path goes in here, not the cleaned one from the check above, so the containment
        // test must cope with uncleaned input itself.
        EXPECT_EQ(transfer_path_inside_or_equal(path, root),
            c.value(QStringLiteral("inside")).toBool())
            << path.toStdString() << " in " << root.toStdString();
    }
    // A relative path is resolved against the working directory. An empty one becomes the working
    // directory itself rather than staying empty, so a caller for whom empty means "no path" has
    // to test for that before cleaning.
    EXPECT_EQ(clean_absolute_transfer_path(QStringLiteral("rel/./x")),
        QDir::currentPath() + QStringLiteral("/rel/x"));
    EXPECT_EQ(clean_absolute_transfer_path(QString()), QDir::currentPath());
    // The control folder is matched without regard to case, but only directly below the root. The
    // same name one level deeper, under /r/docs, is an ordinary folder.
    EXPECT_TRUE(sync_download_path_uses_control_root(
        QStringLiteral("/r"), QStringLiteral("/r/.VorlenFile-SYNC/trash/a")));
    EXPECT_FALSE(sync_download_path_uses_control_root(
        QStringLiteral("/r"), QStringLiteral("/r/docs/.vorlenfile-sync/a")));
}

TEST(VaultDownloadOutputTest, PromotedIdentityComparisonMatchesTheVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("comparisons")).toArray();
    ASSERT_GE(cases.size(), 12);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        // Only the two texts are compared and no file is touched. The expected identity goes
        // first, the one found now second.
        EXPECT_EQ(vault_download_promoted_output_identity_matches(
                      c.value(QStringLiteral("expected")).toString(),
                      c.value(QStringLiteral("actual")).toString()),
            c.value(QStringLiteral("matches")).toBool())
            << c.value(QStringLiteral("name")).toString().toStdString();
    }
}

// A destination folder with a real sub-folder, a link to it, a file and a pipe.
class VaultDownloadPathsTest : public ::testing::Test
{
protected:
    // Runs before each test of this fixture, so a test may rename, overwrite or chown entries
    // without affecting the next. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path() + QStringLiteral("/root");
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/real/deeper")));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/.VorlenFile-Sync")));
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/elsewhere")));
        ASSERT_TRUE(QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/link")));
        ASSERT_TRUE(QFile::link(root, dir.path() + QStringLiteral("/root-link")));
        // The target is never created. A check that follows links would report nothing at this
        // path, although an entry is there.
        ASSERT_TRUE(QFile::link(root + QStringLiteral("/nowhere"),
            root + QStringLiteral("/real/dangling")));
        ASSERT_TRUE(write_file(root + QStringLiteral("/real/existing.bin")));
        // Opening a pipe for reading normally blocks until a writer appears, so any code that
        // opens before checking the type would hang here.
        ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/real/pipe")).constData(), 0600),
            0);
    }

    // Folds the result into one string: "ok", or the refusal message. The error starts as "stale"
    // so that a success which forgets to clear it is caught: ok would be true while the text is
    // not empty, and the EXPECT fails.
    QString validate(const QString &destination, const QString &batch, const QString &output,
        const QString &partial)
    {
        VaultDownloadTransferRequest request;
        request.destination_root = destination;
        request.batch_id = batch;
        QString error = QStringLiteral("stale");
        const bool ok = validate_sync_download_output_paths(request, output, partial, &error);
        EXPECT_EQ(ok, error.isEmpty()) << error.toStdString();
        return ok ? QStringLiteral("ok") : error;
    }

    // Owns the whole tree and removes it when the test ends. The root sits one level down, which
    // leaves room beside it for a folder outside the root and for a link to the root.
    QTemporaryDir dir;
    QString root;
};

TEST_F(VaultDownloadPathsTest, OutputPathsAreRefusedWithTheirReasons)
{
    // The four messages tell the refusals apart: the path as text, a folder on the way, the item
    // at the end, or the root itself.
    const QString unsafe = QStringLiteral("Vault refused an unsafe local download path.");
    const QString folder_blocked
        = QStringLiteral("A linked or non-folder item blocks the Vault download path.");
    const QString file_blocked
        = QStringLiteral("A linked or non-file item blocks the Vault download path.");
    const QString root_unsafe
        = QStringLiteral("Vault download destination folder is not a safe directory.");
    // The batch id's prefix decides whether the control folder is reserved. The rows below refuse
    // it for this id and accept it for the next.
    const QString sync = QStringLiteral("vault-sync:root-1");
    const QString folder_batch = QStringLiteral("vault-download:b");
    const auto in = [this](const char *relative) {
        return root + QLatin1Char('/') + QLatin1String(relative);
    };
    // Where a row breaks one path, the other is acceptable, so the outcome can be traced to one
    // cause. "real/../../elsewhere/a" climbs from real to the root and then to its parent, ending
    // outside. "link/deeper/a" is refused although the link leads to a real folder inside the
    // root. A missing folder is refused as well, so folders must exist before validation.
    const struct
    {
        const char *name;
        QString destination;
        QString batch;
        QString output;
        QString partial;
        QString outcome;
    } cases[] = {
        {"no destination root checks nothing", QString(), sync, QStringLiteral("/nonexistent/x"),
            QStringLiteral("relative"), QStringLiteral("ok")},
        {"a plain new file", root, sync, in("real/new.bin"), in("real/.new.bin.1.part"),
            QStringLiteral("ok")},
        {"an existing file is replaceable", root, folder_batch, in("real/existing.bin"),
            in("real/.existing.bin.1.part"), QStringLiteral("ok")},
        {"output equal to the root", root, sync, root + QLatin1Char('/'), in("real/.p"), unsafe},
        {"partial equal to the root", root, sync, in("real/a"), root, unsafe},
        {"outside the root", root, sync, dir.path() + QStringLiteral("/elsewhere/a"),
            in("real/.p"), unsafe},
        {"escape by dot-dot", root, sync, in("real/../../elsewhere/a"), in("real/.p"), unsafe},
        {"control folder of a sync root", root, sync, in(".VorlenFile-Sync/a"), in("real/.p"),
            unsafe},
        {"control folder in another case", root, sync, in("real/x"), in(".vorlenfile-SYNC/.p"),
            unsafe},
        {"control folder is a plain folder for other batches", root, folder_batch,
            in(".VorlenFile-Sync/a"), in(".VorlenFile-Sync/.a.1.part"), QStringLiteral("ok")},
        {"a link in the chain", root, sync, in("link/deeper/a"), in("real/.p"), folder_blocked},
        {"a missing folder", root, sync, in("real/missing/a"), in("real/.p"), folder_blocked},
        {"a file in the chain", root, sync, in("real/existing.bin/a"), in("real/.p"),
            folder_blocked},
        {"the root a link", dir.path() + QStringLiteral("/root-link"), sync,
            dir.path() + QStringLiteral("/root-link/real/a"),
            dir.path() + QStringLiteral("/root-link/real/.p"), root_unsafe},
        {"a folder at the output", root, sync, in("real/deeper"), in("real/.p"), file_blocked},
        {"a dangling link at the output", root, sync, in("real/dangling"), in("real/.p"),
            file_blocked},
        {"a pipe at the partial path", root, sync, in("real/a"), in("real/pipe"), file_blocked},
    };
    for (const auto &c : cases)
        EXPECT_EQ(validate(c.destination, c.batch, c.output, c.partial), c.outcome) << c.name;

    QString error;
    // The root comes first, then the folder to walk to. The root's own parent lies outside it; the
    // root itself is accepted, and a null error pointer is allowed.
    EXPECT_FALSE(validate_real_transfer_directory_chain(root, dir.path(), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download path is outside its configured destination folder."));
    EXPECT_TRUE(validate_real_transfer_directory_chain(root, root, nullptr));
    EXPECT_TRUE(validate_real_transfer_directory_chain(root, in("real/deeper"), nullptr));
}

TEST_F(VaultDownloadPathsTest, PathsBelowARootUnderALinkReachTheDiskThroughTheResolvedRoot)
{
    // <base>/home links to <base>/disk, which holds the root "sync" and a link beside it.
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    // The base is made canonical first because the temporary folder may itself lie below a link,
    // and the resolved paths expected here would then not match.
    const QString real = base + QStringLiteral("/disk/sync");
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/docs")));
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/disk"), base + QStringLiteral("/home")));
    ASSERT_TRUE(QFile::link(real, base + QStringLiteral("/disk/sync-link")));
    const QString linked = base + QStringLiteral("/home/sync");

    // The trailing slash is dropped from the stored root. Only the part above the root's own name
    // is resolved: home becomes disk, and sync is appended as it stands.
    const VaultDownloadDiskRoot disk = vault_download_disk_root(linked + QLatin1Char('/'));
    EXPECT_EQ(disk.root, linked);
    EXPECT_EQ(disk.resolved, real);
    // Inside the root, a path is cleaned and its root part swapped for the resolved one. Elsewhere
    // it comes back unchanged, and "sync-old" counts as elsewhere because containment goes by
    // whole components, not by leading text.
    const struct
    {
        const char *name;
        QString path;
        QString on_disk;
    } mapped[] = {
        { "the root", linked, real },
        { "a file below it", linked + QStringLiteral("/docs/a.bin"),
            real + QStringLiteral("/docs/a.bin") },
        { "a file named with dots", linked + QStringLiteral("/docs/.././docs//a.bin"),
            real + QStringLiteral("/docs/a.bin") },
        { "a sibling sharing the root's name as a prefix", linked + QStringLiteral("-old/a.bin"),
            linked + QStringLiteral("-old/a.bin") },
        { "outside the root", base + QStringLiteral("/home/a.bin"),
            base + QStringLiteral("/home/a.bin") },
    };
    for (const auto &c : mapped)
        EXPECT_EQ(disk.on_disk(c.path), c.on_disk) << c.name;

    // The root's own name is never resolved: a link there stays a link for the walk to refuse.
    EXPECT_EQ(vault_download_disk_root(base + QStringLiteral("/home/sync-link")).resolved,
        base + QStringLiteral("/disk/sync-link"));

    // With nothing to resolve, the stored root stays empty and that switches the mapping off.
    // Paths then come back exactly as given, not even cleaned, which is why the probe path keeps
    // its "..".
    const struct
    {
        const char *name;
        QString root;
    } unchanged[] = {
        { "no root", QString() },
        { "no link above the root", real },
        { "a root right below /", QStringLiteral("/tmp") },
        { "a root whose parent is missing", base + QStringLiteral("/missing/sync") },
    };
    for (const auto &c : unchanged) {
        const VaultDownloadDiskRoot none = vault_download_disk_root(c.root);
        EXPECT_TRUE(none.root.isEmpty()) << c.name;
        const QString path = c.root + QStringLiteral("/docs/../a.bin");
        EXPECT_EQ(none.on_disk(path), path) << c.name;
    }
}

TEST_F(VaultDownloadPathsTest, IdentitiesNameOnlyOurRegularFilesAndSurviveARename)
{
    const QString file = root + QStringLiteral("/real/existing.bin");
    const auto identity = vault_download_file_identity(file);
    ASSERT_TRUE(identity);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    const QJsonObject object = QJsonDocument::fromJson(identity->toUtf8()).object();
    // QJsonObject returns its keys sorted, so the list is in alphabetical order. It fixes the
    // exact set of fields: one more or one fewer fails.
    EXPECT_EQ(object.keys(),
        (QStringList {QStringLiteral("ctime_nanoseconds"), QStringLiteral("ctime_seconds"),
            QStringLiteral("device"), QStringLiteral("inode"), QStringLiteral("mtime_nanoseconds"),
            QStringLiteral("mtime_seconds"), QStringLiteral("size")}));
    EXPECT_EQ(object.value(QStringLiteral("inode")).toString(), QString::number(status.st_ino));
    EXPECT_EQ(object.value(QStringLiteral("size")).toString(), QStringLiteral("1"));
    // Both values come back as signed 64-bit integers, so the expected ones are cast the same way;
    // a very large unsigned inode would show up as negative on both sides.
    std::int64_t device = 0;
    std::int64_t inode = 0;
    ASSERT_TRUE(vault_download_identity_device_inode(*identity, &device, &inode));
    EXPECT_EQ(device, static_cast<std::int64_t>(status.st_dev));
    EXPECT_EQ(inode, static_cast<std::int64_t>(status.st_ino));
    EXPECT_FALSE(vault_download_identity_device_inode(QStringLiteral("{}"), &device, &inode));

    QFile open_file(file);
    // Without an open handle there is nothing to query. Once open, the handle must yield the same
    // text as the path, so identities taken either way can be compared.
    EXPECT_FALSE(vault_download_open_file_identity(open_file));
    ASSERT_TRUE(open_file.open(QIODevice::ReadOnly));
    EXPECT_EQ(vault_download_open_file_identity(open_file), identity);
    open_file.close();

    // Links, folders and pipes have none, and the pipe does not hold the caller up.
    for (const char *other : {"/link", "/real", "/real/dangling", "/real/pipe", "/real/none"})
        EXPECT_FALSE(vault_download_file_identity(root + QLatin1String(other))) << other;
    // This link leads to a file that has an identity of its own, so the refusal is due to the link
    // and not to its target.
    ASSERT_TRUE(QFile::link(file, root + QStringLiteral("/real/file-link")));
    EXPECT_FALSE(vault_download_file_identity(root + QStringLiteral("/real/file-link")));
    EXPECT_FALSE(vault_download_file_identity(QString()));

    // A rename moves the status-change time only: the promoted comparison still knows it.
    const QString moved = root + QStringLiteral("/real/moved.bin");
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    ASSERT_TRUE(QFile::rename(file, moved));
    // The status-change time may not tick within one clock step: force it forward.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(moved).constData(), times, 0), 0);
    const auto after = vault_download_file_identity(moved);
    ASSERT_TRUE(after);
    QJsonObject shifted = QJsonDocument::fromJson(after->toUtf8()).object();
    // Adding a second makes the two texts differ however coarse the file system's clock is, while
    // every other field stays as read after the rename.
    shifted.insert(QStringLiteral("ctime_seconds"),
        QString::number(shifted.value(QStringLiteral("ctime_seconds")).toString().toLongLong() + 1));
    const QString renamed
        = QString::fromUtf8(QJsonDocument(shifted).toJson(QJsonDocument::Compact));
    EXPECT_NE(renamed, *identity);
    EXPECT_TRUE(vault_download_promoted_output_identity_matches(*identity, renamed));
    // Rewriting in place keeps device and inode but grows the size from 1 to 7 bytes, so a match
    // on device and inode alone is not enough.
    ASSERT_TRUE(write_file(moved, "changed"));
    EXPECT_FALSE(vault_download_promoted_output_identity_matches(
        *identity, *vault_download_file_identity(moved)));
}

// A file of another user at a download's path is never taken for one this client wrote, even
// with the right name and size: it has no identity, open or by path.
TEST_F(VaultDownloadPathsTest, AFileOwnedByAnotherUserHasNoIdentity)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const QString file = root + QStringLiteral("/real/existing.bin");
    // Shows that the file qualifies beforehand, so its later refusal can only come from the change
    // of owner.
    ASSERT_TRUE(vault_download_file_identity(file));
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
    EXPECT_FALSE(vault_download_file_identity(file));
    QFile open_file(file);
    // Root can open the file whoever owns it, so the missing identity below is a decision about
    // ownership and not a failure to gain access.
    ASSERT_TRUE(open_file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(vault_download_open_file_identity(open_file));
    // Given back, it is ours again.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, 0), 0);
    // The handle opened while the file belonged to the other user is used again, which shows that
    // the owner is read at each call and not remembered from the opening.
    EXPECT_TRUE(vault_download_open_file_identity(open_file));
}

} // namespace vault_download_output_test
