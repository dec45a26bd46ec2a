/*
 * Converts rename, move and delete requests to JSON and reads them back, with the two directions
 * deliberately uneven. The writers copy whatever the request holds and check nothing beyond
 * whether the version is above 0 and, for deletes, whether the subtree has entries. The readers
 * fill a fresh request, pull the shared expectation fields through one set of helpers, and return
 * nullopt as soon as a rule fails, so a caller never gets a partly filled request. Key names are
 * the contract between the two directions: a key changed on one side must change on the other, or
 * stored requests stop reading back.
 */
#include "desktop_client/vault/vault_mutation_requests.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

QJsonArray string_array(const std::vector<QString> &texts)
{
    QJsonArray array;
    for (const QString &text : texts)
        array.append(text);
    return array;
}

// Writes four of the five shared fields. The authorization generation is not among them, so each
// writer inserts it separately next to this call.
void add_expectations(QJsonObject &o, int version, const QString &expected_parent,
                      int expected_version, int expected_generation)
{
    o.insert(QStringLiteral("sync_mutation_protocol_version"), version);
    o.insert(QStringLiteral("expected_parent_object_id"), expected_parent);
    o.insert(QStringLiteral("expected_object_version"), expected_version);
    o.insert(QStringLiteral("expected_metadata_generation"), expected_generation);
}

// A missing key or a non-string value gives an empty string, and so does a value of only
// whitespace. The readers' isEmpty() checks therefore cover all three cases at once.
QString trimmed_string(const QJsonObject &o, const QString &key)
{
    return o.value(key).toString().trimmed();
}

bool json_bool(const QJsonObject &o, const QString &key)
{
    // Only a real JSON boolean counts: the string "true" or the number 1 reads as false, just like
    // a missing key.
    return o.value(key).toBool(false);
}

// The expectation fields every stored request shares.
struct Expectations
{
    // These defaults fail expectations_accepted(), so an instance that was never filled cannot
    // pass as valid.
    int version = 0;
    QString parent;
    int object_version = 0;
    int metadata_generation = 0;
    QString generation;
};

Expectations read_expectations(const QJsonObject &o)
{
    Expectations e;
    // The fallback 0 lies outside what expectations_accepted() allows for all three integers, so a
    // field that falls back to it leads to rejection instead of a guessed value.
    e.version = json_int_or(o, QStringLiteral("sync_mutation_protocol_version"), 0);
    e.parent = trimmed_string(o, QStringLiteral("expected_parent_object_id"));
    e.object_version = json_int_or(o, QStringLiteral("expected_object_version"), 0);
    e.metadata_generation = json_int_or(o, QStringLiteral("expected_metadata_generation"), 0);
    // Taken untrimmed, unlike the parent id, so the validity check judges the text exactly as
    // stored, surrounding spaces included.
    e.generation = o.value(QStringLiteral("authorization_generation")).toString();
    return e;
}

// The rules every stored request ends with, in the order they are checked.
bool expectations_accepted(const Expectations &e)
{
    // The version must be exactly 2, while the writers emit expectations for any version above 0.
    // A request with version 1 is thus written in full but reads back as nullopt, and so does one
    // with version 2 and an object version of 0.
    return e.version == 2 && valid_vault_authorization_generation(e.generation)
        && !e.parent.isEmpty() && e.object_version > 0 && e.metadata_generation > 0;
}

// Works for any request type that has these five member names, which is why the three request
// structs must keep them spelled alike. It copies without checking; the readers call it before
// validation and drop the request if that fails.
template <typename Request>
void store_expectations(Request &r, const Expectations &e)
{
    r.sync_mutation_protocol_version = e.version;
    r.expected_parent_object_id = e.parent;
    r.expected_object_version = e.object_version;
    r.expected_metadata_generation = e.metadata_generation;
    r.authorization_generation = e.generation;
}

} // namespace

QJsonObject rename_object_to_json(const VaultRenameObjectRequest &r)
{
    QJsonObject o{
        {QStringLiteral("object_id"), r.object_id},
        {QStringLiteral("encrypted_metadata"), vault_encrypted_metadata_to_json(r.encrypted_metadata)},
        {QStringLiteral("name_lookup_token_b64"), r.name_lookup_token_b64},
        {QStringLiteral("name_lookup_token_version"), r.name_lookup_token_version},
        {QStringLiteral("search_index"), r.search_index},
    };
    // At version 0 the whole block is left out, including the flag for an unchanged token, so a
    // request with that flag set but no version loses it in the JSON.
    if (r.sync_mutation_protocol_version > 0) {
        add_expectations(o, r.sync_mutation_protocol_version, r.expected_parent_object_id,
                         r.expected_object_version, r.expected_metadata_generation);
        o.insert(QStringLiteral("allow_unchanged_name_lookup_token"),
                 r.allow_unchanged_name_lookup_token);
        o.insert(QStringLiteral("authorization_generation"), r.authorization_generation);
    }
    return o;
}

QJsonObject move_object_to_json(const VaultMoveObjectRequest &r)
{
    // Each update carries its own expected metadata generation, apart from the one for the request
    // as a whole, and it is written even when the request's version is 0.
    QJsonArray updates;
    for (const VaultMoveMetadataUpdate &u : r.metadata_updates) {
        updates.append(QJsonObject{
            {QStringLiteral("object_id"), u.object_id},
            {QStringLiteral("expected_metadata_generation"), u.expected_metadata_generation},
            {QStringLiteral("encrypted_metadata"),
             vault_encrypted_metadata_to_json(u.encrypted_metadata)},
            {QStringLiteral("name_lookup_token_b64"), u.name_lookup_token_b64},
            {QStringLiteral("name_lookup_token_version"), u.name_lookup_token_version},
            {QStringLiteral("search_index"), u.search_index},
        });
    }
    QJsonObject o{
        {QStringLiteral("object_id"), r.object_id},
        {QStringLiteral("object_ids"), string_array(r.object_ids)},
        {QStringLiteral("parent_object_id"), r.parent_object_id},
        {QStringLiteral("metadata_updates"), updates},
    };
    if (r.sync_mutation_protocol_version > 0) {
        add_expectations(o, r.sync_mutation_protocol_version, r.expected_parent_object_id,
                         r.expected_object_version, r.expected_metadata_generation);
        o.insert(QStringLiteral("authorization_generation"), r.authorization_generation);
    }
    return o;
}

QJsonObject delete_object_to_json(const VaultDeleteObjectRequest &r)
{
    QJsonObject o{
        {QStringLiteral("object_id"), r.object_id},
        {QStringLiteral("object_ids"), string_array(r.object_ids)},
        {QStringLiteral("delete_now"), r.delete_now},
    };
    if (r.sync_mutation_protocol_version > 0) {
        add_expectations(o, r.sync_mutation_protocol_version, r.expected_parent_object_id,
                         r.expected_object_version, r.expected_metadata_generation);
        o.insert(QStringLiteral("authorization_generation"), r.authorization_generation);
        // An empty subtree leaves the key out instead of writing an empty array. The delete reader
        // requires at least one entry, so a versioned delete without a subtree can be written but
        // does not read back.
        if (!r.expected_subtree.empty()) {
            QJsonArray subtree;
            for (const VaultDeleteObjectPrecondition &p : r.expected_subtree) {
                subtree.append(QJsonObject{
                    {QStringLiteral("object_id"), p.object_id},
                    {QStringLiteral("expected_parent_object_id"), p.expected_parent_object_id},
                    {QStringLiteral("expected_object_version"), p.expected_object_version},
                    {QStringLiteral("expected_metadata_generation"),
                     p.expected_metadata_generation},
                    {QStringLiteral("expected_pending_delete"), p.expected_pending_delete},
                });
            }
            o.insert(QStringLiteral("expected_subtree"), subtree);
        }
    }
    return o;
}

// The public writers only forward to the functions above, so both names produce identical JSON and
// a format change belongs in the function that builds the object.
QJsonObject vault_rename_object_request_to_json(const VaultRenameObjectRequest &r)
{
    return rename_object_to_json(r);
}

QJsonObject vault_move_object_request_to_json(const VaultMoveObjectRequest &r)
{
    return move_object_to_json(r);
}

QJsonObject vault_delete_object_request_to_json(const VaultDeleteObjectRequest &r)
{
    return delete_object_to_json(r);
}

std::optional<VaultRenameObjectRequest>
vault_rename_object_request_from_json(const QJsonObject &o)
{
    VaultRenameObjectRequest r;
    r.object_id = trimmed_string(o, QStringLiteral("object_id"));
    r.encrypted_metadata
        = encrypted_metadata_from_json(o.value(QStringLiteral("encrypted_metadata")).toObject());
    r.name_lookup_token_b64 = trimmed_string(o, QStringLiteral("name_lookup_token_b64"));
    // The fallback 1 equals the member's default, and the version is not part of the acceptance
    // check below, unlike the token itself.
    r.name_lookup_token_version = json_int_or(o, QStringLiteral("name_lookup_token_version"), 1);
    r.search_index = o.value(QStringLiteral("search_index")).toObject();
    r.allow_unchanged_name_lookup_token
        = json_bool(o, QStringLiteral("allow_unchanged_name_lookup_token"));
    const Expectations e = read_expectations(o);
    store_expectations(r, e);
    if (r.object_id.isEmpty() || r.name_lookup_token_b64.isEmpty() || !expectations_accepted(e))
        return std::nullopt;
    return r;
}

std::optional<VaultMoveObjectRequest> vault_move_object_request_from_json(const QJsonObject &o)
{
    VaultMoveObjectRequest r;
    r.object_id = trimmed_string(o, QStringLiteral("object_id"));
    r.parent_object_id = trimmed_string(o, QStringLiteral("parent_object_id"));
    r.object_ids = string_vector_from_json(o.value(QStringLiteral("object_ids")).toArray());
    // A missing or non-array value gives an empty loop here; the emptiness check after the loop
    // then rejects the request.
    for (const QJsonValue &value : o.value(QStringLiteral("metadata_updates")).toArray()) {
        // An element that is not an object becomes an empty one, so its object id is empty and the
        // check below rejects it.
        const QJsonObject u = value.toObject();
        VaultMoveMetadataUpdate update;
        update.object_id = trimmed_string(u, QStringLiteral("object_id"));
        update.expected_metadata_generation
            = json_int_or(u, QStringLiteral("expected_metadata_generation"), 0);
        update.encrypted_metadata
            = encrypted_metadata_from_json(u.value(QStringLiteral("encrypted_metadata")).toObject());
        update.name_lookup_token_b64 = trimmed_string(u, QStringLiteral("name_lookup_token_b64"));
        update.name_lookup_token_version
            = json_int_or(u, QStringLiteral("name_lookup_token_version"), 1);
        update.search_index = u.value(QStringLiteral("search_index")).toObject();
        // One bad update discards the whole move instead of being skipped, since dropping it would
        // leave a request that differs from the stored one. An expected generation of 1 is the
        // lowest accepted.
        if (update.object_id.isEmpty() || update.expected_metadata_generation < 1
            || update.name_lookup_token_b64.isEmpty())
            return std::nullopt;
        // Moving is fine because update is declared anew in each pass and not used again
        // afterwards.
        r.metadata_updates.push_back(std::move(update));
    }
    const Expectations e = read_expectations(o);
    store_expectations(r, e);
    // Both the single object id and the id list must be present; neither is filled in from the
    // other.
    if (r.object_id.isEmpty() || r.parent_object_id.isEmpty() || r.object_ids.empty()
        || r.metadata_updates.empty() || !expectations_accepted(e))
        return std::nullopt;
    return r;
}

std::optional<VaultDeleteObjectRequest>
vault_delete_object_request_from_json(const QJsonObject &o)
{
    VaultDeleteObjectRequest r;
    r.object_id = trimmed_string(o, QStringLiteral("object_id"));
    r.object_ids = string_vector_from_json(o.value(QStringLiteral("object_ids")).toArray());
    r.delete_now = json_bool(o, QStringLiteral("delete_now"));
    for (const QJsonValue &value : o.value(QStringLiteral("expected_subtree")).toArray()) {
        const QJsonObject p = value.toObject();
        VaultDeleteObjectPrecondition precondition;
        precondition.object_id = trimmed_string(p, QStringLiteral("object_id"));
        precondition.expected_parent_object_id
            = trimmed_string(p, QStringLiteral("expected_parent_object_id"));
        precondition.expected_object_version
            = json_int_or(p, QStringLiteral("expected_object_version"), 0);
        precondition.expected_metadata_generation
            = json_int_or(p, QStringLiteral("expected_metadata_generation"), 0);
        // Not part of the check below: false is a legitimate expectation, and a missing key cannot
        // be told apart from it.
        precondition.expected_pending_delete = json_bool(p, QStringLiteral("expected_pending_delete"));
        // Every entry needs its own parent id and positive counters. With three entries of which
        // the last has object version 0, the result is nullopt, not a subtree of two.
        if (precondition.object_id.isEmpty() || precondition.expected_parent_object_id.isEmpty()
            || precondition.expected_object_version <= 0
            || precondition.expected_metadata_generation <= 0)
            return std::nullopt;
        r.expected_subtree.push_back(std::move(precondition));
    }
    const Expectations e = read_expectations(o);
    store_expectations(r, e);
    if (r.object_id.isEmpty() || r.object_ids.empty() || !expectations_accepted(e)
        || r.expected_subtree.empty())
        return std::nullopt;
    return r;
}

} // namespace vorlen::desktop::vault
