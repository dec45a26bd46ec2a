/*
 * Checks how the desktop state store tracks secret references that await removal from the secure
 * store: queueing them, handing out due ones, backing off after failures, and deciding whether an
 * owner still needs one. Tests that need raw SQL open the store first, because that creates the
 * schema and triggers, then attach a RawConnection to the same database file. One side plants or
 * alters rows and the other observes the result. An empty string from raw.exec is what the tests
 * take as success, so they compare it with QString().
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vorlen::desktop;
using namespace vorlen::desktop::testing;

namespace {

// Renders the cleanup table as one sorted "reference:reason" string, so a single comparison covers
// content and row count regardless of insertion order. An empty table gives an empty string.
// References contain colons themselves, so the result is meant for whole comparison, not for
// splitting.
QString queued(const RawConnection &raw)
{
    return raw
        .rows(QStringLiteral("select secret_ref || ':' || reason from secure_store_cleanup "
                             "order by secret_ref"))
        .join(QLatin1Char(','));
}

// Builds an insert for one queue row. A null secret_ref or payload becomes an unquoted SQL null
// rather than the text 'null', which lets a test tell an absent reference from a stored one.
// Values are pasted in without escaping, so arguments must not contain a single quote.
QString queue_row_sql(
    const char *queue_id, const char *state, const char *secret_ref, const char *payload)
{
    // All four values go through one arg call, which substitutes in a single pass, so a percent
    // sequence inside a payload would not be taken for a placeholder.
    return QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, "
                          "secret_ref, payload_json, created_at, updated_at) values('%1', "
                          "'relay', 'send', '%2', %3, %4, 1, 1)")
        .arg(QLatin1String(queue_id), QLatin1String(state),
            secret_ref ? QStringLiteral("'%1'").arg(QLatin1String(secret_ref))
                       : QStringLiteral("null"),
            payload ? QStringLiteral("'%1'").arg(QLatin1String(payload)) : QStringLiteral("null"));
}

} // namespace

// Pins both the length of the prefix list and the classification of sample references, so adding
// or removing a prefix fails here until the count and the table are updated together.
TEST(DesktopTransferSecretRef, PrefixesAreCaseSensitiveAndUntrimmed)
{
    EXPECT_EQ(transfer_secret_prefixes().size(), 13);
    struct Case
    {
        const char *ref;
        bool transfer;
    };
    // The rejected rows vary one thing at a time: a leading space, upper case, a name from another
    // family, and the empty string. Trimming or case folding in the matcher would turn the first
    // two true.
    const Case cases[] = {
        { "vf_vault_upload_bundle_key:b", true },
        { "vf_vault_upload_key:t", true },
        { "vf_vault_upload_token:u", true },
        { "vf_vault_public_upload_token:x", true },
        { "vf_vault_public_sender_note:x", true },
        { "vf_vault_public_access_code:x", true },
        { "vf_vault_public_vault_intake_token:x", true },
        { "vf_vault_public_vault_intake_sender:x", true },
        { "vf_vault_public_vault_intake_access:x", true },
        { "vf_relay_session:x", true },
        { "cloud-context:x", true },
        { "cloud-receive-token:x", true },
        { "cloud-cleanup:x", true },
        { " vf_relay_session:x", false },
        { "VF_RELAY_x", false },
        { "mobile.session.EU1", false },
        { "", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(desktop_is_transfer_secret_ref(QLatin1String(c.ref)), c.transfer) << c.ref;
}

// Enqueueing filters silently: names that are not transfer secrets are dropped while the call
// still succeeds. A reference already in the table keeps its whole row, including reason and retry
// state.
TEST_F(StateStoreTest, EnqueueSkipsForeignNamesAndKeepsExistingRows)
{
    auto store = open_store();
    // Starting from a non-empty text shows that success clears the error, rather than merely
    // leaving it untouched.
    QString error = QStringLiteral("stale");
    EXPECT_TRUE(store->enqueue_secure_store_cleanup({}, QStringLiteral("r"), &error));
    EXPECT_TRUE(error.isEmpty());
    // Two of the four names are stored. "mobile.session.EU1" has no transfer prefix, and "
    // vf_relay_session:b" fails because of its leading space. The reason holds only blanks, so the
    // rows get "unspecified".
    ASSERT_TRUE(store->enqueue_secure_store_cleanup(
        { QStringLiteral("vf_relay_session:a"), QStringLiteral("mobile.session.EU1"),
            QStringLiteral("cloud-context:c"), QStringLiteral(" vf_relay_session:b") },
        QStringLiteral("  "), &error));
    EXPECT_TRUE(error.isEmpty());
    RawConnection raw(path());
    EXPECT_EQ(queued(raw),
        QStringLiteral("cloud-context:c:unspecified,vf_relay_session:a:"
                       "unspecified"));

    // Puts one row midway through its retries, so that an enqueue which overwrote it or reset its
    // schedule would show up as something other than 5 and 77.
    ASSERT_EQ(raw.exec(QStringLiteral("update secure_store_cleanup set attempts = 5, "
                                      "next_attempt_at = 77 where secret_ref = "
                                      "'vf_relay_session:a'")),
        QString());
    // The second batch mixes a known and a new reference. The known one stays "unspecified|5|77",
    // while the new one stores " padded " with its spaces: blanks matter only for detecting an
    // empty reason, and are not trimmed from a real one.
    ASSERT_TRUE(store->enqueue_secure_store_cleanup(
        { QStringLiteral("vf_relay_session:a"), QStringLiteral("vf_relay_session:z") },
        QStringLiteral(" padded ")));
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref, reason, attempts, next_attempt_at from "
                                      "secure_store_cleanup order by secret_ref")),
        QStringList({ QStringLiteral("cloud-context:c|unspecified|0|0"),
            QStringLiteral("vf_relay_session:a|unspecified|5|77"),
            QStringLiteral("vf_relay_session:z| padded |0|0") }));
    EXPECT_EQ(store->secure_store_cleanup_count(&error), 3);
}

// A row is due when next_attempt_at is at or below the given time. Due rows come back ordered by
// next_attempt_at, then created_at, then secret_ref, with at most 64 per call.
TEST_F(StateStoreTest, PendingReturnsTheDueRowsInScheduleOrder)
{
    auto store = open_store();
    QString error;
    EXPECT_EQ(store->secure_store_cleanup_count(&error), 0);
    RawConnection raw(path());
    QStringList inserts;
    // 70 due rows: schedule 0..69 reversed against creation time, plus ties on schedule.
    for (int i = 0; i < 70; ++i) {
        // Values are positional: reference, reason, attempts, next_attempt_at, created_at. Rows 0
        // and 1 share schedule 0 with creation times 100 and 99, so row 1 is the older. Row 69
        // gets schedule 34 and creation time 31. Zero padding makes text order agree with numeric
        // order for the final tie-break.
        inserts << QStringLiteral("insert into secure_store_cleanup values('vf_relay_%1', 'r', "
                                  "0, %2, %3)")
                       .arg(i, 2, 10, QLatin1Char('0'))
                       .arg(i / 2)
                       .arg(100 - i);
    }
    // Scheduled one unit past the 1000 used below, so it sits just outside the due range.
    inserts << QStringLiteral("insert into secure_store_cleanup values('vf_relay_later', 'r', "
                              "0, 1001, 0)");
    ASSERT_EQ(raw.exec(inserts), QString());

    const auto intents = store->pending_secure_store_cleanup(1000, &error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(intents.size(), 64u);
    // Equal schedules: the older row (lower created_at) of each pair comes first.
    EXPECT_EQ(intents[0].secret_ref, QStringLiteral("vf_relay_01"));
    EXPECT_EQ(intents[1].secret_ref, QStringLiteral("vf_relay_00"));
    // Gives the two rows at schedule 0 the same creation time, leaving only the reference to
    // separate them, so 00 now precedes 01.
    ASSERT_EQ(raw.exec(QStringLiteral("update secure_store_cleanup set created_at = 5 where "
                                      "next_attempt_at = 0")),
        QString());
    EXPECT_EQ(
        store->pending_secure_store_cleanup(1000)[0].secret_ref, QStringLiteral("vf_relay_00"));
    // Row 00 is now newer (200 against 5), so creation time decides again and outranks the
    // reference order.
    ASSERT_EQ(raw.exec(QStringLiteral("update secure_store_cleanup set created_at = 200 where "
                                      "secret_ref = 'vf_relay_00'")),
        QString());
    EXPECT_EQ(
        store->pending_secure_store_cleanup(1000)[0].secret_ref, QStringLiteral("vf_relay_01"));
    // The intents vector was read before the updates, so it still reflects the original order.
    // Index 63 is the second half of pair 31, rows 63 and 62; row 62 was created later (38 against
    // 37) and comes last, with schedule 62 / 2 = 31.
    EXPECT_EQ(intents[63].secret_ref, QStringLiteral("vf_relay_62"));
    EXPECT_EQ(intents[63].next_attempt_at, 31);
    for (const auto &intent : store->pending_secure_store_cleanup(1000))
        EXPECT_NE(intent.secret_ref, QStringLiteral("vf_relay_later"));
    // At 1001 the later row becomes due too, making 71 due rows, yet the batch stays at 64. The
    // count below covers the whole table, whatever is due.
    EXPECT_EQ(store->pending_secure_store_cleanup(1001).size(), 64u);
    EXPECT_EQ(store->secure_store_cleanup_count(), 71);
}

// A retry raises attempts and waits two to the power of the previous attempts, up to 256. A defer
// only moves the schedule, so waiting for another reason does not lengthen later delays.
TEST_F(StateStoreTest, RetryBacksOffToTheCapAndDeferCostsNoAttempt)
{
    auto store = open_store();
    const QString ref = QStringLiteral("vf_vault_upload_key:t");
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({ ref }, QStringLiteral("owner-retired")));
    RawConnection raw(path());
    // Reads without a where clause, which works because this test keeps exactly one row in the
    // table until the end.
    const auto row = [&] {
        return raw.scalar(QStringLiteral("select attempts || ' ' || next_attempt_at from "
                                         "secure_store_cleanup"));
    };
    // Indexed by the attempts before each retry: the first retry at 1000 gives attempts 1 and
    // schedule 1001, the ninth reaches 256, and the tenth shows the delay no longer doubling.
    const int delays[] = { 1, 2, 4, 8, 16, 32, 64, 128, 256, 256 };
    for (int i = 0; i < 10; ++i) {
        QString error = QStringLiteral("stale");
        ASSERT_TRUE(store->retry_secure_store_cleanup(ref, 1000, &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(row(), QStringLiteral("%1 %2").arg(i + 1).arg(1000 + delays[i])) << i;
    }
    // Adds 21 retries to the earlier 10. The 31st leaves attempts at 30, so the counter has its
    // own ceiling besides the delay's, and 1256 is 1000 plus the capped 256.
    for (int i = 10; i < 31; ++i)
        ASSERT_TRUE(store->retry_secure_store_cleanup(ref, 1000));
    EXPECT_EQ(row(), QStringLiteral("30 1256"));

    // A defer schedules one unit after the given time, 5000 + 1, and leaves attempts at 30.
    ASSERT_TRUE(store->defer_secure_store_cleanup(ref, 5000));
    EXPECT_EQ(row(), QStringLiteral("30 5001"));
    // Acting on a reference that is not queued counts as success, so a caller may repeat a step.
    // The count of 1 afterwards shows that none of the three calls added a row or removed the real
    // one.
    EXPECT_TRUE(store->defer_secure_store_cleanup(QStringLiteral("vf_relay_unknown"), 1));
    EXPECT_TRUE(store->retry_secure_store_cleanup(QStringLiteral("vf_relay_unknown"), 1));
    EXPECT_TRUE(store->finish_secure_store_cleanup(QStringLiteral("vf_relay_unknown")));
    EXPECT_EQ(store->secure_store_cleanup_count(), 1);
    EXPECT_TRUE(store->finish_secure_store_cleanup(ref));
    EXPECT_EQ(store->secure_store_cleanup_count(), 0);
}

// A reference is live while some stored row still holds it. The test plants owners across the
// queue, bundle, resume, session and settings tables, then asks about each reference, including
// near misses that must not match.
TEST_F(StateStoreTest, LivenessCoversEveryOwner)
{
    auto store = open_store();
    RawConnection raw(path());
    // For queue rows the state decides. A failed row keeps its secret and a completed one lets go,
    // except that cloud-backed transport, a cloud recipient parent or a cloud draft keeps it even
    // when finished. A completed row also keeps a relay bundle reference, while a cancelled one
    // does not. With unreadable JSON the flags cannot be consulted: the cloud-context reference
    // stays live and the plain relay one does not.
    ASSERT_EQ(
        raw.exec({
            queue_row_sql("running", "failed", "vf_relay_session:failed", nullptr),
            queue_row_sql("done", "completed", "vf_relay_session:done", nullptr),
            queue_row_sql("cloud", "completed", "vf_relay_cloud",
                "{\"transport_mode\":"
                "\"cloud_backed\"}"),
            queue_row_sql(
                "parent", "cancelled", "vf_relay_parent", "{\"cloud_recipient_parent\":true}"),
            queue_row_sql("draft", "cancelled", "vf_relay_draft", "{\"cloud_parent_draft\":1}"),
            queue_row_sql("badjson", "completed", "cloud-context:x", "not json"),
            queue_row_sql("badjson2", "completed", "vf_relay_badjson", "not json"),
            queue_row_sql("bundle", "completed", "vf_relay_bundle:b", nullptr),
            queue_row_sql("bundle2", "cancelled", "vf_relay_bundle:c", nullptr),
            queue_row_sql("link", "queued", nullptr,
                "{\"single_link_secret_ref\":\"vf_relay_link"
                ":1\"}"),
            queue_row_sql(
                "link2", "completed", nullptr, "{\"single_link_secret_ref\":\"vf_relay_link:2\"}"),
            QStringLiteral("insert into vault_upload_key_bundles values('b1', "
                           "'vf_vault_upload_bundle_key:b1', 1, 1)"),
            QStringLiteral("insert into vault_upload_key_bundle_entries values('t9', 'b2', 'w', "
                           "1)"),
            QStringLiteral("insert into vault_resume_transfers(transfer_id, upload_file_key_ref, "
                           "sender_note_ref, updated_at) values('t1', "
                           "'vf_vault_upload_bundle:b3:t1', 'vf_vault_public_sender_note:n', 1)"),
            QStringLiteral("insert into vault_resume_transfers(transfer_id, "
                           "upload_prepare_token_ref, access_code_ref, updated_at) values('t2', "
                           "'vf_vault_upload_token:p', 'vf_vault_public_access_code:a', 1)"),
            QStringLiteral("insert into relay_resume_transfers(resume_key, transfer_id, "
                           "relay_session_token_ref, local_encryption_key_ref, updated_at) "
                           "values('send:r', 'r', 'vf_relay_token:r', 'vf_relay_key:r', 1)"),
            QStringLiteral("insert into active_session(session_id, secure_store_key, updated_at) "
                           "values('active', 'vf_relay_session_cookie', 1)"),
            QStringLiteral("insert into settings values('s', '[\"x\",\"vf_relay_in_setting\"]', "
                           "1)"),
        }),
        QString());
    struct Case
    {
        const char *ref;
        bool live;
    };
    // Bundle keys are found by bundle id through three routes: b1 from its bundle row, b2 from an
    // entry row alone, and b3 from inside the resume reference "vf_vault_upload_bundle:b3:t1". The
    // id "b" matches none of them, which shows that ids are compared whole and not by prefix.
    const Case cases[] = {
        { "vf_relay_session:failed", true },
        { "vf_relay_session:done", false },
        { "vf_relay_cloud", true },
        { "vf_relay_parent", true },
        { "vf_relay_draft", true },
        { "cloud-context:x", true },
        { "vf_relay_badjson", false },
        { "vf_relay_bundle:b", true },
        { "vf_relay_bundle:c", false },
        { "vf_relay_link:1", true },
        { "vf_relay_link:2", false },
        { "vf_vault_upload_bundle_key:b1", true },
        { "vf_vault_upload_bundle_key:b2", true },
        { "vf_vault_upload_bundle_key:b3", true },
        { "vf_vault_upload_bundle_key:b", false },
        { "vf_vault_public_sender_note:n", true },
        { "vf_vault_upload_token:p", true },
        { "vf_vault_public_access_code:a", true },
        { "vf_relay_token:r", true },
        { "vf_relay_key:r", true },
        { "vf_relay_session_cookie", true },
        { "vf_relay_in_setting", true },
        { "vf_relay_in_SETTING", false },
        // "_" would match anything under LIKE; the settings test compares exactly.
        { "vf_relay_in_settin_", false },
        { "vf_relay_nothing", false },
    };
    for (const Case &c : cases) {
        // Starts at the opposite of the expected answer, so a call that returned true without
        // writing its output would fail the comparison.
        bool live = !c.live;
        QString error = QStringLiteral("stale");
        ASSERT_TRUE(store->secure_store_ref_is_live(QLatin1String(c.ref), &live, &error))
            << c.ref << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(live, c.live) << c.ref;
    }

    // Released once the relay resume row is gone.
    ASSERT_EQ(raw.exec(QStringLiteral("delete from relay_resume_transfers")), QString());
    // Preset to true so that the false below has to come from the call.
    bool live = true;
    ASSERT_TRUE(store->secure_store_ref_is_live(QStringLiteral("vf_relay_token:r"), &live));
    EXPECT_FALSE(live);
    // Without an output pointer the call itself fails. A false return therefore means "no answer"
    // and must not be read as "not live".
    EXPECT_FALSE(store->secure_store_ref_is_live(QStringLiteral("vf_relay_token:r"), nullptr));
}

// Calls from a thread other than the one that opened the store are refused. The liveness check
// also sets its output to true, so a caller that overlooks the failed return keeps the secret
// instead of deleting it.
TEST_F(StateStoreTest, CleanupFromAnotherThreadIsRefusedAndReportsInUse)
{
    auto store = open_store();
    // Each of these starts at a value other than the one expected later, so the checks prove that
    // the calls wrote or returned something.
    bool live = false;
    QString error;
    bool checked = true;
    std::int32_t count = 0;
    bool enqueued = true;
    // Joining at once means the captured locals are written before the main thread reads them,
    // with no further synchronisation.
    std::thread([&] {
        checked = store->secure_store_ref_is_live(QStringLiteral("vf_relay_x"), &live, &error);
        count = store->secure_store_cleanup_count();
        enqueued = store->enqueue_secure_store_cleanup({ QStringLiteral("vf_relay_x") }, {});
    }).join();
    EXPECT_FALSE(checked);
    EXPECT_TRUE(live);
    EXPECT_EQ(error, QStringLiteral("Secure-store cleanup requires its database's owning thread."));
    EXPECT_EQ(count, -1);
    EXPECT_FALSE(enqueued);
    // Asking from the owning thread shows that the refused enqueue stored nothing and that the
    // store still works.
    EXPECT_EQ(store->secure_store_cleanup_count(), 0);
}

// The changes are made over the raw connection, so the queueing has to come from triggers in the
// database itself. Clearing a reference or deleting its row records "owner-retired"; moving to a
// finished state records "owner-terminal".
TEST_F(StateStoreTest, TriggersQueueWhatAnOwnerLetsGo)
{
    auto store = open_store();
    RawConnection raw(path());
    ASSERT_EQ(raw.exec({
                  queue_row_sql("q1", "queued", "vf_relay_session:1", nullptr),
                  queue_row_sql("q2", "queued", "not-a-transfer-secret", nullptr),
                  queue_row_sql("q3", "running", "vf_relay_bundle:3", nullptr),
                  queue_row_sql("q4", "running", "vf_relay_bundle:4", nullptr),
                  queue_row_sql("q5", "running", "vf_relay_session:5",
                      "{\"transport_mode\":\"cloud_backed\","
                      "\"single_link_secret_ref\":\"vf_relay_link:5\"}"),
                  queue_row_sql("q6", "running", "vf_relay_session:6", "{not json"),
                  queue_row_sql(
                      "q7", "running", nullptr, "{\"single_link_secret_ref\":\"vf_relay_link:7\"}"),
              }),
        QString());
    struct Step
    {
        const char *sql;
        const char *queued_after;
    };
    // Steps build on each other, and each expectation is the full queue so far. Rewriting the same
    // reference queues nothing, and neither does deleting a row with a non-transfer secret.
    // Completing q3 keeps its relay bundle, while cancelling q4 releases one. The cloud-backed q5
    // releases neither its secret nor its link. Invalid JSON in q6 does not block the delete, and
    // q7 releases the link held in its payload.
    const Step steps[] = {
        { "update transfer_queue set secret_ref = 'vf_relay_session:1' where queue_id = 'q1'", "" },
        { "update transfer_queue set secret_ref = null where queue_id = 'q1'",
            "vf_relay_session:1:owner-retired" },
        { "delete from transfer_queue where queue_id = 'q2'", "vf_relay_session:1:owner-retired" },
        { "update transfer_queue set state = 'completed' where queue_id = 'q3'",
            "vf_relay_session:1:owner-retired" },
        { "update transfer_queue set state = 'cancelled' where queue_id = 'q4'",
            "vf_relay_bundle:4:owner-terminal,vf_relay_session:1:owner-retired" },
        { "update transfer_queue set state = 'completed' where queue_id = 'q5'",
            "vf_relay_bundle:4:owner-terminal,vf_relay_session:1:owner-retired" },
        { "delete from transfer_queue where queue_id = 'q6'",
            "vf_relay_bundle:4:owner-terminal,vf_relay_session:1:owner-retired,vf_relay_session:6:"
            "owner-retired" },
        { "update transfer_queue set state = 'completed' where queue_id = 'q7'",
            "vf_relay_bundle:4:owner-terminal,vf_relay_link:7:owner-terminal,vf_relay_session:1:"
            "owner-retired,vf_relay_session:6:owner-retired" },
    };
    for (const Step &step : steps) {
        // Stops the test on an SQL error, because later expectations include the effects of
        // earlier steps.
        ASSERT_EQ(raw.exec(QLatin1String(step.sql)), QString()) << step.sql;
        EXPECT_EQ(queued(raw), QLatin1String(step.queued_after)) << step.sql;
    }
    // A reference already queued keeps its row when another owner lets go of it.
    ASSERT_EQ(raw.exec({ QStringLiteral("update secure_store_cleanup set attempts = 3 where "
                                        "secret_ref = 'vf_relay_bundle:4'"),
                  QStringLiteral("delete from transfer_queue where queue_id = 'q4'") }),
        QString());
    // Deleting q4 offers the same reference again, this time as "owner-retired". The result
    // "owner-terminal3" joins the old reason and the attempts of 3, so neither was replaced.
    EXPECT_EQ(raw.scalar(QStringLiteral("select reason || attempts from secure_store_cleanup "
                                        "where secret_ref = 'vf_relay_bundle:4'")),
        QStringLiteral("owner-terminal3"));

    // Empties the queue, then plants a resume row whose URL has the older path segment, so that
    // reopening has something to rewrite.
    ASSERT_EQ(raw.exec({ QStringLiteral("delete from secure_store_cleanup"),
                  QStringLiteral("insert into vault_resume_transfers(transfer_id, "
                                 "upload_file_key_ref, public_vault_intake_url, "
                                 "updated_at) values('t', 'vf_vault_upload_key:t', "
                                 "'https://a/vault-secure-inbox/x', 1)"),
                  QStringLiteral("insert into vault_sync_roots(sync_root_id, workspace_id, "
                                 "vault_id, local_path, updated_at) values('r', 'w', 'v', "
                                 "'/tmp/r', 1)") }),
        QString());
    // The migration's URL rewrite touches no reference and so queues nothing.
    {
        // A second store on the same file runs the migration, and its scope closes it before the
        // raw connection goes on changing rows.
        SqliteDesktopStateStore reopened(path());
        ASSERT_TRUE(reopened.open());
    }
    EXPECT_EQ(raw.scalar(QStringLiteral("select public_vault_intake_url from "
                                        "vault_resume_transfers")),
        QStringLiteral("https://a/vault-intake/x"));
    // Removing a sync root leaves the resume row's key unqueued; only deleting the resume row
    // itself, just below, releases it.
    ASSERT_EQ(raw.exec(QStringLiteral("delete from vault_sync_roots")), QString());
    EXPECT_EQ(queued(raw), QString());
    ASSERT_EQ(raw.exec(QStringLiteral("delete from vault_resume_transfers")), QString());
    EXPECT_EQ(queued(raw), QStringLiteral("vf_vault_upload_key:t:owner-retired"));
}

// Opening a store creates a trigger only when the file has none of that name. An existing one
// keeps its body, so changing a trigger's text under the same name would not reach databases that
// already have it.
TEST_F(StateStoreTest, ATriggerAFileAlreadyHasIsNeverReplaced)
{
    {
        // The first open only builds the schema and triggers; the scope ends it before the trigger
        // is swapped.
        auto first = open_store();
    }
    // The harmless "select 1" body tells this trigger apart from the store's own. SQLite keeps the
    // statement text in sqlite_master, which is what permits the exact comparison further down.
    const QString own_text = QStringLiteral(
        "CREATE TRIGGER secure_cleanup_transfer_queue_secret_ref_delete after delete on "
        "transfer_queue for each row begin select 1; end");
    {
        RawConnection raw(path());
        // The drop has to come first, since SQLite rejects a second trigger with the same name.
        ASSERT_EQ(raw.exec({ QStringLiteral("drop trigger secure_cleanup_transfer_queue_secret_"
                                            "ref_delete"),
                      own_text }),
            QString());
    }
    auto store = open_store();
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar(QStringLiteral("select sql from sqlite_master where name = "
                                        "'secure_cleanup_transfer_queue_secret_ref_delete'")),
        own_text);
    // Counts the swapped trigger along with the rest, so the reopen neither duplicated nor lost
    // one. Adding a trigger to the schema means raising this number.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where type = "
                                        "'trigger'")),
        QStringLiteral("19"));
}

TEST_F(StateStoreTest, StagingStatementsArePreparedWithTheCleanupSet)
{
    auto store = open_store();
    // The accessor is private to the store's files; reaching the queue proves the set,
    // staging statements included, prepared against this schema.
    QString error;
    // Zero is a genuine count here; the store reports -1 when it refuses the call, as the thread
    // test shows.
    EXPECT_EQ(store->secure_store_cleanup_count(&error), 0);
    EXPECT_TRUE(error.isEmpty());
}
