// The second-generation pooling and reduction checkers: their exact messages per march and
// quantisation switch, a model whose mean grows in rank, and random layers of every kind.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <random>

#include "checker/checker_manager.h"
#include "checker/v31_checkers.h"
#include "qxir/pool_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Messages = std::vector<std::string>;

// Creates a new tensor on each call, int8 unless told otherwise. The case tables rely on this:
// they edit shapes and types in place, and a shared tensor would carry the edit into other layers.
TensorPtr T(const std::string& name, std::vector<uint32_t> shape, Tensor::element_type_t type = Tensor::INT8) {
  return std::make_shared<Tensor>(name, std::move(shape), type);
}

// Gives a shared pointer, which the factories in the tests return and the manager takes in its
// list of layers. Attributes not set afterwards keep the defaults of the layer class.
template <class L>
std::shared_ptr<L> Make(const std::string& name, std::vector<TensorPtr> inputs, std::vector<TensorPtr> outputs) {
  return std::make_shared<L>(name, std::move(inputs), std::move(outputs));
}

// What one Check records for the layer, with a fresh manager.
Messages Recorded(const V31Checker& checker, const qxir::Layer& layer, bool is_v3e, bool check_quanti_param) {
  // The two switches change places here: this function takes is_v3e first, the manager takes
  // check_quanti_param first. Both are bool, so a swap would compile without a word and run cases
  // under the wrong settings.
  V31CheckerManager manager({}, {}, check_quanti_param, is_v3e);
  checker.Check(layer, manager);
  EXPECT_LE(manager.layer_messages.size(), 1u) << "only under the layer's own name";
  // A layer that passes has no entry in the map, so the lookup must not assume one. The missing
  // entry is turned into an empty list, which equals the empty expectation of a passing case.
  const auto it = manager.layer_messages.find(layer.name);
  return it == manager.layer_messages.end() ? Messages{} : it->second;
}

// Which marches and switch settings a case holds for: V31 and V3S share is_v3e false.
enum class On { kAll, kV31, kV3E, kQuantiOn, kQuantiOff };

// Tells whether a case applies to one combination of march and switch. A case is tied to one of
// the two at most: one for V31 runs with the quantisation checks both on and off, and one for the
// switch runs on both marches.
bool Holds(On on, bool is_v3e, bool quanti) {
  switch (on) {
    case On::kV31:
      return !is_v3e;
    case On::kV3E:
      return is_v3e;
    case On::kQuantiOn:
      return quanti;
    case On::kQuantiOff:
      return !quanti;
    // Takes kAll. An enumerator added without its own branch would also land here and run
    // everywhere.
    default:
      return true;
  }
}

// One table row for layers of type L. The expectation is the whole list of messages in order, so
// an extra message fails the row just as a missing one does.
template <class L>
struct Case {
  const char* name;
  std::function<void(L&)> edit;  // applied to a layer that passes
  Messages want;
  // Defaults to all four combinations, so a row names a restriction only when the march or the
  // switch changes its messages.
  On on = On::kAll;
};

// Runs every case on V31 and V3E, with the quantisation checks on and off, where it holds.
template <class L>
void ExpectCases(const V31Checker& checker, const std::function<std::shared_ptr<L>()>& make,
                 const std::vector<Case<L>>& cases) {
  // Each row runs up to four times, once for each march and switch setting that it holds for.
  for (const auto& c : cases) {
    for (bool is_v3e : {false, true}) {
      for (bool quanti : {true, false}) {
        if (!Holds(c.on, is_v3e, quanti)) continue;
        // The layer is built again for each run because edits reach its tensors and lists. A row
        // that appends a second input, for example, would otherwise append another one on each of
        // its four runs.
        const std::shared_ptr<L> layer = make();
        c.edit(*layer);
        // The failure text adds the march and the switch, since one row can pass in three
        // combinations and fail in the fourth.
        EXPECT_EQ(Recorded(checker, *layer, is_v3e, quanti), c.want)
            << c.name << (is_v3e ? ", V3E" : ", V31") << (quanti ? "" : ", quantisation checks off");
      }
    }
  }
}

// Max pooling is kind 0. The rows show two ways in which an early failure behaves: a null tensor
// gives its message and the kernel is still tested, while a wrong number of tensors gives the
// count message and nothing after it.
TEST(V31PoolCheckerTest, MaxPooling) {
  const auto make = [] {
    auto layer = Make<qxir::MaxPoolingLayer>("pool", {T("in", {1, 32, 32, 16})}, {T("out", {1, 16, 16, 16})});
    // The assignment runs from right to left, so stride is set first and kernel copies it. Rows
    // that change only the kernel keep a stride of 2 x 2.
    layer->kernel = layer->stride = {2, 2};
    return layer;
  };
  using L = qxir::MaxPoolingLayer;
  const std::vector<Case<L>> cases = {
      {"valid", [](L&) {}, {}},
      {"kernel (1, 1) passes",
       [](L& l) {
         l.kernel = {1, 1};
       },
       {}},
      {"int8 input, int16 output",
       [](L& l) {
         // Input and output get the same shape here, so the row isolates the difference in element
         // type. Int16 alone is an accepted type for this kind, hence the equality message and no
         // type-list message.
         l.input_tensors[0]->shape = {1, 32, 32, 16};
         l.output_tensors[0]->shape = {1, 32, 32, 16};
         l.output_tensors[0]->element_type = Tensor::INT16;
       },
       {"MaxPooling input element type should be same with output element type."}},
      {"uint8 input: the type message, then the element types differ",
       [](L& l) { l.input_tensors[0]->element_type = Tensor::UINT8; },
       {"in data type error! expected type: [int8 int16 ], but you provided type : uint8",
        "MaxPooling input element type should be same with output element type."}},
      {"padding (0, 256)",
       [](L& l) {
         // Padding may be 0 but not 256, while kernel and stride run from 1 to 256. The limits are
         // shifted by one against each other, and this row and the two after it touch each range
         // from outside.
         l.padding = {0, 256};
       },
       {"padding expect data shape range: [[0, 255],[0, 255]], but the data shape is [0, 256]"}},
      {"kernel (0, 3)",
       [](L& l) {
         l.kernel = {0, 3};
       },
       {"kernel expect data shape range: [[1, 256],[1, 256]], but the data shape is [0, 3]"}},
      {"stride (257, 1)",
       [](L& l) {
         l.stride = {257, 1};
       },
       {"stride expect data shape range: [[1, 256],[1, 256]], but the data shape is [257, 1]"}},
      {"pad_mode 2 and heatmap_mode: both, pad_mode first",
       [](L& l) {
         // The cast makes a mode beyond CONSTANT and BOUNDARY. Setting heatmap_mode as well fixes
         // the order of the two messages.
         l.pad_mode = static_cast<L::pad_mode_t>(2);
         l.heatmap_mode = true;
       },
       {"pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", "heatmap_mode CHECK failed: 1 == 0"}},
      {"pad_mode -1 compares unsigned",
       [](L& l) { l.pad_mode = static_cast<L::pad_mode_t>(-1); },
       {"pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]"}},
      {"three-dimensional output",
       [](L& l) {
         l.output_tensors[0]->shape = {16, 16, 16};
       },
       {"pool layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is 3, "
        "and the maxshape_nhwc shape is 4"}},
      {"null input: its message, the attributes still checked",
       [](L& l) {
         // The bad kernel is there to show that testing goes on after the null input. Only the
         // tests that need the tensor are left out.
         l.input_tensors[0] = nullptr;
         l.kernel = {0, 3};
       },
       {"Tensor input 0 cannot be null",
        "kernel expect data shape range: [[1, 256],[1, 256]], but the data shape is [0, 3]"}},
      {"two inputs: the count message alone",
       [](L& l) {
         // The added input is null and the kernel is bad, yet neither is reported. The count is
         // tested first and ends the check, so nothing looks at the entries.
         l.input_tensors.push_back(nullptr);
         l.kernel = {0, 3};
       },
       {"pool layer, number of input should be: 1, number of output should be: 1. But the number of input is: 2, and "
        "the number of output is: 1"}},
  };
  // The argument of the checker is the pooling kind: 0 max, 1 average, 2 global max, 3 global
  // average, 4 and 5 their scale-quantised averages. L is written out because a lambda cannot be
  // matched to a std::function parameter when the template argument has to be deduced.
  ExpectCases<L>(PoolV31Checker(0), make, cases);
}

// Average pooling adds a limit on the kernel area to the limits on each side: 2 to 16384 on V31
// and 2 to 8192 on V3E. A kernel of 128 x 128 fills the first limit exactly and breaks the second,
// so it needs one row per march. 64 x 128 is exactly 8192 and passes on both.
TEST(V31PoolCheckerTest, AveragePooling) {
  const auto make = [] {
    auto layer = Make<qxir::AvgPoolingLayer>("pool", {T("in", {1, 256, 256, 8})}, {T("out", {1, 4, 4, 8})});
    // The area of 64 x 64 is 4096, inside the limits of both marches, so the unedited layer passes
    // everywhere and each row starts from a clean result.
    layer->kernel = layer->stride = {64, 64};
    layer->result_right_shift = 14;
    return layer;
  };
  using L = qxir::AvgPoolingLayer;
  const std::vector<Case<L>> cases = {
      {"kernel (128, 128) passes on V31 and V3S",
       [](L& l) {
         l.kernel = {128, 128};
       },
       {},
       On::kV31},
      {"kernel (128, 128) on V3E",
       [](L& l) {
         l.kernel = {128, 128};
       },
       {"(kernel.h * kernel.w) expect range: [2, 8192], but the value is 16384"},
       On::kV3E},
      {"kernel (64, 128) passes",
       [](L& l) {
         l.kernel = {64, 128};
       },
       {}},
      {"kernel (1, 1)",
       [](L& l) {
         // A single position is enough for max pooling but not here, where the area must be at
         // least 2. Both sides are valid on their own, so only the area message appears. The row
         // is limited to V31 because that message prints the march's upper limit.
         l.kernel = {1, 1};
       },
       {"(kernel.h * kernel.w) expect range: [2, 16384], but the value is 1"},
       On::kV31},
      // 4 * 1073741825 is 4 in 32 bits, which would pass.
      {"an area that wraps 32 bits prints its true size",
       [](L& l) {
         // Both the side limit and the area are broken, and both are printed. The area has to be
         // computed in 64 bits to come out as 4294967300.
         l.kernel = {4, 1073741825};
       },
       {"kernel expect data shape range: [[1, 256],[1, 256]], but the data shape is [4, 1073741825]",
        "(kernel.h * kernel.w) expect range: [2, 16384], but the value is 4294967300"},
       On::kV31},
      {"result_right_shift -1",
       [](L& l) { l.result_right_shift = static_cast<uint32_t>(-1); },
       {"result_right_shift expect range: [0, 24], but the value is 4294967295"}},
      {"result_right_shift 24 passes", [](L& l) { l.result_right_shift = 24; }, {}},
      {"int16 output",
       [](L& l) { l.output_tensors[0]->element_type = Tensor::INT16; },
       {"out data type error! expected type: [int8 ], but you provided type : int16"}},
      {"messages in order: kernel, area, stride, padding, shift",
       [](L& l) {
         // An area of 0 x 3 = 0 is reported beside the kernel message, so the area test does not
         // depend on the sides being valid. Each of the five groups is broken once, which fixes
         // their whole order in one row.
         l.kernel = {0, 3};
         l.stride = {0, 1};
         l.padding = {-1, 0};
         l.result_right_shift = 25;
       },
       {"kernel expect data shape range: [[1, 256],[1, 256]], but the data shape is [0, 3]",
        "(kernel.h * kernel.w) expect range: [2, 16384], but the value is 0",
        "stride expect data shape range: [[1, 256],[1, 256]], but the data shape is [0, 1]",
        "padding expect data shape range: [[0, 255],[0, 255]], but the data shape is [-1, 0]",
        "result_right_shift expect range: [0, 24], but the value is 25"},
       On::kV31},
  };
  ExpectCases<L>(PoolV31Checker(1), make, cases);
}

// The two global kinds differ in their tests. Global max limits the height to 256, so 300 fails
// there, while the same 300 x 7 input passes for global average, which tests its shifts and the
// size of its multiplier instead.
TEST(V31PoolCheckerTest, GlobalPooling) {
  using GMax = qxir::GlobalMaxPoolingLayer;
  // A height of 256 is the largest that passes, so the unedited layer covers the upper bound
  // itself.
  const auto make_max = [] { return Make<GMax>("pool", {T("in", {1, 256, 7, 64})}, {T("out", {1, 1, 1, 64})}); };
  ExpectCases<GMax>(
      PoolV31Checker(2), make_max,
      {
          {"height 256 passes", [](GMax&) {}, {}},
          {"input [1, 300, 7, 64]",
           [](GMax& l) {
             // The axis in the message is the index in NHWC order, so height is axis 1.
             l.input_tensors[0]->shape = {1, 300, 7, 64};
           },
           {"pool layer, feature size in axis 1 should in range [1, 256]. But given size 300"}},
          {"int16 output",
           [](GMax& l) { l.output_tensors[0]->element_type = Tensor::INT16; },
           {"out data type error! expected type: [int8 ], but you provided type : int16"}},
          {"null output", [](GMax& l) { l.output_tensors[0] = nullptr; }, {"Tensor output 0 cannot be null"}},
      });

  using GAvg = qxir::GlobalAvgPoolingLayer;
  // At result right shift 12 the 2100 positions keep an average multiplier of 1.
  const auto make_avg = [] {
    // 300 x 7 is 2100 positions, and trunc(2^12 / 2100) is 1. One shift less gives trunc(2048 /
    // 2100) = 0, so 12 is the smallest shift that works for this input.
    auto layer = Make<GAvg>("pool", {T("in", {1, 300, 7, 64})}, {T("out", {1, 1, 1, 64})});
    layer->result_right_shift = 12;
    return layer;
  };
  // Returns an edit for a square or oblong input at shift 9. The multiplier is trunc(512 /
  // positions): 22 x 22 is 484 and gives 1, 23 x 23 is 529 and gives 0.
  const auto at_shift_9 = [](uint32_t h, uint32_t w) {
    // Height and width are captured by value, because the returned function runs after this call
    // has ended and its parameters are gone.
    return [h, w](GAvg& l) {
      l.input_tensors[0]->shape = {1, h, w, 64};
      l.result_right_shift = 9;
    };
  };
  ExpectCases<GAvg>(PoolV31Checker(3), make_avg,
                    {
                        {"input [1, 300, 7, 64] passes", [](GAvg&) {}, {}},
                        {"22 x 22 at shift 9 passes", at_shift_9(22, 22), {}},
                        {"23 x 23 at shift 9 averages to 0",
                         at_shift_9(23, 23),
                         {"a global average pooling over 23 x 23 positions at result right shift 9 is not supported: "
                          "its average multiplier trunc(2^9 / (23 x 23)) is 0, as for every window above 512 "
                          "positions (square windows from 23 x 23 up), so every output would be 0; a result right "
                          "shift of at least 10 keeps it above 0"}},
                        {"int32 output at shift 9 is the sum and passes",
                         [](GAvg& l) {
                           // With an int32 output the result is the plain sum, so no multiplier is
                           // needed. 2100 positions at shift 9 would otherwise average to 0 and be
                           // reported.
                           l.output_tensors[0]->element_type = Tensor::INT32;
                           l.result_right_shift = 9;
                         },
                         {}},
                        {"both shifts out of range, result first",
                         [](GAvg& l) {
                           // The shift is unsigned, so -1 is stored and printed as 4294967295. An
                           // out-of-range shift gives the range message alone and not the one
                           // about the multiplier.
                           l.result_right_shift = static_cast<uint32_t>(-1);
                           l.sum_right_shift = 17;
                         },
                         {"result_right_shift expect range: [0, 24], but the value is 4294967295",
                          "sum_right_shift expect range: [0, 16], but the value is 17"}},
                        {"sum_right_shift 16 passes", [](GAvg& l) { l.sum_right_shift = 16; }, {}},
                    });
}

// These kinds carry lists for scale and shifts in place of a single shift. The lists are tested
// only while the quantisation checks are on, but tensors, kernel and area are tested in either
// setting.
TEST(V31PoolCheckerTest, ScaleQuantisedPooling) {
  using SAvg = qxir::SAvgPoolingLayer;
  const auto make_avg = [] {
    auto layer = Make<SAvg>("pool", {T("in", {1, 64, 64, 8})}, {T("out", {1, 1, 1, 8}, Tensor::INT16)});
    layer->kernel = layer->stride = {64, 64};
    // The lists sit on their upper limits, 32767, 16 and 24, with 0 as the lower limit where there
    // are two entries. The row that leaves the layer alone therefore proves that the limits are
    // inclusive.
    layer->output_scale = {0, 32767};
    layer->accu_right_shift = {0, 16};
    layer->output_right_shift = {24};
    return layer;
  };
  ExpectCases<SAvg>(
      PoolV31Checker(4), make_avg,
      {
          {"valid", [](SAvg&) {}, {}},
          // The pooling units' field holds 24 at most, below the requantisation range.
          {"output_right_shift 25",
           [](SAvg& l) { l.output_right_shift = {25}; },
           {"output_right_shift[0] = 25 is above 24, the largest output right shift of the second "
            "generation's pooling units"},
           On::kQuantiOn},
          {"output_right_shift 31 on one channel",
           [](SAvg& l) {
             // 31 is inside the general range of 0 to 31 and fails only against the pooling limit
             // of 24. The first entry is valid, so the index in the message shows that each entry
             // is looked at.
             l.output_right_shift = {24, 31};
           },
           {"output_right_shift[1] = 31 is above 24, the largest output right shift of the second "
            "generation's pooling units"},
           On::kQuantiOn},
          {"output_right_shift 25, switch off", [](SAvg& l) { l.output_right_shift = {25}; }, {}, On::kQuantiOff},
          {"accu_right_shift [16, 17]",
           [](SAvg& l) {
             l.accu_right_shift = {16, 17};
           },
           {"accu_right_shift CHECK failed: accu_right_shift[1] = 17, not in the range of 0 and 16"},
           On::kQuantiOn},
          {"lists never examined with the switch off",
           [](SAvg& l) {
             // Each of the three lists has an entry that would be reported with the switch on, and
             // the result is still empty.
             l.output_scale = {-1};
             l.accu_right_shift = {16, 17};
             l.output_right_shift = {32};
           },
           {},
           On::kQuantiOff},
          {"every list, in order",
           [](SAvg& l) {
             // One bad entry per list fixes the order of scale, accumulator shift and output
             // shift. An output shift of 32 breaks both of its limits but gives only the range
             // message, so the limit of 24 is tested for values inside the range.
             l.output_scale = {1, 32768};
             l.accu_right_shift = {-1};
             l.output_right_shift = {32};
           },
           {"output_scale CHECK failed: output_scale[1] = 32768, not in the range of 0 and 32767",
            "accu_right_shift CHECK failed: accu_right_shift[0] = -1, not in the range of 0 and 16",
            "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           On::kQuantiOn},
          {"kernel (128, 128) on V3E: the area range holds here too",
           [](SAvg& l) {
             // The input grows with the kernel so that the window still fits. On V3E the area
             // message appears with the switch on and off alike, since the kernel is not a
             // quantisation setting.
             l.input_tensors[0]->shape = {1, 128, 128, 8};
             l.kernel = {128, 128};
           },
           {"(kernel.h * kernel.w) expect range: [2, 8192], but the value is 16384"},
           On::kV3E},
          {"int32 output",
           [](SAvg& l) { l.output_tensors[0]->element_type = Tensor::INT32; },
           {"out data type error! expected type: [int8 int16 ], but you provided type : int32"}},
      });

  using SGAvg = qxir::SGlobalAvgPoolingLayer;
  const auto make_global = [] {
    // No lists are set, and the layer passes with the quantisation checks on. 300 x 300 is 90000
    // positions, so this kind has neither the area limit nor the height limit of 256.
    return Make<SGAvg>("pool", {T("in", {1, 300, 300, 8})}, {T("out", {1, 1, 1, 8}, Tensor::INT32)});
  };
  ExpectCases<SGAvg>(
      PoolV31Checker(5), make_global,
      {
          {"valid", [](SGAvg&) {}, {}},
          {"accu_right_shift [17]",
           [](SGAvg& l) { l.accu_right_shift = {17}; },
           {"accu_right_shift CHECK failed: accu_right_shift[0] = 17, not in the range of 0 and 16"},
           On::kQuantiOn},
          {"accu_right_shift [17], switch off", [](SGAvg& l) { l.accu_right_shift = {17}; }, {}, On::kQuantiOff},
          {"output_right_shift [24] and [25]",
           [](SGAvg& l) {
             // 24 and 25 side by side mark the limit: only index 1 is reported.
             l.output_right_shift = {24, 25};
           },
           {"output_right_shift[1] = 25 is above 24, the largest output right shift of the second generation's "
            "pooling units"},
           On::kQuantiOn},
          {"output_right_shift [32]: the range alone",
           [](SGAvg& l) { l.output_right_shift = {32}; },
           {"output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31"},
           On::kQuantiOn},
          {"int16 input",
           [](SGAvg& l) { l.input_tensors[0]->element_type = Tensor::INT16; },
           {"in data type error! expected type: [int8 ], but you provided type : int16"}},
      });
}

TEST(V31PoolCheckerTest, UnknownKindEndsTheProcess) {
  // The layer is valid for kind 0, so nothing but the unknown kind can end the check.
  const auto layer = Make<qxir::MaxPoolingLayer>("pool", {T("in", {1, 8, 8, 8})}, {T("out", {1, 8, 8, 8})});
  V31CheckerManager manager({}, {}, true, false);
  // The check runs in a child process, which lets the test go on after the exit. Both the exit
  // code and the text on stderr must match. 6 is the first number after the valid kinds 0 to 5.
  EXPECT_EXIT(PoolV31Checker(6).Check(*layer, manager), ::testing::ExitedWithCode(2), "ERROR: Should not reach here.");
}

// The output of a mean may have fewer dimensions than the input but not more, because its maximum
// shape is made from the input's rank. This explains the rows below: a rank-0 input leaves the
// output no rank to pass with, and a null input leaves nothing to hold the output against, so the
// output goes untested unless it is null too.
TEST(V31ReductionCheckerTest, MeanAndScaleQuantisedMean) {
  using Mean = qxir::MeanLayer;
  // Five dimensions show that the reductions are not tied to the NHWC rank of 4 that pooling
  // requires.
  const auto make_mean = [] { return Make<Mean>("mean", {T("in", {2, 3, 4, 5, 6})}, {T("out", {2, 3, 4, 5, 1})}); };
  ExpectCases<Mean>(
      ReduceMeanV31Checker(), make_mean,
      {
          {"five dimensions pass", [](Mean&) {}, {}},
          {"output of lower rank passes",
           [](Mean& l) {
             // The reduced dimension is dropped instead of kept as 1. Four dimensions are within
             // the input's five, so this passes.
             l.output_tensors[0]->shape = {2, 3, 4, 5};
           },
           {}},
          {"output of higher rank: the range message",
           [](Mean& l) { l.output_tensors[0]->shape = {2, 3, 4, 5, 6, 1}; },
           {"mean layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 6, and the maxshape_nhwc shape is 5"}},
          {"rank-0 input fails the range step, and so does the output",
           [](Mean& l) { l.input_tensors[0]->shape = {}; },
           {"mean layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 0, and the maxshape_nhwc shape is 0",
            "mean layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 5, and the maxshape_nhwc shape is 0"}},
          {"outermost dimension above 4096",
           [](Mean& l) { l.input_tensors[0]->shape[0] = 4097; },
           {"mean layer, feature size in axis 0 should in range [1, 4096]. But given size 4097"}},
          {"int32 output",
           [](Mean& l) { l.output_tensors[0]->element_type = Tensor::INT32; },
           {"out data type error! expected type: [int8 int16 ], but you provided type : int32"}},
          {"null input: the output needs its maximum shape",
           [](Mean& l) { l.input_tensors[0] = nullptr; },
           {"Tensor input 0 cannot be null"}},
          {"null input and output",
           [](Mean& l) { l.input_tensors[0] = l.output_tensors[0] = nullptr; },
           {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
          {"null output", [](Mean& l) { l.output_tensors[0] = nullptr; }, {"Tensor output 0 cannot be null"}},
      });

  using SMean = qxir::SMeanLayer;
  const auto make_smean = [] {
    auto layer = Make<SMean>("mean", {T("in", {1, 8, 8, 16})}, {T("out", {1, 1, 8, 16}, Tensor::INT16)});
    // The accumulator shift may reach 17 here, one more than in scale-quantised pooling, where the
    // same list is refused.
    layer->accu_right_shift = {16, 17};
    return layer;
  };
  ExpectCases<SMean>(SReduceMeanV31Checker(), make_smean,
                     {
                         {"accu_right_shift [16, 17] passes: 17 is allowed here", [](SMean&) {}, {}},
                         {"every list, in order",
                          [](SMean& l) {
                            // All three lists fail at once to fix their order. The output shift
                            // has no limit of 24 here, only the range 0 to 31, and its valid first
                            // entry puts the message at index 1.
                            l.output_scale = {32768};
                            l.accu_right_shift = {18};
                            l.output_right_shift = {0, -1};
                          },
                          {"output_scale CHECK failed: output_scale[0] = 32768, not in the range of 0 and 32767",
                           "accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17",
                           "output_right_shift CHECK failed: output_right_shift[1] = -1, not in the range of 0 and 31"},
                          On::kQuantiOn},
                         {"switch off",
                          [](SMean& l) {
                            l.output_scale = {32768};
                            l.accu_right_shift = {18};
                          },
                          {},
                          On::kQuantiOff},
                         {"tensor messages come before the lists",
                          [](SMean& l) {
                            // The inner dimensions may go up to 65536, while the outermost stops
                            // at 4096. A size of 0 fails as well, and the list is tested after it,
                            // so a tensor failure does not stop the quantisation checks.
                            l.input_tensors[0]->shape = {1, 8, 0, 16};
                            l.accu_right_shift = {18};
                          },
                          {"mean layer, feature size in axis 2 should in range [1, 65536]. But given size 0",
                           "accu_right_shift CHECK failed: accu_right_shift[0] = 18, not in the range of 0 and 17"},
                          On::kQuantiOn},
                     });
}

// The axis tests come last and run only when both tensors have passed. They first need an axis
// that exists in input and output, then test the input's size there, then that the output's size
// is 1.
TEST(V31ReductionCheckerTest, ReduceMax) {
  using L = qxir::ReduceMaxLayer;
  // Unlike the other factories, this one builds a layer that is already refused: 9000 is above the
  // limit of 8192 at the axis. A row has to expect that message, correct the size or fail before
  // the axis is read.
  const auto make = [] {
    auto layer = Make<L>("rmax", {T("in", {1, 9000, 4, 4})}, {T("out", {1, 1, 4, 4})});
    layer->reduce_axis = 1;
    return layer;
  };
  // The rank equals the number of maximum-shape entries here, so the failure comes from the limit
  // of 10. Input and output have eleven dimensions each and give the same text twice.
  const std::string kRank11 =
      "rmax layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is 11, "
      "and the maxshape_nhwc shape is 11";
  ExpectCases<L>(ReduceMaxV31Checker(), make,
                 {
                     {"input dimension 9000 at the axis",
                      [](L&) {},
                      {"input_shape[reduceAxis] expect range: [1, 8192], but the value is 9000"}},
                     {"8192 passes", [](L& l) { l.input_tensors[0]->shape[1] = 8192; }, {}},
                     {"output dimension 2 at the axis as well",
                      [](L& l) {
                        // Both sizes at the axis are wrong, and both are reported, the input's
                        // first.
                        l.output_tensors[0]->shape = {1, 2, 4, 4};
                      },
                      {"input_shape[reduceAxis] expect range: [1, 8192], but the value is 9000",
                       "Output dim at the reduce axis for ReduceMax layer must be 1, but here 2(@axis1) is given."}},
                     {"eleven dimensions: the tensor messages, no axis message",
                      [](L& l) {
                        // The output's 2 at axis 1 would be reported if the axis tests ran. Two
                        // rank messages and nothing else show that they were skipped.
                        l.input_tensors[0]->shape = std::vector<uint32_t>(11, 1);
                        l.output_tensors[0]->shape = std::vector<uint32_t>(11, 2);
                      },
                      {kRank11, kRank11}},
                     {"axis at the rank",
                      [](L& l) {
                        // The size at axis 1 is made valid, though the test is about the axis: 4
                        // is one past the last index of a 4-D shape. No size message follows, as
                        // there is no dimension to read.
                        l.input_tensors[0]->shape[1] = 8;
                        l.reduce_axis = 4;
                      },
                      {"reduce_axis expect range: [0, 3], but the value is 4"}},
                     {"axis beyond the lower-rank output",
                      [](L& l) {
                        // The axis exists in the 4-D input but not in the 3-D output, so the lower
                        // rank sets the range. Without that, the test for size 1 would read past
                        // the end of the output's shape.
                        l.output_tensors[0]->shape = {1, 4, 1};
                        l.reduce_axis = 3;
                      },
                      {"reduce_axis expect range: [0, 2], but the value is 3"}},
                     {"axis tests skipped after a failed tensor test",
                      [](L& l) { l.output_tensors[0]->element_type = Tensor::UINT8; },
                      {"out data type error! expected type: [int8 int16 ], but you provided type : uint8"}},
                 });
}

TEST(V31ReductionCheckerTest, ChannelMaxAndChannelSum) {
  using Max = qxir::ChannelMaxLayer;
  // The output holds the index of a channel, so its type limits the channel count. With an int8
  // output the bound is 255, and the 300 channels used here already exceed it, so a row must
  // reduce the channels or widen the output to pass.
  const auto make_max = [] { return Make<Max>("cmax", {T("in", {1, 1, 1, 300})}, {T("out", {1, 1, 1, 1})}); };
  ExpectCases<Max>(
      ChannelMaxLayerV31Checker(), make_max,
      {
          {"300 channels int8 to int8",
           [](Max&) {},
           {"reduce max with index input channel cannot exceed the maximum value of output type, but get 300 and "
            "255"}},
          {"int16 output passes", [](Max& l) { l.output_tensors[0]->element_type = Tensor::INT16; }, {}},
          {"256 channels fail",
           [](Max& l) { l.input_tensors[0]->shape[3] = 256; },
           {"reduce max with index input channel cannot exceed the maximum value of output type, but get 256 and "
            "255"}},
          {"255 channels pass", [](Max& l) { l.input_tensors[0]->shape[3] = 255; }, {}},
          {"int16 input, int8 output: the type message, then the bound 255",
           [](Max& l) { l.input_tensors[0]->element_type = Tensor::INT16; },
           {"In ChannelMax layer, the element type of output should not be set to int8 when the element type of "
            "input is set to int16",
            "reduce max with index input channel cannot exceed the maximum value of output type, but get 300 and "
            "255"}},
          {"5000 channels on V3E",
           [](Max& l) {
             // The channel limit depends on the march: 4095 on V3E and 8191 on V31. 5000 lies
             // between the two, so the same edit fails on one and passes on the other. The int16
             // output keeps the bound of 255 from adding a message.
             l.input_tensors[0]->shape[3] = 5000;
             l.output_tensors[0]->element_type = Tensor::INT16;
           },
           {"cmax layer, feature size in axis 3 should in range [1, 4095]. But given size 5000"},
           On::kV3E},
          {"5000 channels on V31",
           [](Max& l) {
             l.input_tensors[0]->shape[3] = 5000;
             l.output_tensors[0]->element_type = Tensor::INT16;
           },
           {},
           On::kV31},
          {"one dimension: its one entry is the channel bound",
           [](Max& l) {
             // With a single dimension, index 0 is also the last one, so the channel limit applies
             // to it. 8192 is just above the 8191 of V31, and the message names axis 0.
             l.input_tensors[0]->shape = {8192};
             l.output_tensors[0]->shape = {1};
             l.output_tensors[0]->element_type = Tensor::INT16;
           },
           {"cmax layer, feature size in axis 0 should in range [1, 8191]. But given size 8192"},
           On::kV31},
          {"rank-0 input: the range messages, no channel message",
           [](Max& l) { l.input_tensors[0]->shape = {}; },
           {"cmax layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 0, and the maxshape_nhwc shape is 0",
            "cmax layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape "
            "is 4, and the maxshape_nhwc shape is 0"}},
          {"null output", [](Max& l) { l.output_tensors[0] = nullptr; }, {"Tensor output 0 cannot be null"}},
      });

  using Sum = qxir::ChannelSumLayer;
  // Channel sums allow one more than the maximum with index, 4096 channels on V3E, and 16384 on
  // V31. The 5000 channels used here pass on V31 only, so a row that runs on both marches has to
  // lower the count.
  const auto make_sum = [] {
    return Make<Sum>("csum", {T("in", {1, 4, 4, 5000}, Tensor::INT16)}, {T("out", {1, 4, 4, 1}, Tensor::INT32)});
  };
  ExpectCases<Sum>(ChannelSumLayerV31Checker(), make_sum,
                   {
                       {"5000 channels on V31", [](Sum&) {}, {}, On::kV31},
                       {"5000 channels on V3E",
                        [](Sum&) {},
                        {"csum layer, feature size in axis 3 should in range [1, 4096]. But given size 5000"},
                        On::kV3E},
                       {"16385 channels on V31",
                        [](Sum& l) { l.input_tensors[0]->shape[3] = 16385; },
                        {"csum layer, feature size in axis 3 should in range [1, 16384]. But given size 16385"},
                        On::kV31},
                       {"int32 input",
                        [](Sum& l) {
                          // 8 channels fit both marches, which leaves the input type as the only
                          // finding and lets the row run in all four combinations.
                          l.input_tensors[0]->shape[3] = 8;
                          l.input_tensors[0]->element_type = Tensor::INT32;
                        },
                        {"in data type error! expected type: [int8 int16 ], but you provided type : int32"}},
                   });
}

// A layer that fails must not keep the next one from being checked. The first layer's output has
// one dimension more than its input, and the second has a 2 where the reduced size must be 1, so
// each block of the report proves that its own layer was reached.
TEST(V31ReductionCheckerTest, MeanOfHigherRankInAModelLeavesTheNextLayerChecked) {
  // Both layers read this tensor. It is valid for each of them, so the messages can only come from
  // the outputs.
  const TensorPtr x = T("x", {1, 8, 8, 16});
  const auto mean = Make<qxir::MeanLayer>("a", {x}, {T("y", {1, 1, 8, 8, 16})});
  const auto reduce = Make<qxir::ReduceMaxLayer>("b", {x}, {T("z", {1, 2, 8, 16})});
  reduce->reduce_axis = 1;
  V31CheckerManager manager({"ddr"}, {}, true, false);
  // Started just before the check, so that the captured text holds the report and nothing else.
  testing::internal::CaptureStderr();
  // The status is kept for later because the captured text has to be fetched as well. It is 1
  // although two layers failed, so it is not a count of them.
  const int32_t status = manager.Check({mean, reduce});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Layer a\n"
            "\ta layer, the shape of the tensor and maxshape_nhwc should be in range: [1, 10], but the tensor shape is "
            "5, and the maxshape_nhwc shape is 4\n\n"
            "Layer b\n"
            "\tOutput dim at the reduce axis for ReduceMax layer must be 1, but here 2(@axis1) is given.\n\n");
  EXPECT_EQ(status, 1);
}

// Random layers of every kind here: null entries, ranks 0 to 11, empty and long lists, zero and
// huge dimensions, any element type. Each is recorded or passes; none ends the process.
TEST(V31PoolingPropertyTest, RandomLayersAreRecordedOrPass) {
  // A constant seed repeats the same layers on each run with one standard library. The engine's
  // numbers are fixed by the standard, but the distribution's way of using them is not, so another
  // library may draw other layers.
  std::mt19937 rng(71);
  // Both ends are included. Ranges over an array must therefore end at its size minus 1.
  const auto pick = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(rng); };
  const auto dimension = [&]() -> uint32_t {
    static const uint32_t kSizes[] = {0, 1, 2, 255, 256, 4096, 4097, 8192, 16385, 65536, 65537, UINT32_MAX};
    // One dimension in three comes from the table of limits and values just past them, the others
    // from 1 to 64. With huge values alone, hardly any layer would get beyond the size tests.
    return pick(0, 2) == 0 ? kSizes[pick(0, std::size(kSizes) - 1)] : static_cast<uint32_t>(pick(1, 64));
  };
  const auto tensor = [&]() -> TensorPtr {
    // About one entry in eight is null.
    if (pick(0, 7) == 0) return nullptr;
    // Two shapes in three have the rank 4 that pooling needs. The rest range from rank 0 to 11,
    // one above the highest rank accepted by the reductions.
    std::vector<uint32_t> shape(pick(0, 2) == 0 ? pick(0, 11) : 4);
    for (uint32_t& d : shape) d = dimension();
    // The type is drawn as a number and cast, so types that no checker here accepts occur too.
    return T("t", std::move(shape), static_cast<Tensor::element_type_t>(pick(0, 16)));
  };
  const auto tensors = [&] {
    // Three lists in four have the one tensor that the layers expect. The others hold 0 to 3, to
    // reach the count test.
    std::vector<TensorPtr> list(pick(0, 3) == 0 ? pick(0, 3) : 1);
    for (TensorPtr& t : list) t = tensor();
    return list;
  };
  const auto value = [&] {
    // Holds the ends of the int32 range, several limits used by the checkers and small ordinary
    // values. A product of two such sides overflows 32 bits, which the area test has to stand.
    static const int32_t kValues[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 2, 16, 24, 255, 256, 32767,
                                      std::numeric_limits<int32_t>::max()};
    return kValues[pick(0, std::size(kValues) - 1)];
  };
  // Values in braces are evaluated from left to right, so the order of these two draws is fixed.
  const auto pair = [&] { return qxir::SpatialPair{value(), value()}; };
  const auto scales = [&] {
    // May be empty, and is drawn apart from the shift lists, so the lengths within a layer need
    // not agree.
    std::vector<int32_t> list(pick(0, 5));
    for (int32_t& v : list) v = value();
    return list;
  };
  const auto shifts = [&] {
    std::vector<int8_t> list(pick(0, 5));
    // Covers the whole range of int8, so most shifts fall outside the valid ones and negative
    // values are common.
    for (int8_t& v : list) v = static_cast<int8_t>(pick(-128, 127));
    return list;
  };
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const int kind = static_cast<int>(pick(0, 10));
    std::shared_ptr<qxir::Layer> layer;
    // Stays null for the pooling kinds, which share one checker class that is created after the
    // branches.
    std::shared_ptr<V31Checker> checker;
    // The numbers 0 to 5 have a double role: they choose the layer built here and are later passed
    // on as the pooling kind. Renumbering a branch would hand a checker a layer of another class.
    if (kind == 0) {
      // The order in which the two arguments are drawn is left to the compiler, so the same seed
      // can give other layers elsewhere.
      auto l = Make<qxir::MaxPoolingLayer>("l", tensors(), tensors());
      l->kernel = pair();
      l->stride = pair();
      l->padding = pair();
      // Most values are no valid mode, and the cast passes them through for the range test to
      // catch.
      l->pad_mode = static_cast<qxir::MaxPoolingLayer::pad_mode_t>(value());
      l->heatmap_mode = pick(0, 1);
      layer = l;
    } else if (kind == 1) {
      auto l = Make<qxir::AvgPoolingLayer>("l", tensors(), tensors());
      l->kernel = pair();
      l->stride = pair();
      l->padding = pair();
      // The conversion to unsigned is well defined and turns negative values into very large ones,
      // which must fail the upper bound.
      l->result_right_shift = static_cast<uint32_t>(value());
      layer = l;
    } else if (kind == 2) {
      layer = Make<qxir::GlobalMaxPoolingLayer>("l", tensors(), tensors());
    } else if (kind == 3) {
      auto l = Make<qxir::GlobalAvgPoolingLayer>("l", tensors(), tensors());
      l->result_right_shift = static_cast<uint32_t>(value());
      l->sum_right_shift = static_cast<uint32_t>(value());
      layer = l;
    } else if (kind == 4) {
      auto l = Make<qxir::SAvgPoolingLayer>("l", tensors(), tensors());
      l->kernel = pair();
      l->stride = pair();
      l->padding = pair();
      l->output_scale = scales();
      l->accu_right_shift = shifts();
      l->output_right_shift = shifts();
      layer = l;
    } else if (kind == 5) {
      auto l = Make<qxir::SGlobalAvgPoolingLayer>("l", tensors(), tensors());
      l->output_scale = scales();
      l->accu_right_shift = shifts();
      l->output_right_shift = shifts();
      layer = l;
    } else if (kind == 6) {
      layer = Make<qxir::MeanLayer>("l", tensors(), tensors());
      checker = std::make_shared<ReduceMeanV31Checker>();
    } else if (kind == 7) {
      auto l = Make<qxir::SMeanLayer>("l", tensors(), tensors());
      l->output_scale = scales();
      l->accu_right_shift = shifts();
      l->output_right_shift = shifts();
      layer = l;
      checker = std::make_shared<SReduceMeanV31Checker>();
    } else if (kind == 8) {
      auto l = Make<qxir::ReduceMaxLayer>("l", tensors(), tensors());
      // One axis in three is an arbitrary value, which may be huge after the conversion. The
      // others lie in 0 to 11, near the possible ranks, so that valid axes and those just past the
      // end both occur.
      l->reduce_axis = static_cast<uint32_t>(pick(0, 2) == 0 ? value() : pick(0, 11));
      layer = l;
      checker = std::make_shared<ReduceMaxV31Checker>();
    } else if (kind == 9) {
      layer = Make<qxir::ChannelMaxLayer>("l", tensors(), tensors());
      checker = std::make_shared<ChannelMaxLayerV31Checker>();
    } else {
      layer = Make<qxir::ChannelSumLayer>("l", tensors(), tensors());
      checker = std::make_shared<ChannelSumLayerV31Checker>();
    }
    // Only the kinds 0 to 5 arrive here without a checker, and these are the ones the pooling
    // checker knows. A larger number would make it end the process.
    if (checker == nullptr) checker = std::make_shared<PoolV31Checker>(kind);
    // Both switches are drawn for each layer, so the lists are sometimes tested and sometimes
    // skipped, on either march.
    V31CheckerManager manager({}, {}, pick(0, 1) == 1, pick(0, 1) == 1);
    // Returning from this call is the main thing under test, because a checker that exits or
    // crashes would take the whole test program with it.
    checker->Check(*layer, manager);
    // The loop does nothing for a layer that passes. For the others it requires the layer's own
    // name as the key and text in each message, without saying which message, since the layer is
    // random.
    for (const auto& [name, messages] : manager.layer_messages) {
      EXPECT_EQ(name, "l");
      for (const std::string& message : messages) EXPECT_FALSE(message.empty());
    }
  }
}

}  // namespace
}  // namespace qxdk::checker
