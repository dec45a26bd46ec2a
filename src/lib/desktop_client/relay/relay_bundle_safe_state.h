#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace vorlen::desktop::relay {

// One child of a bundle as kept in the queue payload: nothing secret.
struct RelayBundleChildSafeState
{
    qint32 ordinal = 0;
    QString child_id;
    qint64 size = 0;
    qint64 bytes_transferred = 0;
    QString attempt_id;
    RelayTransferState state = RelayTransferState::queued;
    QString transfer_url;
    qint64 encrypted_staked_chunk_index = 0;
    qint64 encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    std::optional<bool> upload_init_accepted = false;
};

// The non-secret state of a bundle; total_size is always the sum of the children's sizes.
struct RelayBundleSafeState
{
    qint32 schema_version = 1;
    QString bundle_id;
    QString workspace_id;
    qint64 total_size = 0;
    qint32 max_concurrent_relay_streams = 1;
    RelayTransferDirection direction = RelayTransferDirection::send;
    RelayTransferState state = RelayTransferState::queued;
    QList<RelayBundleChildSafeState> children;
};

QJsonObject relay_bundle_safe_state_to_json(const RelayBundleSafeState &state);
// No value unless every rule of the format holds.
std::optional<RelayBundleSafeState> relay_bundle_safe_state_from_json(const QJsonObject &object);
// Children of size 0 complete without a relay session; the others are streamed.
int relay_bundle_stream_child_count(const RelayBundleSafeState &state);

} // namespace vorlen::desktop::relay
