// The second-generation lookup-table checkers: the shape and element types of a table lookup,
// and the scale-quantised lookup table that is no longer supported.
#include <gtest/gtest.h>

#include <optional>

#include "checker/v31_checkers.h"
#include "qxir/lut_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Layer;
using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// Builds a one-off tensor for the tables below. The shape is taken by value and moved on, so
// passing `kNhwc` leaves that shared constant intact; int8 is the default because most cases vary
// only one tensor's type.
TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// What `checker` records for `layer`: the same on V31 and V3E, with the quantisation-parameter
// checks on and off.
Messages Recorded(const V31Checker& checker, const Layer& layer) {
  // Holds the messages of the first run, V31 with the switch on. The other three runs are compared
  // with it, so a mismatch here means the result depends on the march or the switch, while wrong
  // wording common to all four shows up in the caller's comparison.
  std::optional<Messages> first;
  for (const bool is_v3e : {false, true}) {
    for (const bool check_quanti_param : {true, false}) {
      // A new manager for each run keeps one run's messages out of the next run's list.
      V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
      checker.Check(layer, manager);
      // Counted before the lookup below, since `operator[]` adds an empty entry when nothing was
      // recorded under the layer's name.
      EXPECT_LE(manager.layer_messages.size(), 1u) << layer.name;
      // Copied because the manager is destroyed at the end of this pass. An empty list means the
      // checker accepted the layer.
      const Messages got = manager.layer_messages[layer.name];
      // Tests whether a run has been stored, not whether it had messages: an accepted layer stores
      // an empty list, and later runs are still compared with it.
      if (first) {
        EXPECT_EQ(got, *first) << layer.name << " (V3E " << is_v3e << ", switch " << check_quanti_param << ")";
      } else {
        first = got;
      }
    }
  }
  // The first pass always fills `first`, so there is a value to return.
  return *first;
}

const std::vector<uint32_t> kNhwc = {1, 4, 4, 8};

TEST(LutV31CheckersTest, TableLookupsKeepShapeAndTypes) {
  // In the calls below, `{nullptr}` is a list holding one null tensor, while `{}` is a list with
  // no tensors; the two lead to different messages.
  const auto lut2 = [](const std::string& name, std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
    return std::make_shared<qxir::Lut2Layer>(name, std::move(in), std::move(out));
  };
  const auto fast = [](const std::string& name, std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
    return std::make_shared<qxir::LutFastLayer>(name, std::move(in), std::move(out));
  };
  // Carries no layer name, so several cases can share it. It comes last in "every dimension",
  // which shows that mismatched dimensions don't stop the type comparison.
  const std::string kLut2Type =
      "In Lut2 layer, the element type of output should not be set to int16 when the element type of input is set to "
      "int8";
  // The layer is held through its base type so that both lookup kinds fit in one table. An empty
  // `want` means the layer must be accepted.
  struct Case {
    std::shared_ptr<Layer> layer;
    Messages want;
  };
  // A layer's name is also its case label and opens many of the expected messages, so renaming a
  // case means changing its text too. Messages must match in number and order. In "too big", 4096
  // * 512 * 512 * 2 is 2147483648 elements, which at two bytes each for int16 gives the 4294967296
  // reported, once per tensor. In "int32", the output also has 9 channels against 8, yet only the
  // type message is expected, because a failed tensor test ends the check before shapes are
  // compared.
  const Case kCases[] = {
      {lut2("int8 to int8", {T("x", kNhwc)}, {T("y", kNhwc)}), {}},
      {lut2("int8 to int16", {T("x", kNhwc)}, {T("y", kNhwc, Tensor::INT16)}), {kLut2Type}},
      {lut2("int16 to int8", {T("x", kNhwc, Tensor::INT16)}, {T("y", kNhwc)}), {}},
      {lut2("int16 to int16", {T("x", kNhwc, Tensor::INT16)}, {T("y", kNhwc, Tensor::INT16)}), {}},
      {lut2("channels", {T("x", kNhwc)}, {T("y", {1, 4, 4, 9})}),
       {"channels layer, the shape of input should be equal with the shape of output. But the shape of input is 8 , "
        "the shape of output is 9"}},
      {lut2("every dimension", {T("x", {1, 4, 4, 8})}, {T("y", {2, 4, 5, 8}, Tensor::INT16)}),
       {"every dimension layer, the shape of input should be equal with the shape of output. But the shape of input "
        "is 1 , the shape of output is 2",
        "every dimension layer, the shape of input should be equal with the shape of output. But the shape of input "
        "is 4 , the shape of output is 5",
        kLut2Type}},
      // The maximum shape follows the input's rank, so an output of higher rank fails the range
      // step and the check stops before the rank comparison.
      {lut2("higher output rank", {T("x", {1, 4, 8})}, {T("y", {1, 4, 8, 1})}),
       {"higher output rank layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the "
        "tensor shape is 4, and the maxshape_nhwc shape is 3"}},
      // The input's last dimension has no partner in the output and is not compared.
      {lut2("lower output rank", {T("x", {1, 4, 8, 2})}, {T("y", {1, 4, 9})}),
       {"Input' shape should equal to output' shape CHECK failed: 4 == 3",
        "lower output rank layer, the shape of input should be equal with the shape of output. But the shape of "
        "input is 8 , the shape of output is 9"}},
      {lut2("int32", {T("x", kNhwc, Tensor::INT32)}, {T("y", {1, 4, 4, 9}, Tensor::INT16)}),
       {"x data type error! expected type: [int8 int16 ], but you provided type : int32"}},
      {lut2("f32 output", {T("x", kNhwc)}, {T("y", kNhwc, Tensor::F32)}),
       {"y data type error! expected type: [int8 int16 ], but you provided type : f32"}},
      // Both tensors are tested before the check stops.
      {lut2("both tensors", {T("x", {1, 0, 4, 8})}, {T("y", {1, 4, 4, 8, 1})}),
       {"both tensors layer, feature size in axis 1 should in range [1, 65536]. But given size 0",
        "both tensors layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor "
        "shape is 5, and the maxshape_nhwc shape is 4"}},
      {lut2("rank 0", {T("x", {})}, {T("y", kNhwc)}),
       {"rank 0 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "0, and the maxshape_nhwc shape is 0",
        "rank 0 layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
        "4, and the maxshape_nhwc shape is 0"}},
      {lut2("too big", {T("x", {4096, 512, 512, 2}, Tensor::INT16)}, {T("y", {4096, 512, 512, 2}, Tensor::INT16)}),
       {"too big layer, feature size (4294967296) should less than max size(1073741824). ",
        "too big layer, feature size (4294967296) should less than max size(1073741824). "}},
      {lut2("two inputs", {T("x", kNhwc), T("z", kNhwc)}, {T("y", kNhwc)}),
       {"two inputs layer, number of input should be: 1, number of output should be: 1. But the number of input is: "
        "2, and the number of output is: 1"}},
      {lut2("no output", {T("x", kNhwc)}, {}),
       {"no output layer, number of input should be: 1, number of output should be: 1. But the number of input is: "
        "1, and the number of output is: 0"}},
      {lut2("nulls", {nullptr}, {nullptr}), {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
      {fast("fast int8 to int16", {T("x", kNhwc)}, {T("y", kNhwc, Tensor::INT16)}),
       {"In ConvLut layer, the element type of output should not be set to int16 when the element type of input is "
        "set to int8"}},
      {fast("fast int16 to int8", {T("x", kNhwc, Tensor::INT16)}, {T("y", kNhwc)}), {}},
      {fast("fast channels", {T("x", kNhwc)}, {T("y", {1, 4, 4, 9})}),
       {"fast channels layer, the shape of input should be equal with the shape of output. But the shape of input is "
        "8 , the shape of output is 9"}},
      {fast("fast null output", {T("x", kNhwc)}, {nullptr}), {"Tensor output 0 cannot be null"}},
  };
  for (const Case& c : kCases) {
    // The table doesn't name a checker, so the layer's own type selects it. Everything other than
    // Lut2 goes to the fast checker; a case of a third kind would need its own branch.
    if (c.layer->GetLayerType() == Layer::Lut2) {
      EXPECT_EQ(Recorded(Lut2V31Checker(), *c.layer), c.want) << c.layer->name;
    } else {
      EXPECT_EQ(Recorded(LutFastV31Checker(), *c.layer), c.want) << c.layer->name;
    }
  }
}

// Rejection must not depend on the tensors: valid, absent, null and malformed ones all give the
// same single message, with no tensor errors beside it.
TEST(LutV31CheckersTest, EverySLutLayerIsRejected) {
  const auto slut = [](const std::string& name, std::vector<TensorPtr> in, std::vector<TensorPtr> out) {
    return std::make_shared<qxir::SLutLayer>(name, std::move(in), std::move(out));
  };
  // The last entry combines a rank 0 f64 tensor, a zero dimension and a rank 11 output. The
  // parentheses in `(11, 0)` matter: they make eleven zeros, where braces would make the two
  // dimensions 11 and 0.
  const std::shared_ptr<Layer> kLayers[] = {
      slut("slut", {T("x", kNhwc)}, {T("y", kNhwc)}),
      slut("no tensors", {}, {}),
      slut("nulls", {nullptr, nullptr}, {nullptr}),
      slut("bad tensors", {T("x", {}, Tensor::F64), T("z", {0})}, {T("y", std::vector<uint32_t>(11, 0))}),
  };
  for (const auto& layer : kLayers) {
    // Comparing whole lists also fails if anything is recorded in addition to this message.
    EXPECT_EQ(Recorded(SLutV31Checker(), *layer),
              Messages{"Feature number CHECK failed: " + layer->name + ", SLut layer is no longer supported."});
  }
}

}  // namespace
}  // namespace qxdk::checker
