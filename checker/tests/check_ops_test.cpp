// The front-end check entry over archives written by our own writer: march dispatch, verdicts and
// what the verbose flag writes; and the shared library, loaded as another front end loads it.
#include "checker/check_ops.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "march/interface/march_code.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "qxir/matrix_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

// The path is fixed at compile time from QXDK_BINARY_DIR, so the shared library must already be
// built in that tree when the last test runs.
const char kLibrary[] = QXDK_BINARY_DIR "/checker/libqxdk-frontend-shared.so";

TensorPtr Feature(const std::string& name, std::vector<uint32_t> shape = {1, 8, 8, 16}) {
  return std::make_shared<Tensor>(name, std::move(shape));
}

// Serialises the layers in memory. The result may hold zero bytes, so callers pass its size along
// with its data and do not rely on a terminator.
std::string Archive(const LayerList& layers) {
  std::ostringstream out(std::ios::binary);
  qxir::WriteLayerListArchive(out, layers);
  return out.str();
}

struct Outcome {
  int32_t result;
  std::string error;
};

// Runs one check with standard error captured. If CheckOps threw, the capture would stay open and
// the next one would abort the test program, so the tests that expect an exception call CheckOps
// directly.
Outcome CheckBytes(const std::string& bytes, uint32_t march, bool verbose) {
  testing::internal::CaptureStderr();
  const int32_t result = CheckOps(bytes.data(), bytes.size(), static_cast<int32_t>(march), verbose);
  return {result, testing::internal::GetCapturedStderr()};
}

// Tensor names derive from the layer name, "a" giving "a_in" and "a_out", so several of these
// layers in one archive share no tensor.
std::shared_ptr<qxir::Layer> Relu(const std::string& name) {
  return std::make_shared<qxir::ReluLayer>(name, std::vector{Feature(name + "_in")},
                                           std::vector{Feature(name + "_out")});
}

TEST(CheckOpsTest, NoLayersPassSilentlyForAnyMarch) {
  const std::string bytes = Archive({});
  // The values include an unset march and 0: the march is complained about per layer, so an empty
  // list has nothing to fail, even with the verbose flag on.
  for (const uint32_t march : {kMarchQ7, kMarchV31, kMarchUnset, 0u}) {
    const Outcome outcome = CheckBytes(bytes, march, true);
    EXPECT_EQ(outcome.result, 0) << march;
    EXPECT_EQ(outcome.error, "") << march;
  }
}

TEST(CheckOpsTest, UnknownMarchFailsEveryLayer) {
  // Three layers give three lines but a result of 1, so the result is a verdict and not a count.
  // The lines appear although the verbose flag is off.
  const Outcome outcome = CheckBytes(Archive({Relu("a"), Relu("b"), Relu("c")}), 12345, false);
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.error, "Unsupported march 12345\nUnsupported march 12345\nUnsupported march 12345\n");
}

TEST(CheckOpsTest, KindsWithoutAChecker) {
  const auto softmax = std::make_shared<qxir::SoftmaxLayer>("sm", std::vector{Feature("x")}, std::vector{Feature("y")});
  // The quiet run writes nothing for the softmax; the verbose run below writes one line that names
  // the layer, not its kind.
  EXPECT_EQ(CheckBytes(Archive({softmax}), kMarchQ7, false).error, "");
  const Outcome verbose = CheckBytes(Archive({softmax}), kMarchQ7, true);
  EXPECT_EQ(verbose.result, 1);
  EXPECT_EQ(verbose.error, "WARNING: sm not supported by TNX\n");
  // A Relu has no second-generation checker.
  EXPECT_EQ(CheckBytes(Archive({Relu("r")}), kMarchV31, true).error, "WARNING: r not supported by TNX\n");
}

TEST(CheckOpsTest, SecondGenerationConvolutionCounts) {
  // Leaves both tensor lists to the caller, so that a case can give a count or a rank that the
  // checker has to refuse.
  const auto conv = [](std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
    return std::make_shared<qxir::ConvolutionLayer>("conv", std::move(inputs), std::move(outputs),
                                                    qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  };
  const TensorPtr weight = Feature("w", {16, 1, 1, 16});
  struct Case {
    const char* name;
    std::shared_ptr<qxir::Layer> layer;
    const char* message;
  };
  // Null entries count as inputs. The last two cases therefore pass four entries, two of them
  // null, which leaves the output as the one thing out of order.
  const Case kCases[] = {
      {"three inputs", conv({Feature("in"), weight, nullptr}, {Feature("out")}),
       "convlayer must have exactly one output tensor. But This layer has 1 output tensors and the shape of output "
       "tensor must be 4 dimensions but this layer has 4 dimensions."},
      {"no output", conv({Feature("in"), weight, nullptr, nullptr}, {}),
       "convlayer must have exactly one output tensor. But This layer has 0 output tensors and the shape of output "
       "tensor must be 4 dimensions but this layer has 0 dimensions."},
      {"a 3-D output", conv({Feature("in"), weight, nullptr, nullptr}, {Feature("out", {1, 8, 16})}),
       "convlayer only support 4-dimensional output, but the shape of output is 3"},
  };
  for (const auto& c : kCases) {
    const Outcome outcome = CheckBytes(Archive({c.layer}), kMarchV31, true);
    EXPECT_EQ(outcome.result, 1) << c.name;
    // Searches for the message under its layer header instead of comparing the whole text, so
    // other findings of the same layer do not break the case.
    EXPECT_NE(outcome.error.find(std::string("Layer conv\n\t") + c.message + "\n"), std::string::npos)
        << c.name << ": " << outcome.error;
    // The same layer under another march of the generation, without the verbose flag: still
    // refused, but with nothing written.
    const Outcome quiet = CheckBytes(Archive({c.layer}), kMarchV3E, false);
    EXPECT_EQ(quiet.result, 1) << c.name;
    EXPECT_EQ(quiet.error, "") << c.name;
  }
}

TEST(CheckOpsTest, FirstGenerationLayers) {
  // The output's H and C both differ from the input's: the march-independent check refuses the
  // split, and the first generation's checker, which could not take it, is not asked.
  const auto split =
      std::make_shared<qxir::SplitLayer>("split", std::vector{Feature("in", {1, 8, 8, 16})},
                                         std::vector{Feature("a", {1, 4, 8, 8}), Feature("b", {1, 4, 8, 8})});
  const Outcome refused = CheckBytes(Archive({split}), kMarchQ7, false);
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(refused.error, "");
  // The Relu that has no checker under kMarchV31 passes here, because the first generation has one
  // for it.
  EXPECT_EQ(CheckBytes(Archive({Relu("r")}), kMarchQ7A, true).result, 0);
  // A convolution of three input entries: the march-independent report is written first and alone.
  const auto conv = std::make_shared<qxir::ConvolutionLayer>(
      "conv", std::vector{Feature("in"), Feature("w", {16, 1, 1, 16}), TensorPtr()}, std::vector{Feature("out")},
      qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  const Outcome counted = CheckBytes(Archive({conv}), kMarchQ7, true);
  EXPECT_EQ(counted.result, 1);
  // The null third entry is counted, hence 3 provided with two real tensors. Comparing the whole
  // text shows that no first-generation message follows.
  EXPECT_EQ(counted.error,
            "Layer conv\n\tConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but 3 provided.\n\n");
}

TEST(CheckOpsTest, MalformedArchivesThrow) {
  const std::string bytes = Archive({Relu("a")});
  EXPECT_THROW(CheckOps(bytes.data(), bytes.size() / 2, static_cast<int32_t>(kMarchV31), false), std::exception);
  // A forged element count is refused by the stream's end, not allocated.
  std::string forged = bytes;
  forged[7] = '\x7f';
  EXPECT_THROW(CheckOps(forged.data(), forged.size(), static_cast<int32_t>(kMarchV31), false), std::exception);
}

using CheckOpsFunction = int32_t (*)(const char*, uint64_t, int32_t, bool);

TEST(FrontendSharedLibraryTest, ExportsCheckOpsAloneAndServesThreads) {
  // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not at a
  // first call. RTLD_LOCAL keeps its symbols out of the global scope.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The plain name is found because the function is exported unmangled. The compiler cannot
  // compare the cast with the real signature, so CheckOpsFunction has to be kept in step by hand.
  const auto check_ops = reinterpret_cast<CheckOpsFunction>(dlsym(library, "CheckOps"));
  ASSERT_NE(check_ops, nullptr);
  // An internal function looked up by its mangled name, which encodes the parameter types. After a
  // signature change the lookup would be null for that reason alone; the count of exports below
  // does not depend on the name.
  EXPECT_EQ(dlsym(library, "_ZN4qxdk7checker13CheckLayerV31ERKSt10shared_ptrINS_4qxir5LayerEEbb"), nullptr);
  // The exported dynamic symbols of the library, defined in it.
  FILE* pipe = popen(("nm -D --defined-only " + std::string(kLibrary)).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  // A symbol line longer than the buffer arrives in several pieces. Appending them in order joins
  // it again, so the length limits nothing.
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) listing += line;
  pclose(pipe);
  EXPECT_NE(listing.find(" T CheckOps\n"), std::string::npos) << listing;
  size_t functions = 0;
  // nm marks a global function in the text section with T. Weak functions and data carry other
  // letters and are not counted.
  for (size_t at = listing.find(" T "); at != std::string::npos; at = listing.find(" T ", at + 1)) ++functions;
  EXPECT_EQ(functions, 1u) << listing;

  const auto conv = std::make_shared<qxir::ConvolutionLayer>(
      "conv", std::vector{Feature("in"), Feature("w", {16, 1, 1, 16}), TensorPtr()}, std::vector{Feature("out")},
      qxir::SpatialPair{1, 1}, qxir::SpatialPair{0, 0});
  const std::string bytes = Archive({Relu("a"), conv});
  // Starts at -1, which no thread is expected to return, so a slot left unwritten would show. Each
  // thread writes its own element, so no lock is needed.
  std::vector<int32_t> results(8, -1);
  std::vector<std::thread> threads;
  // The lambda copies i, which the loop goes on changing, and refers to bytes and results, which
  // outlive the threads because of the joins below.
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = check_ops(bytes.data(), bytes.size(), static_cast<int32_t>(kMarchV31), false); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, std::vector<int32_t>(8, 1));
  // A malformed archive throws out of the library, to a caller that catches std::exception.
  EXPECT_THROW(check_ops(bytes.data(), 5, static_cast<int32_t>(kMarchV31), false), std::exception);
  // Unloading has to come last: the threads that ran the library's code are joined, and the
  // exception thrown out of it is already handled.
  dlclose(library);
}

}  // namespace
}  // namespace qxdk::checker
