/*
 * Follows received cloud segments from sealed ciphertext to bytes on disk. SentFile builds the
 * sender's side, and a CloudSegmentPreparation started with step() checks the digest and decrypts
 * the frames through the resource governor, then reports ready or failure by its hooks. In-place
 * tests call cloud_receive_open_in_place directly or go through a preparation, with one segment or
 * a group sharing one layout and key. Two tables cover which fetched segments open together. The
 * closing tests take prepared segments through cloud_receive_next_write, a file write and
 * cloud_receive_apply_write, which moves the durable mark forward strictly in order.
 */
#include "native_relay/cloud/cloud_segment_verification.h"

#include "native_relay/files/transfer_file_session.h"
#include "native_relay/governor/transfer_resources.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace vorlen::native;
using vf::test_support::wait_until;

namespace cloud_segment_verification_test {

constexpr quint64 kMiB = 1048576;
// The length matters: building a write is refused when this key is cut to 31 bytes.
const QByteArray kKey = QByteArray(32, '\x5a');

// The product alone repeats every 256 bytes, which would make the 1 MiB frames identical. The i /
// 4093 term tells them apart: at byte 3325 it is 0 in the first frame and 257 in the second, so a
// swapped frame shows in a comparison.
QByteArray pattern(quint64 size)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    for (quint64 i = 0; i < size; ++i)
        bytes[qsizetype(i)] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

// Segments built here differ in the index alone, so when one segment's object fails under
// another's identity, it is the index that made the difference.
cloud_transfer::SegmentIdentity identity_of(quint64 index)
{
    return cloud_transfer::SegmentIdentity{QStringLiteral("0b5f3c1e-8a7d-4c2b-9e61-3f0a2d4c5b6e"),
                                           QStringLiteral("7c2e9a41-5d3b-4f6a-8b1c-0e9d8f7a6b5c"),
                                           3, index, 2};
}

// A file as the sender stores it: the plaintext, and each segment's ciphertext.
struct SentFile
{
    quint64 size = 0;
    quint64 frames_per_segment = 1;
    QByteArray plaintext;
    std::vector<QByteArray> ciphertexts;

    SentFile(quint64 file_size, quint64 fps)
        : size(file_size)
        , frames_per_segment(fps)
        , plaintext(pattern(file_size))
    {
        const auto geometry = cloud_transfer::segment_geometry(size, fps);
        // A size that has no geometry runs no pass and leaves ciphertexts empty.
        for (quint64 i = 0; geometry && i < geometry->segment_count; ++i) {
            const auto layout = *cloud_transfer::segment_layout(size, fps, i);
            QByteArray ciphertext(qsizetype(layout.ciphertext_size), Qt::Uninitialized);
            const QByteArrayView plain(plaintext.constData() + layout.plaintext_offset,
                                       qsizetype(layout.plaintext_size));
            // A failed encryption still pushes an empty entry, which keeps positions equal to
            // segment indices; the test of every phase checks for it before use.
            if (!cloud_transfer::encrypt_segment_frames_into(
                    kKey, identity_of(i), size, fps, 0, layout.frame_count, plain,
                    std::span<char>(ciphertext.data(), ciphertext.size())))
                ciphertext.clear();
            ciphertexts.push_back(ciphertext);
        }
    }

    // What the receiver is told about a segment. With no digest announced it gets the sender's, in
    // hex; passing one lets a test announce a wrong digest, or the matching one for a damaged
    // object. The index must be one the file has, as the layout is dereferenced.
    std::shared_ptr<CloudReceiveSegment> segment(quint64 index, QByteArray announced = {}) const
    {
        auto segment = std::make_shared<CloudReceiveSegment>();
        segment->job_key = kKey;
        segment->identity = identity_of(index);
        segment->logical_size = size;
        segment->frames_per_segment = frames_per_segment;
        segment->layout = *cloud_transfer::segment_layout(size, frames_per_segment, index);
        segment->expected_sha512 = announced.isEmpty()
                                       ? cloud_transfer::sha512_digest(ciphertexts[index]).toHex()
                                       : announced;
        return segment;
    }
    QByteArray slice(quint64 index) const
    {
        const auto layout = *cloud_transfer::segment_layout(size, frames_per_segment, index);
        return plaintext.mid(qsizetype(layout.plaintext_offset), qsizetype(layout.plaintext_size));
    }
};

// One preparation on a real governor, on this thread.
struct Prepared
{
    // Shared with the preparation, which fills it in; the tests read phase, digests and plaintext
    // from here.
    std::shared_ptr<CloudReceivePrepared> state = std::make_shared<CloudReceivePrepared>();
    std::shared_ptr<CloudSegmentPreparation> preparation;
    bool ready = false;
    std::optional<std::pair<int, QString>> failure;
    // The preparation asks for this through its first hook; once it is false, a finished task must
    // neither report nor move on.
    bool current = true;
};

// Segments an in-place receive meets: one frame, a whole segment with a short last frame, and a
// short last segment.
struct InPlaceCase
{
    const char *name;
    quint64 size;
    quint64 fps;
    quint64 index;
};
const InPlaceCase kInPlaceCases[] = {
    {"one frame of one byte", 1, 1, 0},
    {"thirty-two frames, the last of 7 bytes", 31 * kMiB + 7, 32, 0},
    {"a short last segment of three frames", 34 * kMiB + 3, 32, 1},
};

class CloudSegmentVerificationTest : public ::testing::Test
{
protected:
    void SetUp() override { owner = resources->register_owner(&owner_object, 64); }

    // Starts one preparation and returns while its outcome is still open; settle() waits for it.
    // The hooks hold a raw pointer, which stays valid when the unique_ptr is returned but obliges
    // the caller to keep the Prepared alive while callbacks can arrive.
    std::unique_ptr<Prepared> start(const SentFile &file, quint64 index, QByteArray ciphertext,
                                    QByteArray announced = {}, bool in_place = false)
    {
        auto p = std::make_unique<Prepared>();
        Prepared *raw = p.get();
        p->state->ciphertext = std::move(ciphertext);
        // Reserved before the first step at more than the segment holds in the end; the test of
        // every phase expects it to shrink to the plaintext's size.
        p->state->reservation = resources->reserve_memory(owner, 64 * kMiB);
        auto segment = file.segment(index, announced);
        segment->in_place = in_place;
        p->preparation = std::make_shared<CloudSegmentPreparation>(
            *resources, owner, std::move(segment), p->state,
            CloudSegmentPreparation::Hooks{
                [raw] { return raw->current; },
                [raw] { raw->ready = true; },
                [raw](int status, const QString &message, bool) {
                    raw->failure = std::make_pair(status, message);
                }});
        p->preparation->step();
        return p;
    }
    // True for a failure as much as for success, so tests look at failure or ready next; false
    // means the 30 seconds ran out.
    bool settle(Prepared &p)
    {
        return wait_until([&] { return p.ready || p.failure.has_value(); }, 30000);
    }

    QObject owner_object;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
    std::shared_ptr<TransferResourceOwner> owner;
};

// Every phase, from the one-frame segment to 32 frames decrypted side by side.
TEST_F(CloudSegmentVerificationTest, SegmentsGoThroughEveryPhaseToTheirExactPlaintext)
{
    struct Case
    {
        const char *name;
        quint64 size;
        quint64 fps;
        quint64 index;
    };
    // With 32 MiB + 1 bytes and 32 frames a segment, segment 0 has 32 full frames and the odd byte
    // falls into a second segment. 3 MiB + 5 with 4 gives three full frames and one of 5 bytes.
    const Case cases[] = {
        {"one frame of one byte", 1, 1, 0},
        {"last segment of one byte", kMiB + 1, 1, 1},
        {"four frames, the last of 5 bytes", 3 * kMiB + 5, 4, 0},
        {"thirty-two frames", 32 * kMiB + 1, 32, 0},
    };
    for (const auto &c : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (in_place ? ", in place" : ", owning frames"));
            const SentFile file(c.size, c.fps);
            ASSERT_FALSE(file.ciphertexts[c.index].isEmpty());
            auto p = start(file, c.index, file.ciphertexts[c.index], {}, in_place);
            ASSERT_TRUE(settle(*p));
            ASSERT_FALSE(p->failure) << p->failure->second.toStdString();
            EXPECT_EQ(p->state->phase, 5);
            const QByteArray expected = file.slice(c.index);
            EXPECT_EQ(p->state->plaintext.size(), expected.size());
            EXPECT_TRUE(p->state->plaintext == expected);
            // The plaintext digest is kept raw, the ciphertext digest as hex, which is the form it
            // is announced in.
            EXPECT_EQ(p->state->plaintext_sha512, cloud_transfer::sha512_digest(expected));
            EXPECT_EQ(p->state->ciphertext_sha512,
                      cloud_transfer::sha512_digest(file.ciphertexts[c.index]).toHex());
            EXPECT_EQ(p->state->frames_done, file.segment(c.index)->layout.frame_count);
            // The ciphertext and the frames go once assembled; what is held is the plaintext.
            EXPECT_TRUE(p->state->ciphertext.isEmpty());
            EXPECT_TRUE(p->state->frames.empty());
            // The 64 MiB taken in start() is given back down to the plaintext's size, a single
            // byte in the first two cases.
            EXPECT_EQ(p->state->reservation->resident_bytes(), quint64(expected.size()));
        }
    }
}

// In place the segment opens inside its ciphertext's own buffer, both digests taken as each
// frame passes: the plaintext is the same memory, packed to its start, and nothing else is held.
TEST_F(CloudSegmentVerificationTest, InPlaceASegmentOpensInItsCiphertextBuffer)
{
    const std::atomic_bool running{false};
    for (const auto &c : kInPlaceCases) {
        SCOPED_TRACE(c.name);
        const SentFile file(c.size, c.fps);
        auto segment = file.segment(c.index);
        segment->in_place = true;
        CloudReceivePrepared prepared;
        prepared.ciphertext = file.ciphertexts[c.index];
        // Non-const data() detaches the array from the copy in file, so this is the address the
        // opening will write to. It also leaves file.ciphertexts intact for the digest check
        // below.
        const char *memory = prepared.ciphertext.data();
        const CloudReceiveMember member{&prepared, segment.get()};
        cloud_receive_open_in_place(std::span(&member, 1), running);
        ASSERT_TRUE(prepared.verified);
        EXPECT_EQ(prepared.plaintext.constData(), memory);
        EXPECT_TRUE(prepared.plaintext == file.slice(c.index));
        EXPECT_EQ(prepared.plaintext_sha512, cloud_transfer::sha512_digest(file.slice(c.index)));
        EXPECT_EQ(prepared.ciphertext_sha512,
                  cloud_transfer::sha512_digest(file.ciphertexts[c.index]).toHex());
        EXPECT_TRUE(prepared.ciphertext.isEmpty());
        EXPECT_TRUE(prepared.frames.empty());
    }
}

// Opening before the digest is compared trusts nothing early: an object whose frames all
// authenticate but whose digest is not the inventory's is refused, and so is a bad tag under
// the damaged object's own digest, each with no plaintext handed on.
TEST_F(CloudSegmentVerificationTest, InPlaceATamperedOrSwappedObjectIsRefused)
{
    const SentFile file(3 * kMiB + 5, 4);
    const SentFile two(2 * kMiB, 1);
    QByteArray flipped = file.ciphertexts[0];
    // A full frame takes 1 MiB + 28 bytes, so the third starts at 2 MiB + 56 and this changes its
    // byte 44. Writing detaches flipped, so the file's own ciphertext stays sound.
    flipped[qsizetype(2 * kMiB + 100)] ^= 0x01;
    QByteArray header_changed = file.ciphertexts[0];
    header_changed[qsizetype(kMiB + 28 + 4)] ^= 0x01; // the second frame's chunk index
    struct Case
    {
        const char *name;
        const SentFile *file;
        quint64 index;
        QByteArray ciphertext;
        QByteArray announced;
    };
    // The rows part the two checks. Where a damaged object brings its own digest, the frames have
    // to refuse it; where a sound object brings another's digest, its frames open and the digest
    // comparison has to refuse it. Both segments of two are 1 MiB, so length gives nothing away
    // there.
    const Case cases[] = {
        {"a flipped byte against the announced digest", &file, 0, flipped, {}},
        {"a flipped byte announced with its own digest", &file, 0, flipped,
         cloud_transfer::sha512_digest(flipped).toHex()},
        {"a changed frame header announced with its own digest", &file, 0, header_changed,
         cloud_transfer::sha512_digest(header_changed).toHex()},
        {"a sound object announced with another's digest", &two, 0, two.ciphertexts[0],
         cloud_transfer::sha512_digest(two.ciphertexts[1]).toHex()},
        {"another segment's object under its own digest", &two, 1, two.ciphertexts[0],
         cloud_transfer::sha512_digest(two.ciphertexts[0]).toHex()},
        {"a truncated object", &file, 0, file.ciphertexts[0].left(file.ciphertexts[0].size() - 1), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = start(*c.file, c.index, c.ciphertext, c.announced, true);
        ASSERT_TRUE(settle(*p));
        ASSERT_TRUE(p->failure);
        // The status and text are the same for each cause, so the message does not tell which
        // check refused the object.
        EXPECT_EQ(*p->failure,
                  std::make_pair(400, QStringLiteral("Cloud segment integrity verification failed.")));
        EXPECT_FALSE(p->ready);
        EXPECT_FALSE(p->state->verified);
        EXPECT_NE(p->state->phase, 5);
    }
}

// Segments of one size open together as they would alone: each to its exact plaintext in its
// own buffer, with the digests OpenSSL gives each alone; a damaged member fails only itself.
TEST_F(CloudSegmentVerificationTest, InPlaceSegmentsOpenedTogetherComeOutAsEachAlone)
{
    // 35 MiB + 5 bytes in segments of 4 MiB: indices 0 to 7 are full, and index 8 holds three full
    // frames and one of 5 bytes.
    const SentFile file(8 * 4 * kMiB + 3 * kMiB + 5, 4);
    const std::atomic_bool running{false};
    struct Case
    {
        const char *name;
        std::vector<quint64> indices;
        std::vector<quint64> flipped;   // a frame's byte changed, announced with its own digest
        std::vector<quint64> announced; // announced with another segment's digest
    };
    const Case cases[] = {
        {"one", {5}, {}, {}},
        {"three, below the lanes", {0, 1, 2}, {}, {}},
        {"four, not in a row", {1, 3, 4, 7}, {}, {}},
        {"eight", {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}},
        {"eight, two damaged", {0, 1, 2, 3, 4, 5, 6, 7}, {2}, {6}},
        {"a short last segment alone", {8}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<CloudReceiveSegment>> segments;
        // Held by pointer because members keeps raw addresses, which have to survive this vector
        // growing.
        std::vector<std::unique_ptr<CloudReceivePrepared>> prepared;
        std::vector<CloudReceiveMember> members;
        std::vector<const char *> memory;
        for (const quint64 index : c.indices) {
            auto segment = file.segment(index);
            segment->in_place = true;
            auto state = std::make_unique<CloudReceivePrepared>();
            state->ciphertext = file.ciphertexts[index];
            if (std::count(c.flipped.begin(), c.flipped.end(), index)) {
                // Byte 100 of the second frame. The digest is recomputed afterwards, so it is left
                // to the frame's authentication to catch the change.
                state->ciphertext[qsizetype(kMiB + 28 + 100)] ^= 0x01;
                segment->expected_sha512 = cloud_transfer::sha512_digest(state->ciphertext).toHex();
            }
            // index ^ 1 picks the neighbour, 6 giving 7: a well-formed digest of equal length that
            // belongs to another object.
            if (std::count(c.announced.begin(), c.announced.end(), index))
                segment->expected_sha512 = cloud_transfer::sha512_digest(file.ciphertexts[index ^ 1]).toHex();
            memory.push_back(state->ciphertext.data()); // its own copy from here on
            members.push_back({state.get(), segment.get()});
            segments.push_back(std::move(segment));
            prepared.push_back(std::move(state));
        }
        cloud_receive_open_in_place(members, running);
        for (std::size_t i = 0; i < c.indices.size(); ++i) {
            const quint64 index = c.indices[i];
            SCOPED_TRACE(index);
            const CloudReceivePrepared &state = *prepared[i];
            // Damage in 2 and 6 must not spread: the other six are still held to the full checks
            // below.
            if (std::count(c.flipped.begin(), c.flipped.end(), index)
                || std::count(c.announced.begin(), c.announced.end(), index)) {
                EXPECT_FALSE(state.verified);
                continue;
            }
            ASSERT_TRUE(state.verified);
            EXPECT_EQ(state.plaintext.constData(), memory[i]);
            EXPECT_TRUE(state.plaintext == file.slice(index));
            EXPECT_EQ(state.plaintext_sha512, cloud_transfer::sha512_digest(file.slice(index)));
            EXPECT_EQ(state.ciphertext_sha512, cloud_transfer::sha512_digest(file.ciphertexts[index]).toHex());
            EXPECT_TRUE(state.ciphertext.isEmpty());
        }
    }
}

// Segments of different sizes, of different jobs, or more than a group holds open nothing, and
// their ciphertexts stay as they came.
TEST_F(CloudSegmentVerificationTest, InPlaceAGroupThatIsNotOneLayoutOpensNothing)
{
    // Indices 0 to 8 are full 1 MiB segments and 9 has 5 bytes, so 7 and 9 cannot share a layout.
    const SentFile file(9 * kMiB + 5, 1);
    const std::atomic_bool running{false};
    struct Case
    {
        const char *name;
        std::vector<quint64> indices;
        bool other_key;
    };
    const Case cases[] = {
        {"a full and a short segment", {7, 9}, false},
        {"one of another job", {1, 2, 3, 4}, true},
        {"nine", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<CloudReceiveSegment>> segments;
        std::vector<std::unique_ptr<CloudReceivePrepared>> prepared;
        std::vector<CloudReceiveMember> members;
        for (const quint64 index : c.indices) {
            auto segment = file.segment(index);
            segment->in_place = true;
            // One odd key at the end is enough to stop the three members before it from opening
            // too.
            if (c.other_key && index == c.indices.back())
                segment->job_key = QByteArray(32, '\x11');
            auto state = std::make_unique<CloudReceivePrepared>();
            state->ciphertext = file.ciphertexts[index];
            members.push_back({state.get(), segment.get()});
            segments.push_back(std::move(segment));
            prepared.push_back(std::move(state));
        }
        cloud_receive_open_in_place(members, running);
        for (std::size_t i = 0; i < c.indices.size(); ++i) {
            EXPECT_FALSE(prepared[i]->verified);
            // Opening writes over the ciphertext buffer, so an unchanged ciphertext shows that the
            // group was turned down before a frame was opened in it.
            EXPECT_TRUE(prepared[i]->ciphertext == file.ciphertexts[c.indices[i]]);
            EXPECT_TRUE(prepared[i]->plaintext.isEmpty());
        }
    }
}

// A group is one task: every member current at its end is ready, or the first damaged one fails
// the lot and none is ready; a member no longer current is left out of both.
TEST_F(CloudSegmentVerificationTest, InPlaceAGroupPreparationReadiesOrFailsItsMembersTogether)
{
    const SentFile file(6 * kMiB, 1);
    for (const int damaged : {-1, 2}) {
        SCOPED_TRACE(damaged);
        std::vector<std::unique_ptr<Prepared>> members;
        std::vector<CloudSegmentPreparation::Member> group;
        int failures = 0;
        for (quint64 index = 0; index < 6; ++index) {
            auto p = std::make_unique<Prepared>();
            Prepared *raw = p.get();
            p->state->ciphertext = file.ciphertexts[index];
            if (int(index) == damaged)
                p->state->ciphertext[100] ^= 0x01;
            auto segment = file.segment(index);
            segment->in_place = true;
            group.push_back({segment, p->state,
                             CloudSegmentPreparation::Hooks{
                                 [raw] { return raw->current; }, [raw] { raw->ready = true; },
                                 [raw, &failures](int status, const QString &message, bool) {
                                     raw->failure = std::make_pair(status, message);
                                     ++failures;
                                 }}});
            members.push_back(std::move(p));
        }
        // Dropped out before the work starts, with sound data: neither a ready nor a failure may
        // reach it.
        members[4]->current = false;
        auto preparation = std::make_shared<CloudSegmentPreparation>(*resources, owner, group);
        preparation->step();
        // With damage the first failure ends the wait. Without it the wait covers the five current
        // members, since member 4 will never be ready.
        ASSERT_TRUE(wait_until([&] {
            return failures > 0 || std::all_of(members.begin(), members.end(), [](const auto &p) {
                       return p->ready || !p->current;
                   });
        }, 30000));
        // The negative checks below mean something once no task is left that could still report.
        ASSERT_TRUE(wait_until([&] { return resources->snapshot().outstanding_cpu == 0; }, 30000));
        // Ended, the group holds none of its segments: each record alone keeps its own.
        EXPECT_FALSE(preparation->prepared());
        EXPECT_FALSE(members[4]->ready);
        EXPECT_FALSE(members[4]->failure);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i == 4)
                continue;
            SCOPED_TRACE(i);
            if (damaged < 0) {
                EXPECT_TRUE(members[i]->ready);
                EXPECT_TRUE(members[i]->state->plaintext == file.slice(i));
            } else {
                EXPECT_FALSE(members[i]->ready);
            }
        }
        if (damaged >= 0) {
            // Segment 2 alone hears of the failure; the others stay unready and get no failure
            // call.
            EXPECT_EQ(failures, 1);
            ASSERT_TRUE(members[std::size_t(damaged)]->failure);
            EXPECT_EQ(*members[std::size_t(damaged)]->failure,
                      std::make_pair(400, QStringLiteral("Cloud segment integrity verification failed.")));
        }
    }
}

TEST(CloudOpeningGroupTest, HowManyOpenTogether)
{
    struct Case
    {
        unsigned prefetch;
        bool in_place, side_by_side, constrained;
        int most;
    };
    // A prefetch of 16 or 32 allows eight, 8 allows four, and 6 allows one rather than its half,
    // 3. Turning off in_place or side_by_side, or setting constrained, brings 16 down to one.
    const Case cases[] = {
        {16, true, true, false, 8}, {32, true, true, false, 8}, {8, true, true, false, 4},
        {6, true, true, false, 1},  {16, false, true, false, 1}, {16, true, false, false, 1},
        {16, true, true, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefetch << c.in_place << c.side_by_side << c.constrained);
        EXPECT_EQ(cloud_receive_opening_most(c.prefetch, c.in_place, c.side_by_side, c.constrained), c.most);
    }
}

// Which fetched segments open now. f(i) is a download fetched, s(i) one started (or ready),
// fetching(i) one still on its way; all are of one size but f(i, 9), the file's short last one.
TEST(CloudOpeningGroupTest, AGroupStartsFullAtTheEndOrWhenItHoldsTheNextWrite)
{
    struct Case
    {
        const char *name;
        std::vector<CloudOpeningCandidate> downloads;
        quint64 write_position;
        int most;
        std::vector<quint64> group;
    };
    const auto f = [](quint64 index, quint64 size = 32) { return CloudOpeningCandidate{index, size, true, false}; };
    // A started segment is not picked again, but it can still be the one at the write position:
    // with s(0) at position 0 the next write is already under way, so f(1) and f(2) can wait for
    // company.
    const auto s = [](quint64 index) { return CloudOpeningCandidate{index, 32, true, true}; };
    const auto fetching = [](quint64 index) { return CloudOpeningCandidate{index, 32, false, false}; };
    // When segments open alone, distance counts: from position 0, segment 2 may open and 4 may
    // not, while a group of four may still take 4. Short of full, a group waits while something is
    // fetching, unless it holds the next write: {0, 1, 3} goes though 2 is on its way.
    const Case cases[] = {
        {"alone: the first fetched within reach", {s(0), fetching(1), f(2), f(3)}, 0, 1, {2}},
        {"alone: nothing within reach", {fetching(0), f(4), f(5)}, 0, 1, {}},
        {"a full group, the rest waits", {fetching(0), f(1), f(2), f(3), f(4), f(5)}, 0, 4, {1, 2, 3, 4}},
        {"short of full while others come", {s(0), f(1), f(2), fetching(3)}, 0, 4, {}},
        {"the next write goes with what is fetched", {f(0), f(1), fetching(2), f(3)}, 0, 8, {0, 1, 3}},
        {"the next write behind a started one", {s(0), s(1), f(2), fetching(3)}, 2, 8, {2}},
        {"nothing more coming", {s(0), f(1), f(2)}, 0, 8, {1, 2}},
        {"one size at a time", {f(5), f(6), f(7, 9)}, 5, 8, {5, 6}},
        {"then the short last one", {s(5), s(6), f(7, 9)}, 5, 8, {7}},
        {"nothing fetched", {fetching(0), fetching(1)}, 0, 8, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The 4 is the reach in segments from the write position. The comparison is ordered, so a
        // group must come out by ascending index.
        EXPECT_EQ(cloud_receive_opening_group(c.downloads, c.write_position, 4, c.most), c.group);
    }
}

TEST_F(CloudSegmentVerificationTest, AChangedObjectFailsAtTheHashAndABadTagAtItsFrame)
{
    const SentFile file(3 * kMiB + 5, 4);
    QByteArray flipped = file.ciphertexts[0];
    // The same spot as in the in-place test, inside the third frame, which is why frames[2] is the
    // one that fails below.
    flipped[qsizetype(2 * kMiB + 100)] ^= 0x01;

    // Against the announced digest: the hash fails and no frame task ever runs.
    auto at_hash = start(file, 0, flipped);
    ASSERT_TRUE(settle(*at_hash));
    ASSERT_TRUE(at_hash->failure);
    EXPECT_EQ(*at_hash->failure,
              std::make_pair(400, QStringLiteral("Cloud segment integrity verification failed.")));
    EXPECT_TRUE(at_hash->state->frames.empty());
    EXPECT_EQ(at_hash->state->frames_done, 0u);

    // Announced with the damaged object's own digest, the third frame's tag is what fails.
    auto at_frame = start(file, 0, flipped, cloud_transfer::sha512_digest(flipped).toHex());
    ASSERT_TRUE(settle(*at_frame));
    ASSERT_TRUE(at_frame->failure);
    EXPECT_EQ(*at_frame->failure,
              std::make_pair(400, QStringLiteral("Cloud segment integrity verification failed.")));
    // After a failed tag the frame records are still there, so the failing one can be named; after
    // success they are emptied.
    ASSERT_EQ(at_frame->state->frames.size(), 4u);
    EXPECT_FALSE(at_frame->state->frames[2].ok);
    EXPECT_TRUE(at_frame->state->plaintext.isEmpty());

    // A segment decrypted under another segment's identity does not authenticate either.
    const SentFile two(2 * kMiB, 1);
    auto moved = start(two, 1, two.ciphertexts[0],
                       cloud_transfer::sha512_digest(two.ciphertexts[0]).toHex());
    // Both segments are 1 MiB and the announced digest fits the object, so the identity is the one
    // thing left to refuse it.
    ASSERT_TRUE(settle(*moved));
    ASSERT_TRUE(moved->failure);
    EXPECT_EQ(moved->failure->first, 400);
}

TEST_F(CloudSegmentVerificationTest, CompletionsOfAStaleOrDroppedPreparationDoNothing)
{
    const SentFile file(kMiB + 1, 1);
    auto stale = start(file, 0, file.ciphertexts[0]);
    // step() has already started the first phase; its completion finds the hook false and leaves
    // phase at 1.
    stale->current = false;
    auto dropped = start(file, 0, file.ciphertexts[0]);
    // A weak reference shows when the last holder lets go: a running task may keep the state, but
    // it must be gone once no CPU work is outstanding.
    const std::weak_ptr<CloudReceivePrepared> dropped_state = dropped->state;
    dropped->preparation.reset();
    dropped->state.reset();
    ASSERT_TRUE(wait_until([&] { return resources->snapshot().outstanding_cpu == 0; }, 30000));
    EXPECT_FALSE(stale->ready);
    EXPECT_FALSE(stale->failure);
    EXPECT_EQ(stale->state->phase, 1);
    EXPECT_FALSE(dropped->ready);
    EXPECT_TRUE(dropped_state.expired());
}

TEST(CloudReceiveCursorTest, ACommitNeverResumesPastABufferedItemOrAPendingRewind)
{
    const std::map<quint64, QJsonObject> inventory = {
        {5, QJsonObject{{"sequence", 8}}},
        {7, QJsonObject{{"sequence", 12}}},
    };
    struct Case
    {
        quint64 last_segment;
        std::optional<qint64> rewind;
        qint64 cursor;
    };
    // A segment still buffered after last_segment holds the cursor just before its sequence: after
    // 4 comes 5 at sequence 8, so 7; after 5 comes 7 at 12, so 11. After 7 nothing is left and 20
    // stands. A rewind lowers it further, as 3 does against 7.
    const Case cases[] = {
        {4, std::nullopt, 7}, {5, std::nullopt, 11}, {7, std::nullopt, 20},
        {7, 9, 9},            {4, 3, 3},            {9, std::nullopt, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last_segment);
        EXPECT_EQ(cloud_receive_resume_cursor(20, c.rewind, inventory, c.last_segment), c.cursor);
    }
}

CloudCheckpoint receive_checkpoint()
{
    CloudCheckpoint checkpoint;
    checkpoint.direction = CloudCheckpointDirection::receive;
    checkpoint.file_ordinal = 1;
    return checkpoint;
}

// Segments finish out of order; the writes go strictly in order, each durable before the next
// is built, and both chains end where the sender's and a re-read of the file put them.
TEST_F(CloudSegmentVerificationTest, SegmentsReadyOutOfOrderAreWrittenInOrder)
{
    const SentFile file(3 * kMiB + 7, 1);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.part"));
    TransferFileSession session(resources);
    std::vector<TransferFileResult> opened;
    ASSERT_EQ(session.open(
                  [path](QString *) {
                      return std::optional<TransferFileOpen>(TransferFileOpen{
                          path, TransferFileIo::OpenMode::CreateExclusive, {}});
                  },
                  [&](TransferFileResult r) { opened.push_back(std::move(r)); }),
              TransferFileSubmitStatus::accepted);
    ASSERT_TRUE(wait_until([&] { return !opened.empty(); }));
    ASSERT_TRUE(opened[0].ok);

    std::map<quint64, std::unique_ptr<Prepared>> ready;
    // segments is both the count written and the index of the next one; bytes is where that one
    // starts in the file.
    CloudReceiveDurableMark mark;
    mark.checkpoint = receive_checkpoint(); // no chains yet: both start from zero
    std::optional<CloudReceiveWrite> in_flight;
    std::vector<quint64> written;
    QString error;

    // The pump's write step, run whenever something finished.
    auto pump = [&] {
        // One write at a time: the next is built from the mark that the last one moves, so it has
        // to wait until that one is applied.
        if (in_flight)
            return;
        // Looks up exactly the segment the mark is waiting for; 3 and 2 can be ready and still
        // stay put until 0 and 1 are down.
        const auto next = ready.find(mark.segments);
        if (next == ready.end() || !next->second->ready)
            return;
        // The cursor passed is ten times the segment index, so the write of segment 3 leaves the
        // mark at 30.
        in_flight = cloud_receive_next_write(mark, next->second->state, qint64(mark.segments) * 10,
                                             kKey, 1, &error);
        ASSERT_TRUE(in_flight) << error.toStdString();
        const quint64 segment = in_flight->last_segment;
        // The buffer carries the reservation and the prepared state along with the bytes, so both
        // stay held until the write lets go of them.
        ASSERT_EQ(session.write(mark.bytes,
                                TransferFileBuffer{in_flight->prepared->reservation,
                                                   in_flight->prepared,
                                                   in_flight->prepared->plaintext, 0},
                                [&, segment](TransferFileResult result) {
                                    ASSERT_TRUE(in_flight);
                                    EXPECT_EQ(in_flight->last_segment, segment);
                                    // Applied before in_flight is reset, since it reads the write
                                    // from there; a result that is not ok would leave the mark
                                    // where it is.
                                    ASSERT_TRUE(cloud_receive_apply_write(mark, *in_flight,
                                                                          result.ok, &error))
                                        << error.toStdString() << " " << result.error.toStdString();
                                    written.push_back(segment);
                                    in_flight.reset();
                                }),
                  TransferFileSubmitStatus::accepted);
        // Dereferences in_flight after write() has returned, so the completion, which resets it,
        // must not run inside write().
        in_flight->state = 1;
    };

    for (const quint64 index : {3, 2, 0, 1}) {
        ready[index] = start(file, index, file.ciphertexts[index]);
        ASSERT_TRUE(settle(*ready[index]));
        ASSERT_FALSE(ready[index]->failure);
        pump();
        // Nothing waits for segment 0 to be written before it exists.
        if (index == 3 || index == 2) {
            EXPECT_TRUE(written.empty());
        }
    }
    // Completions do not start the next write themselves, so the wait has to keep calling pump.
    ASSERT_TRUE(wait_until([&] {
        pump();
        return mark.segments == 4 && !in_flight;
    }));
    EXPECT_EQ(written, (std::vector<quint64>{0, 1, 2, 3}));
    EXPECT_EQ(mark.bytes, qint64(file.size));
    EXPECT_EQ(mark.cursor, 30);

    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_TRUE(out.readAll() == file.plaintext);
    ASSERT_TRUE(mark.checkpoint);
    EXPECT_EQ(mark.checkpoint->next_committed_segment, 4u);
    EXPECT_EQ(mark.checkpoint->server_availability_cursor, 30);
    // The sender's chain over the same ciphertexts.
    QString chain = cloud_checkpoint_initial_commitment();
    // Recomputed from the ciphertexts alone, each link taking the one before, so segments chained
    // in another order would not match.
    for (quint64 i = 0; i < 4; ++i)
        chain = cloud_checkpoint_next_commitment_digest(
            kKey, chain, 1, i, cloud_transfer::sha512_digest(file.ciphertexts[i]).toHex());
    EXPECT_EQ(mark.checkpoint->commitment_chain, chain);
    // The prefix chain is the one a re-read of the file gives.
    ASSERT_TRUE(out.seek(0));
    QString read_error;
    const auto reread = cloud_checkpoint_prefix_digest(out, qint64(file.size), 1, 4, &read_error);
    ASSERT_TRUE(reread) << read_error.toStdString();
    EXPECT_EQ(mark.checkpoint->recipient_prefix_sha512, *reread);
}

TEST_F(CloudSegmentVerificationTest, AWriteOutOfOrderFailedOrWithABrokenChainMovesNothing)
{
    const SentFile file(2 * kMiB, 1);
    auto first = start(file, 0, file.ciphertexts[0]);
    auto second = start(file, 1, file.ciphertexts[1]);
    ASSERT_TRUE(settle(*first) && settle(*second));

    CloudReceiveDurableMark mark;
    mark.checkpoint = receive_checkpoint();
    QString error;
    auto write = cloud_receive_next_write(mark, first->state, 4, kKey, 1, &error);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->bytes, qint64(kMiB));

    // A copy to compare with: both refusals below have to leave the mark as it was.
    CloudReceiveDurableMark unchanged = mark;
    CloudReceiveWrite late = *write;
    // The mark waits for segment 0, so a write ending in 1 is out of order even with a good
    // result.
    late.last_segment = 1;
    EXPECT_FALSE(cloud_receive_apply_write(mark, late, true, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud download durable order is invalid."));
    // The right order with a failed result gives the other error; a mark moved here would claim
    // bytes that may not be on disk.
    EXPECT_FALSE(cloud_receive_apply_write(mark, *write, false, &error));
    EXPECT_EQ(error, QStringLiteral("Could not durably write the cloud download."));
    EXPECT_EQ(mark.segments, unchanged.segments);
    EXPECT_EQ(mark.bytes, unchanged.bytes);
    EXPECT_FALSE(mark.checkpoint->commitment_chain.size());

    // A key the chain refuses, or a digest it cannot read, gives no write at all.
    EXPECT_FALSE(cloud_receive_next_write(mark, first->state, 4, kKey.left(31), 1, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud download checkpoint integrity failed."));
    CloudReceiveDurableMark upper = mark;
    // 128 characters is the right length for a SHA-512 in hex; the upper case is what gets it
    // refused.
    upper.checkpoint->recipient_prefix_sha512 = QString(128, QLatin1Char('A'));
    EXPECT_FALSE(cloud_receive_next_write(upper, first->state, 4, kKey, 1, &error));
    // A segment not yet ready is not written.
    second->state->phase = 4;
    EXPECT_FALSE(cloud_receive_next_write(mark, second->state, 4, kKey, 1, &error));
}

} // namespace cloud_segment_verification_test
