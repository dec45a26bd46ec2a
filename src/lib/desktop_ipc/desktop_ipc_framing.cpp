/*
 * Splits a byte stream into messages by putting a 4-byte big-endian length before each payload.
 * The encoders build one frame from bytes or a JSON object; the decoders take one frame from the
 * front of a caller-owned buffer that collects socket data. Call a decoder again after each
 * Complete, since one read may bring several frames.
 */
#include "desktop_ipc/desktop_ipc_framing.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <QtEndian>

namespace vorlen::desktop::ipc {

QByteArray compact_json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray encode_raw_frame(const QByteArray &payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + kFrameLengthBytes);
    char length[kFrameLengthBytes];
    // A 300-byte payload is preceded by 00 00 01 2C; the length doesn't count its own four bytes.
    qToBigEndian(static_cast<quint32>(payload.size()), length);
    frame.append(length, kFrameLengthBytes);
    frame.append(payload);
    return frame;
}

QByteArray encode_frame(const QJsonObject &object)
{
    return encode_raw_frame(compact_json(object));
}

RawFrameDecodeResult try_take_raw_frame(QByteArray &buffer, std::uint32_t max_payload)
{
    RawFrameDecodeResult result;
    if (buffer.size() < kFrameLengthBytes)
        return result;
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    // Tested before waiting for the payload, so a huge announced length can't make the caller
    // collect data up to it.
    if (length > max_payload) {
        buffer.clear();
        result.status = FrameDecodeStatus::Error;
        result.error = QStringLiteral("IPC frame payload is too large");
        return result;
    }
    // Compared in 64 bits, because a length near the 32-bit maximum plus 4 would wrap round to a
    // small number.
    if (static_cast<quint64>(buffer.size()) < static_cast<quint64>(length) + kFrameLengthBytes)
        return result;
    result.payload = buffer.mid(kFrameLengthBytes, static_cast<qsizetype>(length));
    buffer.remove(0, static_cast<qsizetype>(length) + kFrameLengthBytes);
    result.status = FrameDecodeStatus::Complete;
    return result;
}

FrameDecodeResult try_take_frame(QByteArray &buffer, std::uint32_t max_payload)
{
    FrameDecodeResult result;
    RawFrameDecodeResult raw = try_take_raw_frame(buffer, max_payload);
    if (raw.status != FrameDecodeStatus::Complete) {
        result.status = raw.status;
        result.error = raw.error;
        return result;
    }
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(raw.payload, &parse_error);
    // The frame has already left the buffer here, so unlike an oversized length this error leaves
    // the following frames in place. A JSON array is refused too.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        result.status = FrameDecodeStatus::Error;
        result.error = QStringLiteral("IPC frame payload is not a JSON object");
        return result;
    }
    result.status = FrameDecodeStatus::Complete;
    result.object = document.object();
    return result;
}

} // namespace vorlen::desktop::ipc
