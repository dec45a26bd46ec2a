#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/files/transfer_source_hash.h"
#include "native_relay/governor/transfer_resources.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStringBuilder>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault_sync {

namespace {

constexpr long long content_compare_read_size = 1048576;

struct ContentCompareCandidate
{
    QString relative_path;
    QString local_path;
    QString expected_sha256;
    std::int64_t size = 0;
};

struct RunningHash
{
    ContentCompareCandidate candidate;
    std::unique_ptr<DesktopUploadSourceGuard> guard;
    std::unique_ptr<native::TransferSourceHashOperation> operation;
};

struct ContentCompareHashResult
{
    QString relative_path;
    QString expected_sha256;
    QString local_sha256;
    QString error;
    DesktopUploadSourceIdentity identity;
};

struct HashReceipt
{
    QString sha256;
    DesktopUploadSourceIdentity identity;
};

QString content_compare_canceled_text()
{
    return QCoreApplication::translate("VaultSync", "Vault Sync canceled");
}

// The guard's texts name the file; a log line names it only by its fingerprint.
QString content_compare_log_error(const QString &error, const QString &absolute_path)
{
    QString text = error;
    if (!absolute_path.isEmpty())
        text.replace(absolute_path, QStringLiteral("<path>"));
    return diagnostic_text(text, 160);
}

native::TransferSourceHashRequest content_compare_request(const QString &path,
    const DesktopUploadSourceGuard &guard,
    const std::shared_ptr<native::TransferResources> &resources,
    const std::function<bool()> &background_work_allowed,
    const std::function<bool()> &cancel_requested, const std::function<void(bool)> &memory_wait)
{
    native::TransferSourceHashRequest request;
    request.path = path;
    request.identity = guard.snapshot.identity;
    request.resources = resources;
    request.stop = std::make_shared<native::TransferStageStop>();
    request.can_proceed = background_work_allowed;
    request.should_stop = cancel_requested;
    request.waiting_for_memory_changed = memory_wait;
    request.read_size = content_compare_read_size;
    // One read's reservation at a time: hashing never holds memory a transfer's block needs.
    request.reserve_as_transfer_memory = true;
    request.allow_parallel_reads = false;
    return request;
}

bool content_compare_paths_equal(const QString &a, const QString &b, const LocalPathPolicy &policy)
{
    if (!policy.case_insensitive)
        return a == b;
    return a.normalized(QString::NormalizationForm_C).toCaseFolded()
        == b.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Where a tracked row's file lies below the root: its local path, or its vault path without one.
QString tracked_local_path(const VaultSyncTrackedRow &item)
{
    return normalize_relative_path(
        item.local_relative_path().trimmed().isEmpty() ? item.relative_path : item.local_relative_path());
}

// From this many entries the tables and the choice of candidates are worked out side by side.
constexpr qsizetype content_compare_parallel_from = 4096;

// The positions of the rows `test` holds for, ascending; the rows are tested side by side.
// Nearly every row of a folder in step holds nothing, so only those few are asked again.
std::vector<qsizetype> content_compare_rows_where(
    const VaultSyncTrackedTable &rows, const std::function<bool(const VaultSyncTrackedRow &)> &test)
{
    std::vector<std::uint8_t> hits(static_cast<std::size_t>(rows.size()), 0);
    planner::for_each_slice(rows.size(), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            hits[static_cast<std::size_t>(i)] = test(rows.at(i)) ? 1 : 0;
    }, content_compare_parallel_from);
    std::vector<qsizetype> positions;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (hits[static_cast<std::size_t>(i)] != 0)
            positions.push_back(i);
    }
    return positions;
}
// Files sorted between two questions to the wait gate.
constexpr qsizetype content_compare_chunk = 16384;

// What the choice of candidates makes of one local file, before a receipt or a hash is looked at.
struct ContentCompareSelection
{
    enum class Kind : std::uint8_t { Skip, SkippedActive, MissingRemoteHash, Candidate };
    Kind kind = Kind::Skip;
    // For a candidate: its vault path, the remote digest (trimmed) and the remote item.
    QString path;
    QString expected;
    const vault::VaultSyncItem *item = nullptr;
};

// The phase's tables over the pass; built once at its start.
class ContentComparison
{
public:
    explicit ContentComparison(VaultSyncPass &pass)
        : pass_(pass)
    {
    }

    VaultSyncPhaseExit run();

private:
    [[nodiscard]] QString vault_path_for_local_path(const QString &local) const;
    // Reads only the tables and the pass, so it may be asked side by side.
    [[nodiscard]] ContentCompareSelection select(const LocalNode &node) const;
    [[nodiscard]] std::optional<DesktopUploadSourceIdentity> scan_identity_for_path(
        const QString &absolute_path) const;
    // `local_path` only keeps the file's path out of the log line.
    void record(const ContentCompareHashResult &result, const QString &local_path);
    QString relocation_digest(const LocalNode &node, QString *error);
    VaultSyncPhaseExit compare();
    // What a tracked file gone from its local path leaves to look for among the untracked
    // files: its vault size and its native identity (empty when the row has none); nothing for
    // any other row. Reads only, so rows may be asked side by side.
    [[nodiscard]] std::optional<std::pair<std::int64_t, QString>> missing_tracked_file(
        const VaultSyncTrackedRow &item) const;
    // The digest a tracked file's local path should hold, for a file the vault moved: its
    // local path and the vault digest; nothing for any other row. Reads only, as above.
    [[nodiscard]] std::optional<std::pair<QString, QString>> remotely_relocated_file(
        const VaultSyncTrackedRow &item) const;
    VaultSyncPhaseExit hash_local_relocations();
    [[nodiscard]] bool moved_file_needs_reading(const LocalNode &node, const VaultSyncTrackedRow &row) const;
    VaultSyncPhaseExit hash_remote_relocations();
    void memory_wait_changed(bool waiting);
    // Whether the receipt of this agent's upload of the path still answers for the file: the
    // same digest and object as the vault's, and the file the upload read, found again by this
    // pass's scan (the file at `position` of its list). Reads only, so the files of a chunk are
    // looked at side by side.
    [[nodiscard]] bool upload_receipt_holds(const QString &path, qsizetype position,
        const vault::VaultSyncItem &item, const QString &expected) const;
    void take_upload_receipt(const QString &path);

    VaultSyncPass &pass_;
    QSet<QString> active_paths_;
    // Where every row's path is already normalized, the rows are found by their places in the
    // table, a slot of four bytes each; otherwise through a table node of their own each, which
    // for the hundred thousand rows of a first sync's end was five MiB at the pass's peak.
    bool tracked_paths_are_keys_ = false;
    NodePositionIndex tracked_positions_by_path_;
    QHash<QString, const VaultSyncTrackedRow *> tracked_by_path_;
    // The row at the (normalized) vault path; none for the empty path.
    [[nodiscard]] const VaultSyncTrackedRow *tracked_at_path(const QString &path) const;
    QHash<QString, const VaultSyncTrackedRow *> tracked_by_local_path_;
    QHash<QString, QString> remote_path_by_local_path_;
    // Every row's local path is its path, so `tracked_at_path` answers for the local paths too
    // and the second table is never made: a folder in step would hold each row twice.
    bool tracked_local_paths_are_paths_ = false;
    // Every node's key is normalized and its local path is the key (or blank): a local path maps
    // to the node at that key, found in the tree itself.
    bool remote_local_paths_are_keys_ = false;
    [[nodiscard]] const VaultSyncTrackedRow *tracked_at_local_path(const QString &local) const;
    // The digest this pass has for the file at the vault path: its own hash's, or that of the
    // upload whose receipt confirmed it.
    [[nodiscard]] std::optional<HashReceipt> receipt_for(const QString &path) const;
    // A path hashed here has its digest in this table. A file confirmed by its upload's receipt
    // has none: it is among the pass's content matches, which only a receipt or a hash puts it
    // in, and its receipt stays where the agent keeps it, so a pass confirming tens of thousands
    // of uploads makes no copy of each and no second table of their paths.
    QHash<QString, HashReceipt> hash_receipts_;
    std::int64_t candidates_ = 0;
    std::int64_t candidate_bytes_ = 0;
    std::int64_t missing_remote_hash_ = 0;
    std::int64_t skipped_active_ = 0;
    std::int64_t upload_receipts_taken_ = 0;
};

const VaultSyncTrackedRow *ContentComparison::tracked_at_path(const QString &path) const
{
    if (path.isEmpty())
        return nullptr;
    if (tracked_paths_are_keys_) {
        const VaultSyncTrackedTable &rows = pass_.tracked_items;
        const qsizetype at = tracked_positions_by_path_.find(
            path, [&rows](qsizetype i) -> const QString & { return rows.at(i).relative_path; });
        return at < 0 ? nullptr : &rows.at(at);
    }
    const auto tracked = tracked_by_path_.constFind(path);
    return tracked == tracked_by_path_.cend() ? nullptr : tracked.value();
}

const VaultSyncTrackedRow *ContentComparison::tracked_at_local_path(const QString &local) const
{
    if (tracked_local_paths_are_paths_)
        return tracked_at_path(local);
    const auto tracked = tracked_by_local_path_.constFind(local);
    return tracked == tracked_by_local_path_.cend() ? nullptr : tracked.value();
}

QString ContentComparison::vault_path_for_local_path(const QString &local) const
{
    const QString path = normalize_relative_path(local);
    if (path.isEmpty())
        return {};
    if (const VaultSyncTrackedRow *tracked = tracked_at_local_path(path))
        return normalize_relative_path(tracked->relative_path);
    if (remote_local_paths_are_keys_) {
        if (pass_.remote_nodes.contains(path))
            return path;
    } else if (const auto remote = remote_path_by_local_path_.constFind(path);
               remote != remote_path_by_local_path_.cend()) {
        return remote.value();
    }
    const QString parent = parent_relative_path(path);
    if (parent.isEmpty())
        return path;
    const QString mapped = vault_path_for_local_path(parent);
    const QString name = file_name(path);
    if (name.isEmpty())
        return mapped;
    // At its exact size, though `mapped` may view a shared chunk.
    return mapped.isEmpty() ? name : QString(mapped % QLatin1Char('/') % name);
}

std::optional<DesktopUploadSourceIdentity> ContentComparison::scan_identity_for_path(
    const QString &absolute_path) const
{
    const QString relative
        = normalize_relative_path(QDir(pass_.root_absolute_path).relativeFilePath(absolute_path));
    if (relative.isEmpty())
        return std::nullopt;
    return pass_.scan_source_identity(relative);
}

void ContentComparison::memory_wait_changed(bool waiting)
{
    if (pass_.waiting_for_memory.exchange(waiting) != waiting)
        pass_.publish_progress();
}

void ContentComparison::record(const ContentCompareHashResult &result, const QString &local_path)
{
    if (!result.local_sha256.isEmpty()) {
        hash_receipts_.insert(result.relative_path, { result.local_sha256, result.identity });
        if (result.local_sha256 == result.expected_sha256)
            pass_.content_matches.insert(result.relative_path);
        else
            pass_.content_differs.insert(result.relative_path);
        return;
    }
    pass_.content_failures.insert(result.relative_path);
    VF_LOG_WARNING("desktop_vault_sync content_compare_failed sync_root_fp={} path_fp={} error={}",
        diagnostic_fingerprint(pass_.root.sync_root_id),
        diagnostic_fingerprint(result.relative_path),
        content_compare_log_error(result.error, local_path));
}

// The revision this agent's own upload made is confirmed by the digest the upload took, as long
// as the file is the one it read and the vault's digest is that one: the file is not read again.
// The scan of this pass proved the file's identity under its read lock, through its folder's
// descriptor and along its path, as an open here would again: the row the pass saves keeps
// what the scan found, so a later edit differs from it and is seen by the next pass.
bool ContentComparison::upload_receipt_holds(const QString &path, qsizetype position,
    const vault::VaultSyncItem &item, const QString &expected) const
{
    const std::optional<VaultSyncUploadReceipt> upload
        = pass_.upload_receipts ? pass_.upload_receipts->find(path) : std::nullopt;
    if (!upload || upload->sha256 != expected
        || upload->object_id.trimmed().isEmpty() || upload->object_id.trimmed() != item.object_id.trimmed())
        return false;
    const std::optional<DesktopUploadSourceIdentity> scanned = pass_.scan_source_identities.at(position);
    return scanned && desktop_upload_source_identity_matches(*scanned, upload->identity);
}

void ContentComparison::take_upload_receipt(const QString &path)
{
    // The upload's identity is the one just found again, so it answers for the file from here.
    pass_.content_matches.insert(path);
    ++upload_receipts_taken_;
}

std::optional<HashReceipt> ContentComparison::receipt_for(const QString &path) const
{
    if (const auto receipt = hash_receipts_.constFind(path); receipt != hash_receipts_.cend())
        return *receipt;
    if (!pass_.content_matches.contains(path))
        return std::nullopt;
    std::optional<VaultSyncUploadReceipt> upload
        = pass_.upload_receipts ? pass_.upload_receipts->find(path) : std::nullopt;
    if (!upload)
        return std::nullopt;
    return HashReceipt{ std::move(upload->sha256), std::move(upload->identity) };
}

VaultSyncPhaseExit ContentComparison::run()
{
    const VaultSyncWorkerContext &context = pass_.context;
    for (const QString &path : context.active_transfer_paths) {
        if (!pass_.wait_until_allowed())
            return pass_.cancelled_result();
        const QString key = normalize_relative_path(path);
        if (!key.isEmpty())
            active_paths_.insert(key);
    }
    if (!pass_.wait_until_allowed())
        return pass_.cancelled_result();
    // Each table is filled on a thread of its own, in the order one walk would fill it.
    const VaultSyncTrackedTable &rows = pass_.tracked_items;
    const RemoteNodeTable &remote_nodes = pass_.remote_nodes;
    const std::function<void()> tables[] = {
        [&] {
            tracked_paths_are_keys_ = std::all_of(rows.cbegin(), rows.cend(),
                [](const VaultSyncTrackedRow &item) {
                    return normalize_relative_path(item.relative_path) == item.relative_path;
                });
            if (tracked_paths_are_keys_) {
                (void)tracked_positions_by_path_.build(rows.size(),
                    [&rows](qsizetype at) -> const QString & { return rows.at(at).relative_path; });
                return;
            }
            tracked_by_path_.reserve(rows.size());
            for (const VaultSyncTrackedRow &item : rows) {
                const QString path = normalize_relative_path(item.relative_path);
                if (!path.isEmpty())
                    tracked_by_path_.insert(path, &item);
            }
        },
        [&] {
            tracked_local_paths_are_paths_ = std::all_of(rows.cbegin(), rows.cend(),
                [](const VaultSyncTrackedRow &item) {
                    return item.local_relative_path().isEmpty()
                        || tracked_local_path(item) == normalize_relative_path(item.relative_path);
                });
            if (tracked_local_paths_are_paths_)
                return;
            tracked_by_local_path_.reserve(rows.size());
            for (const VaultSyncTrackedRow &item : rows) {
                const QString local = tracked_local_path(item);
                if (!local.isEmpty())
                    tracked_by_local_path_.insert(local, &item);
            }
        },
        [&] {
            remote_local_paths_are_keys_ = true;
            for (auto it = remote_nodes.cbegin(); it != remote_nodes.cend(); ++it) {
                const QString &key = it.key();
                if (key.isEmpty())
                    continue;
                const QString &local = it.value().local_relative_path;
                if (normalize_relative_path(key) != key
                    || (local != key && !local.isEmpty() && normalize_relative_path(local) != key)) {
                    remote_local_paths_are_keys_ = false;
                    break;
                }
            }
            if (remote_local_paths_are_keys_)
                return;
            remote_path_by_local_path_.reserve(remote_nodes.size());
            for (auto it = remote_nodes.cbegin(); it != remote_nodes.cend(); ++it) {
                const QString key = normalize_relative_path(it.key());
                const QString local = normalize_relative_path(it.value().local_relative_path);
                if (!key.isEmpty())
                    remote_path_by_local_path_.insert(local.isEmpty() ? key : local, key);
            }
        },
    };
    planner::run_each(tables, rows.size() + remote_nodes.size() >= content_compare_parallel_from);
    if (!pass_.wait_until_allowed())
        return pass_.cancelled_result();
    if (VaultSyncPhaseExit exit = compare())
        return exit;
    if (VaultSyncPhaseExit exit = hash_local_relocations())
        return exit;
    return hash_remote_relocations();
}

ContentCompareSelection ContentComparison::select(const LocalNode &node) const
{
    ContentCompareSelection selection;
    const QString local = normalize_relative_path(node.relative_path());
    QString path = vault_path_for_local_path(local);
    if (path.isEmpty() || path_is_ignored(local) || node.size < 0)
        return selection;
    const auto remote = pass_.remote_nodes.constFind(path);
    if (remote == pass_.remote_nodes.cend())
        return selection;
    const vault::VaultSyncItem &item = remote.value().item;
    // A size difference the planner sees without reading a byte.
    if (vault_sync_item_kind(item) != QLatin1String("file") || node.size != item.plain_byte_size)
        return selection;
    if (const VaultSyncTrackedRow *tracked = tracked_at_path(path)) {
        const VaultSyncTrackedRow &row = *tracked;
        // A read-only root sends no edit, so an edit of the fingerprint is not read; a file that
        // kept it but was rewritten or replaced (or only had its mode changed) is, so that the
        // same bytes are not reported as an edit held back at every pass.
        const bool local_changed = pass_.root.read_only
            ? node.fingerprint_equals(row) && !node.unchanged_since(row)
            : !node.unchanged_since(row);
        if (!local_changed && !sync_revision_needs_confirmation(row, item))
            return selection;
    }
    if (active_paths_.contains(path)) {
        selection.kind = ContentCompareSelection::Kind::SkippedActive;
        return selection;
    }
    selection.expected = remote.value().content_sha256.text().trimmed();
    if (selection.expected.isEmpty()) {
        selection.kind = ContentCompareSelection::Kind::MissingRemoteHash;
        return selection;
    }
    selection.kind = ContentCompareSelection::Kind::Candidate;
    selection.path = std::move(path);
    selection.item = &item;
    return selection;
}

VaultSyncPhaseExit ContentComparison::compare()
{
    const VaultSyncWorkerContext &context = pass_.context;
    QElapsedTimer timer;
    timer.start();
    std::vector<ContentCompareCandidate> candidates;
    const QList<LocalNode> &files = pass_.local_files;
    // Files are sorted side by side, a chunk at a time with the wait gate between chunks; the
    // few that need more (a receipt to check, a hash to take) are then taken in scan order.
    std::vector<ContentCompareSelection> selections;
    std::vector<char> receipts_held;
    // Nearly every receipt confirms its file: the matches are made that large once rather than
    // doubled on the way, which at a first sync's end held the old table beside the new.
    if (pass_.upload_receipts)
        pass_.content_matches.reserve(pass_.content_matches.size() + pass_.upload_receipts->size());
    for (qsizetype chunk = 0; chunk < files.size(); chunk += content_compare_chunk) {
        if (!pass_.wait_until_allowed())
            return pass_.cancelled_result();
        const qsizetype chunk_end = std::min(files.size(), chunk + content_compare_chunk);
        selections.assign(static_cast<std::size_t>(chunk_end - chunk), {});
        // A first sync's uploads leave a receipt per file, each checked by a few calls to the
        // file system: taken side by side with the selection, and recorded in order below.
        receipts_held.assign(static_cast<std::size_t>(chunk_end - chunk), 0);
        planner::for_each_slice(chunk_end - chunk, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                ContentCompareSelection &selection = selections[static_cast<std::size_t>(i)];
                selection = select(files.at(chunk + i));
                if (selection.kind == ContentCompareSelection::Kind::Candidate)
                    receipts_held[static_cast<std::size_t>(i)]
                        = upload_receipt_holds(selection.path, chunk + i, *selection.item, selection.expected);
            }
        }, content_compare_parallel_from);
        for (qsizetype i = chunk; i < chunk_end; ++i) {
            ContentCompareSelection &selection = selections[static_cast<std::size_t>(i - chunk)];
            switch (selection.kind) {
            case ContentCompareSelection::Kind::Skip:
                continue;
            case ContentCompareSelection::Kind::SkippedActive:
                ++skipped_active_;
                continue;
            case ContentCompareSelection::Kind::MissingRemoteHash:
                ++missing_remote_hash_;
                continue;
            case ContentCompareSelection::Kind::Candidate:
                break;
            }
            const LocalNode &node = files.at(i);
            if (receipts_held[static_cast<std::size_t>(i - chunk)] != 0) {
                take_upload_receipt(selection.path);
                continue;
            }
            candidates.push_back({ std::move(selection.path), node.absolute_path(),
                std::move(selection.expected), node.size });
            ++candidates_;
            candidate_bytes_ += node.size;
        }
    }
    selections = {};
    receipts_held = {};

    const long long parallel
        = vault_sync_content_hash_parallelism(candidates.size(), candidate_bytes_, context);

    const auto cancel_requested = [this] { return pass_.cancel_requested(); };
    std::size_t next = 0;
    bool stopping = false;
    std::deque<RunningHash> running;
    while (next < candidates.size() || !running.empty()) {
        if (pass_.cancel_requested() && !stopping) {
            stopping = true;
            for (RunningHash &hash : running)
                hash.operation->cancel();
        }
        bool may_start = false;
        if (stopping) {
            if (running.empty())
                break;
        } else {
            may_start = !context.background_work_allowed || context.background_work_allowed();
        }
        long long limit = parallel;
        if (context.transfer_resources && context.transfer_resources->snapshot().memory_constrained)
            limit = 1;
        bool moved = false;
        if (may_start && static_cast<long long>(running.size()) < limit
            && next < candidates.size()) {
            const ContentCompareCandidate &candidate = candidates[next++];
            moved = true;
            const auto scanned = scan_identity_for_path(candidate.local_path);
            auto guard = std::make_unique<DesktopUploadSourceGuard>();
            QString error;
            const bool opened = scanned && guard->open(candidate.local_path, &error, true);
            if (!opened
                || !desktop_upload_source_identity_matches(guard->snapshot.identity, *scanned)
                || !guard->verify_path_unchanged(&error)) {
                ContentCompareHashResult failed { candidate.relative_path,
                    candidate.expected_sha256, {},
                    error.trimmed().isEmpty()
                        ? desktop_upload_source_changed_error_message(candidate.local_path)
                        : error,
                    {} };
                record(failed, candidate.local_path);
            } else {
                try {
                    auto operation = std::make_unique<native::TransferSourceHashOperation>(
                        content_compare_request(candidate.local_path, *guard,
                            context.transfer_resources, context.background_work_allowed,
                            cancel_requested, {}));
                    running.push_back({ candidate, std::move(guard), std::move(operation) });
                } catch (const std::invalid_argument &refused) {
                    record({ candidate.relative_path, candidate.expected_sha256, {},
                               QString::fromUtf8(refused.what()), {} },
                        candidate.local_path);
                }
            }
        }
        bool progressed = false;
        for (auto it = running.begin(); it != running.end();) {
            progressed = it->operation->pump() || progressed;
            if (!it->operation->finished()) {
                ++it;
                continue;
            }
            ContentCompareHashResult result { it->candidate.relative_path,
                it->candidate.expected_sha256, {}, {}, {} };
            try {
                const native::TransferSourceHashResult hashed = it->operation->result();
                result.error = hashed.error;
                if (!stopping) {
                    QString changed;
                    if (hashed.ok && it->guard->verify_path_unchanged(&changed)) {
                        result.local_sha256 = QString::fromLatin1(hashed.sha256.toHex());
                        result.identity = hashed.identity;
                    } else if (!changed.trimmed().isEmpty()) {
                        result.error = changed;
                    }
                    record(result, it->candidate.local_path);
                }
            } catch (const native::TransferStageCancelled &) {
                stopping = true;
                for (RunningHash &hash : running)
                    hash.operation->cancel();
            }
            it = running.erase(it);
            moved = true;
        }
        const bool all_waiting = !running.empty()
            && std::all_of(running.cbegin(), running.cend(),
                [](const RunningHash &hash) { return hash.operation->waiting_for_memory(); });
        memory_wait_changed(all_waiting);
        if (context.transfer_resources
            && context.transfer_resources->thread() == QThread::currentThread())
            context.transfer_resources->service_pending();
        if (!moved && !progressed) {
            if (!running.empty())
                running.front().operation->wait_for_progress(std::chrono::milliseconds(1));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    memory_wait_changed(false);
    if (stopping)
        return pass_.cancelled_result();

    const std::int64_t elapsed = timer.elapsed();
    if (upload_receipts_taken_ > 0)
        VF_LOG_INFO("desktop_vault_sync content_compare_upload_receipts sync_root_fp={} taken={}",
            diagnostic_fingerprint(pass_.root.sync_root_id), upload_receipts_taken_);
    VF_LOG_INFO("desktop_vault_sync content_compare sync_root_fp={} candidates={} hashed_bytes={} "
                "matches={} differs={} missing_remote_hash={} failures={} skipped_active={} "
                "elapsed_ms={}",
        diagnostic_fingerprint(pass_.root.sync_root_id), candidates_, candidate_bytes_,
        pass_.content_matches.size(), pass_.content_differs.size(), missing_remote_hash_,
        pass_.content_failures.size(), skipped_active_, elapsed);
    pass_.log_phase(QStringLiteral("content_compare"), elapsed,
        QStringLiteral("candidates=%1 hashed_bytes=%2 matches=%3 differs=%4 missing_remote_hash=%5 "
                       "failures=%6")
            .arg(candidates_)
            .arg(candidate_bytes_)
            .arg(pass_.content_matches.size())
            .arg(pass_.content_differs.size())
            .arg(missing_remote_hash_)
            .arg(pass_.content_failures.size()));
    return std::nullopt;
}

QString ContentComparison::relocation_digest(const LocalNode &node, QString *error)
{
    const QString absolute_path = node.absolute_path();
    const auto scanned = scan_identity_for_path(absolute_path);
    if (!scanned) {
        *error = desktop_upload_source_changed_error_message(absolute_path);
        return {};
    }
    const QString path = vault_path_for_local_path(node.relative_path());
    if (const std::optional<HashReceipt> receipt = receipt_for(path)) {
        // Read once per pass: a receipt stands only while the file is the one that was hashed.
        DesktopUploadSourceGuard guard;
        QString ignored;
        if (desktop_upload_source_identity_matches(*scanned, receipt->identity)
            && guard.open(absolute_path, &ignored, true)
            && desktop_upload_source_identity_matches(receipt->identity, guard.snapshot.identity)
            && guard.verify_path_unchanged(&ignored))
            return receipt->sha256;
        *error = desktop_upload_source_changed_error_message(absolute_path);
        return {};
    }
    DesktopUploadSourceIdentity hashed_identity;
    const QString digest = vault_sync_file_sha256_hex(
        absolute_path, pass_.context.transfer_resources, error,
        pass_.context.background_work_allowed, [this] { return pass_.cancel_requested(); }, scanned,
        &hashed_identity, [this](bool waiting) { memory_wait_changed(waiting); });
    if (!digest.isEmpty() && !path.isEmpty())
        hash_receipts_.insert(path, { digest, hashed_identity });
    return digest;
}

// A rename moves a file's change time, and so does a rewrite that kept its size and modification
// time: a file moved under its identity with the row's fingerprint and a new change time is read,
// so the move can tell the two apart. Only while the vault holds the version the row agreed on:
// a revision since has other bytes, whatever the file holds.
bool ContentComparison::moved_file_needs_reading(const LocalNode &node, const VaultSyncTrackedRow &row) const
{
    if (!node.fingerprint_equals(row) || !node.rewritten_since(row))
        return false;
    const RemoteNode *remote = pass_.remote_node_by_object_id(row.object_id.trimmed());
    return remote != nullptr && remote->item->object_version == row.object_version;
}

std::optional<std::pair<std::int64_t, QString>> ContentComparison::missing_tracked_file(
    const VaultSyncTrackedRow &item) const
{
    const QString path = normalize_relative_path(item.relative_path);
    const QString local = tracked_local_path(item);
    if (item.deleted || item.object_kind().trimmed().toLower() != QLatin1String("file")
        || path.isEmpty() || local.isEmpty() || pass_.local_node_at(local) != nullptr)
        return std::nullopt;
    const RemoteNode *remote = pass_.remote_node_by_object_id(item.object_id.trimmed());
    if (remote == nullptr)
        return std::nullopt;
    const vault::VaultSyncItem &remote_item = remote->item;
    if (vault_sync_item_kind(remote_item) != QLatin1String("file") || remote_item.is_pending_delete
        || remote->content_sha256.is_blank())
        return std::nullopt;
    return std::pair { remote_item.plain_byte_size, item.local_native_identity().trimmed() };
}

VaultSyncPhaseExit ContentComparison::hash_local_relocations()
{
    if (pass_.root.read_only)
        return std::nullopt;
    QSet<std::int64_t> missing_sizes;
    // The missing rows by identity; -1 for an identity two rows share.
    QHash<QString, qsizetype> missing_identities;
    const VaultSyncTrackedTable &rows = pass_.tracked_items;
    for (const qsizetype row : content_compare_rows_where(rows,
             [this](const VaultSyncTrackedRow &item) { return missing_tracked_file(item).has_value(); })) {
        const auto [size, identity] = *missing_tracked_file(rows.at(row));
        missing_sizes.insert(size);
        if (!identity.isEmpty()) {
            const auto entry = missing_identities.find(identity);
            if (entry == missing_identities.end())
                missing_identities.insert(identity, row);
            else
                *entry = -1;
        }
    }
    if (missing_sizes.isEmpty())
        return std::nullopt;
    int candidates = 0;
    int failures = 0;
    for (LocalNode &node : pass_.local_files) {
        const QString local = normalize_relative_path(node.relative_path());
        const QString path = vault_path_for_local_path(local);
        if (local.isEmpty() || path.isEmpty() || tracked_at_local_path(local) != nullptr
            || pass_.remote_nodes.contains(path) || active_paths_.contains(path)
            || !missing_sizes.contains(node.size))
            continue;
        // A file that kept its native identity is recognised by it and needs no hash, unless
        // it may also have been written over: see `moved_file_needs_reading`.
        if (const auto moved = missing_identities.constFind(node.native_identity().trimmed());
            moved != missing_identities.cend() && (*moved < 0 || !moved_file_needs_reading(node, rows.at(*moved))))
            continue;
        if (!pass_.wait_until_allowed())
            return pass_.cancelled_result();
        ++candidates;
        QString error;
        node.set_content_sha256(relocation_digest(node, &error));
        if (node.content_sha256().isEmpty()) {
            if (pass_.cancel_requested())
                return pass_.cancelled_result();
            node.content_hash_failed = true;
            ++failures;
            VF_LOG_WARNING("desktop_vault_sync relocation_hash_failed sync_root_fp={} path_fp={} "
                           "error={}",
                diagnostic_fingerprint(pass_.root.sync_root_id), diagnostic_fingerprint(local),
                content_compare_log_error(error, node.absolute_path()));
        }
    }
    if (candidates > 0)
        VF_LOG_INFO(
            "desktop_vault_sync relocation_hashes sync_root_fp={} candidates={} failures={}",
            diagnostic_fingerprint(pass_.root.sync_root_id), candidates, failures);
    return std::nullopt;
}

std::optional<std::pair<QString, QString>> ContentComparison::remotely_relocated_file(
    const VaultSyncTrackedRow &item) const
{
    if (item.deleted || item.object_kind().trimmed().toLower() != QLatin1String("file"))
        return std::nullopt;
    const QString path = normalize_relative_path(item.relative_path);
    const QString local = tracked_local_path(item);
    const RemoteNode *remote = pass_.remote_node_by_object_id(item.object_id.trimmed());
    if (path.isEmpty() || local.isEmpty() || remote == nullptr || remote->item->is_pending_delete)
        return std::nullopt;
    const RemoteNode &node = *remote;
    const QString remote_path = normalize_relative_path(node.relative_path);
    const QString remote_local = normalize_relative_path(
        node.local_relative_path.trimmed().isEmpty() ? node.relative_path
                                                     : node.local_relative_path);
    if (vault_sync_item_kind(node.item) != QLatin1String("file")
        || (remote_path == path && content_compare_paths_equal(remote_local, local, pass_.policy)))
        return std::nullopt;
    return std::pair { local, node.content_sha256.text().trimmed().toLower() };
}

VaultSyncPhaseExit ContentComparison::hash_remote_relocations()
{
    QHash<QString, QString> expected_digests;
    const VaultSyncTrackedTable &rows = pass_.tracked_items;
    // In row order, so a later row of the same local path wins as before.
    for (const qsizetype row : content_compare_rows_where(rows,
             [this](const VaultSyncTrackedRow &item) { return remotely_relocated_file(item).has_value(); })) {
        auto [local, digest] = *remotely_relocated_file(rows.at(row));
        expected_digests.insert(local, digest);
    }
    if (expected_digests.isEmpty())
        return std::nullopt;
    int candidates = 0;
    int failures = 0;
    for (LocalNode &node : pass_.local_files) {
        const QString local = normalize_relative_path(node.relative_path());
        const auto expected = expected_digests.constFind(local);
        if (expected == expected_digests.cend())
            continue;
        if (!pass_.wait_until_allowed())
            return pass_.cancelled_result();
        ++candidates;
        if (expected.value().isEmpty()) {
            node.content_hash_failed = true;
            ++failures;
            continue;
        }
        QString error;
        const QString digest = relocation_digest(node, &error);
        if (digest.isEmpty()) {
            if (pass_.cancel_requested())
                return pass_.cancelled_result();
            node.content_hash_failed = true;
            ++failures;
            VF_LOG_WARNING("desktop_vault_sync remote_relocation_hash_failed sync_root_fp={} "
                           "path_fp={} error={}",
                diagnostic_fingerprint(pass_.root.sync_root_id), diagnostic_fingerprint(local),
                content_compare_log_error(error, node.absolute_path()));
            continue;
        }
        node.set_content_sha256(digest.trimmed().toLower());
    }
    if (candidates > 0)
        VF_LOG_INFO("desktop_vault_sync remote_relocation_hashes sync_root_fp={} candidates={} "
                    "failures={}",
            diagnostic_fingerprint(pass_.root.sync_root_id), candidates, failures);
    return std::nullopt;
}

} // namespace

long long vault_sync_content_hash_parallelism(
    std::size_t candidates, std::int64_t candidate_bytes, const VaultSyncWorkerContext &context)
{
    const unsigned long long per_hash
        = native::TransferSourceHashOperation::base_memory_bytes(content_compare_read_size)
        + native::TransferSourceHashOperation::read_memory_bytes(content_compare_read_size);
    const long long concurrency = std::max(1, context.hash_concurrency);
    const long long memory_limit = context.hash_memory_budget_bytes <= 0
        ? concurrency
        : std::max<long long>(1,
            static_cast<long long>(std::min<unsigned long long>(
                static_cast<unsigned long long>(context.hash_memory_budget_bytes) / per_hash,
                std::numeric_limits<std::int32_t>::max())));
    // Small files hash faster one by one than the pool can hand them out.
    if (candidates < 2 || candidate_bytes < context.parallel_hash_min_bytes)
        return 1;
    return std::max<long long>(
        1, std::min({ memory_limit, concurrency, static_cast<long long>(candidates) }));
}

QString vault_sync_file_sha256_hex(const QString &path,
    const std::shared_ptr<native::TransferResources> &resources, QString *error,
    const std::function<bool()> &background_work_allowed,
    const std::function<bool()> &cancel_requested,
    const std::optional<DesktopUploadSourceIdentity> &expected_identity,
    DesktopUploadSourceIdentity *hashed_identity, const std::function<void(bool)> &memory_wait)
{
    if (error)
        error->clear();
    QString failure;
    DesktopUploadSourceGuard guard;
    // An empty file is a file like any other here: it is synchronised and has a digest.
    const bool opened = guard.open(path, &failure, true);
    if (!opened
        || (expected_identity
            && !desktop_upload_source_identity_matches(
                guard.snapshot.identity, *expected_identity))) {
        if (error)
            *error = failure.trimmed().isEmpty() ? desktop_upload_source_changed_error_message(path)
                                                 : failure;
        return {};
    }
    try {
        const native::TransferSourceHashResult hashed
            = native::transfer_source_sha256(content_compare_request(
                path, guard, resources, background_work_allowed, cancel_requested, memory_wait));
        QString changed;
        if (hashed.ok && guard.verify_path_unchanged(&changed)) {
            if (hashed_identity)
                *hashed_identity = hashed.identity;
            return QString::fromLatin1(hashed.sha256.toHex());
        }
        if (error)
            *error = changed.trimmed().isEmpty() ? hashed.error : changed;
    } catch (const native::TransferStageCancelled &) {
        if (error)
            *error = content_compare_canceled_text();
    } catch (const std::invalid_argument &refused) {
        if (error)
            *error = QString::fromUtf8(refused.what());
    }
    return {};
}

QString vault_sync_scanned_file_sha256_hex(const QString &path,
    const std::shared_ptr<native::TransferResources> &resources, QString *error,
    const std::optional<DesktopUploadSourceIdentity> &scanned_identity,
    const std::function<bool()> &background_work_allowed,
    const std::function<bool()> &cancel_requested, const std::function<void(bool)> &memory_wait)
{
    if (!scanned_identity) {
        if (error)
            *error = desktop_upload_source_changed_error_message(path);
        return {};
    }
    return vault_sync_file_sha256_hex(path, resources, error, background_work_allowed,
        cancel_requested, scanned_identity, nullptr, memory_wait);
}

VaultSyncPhaseExit vault_sync_compare_content(VaultSyncPass &pass)
{
    // Before the comparison's tables: with them the pass holds nearly as much as when planning.
    vault_sync_share_local_names(pass);
    VaultSyncPhaseExit exit = ContentComparison(pass).run();
    // Nothing after the comparison reads the receipts, and in the pass that confirms a large
    // first sync's uploads they are some megabytes: they go before planning, which holds the most.
    pass.upload_receipts.reset();
    // Only intent recovery and this comparison look the vault tree up by object id: that index
    // goes before the heap is given back for planning, when the pass holds the most.
    if (!exit)
        pass.remote_paths_by_object_id = {};
    return exit;
}

} // namespace vorlen::desktop::vault_sync
