// The stand-alone job server: the job service's operations served over
// XML-RPC (POST /RPC2) on HTTPS, one request at a time on the main thread,
// to callers holding a token of the users file. It runs the tools in its own
// process through the tool runner, so its program fills the tool registry
// before calling `run`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvellan::quandrivel::jobserver {

// Largest request body accepted (413 beyond).
inline constexpr std::size_t kMaxRequestBytes = 1u << 20;

// The server's program: the command line after the program name. Prints the
// about text and the start-up lines on `out`, serves until SIGTERM and
// returns the exit status (0 after SIGTERM). A refused command line ends with
// core::ExitRequest (2; 0 for -h); a start-up failure (users file, key or
// chain, port) raises its error.
int run(const std::vector<std::string>& args, std::ostream& out);

// `run` as a program ends: every way out becomes a status (a start-up error
// is written to `err` as "Kind: message", status 1; Ctrl-C is 130). The
// caller leaves with _exit: a job stopped by SIGTERM may still have its
// tool thread.
int program(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvellan::quandrivel::jobserver
