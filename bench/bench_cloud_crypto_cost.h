#pragma once

#include "crypto_hash/sha512_lanes.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include <array>
#include <span>
#include <vector>
#include <time.h>

namespace vf::bench {

// Processor seconds of the calling thread.
inline double thread_cpu_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The work a GiB cannot do without on one thread, through the protocol's own calls: sealing and
// opening its frames, and one SHA-512 pass: the sender hashes the ciphertext it sends, the
// receiver the ciphertext it checks and the plaintext it writes (its prefix chain), so one pass
// and two. The receiver's share is its own call, which opens a segment in place taking both
// digests as it goes. Processor seconds per GiB.
struct CryptoCost
{
    double seal = -1;
    double open = -1;
    double digest = -1;
    double open_in_place = -1; // opening with both digests, in groups as the receiver does it
    // The receipt's pass over the placed output: segments of one size side by side in vector
    // lanes where the processor has them, each fed a slice at a time as the receipt reads them.
    double receipt = -1;
    [[nodiscard]] double side(bool sending) const { return sending ? seal + digest : open_in_place; }
    // The receiving agent's side: the transport's, and the placed output read through SHA-512
    // once more before its receipt trusts it.
    [[nodiscard]] double receiving_agent() const { return open_in_place + receipt; }
};

// One group of up to eight segments of `bytes` each through the receipt's lanes, from slices of
// `plain` that stay in the cache as the receipt's own read buffer does.
inline double receipt_lanes_cpu(const QByteArray &plain, quint64 bytes, int lanes)
{
    constexpr quint64 slice = 131072;
    vorlen::crypto::Sha512Lanes hash(lanes);
    vorlen::crypto::Sha512Lanes::Parts parts {};
    for (int l = 0; l < lanes; ++l)
        parts[std::size_t(l)] = reinterpret_cast<const std::uint8_t *>(plain.constData()) + std::size_t(l) * slice;
    const double at = thread_cpu_now();
    for (quint64 done = 0; done < bytes; done += slice) {
        if (!hash.update(parts, std::size_t(std::min(slice, bytes - done))))
            return -1;
    }
    if (!hash.finalize())
        return -1;
    return thread_cpu_now() - at;
}

inline CryptoCost crypto_cost_per_gib()
{
    namespace ct = vorlen::native::cloud_transfer;
    constexpr quint64 frames = 32;
    constexpr quint64 size = quint64(1024) * 1024 * 1024;
    CryptoCost cost;
    const auto geometry = ct::segment_geometry(size, frames);
    const auto first = ct::segment_layout(size, frames, 0);
    if (!geometry || !first)
        return cost;
    const QByteArray key(ct::kJobKeyBytes, 'j');
    QByteArray plain(qsizetype(first->plaintext_size), Qt::Uninitialized);
    QByteArray sealed(qsizetype(first->ciphertext_size), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(plain.data()), plain.size() / 4);
    sealed.fill('\0');
    ct::SegmentIdentity identity { QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8"),
        QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d"), 1, 0, 1 };
    double seal = 0, open = 0, digest = 0, open_in_place = 0, receipt = 0;
    for (quint64 segment = 0; segment < geometry->segment_count; ++segment) {
        const auto layout = ct::segment_layout(size, frames, segment);
        if (!layout)
            return cost;
        identity.segment_index = segment;
        const QByteArrayView plain_view(plain.constData(), qsizetype(layout->plaintext_size));
        double at = thread_cpu_now();
        if (!ct::encrypt_segment_frames_into(key, identity, size, frames, 0, layout->frame_count, plain_view,
                std::span<char>(sealed.data(), layout->ciphertext_size)))
            return cost;
        seal += thread_cpu_now() - at;
        at = thread_cpu_now();
        if (ct::sha512_digest(QByteArrayView(sealed.constData(), qsizetype(layout->ciphertext_size))).size() != 64)
            return cost;
        digest += thread_cpu_now() - at;
        at = thread_cpu_now();
        if (!ct::decrypt_segment_frames_into(key, identity, size, frames, 0, layout->frame_count,
                QByteArrayView(sealed.constData(), qsizetype(layout->ciphertext_size)),
                std::span<char>(plain.data(), layout->plaintext_size)))
            return cost;
        open += thread_cpu_now() - at;
    }
    // The receiver opens segments of one size in groups, their digests side by side.
    std::vector<quint64> sizes;
    for (quint64 segment = 0; segment < geometry->segment_count; ++segment) {
        const auto layout = ct::segment_layout(size, frames, segment);
        if (!layout)
            return cost;
        sizes.push_back(layout->plaintext_size);
    }
    const std::vector<vorlen::native::CloudPrefixHashRun> runs = vorlen::native::cloud_checkpoint_prefix_hash_runs(sizes);
    std::vector<QByteArray> group(static_cast<std::size_t>(ct::kMaxSegmentsOpenedTogether));
    for (const vorlen::native::CloudPrefixHashRun &run : runs) {
        std::vector<ct::SegmentOpening> openings(std::size_t(run.count));
        for (int l = 0; l < run.count; ++l) {
            const quint64 segment = quint64(run.first) + quint64(l);
            const auto layout = ct::segment_layout(size, frames, segment);
            QByteArray &bytes = group[std::size_t(l)];
            bytes.resize(qsizetype(layout->ciphertext_size));
            identity.segment_index = segment;
            if (!ct::encrypt_segment_frames_into(key, identity, size, frames, 0, layout->frame_count,
                    QByteArrayView(plain.constData(), qsizetype(layout->plaintext_size)),
                    std::span<char>(bytes.data(), std::size_t(bytes.size()))))
                return cost;
            openings[std::size_t(l)].identity = identity;
            openings[std::size_t(l)].segment = std::span<char>(bytes.data(), std::size_t(bytes.size()));
        }
        const double at = thread_cpu_now();
        if (!ct::open_segments_in_place(key, size, frames, openings))
            return cost;
        open_in_place += thread_cpu_now() - at;
        for (const ct::SegmentOpening &opening : openings) {
            if (!opening.opened)
                return cost;
        }
    }
    // The receipt takes the segments as its re-read does: runs of one size side by side.
    for (const vorlen::native::CloudPrefixHashRun &run : runs) {
        const double spent = receipt_lanes_cpu(plain, sizes[run.first], run.count);
        if (spent < 0)
            return cost;
        receipt += spent;
    }
    cost.seal = seal;
    cost.open = open;
    cost.digest = digest;
    cost.open_in_place = open_in_place;
    cost.receipt = receipt;
    return cost;
}

} // namespace vf::bench
