// The reference model of qxdk-pred as qxdk-sim reads it back: each tensor one initializer found by
// its name, with the shape, element type and bytes the comparison works on.
#include "tools/pred/reference_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxir/all_layers.h"
#include "runtime/base/element_type.h"
#include "sim/reference_model.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// Copies the bytes into a fresh tensor without checking them against the shape and type, so each
// caller has to give the right number itself: shape {2} of INT16 takes four bytes.
qxir::Tensor Filled(const std::string& name, std::vector<uint32_t> shape, qxir::Tensor::element_type_t type,
                    std::vector<uint8_t> bytes) {
  qxir::Tensor t(name, std::move(shape), type);
  t.data.assign(bytes.begin(), bytes.end());
  return t;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. After a failed parse the caller therefore carries on
// with whatever model came back.
ReferenceModel Parsed(const std::string& bytes) {
  bool parsed = false;
  ReferenceModel model = ReferenceModel::Parse(bytes.data(), bytes.size(), &parsed);
  EXPECT_TRUE(parsed);
  return model;
}

// Runs each row through SerializeReferenceModel, Parse and FindReferenceTensor, so a row passes
// only if writer and reader agree. The row's name is both the tensor's name and the text printed
// on failure.
TEST(ReferenceWriterTest, EveryElementTypeReadsBackAsTheSimulatorComparesIt) {
  struct Case {
    const char* name;
    qxir::Tensor::element_type_t type;
    std::vector<uint32_t> shape;
    std::vector<uint8_t> stored;
    // The reader reports four dimensions whatever the tensor's rank: {2, 3} is filled up with
    // leading ones to {1, 1, 2, 3}, and a scalar's empty shape becomes {1, 1, 1, 1}.
    T4<uint32_t> dims;
    uint32_t element_type;      // the runtime's code the simulator reads
    // Equal to `stored` except for the 4-bit types. There the high half of the stored byte is
    // dropped and rebuilt: for INT4, 0x08 has its sign bit set and reads as 0xF8, while for UINT4,
    // 0xF3 reads as 0x03.
    std::vector<uint8_t> read;  // the bytes it compares
  };
  // The multi-byte rows use bytes that differ or set the top bit, so a swapped byte order or a
  // lost sign shows. In the five-dimension row the leading 2 and 3 multiply into n = 6 and the
  // data order stays as it was.
  const Case kCases[] = {
      {"int8",
       qxir::Tensor::INT8,
       {1, 1, 2, 2},
       {1, 0xFF, 0x80, 7},
       {1, 1, 2, 2},
       ELEMENT_TYPE_INT8,
       {1, 0xFF, 0x80, 7}},
      {"uint8 of a 2-D shape",
       qxir::Tensor::UINT8,
       {2, 3},
       {0, 1, 2, 200, 254, 255},
       {1, 1, 2, 3},
       ELEMENT_TYPE_UINT8,
       {0, 1, 2, 200, 254, 255}},
      {"int16",
       qxir::Tensor::INT16,
       {2},
       {0x34, 0x12, 0xFE, 0xFF},
       {1, 1, 1, 2},
       ELEMENT_TYPE_INT16,
       {0x34, 0x12, 0xFE, 0xFF}},
      {"uint16", qxir::Tensor::UINT16, {1, 1}, {0xFF, 0xFF}, {1, 1, 1, 1}, ELEMENT_TYPE_UINT16, {0xFF, 0xFF}},
      {"int32", qxir::Tensor::INT32, {1}, {1, 2, 3, 0x84}, {1, 1, 1, 1}, ELEMENT_TYPE_INT32, {1, 2, 3, 0x84}},
      {"uint32", qxir::Tensor::UINT32, {1}, {1, 2, 3, 0x84}, {1, 1, 1, 1}, ELEMENT_TYPE_UINT32, {1, 2, 3, 0x84}},
      {"int64",
       qxir::Tensor::INT64,
       {1},
       {1, 2, 3, 4, 5, 6, 7, 0x88},
       {1, 1, 1, 1},
       ELEMENT_TYPE_INT64,
       {1, 2, 3, 4, 5, 6, 7, 0x88}},
      {"uint64",
       qxir::Tensor::UINT64,
       {1},
       {1, 2, 3, 4, 5, 6, 7, 0x88},
       {1, 1, 1, 1},
       ELEMENT_TYPE_UINT64,
       {1, 2, 3, 4, 5, 6, 7, 0x88}},
      {"float32", qxir::Tensor::F32, {1}, {0, 0, 0x80, 0x3F}, {1, 1, 1, 1}, ELEMENT_TYPE_FLOAT32, {0, 0, 0x80, 0x3F}},
      {"float64",
       qxir::Tensor::F64,
       {1},
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
       {1, 1, 1, 1},
       ELEMENT_TYPE_FLOAT64,
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      // One element per byte, from the byte's low bits: the simulator's 4-bit buffers sign-extend.
      {"int4 as int8",
       qxir::Tensor::INT4,
       {3},
       {0x07, 0x08, 0xFF},
       {1, 1, 1, 3},
       ELEMENT_TYPE_INT8,
       {0x07, 0xF8, 0xFF}},
      {"uint4 as uint8", qxir::Tensor::UINT4, {2}, {0x0F, 0xF3}, {1, 1, 1, 2}, ELEMENT_TYPE_UINT8, {0x0F, 0x03}},
      {"five dims fold into n",
       qxir::Tensor::INT8,
       {2, 3, 1, 1, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {6, 1, 1, 2},
       ELEMENT_TYPE_INT8,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"a scalar", qxir::Tensor::INT8, {}, {9}, {1, 1, 1, 1}, ELEMENT_TYPE_INT8, {9}},
  };
  for (const Case& c : kCases) {
    const qxir::Tensor tensor = Filled(c.name, c.shape, c.type, c.stored);
    const ReferenceModel model = Parsed(SerializeReferenceModel({&tensor}));
    const ReferenceTensor read = FindReferenceTensor(&model, c.name);
    // An ASSERT, because the comparisons below mean nothing for a tensor without data; it ends the
    // whole test, so later rows are not run.
    ASSERT_TRUE(read.HasData()) << c.name;
    EXPECT_EQ(read.shape, c.dims) << c.name;
    EXPECT_EQ(read.element_type, c.element_type) << c.name;
    EXPECT_EQ(read.data, c.read) << c.name;
  }
}

TEST(ReferenceWriterTest, TensorsKeepTheirOrderAndNames) {
  const qxir::Tensor a = Filled("scores", {1, 1, 1, 2}, qxir::Tensor::INT8, {1, 2});
  const qxir::Tensor b = Filled("conv1/relu", {1, 1, 1, 1}, qxir::Tensor::INT16, {3, 0});
  const ReferenceModel model = Parsed(SerializeReferenceModel({&a, &b}));
  ASSERT_EQ(model.InitializerCount(), 2u);
  EXPECT_EQ(FindReferenceTensor(&model, "scores").data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(FindReferenceTensor(&model, "conv1/relu").data, (std::vector<uint8_t>{3, 0}));
  // "scores" is a prefix of this name, so the lookup has to match whole names. A miss shows as a
  // tensor without data, not as an error.
  EXPECT_FALSE(FindReferenceTensor(&model, "scores0").HasData());
}

// One INT8 element and no bytes: the selection test looks at names, the output flag and the layer
// links, not at values.
std::shared_ptr<qxir::Tensor> Feature(const std::string& name) {
  return std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 1, 1, 1}, qxir::Tensor::INT8);
}

// The graph is in -> a -> mid -> b -> out, with a second branch in -> c -> side, so it has one
// inner tensor and two model outputs.
TEST(ReferenceWriterTest, ModelOutputsOrEveryLayerOutput) {
  auto in = Feature("in");
  auto mid = Feature("mid");
  auto out = Feature("out");
  auto side = Feature("side");
  out->is_model_output = true;
  side->is_model_output = true;
  const std::vector<std::shared_ptr<qxir::Layer>> layers = {
      std::make_shared<qxir::ReluLayer>("a", std::vector{in}, std::vector{mid}),
      std::make_shared<qxir::ReluLayer>("b", std::vector{mid}, std::vector{out}),
      std::make_shared<qxir::ReluLayer>("c", std::vector{in}, std::vector{side}),
  };
  reference::Evaluation evaluation;
  for (const auto& t : {in, mid, side, out}) evaluation.tensors.emplace(t->name, *t);
  // Puts side before out on purpose, the reverse of the layer list, so that the two calls below
  // show which order each one follows.
  evaluation.order = {"mid", "side", "out"};
  const auto names = [](const std::vector<const qxir::Tensor*>& tensors) {
    std::vector<std::string> list;
    for (const qxir::Tensor* t : tensors) list.push_back(t->name);
    return list;
  };
  // With false, the flagged outputs come in the order of their layers, b before c. With true, the
  // result follows evaluation.order, and "in", which is not listed there, stays out.
  EXPECT_EQ(names(ReferenceTensors(evaluation, layers, false)), (std::vector<std::string>{"out", "side"}));
  EXPECT_EQ(names(ReferenceTensors(evaluation, layers, true)), (std::vector<std::string>{"mid", "side", "out"}));
}

TEST(ReferenceWriterTest, TheFileIsReplacedWholeOrLeftAlone) {
  ScopedTempDir dir;
  const qxir::Tensor a = Filled("scores", {1, 1, 1, 2}, qxir::Tensor::INT8, {1, 2});
  const std::string path = dir.File("ref.onnx");
  // An existing file with other content shows that the write replaces it and does not append to
  // it.
  WriteTestFile(path, "old");
  WriteReferenceModel(path, {&a});
  const std::string bytes = ReadTestFile(path);
  const ReferenceModel model = Parsed(bytes);
  EXPECT_EQ(FindReferenceTensor(&model, "scores").data, (std::vector<uint8_t>{1, 2}));

  // From here to the end of the test, user errors arrive as UserError exceptions, which both catch
  // blocks below depend on.
  ScopedUserErrorsAsExceptions as_exceptions;
  const std::string missing = dir.File("no/such/ref.onnx");
  try {
    WriteReferenceModel(missing, {&a});
    ADD_FAILURE() << "written into a missing folder";
  } catch (const UserError& e) {
    EXPECT_EQ(e.status(), 2);
    EXPECT_NE(e.text().find(missing), std::string::npos) << e.text();
  }
  struct stat status {};
  // Not even the first missing folder may exist afterwards: the failed write must not create part
  // of the path.
  EXPECT_NE(::stat(dir.File("no").c_str(), &status), 0);
  // A type without an ONNX form names the tensor.
  const qxir::Tensor unknown = Filled("odd", {1}, qxir::Tensor::UNKNOWN, {});
  try {
    SerializeReferenceModel({&unknown});
    ADD_FAILURE() << "an unknown element type was written";
  } catch (const UserError& e) {
    EXPECT_NE(e.text().find("tensor odd has the element type"), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace qxdk
