// Writes argv[2] to argv[1] with one atomic write; the crash-safety test runs
// it under strace to see the order of the system calls.
#include <cstdio>

#include "storage/atomic_file.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto written = tovik::storage::write_file_atomic(argv[1], argv[2]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
    return 1;
  }
  return 0;
}
