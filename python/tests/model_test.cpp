// The Model: its collection from output names, its .qxir file written and read back, and the
// layer view.
#include "python/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "python/conv_builders.h"
#include "python/model_context.h"
#include "python/shared_builders.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

// The tests build layers in the context, collect them into a Model by output name, and pass the
// Model through files in dir_. GoogleTest makes a new fixture object for each test, so each has
// its own dir_ and can reuse file names such as m.qxir.
class ModelTest : public testing_support::ContextTest {
 protected:
  qxdk::ScopedTempDir dir_;
};

// Output and bias names are derived from the layer name, so "C" gives "C.out" and "C.bias". The
// weight name is passed in so that two layers can be made to share one weight. A 3x3 kernel with
// padding 1 and stride 1 keeps the 4x4 input size, and the returned output name can feed the next
// call.
std::string Conv(const std::string& input, const std::string& name, const std::string& weight) {
  return CreateConvolutionLayer(input, name, 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false, "null", "int8",
                                name + ".out", "int8", weight, {}, name + ".bias", {}, false);
}

std::string Relu(const std::string& input, const std::string& name) {
  // The input must already be registered under a name other than "null", for which the lookup
  // gives nullptr and the next line would dereference it. The output copies the input's shape and
  // type.
  auto in = LookupTensorByName(input);
  auto out = GetOrCreateTensor(name + ".out", in->shape, in->element_type);
  RegisterLayerInContext(
      std::make_shared<qxir::ReluLayer>(name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out}));
  return out->name;
}

using Names = std::vector<std::string>;

TEST_F(ModelTest, CollectsProducersFirstAndSortsTheTensors) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  const std::string a = Relu("in", "A");
  const std::string b = Relu(a, "B");
  const std::string c = Conv(a, "C", "w");  // shares A
  // It reads B.out but leads to none of the requested outputs. The walk goes from outputs back to
  // producers, so this layer must not be collected.
  Relu(b, "unrelated");
  const std::string d = Conv("in", "D", "w");  // reads the model input and the weight again
  // From b the walk reaches B and, before it, A. From c it adds only C, since A is already listed.
  // The repeated b adds no layer, and d adds D.
  Model model({b, c, b, d});
  EXPECT_EQ(model.layer_names, (Names{"A", "B", "C", "D"}));
  // Inputs and literals once per reading layer; outputs once per name given.
  EXPECT_EQ(model.input_tensor_names, (Names{"in", "in"}));
  EXPECT_EQ(model.literal_tensor_names, (Names{"w", "C.bias", "w", "D.bias"}));
  EXPECT_EQ(model.intermediate_tensor_names, (Names{"A.out", "B.out"}));  // B.out is read by "unrelated"
  EXPECT_EQ(model.output_tensor_names, (Names{"B.out", "C.out", "B.out", "D.out"}));
  // Collecting a model also marks its outputs on the tensor objects themselves, not just in the
  // name list.
  EXPECT_TRUE(LookupTensorByName("B.out")->is_model_output);
  EXPECT_TRUE(model.initialized());

  // The tensor "in" has no producer, so there is nothing to walk. It is still listed as an output.
  Model input_only({"in"});
  EXPECT_TRUE(input_only.layer_names.empty());
  EXPECT_EQ(input_only.output_tensor_names, Names{"in"});
  // The lookup of "null" gives nullptr without an error, so the refusal seen here comes from the
  // Model itself.
  EXPECT_EQ(MessageOf([] { Model m({"null"}); }), "invalid tensor null");
}

TEST_F(ModelTest, LongChainIsWalkedWithoutRecursion) {
  std::string t = CreateTensor("in", {1, 1, 1, 1}, "int8", {}, {}, {});
  // Each layer reads the one before it, which makes a chain 100000 producers deep. A walk with one
  // call frame per layer could exhaust the stack at this depth.
  for (int i = 0; i < 100000; ++i) t = Relu(t, "r" + std::to_string(i));
  Model model({t});
  // This is an assertion because front() and back() on an empty list are undefined.
  ASSERT_EQ(model.layer_names.size(), 100000u);
  EXPECT_EQ(model.layer_names.front(), "r0");
  EXPECT_EQ(model.layer_names.back(), "r99999");
}

TEST_F(ModelTest, EmptyModelIsEightZeroBytes) {
  Model model;
  model.SerializeToFile(dir_.File("empty.qxir"));
  // A model without layers still saves without error. The failed write and the missing-file read
  // in a later test both stop at these first 8 bytes.
  EXPECT_EQ(qxdk::ReadTestFile(dir_.File("empty.qxir")), std::string(8, '\0'));
}

// The uint32 that follows `what`'s archive name and its pointer number: the class version.
std::uint32_t VersionAfterName(const std::string& bytes, const std::string& name, int* count) {
  *count = 0;
  // The version stays 0 when the name is not found, so callers check the count along with it.
  std::uint32_t version = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    ++*count;
    // The field may sit at any byte offset, so it is copied out instead of read through a cast
    // pointer. With several matches the last one's value remains, which is why the tests also
    // require a count of 1.
    std::memcpy(&version, bytes.data() + at + name.size() + 4, 4);
  }
  return version;
}

TEST_F(ModelTest, FileCarriesEachClassVersionOnceAndReadsBack) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  const std::string a = Conv("in", "c1", "w");
  CreateConvolutionLayer(a, "c2", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, false, false, "null", "int8", "c2.out", "int8",
                         "w", {}, "", {}, false);  // the same weight
  // Gather has two outputs, "f" and "v", and both are given to the Model below. The layer must
  // still be collected once, as the three loaded layers show.
  const auto gather = CreateGatherLayer("c2.out", "g", {}, {}, 4, 8, "f", "v", {}, {}, true);
  Model model({gather[0], gather[1]});
  EXPECT_EQ(model.literal_tensor_names, (Names{"w", "c1.bias", "w"}));  // once per reading layer
  const std::string path = dir_.File("m.qxir");
  // Passing false keeps the layers in the context and the names in the model. That allows a second
  // save of the same model, whose bytes must be identical.
  model.SerializeToFile(path, false);
  model.SerializeToFile(dir_.File("again.qxir"), false);
  const std::string bytes = qxdk::ReadTestFile(path);
  EXPECT_EQ(bytes, qxdk::ReadTestFile(dir_.File("again.qxir")));
  int count = 0;
  // Two convolutions are saved, but the class name with its version is written only with the first
  // of them.
  EXPECT_EQ(VersionAfterName(bytes, "qxdk::qxir::ConvolutionLayer", &count), 4u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(VersionAfterName(bytes, "qxdk::qxir::GatherLayer", &count), 2u);
  EXPECT_EQ(count, 1);

  std::vector<std::shared_ptr<qxir::Layer>> loaded;
  qxir::LoadQxirModelFile(path, loaded);
  ASSERT_EQ(loaded.size(), 3u);
  // This compares pointers, not contents. The weight is stored once and the second layer refers
  // back to it, so loading yields one object for both.
  EXPECT_EQ(loaded[0]->input_tensors[1], loaded[1]->input_tensors[1]);  // one shared weight

  // Saving without the second argument resets: the model's lists are emptied, and its layers and
  // tensors leave the context. The names are then free when the same file is read back below.
  model.SerializeToFile(path);
  EXPECT_TRUE(model.layer_names.empty());
  EXPECT_FALSE(model.initialized());
  EXPECT_EQ(Context().layers.count("c1"), 0u);
  EXPECT_EQ(Context().tensors.count("w"), 0u);

  Model back;
  back.DeserializeFromFile(path);
  EXPECT_EQ(back.layer_names, (Names{"c1", "c2", "g"}));
  EXPECT_EQ(back.input_tensor_names, Names{"in"});
  EXPECT_EQ(back.literal_tensor_names, (Names{"w", "c1.bias", "w"}));  // once per reading layer
  EXPECT_EQ(back.intermediate_tensor_names, (Names{"c1.out", "c2.out"}));
  EXPECT_EQ(back.output_tensor_names, (Names{"f", "v"}));
  testing::internal::CaptureStderr();
  // A model that already holds layers is not loaded over. The call warns and returns, and the
  // lists stay at three layers instead of doubling.
  back.DeserializeFromFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: qxir_helper model has already initialized!\n");
  EXPECT_EQ(back.layer_names.size(), 3u);
}

TEST_F(ModelTest, InputLayersAreReadButNotListed) {
  auto raw = std::make_shared<qxir::Tensor>("raw", std::vector<std::uint32_t>{1, 2, 2, 3});
  auto in = std::make_shared<qxir::Tensor>("in", std::vector<std::uint32_t>{1, 2, 2, 3});
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<std::uint32_t>{1, 2, 2, 3});
  // The file is written directly from layer objects, with no Model to mark the outputs, so the
  // flag is set by hand.
  out->is_model_output = true;
  const std::string path = dir_.File("input.qxir");
  qxir::SaveQxirModelFile(
      path, {std::make_shared<qxir::QuantiInputLayer>("input", std::vector<TensorPtr>{raw}, std::vector<TensorPtr>{in}),
             std::make_shared<qxir::ReluLayer>("relu", std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out})});
  Model model;
  model.DeserializeFromFile(path);
  // The input layer turns "raw" into "in". After reading, "in" counts as the model input, and the
  // input layer appears neither in the list nor in the context.
  EXPECT_EQ(model.layer_names, Names{"relu"});
  EXPECT_EQ(model.input_tensor_names, Names{"in"});
  EXPECT_EQ(model.output_tensor_names, Names{"out"});
  EXPECT_EQ(Context().layers.count("input"), 0u);
}

TEST_F(ModelTest, FailedWriteKeepsTheModelAndMissingFileKeepsItLoadable) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  Model model({Relu("in", "r")});
  try {
    // The directory does not exist, so the stream cannot be opened and the first 8-byte write
    // fails with nothing written.
    model.SerializeToFile(dir_.File("no/such/dir/m.qxir"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to write 8 bytes to output stream! Wrote 0");
  }
  // The default save resets the model, but a failed one must not: the layer stays listed and
  // registered, which makes the retry below possible.
  EXPECT_EQ(model.layer_names, Names{"r"});
  EXPECT_EQ(LookupLayerByName("r")->name, "r");
  model.SerializeToFile(dir_.File("m.qxir"));  // a second try succeeds

  Model fresh;
  try {
    fresh.DeserializeFromFile(dir_.File("missing.qxir"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read 8 bytes from input stream! Read 0");
  }
  // This works only if the failed read left the model uninitialised. Otherwise the call would just
  // print the "already initialized" warning and load nothing.
  fresh.DeserializeFromFile(dir_.File("m.qxir"));
  EXPECT_EQ(fresh.layer_names, Names{"r"});
}

// With reset a layer named twice is not in the context the second time: the save is refused with
// the lookup's error, before any layer leaves the context or any byte reaches the file.
TEST_F(ModelTest, ALayerNamedTwiceIsRefusedWhenTheSaveResets) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  Model model({Relu("in", "r")});
  // The list is edited by hand because collection never lists a layer twice. The "null" entry
  // stands for an absent layer.
  model.layer_names = {"r", "null", "r"};
  const std::string path = dir_.File("twice.qxir");
  EXPECT_EQ(MessageOf([&] { model.SerializeToFile(path); }), "invalid layer name r: appear 0 times in the context");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(LookupLayerByName("r")->name, "r");
  EXPECT_EQ(model.layer_names.size(), 3u);
  // Without reset the layer is written twice (the second time as a reference to the first).
  model.SerializeToFile(path, false);
  std::vector<std::shared_ptr<qxir::Layer>> loaded;
  qxir::LoadQxirModelFile(path, loaded);
  ASSERT_EQ(loaded.size(), 3u);
  // The "null" entry keeps its place in the file and comes back as a null pointer, so positions in
  // the loaded list match layer_names.
  EXPECT_EQ(loaded[1], nullptr);
  EXPECT_EQ(loaded[0], loaded[2]);
  // "null" may repeat even when the save resets, because its lookup does not depend on a context
  // entry that the first use would remove.
  model.layer_names = {"r", "null", "null"};
  model.SerializeToFile(path);
  EXPECT_EQ(Context().layers.count("r"), 0u);
}

TEST_F(ModelTest, UnreadableClassVersionRaises) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  Model model({Conv("in", "c", "w")});
  const std::string path = dir_.File("v.qxir");
  model.SerializeToFile(path);
  std::string bytes = qxdk::ReadTestFile(path);
  const std::string name = "qxdk::qxir::ConvolutionLayer";
  const auto at = bytes.find(name) + name.size() + 4;
  // The offset skips the class name and the 4-byte pointer number, as in VersionAfterName. In
  // little-endian order the version 4 is stored as 04 00 00 00, so changing the first byte alone
  // makes it 9.
  bytes[at] = 9;  // class version 9
  qxdk::WriteTestFile(path, bytes);
  Model back;
  try {
    back.DeserializeFromFile(path);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The class qxdk::qxir::ConvolutionLayer with version 4 cannot deserialize incompatible version 9");
  }
  // The failed load must not leave a partly filled layer list.
  EXPECT_TRUE(back.layer_names.empty());
}

TEST_F(ModelTest, LayerViewAndWriteBack) {
  CreateTensor("in", {1, 4, 4, 8}, "int8", {}, {}, {});
  CreateTensor("other", {1, 4, 4, 8}, "int8", {}, {}, {});
  Conv("in", "conv", "w");
  // Only the layer name clashes here in a way that renames something. The bias name "conv.bias" is
  // also taken, but the existing tensor is used again, as the view's inputs show.
  CreateConvolutionLayer("in", "conv", 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, false, "null", "int8", "second",
                         "int8", "w2", {}, "conv.bias", {}, false);  // registered as conv.1
  Layer view = Model::Layer("conv.1");
  EXPECT_EQ(view.type, "Convolution");
  // The fourth slot is the sum input. It is empty for this layer and shown as "null", so the
  // positions of the others stay fixed.
  EXPECT_EQ(view.inputs, (Names{"in", "w2", "conv.bias", "null"}));
  EXPECT_EQ(MessageOf([] { Layer bad("null"); }), "invalid layer null");
  auto old_input = LookupTensorByName("in");
  view.inputs[0] = "other";
  // The view holds names, and editing them changes nothing in the layer until this call resolves
  // them to tensors and writes them back.
  view.sync_to_qxir();
  EXPECT_EQ(LookupLayerByName("conv.1")->input_tensors[0]->name, "other");
  // The write-back replaces the layer's tensor pointer but leaves the consumer map as it was, so
  // the old input still lists conv.1. Code that follows consumers after a write-back has to reckon
  // with that.
  EXPECT_EQ(Context().consumers[old_input].count("conv.1"), 1u);
  view.type = "Relu";
  // The type can be read through the view but not changed. A differing type raises instead of
  // converting the layer.
  EXPECT_EQ(MessageOf([&] { view.sync_to_qxir(); }), "change element type from Convolution to Relu is not allowed!");
}

}  // namespace
}  // namespace qxir_helper
