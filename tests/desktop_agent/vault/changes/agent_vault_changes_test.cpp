// Changes to the open vault against the devservice: moves, deletions to the trash and at once
// with Vault Sync's reservation, and restores.
#include "../agent_vault_test_support.h"

#include "desktop_agent/vault/desktop_agent_vault_immediate_delete_bridge.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>

namespace vorlen::desktop::agent_detail::agent_vault_changes_test {

using devservice::DevFault;
using vault_testing::VaultAgent;
using vault_testing::names_of_entries;

// Drives moves, deletions and restores through the agent and checks the outcome in the reply's
// text, the agent's state and the object as the dev service stores it. The fixture adds a folder
// and a file to the seeded vault's root, and `open` brings an agent to an unlocked, listed root.
// Recorded requests are cleared where a check should see just the next operation. Held replies
// freeze a call in flight while the state is changed beneath it, and a recording bridge plays the
// local sync side of an immediate deletion.
QString text(const QJsonObject &response)
{
    return VaultAgent::vault_of(response).value(QStringLiteral("error")).toString();
}

// Passes blanks, padding and order through unchanged, since the cases below depend on how the
// agent trims ids and on which id it meets first.
QJsonArray ids_of(std::initializer_list<QString> ids)
{
    QJsonArray array;
    for (const QString &id : ids)
        array.append(id);
    return array;
}

// Vault Sync's side as the engine would act, recording every call it receives.
class RecordingBridge final : public AgentVaultImmediateDeleteBridge
{
public:
    // Turns the test's current flags into a reservation and records the ids first, so a refused
    // preparation is recorded too. The callbacks capture this bridge, which therefore has to
    // outlive the reservation; the test keeps it in a shared pointer.
    Reservation prepare(const vault::VaultWorkspace &workspace, const QList<QString> &object_ids) override
    {
        prepared_for.append(object_ids);
        prepared_workspace = workspace.workspace_id;
        Reservation reservation;
        reservation.required = required;
        reservation.prepared = prepare_ok;
        reservation.failure_reason = prepare_reason;
        // A reservation that is not required goes back without callbacks, so a caller has to look
        // at `required` before invoking them.
        if (!required)
            return reservation;
        // Counts the attempt before looking at the outcome, so a failed activation is counted as
        // well. The reason is written just on failure, through a pointer that must then not be
        // null.
        reservation.activate = [this](QString *reason) {
            ++activations;
            if (!activate_ok)
                *reason = activate_reason;
            return activate_ok;
        };
        reservation.abandon = [this] { ++abandons; };
        // Keeps one pair per commit, so a second commit of the same deletion would show as an
        // extra entry instead of overwriting the first.
        reservation.commit = [this](const QString &cookie, const QString &account) {
            commits.append({cookie, account});
        };
        return reservation;
    }
    // One reserved id is enough to block the whole list, but just in the workspace of the latest
    // prepare call. Until a deletion has been prepared, prepared_workspace is empty and filling
    // `reserved` blocks nothing in a real workspace.
    bool blocks_restore(const QString &workspace_id, const QList<QString> &object_ids) const override
    {
        for (const QString &id : object_ids) {
            if (workspace_id == prepared_workspace && reserved.contains(id))
                return true;
        }
        return false;
    }

    // The defaults describe a reservation that succeeds, so a test changes just the step it wants
    // to fail and sets it back afterwards.
    bool required = true;
    bool prepare_ok = true;
    QString prepare_reason;
    bool activate_ok = true;
    QString activate_reason;
    // Filled by the test itself; prepare does not add to it, so preparing a deletion does not by
    // itself block a restore.
    QList<QString> reserved;

    // One inner list per prepare call, in call order, so last() holds the ids of the latest
    // deletion.
    QList<QList<QString>> prepared_for;
    QString prepared_workspace;
    int activations = 0;
    int abandons = 0;
    QList<QPair<QString, QString>> commits;
};

class AgentVaultChangesTest : public vault_testing::SeededVaultTest
{
protected:
    // The base set-up has to run first, because the seeding here uses its account and vault. Both
    // additions get an empty parent, which puts them in the root beside the seeded Taxes folder
    // and report.pdf.
    void SetUp() override
    {
        SeededVaultTest::SetUp();
        auto archive = seed.folder(ada, v, QString(), QStringLiteral("Archive"));
        ASSERT_TRUE(archive) << seed.last_error().toStdString();
        archive_id = archive->object_id;
        auto notes = seed.upload_file(ada, v, QString(), QStringLiteral("notes.v2.txt"), "some notes");
        ASSERT_TRUE(notes) << seed.last_error().toStdString();
        notes_id = notes->object_id;
    }

    // Listed, the seeded vault selected, unlocked and its root listed.
    bool open(VaultAgent &a)
    {
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.refreshWorkspaces"))) || !a.settle())
            return false;
        // Selects the seeded vault's workspace unless it is selected already. This matters when
        // the account has a second vault, since the unlock and browse below act on the current
        // selection. The selection must settle before the unlock starts.
        for (const vault::VaultWorkspace &workspace : a.state().workspaces) {
            if (workspace.vault_id == v.vault_id && a.state().selected_workspace_id != workspace.workspace_id
                && (!VaultAgent::ok(a.call(QStringLiteral("vault.selectWorkspace"),
                                           QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}}))
                    || !a.settle()))
                return false;
        }
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))))
            return false;
        // A loaded browser does not mean that follow-up work is over, so the agent is settled
        // before the last browse. The entries a test reads next then come from a reply that has
        // already arrived.
        return vf::test_support::wait_until([&] { return a.state().browser_loaded; }, 30000) && a.settle()
               && VaultAgent::ok(a.call(QStringLiteral("vault.browse")));
    }

    // Reads the service's own copy, which shows whether a change really happened whatever the
    // agent reports. An id the service no longer holds gives an empty object, and the deletion
    // checks rely on that.
    QJsonObject stored(const QString &object_id)
    {
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("id")).toString() == object_id)
                return object.toObject();
        }
        return {};
    }

    QString objects_path() const { return QStringLiteral("/api/v1/vaults/%1/objects").arg(v.vault_id); }
    QString folders_path() const { return QStringLiteral("/api/v1/vaults/%1/folders").arg(v.vault_id); }
    QString restore_path() const { return QStringLiteral("/api/v1/vaults/%1/objects/restore").arg(v.vault_id); }

    // The pointer leads into the state's current entries and is good just until a call replaces
    // them, so look the entry up again after a browse or a change. An id that is not listed gives
    // null.
    static const vault::VaultEntry *entry_of(const AgentVaultState &state, const QString &object_id)
    {
        for (const vault::VaultEntry &entry : state.browser.entries) {
            if (entry.object_id == object_id)
                return &entry;
        }
        return nullptr;
    }

    // Despite its name this also deletes at once when `now` is true. The flag is sent in both
    // cases, so the default for a missing delete_now is not what is tested here.
    QJsonObject trash(VaultAgent &a, std::initializer_list<QString> ids, bool now = false)
    {
        return a.call(QStringLiteral("vault.deleteEntries"),
                      QJsonObject{{QStringLiteral("object_ids"), ids_of(ids)}, {QStringLiteral("delete_now"), now}});
    }

    // Starts a deletion without waiting for it, and leaves delete_now out so that the agent's
    // default applies. The shared optional stays empty until the reply is in, which lets a test
    // change state in between.
    std::shared_ptr<std::optional<QJsonObject>> trash_started(VaultAgent &a, const QString &object_id)
    {
        return a.start(QStringLiteral("vault.deleteEntries"),
                       QJsonObject{{QStringLiteral("object_ids"), ids_of({object_id})}});
    }

    // Must be queued before the call it should catch. The service still carries the request out
    // and holds back just the answer: later checks find a held deletion and a held restore done.
    // The test has to call release_held() to let the agent go on.
    void hold_next(const QString &path)
    {
        DevFault held;
        held.hold_reply = true;
        host.service().queue_fault(path, held);
    }

    // The count is the total recorded for the path since the log was last cleared, not the number
    // of new requests. After one failed deletion, for example, the next one is awaited with 2.
    bool arrived(const QString &path, int count)
    {
        return vf::test_support::wait_until([&] { return host.service().requests_to(path).size() >= count; },
                                            30000);
    }

    QString archive_id;
    QString notes_id;
};

TEST_F(AgentVaultChangesTest, MovedEntriesAreSealedForTheirNewFolderWhichListsThemByName)
{
    auto a = agent(QStringLiteral("move"));
    ASSERT_TRUE(open(*a));
    // The sealed form has to be copied before the move, because the service's record is replaced
    // by it and there would be nothing left to compare.
    const QJsonObject taxes_before = stored(taxes_folder.object_id);
    const QJsonObject report_before = stored(report.object_id);
    host.service().clear_requests();
    a->internal_methods.clear();

    // The blank id between the two real ones must be dropped and the padded parent trimmed. If the
    // blank counted as an item, the move would be refused as naming something not shown.
    const QJsonObject moved = a->call(
        QStringLiteral("vault.moveEntries"),
        QJsonObject{{QStringLiteral("object_ids"), ids_of({report.object_id, QStringLiteral("  "), taxes_folder.object_id})},
                    {QStringLiteral("parent_object_id"), QStringLiteral(" %1 ").arg(archive_id)}});
    ASSERT_TRUE(VaultAgent::ok(moved)) << text(moved).toStdString();
    EXPECT_EQ(vault_testing::names_of(VaultAgent::vault_of(moved)),
              (QStringList{QStringLiteral("Archive"), QStringLiteral("notes.v2.txt")}))
        << "the reply is the browse of the open folder";
    // Two entries moved, yet one replan for the workspace: it belongs to the operation, not to the
    // entry.
    EXPECT_EQ(a->replans, QStringList{a->state().selected_workspace_id});
    EXPECT_EQ(a->internal_methods, QStringList{QStringLiteral("vault.browse")});
    for (const auto &[id, before] : {std::pair{report.object_id, report_before},
                                     std::pair{taxes_folder.object_id, taxes_before}}) {
        const QJsonObject after = stored(id);
        EXPECT_EQ(after.value(QStringLiteral("parent_object_id")).toString(), archive_id);
        // A missing or zero generation counts as 1 before the move adds one, so 0 becomes 2 and 3
        // becomes 4.
        EXPECT_EQ(after.value(QStringLiteral("metadata_generation")).toInt(),
                  std::max(before.value(QStringLiteral("metadata_generation")).toInt(), 1) + 1);
        // The names have not changed, so a different lookup token and different metadata show that
        // both were made afresh for the move instead of just the parent id being rewritten.
        EXPECT_NE(after.value(QStringLiteral("name_lookup_token_b64")), before.value(QStringLiteral("name_lookup_token_b64")));
        EXPECT_NE(after.value(QStringLiteral("encrypted_metadata")), before.value(QStringLiteral("encrypted_metadata")));
    }
    // Both entries travel in one request, so a batch is not split into one call per entry.
    ASSERT_EQ(host.service().requests_to(folders_path()).size(), 1);
    for (const devservice::DevRequest &request : host.service().requests()) {
        // Archive is not moved itself, but its name must stay out of the traffic too, as the
        // destination is named by id.
        for (const char *name : {"report", "Taxes", "Archive"}) {
            EXPECT_FALSE(request.body.contains(name)) << request.path.toStdString();
            EXPECT_FALSE(request.path.contains(QLatin1String(name)));
            EXPECT_FALSE(request.query.contains(QLatin1String(name)));
        }
    }

    // The destination decrypts them under their new parent, the sub-folder came along.
    const QJsonObject inside = a->call(QStringLiteral("vault.browse"), QJsonObject{{QStringLiteral("object_id"), archive_id}});
    ASSERT_TRUE(VaultAgent::ok(inside)) << text(inside).toStdString();
    EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    for (const vault::VaultEntry &entry : a->state().browser.entries)
        EXPECT_TRUE(entry.metadata_decrypted) << entry.name.toStdString();
    const QJsonObject search = a->call(QStringLiteral("vault.search"), QJsonObject{{QStringLiteral("query"), QStringLiteral("repo")}});
    ASSERT_TRUE(VaultAgent::ok(search));
    EXPECT_EQ(names_of_entries(a->state()), QStringList{QStringLiteral("report.pdf")}) << "its search index moved too";
    // The search replaced the state's entries with its hits, so the archive is browsed again to
    // bring its full listing back.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"), QJsonObject{{QStringLiteral("object_id"), archive_id}})));

    // A folder into its own sub-folder: the service sees the tree and refuses; nothing moves.
    QString receipts_id;
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}})));
    ASSERT_EQ(a->state().browser.entries.size(), 1u);
    // The id is taken from the listing because the seeding left no handle for this sub-folder; the
    // size check above makes front() valid.
    receipts_id = a->state().browser.entries.front().object_id;
    // Back to the archive, since a move accepts just entries that are currently shown and Taxes is
    // listed here, not inside itself.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"), QJsonObject{{QStringLiteral("object_id"), archive_id}})));
    const QJsonObject cycle = a->call(QStringLiteral("vault.moveEntries"),
                                      QJsonObject{{QStringLiteral("object_ids"), ids_of({taxes_folder.object_id})},
                                                  {QStringLiteral("parent_object_id"), receipts_id}});
    EXPECT_FALSE(VaultAgent::ok(cycle));
    // This is the text for a move the service turned down; the agent's own refusals, made before
    // sending, have other texts.
    EXPECT_EQ(text(cycle), QStringLiteral("Could not move Vault object."));
    EXPECT_EQ(stored(taxes_folder.object_id).value(QStringLiteral("parent_object_id")).toString(), archive_id);
    // A failed move has to release the busy flag, or later changes would be turned away.
    EXPECT_FALSE(a->state().action_busy);
}

TEST_F(AgentVaultChangesTest, MoveRefusalsStopAtTheFirstOffenderAndSendNothing)
{
    auto a = agent(QStringLiteral("move-refusals"));
    const QJsonObject locked_params{{QStringLiteral("object_ids"), ids_of({report.object_id})},
                                    {QStringLiteral("parent_object_id"), archive_id}};
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    // Tried while a workspace is selected but its keys are closed. It has to come before open(),
    // which unlocks this same agent.
    EXPECT_EQ(text(a->call(QStringLiteral("vault.moveEntries"), locked_params)),
              QStringLiteral("Unlock key material before moving items."));
    ASSERT_TRUE(open(*a));
    // Puts one entry in the trash on purpose, so that the cases below have a listed entry that may
    // not be moved.
    ASSERT_TRUE(VaultAgent::ok(trash(*a, {notes_id})));
    ASSERT_TRUE(entry_of(a->state(), notes_id) && entry_of(a->state(), notes_id)->is_pending_delete);

    struct Case
    {
        const char *label;
        QJsonArray ids;
        QString parent;
        const char *error;
    };
    // Ids are checked in order and the first bad one picks the text: an unshown id before a
    // pending one gives "Select Vault items", while report followed by the pending notes gives
    // "Restore selected items". The number of ids chooses between singular and plural wording. An
    // empty parent stands for the root, where report and Archive already are. One bad entry
    // refuses the whole batch, even if the other could move.
    const Case cases[] = {
        {"no ids", {}, archive_id, "Select Vault items to move."},
        {"only blanks", ids_of({QStringLiteral(""), QStringLiteral("  ")}), archive_id, "Select Vault items to move."},
        {"not shown, then pending", ids_of({QStringLiteral("not-shown"), notes_id}), archive_id,
         "Select Vault items to move."},
        {"pending", ids_of({report.object_id, notes_id}), archive_id, "Restore selected items before moving them."},
        {"one into its own folder", ids_of({report.object_id}), QString(), "That item is already in this folder."},
        {"two into their own folder", ids_of({report.object_id, archive_id}), QString(),
         "One or more selected items cannot move here."},
        {"a folder into itself", ids_of({archive_id}), archive_id, "That item is already in this folder."},
        {"several, one into itself", ids_of({report.object_id, archive_id}), archive_id,
         "One or more selected items cannot move here."},
    };
    host.service().clear_requests();
    for (const Case &c : cases) {
        const QJsonObject refused = a->call(QStringLiteral("vault.moveEntries"),
                                            QJsonObject{{QStringLiteral("object_ids"), c.ids},
                                                        {QStringLiteral("parent_object_id"), c.parent}});
        EXPECT_FALSE(VaultAgent::ok(refused)) << c.label;
        EXPECT_EQ(text(refused), QString::fromLatin1(c.error)) << c.label;
    }

    // One of two entries whose metadata no longer opens: the decryption's text, nothing moved.
    ASSERT_TRUE(host.service().vault_tamper(v.vault_id, taxes_folder.object_id, QStringLiteral("metadata")));
    // The agent still holds the listing from before the damage, so it has to browse again to
    // receive the altered metadata.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    host.service().clear_requests();
    const QJsonObject tampered = a->call(
        QStringLiteral("vault.moveEntries"),
        QJsonObject{{QStringLiteral("object_ids"), ids_of({report.object_id, taxes_folder.object_id})},
                    {QStringLiteral("parent_object_id"), archive_id}});
    EXPECT_FALSE(VaultAgent::ok(tampered));
    EXPECT_FALSE(text(tampered).isEmpty());
    // This general sentence would mean that the more telling reason from the decryption had been
    // lost on the way.
    EXPECT_NE(text(tampered), QStringLiteral("Could not move Vault item."));
    EXPECT_TRUE(host.service().requests_to(folders_path()).isEmpty());
    // Report is intact and comes first in the batch, yet it stays in the root. Both entries have
    // to be resealed before the request goes out, so a failure on the second leaves no half-done
    // move.
    EXPECT_EQ(stored(report.object_id).value(QStringLiteral("parent_object_id")).toString(), v.root_object_id);
    // Covers the whole test, including the trash deletion near its start: neither that nor the
    // refused moves asked for a replan.
    EXPECT_TRUE(a->replans.isEmpty());
}

TEST_F(AgentVaultChangesTest, TheTrashKeepsEntriesForTheGracePeriodUntilRestoredOrDeletedNow)
{
    // The service reads its time through this shared value, so the test can jump past the grace
    // period without waiting. The lambda holds its own reference, which keeps the value alive as
    // long as the service may ask for it.
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
    host.service().set_clock([now] { return now->load(); });
    auto a = agent(QStringLiteral("trash"));
    ASSERT_TRUE(open(*a));
    host.service().clear_requests();

    // The id is padded here and appears bare in the request checked below, so the agent trims it
    // before matching and sending.
    const QJsonObject trashed = trash(*a, {QStringLiteral(" %1 ").arg(report.object_id)});
    ASSERT_TRUE(VaultAgent::ok(trashed)) << text(trashed).toStdString();
    const vault::VaultEntry *pending = entry_of(a->state(), report.object_id);
    ASSERT_NE(pending, nullptr) << "the reply's browse still lists it, pending";
    EXPECT_TRUE(pending->is_pending_delete);
    // Thirty days are 2,592,000 seconds, so with the clock at 1,800,000,000 the entry is due at
    // 1,802,592,000.
    EXPECT_EQ(stored(report.object_id).value(QStringLiteral("fully_deleted_at_epoch")).toInteger(),
              now->load() + 30 * 24 * 3600);
    const QJsonObject sent = QJsonDocument::fromJson(host.service().requests_to(objects_path()).front().body).object();
    // Compares the whole body, so an added field fails as well. A single id is sent twice, as
    // object_id and as a list of one.
    EXPECT_EQ(sent, (QJsonObject{{QStringLiteral("object_id"), report.object_id},
                                 {QStringLiteral("object_ids"), ids_of({report.object_id})},
                                 {QStringLiteral("delete_now"), false}}));

    struct Case
    {
        const char *method;
        QJsonArray ids;
        const char *error;
    };
    // Report is pending and notes is not, so the same pair fails in both directions: report stops
    // the deletion and notes stops the restore. A valid id beside an unshown one does not help,
    // and two ids switch the text to the plural.
    const Case cases[] = {
        {"vault.deleteEntries", {}, "Select Vault items to delete."},
        {"vault.deleteEntries", ids_of({QStringLiteral("  ")}), "Select Vault items to delete."},
        {"vault.deleteEntries", ids_of({notes_id, QStringLiteral("not-shown")}), "Select Vault items to delete."},
        {"vault.deleteEntries", ids_of({report.object_id}), "Restore this item before deleting it again."},
        {"vault.deleteEntries", ids_of({report.object_id, notes_id}), "Restore selected items before deleting them again."},
        {"vault.restoreEntries", ids_of({QStringLiteral(" ")}), "Select Vault items to restore."},
        {"vault.restoreEntries", ids_of({QStringLiteral("not-shown")}), "Select Vault items to restore."},
        {"vault.restoreEntries", ids_of({notes_id}), "This item is not pending delete."},
        {"vault.restoreEntries", ids_of({report.object_id, notes_id}), "Only pending-delete items can be restored."},
    };
    host.service().clear_requests();
    for (const Case &c : cases) {
        const QJsonObject refused = a->call(QString::fromLatin1(c.method), QJsonObject{{QStringLiteral("object_ids"), c.ids}});
        EXPECT_FALSE(VaultAgent::ok(refused)) << c.error;
        EXPECT_EQ(text(refused), QString::fromLatin1(c.error));
    }
    // These refusals are decided from the listing the agent already has, so not even a lookup may
    // reach the service.
    EXPECT_TRUE(host.service().requests().isEmpty());

    const QJsonObject restored = a->call(QStringLiteral("vault.restoreEntries"),
                                         QJsonObject{{QStringLiteral("object_ids"), ids_of({report.object_id})}});
    ASSERT_TRUE(VaultAgent::ok(restored)) << text(restored).toStdString();
    ASSERT_NE(entry_of(a->state(), report.object_id), nullptr);
    EXPECT_FALSE(entry_of(a->state(), report.object_id)->is_pending_delete);
    EXPECT_FALSE(stored(report.object_id).value(QStringLiteral("is_pending_delete")).toBool());

    // Trashed again and left: once the grace period is over the service has removed it.
    ASSERT_TRUE(VaultAgent::ok(trash(*a, {report.object_id})));
    *now += 30 * 24 * 3600 + 1;
    ada.cookie = host.service().open_session(ada.username); // the old session ran out meanwhile
    // The clock moved on by 2,592,001 seconds, one more than the grace period counted from the
    // deletion just above, so the service has the entry due for removal.
    const QJsonObject later = a->call(QStringLiteral("vault.browse"));
    ASSERT_TRUE(VaultAgent::ok(later)) << text(later).toStdString();
    EXPECT_EQ(entry_of(a->state(), report.object_id), nullptr);

    // "Delete now" of a folder answers at once; the reload that follows no longer lists it.
    host.service().clear_requests();
    const QJsonObject gone = trash(*a, {taxes_folder.object_id}, true);
    ASSERT_TRUE(VaultAgent::ok(gone)) << text(gone).toStdString();
    // The reply does not wait for the new listing, so the entry may still be in the state for a
    // moment. The wait looks it up afresh on each try, as the entries are replaced underneath.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !entry_of(a->state(), taxes_folder.object_id); }, 30000));
    EXPECT_TRUE(stored(taxes_folder.object_id).isEmpty());
    // The log was cleared just before the deletion, so the first request to this path is the one
    // to look at.
    const QJsonObject body = QJsonDocument::fromJson(host.service().requests_to(objects_path()).front().body).object();
    EXPECT_TRUE(body.value(QStringLiteral("delete_now")).toBool());
    // A pending entry is accepted by "Delete now": it empties the trash.
    ASSERT_TRUE(VaultAgent::ok(trash(*a, {notes_id})));
    ASSERT_TRUE(VaultAgent::ok(trash(*a, {notes_id}, true)));
    EXPECT_TRUE(stored(notes_id).isEmpty());
    // Lets the reload started by the last deletion finish before the test ends.
    EXPECT_TRUE(a->settle());
}

TEST_F(AgentVaultChangesTest, DeleteNowReservesTheSyncedFolderAndEndsItsReservationExactlyOnce)
{
    auto a = agent(QStringLiteral("delete-now"));
    auto bridge = std::make_shared<RecordingBridge>();
    a->immediate_delete_bridge = bridge;
    int refreshes = 0;
    // Counts window reloads, which are expected after a completed immediate deletion and not after
    // a refused, failed or signed-out one.
    a->presentation_refresh = [&refreshes] { ++refreshes; };
    ASSERT_TRUE(open(*a));
    host.service().clear_requests();

    // Refused preparations and activations: their reason, nothing sent, nothing to release.
    struct Refusal
    {
        bool prepare_ok;
        const char *prepare_reason;
        bool activate_ok;
        const char *activate_reason;
        const char *error;
    };
    // A blank or empty reason from the bridge is replaced by the general sentence, while a real
    // one is shown as it is. The first two rows stop at the preparation, and the last two get as
    // far as the activation.
    const Refusal refusals[] = {
        {false, "  ", true, "", "Could not safely prepare the local Vault Sync deletion."},
        {false, "Another local deletion is being prepared.", true, "", "Another local deletion is being prepared."},
        {true, "", false, "", "Could not safely prepare the local Vault Sync deletion."},
        {true, "", false, "The folder is busy.", "The folder is busy."},
    };
    for (const Refusal &r : refusals) {
        bridge->prepare_ok = r.prepare_ok;
        bridge->prepare_reason = QString::fromLatin1(r.prepare_reason);
        bridge->activate_ok = r.activate_ok;
        bridge->activate_reason = QString::fromLatin1(r.activate_reason);
        const QJsonObject refused = trash(*a, {report.object_id}, true);
        EXPECT_FALSE(VaultAgent::ok(refused)) << r.error;
        EXPECT_EQ(text(refused), QString::fromLatin1(r.error));
        // Checked in each round, because a flag left set would make the next row fail for the
        // wrong reason.
        EXPECT_FALSE(a->state().action_busy);
    }
    // Just the two rows whose preparation succeeded try to activate. A failed activation leaves
    // nothing held, so there is nothing to abandon either.
    EXPECT_EQ(bridge->activations, 2);
    EXPECT_EQ(bridge->abandons, 0);
    EXPECT_TRUE(bridge->commits.isEmpty());
    EXPECT_TRUE(host.service().requests().isEmpty());
    bridge->prepare_ok = true;
    // The last row's activate_reason may stay as it is, since the bridge writes it just when an
    // activation fails.
    bridge->activate_ok = true;

    // The service fails: abandoned once, the client's sentence shown.
    DevFault broken;
    broken.status = 500;
    // The fault is queued for one request, so the deletions that follow reach a working service
    // again.
    host.service().queue_fault(objects_path(), broken);
    const QJsonObject failed = trash(*a, {report.object_id}, true);
    EXPECT_FALSE(VaultAgent::ok(failed));
    EXPECT_EQ(text(failed), QStringLiteral("Could not delete Vault object."));
    // By now the reservation was activated, so unlike in the rows above it has to be given back
    // when the service fails.
    EXPECT_EQ(bridge->abandons, 1);
    EXPECT_TRUE(bridge->commits.isEmpty());

    // Signed out while the call was out: abandoned, no text, nothing committed.
    hold_next(objects_path());
    const auto held = a->start(QStringLiteral("vault.deleteEntries"),
                               QJsonObject{{QStringLiteral("object_ids"), ids_of({notes_id})},
                                           {QStringLiteral("delete_now"), true}});
    // The failed deletion was the first request to this path since the log was cleared, so the
    // held one is the second.
    ASSERT_TRUE(arrived(objects_path(), 2));
    // While it runs, a restore and every other change waits.
    a->state().error = QStringLiteral("kept");
    // The busy agent turns the restore away without a message of its own, so the marker text set
    // just before must survive.
    EXPECT_FALSE(VaultAgent::ok(a->call(QStringLiteral("vault.restoreEntries"),
                                        QJsonObject{{QStringLiteral("object_ids"), ids_of({notes_id})}})));
    EXPECT_EQ(a->state().error, QStringLiteral("kept"));
    // Signing out while the service already has the request makes its answer belong to a session
    // that has ended. It must release the reservation and the busy flag without touching the
    // visible error.
    a->session().signed_in = false;
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return held->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**held));
    EXPECT_EQ(a->state().error, QStringLiteral("kept"));
    EXPECT_FALSE(a->state().action_busy);
    // One for the failed deletion and one for this. The reservation is abandoned even though the
    // service did carry the deletion out, because the agent may no longer act on the answer.
    EXPECT_EQ(bridge->abandons, 2);
    EXPECT_TRUE(bridge->commits.isEmpty());
    EXPECT_EQ(refreshes, 0);
    // Refused for want of a session before the reservation matters: the abandon count is still 2
    // when it is checked again below.
    const QJsonObject signed_out = trash(*a, {report.object_id}, true);
    EXPECT_EQ(text(signed_out), QStringLiteral("Sign in required"));
    a->session().signed_in = true;

    // Deleted: committed once with the session's cookie and account, the window reloaded.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    // The browse just before this brings the listing up to date after signing in again, since an
    // entry has to be shown to be deleted.
    const QJsonObject deleted = trash(*a, {report.object_id}, true);
    ASSERT_TRUE(VaultAgent::ok(deleted)) << text(deleted).toStdString();
    EXPECT_EQ(bridge->commits, (QList<QPair<QString, QString>>{{ada.cookie, QStringLiteral("guid-of-account")}}));
    // Unchanged from before, so a committed reservation is not abandoned as well; each one ends in
    // one way or the other.
    EXPECT_EQ(bridge->abandons, 2);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(bridge->prepared_for.last(), QList<QString>{report.object_id});
    EXPECT_TRUE(stored(report.object_id).isEmpty());

    // A restore of an id that a local deletion still holds is refused before anything else.
    const QString taxes = taxes_folder.object_id;
    ASSERT_TRUE(VaultAgent::ok(trash(*a, {taxes})));
    // Enough to block the restore, because the bridge still remembers this workspace from the
    // deletions prepared earlier in the test.
    bridge->reserved = {taxes};
    host.service().clear_requests();
    const QJsonObject waiting = a->call(QStringLiteral("vault.restoreEntries"),
                                        QJsonObject{{QStringLiteral("object_ids"), ids_of({taxes})}});
    EXPECT_EQ(text(waiting), QStringLiteral("Wait for Delete now to finish before restoring this item."));
    // An unshown id would by itself give "Select Vault items to restore." Getting the waiting text
    // instead shows that the bridge is asked before the ids are matched against the listing.
    const QJsonObject waiting_two = a->call(
        QStringLiteral("vault.restoreEntries"),
        QJsonObject{{QStringLiteral("object_ids"), ids_of({QStringLiteral("not-shown"), taxes})}});
    EXPECT_EQ(text(waiting_two), QStringLiteral("Wait for Delete now to finish before restoring selected items."));
    EXPECT_TRUE(host.service().requests().isEmpty());
    bridge->reserved.clear();
    // The same call that was refused now goes through, so the reservation was the one thing in its
    // way.
    EXPECT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.restoreEntries"),
                                       QJsonObject{{QStringLiteral("object_ids"), ids_of({taxes})}})));
    EXPECT_TRUE(stored(notes_id).isEmpty()) << "the late Delete now was carried out by the service";
}

TEST_F(AgentVaultChangesTest, ALateResultLeavesTheNewerStateAndAWorkspaceChangeIsSaid)
{
    // Seeded before the agent opens, so that its workspace is already in the list when the second
    // half of the test looks for it.
    auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second) << seed.last_error().toStdString();
    auto a = agent(QStringLiteral("late"));
    ASSERT_TRUE(open(*a));
    const QString first_workspace = a->state().selected_workspace_id;

    // Reset while a trash deletion is out: its answer changes nothing, and says why itself.
    hold_next(objects_path());
    const auto held = trash_started(*a, report.object_id);
    ASSERT_TRUE(arrived(objects_path(), 1))
        << (held->has_value() ? text(**held).toStdString() + (VaultAgent::ok(**held) ? " ok" : " refused") : "no answer");
    // Resets the state while the answer is still held. The marker set next stands for whatever a
    // newer operation would show, and the late answer must not overwrite it.
    a->runtime().clear_state();
    a->state().error = QStringLiteral("newer");
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return held->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**held));
    EXPECT_EQ(a->state().error, QStringLiteral("newer"));
    // The reply carries two texts: its vault part mirrors the current state, and its result
    // explains what became of this call. The caller learns the reason without the state being
    // disturbed.
    EXPECT_EQ(text(**held), QStringLiteral("newer"));
    EXPECT_EQ((*held)->value(QStringLiteral("result")).toObject().value(QStringLiteral("error")).toString(),
              QStringLiteral("Vault workspace changed while deleting the selected items."));
    EXPECT_FALSE(a->state().action_busy);

    // Another workspace selected while a restore is out: the change stands, the reply says so.
    ASSERT_TRUE(open(*a));
    // The agent ignored the late answer, but the service had carried the deletion out, so a fresh
    // open finds the entry pending. The restore below needs exactly that.
    ASSERT_TRUE(entry_of(a->state(), report.object_id)->is_pending_delete);
    QString other;
    for (const vault::VaultWorkspace &workspace : a->state().workspaces) {
        if (workspace.vault_id == second->vault_id)
            other = workspace.workspace_id;
    }
    ASSERT_FALSE(other.isEmpty());
    hold_next(restore_path());
    const auto restoring = a->start(QStringLiteral("vault.restoreEntries"),
                                    QJsonObject{{QStringLiteral("object_ids"), ids_of({report.object_id})}});
    ASSERT_TRUE(arrived(restore_path(), 1));
    // Written straight into the state instead of through vault.selectWorkspace, so the selection
    // is the one thing that differs when the answer arrives and no reload mixes in.
    a->state().selected_workspace_id = other;
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return restoring->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**restoring));
    // Unlike after the reset, the message does go into the state here.
    EXPECT_EQ(a->state().error, QStringLiteral("Vault workspace changed while restoring the selected items."));
    // The service finished the restore before its answer was released; the error speaks of the
    // changed selection, not of a failed restore.
    EXPECT_FALSE(stored(report.object_id).value(QStringLiteral("is_pending_delete")).toBool());
    a->state().selected_workspace_id = first_workspace;
}

TEST_F(AgentVaultChangesTest, ARaisedGenerationNeedsARefreshAndARevokedGrantReachesTheConfirmation)
{
    auto a = agent(QStringLiteral("generation"));
    ASSERT_TRUE(open(*a));
    // Keeps the request the same for the stale and the refreshed attempt, so the different
    // outcomes come from the generation alone.
    const auto move_report = [&](const QString &to) {
        return a->call(QStringLiteral("vault.moveEntries"),
                       QJsonObject{{QStringLiteral("object_ids"), ids_of({report.object_id})},
                                   {QStringLiteral("parent_object_id"), to}});
    };
    // More than a check: with no other step in between, the move right after it fails until the
    // agent refreshes, so this call leaves the agent behind the service's generation.
    ASSERT_GT(host.service().vault_generation(v.vault_id), 0);
    const QJsonObject stale = move_report(archive_id);
    EXPECT_FALSE(VaultAgent::ok(stale));
    EXPECT_EQ(text(stale), QStringLiteral("Could not move Vault object."));
    EXPECT_EQ(stored(report.object_id).value(QStringLiteral("parent_object_id")).toString(), v.root_object_id);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    // Names the root explicitly, so that report is listed and may be moved whatever folder the
    // refresh left open.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), v.root_object_id}})));
    const QJsonObject moved = move_report(archive_id);
    ASSERT_TRUE(VaultAgent::ok(moved)) << text(moved).toStdString();
    EXPECT_EQ(stored(report.object_id).value(QStringLiteral("parent_object_id")).toString(), archive_id);

    // Access taken back: the refusal goes to the rejection confirmation, nothing changes. Background
    // work held back, so the delete is the one request that can meet the revoked grant.
    a->background_allowed = false;
    // Work that was already under way has to end before access is revoked, or it could collect a
    // rejection of its own.
    ASSERT_TRUE(a->settle());
    ASSERT_TRUE(host.service().vault_revoke(v.vault_id, ada.username));
    // Cleared after the revocation and right before the deletion, so earlier rejections cannot be
    // mistaken for this one.
    a->rejections.clear();
    host.service().clear_requests();
    const QJsonObject revoked = a->call(QStringLiteral("vault.deleteEntries"),
                                        QJsonObject{{QStringLiteral("object_ids"), ids_of({notes_id})}});
    EXPECT_FALSE(VaultAgent::ok(revoked));
    // Collected for the failure message alone: an unexpected count of rejections can then be
    // traced to the requests that caused them.
    QStringList sent;
    for (const devservice::DevRequest &request : host.service().requests())
        sent << QString::fromLatin1(request.method) + u' ' + request.path;
    // Compares the whole list, so a second report of the same refusal would fail just like a
    // missing one.
    EXPECT_EQ(a->rejections, QList<int>{403}) << sent.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(stored(notes_id).value(QStringLiteral("is_pending_delete")).toBool());
}

// The refresh's answer came with `loading` cleared while the re-open's browse, and the share-link
// load after it, still ran: a settled agent could then meet a later revoke on its own.
TEST_F(AgentVaultChangesTest, ARefreshedWorkspaceStaysLoadingUntilItsReopenBrowseAndShareLinksAnswer)
{
    auto a = agent(QStringLiteral("reopen"));
    ASSERT_TRUE(open(*a));
    const QString browser = QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id);
    const QString links = QStringLiteral("/api/v1/vaults/%1/share-links").arg(v.vault_id);
    // Opening the vault has already used these paths and the log is not cleared, so the checks
    // below count on from the numbers taken here.
    const qsizetype links_before = host.service().requests_to(links).size();
    hold_next(browser);
    const qsizetype browses = host.service().requests_to(browser).size();
    // The refresh must answer although the browse it starts is held, which shows that the browse
    // is not part of the reply.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(arrived(browser, int(browses) + 1));
    // Valid to check just while the browse is held: its request has arrived and its answer cannot
    // have.
    EXPECT_TRUE(a->state().loading);
    host.service().release_held();
    ASSERT_TRUE(a->settle());
    // One more load than before, and already counted when settle() returns, so settling covers the
    // links that are fetched after the browse.
    EXPECT_EQ(host.service().requests_to(links).size(), links_before + 1);
    EXPECT_FALSE(a->state().share_links_loading);
}

TEST_F(AgentVaultChangesTest, AGranteeWithoutWriteAccessIsRefusedBeforeAnythingIsSent)
{
    vault_testing::SeedAccount cleo = seed.account(QStringLiteral("cleo"));
    auto shared = seed.shared_folder(ada, v, cleo, QStringLiteral("Shared plans"), false, {QStringLiteral("Plan A")});
    ASSERT_TRUE(shared) << seed.last_error().toStdString();
    // Built directly, because this agent needs another account together with a secret store and a
    // database file of its own.
    auto c = std::make_unique<VaultAgent>(host, seed, cleo, std::make_shared<vorlen::test::InMemorySecureStore>(),
                                          dir.filePath(QStringLiteral("cleo.sqlite")));
    ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(c->settle());
    // Looks for the shared folder by type, as the account may list other workspaces and the
    // read-only rule is to be met in this one.
    for (const vault::VaultWorkspace &workspace : c->state().workspaces) {
        if (workspace.workspace_type == QLatin1String("shared_folder") && c->state().selected_workspace_id != workspace.workspace_id) {
            ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.selectWorkspace"),
                                               QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}})));
            ASSERT_TRUE(c->settle());
        }
    }
    ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.unlock"), QJsonObject{{QStringLiteral("secret"), cleo.password}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return c->state().browser_loaded; }, 30000));
    // Background requests after the unlock must be over before the log is cleared, or they would
    // spoil the check that nothing was sent.
    ASSERT_TRUE(c->settle());
    const QString plan = shared->children.front().object_id;
    host.service().clear_requests();
    // Several of these calls would fail for other reasons too: the plan is not pending, for
    // instance, so a restore would normally say so. Getting the read-only text for each shows that
    // write access is checked before the parameters and the entries.
    for (const auto &[method, params] : {
             std::pair{QStringLiteral("vault.createFolder"), QJsonObject{{QStringLiteral("folder_name"), QStringLiteral("New")}}},
             std::pair{QStringLiteral("vault.moveEntries"), QJsonObject{{QStringLiteral("object_ids"), ids_of({plan})}}},
             std::pair{QStringLiteral("vault.deleteEntries"), QJsonObject{{QStringLiteral("object_ids"), ids_of({plan})}}},
             std::pair{QStringLiteral("vault.restoreEntries"), QJsonObject{{QStringLiteral("object_ids"), ids_of({plan})}}},
             std::pair{QStringLiteral("vault.createShareLink"), QJsonObject{{QStringLiteral("object_id"), plan}}},
         }) {
        const QJsonObject refused = c->call(method, params);
        EXPECT_FALSE(VaultAgent::ok(refused)) << method.toStdString();
        EXPECT_EQ(text(refused), QStringLiteral("This Vault workspace is read-only.")) << method.toStdString();
    }
    EXPECT_TRUE(host.service().requests().isEmpty());
}

} // namespace vorlen::desktop::agent_detail::agent_vault_changes_test
