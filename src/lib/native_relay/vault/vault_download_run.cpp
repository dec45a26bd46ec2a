/*
 * Carries one vault download from request to finished file: it proves the layout and the file key,
 * creates or reopens a partial file, fetches the missing blocks page by page, reads them back
 * against their stored tags, and renames the partial file to the output name. Errors leave as
 * exceptions, while pause and cancel return early. The bitmaps and tag arrays in VaultDownloadRun
 * say which blocks are done, for fetching and verification alike. The partial file's path, its
 * identity and the pending flag live in the worker, so that cleanup knows exactly which file it
 * may delete.
 */
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/vault/vault_direct_api_exchange.h"
#include "native_relay/vault/vault_download_layout.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_download_run_state.h"
#include "native_relay/vault/vault_download_verify.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/vault/vault_download_auth.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vorlen::desktop::vault {

namespace {

// Block b is bit b % 4096 of segment b / 4096. Block 5000, for example, is bit 904 of segment 1,
// which is byte 113, mask 1. The verification pass splits its segments by the same number, so the
// two constants must stay equal.
constexpr int kRunSegmentBlocks = 4096;

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// Text that is blank after trimming counts as no text, so the thrown message is never empty as
// long as the fallback is not.
[[noreturn]] void fail_with(const QString &text, const char *fallback)
{
    const QString trimmed = text.trimmed();
    fail(trimmed.isEmpty() ? QString::fromUtf8(fallback) : trimmed);
}

// The name a download gets inside a chosen folder: no separators, controls or characters
// other systems refuse, no trailing dot or space.
QString download_file_name(const QString &requested, const QString &served)
{
    QString name = (requested.isEmpty() ? served : requested).trimmed();
    // Backslashes become slashes first, so taking the last section drops folders written either
    // way: "docs\a:b.txt" becomes "a:b.txt" here and "a_b.txt" after the loop below.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1).trimmed();
    static const QString refused = QStringLiteral("<>:\"/\\|?*");
    for (QChar &c : name) {
        if (c.unicode() < 0x20 || refused.contains(c))
            c = QLatin1Char('_');
    }
    // Stripping comes last and may use up the whole name: ".." shrinks to nothing and is then
    // replaced by the fixed name, so a name cannot climb out of the folder.
    while (!name.isEmpty() && (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))))
        name.chop(1);
    return name.isEmpty() ? QStringLiteral("vault-download.bin") : name;
}

// Removes a leftover file or link at the partial name; anything else there is not ours to
// remove. True when nothing is left.
bool remove_stale_partial(const QString &path)
{
    // The walk yields an open parent folder and the last name in it. Both the check and the
    // removal work relative to that handle, so they act in the same folder even if the path above
    // it changes meanwhile.
    const auto walk = relay::detail::relay_walk_to_parent(path, false);
    // No folder to walk to holds nothing to remove; the open that follows says what failed.
    if (walk.name.isEmpty())
        return true;
    struct stat status {};
    // A link is examined itself, not its target. A name that does not exist is already what the
    // caller wants and counts as success; other errors do not.
    if (::fstatat(walk.parent.get(), walk.name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return false;
    // For a link this removes the link alone and leaves its target untouched.
    return ::unlinkat(walk.parent.get(), walk.name.constData(), 0) == 0;
}

// Device and inode of a real folder, never through a link at its name.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const QString &path)
{
    // The rename step takes this pair before and after moving the file and compares the two, to
    // notice a root folder that was swapped in between.
    struct stat status {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

} // namespace

// Returns normally when completed, paused or cancelled, and throws std::runtime_error otherwise.
// The published state, not the return, tells these endings apart.
void VaultTransferWorker::runDownload()
{
    auto &r = download_request;
    if (r.object_id.trimmed().isEmpty())
        fail(QStringLiteral("Select a Vault file to download."));
    if (r.output_path.trimmed().isEmpty())
        fail(QStringLiteral("Choose where to save the Vault download."));
    QString error;
    // A first estimate, made to reject bad paths before any network work. It is computed again
    // once a folder has been turned into a file name, which needs the name from the layout.
    QString partial = vault_partial_download_path(r.output_path, r.transfer_id, r.partial_path);
    if (!validate_sync_download_output_paths(r, r.output_path, partial, &error))
        fail(error);
    // Every file call below takes its path through `disk`; what is recorded keeps the path given.
    download_disk_root = r.destination_root.trimmed().isEmpty()
        ? vault_download_disk_folder(r.output_path)
        : vault_download_disk_root(r.destination_root);
    const auto disk = [this](const QString &path) { return download_disk_root.on_disk(path); };

    VaultClient client(r.client_config);
    client.set_api_exchange(vault_direct_api_exchange);
    // These pointers share ownership of the whole stop object while pointing at one flag inside
    // it, so the flags live as long as the client holds them.
    client.set_transfer_stop_flags(std::shared_ptr<std::atomic_bool>(stop, &stop->cancelled),
        std::shared_ptr<std::atomic_bool>(stop, &stop->paused));

    publish(VaultTransferState::preparing, 0, 0, 0, 0, -1, QString());
    // Set this early because clearDurableV1DownloadArtifacts does nothing while it is false, and a
    // cancel during the layout proof must still clear an earlier run's checkpoint and file.
    download_artifacts_pending = true;
    download_failure_retryable = 0;
    if (!r.has_authenticated_format_expectation
        || !is_vault_v1_encrypted_file_format(r.expected_file_format)) {
        // Trying again cannot change the format, so the resume flags are taken back before the
        // failure is thrown.
        snapshot.resume_eligible = false;
        snapshot.can_resume = false;
        snapshot.auto_resume = false;
        fail(QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    }

    const auto interrupted = [] {
        const auto *thread = QThread::currentThread();
        return thread && thread->isInterruptionRequested();
    };
    // A thread interruption is turned into a pause and written to both the worker's flag and the
    // shared stop object, so that later checks of either one agree.
    const auto stopped_here = [&] {
        if (interrupted()) {
            pause_requested.exchange(true);
            stop->paused.exchange(true);
        }
        return cancel_requested.load() || pause_requested.load();
    };
    const auto end_stopped = [&] {
        // Cancel wins when both flags are set. Only a cancel removes the artifacts; a pause leaves
        // the checkpoint and partial file for the next run.
        publish(cancel_requested.load() ? VaultTransferState::cancelled : VaultTransferState::paused,
            -1, -1, -1, -1, -1, QString());
        if (cancel_requested.load())
            clearDurableV1DownloadArtifacts();
    };

    VaultDownloadRun run;
    {
        VaultDownloadLayoutProof proof = prove_vault_download_layout(
            client, r, stopped_here, snapshot, download_failure_retryable);
        if (proof.stopped) {
            end_stopped();
            return;
        }
        run.layout = std::move(proof.layout);
        run.file_key = proof.file_key;
        // The key now lives in run, whose destructor zeroes it, so the copy left in proof is wiped
        // at once.
        proof.file_key.fill(0);
        run.checkpoint.layout_digest_b64 = proof.layout_digest_b64;
    }
    const VaultPrepareDownloadResult &layout = run.layout;
    run.plain_size = layout.plain_byte_size;
    const int block_count = layout.block_count;

    // A folder gets the file inside it.
    QString output = r.output_path;
    if (QFileInfo(output).isDir())
        output = QDir(output).filePath(download_file_name(r.file_name, layout.name));
    snapshot.local_path = output;
    partial = vault_partial_download_path(output, r.transfer_id, r.partial_path);
    // The path may have gained a file name since the first check, so the final pair is checked
    // before anything is created.
    if (!validate_sync_download_output_paths(r, output, partial, &error))
        fail(error);
    run.partial_path = partial;
    download_partial_path = partial;
    // Until this run has identified its partial file, an empty identity keeps removeOwnPartialFile
    // from touching whatever is at that path.
    download_partial_identity.clear();

    // Resuming needs all four callbacks. If one is absent, the download runs without a checkpoint
    // and starts with a new partial file.
    run.durable_resume = r.begin_checkpoint && r.checkpoint_block && r.ready_to_commit
        && r.clear_checkpoint;
    download_artifacts_pending = true;
    bool resume_partial = false;
    bool commit_recorded = false;
    QString recorded_identity;

    auto &c = run.checkpoint;
    c.transfer_id = r.transfer_id;
    c.descriptor_json = vault_download_checkpoint_descriptor_json(layout);
    c.vault_id = layout.vault_id;
    c.object_id = layout.object_id;
    c.object_version = layout.object_version;
    c.plain_byte_size = layout.plain_byte_size;
    c.block_size_bytes = layout.block_size_bytes;
    c.block_count = layout.block_count;
    // Without a stored root, the folder holding the output stands in for it.
    c.destination_root = clean_absolute_transfer_path(r.stored_destination_root.trimmed().isEmpty()
            ? QFileInfo(output).absolutePath()
            : r.stored_destination_root);
    c.output_path = clean_absolute_transfer_path(output);
    c.partial_path = clean_absolute_transfer_path(partial);
    c.output_commit_policy = r.output_commit_policy;

    if (run.durable_resume) {
        bool reused = false;
        error.clear();
        const auto begun = r.begin_checkpoint(c, &reused, &error);
        if (!begun)
            fail_with(error, "Could not create the Vault download resume checkpoint.");
        // The kept partial is an earlier run's file of this transfer: a cancel before it is
        // reopened must still take it away with the checkpoint.
        if (reused && !begun->partial_identity_json.isEmpty())
            download_partial_identity = begun->partial_identity_json;
        for (const auto &segment : begun->segments) {
            // Taken over before the partial file is examined, because the verification needs them.
            // If the file is then rejected, restartDownloadFromScratch empties both again.
            run.completed_bits.insert(segment.segment_index, segment.completed_bits);
            run.authentication_tags.insert(segment.segment_index, segment.authentication_tags);
        }
        // The identity is read from the opened handle, not from the path, so the bytes verified
        // belong to the very file the checkpoint names.
        const auto reverify = [&](const QString &path, const QString &identity) {
            QFile file(disk(path));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const auto opened = vault_download_open_file_identity(file);
            return opened && *opened == identity && verifyDownloadFile(run, file);
        };
        // The cheap comparisons run first, and only a file that passes them is read back in full.
        // Its size must already be the full plain size, since a new partial file is stretched to
        // that size before any block arrives.
        const auto partial_trusted = [&] {
            const auto identity = vault_download_file_identity(disk(partial));
            return identity && !begun->partial_identity_json.isEmpty()
                && *identity == begun->partial_identity_json
                && begun->partial_size == run.plain_size
                && reverify(partial, begun->partial_identity_json);
        };
        // In this phase the earlier run may have stopped on either side of the rename. The output
        // is looked at first, because after a completed rename the partial name no longer leads to
        // the file.
        if (reused && begun->commit_phase == 1) {
            const auto promoted = vault_download_file_identity(disk(output));
            if (promoted
                && vault_download_promoted_output_identity_matches(
                    begun->partial_identity_json, *promoted)
                && QFileInfo(disk(output)).size() == run.plain_size
                && reverify(output, *promoted)) {
                // Found promoted by an earlier run that stopped before saying so.
                const auto left = vault_download_file_identity(disk(partial));
                // The partial name is removed only when it still leads to the same file as the
                // output; a different file there is left alone.
                if (left && *left == *promoted)
                    (void)remove_stale_partial(disk(partial));
                download_artifacts_pending = false;
                publish(VaultTransferState::completed, run.plain_size, run.plain_size, block_count,
                    block_count, -1, QString());
                return;
            }
        }
        if (reused && partial_trusted()) {
            resume_partial = true;
            run.partial_identity = begun->partial_identity_json;
            download_partial_identity = run.partial_identity;
            // The commit is already on record, so ready_to_commit is not called again below, and
            // the finished file must still have this recorded identity.
            if (begun->commit_phase == 1) {
                commit_recorded = true;
                recorded_identity = begun->partial_identity_json;
            }
        } else if (reused) {
            // A reused checkpoint whose file did not pass describes blocks that cannot be relied
            // on, so both are dropped and a new checkpoint is begun.
            restartDownloadFromScratch(run);
        }
    }

    // The partial file: never reached through a link, ours alone.
    if (!resume_partial && !remove_stale_partial(disk(partial)))
        fail(QStringLiteral("Could not replace an invalid Vault partial output file."));
    {
        bool opened = false;
        if (resume_partial) {
            opened = relay::relay_open_regular_file_no_follow(&run.partial_file, disk(partial),
                relay::RelayNoFollowFileOpenMode::OpenExistingReadWrite);
        } else {
            // Created exclusively, then opened again for reading too: the same file or none.
            QFile created;
            struct stat made {};
            // Exclusive creation fails if anything has appeared at the name since the removal
            // above. The first handle stays open while the name is opened again, so its device and
            // inode can be compared with the second.
            opened = relay::relay_open_regular_file_no_follow(
                         &created, disk(partial), relay::RelayNoFollowFileOpenMode::CreateExclusive)
                && ::fstat(created.handle(), &made) == 0
                && relay::relay_open_regular_file_no_follow(&run.partial_file, disk(partial),
                    relay::RelayNoFollowFileOpenMode::OpenExistingReadWrite);
            struct stat reopened {};
            if (opened
                && (::fstat(run.partial_file.handle(), &reopened) != 0
                    || reopened.st_dev != made.st_dev || reopened.st_ino != made.st_ino)) {
                run.partial_file.close();
                opened = false;
            }
            // Recorded even when the second open failed, so that cleanup can still find the file
            // just created.
            if (created.isOpen()) {
                if (const auto identity = vault_download_open_file_identity(created))
                    download_partial_identity = *identity;
            }
        }
        struct stat status {};
        // The file must be a regular one belonging to the effective user of this process, whether
        // it is new or resumed.
        const bool owned = opened && ::fstat(run.partial_file.handle(), &status) == 0
            && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
        // A resumed file must already be readable and writable by its owner alone, with no special
        // bits set; it is not corrected. A new file is given that mode here.
        const bool mode_ok = owned
            && (resume_partial ? (status.st_mode & 07777) == 0600
                               : ::fchmod(run.partial_file.handle(), 0600) == 0);
        if (!mode_ok) {
            run.partial_file.close();
            fail(QStringLiteral("Could not create the output file."));
        }
    }
    if (resume_partial) {
        // The file was verified through another handle that is closed by now. This makes sure the
        // one just opened is still the same file.
        const auto identity = vault_download_open_file_identity(run.partial_file);
        if (!identity || *identity != run.partial_identity)
            fail(QStringLiteral("Could not validate the resumed Vault partial output file."));
    } else {
        // Known from here on, so a failure removes the file this run made.
        if (const auto identity = vault_download_open_file_identity(run.partial_file))
            download_partial_identity = *identity;
        // The file gets its final length at once, so each block has its place at block index times
        // block size, whatever order blocks arrive in. The checks on a resumed file rely on this
        // length.
        if (!run.partial_file.resize(run.plain_size))
            fail(QStringLiteral("Could not prepare the partial output file."));
    }
    if (!relay::detail::relay_sync_file_data(&run.partial_file))
        fail(QStringLiteral("Could not prepare the partial output file."));
    // Read once more after the resize and the sync, so that cleanup holds the file's latest
    // identity.
    if (!resume_partial) {
        if (const auto identity = vault_download_open_file_identity(run.partial_file))
            download_partial_identity = *identity;
    }

    // Progress is rebuilt from the bitmaps. With 10 plain bytes, blocks of 4 and bits 0 and 2 set,
    // this adds 4 and 2, giving 6 bytes and 2 blocks done.
    for (auto it = run.completed_bits.cbegin(); it != run.completed_bits.cend(); ++it) {
        // A bitmap shorter than a full segment is allowed; the bits it lacks count as not done.
        for (int j = 0; j < kRunSegmentBlocks && j / 8 < it->size(); ++j) {
            if (!(static_cast<unsigned char>(it->at(j / 8)) & (1u << (j % 8))))
                continue;
            const std::int64_t block = static_cast<std::int64_t>(it.key()) * kRunSegmentBlocks + j;
            // A bit for a block the layout does not have means that the checkpoint does not belong
            // to this file.
            if (it.key() < 0 || block >= block_count)
                fail(QStringLiteral("Vault download resume bitmap is invalid."));
            const std::int64_t offset = block * layout.block_size_bytes;
            const std::int64_t size = offset >= run.plain_size
                ? 0
                : std::min<std::int64_t>(layout.block_size_bytes, run.plain_size - offset);
            // Tested before the addition, because signed overflow would be undefined.
            if (run.bytes_done > std::numeric_limits<std::int64_t>::max() - size)
                fail(QStringLiteral("Vault download resume bitmap is invalid."));
            run.bytes_done += size;
            ++run.completed_blocks;
        }
    }
    // Lets a resumed download show its earlier progress at once instead of starting from zero.
    if (run.bytes_done > 0)
        publish(VaultTransferState::downloading, run.bytes_done, run.plain_size,
            run.completed_blocks, block_count, -1, QString());

    run.block_workers = vault_transfer_block_workers(
        r.parallelism, run.plain_size, block_count, layout.block_size_bytes);
    VF_LOG_INFO("desktop_vault transfer_parallelism transfer_fp={} direction=download file_size={} "
                "chunk_size={} chunks={} block_workers={}",
        diagnostic_fingerprint(r.transfer_id), run.plain_size,
        std::max<qint64>(layout.block_size_bytes, 1), block_count, run.block_workers);

    // Block URLs expire: each page is asked for again just before its blocks are fetched.
    int start_block = 0;
    for (;;) {
        VaultPrepareDownloadResult page = client.prepare_download(
            r.vault_id, vault_download_page_request(r, start_block, false));
        if (!page.ok) {
            snapshot.http_status = page.http_status;
            snapshot.error_code = page.error_code;
            snapshot.error_category = page.error_category;
            // This leaves a hint for whoever handles the exception; the exception itself carries
            // only text.
            if (retryable_prepare_download_failure(page))
                download_failure_retryable = 1;
            fail_with(page.error, "Could not prepare Vault download.");
        }
        // Every page is held against the requested object, version and format, and then against
        // the layout proven at the start, so blocks of a different version cannot be mixed into
        // the file.
        if (auto e = validate_prepared_download_object_id(page, r.object_id))
            fail(*e);
        if (auto e = validate_prepared_download_object_version(page, r.expected_object_version))
            fail(*e);
        if (auto e = validate_authenticated_download_format_expectation(
                page, r.expected_file_format, r.has_authenticated_format_expectation))
            fail(*e);
        std::vector<VaultDownloadBlock> blocks;
        std::int64_t page_bytes = 0;
        if (auto e = validate_prepared_download_page(page, layout, start_block, blocks, page_bytes))
            fail(*e);
        // Pages list blocks whether or not they are already on disk; those with their bit set are
        // left out. Block 4097, for instance, is looked up as bit 1 of segment 1.
        std::vector<VaultDownloadBlock> missing;
        for (const VaultDownloadBlock &b : blocks) {
            const auto bits = run.completed_bits.constFind(b.block_index / kRunSegmentBlocks);
            const int j = b.block_index % kRunSegmentBlocks;
            const bool done = bits != run.completed_bits.cend() && j / 8 < bits->size()
                && (static_cast<unsigned char>(bits->at(j / 8)) & (1u << (j % 8)));
            if (!done)
                missing.push_back(b);
        }
        fetchDownloadBlocks(run, missing);
        // The fetch can return because of a stop, so the flags are read before its result is used.
        // The file is closed before cleanup removes it.
        if (cancel_requested.load()) {
            run.partial_file.close();
            clearDurableV1DownloadArtifacts();
            return;
        }
        // Nothing is removed here: the finished blocks and their checkpoint are what the next run
        // resumes from.
        if (pause_requested.load())
            return;
        if (!page.has_more_blocks || page.next_block_index >= block_count)
            break;
        start_block = page.next_block_index;
    }

    // Bytes and blocks are counted separately and both must match, so a last page that ended too
    // early is caught here.
    if (run.bytes_done != run.plain_size || run.completed_blocks != block_count)
        fail(QStringLiteral("Vault download did not complete."));
    publish(VaultTransferState::finalizing, run.bytes_done, run.bytes_done, run.completed_blocks,
        run.completed_blocks, -1, QString());
    // The data must reach the disk before the checkpoint may say that the file is ready to commit.
    if (!relay::detail::relay_sync_file_data(&run.partial_file))
        fail(QStringLiteral("Could not save the output file."));
    // An empty partial_identity skips its comparison. The full read-back comes last in the chain,
    // so a wrong file is refused without reading it.
    const auto identity = vault_download_open_file_identity(run.partial_file);
    if (!identity || (!run.partial_identity.isEmpty() && *identity != run.partial_identity)
        || (commit_recorded && *identity != recorded_identity)
        || !verifyDownloadFile(run, run.partial_file))
        fail(QStringLiteral("Could not validate the completed Vault download."));
    // Recorded before the rename. If the process stops between the two, the next run can look for
    // the file under either name; recorded afterwards, a finished output could go unrecognised.
    if (run.durable_resume && !commit_recorded) {
        error.clear();
        if (!r.ready_to_commit(*identity, run.plain_size, &error))
            fail_with(error, "Could not checkpoint the completed Vault download.");
    }
    // The contents are read back once more after the checkpoint callback, so that changes made to
    // the file in the meantime are noticed.
    if (!verifyDownloadFile(run, run.partial_file))
        fail(QStringLiteral("The Vault partial output changed before it could be saved."));
    run.partial_file.close();
    // Closing can flush data and fail in doing so, hence the error is read after the close.
    if (run.partial_file.error() != QFileDevice::NoError)
        fail(QStringLiteral("Could not save the output file."));
    if (!validate_sync_download_output_paths(r, output, partial, &error))
        fail(error);
    // The checks so far used the open handle, while the rename works by name. This ties the name
    // to the verified file.
    const auto closed_identity = vault_download_file_identity(disk(partial));
    if (!closed_identity || *closed_identity != *identity)
        fail(QStringLiteral("The Vault partial output changed before it could be saved."));

    // In this branch an existing output must survive: the rename refuses to replace it, and a
    // destination root is required so that the folders leading to the output can be checked.
    if (r.require_output_path_absent || r.output_commit_policy == 1) {
        const QString root = r.destination_root.trimmed().isEmpty()
            ? QString()
            : clean_absolute_transfer_path(r.destination_root);
        if (root.isEmpty())
            fail(QStringLiteral("Could not save the output file."));
        const auto root_before = folder_identity(disk(root));
        if (!root_before
            || !validate_real_transfer_directory_chain(root, QFileInfo(output).absolutePath(), &error))
            fail(QStringLiteral("Could not save the output file."));
        const auto moved = relay::relay_atomic_no_replace_rename(disk(partial), disk(output));
        // Something took the output name after the earlier checks. Resuming would meet the same
        // obstacle, so automatic and manual resume are both switched off and a specific reason is
        // stored.
        if (moved.status == relay::RelayAtomicRenameStatus::DestinationExists) {
            snapshot.resume_eligible = false;
            snapshot.can_resume = false;
            snapshot.auto_resume = false;
            snapshot.failure_reason = VaultTransferFailureReason::download_output_changed;
            const QString text = r.batch_id.startsWith(QLatin1String("vault-sync:"), Qt::CaseSensitive)
                ? QStringLiteral("The Vault Sync target was recreated before the Vault file could be saved.")
                : QStringLiteral("The Vault download target was recreated before the Vault file could be saved.");
            snapshot.safe_error_message = text;
            // The partial stays: the verified bytes are not thrown away with the refusal.
            download_artifacts_pending = false;
            fail(text);
        }
        if (moved.status != relay::RelayAtomicRenameStatus::Completed)
            fail(QStringLiteral("Could not save the output file."));
        // The root must be the same folder as before the move, and the output must be the file
        // that was verified. Otherwise the file may have landed somewhere else.
        const auto root_after = folder_identity(disk(root));
        const auto promoted = vault_download_file_identity(disk(output));
        if (!root_after || *root_after != *root_before || !promoted
            || !vault_download_promoted_output_identity_matches(*identity, *promoted))
            fail(QStringLiteral("Could not save the output file."));
    } else if (!relay::relay_atomic_replace_rename(disk(partial), disk(output))) {
        // Reached when replacing was allowed but the rename failed. On success it swaps the new
        // file in as one step, so readers see either the old file or the new one.
        fail(QStringLiteral("Could not save the output file."));
    }
    // The rename is durable before anyone hears of it.
    if (!relay::detail::relay_sync_parent_directory(disk(output)))
        fail(QStringLiteral("Could not save the output file."));
    snapshot.local_path = output;
    // Ownership ends here: with the flag down and the identity forgotten, a late cancel cannot
    // delete anything of the finished download.
    download_artifacts_pending = false;
    download_partial_identity.clear();
    publish(VaultTransferState::completed, run.bytes_done, run.plain_size, block_count, block_count,
        -1, QString());
}

// Checks only blocks whose bit is set, so it serves a half-finished file as well as a complete
// one. A mismatch gives false, but a pause or cancel during the pass throws, so callers must not
// take every failure for bad data.
bool VaultTransferWorker::verifyDownloadFile(VaultDownloadRun &run, QFile &file)
{
    VaultDownloadVerifyContext context;
    context.resources = download_request.resources;
    context.stop = stop;
    context.cancel_requested = &cancel_requested;
    context.pause_requested = &pause_requested;
    context.priority_ready = download_request.background_priority_ready;
    context.waiting_for_memory = [this](bool waiting) { set_waiting_for_transfer_memory(waiting); };
    return verify_download_blocks(file, run.plain_size, run.completed_bits,
        run.authentication_tags, run.layout, run.file_key, context);
}

// Needs the checkpoint callbacks, so it is called only on the resume path. It forgets the blocks
// in memory, the stored checkpoint and the file together, since any one left behind would
// contradict the others.
void VaultTransferWorker::restartDownloadFromScratch(VaultDownloadRun &run)
{
    auto &r = download_request;
    run.completed_bits.clear();
    run.authentication_tags.clear();
    run.partial_identity.clear();
    QString ignored;
    (void)r.clear_checkpoint(&ignored);
    (void)remove_stale_partial(download_disk_root.on_disk(run.partial_path));
    download_partial_identity.clear();
    QString error;
    bool reused = false;
    // The same checkpoint values are used again. What comes back is only tested for presence,
    // because the bitmaps are meant to stay empty.
    const auto begun = r.begin_checkpoint(run.checkpoint, &reused, &error);
    if (!begun)
        fail_with(error, "Could not create the Vault download resume checkpoint.");
}

// Deletes by identity, not by name alone: the file at the path must have the device and inode
// recorded for this transfer. If another file has taken the name, it stays and a warning is
// logged.
void VaultTransferWorker::removeOwnPartialFile()
{
    if (download_partial_path.trimmed().isEmpty() || download_partial_identity.isEmpty())
        return;
    std::int64_t device = 0;
    std::int64_t inode = 0;
    const QString on_disk = download_disk_root.on_disk(download_partial_path);
    if (vault_download_identity_device_inode(download_partial_identity, &device, &inode)
        && !relay::relay_remove_regular_file_no_follow(on_disk, device, inode)
        && relay::relay_filesystem_entry_exists(on_disk))
        VF_LOG_WARNING("desktop_vault download_partial_kept transfer_fp={} partial_fp={}",
            diagnostic_fingerprint(download_request.transfer_id),
            diagnostic_fingerprint(download_partial_path));
    // Forgotten whatever the result, so a second call does nothing.
    download_partial_identity.clear();
}

// The stored checkpoint has to be read before it is cleared, as it may be the only record of which
// partial file an earlier run left behind.
void VaultTransferWorker::clearDurableV1DownloadArtifacts()
{
    // Makes repeated calls harmless and protects a completed output, or a partial file kept on
    // purpose, from removal.
    if (!download_artifacts_pending)
        return;
    if (download_partial_identity.isEmpty() && download_request.read_checkpoint) {
        // Stopped before this run knew its partial file: the stored checkpoint names the one
        // an earlier run left, and only that very file is removed.
        QString ignored;
        const auto kept = download_request.read_checkpoint(&ignored);
        if (kept && !kept->partial_path.trimmed().isEmpty() && !kept->partial_identity_json.isEmpty()) {
            download_partial_path = kept->partial_path;
            download_partial_identity = kept->partial_identity_json;
        }
    }
    if (download_request.clear_checkpoint) {
        QString ignored;
        (void)download_request.clear_checkpoint(&ignored);
    }
    removeOwnPartialFile();
    download_artifacts_pending = false;
}

} // namespace vorlen::desktop::vault
