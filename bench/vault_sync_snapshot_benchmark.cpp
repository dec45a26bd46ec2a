// The vault sync snapshot: VaultClient::sync_snapshot fetching and validating the whole scope of
// 10000 and 100000 items, against curl fetching the same reply with the same request, both from
// an in-process devservice. The client runs in a child process of this program so that its peak
// resident growth over idle is its own and not the service's. The service itself is measured
// against a plain file: curl fetching the same bytes served as they are, with nothing to make.
// Usage: vault_sync_snapshot_benchmark [--items N ...] [--rounds R]   (default 10000 and 100000;
// R fetches each, the best time and the largest growth count; default 3)
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "desktop_client/vault/vault_client.h"
#include "devservice/core/dev_service_host.h"

#include "bench_process_memory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using vf::bench::verdict;
using vf::bench::status_bytes;
using vf::bench::reset_peak;

using namespace vorlen::devservice;
using Clock = std::chrono::steady_clock;

// These limits are inclusive: main compares with <=, so a ratio of exactly 1.3 still meets the
// goal.
constexpr double kMaxRatioToCurl = 1.3;
// Applies to runs of kLargest items or more; smaller runs are judged by the ratio to curl alone.
constexpr double kMaxSecondsAtLargest = 1.2;
constexpr int kLargest = 100000;
// The child's peak resident growth divided by the reply size curl reports: 30 MiB of growth for a
// 10 MiB reply is exactly 3.0 and passes.
constexpr double kMaxGrowthPerReplyByte = 3.0;
// The service's answer against the same bytes served as a plain file.
constexpr double kMaxServiceRatioToPlain = 1.5;
constexpr int kFilesPerFolder = 1000;

// Filler of an exact decoded length: 24 bytes become 32 base64 characters, whatever the fill
// character.
QString b64(int bytes, char fill)
{
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The number is padded on the left to 60 bytes before encoding, so 42 gives 58 times 'c' and then
// "42", and every ciphertext has the same length of 80 characters.
QJsonObject envelope(int n)
{
    // A distinct ciphertext per object, of a real name's size.
    return { { "ciphertext_b64", QString::fromLatin1(QByteArray::number(n).rightJustified(60, 'c').toBase64()) },
        { "nonce_b64", b64(24, 'n') }, { "metadata_wrapped_key_b64", "" }, { "metadata_key_version", 1 },
        { "metadata_generation", 1 }, { "metadata_schema_version", 1 }, { "metadata_aead_alg", 2 },
        { "metadata_key_source", 1 }, { "metadata_wrap_algorithm", 0 }, { "metadata_recipient_key_version", 0 } };
}

// Sends one JSON request and blocks until it ends, by running a local event loop. Any status
// outside 200 to 299 is printed and gives nullopt. A success whose body is not a JSON object gives
// an empty object, so callers that need a field have to read it from there.
std::optional<QJsonObject> call(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
    const QJsonObject &body, const QByteArray &cookie = {})
{
    QNetworkRequest request(url);
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", "vf_sid=" + cookie);
    request.setRawHeader("X-VorlenFile-Client-Release", "desktop/3");
    request.setRawHeader("Content-Type", "application/json");
    QNetworkReply *reply = nam.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A quit that came before exec would be lost and the loop would then wait forever, so a reply
    // that has already finished skips the loop.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray raw = reply->readAll();
    reply->deleteLater();
    // Without an HTTP answer, as when the connection is refused, the attribute is unset and the
    // status reads 0, which lands here too.
    if (status < 200 || status > 299) {
        std::fprintf(stderr, "%s %s: %d %s\n", method.constData(), qPrintable(url.path()), status, raw.left(300).constData());
        return std::nullopt;
    }
    return QJsonDocument::fromJson(raw).object();
}

// The child: one warm-up call that sets up the client's network stack (the idle state), then one
// snapshot; prints its seconds, its peak growth over the idle resident size and the item count.
// A fresh process per fetch, so no heap kept from an earlier reply hides the growth.
int client_main(const QStringList &args)
{
    // The arguments come in the order measure passes them: base URL, session cookie, vault id,
    // authorization generation. The vault id at index 2 goes to sync_snapshot rather than into the
    // config.
    vorlen::desktop::vault::VaultClientConfig config;
    config.api_base_url = QUrl(args.value(0));
    config.session_cookie = args.value(1);
    config.authorization_generation = args.value(3);
    config.timeout_ms = 120000;
    vorlen::desktop::vault::VaultClient client(config);
    // The peak is reset after the warm-up, so memory that the first call needed briefly does not
    // count as growth of the snapshot.
    if (!client.list_workspaces().ok || !reset_peak())
        return 1;
    const qint64 idle = status_bytes("VmRSS:");
    const auto start = Clock::now();
    const vorlen::desktop::vault::VaultSyncSnapshotResult snapshot
        = client.sync_snapshot(args.value(2), QString(), nullptr);
    // The clock is read before the memory figures, which keeps reading them out of the measured
    // time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qint64 growth = status_bytes("VmHWM:") - idle;
    if (!snapshot.ok) {
        std::fprintf(stderr, "sync_snapshot: %d %s\n", snapshot.http_status, qPrintable(snapshot.error));
        return 1;
    }
    // One line of three fields parted by single spaces; measure splits on that space and reads
    // them by position, so both ends have to change together.
    std::printf("%.6f %lld %zu\n", seconds, static_cast<long long>(growth), snapshot.items.size());
    return 0;
}

// The result of one size: times are the best of the rounds, growth is the largest, and the item
// count is the last child's.
struct Figures
{
    double ours_s = 0;
    double curl_s = 0;
    double plain_s = 0;
    qint64 growth = 0;
    // Both curl runs write this for each transfer, so what stays is the size of the last
    // plain-file transfer.
    qint64 reply_bytes = 0;
    std::size_t items = 0;
};

// Seeds `items` more objects (folders of up to 1000 files) under the root.
bool seed(QNetworkAccessManager &nam, const QUrl &base, const QString &vault, const QString &root, int items)
{
    // Folders count as items too. Seeding 10000 makes nine full folders (9 x 1001 = 9009), then a
    // tenth folder with the remaining 990 files. A count of zero posts nothing and succeeds.
    const QUrl objects = base.resolved(QUrl("/__dev/vault/objects"));
    int made = 0;
    while (made < items) {
        const QString folder = new_id();
        // The folder is posted before its files because their request names it as the parent.
        if (!call(nam, objects, "POST",
                { { "vault_id", vault }, { "parent_object_id", root },
                    { "objects", QJsonArray { QJsonObject { { "id", folder }, { "type", "folder" }, { "encrypted_metadata", envelope(made) },
                                     { "name_lookup_token_b64", b64(32, 'f') } } } } }))
            return false;
        ++made;
        QJsonArray files;
        // Widened to 64 bits before multiplying: from 524288 on, the product with 4096 no longer
        // fits a 32-bit int.
        for (int i = 0; i < kFilesPerFolder && made < items; ++i, ++made)
            files.append(QJsonObject { { "id", new_id() }, { "type", "file" }, { "encrypted_metadata", envelope(made) },
                { "name_lookup_token_b64", b64(32, 'n') }, { "plain_byte_size", qint64 { made } * 4096 } });
        // The list is empty when the folder itself was the last item wanted, as with 1002 items,
        // where the second folder stays empty.
        if (!files.isEmpty()
            && !call(nam, objects, "POST", { { "vault_id", vault }, { "parent_object_id", folder }, { "objects", files } }))
            return false;
    }
    return true;
}

std::optional<Figures> measure(DevService &service, const QUrl &base, const QString &cookie, const QString &vault,
    int rounds)
{
    const QString generation = service.vault_state(vault).value("authorization_generation").toString();
    // Drops the requests recorded while seeding, so the search below looks through those of this
    // measurement.
    service.clear_requests();
    Figures figures;
    // A start value above any real time, so the first round's figure replaces it.
    figures.ours_s = 1e9;
    for (int i = 0; i < rounds; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), { "--client", base.toString(), cookie, vault, generation });
        // The service answers on its own thread; this one only waits.
        if (!child.waitForStarted(10000) || !child.waitForFinished(-1) || child.exitCode() != 0) {
            std::fprintf(stderr, "the client run failed\n");
            return std::nullopt;
        }
        // A missing field would read as an empty array and so as 0, without an error here; main's
        // comparison of the item count catches an empty line.
        const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
        figures.ours_s = std::min(figures.ours_s, out.value(0).toDouble());
        figures.growth = std::max(figures.growth, out.value(1).toLongLong());
        figures.items = static_cast<std::size_t>(out.value(2).toULongLong());
    }

    // curl replays the client's own request: its query and headers, byte for byte.
    std::optional<DevRequest> sent;
    // The loop runs on to the end, so the request of the last round is the one replayed.
    for (const DevRequest &r : service.requests()) {
        if (r.path.endsWith("/sync-snapshot"))
            sent = r;
    }
    if (!sent)
        return std::nullopt;
    QUrl url = base.resolved(QUrl(sent->path));
    url.setQuery(sent->query);
    // With --fail an HTTP error becomes a nonzero exit code. The -w text prints one line per
    // transfer; its backslash is doubled so that curl, not the C++ compiler, turns it into a line
    // break.
    QStringList arguments { "-sS", "--fail", "-w", "%{time_total} %{size_download}\\n" };
    for (const auto &[name, value] : sent->headers) {
        const QByteArray lower = name.toLower();
        // curl writes these headers itself for its own connection, so the client's values are left
        // out.
        if (lower == "host" || lower == "connection" || lower == "content-length")
            continue;
        // Passed on as a plain header, this would leave a compressed body undecoded. With
        // --compressed curl asks for the encodings it knows and decodes them, so the kept file
        // holds readable JSON.
        if (lower == "accept-encoding") {
            arguments << "--compressed";
            continue;
        }
        arguments << "-H" << QString::fromLatin1(name + ": " + value);
    }
    // Runs curl `rounds` times (the first also keeping the body in `keep`); the best time.
    const auto run_curl = [&](const QString &keep, double *best) {
        // One curl process makes all the transfers, each URL with its own -o. Three rounds give
        // the kept file and then /dev/null twice. The times are curl's own per transfer, so
        // starting the process is not in them.
        QStringList all = arguments;
        for (int i = 0; i < rounds; ++i)
            all << "-o" << (i == 0 && !keep.isEmpty() ? keep : QStringLiteral("/dev/null"))
                << url.toString(QUrl::FullyEncoded);
        QProcess curl;
        curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        curl.start("curl", all);
        if (!curl.waitForStarted(10000) || !curl.waitForFinished(-1) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed\n");
            return false;
        }
        *best = 1e9;
        // The bodies go to files, so standard output holds nothing but the -w lines.
        for (const QByteArray &line : curl.readAllStandardOutput().trimmed().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            *best = std::min(*best, parts.value(0).toDouble());
            figures.reply_bytes = parts.value(1).toLongLong();
        }
        return true;
    };
    QTemporaryDir scratch;
    const QString kept = scratch.filePath(QStringLiteral("snapshot.json"));
    if (!scratch.isValid() || !run_curl(kept, &figures.curl_s))
        return std::nullopt;
    // The plain file: the same bytes answered as they are, through the same listener.
    QFile file(kept);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A queued fault with status 200 serves here as a canned answer: the body just kept, sent
    // without building a snapshot.
    DevFault plain;
    plain.status = 200;
    plain.body = file.readAll();
    // One answer is queued for each transfer of the next curl run, which makes exactly `rounds` of
    // them to this path.
    for (int i = 0; i < rounds; ++i)
        service.queue_fault(sent->path, plain);
    plain.body.clear();
    if (!run_curl(QString(), &figures.plain_s))
        return std::nullopt;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList all = app.arguments();
    // Has to come before the parser, which does not know --client and would end the process with
    // an error. Dropping two entries, the program and the switch, leaves the base URL at index 0.
    if (all.size() >= 2 && all.at(1) == QLatin1String("--client"))
        return client_main(all.mid(2));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Vault sync snapshot fetch and validation against curl."));
    parser.addHelpOption();
    const QCommandLineOption items_option(QStringLiteral("items"), QStringLiteral("Items of one run (repeatable)."), QStringLiteral("n"));
    const QCommandLineOption rounds_option(QStringLiteral("rounds"), QStringLiteral("Fetches per run; the best counts."), QStringLiteral("r"), QStringLiteral("3"));
    parser.addOption(items_option);
    parser.addOption(rounds_option);
    parser.process(app);
    QList<int> runs;
    for (const QString &value : parser.values(items_option)) {
        bool ok = false;
        const int n = value.toInt(&ok);
        if (!ok || n < 1 || n > 1000000) {
            std::fprintf(stderr, "--items takes 1 to 1000000\n");
            return 2;
        }
        runs.append(n);
    }
    // Ascending order is needed because the scope can only grow: given 100000 and 10000, the
    // program measures 10000 first and then adds 90000. A repeated size adds nothing and is
    // measured again.
    std::sort(runs.begin(), runs.end());
    if (runs.isEmpty())
        runs = { 10000, kLargest };
    bool rounds_ok = false;
    const int rounds = parser.value(rounds_option).toInt(&rounds_ok);
    if (!rounds_ok || rounds < 1 || rounds > 20) {
        std::fprintf(stderr, "--rounds takes 1 to 20\n");
        return 2;
    }

    DevServiceHost host;
    if (!host.started())
        return 1;
    DevService &service = host.service();
    DevAccount account;
    account.username = "bench";
    account.email = "bench@example.test";
    account.password = "bench-password";
    service.add_account(account);
    const QString cookie = service.open_session("bench");
    QNetworkAccessManager nam;
    // The vault is created through the public API with the session cookie, while seeding uses the
    // development endpoint without one. The key fields are filler of set lengths from b64.
    const auto made = call(nam, host.base_url().resolved(QUrl("/api/v1/vaults")), "POST",
        { { "name", "Bench" }, { "display_name", "Bench" }, { "is_vault_intake", false },
            { "metadata_privacy_mode", "encrypted_names_v1" }, { "encrypted_names_enabled", true },
            { "encrypted_metadata", envelope(0) }, { "name_lookup_token_b64", b64(32, 'v') },
            { "root_dir_key_wrap_version", 1 }, { "wrapped_root_dir_key_b64", b64(72, 'd') }, { "umk_wrap_algorithm", 1 },
            { "umk_salt_b64", b64(16, 's') }, { "wrapped_umk_b64", b64(72, 'u') }, { "wrapped_recovery_umk_b64", b64(72, 'r') },
            { "wrapped_access_private_key_b64", b64(104, 'p') }, { "access_public_key_b64", b64(1184, 'k') },
            { "access_key_algorithm", 2 } },
        cookie.toUtf8());
    if (!made)
        return 1;
    const QString vault = made->value("id").toString();
    const QString root = made->value("root_object_id").toString();

    bool all_met = true;
    int seeded = 0;
    std::printf("%-8s %10s %10s %8s %10s %10s %12s %12s %8s\n", "items", "ours s", "curl s", "ours/curl", "plain s",
        "curl/plain", "reply MiB", "growth MiB", "growth/reply");
    for (const int items : runs) {
        // Runs grow one scope: the next size adds to what the last one seeded.
        if (!seed(nam, host.base_url(), vault, root, items - seeded))
            return 1;
        seeded = items;
        const auto figures = measure(service, host.base_url(), cookie, vault, rounds);
        if (!figures)
            return 1;
        // Checked before any figure is printed, since a short snapshot would look fast. The root
        // is not among the seeded items, so equality also means that the snapshot does not list
        // it.
        if (figures->items != static_cast<std::size_t>(items)) {
            std::fprintf(stderr, "the snapshot held %zu items, not %d\n", figures->items, items);
            return 1;
        }
        const double ratio = figures->ours_s / figures->curl_s;
        // Here curl's time is the numerator: it stands for the service building its answer, set
        // against sending the same bytes ready-made.
        const double service_ratio = figures->curl_s / figures->plain_s;
        const double per_byte = static_cast<double>(figures->growth) / static_cast<double>(figures->reply_bytes);
        std::printf("%-8d %10.3f %10.3f %8.2f %10.3f %10.2f %12.1f %12.1f %8.2f\n", items, figures->ours_s,
            figures->curl_s, ratio, figures->plain_s, service_ratio,
            static_cast<double>(figures->reply_bytes) / (1024.0 * 1024.0),
            static_cast<double>(figures->growth) / (1024.0 * 1024.0), per_byte);
        const bool speed = ratio <= kMaxRatioToCurl && (items < kLargest || figures->ours_s <= kMaxSecondsAtLargest);
        const bool memory = per_byte <= kMaxGrowthPerReplyByte;
        const bool service_speed = service_ratio <= kMaxServiceRatioToPlain;
        // The 1.2 s is written into the text, so it has to be changed along with
        // kMaxSecondsAtLargest.
        std::printf("  goal: at most %.1fx curl's time%s: %s; peak growth at most %.0fx the reply: %s\n", kMaxRatioToCurl,
            items >= kLargest ? " and at most 1.2 s" : "", verdict(speed), kMaxGrowthPerReplyByte, verdict(memory));
        std::printf("  goal: the service's answer at most %.1fx the plain file's: %s\n", kMaxServiceRatioToPlain,
            verdict(service_speed));
        // A missed goal is remembered and the larger sizes still run; a failed run returns 1 at
        // once.
        all_met = all_met && speed && memory && service_speed;
    }
    // Information for the reader; the core count changes neither the goals nor the exit status.
    std::printf("goal judged for an 8-core machine; this one has %d cores\n", QThread::idealThreadCount());
    return all_met ? 0 : 3;
}
