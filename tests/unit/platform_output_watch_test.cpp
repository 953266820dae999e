// stdout's watch: a reader that leaves is acted on by the watching thread
// alone, whatever the others do; a file or /dev/null never counts as gone.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/output_watch.hpp"

using namespace qvl;
using platform::OutputWatch;

TEST(OutputWatch, ActsOnceTheReaderLeavesAndNeverForAFile) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const int file = ::memfd_create("answers", MFD_CLOEXEC);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(null, 0);
    for (int never : {file, null}) {
        OutputWatch watch(never);
        std::atomic<int> acted{0};
        watch.on_gone([&acted] { ++acted; });
        auto running = std::async(std::launch::async, [&watch] { watch.run(); });
        EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        watch.end();
        ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(acted, 0);
    }

    OutputWatch watch(out[1]);
    std::promise<void> acted;
    watch.on_gone([&acted] { acted.set_value(); });
    auto running = std::async(std::launch::async, [&watch] { watch.run(); });
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ::close(out[0]);
    EXPECT_EQ(acted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Gone before anyone asked: the action runs as it is given; after end(), never.
    int late = 0;
    watch.on_gone([&late] { ++late; });
    EXPECT_EQ(late, 1);
    watch.end();
    watch.on_gone([&late] { ++late; });
    EXPECT_EQ(late, 1);
    for (int fd : {out[1], file, null}) ::close(fd);
}
