/*
 * Drives the controller's Vault browsing, search, selection, detail rows and link actions against
 * a scripted agent server. After start(), a test publishes a Vault section as JSON, calls the
 * controller the way the screen would, then checks the return value, the error text and the
 * requests the server recorded. controller_, access_ and server_ come from the shared fixture:
 * access_ reads or sets state behind the controller, such as checks, anchor, workspace and
 * sign-in. Requests are asynchronous, so tests wait with settle() or wait_until() where a later
 * check depends on an answer or a held request.
 */
#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/models/vault_entry_list_model.h"

namespace desktop_app_controller_vault_browse_test {

using namespace vault_test_support;
using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

// Builds a file entry carrying the fields that decide which row survives when versions are hidden.
// The defaults give a current entry with an empty path, so two calls with the same name describe
// two versions of one file; a different path makes them different files. The time is written as a
// decimal string, 50 becoming "50", while the version stays a JSON number.
QJsonObject version(
    const char *id, const char *name, int v, qint64 at, bool current = true, const char *path = "")
{
    QJsonObject e = entry_json(id, "file", name);
    e.insert(QStringLiteral("version"), v);
    e.insert(QStringLiteral("updated_at_epoch"), QString::number(at));
    e.insert(QStringLiteral("is_current_version"), current);
    e.insert(QStringLiteral("path"), QString::fromUtf8(path));
    return e;
}

class VaultBrowseFixture : public VaultFixture
{
protected:
    // Three folders deep: root / Photos / 2024, showing a folder and two files.
    void open_folder(bool unlocked = true)
    {
        // The folder array runs from the root down to the shown folder, so y2024 is the current
        // one and photos is its parent. The tests for going up and for breadcrumbs depend on this
        // order.
        QJsonObject section = vault_section(
            entries({ entry_json("sub", "folder", "Trips"), entry_json("a"), entry_json("b") }),
            QJsonArray { folder_json("root", ""), folder_json("photos", "Photos"),
                folder_json("y2024", "2024") });
        // Passing false publishes the same folder as locked, which lets a test reach the refusals
        // that need a closed Vault.
        section.insert(QStringLiteral("unlocked"), unlocked);
        publish(section);
    }
    // Flattens each recorded request to its method, a space and compact JSON, so one list
    // comparison checks number, order and parameters together. QJsonObject keeps its keys sorted,
    // so the expected text has them in alphabetical order whatever order the controller inserted
    // them in.
    QStringList methods_with_params()
    {
        QStringList out;
        for (const auto &request : vault_requests())
            out.append(request.method + QLatin1Char(' ')
                + QString::fromUtf8(QJsonDocument(request.params).toJson(QJsonDocument::Compact)));
        return out;
    }
};

TEST_F(VaultBrowseFixture, NavigationShowsThePendingFolderAndRefusesASecondOne)
{
    // A held answer keeps the navigation pending for as long as the test needs to look at the
    // state in between. It is scripted before any browse request can go out, and it also holds the
    // later request for going up.
    server_->script(QStringLiteral("vault.browse"), Answer::held());
    start();
    open_folder();
    // An id that is not among the published entries is refused locally; the single request
    // expected further down shows that nothing was sent for it.
    EXPECT_FALSE(controller_->vaultOpenEntry(QStringLiteral("gone")));
    EXPECT_EQ(controller_->vaultError(), "That Vault item is no longer visible.");
    // Ids are trimmed before use, so " sub " matches the entry and goes out as "sub". Accepting
    // the call also clears the error left by the refusal above.
    ASSERT_TRUE(controller_->vaultOpenEntry(QStringLiteral(" sub ")));
    EXPECT_TRUE(controller_->vaultError().isEmpty());
    EXPECT_TRUE(controller_->vaultLoading());
    EXPECT_TRUE(controller_->vaultNavigationPending());
    EXPECT_EQ(controller_->vaultPendingNavigationObjectId(), "sub");
    EXPECT_EQ(controller_->vaultPendingNavigationName(), "Trips");
    EXPECT_FALSE(controller_->vaultOpenEntry(QStringLiteral("sub"))) << "double click";
    // A pending navigation blocks every route tried here: the same entry again, going up and a
    // breadcrumb. Otherwise a second answer could arrive for a folder the user no longer expects.
    EXPECT_FALSE(controller_->vaultNavigateUp());
    EXPECT_FALSE(controller_->vaultNavigateToBreadcrumb(QStringLiteral("root")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    EXPECT_EQ(methods_with_params(),
        QStringList {
            R"(vault.browse {"fallback_to_root":false,"object_id":"sub","scope_object_id":""})" });

    // A pending navigation of another workspace is not this one's.
    access_->set_active_vault_workspace(QStringLiteral("w2"));
    EXPECT_FALSE(controller_->vaultNavigationPending());
    EXPECT_TRUE(controller_->vaultPendingNavigationName().isEmpty());
    access_->set_active_vault_workspace(QStringLiteral("w1"));

    // The end of the navigation is announced, so the screen drops its pending row.
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success()));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(controller_->vaultNavigationPending());
    // The spy was created after both workspace switches, so this counts just the signal from the
    // completed navigation.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(access_->navigation_request().isEmpty());
    // The answer brought no new section, so the shown folder is still y2024. Going up therefore
    // asks for photos, its parent, and not for the parent of "sub".
    ASSERT_TRUE(controller_->vaultNavigateUp());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    EXPECT_EQ(
        vault_requests().last().params.value(QStringLiteral("object_id")).toString(), "photos");
    EXPECT_EQ(controller_->vaultPendingNavigationName(), "Photos");
}

TEST_F(VaultBrowseFixture, BreadcrumbsSearchAndLeavingSearch)
{
    start();
    open_folder();
    const QVariantList crumbs = controller_->vaultBreadcrumbItems();
    ASSERT_EQ(crumbs.size(), 3);
    // The root folder is published with an empty name, and its breadcrumb falls back to "Root".
    EXPECT_EQ(crumbs.at(0).toMap().value(QStringLiteral("label")).toString(), "Root");
    EXPECT_FALSE(controller_->vaultNavigateToBreadcrumb(QStringLiteral("y2024"))) << "current";
    EXPECT_FALSE(controller_->vaultNavigateToBreadcrumb(QStringLiteral("nowhere")));
    ASSERT_TRUE(controller_->vaultNavigateToBreadcrumb(QStringLiteral(" root ")));
    ASSERT_TRUE(settle());
    // The navigation has finished by now, so its pending name is empty again.
    EXPECT_EQ(controller_->vaultPendingNavigationName(), "");
    // Leaving search when none is active succeeds without a request: the list at the end has
    // nothing between the browse to root and the search.
    EXPECT_TRUE(controller_->vaultClearSearch()) << "nothing to leave";
    EXPECT_TRUE(controller_->vaultSearch(QStringLiteral("  tax  ")));
    ASSERT_TRUE(settle());
    QJsonObject search = vault_section(entries({ entry_json("hit") }),
        QJsonArray { folder_json("root", ""), folder_json("photos", "Photos"),
            folder_json("y2024", "2024") });
    search.insert(QStringLiteral("search_active"), true);
    search.insert(QStringLiteral("search_query"), QStringLiteral("tax"));
    // The folder to return to differs from current_object_id on purpose, and is padded with
    // spaces. Leaving search must browse to the trimmed "photos"; a controller using the current
    // folder would ask for y2024 and fail the request list below.
    search.insert(QStringLiteral("search_previous_object_id"), QStringLiteral(" photos "));
    search.insert(QStringLiteral("current_object_id"), QStringLiteral("y2024"));
    publish(search);
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Search: tax");
    EXPECT_FALSE(controller_->vaultNavigateToBreadcrumb(QStringLiteral("root"))) << "searching";
    QSignalSpy searchChanged(controller_.get(), &DesktopAppController::vaultSearchStateChanged);
    ASSERT_TRUE(controller_->vaultSearch(QStringLiteral("   "))) << "a blank query leaves search";
    EXPECT_EQ(searchChanged.count(), 1);
    // Checked before settle(): the search state is dropped as soon as the call is made, without
    // waiting for the browse answer.
    EXPECT_FALSE(controller_->vaultSearchActive());
    ASSERT_TRUE(settle());
    // The complete traffic so far, in order. The refused breadcrumbs and the idle clear leave no
    // trace, and the query arrives trimmed from "  tax  " to "tax".
    EXPECT_EQ(methods_with_params(),
        (QStringList {
            R"(vault.browse {"fallback_to_root":false,"object_id":"root","scope_object_id":""})",
            R"(vault.search {"query":"tax"})",
            R"(vault.browse {"fallback_to_root":false,"object_id":"photos","scope_object_id":""})" }));

    // Searching needs an open vault and key material.
    open_folder(false);
    EXPECT_FALSE(controller_->vaultSearch(QStringLiteral("x")));
    EXPECT_EQ(controller_->vaultError(), "Open this Vault first.");
    // The Vault is still locked here, yet the error changes to the sign-in text, so the sign-in
    // check takes precedence over the locked check.
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultSearch(QStringLiteral("x")));
    EXPECT_EQ(controller_->vaultError(), "Sign in to use Vault.");
}

TEST_F(VaultBrowseFixture, OpenInBrowserNamesTheActiveVault)
{
    start();
    UrlRecorder urls;
    // Nothing is published yet, so this link has no vault_id. After open_folder() the same call
    // adds vault-w1, the Vault of the active workspace.
    controller_->vaultOpenInBrowser();
    open_folder();
    controller_->vaultOpenInBrowser();
    ASSERT_EQ(urls.opened.size(), 2);
    EXPECT_EQ(urls.opened[0], QUrl(QStringLiteral("https://web.example.test/vault")));
    EXPECT_EQ(
        urls.opened[1], QUrl(QStringLiteral("https://web.example.test/vault?vault_id=vault-w1")));
}

TEST_F(VaultBrowseFixture, HiddenVersionsShowOneRowPerFile)
{
    start();
    // The cases spell out how one row is picked per file. Entries that are not current drop out
    // first, so a current version 1 beats an old version 3. Then the higher version wins, even
    // with an earlier time (version 2 at 10 beats version 1 at 50), then the later time, then the
    // later listing. Name and path together identify a file, and folders are left alone.
    struct Case
    {
        const char *name;
        QJsonArray entries;
        QStringList visible;
    };
    // Each publish replaces the entries of the case before, and the check after the loop uses what
    // the last case left behind. Keep "first position kept" at the end, or change that check with
    // it.
    const std::vector<Case> cases = {
        { "higher version wins",
            entries({ version("v1", "a.txt", 1, 50), version("v2", "a.txt", 2, 10) }), { "v2" } },
        { "equal versions: the later time",
            entries({ version("v1", "a.txt", 2, 50), version("v2", "a.txt", 2, 10) }), { "v1" } },
        { "equal versions and times: the later listing",
            entries({ version("v1", "a.txt", 2, 50), version("v2", "a.txt", 2, 50) }), { "v2" } },
        { "old versions never show",
            entries({ version("v1", "a.txt", 3, 50, false), version("v2", "a.txt", 1, 10) }),
            { "v2" } },
        { "other places are other files",
            entries({ version("v1", "a.txt", 1, 50, true, "/x"),
                version("v2", "a.txt", 1, 50, true, "/y") }),
            { "v1", "v2" } },
        { "folders never merge",
            entries({ entry_json("d1", "folder", "Same"), entry_json("d2", "folder", "Same") }),
            { "d1", "d2" } },
        { "first position kept",
            entries({ version("v1", "a.txt", 1, 1), entry_json("d", "folder"),
                version("v2", "a.txt", 5, 1) }),
            { "v2", "d" } },
    };
    for (const Case &c : cases) {
        // Names the case in a failure message; since the check is an EXPECT, the remaining cases
        // still run.
        SCOPED_TRACE(c.name);
        publish(vault_section(c.entries));
        EXPECT_EQ(entry_ids(), c.visible);
    }
    controller_->vaultSetShowVersions(true);
    // With versions shown, v2 returns to its own place after the folder. While they were hidden it
    // stood in front of it, in the slot of v1, the first listed version of the file.
    EXPECT_EQ(entry_ids(), (QStringList { "v1", "d", "v2" }));
}

TEST_F(VaultBrowseFixture, ShowingVersionsKeepsTheSelectionStillVisible)
{
    start();
    // v1 is the newer version, the one shown while versions are hidden.
    publish(vault_section(entries({ version("v1", "a.txt", 2, 1), version("v2", "a.txt", 1, 1),
        entry_json("d", "folder") })));
    // Versions must be shown first, because v2 has no row to check while they are hidden.
    controller_->vaultSetShowVersions(true);
    ASSERT_TRUE(controller_->vaultToggleEntrySelection(QStringLiteral("d")));
    ASSERT_TRUE(controller_->vaultToggleEntrySelection(QStringLiteral("v1")));
    // The second toggle takes the check off v1 again, leaving "d" as the only checked row.
    ASSERT_TRUE(controller_->vaultToggleEntrySelection(QStringLiteral("v1")));
    EXPECT_EQ(access_->anchor_id(), "v1") << "unchecking keeps the anchor";
    ASSERT_TRUE(controller_->vaultToggleEntrySelection(QStringLiteral("v2")));
    // The checks are listed in the order they were made, not in row order: v2 stands above "d" in
    // the list but was checked after it.
    EXPECT_EQ(access_->checked_ids(), (QStringList { "d", "v2" }));
    controller_->vaultSetShowVersions(false);
    EXPECT_EQ(access_->checked_ids(), QStringList { "d" }) << "the hidden version drops out";
    EXPECT_EQ(access_->anchor_id(), "d") << "a hidden anchor becomes the first remaining check";
    // Showing the versions again does not bring back the check on v2; once dropped, it is gone.
    controller_->vaultSetShowVersions(true);
    EXPECT_EQ(access_->checked_ids(), QStringList { "d" });
}

TEST_F(VaultBrowseFixture, SingleBatchAndRangeSelection)
{
    start();
    publish(vault_section(
        entries({ entry_json("a"), entry_json("b", "folder"), entry_json("c"), entry_json("d") })));
    // Shift-click without anchor or selection checks just the clicked row.
    ASSERT_TRUE(controller_->vaultSelectEntryRange(QStringLiteral("c")));
    EXPECT_EQ(access_->checked_ids(), QStringList { "c" });
    EXPECT_EQ(access_->anchor_id(), "c");
    // A range switches batch mode on by itself, even when it covers a single row.
    EXPECT_TRUE(controller_->vaultBatchSelectionMode());
    // Unchecking the last check empties the anchor.
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("c"), false));
    EXPECT_TRUE(access_->anchor_id().isEmpty());

    // A plain click, then shift-click above it: a reversed range from the clicked row.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("d")));
    EXPECT_FALSE(controller_->vaultBatchSelectionMode());
    EXPECT_EQ(controller_->vaultSelectedObjectId(), "d");
    // The plain click on "d" serves as the anchor. The range runs from "b" to "d", the single
    // selection moves into the checks, and the anchor stays on "d" although the last click was on
    // "b".
    ASSERT_TRUE(controller_->vaultSelectEntryRange(QStringLiteral("b")));
    EXPECT_TRUE(access_->selection_id().isEmpty());
    EXPECT_EQ(access_->checked_ids(), (QStringList { "b", "c", "d" }))
        << "the rows of the range in row order";
    EXPECT_EQ(access_->anchor_id(), "d");
    EXPECT_EQ(controller_->vaultSelectedObjectCount(), 3);
    EXPECT_EQ(controller_->vaultSelectedObjectsSummary(), "3 items selected");
    const QVariantList rows = controller_->vaultSelectedObjectDetailRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).toMap().value(QStringLiteral("value")).toString(), "3 items");
    // Of the three checked rows "b" is the folder. The text uses fixed plurals, hence "1 folders".
    EXPECT_EQ(rows.at(1).toMap().value(QStringLiteral("value")).toString(), "2 files, 1 folders");
    EXPECT_EQ(rows.at(2).toMap().value(QStringLiteral("value")).toString(), "Active");
    // The selected index belongs to the single selection, so with only checks it is -1.
    EXPECT_EQ(controller_->vaultSelectedEntryIndex(), -1);
    auto *model = entries_model();
    EXPECT_TRUE(model->index(1, 0).data(VaultEntryListModel::CheckedRole).toBool());

    // Batch mode with a single selection turns it into the one check, and back off.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("a")));
    controller_->vaultSetBatchSelectionMode(true);
    EXPECT_EQ(access_->checked_ids(), QStringList { "a" });
    EXPECT_TRUE(access_->selection_id().isEmpty());
    // Leaving batch mode drops the check without turning it back into a single selection.
    controller_->vaultSetBatchSelectionMode(false);
    EXPECT_TRUE(access_->checked_ids().isEmpty());
    EXPECT_TRUE(controller_->vaultSelectedObjectId().isEmpty());

    // Batch mode was off just before. Selecting all switches it on, which is why it is still on
    // after the clear below.
    controller_->vaultSelectAllVisibleEntries();
    EXPECT_EQ(access_->checked_ids(), (QStringList { "a", "b", "c", "d" }));
    EXPECT_EQ(access_->anchor_id(), "a");
    controller_->vaultClearSelection();
    EXPECT_TRUE(controller_->vaultBatchSelectionMode()) << "clearing keeps batch mode";
    EXPECT_EQ(controller_->vaultSelectedObjectCount(), 0);

    // A blank id is refused with the same error as an item that is no longer listed.
    EXPECT_FALSE(controller_->vaultToggleEntrySelection(QStringLiteral(" ")));
    EXPECT_EQ(controller_->vaultError(), "That Vault item is no longer visible.");
    // "root" is not among the entries, but the folder on screen can be selected too, and success
    // clears the error.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("root"))) << "the shown folder";
    EXPECT_TRUE(controller_->vaultError().isEmpty());
}

TEST_F(VaultBrowseFixture, SummariesAndDetailRows)
{
    start();
    QJsonObject file = entry_json("f", "file", "report.pdf");
    file.insert(QStringLiteral("type_label"), QStringLiteral("PDF"));
    file.insert(QStringLiteral("version"), 3);
    file.insert(QStringLiteral("mime_hint"), QStringLiteral(" application/pdf "));
    // 28 characters is the longest hash here that is shown in full; the next entry has 29 and is
    // shortened.
    file.insert(QStringLiteral("plaintext_sha256_hex"), QString(28, QLatin1Char('a')));
    QJsonObject longHash = entry_json("h", "file", "long");
    // Distinct characters make it visible which parts survive shortening: the first 14, three dots
    // and the last 10. A repeated letter could not show that.
    longHash.insert(QStringLiteral("plaintext_sha256_hex"),
        QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz").left(29));
    longHash.insert(QStringLiteral("version_label"), QStringLiteral("draft"));
    longHash.insert(QStringLiteral("is_pending_delete"), true);
    QJsonObject other1 = entry_json("x", "link");
    QJsonObject other2 = entry_json("y", "link");
    publish(vault_section(entries({ file, longHash, other1, other2 })));
    // Looks a detail row up by its label, reading the rows anew on each call so that it follows
    // the current selection. A missing row gives an empty map, which lets a test check that a row
    // is absent.
    const auto row = [&](const QString &label) {
        for (const QVariant &r : controller_->vaultSelectedObjectDetailRows())
            if (r.toMap().value(QStringLiteral("label")).toString() == label)
                return r.toMap();
        return QVariantMap {};
    };
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("f")));
    EXPECT_TRUE(controller_->vaultSelectedFile());
    EXPECT_EQ(controller_->vaultSelectedObjectsSummary(), "report.pdf");
    EXPECT_EQ(row(QStringLiteral("Version")).value(QStringLiteral("value")).toString(), "v3");
    EXPECT_EQ(row(QStringLiteral("Mime type")).value(QStringLiteral("value")).toString(),
        "application/pdf");
    EXPECT_EQ(
        row(QStringLiteral("Delete status")).value(QStringLiteral("value")).toString(), "Active");
    // Size keeps its row and shows a dash, while the sender note below gets no row at all.
    EXPECT_EQ(row(QStringLiteral("Size")).value(QStringLiteral("value")).toString(), "-");
    EXPECT_EQ(row(QStringLiteral("SHA-256")).value(QStringLiteral("value")).toString(),
        QString(28, QLatin1Char('a')));
    EXPECT_FALSE(row(QStringLiteral("SHA-256")).value(QStringLiteral("expandable")).toBool());
    EXPECT_TRUE(row(QStringLiteral("SHA-256")).value(QStringLiteral("monospace")).toBool());
    EXPECT_TRUE(row(QStringLiteral("Sender note")).isEmpty());

    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("h")));
    EXPECT_TRUE(controller_->vaultSelectedPendingDelete());
    // A version label is shown as it stands, where the plain number 3 of the first file became
    // "v3".
    EXPECT_EQ(row(QStringLiteral("Version")).value(QStringLiteral("value")).toString(), "draft");
    EXPECT_EQ(row(QStringLiteral("Delete status")).value(QStringLiteral("value")).toString(),
        "Pending delete");
    const QVariantMap hash = row(QStringLiteral("SHA-256"));
    EXPECT_EQ(hash.value(QStringLiteral("shortValue")).toString(), "0123456789abcd...jklmnopqrs");
    EXPECT_EQ(hash.value(QStringLiteral("fullValue")).toString().size(), 29);
    EXPECT_TRUE(hash.value(QStringLiteral("expandable")).toBool());

    controller_->vaultSelectAllVisibleEntries();
    // Only "h" is pending deletion among the four checked entries, so the state is mixed: "any"
    // holds and "all" does not.
    EXPECT_TRUE(controller_->vaultSelectedMixedDeleteState());
    EXPECT_TRUE(controller_->vaultSelectedAnyPendingDelete());
    EXPECT_FALSE(controller_->vaultSelectedAllPendingDelete());
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("f"), false));
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("h"), false));
    // With "f" and "h" unchecked, just the two links remain, which are neither files nor folders.
    EXPECT_EQ(controller_->vaultSelectedObjectsSummary(), "0 files selected")
        << "two entries of other types";
}

TEST_F(VaultBrowseFixture, SenderNoteRequestsFollowTheSingleSelection)
{
    start();
    publish(vault_section(entries({ entry_json("a"), entry_json("d", "folder") })));
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("a")));
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("d")));
    controller_->vaultClearSelection();
    // The second clear finds nothing selected and must not add another empty id to the list.
    controller_->vaultClearSelection();
    QStringList notes;
    // Other Vault requests are skipped, so the list holds just the note requests in the order they
    // were sent.
    for (const auto &request : vault_requests())
        if (request.method == QLatin1String("vault.loadIntakeSenderNote"))
            notes.append(request.params.value(QStringLiteral("object_id")).toString());
    EXPECT_EQ(notes, (QStringList { "a", "" }))
        << "the file asks with its id, the folder asks nothing, the clear sends once";
}

TEST_F(VaultBrowseFixture, IntakeLinksCopyAndOpenOnlyAllowedUrls)
{
    start();
    UrlRecorder urls;
    QStringList copied;
    bool writerWorks = true;
    // The writer captures by reference, so changing writerWorks later makes the same clipboard
    // fail without installing a new one.
    access_->set_clipboard_writer([&](const QString &t) {
        copied.append(t);
        return writerWorks;
    });
    QJsonObject section = vault_section();
    // The first intake has a relative link, which is resolved against the web address before it is
    // copied or opened. The second has a scheme that must be refused.
    section.insert(QStringLiteral("vault_intakes"),
        QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("i1") },
                         { QStringLiteral("public_url"), QStringLiteral("/i/abc") } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("i2") },
                { QStringLiteral("public_url"), QStringLiteral("javascript:alert(1)") } } });
    publish(section);
    ASSERT_TRUE(controller_->vaultCopyVaultIntakeLink(QStringLiteral(" i1 ")));
    EXPECT_EQ(copied, QStringList { "https://web.example.test/i/abc" });
    ASSERT_TRUE(controller_->vaultOpenVaultIntake(QStringLiteral("i1")));
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened.first(), QUrl(QStringLiteral("https://web.example.test/i/abc")));
    EXPECT_FALSE(controller_->vaultCopyVaultIntakeLink(QStringLiteral("i2")));
    EXPECT_EQ(controller_->vaultAdminError(), "That Vault Intake link is not available.");
    EXPECT_FALSE(controller_->vaultOpenVaultIntake(QStringLiteral("nope")));
    // From here the clipboard reports failure. The link itself is valid, so the error names the
    // copying and not the link.
    writerWorks = false;
    EXPECT_FALSE(controller_->vaultCopyVaultIntakeLink(QStringLiteral("i1")));
    EXPECT_EQ(controller_->vaultAdminError(), "Could not copy the Vault Intake link.");
    // Still one: neither the unknown intake nor the copy attempts opened anything.
    EXPECT_EQ(urls.opened.size(), 1);

    ASSERT_TRUE(controller_->vaultRefreshVaultIntakees());
    // The loading flag is set as soon as the request is accepted, before the server has answered.
    EXPECT_TRUE(controller_->vaultAdminLoading());
    ASSERT_TRUE(settle());
    EXPECT_EQ(vault_requests().last().method, "vault.refreshVaultIntakees");
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultRefreshVaultIntakees());
    EXPECT_EQ(controller_->vaultAdminError(), "Sign in to load Vault Intake settings.");
}

} // namespace desktop_app_controller_vault_browse_test
