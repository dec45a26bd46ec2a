// A pass killed at each of its crash points (SIGKILL through the agent's seam, in a process of
// its own), in its vault changes and in its local steps, and run again on the same database and
// folder: nothing is lost, no change is applied twice, and the passes converge with only the
// intents the protocol keeps.

#include "../vault_sync_synced_root.h"

#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>

#include <cstdio>
#include <functional>
#include <set>

namespace vorlen::desktop::vault_sync::testing {
namespace {

struct PassRun
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    QJsonObject result;
    QByteArray errors;
};

QString kill_test_b64(const std::uint8_t *data, std::size_t size)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)).toBase64());
}

class VaultSyncKillTest : public VaultSyncSyncedRootTest
{
protected:
    PassRun run(const SyncedRoot &made, const QString &crash_point = {})
    {
        const VaultSyncWorkerContext c = context_of(made);
        const QJsonObject spec {
            { QStringLiteral("root"),
                QJsonObject { { QStringLiteral("sync_root_id"), c.root.sync_root_id },
                    { QStringLiteral("workspace_id"), c.root.workspace_id },
                    { QStringLiteral("vault_id"), c.root.vault_id },
                    { QStringLiteral("scope_object_id"), c.root.scope_object_id },
                    { QStringLiteral("local_path"), c.root.local_path } } },
            { QStringLiteral("vault_root_object_id"), c.workspace.root_object_id },
            { QStringLiteral("api_base_url"), c.vault_config.api_base_url.toString() },
            { QStringLiteral("session_cookie"), c.vault_config.session_cookie },
            { QStringLiteral("authorization_generation"), c.vault_config.authorization_generation },
            { QStringLiteral("database"), c.state_database_path },
            { QStringLiteral("search_scope_object_id"), c.search_scope_object_id },
            { QStringLiteral("metadata_key_b64"),
                kill_test_b64(c.metadata_key.data(), c.metadata_key.size()) },
            { QStringLiteral("intake"),
                QJsonObject { { QStringLiteral("private_key_b64"),
                                  kill_test_b64(c.intake_key_context.private_key.data(),
                                      c.intake_key_context.private_key.size()) },
                    { QStringLiteral("public_key_b64"),
                        kill_test_b64(c.intake_key_context.public_key.data(),
                            c.intake_key_context.public_key.size()) },
                    { QStringLiteral("algorithm"), c.intake_key_context.algorithm } } }
        };
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (crash_point.isEmpty())
            environment.remove(QStringLiteral("VF_TEST_CRASH_POINT"));
        else
            environment.insert(QStringLiteral("VF_TEST_CRASH_POINT"), crash_point);
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(VF_VAULT_SYNC_PASS_PROCESS));
        process.start();
        EXPECT_TRUE(process.waitForStarted());
        process.write(QJsonDocument(spec).toJson(QJsonDocument::Compact) + "\n");
        process.closeWriteChannel();
        // A guard only: the pass ends by itself or at its crash point.
        EXPECT_TRUE(process.waitForFinished(180000));
        PassRun ran;
        ran.status = process.exitStatus();
        ran.errors = process.readAllStandardError();
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.isEmpty())
                ran.result = object;
        }
        return ran;
    }

    // Runs passes on the root until one neither asks for another nor sends more of what `sent`
    // counts (at most five); false when they do not get there or a pass fails.
    bool converge(const SyncedRoot &made, const std::function<qsizetype()> &sent = {})
    {
        for (int passes = 0; passes < 5; ++passes) {
            const qsizetype before = sent ? sent() : 0;
            const PassRun again = run(made);
            const bool ok = again.status == QProcess::NormalExit
                && again.result.value(QStringLiteral("ok")).toBool();
            EXPECT_TRUE(ok) << QJsonDocument(again.result).toJson().toStdString()
                            << again.errors.right(3000).toStdString();
            if (!ok)
                return false;
            if (!again.result.value(QStringLiteral("replan_requested")).toBool()
                && (sent ? sent() : 0) == before)
                return true;
        }
        return false;
    }

    std::vector<DesktopVaultSyncMutationIntent> intents_of(const SyncedRoot &made)
    {
        SqliteDesktopStateStore store(made.database);
        EXPECT_TRUE(store.open());
        return store.vault_sync_mutation_intents(made.sync_root_id);
    }

    qsizetype changes_sent(const QByteArray &method, const QString &path)
    {
        qsizetype count = 0;
        for (const devservice::DevRequest &request : host.service().requests_to(path))
            count += request.method == method ? 1 : 0;
        return count;
    }
};

struct KillCase
{
    const char *point;
    // The change the pass owes the vault: a local deletion, else a local rename.
    bool deletion;
    // Already applied by the vault when the pass died.
    bool applied_at_kill;
};

TEST_F(VaultSyncKillTest, PassKilledAtEachVaultChangeConvergesWithNothingLostOrSentTwice)
{
    const KillCase cases[] = {
        { "vault_sync.delete.intent_saved", true, false },
        { "vault_sync.delete.accepted", true, true },
        { "vault_sync.relocation.accepted", false, true },
    };
    for (const KillCase &c : cases) {
        SCOPED_TRACE(c.point);
        const QString name = QString::fromUtf8(c.point)
                                 .section(QLatin1Char('.'), 1)
                                 .replace(QLatin1Char('.'), QLatin1Char('-'));
        const SyncedRoot made
            = synced_root(name, {}, { QStringLiteral("a.txt"), QStringLiteral("keep.txt") });
        const QString a = made.ids.value(QStringLiteral("a.txt"));
        const QString objects = QStringLiteral("/api/v1/vaults/%1/objects").arg(vault.vault_id);
        const QString folders = QStringLiteral("/api/v1/vaults/%1/folders").arg(vault.vault_id);
        const QByteArray method = c.deletion ? "DELETE" : "POST";
        const QString path = c.deletion ? objects : folders;
        const QString local = made.local_root + QLatin1Char('/');
        if (c.deletion) {
            gone(made, { QStringLiteral("a.txt") });
        } else {
            ASSERT_EQ(std::rename(QFile::encodeName(local + QStringLiteral("a.txt")).constData(),
                          QFile::encodeName(local + QStringLiteral("b.txt")).constData()),
                0);
        }
        const auto applied = [&] {
            const auto object = peer().object(a);
            if (!object)
                return false;
            return c.deletion ? object->item.is_pending_delete
                              : object->metadata.value(QStringLiteral("name")).toString()
                    == QLatin1String("b.txt");
        };

        const PassRun killed = run(made, QString::fromUtf8(c.point));
        ASSERT_EQ(killed.status, QProcess::CrashExit) << killed.errors.toStdString();
        ASSERT_EQ(intents_of(made).size(), 1u);
        EXPECT_EQ(intents_of(made).front().mutation_state, QStringLiteral("prepared"));
        EXPECT_EQ(changes_sent(method, path), c.applied_at_kill ? 1 : 0);
        EXPECT_EQ(applied(), c.applied_at_kill);

        // Run again until a pass finds nothing to settle or send.
        ASSERT_TRUE(converge(made, [&] { return changes_sent(method, path); }));
        EXPECT_TRUE(applied());
        // Applied once: whoever sent it, the vault saw the change a single time.
        EXPECT_EQ(changes_sent(method, path), 1);
        const auto left = intents_of(made);
        if (c.deletion) {
            // A committed Vault Trash stays recorded while the item sits in Vault Trash.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left.front().mutation_state, QStringLiteral("committed"));
        } else {
            EXPECT_TRUE(left.empty());
            QFile renamed(local + QStringLiteral("b.txt"));
            ASSERT_TRUE(renamed.open(QIODevice::ReadOnly));
            EXPECT_EQ(renamed.readAll(), QByteArray("a.txt"));
        }
        QFile kept(local + QStringLiteral("keep.txt"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("keep.txt"));
    }
}

// Killed after applying, before the batch of tracking rows is written: what the loop made durable
// (a local folder, a committed Vault Trash) stays, the rows it held are planned again, and the
// vault change is not sent a second time.
TEST_F(VaultSyncKillTest, PassKilledBeforeItsSaveConvergesWithoutRepeatingItsChanges)
{
    const SyncedRoot made = synced_root(QStringLiteral("before-save"), {}, {QStringLiteral("a.txt"), QStringLiteral("keep.txt")});
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> folder = other.folder(made.scope_object_id, QStringLiteral("vdocs"));
    ASSERT_TRUE(folder) << other.last_error().toStdString();
    gone(made, {QStringLiteral("a.txt")});
    host.service().clear_requests();
    const QString objects = QStringLiteral("/api/v1/vaults/%1/objects").arg(vault.vault_id);
    const auto folder_rows = [&] {
        int rows = 0;
        for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id))
            rows += row.object_id == folder->object_id ? 1 : 0;
        return rows;
    };
    const std::vector<DesktopVaultSyncItem> rows_before = stored_tracking_rows(made.database, made.sync_root_id);

    const PassRun killed = run(made, QStringLiteral("vault_sync.pass.before_save"));
    ASSERT_EQ(killed.status, QProcess::CrashExit) << killed.errors.toStdString();
    EXPECT_TRUE(QFileInfo(made.local_root + QStringLiteral("/vdocs")).isDir());
    EXPECT_EQ(changes_sent("DELETE", objects), 1);
    EXPECT_EQ(folder_rows(), 0);
    EXPECT_EQ(stored_tracking_rows(made.database, made.sync_root_id).size(), rows_before.size());
    ASSERT_EQ(intents_of(made).size(), 1u);
    EXPECT_EQ(intents_of(made).front().mutation_state, QStringLiteral("committed"));

    ASSERT_TRUE(converge(made));
    EXPECT_EQ(changes_sent("DELETE", objects), 1);
    EXPECT_EQ(folder_rows(), 1);
    EXPECT_TRUE(QFileInfo(made.local_root + QStringLiteral("/vdocs")).isDir());
    QFile kept(made.local_root + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep.txt"));
}

// Every file under the root, the Sync Trash included, as the lower-case hex of its digest.
QSet<QString> local_digests(const QString &root)
{
    QSet<QString> digests;
    for (const QByteArray &digest : vf::test_support::file_digests_of(root))
        digests.insert(QString::fromLatin1(digest));
    return digests;
}

// What a change the pass owes the folder leaves at its kill, and where the passes after it end.
struct LocalKillCase
{
    const char *point;
    // The other device's change, made after the root was synchronised.
    std::function<void(const SyncedRoot &, VaultSyncPeer &)> change;
    // The intent the pass saved before the step it died in, by kind; none when it keeps none.
    const char *intent_at_kill;
    // The intent the passes keep once converged (a replacement waits for its download).
    const char *intent_kept;
    // Downloads a converged pass still hands the engine.
    int downloads_owed;
    std::function<void(const SyncedRoot &)> at_kill;
    std::function<void(const SyncedRoot &)> converged;
};

QByteArray kill_test_read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The local steps a pass takes for the other device's changes, killed right after the step
// that cannot be undone: the vault is never written, every version stays visible, and the
// passes after it finish the step once.
TEST_F(VaultSyncKillTest, PassKilledAtEachLocalStepConvergesWithNothingLostOrMovedTwice)
{
    const LocalKillCase cases[] = {
        { "vault_sync.remote_relocation.renamed",
            [](const SyncedRoot &made, VaultSyncPeer &other) {
                ASSERT_TRUE(other.rename(made.ids.value(QStringLiteral("docs")), QStringLiteral("papers")))
                    << other.last_error().toStdString();
            },
            "remote_relocation", nullptr, 0,
            [](const SyncedRoot &made) {
                EXPECT_EQ(kill_test_read(made.local_root + QStringLiteral("/papers/c.txt")), QByteArray("docs/c.txt"));
                EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs")));
                bool old_row = false;
                for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id))
                    old_row = old_row || row.relative_path == QLatin1String("docs/c.txt");
                EXPECT_TRUE(old_row);
            },
            [](const SyncedRoot &made) {
                EXPECT_EQ(kill_test_read(made.local_root + QStringLiteral("/papers/c.txt")), QByteArray("docs/c.txt"));
                QStringList paths;
                for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id))
                    paths.append(row.relative_path);
                paths.sort();
                EXPECT_EQ(paths, QStringList({ QStringLiteral("keep.txt"), QStringLiteral("papers"),
                                     QStringLiteral("papers/c.txt") }));
            } },
        { "vault_sync.replacement.preserved",
            [](const SyncedRoot &made, VaultSyncPeer &other) {
                ASSERT_TRUE(other.file(made.ids.value(QStringLiteral("docs")), QStringLiteral("c.txt"), "revised there"))
                    << other.last_error().toStdString();
            },
            "download_replacement", "download_replacement", 1,
            [](const SyncedRoot &made) {
                EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs/c.txt")));
            },
            [](const SyncedRoot &made) {
                EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs/c.txt")));
            } },
        { "vault_sync.tree_trash.moved",
            [](const SyncedRoot &made, VaultSyncPeer &other) {
                // An editor's temporary file, which no pass lists, so only the whole folder's move
                // keeps it; "Delete now" leaves no copy in Vault Trash, so the Sync Trash is the
                // only place left. (A file a pass lists would go up again instead, and the folder
                // would not be moved whole.)
                QFile untracked(made.local_root + QStringLiteral("/docs/untracked.tmp"));
                ASSERT_TRUE(untracked.open(QIODevice::WriteOnly));
                untracked.write("untracked here");
                untracked.close();
                ASSERT_TRUE(other.delete_now(made.ids.value(QStringLiteral("docs")))) << other.last_error().toStdString();
            },
            nullptr, nullptr, 0,
            [](const SyncedRoot &made) {
                EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs")));
                bool tombstone = false;
                for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id))
                    tombstone = tombstone || (row.relative_path == QLatin1String("docs") && row.deleted);
                EXPECT_TRUE(tombstone);
            },
            [](const SyncedRoot &made) {
                EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs")));
                QStringList paths;
                for (const DesktopVaultSyncItem &row : stored_tracking_rows(made.database, made.sync_root_id))
                    paths.append(row.relative_path);
                EXPECT_EQ(paths, QStringList({ QStringLiteral("keep.txt") }));
            } },
    };
    for (const LocalKillCase &c : cases) {
        SCOPED_TRACE(c.point);
        const QString name = QString::fromUtf8(c.point)
                                 .section(QLatin1Char('.'), 1)
                                 .replace(QLatin1Char('.'), QLatin1Char('-'));
        const SyncedRoot made = synced_root(name, { QStringLiteral("docs") },
            { QStringLiteral("docs/c.txt"), QStringLiteral("keep.txt") });
        VaultSyncPeer other = peer();
        c.change(made, other);
        if (::testing::Test::HasFatalFailure())
            return;
        // The ledger: every version either side holds now, which must stay visible somewhere.
        QSet<QString> ledger = local_digests(made.local_root);
        const auto vault_digests = [&] {
            QSet<QString> digests;
            for (const QJsonValue &object : host.service().vault_state(vault.vault_id).value(QStringLiteral("objects")).toArray()) {
                if (object.toObject().value(QStringLiteral("type")).toString() == QLatin1String("file"))
                    digests.insert(other.plaintext_sha256(object.toObject().value(QStringLiteral("id")).toString()));
            }
            digests.remove(QString());
            return digests;
        };
        ledger.unite(vault_digests());
        const QJsonArray vault_before = host.service().vault_state(vault.vault_id).value(QStringLiteral("objects")).toArray();
        host.service().clear_requests();

        const PassRun killed = run(made, QString::fromUtf8(c.point));
        ASSERT_EQ(killed.status, QProcess::CrashExit)
            << QJsonDocument(killed.result).toJson().toStdString() << killed.errors.right(3000).toStdString();
        const auto intents = intents_of(made);
        if (c.intent_at_kill) {
            ASSERT_EQ(intents.size(), 1u);
            EXPECT_EQ(intents.front().mutation_kind, QString::fromLatin1(c.intent_at_kill));
            EXPECT_EQ(intents.front().mutation_state, QStringLiteral("prepared"));
        } else {
            EXPECT_TRUE(intents.empty());
        }
        c.at_kill(made);
        // The step is finished, not taken again: the folder holds the same files from here on.
        const std::multiset<QByteArray> files_at_kill = vf::test_support::file_digests_of(made.local_root);
        QSet<QString> visible = local_digests(made.local_root) + vault_digests();
        EXPECT_TRUE(visible.contains(ledger)) << "lost at the kill";

        // Run again until a pass has nothing left to settle; one more then changes nothing.
        ASSERT_TRUE(converge(made));
        EXPECT_EQ(vf::test_support::file_digests_of(made.local_root), files_at_kill);
        const PassRun steady = run(made);
        ASSERT_EQ(steady.status, QProcess::NormalExit) << steady.errors.toStdString();
        EXPECT_TRUE(steady.result.value(QStringLiteral("ok")).toBool());
        EXPECT_FALSE(steady.result.value(QStringLiteral("replan_requested")).toBool());
        EXPECT_EQ(steady.result.value(QStringLiteral("downloads")).toInt(), c.downloads_owed);
        EXPECT_EQ(steady.result.value(QStringLiteral("uploads")).toInt(), 0);
        EXPECT_EQ(vf::test_support::file_digests_of(made.local_root), files_at_kill);

        // The vault was only read: its objects are as the other device left them.
        EXPECT_EQ(vault_writes(), QStringList());
        EXPECT_EQ(host.service().vault_state(vault.vault_id).value(QStringLiteral("objects")).toArray(), vault_before);
        visible = local_digests(made.local_root) + vault_digests();
        EXPECT_TRUE(visible.contains(ledger)) << "lost after converging";
        const auto left = intents_of(made);
        if (c.intent_kept) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left.front().mutation_kind, QString::fromLatin1(c.intent_kept));
        } else {
            EXPECT_TRUE(left.empty());
        }
        c.converged(made);
        EXPECT_EQ(kill_test_read(made.local_root + QStringLiteral("/keep.txt")), QByteArray("keep.txt"));
    }
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
