/*
 * Checks how a Qt list model turns transfer queue items into role values and which signals it
 * sends when its list is replaced. Small helpers build the items, setItems hands them over and
 * data() reads the results back. Speed and time left come from comparing successive setItems calls
 * for one queue id, so those tests advance a fake clock between calls. The fixture also attaches
 * Qt's model tester, which watches the model while the tests replace its rows.
 */
#include "desktop_app/models/transfer_queue_list_model.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QLocale>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The row is queued and not active, but moving keeps its default of true. A test that needs a
// measured speed has to use moving() instead.
DesktopTransferQueueItem item(const QString &id, qint64 done = 0, qint64 total = 0)
{
    DesktopTransferQueueItem i;
    i.queueId = id;
    i.product = QStringLiteral("relay");
    i.state = QStringLiteral("queued");
    i.bytesDone = done;
    i.bytesTotal = total;
    return i;
}

DesktopTransferQueueItem moving(const QString &id, qint64 done, qint64 total)
{
    DesktopTransferQueueItem i = item(id, done, total);
    i.state = QStringLiteral("running");
    i.active = true;
    i.moving = true;
    return i;
}

// A row past the end gives an invalid index, which data() must answer with an invalid QVariant.
// The role test relies on this when it asks for row 1 of a one-row model.
QVariant value(const TransferQueueListModel &model, int row, int role)
{
    return model.data(model.index(row), role);
}

class TransferQueueListModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Expected texts such as "4.0 Mbps" need a point as the decimal separator, whatever the
        // machine's locale. The default locale is process-wide, so it is set before the model
        // formats anything.
        QLocale::setDefault(QLocale::c());
        // The lambda reads now at call time, so a test advances the clock by adding to now before
        // its next setItems.
        model.setTimeSource([this] { return now; });
    }

    // In milliseconds. Declared before model, so it outlives the model whose time source reads it.
    qint64 now = 1000;
    TransferQueueListModel model;
    // Declared after model because it takes the model's address on construction. Fatal mode ends
    // the whole process when a model rule is broken, instead of failing a single test.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST(TransferQueueItem, DefaultIsNullZeroFalseAndMoving)
{
    const DesktopTransferQueueItem i;
    EXPECT_TRUE(i.queueId.isNull());
    EXPECT_TRUE(i.bytesText.isNull());
    EXPECT_TRUE(i.speedText.isNull());
    EXPECT_EQ(i.bytesDone, 0);
    EXPECT_EQ(i.progress, 0.0);
    EXPECT_FALSE(i.active);
    EXPECT_FALSE(i.canClear);
    EXPECT_TRUE(i.bundleChildDetails.isEmpty());
    // True even though active is false, so code that reports a stopped transfer has to clear this
    // flag itself.
    EXPECT_TRUE(i.moving);
    DesktopTransferQueueItem empty;
    empty.bytesText = QLatin1String("");
    // QString's own == treats null and empty as equal, so the item comparison must look at
    // nullness too. Otherwise a change from unset to deliberately blank would go unnoticed.
    EXPECT_FALSE(empty == i) << "an empty text is set, a null one is not";
}

TEST_F(TransferQueueListModelTest, RoleNamesAreTheScreensBindingNames)
{
    const QHash<int, QByteArray> names = model.roleNames();
    ASSERT_EQ(names.size(), 36);
    EXPECT_EQ(names.value(TransferQueueListModel::QueueIdRole), "queueId");
    EXPECT_EQ(names.value(Qt::UserRole + 1), "queueId");
    EXPECT_EQ(names.value(TransferQueueListModel::BundleChildDetailsRole), "bundleChildDetails");
    EXPECT_EQ(names.value(TransferQueueListModel::FinalizationDetailRole), "finalizationDetail");
    // The first role is Qt::UserRole + 1 = 257, so 36 consecutive roles end at 256 + 36 = 292.
    EXPECT_EQ(TransferQueueListModel::FinalizationDetailRole, 292);
    // A set drops duplicates, so two roles sharing a name would make it smaller than 36.
    EXPECT_EQ(QSet<QByteArray>(names.cbegin(), names.cend()).size(), 36);

    model.setItems({item(QStringLiteral("a"))});
    EXPECT_FALSE(value(model, 0, Qt::DisplayRole).isValid());
    EXPECT_FALSE(value(model, 1, TransferQueueListModel::QueueIdRole).isValid());
    EXPECT_FALSE(model.data({}, TransferQueueListModel::QueueIdRole).isValid());
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
}

TEST_F(TransferQueueListModelTest, SignalsOnlyTheSpanThatChanged)
{
    std::vector<DesktopTransferQueueItem> rows;
    for (int i = 0; i < 8; ++i)
        rows.push_back(item(QStringLiteral("q%1").arg(i)));
    // The spies exist before the first setItems, so the initial fill counts as reset number one.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    model.setItems(rows);
    EXPECT_EQ(resets.size(), 1);
    model.setItems(rows);
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(changes.size(), 0) << "an identical list signals nothing";

    // Rows 2 and 5 change while 3 and 4 stay equal. The model sends one signal spanning 2 to 5,
    // not one for each changed row.
    rows[2].errorText = QStringLiteral("gone");
    rows[5].fileName = QStringLiteral("b.txt");
    model.setItems(rows);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 5);
    // In Qt an empty role list means that any role may have changed.
    EXPECT_TRUE(changes[0][2].value<QList<int>>().isEmpty());
    EXPECT_EQ(value(model, 2, TransferQueueListModel::ErrorTextRole).toString(), "gone");

    std::swap(rows[0], rows[1]);
    model.setItems(rows);
    EXPECT_EQ(resets.size(), 2) << "a new order resets";
    EXPECT_EQ(changes.size(), 1);

    rows.pop_back();
    model.setItems(rows);
    EXPECT_EQ(resets.size(), 3);
    // Going from seven rows to none resets; the second call compares two empty lists and stays
    // silent, hence four resets and not five.
    model.setItems({});
    model.setItems({});
    EXPECT_EQ(resets.size(), 4);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(TransferQueueListModelTest, MeasuresTheAverageSpeedOfAMovingRow)
{
    // The first sighting only sets the baseline, 0 bytes at 1000 ms. With no elapsed time there is
    // no speed yet, and so no time left.
    model.setItems({moving(QStringLiteral("q"), 0, 10000000)});
    EXPECT_EQ(value(model, 0, TransferQueueListModel::SpeedTextRole).toString(), "Calculating");
    EXPECT_TRUE(value(model, 0, TransferQueueListModel::EtaTextRole).toString().isNull());

    now += 2000;
    model.setItems({moving(QStringLiteral("q"), 1000000, 10000000)});
    // 1000000 bytes in 2 s are 500000 bytes/s, or 4.0 Mbps at 8 bits a byte. The remaining 9000000
    // bytes then take 18 s.
    EXPECT_EQ(value(model, 0, TransferQueueListModel::SpeedTextRole).toString(), "4.0 Mbps");
    EXPECT_EQ(value(model, 0, TransferQueueListModel::EtaTextRole).toString(), "18s left");

    // Stopping drops both texts; moving again starts a new measurement.
    DesktopTransferQueueItem stopped = moving(QStringLiteral("q"), 1000000, 10000000);
    stopped.moving = false;
    model.setItems({stopped});
    EXPECT_TRUE(value(model, 0, TransferQueueListModel::SpeedTextRole).toString().isNull());
    EXPECT_TRUE(value(model, 0, TransferQueueListModel::EtaTextRole).toString().isNull());
    // The byte count equals the one before the stop. Had the old baseline survived, the row would
    // show an average over 3 s instead of "Calculating".
    now += 1000;
    model.setItems({moving(QStringLiteral("q"), 1000000, 10000000)});
    EXPECT_EQ(value(model, 0, TransferQueueListModel::SpeedTextRole).toString(), "Calculating");

    // A falling count restarts the measurement too.
    now += 1000;
    model.setItems({moving(QStringLiteral("q"), 500000, 10000000)});
    EXPECT_EQ(value(model, 0, TransferQueueListModel::SpeedTextRole).toString(), "Calculating");
}

TEST_F(TransferQueueListModelTest, EtaTextAtItsBoundaries)
{
    struct Case
    {
        qint64 remaining;
        const char *text;
    };
    // 1000 bytes a second, so every 1000 bytes left are one second.
    const Case cases[] = {{1, "1s left"}, {59, "59s left"}, {60, "1m left"},
        {3599, "59m left"}, {3600, "1h left"}, {7199, "1h left"}, {7200, "2h left"}};
    // For remaining = 60 the total is 61000. After one second 1000 bytes are done and 60000 are
    // left, which is 60 s and reads "1m left". Larger units are cut, not rounded: 3599 s stays at
    // 59m and 7199 s at 1h.
    for (const Case &c : cases) {
        // A new model for each case, because the same id "q" would otherwise carry its measurement
        // over.
        TransferQueueListModel m;
        qint64 t = 0;
        m.setTimeSource([&t] { return t; });
        const QString id = QStringLiteral("q");
        m.setItems({moving(id, 0, 1000 + c.remaining * 1000)});
        t = 1000;
        m.setItems({moving(id, 1000, 1000 + c.remaining * 1000)});
        EXPECT_EQ(m.data(m.index(0), TransferQueueListModel::EtaTextRole).toString().toStdString(),
            c.text)
            << c.remaining;
    }
}

TEST_F(TransferQueueListModelTest, FillsOnlyTheTextsLeftUnset)
{
    // A null text asks the model to fill it in; an empty one is a chosen blank and must stay
    // blank.
    DesktopTransferQueueItem given = moving(QStringLiteral("given"), 1024, 4096);
    given.progress = 0.25;
    given.bytesText = QLatin1String("");
    given.progressText = QStringLiteral("own");
    given.speedText = QLatin1String("");
    given.etaText = QStringLiteral("12.3s left");
    DesktopTransferQueueItem filled = item(QStringLiteral("filled"), 1024, 4096);
    // Cut to "99%" rather than rounded, so an unfinished transfer does not read 100%.
    filled.progress = 0.999;
    // A negative count shows as 0, and a total of 0 leaves out the "of" part.
    DesktopTransferQueueItem unknownTotal = item(QStringLiteral("unknown"), -5, 0);
    // Sync rows count items instead of bytes, and their speed and time left come out null even
    // when supplied.
    DesktopTransferQueueItem sync;
    sync.queueId = QStringLiteral("sync:a");
    sync.product = QStringLiteral("sync");
    sync.speedText = QStringLiteral("1 Mbps");
    sync.etaText = QStringLiteral("1s left");
    DesktopTransferQueueItem syncRow = sync;
    syncRow.queueId = QStringLiteral("sync:b");
    syncRow.bytesText = QLatin1String("");
    syncRow.progressText = QLatin1String("");
    DesktopTransferQueueItem syncCounted = sync;
    syncCounted.queueId = QStringLiteral("sync:c");
    syncCounted.bytesDone = 1234;
    syncCounted.bytesTotal = 5000;
    syncCounted.progress = 0.5;
    DesktopTransferQueueItem syncDone = sync;
    syncDone.queueId = QStringLiteral("sync:d");
    syncDone.bytesDone = 7;
    model.setItems({given, filled, unknownTotal, sync, syncRow, syncCounted, syncDone});

    struct Expect
    {
        int row;
        int role;
        const char *text; // nullptr: a null string
    };
    using R = TransferQueueListModel;
    const Expect expects[] = {
        {0, R::BytesTextRole, ""},
        {0, R::ProgressTextRole, "own"},
        {0, R::SpeedTextRole, ""},
        {0, R::EtaTextRole, "12.3s left"},
        {1, R::BytesTextRole, "1.0 kB of 4.0 kB"},
        {1, R::ProgressTextRole, "99%"},
        {1, R::SpeedTextRole, nullptr},
        {1, R::EtaTextRole, nullptr},
        {2, R::BytesTextRole, "0 bytes"},
        {2, R::ProgressTextRole, "Waiting"},
        {3, R::BytesTextRole, "Working"},
        {3, R::ProgressTextRole, "Waiting"},
        {3, R::SpeedTextRole, nullptr},
        {3, R::EtaTextRole, nullptr},
        {4, R::BytesTextRole, ""},
        {4, R::ProgressTextRole, ""},
        {5, R::BytesTextRole, "1234 of 5000 items"},
        {5, R::ProgressTextRole, "50%"},
        {6, R::BytesTextRole, "7 items"},
    };
    for (const Expect &e : expects) {
        const QString text = value(model, e.row, e.role).toString();
        if (e.text == nullptr)
            EXPECT_TRUE(text.isNull()) << e.row << " " << e.role << " " << text.toStdString();
        else
            EXPECT_EQ(text.toStdString(), e.text) << e.row << " " << e.role;
        // toStdString turns a null string into "", so the comparison above cannot tell them apart;
        // this check can.
        EXPECT_FALSE(e.text != nullptr && text.isNull()) << e.row << " " << e.role;
    }
}

} // namespace
