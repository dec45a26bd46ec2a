// Upload sessions, prepared downloads, the public intake and the sender note: the bodies and
// reply readers as tables, and the calls against the devservice over real sockets with canned
// replies (paths, headers, fixed sentences, nothing kept from a refused reply).

#include "core/logger.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "devservice/core/dev_service_host.h"

#include "desktop_client/vault/vault_download_auth.h"
#include "support/qt_gtest_printers.h"
#include "support/vault_devservice_seed.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_client_transfers_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Invalid JSON is not reported here: fromJson then gives a null document, whose object() is empty,
// and so does a text whose top level is an array. A typo in an expected literal therefore turns
// into an empty object, so compare against a body that is known to hold keys.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// The size counts decoded bytes, not characters. 1160 and 1159 bytes both encode to 1548
// characters and differ just in their padding, so a reader that looked at the text length alone
// could not tell the two sizes apart.
QString b64_of_size(int size, char fill = 'k')
{
    return QString::fromLatin1(QByteArray(size, fill).toBase64());
}

// Filled by position, so a change in the order of the descriptor's fields changes what the numbers
// mean here. The sizes are fixed at 10 plain and 26 cipher bytes; the bodies below repeat both
// numbers literally.
VaultUploadBlockDescriptor block(int index, const QString &guid)
{
    return {index, guid, 10, 26, QStringLiteral("application/octet-stream")};
}

TEST(VaultUploadBodies, PrepareFinalizeAndBlocksCarryExactlyTheirKeys)
{
    // A request with nothing set must give an object without keys: an empty token, file list or
    // folder list is left out instead of being sent as an empty value.
    VaultPrepareUploadRequest empty;
    EXPECT_EQ(prepare_upload_to_json(empty), QJsonObject());
    // The token travels byte for byte, blanks included. The folder ids further down are trimmed,
    // so the two must not be run through one common helper.
    empty.upload_prepare_token = QStringLiteral(" t ");
    EXPECT_EQ(prepare_upload_to_json(empty), parse(R"({"upload_prepare_token":" t "})"));

    VaultPrepareUploadRequest folders;
    // Each row gives both parent fields and the one key that may come out. A parent object id wins
    // over a parent directory id; one made of blanks counts as absent, so the second row falls
    // through to "c"; with neither, no parent key is written and key is null.
    const struct
    {
        QString parent_object_id;
        QString parent_client_directory_id;
        const char *key;
        QString value;
    } parents[] = {
        {QStringLiteral(" p "), QStringLiteral("c"), "parent_object_id", QStringLiteral("p")},
        {QStringLiteral("   "), QStringLiteral(" c "), "parent_client_directory_id",
         QStringLiteral("c")},
        {QString(), QString(), nullptr, QString()},
    };
    for (const auto &p : parents) {
        VaultPrepareUploadDirectory d;
        d.client_directory_id = QStringLiteral(" d ");
        d.client_object_id = QStringLiteral(" o ");
        d.parent_object_id = p.parent_object_id;
        d.parent_client_directory_id = p.parent_client_directory_id;
        folders.directories.push_back(d);
    }
    const QJsonObject body = prepare_upload_to_json(folders);
    // Just folders were filled in, so the key for files has to be missing altogether, not present
    // with an empty array.
    EXPECT_FALSE(body.contains(QStringLiteral("files")));
    const QJsonArray written = body.value(QStringLiteral("directories")).toArray();
    // Fatal on purpose: the loop uses the same index for the written array and for the parents
    // table, and a longer array would read past the table's three rows.
    ASSERT_EQ(written.size(), 3);
    for (qsizetype i = 0; i < written.size(); ++i) {
        const QJsonObject d = written[i].toObject();
        SCOPED_TRACE(i);
        EXPECT_EQ(d.value(QStringLiteral("client_directory_id")).toString(), QStringLiteral("d"));
        EXPECT_EQ(d.value(QStringLiteral("client_object_id")).toString(), QStringLiteral("o"));
        // The count catches a second parent key. The first row supplies both parents, so writing
        // both would give 8 keys, while the lookup of parent_object_id below would still succeed.
        EXPECT_EQ(d.size(), parents[i].key ? 7 : 6);
        if (parents[i].key) {
            EXPECT_EQ(d.value(QLatin1String(parents[i].key)).toString(), parents[i].value);
        }
    }

    // An empty guid drops the blob_guid key from the descriptor, as for block 0, while the index,
    // the sizes and the content type stay. Whole objects are compared, so an added key fails here
    // as well.
    EXPECT_EQ(upload_blocks_to_json({block(0, QString()), block(1, QStringLiteral("part-1"))}),
              QJsonArray({parse(R"({"block_index":0,"plain_byte_size":10,"cipher_byte_size":26,
                                   "content_type":"application/octet-stream"})"),
                          parse(R"({"block_index":1,"blob_guid":"part-1","plain_byte_size":10,
                                   "cipher_byte_size":26,"content_type":"application/octet-stream"})")}));

    // The object id keeps its blanks in the finalize body, and both nested objects are written
    // even though the metadata was left at its defaults.
    VaultFinalizeUploadRequest finalize;
    finalize.object_id = QStringLiteral(" o ");
    finalize.expected_metadata_generation = 2;
    finalize.encrypted_file_format.format_id = QStringLiteral("f");
    finalize.encrypted_file_format.format_version = 7;
    // The two flags set here are local knowledge about how a format was read. Neither reaches the
    // body: version 7 is written although it is marked as not valid, and the legacy nonce flag
    // adds no key to the five compared below.
    finalize.encrypted_file_format.format_version_valid = false;
    finalize.encrypted_file_format.has_legacy_file_base_nonce = true;
    const QJsonObject f = finalize_upload_to_json(finalize);
    // QJsonObject returns its keys sorted, so the expected list has to stay in alphabetical order
    // whatever order the writer inserts them in. There is no token key, because the request's
    // token is empty.
    EXPECT_EQ(f.keys(), (QStringList{QStringLiteral("encrypted_file_format"),
                                     QStringLiteral("encrypted_metadata"),
                                     QStringLiteral("expected_metadata_generation"),
                                     QStringLiteral("object_id")}));
    EXPECT_EQ(f.value(QStringLiteral("object_id")).toString(), QStringLiteral(" o "));
    EXPECT_EQ(f.value(QStringLiteral("encrypted_file_format")).toObject(),
              parse(R"({"format_id":"f","format_version":7,"chunk_nonce_scheme":"",
                       "manifest_auth_algorithm":"","manifest_auth_tag_b64":""})"));
    // Untouched metadata still writes its full set of ten keys, so the receiver sees empty values
    // and not gaps.
    EXPECT_EQ(f.value(QStringLiteral("encrypted_metadata")).toObject().size(), 10);
}

TEST(VaultUploadReaders, TargetsIndexesAndFormatsReadLeniently)
{
    // A whole number in block_index decides; without one the index is taken from a guid of the
    // form part-N, trimmed but case-sensitive; failing both it is -1. So 2.5 is passed over and
    // part-4 gives 4, while 3 beats part-9. The method is trimmed too, and a blank or missing one
    // becomes PUT.
    const struct
    {
        const char *json;
        int block_index;
        QString method;
        std::size_t headers;
    } targets[] = {
        {R"({"blob_guid":"part-7"})", 7, QStringLiteral("PUT"), 0},
        {R"({"blob_guid":" part-7 "})", 7, QStringLiteral("PUT"), 0},
        {R"({"blob_guid":"Part-7"})", -1, QStringLiteral("PUT"), 0},
        {R"({"blob_guid":"part-x"})", -1, QStringLiteral("PUT"), 0},
        {R"({"blob_guid":"part-9","block_index":3,"method":"  "})", 3, QStringLiteral("PUT"), 0},
        {R"({"block_index":2.5,"blob_guid":"part-4","method":" POST "})", 4,
         QStringLiteral("POST"), 0},
        {R"({"block_index":1,"required_headers":{"b":"2","a":1}})", 1, QStringLiteral("PUT"), 2},
        {R"({"block_index":1,"required_headers":[]})", 1, QStringLiteral("PUT"), 0},
    };
    for (const auto &t : targets) {
        SCOPED_TRACE(t.json);
        // The bare 5 next to the object is there to be skipped. An entry that is not an object
        // must neither produce a target nor make the whole list fail.
        const auto read = upload_targets_from_json(QJsonArray{parse(t.json), 5});
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].block_index, t.block_index);
        EXPECT_EQ(read[0].method, t.method);
        EXPECT_EQ(read[0].required_headers.size(), t.headers);
    }
    // A header whose value is not a string keeps its name and gets an empty value, so "a":1 does
    // not vanish from the list. The lifetime is more forgiving and accepts the text "3600" as a
    // number.
    const auto headers = upload_targets_from_json(
        QJsonArray{parse(R"({"required_headers":{"b":"2","a":1},"expires_in_seconds":"3600",
                            "url":"https://blocks.example/b/1"})")});
    // Sorted in a copy, so the comparison does not depend on the order in which the reader
    // collects the headers.
    auto pairs = headers[0].required_headers;
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::pair<QString, QString>>{
                         {QStringLiteral("a"), QString()}, {QStringLiteral("b"), QStringLiteral("2")}}));
    EXPECT_EQ(headers[0].expires_in_seconds, 3600);
    EXPECT_EQ(headers[0].url, QUrl(QStringLiteral("https://blocks.example/b/1")));

    VaultRefreshUploadResult refreshed;
    // Entries that are not whole numbers become 0 and are not dropped, so the list keeps its
    // length: [1,"2",3.5] reads as 1, 0, 0. Code that uses these indexes has to reckon with such a
    // 0. An empty metadata object counts as no metadata.
    fill_refresh_upload_from_json(refreshed, parse(R"({"remaining_block_indexes":[1,"2",3.5],
        "skipped_completed_block_indexes":[0],"encrypted_metadata":{}})"));
    EXPECT_EQ(refreshed.remaining_block_indexes, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(refreshed.skipped_completed_block_indexes, (std::vector<int>{0}));
    EXPECT_FALSE(refreshed.has_encrypted_metadata);

    // A version must be a JSON number with a whole value that fits the int: 1.0 passes, the text
    // "1" does not. 4294967296 is 2 to the power 32, which plain truncation would also turn into
    // 0, so the valid flag is what shows that it was refused.
    const struct
    {
        const char *json;
        int version;
        bool valid;
    } formats[] = {
        {R"({"encrypted_file_format":{"format_version":1.0}})", 1, true},
        {R"({"encrypted_file_format":{"format_version":"1"}})", 0, false},
        {R"({"encrypted_file_format":{"format_version":4294967296}})", 0, false},
        {R"({})", 0, false},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.json);
        VaultFinalizeUploadResult r;
        fill_finalize_upload_from_json(r, parse(f.json));
        EXPECT_EQ(r.encrypted_file_format.format_version, f.version);
        EXPECT_EQ(r.encrypted_file_format.format_version_valid, f.valid);
    }
    // Flags are read strictly: the JSON value true counts, the string "true" does not. A reply
    // with the wrong type therefore leaves the file marked as not ready.
    VaultFinalizeUploadResult repeated;
    fill_finalize_upload_from_json(repeated, parse(R"({"idempotent":true,"ready_for_download":"true"})"));
    EXPECT_TRUE(repeated.idempotent);
    EXPECT_FALSE(repeated.ready_for_download);
}

TEST(VaultUploadReaders, FolderCheckRefusesACreatedFolderUnderAnotherId)
{
    // The two lists run in parallel: ids[i] is the folder's id on the client and proposed[i] the
    // object id offered for it. An empty proposal, as for d2, means there is nothing to compare
    // the reply with.
    const std::vector<QString> ids{QStringLiteral("d1"), QStringLiteral("d2")};
    const std::vector<QString> proposed{QStringLiteral("o1"), QString()};
    // A reply is refused in one combination: the folder was requested with a proposed id, the
    // reply says created with a real JSON true, and the object id differs after trimming. Existing
    // folders may come back under their own id, and an unknown folder such as d9 is not checked.
    const struct
    {
        const char *name;
        QByteArray directories;
        bool ok;
    } cases[] = {
        {"created under the proposed id", R"([{"client_directory_id":" d1 ","object_id":" o1 ","created":true}])", true},
        {"created under another id", R"([{"client_directory_id":"d1","object_id":"x","created":true}])", false},
        {"an existing folder keeps its id", R"([{"client_directory_id":"d1","object_id":"x","created":false}])", true},
        {"created as a string counts as not created", R"([{"client_directory_id":"d1","object_id":"x","created":"true"}])", true},
        {"no proposed id", R"([{"client_directory_id":"d2","object_id":"x","created":true}])", true},
        {"no requested counterpart", R"([7,{"client_directory_id":"d9","object_id":"x","created":true}])", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's folder list is set into an otherwise complete reply, so a refusal can come
        // just from the folders. The block count is sent as text to show how it is read.
        const QByteArray body = R"({"vault_id":"v","upload_prepare_token":"t","directories":)"
            + c.directories + R"(,"files":[{"object_id":"f","block_count":"2"}]})";
        // The arguments stand for a plain 200 without network error or network text. The last two
        // are the sentences for a general failure and for a folder mismatch, which lets the intake
        // use the same check with its own wording.
        const VaultPrepareUploadResult r = prepare_upload_result_from_reply(
            200, 0, QString(), body, ids, proposed, QStringLiteral("fallback"),
            QStringLiteral("mismatch"));
        EXPECT_EQ(r.ok, c.ok);
        // Token and folders survive a mismatch while the files are dropped, so a caller that
        // overlooks ok still finds no file to upload. In the last case the stray 7 is skipped,
        // which leaves one folder there as well.
        EXPECT_EQ(r.upload_prepare_token, QStringLiteral("t"));
        EXPECT_EQ(r.directories.size(), 1u);
        ASSERT_EQ(r.files.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(r.error, c.ok ? QString() : QStringLiteral("mismatch"));
        if (c.ok) {
            // The text "2" is not taken as a number here, so the count falls back to 0, unlike
            // expires_in_seconds in the target reader.
            EXPECT_EQ(r.files[0].block_count, 0);
        }
    }
}

TEST(VaultDownloadBodies, RequestClampsAndSendsExpectationsOnlyWhenFlagged)
{
    VaultPrepareDownloadRequest r;
    // The object id goes out with its blanks, and an untouched request asks from block 0 for at
    // most 25 blocks.
    r.object_id = QStringLiteral(" o ");
    EXPECT_EQ(prepare_download_to_json(r),
              parse(R"({"object_id":" o ","start_block_index":0,"max_blocks":25})"));
    // Out-of-range paging values are pulled to the nearest usable ones: a start of -5 becomes 0
    // and a page of 0 blocks becomes 1. The version 4 must not be sent, because its flag is not
    // set, and a scope of blanks is left out.
    r.start_block_index = -5;
    r.max_blocks = 0;
    r.scope_object_id = QStringLiteral("   ");
    r.expected_object_version = 4;
    EXPECT_EQ(prepare_download_to_json(r),
              parse(R"({"object_id":" o ","start_block_index":0,"max_blocks":1})"));
    r.scope_object_id = QStringLiteral(" s ");
    // The flag decides, not the value: with it set even version 0 is written. Leaving out zeros
    // would silently drop an expectation that the caller asked for.
    r.has_expected_object_version = true;
    r.expected_object_version = 0;
    r.has_expected_encrypted_file_format = true;
    r.expected_encrypted_file_format.format_id = QStringLiteral("f");
    const QJsonObject body = prepare_download_to_json(r);
    EXPECT_EQ(body.value(QStringLiteral("scope_object_id")).toString(), QStringLiteral("s"));
    EXPECT_EQ(body.value(QStringLiteral("expected_object_version")), QJsonValue(0));
    EXPECT_EQ(body.value(QStringLiteral("expected_encrypted_file_format")).toObject().size(), 5);

    // An object version has to be a whole JSON number from 1 up to the int maximum. The rows miss
    // that by one each: 0 is too small, 2.5 has a fraction, "3" is text, 2147483648 is one above
    // 2147483647, and the last has no version.
    const char *bad_versions[] = {R"({"object_version":0,"vault_id":"v"})",
                                  R"({"object_version":2.5,"vault_id":"v"})",
                                  R"({"object_version":"3","vault_id":"v"})",
                                  R"({"object_version":2147483648,"vault_id":"v"})",
                                  R"({"vault_id":"v"})"};
    for (const char *json : bad_versions) {
        SCOPED_TRACE(json);
        const VaultPrepareDownloadResult page = parse_prepared_download_response(json, 200, 0, {});
        EXPECT_FALSE(page.ok);
        // The status stays at what the service sent, so a caller must go by ok and not by a status
        // of 200. The vault id from the same body is withheld from the result.
        EXPECT_EQ(page.http_status, 200);
        EXPECT_EQ(page.error, QStringLiteral("Vault download response has an invalid object version."));
        EXPECT_TRUE(page.vault_id.isEmpty());
    }
    // The next index moves on by the entries received, not by those kept: start "10" reads as 10,
    // the array holds three entries, so it is 13, although the bare 5 is dropped and two blocks
    // remain. As 13 is below the count of 20, more blocks are to come.
    const VaultPrepareDownloadResult page = parse_prepared_download_response(
        R"({"object_version":1.0,"start_block_index":"10","block_count":20,"blocks":[{},5,{}]})", 200,
        0, {});
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.object_version, 1);
    EXPECT_EQ(page.next_block_index, 13);
    EXPECT_TRUE(page.has_more_blocks);
    EXPECT_EQ(page.blocks.size(), 2u);
    // An empty object gets the general sentence and not the one about the version, which needs a
    // reply with some content, such as the vault id in the last bad row above.
    const VaultPrepareDownloadResult empty = parse_prepared_download_response("{}", 200, 0, {});
    EXPECT_EQ(empty.error, QStringLiteral("Could not prepare Vault download."));
    // With no status and a network error set, the text of the network layer is passed through as
    // it is. The public intake calls use a sentence of their own for this instead.
    const VaultPrepareDownloadResult network
        = parse_prepared_download_response({}, 0, 1, QStringLiteral("Connection refused"));
    EXPECT_EQ(network.error, QStringLiteral("Connection refused"));
}

TEST(VaultIntakeBodies, TokenWinsBothFolderParentsTravelAndNoSearchIndex)
{
    // The prepare token wins whenever it is not empty, even if it holds just blanks, and it is
    // sent untrimmed. The human verification value is used when there is no token; it is trimmed,
    // and blanks alone count as none, so the last row sends neither key.
    const struct
    {
        QString token;
        QString human;
        const char *key;
        QString value;
    } auths[] = {
        {QStringLiteral("tok"), QStringLiteral("hv"), "upload_prepare_token", QStringLiteral("tok")},
        {QString(), QStringLiteral(" hv "), "cf-turnstile-response", QStringLiteral("hv")},
        {QStringLiteral("  "), QStringLiteral("hv"), "upload_prepare_token", QStringLiteral("  ")},
        {QString(), QStringLiteral("  "), nullptr, QString()},
    };
    for (const auto &a : auths) {
        SCOPED_TRACE(a.key ? a.key : "none");
        VaultIntakePrepareUploadRequest r;
        r.upload_prepare_token = a.token;
        r.human_verification_token = a.human;
        r.sender_note = QStringLiteral(" hello ");
        // Optional texts are trimmed before it is decided whether to send them. The note therefore
        // arrives as "hello", and a code of two blanks leaves no access_code key.
        r.access_code = QStringLiteral("  ");
        const QJsonObject body = intake_prepare_upload_to_json(r);
        EXPECT_EQ(body.value(QStringLiteral("sender_note")).toString(), QStringLiteral("hello"));
        EXPECT_FALSE(body.contains(QStringLiteral("access_code")));
        // The two bools add up to an int, so a body that carried both proofs would give 2 and fail
        // in every row.
        EXPECT_EQ(body.contains(QStringLiteral("upload_prepare_token"))
                      + body.contains(QStringLiteral("cf-turnstile-response")),
                  a.key ? 1 : 0);
        if (a.key) {
            EXPECT_EQ(body.value(QLatin1String(a.key)).toString(), a.value);
        }
    }
    // Unlike the member's upload, where one parent key is chosen, an intake folder sends both
    // parents when both are set, each of them trimmed.
    VaultIntakePrepareUploadRequest r;
    VaultIntakePrepareUploadDirectory d;
    d.client_directory_id = QStringLiteral("d");
    d.parent_client_directory_id = QStringLiteral(" c ");
    d.parent_object_id = QStringLiteral(" p ");
    r.directories.push_back(d);
    VaultIntakePrepareUploadFile f;
    // 1160 bytes is also the length that the sender note's reader demands of a wrapped key. The
    // body writer has to pass the text on unchanged, which the comparison below checks.
    f.sealed_file_key_b64 = b64_of_size(1160);
    f.parent_client_directory_id = QStringLiteral("d");
    f.blocks = {block(0, QStringLiteral("part-0"))};
    r.files.push_back(f);
    const QJsonObject body = intake_prepare_upload_to_json(r);
    const QJsonObject folder = body.value(QStringLiteral("directories")).toArray()[0].toObject();
    EXPECT_EQ(folder.value(QStringLiteral("parent_client_directory_id")).toString(), QStringLiteral("c"));
    EXPECT_EQ(folder.value(QStringLiteral("parent_object_id")).toString(), QStringLiteral("p"));
    EXPECT_FALSE(folder.contains(QStringLiteral("search_index")));
    const QJsonObject file = body.value(QStringLiteral("files")).toArray()[0].toObject();
    // An intake file carries its key under sealed_file_key_b64, and it has neither the member's
    // wrapped key nor a search index. A change that shares the member's file writer would bring
    // both keys back and fail here.
    EXPECT_FALSE(file.contains(QStringLiteral("search_index")));
    EXPECT_FALSE(file.contains(QStringLiteral("wrapped_file_key_b64")));
    EXPECT_EQ(file.value(QStringLiteral("sealed_file_key_b64")).toString(), f.sealed_file_key_b64);
    EXPECT_EQ(file.value(QStringLiteral("parent_client_directory_id")).toString(), QStringLiteral("d"));

    // The token can sit in the nested finalize part or on the intake request itself. The nested
    // one is used while the outer one is empty; once both are set, "outer" replaces "inner".
    VaultIntakeFinalizeUploadRequest fin;
    fin.finalize.upload_prepare_token = QStringLiteral("inner");
    EXPECT_EQ(intake_finalize_upload_to_json(fin).value(QStringLiteral("upload_prepare_token")),
              QJsonValue(QStringLiteral("inner")));
    EXPECT_FALSE(intake_finalize_upload_to_json(fin).contains(QStringLiteral("encrypted_sender_note")));
    fin.upload_prepare_token = QStringLiteral("outer");
    // Presence of the optional decides, not its content: a default-made envelope is still written
    // with all eight keys, whereas without one the key is missing.
    fin.encrypted_sender_note = VaultIntakeSenderNoteEnvelope{};
    const QJsonObject finalized = intake_finalize_upload_to_json(fin);
    EXPECT_EQ(finalized.value(QStringLiteral("upload_prepare_token")), QJsonValue(QStringLiteral("outer")));
    EXPECT_EQ(finalized.value(QStringLiteral("encrypted_sender_note")).toObject().size(), 8);

    // The blocks key stays in the body as an empty array, while an empty prepare token is left
    // out. The access code is trimmed and the object id is not.
    VaultIntakeRefreshUploadRequest refresh;
    refresh.object_id = QStringLiteral(" o ");
    refresh.access_code = QStringLiteral(" 1234 ");
    EXPECT_EQ(intake_refresh_upload_to_json(refresh),
              parse(R"({"object_id":" o ","blocks":[],"access_code":"1234"})"));
}

TEST(VaultIntakeReaders, ChallengeStatusAndManifestFollowTheirRules)
{
    // A poll counts as verified when the status is exactly "verified" or the flag is true, so a
    // false flag does not undo the status, and "Verified" with a capital is not enough. Among the
    // failures 429 reads as network_error, 503 as server_error, and a 404 or a 200 without a
    // status as unknown.
    const struct
    {
        int status;
        QByteArray body;
        bool ok;
        QString state;
        bool verified;
    } polls[] = {
        {200, R"({"status":"verified","verified":false})", true, QStringLiteral("verified"), true},
        {200, R"({"status":"Verified"})", true, QStringLiteral("Verified"), false},
        {200, R"({"status":"pending","verified":true})", true, QStringLiteral("pending"), true},
        {429, R"({"error":"rate_limited"})", false, QStringLiteral("network_error"), false},
        {503, "", false, QStringLiteral("server_error"), false},
        {404, R"({"error":"not_found"})", false, QStringLiteral("unknown"), false},
        {200, "{}", false, QStringLiteral("unknown"), false},
    };
    for (const auto &p : polls) {
        SCOPED_TRACE(p.status);
        VaultReplyParts reply;
        reply.http_status = p.status;
        reply.body = p.body;
        const auto r = intake_challenge_status_from_reply(reply);
        EXPECT_EQ(r.ok, p.ok);
        EXPECT_EQ(r.status, p.state);
        EXPECT_EQ(r.verified, p.verified);
        // Ties the two fields together: an error text is present exactly when ok is false, so a
        // caller may test either one.
        EXPECT_EQ(r.error.isEmpty(), p.ok);
    }
    // A poll that got no reply at all ends in the same state as the 429 above, so code that goes
    // by the status alone treats both alike.
    VaultReplyParts transport;
    transport.network_error = 1;
    transport.network_text = QStringLiteral("Connection refused");
    EXPECT_EQ(intake_challenge_status_from_reply(transport).status, QStringLiteral("network_error"));

    // The base has a path of its own, which shows the resolving: an address that starts with a
    // slash replaces /api/ and keeps host and port, and a full address replaces everything. A
    // blank or missing one must stay an empty QUrl, because resolving an empty reference would
    // give back the base itself.
    const QUrl base(QStringLiteral("http://127.0.0.1:8123/api/"));
    const struct
    {
        const char *json;
        QUrl url;
    } challenges[] = {
        {R"({"challenge_url":"/__dev/vault/intake/check/c1"})",
         QUrl(QStringLiteral("http://127.0.0.1:8123/__dev/vault/intake/check/c1"))},
        {R"({"challenge_url":"https://verify.example/c"})", QUrl(QStringLiteral("https://verify.example/c"))},
        {R"({"challenge_url":"  "})", QUrl()},
        {R"({"challenge_id":"c"})", QUrl()},
    };
    for (const auto &c : challenges) {
        SCOPED_TRACE(c.json);
        VaultIntakeVerificationChallengeResult r;
        fill_intake_challenge_from_json(r, parse(c.json), base);
        EXPECT_EQ(r.challenge_url, c.url);
    }

    // A manifest without key or settings still reads: the missing parts take their defaults, here
    // algorithm 0 and default settings, instead of failing the whole reply.
    const VaultIntakeManifest bare = intake_manifest_from_json(parse(R"({"vault_id":"v"})"));
    EXPECT_EQ(bare.vault_id, QStringLiteral("v"));
    EXPECT_EQ(bare.vault_intake_key_algorithm, 0);
    EXPECT_EQ(bare.settings, VaultIntakeSettings());
    const VaultIntakeManifest loaded = intake_manifest_from_json(parse(R"({"vault_id":"v","name":" In ",
        "vault_intake_public_key_b64":"cGs=","vault_intake_key_algorithm":"2",
        "vault_intake_settings":{"require_access_code":true,"access_code_configured":true}})"));
    // The writer does not mirror the service's key names: the settings arrive as
    // vault_intake_settings and are written as settings. Renaming either side alone breaks the
    // round trip checked below.
    const QJsonObject written = vault_intake_manifest_to_json(loaded);
    EXPECT_EQ(written.size(), 6);
    EXPECT_TRUE(written.contains(QStringLiteral("settings")));
    EXPECT_FALSE(written.contains(QStringLiteral("vault_intake_settings")));
    // The window reads back what the agent wrote.
    const auto decoded = vault_intake_manifest_from_json(written);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, loaded);
}

// Eight keys with the exact lengths the reader wants: a 12-byte nonce, a 1160-byte wrapped key and
// 16 bytes of ciphertext. The tests start from this object and spoil one thing at a time, so an
// added or removed key here changes what the refusal cases prove.
QJsonObject valid_note()
{
    return QJsonObject{
        {QStringLiteral("ciphertext_b64"), b64_of_size(16)},
        {QStringLiteral("nonce_b64"), b64_of_size(12)},
        {QStringLiteral("key_version"), 1},
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("aead_algorithm"), 1},
        {QStringLiteral("wrapped_key_b64"), b64_of_size(1160)},
        {QStringLiteral("wrap_algorithm"), 3},
        {QStringLiteral("recipient_key_version"), 7},
    };
}

TEST(VaultIntakeSenderNote, RepliesMustNameTheRequestAndHoldAnExactEnvelope)
{
    // One key too many is enough to refuse the envelope, even though the other eight are right:
    // the reader checks the exact set of keys and not just the ones it needs.
    QJsonObject ninth = valid_note();
    ninth.insert(QStringLiteral("extra"), 1);
    QJsonObject short_key = valid_note();
    // insert replaces the existing value, so this note still has eight keys and fails by its
    // length alone, one byte short.
    short_key.insert(QStringLiteral("wrapped_key_b64"), b64_of_size(1159));
    const QString mismatch = QStringLiteral("Vault Intake sender note response does not match the request.");
    const QString invalid = QStringLiteral("Vault Intake sender note response is invalid.");
    // The ids are compared first, trimmed but case-sensitive, so "O" is refused although its note
    // is fine. After that a missing or null note is a valid answer meaning that there is none,
    // while a value of any other shape than the exact envelope makes the whole reply invalid.
    const struct
    {
        const char *name;
        QString vault_id;
        QString object_id;
        QJsonValue note;
        bool ok;
        QString error;
        bool has_note;
    } cases[] = {
        {"ids with blanks match", QStringLiteral(" v "), QStringLiteral(" o "), valid_note(), true, {}, true},
        {"another object", QStringLiteral("v"), QStringLiteral("O"), valid_note(), false, mismatch, false},
        {"no note", QStringLiteral("v"), QStringLiteral("o"), QJsonValue(QJsonValue::Undefined), true, {}, false},
        {"null note", QStringLiteral("v"), QStringLiteral("o"), QJsonValue(QJsonValue::Null), true, {}, false},
        {"a string", QStringLiteral("v"), QStringLiteral("o"), QJsonValue(QStringLiteral("x")), false, invalid, false},
        {"a ninth key", QStringLiteral("v"), QStringLiteral("o"), ninth, false, invalid, false},
        {"a 1159-byte wrapped key", QStringLiteral("v"), QStringLiteral("o"), short_key, false, invalid, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply{{QStringLiteral("vault_id"), c.vault_id},
                          {QStringLiteral("object_id"), c.object_id}};
        // Undefined stands for a reply without the key, so nothing is inserted. A JSON null is
        // inserted as null, which keeps the two cases apart in the reply although the reader
        // treats them the same.
        if (!c.note.isUndefined())
            reply.insert(QStringLiteral("encrypted_sender_note"), c.note);
        VaultIntakeSenderNoteResult r;
        // The reader is handed a result that already counts as successful and may take that back,
        // so a false afterwards comes from its own checks.
        r.ok = true;
        fill_intake_sender_note_from_json(r, reply, QStringLiteral("v"), QStringLiteral("o"));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.encrypted_sender_note.has_value(), c.has_note);
        if (c.has_note) {
            EXPECT_EQ(r.encrypted_sender_note->recipient_key_version, 7);
        }
    }
}

// GoogleTest makes a new object of this class for each test, so every test has its own service,
// account and queue of canned replies, and nothing recorded by one test is seen by the next. Both
// configurations point at the same service and differ in who is calling.
class VaultClientTransfersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a service that did not
        // start is reported once and not as a row of network errors.
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        signed_in.api_base_url = host.base_url();
        // The session is opened for the account by name, so the account has to be added first. The
        // anonymous configuration gets neither a cookie nor a generation, which is what the intake
        // checks rely on.
        signed_in.session_cookie = host.service().open_session(QStringLiteral("ada"));
        signed_in.timeout_ms = 5000;
        signed_in.authorization_generation = QStringLiteral("5");
        anonymous.api_base_url = host.base_url();
        anonymous.timeout_ms = 5000;
    }

    // Puts one prepared answer in the queue of a path. The tests call it right before the request
    // that should receive it, with the path as it goes over the wire, percent-encoding included.
    void reply_once(const QString &path, int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // Gives the newest request recorded for a path. As the method returns a value it cannot use a
    // fatal assertion, so an empty list is noted as a failure and a default request is returned,
    // which avoids calling back() on an empty list.
    DevRequest last(const QString &path)
    {
        const QList<DevRequest> requests = host.service().requests_to(path);
        EXPECT_FALSE(requests.isEmpty()) << path.toStdString();
        return requests.isEmpty() ? DevRequest() : requests.back();
    }

    DevServiceHost host{{QStringLiteral("EU")}};
    VaultClientConfig signed_in;
    VaultClientConfig anonymous;
};

TEST_F(VaultClientTransfersTest, UploadCallsUseTheirPathsGenerationAndSentences)
{
    VaultClient client(signed_in);
    const QString prepare = QStringLiteral("/api/v1/vaults/v1/prepare-upload");
    // A 200 whose body holds nothing usable is a failure: ok is false and the fixed sentence is
    // set, yet the status remains 200.
    reply_once(prepare, 200, "{}");
    VaultPrepareUploadRequest request;
    // A generation on the request goes before the one in the configuration, so the header carries
    // 12 and not 5. The vault id is passed with blanks and still reaches the path v1, so it is
    // trimmed first.
    request.authorization_generation = QStringLiteral("12");
    const VaultPrepareUploadResult refused = client.prepare_upload(QStringLiteral(" v1 "), request);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 200);
    EXPECT_EQ(refused.error, QStringLiteral("Could not prepare Vault upload."));
    EXPECT_EQ(last(prepare).header_values("X-VorlenFile-Vault-Authorization-Generation"),
              QList<QByteArray>{"12"});

    VaultPrepareUploadDirectory d;
    d.client_directory_id = QStringLiteral("d1");
    d.client_object_id = QStringLiteral("o1");
    request.directories = {d};
    // The folder was offered as o1 and comes back as created under x. The reply also holds a file,
    // so the check that the files are empty shows that they were removed and not just missing.
    reply_once(prepare, 200,
               R"({"upload_prepare_token":"t","directories":[{"client_directory_id":"d1","object_id":"x","created":true}],"files":[{}]})");
    const VaultPrepareUploadResult mismatch = client.prepare_upload(QStringLiteral("v1"), request);
    EXPECT_FALSE(mismatch.ok);
    EXPECT_EQ(mismatch.error, QStringLiteral("Vault folder preparation returned an unexpected object ID."));
    // No code is set, because the client found the mismatch itself in a reply that the service
    // sent as a success.
    EXPECT_TRUE(mismatch.error_code.isEmpty());
    EXPECT_TRUE(mismatch.files.empty());
    EXPECT_EQ(mismatch.directories.size(), 1u);

    // The results have different types; each call is cut down to the common header, so one loop
    // can check them all. The lambdas hold the client by reference and therefore have to run
    // inside this test.
    const struct
    {
        QString path;
        std::function<VaultResultHeader()> call;
        QString fallback;
    } calls[] = {
        {QStringLiteral("/api/v1/vaults/v1/refresh-upload"),
         [&] { return VaultResultHeader(client.refresh_upload(QStringLiteral("v1"), {})); },
         QStringLiteral("Could not refresh Vault upload.")},
        {QStringLiteral("/api/v1/vaults/v1/complete-upload"),
         [&] { return VaultResultHeader(client.complete_upload(QStringLiteral("v1"), {})); },
         QStringLiteral("Could not complete Vault upload.")},
        {QStringLiteral("/api/v1/vaults/v1/finalize-upload"),
         [&] { return VaultResultHeader(client.finalize_upload(QStringLiteral("v1"), {})); },
         QStringLiteral("Could not finalize Vault upload.")},
        {QStringLiteral("/api/v1/vaults/v1/prepare-download"),
         [&] { return VaultResultHeader(client.prepare_download(QStringLiteral("v1"), {})); },
         QStringLiteral("Could not prepare Vault download.")},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.path.toStdString());
        // The code from the body is kept for programs to act on, while the service's message is
        // not shown: the error must be the fixed sentence for that call.
        reply_once(c.path, 409, R"({"error":"vault_upload_incomplete","message":"devservice: no"})");
        const VaultResultHeader h = c.call();
        EXPECT_FALSE(h.ok);
        EXPECT_EQ(h.http_status, 409);
        EXPECT_EQ(h.error_code, QStringLiteral("vault_upload_incomplete"));
        EXPECT_EQ(h.error, c.fallback);
        // These requests name no generation of their own, so the 5 from the configuration is what
        // is sent.
        EXPECT_EQ(last(c.path).header_values("X-VorlenFile-Vault-Authorization-Generation"),
                  QList<QByteArray>{"5"});
    }

    // A changed source refuses every upload call before anything is sent.
    client.set_upload_source_change_stop(std::make_shared<std::atomic_bool>(true));
    // The earlier calls are still on record. Without clearing them the empty list at the end could
    // not show that the stopped call sent nothing.
    host.service().clear_requests();
    const VaultFinalizeUploadResult stopped = client.finalize_upload(QStringLiteral("v1"), {});
    EXPECT_EQ(stopped.error, QStringLiteral("The selected file changed and cannot be uploaded safely."));
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(VaultClientTransfersTest, IntakeCallsGoByTokenWithoutCookieAndWithTheirTexts)
{
    VaultClient client(anonymous);
    // The token is trimmed and then encoded as a single path segment. Left as it is, the slash in
    // a/b?c would start another segment and the question mark a query; the check for an empty
    // query below covers the latter.
    const QString token_path = QStringLiteral("/api/v1/vault-intake/a%2Fb%3Fc");
    reply_once(token_path, 200, R"({"vault_id":"v","name":"In"})");
    const VaultIntakeManifestResult manifest
        = client.public_vault_intake_manifest(QStringLiteral(" a/b?c "));
    ASSERT_TRUE(manifest.ok) << manifest.error.toStdString();
    EXPECT_EQ(manifest.manifest.name, QStringLiteral("In"));
    const DevRequest get = last(token_path);
    EXPECT_TRUE(get.query.isEmpty());
    // The token in the path is what identifies an intake, so no cookie or generation goes along.
    // Content-Type is missing as well, since this GET has no body.
    EXPECT_TRUE(get.header_values("Cookie").isEmpty());
    EXPECT_TRUE(get.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());
    EXPECT_TRUE(get.header_values("Content-Type").isEmpty());

    reply_once(token_path, 200, "{}");
    EXPECT_EQ(client.public_vault_intake_manifest(QStringLiteral("a/b?c")).error,
              QStringLiteral("Could not load Vault Intake."));

    const QString challenges = token_path + QStringLiteral("/verification-challenges");
    reply_once(challenges, 200,
               R"({"challenge_id":"c1","challenge_url":"/__dev/check","upload_prepare_token":"u","status":"pending","expires_at":600})");
    const auto challenge
        = client.public_vault_intake_create_verification_challenge(QStringLiteral("a/b?c"));
    // The address came as a bare path and has to be resolved against the service's base before
    // anyone can open it.
    ASSERT_TRUE(challenge.ok);
    EXPECT_EQ(challenge.challenge_url, host.base_url().resolved(QUrl(QStringLiteral("/__dev/check"))));
    EXPECT_EQ(challenge.expires_at, 600);
    // Creating a challenge needs no data, but the request still sends an empty JSON object and not
    // an empty body.
    EXPECT_EQ(last(challenges).body, QByteArray("{}"));

    // The challenge id gets the same treatment as the token: " c/1 " is trimmed and its slash
    // encoded. The canned 503 has no body, so the state has to come from the status alone.
    const QString status = challenges + QStringLiteral("/c%2F1/status");
    reply_once(status, 503, "");
    EXPECT_EQ(client.public_vault_intake_verification_challenge_status(QStringLiteral("a/b?c"),
                                                                       QStringLiteral(" c/1 "))
                  .status,
              QStringLiteral("server_error"));

    // The same pattern as for the member's calls, with the intake's own sentences. The requests
    // are default-made, as the outcome depends on the canned reply and not on what is sent.
    const struct
    {
        QString tail;
        std::function<VaultResultHeader()> call;
        QString fallback;
    } calls[] = {
        {QStringLiteral("/prepare-upload"),
         [&] { return VaultResultHeader(client.public_vault_intake_prepare_upload(QStringLiteral("a/b?c"), {})); },
         QStringLiteral("Could not prepare Vault Intake upload.")},
        {QStringLiteral("/refresh-upload"),
         [&] { return VaultResultHeader(client.public_vault_intake_refresh_upload(QStringLiteral("a/b?c"), {})); },
         QStringLiteral("Could not refresh Vault Intake upload.")},
        {QStringLiteral("/complete-upload"),
         [&] { return VaultResultHeader(client.public_vault_intake_complete_upload(QStringLiteral("a/b?c"), {})); },
         QStringLiteral("Could not complete Vault Intake upload.")},
        {QStringLiteral("/finalize-upload"),
         [&] { return VaultResultHeader(client.public_vault_intake_finalize_upload(QStringLiteral("a/b?c"), {})); },
         QStringLiteral("Could not finalize Vault Intake upload.")},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.tail.toStdString());
        reply_once(token_path + c.tail, 403,
                   R"({"error":"vault_intake_access_code_invalid","message":"devservice: code"})");
        const VaultResultHeader h = c.call();
        EXPECT_FALSE(h.ok);
        EXPECT_EQ(h.http_status, 403);
        EXPECT_EQ(h.error_code, QStringLiteral("vault_intake_access_code_invalid"));
        EXPECT_EQ(h.error, c.fallback);
        EXPECT_TRUE(last(token_path + c.tail).header_values("Cookie").isEmpty());
    }

    // The folder check of the member's upload applies here too: o1 was offered, o2 was created, so
    // the call fails, but with the sentence that belongs to the intake.
    VaultIntakePrepareUploadRequest folders;
    VaultIntakePrepareUploadDirectory d;
    d.client_directory_id = QStringLiteral("d1");
    d.client_object_id = QStringLiteral("o1");
    folders.directories = {d};
    reply_once(token_path + QStringLiteral("/prepare-upload"), 200,
               R"({"directories":[{"client_directory_id":"d1","object_id":"o2","created":true}]})");
    EXPECT_EQ(client.public_vault_intake_prepare_upload(QStringLiteral("a/b?c"), folders).error,
              QStringLiteral("Vault Intake folder preparation returned an unexpected object ID."));

    // A refused connection reads as the intake's own sentence, never the stack's words.
    VaultClientConfig nowhere = anonymous;
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without a reply and the status stays 0.
    nowhere.api_base_url = QUrl(QStringLiteral("http://127.0.0.1:1/"));
    VaultClient refused(nowhere);
    const VaultIntakeManifestResult down = refused.public_vault_intake_manifest(QStringLiteral("t"));
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.http_status, 0);
    EXPECT_EQ(down.error, QStringLiteral("Network error while loading Vault Intake."));
}

TEST_F(VaultClientTransfersTest, SenderNoteIsFetchedByTheSignedInMember)
{
    VaultClient client(signed_in);
    const QString path = QStringLiteral("/api/v1/vaults/v1/objects/o1/intake-sender-note");
    // The ids must be those of the call below. The reader compares them with the request and would
    // refuse a valid envelope that belongs to another object.
    QJsonObject reply{{QStringLiteral("vault_id"), QStringLiteral("v1")},
                      {QStringLiteral("object_id"), QStringLiteral("o1")},
                      {QStringLiteral("encrypted_sender_note"), valid_note()}};
    reply_once(path, 200, QJsonDocument(reply).toJson());
    const VaultIntakeSenderNoteResult note
        = client.vault_intake_sender_note(QStringLiteral("v1"), QStringLiteral("o1"));
    ASSERT_TRUE(note.ok) << note.error.toStdString();
    ASSERT_TRUE(note.encrypted_sender_note.has_value());
    EXPECT_EQ(last(path).method, QByteArray("GET"));
    // Fetching the note is a member's call, so it has to carry the session cookie, in contrast to
    // the requests that bring the note in.
    EXPECT_FALSE(last(path).header_values("Cookie").isEmpty());
    reply_once(path, 404, R"({"error":"not_found"})");
    const VaultIntakeSenderNoteResult missing
        = client.vault_intake_sender_note(QStringLiteral("v1"), QStringLiteral("o1"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, QStringLiteral("Could not load the Vault Intake sender note."));
    // A failed fetch must hold no envelope, so the result cannot be mistaken for a note. That an
    // object simply has no note is told apart by ok being true.
    EXPECT_FALSE(missing.encrypted_sender_note.has_value());
}

TEST_F(VaultClientTransfersTest, LogLinesCarryNoTokenCodeNoteOrChallengeId)
{
    // The values are unusual enough not to turn up in a log line by chance, so a hit in the search
    // at the end means that one of them was really written.
    const QString token = QStringLiteral("intake-token-4f2a");
    const QString challenge = QStringLiteral("challenge-9c1d");
    const QString secrets[] = {token, challenge, QStringLiteral("prepare-token-77"),
                               QStringLiteral("code-5150"), QStringLiteral("note-for-owner")};
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    // Logging runs at trace level, so the most detailed lines are searched too and not just those
    // of a normal run.
    Logger::Init("vault_intake_log", triv::trace, 1 << 20, 1, logs.path().toStdString(), false);
    // Declared after the temporary directory, so on an early exit the logger is closed before the
    // directory with its file is removed.
    auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    {
        // The client lives in its own block and is gone before the log is closed and read.
        VaultClient client(anonymous);
        // Just the manifest call has a canned reply. The others get the service's own answer to a
        // token it does not know; the results are thrown away, since what matters is what the
        // calls log.
        reply_once(QStringLiteral("/api/v1/vault-intake/%1").arg(token), 404,
                   R"({"error":"vault_intake_not_found"})");
        (void)client.public_vault_intake_manifest(token);
        (void)client.public_vault_intake_verification_challenge_status(token, challenge);
        VaultIntakePrepareUploadRequest prepare;
        prepare.upload_prepare_token = secrets[2];
        prepare.access_code = secrets[3];
        prepare.sender_note = secrets[4];
        (void)client.public_vault_intake_prepare_upload(token, prepare);
        VaultIntakeFinalizeUploadRequest finalize;
        finalize.upload_prepare_token = secrets[2];
        finalize.sender_note = secrets[4];
        (void)client.public_vault_intake_finalize_upload(token, finalize);
    }
    Logger::ResetForTesting(); // writes every queued line
    // The logger was just reset by hand so that the file is complete for reading; the guard is
    // released to keep it from doing so a second time.
    reset.dismiss();
    QFile file(QDir(logs.path()).filePath(QStringLiteral("vault_intake_log.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    // The log may name the origin but not the path, because the path contains the token. The blank
    // after the address in the pattern below makes sure that the endpoint ends there.
    const QString origin = host.base_url().toString(QUrl::StripTrailingSlash);
    // These checks give the search for secrets its meaning: in an empty log nothing would be found
    // either, so each operation must first be shown to have written its line.
    for (const char *op : {"public_vault_intake_manifest", "public_vault_intake_verification_challenge_status",
                           "public_vault_intake_prepare_upload", "public_vault_intake_finalize_upload"})
        EXPECT_TRUE(log.contains(QStringLiteral("op=%1 endpoint=%2 ").arg(QLatin1String(op), origin)))
            << op;
    for (const QString &secret : secrets)
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

// Files uploaded as the transfer worker does it come back page by page, block by block, and
// decrypt to their bytes; the same name again is a new revision of the same object.
TEST(VaultTransfersService, UploadedFilesDownloadByPagesAndDecryptToTheirBytes)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    const auto v = seed.first_personal_vault(ada, QStringLiteral("Household"));
    ASSERT_TRUE(v) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));
    // The sizes sit at the edges of a block of 33554432 bytes: that size fills one block, and a
    // byte more needs a second. With one block per page this takes two pages, with 25 it fits in
    // one. An empty file still has one page with a block in it.
    const struct
    {
        qint64 size;
        int max_blocks;
        int pages;
    } files[] = {{0, 25, 1}, {1, 25, 1}, {33554432, 25, 1}, {33554433, 1, 2}, {33554433, 25, 1}};
    int n = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f.size);
        QByteArray content(f.size, Qt::Uninitialized);
        // The pointer is taken once, because data() on a QByteArray checks for sharing on each
        // call and the loop runs over 33 million times.
        char *const content_out = content.data();
        // The counter has to be 64 bits wide: at 33554432 the product is 4395630592, which a
        // 32-bit int cannot hold. Adding n gives the files different contents, so one answered in
        // place of another of the same size would be noticed.
        for (qint64 i = 0; i < f.size; ++i)
            content_out[i] = static_cast<char>((i * 131 + n) & 0xff);
        // n was used for the content above and moves on here, so each file has a name of its own.
        // With a repeated name the object version would be 2 and the check for 1 below would fail.
        const auto uploaded = seed.upload_file(ada, *v, QString(),
                                               QStringLiteral("file %1").arg(n++), content);
        ASSERT_TRUE(uploaded) << seed.last_error().toStdString();
        QByteArray downloaded;
        int start = 0;
        int pages = 0;
        bool more = true;
        // Each page starts where the one before said to go on. The fatal assertions inside leave
        // the test at once, so a refused page cannot keep the loop running.
        while (more) {
            VaultPrepareDownloadRequest request;
            request.object_id = uploaded->object_id;
            request.start_block_index = start;
            request.max_blocks = f.max_blocks;
            // The format returned by the upload goes along as an expectation, together with its
            // flag; without the flag it would not be sent.
            request.has_expected_encrypted_file_format = true;
            request.expected_encrypted_file_format = uploaded->format;
            const VaultPrepareDownloadResult page = client.prepare_download(v->vault_id, request);
            ASSERT_TRUE(page.ok) << page.error.toStdString();
            ++pages;
            EXPECT_EQ(page.object_version, 1);
            EXPECT_EQ(page.start_block_index, start);
            // The validator returns a value when something is wrong, so an empty result is the
            // good case. It is called for each page, as each one brings its own metadata.
            EXPECT_FALSE(validate_v1_prepared_download_metadata_commitment(
                             page, VaultObjectUuid(uploaded->object_id), v->root_dir_key, {})
                             .has_value());
            // The key is unwrapped with the modes, versions and wrapped key of the very page being
            // read, not with values remembered from the upload.
            const Key32 key = unwrap_vault_download_file_key(
                v->root_dir_key, {}, VaultFileKeyWrapMode(page.file_key_wrap_mode),
                VaultKeyWrapVersion(page.key_wrap_version),
                VaultIntakeKeyAlgorithm(page.vault_intake_key_algorithm),
                VaultWrappedFileKeyB64(page.wrapped_file_key_b64));
            // A page without blocks would add nothing to the file. This holds for the empty file
            // too, which still has one block to fetch and decrypt.
            ASSERT_FALSE(page.blocks.empty());
            for (const VaultDownloadBlock &block : page.blocks) {
                // Whatever the request accepts, the block store answers plain bytes of the
                // announced length.
                const testing::SeedBlockReply got = testing::VaultDevServiceSeed::block_request(
                    "GET", block.url, {{QStringLiteral("Accept-Encoding"), QStringLiteral("gzip")}}, {});
                ASSERT_EQ(got.status, 200);
                // The request offered gzip. A compressed answer would have another length than the
                // announced cipher size, and decryption needs the exact bytes.
                EXPECT_EQ(got.content_length, block.cipher_byte_size);
                // Opening a chunk takes the object id and the block index besides the key, so both
                // must match what the block was sealed with.
                const VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(
                    key, uploaded->object_id, block.block_index, got.body,
                    VaultBlockCiphertextSize(block.cipher_byte_size));
                ASSERT_TRUE(opened.ok) << opened.error.toStdString();
                // The plain bytes are appended in the order received, so this also checks that the
                // blocks come in ascending order within a page and across pages.
                downloaded += opened.data;
            }
            start = page.next_block_index;
            more = page.has_more_blocks;
        }
        EXPECT_EQ(pages, f.pages);
        // Compared as a bool, so a mismatch does not make the test print two contents of up to
        // 33554433 bytes.
        EXPECT_TRUE(downloaded == content);
    }

    // The same name under the same parent again: revision 2 of the same object.
    const auto first = seed.upload_file(ada, *v, QString(), QStringLiteral("again"), "one");
    const auto second = seed.upload_file(ada, *v, QString(), QStringLiteral("again"), "two!");
    ASSERT_TRUE(first && second) << seed.last_error().toStdString();
    // The object is kept and its version rises. The size tells the contents apart: "two!" has 4
    // bytes and "one" has 3.
    EXPECT_EQ(second->object_id, first->object_id);
    VaultPrepareDownloadRequest request;
    request.object_id = second->object_id;
    const VaultPrepareDownloadResult page = client.prepare_download(v->vault_id, request);
    ASSERT_TRUE(page.ok) << page.error.toStdString();
    EXPECT_EQ(page.object_version, 2);
    EXPECT_EQ(page.plain_byte_size, 4);
}

// A restarted upload learns what is stored, an expired target is refused and one block gets a
// new one, and a repeated finalisation is recognised while another format is not.
TEST(VaultTransfersService, RefreshSkipsStoredBlocksAndFinalizeRepeatsIdempotently)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    // The service takes its time from this variable, so the test can let an upload target expire
    // by adding seconds instead of waiting.
    std::atomic<std::int64_t> now{1'800'000'000};
    host.service().set_clock([&now] { return now.load(); });
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    const auto v = seed.first_personal_vault(ada, QStringLiteral("Household"));
    ASSERT_TRUE(v) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));

    // One byte over a full block, which gives two blocks: index 0 with 33554432 bytes and index 1
    // with a single byte.
    const qint64 size = 33554433;
    const QByteArray content(size, 'q');
    const Key32 file_key = generate_vault_file_key();
    // Sealed with an empty object id, because the service names the object in its reply to the
    // prepare call. The generation starts at 1, and the finalize step below builds on that.
    const VaultMetadataEncryptResult first = encrypt_vault_object_metadata(
        v->root_dir_key, build_vault_metadata_payload(QStringLiteral("two"), QString(), 0),
        v->vault_id, v->root_object_id, QStringLiteral("file"), VaultMetadataGeneration(1),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(QString()), VaultMetadataAead::v1);
    ASSERT_TRUE(first.ok);
    VaultPrepareUploadFile planned;
    planned.parent_object_id = v->root_object_id;
    planned.encrypted_metadata = first.metadata;
    // The lookup token is derived from the parent, the kind "file" and the name "two", the same
    // values as in the metadata above. When changing the name here, change it in all three
    // derivations.
    planned.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        v->root_dir_key, v->vault_id, v->root_object_id, QStringLiteral("file"), QStringLiteral("two"));
    planned.search_index = build_vault_private_search_index(v->root_dir_key, v->root_object_id,
                                                            QStringLiteral("two"), QString());
    // Size, block size, plan and count describe the same split and have to agree: 33554433 bytes
    // in blocks of 33554432 make 2.
    planned.plain_byte_size = size;
    planned.block_size_bytes = 33554432;
    planned.blocks = testing::VaultDevServiceSeed::block_plan(size);
    planned.block_count = 2;
    planned.wrapped_file_key_b64 = wrap_vault_file_key_b64(v->root_dir_key, file_key);
    VaultPrepareUploadRequest request;
    request.files = {planned};
    const VaultPrepareUploadResult prepared = client.prepare_upload(v->vault_id, request);
    ASSERT_TRUE(prepared.ok) << prepared.error_code.toStdString();
    // Fatal, since the code below takes the first file and its targets by index without looking
    // again.
    ASSERT_EQ(prepared.files.size(), 1u);
    ASSERT_EQ(prepared.files[0].uploads.size(), 2u);
    ASSERT_FALSE(prepared.upload_prepare_token.isEmpty());
    const QString id = prepared.files[0].object_id;
    // Cuts the block out of the content, seals it and sends it to the given target with the
    // headers that the target asks for. Index 0 takes 33554432 bytes from offset 0, and index 1
    // takes the one byte at offset 33554432. The object id enters the sealing, so this works just
    // after the prepare call.
    const auto put = [&](const VaultUploadTarget &target, int index) {
        const VaultFileChunkEncryptResult sealed = encrypt_vault_file_chunk(
            file_key, id, index, QByteArrayView(content).sliced(index * qint64(33554432),
                                                                index == 0 ? 33554432 : 1));
        return testing::VaultDevServiceSeed::block_request("PUT", target.url,
                                                           target.required_headers, sealed.data);
    };
    ASSERT_EQ(put(prepared.files[0].uploads[0], 0).status / 100, 2);
    VaultCompleteUploadRequest complete;
    complete.object_id = id;
    complete.upload_prepare_token = prepared.upload_prepare_token;
    VaultUploadBlockDescriptor block0 = planned.blocks[0];
    // With the guid cleared, the descriptor goes out without a blob_guid key and names the block
    // by its index alone.
    block0.blob_guid.clear();
    complete.blocks = {block0};
    ASSERT_TRUE(client.complete_upload(v->vault_id, complete).ok);

    // A restart sends the whole plan again, as if it knew nothing of the stored block. The answer
    // splits it: 0 is reported as skipped, 1 as remaining, and a target comes back just for 1.
    VaultRefreshUploadRequest restart;
    restart.object_id = id;
    restart.upload_prepare_token = prepared.upload_prepare_token;
    restart.blocks = planned.blocks;
    const VaultRefreshUploadResult refreshed = client.refresh_upload(v->vault_id, restart);
    ASSERT_TRUE(refreshed.ok) << refreshed.error_code.toStdString();
    EXPECT_EQ(refreshed.skipped_completed_block_indexes, std::vector<int>{0});
    EXPECT_EQ(refreshed.remaining_block_indexes, std::vector<int>{1});
    ASSERT_EQ(refreshed.uploads.size(), 1u);
    EXPECT_EQ(refreshed.uploads[0].block_index, 1);

    // An hour and a second pass for the service. The target handed out before is now refused with
    // 403, and the body's code tells this apart from other refusals.
    now += 3601;
    const testing::SeedBlockReply expired = put(refreshed.uploads[0], 1);
    EXPECT_EQ(expired.status, 403);
    EXPECT_TRUE(expired.body.contains("vault_block_url_expired"));
    // Copied from the restart, so the object id and the prepare token stay the same and the list
    // shrinks to the block that needs a new target. The prepare token is still accepted after the
    // jump in time.
    VaultRefreshUploadRequest one = restart;
    VaultUploadBlockDescriptor block1 = planned.blocks[1];
    block1.blob_guid.clear();
    one.blocks = {block1};
    const VaultRefreshUploadResult renewed = client.refresh_upload(v->vault_id, one);
    ASSERT_TRUE(renewed.ok);
    ASSERT_EQ(renewed.uploads.size(), 1u);
    EXPECT_NE(renewed.uploads[0].url, refreshed.uploads[0].url);
    ASSERT_EQ(put(renewed.uploads[0], 1).status / 100, 2);
    // The complete request is used again; object id and token still apply, and block 0 was already
    // reported, so the list holds just block 1.
    complete.blocks = {block1};
    ASSERT_TRUE(client.complete_upload(v->vault_id, complete).ok);

    VaultEncryptedFileFormat format;
    format.format_id = QString::fromLatin1(kVaultV1FormatId);
    format.format_version = 1;
    format.chunk_nonce_scheme = QString::fromLatin1(kVaultV1ChunkNonceScheme);
    format.manifest_auth_algorithm = QString::fromLatin1(kVaultV1ManifestAuthAlgorithm);
    // The tag is 32 equal bytes and is not computed from the blocks. That is enough here, as the
    // test compares formats between finalize calls and decrypts nothing.
    format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(32, 't').toBase64());
    VaultFinalizeUploadRequest finalize;
    finalize.object_id = id;
    finalize.upload_prepare_token = prepared.upload_prepare_token;
    // The expected generation is the one stored by the prepare call, 1, and the metadata sent now
    // carries the next one, 2.
    finalize.expected_metadata_generation = 1;
    finalize.encrypted_metadata = first.metadata;
    finalize.encrypted_metadata.metadata_generation = 2;
    finalize.encrypted_file_format = format;
    const VaultFinalizeUploadResult done = client.finalize_upload(v->vault_id, finalize);
    ASSERT_TRUE(done.ok) << done.error_code.toStdString();
    EXPECT_TRUE(done.ready_for_download);
    EXPECT_FALSE(done.idempotent);
    // The identical request a second time must succeed and say that it was a repeat, so a client
    // that lost the first answer can simply send it again. The format it returns is the one
    // already stored.
    const VaultFinalizeUploadResult again = client.finalize_upload(v->vault_id, finalize);
    ASSERT_TRUE(again.ok) << again.error_code.toStdString();
    EXPECT_TRUE(again.idempotent);
    EXPECT_EQ(again.encrypted_file_format, format);
    // Only the tag differs from the stored format, which is enough to turn a harmless repeat into
    // a conflict. The first finalisation must not be overwritten by a second one with other
    // content.
    VaultFinalizeUploadRequest other = finalize;
    other.encrypted_file_format.manifest_auth_tag_b64 = QString::fromLatin1(QByteArray(32, 'u').toBase64());
    const VaultFinalizeUploadResult refused = client.finalize_upload(v->vault_id, other);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_code, QStringLiteral("vault_finalize_conflict"));
    EXPECT_EQ(refused.error, QStringLiteral("Could not finalize Vault upload."));
}

// An anonymous sender loads an intake that wants a code and a note, passes its challenge and
// uploads with a sealed note; the owner fetches the note and opens it.
TEST(VaultTransfersService, AnonymousIntakeUploadWithASealedNoteReachesTheOwner)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    ASSERT_TRUE(seed.first_personal_vault(ada, QStringLiteral("Household")));
    // The intake asks for both a note and a code and caps an upload at 1000 bytes; the refusals
    // below break these rules one at a time.
    VaultIntakeSettings rules;
    rules.require_sender_note = true;
    rules.require_access_code = true;
    rules.max_upload_size_bytes = 1000;
    const auto inbox = seed.intake_vault(ada, QStringLiteral("Drop box"), rules, QStringLiteral("code-31"));
    ASSERT_TRUE(inbox) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*inbox);
    ASSERT_FALSE(token.isEmpty());

    VaultClientConfig anonymous;
    anonymous.api_base_url = host.base_url();
    anonymous.timeout_ms = 10000;
    VaultClient sender(anonymous);
    const VaultIntakeManifestResult manifest = sender.public_vault_intake_manifest(token);
    ASSERT_TRUE(manifest.ok) << manifest.error.toStdString();
    EXPECT_EQ(manifest.manifest.vault_id, inbox->vault_id);
    EXPECT_TRUE(manifest.manifest.settings.require_access_code);
    EXPECT_TRUE(manifest.manifest.settings.require_sender_note);
    // Called on the spot, so the key can be const while the decoded array it is copied from
    // disappears.
    const Bytes public_key = [&] {
        const QByteArray raw = QByteArray::fromBase64(manifest.manifest.vault_intake_public_key_b64.toLatin1());
        return Bytes(raw.begin(), raw.end());
    }();

    const VaultIntakeVerificationChallengeResult challenge
        = sender.public_vault_intake_create_verification_challenge(token);
    ASSERT_TRUE(challenge.ok) << challenge.error.toStdString();
    EXPECT_EQ(challenge.status, QStringLiteral("pending"));
    EXPECT_EQ(challenge.challenge_url.host(), host.base_url().host());
    EXPECT_EQ(sender.public_vault_intake_verification_challenge_status(token, challenge.challenge_id).status,
              QStringLiteral("pending"));
    // The test marks the challenge as passed directly in the service, in place of a person opening
    // its page. The polls before and after show the change from pending to verified.
    ASSERT_TRUE(host.service().vault_intake_challenges(challenge.challenge_id, QStringLiteral("verified")));
    EXPECT_TRUE(sender.public_vault_intake_verification_challenge_status(token, challenge.challenge_id).verified);

    const QByteArray content("for the owner");
    // Note, access code and the prepare token from the challenge belong together. The token is
    // used for the refused attempts and again for the real upload, so a refusal must not use it
    // up.
    const testing::SeedIntakeSender who{QStringLiteral("Invoice for March"), QStringLiteral("code-31"),
                                        challenge.upload_prepare_token};
    // Filled in by the helper along with the request, which is why it is not const.
    Key32 file_key{};
    const VaultIntakePrepareUploadRequest prepare = testing::VaultDevServiceSeed::intake_prepare_request(
        inbox->vault_id, public_key, inbox->root_object_id, QStringLiteral("scan.pdf"), content, who,
        file_key);

    // The intake's rules, each refused by the service with the one sentence.
    const struct
    {
        const char *name;
        std::function<void(VaultIntakePrepareUploadRequest &)> change;
        int status;
        QString code;
    } refusals[] = {
        {"a wrong code", [](auto &r) { r.access_code = QStringLiteral("code-32"); }, 403,
         QStringLiteral("vault_intake_access_code_invalid")},
        {"over the size limit", [](auto &r) {
             // Size and block plan are raised together to 1001, one above the limit. A plan that
             // did not match the size could be refused for that reason, and the case would no
             // longer test the limit.
             r.files[0].plain_byte_size = 1001;
             r.files[0].blocks = testing::VaultDevServiceSeed::block_plan(1001);
         }, 413,
         QStringLiteral("vault_intake_upload_too_large")},
        {"a folder", [](auto &r) { r.directories = {VaultIntakePrepareUploadDirectory{QStringLiteral("d"), QUuid::createUuid().toString(QUuid::WithoutBraces), {}, r.files[0].parent_object_id, r.files[0].encrypted_metadata, r.files[0].name_lookup_token_b64, 1}}; },
         403, QStringLiteral("vault_intake_directories_not_allowed")},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        // Each case changes a fresh copy, so one broken rule does not carry over into the next
        // case.
        VaultIntakePrepareUploadRequest changed = prepare;
        r.change(changed);
        const VaultPrepareUploadResult refused = sender.public_vault_intake_prepare_upload(token, changed);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.http_status, r.status);
        EXPECT_EQ(refused.error_code, r.code);
        EXPECT_EQ(refused.error, QStringLiteral("Could not prepare Vault Intake upload."));
    }

    const auto uploaded
        = seed.intake_upload(token, inbox->root_object_id, QStringLiteral("scan.pdf"), content, who);
    ASSERT_TRUE(uploaded) << seed.last_error().toStdString();
    // Kept from the first upload, since the note fetched at the end belongs to this object and not
    // to the second one.
    const QString id = uploaded->object_id;
    // A sender who brings no challenge has the helper pass one for it.
    const auto second = seed.intake_upload(token, inbox->root_object_id, QStringLiteral("b.pdf"), "b",
                                           {QStringLiteral("Second"), QStringLiteral("code-31"), {}});
    ASSERT_TRUE(second) << seed.last_error().toStdString();
    EXPECT_NE(second->object_id, id);

    VaultClient owner(seed.config(ada, QStringLiteral("1")));
    const VaultIntakeSenderNoteResult fetched = owner.vault_intake_sender_note(inbox->vault_id, id);
    ASSERT_TRUE(fetched.ok) << fetched.error.toStdString();
    ASSERT_TRUE(fetched.encrypted_sender_note.has_value());
    // Opening takes the intake's own keys together with the vault and object id, so an envelope
    // attached to another object should not open here.
    const VaultIntakeSenderNoteDecryptResult opened = decrypt_vault_intake_sender_note(
        inbox->intake, *fetched.encrypted_sender_note, inbox->vault_id, VaultObjectUuid(id));
    ASSERT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_EQ(opened.note, QStringLiteral("Invoice for March"));
    // The service must hand the envelope back exactly as the sender made it, apart from the
    // question whether it can still be opened.
    EXPECT_EQ(fetched.encrypted_sender_note, uploaded->encrypted_sender_note);
    // Goes through all requests on record, including those sent by the seed helper. The path
    // prefix leaves out the owner's calls, which do carry a cookie.
    for (const DevRequest &r : host.service().requests()) {
        if (r.path.startsWith(QStringLiteral("/api/v1/vault-intake/"))) {
            EXPECT_TRUE(r.header_values("Cookie").isEmpty()) << r.path.toStdString();
        }
    }
}

} // namespace vault_client_transfers_test
} // namespace vorlen::desktop::vault
