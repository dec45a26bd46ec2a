/*
 * Checks the storage of per-segment progress for cloud uploads, which is tied to a row in the
 * transfer queue. A save succeeds only while that row is an unpaused relay send in a live state
 * and holds the same secret; a read needs only the queue id and segment. Tests therefore save a
 * queue record before staging anything. Removing the record removes its staged values as well.
 */
#include "lib/desktop_client/state/state_store_test_support.h"

#include <thread>

namespace vorlen::desktop::testing {
namespace sqlite_desktop_state_store_cloud_staging_test {

using State = DesktopTransferQueueState;

// Both the record helper and the save calls use this value, so the guard's secret comparison
// passes unless a case changes one side.
const QString kSecret = "cloud-upload:secret-1";
const QString kCouldNotSave = "Cloud staging progress could not be saved for the current upload.";
const QString kUnavailable = "Cloud staging storage is unavailable.";

// Produces a record the guard accepts, so a test can alter a single field and attribute a refusal
// to that field.
DesktopTransferQueueRecord relay_send(State state = State::running)
{
    DesktopTransferQueueRecord record;
    record.queue_id = "relay:send:R1";
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = state;
    record.secret_ref = kSecret;
    record.payload_json = R"({"transport_mode":"cloud_backed"})";
    return record;
}

using CloudStagingTest = StateStoreTest;

// Each case breaks one condition of the guard and expects the same message, so a caller cannot
// tell from the text which condition failed.
TEST_F(CloudStagingTest, GuardRefusesRowsThatNoLongerOwnTheUpload)
{
    auto store = open_store();
    const struct
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &)> change;
    } refused[] = {
        { "user paused", [](auto &r) { r.user_paused = true; } },
        { "completed", [](auto &r) { r.state = State::completed; } },
        { "failed", [](auto &r) { r.state = State::failed; } },
        { "cancelled", [](auto &r) { r.state = State::cancelled; } },
        { "relay receive", [](auto &r) { r.direction = DesktopTransferQueueDirection::receive; } },
        { "vault row", [](auto &r) { r.product = DesktopTransferQueueProduct::vault; } },
        { "other secret", [](auto &r) { r.secret_ref = "cloud-upload:secret-2"; } },
        { "other queue id", [](auto &r) { r.queue_id = "relay:send:R2"; } },
    };
    for (const auto &c : refused) {
        DesktopTransferQueueRecord record = relay_send();
        c.change(record);
        // Clears the baseline id first. This matters for the "other queue id" case, where the
        // record is stored under R2 and R1 must not exist.
        ASSERT_TRUE(store->remove_transfer_queue_record(relay_send().queue_id));
        ASSERT_TRUE(store->save_transfer_queue_record(record)) << c.name;
        QString error;
        // Always passes the original id and secret, so only the stored row differs between cases.
        EXPECT_FALSE(store->save_cloud_upload_staging(relay_send().queue_id, kSecret, 0, "v", &error))
            << c.name;
        EXPECT_EQ(error, kCouldNotSave) << c.name;
        ASSERT_TRUE(store->remove_transfer_queue_record(record.queue_id));
    }
    // Confirms in the table itself that the refused saves left nothing behind.
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar("select count(*) from cloud_upload_staging"), "0");
}

// The state named paused is accepted here, whereas the user_paused flag is refused above: the two
// are separate conditions.
TEST_F(CloudStagingTest, GuardAcceptsLiveSendRows)
{
    auto store = open_store();
    for (const State state : { State::queued, State::running, State::retrying, State::paused }) {
        DesktopTransferQueueRecord record = relay_send(state);
        ASSERT_TRUE(store->save_transfer_queue_record(record));
        // A different value per state makes each read prove that the latest save replaced the
        // previous one under segment -1.
        const QString value = "value-" + desktop_transfer_queue_state_to_string(state);
        QString error = "stale";
        EXPECT_TRUE(store->save_cloud_upload_staging(record.queue_id, kSecret, -1, value, &error))
            << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(store->cloud_upload_staging(record.queue_id, -1), value);
    }
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar("select count(*) from cloud_upload_staging"), "1")
        << "saves of one segment replace its value";
}

// Accepted segments run from -1 to 4294967295, and values from 1 to 32768 characters. Arguments
// outside these ranges, or a blank id or secret, give the "unavailable" message instead of the
// guard's.
TEST_F(CloudStagingTest, ArgumentBounds)
{
    auto store = open_store();
    const DesktopTransferQueueRecord record = relay_send();
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    const QString id = record.queue_id;
    // Exactly the longest accepted value; the rejected case adds one character to reach 32769.
    const QString max_value(32768, QLatin1Char('x'));

    const struct
    {
        const char *name;
        QString queue_id;
        QString secret;
        qint64 segment;
        QString value;
        bool accepted;
    } cases[] = {
        { "segment -1", id, kSecret, -1, "v", true },
        { "segment 2^32-1", id, kSecret, 4294967295LL, "v", true },
        { "value of 32768", id, kSecret, 7, max_value, true },
        { "segment -2", id, kSecret, -2, "v", false },
        { "segment 2^32", id, kSecret, 4294967296LL, "v", false },
        { "value of 32769", id, kSecret, 7, max_value + "x", false },
        { "empty value", id, kSecret, 7, "", false },
        { "blank queue id", "", kSecret, 7, "v", false },
        { "blank secret", id, "", 7, "v", false },
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_EQ(store->save_cloud_upload_staging(c.queue_id, c.secret, c.segment, c.value, &error),
                  c.accepted)
            << c.name;
        if (!c.accepted) {
            EXPECT_EQ(error, kUnavailable) << c.name;
        }
    }
    // The rejected saves to segment 7 came after the accepted one, so finding the long value
    // intact shows they did not overwrite it.
    EXPECT_EQ(store->cloud_upload_staging(id, 7), max_value);
    QString error;
    // Reads apply the same lower segment bound and blank id check as saves, and report them with
    // the same message.
    EXPECT_FALSE(store->cloud_upload_staging(id, -2, &error));
    EXPECT_EQ(error, kUnavailable);
    EXPECT_FALSE(store->cloud_upload_staging("", 0, &error));
    EXPECT_EQ(error, kUnavailable);
}

TEST_F(CloudStagingTest, ReadsDoNotLookAtTheRowAndValuesDieWithIt)
{
    auto store = open_store();
    DesktopTransferQueueRecord record = relay_send();
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    ASSERT_TRUE(store->save_cloud_upload_staging(record.queue_id, kSecret, 0, "segment-0"));
    ASSERT_TRUE(store->save_cloud_upload_staging(record.queue_id, kSecret, -1, "progress"));

    QString error = "stale";
    // A segment with nothing stored yields no value and clears the error. Callers need the error
    // text to tell "not there" from a failed read.
    EXPECT_FALSE(store->cloud_upload_staging(record.queue_id, 1, &error));
    EXPECT_TRUE(error.isEmpty());

    // A user pause would refuse further saves, yet progress already stored stays readable.
    record.user_paused = true;
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    EXPECT_EQ(store->cloud_upload_staging(record.queue_id, 0), "segment-0");

    // Removing the queue record takes both staged segments with it, as the raw count of zero
    // confirms.
    ASSERT_TRUE(store->remove_transfer_queue_record(record.queue_id));
    EXPECT_FALSE(store->cloud_upload_staging(record.queue_id, 0, &error));
    EXPECT_TRUE(error.isEmpty());
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar("select count(*) from cloud_upload_staging"), "0");
}

TEST_F(CloudStagingTest, AnotherThreadIsRefused)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_record(relay_send()));
    bool saved = true;
    QString error;
    std::thread([&] {
        saved = store->save_cloud_upload_staging(relay_send().queue_id, kSecret, 0, "v", &error);
    }).join();
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.isEmpty());
    // Read back from the owning thread, where access is allowed, so the empty result shows the
    // refused save wrote nothing.
    EXPECT_FALSE(store->cloud_upload_staging(relay_send().queue_id, 0));
}

} // namespace sqlite_desktop_state_store_cloud_staging_test
} // namespace vorlen::desktop::testing
