/*
 * Sends changes to a vault's folders and objects and reads what came of them. The public methods
 * pair a request body with a VaultMutationContext, which records what was asked, and pass both to
 * send_mutation. One shared reader then turns the reply into a VaultMutationResult, using the
 * context to fill in what the service left out. That reader also understands the deletion and
 * restoring of a whole vault. Because a change is sent at most once, a caller that gets a network
 * error cannot tell from the result whether the change took effect.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

// A whole number or a decimal string; anything else (a boolean included) 0.
qint64 epoch_of(const QJsonValue &value)
{
    // Booleans are turned away before the generic reader sees them, so "deleting_at_epoch": true
    // gives 0 and cannot mark an object as pending deletion.
    if (value.isBool())
        return 0;
    return json_generic_int64(value);
}

QString object_id_or(const QJsonObject &reply, const QString &fallback)
{
    return json_string_or(reply, QStringLiteral("object_id"), fallback);
}

} // namespace

// The client id is trimmed here and again when the reply is checked, so padding cannot cause a
// mismatch. The authorization generation is not part of this body, which is why create_folder
// sends it without removing anything.
QJsonObject create_folder_to_json(const VaultCreateFolderRequest &r)
{
    return QJsonObject{
        {QStringLiteral("parent_object_id"), r.parent_object_id},
        {QStringLiteral("client_object_id"), r.client_object_id.trimmed()},
        {QStringLiteral("encrypted_metadata"), vault_encrypted_metadata_to_json(r.encrypted_metadata)},
        {QStringLiteral("name_lookup_token_b64"), r.name_lookup_token_b64},
        {QStringLiteral("name_lookup_token_version"), r.name_lookup_token_version},
        {QStringLiteral("search_index"), r.search_index},
    };
}

// Both keys are written even when empty. `object_id` is the one the result falls back to; the list
// is sent in the request's order, without trimming or removal of duplicates.
QJsonObject restore_object_to_json(const VaultRestoreObjectRequest &r)
{
    QJsonArray ids;
    for (const QString &id : r.object_ids)
        ids.append(id);
    return QJsonObject{{QStringLiteral("object_id"), r.object_id},
                       {QStringLiteral("object_ids"), ids}};
}

// Shared by object deletion, vault deletion and vault restoring. Missing keys become false, an
// empty string or 0.
void apply_delete_metadata(VaultMutationResult &result, const QJsonObject &reply)
{
    result.is_pending_delete = json_bool_or(reply, QStringLiteral("is_pending_delete"), false);
    result.deleting_at = json_plain_string(reply, QStringLiteral("deleting_at"));
    result.deleting_at_epoch = epoch_of(reply.value(QStringLiteral("deleting_at_epoch")));
    result.fully_deleted_at = json_plain_string(reply, QStringLiteral("fully_deleted_at"));
    result.fully_deleted_at_epoch = json_int64_or(reply, QStringLiteral("fully_deleted_at_epoch"), 0);
    // A deletion date implies a pending deletion, even if the flag is missing or false:
    // {"deleting_at_epoch": 1700000000} gives true. An epoch of 0 with a blank deleting_at leaves
    // it false. The fully_deleted values have no say in this.
    if (!result.is_pending_delete)
        result.is_pending_delete
            = result.deleting_at_epoch > 0 || !result.deleting_at.trimmed().isEmpty();
}

QString vault_mutation_fallback(VaultMutationKind kind)
{
    // Without a default label, a compiler can warn when a new kind has no sentence; the return
    // after the switch covers a value outside the enum.
    switch (kind) {
    case VaultMutationKind::create_folder:
        return QStringLiteral("Could not create folder.");
    case VaultMutationKind::rename_object:
        return QStringLiteral("Could not rename Vault object.");
    case VaultMutationKind::move_object:
        return QStringLiteral("Could not move Vault object.");
    case VaultMutationKind::delete_object:
        return QStringLiteral("Could not delete Vault object.");
    case VaultMutationKind::restore_object:
        return QStringLiteral("Could not restore Vault object.");
    case VaultMutationKind::delete_vault:
        return QStringLiteral("Could not delete Vault.");
    case VaultMutationKind::restore_vault:
        return QStringLiteral("Could not restore Vault.");
    }
    return QStringLiteral("Could not change Vault.");
}

// Needs no network, as it works from the values send_json_request left behind. The context must
// describe the request that was really sent, since its values stand in for missing reply fields.
VaultMutationResult vault_mutation_result_from_reply(const VaultMutationContext &context,
                                                     int http_status, int network_error,
                                                     const QString &error_text,
                                                     const QByteArray &body)
{
    VaultMutationResult result;
    result.http_status = http_status;
    // Only a transport error without an HTTP status ends here. With a status of 0 and no network
    // error, the range test below still catches the reply as a failure.
    if (network_error != 0 && http_status == 0) {
        result.error = error_text;
        return result;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject reply = document.isObject() ? document.object() : QJsonObject();
    if (http_status < 200 || http_status > 299) {
        // A non-blank error_text is shown first; the sentence for this kind of change is used when
        // it is blank.
        fill_error(result, http_status, body, error_text, vault_mutation_fallback(context.kind));
        return result;
    }
    // Any 2xx succeeds: an empty or missing body gives every field its fallback.
    result.ok = true;
    // The caller's id is the starting value; the two vault kinds replace it if the reply names
    // one.
    result.vault_id = context.vault_id;
    switch (context.kind) {
    case VaultMutationKind::create_folder:
        result.object_id = json_plain_string(reply, QStringLiteral("object_id")).trimmed();
        if (result.object_id.isEmpty())
            result.object_id = json_plain_string(reply, QStringLiteral("id"));
        // Without a "created" key, the status decides: 201 means a new folder, 200 one that was
        // there already. So an empty 200 succeeds with an empty id, while an empty 201 fails the
        // check below if the request had an id. An existing folder may have any id.
        result.created = json_bool_or(reply, QStringLiteral("created"), http_status == 201);
        // A folder made under another id than ours would leave a retried create ambiguous.
        if (result.created
            && result.object_id.trimmed() != context.request_object_id.trimmed()) {
            result.ok = false;
            result.error = QStringLiteral("Vault folder creation returned an unexpected object ID.");
        }
        break;
    case VaultMutationKind::rename_object:
        // The reply is not asked whether the name changed; a 2xx is taken as proof, and the same
        // goes for `moved` below.
        result.object_id = object_id_or(reply, context.request_object_id);
        result.name_changed = true;
        break;
    case VaultMutationKind::move_object:
        result.object_id = object_id_or(reply, context.request_object_id);
        result.destination_path = json_plain_string(reply, QStringLiteral("destination_path"));
        result.moved = true;
        break;
    case VaultMutationKind::delete_object:
        result.object_id = object_id_or(reply, context.request_object_id);
        // An empty 204 counts as deleted, and delete_now then repeats what the request asked for.
        // A reply that says otherwise wins in both cases.
        result.deleted = json_bool_or(reply, QStringLiteral("deleted"), true);
        result.delete_now
            = json_bool_or(reply, QStringLiteral("delete_now"), context.request_delete_now);
        apply_delete_metadata(result, reply);
        break;
    case VaultMutationKind::restore_object:
        result.object_id = object_id_or(reply, context.request_object_id);
        result.restored = json_bool_or(reply, QStringLiteral("restored"), true);
        break;
    case VaultMutationKind::delete_vault:
        // For a whole vault the object id comes from "object_id", then from "id". The request's
        // object id is not used as a fallback here.
        result.vault_id = json_string_or(reply, QStringLiteral("vault_id"), context.vault_id);
        result.object_id
            = object_id_or(reply, json_plain_string(reply, QStringLiteral("id")));
        result.deleted = json_bool_or(reply, QStringLiteral("deleted"), true);
        result.delete_now
            = json_bool_or(reply, QStringLiteral("delete_now"), context.request_delete_now);
        apply_delete_metadata(result, reply);
        break;
    case VaultMutationKind::restore_vault:
        result.vault_id = json_string_or(reply, QStringLiteral("vault_id"), context.vault_id);
        result.object_id
            = object_id_or(reply, json_plain_string(reply, QStringLiteral("id")));
        result.restored = json_bool_or(reply, QStringLiteral("restored"), true);
        // Read after a restore too, so a reply that still carries a deletion date shows the vault
        // as pending deletion.
        apply_delete_metadata(result, reply);
        break;
    }
    return result;
}

namespace {

// The request forms carry the generation for storage; on the wire it goes as a header.
QJsonObject without_generation(QJsonObject body)
{
    // The body is taken by value, so the caller's copy keeps the key. Removing a key that is
    // absent does nothing.
    body.remove(QStringLiteral("authorization_generation"));
    return body;
}

} // namespace

// The one way out for the changes below, so the rule against repeating a request is kept in a
// single place. `operation` names the request for the sending layer, while `context` is used for
// reading the reply.
VaultMutationResult VaultClient::send_mutation(const VaultMutationContext &context,
                                               const QString &operation, const QString &method,
                                               const QString &path, const QJsonObject &body,
                                               const QString &authorization_generation)
{
    int status = 0;
    int network = 0;
    QString text;
    // A change the vault may already have applied is never repeated behind the caller's back.
    const QByteArray reply = send_json_request(operation, method, path, body, &status, &network,
                                               &text, authorization_generation, true);
    return vault_mutation_result_from_reply(context, status, network, text, reply);
}

VaultMutationResult VaultClient::create_folder(const QString &vault_id,
                                               const VaultCreateFolderRequest &request)
{
    // The context is filled by position: kind, vault id, object id, delete_now. Both ids are
    // strings, so swapping them would compile and put the wrong id into the result. For a new
    // folder the object id is the client's proposed one, which the reader compares with the reply.
    return send_mutation(
        {VaultMutationKind::create_folder, vault_id, request.client_object_id, false},
        QStringLiteral("create_folder"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/folders").arg(vault_path_segment(vault_id)),
        create_folder_to_json(request), request.authorization_generation);
}

VaultMutationResult VaultClient::rename_object(const QString &vault_id,
                                               const VaultRenameObjectRequest &request)
{
    // The object id here is a fallback for the result, not a check: a different id in the reply is
    // taken over without an error.
    return send_mutation(
        {VaultMutationKind::rename_object, vault_id, request.object_id, false},
        QStringLiteral("rename_object"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/folders").arg(vault_path_segment(vault_id)),
        without_generation(rename_object_to_json(request)), request.authorization_generation);
}

VaultMutationResult VaultClient::move_object(const QString &vault_id,
                                             const VaultMoveObjectRequest &request)
{
    return send_mutation(
        {VaultMutationKind::move_object, vault_id, request.object_id, false},
        QStringLiteral("move_object"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/folders").arg(vault_path_segment(vault_id)),
        without_generation(move_object_to_json(request)), request.authorization_generation);
}

VaultMutationResult VaultClient::delete_object(const QString &vault_id,
                                               const VaultDeleteObjectRequest &request)
{
    // delete_now goes into the context because the reader reports it when the reply has no such
    // key. The DELETE request carries a JSON body, as the object is named there and not in the
    // path.
    return send_mutation(
        {VaultMutationKind::delete_object, vault_id, request.object_id, request.delete_now},
        QStringLiteral("delete_object"), QStringLiteral("DELETE"),
        QStringLiteral("/api/v1/vaults/%1/objects").arg(vault_path_segment(vault_id)),
        without_generation(delete_object_to_json(request)), request.authorization_generation);
}

VaultMutationResult VaultClient::restore_object(const QString &vault_id,
                                                const VaultRestoreObjectRequest &request)
{
    // No authorization generation is sent with a restore, hence the empty last argument. Even if
    // object_ids holds several entries, the result has room for one id, by default
    // request.object_id.
    return send_mutation(
        {VaultMutationKind::restore_object, vault_id, request.object_id, false},
        QStringLiteral("restore_object"), QStringLiteral("POST"),
        QStringLiteral("/api/v1/vaults/%1/objects/restore").arg(vault_path_segment(vault_id)),
        restore_object_to_json(request), QString());
}

} // namespace vorlen::desktop::vault
