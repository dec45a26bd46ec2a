/*
 * Runs a devservice over real HTTP and block-store sockets and follows encrypted vault uploads
 * from plan to download, comparing replies with the state and the files the service keeps. An
 * upload is taken through prepare-upload, a PUT of the cipher text to each block's URL,
 * complete-upload for the stored blocks and finalize-upload, and only the last step makes the new
 * revision current. The tests share the fixture's account cookies, its current `vault`, the folder
 * `a` and a `clock` that they push forward to make sessions, URLs and trash lapse. A refusal is
 * mostly checked against a state captured beforehand, so that it must leave nothing changed. Later
 * tests arm faults, holds and rewritten snapshots through the control surface, and the last one
 * uploads from several threads at once.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_upload_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace vorlen::devservice {
namespace dev_service_vault_upload_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::envelope;
using test::merged;
using test::name_token;
using test::Options;
using test::search_index;
using test::without;
using test::kBlock;
using test::Raw;
using test::raw_exchange;
using test::random_bytes;
using test::v1_format;
using test::VaultUploadTest;

// Walks the sizes around a block's edge, including the empty file, which still has one block
// because its cipher text is never empty. A file of kBlock + 1 bytes is the smallest that needs
// two.
TEST_F(VaultUploadTest, FilesOfEveryBlockShapeRoundTrip)
{
    const struct
    {
        // Plain bytes; what is stored is 16 more for each block.
        qint64 size;
        int blocks;
    } cases[] = { { 0, 1 }, { 1, 1 }, { kBlock, 1 }, { kBlock + 1, 2 } };
    // The seed picks the name. A new one for each case keeps the files apart; the same seed again
    // would plan the next revision of the previous file, and the generation checked below would
    // then be 3, not 2.
    char seed = 'f';
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray content = random_bytes(c.size);
        const QJsonObject file = upload(a, content, seed++);
        EXPECT_EQ(file.value("block_count").toInt(), c.blocks);
        EXPECT_EQ(file.value("uploads").toArray().size(), c.blocks);
        const QJsonObject target = file.value("uploads").toArray().at(0).toObject();
        EXPECT_EQ(target.value("method").toString(), "PUT");
        // The lifetime is measured on the service clock: the refresh test moves the clock by
        // exactly these 3600 seconds and finds the URL expired.
        EXPECT_EQ(target.value("expires_in_seconds").toInt(), 3600);
        EXPECT_EQ(target.value("required_headers").toObject(), QJsonObject({ { "Content-Type", "application/octet-stream" } }));
        int pages = 0;
        // A page of one block needs as many requests as there are blocks, so the two-block file
        // takes 2 pages here and 1 page with the limit of 25 below. Reading it both ways checks
        // the paging and the joining of the blocks.
        EXPECT_EQ(download(file.value("object_id").toString(), 1, &pages), content);
        EXPECT_EQ(pages, c.blocks);
        EXPECT_EQ(download(file.value("object_id").toString(), 25, &pages), content);
        EXPECT_EQ(pages, 1);
        const QJsonObject stored = object_state(vault.id, file.value("object_id").toString());
        EXPECT_EQ(stored.value("type").toString(), "file");
        // A new file is planned with metadata of generation 1, and its finalisation writes
        // generation 2. Seeing 2 therefore shows that the upload went through to its last step.
        EXPECT_EQ(stored.value("metadata_generation").toInt(), 2);
        // Each block is stored with 16 bytes of its own beyond the plain text: an empty file keeps
        // 0 + 16 * 1 = 16 bytes, and one of kBlock + 1 keeps kBlock + 1 + 32.
        EXPECT_EQ(stored.value("revisions").toArray().at(0).toObject().value("stored_byte_size").toInteger(),
            c.size + 16 * c.blocks);
    }
    // Each region's listener hands out URLs of its own block store.
    Options us;
    us.region = QStringLiteral("US");
    // The options are built by hand here, so the vault's current generation is filled in as well;
    // a request that names a stale generation is refused, as the snapshot test shows.
    us.generation = generation_of(vault.id);
    const Answer elsewhere = send("POST", path("prepare-upload"), ann, QJsonObject { { "files", QJsonArray { file_entry(a, 1, 'u') } } }, us);
    ASSERT_EQ(elsewhere.status, 200) << elsewhere.raw.toStdString();
    const QUrl us_target(elsewhere.object().value("files").toArray().at(0).toObject().value("uploads").toArray().at(0).toObject().value("url").toString());
    // The regions differ by port on one host, so the port is what tells the two block stores
    // apart.
    EXPECT_EQ(us_target.port(), service().block_url("US").port());
    EXPECT_NE(us_target.port(), service().block_url("EU").port());
    EXPECT_EQ(us_target.host(), service().block_url("US").host());
    // No block request carried a cookie or any authorization.
    for (const QJsonValue &entry : service().vault_blocks_log()) {
        // Block URLs must work without the account's session, so the helpers that PUT and GET
        // blocks must not send it along. The log covers the uploads and downloads made above.
        EXPECT_FALSE(entry.toObject().value("cookie").toBool());
        EXPECT_FALSE(entry.toObject().value("authorization").toBool());
    }
}

// Counts the files in the block folder to see that bodies go away with what owned them. The
// uploads here are of one block each, so one file on disk stands for one kept revision.
TEST_F(VaultUploadTest, BodiesLeaveTheDiskWithTheirRevisionOrObject)
{
    // Counts regular files in the folder itself, whichever vault or upload they belong to, so a
    // leftover from an earlier step would show in each later count.
    const auto on_disk = [this] {
        return QDir(service().data_dir() + "/blocks").entryList(QDir::Files).size();
    };
    // The bits for group and others; the tests below want none of them on the folder or on a body,
    // which leaves access to the owner alone.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    // Checked before the first upload, so the folder has to exist with narrow permissions from the
    // start and not only once a body is written.
    EXPECT_FALSE(QFile::permissions(service().data_dir() + "/blocks") & others);
    const QString id = upload(a, random_bytes(3), 'v').value("object_id").toString();
    upload(a, random_bytes(4), 'v');
    EXPECT_EQ(on_disk(), 2); // the current revision and the one kept
    for (const QFileInfo &body : QDir(service().data_dir() + "/blocks").entryInfoList(QDir::Files))
        EXPECT_FALSE(body.permissions() & others) << body.fileName().toStdString();
    // The third revision pushes out the first: three bodies were written, but the current one and
    // the one before it stay, so the count is still 2.
    upload(a, random_bytes(5), 'v');
    EXPECT_EQ(on_disk(), 2);
    EXPECT_EQ(object_state(vault.id, id).value("revisions").toArray().size(), 2);
    // A second file that must survive. Without it a deletion that emptied the whole folder would
    // pass as well: 2 + 1 bodies now, and exactly 1 after `id` and its two revisions are gone.
    upload(a, random_bytes(6), 'w');
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", id }, { "object_ids", QJsonArray { id } }, { "delete_now", true } }, vault.id).status,
        200);
    EXPECT_EQ(on_disk(), 1);
}

// Reads the state a service saved in `folder`. A file that cannot be opened or parsed gives an
// empty object, so callers must check something inside it before they rely on a key being absent.
QJsonObject kept_state_file(const QString &folder)
{
    QFile file(folder + "/state.json");
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Replaces the kept state with `state`. The result is true once bytes were taken for writing; the
// file is closed and flushed as the function leaves, so a run started afterwards reads the whole
// text.
bool write_kept_state_file(const QString &folder, const QJsonObject &state)
{
    QFile file(folder + "/state.json");
    // Truncating matters when the new text is shorter than the old one: what remained of the old
    // tail would make the JSON unreadable.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(QJsonDocument(state).toJson()) > 0;
}

// Lists the object ids of the kept uploads in their stored order, across vaults. A missing key
// gives an empty list and a repeated upload would appear twice, so comparing with a one-element
// list checks both.
QStringList uploaded_ids(const QJsonObject &state)
{
    QStringList ids;
    for (const QJsonValue &upload : state.value("vault").toObject().value("uploads").toArray())
        ids.append(upload.toObject().value("object_id").toString());
    return ids;
}

// A second run over the first one's data folder, as `--keep-state` starts it: why it refused, and
// what it left out.
struct KeptRun
{
    // Starts a service on `folder` through the host's setup callback, whose false result keeps the
    // host from starting. The callback holds `this`, so the object must stay where it was built.
    explicit KeptRun(const QString &folder)
        : host({ QStringLiteral("EU"), QStringLiteral("US") }, QHostAddress::LocalHost, [this, folder](DevService &service) {
            // With the folder refused, the callback leaves before keep_state and `refused` stays
            // empty; a failed start with an empty reason therefore points here.
            if (!service.set_data_dir(folder))
                return false;
            // The data folder has to be set first, since the kept state is read from it. The
            // warnings are fetched even when the state is refused, so a failing test can print
            // both.
            refused = service.keep_state();
            warnings = service.kept_state_warnings();
            return refused.isEmpty();
        })
    {
    }
    // Declared before `host` on purpose: members are built in this order, and the host's callback
    // writes to this string and to `warnings`, which must exist by then.
    QString refused;
    QStringList warnings;
    // Last, so that it is also destroyed first, while the strings its callback refers to are still
    // alive.
    DevServiceHost host;
};

// "Delete now", a Vault Trash that lapsed and a vault deleted at once all took the bodies of
// finished uploads and left their records, and the next kept run refused to start over them.
TEST_F(VaultUploadTest, AKeptStateComesBackAfterItsUploadedFilesAreDeleted)
{
    // keep_state answers the reason for refusing, so an empty string is success.
    ASSERT_TRUE(service().keep_state().isEmpty());
    // Three files for three fates: deleted at once, left in the trash until it lapses, and kept.
    // Their names differ so that none becomes a revision of another.
    const QString deleted_now = upload(a, random_bytes(30), 'x').value("object_id").toString();
    const QString lapsed = upload(a, random_bytes(31), 'y').value("object_id").toString();
    const QString stays = upload(a, random_bytes(32), 'z').value("object_id").toString();
    ASSERT_EQ(write("DELETE", path("objects"), ann,
                  { { "object_id", deleted_now }, { "object_ids", QJsonArray { deleted_now } }, { "delete_now", true } }, vault.id)
                  .status,
        200);
    ASSERT_EQ(write("DELETE", path("objects"), ann,
                  { { "object_id", lapsed }, { "object_ids", QJsonArray { lapsed } }, { "delete_now", false } }, vault.id)
                  .status,
        200);
    // upload() and path() work on the fixture's current `vault`, so uploading into a second vault
    // means swapping the member and putting it back afterwards. Without the swap back, the later
    // lookups would go to the deleted vault.
    const test::MadeVault kept_vault = vault;
    vault = create_vault(ann, create_vault_body("Gone", false));
    const QString in_gone_vault = upload(vault.root, random_bytes(33), 'g').value("object_id").toString();
    ASSERT_EQ(write("DELETE", "/api/v1/vaults/" + vault.id, ann, { { "delete_now", true } }, vault.id).status, 200);
    vault = kept_vault;
    // 30 days are 2,592,000 seconds; the one second more puts the clock past the limit, not on it.
    clock += 30 * 24 * 3600 + 1; // past the Vault Trash's grace
    ann = service().open_session("ann").toUtf8(); // the first session ended meanwhile
    ASSERT_EQ(send("GET", "/api/v1/vault/list", ann).status, 200); // every request purges what is due
    // A precondition of what follows: had the trashed file still been there, its upload record
    // would rightly be in the saved state and the list below would hold two ids.
    ASSERT_TRUE(object_state(vault.id, lapsed).isEmpty());

    ASSERT_TRUE(service().save_state());
    const QJsonObject state = kept_state_file(service().data_dir());
    // Of the four uploads that were finished, only the one whose object still exists may leave a
    // record.
    EXPECT_EQ(uploaded_ids(state), QStringList { stays });
    // Looks for the id in the whole text and not just among the uploads, so a trace of the deleted
    // vault's file under any other key would be found too.
    EXPECT_FALSE(QJsonDocument(state).toJson().contains(in_gone_vault.toUtf8()));
    const QJsonObject before = service().vault_state();
    // The second service reads what was saved just above, while the first one still runs and
    // serves as the reference for the comparison.
    KeptRun second(service().data_dir());
    ASSERT_TRUE(second.host.started()) << second.refused.toStdString();
    EXPECT_TRUE(second.warnings.isEmpty()) << second.warnings.join('\n').toStdString();
    // Equality of the whole state shows that the kept run lost nothing that was alive; an empty
    // warnings list alone would not tell.
    EXPECT_EQ(second.host.service().vault_state(), before);
}

// A state kept by a run before that mend still holds such records: it loads without them, and
// says so, rather than not at all.
TEST_F(VaultUploadTest, AKeptStateLeavesOutTheUploadsOfDeletedFilesAndVaultsWithAWarning)
{
    // Builds the older kind of state by saving twice: the upload records are taken from a save
    // made while the objects still exist, then put into the save made after their deletion.
    ASSERT_TRUE(service().keep_state().isEmpty());
    const QString gone = upload(a, random_bytes(40), 'x').value("object_id").toString();
    const QString stays = upload(a, random_bytes(41), 'z').value("object_id").toString();
    const test::MadeVault kept_vault = vault;
    vault = create_vault(ann, create_vault_body("Gone", false));
    const test::MadeVault gone_vault = vault;
    QString gone_session;
    // Keeps the token of the session opened in the second vault, so that the end of the test can
    // look for it in the newly written file.
    upload(vault.root, random_bytes(42), 'g', &gone_session);
    vault = kept_vault;
    ASSERT_TRUE(service().save_state());
    const QJsonObject with_records = kept_state_file(service().data_dir()).value("vault").toObject();
    // `gone`, `stays` and the second vault's file. If a record were missing here, the state put
    // together below would not contain the case it is for.
    ASSERT_EQ(uploaded_ids(kept_state_file(service().data_dir())).size(), 3);
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", gone }, { "object_ids", QJsonArray { gone } }, { "delete_now", true } },
                  vault.id)
                  .status,
        200);
    ASSERT_EQ(write("DELETE", "/api/v1/vaults/" + gone_vault.id, ann, { { "delete_now", true } }, gone_vault.id).status, 200);
    ASSERT_TRUE(service().save_state());
    // Taken after both deletions and before the file is altered: this is what the second run must
    // arrive at once it has left the dead records out.
    const QJsonObject before = service().vault_state();
    QJsonObject old_state = kept_state_file(service().data_dir());
    QJsonObject old_vault = old_state.value("vault").toObject();
    // Uploads and their sessions are put back together, since an upload names the session it
    // belongs to. Everything else stays as saved after the deletions, so the records now point at
    // an object and a vault that no longer exist.
    old_vault.insert("uploads", with_records.value("uploads"));
    old_vault.insert("upload_sessions", with_records.value("upload_sessions"));
    old_state.insert("vault", old_vault);
    ASSERT_TRUE(write_kept_state_file(service().data_dir(), old_state));

    KeptRun second(service().data_dir());
    ASSERT_TRUE(second.host.started()) << second.refused.toStdString();
    const QString warnings = second.warnings.join('\n');
    // One warning for each dropped record: the deleted object's upload, the deleted vault's
    // session and that vault's upload. The total of 3 makes sure nothing further was dropped, and
    // the counts below that no kind is reported twice.
    EXPECT_EQ(second.warnings.size(), 3) << warnings.toStdString();
    EXPECT_EQ(warnings.count("left out: the finished upload of a deleted object"), 1) << warnings.toStdString();
    EXPECT_EQ(warnings.count("left out: an upload session of a deleted vault"), 1) << warnings.toStdString();
    EXPECT_EQ(warnings.count("left out: an upload of a deleted vault"), 1) << warnings.toStdString();
    EXPECT_EQ(second.host.service().vault_state(), before);
    // Saving from the second run overwrites the altered file in the shared folder, which shows
    // that the dropped records are gone for good and not merely skipped on each load.
    ASSERT_TRUE(second.host.service().save_state());
    const QJsonObject again = kept_state_file(service().data_dir());
    EXPECT_EQ(uploaded_ids(again), QStringList { stays });
    EXPECT_FALSE(QJsonDocument(again).toJson().contains(gone_session.toUtf8()));
}

// Goes through the second revision step by step, in place of the upload() helper, to see what is
// current between the PUT and the finalisation.
TEST_F(VaultUploadTest, TheSameNameAgainBecomesTheNextRevisionOfTheSameObject)
{
    const QByteArray first = random_bytes(100);
    const QString id = upload(a, first, 'r').value("object_id").toString();
    const QByteArray second = random_bytes(200);
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, second.size(), 'r') } } });
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    // The name in its folder decides which object is meant: a finished file of that name gives its
    // own id to the plan, where a free name would get a new one.
    EXPECT_EQ(file.value("object_id").toString(), id);
    // The reply carries the current metadata, which the finalisation replaces.
    EXPECT_EQ(file.value("encrypted_metadata").toObject().value("metadata_generation").toInt(), 2);
    const QString session = prepared.object().value("upload_prepare_token").toString();
    // The arguments are the content, the block index and that block's plain size: block 0 holds
    // all 200 bytes and its cipher text is 216 bytes long.
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(second, 0, 200)).status, 200);
    ASSERT_EQ(post("complete-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(plan_blocks(200).at(0).toObject()) } } })
                  .status,
        200);
    // Until finalised the first revision stays current.
    EXPECT_EQ(download(id, 25), first);
    // Generations go up by one with each finalisation: the first upload ended at 2, so this one
    // expects 2 and brings an envelope of 3. The format is seeded differently so that the download
    // reply shows whose format it carries.
    const Answer finalized = post("finalize-upload",
        { { "object_id", id }, { "upload_prepare_token", session }, { "expected_metadata_generation", 2 },
            { "encrypted_metadata", envelope(3, 'r') }, { "encrypted_file_format", v1_format('2') } });
    ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
    EXPECT_EQ(download(id, 25), second);
    const QJsonObject stored = object_state(vault.id, id);
    // The version counts revisions, while the generation also counts the planning step, so after
    // two uploads they stand at 2 and 3.
    EXPECT_EQ(stored.value("version").toInt(), 2);
    EXPECT_EQ(stored.value("revisions").toArray().size(), 2);
    const Answer page = post("prepare-download", { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 25 } });
    EXPECT_EQ(page.object().value("object_version").toInt(), 2);
    EXPECT_EQ(page.object().value("encrypted_file_format").toObject(), v1_format('2'));
    // One current object in the listing, not two.
    int named = 0;
    // Adds 1 for each object that bears the name, in any folder, so a second object made by
    // mistake would give 2.
    for (const QJsonValue &object : service().vault_state(vault.id).value("objects").toArray())
        named += object.toObject().value("name_lookup_token_b64").toString() == name_token('r');
    EXPECT_EQ(named, 1);
}

// A failed upload must not keep its name from the next try: an unfinished upload holds the name
// against every other client while its session lives, and the sign-in that opened it gives it up
// by planning the name again.
TEST_F(VaultUploadTest, AnUnfinishedUploadHoldsItsNameUntilItsClientPlansAgainOrItsSessionLapses)
{
    // A second sign-in of the same account. What tells clients apart here is the session and not
    // the account, so ann's two cookies compete like two devices.
    const QByteArray other_device = service().open_session("ann").toUtf8();
    // Shows whether the body of an abandoned upload is removed along with it, which the replies
    // alone would not tell.
    const auto on_disk = [this] { return QDir(service().data_dir() + "/blocks").entryList(QDir::Files).size(); };
    const QByteArray content = random_bytes(10);
    const QJsonObject block = one_block(plan_blocks(content.size()).at(0).toObject());
    // Both devices send the same plan for the same name; only the cookie differs, so a different
    // answer can come from nothing else.
    const auto prepare_as = [&](const QByteArray &cookie) {
        return write("POST", path("prepare-upload"), cookie,
            { { "files", QJsonArray { file_entry(a, content.size(), 'u') } } }, vault.id);
    };
    const auto file_of = [](const Answer &answer) { return answer.object().value("files").toArray().at(0).toObject(); };

    const Answer first = prepare_as(ann);
    ASSERT_EQ(first.status, 200) << first.raw.toStdString();
    const QString first_id = file_of(first).value("object_id").toString();
    const QString first_token = first.object().value("upload_prepare_token").toString();
    const QJsonObject first_target = file_of(first).value("uploads").toArray().at(0).toObject();
    // The body is sent but never completed, so the upload is left half done with one file on disk.
    ASSERT_EQ(put(first_target, cipher_of(content, 0, content.size())).status, 200);
    EXPECT_EQ(on_disk(), 1);

    expect_refused(prepare_as(other_device), 409, "vault_name_conflict", service().vault_state(), "another device");

    const Answer second = prepare_as(ann);
    ASSERT_EQ(second.status, 200) << second.raw.toStdString();
    const QString second_id = file_of(second).value("object_id").toString();
    // Planning again starts over with a new object id and does not resume the first upload; the
    // body already sent for it is deleted, which brings the disk count back to 0.
    EXPECT_NE(second_id, first_id);
    EXPECT_EQ(on_disk(), 0);
    // The given-up upload cannot be continued with its old id and token, although that token
    // belongs to the client that is asking.
    EXPECT_EQ(post("complete-upload", { { "object_id", first_id }, { "upload_prepare_token", first_token },
                                          { "blocks", QJsonArray { block } } })
                  .error(),
        "vault_upload_not_found");
    // The old URL has not expired by the clock; it names nothing any more. The count after it
    // makes sure the refused body was not written either.
    EXPECT_EQ(put(first_target, cipher_of(content, 0, content.size())).status, 404);
    EXPECT_EQ(on_disk(), 0);
    expect_refused(prepare_as(other_device), 409, "vault_name_conflict", service().vault_state(),
        "another device, the second plan standing");

    // A day on the session has lapsed: its upload is gone and the name is anyone's.
    clock += 24 * 3600;
    // The lapse is exactly 24 hours after the second plan. Both sign-ins outlast it, which is why
    // the answer is about the upload and not about the session cookie.
    EXPECT_EQ(post("refresh-upload", { { "object_id", second_id },
                                         { "upload_prepare_token", second.object().value("upload_prepare_token") },
                                         { "blocks", QJsonArray { block } } })
                  .error(),
        "vault_upload_not_found");
    // The same plan that was refused twice is now accepted from the same device; only the clock
    // has moved.
    const Answer third = prepare_as(other_device);
    ASSERT_EQ(third.status, 200) << third.raw.toStdString();
    const QString third_token = third.object().value("upload_prepare_token").toString();
    const QString third_id = file_of(third).value("object_id").toString();
    ASSERT_EQ(put(file_of(third).value("uploads").toArray().at(0).toObject(), cipher_of(content, 0, content.size())).status,
        200);
    ASSERT_EQ(write("POST", path("complete-upload"), other_device,
                  { { "object_id", third_id }, { "upload_prepare_token", third_token }, { "blocks", QJsonArray { block } } },
                  vault.id)
                  .status,
        200);
    // The name goes to a new object, so the finalisation starts from generation 1 as for any first
    // upload.
    const Answer finalized = write("POST", path("finalize-upload"), other_device,
        { { "object_id", third_id }, { "upload_prepare_token", third_token }, { "expected_metadata_generation", 1 },
            { "encrypted_metadata", envelope(2, 'u') }, { "encrypted_file_format", v1_format('u') } },
        vault.id);
    ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
    // The helper reads with the fixture's own cookie, so the file finished by the other device is
    // seen by the first one too.
    EXPECT_EQ(download(third_id, 25), content);
}

// In a plan of several files each name is weighed against the unfinished uploads as in a plan
// of one: held against another client, given up by the client that planned it.
TEST_F(VaultUploadTest, APlanOfSeveralFilesFindsTheNamesUnfinishedUploadsHold)
{
    const QByteArray other_device = service().open_session("ann").toUtf8();
    // Each character of `seeds` is one 10-byte file with its own name, and the reply lists the
    // files in the same order. In "vu", index 0 is 'v' and index 1 is 'u'.
    const auto prepare_as = [&](const QByteArray &cookie, const QByteArray &seeds) {
        QJsonArray files;
        for (const char seed : seeds)
            files.append(file_entry(a, 10, seed));
        return write("POST", path("prepare-upload"), cookie, { { "files", files } }, vault.id);
    };
    const auto id_named = [](const Answer &answer, int index) {
        return answer.object().value("files").toArray().at(index).toObject().value("object_id").toString();
    };

    const Answer first = prepare_as(ann, "u");
    ASSERT_EQ(first.status, 200) << first.raw.toStdString();
    // 'v' is free and 'u' is held, with the held one second so that a check of just the first name
    // would miss it. One conflict refuses the whole plan.
    expect_refused(prepare_as(other_device, "vu"), 409, "vault_name_conflict", service().vault_state(),
        "another device, the held name second");

    // The refused plan must not have left 'v' held for the other device, or this one would be
    // refused as well. For 'u' the client gives up its own earlier upload.
    const Answer again = prepare_as(ann, "vu");
    ASSERT_EQ(again.status, 200) << again.raw.toStdString();
    // The same name at index 1 now and index 0 in the first plan, under a new object id: the new
    // plan replaced the first upload.
    EXPECT_NE(id_named(again, 1), id_named(first, 0));
    EXPECT_EQ(post("complete-upload", { { "object_id", id_named(first, 0) },
                                          { "upload_prepare_token", first.object().value("upload_prepare_token") },
                                          { "blocks", QJsonArray { one_block(plan_blocks(10).at(0).toObject()) } } })
                  .error(),
        "vault_upload_not_found");
    // Now 'v' is the held name, taken by the second plan, which shows that each file of a plan
    // holds its name and not only the one that was contested before.
    expect_refused(prepare_as(other_device, "wv"), 409, "vault_name_conflict", service().vault_state(),
        "another device, a name of the second plan");
    // Names nobody finished or holds go through, so the refusals above are due to the names and
    // not to the vault having open uploads.
    const Answer free_names = prepare_as(other_device, "wx");
    EXPECT_EQ(free_names.status, 200) << free_names.raw.toStdString();
}

TEST_F(VaultUploadTest, RefreshSkipsCompletedBlocksAndRenewsAnExpiredTarget)
{
    // Two blocks, the second with 5 plain bytes and so 21 bytes of cipher text. The two are
    // completed separately, which gives the refresh one finished and one open block to tell apart.
    const qint64 size = kBlock + 5;
    const QByteArray content = random_bytes(size);
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, size, 'x') } } });
    ASSERT_EQ(prepared.status, 200);
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    const QString id = file.value("object_id").toString();
    const QString session = prepared.object().value("upload_prepare_token").toString();
    const QJsonArray blocks = plan_blocks(size);
    // Only block 0 is sent and completed; block 1 keeps its first target unused until that has
    // expired.
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(content, 0, kBlock)).status, 200);
    ASSERT_EQ(post("complete-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(blocks.at(0).toObject()) } } })
                  .status,
        200);

    // The client may ask for the whole list without knowing what arrived: completed blocks come
    // back as skipped, the others as remaining, and a target is issued only for the latter.
    const Answer all = post("refresh-upload", { { "object_id", id }, { "upload_prepare_token", session }, { "blocks", blocks } });
    ASSERT_EQ(all.status, 200) << all.raw.toStdString();
    EXPECT_EQ(all.object().value("skipped_completed_block_indexes").toArray(), QJsonArray { 0 });
    EXPECT_EQ(all.object().value("remaining_block_indexes").toArray(), QJsonArray { 1 });
    ASSERT_EQ(all.object().value("uploads").toArray().size(), 1);
    EXPECT_EQ(all.object().value("uploads").toArray().at(0).toObject().value("block_index").toInt(), 1);
    // Still the envelope sent with the plan, of generation 1; completing a block does not touch
    // the metadata.
    EXPECT_EQ(all.object().value("encrypted_metadata").toObject(), envelope(1, 'x'));

    // The first target of block 1 expires; a refresh of that block alone gives a working one.
    const QJsonObject old_target = file.value("uploads").toArray().at(1).toObject();
    // The URL was given 3600 seconds, and it is refused at the very second the lifetime is used
    // up. The upload session lives for 24 hours, so it can still ask for a new target.
    clock += 3600;
    const Raw expired = put(old_target, cipher_of(content, 1, 5));
    EXPECT_EQ(expired.status, 403);
    EXPECT_TRUE(expired.body.contains("vault_block_url_expired"));
    const Answer one = post("refresh-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                                  { "blocks", QJsonArray { one_block(blocks.at(1).toObject()) } } });
    ASSERT_EQ(one.status, 200) << one.raw.toStdString();
    const QJsonObject fresh = one.object().value("uploads").toArray().at(0).toObject();
    // A new URL is issued; the expired one is not extended.
    EXPECT_NE(fresh.value("url"), old_target.value("url"));
    EXPECT_EQ(put(fresh, cipher_of(content, 1, 5)).status, 200);
    // A completed block takes no new body.
    const Answer again = post("refresh-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                                    { "blocks", QJsonArray { one_block(blocks.at(0).toObject()) } } });
    // Asking for a completed block is answered without an error and without a target, so a client
    // that repeats a refresh finds out that nothing is left to send.
    EXPECT_TRUE(again.object().value("uploads").toArray().isEmpty());
    EXPECT_EQ(again.object().value("skipped_completed_block_indexes").toArray(), QJsonArray { 0 });
    ASSERT_EQ(post("complete-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(blocks.at(1).toObject()) } } })
                  .status,
        200);
    // The target has not expired and accepted the same bytes a moment ago. Completion is what
    // closes the block, so the refusal is 409 and not 403.
    const Raw completed = put(fresh, cipher_of(content, 1, 5));
    EXPECT_EQ(completed.status, 409);
    EXPECT_TRUE(completed.body.contains("vault_block_completed"));
}

// Covers the order of the steps, then the checks on a finalisation's body, then its repetition.
// Valid requests are built once and each refusal changes one thing in them, so the answer can be
// tied to that change.
TEST_F(VaultUploadTest, FinalizeRulesAndItsRepeat)
{
    const QByteArray content = random_bytes(10);
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, 10, 'z') } } });
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    const QString id = file.value("object_id").toString();
    const QString session = prepared.object().value("upload_prepare_token").toString();
    // The one body that must succeed for this upload: the plan's generation 1 as expected, an
    // envelope of 2 and a full format. It is sent unchanged twice at the end.
    const QJsonObject good { { "object_id", id }, { "upload_prepare_token", session }, { "expected_metadata_generation", 1 },
        { "encrypted_metadata", envelope(2, 'z') }, { "encrypted_file_format", v1_format('z') } };
    const QJsonObject block = one_block(plan_blocks(10).at(0).toObject());
    const QJsonObject complete { { "object_id", id }, { "upload_prepare_token", session }, { "blocks", QJsonArray { block } } };

    const QJsonObject before = service().vault_state();
    // Returns a finalisation whose format differs in one key. An undefined value removes the key,
    // so a missing field and a wrong one can share the table.
    const auto format_with = [&](const char *key, const QJsonValue &value) {
        QJsonObject format = v1_format('z');
        if (value.isUndefined())
            format.remove(key);
        else
            format.insert(key, value);
        return merged(good, { { "encrypted_file_format", format } });
    };
    const struct
    {
        const char *name;
        const char *route;
        QJsonObject body;
        int status;
        const char *code;
    } refusals[] = {
        { "complete before the body arrived", "complete-upload", complete, 409, "vault_block_missing" },
        { "finalize before every block", "finalize-upload", good, 409, "vault_upload_incomplete" },
        { "complete with two blocks", "complete-upload", merged(complete, { { "blocks", QJsonArray { block, block } } }), 400,
            "invalid_request" },
        { "complete with another size", "complete-upload",
            merged(complete, { { "blocks", QJsonArray { merged(block, { { "cipher_byte_size", 27 } }) } } }), 400,
            "invalid_request" },
        { "no session token", "complete-upload", without(complete, "upload_prepare_token"), 403,
            "vault_upload_session_forbidden" },
        { "another session's token", "complete-upload", merged(complete, { { "upload_prepare_token", b64(32, 'q') } }), 403,
            "vault_upload_session_forbidden" },
        { "an unknown object", "refresh-upload",
            merged(complete, { { "object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }), 404,
            "vault_upload_not_found" },
    };
    // The state is compared after each row with the one taken before the first, so no refused step
    // may leave a mark that a later row would hide.
    for (const auto &c : refusals)
        expect_refused(post(c.route, c.body), c.status, c.code, before, c.name);

    // From here on the block is present and completed, so the remaining refusals must come from
    // the finalisation's own body.
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(content, 0, 10)).status, 200);
    ASSERT_EQ(post("complete-upload", complete).status, 200);
    // Taken again because the PUT and the completion changed the state; the earlier copy would no
    // longer match.
    const QJsonObject stored = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } finals[] = {
        { "a stale generation", merged(good, { { "expected_metadata_generation", 2 }, { "encrypted_metadata", envelope(3, 'z') } }),
            409, "vault_metadata_generation_stale" },
        { "a final envelope of the same generation", merged(good, { { "encrypted_metadata", envelope(1, 'z') } }), 400,
            "invalid_request" },
        { "version 2", format_with("format_version", 2), 400, "vault_format_unsupported" },
        { "another nonce scheme", format_with("chunk_nonce_scheme", "random"), 400, "vault_format_unsupported" },
        { "no tag", format_with("manifest_auth_tag_b64", QJsonValue::Undefined), 400, "vault_format_unsupported" },
        { "a short tag", format_with("manifest_auth_tag_b64", b64(31, 'z')), 400, "vault_format_unsupported" },
        { "a legacy nonce", format_with("legacy_file_base_nonce_b64", b64(24, 'n')), 400, "vault_format_unsupported" },
        { "an unknown key", merged(good, { { "search_index", QJsonObject {} } }), 400, "invalid_request" },
    };
    for (const auto &c : finals)
        expect_refused(post("finalize-upload", c.body), c.status, c.code, stored, c.name);

    const Answer done = post("finalize-upload", good);
    ASSERT_EQ(done.status, 200) << done.raw.toStdString();
    // False the first time and true on the repeat: a client reads from this whether its call did
    // the work or had been applied earlier.
    EXPECT_FALSE(done.object().value("idempotent").toBool());
    EXPECT_TRUE(done.object().value("ready_for_download").toBool());
    const QJsonObject finished = service().vault_state();
    const Answer repeat = post("finalize-upload", good);
    EXPECT_EQ(repeat.status, 200);
    EXPECT_TRUE(repeat.object().value("idempotent").toBool());
    EXPECT_EQ(repeat.object().value("encrypted_file_format").toObject(), v1_format('z'));
    // The repeat must not raise the generation or add a revision, so the state has to be equal as
    // a whole and not just the reply.
    EXPECT_EQ(service().vault_state(), finished);
    // A repeat counts as one only with the same content. The same object and token with another
    // format is a conflict and not a second answer.
    expect_refused(post("finalize-upload", merged(good, { { "encrypted_file_format", v1_format('y') } })), 409,
        "vault_finalize_conflict", finished, "another format");
    expect_refused(post("refresh-upload", merged(complete, { { "blocks", plan_blocks(10) } })), 409, "vault_upload_finalized",
        finished, "a refresh after the finalisation");
}

// An upload planned before its vault's deletion was asked for must not land in the vault later:
// each later step is refused as prepare is, and goes on once the vault is restored.
TEST_F(VaultUploadTest, AnUploadOfAVaultPendingDeletionIsRefusedAtEveryStep)
{
    // Two files in one session are brought to different points, so that after the deletion request
    // each of the later steps has an upload that would otherwise be ready for it.
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, 10, 'p'), file_entry(a, 20, 'q') } } });
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    const QString session = prepared.object().value("upload_prepare_token").toString();
    const QJsonArray files = prepared.object().value("files").toArray();
    const QJsonObject open_file = files.at(0).toObject(); // its body arrived, not yet completed
    const QJsonObject done_file = files.at(1).toObject(); // completed, ready to finalise
    ASSERT_EQ(put(open_file.value("uploads").toArray().at(0).toObject(), cipher_of(random_bytes(10), 0, 10)).status, 200);
    ASSERT_EQ(put(done_file.value("uploads").toArray().at(0).toObject(), cipher_of(random_bytes(20), 0, 20)).status, 200);
    // Serves both the refresh and the completion, which take the same three fields.
    const QJsonObject complete_open { { "object_id", open_file.value("object_id") }, { "upload_prepare_token", session },
        { "blocks", QJsonArray { one_block(plan_blocks(10).at(0).toObject()) } } };
    ASSERT_EQ(post("complete-upload", { { "object_id", done_file.value("object_id") }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(plan_blocks(20).at(0).toObject()) } } })
                  .status,
        200);
    const QJsonObject finalize_done { { "object_id", done_file.value("object_id") }, { "upload_prepare_token", session },
        { "expected_metadata_generation", 1 }, { "encrypted_metadata", envelope(2, 'q') },
        { "encrypted_file_format", v1_format('q') } };

    // Without delete_now the vault is only marked, and the uploads stay in the state; that is what
    // allows them to go on after the restore.
    ASSERT_EQ(write("DELETE", "/api/v1/vaults/" + vault.id, ann, { { "delete_now", false } }, vault.id).status, 200);
    const QJsonObject pending = service().vault_state();
    ASSERT_TRUE(service().vault_state(vault.id).value("is_pending_delete").toBool());
    const struct
    {
        const char *name;
        const char *route;
        QJsonObject body;
    } cases[] = {
        { "refresh", "refresh-upload", complete_open },
        { "complete", "complete-upload", complete_open },
        { "finalize", "finalize-upload", finalize_done },
        { "prepare", "prepare-upload", { { "files", QJsonArray { file_entry(a, 10, 'r') } } } },
    };
    for (const auto &c : cases)
        expect_refused(post(c.route, c.body), 409, "vault_pending_delete", pending, c.name);

    // Restoring must bring the same session and tokens back into use; the three calls after it
    // reuse the bodies that were refused above.
    ASSERT_EQ(write("POST", "/api/v1/vaults/" + vault.id + "/restore", ann, {}, vault.id).status, 200);
    EXPECT_EQ(post("refresh-upload", complete_open).status, 200);
    EXPECT_EQ(post("complete-upload", complete_open).status, 200);
    const Answer finalized = post("finalize-upload", finalize_done);
    ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
    // Not idempotent means that this call did the finalising, so the refused attempt during the
    // pending deletion applied nothing.
    EXPECT_FALSE(finalized.object().value("idempotent").toBool());
}

// A client whose finalisation answer was lost sends the same request again, and by then another
// device may have planned or even finished the file's next revision. The repeat is still the
// client's own, answered as applied with what it applied; one with another body stays refused.
TEST_F(VaultUploadTest, AFinalizationRepeatedAfterTheNextRevisionIsAnsweredAsApplied)
{
    QString session;
    const QString id = upload(a, random_bytes(10), 'f', &session).value("object_id").toString();
    // Rebuilt to equal what upload() sent, down to the seeds; a single differing field would be
    // taken as another request and answered with a conflict.
    const QJsonObject repeat { { "object_id", id }, { "upload_prepare_token", session },
        { "expected_metadata_generation", 1 }, { "encrypted_metadata", envelope(2, 'f') },
        { "encrypted_file_format", v1_format('f') } };
    const QByteArray laptop = service().open_session("ann").toUtf8();
    const auto on_laptop = [&](const char *route, const QJsonObject &body) {
        return write("POST", path(route), laptop, body, vault.id);
    };
    // Overwritten by each plan of the laptop and read when it completes and finalises, so those
    // steps always use the token of the latest plan.
    QString laptop_session;
    // Plans the next revision of `name f` from the laptop and returns its file entry. Checking the
    // id makes sure the name led to the finished object and not to a new one.
    const auto laptop_plans = [&](qint64 size) {
        const Answer prepared = on_laptop("prepare-upload", { { "files", QJsonArray { file_entry(a, size, 'f') } } });
        EXPECT_EQ(prepared.status, 200) << prepared.raw.toStdString();
        laptop_session = prepared.object().value("upload_prepare_token").toString();
        const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
        EXPECT_EQ(file.value("object_id").toString(), id);
        return file;
    };
    // Planned before the table is run, because `laptop_finishes` needs this target; the first
    // stage therefore has nothing left to do.
    const QJsonObject next = laptop_plans(20);
    // An ASSERT in here leaves only the lambda and not the test; the stage's checks still run
    // afterwards and may then fail as a consequence.
    const auto laptop_finishes = [&] {
        ASSERT_EQ(put(next.value("uploads").toArray().at(0).toObject(), cipher_of(random_bytes(20), 0, 20)).status, 200);
        ASSERT_EQ(on_laptop("complete-upload", { { "object_id", id }, { "upload_prepare_token", laptop_session },
                                                   { "blocks", QJsonArray { one_block(plan_blocks(20).at(0).toObject()) } } })
                      .status,
            200);
        const Answer finalized = on_laptop("finalize-upload",
            { { "object_id", id }, { "upload_prepare_token", laptop_session }, { "expected_metadata_generation", 2 },
                { "encrypted_metadata", envelope(3, 'f') }, { "encrypted_file_format", v1_format('3') } });
        ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
        EXPECT_FALSE(finalized.object().value("idempotent").toBool());
    };
    const struct
    {
        const char *stage;
        // Run in table order, each one building on the stage before; they cannot be reordered or
        // run alone.
        std::function<void()> step;
    } stages[] = {
        { "the laptop planned the next revision", [] {} },
        { "the laptop finished it", laptop_finishes },
        { "the laptop planned a third", [&] { laptop_plans(30); } },
    };
    for (const auto &c : stages) {
        c.step();
        // Captured after the step, so it includes the laptop's progress, which the old client's
        // repeat must not disturb.
        const QJsonObject before = service().vault_state();
        const Answer again = post("finalize-upload", repeat);
        EXPECT_EQ(again.status, 200) << c.stage << ": " << again.raw.toStdString();
        EXPECT_TRUE(again.object().value("idempotent").toBool()) << c.stage;
        EXPECT_TRUE(again.object().value("ready_for_download").toBool()) << c.stage;
        EXPECT_EQ(again.object().value("object_id").toString(), id) << c.stage;
        // The answer carries what the repeated call applied, generation 2, even once the object
        // itself stands at generation 3.
        EXPECT_EQ(again.object().value("encrypted_metadata").toObject(), envelope(2, 'f')) << c.stage;
        EXPECT_EQ(again.object().value("encrypted_file_format").toObject(), v1_format('f')) << c.stage;
        EXPECT_EQ(service().vault_state(), before) << c.stage;
        // Being superseded does not loosen the comparison: a different format is still a conflict
        // at each stage.
        expect_refused(post("finalize-upload", merged(repeat, { { "encrypted_file_format", v1_format('g') } })), 409,
            "vault_finalize_conflict", before, c.stage);
        expect_refused(post("refresh-upload", { { "object_id", id }, { "upload_prepare_token", session }, { "blocks", plan_blocks(10) } }),
            409, "vault_upload_finalized", before, c.stage);
    }
    // The repeat never took the object back: the laptop's revision stays current.
    EXPECT_EQ(object_state(vault.id, id).value("metadata_generation").toInt(), 3);
    EXPECT_EQ(object_state(vault.id, id).value("version").toInt(), 2);
}

// A session that plans the next revision of a file it finished itself: the old finalisation's
// repeat is answered as applied, and the new one's finalisation is its own.
TEST_F(VaultUploadTest, ASessionsOwnNextRevisionLeavesItsEarlierFinalizationRepeatable)
{
    QString session;
    const QString id = upload(a, random_bytes(10), 's', &session).value("object_id").toString();
    const QJsonObject first { { "object_id", id }, { "upload_prepare_token", session },
        { "expected_metadata_generation", 1 }, { "encrypted_metadata", envelope(2, 's') },
        { "encrypted_file_format", v1_format('s') } };
    const QJsonObject second = merged(first,
        { { "expected_metadata_generation", 2 }, { "encrypted_metadata", envelope(3, 's') }, { "encrypted_file_format", v1_format('2') } });
    // Passing the token makes the plan join the session that finished the first revision. Both
    // finalisations then share object and token, and only their contents can tell them apart.
    const Answer prepared = prepare({ { "upload_prepare_token", session }, { "files", QJsonArray { file_entry(a, 20, 's') } } });
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    ASSERT_EQ(file.value("object_id").toString(), id);
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(random_bytes(20), 0, 20)).status, 200);
    ASSERT_EQ(post("complete-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(plan_blocks(20).at(0).toObject()) } } })
                  .status,
        200);

    // The steps run in order on one state. The first finalisation is sent once while the second
    // upload is open and once after it is done, and gets its own envelope of generation 2 both
    // times.
    const struct
    {
        const char *name;
        QJsonObject body;
        bool idempotent;
        int generation; // of the envelope answered
    } steps[] = {
        { "the first again while the second is open", first, true, 2 },
        { "the second", second, false, 3 },
        { "the first again after the second", first, true, 2 },
        { "the second again", second, true, 3 },
    };
    for (const auto &c : steps) {
        const Answer answer = post("finalize-upload", c.body);
        // Checked first because a refusal carries no envelope, and the comparisons after it would
        // only add noise.
        ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.raw.toStdString();
        EXPECT_EQ(answer.object().value("idempotent").toBool(), c.idempotent) << c.name;
        EXPECT_EQ(answer.object().value("encrypted_metadata").toObject(), envelope(c.generation, 's')) << c.name;
    }
    // The second finalisation set generation 3, and the repeat of the first that followed it did
    // not take the object back to 2.
    EXPECT_EQ(object_state(vault.id, id).value("metadata_generation").toInt(), 3);
    expect_refused(post("finalize-upload", merged(first, { { "encrypted_file_format", v1_format('x') } })), 409,
        "vault_finalize_conflict", service().vault_state(), "the first with another body");
}

// What is kept for a repeat is bounded: it lives as long as its upload session, and only the
// latest 256 finished uploads set aside are kept, so a long run of uploads does not grow the service.
TEST_F(VaultUploadTest, FinishedUploadsKeptForARepeatAreBoundedByTimeAndCount)
{
    // Must stay equal to the service's limit; one file more than that is the smallest number that
    // pushes a single one out.
    constexpr int kKept = 256; // the devservice's own bound
    const int count = kKept + 1;
    QJsonArray entries;
    for (int i = 0; i < count; ++i) {
        // Makes a distinct 32-byte name token for each file by writing the index into its first
        // two bytes, low byte first. Index 256 gives 0 and 1 where index 0 gives 0 and 0, so one
        // byte would not have been enough.
        QByteArray token(32, 'n');
        token[0] = static_cast<char>(i & 0xff);
        token[1] = static_cast<char>(i >> 8);
        const QString name = QString::fromLatin1(token.toBase64());
        // The name stands in the entry and again in its search index, so both are replaced; the
        // remaining fields may be the same for each file.
        entries.append(merged(file_entry(a, 1, 'm'),
            { { "name_lookup_token_b64", name }, { "search_index", search_index(a, { name }) } }));
    }
    const Answer prepared = prepare({ { "files", entries } });
    // Only the start of the reply is printed, since one that lists 257 files would swamp the
    // test's output.
    ASSERT_EQ(prepared.status, 200) << prepared.raw.left(2000).toStdString();
    const QString session = prepared.object().value("upload_prepare_token").toString();
    const QJsonArray files = prepared.object().value("files").toArray();
    ASSERT_EQ(files.size(), count);
    // In the order of the files, so that a table row can name a finalisation by its index.
    QList<QJsonObject> repeats;
    for (const QJsonValue &value : files) {
        const QJsonObject file = value.toObject();
        const QString id = file.value("object_id").toString();
        ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of("x", 0, 1)).status, 200);
        ASSERT_EQ(post("complete-upload", { { "object_id", id }, { "upload_prepare_token", session },
                                              { "blocks", QJsonArray { one_block(plan_blocks(1).at(0).toObject()) } } })
                      .status,
            200);
        repeats.append({ { "object_id", id }, { "upload_prepare_token", session }, { "expected_metadata_generation", 1 },
            { "encrypted_metadata", envelope(2, 'm') }, { "encrypted_file_format", v1_format('m') } });
        ASSERT_EQ(post("finalize-upload", repeats.back()).status, 200);
    }
    // Another device plans the next revision of every file, one after another in one plan.
    clock += 1000;
    // Opened by another sign-in, because the finished uploads are set aside when somebody plans
    // the next revision of their objects. They are set aside in plan order, so the last file's
    // pushes out the first one's.
    const QByteArray laptop = service().open_session("ann").toUtf8();
    const Answer next = write("POST", path("prepare-upload"), laptop, { { "files", entries } }, vault.id);
    ASSERT_EQ(next.status, 200) << next.raw.left(2000).toStdString();

    // The first session was opened 1000 seconds ago on the test clock, so 86,400 - 1000 = 85,400
    // seconds are left of it.
    const qint64 lapse = 24 * 3600 - 1000; // from now until the first session's end
    const struct
    {
        const char *name;
        // Seconds to add before the row is tried, on top of the earlier rows: after lapse - 1 the
        // session is 86,399 seconds old, and the next row's single second makes it 86,400.
        qint64 later;
        // Index into `repeats`. The rows need index 0 as the one pushed out, 1 as the oldest one
        // kept and count - 1 as the newest.
        int file;
        int status;
    } cases[] = {
        { "the first set aside, pushed out by the last", 0, 0, 403 },
        { "the second set aside", 0, 1, 200 },
        { "the last set aside", 0, count - 1, 200 },
        { "the second, the last second of its session", lapse - 1, 1, 200 },
        { "the second, once its session lapsed", 1, 1, 403 },
    };
    for (const auto &c : cases) {
        clock += c.later;
        const Answer again = post("finalize-upload", repeats.at(c.file));
        EXPECT_EQ(again.status, c.status) << c.name << ": " << again.raw.toStdString();
        if (c.status == 200)
            EXPECT_TRUE(again.object().value("idempotent").toBool()) << c.name;
        else
            EXPECT_EQ(again.error(), "vault_upload_session_forbidden") << c.name;
    }
}

// Names are looked up by index rather than by walking the vault: every way an object changes
// its name, folder or life must move its entry, or a plan would revise the wrong file.
TEST_F(VaultUploadTest, PlansAndFinalisationsSeeNamesAsTheyStandAfterRenameMoveTrashAndRestore)
{
    const QString f = upload(a, random_bytes(5), 'f').value("object_id").toString();
    // Asks which object a name leads to by planning a one-byte file under it: the reply bears the
    // existing file's id if the name is its, and a new id otherwise. The upload stays open but
    // does not stand in the way, since the same client gives it up by planning the name again.
    const auto planned_object = [&](const QString &parent, char seed) {
        const Answer prepared = prepare({ { "files", QJsonArray { file_entry(parent, 1, seed) } } });
        EXPECT_EQ(prepared.status, 200) << prepared.raw.toStdString();
        return prepared.object().value("files").toArray().at(0).toObject().value("object_id").toString();
    };
    // A rename raises the generation like a finalisation: the upload ended at 2, so the new
    // envelope is 3. The open plans made by the probes do not count.
    const QJsonObject renamed { { "object_id", f }, { "encrypted_metadata", envelope(3, 'g') },
        { "name_lookup_token_b64", name_token('g') }, { "name_lookup_token_version", 1 },
        { "search_index", search_index(vault.root, { name_token('g') }) } };
    ASSERT_EQ(write("POST", folders_path(vault), ann, renamed, vault.id).status, 200);
    // Both names are tried after the rename, since an index that only added the new entry would
    // pass the second check and fail this one.
    EXPECT_NE(planned_object(a, 'f'), f) << "the old name is free";
    EXPECT_EQ(planned_object(a, 'g'), f) << "the new name is the file's";

    const QString b = create_folder(ann, vault, vault.root, 'b');
    // The move keeps the name and changes the folder. It expects generation 3, left by the rename,
    // and brings an envelope of 4.
    const QJsonObject moved { { "object_id", f }, { "object_ids", QJsonArray { f } }, { "parent_object_id", b },
        { "metadata_updates",
            QJsonArray { QJsonObject { { "object_id", f }, { "expected_metadata_generation", 3 },
                { "encrypted_metadata", envelope(4, 'g') }, { "name_lookup_token_b64", name_token('g') },
                { "name_lookup_token_version", 1 }, { "search_index", search_index(f, { name_token('g') }) } } } } };
    ASSERT_EQ(write("POST", folders_path(vault), ann, moved, vault.id).status, 200);
    EXPECT_NE(planned_object(a, 'g'), f) << "the name left its old folder";
    EXPECT_EQ(planned_object(b, 'g'), f) << "and came with it to the new one";

    const QJsonObject one { { "object_id", f }, { "object_ids", QJsonArray { f } } };
    // Trashed and not deleted, so that the same object can come back below and take its name
    // again.
    ASSERT_EQ(write("DELETE", path("objects"), ann, merged(one, { { "delete_now", false } }), vault.id).status, 200);
    EXPECT_NE(planned_object(b, 'g'), f) << "a file in the trash holds no name";
    // The probe just before left an open upload under this name in the folder; the restore goes
    // through all the same, and the next probe finds the file again.
    ASSERT_EQ(write("POST", path("objects/restore"), ann, one, vault.id).status, 200);
    EXPECT_EQ(planned_object(b, 'g'), f) << "a restored file holds its name again";

    // A name taken between a file's plan and its finalisation is refused at the finalisation.
    QString session;
    // The plan is accepted while the name is free, and the file is taken as far as it can go
    // before its finalisation, so that only the name can be at fault there.
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, 1, 'k') } } });
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    session = prepared.object().value("upload_prepare_token").toString();
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of("x", 0, 1)).status, 200);
    ASSERT_EQ(post("complete-upload", { { "object_id", file.value("object_id") }, { "upload_prepare_token", session },
                                          { "blocks", QJsonArray { one_block(plan_blocks(1).at(0).toObject()) } } })
                  .status,
        200);
    // A folder made directly takes the name although an open upload has it planned. The conflict
    // is therefore left for the finalisation, which has to look the name up again.
    create_folder(ann, vault, a, 'k');
    const Answer finalized = post("finalize-upload",
        { { "object_id", file.value("object_id") }, { "upload_prepare_token", session }, { "expected_metadata_generation", 1 },
            { "encrypted_metadata", envelope(2, 'k') }, { "encrypted_file_format", v1_format('k') } });
    EXPECT_EQ(finalized.status, 409) << finalized.raw.toStdString();
    EXPECT_EQ(finalized.error(), "vault_name_conflict");
}

// Finished uploads leave the open ones as they are finalised, so a vault that fills keeps
// only the last few for a repeat; a repeat of one of those is still answered as applied.
TEST_F(VaultUploadTest, FinishedUploadsLeaveTheOpenOnesSoOnlyTheLastFewAreKept)
{
    // The same limit as in the test above, reached another way: there a newer plan sets the
    // finished uploads aside, here the finalisations alone fill the list.
    constexpr int kKept = 256; // the devservice's own bound
    QString first_token;
    const QJsonObject first = upload(a, random_bytes(3), 'p', &first_token);
    const QJsonObject repeat { { "object_id", first.value("object_id") }, { "upload_prepare_token", first_token },
        { "expected_metadata_generation", 1 }, { "encrypted_metadata", envelope(2, 'p') },
        { "encrypted_file_format", v1_format('p') } };
    // Shows that the repeat works while the record is kept, so the refusal at the end can only
    // come from its having been pushed out.
    const Answer again = post("finalize-upload", repeat);
    ASSERT_EQ(again.status, 200) << again.raw.toStdString();
    EXPECT_TRUE(again.object().value("idempotent").toBool());
    // Counts the finished uploads that the state lists for this vault, leaving out the open ones.
    const auto finished_listed = [&] {
        int count = 0;
        for (const QJsonValue &entry : service().vault_state(vault.id).value("uploads").toArray())
            count += entry.toObject().value("finalized").toBool();
        return count;
    };
    EXPECT_EQ(finished_listed(), 1);
    for (int i = 0; i < kKept; ++i) {
        QByteArray token(32, 'q');
        token[0] = static_cast<char>(i & 0xff);
        token[1] = static_cast<char>(i >> 8);
        const QString name = QString::fromLatin1(token.toBase64());
        // One plan and one session for each file, so the limit is seen to hold across sessions and
        // not just within one.
        const Answer prepared = prepare({ { "files", QJsonArray { merged(file_entry(a, 1, 'q'),
                                                          { { "name_lookup_token_b64", name },
                                                              { "search_index", search_index(a, { name }) } }) } } });
        ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
        const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
        const QString session = prepared.object().value("upload_prepare_token").toString();
        ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of("x", 0, 1)).status, 200);
        ASSERT_EQ(post("complete-upload", { { "object_id", file.value("object_id") }, { "upload_prepare_token", session },
                                              { "blocks", QJsonArray { one_block(plan_blocks(1).at(0).toObject()) } } })
                      .status,
            200);
        ASSERT_EQ(post("finalize-upload",
                      { { "object_id", file.value("object_id") }, { "upload_prepare_token", session },
                          { "expected_metadata_generation", 1 }, { "encrypted_metadata", envelope(2, 'q') },
                          { "encrypted_file_format", v1_format('q') } })
                      .status,
            200);
    }
    // 1 + 256 uploads were finished and 256 are listed, so exactly one was dropped; the refused
    // repeat after this shows that it was the oldest.
    EXPECT_EQ(finished_listed(), kKept);
    const Answer pushed_out = post("finalize-upload", repeat);
    EXPECT_EQ(pushed_out.status, 404) << pushed_out.raw.toStdString();
    EXPECT_EQ(pushed_out.error(), "vault_upload_not_found");
}

// Tries each rule of a plan with one change to a valid entry and compares the whole state after
// each refusal. A plan is taken as a whole or not at all, so no folder or upload of a refused plan
// may remain.
TEST_F(VaultUploadTest, PrepareRefusesEveryBrokenPlanAndChangesNothing)
{
    const QJsonObject good = file_entry(a, 5, 'p');
    // Wraps `good` with one key replaced into a plan of a single file; an undefined value takes
    // the key away.
    const auto with = [&good](const char *key, const QJsonValue &value) {
        return QJsonObject { { "files", QJsonArray { value.isUndefined() ? without(good, key) : merged(good, { { key, value } }) } } };
    };
    QJsonArray bad_guid = plan_blocks(5);
    bad_guid[0] = merged(bad_guid.at(0).toObject(), { { "blob_guid", "part-7" } });
    QJsonArray bad_type = plan_blocks(5);
    bad_type[0] = merged(bad_type.at(0).toObject(), { { "content_type", "text/plain" } });
    // A folder that would be accepted under the free name 'd'. The rows that repeat it give the
    // copy a fresh client_object_id, so that the id or name they mean to repeat is the only thing
    // repeated.
    const QJsonObject folder { { "client_directory_id", "d1" }, { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
        { "parent_object_id", a }, { "encrypted_metadata", envelope(1, 'd') }, { "name_lookup_token_b64", name_token('d') },
        { "name_lookup_token_version", 1 }, { "search_index", search_index(a, { name_token('d') }) } };
    QJsonArray many;
    // Only the number of folders is at issue here, so the two ids are made unique and nothing else
    // is varied.
    for (int i = 0; i < 501; ++i)
        many.append(merged(folder, { { "client_directory_id", QString("d%1").arg(i) },
                                       { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }));
    // Serves as a parent that is not a folder and as the holder of the name 'o'; its 3 + 16 = 19
    // stored bytes come back in the quota further down.
    const QString file_id = upload(a, random_bytes(3), 'o').value("object_id").toString();
    // Many names, the last the first's twin: a twin is found wherever it stands in the plan.
    QJsonArray last_twin_of_first;
    // 26 different names and then the first again with another size, so the twins are as far apart
    // as the list allows.
    for (char seed = 'A'; seed <= 'Z'; ++seed)
        last_twin_of_first.append(file_entry(a, 5, seed));
    last_twin_of_first.append(file_entry(a, 7, 'A'));
    // Taken after the upload above, which is part of the state that the refusals must leave alone.
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        // 400 stands for a plan malformed in itself, 404 for a parent that is not a folder, 409
        // for a name already taken in the vault or in the plan, and 403 for a token that opens no
        // session.
        int status;
        const char *code;
    } cases[] = {
        { "nothing planned", QJsonObject {}, 400, "invalid_request" },
        { "an empty file list", QJsonObject { { "files", QJsonArray {} } }, 400, "invalid_request" },
        { "another block size", with("block_size_bytes", 1048576), 400, "invalid_request" },
        { "a block count off by one", with("block_count", 2), 400, "invalid_request" },
        { "a cipher size without the tag", with("blocks", QJsonArray { merged(plan_blocks(5).at(0).toObject(), { { "cipher_byte_size", 5 } }) }), 400,
            "invalid_request" },
        { "another block's guid", with("blocks", bad_guid), 400, "invalid_request" },
        { "another content type", with("blocks", bad_type), 400, "invalid_request" },
        { "a 71-byte wrapped key", with("wrapped_file_key_b64", b64(71, 'k')), 400, "invalid_request" },
        { "wrap version 2", with("key_wrap_version", 2), 400, "invalid_request" },
        { "a new file at generation 2", with("encrypted_metadata", envelope(2, 'p')), 400, "invalid_request" },
        { "no parent", with("parent_object_id", QJsonValue::Undefined), 400, "invalid_request" },
        { "both parents", with("parent_client_directory_id", "d1"), 400, "invalid_request" },
        { "a parent that is a file", with("parent_object_id", file_id), 404, "vault_object_not_found" },
        { "an unknown client parent", QJsonObject { { "files", QJsonArray { merged(without(good, "parent_object_id"), { { "parent_client_directory_id", "nope" } }) } } },
            400, "invalid_request" },
        { "a negative size", with("plain_byte_size", -1), 400, "invalid_request" },
        { "501 folders", QJsonObject { { "directories", many } }, 400, "invalid_request" },
        { "a folder id twice", QJsonObject { { "directories", QJsonArray { folder, merged(folder, { { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }) } } },
            400, "invalid_request" },
        { "a folder under a file's name", QJsonObject { { "directories", QJsonArray { merged(folder, { { "name_lookup_token_b64", name_token('o') } }) } } },
            409, "vault_name_conflict" },
        { "one file twice", QJsonObject { { "files", QJsonArray { good, file_entry(a, 9, 'p') } } }, 409, "vault_name_conflict" },
        { "a file's twin after many names", QJsonObject { { "files", last_twin_of_first } }, 409, "vault_name_conflict" },
        { "a file under a planned folder's name", QJsonObject { { "directories", QJsonArray { folder } },
            { "files", QJsonArray { file_entry(a, 5, 'd') } } }, 409, "vault_name_conflict" },
        { "a file twice in a folder planned twice",
            QJsonObject { { "directories", QJsonArray { folder, merged(folder, { { "client_directory_id", "d2" },
                                                               { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }) } },
                { "files", QJsonArray { merged(without(file_entry(a, 5, 'x'), "parent_object_id"), { { "parent_client_directory_id", "d2" } }),
                    merged(without(file_entry(a, 6, 'x'), "parent_object_id"), { { "parent_client_directory_id", "d1" } }) } } },
            409, "vault_name_conflict" },
        { "an unknown session token", merged(with("plain_byte_size", 5), { { "upload_prepare_token", b64(32, 'u') } }), 403,
            "vault_upload_session_forbidden" },
    };
    for (const auto &c : cases)
        expect_refused(prepare(c.body), c.status, c.code, before, c.name);

    // The quota counts what is stored and what open uploads have planned.
    service().vault_storage("ann", 19 + 21);
    // The limit is 40 bytes, 19 of them used by the file uploaded above, which leaves 21. It is
    // set after the table so that none of those plans could be refused for space.
    const QJsonObject quota_before = service().vault_state();
    // 6 plain bytes need 22, and 19 + 22 = 41 is one over the limit; the tag's 16 bytes count.
    expect_refused(prepare({ { "files", QJsonArray { file_entry(a, 6, 'q') } } }), 413, "vault_storage_quota_exceeded",
        quota_before, "over the quota");
    // 5 plain bytes need 21, and 19 + 21 = 40 fills the quota exactly, which is allowed.
    ASSERT_EQ(prepare({ { "files", QJsonArray { file_entry(a, 5, 'q') } } }).status, 200);
    const QJsonObject open = service().vault_state();
    // Even an empty file needs 16 bytes. The open upload has sent nothing so far, so this refusal
    // shows that planned bytes count from the plan on.
    expect_refused(prepare({ { "files", QJsonArray { file_entry(a, 0, 'w') } } }), 413, "vault_storage_quota_exceeded",
        open, "an open upload counts");
}

TEST_F(VaultUploadTest, FolderBatchesJoinOneSessionAndReuseLiveFolders)
{
    const QString a_root = vault.root;
    // `parent_key` chooses how the parent is named: by object id for a folder that exists, or by
    // client_directory_id for one in the same plan. Each call makes a new client_object_id.
    const auto folder = [&a_root](const QString &client, const QString &parent_key, const QString &parent, char seed) {
        return QJsonObject { { "client_directory_id", client },
            { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) }, { parent_key, parent },
            { "encrypted_metadata", envelope(1, seed) }, { "name_lookup_token_b64", name_token(seed) },
            { "name_lookup_token_version", 1 }, { "search_index", search_index(a_root, { name_token(seed) }) } };
    };
    // 'a' is the name of the existing folder A under the root: it is reused, not created.
    const QJsonObject top = folder("top", "parent_object_id", vault.root, 'a');
    // Its parent is the plan's own entry "top", which turns out to be the existing folder `a`; the
    // child must then end up under the real id and not under the one the client proposed.
    const QJsonObject child = folder("child", "parent_client_directory_id", "top", 'c');
    const Answer first = prepare({ { "directories", QJsonArray { top, child } } });
    ASSERT_EQ(first.status, 200) << first.raw.toStdString();
    const QJsonArray made = first.object().value("directories").toArray();
    // The client proposed an id of its own for this folder, but the live one's wins, and `created`
    // tells the client so. It has to use the returned id from here on.
    EXPECT_EQ(made.at(0).toObject().value("object_id").toString(), a);
    EXPECT_FALSE(made.at(0).toObject().value("created").toBool());
    // For a folder that is really created, the proposed id becomes the object id; this is what
    // lets the next batch name it as a parent.
    EXPECT_EQ(made.at(1).toObject().value("object_id"), child.value("client_object_id"));
    EXPECT_EQ(made.at(1).toObject().value("parent_object_id").toString(), a);
    EXPECT_TRUE(made.at(1).toObject().value("created").toBool());
    EXPECT_TRUE(first.object().value("files").toArray().isEmpty());
    const QString token = first.object().value("upload_prepare_token").toString();
    ASSERT_FALSE(token.isEmpty());

    // The next batch joins the session by its token and names the created folder by its id.
    const QJsonObject grandchild = folder("g", "parent_object_id", child.value("client_object_id").toString(), 'g');
    const Answer second = prepare({ { "directories", QJsonArray { grandchild } }, { "upload_prepare_token", token } });
    ASSERT_EQ(second.status, 200) << second.raw.toStdString();
    // Joining gives the same token back, so any number of batches can be sent under one session.
    EXPECT_EQ(second.object().value("upload_prepare_token").toString(), token);

    // The token is this account's and this vault's, for 24 hours.
    const QJsonObject more = folder("h", "parent_object_id", a, 'h');
    Options bob_options;
    // The foreign attempt is valid apart from the token: bob's own vault, its root as the parent
    // and its current generation. Only the token's origin can be the reason for the refusal.
    const test::MadeVault bobs = create_vault(bob, create_vault_body("Bob's", true));
    bob_options.generation = generation_of(bobs.id);
    const Answer foreign = send("POST", "/api/v1/vaults/" + bobs.id + "/prepare-upload", bob,
        QJsonObject { { "directories", QJsonArray { folder("b", "parent_object_id", bobs.root, 'b') } },
            { "upload_prepare_token", token } },
        bob_options);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.error(), "vault_upload_session_forbidden");
    // Taken after bob's vault was made, which is part of the service's whole state by now.
    const QJsonObject with_bob = service().vault_state();
    // Exactly 24 hours after the first batch, the token no longer joins a session, and the whole
    // plan is refused instead of opening a new one.
    clock += 24 * 3600;
    expect_refused(prepare({ { "directories", QJsonArray { more } }, { "upload_prepare_token", token } }), 403,
        "vault_upload_session_forbidden", with_bob, "an expired session");
}

// Sends PUTs that are wrong in a single respect, then the exact one, to see that a refused or cut
// body leaves the block open and empty. The later parts write to sockets directly, because they
// need requests that a regular client would not produce.
TEST_F(VaultUploadTest, BlockPutsAreRefusedUnlessExactAndNothingHalfIsKept)
{
    // The third argument adds a header to those each upload target asks for. It is set before the
    // plan, since the targets are written into the plan's reply.
    service().vault_uploads(3600, 3600, { { "X-Block-Check", "v1" } });
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, 10, 'b') } } });
    const QJsonObject target = prepared.object().value("files").toArray().at(0).toObject().value("uploads").toArray().at(0).toObject();
    EXPECT_EQ(target.value("required_headers").toObject(),
        QJsonObject({ { "Content-Type", "application/octet-stream" }, { "X-Block-Check", "v1" } }));
    // 10 plain bytes and 16 more. The store checks the length and the headers but not the
    // contents, so any 26 bytes do.
    const QByteArray body(26, 'c');
    // put() sends the headers that the target lists, so changing the list is how a case leaves a
    // header out or alters it.
    QJsonObject without_check = target;
    without_check.insert("required_headers", QJsonObject { { "Content-Type", "application/octet-stream" } });
    QJsonObject text_type = target;
    text_type.insert("required_headers", QJsonObject { { "Content-Type", "text/plain" }, { "X-Block-Check", "v1" } });
    QJsonObject wrong_value = target;
    wrong_value.insert("required_headers", QJsonObject { { "Content-Type", "application/octet-stream" }, { "X-Block-Check", "v2" } });
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject target;
        QByteArray body;
        // Header lines as they go over the wire, each with its own line end, sent in addition to
        // those of the target.
        QByteArray extra;
        int status;
        const char *code;
    } cases[] = {
        { "one byte short", target, body.chopped(1), {}, 400, "vault_block_size_mismatch" },
        { "one byte long", target, body + 'x', {}, 400, "vault_block_size_mismatch" },
        { "without the extra header", without_check, body, {}, 403, "vault_block_header_missing" },
        { "another content type", text_type, body, {}, 403, "vault_block_header_missing" },
        { "another header value", wrong_value, body, {}, 403, "vault_block_header_missing" },
        { "a second content type", target, body, "Content-Type: application/octet-stream\r\n", 403, "vault_block_header_missing" },
        { "a chunked body", target, "1a\r\n" + body + "\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n", 411, "" },
    };
    for (const auto &c : cases) {
        const Raw answer = c.status == 411 ? put(c.target, c.body, c.extra, -2) : put(c.target, c.body, c.extra);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head.toStdString();
        EXPECT_TRUE(answer.body.contains(c.code)) << c.name;
        EXPECT_EQ(service().vault_state(), before) << c.name;
    }
    // A body cut short by the sender leaves nothing behind.
    {
        // Announces 26 bytes, sends 20 and closes. Plain sockets are needed for this, as a client
        // library would not send less than it announced.
        const QUrl url(target.value("url").toString());
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        ASSERT_TRUE(socket.waitForConnected(10000));
        // The headers are the ones the target asks for, so the request gets as far as its body and
        // is not refused for something else.
        socket.write("PUT " + url.path().toLatin1() + " HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
            "X-Block-Check: v1\r\nContent-Length: 26\r\n\r\n" + body.left(20));
        socket.waitForBytesWritten(10000);
        socket.disconnectFromHost();
    }
    // The store reads no cookie; it only notes that one came, and the exact request still lands.
    const Raw with_cookie = put(target, body, "Cookie: vf_sid=" + ann + "\r\n");
    // The target that was refused and cut short above now accepts the full body, so none of those
    // attempts used it up.
    EXPECT_EQ(with_cookie.status, 200);
    const QJsonObject stored = service().vault_state(vault.id).value("uploads").toArray().at(0).toObject();
    EXPECT_TRUE(stored.value("blocks").toArray().at(0).toObject().value("stored").toBool());
    // The hash is over the cipher text as received, which the test can compute from its 26 bytes;
    // a mix with the earlier partial body would differ.
    EXPECT_EQ(stored.value("blocks").toArray().at(0).toObject().value("sha256_hex").toString(),
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
    // The cut body's connection thread notes it unanswered once it sees the end; wait for that.
    const auto cut_logged = [this] {
        const QJsonArray log = service().vault_blocks_log();
        return std::any_of(log.begin(), log.end(), [](const QJsonValue &e) { return e.toObject().value("status").toInt() == 0; });
    };
    // Bounded to 10 seconds, because the entry is written by another thread at a moment the test
    // does not control. Without the wait, the check below would depend on which thread is faster.
    for (QDeadlineTimer guard(10000); !cut_logged() && !guard.hasExpired();)
        QThread::yieldCurrentThread();
    EXPECT_TRUE(cut_logged());
    const QJsonArray log = send("GET", "/__dev/vault/blocks/log", {}).object().value("requests").toArray();
    ASSERT_FALSE(log.isEmpty());
    int with_cookies = 0;
    for (const QJsonValue &entry : log) {
        // Only one of the PUTs above carried a cookie. Counting, and not just searching, also
        // shows that the log does not claim one for the others.
        with_cookies += entry.toObject().value("cookie").toBool();
        if (entry.toObject().value("cookie").toBool()) {
            EXPECT_EQ(entry.toObject().value("status").toInt(), 200);
            EXPECT_TRUE(entry.toObject().value("header_names").toArray().contains("Cookie"));
        }
    }
    EXPECT_EQ(with_cookies, 1);
    // A sender that waits for "100 Continue" gets it before its body is read, and a refusal
    // instead when the request cannot be taken.
    const Answer second = prepare({ { "files", QJsonArray { file_entry(a, 10, 'e') } } });
    const QJsonObject waiting = second.object().value("files").toArray().at(0).toObject().value("uploads").toArray().at(0).toObject();
    // One length below the planned 26 and then the exact one, on the same target. The short one is
    // refused from its headers alone, so it leaves the target ready for the second.
    for (const qint64 length : { qint64 { 25 }, qint64 { 26 } }) {
        const QUrl url(waiting.value("url").toString());
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write("PUT " + url.path().toLatin1() + " HTTP/1.1\r\nContent-Type: application/octet-stream\r\nX-Block-Check: v1\r\n"
            "Expect: 100-continue\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n");
        QByteArray interim;
        // Reads up to the blank line that ends the interim reply. The body has not been sent, so
        // whatever arrives was answered without it.
        while (!interim.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
            interim += socket.readAll();
        if (length == 25) {
            EXPECT_TRUE(interim.startsWith("HTTP/1.1 400")) << interim.toStdString();
            // No body follows a refusal; the socket is simply dropped at the end of the round.
            continue;
        }
        // The whole interim reply is compared, so that raw_exchange below starts reading exactly
        // at the final one.
        ASSERT_TRUE(interim.startsWith("HTTP/1.1 100 Continue\r\n\r\n")) << interim.toStdString();
        const Raw final_reply = raw_exchange(socket, body);
        EXPECT_EQ(final_reply.status, 200);
    }
    // Heads the store cannot read are refused and the connection ends; nothing is stored.
    const QJsonObject unchanged = service().vault_state();
    // The path is a real target's, so that each head would name an existing block if it could be
    // read.
    const QByteArray path_bytes = QUrl(target.value("url").toString()).path().toLatin1();
    // Each head breaks one thing: the HTTP version, a negative length, a length with a plus sign,
    // the length given twice, a line without a colon and a path without its leading slash.
    // Repeating the length is refused even though both values agree.
    const QByteArray heads[] = {
        "PUT " + path_bytes + " HTTP/1.0\r\nContent-Length: 26\r\n\r\n",
        "PUT " + path_bytes + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "PUT " + path_bytes + " HTTP/1.1\r\nContent-Length: +26\r\n\r\n",
        "PUT " + path_bytes + " HTTP/1.1\r\nContent-Length: 26\r\nContent-Length: 26\r\n\r\n",
        "PUT " + path_bytes + " HTTP/1.1\r\nno colon here\r\n\r\n",
        "PUT blocks HTTP/1.1\r\n\r\n",
    };
    for (const QByteArray &head : heads) {
        const QUrl url(target.value("url").toString());
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        ASSERT_TRUE(socket.waitForConnected(10000));
        const Raw answer = raw_exchange(socket, head);
        EXPECT_EQ(answer.status, 400) << head.toStdString();
        // The connection counts as ended if the socket already knows it, or if nothing more
        // arrives on it. Going on with it would be wrong, since after an unreadable head nobody
        // can tell where the next request begins.
        EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState || !socket.waitForReadyRead(10000)) << head.toStdString();
    }
    EXPECT_EQ(service().vault_state(), unchanged);
    // A PUT URL does not read, and a guessed one names nothing.
    EXPECT_EQ(get(target.value("url").toString()).status, 405);
    // A path of the right form that was never issued: 404 where the issued PUT URL gives 405, so
    // an unknown URL is not told apart by method.
    EXPECT_EQ(get(service().block_url().toString() + "/blocks/" + b64(32, 'g')).status, 404);
}

// Arms one fault at a time on the download of a block and compares what the client receives, byte
// for byte, with the intact cipher text. After each one the next GET must be whole again, so that
// the faults do not add up.
TEST_F(VaultUploadTest, EachBlockFaultGivesWhatItSays)
{
    const QByteArray content = random_bytes(1000);
    const QString id = upload(a, content, 'g').value("object_id").toString();
    const QByteArray cipher = cipher_of(content, 0, 1000);
    // Asks for a new URL on each call, so that a used or expired one can never be the cause of a
    // difference.
    const auto url = [&]() {
        return post("prepare-download", { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 1 } })
            .object().value("blocks").toArray().at(0).toObject().value("url").toString();
    };
    // Fills in the part the cases share, block 0 of the file in the "get" direction, and lets
    // `more` add the fault itself. The control route is called without a cookie.
    const auto fault = [&](const QJsonObject &more) {
        const Answer set = send("POST", "/__dev/vault/blocks/faults", {},
            merged({ { "object_id", id }, { "block_index", 0 }, { "direction", "get" } }, more));
        EXPECT_EQ(set.status, 200) << set.raw.toStdString();
    };
    // The expected damage is one byte, the last, changed by an exclusive or with 0x5a. Length and
    // all other bytes stay, so only a check of the contents can notice it.
    QByteArray corrupted = cipher;
    corrupted.back() = static_cast<char>(corrupted.back() ^ 0x5a);
    const struct
    {
        const char *name;
        QJsonObject fault;
        int status;
        // The Content-Length that the reply must state, not the number of bytes that follow. A
        // value of -2 leaves length and body unchecked for that row.
        qint64 announced;
        QByteArray body;
        QByteArray header;
    } cases[] = {
        { "a status", { { "status", 503 } }, 503, -2, {}, {} },
        { "a corrupt byte", { { "corrupt", true } }, 200, 1016, corrupted, {} },
        { "a truncated body", { { "truncate", 10 } }, 200, 1016, cipher.left(10), {} },
        { "a longer length", { { "content_length_delta", 5 } }, 200, 1021, cipher, {} },
        { "a shorter length", { { "content_length_delta", -6 } }, 200, 1010, cipher.left(1010), {} },
        { "a gzip claim", { { "gzip", true } }, 200, 1016, cipher, "Content-Encoding: gzip" },
        { "a redirect", { { "redirect_to", "http://127.0.0.1:9/elsewhere" } }, 302, 0, {}, "Location: http://127.0.0.1:9/elsewhere" },
    };
    for (const auto &c : cases) {
        fault(c.fault);
        const Raw answer = get(url());
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.announced != -2) {
            EXPECT_EQ(answer.content_length, c.announced) << c.name;
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
        // Rows that name no header pass this line whatever the reply's head holds; it matters for
        // the gzip and redirect rows.
        EXPECT_TRUE(answer.head.contains(c.header)) << c.name;
        // One shot: the next GET is whole again.
        const Raw next = get(url());
        EXPECT_EQ(next.body, cipher) << c.name;
    }
    // "times" repeats it; a PUT fault damages what the store keeps.
    fault({ { "status", 500 }, { "times", 2 } });
    // With `times` set to 2, two GETs fail and the third succeeds, so the count includes the first
    // use.
    EXPECT_EQ(get(url()).status, 500);
    EXPECT_EQ(get(url()).status, 500);
    EXPECT_EQ(get(url()).status, 200);
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
    } refused[] = {
        { "no direction", { { "object_id", id }, { "block_index", 0 } } },
        { "a sideways direction", { { "object_id", id }, { "block_index", 0 }, { "direction", "both" } } },
        { "an unknown key", { { "object_id", id }, { "block_index", 0 }, { "direction", "get" }, { "slow", true } } },
        { "a negative index", { { "object_id", id }, { "block_index", -1 }, { "direction", "get" } } },
    };
    for (const auto &c : refused) {
        EXPECT_EQ(send("POST", "/__dev/vault/blocks/faults", {}, c.body).status, 400) << c.name;
        // A refused request must not arm a part of what it said: the block still downloads whole
        // after each one.
        EXPECT_EQ(get(url()).body, cipher) << c.name;
    }
    EXPECT_EQ(service().vault_state(), before);

    // Tampering changes one byte of what is stored: the block's first, the format's tag.
    ASSERT_TRUE(service().vault_tamper_with(vault.id, "block", { { "object_id", id }, { "block_index", 0 } }));
    // Tampering is not a one-shot fault: it changes the stored bytes, so each later download gives
    // the same damage. The size stays, and just the first byte differs.
    const QByteArray damaged = get(url()).body;
    ASSERT_EQ(damaged.size(), cipher.size());
    EXPECT_EQ(damaged.mid(1), cipher.mid(1));
    EXPECT_NE(damaged.at(0), cipher.at(0));
    ASSERT_TRUE(service().vault_tamper(vault.id, id, "format"));
    const QJsonObject format = post("prepare-download", { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 1 } })
                                   .object().value("encrypted_file_format").toObject();
    // Only the tag is altered; format_id still matches, so a client gets past the format's
    // identity and has to notice the tag.
    EXPECT_NE(format.value("manifest_auth_tag_b64"), v1_format('g').value("manifest_auth_tag_b64"));
    EXPECT_EQ(format.value("format_id"), v1_format('g').value("format_id"));
    // The file has one block, so index 1 names nothing and the call reports false instead of
    // changing something else.
    EXPECT_FALSE(service().vault_tamper_with(vault.id, "block", { { "object_id", id }, { "block_index", 1 } }));
}

// Holds a GET and then a PUT part-way, with the release given by the test. This gives client tests
// a transfer that is reliably in the middle, where a plain delay would be guesswork.
TEST_F(VaultUploadTest, HeldBlockBodiesStopAfterTheirBytesUntilReleased)
{
    const QByteArray content = random_bytes(5000);
    const QString id = upload(a, content, 'h').value("object_id").toString();
    const QByteArray cipher = cipher_of(content, 0, 5000);
    const QString url = post("prepare-download", { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 1 } })
                            .object().value("blocks").toArray().at(0).toObject().value("url").toString();
    // Armed before the request is sent; 100 is the number of body bytes that pass before the reply
    // stops.
    ASSERT_TRUE(service().vault_blocks_hold(id, 0, "get", 100));
    const QUrl target(url);
    QTcpSocket socket;
    socket.connectToHost(target.host(), static_cast<quint16>(target.port()));
    ASSERT_TRUE(socket.waitForConnected(10000));
    // The last argument makes the helper return after 100 body bytes. Waiting for the announced
    // 5016 would block until its time ran out, as the rest comes only after the release below.
    Raw held = raw_exchange(socket, "GET " + target.path().toLatin1() + " HTTP/1.1\r\n\r\n", 100);
    // The head is the ordinary one, 5000 + 16, so a client cannot see from it that the body will
    // pause.
    EXPECT_EQ(held.content_length, 5016);
    EXPECT_EQ(held.body, cipher.left(100));
    // The connection stays open and nothing more comes until the release.
    EXPECT_FALSE(socket.waitForReadyRead(200));
    // Still connected after 200 ms of silence, so the pause is a held transfer and not a broken
    // one.
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    service().release_held();
    // Several reads may be needed, since the rest can arrive in pieces; the loop ends on the full
    // length or when nothing comes for 10 seconds.
    while (held.body.size() < 5016 && socket.waitForReadyRead(10000))
        held.body += socket.readAll();
    EXPECT_EQ(held.body, cipher);
    // Keep-alive: the same connection serves the next request.
    const Raw again = raw_exchange(socket, "GET " + target.path().toLatin1() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.body, cipher);

    // A held PUT reads its first bytes, then answers only after the release, with all of them.
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, 300, 'q') } } });
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    const QJsonObject put_target = file.value("uploads").toArray().at(0).toObject();
    // Armed on an upload that has only been planned: the object id from the plan's reply is enough
    // to name the block.
    ASSERT_TRUE(service().vault_blocks_hold(file.value("object_id").toString(), 0, "put", 50));
    const QUrl put_url(put_target.value("url").toString());
    QTcpSocket uploader;
    uploader.connectToHost(put_url.host(), static_cast<quint16>(put_url.port()));
    ASSERT_TRUE(uploader.waitForConnected(10000));
    // 300 plain bytes and 16 more, sent at once. The service pauses after reading 50 of them,
    // although the client has nothing left to do.
    const QByteArray body(316, 'b');
    uploader.write("PUT " + put_url.path().toLatin1() + " HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 316\r\n\r\n" + body);
    // Finds this upload among those the state lists, by its object id, because the finished upload
    // above may be listed too. It is read anew on each call, since the block's fields change with
    // the release.
    const auto upload_state = [&] {
        for (const QJsonValue &entry : service().vault_state(vault.id).value("uploads").toArray()) {
            if (entry.toObject().value("object_id") == file.value("object_id"))
                return entry.toObject().value("blocks").toArray().at(0).toObject();
        }
        return QJsonObject {};
    };
    EXPECT_FALSE(uploader.waitForReadyRead(200));
    // While it is held, the block is not marked as stored, so a client that looked now would see
    // it as still missing.
    EXPECT_FALSE(upload_state().value("stored").toBool());
    service().release_held();
    QByteArray reply;
    while (!reply.contains("\r\n\r\n") && uploader.waitForReadyRead(10000))
        reply += uploader.readAll();
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(upload_state().value("stored").toBool());
    // The hash covers all 316 bytes, so both the part read before the pause and the part read
    // after it were kept, in order.
    EXPECT_EQ(upload_state().value("sha256_hex").toString(),
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
}

TEST_F(VaultUploadTest, HeldBlocksAreCountedAndOneCanGoOnAlone)
{
    const QByteArray content = random_bytes(5000);
    const QString id = upload(a, content, 'h').value("object_id").toString();
    const QByteArray cipher = cipher_of(content, 0, 5000);
    const QUrl got(post("prepare-download", { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 1 } })
                       .object().value("blocks").toArray().at(0).toObject().value("url").toString());
    const QJsonObject file = prepare({ { "files", QJsonArray { file_entry(a, 300, 'q') } } })
                                 .object().value("files").toArray().at(0).toObject();
    const QString put_id = file.value("object_id").toString();
    // This local hides the fixture's put() for the rest of the test, which is why the PUT is
    // written to a socket by hand.
    const QUrl put(file.value("uploads").toArray().at(0).toObject().value("url").toString());
    EXPECT_EQ(service().vault_blocks_held_count(), 0);
    // Two holds on different objects and in different directions can be armed together; each is
    // known by object, block index and direction.
    ASSERT_TRUE(service().vault_blocks_hold(id, 0, "get", 100));
    ASSERT_TRUE(service().vault_blocks_hold(put_id, 0, "put", 50));

    QTcpSocket reader;
    reader.connectToHost(got.host(), static_cast<quint16>(got.port()));
    ASSERT_TRUE(reader.waitForConnected(10000));
    // Returns with the first 100 bytes, at which point the GET is already paused; the PUT has to
    // be waited for separately.
    Raw held = raw_exchange(reader, "GET " + got.path().toLatin1() + " HTTP/1.1\r\n\r\n", 100);
    QTcpSocket writer;
    writer.connectToHost(put.host(), static_cast<quint16>(put.port()));
    ASSERT_TRUE(writer.waitForConnected(10000));
    writer.write("PUT " + put.path().toLatin1()
        + " HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 316\r\n\r\n" + QByteArray(316, 'b'));
    ASSERT_TRUE(writer.waitForBytesWritten(10000));
    // The PUT's bytes being sent does not mean that they were read. The hold counts once the store
    // has reached its 50th byte, so the test asks until both are counted or 10 seconds are over.
    for (QDeadlineTimer guard(10000); service().vault_blocks_held_count() < 2 && !guard.hasExpired();)
        QThread::yieldCurrentThread();
    ASSERT_EQ(service().vault_blocks_held_count(), 2);
    EXPECT_TRUE(service().vault_block_held(id, 0, "get"));
    EXPECT_TRUE(service().vault_block_held(put_id, 0, "put"));
    // The same object in the other direction, and then another block of it, must not be reported
    // as held; a lookup by object alone would fail here.
    EXPECT_FALSE(service().vault_block_held(id, 0, "put"));
    EXPECT_FALSE(service().vault_block_held(id, 1, "get"));

    // Only the GET goes on; the PUT keeps waiting until every hold is released.
    service().vault_blocks_release(id, 0, "get");
    // The release names one hold, so the rest of this body arrives while the count goes from 2 to
    // 1 and the writer is still waiting.
    while (held.body.size() < 5016 && reader.waitForReadyRead(10000))
        held.body += reader.readAll();
    EXPECT_EQ(held.body, cipher);
    EXPECT_EQ(service().vault_blocks_held_count(), 1);
    EXPECT_TRUE(service().vault_block_held(put_id, 0, "put"));
    // Lets go of whatever is still held, here only the PUT, which then gets its answer.
    service().release_held();
    QByteArray reply;
    while (!reply.contains("\r\n\r\n") && writer.waitForReadyRead(10000))
        reply += writer.readAll();
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200"));
    EXPECT_EQ(service().vault_blocks_held_count(), 0);
}

// Regression: a PUT held mid-body while another PUT of its block stored it and the block was
// completed went on, on release, to replace the completed bytes. It now finds the block completed.
TEST_F(VaultUploadTest, APutReleasedAfterItsBlockWasCompletedLeavesTheCompletedBytes)
{
    // Two bodies compete for one block: a late one of 'x' bytes that is held, and the real cipher
    // text that overtakes it. The final download tells which of them was kept.
    const QByteArray content = random_bytes(300);
    const Answer prepared = prepare({ { "files", QJsonArray { file_entry(a, content.size(), 'r') } } });
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    const QString id = file.value("object_id").toString();
    const QString session = prepared.object().value("upload_prepare_token").toString();
    const QJsonObject target = file.value("uploads").toArray().at(0).toObject();
    const QByteArray cipher = cipher_of(content, 0, content.size());
    // The hold takes the next PUT of this block and no other, so the late one has to be sent
    // first; the second PUT below passes it unhindered.
    ASSERT_TRUE(service().vault_blocks_hold(id, 0, "put", 50));

    const QUrl url(target.value("url").toString());
    QTcpSocket late;
    late.connectToHost(url.host(), static_cast<quint16>(url.port()));
    ASSERT_TRUE(late.waitForConnected(10000));
    // The late body has exactly the right length, so nothing but the block's completion can be the
    // reason to refuse it.
    late.write(put_head(target) + "Content-Length: " + QByteArray::number(cipher.size()) + "\r\n\r\n" + QByteArray(cipher.size(), 'x'));
    // Waiting on the socket also drives its writing, as the test runs no event loop; a bare wait
    // for the hold could leave the bytes unsent.
    for (QDeadlineTimer guard(10000); !service().vault_block_held(id, 0, "put") && !guard.hasExpired();)
        late.waitForBytesWritten(50);
    ASSERT_TRUE(service().vault_block_held(id, 0, "put"));

    // Same target, same block, while the first PUT is still waiting in the store: a held transfer
    // must not lock the block for others.
    EXPECT_EQ(put(target, cipher).status, 200);
    const Answer completed = post("complete-upload",
        { { "object_id", id }, { "upload_prepare_token", session },
            { "blocks", QJsonArray { one_block(plan_blocks(content.size()).at(0).toObject()) } } });
    ASSERT_EQ(completed.status, 200) << completed.raw.toStdString();
    service().release_held();
    // Nothing more is sent; this only reads the answer to the PUT that was begun earlier. That PUT
    // passed its checks when it started, so its refusal shows that completion is checked again
    // once the body is in.
    const Raw refused = raw_exchange(late, {});
    EXPECT_EQ(refused.status, 409) << refused.head.constData();
    EXPECT_TRUE(refused.body.contains("vault_block_completed")) << refused.body.constData();

    // Read from the plan's reply instead of being written as a number; for this new file it is 1,
    // and the final envelope is then 2.
    const int generation = file.value("encrypted_metadata").toObject().value("metadata_generation").toInt();
    const Answer finalized = post("finalize-upload",
        { { "object_id", id }, { "upload_prepare_token", session }, { "expected_metadata_generation", generation },
            { "encrypted_metadata", envelope(generation + 1, 'r') }, { "encrypted_file_format", v1_format('r') } });
    ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
    // The statuses alone would not show that the bytes survived; reading the file back does, since
    // 'x' bytes would not give this content.
    EXPECT_EQ(download(id, 4), content);
}

TEST_F(VaultUploadTest, PreparedDownloadRefusals)
{
    const QString id = upload(a, random_bytes(10), 'd').value("object_id").toString();
    // A file that exists as an object but never had an upload, planted through the control
    // surface; the API's own route always gives a file its content.
    const QString bare = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(service().vault_objects(vault.id, a, { QJsonObject { { "id", bare }, { "type", "file" }, { "plain_byte_size", 4 } } }), 1);
    const QJsonObject good { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 25 } };
    // A well-formed format that differs from the stored one only in its tag, so the refusal is for
    // a mismatch and not for an unreadable format.
    QJsonObject other_format = v1_format('d');
    other_format.insert("manifest_auth_tag_b64", b64(32, 'e'));
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } cases[] = {
        { "a folder", merged(good, { { "object_id", a } }), 404, "vault_object_not_found" },
        { "a file without content", merged(good, { { "object_id", bare } }), 409, "vault_object_not_ready" },
        { "another version", merged(good, { { "expected_object_version", 2 } }), 409, "vault_object_version_mismatch" },
        { "another format", merged(good, { { "expected_encrypted_file_format", other_format } }), 409, "vault_format_mismatch" },
        { "a start past the end", merged(good, { { "start_block_index", 1 } }), 400, "invalid_request" },
        { "no page size", without(good, "max_blocks"), 400, "invalid_request" },
        { "a page of none", merged(good, { { "max_blocks", 0 } }), 400, "invalid_request" },
        { "an unknown key", merged(good, { { "name", "x" } }), 400, "invalid_request" },
        { "a scope the file is not in", merged(good, { { "scope_object_id", create_folder(ann, vault, vault.root, 's') } }), 403,
            "vault_scope_forbidden" },
    };
    // Taken after the table is built, because the scope row creates a folder while its body is
    // being put together.
    const QJsonObject with_scope = service().vault_state();
    for (const auto &c : cases)
        expect_refused(post("prepare-download", c.body), c.status, c.code, with_scope, c.name);
    // The optional expectations all match this time, and a page size of 1000 is taken although the
    // file has one block; the scope is the folder the file lies in.
    const Answer page = post("prepare-download",
        merged(good, { { "expected_object_version", 1 }, { "expected_encrypted_file_format", v1_format('d') },
                          { "max_blocks", 1000 }, { "scope_object_id", a } }));
    ASSERT_EQ(page.status, 200) << page.raw.toStdString();
    // The file's key is handed back as it was uploaded, 72 bytes; the plan's checks refuse one of
    // 71.
    EXPECT_EQ(page.object().value("wrapped_file_key_b64").toString(), b64(72, 'k'));
    EXPECT_EQ(page.object().value("file_key_wrap_mode").toString(), "root_dir_key_xchacha20poly1305");
    EXPECT_EQ(page.object().value("vault_intake_key_algorithm").toInt(), 0);
    EXPECT_FALSE(page.object().value("has_more_blocks").toBool());
    // One past the last block delivered, which is where a next page would start; with
    // has_more_blocks false there is none to ask for.
    EXPECT_EQ(page.object().value("next_block_index").toInt(), 1);
    const QJsonObject block = page.object().value("blocks").toArray().at(0).toObject();
    EXPECT_EQ(block.value("method").toString(), "GET");
    // The reply gives both sizes, so a client can check 10 + 16 = 26 before it downloads anything.
    EXPECT_EQ(block.value("cipher_byte_size").toInt(), 26);
    EXPECT_EQ(block.value("plain_byte_size").toInt(), 10);
    EXPECT_EQ(block.value("expires_in_seconds").toInt(), 3600);
    // Download URLs expire by the service clock and by the lifetime switch.
    service().vault_uploads(3600, 60);
    const QString short_lived = post("prepare-download", good).object().value("blocks").toArray().at(0).toObject().value("url").toString();
    // The new lifetime of 60 seconds is used up to the second. The service clock decides, so no
    // real time has to pass.
    clock += 60;
    const Raw expired = get(short_lived);
    EXPECT_EQ(expired.status, 403);
    EXPECT_TRUE(expired.body.contains("vault_block_url_expired"));
    // This URL was issued under the earlier 3600 seconds and still works, so a lifetime is fixed
    // when a URL is issued and the switch affects later ones only.
    EXPECT_EQ(get(block.value("url").toString()).status, 200);
}

// Changes the vault in many ways and then compares the snapshot with the service's own state,
// object by object. By the end, seven objects lie below the root: `a`, `kept`, `b`, `inside_b`,
// `c`, `moved` and `back`.
TEST_F(VaultUploadTest, SyncSnapshotMatchesTheStoredStateItemForItem)
{
    // The three versions the route insists on; the table at the end shows that leaving one out,
    // repeating it or naming another is refused.
    const QString query = "?snapshot_protocol_version=2&tombstone_protocol_version=1&sync_mutation_protocol_version=2";
    // Snapshots taken along the way: the last one is written from entries kept and renewed as
    // the objects change, and must still say what the store says.
    const auto earlier_snapshot = [&] { ASSERT_EQ(send("GET", path("sync-snapshot") + query, ann).status, 200); };
    // `kept` stays in folder `a` to the end and later serves as the single item of the scoped
    // snapshot.
    const QString kept = upload(a, random_bytes(7), 'k').value("object_id").toString();
    earlier_snapshot();
    upload(a, random_bytes(9), 'k'); // a second revision: still one item
    const QString b = create_folder(ann, vault, vault.root, 'b');
    const QString inside_b = upload(b, random_bytes(3), 'i').value("object_id").toString();
    // Lies in the root and is deleted at once further down, so it must leave a tombstone and no
    // item.
    const QString gone = upload(vault.root, random_bytes(4), 'n').value("object_id").toString();
    earlier_snapshot();
    // The folder and the file in it go to the trash together. Trashed objects stay among the items
    // with is_pending_delete set, and no tombstone is written for them yet.
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", b }, { "object_ids", QJsonArray { b, inside_b } }, { "delete_now", false } }, vault.id).status, 200);
    // Puts the deletion at a later time than the trashing above.
    clock += 5;
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", gone }, { "object_ids", QJsonArray { gone } }, { "delete_now", true } }, vault.id).status, 200);
    // A rename, a move and a restore change what the snapshot says as they change the store.
    const QString c = create_folder(ann, vault, vault.root, 'c');
    const QString moved = upload(vault.root, random_bytes(2), 'm').value("object_id").toString();
    // Put inside `c`, then trashed and restored below, so it has to end up as an ordinary item
    // again.
    const QString back = create_folder(ann, vault, c, 'k');
    earlier_snapshot();
    const Answer renamed = post("folders", { { "object_id", c }, { "encrypted_metadata", envelope(2, 'C') },
                                                { "name_lookup_token_b64", name_token('C') }, { "name_lookup_token_version", 1 },
                                                { "search_index", search_index(vault.root, { name_token('C') }) } });
    ASSERT_EQ(renamed.status, 200) << renamed.raw.toStdString();
    // A move expects the generation that the upload left, 2, and brings 3; the snapshot must show
    // the new parent and the new envelope together.
    const Answer move = post("folders", { { "object_id", moved }, { "object_ids", QJsonArray { moved } }, { "parent_object_id", c },
                                            { "metadata_updates", QJsonArray { QJsonObject { { "object_id", moved },
                                                                      { "expected_metadata_generation", 2 }, { "encrypted_metadata", envelope(3, 'm') },
                                                                      { "name_lookup_token_b64", name_token('m') }, { "name_lookup_token_version", 1 },
                                                                      { "search_index", search_index(c, { name_token('m') }) } } } } });
    ASSERT_EQ(move.status, 200) << move.raw.toStdString();
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", back }, { "object_ids", QJsonArray { back } }, { "delete_now", false } }, vault.id).status, 200);
    ASSERT_EQ(post("objects/restore", { { "object_id", back }, { "object_ids", QJsonArray { back } } }).status, 200);
    // A planned but unfinished upload is not part of the picture.
    ASSERT_EQ(prepare({ { "files", QJsonArray { file_entry(a, 1, 'u') } } }).status, 200);

    const Answer snapshot = send("GET", path("sync-snapshot") + query, ann);
    ASSERT_EQ(snapshot.status, 200) << snapshot.raw.toStdString();
    // Written as bytes, the reply is still exactly what Qt's compact writer makes of it.
    EXPECT_EQ(snapshot.raw, QJsonDocument::fromJson(snapshot.raw).toJson(QJsonDocument::Compact));
    EXPECT_EQ(snapshot.header("Cache-Control"), "no-store");
    const QJsonObject body = snapshot.object();
    const QJsonObject state = service().vault_state(vault.id);
    EXPECT_EQ(body.value("vault_id").toString(), vault.id);
    EXPECT_EQ(body.value("root_object_id").toString(), vault.root);
    EXPECT_EQ(body.value("scope_object_id").toString(), vault.root);
    EXPECT_EQ(body.value("authorization_generation"), state.value("authorization_generation"));
    // The clock only moves when a test moves it, so the time in the reply can be compared exactly.
    EXPECT_EQ(body.value("snapshot_at").toInteger(), clock.load());
    EXPECT_FALSE(body.value("read_only").toBool());
    EXPECT_TRUE(body.value("snapshot_complete").toBool());
    // The root comes apart from the items and has an empty string as its parent, not a missing
    // key; comparing with a QJsonValue tells the two apart.
    EXPECT_EQ(body.value("root").toObject().value("parent_object_id"), QJsonValue(""));
    // Keyed by id so that items can be found in any order. An id listed twice would collapse into
    // one entry, and the count check below would then fail.
    QHash<QString, QJsonObject> items;
    for (const QJsonValue &item : body.value("items").toArray())
        items.insert(item.toObject().value("object_id").toString(), item.toObject());
    EXPECT_EQ(body.value("item_count").toInt(), items.size());
    int compared = 0;
    for (const QJsonValue &value : state.value("objects").toArray()) {
        const QJsonObject object = value.toObject();
        // The state lists the vault's root among its objects, while the snapshot gives it under
        // "root" alone.
        if (object.value("id").toString() == vault.root)
            continue;
        ++compared;
        // An object missing from the snapshot gives an empty item here, and the comparisons then
        // fail under the traced id.
        const QJsonObject item = items.value(object.value("id").toString());
        SCOPED_TRACE(object.value("id").toString().toStdString());
        EXPECT_EQ(item.value("parent_object_id"), object.value("parent_object_id"));
        EXPECT_EQ(item.value("object_kind"), object.value("type"));
        EXPECT_EQ(item.value("object_version"), object.value("version"));
        EXPECT_EQ(item.value("metadata_generation"), object.value("metadata_generation"));
        EXPECT_EQ(item.value("encrypted_metadata"), object.value("encrypted_metadata"));
        EXPECT_EQ(item.value("is_pending_delete"), object.value("is_pending_delete"));
        EXPECT_EQ(item.value("deleting_at_epoch"), object.value("deleting_at_epoch"));
        EXPECT_TRUE(item.value("is_current_version").toBool());
    }
    // The loop finds what the snapshot lacks; this equality finds what it has too much, such as
    // the unfinished upload.
    EXPECT_EQ(compared, items.size());
    // Two uploads under one name give one item of version 2, with the second one's 9 bytes as its
    // size further down.
    EXPECT_EQ(items.value(kept).value("object_version").toInt(), 2);
    EXPECT_EQ(items.value(moved).value("parent_object_id").toString(), c);
    EXPECT_EQ(items.value(moved).value("metadata_generation").toInt(), 3);
    EXPECT_EQ(items.value(c).value("encrypted_metadata").toObject(), envelope(2, 'C'));
    EXPECT_FALSE(items.value(back).value("is_pending_delete").toBool());
    EXPECT_EQ(items.value(kept).value("plain_byte_size").toInt(), 9);
    EXPECT_TRUE(items.value(inside_b).value("is_pending_delete").toBool());
    const QJsonArray tombstones = body.value("tombstones").toArray();
    // Only the file that was deleted for good has one. The two objects in the trash are still
    // items, so they may not appear here as well.
    ASSERT_EQ(tombstones.size(), 1);
    EXPECT_EQ(body.value("tombstone_count").toInt(), 1);
    EXPECT_EQ(tombstones.at(0).toObject().value("object_id").toString(), gone);
    EXPECT_EQ(tombstones.at(0).toObject().value("object_kind").toString(), "file");
    EXPECT_LE(tombstones.at(0).toObject().value("deleted_at_epoch").toInteger(), body.value("snapshot_at").toInteger());
    // Nothing changed in between, yet each reply has an id of its own, so the id cannot be used to
    // tell whether the contents are the same.
    EXPECT_NE(send("GET", path("sync-snapshot") + query, ann).object().value("snapshot_id"), body.value("snapshot_id"));

    // A scope: its folder is the root, without a parent; a read-only grantee reads it read-only.
    const Answer scoped = send("GET", path("sync-snapshot") + query + "&scope_object_id=" + a, ann);
    ASSERT_EQ(scoped.status, 200);
    EXPECT_EQ(scoped.raw, QJsonDocument::fromJson(scoped.raw).toJson(QJsonDocument::Compact));
    EXPECT_EQ(scoped.object().value("root").toObject().value("object_id").toString(), a);
    // The folder does have a parent in the vault, but within the scope it is the top and is shown
    // as one.
    EXPECT_EQ(scoped.object().value("root").toObject().value("parent_object_id"), QJsonValue(""));
    // Just `kept`: the upload planned in this folder is unfinished and so not an item.
    EXPECT_EQ(scoped.object().value("item_count").toInt(), 1);
    EXPECT_EQ(scoped.object().value("tombstone_count").toInt(), 0);
    // Shares folder `a` with bob through the control surface; the refusals below depend on this
    // being his only grant in the vault.
    ASSERT_FALSE(service().vault_shared_scopes(vault.id, a, "bob", b64(1160, 'g'), 2, "access_key_ml_kem_768", false).isEmpty());
    const Answer grantee = send("GET", path("sync-snapshot") + query + "&scope_object_id=" + a, bob);
    ASSERT_EQ(grantee.status, 200) << grantee.raw.toStdString();
    EXPECT_TRUE(grantee.object().value("read_only").toBool());

    // Taken after the grant, which is a change of the state like any other.
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        // The whole query, including its question mark, so a row can also send none at all.
        QString query;
        QByteArray cookie;
        int status;
        const char *code;
    } cases[] = {
        { "no query", "", ann, 400, "invalid_request" },
        { "snapshot version 3", "?snapshot_protocol_version=3&tombstone_protocol_version=1&sync_mutation_protocol_version=2", ann, 400, "invalid_request" },
        { "a missing version", "?snapshot_protocol_version=2&tombstone_protocol_version=1", ann, 400, "invalid_request" },
        { "a version twice", query + "&snapshot_protocol_version=2", ann, 400, "invalid_request" },
        { "an unknown key", query + "&cursor=1", ann, 400, "invalid_request" },
        { "a file as scope", query + "&scope_object_id=" + kept, ann, 400, "invalid_request" },
        { "a trashed scope", query + "&scope_object_id=" + b, ann, 400, "invalid_request" },
        { "outside the grant", query + "&scope_object_id=" + vault.root, bob, 403, "vault_scope_forbidden" },
        { "no session", query, {}, 401, "session_expired" },
    };
    for (const auto &c : cases)
        expect_refused(send("GET", path("sync-snapshot") + c.query, c.cookie), c.status, c.code, before, c.name);
    Options stale;
    // A generation that is not the vault's current one; the query itself is valid, so the header's
    // value alone causes the refusal.
    stale.generation = "7";
    expect_refused(send("GET", path("sync-snapshot") + query, ann, std::nullopt, stale), 409,
        "vault_authorization_generation_stale", before, "a stale generation");
}

TEST_F(VaultUploadTest, SyncSnapshotKeptForOneStateGivesWayToEveryChange)
{
    // The service keeps a state's snapshot bytes and serves them again: each change made right
    // after a reply of the state before it must be in the next reply.
    const QString query = "?snapshot_protocol_version=2&tombstone_protocol_version=1&sync_mutation_protocol_version=2";
    // Takes a new snapshot on each call and checks that its bytes are still in Qt's compact form,
    // since a kept reply that is partly rewritten could be valid JSON and yet differ in layout.
    const auto snapshot = [&](const QString &extra = QString()) {
        const Answer answer = send("GET", path("sync-snapshot") + query + extra, ann);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        EXPECT_EQ(answer.raw, QJsonDocument::fromJson(answer.raw).toJson(QJsonDocument::Compact));
        return answer.object();
    };
    // Finds an item by id. An object that is not listed gives an empty one, which is how the purge
    // below is recognised.
    const auto item = [](const QJsonObject &body, const QString &id) {
        for (const QJsonValue &value : body.value("items").toArray()) {
            if (value.toObject().value("object_id").toString() == id)
                return value.toObject();
        }
        return QJsonObject();
    };
    const QString file = upload(a, random_bytes(5), 'f').value("object_id").toString();
    const QJsonObject first = snapshot();
    // Asked for again with nothing changed in between, the case in which kept bytes may be used:
    // the contents are equal, and the id must be new even so.
    const QJsonObject same = snapshot();
    EXPECT_EQ(same.value("items"), first.value("items"));
    EXPECT_EQ(same.value("root"), first.value("root"));
    EXPECT_NE(same.value("snapshot_id"), first.value("snapshot_id"));
    ASSERT_EQ(item(first, file).value("object_version").toInt(), 1);

    upload(a, random_bytes(9), 'f');
    // Changes the file right after a reply that still showed 5 bytes; a reply served from the
    // earlier bytes would say 5 here.
    EXPECT_EQ(item(snapshot(), file).value("plain_byte_size").toInt(), 9);

    const QString c = create_folder(ann, vault, vault.root, 'c');
    EXPECT_EQ(item(snapshot(), c).value("object_kind").toString(), "folder");

    // A change through the control surface, beside the API's routes.
    ASSERT_TRUE(service().vault_tamper_with(vault.id, QStringLiteral("metadata"), { { "object_id", file } }));
    // The change did not come through an API route, so a snapshot renewed only by the routes would
    // miss it. It is compared with the store itself, since the altered envelope cannot be
    // predicted here.
    EXPECT_EQ(item(snapshot(), file).value("encrypted_metadata"),
        object_state(vault.id, file).value("encrypted_metadata"));
    EXPECT_NE(item(snapshot(), file).value("encrypted_metadata"), item(first, file).value("encrypted_metadata"));

    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", c }, { "object_ids", QJsonArray { c } }, { "delete_now", false } }, vault.id).status, 200);
    EXPECT_TRUE(item(snapshot(), c).value("is_pending_delete").toBool());

    // The trash empties by the clock alone: the item leaves and its tombstone comes.
    clock += 31 * 24 * 3600;
    // 31 days are more than the trash's 30, and more than a sign-in lives as well.
    ann = service().open_session("ann").toUtf8(); // the session ended with the jump
    // No request has changed anything since the last snapshot; the clock alone makes it outdated,
    // so the service has to purge what is due before it decides to use the kept bytes.
    const QJsonObject purged = snapshot();
    EXPECT_TRUE(item(purged, c).isEmpty());
    ASSERT_EQ(purged.value("tombstones").toArray().size(), 1);
    // The folder went from an item to a tombstone in one step, with no reply in which it was both
    // or neither.
    EXPECT_EQ(purged.value("tombstones").toArray().at(0).toObject().value("object_id").toString(), c);
    EXPECT_EQ(purged.value("item_count").toInt(), purged.value("items").toArray().size());

    const std::int64_t generation = service().vault_generation(vault.id);
    // Sent as a string in the reply, while the C++ call gives a number, hence the conversion.
    EXPECT_EQ(snapshot().value("authorization_generation").toString(), QString::number(generation));

    // Another scope and back: each reply lists its own.
    const QJsonObject scoped = snapshot("&scope_object_id=" + a);
    EXPECT_EQ(scoped.value("root").toObject().value("object_id").toString(), a);
    EXPECT_EQ(scoped.value("items").toArray().size(), 1);
    // After a snapshot of another scope, the whole vault's items must come back complete; bytes
    // kept without regard to the scope would give the one item of the folder.
    EXPECT_EQ(snapshot().value("items"), purged.value("items"));
}

// The switch lets a client test receive a snapshot that the store would never produce. It is used
// up by one reply and changes only what is sent, not what is stored.
TEST_F(VaultUploadTest, NextSnapshotSwitchRewritesOneReplyOnce)
{
    const QString first = upload(a, random_bytes(5), 'f').value("object_id").toString();
    const QString second = upload(a, random_bytes(6), 's').value("object_id").toString();
    const QString query = "?snapshot_protocol_version=2&tombstone_protocol_version=1&sync_mutation_protocol_version=2";
    const auto snapshot = [&]() {
        const Answer answer = send("GET", path("sync-snapshot") + query, ann);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        return answer.object();
    };
    // Keeps the order and the repetitions of the reply, since both are part of what is being
    // checked.
    const auto listed = [](const QJsonObject &body) {
        QStringList ids;
        for (const QJsonValue &item : body.value("items").toArray())
            ids.append(item.toObject().value("object_id").toString());
        return ids;
    };
    // Adds the vault's id to each rewrite. The later call arm({}) is therefore a valid, empty
    // rewrite and not a request without a vault.
    const auto arm = [&](const QJsonObject &rewrite) {
        return send("POST", "/__dev/vault/sync/next-snapshot", {}, merged({ { "vault_id", vault.id } }, rewrite));
    };
    const QJsonObject plain = snapshot();
    ASSERT_EQ(listed(plain), QStringList({ a, first, second }));

    // A tombstone for an object that never existed, dated 100 seconds after the snapshot it will
    // appear in.
    const QJsonObject late { { "object_id", "0f0f0f0f-0000-4000-8000-000000000001" }, { "parent_object_id", vault.root },
        { "object_kind", "file" }, { "deleted_at_epoch", plain.value("snapshot_at").toInteger() + 100 } };
    ASSERT_EQ(arm({ { "drop_items", QJsonArray { first } }, { "duplicate_items", QJsonArray { second, a } },
                      { "add_tombstones", QJsonArray { late } } })
                  .status,
        200);
    // Of `a`, `first`, `second` the middle one is dropped and the others are doubled in place,
    // which gives a, a, second, second. The count follows to 4, so the reply agrees with itself
    // although it is wrong.
    const QJsonObject hostile = snapshot();
    EXPECT_EQ(listed(hostile), QStringList({ a, a, second, second }));
    EXPECT_EQ(hostile.value("item_count").toInt(), 4);
    EXPECT_EQ(hostile.value("tombstones").toArray(), QJsonArray { late });
    EXPECT_EQ(hostile.value("tombstone_count").toInt(), 1);
    EXPECT_EQ(hostile.value("root"), plain.value("root"));
    // Once only: the reply after it is the store's again.
    const QJsonObject again = snapshot();
    // Items and counts are back to 3 and 0, so the rewrite did not reach the stored state or the
    // kept reply bytes.
    EXPECT_EQ(listed(again), listed(plain));
    EXPECT_EQ(again.value("item_count").toInt(), 3);
    EXPECT_EQ(again.value("tombstone_count").toInt(), 0);

    // "set" wins, counts included; counts it does not name still follow the arrays.
    ASSERT_EQ(arm({ { "set", QJsonObject { { "item_count", 99 }, { "snapshot_at", 5 }, { "items", QJsonArray {} } } } }).status, 200);
    const QJsonObject lying = snapshot();
    // The count says 99 while the list is empty: a value named in "set" is sent as it is. The
    // tombstone count was not named and stays at 0.
    EXPECT_EQ(lying.value("item_count").toInt(), 99);
    EXPECT_EQ(lying.value("snapshot_at").toInteger(), 5);
    EXPECT_TRUE(lying.value("items").toArray().isEmpty());
    EXPECT_EQ(lying.value("tombstone_count").toInt(), 0);
    ASSERT_EQ(arm({ { "set", QJsonObject { { "tombstones", QJsonArray { late, late } } } } }).status, 200);
    // Here only the array is set, with the same tombstone twice; its count was not named and so
    // follows the array to 2.
    EXPECT_EQ(snapshot().value("tombstone_count").toInt(), 2);

    // A later switch replaces an armed one; an empty one rewrites nothing.
    ASSERT_EQ(arm({ { "drop_items", QJsonArray { first } } }).status, 200);
    ASSERT_EQ(arm({ { "drop_items", QJsonArray { second } } }).status, 200);
    // Only `second` is missing. Had the two rewrites been joined, `first` would be missing as
    // well.
    EXPECT_EQ(listed(snapshot()), QStringList({ a, first }));
    // An empty rewrite is accepted, and the reply after it equals the plain one.
    ASSERT_EQ(arm({}).status, 200);
    EXPECT_EQ(listed(snapshot()), listed(plain));

    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } refused[] = {
        { "an unknown vault", { { "vault_id", "0f0f0f0f-0000-4000-8000-00000000ffff" } }, 404, "not_found" },
        { "no vault", { { "drop_items", QJsonArray { first } } }, 400, "invalid_request" },
        { "a vault id that is no text", { { "vault_id", 7 } }, 400, "invalid_request" },
        { "an unknown key", { { "vault_id", vault.id }, { "drop", QJsonArray { first } } }, 400, "invalid_request" },
        { "set that is no object", { { "vault_id", vault.id }, { "set", QJsonArray {} } }, 400, "invalid_request" },
        { "ids that are no list", { { "vault_id", vault.id }, { "drop_items", first } }, 400, "invalid_request" },
        { "an id that is no text", { { "vault_id", vault.id }, { "duplicate_items", QJsonArray { 1 } } }, 400, "invalid_request" },
        { "an empty id", { { "vault_id", vault.id }, { "drop_items", QJsonArray { "" } } }, 400, "invalid_request" },
        { "a tombstone that is no object", { { "vault_id", vault.id }, { "add_tombstones", QJsonArray { first } } }, 400,
            "invalid_request" },
        { "tombstones that are no list", { { "vault_id", vault.id }, { "add_tombstones", late } }, 400, "invalid_request" },
    };
    for (const auto &c : refused) {
        const Answer answer = send("POST", "/__dev/vault/sync/next-snapshot", {}, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.error(), c.code) << c.name;
    }
    // Sends a body that is valid JSON but not an object, which the table's rows cannot express.
    EXPECT_EQ(send("POST", "/__dev/vault/sync/next-snapshot", {}, std::nullopt, Options {}, "[1]").status, 400);
    EXPECT_EQ(send("GET", "/__dev/vault/sync/next-snapshot", {}).status, 405);
    // Nothing refused was armed.
    EXPECT_EQ(listed(snapshot()), listed(plain));

    // The C++ call arms the same rewrite.
    ASSERT_TRUE(service().vault_sync_next_snapshot(vault.id, { { "duplicate_items", QJsonArray { a } } }));
    // One duplicate through the C++ call: `a` appears twice and the rest stays. The two calls
    // after this one fail for an unknown vault and for a "set" that is no object, as they do over
    // HTTP.
    EXPECT_EQ(listed(snapshot()), QStringList({ a, a, first, second }));
    EXPECT_FALSE(service().vault_sync_next_snapshot("0f0f0f0f-0000-4000-8000-00000000ffff", {}));
    EXPECT_FALSE(service().vault_sync_next_snapshot(vault.id, { { "set", 1 } }));
}

// The vault API's replies are made on a request worker while the service's thread moves the
// bytes and the block store's threads take the bodies, all on one state: uploads from many
// connections at once each land whole, and the log keeps every request.
TEST_F(VaultUploadTest, UploadsOnManyConnectionsAtOnceEachLandWhole)
{
    // 6 clients with 10 files each give 60 uploads, and the totals at the end are all derived from
    // these two numbers.
    constexpr int kClients = 6;
    constexpr int kFiles = 10;
    constexpr qint64 kSize = 4096;
    Options options;
    // Read once, before the threads start, and shared by their requests; uploads do not change it,
    // or the later calls would be refused as stale.
    options.generation = generation_of(vault.id);
    const QUrl base = host.base_url();
    // Taken before the load so that the last check can see the worker's time grow; it shows that
    // the replies were really made on that worker.
    const double worker_cpu_before = service().request_worker_cpu_seconds();
    // One list for each client. A thread appends only to its own, so no lock is needed, and the
    // test reads them after the threads were waited for.
    std::array<QStringList, kClients> landed;
    std::vector<std::unique_ptr<QThread>> clients;
    for (int c = 0; c < kClients; ++c) {
        // The counter `c` is captured by value because the loop goes on while the thread runs; the
        // rest is by reference and must outlive the threads, which the waiting below ensures.
        clients.emplace_back(QThread::create([&, c] {
            // Made inside the thread, since a network manager has to be used in the thread it
            // belongs to. Each client thus has connections of its own.
            QNetworkAccessManager nam;
            const auto call = [&](const char *route, const QJsonObject &body) {
                return vault_request(nam, base, "POST", path(route), ann, body, options);
            };
            for (int f = 0; f < kFiles; ++f) {
                // A different name for each file: '!' is 33, so the seeds run from 33 to 33 + 59 =
                // 92. Two clients with the same name would compete for it, which is not what this
                // test is about.
                const char seed = static_cast<char>('!' + c * kFiles + f);
                const Answer prepared = call("prepare-upload", { { "files", QJsonArray { file_entry(a, kSize, seed) } } });
                // An ASSERT here ends this client's function only. The failure is recorded, and
                // the client's list then stays short, which the size check below reports as well.
                ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
                const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
                const QString session = prepared.object().value("upload_prepare_token").toString();
                const QJsonObject block = plan_blocks(kSize).at(0).toObject();
                // PUTs go to the block store's own listener while the other calls go to the API,
                // so the threads use both at once on one state.
                ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(random_bytes(kSize), 0, kSize)).status, 200);
                const Answer completed = call("complete-upload", { { "object_id", file.value("object_id") },
                    { "upload_prepare_token", session }, { "blocks", QJsonArray { one_block(block) } } });
                ASSERT_EQ(completed.status, 200) << completed.raw.toStdString();
                const Answer finalized = call("finalize-upload", { { "object_id", file.value("object_id") },
                    { "upload_prepare_token", session }, { "expected_metadata_generation", 1 },
                    { "encrypted_metadata", envelope(2, seed) }, { "encrypted_file_format", v1_format(seed) } });
                ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();
                landed[c].append(file.value("object_id").toString());
            }
        }));
        clients.back()->start();
    }
    // Meanwhile the log and the state are read as tests read them, under the same lock.
    const QDeadlineTimer deadline(120000);
    // The number of logged requests seen last; it may stand still between two looks but must not
    // fall, or an entry would have been lost.
    qsizetype logged = 0;
    while (!std::all_of(clients.begin(), clients.end(), [](const auto &client) { return client->isFinished(); })) {
        // A client that hangs ends the test after two minutes instead of blocking the run.
        ASSERT_FALSE(deadline.hasExpired());
        const qsizetype now = service().requests().size();
        EXPECT_GE(now, logged);
        logged = now;
        EXPECT_FALSE(service().vault_state(vault.id).isEmpty());
    }
    // isFinished has been seen for each thread; the wait makes sure it has ended before its list
    // is read and the thread object destroyed.
    for (const auto &client : clients)
        ASSERT_TRUE(client->wait(deadline));

    QSet<QString> ids;
    for (const QStringList &files : landed) {
        // Must hold before the ids are gathered: a client that stopped early would otherwise show
        // only as a total that is too small.
        ASSERT_EQ(files.size(), kFiles);
        for (const QString &id : files) {
            ids.insert(id);
            // Each upload is looked up in the state and must be at generation 2 with 4096 + 16 =
            // 4112 stored bytes, as if it had been the only one.
            const QJsonObject stored = object_state(vault.id, id);
            EXPECT_EQ(stored.value("type").toString(), "file") << id.toStdString();
            EXPECT_EQ(stored.value("metadata_generation").toInt(), 2) << id.toStdString();
            EXPECT_EQ(stored.value("revisions").toArray().at(0).toObject().value("stored_byte_size").toInteger(), kSize + 16);
        }
    }
    // A set, so two uploads that were given the same object id would count once and bring the
    // total below 60.
    EXPECT_EQ(ids.size(), kClients * kFiles);
    // Each file takes one call of each route, so the log must hold exactly 60 for every one of the
    // three; a request lost or logged twice under load would change a count.
    for (const char *route : { "prepare-upload", "complete-upload", "finalize-upload" })
        EXPECT_EQ(service().requests_to(path(route)).size(), kClients * kFiles) << route;
    EXPECT_GT(service().request_worker_cpu_seconds(), worker_cpu_before);
}

} // namespace dev_service_vault_upload_test
} // namespace vorlen::devservice
