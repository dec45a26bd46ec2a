// Cloud segments through the protocol's frame sealing, segment digest and frame opening, on one
// thread and on several, beside the same frames through raw EVP AES-256-GCM and beside
// `openssl speed` measured in the same run. Random data is made per segment into reused
// buffers, so memory stays flat whatever the size.
// Usage: cloud_segment_crypto_benchmark [--size-mib N] [--large-size-mib N] [--threads N]
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "client_side_crypto/ws_relay_encryption.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "bench_process_memory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vf::bench::verdict;
using vf::bench::status_bytes;
using vf::bench::reset_peak;

namespace ct = vorlen::native::cloud_transfer;
using Clock = std::chrono::steady_clock;

// Unsigned 64-bit like the sizes it multiplies; mib() converts it to double before dividing, so
// fractions of a MiB survive.
constexpr quint64 kMiB = 1048576;
constexpr quint64 kFramesPerSegment = 32;
// The plaintext of one full segment. The last segment of a file may be shorter, so the loops take
// their sizes from segment_layout and use this figure for buffer sizes alone.
constexpr quint64 kSegmentBytes = kFramesPerSegment * ct::kFrameBytes;
constexpr quint64 kOverhead = vorlen::crypto::kRelayFrameOverheadBytes;
constexpr quint64 kHeaderBytes = vorlen::crypto::kRelayFrameHeaderBytes;
constexpr quint64 kTagBytes = vorlen::crypto::kRelayFrameTagBytes;

// A cipher row must reach both the share and the floor. The share governs once openssl speed
// passes about 2118 MiB/s (1800 / 0.85): at 4000 it asks for 3400, while at 2000 it would ask for
// 1700 and the floor of 1800 decides.
constexpr double kSpeedShareCipher = 0.85;
constexpr double kFloorCipherMiBs = 1800;
// The same pair for the digest, where the two limits cross at about 667 MiB/s (600 / 0.9).
constexpr double kSpeedShareDigest = 0.9;
constexpr double kFloorDigestMiBs = 600;
// Summed parallel rate over the one-thread rate. It is a fixed factor, not derived from --threads;
// at the default of 8 threads it means 75 percent of perfect scaling.
constexpr double kThreadScale = 6;
// Limit on the one-thread peak above the idle resident size, checked for each of the two file
// sizes.
constexpr double kRssGrowthMiB = 80;
// Limit on how far the two one-thread peaks may differ, in either direction. It is what shows that
// memory does not follow the file size.
constexpr double kRssFlatMiB = 2;

// Keeps the first three fields, so "0.52 0.58 0.59 3/602 12345" gives "0.52 0.58 0.59". They are
// printed at the start and the end so a reader can tell whether other load disturbed the figures.
QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// Takes a signed count because main() also passes differences, and the drift between two peaks can
// be negative.
double mib(qint64 bytes)
{
    return double(bytes) / double(kMiB);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The last figure of the last line of `openssl speed` output, in MiB/s; -1 when it did not run.
double openssl_speed(const QStringList &arguments)
{
    QProcess process;
    // Runs whichever openssl the PATH finds, as a separate process.
    process.start(QStringLiteral("openssl"), arguments);
    // A program that could not be started also ends here, since waitForFinished then returns
    // false. The limit is two minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return -1;
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    // trimmed() above drops the final newline, which would otherwise leave an empty last line, and
    // simplified() folds the column padding so that split() gives no empty fields. The last column
    // belongs to the largest block size measured.
    QByteArray figure = lines.isEmpty() ? QByteArray() : lines.last().simplified().split(' ').last();
    // The trailing k marks thousands of bytes per second. A line without it is not a result row,
    // so it counts as a failed run.
    if (!figure.endsWith('k'))
        return -1;
    figure.chop(1);
    bool ok = false;
    const double thousands_per_second = figure.toDouble(&ok);
    // The k is 1000 bytes and the result is in units of 1048576: "1234567.89k" becomes 1234567.89
    // * 1000 / 1048576, about 1177.4 MiB/s.
    return ok ? thousands_per_second * 1000.0 / double(kMiB) : -1;
}

// Deleter that lets unique_ptr release the contexts on every path out of work(), early returns
// included.
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The frames as the relay lays them out, sealed straight through EVP: one context, a new IV
// and the same size of authenticated header per frame on a context keyed once, as
// `openssl speed -evp` does.
class RawGcm
{
public:
    // Keys both contexts once. Later init calls pass null for the cipher and the key, which keeps
    // the expanded key and replaces the IV alone, so the per-frame cost has no key setup in it.
    RawGcm() : m_seal(EVP_CIPHER_CTX_new()), m_open(EVP_CIPHER_CTX_new())
    {
        std::memset(m_key, 7, sizeof m_key);
        std::memset(m_iv, 9, sizeof m_iv);
        std::memset(m_aad, 3, sizeof m_aad);
        // Any failed allocation or init leaves this false, and seal() and open() then refuse at
        // their first frame. The key, IV and header bytes must be filled before this line reads
        // them.
        m_ready = m_seal && m_open
                  && EVP_EncryptInit_ex(m_seal.get(), EVP_aes_256_gcm(), nullptr, m_key, m_iv) == 1
                  && EVP_DecryptInit_ex(m_open.get(), EVP_aes_256_gcm(), nullptr, m_key, m_iv) == 1;
    }

    // Each frame takes kHeaderBytes of room, the ciphertext, then the tag. The header room is
    // skipped and not written, so out must hold size plus kOverhead for each frame. A size of zero
    // seals nothing and returns true.
    bool seal(const char *plaintext, quint64 size, char *out)
    {
        // Two offsets advance together: in steps through the plaintext by whole frames, o through
        // the output by frame plus overhead. Frame 2 therefore starts at 2 * (kFrameBytes +
        // kOverhead).
        for (quint64 in = 0, o = 0; in < size; in += ct::kFrameBytes, o += ct::kFrameBytes + kOverhead) {
            // The last frame may be short; its tag then follows directly after its own ciphertext,
            // without padding.
            const int length = int(std::min(ct::kFrameBytes, size - in));
            auto *frame = reinterpret_cast<unsigned char *>(out + o + kHeaderBytes);
            int written = 0;
            int final_written = 0;
            // The frame number goes into the first IV byte, 0 to 31 within a segment, so each
            // frame of one call has its own IV. One byte would wrap at 256 frames.
            m_iv[0] = static_cast<unsigned char>(in / ct::kFrameBytes);
            // The order matters to GCM: new IV, then the authenticated header (an update with a
            // null output), then the data, then final. The tag can be fetched only after final.
            if (!m_ready || EVP_EncryptInit_ex(m_seal.get(), nullptr, nullptr, nullptr, m_iv) != 1
                || EVP_EncryptUpdate(m_seal.get(), nullptr, &written, m_aad, int(sizeof m_aad)) != 1
                || EVP_EncryptUpdate(m_seal.get(), frame, &written,
                                     reinterpret_cast<const unsigned char *>(plaintext + in), length)
                       != 1
                || EVP_EncryptFinal_ex(m_seal.get(), frame + written, &final_written) != 1
                || EVP_CIPHER_CTX_ctrl(m_seal.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes),
                                       frame + length)
                       != 1)
                return false;
        }
        return true;
    }

    // Here size is the plaintext length, not the sealed length; the frame positions are worked out
    // from it exactly as in seal(). Plaintext is written to out before the tag is checked, so out
    // counts for nothing when this returns false.
    bool open(const char *sealed, quint64 size, char *out)
    {
        for (quint64 o = 0, in = 0; o < size; o += ct::kFrameBytes, in += ct::kFrameBytes + kOverhead) {
            const int length = int(std::min(ct::kFrameBytes, size - o));
            const auto *frame = reinterpret_cast<const unsigned char *>(sealed + in + kHeaderBytes);
            int written = 0;
            int final_written = 0;
            // Must repeat the value seal() used for the same frame, or the tag check fails.
            m_iv[0] = static_cast<unsigned char>(o / ct::kFrameBytes);
            // The expected tag has to be set before the final call, because that call does the
            // comparison and fails on a mismatch. The const_cast is there because the control
            // function takes a non-const pointer, although setting a tag only reads from it.
            if (!m_ready || EVP_DecryptInit_ex(m_open.get(), nullptr, nullptr, nullptr, m_iv) != 1
                || EVP_DecryptUpdate(m_open.get(), nullptr, &written, m_aad, int(sizeof m_aad)) != 1
                || EVP_DecryptUpdate(m_open.get(), reinterpret_cast<unsigned char *>(out + o),
                                     &written, frame, length)
                       != 1
                || EVP_CIPHER_CTX_ctrl(m_open.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                                       const_cast<unsigned char *>(frame + length))
                       != 1
                || EVP_DecryptFinal_ex(m_open.get(), reinterpret_cast<unsigned char *>(out + o)
                                                        + written,
                                       &final_written)
                       != 1)
                return false;
        }
        return true;
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_seal;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_open;
    bool m_ready = false;
    unsigned char m_key[32];
    unsigned char m_iv[vorlen::crypto::kRelayFrameIvBytes];
    unsigned char m_aad[vorlen::crypto::kRelayFrameAadBytes];
};

// Seconds spent in each step by one worker.
struct Times
{
    double raw_seal = 0;
    double raw_open = 0;
    double seal = 0;
    double digest = 0;
    double open = 0;
    // Plaintext bytes, added once a segment has passed every step. All five rates divide this one
    // count, the digest's too, although the digest runs over the slightly longer sealed bytes.
    quint64 bytes = 0;
};

// A function-local static is initialised once even when several workers arrive together. After
// that they share it read-only.
const QByteArray &job_key()
{
    static const QByteArray key(ct::kJobKeyBytes, 'j');
    return key;
}

// Takes every `stride`-th segment of a file of `size` bytes from `first`; false on any refusal.
bool work(quint64 size, quint64 first, quint64 stride, Times *times)
{
    // Gives no value for a size it refuses, and the whole pass then fails.
    const auto geometry = ct::segment_geometry(size, kFramesPerSegment);
    if (!geometry)
        return false;
    // One segment of plaintext and one of sealed frames per worker, reused for each segment. This
    // is why memory grows with the thread count and not with the file size.
    QByteArray plaintext(qsizetype(kSegmentBytes), Qt::Uninitialized);
    QByteArray sealed(qsizetype(kSegmentBytes + kFramesPerSegment * kOverhead), Qt::Uninitialized);
    // Touched once up front, so no step pays for first-touch page faults in its time.
    plaintext.fill('\0');
    sealed.fill('\0');
    QByteArray check;
    // One per worker, because an EVP context carries the state of the frame in progress and cannot
    // be shared between threads.
    RawGcm raw;
    ct::SegmentIdentity identity{QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8"),
                                 QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d"), 1, 0, 1};
    // Workers interleave: with 32 segments and 8 workers, worker 3 takes 3, 11, 19 and 27. A
    // worker whose first index is past the end does nothing, returns true and adds a rate of zero.
    for (quint64 segment = first; segment < geometry->segment_count; segment += stride) {
        const auto layout = ct::segment_layout(size, kFramesPerSegment, segment);
        if (!layout)
            return false;
        // The one field that changes between segments; sealing and opening must see the same
        // value.
        identity.segment_index = segment;
        const quint64 plain_size = layout->plaintext_size;
        // Fresh data for each segment, made before any step's clock starts. Its cost shows up in
        // the whole-pass figure alone.
        if (RAND_bytes(reinterpret_cast<unsigned char *>(plaintext.data()), int(plain_size)) != 1)
            return false;
        // A separate copy of the first 4096 bytes, needed because both open steps write back over
        // plaintext.
        check = plaintext.first(4096);
        // The view and the span point into the two buffers, so neither buffer may be resized while
        // they are in use.
        const QByteArrayView plain_view(plaintext.constData(), qsizetype(plain_size));
        const std::span<char> sealed_span(sealed.data(), layout->ciphertext_size);

        // Raw EVP goes first and opens back into plaintext, so the protocol calls below start from
        // the same bytes and then overwrite the raw frames in sealed.
        auto start = Clock::now();
        if (!raw.seal(plaintext.constData(), plain_size, sealed.data()))
            return false;
        times->raw_seal += seconds_since(start);
        start = Clock::now();
        if (!raw.open(sealed.constData(), plain_size, plaintext.data()))
            return false;
        times->raw_open += seconds_since(start);

        start = Clock::now();
        if (!ct::encrypt_segment_frames_into(job_key(), identity, size, kFramesPerSegment, 0,
                                             layout->frame_count, plain_view, sealed_span))
            return false;
        times->seal += seconds_since(start);
        start = Clock::now();
        // Covers the sealed bytes, frame overhead included, and not the plaintext.
        const QByteArray digest = ct::sha512_digest(QByteArrayView(sealed.constData(), qsizetype(layout->ciphertext_size)));
        times->digest += seconds_since(start);
        // 64 bytes is the length of a SHA-512 digest. The check stands after the clock has been
        // read, like the comparison below.
        if (digest.size() != 64)
            return false;
        start = Clock::now();
        if (!ct::decrypt_segment_frames_into(job_key(), identity, size, kFramesPerSegment, 0,
                                             layout->frame_count,
                                             QByteArrayView(sealed.constData(), qsizetype(layout->ciphertext_size)),
                                             std::span<char>(plaintext.data(), plain_size)))
            return false;
        times->open += seconds_since(start);
        if (plaintext.first(4096) != check)
            return false;
        times->bytes += plain_size;
    }
    return true;
}

// MiB/s of every step: one worker's own rate, or the sum of the workers' rates, all of which
// ran side by side for the whole pass.
struct Rates
{
    // Filled by run_pass(); the fields mean something only when ok is true.
    double raw_seal = 0;
    double raw_open = 0;
    double seal = 0;
    double digest = 0;
    double open = 0;
    // File size over the elapsed time of the whole pass, so it also carries the random data,
    // thread start and the wait for the slowest worker.
    double wall = 0;
    bool ok = false;
};

Rates run_pass(quint64 size, int threads)
{
    // Sized before the threads start and not resized after, since each worker keeps a pointer to
    // its own element.
    std::vector<Times> times(static_cast<size_t>(threads));
    // Workers only ever set this to false, so one refusal marks the pass and the others still run
    // to their end.
    std::atomic<bool> ok{true};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Captures by reference hold because every thread is joined before the function returns.
        // The loop index is copied, as it changes while the threads start.
        workers.emplace_back([&, t] {
            if (!work(size, quint64(t), quint64(threads), &times[size_t(t)]))
                ok = false;
        });
    }
    // The times may be read only after these joins, which make the workers' writes visible here.
    for (std::thread &worker : workers)
        worker.join();
    Rates rates;
    rates.wall = mib(qint64(size)) / seconds_since(start);
    rates.ok = ok;
    const auto rate = [](quint64 bytes, double seconds) {
        // A worker that got no segment has zero seconds, which gives 0 and not a division by zero.
        return seconds > 0 ? mib(qint64(bytes)) / seconds : 0.0;
    };
    for (const Times &t : times) {
        // Two workers with 512 MiB each in 0.25 s of this step count as 2048 + 2048 = 4096 MiB/s.
        rates.raw_seal += rate(t.bytes, t.raw_seal);
        rates.raw_open += rate(t.bytes, t.raw_open);
        rates.seal += rate(t.bytes, t.seal);
        rates.digest += rate(t.bytes, t.digest);
        rates.open += rate(t.bytes, t.open);
    }
    return rates;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cloud segment sealing, digest and opening against raw EVP and openssl speed."));
    parser.addHelpOption();
    const QCommandLineOption size_option(QStringLiteral("size-mib"), QStringLiteral("First run, in MiB."),
                                         QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption large_option(QStringLiteral("large-size-mib"),
                                          QStringLiteral("Second run, whose peak memory must match the first's."),
                                          QStringLiteral("MiB"), QStringLiteral("4096"));
    const QCommandLineOption threads_option(QStringLiteral("threads"), QStringLiteral("Threads of the parallel pass."),
                                            QStringLiteral("n"), QStringLiteral("8"));
    parser.addOptions({size_option, large_option, threads_option});
    parser.process(app);
    // Text that is not a number converts to 0, so the check below refuses it together with zero
    // and negative values.
    const qint64 sizes[] = {parser.value(size_option).toLongLong(), parser.value(large_option).toLongLong()};
    const int threads = parser.value(threads_option).toInt();
    if (sizes[0] <= 0 || sizes[1] <= 0 || threads < 1) {
        std::fprintf(stderr, "sizes and threads must be positive\n");
        return 2;
    }

    std::printf("load average %s; %llu-frame segments of %llu MiB; frames: AES-256-GCM, relay frame "
                "version %d (the cipher the raw EVP and openssl speed figures use)\n",
                qPrintable(load_average()), static_cast<unsigned long long>(kFramesPerSegment),
                static_cast<unsigned long long>(kSegmentBytes / kMiB), int(vorlen::crypto::kRelayFrameVersion));
    // With -bytes there is a single block size and so a single result column, which
    // openssl_speed() picks up as the last one.
    const double speed_gcm = openssl_speed({QStringLiteral("speed"), QStringLiteral("-elapsed"), QStringLiteral("-bytes"),
                                            QStringLiteral("1048576"), QStringLiteral("-evp"),
                                            QStringLiteral("aes-256-gcm")});
    const double speed_sha = openssl_speed({QStringLiteral("speed"), QStringLiteral("-elapsed"),
                                            QStringLiteral("-evp"), QStringLiteral("sha512")});
    std::printf("openssl speed -elapsed -bytes 1048576 -evp aes-256-gcm: %.1f MiB/s\n", speed_gcm);
    std::printf("openssl speed -elapsed -evp sha512 (16384-byte blocks): %.1f MiB/s\n", speed_sha);
    // Also guards the divisions by these two figures in the tables below.
    if (speed_gcm <= 0 || speed_sha <= 0) {
        std::fprintf(stderr, "openssl speed did not run\n");
        return 1;
    }

    // Taken after the openssl runs and before any segment buffer exists; the growth goal is
    // measured from here.
    const qint64 idle = status_bytes("VmRSS:");
    std::printf("idle RSS %.1f MiB\n", mib(idle));
    bool all = true;
    qint64 peaks[2] = {-1, -1};
    for (int run = 0; run < 2; ++run) {
        const quint64 size = quint64(sizes[run]) * kMiB;
        // The kernel's peak only rises, so without a reset the second size would inherit the first
        // one's peak and the drift would mean nothing.
        if (!reset_peak()) {
            std::fprintf(stderr, "could not reset the peak resident size\n");
            return 1;
        }
        const Rates one = run_pass(size, 1);
        // Must be read before the parallel pass, whose extra buffers per thread would lift the
        // peak.
        peaks[run] = status_bytes("VmHWM:");
        reset_peak();
        const Rates many = run_pass(size, threads);
        const qint64 many_peak = status_bytes("VmHWM:");
        // Rates of a failed pass are partial, so this comes before anything is printed or judged.
        if (!one.ok || !many.ok) {
            std::fprintf(stderr, "a segment was refused or did not round-trip\n");
            return 1;
        }
        std::printf("\n%lld MiB, one thread (MiB/s)       ours    raw EVP   openssl speed  ours/speed  goal\n",
                    static_cast<long long>(sizes[run]));
        // Prints one cipher row and folds its result into all. Raw EVP is shown for comparison and
        // does not enter the goal.
        const auto cipher_row = [&](const char *name, double ours, double raw) {
            const bool met = ours >= kSpeedShareCipher * speed_gcm && ours >= kFloorCipherMiBs;
            all = all && met;
            std::printf("  %-28s %8.1f  %8.1f  %10.1f   %8.2f    >= %.2f and >= %.0f MiB/s: %s\n", name, ours,
                        raw, speed_gcm, ours / speed_gcm, kSpeedShareCipher, kFloorCipherMiBs, verdict(met));
        };
        cipher_row("encrypt_segment_frames_into", one.seal, one.raw_seal);
        cipher_row("decrypt_segment_frames_into", one.open, one.raw_open);
        const bool digest_met = one.digest >= kSpeedShareDigest * speed_sha && one.digest >= kFloorDigestMiBs;
        all = all && digest_met;
        std::printf("  %-28s %8.1f  %8s  %10.1f   %8.2f    >= %.2f and >= %.0f MiB/s: %s\n", "sha512_digest",
                    one.digest, "-", speed_sha, one.digest / speed_sha, kSpeedShareDigest, kFloorDigestMiBs,
                    verdict(digest_met));
        std::printf("  whole pass, random data included: %.1f MiB/s\n", one.wall);

        std::printf("%lld MiB, %d threads (MiB/s, summed)    ours    raw EVP   x one thread  goal\n",
                    static_cast<long long>(sizes[run]), threads);
        // Judges the scaling alone, against the one-thread rate from the same file size. A
        // negative raw means there is no raw counterpart, and a dash is printed.
        const auto scale_row = [&](const char *name, double ours, double single, double raw) {
            const double scale = single > 0 ? ours / single : 0;
            const bool met = scale >= kThreadScale;
            all = all && met;
            if (raw >= 0)
                std::printf("  %-28s %8.1f  %8.1f   %8.2f      >= %.0f: %s\n", name, ours, raw, scale,
                            kThreadScale, verdict(met));
            else
                std::printf("  %-28s %8.1f  %8s   %8.2f      >= %.0f: %s\n", name, ours, "-", scale,
                            kThreadScale, verdict(met));
        };
        scale_row("encrypt_segment_frames_into", many.seal, one.seal, many.raw_seal);
        scale_row("decrypt_segment_frames_into", many.open, one.open, many.raw_open);
        scale_row("sha512_digest", many.digest, one.digest, -1);
        std::printf("  whole pass, random data included: %.1f MiB/s; peak RSS %.1f MiB (for information: each "
                    "thread holds its own segment)\n",
                    many.wall, mib(many_peak));

        const double growth = mib(peaks[run] - idle);
        const bool growth_met = growth <= kRssGrowthMiB;
        all = all && growth_met;
        std::printf("  one-thread peak RSS %.1f MiB, growth over idle %.1f MiB, goal <= %.0f MiB: %s\n",
                    mib(peaks[run]), growth, kRssGrowthMiB, verdict(growth_met));
    }
    // Signed, so the printed figure shows which run used more; the goal takes its absolute value.
    const double drift = mib(peaks[1] - peaks[0]);
    const bool flat = std::abs(drift) <= kRssFlatMiB;
    all = all && flat;
    std::printf("\n%lld MiB run's one-thread peak minus the %lld MiB run's: %+.1f MiB, goal within %.0f MiB: %s\n",
                static_cast<long long>(sizes[1]), static_cast<long long>(sizes[0]), drift, kRssFlatMiB,
                verdict(flat));
    std::printf("goals %s (set for the 8-core machine; load average at the end %s)\n", verdict(all),
                qPrintable(load_average()));
    // A missed goal does not stop the run; every row is printed first and the misses come out
    // together here.
    return all ? 0 : 3;
}
