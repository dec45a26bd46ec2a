#pragma once

// The vault client's own readers and writers, for its sources, the fuzz target and the tests.
// Nothing here is an interface of the library.

#include "desktop_client/session/desktop_http_failure.h"
#include "native_client/http_failure.h"
#include "desktop_client/vault/vault_client.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

// A reply body is read up to this; a reply that announces or delivers more is cut off and its
// body counts as unusable.
inline constexpr qint64 kVaultReplyBodyLimit = 16777216;

// A folder listing carries every entry of the folder with its sealed metadata (about 1.2 KiB
// each), so a folder of 40000 entries is near 47 MiB; the bound still keeps a hostile listing
// from taking the agent's memory.
inline constexpr qint64 kVaultListingReplyBodyLimit = 67108864;

// The sync snapshot carries a whole scope in one reply, so it may be this large.
inline constexpr qint64 kVaultSyncSnapshotBodyLimit = 134217728;

// The reader of a successful reply's body, fed as the bytes arrive.
class VaultBodySink
{
public:
    virtual ~VaultBodySink() = default;
    // Room for `size` more bytes; `written` of them were filled.
    virtual char *reserve(qsizetype size) = 0;
    virtual void commit(qsizetype written) = 0;
    // The announced body size, before the first byte.
    virtual void expect(qint64 size) = 0;
};

// How a direct request departs from the plain pattern.
struct VaultDirectOptions
{
    bool no_cache = false; // ask every cache, the network layer's own included, to stay out
    std::shared_ptr<std::atomic_bool> cancel; // checked every 10 ms during the wait
    qint64 body_limit = kVaultReplyBodyLimit;
    std::optional<QByteArray> raw_body; // sent as is, with its own content type
    QByteArray raw_content_type;
    // Takes a successful reply's body as it arrives instead of the body field, so a large reply
    // is never held whole; it sees every byte of the body or is told it was cut short.
    VaultBodySink *sink = nullptr;
};

// What one request left behind once its reply was released.
struct VaultReplyParts
{
    int http_status = 0;
    int network_error = 0;
    QString network_text; // the transport's text, for a failure without any HTTP status
    bool timed_out = false;
    QByteArray body;
    // The body went to the options' sink; `sink_complete` when the sink saw all of it (not cut
    // off by the size limit, the time limit or the cancel flag).
    bool streamed = false;
    bool sink_complete = false;
    QByteArray content_type;
    QByteArray cf_mitigated;
};

// ---- the frame ----

// The canonical decimal form of 1 to 2^63 - 1; nothing is trimmed.
[[nodiscard]] bool valid_vault_authorization_generation(const QString &generation);
// The trimmed id, percent-encoded so that it fills exactly one path segment.
[[nodiscard]] QString vault_path_segment(const QString &id);
// The upload operations that a configured pacer holds back.
[[nodiscard]] bool vault_operation_is_paced(const QString &operation);
// The sentence of a failed reply: the fixed texts of sign-in, challenge and rate limit, else
// `fallback`. The service's own words never reach a user.
[[nodiscard]] QString vault_failure_sentence(const DesktopHttpFailure &failure,
                                             const QString &fallback);

// Header of a failed reply: the service's codes (filtered) and the chosen sentence.
template <typename Result>
void fill_error(Result &result, int http_status, const QByteArray &body, const QString &error,
                const QString &fallback)
{
    const DesktopHttpFailure failure
        = classify_desktop_http_failure(http_status, body, QByteArray(), QByteArray(), QString());
    result.error_code = native::service_error_token(failure.error_code);
    result.error_category = native::service_error_token(failure.error_category);
    const QString trimmed = error.trimmed();
    result.error = trimmed.isEmpty() ? fallback : trimmed;
}

// The JSON request path's composition from what send_json_request returned: `read` sees the
// object of a usable success only.
template <typename Result, typename Read>
void compose_json_reply(Result &result, int status, int network, const QString &text,
                        const QByteArray &body, const QString &fallback, Read read)
{
    result.http_status = status;
    if (network != 0 && status == 0) {
        result.error = text;
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    if (status >= 200 && status <= 299 && !object.isEmpty()) {
        result.ok = true;
        read(object);
        return;
    }
    fill_error(result, status, body, text, fallback);
}

enum class VaultReplyShape {
    object, // a JSON object with at least one key
    array, // any JSON array
};

// The direct request pattern's composition: fills the header and, for a usable reply, returns
// true with the document's object or array. A failure leaves the payload to the caller's
// defaults.
bool compose_direct_reply(VaultResultHeader &header, const VaultReplyParts &reply,
                          VaultReplyShape shape, const QString &fallback, QJsonObject *object,
                          QJsonArray *array);

// ---- workspaces ----

[[nodiscard]] VaultWorkspace workspace_from_json(const QJsonObject &object);
// The kept workspaces of a listing: objects with a vault id, a workspace id and a valid
// authorization generation.
[[nodiscard]] std::vector<VaultWorkspace> workspaces_from_json(const QJsonArray &array);

// ---- reading a vault ----

[[nodiscard]] VaultOverview overview_from_json(const QJsonObject &object);
// Takes the object by value: a listing handed over with std::move is released entry by entry
// while it is read, so its document and its records never stand at full size side by side.
void fill_browser_from_json(VaultBrowser &browser, QJsonObject object);
void fill_private_search_from_json(VaultPrivateSearchResult &result, const QJsonObject &object);
[[nodiscard]] int vault_activity_limit(int limit);
[[nodiscard]] VaultActivityItem activity_item_from_json(const QJsonObject &object);
void fill_activity_from_json(VaultActivityResult &result, const QJsonObject &object,
                             const QString &vault_id, int clamped_limit);
[[nodiscard]] VaultIntakeSettings vault_intake_settings_from_json(const QJsonObject &object);
// The settings as the service takes them, with a new access code only when one is required.
[[nodiscard]] QJsonObject vault_intake_settings_to_json(const VaultIntakeSettings &settings,
                                                        const QString &access_code);
// An intake's public link is kept only when the address rule allows it.
void fill_intake_list_from_json(VaultIntakeListResult &result, const QJsonObject &object,
                                const QString &vault_id, bool allow_local_http);

// ---- vaults ----

[[nodiscard]] QJsonObject create_vault_to_json(const VaultCreateVaultRequest &request);
void fill_create_vault_from_json(VaultCreateVaultResult &result, const QJsonObject &object);
[[nodiscard]] QJsonObject delete_vault_to_json(const VaultDeleteVaultRequest &request);

// ---- folders and objects ----

[[nodiscard]] QJsonObject create_folder_to_json(const VaultCreateFolderRequest &request);
[[nodiscard]] QJsonObject restore_object_to_json(const VaultRestoreObjectRequest &request);
[[nodiscard]] QJsonObject rename_object_to_json(const VaultRenameObjectRequest &request);
[[nodiscard]] QJsonObject move_object_to_json(const VaultMoveObjectRequest &request);
[[nodiscard]] QJsonObject delete_object_to_json(const VaultDeleteObjectRequest &request);
void apply_delete_metadata(VaultMutationResult &result, const QJsonObject &reply);

enum class VaultMutationKind {
    create_folder,
    rename_object,
    move_object,
    delete_object,
    restore_object,
    delete_vault,
    restore_vault,
};

// What a mutation's reply is read against.
struct VaultMutationContext
{
    VaultMutationKind kind = VaultMutationKind::create_folder;
    QString vault_id; // as the caller passed it
    QString request_object_id; // the request's primary object, or the folder's client id
    bool request_delete_now = false;
};

[[nodiscard]] QString vault_mutation_fallback(VaultMutationKind kind);
// The result of a mutation from what send_json_request returned.
[[nodiscard]] VaultMutationResult vault_mutation_result_from_reply(
    const VaultMutationContext &context, int http_status, int network_error,
    const QString &error_text, const QByteArray &body);

// ---- settings and branding ----

[[nodiscard]] VaultSettings settings_from_json(const QJsonObject &object);
[[nodiscard]] VaultBranding branding_from_json(const QJsonObject &object);
[[nodiscard]] QJsonObject update_settings_to_json(const VaultUpdateSettingsRequest &request);
[[nodiscard]] QJsonObject update_branding_to_json(const VaultUpdateBrandingRequest &request);

// ---- prepared downloads ----

[[nodiscard]] QJsonObject prepare_download_to_json(const VaultPrepareDownloadRequest &request);
// The whole outcome of a prepare-download exchange from what send_json_request returned.
[[nodiscard]] VaultPrepareDownloadResult parse_prepared_download_response(
    const QByteArray &body, int http_status, int network_error, const QString &error_text);

// ---- public intake and sender notes ----

[[nodiscard]] VaultIntakeManifest intake_manifest_from_json(const QJsonObject &object);
// `challenge_url` is resolved against the intake's origin; left empty when the reply has none.
void fill_intake_challenge_from_json(VaultIntakeVerificationChallengeResult &result,
                                     const QJsonObject &object, const QUrl &api_base_url);
[[nodiscard]] VaultIntakeVerificationChallengeStatusResult intake_challenge_status_from_reply(
    const VaultReplyParts &reply);
[[nodiscard]] QJsonObject intake_prepare_upload_to_json(const VaultIntakePrepareUploadRequest &request);
[[nodiscard]] QJsonObject intake_refresh_upload_to_json(const VaultIntakeRefreshUploadRequest &request);
[[nodiscard]] QJsonObject intake_complete_upload_to_json(
    const VaultIntakeCompleteUploadRequest &request);
[[nodiscard]] QJsonObject intake_finalize_upload_to_json(
    const VaultIntakeFinalizeUploadRequest &request);
// Reads a usable reply: the ids must be the asked ones, and a present note a valid envelope.
void fill_intake_sender_note_from_json(VaultIntakeSenderNoteResult &result,
                                       const QJsonObject &object, const QString &vault_id,
                                       const QString &object_id);

// ---- share links ----

[[nodiscard]] VaultShareLink share_link_from_json(const QJsonObject &object);
[[nodiscard]] QJsonObject create_share_link_to_json(const VaultCreateShareLinkRequest &request);

// ---- upload sessions ----

// The envelope under "encrypted_metadata", flagged only when it is a non-empty object.
void read_reply_envelope(const QJsonObject &object, VaultEncryptedMetadata *metadata,
                         bool *present);
// Parent by object id when it has one, else by the request's client folder id; never both.
void insert_prepare_upload_parent_reference(QJsonObject &object, const QString &parent_object_id,
                                            const QString &parent_client_directory_id);
[[nodiscard]] QJsonArray upload_blocks_to_json(const std::vector<VaultUploadBlockDescriptor> &blocks);
[[nodiscard]] QJsonObject prepare_upload_to_json(const VaultPrepareUploadRequest &request);
[[nodiscard]] QJsonObject finalize_upload_to_json(const VaultFinalizeUploadRequest &request);
[[nodiscard]] VaultPreparedUploadDirectory prepared_upload_directory_from_json(
    const QJsonObject &object);
[[nodiscard]] VaultPreparedUploadFile prepared_upload_file_from_json(const QJsonObject &object);
[[nodiscard]] std::vector<VaultUploadTarget> upload_targets_from_json(const QJsonArray &array);
// Reads a prepare reply; false at the first created folder whose id is not the proposed one
// (the ids are the request's, trimmed, index for index), and then no file is read.
bool fill_prepare_upload_from_json(VaultPrepareUploadResult &result, const QJsonObject &object,
                                   const std::vector<QString> &client_directory_ids,
                                   const std::vector<QString> &client_object_ids);
// The whole prepare outcome from what send_json_request returned, for both upload flavours.
[[nodiscard]] VaultPrepareUploadResult prepare_upload_result_from_reply(
    int http_status, int network_error, const QString &error_text, const QByteArray &body,
    const std::vector<QString> &client_directory_ids,
    const std::vector<QString> &client_object_ids, const QString &fallback,
    const QString &mismatch);
void fill_refresh_upload_from_json(VaultRefreshUploadResult &result, const QJsonObject &object);
void fill_complete_upload_from_json(VaultCompleteUploadResult &result, const QJsonObject &object);
void fill_finalize_upload_from_json(VaultFinalizeUploadResult &result, const QJsonObject &object);

} // namespace vorlen::desktop::vault
