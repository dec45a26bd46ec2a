/*
 * Checks how share links are made and verified, when a received file counts as placed, and how
 * many workers hash it for the receipt. Links are first compared with the JSON vectors. The
 * function tested there then supplies the expected links for the stored-state cases, so a fault in
 * it shows up in the vector test first. The placement tests build a real file and a matching
 * checkpoint in a temporary folder, change the disk or the checkpoint, and compare the verdict and
 * the error text. A case with an empty expected error is one that must be accepted.
 */
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_placement.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/transfers/desktop_upload_source.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent_cloud_links_placement_test {

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::agent_detail::cloud_link_from_credentials;
using vorlen::desktop::agent_detail::cloud_link_from_local_state;
using vorlen::desktop::agent_detail::cloud_receipt_hash_workers;
using vorlen::desktop::agent_detail::cloud_recipient_output_is_stably_placed;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;

// A failed open is recorded but does not stop the caller. The unread file then parses to an empty
// object, so callers must check that they found any cases.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_CLOUD_PAYLOAD_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(AgentCloudLinks, LinksFromCredentialsMatchTheVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("links")).toArray();
    // An empty array would let the loop below pass without checking a single link.
    ASSERT_GE(cases.size(), 5);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QUrl link = cloud_link_from_credentials(
            QUrl(c.value(QStringLiteral("api_origin")).toString()), c.value(QStringLiteral("locator")).toString(),
            QByteArray::fromHex(c.value(QStringLiteral("key")).toString().toLatin1()),
            c.value(QStringLiteral("version")).toInt());
        // The fully encoded form compares the exact characters of the link, including percent
        // escapes that a prettier rendering could decode.
        EXPECT_EQ(link.toString(QUrl::FullyEncoded), c.value(QStringLiteral("link")).toString());
    }
}

// Used both in the stored state and in the expected links, so a refused case below differs in key,
// version or origin and not in its locator.
const QString kLocator = QStringLiteral("ZGVmZ2hpamtsbW5vcHFycw");

// Makes the queue record half of the input: the origin and the bundle state. The schema version of
// 2 matters, because the expected links below are made with version 2 and a stored link made with
// version 1 is refused.
DesktopTransferQueueRecord sender_record(const QString &origin)
{
    vorlen::desktop::relay::RelayBundleSafeState state;
    state.schema_version = 2;
    state.bundle_id = QStringLiteral("0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41");
    state.total_size = 0;
    state.direction = vorlen::desktop::relay::RelayTransferDirection::send;
    QJsonObject payload;
    payload.insert(QStringLiteral("bundle_safe_state"), vorlen::desktop::relay::relay_bundle_safe_state_to_json(state));
    payload.insert(QStringLiteral("cloud_api_origin"), origin);
    DesktopTransferQueueRecord record;
    record.payload_json = compact_json(payload);
    return record;
}

// Makes the locally stored half: link, locator and key. The default key of 32 bytes of 0x01 is the
// one the expected links use, so a test that changes the link alone creates a mismatch.
QJsonObject local_state(const QString &share_url, const QByteArray &key = QByteArray(32, '\x01'))
{
    return QJsonObject{
        {QStringLiteral("share_url"), share_url},
        {QStringLiteral("locator"), kLocator},
        {QStringLiteral("job_key"), QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))},
    };
}

// The link is made again from record and state, and a stored one is accepted when it equals the
// result. An empty stored link is no conflict and gives the rebuilt link.
TEST(AgentCloudLinks, AStoredLinkIsShownOnlyWhenItIsTheOneItsCredentialsMake)
{
    const QString origin = QStringLiteral("https://cloud.example.test");
    const QUrl expected = cloud_link_from_credentials(QUrl(origin), kLocator, QByteArray(32, '\x01'), 2);
    const QString good = expected.toString(QUrl::FullyEncoded);
    QString other_key = cloud_link_from_credentials(QUrl(origin), kLocator, QByteArray(32, '\x02'), 2).toString();
    DesktopTransferQueueRecord broken = sender_record(origin);
    // Keeps a good origin and drops the bundle state, so the refusal can be put down to the
    // missing state.
    broken.payload_json = QStringLiteral("{\"cloud_api_origin\":\"https://cloud.example.test\"}");

    // An empty link means refusal. The allow flag is the switch that admits plain http on a
    // loopback address.
    struct Case { const char *name; DesktopTransferQueueRecord record; QJsonObject state; bool allow; QString link; };
    // The origin and loopback cases store an empty link, so the outcome hangs on the origin and
    // not on a link comparison. The pair on port 9000 differs in the switch alone.
    const Case cases[] = {
        {"stored link made from its credentials", sender_record(origin), local_state(good), false, good},
        {"empty stored link is rebuilt", sender_record(origin), local_state(QString()), false, good},
        {"stored link of another key", sender_record(origin), local_state(other_key), false, QString()},
        {"stored link for another version", sender_record(origin),
         local_state(cloud_link_from_credentials(QUrl(origin), kLocator, QByteArray(32, '\x01'), 1).toString()), false, QString()},
        {"stored link not a cloud link", sender_record(origin), local_state(QStringLiteral("https://cloud.example.test/dl")), false, QString()},
        {"no safe state", broken, local_state(good), false, QString()},
        {"origin with a path", sender_record(origin + QStringLiteral("/api")), local_state(QString()), false, QString()},
        {"loopback http without the switch", sender_record(QStringLiteral("http://127.0.0.1:9000")), local_state(QString()), false, QString()},
        {"loopback http with the switch", sender_record(QStringLiteral("http://127.0.0.1:9000")), local_state(QString()), true,
         cloud_link_from_credentials(QUrl(QStringLiteral("http://127.0.0.1:9000")), kLocator, QByteArray(32, '\x01'), 2).toString(QUrl::FullyEncoded)},
        {"key that is not base64url", sender_record(origin),
         QJsonObject{{QStringLiteral("locator"), kLocator}, {QStringLiteral("job_key"), QStringLiteral("!!")}}, false, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty QUrl prints as an empty string, so one comparison covers both refusals and
        // exact links.
        EXPECT_EQ(cloud_link_from_local_state(c.record, c.state, c.allow).toString(QUrl::FullyEncoded), c.link);
    }
}

// A received file on disk with its checkpoint.
struct Placed
{
    // Deletes the folder with its content when the fixture goes out of scope, which requires that
    // the folder can be listed at that moment.
    QTemporaryDir dir;
    QString output;
    QByteArray bytes;
    DesktopTransferQueueRecord child;
    CloudCheckpoint checkpoint;

    // Writes the file first and then derives identity and prefix digest from it, so the checkpoint
    // describes what is really on disk. The size and the committed count are independent, which
    // lets a case ask for a combination that must be refused.
    explicit Placed(qint64 size = 1572864, quint64 committed = 2)
    {
        output = dir.filePath(QStringLiteral("report.bin"));
        bytes.resize(size);
        char *const bytes_out = bytes.data();
        // The pattern repeats every 251 bytes, a prime, so blocks at power-of-two offsets do not
        // start alike. Byte 0 is 0, byte 1 is 31 and byte 9 is 279 % 251 = 28.
        for (qint64 i = 0; i < size; ++i)
            bytes_out[i] = char((i * 31) % 251);
        write(output, bytes);
        // The blanks around the path are deliberate: the first placement case is accepted with
        // them, so the check has to ignore them when it compares paths.
        child.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), QStringLiteral("  ") + output + u' '}});
        checkpoint.direction = CloudCheckpointDirection::receive;
        checkpoint.output_path = output;
        checkpoint.partial_path = output + QStringLiteral(".part");
        checkpoint.logical_size = size;
        checkpoint.frames_per_segment = 1;
        checkpoint.next_committed_segment = committed;
        // Must follow the write, since the identity is read from the open file.
        checkpoint.recipient_destination_identity = identity();
        // Without a committed segment the digest stays empty. An empty file that carries one is
        // refused as incomplete in the table below.
        if (committed > 0) {
            QFile file(output);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            checkpoint.recipient_prefix_sha512 = vorlen::native::cloud_checkpoint_prefix_digest(
                file, size, 1, committed, nullptr).value_or(QString());
            EXPECT_FALSE(checkpoint.recipient_prefix_sha512.isEmpty());
        }
    }
    // Returns void because the fatal ASSERT macros need that; they cannot stand in the constructor
    // itself. A failure leaves this helper, and the caller goes on.
    static void write(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }
    QString identity() const
    {
        QFile file(output);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return vorlen::desktop::desktop_open_file_stable_identity(file, nullptr);
    }
};

TEST(AgentCloudPlacement, PlacementChecksOnRealFiles)
{
    const QString missing = QStringLiteral("A cloud download output is missing or changed.");
    // The change runs on a finished fixture, after identity and digest were taken, so it creates a
    // difference between disk and checkpoint.
    struct Case { const char *name; qint64 size; quint64 committed; std::function<void(Placed &)> change; QString error; };
    const Case cases[] = {
        {"placed file with its prefix", 1572864, 2, [](Placed &) {}, QString()},
        {"empty file without a committed segment", 0, 0, [](Placed &) {}, QString()},
        {"no committed segment but a size", 1024, 0, [](Placed &) {},
         QStringLiteral("A cloud download output checkpoint is incomplete.")},
        {"no committed segment but a prefix digest", 0, 0, [](Placed &p) {
             // 128 hex digits are the length of a SHA-512, so the digest is refused for being
             // there without a segment, not for its shape.
             p.checkpoint.recipient_prefix_sha512 = QString(128, u'a'); },
         QStringLiteral("A cloud download output checkpoint is incomplete.")},
        {"symbolic link to the right file", 1024, 1, [](Placed &p) {
             // The link leads to the same inode with the same bytes, so a check that followed it
             // would find nothing wrong.
             const QString real = p.dir.filePath(QStringLiteral("real.bin"));
             ASSERT_TRUE(QFile::rename(p.output, real));
             ASSERT_TRUE(QFile::link(real, p.output)); }, missing},
        {"same bytes in a new file", 1024, 1, [](Placed &p) {
             // Written beside the old one first, so it cannot take the old inode.
             Placed::write(p.output + QStringLiteral(".new"), p.bytes);
             // The POSIX call replaces an existing target, while QFile::rename refuses to. Path,
             // size and bytes stay equal and the inode alone is new.
             ASSERT_EQ(::rename(QFile::encodeName(p.output + QStringLiteral(".new")).constData(),
                                QFile::encodeName(p.output).constData()), 0); },
         QStringLiteral("A cloud download output changed.")},
        {"a changed byte in the committed prefix", 1572864, 1, [](Placed &p) {
             // Opening for reading and writing does not truncate, so inode and size stay as they
             // were and the digest has to catch the change. Byte 1000 was 31000 % 251 = 127 and
             // becomes 1.
             QFile file(p.output);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.seek(1000));
             ASSERT_EQ(file.write("\x01", 1), 1); },
         QStringLiteral("A cloud download output integrity changed.")},
        {"other size", 1024, 1, [](Placed &p) { p.checkpoint.logical_size = 1025; }, missing},
        {"other path in the record", 1024, 1, [](Placed &p) {
             p.child.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), p.output + QStringLiteral("x")}}); }, missing},
        {"gone", 1024, 1, [](Placed &p) { ASSERT_TRUE(QFile::remove(p.output)); }, missing},
        {"a FIFO at the output", 0, 0, [](Placed &p) {
             // A FIFO reports size 0, which equals the checkpoint's size here. An ordinary
             // blocking open for reading would wait for a writer and hang the test.
             ASSERT_TRUE(QFile::remove(p.output));
             ASSERT_EQ(::mkfifo(QFile::encodeName(p.output).constData(), 0600), 0); }, missing},
        {"partial folder gone", 1024, 1, [](Placed &p) {
             // The output itself is untouched. The partial's folder does not exist, so the step
             // that makes the placement durable is what fails.
             p.checkpoint.partial_path = p.dir.filePath(QStringLiteral("gone/report.part")); },
         QStringLiteral("A cloud download output placement cannot be made durable.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Placed p(c.size, c.committed);
        c.change(p);
        // The preset text shows whether the call wrote to it: an accepted placement must leave the
        // caller's error alone.
        QString error = QStringLiteral("untouched");
        const bool placed = cloud_recipient_output_is_stably_placed(p.child, p.checkpoint, &error);
        EXPECT_EQ(placed, c.error.isEmpty());
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("untouched") : c.error);
    }
}

// The partial's folder and the output's are synced apart: a download staged in a folder of
// its own is not durable until the output's folder is synced too. The output's folder can be
// searched but not read, so only its sync fails; as root, the check runs with the file-system
// rights of another user (on this thread alone), since root's would read it anyway.
TEST(AgentCloudPlacement, ThePlacementIsDurableOnlyWhenTheOutputFolderIsSyncedToo)
{
    constexpr uid_t kOther = 65534;
    const bool root = ::geteuid() == 0;
    // Mode 0300 gives the owner write and search rights but no read right, so files inside can
    // still be reached by name while the folder cannot be opened for reading.
    const std::pair<mode_t, QString> cases[] = {
        {0700, QString()},
        {0300, QStringLiteral("A cloud download output placement cannot be made durable.")},
    };
    for (const auto &[output_folder_mode, expected] : cases) {
        SCOPED_TRACE(output_folder_mode);
        Placed p(0, 0);
        const QString staging = p.dir.filePath(QStringLiteral("staging"));
        ASSERT_TRUE(QDir().mkdir(staging));
        // The partial itself is never created; its folder is enough for the check, as the 0700
        // case shows.
        p.checkpoint.partial_path = staging + QStringLiteral("/report.part");
        // The other user must own folder and file for the owner bits of the mode to apply to it.
        if (root) {
            for (const QString &path : {p.dir.path(), staging, p.output})
                ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOther, kOther), 0);
        }
        const QByteArray folder = QFile::encodeName(p.dir.path());
        ASSERT_EQ(::chmod(folder.constData(), output_folder_mode), 0);
        QString error = QStringLiteral("untouched");
        if (root)
            (void)::setfsuid(kOther);
        const bool placed = cloud_recipient_output_is_stably_placed(p.child, p.checkpoint, &error);
        // Rights come back before anything else touches the folder, whatever the check answered.
        if (root)
            (void)::setfsuid(0);
        // The mode is restored ahead of the expectations, because the temporary folder could not
        // be listed and removed under 0300.
        ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
        EXPECT_EQ(placed, expected.isEmpty());
        EXPECT_EQ(error, expected.isEmpty() ? QStringLiteral("untouched") : expected);
    }
}

// The receipt waits on this hash: it takes every CPU the process may use, up to 8.
TEST(AgentCloudPlacement, ReceiptHashingTakesEveryUsableCpuUpToEight)
{
    // Zero and negative counts still give one worker, so hashing can never be left without any.
    // The pairs 8 and 9 sit on either side of the cap.
    const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {7, 7}, {8, 8}, {9, 8}, {15, 8}, {256, 8}};
    for (const auto &[cpus, workers] : cases)
        EXPECT_EQ(cloud_receipt_hash_workers(cpus), workers) << cpus;
}

} // namespace agent_cloud_links_placement_test
