// Fuzz target: the qxdk-model-check command line. The input is the argument list, arguments
// separated by NUL bytes; files named relative to the scratch directory exist there.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "checker/program/model_check_options.h"
#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"

namespace {

void MakeFixtureFiles() {
  for (const char* name : {"net.json", "net.params", "net.pb"}) {
    const std::string text = "x";
    qxdk::fuzz::WriteScratchFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // A layer-IR model with two inputs, so that its input shapes are read.
  using qxdk::qxir::Tensor;
  auto a = std::make_shared<Tensor>("a", std::vector<std::uint32_t>{1, 8, 8, 3});
  auto b = std::make_shared<Tensor>("b", std::vector<std::uint32_t>{1, 4, 3});
  auto y = std::make_shared<Tensor>("y", std::vector<std::uint32_t>{1, 8, 8, 3});
  auto z = std::make_shared<Tensor>("z", std::vector<std::uint32_t>{1, 4, 3});
  qxdk::qxir::SaveQxirModelFile(qxdk::fuzz::PrepareFuzzProcess() + "/net.qxir",
                                {std::make_shared<qxdk::qxir::ReluLayer>("ra", std::vector{a}, std::vector{y}),
                                 std::make_shared<qxdk::qxir::ReluLayer>("rb", std::vector{b}, std::vector{z})});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (MakeFixtureFiles(), true);
  (void)prepared;
  std::vector<std::string> words = {"qxdk-model-check"};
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
    qxdk::ParseModelCheckOptions(static_cast<int>(words.size()), argv.data());
  } catch (const qxdk::UserError&) {
    // An error line, or the end after help, version text or a restriction listing.
  }
  return 0;
}
