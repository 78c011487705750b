// Waiting for the user to stop a program that serves until told: Ctrl-C in
// its terminal or a request to terminate.
//
// Windows: a console control handler (Ctrl-C, Ctrl-Break, close).
// POSIX: SIGINT and SIGTERM, blocked in every thread and taken by
// sigwait, so no handler runs inside a thread that holds a lock.
#pragma once

namespace tovik::platform {

// Call before any thread starts: threads inherit the blocked signals.
void block_stop_signals();

// Returns once a stop signal arrived.
void wait_for_stop_signal();

}  // namespace tovik::platform
