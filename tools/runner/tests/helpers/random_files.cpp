// Makes one random temporary file per size argument in the directory named first, in a fresh
// process, and prints each file's name on its own line.
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include "tools/runner/runner_files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::vector<qxdk::RandomTempFile> files;
  for (int i = 2; i < argc; ++i) {
    files.emplace_back(argv[1], std::strtoull(argv[i], nullptr, 10));
    std::cout << files.back().path << "\n";
  }
  // The files stay for the test to read: the objects give them up without removing them.
  for (qxdk::RandomTempFile& file : files) file.path.clear();
  return 0;
}
