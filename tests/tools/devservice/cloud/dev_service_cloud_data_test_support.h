/*
 * Gives cloud data tests repeatable file content, finished uploads and a strict check of
 * upload-progress pages. A test normally starts with create_and_send, which builds a transfer,
 * creates it at the service and uploads its files through the scripted peer. The returned Sent
 * then supplies what seal_of, page and segment_dump need. File ordinals tie it together: the
 * descriptor, the contents, the progress list and the PageFile list are all indexed by the same
 * number.
 */
#pragma once

#include "dev_service_cloud_test_support.h"

#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cstring>

// What the data-side tests share: transfers with content, whole sends and receives through the
// scripted peer, and a validator of upload-progress pages written from the page's rules.
namespace vorlen::devservice::test {

using vorlen::test::CloudPeerRaw;
using vorlen::test::CloudPeerReceiveProgress;
using vorlen::test::CloudPeerSendProgress;

// The seed depends on the size alone, so two files of equal size get identical bytes and a test
// can rebuild the content later. Size 0 gives an empty array.
inline QByteArray random_content(qint64 size)
{
    // The buffer starts uninitialized, so the two loops below must cover all of it between them.
    // For size 10, the first loop writes words at offsets 0 and 4, and the second starts at 10 &
    // ~3 = 8 and fills bytes 8 and 9.
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(size * 7919 + 17));
    for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4) {
        const quint32 word = generator.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    for (qsizetype i = bytes.size() & ~qsizetype(3); i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(generator.bounded(256));
    return bytes;
}

// A reply without an error field, or with one that is not text, gives an empty string.
inline QString error_of(const CloudPeerReply &reply)
{
    return reply.body.value(QStringLiteral("error")).toString();
}

// What a page must say about one file. The position in the list is the file ordinal, so lists
// built from it must keep the descriptor's order.
struct PageFile
{
    QString file_id;
    qint64 size = 0;
    qint64 segment_count = 0;
};

// Every rule a sender checks on a page: counters, the five status rules, ordering, sizes and
// next_file. Empty when the page holds; else the first broken rule.
inline QString page_violation(const QJsonObject &page, const QList<PageFile> &files)
{
    // Reads a byte counter, which travels as text. Converting the number back and comparing lets
    // through just the canonical form: "7" passes, while "007", "+7", "-1" and the JSON number 7
    // yield nullopt.
    const auto decimal = [](const QJsonValue &value) -> std::optional<qint64> {
        if (!value.isString())
            return std::nullopt;
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok);
        if (!ok || number < 0 || QString::number(number) != value.toString())
            return std::nullopt;
        return number;
    };
    qint64 total_bytes = 0;
    qint64 total_segments = 0;
    for (const PageFile &file : files) {
        total_bytes += file.size;
        total_segments += file.segment_count;
    }
    const auto total = decimal(page.value("total_bytes"));
    const auto uploaded = decimal(page.value("uploaded_bytes"));
    const auto committed = decimal(page.value("committed_bytes"));
    // The null checks come first because the comparisons dereference the optionals. The order kept
    // is committed <= uploaded <= total, with total fixed by the expected files.
    if (!total || !uploaded || !committed || *total != total_bytes || *committed > *uploaded || *uploaded > *total)
        return QStringLiteral("byte counters");
    static const QStringList statuses = { "uploading", "finalizing", "complete", "attention_required", "unavailable" };
    const QString status = page.value("status").toString();
    // QJsonValue comparison is type-strict, so a generation sent as the text "1" breaks the rule
    // too.
    if (page.value("generation") != QJsonValue(1) || page.value("upload_processing_mode") != QJsonValue("background_v1")
        || !statuses.contains(status))
        return QStringLiteral("generation, mode or status");
    // The type is checked here because toBool() further down would quietly read a missing or
    // mistyped flag as false.
    for (const char *key : { "handoff_accepted", "safe_to_close", "accounting_pending", "has_more", "files_has_more" }) {
        if (!page.value(QLatin1String(key)).isBool())
            return QStringLiteral("flag %1").arg(QLatin1String(key));
    }
    // Filled in the order of the key list: 0 is total, 1 uploaded, 2 pending, 3 failed. The status
    // rules below index by these positions, so the list must not be reordered alone.
    qint64 counts[4] {};
    int k = 0;
    for (const char *key : { "total_segments", "uploaded_segments", "pending_segments", "failed_segments" }) {
        const QJsonValue value = page.value(QLatin1String(key));
        // toInteger() falls back to 0 for a number that is not whole, so 2.5 is caught by
        // comparing 2.5 with 0.
        if (!value.isDouble() || value.toDouble() != double(value.toInteger()) || value.toInteger() < 0
            || value.toInteger() > total_segments)
            return QStringLiteral("segment counter %1").arg(QLatin1String(key));
        counts[k++] = value.toInteger();
    }
    if (counts[0] != total_segments)
        return QStringLiteral("total_segments");
    const QJsonArray page_files = page.value("files").toArray();
    const QJsonArray segments = page.value("segments").toArray();
    // toArray() turns anything that is not an array into an empty one, hence the separate
    // isArray() checks.
    if (!page.value("files").isArray() || !page.value("segments").isArray() || page_files.size() > 128
        || segments.size() > 128)
        return QStringLiteral("list sizes");
    const bool handoff = page.value("handoff_accepted").toBool();
    const bool safe = page.value("safe_to_close").toBool();
    const bool accounting = page.value("accounting_pending").toBool();
    if (safe && (!handoff || counts[3] != 0 || status == "unavailable"))
        return QStringLiteral("safe_to_close");
    // Pending accounting belongs to the stretch where all bytes are committed but the status has
    // not reached complete.
    if (accounting && (!handoff || counts[3] != 0 || *committed != *total || status == "complete"))
        return QStringLiteral("accounting_pending");
    if (status == "complete"
        && (!safe || !handoff || accounting || counts[3] != 0 || counts[2] != 0 || counts[1] != total_segments
            || *uploaded != *committed || *committed != *total))
        return QStringLiteral("complete");
    // Starting at -1 lets ordinal 0 come first. A missing ordinal also reads as -1 and fails, and
    // the strict increase rules out duplicates.
    qint64 previous = -1;
    for (const QJsonValue &value : page_files) {
        const QJsonObject entry = value.toObject();
        const qint64 ordinal = entry.value("file_ordinal").toInteger(-1);
        const auto t = decimal(entry.value("total_bytes"));
        const auto u = decimal(entry.value("uploaded_bytes"));
        const auto c = decimal(entry.value("committed_bytes"));
        // The range test must stay ahead of files.at(), which is reached only for a valid ordinal.
        if (ordinal <= previous || ordinal >= files.size() || !t || !u || !c || *c > *u || *u > *t
            || entry.value("file_id").toString() != files.at(ordinal).file_id || *t != files.at(ordinal).size)
            return QStringLiteral("file entry %1").arg(ordinal);
        previous = ordinal;
    }
    // next_file has to lie past the last listed ordinal and inside the transfer. With 130 files
    // and a page listing 0 to 127, 128 and 129 pass, while 127 and 130 fail. Without
    // files_has_more it is not looked at.
    if (page.value("files_has_more").toBool()
        && (page_files.isEmpty() || page.value("next_file").toInteger(-1) <= previous
            || page.value("next_file").toInteger(-1) >= files.size()))
        return QStringLiteral("next_file");
    static const QStringList segment_statuses = { "queued", "verifying", "committing", "committed", "needs_upload", "failed" };
    // Pairs compare by file first, then by segment, so 0/5 followed by 1/0 is in order and 1/0
    // followed by 0/6 is not. Repeating a pair fails as well.
    std::pair<qint64, qint64> last { -1, -1 };
    for (const QJsonValue &value : segments) {
        const QJsonObject entry = value.toObject();
        const std::pair<qint64, qint64> at { entry.value("file_ordinal").toInteger(-1), entry.value("segment_index").toInteger(-1) };
        if (at.first < 0 || at.first >= files.size() || at.second < 0 || at <= last
            || entry.value("generation") != QJsonValue(1) || entry.value("attempt") != QJsonValue(1)
            || !segment_statuses.contains(entry.value("status").toString())
            || entry.value("file_id").toString() != files.at(at.first).file_id
            || at.second >= files.at(at.first).segment_count)
            return QStringLiteral("segment entry %1/%2").arg(at.first).arg(at.second);
        last = at;
    }
    return {};
}

class CloudDataTest : public CloudServiceTest
{
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        // Changes one field of the current settings and writes them back, so whatever the base
        // set-up chose for the others stays.
        DevCloudSettings settings = service().cloud_settings();
        // Processing moves only when a test says so.
        settings.background_step_ms = 0;
        service().set_cloud_settings(settings);
    }

    // contents and progress run parallel, one entry per file ordinal. create_and_send leaves seal
    // empty.
    struct Sent
    {
        CloudPeerTransfer transfer;
        QList<QByteArray> contents;
        QList<CloudPeerSendProgress> progress;
        QJsonObject seal;
    };

    CloudPeerTransfer transfer_of(const QList<qint64> &sizes, int frames_per_segment)
    {
        QList<CloudPeerFile> files;
        // files.size() is read before the append, so names count from file-0.bin.
        for (qint64 size : sizes)
            files.append({ {}, QStringLiteral("file-%1.bin").arg(files.size()), size, {} });
        auto made = CloudScriptedPeer::make_transfer(files, eu, {}, frames_per_segment);
        EXPECT_TRUE(made.has_value());
        // A failed build is recorded above, and an empty transfer is returned instead of reading
        // an empty optional.
        return made.value_or(CloudPeerTransfer {});
    }

    QString file_id(const CloudPeerTransfer &t, int ordinal) const
    {
        return t.descriptor.value("files").toArray().at(ordinal).toObject().value("file_id").toString();
    }

    // Derives the expected segment counts from the protocol's own geometry function, not from the
    // service's answers, so a wrong count in a page shows up. A size without a geometry counts as
    // 0 segments.
    QList<PageFile> page_files(const CloudPeerTransfer &t) const
    {
        QList<PageFile> out;
        for (const QJsonValue &value : t.descriptor.value("files").toArray()) {
            const QJsonObject file = value.toObject();
            const qint64 size = file.value("size").toString().toLongLong();
            const auto geometry = native::cloud_transfer::segment_geometry(quint64(size), quint64(t.frames_per_segment));
            out.append(PageFile { file.value("file_id").toString(), size, qint64(geometry ? geometry->segment_count : 0) });
        }
        return out;
    }

    // Creates the transfer with content of `sizes` and uploads every file.
    Sent create_and_send(const QList<qint64> &sizes, int frames_per_segment, bool background,
        const QJsonObject &extra = {})
    {
        Sent sent;
        sent.transfer = transfer_of(sizes, frames_per_segment);
        QJsonObject chosen = choices();
        // The same flag picks the mode at creation and in send_file below, so both sides agree.
        if (background)
            chosen.insert("upload_processing_mode", "background_v1");
        // Inserted last, so a key in extra replaces the default choice of that name.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            chosen.insert(it.key(), it.value());
        const CloudPeerReply created = peer.create(eu, cookie, CloudScriptedPeer::create_body(sent.transfer, chosen));
        EXPECT_EQ(created.status, 201) << created.raw.constData();
        for (int i = 0; i < sizes.size(); ++i) {
            sent.contents.append(random_content(sizes.at(i)));
            // The entry must exist before send_file gets a pointer to it, and the list must not
            // grow during that call.
            sent.progress.append(CloudPeerSendProgress {});
            QString error;
            EXPECT_TRUE(peer.send_file(eu, cookie, sent.transfer, i, sent.contents.at(i), background, &sent.progress[i], &error))
                << error.toStdString();
        }
        return sent;
    }

    // Commitments are keyed by file id, not by ordinal. Call it once the files are sent, since the
    // chains come from their progress; if no body can be built, the result is an empty object.
    QJsonObject seal_of(const Sent &sent)
    {
        QHash<QString, QString> commitments;
        for (int i = 0; i < sent.progress.size(); ++i)
            commitments.insert(file_id(sent.transfer, i), sent.progress.at(i).commitment_chain);
        return CloudScriptedPeer::seal_body(sent.transfer, commitments).value_or(QJsonObject {});
    }

    // Checks the page rules on a 200 reply and hands other replies back unchecked, so a test can
    // use it for refusals too.
    CloudPeerReply page(const CloudPeerTransfer &t, const QString &query = {})
    {
        const CloudPeerReply reply = peer.upload_progress(eu, cookie, t.transfer_id, query);
        if (reply.status == 200) {
            const QString violation = page_violation(reply.body, page_files(t));
            EXPECT_TRUE(violation.isEmpty()) << violation.toStdString() << " " << reply.raw.constData();
        }
        return reply;
    }

    // Looks a segment up by its segment_index field, not by its place in the dump. An empty object
    // means there is no such segment.
    QJsonObject segment_dump(const QString &transfer_id, int ordinal, qint64 index)
    {
        const QJsonArray segments
            = dump(transfer_id).value("files").toArray().at(ordinal).toObject().value("segments").toArray();
        for (const QJsonValue &value : segments) {
            if (value.toObject().value("segment_index").toInteger() == index)
                return value.toObject();
        }
        return {};
    }
};

} // namespace vorlen::devservice::test
