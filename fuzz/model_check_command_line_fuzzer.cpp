// Fuzz target: the qxdk-model-check command line. The input is the argument list, arguments
// separated by NUL bytes; files named relative to the scratch directory exist there.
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
  qxdk::fuzz::FuzzArguments arguments("qxdk-model-check", data, size);
  if (arguments.NamesCaffe()) return 0;
  try {
    qxdk::ParseModelCheckOptions(arguments.argc(), arguments.argv());
  } catch (const qxdk::UserError&) {
    // An error line, or the end after help, version text or a restriction listing.
  }
  return 0;
}
