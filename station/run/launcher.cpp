#include "station/run/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace station {
namespace {

constexpr const char* kResultVariable = "HOLLOWSTAVE_RESULT_FILE";
// "1": the worker flashes no package whose signed manifest it cannot read.
constexpr const char* kRequireSignedVariable = "HOLLOWSTAVE_REQUIRE_SIGNED";

bool IsVariable(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The station's environment with the worker's variables set: the result
// file's `path` and whether signed packages are required.
std::vector<std::string> WorkerEnvironment(const std::string& path, bool require_signed) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (IsVariable(*e, kResultVariable) || IsVariable(*e, kRequireSignedVariable)) continue;
    env.emplace_back(*e);
  }
  env.push_back(std::string(kResultVariable) + "=" + path);
  env.push_back(std::string(kRequireSignedVariable) + "=" + (require_signed ? "1" : "0"));
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before the fork: after it only calls
// that are safe in the child of a threaded process may run.
struct ChildPlan {
  const char* program;
  const char* dir;
  char* const* argv;
  char* const* envp;
  int output;  // becomes the worker's standard output and error
  std::span<const int> inherited;
  int report;  // the child writes its errno here when it cannot start
};

// Marks every descriptor from `first` up close-on-exec; the kernel does it
// in one call, older kernels one descriptor at a time.
void CloseOnExecFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long last = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// `fd` as descriptor `to` of the worker; a station started with a standard
// descriptor closed may hand out that very number.
bool MoveTo(int fd, int to) {
  return fd == to ? ::fcntl(fd, F_SETFD, 0) == 0 : ::dup2(fd, to) == to;
}

[[noreturn]] void Fail(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child: a process group of its own (a Ctrl-C at the station's
// terminal reaches the station only), default signal handling, and no
// descriptor of the station but those meant for the worker: the station's
// sockets (the dashboard's connections among them) must not live on in a
// worker. A worker outlives its station's output pipe and terminal: once
// begun, only its run's end or the station's kill may stop it, never a
// half-flashed terminal. So SIGPIPE (a write to the closed pipe then fails
// with EPIPE) and SIGHUP (sent to an orphaned worker that was stopped) are
// ignored, and stay so across exec.
[[noreturn]] void BecomeWorker(const ChildPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGCHLD}) ::sigaction(s, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (int s : {SIGPIPE, SIGHUP}) ::sigaction(s, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || !MoveTo(null, 0)) Fail(plan.report);
  if (!MoveTo(plan.output, 1) || !MoveTo(plan.output, 2)) Fail(plan.report);
  CloseOnExecFrom(3);
  for (const int fd : plan.inherited) {
    if (::fcntl(fd, F_SETFD, 0) != 0) Fail(plan.report);
  }
  if (::chdir(plan.dir) != 0) Fail(plan.report);
  ::execve(plan.program, plan.argv, plan.envp);
  Fail(plan.report);
}

// The child's errno when it could not start, 0 once it runs the worker.
int AwaitExec(int report) {
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == sizeof error ? error : 0;
}

}  // namespace

std::string WorkerArgument(const std::string& interface_path, const PackageSet& packages,
                           int port) {
  return "@" + interface_path + "," + std::to_string(packages.mode) + "," +
         std::to_string(packages.count) + "," + std::to_string(port);
}

std::optional<Launched> LaunchWorker(const std::string& dir, const std::string& argument,
                                     const std::string& result_path, std::string* error,
                                     std::span<const int> inherited, bool require_signed) {
  int out[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  std::vector<std::string> env_text = WorkerEnvironment(result_path, require_signed);
  const std::vector<char*> envp = Pointers(env_text);
  const std::string program = dir + "/" + kWorkerName;
  std::vector<std::string> arg_text = {program, argument};
  const std::vector<char*> argv = Pointers(arg_text);
  const ChildPlan plan{program.c_str(), dir.c_str(), argv.data(), envp.data(),
                       out[1],          inherited,   report[1]};

  const pid_t pid = ::fork();
  if (pid == 0) BecomeWorker(plan);
  const int fork_error = errno;
  ::close(out[1]);
  ::close(report[1]);
  const int child_error = pid > 0 ? AwaitExec(report[0]) : fork_error;
  ::close(report[0]);
  if (pid > 0 && child_error != 0) ::waitpid(pid, nullptr, 0);
  if (pid < 0 || child_error != 0) {
    ::close(out[0]);
    *error = program + ": " + std::strerror(child_error);
    return std::nullopt;
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  return Launched{pid, out[0]};
}

}  // namespace station
