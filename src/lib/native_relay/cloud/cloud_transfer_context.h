#pragma once

// Everything one job of the cloud transport needs about one file in one direction. The
// coordinator fills it, the relay side completes it, the transport takes a copy per start.

#include "desktop_client/relay/relay_types.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::native {

class CloudTransferResourceBudget;
class TransferResources;

struct CloudTransferContext
{
    desktop::relay::RelayTransferDirection direction = desktop::relay::RelayTransferDirection::send;
    // When set, segment payloads are admitted through it and the job starts as preparing.
    std::shared_ptr<CloudTransferResourceBudget> payload_budget;
    // Send only: the staged ("background_v1") upload, with its records kept through 5 to 7.
    bool background_upload = false;
    bool source_open_flag = false;
    std::function<std::optional<CloudUploadStagingSegment>(quint64 segment, QString *error)>
        load_staged_segment;
    std::function<bool(const CloudUploadStagingSegment &, QString *error)> save_staged_segment;
    std::function<bool(const CloudUploadStagingProgress &, QString *error)> save_staging_progress;
    QString transfer_id;
    QString file_id;
    quint64 generation = 0;
    quint64 attempt = 0;
    quint64 frames_per_segment = 0;
    quint64 file_ordinal = 0;
    qint64 logical_size = -1;
    QUrl api_origin;
    QUrl edge_origin;
    QByteArray job_key;
    QString owner_identity;
    QString session_cookie;
    std::function<void(const QString &)> session_cookie_changed;
    // The receiving side's bearer.
    QString receive_session_token;
    std::optional<CloudCheckpoint> checkpoint;
    // Tests only: enables the deadline, retry and clock overrides below.
    bool diagnostic_overrides = false;
    qint32 response_deadline_ms = 0;
    qint32 payload_deadline_ms = 0;
    qint32 upload_retry_base_ms = 0;
    std::function<void(int delay_ms, std::function<void()>)> upload_retry_scheduler;
    qint32 download_retry_base_ms = 0;
    std::function<void(int delay_ms, std::function<void()>)> download_retry_scheduler;
    std::function<qint64()> clock_seconds;
    std::shared_ptr<TransferResources> resources;
    std::function<bool(const CloudCheckpoint &, QString *)> destination_recorder;
    // The configuration's local-service switch: plain http on the loopback address only.
    bool allow_loopback_http = false;
};

} // namespace vorlen::native
