#pragma once

#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/relay/relay_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace vorlen::native {

struct RelayBundleDeliveryState
{
    bool ok = false;
    desktop::relay::RelayBundleSafeState state; // the reconciled copy
    QStringList requeued_child_ids; // in the order of the delivery statuses
    QString error;
};

struct RelayBundleRefreshState
{
    bool ok = false;
    desktop::relay::RelayBundleSafeState state; // the reconciled copy
    QJsonObject refresh; // "sessions", "transfer_url", "relay_vertical"
    QString error;
};

// Pure transformations of a bundle's safe state: the runtime persists and acts on what they
// return. The input is never changed; child ids compare as exact texts.
class RelayBundleRuntimeState
{
public:
    RelayBundleRuntimeState() = delete;

    // The parent bundle id of a queue record payload, or empty when it cannot be told.
    [[nodiscard]] static QString canonical_parent_id(const QJsonObject &payload);
    [[nodiscard]] static bool refresh_parent_matches(
        const QJsonObject &payload, const QString &first_id, const QString &second_id);
    // now: seconds since the epoch; a session within 60 seconds of its expiry needs renewing.
    [[nodiscard]] static bool sessions_need_refresh(
        const desktop::relay::RelayBundleSafeState &state, const QJsonArray &sessions, qint64 now);
    [[nodiscard]] static std::optional<desktop::relay::RelayBundleSafeState> with_child_resume(
        const desktop::relay::RelayBundleSafeState &state, const QString &child_id,
        const desktop::relay::RelayResumeMetadata &resume);
    [[nodiscard]] static std::optional<desktop::relay::RelayBundleSafeState> with_child_snapshot(
        const desktop::relay::RelayBundleSafeState &state, const QString &child_id,
        const desktop::relay::RelayTransferSnapshot &snapshot);
    [[nodiscard]] static desktop::relay::RelayBundleSafeState queue_paused_children(
        desktop::relay::RelayBundleSafeState state);
    [[nodiscard]] static RelayBundleRefreshState reconcile_refresh(
        const desktop::relay::RelayBundleSafeState &state,
        const desktop::relay::CreateRelayBundleResult &refresh_result, qint64 now);
    [[nodiscard]] static RelayBundleDeliveryState reconcile_delivery(
        const desktop::relay::RelayBundleSafeState &state,
        const desktop::relay::RelayBundleOperationResult &finalize_result);
};

} // namespace vorlen::native
