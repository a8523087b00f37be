// What this benchmark process uses: descriptors, resident memory and CPU, read the same way by
// every pass benchmark.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace tamro::bench {

// Entries of a directory, "." and ".." included (so a difference of two counts is exact).
inline long countEntries(const char* dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

inline long openFds() { return countEntries("/proc/self/fd"); }

inline long residentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// This process's CPU, all threads (the children's is not in it).
inline double ownCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace tamro::bench
