#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QUuid>

#include <limits>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;

constexpr qint64 kDefaultRetentionSeconds = 604800;
constexpr qint64 kFramesPerSegment = 32;

// Segments of fewer frames (a size the protocol allows) let a test of three segments send a few
// MiB instead of 64.
qint64 frames_per_segment()
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable("VF_TEST_CLOUD_FRAMES_PER_SEGMENT").trimmed().toLongLong(&ok);
    return ok && (value == 1 || value == 4 || value == 8 || value == 16) ? value : kFramesPerSegment;
}

QString new_identifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

void AgentRelayRuntimeService::Impl::begin_cloud_send(const CloudSendRequest &request,
                                                      std::function<void(QJsonObject)> reply)
{
    const QString &request_id = request.request_id;
    const QJsonObject &params = request.params;
    const QString &workspace_id = request.workspace_id;
    const QString &funding = request.funding;
    const bool folder = request.manifest.has_value();
    const auto refuse = [&](const QString &message) {
        state.error = message;
        complete(reply, request_id, false);
    };
    const auto fallback = [this](const QString &error, const char *message) {
        return fallback_error(error, QString::fromLatin1(message));
    };

    const qint64 generation = queue_generation;
    const QString owner = active_account_id().trimmed();
    const QUrl endpoint = relay_config_for_send().relay_http_base_url;
    const auto current_cookie = [this] {
        return session_client != nullptr ? session_client->session_cookie().trimmed() : QString();
    };
    const auto still_current = [&] {
        return generation == queue_generation && session_state != nullptr && session_state->state_store_open
            && active_account_id().trimmed() == owner && relay_config_for_send().relay_http_base_url == endpoint
            && current_product_workspace_id() == workspace_id && !current_cookie().isEmpty();
    };

    const bool known_funding = funding == QLatin1String("relay_subscription")
        || funding == QLatin1String("free_account") || funding == QLatin1String("dero_zaru");
    if (!params.value(QStringLiteral("cloud_policy_accepted")).toBool(false) || !known_funding
        || !ensure_relay_session_cookie() || owner.isEmpty() || !cloud_coordinator || secure_store == nullptr
        || state_store == nullptr || session_state == nullptr || !session_state->state_store_open
        || session_state->state_store_path.isEmpty())
        return refuse(QStringLiteral("Sign in and accept the cloud transfer policy before beginning."));

    QList<relay::RelayFileSnapshot> files = request.files;
    for (relay::RelayFileSnapshot &file : files) {
        QString error;
        if (!relay::validate_and_refresh_relay_file_metadata(&file, folder, &error))
            return refuse(error);
    }

    const bool private_workspace = workspace_id.isEmpty() || workspace_id == QLatin1String("private");
    QString error;
    const std::optional<QString> mode = cloud_coordinator->upload_processing_mode(
        private_workspace ? QString() : workspace_id, current_cookie(), &error);
    if (!mode || !still_current())
        return refuse(fallback(error, "Cloud upload options changed. Retry admission."));
    const bool background = *mode == QLatin1String("background_v1");

    const QString transfer_id = new_identifier();
    const QByteArray job_key = crypto::relay_random_bytes(32);
    const QString locator = base64url(crypto::relay_random_bytes(16));
    const QByteArray nonce = crypto::relay_random_bytes(24);
    const qint32 version = folder ? 2 : 1;

    native::CloudSenderAdmission admission;
    admission.owner_identity = owner;
    admission.transfer_id = transfer_id;
    admission.locator = locator;
    admission.job_key = job_key;
    admission.frames_per_segment = frames_per_segment();
    admission.api_origin = endpoint;
    admission.version = version;
    const QJsonArray directories = request.tree.value(QStringLiteral("directories")).toArray();
    if (folder)
        admission.directories = directories;
    QJsonArray described;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const relay::RelayFileSnapshot &file = files.at(i);
        native::CloudSenderFile sender_file;
        sender_file.file_id = new_identifier();
        sender_file.name = file.display_name;
        sender_file.path = file.local_path;
        sender_file.source_identity = file.source_identity_json;
        sender_file.size = file.size;
        sender_file.ordinal = i;
        if (folder)
            sender_file.parent_id = request.manifest->files.at(i).parent_id;
        admission.files.append(sender_file);
        QJsonObject entry{
            {QStringLiteral("file_id"), sender_file.file_id},
            {QStringLiteral("name"), sender_file.name},
            {QStringLiteral("size"), QString::number(sender_file.size)},
        };
        if (folder)
            entry.insert(QStringLiteral("parent_id"), sender_file.parent_id);
        described.append(entry);
    }
    QJsonObject descriptor{
        {QStringLiteral("version"), version},
        {QStringLiteral("transport"), QStringLiteral("cloud_backed")},
        {QStringLiteral("transfer_id"), transfer_id},
        {QStringLiteral("generation"), 1},
        {QStringLiteral("frames_per_segment"), admission.frames_per_segment},
        {QStringLiteral("files"), described},
    };
    if (folder)
        descriptor.insert(QStringLiteral("directories"), directories);
    const QByteArray sealed = job_key.size() == 32 && nonce.size() == 24
        ? native::cloud_transfer::encrypt_descriptor(descriptor, job_key, locator, nonce)
        : QByteArray();
    if (sealed.isEmpty())
        return refuse(QStringLiteral("Could not prepare cloud transfer encryption."));

    QString auth_code;
    QString reservation_id;
    if (funding == QLatin1String("dero_zaru")) {
        const QString dero_zaru_id = params.value(QStringLiteral("dero_zaru_id")).toString().trimmed();
        qint64 total = 0;
        for (const relay::RelayFileSnapshot &file : files) {
            if (file.size < 0 || total > std::numeric_limits<qint64>::max() - file.size)
                return refuse(QStringLiteral("The selected files are too large for one cloud transfer."));
            total += file.size;
        }
        const AgentRelayState::ProductContext &context = state.product_context;
        const QString context_key = product_context_key(owner, workspace_id);
        qint64 pass_limit = 0;
        const bool ready = context.ready && !context.loading && context.error.isEmpty()
            && context.context_key == context_key && context.workspace_id == workspace_id
            && context.entitlements.loaded && context.account_settings.loaded;
        if (!ready || !is_decimal_dero_zaru_id(dero_zaru_id)
            || !current_product_context_has_eligible_dero_zaru(workspace_id, dero_zaru_id, &pass_limit) || total <= 0
            || total > pass_limit)
            return refuse(QStringLiteral("Refresh Zazuv limits and select an eligible Dero Zaru before beginning."));
        reservation_id = new_identifier();
        relay::RelayClientConfig config = relay_config_for_send();
        config.transfer_resources.reset();
        relay::RelayHttpClient client(config);
        relay::CreateFilePassAuthorizationRequest authorization;
        authorization.file_size = total;
        authorization.team_id = private_workspace ? QString() : workspace_id;
        authorization.dero_zaru_id = dero_zaru_id;
        authorization.reservation_id = reservation_id;
        const relay::CreateFilePassAuthorizationResult granted = client.create_dero_zaru_authorization(authorization);
        if (!granted.ok || granted.dero_zaru_id.trimmed() != dero_zaru_id || granted.auth_code.isEmpty())
            return refuse(QStringLiteral("Could not authorize this Dero Zaru. Select a pass and try again."));
        auth_code = granted.auth_code;
    }
    if (!still_current())
        return refuse(QStringLiteral("Cloud transfer admission is no longer current."));

    qint64 retention = params.value(QStringLiteral("retention_seconds")).toInteger(kDefaultRetentionSeconds);
    if (retention < 1)
        retention = kDefaultRetentionSeconds;
    QJsonObject create_body{
        {QStringLiteral("funding"), funding},
        {QStringLiteral("workspace_id"), private_workspace ? QStringLiteral("private_workspace") : workspace_id},
        {QStringLiteral("friendly_name"), params.value(QStringLiteral("friendly_name")).toString()},
        {QStringLiteral("password"), params.value(QStringLiteral("password")).toString()},
        {QStringLiteral("retention_seconds"), retention},
        {QStringLiteral("encrypted_descriptor"), base64url(sealed)},
    };
    if (background)
        create_body.insert(QStringLiteral("upload_processing_mode"), QStringLiteral("background_v1"));
    if (!auth_code.isEmpty()) {
        create_body.insert(QStringLiteral("fp_auth_code"), auth_code);
        create_body.insert(QStringLiteral("dero_zaru_reservation_id"), reservation_id);
    }
    admission.create_body = create_body;

    relay::RelayBundleSafeState safe_state;
    safe_state.schema_version = version;
    safe_state.bundle_id = transfer_id;
    safe_state.workspace_id = workspace_id;
    safe_state.direction = relay::RelayTransferDirection::send;
    safe_state.max_concurrent_relay_streams = 1;
    QJsonArray file_entries;
    QJsonArray sources;
    for (qsizetype i = 0; i < files.size(); ++i) {
        relay::RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(i);
        child.child_id = admission.files.at(i).file_id;
        child.size = files.at(i).size;
        safe_state.total_size += child.size;
        safe_state.children.append(child);
        file_entries.append(QJsonObject{{QStringLiteral("file_id"), child.child_id},
                                        {QStringLiteral("source_identity"), files.at(i).source_identity_json}});
        sources.append(relay::relay_file_snapshot_to_json(files.at(i)));
    }

    Record parent;
    parent.queue_id = QStringLiteral("relay:cloud-parent:%1").arg(transfer_id);
    parent.product = DesktopTransferQueueProduct::relay;
    parent.direction = DesktopTransferQueueDirection::send;
    parent.state = QueueState::running;
    parent.workspace_id = workspace_id;
    parent.transfer_id = transfer_id;
    parent.batch_id = transfer_id;
    parent.display_name = folder ? directory_count_label(files.size(), request.manifest->directories.size())
        : files.size() == 1   ? files.first().display_name
                              : QStringLiteral("%1 files").arg(files.size());
    parent.secret_ref = QStringLiteral("vf_relay_bundle:%1").arg(transfer_id);
    parent.created_at = now_seconds();
    parent.updated_at = parent.created_at;
    QJsonObject payload{
        {QStringLiteral("bundle"), true},
        {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
        {QStringLiteral("cloud_parent_draft"), true},
        {QStringLiteral("cloud_background_upload"), background},
        {QStringLiteral("cloud_api_origin"), QString::fromUtf8(endpoint.toEncoded())},
        {QStringLiteral("cloud_edge_origin"), QString()},
        {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe_state)},
    };
    parent.payload_json = compact_json(payload);
    QJsonObject local_state{
        {QStringLiteral("cloud_create_body"), create_body},
        {QStringLiteral("locator"), locator},
        {QStringLiteral("job_key"), base64url(job_key)},
        {QStringLiteral("owner_identity"), owner},
        {QStringLiteral("share_url"),
         QString::fromUtf8(cloud_link_from_credentials(endpoint, locator, job_key, version).toEncoded())},
        {QStringLiteral("files"), file_entries},
        {QStringLiteral("sources"), sources},
    };
    const QByteArray key = relay::relay_bundle_generate_local_state_key();
    if (key.size() != 32 || !store_bundle_local_state(&parent, key, local_state))
        return refuse(QStringLiteral("Could not protect the cloud transfer draft."));

    error.clear();
    bool saved = secure_store->write_text(parent.secret_ref, bundle_local_state_key_text(key), &error);
    saved = saved && still_current() && state_store->save_transfer_queue_record(parent, &error);
    if (!saved) {
        QString ignored;
        secure_store->remove(parent.secret_ref, &ignored);
        return refuse(fallback(error, "Could not save the cloud transfer draft."));
    }
    // From here on the draft stays stored for the start-up recovery, whatever fails next.
    upsert_relay_queue_record(parent, false, false);
    error.clear();
    std::optional<Record> stored = state_store->transfer_queue_record(parent.queue_id, &error);
    if (!stored)
        return refuse(fallback(error, "Could not read the cloud transfer draft."));

    agent_test_crash_point("cloud.send.draft_saved");
    error.clear();
    if (!cloud_coordinator->admit_sender(admission, current_cookie(), &error))
        return refuse(fallback(error, "Could not create the cloud transfer."));
    if (!still_current())
        return refuse(QStringLiteral("Cloud transfer admission is no longer current."));

    const QString cookie = current_cookie();
    cloud_coordinator->update_sender_cookie(cookie);
    std::optional<native::CloudTransferContext> first_context;
    QUrl edge = cloud_coordinator->sender_edge_origin(transfer_id);
    error.clear();
    if (!admission.files.isEmpty()) {
        first_context = cloud_coordinator->sender_context(transfer_id, admission.files.first().file_id, cookie, &error);
        if (first_context && !first_context->edge_origin.isEmpty())
            edge = first_context->edge_origin;
    }
    const bool allow_http = relay_config_for_send().allow_local_http;
    if (!Adapter::valid_origin(edge, allow_http))
        return refuse(fallback(error, "Cloud transfer endpoint is unavailable."));

    const auto policy = cloud_coordinator->sender_concurrency_policy(transfer_id);
    if (!policy)
        return refuse(QStringLiteral("Cloud transfer concurrency is unavailable."));
    Record admitted = *stored;
    safe_state.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
    payload = json_object_from_compact(admitted.payload_json);
    payload.insert(QStringLiteral("cloud_admitted"), true);
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe_state));
    payload.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
    payload.insert(QStringLiteral("cloud_edge_origin"), QString::fromUtf8(edge.toEncoded()));
    admitted.payload_json = compact_json(payload);
    local_state.insert(QStringLiteral("max_concurrent_relay_streams"), policy->max_concurrent_relay_streams);
    local_state.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
    if (!store_bundle_local_state(&admitted, key, local_state))
        return refuse(QStringLiteral("Could not save cloud admission policy."));
    admitted.updated_at = now_seconds();
    error.clear();
    if (!state_store->compare_and_save_transfer_queue_records({*stored}, {admitted}, &error))
        return refuse(fallback(error, "Could not save the cloud transfer endpoint."));
    upsert_relay_queue_record(admitted, false, false);
    agent_test_crash_point("cloud.send.admitted");

    std::vector<Record> children;
    for (qsizetype i = 0; i < admission.files.size(); ++i) {
        const native::CloudSenderFile &file = admission.files.at(i);
        std::optional<native::CloudTransferContext> context = i == 0
            ? first_context
            : cloud_coordinator->sender_context(transfer_id, file.file_id, cookie, &error);
        if (!context || !context->checkpoint) {
            state.error = fallback(error, "Cloud sender context is unavailable.");
            complete(reply, request_id, false);
            return;
        }
        desktop_agent::CloudRelayQueueEnvelope envelope;
        envelope.checkpoint_version = context->checkpoint->checkpoint_version;
        envelope.transfer_id = transfer_id;
        envelope.file_id = file.file_id;
        envelope.owner_identity = owner;
        envelope.funding = funding;
        envelope.secret_ref = context->checkpoint->secret_ref;
        envelope.source_identity = file.source_identity;
        envelope.logical_size = context->logical_size;
        envelope.generation = 1;
        envelope.attempt = 1;
        envelope.frames_per_segment = qint64(context->frames_per_segment);
        envelope.file_ordinal = i;
        envelope.direction = native::CloudCheckpointDirection::send;
        envelope.api_origin = context->api_origin;
        envelope.edge_origin = context->edge_origin;
        envelope.commitment_chain = context->checkpoint->commitment_chain;
        native::CloudCheckpointSecret secret;
        secret.version = envelope.checkpoint_version;
        secret.transfer_id = transfer_id;
        secret.file_id = file.file_id;
        secret.owner_identity = owner;
        secret.link = locator;
        secret.job_key = job_key;
        error.clear();
        if (!Adapter::persist_initial(*secure_store, envelope, secret,
                                      [](const native::CloudCheckpoint &, QString *) { return true; }, &error)) {
            state.error = fallback(error, "Could not save the cloud transfer credentials.");
            complete(reply, request_id, false);
            return;
        }
        QJsonObject child_payload = Adapter::public_payload(envelope);
        child_payload.insert(QStringLiteral("file"), relay::relay_file_snapshot_to_json(files.at(i)));
        child_payload.insert(QStringLiteral("cloud_parent_transfer_id"), transfer_id);
        Record child;
        child.queue_id = QStringLiteral("relay:cloud:%1:%2").arg(transfer_id, file.file_id);
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::send;
        child.state = QueueState::queued;
        child.workspace_id = workspace_id;
        child.display_name = file.name;
        child.batch_id = transfer_id;
        child.secret_ref = envelope.secret_ref;
        child.payload_json = compact_json(child_payload);
        child.created_at = now_seconds();
        child.updated_at = child.created_at;
        children.push_back(std::move(child));
    }

    error.clear();
    saved = still_current() && state_store->compare_and_save_transfer_queue_records({admitted}, {admitted}, &error)
        && (children.empty() || state_store->save_transfer_queue_records(children, &error));
    if (!saved)
        return refuse(fallback(error, "Could not save the cloud transfer queue."));
    for (const Record &child : children)
        upsert_relay_queue_record(child, false, false);
    if (children.empty())
        finish_cloud_directory_parent(admitted.queue_id);
    state.error.clear();
    refresh_relay_state();
    schedule_relay_queue();
    complete(reply, request_id, true);
}

} // namespace vorlen::desktop::agent_detail
