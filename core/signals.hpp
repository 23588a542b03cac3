// Signals reach the program only as a flag and a byte on a self-pipe; the main
// thread acts on them at check points, never inside the handler.
#pragma once

#include <chrono>

namespace orvellan::core {

// Installs the SIGINT/SIGTERM handlers (idempotent).
void install_signal_handlers();
// True once SIGINT or SIGTERM arrived and was not yet consumed.
bool interrupt_pending();
// Clears the pending flag and drains the pipe.
void clear_interrupt();
// Throws KeyboardInterrupt when an interrupt is pending (main thread only).
void check_interrupt();
// Sleeps up to d; returns early (true) when an interrupt arrives.
bool interruptible_sleep(std::chrono::milliseconds d);
// The pipe's read end, for poll() alongside other descriptors (-1 before install).
int interrupt_fd();
// Blocks SIGINT/SIGTERM in the calling thread (tool and worker threads).
void block_signals_in_this_thread();
// Simulates the arrival of a signal (tests and nested handlers).
void raise_interrupt_flag();

}  // namespace orvellan::core
