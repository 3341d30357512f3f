// report_archive_bench: what building the Full report archive costs compared with `zip -6` of
// the same files, and how much memory one report takes whatever the size of the game's logs.
//
//   report_archive_bench [--mib N] [--rounds N] [--sparse-mib N]
//
// It writes N MiB (default 200) of game-log-like text into a synthetic instance folder and
// data folder (latest.log, debug.log, a crash report, the launcher output and log tail), then
// times build_report_archive at level Full and `zip -6 -q -X` over the same five files, best of
// the rounds, and prints both times, both sizes and the time ratio (ours / zip; lower is better).
//
// Then it makes latest.log and debug.log sparse files of --sparse-mib MiB each (default 1536:
// no disk is used) and runs, in a fresh process of this program, one whole feedback report over
// them (every level it needs, the archive read back, an upload to a closed port on 127.0.0.1,
// which fails once the archive is ready) followed by the two other levels, and prints that
// process's peak resident memory beside the peak of the same program started doing nothing.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "feedback/feedback_report.h"
#include "feedback/report_archive.h"
#include "net/api_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Log lines with the variety of a modded game's output: timestamps, threads, levels, class
// names, numbers; compressible like the real thing, not a repeated block.
std::string log_text(size_t bytes, uint32_t seed) {
  static const char* const kThreads[] = {"Server thread", "Render thread", "Worker-Main-3",
                                         "modloading-worker-0", "Netty Client IO #1"};
  static const char* const kLevels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  static const char* const kSources[] = {
      "net.minecraftforge.fml.loading.FMLLoader", "net.minecraft.client.Minecraft",
      "com.example.tfg.TerraFirmaGreg",           "mezz.jei.core.util.LoggedTimer",
      "net.minecraft.server.level.ChunkMap",      "dev.latvian.mods.kubejs.KubeJS"};
  static const char* const kWords[] = {"loaded",   "chunk",    "recipe", "texture", "registry",
                                       "missing",  "model",    "entity", "block",   "tick",
                                       "skipping", "resource", "pack",   "sound",   "event"};
  std::string out;
  out.reserve(bytes + 256);
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  uint64_t millis = 0;
  while (out.size() < bytes) {
    millis += next() % 40;
    out += fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}/{}] [{}]: ", (millis / 3600000) % 24,
                       (millis / 60000) % 60, (millis / 1000) % 60, millis % 1000,
                       kThreads[next() % 5], kLevels[next() % 4], kSources[next() % 6]);
    const int words = 3 + next() % 9;
    for (int i = 0; i < words; ++i) {
      out += kWords[next() % 15];
      out += (next() % 4 == 0) ? fmt::format(" {} ", next() % 100000) : " ";
    }
    out += fmt::format("id={:08x}\n", next());
  }
  out.resize(bytes);
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run_zip(const fs::path& archive, const std::vector<fs::path>& files) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> args = {"zip", "-6", "-q", "-X", "-j", archive.string()};
    for (const auto& f : files) args.push_back(f.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("zip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A port on 127.0.0.1 nothing listens on, for as long as the returned socket stays open.
int closed_port(int& socket_fd) {
  socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_fd < 0 || ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  return ntohs(address.sin_port);
}

// Runs this program again with `args`; its peak resident memory in KiB, or -1 when it failed.
long peak_kib_of(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

// The measured process: one report over the instance, then the two levels it did not need.
int report_child(const fs::path& root, int port) {
  zern::FeedbackReport report;
  report.data_directory = root / "data";
  report.instance_folder = root / "instance";
  report.message = "bench";
  report.api = zern::build_http_client(fmt::format("https://127.0.0.1:{}", port));
  report.bearer = []() -> zern::Result<std::string> { return std::string("bench-token"); };
  const auto start = Clock::now();
  auto sent = zern::send_feedback_report(report);
  const double report_seconds = seconds_since(start);
  if (sent || sent.error().kind() != zern::ErrorKind::Net) {
    std::fprintf(stderr, "the report should fail at the upload: %s\n",
                 sent ? "it was sent" : sent.error().display().c_str());
    return 1;
  }
  for (auto mode : {zern::ReportArchiveMode::WithoutDebugLog, zern::ReportArchiveMode::Capped}) {
    auto built =
        zern::build_report_archive(report.data_directory, report.instance_folder, "", "", mode);
    if (!built) {
      std::fprintf(stderr, "build_report_archive: %s\n", built.error().display().c_str());
      return 1;
    }
  }
  std::printf("one report: %.1f s\n", report_seconds);
  std::fflush(stdout);
  return 0;
}

int sparse_memory(size_t sparse_mib) {
  char pattern[] = "/tmp/zern-archive-sparse-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  for (const char* name : {"latest.log", "debug.log"}) {
    const fs::path path = root / "instance" / "logs" / name;
    write(path, "");
    fs::resize_file(path, static_cast<uintmax_t>(sparse_mib) << 20);
  }
  int socket_fd = -1;
  const int port = closed_port(socket_fd);
  const long idle = peak_kib_of({"--idle"});
  const long report =
      port < 0 ? -1 : peak_kib_of({"--report-child", root.string(), std::to_string(port)});
  ::close(socket_fd);
  fs::remove_all(root);
  if (idle < 0 || report < 0) {
    std::fprintf(stderr, "the measured process failed\n");
    return 1;
  }
  std::printf(
      "two sparse logs of %zu MiB: peak RSS %.1f MiB (the program doing nothing: %.1f "
      "MiB; the report's own: %.1f MiB)\n",
      sparse_mib, report / 1024.0, idle / 1024.0, (report - idle) / 1024.0);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--idle") return 0;
  if (argc == 4 && std::string(argv[1]) == "--report-child")
    return report_child(argv[2], std::atoi(argv[3]));
  size_t mib = 200;
  size_t sparse_mib = 1536;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--sparse-mib") sparse_mib = std::strtoul(argv[i + 1], nullptr, 10);
  }
  char pattern[] = "/tmp/zern-archive-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path data = root / "data";
  const fs::path instance = root / "instance";
  const size_t total = mib << 20;
  // The shares of a long session: mostly debug.log, then latest.log.
  const std::string output = log_text(total / 100, 1);
  const std::string tail = log_text(total / 100, 2);
  write(instance / "logs" / "latest.log", log_text(total * 28 / 100, 3));
  write(instance / "logs" / "debug.log", log_text(total * 69 / 100, 4));
  write(instance / "crash-reports" / "crash-2026-01-01_00.00.00-client.txt",
        log_text(total / 100, 5));
  const fs::path loose = root / "loose";
  write(loose / "launcher-output.log", output);
  write(loose / "launcher.log", tail);
  std::vector<fs::path> files = {
      loose / "launcher-output.log", loose / "launcher.log", instance / "logs" / "latest.log",
      instance / "logs" / "debug.log",
      instance / "crash-reports" / "crash-2026-01-01_00.00.00-client.txt"};

  double ours = 1e9, baseline = 1e9;
  uintmax_t ours_size = 0, zip_size = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(data / "reports");
    auto start = Clock::now();
    auto archive =
        zern::build_report_archive(data, instance, output, tail, zern::ReportArchiveMode::Full);
    ours = std::min(ours, seconds_since(start));
    if (!archive) {
      std::fprintf(stderr, "build_report_archive: %s\n", archive.error().display().c_str());
      return 1;
    }
    ours_size = fs::file_size(*archive);

    const fs::path zipped = root / "baseline.zip";
    fs::remove(zipped);
    start = Clock::now();
    if (run_zip(zipped, files) != 0) {
      std::fprintf(stderr, "zip failed (is the zip package installed?)\n");
      return 1;
    }
    baseline = std::min(baseline, seconds_since(start));
    zip_size = fs::file_size(zipped);
  }
  fs::remove_all(root);
  std::printf("logs: %zu MiB in 5 files, best of %d\n", mib, rounds);
  std::printf("Full report archive: %.3f s, %ju bytes\n", ours, ours_size);
  std::printf("zip -6:              %.3f s, %ju bytes\n", baseline, zip_size);
  std::printf("ratio (ours / zip -6): time %.2f, size %.3f\n", ours / baseline,
              static_cast<double>(ours_size) / static_cast<double>(zip_size));
  std::fflush(stdout);
  return sparse_memory(sparse_mib);
}
