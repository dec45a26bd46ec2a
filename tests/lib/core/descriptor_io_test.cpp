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

} // namespace
} // namespace vorlen::desktop
