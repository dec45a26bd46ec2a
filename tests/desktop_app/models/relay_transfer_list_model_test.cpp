/*
 * Feeds hand-built transfer snapshots into a Qt list model and reads the result back through its
 * roles and change signals. The fixture replaces the model's clock with a plain integer, so
 * smoothing, countdowns and timeouts run without waiting: a test moves the integer, then hands in
 * snapshots or runs a tick. An item model tester stays attached throughout and stops the run on a
 * breach of the Qt model contract. The tests cover row identity, derived texts and permissions,
 * time-based figures, link flags and badly typed records.
 */
#include "desktop_app/models/relay_transfer_list_model.h"

#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vorlen::desktop::relay;
using R = RelayTransferListModel;

// Fields not set here keep the defaults of the struct, which several tests rely on, for example
// for the send direction and the zero byte counts.
RelayTransferSnapshot snapshot(const QString &id, RelayTransferState state = RelayTransferState::queued)
{
    RelayTransferSnapshot s;
    s.transfer_id = id;
    s.state = state;
    return s;
}

// The transport mode string is what puts a row under the cloud rules; the workspace id matters
// too, because a change of it restarts the speed smoothing.
RelayTransferSnapshot cloud(const QString &id, RelayTransferState state, qint64 sent, qint64 total,
    double speed)
{
    RelayTransferSnapshot s = snapshot(id, state);
    s.transport_mode = QStringLiteral("cloud_backed");
    s.workspace_id = QStringLiteral("w1");
    s.bytes_sent = sent;
    s.bytes_total = total;
    s.speed_bytes_per_second = speed;
    return s;
}

class RelayTransferListModelTest : public ::testing::Test
{
protected:
    // The lambda reads the member on each call, so assigning to it moves the model's clock at
    // once. It has to be installed before the first snapshots arrive, or they would be stamped
    // with another time.
    void SetUp() override { model.setTimeSource([this] { return now; }); }

    // An index outside the list yields an invalid QVariant, which the text helper turns into an
    // empty string. Use this helper with isValid() where missing and empty must be told apart.
    QVariant value(int role, int row = 0) const { return model.data(model.index(row), role); }
    QString text(int role, int row = 0) const { return value(role, row).toString(); }

    // Milliseconds. The start value is arbitrary; the tests depend on the differences only.
    qint64 now = 100000;
    RelayTransferListModel model;
    // Declared after the model because it takes the model's address: it is built second and
    // destroyed first. Fatal mode aborts the whole test program at the first inconsistency instead
    // of recording a failed expectation.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(RelayTransferListModelTest, RoleNamesAndInvalidIndexes)
{
    const QHash<int, QByteArray> names = model.roleNames();
    // Roles run from 257, one past Qt::UserRole, to 295, which makes 39. The fixed numbers pin the
    // role values, so inserting a role in the middle of the enum fails here. The set built from
    // the names has the same size only if no two roles share a name.
    ASSERT_EQ(names.size(), 39);
    EXPECT_EQ(names.value(257), "transferId");
    EXPECT_EQ(names.value(R::CanCopyShareUrlRole), "canCopyShareUrl");
    EXPECT_EQ(R::CanCopyShareUrlRole, 290);
    EXPECT_EQ(names.value(295), "activityText");
    EXPECT_EQ(QSet<QByteArray>(names.cbegin(), names.cend()).size(), 39);

    model.setSnapshots({snapshot(QStringLiteral("t1"))});
    // 256 and 296 lie just outside the role range on either side, and row 1 is one past the single
    // row.
    EXPECT_FALSE(value(256).isValid());
    EXPECT_FALSE(value(296).isValid());
    EXPECT_FALSE(value(R::TransferIdRole, 1).isValid());
    // A list row has no children, so the count under a valid parent must be 0.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
    // A snapshot with nothing but an id still gives readable texts: a placeholder file name, zero
    // bytes and a progress of 0.0%.
    EXPECT_EQ(text(R::FileNameRole), "Selected file");
    EXPECT_EQ(text(R::BytesTextRole), "0 B / 0 B");
    EXPECT_EQ(text(R::ProgressTextRole), "0.0%");
    EXPECT_EQ(text(R::DirectionRole), "send");
    EXPECT_EQ(text(R::DirectionTextRole), "Send");
    EXPECT_EQ(text(R::PeerClientKindRole), "");
    EXPECT_FALSE(value(R::PeerDurableRestartResumeRole).toBool());
}

TEST_F(RelayTransferListModelTest, RowsKeepIdentityAndSignalOnce)
{
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    RelayTransferSnapshot a = snapshot(QStringLiteral("a"));
    RelayTransferSnapshot b = snapshot(QStringLiteral("b"));
    RelayTransferSnapshot receiveA = snapshot(QStringLiteral("a"));
    // Direction is part of the row key, so this snapshot does not merge with the sending one of
    // the same id.
    receiveA.direction = RelayTransferDirection::receive;
    model.setSnapshots({a, b, receiveA});
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(model.rowCount(), 3) << "send:a and receive:a are two rows";

    b.bytes_sent = 5;
    // Same keys in the same order, so the rows are updated in place. One signal spans rows 0 to 2
    // although only row 1 differs, and its empty role list means that any role may have changed.
    model.setSnapshots({a, b, receiveA});
    EXPECT_EQ(resets.size(), 1);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 2);
    EXPECT_TRUE(changes[0][2].value<QList<int>>().isEmpty());

    // Swapping two rows changes the key order, which the model answers with a reset rather than
    // with move signals.
    model.setSnapshots({b, a, receiveA});
    EXPECT_EQ(resets.size(), 2);

    // Two snapshots with one queue id: the first's position, the last's data.
    RelayTransferSnapshot q1 = snapshot(QStringLiteral("x"));
    q1.queue_id = QStringLiteral("queue-1");
    RelayTransferSnapshot q2 = snapshot(QStringLiteral("y"));
    q2.queue_id = QStringLiteral("queue-1");
    // The shared queue id outranks the differing transfer ids, so three snapshots give two rows:
    // y's data in the place of x, then a. The stored snapshots shrink to two as well.
    model.setSnapshots({q1, a, q2});
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(text(R::TransferIdRole, 0), "y");
    EXPECT_EQ(text(R::TransferIdRole, 1), "a");
    EXPECT_EQ(model.snapshots().size(), 2U);

    model.setSnapshots({});
    // The second call covers replacing an empty list with an empty list while the tester is
    // watching.
    model.setSnapshots({});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(RelayTransferListModelTest, StateTextsAndRules)
{
    using S = RelayTransferState;
    // One snapshot with the values the model must derive from it; progress is a fraction from 0 to
    // 1, and the name labels a failed expectation.
    struct Case
    {
        const char *name;
        RelayTransferSnapshot s;
        const char *stateText;
        bool canResume;
        bool canCopy;
        double progress;
    };
    // A live sending row with a link and a total of 200 bytes, so a single byte sent is a progress
    // of 0.005.
    auto live = [](S state, qint64 sent = 0) {
        RelayTransferSnapshot s = snapshot(QStringLiteral("t"), state);
        s.share_url = QUrl(QStringLiteral("https://relay.example.test/r/abc#k=1"));
        s.bytes_sent = sent;
        s.bytes_total = 200;
        return s;
    };
    // Takes the snapshot by value, so changing a base such as cloudLink for one case leaves it
    // intact for the next ones.
    auto modify = [](RelayTransferSnapshot s, auto f) {
        f(s);
        return s;
    };
    // Completed with 0 of 0 bytes, yet the table expects a progress of 1: for this row the state
    // decides, not a division of the byte counts.
    const RelayTransferSnapshot cloudLink = modify(cloud(QStringLiteral("c"), S::completed, 0, 0, 0),
        [](auto &s) { s.share_url = QUrl(QStringLiteral("https://x.example.test/c#cloud=v2&k=1")); });
    // A live link can be copied only while sending, with no byte sent yet, and not in the
    // transferring, reconnecting, completed or failed states. The clamp case reports 900 of 200
    // bytes, a ratio of 4.5, and must show 1.
    const Case cases[] = {
        {"queued live", live(S::queued), "Queued", false, true, 0},
        {"waiting", live(S::waiting_for_receiver), "Waiting for receiver", false, true, 0},
        {"a byte sent", live(S::waiting_for_receiver, 1), "Waiting for receiver", false, false, 0.005},
        {"transferring", live(S::transferring), "Transferring", false, false, 0},
        {"reconnecting", live(S::reconnecting), "Reconnecting", false, false, 0},
        {"completed", live(S::completed, 200), "Completed", false, false, 1},
        {"over-reported bytes clamp", live(S::connecting, 900), "Connecting", false, false, 1},
        {"unknown state", live(static_cast<S>(42)), "Unknown", false, true, 0},
        {"paused resumable", modify(live(S::paused), [](auto &s) { s.resume_eligible = true; }),
            "Paused", true, true, 0},
        {"paused not eligible", live(S::paused), "Paused", false, true, 0},
        {"failed live", modify(live(S::failed), [](auto &s) { s.resume_eligible = true; }),
            "Failed", false, false, 0},
        {"failed retry exhausted",
            modify(live(S::failed),
                [](auto &s) {
                    // For a failed live row, eligibility alone does not allow a resume; it also
                    // takes the retry_exhausted category. The failed cloud row further down
                    // resumes on eligibility alone.
                    s.resume_eligible = true;
                    s.last_error_category = RelayErrorCategory::retry_exhausted;
                }),
            "Failed", true, false, 0},
        {"receive", modify(live(S::queued), [](auto &s) { s.direction = RelayTransferDirection::receive; }),
            "Queued", false, false, 0},
        {"no link", modify(live(S::queued), [](auto &s) { s.share_url = QUrl(); }), "Queued", false,
            false, 0},
        {"cloud completed", cloudLink, "Upload complete", false, true, 1},
        {"cloud failed", modify(cloudLink, [](auto &s) { s.state = S::failed; s.resume_eligible = true; }),
            "Failed", true, false, 0},
        {"cloud uploading", cloud(QStringLiteral("c"), S::transferring, 0, 0, 1), "Uploading",
            false, false, 0},
        {"cloud receiving",
            modify(cloud(QStringLiteral("c"), S::transferring, 0, 0, 1),
                [](auto &s) { s.direction = RelayTransferDirection::receive; }),
            "Downloading", false, false, 0},
        {"cloud finalizing",
            modify(cloud(QStringLiteral("c"), S::transferring, 0, 0, 1),
                [](auto &s) {
                    // Finalizing outranks both the transferring state and the byte counts: the
                    // text changes and progress reads 1 with 0 bytes uploaded.
                    s.finalizing = true;
                    s.background_upload = true;
                }),
            "Finalizing upload", false, false, 1},
        {"cloud needs attention",
            modify(cloudLink,
                [](auto &s) {
                    // This flag outranks the completed state in the text and permits a resume,
                    // while the link stays copyable.
                    s.cloud_upload_needs_attention = true;
                    s.resume_eligible = true;
                }),
            "Verification needs attention", true, true, 1},
        {"cloud background counts uploaded bytes",
            modify(cloud(QStringLiteral("c"), S::transferring, 10, 100, 1),
                [](auto &s) {
                    // A background upload is measured by uploaded_bytes: 50 of 100 gives 0.5,
                    // where bytes_sent would give 0.1.
                    s.background_upload = true;
                    s.uploaded_bytes = 50;
                }),
            "Uploading", false, false, 0.5},
    };
    // One model serves the whole table. Neighbouring cases with the same key are in-place updates,
    // so a value left over from the case before would show up here.
    for (const Case &c : cases) {
        model.setSnapshots({c.s});
        EXPECT_EQ(text(R::StateTextRole).toStdString(), c.stateText) << c.name;
        EXPECT_EQ(value(R::CanResumeRole).toBool(), c.canResume) << c.name;
        EXPECT_EQ(value(R::CanCopyShareUrlRole).toBool(), c.canCopy) << c.name;
        EXPECT_DOUBLE_EQ(value(R::ProgressRole).toDouble(), c.progress) << c.name;
    }

    // With retry_exhausted the fixed hint replaces the snapshot's own message; in the
    // network_error case below, that message is shown as it is.
    model.setSnapshots({modify(live(S::failed), [](auto &s) {
        s.resume_eligible = true;
        s.last_error_category = RelayErrorCategory::retry_exhausted;
        s.safe_error_message = QStringLiteral("ignored");
    })});
    EXPECT_EQ(text(R::ErrorTextRole),
        "Automated retry attempts were exhausted. Select Resume to try again.");
    EXPECT_EQ(text(R::ActivityTextRole), "");
    EXPECT_FALSE(value(R::CanCancelRole).toBool());
    model.setSnapshots({modify(live(S::failed), [](auto &s) {
        s.last_error_category = RelayErrorCategory::network_error;
        s.safe_error_message = QStringLiteral("Network down.");
        // A failed live row cannot normally be cancelled; this flag alone makes it cancellable.
        s.cloud_job_can_cancel = true;
    })});
    EXPECT_EQ(text(R::ErrorTextRole), "Network down.");
    EXPECT_TRUE(value(R::CanCancelRole).toBool());
}

TEST_F(RelayTransferListModelTest, LiveEtaAndSpeedTexts)
{
    struct Case
    {
        double eta;
        const char *text;
    };
    // Negative and NaN mean that there is no estimate. Below 60 seconds the text keeps one
    // decimal; from 60 on it is minutes and seconds, rounded before the split, so 119.6 becomes
    // 120 and reads 2:00. Minutes do not roll over into hours: 3600 gives 60:00.
    const Case cases[] = {{-1, "ETA --"}, {std::nan(""), "ETA --"}, {0, "ETA 0.0s"},
        {12.34, "ETA 12.3s"}, {59.9, "ETA 59.9s"}, {60, "ETA 1:00 min"}, {75, "ETA 1:15 min"},
        {119.4, "ETA 1:59 min"}, {119.6, "ETA 2:00 min"}, {3600, "ETA 60:00 min"}};
    for (const Case &c : cases) {
        RelayTransferSnapshot s = snapshot(QStringLiteral("t"), RelayTransferState::transferring);
        s.eta_seconds = c.eta;
        s.speed_bytes_per_second = 500000;
        model.setSnapshots({s});
        EXPECT_EQ(text(R::EtaTextRole).toStdString(), c.text) << c.eta;
        EXPECT_EQ(text(R::SpeedTextRole), "4.0 Mbps");
    }
    RelayTransferSnapshot s = snapshot(QStringLiteral("t"), RelayTransferState::transferring);
    // An unknown speed shows as "--", but its numeric role returns 0, so a reader of the number
    // never sees a negative speed.
    s.speed_bytes_per_second = -1;
    s.eta_seconds = 30;
    s.activity.phase = QStringLiteral("waiting_for_receiver_window");
    // Ten seconds without progress in this phase count as a delay. The ETA text goes blank and the
    // numeric role falls back to -1, even though the snapshot still says 30.
    s.activity.progress_idle_ms = 10000;
    model.setSnapshots({s});
    EXPECT_EQ(text(R::SpeedTextRole), "--");
    EXPECT_EQ(value(R::SpeedBytesPerSecondRole).toDouble(), 0.0);
    EXPECT_EQ(text(R::EtaTextRole), "") << "a delayed activity hides the ETA";
    EXPECT_EQ(value(R::EtaSecondsRole).toDouble(), -1.0);
    // Outside the transferring state both texts are empty, not "--": the figures do not apply
    // here, rather than being unknown.
    s.state = RelayTransferState::connecting;
    model.setSnapshots({s});
    EXPECT_EQ(text(R::SpeedTextRole), "");
    EXPECT_EQ(text(R::EtaTextRole), "");
}

TEST_F(RelayTransferListModelTest, CloudFiguresAreSmoothedOnTheInjectedClock)
{
    // The same id and workspace in each sample keep them in one smoothing history.
    auto row = [](qint64 sent, double speed) {
        return cloud(QStringLiteral("c"), RelayTransferState::transferring, sent, 1000000, speed);
    };
    qint64 sent = 0;
    // Samples at 100000, 100500 and 101000 are too few or too close together for a figure, so both
    // texts stay unknown.
    for (; now < 101500; now += 500) {
        model.setSnapshots({row(sent += 1000, 2000)});
        EXPECT_EQ(text(R::SpeedTextRole), "--") << "seeding at " << now;
        EXPECT_EQ(text(R::EtaTextRole), "ETA --");
    }
    now = 102000;
    model.setSnapshots({row(sent += 1000, 2000)});
    EXPECT_EQ(text(R::SpeedTextRole), "2.0 KiB/s");
    // Four samples of 1000 bytes make 4000 sent, so (1000000 - 4000) / 2000 = 498 seconds. The
    // estimate uses the smoothed speed and is rounded up to whole seconds.
    EXPECT_EQ(value(R::EtaSecondsRole).toDouble(), std::ceil((1000000.0 - sent) / 2000));
    now = 102500;
    model.setSnapshots({row(sent += 1000, 8000)});
    EXPECT_EQ(text(R::SpeedTextRole), "2.0 KiB/s") << "published at most once a second";
    // One second after the figure published at 102000, the faster samples may show. The test asks
    // only for a change and leaves the exact smoothed value open.
    now = 103000;
    model.setSnapshots({row(sent += 1000, 8000)});
    EXPECT_NE(text(R::SpeedTextRole), "2.0 KiB/s");

    // Ten seconds without growth: speed 0, no ETA; the next growth measures afresh.
    for (now = 104000; now <= 113000; now += 1000)
        model.setSnapshots({row(sent, 8000)});
    // The last growth was at 103000, so the sample at 113000 completes the ten seconds. A stall
    // reads as 0 B/s, unlike the "--" of a figure not yet known.
    EXPECT_EQ(text(R::SpeedTextRole), "0 B/s");
    EXPECT_EQ(text(R::EtaTextRole), "ETA --");
    now += 1000;
    model.setSnapshots({row(sent += 1000, 8000)});
    EXPECT_EQ(text(R::SpeedTextRole), "--");

    // Another workspace restarts the smoothing.
    for (int i = 0; i < 5; ++i) {
        now += 500;
        model.setSnapshots({row(sent += 1000, 8000)});
    }
    // 8000 / 1024 = 7.8. An exact match is possible because the restarted history holds only
    // samples of 8000; an older 2000 left in it would pull the value down.
    EXPECT_EQ(text(R::SpeedTextRole), "7.8 KiB/s");
    RelayTransferSnapshot moved = row(sent += 1000, 8000);
    moved.workspace_id = QStringLiteral("w2");
    now += 500;
    model.setSnapshots({moved});
    EXPECT_EQ(text(R::SpeedTextRole), "--");
    // A gap longer than ten seconds restarts it as well.
    now += 10001;
    model.setSnapshots({moved});
    EXPECT_EQ(text(R::SpeedTextRole), "--");
}

TEST_F(RelayTransferListModelTest, ActivityTicksCountDownCloudRowsOnly)
{
    RelayTransferSnapshot s = cloud(QStringLiteral("c"), RelayTransferState::reconnecting, 0, 10, 0);
    s.activity.phase = QStringLiteral("retry_wait");
    s.activity.retry_after_ms = 1500;
    QJsonObject child{{QStringLiteral("childId"), QStringLiteral("k1")},
        {QStringLiteral("state"), QStringLiteral("reconnecting")},
        {QStringLiteral("activity"), relay_transfer_activity_to_json(s.activity)}};
    // The child carries its own activity and counts down along with the row. The number and the
    // string are there to show that entries which are not objects keep their place in the array.
    s.bundle_child_details = {child, QJsonValue(7), QStringLiteral("not an object")};
    model.setSnapshots({s});
    EXPECT_TRUE(model.activityTicking());

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // 999 ms is one short of a whole second, so the tick must emit nothing. The elapsed time is
    // not lost: one more millisecond completes the second.
    now += 999;
    model.runActivityTick();
    EXPECT_EQ(changes.size(), 0) << "no whole second yet";
    now += 1;
    model.runActivityTick();
    ASSERT_EQ(changes.size(), 1);
    // A tick names just the roles that depend on time, so views need not read the others again.
    EXPECT_EQ(changes[0][2].value<QList<int>>(),
        (QList<int>{R::ActivityTextRole, R::SpeedTextRole, R::SpeedBytesPerSecondRole,
            R::EtaTextRole, R::EtaSecondsRole, R::BundleChildDetailsRole}));
    // 1500 - 1000 = 500. The tick changes the stored snapshot itself, not just the text made from
    // it.
    EXPECT_EQ(model.snapshots()[0].activity.retry_after_ms, 500);
    EXPECT_EQ(model.snapshots()[0].activity.elapsed_ms, 1000);
    const QJsonArray children = value(R::BundleChildDetailsRole).toJsonArray();
    ASSERT_EQ(children.size(), 3);
    EXPECT_EQ(children[0].toObject()[QStringLiteral("activity")].toObject()[QStringLiteral("retry_after_ms")]
                  .toInteger(),
        500);
    // Child and row share one activity formatter, so equal activities must give equal texts.
    EXPECT_EQ(children[0].toObject()[QStringLiteral("activityText")].toString(),
        relay_transfer_activity_text(model.snapshots()[0].activity));
    EXPECT_EQ(children[1].toObject()[QStringLiteral("speedText")].toString(), "");
    now += 1000;
    model.runActivityTick();
    EXPECT_EQ(model.snapshots()[0].activity.retry_after_ms, 0);
    now += 5000;
    model.runActivityTick();
    EXPECT_EQ(model.snapshots()[0].activity.retry_after_ms, 0) << "never negative";

    // A new list restarts the clock; live rows never tick.
    s.transport_mode = QStringLiteral("live");
    // The local snapshot still holds 1500, since the ticks changed the model's copy only. Three
    // seconds later the live row must show that value untouched.
    model.setSnapshots({s});
    EXPECT_FALSE(model.activityTicking());
    now += 3000;
    model.runActivityTick();
    EXPECT_EQ(model.snapshots()[0].activity.retry_after_ms, 1500);
    s.transport_mode = QStringLiteral("cloud_backed");
    // A cloud row ticks while reconnecting but not while paused.
    s.state = RelayTransferState::paused;
    model.setSnapshots({s});
    EXPECT_FALSE(model.activityTicking());
}

TEST_F(RelayTransferListModelTest, CloudSetsMarkUsedAndUnavailableLinks)
{
    RelayTransferSnapshot s = cloud(QStringLiteral("t"), RelayTransferState::completed, 5, 5, 0);
    s.server_transfer_id = QStringLiteral("srv");
    s.share_url = QUrl(QStringLiteral("https://x.example.test/c#cloud=v1"));
    model.setSnapshots({s});
    EXPECT_TRUE(value(R::CanCopyShareUrlRole).toBool());
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // The sets are matched against the server transfer id, and the row keeps its link: only the
    // permission to copy it goes away.
    model.setCloudLinksUnavailable({QStringLiteral("srv")});
    EXPECT_FALSE(value(R::CanCopyShareUrlRole).toBool());
    model.setCloudLinksUnavailable({QStringLiteral("srv")});
    model.setCloudDownloadsUsed({QStringLiteral("t")});
    EXPECT_FALSE(value(R::CloudDownloadUsedRole).toBool()) << "the server id names a transfer";
    model.setCloudDownloadsUsed({QStringLiteral("srv")});
    EXPECT_TRUE(value(R::CloudDownloadUsedRole).toBool());
    EXPECT_EQ(text(R::StateTextRole), "Download used");
    // Four setter calls produce three signals. The first is limited to the copy role, the last to
    // the three roles that follow from a used download.
    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int>{R::CanCopyShareUrlRole});
    EXPECT_EQ(changes[2][2].value<QList<int>>(),
        (QList<int>{R::StateTextRole, R::CanCopyShareUrlRole, R::CloudDownloadUsedRole}));
}

// Agent records with missing or wrong-typed fields decode to defaults; the model shows them.
TEST_F(RelayTransferListModelTest, MalformedAgentRecordsShowDefaults)
{
    // Wrong types, a negative total, a nonsense state and a byte count far beyond 64 bits. The
    // last record repeats the id "b" with an empty queue id, which must not count as a key of its
    // own.
    const char *records[] = {
        R"({"transfer_id":"a","state":"bogus","bytes_sent":"x","speed_bytes_per_second":"NaN"})",
        R"({"transfer_id":"b","transport_mode":"cloud_backed","state":"transferring","bytes_total":-9,
            "bundle_child_details":[1,null,"x",{"childId":3,"state":"transferring",
            "speedBytesPerSecond":"fast","bytesTransferred":12,"size":"1e3"}]})",
        R"({"transfer_id":"c","direction":7,"share_url":12,"share_expires_at":"soon",
            "activity":{"phase":5,"retry_after_ms":"x"},"bundle_child_details":{"a":1}})",
        R"({"transfer_id":"b","queue_id":"","bytes_sent":1e300,"bytes_total":1})",
    };
    std::vector<RelayTransferSnapshot> snapshots;
    for (const char *record : records) {
        const auto decoded
            = relay_transfer_snapshot_from_json(QJsonDocument::fromJson(record).object());
        ASSERT_TRUE(decoded.has_value()) << record;
        snapshots.push_back(*decoded);
    }
    // Repeated rounds, one second apart, cover the first reset, later in-place updates and the
    // ticks between them.
    for (int round = 0; round < 3; ++round) {
        now += 1000;
        model.setSnapshots(snapshots);
        model.runActivityTick();
    }
    // Four records give three rows because the two with the id "b" merge.
    ASSERT_EQ(model.rowCount(), 3);
    for (int row = 0; row < model.rowCount(); ++row) {
        // Walking the numbers works because the roles are contiguous, as the role test at the top
        // checks.
        for (int role = R::TransferIdRole; role <= R::ActivityTextRole; ++role)
            EXPECT_TRUE(value(role, row).isValid()) << row << " " << role;
        const double progress = value(R::ProgressRole, row).toDouble();
        // Written as two comparisons, this also fails for NaN, which satisfies neither of them.
        EXPECT_TRUE(progress >= 0 && progress <= 1) << row;
    }
}

} // namespace
