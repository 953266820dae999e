#pragma once
// Watching an output for its reader leaving, from a thread that has nothing
// else to do: the client of a server that reads and parses long lines must
// be seen leaving at once, whatever those lines keep the reader doing.
#include <functional>
#include <mutex>

#include "platform/wakeup.hpp"

namespace qvl::platform {

class OutputWatch {
public:
    // Throws CliError "Cannot watch the output: {}" when its wake-up
    // descriptor cannot be made.
    explicit OutputWatch(int fd);
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    // The watch itself, in the thread that lends itself to it: waits until
    // the output's reader is seen gone (the write end of a pipe whose reader
    // left reports an error, a socket or terminal a hang-up; a regular file
    // or /dev/null neither) and then calls the action, or until end().
    void run() noexcept;
    // What is done once the reader is gone, on the watching thread (at once
    // when it was seen gone before). Replaces the last one.
    void on_gone(std::function<void()> action);
    // Ends run() and drops the action, which is not called after end()
    // returns. Safe from any thread, any number of times.
    void end() noexcept;

private:
    int fd_;
    Wakeup wake_;
    std::mutex m_;
    std::function<void()> action_;
    bool gone_ = false;
    bool ended_ = false;
};

}  // namespace qvl::platform
