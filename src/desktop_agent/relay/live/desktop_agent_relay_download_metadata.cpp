/*
 * Looks up what a download link offers before a receive starts and answers the window with a
 * snapshot that carries the result. A Cloud link is previewed within the request itself, while a
 * live link goes to the receive client, whose callback is posted back to the event loop of
 * timer_context. Each lookup takes the next download_metadata_generation, and a result is written
 * to the state only while its number is still the latest. A live lookup is held by the client's
 * callback alone; the runtime keeps weak references so it can abandon those still pending.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <atomic>
#include <utility>

namespace vorlen::desktop::agent_detail {

// The reply of one live lookup. A lookup that is dropped before it reports (a sign-out, or a
// region change that rebuilds its transport) still gets its `ok` false answer, so the window
// never waits for one that cannot come; a lookup whose runtime is gone gets none.
struct AgentRelayRuntimeService::Impl::PendingDownloadMetadata
{
    // Weak, so a pending lookup does not keep the runtime alive.
    std::weak_ptr<Impl> runtime;
    QPointer<QObject> context;
    QString request_id;
    qint64 generation = 0;
    std::function<void(QJsonObject)> reply;
    // Shared by the normal answer and the abandon path; whichever exchanges it to true first sends
    // the reply, and the other does nothing.
    std::atomic<bool> answered{false};

    // True for the one caller that may answer.
    bool claim() { return !answered.exchange(true); }

    // Posts the failure instead of replying in place, because this may run inside the destructor
    // or while the client drops its callbacks. The lambda copies the members it needs, since this
    // object may be gone by the time the event loop runs it.
    void abandon()
    {
        QObject *const target = context.data();
        if (!claim() || !reply || target == nullptr)
            return;
        QMetaObject::invokeMethod(target,
            [runtime = runtime, request_id = request_id, reply = reply] {
                if (const auto self = runtime.lock())
                    self->complete(reply, request_id, false);
            },
            Qt::QueuedConnection);
    }

    ~PendingDownloadMetadata() { abandon(); }
};

// Empties the list, then abandons each lookup that still exists. Neither the busy flag nor the
// generation is changed here.
void AgentRelayRuntimeService::Impl::abandon_download_metadata_lookups()
{
    for (const std::weak_ptr<PendingDownloadMetadata> &weak : std::exchange(download_metadata_lookups, {})) {
        if (const auto pending = weak.lock())
            pending->abandon();
    }
}

void AgentRelayRuntimeService::Impl::answer_download_metadata(const std::function<void(QJsonObject)> &reply,
    const QString &request_id, bool ok, const QJsonObject &metadata)
{
    // Publishes the snapshot even when there is no reply. The result object is a copy, so it has
    // to be put back into the response after the metadata is added.
    QJsonObject response = snapshot_response(request_id, ok, publish_snapshot());
    QJsonObject result = response.value(QStringLiteral("result")).toObject();
    result.insert(QStringLiteral("download_metadata"), metadata);
    response.insert(QStringLiteral("result"), result);
    if (reply)
        reply(response);
}

void AgentRelayRuntimeService::Impl::handle_fetch_download_metadata(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    if (active_bundle_receive_setup) {
        complete(reply, request_id, false);
        return;
    }
    const QJsonObject params = ipc::request_params(request);
    const QString link = params.value(QStringLiteral("download_link")).toString().trimmed();
    // Refuses before a lookup begins, so it leaves the generation and the busy flag alone and an
    // earlier lookup still in flight stays the current one.
    const auto early_failure = [&](const QString &message) {
        state.receive_error = message;
        answer_download_metadata(reply, request_id, false,
            QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}});
    };

    if (relay_link_is_cloud(link)) {
        state.download_metadata_busy = true;
        const qint64 generation = ++download_metadata_generation;
        const QString password = params.value(QStringLiteral("password")).toString();
        QString message;
        QString error_code;
        std::optional<native::CloudRecipientPreview> preview;
        // Without a coordinator the preview stays empty and the answer below carries the fallback
        // message. The expected address is the link without its fragment.
        if (cloud_coordinator) {
            const QUrl url(link);
            QUrl expected = url;
            expected.setFragment(QString());
            preview = cloud_coordinator->preview_recipient(url, expected, password, &message, &error_code);
        }
        // A newer lookup, or a cleared runtime, answers for this one.
        if (generation != download_metadata_generation) {
            complete(reply, request_id, false);
            return;
        }
        state.download_metadata_busy = false;
        state.receive_error
            = preview ? QString() : fallback_error(message, QStringLiteral("Could not verify the Cloud link."));
        // Sent for success and failure alike; password_required tells the window to ask for a
        // password rather than show a plain error.
        QJsonObject cloud{{QStringLiteral("ok"), preview.has_value()},
            {QStringLiteral("requires_directory"), true},
            {QStringLiteral("password_required"), error_code == QLatin1String("cloud_transfer_password_required")},
            {QStringLiteral("error_code"), preview ? QString() : error_code},
            {QStringLiteral("error"), state.receive_error}};
        if (preview)
            cloud.insert(QStringLiteral("transfer_id"), preview->transfer_id);
        answer_download_metadata(reply, request_id, preview.has_value(), cloud);
        return;
    }
    if (link.isEmpty())
        return early_failure(QStringLiteral("Paste a Zazuv download link first."));
    if (!ensure_relay_runtime(receive_runtime, relay_config_for_receive()) || !receive_runtime.client)
        return early_failure(fallback_error(state.error, QStringLiteral("Zazuv endpoint is not configured.")));

    state.download_metadata_busy = true;
    auto pending = std::make_shared<PendingDownloadMetadata>();
    pending->runtime = weak_from_this();
    pending->context = timer_context;
    pending->request_id = request_id;
    // Makes any earlier lookup stale. With lookup 4 in flight, this one becomes 5; when 4 reports
    // it gets a false answer and the busy flag stays set for 5.
    pending->generation = ++download_metadata_generation;
    pending->reply = std::move(reply);
    // Drops references to finished lookups, so the list does not grow with each request.
    std::erase_if(download_metadata_lookups, [](const auto &weak) { return weak.expired(); });
    download_metadata_lookups.push_back(pending);
    relay::StartRelayDownloadMetadataRequest lookup;
    lookup.download_link = link;
    // The callback owns the pending record, so a client that discards it without calling it
    // triggers the destructor's false answer.
    receive_runtime.client->fetch_download_metadata(lookup, [pending](relay::RelayDownloadMetadata metadata) {
        QObject *const target = pending->context.data();
        if (target == nullptr)
            return;
        QMetaObject::invokeMethod(target,
            [pending, metadata = std::move(metadata)] {
                // Claimed on delivery, not when the client reports, so an abandon that comes in
                // between still wins and the metadata is discarded.
                if (!pending->claim())
                    return;
                if (const auto self = pending->runtime.lock())
                    self->finish_download_metadata(pending->reply, pending->request_id, pending->generation, metadata);
            },
            Qt::QueuedConnection);
    });
}

void AgentRelayRuntimeService::Impl::finish_download_metadata(const std::function<void(QJsonObject)> &reply,
    const QString &request_id, qint64 generation, const relay::RelayDownloadMetadata &metadata)
{
    // A stale result must not touch the busy flag or the error, which now belong to a newer
    // generation.
    if (generation != download_metadata_generation) {
        complete(reply, request_id, false);
        return;
    }
    state.download_metadata_busy = false;
    if (!metadata.ok)
        state.receive_error
            = fallback_error(metadata.error, QStringLiteral("Could not read the Zazuv download filename."));
    else
        state.receive_error.clear();
    // The reply carries the client's own error text, while the state holds the version with a
    // fallback.
    answer_download_metadata(reply, request_id, metadata.ok,
        QJsonObject{{QStringLiteral("ok"), metadata.ok}, {QStringLiteral("file_name"), metadata.file_name},
            {QStringLiteral("file_size"), metadata.file_size},
            {QStringLiteral("transfer_id"), metadata.transfer_id},
            {QStringLiteral("transfer_url"), metadata.transfer_url.toString(QUrl::FullyEncoded)},
            {QStringLiteral("plan_entitlement"), metadata.plan_entitlement},
            {QStringLiteral("error"), metadata.error}});
}

} // namespace vorlen::desktop::agent_detail
