#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.hpp"
#include "platform/secure.hpp"

using namespace qvl;

// Blocks of 2 MiB and more have a mapping of their own; the buffers must
// behave the same on both sides of that size, and while growing across it.
TEST(SecureBuffers, LargeAndSmallBlocksHoldTheirBytes) {
    for (std::size_t n : {std::size_t(100), (std::size_t(2) << 20) - 1, std::size_t(2) << 20, std::size_t(5) << 20}) {
        SecretBytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
        for (std::size_t i = 0; i < 70000; ++i) b.push_back(static_cast<std::uint8_t>(i));
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) same = same && b[i] == static_cast<std::uint8_t>(i * 13);
        for (std::size_t i = 0; i < 70000; ++i) same = same && b[n + i] == static_cast<std::uint8_t>(i);
        EXPECT_TRUE(same) << n;
        SecretString s(n, 'x');
        s.append(3, 'y');
        EXPECT_EQ(s.size(), n + 3);
        EXPECT_EQ(s.view().substr(n - 1), "xyyy");
    }
}

TEST(SecureBuffers, LargePageHintAcceptsAnyBlock) {
    std::string plain((std::size_t(6) << 20) + 123, 'a');
    prefer_large_pages(plain.data(), plain.size());
    prefer_large_pages(plain.data() + 1, 10);
    prefer_large_pages(nullptr, 0);
    EXPECT_EQ(plain.find_first_not_of('a'), std::string::npos);
}

// The start-up call leaves the process non-dumpable; run in a child so the
// test binary keeps its own setting.
TEST(Platform, StartUpMakesTheProcessNonDumpable) {
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int e = platform::make_non_dumpable();
        ::_exit(e != 0 ? 2 : ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

// The stack wipe stays inside the thread's stack, however small: a thread
// of 256 KiB asks for a wipe of all of it. In a child, so a fault shows as
// a failure, not as the end of the test binary.
TEST(SecureBuffers, StackWipeStaysInsideASmallStack) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t(256) << 10);
        pthread_t thread;
        auto wipe = [](void*) -> void* {
            wipe_stack_and_registers(std::size_t(256) << 10);
            return nullptr;
        };
        if (pthread_create(&thread, &attr, wipe, nullptr) != 0) _exit(2);
        pthread_join(thread, nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
