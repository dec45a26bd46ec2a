// Vault uploads through the real agent, killed at each point where a crash must lose nothing:
// after a restart with the remembered password the upload resumes by itself and lands once.
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_scan.h"
#include "support/fake_logind.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <sys/stat.h>

namespace agent_vault_transfers_process_test {

using vorlen::desktop::DesktopTransferQueueProduct;
using vf::test_support::sha256_of_file;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::SqliteDesktopStateStore;
using vorlen::desktop::testing::FakeLogind;
using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

// One budget for nearly every wait in these tests, 90 seconds. The waits end as soon as their
// condition holds, so a larger value only delays a failure, while a smaller one could fail a slow
// machine that is still moving several 32 MiB blocks.
constexpr int kWaitMs = 90000;
// Eight blocks of the 32 MiB block plan, the last one short.
constexpr qint64 kEightBlocks = 7 * qint64{33554432} + 4099;
// Two, the last one short: for a kill that no held block places mid-transfer, where more
// blocks only cost CPU.
constexpr qint64 kTwoBlocks = qint64{33554432} + 4099;
// Where a held block's body stops.
constexpr qint64 kHeldAfter = 1024 * 1024;

// Streamed: the files here run to hundreds of MiB.
// `size` random bytes at `path`; their SHA-256, or nothing when the file could not be written.
QByteArray write_random_file(const QString &path, qint64 size)
{
    // The digest is built from the same chunks that go to disk, so the caller gets a reference
    // that does not depend on reading the file back. Callers assert that it is not empty, because
    // each failure path (open, short write, hash update, flush) returns an empty array.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    vorlen::crypto::Digest hash(vorlen::crypto::HashAlgorithm::Sha256);
    QByteArray chunk(4 * 1024 * 1024, Qt::Uninitialized);
    // Each round refills the whole 4 MiB chunk but writes and hashes only what is left. With
    // kTwoBlocks, 33558531 bytes, eight full chunks leave 4099 bytes, so the ninth round writes
    // 4099 and ends the loop. The chunk length is a multiple of four, so filling it as 32-bit
    // words leaves no byte unset.
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        const qint64 n = std::min<qint64>(left, chunk.size());
        if (file.write(chunk.constData(), n) != n)
            return {};
        if (!hash.update(QByteArrayView(chunk.constData(), n)))
            return {};
        left -= n;
    }
    // The flush comes before the digest is handed out, so buffered bytes that could not be written
    // show up as an empty result rather than as a digest for a file that is too short.
    return file.flush() ? hash.finalize().value_or(QByteArray()) : QByteArray();
}

// Missing keys give an empty object here and in vault_rows an empty array, as QJsonValue
// conversions do. Snapshot predicates can therefore read early or partial snapshots without checks
// of their own: a missing field just compares unequal and the wait goes on.
QJsonObject vault_of(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("vault")).toObject();
}

// These are the rows of the transfer queue, which is a different list from the "transfers" array
// inside the vault object that transfer_of reads. Tests count the rows to show that a restart
// restored a transfer once, and take the queue_id for pause and resume from them.
QJsonArray vault_rows(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records")).toArray();
}

// Fixture with an in-process dev service, one seeded account with one vault, and an agent in a
// process of its own. A test starts the agent itself, optionally naming a point at which the
// process ends, and starts the same object again later. The service and the agent's stored state
// outlive that crash, and the checks after the restart rest on this.
class AgentVaultTransfersProcessTest : public ::testing::Test
{
protected:
    // SetUp builds the agent but does not start it, since each test picks its own crash point and
    // may still have to set an environment value first. The fatal assertions keep the order: the
    // vault is made only when the service is up, and v is read only when the seed returned a
    // value.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        v = *made;
        // The counter is static, so each test in this process gets a profile name of its own
        // (vault-transfers-1, vault-transfers-2 and so on), while a restart inside one test goes
        // through the same object and finds the state its crashed run left.
        agent = std::make_unique<RelayAgentProcess>(QStringLiteral("vault-transfers-%1").arg(++profiles),
                                                    RelayAgentProcess::service_config(host.service()));
    }

    // GoogleTest runs TearDown even after a fatal failure in SetUp, when agent may still be null,
    // hence the null checks. The agent is stopped before the log scan, so lines written during
    // shutdown are scanned as well.
    void TearDown() override
    {
        if (agent && agent->running()) {
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
        // A skipped test never started its agent, so it wrote no log to scan.
        if (agent && !IsSkipped())
            expect_logs_hold_nothing_in_clear();
    }

    // Nothing of what this test used reaches a log line in clear.
    void expect_logs_hold_nothing_in_clear()
    {
        // The fixed list covers what each test uses: vault id, vault name, password, recovery
        // phrase and the temporary directory, which is part of the local paths. File names, object
        // ids and queue ids differ by test, so a test has to add them to clear_values or search
        // the log itself.
        vf::test_support::expect_logs_hold_nothing_in_clear(
            agent->fixture().log_dir(),
            clear_values + QStringList{v.vault_id, QStringLiteral("Household"), ada.password, ada.recovery_phrase, dir.path()},
            host.service());
    }

    // Three separate conditions: the response is valid, the call was ok at the RPC level, and the
    // result object carries its own "ok". A request that was delivered but refused by its handler
    // fails only the last one, so checking response.ok alone would let it pass.
    bool result_ok(const ipc::RpcResponse &response)
    {
        return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
    }

    // Besides following an unlock, this is used right after a restart, where the test sends no
    // secret: it then holds only if the agent opened the vault by itself with the remembered
    // password.
    bool opened()
    {
        return agent->wait_for_snapshot(
            [](const QJsonObject &snapshot) { return vault_of(snapshot).value(QStringLiteral("browser_loaded")).toBool(); },
            kWaitMs);
    }

    // The one vault row of the snapshot, in `state`.
    bool only_row_reaches(const QString &state, int timeout_ms = kWaitMs)
    {
        // The size check is part of the condition, so a transfer restored twice does not match
        // even when both rows are in the wanted state. It also means that this helper fits only
        // while the test has queued a single transfer; fetched_back adds a second row and checks
        // for two.
        return agent->wait_for_snapshot(
            [&state](const QJsonObject &snapshot) {
                const QJsonArray rows = vault_rows(snapshot);
                return rows.size() == 1 && rows.at(0).toObject().value(QStringLiteral("state")).toString() == state;
            },
            timeout_ms);
    }

    // Text for failure messages: at most the last 3000 bytes of the agent's log, or an empty
    // string when the log cannot be opened, so that building a message does not itself fail the
    // test.
    std::string log_tail()
    {
        QFile log(agent->fixture().log_file());
        return log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).toStdString() : std::string();
    }

    // Asks the service rather than the agent, so the tests compare what was really stored with
    // what the agent reports. Folders are objects too and are filtered out by type. Each entry
    // still carries its id and version; one entry at version 1 is how the tests read "landed
    // once".
    QJsonArray file_objects()
    {
        QJsonArray files;
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("file"))
                files.append(object);
        }
        return files;
    }

    // Signed in, vault listed, unlocked with the password remembered, its root open.
    bool signed_in_and_open()
    {
        // For tests without special needs between sign-in and unlock. The calls are chained with
        // &&, so a failed step stops the ones after it: the workspace list must be refreshed
        // before the unlock, and the root folder opens only after it. Remembering the password is
        // what lets a restarted agent go on without the test sending it again.
        QString error;
        if (!agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces")))
               && result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                            {QStringLiteral("remember_password"), true}}))
               && opened();
    }

    QString vault_path(const QString &route) const
    {
        return QStringLiteral("/api/v1/vaults/%1/%2").arg(v.vault_id, route);
    }

    // A fault for queue_fault that holds the service's reply. The request itself has arrived by
    // then and its effect can be read from the service's state, while the agent keeps waiting
    // until release_held. That gap lets a test look at a phase or set up the next hold.
    static vorlen::devservice::DevFault held_reply()
    {
        vorlen::devservice::DevFault fault;
        fault.hold_reply = true;
        return fault;
    }

    // The upload the service has prepared and not yet finalised.
    QJsonObject open_upload()
    {
        // Takes the first entry of the service's upload list. Before the service has prepared
        // anything the list is empty, at(0) yields an undefined value and the result is an empty
        // object, so upload_object_id is empty and can be polled. The entry is still readable
        // after finalization, when its "finalized" field is true.
        return host.service().vault_state(v.vault_id).value(QStringLiteral("uploads")).toArray().at(0).toObject();
    }
    QString upload_object_id() { return open_upload().value(QStringLiteral("object_id")).toString(); }
    QJsonArray upload_blocks() { return open_upload().value(QStringLiteral("blocks")).toArray(); }

    // Partial downloads beside the test's files.
    QStringList partial_files() const
    {
        // The pattern starts with a dot, and such names are hidden on Unix, so QDir::Hidden is
        // needed to list them. Only the top of the temporary directory is searched, so a test that
        // relies on this has to place its download output directly there.
        return QDir(dir.path()).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    }

    // Vault queue rows and vault resume rows as the state database holds them.
    int stored_vault_rows() const
    {
        // Opens the agent's database directly, because the snapshot shows only what the agent
        // holds in memory. The result is -1 when the store cannot be opened, which matches neither
        // a wanted count of 1 nor one of 0, so a polling caller tries again instead of taking it
        // for an empty table.
        SqliteDesktopStateStore store(agent->state_database_path());
        if (!store.open())
            return -1;
        int rows = 0;
        // Adds a bool, 1 for a vault row and 0 for a row of another product, so transfers of other
        // products in the same table do not disturb the count.
        for (const DesktopTransferQueueRecord &row : store.transfer_queue_records())
            rows += row.product == DesktopTransferQueueProduct::vault;
        return rows;
    }
    int stored_vault_resume_rows() const
    {
        SqliteDesktopStateStore store(agent->state_database_path());
        // Here -1 matters most: callers wait for zero resume rows, and a store that failed to open
        // must not look like one that was cleaned up.
        return store.open() ? static_cast<int>(store.all_vault_resume_records().size()) : -1;
    }

    // The open folder's listing names `object_id` (browsed again once when it does not yet).
    bool listed(const QString &object_id)
    {
        // One predicate serves both the current snapshot and the later wait. It looks only at the
        // entries of the folder that is open, so the object has to be a direct child of that
        // folder.
        const auto names = [&object_id](const QJsonObject &snapshot) {
            for (const QJsonValue &entry :
                 vault_of(snapshot).value(QStringLiteral("browser")).toObject().value(QStringLiteral("entries")).toArray()) {
                if (entry.toObject().value(QStringLiteral("object_id")).toString() == object_id)
                    return true;
            }
            return false;
        };
        if (!opened())
            return false;
        if (names(agent->snapshot()))
            return true;
        // The listing may predate the upload, or have been loaded by an agent that restarted
        // since. One browse asks for it again, and the wait then covers the time until a snapshot
        // with the new entry arrives.
        const ipc::RpcResponse browsed = agent->request(QStringLiteral("vault.browse"));
        if (!result_ok(browsed)) {
            ADD_FAILURE() << QJsonDocument(vault_of(browsed.result)).toJson().toStdString();
            return false;
        }
        return agent->wait_for_snapshot(names, kWaitMs);
    }

    // The one uploaded file downloaded again through the agent to `output` (its row beside the
    // upload's, both completed).
    bool fetched_back(const QString &object_id, const QString &output)
    {
        // The object has to be in the open listing before the download is queued. Both rows must
        // be completed in the end: the upload's row stays in the queue, so exactly two are
        // expected, and a caller with any other number of earlier transfers would wait until the
        // timeout.
        if (!listed(object_id))
            return false;
        const ipc::RpcResponse queued = agent->request(
            QStringLiteral("vault.queueDownloadFile"),
            {{QStringLiteral("object_id"), object_id}, {QStringLiteral("output_path"), output}});
        if (!result_ok(queued)) {
            ADD_FAILURE() << vault_of(queued.result).value(QStringLiteral("error")).toString().toStdString();
            return false;
        }
        const bool done = agent->wait_for_snapshot(
            [](const QJsonObject &snapshot) {
                const QJsonArray rows = vault_rows(snapshot);
                return rows.size() == 2
                       && rows.at(0).toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed")
                       && rows.at(1).toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed");
            },
            kWaitMs);
        if (!done)
            ADD_FAILURE() << log_tail();
        return done;
    }

    // The order of these members matters. seed is built from host, so host comes first, and
    // members are destroyed in reverse: the agent goes before the service it talks to and before
    // the directory that holds the test's files.
    QTemporaryDir dir;
    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    SeedVault v;
    std::unique_ptr<RelayAgentProcess> agent;
    // Values that must never reach a log line in clear (names, ids), added as the test meets them.
    QStringList clear_values;
    static inline int profiles = 0;
};

// The agent ends once the records of a folder upload are saved and before a file object exists on
// the service. After the restart the test sends no further request, so the three files can arrive
// only from the saved records and the remembered password.
TEST_F(AgentVaultTransfersProcessTest, AFolderUploadKilledAfterItsRecordsWereSavedLandsOnceAfterARestart)
{
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Album/Inner"))));
    const QStringList names{QStringLiteral("Album/cover.txt"), QStringLiteral("Album/Inner/deep.bin"),
                            QStringLiteral("Album/Inner/notes.txt")};
    QJsonArray files;
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // files still has its old size here, since the append comes later, so the three files are
        // 100, 1100 and 2100 bytes of 'a', 'b' and 'c'. Different sizes and contents keep the
        // files distinct.
        file.write(QByteArray(100 + 1000 * static_cast<int>(files.size()), 'a' + static_cast<char>(files.size())));
        file.close();
        files.append(QJsonObject{{QStringLiteral("local_path"), dir.filePath(name)},
                                 {QStringLiteral("parent_client_directory_id"),
                                  name.count(QLatin1Char('/')) == 1 ? QStringLiteral("album") : QStringLiteral("inner")},
                                 {QStringLiteral("relative_path"), name},
                                 {QStringLiteral("file_size"), QFileInfo(dir.filePath(name)).size()}});
    }
    QString error;
    // The second argument names the point where this run of the agent ends itself. The later start
    // passes none, so the restarted agent runs on past the same point.
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.folder.records_saved"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    const QString parent = vault_of(agent->snapshot()).value(QStringLiteral("current_object_id")).toString();
    ASSERT_FALSE(parent.isEmpty());
    // Sent without waiting for a response, because the agent ends while it handles this call and a
    // request could not come back with a result to check. The client_directory_id values tie the
    // parts together: "inner" names "album" as its parent, and each file names the directory it
    // belongs to.
    agent->send(QStringLiteral("vault.queueFolderUpload"),
                {{QStringLiteral("parent_object_id"), parent},
                 {QStringLiteral("directories"),
                  QJsonArray{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("album")},
                                         {QStringLiteral("name"), QStringLiteral("Album")}},
                             QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("inner")},
                                         {QStringLiteral("parent_client_directory_id"), QStringLiteral("album")},
                                         {QStringLiteral("name"), QStringLiteral("Inner")}}}},
                 {QStringLiteral("files"), files}});
    // The result of this wait is not used: it only gives the process time to end. The assertion
    // after it decides whether the agent ended in the expected crash, and the log tail is printed
    // if it did not.
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    EXPECT_TRUE(file_objects().isEmpty());

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Restored once, resumed by itself from the bundle, and completed.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            // Both numbers have to be 3. Restoring the folder twice would give more than three
            // rows, and a lost record fewer, so counting completed rows alone would not be enough.
            const QJsonArray rows = vault_rows(snapshot);
            int completed = 0;
            for (const QJsonValue &row : rows)
                completed += row.toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed");
            return rows.size() == 3 && completed == 3;
        },
        kWaitMs))
        << log_tail();
    const QJsonArray uploaded = file_objects();
    ASSERT_EQ(uploaded.size(), 3);
    for (const QJsonValue &object : uploaded)
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);
    // The keys kept for uploads are removed some time after the rows show completed, so this is a
    // wait and not a single look. On failure the leftover key names are printed.
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    // This test does not add its file and folder names to clear_values, so the scan in TearDown
    // does not know them and they are searched for here. The text covers the log as it stands at
    // this moment.
    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    for (const char *clear : {"Album", "cover.txt", "deep.bin", "Inner"})
        EXPECT_FALSE(text.contains(clear)) << clear;
}

// Entries below `root` (links not followed) with their permission bits.
QMap<QString, int> tree_of(const QString &root)
{
    // The result is keyed by path relative to root, such as "dest/Album/cover.txt", so two trees
    // can be compared as maps. lstat describes a link itself and not its target, and the mask
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
    // 0700 is exact.
    QMap<QString, int> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
            out.insert(QDir(root).relativeFilePath(path), static_cast<int>(st.st_mode & 07777));
    }
    return out;
}

// Uploads a small tree without a crash, then ends the agent in the middle of a directory download,
// once its folders exist. The restarted agent has to finish the files by itself. The test then
// checks the exact entries and permission bits that were added, and that a second download into
// the same place leaves the first copy alone.
TEST_F(AgentVaultTransfersProcessTest, AFolderTreeComesBackOwnerOnlyAfterAKillAndASecondCopyLandsBesideIt)
{
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("up/Album/Inner"))));
    const QStringList names{QStringLiteral("Album/cover.txt"), QStringLiteral("Album/Inner/deep.bin"),
                            QStringLiteral("Album/Inner/notes.txt")};
    QJsonArray files;
    for (const QString &name : names) {
        QFile file(dir.filePath(QStringLiteral("up/") + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The sizes are 300, 150300 and 300300 bytes. All are multiples of four, so filling size /
        // 4 words covers each byte.
        QByteArray bytes(300 + 150000 * static_cast<int>(files.size()), Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        file.write(bytes);
        file.close();
        files.append(QJsonObject{{QStringLiteral("local_path"), file.fileName()},
                                 {QStringLiteral("parent_client_directory_id"),
                                  name.count(QLatin1Char('/')) == 1 ? QStringLiteral("album") : QStringLiteral("inner")},
                                 {QStringLiteral("relative_path"), name},
                                 {QStringLiteral("file_size"), QFileInfo(file.fileName()).size()}});
    }
    QString error;
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.directory_download.saved"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    // The folder upload needs the object id of its parent, here the vault's root. It is read from
    // the snapshot after opened(), since current_object_id belongs to the folder that is open in
    // the browser.
    const QString parent = vault_of(agent->snapshot()).value(QStringLiteral("current_object_id")).toString();
    ASSERT_TRUE(result_ok(agent->request(
        QStringLiteral("vault.queueFolderUpload"),
        {{QStringLiteral("parent_object_id"), parent},
         {QStringLiteral("directories"),
          QJsonArray{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("album")},
                                 {QStringLiteral("name"), QStringLiteral("Album")}},
                     QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("inner")},
                                 {QStringLiteral("parent_client_directory_id"), QStringLiteral("album")},
                                 {QStringLiteral("name"), QStringLiteral("Inner")}}}},
         {QStringLiteral("files"), files}})));
    ASSERT_TRUE(agent->wait_for([&] { return file_objects().size() == 3; }, kWaitMs)) << log_tail();
    // The listing that the folder upload refreshed names the new folder.
    QString album;
    // The predicate also stores the id it finds, so a successful wait leaves album set for the
    // download request. Entries without a match leave it empty, and the wait goes on with the next
    // snapshot.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [&](const QJsonObject &snapshot) {
            for (const QJsonValue &entry :
                 vault_of(snapshot).value(QStringLiteral("browser")).toObject().value(QStringLiteral("entries")).toArray()) {
                if (entry.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("Album"))
                    album = entry.toObject().value(QStringLiteral("object_id")).toString();
            }
            return !album.isEmpty();
        },
        kWaitMs))
        << log_tail();

    const QString out = dir.filePath(QStringLiteral("out"));
    const QString destination = out + QStringLiteral("/dest");
    ASSERT_TRUE(QDir().mkpath(destination));
    // Taken after the destination is made and before the download starts, so it holds "dest" with
    // whatever mode the process umask gave it. Everything beyond this map at the end was made by
    // the agent.
    const QMap<QString, int> before = tree_of(out);
    const QJsonObject download{{QStringLiteral("destination_directory"), destination},
                               {QStringLiteral("object_ids"), QJsonArray{album}}};
    agent->send(QStringLiteral("vault.queueSelectedDownloadDirectory"), download);
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/Album/Inner")).isDir()) << "the folders were made first";

    // Restored once, resumed by itself, and completed.
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Compares each downloaded file with its source by SHA-256, under a top folder that can
    // differ: with top "Album (1a2b3c4d)", "Album/Inner/deep.bin" is looked up as "Album
    // (1a2b3c4d)/Inner/deep.bin". The same check therefore serves the first copy, the suffixed
    // second copy and the later look at the first one.
    const auto landed = [&](const QString &top) {
        for (const QString &name : names) {
            const QString relative = QString(name).replace(QStringLiteral("Album"), top);
            if (sha256_of_file(destination + QLatin1Char('/') + relative) != sha256_of_file(dir.filePath(QStringLiteral("up/") + name)))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(agent->wait_for([&] { return landed(QStringLiteral("Album")); }, kWaitMs)) << log_tail();
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            int completed = 0;
            for (const QJsonValue &row : vault_rows(snapshot)) {
                const QJsonObject object = row.toObject();
                // The queue also holds the three upload rows, which are completed as well. The
                // batch prefix keeps them out, so a count of 3 means that the three download rows
                // are done.
                completed += object.value(QStringLiteral("batch_id")).toString().startsWith(QStringLiteral("vault-download:"))
                    && object.value(QStringLiteral("state")).toString() == QStringLiteral("completed");
            }
            return completed == 3;
        },
        kWaitMs))
        << log_tail();
    QMap<QString, int> added = tree_of(out);
    // take does two jobs: it returns the mode for the comparison, so a changed mode on an existing
    // entry fails, and it removes the entry, so only new ones are left in added. An entry that has
    // vanished gives 0 and fails too.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        EXPECT_EQ(added.take(it.key()), it.value()) << it.key().toStdString();
    const QMap<QString, int> expected{{QStringLiteral("dest/Album"), 0700},
                                      {QStringLiteral("dest/Album/Inner"), 0700},
                                      {QStringLiteral("dest/Album/cover.txt"), 0600},
                                      {QStringLiteral("dest/Album/Inner/deep.bin"), 0600},
                                      {QStringLiteral("dest/Album/Inner/notes.txt"), 0600}};
    // Comparing whole maps checks modes and completeness at once. A partial file left behind, an
    // extra folder or a missing file makes the maps differ, just as a group or world permission
    // bit would.
    EXPECT_EQ(added, expected);
    for (const QJsonValue &object : file_objects())
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);

    // A second copy into the same folder never merges: the tree gets a name of its own.
    ASSERT_TRUE(opened());
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    const ipc::RpcResponse again = agent->request(QStringLiteral("vault.queueSelectedDownloadDirectory"), download);
    ASSERT_TRUE(result_ok(again)) << vault_of(again.result).value(QStringLiteral("error")).toString().toStdString();
    // The second copy's name is predictable: the first eight hex digits of the SHA-256 of the
    // folder's object id, in brackets after the name. It depends on the id only, so the test can
    // work it out without asking the agent.
    const QString suffixed = QStringLiteral("Album (%1)").arg(QString::fromLatin1(
        vf::test_support::sha256_of(album.toUtf8()).toHex().left(8)));
    ASSERT_TRUE(agent->wait_for([&] { return landed(suffixed); }, kWaitMs)) << log_tail();
    // The first copy is compared again after the second one landed, so a second download that
    // wrote into the old tree would be noticed if it changed a file there.
    EXPECT_TRUE(landed(QStringLiteral("Album")));

    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    for (const char *clear : {"Album", "cover.txt", "deep.bin", "dest/"})
        EXPECT_FALSE(text.contains(clear)) << clear;
}

// Covers the gap where an upload's key is already in the secret store but no queue row refers to
// it yet. After the restart there is nothing to resume, so the test expects an empty queue, no
// file on the service, and a key that goes away without a request from the test.
TEST_F(AgentVaultTransfersProcessTest, AKillBetweenTheKeyWriteAndTheCommitLeavesNoRowAndTheSweepTakesTheKey)
{
    const QString source = dir.filePath(QStringLiteral("early.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1000, 'x'));
    }
    QString error;
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.admission.key_written"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    agent->send(QStringLiteral("vault.queueUploadFile"), {{QStringLiteral("local_path"), source}});
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    // Proves that the crash fell into the intended gap: exactly one key was written. Without this
    // check, an agent that ended before the key write would satisfy the rest of the test as well.
    EXPECT_EQ(agent->secret_keys(QStringLiteral("vf_vault_upload_key:")).size(), 1);

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(opened());
    EXPECT_TRUE(vault_rows(agent->snapshot()).isEmpty());
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << log_tail();
    EXPECT_TRUE(file_objects().isEmpty());
}

// A pause by the user has to survive a crash that follows right after it was saved. The other
// upload tests expect a restarted agent to resume by itself; here it must wait for
// transferQueue.resume, and only then finish the upload once.
TEST_F(AgentVaultTransfersProcessTest, AKillRightAfterAPauseWasSavedKeepsItPausedUntilResumed)
{
    const QString source = dir.filePath(QStringLiteral("paused.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2 * 1024 * 1024, 'p'));
    }
    // The service's block rate is limited before the agent starts, so the 2 MiB upload is still
    // under way when the pause is sent. It is set to 0 after the crash, and the resumed upload
    // then has to finish within 30 seconds.
    ASSERT_TRUE(host.service().vault_blocks_rate(32 * 1024));
    QString error;
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.queue.control_saved"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.queueUploadFile"), {{QStringLiteral("local_path"), source}})));
    // Paused once the upload session is saved and blocks are on their way.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            const QJsonArray transfers = vault_of(snapshot).value(QStringLiteral("transfers")).toArray();
            if (transfers.size() != 1)
                return false;
            // Either state will do, since the upload moves between encrypting and uploading from
            // block to block and a snapshot may show either one. A pause sent earlier could arrive
            // before there is an upload session to keep.
            const QString state = transfers.at(0).toObject().value(QStringLiteral("state")).toString();
            return state == QStringLiteral("encrypting") || state == QStringLiteral("uploading");
        },
        kWaitMs));
    // The queue id is read before the crash and used again after the restart. That the resume
    // works with it shows that the restored row is the same one and not a new row with a new id.
    const QString queue_id = vault_rows(agent->snapshot()).at(0).toObject().value(QStringLiteral("queue_id")).toString();
    agent->send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), queue_id}});
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    ASSERT_TRUE(host.service().vault_blocks_rate(0));

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(opened());
    // The user's pause holds over the restart: no auto-resume.
    ASSERT_TRUE(only_row_reaches(QStringLiteral("paused")));
    EXPECT_TRUE(file_objects().isEmpty());
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), queue_id}})));
    ASSERT_TRUE(only_row_reaches(QStringLiteral("completed"), 30000))
        << QJsonDocument(vault_rows(agent->snapshot())).toJson().toStdString() << log_tail();
    ASSERT_EQ(file_objects().size(), 1);
    EXPECT_EQ(file_objects().at(0).toObject().value(QStringLiteral("version")).toInt(), 1);
    // The finished row itself stays in the database as history, so one row is right, while the
    // resume record has no further use and must go. The clean-up may trail the completed state,
    // hence the wait.
    EXPECT_TRUE(agent->wait_for([&] { return stored_vault_rows() == 1 && stored_vault_resume_rows() == 0; }, kWaitMs))
        << stored_vault_rows() << " rows, " << stored_vault_resume_rows() << " resume rows";
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs));
    const QString object_id = file_objects().at(0).toObject().value(QStringLiteral("id")).toString();
    clear_values << QStringLiteral("paused.bin") << queue_id << object_id;
    const QString output = dir.filePath(QStringLiteral("back.bin"));
    ASSERT_TRUE(fetched_back(object_id, output));
    EXPECT_EQ(sha256_of_file(output), sha256_of_file(source));
}

// The newest vault transfer of `direction` in the snapshot.
QJsonObject transfer_of(const QJsonObject &snapshot, const QString &direction)
{
    // Later entries overwrite earlier ones, so with several transfers of one direction the last in
    // the array is returned, and an empty object when there is none. Its "state" is then an empty
    // string, which matches no phase.
    QJsonObject found;
    for (const QJsonValue &transfer : vault_of(snapshot).value(QStringLiteral("transfers")).toArray()) {
        if (transfer.toObject().value(QStringLiteral("direction")).toString() == direction)
            found = transfer.toObject();
    }
    return found;
}

// The default of -1 keeps "no diagnostics in this snapshot" apart from 0, which means that no lane
// is busy. Without it, a wait for 0 lanes could succeed on a snapshot that lacks the field.
int busy_lanes(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("agent_diagnostics"))
        .toObject()
        .value(QStringLiteral("vault_transfer_lanes"))
        .toObject()
        .value(QStringLiteral("busy"))
        .toInt(-1);
}

bool power_inhibited(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("power")).toObject().value(QStringLiteral("inhibited")).toBool();
}

// Six blocks by default, so the last block is beyond the download's first window; set
// VF_VAULT_ROUND_TRIP_BYTES=1073741824 (with TMPDIR on a disk) for the 1 GiB run.
qint64 round_trip_bytes()
{
    // An unset or non-numeric variable leaves ok false, and sizes up to two blocks (67108864
    // bytes) are refused as well; both give the default. The default is five full blocks plus
    // 1048581 bytes, so its last block is longer than kHeldAfter (1048576) and can still be
    // stopped in its body.
    bool ok = false;
    const qint64 wanted = qgetenv("VF_VAULT_ROUND_TRIP_BYTES").toLongLong(&ok);
    return ok && wanted > 2 * qint64{33554432} ? wanted : 5 * qint64{33554432} + 1024 * 1024 + 5;
}

// Drives one upload and one download with the service holding each phase in turn, so that short
// phases can be observed. At each stop the test checks the transfer's state, the number of busy
// lanes and the sleep lock, the last both in the agent's snapshot and at the fake logind.
TEST_F(AgentVaultTransfersProcessTest, ALargeFileGoesUpAndComesBackEqualThroughEveryPhase)
{
    FakeLogind logind;
    ASSERT_TRUE(logind.registered());
    // Points the agent's system bus at the session bus of the test, so its sleep lock requests
    // reach FakeLogind. It has to be set before the agent starts, because a process takes its
    // environment at launch.
    agent->fixture().set_environment_value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                                           qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    const qint64 size = round_trip_bytes();
    // Rounds up to whole blocks: the default of 168820741 bytes gives 6, and 1073741824 bytes
    // gives exactly 32. The last block's index, blocks - 1, is used for the hold in the download.
    const int blocks = static_cast<int>((size + 33554431) / 33554432);
    const QString source = dir.filePath(QStringLiteral("large.bin"));
    const QString output = dir.filePath(QStringLiteral("large-back.bin"));
    clear_values << QStringLiteral("large.bin") << QStringLiteral("large-back.bin");
    const QByteArray digest = write_random_file(source, size);
    ASSERT_FALSE(digest.isEmpty());
    QString error;
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(signed_in_and_open());
    EXPECT_FALSE(power_inhibited(agent->snapshot()));
    EXPECT_EQ(logind.held(), 0);
    // Counts the overview requests the service has seen so far. The test takes the count before it
    // releases a phase and compares afterwards, so only the refresh caused by that phase is
    // measured.
    const auto overviews = [&] { return host.service().requests_to(vault_path(QStringLiteral("overview"))).size(); };
    // Each phase is held by the service until the test has seen it, with one lane busy and sleep
    // inhibited throughout.
    // Every state each direction showed, in order, as far as the snapshots let the test see them.
    QMap<QString, QStringList> seen;
    const auto note = [&seen](const QJsonObject &snapshot) {
        for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
            const QString state = transfer_of(snapshot, direction).value(QStringLiteral("state")).toString();
            // Appends a state only when it differs from the last one noted, so repeated snapshots
            // add nothing. For an empty list the index is -1 and value returns an empty string,
            // which differs from any real state, so the first one is kept.
            if (!state.isEmpty() && seen.value(direction).value(seen.value(direction).size() - 1) != state)
                seen[direction].append(state);
        }
    };
    // One snapshot has to satisfy everything at once: the state, the busy lanes and the agent's
    // own view of the inhibition. The count at logind is read at the same moment and must agree.
    // Each snapshot examined also goes through note, which builds the history that is checked at
    // the end.
    const auto phase = [&](const QString &direction, const QStringList &states, int busy, bool inhibited) {
        return agent->wait_for_snapshot(
            [&](const QJsonObject &snapshot) {
                note(snapshot);
                return states.contains(transfer_of(snapshot, direction).value(QStringLiteral("state")).toString())
                       && busy_lanes(snapshot) == busy && power_inhibited(snapshot) == inhibited
                       && logind.held() == (inhibited ? 1 : 0);
            },
            kWaitMs);
    };
    const QString up = QStringLiteral("upload");
    const QString down = QStringLiteral("download");

    // Queued before the upload is requested, since the agent may send its prepare call at once.
    // While this reply is held, the upload stays in "preparing" and the service already knows the
    // new object's id.
    host.service().queue_fault(vault_path(QStringLiteral("prepare-upload")), held_reply());
    const ipc::RpcResponse queued_up = agent->request(QStringLiteral("vault.queueUploadFile"),
                                                      {{QStringLiteral("local_path"), source}});
    ASSERT_TRUE(result_ok(queued_up)) << vault_of(queued_up.result).value(QStringLiteral("error")).toString().toStdString();
    ASSERT_TRUE(phase(up, {QStringLiteral("preparing")}, 1, true))
        << QJsonDocument(transfer_of(agent->snapshot(), up)).toJson(QJsonDocument::Compact).toStdString() << " lanes busy "
        << busy_lanes(agent->snapshot()) << ", inhibited " << power_inhibited(agent->snapshot()) << ", locks held "
        << logind.held() << " of " << logind.calls();
    ASSERT_TRUE(agent->wait_for([&] { return !upload_object_id().isEmpty(); }, kWaitMs));
    const QString object_id = upload_object_id();
    clear_values << object_id;
    // The block hold needs the object id, which exists only once the service has prepared the
    // upload, and it must be in place before the agent may send blocks. So the hold and the
    // finalize fault are both set up while the prepare reply is still held, and only then is that
    // reply released.
    ASSERT_TRUE(host.service().vault_blocks_hold(object_id, 1, QStringLiteral("put"), kHeldAfter));
    host.service().queue_fault(vault_path(QStringLiteral("finalize-upload")), held_reply());
    host.service().release_held();
    ASSERT_TRUE(phase(up, {QStringLiteral("encrypting"), QStringLiteral("uploading")}, 1, true)) << log_tail();
    ASSERT_TRUE(agent->wait_for([&] { return host.service().vault_blocks_held_count() == 1; }, kWaitMs));
    // Only block 1 is held at this moment, so this lets the upload run on. The finalize fault is
    // merely queued and takes effect when that request arrives.
    host.service().release_held();
    // Each block shows "finalizing" while it is completed; the file's own finalizing is the one
    // whose request the service holds.
    ASSERT_TRUE(agent->wait_for(
        [&] { return host.service().requests_to(vault_path(QStringLiteral("finalize-upload"))).size() == 1; }, kWaitMs));
    ASSERT_TRUE(phase(up, {QStringLiteral("finalizing")}, 1, true)) << log_tail();
    // Read while the finalize reply is still held. The refresh follows the completion, so it
    // cannot have been counted yet, and the comparison with exactly one more request is reliable.
    const qsizetype before_upload_refresh = overviews();
    host.service().release_held();
    ASSERT_TRUE(phase(up, {QStringLiteral("completed")}, 0, false)) << log_tail();
    ASSERT_TRUE(agent->wait_for([&] { return logind.held() == 0 && !power_inhibited(agent->snapshot()); }, kWaitMs));
    // The overview is fetched again once the upload completed.
    ASSERT_TRUE(agent->wait_for([&] { return overviews() == before_upload_refresh + 1; }, kWaitMs));
    ASSERT_EQ(file_objects().size(), 1);
    EXPECT_EQ(file_objects().at(0).toObject().value(QStringLiteral("version")).toInt(), 1);
    EXPECT_TRUE(open_upload().value(QStringLiteral("finalized")).toBool());

    ASSERT_TRUE(listed(object_id)) << log_tail();
    // The first block and the last one stop mid-body; the first goes on alone, so what comes
    // before the last is decrypted and written while it waits.
    ASSERT_TRUE(host.service().vault_blocks_hold(object_id, 0, QStringLiteral("get"), kHeldAfter));
    ASSERT_TRUE(host.service().vault_blocks_hold(object_id, blocks - 1, QStringLiteral("get"), kHeldAfter));
    const ipc::RpcResponse queued_down = agent->request(
        QStringLiteral("vault.queueDownloadFile"), {{QStringLiteral("object_id"), object_id}, {QStringLiteral("output_path"), output}});
    ASSERT_TRUE(result_ok(queued_down)) << vault_of(queued_down.result).value(QStringLiteral("error")).toString().toStdString();
    ASSERT_TRUE(phase(down, {QStringLiteral("downloading")}, 1, true)) << log_tail();
    ASSERT_TRUE(agent->wait_for([&] { return host.service().vault_block_held(object_id, 0, QStringLiteral("get")); }, kWaitMs));
    host.service().vault_blocks_release(object_id, 0, QStringLiteral("get"));
    // Blocks before the last are decrypted and written while it waits.
    ASSERT_TRUE(agent->wait_for(
        [&] {
            note(agent->snapshot());
            // chunks_done has to reach blocks - 1 while the last block is still held, which is 5
            // with the default size. A download that wrote only after everything had arrived would
            // not get there, and the wait would time out.
            return host.service().vault_block_held(object_id, blocks - 1, QStringLiteral("get"))
                   && transfer_of(agent->snapshot(), down).value(QStringLiteral("chunks_done")).toInt() == blocks - 1;
        },
        kWaitMs));
    EXPECT_EQ(busy_lanes(agent->snapshot()), 1);
    EXPECT_TRUE(power_inhibited(agent->snapshot()));
    const qsizetype before_download_refresh = overviews();
    EXPECT_EQ(before_download_refresh, before_upload_refresh + 1) << "one fetch for the upload's completion";
    host.service().release_held();
    ASSERT_TRUE(phase(down, {QStringLiteral("completed")}, 0, false)) << log_tail();
    ASSERT_TRUE(agent->wait_for([&] { return logind.held() == 0 && !power_inhibited(agent->snapshot()); }, kWaitMs));
    EXPECT_EQ(sha256_of_file(output), digest);
    // The phases in order, as far as the snapshots showed them (the held ones always show).
    const auto in_order = [](const QStringList &states, const QStringList &wanted) {
        // Looks for the wanted states as a subsequence, each search starting where the last one
        // matched, and ignores other states in between. With preparing, encrypting, finalizing,
        // uploading, finalizing, completed, the wanted preparing, finalizing, completed are found
        // at 0, 2 and 5. The states wanted must differ from each other, as the search starts on
        // the match itself.
        qsizetype at = 0;
        for (const QString &state : wanted) {
            at = states.indexOf(state, at);
            if (at < 0)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(in_order(seen.value(up), {QStringLiteral("preparing"), QStringLiteral("finalizing"), QStringLiteral("completed")}))
        << seen.value(up).join(u' ').toStdString();
    EXPECT_TRUE(seen.value(up).contains(QStringLiteral("encrypting")) || seen.value(up).contains(QStringLiteral("uploading")));
    EXPECT_TRUE(in_order(seen.value(down), {QStringLiteral("downloading"), QStringLiteral("completed")}))
        << seen.value(down).join(u' ').toStdString();
    // Each block shows "decrypting" only while it is written, which no hold can stretch: the long
    // run, with a block count to match, must have shown it; the short one says what it saw.
    RecordProperty("download_states", seen.value(down).join(u' ').toStdString());
    if (qEnvironmentVariableIsSet("VF_VAULT_ROUND_TRIP_BYTES")) {
        EXPECT_TRUE(in_order(seen.value(down), {QStringLiteral("downloading"), QStringLiteral("decrypting"),
                                                QStringLiteral("completed")}))
            << seen.value(down).join(u' ').toStdString();
    }
    EXPECT_EQ(logind.calls(), 2) << "one lock per transfer";
    EXPECT_TRUE(partial_files().isEmpty());
    // Both finished rows keep the size they moved, for when no transfer stands behind them.
    const QJsonArray finished_rows = vault_rows(agent->snapshot());
    ASSERT_EQ(finished_rows.size(), 2);
    // The size is compared as decimal text, because the snapshot carries finished_bytes as a
    // string. Both rows are expected to show the file's own size, not an encrypted one.
    for (const QJsonValue &row : finished_rows)
        EXPECT_EQ(row[QStringLiteral("finished_bytes")].toString(), QString::number(size));
    // A finished download changes nothing in the vault: no further overview fetch (one more
    // round trip through the agent first, so a late one would have been asked for by now).
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    EXPECT_EQ(overviews(), before_download_refresh);
}

// One crash of the table: where the agent ends (the point, or its n-th arrival as "point@n") and,
// where a kill should land with a block half sent, which block the service holds mid-body (the
// file is eight blocks then, else two, unless `bytes` gives its size).
struct KillRow
{
    // Becomes the test's name. It is kept apart from point because GoogleTest accepts only
    // letters, digits and underscores there, while points contain dots and "@", and because
    // several rows share a point and differ only in size.
    const char *name;
    const char *point;
    bool upload;
    // A zero-based block index, or -1 for no hold. It also drives the size when bytes is 0: index
    // 3 gives the eight-block file, -1 the two-block file. Rows that leave bytes out get 0 from
    // the default initializer.
    int held_block;
    qint64 bytes = 0;
};

// GoogleTest finds this through the argument's namespace and prints the point in failure messages.
// Without it the struct would be shown as raw bytes, which include pointer values and so tell a
// reader nothing.
void PrintTo(const KillRow &row, std::ostream *out)
{
    *out << row.point;
}

// Joins the existing fixture with the parameter interface. testing::TestWithParam could not be
// used here, since it brings its own testing::Test base next to the one of the fixture.
class AgentVaultKillProcessTest : public AgentVaultTransfersProcessTest, public ::testing::WithParamInterface<KillRow>
{
};

// One body for all crash points: set up a transfer, let the agent end at the row's point, restart
// it and check that the file arrived once with the same bytes. It also checks that resume records,
// upload keys and partial files are gone. Uploads resume by themselves, downloads only after a
// resume request.
TEST_P(AgentVaultKillProcessTest, ATransferKilledAtThisPointEndsOnceAndEqualAfterARestart)
{
    const KillRow row = GetParam();
    const QString name = row.upload ? QStringLiteral("photo.bin") : QStringLiteral("archive.bin");
    const QString source = dir.filePath(name);
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    const QByteArray digest
        = write_random_file(source, row.bytes > 0 ? row.bytes : row.held_block >= 0 ? kEightBlocks : kTwoBlocks);
    ASSERT_FALSE(digest.isEmpty());
    QString object_id;
    if (!row.upload) {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // For a download the file is put into the vault by the seed, without the agent, so the
        // agent's queue holds the download alone and only_row_reaches can be used. The source is
        // then removed and the digest is what remains for the comparison.
        const auto seeded = seed.upload_file(ada, v, QString(), name, file.readAll());
        ASSERT_TRUE(seeded) << seed.last_error().toStdString();
        object_id = seeded->object_id;
        ASSERT_TRUE(QFile::remove(source));
        if (row.held_block >= 0) {
            ASSERT_TRUE(host.service().vault_blocks_hold(object_id, row.held_block, QStringLiteral("get"), kHeldAfter));
        }
    }
    clear_values << name << object_id;
    QString error;
    ASSERT_TRUE(agent->start(&error, QString::fromLatin1(row.point))) << error.toStdString();
    ASSERT_TRUE(signed_in_and_open());
    if (row.upload) {
        // The prepare reply waits until the block hold on the new object is in place.
        if (row.held_block >= 0)
            host.service().queue_fault(vault_path(QStringLiteral("prepare-upload")), held_reply());
        agent->send(QStringLiteral("vault.queueUploadFile"), {{QStringLiteral("local_path"), source}});
        if (row.held_block >= 0) {
            ASSERT_TRUE(agent->wait_for([&] { return !upload_object_id().isEmpty(); }, kWaitMs)) << log_tail();
            ASSERT_TRUE(host.service().vault_blocks_hold(upload_object_id(), row.held_block, QStringLiteral("put"),
                                                         kHeldAfter));
            host.service().release_held();
        }
    } else {
        agent->send(QStringLiteral("vault.queueDownloadFile"),
                    {{QStringLiteral("object_id"), object_id}, {QStringLiteral("output_path"), output}});
    }
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    if (row.held_block >= 0) {
        // Killed mid-transfer: some blocks are through, the held one is not.
        if (row.upload) {
            const QJsonArray blocks = upload_blocks();
            // kEightBlocks is 234885123 bytes, seven blocks of 33554432 and one of 4099, so the
            // service must list eight. The checks below show that the crash really came
            // mid-transfer: at least one block is complete and the held one is not.
            ASSERT_EQ(blocks.size(), 8);
            int completed = 0;
            for (const QJsonValue &block : blocks)
                completed += block.toObject().value(QStringLiteral("completed")).toBool();
            EXPECT_GT(completed, 0);
            EXPECT_FALSE(blocks.at(row.held_block).toObject().value(QStringLiteral("completed")).toBool());
        } else {
            EXPECT_EQ(partial_files().size(), 1);
        }
        // The crash can come before the held block's request arrives; its hold must not catch
        // the restarted agent's own request.
        host.service().vault_blocks_disarm();
        host.service().release_held();
    }

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    if (row.upload) {
        // Restored once, resumed by itself, and completed.
        ASSERT_TRUE(only_row_reaches(QStringLiteral("completed"))) << log_tail();
    } else {
        // Downloads wait for the user after a restart.
        ASSERT_TRUE(only_row_reaches(QStringLiteral("paused"))) << log_tail();
        ASSERT_TRUE(opened());
        // The id comes from the restored row. The vault has to be open before the resume is sent,
        // which is why opened() is asserted first.
        const QString queue_id = vault_rows(agent->snapshot()).at(0).toObject().value(QStringLiteral("queue_id")).toString();
        ASSERT_TRUE(result_ok(agent->request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), queue_id}})));
        ASSERT_TRUE(only_row_reaches(QStringLiteral("completed"))) << log_tail();
    }
    clear_values << vault_rows(agent->snapshot()).at(0).toObject().value(QStringLiteral("queue_id")).toString();
    const QJsonArray files = file_objects();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.at(0).toObject().value(QStringLiteral("version")).toInt(), 1);
    // Checks the database after the crash and resume: one row for the one transfer and no resume
    // record. It is placed before the fetch back, which would add a second queue row.
    EXPECT_TRUE(agent->wait_for([&] { return stored_vault_rows() == 1 && stored_vault_resume_rows() == 0; }, kWaitMs))
        << stored_vault_rows() << " rows, " << stored_vault_resume_rows() << " resume rows";
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    if (row.upload) {
        // What landed is what was sent: fetched back through the agent.
        object_id = files.at(0).toObject().value(QStringLiteral("id")).toString();
        clear_values << object_id;
        ASSERT_TRUE(fetched_back(object_id, output));
    }
    // For an upload this compares the copy fetched back from the vault, for a download the
    // transfer that was interrupted. In both cases the reference is the digest taken while the
    // random file was written.
    EXPECT_EQ(sha256_of_file(output), digest);
    // No partial file beside the output once the maintenance queue has run.
    EXPECT_TRUE(agent->wait_for([&] { return partial_files().isEmpty(); }, kWaitMs)) << partial_files().join(u',').toStdString();
}

// Rows with "@2" end the agent at the second arrival at a point, so progress is already saved once
// before. They pair this with block 3 held, which keeps the transfer from finishing first. The
// other rows need no hold, as their points lie before, after or apart from the block traffic.
INSTANTIATE_TEST_SUITE_P(
    CrashPoints, AgentVaultKillProcessTest,
    ::testing::Values(KillRow{"admission_saved", "vault.admission.saved", true, -1},
                      KillRow{"session_saved", "vault.upload.session_saved", true, -1},
                      KillRow{"progress_saved", "vault.upload.progress_saved@2", true, 3},
                      KillRow{"finalize_saved", "vault.upload.finalize_saved", true, -1},
                      KillRow{"completed_received", "vault.transfer.completed_received", true, -1},
                      KillRow{"completion_written", "vault.transfer.completion_written", true, -1},
                      KillRow{"completion_committed", "vault.transfer.completion_committed", true, -1},
                      KillRow{"block_checkpointed", "vault.download.block_checkpointed@2", false, 3},
                      KillRow{"ready_to_commit", "vault.download.ready_to_commit", false, -1},
                      // A small file saves its session with its finalization: killed before that
                      // commit it goes up again from its start, after it the finalization is replayed.
                      KillRow{"small_prepared", "vault.upload.progress_saved", true, -1, 4096},
                      KillRow{"small_session_saved", "vault.upload.session_saved", true, -1, 4096},
                      KillRow{"small_finalize_saved", "vault.upload.finalize_saved", true, -1, 4096},
                      // A one-block file above that size saves its session first, as every upload
                      // did: the row that leaves resumes.
                      KillRow{"one_block_session_saved", "vault.upload.session_saved", true, -1, 100 * 1024}),
    [](const ::testing::TestParamInfo<KillRow> &info) { return std::string(info.param.name); });

} // namespace agent_vault_transfers_process_test

namespace agent_vault_transfers_process_test {

// 1,200 top-level folders of two files each and one nested folder go up in one folder upload
// and come back through one directory download, byte for byte. Some 4,800 transfers: opt-in
// (VF_VAULT_WIDE_ROUND_TRIP=1), since a loaded two-core machine needs several minutes.
// VF_VAULT_WIDE_FOLDERS=N takes N folders instead, to see how the time grows with the rows;
// each phase's time is printed.
TEST_F(AgentVaultTransfersProcessTest, TwelveHundredFoldersGoUpAndComeBackEqual)
{
    // The skip comes before anything is created or started, so a normal run costs only the
    // fixture's setup. TearDown sees IsSkipped and leaves out the log scan.
    if (!qEnvironmentVariableIsSet("VF_VAULT_WIDE_ROUND_TRIP"))
        GTEST_SKIP() << "set VF_VAULT_WIDE_ROUND_TRIP=1 to run the 1,200-folder round trip";
    bool counted = false;
    const int asked = qEnvironmentVariableIntValue("VF_VAULT_WIDE_FOLDERS", &counted);
    // A missing, non-numeric, zero or negative value falls back to 1200. The sums below use
    // kFolders, so any positive number works.
    const int kFolders = counted && asked > 0 ? asked : 1200;
    constexpr int kLongWaitMs = 1500000;
    const QString up = dir.filePath(QStringLiteral("up"));
    QMap<QString, QByteArray> digests;
    QJsonArray directories;
    QJsonArray files;
    for (int i = 0; i < kFolders; ++i) {
        // Pads to four digits, so folder 7 is F0007 and the last of 1200 is F1199. Four is only
        // the minimum width: 10000 becomes F10000 and stays unique. The name doubles as
        // client_directory_id, which ties the two files to their folder.
        const QString folder = QStringLiteral("F%1").arg(i, 4, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().mkpath(up + QLatin1Char('/') + folder));
        directories.append(QJsonObject{{QStringLiteral("client_directory_id"), folder}, {QStringLiteral("name"), folder}});
        for (int k = 0; k < 2; ++k) {
            const QString relative = QStringLiteral("%1/f%2.bin").arg(folder).arg(k);
            QFile file(up + QLatin1Char('/') + relative);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Each file gets its own content, so files swapped on the way would fail the digest
            // check. For i = 3 the first file holds "6" and the second "7" eight times. First
            // files end in an even digit and second ones in an odd digit, so no two contents are
            // equal.
            const QByteArray bytes = QByteArray::number(i * 2 + k).repeated(1 + k * 7);
            file.write(bytes);
            file.close();
            digests.insert(relative, vf::test_support::sha256_of(bytes));
            files.append(QJsonObject{{QStringLiteral("local_path"), file.fileName()},
                                     {QStringLiteral("parent_client_directory_id"), folder},
                                     {QStringLiteral("relative_path"), relative},
                                     {QStringLiteral("file_size"), bytes.size()}});
        }
    }
    const QString last = QStringLiteral("F%1").arg(kFolders - 1, 4, 10, QLatin1Char('0'));
    // The nested folder stays empty, so no file brings it back by accident; the last check of the
    // test looks for it as a directory. Its parent is the last top-level folder, which must
    // therefore be created on the service before it.
    ASSERT_TRUE(QDir().mkpath(up + QLatin1Char('/') + last + QStringLiteral("/Nested")));
    directories.append(QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("nested")},
                                   {QStringLiteral("parent_client_directory_id"), last},
                                   {QStringLiteral("name"), QStringLiteral("Nested")}});

    QString error;
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    // No password is remembered here, unlike in the crash tests, because this agent is not
    // restarted.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password}})));
    ASSERT_TRUE(opened());
    const QString root = vault_of(agent->snapshot()).value(QStringLiteral("current_object_id")).toString();
    ASSERT_FALSE(root.isEmpty());
    // Clears the recorded requests, so the count of prepare calls below covers this folder upload
    // only.
    host.service().clear_requests();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.queueFolderUpload"),
                                         {{QStringLiteral("parent_object_id"), root},
                                          {QStringLiteral("directories"), directories},
                                          {QStringLiteral("files"), files}},
                                         600000)));
    // 500, 500 and 200 top-level folders, then the nested one.
    int rounds = 0;
    for (const vorlen::devservice::DevRequest &call :
         host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(v.vault_id)))
        rounds += call.body.contains("\"client_directory_id\"");
    // Rounds the top-level folders up to batches of 500 and adds one call for the nested level:
    // 1200 gives 1699 / 500 = 3, plus 1 is 4. With 7 folders it is 506 / 500 = 1, plus 1 is 2.
    EXPECT_EQ(rounds, (kFolders + 499) / 500 + 1);
    const qint64 admitted_ms = clock.elapsed();
    // The agent's own snapshots say when every upload row completed; the devservice's state,
    // read under its lock, is asked only then, so the reads do not hold up the uploads.
    const auto completed_uploads = [&] {
        int completed = 0;
        for (const QJsonValue &row : vault_rows(agent->snapshot())) {
            const QJsonObject object = row.toObject();
            completed += object.value(QStringLiteral("direction")).toString() == QStringLiteral("upload")
                         && object.value(QStringLiteral("state")).toString() == QStringLiteral("completed");
        }
        return completed;
    };
    // The row count stands first and && stops there while it is short, so the service is asked
    // only at the end. Both sides must reach two files per folder, 2400 by default.
    ASSERT_TRUE(agent->wait_for_unasked(
        [&] { return completed_uploads() == 2 * kFolders && file_objects().size() == 2 * kFolders; }, kLongWaitMs))
        << log_tail();
    const qint64 uploaded_ms = clock.elapsed();
    for (const QJsonValue &object : file_objects())
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    QJsonArray folders;
    for (const QJsonValue &value : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject object = value.toObject();
        // Keeps only folders directly below the root. The nested one has another parent and is
        // left out, so the count must equal kFolders; it comes along with its parent in the
        // download.
        if (object.value(QStringLiteral("type")).toString() == QStringLiteral("folder")
            && object.value(QStringLiteral("parent_object_id")).toString() == root)
            folders.append(object.value(QStringLiteral("id")).toString());
    }
    ASSERT_EQ(folders.size(), kFolders);
    // The folders are new since the listing was first loaded, so it is browsed again before the
    // download names their object ids.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    const QString destination = dir.filePath(QStringLiteral("back"));
    ASSERT_TRUE(QDir().mkpath(destination));
    const ipc::RpcResponse download = agent->request(
        QStringLiteral("vault.queueSelectedDownloadDirectory"),
        {{QStringLiteral("destination_directory"), destination}, {QStringLiteral("object_ids"), folders}}, 600000);
    ASSERT_TRUE(result_ok(download)) << vault_of(download.result).value(QStringLiteral("error")).toString().toStdString();
    const qint64 download_admitted_ms = clock.elapsed();
    const auto landed_files = [&] {
        int count = 0;
        QDirIterator it(destination, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            // Counts finished names only. Partial files end in ".part", so a file still being
            // written is not taken for one that has landed.
            count += it.fileName().endsWith(QStringLiteral(".bin"));
        }
        return count;
    };
    ASSERT_TRUE(agent->wait_for_unasked([&] { return landed_files() == 2 * kFolders; }, kLongWaitMs)) << log_tail();
    const qint64 downloaded_ms = clock.elapsed();
    // All four times come from one clock that keeps running, so each phase is a difference between
    // neighbouring marks. Time spent on the checks between two marks is included in the phase that
    // follows them.
    std::cout << "[   TIMES  ] " << kFolders << " folders: upload admitted " << admitted_ms << " ms, "
              << 2 * kFolders << " uploads " << uploaded_ms - admitted_ms << " ms, download admitted "
              << download_admitted_ms - uploaded_ms << " ms, " << 2 * kFolders << " downloads "
              << downloaded_ms - download_admitted_ms << " ms" << std::endl;
    // Goes by the digests recorded when the files were made, so a file in the wrong folder or
    // under a wrong name fails under its own path. The count above only says how many files
    // arrived; this says that they are the right ones.
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it)
        EXPECT_EQ(sha256_of_file(destination + QLatin1Char('/') + it.key()), it.value()) << it.key().toStdString();
    EXPECT_TRUE(QFileInfo(destination + QLatin1Char('/') + last + QStringLiteral("/Nested")).isDir());
}

} // namespace agent_vault_transfers_process_test
