// The march-independent checkers of Slice, Concat, Split, QuantiFlatten, PAD and the gather and
// scatter kinds: the findings of each, in order, and their behaviour on malformed layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/qxir_checkers.h"
#include "checker/tests/qxir_checker_cases.h"
#include "qxir/movement_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk::checker {
namespace {

using namespace qxir_cases;

// As a signed number these bits would be -1, and adding 1 in 32 bits gives 0. The cases use it to
// show that attributes are read as unsigned and that sums are formed in 64 bits.
constexpr uint32_t kMax = UINT32_MAX;

// The three lists are stored as given, with no match to the rank of the input or to each other, so
// that cases can make them too short or uneven.
std::shared_ptr<qxir::SliceLayer> Slice(Shape in, Shape out, Shape begin, Shape end, Shape step) {
  auto layer = Make<qxir::SliceLayer>({T("in", std::move(in))}, {T("out", std::move(out))});
  layer->begin = std::move(begin);
  layer->end = std::move(end);
  layer->step = std::move(step);
  return layer;
}

// The tests run from the general to the particular: tensor counts and nulls, empty shapes, list
// lengths, and then the values in each dimension. A failure in one of the first groups ends the
// check, so those rows expect nothing about the lists or values.
TEST(SliceQxirCheckerTest, Findings) {
  // The output has 4 rows because the usual window runs from 2 to 6 in H with step 1.
  const Shape in = {1, 8, 8, 4}, out = {1, 4, 8, 4};
  // The helper always makes real tensors, so the nulls are put in afterwards. The lists of one
  // entry do not fit rank 4, yet no finding about them is expected, since the null tensors end the
  // check.
  auto null_tensors = Slice(in, out, {0}, {1}, {1});
  null_tensors->input_tensors[0] = nullptr;
  null_tensors->output_tensors[0] = nullptr;
  // The lists are too short here as well, which shows that a wrong tensor count stops the check
  // before their lengths are compared.
  auto two_inputs = Slice(in, out, {0}, {1}, {1});
  two_inputs->input_tensors.push_back(T("extra", in));
  // Within a dimension the order is begin < end, end <= size, step > 0, and all three can fail
  // together, as for begin 9, end 9, size 8 and step 0. The output size is not compared with the
  // window: a step of 4294967295 in H passes although the output still has 4 rows. Slicing along N
  // is recognised by the output's first size, 2 against 1, and is reported before the findings of
  // the single dimensions.
  ExpectCases(
      SliceQxirChecker(),
      {
          {"a window of H", Slice(in, out, {0, 2, 0, 0}, {1, 6, 8, 4}, {1, 1, 1, 1}), {}},
          {"empty range in H",
           Slice(in, out, {0, 6, 0, 0}, {1, 6, 8, 4}, {1, 1, 1, 1}),
           {"The begin should be less than end in dimension 1 CHECK failed: 6 < 6"}},
          {"zero step", Slice(in, out, {0, 2, 0, 0}, {1, 6, 8, 4}, {1, 1, 0, 1}), {"The step[2] CHECK failed: 0 > 0"}},
          {"sliced along N and past the end in C",
           Slice(in, {2, 4, 8, 4}, {0, 2, 0, 0}, {1, 6, 8, 5}, {1, 1, 1, 1}),
           {"Do not support slice at direction N.",
            "The end should be less than or equal to shape in dimension 3 CHECK failed: 5 <= 4"}},
          {"all three tests of one dimension in order",
           Slice(in, out, {0, 9, 0, 0}, {1, 9, 8, 4}, {1, 0, 1, 1}),
           {"The begin should be less than end in dimension 1 CHECK failed: 9 < 9",
            "The end should be less than or equal to shape in dimension 1 CHECK failed: 9 <= 8",
            "The step[1] CHECK failed: 0 > 0"}},
          {"entries read as unsigned: a huge begin fails, a huge step passes",
           Slice(in, out, {kMax, 2, 0, 0}, {1, 6, 8, 4}, {1, kMax, 1, 1}),
           {"The begin should be less than end in dimension 0 CHECK failed: 4294967295 < 1"}},
          {"lists shorter than the rank",
           Slice(in, out, {0, 2, 0}, {1, 6, 8}, {1, 1, 1}),
           {"The shape of begin, input should be same, but get 3, 4"}},
          {"lists of different lengths",
           Slice(in, out, {0, 2, 0, 0}, {1, 6, 8}, {1, 1, 1, 1}),
           {"The shape of begin, end, and step should be same, but get 4, 3, 4"}},
          {"empty output dimensions",
           Slice(in, {1, 0, 8, 0}, {0, 2, 0, 0}, {1, 6, 8, 4}, {1, 1, 1, 1}),
           {"Output shape[1] CHECK failed: 0 > 0", "Output shape[3] CHECK failed: 0 > 0"}},
          {"empty input shape", Slice({}, out, {}, {}, {}), {"The given input or output is empty."}},
          {"empty output shape", Slice(in, {}, {}, {}, {}), {"The given input or output is empty."}},
          {"null tensors", null_tensors, {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
          {"two inputs",
           two_inputs,
           {"layer layer, number of input should be: 1, number of output should be: 1. But the number of "
            "input is: 2, and the number of output is: 1"}},
      });
}

TEST(SliceQxirCheckerTest, ALayerOfAnotherClassIsAnInternalError) {
  // One input and one output with non-empty shapes, as a slice has, so it is the layer class alone
  // that the checker cannot accept.
  const auto concat = Make<qxir::ConcatLayer>({T("in", {1, 8, 8, 4})}, {T("out", {1, 4, 8, 4})});
  // The child process started by EXPECT_DEATH must end with this text on its error stream. A
  // recorded finding would not satisfy the test.
  EXPECT_DEATH(CheckLayer(SliceQxirChecker(), *concat), "internal error");
}

// No attribute gives the concat dimension. The checker finds it for each input as the single
// dimension whose size differs from the output's, then adds up the input sizes along it.
TEST(ConcatQxirCheckerTest, Findings) {
  const auto concat = [](std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
    return Make<qxir::ConcatLayer>(std::move(inputs), std::move(outputs));
  };
  // Against an output of {1, 4, 4, 16} both differ only in dimension 3, and 8 + 8 = 16. They have
  // different names because the messages quote the tensor at fault.
  const TensorPtr a = T("a", {1, 4, 4, 8}), b = T("b", {1, 4, 4, 8});
  // Expected when an input yields no dimension: it has another rank, is null, differs in two
  // dimensions, or equals the output. One such input is enough, and the sizes are then not added
  // up.
  const char* const kNoMatch = "The concat dim of inputs cannot match the output";
  // With inputs along different dimensions the sum still follows the first one's: a differs in
  // dimension 3, so 8 + 16 = 24 is set against 16. The sum that wraps is 4294967295 + 2 =
  // 4294967297, which in 32 bits would be 1 and match the output. A wrong count or a null output
  // ends the check, so those rows have no message about the concat dimension, while a null input
  // is followed by one.
  ExpectCases(
      ConcatQxirChecker(),
      {
          {"along C", concat({a, b}, {T("o", {1, 4, 4, 16})}), {}},
          {"sizes do not add up",
           concat({a, b}, {T("o", {1, 4, 4, 15})}),
           {"The sum of inputs concat dim size is expected to equal that dim of the output,\nbut the sum of inputs "
            "concat dim is 16, the output concat dim is 15"}},
          {"each input differs in two dimensions",
           concat({a, b}, {T("o", {1, 8, 4, 16})}),
           {"Expects only 1 different dimension, but 2 detected\nThe 1th dimension of input 'a' and output are "
            "different (out: 8, in: 4).\nThe 3th dimension of input 'a' and output are different (out: 16, in: 8).",
            "Expects only 1 different dimension, but 2 detected\nThe 1th dimension of input 'b' and output are "
            "different (out: 8, in: 4).\nThe 3th dimension of input 'b' and output are different (out: 16, in: 8).",
            kNoMatch}},
          {"inputs along different dimensions",
           concat({a, T("c", {1, 2, 4, 16})}, {T("o", {1, 4, 4, 16})}),
           {"All the concat directions of inputs are expected to be the same, but the concat direction of 1th input "
            "is different from others.",
            "The sum of inputs concat dim size is expected to equal that dim of the output,\nbut the sum of inputs "
            "concat dim is 24, the output concat dim is 16"}},
          {"an input of another rank",
           concat({T("r", {1, 4, 8}), b}, {T("o", {1, 4, 4, 16})}),
           {"layer layer, the input shape should equal to the output shape, but the input shape is3, and the output "
            "shape is 4",
            kNoMatch}},
          {"an input equal to the output notes no dimension",
           concat({T("o1", {1, 4, 4, 16}), T("o2", {1, 4, 4, 16})}, {T("o", {1, 4, 4, 16})}),
           {kNoMatch}},
          {"a sum that wraps in 32 bits",
           concat({T("h", {1, 1, 1, kMax}), T("t", {1, 1, 1, 2})}, {T("o", {1, 1, 1, 1})}),
           {"The sum of inputs concat dim size is expected to equal that dim of the output,\nbut the sum of inputs "
            "concat dim is 4294967297, the output concat dim is 1"}},
          {"one input",
           concat({T("o", {1, 4, 4, 16})}, {T("o", {1, 4, 4, 16})}),
           {"Expect number of inputs: 2, but 1 provided."}},
          {"two outputs",
           concat({a, b}, {T("o", {1, 4, 4, 16}), T("p", {1, 4, 4, 16})}),
           {"Expect number of outputs: 1, but 2 provided."}},
          {"a null input", concat({nullptr, b}, {T("o", {1, 4, 4, 16})}), {"Tensor input 0 cannot be null", kNoMatch}},
          {"a null output", concat({a, b}, {nullptr}), {"Tensor output 0 cannot be null"}},
      });
}

// This mirrors the concat test with the roles exchanged: each output is compared with the one
// input to find the split dimension, and the output sizes are added up along it.
TEST(SplitQxirCheckerTest, Findings) {
  const auto split = [](std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
    return Make<qxir::SplitLayer>(std::move(inputs), std::move(outputs));
  };
  // Both outputs differ from the input only in dimension 3, and 8 + 8 gives back its 16.
  const TensorPtr in = T("in", {1, 4, 4, 16}), a = T("a", {1, 4, 4, 8}), b = T("b", {1, 4, 4, 8});
  // A single output without a usable split dimension brings this message, even when the other
  // output is fine.
  const char* const kNoMatch = "The split dim of outputs cannot match the input";
  // In the row with different dimensions a points to dimension 3 and c to dimension 1; the sum is
  // taken along a's, 8 + 16 = 24 against 16. When ranks differ the message gives the input's rank
  // first, here 4 and then 3, the reverse of the concat case. A null input leaves nothing to
  // compare with and ends the check, but a null output is reported and then followed by the
  // general message.
  ExpectCases(
      SplitQxirChecker(),
      {
          {"along C", split({in}, {a, b}), {}},
          {"sizes do not add up",
           split({in}, {a, T("c", {1, 4, 4, 7})}),
           {"The sum of outputs split dim size is expected to equal that dim of the input,\nbut the sum of outputs "
            "split dim is 15, the input split dim is 16"}},
          {"an output differs in two dimensions",
           split({in}, {T("w", {1, 8, 4, 8}), b}),
           {"Expects only 1 different dimension, but 2 detected\nThe 1th dimension of input and output 'w' are "
            "different (out: 8, in: 4).\nThe 3th dimension of input and output 'w' are different (out: 8, in: 16).",
            kNoMatch}},
          {"outputs along different dimensions",
           split({in}, {a, T("c", {1, 2, 4, 16})}),
           {"All the split directions of outputs are expected to be the same, but the split direction of 1th output "
            "is different from others.",
            "The sum of outputs split dim size is expected to equal that dim of the input,\nbut the sum of outputs "
            "split dim is 24, the input split dim is 16"}},
          {"an output of another rank",
           split({in}, {a, T("r", {1, 4, 8})}),
           {"layer layer, the input shape should equal to the output shape, but the input shape is4, and the output "
            "shape is 3",
            kNoMatch}},
          {"a sum that wraps in 32 bits",
           split({T("in", {1, 1, 1, 1})}, {T("h", {1, 1, 1, kMax}), T("t", {1, 1, 1, 2})}),
           {"The sum of outputs split dim size is expected to equal that dim of the input,\nbut the sum of outputs "
            "split dim is 4294967297, the input split dim is 1"}},
          {"two inputs", split({in, in}, {a, b}), {"Expect number of inputs: 1, but 2 provided."}},
          {"one output", split({in}, {a}), {"Expect number of outputs: 2, but 1 provided."}},
          {"a null input", split({nullptr}, {a, b}), {"Tensor input 0 cannot be null"}},
          {"a null output", split({in}, {a, nullptr}), {"Tensor output 1 cannot be null", kNoMatch}},
      });
}

// Input and output are each validated first, and the output is still examined when the input has
// failed. The shapes are compared only if both passed.
TEST(QuantiFlattenQxirCheckerTest, Findings) {
  const auto flatten = [](std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
    return Make<qxir::QuantiFlatten>(std::move(inputs), std::move(outputs));
  };
  // N is kept and the rest is folded into the last dimension: 3 * 4 * 5 = 60.
  const TensorPtr in = T("in", {2, 3, 4, 5}), out = T("out", {2, 1, 1, 60});
  // A zero dimension gives one finding for each, in the order N, H, W, C, and takes the place of
  // the shape comparison: with H = 0 nothing is said about the output's 60. Several wrong output
  // sizes still make one message. For 65536 * 65536 * 1 the flat size is 4294967296; in 32 bits it
  // would be 0 and agree with the output of that row, so the product has to be formed in 64 bits.
  ExpectCases(
      QuantiFlattenQxirChecker(),
      {
          {"flattened", flatten({in}, {out}), {}},
          {"wrong flat size",
           flatten({in}, {T("out", {2, 1, 1, 59})}),
           {"QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [2, 1, 1, 60], but [2, 1, 1, 59] provided."}},
          {"wrong N and H",
           flatten({in}, {T("out", {3, 2, 1, 60})}),
           {"QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [2, 1, 1, 60], but [3, 2, 1, 60] provided."}},
          {"zero H",
           flatten({T("in", {2, 0, 4, 5})}, {out}),
           {"H dimension is expected to be non zero, but 0 provided."}},
          {"all zero",
           flatten({T("in", {0, 0, 0, 0})}, {out}),
           {"N dimension is expected to be non zero, but 0 provided.",
            "H dimension is expected to be non zero, but 0 provided.",
            "W dimension is expected to be non zero, but 0 provided.",
            "C dimension is expected to be non zero, but 0 provided."}},
          {"a flat size that wraps in 32 bits",
           flatten({T("in", {1, 65536, 65536, 1})}, {T("out", {1, 1, 1, 0})}),
           {"QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [1, 1, 1, 4294967296], but [1, 1, 1, 0] provided."}},
          {"the output is checked after an input failure",
           flatten({in, in}, {T("out", {2, 60})}),
           {"Expect number of inputs: 1, but 2 provided.", "Tensor out expects be 4 dimensions, but 2 provided."}},
          {"a null input", flatten({nullptr}, {out}), {"Tensor input 0 cannot be null"}},
          {"an input of rank 3 and no output",
           flatten({T("in", {2, 3, 4})}, {}),
           {"Tensor in expects be 4 dimensions, but 3 provided.", "Expect number of outputs: 1, but 0 provided."}},
          {"a null output", flatten({in}, {nullptr}), {"Tensor output 0 cannot be null"}},
      });
}

std::shared_ptr<qxir::PadLayer> Pad(std::vector<TensorPtr> inputs, TensorPtr output, Shape before, Shape after) {
  // The braces always make a list of one entry, so a null output reaches the checker as a null
  // tensor and not as a missing one.
  auto layer = Make<qxir::PadLayer>(std::move(inputs), {std::move(output)});
  // Neither list is fitted to the rank of the input, which lets the cases pass lists with fewer
  // than four entries.
  layer->pad_before = std::move(before);
  layer->pad_after = std::move(after);
  return layer;
}

// The inferred size of a dimension is input + before + after. It is compared with the output only
// once the tensor count, the nulls and the rank of 4 on both sides have been tested.
TEST(PadCheckerTest, Findings) {
  const TensorPtr in = T("in", {1, 4, 4, 3}), out = T("out", {1, 6, 6, 3});
  // One row or column is added on each side of H and W, so 4 + 1 + 1 = 6, while N and C stay as
  // they are.
  const Shape around = {0, 1, 1, 0};
  // The message names neither dimension nor size, so any number of disagreements looks the same.
  // The tab, the space and the newline are part of the expected text.
  const char* const kDisagree = "\tOutput shape disagree with inferred shape. \n";
  // In the row that wraps, C is 3 + 4294967295 + 1 = 4294967299, which 32 bits would cut to 3, the
  // output's own size; the finding shows that the sum is wider. With before = {0, 1} only N and H
  // are covered by both lists, and both agree. With {0, 2} the inferred H is 4 + 2 + 1 = 7 against
  // 6, so a short list does not hide a fault in the part it covers.
  ExpectCases(PadChecker(),
              {
                  {"one around H and W", Pad({in}, out, around, around), {}},
                  {"wrong C", Pad({in}, T("out", {1, 6, 6, 4}), around, around), {kDisagree}},
                  {"an inferred size that wraps in 32 bits",
                   Pad({in}, T("out", {1, 4, 4, 3}), {0, 0, 0, kMax}, {0, 0, 0, 1}),
                   {kDisagree}},
                  {"short pad lists compare the dimensions they cover", Pad({in}, out, {0, 1}, around), {}},
                  {"a short list still finds a wrong covered size", Pad({in}, out, {0, 2}, around), {kDisagree}},
                  {"two inputs", Pad({in, in}, out, around, around), {"Expect number of inputs: 1, but 2 provided."}},
                  {"input of rank 3",
                   Pad({T("in", {4, 4, 3})}, out, around, around),
                   {"Tensor in expects be 4 dimensions, but 3 provided."}},
                  {"output of rank 5",
                   Pad({in}, T("out", {1, 1, 6, 6, 3}), around, around),
                   {"Tensor out expects be 4 dimensions, but 5 provided."}},
                  {"a null input", Pad({nullptr}, out, around, around), {"Tensor input 0 cannot be null"}},
                  {"a null output", Pad({in}, nullptr, around, around), {"Tensor output 0 cannot be null"}},
              });
}

TEST(PadCheckerTest, ALayerOfAnotherClassIsAnInternalError) {
  // The tensors would suit a padding of one around H and W, so only the class of the layer is
  // wrong.
  const auto slice = Make<qxir::SliceLayer>({T("in", {1, 4, 4, 3})}, {T("out", {1, 6, 6, 3})});
  EXPECT_DEATH(CheckLayer(PadChecker(), *slice), "internal error");
}

// These four checkers are tested on the number of inputs alone. The rows also show what is left
// unexamined: Gather passes with no output, and Scatter passes with a null second input.
TEST(GatherScatterCheckersTest, InputCounts) {
  // One tensor can stand for all inputs and outputs, since only the length of the input list
  // matters here.
  const TensorPtr t = T("t", {1, 8, 8, 4});
  // Scatter and OnnxGather give the same words. GatherElements also wants two inputs but has a
  // message of its own, so its row spells it out.
  const char* const kTwo = "Invalid input number,input number should be equals 2";
  struct CountCase {
    const char* name;
    // A reference, so the checkers must be declared before the table and outlive it. Copying a
    // case into the vector still leaves it bound to the same checker.
    const QxirChecker& checker;
    std::shared_ptr<qxir::Layer> layer;
    Messages want;
  };
  const GatherChecker gather;
  const ScatterChecker scatter;
  const OnnxGatherChecker onnx_gather;
  const GatherElementsChecker gather_elements;
  const std::vector<CountCase> cases = {
      {"Gather with 1 input", gather, Make<qxir::GatherLayer>({t}, {}), {}},
      {"Gather with 2 inputs",
       gather,
       Make<qxir::GatherLayer>({t, t}, {t}),
       {"Invalid input number,input number should be equals 1"}},
      {"Scatter with 2 inputs", scatter, Make<qxir::ScatterLayer>({t, nullptr}, {t}), {}},
      {"Scatter with 3 inputs", scatter, Make<qxir::ScatterLayer>({t, t, t}, {t}), {kTwo}},
      {"OnnxGather with 2 inputs", onnx_gather, Make<qxir::OnnxGatherLayer>({t, t}, {t}), {}},
      {"OnnxGather with 1 input", onnx_gather, Make<qxir::OnnxGatherLayer>({t}, {t}), {kTwo}},
      {"GatherElements with 2 inputs", gather_elements, Make<qxir::GatherElementsLayer>({t, t}, {t}), {}},
      {"GatherElements with 1 input",
       gather_elements,
       Make<qxir::GatherElementsLayer>({t}, {t}),
       {"Invalid input number, should have two inputs, one is input tensor, another is indices"}},
  };
  // The name is printed when a comparison fails; without it the rows would be hard to tell apart.
  for (const CountCase& c : cases) EXPECT_EQ(CheckLayer(c.checker, *c.layer), c.want) << c.name;
}

// Random layers of every kind above: null entries, ranks 0 to 11, empty and long attribute
// lists, zero and huge sizes. Each check records or passes, only under the layer's name, and
// gives the same findings when run again.
TEST(QxirShapeCheckersPropertyTest, RandomLayersAreCheckedWithoutEndingTheProcess) {
  // A fixed seed lets a failing round be run again with the same build. Where one call draws two
  // tensor lists, the order is up to the compiler, so the layers can differ between compilers.
  std::mt19937 random(20240611);
  const auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  // Small sizes make dimensions coincide often, and the ones near 65536, 0x80000000 and kMax push
  // sums and products past 32 bits.
  const uint32_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 16, 256, 65535, 65536, 0x7fffffffu, 0x80000000u, kMax};
  const auto size = [&] { return pick(4) == 0 ? static_cast<uint32_t>(random()) : kSizes[pick(std::size(kSizes))]; };
  const auto shape = [&] {
    // At least three quarters of the shapes have rank 4, which most of these checkers need before
    // they compare sizes. The rest have any rank from 0 to 11, including none.
    Shape s(pick(4) == 0 ? pick(12) : 4);
    for (uint32_t& d : s) d = pick(3) == 0 ? size() : 1 + pick(8);
    return s;
  };
  const auto tensors = [&](uint32_t most) {
    // The entries are null until filled, and about one in eight is left so. A length of 0 is
    // possible too.
    std::vector<TensorPtr> list(pick(most + 1));
    for (size_t i = 0; i < list.size(); ++i) {
      if (pick(8) != 0) list[i] = T("t" + std::to_string(i), shape());
    }
    return list;
  };
  const auto values = [&] {
    // Two thirds of the lists have at least the usual 4 entries' length of exactly 4; the others
    // have 0 to 12, one more than the highest rank drawn above, so a list can be longer than any
    // shape.
    Shape v(pick(3) == 0 ? pick(13) : 4);
    // Half of the values are 0 to 8, close to the usual dimensions, so some ranges are valid; the
    // others come from the table or are any 32-bit number.
    for (uint32_t& x : v) x = pick(2) == 0 ? pick(9) : size();
    return v;
  };
  // The checkers live outside the loop because `checker` points at them, and reusing them means
  // that anything remembered from an earlier layer could disturb a later result.
  const SplitQxirChecker split;
  const ConcatQxirChecker concat;
  const SliceQxirChecker slice;
  const QuantiFlattenQxirChecker flatten;
  const PadChecker pad;
  const ScatterChecker scatter;
  const GatherChecker gather;
  const OnnxGatherChecker onnx_gather;
  const GatherElementsChecker gather_elements;
  size_t findings = 0;
  // The nine kinds take turns, so each is built at least 444 times.
  for (int round = 0; round < 4000; ++round) {
    std::shared_ptr<qxir::Layer> layer;
    const QxirChecker* checker = nullptr;
    switch (round % 9) {
      case 0: {
        // The layer is held by its own type first, because begin, end and step cannot be reached
        // through the base pointer.
        auto s = Make<qxir::SliceLayer>(tensors(2), tensors(2));
        // Each list is drawn separately, so their lengths may disagree with each other as well as
        // with the rank.
        s->begin = values(), s->end = values(), s->step = values();
        layer = s, checker = &slice;
        break;
      }
      case 1: {
        auto p = Make<qxir::PadLayer>(tensors(2), tensors(2));
        // Lists of unequal length are wanted here, since the checker compares only the dimensions
        // that both cover.
        p->pad_before = values(), p->pad_after = values();
        layer = p, checker = &pad;
        break;
      }
      case 2:
        // Up to six inputs, so the search for a common dimension also meets long lists and lists
        // with several nulls.
        layer = Make<qxir::ConcatLayer>(tensors(6), tensors(2)), checker = &concat;
        break;
      case 3:
        layer = Make<qxir::SplitLayer>(tensors(2), tensors(6)), checker = &split;
        break;
      case 4:
        layer = Make<qxir::QuantiFlatten>(tensors(2), tensors(2)), checker = &flatten;
        break;
      case 5:
        // For this and the other gather and scatter kinds the list length runs from 0 to 4, on
        // both sides of the one or two inputs they accept.
        layer = Make<qxir::ScatterLayer>(tensors(4), tensors(2)), checker = &scatter;
        break;
      case 6:
        layer = Make<qxir::GatherLayer>(tensors(4), tensors(2)), checker = &gather;
        break;
      case 7:
        layer = Make<qxir::OnnxGatherLayer>(tensors(4), tensors(2)), checker = &onnx_gather;
        break;
      // Remainder 8 ends up here, so every round has a layer and a checker before the check below.
      default:
        layer = Make<qxir::GatherElementsLayer>(tensors(4), tensors(2)), checker = &gather_elements;
        break;
    }
    const Messages first = CheckLayer(*checker, *layer);
    // The second run uses the same layer and checker, so the findings must depend on nothing but
    // the layer. The round number locates the failing one.
    EXPECT_EQ(CheckLayer(*checker, *layer), first) << "round " << round;
    findings += first.size();
  }
  // Without a single finding the loop would have compared only empty lists and shown nothing about
  // the failing paths.
  EXPECT_GT(findings, 0u);
}

}  // namespace
}  // namespace qxdk::checker
