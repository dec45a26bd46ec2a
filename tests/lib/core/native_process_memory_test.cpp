/*
 * Exercises the process memory registry and the capture of socket peers that feeds it. The
 * registry tests publish FakeProcess objects, then change their liveness or size through the same
 * shared pointer, so the next sample or publication sees a peer that exited, became unknown or
 * cannot be measured. Whether a slot still holds a process is read from the outside, through the
 * shared pointer's use count. The socket tests fork children that connect to a Unix socket,
 * capture them through the accepted connection and compare the result with the child's pid. A
 * child lives until it is sent a byte, so a test decides whether the capture comes before or after
 * the exit.
 */
#include "core/native_process_memory.h"
#include "core/native_process_memory_testing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

using namespace vf::process_memory;

namespace {

// The fields are public and the registry shares the object, so a write made here after publication
// takes effect at the registry's next query.
class FakeProcess : public Process
{
public:
    // Two fakes built with the same pid and the default birth identity of 1 describe the same
    // process, even though they are different objects. Tests that need distinct peers vary the
    // pid.
    explicit FakeProcess(std::uint64_t pid, std::uint64_t birth = 1, std::uint64_t bytes = 100)
    {
        id.process_id = pid;
        id.birth_identity = birth;
        id.owner_uid = 1000;
        resident = bytes;
    }
    ProcessIdentity identity() const override { return id; }
    Liveness liveness() const override
    {
        // The hook runs before the state is returned, which lets a test act in the middle of a
        // registry call that asks for liveness.
        if (on_liveness)
            on_liveness();
        return state;
    }
    std::optional<std::uint64_t> resident_bytes() const override { return resident; }

    ProcessIdentity id;
    Liveness state = Liveness::alive;
    // Empty means that the size could not be read, which is different from a size of 0.
    std::optional<std::uint64_t> resident;
    std::function<void()> on_liveness;
};

// The Capture shares ownership. Passed as a temporary, it is gone after the statement, so a use
// count of 2 later means the test's own pointer plus one registry slot.
Capture capture_of(const std::shared_ptr<FakeProcess> &process)
{
    return Capture{Capture::captured, process};
}

TEST(ProcessMemoryRegistry, RefusesCapacityOutsideOneToSixtyFour)
{
    // The values just outside both ends of the range; 1 and 64 below are the ends themselves and
    // have to be accepted.
    for (std::size_t capacity : {std::size_t(0), std::size_t(65)}) {
        try {
            Registry registry(1, capacity);
            FAIL() << capacity;
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), "Invalid process memory registry capacity.");
        }
    }
    EXPECT_NO_THROW(Registry(1, 1));
    EXPECT_NO_THROW(Registry(1, 64));
}

TEST(ProcessMemoryRegistry, PublishesOnceAndRecognisesTheSameProcess)
{
    Registry registry(1, 64);
    int notified = 0;
    registry.set_change_callback([&] {
        ++notified;
        // The callback may call back into the registry: the mutex is released.
        (void)registry.generation();
    });
    auto peer = std::make_shared<FakeProcess>(42);
    EXPECT_EQ(registry.publish_authenticated(capture_of(peer)), PublishResult::published);
    EXPECT_EQ(registry.publish_authenticated(capture_of(peer)), PublishResult::already_published);
    auto same_process = std::make_shared<FakeProcess>(42);
    // A different object with pid 42 and birth identity 1: the match is made on identity, not on
    // the pointer.
    EXPECT_EQ(registry.publish_authenticated(capture_of(same_process)),
              PublishResult::already_published);
    // Three publications but one change, so the generation and the callback count both stop at 1.
    EXPECT_EQ(registry.generation(), 1u);
    EXPECT_EQ(notified, 1);

    const RegistrySample sample = registry.sample();
    EXPECT_TRUE(sample.complete);
    ASSERT_EQ(sample.row_count, 1u);
    EXPECT_EQ(sample.rows[0].identity.process_id, 42u);
    EXPECT_EQ(sample.resident_total, 100u);
}

TEST(ProcessMemoryRegistry, StatusesThatChangeNothing)
{
    Registry registry(7, 4);
    // The registry was built with 7 as its own pid, so a peer with that pid gets no slot.
    EXPECT_EQ(registry.publish_authenticated(capture_of(std::make_shared<FakeProcess>(7))),
              PublishResult::own_process);
    EXPECT_EQ(registry.publish_authenticated(Capture{Capture::exited, nullptr}),
              PublishResult::exited);
    // The capture itself succeeded, but the process ended before it was published; the publication
    // has to ask for liveness again instead of relying on the captured status.
    auto gone = std::make_shared<FakeProcess>(9);
    gone->state = Liveness::exited;
    EXPECT_EQ(registry.publish_authenticated(capture_of(gone)), PublishResult::exited);
    EXPECT_EQ(registry.generation(), 0u);
    EXPECT_TRUE(registry.sample().complete);
}

TEST(ProcessMemoryRegistry, MissingPeersCountOnlyWhileTheirReportIsHeld)
{
    struct Case
    {
        const char *name;
        Capture capture;
    };
    // Three captures that name no usable peer: none was obtained, the status promises a process
    // that is not there, or the pid is 0.
    const Case cases[] = {
        {"unavailable", Capture{Capture::unavailable, nullptr}},
        {"captured without process", Capture{Capture::captured, nullptr}},
        {"pid zero", capture_of(std::make_shared<FakeProcess>(0))},
    };
    // The publication records nothing; its caller reports the peer.
    for (const Case &c : cases) {
        Registry registry(1, 4);
        EXPECT_EQ(registry.publish_authenticated(c.capture), PublishResult::missing) << c.name;
        EXPECT_EQ(registry.generation(), 0u) << c.name;
        EXPECT_TRUE(registry.sample().complete) << c.name;
    }

    Registry registry(1, 4);
    int notified = 0;
    registry.set_change_callback([&] { ++notified; });
    // Each call returns a handle, and the missing peer counts for as long as that handle is held.
    // Two handles are two peers, even though nothing tells them apart.
    auto first = registry.authenticated_identity_missing();
    auto second = registry.authenticated_identity_missing();
    EXPECT_EQ(registry.generation(), 2u);
    RegistrySample sample = registry.sample();
    EXPECT_FALSE(sample.complete);
    // Incomplete but accounted: the sizes are unknown, yet the number of peers left out is known
    // exactly.
    EXPECT_TRUE(sample.accounted);
    EXPECT_EQ(sample.unmeasured_count, 2u);
    EXPECT_EQ(sample.row_count, 0u);

    first.reset();
    sample = registry.sample();
    EXPECT_FALSE(sample.complete);
    EXPECT_EQ(sample.unmeasured_count, 1u);
    second.reset();
    sample = registry.sample();
    EXPECT_TRUE(sample.complete) << "a peer that went leaves nothing behind";
    EXPECT_EQ(sample.unmeasured_count, 0u);
    // Releasing a report is a change just like making one: two made and two released give
    // generation 4 and four notifications.
    EXPECT_EQ(registry.generation(), 4u);
    EXPECT_EQ(notified, 4);

    // A report that outlives its registry ends quietly.
    std::shared_ptr<void> orphan;
    {
        Registry gone(1, 1);
        orphan = gone.authenticated_identity_missing();
    }
    // The registry was destroyed at the end of the block above, so releasing the handle must not
    // reach back into it.
    orphan.reset();
}

TEST(ProcessMemoryRegistry, FullRegistryThenExitFreesTheSlot)
{
    Registry registry(1, 1);
    auto first = std::make_shared<FakeProcess>(10);
    auto second = std::make_shared<FakeProcess>(11);
    EXPECT_EQ(registry.publish_authenticated(capture_of(first)), PublishResult::published);
    // With the only slot taken by a live process, a valid peer is answered with missing, the same
    // result as for a peer that could not be identified.
    EXPECT_EQ(registry.publish_authenticated(capture_of(second)), PublishResult::missing);
    auto report = registry.authenticated_identity_missing(); // as the IPC server does
    RegistrySample sample = registry.sample();
    EXPECT_FALSE(sample.complete);
    EXPECT_TRUE(sample.accounted);
    EXPECT_EQ(sample.unmeasured_count, 1u);

    first->state = Liveness::exited;
    // Read before sampling, because the sample itself frees the exited slot and so raises the
    // generation by one.
    const std::uint64_t before = registry.generation();
    sample = registry.sample();
    EXPECT_EQ(sample.row_count, 0u);
    EXPECT_EQ(sample.generation, before + 1);
    EXPECT_FALSE(sample.complete); // the report is still held
    // The slot freed by the sample now takes the second peer. Its report is released only
    // afterwards, so there is no moment at which the peer is neither published nor reported.
    EXPECT_EQ(registry.publish_authenticated(capture_of(second)), PublishResult::published);
    report.reset();
    sample = registry.sample();
    EXPECT_TRUE(sample.complete);
    EXPECT_EQ(sample.resident_total, 100u);
}

TEST(ProcessMemoryRegistry, ExitedSlotIsReusedByPublication)
{
    Registry registry(1, 1);
    auto first = std::make_shared<FakeProcess>(10);
    EXPECT_EQ(registry.publish_authenticated(capture_of(first)), PublishResult::published);
    first->state = Liveness::exited;
    // No sample ran since the exit, so the publication has to find and reclaim the dead slot on
    // its own.
    EXPECT_EQ(registry.publish_authenticated(capture_of(std::make_shared<FakeProcess>(11))),
              PublishResult::published);
    // Only the test's pointer is left, which shows that the registry let go of the old process.
    EXPECT_EQ(first.use_count(), 1);
}

TEST(ProcessMemoryRegistry, DuplicateIdentitiesMergeToTheLargerCount)
{
    Registry registry(1, 4);
    auto first = std::make_shared<FakeProcess>(20, 5, 100);
    auto second = std::make_shared<FakeProcess>(20, 5, 300);
    // Published while the first was unknown, so both hold a slot of the same identity.
    first->state = Liveness::unknown;
    EXPECT_EQ(registry.publish_authenticated(capture_of(first)), PublishResult::published);
    // Had the first been alive, this would be already_published; an unknown process is not
    // accepted as proof that the same one is already held.
    EXPECT_EQ(registry.publish_authenticated(capture_of(second)), PublishResult::published);
    first->state = Liveness::alive;

    const RegistrySample sample = registry.sample();
    ASSERT_EQ(sample.row_count, 1u);
    // One process is counted once, at the larger reading: 300, not the sum of 400.
    EXPECT_EQ(sample.rows[0].resident_bytes, 300u);
    EXPECT_EQ(sample.resident_total, 300u);
    EXPECT_TRUE(sample.complete);
    // The slot freed is the one that supplied the 300, so the larger count has to be carried over
    // to the remaining row.
    EXPECT_EQ(second.use_count(), 1); // the duplicate slot was freed
}

TEST(ProcessMemoryRegistry, UnknownAndUnmeasuredPeersMakeTheSampleIncomplete)
{
    Registry registry(1, 4);
    auto unknown = std::make_shared<FakeProcess>(30);
    auto unmeasured = std::make_shared<FakeProcess>(31);
    ASSERT_EQ(registry.publish_authenticated(capture_of(unknown)), PublishResult::published);
    ASSERT_EQ(registry.publish_authenticated(capture_of(unmeasured)), PublishResult::published);
    // Two different gaps: here the liveness is in doubt while the size is still readable, and
    // below the process is alive but has no size.
    unknown->state = Liveness::unknown;
    unmeasured->resident.reset();

    const RegistrySample sample = registry.sample();
    EXPECT_FALSE(sample.complete);
    EXPECT_TRUE(sample.accounted);
    EXPECT_EQ(sample.unmeasured_count, 2u);
    ASSERT_EQ(sample.row_count, 2u);
    EXPECT_EQ(sample.rows[0].liveness, Liveness::unknown);
    EXPECT_FALSE(sample.rows[1].resident_valid);
    // The unknown peer still offers 100 bytes, but they are left out of the total because its
    // liveness is not established.
    EXPECT_EQ(sample.resident_total, 0u);
    EXPECT_EQ(unknown.use_count(), 2); // an unknown slot is never freed
}

TEST(ProcessMemoryRegistry, TotalSaturates)
{
    Registry registry(1, 4);
    // The sum is (max - 1) + 5, which would wrap around to 3 in 64 bits. The total has to stay at
    // max instead.
    auto a = std::make_shared<FakeProcess>(40, 1, std::numeric_limits<std::uint64_t>::max() - 1);
    auto b = std::make_shared<FakeProcess>(41, 1, 5);
    ASSERT_EQ(registry.publish_authenticated(capture_of(a)), PublishResult::published);
    ASSERT_EQ(registry.publish_authenticated(capture_of(b)), PublishResult::published);
    const RegistrySample sample = registry.sample();
    EXPECT_EQ(sample.resident_total, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(sample.complete);
    // A total that hit the limit is stricter than an unmeasured peer: the sample loses accounted
    // as well as complete.
    EXPECT_FALSE(sample.accounted);
}

TEST(ProcessMemoryRegistry, SampleRacingAPublicationFreesNothing)
{
    Registry registry(1, 4);
    auto first = std::make_shared<FakeProcess>(50);
    auto duplicate = std::make_shared<FakeProcess>(50);
    first->state = Liveness::unknown;
    ASSERT_EQ(registry.publish_authenticated(capture_of(first)), PublishResult::published);
    ASSERT_EQ(registry.publish_authenticated(capture_of(duplicate)), PublishResult::published);
    first->state = Liveness::alive;

    auto newcomer = std::make_shared<FakeProcess>(51);
    bool published = false;
    // The sample asks the first process for liveness, and this publishes another peer right there.
    // It can only work if liveness is asked without holding a lock that the publication needs.
    first->on_liveness = [&] {
        if (!published) {
            // Set before the nested call, because that publication may ask for liveness again and
            // would otherwise enter this branch a second time.
            published = true;
            EXPECT_EQ(registry.publish_authenticated(capture_of(newcomer)),
                      PublishResult::published);
        }
    };
    const RegistrySample sample = registry.sample();
    first->on_liveness = nullptr;
    EXPECT_FALSE(sample.complete);
    EXPECT_FALSE(sample.accounted);
    // The generation is the current one, so it does not reveal that the sample was disturbed;
    // complete and accounted do.
    EXPECT_EQ(sample.generation, registry.generation());
    EXPECT_EQ(duplicate.use_count(), 2); // still held by its slot
    // Two rows for three published objects: the pair with pid 50 merges into one, and pid 51 is
    // the other.
    EXPECT_EQ(registry.sample().row_count, 2u); // the next sample frees it
    EXPECT_EQ(duplicate.use_count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Real peers over local sockets.

// A forked child that connects to `path`, then waits for one byte and exits. Only
// async-signal-safe calls run in the child.
pid_t spawn_peer(const std::string &path, uid_t run_as = static_cast<uid_t>(-1))
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The user is changed before connecting because the kernel records the peer's credentials at
    // connect time. The exit codes 3 and 2 tell a failed user change from a failed connection.
    if (run_as != static_cast<uid_t>(-1) && ::setuid(run_as) != 0)
        ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ::_exit(2);
    char byte;
    // A negative result, such as an interrupted read, is retried. A byte or end of file ends the
    // wait.
    while (::read(fd, &byte, 1) < 0) {
    }
    ::_exit(0);
}

// Gives each test its own listening socket in a directory of its own.
class PeerSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pid and the test name keep runs in parallel from sharing a directory.
        m_dir = std::filesystem::temp_directory_path()
                / ("vf-peer-" + std::to_string(::getpid()) + "-"
                   + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        // A child running as another user must be able to pass through the directory to reach the
        // socket.
        std::filesystem::permissions(m_dir, std::filesystem::perms::all);
        // The file name is a single letter because the whole path has to fit in sun_path, 108
        // bytes on Linux, and the directory already holds the test name.
        m_path = (m_dir / "s").string();
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        ASSERT_EQ(::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Connecting needs write permission on the socket file. The file exists only once bind has
        // run, so this cannot come earlier.
        std::filesystem::permissions(m_path, std::filesystem::perms::all);
        ASSERT_EQ(::listen(m_listener, 4), 0);
    }
    void TearDown() override
    {
        ::close(m_listener);
        std::filesystem::remove_all(m_dir);
    }

    int accept_peer() { return ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC); }

    // Lets the child exit and reaps it, in that order: the child waits in read, so waiting for it
    // first would block. The result is the raw wait status, which is 0 only for a normal exit with
    // code 0. Call it once for each child.
    static int finish(pid_t pid, int connection)
    {
        const char byte = 'x';
        (void)::write(connection, &byte, 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    std::filesystem::path m_dir;
    std::string m_path;
    int m_listener = -1;
};

TEST_F(PeerSocket, RealChildIsCapturedProvenMeasuredAndFreedAfterExit)
{
    const pid_t child = spawn_peer(m_path);
    ASSERT_GT(child, 0);
    const int connection = accept_peer();
    ASSERT_GE(connection, 0);

    const Capture capture = capture_connected_process(connection);
    ASSERT_EQ(capture.status, Capture::captured);
    ASSERT_TRUE(capture.process);
    const ProcessIdentity identity = capture.process->identity();
    EXPECT_EQ(identity.process_id, static_cast<std::uint64_t>(child));
    EXPECT_EQ(identity.as_int64(), child);
    EXPECT_NE(identity.birth_identity, 0u);
    // The child inherits the test's user, so the owner has to equal the effective user here.
    EXPECT_EQ(identity.owner_uid, ::geteuid());
    EXPECT_EQ(capture.process->liveness(), Liveness::alive);
    EXPECT_TRUE(socket_matches_process(connection, capture));
    const auto resident = capture.process->resident_bytes();
    ASSERT_TRUE(resident.has_value());
    EXPECT_GT(*resident, 0u);

    // The test process is the registry's own process, so the child is an ordinary peer.
    Registry registry(static_cast<std::uint64_t>(self_pid()), 64);
    EXPECT_EQ(registry.publish_authenticated(capture), PublishResult::published);
    RegistrySample sample = registry.sample();
    ASSERT_EQ(sample.row_count, 1u);
    EXPECT_TRUE(sample.complete);
    EXPECT_GT(sample.resident_total, 0u);

    EXPECT_EQ(finish(child, connection), 0);
    EXPECT_EQ(capture.process->liveness(), Liveness::exited);
    EXPECT_FALSE(capture.process->resident_bytes().has_value());
    // The connection is still open on this side; the proof fails because the process has gone.
    EXPECT_FALSE(socket_matches_process(connection, capture));
    sample = registry.sample();
    EXPECT_EQ(sample.row_count, 0u);
    EXPECT_EQ(sample.resident_total, 0u);
    EXPECT_TRUE(sample.complete);
    ::close(connection);
}

TEST_F(PeerSocket, ProofFailsForTheSocketOfAnotherProcess)
{
    const pid_t first = spawn_peer(m_path);
    // Accepting before the next child is spawned ties each connection to its child; with both
    // running, they could connect in either order.
    const int first_connection = accept_peer();
    const pid_t second = spawn_peer(m_path);
    const int second_connection = accept_peer();
    ASSERT_GE(first_connection, 0);
    ASSERT_GE(second_connection, 0);

    const Capture capture = capture_connected_process(first_connection);
    ASSERT_EQ(capture.status, Capture::captured);
    EXPECT_TRUE(socket_matches_process(first_connection, capture));
    EXPECT_FALSE(socket_matches_process(second_connection, capture));
    EXPECT_FALSE(socket_matches_process(-1, capture));
    // Narrowed to a 32-bit int this would become 0, a valid descriptor number, so the range has to
    // be checked before the conversion.
    EXPECT_FALSE(socket_matches_process(std::int64_t(1) << 32, capture));

    EXPECT_EQ(finish(first, first_connection), 0);
    EXPECT_EQ(finish(second, second_connection), 0);
    ::close(first_connection);
    ::close(second_connection);
}

TEST_F(PeerSocket, PeerThatExitedBeforeTheCaptureIsNeverCapturedAlive)
{
    const pid_t child = spawn_peer(m_path);
    const int connection = accept_peer();
    ASSERT_GE(connection, 0);
    const char byte = 'x';
    ASSERT_EQ(::write(connection, &byte, 1), 1);
    // Wait for the exit but leave the zombie, so its pid stays taken.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);

    const Capture capture = capture_connected_process(connection);
    // Either status is accepted; what matters is that no process object comes out for a peer that
    // has already ended.
    EXPECT_TRUE(capture.status == Capture::exited || capture.status == Capture::unavailable)
        << capture.status;
    EXPECT_FALSE(capture.process);
    ::waitpid(child, nullptr, 0);
    ::close(connection);
}

// The kernel's answer to SO_PEERPIDFD decides whether the pid may be trusted at all: only a
// kernel without the option gets a pidfd opened by pid. A refusal for any other reason means the
// peer is gone, and a running process under its pid (here the still running child stands in for
// one that reused the pid) is never captured.
TEST_F(PeerSocket, OnlyAKernelWithoutTheOptionFallsBackToThePid)
{
    struct Row
    {
        const char *name;
        int kernel_errno; // 0: the real kernel
        bool exits_before_capture;
        bool captured;
    };
    const Row rows[] = {
        {"kernel without the option, live peer", ENOPROTOOPT, false, true},
        {"peer gone (older kernels say EINVAL)", EINVAL, false, false},
        {"peer gone (ESRCH)", ESRCH, false, false},
        {"no peer pid", ENODATA, false, false},
        {"kernel without the option, peer exited", ENOPROTOOPT, true, false},
        {"real kernel, peer exited", 0, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t child = spawn_peer(m_path);
        ASSERT_GT(child, 0);
        const int connection = accept_peer();
        ASSERT_GE(connection, 0);
        // finish also reaps the child, so unlike in the zombie test above its pid is no longer
        // reserved.
        if (row.exits_before_capture) {
            ASSERT_EQ(finish(child, connection), 0);
        }
        if (row.kernel_errno != 0) {
            // The replacement reports failure as a negative errno value, so the refusal is
            // simulated while the connection and the child stay real.
            set_peer_pidfd_source_for_tests([errno_value = row.kernel_errno](int) {
                return -errno_value;
            });
        }
        const Capture capture = capture_connected_process(connection);
        // An empty function brings back the real kernel query. No assertion stands between setting
        // and clearing it, so a failing row cannot leave the replacement in place for the next
        // one.
        set_peer_pidfd_source_for_tests({});
        EXPECT_EQ(capture.status == Capture::captured, row.captured) << capture.status;
        EXPECT_EQ(capture.process != nullptr, row.captured);
        if (row.captured) {
            EXPECT_EQ(capture.process->identity().as_int64(), child);
            EXPECT_TRUE(socket_matches_process(connection, capture));
        } else {
            EXPECT_NE(capture.status, Capture::captured);
        }
        // Children that exited before the capture were already reaped above and must not be waited
        // for again.
        if (!row.exits_before_capture) {
            EXPECT_EQ(finish(child, connection), 0);
            if (row.captured) {
                // A process obtained through the pid fallback has to notice the exit just like one
                // obtained from the socket.
                EXPECT_EQ(capture.process->liveness(), Liveness::exited);
            }
        }
        ::close(connection);
    }
}

TEST_F(PeerSocket, PeerOfAnotherUserIsNeverCaptured)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another user";
    const pid_t child = spawn_peer(m_path, 65534);
    const int connection = accept_peer();
    ASSERT_GE(connection, 0);
    const Capture capture = capture_connected_process(connection);
    EXPECT_EQ(capture.status, Capture::unavailable);
    EXPECT_FALSE(capture.process);
    // Status 0 also confirms that the child did change its user and connect, so the refusal above
    // was not caused by a failed setup.
    EXPECT_EQ(finish(child, connection), 0);
    ::close(connection);
}

TEST(PeerCapture, OwnSocketPairCapturesThisProcess)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends of a socket pair belong to the process that created it, so the peer is this
    // process. The capture succeeds, and it is the publication that turns it away.
    const Capture capture = capture_connected_process(pair[0]);
    ASSERT_EQ(capture.status, Capture::captured);
    EXPECT_EQ(capture.process->identity().as_int64(), self_pid());
    Registry registry(static_cast<std::uint64_t>(self_pid()), 4);
    EXPECT_EQ(registry.publish_authenticated(capture), PublishResult::own_process);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PeerCapture, OwnProcessWithDifferingRealAndEffectiveUidsCapturesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change the effective user id";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Passing -1 leaves the real and saved ids alone, so only the effective id changes. It
        // happens in a forked child, so the test process keeps its own ids for later tests. Exit
        // code 2 means that the setup failed, 1 that the capture gave another status.
        if (::setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0)
            ::_exit(2);
        ::_exit(capture_connected_process(pair[0]).status == Capture::unavailable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PeerCapture, BadDescriptorsAreUnavailable)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A negative number, a value that would become 0 if narrowed to 32 bits, and an open
    // descriptor that is not a socket.
    for (std::int64_t fd : {std::int64_t(-1), std::int64_t(1) << 40, std::int64_t(pipe_fds[0])}) {
        const Capture capture = capture_connected_process(fd);
        EXPECT_EQ(capture.status, Capture::unavailable) << fd;
        EXPECT_FALSE(capture.process);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

} // namespace
