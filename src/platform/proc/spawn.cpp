/*
 * Starts children: spawn() checks the arguments, directory and environment, builds the child's
 * environment and, when the caller sets PATH, resolves the program in it. It then sets up
 * posix_spawn file actions for the three standard streams and attributes for a process group of
 * its own with a clean signal state. The child is started through start_leader, watched through a
 * pidfd, and the parent's pipe ends move into the shared state. Fd and SpawnObject close or
 * destroy what they own on every early throw.
 */
#include <fcntl.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/proc/state.hpp"

extern char** environ;

namespace proc {
namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Move assignment swaps, so the descriptor this object held is closed when `other` is destroyed,
  // not here.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Hands the descriptor over, so the destructor no longer closes it; used when a pipe end passes
  // into the shared state.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

std::string errno_text(int code) { return std::strerror(code); }

PipeEnds make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 file action gives it only the copy on its
  // own standard stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int code = errno;
    throw Error("cannot create a pipe: " + errno_text(code));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

void check_no_nul(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument(what + " contains a NUL byte");
  }
}

// The child's environment as "NAME=value" entries.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> entries;
  if (options.inherit_env) {
    // Inherited entries whose name `env` also sets are left out, so the caller's value replaces
    // them instead of appearing twice.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (options.env.count(name) == 0) {
        entries.emplace_back(entry);
      }
    }
  }
  // A name that is empty or holds '=' could not be split from its value in "NAME=value", so it is
  // refused.
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("invalid environment variable name '" + name + "'");
    }
    check_no_nul(name, "an environment variable name");
    check_no_nul(value, "the value of environment variable " + name);
    entries.push_back(name + "=" + value);
  }
  return entries;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks `program` up in `path` (a PATH value) as execvp would. Throws SpawnError.
std::string find_in_path(const std::string& program, const std::string& path) {
  // ENOENT unless some candidate exists but is not an executable regular file; then EACCES. For
  // "ls" and path "/bin::/usr/bin", the candidates are /bin/ls, ./ls and /usr/bin/ls: an empty
  // entry means the current directory.
  int code = ENOENT;
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (::access(candidate.c_str(), F_OK) == 0) {
      code = EACCES;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  throw SpawnError("cannot run '" + program + "': " + errno_text(code), code);
}

// When the working directory cannot be stat'ed or is not a directory, the message names it with
// that error instead of `code`.
std::string spawn_failure(const std::string& program, const std::string& cwd, int code) {
  if (!cwd.empty()) {
    struct stat st{};
    if (::stat(cwd.c_str(), &st) != 0) {
      return "cannot run '" + program + "': working directory '" + cwd + "': " + errno_text(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return "cannot run '" + program + "': working directory '" + cwd + "': " + errno_text(ENOTDIR);
    }
  }
  return "cannot run '" + program + "': " + errno_text(code);
}

// A posix_spawn attribute or file-action object, destroyed on scope exit.
template <class T, int (*INIT)(T*), int (*DESTROY)(T*)>
class SpawnObject {
 public:
  SpawnObject() { INIT(&obj_); }
  ~SpawnObject() { DESTROY(&obj_); }
  // Not copyable: a copy would destroy the same posix_spawn object twice.
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &obj_; }

 private:
  T obj_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// The posix_spawn functions return the error number instead of setting errno, so `rc` itself is
// turned into text.
void check(int rc, const char* what) {
  if (rc != 0) {
    throw Error(std::string(what) + ": " + errno_text(rc));
  }
}

}  // namespace

// Zero or more is an exit code; a negative value is a signal: -15 gives signal_of 15 and no exit
// code.
std::optional<int> exit_code_of(int returncode) {
  return returncode >= 0 ? std::optional<int>(returncode) : std::nullopt;
}

std::optional<int> signal_of(int returncode) { return returncode < 0 ? std::optional<int>(-returncode) : std::nullopt; }

Process spawn(std::vector<std::string> argv, Options options) {
  // Every check throws before any descriptor is made or any process-wide setting changes.
  if (argv.empty()) {
    throw std::invalid_argument("no program to run");
  }
  for (const auto& arg : argv) {
    check_no_nul(arg, "an argument");
  }
  check_no_nul(options.cwd, "the working directory");
  std::vector<std::string> env = child_environment(options);
  const std::string& program = argv[0];

  // Look the program up in the child's PATH when the caller sets one.
  std::string resolved;
  // posix_spawnp searches the PATH of this process, not the child's envp, so a PATH set in `env`
  // is resolved here and the found path is passed to posix_spawn.
  auto path = options.env.find("PATH");
  if (path != options.env.end() && program.find('/') == std::string::npos) {
    resolved = find_in_path(program, path->second);
  }

  // Runs before the first child starts, so SIGPIPE is ignored and this process is a subreaper
  // before any child can exit or leave orphans.
  prepare_for_children();
  auto executor = aio::Loop::current().executor();

  FileActions actions;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  PipeEnds pipes[3];
  // For stdin the child gets the read end, for stdout and stderr the write end. INHERIT adds no
  // action, so the child keeps this process's descriptor.
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::PIPE:
        pipes[fd] = make_pipe();
        // dup2 clears close-on-exec on the child's copy only.
        check(::posix_spawn_file_actions_adddup2(actions.get(), fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get(),
                                                 fd),
              "posix_spawn_file_actions_adddup2");
        break;
      case Stdio::DEVNULL:
        check(::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
        break;
      case Stdio::INHERIT:
        break;
    }
  }
  if (!options.cwd.empty()) {
    check(::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str()),
          "posix_spawn_file_actions_addchdir_np");
  }
  // File actions run in the order added, so this closes every descriptor from 3 up only after the
  // dup2s have placed the pipes on 0 to 2.
  check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "posix_spawn_file_actions_addclosefrom_np");

  Attributes attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Process group 0 means a group whose id is the child's pid. The empty mask and the full default
  // set mean nothing this process blocks or ignores, SIGPIPE included, carries over.
  check(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");
  check(::posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup");
  check(::posix_spawnattr_setsigmask(attr.get(), &none), "posix_spawnattr_setsigmask");
  check(::posix_spawnattr_setsigdefault(attr.get(), &all), "posix_spawnattr_setsigdefault");

  // `argv` and `env` outlive the spawn, so these char* views stay valid; both lists end with the
  // null pointer posix_spawn needs.
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  auto st = std::make_shared<Process::State>();
  st->program = program;
  st->line_limit = options.line_limit;
  int rc = 0;
  // start_leader runs the spawn under its lock and records the child as a leader only for a
  // positive pid; `rc` is captured so the error number survives the lambda.
  pid_t pid = start_leader([&] {
    pid_t child = -1;
    rc = resolved.empty()
             ? ::posix_spawnp(&child, program.c_str(), actions.get(), attr.get(), args.data(), envp.data())
             : ::posix_spawn(&child, resolved.c_str(), actions.get(), attr.get(), args.data(), envp.data());
    return rc == 0 ? child : -1;
  });
  if (rc != 0) {
    throw SpawnError(spawn_failure(program, options.cwd, rc), rc);
  }
  st->pid = pid;  // from here on, the state's destructor kills and reaps the child

  // A throw here still ends the child, since `st` owns it from the line above.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int code = errno;
    throw Error("cannot watch '" + program + "': " + errno_text(code));
  }
  st->exit_watch.emplace(executor, pidfd);
  // Only the parent's ends move into the state; the child's ends and unused pipes are closed by
  // their Fd owners when spawn returns.
  if (modes[0] == Stdio::PIPE) {
    st->in.emplace(executor, pipes[0].write.release());
  }
  if (modes[1] == Stdio::PIPE) {
    st->out.pipe.emplace(executor, pipes[1].read.release());
  }
  if (modes[2] == Stdio::PIPE) {
    st->err.pipe.emplace(executor, pipes[2].read.release());
  }
  return Process(std::move(st));
}

Process spawn_shell(std::string command, Options options) {
  std::vector<std::string> argv = {"/bin/sh", "-c", std::move(command)};
  return spawn(std::move(argv), std::move(options));
}

}  // namespace proc
