/*
 * Checks five Qt list models over vault records: their role names, the texts they derive, their
 * lookups by id and the signals they send when a list is replaced. Setters take whole lists and
 * compare them with what is held, so an equal list stays silent. The workspace model patches
 * changed roles in place, while the tests of the entry, link and intake models expect a reset for
 * changed records. That comparison must agree with comparing the records' JSON forms, which one
 * test checks for each record type. Most model tests also run under Qt's model tester.
 */
#include "desktop_app/models/vault_activity_list_model.h"
#include "desktop_app/models/vault_entry_list_model.h"
#include "desktop_app/models/vault_intake_list_model.h"
#include "desktop_app/models/vault_share_link_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vault_list_models_test {

using namespace vorlen::desktop::vault;

// Fatal mode ends the process at the first broken model rule, so a failure shows up at the call
// that caused it.
constexpr auto kFatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

// The scope label is filled in because the detail text is built from it. Tests of the fallback
// texts have to clear it first.
VaultWorkspace workspace(const QString &id)
{
    VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = QStringLiteral("vault-") + id;
    w.name = QStringLiteral("Name ") + id;
    w.scope_label = QStringLiteral("Personal");
    return w;
}

// The remaining fields keep their defaults, so a plain file made here has an empty detail text.
VaultEntry entry(const QString &id, const QString &type = QStringLiteral("file"))
{
    VaultEntry e;
    e.object_id = id;
    e.name = QStringLiteral("name-") + id;
    e.type = type;
    return e;
}

// dataChanged carries the top-left index, the bottom-right index and the roles, in that order, so
// the roles are argument 2.
QList<int> roles_of(const QList<QVariant> &signal)
{
    return signal.at(2).value<QList<int>>();
}

TEST(VaultListModels, RoleNamesAndNumbersAreTheScreensNames)
{
    VaultWorkspaceListModel workspaces;
    VaultEntryListModel entries;
    VaultShareLinkListModel links;
    VaultActivityListModel activity;
    VaultIntakeListModel intakes;
    const auto names = [](const QAbstractItemModel &model) {
        QStringList out;
        const QHash<int, QByteArray> roles = model.roleNames();
        // Walks upward from the first custom role and stops at the first gap, so the joined text
        // also fixes the numeric order of the roles. A role beyond a gap would be missing from the
        // walk, which the size check below catches.
        for (int role = Qt::UserRole + 1; roles.contains(role); ++role)
            out.append(QString::fromLatin1(roles.value(role)));
        EXPECT_EQ(out.size(), roles.size());
        return out.join(QLatin1Char(','));
    };
    EXPECT_EQ(names(workspaces),
        "workspaceId,vaultId,name,detail,kindLabel,scopeLabel,secondary,teamId,selected,"
        "sharedScope,vaultIntake,canWrite,storageText");
    EXPECT_EQ(names(entries),
        "objectId,name,type,typeLabel,detail,updatedLabel,versionLabel,folder,file,"
        "metadataAvailable,selected,pendingDelete,parentObjectId,metadataGeneration,"
        "vaultIntakeUpload,checked");
    EXPECT_EQ(names(links),
        "shareLinkId,targetObjectId,targetName,targetType,targetPath,status,createdAt,"
        "expiresAt,objectCount,downloadCount,maxDownloads,canRevoke,active");
    EXPECT_EQ(names(activity),
        "activityId,title,body,when,userEmail,objectKind,bytesDeltaText,transferActivity,"
        "targetName,detail");
    EXPECT_EQ(names(intakes),
        "vaultIntakeId,name,status,routeLabel,metaLabel,publicUrl,instructions,detail,active");
    // Spot checks of the absolute numbers: 16 entry roles starting at 257 end at 272, and 13
    // workspace roles end at 269. Inserting a role in the middle would shift the later ones.
    EXPECT_EQ(int(VaultEntryListModel::CheckedRole), 272);
    EXPECT_EQ(int(VaultWorkspaceListModel::StorageTextRole), 269);
}

// Each case changes one thing of a list of three and says which signal the views get.
struct WorkspacePatchCase
{
    const char *name;
    std::function<void(std::vector<VaultWorkspace> &)> change;
    // True when the model is expected to rebuild the views. Such cases leave roles empty, since no
    // dataChanged may come along with the reset.
    bool reset;
    QList<int> roles; // for row 1; empty: no dataChanged
};

TEST(VaultListModels, WorkspaceReplacementPatchesOnlyTheChangedRoles)
{
    // The detail text is derived from the scope label, so changing that label must announce both
    // roles. The root object id feeds no role, so its change is silent yet still has to be stored.
    // A different order or length cannot be patched row by row and resets.
    const std::vector<WorkspacePatchCase> cases = {
        { "equal list", [](auto &) {}, false, {} },
        { "name only", [](auto &l) { l[1].name = QStringLiteral("Renamed"); }, false,
            { VaultWorkspaceListModel::NameRole } },
        { "scope label only", [](auto &l) { l[1].scope_label = QStringLiteral("Team"); }, false,
            { VaultWorkspaceListModel::DetailRole, VaultWorkspaceListModel::ScopeLabelRole } },
        { "root object only", [](auto &l) { l[1].root_object_id = QStringLiteral("r2"); }, false,
            {} },
        { "workspace storage label",
            [](auto &l) { l[1].storage_workspace_current_size_label = QStringLiteral("2 GiB"); },
            false, { VaultWorkspaceListModel::StorageTextRole } },
        { "reorder", [](auto &l) { std::swap(l[0], l[2]); }, true, {} },
        { "one more", [](auto &l) { l.push_back(workspace(QStringLiteral("w4"))); }, true, {} },
    };
    for (const WorkspacePatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        VaultWorkspaceListModel model;
        QAbstractItemModelTester tester(&model, kFatal);
        std::vector<VaultWorkspace> list = { workspace(QStringLiteral("w1")),
            workspace(QStringLiteral("w2")), workspace(QStringLiteral("w3")) };
        // The first fill happens before the spies are created, so its reset is not counted.
        model.setWorkspaces(list);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        c.change(list);
        model.setWorkspaces(list);
        EXPECT_EQ(resets.size(), c.reset ? 1 : 0);
        if (c.roles.isEmpty()) {
            EXPECT_EQ(changes.size(), 0);
        } else {
            ASSERT_EQ(changes.size(), 1);
            EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 1);
            EXPECT_EQ(changes.at(0).at(1).toModelIndex().row(), 1);
            // The lists are compared in order as well as content, so the model must report Detail
            // before ScopeLabel.
            EXPECT_EQ(roles_of(changes.at(0)), c.roles);
        }
        // Whatever the signal, the new list is what the model holds.
        ASSERT_EQ(model.workspaces().size(), list.size());
        // Matters most for the root object case: with no signal sent, this is the one check that
        // the new value was taken over.
        EXPECT_EQ(model.workspaces(), list);
    }
}

TEST(VaultListModels, WorkspaceTextsAndLookups)
{
    VaultWorkspaceListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    std::vector<VaultWorkspace> list(4);
    list[0] = workspace(QStringLiteral("a"));
    // The percent signs check that values are joined as plain text. With chained QString::arg
    // calls, a "%1" inside the first value would be taken for a placeholder and replaced by the
    // second.
    list[0].scope_label = QStringLiteral("%1 Team");
    list[0].secondary = QStringLiteral("%2 shared");
    list[1] = workspace(QStringLiteral("b"));
    // Rows 1 to 3 cover the fallbacks of the detail text. Without a scope label, row 3 shows its
    // secondary text alone, row 1 shows "Shared folder" because of its shared flag, and row 2,
    // with neither, shows "Vault workspace".
    list[1].scope_label.clear();
    list[1].is_shared_scope = true;
    // The storage text can come from this label as well as from
    // storage_workspace_current_size_label, which is left unset here.
    list[1].storage_current_size_label = QStringLiteral("1.0 GiB");
    list[2] = workspace(QStringLiteral("c"));
    list[2].scope_label.clear();
    list[3] = workspace(QStringLiteral("d"));
    list[3].scope_label.clear();
    list[3].secondary = QStringLiteral("Only second");
    model.setWorkspaces(list);
    const auto text
        = [&](int row, int role) { return model.data(model.index(row), role).toString(); };
    EXPECT_EQ(text(0, VaultWorkspaceListModel::DetailRole), "%1 Team - %2 shared");
    EXPECT_EQ(text(1, VaultWorkspaceListModel::DetailRole), "Shared folder");
    EXPECT_EQ(text(2, VaultWorkspaceListModel::DetailRole), "Vault workspace");
    EXPECT_EQ(text(3, VaultWorkspaceListModel::DetailRole), "Only second");
    EXPECT_EQ(text(1, VaultWorkspaceListModel::StorageTextRole), "1.0 GiB");
    // Ids are trimmed before the search. The result is the address of the element in the model's
    // own list, not of a copy.
    EXPECT_EQ(model.workspaceById(QStringLiteral("  c ")), &model.workspaces()[2]);
    EXPECT_EQ(model.workspaceById(QStringLiteral("zz")), nullptr);
    // An unknown role on a valid row gives an invalid QVariant.
    EXPECT_FALSE(model.data(model.index(0), 999).isValid());
    EXPECT_EQ(model.rowCount(model.index(0)), 0);

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // The id is trimmed before it is compared with the current one, so the second call changes
    // nothing and a single signal results. That signal spans all four rows but names just the
    // selected role.
    model.setSelectedWorkspaceId(QStringLiteral(" b "));
    model.setSelectedWorkspaceId(QStringLiteral("b"));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changes.at(0).at(1).toModelIndex().row(), 3);
    EXPECT_EQ(roles_of(changes.at(0)), QList<int> { VaultWorkspaceListModel::SelectedRole });
    EXPECT_TRUE(model.data(model.index(1), VaultWorkspaceListModel::SelectedRole).toBool());
}

TEST(VaultListModels, EntriesResetOnAnyChangeOfTheirFormAndOnlyThen)
{
    VaultEntryListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    std::vector<VaultEntry> list = { entry(QStringLiteral("1")), entry(QStringLiteral("2")) };
    // Filled before the spy exists, so the counts below start at zero.
    model.setEntries(list);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.setEntries(list);
    EXPECT_EQ(resets.size(), 0);
    // The byte size is not part of the agent's form: no change.
    list[1].plain_byte_size = 99;
    model.setEntries(list);
    EXPECT_EQ(resets.size(), 0);
    // Unlike the workspace model, a change to one field of one entry resets the whole list here.
    list[1].updated_label = QStringLiteral("today");
    model.setEntries(list);
    EXPECT_EQ(resets.size(), 1);
    // Rows picked from a listing by position: the same pick copies nothing and signals nothing.
    const std::vector<VaultEntry> listing = { entry(QStringLiteral("0")), list[0], list[1] };
    model.setEntriesFrom(listing, { 1, 2 });
    EXPECT_EQ(resets.size(), 1);
    // Positions index into the listing and their order is kept: { 2, 0 } gives the entry with id
    // "2" first and "0" second.
    model.setEntriesFrom(listing, { 2, 0 });
    EXPECT_EQ(resets.size(), 2);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.entries()[1].object_id, "0");
    // Puts ids "1" and "2" back in rows 0 and 1, which the selection and check steps below rely
    // on.
    model.setEntries(list);

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.setSelectedObjectId(QStringLiteral(" 2 "));
    model.setSelectedObjectId(QStringLiteral("2"));
    // Ids are trimmed and blank ones dropped, which leaves just "1". The next call passes that
    // same set and so sends nothing, giving two signals in all: one for the selection and one for
    // the checks.
    model.setCheckedObjectIds({ QStringLiteral(" 1"), QString(), QStringLiteral("  ") });
    model.setCheckedObjectIds({ QStringLiteral("1") });
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(roles_of(changes.at(0)), QList<int> { VaultEntryListModel::SelectedRole });
    EXPECT_EQ(roles_of(changes.at(1)), QList<int> { VaultEntryListModel::CheckedRole });
    // The signal reaches down to the last row even though only row 0 became checked.
    EXPECT_EQ(changes.at(1).at(1).toModelIndex().row(), 1);
    EXPECT_EQ(model.selectedObjectId(), "2");
    EXPECT_TRUE(model.data(model.index(0), VaultEntryListModel::CheckedRole).toBool());
    // A set made up of blanks counts as empty, so this clears the checks.
    model.setCheckedObjectIds({ QString(), QStringLiteral(" ") });
    EXPECT_TRUE(model.checkedObjectIds().isEmpty());
}

TEST(VaultListModels, EntryRolesAndDetailTexts)
{
    struct Case
    {
        const char *name;
        std::function<void(VaultEntry &)> make;
        const char *detail;
    };
    // Parts are joined with " - " and blank ones left out. The order shown is pending delete, then
    // kind, then version. A folder without a type label reads "Folder", and its "inode/directory"
    // note does not appear.
    const std::vector<Case> cases = {
        { "folder with directory note",
            [](VaultEntry &e) {
                e.type = QStringLiteral("folder");
                e.note = QStringLiteral("inode/directory");
                e.is_pending_delete = true;
                e.version_label = QStringLiteral("v2");
            },
            "Pending delete - Folder - v2" },
        { "folder with its type label",
            [](VaultEntry &e) {
                e.type = QStringLiteral("folder");
                e.type_label = QStringLiteral(" Album ");
            },
            "Album" },
        { "file version dash left out",
            [](VaultEntry &e) {
                // A version of exactly "-" counts as no version. The comparison does not trim, so
                // the spaced dash in the next case is shown as it stands.
                e.version_label = QStringLiteral("-");
                e.updated_label = QStringLiteral("Mon");
            },
            "Mon" },
        { "file version spaced dash kept",
            [](VaultEntry &e) { e.version_label = QStringLiteral(" - "); }, " - " },
        { "intake upload with a note",
            [](VaultEntry &e) {
                e.is_vault_intake_upload = true;
                e.note = QStringLiteral(" from Ann ");
            },
            "Public intake - from Ann" },
        { "plain file", [](VaultEntry &) {}, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh file entry, so changes do not add up across cases.
        VaultEntry e = entry(QStringLiteral("x"));
        c.make(e);
        EXPECT_EQ(vault_entry_detail_text(e), QString::fromUtf8(c.detail));
    }

    VaultEntryListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    VaultEntry unnamed = entry(QStringLiteral("u"));
    unnamed.name.clear();
    // Shares its id with the file entry added after it, to show which of the two a lookup returns.
    VaultEntry sealed = entry(QStringLiteral("s"), QStringLiteral("folder"));
    sealed.has_encrypted_metadata = true;
    sealed.encrypted_metadata.metadata_generation = 4;
    model.setEntries({ unnamed, sealed, entry(QStringLiteral("s")) });
    // An entry without a name still needs something to show, so the name role falls back to a
    // fixed text.
    EXPECT_EQ(
        model.data(model.index(0), VaultEntryListModel::NameRole).toString(), "Encrypted object");
    EXPECT_EQ(model.entryById(QStringLiteral(" u ")), &model.entries()[0]);
    // Duplicate ids: the first row answers.
    EXPECT_EQ(model.entryById(QStringLiteral("s")), &model.entries()[1]);
    // Without encrypted metadata the generation reads 0; the sealed row reports the 4 set above.
    EXPECT_EQ(model.data(model.index(0), VaultEntryListModel::MetadataGenerationRole).toInt(), 0);
    EXPECT_EQ(model.data(model.index(1), VaultEntryListModel::MetadataGenerationRole).toInt(), 4);
    EXPECT_TRUE(model.data(model.index(1), VaultEntryListModel::FolderRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), VaultEntryListModel::FileRole).toBool());
    // Row 3 is one past the end, so index() itself gives an invalid index and data() has to cope
    // with it.
    EXPECT_FALSE(model.data(model.index(3, 0), VaultEntryListModel::NameRole).isValid());
    EXPECT_FALSE(model.data(model.index(0), 999).isValid());
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
}

// The models' equality rule against comparing the agent's JSON forms, one field at a time.
template <typename Record, typename ToJson, typename Same>
void expect_same_form_matches_json(const Record &base,
    const std::vector<std::pair<const char *, std::function<void(Record &)>>> &changes,
    ToJson toJson, Same same)
{
    // Each change is applied to a fresh copy of the base. No case states whether the records
    // should be equal: the JSON comparison decides and same() has to agree. A field newly added to
    // the JSON is therefore covered only once a case here changes it.
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        Record other = base;
        change(other);
        EXPECT_EQ(same(base, other), toJson(base) == toJson(other));
        // Run with the arguments swapped too, since an equality rule has to be symmetric.
        EXPECT_EQ(same(other, base), toJson(base) == toJson(other));
    }
}

TEST(VaultListModels, EqualityIsEqualityOfTheAgentsJsonForms)
{
    using EntryChange = std::pair<const char *, std::function<void(VaultEntry &)>>;
    // The two envelope cases make the same generation change without and with
    // has_encrypted_metadata. A rule that compared the envelope without regard to that flag would
    // disagree with a JSON form that leaves the envelope out when the flag is off.
    expect_same_form_matches_json<VaultEntry>(entry(QStringLiteral("e")),
        std::vector<EntryChange> {
            { "same", [](VaultEntry &) {} },
            { "name", [](VaultEntry &e) { e.name += QLatin1Char('x'); } },
            { "byte size", [](VaultEntry &e) { e.plain_byte_size = 5; } },
            { "version", [](VaultEntry &e) { e.version = 3; } },
            { "updated at", [](VaultEntry &e) { e.updated_at_epoch = 7; } },
            { "current", [](VaultEntry &e) { e.is_current_version = false; } },
            { "hidden envelope",
                [](VaultEntry &e) { e.encrypted_metadata.metadata_generation = 9; } },
            { "shown envelope",
                [](VaultEntry &e) {
                    e.has_encrypted_metadata = true;
                    e.encrypted_metadata.metadata_generation = 9;
                } },
            { "sha", [](VaultEntry &e) { e.plaintext_sha256_hex = QStringLiteral("ab"); } },
        },
        vault_entry_to_json, vault_entry_same_form);
    using WorkspaceChange = std::pair<const char *, std::function<void(VaultWorkspace &)>>;
    // Covers root_object_id, which no workspace role shows. The model still has to see such a
    // change as a difference in order to store the new list.
    expect_same_form_matches_json<VaultWorkspace>(workspace(QStringLiteral("w")),
        std::vector<WorkspaceChange> {
            { "same", [](VaultWorkspace &) {} },
            { "root", [](VaultWorkspace &w) { w.root_object_id = QStringLiteral("r"); } },
            { "can write", [](VaultWorkspace &w) { w.can_write = false; } },
            { "hidden envelope",
                [](VaultWorkspace &w) { w.encrypted_metadata.metadata_generation = 3; } },
            { "generation",
                [](VaultWorkspace &w) { w.authorization_generation = QStringLiteral("2"); } },
        },
        vault_workspace_to_json, vault_workspace_same_form);
    VaultShareLink link;
    link.id = QStringLiteral("l");
    using LinkChange = std::pair<const char *, std::function<void(VaultShareLink &)>>;
    expect_same_form_matches_json<VaultShareLink>(link,
        std::vector<LinkChange> {
            { "same", [](VaultShareLink &) {} },
            { "status", [](VaultShareLink &l) { l.status = QStringLiteral("Revoked"); } },
            { "downloads", [](VaultShareLink &l) { l.download_count = 2; } },
            { "expires epoch", [](VaultShareLink &l) { l.expires_at_epoch = 11; } },
            { "hidden envelope",
                [](VaultShareLink &l) { l.target_encrypted_metadata.metadata_generation = 3; } },
        },
        vault_share_link_to_json, vault_share_link_same_form);
    // The delta case uses a negative value, so the sign takes part in the comparison as well.
    VaultActivityItem item;
    item.id = QStringLiteral("a");
    using ItemChange = std::pair<const char *, std::function<void(VaultActivityItem &)>>;
    expect_same_form_matches_json<VaultActivityItem>(item,
        std::vector<ItemChange> {
            { "same", [](VaultActivityItem &) {} },
            { "title", [](VaultActivityItem &a) { a.title = QStringLiteral("t"); } },
            { "delta", [](VaultActivityItem &a) { a.bytes_delta = -1; } },
            { "hidden envelope",
                [](VaultActivityItem &a) { a.encrypted_metadata.metadata_generation = 3; } },
        },
        vault_activity_item_to_json, vault_activity_item_same_form);
    // Settings are nested inside the summary, so these cases also reach into that struct and into
    // its list of targets.
    VaultIntakeSummary summary;
    summary.id = QStringLiteral("i");
    using SummaryChange = std::pair<const char *, std::function<void(VaultIntakeSummary &)>>;
    expect_same_form_matches_json<VaultIntakeSummary>(summary,
        std::vector<SummaryChange> {
            { "same", [](VaultIntakeSummary &) {} },
            { "url", [](VaultIntakeSummary &s) { s.public_url = QStringLiteral("/i/x"); } },
            { "max size", [](VaultIntakeSummary &s) { s.settings.max_upload_size_bytes = 5; } },
            { "targets",
                [](VaultIntakeSummary &s) {
                    s.settings.notify_targets = { QStringLiteral("a") };
                } },
        },
        vault_intake_summary_to_json, vault_intake_summary_same_form);
}

TEST(VaultListModels, ByteTextsDeltasAndDetails)
{
    using namespace vault_model_text;
    // The unit is chosen before rounding: 1023.6 is below 1024, so it stays in bytes and rounds to
    // "1024 B". From KiB on there is one decimal, so 1536 / 1024 gives "1.5 KiB". PiB is the
    // largest unit, which is why 1024 to the sixth power reads "1024.0 PiB". Negative, NaN and
    // infinite sizes show as "0 B".
    const std::vector<std::pair<double, const char *>> sizes = {
        { 1023, "1023 B" },
        { 1023.6, "1024 B" },
        { 1024, "1.0 KiB" },
        { 1536, "1.5 KiB" },
        { 1048576, "1.0 MiB" },
        { -5, "0 B" },
        { 0, "0 B" },
        { std::nan(""), "0 B" },
        { std::numeric_limits<double>::infinity(), "0 B" },
        { 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024, "1024.0 PiB" },
    };
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(format_bytes(bytes), QString::fromUtf8(text)) << bytes;
    EXPECT_EQ(signed_bytes_delta_text(0), "0 B");
    // The sign is written separately from the size, because format_bytes turns any negative number
    // into "0 B". Zero gets no sign.
    EXPECT_EQ(signed_bytes_delta_text(-2048), "-2.0 KiB");
    EXPECT_EQ(signed_bytes_delta_text(100), "+100 B");
    VaultActivityItem item;
    item.bytes_delta = 1536;
    EXPECT_EQ(activity_detail(item), "+1.5 KiB");
    item.user_email = QStringLiteral("a@b.test");
    item.object_kind = QStringLiteral("file");
    EXPECT_EQ(activity_detail(item), "a@b.test - file - +1.5 KiB");
    item = {};
    // A zero delta adds no part to the detail, although signed_bytes_delta_text(0) itself returns
    // "0 B".
    EXPECT_EQ(activity_detail(item), "");

    VaultIntakeSummary s;
    // With verification off, the detail has no part for it, so the expected texts hold just the
    // access code, expiry and size parts.
    s.settings.require_human_verification = false;
    s.settings.require_access_code = true;
    s.settings.auto_expire = true;
    s.settings.expire_after_days = 7;
    // 2 * 1024 * 1024 bytes, shown as "Max 2.0 MiB".
    s.settings.max_upload_size_bytes = 2097152;
    EXPECT_EQ(vault_intake_detail(s), "Access code required - Expires after 7 days - Max 2.0 MiB");
    // Auto expiry stays on with 0 days, so the text falls back to "Auto expire" without a number.
    // A configured access code replaces the "required" wording even though the requirement is
    // still set, and a maximum size of 0 drops the size part.
    s.settings.expire_after_days = 0;
    s.settings.access_code_configured = true;
    s.settings.max_upload_size_bytes = 0;
    EXPECT_EQ(vault_intake_detail(s), "Access code configured - Auto expire");
}

TEST(VaultListModels, LinkActivityAndIntakeRowsWithTheirFallbacks)
{
    VaultShareLinkListModel links;
    VaultActivityListModel activity;
    VaultIntakeListModel intakes;
    QAbstractItemModelTester t1(&links, kFatal);
    QAbstractItemModelTester t2(&activity, kFatal);
    QAbstractItemModelTester t3(&intakes, kFatal);

    // Neither link gets a status text, so the status shown has to come from is_active. The missing
    // expiry of the first one reads "Never".
    VaultShareLink active;
    active.id = QStringLiteral("l1");
    active.is_active = true;
    VaultShareLink inactive;
    inactive.id = QStringLiteral("l2");
    inactive.expires_at = QStringLiteral("tomorrow");
    links.setShareLinks({ active, inactive });
    QSignalSpy linkResets(&links, &QAbstractItemModel::modelReset);
    links.setShareLinks({ active, inactive });
    EXPECT_EQ(linkResets.size(), 0);
    const auto link = [&](int row, int role) { return links.data(links.index(row), role); };
    EXPECT_EQ(link(0, VaultShareLinkListModel::StatusRole).toString(), "Active");
    EXPECT_EQ(link(1, VaultShareLinkListModel::StatusRole).toString(), "Inactive");
    EXPECT_EQ(link(0, VaultShareLinkListModel::ExpiresAtRole).toString(), "Never");
    EXPECT_EQ(link(1, VaultShareLinkListModel::ExpiresAtRole).toString(), "tomorrow");
    EXPECT_EQ(link(0, VaultShareLinkListModel::TargetNameRole).toString(), "Shared object");
    // The 13 link roles run from 257 to 269, so 270 is the first number past them.
    EXPECT_FALSE(link(0, 270).isValid());
    EXPECT_FALSE(links.data(links.index(2), VaultShareLinkListModel::StatusRole).isValid());
    // Asserted, not just expected, because the next line dereferences the result and must not run
    // on a null pointer.
    ASSERT_NE(links.shareLinkById(QStringLiteral("  l2 ")), nullptr);
    EXPECT_EQ(links.shareLinkById(QStringLiteral("  l2 "))->expires_at, "tomorrow");
    // The download count is part of the link's compared form, so changing it alone resets the
    // list.
    inactive.download_count = 1;
    links.setShareLinks({ active, inactive });
    EXPECT_EQ(linkResets.size(), 1);

    VaultActivityItem item;
    item.id = QStringLiteral("a");
    activity.setItems({ item });
    EXPECT_EQ(activity.data(activity.index(0), VaultActivityListModel::TitleRole).toString(),
        "Vault activity");
    // The role shows "0 B" for an unset delta, while the detail text leaves a zero delta out.
    EXPECT_EQ(
        activity.data(activity.index(0), VaultActivityListModel::BytesDeltaTextRole).toString(),
        "0 B");

    // The three summaries cover the status rule. An unset status counts as active and reads
    // "Active", "ACTIVE" is matched without regard to case, and "paused" is not active.
    VaultIntakeSummary a;
    a.id = QStringLiteral("i1");
    VaultIntakeSummary b;
    b.id = QStringLiteral("i2");
    b.name = QStringLiteral("Drop box");
    b.status = QStringLiteral("ACTIVE");
    VaultIntakeSummary c;
    c.id = QStringLiteral("i3");
    c.status = QStringLiteral("paused");
    intakes.setItems({ a, b, c });
    const auto intake = [&](int row, int role) { return intakes.data(intakes.index(row), role); };
    EXPECT_EQ(intake(0, VaultIntakeListModel::NameRole).toString(), "Vault Intake");
    EXPECT_EQ(intake(0, VaultIntakeListModel::StatusRole).toString(), "Active");
    EXPECT_TRUE(intake(0, VaultIntakeListModel::ActiveRole).toBool());
    EXPECT_TRUE(intake(1, VaultIntakeListModel::ActiveRole).toBool());
    EXPECT_FALSE(intake(2, VaultIntakeListModel::ActiveRole).toBool());
    EXPECT_EQ(intakes.vaultIntakeById(QStringLiteral(" i2 "))->name, "Drop box");
    // Ids are trimmed but compared with regard to case, unlike the status, so "I2" does not find
    // "i2".
    EXPECT_EQ(intakes.vaultIntakeById(QStringLiteral("I2")), nullptr);
    QSignalSpy intakeResets(&intakes, &QAbstractItemModel::modelReset);
    intakes.setItems({ a, b, c });
    EXPECT_EQ(intakeResets.size(), 0);
    // The same three records in another order are a different list, so the model resets.
    intakes.setItems({ b, a, c });
    EXPECT_EQ(intakeResets.size(), 1);
}

} // namespace vault_list_models_test
