#pragma once

// The client of the cloud-transfer control API. Every request goes through the control
// executor and waits in a local event loop, so other work of the thread may call in meanwhile:
// no operation holds a reference into its tables across a request, and each looks its state
// up again afterwards.

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_context.h"
#include "native_relay/cloud/cloud_transfer_policy.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace vorlen::native {

class NativeSecureStore;

struct CloudSenderFile
{
    QString file_id;
    QString name;
    QString path;
    QString source_identity;
    qint64 size = 0;
    qint64 ordinal = 0;
    QString parent_id; // folder transfers only
};

struct CloudSenderAdmission
{
    QString owner_identity;
    QString transfer_id;
    QString locator;
    QByteArray job_key;
    qint64 generation = 1;
    qint64 attempt = 1;
    qint64 frames_per_segment = 0;
    QUrl api_origin;
    QUrl edge_origin; // as the service granted it
    QJsonObject create_body; // carries "encrypted_descriptor"
    QList<CloudSenderFile> files;
    qint32 version = 1;
    QJsonArray directories;
    qint32 max_concurrent_relay_streams = 0;
    QString relay_admission_mode;
};

// The recipient's authenticated view of a transfer, from its link through the bootstrap route.
struct CloudRecipientPreview
{
    QString transfer_id;
    QString locator;
    QString password;
    QByteArray job_key;
    QByteArray recipient_capability;
    QJsonObject descriptor; // as decrypted
    QUrl api_origin; // empty: the coordinator's default
    QUrl edge_origin;
    int max_concurrent_relay_streams = 0;
};

struct CloudRecipientRebindLane
{
    CloudCheckpoint checkpoint;
    QString secret_ref; // where the caller stages the secret for the new route
};

struct CloudRecipientRebindPlan
{
    CloudRecipientPreview preview;
    QString session_token;
    QList<CloudTransferContext> contexts;
};

class CloudTransferCoordinator;

namespace detail {

// The page checks of upload_progress, for tests and the fuzzer.
[[nodiscard]] bool cloud_upload_progress_page_is_valid(
    const CloudSenderAdmission &admission, const QJsonObject &page);
// A seal body under a chosen nonce, for fixed vectors only: real seals draw a random one.
[[nodiscard]] std::optional<QJsonObject> cloud_seal_body_with_nonce(
    CloudTransferCoordinator &coordinator, const QString &transfer_id,
    const QString &session_cookie, const QByteArray &nonce, QString *error);

} // namespace detail

class CloudTransferCoordinator
{
public:
    struct SenderState
    {
        CloudSenderAdmission admission;
        QHash<QString, CloudCheckpointSecret> secrets;
        std::optional<QJsonObject> seal_body;
        QHash<QString, CloudCheckpoint> checkpoints;
        QHash<QString, CloudUploadStagingProgress> staging_progress;
        QString cookie;
    };
    struct RecipientSession
    {
        CloudRecipientPreview preview;
        QString session_token;
        QHash<QString, CloudCheckpoint> checkpoints;
        QHash<QString, bool> placed;
    };

    CloudTransferCoordinator(NativeSecureStore &secure_store, CloudControlExecutor control,
        QUrl api_origin, bool allow_loopback_http = false);

    [[nodiscard]] static bool response_ok(
        const CloudControlResponse &response, QString *error, const QString &operation);
    [[nodiscard]] static QString locator_hash(const QString &locator, QString *error);

    // Sender: admission, options and upload progress.
    [[nodiscard]] static std::optional<QJsonObject> bound_create_body(
        const CloudSenderAdmission &admission, QString *error);
    [[nodiscard]] std::optional<QString> upload_processing_mode(
        const QString &workspace_id, const QString &cookie, QString *error);
    [[nodiscard]] bool admit_sender(
        const CloudSenderAdmission &admission, const QString &cookie, QString *error);
    // -1 and -1 ask for the first page.
    // `gone` (when given) tells a refusal because the service no longer has the transfer.
    [[nodiscard]] std::optional<QJsonObject> upload_progress(const CloudSenderAdmission &admission,
        const QString &cookie, int after_file, qint64 after_segment, QString *error,
        bool *gone = nullptr);
    [[nodiscard]] std::optional<::vorlen::cloud_transfer::CloudFileConcurrencyPolicy>
    sender_concurrency_policy(const QString &transfer_id) const;
    [[nodiscard]] QUrl sender_edge_origin(const QString &transfer_id) const;
    [[nodiscard]] std::optional<CloudTransferContext> sender_context(const QString &transfer_id,
        const QString &file_id, const QString &cookie, QString *error) const;
    void update_sender_cookie(const QString &cookie);

    // Sender: restore and revoke.
    [[nodiscard]] static bool checkpoint_matches_descriptor(const CloudCheckpoint &checkpoint,
        const QJsonObject &descriptor, const QString &file_id, QString *error);
    [[nodiscard]] bool restore_sender(const CloudSenderAdmission &admission, const QString &cookie,
        const QList<CloudCheckpoint> &checkpoints, QString *error);
    // `session_refused`, when given, tells a refusal of the cookie (401) from any other.
    [[nodiscard]] bool revoke_sender(const CloudSenderAdmission &admission, const QString &cookie,
        QString *error, bool *session_refused = nullptr);

    // Seal: prepare once, persist the body, send; after a restart prepare with the stored body.
    [[nodiscard]] static std::optional<QJsonObject> final_manifest(const QJsonObject &descriptor,
        const QHash<QString, CloudCheckpoint> &checkpoints, QString *error);
    [[nodiscard]] std::optional<QJsonObject> prepare_seal_body(const QString &transfer_id,
        const QString &session_cookie, const std::optional<QJsonObject> &stored_body,
        QString *error);
    [[nodiscard]] std::optional<QJsonObject> prepare_staged_seal_body(const QString &transfer_id,
        const QString &session_cookie, const QList<CloudUploadStagingProgress> &progress,
        const std::optional<QJsonObject> &stored_body, QString *error);
    // `gone` (when given) tells a refusal because the service no longer has the transfer.
    [[nodiscard]] bool send_seal_body(const QString &transfer_id, const QString &session_cookie,
        const QJsonObject &body, QString *error, bool *gone = nullptr);

    // Recipient: preview and rebind.
    [[nodiscard]] std::optional<CloudRecipientPreview> preview_recipient(const QUrl &link,
        const QUrl &expected_link, const QString &password, QString *error, QString *error_code);
    [[nodiscard]] std::optional<CloudRecipientPreview> refresh_recipient_preview(
        const CloudRecipientPreview &saved, const QUrl &link, const QUrl &expected_link,
        QString *error);
    [[nodiscard]] std::optional<CloudRecipientRebindPlan> prepare_recipient_rebind(
        const CloudRecipientPreview &saved, const CloudRecipientPreview &fresh,
        const QString &session_token, const QList<CloudRecipientRebindLane> &lanes, QString *error);

    // Recipient: receive sessions. The token is stored before the service first sees it.
    [[nodiscard]] std::optional<QString> begin_recipient_session(
        const CloudRecipientPreview &preview, QString *error);
    [[nodiscard]] std::optional<QString> recipient_session_token(
        const CloudRecipientPreview &preview, QString *error);
    void invalidate_recipient_session(const QString &transfer_id);
    [[nodiscard]] bool release_recipient_session(
        const CloudRecipientPreview &preview, const QString &token, QString *error);
    [[nodiscard]] bool restore_recipient_session(const CloudRecipientPreview &preview,
        const QString &token, const QList<CloudCheckpoint> &checkpoints, QString *error);
    [[nodiscard]] std::optional<CloudTransferContext> begin_recipient(
        const CloudRecipientPreview &preview, const QString &file_id, const QString &partial_path,
        const QString &output_path, QString *error);
    // Recipient: the final inventory and the saved confirmation.
    [[nodiscard]] bool mark_sink_placed(const CloudRecipientPreview &preview,
        const QString &file_id, const CloudCheckpoint &checkpoint, QString *error);
    [[nodiscard]] static bool verify_final_inventory(const CloudRecipientPreview &preview,
        const QJsonObject &inventory, const QHash<QString, CloudCheckpoint> &checkpoints,
        QString *error);
    // `gone` (when given) tells a refusal because the service no longer has the transfer.
    [[nodiscard]] std::optional<QJsonObject> prepare_saved_inventory(
        const CloudRecipientPreview &preview, const QString &token,
        const std::optional<QJsonObject> &inventory, QString *error, bool *gone = nullptr);
    [[nodiscard]] bool send_saved_inventory(const CloudRecipientPreview &preview,
        const QString &token, const QJsonObject &prepared, QString *error, bool *gone = nullptr);

    // [current key, legacy key], or nothing for an unusable preview.
    [[nodiscard]] static QList<QString> recipient_token_refs(const CloudRecipientPreview &preview);

    [[nodiscard]] bool allow_loopback_http() const { return allow_loopback_http_; }

private:
    [[nodiscard]] CloudControlResponse perform(
        const CloudControlRequest &request, const QString &label, const QString &transfer_id);
    // No cancel, release or other descriptor since `generation` was noted.
    [[nodiscard]] bool saved_confirmation_current(
        const CloudRecipientPreview &preview, const QString &token, quint64 generation) const;
    [[nodiscard]] std::optional<QJsonObject> prepare_seal_body_with_nonce(
        const QString &transfer_id, const QString &session_cookie,
        const std::optional<QJsonObject> &stored_body, const QByteArray &nonce, QString *error);

    friend std::optional<QJsonObject> detail::cloud_seal_body_with_nonce(CloudTransferCoordinator &,
        const QString &, const QString &, const QByteArray &, QString *);

    NativeSecureStore &secure_store;
    CloudCheckpointStore checkpoint_store;
    CloudControlExecutor control;
    QUrl default_api_origin;
    QHash<QString, SenderState> senders;
    QHash<QString, RecipientSession> recipient_sessions;
    QSet<QString> retired_receive_tokens;
    QHash<QString, quint64> receive_generations;
    bool allow_loopback_http_ = false;
};

} // namespace vorlen::native
