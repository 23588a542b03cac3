// Ctrl-C and the yes/no prompt: a child process on a pseudo-terminal as its
// controlling terminal, so the Ctrl-C character typed on the master side
// reaches it as SIGINT, as at a real console.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "driver/driver_support.hpp"
#include "driver/interrupts.hpp"
#include "driver/prompt.hpp"
#include "driver/pty_support.hpp"
#include "driver/spinner.hpp"
#include "driver/startup.hpp"
#include "gtest/gtest.h"
#include "log/report.hpp"

namespace drv = orvellan::driver;
namespace lg = orvellan::log;
namespace core = orvellan::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// wait_status reaps the child once. It returns the exit status, or the negated signal number when
// a signal ended the child.
struct Child {
  pid_t pid = -1;
  int wait_status() const {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

// The flush makes the text reach the pty at once. This matters because the child later leaves
// through _exit, which does not flush stdio buffers.
void say(const std::string& text) { std::cout << text << std::flush; }

// Forks a child whose controlling terminal is the pty and whose standard
// streams are its slave side; body's result is the child's exit status.
Child spawn_on_pty(const driver_test::Pty& pty, const fs::path& cwd,
                   const std::function<int()>& body) {
  // Both streams are flushed before fork, so text buffered by the test is not written a second
  // time by the child.
  std::cout.flush();
  std::cerr.flush();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    driver_test::take_terminal(pty, cwd);
    // The driver's output is aimed at descriptor 1 and the report starts empty. The run-file names
    // are set to the ones make_run_files creates, so the Ctrl-C handler has known files to delete
    // or keep.
    drv::set_sysstdout_fd(1);
    lg::reset_report_output();
    drv::globals().cleanfile = "clean093015042137.csv";
    drv::globals().stubfile = "stub093015042137.py";
    int status = 121;
    try {
      status = body();
    } catch (...) {
      status = 122;
    }
    std::cout.flush();
    // _exit keeps the child from running the atexit work and test teardown that it inherited
    // through fork.
    _exit(status);
  }
  return c;
}

// These names match the globals set in spawn_on_pty. The tests check these exact files to see
// whether a handler deleted them or kept them.
void make_run_files(const fs::path& dir) {
  std::ofstream(dir / "clean093015042137.csv") << "1,2\n";
  std::ofstream(dir / "stub093015042137.py") << "pass\n";
}

// Waits for an interrupt at the check points, as the driver's pauses do.
[[noreturn]] void wait_forever() {
  // The loop never ends by itself. It can only be left when check_interrupt throws or a handler
  // ends the process, and that is why the function is marked noreturn.
  while (true) {
    core::interruptible_sleep(5s);
    core::check_interrupt();
  }
}

}  // namespace

// Standard input is swapped for a pipe that holds "y\n". The answer must come from override_answer
// alone, and the read at 466 proves that ask left both bytes unread.
TEST(Prompt, AnswersWithoutATerminal) {
  // The test's standard input is not a terminal under ctest; make sure.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // This copy of descriptor 0 is what restores the test's own standard input at 468.
  int saved = dup(0);
  dup2(fds[0], 0);
  ASSERT_EQ(write(fds[1], "y\n", 2), 2);
  struct Case {
    bool override_answer, quiet;
    std::string result, printed;
  };
  const std::vector<Case> cases = {
      {true, false, "y", "Overwrite? [y/N] yes\n"},
      {true, true, "y", ""},
      {false, false, "n",
       "Overwrite? [y/N] no (specify --yes or run in an interactive terminal)\n"},
      {false, true, "n", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // With quiet set nothing is printed. Otherwise the question is echoed together with the answer
    // that was decided for it.
    std::string result = drv::ask("Overwrite? [y/N]", c.override_answer, c.quiet);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(result, c.result);
  }
  // Nothing was read from the pipe.
  char buf[4] = {};
  EXPECT_EQ(read(0, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "y\n");
  dup2(saved, 0);
  close(saved);
  close(fds[0]);
  close(fds[1]);
}

TEST(Prompt, ReturnsTheTypedLineOnATerminal) {
  // On a terminal, ask returns the typed line as it is. Case, a leading blank, an empty line and
  // blanks inside the line all come back unchanged between the angle brackets.
  for (const std::string typed : {"YES", "Yes", " y", "", "n o "}) {
    driver_test::Pty pty;
    driver_test::TempDir dir;
    Child c = spawn_on_pty(pty, dir.path, [] {
      std::string answer = drv::ask("Continue? ", false, true);
      say("<" + answer + ">\n");
      return 0;
    });
    // The test waits for the prompt first, so the child is already reading when the line is
    // written to the master side.
    std::string shown = pty.read_until("Continue? ", 5s);
    ASSERT_NE(shown.find("Continue? "), std::string::npos) << shown;
    std::string line = typed + "\n";
    ASSERT_EQ(write(pty.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The text already shown is passed back in, so the search runs over everything the child has
    // printed.
    shown = pty.read_until(">\n", 5s, shown);
    EXPECT_EQ(c.wait_status(), 0);
    EXPECT_NE(shown.find("<" + typed + ">\n"), std::string::npos) << shown;
  }
}

TEST(CtrlC, AtThePromptAbortsAndDeletesTheRunFiles) {
  driver_test::Pty pty;
  driver_test::TempDir dir;
  make_run_files(dir.path);
  Child c = spawn_on_pty(pty, dir.path, [] {
    // With the aborting handler installed, reporter_main turns the abort into the report messages
    // and the exit status.
    drv::install_ctrlchandler();
    return lg::reporter_main([] { drv::ask("Overwrite a.py? [y/N] ", false, false); });
  });
  std::string shown = pty.read_until("[y/N] ", 5s);
  ASSERT_NE(shown.find("Overwrite a.py? [y/N] "), std::string::npos) << shown;
  auto start = std::chrono::steady_clock::now();
  // The pty's line discipline turns this interrupt character into SIGINT for the child, which is
  // waiting at the prompt.
  ASSERT_EQ(write(pty.master, "\x03", 1), 1);  // Ctrl-C typed at the terminal
  int status = c.wait_status();
  // The run ends within 3 s, so the handler does not wait for an answer to the prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // An exit code of -3 is seen modulo 256, so 256 - 3 = 253.
  EXPECT_EQ(status, 253);  // -3 as a shell sees it
  shown = pty.read_until("orvellan exiting\n", 2s, shown);
  EXPECT_NE(shown.find("CRITICAL: CTRL-C: aborting.\nINFO: orvellan exiting\n"), std::string::npos)
      << shown;
  EXPECT_FALSE(fs::exists(dir.path / "clean093015042137.csv"));
  EXPECT_FALSE(fs::exists(dir.path / "stub093015042137.py"));
}

TEST(CtrlC, DuringASpinnerClosesTheLineFirst) {
  driver_test::Pty pty;
  driver_test::TempDir dir;
  Child c = spawn_on_pty(pty, dir.path, [] {
    drv::Spinner::set_verbose_level(1);
    drv::install_ctrlchandler();
    return lg::reporter_main([] {
      drv::Spinner s("Training...", false);
      wait_forever();
    });
  });
  std::string shown = pty.read_until("Training...", 5s);
  // The pause gives the spinner time to draw its line before the interrupt arrives.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(write(pty.master, "\x03", 1), 1);
  EXPECT_EQ(c.wait_status(), 253);
  shown = pty.read_until("orvellan exiting\n", 3s, shown);
  auto done = shown.find("done. \n");
  auto critical = shown.find("CRITICAL: CTRL-C: aborting.");
  ASSERT_NE(done, std::string::npos) << shown;
  ASSERT_NE(critical, std::string::npos) << shown;
  // The spinner's line is closed with "done." before the CRITICAL message, so the message starts
  // on a line of its own.
  EXPECT_LT(done, critical);
}

TEST(CtrlC, TrainingInterruptEndsOnlyTheWait) {
  driver_test::Pty pty;
  driver_test::TempDir dir;
  make_run_files(dir.path);
  Child c = spawn_on_pty(pty, dir.path, [] {
    // The first Ctrl-C becomes a KeyboardInterrupt that is caught at 548 and ends only the wait,
    // with both run files kept. The aborting handler is installed at 554, so the second Ctrl-C
    // ends the run and deletes the cleaned table.
    drv::install_ctrlchandler2();
    return lg::reporter_main([] {
      say("waiting\n");
      try {
        wait_forever();
      } catch (const core::KeyboardInterrupt&) {
        say("wait ended\n");
      }
      if (fs::exists(drv::globals().cleanfile) && fs::exists(drv::globals().stubfile)) {
        say("files kept\n");
      }
      drv::install_ctrlchandler();
      say("waiting again\n");
      wait_forever();
    });
  });
  std::string shown = pty.read_until("waiting\n", 5s);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(pty.master, "\x03", 1), 1);
  shown = pty.read_until("waiting again\n", 4s, shown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not after the 5 s pause
  EXPECT_NE(shown.find("wait ended\nfiles kept\nwaiting again\n"), std::string::npos) << shown;
  ASSERT_EQ(write(pty.master, "\x03", 1), 1);  // a second Ctrl-C aborts
  EXPECT_EQ(c.wait_status(), 253);
  shown = pty.read_until("orvellan exiting\n", 3s, shown);
  // The two CRITICAL lines must appear in order: first the training interrupt, then the abort.
  EXPECT_NE(shown.find("CRITICAL: CTRL-C: interrupt training.\nCRITICAL: CTRL-C: aborting.\n"
                       "INFO: orvellan exiting\n"),
            std::string::npos)
      << shown;
  EXPECT_FALSE(fs::exists(dir.path / "clean093015042137.csv"));
}

TEST(CtrlC, BeforeAnyHandlerIsAKeyboardInterrupt) {
  driver_test::Pty pty;
  driver_test::TempDir dir;
  make_run_files(dir.path);
  Child c = spawn_on_pty(pty, dir.path, [] {
    // Only the core handlers are installed here. So there is no CRITICAL message, the run files
    // stay, and the status is 130, which is 128 plus SIGINT's number 2.
    core::install_signal_handlers();
    return lg::reporter_main([] {
      say("waiting\n");
      wait_forever();
    });
  });
  pty.read_until("waiting\n", 5s);
  // The signal goes straight to the process rather than through the terminal.
  kill(c.pid, SIGINT);  // a signal sent to the process, not typed
  EXPECT_EQ(c.wait_status(), 130);
  std::string shown = pty.read_until("orvellan exiting\n", 3s);
  EXPECT_EQ(shown.find("CRITICAL"), std::string::npos) << shown;
  EXPECT_NE(shown.find("INFO: orvellan exiting\n"), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(dir.path / "clean093015042137.csv"));
}

// The handlers are called directly in this process, inside a temporary working folder. The
// previous folder is restored at 629.
TEST(CtrlC, HandlerCases) {
  driver_test::TempDir dir;
  auto cwd = fs::current_path();
  fs::current_path(dir.path);
  drv::globals().cleanfile = "clean1.csv";
  drv::globals().stubfile = "stub1.py";

  // Nothing written yet: nothing deleted, the message and -3.
  lg::reset_report_output();
  try {
    drv::ctrlchandler();
  } catch (const core::ExitRequest& e) {
    EXPECT_EQ(e.code, -3);
  }
  EXPECT_EQ(lg::get_critical_exit_code(), -3);
  EXPECT_EQ(lg::report_output()["messages"].as_list().back()["blurb"],
            core::Value("CTRL-C: aborting."));

  // A dangling link counts as absent and stays; a directory named like the
  // cleaned table makes the deletion fail before any message.
  fs::create_symlink("nowhere", "stub1.py");
  fs::create_directory("clean1.csv");
  lg::reset_report_output();
  // Removing the directory raises OSError before any message is recorded. So the message list
  // stays empty and the dangling stub link is left alone.
  EXPECT_THROW(drv::ctrlchandler(), core::OSError);
  EXPECT_TRUE(lg::report_output()["messages"].as_list().empty());
  EXPECT_TRUE(fs::is_symlink("stub1.py"));

  // The training interrupt deletes nothing.
  fs::remove("clean1.csv");
  std::ofstream("clean1.csv") << "x";
  lg::reset_report_output();
  // The training handler throws KeyboardInterrupt and keeps the cleaned table, yet it still
  // records -3 as the critical exit code.
  EXPECT_THROW(drv::ctrlchandler2(), core::KeyboardInterrupt);
  EXPECT_TRUE(fs::exists("clean1.csv"));
  EXPECT_EQ(lg::get_critical_exit_code(), -3);
  fs::current_path(cwd);
}
