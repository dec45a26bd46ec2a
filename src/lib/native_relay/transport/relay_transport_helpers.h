#pragma once

#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_types.h"
#include "native_relay/send/relay_source.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::relay::detail {

// The fixed-v1 resume profile cuts a file into frames of 1 MiB; an empty file has one empty
// frame. Every function gives -1 for a size or index that names no position.
inline constexpr qint64 kRelayFixedFrameBytes = qint64(1) << 20;
inline constexpr const char kRelayFixedProfileName[] = "fixed-v1";

QByteArray byte_array_from_u8(const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> u8_vector_from_byte_array(const QByteArray &bytes);
QString base64url_encode(const QByteArray &bytes);

// The receive options of one bundle child; the encryption cursor is the caller's to fill.
RelayDownloadInitOptions bundle_download_options(const StartRelayReceiveRequest &request);

// HKDF-SHA-256 with a zero salt and one 32-byte block; empty on failure.
QByteArray relay_hkdf_sha256_32(const QByteArray &input_key, const QByteArray &info);

qint64 relay_fixed_frame_count(qint64 size);
qint64 relay_fixed_frame_offset(qint64 size, qint64 index);
qint64 relay_fixed_frame_length(qint64 size, qint64 index);

// Tags that only a holder of the content key can make: the profile tag binds an attempt to one
// source file, the checkpoint tag to one stream position. 32 bytes, or empty on failure.
QByteArray relay_fixed_profile_tag(const QByteArray &content_key, const QString &attempt_id,
    qint64 size, qint64 frame_count, const QString &source_identity_json);
QByteArray relay_fixed_checkpoint_tag(const QByteArray &content_key, const QString &attempt_id,
    qint64 offset, qint64 next_frame_index);
// Constant-time comparison of a tag as it came over the wire (lenient base64url).
[[nodiscard]] bool relay_fixed_tag_matches(const QString &text, const QByteArray &expected);

// Copies a finished partial download into its destination in one blocking pass. Neither
// syncs nor renames; a partly written destination is left for the caller to remove.
[[nodiscard]] bool copy_file_contents(
    const QString &source, const QString &destination, QString *error = nullptr);

// The open source is still the file the snapshot recorded: its current identity overlaid with
// what the snapshot knows, checked by the source itself.
bool relay_source_matches_snapshot(
    const native::RelaySource &source, const RelayFileSnapshot &snapshot);

bool relay_close_reason_is_resume_retryable(const QString &reason);
bool relay_close_reason_is_resume_fatal(const QString &reason);
bool relay_close_reason_is_dero_zaru_authorization_failure(const QString &reason);

struct RelayCoordinationClose
{
    qint32 retry_after_ms = 1000;
    std::optional<QUrl> connect_to;
};

// The service's "try again shortly" close. Its `connect_to` is outside input: whoever
// connects there checks it against the URL rule first.
std::optional<RelayCoordinationClose> relay_coordination_close_from_reason(const QString &reason);
bool relay_direct_owner_close_allows_stable_fallback(
    int close_code, const QString &reason, const std::optional<RelayCoordinationClose> &coordination);
// Only an edge challenge or a 429 rate limit, both with an HTTP answer, may be retried.
bool relay_create_session_failure_retry_allowed(const CreateRelaySessionResult &result);

} // namespace vorlen::desktop::relay::detail

namespace vorlen::native {

// The payload timing of one socket attempt, reported once.
struct RelayPayloadTiming
{
    std::int64_t first_ns = -1;
    std::int64_t last_ns = -1;
    std::uint64_t plain_bytes = 0;
    std::uint64_t wire_bytes = 0;
    std::uint64_t pending_plain_bytes = 0;
    std::uint64_t pending_wire_bytes = 0;
    bool reported = false;

    // True when this call wrote the line.
    bool report(const QString &transfer_id, const QString &direction, std::uint64_t attempt,
        bool payload_complete);
    // The report's elapsed time and scope.
    [[nodiscard]] std::int64_t elapsed_ns() const { return last_ns < first_ns ? -1 : last_ns - first_ns; }
    [[nodiscard]] static const char *scope(const QString &direction);
};

} // namespace vorlen::native
