#include "vault_sync_engine_queue_fixture.h"

#include <QDateTime>

namespace vorlen::desktop::agent_detail::vault_sync_queue_testing {
namespace {

DesktopVaultSyncCondition condition(const QString &severity, const QString &reason, const QString &path = QString())
{
    DesktopVaultSyncCondition c;
    c.severity = severity;
    c.category = QStringLiteral("local");
    c.reason = reason;
    c.relative_path = path;
    c.message = QStringLiteral("Shown as it is.");
    return c;
}

class VaultSyncEngineConditionsTest : public VaultSyncEngineQueueTest
{
public:
    std::vector<DesktopVaultSyncCondition> open() { return store->vault_sync_conditions(root.sync_root_id); }

    QStringList open_reasons()
    {
        QStringList reasons;
        for (const DesktopVaultSyncCondition &c : open())
            reasons.append(c.reason);
        reasons.sort();
        return reasons;
    }

    // Stored as another writer left it, letter case and spaces included.
    void store_raw(DesktopVaultSyncCondition c)
    {
        c.sync_root_id = root.sync_root_id;
        c.condition_id = QStringLiteral("raw-") + c.reason;
        c.created_at = 100;
        c.updated_at = 100;
        ASSERT_TRUE(store->save_vault_sync_condition(c));
    }
};

TEST_F(VaultSyncEngineConditionsTest, APassThatReportsNothingResolvesItsWarningsAndKeepsItsFailures)
{
    store_raw(condition(QStringLiteral("warning"), QStringLiteral("stale-warning")));
    store_raw(condition(QStringLiteral("notice"), QStringLiteral("stale-notice")));
    store_raw(condition(QStringLiteral("failure"), QStringLiteral("failed-upload")));
    store_raw(condition(QStringLiteral("  Failure "), QStringLiteral("failed-download")));
    ASSERT_TRUE(impl().save_conditions_and_resolve_stale(root, {}));
    EXPECT_EQ(open_reasons(), (QStringList{QStringLiteral("failed-download"), QStringLiteral("failed-upload")}));
}

TEST_F(VaultSyncEngineConditionsTest, ReportedConditionsAreNormalisedAndKeepOneRowAcrossPasses)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    DesktopVaultSyncCondition computed = condition(QStringLiteral(" WARNING "), QStringLiteral(" skipped "),
                                                   QStringLiteral("./docs//a.txt"));
    computed.category = QStringLiteral(" Local ");
    computed.local_relative_path = QStringLiteral("docs/a.txt ");
    DesktopVaultSyncCondition given = condition(QStringLiteral("warning"), QStringLiteral("kept-id"));
    given.condition_id = QStringLiteral(" given-id ");
    given.created_at = 1700000000;
    DesktopVaultSyncRoot ninth = root;
    ninth.sync_root_id = QStringLiteral("root-9");
    ASSERT_TRUE(store->save_vault_sync_root(ninth));
    DesktopVaultSyncCondition other_root = condition(QStringLiteral("warning"), QStringLiteral("keeps-its-root"));
    other_root.sync_root_id = QStringLiteral("root-9");
    DesktopVaultSyncCondition no_severity = condition(QString(), QStringLiteral("unnamed"));
    ASSERT_TRUE(impl().save_conditions_and_resolve_stale(root, {computed, given, other_root, no_severity}));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const std::vector<DesktopVaultSyncCondition> rows = open();
    ASSERT_EQ(rows.size(), 2u);
    std::optional<DesktopVaultSyncCondition> a;
    std::optional<DesktopVaultSyncCondition> b;
    for (const DesktopVaultSyncCondition &row : rows)
        (row.reason == QLatin1String("skipped") ? a : b) = row;
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sync_root_id, root.sync_root_id);
    EXPECT_EQ(a->workspace_id, root.workspace_id);
    EXPECT_EQ(a->vault_id, root.vault_id);
    EXPECT_EQ(a->severity, QStringLiteral("warning"));
    EXPECT_EQ(a->category, QStringLiteral("local"));
    EXPECT_EQ(a->relative_path, QStringLiteral("docs/a.txt"));
    EXPECT_EQ(a->local_relative_path, QStringLiteral("docs/a.txt"));
    EXPECT_EQ(a->message, QStringLiteral("Shown as it is."));
    EXPECT_EQ(a->condition_id, desktop_vault_sync_condition_id(*a));
    EXPECT_GE(a->created_at, before);
    EXPECT_LE(a->created_at, after);
    EXPECT_GE(a->updated_at, before);
    EXPECT_EQ(b->condition_id.trimmed(), QStringLiteral("given-id"));
    EXPECT_EQ(b->created_at, 1700000000);
    EXPECT_GE(b->updated_at, before);
    // Named another root, it was saved there, not here.
    EXPECT_EQ(store->vault_sync_conditions(QStringLiteral("root-9")).size(), 1u);

    // The next pass reports only the first; the second is resolved, and comes back as one row
    // when reported again.
    ASSERT_TRUE(impl().save_conditions_and_resolve_stale(root, {computed}));
    EXPECT_EQ(open_reasons(), QStringList{QStringLiteral("skipped")});
    ASSERT_TRUE(impl().save_conditions_and_resolve_stale(root, {computed, given}));
    EXPECT_EQ(open_reasons(), (QStringList{QStringLiteral("kept-id"), QStringLiteral("skipped")}));
    for (const DesktopVaultSyncCondition &row : open()) {
        if (row.reason == QLatin1String("kept-id")) {
            EXPECT_EQ(row.created_at, 1700000000);
        }
    }
}

TEST_F(VaultSyncEngineConditionsTest, ASaveTheDatabaseRefusesResolvesNothing)
{
    store_raw(condition(QStringLiteral("warning"), QStringLiteral("stale-warning")));
    fail_inserts_into(QStringLiteral("vault_sync_conditions"));
    EXPECT_FALSE(impl().save_conditions_and_resolve_stale(root, {condition(QStringLiteral("warning"), QStringLiteral("new"))}));
    EXPECT_EQ(open_reasons(), QStringList{QStringLiteral("stale-warning")});
    EXPECT_FALSE(impl().upsert_condition(condition(QStringLiteral("warning"), QStringLiteral("new"))));
    EXPECT_EQ(open_reasons(), QStringList{QStringLiteral("stale-warning")});
}

TEST_F(VaultSyncEngineConditionsTest, WithoutTheStateDatabaseNothingIsSavedOrResolved)
{
    store_raw(condition(QStringLiteral("warning"), QStringLiteral("stale-warning")));
    sync().root = root;
    sync().conditions = open();
    session.state_store_open = false;
    EXPECT_FALSE(impl().save_conditions_and_resolve_stale(root, {}));
    EXPECT_FALSE(impl().upsert_condition(condition(QStringLiteral("warning"), QStringLiteral("new"))));
    impl().resolve_selected_conditions_for_root(root.sync_root_id);
    DesktopVaultSyncRoot unnamed = root;
    unnamed.sync_root_id = QStringLiteral("  ");
    session.state_store_open = true;
    EXPECT_FALSE(impl().save_conditions_and_resolve_stale(unnamed, {}));
    EXPECT_EQ(open_reasons(), QStringList{QStringLiteral("stale-warning")});
    EXPECT_EQ(sync().conditions.size(), 1u);
}

TEST_F(VaultSyncEngineConditionsTest, ResettingARootsConditionsEmptiesTheListOnlyWhereItIsShown)
{
    store_raw(condition(QStringLiteral("failure"), QStringLiteral("failed-upload")));
    sync().root = root;
    sync().conditions = open();
    const int scheduled = scheduled_broadcasts;
    // A root of a workspace that is not selected: its rows go, the list shown stays.
    state().selected_workspace_id = QStringLiteral("workspace-2");
    impl().resolve_selected_conditions_for_root(QStringLiteral(" root-1 "));
    EXPECT_TRUE(open().empty());
    EXPECT_EQ(sync().conditions.size(), 1u);
    EXPECT_EQ(scheduled_broadcasts, scheduled);
    state().selected_workspace_id = root.workspace_id;
    impl().resolve_selected_conditions_for_root(QStringLiteral("root-1"));
    EXPECT_TRUE(sync().conditions.empty());
    EXPECT_EQ(scheduled_broadcasts, scheduled + 1);
}

} // namespace
} // namespace vorlen::desktop::agent_detail::vault_sync_queue_testing
