// relay.beginBundleReceive: the bundle is looked up anonymously at its link's origin (retried
// within the set-up's budget), its manifest checked and opened, a staging folder and for a folder
// bundle the folder tree created in the chosen folder, a safe local name given to every file,
// and one parent row handed to the admission.
//
// The parent row it admits, read by the launch of the children:
//   queue_id "relay:<uuid>", product relay, direction receive, state queued, workspace empty,
//   secret_ref "vf_relay_bundle_receive:<uuid>" (the secure store holds the local-state key as
//   unpadded base64url), display_name "<n> files";
//   payload {"bundle": true, "bundle_safe_state": {schema_version 1 (flat) or 2 (folder),
//   bundle_id, workspace_id "", total_size, max_concurrent_relay_streams (at least 1),
//   direction receive, state queued, children: one per manifest file in manifest order, empty
//   files included, each queued with no progress}, "bundle_local_state_ciphertext"};
//   sealed local state {"version": 1, "bundle_link", "api_base_url" (the link's origin),
//   "locator", "job_key" (unpadded base64url), "transfer_url", "staging_path",
//   "children": [{"child_id", "name", "final_path", "partial_path" = staging/<child id>.part,
//   "commit_marker_path" = staging/<child id>.committed}], and for a folder bundle
//   "directory_ownership"}.

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_destinations.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"
#include "native_relay/receive/relay_directory_destination.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <limits>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kChooseDestination = QStringLiteral("Choose a destination folder for the Zazuv bundle.");
const QString kChooseValidDestination
    = QStringLiteral("Choose a valid destination folder for the Zazuv bundle.");
const QString kRetriesExhausted
    = QStringLiteral("Could not open this batch after retrying. Check your connection and try again.");
const QString kUnverifiedResponse = QStringLiteral(
    "Could not verify the Zazuv service response. Try again or contact support if this continues.");
const QString kUnverifiedMetadata = QStringLiteral("Zazuv bundle metadata could not be verified.");
const QString kWorkerUnavailable = QStringLiteral("IPC worker is unavailable.");
constexpr qint64 kMaxNameBytes = 255;

QString new_identifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The lowercase 8-4-4-4-12 form only: braces, upper case and the null id are refused.
bool canonical_bundle_id(const QString &text)
{
    const QUuid id(text);
    return !id.isNull() && id.toString(QUuid::WithoutBraces) == text;
}

// The origin the link names, as the socket address it would give: http to ws, https to wss.
QUrl socket_origin(QUrl origin)
{
    origin.setScheme(origin.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return origin;
}

bool link_origin_allowed(const relay::RelayBundleLink &link, const relay::RelayClientConfig &config)
{
    return link.valid && desktop_url_is_allowed(link.origin, config.allow_local_http);
}

// A folder the user chose: it exists (a link to one counts); its resolved path, else empty.
QString existing_folder(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir())
        return {};
    return info.canonicalFilePath();
}

struct BundleReceivePreparation
{
    bool ok = false;
    DesktopTransferQueueRecord record;
    QString local_state_key;
    QString error;
    relay::FetchRelayBundleManifestResult lookup;
};

// Undoes what a successful preparation left on disk: the staging folder with anything named in
// its local state, then the folders it created while they are still empty.
void cleanup_bundle_preparation(const BundleReceivePreparation &preparation)
{
    if (!preparation.ok)
        return;
    const std::optional<QJsonObject> local_state
        = bundle_local_state_from_record(preparation.record, preparation.local_state_key);
    if (!local_state)
        return;
    QJsonObject staging_only = *local_state;
    staging_only.remove(QStringLiteral("directory_ownership"));
    (void)cleanup_empty_bundle_staging(staging_only);
    const QJsonObject ownership = native::relay_directory_ownership(*local_state);
    if (!ownership.isEmpty())
        (void)native::relay_cleanup_directory_destination(ownership, false, nullptr);
}

// The text a failed or unusable look-up ends the attempt with.
QString lookup_failure_text(const relay::FetchRelayBundleManifestResult &lookup)
{
    if (lookup.http_status == 404)
        return QStringLiteral("This batch is unavailable. Ask the sender for its current link.");
    if (lookup.http_status == 401 || lookup.http_status == 403
        || lookup.error_category == relay::RelayErrorCategory::cloudflare_challenge)
        return QStringLiteral("Access to this batch was blocked. Try again or contact support if this continues.");
    if (!lookup.ok && lookup.retryable)
        return kRetriesExhausted;
    return kUnverifiedResponse;
}

// Every file with bytes has exactly its own looked-up child; empty files have none.
bool children_match(const relay::FetchRelayBundleManifestResult &lookup, const relay::RelayBundleManifest &manifest)
{
    QHash<int, const relay::FetchRelayBundleManifestResult::Child *> by_ordinal;
    for (const auto &child : lookup.children) {
        if (child.ordinal < 0 || by_ordinal.contains(child.ordinal))
            return false;
        by_ordinal.insert(child.ordinal, &child);
    }
    qsizetype streamed = 0;
    for (qsizetype i = 0; i < manifest.files.size(); ++i) {
        const relay::RelayBundleManifestFile &file = manifest.files.at(i);
        if (file.size <= 0)
            continue;
        ++streamed;
        const auto *child = by_ordinal.value(static_cast<int>(i), nullptr);
        if (child == nullptr || child->child_transfer_id != file.child_id || child->file_size != file.size)
            return false;
    }
    return streamed == lookup.children.size();
}

// Removes what a failed preparation created, whatever step it failed at.
class PreparationUndo
{
public:
    ~PreparationUndo()
    {
        if (kept_)
            return;
        if (!ownership_.isEmpty())
            (void)native::relay_cleanup_directory_destination(ownership_, false, nullptr);
        if (!staging_.isEmpty())
            QDir().rmdir(staging_);
    }
    void staging(const QString &path) { staging_ = path; }
    void ownership(const QJsonObject &record) { ownership_ = record; }
    void keep() { kept_ = true; }

private:
    QString staging_;
    QJsonObject ownership_;
    bool kept_ = false;
};

BundleReceivePreparation prepare_bundle_receive(const DesktopTransferQueueRecord &record,
    const QString &download_link, const QString &destination_directory, relay::RelayClientConfig config,
    const std::atomic<bool> &stop)
{
    BundleReceivePreparation result;
    result.record = record;
    const auto fail = [&result](const QString &message) {
        result.ok = false;
        result.error = message;
        return result;
    };

    const relay::RelayBundleLink link = relay::parse_relay_bundle_link(download_link, 2);
    const QString destination = existing_folder(destination_directory);
    if (!link_origin_allowed(link, config) || destination.isEmpty())
        return fail(kChooseValidDestination);

    // Anonymous, at the service the link names.
    config.relay_http_base_url = link.origin;
    config.session_cookie.clear();
    config.on_session_cookie_rotated = {};
    {
        relay::RelayHttpClient client(config);
        result.lookup = client.fetch_bundle_manifest(link.job_locator);
    }
    const relay::FetchRelayBundleManifestResult &lookup = result.lookup;
    const QString bundle_id = lookup.bundle_id.trimmed();
    if (!lookup.ok || !canonical_bundle_id(bundle_id) || lookup.transfer_url.isEmpty())
        return fail(lookup_failure_text(lookup));
    // The socket address must belong to the service the link names, or to a relay domain.
    if (!relay::relay_endpoint_allowed(lookup.transfer_url, config, socket_origin(link.origin)))
        return fail(kUnverifiedResponse);

    const std::optional<relay::RelayBundleManifest> manifest
        = relay::relay_bundle_decrypt_linked_manifest(lookup.manifest_ciphertext, link);
    relay::RelayBundleDestinationNamesResult names;
    if (manifest && manifest->version == 1)
        names = relay::relay_bundle_destination_names(*manifest);
    if (!manifest || (manifest->version == 1 && !names.ok))
        return fail(names.error.trimmed().isEmpty() ? kUnverifiedMetadata : names.error);
    if (!children_match(lookup, *manifest))
        return fail(kUnverifiedMetadata);
    const bool folder_bundle = manifest->version == 2;

    PreparationUndo undo;
    const QString staging = QDir(destination).filePath(QStringLiteral(".vorlenfile-relay-%1").arg(bundle_id));
    {
        const QFileInfo existing(staging);
        if (existing.exists() || existing.isSymLink() || !native::detail::posix_create_directory_no_follow(staging))
            return fail(QStringLiteral("Could not create a new Zazuv bundle staging folder."));
    }
    undo.staging(staging);
    {
        const QFileInfo created(staging);
        if (created.isSymLink() || !created.isDir()) {
            QFile::remove(staging);
            undo.staging({});
            return fail(QStringLiteral("Zazuv bundle staging folder is unsafe."));
        }
    }

    relay::RelayBundleSafeState safe_state;
    safe_state.schema_version = folder_bundle ? 2 : 1;
    safe_state.bundle_id = bundle_id;
    safe_state.max_concurrent_relay_streams = std::max(1, lookup.max_concurrent_relay_streams);
    safe_state.direction = relay::RelayTransferDirection::receive;
    safe_state.state = relay::RelayTransferState::queued;

    native::RelayDirectoryDestination tree;
    if (folder_bundle) {
        tree = native::relay_prepare_directory_destination(*manifest, destination, &stop);
        if (!tree.ok)
            return fail(tree.error);
        undo.ownership(tree.record);
        if (tree.file_paths.size() != manifest->files.size())
            return fail(kUnverifiedMetadata);
    }

    // What the chosen folder holds already; a flat bundle's file never takes one of its names.
    QSet<QString> taken;
    if (!folder_bundle) {
        const QStringList entries = QDir(destination).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QString &entry : entries)
            taken.insert(entry.toCaseFolded());
    }
    QSet<QString> chosen;
    QJsonArray local_children;
    for (qsizetype i = 0; i < manifest->files.size(); ++i) {
        const relay::RelayBundleManifestFile &file = manifest->files.at(i);
        QString name = folder_bundle ? QFileInfo(tree.file_paths.at(i)).fileName() : names.names.at(i);
        if (!folder_bundle) {
            const QString base = name;
            for (qint64 n = 2; chosen.contains(name.toCaseFolded()) || taken.contains(name.toCaseFolded())
                 || QFileInfo(QDir(destination).filePath(name)).exists()
                 || QFileInfo(QDir(destination).filePath(name)).isSymLink();
                 ++n) {
                name = bundle_conflict_name(base, n);
                if (name.toUtf8().size() > kMaxNameBytes || !relay::relay_bundle_safe_flat_destination_name(name))
                    return fail(QStringLiteral("A Zazuv bundle destination name is too long."));
            }
        }
        chosen.insert(name.toCaseFolded());
        if (file.size > std::numeric_limits<qint64>::max() - safe_state.total_size)
            return fail(QStringLiteral("Zazuv bundle size is too large."));
        safe_state.total_size += file.size;

        relay::RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(i);
        child.child_id = file.child_id;
        child.size = file.size;
        child.upload_init_accepted = false;
        safe_state.children.append(child);

        local_children.append(QJsonObject{
            {QStringLiteral("child_id"), file.child_id},
            {QStringLiteral("name"), name},
            {QStringLiteral("final_path"),
                folder_bundle ? tree.file_paths.at(i) : QDir(destination).filePath(name)},
            {QStringLiteral("partial_path"), QDir(staging).filePath(file.child_id + QStringLiteral(".part"))},
            {QStringLiteral("commit_marker_path"),
                QDir(staging).filePath(file.child_id + QStringLiteral(".committed"))},
        });
    }
    if (safe_state.total_size < 0)
        return fail(QStringLiteral("Zazuv bundle size is invalid."));

    result.record.display_name = QStringLiteral("%1 files").arg(manifest->files.size());
    result.record.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe_state)}});

    QJsonObject local_state{
        {QStringLiteral("version"), 1},
        {QStringLiteral("bundle_link"), download_link},
        {QStringLiteral("api_base_url"), link.origin.toString(QUrl::FullyEncoded)},
        {QStringLiteral("locator"), link.job_locator},
        {QStringLiteral("job_key"), relay::relay_base64url_encode(link.job_key)},
        {QStringLiteral("transfer_url"), lookup.transfer_url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("staging_path"), staging},
        {QStringLiteral("children"), local_children},
    };
    if (folder_bundle)
        native::relay_set_directory_ownership(&local_state, tree.record);

    const QByteArray key = relay::relay_bundle_generate_local_state_key();
    if (!store_bundle_local_state(&result.record, key, local_state))
        return fail(QStringLiteral("Could not protect Zazuv bundle metadata."));
    result.local_state_key = bundle_local_state_key_text(key);
    if (result.local_state_key.isEmpty())
        return fail(QStringLiteral("Could not protect Zazuv bundle metadata."));
    result.ok = true;
    result.error.clear();
    undo.keep();
    return result;
}

QString lookup_error_code(const relay::FetchRelayBundleManifestResult &lookup)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{1,80}$"));
    return pattern.match(lookup.error).hasMatch() ? lookup.error : QStringLiteral("unspecified");
}

} // namespace

void AgentRelayRuntimeService::Impl::handle_begin_bundle_receive(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    // Both look-ups publish through the same two flags; the running one is left alone.
    if (state.download_metadata_busy || active_bundle_receive_setup) {
        complete(reply, request_id, false);
        return;
    }
    const QJsonObject params = ipc::request_params(request);
    const QString link = params.value(QStringLiteral("download_link")).toString().trimmed();
    const QString destination = params.value(QStringLiteral("destination_directory")).toString().trimmed();
    relay::RelayClientConfig config = relay_config_for_receive();
    if (!link_origin_allowed(relay::parse_relay_bundle_link(link, 2), config) || existing_folder(destination).isEmpty()) {
        state.receive_error = kChooseDestination;
        complete(reply, request_id, false);
        return;
    }

    auto setup = std::make_shared<BundleReceiveSetup>();
    setup->request_id = request_id;
    setup->download_link = link;
    setup->destination_directory = destination;
    setup->correlation_id = new_diagnostic_correlation_id();
    setup->record.queue_id = QStringLiteral("relay:%1").arg(new_identifier());
    setup->record.product = DesktopTransferQueueProduct::relay;
    setup->record.direction = DesktopTransferQueueDirection::receive;
    setup->record.state = DesktopTransferQueueState::queued;
    setup->record.secret_ref = QStringLiteral("vf_relay_bundle_receive:%1").arg(new_identifier());
    setup->config = std::move(config);
    setup->clock = clock ? clock : relay::relay_system_transfer_clock();
    setup->deadline_ms = setup->clock->steady_ms() + bundle_lookup_timeout_ms;
    setup->reply = std::move(reply);

    active_bundle_receive_setup = setup;
    state.receive_error.clear();
    state.download_metadata_busy = true;
    state.download_metadata_retrying = false;
    (void)publish_snapshot();

    if (timer_context != nullptr) {
        const std::weak_ptr<Impl> weak = weak_from_this();
        const std::weak_ptr<BundleReceiveSetup> weak_setup = setup;
        agent_single_shot(bundle_lookup_timeout_ms, timer_context, [weak, weak_setup] {
            const auto self = weak.lock();
            const auto ended = weak_setup.lock();
            if (self && ended && !ended->admission_started)
                self->finish_bundle_receive_setup(ended, false, kRetriesExhausted);
        });
    }
    run_bundle_receive_attempt(setup);
}

void AgentRelayRuntimeService::Impl::run_bundle_receive_attempt(const std::shared_ptr<BundleReceiveSetup> &setup)
{
    if (active_bundle_receive_setup != setup || setup->finished.load())
        return;
    if (setup->expired()) {
        finish_bundle_receive_setup(setup, false, kRetriesExhausted);
        return;
    }
    setup->attempts.fetch_add(1);
    const std::weak_ptr<Impl> weak = weak_from_this();
    const QPointer<QObject> context = timer_context;
    const bool queued = worker_pool != nullptr && worker_pool->enqueue([weak, context, setup] {
        if (setup->finished.load() || setup->expired())
            return;
        relay::RelayClientConfig config = setup->config;
        const qint64 remaining = std::max<qint64>(setup->remaining_ms(), 1);
        config.http_timeout_ms = static_cast<quint32>(std::min<qint64>(remaining, std::max<quint32>(config.http_timeout_ms, 1)));
        QElapsedTimer stopwatch;
        stopwatch.start();
        BundleReceivePreparation preparation;
        try {
            // A quit or a cancel marks the set-up finished, which also ends a long folder preparation.
            preparation = prepare_bundle_receive(
                setup->record, setup->download_link, setup->destination_directory, config, setup->finished);
        } catch (...) {
            preparation = BundleReceivePreparation{};
            preparation.error = kUnverifiedResponse;
        }
        const relay::RelayBundleLink link = relay::parse_relay_bundle_link(setup->download_link, 2);
        VF_LOG_INFO("desktop_relay bundle_lookup_attempt request_fp={} endpoint={} locator_fp={} attempt={} "
                    "elapsed_ms={} http_status={} network_error={} timed_out={} error_code={} ok={}",
            setup->correlation_id, diagnostic_endpoint(link.origin), diagnostic_fingerprint(link.job_locator, 12),
            setup->attempts.load(), stopwatch.elapsed(), preparation.lookup.http_status,
            preparation.lookup.network_error, preparation.lookup.timed_out, lookup_error_code(preparation.lookup),
            preparation.ok);

        QObject *const target = context.data();
        if (weak.expired() || target == nullptr || setup->finished.load()) {
            cleanup_bundle_preparation(preparation);
            return;
        }
        QMetaObject::invokeMethod(target,
            [weak, setup, preparation = std::move(preparation)]() mutable {
                const auto self = weak.lock();
                if (!self || self->active_bundle_receive_setup != setup || setup->finished.load()) {
                    cleanup_bundle_preparation(preparation);
                    return;
                }
                if (setup->expired()) {
                    cleanup_bundle_preparation(preparation);
                    self->finish_bundle_receive_setup(setup, false, kRetriesExhausted);
                    return;
                }
                if (preparation.ok) {
                    setup->admission_started = true;
                    self->state.download_metadata_retrying = false;
                    AgentRelayQueueAdmissionRequest admission;
                    if (self->session_state != nullptr) {
                        admission.state_database_path = self->session_state->state_store_path;
                        admission.state_store_ready = self->session_state->state_store_open;
                        admission.secure_store_service = self->session_state->secure_store_service;
                    }
                    admission.secure_store_timeout_ms = self->secure_store_timeout_ms;
                    admission.record = preparation.record;
                    admission.receive_secret = preparation.local_state_key;
                    admission.open_secure_store = self->admission_secure_store_factory;
                    const std::weak_ptr<Impl> owner = self;
                    const bool handed = self->enqueue_relay_queue_admission(setup->request_id, std::move(admission),
                        [owner, setup, preparation](const QJsonObject &response) {
                            const bool ok = response.value(QStringLiteral("result"))
                                                .toObject()
                                                .value(QStringLiteral("ok"))
                                                .toBool(false);
                            if (!ok)
                                cleanup_bundle_preparation(preparation);
                            if (const auto runtime = owner.lock())
                                runtime->finish_bundle_receive_setup(setup, ok, runtime->state.receive_error);
                        });
                    if (!handed) {
                        cleanup_bundle_preparation(preparation);
                        self->finish_bundle_receive_setup(setup, false, kWorkerUnavailable);
                    }
                    return;
                }
                const relay::FetchRelayBundleManifestResult &lookup = preparation.lookup;
                if (!lookup.ok && lookup.retryable) {
                    const relay::RelayRetryDecision decision = self->bundle_lookup_retry_policy.decide(
                        setup->attempts.load() - 1, relay::RelayErrorCategory::network_error,
                        setup->clock->random_u32());
                    const qint64 delay = std::max<qint64>({decision.delay_ms, lookup.retry_after_ms, 1});
                    if (decision.retry && delay < setup->remaining_ms() && self->timer_context != nullptr) {
                        self->state.download_metadata_retrying = true;
                        (void)self->publish_snapshot();
                        VF_LOG_INFO("desktop_relay bundle_lookup_retry request_fp={} attempt={} delay_ms={}",
                            setup->correlation_id, setup->attempts.load(), delay);
                        agent_single_shot(static_cast<int>(delay), self->timer_context, [weak, setup] {
                            if (const auto runtime = weak.lock())
                                runtime->run_bundle_receive_attempt(setup);
                        });
                        return;
                    }
                }
                self->finish_bundle_receive_setup(setup, false, preparation.error);
            },
            Qt::QueuedConnection);
    });
    if (!queued)
        finish_bundle_receive_setup(setup, false, kWorkerUnavailable);
}

void AgentRelayRuntimeService::Impl::finish_bundle_receive_setup(
    const std::shared_ptr<BundleReceiveSetup> &setup, bool ok, const QString &message)
{
    if (!setup || active_bundle_receive_setup != setup || setup->finished.exchange(true))
        return;
    active_bundle_receive_setup.reset();
    state.download_metadata_busy = false;
    state.download_metadata_retrying = false;
    state.receive_error = message;
    VF_LOG_INFO("desktop_relay bundle_lookup_finished request_fp={} attempts={} ok={}", setup->correlation_id,
        setup->attempts.load(), ok);
    const std::function<void(QJsonObject)> reply = std::exchange(setup->reply, {});
    complete(reply, setup->request_id, ok);
}

} // namespace vorlen::desktop::agent_detail
