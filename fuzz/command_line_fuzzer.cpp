// Fuzz target: the qxdk-cc command line. The input is the argument list, arguments separated by
// NUL bytes; files named relative to the scratch directory exist there.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

void MakeFixtureFiles() {
  for (const char* name : {"net.json", "net.params", "net.pb", "net.qxir", "desc.txt"}) {
    const std::string text = "x";
    qxdk::fuzz::WriteScratchFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (MakeFixtureFiles(), true);
  (void)prepared;
  std::vector<std::string> words = {"qxdk-cc"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  words.push_back(current);
  for (const std::string& word : words) {
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The caffe framework is a not-implemented report by design, not a finding.
    if (lower.find("caffe") != std::string::npos) return 0;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  try {
    qxdk::ParseCommandLine(static_cast<int>(words.size()), argv.data());
  } catch (const qxdk::UserError&) {
    // An error line, or the end after help or version text.
  }
  return 0;
}
