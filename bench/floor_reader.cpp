// The floor of a scrape: what one gather of the process metrics must do
// afresh whatever the server around it costs. Reads the same /proc files the
// same way the process collector does (through the same file-system seam),
// in a loop, and prints the CPU time per iteration in microseconds.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_system.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One gather's reads: the pid directory's status, its stat, the fd
// directory's status, limits and net/netstat. (The top-level stat, for the
// boot time, is read once per process, not per gather.)
size_t gatherOnce(FileSystem& fs, const std::string& pidDir) {
  struct stat st;
  size_t bytes = 0;
  std::string text;
  ::stat(pidDir.c_str(), &st);
  if (!fs.readFile(pidDir + "/stat", 1 << 20, &text)) bytes += text.size();
  ::stat((pidDir + "/fd").c_str(), &st);
  for (const char* file : {"/limits", "/net/netstat"}) {
    if (!fs.readFile(pidDir + file, 1 << 20, &text)) bytes += text.size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  if (iterations <= 0) iterations = 20000;
  std::string pidDir = "/proc/" + std::to_string(::getpid());
  FileSystem& fs = realFileSystem();
  size_t bytes = 0;
  for (int i = 0; i < 200; ++i) bytes += gatherOnce(fs, pidDir);
  double start = cpuSeconds();
  for (long i = 0; i < iterations; ++i) bytes += gatherOnce(fs, pidDir);
  double perIteration = (cpuSeconds() - start) / static_cast<double>(iterations);
  std::printf("%.1f\n", perIteration * 1e6);
  return bytes > 0 ? 0 : 1;
}
