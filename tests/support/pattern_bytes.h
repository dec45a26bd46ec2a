#pragma once

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstring>

namespace vf::test_support {

// `size` bytes where byte i is (i * step + offset + (i >> shift)) & 0xff, shift at least 8.
// The unoptimised test programs take about a second per 32 MiB for that byte loop; since
// i * step mod 256 depends only on the low byte of i, every run of 2^shift bytes is one
// 256-byte row repeated, copied here instead of computed.
inline QByteArray affine_pattern_bytes(qint64 size, int step, int offset, int shift)
{
    Q_ASSERT(shift >= 8 && shift < 63);
    QByteArray bytes(size, Qt::Uninitialized);
    char *const out = bytes.data();
    // rows[c][k] = (k * step + c) & 0xff
    static thread_local std::array<std::array<char, 256>, 256> rows{};
    static thread_local int rows_step = -1;
    if (rows_step != (step & 0xff)) {
        for (int c = 0; c < 256; ++c) {
            for (int k = 0; k < 256; ++k)
                rows[c][k] = static_cast<char>((k * step + c) & 0xff);
        }
        rows_step = step & 0xff;
    }
    const qint64 run = qint64{1} << shift;
    for (qint64 start = 0; start < size; start += run) {
        const auto &row = rows[static_cast<std::size_t>((offset + (start >> shift)) & 0xff)];
        const qint64 end = std::min(size, start + run);
        for (qint64 at = start; at < end; at += 256)
            std::memcpy(out + at, row.data(), static_cast<std::size_t>(std::min<qint64>(256, end - at)));
    }
    return bytes;
}

} // namespace vf::test_support
