#pragma once

#include "native_relay/cloud/cloud_segment_buffers.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class QNetworkReply;

namespace vorlen::native {

class TransferMemoryReservation;

constexpr int k_cloud_grant_deadline_ms = 30000;
constexpr int k_cloud_payload_deadline_ms = 300000;
constexpr int k_cloud_download_renewal_limit = 10;

// The GET of a grant's object: its If-Match and an unencoded body, nothing of the job's own
// headers, no cookie either way and no redirect followed.
[[nodiscard]] QNetworkRequest cloud_object_get_request(const cloud_replies::DownloadGrant &grant);

// What the object store answered, read from a finished GET.
[[nodiscard]] cloud_replies::ObjectAnswer cloud_object_answer(QNetworkReply *reply, bool complete,
                                                              qint64 body_size);

// The wait before renewal number `renewals` + 1: doubling from `base_ms`, at most 60 s.
[[nodiscard]] int cloud_download_renewal_delay_ms(int renewals, int base_ms = 1000);
// The renewal's log line; it names no transfer, file or URL.
[[nodiscard]] QString cloud_download_retry_line(int renewal, int status, int delay_ms);

// What a payload reply may hold of its body before it is collected.
constexpr qint64 k_cloud_segment_read_buffer = 1048576;

// The buffering of one segment's grant answer or object body: a hard byte limit, one deadline
// for the whole response that progress never extends, and the memory reservation's resident
// bytes following what is held.
class CloudSegmentResponse
{
public:
    explicit CloudSegmentResponse(QObject *context);
    CloudSegmentResponse(const CloudSegmentResponse &) = delete;
    CloudSegmentResponse &operator=(const CloudSegmentResponse &) = delete;

    // Arms collection for `reply`, which becomes the current one. A payload's body is sized for
    // the limit up front, or when its first bytes arrive where it comes from `buffers`; a
    // negative limit takes nothing.
    void begin(QNetworkReply *reply, qint64 limit, int deadline_ms, bool payload,
               std::shared_ptr<TransferMemoryReservation> reservation = {});
    // Collects the rest; false for a reply that is no longer the current one, an overflow or a
    // failed read.
    [[nodiscard]] bool finish(QNetworkReply *reply);
    // Stops the deadline, aborts the reply in flight and lets go of the body.
    void stop();

    QPointer<QNetworkReply> reply;
    QByteArray body;
    // Where a payload's body is taken from, when set.
    std::shared_ptr<CloudSegmentBuffers> buffers;
    qint64 limit = 0;
    bool overflow = false;
    // The largest body buffer held, for the performance record.
    qint64 peak_capacity = 0;

private:
    void collect(QNetworkReply *source);
    void set_resident();

    QObject *context_;
    QTimer deadline_;
    std::shared_ptr<TransferMemoryReservation> reservation_;
    bool take_on_arrival_ = false;
};

} // namespace vorlen::native
