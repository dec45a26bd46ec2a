// The frame decoder against any byte stream, arriving in pieces, under each reader's limit.

#include "desktop_ipc/desktop_ipc_framing.h"

#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the piece size, so frames straddle reads as they do on a socket.
    const std::size_t piece = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char *>(data + 1),
                           static_cast<qsizetype>(size - 1));
    QByteArray plain, handshake, sealed;
    for (qsizetype offset = 0; offset < input.size(); offset += piece) {
        const QByteArray chunk = input.mid(offset, static_cast<qsizetype>(piece));
        plain.append(chunk);
        handshake.append(chunk);
        sealed.append(chunk);
        while (try_take_frame(plain).status == FrameDecodeStatus::Complete) {
        }
        while (try_take_frame(handshake, kMaxHandshakeFramePayload).status
               == FrameDecodeStatus::Complete) {
        }
        while (try_take_raw_frame(sealed, kMaxSealedFramePayload).status
               == FrameDecodeStatus::Complete) {
        }
    }
    return 0;
}
