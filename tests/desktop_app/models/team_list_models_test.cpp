/*
 * Exercises five Qt list models for workspaces, members and vault access by filling them with
 * small records and reading their roles back. A first test runs them through replacements and
 * selections under item model testers and checks their role numbering. The others look at one or
 * two models at a time: which signals a selection sends, how raw fields become labels, how lookups
 * match ids and how a selected vault filters the rules. Ids are trimmed before they are compared,
 * but letter case counts.
 */
#include "desktop_app/models/team_member_list_model.h"
#include "desktop_app/models/team_vault_access_entry_list_model.h"
#include "desktop_app/models/team_vault_access_member_list_model.h"
#include "desktop_app/models/team_vault_access_vault_list_model.h"
#include "desktop_app/models/team_workspace_list_model.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace vorlen::desktop::teams;

// The role is given blanks on purpose, so tests can tell the raw role, which keeps them, from the
// label derived from it. The URL ends in the id, which shows which record a row came from.
TeamWorkspace workspace(const char *id, bool isPrivate = false)
{
    TeamWorkspace w;
    w.workspace_id = QString::fromUtf8(id);
    w.name = QStringLiteral("Name of ") + w.workspace_id;
    w.private_workspace = isPrivate;
    w.role = QStringLiteral(" Manage Members ");
    w.open_url = QUrl(QStringLiteral("https://team.example.test/w/") + w.workspace_id);
    return w;
}

// Omitted fields stay empty strings, which is how the label tests get their fallback texts.
TeamMember member(const QString &id, const QString &email = {}, const QString &role = {},
    const QString &status = {})
{
    TeamMember m;
    m.member_id = id;
    m.email = email;
    m.role = role;
    m.status = status;
    return m;
}

TeamVaultAccessVault vault(const QString &id, const QString &name)
{
    TeamVaultAccessVault v;
    v.vault_id = id;
    v.name = name;
    return v;
}

// The permission and its label are separate fields, and the label deliberately differs from the
// permission so that a test can see which of the two a role returns.
TeamVaultAccessEntry entry(const char *vault, const char *member)
{
    TeamVaultAccessEntry e;
    e.vault_id = QString::fromUtf8(vault);
    e.member_id = QString::fromUtf8(member);
    e.permission = QStringLiteral("read");
    e.permission_label = QStringLiteral("Read only");
    return e;
}

// Reads one role down the rows as strings, so booleans appear as "true" and "false" and URLs as
// their text. A role the model does not serve would appear as an empty string.
QStringList column(const QAbstractItemModel &model, int role)
{
    QStringList values;
    for (int row = 0; row < model.rowCount(); ++row)
        values.append(model.data(model.index(row, 0), role).toString());
    return values;
}

TEST(TeamListModels, PassTheItemModelTesterThroughReplacementsAndSelections)
{
    TeamWorkspaceListModel workspaces;
    TeamMemberListModel members;
    TeamVaultAccessVaultListModel vaults;
    TeamVaultAccessMemberListModel accessMembers;
    TeamVaultAccessEntryListModel entries;
    const QAbstractItemModelTester::FailureReportingMode mode
        = QAbstractItemModelTester::FailureReportingMode::Fatal;
    // The testers are declared after the models they watch and so are destroyed before them. They
    // check consistency by themselves whenever a model signals a change, which is why the calls
    // below need no expectations.
    QAbstractItemModelTester t1(&workspaces, mode);
    QAbstractItemModelTester t2(&members, mode);
    QAbstractItemModelTester t3(&vaults, mode);
    QAbstractItemModelTester t4(&accessMembers, mode);
    QAbstractItemModelTester t5(&entries, mode);

    workspaces.setWorkspaces({ workspace("private_workspace", true), workspace("t1") });
    workspaces.setSelectedWorkspaceId(QStringLiteral("t1"));
    // Clearing the rows while an id is still selected covers a selection that no longer matches a
    // row.
    workspaces.setWorkspaces({});
    members.setMembers({ member(QStringLiteral("m1")), member(QStringLiteral("m2")) });
    vaults.setVaults({ vault(QStringLiteral("v1"), QStringLiteral("One")) });
    TeamVaultAccessMember candidate;
    candidate.member_id = QStringLiteral("m1");
    accessMembers.setMembers({ candidate });
    entries.setEntries({ entry("v1", "m1"), entry("v2", "m1") });
    // The entry model is taken through a filter set on existing rules, a replacement under an
    // active filter, and then the removal of the filter.
    entries.setSelectedVaultId(QStringLiteral("v1"));
    entries.setEntries({ entry("v1", "m2") });
    entries.setSelectedVaultId(QString());

    const QList<const QAbstractItemModel *> all { &workspaces, &members, &vaults, &accessMembers,
        &entries };
    for (const QAbstractItemModel *model : all) {
        const QHash<int, QByteArray> names = model->roleNames();
        EXPECT_EQ(names.size(), names.keys().size());
        // Role numbers must start at Qt::UserRole + 1 and have no gaps: with n names, the n
        // numbers from 257 on must be present.
        for (int role = Qt::UserRole + 1; role < Qt::UserRole + 1 + names.size(); ++role)
            EXPECT_TRUE(names.contains(role)) << model->metaObject()->className() << role;
    }
    EXPECT_EQ(members.roleNames().value(TeamMemberListModel::SelfRole), QByteArray("selfMember"));
    // 267 is the eleventh role counted from 257. The fixed number catches a role inserted before
    // it, which the gap check above would let pass.
    EXPECT_EQ(int(TeamVaultAccessEntryListModel::CanModifyRole), 267);
}

TEST(TeamWorkspaceListModel, ANewSelectionNotifiesOnlyTheSelectedRole)
{
    TeamWorkspaceListModel model;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // Selecting before the rows exist must work. The id is kept without its blanks and takes
    // effect when the workspaces arrive, so t2 is selected right after the fill.
    model.setSelectedWorkspaceId(QStringLiteral(" t2 "));
    EXPECT_EQ(changed.size(), 0) << "an empty model stores the id silently";
    model.setWorkspaces({ workspace("private_workspace", true), workspace("t1"), workspace("t2") });
    EXPECT_EQ(column(model, TeamWorkspaceListModel::SelectedRole),
        (QStringList { QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("true") }));
    // Only the reset spy is cleared, so that the count further down covers the selections alone.
    // The change spy is still at 0, because filling the model resets it and sends no dataChanged.
    reset.clear();

    model.setSelectedWorkspaceId(QStringLiteral("t2\t"));
    EXPECT_EQ(changed.size(), 0) << "the same id with blanks";

    model.setSelectedWorkspaceId(QStringLiteral("t1"));
    ASSERT_EQ(changed.size(), 1);
    // The signal spans rows 0 to 2, although only t1 and t2 change their value; the role list is
    // what keeps the update small.
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), 0);
    EXPECT_EQ(changed.first().at(1).toModelIndex().row(), 2);
    EXPECT_EQ(changed.first().at(2).value<QList<int>>(),
        QList<int> { TeamWorkspaceListModel::SelectedRole });
    EXPECT_EQ(reset.size(), 0);

    // No row has this id, so the selection ends up on none of them, but the stored id did change
    // and that is still announced.
    model.setSelectedWorkspaceId(QStringLiteral("T1"));
    EXPECT_EQ(changed.size(), 2) << "another letter case is another id";
    EXPECT_EQ(column(model, TeamWorkspaceListModel::SelectedRole),
        (QStringList { QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("false") }));
}

TEST(TeamWorkspaceListModel, RowsServeTheirRolesAndNothingElse)
{
    TeamWorkspaceListModel model;
    TeamWorkspace remote = workspace("t1");
    remote.remote_access = true;
    remote.home_vertical = QStringLiteral("EU");
    remote.home_vertical_display_name = QStringLiteral("Europe");
    // The remote record and a plain one share the id t1, with the remote one first, so the lookup
    // below can show which of the two is found.
    model.setWorkspaces({ workspace("private_workspace", true), remote, workspace("t1") });

    EXPECT_EQ(column(model, TeamWorkspaceListModel::KindRole),
        (QStringList { QStringLiteral("private"), QStringLiteral("team"), QStringLiteral("team") }));
    // The private workspace reads "Personal" although its role field is the same as that of the
    // others. For team rows the padded " Manage Members " is still recognised and becomes "Admin".
    EXPECT_EQ(column(model, TeamWorkspaceListModel::RoleLabelRole),
        (QStringList { QStringLiteral("Personal"), QStringLiteral("Admin"), QStringLiteral("Admin") }));
    EXPECT_EQ(column(model, TeamWorkspaceListModel::RoleNameRole).at(1),
        QStringLiteral(" Manage Members "));
    // The display name "Europe" is used for the label, not the short "EU".
    EXPECT_EQ(column(model, TeamWorkspaceListModel::AccessLabelRole).at(1),
        QStringLiteral("Open in Europe"));
    EXPECT_EQ(column(model, TeamWorkspaceListModel::OpenUrlRole).at(1),
        QStringLiteral("https://team.example.test/w/t1"));

    // The model serves its own roles only, so even the standard display role is invalid. Row 3 is
    // one past the end, and a list row has no children.
    EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(3), TeamWorkspaceListModel::NameRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), TeamWorkspaceListModel::NameRole).isValid());
    EXPECT_EQ(model.rowCount(model.index(0)), 0);

    // Lookups trim their argument and find the first of duplicates.
    ASSERT_NE(model.workspaceById(QStringLiteral(" t1 ")), nullptr);
    EXPECT_TRUE(model.workspaceById(QStringLiteral("t1"))->remote_access);
    EXPECT_EQ(model.workspaceById(QStringLiteral("T1")), nullptr);
    // Blanks trim to an empty id, which matches nothing here. An empty id is not rejected as such:
    // once a workspace with an empty id is present, the same lookup finds it.
    EXPECT_EQ(model.workspaceById(QStringLiteral("   ")), nullptr);
    model.setWorkspaces({ workspace("") });
    EXPECT_NE(model.workspaceById(QStringLiteral("   ")), nullptr);
}

TEST(TeamVaultAccessEntryListModel, ShowsOnlyTheSelectedVaultsRulesInTheirOrder)
{
    TeamVaultAccessEntryListModel model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Two rules belong to v1, with m3 before m1, so sorted output would differ from the order
    // given. "V1" must stay out, since letter case counts.
    model.setEntries({ entry("v1", "m3"), entry("v2", "m1"), entry("v1", "m1"),
        entry("V1", "m2") });
    EXPECT_EQ(model.rowCount(), 0) << "no vault chosen, no rows";

    model.setSelectedVaultId(QStringLiteral(" v1 "));
    EXPECT_EQ(column(model, TeamVaultAccessEntryListModel::MemberIdRole),
        (QStringList { QStringLiteral("m3"), QStringLiteral("m1") }));
    EXPECT_EQ(column(model, TeamVaultAccessEntryListModel::PermissionLabelRole).first(),
        QStringLiteral("Read only"));
    // The resets so far serve as a baseline, so the checks below compare differences and do not
    // depend on how many resets the setup took.
    const int resets = int(reset.size());

    // The line break is trimmed away, leaving the id already selected, so the model must do
    // nothing.
    model.setSelectedVaultId(QStringLiteral("v1\n"));
    EXPECT_EQ(reset.size(), resets);
    model.setSelectedVaultId(QStringLiteral("v9"));
    EXPECT_EQ(reset.size(), resets + 1);
    EXPECT_EQ(model.rowCount(), 0);
    model.setSelectedVaultId(QStringLiteral("v8"));
    EXPECT_EQ(reset.size(), resets + 2) << "a new filter resets even when the rows stay the same";

    model.setSelectedVaultId(QStringLiteral("v2"));
    // Replacing the rules keeps the chosen vault: the new v2 rule shows up without another
    // selection.
    model.setEntries({ entry("v2", "m7") });
    EXPECT_EQ(column(model, TeamVaultAccessEntryListModel::MemberIdRole),
        QStringList { QStringLiteral("m7") });
}

TEST(TeamVaultAccessMemberListModel, EligibleForGrantNeedsKeyMaterialAndNoOwnership)
{
    // The four combinations of the two flags; only a member who is not an owner and has key
    // material is eligible.
    const struct
    {
        bool owner;
        bool keyMaterial;
        bool eligible;
    } cases[] = { { false, true, true }, { true, true, false }, { false, false, false },
        { true, false, false } };
    std::vector<TeamVaultAccessMember> rows;
    for (const auto &c : cases) {
        TeamVaultAccessMember member;
        // The size before the push gives the ids m0 to m3, so the id matches the position in the
        // table.
        member.member_id = QStringLiteral("m%1").arg(rows.size());
        member.is_team_owner = c.owner;
        member.has_vault_key_material = c.keyMaterial;
        // Blanks and capitals must not matter to the status label: this still reads "Invited".
        member.status = QStringLiteral(" PENDING ");
        rows.push_back(member);
    }
    TeamVaultAccessMemberListModel model;
    // The rows are moved away here, so the loop below compares with the table. That works because
    // the model keeps the order it was given.
    model.setMembers(std::move(rows));
    for (int row = 0; row < model.rowCount(); ++row) {
        EXPECT_EQ(model.data(model.index(row), TeamVaultAccessMemberListModel::EligibleForGrantRole)
                      .toBool(),
            cases[row].eligible)
            << row;
        EXPECT_EQ(model.data(model.index(row), TeamVaultAccessMemberListModel::StatusLabelRole)
                      .toString(),
            QStringLiteral("Invited"));
    }
    // The id is trimmed for this lookup too. Finding m2 also shows that the rows really arrived;
    // with an empty model the loop above would check nothing.
    EXPECT_NE(model.memberById(QStringLiteral(" m2")), nullptr);
}

TEST(TeamMemberListModel, LabelsAndLookups)
{
    TeamMember owner = member(QStringLiteral("m1"), QStringLiteral("o@x.test"),
        QStringLiteral("Manage Teams"), QStringLiteral("active"));
    // The ownership flag outranks the role text: "Manage Teams" is not shown, the label is
    // "Owner".
    owner.is_team_owner = true;
    TeamMember self = member(QStringLiteral("m2"), QStringLiteral("m@x.test"),
        QStringLiteral("Zazuv"), QString());
    self.is_self = true;
    TeamMemberListModel model;
    // The third member repeats the id m1 without email, role or status. It supplies the fallback
    // labels "Member" and "Unknown", and it would give an empty email if the lookup took the last
    // match.
    model.setMembers({ owner, self, member(QStringLiteral("m1")) });
    EXPECT_EQ(column(model, TeamMemberListModel::RoleLabelRole),
        (QStringList { QStringLiteral("Owner"), QStringLiteral("Zazuv only"),
            QStringLiteral("Member") }));
    EXPECT_EQ(column(model, TeamMemberListModel::StatusLabelRole),
        (QStringList { QStringLiteral("Active"), QStringLiteral("Unknown"),
            QStringLiteral("Unknown") }));
    EXPECT_EQ(model.memberById(QStringLiteral("m1"))->email, QStringLiteral("o@x.test"));
    EXPECT_EQ(column(model, TeamMemberListModel::SelfRole).at(1), QStringLiteral("true"));

    TeamVaultAccessVaultListModel vaults;
    vaults.setVaults({ vault(QStringLiteral("v1"), QStringLiteral("One")),
        vault(QStringLiteral("v1"), QStringLiteral("Two")) });
    // With two vaults of the same id the first one wins, as in the member lookup; an id that is
    // not there gives a null pointer, so callers must check before using the result.
    EXPECT_EQ(vaults.vaultById(QStringLiteral(" v1"))->name, QStringLiteral("One"));
    EXPECT_EQ(vaults.vaultById(QStringLiteral("v2")), nullptr);
}

} // namespace
