/*
 * Checks the Linux memory probe against a small proc and cgroup tree written into a temporary
 * directory, so that the expected figures are known. The fixture writes healthy host files before
 * each of its tests and points the probe's two roots at them; a test then adds or overwrites files
 * and probes. The last test uses no such tree and reads the machine it runs on.
 */
#include "native_relay/governor/transfer_host_memory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace linux_host_memory_probe_test {

using namespace vorlen::native;
using vorlen::native::memory_detail::LinuxMemorySources;

constexpr std::uint64_t kib = 1024;

class LinuxProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        sources.proc_root = dir.filePath(QStringLiteral("proc"));
        sources.cgroup_root = dir.filePath(QStringLiteral("cgroup"));
        write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\n"
                              "MemAvailable:    8000000 kB\n");
        // The second field is the resident size in pages, so the probe should report 1000 times
        // the page size.
        write("proc/self/statm", "5000 1000 300 10 0 900 0\n");
    }

    // Creates missing parent directories and replaces old content, so a test can overwrite what
    // the fixture wrote.
    void write(const QString &relative, const QByteArray &content)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir dir;
    LinuxMemorySources sources;
};

TEST_F(LinuxProbeTest, ReadsHostFiguresAndEveryLimitedCgroupLevel)
{
    // The path is taken below the cgroup root, and the probe climbs from the innermost group:
    // app.scope becomes row 0 and user.slice row 1.
    write("proc/self/cgroup", "0::/user.slice/app.scope\n");
    write("cgroup/user.slice/memory.max", "max\n");
    write("cgroup/user.slice/memory.current", "500\n");
    write("cgroup/user.slice/app.scope/memory.max", "1073741824\n");
    write("cgroup/user.slice/app.scope/memory.current", "104857600\n");

    const TransferHostMemory h = memory_detail::probe_linux_memory(nullptr, sources);
    EXPECT_TRUE(h.host_valid);
    EXPECT_EQ(h.physical_total_bytes, 16000000 * kib);
    EXPECT_EQ(h.physical_available_bytes, 8000000 * kib);
    EXPECT_EQ(h.agent_resident_bytes, 1000u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_TRUE(h.pressure_complete);
    EXPECT_FALSE(h.peers_complete); // the agent's source fills the peers
    ASSERT_EQ(h.pressure_count, 2u);
    EXPECT_EQ(h.pressure_rows[0].limit_bytes, 1073741824u);
    EXPECT_EQ(h.pressure_rows[0].usage_bytes, 104857600u);
    EXPECT_TRUE(h.pressure_rows[0].usage_known);
    EXPECT_TRUE(h.pressure_rows[1].unlimited);

    TransferHostMemory complete = h;
    complete.peers_complete = true;
    const auto budget = evaluate_transfer_memory_budget(complete, 70, 0);
    EXPECT_TRUE(budget.valid);
    // The cgroup is the tightest bound: 1073741824 less 104857600 in use less a tenth of the
    // limit, 107374182, leaves 861510042 bytes. The host's own share and free memory would allow
    // several times that.
    EXPECT_EQ(budget.bytes, 1073741824u - 104857600u - 1073741824u / 10);
}

TEST_F(LinuxProbeTest, UnreadableOrInconsistentFiguresGiveAnInvalidSample)
{
    struct Case
    {
        const char *meminfo;
        bool host_valid;
        // Expected number of pressure rows. A total that can be read with an available figure that
        // is missing or larger than it gives one row; with no readable total there is none. No
        // proc/self/cgroup is written here, so cgroups add nothing to the count.
        std::uint64_t physical_rows;
    } cases[] = {
        {"MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", false, 1},
        {"MemTotal: 1000 kB\n", false, 1},
        {"MemTotal: lots\nMemAvailable: 2 kB\n", false, 0},
        {"", false, 0},
        {"MemTotal: 1000 kB\nMemAvailable: 500 kB\n", true, 0},
    };
    for (const auto &c : cases) {
        write("proc/meminfo", c.meminfo);
        const TransferHostMemory h = memory_detail::probe_linux_memory(nullptr, sources);
        EXPECT_EQ(h.host_valid, c.host_valid) << c.meminfo;
        EXPECT_EQ(h.pressure_count, c.physical_rows) << c.meminfo;
        if (c.physical_rows) {
            EXPECT_EQ(h.pressure_rows[0].physical_capacity, 1);
        }
    }
}

TEST_F(LinuxProbeTest, AnUnreadableCgroupLimitOrAStopMakesPressureIncomplete)
{
    write("proc/self/cgroup", "0::/app.scope\n");
    // A limit that cannot be parsed must not pass for no limit, so the sample is marked
    // incomplete.
    write("cgroup/app.scope/memory.max", "garbage\n");
    EXPECT_FALSE(memory_detail::probe_linux_memory(nullptr, sources).pressure_complete);

    // Without a unified hierarchy no cgroup limit applies.
    write("proc/self/cgroup", "1:memory:/x\n");
    EXPECT_TRUE(memory_detail::probe_linux_memory(nullptr, sources).pressure_complete);

    // The stop is set before the probe starts, so even the readable meminfo must leave the sample
    // empty.
    std::atomic_bool stop{true};
    const TransferHostMemory stopped = memory_detail::probe_linux_memory(&stop, sources);
    EXPECT_FALSE(stopped.host_valid);
    EXPECT_FALSE(stopped.pressure_complete);
    EXPECT_EQ(stopped.physical_total_bytes, 0u);
}

TEST(LinuxProbeRealHostTest, TheRealHostGivesUsableFigures)
{
    const TransferHostMemory h = memory_detail::probe_linux_host_figures();
    // Only lower bounds are checked, because the real figures differ from host to host.
    EXPECT_TRUE(h.host_valid);
    EXPECT_GT(h.physical_total_bytes, 0u);
    EXPECT_GT(h.agent_resident_bytes, 0u);
}

} // namespace linux_host_memory_probe_test
