// Signals reach the program only as a flag and a byte on a self-pipe; the main
// thread acts on them at check points, never inside the handler.
#pragma once

#include <chrono>
#include <functional>

namespace orvellan::core {

// Installs the SIGINT/SIGTERM handlers and ignores SIGPIPE, so a closed
// output fails the write instead of ending the process (idempotent).
void install_signal_handlers();
// True once SIGINT or SIGTERM arrived and was not yet consumed.
bool interrupt_pending();
// True while the pending signal is (or includes) SIGTERM.
bool termination_pending();
// Clears the pending flag and drains the pipe.
void clear_interrupt();
// Throws KeyboardInterrupt when an interrupt is pending (main thread only).
void check_interrupt();
// Sleeps up to d; returns early (true) when an interrupt arrives.
bool interruptible_sleep(std::chrono::milliseconds d);
// As interruptible_sleep, and also returns early (false) once the descriptor
// wake_fd is readable (-1: none).
bool interruptible_wait(int wake_fd, std::chrono::milliseconds d);
// The pipe's read end, for poll() alongside other descriptors (-1 before install).
int interrupt_fd();
// Blocks SIGINT/SIGTERM in the calling thread (tool and worker threads).
void block_signals_in_this_thread();
// Simulates the arrival of a signal (tests and nested handlers).
void raise_interrupt_flag();
void raise_termination_flag();

// What check_interrupt does with a pending interrupt on the main thread: an
// empty handler (the default) throws KeyboardInterrupt; otherwise the handler
// runs there (it usually throws ExitRequest or KeyboardInterrupt itself).
// Installing replaces the previous handler; returns the previous one.
using InterruptHandler = std::function<void()>;
InterruptHandler set_interrupt_handler(InterruptHandler handler);
// What check_interrupt does with a pending SIGTERM: an empty handler (the
// default) throws ExitRequest{TERMINATED_STATUS}; otherwise the handler runs
// (it should end the run the same way). SIGTERM wins over a pending SIGINT.
inline constexpr int TERMINATED_STATUS = 128 + 15;
InterruptHandler set_termination_handler(InterruptHandler handler);
// True on the thread that first installed the signal handlers.
bool on_main_thread();

}  // namespace orvellan::core
