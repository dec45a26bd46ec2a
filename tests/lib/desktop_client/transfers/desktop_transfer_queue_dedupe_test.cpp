/*
 * Checks the clean-up of relay rows in the transfer queue, which returns the surviving records,
 * the rows to remove and a changed flag. Rows of one transfer, matched by direction and resume id,
 * collapse first; receives into one destination collapse in a second phase. In each group a
 * ranking picks the survivor, which then fills some of its blanks from the losers and may move to
 * an id built from its resume id. Vault rows and cloud-backed rows pass through untouched. The
 * last two tests cover the questions asked about a removed row: whether a surviving row still uses
 * its transfer or its reservation.
 */
#include "desktop_client/transfers/desktop_transfer_queue_dedupe.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorlen::desktop {
namespace desktop_transfer_queue_dedupe_test {

using Direction = DesktopTransferQueueDirection;
using State = DesktopTransferQueueState;

// Sets just the fields that group and rank a row. The rest keep their defaults, so a test can see
// which blanks a merge fills.
DesktopTransferQueueRecord relay_row(const QString &queue_id, Direction direction,
    const QString &resume_id, State state = State::queued)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = direction;
    record.resume_id = resume_id;
    record.state = state;
    return record;
}

// Reduces records to their ids in order, so that one comparison checks content, count and order
// together.
std::vector<QString> queue_ids(const std::vector<DesktopTransferQueueRecord> &records)
{
    std::vector<QString> ids;
    for (const auto &record : records)
        ids.push_back(record.queue_id);
    return ids;
}

TEST(DesktopTransferQueueDedupe, EmptyListIsUnchanged)
{
    const auto result = dedupe_desktop_relay_transfer_queue_records({});
    EXPECT_TRUE(result.records.empty());
    EXPECT_TRUE(result.removed_records.empty());
    EXPECT_FALSE(result.changed);
}

TEST(DesktopTransferQueueDedupe, CanonicalListComesBackUnchanged)
{
    // Nothing here may be merged. The two rows with resume id A differ in direction, which makes
    // them two transfers, and "local-1" has no resume id from which another queue id could be
    // built.
    DesktopTransferQueueRecord vault;
    vault.queue_id = "vault:1";
    const std::vector<DesktopTransferQueueRecord> input = {
        relay_row("relay:send:A", Direction::send, "A"),
        vault,
        relay_row("relay:receive:A", Direction::receive, "A"),
        relay_row("local-1", Direction::send, ""),
    };
    const auto result = dedupe_desktop_relay_transfer_queue_records(input);
    EXPECT_EQ(queue_ids(result.records), queue_ids(input));
    EXPECT_TRUE(result.removed_records.empty());
    EXPECT_FALSE(result.changed);
}

TEST(DesktopTransferQueueDedupe, LegacyQueueIdIsRewrittenAndOldRowRemoved)
{
    // The id is built from the direction and the resume id, giving "relay:send:R1". One row goes
    // in and one comes out, yet the old id is also listed as removed, because the survivor is no
    // longer stored under it.
    const auto result = dedupe_desktop_relay_transfer_queue_records(
        { relay_row("legacy-1", Direction::send, "R1") });
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].queue_id, "relay:send:R1");
    ASSERT_EQ(result.removed_records.size(), 1u);
    EXPECT_EQ(result.removed_records[0].queue_id, "legacy-1");
    EXPECT_TRUE(result.changed);
}

// Clients follow a row by the id its admission answered: that id stays once the service's id is
// known. Only ids of another form move to the resumable id.
TEST(DesktopTransferQueueDedupe, AdmittedIdsStayAndOtherFormsMoveToTheResumableId)
{
    const QString uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Each row gives a queue id and the id expected after the clean-up. Equal values mean that the
    // id must stay, which the loop also uses as the expected answer of the admission check.
    const struct
    {
        const char *name;
        QString queue_id;
        Direction direction;
        QString expected;
    } cases[] = {
        {"admitted receive", "relay:" + uuid, Direction::receive, "relay:" + uuid},
        {"admitted send", "relay:" + uuid, Direction::send, "relay:" + uuid},
        {"braced uuid", "relay:{" + uuid + "}", Direction::receive, "relay:receive:R1"},
        {"upper-case uuid", "relay:" + uuid.toUpper(), Direction::receive, "relay:receive:R1"},
        {"uuid without the prefix", uuid, Direction::receive, "relay:receive:R1"},
        {"resumable id of an earlier server id", "relay:receive:R0", Direction::receive, "relay:receive:R1"},
        {"older local id", "legacy-1", Direction::send, "relay:send:R1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The admitted form is exactly "relay:" plus a lower-case UUID without braces. This ties
        // the predicate to the clean-up: an id it accepts stays, and an id it refuses moves.
        EXPECT_EQ(desktop_relay_transfer_queue_id_is_admitted(c.queue_id), c.expected == c.queue_id);
        const auto result = dedupe_desktop_relay_transfer_queue_records(
            {relay_row(c.queue_id, c.direction, "R1", State::running)});
        ASSERT_EQ(result.records.size(), 1u);
        EXPECT_EQ(result.records[0].queue_id, c.expected);
        EXPECT_EQ(result.records[0].resume_id, "R1");
        const bool moved = c.expected != c.queue_id;
        EXPECT_EQ(result.changed, moved);
        // Asserted before the element is read, since indexing an empty vector is undefined. A row
        // that stays must not be reported as removed.
        ASSERT_EQ(result.removed_records.size(), moved ? 1u : 0u);
        if (moved) {
            EXPECT_EQ(result.removed_records[0].queue_id, c.queue_id);
        }
    }

    // An admitted row and an older row of the same transfer still collapse into one.
    const auto collapsed = dedupe_desktop_relay_transfer_queue_records(
        {relay_row("relay:" + uuid, Direction::receive, "R1", State::running),
            relay_row("legacy-2", Direction::receive, "R1", State::failed)});
    // The running row outranks the failed one and keeps its admitted id, so the group does not
    // move to "relay:receive:R1".
    EXPECT_EQ(queue_ids(collapsed.records), std::vector<QString>{"relay:" + uuid});
    ASSERT_EQ(collapsed.removed_records.size(), 1u);
    EXPECT_EQ(collapsed.removed_records[0].queue_id, "legacy-2");
}

TEST(DesktopTransferQueueDedupe, PreferenceRankPicksTheLiveRowAndMergesBlanks)
{
    // The failed row holds the canonical id and the useful details, while the queued one holds
    // neither. This separates the choice of the survivor from the choice of its id.
    DesktopTransferQueueRecord failed
        = relay_row("relay:send:R1", Direction::send, "R1", State::failed);
    failed.transfer_id = "T-old";
    failed.display_name = "report.pdf";
    failed.payload_json = R"({"a":1})";
    failed.created_at = 10;
    failed.completed_at = 50;
    DesktopTransferQueueRecord queued = relay_row("legacy", Direction::send, "R1", State::queued);
    queued.created_at = 20;

    // Queued outranks failed, so the second row survives. It takes over the canonical id and fills
    // its empty name and payload from the loser. The creation time becomes the smaller of 10 and
    // 20.
    const auto result = dedupe_desktop_relay_transfer_queue_records({ failed, queued });
    ASSERT_EQ(result.records.size(), 1u);
    const DesktopTransferQueueRecord &survivor = result.records[0];
    EXPECT_EQ(survivor.queue_id, "relay:send:R1");
    EXPECT_EQ(survivor.state, State::queued);
    EXPECT_EQ(survivor.display_name, "report.pdf");
    EXPECT_EQ(survivor.payload_json, R"({"a":1})");
    EXPECT_EQ(survivor.transfer_id, "") << "a transfer id is never merged in";
    EXPECT_EQ(survivor.created_at, 10) << "the earliest positive creation time wins";
    EXPECT_EQ(survivor.completed_at, 0) << "completed_at merges only into terminal primaries";
    // Only the legacy row goes; the canonical id stays in the table holding the survivor.
    EXPECT_EQ(queue_ids(result.removed_records), std::vector<QString> { "legacy" });
    EXPECT_TRUE(result.changed);
}

TEST(DesktopTransferQueueDedupe, TieBreakers)
{
    // Equal rank, equal updated_at: the greater created_at wins.
    DesktopTransferQueueRecord first = relay_row("relay:send:R1", Direction::send, "R1");
    first.display_name = "first";
    first.created_at = 1;
    DesktopTransferQueueRecord second = relay_row("relay:send:R1", Direction::send, "R1");
    second.display_name = "second";
    second.created_at = 2;
    // The second row wins with created_at 2, but the merge then lowers the value to 1. The name
    // therefore shows who won, and the time shows that the merge ran.
    auto result = dedupe_desktop_relay_transfer_queue_records({ first, second });
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].display_name, "second");
    EXPECT_EQ(result.records[0].created_at, 1);

    // Everything equal but the queue ids (receives into one destination, no resume ids):
    // the id that sorts first wins.
    const QString payload = R"({"output_path":"/d/x"})";
    // Without resume ids the shared output path is what groups these rows, and each keeps its own
    // queue id. The row "b" comes first in the input, so a win by "a" cannot come from position.
    DesktopTransferQueueRecord b = relay_row("b", Direction::receive, "", State::running);
    b.payload_json = payload;
    DesktopTransferQueueRecord a = b;
    a.queue_id = "a";
    result = dedupe_desktop_relay_transfer_queue_records({ b, a });
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].queue_id, "a");
    EXPECT_EQ(queue_ids(result.removed_records), std::vector<QString> { "b" });
}

// Two rows of one relay send (resume id R1) under the same queue id, the first the newer: what
// the survivor keeps.
TEST(DesktopTransferQueueDedupe, TieOnRankAndMergedFields)
{
    // The setup step changes a pair of otherwise matching rows, and the check step looks at the
    // one row left. Both get references, so the setup may alter either side.
    struct Case
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &newer, DesktopTransferQueueRecord &older)>
            setup;
        std::function<void(const DesktopTransferQueueRecord &survivor)> check;
    };
    const Case cases[] = {
        { "equal rank: the later updated_at wins over the later created_at",
            [](auto &newer, auto &older) {
                // The two times point to different rows. If created_at were compared first, the
                // older row would win with 2 against 1.
                newer.created_at = 1;
                older.created_at = 2;
            },
            [](const auto &survivor) { EXPECT_EQ(survivor.display_name, "newer"); } },
        { "a cleared activity of the same admission stays cleared",
            [](auto &, auto &older) { older.activity_cleared = true; },
            [](const auto &survivor) { EXPECT_TRUE(survivor.activity_cleared); } },
        { "a cleared activity of another admission is not carried over",
            [](auto &, auto &older) {
                // The batch id tells admissions apart. The case before leaves it equal in both
                // rows and expects the cleared flag to carry over.
                older.activity_cleared = true;
                older.batch_id = "another batch";
            },
            [](const auto &survivor) { EXPECT_FALSE(survivor.activity_cleared); } },
        { "a terminal survivor takes the completion time it lacks",
            [](auto &newer, auto &older) {
                // Both rows need the same terminal state: it keeps their rank equal, so updated_at
                // decides, and it lets the survivor accept a completion time.
                newer.state = State::failed;
                older.state = State::failed;
                older.completed_at = 50;
            },
            [](const auto &survivor) {
                EXPECT_EQ(survivor.display_name, "newer");
                EXPECT_EQ(survivor.completed_at, 50);
            } },
        { "a terminal survivor keeps its own completion time",
            [](auto &newer, auto &older) {
                newer.state = State::cancelled;
                older.state = State::cancelled;
                // Both times are set, so 70 must stay. The merge fills a gap and does not pick the
                // earlier time, as it does for created_at.
                newer.completed_at = 70;
                older.completed_at = 50;
            },
            [](const auto &survivor) { EXPECT_EQ(survivor.completed_at, 70); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord newer = relay_row("relay:send:R1", Direction::send, "R1");
        newer.display_name = "newer";
        newer.updated_at = 20;
        // Copied after the shared fields are set, so both rows have the same queue id, resume id
        // and batch id unless a case changes them.
        DesktopTransferQueueRecord older = newer;
        older.display_name = "older";
        older.updated_at = 10;
        c.setup(newer, older);
        // Each pair runs in both orders, so a result that depended on the input position would
        // fail one of the two runs.
        for (const auto &order : { std::vector { newer, older }, std::vector { older, newer } }) {
            const auto result = dedupe_desktop_relay_transfer_queue_records(order);
            ASSERT_EQ(result.records.size(), 1u);
            // The newer row has updated_at 20 and the older one 10, so this confirms the winner in
            // each case, including those that check another field.
            EXPECT_EQ(result.records[0].updated_at, 20);
            c.check(result.records[0]);
        }
    }
}

TEST(DesktopTransferQueueDedupe, RankTable)
{
    // Each pair: the first row must win whatever the input order. Every row carries the same
    // destination (so phase 2 groups them) and no resume id.
    const auto with = [](State state, bool transfer) {
        // The queue id stays empty here because the loop below assigns it once the row is known to
        // be a winner or a loser.
        DesktopTransferQueueRecord record = relay_row("", Direction::receive, "", state);
        record.payload_json = R"({"output_path":"/d/x"})";
        if (transfer)
            record.transfer_id = "T";
        return record;
    };
    // State counts before the transfer id: a running row without one beats a queued row that has
    // one. In the first five pairs the loser has the transfer id, so it would win if that counted
    // first. The last pair has equal states, and there the transfer id decides.
    const struct
    {
        DesktopTransferQueueRecord winner;
        DesktopTransferQueueRecord loser;
    } cases[] = {
        { with(State::running, false), with(State::queued, true) },
        { with(State::retrying, false), with(State::queued, true) },
        { with(State::queued, false), with(State::paused, true) },
        { with(State::paused, false), with(State::failed, true) },
        { with(State::queued, true), with(State::queued, false) },
    };
    int index = 0;
    for (const auto &c : cases) {
        DesktopTransferQueueRecord winner = c.winner;
        DesktopTransferQueueRecord loser = c.loser;
        // The names work against the expected result. With equal rank and times the id that sorts
        // first wins, which would be "a-loser", so a win by "z-winner" must come from the rank.
        winner.queue_id = "z-winner";
        loser.queue_id = "a-loser";
        for (const auto &order : { std::vector { winner, loser }, std::vector { loser, winner } }) {
            const auto result = dedupe_desktop_relay_transfer_queue_records(order);
            ASSERT_EQ(result.records.size(), 1u) << index;
            EXPECT_EQ(result.records[0].queue_id, "z-winner") << index;
        }
        // The pairs have no names, so this number identifies the failing one in the messages.
        ++index;
    }
}

TEST(DesktopTransferQueueDedupe, CloudBackedRowsStandApart)
{
    // Both rows share direction and resume id, which would merge ordinary relay rows. Either
    // payload key is enough to mark a row as cloud-backed, and such a row also keeps its own queue
    // id instead of moving to "relay:send:R1".
    DesktopTransferQueueRecord a = relay_row("cloud-a", Direction::send, "R1");
    a.payload_json = R"({"transport_mode":"cloud_backed"})";
    DesktopTransferQueueRecord b = relay_row("cloud-b", Direction::send, "R1");
    b.payload_json = R"({"cloud_parent_draft":true})";
    const auto result = dedupe_desktop_relay_transfer_queue_records({ a, b });
    EXPECT_EQ(queue_ids(result.records), (std::vector<QString> { "cloud-a", "cloud-b" }));
    EXPECT_FALSE(result.changed);
}

TEST(DesktopTransferQueueDedupe, ReceivesIntoOneDestinationMergeInPhaseTwo)
{
    // The resume ids differ, so the first phase leaves both rows alone. The second compares output
    // paths after cleaning them: "/d/./x" equals "/d/x", and one row remains.
    DesktopTransferQueueRecord x
        = relay_row("relay:receive:R1", Direction::receive, "R1", State::running);
    x.payload_json = R"({"output_path":"/d/x"})";
    DesktopTransferQueueRecord y
        = relay_row("relay:receive:R2", Direction::receive, "R2", State::running);
    y.payload_json = R"({"output_path":"/d/./x"})";
    auto result = dedupe_desktop_relay_transfer_queue_records({ x, y });
    EXPECT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.removed_records.size(), 1u);
    EXPECT_TRUE(result.changed);

    // Two finished receives into one path are separate past transfers, so neither is dropped.
    // Failed rows do not get this treatment: the rank table above merges one with a paused row.
    x.state = State::completed;
    y.state = State::completed;
    result = dedupe_desktop_relay_transfer_queue_records({ x, y });
    EXPECT_EQ(result.records.size(), 2u);
    EXPECT_FALSE(result.changed);
}

TEST(DesktopTransferQueueDedupe, VaultRowsAreNeverTouched)
{
    // The product keeps its default, which makes this a vault row. Even the same row given twice,
    // with equal queue and resume ids, must come back as two.
    DesktopTransferQueueRecord v1;
    v1.queue_id = "vault:T";
    v1.resume_id = "R1";
    const auto result = dedupe_desktop_relay_transfer_queue_records({ v1, v1 });
    EXPECT_EQ(result.records.size(), 2u);
    EXPECT_TRUE(result.removed_records.empty());
    EXPECT_FALSE(result.changed);
}

TEST(DesktopTransferQueueDedupe, RemovedListNeverRepeatsAQueueId)
{
    // The same legacy row read three times loses every time.
    const DesktopTransferQueueRecord legacy = relay_row("legacy", Direction::send, "R1");
    // Two copies lose, and the survivor itself leaves "legacy" for "relay:send:R1". That gives
    // several reasons to report the old id, yet it may appear just once in the removed list.
    const auto result = dedupe_desktop_relay_transfer_queue_records({ legacy, legacy, legacy });
    EXPECT_EQ(result.records.size(), 1u);
    EXPECT_EQ(queue_ids(result.removed_records), std::vector<QString> { "legacy" });
}

TEST(DesktopTransferQueueDedupe, SurvivingRuntime)
{
    // The rows share a resume id, but a runtime is matched by transfer id. As long as the removed
    // row has none, the answer is no.
    DesktopTransferQueueRecord removed = relay_row("old", Direction::send, "R1");
    DesktopTransferQueueRecord kept = relay_row("relay:send:R1", Direction::send, "R1");
    kept.transfer_id = "T1";
    EXPECT_FALSE(
        desktop_relay_transfer_queue_removed_record_has_surviving_runtime(removed, { kept }));
    // The transfer id is compared without its outer spaces, so " T1 " matches "T1".
    removed.transfer_id = " T1 ";
    EXPECT_TRUE(
        desktop_relay_transfer_queue_removed_record_has_surviving_runtime(removed, { kept }));
    // The transfer ids still match here. The direction alone turns the answer to no, because a
    // send and a receive do not share a runtime.
    kept.direction = Direction::receive;
    EXPECT_FALSE(
        desktop_relay_transfer_queue_removed_record_has_surviving_runtime(removed, { kept }));
}

TEST(DesktopTransferQueueDedupe, SurvivingDeroZaruReservation)
{
    // The two payloads spell one UUID differently: braces and capitals here, a leading space and
    // lower case below. The match has to compare the parsed value, not the text.
    DesktopTransferQueueRecord removed = relay_row("old", Direction::send, "R1");
    removed.payload_json
        = R"({"use_dero_zaru":true,)"
          R"("dero_zaru_reservation_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})";
    DesktopTransferQueueRecord kept = relay_row("new", Direction::send, "R1");
    kept.payload_json = R"({"use_dero_zaru":true,)"
                        R"("dero_zaru_reservation_id":" 6f9619ff-8b86-d011-b42d-00c04fc964ff"})";
    EXPECT_TRUE(desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
        removed, { kept }));

    // The receive row is also in the kept list, so its reservation matches itself exactly. The
    // answer is still no, because the question applies to sends.
    DesktopTransferQueueRecord receive = removed;
    receive.direction = Direction::receive;
    EXPECT_FALSE(desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
        receive, { kept, receive }));

    // The id still matches, but a kept row that has the flag off does not hold the reservation.
    kept.payload_json = R"({"use_dero_zaru":false,)"
                        R"("dero_zaru_reservation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})";
    EXPECT_FALSE(desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
        removed, { kept }));

    // The removed row is compared with itself, so the texts are equal. An id that does not parse
    // as a UUID must not match even then.
    removed.payload_json = R"({"use_dero_zaru":true,"dero_zaru_reservation_id":"nope"})";
    EXPECT_FALSE(desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
        removed, { removed }));
}

} // namespace desktop_transfer_queue_dedupe_test
} // namespace vorlen::desktop
