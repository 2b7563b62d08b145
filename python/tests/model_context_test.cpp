// The model context's registration, renaming, lookups and unregistration, the printed-once lines
// and the march names.
#include "python/model_context.h"

#include <gtest/gtest.h>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "march/interface/march_name.h"
#include "python/module_report.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"

namespace qxir_helper {
namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using testing_support::MessageOf;

// The context is shared state that outlives a single test, so it is emptied before and after each
// one. A tensor "n" left behind would shift the suffixes that the renaming test expects. NewTensor
// only builds an object; entering it in the context is left to the test, and its shape plays no
// part in the checks here.
class ModelContextTest : public ::testing::Test {
 protected:
  void SetUp() override { CleanUpContext(); }
  void TearDown() override { CleanUpContext(); }
  static TensorPtr NewTensor(const std::string& name) {
    return std::make_shared<qxir::Tensor>(name, std::vector<std::uint32_t>{1, 2, 2, 3});
  }
};

TEST_F(ModelContextTest, ClashingNamesTakeTheFirstFreeSuffix) {
  // The names follow from the order of registration below. With "n" and "n.1" taken, b finds n.1
  // occupied and becomes n.2, and d then passes n.1 and n.2 and becomes n.3.
  auto a = NewTensor("n"), b = NewTensor("n"), c = NewTensor("n.1"), d = NewTensor("n");
  testing::internal::CaptureStderr();
  RegisterTensorInContext(a);
  RegisterTensorInContext(c);
  RegisterTensorInContext(b);
  RegisterTensorInContext(d);
  // The same object under its own name is no clash, so a keeps "n". It is registered twice more
  // because the INFO line must show up once in the captured text.
  RegisterTensorInContext(a);
  RegisterTensorInContext(a);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->name, "n.2");
  EXPECT_EQ(d->name, "n.3");
  EXPECT_EQ(LookupTensorByName("n.2"), b);
  EXPECT_EQ(err,
            "WARNING: found duplicate tensor names \"n\". rename to \"n.2\"\n"
            "WARNING: found duplicate tensor names \"n\". rename to \"n.3\"\n"
            "INFO: tensor \"n\" already registered\n");
}

TEST_F(ModelContextTest, LookupsAndTheirErrors) {
  // "null" is the name for an absent tensor or layer, so these lookups answer nullptr where an
  // empty or unknown name raises. That is also why registering an object under this name is
  // refused below.
  EXPECT_EQ(LookupTensorByName("null"), nullptr);
  EXPECT_EQ(LookupLayerByName("null"), nullptr);
  EXPECT_EQ(MessageOf([] { LookupTensorByName(""); }), "empty tensor name");
  EXPECT_EQ(MessageOf([] { LookupLayerByName(""); }), "empty layer name");
  EXPECT_EQ(MessageOf([] { LookupTensorByName("x"); }), "invalid tensor name x: appear 0 times in the context");
  EXPECT_EQ(MessageOf([] { LookupLayerByName("x"); }), "invalid layer name x: appear 0 times in the context");
  EXPECT_EQ(MessageOf([] { RegisterTensorInContext(NewTensor("null")); }),
            "tensor being named \\\" null \\\" is not allowed");
  auto relu = std::make_shared<qxir::ReluLayer>("null", std::vector<TensorPtr>{}, std::vector<TensorPtr>{});
  EXPECT_EQ(MessageOf([&] { RegisterLayerInContext(relu); }), "Relu layer being named \\\" null \\\" is not allowed");
}

TEST_F(ModelContextTest, SecondProducerFailsButStaysRegistered) {
  auto in = NewTensor("in"), out = NewTensor("out");
  auto first = std::make_shared<qxir::ReluLayer>("a", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  auto second = std::make_shared<qxir::ReluLayer>("b", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  RegisterLayerInContext(first);
  // Registration enters the layer's name first, then its outputs, then its inputs, and a failure
  // in between is not rolled back. So b can be looked up after the error although it never became
  // a consumer of in.
  EXPECT_EQ(MessageOf([&] { RegisterLayerInContext(second); }),
            "output tensor \"out\" of layer \"b\" already defined by other layers. ");
  EXPECT_EQ(LookupLayerByName("b"), second);
  EXPECT_EQ(Context().consumers[in].size(), 1u);  // b failed before its inputs were entered
}

TEST_F(ModelContextTest, UnregistrationKeepsConsumerEntriesAndSkipsOtherObjects) {
  auto in = NewTensor("in"), out = NewTensor("out");
  auto layer = std::make_shared<qxir::ReluLayer>("a", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  auto impostor = std::make_shared<qxir::ReluLayer>("a", std::vector<TensorPtr>{}, std::vector<TensorPtr>{});
  RegisterLayerInContext(layer);
  testing::internal::CaptureStderr();
  // The impostor shares the name but is another object. Unregistration compares the objects, so
  // the registered layer stays in place.
  UnregisterLayerFromContext(impostor);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO: another layer \"a\" in the context. skip unregistration\n");
  EXPECT_EQ(LookupLayerByName("a"), layer);
  UnregisterLayerFromContext(layer);
  EXPECT_EQ(Context().layers.count("a"), 0u);
  EXPECT_EQ(Context().producers.count(out), 0u);
  // The count has to be checked first: operator[] on the next line would insert an empty entry for
  // a missing key, and the emptiness check would then pass for the wrong reason.
  ASSERT_EQ(Context().consumers.count(in), 1u);
  EXPECT_TRUE(Context().consumers[in].empty());
  testing::internal::CaptureStderr();
  UnregisterLayerFromContext(layer);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INFO: layer \"a\" already unregisterd\n");
}

TEST(WarningHashTest, LowBitsAreFnv1a) {
  EXPECT_EQ(qxdk::WarningHash("") & 0xffffffffu, 0x811c9dc5u);
  // One round of FNV-1a: 0x811c9dc5 xor 0x61 is 0x811c9da4, and multiplying by the prime
  // 0x01000193 leaves 0xe40c292c in the low 32 bits. The mask leaves the higher bits of the hash
  // unchecked.
  EXPECT_EQ(qxdk::WarningHash("a") & 0xffffffffu, 0xe40c292cu);
}

TEST(MarchCodeFromNameTest, EveryMarchNameGivesItsCode) {
  for (const char* name : {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"}) {
    EXPECT_EQ(MarchCodeFromName(name), qxdk::GetMarchFromName(name)) << name;
  }
  // Case is ignored, and the whole name counts: "doraq-k317-03" and "Doraq-E" share the start
  // "doraq" but must give different codes.
  EXPECT_EQ(MarchCodeFromName("VELNA2"), qxdk::kMarchQ7A);
  EXPECT_EQ(MarchCodeFromName("doraq-k317-03"), qxdk::kMarchV3S);
  EXPECT_EQ(MarchCodeFromName("Doraq-E"), qxdk::kMarchV3E);
  // A null pointer and an unknown name both end in kMarchUnset and raise nothing.
  EXPECT_EQ(MarchCodeFromName(nullptr), qxdk::kMarchUnset);
  EXPECT_EQ(MarchCodeFromName("tpu"), qxdk::kMarchUnset);
}

}  // namespace
}  // namespace qxir_helper
