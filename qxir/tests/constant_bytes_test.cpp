// The rule that a constant's bytes fill its shape: the fault it names for each element type and
// shape, and the readers of every archive form that refuse a model breaking it.
#include "qxir/constant_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/archive_test_support.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk::qxir {
namespace {

using LayerList = std::vector<std::shared_ptr<Layer>>;

// One addition of the 2 x 3 model input "x" and the constant "k" of `shape` and `type` holding
// `bytes` bytes.
LayerList AddOfConstant(std::vector<std::uint32_t> shape, Tensor::element_type_t type, std::size_t bytes) {
  // "x" is given no bytes, so a fault found in this model can only be about "k".
  auto x = std::make_shared<Tensor>("x", std::vector<std::uint32_t>{2, 3}, type);
  auto k = std::make_shared<Tensor>("k", std::move(shape), type);
  // The bytes are put in directly and not through SetData, which takes whole elements: a row such
  // as 23 bytes of uint32 could not be built with it. Their value plays no part, only their
  // number.
  k->data.assign(bytes, 1);
  auto y = std::make_shared<Tensor>("y", std::vector<std::uint32_t>{2, 3}, type);
  // One shift for each integer operand, as every reader requires of an addition.
  x->shift = {0};
  k->shift = {0};
  y->shift = {0};
  y->is_model_output = true;
  // The constant is input 1 of the layer; the reader test below picks it up by that position.
  return {std::make_shared<ElementwiseAdd>("add", std::vector<std::shared_ptr<Tensor>>{x, k},
                                           std::vector<std::shared_ptr<Tensor>>{y})};
}

// The bytes needed are the product of the sides times the bytes per element. "k" need not suit the
// 2 x 3 input it is added to: the scalar and the four-sided rows still expect a verdict on the
// bytes alone.
TEST(ConstantBytesTest, EachElementTypeAndShapeIsHeldToItsBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> shape;
    Tensor::element_type_t type;
    std::size_t bytes;
    const char* want;  // the fault, "" for a constant that fills its shape
  };
  // A 2 x 3 shape has 6 elements, so int16 needs 12 bytes and int4, at one element a byte, needs
  // 6. An empty shape is a scalar of one element. The three huge sides multiply to more than 64
  // bits hold, which gives the "more than" text, but a zero side after them must still bring the
  // need down to 0. UNKNOWN has 0 bytes per element, so any contents are a fault.
  const Case kCases[] = {
      {"int8 filled", {2, 3}, Tensor::INT8, 6, ""},
      {"int8 one short", {2, 3}, Tensor::INT8, 5, "holds 5 bytes where its shape of int8 needs 6"},
      {"int8 one over", {2, 3}, Tensor::INT8, 7, "holds 7 bytes where its shape of int8 needs 6"},
      {"uint8 filled", {2, 3}, Tensor::UINT8, 6, ""},
      {"int4 one element a byte", {2, 3}, Tensor::INT4, 6, ""},
      {"int4 packed two a byte", {2, 3}, Tensor::INT4, 3, "holds 3 bytes where its shape of int4 needs 6"},
      {"uint1 filled", {2, 3}, Tensor::UINT1, 6, ""},
      {"int16 filled", {2, 3}, Tensor::INT16, 12, ""},
      {"int16 a byte an element", {2, 3}, Tensor::INT16, 6, "holds 6 bytes where its shape of int16 needs 12"},
      {"uint16 one element over", {2, 3}, Tensor::UINT16, 14, "holds 14 bytes where its shape of uint16 needs 12"},
      {"int32 filled", {2, 3}, Tensor::INT32, 24, ""},
      {"int32 a byte an element", {2, 3}, Tensor::INT32, 6, "holds 6 bytes where its shape of int32 needs 24"},
      {"uint32 one byte short", {2, 3}, Tensor::UINT32, 23, "holds 23 bytes where its shape of uint32 needs 24"},
      {"f32 filled", {2, 3}, Tensor::F32, 24, ""},
      {"int64 filled", {2, 3}, Tensor::INT64, 48, ""},
      {"int64 as int32", {2, 3}, Tensor::INT64, 24, "holds 24 bytes where its shape of int64 needs 48"},
      {"f64 one over", {2, 3}, Tensor::F64, 49, "holds 49 bytes where its shape of f64 needs 48"},
      {"scalar int32 filled", {}, Tensor::INT32, 4, ""},
      {"scalar int32 of one byte", {}, Tensor::INT32, 1, "holds 1 bytes where its shape of int32 needs 4"},
      {"zero elements with bytes", {0, 3}, Tensor::INT8, 3, "holds 3 bytes where its shape of int8 needs 0"},
      {"zero elements after a huge side",
       {4294967295u, 4294967295u, 4294967295u, 0},
       Tensor::INT16,
       2,
       "holds 2 bytes where its shape of int16 needs 0"},
      {"more elements than any size",
       {4294967295u, 4294967295u, 4294967295u},
       Tensor::INT8,
       1,
       "holds 1 bytes where its shape of int8 needs more than 18446744073709551615"},
      {"unknown type", {2, 3}, Tensor::UNKNOWN, 6, "holds 6 bytes where its shape of UNKNOWN needs 0"},
  };
  for (const Case& c : kCases) {
    const std::string fault = ConstantBytesFault(AddOfConstant(c.shape, c.type, c.bytes));
    // A first character of zero is the end of the text, so this picks the rows that expect no
    // fault.
    if (*c.want == 0) {
      EXPECT_EQ(fault, "") << c.name;
    } else {
      // The lead names the layer, its class and the constant; it is the same for every row, and
      // the table keeps only the part that changes.
      EXPECT_EQ(fault, std::string("layer add (ElementwiseAdd): constant k ") + c.want) << c.name;
    }
  }
}

TEST(ConstantBytesTest, OnlyTensorsNoLayerWritesAreConstants) {
  // "k" written by the first layer holds bytes of no meaning to its shape: it is no constant.
  auto x = std::make_shared<Tensor>("x", std::vector<std::uint32_t>{2, 3});
  // The type defaults to INT8, so this shape would need 6 bytes. The 2 given below would be a
  // fault if "k" were a constant, but the "relu" layer has it as an output.
  auto k = std::make_shared<Tensor>("k", std::vector<std::uint32_t>{2, 3});
  k->data.assign(2, 0);
  auto y = std::make_shared<Tensor>("y", std::vector<std::uint32_t>{2, 3});
  const LayerList written = {std::make_shared<ReluLayer>("relu", std::vector<std::shared_ptr<Tensor>>{x},
                                                         std::vector<std::shared_ptr<Tensor>>{k}),
                             std::make_shared<ElementwiseAdd>("add", std::vector<std::shared_ptr<Tensor>>{x, k},
                                                              std::vector<std::shared_ptr<Tensor>>{y})};
  EXPECT_EQ(ConstantBytesFault(written), "");
  // The first constant at fault in model order is the one named.
  LayerList two = AddOfConstant({2, 3}, Tensor::INT8, 6);
  // Each call makes tensors of its own, so the joined list holds two different constants both
  // named "k": the first with its 6 bytes, the second with 4. Only the layer name can tell them
  // apart in the message, which is why the second layer is renamed.
  const LayerList second = AddOfConstant({2, 3}, Tensor::INT8, 4);
  second[0]->name = "add2";
  two.push_back(second[0]);
  EXPECT_EQ(ConstantBytesFault(two),
            "layer add2 (ElementwiseAdd): constant k holds 4 bytes where its shape of int8 needs 6");
}

TEST(ConstantBytesTest, EveryReaderRefusesAModelWhoseConstantMissesItsShape) {
  // Six int32 elements need 24 bytes; 6 is what one byte per element would give.
  const LayerList bad = AddOfConstant({2, 3}, Tensor::INT32, 6);
  const LayerList good = AddOfConstant({2, 3}, Tensor::INT32, 24);
  const std::string fault = "layer add (ElementwiseAdd): constant k holds 6 bytes where its shape of int32 needs 24";
  // The directory and the path must outlive the loop at the end, since the file row holds `path`
  // by reference and uses it on each call.
  const ScopedTempDir dir;
  const std::string path = dir.File("model.qxir");
  struct Reader {
    const char* name;
    // Writes the first list in the row's archive form and reads it back into the second.
    std::function<void(const LayerList& written, LayerList& model)> read;
    std::string lead;  // what the fault's text starts with
  };
  const Reader kReaders[] = {
      {"file",
       [&path](const LayerList& written, LayerList& model) {
         // Both rounds use the same path, first for the bad model and then for the good one, so
         // the second save has to replace the first file.
         SaveQxirModelFile(path, written);
         LoadQxirModelFile(path, model);
       },
       path + ": "},
      {"binary stream",
       [](const LayerList& written, LayerList& model) {
         std::istringstream in(testing_support::WriteBinary(written));
         ReadLayerListArchive(in, model);
       },
       ""},
      {"json",
       [](const LayerList& written, LayerList& model) {
         std::istringstream in(testing_support::WriteJson(written));
         ReadLayerListJsonArchive(in, model);
       },
       ""},
  };
  for (const Reader& r : kReaders) {
    // The target starts out filled, so that a reader which cleared or partly replaced the list
    // before refusing would be noticed.
    LayerList model = good;
    try {
      r.read(bad, model);
      // Reached only when the read returns normally. An exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << r.name << ": a constant of 6 bytes for 24 must not load";
    } catch (const ConstantBytesError& e) {
      EXPECT_EQ(e.what(), r.lead + fault) << r.name;
    }
    // The lists hold shared pointers, so this compares object identity: the very same layers must
    // still be there, and an equal copy would not do.
    EXPECT_EQ(model, good) << r.name << ": a refused read leaves the model as it was";
    LayerList loaded;
    r.read(good, loaded);
    // The size is asserted, not just expected, because the next line indexes the list.
    ASSERT_EQ(loaded.size(), 1u) << r.name;
    EXPECT_EQ(loaded[0]->input_tensors[1]->data.size(), 24u) << r.name;
  }
}

}  // namespace
}  // namespace qxdk::qxir
