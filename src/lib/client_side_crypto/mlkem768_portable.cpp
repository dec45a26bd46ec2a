// ML-KEM-768 as FIPS 203 writes it, on OpenSSL 3.0's SHA-3 and SHAKE. Plain arithmetic
// modulo q; every reduction divides by the constant q, which compilers turn into a
// multiplication, so timing does not depend on secret coefficients.

#include "client_side_crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace vorlen::vault::mlkem768::portable {

namespace {

// The dimensions of the ML-KEM-768 parameter set. Buffer sizes, loop bounds and ciphertext offsets
// below derive from them, and the checks that follow tie them to the byte counts in the header.
constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
// Bits kept for each ciphertext coefficient: 10 in u and 4 in v. The two parts then take 32 * 10 *
// 3 = 960 and 32 * 4 = 128 bytes, which is the 1088 of the header.
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits are 256 * 12 / 8 = 384 bytes, so a vector of three takes 1152.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kPolyBytes * kK;
constexpr std::size_t kC1Bytes = 32 * kDu * kK;
constexpr std::size_t kC2Bytes = 32 * kDv;

static_assert(kEncapsulationKeyBytes == kPolyVecBytes + 32);
// Secret vector, embedded encapsulation key (1152 + 32), hash of that key and the rejection value
// z: 2304 + 96 = 2400.
static_assert(kDecapsulationKeyBytes == 2 * kPolyVecBytes + 32 + 32 + 32);
static_assert(kCiphertextBytes == kC1Bytes + kC2Bytes);

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Mirrors the low seven bits, so 1 (0000001) becomes 64 (1000000) and 6 (0000110) becomes 48
// (0110000).
constexpr std::uint32_t bit_rev7(std::uint32_t value)
{
    std::uint32_t out = 0;
    for (int i = 0; i < 7; ++i)
        out |= ((value >> i) & 1u) << (6 - i);
    return out;
}

// One multiplication per unit of the exponent. That is affordable because the constexpr tables
// below are its users and they are built at compile time, with exponents up to 2 * 127 + 1 = 255.
constexpr std::uint16_t pow_mod(std::uint32_t base, std::uint32_t exponent)
{
    std::uint32_t result = 1;
    for (std::uint32_t i = 0; i < exponent; ++i)
        result = (result * base) % kQ;
    return static_cast<std::uint16_t>(result);
}

// zeta^BitRev7(i) for the NTT, and zeta^(2 BitRev7(i) + 1) for the base-case products.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
    std::array<std::uint16_t, 128> out{};
    for (std::uint32_t i = 0; i < 128; ++i)
        out[i] = pow_mod(17, bit_rev7(i));
    return out;
}();
constexpr std::array<std::uint16_t, 128> kGammas = [] {
    std::array<std::uint16_t, 128> out{};
    for (std::uint32_t i = 0; i < 128; ++i)
        out[i] = pow_mod(17, 2 * bit_rev7(i) + 1);
    return out;
}();
// 17^BitRev7(1) = 17^64, which is 1729 modulo q; the first gamma is 17^1. A slip in the bit
// reversal or the power loop stops the build here.
static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

std::uint16_t mod_add(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint16_t>((a + b) % kQ);
}

// Adding q first keeps the unsigned difference from wrapping, provided b is at most a + q.
// mod_sub(0, 2) gives 3327, which stands for -2.
std::uint16_t mod_sub(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint16_t>((a + kQ - b) % kQ);
}

// With both operands below q the product is at most 3328 * 3328 = 11075584, so it fits in 32 bits
// before the reduction.
std::uint16_t mod_mul(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint16_t>((a * b) % kQ);
}

// Erases sizeof value bytes, so T must hold its data inline, as the arrays here do. Given a vector
// or a pointer it would wipe the handle and leave the data behind it in memory.
template <typename T>
void cleanse(T &value)
{
    OPENSSL_cleanse(&value, sizeof value);
}

// --- Hashes -------------------------------------------------------------------------------

struct MdContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

using Input = std::span<const std::uint8_t>;

// Absorbs the parts one after another with nothing between them, so callers rely on fixed part
// lengths to keep inputs distinct. A null md, a failed allocation or a failed OpenSSL call gives
// false, and out must then not be used.
bool hash(const EVP_MD *md, std::initializer_list<Input> parts, std::uint8_t *out,
          std::size_t out_length, bool xof)
{
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context || !md || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        return false;
    for (const Input &part : parts) {
        if (!part.empty() && EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1)
            return false;
    }
    if (xof)
        return EVP_DigestFinalXOF(context.get(), out, out_length) == 1;
    // A fixed-length digest decides its own size; the comparison catches a caller whose out_length
    // does not fit the chosen md.
    unsigned int written = 0;
    return EVP_DigestFinal_ex(context.get(), out, &written) == 1 && written == out_length;
}

bool hash_h(std::initializer_list<Input> parts, std::uint8_t *out32)
{
    return hash(EVP_sha3_256(), parts, out32, 32, false);
}

bool hash_g(std::initializer_list<Input> parts, std::uint8_t *out64)
{
    return hash(EVP_sha3_512(), parts, out64, 64, false);
}

bool hash_j(std::initializer_list<Input> parts, std::uint8_t *out32)
{
    return hash(EVP_shake256(), parts, out32, 32, true);
}

// Expands a 32-byte secret and a counter into 64 * Eta bytes, 128 for the eta of 2 used here.
// Under one seed each counter value must be used once, or two noise polynomials come out equal.
template <int Eta>
bool prf(const std::uint8_t *seed32, std::uint8_t counter, std::uint8_t *out)
{
    return hash(EVP_shake256(), {Input(seed32, 32), Input(&counter, 1)}, out, 64 * Eta, true);
}

// --- Sampling -----------------------------------------------------------------------------

// Algorithm 7. OpenSSL 3.0 cannot squeeze a XOF incrementally, so ask for a generous length
// and ask again for more when the rejection sampling runs out; the longer output starts with
// the shorter one, so parsing simply goes on where it stopped.
bool sample_ntt(const std::uint8_t *rho, std::uint8_t j, std::uint8_t i, Poly &a)
{
    // The column index goes in before the row index. Swapping them would yield the transposed
    // matrix and keys that no other implementation agrees with.
    const std::uint8_t indices[2] = {j, i};
    // Three SHAKE128 blocks of 168 bytes are 504 bytes, or 336 candidates. About 3329 of 4096 are
    // accepted, some 273 on average, so one pass usually fills the 256 places. The length stays a
    // multiple of 3 when doubled, so no triple is split.
    std::size_t length = 168 * 3;
    std::vector<std::uint8_t> stream;
    std::size_t position = 0;
    int count = 0;
    while (true) {
        stream.assign(length, 0);
        if (!hash(EVP_shake128(), {Input(rho, 32), Input(indices, 2)}, stream.data(), length,
                  true))
            return false;
        while (count < kN && position + 3 <= length) {
            const std::uint8_t *c = stream.data() + position;
            // Three bytes carry two 12-bit candidates, low bits first: 01 23 45 gives 0x301 = 769
            // and 0x452 = 1106. Values of 3329 and above are dropped, not reduced, because
            // reducing them would make small residues more likely.
            const std::uint16_t d1 = static_cast<std::uint16_t>(c[0] | ((c[1] & 0x0F) << 8));
            const std::uint16_t d2 = static_cast<std::uint16_t>((c[1] >> 4) | (c[2] << 4));
            if (d1 < kQ)
                a[count++] = d1;
            // d1 may just have filled the last place, so the count is tested again before writing;
            // otherwise a[256] would be written.
            if (d2 < kQ && count < kN)
                a[count++] = d2;
            position += 3;
        }
        if (count == kN)
            return true;
        length *= 2;
    }
}

// Algorithm 8 for eta = 2: 128 bytes in, coefficients in [-2, 2] modulo q out.
void sample_cbd2(const std::uint8_t *bytes, Poly &f)
{
    for (int i = 0; i < kN; ++i) {
        // Each coefficient uses one nibble, the low one first. Byte 0xC1 gives nibble 1, so x - y
        // = 1 - 0 = 1, then nibble 0xC, so 0 - 2 = -2, stored as 3327.
        const std::uint32_t bits = (bytes[i / 2] >> (4 * (i % 2))) & 0x0F;
        const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
        const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
        f[i] = mod_sub(x, y);
    }
}
static_assert(kEta1 == 2 && kEta2 == 2, "sample_cbd2 serves both noise widths");

// Expands the public rho into the 3 x 3 matrix, with the entries taken as already being in NTT
// form. Key generation reads it as a[i][j] and encryption as a[j][i], so both must get it from
// here.
bool sample_matrix(const std::uint8_t *rho, Matrix &a)
{
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kK; ++j) {
            if (!sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i),
                            a[i][j]))
                return false;
        }
    }
    return true;
}

// --- NTT ----------------------------------------------------------------------------------

void ntt(Poly &f)
{
    // Index 0 is skipped. The seven layers use 1 + 2 + 4 + ... + 64 = 127 factors, indices 1 to
    // 127. Stopping at len 2 leaves 128 polynomials of degree one, which is why products need
    // multiply_ntts_add.
    int k = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::uint16_t zeta = kZetas[k++];
            for (int j = start; j < start + len; ++j) {
                const std::uint16_t t = mod_mul(zeta, f[j + len]);
                // The upper half is written first because both results need the old f[j].
                f[j + len] = mod_sub(f[j], t);
                f[j] = mod_add(f[j], t);
            }
        }
    }
}

void inverse_ntt(Poly &f)
{
    // Walks the same factors backwards, from 127 down to 1, undoing the layers of ntt in reverse
    // order.
    int k = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::uint16_t zeta = kZetas[k--];
            for (int j = start; j < start + len; ++j) {
                // f[j] is overwritten before the difference is taken, so its old value is kept in
                // t.
                const std::uint16_t t = f[j];
                f[j] = mod_add(t, f[j + len]);
                f[j + len] = mod_mul(zeta, mod_sub(f[j + len], t));
            }
        }
    }
    // The seven layers leave each coefficient multiplied by 2^7 = 128. 128 * 3303 = 422784 = 127 *
    // 3329 + 1, so this factor removes it.
    for (auto &coefficient : f)
        coefficient = mod_mul(coefficient, 3303); // 128^-1 mod q
}

// Algorithms 11 and 12, accumulated into acc.
void multiply_ntts_add(const Poly &f, const Poly &g, Poly &acc)
{
    for (int i = 0; i < 128; ++i) {
        const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
        const std::uint32_t b0 = g[2 * i], b1 = g[2 * i + 1];
        // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, so the a1 b1 term folds back into
        // the constant one times gamma. Adding to acc lets callers sum a row of products, so acc
        // must start at zero.
        const std::uint16_t c0 = mod_add(mod_mul(a0, b0), mod_mul(mod_mul(a1, b1), kGammas[i]));
        const std::uint16_t c1 = mod_add(mod_mul(a0, b1), mod_mul(a1, b0));
        acc[2 * i] = mod_add(acc[2 * i], c0);
        acc[2 * i + 1] = mod_add(acc[2 * i + 1], c1);
    }
}

void poly_add(Poly &acc, const Poly &other)
{
    for (int i = 0; i < kN; ++i)
        acc[i] = mod_add(acc[i], other[i]);
}

// --- Encodings ----------------------------------------------------------------------------

void encode12(const Poly &f, std::uint8_t *out)
{
    for (int i = 0; i < kN / 2; ++i) {
        // Two 12-bit values fill three bytes: 0x301 and 0x452 become 01 23 45. Values must be
        // below 4096, which reduced coefficients are.
        const std::uint16_t a = f[2 * i], b = f[2 * i + 1];
        out[3 * i] = static_cast<std::uint8_t>(a);
        out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | ((b & 0x0F) << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
}

// Raw 12-bit values; the callers decide between the modulus check and a reduction.
void decode12_raw(const std::uint8_t *in, Poly &f)
{
    for (int i = 0; i < kN / 2; ++i) {
        f[2 * i] = static_cast<std::uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
        f[2 * i + 1] = static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    }
}

// Twelve bits can hold up to 4095, so 3330 becomes 1. The arithmetic that follows can then count
// on coefficients below q, whatever bytes came in.
void decode12_reduced(const std::uint8_t *in, Poly &f)
{
    decode12_raw(in, f);
    for (auto &coefficient : f)
        coefficient = static_cast<std::uint16_t>(coefficient % kQ);
}

// Packs d bits per coefficient, lowest bits first; with d = 4 the values 1 and 2 give the byte
// 0x21. Each value must already be below 2^d, or its high bits would run into its neighbour. 256 *
// d is a multiple of 8, so nothing is left in the accumulator at the end.
void encode_bits(const Poly &f, int d, std::uint8_t *out)
{
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (int i = 0; i < kN; ++i) {
        accumulator |= std::uint32_t(f[i]) << bits;
        bits += d;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(accumulator);
            accumulator >>= 8;
            bits -= 8;
        }
    }
}

// The inverse of encode_bits: reads 32 * d bytes, fetching the next one when fewer than d bits are
// waiting.
void decode_bits(const std::uint8_t *in, int d, Poly &f)
{
    std::uint32_t accumulator = 0;
    int bits = 0;
    const std::uint32_t mask = (1u << d) - 1;
    for (int i = 0; i < kN; ++i) {
        while (bits < d) {
            accumulator |= std::uint32_t(*in++) << bits;
            bits += 8;
        }
        f[i] = static_cast<std::uint16_t>(accumulator & mask);
        accumulator >>= d;
        bits -= d;
    }
}

// Rounds x * 2^d / q to the nearest integer; adding q / 2 does the rounding. The mask wraps the
// top of the range to 0: for d = 4, x = 3328 gives 54912 / 3329 = 16, which becomes 0. For d = 1,
// values from 833 to 2496 give 1 and the rest 0.
void compress(Poly &f, int d)
{
    for (auto &x : f)
        x = static_cast<std::uint16_t>((((std::uint32_t(x) << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}

// Maps y back to the nearest value of y * q / 2^d. A message bit of 1 becomes (3329 + 1) >> 1 =
// 1665, about half of q and so as far from 0 as possible.
void decompress(Poly &f, int d)
{
    for (auto &y : f)
        y = static_cast<std::uint16_t>((std::uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

// Looks at the 1152 coefficient bytes and not at the trailing rho, for which any 32 bytes are
// valid. Returning early reveals nothing secret, since the encapsulation key is public.
bool modulus_ok(const std::uint8_t *ek)
{
    for (int i = 0; i < kK; ++i) {
        Poly t;
        decode12_raw(ek + i * kPolyBytes, t);
        for (const auto coefficient : t) {
            if (coefficient >= kQ)
                return false;
        }
    }
    return true;
}

// --- K-PKE --------------------------------------------------------------------------------

// Algorithm 13: ek = ByteEncode12(t_hat) || rho, dk_pke = ByteEncode12(s_hat).
bool pke_keygen(const std::uint8_t *d, std::uint8_t *ek, std::uint8_t *dk_pke)
{
    std::uint8_t rho_sigma[64];
    // The dimension is hashed along with d, so the same seed gives unrelated keys under another
    // parameter set.
    const std::uint8_t k = kK;
    if (!hash_g({Input(d, 32), Input(&k, 1)}, rho_sigma))
        return false;
    // rho is published inside ek, while sigma generates the secret and the noise and must not
    // leave this function.
    const std::uint8_t *rho = rho_sigma;
    const std::uint8_t *sigma = rho_sigma + 32;

    Matrix a;
    PolyVec s{}, e{};
    std::uint8_t noise[64 * kEta1];
    bool ok = sample_matrix(rho, a);
    // The counter runs on across both loops, 0 to 2 for s and 3 to 5 for e, so the two vectors are
    // drawn from different streams.
    std::uint8_t counter = 0;
    for (int i = 0; ok && i < kK; ++i) {
        ok = prf<kEta1>(sigma, counter++, noise);
        sample_cbd2(noise, s[i]);
    }
    for (int i = 0; ok && i < kK; ++i) {
        ok = prf<kEta1>(sigma, counter++, noise);
        sample_cbd2(noise, e[i]);
    }
    if (ok) {
        for (int i = 0; i < kK; ++i) {
            ntt(s[i]);
            ntt(e[i]);
        }
        for (int i = 0; i < kK; ++i) {
            // Computes t = A s + e wholly in NTT form. t and s are stored that way, so encryption
            // and decryption use them without transforming them again.
            Poly t{};
            for (int j = 0; j < kK; ++j)
                multiply_ntts_add(a[i][j], s[j], t);
            poly_add(t, e[i]);
            encode12(t, ek + i * kPolyBytes);
            encode12(s[i], dk_pke + i * kPolyBytes);
        }
        std::memcpy(ek + kPolyVecBytes, rho, 32);
    }
    cleanse(rho_sigma);
    cleanse(s);
    cleanse(e);
    cleanse(noise);
    return ok;
}

// Algorithm 14.
bool pke_encrypt(const std::uint8_t *ek, const std::uint8_t *m, const std::uint8_t *r,
                 std::uint8_t *ct)
{
    PolyVec t_hat;
    for (int i = 0; i < kK; ++i)
        decode12_reduced(ek + i * kPolyBytes, t_hat[i]);
    Matrix a;
    if (!sample_matrix(ek + kPolyVecBytes, a))
        return false;

    PolyVec y{}, e1{};
    Poly e2{};
    std::uint8_t noise[64 * kEta1];
    bool ok = true;
    // Counters 0 to 2 produce y, 3 to 5 e1 and 6 e2. Another order would change the ciphertext and
    // break decapsulation of existing ones.
    std::uint8_t counter = 0;
    for (int i = 0; ok && i < kK; ++i) {
        ok = prf<kEta1>(r, counter++, noise);
        sample_cbd2(noise, y[i]);
    }
    for (int i = 0; ok && i < kK; ++i) {
        ok = prf<kEta2>(r, counter++, noise);
        sample_cbd2(noise, e1[i]);
    }
    if (ok) {
        ok = prf<kEta2>(r, counter++, noise);
        sample_cbd2(noise, e2);
    }
    if (ok) {
        for (auto &poly : y)
            ntt(poly);
        for (int i = 0; i < kK; ++i) {
            // Row i of the transposed matrix times y. The product leaves NTT form before e1 is
            // added because e1 was never transformed.
            Poly u{};
            for (int j = 0; j < kK; ++j)
                multiply_ntts_add(a[j][i], y[j], u);
            inverse_ntt(u);
            poly_add(u, e1[i]);
            compress(u, kDu);
            encode_bits(u, kDu, ct + i * 32 * kDu);
        }
        Poly v{};
        for (int i = 0; i < kK; ++i)
            multiply_ntts_add(t_hat[i], y[i], v);
        inverse_ntt(v);
        poly_add(v, e2);
        // Each message bit becomes a coefficient of 0 or 1665 on top of the noisy v; decryption
        // later tells the two apart by rounding.
        Poly mu;
        decode_bits(m, 1, mu);
        decompress(mu, 1);
        poly_add(v, mu);
        compress(v, kDv);
        encode_bits(v, kDv, ct + kC1Bytes);
        cleanse(v);
        cleanse(mu);
    }
    cleanse(y);
    cleanse(e1);
    cleanse(e2);
    cleanse(noise);
    return ok;
}

// Algorithm 15.
void pke_decrypt(const std::uint8_t *dk_pke, const std::uint8_t *ct, std::uint8_t *m)
{
    // Decryption has no failure result: any ciphertext yields some m, and decapsulate finds out
    // whether it was genuine.
    PolyVec u, s_hat;
    for (int i = 0; i < kK; ++i) {
        decode_bits(ct + i * 32 * kDu, kDu, u[i]);
        decompress(u[i], kDu);
        ntt(u[i]);
        decode12_reduced(dk_pke + i * kPolyBytes, s_hat[i]);
    }
    Poly v;
    decode_bits(ct + kC1Bytes, kDv, v);
    decompress(v, kDv);
    Poly product{};
    for (int i = 0; i < kK; ++i)
        multiply_ntts_add(s_hat[i], u[i], product);
    inverse_ntt(product);
    Poly w;
    // Subtracting s * u leaves the message coefficient plus small noise. Rounding to one bit
    // removes the noise: 1700 gives 1, and 3300, which is -29, gives 0.
    for (int i = 0; i < kN; ++i)
        w[i] = mod_sub(v[i], product[i]);
    compress(w, 1);
    encode_bits(w, 1, m);
    cleanse(s_hat);
    cleanse(product);
    cleanse(w);
}

} // namespace

// Algorithm 16.
Status keygen_from_seed(Seed seed, EncapsulationKeyOut ek, DecapsulationKeyOut dk)
{
    const std::uint8_t *d = seed.data();
    const std::uint8_t *z = seed.data() + 32;
    if (!pke_keygen(d, ek.data(), dk.data()))
        return Status::failed;
    // The layout is s_hat at 0, ek at 1152, H(ek) at 2336 and z at 2368. ek is copied after
    // pke_keygen has filled it, and check_decapsulation_key and decapsulate read the same offsets.
    std::memcpy(dk.data() + kPolyVecBytes, ek.data(), kEncapsulationKeyBytes);
    if (!hash_h({Input(ek.data(), ek.size())}, dk.data() + kPolyVecBytes + kEncapsulationKeyBytes))
        return Status::failed;
    std::memcpy(dk.data() + kPolyVecBytes + kEncapsulationKeyBytes + 32, z, 32);
    return Status::ok;
}

Status check_encapsulation_key(EncapsulationKey ek)
{
    return modulus_ok(ek.data()) ? Status::ok : Status::invalid_encapsulation_key;
}

// Recomputes the hash of the embedded encapsulation key and compares it with the stored one. The
// secret vector and z are not covered by it. A hashing error is reported as failed, apart from a
// mismatch.
Status check_decapsulation_key(DecapsulationKey dk)
{
    std::uint8_t h[32];
    if (!hash_h({Input(dk.data() + kPolyVecBytes, kEncapsulationKeyBytes)}, h))
        return Status::failed;
    return CRYPTO_memcmp(h, dk.data() + kPolyVecBytes + kEncapsulationKeyBytes, 32) == 0
               ? Status::ok
               : Status::invalid_decapsulation_key;
}

// Algorithms 17 and 20 (with the input check of section 7.2).
Status encapsulate_with_message(EncapsulationKey ek, Message m, CiphertextOut ct,
                                SharedSecretOut shared_secret)
{
    if (!modulus_ok(ek.data()))
        return Status::invalid_encapsulation_key;
    std::uint8_t h[32];
    std::uint8_t k_r[64];
    Status status = Status::failed;
    // Hashing the key together with m ties the secret to this recipient. The first half of k_r is
    // the shared secret and the second half the encryption randomness, so the three steps must run
    // in this order; the secret is handed out once the ciphertext is complete.
    if (hash_h({Input(ek.data(), ek.size())}, h)
        && hash_g({Input(m.data(), m.size()), Input(h, 32)}, k_r)
        && pke_encrypt(ek.data(), m.data(), k_r + 32, ct.data())) {
        std::memcpy(shared_secret.data(), k_r, 32);
        status = Status::ok;
    }
    cleanse(k_r);
    return status;
}

// Algorithms 18 and 21 (with the input check of section 7.3).
Status decapsulate(DecapsulationKey dk, Ciphertext ct, SharedSecretOut shared_secret)
{
    const Status check = check_decapsulation_key(dk);
    if (check != Status::ok)
        return check;
    const std::uint8_t *dk_pke = dk.data();
    const std::uint8_t *ek = dk.data() + kPolyVecBytes;
    const std::uint8_t *h = ek + kEncapsulationKeyBytes;
    const std::uint8_t *z = h + 32;

    std::uint8_t m[32];
    std::uint8_t k_r[64];
    std::uint8_t k_bar[32];
    std::array<std::uint8_t, kCiphertextBytes> reencrypted{};
    // Recovers m, derives the randomness from it as the sender did and encrypts again. The
    // rejection secret k_bar is computed for a matching ciphertext too, so the work does not
    // depend on the outcome.
    pke_decrypt(dk_pke, ct.data(), m);
    Status status = Status::failed;
    if (hash_g({Input(m, 32), Input(h, 32)}, k_r)
        && hash_j({Input(z, 32), Input(ct.data(), ct.size())}, k_bar)
        && pke_encrypt(ek, m, k_r + 32, reencrypted.data())) {
        // Constant-time compare and select: which secret comes out must not show in timing.
        const int differs = CRYPTO_memcmp(ct.data(), reencrypted.data(), kCiphertextBytes);
        // 0xFF when the ciphertexts match and 0x00 when they differ, so the loop takes each byte
        // from k_r or from k_bar without a branch. A mismatch still returns ok; the caller notices
        // it when the secret fails to open anything.
        const std::uint8_t keep = static_cast<std::uint8_t>(-static_cast<int>(differs == 0));
        for (std::size_t i = 0; i < 32; ++i)
            shared_secret[i] = static_cast<std::uint8_t>((k_r[i] & keep) | (k_bar[i] & ~keep));
        status = Status::ok;
    }
    cleanse(m);
    cleanse(k_r);
    cleanse(k_bar);
    cleanse(reencrypted);
    return status;
}

} // namespace vorlen::vault::mlkem768::portable
