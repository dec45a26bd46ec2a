#include "relay_peer_send.h"

#include "relay_peer_output.h"

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/relay_transport.h"
#include "native_relay/transfer_resources.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <iostream>
#include <memory>
#include <optional>

namespace vorlen::tools {

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using relay_peer::failed;
using relay_peer::print;
using relay_peer::read_stdin_line;

const QString kTransferId = QStringLiteral("relay-peer-send");

} // namespace

int run_relay_peer_send(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends one file through the live relay transport and prints one JSON line per event. "
        "The session cookie is read from the first line of standard input."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The file to send."));
    const QCommandLineOption service(QStringLiteral("service"),
        QStringLiteral("The relay service's HTTP base URL."), QStringLiteral("url"));
    const QCommandLineOption plain(QStringLiteral("plain"), QStringLiteral("Send without client encryption."));
    const QCommandLineOption governor(QStringLiteral("governor"),
        QStringLiteral("Read and seal through the transfer governor's send pipeline."));
    const QCommandLineOption state(QStringLiteral("state"),
        QStringLiteral("The state database that keeps the resume metadata."), QStringLiteral("path"));
    const QCommandLineOption print_link(QStringLiteral("print-link"),
        QStringLiteral("Print the share link with the session_ready event."));
    parser.addOptions({ service, plain, governor, state, print_link });
    parser.process(QStringList { QStringLiteral("vorlenfile-relay-peer send") } + arguments);
    const QStringList positional = parser.positionalArguments();
    const QUrl base(parser.value(service));
    if (positional.size() != 1 || !base.isValid() || base.host().isEmpty()) {
        QTextStream(stderr) << parser.helpText();
        return 2;
    }
    // The cookie never goes on the command line, where every user of the machine can read it.
    const QString cookie = read_stdin_line();
    const QFileInfo info(positional.first());
    if (cookie.isEmpty() || !info.isFile()) {
        print(failed(QStringLiteral("unsupported"), QStringLiteral("A cookie and a readable file are needed.")));
        return 1;
    }

    std::unique_ptr<SqliteDesktopStateStore> store;
    if (parser.isSet(state)) {
        store = std::make_unique<SqliteDesktopStateStore>(parser.value(state));
        QString error;
        if (!store->open(&error)) {
            print(failed(QStringLiteral("unknown"), QStringLiteral("The state database could not be opened.")));
            return 1;
        }
    }

    RelayClientConfig config;
    config.relay_http_base_url = base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    config.session_cookie = cookie;
    config.relay_domains = { base.host() };
    // No secure store here: the send is not offered for restore, so nothing secret is kept.
    config.reserve_encrypted_resume_state = [](const QString &) { return true; };
    SqliteDesktopStateStore *records = store.get();
    config.commit_resume_metadata = [records](const QString &, const RelayResumeMetadata &metadata) {
        if (!records)
            return true;
        DesktopRelayResumeRecord record;
        record.direction = RelayTransferDirection::send;
        record.metadata = metadata;
        return records->save_relay_resume_record(record);
    };
    if (parser.isSet(governor))
        config.transfer_resources = std::make_shared<native::TransferResources>();

    RelayFileSnapshot file;
    file.local_path = info.absoluteFilePath();
    file.display_name = info.fileName();
    file.size = info.size();
    StartRelaySendRequest request;
    request.files = { file };
    request.workspace_id = QStringLiteral("private");
    request.history_file_name = file.display_name;
    request.use_client_encryption = !parser.isSet(plain);

    QWebSocketRelayTransport transport(config);
    auto transfer = std::make_shared<RelayTransfer>(kTransferId, request, relay_transfer_retry_policy());
    transfer->begin_preparing();
    transport.start_send(transfer, request);

    const bool with_link = parser.isSet(print_link);
    bool ready = false;
    qint64 progress = -1;
    int exit_code = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const RelayTransferSnapshot s = transfer->snapshot();
        if (!ready && !s.share_url.isEmpty() && !relay_is_terminal_state(s.state)) {
            ready = true;
            QJsonObject line { { QStringLiteral("event"), QStringLiteral("session_ready") },
                { QStringLiteral("size"), s.bytes_total } };
            if (with_link)
                line.insert(QStringLiteral("share_link"), s.share_url.toString());
            print(line);
        }
        if (s.bytes_sent != progress
            && (s.state == RelayTransferState::transferring || s.state == RelayTransferState::completed)) {
            progress = s.bytes_sent;
            print({ { QStringLiteral("event"), QStringLiteral("progress") }, { QStringLiteral("bytes"), progress } });
        }
        if (!relay_is_terminal_state(s.state) || !transport.is_quiescent(kTransferId))
            return;
        poll.stop();
        if (s.state == RelayTransferState::completed) {
            print({ { QStringLiteral("event"), QStringLiteral("completed") }, { QStringLiteral("bytes"), s.bytes_total } });
            exit_code = 0;
        } else {
            print(failed(relay_error_category_to_string(s.last_error_category), s.safe_error_message));
        }
        QCoreApplication::exit(exit_code);
    });
    poll.start(20);
    QCoreApplication::exec();
    return exit_code;
}

} // namespace vorlen::tools
