#pragma once
// Test-only switches.
//
// A pause point: every step that changes a state file on disk (before and
// after an atomic replace, before a removal) and the placing of an output
// file count one; with QVL_TEST_PAUSE_AT=N in the environment the process
// stops itself (SIGSTOP) at its Nth step, so a test can kill it exactly
// there. Unset or not a positive number, the steps only count. The variable
// can pause, nothing else.
//
// QVL_TEST_NO_TMPFILE=1 makes the output-file writer take the path it takes
// where unnamed files (O_TMPFILE) are unavailable: a named temporary file.
// It can choose that fallback, nothing else.
//
// QVL_TEST_PAUSE_EXEC=1 makes the program of `qvl run` stop itself (SIGSTOP)
// just before its exec, as an exec from a stalled mount would hang there, so
// a test can see what qvl does meanwhile. It can pause, nothing else.
//
// QVL_TEST_PAUSE_INTERRUPTED=1 makes qvl stop itself (SIGSTOP) once a scope
// whose work ended as an interrupt has ended, before the interrupt is
// reported, so a test can send what arrives in that gap. It can pause,
// nothing else.
//
// QVL_TEST_PAUSE_SETTLED=1 makes qvl stop itself (SIGSTOP) once a scope
// whose work ended on its own has ended (for `run`: the program's tree is
// forgotten and its files are deleted), so a test can send what arrives in
// that gap. It can pause, nothing else.
//
// QVL_TEST_GATE_DEADLINE=MS makes every wait for a cross-process gate give
// up after MS milliseconds at most, so a test of a busy gate need not wait
// out the minute. It can shorten the wait, nothing else.
//
// QVL_TEST_PAUSE_WRITE_ERROR=PATH (a FIFO the test made) holds the MCP
// thread whose answer could not be written, the first time one cannot,
// right after qvl has taken note of it: the thread opens PATH for reading,
// which waits until the test opens it for writing, and reads it until the
// test closes it. Only that thread waits, so a test can see what the others
// do meanwhile. It can pause, nothing else.
// QVL_TEST_PAUSE_RESOLVE=1 makes the thread that looks a host name up wait
// for ever before it asks the resolver, as one stuck on a lock the C library
// left held would, so a test can see the deadline and an interrupt end the
// call. It can pause, nothing else.
namespace qvl::platform {

void state_file_step() noexcept;
bool unnamed_files_off_for_test() noexcept;
bool pause_before_exec_for_test() noexcept;
bool pause_after_interrupt_for_test() noexcept;
bool pause_after_settled_for_test() noexcept;
long gate_deadline_for_test() noexcept;  // milliseconds; 0: none
void pause_after_write_error_for_test() noexcept;
bool pause_resolving_for_test() noexcept;

}  // namespace qvl::platform
