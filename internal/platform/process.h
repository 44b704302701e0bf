// The process and its children: the executable path and working folder handed to the process
// at start, the environment, starting a child with an explicit program, argument vector,
// environment, working folder and standard streams, waiting for it, a note the child sends back
// while it runs, and exiting.
//
// Children are started directly (no shell, no search of PATH).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::process {

// The executable path as the operating system hands it to the process (macOS:
// _NSGetExecutablePath, Linux: /proc/self/exe), unresolved. Empty when there is none.
base::Result<std::string> RawExecutablePath();

// The working folder as it was when the process started, or the error of determining it.
base::Result<std::string> StartupWorkingDir();

// The current environment as "NAME=value" entries, in order.
std::vector<std::string> Environ();

// The process's own id.
int Pid();

// The value of an environment variable; empty when unset.
std::string Getenv(const char* name);

// Removes an environment variable from the process's environment. Not safe while other threads
// may read the environment: meant for the start of the program.
void Unsetenv(const char* name);

// The descriptor at which a child started with a Note finds the note's write end.
inline constexpr int kNoteFd = 3;

// A pipe over which a child tells its parent something while it runs, a byte for each thing:
// the parent opens it, starts the child with it (StartOptions::note), and reads what came once
// the child has ended. The child finds the write end at kNoteFd and writes through NoteWriter.
// The parent's own ends are close-on-exec, so no other child holds them, and the parent's write
// end is closed by the start: from then on only the child holds it, so what a Note holds once
// its child has ended is what that child wrote.
class Note {
 public:
  // "pipe: <reason>".
  static base::Result<Note> Open();

  Note(Note&& other) noexcept;
  Note& operator=(Note&& other) = delete;
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;
  ~Note();

  // What was written so far, without waiting: meant for after the child has ended. At most
  // 4096 bytes.
  std::string Read();

 private:
  friend struct NoteAccess;  // process_internal.h: the start of a child
  Note(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The child's side of a Note.
class NoteWriter {
 public:
  // The descriptor fd as a note's write end, when it is an open pipe this process may write:
  // it is made close-on-exec (no program this process starts holds it) and non-blocking. None
  // for anything else (closed, a file, a terminal, a read end), which is left as it is.
  static std::optional<NoteWriter> Adopt(int fd);

  NoteWriter(NoteWriter&& other) noexcept;
  NoteWriter& operator=(NoteWriter&& other) noexcept;
  NoteWriter(const NoteWriter&) = delete;
  NoteWriter& operator=(const NoteWriter&) = delete;
  ~NoteWriter();

  // Writes one byte. False when it could not be written: the parent has gone (without the
  // signal a write to a pipe nobody reads would raise), or the pipe is full.
  bool Write(char c);

 private:
  explicit NoteWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct StartOptions {
  std::string program;            // used as it is
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries
  std::string dir;                // working folder; empty keeps the current one
  bool stdin_null = false;        // standard input from /dev/null instead of the parent's
  // Not null: the child also gets the note's write end, at kNoteFd. Start closes the parent's
  // copy of it, started or not, so each note serves one child.
  Note* note = nullptr;
};

struct Child {
  pid_t pid = -1;
};

// Starts the child. A failure to start it, the exec failing included, is returned here:
// "fork/exec <program>: <strerror>", or "chdir <dir>: <strerror>" when dir cannot be reached.
// The child shares the parent's process group and its standard output and error; it starts
// with no blocked signals and SIGPIPE at its default action, and holds no other descriptor of
// the parent's than its standard streams (and a note's write end, when given).
base::Result<Child> Start(const StartOptions& options);

struct ExitStatus {
  bool exited = false;  // ended by exit(): code holds its status
  int code = 0;
  int signal = 0;  // ended by this signal
};

// Waits for the child to end.
base::Result<ExitStatus> Wait(Child child);

// What a child run by Capture did.
struct Captured {
  ExitStatus status;
  bool timed_out = false;  // still running at the time limit: killed with SIGKILL
  std::string out;         // standard output, at most max_bytes of it
  std::string err;         // standard error, at most max_bytes of it
  bool out_cut = false;    // the child wrote more to standard output than out holds
  bool err_cut = false;
};

// Starts the child as Start does, but with standard output and error going into pipes that are
// read while it runs, and waits for it. A child still running after limit is killed with
// SIGKILL (only the child, not what it started). Output past max_bytes of each stream is read
// and dropped, so a talkative child never blocks. The collection ends with the child: output of
// processes it left running is not waited for. A failure to start it is returned as by Start.
base::Result<Captured> Capture(const StartOptions& options, std::chrono::milliseconds limit,
                               size_t max_bytes);

// Keeps fd, a descriptor opened outside this package (such as a socket the HTTP library opens),
// from every program the process starts: it is closed on exec, as the package's own descriptors
// are. The error is "fcntl: <strerror>".
base::Error KeepFromChildren(int fd);

// Ends the process with status (-1 is seen as 255). Output buffered in the standard streams is
// flushed first; static destructors run as with std::exit.
[[noreturn]] void Exit(int status);

}  // namespace platform::process
