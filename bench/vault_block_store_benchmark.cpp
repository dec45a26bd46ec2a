// The vault block store's throughput: curl putting and getting 32 blocks (1 GiB) and 128 blocks
// (4 GiB) of 32 MiB + 16 bytes through an in-process devservice (one curl, eight transfers at a
// time, as the transfer worker's block workers go), against dd conv=fsync writing and cat
// reading the same bytes on the same disk, one block after the other. Also the service's
// resident growth per run.
// Usage: vault_block_store_benchmark [--blocks N ...] [--dir PATH]   (default 32 and 128, a
// temporary folder)
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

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
#include <QTimer>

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

constexpr qint64 kBlock = 33554432;
// One stored block is 33554448 bytes. The block file made in main() must have exactly this length,
// since the upload plan announces it as the cipher size.
constexpr qint64 kCipher = kBlock + 16;
constexpr double kMinRateMiBs = 400;
constexpr double kMinShareOfDd = 0.5;
// The limit is in bytes, like the growth it is compared with. The printed goal spells out 160 MiB
// as text, so a change here needs the same change there.
constexpr qint64 kMaxGrowth = qint64 { 160 } * 1024 * 1024;
// Also repeated as text in the last printed goal.
constexpr qint64 kMaxGrowthDifference = qint64 { 16 } * 1024 * 1024;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Encodes a run of one repeated byte. The callers care about the decoded length: 40 bytes become
// 56 characters of Base64.
QString b64(int bytes, char fill)
{
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

// The generation has to follow the file's life: an upload is prepared with 1 and finalized with 2.
// The seed varies the ciphertext from one run to the next.
QJsonObject envelope(int generation, char seed)
{
    return { { "ciphertext_b64", b64(40, seed) }, { "nonce_b64", b64(12, 'n') }, { "metadata_wrapped_key_b64", "" },
        { "metadata_key_version", 1 }, { "metadata_generation", generation }, { "metadata_schema_version", 1 },
        { "metadata_aead_alg", 2 }, { "metadata_key_source", 1 }, { "metadata_wrap_algorithm", 0 },
        { "metadata_recipient_key_version", 0 } };
}

// The vault API over plain HTTP, as the tests call it.
class Api
{
public:
    Api(QUrl base, QByteArray cookie)
        : base_(std::move(base))
        , cookie_(std::move(cookie))
    {
    }

    // Sends one request and blocks in a local event loop until it is done. A status outside 200 to
    // 299 is printed and gives nullopt, and so does a request that got no HTTP answer, whose
    // status reads as 0.
    std::optional<QJsonObject> call(const QByteArray &method, const QString &path, const QJsonObject &body,
        const QString &generation = {})
    {
        QNetworkRequest request(base_.resolved(QUrl(path)));
        request.setRawHeader("Cookie", "vf_sid=" + cookie_);
        request.setRawHeader("X-VorlenFile-Client-Release", "desktop/3");
        request.setRawHeader("Content-Type", "application/json");
        // The header goes out only when the caller passes a generation. The upload steps do;
        // creating the vault and preparing a download do not.
        if (!generation.isEmpty())
            request.setRawHeader("X-VorlenFile-Vault-Authorization-Generation", generation.toLatin1());
        QNetworkReply *reply = nam_.sendCustomRequest(request, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit the signal again, and entering the loop
        // then would wait forever.
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray raw = reply->readAll();
        // The manager owns its replies until it is destroyed itself, so each one is released here
        // once its body has been read.
        reply->deleteLater();
        if (status < 200 || status > 299) {
            std::fprintf(stderr, "%s %s: %d %s\n", method.constData(), qPrintable(path), status, raw.constData());
            return std::nullopt;
        }
        return QJsonDocument::fromJson(raw).object();
    }

private:
    QUrl base_;
    QByteArray cookie_;
    QNetworkAccessManager nam_;
};

// Runs a program to its end; false when it fails.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    // Only the start has a limit, 10 s. The transfer itself may take as long as it needs.
    if (!process.waitForStarted(10000) || !process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        return false;
    }
    return true;
}

// Times are seconds for all blocks of a run together, and growth is in bytes; main() turns them
// into rates.
struct Figures
{
    double put_s = 0;
    double get_s = 0;
    double dd_s = 0;
    double cat_s = 0;
    qint64 growth = 0;
};

// Uploads one file of the given number of blocks, downloads it and then repeats the bytes with dd
// and cat. Any failed step gives nullopt, which ends the program. The seed also forms the name
// lookup token, so main() passes a new letter for each file it puts under the same root.
std::optional<Figures> measure(DevService &service, Api &api, const QString &vault, const QString &root, const QString &scratch,
    int blocks, char seed)
{
    // The product is computed in 64 bits because kBlock is a qint64: 128 blocks are 4294967296
    // bytes. This is the plain size, without the 16 extra bytes of each block.
    const qint64 size = blocks * kBlock;
    QJsonArray plan;
    for (int i = 0; i < blocks; ++i)
        plan.append(QJsonObject { { "block_index", i }, { "blob_guid", QString("part-%1").arg(i) }, { "plain_byte_size", kBlock },
            { "cipher_byte_size", kCipher }, { "content_type", "application/octet-stream" } });
    // Read once before the upload is prepared, then sent with each prepare, complete and finalize
    // call of this run.
    const QString generation = service.vault_state(vault).value("authorization_generation").toString();
    const QString base = "/api/v1/vaults/" + vault + "/";
    const auto prepared = api.call("POST", base + "prepare-upload",
        { { "files", QJsonArray { QJsonObject { { "parent_object_id", root }, { "encrypted_metadata", envelope(1, seed) },
                                   { "name_lookup_token_b64", b64(32, seed) }, { "name_lookup_token_version", 1 },
                                   { "search_index", QJsonObject { { "index_version", 1 }, { "normalization_version", 1 },
                                                         { "scope_object_id", root }, { "tokens_b64", QJsonArray { b64(32, seed) } } } },
                                   { "plain_byte_size", size }, { "block_size_bytes", kBlock }, { "block_count", blocks },
                                   { "wrapped_file_key_b64", b64(72, 'k') }, { "key_wrap_version", 1 }, { "blocks", plan } } } } },
        generation);
    if (!prepared)
        return std::nullopt;
    // The request names a single file, so its answer is the first entry. The object id and the
    // token tie the later calls to this upload.
    const QJsonObject file = prepared->value("files").toArray().at(0).toObject();
    const QString id = file.value("object_id").toString();
    const QString token = prepared->value("upload_prepare_token").toString();
    const QString body = scratch + "/block.bin";

    Figures figures;
    // The peak is reset before the idle size is read, so that the high-water mark taken after the
    // downloads belongs to this run and not to an earlier one.
    if (!reset_peak())
        return std::nullopt;
    const qint64 idle = status_bytes("VmRSS:");
    // One curl for all blocks, eight transfers at a time, as a transfer worker's block workers go.
    QStringList put_arguments { "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "8", "-H", "Content-Type: application/octet-stream" };
    // Each target needs its own -o and -T pair. All uploads send the same block file, so reading
    // the source costs little beside the transfer.
    for (const QJsonValue &target : file.value("uploads").toArray())
        put_arguments += { "-o", "/dev/null", "-T", body, target.toObject().value("url").toString() };
    // The span includes starting curl and opening its connections. Completing the blocks comes
    // afterwards and is not part of the put rate.
    auto start = Clock::now();
    if (!run("curl", put_arguments))
        return std::nullopt;
    figures.put_s = seconds_since(start);
    for (int i = 0; i < blocks; ++i) {
        // Works on a copy of the planned entry: the completion call sends the block without its
        // blob_guid, and the plan stays as it was.
        QJsonObject block = plan.at(i).toObject();
        block.remove("blob_guid");
        if (!api.call("POST", base + "complete-upload", { { "object_id", id }, { "upload_prepare_token", token }, { "blocks", QJsonArray { block } } },
                generation))
            return std::nullopt;
    }
    // Moves the metadata from generation 1, named as the expected one, to the envelope of
    // generation 2.
    if (!api.call("POST", base + "finalize-upload",
            { { "object_id", id }, { "upload_prepare_token", token }, { "expected_metadata_generation", 1 },
                { "encrypted_metadata", envelope(2, seed) },
                { "encrypted_file_format", QJsonObject { { "format_id", "vorlenfile-vault" }, { "format_version", 1 },
                                               { "chunk_nonce_scheme", "fixed-zero32-be64-index-v1" },
                                               { "manifest_auth_algorithm", "HMAC-SHA-256" }, { "manifest_auth_tag_b64", b64(32, 't') } } } },
            generation))
        return std::nullopt;
    QStringList urls;
    // The links come in pages of at most 25 blocks, so 32 blocks need at least two requests and
    // 128 at least six. The service's next index drives the loop. All links are collected before
    // the clock starts.
    for (int start_index = 0; start_index < blocks;) {
        const auto page = api.call("POST", base + "prepare-download",
            { { "object_id", id }, { "start_block_index", start_index }, { "max_blocks", 25 } });
        if (!page)
            return std::nullopt;
        for (const QJsonValue &block : page->value("blocks").toArray())
            urls.append(block.toObject().value("url").toString());
        start_index = page->value("next_block_index").toInt();
    }
    // The header is set by hand, without --compressed, so curl offers gzip but would not unpack a
    // body. The time holds no decoding on curl's side.
    QStringList get_arguments { "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "8", "-H", "Accept-Encoding: gzip" };
    for (const QString &url : urls)
        get_arguments += { "-o", "/dev/null", url };
    start = Clock::now();
    if (!run("curl", get_arguments))
        return std::nullopt;
    figures.get_s = seconds_since(start);
    // Taken after both directions, so the figure is the higher peak of uploading and downloading,
    // less the idle size.
    figures.growth = status_bytes("VmHWM:") - idle;

    // The plain tools on the same disk: dd writes each block with an fsync, cat reads it back.
    start = Clock::now();
    // One dd process per block, each with its own fsync, so process starts count in this time too.
    for (int i = 0; i < blocks; ++i) {
        if (!run("dd", { "if=" + body, "of=" + scratch + QString("/dd-%1").arg(i), "bs=4M", "conv=fsync", "status=none" }))
            return std::nullopt;
    }
    figures.dd_s = seconds_since(start);
    start = Clock::now();
    // Reads the files dd has just written, so much of this can come from the page cache, which
    // makes it a demanding baseline.
    for (int i = 0; i < blocks; ++i) {
        if (!run("cat", { scratch + QString("/dd-%1").arg(i) }))
            return std::nullopt;
    }
    figures.cat_s = seconds_since(start);
    // Clears the copies so that the next run does not need their space as well. After an early
    // return the temporary folder's destructor removes them.
    for (int i = 0; i < blocks; ++i)
        QFile::remove(scratch + QString("/dd-%1").arg(i));
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Vault block store throughput against curl, dd and cat."));
    parser.addHelpOption();
    const QCommandLineOption blocks_option(QStringLiteral("blocks"), QStringLiteral("Blocks of one run (repeatable)."), QStringLiteral("n"));
    const QCommandLineOption dir_option(QStringLiteral("dir"), QStringLiteral("Scratch folder on the disk to measure."), QStringLiteral("path"));
    parser.addOption(blocks_option);
    parser.addOption(dir_option);
    parser.process(app);
    QList<int> runs;
    for (const QString &value : parser.values(blocks_option)) {
        bool ok = false;
        const int n = value.toInt(&ok);
        // Text that is not a number, 0 and 1025 are all refused with status 2 before anything is
        // created.
        if (!ok || n < 1 || n > 1024) {
            std::fprintf(stderr, "--blocks takes 1 to 1024\n");
            return 2;
        }
        runs.append(n);
    }
    if (runs.isEmpty())
        runs = { 32, 128 };
    // Qt replaces the six X with random characters, so runs sharing a folder do not collide. The
    // folder and its contents go when this object is destroyed.
    QTemporaryDir temporary(parser.isSet(dir_option) ? parser.value(dir_option) + "/vault-bench-XXXXXX" : QString());
    if (!temporary.isValid()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 2;
    }
    QFile block(temporary.filePath("block.bin"));
    if (!block.open(QIODevice::WriteOnly))
        return 1;
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    // A fixed pattern that repeats every 256 bytes, beginning 7, 138, 13. Each run of the
    // benchmark therefore sends the same data.
    for (qsizetype i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>((i * 131 + 7) & 0xff);
    // 32 pieces of 1 MiB and the 16 bytes after them make 33554448 bytes, the value of kCipher.
    for (int i = 0; i < 32; ++i)
        block.write(piece);
    block.write(QByteArray(16, 't'));
    // Closing flushes the buffered tail; curl and dd open the file by its path and would otherwise
    // see it short.
    block.close();

    // The service runs inside this process, so the memory figures cover it together with the
    // benchmark's own use.
    DevServiceHost host;
    if (!host.started())
        return 1;
    DevService &service = host.service();
    DevAccount account;
    account.username = "bench";
    account.email = "bench@example.test";
    account.password = "bench-password";
    service.add_account(account);
    // The shift needs a 64-bit operand: 1 << 50 does not fit an int.
    service.vault_storage("bench", qint64 { 1 } << 50);
    Api api(host.base_url(), service.open_session("bench").toUtf8());
    const auto made = api.call("POST", "/api/v1/vaults",
        { { "name", "Bench" }, { "display_name", "Bench" }, { "is_vault_intake", false },
            { "metadata_privacy_mode", "encrypted_names_v1" }, { "encrypted_names_enabled", true },
            { "encrypted_metadata", envelope(1, 'v') }, { "name_lookup_token_b64", b64(32, 'v') },
            { "root_dir_key_wrap_version", 1 }, { "wrapped_root_dir_key_b64", b64(72, 'd') }, { "umk_wrap_algorithm", 1 },
            { "umk_salt_b64", b64(16, 's') }, { "wrapped_umk_b64", b64(72, 'u') }, { "wrapped_recovery_umk_b64", b64(72, 'r') },
            { "wrapped_access_private_key_b64", b64(104, 'p') }, { "access_public_key_b64", b64(1184, 'k') },
            { "access_key_algorithm", 2 } });
    if (!made)
        return 1;
    const QString vault = made->value("id").toString();
    // Every measured file is placed directly under this root object.
    const QString root = made->value("root_object_id").toString();

    bool all_met = true;
    QList<qint64> growths;
    char seed = 'a';
    std::printf("%-10s %12s %12s %12s %12s %8s %8s %12s\n", "blocks", "put MiB/s", "dd MiB/s", "get MiB/s", "cat MiB/s",
        "put/dd", "get/cat", "growth MiB");
    for (const int blocks : runs) {
        // The letters run a, b, c and so on, one for each run, which keeps the files' lookup
        // tokens apart.
        const auto figures = measure(service, api, vault, root, temporary.path(), blocks, seed++);
        if (!figures)
            return 1;
        // Counts the bytes really sent, with the 16 extra ones: 32 blocks are 1024.0005 MiB.
        const double mib = static_cast<double>(blocks) * kCipher / (1024.0 * 1024.0);
        const double put = mib / figures->put_s;
        const double get = mib / figures->get_s;
        const double dd = mib / figures->dd_s;
        const double cat = mib / figures->cat_s;
        std::printf("%-10d %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f %12.1f\n", blocks, put, dd, get, cat, put / dd, get / cat,
            static_cast<double>(figures->growth) / (1024.0 * 1024.0));
        // Both bounds must hold. With dd at 1000 MiB/s a put needs 500; with dd at 600 half would
        // be 300, so the fixed 400 decides.
        const bool rates = put >= kMinRateMiBs && get >= kMinRateMiBs && put >= kMinShareOfDd * dd && get >= kMinShareOfDd * cat;
        const bool memory = figures->growth <= kMaxGrowth;
        std::printf("  goal: each way at least %.0f MiB/s and half of dd's or cat's rate: %s; growth at most 160 MiB: %s\n",
            kMinRateMiBs, verdict(rates), verdict(memory));
        all_met = all_met && rates && memory;
        growths.append(figures->growth);
    }
    // Compares the last run with the first, by default four times as many blocks. With a single
    // run there is nothing to compare, and the goal is left out instead of counted as missed.
    if (growths.size() >= 2) {
        const bool flat = std::abs(growths.back() - growths.front()) <= kMaxGrowthDifference;
        std::printf("goal: the last run's growth within 16 MiB of the first's (bodies stream): %s\n", verdict(flat));
        all_met = all_met && flat;
    }
    return all_met ? 0 : 3;
}
