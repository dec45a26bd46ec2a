#include "desktop_agent/relay/desktop_agent_relay_admission.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"

#include "core/desktop_url_rule.h"
#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/transport/relay_bundle_preparation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>
#include <exception>
#include <optional>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayBundleSafeState;
using relay::RelayErrorCategory;

constexpr qsizetype kSecretBytes = 32;
const QString kSafeStateKey = QStringLiteral("bundle_safe_state");
const QString kBundleIncomplete = QStringLiteral("Zazuv bundle metadata is incomplete.");
const QString kBundleCreateFailed = QStringLiteral("Could not create the Zazuv bundle.");
const QString kInvalidChildDetails
    = QStringLiteral("Zazuv bundle creation returned invalid child details.");

QString compact_text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString text_or(const QString &message, const QString &fallback)
{
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

std::optional<RelayBundleSafeState> safe_state_of(const QJsonObject &payload)
{
    const QJsonValue value = payload.value(kSafeStateKey);
    if (!value.isObject())
        return std::nullopt;
    return relay::relay_bundle_safe_state_from_json(value.toObject());
}

QString team_id_for(const DesktopTransferQueueRecord &record)
{
    const QString workspace = record.workspace_id.trimmed();
    return workspace == QLatin1String("private") ? QString() : workspace;
}

QByteArray decoded(const QJsonObject &object, const QString &key)
{
    return relay::relay_base64url_decode_strict(object.value(key).toString());
}

void sleep_for(const std::function<void(int)> &sleep_ms, int milliseconds)
{
    if (sleep_ms)
        sleep_ms(milliseconds);
    else
        QThread::msleep(static_cast<unsigned long>(milliseconds));
}

// The service hands the bundle's socket address over; it is kept only when it could be opened.
bool bundle_transfer_url_allowed(QUrl url, const relay::RelayClientConfig &config)
{
    if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    else if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    return relay::relay_endpoint_allowed(url, config);
}

void cancel_bundle_quietly(
    const relay::RelayClientConfig &config, const QString &bundle_id, const QByteArray &capability)
{
    if (bundle_id.trimmed().isEmpty() || capability.size() != kSecretBytes)
        return;
    relay::RelayHttpClient client(config);
    (void)client.cancel_bundle({ bundle_id, capability });
}

// One admission pass. The guards run from the destructor, so an exception thrown by a called
// service still leaves nothing behind.
class Admission
{
public:
    explicit Admission(const AgentRelayQueueAdmissionRequest &request)
        : request_(request)
    {
        result_.record = request.record;
    }
    ~Admission()
    {
        if (result_.ok)
            return;
        try {
            run_guards();
        } catch (...) {
        }
    }
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;

    AgentRelayQueueAdmissionResult run();

private:
    DesktopTransferQueueRecord &record() { return result_.record; }
    AgentRelayQueueAdmissionResult fail(const QString &error)
    {
        result_.ok = false;
        result_.error = error;
        return result_;
    }
    void write_payload() { record().payload_json = compact_text(payload_); }
    void run_guards();
    void creation_cancel(const RelayBundleSafeState &state, const QByteArray &cancel_capability);
    void bundle_cancellation();
    void remove_secret();
    [[nodiscard]] qint64 now_seconds() const;
    std::optional<QString> validate_send();
    std::optional<QString> authorize_dero_zaru(qint64 size);
    std::optional<QString> register_bundle();
    std::optional<QString> keep_secret();

    const AgentRelayQueueAdmissionRequest &request_;
    AgentRelayQueueAdmissionResult result_;
    QJsonObject payload_;
    QJsonObject local_state_;
    bool receive_ = false;
    bool bundle_ = false;
    bool use_dero_zaru_ = false;
    QString auth_code_;
    QString reservation_id_;
    bool release_armed_ = false;
    bool staging_loaded_ = false;
    std::shared_ptr<SecureStore> store_;
};

qint64 Admission::now_seconds() const
{
    const auto clock = request_.clock ? request_.clock : relay::relay_system_transfer_clock();
    return clock->wall_seconds();
}

void Admission::run_guards()
{
    if (release_armed_) {
        relay::ReleaseFilePassAuthorizationRequest release;
        release.auth_code = auth_code_;
        release.reservation_id = reservation_id_;
        release.team_id = team_id_for(record());
        (void)release_dero_zaru_authorization_with_retry(
            request_.relay_config, release, request_.sleep_ms);
    }
    if (staging_loaded_)
        (void)cleanup_empty_bundle_staging(local_state_);
}

void Admission::creation_cancel(
    const RelayBundleSafeState &state, const QByteArray &cancel_capability)
{
    cancel_bundle_quietly(request_.relay_config, state.bundle_id, cancel_capability);
}

void Admission::bundle_cancellation()
{
    if (receive_ || !bundle_)
        return;
    const QByteArray capability
        = relay::relay_bundle_cancel_capability(decoded(local_state_, QStringLiteral("job_key")));
    const auto state = safe_state_of(desktop_transfer_queue_payload_object(record().payload_json));
    if (state)
        cancel_bundle_quietly(request_.relay_config, state->bundle_id, capability);
}

void Admission::remove_secret()
{
    if (!store_)
        return;
    try {
        QString ignored;
        (void)store_->remove(record().secret_ref, &ignored);
    } catch (...) {
    }
}

std::optional<QString> Admission::validate_send()
{
    const QJsonDocument document = QJsonDocument::fromJson(record().payload_json.toUtf8());
    if (document.isNull() || !document.isObject()
        || document.object().contains(QStringLiteral("archive")))
        return QStringLiteral("Zazuv upload metadata is incomplete.");
    payload_ = document.object();
    // A send payload never keeps an authorization code.
    for (const char *key : { "auth_code", "fp_auth_code", "dero_zaru_auth_code" })
        payload_.remove(QLatin1String(key));

    if (bundle_) {
        const auto state = safe_state_of(payload_);
        const QJsonArray sources = payload_.value(QStringLiteral("bundle_sources")).toArray();
        if (!state || state->bundle_id.trimmed().isEmpty()
            || (sources.isEmpty() && state->schema_version != 2)
            || state->children.size() != sources.size())
            return kBundleIncomplete;
        const native::RelayBundlePreparation::Verify verify
            = [](relay::RelayFileSnapshot &file, QString &error) {
                  return relay::validate_and_refresh_relay_file_metadata(&file, true, &error);
              };
        const native::RelayBundlePreparationResult prepared
            = native::RelayBundlePreparation::prepare_sender(*state,
                relay::relay_file_snapshots_from_json(sources), verify,
                payload_.value(QStringLiteral("bundle_tree_manifest")).toObject());
        if (!prepared.ok)
            return prepared.error;
        local_state_ = prepared.secrets;
        payload_.remove(QStringLiteral("bundle_sources"));
        payload_.remove(QStringLiteral("bundle_tree_manifest"));
        payload_.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(*state));
    } else {
        relay::RelayFileSnapshot file = relay::relay_file_snapshot_from_json(
            payload_.value(QStringLiteral("file")).toObject());
        QString error;
        if (!relay::validate_and_refresh_relay_file_metadata(&file, false, &error))
            return error;
        payload_.insert(QStringLiteral("file"), relay::relay_file_snapshot_to_json(file));
    }
    write_payload();
    return std::nullopt;
}

std::optional<QString> Admission::authorize_dero_zaru(qint64 size)
{
    reservation_id_ = dero_zaru_reservation_id(record());
    if (!reservation_id_.isEmpty()) {
        payload_.insert(QStringLiteral("dero_zaru_reservation_id"), reservation_id_);
        write_payload();
    }
    const QString pass_id = payload_.value(QStringLiteral("dero_zaru_id")).toString().trimmed();
    if (!is_decimal_dero_zaru_id(pass_id) || size <= 0 || record().secret_ref.trimmed().isEmpty()
        || reservation_id_.isEmpty())
        return QStringLiteral(
            "Zazuv Dero Zaru confirmation is invalid. Select a pass and try again.");
    if (pass_id != request_.selected_dero_zaru_id.trimmed()
        || request_.selected_dero_zaru_max_size < 1 || request_.selected_dero_zaru_max_size < size)
        return QStringLiteral("The selected Dero Zaru is no longer eligible for this transfer. "
                              "Refresh and try again.");

    // Armed before the request goes out: the service may hold the reservation even when the
    // answer is lost.
    release_armed_ = true;
    relay::CreateFilePassAuthorizationRequest authorization;
    authorization.file_size = size;
    authorization.team_id = team_id_for(record());
    authorization.dero_zaru_id = pass_id;
    authorization.reservation_id = reservation_id_;
    relay::RelayHttpClient client(request_.relay_config);
    const relay::CreateFilePassAuthorizationResult answer
        = client.create_dero_zaru_authorization(authorization);
    auth_code_ = answer.auth_code;
    if (answer.ok && answer.dero_zaru_id.trimmed() == pass_id)
        return std::nullopt;
    // A pass other than the one asked for counts as a failure without a category.
    const RelayErrorCategory category
        = answer.ok ? RelayErrorCategory::none : answer.error_category;
    if (category == RelayErrorCategory::pass_required)
        return QStringLiteral(
            "This Dero Zaru is no longer available. Select another Dero Zaru and confirm again.");
    if (category == RelayErrorCategory::auth_expired)
        return QStringLiteral("Sign in before using this Dero Zaru.");
    if (relay::relay_error_category_is_transient(category))
        return QStringLiteral("Could not authorize the Zazuv Dero Zaru. Try again shortly.");
    return QStringLiteral("Could not authorize this Zazuv Dero Zaru. Select a pass and try again.");
}

std::optional<QString> Admission::register_bundle()
{
    std::optional<RelayBundleSafeState> state = safe_state_of(payload_);
    if (!state)
        return kBundleIncomplete;
    const QByteArray job_key = decoded(local_state_, QStringLiteral("job_key"));
    const QByteArray finalize_capability
        = decoded(local_state_, QStringLiteral("finalize_capability"));
    const QByteArray cancel_capability = decoded(local_state_, QStringLiteral("cancel_capability"));
    const QByteArray manifest = decoded(local_state_, QStringLiteral("manifest_ciphertext"));
    if (job_key.size() != kSecretBytes || manifest.isEmpty())
        return QStringLiteral("Could not prepare Zazuv bundle secrets.");

    relay::CreateRelayBundleRequest create;
    create.bundle_id = state->bundle_id;
    create.workspace_id
        = record().workspace_id == QLatin1String("private") ? QString() : record().workspace_id;
    create.total_size = state->total_size;
    create.locator_hash
        = crypto::sha256(local_state_.value(QStringLiteral("locator")).toString().toUtf8());
    create.manifest_ciphertext = manifest;
    create.finalize_capability_hash = crypto::sha256(finalize_capability);
    create.cancel_capability_hash = crypto::sha256(cancel_capability);
    create.fp_auth_code = auth_code_;
    create.dero_zaru_reservation_id = reservation_id_;
    const QJsonArray grants = local_state_.value(QStringLiteral("uploader_grants")).toArray();
    for (const relay::RelayBundleChildSafeState &child : std::as_const(state->children)) {
        // Empty files complete without a relay session.
        if (child.size <= 0)
            continue;
        const QByteArray grant
            = relay::relay_base64url_decode_strict(grants.at(child.ordinal).toString());
        const QByteArray receiver
            = relay::relay_bundle_child_receiver_capability(job_key, child.child_id);
        if (grant.size() != kSecretBytes || receiver.size() != kSecretBytes)
            return QStringLiteral("Could not prepare Zazuv bundle child credentials.");
        create.children.append({ child.ordinal, child.child_id, child.size, crypto::sha256(grant),
            crypto::sha256(receiver) });
    }

    relay::CreateRelayBundleResult created;
    {
        relay::RelayHttpClient client(request_.relay_config);
        created = client.create_bundle(create);
    }
    if (!created.ok || created.bundle_id != state->bundle_id || created.transfer_url.isEmpty()
        || !bundle_transfer_url_allowed(created.transfer_url, request_.relay_config)
        || created.children.size() != create.children.size()) {
        creation_cancel(*state, cancel_capability);
        // The service's own code stays out of the window; only a known category is explained.
        if (!created.ok && created.error_category == RelayErrorCategory::quota_exceeded)
            return relay::relay_safe_error_message(RelayErrorCategory::quota_exceeded);
        return kBundleCreateFailed;
    }
    QJsonArray sessions;
    for (qsizetype i = 0; i < created.children.size(); ++i) {
        const relay::CreateRelayBundleChildResult &session = created.children.at(i);
        const relay::CreateRelayBundleChildRequest &entry = create.children.at(i);
        if (session.ordinal != entry.ordinal || session.child_transfer_id != entry.child_transfer_id
            || session.file_size != entry.file_size || session.status != QLatin1String("pending")
            || session.relay_session_token.trimmed().isEmpty()) {
            creation_cancel(*state, cancel_capability);
            return kInvalidChildDetails;
        }
        sessions.append(
            QJsonObject { { QStringLiteral("child_transfer_id"), session.child_transfer_id },
                { QStringLiteral("relay_session_token"), session.relay_session_token },
                { QStringLiteral("relay_token_expires_at"),
                    QString::number(session.relay_token_expires_at) } });
    }
    local_state_.insert(QStringLiteral("sessions"), sessions);
    local_state_.insert(
        QStringLiteral("transfer_url"), created.transfer_url.toString(QUrl::FullyEncoded));
    local_state_.insert(QStringLiteral("relay_vertical"), created.relay_vertical);

    const QUrl link = relay::relay_bundle_share_url(request_.relay_config.relay_http_base_url,
        local_state_.value(QStringLiteral("locator")).toString(), job_key,
        local_state_.value(QStringLiteral("manifest_version")).toInt(1));
    if (!link.isValid() || link.isEmpty()
        || !desktop_url_is_allowed(link, request_.relay_config.allow_local_http)) {
        creation_cancel(*state, cancel_capability);
        return QStringLiteral("Could not prepare the Zazuv bundle link.");
    }
    local_state_.insert(QStringLiteral("bundle_link"), link.toString(QUrl::FullyEncoded));

    state->max_concurrent_relay_streams = std::max(1, created.max_concurrent_relay_streams);
    payload_.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(*state));
    payload_.insert(QStringLiteral("bundle_parent_transfer_id"), created.parent_transfer_id);
    payload_.insert(QStringLiteral("bundle_max_concurrent_relay_streams"),
        created.max_concurrent_relay_streams);
    payload_.insert(QStringLiteral("relay_admission_mode"), created.relay_admission_mode);
    payload_.insert(QStringLiteral("bundle_recipient_started"), false);
    if (created.expires_at > 0)
        payload_.insert(QStringLiteral("bundle_expires_at"), QString::number(created.expires_at));
    record().transfer_id = created.parent_transfer_id;
    write_payload();
    return std::nullopt;
}

std::optional<QString> Admission::keep_secret()
{
    try {
        store_ = request_.open_secure_store
            ? request_.open_secure_store()
            : std::shared_ptr<SecureStore>(make_platform_secure_store(
                request_.secure_store_service, request_.secure_store_timeout_ms));
    } catch (const std::exception &error) {
        bundle_cancellation();
        return QString::fromUtf8(error.what());
    } catch (...) {
        bundle_cancellation();
        return QStringLiteral("Could not open secure storage for the Zazuv transfer.");
    }
    if (!store_) {
        bundle_cancellation();
        return QStringLiteral("Secure storage is required to queue Zazuv transfers.");
    }

    QString secret;
    if (bundle_) {
        const QByteArray key = relay::relay_bundle_generate_local_state_key();
        if (!store_bundle_local_state(&record(), key, local_state_)) {
            bundle_cancellation();
            return QStringLiteral("Could not protect Zazuv bundle metadata.");
        }
        secret = bundle_local_state_key_text(key);
    } else if (receive_) {
        secret = request_.receive_secret;
    } else {
        secret = auth_code_;
    }
    const QString fallback = QStringLiteral("Could not save the Zazuv transfer credential.");
    try {
        QString error;
        if (store_->write_text(record().secret_ref, secret, &error))
            return std::nullopt;
        bundle_cancellation();
        return text_or(error, fallback);
    } catch (const std::exception &error) {
        bundle_cancellation();
        return text_or(QString::fromUtf8(error.what()), fallback);
    }
}

AgentRelayQueueAdmissionResult Admission::run()
{
    // Record and payload.
    record().queue_id = record().queue_id.trimmed();
    if (record().queue_id.isEmpty() || record().product != DesktopTransferQueueProduct::relay)
        return fail(QStringLiteral("Zazuv queue metadata is incomplete."));
    receive_ = record().direction == DesktopTransferQueueDirection::receive;
    payload_ = desktop_transfer_queue_payload_object(record().payload_json);
    if (desktop_agent::CloudRelayQueueAdapter::is_cloud_backed(payload_)) {
        // No cloud envelope can be read yet, so no cloud-backed record can be admitted.
        return fail(QStringLiteral("Cloud queue credentials are invalid."));
    }
    bundle_ = payload_.value(QStringLiteral("bundle")).toBool(false);
    if (receive_
        && (record().secret_ref.trimmed().isEmpty()
            || (!bundle_ && request_.receive_secret.trimmed().isEmpty())))
        return fail(QStringLiteral("Zazuv download metadata is incomplete."));
    if (receive_ && bundle_) {
        const auto opened = bundle_local_state_from_record(record(), request_.receive_secret);
        if (!opened)
            return fail(QStringLiteral("Zazuv bundle metadata could not be verified."));
        local_state_ = *opened;
        staging_loaded_ = true;
    }

    if (!receive_) {
        if (const auto error = validate_send())
            return fail(*error);
    }

    const qint64 now = now_seconds();
    if (record().created_at < 1)
        record().created_at = now;
    record().updated_at = now;

    if (!receive_) {
        use_dero_zaru_ = payload_.value(QStringLiteral("use_dero_zaru")).toBool(false);
        qint64 size = 0;
        if (bundle_) {
            const auto state = safe_state_of(payload_);
            if (!state)
                return fail(kBundleIncomplete);
            size = state->total_size;
        } else {
            size = relay::relay_file_snapshot_from_json(
                payload_.value(QStringLiteral("file")).toObject())
                       .size;
        }
        write_payload();
        if (!request_.product_context_checked || !request_.relay_limits_loaded)
            return fail(QStringLiteral("Refresh Zazuv limits before beginning the transfer."));
        const bool fits = size <= request_.relay_max_file_size || request_.relay_size_uncapped;
        if (!fits && !use_dero_zaru_)
            return fail(QStringLiteral(
                "A Dero Zaru is required for this transfer. Refresh Zazuv and select a pass."));
        if (fits && use_dero_zaru_)
            return fail(QStringLiteral(
                "A Dero Zaru is not required for this transfer. Refresh Zazuv and try again."));
        if (use_dero_zaru_) {
            if (const auto error = authorize_dero_zaru(size))
                return fail(*error);
        }
        if (bundle_) {
            if (const auto error = register_bundle())
                return fail(*error);
        }
    }

    // Secret custody: a single-file send without a Dero Zaru has no secret.
    if (receive_ || use_dero_zaru_ || bundle_) {
        if (const auto error = keep_secret())
            return fail(*error);
    }

    if (request_.state_store_ready) {
        const QString path = request_.state_database_path.trimmed();
        if (path.isEmpty()) {
            remove_secret();
            bundle_cancellation();
            return fail(QStringLiteral("Local state storage is required for Zazuv transfers."));
        }
        SqliteDesktopStateStore state_store(path);
        QString error;
        if (!state_store.open(&error)
            || !state_store.save_transfer_queue_record(record(), &error)) {
            remove_secret();
            bundle_cancellation();
            return fail(text_or(error, QStringLiteral("Could not save the Zazuv transfer queue.")));
        }
    }
    agent_test_crash_point("relay.admission.saved");

    result_.ok = true;
    result_.error.clear();
    release_armed_ = false;
    staging_loaded_ = false;
    store_.reset();
    return result_;
}

} // namespace

relay::ReleaseFilePassAuthorizationResult release_dero_zaru_authorization_with_retry(
    relay::RelayClientConfig config, const relay::ReleaseFilePassAuthorizationRequest &request,
    const std::function<void(int)> &sleep_ms)
{
    static constexpr int kDelays[] = { 50, 100, 200, 400, 800 };
    relay::ReleaseFilePassAuthorizationResult result;
    for (int attempt = 0;; ++attempt) {
        {
            relay::RelayHttpClient client(config);
            result = client.release_dero_zaru_authorization(request);
        }
        if (result.ok || result.http_status != 409 || attempt == 5)
            return result;
        sleep_for(sleep_ms, kDelays[attempt]);
    }
}

AgentRelayQueueAdmissionResult AgentRelayWorkerService::admit_queue_record(
    const AgentRelayQueueAdmissionRequest &request)
{
    Admission admission(request);
    return admission.run();
}

AgentRelayQueueRollbackResult AgentRelayWorkerService::rollback_queue_admission(
    const AgentRelayQueueAdmissionRequest &request)
{
    AgentRelayQueueRollbackResult result;
    const DesktopTransferQueueRecord &record = request.record;
    const QJsonDocument document = QJsonDocument::fromJson(record.payload_json.toUtf8());
    const bool object = document.isObject();
    const QJsonObject payload = document.object();

    if (object && payload.value(QStringLiteral("use_dero_zaru")).toBool(false)) {
        relay::ReleaseFilePassAuthorizationRequest release;
        release.reservation_id = dero_zaru_reservation_id(record);
        release.team_id = team_id_for(record);
        (void)release_dero_zaru_authorization_with_retry(
            request.relay_config, release, request.sleep_ms);
    }

    const QString queue_id = record.queue_id.trimmed();
    const bool stored = request.state_store_ready
        && !request.state_database_path.trimmed().isEmpty();
    std::optional<SqliteDesktopStateStore> state;
    if (stored) {
        state.emplace(request.state_database_path.trimmed());
        if (!state->open(&result.error))
            state.reset();
    }
    if (stored && !queue_id.isEmpty()) {
        QString error;
        if (!state || !state->remove_transfer_queue_record(queue_id, &error)) {
            result.row_left = true;
            if (!error.isEmpty())
                result.error = error;
        }
    }
    // A secret that stays is handed to the durable clean-up, which removes it once no row
    // holds it any more (this one's included, when it is deleted again).
    const auto keep_secret = [&](const QString &error) {
        result.secret_left = true;
        if (result.error.isEmpty())
            result.error = error;
        result.secret_cleanup_queued = state
            && state->enqueue_secure_store_cleanup(
                { record.secret_ref }, QStringLiteral("relay_admission_rollback"));
    };

    if (record.secret_ref.trimmed().isEmpty())
        return result;
    try {
        const std::shared_ptr<SecureStore> store = request.open_secure_store
            ? request.open_secure_store()
            : std::shared_ptr<SecureStore>(make_platform_secure_store(
                request.secure_store_service, request.secure_store_timeout_ms));
        if (!store) {
            keep_secret(QStringLiteral("The secure store is unavailable."));
            return result;
        }
        const bool bundle = object && payload.value(QStringLiteral("bundle")).toBool(false);
        const bool receive = record.direction == DesktopTransferQueueDirection::receive;
        if (bundle) {
            QString error;
            const std::optional<QString> secret = store->read_text(record.secret_ref, &error);
            const std::optional<QJsonObject> local_state
                = secret ? bundle_local_state_from_record(record, *secret) : std::nullopt;
            if (!receive) {
                const QByteArray capability = relay::relay_bundle_cancel_capability(
                    local_state ? decoded(*local_state, QStringLiteral("job_key")) : QByteArray());
                const auto state = safe_state_of(payload);
                if (state)
                    cancel_bundle_quietly(request.relay_config, state->bundle_id, capability);
            } else if (local_state) {
                (void)cleanup_empty_bundle_staging(*local_state);
            }
        }
        QString error;
        if (!store->remove(record.secret_ref, &error))
            keep_secret(error);
    } catch (const std::exception &error) {
        keep_secret(QString::fromUtf8(error.what()));
    } catch (...) {
        keep_secret(QStringLiteral("Unexpected secure store failure."));
    }
    return result;
}

} // namespace vorlen::desktop::agent_detail
