#pragma once

// The protected notes a cloud sender keeps on what it has staged: one progress record per file
// and one record per staged segment, each sealed into one line of text ("vf-cloud-staging-v1:")
// bound to its file's upload attempt, its kind and its segment, so it opens only where it was
// written. The caller hands in the 32-byte key.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace vorlen::native {

struct CloudCheckpoint;

struct CloudUploadStagingIdentity
{
    QString transfer_id;
    QString file_id;
    QString owner_identity;
    QString source_identity;
    quint64 generation = 0;
    quint64 attempt = 0;
    quint64 frames_per_segment = 0;
    quint64 file_ordinal = 0;
    qint64 logical_size = 0;
};

struct CloudUploadStagingSegment
{
    CloudUploadStagingIdentity identity;
    quint64 segment = 0;
    // The staged segment's SHA-512 as 128 lower-case hex characters.
    QByteArray sha512;
};

struct CloudUploadStagingProgress
{
    CloudUploadStagingIdentity identity;
    quint64 next_staged_segment = 0;
    QString commitment_chain;
};

inline constexpr qsizetype kCloudUploadStagingTextLimit = 32768;

// The nine fields of the same names, unchecked.
[[nodiscard]] CloudUploadStagingIdentity cloud_upload_staging_identity(const CloudCheckpoint &checkpoint);
[[nodiscard]] bool cloud_upload_staging_identity_matches(const CloudUploadStagingIdentity &a,
                                                         const CloudUploadStagingIdentity &b);
// A null string for an invalid record, a key other than 32 bytes or a cipher failure.
[[nodiscard]] QString cloud_upload_staging_segment_text(const CloudUploadStagingSegment &segment,
                                                        const QByteArray &key);
// Every failure of the text, key or authentication reads "Cloud staging recovery could not be
// authenticated."; a record that authenticates but breaks its rules is refused with an empty
// error; an invalid expected identity leaves `error` alone.
[[nodiscard]] std::optional<CloudUploadStagingSegment>
cloud_upload_staging_segment(const QString &text, const QByteArray &key,
                             const CloudUploadStagingIdentity &identity, quint64 segment,
                             QString *error);
[[nodiscard]] QString cloud_upload_staging_progress_text(const CloudUploadStagingProgress &progress,
                                                         const QByteArray &key);
[[nodiscard]] std::optional<CloudUploadStagingProgress>
cloud_upload_staging_progress(const QString &text, const QByteArray &key,
                              const CloudUploadStagingIdentity &identity, QString *error);
[[nodiscard]] bool cloud_upload_staging_progress_is_valid(const CloudUploadStagingProgress &progress);

} // namespace vorlen::native
