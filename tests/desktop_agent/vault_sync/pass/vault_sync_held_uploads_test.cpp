// A pass with more uploads than it may queue holds the rest for later batches, each bound to
// what the scan proved the file to be; a held file changed in any way since is not handed out.

#include "../vault_sync_synced_root.h"

#include "desktop_agent/vault_sync/pass/vault_sync_held_uploads.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <functional>

#include <unistd.h>

namespace vorlen::desktop::vault_sync::testing {
namespace {

class VaultSyncHeldUploadsTest : public VaultSyncSyncedRootTest
{
public:
    // A first pass over eight new files in two new folders that may queue three of them.
    VaultSyncWorkerResult first_pass_over_eight_files(const QString &name = QStringLiteral("held"))
    {
        made = synced_root(name, {}, {});
        for (const QString &folder : { QStringLiteral("a"), QStringLiteral("b") }) {
            EXPECT_TRUE(QDir().mkpath(made.local_root + QLatin1Char('/') + folder));
            for (int i = 0; i < 4; ++i)
                write_local(folder + QStringLiteral("/f%1.txt").arg(i),
                    folder.toUtf8() + QByteArray::number(i));
        }
        VaultSyncWorkerContext c = context_of(made);
        c.transfer_admission_limit = 3;
        return run_vault_sync_worker(c, {});
    }

    void write_local(const QString &path, const QByteArray &content) const
    {
        QFile file(made.local_root + QLatin1Char('/') + path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    [[nodiscard]] QString absolute(const QString &path) const
    {
        return made.local_root + QLatin1Char('/') + path;
    }

    SyncedRoot made;
};

TEST_F(VaultSyncHeldUploadsTest, APassBeyondItsBudgetHoldsTheRestBoundToWhatItsScanProved)
{
    const VaultSyncWorkerResult r = first_pass_over_eight_files();
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    ASSERT_EQ(r.upload_specs.size(), 3);
    ASSERT_TRUE(r.held_uploads);
    const VaultSyncHeldUploads &held = *r.held_uploads;
    ASSERT_EQ(held.size(), 5u);
    EXPECT_EQ(r.deferred_uploads, 5);

    QString changed;
    const std::optional<QList<VaultSyncUploadQueueSpec>> specs
        = vault_sync_recheck_held_uploads(held, 0, held.size(), &changed);
    ASSERT_TRUE(specs) << changed.toStdString();
    ASSERT_EQ(specs->size(), 5);
    QSet<QString> every;
    for (const VaultSyncUploadQueueSpec &spec : r.upload_specs)
        every.insert(spec.relative_path);
    for (const VaultSyncUploadQueueSpec &spec : *specs) {
        every.insert(spec.relative_path);
        // The folders this pass made in the vault are the held files' parents.
        EXPECT_FALSE(spec.parent_object_id.trimmed().isEmpty()) << spec.relative_path.toStdString();
        EXPECT_EQ(spec.authorization_generation, r.upload_specs.first().authorization_generation);
        EXPECT_EQ(spec.expected_metadata_generation, 1);
        EXPECT_EQ(QFileInfo(spec.local_path).canonicalFilePath(),
            QFileInfo(absolute(spec.local_relative_path)).canonicalFilePath());
        ASSERT_TRUE(spec.expected_source_identity);
        DesktopUploadSourceGuard guard;
        ASSERT_TRUE(guard.open(spec.local_path, nullptr, true));
        EXPECT_TRUE(desktop_upload_source_identity_matches(
            guard.snapshot.identity, *spec.expected_source_identity));
    }
    EXPECT_EQ(every.size(), 8) << "each file is queued or held, once";
    // A batch from the middle is looked at alone.
    const std::optional<QList<VaultSyncUploadQueueSpec>> middle
        = vault_sync_recheck_held_uploads(held, 2, 4, nullptr);
    ASSERT_TRUE(middle);
    ASSERT_EQ(middle->size(), 2);
    EXPECT_EQ(middle->at(0).relative_path, specs->at(2).relative_path);
}

// A pass whose transfer queue is full queues nothing, and over new files at the root plans no
// action at all: it still holds every one, each bound to what its scan proved.
TEST_F(VaultSyncHeldUploadsTest, APassWithAFullQueueHoldsEveryUploadBoundToWhatItsScanProved)
{
    made = synced_root(QStringLiteral("full queue"), {}, {});
    for (int i = 0; i < 3; ++i)
        write_local(QStringLiteral("f%1.txt").arg(i), QByteArray::number(i));
    VaultSyncWorkerContext c = context_of(made);
    c.transfer_admission_limit = 0;
    const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_EQ(r.deferred_uploads, 3);
    ASSERT_TRUE(r.held_uploads);
    ASSERT_EQ(r.held_uploads->size(), 3u);
    QString changed;
    const std::optional<QList<VaultSyncUploadQueueSpec>> specs
        = vault_sync_recheck_held_uploads(*r.held_uploads, 0, r.held_uploads->size(), &changed);
    ASSERT_TRUE(specs) << changed.toStdString();
    ASSERT_EQ(specs->size(), 3);
    for (const VaultSyncUploadQueueSpec &spec : *specs) {
        SCOPED_TRACE(spec.relative_path.toStdString());
        ASSERT_TRUE(spec.expected_source_identity);
        DesktopUploadSourceGuard guard;
        ASSERT_TRUE(guard.open(absolute(spec.local_relative_path), nullptr, true));
        EXPECT_TRUE(desktop_upload_source_identity_matches(
            guard.snapshot.identity, *spec.expected_source_identity));
    }
}

struct HeldChange
{
    const char *name;
    // Changes the held file at the relative path; returns the path the check names, relative
    // to the root (empty: the root itself).
    std::function<QString(VaultSyncHeldUploadsTest &, const QString &)> change;
    // Only that file changed: the held files of the other folder still go out.
    bool others_unchanged = true;
};

TEST_F(VaultSyncHeldUploadsTest, AHeldFileChangedSinceItsPassIsNotHandedOutStale)
{
    const std::vector<HeldChange> cases = {
        { "edited in place",
            [](VaultSyncHeldUploadsTest &t, const QString &path) {
                QFile file(t.absolute(path));
                EXPECT_TRUE(file.open(QIODevice::Append));
                file.write("more");
                return path;
            } },
        { "saved over by an editor's rename",
            [](VaultSyncHeldUploadsTest &t, const QString &path) {
                // The same size as the file it replaces.
                t.write_local(path + QStringLiteral(".swp"), QByteArray(2, 'x'));
                EXPECT_EQ(
                    ::rename(
                        QFile::encodeName(t.absolute(path + QStringLiteral(".swp"))).constData(),
                        QFile::encodeName(t.absolute(path)).constData()),
                    0);
                return path;
            } },
        { "removed",
            [](VaultSyncHeldUploadsTest &t, const QString &path) {
                EXPECT_TRUE(QFile::remove(t.absolute(path)));
                return path;
            } },
        { "renamed away",
            [](VaultSyncHeldUploadsTest &t, const QString &path) {
                EXPECT_TRUE(
                    QFile::rename(t.absolute(path), t.absolute(path + QStringLiteral(".moved"))));
                return path;
            } },
        { "its folder replaced by a link to a copy",
            [](VaultSyncHeldUploadsTest &t, const QString &path) {
                const QString folder = path.section(QLatin1Char('/'), 0, 0);
                const QString aside = t.made.local_root + QStringLiteral(".aside");
                EXPECT_TRUE(QDir().rename(t.absolute(folder), aside));
                EXPECT_TRUE(QFile::link(aside, t.absolute(folder)));
                return path;
            },
            false },
        { "the root swapped for another folder",
            [](VaultSyncHeldUploadsTest &t, const QString &) {
                EXPECT_TRUE(
                    QDir().rename(t.made.local_root, t.made.local_root + QStringLiteral(".old")));
                EXPECT_TRUE(QDir().mkpath(t.made.local_root));
                return QString();
            },
            false },
    };
    int round = 0;
    for (const HeldChange &c : cases) {
        SCOPED_TRACE(c.name);
        const VaultSyncWorkerResult r
            = first_pass_over_eight_files(QStringLiteral("held%1").arg(++round));
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        ASSERT_TRUE(r.held_uploads);
        const VaultSyncHeldUploads &held = *r.held_uploads;
        ASSERT_EQ(held.size(), 5u);
        // The last held file changes; the first, in the other folder, is untouched.
        ASSERT_NE(held.at(0).local_relative_path.left(2), held.at(4).local_relative_path.left(2));
        const QString path = held.at(4).local_relative_path;
        const QString named = c.change(*this, path);
        if (c.others_unchanged) {
            EXPECT_TRUE(vault_sync_recheck_held_uploads(held, 0, 1, nullptr));
        }
        QString changed;
        EXPECT_FALSE(vault_sync_recheck_held_uploads(held, 0, held.size(), &changed));
        if (named.isEmpty())
            EXPECT_EQ(changed, held.root_absolute_path);
        else if (c.others_unchanged)
            EXPECT_EQ(changed, held.root_absolute_path + QLatin1Char('/') + named);
        else
            // The first held file of the folder that was replaced.
            EXPECT_TRUE(changed.startsWith(held.root_absolute_path + QLatin1Char('/')
                + named.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/')))
                << changed.toStdString();
        // Nothing of the user's was touched by looking.
        if (c.others_unchanged) {
            EXPECT_TRUE(QFileInfo::exists(absolute(held.at(0).local_relative_path)));
        }
    }
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
