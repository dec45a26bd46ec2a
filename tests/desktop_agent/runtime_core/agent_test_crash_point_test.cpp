#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace agent_test_crash_point_test {

namespace fs = std::filesystem;
namespace agent_detail = vorlen::desktop::agent_detail;

// A run the seam kills leaves its log written up to the point: the crash tests count the calls
// the killed run made and look through its lines for secrets. The writer is held, as a writer
// thread that has not run yet under load would be.
TEST(AgentTestCrashPointTest, TheLinesLoggedBeforeThePointAreInTheFileAfterTheKill)
{
    char pattern[] = "/tmp/vf-crash-point-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The child must make its own logger: a forked copy of one made here has no writer thread.
    Logger::ResetForTesting();

    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            Logger &logger = Logger::Init("VorlenFileAgent", triv::trace, 1ull << 40, 20, dir.string(), false);
            logger.HoldWritesForTesting();
            ::setenv("VF_TEST_CRASH_POINT", "vault.intake.prepared", 1);
            agent_detail::arm_agent_test_crash_point();
            VF_LOG_INFO("secure_store backend=test op=write service_fp=0000");
            agent_detail::agent_test_crash_point("vault.intake.secret_written");
            VF_LOG_INFO("the point before the armed one passes");
            agent_detail::agent_test_crash_point("vault.intake.prepared");
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    std::ifstream in(dir / "VorlenFileAgent.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("test_crash_point armed point=vault.intake.prepared"), std::string::npos) << log;
    EXPECT_NE(log.find(" : secure_store backend=test op=write service_fp=0000\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" : the point before the armed one passes\n"), std::string::npos) << log;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace agent_test_crash_point_test
