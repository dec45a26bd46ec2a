// Throughput of the client-side crypto next to the raw OpenSSL / libsodium calls it wraps,
// so one can see how far the wrappers are from the hardware limit.
// Usage: client_side_crypto_benchmark [seconds per measurement, default 0.5]

#include "client_side_crypto/vault_encryption.h"
#include "client_side_crypto/ws_relay_encryption.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double g_seconds = 0.5;
volatile std::uint8_t g_sink = 0;

// Keeps results observable so the optimiser cannot drop the work.
void consume(std::uint8_t value)
{
    g_sink = static_cast<std::uint8_t>(g_sink ^ value);
}

// Runs op until the time budget is spent; answers MiB/s of `bytes` processed per call.
double measure(std::size_t bytes, const std::function<void()> &op)
{
    // Costs met once, such as the first touch of the output pages, fall on this uncounted call.
    op(); // warm-up
    std::size_t calls = 0;
    const auto start = Clock::now();
    const auto budget = std::chrono::duration<double>(g_seconds);
    auto elapsed = Clock::now() - start;
    // The budget is checked after the call, so at least one call is counted and the division below
    // has a time to work with. Calls of 0.2 s on 32 MiB under a 0.5 s budget run three times: 96
    // MiB over 0.6 s is 160 MiB/s.
    do {
        op();
        ++calls;
        elapsed = Clock::now() - start;
    } while (elapsed < budget);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return double(bytes) * double(calls) / seconds / (1024.0 * 1024.0);
}

// The last column is the wrapper's share of the raw speed: 900 against 1000 MiB/s prints 90.0%. A
// raw figure of 0 prints 0 instead of dividing by it.
void report(const char *what, std::size_t bytes, double ours, double raw)
{
    std::printf("%-34s %10zu B  %10.1f MiB/s  %10.1f MiB/s  %5.1f%%\n", what, bytes, ours, raw,
                raw > 0 ? 100.0 * ours / raw : 0.0);
}

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// `openssl speed -evp aes-256-gcm` style: one context, a new IV per message.
double raw_gcm(std::size_t size, std::size_t aad_size)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    const Bytes key(32, 1), iv(12, 2), aad(aad_size, 3), in(size, 4);
    Bytes out(size + 16);
    // Cipher and key are set once, outside the measured loop. The call inside passes null for
    // both, which keeps the expanded key and resets the IV alone, so the loop does not pay for key
    // setup.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    return measure(size, [&] {
        int len = 0;
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
        // A null output pointer marks these bytes as additional data: they are authenticated but
        // produce no ciphertext.
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size()));
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), int(in.size()));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
        // The tag exists once EncryptFinal has run. It goes behind the ciphertext, at offset
        // `size`, which is why `out` has 16 bytes more than the input.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
        consume(out[size]);
    });
}

double raw_xchacha(std::size_t size)
{
    const Bytes key(32, 1), nonce(24, 2), in(size, 3);
    // The sealed output is the message plus a 16-byte tag, written by the one call below.
    Bytes out(size + 16);
    return measure(size, [&] {
        unsigned long long written = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, in.data(), in.size(),
                                                   nullptr, 0, nullptr, nonce.data(),
                                                   key.data());
        consume(out[0]);
    });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_seconds = std::atof(argv[1]);
    // atof() gives 0 for text that is no number, so a mistyped duration ends here with status 2.
    // sodium_init() answers 1 when it has already run, which is accepted.
    if (g_seconds <= 0 || sodium_init() < 0)
        return 2;

    std::printf("%-34s %12s  %16s  %16s  %6s\n", "operation", "size", "ours", "raw", "ratio");

    const vorlen::vault::Key32 file_key{};
    const vorlen::vault::Array16 object_id{};
    for (std::size_t size : {std::size_t(1) << 20, std::size_t(32) << 20}) {
        const Bytes plaintext(size, 5);
        // The output is as long as the plaintext because the tag comes back as the return value.
        Bytes ciphertext(size);
        const double ours = measure(size, [&] {
            const auto tag = vorlen::vault::encrypt_chunk_aes_256_gcm_into(
                file_key, object_id, 7, plaintext, ciphertext);
            consume(tag[0]);
        });
        // The raw run authenticates as many additional bytes as the wrapper does, so the two
        // differ in the wrapper's work and not in the amount of data.
        report("vault block AES-256-GCM", size, ours,
               raw_gcm(size, vorlen::vault::kChunkAadBytes));
    }

    const Bytes relay_key(32, 6);
    for (std::size_t size : {std::size_t(64) << 10, std::size_t(1) << 20, std::size_t(4) << 20}) {
        const Bytes plaintext(size, 7);
        Bytes frame(size + vorlen::crypto::kRelayFrameOverheadBytes);
        vorlen::crypto::VfHeader header;
        header.chunk_index = 3;
        header.plaintext_length = static_cast<std::uint32_t>(size);
        const double ours = measure(size, [&] {
            // A seal that fails would return early and look fast, so the program stops instead of
            // printing a figure for it.
            if (!vorlen::crypto::encrypt_relay_frame_into(relay_key, header, plaintext, frame))
                std::abort();
            consume(frame[12]);
        });
        report("relay frame seal", size, ours,
               raw_gcm(size, vorlen::crypto::kRelayFrameAadBytes));
    }

    const vorlen::vault::Key32 wrapping_key{};
    const vorlen::vault::Key32 key{};
    // The rate counts the 32 key bytes that go in, not the 72 of the blob, for both sides. At this
    // size the cost of a call outweighs the cost of a byte, so it compares with the other rows as
    // a ratio rather than as a speed.
    report("xchacha key wrap (72-byte blob)", 32, measure(32, [&] {
               consume(vorlen::vault::wrap_key_xchacha20poly1305(wrapping_key, key)[30]);
           }),
           raw_xchacha(32));
    // 64 bytes shows the cost of a call, 1 MiB the cost of the cipher itself.
    for (std::size_t size : {std::size_t(64), std::size_t(1) << 20}) {
        const Bytes secret(size, 8);
        report("xchacha secret wrap", size, measure(size, [&] {
                   consume(vorlen::vault::wrap_secret_xchacha20poly1305(wrapping_key,
                                                                          secret)[30]);
               }),
               raw_xchacha(size));
    }
    return 0;
}
