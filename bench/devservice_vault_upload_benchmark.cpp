// The devservice's vault upload requests as it fills: at each size the vault is filled (stored
// files through the control surface, the rest real uploads), then one-file uploads are timed
// request by request (prepare, block PUT, complete, finalize), beside curl's PUT of the same
// block body to a fresh block URL of the same service. The goal is a flat per-request time:
// at the largest size each request takes at most 1.5 times (plus 0.5 ms) what it took at the
// smallest. The devservice runs in-process; the requests go over loopback.
// Usage: devservice_vault_upload_benchmark [--items 1000,100000] [--uploads 300]
// Exit status: 0 with every goal met, 3 when a goal was missed, 1 when a run failed, 2 for bad
// options.

#include "bench_process_memory.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QUuid>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace {

using vf::bench::verdict;
using Clock = std::chrono::steady_clock;
using vorlen::devservice::DevAccount;
using vorlen::devservice::DevServiceHost;

// Sent to the service as the block size. The 4096-byte file fits in one block of 32 MiB, so
// uploads here have block_count 1 and a single block PUT.
constexpr qint64 kBlockSize = 33554432;
constexpr qint64 kFileBytes = 4096;
constexpr double kFlatRatio = 1.5;
// Added on top of the ratio, so very short requests are not failed by timer noise: 0.4 ms at the
// smallest size allows 0.4 * 1.5 + 0.5 = 1.1 ms at the largest.
constexpr double kFlatSlackMs = 0.5;
// Bounds the JSON body of one fill request.
constexpr int kFillBatch = 5000;
constexpr int kCurlRuns = 20;

// The order matches the indexes upload writes into its array of times; the summary pairs names and
// figures by that index.
const std::array<const char *, 4> kSteps = { "prepare-upload", "block PUT", "complete-upload", "finalize-upload" };

// A request that got no HTTP answer has status 0, so it fails each status test. object() gives an
// empty object when the body is not a JSON object, and lookups in it then yield empty strings.
struct Reply
{
    int status = 0;
    QByteArray body;
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
};

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Takes the raw length; the text is longer, 44 characters for 32 bytes. Each call draws new bytes,
// so lookup tokens differ from file to file. Keys, nonces and ciphertexts in the requests are such
// filler, as nothing in the benchmark encrypts.
QString random_b64(int bytes)
{
    QByteArray out(bytes, Qt::Uninitialized);
    for (char &c : out)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return b64(out);
}

// The generation has to fit the step: prepare sends 1, and finalize names 1 as the expected
// generation and sends 2. Filled files carry 2 as well, matching the envelope of a finalized
// upload.
QJsonObject envelope(int generation)
{
    return { { "ciphertext_b64", random_b64(40) }, { "nonce_b64", random_b64(12) },
        { "metadata_wrapped_key_b64", "" }, { "metadata_key_version", 1 }, { "metadata_generation", generation },
        { "metadata_schema_version", 1 }, { "metadata_aead_alg", 2 }, { "metadata_key_source", 1 },
        { "metadata_wrap_algorithm", 0 }, { "metadata_recipient_key_version", 0 } };
}

// Describes the one block of a file. The cipher size, 4096 + 16 = 4112, has to stay equal to the
// length of body_, which is what the block PUT sends.
QJsonObject plan_block()
{
    return { { "block_index", 0 }, { "blob_guid", "part-0" }, { "plain_byte_size", kFileBytes },
        { "cipher_byte_size", kFileBytes + 16 }, { "content_type", "application/octet-stream" } };
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3, and 300 samples give the 151st smallest. No samples give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Holds one session and one vault for the whole benchmark. start must succeed first, since it sets
// the cookie, vault id, root id and generation that the later requests carry. Requests are sent
// one at a time and block until answered.
class Run
{
public:
    explicit Run(DevServiceHost &host) : host_(host) { }

    bool start()
    {
        DevAccount account;
        account.username = QStringLiteral("bench");
        account.email = QStringLiteral("bench@example.test");
        account.password = QStringLiteral("bench-password");
        // Account and session are made by direct calls into the in-process service, so no sign-in
        // request is needed; the session's value becomes the cookie.
        host_.service().add_account(account);
        cookie_ = host_.service().open_session(account.username).toUtf8();
        const QJsonObject body { { "name", "Bench" }, { "display_name", "Bench" }, { "is_vault_intake", false },
            { "metadata_privacy_mode", "encrypted_names_v1" }, { "encrypted_names_enabled", true },
            { "encrypted_metadata", envelope(1) }, { "name_lookup_token_b64", random_b64(32) },
            { "root_dir_key_wrap_version", 1 }, { "wrapped_root_dir_key_b64", random_b64(72) },
            { "umk_wrap_algorithm", 1 }, { "umk_salt_b64", random_b64(16) }, { "wrapped_umk_b64", random_b64(72) },
            { "wrapped_recovery_umk_b64", random_b64(72) }, { "wrapped_access_private_key_b64", random_b64(104) },
            { "access_public_key_b64", random_b64(1184) }, { "access_key_algorithm", 2 } };
        // generation_ is still empty here, so send leaves out the generation header for a vault
        // that does not exist yet.
        const Reply made = send("POST", host_.base_url().resolved(QUrl("/api/v1/vaults")), body, true);
        if (made.status != 201) {
            std::fprintf(stderr, "vault creation: %d %s\n", made.status, made.body.constData());
            return false;
        }
        vault_id_ = made.object().value("id").toString();
        root_ = made.object().value("root_object_id").toString();
        // Read from the service itself rather than from the reply. It has to be a JSON string, as
        // toString gives an empty one for a number, and an empty value makes start fail.
        generation_ = host_.service().vault_state(vault_id_).value("authorization_generation").toString().toLatin1();
        return !generation_.isEmpty();
    }

    // Stored files through the control surface, in batches.
    bool fill(int count)
    {
        // done runs on across batches: 12000 files go as 5000, 5000 and 2000. A count of 0 sends
        // nothing and succeeds.
        for (int done = 0; done < count;) {
            QJsonArray batch;
            for (; done < count && batch.size() < kFillBatch; ++done) {
                batch.append(QJsonObject { { "id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
                    { "type", "file" }, { "encrypted_metadata", envelope(2) }, { "name_lookup_token_b64", random_b64(32) },
                    { "plain_byte_size", kFileBytes } });
            }
            // Sent without the session cookie. The files go under the same root folder as the
            // timed uploads, so those meet a folder that is already full.
            const Reply inserted = send("POST", host_.base_url().resolved(QUrl("/__dev/vault/objects")),
                QJsonObject { { "vault_id", vault_id_ }, { "parent_object_id", root_ }, { "objects", batch } }, false);
            if (inserted.status != 200) {
                std::fprintf(stderr, "fill: %d %s\n", inserted.status, inserted.body.constData());
                return false;
            }
        }
        return true;
    }

    // One file prepared; its session token and block target.
    std::optional<std::pair<QString, QJsonObject>> prepare(QString *object_id, double *ms)
    {
        // Built before the clock starts, so drawing the random fields is not part of the prepare
        // time.
        const QJsonObject file { { "parent_object_id", root_ }, { "encrypted_metadata", envelope(1) },
            { "name_lookup_token_b64", random_b64(32) }, { "name_lookup_token_version", 1 },
            { "search_index", QJsonObject { { "index_version", 1 }, { "normalization_version", 1 }, { "scope_object_id", root_ },
                                  { "tokens_b64", QJsonArray { random_b64(32) } } } },
            { "plain_byte_size", kFileBytes }, { "block_size_bytes", kBlockSize }, { "block_count", 1 },
            { "wrapped_file_key_b64", random_b64(72) }, { "key_wrap_version", 1 }, { "blocks", QJsonArray { plan_block() } } };
        const auto start = Clock::now();
        const Reply prepared = vault_post("prepare-upload", { { "files", QJsonArray { file } } });
        *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (prepared.status != 200) {
            std::fprintf(stderr, "prepare-upload: %d %s\n", prepared.status, prepared.body.constData());
            return std::nullopt;
        }
        // One file with one block was asked for, so the first entry of each list is the whole
        // plan.
        const QJsonObject planned = prepared.object().value("files").toArray().at(0).toObject();
        *object_id = planned.value("object_id").toString();
        return std::make_pair(prepared.object().value("upload_prepare_token").toString(),
            planned.value("uploads").toArray().at(0).toObject());
    }

    // One whole upload; each request's milliseconds.
    bool upload(std::array<double, 4> *ms)
    {
        // Runs the four requests in the order they depend on: prepare yields the object id, token
        // and block URL, the PUT uses the URL, and complete and finalize name the id and token.
        QString object_id;
        const auto prepared = prepare(&object_id, &(*ms)[0]);
        if (!prepared)
            return false;
        const auto &[token, target] = *prepared;
        auto start = Clock::now();
        // The block goes to the URL the service handed out, with no cookie. With no JSON body
        // given, send passes body_ on as raw bytes.
        const Reply put = send("PUT", QUrl(target.value("url").toString()), std::nullopt, false, body_);
        (*ms)[1] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        QJsonObject block = plan_block();
        // complete describes the same block as prepare did, less the guid, which is sent at
        // prepare alone.
        block.remove("blob_guid");
        start = Clock::now();
        const Reply completed = vault_post("complete-upload",
            { { "object_id", object_id }, { "upload_prepare_token", token }, { "blocks", QJsonArray { block } } });
        (*ms)[2] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const QJsonObject format { { "format_id", "vorlenfile-vault" }, { "format_version", 1 },
            { "chunk_nonce_scheme", "fixed-zero32-be64-index-v1" }, { "manifest_auth_algorithm", "HMAC-SHA-256" },
            { "manifest_auth_tag_b64", random_b64(32) } };
        start = Clock::now();
        // The clock also covers building this small body. It is the same work at every vault size,
        // so it does not sway the comparison between sizes.
        const Reply finalized = vault_post("finalize-upload",
            { { "object_id", object_id }, { "upload_prepare_token", token }, { "expected_metadata_generation", 1 },
                { "encrypted_metadata", envelope(2) }, { "encrypted_file_format", format } });
        (*ms)[3] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Statuses are checked together after the last request, so one message shows how all three
        // answered, and no checking falls inside the timed spans.
        if (put.status != 200 || completed.status != 200 || finalized.status != 200) {
            std::fprintf(stderr, "upload: PUT %d, complete %d %s, finalize %d %s\n", put.status, completed.status,
                completed.body.constData(), finalized.status, finalized.body.constData());
            return false;
        }
        return true;
    }

    // curl's PUT of the same body to a fresh block URL, in milliseconds (its own time_total).
    std::optional<double> curl_put()
    {
        // Each run prepares a file of its own to get an unused URL. The prepare is not timed here,
        // and the file is neither completed nor finalized.
        QString object_id;
        double ignored = 0;
        const auto prepared = prepare(&object_id, &ignored);
        if (!prepared)
            return std::nullopt;
        QTemporaryFile file;
        // curl opens the file by name, so the bytes must leave Qt's buffer first; without the
        // flush it could read a short body.
        if (!file.open() || file.write(body_) != body_.size() || !file.flush())
            return std::nullopt;
        QProcess curl;
        // The empty Expect header stops curl from asking for a 100 Continue and waiting for it,
        // which would add to the time.
        curl.start(QStringLiteral("curl"), { "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-X", "PUT",
                                                "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "--data-binary",
                                                "@" + file.fileName(), prepared->second.value("url").toString() });
        // The wait blocks this thread without running an event loop, so it works only while the
        // service answers from another thread.
        if (!curl.waitForFinished(30000) || curl.exitCode() != 0)
            return std::nullopt;
        // The output is two fields, such as "200 0.001234", which becomes 1.234 ms. time_total
        // covers the transfer with its connect, not the launch of the curl process.
        const QList<QByteArray> out = curl.readAllStandardOutput().trimmed().split(' ');
        if (out.size() != 2 || out.at(0) != "200")
            return std::nullopt;
        return out.at(1).toDouble() * 1000.0;
    }

private:
    Reply vault_post(const char *route, const QJsonObject &body)
    {
        return send("POST", host_.base_url().resolved(QUrl("/api/v1/vaults/" + vault_id_ + "/" + route)), body, true);
    }

    // With a JSON body, raw is ignored; without one, raw is sent as it is. The content type
    // follows the same choice.
    Reply send(const QByteArray &method, const QUrl &url, const std::optional<QJsonObject> &body, bool signed_in,
        const QByteArray &raw = {})
    {
        QNetworkRequest request(url);
        // Manual control keeps the manager's cookie jar out of it both ways, so the session goes
        // out just with requests marked signed_in.
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        if (signed_in) {
            request.setRawHeader("Cookie", "vf_sid=" + cookie_);
            request.setRawHeader("X-VorlenFile-Client-Release", "desktop/3");
            if (!generation_.isEmpty())
                request.setRawHeader("X-VorlenFile-Vault-Authorization-Generation", generation_);
        }
        const QByteArray payload = body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : raw;
        request.setRawHeader("Content-Type", body ? "application/json" : "application/octet-stream");
        QNetworkReply *reply = nam_.sendCustomRequest(request, method, payload);
        // Turns the asynchronous reply into a blocking call. The signal is connected before
        // isFinished is tested, and the loop is skipped for a reply already done, whose signal
        // would not come again.
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        // A reply must not be deleted while Qt may still have events for it. Main never calls
        // app.exec(), so deletion waits for the loop of a later send; replies left at the end go
        // with nam_.
        reply->deleteLater();
        return out;
    }

    // Held by reference, so the host has to outlive the Run; main declares it first.
    DevServiceHost &host_;
    QNetworkAccessManager nam_;
    QByteArray cookie_;
    QByteArray generation_;
    QString vault_id_;
    QString root_;
    QByteArray body_ = QByteArray(kFileBytes + 16, 'c');
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The devservice's upload requests, timed as its vault fills."));
    parser.addHelpOption();
    const QCommandLineOption items_option(QStringLiteral("items"), QStringLiteral("Vault sizes, ascending."),
        QStringLiteral("list"), QStringLiteral("1000,100000"));
    const QCommandLineOption uploads_option(QStringLiteral("uploads"), QStringLiteral("Uploads timed at each size."),
        QStringLiteral("count"), QStringLiteral("300"));
    parser.addOptions({ items_option, uploads_option });
    parser.process(app);
    std::vector<int> sizes;
    for (const QString &text : parser.value(items_option).split(QLatin1Char(','))) {
        bool ok = false;
        const int size = text.toInt(&ok);
        // The vault is filled upwards and never emptied, so sizes must strictly rise: "1000,1000"
        // is refused. This also makes the first entry the smallest and the last the largest, which
        // the summary relies on.
        if (!ok || size < 0 || (!sizes.empty() && size <= sizes.back())) {
            std::fprintf(stderr, "--items takes ascending counts\n");
            return 2;
        }
        sizes.push_back(size);
    }
    bool uploads_ok = false;
    const int uploads = parser.value(uploads_option).toInt(&uploads_ok);
    if (sizes.empty() || !uploads_ok || uploads < 10) {
        std::fprintf(stderr, "--uploads takes a count of at least 10\n");
        return 2;
    }

    DevServiceHost host;
    if (!host.started())
        return 1;
    Run run(host);
    if (!run.start())
        return 1;

    // Per size: the median of each request, and curl's PUT.
    std::map<int, std::array<double, 4>> figures;
    std::map<int, double> curl_figures;
    // Counts what has been put in the vault so far: filled files, timed uploads and the files
    // prepared for curl.
    int items = 0;
    for (const int size : sizes) {
        // Fills just the shortfall. With the defaults, 1000 files are filled, 300 uploads and 20
        // curl runs bring the count to 1320, and the second fill adds 98680 to reach 100000.
        if (size > items && !run.fill(size - items))
            return 1;
        items = std::max(items, size);
        std::array<std::vector<double>, 4> samples;
        for (int i = 0; i < uploads; ++i) {
            std::array<double, 4> ms {};
            if (!run.upload(&ms))
                return 1;
            for (size_t s = 0; s < ms.size(); ++s)
                samples[s].push_back(ms[s]);
        }
        items += uploads;
        std::vector<double> curl_samples;
        for (int i = 0; i < kCurlRuns; ++i) {
            const auto ms = run.curl_put();
            if (!ms) {
                std::fprintf(stderr, "curl's PUT failed\n");
                return 1;
            }
            curl_samples.push_back(*ms);
        }
        // A curl run prepares one file, which counts as an item though it is never finalized.
        items += kCurlRuns;
        // A median is used so that a few slow requests among the samples do not move the figure.
        for (size_t s = 0; s < samples.size(); ++s)
            figures[size][s] = median(samples[s]);
        curl_figures[size] = median(curl_samples);
        std::printf("at %d items: prepare %.2f ms, block PUT %.2f ms, complete %.2f ms, finalize %.2f ms; "
                    "curl PUT %.2f ms\n",
            size, figures[size][0], figures[size][1], figures[size][2], figures[size][3], curl_figures[size]);
        // Shows the line at once even when stdout is a pipe, as the next fill can take long.
        std::fflush(stdout);
    }

    bool all_met = true;
    // With one size given, first and last are the same figure, so the goals are met and the run
    // just reports times.
    const int first = sizes.front();
    const int last = sizes.back();
    for (size_t s = 0; s < kSteps.size(); ++s) {
        const double at_first = figures[first][s];
        const double at_last = figures[last][s];
        // A request that took 2.0 ms at the smallest size may take up to 2.0 * 1.5 + 0.5 = 3.5 ms
        // at the largest. Being faster at the largest size passes.
        const bool met = at_last <= at_first * kFlatRatio + kFlatSlackMs;
        all_met = all_met && met;
        // curl's PUT at the largest size is the yardstick for all four requests. The ratio is for
        // information and does not affect the exit status.
        std::printf("%-16s %.2f ms at %d items, %.2f ms at %d (curl PUT %.2f ms, ratio %.2f); goal at most "
                    "%.1fx + %.1f ms of the first: %s\n",
            kSteps[s], at_first, first, at_last, last, curl_figures[last],
            curl_figures[last] > 0 ? at_last / curl_figures[last] : 0.0, kFlatRatio, kFlatSlackMs, verdict(met));
    }
    return all_met ? 0 : 3;
}
