// One folder of 10000 and one of 40000 entries with real encrypted metadata, browsed by a real
// agent over IPC from the request to its reply, beside curl fetching the same listing with the
// agent's own request; with the agent's resident-set growth over idle. Run it under
// tests/support/with_test_keyring.sh (the agent keeps its secrets in the Secret Service).
#include "bench_process_memory.h"
#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using namespace vorlen::desktop::vault;
using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
using vf::bench::verdict;

// A double, so that dividing byte counts by it keeps the fraction in the printed MiB.
constexpr double kMiB = 1024.0 * 1024.0;

// Inserts `count` files under `parent`, each with metadata sealed as the client seals it.
bool fill(VaultDevServiceSeed &seed, const SeedVault &vault, const QString &parent, int count)
{
    QJsonArray batch;
    // Sends the collected objects in one control call and empties the batch whether or not it
    // worked. Only status 200 counts as success.
    const auto flush = [&] {
        const int status = seed.control(QStringLiteral("/__dev/vault/objects"),
                                        {{QStringLiteral("vault_id"), vault.vault_id},
                                         {QStringLiteral("parent_object_id"), parent},
                                         {QStringLiteral("objects"), batch}});
        batch = QJsonArray();
        return status == 200;
    };
    for (int i = 0; i < count; ++i) {
        // The id is made before sealing because it goes into the encryption call. The record must
        // carry the same id as its metadata was sealed for.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const VaultMetadataEncryptResult sealed = encrypt_vault_object_metadata(
            vault.root_dir_key,
            build_vault_metadata_payload(QStringLiteral("document %1.txt").arg(i), QStringLiteral("text/plain"), 0),
            vault.vault_id, parent, QStringLiteral("file"), VaultMetadataGeneration(1),
            VaultMetadataSchemaVersion(1), VaultObjectUuid(id), VaultMetadataAead::v2);
        if (!sealed.ok)
            return false;
        batch.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("type"), QStringLiteral("file")},
                                 {QStringLiteral("plain_byte_size"), 4096},
                                 {QStringLiteral("encrypted_metadata"),
                                  vault_encrypted_metadata_to_json(sealed.metadata)}});
        // Sends every 2000 objects, which bounds the size of one request: 2500 files go as 2000
        // and then 500 from the last line. With 10000 the fifth batch empties the list, and no
        // extra call follows.
        if (batch.size() == 2000 && !flush())
            return false;
    }
    return batch.isEmpty() || flush();
}

struct Figures
{
    // The times start far above any real one, so that std::min takes the first sample. A Figures
    // that was never measured still shows 1e9.
    double agent_s = 1e9;
    double curl_s = 1e9;
    qint64 growth = 0;
    int entries = 0;
    qint64 listing_bytes = 0;
};

// Browses the folder through the agent first, then lets curl repeat the request that the service
// recorded. The order matters, since curl's query and headers come from the agent's own call.
std::optional<Figures> measure(vorlen::devservice::DevServiceHost &host, RelayAgentProcess &agent,
                               qint64 pid, qint64 idle_rss, const QString &folder, int rounds)
{
    Figures figures;
    // The peak starts afresh for each folder, but idle_rss is read once before both. Memory the
    // agent keeps after the first folder thus also counts in the second one's growth.
    vf::bench::reset_peak(pid);
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const vorlen::desktop::ipc::RpcResponse reply =
            agent.request(QStringLiteral("vault.browse"), {{QStringLiteral("object_id"), folder}}, 120000);
        // The clock is read before the reply is taken apart, so the benchmark's own JSON lookups
        // are not charged to the agent.
        const double seconds = timer.nsecsElapsed() / 1e9;
        // A large listing travels once, inside the reply's snapshot.
        const QJsonObject vault = reply.result.value(QStringLiteral("snapshot")).toObject()
                                      .value(QStringLiteral("vault")).toObject();
        // Two layers can fail: the call over IPC, and the browse it carried. Either one ends the
        // measurement without running curl.
        if (!reply.valid || !reply.result.value(QStringLiteral("ok")).toBool()) {
            std::fprintf(stderr, "the browse failed: valid=%d %s %s\n", reply.valid,
                         qPrintable(reply.local_error + reply.error_message),
                         qPrintable(vault.value(QStringLiteral("error")).toString()));
            return std::nullopt;
        }
        // The best time is kept over the rounds, while the entry count is simply that of the last
        // one.
        figures.agent_s = std::min(figures.agent_s, seconds);
        figures.entries = vault.value(QStringLiteral("entry_count")).toInt();
    }
    figures.growth = vf::bench::status_bytes(pid, "VmHWM:") - idle_rss;

    // curl replays the agent's own request: its query and headers.
    std::optional<vorlen::devservice::DevRequest> sent;
    // There is no early exit, so the last matching request wins. Searching the query for the
    // folder's id keeps the two folders apart.
    for (const vorlen::devservice::DevRequest &r : host.service().requests()) {
        if (r.path.endsWith(QLatin1String("/browser")) && r.query.contains(folder))
            sent = r;
    }
    if (!sent)
        return std::nullopt;
    QUrl url = host.base_url().resolved(QUrl(sent->path));
    url.setQuery(sent->query);
    // curl itself turns the backslash and n into a line break, so each transfer writes one line
    // with its time and size.
    QStringList arguments{"-sS", "--fail", "-w", "%{time_total} %{size_download}\\n"};
    for (const auto &[name, value] : sent->headers) {
        const QByteArray lower = name.toLower();
        // These belong to the agent's connection and message; curl supplies what its own needs.
        if (lower == "host" || lower == "connection" || lower == "content-length")
            continue;
        // Replaced by curl's own option, which asks for compression and also unpacks the answer,
        // work the agent has to do as well.
        if (lower == "accept-encoding") {
            arguments << "--compressed";
            continue;
        }
        arguments << "-H" << QString::fromLatin1(name + ": " + value);
    }
    // One curl process fetches the same address once per round, one after the other. Each address
    // needs its own -o, or a body would land in the output parsed below.
    for (int i = 0; i < rounds; ++i)
        arguments << "-o" << "/dev/null" << url.toString(QUrl::FullyEncoded);
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForStarted(10000) || !curl.waitForFinished(-1) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed\n");
        return std::nullopt;
    }
    // With three rounds there are three lines such as "0.150 4200000", and the smallest time is
    // kept. Trimming matters: an empty last line would parse as 0 seconds and win the minimum.
    for (const QByteArray &line : curl.readAllStandardOutput().trimmed().split('\n'))
    {
        const QList<QByteArray> parts = line.split(' ');
        figures.curl_s = std::min(figures.curl_s, parts.value(0).toDouble());
        figures.listing_bytes = parts.value(1).toLongLong();
    }
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Vault folder browse through a real agent against curl."));
    parser.addHelpOption();
    const QCommandLineOption rounds_option(QStringLiteral("rounds"), QStringLiteral("Browses per folder; the best counts."),
                                           QStringLiteral("r"), QStringLiteral("3"));
    const QCommandLineOption small_option(QStringLiteral("small"), QStringLiteral("Entries of the first folder."),
                                          QStringLiteral("n"), QStringLiteral("10000"));
    const QCommandLineOption large_option(QStringLiteral("large"), QStringLiteral("Entries of the second folder."),
                                          QStringLiteral("n"), QStringLiteral("40000"));
    parser.addOption(rounds_option);
    parser.addOption(small_option);
    parser.addOption(large_option);
    parser.process(app);
    // Text that is not a number parses as 0 and is raised to 1, so there is always at least one
    // browse and one curl transfer. The two folder sizes are bounded the same way.
    const int rounds = std::max(1, parser.value(rounds_option).toInt());
    const int small_count = std::max(1, parser.value(small_option).toInt());
    const int large_count = std::max(1, parser.value(large_option).toInt());

    vorlen::devservice::DevServiceHost host;
    if (!host.started()) {
        std::fprintf(stderr, "the devservice did not start\n");
        return 1;
    }
    VaultDevServiceSeed seed(host);
    SeedAccount ada = seed.account(QStringLiteral("ada"));
    const std::optional<SeedVault> vault = seed.first_personal_vault(ada, QStringLiteral("Archive"));
    // Without a vault neither folder is attempted and both stay empty, so the single check below
    // covers the whole chain. Its short circuit also keeps the fill calls from reading a missing
    // folder.
    const auto small = vault ? seed.folder(ada, *vault, QString(), QStringLiteral("Small")) : std::nullopt;
    const auto large = vault ? seed.folder(ada, *vault, QString(), QStringLiteral("Large")) : std::nullopt;
    if (!small || !large || !fill(seed, *vault, small->object_id, small_count)
        || !fill(seed, *vault, large->object_id, large_count)) {
        std::fprintf(stderr, "seeding failed: %s\n", qPrintable(seed.last_error()));
        return 1;
    }

    RelayAgentProcess agent(QStringLiteral("vault-browse-bench"), RelayAgentProcess::service_config(host.service()));
    QString error;
    if (!agent.start(&error)
        || !agent.sign_in(host.service(), ada.username, QStringLiteral("sign-in password of ") + ada.username, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The workspaces are refreshed before the unlock. Both results are checked together below,
    // ahead of the wait for the snapshot.
    const bool listed = agent.request(QStringLiteral("vault.refreshWorkspaces")).result.value(QStringLiteral("ok")).toBool();
    const bool unlocked = agent.request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password}})
                              .result.value(QStringLiteral("ok")).toBool();
    if (!listed || !unlocked
        || !agent.wait_for_snapshot([](const QJsonObject &s) {
               return s.value(QStringLiteral("vault")).toObject().value(QStringLiteral("browser_loaded")).toBool();
           })) {
        std::fprintf(stderr, "the agent did not open the vault\n");
        return 1;
    }
    const qint64 pid = agent.fixture().pid();
    // Read only after the vault is open and its browser has loaded, so the idle size already
    // includes that state and the growth shows what the listings add.
    const qint64 idle = vf::bench::status_bytes(pid, "VmRSS:");

    const std::optional<Figures> ten = measure(host, agent, pid, idle, small->object_id, rounds);
    std::optional<Figures> forty = measure(host, agent, pid, idle, large->object_id, rounds);
    // A listing the agent cannot take (the service's reply passes the vault client's listing
    // bound) is a figure too: nothing listed.
    if (ten && !forty) {
        // Stands only when the first folder worked. The new Figures has 0 entries, so the row
        // reads as nothing listed and the memory goal below is missed; its growth still comes from
        // the agent's peak.
        std::printf("the browse of %d entries failed\n", large_count);
        forty = Figures{};
        forty->growth = vf::bench::status_bytes(pid, "VmHWM:") - idle;
    }
    if (!ten || !forty) {
        // Prints the last 2500 bytes of the agent's log, where the reason for a failed browse is
        // most likely to be found.
        QFile log(agent.fixture().log_file());
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s\n", log.readAll().right(2500).constData());
        return 1;
    }
    (void)agent.stop(&error);
    for (const auto &[count, f] : {std::pair{small_count, *ten}, std::pair{large_count, *forty}}) {
        // The lower limit on curl's time keeps the ratio from dividing by zero.
        std::printf("vault_browse\t%d\tentries\t%d\tagent_s\t%.3f\tcurl_s\t%.3f\tratio\t%.2f\trss_growth_mib\t%.1f\tlisting_mib\t%.1f\n",
                    count, f.entries, f.agent_s, f.curl_s, f.agent_s / std::max(f.curl_s, 1e-6),
                    f.growth / kMiB, f.listing_bytes / kMiB);
        // The window takes a listing in one IPC message; what does not fit is cut.
        std::printf("listed %d of %d: %s\n", f.entries, count, verdict(f.entries == count));
    }
    // Judged on the first folder alone. If curl takes 0.3 s the agent may take 1.5 s; at 0.5 s the
    // factor would allow 2.5 s, and the 2 s bound decides.
    const bool speed = ten->agent_s <= 5 * ten->curl_s && ten->agent_s <= 2.0;
    // The second folder may grow to 576 MiB, a little over four times the first one's limit for
    // four times the default entries. It must also have listed something.
    const bool memory = ten->growth <= 128 * kMiB && forty->growth <= 4.5 * 128 * kMiB && forty->entries > 0;
    std::printf("goal at %d: at most 5x curl and 2 s: %s; growth at most 128 MiB at %d and 4.5x that "
                "(576 MiB) at %d: %s\n",
                small_count, verdict(speed), small_count, large_count, verdict(memory));
    // Missed goals appear only in the printed verdicts. The status is 1 when setup or the first
    // folder's browse failed, and 0 once the figures are out.
    return 0;
}
