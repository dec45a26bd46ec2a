/*
 * Checks the readers and writers that carry team records between JSON and structs, and the
 * functions that turn roles, permissions and states into display text. The record tests feed small
 * JSON literals to a reader, which answers with an optional that stays empty when the identifying
 * fields are missing or malformed. Round-trip tests write a struct, read it back and write it
 * again, so a field lost on the way shows up as a JSON difference. The tests share no state and
 * may run in any order.
 */
#include "desktop_client/teams/teams_types.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::teams {
namespace teams_types_test {

// Qt answers a parse error with a null document, whose object is empty. A typo in a literal
// therefore looks like a record without fields, so check the literal first when a test that
// expects no result passes unexpectedly.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(TeamsTypes, WorkspaceAndMemberRoundTrip)
{
    TeamWorkspace w;
    w.workspace_id = QStringLiteral("team-1");
    w.name = QStringLiteral("Team");
    w.owner_email = QStringLiteral("o@example.test");
    w.role = QStringLiteral("Manage Members");
    w.home_vertical = QStringLiteral("EU");
    w.home_vertical_display_name = QStringLiteral("Europe");
    w.home_app_host = QStringLiteral("eu.example.test");
    w.current_vertical = QStringLiteral("US");
    // The space in the path makes the URL pass through encoding and decoding, so the direct
    // comparison of open_url below also covers escaping.
    w.open_url = QUrl(QStringLiteral("https://eu.example.test/w/team 1"));
    w.is_owner = w.can_leave_team = w.can_manage_team_members = w.remote_access = true;
    // The default is true, as checked further down, so false proves that the value was really read
    // and not just left at its default.
    w.access_ready = false;
    const auto d = team_workspace_from_json(team_workspace_to_json(w));
    ASSERT_TRUE(d);
    // Comparing the written forms covers each key the writer emits. A struct field the writer
    // leaves out would go unnoticed here.
    EXPECT_EQ(team_workspace_to_json(*d), team_workspace_to_json(w));
    EXPECT_EQ(d->open_url, w.open_url);

    const QJsonObject defaults = team_workspace_to_json(TeamWorkspace());
    // A default workspace still writes all its keys, blank ones included. Adding or dropping a key
    // in the writer means changing this count.
    EXPECT_EQ(defaults.size(), 21);
    EXPECT_EQ(defaults.value(QStringLiteral("open_url")).toString(), QString());
    EXPECT_TRUE(defaults.value(QStringLiteral("access_ready")).toBool());

    TeamMember m;
    m.member_id = QStringLiteral("m-1");
    m.email = QStringLiteral("m@example.test");
    m.role = QStringLiteral("Zazuv");
    m.status = QStringLiteral("active");
    m.is_self = m.can_remove = true;
    const auto md = team_member_from_json(team_member_to_json(m));
    ASSERT_TRUE(md);
    EXPECT_EQ(team_member_to_json(*md), team_member_to_json(m));
}

TEST(TeamsTypes, WorkspaceRules)
{
    // A workspace_id of blanks counts as missing, so id takes its place. The fallback is taken as
    // it stands: " x " keeps its spaces.
    auto w = team_workspace_from_json(obj(R"({"workspace_id":"  ","id":" x "})"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->workspace_id, u" x ");
    EXPECT_FALSE(team_workspace_from_json(obj(R"({"name":"n"})")));

    // This id alone turns the private flag on, and the flag supplies the missing name. An explicit
    // false beats the id, which leaves the name empty, while an explicit true works with any other
    // id such as "t".
    w = team_workspace_from_json(obj(R"({"workspace_id":"private_workspace"})"));
    EXPECT_TRUE(w->private_workspace);
    EXPECT_EQ(w->name, u"Private Workspace");
    w = team_workspace_from_json(obj(R"({"workspace_id":"private_workspace","private_workspace":false})"));
    EXPECT_TRUE(w->name.isEmpty());
    w = team_workspace_from_json(obj(R"({"workspace_id":"t","private_workspace":true})"));
    EXPECT_EQ(w->name, u"Private Workspace");

    // The text "false" is not a JSON boolean, so access_ready keeps its default of true. The
    // vertical code is trimmed and upper-cased, but its display name is kept with its spaces.
    w = team_workspace_from_json(obj(
        R"({"workspace_id":"t","access_ready":"false","home_vertical":" eu ","open_url":"   ",
            "home_vertical_display_name":" Europe "})"));
    EXPECT_TRUE(w->access_ready);
    EXPECT_EQ(w->home_vertical, u"EU");
    EXPECT_EQ(w->home_vertical_display_name, u" Europe ");
    EXPECT_TRUE(w->open_url.isEmpty());

    const auto m = team_member_from_json(obj(R"({"id":"m","email":"  a@b.test "})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->email, u"a@b.test");
    EXPECT_FALSE(team_member_from_json(obj(R"({"email":"a@b.test"})")));
}

TEST(TeamsTypes, VaultAccessRecords)
{
    // The generation must be a string holding a positive 64-bit integer: a JSON number, zero, 2^63
    // and a leading space each void the whole record. The last row has a good generation but no
    // usable id.
    for (const char *bad : {R"({"vault_id":"v","authorization_generation":7})",
                            R"({"vault_id":"v","authorization_generation":"0"})",
                            R"({"vault_id":"v","authorization_generation":"9223372036854775808"})",
                            R"({"vault_id":"v","authorization_generation":" 1"})",
                            R"({"vault_id":"","id":"","authorization_generation":"1"})"})
        EXPECT_FALSE(team_vault_access_vault_from_json(obj(bad))) << bad;
    // This is the largest generation accepted, one below the value refused above. An empty
    // vault_id falls back to id.
    const auto v = team_vault_access_vault_from_json(
        obj(R"({"vault_id":"","id":"v","authorization_generation":"9223372036854775807"})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->vault_id, u"v");
    EXPECT_TRUE(v->name.isEmpty());

    // The algorithm may arrive as a number and is kept as text, so 7 becomes "7".
    const auto member = team_vault_access_member_from_json(
        obj(R"({"member_id":"  ","id":"m","access_key_algorithm":7,"email":" e "})"));
    ASSERT_TRUE(member);
    EXPECT_EQ(member->member_id, u"m");
    EXPECT_EQ(member->access_key_algorithm, u"7");
    EXPECT_EQ(member->email, u"e");

    // An access entry links a vault to a member, so a general id cannot stand in for a blank
    // vault_id as it does for a vault.
    EXPECT_FALSE(team_vault_access_entry_from_json(obj(R"({"vault_id":"","member_id":"m","id":"x"})")));
    auto entry = team_vault_access_entry_from_json(obj(R"({"vault_id":"v","member_id":"m"})"));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->can_modify);
    EXPECT_EQ(entry->permission, u"read");
    EXPECT_EQ(entry->permission_label, u"Read only");
    // The permission is trimmed and lower-cased before its synonym is looked up: " READ_Write "
    // becomes read_write, then write. A label that came with the record wins over the derived one.
    entry = team_vault_access_entry_from_json(
        obj(R"({"vault_id":"v","member_id":"m","permission":" READ_Write ","permission_label":"Custom"})"));
    EXPECT_EQ(entry->permission, u"write");
    EXPECT_EQ(entry->permission_label, u"Custom");

    // The writer maps synonyms too, so "admin" leaves as "manage" even when the struct was filled
    // by hand. The label is not derived again.
    TeamVaultAccessEntry admin;
    admin.vault_id = QStringLiteral("v");
    admin.member_id = QStringLiteral("m");
    admin.permission = QStringLiteral("admin");
    admin.permission_label = QStringLiteral("as stored");
    const QJsonObject written = team_vault_access_entry_to_json(admin);
    EXPECT_EQ(written.value(QStringLiteral("permission")).toString(), u"manage");
    EXPECT_EQ(written.value(QStringLiteral("permission_label")).toString(), u"as stored");

    TeamVaultAccessMember full;
    full.member_id = QStringLiteral("m");
    full.access_key_algorithm = QStringLiteral("3");
    full.has_vault_key_material = true;
    EXPECT_EQ(team_vault_access_member_to_json(
                  *team_vault_access_member_from_json(team_vault_access_member_to_json(full))),
              team_vault_access_member_to_json(full));
}

TEST(TeamsTypes, FiveListsSkipNonObjectsKeepingOrder)
{
    // Each object carries the id keys of all five record kinds, so one array serves all five
    // readers. Checking element 1 after the size shows that the order survived the three skipped
    // values.
    const QJsonArray array = QJsonDocument::fromJson(R"(["s", 1, null,
        {"workspace_id":"a","member_id":"a","vault_id":"a","authorization_generation":"1"},
        {"workspace_id":"b","member_id":"b","vault_id":"b","authorization_generation":"2"}])")
                                 .array();
    const auto workspaces = team_workspaces_from_json(array);
    const auto members = team_members_from_json(array);
    const auto vaults = team_vault_access_vaults_from_json(array);
    const auto candidates = team_vault_access_members_from_json(array);
    const auto entries = team_vault_access_entries_from_json(array);
    ASSERT_EQ(workspaces.size(), 2u);
    ASSERT_EQ(members.size(), 2u);
    ASSERT_EQ(vaults.size(), 2u);
    ASSERT_EQ(candidates.size(), 2u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(workspaces[1].workspace_id, u"b");
    EXPECT_EQ(members[1].member_id, u"b");
    EXPECT_EQ(vaults[1].vault_id, u"b");
    EXPECT_EQ(candidates[1].member_id, u"b");
    EXPECT_EQ(entries[1].vault_id, u"b");
}

TEST(TeamsTypes, Labels)
{
    // Role names are trimmed but matched with their case: " Admin " is known, while "admin" gives
    // an empty string.
    EXPECT_EQ(normalize_team_role(QStringLiteral(" Admin ")), u"Manage Members");
    EXPECT_TRUE(normalize_team_role(QStringLiteral("admin")).isEmpty());
    EXPECT_EQ(normalize_team_role(QStringLiteral("Zazuv only")), u"Zazuv");
    EXPECT_EQ(team_vault_permission_label(QStringLiteral("read_write")), u"Read and write");

    // With both flags set, the flags decide and the role text is ignored. The calls below clear
    // them, so the text counts, and an empty role becomes Member.
    EXPECT_EQ(team_role_label(QStringLiteral("x"), true, true), u"Personal");
    EXPECT_EQ(team_role_label(QStringLiteral("relay"), false, false), u"relay");
    EXPECT_EQ(team_role_label(QStringLiteral(" Manage Teams "), false, false), u"Org Admin");
    EXPECT_EQ(team_role_label(QStringLiteral(" Other "), false, false), u"Other");
    EXPECT_EQ(team_role_label(QString(), false, false), u"Member");

    // The same workspace changes step by step, so each expectation depends on the assignments
    // before it. A ready remote workspace is named by its vertical code, one that is not ready by
    // its display name, and a local one ignores both.
    TeamWorkspace w;
    w.remote_access = true;
    w.home_vertical = QStringLiteral("EU");
    EXPECT_EQ(team_access_label(w), u"Open in EU");
    w.home_vertical.clear();
    EXPECT_EQ(team_access_label(w), u"Remote workspace");
    w.access_ready = false;
    EXPECT_EQ(team_access_label(w), u"Available after regional sync");
    w.home_vertical_display_name = QStringLiteral("Europe");
    EXPECT_EQ(team_access_label(w), u"Available in Europe after regional sync");
    w.access_ready = true;
    w.remote_access = false;
    EXPECT_EQ(team_access_label(w), u"Local ready");

    // Known states match in any case after trimming. An unknown state is shown trimmed, and a
    // blank one becomes Unknown.
    EXPECT_EQ(team_member_status_label(QStringLiteral(" PENDING ")), u"Invited");
    EXPECT_EQ(team_member_status_label(QStringLiteral(" Suspended ")), u"Suspended");
    EXPECT_EQ(team_member_status_label(QStringLiteral("   ")), u"Unknown");
    EXPECT_EQ(team_member_status_label(QStringLiteral("active")), u"Active");
}

} // namespace teams_types_test
} // namespace vorlen::desktop::teams
