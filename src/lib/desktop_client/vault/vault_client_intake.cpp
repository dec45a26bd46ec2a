/*
 * Talks to the service about a vault intake: loads its manifest, starts and polls a browser
 * verification, takes an upload through prepare, refresh, complete and finalize, and reads back a
 * sender's note. A method builds its path, has a free function write the JSON body where there is
 * one to send, and lets a reader turn the reply into a result struct with either a payload or an
 * error sentence. Those writers and readers work on plain values and keep no state, so they run
 * without a network. The upload_prepare_token of a challenge reply is not remembered here; the
 * caller carries it into the later upload requests.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

// The token is trimmed and percent-encoded into one segment, but `tail` is appended as it stands.
// A caller with a variable part in the tail must encode that part itself, as the challenge status
// request does with its challenge id.
QString intake_path(const QString &token, const QString &tail = QString())
{
    const QString base = QStringLiteral("/api/v1/vault-intake/%1").arg(vault_path_segment(token));
    return tail.isEmpty() ? base : base + QLatin1Char('/') + tail;
}

// A blank value leaves the key out instead of sending an empty string: "  " adds nothing, " abc "
// goes out as "abc".
void insert_trimmed_if_set(QJsonObject &o, const QString &key, const QString &value)
{
    if (const QString trimmed = value.trimmed(); !trimmed.isEmpty())
        o.insert(key, trimmed);
}

// What every intake upload body carries besides its own keys.
void insert_sender_fields(QJsonObject &o, const QString &sender_note, const QString &access_code)
{
    insert_trimmed_if_set(o, QStringLiteral("sender_note"), sender_note);
    insert_trimmed_if_set(o, QStringLiteral("access_code"), access_code);
}

// Shared body of the refresh and complete steps. It compiles for a request type that has
// object_id, blocks, sender_note, access_code and upload_prepare_token, so renaming one of these
// in either struct breaks the build here.
template <typename Request>
QJsonObject intake_block_request_to_json(const Request &r)
{
    QJsonObject o{
        {QStringLiteral("object_id"), r.object_id},
        {QStringLiteral("blocks"), upload_blocks_to_json(r.blocks)},
    };
    insert_sender_fields(o, r.sender_note, r.access_code);
    // The token is tested and sent untrimmed, unlike the sender fields, because it goes back
    // exactly as the request holds it.
    if (!r.upload_prepare_token.isEmpty())
        o.insert(QStringLiteral("upload_prepare_token"), r.upload_prepare_token);
    return o;
}

// Strict on purpose of the comparison: the string "true", the number 1, null and a missing key all
// give false, so a loosely typed reply cannot count as verified.
bool intake_json_true(const QJsonObject &object, const QString &key)
{
    return object.value(key) == QJsonValue(true);
}

} // namespace

QJsonObject vault_intake_manifest_to_json(const VaultIntakeManifest &m)
{
    return {
        {QStringLiteral("vault_id"), m.vault_id},
        {QStringLiteral("name"), m.name},
        {QStringLiteral("status"), m.status},
        {QStringLiteral("vault_intake_public_key_b64"), m.vault_intake_public_key_b64},
        {QStringLiteral("vault_intake_key_algorithm"), m.vault_intake_key_algorithm},
        {QStringLiteral("settings"), vault_intake_settings_to_safe_json(m.settings)},
    };
}

// Missing keys do not fail the read. Strings go through the plain reader, the algorithm falls back
// to 0, and absent or non-object settings are read from an empty object.
VaultIntakeManifest intake_manifest_from_json(const QJsonObject &o)
{
    VaultIntakeManifest m;
    m.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    m.name = json_plain_string(o, QStringLiteral("name"));
    m.status = json_plain_string(o, QStringLiteral("status"));
    m.vault_intake_public_key_b64 = json_plain_string(o, QStringLiteral("vault_intake_public_key_b64"));
    m.vault_intake_key_algorithm = json_int_or(o, QStringLiteral("vault_intake_key_algorithm"), 0);
    m.settings = vault_intake_settings_from_json(
        o.value(QStringLiteral("vault_intake_settings")).toObject());
    return m;
}

// Fills the payload fields and leaves `ok` and the error fields alone; compose_json_reply has set
// `ok` by the time this runs.
void fill_intake_challenge_from_json(VaultIntakeVerificationChallengeResult &r,
                                     const QJsonObject &o, const QUrl &api_base_url)
{
    r.challenge_id = json_plain_string(o, QStringLiteral("challenge_id"));
    // A reply without a link leaves it empty: an empty URL is one the agent cannot open.
    const QString url = json_plain_string(o, QStringLiteral("challenge_url")).trimmed();
    // A relative link such as "/check/7" takes its scheme and host from api_base_url, while an
    // absolute link keeps its own. The emptiness test has to come first, since resolving an empty
    // URL would yield the base address instead of an empty link.
    if (!url.isEmpty())
        r.challenge_url = api_base_url.resolved(QUrl(url, QUrl::TolerantMode));
    r.upload_prepare_token = json_plain_string(o, QStringLiteral("upload_prepare_token"));
    r.status = json_plain_string(o, QStringLiteral("status"));
    r.verified = intake_json_true(o, QStringLiteral("verified"));
    r.expires_at = json_int64_or(o, QStringLiteral("expires_at"), 0);
}

// Turns one poll into a result whose `status` is filled on failures too, so a polling caller can
// decide from that field whether to ask again. The words network_error, server_error and unknown
// are set here; on success the word is the service's own.
VaultIntakeVerificationChallengeStatusResult intake_challenge_status_from_reply(
    const VaultReplyParts &reply)
{
    VaultIntakeVerificationChallengeStatusResult r;
    r.http_status = reply.http_status;
    // A transport error counts as one only without an HTTP status. If a status did arrive, the
    // reply is judged by that status and its body.
    if (reply.network_error != 0 && reply.http_status == 0) {
        r.error = reply.network_text;
        r.status = QStringLiteral("network_error");
        return r;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    const QJsonObject o = document.isObject() ? document.object() : QJsonObject();
    // A 2xx whose body is not a JSON object, or is an empty one, does not pass: it drops to the
    // failure branch below, with `ok` left at its default.
    if (reply.http_status >= 200 && reply.http_status <= 299 && !o.isEmpty()) {
        r.ok = true;
        r.status = json_plain_string(o, QStringLiteral("status"));
        // Either sign is enough: {"status":"verified"} without the boolean gives true, and so does
        // "verified": true beside another status word. The word must match exactly, including
        // case.
        r.verified = intake_json_true(o, QStringLiteral("verified"))
            || r.status == QLatin1String("verified");
        r.expires_at = json_int64_or(o, QStringLiteral("expires_at"), 0);
        return r;
    }
    const QString fallback = QStringLiteral("Could not check browser verification.");
    // The content type and the mitigation header are handed over as well, so the classifier has
    // more than the body to recognise a challenge page by. Its kind is tested before the status
    // number: a 503 classified as a challenge becomes network_error, not server_error.
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        reply.http_status, reply.body, reply.content_type, reply.cf_mitigated, fallback);
    r.error_code = native::service_error_token(failure.error_code);
    r.error_category = native::service_error_token(failure.error_category);
    r.error = vault_failure_sentence(failure, fallback);
    // Worth polling again after a challenge page or a rate limit; a broken service is not.
    if (failure.kind == DesktopHttpFailureKind::CloudflareChallenge
        || failure.kind == DesktopHttpFailureKind::RateLimited)
        r.status = QStringLiteral("network_error");
    else if (reply.http_status >= 500)
        r.status = QStringLiteral("server_error");
    else
        r.status = QStringLiteral("unknown");
    return r;
}

// Writes folders and files as two separate lists. A file can point to a folder of the same request
// through parent_client_directory_id, before that folder has an entry in the vault.
QJsonObject intake_prepare_upload_to_json(const VaultIntakePrepareUploadRequest &request)
{
    QJsonObject body;
    QJsonArray directories;
    for (const VaultIntakePrepareUploadDirectory &d : request.directories) {
        // The ids are trimmed here and again in public_vault_intake_prepare_upload, where they are
        // compared with the reply. Both places must treat them alike, or a folder proposed as " d1
        // " would be sent as "d1" and then fail the comparison.
        QJsonObject o{
            {QStringLiteral("client_directory_id"), d.client_directory_id.trimmed()},
            {QStringLiteral("client_object_id"), d.client_object_id.trimmed()},
            {QStringLiteral("encrypted_metadata"),
             vault_encrypted_metadata_to_json(d.encrypted_metadata)},
            {QStringLiteral("name_lookup_token_b64"), d.name_lookup_token_b64},
            {QStringLiteral("name_lookup_token_version"), d.name_lookup_token_version},
        };
        // Both parents may travel here; the service decides which one holds.
        insert_trimmed_if_set(o, QStringLiteral("parent_client_directory_id"),
                              d.parent_client_directory_id);
        insert_trimmed_if_set(o, QStringLiteral("parent_object_id"), d.parent_object_id);
        directories.append(o);
    }
    QJsonArray files;
    for (const VaultIntakePrepareUploadFile &f : request.files) {
        // The two byte sizes are cast to qint64, an integer type QJsonValue takes directly, so a
        // file of 5 GiB goes out as the number 5368709120.
        QJsonObject o{
            {QStringLiteral("encrypted_metadata"),
             vault_encrypted_metadata_to_json(f.encrypted_metadata)},
            {QStringLiteral("name_lookup_token_b64"), f.name_lookup_token_b64},
            {QStringLiteral("name_lookup_token_version"), f.name_lookup_token_version},
            {QStringLiteral("plain_byte_size"), static_cast<qint64>(f.plain_byte_size)},
            {QStringLiteral("block_size_bytes"), static_cast<qint64>(f.block_size_bytes)},
            {QStringLiteral("block_count"), f.block_count},
            {QStringLiteral("sealed_file_key_b64"), f.sealed_file_key_b64},
            {QStringLiteral("key_wrap_version"), f.key_wrap_version},
            {QStringLiteral("blocks"), upload_blocks_to_json(f.blocks)},
        };
        // Blank parents drop out one by one, so a file with neither set carries no parent key at
        // all.
        insert_trimmed_if_set(o, QStringLiteral("parent_object_id"), f.parent_object_id);
        insert_trimmed_if_set(o, QStringLiteral("parent_client_directory_id"),
                              f.parent_client_directory_id);
        files.append(o);
    }
    // An empty list leaves its key out, so a request with files alone has no "directories" entry.
    if (!directories.isEmpty())
        body.insert(QStringLiteral("directories"), directories);
    if (!files.isEmpty())
        body.insert(QStringLiteral("files"), files);
    insert_sender_fields(body, request.sender_note, request.access_code);
    // The session's token wins over a fresh human-verification response.
    if (!request.upload_prepare_token.isEmpty())
        body.insert(QStringLiteral("upload_prepare_token"), request.upload_prepare_token);
    else
        insert_trimmed_if_set(body, QStringLiteral("cf-turnstile-response"),
                              request.human_verification_token);
    return body;
}

QJsonObject intake_refresh_upload_to_json(const VaultIntakeRefreshUploadRequest &request)
{
    return intake_block_request_to_json(request);
}

QJsonObject intake_complete_upload_to_json(const VaultIntakeCompleteUploadRequest &request)
{
    return intake_block_request_to_json(request);
}

// Starts from the body of an ordinary finalize and adds the intake's keys on top.
// QJsonObject::insert replaces a value under an existing key, so these additions would win over an
// equal key from finalize_upload_to_json.
QJsonObject intake_finalize_upload_to_json(const VaultIntakeFinalizeUploadRequest &request)
{
    QJsonObject o = finalize_upload_to_json(request.finalize);
    insert_sender_fields(o, request.sender_note, request.access_code);
    if (!request.upload_prepare_token.isEmpty())
        o.insert(QStringLiteral("upload_prepare_token"), request.upload_prepare_token);
    // The optional decides whether the key exists; an unset envelope is left out, not sent as
    // null. It is independent of the sender_note field written above.
    if (request.encrypted_sender_note)
        o.insert(QStringLiteral("encrypted_sender_note"),
                 vault_intake_sender_note_envelope_to_json(*request.encrypted_sender_note));
    return o;
}

// Expects `ok` to be true already and can only lower it. Three outcomes are possible: a mismatch
// or a bad envelope is an error, a missing note is a success without a note, and a readable note
// is stored.
void fill_intake_sender_note_from_json(VaultIntakeSenderNoteResult &result, const QJsonObject &o,
                                       const QString &vault_id, const QString &object_id)
{
    result.vault_id = json_plain_string(o, QStringLiteral("vault_id")).trimmed();
    result.object_id = json_plain_string(o, QStringLiteral("object_id")).trimmed();
    // Both sides are trimmed before the comparison, which is otherwise exact. It comes before the
    // note is read, so a note belonging to another object never reaches the result. The ids from
    // the reply stay in the result even on a mismatch.
    if (result.vault_id != vault_id.trimmed() || result.object_id != object_id.trimmed()) {
        result.ok = false;
        result.error = QStringLiteral("Vault Intake sender note response does not match the request.");
        return;
    }
    const QJsonValue note = o.value(QStringLiteral("encrypted_sender_note"));
    // No note is a normal answer, so `ok` stays true and encrypted_sender_note stays unset.
    if (note.isUndefined() || note.isNull())
        return;
    // toObject() turns a string, number or array into an empty object, so a value of the wrong
    // type is left to the envelope reader to accept or refuse.
    result.encrypted_sender_note = vault_intake_sender_note_envelope_from_json(note.toObject());
    if (!result.encrypted_sender_note) {
        result.ok = false;
        result.error = QStringLiteral("Vault Intake sender note response is invalid.");
    }
}

// ---- methods ----

VaultIntakeManifestResult VaultClient::public_vault_intake_manifest(const QString &token)
{
    VaultIntakeManifestResult result;
    VaultReplyParts reply = direct_request(QStringLiteral("public_vault_intake_manifest"), "GET",
                                           request_url(intake_path(token)), nullptr);
    // Replaces the transport's text with a fixed sentence and must run before compose_direct_reply
    // takes the reply. A timeout is left out, so it keeps what direct_request recorded for it.
    if (reply.network_error != 0 && reply.http_status == 0 && !reply.timed_out)
        reply.network_text = QStringLiteral("Network error while loading Vault Intake.");
    QJsonObject object;
    // The manifest is read for a usable object only; after a failure it keeps its default values
    // beside the error.
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault Intake."), &object, nullptr))
        result.manifest = intake_manifest_from_json(object);
    return result;
}

VaultIntakeVerificationChallengeResult
VaultClient::public_vault_intake_create_verification_challenge(const QString &token)
{
    VaultIntakeVerificationChallengeResult result;
    int status = 0;
    int network = 0;
    QString text;
    // The POST carries an empty object, as the token in the path is all the service is told. The
    // empty last argument means that no authorization generation goes along.
    const QByteArray body = send_json_request(
        QStringLiteral("public_vault_intake_create_verification_challenge"), QStringLiteral("POST"),
        intake_path(token, QStringLiteral("verification-challenges")), QJsonObject(), &status,
        &network, &text, QString());
    // The lambda captures `result` by reference and runs inside this call, after `ok` was set, so
    // nothing outlives the method.
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not start browser verification."),
                       [&](const QJsonObject &o) {
                           fill_intake_challenge_from_json(result, o, config_.api_base_url);
                       });
    return result;
}

VaultIntakeVerificationChallengeStatusResult
VaultClient::public_vault_intake_verification_challenge_status(const QString &token,
                                                               const QString &challenge_id)
{
    // Uses direct_request because it returns the content type and mitigation header that the
    // status reader passes to the classifier; send_json_request hands back only the status,
    // network code, text and body.
    const VaultReplyParts reply = direct_request(
        QStringLiteral("public_vault_intake_verification_challenge_status"), "GET",
        request_url(intake_path(token, QStringLiteral("verification-challenges/%1/status")
                                           .arg(vault_path_segment(challenge_id)))),
        nullptr);
    return intake_challenge_status_from_reply(reply);
}

VaultPrepareUploadResult VaultClient::public_vault_intake_prepare_upload(
    const QString &token, const VaultIntakePrepareUploadRequest &request)
{
    int status = 0;
    int network = 0;
    QString text;
    // The intake refuses a repeat as a name being uploaded already: sent at most once.
    const QByteArray body = send_json_request(
        QStringLiteral("public_vault_intake_prepare_upload"), QStringLiteral("POST"),
        intake_path(token, QStringLiteral("prepare-upload")),
        intake_prepare_upload_to_json(request), &status, &network, &text, QString(), true);
    std::vector<QString> directory_ids;
    std::vector<QString> object_ids;
    // Files are not listed, since only folders carry ids proposed by the client. The two vectors
    // must stay in the order of request.directories, because the reply is checked against them
    // index by index.
    for (const VaultIntakePrepareUploadDirectory &d : request.directories) {
        directory_ids.push_back(d.client_directory_id.trimmed());
        object_ids.push_back(d.client_object_id.trimmed());
    }
    // A folder created under another id than the proposed one ends in the second sentence, and
    // then no file of the reply is read.
    return prepare_upload_result_from_reply(
        status, network, text, body, directory_ids, object_ids,
        QStringLiteral("Could not prepare Vault Intake upload."),
        QStringLiteral("Vault Intake folder preparation returned an unexpected object ID."));
}

VaultRefreshUploadResult VaultClient::public_vault_intake_refresh_upload(
    const QString &token, const VaultIntakeRefreshUploadRequest &request)
{
    VaultRefreshUploadResult result;
    QJsonObject object;
    // The payload is read only when send_for_object reports a usable object. Otherwise the result
    // goes back with the header it was given and a default payload, and the complete and finalize
    // steps follow the same pattern.
    if (send_for_object(result, QStringLiteral("public_vault_intake_refresh_upload"),
                        intake_path(token, QStringLiteral("refresh-upload")),
                        intake_refresh_upload_to_json(request),
                        QStringLiteral("Could not refresh Vault Intake upload."), &object))
        fill_refresh_upload_from_json(result, object);
    return result;
}

VaultCompleteUploadResult VaultClient::public_vault_intake_complete_upload(
    const QString &token, const VaultIntakeCompleteUploadRequest &request)
{
    VaultCompleteUploadResult result;
    QJsonObject object;
    // The blocks sent here come from the request as given; nothing compares them with those of an
    // earlier prepare or refresh, so keeping them consistent is up to the caller.
    if (send_for_object(result, QStringLiteral("public_vault_intake_complete_upload"),
                        intake_path(token, QStringLiteral("complete-upload")),
                        intake_complete_upload_to_json(request),
                        QStringLiteral("Could not complete Vault Intake upload."), &object))
        fill_complete_upload_from_json(result, object);
    return result;
}

VaultFinalizeUploadResult VaultClient::public_vault_intake_finalize_upload(
    const QString &token, const VaultIntakeFinalizeUploadRequest &request)
{
    VaultFinalizeUploadResult result;
    QJsonObject object;
    // Stands apart from the two steps before it in its body, which wraps an ordinary finalize
    // request and may add an encrypted note.
    if (send_for_object(result, QStringLiteral("public_vault_intake_finalize_upload"),
                        intake_path(token, QStringLiteral("finalize-upload")),
                        intake_finalize_upload_to_json(request),
                        QStringLiteral("Could not finalize Vault Intake upload."), &object))
        fill_finalize_upload_from_json(result, object);
    return result;
}

VaultIntakeSenderNoteResult VaultClient::vault_intake_sender_note(const QString &vault_id,
                                                                  const QString &object_id)
{
    VaultIntakeSenderNoteResult result;
    int status = 0;
    int network = 0;
    QString text;
    // Both ids go into one arg() call, which fills the placeholders in a single pass. With two
    // chained calls, an encoded slash "%2F" in the vault id would be taken for the placeholder %2
    // and overwritten by the object id.
    const QByteArray body = send_json_request(
        QStringLiteral("vault_intake_sender_note"), QStringLiteral("GET"),
        QStringLiteral("/api/v1/vaults/%1/objects/%2/intake-sender-note")
            .arg(vault_path_segment(vault_id), vault_path_segment(object_id)),
        QJsonObject(), &status, &network, &text, QString());
    // The reader may set `ok` back to false. That holds because compose_json_reply sets `ok`
    // before calling it and changes nothing afterwards.
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not load the Vault Intake sender note."),
                       [&](const QJsonObject &o) {
                           fill_intake_sender_note_from_json(result, o, vault_id, object_id);
                       });
    return result;
}

} // namespace vorlen::desktop::vault
