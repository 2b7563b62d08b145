// Model archives: exact bytes of small models, shared tensors, both archive forms, the version
// report, and malformed input ending as a clear error.
#include "qxir/layer_archive.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// A tensor body of version 3 (or 1 / 2, which lack annotation / scale and annotation), with the
// shift {-2} and the scale {0.25} of MakeTensor.
Bytes TensorBody(const std::string& name, std::vector<std::uint32_t> shape, std::int32_t type,
                 std::vector<std::int8_t> data, std::uint32_t version = 3, std::uint8_t is_model_output = 0) {
  // Record order is name, dimension count and dimensions, element type, shift, scale, output flag,
  // data, annotation. Lists carry a 64-bit count. The object id and class version come before the
  // body and are left to the caller.
  Bytes b;
  b.Str(name).U64(shape.size());
  for (auto d : shape) b.U32(d);
  b.I32(type).U64(1).I32(-2);             // shift {-2}
  if (version >= 2) b.U64(1).F32(0.25f);  // scale {0.25}
  b.U8(is_model_output).U64(data.size());
  for (auto x : data) b.I8(x);
  if (version >= 3) b.Str("");
  return b;
}

std::shared_ptr<Tensor> MakeTensor(const std::string& name, std::vector<std::int8_t> data = {}) {
  // INT8 is stored as 1, the type number passed to TensorBody for these tensors. Shift and scale
  // must stay equal to the constants written there.
  auto t = std::make_shared<Tensor>(name, std::vector<std::uint32_t>{1, 2}, Tensor::INT8);
  t->shift = {-2};
  t->scale = {0.25f};
  t->data = std::move(data);
  return t;
}

// Two Relu layers: x -> a -> y -> b -> z; y is shared.
struct ChainFixture {
  std::shared_ptr<Tensor> x = MakeTensor("x", {5, -6});
  std::shared_ptr<Tensor> y = MakeTensor("y");
  std::shared_ptr<Tensor> z = MakeTensor("z");
  LayerList model;
  ChainFixture() {
    // Both layers hold the same pointer to y. Sharing goes by object identity, so two equal
    // tensors named y would be stored as two objects.
    model.push_back(std::make_shared<ReluLayer>("a", std::vector{x}, std::vector{y}));
    model.push_back(std::make_shared<ReluLayer>("b", std::vector{y}, std::vector{z}));
  }
};

TEST(LayerArchiveTest, EmptyModelIsEightZeroBytes) {
  EXPECT_EQ(WriteBinary({}), std::string(8, '\0'));
  EXPECT_TRUE(ReadBinary(std::string(8, '\0')).empty());
}

TEST(LayerArchiveTest, SharedTensorIsStoredOnceWithNamesAndVersionsOnFirstUse) {
  ChainFixture f;
  Bytes want;
  want.U64(2);
  // Layer a: first ReluLayer (type id 1, name), object 1, Relu version 1, Layer version 1.
  want.U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("a");
  // One input slot, then object 2 with the tensor version 3. The version precedes only the first
  // tensor, so y and z below go without it.
  want.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(3).Append(TensorBody("x", {1, 2}, 1, {5, -6}));
  want.U64(1).U32(kPlainTensor).U32(kFirst | 3).Append(TensorBody("y", {1, 2}, 1, {}));
  want.Str("");
  // Layer b: known type id, new object 4, no versions; y is only its object id.
  want.U32(1).U32(kFirst | 4).Str("b");
  // The 3 lacks the first-use mark and therefore refers back to y. No body may follow, or the
  // reader would take its bytes for the output count.
  want.U64(1).U32(kPlainTensor).U32(3);
  want.U64(1).U32(kPlainTensor).U32(kFirst | 5).Append(TensorBody("z", {1, 2}, 1, {}));
  want.Str("");
  EXPECT_EQ(WriteBinary(f.model), want.str());
}

void ExpectChainLoaded(const LayerList& loaded, const char* form) {
  ASSERT_EQ(loaded.size(), 2u) << form;
  ASSERT_NE(dynamic_cast<ReluLayer*>(loaded[0].get()), nullptr) << form;
  EXPECT_EQ(loaded[0]->name, "a") << form;
  EXPECT_EQ(loaded[1]->name, "b") << form;
  ASSERT_EQ(loaded[0]->output_tensors.size(), 1u) << form;
  ASSERT_EQ(loaded[1]->input_tensors.size(), 1u) << form;
  // Comparing addresses proves the sharing; a comparison of contents would also pass if y had been
  // loaded twice.
  EXPECT_EQ(loaded[0]->output_tensors[0].get(), loaded[1]->input_tensors[0].get()) << form << ": y is one object";
  EXPECT_NE(loaded[0]->input_tensors[0].get(), loaded[1]->output_tensors[0].get()) << form;
  const Tensor& x = *loaded[0]->input_tensors[0];
  EXPECT_EQ(x.name, "x") << form;
  EXPECT_EQ(x.shape, (std::vector<std::uint32_t>{1, 2})) << form;
  EXPECT_EQ(x.element_type, Tensor::INT8) << form;
  EXPECT_EQ(x.shift, (std::vector<std::int32_t>{-2})) << form;
  EXPECT_EQ(x.scale, (std::vector<float>{0.25f})) << form;
  EXPECT_EQ(x.data, (std::vector<std::int8_t>{5, -6})) << form;
}

TEST(LayerArchiveTest, SharedTensorLoadsAsOneObjectInBothForms) {
  ChainFixture f;
  ExpectChainLoaded(ReadBinary(WriteBinary(f.model)), "binary");

  const std::string text = WriteJson(f.model);
  EXPECT_NE(text.find("\"polymorphic_name\": \"qxdk::qxir::ReluLayer\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"value0\""), std::string::npos) << "base part is the first unnamed member";
  // 1073741824 is 0x40000000, the mark cereal writes when the object has exactly the pointer's
  // declared type, so no class name is needed.
  EXPECT_NE(text.find("\"polymorphic_id\": 1073741824"), std::string::npos) << "tensors in the direct form";
  ExpectChainLoaded(ReadJson(text), "json");
}

TEST(LayerArchiveTest, EmptySlotsAndEmptyLayersRoundTrip) {
  auto feature = MakeTensor("f");
  LayerList model{std::make_shared<ConvolutionLayer>("c", std::vector<std::shared_ptr<Tensor>>{feature, nullptr},
                                                     std::vector<std::shared_ptr<Tensor>>{}),
                  nullptr};
  // A null tensor and a null layer must come back as null in the same position rather than be
  // dropped, which is why both sizes stay 2.
  const LayerList loaded = ReadBinary(WriteBinary(model));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1], nullptr);
  ASSERT_EQ(loaded[0]->input_tensors.size(), 2u);
  EXPECT_EQ(loaded[0]->input_tensors[0]->name, "f");
  EXPECT_EQ(loaded[0]->input_tensors[1], nullptr);
}

TEST(LayerArchiveTest, OlderTensorVersionsLoadWithDefaultsAndSaveAsCurrent) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::vector<float> want_scale;
  };
  const Case kCases[] = {{"version 1 lacks scale", 1, {}}, {"version 2 has scale", 2, {0.25f}}};
  for (const auto& c : kCases) {
    Bytes old;
    old.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("r");
    // The type number 5 is UINT8. Only the tensor's version varies between the cases; the two 1s
    // before the layer name are the versions of ReluLayer and Layer.
    old.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(c.version).Append(TensorBody("t", {1}, 5, {7}, c.version));
    old.U64(0).Str("");
    const LayerList loaded = ReadBinary(old.str());
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    const Tensor& t = *loaded[0]->input_tensors[0];
    EXPECT_EQ(t.scale, c.want_scale) << c.name;
    EXPECT_EQ(t.annotation, "") << c.name;
    EXPECT_EQ(t.data, (std::vector<std::int8_t>{7})) << c.name;
    EXPECT_EQ(t.element_type, Tensor::UINT8) << c.name;

    // Spelled out by hand because TensorBody writes scale {0.25} for version 3, while a tensor
    // loaded from version 1 has none. In that case the record holds a scale count of 0 and no
    // float.
    Bytes current;
    current.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("r");
    current.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(3);
    current.Str("t").U64(1).U32(1).I32(5).U64(1).I32(-2).U64(c.want_scale.size());
    for (float s : c.want_scale) current.F32(s);
    current.U8(0).U64(1).U8(7).Str("");
    current.U64(0).Str("");
    EXPECT_EQ(WriteBinary(loaded), current.str()) << c.name;
  }
}

TEST(LayerArchiveTest, FilesRoundTripAndAMissingFileFailsAtTheFirstRead) {
  ChainFixture f;
  const ScopedTempDir dir;
  const std::string path = dir.File("archive.qxir");
  SaveQxirModelFile(path, f.model);
  LayerList loaded;
  LoadQxirModelFile(path, loaded);
  ExpectChainLoaded(loaded, "file");

  // The list starts with layers in it, so a load that cleared it before failing would be noticed.
  LayerList untouched = f.model;
  try {
    LoadQxirModelFile(dir.File("no_such_model.qxir"), untouched);
    FAIL() << "a missing file must not load";
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to read 8 bytes from input stream! Read 0");
  }
  // LayerList equality compares pointers, so the list must still hold the very same layers.
  EXPECT_EQ(untouched, f.model) << "a failed load leaves the model as it was";

  EXPECT_THROW(SaveQxirModelFile(dir.File("no_such_dir/m.qxir"), f.model), cereal::Exception);
}

// The kinds' own class versions are covered for every kind by the class version test; these are
// the parts every layer record shares.
TEST(LayerArchiveDeathTest, UnacceptedVersionsEndWithTheVersionReport) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* report;
  };
  Bytes tensor_v4;
  tensor_v4.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("r");
  // A whole body follows the version, so the report cannot be due to input that ran out.
  tensor_v4.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(4).Append(TensorBody("t", {1}, 1, {}));
  const Case kCases[] = {
      {"layer base", BinaryRecordHead("ReluLayer", 1, 2),
       "The class qxdk::qxir::Layer with version 1 cannot deserialize incompatible version 2\n"},
      {"tensor", tensor_v4.str(),
       "The class qxdk::qxir::Tensor with version 3 cannot deserialize incompatible version 4\n"},
  };
  for (const auto& c : kCases) {
    // A refused version aborts the process instead of throwing, hence the child process of
    // EXPECT_EXIT. The ^ and $ require the report to be everything on stderr.
    EXPECT_EXIT(ReadBinaryOrReport(c.bytes), testing::KilledBySignal(SIGABRT), std::string("^") + c.report + "$")
        << c.name;
  }
}

TEST(LayerArchiveTest, AnAcceptedOlderVersionLoads) {
  // Version 1 of ElementwiseAdd holds the base part alone.
  const LayerList loaded = ReadBinary(BinaryRecordHead("ElementwiseAdd", 1));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->GetLayerType(), Layer::ElementwiseAdd);
}

TEST(LayerArchiveTest, ADamagedFlagByteReadsAsTrue) {
  Bytes b;
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("r");
  b.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(3);
  b.Append(TensorBody("t", {1}, 1, {}, 3, /*is_model_output=*/2));
  b.U64(0).Str("");
  const LayerList loaded = ReadBinary(b.str());
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_EQ(loaded[0]->input_tensors.size(), 1u);
  const bool flag = loaded[0]->input_tensors[0]->is_model_output;
  std::uint8_t stored = 0xff;
  // A bool holding the byte 2 could still pass a truth test; copying the raw byte shows that the
  // reader stored exactly 1.
  std::memcpy(&stored, &flag, 1);
  EXPECT_EQ(stored, 1u);
}

// A damaged tensor slot that names its own layer makes the layer hold itself; when the load then
// fails, the reader must still let the layer go (a library reading many buffers would grow).
TEST(LayerArchiveTest, AFailedLoadLetsGoOfALayerWhoseTensorSlotNamesItself) {
  Bytes b;
  b.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("a");
  // Without the first-use mark the slot refers to the layer still being read, whose id is known
  // before its fields are complete.
  b.U64(1).U32(kPlainTensor).U32(1);  // input slot: object 1, the layer itself
  b.U64(5);                           // five output tensors, then the input ends
  EXPECT_THROW(ReadBinary(b.str()), cereal::Exception);

  // The same failure seen from inside the reader's archive, which can show the layer's fate.
  std::weak_ptr<void> layer;
  {
    std::istringstream in(b.str());
    GuardedBinaryInputArchive ar(in);
    std::uint64_t count = 0;
    ar(count);
    std::shared_ptr<Layer> slot;
    EXPECT_THROW(ar(slot), cereal::Exception);
    // A weak_ptr observes the layer without owning it, so the test itself does not keep it alive.
    layer = ar.getSharedPointer(1);
    ASSERT_FALSE(layer.expired());
    // The layer owns itself through its input slot, so destroying the archive alone would leave
    // its reference count above zero. Dropping the tensors breaks that cycle, and the remaining
    // owners go at the end of the block.
    ar.DropTensorsOfLoadedLayers();
  }
  EXPECT_TRUE(layer.expired()) << "the layer outlived its archive";
}

TEST(LayerArchiveDeathTest, MalformedInputEndsWithAnErrorLine) {
  ChainFixture f;
  const std::string good = WriteBinary(f.model);
  Bytes huge_model;
  // 2^60 layers at 4 bytes each give the 4611686018427387904 bytes of the expected message.
  huge_model.U64(UINT64_C(1) << 60);
  Bytes huge_name;
  huge_name.U64(1).U32(kFirst | 1).U64(UINT64_C(0x7fffffffffffffff));
  Bytes huge_tensor_list;
  huge_tensor_list.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("r");
  huge_tensor_list.U64(UINT64_C(1) << 40);
  Bytes unknown;
  unknown.U64(1).U32(kFirst | 1).Str("qxdk::qxir::NoSuchLayer").U32(kFirst | 1);
  Bytes direct_layer;
  // The direct form promises an object of the declared type itself, and Layer cannot be
  // default-constructed.
  direct_layer.U64(1).U32(kPlainTensor).U32(kFirst | 1);
  Bytes unknown_type_id;
  // Id 7 lacks the first-use mark, yet no earlier record introduced it with a class name.
  unknown_type_id.U64(1).U32(7).U32(kFirst | 1);
  // Layer b's slot names object 2, which is tensor x.
  Bytes tensor_as_layer;
  tensor_as_layer.U64(2).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("a");
  tensor_as_layer.U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(3).Append(TensorBody("x", {1}, 1, {}));
  // After layer a's empty output list and annotation comes the second layer: known class 1, object
  // 2. Layers and tensors share one sequence of object ids, so the reader has to check what kind
  // of object an id names.
  tensor_as_layer.U64(0).Str("").U32(1).U32(2);
  // A tensor slot that names object 1, which is layer a.
  Bytes layer_as_tensor;
  layer_as_tensor.U64(1).U32(kFirst | 1).Str("qxdk::qxir::ReluLayer").U32(kFirst | 1).U32(1).U32(1).Str("a");
  layer_as_tensor.U64(1).U32(kPlainTensor).U32(1).U64(0).Str("");

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The truncated model loses 3 bytes of its last item, the 8-byte length of layer b's empty
  // annotation, so 5 remain. Record numbers in the last two messages count from 0. Messages ending
  // in "Read " leave the number of bytes read open.
  const Case kCases[] = {
      {"truncated", good.substr(0, good.size() - 3), "Failed to read 8 bytes from input stream! Read 5"},
      {"empty file", "", "Failed to read 8 bytes from input stream! Read 0"},
      {"huge layer count", huge_model.str(), "Failed to read 4611686018427387904 bytes from input stream! Read "},
      {"huge name length", huge_name.str(), "Failed to read 9223372036854775807 bytes from input stream! Read "},
      {"huge tensor count", huge_tensor_list.str(), "Failed to read 1099511627776 bytes from input stream! Read "},
      {"wrong class name", unknown.str(),
       "Trying to load an unregistered polymorphic type \\(qxdk::qxir::NoSuchLayer\\)"},
      {"layer in direct form", direct_layer.str(), "Cannot load a polymorphic type that is not default constructable"},
      {"unknown type id", unknown_type_id.str(),
       "Error while trying to deserialize a polymorphic pointer. Could not find type id 7"},
      {"tensor id in a layer slot", tensor_as_layer.str(), "Object id of layer record 1 does not name a layer"},
      {"layer id in a tensor slot", layer_as_tensor.str(),
       "Object id of a tensor of layer record 0 does not name a tensor"},
  };
  for (const auto& c : kCases) {
    // Unlike a refused version, malformed input ends in exit code 2. The text is a regular
    // expression anchored at the start only, hence the escaped parentheses in the table.
    EXPECT_EXIT(ReadBinaryOrReport(c.bytes), testing::ExitedWithCode(2),
                std::string("^ERROR: Deserialize qxir file failed! ") + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::qxir
