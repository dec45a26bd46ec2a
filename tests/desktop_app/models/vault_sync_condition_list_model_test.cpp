/*
 * Feeds lists of conditions to VaultSyncConditionListModel through setConditions and checks what a
 * view would then see: the role names, the reset and change signals, and the values worked out for
 * each row. The rows come from condition() and six(), whose fixed defaults make two calls with the
 * same arguments give equal rows. QSignalSpy counts the signals, while QAbstractItemModelTester
 * watches that the model keeps to Qt's rules for item models. Each test builds its own models, so
 * nothing carries over between tests.
 */
#include "desktop_app/models/vault_sync_condition_list_model.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace vault_sync_condition_list_model_test {

using vorlen::desktop::DesktopVaultSyncCondition;
using Role = VaultSyncConditionListModel::Role;

// With Fatal, a broken model rule ends the process through qFatal. The QtTest mode would report to
// QtTest instead, and gtest would not see the failure.
constexpr auto kFatal = QAbstractItemModelTester::FailureReportingMode::Fatal;

// The time is a constant and not the clock, since the test that sends the same list twice needs
// rows that compare equal. The queue id is empty unless given, so a failure made with the defaults
// is not a clearable one.
DesktopVaultSyncCondition condition(const QString &id,
    const QString &severity = QStringLiteral("warning"), const QString &queue = {},
    const QString &root = QStringLiteral("r1"))
{
    DesktopVaultSyncCondition c;
    c.condition_id = id;
    c.sync_root_id = root;
    c.severity = severity;
    c.category = QStringLiteral("transfer");
    c.queue_id = queue;
    c.display_name = QStringLiteral("name-") + id;
    c.updated_at = 100;
    return c;
}

// Ids run from c0 to c5 in row order. Each call builds a new list, so passing six() twice makes
// the model compare values.
std::vector<DesktopVaultSyncCondition> six()
{
    std::vector<DesktopVaultSyncCondition> rows;
    for (int i = 0; i < 6; ++i)
        rows.push_back(condition(QStringLiteral("c%1").arg(i)));
    return rows;
}

TEST(VaultSyncConditionListModel, RoleNamesAreTheDialogsNames)
{
    const VaultSyncConditionListModel model;
    const QHash<int, QByteArray> roles = model.roleNames();
    QStringList names;
    // QHash has no order, so the names are collected by walking the role numbers up to the first
    // gap. The size check after it fails if a role lies past a gap or below the starting number.
    for (int role = Qt::UserRole + 1; roles.contains(role); ++role)
        names.append(QString::fromLatin1(roles.value(role)));
    EXPECT_EQ(names.size(), roles.size());
    EXPECT_EQ(names,
        (QStringList { "conditionId", "severity", "severityText", "category", "reason", "title",
            "message", "relativePath", "localRelativePath", "localPath", "displayName", "queueId",
            "transferId", "updatedAt", "updatedText", "retryable" }));
    // Qt::UserRole is 256, so the sixteen names take 257 to 272 and the last one must be 272. This
    // pins the number itself, not just the order.
    EXPECT_EQ(roles.key("retryable"), 272);
}

TEST(VaultSyncConditionListModel, SameListTwiceEmitsNothingAndChangedRowsOneNotice)
{
    VaultSyncConditionListModel model;
    // Attached before the first setConditions, so the tester sees every later reset and change
    // notice.
    QAbstractItemModelTester tester(&model, kFatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    // An empty list given to an empty model changes nothing, so even the first call must not
    // reset.
    model.setConditions({});
    EXPECT_EQ(resets.count(), 0);
    model.setConditions(six());
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.rowCount(), 6);
    model.setConditions(six());
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(changes.count(), 0);

    // Rows 2 and 5 change, one through a time only: one notice over 2..5, every role.
    auto changed = six();
    // Rows 3 and 4 stay equal but lie inside the reported range, because the notice spans from the
    // first changed row to the last.
    changed[2].message = QStringLiteral("moved");
    changed[5].updated_at = 200;
    model.setConditions(changed);
    // Has to be an ASSERT: the lines below read changes.at(0), which is out of range when no
    // notice came.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changes.at(0).at(1).toModelIndex().row(), 5);
    // In dataChanged an empty role list is Qt's way to say that any role may have changed.
    EXPECT_TRUE(changes.at(0).at(2).value<QList<int>>().isEmpty());
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model.index(2).data(Role::MessageRole).toString(), QStringLiteral("moved"));
    EXPECT_EQ(model.index(5).data(Role::UpdatedAtRole).toLongLong(), 200);

    // Another order, or one more row, resets.
    auto reordered = changed;
    // The count stays at 6 here, so comparing sizes is not enough to choose between a notice and a
    // reset: the ids have to match row by row.
    std::swap(reordered[0], reordered[1]);
    model.setConditions(reordered);
    EXPECT_EQ(resets.count(), 2);
    auto longer = reordered;
    longer.push_back(condition(QStringLiteral("c6")));
    model.setConditions(longer);
    EXPECT_EQ(resets.count(), 3);
    EXPECT_EQ(model.rowCount(), 7);
    // Going from seven rows to none is a reset too, unlike the empty call on an empty model at the
    // start.
    model.setConditions({});
    EXPECT_EQ(resets.count(), 4);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(VaultSyncConditionListModel, SeverityLabelsAndClearableFailures)
{
    struct Case
    {
        const char *severity;
        const char *queue;
        const char *label;
        bool retryable;
    };
    // Labels ignore case and outer blanks, and a severity outside the three known words becomes
    // "Review". Retryable needs both a failure and a queue id that is not blank, so "failure" with
    // two spaces as its queue gives false.
    const Case cases[] = {
        { " FAILURE ", "q1", "Failure", true },
        { "failure", "  ", "Failure", false },
        { "Warning", "q1", "Warning", false },
        { "skipped", "", "Skipped", false },
        { "info", "q1", "Review", false },
        { "", "", "Review", false },
    };
    for (const Case &c : cases) {
        VaultSyncConditionListModel model;
        model.setConditions({ condition(
            QStringLiteral("c"), QString::fromLatin1(c.severity), QString::fromLatin1(c.queue)) });
        const QModelIndex row = model.index(0);
        EXPECT_EQ(row.data(Role::SeverityTextRole).toString(), QString::fromLatin1(c.label))
            << c.severity;
        EXPECT_EQ(row.data(Role::RetryableRole).toBool(), c.retryable) << c.severity;
        // The stored severity is shown as sent.
        EXPECT_EQ(row.data(Role::SeverityRole).toString(), QString::fromLatin1(c.severity));
    }

    // The count is of distinct queues, not of rows. a and b share q1 once it is trimmed, c adds
    // q2, d has no queue and e is only a warning, which leaves 2.
    VaultSyncConditionListModel model;
    model.setConditions(
        { condition(QStringLiteral("a"), QStringLiteral("failure"), QStringLiteral("q1")),
            condition(QStringLiteral("b"), QStringLiteral("Failure"), QStringLiteral(" q1 ")),
            condition(QStringLiteral("c"), QStringLiteral("failure"), QStringLiteral("q2")),
            condition(QStringLiteral("d"), QStringLiteral("failure")),
            condition(QStringLiteral("e"), QStringLiteral("warning"), QStringLiteral("q3")) });
    EXPECT_EQ(model.clearableFailureCount(), 2);
    model.setConditions({ condition(QStringLiteral("d"), QStringLiteral("failure")) });
    EXPECT_EQ(model.clearableFailureCount(), 0);
}

TEST(VaultSyncConditionListModel, TitlesTakeTheFirstNameThatIsThere)
{
    // Starts from a bare condition, because condition() sets a display name and that would win in
    // each case.
    const auto with = [](const std::function<void(DesktopVaultSyncCondition &)> &fill) {
        DesktopVaultSyncCondition c;
        c.condition_id = QStringLiteral("c");
        fill(c);
        return c;
    };
    struct Case
    {
        DesktopVaultSyncCondition condition;
        QString title;
    };
    // Two cases set a second source to show which one wins: the display name beats the relative
    // path, and the relative path beats the local path even where it yields an empty title. A
    // blank display name counts as absent.
    const Case cases[] = {
        { with([](auto &c) {
             c.display_name = QStringLiteral("  Report  ");
             c.relative_path = QStringLiteral("a/b.txt");
         }),
            QStringLiteral("Report") },
        { with([](auto &c) {
             c.display_name = QStringLiteral(" ");
             c.relative_path = QStringLiteral(" docs/b.txt ");
         }),
            QStringLiteral("b.txt") },
        { with([](auto &c) { c.local_relative_path = QStringLiteral("a/b/c.txt"); }),
            QStringLiteral("c.txt") },
        { with([](auto &c) { c.relative_path = QStringLiteral("plain"); }),
            QStringLiteral("plain") },
        // A path ending in '/' names no leaf, and the rule still ends there.
        { with([](auto &c) {
             c.relative_path = QStringLiteral("folder/");
             c.local_path = QStringLiteral("/tmp/x.txt");
         }),
            QString() },
        { with([](auto &c) { c.local_path = QStringLiteral(" /tmp/sync/x.txt "); }),
            QStringLiteral("x.txt") },
        { with([](auto &c) { c.object_fingerprint = QStringLiteral(" 0a1b2c3d4e5f "); }),
            QStringLiteral("Vault item 0a1b2c3d4e5f") },
        { with([](auto &) {}), QStringLiteral("Vault Sync item") },
    };
    for (const Case &c : cases) {
        VaultSyncConditionListModel model;
        model.setConditions({ c.condition });
        EXPECT_EQ(model.index(0).data(Role::TitleRole).toString(), c.title)
            << c.title.toStdString();
    }
}

TEST(VaultSyncConditionListModel, DataOfEachRoleAndOutOfRange)
{
    VaultSyncConditionListModel model;
    QAbstractItemModelTester tester(&model, kFatal);
    DesktopVaultSyncCondition c
        = condition(QStringLiteral(" c1 "), QStringLiteral("failure"), QStringLiteral(" q1 "));
    c.reason = QStringLiteral("upload_failed");
    c.message = QStringLiteral(" <b>not bold</b> ");
    c.relative_path = QStringLiteral("a/b.txt");
    c.local_relative_path = QStringLiteral("a/b.txt");
    c.local_path = QStringLiteral("/tmp/a/b.txt");
    c.transfer_id = QStringLiteral("t1");
    c.updated_at = 1'700'000'000;
    model.setConditions({ c, condition(QStringLiteral("c2")) });
    const QModelIndex row = model.index(0);
    // Strings come back as sent, untrimmed.
    EXPECT_EQ(row.data(Role::ConditionIdRole).toString(), QStringLiteral(" c1 "));
    EXPECT_EQ(row.data(Role::QueueIdRole).toString(), QStringLiteral(" q1 "));
    EXPECT_EQ(row.data(Role::MessageRole).toString(), QStringLiteral(" <b>not bold</b> "));
    EXPECT_EQ(row.data(Role::CategoryRole).toString(), QStringLiteral("transfer"));
    EXPECT_EQ(row.data(Role::ReasonRole).toString(), QStringLiteral("upload_failed"));
    EXPECT_EQ(row.data(Role::TransferIdRole).toString(), QStringLiteral("t1"));
    EXPECT_EQ(row.data(Role::LocalPathRole).toString(), QStringLiteral("/tmp/a/b.txt"));
    EXPECT_EQ(row.data(Role::UpdatedAtRole).toLongLong(), 1'700'000'000);
    // toLongLong would also convert a string or an int, so the stored type is checked on its own.
    EXPECT_EQ(row.data(Role::UpdatedAtRole).userType(), QMetaType::LongLong);
    EXPECT_EQ(row.data(Role::UpdatedTextRole).toString(),
        QLocale().toString(
            QDateTime::fromSecsSinceEpoch(1'700'000'000).toLocalTime(), QLocale::ShortFormat));
    // The comparison above would also hold if both texts were empty, which this line rules out.
    EXPECT_FALSE(row.data(Role::UpdatedTextRole).toString().isEmpty());

    DesktopVaultSyncCondition never = condition(QStringLiteral("c2"));
    // Zero means no known time and gives an empty text, not a date in 1970.
    never.updated_at = 0;
    model.setConditions({ c, never });
    EXPECT_EQ(model.index(1).data(Role::UpdatedTextRole).toString(), QString());
    // Row 2 is past the end of two rows, so its index is invalid and so is the data.
    EXPECT_FALSE(model.index(2).data(Role::TitleRole).isValid());
    EXPECT_FALSE(model.index(0).data(Qt::DisplayRole).isValid());
    // A flat list must report no children under a valid parent, or a tree-aware view would descend
    // into its rows.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
}

} // namespace vault_sync_condition_list_model_test
