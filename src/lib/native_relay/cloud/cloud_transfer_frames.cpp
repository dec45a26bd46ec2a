#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "crypto_hash/sha512_lanes.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vorlen::native::cloud_transfer {

namespace {

constexpr quint64 kOverhead = crypto::kRelayFrameOverheadBytes;
static_assert(kOverhead == 28);
static_assert(in_place_plaintext_offset(1) == kFrameBytes + kOverhead + crypto::kRelayFrameHeaderBytes);

// The byte sizes of a run of frames within one segment of a file.
struct Run
{
    quint64 first_file_frame = 0;
    quint64 plaintext_size = 0;
    quint64 ciphertext_size = 0;
};

std::optional<Run> run_of(quint64 size, quint64 frames_per_segment, quint64 segment_index,
                          quint64 first, quint64 count)
{
    const auto layout = segment_layout(size, frames_per_segment, segment_index);
    if (!layout || count < 1 || first >= layout->frame_count || count > layout->frame_count - first)
        return std::nullopt;
    Run run;
    run.first_file_frame = layout->first_frame + first;
    const quint64 run_offset = first * kFrameBytes;
    run.plaintext_size = std::min(layout->plaintext_size - run_offset, count * kFrameBytes);
    run.ciphertext_size = run.plaintext_size + kOverhead * count;
    return run;
}

bool overlap(const char *a, quint64 a_size, const char *b, quint64 b_size)
{
    // Compared as addresses, so buffers from different allocations order consistently.
    if (a_size == 0 || b_size == 0)
        return false;
    const std::less<const char *> before;
    return !(before(a + a_size - 1, b) || before(b + b_size - 1, a));
}

crypto::VfHeader header_for(quint64 size, quint64 frame)
{
    const quint64 remaining = size - frame * kFrameBytes;
    const quint64 length = std::min(remaining, kFrameBytes);
    crypto::VfHeader header;
    header.version = crypto::kRelayFrameVersion;
    header.flags = remaining == length ? crypto::kRelayFrameFinalFlag : 0;
    header.chunk_index = static_cast<std::uint32_t>(frame);
    header.plaintext_length = static_cast<std::uint32_t>(length);
    return header;
}

std::span<const std::uint8_t> bytes(const char *data, quint64 size)
{
    return {reinterpret_cast<const std::uint8_t *>(data), static_cast<std::size_t>(size)};
}

std::span<std::uint8_t> bytes(char *data, quint64 size)
{
    return {reinterpret_cast<std::uint8_t *>(data), static_cast<std::size_t>(size)};
}

// Both directions refuse the same things before any frame: a run outside the file, buffers
// of the wrong size or overlapping, a key that cannot be derived.
std::optional<Run> prepared_run(const QByteArray &job_key, const SegmentIdentity &identity,
                                quint64 size, quint64 frames_per_segment, quint64 first_frame,
                                quint64 frame_count, const char *in, quint64 in_size, char *out,
                                quint64 out_size, bool sealing, QByteArray *key)
{
    const auto run = run_of(size, frames_per_segment, identity.segment_index, first_frame,
                            frame_count);
    if (!run)
        return std::nullopt;
    const quint64 want_in = sealing ? run->plaintext_size : run->ciphertext_size;
    const quint64 want_out = sealing ? run->ciphertext_size : run->plaintext_size;
    if (in_size != want_in || out_size != want_out || !in || !out
        || overlap(in, want_in, out, want_out))
        return std::nullopt;
    *key = derive_segment_key(job_key, identity);
    if (key->size() != kJobKeyBytes)
        return std::nullopt;
    return run;
}

} // namespace

std::optional<SegmentLayout> segment_layout(quint64 size, quint64 frames_per_segment,
                                            quint64 segment_index)
{
    if (!detail::valid_frames_per_segment(frames_per_segment) || size < 1 || size > kMaxFileBytes)
        return std::nullopt;
    const quint64 last = (size - 1) / kFrameBytes;
    if (segment_index > last / frames_per_segment)
        return std::nullopt;
    SegmentLayout layout;
    layout.first_frame = segment_index * frames_per_segment;
    layout.frame_count = std::min(last - layout.first_frame + 1, frames_per_segment);
    layout.plaintext_offset = layout.first_frame * kFrameBytes;
    layout.plaintext_size = std::min(size - layout.plaintext_offset,
                                     layout.frame_count * kFrameBytes);
    layout.ciphertext_size = layout.plaintext_size + kOverhead * layout.frame_count;
    return layout;
}

bool encrypt_segment_frames_into(const QByteArray &job_key, const SegmentIdentity &identity,
                                 quint64 size, quint64 frames_per_segment, quint64 first_frame,
                                 quint64 frame_count, QByteArrayView plaintext,
                                 std::span<char> ciphertext)
{
    QByteArray key;
    const auto run = prepared_run(job_key, identity, size, frames_per_segment, first_frame,
                                  frame_count, plaintext.data(), quint64(plaintext.size()),
                                  ciphertext.data(), ciphertext.size(), true, &key);
    if (!run)
        return false;
    const auto key_bytes = bytes(key.constData(), quint64(key.size()));
    quint64 in = 0;
    quint64 out = 0;
    bool ok = true;
    for (quint64 k = 0; k < frame_count && ok; ++k) {
        const crypto::VfHeader header = header_for(size, run->first_file_frame + k);
        const quint64 length = header.plaintext_length;
        ok = encrypt_relay_frame_into(key_bytes, header, bytes(plaintext.data() + in, length),
                                      bytes(ciphertext.data() + out, length + kOverhead));
        in += length;
        out += length + kOverhead;
    }
    key.fill('\0');
    return ok && in == run->plaintext_size && out == run->ciphertext_size;
}

bool seal_segment_frames_in_place(const QByteArray &job_key, const SegmentIdentity &identity,
                                  quint64 size, quint64 frames_per_segment, quint64 first_frame,
                                  quint64 frame_count, std::span<char> ciphertext)
{
    const auto run = run_of(size, frames_per_segment, identity.segment_index, first_frame,
                            frame_count);
    if (!run || !ciphertext.data() || ciphertext.size() != run->ciphertext_size)
        return false;
    QByteArray key = derive_segment_key(job_key, identity);
    if (key.size() != kJobKeyBytes)
        return false;
    const auto key_bytes = bytes(key.constData(), quint64(key.size()));
    quint64 out = 0;
    bool ok = true;
    for (quint64 k = 0; k < frame_count && ok; ++k) {
        const crypto::VfHeader header = header_for(size, run->first_file_frame + k);
        const quint64 length = header.plaintext_length;
        // The cipher runs over its input exactly in place; the header goes in the room before.
        char *frame = ciphertext.data() + out;
        ok = encrypt_relay_frame_into(key_bytes, header,
                                      bytes(static_cast<const char *>(frame + crypto::kRelayFrameHeaderBytes), length),
                                      bytes(frame, length + kOverhead));
        out += length + kOverhead;
    }
    key.fill('\0');
    return ok && out == run->ciphertext_size;
}

bool decrypt_segment_frames_into(const QByteArray &job_key, const SegmentIdentity &identity,
                                 quint64 size, quint64 frames_per_segment, quint64 first_frame,
                                 quint64 frame_count, QByteArrayView ciphertext,
                                 std::span<char> plaintext)
{
    QByteArray key;
    const auto run = prepared_run(job_key, identity, size, frames_per_segment, first_frame,
                                  frame_count, ciphertext.data(), quint64(ciphertext.size()),
                                  plaintext.data(), plaintext.size(), false, &key);
    if (!run)
        return false;
    const auto key_bytes = bytes(key.constData(), quint64(key.size()));
    quint64 in = 0;
    quint64 out = 0;
    bool ok = true;
    for (quint64 k = 0; k < frame_count && ok; ++k) {
        const crypto::VfHeader expected = header_for(size, run->first_file_frame + k);
        const quint64 length = expected.plaintext_length;
        const auto frame = bytes(ciphertext.data() + in, length + kOverhead);
        crypto::VfHeader parsed;
        ok = crypto::parse_header(frame.data(), frame.size(), parsed) && parsed == expected
             && crypto::decrypt_relay_frame_into(key_bytes, expected, frame,
                                                 bytes(plaintext.data() + out, length));
        in += length + kOverhead;
        out += length;
    }
    key.fill('\0');
    return ok && in == run->ciphertext_size && out == run->plaintext_size;
}

bool open_segments_in_place(const QByteArray &job_key, quint64 size, quint64 frames_per_segment,
                            std::span<SegmentOpening> segments)
{
    const std::size_t count = segments.size();
    if (count < 1 || count > std::size_t(kMaxSegmentsOpenedTogether))
        return false;
    std::optional<SegmentLayout> layouts[kMaxSegmentsOpenedTogether];
    QByteArray keys[kMaxSegmentsOpenedTogether];
    bool ok[kMaxSegmentsOpenedTogether] {};
    for (std::size_t l = 0; l < count; ++l) {
        SegmentOpening &opening = segments[l];
        opening.opened = false;
        opening.ciphertext_sha512.clear();
        opening.plaintext_sha512.clear();
        layouts[l] = segment_layout(size, frames_per_segment, opening.identity.segment_index);
        // One layout for all: the lanes below take every segment's frames in step.
        if (!layouts[l] || !opening.segment.data() || opening.segment.size() != layouts[l]->ciphertext_size
            || layouts[l]->plaintext_size != layouts[0]->plaintext_size
            || layouts[l]->frame_count != layouts[0]->frame_count)
            return false;
    }
    // Keys only once every segment was found sound, so no refusal above leaves one behind.
    for (std::size_t l = 0; l < count; ++l) {
        keys[l] = derive_segment_key(job_key, segments[l].identity);
        ok[l] = keys[l].size() == kJobKeyBytes;
    }
    const int lanes = int(count);
    crypto::Sha512Lanes ciphertext_digests(lanes);
    crypto::Sha512Lanes plaintext_digests(lanes);
    crypto::Sha512Lanes::Parts ciphertext_parts {};
    crypto::Sha512Lanes::Parts plaintext_parts {};
    quint64 in = 0;
    quint64 out = 0;
    bool hashed = true;
    for (quint64 k = 0; k < layouts[0]->frame_count && hashed; ++k) {
        // Segments of one plaintext size are whole frames but for the file's last, which only a
        // segment of its own size holds: every lane's frame k has one length.
        const quint64 length = header_for(size, layouts[0]->first_frame + k).plaintext_length;
        for (std::size_t l = 0; l < count; ++l) {
            char *frame = segments[l].segment.data() + in;
            ciphertext_parts[l] = reinterpret_cast<const std::uint8_t *>(frame);
            plaintext_parts[l] = reinterpret_cast<const std::uint8_t *>(frame + crypto::kRelayFrameHeaderBytes);
        }
        hashed = ciphertext_digests.update(ciphertext_parts, std::size_t(length + kOverhead));
        for (std::size_t l = 0; l < count && hashed; ++l) {
            if (!ok[l])
                continue; // a failed segment's bytes still feed its lane, whose digests go unread
            const crypto::VfHeader expected = header_for(size, layouts[l]->first_frame + k);
            char *frame = segments[l].segment.data() + in;
            crypto::VfHeader parsed;
            // The cipher runs exactly in place after the header.
            ok[l] = expected.plaintext_length == length
                && crypto::parse_header(reinterpret_cast<const std::uint8_t *>(frame), length + kOverhead, parsed)
                && parsed == expected
                && crypto::decrypt_relay_frame_into(bytes(keys[l].constData(), quint64(keys[l].size())), expected,
                                                    bytes(static_cast<const char *>(frame), length + kOverhead),
                                                    bytes(frame + crypto::kRelayFrameHeaderBytes, length));
        }
        hashed = hashed && plaintext_digests.update(plaintext_parts, std::size_t(length));
        // The packing only moves each frame's plaintext down over bytes already hashed and opened.
        for (std::size_t l = 0; l < count && hashed; ++l) {
            if (ok[l])
                std::memmove(segments[l].segment.data() + out,
                             segments[l].segment.data() + in + crypto::kRelayFrameHeaderBytes, length);
        }
        in += length + kOverhead;
        out += length;
    }
    for (QByteArray &key : keys)
        key.fill('\0');
    if (!hashed || in != layouts[0]->ciphertext_size || out != layouts[0]->plaintext_size)
        return false;
    const auto ciphertext_sums = ciphertext_digests.finalize();
    const auto plaintext_sums = plaintext_digests.finalize();
    if (!ciphertext_sums || !plaintext_sums)
        return false;
    bool any = false;
    for (std::size_t l = 0; l < count; ++l) {
        if (!ok[l])
            continue;
        SegmentOpening &opening = segments[l];
        opening.ciphertext_sha512 = QByteArray(reinterpret_cast<const char *>((*ciphertext_sums)[l].data()), 64);
        opening.plaintext_sha512 = QByteArray(reinterpret_cast<const char *>((*plaintext_sums)[l].data()), 64);
        opening.opened = true;
        any = true;
    }
    return any;
}

std::optional<QByteArray> decrypt_segment_frames(const QByteArray &job_key,
                                                 const SegmentIdentity &identity, quint64 size,
                                                 quint64 frames_per_segment, quint64 first_frame,
                                                 quint64 frame_count, QByteArrayView ciphertext)
{
    const auto run = run_of(size, frames_per_segment, identity.segment_index, first_frame,
                            frame_count);
    if (!run || quint64(ciphertext.size()) != run->ciphertext_size)
        return std::nullopt;
    QByteArray plaintext(qsizetype(run->plaintext_size), Qt::Uninitialized);
    if (!decrypt_segment_frames_into(job_key, identity, size, frames_per_segment, first_frame,
                                     frame_count, ciphertext,
                                     std::span<char>(plaintext.data(), plaintext.size())))
        return std::nullopt;
    return plaintext;
}

} // namespace vorlen::native::cloud_transfer
