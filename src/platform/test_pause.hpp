#pragma once
// A test-only pause point. Every step that changes a state file on disk
// (before and after an atomic replace, before a removal) counts one; with
// QVL_TEST_PAUSE_AT=N in the environment the process stops itself (SIGSTOP)
// at its Nth step, so a test can kill it exactly there. Unset or not a
// positive number, the steps only count. The variable can pause, nothing else.
namespace qvl::platform {

void state_file_step() noexcept;

}  // namespace qvl::platform
