// A process out of descriptors, for the tests of what must still get one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

// While it lives, this process may open no more descriptors, yet one that
// it closes can be had again: the limit comes down to just above the highest
// descriptor open, and the free ones below it are held.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit cut = saved_;
    cut.rlim_cur = static_cast<rlim_t>(highestOpen() + 1);
    setrlimit(RLIMIT_NOFILE, &cut);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

 private:
  static int highestOpen() {
    int highest = 2;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return highest;
    while (dirent* e = readdir(dir)) highest = std::max(highest, atoi(e->d_name));
    closedir(dir);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> held_;
};
