/*
 * Turns the agent's in-memory state into the one JSON document that the window reads.
 * AgentRuntimeSnapshotBuilder::build calls one function per section, and each of them reads a
 * state struct and returns an object without changing that state. Vault transfers, queue records
 * and folder entries are cut to a bound, and the sections then carry counts of what was left out.
 * Row and listing caches reached through rows_ live from one build to the next, so a build writes
 * to them although it is const; nothing here locks them, so two builds must not overlap. The relay
 * and vault sync sections, and the safety event's JSON, can also be made on their own.
 */
#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"

#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/teams/teams_types.h"
#include "desktop_client/transfers/desktop_transfer_queue_tile.h"

#include <algorithm>
#include <functional>
#include <map>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace vorlen::desktop::agent_detail {

namespace {

// An absent object and an empty one both come out as null, so a reader has one test for "nothing
// here" and cannot tell the two apart.
QJsonValue object_or_null(const std::optional<QJsonObject> &object)
{
    // The has-value test must come first: reading an empty optional through the arrow is
    // undefined.
    if (!object || object->isEmpty())
        return QJsonValue::Null;
    return *object;
}

// Gives the percent-encoded form, which is plain ASCII. A default-constructed QUrl counts as
// invalid, so a URL that was not set gives an empty string rather than null.
QString url_text(const QUrl &url)
{
    return url.isValid() ? QString::fromUtf8(url.toEncoded()) : QString();
}

// Writes a 64-bit number as text. A reader that holds JSON numbers as doubles is exact only up to
// 2^53, 9007199254740992; text keeps the digits above that.
QString decimal(std::int64_t value)
{
    return QString::number(value);
}

// Keeps the list's order and its duplicates; an empty list gives an empty array, not null.
QJsonArray string_array(const QStringList &list)
{
    QJsonArray array;
    for (const QString &text : list)
        array.append(text);
    return array;
}

QJsonObject state_store_section(const AgentSessionState &session)
{
    return QJsonObject{
        {QStringLiteral("open"), session.state_store_open},
        {QStringLiteral("path"), session.state_store_path},
        {QStringLiteral("error"), session.state_store_error},
    };
}

QJsonObject secure_store_section(const AgentSessionState &session)
{
    return QJsonObject{
        {QStringLiteral("available"), session.secure_store_available},
        {QStringLiteral("service"), session.secure_store_service},
    };
}

// Active transfers are those not in a terminal state; cancelled ones count in no figure.
template<typename Snapshots, typename IsTerminal, typename State>
void count_transfers(const Snapshots &snapshots, IsTerminal is_terminal, State completed,
                     State failed, QJsonObject &section)
{
    // Being terminal is tested first, so a completed or failed snapshot reaches its own counter
    // only if is_terminal accepts its state. Two running, one completed, one failed and one
    // cancelled give active 2, done 1 and failures 1, while transfer_count is 5; the three figures
    // need not add up to the total.
    int active = 0;
    int done = 0;
    int failures = 0;
    for (const auto &snapshot : snapshots) {
        if (!is_terminal(snapshot.state))
            ++active;
        else if (snapshot.state == completed)
            ++done;
        else if (snapshot.state == failed)
            ++failures;
    }
    // The cast is needed because QJsonValue has constructors for bool, int, qint64 and double but
    // none for size_t, which would be ambiguous between them.
    section.insert(QStringLiteral("transfer_count"), static_cast<int>(snapshots.size()));
    section.insert(QStringLiteral("active_count"), active);
    section.insert(QStringLiteral("completed_count"), done);
    section.insert(QStringLiteral("failed_count"), failures);
}

// The session itself goes through desktop_active_session_to_safe_json; a field wanted by the
// window should be added there, not read from active_session here.
QJsonObject session_section(const AgentSessionState &session)
{
    // Guards the dereference below as well as filling has_active_session: without a session,
    // active is null and the optional is not touched.
    const bool has_active = session.active_session.has_value();
    return QJsonObject{
        {QStringLiteral("restore_checked"), session.restore_checked},
        {QStringLiteral("signed_in"), session.signed_in},
        {QStringLiteral("auth_stale"), session.auth_stale},
        {QStringLiteral("account_email"), session.account_email},
        {QStringLiteral("error"), session.error},
        {QStringLiteral("has_active_session"), has_active},
        {QStringLiteral("active"),
         has_active ? QJsonValue(desktop_active_session_to_safe_json(*session.active_session))
                    : QJsonValue::Null},
    };
}

// Copies the sign-in state field by field. The state, busy and error values are not reconciled
// with each other here, so their agreement is up to whoever sets AgentAuthState.
QJsonObject auth_section(const AgentAuthState &auth)
{
    QJsonObject section{
        {QStringLiteral("state"), auth.state},
        {QStringLiteral("busy"), auth.busy},
        {QStringLiteral("error"), auth.error},
        {QStringLiteral("status_text"), auth.status_text},
        {QStringLiteral("browser_verification_pending"), auth.browser_verification_pending},
        {QStringLiteral("verification_fallback_visible"), auth.verification_fallback_visible},
        {QStringLiteral("challenge_url"), url_text(auth.challenge_url)},
        {QStringLiteral("browser_open_token"), auth.browser_open_token},
        {QStringLiteral("mfa_required"), auth.mfa_required},
        {QStringLiteral("mfa_methods"), string_array(auth.mfa_methods)},
    };
    // Unlike the other text fields, an empty flow id leaves its key out, so a reader must test for
    // the key and not for an empty string.
    if (!auth.flow_id.isEmpty())
        section.insert(QStringLiteral("flow_id"), auth.flow_id);
    return section;
}

QJsonObject power_section(const AgentPowerState &power)
{
    return QJsonObject{
        {QStringLiteral("prevent_sleep_enabled"), power.prevent_sleep_enabled},
        {QStringLiteral("inhibited"), power.inhibited},
        {QStringLiteral("system_suspended"), power.system_suspended},
    };
}

// The members and vault_access parts each name the team they were loaded for in team_id, which can
// differ from the selected workspace; a reader has to compare the ids before showing them
// together.
QJsonObject teams_section(const AgentTeamsState &t)
{
    // Private workspaces are listed but do not count as teams: three workspaces of which one is
    // private give workspace_count 3 and team_count 2.
    const auto team_count = std::count_if(t.workspaces.begin(), t.workspaces.end(),
                                          [](const auto &w) { return !w.private_workspace; });
    // The last entry of that id, as the published list has always been read.
    QJsonValue active = QJsonValue::Null;
    // There is no break on purpose of the rule above: a later duplicate replaces an earlier match.
    // With no match active stays null.
    for (const teams::TeamWorkspace &w : t.workspaces) {
        if (w.workspace_id == t.selected_workspace_id)
            active = teams::team_workspace_to_json(w);
    }
    // Of unlocked_tmk only its presence goes out, as the unlocked flag. The value must stay out of
    // this document, since the whole of it is handed to the window.
    return QJsonObject{
        {QStringLiteral("loading"), t.workspaces_loading},
        {QStringLiteral("error"), t.workspaces_error},
        {QStringLiteral("selected_workspace_id"), t.selected_workspace_id},
        {QStringLiteral("workspace_count"), static_cast<int>(t.workspaces.size())},
        {QStringLiteral("team_count"), static_cast<int>(team_count)},
        {QStringLiteral("workspaces"), teams::team_workspaces_to_json(t.workspaces)},
        {QStringLiteral("members"),
         QJsonObject{
             {QStringLiteral("loading"), t.members_loading},
             {QStringLiteral("error"), t.members_error},
             {QStringLiteral("team_id"), t.members_team_id},
             {QStringLiteral("count"), static_cast<int>(t.members.size())},
             {QStringLiteral("members"), teams::team_members_to_json(t.members)},
         }},
        {QStringLiteral("vault_access"),
         QJsonObject{
             {QStringLiteral("loading"), t.vault_access_loading},
             {QStringLiteral("error"), t.vault_access_error},
             {QStringLiteral("team_id"), t.vault_access_team_id},
             {QStringLiteral("vault_count"), static_cast<int>(t.vault_access_vaults.size())},
             {QStringLiteral("member_count"), static_cast<int>(t.vault_access_members.size())},
             {QStringLiteral("entry_count"), static_cast<int>(t.vault_access_entries.size())},
             {QStringLiteral("vaults"), teams::team_vault_access_vaults_to_json(t.vault_access_vaults)},
             {QStringLiteral("members"),
              teams::team_vault_access_members_to_json(t.vault_access_members)},
             {QStringLiteral("access"),
              teams::team_vault_access_entries_to_json(t.vault_access_entries)},
             {QStringLiteral("unlocked"), t.unlocked_tmk.has_value()},
             {QStringLiteral("unlocked_team_id"), t.unlocked_team_id},
             {QStringLiteral("unlocked_vault_id"), t.unlocked_vault_id},
             {QStringLiteral("unlocked_vault_name"), t.unlocked_vault_name},
         }},
        {QStringLiteral("action"),
         QJsonObject{
             {QStringLiteral("busy"), t.action_busy},
             {QStringLiteral("message"), t.action_message},
             {QStringLiteral("error"), t.action_error},
         }},
        {QStringLiteral("active_workspace"), active},
    };
}

// The flags are passed on as they stand, with no check that they fit together. The qint64 casts
// select one QJsonValue constructor; these values go out as JSON numbers, unlike the sizes in the
// relay section, which are text.
QJsonObject updates_section(const AgentUpdatesState &updates)
{
    return QJsonObject{
        {QStringLiteral("supported"), updates.supported},
        {QStringLiteral("checking"), updates.checking},
        {QStringLiteral("downloading"), updates.downloading},
        {QStringLiteral("available"), updates.available},
        {QStringLiteral("mandatory"), updates.mandatory},
        {QStringLiteral("hard_gate_active"), updates.hard_gate_active},
        {QStringLiteral("required_version_code"),
         static_cast<qint64>(updates.required_version_code)},
        {QStringLiteral("ready_to_install"), updates.ready_to_install},
        {QStringLiteral("windows_msi_install"), updates.windows_msi_install},
        {QStringLiteral("waiting_for_idle"), updates.waiting_for_idle},
        {QStringLiteral("installing"), updates.installing},
        {QStringLiteral("bytes_received"), static_cast<qint64>(updates.bytes_received)},
        {QStringLiteral("bytes_total"), static_cast<qint64>(updates.bytes_total)},
        {QStringLiteral("latest_version"), updates.latest_version},
        {QStringLiteral("release_notes_url"), updates.release_notes_url},
        {QStringLiteral("status_text"), updates.status_text},
        {QStringLiteral("error"), updates.error},
        {QStringLiteral("staged_file_path"), updates.staged_file_path},
        {QStringLiteral("staged_filename"), updates.staged_filename},
        {QStringLiteral("install_method"), updates.install_method},
        {QStringLiteral("package_manager"), updates.package_manager},
        {QStringLiteral("upgrade_command"), updates.upgrade_command},
        {QStringLiteral("setup_command"), updates.setup_command},
        {QStringLiteral("can_launch_package_manager"), updates.can_launch_package_manager},
    };
}

// The entries as the window reads them, cut to what fits `budget_bytes` of compact JSON: a
// snapshot larger than one IPC message would close the window's connection on every publish.
// Items are made a run at a time and measured by the run; only the run that crosses the budget
// is measured item by item. Sets `*kept` to the number listed.
QJsonArray listed_entries(const std::vector<vault::VaultEntry> &entries, qsizetype budget_bytes,
                          qsizetype *kept)
{
    // Set before any return, so that only the path that cuts the list has to change it.
    const qsizetype total = static_cast<qsizetype>(entries.size());
    *kept = total;
    // Converts on demand, so that entries beyond the run that crosses the budget are not converted
    // at all.
    const auto item_at = [&entries](qsizetype i) {
        return vault::vault_entry_to_listing_json(entries[static_cast<std::size_t>(i)]);
    };
    QJsonArray out;
    // A short folder is listed whole without being measured, so the budget has no say here and the
    // cost of serializing the items twice is avoided.
    if (total <= snapshot_entries_always_listed) {
        for (qsizetype i = 0; i < total; ++i)
            out.append(item_at(i));
        return out;
    }
    // Compact JSON of an array: its brackets, the items and a comma between each two.
    qsizetype size = 2;
    // With items of 10 bytes and runs of three, the first run is 34 bytes as an array, so it adds
    // 32 to the 2 for the brackets: 34. The second adds 32 and a leading comma: 67, which is what
    // six such items take, 60 bytes, five commas and two brackets.
    for (qsizetype start = 0; start < total; start += snapshot_entries_always_listed) {
        // The last run may be shorter than the others; without the bound item_at would read past
        // the end of entries.
        const qsizetype end = std::min(total, start + snapshot_entries_always_listed);
        QJsonArray run;
        for (qsizetype i = start; i < end; ++i)
            run.append(item_at(i));
        // The run's items with the commas between them, and the comma before its first one.
        const qsizetype added = QJsonDocument(run).toJson(QJsonDocument::Compact).size() - 2
            + (start > 0 ? 1 : 0);
        // The run fits as a whole, so its items are taken over without measuring each of them. A
        // size equal to the budget still fits.
        if (size + added <= budget_bytes) {
            size += added;
            // as_const keeps the loop on the const iterators, so the implicitly shared array is
            // not detached and copied.
            for (const QJsonValue &item : std::as_const(run))
                out.append(item);
            continue;
        }
        // The run did not fit and its size has not been added, so the count goes on from the end
        // of the previous run. The single sizes and commas add up to the same figure as the run,
        // so this loop returns at the latest on the run's last item and no later run is looked at.
        for (qsizetype i = start; i < end; ++i) {
            // Takes the object already made for the run instead of converting the entry a second
            // time.
            const QJsonObject item = run.at(i - start).toObject();
            size += QJsonDocument(item).toJson(QJsonDocument::Compact).size() + (i > 0 ? 1 : 0);
            // The item at i is the first that does not fit. Those at 0 to i - 1 are in the array,
            // so the index is also the number listed. The list is a prefix of the folder: a
            // smaller item further on is not pulled forward.
            if (size > budget_bytes) {
                *kept = i;
                return out;
            }
            out.append(item);
        }
    }
    // Reached only when each run fitted, so *kept still holds the total.
    return out;
}

// The listing as the window reads it: the items' sealed metadata stays in the agent, which alone
// opens it; a large folder's snapshot would otherwise carry every ciphertext to the window.
QJsonObject vault_browser_snapshot(const vault::VaultBrowser &browser, qsizetype *listed)
{
    *listed = static_cast<qsizetype>(browser.entries.size());
    // A browser equal to a default one means that nothing is open. The empty object differs from
    // that of an open but empty folder, which has its keys; *listed is already 0 here.
    if (browser == vault::VaultBrowser{})
        return {};
    // The head's keys from the one writer, without copying the lists.
    vault::VaultBrowser head;
    // entries and folder_tree are left empty in the head and filled in below. A field added to
    // VaultBrowser that vault_browser_to_json writes has to be copied here too, or the window gets
    // its default value.
    head.vault_id = browser.vault_id;
    head.path = browser.path;
    head.current_object_id = browser.current_object_id;
    head.scope_object_id = browser.scope_object_id;
    head.is_shared_scope = browser.is_shared_scope;
    QJsonObject json = vault::vault_browser_to_json(head);
    // insert replaces the value if the key is already there, so this must come after the head was
    // written. listed is lowered here when the budget cuts the list.
    json.insert(QStringLiteral("entries"),
                listed_entries(browser.entries, snapshot_listing_budget_bytes, listed));
    // The budget applies to the entries only; the folders are all listed, in the order of
    // folder_tree.
    QJsonArray tree;
    for (const vault::VaultFolder &folder : browser.folder_tree)
        tree.append(vault::vault_folder_to_listing_json(folder));
    json.insert(QStringLiteral("folder_tree"), tree);
    return json;
}

// The selected workspace by its own id; null when it is not listed.
QJsonValue active_vault_workspace(const AgentVaultState &vault)
{
    // Stops at the first match, where teams_section takes the last one; the two differ only if an
    // id is listed twice.
    for (const vault::VaultWorkspace &workspace : vault.workspaces) {
        if (workspace.workspace_id == vault.selected_workspace_id)
            return vault::vault_workspace_to_json(workspace);
    }
    return QJsonValue(QJsonValue::Null);
}

// The id of a row as handed to the row cache. Returning a QString by value is cheap, as its data
// is implicitly shared.
QString queue_id_of(const DesktopTransferQueueRecord &record)
{
    return record.queue_id;
}

// The rows a list shows, as references into the state's own list: a build takes no copy of
// them, which with a thousand rows a list and a build per delta flush was much of its work.
template <typename Row>
using ShownRows = std::vector<std::reference_wrapper<const Row>>;

// Cuts a list to kSnapshotRowsPerList rows, unfinished ones first, then finished ones from the end
// of the list. With a limit of 3 and the rows A done, B running, C done, D queued, E done, the
// first pass keeps B and D, the second E, and the result is B, D, E with 2 omitted. The result
// refers into rows, so that vector must not be changed or destroyed while it is in use.
template <typename Row, typename IsTerminal>
ShownRows<Row> bounded_rows(const std::vector<Row> &rows, IsTerminal is_terminal, qsizetype &omitted,
                            std::vector<bool> *kept_flags = nullptr)
{
    // Both outputs are reset before the early return, so a caller's old values cannot survive a
    // list that needs no cut.
    omitted = 0;
    // Cleared flags mean that no row was cut. vault_batch_totals reads missing flags the other
    // way, as rows left out, so it must not be given the flags of an uncut list.
    if (kept_flags)
        kept_flags->clear();
    if (rows.size() <= kSnapshotRowsPerList)
        return ShownRows<Row>(rows.begin(), rows.end());
    std::vector<bool> keep(rows.size(), false);
    std::size_t taken = 0;
    // Goes from the front, so if the unfinished rows alone exceed the limit, the later ones are
    // left out and no finished row is kept.
    for (std::size_t i = 0; i < rows.size() && taken < kSnapshotRowsPerList; ++i) {
        if (!is_terminal(rows[i].state)) {
            keep[i] = true;
            ++taken;
        }
    }
    // Fills the remaining places from the back, so the finished rows nearest the end of the list
    // stay. The counter is one above the index because it is unsigned: counting down to index 0
    // with a >= 0 test would wrap round and not end.
    for (std::size_t i = rows.size(); i > 0 && taken < kSnapshotRowsPerList; --i) {
        if (!keep[i - 1] && is_terminal(rows[i - 1].state)) {
            keep[i - 1] = true;
            ++taken;
        }
    }
    // A pass over the flags puts the kept rows back in the list's own order, which the two passes
    // above do not follow.
    ShownRows<Row> kept;
    kept.reserve(taken);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (keep[i])
            kept.push_back(std::cref(rows[i]));
    // Each row is either terminal or not and there are more rows than places, so taken has reached
    // the limit here and omitted is at least 1.
    omitted = static_cast<qsizetype>(rows.size() - taken);
    // The flags are moved out only after their last use. They run parallel to rows: flag i belongs
    // to row i of the full list.
    if (kept_flags)
        *kept_flags = std::move(keep);
    return kept;
}

// A folder download's row counts its members from the records the window holds; for a batch
// with members left out of the list, these totals cover every member and the bytes of those
// left out, so its "n of m files" still counts the whole folder.
QJsonObject vault_batch_totals(const std::vector<DesktopTransferQueueRecord> &records,
                               const std::vector<bool> &kept)
{
    struct Totals
    {
        // The zeros matter: an entry is created by its first member and then only added to.
        qint64 members = 0, completed = 0, active = 0, queued = 0, paused = 0, failed = 0,
               cancelled = 0, unlisted_bytes_total = 0, unlisted_bytes_done = 0;
        bool has_unlisted = false;
    };
    // Totals are gathered for each batch, listed whole or not, since whether a member was left out
    // may show only at its last record. Batches with no such member are dropped at the end.
    std::map<QString, Totals> batches;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DesktopTransferQueueRecord &record = records[i];
        // Other batches, and records with no batch id, are not folder downloads and get no totals.
        if (!record.batch_id.startsWith(QLatin1String("vault-download:")))
            continue;
        Totals &t = batches[record.batch_id];
        ++t.members;
        // running and retrying both count as active. A state without a case here would still be in
        // members but in none of the other counts, so a new state needs a line of its own.
        switch (record.state) {
        case DesktopTransferQueueState::completed: ++t.completed; break;
        case DesktopTransferQueueState::running:
        case DesktopTransferQueueState::retrying: ++t.active; break;
        case DesktopTransferQueueState::queued: ++t.queued; break;
        case DesktopTransferQueueState::paused: ++t.paused; break;
        case DesktopTransferQueueState::failed: ++t.failed; break;
        case DesktopTransferQueueState::cancelled: ++t.cancelled; break;
        }
        // Kept members still count in the figures above, but their bytes do not: the window adds
        // those from the rows it holds, and counting them here would double them. An index beyond
        // the flags counts as left out.
        if (i < kept.size() && kept[i])
            continue;
        t.has_unlisted = true;
        // A payload without planned_bytes, or with something other than an integer there, counts
        // as 0 bytes, and a negative number is raised to 0 so that it cannot lower the batch's
        // total.
        const qint64 planned = std::max<qint64>(
            desktop_transfer_queue_payload_object(record.payload_json)
                .value(QStringLiteral("planned_bytes"))
                .toInteger(0),
            0);
        t.unlisted_bytes_total += planned;
        // Only a completed member counts as done, and then with its full planned size; what an
        // unfinished one has moved so far is not included. If a completed file of 500 bytes and a
        // failed one of 300 are left out, the total is 800 and the done figure 500.
        if (record.state == DesktopTransferQueueState::completed)
            t.unlisted_bytes_done += planned;
    }
    QJsonObject out;
    for (const auto &[batch, t] : batches) {
        // The window holds each member of such a batch and can count them itself.
        if (!t.has_unlisted)
            continue;
        out.insert(batch, QJsonObject{
                              {QStringLiteral("members"), t.members},
                              {QStringLiteral("completed"), t.completed},
                              {QStringLiteral("active"), t.active},
                              {QStringLiteral("queued"), t.queued},
                              {QStringLiteral("paused"), t.paused},
                              {QStringLiteral("failed"), t.failed},
                              {QStringLiteral("cancelled"), t.cancelled},
                              {QStringLiteral("unlisted_bytes_total"), t.unlisted_bytes_total},
                              {QStringLiteral("unlisted_bytes_done"), t.unlisted_bytes_done},
                          });
    }
    return out;
}

// Says how many rows a list left out, only when it left some out.
void insert_omitted(QJsonObject &section, const char *key, qsizetype omitted)
{
    // A missing key therefore stands for zero, and a reader must take it so.
    if (omitted > 0)
        section.insert(QLatin1String(key), static_cast<qint64>(omitted));
}

// The window's summary tiles count every row; these cover the rows the list left out. They are
// what the whole list counts beyond what the kept rows count, each by the window's rule: a kept
// child whose aggregate was left out has a row of its own until the aggregate comes.
void insert_omitted_tiles(QJsonObject &section, const char *key,
                          const std::vector<DesktopTransferQueueRecord> &records,
                          const ShownRows<DesktopTransferQueueRecord> &kept)
{
    // Nothing was left out, so both countings below would only cost time.
    if (kept.size() >= records.size())
        return;
    // Both lists go through the same counting function, so the difference follows its rule
    // whatever that is. A tile that counts 1500 over the whole list and 990 over the kept rows is
    // given 510 here.
    const DesktopTransferQueueTileCounts all = desktop_transfer_queue_list_tile_counts(records);
    const DesktopTransferQueueTileCounts held = desktop_transfer_queue_list_tile_counts(kept);
    DesktopTransferQueueTileCounts counts{};
    // The kept rows can count more than the whole list: if an aggregate that counts once was left
    // out and two of its children were kept as rows of their own, the difference is 1 - 2. That is
    // raised to 0, as a tile cannot owe rows.
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = std::max<qint64>(all[i] - held[i], 0);
    // An empty object is not inserted, so the reader must accept a missing key as no difference.
    if (const QJsonObject json = desktop_transfer_queue_tile_counts_to_json(counts); !json.isEmpty())
        section.insert(QLatin1String(key), json);
}

// The caller passes the cache that belongs to the list, relay_queue or vault_queue. Rows are
// converted by the safe writer, so what the window may see of a record is decided there.
QJsonArray queue_rows_json(AgentSnapshotRowCache<DesktopTransferQueueRecord> &cache,
                           const ShownRows<DesktopTransferQueueRecord> &records)
{
    return cache.to_json(records, &queue_id_of, &desktop_transfer_queue_record_to_safe_json);
}

// A refresh often puts back the listing that is already shown; measuring and converting it
// again each build cost as much as the rest of the snapshot.
QJsonObject cached_vault_browser_snapshot(const vault::VaultBrowser &browser,
                                          AgentRuntimeSnapshotBuilder::RowCaches::Listing &cache,
                                          qsizetype *listed)
{
    // The whole browser is compared, so a listing changed in place is noticed without anyone
    // having to invalidate the cache. The filled flag tells a cache not yet used from one that
    // holds the result for an empty browser.
    if (!cache.filled || !(cache.browser == browser)) {
        // The count is stored with the JSON, so a hit reports the same number of listed entries as
        // the build that made it. Without it a cut listing would look complete from the second
        // build on.
        cache.json = vault_browser_snapshot(browser, &cache.listed);
        // This copy is what the next build compares with. A field that the browser's equality
        // leaves out would not cause a new listing when it changes.
        cache.browser = browser;
        cache.filled = true;
    }
    *listed = cache.listed;
    // Returning the object copies a handle to shared data, not the listing.
    return cache.json;
}

QJsonObject vault_section(const AgentVaultState &vault, AgentRuntimeSnapshotBuilder::RowCaches &rows)
{
    AgentSnapshotRowCache<vault::VaultTransferSnapshot> &transfers = rows.vault_transfers;
    qsizetype transfers_omitted = 0;
    // The shown rows refer into vault.transfers, so that list has to stay as it is until they are
    // converted further down.
    const ShownRows<vault::VaultTransferSnapshot> shown_transfers = bounded_rows(
        vault.transfers, &vault::vault_transfer_is_terminal_state, transfers_omitted);
    qsizetype listed = 0;
    const QJsonObject browser = cached_vault_browser_snapshot(vault.browser, rows.listing, &listed);
    // Compared with the number listed, this shows a cut. For a folder of 12000 entries of which
    // 9000 fitted, the error reads "This folder holds 12000 items; only the first 9000 are
    // listed." An error already set in the state wins, and the cut is then not mentioned.
    const qsizetype total = static_cast<qsizetype>(vault.browser.entries.size());
    // A cut listing says so where the browser shows failures, unless a failure is already there.
    const QString error = vault.error.isEmpty() && listed < total
        ? QCoreApplication::translate("AgentSnapshot",
                                      "This folder holds %1 items; only the first %2 are listed.")
              .arg(total)
              .arg(listed)
        : vault.error;
    // entry_count is the number of entries listed, so it matches the browser's array and not the
    // folder when the listing was cut. overview and settings are null until loaded, each with a
    // loaded flag beside it. The intake manifest is null unless its loaded flag is set, even if
    // the state still holds an object.
    QJsonObject section{
        {QStringLiteral("loading"), vault.loading},
        {QStringLiteral("action_busy"), vault.action_busy},
        {QStringLiteral("verification_export"), vault.verification_export},
        {QStringLiteral("share_links_loading"), vault.share_links_loading},
        {QStringLiteral("admin_loading"), vault.admin_loading},
        {QStringLiteral("delete_action_requires_mfa"), vault.delete_action_requires_mfa},
        {QStringLiteral("error"), error},
        {QStringLiteral("unlock_error"), vault.unlock_error},
        {QStringLiteral("admin_error"), vault.admin_error},
        {QStringLiteral("selected_workspace_id"), vault.selected_workspace_id},
        {QStringLiteral("workspace_count"), static_cast<int>(vault.workspaces.size())},
        {QStringLiteral("workspaces"), vault::vault_workspaces_to_json(vault.workspaces)},
        {QStringLiteral("active_workspace"), active_vault_workspace(vault)},
        {QStringLiteral("key_material_unlocked"), vault.key_material_unlocked},
        {QStringLiteral("unlocked"), vault.unlocked},
        {QStringLiteral("browser_loaded"), vault.browser_loaded},
        {QStringLiteral("search_active"), vault.search_active},
        {QStringLiteral("search_query"), vault.search_query},
        {QStringLiteral("search_previous_object_id"), vault.search_previous_object_id},
        {QStringLiteral("current_object_id"), vault.current_object_id},
        {QStringLiteral("scope_object_id"), vault.scope_object_id},
        {QStringLiteral("overview_loaded"), vault.overview.has_value()},
        {QStringLiteral("overview"), vault.overview
                                         ? QJsonValue(vault::vault_overview_to_json(*vault.overview))
                                         : QJsonValue(QJsonValue::Null)},
        // Nothing opened yet is an empty object.
        {QStringLiteral("browser"), browser},
        {QStringLiteral("intake_sender_note_object_id"), vault.intake_sender_note_object_id},
        {QStringLiteral("intake_sender_note"), vault.intake_sender_note},
        {QStringLiteral("entry_count"), static_cast<int>(listed)},
        {QStringLiteral("share_link_count"), static_cast<int>(vault.share_links.size())},
        {QStringLiteral("share_links"), vault::vault_share_links_to_json(vault.share_links)},
        {QStringLiteral("activity_count"), static_cast<int>(vault.activity.size())},
        {QStringLiteral("activity_page"), vault.activity_page},
        {QStringLiteral("activity_has_previous_page"), vault.activity_has_previous_page},
        {QStringLiteral("activity_has_next_page"), vault.activity_has_next_page},
        {QStringLiteral("activity"), vault::vault_activity_items_to_json(vault.activity)},
        {QStringLiteral("settings_loaded"), vault.settings.has_value()},
        {QStringLiteral("settings"), vault.settings
                                         ? QJsonValue(vault::vault_settings_to_json(*vault.settings))
                                         : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("vault_intake_count"), static_cast<int>(vault.vault_intakes.size())},
        {QStringLiteral("vault_intakes"), vault::vault_intake_summaries_to_json(vault.vault_intakes)},
        {QStringLiteral("public_vault_intake_loading"), vault.public_vault_intake_loading},
        {QStringLiteral("public_vault_intake_verification_pending"),
         vault.public_vault_intake_verification_pending},
        {QStringLiteral("public_vault_intake_url"), url_text(vault.public_vault_intake_url)},
        {QStringLiteral("public_vault_intake_api_base_url"),
         url_text(vault.public_vault_intake_api_base_url)},
        {QStringLiteral("public_vault_intake_error"), vault.public_vault_intake_error},
        {QStringLiteral("public_vault_intake_manifest_loaded"),
         vault.public_vault_intake_manifest_loaded},
        {QStringLiteral("public_vault_intake_manifest"),
         vault.public_vault_intake_manifest_loaded
             ? object_or_null(vault.public_vault_intake_manifest)
             : QJsonValue::Null},
        {QStringLiteral("public_vault_intake_challenge_url"),
         url_text(vault.public_vault_intake_verification.challenge_url)},
        {QStringLiteral("public_vault_intake_browser_open_token"),
         vault.public_vault_intake_browser_open_token},
        {QStringLiteral("transfers"),
         transfers.to_json(
             shown_transfers,
             [](const vault::VaultTransferSnapshot &snapshot) { return snapshot.transfer_id; },
             &vault::vault_transfer_snapshot_to_json)},
        {QStringLiteral("sync"), make_vault_sync_snapshot(vault)},
    };
    // Counts over vault.transfers and not over the shown rows, so the figures stay right when the
    // list is cut.
    count_transfers(vault.transfers, vault::vault_transfer_is_terminal_state,
                    vault::VaultTransferState::completed, vault::VaultTransferState::failed,
                    section);
    insert_omitted(section, "transfers_omitted", transfers_omitted);
    return section;
}

QJsonObject transfer_queue_section(const AgentRelayState &relay, const AgentVaultState &vault,
                                   AgentRuntimeSnapshotBuilder::RowCaches &rows)
{
    // The two queues are bounded separately, so many rows in one do not push out rows of the
    // other.
    qsizetype relay_omitted = 0;
    qsizetype vault_omitted = 0;
    const auto relay_rows = bounded_rows(relay.relay_queue_records,
                                         &desktop_transfer_queue_state_is_terminal, relay_omitted);
    // Only the vault list needs its flags, for the batch totals below; the relay list is bounded
    // without them.
    std::vector<bool> vault_kept;
    const auto vault_rows = bounded_rows(vault.vault_records,
                                         &desktop_transfer_queue_state_is_terminal, vault_omitted,
                                         &vault_kept);
    // The counts are those of the full lists, so relay_count less relay_omitted is the number of
    // relay rows kept, and likewise for the vault.
    QJsonObject section{
        {QStringLiteral("relay_records"), queue_rows_json(rows.relay_queue, relay_rows)},
        {QStringLiteral("vault_records"), queue_rows_json(rows.vault_queue, vault_rows)},
        {QStringLiteral("relay_count"), static_cast<int>(relay.relay_queue_records.size())},
        {QStringLiteral("vault_count"), static_cast<int>(vault.vault_records.size())},
    };
    insert_omitted(section, "relay_omitted", relay_omitted);
    insert_omitted(section, "vault_omitted", vault_omitted);
    insert_omitted_tiles(section, "relay_omitted_tiles", relay.relay_queue_records, relay_rows);
    insert_omitted_tiles(section, "vault_omitted_tiles", vault.vault_records, vault_rows);
    // This test is needed for correctness, not only for speed: when nothing is cut the flags are
    // empty, and vault_batch_totals would take each member as left out and report totals that the
    // window adds to rows it already has.
    if (vault_omitted > 0) {
        if (const QJsonObject totals = vault_batch_totals(vault.vault_records, vault_kept);
            !totals.isEmpty())
            section.insert(QStringLiteral("vault_batch_totals"), totals);
    }
    return section;
}

} // namespace

// Null says that no value is known, which is different from a value of zero, written as "0".
QJsonValue optional_decimal_string(const std::optional<std::int64_t> &value)
{
    return value ? QJsonValue(decimal(*value)) : QJsonValue(QJsonValue::Null);
}

// Builds the relay part of the document from the relay state alone. Byte sizes go out as decimal
// text and the reader has to parse them; counts and the reset time are JSON numbers.
QJsonObject make_relay_snapshot(const AgentRelayState &relay)
{
    const auto &context = relay.product_context;
    const auto &entitlements = context.entitlements;
    QJsonObject entitlements_json{
        {QStringLiteral("loaded"), entitlements.loaded},
        {QStringLiteral("plan"), entitlements.plan},
        {QStringLiteral("max_file_size"), decimal(entitlements.max_file_size)},
        {QStringLiteral("resume_enabled"), entitlements.resume_enabled},
        {QStringLiteral("teams_enabled"), entitlements.teams_enabled},
        {QStringLiteral("overage_enabled"), entitlements.overage_enabled},
        {QStringLiteral("billing_enabled"), entitlements.billing_enabled},
        {QStringLiteral("vault_sync_enabled"), entitlements.vault_sync_enabled},
    };
    // The policy key is left out altogether when there is no policy, so its absence differs from a
    // policy whose limits are null.
    if (const auto *policy = &entitlements.relay_transfer_policy; policy->present) {
        // Each limit is separate and may be null by itself: a subscription limit of 5368709120
        // goes out as "5368709120" beside a null free tier limit.
        entitlements_json.insert(
            QStringLiteral("relay_transfer_policy"),
            QJsonObject{
                {QStringLiteral("state"), policy->state},
                {QStringLiteral("meter_valid"), policy->meter_valid},
                {QStringLiteral("no_fixed_size_cap"), policy->no_fixed_size_cap},
                {QStringLiteral("subscription_max_transfer_size_bytes"),
                 optional_decimal_string(policy->subscription_max_transfer_size_bytes)},
                {QStringLiteral("free_tier_max_transfer_size_bytes"),
                 optional_decimal_string(policy->free_tier_max_transfer_size_bytes)},
                {QStringLiteral("effective_max_transfer_size_bytes"),
                 optional_decimal_string(policy->effective_max_transfer_size_bytes)},
                {QStringLiteral("resets_at"),
                 policy->resets_at ? QJsonValue(static_cast<qint64>(*policy->resets_at))
                                   : QJsonValue(QJsonValue::Null)},
            });
    }
    const auto &settings = context.account_settings;
    // Stays an empty array when there are none; dero_zarues_loaded and dero_zarues_supported tell
    // an empty result from one not loaded or not offered.
    QJsonArray passes;
    for (const vorlen::native::WorkspaceFilePass &pass : context.dero_zarues) {
        passes.append(QJsonObject{
            {QStringLiteral("dero_zaru_id"), pass.dero_zaru_id},
            {QStringLiteral("tier"), pass.tier},
            {QStringLiteral("max_file_size"), decimal(pass.max_file_size)},
        });
    }
    // client_side_encryption_enabled appears twice and comes from two fields: the one under
    // account_settings is the account's setting, the other the context's own value. They can
    // differ, so one must not be filled from the other. The transfers are passed on in full,
    // without bounded_rows.
    QJsonObject section{
        {QStringLiteral("error"), relay.error},
        {QStringLiteral("receive_error"), relay.receive_error},
        {QStringLiteral("dero_zaru_release_pending"), relay.dero_zaru_release_pending},
        {QStringLiteral("dero_zaru_release_status"), relay.dero_zaru_release_status},
        {QStringLiteral("download_metadata_busy"), relay.download_metadata_busy},
        {QStringLiteral("download_metadata_retrying"), relay.download_metadata_retrying},
        {QStringLiteral("product_context"),
         QJsonObject{
             {QStringLiteral("context_key"), context.context_key},
             {QStringLiteral("workspace_id"), context.workspace_id},
             {QStringLiteral("loading"), context.loading},
             {QStringLiteral("ready"), context.ready},
             {QStringLiteral("error"), context.error},
             {QStringLiteral("entitlements"), entitlements_json},
             {QStringLiteral("account_settings"),
              QJsonObject{
                  {QStringLiteral("loaded"), settings.loaded},
                  {QStringLiteral("client_side_encryption_enabled"),
                   settings.client_side_encryption_enabled},
                  {QStringLiteral("resumable_transfers_enabled"),
                   settings.resumable_transfers_enabled},
                  {QStringLiteral("detailed_transfer_tracking_enabled"),
                   settings.detailed_transfer_tracking_enabled},
                  {QStringLiteral("store_file_names_enabled"), settings.store_file_names_enabled},
              }},
             {QStringLiteral("client_side_encryption_enabled"),
              context.client_side_encryption_enabled},
             {QStringLiteral("dero_zarues_loaded"), context.dero_zarues_loaded},
             {QStringLiteral("dero_zarues_supported"), context.dero_zarues_supported},
             {QStringLiteral("dero_zarues"), passes},
         }},
        {QStringLiteral("transfers"), relay::relay_transfer_snapshots_to_json(relay.transfers)},
    };
    // Adds its four counts to the finished section, next to the transfers they are taken from.
    count_transfers(relay.transfers, relay::relay_is_terminal_state,
                    relay::RelayTransferState::completed, relay::RelayTransferState::failed, section);
    return section;
}

// Describes sync as seen from the selected workspace. The sync state may belong to another
// workspace, because a pass can go on after the selection changed, so much of this function
// decides what applies to the selected one and what is reported only as background work.
QJsonObject make_vault_sync_snapshot(const AgentVaultState &vault)
{
    const AgentVaultSyncState &sync = vault.sync;
    const QString &selected = vault.selected_workspace_id;
    bool selected_present = false;
    // A selected id that is no longer in the list must not open the gate below.
    for (const vault::VaultWorkspace &workspace : vault.workspaces) {
        if (workspace.workspace_id == selected) {
            selected_present = true;
            break;
        }
    }
    // The blank test keeps an empty context from matching an empty selection. The comparison
    // itself uses the untrimmed ids.
    const bool context_matches = !sync.context_workspace_id.trimmed().isEmpty()
                                 && sync.context_workspace_id == selected;
    // The entitlements count only for the workspace they were loaded for, so they are consulted
    // only when the context is that of the selection and loading has finished. While the vault is
    // locked or the context is stale, the three flags below are all false.
    const bool gate = vault.unlocked && context_matches && selected_present
                      && sync.entitlements.loaded;
    // available and plan_locked cannot both be true, and both are false when the gate is shut,
    // which means "not known yet" and not "not in the plan". With the gate open, sync disabled and
    // billing enabled, available is false while plan_locked and upgrade_available are true.
    const bool available = gate && sync.entitlements.vault_sync_enabled;
    const bool plan_locked = gate && !sync.entitlements.vault_sync_enabled;
    const bool upgrade_available = plan_locked && sync.entitlements.billing_enabled;
    // Tells a pass for the selected workspace from one for another, so that switching workspace
    // does not show a foreign pass as this one's.
    const bool pass_here = sync.pass_running
                           && sync.progress.workspace_id == selected;
    // An immediate trash run can cover several workspaces, so the selection is looked up in its
    // list and not compared with a single id.
    const bool delete_now_here = sync.immediate_trash_running
                                 && sync.immediate_trash_workspace_ids.contains(selected);
    // A running pass takes precedence when both kinds of work are under way. With neither running,
    // the trash run's stored id goes out, so background_busy has to be read first.
    const QString background_root = sync.pass_running
                                        ? sync.pass_root_id
                                        : sync.immediate_trash_root_id;
    // Uses the same test as the root id above; with a different one the pair could name the root
    // of one job and the workspace of another.
    const QString background_workspace = sync.pass_running
                                              ? sync.pass_workspace_id
                                              : sync.immediate_trash_workspace_id;
    // An event that is settled, or that belongs to another workspace, is treated as absent:
    // safety_pending is then false and safety_event null.
    std::optional<QJsonObject> safety;
    if (sync.safety_event && sync.safety_event->pending
        && sync.safety_event->workspace_id == selected) {
        safety = vault_sync::vault_sync_safety_event_to_json(*sync.safety_event);
    }
    int failures = 0;
    int warnings = 0;
    int skipped = 0;
    for (const DesktopVaultSyncCondition &condition : sync.conditions) {
        // Trimmed and lowercased, so " Warning" counts as a warning. Conditions with the
        // severities "failure", " Warning" and "info" give one failure, one warning and none
        // skipped, while condition_count is 3: an unknown severity counts only there.
        const QString severity = condition.severity.trimmed().toLower();
        if (severity == QLatin1String("failure"))
            ++failures;
        else if (severity == QLatin1String("warning"))
            ++warnings;
        else if (severity == QLatin1String("skipped"))
            ++skipped;
    }
    const auto &root = sync.root;
    // Left empty when there is no root, which object_or_null then turns into null.
    std::optional<QJsonObject> root_json;
    if (root) {
        root_json = QJsonObject{
            {QStringLiteral("sync_root_id"), root->sync_root_id},
            {QStringLiteral("workspace_id"), root->workspace_id},
            {QStringLiteral("vault_id"), root->vault_id},
            {QStringLiteral("scope_object_id"), root->scope_object_id},
            {QStringLiteral("local_path"), root->local_path},
            {QStringLiteral("enabled"), root->enabled},
            {QStringLiteral("paused"), root->paused},
            {QStringLiteral("read_only"), root->read_only},
            {QStringLiteral("last_scan_at"), static_cast<qint64>(root->last_scan_at)},
            {QStringLiteral("last_error"), root->last_error},
            {QStringLiteral("updated_at"), static_cast<qint64>(root->updated_at)},
        };
    }
    const AgentVaultSyncProgressState &progress = sync.progress;
    // The top-level paused is true only for a root that is also enabled, while root.paused is the
    // stored flag, so the two can differ. busy is about the selected workspace and background_busy
    // about any: a pass for another workspace gives false and true. Likewise progress.active needs
    // the pass to be here, but the other progress fields go out regardless, with their
    // workspace_id to tell whose they are.
    return QJsonObject{
        {QStringLiteral("context_workspace_id"), sync.context_workspace_id},
        {QStringLiteral("context_loading"), sync.context_loading},
        {QStringLiteral("context_error"), sync.context_error},
        {QStringLiteral("entitlements_loaded"), sync.entitlements.loaded},
        {QStringLiteral("vault_sync_enabled"), sync.entitlements.vault_sync_enabled},
        {QStringLiteral("billing_enabled"), sync.entitlements.billing_enabled},
        {QStringLiteral("available"), available},
        {QStringLiteral("plan_locked"), plan_locked},
        {QStringLiteral("upgrade_available"), upgrade_available},
        {QStringLiteral("root_loaded"), root.has_value()},
        {QStringLiteral("root"), object_or_null(root_json)},
        {QStringLiteral("enabled"), root && root->enabled},
        {QStringLiteral("paused"), root && root->enabled && root->paused},
        {QStringLiteral("busy"), pass_here || delete_now_here},
        {QStringLiteral("suspended"), sync.suspended},
        {QStringLiteral("background_busy"), sync.pass_running || sync.immediate_trash_running},
        {QStringLiteral("background_sync_root_id"), background_root},
        {QStringLiteral("background_workspace_id"), background_workspace},
        {QStringLiteral("read_only"), sync.read_only},
        {QStringLiteral("local_path"), root ? root->local_path : QString()},
        {QStringLiteral("status_text"), sync.status_text},
        {QStringLiteral("error"), sync.error},
        {QStringLiteral("progress"),
         QJsonObject{
             {QStringLiteral("active"), pass_here && progress.active},
             {QStringLiteral("job_id"), progress.job_id},
             {QStringLiteral("sync_root_id"), progress.sync_root_id},
             {QStringLiteral("workspace_id"), progress.workspace_id},
             {QStringLiteral("phase_text"), progress.phase_text},
             {QStringLiteral("waiting_for_transfer_memory"), progress.waiting_for_transfer_memory},
             {QStringLiteral("detail_text"), progress.detail_text},
             {QStringLiteral("done"), static_cast<qint64>(progress.done)},
             {QStringLiteral("total"), static_cast<qint64>(progress.total)},
             {QStringLiteral("progress"), progress.progress},
             {QStringLiteral("indeterminate"), progress.indeterminate},
         }},
        {QStringLiteral("safety_pending"), safety.has_value()},
        {QStringLiteral("safety_event"), object_or_null(safety)},
        {QStringLiteral("conditions"), desktop_vault_sync_conditions_to_safe_json(sync.conditions)},
        {QStringLiteral("condition_count"), static_cast<int>(sync.conditions.size())},
        {QStringLiteral("failure_condition_count"), failures},
        {QStringLiteral("warning_condition_count"), warnings},
        {QStringLiteral("skipped_condition_count"), skipped},
        {QStringLiteral("unreadable_remote_metadata_count"),
         sync.unreadable_remote_metadata_count},
        {QStringLiteral("unreadable_remote_metadata_fingerprints"),
         string_array(sync.unreadable_remote_metadata_fingerprints)},
        {QStringLiteral("trash_bytes"), static_cast<qint64>(sync.trash_bytes)},
        {QStringLiteral("trash_files"), sync.trash_files},
        {QStringLiteral("trash_batches"), sync.trash_batches},
        {QStringLiteral("trash_oldest_created_at"),
         static_cast<qint64>(sync.trash_oldest_created_at)},
        {QStringLiteral("trash_batch_list"), sync.trash_batch_list},
        {QStringLiteral("trash_error"), sync.trash_error},
        {QStringLiteral("trash_auto_prune_enabled"), sync.trash_auto_prune_enabled},
        {QStringLiteral("trash_retention_days"), sync.trash_retention_days},
        {QStringLiteral("pause_on_empty_scan"), sync.pause_on_empty_scan},
        {QStringLiteral("restore_local_deletes"), sync.restore_local_deletes},
    };
}

// build calls relay_state and dereferences rows_ without a check, so both must be set.
// connected_clients, maintenance_snapshot, vault_transfer_lanes_snapshot and transfer_resources
// may be left empty, and build has a fallback for each.
AgentRuntimeSnapshotBuilder::AgentRuntimeSnapshotBuilder(Dependencies dependencies)
    : d(std::move(dependencies))
{
}

// Assembles the whole document from the current state. The sequence is the caller's and is only
// written down here; neither this function nor the sections raise it, so numbering the snapshots
// in order is the caller's task.
QJsonObject AgentRuntimeSnapshotBuilder::build(std::int64_t sequence) const
{
    // Fetched once and used for both the relay and the transfer_queue sections, so the two
    // describe the same relay state.
    const AgentRelayState &relay = d.relay_state();
    // ready and state are constants: that a document could be built at all is what they report.
    // connected_clients is 0 when no source for it was given.
    QJsonObject document{
        {QStringLiteral("ready"), true},
        {QStringLiteral("state"), QStringLiteral("ready")},
        {QStringLiteral("profile_id"), d.profile_id},
        {QStringLiteral("endpoint"), d.endpoint},
        {QStringLiteral("version"), d.metadata.version},
        {QStringLiteral("pid"), static_cast<qint64>(QCoreApplication::applicationPid())},
        {QStringLiteral("uptime_ms"), static_cast<qint64>(d.uptime.elapsed())},
        {QStringLiteral("connected_clients"), d.connected_clients ? d.connected_clients() : 0},
        {QStringLiteral("sequence"), static_cast<qint64>(sequence)},
        {QStringLiteral("state_store"), state_store_section(d.session)},
        {QStringLiteral("secure_store"), secure_store_section(d.session)},
        {QStringLiteral("session"), session_section(d.session)},
        {QStringLiteral("auth"), auth_section(d.auth)},
        {QStringLiteral("power"), power_section(d.power)},
        {QStringLiteral("teams"), teams_section(d.teams)},
        {QStringLiteral("relay"), make_relay_snapshot(relay)},
        {QStringLiteral("updates"), updates_section(d.updates)},
        {QStringLiteral("vault"), vault_section(d.vault, *rows_)},
        {QStringLiteral("transfer_queue"), transfer_queue_section(relay, d.vault, *rows_)},
    };
    // The two lag figures are read by separate atomic loads, so an update in between can make them
    // belong to different moments. A missing maintenance or lanes source gives an empty object,
    // and the keys are there in either case.
    document.insert(
        QStringLiteral("agent_diagnostics"),
        QJsonObject{
            {QStringLiteral("main_loop_lag_ms"),
             static_cast<qint64>(d.main_loop_lag.main_loop_lag_ms.load())},
            {QStringLiteral("max_main_loop_lag_ms"),
             static_cast<qint64>(d.main_loop_lag.max_main_loop_lag_ms.load())},
            {QStringLiteral("maintenance"),
             d.maintenance_snapshot ? d.maintenance_snapshot() : QJsonObject()},
            {QStringLiteral("vault_transfer_lanes"),
             d.vault_transfer_lanes_snapshot ? d.vault_transfer_lanes_snapshot()
                                             : QJsonObject()},
        });
    // Unlike the diagnostics above, this key is left out when it has no source.
    if (d.transfer_resources)
        document.insert(QStringLiteral("transfer_resources"), d.transfer_resources());
    return document;
}

} // namespace vorlen::desktop::agent_detail

namespace vorlen::desktop::vault_sync {

// Writes the event as it is, whether pending or not; choosing which event to show is done by
// make_vault_sync_snapshot. created_at goes out as text, while the other times in the sync section
// are numbers, so a reader must parse it differently.
QJsonObject vault_sync_safety_event_to_json(const DesktopVaultSyncSafetyEvent &event)
{
    // The paths keep their order and are all listed. affected_count is a field of its own and is
    // not derived from this array, so a reader should not expect it to equal the array's length.
    QJsonArray paths;
    for (const QString &path : event.affected_paths)
        paths.append(path);
    return QJsonObject{
        {QStringLiteral("pending"), event.pending},
        {QStringLiteral("sync_root_id"), event.sync_root_id},
        {QStringLiteral("workspace_id"), event.workspace_id},
        {QStringLiteral("vault_id"), event.vault_id},
        {QStringLiteral("scope_object_id"), event.scope_object_id},
        {QStringLiteral("reason"), event.reason},
        {QStringLiteral("fingerprint"), event.fingerprint},
        {QStringLiteral("title"), event.title},
        {QStringLiteral("message"), event.message},
        {QStringLiteral("local_path"), event.local_path},
        {QStringLiteral("affected_count"), event.affected_count},
        {QStringLiteral("planned_remote_deletions"), event.planned_remote_deletions},
        {QStringLiteral("tracked_file_items"), event.tracked_file_items},
        {QStringLiteral("local_files"), event.local_files},
        {QStringLiteral("local_dirs"), event.local_dirs},
        {QStringLiteral("remote_items"), event.remote_items},
        {QStringLiteral("created_at"), QString::number(event.created_at)},
        {QStringLiteral("affected_paths"), paths},
    };
}

} // namespace vorlen::desktop::vault_sync
