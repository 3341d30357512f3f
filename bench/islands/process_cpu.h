#pragma once

// The CPU time of a process and of every process below it, read from /proc: the launcher's
// web and network processes count with the launcher.

#include <sys/types.h>

#include <map>
#include <string>

namespace zern::bench {

struct ProcessCpu {
  std::string name;
  double percent = 0;  // of one core
};

struct TreeCpu {
  double total = 0;
  std::map<pid_t, ProcessCpu> each;
};

// The CPU use of `root` and all its descendants over `seconds`, in per cent of one core. A
// process that starts meanwhile counts from zero; one that ends meanwhile is not seen.
TreeCpu tree_cpu_over(pid_t root, int seconds);

// The CPU ticks of the processes below `root` whose name starts with `name`.
long long ticks_of(pid_t root, const std::string& name, int* count = nullptr);

// The machine's load over the last minute, as /proc/loadavg tells it.
std::string load_average();

}  // namespace zern::bench
