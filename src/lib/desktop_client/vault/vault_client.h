#pragma once

#include "desktop_client/vault/vault_activity.h"
#include "desktop_client/vault/vault_api_exchange.h"
#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_create_vault.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_intake_upload.h"
#include "desktop_client/vault/vault_mutation_requests.h"
#include "desktop_client/vault/vault_mutation_result.h"
#include "desktop_client/vault/vault_overview.h"
#include "desktop_client/vault/vault_prepare_download_result.h"
#include "desktop_client/vault/vault_private_search_request.h"
#include "desktop_client/vault/vault_settings_requests.h"
#include "desktop_client/vault/vault_share_link_requests.h"
#include "desktop_client/vault/vault_sync_snapshot.h"
#include "desktop_client/vault/vault_upload_session.h"
#include "desktop_client/vault/vault_unlock_material.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QNetworkRequest;

namespace vorlen::desktop::vault {

struct VaultMutationContext;
struct VaultReplyParts;
struct VaultDirectOptions;

// A process-wide gate that starts paced upload requests at least the interval apart, in the
// order they obtain its mutex. The clock and the wait are replaceable so tests need not sleep.
class VaultUploadApiPacer
{
public:
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;
    // Waits at most `ms` on the condition with the mutex held; returns with it held again.
    using Wait = std::function<void(QWaitCondition &, QMutex &, std::int64_t ms)>;

    explicit VaultUploadApiPacer(int min_interval_ms, Clock clock = {}, Wait wait = {});

    void wait();
    [[nodiscard]] int min_interval_ms() const { return min_interval_ms_; }

private:
    int min_interval_ms_;
    QMutex mutex_;
    QWaitCondition condition_;
    std::int64_t next_allowed_ms_ = 0;
    Clock clock_;
    Wait wait_;
};

struct VaultClientConfig
{
    QUrl api_base_url; // a method's absolute path replaces its path
    QString session_cookie; // vf_sid; replaced when a reply rotates it
    std::function<void(const QString &)> on_session_cookie_changed;
    int timeout_ms = 15000;
    QString client_release = QStringLiteral("desktop/3");
    QString authorization_generation; // of the workspace the job acts in
    std::shared_ptr<VaultUploadApiPacer> upload_api_pacer;
    // Plain http to a non-local host; filled from the configuration file's flag.
    bool allow_local_http = false;
};

// The synchronous client of the vault REST API. Build one per job on the thread that runs it:
// each method blocks that thread in a local event loop until its reply is complete, the time
// limit ends or the stop flag is raised. No method throws for a service or network failure.
class VaultClient : public QObject
{
    Q_OBJECT

public:
    explicit VaultClient(VaultClientConfig config, QNetworkAccessManager *network = nullptr,
                         QObject *parent = nullptr);
    ~VaultClient() override;

    [[nodiscard]] QString session_cookie() const;
    void set_upload_source_change_stop(std::shared_ptr<std::atomic_bool> stop);
    // A transfer's cancel and pause: a raised one sends nothing, or cuts the wait within about
    // 10 ms, with "Operation canceled" and status 0. JSON calls only, like the flag above.
    void set_transfer_stop_flags(std::shared_ptr<std::atomic_bool> cancel,
                                 std::shared_ptr<std::atomic_bool> pause);
    // The JSON calls (uploads, downloads' pages, mutations, settings) go through `exchange`
    // instead of the network manager, built and checked the same way and read back to the same
    // results and log lines. A transfer lane sets its own, which costs no hop to another thread.
    void set_api_exchange(VaultApiExchange exchange);

    // Workspaces and unlock material.
    [[nodiscard]] ListVaultWorkspacesResult list_workspaces();
    [[nodiscard]] VaultUnlockMaterialResult unlock_material(const QString &wrap_type);
    [[nodiscard]] VaultUnlockMaterialResult unlock_vault(const QString &vault_id,
                                                         const QString &wrap_type);
    [[nodiscard]] VaultScopeUnlockMaterialResult unlock_scope(const QString &vault_id,
                                                              const QString &scope_object_id,
                                                              const QString &wrap_type);

    // Reading a vault.
    [[nodiscard]] VaultOverviewResult overview(const QString &vault_id);
    [[nodiscard]] VaultBrowserResult browser(const QString &vault_id,
                                             const QString &parent_object_id,
                                             const QString &scope_object_id,
                                             const QString &selected_object_id);
    [[nodiscard]] VaultPrivateSearchResult private_search(
        const QString &vault_id, const VaultPrivateSearchRequest &request);
    [[nodiscard]] VaultActivityResult activity(const QString &vault_id,
                                               const VaultActivityRequest &request);
    [[nodiscard]] VaultIntakeListResult list_vault_intakes(const QString &vault_id);

    // Vaults.
    [[nodiscard]] VaultCreateVaultResult create_vault(const VaultCreateVaultRequest &request);
    [[nodiscard]] VaultMutationResult delete_vault(const QString &vault_id,
                                                   const VaultDeleteVaultRequest &request);
    [[nodiscard]] VaultMutationResult restore_vault(const QString &vault_id);

    // Folders and objects.
    [[nodiscard]] VaultMutationResult create_folder(const QString &vault_id,
                                                    const VaultCreateFolderRequest &request);
    [[nodiscard]] VaultMutationResult rename_object(const QString &vault_id,
                                                    const VaultRenameObjectRequest &request);
    [[nodiscard]] VaultMutationResult move_object(const QString &vault_id,
                                                  const VaultMoveObjectRequest &request);
    [[nodiscard]] VaultMutationResult delete_object(const QString &vault_id,
                                                    const VaultDeleteObjectRequest &request);
    [[nodiscard]] VaultMutationResult restore_object(const QString &vault_id,
                                                     const VaultRestoreObjectRequest &request);

    // Upload sessions. The block bodies go to the targets, not through this client.
    [[nodiscard]] VaultPrepareUploadResult prepare_upload(const QString &vault_id,
                                                          const VaultPrepareUploadRequest &request);
    [[nodiscard]] VaultRefreshUploadResult refresh_upload(const QString &vault_id,
                                                          const VaultRefreshUploadRequest &request);
    [[nodiscard]] VaultCompleteUploadResult complete_upload(
        const QString &vault_id, const VaultCompleteUploadRequest &request);
    [[nodiscard]] VaultFinalizeUploadResult finalize_upload(
        const QString &vault_id, const VaultFinalizeUploadRequest &request);

    // One page of a stored file's block targets; the caller checks the page.
    [[nodiscard]] VaultPrepareDownloadResult prepare_download(
        const QString &vault_id, const VaultPrepareDownloadRequest &request);

    // The public Vault Intake, named by its token. Build the client on the intake's origin
    // with neither cookie nor generation.
    [[nodiscard]] VaultIntakeManifestResult public_vault_intake_manifest(const QString &token);
    [[nodiscard]] VaultIntakeVerificationChallengeResult
    public_vault_intake_create_verification_challenge(const QString &token);
    [[nodiscard]] VaultIntakeVerificationChallengeStatusResult
    public_vault_intake_verification_challenge_status(const QString &token,
                                                      const QString &challenge_id);
    [[nodiscard]] VaultPrepareUploadResult public_vault_intake_prepare_upload(
        const QString &token, const VaultIntakePrepareUploadRequest &request);
    [[nodiscard]] VaultRefreshUploadResult public_vault_intake_refresh_upload(
        const QString &token, const VaultIntakeRefreshUploadRequest &request);
    [[nodiscard]] VaultCompleteUploadResult public_vault_intake_complete_upload(
        const QString &token, const VaultIntakeCompleteUploadRequest &request);
    [[nodiscard]] VaultFinalizeUploadResult public_vault_intake_finalize_upload(
        const QString &token, const VaultIntakeFinalizeUploadRequest &request);
    // The sealed note of an intake upload, for a member of the vault.
    [[nodiscard]] VaultIntakeSenderNoteResult vault_intake_sender_note(const QString &vault_id,
                                                                      const QString &object_id);

    // Share links.
    [[nodiscard]] VaultShareLinkListResult list_share_links(const QString &vault_id);
    [[nodiscard]] VaultCreateShareLinkResult create_share_link(
        const QString &vault_id, const VaultCreateShareLinkRequest &request);
    [[nodiscard]] VaultRevokeShareLinkResult revoke_share_link(const QString &vault_id,
                                                               const QString &share_link_id);

    // Settings and branding.
    [[nodiscard]] VaultSettingsResult settings(const QString &vault_id);
    [[nodiscard]] VaultSettingsResult update_settings(const QString &vault_id,
                                                      const VaultUpdateSettingsRequest &request);
    [[nodiscard]] VaultBrandingResult update_branding(const QString &vault_id,
                                                      const VaultUpdateBrandingRequest &request);
    // The bytes go out unchanged; the caller has checked their size and type.
    [[nodiscard]] VaultBrandingResult upload_branding_logo(const QString &vault_id,
                                                           const QByteArray &bytes,
                                                           const QString &content_type);
    [[nodiscard]] VaultBrandingResult delete_branding_logo(const QString &vault_id);

    // Vault Sync's picture of a scope (all of the vault when `scope_object_id` is blank), checked
    // whole. Raising `cancel` (may be null) ends the wait within about 10 ms. `envelope_sink`
    // (may be null) takes the items' envelope texts as they arrive; it is cleared on a failure.
    [[nodiscard]] VaultSyncSnapshotResult sync_snapshot(
        const QString &vault_id, const QString &scope_object_id,
        std::shared_ptr<std::atomic_bool> cancel, VaultSyncEnvelopeSink *envelope_sink = nullptr);

private:
    friend class VaultClientFrameProbe; // the frame's tests

    void attach_common_headers(QNetworkRequest &request) const;
    // A rotated cookie in one of this client's replies becomes the one it sends next.
    void adopt_rotated_cookie(const QList<std::pair<QByteArray, QByteArray>> &reply_headers);
    // The manager, made on first use when the caller gave none.
    QNetworkAccessManager *network();
    // `at_most_once`: the body cannot be sent a second time, so a connection closed before the
    // answer ends the request unanswered instead of repeating it.
    QByteArray send_json_request(const QString &operation, const QString &method,
                                 const QString &path, const QJsonObject &body, int *http_status,
                                 int *network_error, QString *error,
                                 const QString &authorization_generation,
                                 bool at_most_once = false);
    // The direct request pattern: no generation header, no pacing, no stop check. `body` is
    // sent as JSON when it is not null.
    VaultReplyParts direct_request(const QString &operation, const QByteArray &verb, const QUrl &url,
                               const QJsonObject *body);
    VaultReplyParts direct_request(const QString &operation, const QByteArray &verb, const QUrl &url,
                                   const QJsonObject *body, const VaultDirectOptions &options);
    [[nodiscard]] QUrl request_url(const QString &path) const;
    // A POST whose 2xx reply must be a non-empty object: true with it, else the header filled
    // with the failure and `fallback` as the method's sentence.
    bool send_for_object(VaultResultHeader &header, const QString &operation, const QString &path,
                         const QJsonObject &body, const QString &fallback, QJsonObject *object,
                         const QString &authorization_generation = QString());
    // Every mutation's request, its reply read against what it asked for.
    VaultMutationResult send_mutation(const VaultMutationContext &context,
                                      const QString &operation, const QString &method,
                                      const QString &path, const QJsonObject &body,
                                      const QString &authorization_generation);

    VaultClientConfig config_;
    std::shared_ptr<std::atomic_bool> upload_source_change_stop_;
    std::shared_ptr<std::atomic_bool> transfer_cancel_stop_;
    std::shared_ptr<std::atomic_bool> transfer_pause_stop_;
    VaultApiExchange api_exchange_;
    QNetworkAccessManager *network_ = nullptr;
    std::unique_ptr<QNetworkAccessManager> own_network_;
};

} // namespace vorlen::desktop::vault
