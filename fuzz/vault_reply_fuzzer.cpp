// Every reader of the vault client's replies (workspace list, unlock material, overview, browser
// and search pages, activity page, intake listing, mutation replies, the sync snapshot with
// its whole-reply checks, upload session, download page, public intake, sender note, share link
// and settings replies) and the three strict
// readers of stored rename, move and delete requests against any input: never a crash, a throw
// or a read out of bounds, never a failure without a sentence, and never a service text or an
// unfiltered code in a result.

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"
#include "desktop_client/vault/vault_sync_snapshot_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace vorlen::desktop::vault;

namespace {

// Runs one body through the reply readers block by block, under the status its first byte picks.
// Most blocks go through compose, which turns status and body into a usable object or array and
// has check_header test the result's error fields; the typed reader then runs on what compose let
// through. Other readers get the parsed root directly, so they are reached under a failure status
// too. The stored request readers come last, through round_trip. A broken rule traps and ends the
// run.
bool plain_token(const QString &text)
{
    // The \A and \z anchors cover the whole text, where $ would let a trailing newline pass. An
    // empty code is fine, meaning none was given; 129 characters are too many.
    static const QRegularExpression kToken(QStringLiteral("\\A[A-Za-z0-9._:-]{0,128}\\z"));
    return kToken.match(text).hasMatch();
}

void check_header(const VaultResultHeader &header, const QString &fallback)
{
    // ok must agree with an empty error, so a success carrying a sentence traps as well as a
    // failure without one.
    if (header.ok != header.error.isEmpty())
        __builtin_trap();
    if (!plain_token(header.error_code) || !plain_token(header.error_category))
        __builtin_trap();
    // Only the fixed sentences reach a user.
    static const QStringList kFixed{
        QStringLiteral("Sign in required"),
        QStringLiteral("Request was rate limited. Wait a moment and try again."),
        vorlen::desktop::desktop_cloudflare_challenge_message(),
        QStringLiteral("Vault folder creation returned an unexpected object ID."),
        QStringLiteral("Vault folder preparation returned an unexpected object ID."),
        QStringLiteral("Vault Intake folder preparation returned an unexpected object ID."),
        QStringLiteral("Vault download response has an invalid object version."),
        QStringLiteral("Vault Intake sender note response does not match the request."),
        QStringLiteral("Vault Intake sender note response is invalid."),
        QStringLiteral("transport"),
    };
    // The fallback belongs to the one action being read, so a failure that carries another
    // action's fallback traps too.
    if (!header.ok && header.error != fallback && !kFixed.contains(header.error))
        __builtin_trap();
}

// Checks the header whether or not the reply is usable, so refused replies are tested as well. A
// true return lets the caller read the object or array it passed; the pointer for the shape it did
// not ask for is null.
template <typename Result>
bool compose(Result &result, int status, const QByteArray &body, VaultReplyShape shape,
             const QString &fallback, QJsonObject *object, QJsonArray *array)
{
    VaultReplyParts parts;
    parts.http_status = status;
    parts.body = body;
    const bool usable = compose_direct_reply(result, parts, shape, fallback, object, array);
    check_header(result, fallback);
    return usable;
}

// What a stored request reader accepts, it accepts again after writing it back, unchanged.
template <typename Request, typename Write, typename Read>
void round_trip(const std::optional<Request> &read, Write write, Read again)
{
    // A refusal is a normal outcome for arbitrary input and leaves nothing to compare.
    if (!read)
        return;
    const auto second = again(write(*read));
    if (!second || !(*second == *read))
        __builtin_trap();
    // These rules are shared by the rename, move and delete requests. The object ID must already
    // be trimmed: " a" differs from its trimmed form "a", so a reader may not accept it.
    if (!valid_vault_authorization_generation(read->authorization_generation)
        || read->sync_mutation_protocol_version != 2 || read->object_id.isEmpty()
        || read->object_id != read->object_id.trimmed())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks a status, so both the success and the failure paths see every body.
    static const int kStatuses[] = {200, 201, 204, 302, 401, 403, 404, 409, 429, 500};
    // The table has 10 entries, so a first byte of 14 picks index 4, which is 401.
    const int status = kStatuses[data[0] % std::size(kStatuses)];
    const QByteArray body(reinterpret_cast<const char *>(data) + 1,
                          static_cast<qsizetype>(size - 1));
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // When the body is not a JSON object, root is empty, and the readers that take it directly see
    // an object without fields.
    const QJsonObject root = document.object();

    {
        ListVaultWorkspacesResult result;
        QJsonArray array;
        if (compose(result, status, body, VaultReplyShape::array,
                    QStringLiteral("Could not load Vault workspaces."), nullptr, &array)) {
            for (const VaultWorkspace &w : workspaces_from_json(array)) {
                // An entry without both IDs and a valid generation must have been left out of the
                // list, since the two helpers below and real callers take these fields as given.
                if (w.vault_id.isEmpty() || w.workspace_id.isEmpty()
                    || !valid_vault_authorization_generation(w.authorization_generation))
                    __builtin_trap();
                (void)vault_workspace_to_json(w);
                (void)vault_workspace_active_root_object_id(w);
            }
        }
    }
    {
        VaultUnlockMaterialResult result;
        QJsonObject object;
        if (compose(result, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault unlock material."), &object, nullptr)) {
            (void)unlock_material_from_json(object);
            (void)scope_unlock_material_from_json(object);
        }
    }
    {
        VaultOverviewResult result;
        QJsonObject object;
        if (compose(result, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault overview."), &object, nullptr))
            (void)vault_overview_to_json(overview_from_json(object));
    }
    {
        VaultBrowserResult result;
        QJsonObject object;
        if (compose(result, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not browse Vault."), &object, nullptr)) {
            fill_browser_from_json(result.browser, object);
            (void)vault_browser_to_json(result.browser);
        }
        VaultPrivateSearchResult search;
        // The search reader gets root without compose, so it is tested under each status.
        fill_private_search_from_json(search, root);
        // Without a count in the reply, the length of the entries array as sent is used: three
        // elements must give 3, and a missing array 0.
        if (!root.contains(QStringLiteral("result_count"))
            && search.result_count != root.value(QStringLiteral("entries")).toArray().size())
            __builtin_trap();
        VaultEntry entry;
        (void)vault_entry_set_authenticated_format_expectation(&entry, root);
        // The flag promises an expectation that can be compared, so it may not be set while the
        // tag is empty.
        if (entry.has_authenticated_format_expectation
            && entry.authenticated_format_expectation.manifest_auth_tag_b64.isEmpty())
            __builtin_trap();
    }
    {
        VaultActivityResult result;
        QJsonObject object;
        if (compose(result, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault activity."), &object, nullptr)) {
            fill_activity_from_json(result, object, QStringLiteral("v"), 25);
            (void)vault_activity_items_to_json(result.items);
        }
    }
    {
        VaultIntakeListResult result;
        QJsonObject object;
        if (compose(result, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault Intake settings."), &object, nullptr)) {
            fill_intake_list_from_json(result, object, QStringLiteral("v"), false);
            (void)vault_intake_summaries_to_json(result.items);
            (void)vault_intake_settings_to_json(result.vault_intake_settings, QString());
        }
    }
    {
        VaultCreateVaultResult created;
        fill_create_vault_from_json(created, root);
        // The loop relies on the kinds running from 0 without gaps and on restore_vault being the
        // last; a kind added after it would not be covered until this bound moves.
        for (int kind = 0; kind <= static_cast<int>(VaultMutationKind::restore_vault); ++kind) {
            const auto k = static_cast<VaultMutationKind>(kind);
            // The flag comes from the same byte as the status. The table length is even, so parity
            // carries over: 200, 204, 401, 404 and 429 go with true, and 201, 302, 403, 409 and
            // 500 with false.
            const VaultMutationResult result = vault_mutation_result_from_reply(
                {k, QStringLiteral("v"), QStringLiteral("c"), data[0] % 2 == 0}, status, 0,
                QString(), body);
            check_header(result, vault_mutation_fallback(k));
            // A successful mutation must name its vault, even when the body does not.
            if (result.ok && result.vault_id.isEmpty())
                __builtin_trap();
        }
        // Status 0 with an error text plays a request that got no reply, and the body must not
        // turn it into a success. The fallback checked below is empty, so the text itself has to
        // be in the fixed list.
        const VaultMutationResult transport = vault_mutation_result_from_reply(
            {}, 0, 4, QStringLiteral("transport"), body);
        check_header(transport, QString());
    }
    {
        // The reply names its own vault and root, so the rules past the first are reachable.
        // The body is read whole and again cut in pieces at a point the input picks, the second
        // time with a sink taking the envelope texts: both readings agree, the sink holds the
        // texts the items would have held, and what is accepted is a JSON object to Qt's
        // reader as well.
        const QString vault = root.value(QStringLiteral("vault_id")).toString();
        // An odd first byte leaves the scope null, so snapshots are read both with and without a
        // given root.
        const QString scope = data[0] % 2 == 0
            ? root.value(QStringLiteral("root_object_id")).toString()
            : QString();
        VaultSyncSnapshotResult result;
        const bool accepted = fill_sync_snapshot_from_json(result, body, vault, scope);
        // Pieces are 1 to 97 bytes long: a last byte of 96 gives 97, and one of 97 wraps round to
        // 1. With only the selector byte the body is empty and the loop below does not run.
        const qsizetype piece = 1 + (size > 1 ? data[size - 1] % 97 : 0);
        // Copies the three texts of an envelope, since a view does not keep its text alive, and
        // returns their position. The item carries that number as envelope_texts_slot, which is
        // how the comparison below finds the texts again.
        struct KeepingSink final : VaultSyncEnvelopeSink
        {
            std::int32_t take(QAnyStringView c, QAnyStringView n, QAnyStringView w) override
            {
                // Null stays null instead of becoming merely empty, because the comparison below
                // tells a missing wrapped key from an empty one.
                const auto text = [](QAnyStringView v) {
                    return v.isNull() ? QString() : v.toString();
                };
                kept.push_back({text(c), text(n), text(w)});
                return static_cast<std::int32_t>(kept.size() - 1);
            }
            // Texts may have been taken before a later part of the reply is refused; the check
            // after finish demands that none remain then.
            void clear() override { kept.clear(); }
            std::vector<std::array<QString, 3>> kept;
        } sink;
        VaultSyncSnapshotReader reader(vault, scope, 0, &sink);
        for (qsizetype at = 0; at < body.size(); at += piece) {
            const qsizetype count = std::min(piece, body.size() - at);
            // reserve gives room for the next count bytes, which must be filled in before commit
            // hands them to the reader.
            std::memcpy(reader.reserve(count), body.constData() + at,
                        static_cast<std::size_t>(count));
            reader.commit(count);
        }
        VaultSyncSnapshotResult cut;
        // finish stands first because it fills cut; the sizes compared after it would otherwise be
        // those of an empty result. Equal sizes also make the shared index in the loop below valid
        // for both lists.
        if (reader.finish(cut) != accepted || cut.items.size() != result.items.size()
            || cut.tombstones.size() != result.tombstones.size()
            || (!accepted && !sink.kept.empty()))
            __builtin_trap();
        for (std::size_t i = 0; i < cut.items.size(); ++i) {
            const VaultSyncItem &item = cut.items[i];
            const VaultEncryptedMetadata &sent = result.items[i].encrypted_metadata;
            if (item.has_encrypted_metadata != result.items[i].has_encrypted_metadata
                || item.object_id != result.items[i].object_id)
                __builtin_trap();
            // An item whose texts were not handed to the sink has no slot to look up.
            if (!item.envelope_texts_apart)
                continue;
            // at throws for a slot the sink never gave out. A negative slot becomes a huge index
            // in the cast and is caught the same way.
            const auto &kept = sink.kept.at(static_cast<std::size_t>(item.envelope_texts_slot));
            // The order follows take: ciphertext, nonce, wrapped key. The last condition makes
            // sure the item holds no second copy of a ciphertext that went to the sink.
            if (kept[0] != sent.ciphertext_b64 || kept[1] != sent.nonce_b64
                || kept[2] != sent.metadata_wrapped_key_b64
                || kept[2].isNull() != sent.metadata_wrapped_key_b64.isNull()
                || !item.encrypted_metadata->ciphertext_b64.isNull())
                __builtin_trap();
        }
        if (accepted) {
            // The root record must be the very object the reply names as its root, and both
            // protocol versions must be 2.
            if (!document.isObject() || result.snapshot_protocol_version != 2
                || !result.snapshot_complete || result.sync_mutation_protocol_version != 2
                || result.root.object_id != result.root_object_id
                || !valid_vault_authorization_generation(result.authorization_generation))
                __builtin_trap();
            for (const VaultSyncItem &item : result.items) {
                if (item.object_id.isEmpty() || item.parent_object_id.isEmpty())
                    __builtin_trap();
            }
            for (const VaultSyncTombstone &t : result.tombstones) {
                // Both ends are allowed: with snapshot_at at 100, a deletion time from 1 to 100
                // passes, while 0 and 101 trap.
                if (t.deleted_at_epoch < 1 || t.deleted_at_epoch > result.snapshot_at)
                    __builtin_trap();
            }
        } else if (!result.vault_id.isEmpty() || !result.items.empty()
                   || !result.tombstones.empty() || result.snapshot_at != 0) {
            // A refusal can come after much of the body was read, so nothing from before it may be
            // left in the result.
            __builtin_trap();
        }
    }
    {
        // Upload sessions, for both flavours: a created folder under another id stops the read.
        const std::vector<QString> ids{QStringLiteral("d1"), QStringLiteral("d2")};
        // One entry has a proposed object ID and the other none, so the reader meets both cases in
        // one call.
        const std::vector<QString> proposed{QStringLiteral("o1"), QString()};
        for (const QString &mismatch :
             {QStringLiteral("Vault folder preparation returned an unexpected object ID."),
              QStringLiteral("Vault Intake folder preparation returned an unexpected object ID.")}) {
            const VaultPrepareUploadResult prepared = prepare_upload_result_from_reply(
                status, 0, QString(), body, ids, proposed,
                QStringLiteral("Could not prepare Vault upload."), mismatch);
            check_header(prepared, QStringLiteral("Could not prepare Vault upload."));
            // A mismatch must give up the whole reply, including files read before the wrong ID
            // was found.
            if (prepared.error == mismatch && !prepared.files.empty())
                __builtin_trap();
        }
        VaultRefreshUploadResult refreshed;
        fill_refresh_upload_from_json(refreshed, root);
        VaultCompleteUploadResult completed;
        fill_complete_upload_from_json(completed, root);
        VaultFinalizeUploadResult finalized;
        fill_finalize_upload_from_json(finalized, root);
        const VaultPrepareDownloadResult page
            = parse_prepared_download_response(body, status, 0, QString());
        check_header(page, QStringLiteral("Could not prepare Vault download."));
        // A page that is ok must carry a version of at least 1; a missing or zero version has to
        // turn it into a failure.
        if (page.ok && page.object_version < 1)
            __builtin_trap();
    }
    {
        VaultIntakeManifestResult manifest;
        QJsonObject object;
        if (compose(manifest, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault Intake."), &object, nullptr))
            (void)vault_intake_manifest_to_json(intake_manifest_from_json(object));
        VaultIntakeVerificationChallengeResult challenge;
        fill_intake_challenge_from_json(challenge, root, QUrl(QStringLiteral("http://127.0.0.1:1/")));
        VaultReplyParts parts;
        parts.http_status = status;
        parts.body = body;
        const auto poll = intake_challenge_status_from_reply(parts);
        check_header(poll, QStringLiteral("Could not check browser verification."));
        // A failed poll may lack a status, but a successful one must say what the status is.
        if (poll.status.isEmpty() && !poll.ok)
            __builtin_trap();
        VaultIntakeSenderNoteResult note;
        // compose does not run here, so the result is marked ok by hand. The reader may clear the
        // mark, but must then set an error and leave no note behind.
        note.ok = true;
        // The expected IDs are taken from the reply itself, so the match can succeed and the rules
        // after it are reached.
        fill_intake_sender_note_from_json(note, root, root.value(QStringLiteral("vault_id")).toString(),
                                          root.value(QStringLiteral("object_id")).toString());
        if (note.ok != note.error.isEmpty() || (!note.ok && note.encrypted_sender_note))
            __builtin_trap();
    }
    {
        VaultShareLinkListResult links;
        // Both replies in this block use this object, and the second reads it only if its own
        // compose succeeds.
        QJsonObject object;
        if (compose(links, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault share links."), &object, nullptr))
            (void)vault_share_link_to_json(share_link_from_json(object));
        VaultSettingsResult settings;
        if (compose(settings, status, body, VaultReplyShape::object,
                    QStringLiteral("Could not load Vault settings."), &object, nullptr))
            (void)vault_settings_to_json(settings_from_json(object));
    }
    {
        // The same root is offered to all three readers, each paired with its own writer; a body
        // that suits none of them passes through without a check.
        round_trip(vault_rename_object_request_from_json(root),
                   vault_rename_object_request_to_json, vault_rename_object_request_from_json);
        round_trip(vault_move_object_request_from_json(root), vault_move_object_request_to_json,
                   vault_move_object_request_from_json);
        round_trip(vault_delete_object_request_from_json(root),
                   vault_delete_object_request_to_json, vault_delete_object_request_from_json);
    }
    return 0;
}
