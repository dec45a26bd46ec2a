// Consecutive saves of a receiving checkpoint through the secret journal on the Secret Service,
// each save beside a raw read and write of a text of the journal's size straight through the
// same store: the floor the journal cannot beat. With secret-tool installed, its store and
// lookup pairs of the same size follow, for information. Run it under
// tests/support/with_test_keyring.sh.
// Usage: cloud_checkpoint_store_benchmark [--saves N]
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "crypto_hash/digest.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

using namespace vorlen;
using native::CloudCheckpoint;
using Clock = std::chrono::steady_clock;

// The three goals main() checks at the end. kRawRatio compares the median save with the median raw
// pair and so moves with the machine's speed; the other two are absolute times in milliseconds.
constexpr double kRawRatio = 1.2;
constexpr double kMedianMs = 8;
constexpr double kP99Ms = 25;

const QString kTransfer = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
const QString kFile = QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d");
const QString kOwner = QStringLiteral("recipient:bench");
// Built from kTransfer and kFile when the program starts. Objects in one source file are
// initialised in the order they are defined, so this must stay below both.
const QString kRef = QStringLiteral("cloud-context:receive:") + kTransfer + u':' + kFile;
// A separate key from kRef, so the raw pair never overwrites the journal that the next save builds
// on.
const QString kRawRef = QStringLiteral("cloud-bench-raw-pair");

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

QString load_average()
{
    // The first three fields of the line are the 1, 5 and 15 minute averages: "0.52 0.58 0.59
    // 1/467 12345" becomes "0.52 0.58 0.59".
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

double milliseconds_since(Clock::time_point start)
{
    // The floating-point duration keeps fractions of a millisecond, which a cast to whole
    // milliseconds would drop.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because sorting reorders it; the caller's samples stay in the order they were
// measured. For 1, 2, 4, 9 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank.
double p99(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Integer form of rounding 0.99 * n up. 500 samples give 49599 / 100 = 495, so the 495th
    // smallest is returned and five lie above it; a single sample gives rank 1. The clamp below
    // keeps the index inside the vector.
    const size_t rank = (values.size() * 99 + 99) / 100;
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// The receiving checkpoints from no committed segment to `saves` of them, one frame each.
std::vector<CloudCheckpoint> checkpoints(int saves)
{
    // One object is changed step by step and copied into the result after each step, so entry i
    // has i committed segments and the result holds saves + 1 entries. main() relies on that to
    // pass entry i - 1 as the predecessor of entry i.
    CloudCheckpoint c;
    c.direction = native::CloudCheckpointDirection::receive;
    c.transfer_id = kTransfer;
    c.file_id = kFile;
    c.owner_identity = kOwner;
    c.partial_path = QStringLiteral("/home/user/Downloads/.vorlenfile-staging/") + kFile + QStringLiteral(".part");
    c.output_path = QStringLiteral("/home/user/Downloads/report.pdf");
    c.secret_ref = kRef;
    c.recipient_destination_identity = QStringLiteral("2049:123456");
    c.generation = 1;
    c.attempt = 1;
    c.frames_per_segment = 1;
    c.file_ordinal = 0;
    // Widened before the multiplication: with 2047 saves the product is 2048 * 1048576 = 2^31, one
    // more than a 32-bit int can hold.
    c.logical_size = qint64(saves + 1) * 1048576;
    c.commitment_chain = native::cloud_checkpoint_initial_commitment();
    c.api_origin = QUrl(QStringLiteral("https://api.example.test"));
    c.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    std::vector<CloudCheckpoint> all{c};
    // 128 zeros, the length of a SHA-512 digest in hex, start the prefix chain. Entry 0 is already
    // in the list by now and does not carry this value.
    QString prefix(128, u'0');
    for (int i = 0; i < saves; ++i) {
        // The digest of the decimal index takes the place of a segment's digest, so each step
        // differs, runs repeat exactly and no file data is needed.
        const QByteArray digest = crypto::sha512(QByteArray::number(i));
        // Both chains feed their previous value into the next one, so the steps must run in index
        // order. The 32 bytes of 'k' are the same as job_key in secret().
        c.commitment_chain = native::cloud_checkpoint_next_commitment_digest(
            QByteArray(32, 'k'), c.commitment_chain, 0, quint64(i), digest.toHex());
        prefix = native::cloud_checkpoint_prefix_step_digest(prefix, digest);
        c.recipient_prefix_sha512 = prefix;
        c.next_committed_segment = quint64(i + 1);
        c.server_availability_cursor = i + 1;
        all.push_back(c);
    }
    return all;
}

// The transfer, file and owner match those in checkpoints(), so the secret and the checkpoints
// describe the same job.
native::CloudCheckpointSecret secret()
{
    native::CloudCheckpointSecret s;
    s.transfer_id = kTransfer;
    s.file_id = kFile;
    s.owner_identity = kOwner;
    s.link = QStringLiteral("oKGio6SlpqeoqaqrrK2urw");
    s.receiving_session_bearer = QStringLiteral("receive-bearer");
    s.job_key = QByteArray(32, 'k');
    return s;
}

// Forwards to the real store and keeps the size of the last text written, so the raw pair
// moves a text of exactly the journal's size.
class SizingStore : public native::NativeSecureStore
{
public:
    // Keeps only a reference, so the real store must outlive this object.
    explicit SizingStore(native::NativeSecureStore &real) : m_real(real) {}
    qsizetype last_written = 0;

    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        // Counted in QString characters, and recorded before forwarding, so a failed write changes
        // it too. If one save writes several texts, the last one counts.
        last_written = value.size();
        return m_real.write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return m_real.read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override { return m_real.remove(key, error); }

private:
    native::NativeSecureStore &m_real;
};

// A text of `size` characters that differs from the previous one, as each journal does.
QString text_of(qsizetype size, int round)
{
    // The round number overwrites the start of the text: size 5 and round 42 give "42aaa". A size
    // shorter than the number cuts the number off. All characters are ASCII, so the UTF-8 form has
    // as many bytes as the text has characters.
    QString text(size, u'a');
    const QString mark = QString::number(round);
    for (qsizetype i = 0; i < std::min(size, mark.size()); ++i)
        text[i] = mark[i];
    return text;
}

// One `secret-tool store` and `secret-tool lookup`, in milliseconds; -1 when either failed.
double secret_tool_pair(const QString &tool, const QString &service, const QString &text)
{
    // The clock starts before the first process does, so the result includes starting both
    // processes.
    const auto start = Clock::now();
    QProcess store;
    store.start(tool, {QStringLiteral("store"), QStringLiteral("--label=vf bench"), QStringLiteral("service"), service,
                       QStringLiteral("key"), kRawRef});
    store.write(text.toUtf8());
    // secret-tool reads the secret from standard input up to its end; without closing the channel
    // it would keep waiting until the timeout.
    store.closeWriteChannel();
    if (!store.waitForFinished(30000) || store.exitStatus() != QProcess::NormalExit || store.exitCode() != 0)
        return -1;
    QProcess lookup;
    lookup.start(tool, {QStringLiteral("lookup"), QStringLiteral("service"), service, QStringLiteral("key"), kRawRef});
    // Only the length of the output is checked, not its content. Output longer than the text is
    // accepted.
    if (!lookup.waitForFinished(30000) || lookup.exitStatus() != QProcess::NormalExit || lookup.exitCode() != 0
        || lookup.readAllStandardOutput().size() < text.size())
        return -1;
    return milliseconds_since(start);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cloud checkpoint saves against raw Secret Service reads and writes; run under "
                       "tests/support/with_test_keyring.sh."));
    parser.addHelpOption();
    const QCommandLineOption saves_option(QStringLiteral("saves"), QStringLiteral("Consecutive saves."),
                                          QStringLiteral("n"), QStringLiteral("500"));
    parser.addOption(saves_option);
    parser.process(app);
    // toInt() gives 0 for text that is not a number, so "abc" is turned down by the same check as
    // 0 or a negative count.
    const int saves = parser.value(saves_option).toInt();
    if (saves < 1) {
        std::fprintf(stderr, "--saves needs a positive count\n");
        return 2;
    }
    std::printf("load average %s; %d saves\n", qPrintable(load_average()), saves);

    // The process id keeps the entries of two benchmarks running at once apart.
    const QString service = QStringLiteral("vf-cloud-bench-%1").arg(QCoreApplication::applicationPid());
    const auto real = desktop::make_platform_secure_store(service, 5000);
    // The journal writes through `sizing`, while the raw pair calls `real` directly. That way
    // last_written keeps the journal's size when the raw text is written.
    SizingStore sizing(*real);
    native::CloudCheckpointStore store(sizing);
    const std::vector<CloudCheckpoint> all = checkpoints(saves);
    const native::CloudCheckpointSecret material = secret();
    // Succeeds without doing anything, so the save times contain no publishing work.
    const auto publish = [](const CloudCheckpoint &, QString *) { return true; };
    QString error;
    // The first save starts the journal; it and a first raw write are not timed.
    if (!store.save(all[0], material, publish, &error)
        || !real->write_text(kRawRef, text_of(sizing.last_written, 0), &error)) {
        std::fprintf(stderr, "the Secret Service refused the first save (%s); run under "
                             "tests/support/with_test_keyring.sh\n",
                     qPrintable(error));
        return 1;
    }

    // Each save is followed by its raw pair, so both see the same load.
    std::vector<double> save_ms;
    std::vector<double> raw_ms;
    std::vector<double> read_ms;
    // Starts at the largest value so that the first timed save replaces it.
    qsizetype journal_min = std::numeric_limits<qsizetype>::max();
    qsizetype journal_max = 0;
    bool failed = false;
    for (int i = 1; i <= saves && !failed; ++i) {
        auto start = Clock::now();
        // Passes the checkpoint of the previous save as the last argument, which is why the loop
        // starts at 1 and entry 0 was saved beforehand.
        if (!store.save(all[size_t(i)], material, publish, &error, &all[size_t(i - 1)])) {
            std::fprintf(stderr, "save %d: %s\n", i, qPrintable(error));
            failed = true;
            break;
        }
        save_ms.push_back(milliseconds_since(start));
        journal_min = std::min(journal_min, sizing.last_written);
        journal_max = std::max(journal_max, sizing.last_written);
        // Built before the clock restarts, so making the text is not charged to the raw pair.
        const QString text = text_of(sizing.last_written, i);
        start = Clock::now();
        const std::optional<QString> read = real->read_text(kRawRef, &error);
        // The clock is not restarted after the read, so the raw time taken below covers read and
        // write together and the read time is a part of it.
        read_ms.push_back(milliseconds_since(start));
        // The read fetches the text of the round before; for round 1 that is the untimed first raw
        // write.
        if (!read || !real->write_text(kRawRef, text, &error)) {
            std::fprintf(stderr, "raw pair %d: %s\n", i, qPrintable(error));
            failed = true;
            break;
        }
        raw_ms.push_back(milliseconds_since(start));
    }
    // Loading against the last checkpoint shows that the timed saves left a journal that can be
    // read back. It is skipped after a failure, whose message has already been printed.
    const auto loaded = failed ? std::nullopt : store.load(all.back(), kOwner, &error);
    if (!failed && !loaded) {
        std::fprintf(stderr, "the last save does not load: %s\n", qPrintable(error));
        failed = true;
    }

    std::vector<double> tool_ms;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("secret-tool"));
    if (!failed && !tool.isEmpty()) {
        for (int i = 1; i <= saves; ++i) {
            // Uses the largest journal size seen, since these pairs run after the saves and not
            // beside them.
            const double ms = secret_tool_pair(tool, service, text_of(journal_max, i));
            if (ms < 0) {
                std::fprintf(stderr, "secret-tool pair %d failed\n", i);
                // An empty list makes the table print "failed" for this row. A failure here does
                // not change the exit status.
                tool_ms.clear();
                break;
            }
            tool_ms.push_back(ms);
        }
    }
    // Placed before the failure check, so a run that broke off in the loop also removes its
    // entries.
    real->remove(kRef, &error);
    real->remove(kRawRef, &error);
    if (failed)
        return 1;

    std::printf("journal text %lld to %lld characters\n", static_cast<long long>(journal_min),
                static_cast<long long>(journal_max));
    std::printf("%-44s %10s %10s\n", "(ms)", "median", "p99");
    std::printf("%-44s %10.2f %10.2f\n", "CloudCheckpointStore::save", median(save_ms), p99(save_ms));
    std::printf("%-44s %10.2f %10.2f\n", "raw read_text + write_text (the floor)", median(raw_ms), p99(raw_ms));
    std::printf("%-44s %10.2f %10.2f\n", "  of which read_text", median(read_ms), p99(read_ms));
    if (tool.isEmpty())
        std::printf("%-44s not installed\n", "secret-tool store + lookup");
    else if (tool_ms.empty())
        std::printf("%-44s failed\n", "secret-tool store + lookup");
    else
        std::printf("%-44s %10.2f %10.2f  (for information: two processes per pair)\n",
                    "secret-tool store + lookup", median(tool_ms), p99(tool_ms));

    // A ratio of medians, so a few slow outliers on either side hardly move it. A 6 ms save over a
    // 4 ms raw pair gives 1.5 and misses this goal, although 6 ms is within the absolute one.
    const double ratio = median(raw_ms) > 0 ? median(save_ms) / median(raw_ms) : 0;
    const bool ratio_met = ratio <= kRawRatio;
    // Compares the unrounded value: 8.004 ms is printed as 8.00 and still misses the goal.
    const bool median_met = median(save_ms) <= kMedianMs;
    const bool p99_met = p99(save_ms) <= kP99Ms;
    std::printf("goal median save / median raw pair %.2f <= %.1f: %s\n", ratio, kRawRatio, verdict(ratio_met));
    std::printf("goal median save %.2f ms <= %.0f ms: %s\n", median(save_ms), kMedianMs, verdict(median_met));
    std::printf("goal p99 save %.2f ms <= %.0f ms: %s\n", p99(save_ms), kP99Ms, verdict(p99_met));
    const bool all_met = ratio_met && median_met && p99_met;
    // The load is read again here; compared with the figure printed at the start it shows whether
    // other work came in during the run.
    std::printf("goals %s (set for the 8-core machine; load average at the end %s)\n", verdict(all_met),
                qPrintable(load_average()));
    return all_met ? 0 : 3;
}
