// The processes a child leaves behind: its descendants, including those that
// left its process group or session, and the orphans this process adopts as
// their subreaper.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/proc/state.hpp"

namespace proc {
namespace {

// A process as /proc/<pid>/stat shows it.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  bool zombie = false;
  unsigned long long start = 0;  // clock ticks after boot
};

// Children started by spawn() and not reaped yet, with their start times. The
// orphan reaper leaves them alone: their exit is watched through their pidfd.
struct Leader {
  pid_t pid;
  unsigned long long start;
};

std::mutex& leaders_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Leader>& leaders() {
  static std::vector<Leader> list;
  return list;
}

bool is_leader(pid_t pid) {
  const auto& list = leaders();
  return std::any_of(list.begin(), list.end(), [pid](const Leader& l) { return l.pid == pid; });
}

std::optional<ProcInfo> read_stat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return std::nullopt;
  }
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') {
    return std::nullopt;
  }
  p += 2;
  ProcInfo info;
  info.pid = pid;
  info.zombie = *p == 'Z' || *p == 'X';
  // Fields from the state on: state ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime.
  char* field = p;
  for (int i = 0; i < 20 && field != nullptr; ++i) {
    if (i == 1) {
      info.ppid = static_cast<pid_t>(std::strtol(field, nullptr, 10));
    } else if (i == 2) {
      info.pgid = static_cast<pid_t>(std::strtol(field, nullptr, 10));
    } else if (i == 19) {
      info.start = std::strtoull(field, nullptr, 10);
    }
    field = std::strchr(field, ' ');
    if (field != nullptr) {
      ++field;
    }
  }
  return info;
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') {
      if (auto info = read_stat(static_cast<pid_t>(pid))) {
        out.push_back(*info);
      }
    }
  }
  ::closedir(dir);
  return out;
}

// The live child an orphan this process adopted came from. An orphan still in
// a child's process group is that child's. One that left it (setsid, setpgrp)
// carries no trace of its origin: it is taken for the child started last before
// it, so a child that times out never takes the orphans of one started earlier.
pid_t origin_of(const ProcInfo& orphan) {
  const Leader* best = nullptr;
  for (const auto& l : leaders()) {
    if (orphan.pgid == l.pid) {
      return l.pid;
    }
    if (l.start <= orphan.start && (best == nullptr || l.start >= best->start)) {
      best = &l;
    }
  }
  return best == nullptr ? 0 : best->pid;
}

// The live processes of the tree of `leader`: its process group, its
// descendants, and the orphans adopted from it with their descendants.
std::vector<ProcInfo> tree_of(pid_t leader) {
  const pid_t self = ::getpid();
  std::vector<ProcInfo> procs = all_processes();
  std::unordered_map<pid_t, std::vector<std::size_t>> children;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const ProcInfo& p = procs[i];
    children[p.ppid].push_back(i);
    bool adopted = p.ppid == self && !is_leader(p.pid) && origin_of(p) == leader;
    if (p.pid == leader || p.pgid == leader || adopted) {
      queue.push_back(i);
    }
  }
  std::vector<bool> seen(procs.size(), false);
  std::vector<ProcInfo> members;
  while (!queue.empty()) {
    std::size_t i = queue.front();
    queue.pop_front();
    if (seen[i] || procs[i].pid == self) {
      continue;
    }
    seen[i] = true;
    if (!procs[i].zombie) {
      members.push_back(procs[i]);
    }
    for (std::size_t c : children[procs[i].pid]) {
      queue.push_back(c);
    }
  }
  return members;
}

void reap_pid(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
}

// Reaps the exited children of this process that are not leaders. The lock is held.
void reap_orphans_locked() {
  // Usually no child has exited, or the first one that has is an orphan.
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == EINTR) {
      continue;
    }
    if (rc != 0 || info.si_pid == 0) {
      return;
    }
    if (is_leader(info.si_pid)) {
      break;
    }
    reap_pid(info.si_pid);
  }
  // An exited leader hides the rest from waitid: look them up.
  const pid_t self = ::getpid();
  for (const auto& p : all_processes()) {
    if (p.ppid == self && p.zombie && !is_leader(p.pid)) {
      reap_pid(p.pid);
    }
  }
}

// Signals a process found in a listing. Through a pidfd, opened and then
// checked against the listed start time, a pid recycled since the listing is
// never hit; where the kernel has no pidfds, by pid.
void signal_member(const ProcInfo& member, int sig) {
  int fd = ::pidfd_open(member.pid, 0);
  if (fd < 0) {
    if (errno == ENOSYS) {
      ::kill(member.pid, sig);
    }
    return;
  }
  auto now = read_stat(member.pid);
  if (now && now->start == member.start) {
    ::pidfd_send_signal(fd, sig, nullptr, 0);
  }
  ::close(fd);
}

}  // namespace

void prepare_for_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  });
}

pid_t start_leader(const std::function<pid_t()>& start) {
  std::lock_guard lock(leaders_mutex());
  reap_orphans_locked();
  pid_t pid = start();
  if (pid > 0) {
    auto info = read_stat(pid);
    leaders().push_back({pid, info ? info->start : 0});
  }
  return pid;
}

void leader_reaped(pid_t pid) {
  std::lock_guard lock(leaders_mutex());
  auto& list = leaders();
  list.erase(std::remove_if(list.begin(), list.end(), [pid](const Leader& l) { return l.pid == pid; }), list.end());
  reap_orphans_locked();
}

bool signal_tree(const Process::State& st, int sig) {
  if (st.reaped || st.pid <= 0) {
    return false;
  }
  std::lock_guard lock(leaders_mutex());
  // The leader is unreaped, so its group id still belongs to this group.
  ::kill(-st.pid, sig);
  std::vector<ProcInfo> members = tree_of(st.pid);
  for (const ProcInfo& member : members) {
    signal_member(member, sig);
  }
  return !members.empty();
}

void kill_tree(const Process::State& st) {
  // A process killed while it forks leaves no child; one forked after the
  // listing is found by the next pass. Bounded for processes stuck in the kernel.
  for (int pass = 0; pass < 100 && signal_tree(st, SIGKILL); ++pass) {
    ::usleep(2000);
  }
  std::lock_guard lock(leaders_mutex());
  reap_orphans_locked();
}

}  // namespace proc
