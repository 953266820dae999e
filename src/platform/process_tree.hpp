#pragma once
// The child processes of this process, for stopping a started program with
// everything it started: while a ChildSubreaper lives, a descendant whose
// parent ends comes back here instead of going to init, so every process of
// the program's tree is either a child of this process or below one. A
// killed process can fork no more, so killing the children, reaping them and
// repeating until none is left takes the whole tree, wherever it went (a new
// session, a double fork), and never signals a pid someone else may reap.
// Only SIGCHLD at its default keeps ended children for their parent to reap
// (platform::keep_child_statuses).
#include <sys/types.h>

#include <optional>
#include <vector>

namespace qvl::platform {

// Makes this process the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER) for its lifetime; those already back stay its
// children. Never fails: without it only the children still attached to
// their parents are found.
class ChildSubreaper {
public:
    ChildSubreaper() noexcept;
    ~ChildSubreaper();
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;

private:
    bool set_ = false;
};

// The children of every thread of this process, ended ones not yet reaped
// included (/proc/self/task/*/children). Absent when /proc cannot tell or
// the list cannot be held.
std::optional<std::vector<pid_t>> child_processes() noexcept;

// Whether any child, ended or not, is left to reap.
bool has_child_processes() noexcept;

// Reaps `pid`, a child of this process, if it has ended; never waits. True
// once the pid names no child of this process any more (reaped now or
// before): from then on it may name any process.
bool reap_child(pid_t pid) noexcept;

}  // namespace qvl::platform
