#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

namespace platform::process {
namespace {

namespace stdfs = std::filesystem;

// Runs a /bin/sh script as a child and waits for it.
ExitStatus runShell(const std::string& script, const std::vector<std::string>& env = {},
                    const std::string& dir = "", bool stdin_null = false) {
  StartOptions opts;
  opts.program = "/bin/sh";
  opts.argv = {"sh", "-c", script};
  opts.env = env;
  opts.dir = dir;
  opts.stdin_null = stdin_null;
  auto child = Start(opts);
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (!child.ok()) return {};
  auto status = Wait(*child);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return status.ok() ? *status : ExitStatus{};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Start, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"exit 255", true, 255, 0},
      {"kill -9 $$", false, 0, 9},
      {"kill -TERM $$", false, 0, SIGTERM},
  };
  for (const Case& c : cases) {
    ExitStatus st = runShell(c.script);
    EXPECT_EQ(st.exited, c.exited) << c.script;
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
  }
}

// Network libraries commonly ignore SIGPIPE and threads may block signals; the child starts
// with neither.
TEST(Start, ChildGetsDefaultSignalHandling) {
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

  ExitStatus pipe_status = runShell("kill -PIPE $$; exit 0");
  ExitStatus term_status = runShell("kill -TERM $$; exit 0");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(pipe_status.signal, SIGPIPE);
  EXPECT_EQ(term_status.signal, SIGTERM);
}

TEST(Start, ArgumentVectorAsGiven) {
  ztest::TempDir tmp;
  std::string out = tmp.Path("args");
  StartOptions opts;
  opts.program = "/bin/sh";
  // The program name slot holds a text unrelated to the program file; the shell shows it only
  // through the process table.
#if defined(__linux__)
  const char* show_argv = "cat /proc/$$/cmdline > \"$1\"";
  const std::string want_argv = std::string("custom-name\0-c\0", 15);
#else
  const char* show_argv = "ps -o args= -p $$ > \"$1\"";
  const std::string want_argv = "custom-name -c ";
#endif
  opts.argv = {"custom-name",
               "-c",
               std::string(show_argv) + "; for a; do echo \"[$a]\"; done > \"$1.list\"",
               "sh",
               out,
               "two words",
               "",
               "-dir"};
  opts.env = {"PATH=/usr/bin:/bin"};
  auto child = Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto st = Wait(*child);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited && st->code == 0);
  EXPECT_EQ(ztest::ReadFileOrDie(out).substr(0, want_argv.size()), want_argv);
  EXPECT_EQ(lines(ztest::ReadFileOrDie(out + ".list")),
            (std::vector<std::string>{"[" + out + "]", "[two words]", "[]", "[-dir]"}));
}

TEST(Start, WorkingFolder) {
  ztest::TempDir tmp;
  stdfs::create_directory(tmp.Path("work"));
  std::string out = tmp.Path("pwd");
  ExitStatus st = runShell("pwd -P > " + out, {}, tmp.Path("work"));
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(ztest::ReadFileOrDie(out), tmp.Path("work") + "\n");

  // Without a folder the child shares the parent's.
  runShell("pwd -P > " + out);
  EXPECT_EQ(ztest::ReadFileOrDie(out), stdfs::current_path().string() + "\n");

  StartOptions opts;
  opts.program = "/bin/sh";
  opts.argv = {"sh", "-c", "exit 0"};
  opts.dir = tmp.Path("missing");
  auto child = Start(opts);
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().Is(fs::ErrNotExist));
  EXPECT_EQ(child.error().message(), "chdir " + opts.dir + ": No such file or directory");
}

TEST(Start, StandardInput) {
  ztest::TempDir tmp;
  std::string out = tmp.Path("in");
  ztest::PipedStdin stdin_pipe("from the parent\n");
  ExitStatus st = runShell("cat > " + out, {}, "", /*stdin_null=*/true);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(ztest::ReadFileOrDie(out), "") << "the child reads the null device";

  st = runShell("cat > " + out, {}, "", /*stdin_null=*/false);
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_EQ(ztest::ReadFileOrDie(out), "from the parent\n") << "the child shares the parent's";
}

TEST(Start, EnvironmentPassedExactly) {
  ASSERT_EQ(::setenv("ZELKA_PARENT_ONLY", "1", 1), 0);
  ztest::TempDir tmp;
  std::string out = tmp.Path("env");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "A=1", "B=two words",
                                  "EMPTY=", "ZELKA_LAUNCHER_UPDATED_FROM=0.1.2"};
  // The shell adds PWD of its own; everything else it hands on unchanged.
  ExitStatus st = runShell("exec env > " + out, env);
  ::unsetenv("ZELKA_PARENT_ONLY");
  EXPECT_TRUE(st.exited && st.code == 0);
  std::vector<std::string> got = lines(ztest::ReadFileOrDie(out));
  got.erase(std::remove_if(got.begin(), got.end(),
                           [](const std::string& l) { return l.rfind("PWD=", 0) == 0; }),
            got.end());
  std::sort(got.begin(), got.end());
  std::sort(env.begin(), env.end());
  EXPECT_EQ(got, env);
}

TEST(Start, FailuresAreReportedByStart) {
  ztest::TempDir tmp;
  std::string missing = tmp.Path("missing");
  std::string plain = tmp.Write("plain", "#!/bin/sh\nexit 0\n");  // no execute bit
  std::string folder = tmp.path();
  struct Case {
    std::string program;
    std::string want;
    bool not_exist;
  } cases[] = {
      {missing, "fork/exec " + missing + ": No such file or directory", true},
      {plain, "fork/exec " + plain + ": Permission denied", false},
      {folder, "fork/exec " + folder + ": Permission denied", false},
  };
  for (const Case& c : cases) {
    for (bool with_dir : {false, true}) {
      StartOptions opts;
      opts.program = c.program;
      opts.argv = {c.program};
      opts.stdin_null = true;
      if (with_dir) opts.dir = tmp.path();
      auto child = Start(opts);
      ASSERT_FALSE(child.ok()) << c.program << " started, pid " << child->pid;
      EXPECT_EQ(child.error().message(), c.want) << "with_dir " << with_dir;
      EXPECT_EQ(child.error().Is(fs::ErrNotExist), c.not_exist) << c.program;
    }
  }
}

TEST(Start, RefusesTextsWithANulByte) {
  const std::string sh = "/bin/sh";
  StartOptions base;
  base.program = sh;
  base.argv = {sh, "-c", "exit 0"};
  base.stdin_null = true;
  StartOptions in_arg = base, in_env = base, in_program = base;
  in_arg.argv.push_back(std::string("a\0b", 3));
  in_env.env = {std::string("X=1\0Y=2", 7)};
  in_program.program = std::string("/bin/sh\0x", 9);
  for (const StartOptions* o : {&in_arg, &in_env, &in_program}) {
    auto child = Start(*o);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().message().find(": Invalid argument"), std::string::npos)
        << child.error().message();
  }
}

TEST(Start, ProgramIsNotSearchedInPath) {
  StartOptions opts;
  opts.program = "sh";
  opts.argv = {"sh", "-c", "exit 0"};
  opts.env = {"PATH=/usr/bin:/bin"};
  ASSERT_EQ(stdfs::exists("sh"), false);
  auto child = Start(opts);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "fork/exec sh: No such file or directory");
}

// A child keeps its standard streams and, when given a note, the note's write end at kNoteFd;
// nothing else of the parent's, not even a descriptor left open across exec. What it writes to
// the note is what the parent reads, and a child that writes nothing leaves nothing.
TEST(Note, TheChildWritesAndTheParentReads) {
  // A descriptor without close-on-exec, at a number the shell can name.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  int leaked = ::fcntl(leak, F_DUPFD, 5);
  ::close(leak);
  ASSERT_GE(leaked, 5);
  ASSERT_LE(leaked, 9);
  ztest::TempDir tmp;
  const std::string open_fds = tmp.Path("open");
  struct Case {
    bool note;
    std::string script;
    std::string want_open;
    std::string want_read;
  } cases[] = {
      {true, "(printf c >&3) 2>/dev/null", "3\n", "c"},
      {true, ":", "3\n", ""},
      {false, "(printf c >&3) 2>/dev/null", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + (c.note ? " with a note" : " without"));
    base::Result<Note> note = Note::Open();
    ASSERT_TRUE(note.ok()) << note.error().message();
    StartOptions opts;
    opts.program = "/bin/sh";
    opts.argv = {"sh", "-c",
                 c.script +
                     "; for fd in 3 4 5 6 7 8 9; do (: >&$fd) 2>/dev/null && echo $fd || :; " +
                     "done > '" + open_fds + "'"};
    opts.stdin_null = true;
    if (c.note) opts.note = &*note;
    auto child = Start(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto st = Wait(*child);
    ASSERT_TRUE(st.ok() && st->exited && st->code == 0) << st->code;
    EXPECT_EQ(ztest::ReadFileOrDie(open_fds), c.want_open) << "the descriptors the child had";
    EXPECT_EQ(note->Read(), c.want_read);
  }
  ::close(leaked);
}

TEST(Note, WriterTakesOnlyAWritablePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ztest::TempDir tmp;
  int file = ::open(tmp.Path("file").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  int closed = ::dup(file);
  ::close(closed);
  EXPECT_FALSE(NoteWriter::Adopt(fds[0]).has_value()) << "the read end";
  EXPECT_FALSE(NoteWriter::Adopt(file).has_value()) << "a file";
  EXPECT_FALSE(NoteWriter::Adopt(closed).has_value()) << "a closed descriptor";
  EXPECT_FALSE(NoteWriter::Adopt(-1).has_value());
  EXPECT_EQ(::fcntl(file, F_GETFD), 0) << "a descriptor not taken is left as it was";
  ::close(file);

  std::optional<NoteWriter> writer = NoteWriter::Adopt(fds[1]);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a child would hold it";
  EXPECT_TRUE(writer->Write('c'));
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'c');

  // A parent that has gone: the write fails, and the process does not end by SIGPIPE.
  ::close(fds[0]);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::_exit(writer->Write('c') ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Wait, ErrorsForNoChild) {
  EXPECT_FALSE(Wait(Child{}).ok());
  auto child = Start({"/bin/sh", {"sh", "-c", "exit 0"}, {}, "", true});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(Wait(*child).ok());
  auto again = Wait(*child);
  ASSERT_FALSE(again.ok()) << "a child is reaped once";
  EXPECT_EQ(again.error().message(), "wait: No child processes");
}

TEST(KeepFromChildren, ADescriptorOpenedElsewhereIsClosedOnExec) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // kept across exec, as a socket the HTTP library opens
  // Whether a program executed by a plain fork and exec (no Start, which keeps only the
  // standard streams anyway) finds fds[1] open.
  const std::string script = "test -e /dev/fd/" + std::to_string(fds[1]);
  auto inherited = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(inherited()) << "the test shows nothing";
  ASSERT_TRUE(KeepFromChildren(fds[1]).ok());
  EXPECT_FALSE(inherited());
  EXPECT_TRUE(KeepFromChildren(fds[1]).ok()) << "once more changes nothing";
  ::close(fds[0]);
  ::close(fds[1]);
  base::Error err = KeepFromChildren(-1);
  EXPECT_EQ(err.message(), "fcntl: Bad file descriptor");
}

TEST(Environ, CurrentEnvironment) {
  ASSERT_EQ(::setenv("ZELKA_PROCESS_TEST", "a=b c", 1), 0);
  std::vector<std::string> env = Environ();
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZELKA_PROCESS_TEST=a=b c"), 1);
  EXPECT_EQ(Getenv("ZELKA_PROCESS_TEST"), "a=b c");
  ::unsetenv("ZELKA_PROCESS_TEST");
  EXPECT_EQ(Getenv("ZELKA_PROCESS_TEST"), "");
  env = Environ();
  EXPECT_EQ(
      std::find_if(env.begin(), env.end(),
                   [](const std::string& e) { return e.rfind("ZELKA_PROCESS_TEST=", 0) == 0; }),
      env.end());
}

TEST(Executable, RawPathAndStartupFolder) {
  auto exe = RawExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  ASSERT_FALSE(exe->empty());
#if defined(__linux__)
  EXPECT_EQ((*exe)[0], '/');
  EXPECT_TRUE(stdfs::equivalent(*exe, "/proc/self/exe"));
#endif
  auto info = fs::Stat(*exe);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->IsRegular());

  auto wd = StartupWorkingDir();
  ASSERT_TRUE(wd.ok()) << wd.error().message();
  EXPECT_EQ(*wd, stdfs::current_path().string());
  // Later changes of the working folder do not move it.
  ztest::TempDir tmp;
  std::string before = stdfs::current_path().string();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto after = StartupWorkingDir();
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(*after, before);
}

// Exit in a forked copy of the test: what the copy wrote through stdio must reach the pipe.
TEST(Exit, FlushesAndReportsStatus) {
  for (int status : {0, 7, -1}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::dup2(fds[1], STDOUT_FILENO);
      std::printf("buffered line");
      Exit(status);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), status & 0xff);
    EXPECT_EQ(got, "buffered line") << "status " << status;
  }
}

}  // namespace
}  // namespace platform::process
