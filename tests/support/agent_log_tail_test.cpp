// The benchmark's log reader: only what was written since the last read, whole lines only,
// and nothing lost when the agent rotates its log in between. The agent fixture's log, read
// as it grows, is always what the file holds now.

#include "support/agent_log_tail.h"
#include "support/agent_process_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vf::test_support {
namespace {

bool append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

TEST(AgentLogTail, ReadsOnlyNewWholeLinesAndFollowsARotation)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("agent.log"));
    AgentLogTail tail(log);
    EXPECT_TRUE(tail.take_new().isEmpty()) << "no log yet";
    ASSERT_TRUE(append(log, "one\ntw"));
    EXPECT_EQ(tail.take_new(), QByteArray("one\n"));
    EXPECT_TRUE(tail.take_new().isEmpty()) << "a line still being written waits";
    ASSERT_TRUE(append(log, "o\nthree\n"));
    EXPECT_EQ(tail.take_new(), QByteArray("two\nthree\n"));
    // Renamed away as the logger rotates, with a last line written to it first, and a new file.
    ASSERT_TRUE(append(log, "four\n"));
    ASSERT_TRUE(QFile::rename(log, dir.filePath(QStringLiteral("agent.1.log"))));
    ASSERT_TRUE(append(log, "five\n"));
    EXPECT_EQ(tail.take_new(), QByteArray("four\nfive\n"));
    ASSERT_TRUE(append(log, "six\n"));
    EXPECT_EQ(tail.take_new(), QByteArray("six\n"));
}

// Waiters look at the log on every event, so the fixture reads only what grew; a stale copy
// would let them see lines the agent never wrote, or miss its new ones.
TEST(AgentProcessFixtureLog, IsWhatTheFileHoldsAfterGrowthMidCharacterRotationAndARewrite)
{
    vorlen::desktop::testing::AgentProcessFixture agent;
    const QString log = agent.log_file();
    const auto holds = [&log](const QByteArray &expected) {
        QFile file(log);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), expected);
    };
    EXPECT_TRUE(agent.log_text().isEmpty()) << "no log yet";
    ASSERT_TRUE(append(log, "one\nt\xc3"));
    EXPECT_EQ(agent.log_bytes(), QByteArray("one\nt\xc3"));
    EXPECT_EQ(agent.log_text(), QString::fromUtf8("one\nt\xc3"));
    // The rest of the character and its line: decoded whole, not as two halves.
    ASSERT_TRUE(append(log, "\xbc\n"));
    EXPECT_EQ(agent.log_text(), QString::fromUtf8("one\nt\xc3\xbc\n"));
    holds("one\nt\xc3\xbc\n");
    // Rotated away: only the new file counts, as for a read of the whole file.
    ASSERT_TRUE(QFile::rename(log, log + QStringLiteral(".1")));
    ASSERT_TRUE(append(log, "two\n"));
    EXPECT_EQ(agent.log_text(), QStringLiteral("two\n"));
    // Written anew in place, longer than before: its own bytes, not the old ones.
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write("TWO and more\n"), 13);
    }
    EXPECT_EQ(agent.log_bytes(), QByteArray("TWO and more\n"));
    EXPECT_EQ(agent.log_text(), QStringLiteral("TWO and more\n"));
    // Cut shorter: read again from the start.
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write("T\n"), 2);
    }
    EXPECT_EQ(agent.log_text(), QStringLiteral("T\n"));
    ASSERT_TRUE(QFile::remove(log));
    EXPECT_TRUE(agent.log_bytes().isEmpty());
}

} // namespace
} // namespace vf::test_support
