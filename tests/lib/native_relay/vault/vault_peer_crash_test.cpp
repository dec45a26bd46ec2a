// kill -9 of the command-line vault peer at each named point of a download, against the
// devservice in this process: the restarted peer resumes from the state database and the file
// arrives whole, with no block of the bitmap fetched again.

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "devservice/core/dev_service_host.h"
#include "support/pattern_bytes.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <set>

namespace vault_peer_crash_test {

using vorlen::desktop::SqliteDesktopStateStore;
using vorlen::devservice::DevServiceHost;
using vorlen::desktop::vault::testing::SeedFile;
using vf::test_support::wait_until;
using vf::test_support::sha256_of_file;

// The plaintext size of a full block, 32 MiB. Being 64 bits wide, it keeps products such as a
// block index times kBlock in 64-bit arithmetic.
constexpr qint64 kBlock = 33554432;
// The limit given to wait_until for a child that moves whole files; the runs with bad arguments
// use a shorter one.
constexpr int kLong = 240000;

// Byte i is (i * 29 + seed * 11 + (i >> 17)) & 0xff.
QByteArray content_of(qint64 size, int seed)
{
    // The seed only shifts the pattern: byte 0 is 11 for seed 1 and 33 for seed 3, so contents
    // made with those two seeds differ throughout.
    return vf::test_support::affine_pattern_bytes(size, 29, seed * 11, 17);
}

// Runs the peer as a child process against the service hosted here and gathers evidence from three
// sides: the child's exit and its JSON lines, the service's request and block logs, and the state
// databases on disk. Both kinds of run can be told to die at a named point. A second run with the
// same transfer id and database is the resume, so tests take log counts between the two and
// compare differences.
class VaultPeerCrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Whole files through child processes: a ctest entry of their own runs these.
        if (qEnvironmentVariable("VF_VAULT_PEER_TESTS") != QLatin1String("1"))
            GTEST_SKIP() << "run by native_relay_vault_peer_test";
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        // The account comes first, since the vault is created for it; the helpers below read both
        // members for every run.
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
    }

    // What one child run left behind. The exit code means something only when status is
    // NormalExit, so tests of a resumed run look at status first; last is the final JSON object
    // printed on standard output.
    struct Ended
    {
        QProcess::ExitStatus status = QProcess::NormalExit;
        int code = -1;
        QJsonObject last;
        QByteArray errors;
    };

    // One peer run to its end (or its kill).
    Ended peer(const SeedFile &file, const QString &output, const QString &crash_at = QString())
    {
        const auto config = seed.config(ada, vault.authorization_generation);
        // The transfer id and the database path are fixed, so calling this twice resumes the first
        // download. A test that wants a fresh download has to delete state.sqlite before the call.
        QStringList arguments {QStringLiteral("download"), QStringLiteral("--service"),
            config.api_base_url.toString(), QStringLiteral("--vault"), vault.vault_id,
            QStringLiteral("--object"), file.object_id, QStringLiteral("--output"), output,
            QStringLiteral("--state"), dir.filePath(QStringLiteral("state.sqlite")),
            QStringLiteral("--transfer"), QStringLiteral("peer-1"), QStringLiteral("--block-workers"),
            QStringLiteral("2")};
        if (!crash_at.isEmpty())
            arguments << QStringLiteral("--crash-at") << crash_at;
        // The cookie and the vault key travel over standard input and stay out of the argument
        // list. The format goes with them, because a download has to know how the file was
        // encrypted.
        const QJsonObject secrets {{QStringLiteral("cookie"), config.session_cookie},
            {QStringLiteral("authorization_generation"), config.authorization_generation},
            {QStringLiteral("vault_key_b64"),
                QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(vault.root_dir_key.data()),
                    static_cast<qsizetype>(vault.root_dir_key.size()))
                                        .toBase64())},
            {QStringLiteral("format"), vorlen::desktop::vault::encrypted_file_format_to_json(file.format)}};
        QProcess process;
        process.setProgram(QStringLiteral(VF_VAULT_PEER));
        process.setArguments(arguments);
        const QString errors_path = dir.filePath(QStringLiteral("peer.stderr"));
        // Standard error is appended to one file by all download runs. The size before the start,
        // 0 while the file does not exist, marks where this run's part begins.
        const qint64 errors_from = QFileInfo(errors_path).size();
        process.setStandardErrorFile(errors_path, QIODevice::Append);
        process.start();
        EXPECT_TRUE(process.waitForStarted());
        // Compact JSON has no line breaks, so the added newline ends the one line of input. The
        // write channel stays open during the run.
        process.write(QJsonDocument(secrets).toJson(QJsonDocument::Compact) + "\n");
        // If the wait runs out, the failure is recorded and the code goes on; the child is killed
        // when the QProcess is destroyed at the end of the function.
        EXPECT_TRUE(wait_until([&] { return process.state() == QProcess::NotRunning; }, kLong));
        Ended ended;
        ended.status = process.exitStatus();
        ended.code = process.exitCode();
        // This run's own part of the file: what a failure message shows.
        if (QFile errors(errors_path); errors.open(QIODevice::ReadOnly) && errors.seek(errors_from))
            ended.errors = errors.readAll();
        const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            // A line that is empty, not JSON or cut off by the kill parses to an empty object and
            // is skipped, so last keeps the latest complete object.
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.isEmpty())
                ended.last = object;
        }
        return ended;
    }

    QJsonObject secrets() const
    {
        // The same input as for a download but without a format: an upload reports its format in
        // its last line instead of being given one.
        const auto config = seed.config(ada, vault.authorization_generation);
        return {{QStringLiteral("cookie"), config.session_cookie},
            {QStringLiteral("authorization_generation"), config.authorization_generation},
            {QStringLiteral("vault_key_b64"),
                QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(vault.root_dir_key.data()),
                    static_cast<qsizetype>(vault.root_dir_key.size()))
                                        .toBase64())}};
    }

    // One upload run through the peer to its end (or its kill); its state lives in
    // upload-state.sqlite and the test keyring.
    Ended peer_upload_run(const QString &path, const QString &transfer_id, const QString &crash_at = QString())
    {
        const auto config = seed.config(ada, vault.authorization_generation);
        // All uploads of a test share one database and are told apart by transfer id. Repeating a
        // call with the same id resumes; a new id begins another upload.
        QStringList arguments {QStringLiteral("upload"), QStringLiteral("--service"), config.api_base_url.toString(),
            QStringLiteral("--vault"), vault.vault_id, QStringLiteral("--parent"), vault.root_object_id,
            QStringLiteral("--file"), path, QStringLiteral("--transfer"), transfer_id, QStringLiteral("--state"),
            dir.filePath(QStringLiteral("upload-state.sqlite")), QStringLiteral("--block-workers"),
            QStringLiteral("2")};
        if (!crash_at.isEmpty())
            arguments << QStringLiteral("--crash-at") << crash_at;
        QProcess process;
        process.setProgram(QStringLiteral(VF_VAULT_PEER));
        process.setArguments(arguments);
        process.start();
        EXPECT_TRUE(process.waitForStarted());
        process.write(QJsonDocument(secrets()).toJson(QJsonDocument::Compact) + "\n");
        EXPECT_TRUE(wait_until([&] { return process.state() == QProcess::NotRunning; }, kLong));
        Ended ended;
        ended.status = process.exitStatus();
        ended.code = process.exitCode();
        // Standard error is read from the pipe here, not from a file as in peer(), so it holds
        // this run only.
        ended.errors = process.readAllStandardError();
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.isEmpty())
                ended.last = object;
        }
        return ended;
    }

    // One whole upload through the peer; its last line.
    QJsonObject peer_upload(const QString &path, const QString &transfer_id)
    {
        // A nonzero exit is recorded without stopping the test, so callers still assert on the
        // state in the returned object before they use its other values.
        const Ended ended = peer_upload_run(path, transfer_id);
        EXPECT_EQ(ended.code, 0) << QJsonDocument(ended.last).toJson().toStdString();
        return ended.last;
    }

    // Vault API calls whose path ends so.
    int calls(const char *ending)
    {
        // A running total over the service's request log, so callers take it before and after a
        // step and compare the difference.
        int n = 0;
        for (const auto &request : host.service().requests())
            n += request.path.endsWith(QLatin1String(ending)) ? 1 : 0;
        return n;
    }

    std::vector<int> puts_per_block(const QString &object_id, int blocks)
    {
        // One counter per block. Each logged PUT counts whatever its status, so a block sent again
        // after the kill shows up as 2. The range check keeps a stray index from writing outside
        // the vector.
        std::vector<int> n(static_cast<std::size_t>(blocks), 0);
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            const int b = entry.value(QStringLiteral("block_index")).toInt();
            if (entry.value(QStringLiteral("object_id")).toString() == object_id
                && entry.value(QStringLiteral("method")).toString() == QLatin1String("PUT") && b >= 0 && b < blocks)
                ++n[static_cast<std::size_t>(b)];
        }
        return n;
    }

    int gets(const QString &object_id, int block_index = -1)
    {
        // Without a block index this counts the GETs of all blocks of the object. The comparison
        // yields a bool, which adds 0 or 1.
        int n = 0;
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            n += entry.value(QStringLiteral("object_id")).toString() == object_id
                && entry.value(QStringLiteral("method")).toString() == QLatin1String("GET")
                && (block_index < 0 || entry.value(QStringLiteral("block_index")).toInt() == block_index);
        }
        return n;
    }

    // The blocks the stored checkpoint calls written.
    std::set<int> recorded_blocks()
    {
        // Reads the database from the test process, once the peer has ended. A database that does
        // not open and a missing checkpoint both give an empty set, which a caller can only notice
        // by checking the size.
        SqliteDesktopStateStore store(dir.filePath(QStringLiteral("state.sqlite")));
        std::set<int> blocks;
        if (!store.open())
            return blocks;
        const auto checkpoint = store.vault_download_resume_checkpoint(QStringLiteral("peer-1"));
        if (!checkpoint)
            return blocks;
        for (const auto &segment : checkpoint->segments) {
            for (int j = 0; j < segment.completed_bits.size() * 8; ++j) {
                // The lowest bit of a byte is its first block: a first byte of 0x05 in segment 0
                // means blocks 0 and 2, and bit 0 of segment 1 is block 4096. The cast keeps a
                // byte with its top bit set from being sign-extended.
                if (static_cast<unsigned char>(segment.completed_bits.at(j / 8)) & (1u << (j % 8)))
                    blocks.insert(segment.segment_index * 4096 + j);
            }
        }
        return blocks;
    }

    // Declared before seed, which is built from it; members are constructed in this order and
    // destroyed in reverse.
    DevServiceHost host {{QStringLiteral("EU")}};
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed {host};
    vorlen::desktop::vault::testing::SeedAccount ada;
    vorlen::desktop::vault::testing::SeedVault vault;
    QTemporaryDir dir;
};

// Each case kills a download at one point, notes what the checkpoint and the service's log hold,
// then repeats the same call and compares. The two later points come when all blocks have been
// fetched, so the restart may not ask for a single one.
TEST_F(VaultPeerCrashTest, AKilledDownloadResumesAtEveryNamedPointAndEndsWhole)
{
    // Eight blocks, the last one short; paced so the kills land with blocks in flight.
    constexpr int kBlocks = 8;
    const QByteArray content = content_of(7 * kBlock + 4097, 1);
    ASSERT_TRUE(host.service().vault_blocks_rate(256 * 1024 * 1024));
    const QByteArray digest = vf::test_support::sha256_of(content);
    const struct
    {
        const char *point;
        int gets_after_restart; // -1: only blocks outside the bitmap
    } cases[] = {{"download-block@3", -1}, {"ready-to-commit", 0}, {"promoted", 0}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.point);
        // Each case uploads an object of its own, so the GET counts for its id start at zero.
        const auto uploaded = seed.upload_file(ada, vault, QString(), QStringLiteral("c%1.bin").arg(n), content);
        ASSERT_TRUE(uploaded) << seed.last_error().toStdString();
        const SeedFile file = *uploaded;
        // Every download uses the same transfer id, so a database left by the previous case would
        // hand its checkpoint to this one.
        QDir().remove(dir.filePath(QStringLiteral("state.sqlite")));
        const QString folder = dir.filePath(QStringLiteral("out-%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString output = QDir(folder).filePath(QStringLiteral("file.bin"));

        const Ended killed = peer(file, output, QString::fromLatin1(c.point));
        // A kill shows as CrashExit. If the peer never reached the named point it would exit
        // normally, and the case would prove nothing, so the test stops here.
        ASSERT_EQ(killed.status, QProcess::CrashExit) << QJsonDocument(killed.last).toJson().toStdString();
        const std::set<int> recorded = recorded_blocks();
        // Taken between the two runs: the difference at the end counts only what the restarted
        // peer fetched.
        const int fetched = gets(file.object_id);
        std::vector<int> fetched_each;
        for (int b = 0; b < kBlocks; ++b)
            fetched_each.push_back(gets(file.object_id, b));

        const Ended resumed = peer(file, output);
        ASSERT_EQ(resumed.status, QProcess::NormalExit) << resumed.errors.toStdString();
        ASSERT_EQ(resumed.code, 0) << QJsonDocument(resumed.last).toJson().toStdString() << resumed.errors.toStdString();
        EXPECT_EQ(resumed.last.value(QStringLiteral("state")).toInt(), 8);
        EXPECT_EQ(sha256_of_file(output), digest);
        // For the two later points the number of new GETs is exact. For the block point, blocks in
        // flight at the kill may be fetched a second time, so only those in the checkpoint are
        // compared one by one.
        if (c.gets_after_restart >= 0) {
            EXPECT_EQ(gets(file.object_id) - fetched, c.gets_after_restart);
        } else {
            // The kill comes at the third block, and exactly three have to be recorded; this also
            // catches the empty set returned when the database could not be read.
            EXPECT_EQ(recorded.size(), 3u);
            for (const int b : recorded)
                EXPECT_EQ(gets(file.object_id, b), fetched_each[static_cast<std::size_t>(b)]) << b;
        }
        // One file in the end: no partial left, nothing written twice.
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList {QStringLiteral("file.bin")});
    }
}

// Each turn kills an upload, reads the object id it had stored, resumes it under the same transfer
// id and then downloads the object to compare digests. Which counters must stand still depends on
// how far the killed run had got.
TEST_F(VaultPeerCrashTest, AKilledUploadResumesAtEveryNamedPointAndEndsWhole)
{
    // Eight blocks, the last one short; paced so the kills land with blocks in flight.
    constexpr int kBlocks = 8;
    const QByteArray content = content_of(7 * kBlock + 4097, 3);
    const QByteArray digest = vf::test_support::sha256_of(content);
    ASSERT_TRUE(host.service().vault_blocks_rate(256 * 1024 * 1024));
    const char *const points[] = {"session", "progress@3", "finalize"};
    int n = 0;
    for (const char *point : points) {
        SCOPED_TRACE(point);
        const QString source = dir.filePath(QStringLiteral("kill-%1.bin").arg(n));
        {
            // The inner scope closes the file, so its bytes are on disk before the child opens it.
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content), content.size());
        }
        // n goes up here, so the first turn has kill-0.bin as its source and back-1 as its
        // download folder.
        const QString transfer_id = QStringLiteral("kill-%1").arg(n++);
        // Taken before the killed run, so these differences span all runs of the turn.
        const int prepares = calls("/prepare-upload");
        const int refreshes = calls("/refresh-upload");
        const Ended killed = peer_upload_run(source, transfer_id, QString::fromLatin1(point));
        ASSERT_EQ(killed.status, QProcess::CrashExit) << QJsonDocument(killed.last).toJson().toStdString();
        QString object_id;
        {
            // The scope closes this connection before the peer opens the database again. The
            // stored object id is what ties the resumed run to the killed one.
            SqliteDesktopStateStore store(dir.filePath(QStringLiteral("upload-state.sqlite")));
            ASSERT_TRUE(store.open());
            const auto record = store.vault_resume_record(transfer_id);
            ASSERT_TRUE(record);
            object_id = record->object_id;
        }
        ASSERT_FALSE(object_id.isEmpty());
        const std::vector<int> put_before = puts_per_block(object_id, kBlocks);
        // Unlike the two counts above, this one is taken after the kill, so the difference counts
        // only finalize calls made by the restarted peer.
        const int finalizes = calls("/finalize-upload");
        if (QLatin1String(point) == QLatin1String("finalize")) {
            ASSERT_TRUE(QFile::remove(source)); // the replay needs no source
        }
        if (QLatin1String(point) == QLatin1String("session")) {
            // The stored upload belongs to its own file: another one under its id is refused
            // and the stored rows stay as they were.
            const Ended refused = peer_upload_run(dir.filePath(QStringLiteral("other.bin")), transfer_id);
            EXPECT_EQ(refused.code, 2);
            EXPECT_EQ(refused.last.value(QStringLiteral("event")).toString(), QStringLiteral("usage"));
            SqliteDesktopStateStore store(dir.filePath(QStringLiteral("upload-state.sqlite")));
            ASSERT_TRUE(store.open());
            const auto record = store.vault_resume_record(transfer_id);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->object_id, object_id);
            EXPECT_TRUE(record->prepared);
        }

        const Ended resumed = peer_upload_run(source, transfer_id);
        ASSERT_EQ(resumed.status, QProcess::NormalExit) << resumed.errors.toStdString();
        ASSERT_EQ(resumed.code, 0) << QJsonDocument(resumed.last).toJson().toStdString();
        // The same object id means the resumed run finished the upload it found, not a new one.
        EXPECT_EQ(resumed.last.value(QStringLiteral("object_id")).toString(), object_id);
        const std::vector<int> put_after = puts_per_block(object_id, kBlocks);
        // One prepare over the killed, the refused and the resumed run together: neither of the
        // later runs may prepare again.
        EXPECT_EQ(calls("/prepare-upload") - prepares, 1);
        // Killed right after the session was stored, the upload has to go on through
        // refresh-upload. At progress@3 the first three blocks may not be sent again, and at
        // finalize no block may be, only the finalize call itself.
        if (QLatin1String(point) == QLatin1String("session")) {
            EXPECT_GE(calls("/refresh-upload") - refreshes, 1);
        } else if (QLatin1String(point) == QLatin1String("progress@3")) {
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ(put_after[static_cast<std::size_t>(b)], put_before[static_cast<std::size_t>(b)]) << b;
        } else {
            EXPECT_EQ(calls("/finalize-upload") - finalizes, 1);
            EXPECT_EQ(put_after, put_before);
        }
        // Two runs touched the blocks, so two PUTs are the most a block may have: one cut off or
        // not yet recorded at the kill, and one after it.
        for (int b = 0; b < kBlocks; ++b) {
            EXPECT_GE(put_after[static_cast<std::size_t>(b)], 1) << b;
            EXPECT_LE(put_after[static_cast<std::size_t>(b)], 2) << b;
        }

        // What the service holds decrypts to the same bytes.
        SeedFile file;
        // A download needs only the object id and the format, and both come from the upload's own
        // results.
        file.object_id = object_id;
        file.format = vorlen::desktop::vault::encrypted_file_format_from_json(
            resumed.last.value(QStringLiteral("format")).toObject());
        // Downloads share one transfer id, so the checkpoint of the previous turn has to go first.
        QDir().remove(dir.filePath(QStringLiteral("state.sqlite")));
        const QString folder = dir.filePath(QStringLiteral("back-%1").arg(n));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString output = QDir(folder).filePath(QStringLiteral("file.bin"));
        const Ended back = peer(file, output);
        ASSERT_EQ(back.code, 0) << QJsonDocument(back.last).toJson().toStdString();
        EXPECT_EQ(sha256_of_file(output), digest);
        // Source and copy take some 224 MiB each, so they are removed every turn instead of piling
        // up until the directory is deleted. In the finalize turn the source is already gone and
        // this call does nothing.
        QFile::remove(source);
        QFile::remove(output);
    }
    ASSERT_TRUE(host.service().vault_blocks_rate(0));
}

// Uploads a file of each size, checks the service's block list and block log against that size,
// then downloads it and compares digests.
TEST_F(VaultPeerCrashTest, FilesOfEveryBlockShapeRoundTripThroughThePeer)
{
    // The sizes lie around the edges of a block: empty, one byte, one below, exactly and one above
    // a block. 100 MiB makes three whole blocks and one of 4 MiB.
    const qint64 sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 100 * 1024 * 1024};
    int n = 0;
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray content = content_of(size, static_cast<int>(size % 31));
        const QString source = dir.filePath(QStringLiteral("source-%1.bin").arg(n));
        {
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content), content.size());
        }
        // The upload database is kept through the loop, so every size needs its own transfer id to
        // count as a new upload.
        const QJsonObject uploaded = peer_upload(source, QStringLiteral("up-%1").arg(n));
        ASSERT_EQ(uploaded.value(QStringLiteral("state")).toInt(), 8) << QJsonDocument(uploaded).toJson().toStdString();
        SeedFile file;
        file.object_id = uploaded.value(QStringLiteral("object_id")).toString();
        file.format = vorlen::desktop::vault::encrypted_file_format_from_json(
            uploaded.value(QStringLiteral("format")).toObject());
        // The stored blocks: plaintext plus 16 bytes each, an empty file one block of 16.
        vorlen::desktop::vault::VaultClient client(seed.config(ada, vault.authorization_generation));
        // Asks the service directly, without the peer, for the block list of the finished object.
        vorlen::desktop::vault::VaultPrepareDownloadRequest probe;
        probe.object_id = file.object_id;
        const auto page = client.prepare_download(vault.vault_id, probe);
        ASSERT_TRUE(page.ok);
        qint64 listed = 0;
        for (const auto &block : page.blocks) {
            EXPECT_EQ(block.cipher_byte_size, block.plain_byte_size + 16);
            listed += block.plain_byte_size;
        }
        EXPECT_EQ(listed, size);
        // Rounds up: kBlock + 1 bytes give 2 blocks. For an empty file the formula would give 0,
        // but one block is listed, hence the separate case.
        EXPECT_EQ(page.blocks.size(), size == 0 ? 1u : static_cast<std::size_t>((size + kBlock - 1) / kBlock));
        // What the block store kept: each block's plaintext and its 16-byte tag.
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            // Only accepted PUTs of this object count; the log also holds the other objects of
            // this loop, and GETs.
            if (entry.value(QStringLiteral("object_id")).toString() != file.object_id
                || entry.value(QStringLiteral("method")).toString() != QLatin1String("PUT")
                || entry.value(QStringLiteral("status")).toInt() != 200)
                continue;
            const qint64 offset = entry.value(QStringLiteral("block_index")).toInt() * kBlock;
            // For a size of kBlock + 1, block 1 begins at kBlock and has one byte left, so 17
            // bytes are stored; for an empty file block 0 has 16.
            EXPECT_EQ(entry.value(QStringLiteral("bytes")).toInteger(), std::min(kBlock, size - offset) + 16);
        }
        // The format the metadata commits to is the one the upload finalized.
        EXPECT_TRUE(vorlen::desktop::vault::encrypted_file_format_matches(page.encrypted_file_format, file.format));
        EXPECT_FALSE(vorlen::desktop::vault::validate_v1_prepared_download_metadata_commitment(page,
            vorlen::desktop::vault::VaultObjectUuid(file.object_id), vault.root_dir_key, {}));

        // The previous size's checkpoint is still in the database, as the end of this loop shows,
        // and would be found under the shared transfer id.
        QDir().remove(dir.filePath(QStringLiteral("state.sqlite")));
        const QString folder = dir.filePath(QStringLiteral("trip-%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString output = QDir(folder).filePath(QStringLiteral("file.bin"));
        const Ended done = peer(file, output);
        ASSERT_EQ(done.code, 0) << QJsonDocument(done.last).toJson().toStdString();
        EXPECT_EQ(sha256_of_file(output), vf::test_support::sha256_of(content));
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList {QStringLiteral("file.bin")});
        SqliteDesktopStateStore store(dir.filePath(QStringLiteral("state.sqlite")));
        ASSERT_TRUE(store.open());
        const auto kept = store.vault_download_resume_checkpoint(QStringLiteral("peer-1"));
        ASSERT_TRUE(kept);
        // A finished download does not delete its checkpoint; it stays in the database with this
        // commit phase.
        EXPECT_EQ(kept->commit_phase, 1);
    }
}

TEST_F(VaultPeerCrashTest, ASparseFileOfTwentySixBlocksRoundTripsOverTwoPages)
{
    constexpr qint64 kSize = 838860801; // 25 whole blocks and one byte: two download pages
    const QString source = dir.filePath(QStringLiteral("sparse.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize sets the length without writing the content; the parts never written read back as
        // zeros.
        ASSERT_TRUE(file.resize(kSize));
        // Marks the first byte, the last of block 0, one inside block 7, one just before the end
        // of block 24 and the single byte of block 25, so a misplaced or missing block changes the
        // digest.
        for (const qint64 at : {qint64 {0}, kBlock - 1, 7 * kBlock + 5, 25 * kBlock - 3, kSize - 1}) {
            ASSERT_TRUE(file.seek(at));
            // The values run from 0x41 to 0x57, so none can be mistaken for the zeros around it.
            ASSERT_TRUE(file.putChar(static_cast<char>(0x41 + at % 23)));
        }
    }
    const QByteArray digest = sha256_of_file(source);
    const QJsonObject uploaded = peer_upload(source, QStringLiteral("up-sparse"));
    ASSERT_EQ(uploaded.value(QStringLiteral("state")).toInt(), 8) << QJsonDocument(uploaded).toJson().toStdString();
    // The source is gone before the download begins, so the output can only come from the service.
    ASSERT_TRUE(QFile::remove(source));
    SeedFile file;
    file.object_id = uploaded.value(QStringLiteral("object_id")).toString();
    file.format = vorlen::desktop::vault::encrypted_file_format_from_json(uploaded.value(QStringLiteral("format")).toObject());
    // Counts all prepare-download requests up to the moment it is called; it runs once before and
    // once after the download.
    const auto prepares_before = [&] {
        int n = 0;
        for (const auto &request : host.service().requests())
            n += request.path.endsWith(QStringLiteral("/prepare-download")) ? 1 : 0;
        return n;
    };
    const int before = prepares_before();
    const QString folder = dir.filePath(QStringLiteral("sparse-out"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString output = QDir(folder).filePath(QStringLiteral("file.bin"));
    const Ended done = peer(file, output);
    ASSERT_EQ(done.code, 0) << QJsonDocument(done.last).toJson().toStdString();
    EXPECT_EQ(done.last.value(QStringLiteral("chunks_total")).toInt(), 26);
    EXPECT_EQ(sha256_of_file(output), digest);
    // One GET for each of the 26 blocks: nothing is fetched twice in an undisturbed run.
    EXPECT_EQ(gets(file.object_id), 26);
    // Two pages proved, then the same two asked again for fresh block URLs.
    EXPECT_EQ(prepares_before() - before, 4);
}

// Sends a file into an intake vault for format versions 1 and 3 and checks the service's log for
// three things: no cookie on any intake request, the release header that belongs to the version,
// and an encrypted note in the finalize call.
TEST_F(VaultPeerCrashTest, AnIntakeUploadThroughThePeerGoesWithoutASessionUnderItsReleaseTag)
{
    vorlen::desktop::vault::VaultIntakeSettings settings;
    settings.require_human_verification = true;
    settings.require_sender_note = false;
    const auto made = seed.intake_vault(ada, QStringLiteral("Client uploads"), settings, QString());
    ASSERT_TRUE(made) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*made);
    // Only the base URL is set, with no cookie or account, so the manifest is read the way a
    // sender without a session would read it.
    vorlen::desktop::vault::VaultClientConfig anonymous_config;
    anonymous_config.api_base_url = host.base_url();
    vorlen::desktop::vault::VaultClient anonymous(anonymous_config);
    const auto manifest = anonymous.public_vault_intake_manifest(token);
    ASSERT_TRUE(manifest.ok) << manifest.error.toStdString();
    host.service().vault_intake_human_check(QStringLiteral("dev-humancheck-placeholder-value-z"));
    for (const int version : {1, 3}) {
        SCOPED_TRACE(version);
        // Empties the log for each version, so the count of three calls below does not include the
        // manifest request or the previous turn.
        host.service().clear_requests();
        const QString source = dir.filePath(QStringLiteral("intake-%1.txt").arg(version));
        {
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content_of(7000, version)), 7000);
        }
        QProcess process;
        process.setProgram(QStringLiteral(VF_VAULT_PEER));
        // The token is percent-encoded to stay a single path segment, and the trailing slash of
        // the base URL is dropped so that the joined path has no double slash.
        process.setArguments({QStringLiteral("intake-upload"), QStringLiteral("--service"),
            host.base_url().toString(), QStringLiteral("--intake-url"),
            host.base_url().toString(QUrl::StripTrailingSlash) + QStringLiteral("/vault-intake/")
                + QString::fromLatin1(QUrl::toPercentEncoding(token)),
            QStringLiteral("--vault"), made->vault_id, QStringLiteral("--parent"), made->root_object_id,
            QStringLiteral("--file"), source, QStringLiteral("--transfer"), QStringLiteral("intake-%1").arg(version),
            QStringLiteral("--format-version"), QString::number(version), QStringLiteral("--human-verification")});
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        // A sender gets the vault's public key and no cookie or vault key; the note goes in over
        // standard input as well.
        const QJsonObject input {{QStringLiteral("public_key_b64"), manifest.manifest.vault_intake_public_key_b64},
            {QStringLiteral("sender_note"), QStringLiteral("From the front desk")}};
        process.write(QJsonDocument(input).toJson(QJsonDocument::Compact) + "\n");
        ASSERT_TRUE(wait_until([&] { return process.state() == QProcess::NotRunning; }, kLong));
        const QByteArray printed = process.readAllStandardOutput();
        ASSERT_EQ(process.exitCode(), 0) << printed.toStdString();
        // Neither the note nor the key material is printed.
        EXPECT_FALSE(printed.contains("front desk"));
        // The header follows the format version but is not equal to it: version 3 goes out as
        // desktop/3, version 1 as desktop/2.
        const QString release = version == 3 ? QStringLiteral("desktop/3") : QStringLiteral("desktop/2");
        int intake_calls = 0;
        bool finalized_with_note = false;
        for (const auto &request : host.service().requests()) {
            // Requests outside the intake path are skipped, so they neither count nor have their
            // headers checked.
            if (!request.path.contains(QStringLiteral("/vault-intake/")))
                continue;
            ++intake_calls;
            EXPECT_TRUE(request.header_values("Cookie").isEmpty()) << request.path.toStdString();
            EXPECT_EQ(request.header_values("X-VorlenFile-Client-Release"), QList<QByteArray> {release.toUtf8()});
            // Checks the shape of the encrypted note by its eight fields. A finalize body without
            // a note gives an empty object of size 0 and leaves the flag false.
            if (request.path.endsWith(QStringLiteral("/finalize-upload")))
                finalized_with_note = QJsonDocument::fromJson(request.body).object()
                                          .value(QStringLiteral("encrypted_sender_note")).toObject().size() == 8;
        }
        EXPECT_EQ(intake_calls, 3); // prepare, complete, finalize
        EXPECT_TRUE(finalized_with_note);
    }
}

TEST_F(VaultPeerCrashTest, BadArgumentsAndInputAreRefusedWithoutAnyRequest)
{
    // Runs the peer with the given arguments and one line of input and returns its exit code.
    // Closing the write channel gives it an end of input, so a peer that still reads does not wait
    // for more.
    const auto run = [&](const QStringList &arguments, const QByteArray &input) {
        QProcess process;
        process.setProgram(QStringLiteral(VF_VAULT_PEER));
        process.setArguments(arguments);
        process.start();
        EXPECT_TRUE(process.waitForStarted());
        process.write(input + "\n");
        process.closeWriteChannel();
        EXPECT_TRUE(wait_until([&] { return process.state() == QProcess::NotRunning; }, 30000));
        return process.exitCode();
    };
    // A full set of download arguments; the cases below add one bad option or spoil the input, so
    // each refusal has a cause of its own.
    const QStringList base {QStringLiteral("download"), QStringLiteral("--service"), QStringLiteral("http://127.0.0.1:1"),
        QStringLiteral("--vault"), QStringLiteral("v"), QStringLiteral("--object"), QStringLiteral("o"),
        QStringLiteral("--output"), dir.filePath(QStringLiteral("x")), QStringLiteral("--state"),
        dir.filePath(QStringLiteral("s.sqlite")), QStringLiteral("--transfer"), QStringLiteral("t")};
    EXPECT_EQ(run({QStringLiteral("nothing")}, {}), 2);
    // The number after @ has to be at least 1, so block 0 is refused in the same way as an unknown
    // point.
    EXPECT_EQ(run(base + QStringList {QStringLiteral("--crash-at"), QStringLiteral("download-block@0")}, "{}"), 2);
    EXPECT_EQ(run(base + QStringList {QStringLiteral("--crash-at"), QStringLiteral("elsewhere")}, "{}"), 2);
    EXPECT_EQ(run(base + QStringList {QStringLiteral("--block-workers"), QStringLiteral("-1")}, "{}"), 2);
    EXPECT_EQ(run(base, "not json"), 2);
    EXPECT_EQ(run(base, R"({"vault_key_b64":"c2hvcnQ=","format":{}})"), 2);
    const QStringList upload {QStringLiteral("upload"), QStringLiteral("--service"), QStringLiteral("http://127.0.0.1:1"),
        QStringLiteral("--vault"), QStringLiteral("v"), QStringLiteral("--parent"), QStringLiteral("p"),
        QStringLiteral("--file"), dir.filePath(QStringLiteral("x")), QStringLiteral("--transfer"), QStringLiteral("t")};
    // Shared by the next three upload cases, so that their refusals come from the arguments and
    // not from the input.
    const QByteArray key = R"({"vault_key_b64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
    const QStringList state {QStringLiteral("--state"), dir.filePath(QStringLiteral("u.sqlite"))};
    EXPECT_EQ(run(upload, key), 2); // no state database
    // Crash points belong to a command: a download point is refused for an upload, and so is a
    // progress point whose count is not a number.
    EXPECT_EQ(run(upload + state + QStringList {QStringLiteral("--crash-at"), QStringLiteral("download-block")}, key), 2);
    EXPECT_EQ(run(upload + state + QStringList {QStringLiteral("--crash-at"), QStringLiteral("progress@x")}, key), 2);
    // The arguments are complete here and only the key is wrong: eight base64 characters with one
    // of padding carry 5 bytes.
    EXPECT_EQ(run(upload + state, R"({"vault_key_b64":"c2hvcnQ="})"), 2);
    // Refused before anything was stored.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("u.sqlite"))));
}

} // namespace vault_peer_crash_test
