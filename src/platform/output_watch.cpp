#include "platform/output_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

#include "error/error.hpp"

namespace qvl::platform {

OutputWatch::OutputWatch(int fd) : fd_(fd) {
    if (!wake_) throw CliError::general("Cannot watch the output: " + IoError(wake_.error()).text());
}

void OutputWatch::run() noexcept {
    // No event asked of the output: its error or hang-up is always reported.
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd_, 0, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // cannot watch: the reader's own waits still do
        }
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLNVAL) != 0) {
            fds[1].fd = -1;  // not an open descriptor: nothing to watch
        } else if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
    }
    std::lock_guard lock(m_);
    gone_ = true;
    if (action_ && !ended_) action_();
}

void OutputWatch::on_gone(std::function<void()> action) {
    std::lock_guard lock(m_);
    if (ended_) return;
    action_ = std::move(action);
    if (gone_ && action_) action_();
}

void OutputWatch::end() noexcept {
    {
        std::lock_guard lock(m_);
        ended_ = true;
        action_ = nullptr;
    }
    wake_.signal();
}

}  // namespace qvl::platform
