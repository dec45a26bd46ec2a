/*
 * Drives a DesktopAppController with hand-built vault sections and checks what its getters, list
 * models and change signal report afterwards. A fixture test calls start(), builds a section from
 * the fixture's helpers, alters single keys and hands it to publish(); the results are read
 * straight after, with no waiting. Several tests publish more than one section to the same
 * controller, so what an earlier section left behind is part of what the later step expects, and
 * reordering steps or table rows changes the outcome. Signal spies are created late, so that they
 * count just the step under test. Two plain tests cover helper functions that need no controller.
 */
#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"
#include "desktop_app/models/vault_entry_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"

#include <QLocale>

namespace desktop_app_controller_vault_snapshot_test {

using namespace vault_test_support;
using vf::test_support::wait_until;

// Adds nothing to VaultFixture. TEST_F takes the suite name from the class, so the tests here are
// grouped and filtered under a name of their own.
class VaultSnapshotFixture : public VaultFixture
{
};

TEST_F(VaultSnapshotFixture, AnAppliedSectionFillsTheStateTheModelsAndEmitsOnce)
{
    start();
    // Created after start(), so signals from the startup do not enter the count of 1 expected
    // below.
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    // Two entries share the id "a". Both stay as rows, which is why one folder and two files give
    // an entry count of 3 further down.
    QJsonObject section = vault_section(entries({ entry_json("f1", "folder", "Photos"),
        entry_json("a", "file", "a.txt"), entry_json("a", "file", "dup.txt") }));
    // Both transfers carry the id t1. The transfer state is keyed by id and the later one wins,
    // hence the single "t1=later" below, while entries with equal ids are all kept.
    section.insert(QStringLiteral("transfers"),
        QJsonArray { QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
                         { QStringLiteral("batch_id"), QStringLiteral("first") } },
            QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
                { QStringLiteral("batch_id"), QStringLiteral("later") } } });
    publish(section);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(controller_->vaultWorkspaceCount(), 2) << "the decoded count stands in";
    EXPECT_EQ(controller_->vaultActiveWorkspaceId(), "w1");
    EXPECT_EQ(controller_->vaultActiveWorkspaceName(), "Vault w1");
    EXPECT_EQ(controller_->vaultActiveWorkspaceDetail(), "Personal");
    EXPECT_TRUE(controller_->vaultActiveCanWrite());
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Root");
    EXPECT_FALSE(controller_->vaultCanNavigateUp());
    EXPECT_EQ(controller_->vaultEntryCount(), 3);
    EXPECT_EQ(controller_->vaultBrowserContentsText(), "1 folders - 2 files");
    EXPECT_EQ(access_->vault_transfer_batches(), QStringList { QStringLiteral("t1=later") });
    // Duplicate ids: the first row answers and selection works by id.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral(" a ")));
    EXPECT_EQ(controller_->vaultSelectedObjectName(), "a.txt");
    // Rows are f1 at 0, a.txt at 1 and dup.txt at 2, so the first "a" is index 1. The id passed in
    // had blanks around it and still matched.
    EXPECT_EQ(controller_->vaultSelectedEntryIndex(), 1);

    // An explicit count overrides the number of decoded workspaces: the list in the section is the
    // same as before, yet the count goes from 2 to 7.
    section.insert(QStringLiteral("workspace_count"), QStringLiteral("7"));
    publish(section);
    EXPECT_EQ(controller_->vaultWorkspaceCount(), 7) << "a decimal string is a count";
}

// While a switch to another workspace is pending, a section may still describe the old one. Its
// workspace rows are taken over, but its loading flag, error and entries must not reach the
// screen.
TEST_F(VaultSnapshotFixture, APendingSwitchOnlyRefreshesTheWorkspaceRows)
{
    start();
    publish(vault_section(entries({ entry_json("a") })));
    // Set after the first publish, so that the entry "a" is in place and the test can see it
    // survive the next section.
    access_->set_pending_workspace_selection(QStringLiteral("w2"));
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    QJsonObject stale = vault_section();
    stale.insert(QStringLiteral("loading"), true);
    stale.insert(QStringLiteral("error"), QStringLiteral("stale"));
    stale.insert(QStringLiteral("workspaces"),
        QJsonArray { workspace_json("w1", "Renamed"), workspace_json("w2"), workspace_json("w3") });
    publish(stale);
    // The signal still fires once, because the workspace rows did change even though the rest of
    // the section was passed over.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(controller_->vaultWorkspaceCount(), 3);
    EXPECT_EQ(workspaces_model()->rowCount(), 3);
    // Row 1 is w2. The selected mark follows the pending choice and not w1, which is the active
    // workspace of the fixture's default section.
    EXPECT_TRUE(
        workspaces_model()->index(1, 0).data(VaultWorkspaceListModel::SelectedRole).toBool());
    EXPECT_FALSE(controller_->vaultLoading());
    EXPECT_TRUE(controller_->vaultError().isEmpty());
    EXPECT_EQ(entry_ids(), QStringList { QStringLiteral("a") });
    // The section did not confirm w2, so the pending choice has to stay; dropping it here would
    // let the next stale section take the window back to the old workspace.
    EXPECT_EQ(access_->pending_workspace_selection(), "w2");
}

// The header and contents texts in the states the screen shows.
TEST_F(VaultSnapshotFixture, HeaderStorageAndContentsTextsFollowTheLockState)
{
    start();
    // change edits a fresh default section before it is published; the remaining fields are the
    // texts and the folder count expected after that publish.
    struct Case
    {
        const char *name;
        std::function<void(QJsonObject &)> change;
        const char *detail;
        const char *contents;
        const char *breadcrumb;
        int folders;
    };
    // Its two counts are the source of "3 folders - 4 files" and of the folder count 3 in the
    // table. The table's lambda refers to this object by reference, so it has to outlive the loop.
    QJsonObject overview { { QStringLiteral("vault_id"), QStringLiteral("vault-w1") },
        { QStringLiteral("folder_count"), 3 }, { QStringLiteral("file_count"), 4 } };
    // The order of the rows matters because they share one controller. The third row checks that
    // the hint set by the second is gone, and the fifth expects the 3 and 4 that the fourth
    // delivered, since it sends no overview of its own.
    const std::vector<Case> cases = {
        { "locked without key material",
            [](QJsonObject &s) {
                s.insert(QStringLiteral("unlocked"), false);
                // With both flags off the text asks for the key material first. The next row
                // leaves this flag alone and gets the text about opening the Vault, so the two
                // locks are told apart.
                s.insert(QStringLiteral("key_material_unlocked"), false);
                s.insert(QStringLiteral("browser_loaded"), false);
            },
            "Personal", "Unlock key material to browse", "Locked", 0 },
        { "locked with key material",
            [](QJsonObject &s) {
                s.insert(QStringLiteral("unlocked"), false);
                s.insert(QStringLiteral("browser_loaded"), false);
            },
            "Personal", "Open this Vault to browse", "Locked", 0 },
        // Opened, its figures not in yet: the closed vault's hint must not stay behind.
        { "unlocked after a closed vault's hint, without an overview",
            [](QJsonObject &s) { s.insert(QStringLiteral("browser_loaded"), false); }, "Personal",
            "", "Root", 0 },
        { "unlocked with an overview",
            [&](QJsonObject &s) {
                // The flag and the object go in together. This is the row that gives the
                // controller real counts; the rows before it expect a folder count of 0.
                s.insert(QStringLiteral("overview_loaded"), true);
                s.insert(QStringLiteral("overview"), overview);
            },
            "Personal", "3 folders - 4 files", "Root", 3 },
        { "unlocked without an overview keeps the counts",
            [](QJsonObject &s) { s.insert(QStringLiteral("browser_loaded"), false); }, "Personal",
            "3 folders - 4 files", "Root", 3 },
        { "shared scope with both labels, locked",
            [](QJsonObject &s) {
                QJsonObject w = workspace_json("w1");
                w.insert(QStringLiteral("is_shared_scope"), true);
                // The %1 is literal text in the label. It must come out unchanged in "Personal -
                // %1 by Ann", so joining the two labels must not treat it as a placeholder.
                w.insert(QStringLiteral("secondary"), QStringLiteral("%1 by Ann"));
                s.insert(QStringLiteral("workspaces"), QJsonArray { w });
                // Locked on purpose: for a shared scope the contents text stays "Shared folder"
                // and does not turn into one of the unlock hints, although the breadcrumb still
                // says "Locked".
                s.insert(QStringLiteral("unlocked"), false);
                s.insert(QStringLiteral("browser_loaded"), false);
            },
            "Personal - %1 by Ann", "Shared folder", "Locked", 0 },
        { "no labels on a shared scope",
            [](QJsonObject &s) {
                QJsonObject w = workspace_json("w1");
                w.insert(QStringLiteral("is_shared_scope"), true);
                // With the scope label blank and no secondary label added, the detail falls back
                // to "Shared folder". The folder count is 0 here too, so the 3 kept by the fifth
                // row does not carry over to a shared scope.
                w.insert(QStringLiteral("scope_label"), QString());
                s.insert(QStringLiteral("workspaces"), QJsonArray { w });
            },
            "Shared folder", "Shared folder", "Root", 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new default section, so a key changed by one row is not sent
        // again by the next. Only the controller's own state carries over.
        QJsonObject section = vault_section();
        c.change(section);
        publish(section);
        EXPECT_EQ(controller_->vaultActiveWorkspaceDetail(), QString::fromUtf8(c.detail));
        EXPECT_EQ(controller_->vaultContentsText(), QString::fromUtf8(c.contents));
        EXPECT_EQ(controller_->vaultBreadcrumbText(), QString::fromUtf8(c.breadcrumb));
        EXPECT_EQ(controller_->vaultFolderCount(), c.folders);
    }
    // A selected id naming no workspace clears the active workspace.
    publish(with(vault_section(), QStringLiteral("selected_workspace_id"), QStringLiteral("gone")));
    // The name, the shared flag and the write permission fall with the id. An unknown workspace
    // must not inherit the write permission of the one that was active before.
    EXPECT_TRUE(controller_->vaultActiveWorkspaceId().isEmpty());
    EXPECT_TRUE(controller_->vaultActiveWorkspaceName().isEmpty());
    EXPECT_FALSE(controller_->vaultActiveSharedScope());
    EXPECT_FALSE(controller_->vaultActiveCanWrite());
}

// The storage line: the vault's own label, unless it only repeats the workspace total.
TEST_F(VaultSnapshotFixture, StorageTextKeepsTheShownTextForARepeatedTotal)
{
    start();
    struct Case
    {
        const char *current;
        const char *workspace;
        bool billing;
        const char *expected;
    };
    // The expected texts form a chain on one controller. The 2.0 GiB of the second row is still
    // shown in the third, where the label equals the total; the billing flag lets 5.0 GiB through
    // in the fourth; the last row has no label of its own, so 5.0 GiB stays and the total of 7.0
    // GiB is not used in its place.
    const std::vector<Case> cases = {
        { "", "", false, "" },
        { "  2.0 GiB ", "5.0 GiB", false, "2.0 GiB" },
        { "5.0 GiB", "5.0 GiB", false, "2.0 GiB" }, // repeats the total: the shown text stays
        { "5.0 GiB", "5.0 GiB", true, "5.0 GiB" },
        { "", "7.0 GiB", false, "5.0 GiB" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        QJsonObject w = workspace_json("w1");
        w.insert(QStringLiteral("storage_current_size_label"), text(c.current));
        w.insert(QStringLiteral("storage_workspace_current_size_label"), text(c.workspace));
        w.insert(QStringLiteral("storage_billing_details_visible"), c.billing);
        publish(with(vault_section(), QStringLiteral("workspaces"), QJsonArray { w }));
        EXPECT_EQ(controller_->vaultStorageText(), text(c.expected));
    }
}

TEST_F(VaultSnapshotFixture, FolderPathSearchAndSealedNames)
{
    start();
    // The entry has a plain name, but its encrypted metadata is marked as not decrypted. In that
    // state the plain name must not be shown, so the list has to use a placeholder.
    QJsonObject sealedEntry = entry_json("s", "file", "service-name.txt");
    sealedEntry.insert(QStringLiteral("has_encrypted_metadata"), true);
    sealedEntry.insert(QStringLiteral("metadata_decrypted"), false);
    sealedEntry.insert(QStringLiteral("encrypted_metadata"), QJsonObject {});
    // The same rule for a folder. It is the last element of the path, which makes f2 the current
    // object and its crumb the placeholder "Folder".
    QJsonObject sealedFolder = folder_json("f2", "service-folder");
    sealedFolder.insert(QStringLiteral("has_encrypted_metadata"), true);
    sealedFolder.insert(QStringLiteral("metadata_decrypted"), false);
    publish(vault_section(entries({ sealedEntry }),
        QJsonArray { folder_json("root", ""), folder_json("f1", "Photos"), sealedFolder }));
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Root / Photos / Folder");
    EXPECT_TRUE(controller_->vaultCanNavigateUp());
    EXPECT_EQ(access_->current_object(), "f2");
    EXPECT_EQ(entries_model()->index(0, 0).data(VaultEntryListModel::NameRole).toString(),
        "Encrypted object");
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("s")));
    // The placeholder exists for the list only. The selected name and the summary stay empty, so
    // "Encrypted object" cannot be taken for the object's real name.
    EXPECT_TRUE(controller_->vaultSelectedObjectName().isEmpty());
    EXPECT_TRUE(controller_->vaultSelectedObjectsSummary().isEmpty());
    const QVariantList crumbs = controller_->vaultBreadcrumbItems();
    ASSERT_EQ(crumbs.size(), 3);
    EXPECT_EQ(crumbs.at(2).toMap().value(QStringLiteral("label")).toString(), "Folder");
    // The last crumb stands for the folder on show and is marked as current.
    EXPECT_TRUE(crumbs.at(2).toMap().value(QStringLiteral("current")).toBool());

    // Search: the browser object does not move the folder or its path.
    QJsonObject search = vault_section(
        entries({ entry_json("hit") }), QJsonArray { folder_json("elsewhere", "Elsewhere") });
    // The search section names another folder path than the one on show. With search_active set
    // that path must be ignored, or the user would come back from the search to a different
    // folder.
    search.insert(QStringLiteral("search_active"), true);
    search.insert(QStringLiteral("search_query"), QStringLiteral(" tax "));
    search.insert(QStringLiteral("current_object_id"), QStringLiteral("f2"));
    publish(search);
    // Two blanks follow the colon: one belongs to the prefix, the other is the query's own leading
    // blank, which is not trimmed.
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Search:  tax ");
    EXPECT_EQ(controller_->vaultSearchQuery(), " tax ") << "the query as sent";
    EXPECT_FALSE(controller_->vaultCanNavigateUp());
    EXPECT_EQ(access_->current_object(), "f2");
    // Still root, f1 and f2 from the first publish, although the search section brought a path
    // with one folder. The path is kept while the crumbs and the way up are switched off.
    EXPECT_EQ(access_->folder_path_size(), 3u);
    EXPECT_EQ(controller_->vaultBrowserContentsText(), "1 results");
    EXPECT_TRUE(controller_->vaultBreadcrumbItems().isEmpty());
}

TEST_F(VaultSnapshotFixture, SenderNoteSettingsAndIntakeLinks)
{
    start();
    QJsonObject section = vault_section(entries({ entry_json("a"), entry_json("b") }));
    publish(section);
    // Selected before the note arrives, because a sender note is accepted only for the selected
    // object.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("a")));
    // The object id is trimmed before it is compared with the selection, while the note text is
    // kept with its blanks, as " Hi " shows below.
    section.insert(QStringLiteral("intake_sender_note_object_id"), QStringLiteral(" a "));
    section.insert(QStringLiteral("intake_sender_note"), QStringLiteral(" Hi "));
    section.insert(QStringLiteral("delete_action_requires_mfa"), true);
    // Without loaded settings the requirement in the line above is not taken over, so the getter
    // reads false even though the section says true.
    section.insert(QStringLiteral("settings_loaded"), false);
    // Four addresses for four outcomes: a path is completed with the web origin, the javascript
    // and file schemes give an empty text, and a full https address passes unchanged. A refused
    // address costs the row its link, not its place, so the model still has 4 rows.
    section.insert(QStringLiteral("vault_intakes"),
        QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("i1") },
                         { QStringLiteral("public_url"), QStringLiteral("/i/abc") } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("i2") },
                { QStringLiteral("public_url"), QStringLiteral("javascript:alert(1)") } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("i3") },
                { QStringLiteral("public_url"), QStringLiteral("file:///etc/passwd") } },
            QJsonObject { { QStringLiteral("id"), QStringLiteral("i4") },
                { QStringLiteral("public_url"), QStringLiteral("https://x.example.test/i/q") } } });
    publish(section);
    EXPECT_EQ(access_->sender_note(), " Hi ");
    bool noteRow = false;
    // Looks for the label in whatever row it stands, so the order of the detail rows is not fixed
    // by this test.
    for (const QVariant &row : controller_->vaultSelectedObjectDetailRows())
        noteRow = noteRow
            || row.toMap().value(QStringLiteral("label")) == QStringLiteral("Sender note");
    EXPECT_TRUE(noteRow);
    EXPECT_FALSE(controller_->vaultDeleteActionRequiresMfa()) << "settings are not loaded";
    EXPECT_FALSE(controller_->vaultSettingsLoaded());
    auto *intakes = qobject_cast<QAbstractItemModel *>(controller_->vaultIntakes());
    ASSERT_EQ(intakes->rowCount(), 4);
    // The model is reached through the general Qt interface, so the address role is given as a
    // number. It has to follow if the roles of that model are ever renumbered.
    const auto url
        = [&](int row) { return intakes->index(row, 0).data(Qt::UserRole + 6).toString(); };
    EXPECT_EQ(url(0), "https://web.example.test/i/abc");
    EXPECT_EQ(url(1), "");
    EXPECT_EQ(url(2), "");
    EXPECT_EQ(url(3), "https://x.example.test/i/q");
    EXPECT_EQ(controller_->vaultIntakeCount(), 4);

    // A note for another object is dropped.
    section.insert(QStringLiteral("intake_sender_note_object_id"), QStringLiteral("b"));
    publish(section);
    // The selection is still on a, and the note now belongs to b. Text and object id are cleared
    // together, so no id is left without its note.
    EXPECT_TRUE(access_->sender_note().isEmpty());
    EXPECT_TRUE(access_->sender_note_id().isEmpty());
}

TEST_F(VaultSnapshotFixture, PublicIntakeVerificationOpensOncePerTokenAndReportsARefusal)
{
    start();
    // Has to exist before the first publish, as it collects the addresses that the controller
    // opens.
    UrlRecorder urls;
    QJsonObject section = vault_section();
    section.insert(QStringLiteral("public_vault_intake_verification_pending"), true);
    section.insert(QStringLiteral("public_vault_intake_challenge_url"),
        QStringLiteral(" https://web.example.test/challenge "));
    // The token is what makes an opening unique. The section is published twice with token 3, and
    // only the first one may open the browser.
    section.insert(QStringLiteral("public_vault_intake_browser_open_token"), 3);
    publish(section);
    publish(section);
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened.first(), QUrl(QStringLiteral("https://web.example.test/challenge")));
    EXPECT_TRUE(controller_->browserInteractionPromptVisible());

    // A refused scheme with a new token: no browser, the sentence instead.
    section.insert(
        QStringLiteral("public_vault_intake_challenge_url"), QStringLiteral("file:///etc/passwd"));
    // The token is new, so an accepted address would be opened now. The count staying at 1
    // therefore comes from the scheme and not from a token that was already used.
    section.insert(QStringLiteral("public_vault_intake_browser_open_token"), 4);
    publish(section);
    EXPECT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(controller_->vaultPublicVaultIntakeError(),
        "Could not open your browser. Use Reopen Verification to continue.");

    // The prompt follows the pending flag, so ending the verification is enough to hide it.
    section.insert(QStringLiteral("public_vault_intake_verification_pending"), false);
    publish(section);
    EXPECT_FALSE(controller_->browserInteractionPromptVisible());
}

TEST_F(VaultSnapshotFixture, SignOutEmptiesTheVaultAndKeepsWhatTheAgentOwns)
{
    start();
    QJsonObject section = vault_section(entries({ entry_json("a"), entry_json("b") }));
    section.insert(QStringLiteral("share_links"),
        QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("l1") } } });
    section.insert(QStringLiteral("activity"),
        QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("e1") } } });
    section.insert(QStringLiteral("activity_page"), 2);
    section.insert(QStringLiteral("search_active"), true);
    section.insert(QStringLiteral("search_query"), QStringLiteral("q"));
    // A marker that should outlive the sign-out, unlike the search, the share links and the
    // activity set above.
    section.insert(QStringLiteral("public_vault_intake_error"), QStringLiteral("kept"));
    publish(section);
    // The section counts pages from 0 and the getter from 1, so 2 becomes 3. After the sign-out
    // the getter returns 0, which stands for no page at all.
    EXPECT_EQ(controller_->vaultActivityPage(), 3);
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("a")));
    access_->set_pending_workspace_selection(QStringLiteral("w1"));
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    access_->set_signed_in_through_setter(false);
    // At least one signal is required; how many the clearing emits is left open.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(workspaces_model()->rowCount(), 0);
    EXPECT_EQ(entries_model()->rowCount(), 0);
    EXPECT_EQ(controller_->vaultShareLinkCount(), 0);
    EXPECT_EQ(controller_->vaultActivityCount(), 0);
    EXPECT_EQ(controller_->vaultActivityPage(), 0);
    EXPECT_FALSE(controller_->vaultSearchActive());
    EXPECT_TRUE(controller_->vaultSelectedObjectId().isEmpty());
    EXPECT_FALSE(access_->browser_loaded());
    EXPECT_TRUE(controller_->vaultActiveWorkspaceId().isEmpty());
    EXPECT_FALSE(controller_->vaultUnlocked());
    EXPECT_TRUE(controller_->vaultKeyMaterialUnlocked()) << "the agent's next snapshot sets it";
    EXPECT_EQ(controller_->vaultPublicVaultIntakeError(), "kept");
    EXPECT_EQ(access_->pending_workspace_selection(), "w1");
}

// Whatever the agent sends, the window stays consistent and nothing crashes.
TEST_F(VaultSnapshotFixture, BadSectionsReadAsTheirDefaults)
{
    start();
    // Fatal makes the Qt model tester stop the process at the first broken model rule. The testers
    // are attached before the sections below are published, so they see the models change and not
    // just the end state.
    constexpr auto mode = QAbstractItemModelTester::FailureReportingMode::Fatal;
    QAbstractItemModelTester t1(workspaces_model(), mode);
    QAbstractItemModelTester t2(entries_model(), mode);
    QAbstractItemModelTester t3(
        qobject_cast<QAbstractItemModel *>(controller_->vaultIntakes()), mode);
    QAbstractItemModelTester t4(
        qobject_cast<QAbstractItemModel *>(controller_->vaultShareLinks()), mode);
    QAbstractItemModelTester t5(
        qobject_cast<QAbstractItemModel *>(controller_->vaultActivity()), mode);
    // Starts from good data, so that an empty list afterwards proves that the bad section cleared
    // it.
    publish(vault_section(entries({ entry_json("a") })));
    const QString longLabel(10000, QLatin1Char('x'));
    // section is published as it stands, not laid over the fixture's default section, so a key
    // left out here is really absent. check reads the controller right after its own publish.
    struct Case
    {
        const char *name;
        QJsonObject section;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        { "keys of another type",
            QJsonObject { { QStringLiteral("workspaces"), QStringLiteral("nope") },
                { QStringLiteral("workspace_count"), QStringLiteral("0x10") },
                { QStringLiteral("unlocked"), QStringLiteral("true") },
                { QStringLiteral("browser_loaded"), true }, { QStringLiteral("browser"), 5 },
                { QStringLiteral("share_links"), 1 },
                { QStringLiteral("activity_page"), QStringLiteral("two") } },
            [&] {
                // The workspaces value is a text and yields no rows, and "0x10" is not a decimal
                // number, so the count is 0 rather than 16.
                EXPECT_EQ(controller_->vaultWorkspaceCount(), 0);
                EXPECT_FALSE(controller_->vaultUnlocked());
                // The flag says loaded, but the browser value is the number 5. The flag alone is
                // not believed.
                EXPECT_FALSE(access_->browser_loaded());
                EXPECT_EQ(controller_->vaultBreadcrumbText(), "Locked");
                EXPECT_EQ(entries_model()->rowCount(), 0);
                // "two" is no number, and the result is 0, not the 1 that an unread page counted
                // from 0 would give.
                EXPECT_EQ(controller_->vaultActivityPage(), 0);
            } },
        { "records that do not decode",
            QJsonObject {
                { QStringLiteral("workspaces"),
                    QJsonArray {
                        QJsonObject { { QStringLiteral("name"), QStringLiteral("no ids") } }, 3 } },
                { QStringLiteral("settings_loaded"), true },
                { QStringLiteral("settings"),
                    QJsonObject { { QStringLiteral("display_name"), QStringLiteral("x") } } },
                { QStringLiteral("browser_loaded"), true },
                { QStringLiteral("browser"),
                    QJsonObject { { QStringLiteral("entries"), QJsonArray { entry_json("z") } } } },
                { QStringLiteral("public_vault_intake_manifest_loaded"), true },
                { QStringLiteral("public_vault_intake_manifest"),
                    QJsonObject { { QStringLiteral("name"), QStringLiteral("n") } } } },
            [&] {
                EXPECT_EQ(workspaces_model()->rowCount(), 0);
                // A browser object with entries and nothing else does not count as loaded, so the
                // entry "z" is not taken as a folder's contents.
                EXPECT_FALSE(access_->browser_loaded());
                EXPECT_FALSE(controller_->vaultPublicVaultIntakeLoaded());
                // A manifest that does not decode is dropped as a whole. Its name "n" must not
                // show on its own.
                EXPECT_TRUE(controller_->vaultPublicVaultIntakeName().isEmpty());
            } },
        { "texts shown exactly as sent",
            QJsonObject { { QStringLiteral("workspaces"),
                              QJsonArray { with(with(workspace_json("w1"), QStringLiteral("name"),
                                                    QStringLiteral("<b>%1</b>\nline")),
                                  QStringLiteral("scope_label"), longLabel) } },
                { QStringLiteral("selected_workspace_id"), QStringLiteral(" w1 ") },
                { QStringLiteral("error"), QStringLiteral(" %1 <i>bad</i>\n") } },
            [&] {
                // Markup, a literal %1 and the line break come through untouched. The selected id
                // " w1 " was still matched, so ids are trimmed while shown texts are not.
                EXPECT_EQ(controller_->vaultActiveWorkspaceName(), "<b>%1</b>\nline");
                EXPECT_EQ(controller_->vaultActiveWorkspaceDetail(), longLabel);
                EXPECT_EQ(controller_->vaultError(), " %1 <i>bad</i>\n");
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.section);
        c.check();
    }
    // An empty section changes nothing and emits nothing.
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    // Holds the error text of the last table row, which is not empty, so the comparison below
    // would notice if it were cleared.
    const QString error = controller_->vaultError();
    access_->snapshot(QJsonObject {
        { QStringLiteral("ready"), true }, { QStringLiteral("vault"), QJsonObject {} } });
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(controller_->vaultError(), error);
}

TEST(DesktopVaultUtilities, HumanBytesUnderEveryLocale)
{
    using desktop_app_controller_detail::format_human_bytes;
    // A default-constructed QLocale is a copy of the current default. The default is global to the
    // process and has to be put back for the tests that follow.
    const QLocale saved;
    // German writes a decimal comma. The expected texts keep the point under both locales, so the
    // result must not depend on the user's settings.
    for (const QLocale &locale : { QLocale::c(), QLocale(QLocale::German, QLocale::Germany) }) {
        QLocale::setDefault(locale);
        SCOPED_TRACE(locale.name().toStdString());
        EXPECT_EQ(format_human_bytes(0), "");
        EXPECT_EQ(format_human_bytes(-5), "");
        EXPECT_EQ(format_human_bytes(1), "1 B");
        // The last value shown in plain bytes. At 1024 the unit changes and one decimal appears;
        // 1536 / 1024 gives 1.5.
        EXPECT_EQ(format_human_bytes(1023), "1023 B");
        EXPECT_EQ(format_human_bytes(1024), "1.0 KiB");
        EXPECT_EQ(format_human_bytes(1536), "1.5 KiB");
        EXPECT_EQ(format_human_bytes(1073741824LL), "1.0 GiB");
        EXPECT_EQ(format_human_bytes(1099511627776LL), "1.0 TiB");
        // 1024 to the sixth power. PiB is the last unit, so the number goes on growing to 1024.0
        // and no larger unit is used. The LL on the first factor makes the whole product 64 bits
        // wide.
        EXPECT_EQ(format_human_bytes(1024LL * 1024 * 1024 * 1024 * 1024 * 1024), "1024.0 PiB");
    }
    // Reached even after a failed check, because EXPECT does not leave the test. An ASSERT in the
    // loop could skip this line.
    QLocale::setDefault(saved);
}

TEST(DesktopVaultUtilities, SafetyEventDecoderTable)
{
    using desktop_app_controller_detail::vault_sync_safety_event_from_json;
    struct Case
    {
        const char *name;
        const char *json;
        bool decodes;
        qint64 created;
    };
    // A root and a fingerprint that is not blank are both required, and an explicit pending of
    // false rejects the event. The last two rows have no pending key and still decode as pending.
    // created_at is read from text only: the number 5 gives 0, the text "5" gives 5.
    const std::vector<Case> cases = {
        { "not json", "{", false, 0 },
        { "not an object", "[1]", false, 0 },
        { "blank", "  ", false, 0 },
        { "not pending", R"({"pending":false,"sync_root_id":"r","fingerprint":"f"})", false, 0 },
        { "no fingerprint", R"({"sync_root_id":"r","fingerprint":"  "})", false, 0 },
        { "no root", R"({"fingerprint":"f"})", false, 0 },
        { "created as a number", R"({"sync_root_id":"r","fingerprint":"f","created_at":5})", true,
            0 },
        { "created as text", R"({"sync_root_id":" r ","fingerprint":"f","created_at":"5"})", true,
            5 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = vault_sync_safety_event_from_json(QString::fromUtf8(c.json));
        // ASSERT, because the fields checked below exist only for a decoded event; the rows that
        // should not decode are finished here.
        ASSERT_EQ(event.has_value(), c.decodes);
        if (!event)
            continue;
        EXPECT_TRUE(event->pending);
        EXPECT_EQ(event->sync_root_id, "r");
        EXPECT_EQ(event->created_at, c.created);
        // None of the rows has a title or a message, so these are the built-in texts.
        EXPECT_EQ(event->title, "Review Vault Sync");
        EXPECT_EQ(event->message, "Review the pending Vault Sync action before continuing.");
    }
    const auto kept = vault_sync_safety_event_from_json(QStringLiteral(
        R"({"sync_root_id":"r","fingerprint":"f","title":" T ","affected_paths":[" a ","",3]})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, " T ");
    // Of the three paths " a " is trimmed, the empty one is dropped and the number 3 is skipped.
    // The title, by contrast, keeps its blanks.
    EXPECT_EQ(kept->affected_paths, QStringList { QStringLiteral("a") });
}

TEST_F(VaultSnapshotFixture, PublicUrlsSizeTextsAndTheRefreshAfterSignIn)
{
    start();
    EXPECT_EQ(
        access_->resolve_public_url(QStringLiteral(" /i/abc ")), "https://web.example.test/i/abc");
    EXPECT_EQ(access_->resolve_public_url(QStringLiteral("https://other.example.test/x?y=1")),
        "https://other.example.test/x?y=1");
    EXPECT_EQ(access_->resolve_public_url(QStringLiteral("   ")), "");
    EXPECT_EQ(access_->vault_size_text(std::nullopt), "");
    // Zero reads like an unknown size: both give an empty text rather than "0 B".
    EXPECT_EQ(access_->vault_size_text(0), "");
    EXPECT_EQ(access_->vault_size_text(2048), "2.0 KiB");
    // Without an account GUID the refresh after sign-in sends nothing.
    access_->refresh_vault_after_auth();
    EXPECT_TRUE(vault_methods().isEmpty());
    EXPECT_FALSE(controller_->vaultRememberPasswordAvailable());
}

} // namespace desktop_app_controller_vault_snapshot_test
