#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_sync_snapshot_reader.h"

#include <QNetworkRequest>
#include <QUrlQuery>

namespace vorlen::desktop::vault {

namespace {

const QString kSnapshotFailure = QStringLiteral("Could not load Vault sync snapshot.");

} // namespace

VaultSyncSnapshotResult VaultClient::sync_snapshot(const QString &vault_id,
                                                   const QString &scope_object_id,
                                                   std::shared_ptr<std::atomic_bool> cancel,
                                                   VaultSyncEnvelopeSink *envelope_sink)
{
    VaultSyncSnapshotResult result;
    QUrl url = request_url(
        QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("snapshot_protocol_version"), QStringLiteral("2"));
    query.addQueryItem(QStringLiteral("tombstone_protocol_version"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("sync_mutation_protocol_version"), QStringLiteral("2"));
    const QString scope = scope_object_id.trimmed();
    if (!scope.isEmpty())
        query.addQueryItem(QStringLiteral("scope_object_id"),
                           QString::fromLatin1(QUrl::toPercentEncoding(scope)));
    url.setQuery(query);

    // A success's body (up to 128 MiB) is read into the records while it arrives, so neither
    // its text nor a document of it is ever held whole.
    VaultSyncSnapshotReader reader(vault_id, scope_object_id, 0, envelope_sink);
    VaultDirectOptions options;
    options.no_cache = true;
    options.cancel = std::move(cancel);
    options.body_limit = kVaultSyncSnapshotBodyLimit;
    options.sink = &reader;
    VaultReplyParts reply
        = direct_request(QStringLiteral("sync_snapshot"), "GET", url, nullptr, options);
    const bool transport_failure = reply.network_error != 0 && reply.http_status == 0;
    if (!transport_failure && reply.http_status >= 200 && reply.http_status <= 299) {
        // Every failure of a success reply, whatever its body, is this one sentence with no
        // service code: what the failure classification gives a 2xx reply.
        result.http_status = reply.http_status;
        if (!reply.streamed)
            reader.append(reply.body);
        if ((!reply.streamed || reply.sink_complete) && reader.finish(result)) {
            result.ok = true;
            return result;
        }
        if (envelope_sink)
            envelope_sink->clear();
        result.error = kSnapshotFailure;
        return result;
    }
    if (envelope_sink)
        envelope_sink->clear();
    (void)compose_direct_reply(result, reply, VaultReplyShape::object, kSnapshotFailure, nullptr,
                               nullptr);
    result.ok = false;
    return result;
}

} // namespace vorlen::desktop::vault
