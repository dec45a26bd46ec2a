// The vault side panels: private search, move destinations, sender notes, settings, intakes,
// activity paging, deletion preparation and the verification export, against the devservice.
#include "../agent_vault_test_support.h"

#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_verification_export_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"

#include <QJsonDocument>

namespace vorlen::desktop::agent_detail::agent_vault_panels_test {

using devservice::DevFault;
using vault_testing::SeedAccount;
using vault_testing::VaultAgent;
using vault_testing::names_of_entries;

// Reads one string out of the vault part of a reply. A field that is missing or not a string comes
// back empty, so an isEmpty() check here can't tell an absent field from an empty one.
QString text(const QJsonObject &response, const char *field)
{
    return VaultAgent::vault_of(response).value(QLatin1String(field)).toString();
}

// Fixture for the panel tests. The host, the seed, ada's vault v and its folder and file come from
// the base class. Tests use call() when they need the finished reply and start() when something
// else must happen while the request is out; the handle from start() is polled with has_value().
class AgentVaultPanelsTest : public vault_testing::SeededVaultTest
{
protected:
    // The name becomes the agent's own database file, so two agents in one test need different
    // names. The account is taken by reference and must outlive the agent: the deletion test
    // changes the account's cookie after construction and expects the agent to notice.
    std::unique_ptr<VaultAgent> agent_of(SeedAccount &account, const QString &name)
    {
        return std::make_unique<VaultAgent>(host, seed, account, secrets,
                                            dir.filePath(name + QStringLiteral(".sqlite")));
    }

    // Listed, the workspace of `vault_id` selected, unlocked with `account`'s password and its
    // root listed.
    bool open(VaultAgent &a, const SeedAccount &account, const QString &vault_id = QString())
    {
        // Settling after the refresh lets its follow-up work finish before the workspace list is
        // searched.
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.refreshWorkspaces"))) || !a.settle())
            return false;
        // With an empty vault_id the selection left by the refresh stands, which is enough for an
        // account with one vault.
        if (!vault_id.isEmpty()) {
            QString wanted;
            // The seed knows vault ids, while vault.selectWorkspace takes a workspace id, so the
            // listing is used to translate one into the other.
            for (const vault::VaultWorkspace &workspace : a.state().workspaces) {
                if (workspace.vault_id == vault_id)
                    wanted = workspace.workspace_id;
            }
            // The conditions stop at the first failure: an unknown vault gives false here without
            // a selection being sent.
            if (wanted.isEmpty()
                || !VaultAgent::ok(a.call(QStringLiteral("vault.selectWorkspace"),
                                          QJsonObject{{QStringLiteral("workspace_id"), wanted}}))
                || !a.settle())
                return false;
        }
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(account))))
            return false;
        // The unlock reply can come before the first listing is in, so browser_loaded is awaited
        // separately. The closing browse carries no object_id and leaves the root as the current
        // folder, which the search test relies on when it checks where a search came from.
        return vf::test_support::wait_until([&] { return a.state().browser_loaded; }, 30000)
               && a.settle() && VaultAgent::ok(a.call(QStringLiteral("vault.browse")));
    }

    // The next reply to the path waits for release_held(), so a test acts while it is out; the
    // requests to the path so far, for waiting on the held one's arrival.
    int hold_next(const QString &path)
    {
        // Call this before starting the request to be held. The count returned leaves that request
        // out: with 3 requests so far it returns 3, and the test then waits with arrived(path, 4).
        // Taken after start(), the count might already include the request and the wait would run
        // out.
        DevFault held;
        held.hold_reply = true;
        host.service().queue_fault(path, held);
        return static_cast<int>(host.service().requests_to(path).size());
    }

    // Queues one fault for the next request to the path. The status need not be an error: the logo
    // test passes 200 with a body of its own to replace the settings answer.
    void fault_once(const QString &path, int status, const QByteArray &body = QByteArray())
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // The count runs from the last clear_requests(), so clearing between hold_next() and this wait
    // would make the expected number unreachable. More requests than expected also satisfy it.
    bool arrived(const QString &path, int count)
    {
        return vf::test_support::wait_until(
            [&] { return host.service().requests_to(path).size() >= count; }, 30000);
    }

    // The tail is appended as it stands, so a tail such as "objects/" can be extended by the
    // caller with an object id and a further segment.
    QString vault_path(const QString &vault_id, const char *tail) const
    {
        return QStringLiteral("/api/v1/vaults/%1/%2").arg(vault_id, QLatin1String(tail));
    }

    static QJsonObject search(const QString &query) { return {{QStringLiteral("query"), query}}; }
};

// Follows one agent through a search from the root, searches inside a folder, a search overtaken
// by a browse, and a search while locked. The order matters, because the later parts check which
// folder the earlier ones left behind.
TEST_F(AgentVaultPanelsTest, SearchShowsDecryptedMatchesSendsOnlyTokensAndReturnsToItsFolder)
{
    // A second match placed one level below the root, so the first search has to look deeper than
    // the listing on screen.
    ASSERT_TRUE(seed.folder(ada, v, taxes_folder.object_id, QStringLiteral("Reports archive")));
    auto a = agent(QStringLiteral("search"));
    ASSERT_TRUE(open(*a, ada));
    // Drops the requests made while opening, so the scan for the typed word and the count of one
    // below cover the search alone.
    host.service().clear_requests();

    // "repo" is still being typed: the file and the nested folder both match.
    QJsonObject response = a->call(QStringLiteral("vault.search"), search(QStringLiteral("  Repo ")));
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "error").toStdString();
    // The typed term has spaces around it and a capital letter, yet it matches both names:
    // trimming and case folding happen before matching.
    EXPECT_EQ(vault_testing::names_of(VaultAgent::vault_of(response)),
              (QStringList{QStringLiteral("Reports archive"), QStringLiteral("report.pdf")}));
    EXPECT_TRUE(a->state().search_active);
    // The query kept for display is trimmed but keeps its capital, unlike the form used for
    // matching.
    EXPECT_EQ(a->state().search_query, QStringLiteral("Repo"));
    // The folder shown when the search began is remembered, so that clearing the term can go back
    // to it.
    EXPECT_EQ(a->state().search_previous_object_id, v.root_object_id);
    // The names are encrypted, so the typed word must not appear in readable form in a body or a
    // query string. Both sides are lowercased, or "Repo" would slip past a search for "repo".
    for (const devservice::DevRequest &request : host.service().requests()) {
        EXPECT_FALSE(request.body.toLower().contains("repo")) << request.path.toStdString();
        EXPECT_FALSE(request.query.toLower().contains(QStringLiteral("repo")));
    }
    ASSERT_EQ(host.service().requests_to(vault_path(v.vault_id, "search")).size(), 1);

    // Into a folder, a search there, a refined search, then an empty term: back to the folder
    // the first search started from.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}})));
    EXPECT_FALSE(a->state().search_active) << "a browse leaves search mode";
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.search"), search(QStringLiteral("rec")))));
    // This search starts while "rec" is already showing results. It must not record the result
    // view as the place to return to, so the remembered folder stays Taxes.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.search"), search(QStringLiteral("receipts")))));
    EXPECT_EQ(names_of_entries(a->state()), QStringList{QStringLiteral("Receipts 2025")});
    EXPECT_EQ(a->state().search_previous_object_id, taxes_folder.object_id);
    // A term of spaces trims to nothing, which ends the search and lists the remembered folder
    // again instead of matching every name.
    response = a->call(QStringLiteral("vault.search"), search(QStringLiteral("   ")));
    ASSERT_TRUE(VaultAgent::ok(response));
    EXPECT_FALSE(a->state().search_active);
    EXPECT_EQ(a->state().current_object_id, taxes_folder.object_id);
    EXPECT_EQ(names_of_entries(a->state()),
              (QStringList{QStringLiteral("Receipts 2025"), QStringLiteral("Reports archive")}));

    // A search and a browse back to back: only the later is applied.
    const int searched = hold_next(vault_path(v.vault_id, "search"));
    const auto held = a->start(QStringLiteral("vault.search"), search(QStringLiteral("report")));
    // The search must have reached the service before the browse starts. Otherwise the browse
    // could be the older of the two and the test would prove nothing.
    ASSERT_TRUE(arrived(vault_path(v.vault_id, "search"), searched + 1));
    const QJsonObject browse = a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), v.root_object_id}});
    ASSERT_TRUE(VaultAgent::ok(browse));
    // Released after the browse has finished, so the search answer comes in last and would replace
    // the folder listing if replies were applied in order of arrival.
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return held->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**held));
    EXPECT_FALSE(a->state().search_active);
    EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    // The overtaken search must not leave the busy flag set either, or the panel would appear to
    // load forever.
    EXPECT_FALSE(a->state().loading);

    // Locked: refused before any request.
    a->state().unlocked = false;
    // Cleared so that an empty request list afterwards shows the refusal came from the agent
    // itself.
    host.service().clear_requests();
    response = a->call(QStringLiteral("vault.search"), search(QStringLiteral("report")));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Unlock key material before searching."));
    EXPECT_TRUE(host.service().requests().isEmpty());
}

// A grantee sees one folder of somebody else's vault. The owner's vault also holds report.pdf,
// which matches the same term, so a search that ignored the grant would return two names.
TEST_F(AgentVaultPanelsTest, SharedFolderGranteeSearchStaysInsideTheGrant)
{
    SeedAccount bea = seed.account(QStringLiteral("bea"));
    ASSERT_TRUE(seed.first_personal_vault(bea, QStringLiteral("Bea home")));
    auto shared = seed.shared_folder(ada, v, bea, QStringLiteral("Shared plans"), false,
                                     {QStringLiteral("Plan report")});
    ASSERT_TRUE(shared) << seed.last_error().toStdString();
    auto b = agent_of(bea, QStringLiteral("grantee"));
    ASSERT_TRUE(VaultAgent::ok(b->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(b->settle());
    QString shared_workspace;
    // The grantee has a personal workspace as well, so the shared one is found by its scope flag
    // and not by its position in the list.
    for (const vault::VaultWorkspace &workspace : b->state().workspaces) {
        if (workspace.is_shared_scope)
            shared_workspace = workspace.workspace_id;
    }
    ASSERT_FALSE(shared_workspace.isEmpty());
    ASSERT_TRUE(VaultAgent::ok(b->call(QStringLiteral("vault.selectWorkspace"),
                                       QJsonObject{{QStringLiteral("workspace_id"), shared_workspace}})));
    ASSERT_TRUE(b->settle());
    ASSERT_TRUE(VaultAgent::ok(b->call(QStringLiteral("vault.unlock"),
                                       QJsonObject{{QStringLiteral("secret"), bea.password}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return b->state().browser_loaded; }, 30000));
    ASSERT_TRUE(b->settle());
    // Everything sent while listing and unlocking is dropped here, which leaves the search request
    // as the one to inspect.
    host.service().clear_requests();
    const QJsonObject response = b->call(QStringLiteral("vault.search"), search(QStringLiteral("report")));
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "error").toStdString();
    EXPECT_EQ(names_of_entries(b->state()), QStringList{QStringLiteral("Plan report")})
        << "the owner's report.pdf lies outside the grant";
    // The search goes to the owner's vault, not to one of the grantee's, so the path alone doesn't
    // narrow it.
    const QList<devservice::DevRequest> sent = host.service().requests_to(vault_path(v.vault_id, "search"));
    ASSERT_EQ(sent.size(), 1);
    const QJsonArray scopes = QJsonDocument::fromJson(sent.front().body)
                                  .object()
                                  .value(QStringLiteral("scope_object_ids"))
                                  .toArray();
    // The scope list in the body does the narrowing. Comparing the whole array also catches an
    // extra id, such as the owner's root, and a missing list, which would read as an empty array.
    EXPECT_EQ(scopes, (QJsonArray{shared->folder.object_id}));
}

// Choosing a move destination lists folders beside the main browser. The test checks that it works
// while a browse is out, reports through its own result fields, and leaves the shown listing and
// the shared error text alone.
TEST_F(AgentVaultPanelsTest, MoveDestinationListsBesideAHeldBrowseWithoutTouchingIt)
{
    auto a = agent(QStringLiteral("move"));
    ASSERT_TRUE(open(*a, ada));
    const int before_browse = hold_next(vault_path(v.vault_id, "browser"));
    const auto browse = a->start(QStringLiteral("vault.browse"),
                                 QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}});
    ASSERT_TRUE(arrived(vault_path(v.vault_id, "browser"), before_browse + 1));
    // A marker, set after the browse has started so that the start of the browse can't wipe it. If
    // the destination call wrote to or cleared the shared error, the marker would be gone.
    a->state().error = QStringLiteral("kept");
    const QJsonObject picked = a->call(QStringLiteral("vault.browseMoveDestination"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}});
    // The answer to this method is read from "result", not from the vault state as elsewhere,
    // because the picker's listing is not part of what the main browser shows.
    const QJsonObject result = picked.value(QStringLiteral("result")).toObject();
    ASSERT_TRUE(result.value(QStringLiteral("ok")).toBool())
        << result.value(QStringLiteral("move_destination_error")).toString().toStdString();
    QStringList listed;
    for (const QJsonValue &entry : result.value(QStringLiteral("move_destination_browser"))
                                       .toObject()
                                       .value(QStringLiteral("entries"))
                                       .toArray())
        listed.append(entry.toObject().value(QStringLiteral("name")).toString());
    EXPECT_EQ(listed, QStringList{QStringLiteral("Receipts 2025")});
    // The agent sends its vault requests one after another, so the held browse may have come
    // back before the destination's answer; only while it is still out does the shown listing
    // prove that the destination left it alone.
    if (a->state().loading) {
        EXPECT_EQ(a->state().error, QStringLiteral("kept"));
        EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    }
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return browse->has_value(); }, 30000));
    EXPECT_TRUE(VaultAgent::ok(**browse)) << "not made stale";
    // The held browse still takes effect after the destination call, so the two don't count as
    // newer and older versions of the same request.
    EXPECT_EQ(a->state().current_object_id, taxes_folder.object_id);
    // Set again because the browse has completed since and may have touched the error. The
    // failures below must leave this second marker in place.
    a->state().error = QStringLiteral("kept");

    // A selection while it runs; then a folder that is gone, which is not retried at the root.
    const int before_moving = hold_next(vault_path(v.vault_id, "browser"));
    const auto moving = a->start(QStringLiteral("vault.browseMoveDestination"));
    ASSERT_TRUE(arrived(vault_path(v.vault_id, "browser"), before_moving + 1));
    // Raises the selection counter by hand, which has the effect of a workspace selection without
    // its listing and requests. The running call compares the counter with the value it started
    // from and gives up when they differ.
    ++*a->runtime().workspace_runtime_references().workspace_selection_generation;
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return moving->has_value(); }, 30000));
    const QJsonObject changed = (*moving)->value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(changed.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(changed.value(QStringLiteral("move_destination_error")).toString(),
              QStringLiteral("Vault workspace changed while choosing a move destination."));
    // The key must be absent altogether: a listing from the workspace left behind would offer
    // folders that don't belong to the new one.
    EXPECT_FALSE(changed.contains(QStringLiteral("move_destination_browser")));

    // Cleared so that the count of browser requests below shows whether a second attempt followed
    // the failure.
    host.service().clear_requests();
    const QJsonObject gone = a->call(QStringLiteral("vault.browseMoveDestination"),
                                     QJsonObject{{QStringLiteral("object_id"),
                                                  QStringLiteral("00000000-0000-4000-8000-000000000000")}});
    const QJsonObject gone_result = gone.value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(gone_result.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(gone_result.value(QStringLiteral("move_destination_error")).toString(),
              QStringLiteral("Could not browse Vault."));
    EXPECT_EQ(host.service().requests_to(vault_path(v.vault_id, "browser")).size(), 1) << "no retry";
    // Neither the changed workspace nor the missing folder wrote to the shared error; both were
    // reported in move_destination_error.
    EXPECT_EQ(a->state().error, QStringLiteral("kept"));

    a->state().unlocked = false;
    const QJsonObject locked = a->call(QStringLiteral("vault.browseMoveDestination"));
    EXPECT_EQ(locked.value(QStringLiteral("result")).toObject().value(QStringLiteral("move_destination_error")).toString(),
              QStringLiteral("Unlock key material before choosing a move destination."));
}

// Loads the notes senders attach to uploads in an intake vault. The note and the id of its file
// travel together: the id tells the panel which file the text belongs to, so a failed load must
// leave both empty.
TEST_F(AgentVaultPanelsTest, SenderNotesOpenOnlyForTheLatestRequestAndAnUntamperedNote)
{
    SeedAccount owner = seed.account(QStringLiteral("ines"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Ines home")));
    vault::VaultIntakeSettings settings;
    settings.require_human_verification = false;
    auto intake = seed.intake_vault(owner, QStringLiteral("Drop box"), settings, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*intake);
    // One upload with a note and one without, as the two must give different answers that both
    // count as success.
    auto with_note = seed.intake_upload(token, intake->root_object_id, QStringLiteral("scan.pdf"), "one",
                                        vault::testing::SeedIntakeSender{QStringLiteral("From the office"), {}, {}});
    ASSERT_TRUE(with_note) << seed.last_error().toStdString();
    auto without = seed.intake_upload(token, intake->root_object_id, QStringLiteral("plain.txt"), "two", {});
    ASSERT_TRUE(without) << seed.last_error().toStdString();

    auto a = agent_of(owner, QStringLiteral("note"));
    // The owner has a personal vault too, so the intake vault is selected by id before unlocking.
    ASSERT_TRUE(open(*a, owner, intake->vault_id));
    const auto note = [&](const QString &object_id) {
        return a->call(QStringLiteral("vault.loadIntakeSenderNote"),
                       QJsonObject{{QStringLiteral("object_id"), object_id}});
    };
    QJsonObject response = note(with_note->object_id);
    ASSERT_TRUE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "intake_sender_note"), QStringLiteral("From the office"));
    EXPECT_EQ(text(response, "intake_sender_note_object_id"), with_note->object_id);

    // No note is a normal result. The reply is ok with empty text, and the object id is filled in,
    // which separates "loaded, nothing there" from a failure.
    response = note(without->object_id);
    EXPECT_TRUE(VaultAgent::ok(response));
    EXPECT_TRUE(text(response, "intake_sender_note").isEmpty());
    EXPECT_EQ(text(response, "intake_sender_note_object_id"), without->object_id);

    // Two in a row: only the second file's note.
    const QString note_path =
        vault_path(intake->vault_id, "objects/") + with_note->object_id + QStringLiteral("/intake-sender-note");
    const int noted = hold_next(note_path);
    const auto first = a->start(QStringLiteral("vault.loadIntakeSenderNote"),
                                QJsonObject{{QStringLiteral("object_id"), with_note->object_id}});
    ASSERT_TRUE(arrived(note_path, noted + 1));
    // The second note has its own path, so the hold on the first doesn't delay it and it completes
    // first.
    response = note(without->object_id);
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**first));
    // The first answer arrives last and is dropped. Had it been applied, the panel would show one
    // file's note under the other file.
    EXPECT_EQ(a->state().intake_sender_note_object_id, without->object_id);

    // The listing read again while a note is out (a background refresh of the workspaces reads
    // it after an unlock) once turned the note into a bare "not ok".
    const int reread = hold_next(note_path);
    const auto during_browse = a->start(QStringLiteral("vault.loadIntakeSenderNote"),
                                        QJsonObject{{QStringLiteral("object_id"), with_note->object_id}});
    ASSERT_TRUE(arrived(note_path, reread + 1));
    // Lists the same folder again while the note is out. The file is still there afterwards, so
    // the pending note stays valid; a newer listing by itself is no reason to drop it.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return during_browse->has_value(); }, 30000));
    EXPECT_TRUE(VaultAgent::ok(**during_browse));
    EXPECT_EQ(text(**during_browse, "intake_sender_note"), QStringLiteral("From the office"));

    // Refused without a request: a folder, an unknown id; a tampered note opens nothing.
    a->state().error = QStringLiteral("kept");
    // The last successful load left a note on display, so the first refusal also shows that a
    // refused request clears the old id and doesn't leave it standing.
    for (const QString &id : {intake->root_object_id, QStringLiteral("not-listed"), QString()}) {
        response = note(id);
        EXPECT_FALSE(VaultAgent::ok(response));
        EXPECT_TRUE(a->state().intake_sender_note_object_id.isEmpty());
    }
    // Changes the stored note on the service, so that the download works but opening the note
    // fails. No part of the text may be passed on.
    ASSERT_TRUE(host.service().vault_tamper(intake->vault_id, with_note->object_id, QStringLiteral("sender_note")));
    response = note(with_note->object_id);
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_TRUE(text(response, "intake_sender_note").isEmpty());
    EXPECT_TRUE(text(response, "intake_sender_note_object_id").isEmpty());
    // None of the four failed loads wrote to the shared error: a missing note shouldn't raise a
    // message over the whole vault view.
    EXPECT_EQ(a->state().error, QStringLiteral("kept"));

    // An intake vault's settings start one intake list load on their own.
    a->internal_methods.clear();
    response = a->call(QStringLiteral("vault.refreshSettings"));
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "admin_error").toStdString();
    // The recorded internal calls must hold this one name, which proves that the settings load
    // started the list by itself and did so once.
    EXPECT_EQ(a->internal_methods, QStringList{QStringLiteral("vault.refreshVaultIntakees")});
    // The settings reply doesn't wait for the intake list, so the list is counted after the busy
    // flag has dropped.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !a->state().admin_loading; }, 30000));
    ASSERT_EQ(a->state().vault_intakes.size(), 1u);
    const QByteArray shown = QJsonDocument(a->vault_now()).toJson();
    EXPECT_TRUE(shown.contains("access_code_configured"));
}

// Covers the settings load in order: a normal load, two overlapping loads, a refusal, an expired
// session and a signed-out agent. Each failure part depends on the state left by the one before,
// in particular on which error texts are already set.
TEST_F(AgentVaultPanelsTest, SettingsReconcileAndFailuresRemoveThem)
{
    auto a = agent(QStringLiteral("settings"));
    ASSERT_TRUE(open(*a, ada));
    a->internal_methods.clear();
    QJsonObject response = a->call(QStringLiteral("vault.refreshSettings"));
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "admin_error").toStdString();
    ASSERT_TRUE(a->state().settings.has_value());
    EXPECT_EQ(a->state().settings->display_name, QStringLiteral("Household"));
    EXPECT_TRUE(a->internal_methods.isEmpty()) << "no intake load for a personal vault";
    EXPECT_FALSE(a->state().admin_loading);

    // Two loads in a row: the first is overtaken; the busy flag lasts until both ended.
    const int sent = hold_next(vault_path(v.vault_id, "settings"));
    const auto first = a->start(QStringLiteral("vault.refreshSettings"));
    ASSERT_TRUE(arrived(vault_path(v.vault_id, "settings"), sent + 1)) << "the first is the one held";
    // The hold covers a single reply, so the second load can finish while the first is still
    // waiting.
    const auto second = a->start(QStringLiteral("vault.refreshSettings"));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return second->has_value(); }, 30000));
    EXPECT_TRUE(VaultAgent::ok(**second));
    EXPECT_TRUE(a->state().admin_loading) << "the first is still out";
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**first));
    // The overtaken load counts as failed but still ends its share of the busy state. Otherwise
    // the panel would stay locked after it.
    EXPECT_FALSE(a->state().admin_loading);

    fault_once(vault_path(v.vault_id, "settings"), 403, R"({"error":"forbidden","message":""})");
    response = a->call(QStringLiteral("vault.refreshSettings"));
    EXPECT_FALSE(VaultAgent::ok(response));
    // The settings loaded earlier are removed on failure, so the panel can't go on showing values
    // the account may no longer read.
    EXPECT_FALSE(a->state().settings.has_value());
    EXPECT_FALSE(text(response, "admin_error").isEmpty());
    // Deletion builds on loaded settings. With them just removed, the request is refused with a
    // text that tells the user what to load first.
    response = a->call(QStringLiteral("vault.prepareDeleteAction"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "admin_error"), QStringLiteral("Load Vault settings before deleting this Vault."));

    fault_once(vault_path(v.vault_id, "settings"), 401,
               R"({"error":"unauthorized","message":"devservice: no session"})");
    // The refused deletion left a text here. Without clearing it, the check that a 401 leaves
    // admin_error empty would fail for the wrong reason.
    a->state().admin_error.clear();
    response = a->call(QStringLiteral("vault.refreshSettings"));
    EXPECT_FALSE(text(response, "error").isEmpty());
    EXPECT_TRUE(text(response, "admin_error").isEmpty()) << "a 401 lands in error";
    // The 401 is also passed on as a rejected session, so code outside the vault panels can react
    // to it.
    EXPECT_TRUE(a->rejections.contains(401));
    // The service marks its own messages with this prefix. Finding it in the state would mean that
    // raw service text reaches the user.
    EXPECT_FALSE(QJsonDocument(a->vault_now()).toJson().contains("devservice: "));

    a->signed_out = true;
    response = a->call(QStringLiteral("vault.refreshSettings"));
    EXPECT_EQ(text(response, "admin_error"), QStringLiteral("Sign in to load Vault settings."));
    response = a->call(QStringLiteral("vault.refreshVaultIntakees"));
    EXPECT_EQ(text(response, "admin_error"), QStringLiteral("Sign in to load Vault Intake settings."));
}

// Pages hold 25 entries, and the vault is filled to 30 so that page 0 has 25 and page 1 has the
// remaining 5. That gives one step forward, one step back and a refusal at either end.
TEST_F(AgentVaultPanelsTest, ActivityPagesForwardAndBackWithDecryptedNames)
{
    // Adds folders until the service has 30 entries, whatever number the seeding had already made.
    // The counter n merely keeps the folder names apart.
    for (int n = 0; host.service().vault_state(v.vault_id).value(QStringLiteral("activity")).toArray().size() < 30; ++n)
        ASSERT_TRUE(seed.folder(ada, v, QString(), QStringLiteral("Folder %1").arg(n)));
    // The loop stops at 30 or more. This check catches a folder that adds several entries at once
    // and overshoots, which would change the size of the second page.
    ASSERT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("activity")).toArray().size(), 30);
    auto a = agent(QStringLiteral("activity"));
    // Not opened through open(), because the first page has to be loaded while the vault is still
    // locked.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    const QString path = vault_path(v.vault_id, "activity");
    const auto page = [&](const char *direction) {
        return a->call(QStringLiteral("vault.refreshActivity"),
                       QJsonObject{{QStringLiteral("direction"), QString::fromLatin1(direction)}});
    };

    // Keys closed: the service's names stay.
    host.service().clear_requests();
    QJsonObject response = page("refresh");
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "admin_error").toStdString();
    ASSERT_EQ(a->state().activity.size(), 25u);
    for (const vault::VaultActivityItem &event : a->state().activity)
        EXPECT_FALSE(event.metadata_decrypted);
    EXPECT_TRUE(a->state().activity_has_next_page);
    EXPECT_FALSE(a->state().activity_has_previous_page);
    // The first page is asked for without a cursor; a cursor would skip the newest entries.
    EXPECT_FALSE(host.service().requests_to(path).front().query.contains(QStringLiteral("before_guid")));

    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.unlock"),
                                       QJsonObject{{QStringLiteral("secret"), ada.password}})));
    ASSERT_TRUE(a->settle());
    // The direction is accepted with spaces around it and in another case.
    response = page(" Next ");
    ASSERT_TRUE(VaultAgent::ok(response));
    ASSERT_EQ(a->state().activity.size(), 5u);
    EXPECT_EQ(a->state().activity_page, 1);
    EXPECT_TRUE(a->state().activity_has_previous_page);
    EXPECT_FALSE(a->state().activity_has_next_page);
    // Some events may stay undecrypted, so just the decrypted names are collected. Taxes was
    // created before the folders added above, which puts its entry on the older page.
    QStringList names;
    for (const vault::VaultActivityItem &event : a->state().activity) {
        if (event.metadata_decrypted)
            names.append(event.display_target_name);
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Taxes"))) << names.join(u',').toStdString();
    // Kept for the end of the test, where a retry must produce exactly this query again.
    const QString second_query = host.service().requests_to(path).back().query;
    EXPECT_TRUE(second_query.contains(QStringLiteral("before_event_at=")));
    EXPECT_TRUE(second_query.contains(QStringLiteral("before_guid=")));

    // No next page: refused without a request.
    const qsizetype sent = host.service().requests_to(path).size();
    response = page("next");
    EXPECT_FALSE(VaultAgent::ok(response));
    // The count is compared with the one taken before the call, so the refusal is known to have
    // been made locally.
    EXPECT_EQ(host.service().requests_to(path).size(), sent);

    response = page("previous");
    ASSERT_TRUE(VaultAgent::ok(response));
    EXPECT_EQ(a->state().activity_page, 0);
    EXPECT_EQ(a->state().activity.size(), 25u);
    // Going back to page 0 drops the cursor completely, so the newest entries are read again and
    // not a range ending at an old position.
    EXPECT_FALSE(host.service().requests_to(path).back().query.contains(QStringLiteral("before_guid")));
    response = page("previous");
    EXPECT_FALSE(VaultAgent::ok(response));
    // Stepping back from the first page is refused quietly: there is nothing wrong to tell the
    // user.
    EXPECT_TRUE(text(response, "admin_error").isEmpty());

    // A failed "next" keeps the page and its cursor; the retry carries the same cursor.
    fault_once(path, 500, R"({"error":"internal","message":"devservice: broke"})");
    response = page("next");
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "admin_error"), QStringLiteral("Could not load Vault activity."));
    EXPECT_FALSE(QJsonDocument(a->vault_now()).toJson().contains("devservice: "));
    // Had the page number moved before the answer was in, the panel would show page 1 above the
    // entries of page 0, and the next step would start from the wrong place.
    EXPECT_EQ(a->state().activity_page, 0);
    EXPECT_EQ(a->state().activity.size(), 25u);
    response = page("next");
    ASSERT_TRUE(VaultAgent::ok(response));
    // The whole query is compared. The failed attempt must not have advanced or lost the position,
    // or the retry would skip or repeat entries.
    EXPECT_EQ(host.service().requests_to(path).back().query, second_query);
}

// Preparing a deletion asks the service whether the account has a second factor and stores the
// answer for the confirmation step. The loop checks both answers; the rest checks what happens
// when the session or the settings change while that question is out.
TEST_F(AgentVaultPanelsTest, DeletionPreparationFollowsTheAccountsSecondFactor)
{
    devservice::DevAccount tina;
    tina.username = QStringLiteral("tina");
    tina.email = QStringLiteral("tina@example.test");
    tina.password = QStringLiteral("sign-in password of tina");
    tina.totp_secret = QByteArrayLiteral("12345678901234567890");
    // The account is registered with its second factor before the seed asks for the same user
    // name, so the seeded vault belongs to this account.
    host.service().add_account(tina);
    SeedAccount with_factor = seed.account(QStringLiteral("tina"));
    auto tina_vault = seed.first_personal_vault(with_factor, QStringLiteral("Tina home"));
    ASSERT_TRUE(tina_vault) << seed.last_error().toStdString();

    struct Case
    {
        SeedAccount *account;
        bool requires_mfa;
    };
    for (const Case &c : {Case{&ada, false}, Case{&with_factor, true}}) {
        auto a = agent_of(*c.account, QStringLiteral("delete-") + c.account->username);
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
        ASSERT_TRUE(a->settle());
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshSettings"))));
        // Starts from the opposite of the expected value: true for ada, who has no second factor,
        // and false for tina. A call that didn't write the flag would therefore fail the
        // comparison.
        a->state().delete_action_requires_mfa = !c.requires_mfa;
        const QJsonObject response = a->call(QStringLiteral("vault.prepareDeleteAction"));
        ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "admin_error").toStdString();
        EXPECT_EQ(a->state().delete_action_requires_mfa, c.requires_mfa) << c.account->username.toStdString();
        EXPECT_FALSE(a->state().admin_loading);
    }

    // A new session while the status is out makes it stale; losing the settings meanwhile
    // answers the changed-workspace text.
    auto a = agent_of(with_factor, QStringLiteral("delete-stale"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshSettings"))));
    // The correct answer for this account is true, so a flag still false at the end proves that
    // the stale answer was dropped.
    a->state().delete_action_requires_mfa = false;
    const int sent = hold_next(QStringLiteral("/api/v1/mfa/status"));
    const auto held = a->start(QStringLiteral("vault.prepareDeleteAction"));
    ASSERT_TRUE(arrived(QStringLiteral("/api/v1/mfa/status"), sent + 1));
    const QString first_cookie = with_factor.cookie;
    // Swaps the session while the status request waits. The agent reads the account's cookie again
    // when the answer arrives and finds a session other than the one that asked.
    with_factor.cookie = host.service().open_session(QStringLiteral("tina"));
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return held->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**held));
    EXPECT_FALSE(a->state().delete_action_requires_mfa) << "a stale answer changes nothing";
    // A stale answer isn't an error to show, since the new session never asked for it.
    EXPECT_TRUE(a->state().admin_error.isEmpty());
    // Back to the first session, so that the following calls are not taken as stale for the same
    // reason.
    with_factor.cookie = first_cookie;

    const int asked = hold_next(QStringLiteral("/api/v1/mfa/status"));
    const auto during = a->start(QStringLiteral("vault.prepareDeleteAction"));
    ASSERT_TRUE(arrived(QStringLiteral("/api/v1/mfa/status"), asked + 1));
    // The hold is on the status path, so this failing settings load can finish first. Its failure
    // removes the settings that the waiting preparation depends on.
    fault_once(vault_path(tina_vault->vault_id, "settings"), 500);
    EXPECT_FALSE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshSettings"))));
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return during->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**during));
    // The preparation ends last and replaces the text of the failed settings load with its own
    // reason.
    EXPECT_EQ(a->state().admin_error, QStringLiteral("Vault workspace changed while preparing deletion."));

    // A status failure shows our text, never the service's.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshSettings"))));
    fault_once(QStringLiteral("/api/v1/mfa/status"), 500, R"({"error":"internal","message":"devservice: broke"})");
    const QJsonObject failed = a->call(QStringLiteral("vault.prepareDeleteAction"));
    EXPECT_FALSE(VaultAgent::ok(failed));
    EXPECT_EQ(text(failed, "admin_error"), QStringLiteral("Could not load two-factor authentication status."));
}

// Calls the export service directly with hand-built dependencies, not through the agent. Requests
// are checked in two stages with different texts, first the shape of the parameters and then
// whether the file may be exported, so the text shows which stage refused.
TEST_F(AgentVaultPanelsTest, VerificationExportRefusesEveryRequestAndCancelAlwaysAnswers)
{
    auto a = agent(QStringLiteral("export"));
    ASSERT_TRUE(open(*a, ada));
    // These objects are declared before the service that refers to them, so they are destroyed
    // after it. Keep that order when adding a dependency.
    const AgentSessionWorkspaceContext session_context(
        AgentSessionWorkspaceContext::Dependencies{nullptr, nullptr, nullptr, nullptr});
    const AgentVaultWorkspaceContextService context(
        AgentVaultWorkspaceContextService::Dependencies{&a->state(), &session_context, &a->activation(), {}});
    std::uint64_t worker = 0;
    std::uint64_t mutation = 0;
    AgentVaultVerificationExportService service(AgentVaultVerificationExportService::Dependencies{
        a->state(), worker, mutation, session_context, context, nullptr, nullptr,
        [&a] { return a->snapshot(); }});
    // The answer is written to a local variable and returned at once, so this works as long as the
    // service replies before handle_ipc() returns. A later reply would write to a variable that no
    // longer exists.
    const auto call = [&](const char *method, const QJsonObject &params) {
        QJsonObject answer;
        service.handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("x")},
                                       {QStringLiteral("method"), QString::fromLatin1(method)},
                                       {QStringLiteral("params"), params}},
                           [&answer](QJsonObject response) { answer = std::move(response); });
        return answer;
    };
    // Looks the file up in the listing that open() loaded, to get its current version. The pointer
    // refers to an entry in the agent's state, so it is used before anything reads the listing
    // again.
    const vault::VaultEntry *file = context.entry_by_id(report.object_id);
    ASSERT_NE(file, nullptr);
    // The complete set of parameters: object, version and directory. The cases below each change
    // one thing, so a refusal can be traced to that change.
    const QJsonObject valid{{QStringLiteral("object_id"), report.object_id},
                            {QStringLiteral("object_version"), file->version},
                            {QStringLiteral("directory"), dir.path()}};
    struct Case
    {
        const char *label;
        QJsonObject params;
        const char *error;
    };
    QJsonObject fourth = valid;
    fourth.insert(QStringLiteral("extra"), true);
    // A number in quotes is still text. It must be refused, not converted.
    QJsonObject as_text = valid;
    as_text.insert(QStringLiteral("object_version"), QStringLiteral("3"));
    QJsonObject zero = valid;
    zero.insert(QStringLiteral("object_version"), 0);
    QJsonObject other_version = valid;
    // Well formed but not the listed version, so it passes the first stage and is refused by the
    // second, with the other text.
    other_version.insert(QStringLiteral("object_version"), file->version + 1);
    const Case cases[] = {
        {"fourth parameter", fourth, "Verification export request is invalid."},
        {"version as text", as_text, "Verification export request is invalid."},
        {"version zero", zero, "Verification export request is invalid."},
        {"no parameters", {}, "Verification export request is invalid."},
        {"other version", other_version,
         "Unlock and select one eligible current V1 file before starting a verification export."},
        {"current file", valid,
         "Unlock and select one eligible current V1 file before starting a verification export."},
    };
    for (const Case &c : cases) {
        const QJsonObject answer = call("vault.exportForVerification", c.params);
        EXPECT_FALSE(VaultAgent::ok(answer)) << c.label;
        EXPECT_EQ(text(answer, "error"), QString::fromLatin1(c.error)) << c.label;
        // A refused request must not leave behind an export that the panel would show as started.
        EXPECT_TRUE(VaultAgent::vault_of(answer).value(QStringLiteral("verification_export")).toObject().isEmpty());
    }
    // A method name the service doesn't know still gets a reply, with the same refusal, so the
    // caller isn't left waiting.
    EXPECT_EQ(text(call("vault.somethingElse", valid), "error"),
              QStringLiteral("Unlock and select one eligible current V1 file before starting a verification export."));
    a->state().error = QStringLiteral("kept");
    const QJsonObject cancelled = call("vault.cancelVerificationExport", {});
    EXPECT_TRUE(VaultAgent::ok(cancelled));
    // Cancelling with nothing running succeeds and leaves the existing error text in place.
    EXPECT_EQ(text(cancelled, "error"), QStringLiteral("kept"));
}

// Feeds the agent settings with three logo addresses: a script address, a plain http one and an
// https one. Just the https address may survive; an unusable address costs the logo link and not
// the whole settings load.
TEST_F(AgentVaultPanelsTest, ALoadedLogoAddressIsKeptOnlyWhenTheAgentMayOpenIt)
{
    auto a = agent(QStringLiteral("logo"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    struct Case
    {
        // The address sent by the service, then the one expected in the state, where an empty
        // string means it was dropped.
        const char *logo_url;
        const char *kept;
    };
    const Case cases[] = {
        {"javascript:alert(1)", ""},
        {"http://files.example.test/logo.png", ""},
        {"https://files.example.test/logo.png", "https://files.example.test/logo.png"},
    };
    for (const Case &c : cases) {
        const QJsonObject body{
            {QStringLiteral("vault_id"), v.vault_id},
            {QStringLiteral("display_name"), QStringLiteral("Household")},
            {QStringLiteral("branding"),
             QJsonObject{{QStringLiteral("vault_id"), v.vault_id},
                         {QStringLiteral("branding_enabled"), true},
                         {QStringLiteral("has_logo"), true},
                         {QStringLiteral("logo_url"), QString::fromLatin1(c.logo_url)}}}};
        // Status 200 with this body stands in for the service's own settings answer. The fault is
        // used up by one request, so every round queues a new one.
        fault_once(vault_path(v.vault_id, "settings"), 200, QJsonDocument(body).toJson(QJsonDocument::Compact));
        const QJsonObject response = a->call(QStringLiteral("vault.refreshSettings"));
        ASSERT_TRUE(VaultAgent::ok(response)) << c.logo_url << text(response, "admin_error").toStdString();
        ASSERT_TRUE(a->state().settings.has_value());
        EXPECT_EQ(a->state().settings->branding.logo_url, QString::fromLatin1(c.kept)) << c.logo_url;
        // Searches the whole reply as text, so a dropped address can't survive under another
        // field. The right side is true when the expected address is not empty, which holds for
        // the https case. Qt writes slashes unescaped, so the plain address can be matched.
        EXPECT_EQ(QJsonDocument(VaultAgent::vault_of(response)).toJson().contains(c.logo_url), *c.kept != 0)
            << c.logo_url;
    }
}

} // namespace vorlen::desktop::agent_detail::agent_vault_panels_test
