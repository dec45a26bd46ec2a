/*
 * Receives the single file of a cloud transfer and reports its course as JSON lines. The setup
 * runs in a fixed order: arguments, saved checkpoint, secure store, link preview, recipient
 * context, checkpoint saver, and only then the transport. The transport draws its context and
 * checkpoints from callbacks that capture this function's locals by reference, so it has to be
 * idle before the function returns. A timer on the main event loop polls the transfer's snapshot,
 * prints what changed and, after a completed receive, reports the saved file to the coordinator.
 * The exit status is 0 only when that report went through.
 */
#include "cloud_peer_receive.h"

#include "cloud_peer_shared.h"

#include "core/desktop_diagnostics.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_relay_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>

#include <memory>
#include <mutex>
#include <optional>

namespace vorlen::tools {

namespace {

using namespace cloud_peer;
using desktop::relay::RelayTransfer;
using desktop::relay::RelayTransferState;
using native::CloudCheckpoint;
using native::CloudTransferContext;

// Gives the early exits one shape: the reason goes out as a JSON line, and the 1 returned here
// becomes the command's exit status.
int fail_receive(const QString &category, const QString &message)
{
    print(failed(category, message));
    return 1;
}

// Through the library's digest, which uses the processor's SHA instructions where it has them.
QString file_sha256(const QString &path)
{
    // The hex form holds ASCII digits and letters only, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(crypto::sha256_of_file(path).toHex());
}

} // namespace

int run_cloud_peer_receive(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Receives one file of a cloud transfer through the cloud coordinator and "
                       "the cloud relay transport "
                       "and prints one JSON line per event."));
    parser.addPositionalArgument(QStringLiteral("link"),
        QStringLiteral("The cloud link, or - to read it from standard input."));
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The destination path."));
    const CommonOptions common;
    common.add_to(parser);
    if (!parse(parser, arguments, QStringLiteral("vorlenfile-cloud-peer receive")))
        return usage(parser);
    const QStringList positional = parser.positionalArguments();
    // Stays empty when no usable percentage results, which the check below turns into the usage
    // text.
    const auto percent = memory_percent(parser, common);
    // An empty output argument would still satisfy the count of two, so it is tested on its own.
    // The state option is required on fresh runs too, because the checkpoint is written there.
    if (positional.size() != 2 || positional.at(1).isEmpty() || !parser.isSet(common.state)
        || !percent)
        return usage(parser);
    start_log(parser, common, "vorlenfile-cloud-peer-receive");
    // The link carries the job key in its fragment, so reading it from standard input keeps the
    // key out of the process arguments.
    const QString link_text
        = positional.at(0) == QLatin1String("-") ? read_stdin_line() : positional.at(0);
    // Strict parsing leaves a malformed link invalid, where the tolerant mode would try to correct
    // it.
    const QUrl link(link_text, QUrl::StrictMode);
    // A restore compares this path with the checkpoint's output_path, so both runs must reach the
    // same spelling however the argument was typed.
    const QString output
        = native::cloud_checkpoint_canonical_path(QFileInfo(positional.at(1)).absoluteFilePath());
    const QFileInfo output_info(output);
    // The name depends on the output alone, so a restarted run looks for the same partial file: an
    // output a.bin gives .a.bin.part in the same folder.
    const QString partial = native::cloud_checkpoint_canonical_path(output_info.dir().filePath(
        QStringLiteral(".") + output_info.fileName() + QStringLiteral(".part")));
    const QString folder = QDir(parser.value(common.state)).absolutePath();
    const QString checkpoint_path = folder + QStringLiteral("/receive-checkpoint.json");
    const bool allow_local_http = parser.isSet(common.allow_local_http);
    const bool restoring = parser.isSet(common.restore);

    // Empty on a fresh run. Whether it holds a value later chooses between resuming and starting
    // the receive.
    std::optional<CloudCheckpoint> saved;
    // What the state folder holds: the journal is bound to it, even when `saved` recovers more.
    std::optional<CloudCheckpoint> on_disk;
    if (restoring) {
        const auto published = read_json(checkpoint_path);
        saved = published ? checkpoint_from_json(*published) : std::nullopt;
        on_disk = saved;
        // Refuses a state folder that belongs to another output before anything is asked of the
        // service. The emptiness test comes first because the comparison dereferences the value.
        if (!saved || saved->output_path != output)
            return fail_receive(QStringLiteral("unknown"),
                QStringLiteral("No saved receive state for this output."));
    }
    // mkpath also succeeds when the folder is already there, so a restore passes through here
    // unchanged.
    if (!QDir().mkpath(folder))
        return fail_receive(
            QStringLiteral("unknown"), QStringLiteral("The state folder could not be made."));
    QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    std::unique_ptr<desktop::SecureStore> secrets = open_secure_store();
    if (!secrets)
        return 1;
    // The link's own origin is the service it names: the control side is reached there.
    const QUrl origin = link.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // Declared after the store it is given, so it is destroyed before it.
    Control control(*secrets, origin, allow_local_http);
    native::CloudTransferCoordinator &coordinator = control.coordinator();
    QString error;
    // Any path in the link is dropped and replaced by the one link_of puts into the sender's
    // links, which gives the preview a fixed address to hold the link against.
    const QUrl expected = origin.resolved(QUrl(QStringLiteral("/dl")));
    const auto preview = coordinator.preview_recipient(link, expected, QString(), &error, nullptr);
    if (!preview)
        return fail_receive(QStringLiteral("unknown"), error);
    // A descriptor without a files array reads as an empty array, so it is refused here just like
    // one that lists two files.
    const QJsonArray files = preview->descriptor.value(QStringLiteral("files")).toArray();
    if (files.size() != 1)
        return fail_receive(QStringLiteral("unsupported"),
            QStringLiteral("Only a transfer of one file can be received here."));
    const QString file_id = files.at(0).toObject().value(QStringLiteral("file_id")).toString();
    // Reuses the stored receive token when one is kept for this link.
    auto context = coordinator.begin_recipient(*preview, file_id, partial, output, &error);
    if (!context)
        return fail_receive(QStringLiteral("unknown"), error);
    const std::shared_ptr<native::TransferResources> governor = make_governor(*percent);
    context->resources = governor;

    // Token, job key and locator are gathered here and go to the saver together with the secure
    // store, separately from the path of the checkpoint file.
    native::CloudCheckpointSecret secret;
    secret.transfer_id = context->transfer_id;
    secret.file_id = context->file_id;
    secret.owner_identity = context->checkpoint->owner_identity;
    secret.link = preview->locator;
    secret.receiving_session_bearer = context->receive_session_token;
    secret.job_key = context->job_key;
    if (saved) {
        // The output can match while the link names another transfer. The ids are known only once
        // the recipient context exists, so this test cannot join the earlier one.
        if (saved->transfer_id != context->transfer_id || saved->file_id != file_id)
            return fail_receive(QStringLiteral("unknown"),
                QStringLiteral("No saved receive state for this output."));
        // Killed between creating the partial file and publishing the checkpoint naming it:
        // the journal (a save under way) or the clean-up record (none yet) kept its identity,
        // so the same file is bound again.
        if (saved->recipient_destination_identity.isEmpty()) {
            auto recovered
                = native::CloudCheckpointStore(*secrets).recover_initial_receive_destination(
                    *saved, saved->owner_identity, &error);
            // An identity for a partial file that is not on disk has nothing to bind to. Dropping
            // it lets the clean-up record be tried next.
            if (recovered && !desktop::relay::relay_filesystem_entry_exists(partial))
                recovered.reset();
            // The journal takes precedence. If neither source yields a result, saved keeps its
            // empty destination identity and the receive goes on with that.
            if (!recovered) {
                recovered = native::cloud_recover_cleanup_destination(
                    *secrets, *saved, saved->owner_identity, &error);
                // Recorded, but killed before the file got its name: it starts afresh.
                if (recovered && !desktop::relay::relay_filesystem_entry_exists(partial))
                    recovered.reset();
            }
            if (recovered)
                saved = recovered;
        }
        // Replaces the checkpoint that begin_recipient put into the context, so the receive
        // continues from the saved position.
        context->checkpoint = saved;
    }
    // Takes on_disk and not saved: a recovered destination was never published to the file, and
    // the saver has to start from what the file holds.
    CheckpointSaver saver(*secrets, secret, checkpoint_path, on_disk);
    // The initial checkpoint is saved before the receive starts, as the relay runtime saves it.
    if (!saved && !saver.save(*context->checkpoint))
        return fail_receive(QStringLiteral("unknown"), saver.last_error());
    // The dereference relies on the branches above: a restore has on_disk, and a fresh run has
    // just saved its first checkpoint.
    const CloudCheckpoint initial = on_disk ? *on_disk : *saver.published();
    // Records the destination once it is created, which is what the clean-up recovery above reads
    // after an interrupted run. initial is captured by value because the callback is copied along
    // with each context.
    context->destination_recorder
        = [&secrets, initial](const CloudCheckpoint &created, QString *failure) {
              return native::cloud_save_cleanup_destination(*secrets, initial, created, failure);
          };

    desktop::relay::StartRelayReceiveRequest request;
    request.download_link = link_text;
    request.output_path = output;
    request.partial_path = partial;
    auto transfer = std::make_shared<RelayTransfer>(QStringLiteral("cloud-peer-receive"), request,
        desktop::relay::relay_transfer_retry_policy());

    // Guards held between the two callbacks that use it: one copies the whole context out, the
    // other replaces its checkpoint.
    std::mutex context_mutex;
    // Copied only after the resources, the checkpoint and the recorder are set. A later change to
    // context would not reach the transport.
    CloudTransferContext held = *context;
    native::CloudRelayTransport transport(
        [&](const std::shared_ptr<RelayTransfer> &,
            desktop::relay::RelayTransferDirection direction)
            -> std::optional<CloudTransferContext> {
            if (direction != desktop::relay::RelayTransferDirection::receive)
                return std::nullopt;
            std::lock_guard guard(context_mutex);
            // The copy is made while the guard is still held, so a caller cannot get a
            // half-replaced checkpoint.
            return held;
        },
        [&saver, &saved](const std::shared_ptr<RelayTransfer> &,
            desktop::relay::RelayTransferDirection direction,
            const desktop::relay::RelayResumeMetadata &) -> std::optional<CloudCheckpoint> {
            if (direction != desktop::relay::RelayTransferDirection::receive)
                return std::nullopt;
            // A recovered destination stands until the first save publishes a newer checkpoint.
            return saver.saves() == 0 && saved ? saved : saver.published();
        },
        [&saver](const CloudCheckpoint &checkpoint) { return saver.save(checkpoint); },
        // The publisher: the context takes the checkpoint and the transfer its resume state.
        [&](const CloudCheckpoint &checkpoint) {
            desktop::relay::RelayTransportEvent published;
            published.type = desktop::relay::RelayTransportEventType::resume_metadata_updated;
            desktop::relay::RelayResumeMetadata metadata;
            {
                // The inner block ends the lock before apply_transport_event, so whatever the
                // transfer does in response does not run under context_mutex.
                std::lock_guard guard(context_mutex);
                held.checkpoint = checkpoint;
                metadata.transfer_id = held.transfer_id;
            }
            metadata.resume_eligible = true;
            metadata.file.local_path = output;
            metadata.file.size = checkpoint.logical_size;
            published.resume_metadata = metadata;
            transfer->apply_transport_event(published);
            return true;
        });

    QJsonObject starting = event("starting");
    starting.insert(QStringLiteral("memory_budget_bytes"), memory_budget_bytes(*governor));
    // Prints a fingerprint in place of the transfer id itself.
    starting.insert(
        QStringLiteral("transfer_fp"), desktop::diagnostic_fingerprint(context->transfer_id, 12));
    starting.insert(QStringLiteral("restored"), restoring);
    print(starting);
    // In both branches the transfer is put into its own starting state before the transport gets
    // it.
    if (saved) {
        desktop::relay::RelayResumeMetadata metadata;
        metadata.transfer_id = context->transfer_id;
        metadata.resume_eligible = true;
        metadata.file.local_path = output;
        transfer->restore_from_resume(metadata);
        transport.restore_receive(transfer, request, metadata);
    } else {
        transfer->begin_preparing();
        transport.start_receive(transfer, request);
    }

    // The final inventory against the durable final checkpoint, then "saved".
    const auto confirm = [&]() -> bool {
        const auto last = saver.published();
        // Read without the mutex: the publisher replaces only held.checkpoint and leaves the token
        // alone.
        const QString token = held.receive_session_token;
        // The steps depend on each other: session restored with the last checkpoint, file marked
        // as placed, inventory prepared, inventory sent. The first failure ends the chain, and the
        // poll handler prints error.
        if (!last || !coordinator.restore_recipient_session(*preview, token, { *last }, &error)
            || !coordinator.mark_sink_placed(*preview, file_id, *last, &error))
            return false;
        const auto prepared
            = coordinator.prepare_saved_inventory(*preview, token, std::nullopt, &error);
        return prepared && coordinator.send_saved_inventory(*preview, token, *prepared, &error);
    };

    QString phase;
    // Starts below any real count, so a transfer standing at 0 bytes still gets its first progress
    // line.
    qint64 progress = -1;
    // Failure is the default; only a confirmed inventory changes it.
    int exit_code = 1;
    bool busy = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (busy)
            return;
        busy = true;
        // Clears the flag on each way out of the handler, early returns included. Without it one
        // return would silence all later ticks.
        const auto done = qScopeGuard([&busy] { busy = false; });
        // One snapshot serves the whole tick, so state, phase and byte counts belong to the same
        // moment.
        const auto s = transfer->snapshot();
        if (s.activity.phase != phase) {
            phase = s.activity.phase;
            QJsonObject line = event("activity");
            line.insert(QStringLiteral("phase"), phase);
            line.insert(QStringLiteral("reason"), s.activity.reason);
            print(line);
        }
        // The byte counter is named for sending but is the one reported for this receive as well.
        // A failed transfer prints no further progress.
        if (s.bytes_sent != progress && s.state != RelayTransferState::failed) {
            progress = s.bytes_sent;
            QJsonObject line = event("progress");
            line.insert(QStringLiteral("bytes"), progress);
            line.insert(QStringLiteral("total"), s.bytes_total);
            print(line);
        }
        // A terminal state alone is not enough: returning while the transport still works would
        // destroy the saver and context its callbacks refer to.
        if (!desktop::relay::relay_is_terminal_state(s.state)
            || !transport.is_quiescent(transfer->id()))
            return;
        // Stopped before the ending below, so the completion is reported once.
        poll.stop();
        if (s.state != RelayTransferState::completed) {
            print(failed(desktop::relay::relay_error_category_to_string(s.last_error_category),
                s.safe_error_message));
            QCoreApplication::exit(1);
            return;
        }
        // Stamped when the receive completed: the digest below is only the peer's own report.
        const qint64 completed_at = steady_ns();
        QJsonObject line = event("completed");
        line.insert(QStringLiteral("steady_ns"), completed_at);
        line.insert(QStringLiteral("bytes"), s.bytes_total);
        // The processor time of this report's own read of the file, which is no part of the receive.
        const qint64 report_from = process_cpu_ns();
        line.insert(QStringLiteral("sha256"), file_sha256(output));
        line.insert(QStringLiteral("report_cpu_ns"), process_cpu_ns() - report_from);
        // The chain is left out of the line when no checkpoint has been published.
        if (const auto last = saver.published())
            line.insert(QStringLiteral("commitment_chain"), last->commitment_chain);
        // Printed before the confirmation, so a reader may see completed followed by failed. Only
        // the saved line goes with exit status 0.
        print(line);
        if (confirm()) {
            print(event("saved"));
            exit_code = 0;
        } else {
            print(failed(QStringLiteral("unknown"), error));
        }
        QCoreApplication::exit(exit_code);
    });
    poll.start(5);
    // The loop's own result is not needed: the failure path exits with 1 while exit_code is still
    // 1, and the other path passes exit_code itself.
    QCoreApplication::exec();
    return exit_code;
}

} // namespace vorlen::tools
