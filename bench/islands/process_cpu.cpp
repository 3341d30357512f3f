/*
 * Reads `/proc/<pid>/stat` for every process into a map of parent pid and user-plus-system ticks,
 * then keeps one process tree by following parent links upward. `tree_cpu_over` takes two such
 * snapshots `seconds` apart and turns each process's tick difference into per cent of one core
 * over the measured wall time. `ticks_of` sums the ticks of descendants whose name has a given
 * prefix.
 */
#include "process_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zern::bench {

namespace {

struct ProcessTimes {
  pid_t pid = 0;
  std::string name;
  pid_t parent = 0;
  long long ticks = 0;  // user + system
};

// Every process on the machine with its parent and CPU time, from /proc/<pid>/stat.
std::map<pid_t, ProcessTimes> all_processes() {
  std::map<pid_t, ProcessTimes> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    // Non-numeric entries such as "self" give 0 and are skipped.
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name is in parentheses and may hold blanks; the fields after it are plain.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessTimes p;
    p.pid = pid;
    p.name = line.substr(open + 1, close - open - 1);
    // `close + 2` skips the ") " so that the first field is the state.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    // After the name: state (3), ppid (4), ..., utime (14), stime (15).
    if (fields.size() < 13) continue;
    p.parent = std::atoi(fields[1].c_str());
    p.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
    out[pid] = p;
  }
  ::closedir(proc);
  return out;
}

// True only for strict descendants, so `root` itself gives false; the walk also stops when an
// ancestor is missing from the snapshot.
bool below(const std::map<pid_t, ProcessTimes>& all, pid_t pid, pid_t root) {
  for (auto it = all.find(pid); it != all.end(); it = all.find(it->second.parent)) {
    if (it->second.parent == root) return true;
    // Parent 1 or 0 is the top of the chain, so the walk stops there.
    if (it->second.parent <= 1) return false;
  }
  return false;
}

// `root` and every process below it.
std::map<pid_t, ProcessTimes> tree_of(pid_t root) {
  auto all = all_processes();
  std::map<pid_t, ProcessTimes> tree;
  for (const auto& [pid, p] : all)
    if (pid == root || below(all, pid, root)) tree[pid] = p;
  return tree;
}

}  // namespace

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

TreeCpu tree_cpu_over(pid_t root, int seconds) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto before = tree_of(root);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = tree_of(root);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  TreeCpu out;
  for (const auto& [pid, p] : after) {
    const auto was = before.find(pid);
    const long long used = p.ticks - (was == before.end() ? 0 : was->second.ticks);
    // For example, 250 ticks at 100 ticks a second over 5 s of wall time gives 50 per cent.
    const double percent = 100.0 * static_cast<double>(used) / tick / wall;
    out.each[pid] = {p.name, percent};
    out.total += percent;
  }
  return out;
}

long long ticks_of(pid_t root, const std::string& name, int* count) {
  const auto all = all_processes();
  long long ticks = 0;
  int found = 0;
  for (const auto& [pid, p] : all) {
    // `rfind(name, 0) == 0` is a prefix test; `root` itself never counts.
    if (p.name.rfind(name, 0) == 0 && below(all, pid, root)) {
      ticks += p.ticks;
      ++found;
    }
  }
  if (count) *count = found;
  return ticks;
}

}  // namespace zern::bench
