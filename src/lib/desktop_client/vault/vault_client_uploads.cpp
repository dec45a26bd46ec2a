/*
 * Carries out the service calls of a block-wise vault upload: prepare, refresh, complete and
 * finalize. Prepare registers folders and files and returns object ids, upload targets and a
 * token; the later requests have fields for that id and token. Each call turns its request into
 * JSON, sends it, and fills its result through a separate converter. The block transfers
 * themselves are not done here: the caller gets a URL, method and headers for each target. Prepare
 * also checks the folder ids in the answer against those the client proposed, and a mismatch turns
 * an otherwise good reply into a failure.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <limits>

namespace vorlen::desktop::vault {

namespace {

// The error text prepare_upload passes on for a folder whose returned id differs from the proposed
// one.
const QString kFolderMismatch
    = QStringLiteral("Vault folder preparation returned an unexpected object ID.");

// True only for a JSON true. A missing key, null, the number 1 or the string "true" all give
// false, so a state such as ready_for_download is never assumed from a loose value.
bool json_true(const QJsonObject &object, const QString &key)
{
    return object.value(key) == QJsonValue(true);
}

// The vault id passes through vault_path_segment, while the tail is inserted unchanged and must
// already be a valid path.
QString upload_path(const QString &vault_id, const QString &tail)
{
    return QStringLiteral("/api/v1/vaults/%1/%2").arg(vault_path_segment(vault_id), tail);
}

// Refresh and complete share one body shape.
template <typename Request>
QJsonObject block_request_to_json(const Request &request)
{
    // Works for any request type with object_id, blocks and upload_prepare_token. If either
    // request needs a field of its own, add it outside this template, or the other body changes as
    // well.
    QJsonObject o{
        {QStringLiteral("object_id"), request.object_id},
        {QStringLiteral("blocks"), upload_blocks_to_json(request.blocks)},
    };
    // Without a token the key is left out, not sent as an empty string; the prepare and finalize
    // bodies do the same.
    if (!request.upload_prepare_token.isEmpty())
        o.insert(QStringLiteral("upload_prepare_token"), request.upload_prepare_token);
    return o;
}

} // namespace

// Shared by the reply readers below. A missing, non-object or empty envelope leaves both outputs
// as they were, so the flag must start out false and tells the caller whether the metadata can be
// used.
void read_reply_envelope(const QJsonObject &o, VaultEncryptedMetadata *metadata, bool *present)
{
    const QJsonObject envelope = o.value(QStringLiteral("encrypted_metadata")).toObject();
    if (envelope.isEmpty())
        return;
    *present = true;
    *metadata = encrypted_metadata_from_json(envelope);
}

// Writes at most one parent key. A non-blank parent_object_id wins, the client directory id is
// used only in its absence, and when both are blank neither key is added. Both are trimmed first,
// so an id of spaces counts as blank.
void insert_prepare_upload_parent_reference(QJsonObject &object, const QString &parent_object_id,
                                            const QString &parent_client_directory_id)
{
    if (const QString parent = parent_object_id.trimmed(); !parent.isEmpty())
        object.insert(QStringLiteral("parent_object_id"), parent);
    else if (const QString client = parent_client_directory_id.trimmed(); !client.isEmpty())
        object.insert(QStringLiteral("parent_client_directory_id"), client);
}

// Describes blocks for the prepare, refresh and complete bodies. The order of the input is kept,
// but block_index is what identifies a block.
QJsonArray upload_blocks_to_json(const std::vector<VaultUploadBlockDescriptor> &blocks)
{
    QJsonArray array;
    for (const VaultUploadBlockDescriptor &b : blocks) {
        QJsonObject o{
            {QStringLiteral("block_index"), b.block_index},
            {QStringLiteral("plain_byte_size"), static_cast<qint64>(b.plain_byte_size)},
            {QStringLiteral("cipher_byte_size"), static_cast<qint64>(b.cipher_byte_size)},
            {QStringLiteral("content_type"), b.content_type},
        };
        // A block without a blob_guid omits the key, so the service can tell it from a block that
        // names one.
        if (!b.blob_guid.isEmpty())
            o.insert(QStringLiteral("blob_guid"), b.blob_guid);
        array.append(o);
    }
    return array;
}

// Builds the prepare body from folders and files. A list that is empty is left out altogether, so
// a request with only files has no directories key.
QJsonObject prepare_upload_to_json(const VaultPrepareUploadRequest &request)
{
    QJsonObject body;
    QJsonArray directories;
    for (const VaultPrepareUploadDirectory &d : request.directories) {
        // The two client ids are trimmed here just as prepare_upload trims them for its comparison
        // lists. Change both places together, or valid folders in the reply would no longer match.
        QJsonObject o{
            {QStringLiteral("client_directory_id"), d.client_directory_id.trimmed()},
            {QStringLiteral("client_object_id"), d.client_object_id.trimmed()},
            {QStringLiteral("encrypted_metadata"),
             vault_encrypted_metadata_to_json(d.encrypted_metadata)},
            {QStringLiteral("name_lookup_token_b64"), d.name_lookup_token_b64},
            {QStringLiteral("name_lookup_token_version"), d.name_lookup_token_version},
            {QStringLiteral("search_index"), d.search_index},
        };
        // Added after the object is built because which parent key appears, if any, depends on the
        // folder.
        insert_prepare_upload_parent_reference(o, d.parent_object_id, d.parent_client_directory_id);
        directories.append(o);
    }
    QJsonArray files;
    for (const VaultPrepareUploadFile &f : request.files) {
        QJsonObject o{
            {QStringLiteral("encrypted_metadata"),
             vault_encrypted_metadata_to_json(f.encrypted_metadata)},
            {QStringLiteral("name_lookup_token_b64"), f.name_lookup_token_b64},
            {QStringLiteral("name_lookup_token_version"), f.name_lookup_token_version},
            {QStringLiteral("search_index"), f.search_index},
            {QStringLiteral("plain_byte_size"), static_cast<qint64>(f.plain_byte_size)},
            {QStringLiteral("block_size_bytes"), static_cast<qint64>(f.block_size_bytes)},
            {QStringLiteral("block_count"), f.block_count},
            {QStringLiteral("wrapped_file_key_b64"), f.wrapped_file_key_b64},
            {QStringLiteral("key_wrap_version"), f.key_wrap_version},
            {QStringLiteral("blocks"), upload_blocks_to_json(f.blocks)},
        };
        insert_prepare_upload_parent_reference(o, f.parent_object_id, f.parent_client_directory_id);
        files.append(o);
    }
    if (!directories.isEmpty())
        body.insert(QStringLiteral("directories"), directories);
    if (!files.isEmpty())
        body.insert(QStringLiteral("files"), files);
    if (!request.upload_prepare_token.isEmpty())
        body.insert(QStringLiteral("upload_prepare_token"), request.upload_prepare_token);
    return body;
}

// Builds the finalize body: the metadata, the generation the caller expects it to have, and the
// file format with its manifest tag. authorization_generation is not part of the body;
// finalize_upload passes it to the sender separately.
QJsonObject finalize_upload_to_json(const VaultFinalizeUploadRequest &request)
{
    const VaultEncryptedFileFormat &f = request.encrypted_file_format;
    QJsonObject o{
        {QStringLiteral("object_id"), request.object_id},
        {QStringLiteral("expected_metadata_generation"), request.expected_metadata_generation},
        {QStringLiteral("encrypted_metadata"),
         vault_encrypted_metadata_to_json(request.encrypted_metadata)},
        {QStringLiteral("encrypted_file_format"),
         QJsonObject{
             {QStringLiteral("format_id"), f.format_id},
             {QStringLiteral("format_version"), f.format_version},
             {QStringLiteral("chunk_nonce_scheme"), f.chunk_nonce_scheme},
             {QStringLiteral("manifest_auth_algorithm"), f.manifest_auth_algorithm},
             {QStringLiteral("manifest_auth_tag_b64"), f.manifest_auth_tag_b64},
         }},
    };
    if (!request.upload_prepare_token.isEmpty())
        o.insert(QStringLiteral("upload_prepare_token"), request.upload_prepare_token);
    return o;
}

// Reads one folder of a prepare reply. created decides whether fill_prepare_upload_from_json
// compares ids, and anything but a JSON true reads as not created.
VaultPreparedUploadDirectory prepared_upload_directory_from_json(const QJsonObject &o)
{
    VaultPreparedUploadDirectory d;
    d.client_directory_id = json_plain_string(o, QStringLiteral("client_directory_id"));
    d.object_id = json_plain_string(o, QStringLiteral("object_id"));
    d.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    d.created = json_true(o, QStringLiteral("created"));
    read_reply_envelope(o, &d.encrypted_metadata, &d.has_encrypted_metadata);
    return d;
}

// Reads the targets of prepare and refresh replies. Values that are not objects are skipped, so a
// target's position in the vector need not equal its block number; use block_index.
std::vector<VaultUploadTarget> upload_targets_from_json(const QJsonArray &array)
{
    std::vector<VaultUploadTarget> targets;
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            continue;
        const QJsonObject o = value.toObject();
        VaultUploadTarget t;
        t.blob_guid = json_plain_string(o, QStringLiteral("blob_guid"));
        qint64 index = 0;
        // The range check comes before the cast, so a number too large for int takes the fallback
        // below and is not cut down to some other block's index.
        if (json_integral_number_in_range(o.value(QStringLiteral("block_index")),
                                          std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max(), &index)) {
            t.block_index = static_cast<int>(index);
        } else {
            // The worker names blocks "part-<index>", so the name still says which block it is.
            const QString guid = t.blob_guid.trimmed();
            // Has to start false: when the name lacks the prefix, toInt never runs and nothing
            // else sets it.
            bool ok = false;
            // mid(5) skips the five characters of "part-". So "part-7" gives 7, while "part-",
            // "part-x" and "blob-7" leave ok false and the index becomes -1, which marks an
            // unknown block.
            const int parsed = guid.startsWith(QLatin1String("part-"))
                ? guid.mid(5).toInt(&ok, 10)
                : 0;
            t.block_index = ok ? parsed : -1;
        }
        // Tolerant parsing lets QUrl repair small encoding mistakes in the address instead of
        // rejecting it.
        t.url = QUrl(json_plain_string(o, QStringLiteral("url")), QUrl::TolerantMode);
        // A target that names no method is uploaded with PUT.
        t.method = json_string_or(o, QStringLiteral("method"), QStringLiteral("PUT"));
        t.expires_in_seconds = json_generic_int64(o.value(QStringLiteral("expires_in_seconds")));
        const QJsonObject headers = o.value(QStringLiteral("required_headers")).toObject();
        // A header whose value is not a string is kept with an empty value, so its name still
        // reaches the caller.
        for (auto it = headers.begin(); it != headers.end(); ++it)
            t.required_headers.emplace_back(it.key(), it.value().isString() ? it.value().toString()
                                                                            : QString());
        targets.push_back(std::move(t));
    }
    return targets;
}

// Reads one file of a prepare reply. Sizes and block count come from the service, so they can
// differ from those in the request; without an uploads array the file has no targets.
VaultPreparedUploadFile prepared_upload_file_from_json(const QJsonObject &o)
{
    VaultPreparedUploadFile f;
    f.object_id = json_plain_string(o, QStringLiteral("object_id"));
    f.plain_byte_size = json_generic_int64(o.value(QStringLiteral("plain_byte_size")));
    f.block_size_bytes = json_generic_int64(o.value(QStringLiteral("block_size_bytes")));
    f.block_count = json_strict_int_or(o, QStringLiteral("block_count"), 0);
    read_reply_envelope(o, &f.encrypted_metadata, &f.has_encrypted_metadata);
    f.uploads = upload_targets_from_json(o.value(QStringLiteral("uploads")).toArray());
    return f;
}

// Fills the result and returns false when a created folder has the wrong id. The two id vectors
// are parallel: entry i of both belongs to the same requested folder, so they must have equal
// length, and their values must already be trimmed because only the reply's side is trimmed here.
bool fill_prepare_upload_from_json(VaultPrepareUploadResult &result, const QJsonObject &o,
                                   const std::vector<QString> &client_directory_ids,
                                   const std::vector<QString> &client_object_ids)
{
    result.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    result.upload_prepare_token = json_plain_string(o, QStringLiteral("upload_prepare_token"));
    for (const QJsonValue &value : o.value(QStringLiteral("directories")).toArray()) {
        if (value.isObject())
            result.directories.push_back(prepared_upload_directory_from_json(value.toObject()));
    }
    // A folder the service says it created must carry the id the client proposed for it.
    for (const VaultPreparedUploadDirectory &prepared : result.directories) {
        const QString client_id = prepared.client_directory_id.trimmed();
        // Looks for the requested folder with the same client directory id. A returned folder that
        // matches none is accepted unchecked.
        for (std::size_t i = 0; i < client_directory_ids.size(); ++i) {
            if (client_directory_ids[i] != client_id)
                continue;
            // If the client proposed "a1" and the service reports a created folder "b2", the whole
            // prepare fails. With created false the same "b2" is fine, since an existing folder
            // has its own id, and an empty proposal matches anything.
            if (prepared.created && !client_object_ids[i].isEmpty()
                && prepared.object_id.trimmed() != client_object_ids[i])
                return false;
            // Only the first match counts, so a repeated client directory id is compared with its
            // first entry alone.
            break;
        }
    }
    // Files are read after the folder check, so a mismatch leaves the file list empty while the
    // vault id, token and folders are already filled in.
    for (const QJsonValue &value : o.value(QStringLiteral("files")).toArray()) {
        if (value.isObject())
            result.files.push_back(prepared_upload_file_from_json(value.toObject()));
    }
    return true;
}

// Besides new targets, the reply splits the blocks into those still to be sent and those skipped
// as completed, and both lists hold block indexes, not positions in uploads.
void fill_refresh_upload_from_json(VaultRefreshUploadResult &result, const QJsonObject &o)
{
    result.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    result.object_id = json_plain_string(o, QStringLiteral("object_id"));
    read_reply_envelope(o, &result.encrypted_metadata, &result.has_encrypted_metadata);
    result.uploads = upload_targets_from_json(o.value(QStringLiteral("uploads")).toArray());
    result.remaining_block_indexes
        = int_vector_from_json(o.value(QStringLiteral("remaining_block_indexes")).toArray());
    result.skipped_completed_block_indexes = int_vector_from_json(
        o.value(QStringLiteral("skipped_completed_block_indexes")).toArray());
}

// ready_for_download and the remaining indexes are read independently; neither is derived from the
// other here.
void fill_complete_upload_from_json(VaultCompleteUploadResult &result, const QJsonObject &o)
{
    result.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    result.object_id = json_plain_string(o, QStringLiteral("object_id"));
    result.ready_for_download = json_true(o, QStringLiteral("ready_for_download"));
    result.remaining_block_indexes
        = int_vector_from_json(o.value(QStringLiteral("remaining_block_indexes")).toArray());
}

// idempotent is passed on as the service reports it and does not affect whether the call counts as
// successful.
void fill_finalize_upload_from_json(VaultFinalizeUploadResult &result, const QJsonObject &o)
{
    result.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    result.object_id = json_plain_string(o, QStringLiteral("object_id"));
    result.ready_for_download = json_true(o, QStringLiteral("ready_for_download"));
    result.idempotent = json_true(o, QStringLiteral("idempotent"));
    result.encrypted_file_format
        = encrypted_file_format_from_json(o.value(QStringLiteral("encrypted_file_format")).toObject());
    read_reply_envelope(o, &result.encrypted_metadata, &result.has_encrypted_metadata);
}

// Turns the parts of a finished reply into a result without sending anything, so the id check can
// be run on any reply. The caller supplies the error texts for a failed request and for a folder
// mismatch.
VaultPrepareUploadResult prepare_upload_result_from_reply(
    int status, int network, const QString &text, const QByteArray &body,
    const std::vector<QString> &client_directory_ids,
    const std::vector<QString> &client_object_ids, const QString &fallback,
    const QString &mismatch)
{
    VaultPrepareUploadResult result;
    compose_json_reply(result, status, network, text, body, fallback, [&](const QJsonObject &o) {
        // The mismatch overrides the success of the reply. Data read before it stays in the
        // result, token included, so callers must look at ok before using any of it.
        if (!fill_prepare_upload_from_json(result, o, client_directory_ids, client_object_ids)) {
            result.ok = false;
            result.error = mismatch;
        }
    });
    return result;
}

VaultPrepareUploadResult VaultClient::prepare_upload(const QString &vault_id,
                                                     const VaultPrepareUploadRequest &request)
{
    int status = 0;
    int network = 0;
    QString text;
    // A repeat opens a second upload: a lost answer is reported, never sent again unseen.
    const QByteArray body = send_json_request(
        QStringLiteral("prepare_upload"), QStringLiteral("POST"),
        upload_path(vault_id, QStringLiteral("prepare-upload")), prepare_upload_to_json(request),
        &status, &network, &text, request.authorization_generation, true);
    // Filled in one loop so that the indexes stay paired. A folder without a proposed object id
    // still adds an empty string; skipping it would shift the later ids onto the wrong folders.
    std::vector<QString> directory_ids;
    std::vector<QString> object_ids;
    for (const VaultPrepareUploadDirectory &d : request.directories) {
        directory_ids.push_back(d.client_directory_id.trimmed());
        object_ids.push_back(d.client_object_id.trimmed());
    }
    return prepare_upload_result_from_reply(status, network, text, body, directory_ids, object_ids,
                                            QStringLiteral("Could not prepare Vault upload."),
                                            kFolderMismatch);
}

VaultRefreshUploadResult VaultClient::refresh_upload(const QString &vault_id,
                                                     const VaultRefreshUploadRequest &request)
{
    VaultRefreshUploadResult result;
    QJsonObject object;
    // The reply is read only when send_for_object reports success; otherwise the target and index
    // lists stay empty and the result carries the failure. The complete and finalize calls follow
    // the same pattern.
    if (send_for_object(result, QStringLiteral("refresh_upload"),
                        upload_path(vault_id, QStringLiteral("refresh-upload")),
                        block_request_to_json(request),
                        QStringLiteral("Could not refresh Vault upload."), &object,
                        request.authorization_generation))
        fill_refresh_upload_from_json(result, object);
    return result;
}

VaultCompleteUploadResult VaultClient::complete_upload(const QString &vault_id,
                                                       const VaultCompleteUploadRequest &request)
{
    VaultCompleteUploadResult result;
    QJsonObject object;
    // Success here means that the service accepted the call, not that the upload is whole: check
    // ready_for_download and remaining_block_indexes in the result.
    if (send_for_object(result, QStringLiteral("complete_upload"),
                        upload_path(vault_id, QStringLiteral("complete-upload")),
                        block_request_to_json(request),
                        QStringLiteral("Could not complete Vault upload."), &object,
                        request.authorization_generation))
        fill_complete_upload_from_json(result, object);
    return result;
}

VaultFinalizeUploadResult VaultClient::finalize_upload(const QString &vault_id,
                                                       const VaultFinalizeUploadRequest &request)
{
    VaultFinalizeUploadResult result;
    QJsonObject object;
    // Uses its own body builder, because finalize sends metadata and the file format in place of a
    // block list.
    if (send_for_object(result, QStringLiteral("finalize_upload"),
                        upload_path(vault_id, QStringLiteral("finalize-upload")),
                        finalize_upload_to_json(request),
                        QStringLiteral("Could not finalize Vault upload."), &object,
                        request.authorization_generation))
        fill_finalize_upload_from_json(result, object);
    return result;
}

} // namespace vorlen::desktop::vault
