// "Delete now" with two real agents on one vault, over IPC as the window sends it: device A's
// local copies go into A's Sync Trash before any pass, B's next pass trashes its own through the
// vault's tombstones, a restore that a running job still protects is refused, and an agent
// killed at either of the job's crash points converges after its restart with nothing moved
// twice and nothing lost.
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_scan.h"
#include "support/tree_digests.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_agent.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace vault_sync_delete_now_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::testing::VaultSyncLedger;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

const QString kFinished = QStringLiteral("desktop_agent vault_sync immediate_trash_finished");
const QString kStale = QStringLiteral("desktop_agent vault_sync immediate_trash_stale_job_discarded");
const QString kPassStarted = QStringLiteral("desktop_agent vault_sync start sync_root_fp=");
const QString kTrash = QStringLiteral(".vorlenfile-sync/trash");

// The files in a root's Sync Trash by their path below the batch folder, as often as they occur.
std::multiset<QString> trashed_files(const QString &root)
{
    std::multiset<QString> files;
    const QString trash = QDir(root).filePath(kTrash);
    QDirIterator batches(trash, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (batches.hasNext()) {
        const QString batch = batches.next();
        QDirIterator it(batch, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.insert(QDir(batch).relativeFilePath(it.next()));
    }
    return files;
}

// The synchronised folder without the agent's own folder.
std::map<QString, QByteArray> user_tree(const QString &root)
{
    std::map<QString, QByteArray> tree = vf::test_support::tree_of(root);
    for (auto it = tree.begin(); it != tree.end();) {
        if (it->first.startsWith(QStringLiteral(".vorlenfile-sync")))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

QJsonObject vault_of(const QJsonObject &snapshot_or_result)
{
    return snapshot_or_result.value(u"vault").toObject();
}

class VaultSyncDeleteNowProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        const std::optional<SeedVault> made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        v = *made;
        host.service().set_entitlements(QString(), QJsonObject{{QStringLiteral("plan"), QStringLiteral("Brenmoor")},
                                                               {QStringLiteral("vault_sync_enabled"), true},
                                                               {QStringLiteral("resume_enabled"), true}});
        folder_a = QDir(dir.path()).filePath(QStringLiteral("A"));
        folder_b = QDir(dir.path()).filePath(QStringLiteral("B"));
        ASSERT_TRUE(QDir().mkpath(folder_a));
        ASSERT_TRUE(QDir().mkpath(folder_b));
        const QJsonObject config = RelayAgentProcess::service_config(host.service());
        a = std::make_unique<VaultSyncAgent>(QStringLiteral("delete-now-a"), config);
        b = std::make_unique<VaultSyncAgent>(QStringLiteral("delete-now-b"), config);
    }

    void TearDown() override
    {
        host.service().release_held();
        for (VaultSyncAgent *agent : {a.get(), b.get()}) {
            if (agent && agent->process().running()) {
                QString error;
                EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
            }
        }
        if (a && !IsSkipped())
            vf::test_support::expect_logs_hold_nothing_in_clear(
                a->process().fixture().log_dir(),
                QStringList{v.vault_id, ada.password, ada.recovery_phrase, dir.path(), QStringLiteral("gone.txt"),
                            QStringLiteral("held.txt"), QStringLiteral("killed-queued.txt")},
                host.service());
    }

    void start_and_enable(VaultSyncAgent &agent, const QString &folder)
    {
        QString error;
        ASSERT_TRUE(agent.start(&error)) << error.toStdString();
        ASSERT_TRUE(agent.sign_in_and_unlock(host.service(), ada.username,
                                             QStringLiteral("sign-in password of ") + ada.username, ada.password,
                                             &error))
            << error.toStdString();
        ASSERT_TRUE(agent.enable_and_wait(folder, &error)) << error.toStdString() << log_tail(agent);
    }

    // A restarted A: unlocked by itself with the remembered password.
    void restart_a(const QString &crash_point = QString())
    {
        QString error;
        ASSERT_TRUE(a->start(&error, crash_point)) << error.toStdString();
        ASSERT_TRUE(a->wait_until_open(&error)) << error.toStdString();
    }

    std::string log_tail(VaultSyncAgent &agent)
    {
        QStringList kept;
        for (const QString &line : agent.log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("vault_sync")) || line.contains(QStringLiteral("[WARNING]")))
                kept.append(line);
        }
        return "\nlog tail:\n" + kept.join(QLatin1Char('\n')).right(6000).toStdString();
    }

    // The object ids of the named entries of A's open folder, freshly listed.
    QMap<QString, QString> ids_in_a()
    {
        QMap<QString, QString> ids;
        const ipc::RpcResponse listed = a->request(QStringLiteral("vault.browse"));
        EXPECT_TRUE(VaultSyncAgent::result_ok(listed));
        for (const QJsonValue &value : vault_of(listed.result).value(u"browser").toObject().value(u"entries").toArray())
            ids.insert(value[u"name"].toString(), value[u"object_id"].toString());
        return ids;
    }

    QJsonObject delete_now_params(const QStringList &ids)
    {
        return QJsonObject{{QStringLiteral("object_ids"), QJsonArray::fromStringList(ids)},
                           {QStringLiteral("delete_now"), true}};
    }

    bool vault_holds(const QString &object_id)
    {
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(u"objects").toArray()) {
            if (object[u"id"].toString() == object_id)
                return true;
        }
        return false;
    }

    bool tracked_in_a(const QString &relative_path)
    {
        for (const vorlen::desktop::DesktopVaultSyncItem &item : a->tracking_rows(a->sync_root_id())) {
            if (item.relative_path == relative_path)
                return true;
        }
        return false;
    }

    // A's folder, files gone and the trash holding each once, with the job's completion logged.
    bool wait_until_trashed_in_a(const QStringList &files, int finished_count)
    {
        return a->process().wait_for(
            [&] {
                const std::multiset<QString> trashed = trashed_files(folder_a);
                for (const QString &file : files) {
                    if (QFileInfo::exists(QDir(folder_a).filePath(file)) || trashed.count(file) != 1)
                        return false;
                }
                return a->log_count(kFinished) >= finished_count;
            },
            120000);
    }

    QTemporaryDir dir;
    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    SeedVault v;
    QString folder_a;
    QString folder_b;
    std::unique_ptr<VaultSyncAgent> a;
    std::unique_ptr<VaultSyncAgent> b;
    VaultSyncLedger ledger;
};

TEST_F(VaultSyncDeleteNowProcessTest, DeleteNowEmptiesBothDevicesIntoTheirSyncTrashAndSurvivesAKillAtEachPoint)
{
    QElapsedTimer wall;
    wall.start();
    for (const char *name : {"keep.txt", "gone.txt", "docs/one.txt", "docs/sub/two.txt", "held.txt",
                             "killed-queued.txt", "killed-finished.txt"})
        ASSERT_TRUE(ledger.write(folder_a, QString::fromLatin1(name), QByteArray("version one of ") + name, QStringLiteral("A")));
    ASSERT_NO_FATAL_FAILURE(start_and_enable(*a, folder_a));
    ASSERT_NO_FATAL_FAILURE(start_and_enable(*b, folder_b));
    ASSERT_EQ(user_tree(folder_b), user_tree(folder_a)) << "B starts with A's files";
    QMap<QString, QString> ids = ids_in_a();
    for (const char *name : {"gone.txt", "docs", "held.txt", "killed-queued.txt", "killed-finished.txt"})
        ASSERT_FALSE(ids.value(QString::fromLatin1(name)).isEmpty()) << name;

    // A file and a folder at once: into A's Sync Trash before any pass, their rows gone. The
    // file changed since its last pass: the user asked for the deletion, so it goes too, and
    // the ledger finds that version in the Sync Trash.
    ASSERT_TRUE(ledger.append(folder_a, QStringLiteral("gone.txt"), "changed after the last pass\n", QStringLiteral("A")));
    std::map<QString, QByteArray> expected_a = user_tree(folder_a);
    for (const char *gone : {"gone.txt", "docs", "docs/one.txt", "docs/sub", "docs/sub/two.txt"})
        expected_a.erase(QString::fromLatin1(gone));
    const int passes_before = a->passes_started();
    const int finished_before = a->log_count(kFinished);
    const ipc::RpcResponse deleted = a->request(QStringLiteral("vault.deleteEntries"),
                                                delete_now_params({ids.value(QStringLiteral("gone.txt")), ids.value(QStringLiteral("docs"))}));
    ASSERT_TRUE(VaultSyncAgent::result_ok(deleted)) << vault_of(deleted.result).value(u"error").toString().toStdString();
    ASSERT_TRUE(wait_until_trashed_in_a({QStringLiteral("gone.txt"), QStringLiteral("docs/one.txt"),
                                         QStringLiteral("docs/sub/two.txt")},
                                        finished_before + 1))
        << vf::test_support::describe(vf::test_support::tree_of(folder_a)) << log_tail(*a);
    {
        // The completion comes before the pass it asks for.
        const QString log = a->log_text();
        qsizetype at = log.indexOf(kFinished);
        for (int i = 0; i < finished_before; ++i)
            at = log.indexOf(kFinished, at + 1);
        qsizetype pass = -1;
        for (int i = 0; i <= passes_before; ++i)
            pass = log.indexOf(kPassStarted, pass + 1);
        EXPECT_TRUE(pass < 0 || pass > at) << "a pass ran before the local copies were trashed";
    }
    EXPECT_EQ(user_tree(folder_a), expected_a) << "nothing else moved";
    for (const char *row : {"gone.txt", "docs", "docs/one.txt", "docs/sub/two.txt"})
        EXPECT_FALSE(tracked_in_a(QString::fromLatin1(row))) << row;
    EXPECT_TRUE(tracked_in_a(QStringLiteral("keep.txt")));
    EXPECT_FALSE(vault_holds(ids.value(QStringLiteral("gone.txt"))));

    // B's next pass follows the tombstones into B's own Sync Trash.
    QString error;
    ASSERT_TRUE(b->sync_now_and_wait(&error)) << error.toStdString() << log_tail(*b);
    // "Current" may still be the word of the pass before; the trashing pass is the one asked for.
    EXPECT_TRUE(b->process().wait_for([&] { return user_tree(folder_b) == expected_a; }, 60000))
        << vf::test_support::describe(user_tree(folder_b)) << log_tail(*b);
    const std::multiset<QString> trashed_b = trashed_files(folder_b);
    for (const char *file : {"gone.txt", "docs/one.txt", "docs/sub/two.txt"})
        EXPECT_EQ(trashed_b.count(QString::fromLatin1(file)), 1u) << file;

    // While a job still runs (its first proof held at the service), restoring what it protects
    // is refused.
    vorlen::devservice::DevFault held;
    held.hold_reply = true;
    const QString snapshot_path = QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(v.vault_id);
    host.service().clear_requests();
    host.service().queue_fault(snapshot_path, held);
    ASSERT_TRUE(VaultSyncAgent::result_ok(
        a->request(QStringLiteral("vault.deleteEntries"), delete_now_params({ids.value(QStringLiteral("held.txt"))}))));
    ASSERT_TRUE(a->process().wait_for([&] { return !host.service().requests_to(snapshot_path).isEmpty(); }, 60000))
        << log_tail(*a);
    const ipc::RpcResponse refused =
        a->request(QStringLiteral("vault.restoreEntries"),
                   QJsonObject{{QStringLiteral("object_ids"), QJsonArray{ids.value(QStringLiteral("held.txt"))}}});
    ASSERT_TRUE(refused.valid);
    EXPECT_FALSE(refused.result.value(u"ok").toBool(true));
    EXPECT_EQ(vault_of(refused.result).value(u"error").toString(),
              QStringLiteral("Wait for Delete now to finish before restoring this item."));
    EXPECT_TRUE(VaultSyncAgent::sync_of(refused.result).value(u"background_busy").toBool());
    host.service().release_held();
    ASSERT_TRUE(wait_until_trashed_in_a({QStringLiteral("held.txt")}, finished_before + 2)) << log_tail(*a);

    // Killed with the job stored but not yet started: the restart runs it.
    ASSERT_TRUE(a->stop(&error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(restart_a(QStringLiteral("vault_sync.immediate_trash.queued")));
    ids = ids_in_a();
    const ipc::RpcResponse queued_kill = a->request(
        QStringLiteral("vault.deleteEntries"), delete_now_params({ids.value(QStringLiteral("killed-queued.txt"))}), 60000);
    ASSERT_FALSE(queued_kill.valid) << vault_of(queued_kill.result).value(u"error").toString().toStdString()
                                    << log_tail(*a);
    ASSERT_TRUE(a->process().wait_for_crash(60000)) << log_tail(*a);
    EXPECT_TRUE(QFileInfo::exists(QDir(folder_a).filePath(QStringLiteral("killed-queued.txt"))));
    EXPECT_FALSE(vault_holds(ids.value(QStringLiteral("killed-queued.txt"))));
    const int finished_at_kill = a->log_count(kFinished);
    ASSERT_NO_FATAL_FAILURE(restart_a());
    ASSERT_TRUE(wait_until_trashed_in_a({QStringLiteral("killed-queued.txt")}, finished_at_kill + 1)) << log_tail(*a);
    EXPECT_FALSE(tracked_in_a(QStringLiteral("killed-queued.txt")));

    // Killed after the job moved its file, before the queue was written again: the restored
    // job finds nothing left to do and moves nothing twice.
    ASSERT_TRUE(a->stop(&error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(restart_a(QStringLiteral("vault_sync.immediate_trash.finished")));
    ids = ids_in_a();
    const ipc::RpcResponse finished_kill = a->request(
        QStringLiteral("vault.deleteEntries"), delete_now_params({ids.value(QStringLiteral("killed-finished.txt"))}),
        60000);
    // The vault's deletion is answered before the job runs and reaches its end.
    ASSERT_TRUE(VaultSyncAgent::result_ok(finished_kill))
        << vault_of(finished_kill.result).value(u"error").toString().toStdString();
    ASSERT_TRUE(a->process().wait_for_crash(60000)) << log_tail(*a);
    EXPECT_EQ(trashed_files(folder_a).count(QStringLiteral("killed-finished.txt")), 1u);
    const int stale_before = a->log_count(kStale);
    ASSERT_NO_FATAL_FAILURE(restart_a());
    ASSERT_TRUE(a->wait_for_log_count(kStale, stale_before + 1, 120000)) << log_tail(*a);
    EXPECT_EQ(trashed_files(folder_a).count(QStringLiteral("killed-finished.txt")), 1u);
    for (const vorlen::desktop::DesktopVaultSyncCondition &condition : a->conditions(a->sync_root_id()))
        EXPECT_FALSE(condition.reason.startsWith(QStringLiteral("immediate-trash-"))) << condition.reason.toStdString();

    // Both devices converge on what is left, and every version written is still somewhere.
    ASSERT_TRUE(a->sync_now_and_wait(&error)) << error.toStdString() << log_tail(*a);
    ASSERT_TRUE(b->sync_now_and_wait(&error)) << error.toStdString() << log_tail(*b);
    EXPECT_EQ(user_tree(folder_a), (std::map<QString, QByteArray>{{QStringLiteral("keep.txt"),
                                                                    user_tree(folder_a)[QStringLiteral("keep.txt")]}}));
    EXPECT_EQ(user_tree(folder_b), user_tree(folder_a));
    std::multiset<QByteArray> found = vf::test_support::file_digests_of(folder_a);
    found.merge(vf::test_support::file_digests_of(folder_b));
    const auto lost = ledger.lost(found);
    EXPECT_TRUE(lost.empty()) << VaultSyncLedger::describe(lost);
    std::cout << "delete now process test wall time " << wall.elapsed() << " ms\n";
}

// "Delete now" of a folder whose place here now holds a file of its name (and of a file whose
// place holds a folder) refused the new entry, was retried for ever, and the root ran no pass
// meanwhile. The deleted item is gone from there already: the job finishes, and the new entry
// goes up with the next pass and reaches the other device.
TEST_F(VaultSyncDeleteNowProcessTest, DeleteNowOfAnItemWhosePlaceHoldsAnotherKindFinishesAndTheNewEntrySyncs)
{
    for (const char *name : {"keep.txt", "docs/one.txt", "docs/sub/two.txt", "note.txt"})
        ASSERT_TRUE(ledger.write(folder_a, QString::fromLatin1(name), QByteArray("version one of ") + name, QStringLiteral("A")));
    ASSERT_NO_FATAL_FAILURE(start_and_enable(*a, folder_a));
    ASSERT_NO_FATAL_FAILURE(start_and_enable(*b, folder_b));
    const QMap<QString, QString> ids = ids_in_a();
    ASSERT_FALSE(ids.value(QStringLiteral("docs")).isEmpty());
    ASSERT_FALSE(ids.value(QStringLiteral("note.txt")).isEmpty());

    // The user moves the folder and the file out of the root and puts entries of the other kind
    // in their places.
    const QString away = QDir(dir.path()).filePath(QStringLiteral("away"));
    ASSERT_TRUE(QDir().mkpath(away));
    ASSERT_TRUE(QDir().rename(QDir(folder_a).filePath(QStringLiteral("docs")), QDir(away).filePath(QStringLiteral("docs"))));
    ASSERT_TRUE(QDir().rename(QDir(folder_a).filePath(QStringLiteral("note.txt")), QDir(away).filePath(QStringLiteral("note.txt"))));
    ASSERT_TRUE(ledger.write(folder_a, QStringLiteral("docs"), "a file where the folder was", QStringLiteral("A")));
    ASSERT_TRUE(ledger.write(folder_a, QStringLiteral("note.txt/inside.txt"), "a folder where the file was", QStringLiteral("A")));
    const std::map<QString, QByteArray> expected = user_tree(folder_a);

    const int finished_before = a->log_count(kFinished);
    const ipc::RpcResponse deleted = a->request(QStringLiteral("vault.deleteEntries"),
        delete_now_params({ids.value(QStringLiteral("docs")), ids.value(QStringLiteral("note.txt"))}));
    ASSERT_TRUE(VaultSyncAgent::result_ok(deleted)) << vault_of(deleted.result).value(u"error").toString().toStdString();
    ASSERT_TRUE(a->wait_for_log_count(kFinished, finished_before + 1, 120000)) << log_tail(*a);
    EXPECT_TRUE(trashed_files(folder_a).empty()) << "the new entries stay where they are";

    QString error;
    ASSERT_TRUE(a->sync_now_and_wait(&error)) << error.toStdString() << log_tail(*a);
    ASSERT_TRUE(b->sync_now_and_wait(&error)) << error.toStdString() << log_tail(*b);
    EXPECT_TRUE(b->process().wait_for([&] { return user_tree(folder_b) == expected; }, 60000))
        << vf::test_support::describe(user_tree(folder_b)) << log_tail(*b);
    EXPECT_EQ(user_tree(folder_a), expected);
    for (const vorlen::desktop::DesktopVaultSyncCondition &condition : a->conditions(a->sync_root_id()))
        EXPECT_FALSE(condition.reason.startsWith(QStringLiteral("immediate-trash-"))) << condition.reason.toStdString();

    std::multiset<QByteArray> found = vf::test_support::file_digests_of(folder_a);
    found.merge(vf::test_support::file_digests_of(folder_b));
    found.merge(vf::test_support::file_digests_of(away));
    const auto lost = ledger.lost(found);
    EXPECT_TRUE(lost.empty()) << VaultSyncLedger::describe(lost);
}

} // namespace vault_sync_delete_now_process_test
