#pragma once

// valid_admission_mode is the library's; its readers include it through this header.
#include "native_relay/cloud/cloud_transfer_policy.h"

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_context.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace vorlen::native {
class NativeSecureStore;
}

// The public half of one cloud-backed file as the relay queue keeps it in a record's payload,
// and the rules that decide whether a cloud record may leave the queue.
namespace vorlen::desktop_agent {

struct CloudRelayQueueEnvelope
{
    qint32 checkpoint_version = 5;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    // Kept at the payload's top level, not inside "cloud".
    QString funding;
    QString secret_ref;
    QString source_identity;
    QString partial_path;
    QString output_path;
    qint64 logical_size = -1;
    qint64 generation = 0;
    qint64 attempt = 0;
    qint64 frames_per_segment = 0;
    qint64 file_ordinal = 0;
    qint64 next_committed_segment = 0;
    qint64 server_availability_cursor = 0;
    QString commitment_chain;
    QString recipient_prefix_sha512;
    QString recipient_destination_identity;
    // Never stored: the reader's caller knows which side it is on.
    native::CloudCheckpointDirection direction = native::CloudCheckpointDirection::send;
    QUrl api_origin;
    QUrl edge_origin;

    friend bool operator==(const CloudRelayQueueEnvelope &, const CloudRelayQueueEnvelope &) = default;
};

class CloudRelayQueueAdapter
{
public:
    using Record = desktop::DesktopTransferQueueRecord;
    using Publish = std::function<bool(const native::CloudCheckpoint &, QString *)>;

    CloudRelayQueueAdapter() = delete;

    // "transport_mode" is exactly "cloud_backed".
    [[nodiscard]] static bool is_cloud_backed(const QJsonObject &payload);
    // A cloud sender parent ("cloud_parent_draft") or recipient parent
    // ("cloud_recipient_parent"): never launched itself.
    [[nodiscard]] static bool is_cloud_aggregate_parent(const QJsonObject &payload);

    // Nothing, with the error untouched, for a live record. `allow_local_http` lets origins on
    // http at the loopback literals through, as the local service needs.
    [[nodiscard]] static std::optional<CloudRelayQueueEnvelope>
    envelope_from_payload(const QJsonObject &payload, native::CloudCheckpointDirection direction,
                          QString *error = nullptr, bool allow_local_http = false);
    // Exactly "transport_mode", "funding" and "cloud"; the caller merges them into the payload.
    [[nodiscard]] static QJsonObject public_payload(const CloudRelayQueueEnvelope &envelope);
    [[nodiscard]] static std::optional<native::CloudCheckpoint>
    checkpoint(const CloudRelayQueueEnvelope &envelope, QString *error = nullptr);
    [[nodiscard]] static std::optional<CloudRelayQueueEnvelope>
    with_checkpoint(CloudRelayQueueEnvelope envelope, const native::CloudCheckpoint &newer,
                    QString *error = nullptr);
    [[nodiscard]] static bool secret_matches(const CloudRelayQueueEnvelope &envelope,
                                             const native::CloudCheckpointSecret &secret,
                                             QString *error = nullptr);
    [[nodiscard]] static std::optional<native::CloudTransferContext>
    context(const CloudRelayQueueEnvelope &envelope, const native::CloudCheckpointSecret &secret,
            QString session_cookie, QString *error = nullptr);
    [[nodiscard]] static bool persist_initial(native::NativeSecureStore &secure_store,
                                              const CloudRelayQueueEnvelope &envelope,
                                              const native::CloudCheckpointSecret &secret,
                                              const Publish &publish, QString *error = nullptr);

    [[nodiscard]] static bool valid_origin(const QUrl &url, bool allow_local_http = false);
    [[nodiscard]] static bool valid_funding(const QString &funding,
                                            native::CloudCheckpointDirection direction);

    // Whether cloud protocol work still depends on the record, so a clear must keep it.
    [[nodiscard]] static bool requires_protocol_state(const Record &record,
                                                      const QList<Record> &records);
    // An admitted sender parent draft survives a clear as link history.
    [[nodiscard]] static std::optional<Record> retained_link_history(const Record &record,
                                                                     const QList<Record> &records);
    // The form a record keeps after a clear of activity, or nothing when it may go.
    [[nodiscard]] static std::optional<Record>
    retained_cleared_activity(const Record &record, const QList<Record> &records);
    [[nodiscard]] static bool can_clear_failed_sender_activity(const Record &record,
                                                               const QList<Record> &records);
};

} // namespace vorlen::desktop_agent
