// The main of a fuzz target in the test build (no libFuzzer there): the target runs once on every
// file named on the command line, or once on an empty input when none is named, and the program
// ends with status 0 when every run returned. A finding ends it as it ends a fuzzing run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    static const std::uint8_t kNothing = 0;
    LLVMFuzzerTestOneInput(&kNothing, 0);
    return 0;
  }
  // Every file is read before the first run: a target may work in a scratch directory of its own,
  // where a relative path names nothing.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  for (const std::vector<std::uint8_t>& bytes : inputs) LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
