/*
 * Creates, revokes and recovers share links for vault files and folders. Creating walks the target
 * for its current files, makes fresh link secrets, rewraps each file key for the guest and sends
 * everything in one request; this runs on the worker pool from a copied ShareInput. Creating and
 * revoking both go through enqueue_mutation and are answered by a refreshed link list. Recovering
 * a URL stays on the calling side: it unwraps the locator and the fragment secret of an already
 * listed link with the vault key and joins them to the link's base address. The wrapping done in
 * create_share_link and the unwrapping in share_url_of must therefore stay matched.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service_p.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QSet>
#include <QUrl>

#include <exception>
#include <stdexcept>

// Share links of version 2: every secret is made here, the service gets the locator in the
// clear and the rest only wrapped, and the owner rebuilds the URL from the unlocked vault key.
namespace vorlen::desktop::agent_detail {

namespace vault_share_link_detail {
namespace {

using Result = AgentVaultBrowserMutationService::Impl::MutationResult;

// A file of the shared tree with the path it is offered under.
struct SharedFile
{
    vault::VaultEntry entry;
    QString relative_path;
};

// Everything the worker needs, by value, so that it never reads the runtime state while that state
// moves on.
struct ShareInput
{
    vault::VaultWorkspace workspace;
    vault::VaultEntry target;
    vault::Key32 key{};
    vault::VaultIntakeKeyContext intake;
    QString scope;
    // For this and the next field, 0 stands for a value that was absent or not a usable whole
    // number; it is passed on to the service as it is.
    int expires_in_days = 0;
    int max_downloads = 0;
};

QString lowered_type(const vault::VaultEntry &entry)
{
    return entry.type.trimmed().toLower();
}

// Collects the current files below `entry`; a text when the walk has to stop.
std::optional<Result> walk(vault::VaultClient &client, const ShareInput &in, const vault::VaultEntry &entry,
                           const QString &prefix, QSet<QString> &visited, std::vector<SharedFile> &files)
{
    // An empty optional means "carry on", not "found something": an item waiting for deletion or
    // an older file version simply adds nothing, and the caller notices if the list ends up empty.
    if (entry.is_pending_delete)
        return std::nullopt;
    const QString type = lowered_type(entry);
    if (type == QLatin1String("file")) {
        if (entry.is_current_version)
            files.push_back({entry, vault_mutation_support::join_share_relative_path(prefix, entry.name)});
        return std::nullopt;
    }
    if (type != QLatin1String("folder"))
        return Result{false, 0, QStringLiteral("Only files or folders can be shared.")};
    const QString folder_id = entry.object_id.trimmed();
    // The visited set covers the whole tree, so a folder that contains itself cannot recurse for
    // ever. A folder reached a second time stops the whole share rather than being skipped, as
    // does one without an id.
    if (folder_id.isEmpty() || visited.contains(folder_id))
        return Result{false, 0, QStringLiteral("Could not inspect the shared folder.")};
    visited.insert(folder_id);
    vault::VaultBrowserResult listed = client.browser(in.workspace.vault_id, folder_id, in.scope, QString());
    if (!listed.ok)
        return Result{false, listed.http_status, listed.error};
    // Has to come before the loop, which builds the offered paths from the children's names.
    vault_mutation_support::decrypt_browser_metadata(listed.browser, in.key, in.intake);
    for (const vault::VaultEntry &child : listed.browser.entries) {
        if (child.is_pending_delete)
            continue;
        const QString path = vault_mutation_support::join_share_relative_path(prefix, child.name);
        if (child.type == QLatin1String("folder")) {
            // The child's path becomes the prefix one level down, so a file's path holds the names
            // of all the folders above it, starting with the shared folder. The first stop ends
            // the walk at every level.
            if (auto stop = walk(client, in, child, path, visited, files))
                return stop;
        } else if (child.type == QLatin1String("file") && child.is_current_version) {
            // Children that are neither folders nor current files are passed over, while a shared
            // item of another type is an error above.
            files.push_back({child, path});
        }
    }
    return std::nullopt;
}

// The shared form of one file: its key wrapped for the guest and its description, after the
// format the service announces was checked against the one its metadata commits to.
std::optional<Result> share_item(vault::VaultClient &client, const ShareInput &in, const SharedFile &file,
                                 const vault::Key32 &guest_key, vault::VaultCreateShareLinkItem &item)
{
    const vault::VaultEntry &entry = file.entry;
    // Without a format expectation from the entry there is nothing to hold the service's answer
    // against, so one such file stops the whole share.
    if (!entry.has_authenticated_format_expectation)
        return Result{false, 0, QStringLiteral("Refresh and unlock every Vault file before sharing it.")};
    vault::VaultPrepareDownloadRequest request;
    request.object_id = entry.object_id;
    request.scope_object_id = in.scope;
    request.start_block_index = 0;
    request.max_blocks = 25;
    // The expected format goes along with the request, and the answer is still checked here
    // against the decrypted metadata further down.
    request.expected_encrypted_file_format = entry.authenticated_format_expectation;
    request.has_expected_encrypted_file_format = true;
    // Called for the wrapped key, the format and the metadata; no file content is read here.
    const vault::VaultPrepareDownloadResult prepared = client.prepare_download(in.workspace.vault_id, request);
    if (!prepared.ok)
        return Result{false, prepared.http_status, prepared.error};
    // Ties the key in the answer to the file that was asked for, before that key is unwrapped and
    // handed to the guest. An empty id is refused separately, because two blank ids would
    // otherwise compare as equal.
    if (prepared.object_id.trimmed().isEmpty() || prepared.object_id.trimmed() != entry.object_id.trimmed())
        return Result{false, 0, QStringLiteral("Vault download response did not match the requested object.")};
    const vault::Key32 file_key = vault::unwrap_vault_download_file_key(
        in.key, in.intake, vault::VaultFileKeyWrapMode{prepared.file_key_wrap_mode},
        vault::VaultKeyWrapVersion{prepared.key_wrap_version},
        vault::VaultIntakeKeyAlgorithm{prepared.vault_intake_key_algorithm},
        vault::VaultWrappedFileKeyB64{prepared.wrapped_file_key_b64});
    item.object_id = entry.object_id;
    // The file key itself stays the same and is only wrapped anew, under the guest key, so the
    // file's content need not be encrypted again for the link.
    item.fek_wrapped_for_share_b64 = vault::wrap_vault_key_b64(guest_key, file_key);
    const QString name = vault_mutation_support::safe_share_path_segment(entry.name, QStringLiteral("File"));
    // What a guest learns about the file. The format fields are added only after they have been
    // checked, and the whole object is encrypted under the guest key at the end.
    QJsonObject metadata{{QStringLiteral("name"), name},
                         {QStringLiteral("relative_path"), file.relative_path.trimmed().isEmpty() ? name
                                                                                                 : file.relative_path},
                         {QStringLiteral("type"), QStringLiteral("file")},
                         {QStringLiteral("object_uuid"), entry.object_id},
                         {QStringLiteral("mime_type"), entry.mime_hint},
                         {QStringLiteral("size_label"), QString()},
                         {QStringLiteral("updated_at_label"), entry.updated_label}};
    const vault::VaultEncryptedFileFormat &announced = prepared.encrypted_file_format;
    if (!prepared.has_encrypted_file_format || !prepared.encrypted_file_format_is_object
        || !vault::is_vault_v1_encrypted_file_format(announced))
        return Result{false, 0, QStringLiteral("Vault share download format descriptor is invalid.")};
    // The metadata and the parent id must come from the same source, since the parent is an input
    // to the decryption below. The listed entry is preferred, and the prepared answer is used only
    // if the entry carries no encrypted metadata.
    const bool from_entry = entry.has_encrypted_metadata;
    const QString parent = (from_entry ? entry.parent_object_id : prepared.parent_object_id).trimmed();
    const QString missing = QStringLiteral("Vault V1 encrypted-file format is missing an authenticated metadata commitment.");
    if ((!from_entry && !prepared.has_encrypted_metadata) || parent.isEmpty())
        return Result{false, 0, missing};
    const QString kind = prepared.object_kind.trimmed().isEmpty() ? QStringLiteral("file") : prepared.object_kind;
    const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
        in.key, from_entry ? entry.encrypted_metadata : prepared.encrypted_metadata, prepared.vault_id, parent,
        kind, in.intake, vault::VaultObjectUuid{entry.object_id});
    if (!opened.ok)
        return Result{false, 0, QStringLiteral("Could not authenticate Vault file metadata before sharing.")};
    const QJsonObject &committed = opened.metadata;
    const QString format_id = committed.value(QStringLiteral("format_id")).toString().trimmed();
    const QString nonce_scheme = committed.value(QStringLiteral("chunk_nonce_scheme")).toString().trimmed();
    const QString auth_algorithm = committed.value(QStringLiteral("manifest_auth_algorithm")).toString().trimmed();
    const QString tag = committed.value(QStringLiteral("manifest_auth_tag_b64")).toString().trimmed();
    const QJsonValue version = committed.value(QStringLiteral("format_version"));
    // Tells metadata without any commitment from metadata with a broken one, which gets the other
    // text. A lone format_version of null already counts as broken, because null is not undefined.
    if (format_id.isEmpty() && nonce_scheme.isEmpty() && auth_algorithm.isEmpty() && tag.isEmpty()
        && version.isUndefined())
        return Result{false, 0, missing};
    // The type is tested as well as the value: the string "1" and the boolean true are refused,
    // while 1 and 1.0 both pass.
    const bool version_one = version.isDouble() && version.toDouble() == 1.0;
    if (format_id != QLatin1String("vorlenfile-vault") || !version_one
        || nonce_scheme != QLatin1String("fixed-zero32-be64-index-v1")
        || auth_algorithm != QLatin1String("HMAC-SHA-256") || tag.isEmpty())
        return Result{false, 0, QStringLiteral("Vault V1 metadata format commitment is invalid.")};
    // The service's announcement has to repeat what the decrypted metadata commits to, field by
    // field. A valid commitment next to a different tag or scheme is therefore refused, and the
    // guest is never given a format that only the announcement claims.
    if (format_id != announced.format_id.trimmed() || announced.format_version != 1
        || nonce_scheme != announced.chunk_nonce_scheme.trimmed()
        || auth_algorithm != announced.manifest_auth_algorithm.trimmed()
        || tag != announced.manifest_auth_tag_b64.trimmed())
        return Result{false, 0, QStringLiteral("Vault V1 encrypted-file format downgrade detected.")};
    metadata.insert(QStringLiteral("format_id"), format_id);
    metadata.insert(QStringLiteral("format_version"), 1);
    metadata.insert(QStringLiteral("chunk_nonce_scheme"), nonce_scheme);
    metadata.insert(QStringLiteral("manifest_auth_algorithm"), auth_algorithm);
    metadata.insert(QStringLiteral("manifest_auth_tag_b64"), tag);
    item.public_metadata_wrapped_b64 = vault::wrap_vault_share_public_metadata_b64(guest_key, metadata);
    return std::nullopt;
}

Result create_share_link(vault::VaultClient &client, const ShareInput &in)
{
    const bool folder = lowered_type(in.target) == QLatin1String("folder");
    const QString root_name = vault_mutation_support::safe_share_path_segment(in.target.name,
                                                                              QStringLiteral("Shared object"));
    QSet<QString> visited;
    std::vector<SharedFile> files;
    // A folder's files are offered below its own cleaned name; a single file starts from an empty
    // prefix.
    if (auto stop = walk(client, in, in.target, folder ? root_name : QString(), visited, files)) {
        // A failed listing may carry no text of its own. Only the text is filled in, so the HTTP
        // status still reaches enqueue_mutation, where a 401 asks for a new sign-in.
        if (stop->error.trimmed().isEmpty())
            stop->error = QStringLiteral("Could not inspect the folder.");
        return *stop;
    }
    if (files.empty())
        return Result{false, 0, QStringLiteral("The selected item does not contain any current files to share.")};

    vault::VaultCreateShareLinkRequest request;
    // Declared outside the try block because the file loop below wraps every item under this same
    // key.
    vault::Key32 guest_key{};
    try {
        const vault::Key32 locator = vault::generate_vault_share_public_locator();
        const vault::Key32 fragment_secret = vault::generate_vault_share_fragment_secret();
        // The hash is an input to both management wrap keys. The owner later gets the hash back
        // with the link and can derive those keys again before knowing the locator.
        const vault::Key32 locator_hash = vault::derive_vault_share_public_locator_hash(locator);
        guest_key = vault::generate_vault_share_guest_key();
        request.target_object_id = in.target.object_id;
        request.share_protocol_version = 2;
        request.public_locator_b64 = vault::vault_key_to_base64(locator);
        // The locator is sent a second time, wrapped under a key derived from the vault key;
        // share_url_of reads this copy to rebuild the URL.
        request.management_locator_wrapped_b64 = vault::wrap_vault_key_b64(
            vault::derive_vault_share_management_locator_wrap_key(in.key, locator_hash), locator);
        // The fragment secret leaves this process only in this wrapped form, which takes the vault
        // key to open.
        request.management_secret_wrapped_b64 = vault::wrap_vault_key_b64(
            vault::derive_vault_share_management_secret_wrap_key(in.key, locator_hash), fragment_secret);
        // The guest's way in: the fragment secret and the locator, both part of the URL, give the
        // key that opens the guest key, and the guest key opens the metadata and file keys.
        request.guest_key_wrapped_b64 = vault::wrap_vault_key_b64(
            vault::derive_vault_share_guest_wrap_key(fragment_secret, locator), guest_key);
        QJsonObject target{{QStringLiteral("name"), root_name},
                           {QStringLiteral("type"), folder ? QStringLiteral("folder") : QStringLiteral("file")},
                           {QStringLiteral("object_uuid"), in.target.object_id},
                           {QStringLiteral("path"), QString()}};
        if (folder)
            target.insert(QStringLiteral("preserve_folder_root"), true);
        request.public_metadata_wrapped_b64 = vault::wrap_vault_share_public_metadata_b64(guest_key, target);
        request.expires_in_days = in.expires_in_days;
        request.max_downloads = in.max_downloads;
    } catch (const std::exception &error) {
        return Result{false, 0, QString::fromUtf8(error.what())};
    }
    // Every file is prepared before anything is sent: a half-built link never reaches the service.
    for (const SharedFile &file : files) {
        vault::VaultCreateShareLinkItem item;
        // The key helpers may throw, and one file that cannot be prepared gives up the whole link,
        // since nothing has been sent yet.
        try {
            if (auto stop = share_item(client, in, file, guest_key, item))
                return *stop;
        } catch (const std::exception &error) {
            return Result{false, 0, QString::fromUtf8(error.what())};
        }
        request.items.push_back(std::move(item));
    }
    const vault::VaultCreateShareLinkResult created = client.create_share_link(in.workspace.vault_id, request);
    return Result{created.ok, created.http_status, created.error};
}

// The standard alphabet only, with its padding; anything else is refused rather than skipped.
std::optional<QByteArray> strict_base64(const QString &text)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Tested on the original text, because toLatin1 has already replaced the characters it cannot
    // represent.
    for (const QChar c : text) {
        if (c.unicode() > 127)
            return std::nullopt;
    }
    // Tells whether decoding succeeded, not whether there are bytes: an empty text passes as an
    // empty array, so the caller has to check the length.
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// "<base>/vault-share/<locator hex>#k=<fragment secret>" from what the service keeps for a link.
QString share_url_of(const vault::VaultShareLink &link, const vault::Key32 &key, bool allow_local_http)
{
    const std::optional<QByteArray> hash_bytes = strict_base64(link.public_locator_hash_b64.trimmed());
    // The copy below has no bound of its own, so the length must be settled first. 32 bytes
    // correspond to 44 base64 characters including one padding sign.
    if (!hash_bytes || hash_bytes->size() != 32)
        throw std::runtime_error("Vault share locator hash is invalid.");
    vault::Key32 hash{};
    std::copy(hash_bytes->begin(), hash_bytes->end(), hash.begin());
    const vault::Key32 locator = vault::unwrap_vault_key_b64(
        vault::derive_vault_share_management_locator_wrap_key(key, hash), link.management_locator_wrapped_b64);
    // The unwrapped locator must hash back to the value the link is listed under; otherwise the
    // wrapped locator belongs to something else and the URL would lead elsewhere.
    if (vault::derive_vault_share_public_locator_hash(locator) != hash)
        throw std::runtime_error("Vault share locator verification failed.");
    const vault::Key32 fragment_secret = vault::unwrap_vault_key_b64(
        vault::derive_vault_share_management_secret_wrap_key(key, hash), link.management_secret_wrapped_b64);
    QString base = link.public_base_url.trimmed();
    const QUrl url(base, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    // The rest of the URL is appended as plain text, so the base must end in its path: after a
    // query the added path would become part of that query, and an existing fragment would swallow
    // the key part. User info is refused too.
    if (!url.isValid() || url.isRelative() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()
        || !desktop_url_is_allowed(url, allow_local_http))
        throw std::runtime_error("Vault share public base URL is invalid.");
    // The template brings its own slash, so a base ending in two slashes loses both and no empty
    // path segment appears.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty())
        throw std::runtime_error("Vault share public base URL is invalid.");
    // Two hex digits per byte, so a 32-byte locator gives 64 characters that need no escaping in a
    // path.
    const QByteArray locator_hex =
        QByteArray(reinterpret_cast<const char *>(locator.data()), static_cast<qsizetype>(locator.size())).toHex();
    // The three values go in with a single arg call, which fills all places in one pass. Chained
    // calls could mistake a percent sequence in the base, such as %20, for a place marker. The
    // secret follows the # because browsers do not send that part to the server.
    return QStringLiteral("%1/vault-share/%2#k=%3")
        .arg(base, QString::fromLatin1(locator_hex), vault::vault_key_to_base64url(fragment_secret));
}

} // namespace
} // namespace vault_share_link_detail

void AgentVaultBrowserMutationService::Impl::refresh_share_links_after_mutation(const QString &request_id,
                                                                                AgentIpcReply reply)
{
    // Reuses the id and hands over the reply of the original request, so the list's answer is the
    // only one the requester gets. By then the change itself has succeeded.
    deps.runtime_context->execute(QJsonObject{{QStringLiteral("id"), request_id},
                                              {QStringLiteral("method"), QStringLiteral("vault.refreshShareLinks")}},
                                  std::move(reply));
}

void AgentVaultBrowserMutationService::Impl::handle_create_share_link(const QJsonObject &request,
                                                                      AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    // Turned down rather than refused, so the error and busy flag of the running action stay as
    // they are.
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before sharing."));
    // No text is passed here, so whatever the check left in the state's error stays for the
    // snapshot.
    if (!selected)
        return complete(reply, id, false);
    const QJsonObject params = ipc::request_params(request);
    const vault::VaultEntry *target =
        deps.workspace_context_service->entry_by_id(params.value(QStringLiteral("object_id")).toString());
    if (!target)
        return refuse(reply, id, QStringLiteral("Select a Vault file or folder to share."));
    if (target->is_pending_delete)
        return refuse(reply, id, QStringLiteral("Restore this item before sharing it."));
    // Returns 0 for anything but a whole number from 1 to 2147483647: 7 stays 7, while 7.5, "7",
    // -1 and 3000000000 all become 0. The upper bound keeps the cast to int in range.
    const auto whole = [&params](const char *key) {
        const QJsonValue value = params.value(QLatin1String(key));
        const double number = value.toDouble(0);
        if (!value.isDouble() || number != static_cast<double>(static_cast<qint64>(number)) || number < 1
            || number > 2147483647)
            return 0;
        return static_cast<int>(number);
    };
    vault_share_link_detail::ShareInput input;
    input.workspace = *selected;
    input.target = *target;
    // Relies on the unlocked-workspace check above, so this must not move before it.
    input.key = *s.vault_key;
    input.intake = s.vault_intake_key_context;
    input.scope = search_scope(*selected);
    input.expires_in_days = whole("expires_in_days");
    input.max_downloads = whole("max_downloads");
    // Captures a copy of the input instead of moving it, because input.workspace is still read in
    // the enqueue call below.
    Operation operation = [input](vault::VaultClient &client) {
        return vault_share_link_detail::create_share_link(client, input);
    };
    FollowUp follow_up = [self = shared_from_this(), id](AgentIpcReply done) {
        self->refresh_share_links_after_mutation(id, std::move(done));
    };
    // The client configuration is built here, before the job is queued, so the worker does not
    // have to call back into the runtime for it.
    enqueue_mutation(id, std::move(reply), input.workspace, deps.vault_config_for_vault_workspace(input.workspace),
                     std::move(operation), QStringLiteral("Vault workspace changed while creating the share link."),
                     QStringLiteral("Could not create Vault share link."), std::move(follow_up));
}

void AgentVaultBrowserMutationService::Impl::handle_revoke_share_link(const QJsonObject &request,
                                                                      AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    if (s.action_busy)
        return turn_down(reply, id, vault_action_busy_text());
    const QString link_id = ipc::request_params(request).value(QStringLiteral("share_link_id")).toString().trimmed();
    // Checked before the workspace, so a request without a link id gets this text even while the
    // vault is locked.
    if (link_id.isEmpty())
        return refuse(reply, id, QStringLiteral("Select a share link to revoke."));
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before revoking share links."));
    if (!selected)
        return complete(reply, id, false);
    // Copied because the value goes to the worker and is compared again when the result arrives,
    // by which time the selection may have changed.
    const vault::VaultWorkspace workspace = *selected;
    const QString vault_id = workspace.vault_id;
    // Whether the link exists and may be revoked is the service's to say.
    Operation operation = [vault_id, link_id](vault::VaultClient &client) {
        const vault::VaultRevokeShareLinkResult revoked = client.revoke_share_link(vault_id, link_id);
        return MutationResult{revoked.ok, revoked.http_status, revoked.error};
    };
    FollowUp follow_up = [self = shared_from_this(), id](AgentIpcReply done) {
        self->refresh_share_links_after_mutation(id, std::move(done));
    };
    enqueue_mutation(id, std::move(reply), workspace, deps.vault_config_for_vault_workspace(workspace),
                     std::move(operation), QStringLiteral("Vault workspace changed while revoking the share link."),
                     QStringLiteral("Could not revoke Vault share link."), std::move(follow_up));
}

// Answers at once from the listed links, without the worker pool, a snapshot or a busy check, so a
// URL can be recovered while another action runs.
void AgentVaultBrowserMutationService::Impl::handle_resolve_share_link(const QJsonObject &request,
                                                                       AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    // Both lambdas hold references to locals and parameters, so they may only be used during this
    // call.
    const auto answer = [&reply, &id](const QJsonObject &result) {
        if (reply)
            reply(ipc::make_success_response(id, result));
    };
    const auto refusal = [&answer](const QString &text) {
        // A refusal is still a successful IPC response; the caller has to look at "ok" inside the
        // result.
        answer(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}});
    };
    const QString link_id = ipc::request_params(request).value(QStringLiteral("share_link_id")).toString().trimmed();
    const vault::VaultWorkspace *selected = deps.workspace_context_service->ensure_writable_unlocked_workspace(
        QStringLiteral("Unlock key material before recovering share links."));
    if (link_id.isEmpty())
        return refusal(QStringLiteral("Select a share link to recover."));
    const AgentVaultState &s = state();
    // Read after the workspace check has run, so that the requester gets the reason it left in the
    // state.
    if (!selected)
        return refusal(s.error);
    // Points into the state's list and is used before this call returns, while nothing here
    // changes that list.
    const vault::VaultShareLink *link = nullptr;
    for (const vault::VaultShareLink &listed : s.share_links) {
        if (listed.id.trimmed() == link_id) {
            link = &listed;
            break;
        }
    }
    if (!link)
        return refusal(QStringLiteral("That share link is not available."));
    // share_url_of understands only the layout create_share_link writes, which is version 2; links
    // of another version are turned away before any unwrapping.
    if (link->share_protocol_version != 2)
        return refusal(QStringLiteral("This share link must be recreated."));
    try {
        answer(QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("share_url"),
                            vault_share_link_detail::share_url_of(*link, *s.vault_key, deps.allow_local_http)}});
    } catch (const std::exception &error) {
        // Failed unwrapping, a hash mismatch and an unusable base address all arrive here as
        // exceptions and become the refusal text.
        refusal(QString::fromUtf8(error.what()));
    }
}

} // namespace vorlen::desktop::agent_detail
