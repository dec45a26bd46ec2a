/*
 * Checks how transfer activity is chosen and timed, and how performance records and worker counts
 * are logged, against a clock that moves only when a test moves it. The fixture installs that
 * clock before each test and can also switch on the performance log category and collect its
 * lines. Tests then feed events to a report, advance the clock and compare the returned record or
 * the collected text. The clock, message handler, filter rules and kept lines are process-wide, so
 * the teardown has to put them back for the next test.
 */
#include "native_relay/cloud/cloud_transfer_activity.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

using namespace vorlen::native;
using vorlen::desktop::relay::RelayTransportEventType;

namespace cloud_transfer_activity_test {

// The driven clock counts nanoseconds; this is one millisecond.
constexpr std::int64_t kMs = 1000000;

// Drives the steady clock and, when asked, turns the performance category on and keeps its
// lines.
class DrivenClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda reads the member on each call, so changing now is enough to move time. It
        // captures this fixture, so it must not stay installed after the test.
        cloud_relay_transport_detail::set_steady_clock([this] { return now; });
    }
    void TearDown() override
    {
        cloud_relay_transport_detail::set_steady_clock({});
        // Set only when a test called enable_performance, so other tests leave the message handler
        // alone.
        if (previous_handler_) {
            qInstallMessageHandler(previous_handler_);
            previous_handler_ = nullptr;
        }
        QLoggingCategory::setFilterRules(QString());
        // The list is static and outlives the fixture, so it is emptied here or the next test
        // would count these lines too.
        lines().clear();
    }

    // Call this before creating a report or worker scope whose output matters, since those write
    // nothing while the category is off.
    void enable_performance()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("vorlenfile.cloud.performance.info=true"));
        previous_handler_ = qInstallMessageHandler(&DrivenClock::keep);
    }

    void advance_ms(std::int64_t ms) { now += ms * kMs; }

    // Static because a Qt message handler is a plain function pointer and cannot reach the fixture
    // object.
    static std::vector<QString> &lines()
    {
        static std::vector<QString> kept;
        return kept;
    }

    std::int64_t now = 1000 * kMs;

private:
    // Keeps only lines of the performance category. Messages of other categories are dropped, not
    // passed on, while this handler is installed.
    static void keep(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (context.category != nullptr
            && QLatin1String(context.category) == QLatin1String("vorlenfile.cloud.performance"))
            lines().push_back(message);
    }

    QtMessageHandler previous_handler_ = nullptr;
};

// An activity with the given phase, no retry delay, which is written as -1, and no reason.
CloudTransferActivity activity(const char *phase)
{
    CloudTransferActivity a;
    a.set(QString::fromLatin1(phase), -1, QString());
    return a;
}


using CloudTransferActivityTest = DrivenClock;

TEST_F(CloudTransferActivityTest, RetryBeatsRenewalWhichBeatsTheLowestSegment)
{
    // The checks look at chose_own first and read chosen only when it is false. An empty chosen
    // then means that a null pointer is expected.
    struct Case
    {
        const char *name;
        std::map<quint64, const char *> records;
        quint64 lowest;
        const char *own; // receive only
        std::optional<quint64> chosen; // a record, or nothing; -1 stands for `own`
        bool chose_own;
    };
    // Priority applies only once the lowest segment has a record. With records 1 and 2 but lowest
    // 0, even a retry at 1 is not chosen: a send gets nothing and a receive gets its own activity.
    // When the lowest is present, a retry at 2 wins over a renewal at 1 and an upload at 0, and of
    // retries at 3 and 5 the lower index wins.
    const Case cases[] = {
        {"retry anywhere first", {{0, "uploading"}, {1, "renewing_upload_access"}, {2, "retry_wait"}}, 0,
         nullptr, 2, false},
        {"renewal next", {{0, "uploading"}, {1, "renewing_upload_access"}}, 0, nullptr, 1, false},
        {"else the lowest", {{0, "uploading"}, {1, "verifying"}}, 0, nullptr, 0, false},
        {"lowest of equal retries", {{0, "queued"}, {3, "retry_wait"}, {5, "retry_wait"}}, 0, nullptr,
         3, false},
        {"send: no record for the lowest", {{1, "retry_wait"}, {2, "uploading"}}, 0, nullptr,
         std::nullopt, false},
        {"send: no records", {}, 0, nullptr, std::nullopt, false},
        {"receive: own without a record", {{3, "downloading"}}, 1, "saving", std::nullopt, true},
        {"receive: the lowest record", {{1, "downloading"}}, 1, "saving", 1, false},
        {"receive: a renewal", {{1, "downloading"}, {4, "renewing_download_access"}}, 1, "saving", 4,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<quint64, CloudTransferActivity> records;
        for (const auto &[index, phase] : c.records)
            records[index] = activity(phase);
        std::optional<CloudTransferActivity> own;
        if (c.own != nullptr)
            own = activity(c.own);
        // The result points into the map or at own, so both must outlive it. The accessor returns
        // a reference; a copy would break the address comparisons below.
        const CloudTransferActivity *chosen = choose_cloud_activity(
            records, c.lowest, own ? &*own : nullptr,
            [](const CloudTransferActivity &a) -> const CloudTransferActivity & { return a; });
        if (c.chose_own) {
            EXPECT_EQ(chosen, &*own);
        } else if (!c.chosen) {
            EXPECT_EQ(chosen, nullptr);
        } else {
            // Compares addresses, not contents, because two records in the same phase would
            // otherwise look alike.
            EXPECT_EQ(chosen, &records.at(*c.chosen));
        }
    }
}

TEST_F(CloudTransferActivityTest, RetryDelayCountsDownOnTheDrivenClock)
{
    CloudTransferActivity waiting;
    waiting.set(QStringLiteral("retry_wait"), 10000, QStringLiteral("service_unavailable"));
    struct Case
    {
        std::int64_t after_ms;
        qint64 elapsed_ms;
        qint64 retry_after_ms;
    };
    // What remains is the delay less the elapsed time, held at zero: after 4000 ms of 10000 there
    // are 6000 left, and after 12000 ms there are 0, not -2000.
    const Case cases[] = {{0, 0, 10000}, {4000, 4000, 6000}, {9999, 9999, 1}, {10000, 10000, 0},
                          {12000, 12000, 0}};
    const std::int64_t set_at = now;
    for (const auto &c : cases) {
        // Each time is computed from the moment of set, so the cases do not add up and can be
        // reordered.
        now = set_at + c.after_ms * kMs;
        const auto published = waiting.published();
        EXPECT_EQ(published.elapsed_ms, c.elapsed_ms) << c.after_ms;
        EXPECT_EQ(published.retry_after_ms, c.retry_after_ms) << c.after_ms;
        EXPECT_EQ(published.phase, QStringLiteral("retry_wait"));
        EXPECT_EQ(published.reason, QStringLiteral("service_unavailable"));
    }
    CloudTransferActivity uploading;
    uploading.set(QStringLiteral("uploading"), -1, QString());
    advance_ms(4000);
    // Without a retry delay the value stays -1 however much time passes; it is not counted down.
    EXPECT_EQ(uploading.published().retry_after_ms, -1);
    // Setting again clears whatever the owner had carried.
    uploading.active_files = 3;
    uploading.set(QStringLiteral("queued"), -1, QString());
    EXPECT_EQ(uploading.active_files, 0);
    // The second set restarted the timing: 4000 ms had passed since the first, and the clock has
    // not moved since.
    EXPECT_EQ(uploading.published().elapsed_ms, 0);
}

TEST_F(CloudTransferActivityTest, WithTheCategoryOffNothingIsMeasuredOrWritten)
{
    // The premise of the test. If the category were on by default, the checks below would prove
    // nothing.
    ASSERT_FALSE(cloud_performance_enabled());
    CloudPerformanceReport report;
    EXPECT_FALSE(report.enabled());
    CloudPerformanceShape shape;
    report.on_event(RelayTransportEventType::transfer_started, 0, 0, shape);
    advance_ms(60000);
    report.add_stage("upload_ms", 12);
    report.on_event(RelayTransportEventType::progress, 5000000, 0, shape);
    report.on_event(RelayTransportEventType::completed, 5000000, 0, shape);
    // Even a final report is refused, and none of the earlier calls opened a run or kept a stage.
    EXPECT_FALSE(report.report("paused", true, shape));
    EXPECT_TRUE(report.stages().isEmpty());
    EXPECT_EQ(report.run(), 0u);
    DiagnosticClock clock;
    clock.restart();
    advance_ms(5);
    // The diagnostic clock reads 0 although 5 ms have passed, because it does not measure while
    // the category is off.
    EXPECT_EQ(clock.elapsed(), 0);
    {
        CloudFileWorkerScope send(false);
        CloudFileWorkerScope receive(true);
        // Both scopes are still alive here, so zero means that they were never counted, not that
        // they have already ended.
        EXPECT_EQ(CloudFileWorkerScope::active_send_workers().load(), 0u);
        EXPECT_EQ(CloudFileWorkerScope::active_receive_workers().load(), 0u);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(CloudTransferActivityTest, InterimReportsOnlyEveryFiveSecondsOfActiveTime)
{
    enable_performance();
    CloudPerformanceReport report;
    ASSERT_TRUE(report.enabled());
    CloudPerformanceShape shape;
    shape.logical_size = 100;
    EXPECT_FALSE(report.report("transferring", true, shape)); // no run yet

    report.on_event(RelayTransportEventType::transfer_started, 0, 10, shape);
    struct Step
    {
        std::int64_t advance_ms;
        bool final;
        bool written;
    };
    // Traced in active time: 3 s is too early, 5 s is due, 8 s is only 3 s after the last report,
    // 9 s is written because it is final, and a further call at 9 s is not. That makes the two
    // lines expected below.
    const Step steps[] = {{3000, false, false}, {2000, false, true}, {3000, false, false},
                          {1000, true, true},   {0, false, false}};
    for (const auto &step : steps) {
        advance_ms(step.advance_ms);
        EXPECT_EQ(report.report("transferring", step.final, shape).has_value(), step.written)
            << step.advance_ms;
    }
    EXPECT_EQ(lines().size(), 2u);

    // Paused time is not active time: 100 s paused, then 4 s active is not yet due.
    report.stop_active();
    advance_ms(100000);
    report.on_event(RelayTransportEventType::transfer_started, 0, 10, shape);
    advance_ms(4000);
    EXPECT_FALSE(report.report("transferring", false, shape));
    advance_ms(1000);
    const auto due = report.report("transferring", false, shape);
    ASSERT_TRUE(due);
    // 9 s before the pause and 5 s after it make 14 s active. Elapsed time adds the 100 s pause
    // and comes to 114 s. The earlier 4 s call wrote nothing and did not reset the interval.
    EXPECT_EQ(due->value(QStringLiteral("active_ms")).toDouble(), 14000.0);
    EXPECT_EQ(due->value(QStringLiteral("elapsed_ms")).toDouble(), 114000.0);
}

TEST_F(CloudTransferActivityTest, StagesIgnoreNegativeAndNonNumbers)
{
    enable_performance();
    CloudPerformanceReport report;
    // Only 3, 4 and 0 count, giving 7. One NaN or infinity let through would spoil the sum for
    // good.
    const double values[] = {3, -5, std::nan(""), std::numeric_limits<double>::infinity(), 4, 0};
    for (double value : values)
        report.add_stage("upload_ms", value);
    report.add_stage("retries", 1);
    EXPECT_EQ(report.stages().value(QStringLiteral("upload_ms")).toDouble(), 7.0);
    EXPECT_EQ(report.stages().value(QStringLiteral("retries")).toDouble(), 1.0);
    EXPECT_EQ(report.stages().size(), 2);
}

TEST_F(CloudTransferActivityTest, StagedAndConfirmedUploadsNameTheirBytes)
{
    enable_performance();
    struct Case
    {
        bool receive;
        bool background;
        const char *moved;
        const char *total;
    };
    const Case cases[] = {
        {false, true, "staged_bytes", "total_staged_bytes"},
        {false, false, "confirmed_bytes", "total_confirmed_bytes"},
        {true, false, "confirmed_bytes", "total_confirmed_bytes"},
    };
    // The run starts with 1000 bytes already done, so reaching 5000 means 4000 moved in this run
    // and 5000 in total. The later event with 3000 must lower neither figure.
    for (const auto &c : cases) {
        CloudPerformanceReport report;
        CloudPerformanceShape shape;
        shape.receive = c.receive;
        shape.background_upload = c.background;
        report.on_event(RelayTransportEventType::transfer_started, 0, 1000, shape);
        advance_ms(10);
        report.on_event(RelayTransportEventType::progress, 5000, 1000, shape);
        report.on_event(RelayTransportEventType::progress, 3000, 1000, shape); // never goes back
        const auto record = report.report("completed", true, shape);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->value(QLatin1String(c.moved)).toDouble(), 4000.0) << c.moved;
        EXPECT_EQ(record->value(QLatin1String(c.total)).toDouble(), 5000.0) << c.total;
        // Only the byte names of the mode in use may appear, so that staged bytes are not read as
        // confirmed ones.
        const char *other = c.background ? "confirmed_bytes" : "staged_bytes";
        EXPECT_FALSE(record->contains(QLatin1String(other)));
    }
}

// The exact line of a confirmed send with a payload budget, after 2 MiB in 4 s of active time.
TEST_F(CloudTransferActivityTest, GoldenRecordAndWorkerLines)
{
    enable_performance();
    // The counter is shared by all reports in the process. Setting it to 41 makes this run number
    // 42, whatever tests ran before.
    CloudPerformanceReport::run_counter().store(41);
    const unsigned send_before = CloudFileWorkerScope::active_send_workers().load();
    ASSERT_EQ(send_before, 0u);
    // Held by pointer so that it can be ended at a chosen point, after the record is written and
    // before the lines are read.
    auto scope = std::make_unique<CloudFileWorkerScope>(false);

    CloudPerformanceReport report;
    CloudPerformanceShape shape;
    shape.file_ordinal = 2;
    shape.logical_size = 3145728;
    shape.has_payload_budget = true;
    shape.budget_payloads = 2;
    shape.budget_payload_bytes = 67108864;
    shape.governor_memory_budget_bytes = 1073741824;
    report.on_event(RelayTransportEventType::transfer_started, 0, 1048576, shape);
    advance_ms(1000);
    report.add_stage("upload_ms", 800);
    report.add_stage("retries", 1);
    advance_ms(3000);
    // Only 4 s have passed, less than the 5 s interval, so progress writes nothing. The completed
    // event that follows writes the final record without a call to report.
    report.on_event(RelayTransportEventType::progress, 3145728, 1048576, shape); // 4 s: not due
    report.on_event(RelayTransportEventType::completed, 3145728, 1048576, shape);
    scope.reset();

    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[0], QStringLiteral(
        "vorlenfile.cloud.file_workers status=started direction=send active_file_workers=1"));
    // 3145728 less the initial 1048576 is 2097152 bytes, or 16777216 bits; over 4 s that is
    // 4.194304 Mbit/s. The interval figure is the same because no earlier record split the run.
    // QJsonObject keeps its keys sorted, so a new field lands at its alphabetical place in this
    // text.
    EXPECT_EQ(lines()[1].toStdString(),
              "vorlenfile.cloud.performance {\"active_ms\":4000,\"average_mbps\":4.194304,"
              "\"background_upload\":false,\"confirmed_bytes\":2097152,\"direction\":\"send\","
              "\"download_durable_bytes\":0,\"download_file_prefetch\":0,\"download_record_window\":0,"
              "\"download_slots\":0,\"elapsed_ms\":4000,\"file_ordinal\":2,\"interval_mbps\":4.194304,"
              "\"managed_pipeline_budget_bytes\":1073741824,\"mobile_payload_envelope_bytes\":67108864,"
              "\"payload_budget_bytes\":67108864,\"retries\":1,\"run\":42,\"scope\":\"file\","
              "\"status\":\"completed\",\"total_bytes\":3145728,\"total_confirmed_bytes\":3145728,"
              "\"upload_ms\":800,\"upload_slots\":2,\"verifier_slots\":-1}");
    EXPECT_EQ(lines()[2], QStringLiteral(
        "vorlenfile.cloud.file_workers status=stopped direction=send active_file_workers=0"));
    EXPECT_EQ(CloudFileWorkerScope::active_send_workers().load(), 0u);
}
} // namespace cloud_transfer_activity_test
