// The benchmark's log reader: only what was written since the last read, whole lines only,
// and nothing lost when the agent rotates its log in between.

#include "support/agent_log_tail.h"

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

} // namespace
} // namespace vf::test_support
