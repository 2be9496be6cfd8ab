// Descriptors held back for the service's own files, so that connections
// holding every other descriptor never fail a scrape's /proc reads or a
// reload's files.
#pragma once

#include <dirent.h>

#include <mutex>
#include <vector>

#include "error.h"

// Placeholders keep room in the descriptor table. When an open of the
// service's own fails for want of a descriptor, a placeholder is closed and
// the open tried once more; once that file is closed, the placeholder is
// taken again. A closed placeholder's room is free for anyone, so every
// accept and every open and close made here run under one lock: no
// connection can take that room between the close and the open, nor the
// file's room before the placeholder is back. Nothing else opens descriptors
// once the service serves.
//
// Each thread that reads files of the service's own holds at most one at a
// time, so a placeholder per such thread means those reads always get a
// descriptor. Opens run under the lock too, so a slow one holds accepts up;
// the service's own are of local files and non-blocking. Thread-safe.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes placeholders until `count` are held; an error, with those taken
  // kept, when the process has no room for them.
  MaybeError take(int count);

  // open(2) of a file of the service's own: its descriptor, or -1 and errno.
  int openFile(const char* path, int flags);
  // close(2) of a descriptor openFile gave.
  void closeFile(int fd);
  // closedir(3) of a directory opened on a descriptor openFile gave.
  void closeDir(DIR* dir);

  // accept4(2) of a connection, which never takes a placeholder's room:
  // its descriptor, or -1 and errno.
  int accept(int listener, int flags);

  // The placeholders held now.
  int held();

 private:
  // With the lock held: the room given back by a close is taken again by a
  // placeholder, if one is missing.
  void refill();

  std::mutex m_;
  std::vector<int> placeholders_;
  // How many placeholders take() was asked for.
  int wanted_ = 0;
};
