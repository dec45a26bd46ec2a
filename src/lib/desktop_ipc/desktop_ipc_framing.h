#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace vorlen::desktop::ipc {

inline constexpr std::uint32_t kMaxJsonFramePayload = 16777216;
// A sealed record adds a 16-byte header and a 16-byte tag to at most 16 MiB of JSON.
inline constexpr std::uint32_t kMaxSealedFramePayload = kMaxJsonFramePayload + 32;
// Before the handshake has checked any MAC a peer is unauthenticated; a hello fits in far less.
inline constexpr std::uint32_t kMaxHandshakeFramePayload = 4096;
inline constexpr int kFrameLengthBytes = 4;

enum class FrameDecodeStatus : int {
    Complete = 0,
    Incomplete = 1,
    Error = 2,
};

struct RawFrameDecodeResult
{
    FrameDecodeStatus status = FrameDecodeStatus::Incomplete;
    QByteArray payload;
    QString error;
};

struct FrameDecodeResult
{
    FrameDecodeStatus status = FrameDecodeStatus::Incomplete;
    QJsonObject object;
    QString error;
};

// The one serialiser of the channel: no white space, members in ascending key order. The
// signed canonical forms depend on both ends producing identical bytes.
[[nodiscard]] QByteArray compact_json(const QJsonObject &object);

[[nodiscard]] QByteArray encode_raw_frame(const QByteArray &payload);
[[nodiscard]] QByteArray encode_frame(const QJsonObject &object);
// Removes at most one frame from the front of buffer. An oversized length prefix empties the
// whole buffer: the stream can no longer be resynchronised.
[[nodiscard]] RawFrameDecodeResult try_take_raw_frame(QByteArray &buffer,
                                                      std::uint32_t max_payload);
[[nodiscard]] FrameDecodeResult try_take_frame(QByteArray &buffer,
                                               std::uint32_t max_payload = kMaxJsonFramePayload);

} // namespace vorlen::desktop::ipc
