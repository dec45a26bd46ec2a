#pragma once

// The client side of the cloud transfer protocol: the link a recipient opens, the key schedule
// and commitment chain derived from its job key, the sealed transfer descriptor and final
// manifest, and the segments of relay frames a file is stored as. Every function is pure and
// reentrant; a refusal is an empty or invalid result without a message, and callers word it.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>
#include <span>

namespace vorlen::native::cloud_transfer {

inline constexpr quint64 kFrameBytes = 1048576;
inline constexpr quint64 kMaxFileBytes = quint64(1) << 52;
inline constexpr quint64 kMaxCounter = (quint64(1) << 53) - 1;
inline constexpr int kJobKeyBytes = 32;
inline constexpr int kLocatorBytes = 16;
inline constexpr int kLocatorCharacters = 22;
inline constexpr int kSealNonceBytes = 24;
inline constexpr int kSealOverheadBytes = 40;
inline constexpr qsizetype kMaxDocumentBytes = 1048576;
inline constexpr int kMaxDescriptorFiles = 6000;

struct CloudLink
{
    bool valid = false;
    int version = 1;
    // The "j" text as written: the descriptor and final manifest are bound to it.
    QString locator;
    QByteArray job_key;
};

// One segment of one upload attempt of one file.
struct SegmentIdentity
{
    QString transfer_id;
    QString file_id;
    quint64 generation = 0;
    quint64 segment_index = 0;
    quint64 attempt = 0;
};

struct SegmentGeometry
{
    quint64 frame_count = 0;
    quint64 segment_count = 0;
    quint64 frames_per_segment = 0;
};

struct SegmentLayout
{
    quint64 first_frame = 0;
    quint64 frame_count = 0;
    quint64 plaintext_offset = 0;
    quint64 plaintext_size = 0;
    quint64 ciphertext_size = 0;
};

// `allow_loopback_http` also accepts "http" on 127.0.0.1 or [::1] (any port), for the local
// service; never on a host name.
[[nodiscard]] CloudLink parse_cloud_link(const QUrl &link, const QUrl &base, int highest_version,
                                         bool allow_loopback_http = false);
[[nodiscard]] QByteArray sha512_digest(QByteArrayView bytes);
[[nodiscard]] std::optional<SegmentGeometry> segment_geometry(quint64 size,
                                                              quint64 frames_per_segment);
// 32 bytes, or empty for a bad job key or identity.
[[nodiscard]] QByteArray derive_segment_key(const QByteArray &job_key,
                                            const SegmentIdentity &identity);
[[nodiscard]] QByteArray recipient_capability(const QByteArray &job_key,
                                              const QString &transfer_id);
// One keyed step of a file's commitment chain; an empty `previous` stands for 32 zero bytes.
[[nodiscard]] QByteArray commitment_step(const QByteArray &key, const QByteArray &previous,
                                         quint64 file_ordinal, quint64 segment_index,
                                         const QByteArray &segment_sha512_hex);

[[nodiscard]] std::optional<QJsonObject> validate_descriptor(const QJsonObject &descriptor);
[[nodiscard]] QByteArray encrypt_descriptor(const QJsonObject &descriptor,
                                            const QByteArray &job_key, const QString &locator,
                                            const QByteArray &nonce);
[[nodiscard]] std::optional<QJsonObject> decrypt_descriptor(const QByteArray &sealed,
                                                            const QByteArray &job_key,
                                                            const QString &locator,
                                                            int highest_version);
// Opens only a descriptor of exactly the link's version.
[[nodiscard]] std::optional<QJsonObject> decrypt_linked_descriptor(const QByteArray &sealed,
                                                                   const CloudLink &link);

[[nodiscard]] std::optional<QJsonObject> validate_final_manifest(const QJsonObject &manifest,
                                                                 const QJsonObject &descriptor);
[[nodiscard]] QByteArray encrypt_final_manifest(const QJsonObject &manifest,
                                                const QJsonObject &descriptor,
                                                const QByteArray &job_key, const QString &locator,
                                                const QByteArray &nonce);
[[nodiscard]] std::optional<QJsonObject> decrypt_final_manifest(const QByteArray &sealed,
                                                                const QJsonObject &descriptor,
                                                                const QByteArray &job_key,
                                                                const QString &locator);

[[nodiscard]] std::optional<SegmentLayout> segment_layout(quint64 size,
                                                          quint64 frames_per_segment,
                                                          quint64 segment_index);
// Where frame `frame` (counted within the segment) of a run's ciphertext keeps its plaintext
// while it is sealed in place: after the room of its header.
[[nodiscard]] constexpr quint64 in_place_plaintext_offset(quint64 frame)
{
    return frame * (kFrameBytes + 28) + 12;
}
// Seals the run of `frame_count` frames from `first_frame` whose plaintext already sits in
// `ciphertext`, each frame's at `in_place_plaintext_offset`: a segment read straight into the
// buffer that goes out needs no plaintext buffer of its own. The bytes are exactly those of
// `encrypt_segment_frames_into`. `ciphertext` must have exactly the run's ciphertext size.
[[nodiscard]] bool seal_segment_frames_in_place(const QByteArray &job_key,
                                                const SegmentIdentity &identity, quint64 size,
                                                quint64 frames_per_segment, quint64 first_frame,
                                                quint64 frame_count, std::span<char> ciphertext);
// One segment of a group opened together: its identity and its whole ciphertext in, and, once
// every one of its frames opened, both digests out (64 raw bytes each).
struct SegmentOpening
{
    SegmentIdentity identity;
    std::span<char> segment;
    bool opened = false;
    QByteArray ciphertext_sha512;
    QByteArray plaintext_sha512;
};
// The most segments `open_segments_in_place` takes at once.
inline constexpr int kMaxSegmentsOpenedTogether = 8;
// Opens whole segments of one layout in place, frame by frame in order, up to
// kMaxSegmentsOpenedTogether of them at once: each frame's ciphertext goes into its segment's
// ciphertext digest before it opens and its plaintext into the plaintext digest after, while
// both are still in cache, and the plaintext is left packed at the start of its segment (frame
// k's at k * kFrameBytes), the rest of it undefined. The digests of a group are taken side by
// side where the processor allows. Every segment must have exactly its ciphertext size, and all
// of them the one layout (segments of one plaintext size); otherwise none opens. A segment that
// fails marks only itself; the caller trusts nothing of any until its ciphertext digest was
// compared, and discards the partial content of one not opened. False when none opened.
[[nodiscard]] bool open_segments_in_place(const QByteArray &job_key, quint64 size,
                                          quint64 frames_per_segment,
                                          std::span<SegmentOpening> segments);
// The run of `frame_count` frames from `first_frame` (counted within the segment) of the
// identity's segment. Buffers must have exactly the run's sizes and must not overlap; on
// false the output holds partial content the caller discards.
[[nodiscard]] bool encrypt_segment_frames_into(const QByteArray &job_key,
                                               const SegmentIdentity &identity, quint64 size,
                                               quint64 frames_per_segment, quint64 first_frame,
                                               quint64 frame_count, QByteArrayView plaintext,
                                               std::span<char> ciphertext);
[[nodiscard]] bool decrypt_segment_frames_into(const QByteArray &job_key,
                                               const SegmentIdentity &identity, quint64 size,
                                               quint64 frames_per_segment, quint64 first_frame,
                                               quint64 frame_count, QByteArrayView ciphertext,
                                               std::span<char> plaintext);
[[nodiscard]] std::optional<QByteArray> decrypt_segment_frames(const QByteArray &job_key,
                                                               const SegmentIdentity &identity,
                                                               quint64 size,
                                                               quint64 frames_per_segment,
                                                               quint64 first_frame,
                                                               quint64 frame_count,
                                                               QByteArrayView ciphertext);

} // namespace vorlen::native::cloud_transfer
