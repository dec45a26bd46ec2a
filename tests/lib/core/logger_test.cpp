#include "core/desktop_diagnostics.h"
#include "core/init_logger.h"
#include "core/logger.h"
#include "core/source_file_key.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace logger_test {

namespace fs = std::filesystem;

constexpr std::uint64_t kNoRotation = 1ull << 40;

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Logger::ResetForTesting();
        char pattern[] = "/tmp/vf-logger-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        Logger::ResetForTesting();
        Logger::SetShutdownWriteGraceForTesting(Logger::kShutdownWriteGrace);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Logger &start(std::uint64_t max_bytes = kNoRotation, std::uint64_t max_backups = 20,
                  triv::severity_level level = triv::trace, bool debug = false)
    {
        return Logger::Init("VorlenFileAgent", level, max_bytes, max_backups, dir_.string(),
                           debug);
    }

    fs::path log_path() const { return dir_ / "VorlenFileAgent.log"; }

    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    static void write(const fs::path &path, const std::string &content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<std::string> backups() const
    {
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(dir_)) {
            const std::string name = item.path().filename().string();
            if (name.starts_with("VorlenFileAgent_"))
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// Sends standard error to a file that can be read while it is being written.
class StderrToFile
{
public:
    explicit StderrToFile(const fs::path &path) : path_(path)
    {
        std::cerr.flush();
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile()
    {
        std::cerr.flush();
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

private:
    fs::path path_;
    int saved_ = -1;
};

const std::string kTime = R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4})";
const std::string kThread = R"(0x[0-9a-f]{5})";

TEST_F(LoggerTest, LineFormat)
{
    Logger &logger = start();
    logger.Log(triv::info, 1, 1, "before identity");
    // The label is read when a line is written, so wait for the first one.
    while (read(log_path()).find("before identity") == std::string::npos)
        std::this_thread::yield();
    logger.SetLogThreadIdentity("DARURE");
    logger.Log(triv::info, 706133887, 26, "Starting Application");
    logger.Log(triv::debug, 0xABCu, -3, "debug written at trace level");
    logger.Log(static_cast<triv::severity_level>(7), 0, 0, "seven");
    logger.Log(static_cast<triv::severity_level>(-1), 0, 0, "minus one");
    logger.Log(triv::warning, 0, 0, "first\nsecond");
    Logger::ResetForTesting();

    const std::vector<std::string> lines = lines_of(read(log_path()));
    ASSERT_EQ(lines.size(), 7u);
    const std::string prefix = "^" + kTime + " VorlenFileAgent: ";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(prefix + R"( \[INFO\] \(FK: 0x00000001\):1 T: )" + kThread
                             + " : before identity$")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(prefix + R"(DARURE \[INFO\] \(FK: 0x2A16BF7F\):26 T: )" + kThread
                             + " : Starting Application$")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(prefix + R"(DARURE \[DEBUG\] \(FK: 0x00000ABC\):-3 T: )" + kThread
                             + " : debug written at trace level$")))
        << lines[2];
    EXPECT_NE(lines[3].find("[UNKNOWN]"), std::string::npos);
    EXPECT_NE(lines[4].find("[UNKNOWN]"), std::string::npos);
    EXPECT_TRUE(lines[5].ends_with("[WARNING] (FK: 0x00000000):0 T: " + Logger::thread_label()
                                   + " : first"))
        << lines[5];
    EXPECT_EQ(lines[6], "second");
}

TEST_F(LoggerTest, ThreadLabelsAreSevenCharactersAndPerThread)
{
    std::string other;
    std::thread([&other] { other = Logger::thread_label(); }).join();
    EXPECT_TRUE(std::regex_match(Logger::thread_label(), std::regex(kThread)));
    EXPECT_TRUE(std::regex_match(other, std::regex(kThread)));
}

TEST_F(LoggerTest, EveryQueuedEntryIsWrittenInOrderBeforeDestructionReturns)
{
    Logger &logger = start();
    constexpr int kCount = 3000;
    for (int i = 0; i < kCount; ++i)
        logger.Log(triv::info, 0, i, "entry " + std::to_string(i));
    Logger::ResetForTesting();

    const std::vector<std::string> lines = lines_of(read(log_path()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(lines[i].ends_with(" : entry " + std::to_string(i))) << lines[i];
}

// Lines reach the file while the logger runs, not only when it ends: a line logged while the
// writer sleeps wakes it, and every line of a burst logged while it writes follows in order.
TEST_F(LoggerTest, LinesLoggedWhileTheWriterSleepsOrWritesReachTheFileWhileItRuns)
{
    Logger &logger = start();
    const auto written = [this](std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (lines_of(read(log_path())).size() < count) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    logger.Log(triv::info, 0, 0, "first");
    ASSERT_TRUE(written(1));
    // The writer has written and gone back to sleep, or is on its way: this one wakes it.
    logger.Log(triv::info, 0, 0, "second");
    ASSERT_TRUE(written(2));
    constexpr int kBurst = 2000;
    for (int i = 0; i < kBurst; ++i)
        logger.Log(triv::info, 0, i, "burst " + std::to_string(i));
    ASSERT_TRUE(written(2 + kBurst));
    const std::vector<std::string> lines = lines_of(read(log_path()));
    EXPECT_TRUE(lines[1].ends_with(" : second")) << lines[1];
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(lines[2 + i].ends_with(" : burst " + std::to_string(i))) << lines[2 + i];
}

// The agent's last log lines come from threads still ending while the process tears its logger
// down; one used to queue into the logger being destroyed. A line is written or dropped.
TEST_F(LoggerTest, LinesLoggedWhileTheLoggerEndsAreWrittenOrDropped)
{
    constexpr int kRounds = 200;
    constexpr long long kLinesPerRound = 30;
    std::atomic_bool done{false};
    std::atomic<long long> allowed{0};
    std::atomic<long long> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                // A few lines a round: enough to meet the end, not a flood it has to write.
                if (logged.fetch_add(1) >= allowed.load()) {
                    logged.fetch_sub(1);
                    std::this_thread::yield();
                    continue;
                }
                vorlen::desktop::desktop_log_message(triv::info, 0, 1, "racing line");
                (void)vorlen::desktop::desktop_debug_logging_enabled();
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        start();
        const long long before = logged.load();
        allowed.store(before + kLinesPerRound);
        // Each round ends the logger with lines arriving, not before the first ones.
        while (logged.load() < before + kLinesPerRound / 3)
            std::this_thread::yield();
        Logger::ResetForTesting();
    }
    done.store(true);
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &line : lines_of(read(log_path())))
        ASSERT_TRUE(line.ends_with(" : racing line")) << line;
    EXPECT_FALSE(vorlen::desktop::desktop_debug_logging_enabled());
}

TEST_F(LoggerTest, SecondInitChangesNothing)
{
    Logger &first = start(kNoRotation, 20, triv::trace);
    Logger &second = Logger::Init("Other", triv::debug, 1, 1, (dir_ / "other").string(), true);
    EXPECT_EQ(&first, &second);
    EXPECT_FALSE(second.IsDebugEnabled());
    second.Log(triv::info, 0, 0, "still here");
    Logger::ResetForTesting();
    EXPECT_NE(read(log_path()).find(" VorlenFileAgent: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "other"));
    EXPECT_THROW(Logger::Get(), std::runtime_error);
}

TEST_F(LoggerTest, FileAtTheMaximumIsRotatedBeforeTheFirstLine)
{
    write(log_path(), std::string(100, 'x'));
    Logger &logger = start(100);
    logger.Log(triv::info, 0, 0, "fresh");
    Logger::ResetForTesting();

    const std::vector<std::string> names = backups();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0],
                                 std::regex(R"(VorlenFileAgent_[0-9]{8}_[0-9]{6}\.log)")));
    EXPECT_EQ(read(dir_ / names[0]), std::string(100, 'x'));
    EXPECT_TRUE(read(log_path()).ends_with(" : fresh\n"));
}

TEST_F(LoggerTest, FileOneByteBelowTakesOneMoreLineThenRotates)
{
    write(log_path(), std::string(99, 'x'));
    Logger &logger = start(100);
    logger.Log(triv::info, 0, 0, "over the top");
    logger.Log(triv::info, 0, 0, "next file");
    Logger::ResetForTesting();

    const std::vector<std::string> names = backups();
    ASSERT_EQ(names.size(), 1u);
    const std::string rotated = read(dir_ / names[0]);
    EXPECT_TRUE(rotated.starts_with(std::string(99, 'x')));
    EXPECT_TRUE(rotated.ends_with(" : over the top\n"));
    EXPECT_EQ(lines_of(read(log_path())).size(), 1u);
    EXPECT_TRUE(read(log_path()).ends_with(" : next file\n"));
}

// The writer takes whatever is queued in one go and looks at the file's size only where a line
// could fill it, where it once looked before every line: lines that come out together must still
// rotate exactly where one at a time they would.
TEST_F(LoggerTest, LinesWrittenTogetherRotateWhereOneAtATimeTheyWould)
{
    // A folder where the file should be holds every line in the queue until it goes.
    fs::create_directory(log_path());
    StderrToFile err(dir_ / "stderr.txt");
    Logger &logger = start(300, 50);
    constexpr int kLines = 24;
    for (int i = 0; i < kLines; ++i)
        logger.Log(triv::info, 0, 0, "line " + std::to_string(i));
    while (err.text().find(" : line 0") == std::string::npos)
        std::this_thread::yield();
    fs::remove(log_path());
    Logger::ResetForTesting();

    std::vector<std::string> files = backups();
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 3u);
    std::vector<std::string> seen;
    for (std::size_t f = 0; f <= files.size(); ++f) {
        const bool current = f == files.size();
        const std::string text = read(current ? log_path() : dir_ / files[f]);
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_FALSE(lines.empty());
        // A rotated file took lines while it was below the maximum, and the last took it over.
        const std::size_t before_last = text.size() - lines.back().size() - 1;
        EXPECT_LT(before_last, 300u) << f;
        if (!current) {
            EXPECT_GE(text.size(), 300u) << f;
        }
        seen.insert(seen.end(), lines.begin(), lines.end());
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        EXPECT_TRUE(seen[i].ends_with(" : line " + std::to_string(i))) << seen[i];
}

TEST_F(LoggerTest, RotationWithinTheSameSecondKeepsTheEarlierBackup)
{
    // Occupy the backup names of this second and the next two, so the rotation below is
    // bound to find its name taken.
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> taken;
    for (int s = 0; s < 3; ++s) {
        taken.push_back(dir_ / ("VorlenFileAgent_"
                                + format_local_time(now + std::chrono::seconds(s), "%Y%m%d_%H%M%S")
                                + ".log"));
        write(taken.back(), "earlier backup " + std::to_string(s));
    }
    write(log_path(), std::string(10, 'x'));
    Logger &logger = start(10);
    logger.Log(triv::info, 0, 0, "after");
    Logger::ResetForTesting();

    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(read(taken[s]), "earlier backup " + std::to_string(s));
    const std::vector<std::string> names = backups();
    ASSERT_EQ(names.size(), 4u);
    bool found = false;
    for (const std::string &name : names)
        found = found || read(dir_ / name) == std::string(10, 'x');
    EXPECT_TRUE(found);
}

TEST_F(LoggerTest, PrunesToTheNewestBackupsAndLeavesLookAlikesAlone)
{
    for (int i = 0; i < 20; ++i)
        write(dir_ / ("VorlenFileAgent_20200101_0000" + std::string(i < 10 ? "0" : "")
                      + std::to_string(i) + ".log"),
              "old");
    const std::vector<std::string> look_alikes = {
        "VorlenFileAgent.log.old", "VorlenFileAgent2.log", "VorlenFileAgent_notes.txt",
        "VorlenFileAgentX_19990101_000000.log", "OtherApp_19990101_000000.log"};
    for (const std::string &name : look_alikes)
        write(dir_ / name, "keep");
    fs::create_directory(dir_ / "VorlenFileAgent_00000000_000000.log");

    write(log_path(), std::string(10, 'x'));
    start(10, 20);
    Logger::ResetForTesting();

    const std::vector<std::string> names = backups();
    EXPECT_FALSE(fs::exists(dir_ / "VorlenFileAgent_20200101_000000.log"));
    EXPECT_TRUE(fs::exists(dir_ / "VorlenFileAgent_20200101_000001.log"));
    EXPECT_TRUE(fs::exists(dir_ / "VorlenFileAgent_20200101_000019.log"));
    // 19 old, the new one, the folder and the .txt look-alike.
    EXPECT_EQ(names.size(), 22u);
    for (const std::string &name : look_alikes)
        EXPECT_EQ(read(dir_ / name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(dir_ / "VorlenFileAgent_00000000_000000.log"));
}

TEST_F(LoggerTest, UnopenableFileReportsAndKeepsEntriesUntilItCanWrite)
{
    // A folder where the file should be: the open fails even for root.
    fs::create_directory(log_path());
    StderrToFile err(dir_ / "stderr.txt");
    Logger &logger = start();
    logger.Log(triv::info, 0, 0, "kept one");
    logger.Log(triv::info, 0, 0, "kept two");
    // The writer has tried and failed once it says so; only then clear the way.
    while (err.text().find(" : kept one") == std::string::npos)
        std::this_thread::yield();
    const std::string so_far = err.text();
    EXPECT_NE(so_far.find("Failed to open log file: \"" + log_path().string() + "\"\n"),
              std::string::npos)
        << so_far;
    EXPECT_NE(so_far.find("Not able to write to log file at this time, will retry.\n"),
              std::string::npos);
    fs::remove(log_path());
    Logger::ResetForTesting();

    const std::vector<std::string> lines = lines_of(read(log_path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" : kept one"));
    EXPECT_TRUE(lines[1].ends_with(" : kept two"));
}

TEST_F(LoggerTest, ShutdownGivesUpOnAnUnwritableFileAndWritesTheRestToStandardError)
{
    fs::create_directory(log_path());
    Logger::SetShutdownWriteGraceForTesting(std::chrono::milliseconds(0));
    testing::internal::CaptureStderr();
    Logger &logger = start();
    logger.Log(triv::error, 0, 0, "never lost");
    Logger::ResetForTesting();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" : never lost"), std::string::npos) << err;
}

TEST_F(LoggerTest, RemovedFileIsCreatedAgain)
{
    Logger &logger = start();
    logger.Log(triv::info, 0, 0, "one");
    // The first line proves the file is there; wait for it through the file itself.
    while (read(log_path()).find(" : one") == std::string::npos)
        std::this_thread::yield();
    fs::remove(log_path());
    logger.Log(triv::info, 0, 0, "two");
    Logger::ResetForTesting();
    EXPECT_TRUE(read(log_path()).ends_with(" : two\n"));
}

TEST_F(LoggerTest, FatalEntryIsWrittenAndEndsTheProcessWithStatusOne)
{
    // The default "fast" style forks without exec, so the child writes into this test's folder.
    const fs::path path = log_path();
    EXPECT_EXIT(
        {
            Logger &logger = start();
            logger.Log(triv::info, 0, 0, "before");
            logger.Log(triv::fatal, 0, 0, "the end");
            logger.Log(triv::info, 0, 0, "never written");
            for (;;)
                ::pause();
        },
        testing::ExitedWithCode(1), "");
    const std::vector<std::string> lines = lines_of(read(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[FATAL]"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with(" : the end"));
}

TEST_F(LoggerTest, ShutdownInAForkedChildEndsWithoutTheParentsWriter)
{
    // A kill seam or a fatal Qt message in a death test's child ends the logger the child was
    // forked with; its writer thread stayed behind in the parent.
    Logger &logger = start();
    logger.Log(triv::info, 0, 0, "parent");
    EXPECT_EXIT(
        {
            Logger::Shutdown();
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
    logger.Log(triv::info, 0, 0, "parent again");
    Logger::ResetForTesting();
    const std::vector<std::string> lines = lines_of(read(log_path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" : parent again"));
}

TEST_F(LoggerTest, InitLoggerStripsTrailingSeparatorsAndLogsTheStart)
{
    initLogger("VorlenFileDesktop", (dir_ / "logs").string() + "//\\", true, 20971520);
    EXPECT_TRUE(vorlen::desktop::desktop_debug_logging_enabled());
    Logger::ResetForTesting();
    const std::string text = read(dir_ / "logs" / "VorlenFileDesktop.log");
    EXPECT_TRUE(std::regex_search(
        text, std::regex(" VorlenFileDesktop: DARURE \\[INFO\\] \\(FK: 0x[0-9A-F]{8}\\):[0-9]+ T: "
                         + kThread + " : Starting Application\n$")))
        << text;
}

TEST_F(LoggerTest, UncreatableFolderLeavesTheProcessWithoutALogger)
{
    write(dir_ / "plain-file", "x");
    const std::string folder = (dir_ / "plain-file" / "logs").string();
    testing::internal::CaptureStderr();
    initLogger("VorlenFileAgent", folder + "/", false, 20971520);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("unable to init file logging sink: " + folder + " error: "))
        << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_THROW(Logger::Get(), std::runtime_error);
    EXPECT_NO_THROW(vorlen::desktop::desktop_log_message(triv::info, 0, 0, "dropped"));
    EXPECT_FALSE(vorlen::desktop::desktop_debug_logging_enabled());
}

TEST_F(LoggerTest, FacadeWritesTheCallSiteKeyAndLine)
{
    start(kNoRotation, 20, triv::debug);
    const QString path_fp = vorlen::desktop::diagnostic_fingerprint(QStringLiteral("abc"));
    const int line = __LINE__ + 1;
    VF_LOG_WARNING("area event key={} path_fp={}", 7, path_fp);
    VF_LOG_DEBUG("debug {}", "on");
    Logger::ResetForTesting();
    const std::vector<std::string> lines = lines_of(read(log_path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(fmt::format("[WARNING] (FK: 0x{:08X}):{} T: {} : area event "
                                               "key=7 path_fp=ba7816bf8f01",
                                               vorlen::desktop::source_file_key_of(__FILE__), line,
                                               Logger::thread_label())))
        << lines[0];
    EXPECT_NE(lines[1].find("[DEBUG]"), std::string::npos);
}

TEST_F(LoggerTest, FolderItCreatesAndItsFileAreTheUsersAlone)
{
    const fs::path folder = dir_ / "new" / "logs";
    {
        Logger &logger = Logger::Init("VorlenFileAgent", triv::trace, kNoRotation, 20,
                                      folder.string(), false);
        logger.Log(triv::info, 1, 1, "one line");
    }
    Logger::ResetForTesting();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "VorlenFileAgent.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

int mode_of(const fs::path &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Under the usual umask of 022 a stream or mkdir makes what everyone may read: the log folder
// and every log file, the one after a rotation included, are the user's alone.
TEST_F(LoggerTest, LogFoldersAndFilesAreTheUsersAloneUnderAWideUmask)
{
    const mode_t previous = ::umask(022);
    const fs::path folder = dir_ / "new" / "logs";
    Logger &logger = Logger::Init("VorlenFileAgent", triv::trace, 200, 20, folder.string(), false);
    for (int i = 0; i < 4; ++i)
        logger.Log(triv::info, 0, 0, std::string(120, 'x'));
    Logger::ResetForTesting();
    // A folder we did not ask for stays as it was; an old wide log is narrowed.
    fs::create_directories(dir_ / "existing");
    fs::permissions(dir_ / "existing", fs::perms(0755));
    write(dir_ / "existing" / "VorlenFileAgent.log", "old\n");
    Logger::Init("VorlenFileAgent", triv::trace, kNoRotation, 20, (dir_ / "existing").string(),
                 false);
    Logger::ResetForTesting();
    ::umask(previous);

    EXPECT_EQ(mode_of(dir_ / "new"), 0700);
    EXPECT_EQ(mode_of(folder), 0700);
    int files = 0;
    for (const auto &item : fs::directory_iterator(folder)) {
        EXPECT_EQ(mode_of(item.path()), 0600) << item.path();
        ++files;
    }
    EXPECT_GE(files, 2) << "a rotated backup and the current file";
    EXPECT_EQ(mode_of(dir_ / "existing"), 0755);
    EXPECT_EQ(mode_of(dir_ / "existing" / "VorlenFileAgent.log"), 0600);
}

} // namespace logger_test
