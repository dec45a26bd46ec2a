#include "core/descriptor_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vorlen::desktop {
namespace {

// More than a pipe holds at once, while a reader takes it in small pieces: everything arrives
// whole and in order.
TEST(DescriptorIoTest, EveryByteReachesAPipeThatHoldsLessThanTheWhole)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string sent(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 31 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char buffer[7000];
        for (;;) {
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    EXPECT_TRUE(write_all_to_descriptor(ends[1], sent.data(), sent.size()));
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// A descriptor that takes no bytes fails with the reason the system gave; nothing to write
// always succeeds.
TEST(DescriptorIoTest, ADescriptorThatTakesNothingFailsWithItsReason)
{
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    const char byte = 'x';
    errno = 0;
    EXPECT_FALSE(write_all_to_descriptor(read_only, &byte, 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(write_all_to_descriptor(read_only, &byte, 0));
    ::close(read_only);
    EXPECT_FALSE(write_all_to_descriptor(-1, &byte, 1));
}

// Writing at an offset puts the bytes there and leaves the descriptor's own offset alone; a
// descriptor that takes nothing fails as the plain write does.
TEST(DescriptorIoTest, AWriteAtAnOffsetLandsThereAndMovesNothingElse)
{
    char name[] = "/tmp/vf-descriptor-io-XXXXXX";
    const int file = ::mkostemp(name, O_CLOEXEC);
    ASSERT_GE(file, 0);
    ::unlink(name);
    ASSERT_TRUE(write_all_to_descriptor(file, "abcdef", 6));
    ASSERT_TRUE(write_all_to_descriptor_at(file, "XY", 2, 2));
    ASSERT_TRUE(write_all_to_descriptor_at(file, "tail", 4, 10));
    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 6);
    char back[14] = {};
    ASSERT_EQ(::pread(file, back, sizeof back, 0), 14);
    EXPECT_EQ(std::string(back, 6), "abXYef");
    EXPECT_EQ(std::string(back + 6, 4), std::string(4, '\0'));
    EXPECT_EQ(std::string(back + 10, 4), "tail");
    ::close(file);

    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    errno = 0;
    EXPECT_FALSE(write_all_to_descriptor_at(read_only, "x", 1, 0));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(write_all_to_descriptor_at(read_only, "x", 0, 0));
    ::close(read_only);
}

} // namespace
} // namespace vorlen::desktop
