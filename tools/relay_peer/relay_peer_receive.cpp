/*
 * Runs one relay download from the command line to a finished file and reports it as JSON lines.
 * The options become a request and a config whose callbacks save resume metadata, announce the
 * retain step and print payload timing. A transfer object holds the state, the transport drives
 * it, and a timer polls its snapshot until it is terminal and the transport is quiescent. With
 * restore, a saved record is completed with secrets from the link before the transfer continues.
 * The store and the flags that the callbacks share must outlive the transport, so they are
 * declared before it.
 */
#include "relay_peer_receive.h"

#include "relay_peer_output.h"

#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/transport/relay_transport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <memory>

namespace vorlen::tools {

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using relay_peer::failed;
using relay_peer::print;
using relay_peer::read_stdin_line;

// The transfer and the transport calls must use the same id, since resume and is_quiescent name
// the receive by it. A constant will do because one run handles one receive.
const QString kReceiveTransferId = QStringLiteral("relay-peer-receive");

// Through the library's digest, which uses the processor's SHA instructions where it has them.
QString file_sha256(const QString &path)
{
    return QString::fromLatin1(crypto::sha256_of_file(path).toHex());
}

// The secrets a saved state never holds come from the link the peer is given again.
void fill_secrets(RelayResumeMetadata &metadata, const QString &link, const RelayClientConfig &config)
{
    // The single-link form is tried first. Its content key is not in the link itself: it sits in a
    // descriptor that has to be fetched by locator and opened with the link's key.
    const RelaySingleLink single = parse_relay_single_link(link);
    if (single.valid) {
        metadata.single_link_locator = single.locator;
        metadata.single_link_key = relay_base64url_encode(single.key);
        RelayClientConfig http = config;
        // A copy, so that asking the link's own origin leaves the caller's config as it was.
        http.relay_http_base_url = single.origin;
        RelayHttpClient client(http);
        const GetRelaySingleLinkResult stored = client.get_single_link(single.locator);
        // A failed fetch is not reported here: the locator and the link key are already set, and
        // the content key stays as the metadata had it.
        if (!stored.ok)
            return;
        const auto descriptor = relay_single_link_decrypt_descriptor(
            stored.encrypted_descriptor, single.locator, single.key, stored.transfer_id);
        if (descriptor && !descriptor->content_key.isEmpty())
            metadata.local_encryption_key = relay_base64url_encode(descriptor->content_key);
        return;
    }
    // Any other link is read as a plain download link, which brings its content key along; if it
    // is not encrypted, the metadata is left alone.
    const RelayDownloadLink plain = parse_relay_download_link(link);
    if (plain.valid && plain.encrypted)
        metadata.local_encryption_key = plain.content_key_text;
}

} // namespace

// Returns 2 for wrong usage, 1 when the database, the restore or the transfer fails, and 0 once
// the file is complete. A QCoreApplication must already exist, because the function runs the event
// loop itself until the poll ends it.
int run_relay_peer_receive(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Receives one file through the live relay transport and prints one JSON line per event."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("link"), QStringLiteral("The download link, or - to read it from standard input."));
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The destination path."));
    const QCommandLineOption commit_id(QStringLiteral("commit-id"), QStringLiteral("Commit the file verifiably under this id."), QStringLiteral("id"));
    const QCommandLineOption marker(QStringLiteral("marker"), QStringLiteral("The commit marker path."), QStringLiteral("path"));
    const QCommandLineOption state(QStringLiteral("state"), QStringLiteral("The state database."), QStringLiteral("path"));
    const QCommandLineOption restore(QStringLiteral("restore"), QStringLiteral("Continue from the state database."));
    const QCommandLineOption pause_at_retain(QStringLiteral("pause-at-retain"),
        QStringLiteral("Wait inside the retain step until standard input says go."));
    const QCommandLineOption log_dir = relay_peer::log_dir_option();
    const QCommandLineOption own_path(QStringLiteral("own-path"),
        QStringLiteral("Decrypt and write on the transport's own thread instead of the transfer governor."));
    const QCommandLineOption streamed_digest(QStringLiteral("streamed-digest"),
        QStringLiteral("Prove the commit by the digest taken while writing, as a bundle child does, instead of "
                       "reading the finished file again."));
    parser.addOptions({ commit_id, marker, state, restore, pause_at_retain, log_dir, own_path, streamed_digest });
    // process() takes the first entry for the program name, and main has already removed the real
    // one and the command, so a name is put in front. It ends the process itself for --help or an
    // unknown option.
    parser.process(QStringList { QStringLiteral("vorlenfile-relay-peer receive") } + arguments);
    const QStringList positional = parser.positionalArguments();
    // --state has the form of an option but is required: the resume callback and the retain step
    // both write to that database.
    if (positional.size() != 2 || !parser.isSet(state)) {
        QTextStream(stderr) << parser.helpText();
        return 2;
    }
    relay_peer::start_log(parser.value(log_dir), "vorlenfile-relay-peer-receive");
    // With - the link is the first line of standard input; the go for --pause-at-retain comes from
    // a later line of the same stream.
    const QString link = positional.at(0) == QLatin1String("-") ? read_stdin_line() : positional.at(0);
    const QString output = positional.at(1);

    SqliteDesktopStateStore store(parser.value(state));
    QString error;
    if (!store.open(&error)) {
        print(failed(QStringLiteral("unknown"), QStringLiteral("The state database could not be opened.")));
        return 1;
    }

    StartRelayReceiveRequest request;
    request.download_link = link;
    request.output_path = output;
    request.commit_id = parser.value(commit_id);
    request.commit_marker_path = parser.value(marker);
    request.commit_mode = parser.isSet(streamed_digest) ? 1 : 0;

    RelayClientConfig config;
    const QUrl link_url(link);
    config.relay_http_base_url = link_url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    config.relay_domains = { link_url.host() };
    config.progress_timeout_ms = relay_peer::kProgressTimeoutMs;
    if (!parser.isSet(own_path))
        config.transfer_resources = std::make_shared<native::TransferResources>();
    config.report_payload_timing = [](const QString &id, const QString &direction, quint64 attempt,
                                       bool complete, const native::RelayPayloadTiming &timing) {
        print(relay_peer::payload_timing(id, direction, attempt, complete, timing));
    };
    config.commit_resume_metadata = [&store](const QString &, const RelayResumeMetadata &metadata) {
        DesktopRelayResumeRecord record;
        record.direction = RelayTransferDirection::receive;
        record.metadata = metadata;
        return store.save_relay_resume_record(record);
    };
    const bool wait_at_retain = parser.isSet(pause_at_retain);
    bool placed = false;
    bool ready = false;
    // Empty until the transport has been built, while the callbacks that reach it are made before
    // that; say_ready therefore tests it for null.
    std::shared_ptr<RelayTransfer> transfer;
    // Said once, when the receive is first seen moving bytes: by the poll below, or here at the
    // retain step if the whole file came in between two of its looks (the step may then wait).
    const auto say_ready = [&ready, &transfer] {
        if (ready || !transfer)
            return;
        ready = true;
        print({ { QStringLiteral("event"), QStringLiteral("ready") }, { QStringLiteral("size"), transfer->snapshot().bytes_total } });
    };
    // Setting placed here keeps the poll from printing that event a second time. The result tells
    // the transport whether the file's final path was recorded.
    config.retain_received_file = [&store, &placed, &say_ready, wait_at_retain, output](const QString &, const QString &path) {
        say_ready();
        placed = true;
        print({ { QStringLiteral("event"), QStringLiteral("placed") } });
        if (wait_at_retain) {
            print({ { QStringLiteral("event"), QStringLiteral("retain_waiting") } });
            // Other lines are ignored. The end of standard input also ends the wait; without that
            // test a closed pipe would keep this loop spinning forever.
            while (std::cin && read_stdin_line() != QLatin1String("go")) {
            }
        }
        // The output path is recorded with the receive's resume state.
        for (DesktopRelayResumeRecord record : store.all_relay_resume_records()) {
            if (record.direction == RelayTransferDirection::receive && record.metadata.file.local_path == output) {
                record.metadata.file.local_path = path;
                return store.save_relay_resume_record(record);
            }
        }
        // No saved receive names this output, so nothing was recorded.
        return false;
    };

    QWebSocketRelayTransport transport(config);
    transfer = std::make_shared<RelayTransfer>(kReceiveTransferId, request, relay_transfer_retry_policy());
    if (parser.isSet(restore)) {
        std::optional<RelayResumeMetadata> saved;
        // The output path is the search key. It is compared as typed, without being made absolute,
        // and the first matching receive is taken.
        for (const DesktopRelayResumeRecord &record : store.all_relay_resume_records()) {
            if (record.direction == RelayTransferDirection::receive && record.metadata.file.local_path == output) {
                saved = record.metadata;
                break;
            }
        }
        if (!saved) {
            print(failed(QStringLiteral("unknown"), QStringLiteral("No saved receive state for this output.")));
            return 1;
        }
        // Has to come before both restore calls, which are given the metadata with the secrets
        // filled in.
        fill_secrets(*saved, link, config);
        transfer->restore_from_resume(*saved);
        transport.restore_receive(transfer, request, *saved);
        // A transfer restored into a terminal state is not resumed; the poll reports it as it
        // stands. Otherwise the transport goes on only if the transfer accepted the resume.
        if (!relay_is_terminal_state(transfer->snapshot().state) && transfer->resume())
            transport.resume(kReceiveTransferId);
    } else {
        transfer->begin_preparing();
        transport.start_receive(transfer, request);
    }

    // Starts below any real count so that a first 0 is printed too: polls that see 0, 0 and 4096
    // give two progress lines, 0 and 4096.
    qint64 progress = -1;
    int exit_code = 1;
    QTimer poll;
    // The lambda refers to this function's locals. That works because exec() below keeps them
    // alive, and the timer, declared last, is destroyed first.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const RelayTransferSnapshot s = transfer->snapshot();
        if (s.state == RelayTransferState::transferring)
            say_ready();
        // The completed state is let through as well, or the final count would be lost when the
        // receive finishes between two polls.
        if (s.bytes_sent != progress && (s.state == RelayTransferState::transferring || s.state == RelayTransferState::completed)) {
            progress = s.bytes_sent;
            print({ { QStringLiteral("event"), QStringLiteral("progress") }, { QStringLiteral("bytes"), progress } });
        }
        // A terminal state alone does not end the run: the transport is destroyed when this
        // function returns, so it must first have come to rest for this id.
        if (!relay_is_terminal_state(s.state) || !transport.is_quiescent(kReceiveTransferId))
            return;
        poll.stop();
        if (s.state == RelayTransferState::completed) {
            // The retain step did not run in this process, so the event is printed here and still
            // comes before completed.
            if (!placed)
                print({ { QStringLiteral("event"), QStringLiteral("placed") } });
            // Stamped when the receive completed: the digest below is only the peer's own report.
            const qint64 completed_at = relay_peer::steady_ns();
            // Its processor time too, taken before the digest below reads the whole file again.
            const qint64 cpu_at = relay_peer::process_cpu_ns();
            print({ { QStringLiteral("event"), QStringLiteral("completed") }, { QStringLiteral("steady_ns"), completed_at },
                { QStringLiteral("cpu_ns"), cpu_at },
                { QStringLiteral("sha256"), file_sha256(output) } });
            exit_code = 0;
        } else {
            print(failed(relay_error_category_to_string(s.last_error_category), s.safe_error_message));
        }
        QCoreApplication::exit(exit_code);
    });
    // The first tick comes once exec() is running, so exit() in the lambda has a loop to end even
    // when the transfer was terminal from the start.
    poll.start(20);
    QCoreApplication::exec();
    return exit_code;
}

} // namespace vorlen::tools
