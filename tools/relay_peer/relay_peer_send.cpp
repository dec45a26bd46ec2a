/*
 * Sends one file over the relay from the command line and reports it as JSON lines. The options,
 * the cookie and the file become a request and a config; the transport drives the transfer object
 * while a timer polls its snapshot and prints what changed. With a state database, each resume
 * checkpoint is split: the secrets go to the secure store and the record keeps references to them.
 * A restore joins the two again and rebuilds the request from the saved metadata. Both stores must
 * outlive the transport, whose checkpoint callback uses them through plain pointers.
 */
#include "relay_peer_send.h"

#include "relay_peer_output.h"

#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/transport/relay_transport.h"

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

// Names the send within this process only. The secure-store entries are named by the transfer id
// in the metadata instead, so two sends do not overwrite each other's secrets.
const QString kSendTransferId = QStringLiteral("relay-peer-send");
// The peer's own secure-store service, apart from any profile of the agent.
const QString kSecretService = QStringLiteral("vorlenfile-relay-peer");

QString session_token_ref(const QString &server_id)
{
    // For the id abc the entry is vf_relay_session:send:abc. The finished name is saved in the
    // record, and a restore reads the token by that saved name.
    return QStringLiteral("vf_relay_session:send:%1").arg(server_id);
}

QString content_key_ref(const QString &server_id)
{
    // A prefix of its own keeps the content key apart from the session token of the same transfer.
    return QStringLiteral("vf_relay_ul_key:%1").arg(server_id);
}

// Writes the secret unless the store already holds it, so a checkpoint costs no store write.
bool keep_secret(SecureStore &secrets, const QString &name, const QString &value)
{
    // A failed read is not an error here: it counts as a missing value and leads to a write.
    QString error;
    const auto current = secrets.read_text(name, &error);
    if (error.isEmpty() && current && *current == value)
        return true;
    // The read may have left a message behind, which would make a successful write look failed in
    // the test below.
    error.clear();
    return secrets.write_text(name, value, &error) && error.isEmpty();
}

// The record of a send keeps references only: the session token and the content key stay in
// the secure store, and a share link carrying a key is not kept at all. Without the store the
// record is still written, but it cannot be restored.
DesktopRelayResumeRecord record_without_secrets(SecureStore *secrets, const RelayResumeMetadata &metadata)
{
    DesktopRelayResumeRecord record;
    record.direction = RelayTransferDirection::send;
    record.metadata = metadata;
    // The whole metadata was copied above, so each secret field has to be cleared by name. A new
    // secret field in the metadata would reach the database unless it is cleared here too.
    record.metadata.relay_session_token.clear();
    record.metadata.local_encryption_key.clear();
    record.metadata.single_link_key.clear();
    // Two kinds of link are dropped: one that parses as a single link, and one with a fragment,
    // the part after #. Any other link stays in the record.
    if (parse_relay_single_link(metadata.share_url.toString(QUrl::FullyEncoded)).valid
        || metadata.share_url.hasFragment())
        record.metadata.share_url = QUrl();
    // Without a store or a transfer id there is nowhere to put the secrets, so the record goes out
    // with the secrets cleared and no new reference.
    if (secrets == nullptr || metadata.transfer_id.isEmpty())
        return record;
    // The reference is set only after keep_secret has succeeded, so it is not added for a token
    // that could not be stored. The content key below follows the same order.
    if (!metadata.relay_session_token.isEmpty()
        && keep_secret(*secrets, session_token_ref(metadata.transfer_id), metadata.relay_session_token))
        record.metadata.relay_session_token_ref = session_token_ref(metadata.transfer_id);
    if (!metadata.local_encryption_key.isEmpty()
        && keep_secret(*secrets, content_key_ref(metadata.transfer_id), metadata.local_encryption_key))
        record.local_encryption_key_ref = content_key_ref(metadata.transfer_id);
    return record;
}

// The saved send of `path` with its secrets read back, or nothing when any part is missing.
std::optional<RelayResumeMetadata> saved_send(SqliteDesktopStateStore &store, SecureStore &secrets, const QString &path)
{
    // The first send record with exactly this path decides: if one of its secrets is missing, the
    // search ends with nothing and does not try a later record.
    for (const DesktopRelayResumeRecord &record : store.all_relay_resume_records()) {
        if (record.direction != RelayTransferDirection::send || record.metadata.file.local_path != path)
            continue;
        RelayResumeMetadata metadata = record.metadata;
        if (metadata.relay_session_token_ref.isEmpty())
            return std::nullopt;
        QString error;
        const auto token = secrets.read_text(metadata.relay_session_token_ref, &error);
        if (!token || !error.isEmpty() || token->isEmpty())
            return std::nullopt;
        metadata.relay_session_token = *token;
        // A saved encryption profile marks an encrypted send, which cannot continue without its
        // content key. A plain send needs the session token alone.
        if (!metadata.encryption_profile.isEmpty()) {
            if (record.local_encryption_key_ref.isEmpty())
                return std::nullopt;
            const auto key = secrets.read_text(record.local_encryption_key_ref, &error);
            if (!key || !error.isEmpty() || key->isEmpty())
                return std::nullopt;
            metadata.local_encryption_key = *key;
        }
        return metadata;
    }
    return std::nullopt;
}

} // namespace

// Returns 2 for wrong usage, 1 when the input, the database, the restore or the transfer fails,
// and 0 after a completed send. Like the receive side, it needs an existing QCoreApplication and
// blocks in its event loop until the transfer has ended.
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
    const QCommandLineOption restore(QStringLiteral("restore"),
        QStringLiteral("Continue the file's interrupted send from the state database and the secure store."));
    const QCommandLineOption log_dir = relay_peer::log_dir_option();
    parser.addOptions({ service, plain, governor, state, print_link, restore, log_dir });
    parser.process(QStringList { QStringLiteral("vorlenfile-relay-peer send") } + arguments);
    const QStringList positional = parser.positionalArguments();
    // A missing --service gives an empty URL, which is not valid. The host is tested too, because
    // a relative text such as relay/v1 can be a valid QUrl without naming a server.
    const QUrl base(parser.value(service));
    // Restore without a state database is refused here; the restore branch further down relies on
    // it when it dereferences both store pointers.
    if (positional.size() != 1 || !base.isValid() || base.host().isEmpty()
        || (parser.isSet(restore) && !parser.isSet(state))) {
        QTextStream(stderr) << parser.helpText();
        return 2;
    }
    relay_peer::start_log(parser.value(log_dir), "vorlenfile-relay-peer-send");
    // The cookie never goes on the command line, where every user of the machine can read it.
    const QString cookie = read_stdin_line();
    const QFileInfo info(positional.first());
    // A folder or a missing path fails isFile(). This is reported as a JSON event with exit code
    // 1, not as usage text, since the command line itself was well formed.
    if (cookie.isEmpty() || !info.isFile()) {
        print(failed(QStringLiteral("unsupported"), QStringLiteral("A cookie and a readable file are needed.")));
        return 1;
    }

    // Both stay null without --state, and the checkpoint callback below tests for that.
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::unique_ptr<SecureStore> secrets;
    if (parser.isSet(state)) {
        secrets = make_platform_secure_store(kSecretService, 3500);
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
    config.progress_timeout_ms = relay_peer::kProgressTimeoutMs;
    // Agrees for every id and sets nothing aside; the actual saving happens in
    // commit_resume_metadata.
    config.reserve_encrypted_resume_state = [](const QString &) { return true; };
    // Plain pointers, because a std::function needs a copyable callable and a lambda holding a
    // unique_ptr is not one. The owners above are destroyed after the transport.
    SqliteDesktopStateStore *records = store.get();
    SecureStore *secret_store = secrets.get();
    config.commit_resume_metadata = [records, secret_store](const QString &, const RelayResumeMetadata &metadata) {
        // Without a database the checkpoint is reported as committed although nothing is kept, so
        // the send can go on but cannot be restored later.
        if (!records)
            return true;
        return records->save_relay_resume_record(record_without_secrets(secret_store, metadata));
    };
    config.report_payload_timing = [](const QString &id, const QString &direction, quint64 attempt,
                                       bool complete, const native::RelayPayloadTiming &timing) {
        print(relay_peer::payload_timing(id, direction, attempt, complete, timing));
    };
    // Here the governor has to be asked for, while the receive command uses it unless told
    // otherwise.
    if (parser.isSet(governor))
        config.transfer_resources = std::make_shared<native::TransferResources>();

    RelayFileSnapshot file;
    // Made absolute because saved_send compares paths as exact text: a.bin given in /data is
    // looked up as /data/a.bin, so a restore may start from another folder. Symbolic links are not
    // resolved.
    file.local_path = info.absoluteFilePath();
    file.display_name = info.fileName();
    file.size = info.size();
    StartRelaySendRequest request;
    request.files = { file };
    request.workspace_id = QStringLiteral("private");
    request.history_file_name = file.display_name;
    request.use_client_encryption = !parser.isSet(plain);

    std::optional<RelayResumeMetadata> saved;
    if (parser.isSet(restore)) {
        // Looked up before the transport exists, so a send that cannot be restored ends without
        // starting any transfer.
        saved = saved_send(*store, *secrets, file.local_path);
        if (!saved) {
            print(failed(QStringLiteral("unknown"), QStringLiteral("No saved send state for this file.")));
            return 1;
        }
        // The saved snapshot holds the identity the checkpoints were sealed under.
        request.files = { saved->file };
        request.workspace_id = saved->workspace_id;
        request.history_file_name = saved->history_file_name;
        // The saved send decides about encryption, so --plain has no effect on a restore.
        request.use_client_encryption = !saved->encryption_profile.isEmpty();
        // The metadata keeps the key as base64url text, while the request takes the decoded bytes.
        request.restore_content_key = relay_base64url_decode_strict(saved->local_encryption_key);
    }

    QWebSocketRelayTransport transport(config);
    auto transfer = std::make_shared<RelayTransfer>(kSendTransferId, request, relay_transfer_retry_policy());
    // Printed before the transport is given the transfer, so it comes ahead of any event the send
    // causes.
    print({ { QStringLiteral("event"), QStringLiteral("starting") } });
    if (saved) {
        transfer->restore_from_resume(*saved);
        transport.restore_send(transfer, request, *saved);
        print({ { QStringLiteral("event"), QStringLiteral("restored") }, { QStringLiteral("offset"), saved->staked_offset } });
        // A transfer that is already terminal after the restore is left alone and the poll reports
        // its end. Otherwise the transport is resumed only when the transfer itself accepts it.
        if (!relay_is_terminal_state(transfer->snapshot().state) && transfer->resume())
            transport.resume(kSendTransferId);
    } else {
        transfer->begin_preparing();
        transport.start_send(transfer, request);
    }

    const bool with_link = parser.isSet(print_link);
    bool ready = false;
    // No real count is negative, so the first poll in the transferring state prints a line even at
    // 0 bytes.
    qint64 progress = -1;
    int exit_code = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const RelayTransferSnapshot s = transfer->snapshot();
        // Waits for the share link, not for the first bytes, and is said once. A send that is
        // already terminal when the link is first seen gets no session_ready line.
        if (!ready && !s.share_url.isEmpty() && !relay_is_terminal_state(s.state)) {
            ready = true;
            QJsonObject line { { QStringLiteral("event"), QStringLiteral("session_ready") },
                { QStringLiteral("size"), s.bytes_total } };
            // The link may carry the content key, so it goes to standard output only on request.
            if (with_link)
                line.insert(QStringLiteral("share_link"), s.share_url.toString());
            print(line);
        }
        // An unchanged count prints nothing, so the lines follow the progress and not the poll
        // rate. Counts in other states, such as preparing, are held back.
        if (s.bytes_sent != progress
            && (s.state == RelayTransferState::transferring || s.state == RelayTransferState::completed)) {
            progress = s.bytes_sent;
            print({ { QStringLiteral("event"), QStringLiteral("progress") }, { QStringLiteral("bytes"), progress } });
        }
        // Both conditions are needed: a finished transfer may still have transport work open, and
        // the transport goes away when this function returns.
        if (!relay_is_terminal_state(s.state) || !transport.is_quiescent(kSendTransferId))
            return;
        // Stopped before the last event, so that completed or failed is printed once.
        poll.stop();
        if (s.state == RelayTransferState::completed) {
            print({ { QStringLiteral("event"), QStringLiteral("completed") }, { QStringLiteral("bytes"), s.bytes_total } });
            exit_code = 0;
        } else {
            // exit_code is still 1 here, so each ending other than completed is a failure to the
            // calling process.
            print(failed(relay_error_category_to_string(s.last_error_category), s.safe_error_message));
        }
        QCoreApplication::exit(exit_code);
    });
    // Looks at the snapshot every 20 ms; a state that comes and goes between two looks is not
    // reported. The first look happens inside exec(), so the exit() above has a running loop to
    // end.
    poll.start(20);
    QCoreApplication::exec();
    return exit_code;
}

} // namespace vorlen::tools
