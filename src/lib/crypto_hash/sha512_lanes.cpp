/*
 * Hashes up to eight equally long messages with SHA-512 in step. The constructor picks one of two
 * paths for the object's whole life: a shared AVX-512 state with a partial-block buffer for each
 * lane, or a separate Digest for each lane. On the vector path update() joins new bytes to the
 * buffered ones, compresses whole blocks across the lanes and keeps the remainder; finalize() pads
 * that remainder, compresses it and writes the state out as bytes. One byte count serves all
 * lanes, which is why they must advance together. After finalize() the object accepts no more
 * calls to update() or finalize().
 */
#include "crypto_hash/sha512_lanes.h"

#include "crypto_hash/digest.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define VF_SHA512_LANES_X86 1
#endif

namespace vorlen::crypto {

namespace {

using Word = std::uint64_t;
constexpr std::size_t kBlockBytes = 128;
constexpr int kLanes = Sha512Lanes::kMaxLanes;

// The starting value of the eight SHA-512 state words; the constructor repeats each one across a
// whole row of the vector state.
constexpr Word kInitial[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                              0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                              0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

#if VF_SHA512_LANES_X86
// One constant for each of the 80 rounds, broadcast to all lanes when used. Only the vector code
// needs the table, as Digest leaves the rounds to OpenSSL.
constexpr Word kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// GCC 12 takes the "undefined" source operand its own shift and rotate intrinsics pass for
// uninitialised; nothing of it is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// `count` blocks of every lane: state[w] holds word w of all eight lanes, lane l's blocks start
// at blocks[l] and follow each other.
__attribute__((target("avx512f,avx512bw"))) void compress_lanes(Word (&state)[8][kLanes],
                                                                 const std::uint8_t *const (&blocks)[kLanes],
                                                                 std::size_t count)
{
    // Each 64-bit word of a block is big-endian.
    const __m512i swap = _mm512_set_epi8(56, 57, 58, 59, 60, 61, 62, 63, 48, 49, 50, 51, 52, 53, 54, 55, 40,
                                         41, 42, 43, 44, 45, 46, 47, 32, 33, 34, 35, 36, 37, 38, 39, 24, 25,
                                         26, 27, 28, 29, 30, 31, 16, 17, 18, 19, 20, 21, 22, 23, 8, 9, 10, 11,
                                         12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    // The state is loaded once, stays in vector variables over all `count` blocks and is written
    // back only after the last one.
    __m512i s[8];
    for (int w = 0; w < 8; ++w)
        s[w] = _mm512_loadu_si512(state[w]);
    for (std::size_t block = 0; block < count; ++block) {
        const std::size_t at = block * kBlockBytes;
        __m512i m[16];
        for (int i = 0; i < 16; ++i) {
            // Collects word i of this block from each lane, so that one vector holds the same word
            // of eight messages. memcpy allows the input pointers to have any alignment.
            Word word[kLanes];
            for (int l = 0; l < kLanes; ++l)
                std::memcpy(&word[l], blocks[l] + at + 8 * std::size_t(i), sizeof(Word));
            m[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(word), swap);
        }
        __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int i = 0; i < 80; ++i) {
            // m is a ring of the last 16 schedule words. At i = 16, slot 0 still holds word 0, and
            // words 1, 14 and 9 are read from their slots; the sum then replaces word 0, which no
            // later round needs.
            __m512i w = m[i & 15];
            if (i >= 16) {
                const __m512i x = m[(i - 15) & 15];
                const __m512i y = m[(i - 2) & 15];
                // The constant is a truth table for three input bits: 0x96 is their exclusive or,
                // so one instruction joins the two rotations and the shift.
                const __m512i s0 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(x, 1), _mm512_ror_epi64(x, 8),
                                                             _mm512_srli_epi64(x, 7), 0x96);
                const __m512i s1 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(y, 19), _mm512_ror_epi64(y, 61),
                                                             _mm512_srli_epi64(y, 6), 0x96);
                w = _mm512_add_epi64(_mm512_add_epi64(w, s0), _mm512_add_epi64(m[(i - 7) & 15], s1));
                m[i & 15] = w;
            }
            const __m512i big1 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(e, 14), _mm512_ror_epi64(e, 18),
                                                           _mm512_ror_epi64(e, 41), 0x96);
            // Table 0xCA takes the bit of f where e is 1 and the bit of g where e is 0.
            const __m512i choose = _mm512_ternarylogic_epi64(e, f, g, 0xCA);
            const __m512i t1 = _mm512_add_epi64(
                _mm512_add_epi64(h, big1),
                _mm512_add_epi64(_mm512_add_epi64(choose, _mm512_set1_epi64(std::int64_t(kRound[i]))), w));
            const __m512i big0 = _mm512_ternarylogic_epi64(_mm512_ror_epi64(a, 28), _mm512_ror_epi64(a, 34),
                                                           _mm512_ror_epi64(a, 39), 0x96);
            // Table 0xE8 gives 1 where at least two of the three bits are 1.
            const __m512i majority = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
            // The order matters: each variable is copied onward before it is overwritten, and e
            // must be computed from d before d takes the value of c.
            h = g;
            g = f;
            f = e;
            e = _mm512_add_epi64(d, t1);
            d = c;
            c = b;
            b = a;
            a = _mm512_add_epi64(t1, _mm512_add_epi64(big0, majority));
        }
        // The working variables are added to the state from before the block, and the sum is the
        // input state of the next block.
        s[0] = _mm512_add_epi64(s[0], a);
        s[1] = _mm512_add_epi64(s[1], b);
        s[2] = _mm512_add_epi64(s[2], c);
        s[3] = _mm512_add_epi64(s[3], d);
        s[4] = _mm512_add_epi64(s[4], e);
        s[5] = _mm512_add_epi64(s[5], f);
        s[6] = _mm512_add_epi64(s[6], g);
        s[7] = _mm512_add_epi64(s[7], h);
    }
    for (int w = 0; w < 8; ++w)
        _mm512_storeu_si512(state[w], s[w]);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool vector_unit_present()
{
#if VF_SHA512_LANES_X86
    // The runtime's check covers the system's saving of the vector registers as well.
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return present;
#else
    return false;
#endif
}

} // namespace

struct Sha512Lanes::Impl
{
    int lanes = 1;
    bool vector = false;
    bool failed = false;
    // Set by finalize(), even when it then returns no value, so a second finalize() or a late
    // update() is refused.
    bool spent = false;
    // The vector path: word w of lane l, the bytes short of a whole block and the length.
    Word state[8][kLanes] {};
    // Between updates the first tail_bytes bytes of each used lane are valid, and tail_bytes stays
    // below 128. total_bytes is the length of one message, not the sum over the lanes.
    std::uint8_t tail[kLanes][kBlockBytes] {};
    std::size_t tail_bytes = 0;
    std::uint64_t total_bytes = 0;
    // Otherwise one ordinary digest a lane.
    std::vector<Digest> digests;

    void compress(const std::uint8_t *const (&blocks)[kLanes], std::size_t count)
    {
#if VF_SHA512_LANES_X86
        compress_lanes(state, blocks, count);
#else
        (void)blocks;
        (void)count;
#endif
    }

    // Lanes past `lanes` hash the first lane's bytes once more, and their words are never read.
    template <typename Lane>
    void compress_lanes_of(Lane &&lane, std::size_t count)
    {
        // compress_lanes reads through all eight pointers, so each needs a readable address. With
        // 5 lanes, entries 5, 6 and 7 point at lane 0's data.
        const std::uint8_t *blocks[kLanes];
        for (int l = 0; l < kLanes; ++l)
            blocks[l] = lane(l < lanes ? l : 0);
        compress(blocks, count);
    }
};

Sha512Lanes::Sha512Lanes(int lanes, bool allow_vector)
    : d(std::make_unique<Impl>())
{
    d->lanes = std::clamp(lanes, 1, kMaxLanes);
    // Depends on the clamped lane count, so it must follow the clamp. A request for 3 lanes uses
    // ordinary digests even on a processor with AVX-512.
    d->vector = allow_vector && d->lanes >= kVectorFromLanes && vector_unit_present();
    if (d->vector) {
        for (int w = 0; w < 8; ++w)
            std::fill(std::begin(d->state[w]), std::end(d->state[w]), kInitial[w]);
    } else {
        // The digests exist only on this path; on the vector path the list stays empty and must
        // not be indexed.
        d->digests.reserve(std::size_t(d->lanes));
        for (int l = 0; l < d->lanes; ++l)
            d->digests.emplace_back(HashAlgorithm::Sha512);
    }
}

Sha512Lanes::~Sha512Lanes() = default;

int Sha512Lanes::lanes() const
{
    return d->lanes;
}

bool Sha512Lanes::vectorized() const
{
    return d->vector;
}

bool Sha512Lanes::vector_unit_available()
{
    return vector_unit_present();
}

bool Sha512Lanes::update(const Parts &parts, std::size_t size)
{
    if (d->failed || d->spent)
        return false;
    // Returns before `parts` is looked at, so an empty update may carry null pointers.
    if (size == 0)
        return true;
    if (!d->vector) {
        for (int l = 0; l < d->lanes; ++l) {
            if (!d->digests[std::size_t(l)].update(
                    QByteArrayView(reinterpret_cast<const char *>(parts[std::size_t(l)]), qsizetype(size)))) {
                // Lanes before this one have already taken the bytes and later ones have not. They
                // are no longer in step, so the whole object is given up.
                d->failed = true;
                return false;
            }
        }
        return true;
    }
    d->total_bytes += size;
    std::size_t offset = 0;
    if (d->tail_bytes > 0) {
        // With 100 bytes buffered and 300 arriving, 28 complete the buffered block, the next 256
        // are compressed straight from the caller's memory as two blocks, and the last 16 become
        // the new tail.
        const std::size_t take = std::min(kBlockBytes - d->tail_bytes, size);
        for (int l = 0; l < d->lanes; ++l)
            std::memcpy(d->tail[l] + d->tail_bytes, parts[std::size_t(l)], take);
        d->tail_bytes += take;
        offset = take;
        // Still short of a block, so all input was taken. Going on would reset tail_bytes to 0 and
        // lose the buffered bytes.
        if (d->tail_bytes < kBlockBytes)
            return true;
        d->compress_lanes_of([this](int l) { return d->tail[l]; }, 1);
        d->tail_bytes = 0;
    }
    const std::size_t whole = (size - offset) / kBlockBytes;
    if (whole > 0) {
        // The lambda reads `offset` by reference, so it may only be advanced after the
        // compression.
        d->compress_lanes_of([&](int l) { return parts[std::size_t(l)] + offset; }, whole);
        offset += whole * kBlockBytes;
    }
    d->tail_bytes = size - offset;
    for (int l = 0; l < d->lanes; ++l)
        std::memcpy(d->tail[l], parts[std::size_t(l)] + offset, d->tail_bytes);
    return true;
}

std::optional<Sha512Lanes::Digests> Sha512Lanes::finalize()
{
    if (d->failed || d->spent)
        return std::nullopt;
    d->spent = true;
    Digests out {};
    if (!d->vector) {
        for (int l = 0; l < d->lanes; ++l) {
            const std::optional<QByteArray> digest = d->digests[std::size_t(l)].finalize();
            if (!digest || digest->size() != 64)
                return std::nullopt;
            std::memcpy(out[std::size_t(l)].data(), digest->constData(), 64);
        }
        return out;
    }
    // The same padding for every lane, as every lane has the same length: 0x80, zeros, and the
    // length in bits as a 128-bit big-endian number, in one block or two.
    const std::size_t blocks = d->tail_bytes < kBlockBytes - 16 ? 1 : 2;
    std::uint8_t pad[kLanes][2 * kBlockBytes] {};
    // Multiplying the byte count by 8 pushes its top three bits out of 64, and they become the
    // high half. A length of 2^61 bytes gives high 1 and low 0.
    const std::uint64_t high_bits = d->total_bytes >> 61;
    const std::uint64_t low_bits = d->total_bytes << 3;
    for (int l = 0; l < d->lanes; ++l) {
        std::memcpy(pad[l], d->tail[l], d->tail_bytes);
        pad[l][d->tail_bytes] = 0x80;
        // The length ends the last block used: it starts at byte 112 with one block and at byte
        // 240 with two.
        std::uint8_t *length = pad[l] + blocks * kBlockBytes - 16;
        for (int i = 0; i < 8; ++i) {
            length[i] = std::uint8_t(high_bits >> (56 - 8 * i));
            length[8 + i] = std::uint8_t(low_bits >> (56 - 8 * i));
        }
    }
    d->compress_lanes_of([&pad](int l) { return static_cast<const std::uint8_t *>(pad[l]); }, blocks);
    for (int l = 0; l < d->lanes; ++l) {
        for (int w = 0; w < 8; ++w) {
            // The first index is the state word and the second the lane, so a digest is gathered
            // down a column. Each word is written with its highest byte first: word 1 fills bytes
            // 8 to 15, and byte 8 holds its top eight bits.
            const Word word = d->state[w][l];
            for (int i = 0; i < 8; ++i)
                out[std::size_t(l)][std::size_t(8 * w + i)] = std::uint8_t(word >> (56 - 8 * i));
        }
    }
    return out;
}

} // namespace vorlen::crypto
