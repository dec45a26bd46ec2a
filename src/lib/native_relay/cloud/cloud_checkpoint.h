#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QFile;

namespace vorlen::native {

enum class CloudCheckpointDirection : qint32 {
    send = 0,
    receive = 1,
};

// The public, durable state of one file of a cloud transfer on either side. The field order is
// part of the checkpoint binding: never reorder.
struct CloudCheckpoint
{
    // 6 marks a background-upload sender, whose progress lives in its staging records.
    qint32 checkpoint_version = 5;
    CloudCheckpointDirection direction = CloudCheckpointDirection::send;
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString source_identity;
    QString partial_path;
    QString output_path;
    QString secret_ref;
    QString recipient_destination_identity;
    quint64 generation = 0;
    quint64 attempt = 0;
    quint64 frames_per_segment = 0;
    quint64 file_ordinal = 0;
    quint64 next_committed_segment = 0;
    qint64 logical_size = -1;
    qint64 server_availability_cursor = 0;
    QString commitment_chain;
    QString recipient_prefix_sha512;
    QUrl api_origin;
    QUrl edge_origin;
};

// The absolute, cleaned form of a path (no ".", "..", doubled or trailing separators); empty
// for an empty path. A path is canonical when it equals this form.
[[nodiscard]] QString cloud_checkpoint_canonical_path(const QString &path);
// A non-nil UUID in its lower-case, hyphenated form without braces.
[[nodiscard]] bool cloud_checkpoint_canonical_uuid(const QString &text);
// An origin on https, or on http at 127.0.0.1 or [::1]; no path beyond "/", no user, query or
// fragment. The loopback form is only used where the configuration allows it.
[[nodiscard]] bool cloud_checkpoint_origin_is_valid(const QUrl &origin);
// False with "Cloud checkpoint is invalid." when any field is malformed.
[[nodiscard]] bool cloud_checkpoint_is_valid(const CloudCheckpoint &checkpoint, QString *error);

// 64 "0": the chain of a file before its first segment.
[[nodiscard]] QString cloud_checkpoint_initial_commitment(const CloudCheckpoint &checkpoint = {});
// The chain after one more segment, as 64 lower-case hex characters; empty on bad input, which
// callers treat as an integrity failure and never store.
[[nodiscard]] QString cloud_checkpoint_next_commitment_digest(const QByteArray &key,
                                                              const QString &previous,
                                                              quint64 file_ordinal,
                                                              quint64 segment_index,
                                                              const QByteArray &segment_sha512_hex);
// One step of the download-prefix chain over a segment's 64-byte plaintext SHA-512.
[[nodiscard]] QString cloud_checkpoint_prefix_step_digest(const QString &previous,
                                                          const QByteArray &segment_sha512);
// Re-reads the first `segment_count` segments of an open file and returns their prefix chain;
// nothing, with the reason in `error`, when the file is short, unreadable or `interrupted`.
[[nodiscard]] std::optional<QString>
cloud_checkpoint_prefix_digest(QFile &file, qint64 logical_size, quint64 frames_per_segment,
                               quint64 segment_count, QString *error,
                               const std::function<bool()> &interrupted = {});
// The same chain with the segments hashed on up to `workers` threads, each reading its own
// segments by offset, runs of them side by side (below); the steps are then applied in index
// order, so the value and the first failing segment's reason are those of the straight read.
// The file's position is not used.
[[nodiscard]] std::optional<QString>
cloud_checkpoint_prefix_digest_parallel(QFile &file, qint64 logical_size,
                                        quint64 frames_per_segment, quint64 segment_count,
                                        int workers, QString *error);

// What one worker of the parallel re-read takes at a time, given each segment's plaintext size
// in order: a run of segments of one size hashed side by side where the processor has vector
// lanes for it (at least Sha512Lanes::kVectorFromLanes, at most kMaxLanes), else one segment.
struct CloudPrefixHashRun
{
    std::size_t first = 0;
    int count = 1;
};
[[nodiscard]] std::vector<CloudPrefixHashRun>
cloud_checkpoint_prefix_hash_runs(const std::vector<quint64> &segment_sizes);

} // namespace vorlen::native
