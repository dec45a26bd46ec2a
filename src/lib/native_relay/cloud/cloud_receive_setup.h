#pragma once

#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transport_replies.h"
#include "native_relay/files/transfer_file_session.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::native {

// Where a receive's set-up stands; each value is one step or one operation in flight.
enum class CloudReceiveStage : int {
    open = 0,
    opening = 1,
    verify_prefix = 2,
    reading_prefix = 3,
    hash_prefix = 4,
    hashing_prefix = 5,
    size_partial = 6,
    sizing_partial = 7,
    initial_checkpoint = 8,
    receiving = 9,
    closing = 10,
};

using CloudDestinationRecorder = std::function<bool(const CloudCheckpoint &, QString *)>;

// What the open of a receive needs to know.
struct CloudReceiveOpenPlan
{
    QString partial_path;
    QString output_path;
    // Continues an existing file: a restore, or a checkpoint that names one already.
    bool restoring = false;
    std::optional<CloudCheckpoint> checkpoint;
    CloudDestinationRecorder destination_recorder;
};

// Run on the file session's lane: what a receive opens. A fresh receive creates its partial
// file exclusively, and with a checkpoint the file's identity is recorded durably by the
// receipt before it holds a byte; a restore whose partial file is gone opens the placed output
// read-only. Nothing, with the reason, when the path is taken, a link, or its folder cannot be
// made; an existing entry is never touched.
[[nodiscard]] std::optional<TransferFileOpen> cloud_receive_open_target(
    const CloudReceiveOpenPlan &plan, QString *error);

// What the receive knows of its committed progress when the open completes.
struct CloudReceiveCommitted
{
    quint64 segments = 0;
    qint64 bytes = 0;
    qint64 logical_size = 0;
    quint64 frames_per_segment = 0;
};

struct CloudReceiveOpened
{
    QString identity;
    qint64 size = 0;
    // The file opened is the placed output itself.
    bool output_complete = false;
    // The file opened is the one the checkpoint recorded.
    bool partial_bound = false;
    CloudReceiveStage next = CloudReceiveStage::size_partial;
};

// The open's result checked against the checkpoint: the same file, at least as long as what was
// committed, and for a placed output exactly the whole file.
[[nodiscard]] bool cloud_receive_check_opened(const CloudReceiveOpenPlan &plan,
                                              const TransferFileResult &result,
                                              const CloudReceiveCommitted &committed,
                                              CloudReceiveOpened *opened,
                                              cloud_replies::Failure *failure);

// One read of the committed prefix's re-verification: whole segments, or with a payload budget
// chunks of at most 1 MiB streamed into a running digest.
struct CloudPrefixRead
{
    qint64 offset = 0;
    qint64 length = 0;
    // The read ends its segment: the chain takes one step after it.
    bool completes_segment = false;
};

// The next read for segment `segment` with `hashed` of its bytes already digested; nothing, with
// the failure, for a layout that is not there or a chunk of nothing.
[[nodiscard]] std::optional<CloudPrefixRead>
cloud_receive_prefix_read(qint64 logical_size, quint64 frames_per_segment, quint64 segment,
                          qint64 hashed, bool budgeted, cloud_replies::Failure *failure);

// The hash work of one read, on the CPU pool: the chain after the read's segment when it
// completes one (`running` then finished and reset), else `prefix` unchanged. Empty when a
// digest fails. `running` is only used when budgeted.
[[nodiscard]] QString cloud_receive_prefix_hash(const QString &prefix, QByteArrayView chunk,
                                                const CloudPrefixRead &read,
                                                std::shared_ptr<crypto::Digest> *running);

} // namespace vorlen::native
