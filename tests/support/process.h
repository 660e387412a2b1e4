// Running programs from tests: the built lumenbox and the real tools that
// make fixtures or act as outside clients (sqlite3, ffmpeg, curl, python3...).
//
// A program runs without a shell, with standard input from /dev/null (or the
// given bytes), and its standard output and error in unnamed temporary files,
// so a test can read them while it runs and nothing is left behind. The
// built program always gets "-log <path>": runLumenbox and startLumenbox
// take the debug log's path first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::testing {

struct processOptions {
  // Changes to the environment the program inherits: "NAME=value" sets a
  // variable, "NAME" alone removes it.
  std::vector<std::string> env;
  // The working folder (empty: the test's own).
  std::string cwd;
  // Bytes on standard input (empty: /dev/null).
  std::string input;
  // Standard input is instead an empty pipe held open until the program is
  // stopped, for a program that ends when its input ends.
  bool holdInputOpen = false;
};

struct processResult {
  // The exit status, 128 + the signal that ended it, or -1 when the program
  // could not be started.
  int status = -1;
  std::string out, err;
};

// A program running in the background. The destructor kills it (SIGKILL)
// and reaps it when the test did not wait for it.
class childProcess {
 public:
  childProcess(std::vector<std::string> argv, processOptions options = {});
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // What it wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds `text`; false when the time
  // ran out or the program ended without writing it.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;
  bool waitForError(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until `pred` holds for all of standard output written so far,
  // looking again at each write; false as for waitForOutput.
  bool waitForOutputWhere(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds timeout) const;
  // Waits for the end, killing the program when it outlives `timeout`.
  processResult wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // True while it has not ended (reaps it when it has).
  bool running();

 private:
  bool waitForText(int fd, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout) const;
  bool ended() const;

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int holdInFd_ = -1;  // the write end of a held-open standard input
  bool reaped_ = false;
  int status_ = -1;
};

// Runs a program to its end (killed after `timeout`).
processResult runProcess(std::vector<std::string> argv, processOptions options = {},
                         std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The built program with "-log <log>" before `args`.
std::vector<std::string> lumenboxCommand(const std::string& log, std::vector<std::string> args);
processResult runLumenbox(const std::string& log, std::vector<std::string> args, processOptions options = {},
                          std::chrono::milliseconds timeout = std::chrono::minutes(2));

// This test binary again, running only the tests that the gtest `filter`
// selects: a fresh process for a test that needs one (a second launch, a
// holder of a lock). A bare fork of a test process that has threads could
// not safely run the test's code in the child: a lock another thread held at
// the fork (malloc's, for one) stays held there for good.
std::vector<std::string> selfTestCommand(const std::string& filter);

// A file's whole contents ("" when it cannot be read).
std::string readWholeFile(const std::string& path);

}  // namespace lumen::testing
