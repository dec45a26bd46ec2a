// Vault uploads through the real agent, killed at each point where a crash must lose nothing:
// after a restart with the remembered password the upload resumes by itself and lands once.
#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace agent_vault_transfers_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

// Ceiling in milliseconds for a single wait, 90 s, not for a whole test: a test that chains
// several waits may take a multiple of it. The round trip at the end uses longer limits of its
// own.
constexpr int kWaitMs = 90000;

// Qt gives an empty object for a missing key, so chained lookups on an early snapshot end in
// false, an empty string or an empty array instead of failing. The downloads also use it on an RPC
// result, to get at the vault's error text.
QJsonObject vault_of(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("vault")).toObject();
}

// An empty array means either no vault rows or a snapshot that has no queue section yet. A test
// that wants to prove there are no rows therefore has to wait for opened() first.
QJsonArray vault_rows(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records")).toArray();
}

// Shared by TEST_P and TEST_F cases. The TEST_F ones have no parameter value, so they must not
// call GetParam() and name their crash point in the test body instead.
class AgentVaultTransfersProcessTest : public ::testing::TestWithParam<const char *>
{
protected:
    // Prepares the account, the vault and the agent object but does not start the agent: each test
    // does that itself, because the crash point is an argument of start(). The account has to
    // exist before its vault, and a failed ASSERT returns early with `agent` still null.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        v = *made;
        // The counter gives each fixture in this process its own profile name, vault-transfers-1,
        // vault-transfers-2 and so on, so tests share no agent state by name. A restart within a
        // test calls start() on this same object again, which is how the second run finds what the
        // first one saved.
        agent = std::make_unique<RelayAgentProcess>(QStringLiteral("vault-transfers-%1").arg(++profiles),
                                                    RelayAgentProcess::service_config(host.service()));
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when no agent was created,
        // and a test may also end while the agent is down after its crash. Hence both conditions
        // before stop().
        if (agent && agent->running()) {
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
    }

    // Three things must hold: the response is valid, the call itself succeeded, and the vault's
    // own `ok` flag inside the result is true. A result without that flag reads as false and
    // counts as a failure.
    bool result_ok(const ipc::RpcResponse &response)
    {
        return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
    }

    // Waits until the vault's listing is loaded, not merely until the agent runs. After a restart
    // the tests send no second unlock, so there this also proves that the remembered password
    // opened the vault.
    bool opened()
    {
        return agent->wait_for_snapshot(
            [](const QJsonObject &snapshot) { return vault_of(snapshot).value(QStringLiteral("browser_loaded")).toBool(); },
            kWaitMs);
    }

    // The one vault row of the snapshot, in `state`.
    bool only_row_reaches(const QString &state, int timeout_ms = kWaitMs)
    {
        // The row count is part of the condition, so this checks for duplicates too: if a restart
        // restored the same transfer twice, two completed rows would keep the predicate false
        // until the timeout.
        return agent->wait_for_snapshot(
            [&state](const QJsonObject &snapshot) {
                const QJsonArray rows = vault_rows(snapshot);
                return rows.size() == 1 && rows.at(0).toObject().value(QStringLiteral("state")).toString() == state;
            },
            timeout_ms);
    }

    // Text for failure messages: the last 3000 bytes of the agent's log, or an empty string if it
    // can't be opened. GoogleTest evaluates the streamed operands only when an assertion fails, so
    // passing tests don't read the file for it.
    std::string log_tail()
    {
        QFile log(agent->fixture().log_file());
        return log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).toStdString() : std::string();
    }

    // Asks the service, not the agent, what the vault holds, so the answer doesn't depend on what
    // the agent reports and is available while the agent is down. Folder objects are left out, so
    // an uploaded tree counts by its files alone.
    QJsonArray file_objects()
    {
        QJsonArray files;
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("file"))
                files.append(object);
        }
        return files;
    }

    // Members are destroyed in reverse order: the agent goes first, then the seed, the host and at
    // last this directory with the source and output files. Keep `host` ahead of `seed`, which is
    // constructed from it.
    QTemporaryDir dir;
    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    SeedVault v;
    std::unique_ptr<RelayAgentProcess> agent;
    static inline int profiles = 0;
};

// Runs once for each upload crash point listed at the end of this namespace. The first run is
// started with the crash point and dies during the upload; the second has none and must finish the
// work without any further request.
TEST_P(AgentVaultTransfersProcessTest, AnUploadKilledAtThisPointLandsOnceAfterARestart)
{
    const QString point = QString::fromLatin1(GetParam());
    const QString source = dir.filePath(QStringLiteral("photo.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(1024 * 1024, Qt::Uninitialized);
        // Fills whole 32-bit words: 1048576 / 4 = 262144 of them. A size that isn't a multiple of
        // 4 would leave its last bytes unfilled.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        file.write(bytes);
    }
    QString error;
    ASSERT_TRUE(agent->start(&error, point)) << error.toStdString();
    // Two different secrets are in play: this one signs in to the service and is built from the
    // username, while `ada.password` below unlocks the vault.
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    // Remembering the password is what the rest of the test rests on. After the restart nobody
    // sends vault.unlock again, and without an open vault the upload could not go on.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    // Sent without waiting for a reply, because the process is expected to die while handling it
    // or soon after.
    agent->send(QStringLiteral("vault.queueUploadFile"), {{QStringLiteral("local_path"), source}});
    // The result is ignored on purpose: this just gives the process time to exit. The next line
    // decides whether it ended by a crash, and it also fails, with the log, if the agent never
    // reached the crash point.
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();

    // Same agent object and so the same profile, but no crash point this time.
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Restored once, resumed by itself, and completed.
    ASSERT_TRUE(only_row_reaches(QStringLiteral("completed")))
        << log_tail();
    const QJsonArray files = file_objects();
    // The service's view of landing once: a resumed upload that stored the file again would show
    // as a second object or as a version above 1.
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.at(0).toObject().value(QStringLiteral("version")).toInt(), 1);
    // Polled, since the upload's stored secrets may be removed a little after the row says
    // completed. The prefix also matches the `vf_vault_upload_key:` entries, and the failure
    // message lists the names left over.
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    // Nothing of the file's name or path in the agent's log.
    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_FALSE(text.contains("photo.bin"));
    // The vault password must stay out of the log as well, although it went through the agent in
    // the unlock request.
    EXPECT_FALSE(text.contains(ada.password.toUtf8()));
}

// The folder counterpart of the test above: one request creates three file transfers in two nested
// folders, and the kill comes when their records are saved but before a file has reached the
// service.
TEST_F(AgentVaultTransfersProcessTest, AFolderUploadKilledAfterItsRecordsWereSavedLandsOnceAfterARestart)
{
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Album/Inner"))));
    const QStringList names{QStringLiteral("Album/cover.txt"), QStringLiteral("Album/Inner/deep.bin"),
                            QStringLiteral("Album/Inner/notes.txt")};
    QJsonArray files;
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // `files` grows at the end of each pass, so its size is the index here: 100 bytes of 'a',
        // 1100 of 'b' and 2100 of 'c'. Different sizes and contents keep the three files
        // distinguishable.
        file.write(QByteArray(100 + 1000 * static_cast<int>(files.size()), 'a' + static_cast<char>(files.size())));
        // Closed before QFileInfo measures the file below, so that buffered bytes are on disk and
        // file_size states the full length.
        file.close();
        // The number of slashes picks the parent: `Album/cover.txt` has one and belongs to
        // `album`, `Album/Inner/deep.bin` has two and belongs to `inner`. These ids are labels
        // chosen here and must match a client_directory_id in the request's directories.
        files.append(QJsonObject{{QStringLiteral("local_path"), dir.filePath(name)},
                                 {QStringLiteral("parent_client_directory_id"),
                                  name.count(QLatin1Char('/')) == 1 ? QStringLiteral("album") : QStringLiteral("inner")},
                                 {QStringLiteral("relative_path"), name},
                                 {QStringLiteral("file_size"), QFileInfo(dir.filePath(name)).size()}});
    }
    QString error;
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.folder.records_saved"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    // The id of the folder the vault opened in, which becomes the upload's parent. It is read
    // after opened(), and the check below stops the test before an empty id could go into the
    // request.
    const QString parent = vault_of(agent->snapshot()).value(QStringLiteral("current_object_id")).toString();
    ASSERT_FALSE(parent.isEmpty());
    // `album` names no parent directory and so hangs from parent_object_id, while `inner` refers
    // to `album`. The list puts a parent ahead of its child.
    agent->send(QStringLiteral("vault.queueFolderUpload"),
                {{QStringLiteral("parent_object_id"), parent},
                 {QStringLiteral("directories"),
                  QJsonArray{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("album")},
                                         {QStringLiteral("name"), QStringLiteral("Album")}},
                             QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("inner")},
                                         {QStringLiteral("parent_client_directory_id"), QStringLiteral("album")},
                                         {QStringLiteral("name"), QStringLiteral("Inner")}}}},
                 {QStringLiteral("files"), files}});
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    // Shows that the kill came early enough. With no file at the service yet, the three found
    // later must come from the restarted agent.
    EXPECT_TRUE(file_objects().isEmpty());

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Restored once, resumed by itself from the bundle, and completed.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            const QJsonArray rows = vault_rows(snapshot);
            int completed = 0;
            for (const QJsonValue &row : rows)
                completed += row.toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed");
            // Both numbers matter: three completed rows beside a fourth would mean that a transfer
            // was restored twice.
            return rows.size() == 3 && completed == 3;
        },
        kWaitMs))
        << log_tail();
    const QJsonArray uploaded = file_objects();
    ASSERT_EQ(uploaded.size(), 3);
    for (const QJsonValue &object : uploaded)
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The log is searched for bare folder and file names, which also catches any full path that
    // contains them.
    for (const char *clear : {"Album", "cover.txt", "deep.bin", "Inner"})
        EXPECT_FALSE(text.contains(clear)) << clear;
}

// Entries below `root` (links not followed) with their permission bits.
QMap<QString, int> tree_of(const QString &root)
{
    // Maps each path relative to `root` to its mode without the file type: a directory with
    // st_mode 040700 is stored as 0700. Hidden and system entries are included so that leftover
    // dot files and broken links show up as well.
    QMap<QString, int> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat describes a link itself rather than its target. An entry that disappears between
        // the listing and this call is left out, not recorded with a made-up mode.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
            out.insert(QDir(root).relativeFilePath(path), static_cast<int>(st.st_mode & 07777));
    }
    return out;
}

// An unreadable or missing file gives an empty array, which can't equal a 32-byte digest. That
// lets the tests poll for a download that hasn't arrived yet.
QByteArray sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Uploads a tree undisturbed, kills the agent while it downloads that tree, and checks the result
// entry by entry, including permissions. The same download is then requested again to see where a
// second copy goes.
TEST_F(AgentVaultTransfersProcessTest, AFolderTreeComesBackOwnerOnlyAfterAKillAndASecondCopyLandsBesideIt)
{
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("up/Album/Inner"))));
    const QStringList names{QStringLiteral("Album/cover.txt"), QStringLiteral("Album/Inner/deep.bin"),
                            QStringLiteral("Album/Inner/notes.txt")};
    QJsonArray files;
    for (const QString &name : names) {
        QFile file(dir.filePath(QStringLiteral("up/") + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Sizes are 300, 150300 and 300300 bytes. All are multiples of 4, so the word-wise fill
        // below covers each file completely.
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
    // This crash point belongs to the download, so the folder upload below passes in the same run.
    // That is why the upload can use request() and check the reply, while the download further
    // down uses send().
    ASSERT_TRUE(agent->start(&error, QStringLiteral("vault.directory_download.saved"))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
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
    // The predicate also has an effect: it keeps the object id of the entry named Album, which the
    // download request and the expected name of the second copy both need.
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
    // The destination lies one level below `out`, and the tree is recorded from `out`. Anything
    // the download puts beside `dest` instead of inside it will therefore be noticed too.
    const QString destination = out + QStringLiteral("/dest");
    ASSERT_TRUE(QDir().mkpath(destination));
    const QMap<QString, int> before = tree_of(out);
    const QJsonObject download{{QStringLiteral("destination_directory"), destination},
                               {QStringLiteral("object_ids"), QJsonArray{album}}};
    agent->send(QStringLiteral("vault.queueSelectedDownloadDirectory"), download);
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    // The restarted agent meets folders that already exist and has to go on filling them under the
    // name Album. A new request into the same destination, as at the end of this test, gets
    // another folder name instead.
    EXPECT_TRUE(QFileInfo(destination + QStringLiteral("/Album/Inner")).isDir()) << "the folders were made first";

    // Restored once, resumed by itself, and completed.
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Compares each downloaded file with its source, with the top folder's name exchanged: for top
    // `Album (x)`, `Album/cover.txt` is looked up as `Album (x)/cover.txt`. A missing or
    // half-written file just makes it false, so it can be polled.
    const auto landed = [&](const QString &top) {
        for (const QString &name : names) {
            const QString relative = QString(name).replace(QStringLiteral("Album"), top);
            if (sha256_of(destination + QLatin1Char('/') + relative) != sha256_of(dir.filePath(QStringLiteral("up/") + name)))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(agent->wait_for([&] { return landed(QStringLiteral("Album")); }, kWaitMs)) << log_tail();
    // No resume request is sent here, unlike in the single-file download test further down. The
    // batch_id prefix keeps rows of the earlier upload from making up the three.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            int completed = 0;
            for (const QJsonValue &row : vault_rows(snapshot)) {
                const QJsonObject object = row.toObject();
                completed += object.value(QStringLiteral("batch_id")).toString().startsWith(QStringLiteral("vault-download:"))
                    && object.value(QStringLiteral("state")).toString() == QStringLiteral("completed");
            }
            return completed == 3;
        },
        kWaitMs))
        << log_tail();
    QMap<QString, int> added = tree_of(out);
    // take() removes each earlier entry while comparing its mode, so what stays in `added` is
    // exactly what the download created. An entry that has vanished gives 0 and fails the
    // comparison with its old mode.
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        EXPECT_EQ(added.take(it.key()), it.value()) << it.key().toStdString();
    // Octal modes that give access to the owner alone. The comparison is of whole maps, so a
    // leftover partial file, a missing entry or a wider mode each fail it.
    const QMap<QString, int> expected{{QStringLiteral("dest/Album"), 0700},
                                      {QStringLiteral("dest/Album/Inner"), 0700},
                                      {QStringLiteral("dest/Album/cover.txt"), 0600},
                                      {QStringLiteral("dest/Album/Inner/deep.bin"), 0600},
                                      {QStringLiteral("dest/Album/Inner/notes.txt"), 0600}};
    EXPECT_EQ(added, expected);
    // Neither the kill nor the download may have changed the uploaded files: each is still at its
    // first version.
    for (const QJsonValue &object : file_objects())
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);

    // A second copy into the same folder never merges: the tree gets a name of its own.
    ASSERT_TRUE(opened());
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    const ipc::RpcResponse again = agent->request(QStringLiteral("vault.queueSelectedDownloadDirectory"), download);
    ASSERT_TRUE(result_ok(again)) << vault_of(again.result).value(QStringLiteral("error")).toString().toStdString();
    // The suffix is the first 8 hex digits of the SHA-256 of the folder's object id, so the name
    // can be worked out here: a digest that starts with 1a2b3c4d gives `Album (1a2b3c4d)`.
    const QString suffixed = QStringLiteral("Album (%1)").arg(QString::fromLatin1(
        QCryptographicHash::hash(album.toUtf8(), QCryptographicHash::Sha256).toHex().left(8)));
    ASSERT_TRUE(agent->wait_for([&] { return landed(suffixed); }, kWaitMs)) << log_tail();
    // The first copy must still match its sources after the second has been written next to it.
    EXPECT_TRUE(landed(QStringLiteral("Album")));

    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    for (const char *clear : {"Album", "cover.txt", "deep.bin", "dest/"})
        EXPECT_FALSE(text.contains(clear)) << clear;
}

// Covers the gap in which the upload's key is stored but no queue row refers to it yet. The
// restart must not invent a transfer from the key, and has to remove the key.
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
    // Proves that the kill hit the gap. Without this check, the later wait for an empty key list
    // would also pass if no key had ever been written.
    EXPECT_EQ(agent->secret_keys(QStringLiteral("vf_vault_upload_key:")).size(), 1);

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Opened first, so that the empty row list below says something: before the vault is loaded,
    // it could be empty just because nothing has been restored.
    ASSERT_TRUE(opened());
    EXPECT_TRUE(vault_rows(agent->snapshot()).isEmpty());
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << log_tail();
    EXPECT_TRUE(file_objects().isEmpty());
}

// Here the crash point is reached by the pause request, not by the upload. The saved pause must
// outlive the process, and a later resume must still finish the same transfer.
TEST_F(AgentVaultTransfersProcessTest, AKillRightAfterAPauseWasSavedKeepsItPausedUntilResumed)
{
    const QString source = dir.filePath(QStringLiteral("paused.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2 * 1024 * 1024, 'p'));
    }
    // Slows block traffic so that the upload is still under way when the pause arrives: the 2 MiB
    // file is 64 times this rate. It has to be set before the agent starts uploading.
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
            // Reads the vault's own transfer list, which tells encrypting and uploading apart,
            // rather than the queue rows used elsewhere. Pausing before this point would not test
            // a transfer that is already running.
            const QJsonArray transfers = vault_of(snapshot).value(QStringLiteral("transfers")).toArray();
            if (transfers.size() != 1)
                return false;
            const QString state = transfers.at(0).toObject().value(QStringLiteral("state")).toString();
            return state == QStringLiteral("encrypting") || state == QStringLiteral("uploading");
        },
        kWaitMs));
    // Kept across the crash and used again for the resume after the restart, so the test also
    // needs a restored row to keep its queue id.
    const QString queue_id = vault_rows(agent->snapshot()).at(0).toObject().value(QStringLiteral("queue_id")).toString();
    agent->send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), queue_id}});
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    // Reset before the restart, because the resumed upload has just 30 s to complete below. It
    // also means that the slow rate can't be what keeps the file from landing while the row is
    // paused.
    ASSERT_TRUE(host.service().vault_blocks_rate(0));

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(opened());
    // The user's pause holds over the restart: no auto-resume.
    ASSERT_TRUE(only_row_reaches(QStringLiteral("paused")));
    // The row says paused and the service agrees: no file object has appeared since the restart.
    EXPECT_TRUE(file_objects().isEmpty());
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), queue_id}})));
    ASSERT_TRUE(only_row_reaches(QStringLiteral("completed"), 30000))
        << QJsonDocument(vault_rows(agent->snapshot())).toJson().toStdString() << log_tail();
    ASSERT_EQ(file_objects().size(), 1);
    EXPECT_EQ(file_objects().at(0).toObject().value(QStringLiteral("version")).toInt(), 1);
}

// Adds nothing to the fixture but forms a test suite of its own. Parameters are bound per suite,
// so the download test gets the download crash points and isn't run with the upload ones.
class AgentVaultDownloadsProcessTest : public AgentVaultTransfersProcessTest
{
};

// The single-file download behaves differently from an upload after a crash: the row comes back
// paused and goes on when asked. Equality is checked on the finished file, so blocks kept from the
// first run are covered too.
TEST_P(AgentVaultDownloadsProcessTest, ADownloadKilledAtThisPointWaitsAndEndsEqualAfterResume)
{
    QByteArray bytes(1024 * 1024 + 3, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    // The seed puts the file into the vault before the agent starts, so the agent's first listing
    // already contains it and no upload row gets into the queue.
    ASSERT_TRUE(seed.upload_file(ada, v, QString(), QStringLiteral("archive.bin"), bytes)) << seed.last_error().toStdString();
    QString error;
    ASSERT_TRUE(agent->start(&error, QString::fromLatin1(GetParam()))) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password},
                                                                          {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(opened());
    QString object_id;
    // The request needs an object id, and the seeded file is known here by name, so the id is
    // looked up in the listing. If the name isn't there, the check below ends the test before
    // anything is requested.
    for (const QJsonValue &entry :
         vault_of(agent->snapshot()).value(QStringLiteral("browser")).toObject().value(QStringLiteral("entries")).toArray()) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("archive.bin"))
            object_id = entry.toObject().value(QStringLiteral("object_id")).toString();
    }
    ASSERT_FALSE(object_id.isEmpty());
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    agent->send(QStringLiteral("vault.queueDownloadFile"),
                {{QStringLiteral("object_id"), object_id}, {QStringLiteral("output_path"), output}});
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();

    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // Downloads wait for the user after a restart.
    ASSERT_TRUE(only_row_reaches(QStringLiteral("paused")))
        << log_tail();
    ASSERT_TRUE(opened());
    // Read again from the restarted agent. The wait for `paused` above has already shown that
    // there is exactly one row, so taking the first is enough.
    const QString queue_id = vault_rows(agent->snapshot()).at(0).toObject().value(QStringLiteral("queue_id")).toString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), queue_id}})));
    ASSERT_TRUE(only_row_reaches(QStringLiteral("completed")))
        << log_tail();
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    // No partial file beside the output once the maintenance queue has run.
    EXPECT_TRUE(agent->wait_for(
        [&] {
            // The pattern is for names such as `.out.bin.x.part` next to the output. QDir::Hidden
            // is essential: without it the names with a leading dot are not listed, and the check
            // would pass whatever is there.
            const QStringList partials = QDir(dir.path()).entryList({QStringLiteral(".out.bin.*.part")},
                                                                    QDir::Files | QDir::Hidden);
            return partials.isEmpty();
        },
        kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, AgentVaultDownloadsProcessTest,
                         ::testing::Values("vault.download.block_checkpointed", "vault.download.ready_to_commit"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so `vault.download.ready_to_commit` becomes
                             // `vault_download_ready_to_commit`.
                             QString name = QString::fromLatin1(info.param);
                             name.replace(QLatin1Char('.'), QLatin1Char('_'));
                             return name.toStdString();
                         });

// Each value is a separate run with a fresh host, vault and profile. A new crash point can simply
// be added here, but the agent must really reach it during a single-file upload, or the run ends
// in a failed wait_for_crash.
INSTANTIATE_TEST_SUITE_P(CrashPoints, AgentVaultTransfersProcessTest,
                         ::testing::Values("vault.admission.saved", "vault.upload.session_saved",
                                           "vault.upload.progress_saved", "vault.upload.finalize_saved",
                                           "vault.transfer.completed_received"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             QString name = QString::fromLatin1(info.param);
                             name.replace(QLatin1Char('.'), QLatin1Char('_'));
                             return name.toStdString();
                         });

} // namespace agent_vault_transfers_process_test

namespace agent_vault_transfers_process_test {

// 1,200 top-level folders of two files each and one nested folder go up in one folder upload
// and come back through one directory download, byte for byte. Some 4,800 transfers: opt-in
// (VF_VAULT_WIDE_ROUND_TRIP=1), since a loaded two-core machine needs several minutes.
TEST_F(AgentVaultTransfersProcessTest, TwelveHundredFoldersGoUpAndComeBackEqual)
{
    // Tests whether the variable exists, not its value, so setting it to 0 runs the test as well.
    // SetUp has already run by the time of the skip.
    if (!qEnvironmentVariableIsSet("VF_VAULT_WIDE_ROUND_TRIP"))
        GTEST_SKIP() << "set VF_VAULT_WIDE_ROUND_TRIP=1 to run the 1,200-folder round trip";
    constexpr int kFolders = 1200;
    // 25 minutes, for each of the two waits that cover all 2400 files.
    constexpr int kLongWaitMs = 1500000;
    const QString up = dir.filePath(QStringLiteral("up"));
    QMap<QString, QByteArray> digests;
    QJsonArray directories;
    QJsonArray files;
    for (int i = 0; i < kFolders; ++i) {
        // Zero-padded to four digits: 7 gives F0007 and 1199 gives F1199. The name is unique and
        // so doubles as the client_directory_id.
        const QString folder = QStringLiteral("F%1").arg(i, 4, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().mkpath(up + QLatin1Char('/') + folder));
        directories.append(QJsonObject{{QStringLiteral("client_directory_id"), folder}, {QStringLiteral("name"), folder}});
        for (int k = 0; k < 2; ++k) {
            const QString relative = QStringLiteral("%1/f%2.bin").arg(folder).arg(k);
            QFile file(up + QLatin1Char('/') + relative);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Gives each file its own content, so a mix-up between files would show in the
            // digests. For i = 7, the first file holds `14` once and the second holds `15` eight
            // times, 16 bytes.
            const QByteArray bytes = QByteArray::number(i * 2 + k).repeated(1 + k * 7);
            file.write(bytes);
            file.close();
            digests.insert(relative, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
            files.append(QJsonObject{{QStringLiteral("local_path"), file.fileName()},
                                     {QStringLiteral("parent_client_directory_id"), folder},
                                     {QStringLiteral("relative_path"), relative},
                                     {QStringLiteral("file_size"), bytes.size()}});
        }
    }
    const QString last = QStringLiteral("F%1").arg(kFolders - 1, 4, 10, QLatin1Char('0'));
    // One empty folder inside the last one, F1199. It adds a second level to the upload, and since
    // it has no files, just the folder check at the end can show that it came back.
    ASSERT_TRUE(QDir().mkpath(up + QLatin1Char('/') + last + QStringLiteral("/Nested")));
    directories.append(QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("nested")},
                                   {QStringLiteral("parent_client_directory_id"), last},
                                   {QStringLiteral("name"), QStringLiteral("Nested")}});

    QString error;
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    // No remember_password here: this test never restarts the agent, so one unlock is enough.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password}})));
    ASSERT_TRUE(opened());
    const QString root = vault_of(agent->snapshot()).value(QStringLiteral("current_object_id")).toString();
    ASSERT_FALSE(root.isEmpty());
    // Forgets the requests made so far, so the count below covers the folder upload alone.
    host.service().clear_requests();
    // The last argument allows 10 minutes for the reply, as the request carries 1201 directories
    // and 2400 files.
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
    EXPECT_EQ(rounds, 4);
    ASSERT_TRUE(agent->wait_for([&] { return file_objects().size() == 2 * kFolders; }, kLongWaitMs)) << log_tail();
    for (const QJsonValue &object : file_objects())
        EXPECT_EQ(object.toObject().value(QStringLiteral("version")).toInt(), 1);
    EXPECT_TRUE(agent->wait_for([&] { return agent->secret_keys(QStringLiteral("vf_vault_upload_")).isEmpty(); }, kWaitMs))
        << agent->secret_keys(QStringLiteral("vf_vault_upload_")).join(QLatin1Char(',')).toStdString();

    QJsonArray folders;
    // Takes the folder ids from the service and keeps those directly below the root. Nested has
    // F1199 as its parent and is left out, which gives 1200; it is expected to arrive as part of
    // F1199.
    for (const QJsonValue &value : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("type")).toString() == QStringLiteral("folder")
            && object.value(QStringLiteral("parent_object_id")).toString() == root)
            folders.append(object.value(QStringLiteral("id")).toString());
    }
    ASSERT_EQ(folders.size(), kFolders);
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    const QString destination = dir.filePath(QStringLiteral("back"));
    ASSERT_TRUE(QDir().mkpath(destination));
    const ipc::RpcResponse download = agent->request(
        QStringLiteral("vault.queueSelectedDownloadDirectory"),
        {{QStringLiteral("destination_directory"), destination}, {QStringLiteral("object_ids"), folders}}, 600000);
    ASSERT_TRUE(result_ok(download)) << vault_of(download.result).value(QStringLiteral("error")).toString().toStdString();
    // A cheap count for polling, which avoids hashing 2400 files on each try. Names that don't end
    // in .bin are not counted.
    const auto landed_files = [&] {
        int count = 0;
        QDirIterator it(destination, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            count += it.fileName().endsWith(QStringLiteral(".bin"));
        }
        return count;
    };
    ASSERT_TRUE(agent->wait_for([&] { return landed_files() == 2 * kFolders; }, kLongWaitMs)) << log_tail();
    // A matching count doesn't prove the contents, so each file is now hashed against the digest
    // taken when it was written. A file in the wrong place gives an empty digest here and is
    // reported by its path.
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it)
        EXPECT_EQ(sha256_of(destination + QLatin1Char('/') + it.key()), it.value()) << it.key().toStdString();
    EXPECT_TRUE(QFileInfo(destination + QLatin1Char('/') + last + QStringLiteral("/Nested")).isDir());
}

} // namespace agent_vault_transfers_process_test
