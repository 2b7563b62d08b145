// The march-independent checkers of RoiAlign, the two detection post-processes, correlation,
// Filter and Warping: the findings of each, in order, and their behaviour on malformed layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker/qxir_checkers.h"
#include "checker/tests/qxir_checker_cases.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/input_layers.h"
#include "qxir/roi_layers.h"

namespace qxdk::checker {
namespace {

using namespace qxir_cases;

// A constant tensor of `bytes` bytes of data.
TensorPtr Constant(const std::string& name, Shape shape, Tensor::element_type_t type, size_t bytes) {
  // The byte count is a separate argument because the region, anchor and image information tests
  // count values from the data, not from the shape. Twelve bytes of INT8 are 12 values, but 24
  // bytes of F64 are 3, so a case can let shape and data disagree on purpose.
  auto tensor = std::make_shared<Tensor>(name, std::move(shape), type);
  // Each byte is 1, so a wider element does not read as the number 1. The cases depend on how many
  // values there are, not on what they are.
  tensor->data.assign(bytes, 1);
  return tensor;
}

// The region list is the last input and the tensors before it are feature maps. Tensor inputs and
// outputs are tested separately: a wrong input count still lets the output be examined, as the row
// with one input and an output of rank 3 shows.
TEST(RoiAlignQxirCheckerTest, Findings) {
  const auto roi_align = [](TensorList inputs, TensorList outputs) {
    return Make<qxir::ROIAlignLayer>(std::move(inputs), std::move(outputs));
  };
  // Both tensors are shared by many rows, so a row that needs a fault builds its own tensor and
  // leaves these as they are.
  const TensorPtr f = T("f", {1, 8, 8, 16}), out = T("out", {2, 7, 7, 16});
  // Two regions of six values make 12 INT8 bytes, a multiple of 6, so this list passes wherever it
  // is used.
  const TensorPtr rois = Constant("rois", {1, 2, 6}, Tensor::INT8, 12);
  // Ten INT8 bytes are 10 values and 10 % 6 leaves 4, so that row fails. 24 bytes of INT32 are 6
  // values and pass, while 24 bytes of F64 are 3 and fail, with the empty shape printed as ().
  // With seven inputs the count finding does not stop the loop: the null at index 1 and the rank
  // of f2 are reported after it. The null region list is silent, unlike a null feature map.
  ExpectCases(RoiAlignQxirChecker(),
              {
                  {"one feature map", roi_align({f, rois}, {out}), {}},
                  {"regions computed at run time", roi_align({f, f, T("rois", {1, 1, 6})}, {out}), {}},
                  {"10 int8 region values",
                   roi_align({f, Constant("rois", {1, 10}, Tensor::INT8, 10)}, {out}),
                   {"rois data size expects to be multiple of 6, but (1, 10) provided"}},
                  {"six int32 values", roi_align({f, Constant("rois", {6}, Tensor::INT32, 24)}, {out}), {}},
                  {"three f64 values, no dimensions",
                   roi_align({f, Constant("rois", {}, Tensor::F64, 24)}, {out}),
                   {"rois data size expects to be multiple of 6, but () provided"}},
                  {"seven inputs are all tested",
                   roi_align({f, nullptr, T("f2", {8, 8, 16}), f, f, f, rois}, {out}),
                   {"RoiAlign layer number of inputs cannot exceed 6, but 7 provided.", "Tensor input 1 cannot be null",
                    "Tensor f2 expects be 4 dimensions, but 3 provided."}},
                  {"one input, then the output",
                   roi_align({f}, {T("out", {7, 7, 16})}),
                   {"Expect number of inputs: more than 1, but 1 provided.",
                    "Tensor out expects be 4 dimensions, but 3 provided."}},
                  {"no input", roi_align({}, {out}), {"Expect number of inputs: more than 1, but 0 provided."}},
                  {"a null region list records nothing", roi_align({f, nullptr}, {out}), {}},
                  {"no output", roi_align({f, rois}, {}), {"Expect number of outputs: 1, but 0 provided."}},
                  {"a null output", roi_align({f, rois}, {nullptr}), {"Tensor output 0 cannot be null"}},
              });
}

// As INT8, the same ten bytes are 10 values and give a finding. With element type code 0 the value
// count cannot be worked out, so the multiple-of-6 test must not record anything against the
// layer.
TEST(RoiAlignQxirCheckerTest, AnUnknownElementTypeIsReportedOnTheErrorStreamOnly) {
  const auto layer = Make<qxir::ROIAlignLayer>(
      {T("f", {1, 8, 8, 16}), Constant("rois", {1, 10}, static_cast<Tensor::element_type_t>(0), 10)},
      {T("out", {2, 7, 7, 16})});
  // The capture has to start before the check, because the text is written while CheckLayer runs.
  testing::internal::CaptureStderr();
  const Messages messages = CheckLayer(RoiAlignQxirChecker(), *layer);
  // The comparison is exact, so the text has no trailing newline and nothing else may be written
  // to the stream during this check.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown qxir tensor element type");
  EXPECT_TRUE(messages.empty());
}

// Sizes that depend on one another are compared only when the tensors they come from were usable.
// A box tensor of the wrong rank, or one with no batches or boxes, gives no row count, so the 7
// rows of scores and deltas in those cases pass without a finding of their own.
TEST(RppQxirCheckerTest, Findings) {
  // Two batches of 100 boxes make 200 rows of scores. The class count is the last score dimension
  // less one, here 3 - 1 = 2. A last dimension of 0 must be reported as 0 classes and not wrap to
  // 4294967295.
  const TensorPtr bbox = T("bbox", {2, 100, 6}), score = T("score", {200, 1, 1, 3});
  // The last dimension holds four deltas for each score column: (2 + 1) * 4 = 12. When the class
  // count is zero or unknown this test is skipped, which is why the rows with 5 deltas expect no
  // message about them.
  const TensorPtr deltas = T("deltas", {200, 1, 1, 12});
  // Each output is tested by itself for three dimensions and a third size of 6, so one row can
  // collect a rank finding for the first and a size finding for the second.
  const TensorList outs = {T("o0", {2, 300, 6}), T("o1", {2, 300, 6})};
  const auto rpp = [&](TensorList inputs, TensorList outputs) {
    return Make<qxir::RcnnPostProcessLayer>(std::move(inputs), std::move(outputs));
  };
  // The fourth input, the image information, is null here and that is accepted without a finding.
  // Rows that need a real one call rpp directly.
  const auto with = [&](TensorPtr b, TensorPtr s, TensorPtr d) { return rpp({b, s, d, nullptr}, outs); };
  // The box count that wraps uses 65536 * 65536 = 4294967296, which is 0 in 32 bits and would then
  // agree with the 0 rows given; the expected messages require a 64-bit product. The odd image
  // information is 6 bytes of INT16, so 3 values, not a multiple of 2. With four null inputs only
  // indexes 1 and 2 are named: the box tensor and the image information stay silent.
  ExpectCases(
      RppQxirChecker(),
      {
          {"two classes", with(bbox, score, deltas), {}},
          {"deltas of one class too few",
           with(bbox, score, T("d", {200, 1, 1, 8})),
           {"The fourth dim of bbox_deltas is expected to equal (num_class+1)*4 = (2+1)*4 = 12, but got 8 provided."}},
          {"scores of one batch",
           with(bbox, T("s", {100, 1, 1, 3}), deltas),
           {"The first dim of bbox_score is expected to equal num_batch*num_bbox = 2*100 = 200, but 100 provided"}},
          {"a box tensor of rank 4 switches the first-dimension tests off",
           with(T("b", {2, 100, 6, 1}), T("s", {7, 1, 1, 3}), T("d", {7, 1, 1, 12})),
           {"Bbox_tensor shape expects 3 dims, but 4 provided."}},
          {"an empty box tensor",
           with(T("b", {0, 0, 5}), T("s", {7, 1, 1, 3}), T("d", {7, 1, 1, 12})),
           {"Bbox_tensor expects the third dim size of 6, but 5 provided",
            "num_batch is expected to be non zero, but 0 provided.",
            "num_bbox is expected to be non zero, but 0 provided."}},
          {"scores of one class without boxes per row",
           with(bbox, T("s", {200, 2, 3, 1}), T("d", {200, 1, 1, 5})),
           {"Bbox_score expects the second and the third dim size of [1, 1], but [2, 3] provided.",
            "num_class is expected to be non zero, but 0 provided."}},
          {"scores without a class dimension do not wrap",
           with(bbox, T("s", {200, 1, 1, 0}), T("d", {200, 1, 1, 5})),
           {"num_class is expected to be non zero, but 0 provided."}},
          {"scores of rank 3 leave the class count unknown",
           with(bbox, T("s", {200, 1, 3}), T("d", {200, 1, 1, 5})),
           {"Tensor s expects be 4 dimensions, but 3 provided."}},
          {"deltas of the wrong rows",
           with(bbox, score, T("d", {100, 1, 2, 12})),
           {"Bbox_deltas expects the second and the third dim size of [1, 1], but [1, 2] provided.",
            "The first dim of bbox_deltas is expected to equal num_batch*num_bbox = 2*100 = 200, but 100 provided."}},
          {"a box count that wraps in 32 bits",
           with(T("b", {65536, 65536, 6}), T("s", {0, 1, 1, 3}), T("d", {0, 1, 1, 12})),
           {"The first dim of bbox_score is expected to equal num_batch*num_bbox = 65536*65536 = 4294967296, but 0 "
            "provided",
            "The first dim of bbox_deltas is expected to equal num_batch*num_bbox = 65536*65536 = 4294967296, but 0 "
            "provided."}},
          {"an odd image information",
           rpp({bbox, score, deltas, Constant("info", {1, 1, 1, 3}, Tensor::INT16, 6)}, outs),
           {"info data size expects to be multiple of 2, but (1, 1, 1, 3) provided"}},
          {"null inputs; the box tensor's is silent",
           rpp({nullptr, nullptr, nullptr, nullptr}, outs),
           {"Tensor input 1 cannot be null", "Tensor input 2 cannot be null"}},
          {"three inputs, then the outputs",
           rpp({bbox, score, deltas}, {T("o0", {2, 300}), T("o1", {2, 300, 5})}),
           {"Expect number of inputs: 4, but 3 provided.",
            "Output0 tensor dimension error, expected to be 3 (num_batch, nms_top_n, 6), but 2 provided.",
            "The output1 of rpp layer expects dim size of 6 at the third dim, but 5 provided."}},
          {"one output",
           rpp({bbox, score, deltas, nullptr}, {outs[0]}),
           {"Expect number of outputs: 2, but 1 provided."}},
          {"a null output",
           rpp({bbox, score, deltas, nullptr}, {outs[0], nullptr}),
           {"Tensor output 1 cannot be null"}},
      });
}

// The two flags together decide how many outputs the checker wants: two for special sort that is
// not stable, one in the other combinations listed below.
std::shared_ptr<qxir::DetectionPostProcessLayer> Dpp(TensorList inputs, TensorList outputs, bool special_sort = false,
                                                     bool stable_sort = false) {
  auto layer = Make<qxir::DetectionPostProcessLayer>(std::move(inputs), std::move(outputs));
  // The flags are attributes of the layer and not arguments of Make, so they are set here, before
  // any check reads them.
  layer->attr.use_special_sort = special_sort;
  layer->attr.stable_sort = stable_sort;
  return layer;
}

// The last three inputs are anchors, exponent table and image information, in that order, and the
// ones before them are feature maps. At least four inputs are therefore needed before any position
// has a meaning.
TEST(DppQxirCheckerTest, Findings) {
  const TensorPtr f0 = T("f0", {1, 8, 8, 16}), f1 = T("f1", {1, 4, 4, 16});
  // The anchors are 48 bytes of INT16, so 24 values or six anchors of four. The exponent table
  // must have exactly one dimension of 256: [1, 256] holds as many elements but is refused.
  const TensorPtr anchors = Constant("anchors", {6, 4}, Tensor::INT16, 48), exp = T("exp", {256});
  // Eight bytes of INT32 are two values, which satisfies the multiple-of-2 test. The image
  // information may also be null, as in the row with a fixed image size.
  const TensorPtr info = Constant("info", {1, 1, 1, 2}, Tensor::INT32, 8), out = T("out", {1, 300, 6});
  const TensorList tail = {anchors, exp, info};
  // Three inputs end the check at once, so the empty output list in that row adds no finding. Nine
  // inputs exceed the limit of 8 but are still examined: six are feature maps, and the null at
  // index 4 and the rank of f5 are reported after the count. Six INT8 anchor values fail because 6
  // % 4 is 2. Null anchors and a null exponent table are each reported, while the null image
  // information beside them is not.
  ExpectCases(
      DppQxirChecker(),
      {
          {"two feature maps", Dpp({f0, f1, anchors, exp, info}, {out}), {}},
          {"a fixed image size", Dpp({f0, anchors, exp, nullptr}, {out}), {}},
          {"special sort needs two outputs",
           Dpp({f0, anchors, exp, info}, {out}, true),
           {"Expect number of outputs: 2, but 1 provided."}},
          {"stable special sort has one output", Dpp({f0, anchors, exp, info}, {out}, true, true), {}},
          {"two outputs tested",
           Dpp({f0, anchors, exp, info}, {T("o0", {1, 300}), T("o1", {1, 300, 5})}, true),
           {"Output tensor dimension error, expected to be 3 (num_batch, num_bbox, 6), but 2 provided.",
            "The output of dpp layer expects dim size of 6 at the third dim, but 5 provided."}},
          {"three inputs end the check",
           Dpp({anchors, exp, info}, {}),
           {"Expect number of inputs: more than 3, but 3 provided."}},
          {"an exponent table of [1, 256]",
           Dpp({f0, anchors, T("exp", {1, 256}), info}, {out}),
           {"Exp_table is expected to be single dim of 256, but wrong shape provided."}},
          {"an exponent table of [255]",
           Dpp({f0, anchors, T("exp", {255}), info}, {out}),
           {"Exp_table is expected to be single dim of 256, but wrong shape provided."}},
          {"nine inputs, all tested",
           Dpp({f0, f0, f0, f0, nullptr, T("f5", {16}), anchors, exp, info}, {out}),
           {"Detection post process layer number of inputs cannot exceed 8, but 9 provided.",
            "Tensor input 4 cannot be null", "Tensor f5 expects be 4 dimensions, but 1 provided."}},
          {"six int8 anchor values",
           Dpp({f0, Constant("anchors", {1, 6}, Tensor::INT8, 6), exp, info}, {out}),
           {"anchors data size expects to be multiple of 4, but (1, 6) provided"}},
          {"odd image information",
           Dpp({f0, anchors, exp, Constant("info", {3}, Tensor::UINT8, 3)}, {out}),
           {"info data size expects to be multiple of 2, but (3) provided"}},
          {"null anchors and exponent table",
           Dpp({f0, nullptr, nullptr, nullptr}, {out}),
           {"Tensor input 1 cannot be null", "Tensor input 2 cannot be null"}},
          {"a null output", Dpp({f0, anchors, exp, info}, {out, nullptr}, true), {"Tensor output 1 cannot be null"}},
      });
}

// The tensors are shaped like those of a detection layer, so what is wrong here is the class of
// the layer and not its inputs. Such a mismatch ends the process instead of being recorded as a
// finding.
TEST(DppQxirCheckerTest, ALayerOfAnotherClassIsAnInternalError) {
  const auto filter = Make<qxir::FilterLayer>({T("f", {1, 8, 8, 16}), T("a", {4}), T("e", {256}), T("i", {2})},
                                              {T("out", {1, 300, 6})});
  // EXPECT_DEATH runs the check in a child process and matches the text against its error stream,
  // so the test itself goes on afterwards.
  EXPECT_DEATH(CheckLayer(DppQxirChecker(), *filter), "internal error");
}

// There are two tests, one that all shapes have rank 4 and one that the inputs agree. A rank
// finding does not stop the comparison, so a row can expect both messages, rank first.
TEST(CorrelationQxirCheckerTest, Findings) {
  const TensorPtr a = T("a", {1, 8, 8, 16}), b = T("b", {1, 8, 8, 16}), out = T("out", {1, 8, 8, 81});
  const auto corr = [](TensorList inputs, TensorList outputs) {
    return Make<qxir::Correlation>(std::move(inputs), std::move(outputs));
  };
  // The text does not name the dimension that differs, so one constant serves each row whose
  // inputs disagree.
  const char* const kDiffer = "Input 1 and input 2 should have same shapes, but got different shapes";
  // The comparison covers only the dimensions both inputs have: 1,8,8,16 against 1,8,8 agrees on
  // the first three, leaving just the rank finding. A missing output is no finding by itself; it
  // appears as an empty shape at the end of the rank message when the inputs are of the wrong
  // rank. The second row shows that SCorrelation goes through the same checker and the same tests.
  ExpectCases(
      CorrelationQxirChecker(),
      {
          {"equal inputs", corr({a, b}, {out}), {}},
          {"the scale-quantised kind", Make<qxir::SCorrelation>({a, T("c", {1, 8, 9, 16})}, {out}), {kDiffer}},
          {"an output of rank 3, equal inputs",
           corr({a, b}, {T("out", {8, 8, 81})}),
           {"All input shapes should be 4-dim, but got input1: 1,8,8,16, input2: 1,8,8,16 output: 8,8,81"}},
          {"inputs of rank 3 that differ",
           corr({T("a", {1, 8, 8}), T("b", {1, 8, 9})}, {out}),
           {"All input shapes should be 4-dim, but got input1: 1,8,8, input2: 1,8,9 output: 1,8,8,81", kDiffer}},
          {"a shorter second input compares the dimensions both have",
           corr({a, T("b", {1, 8, 8})}, {out}),
           {"All input shapes should be 4-dim, but got input1: 1,8,8,16, input2: 1,8,8 output: 1,8,8,81"}},
          {"a first input without dimensions ends the check",
           corr({T("a", {}), b}, {out}),
           {"All input shapes should be 4-dim, but got input1: , input2: 1,8,8,16 output: 1,8,8,81"}},
          {"no output", corr({a, b}, {}), {}},
          {"no output, inputs of rank 2",
           corr({T("a", {8, 8}), T("b", {8, 8})}, {}),
           {"All input shapes should be 4-dim, but got input1: 8,8, input2: 8,8 output: "}},
          {"three inputs", corr({a, b, b}, {out}), {"Correlation layer is expected to have 2 inputs, got 3"}},
          {"null tensors",
           corr({nullptr, b}, {nullptr}),
           {"Tensor input 0 cannot be null", "Tensor output 0 cannot be null"}},
      });
}

// The count tests accept one or two inputs and one output. Only the first input is looked at, so
// the second may have any shape.
TEST(FilterQxirCheckerTest, Findings) {
  const TensorPtr f = T("f", {1, 8, 8, 16}), out = T("out", {1, 8, 8, 16});
  const auto filter = [](TensorList inputs, TensorList outputs) {
    return Make<qxir::FilterLayer>(std::move(inputs), std::move(outputs));
  };
  // The rank message prints both shapes even when only one is wrong. Zero and three inputs share
  // one message with the actual count filled in.
  ExpectCases(FilterQxirChecker(),
              {
                  {"one input", filter({f}, {out}), {}},
                  {"a second input is not examined", filter({f, T("extra", {2})}, {out}), {}},
                  {"three inputs", filter({f, f, f}, {out}), {"Filter should have one input, but got 3 inputs"}},
                  {"no input", filter({}, {out}), {"Filter should have one input, but got 0 inputs"}},
                  {"two outputs", filter({f}, {out, out}), {"Filter should have one output, but got 2 outputs"}},
                  {"an input of rank 3",
                   filter({T("f", {8, 8, 16})}, {out}),
                   {"Input and output shapes should be 4-dim, but got input: 8,8,16, output: 1,8,8,16"}},
                  {"a null input", filter({nullptr}, {out}), {"Tensor input 0 cannot be null"}},
              });
}

// Both counts are tested together, so one wrong count gives a single message that states the two
// numbers.
TEST(WarpingQxirCheckerTest, Findings) {
  const TensorPtr data = T("data", {1, 8, 8, 3}), map = T("map", {1, 8, 8, 2}), out = T("out", {1, 8, 8, 3});
  const auto warping = [](TensorList inputs, TensorList outputs) {
    return Make<qxir::WarpingLayer>(std::move(inputs), std::move(outputs));
  };
  // A wrong count or a null tensor leaves no rank message behind it, whereas two null tensors are
  // both reported, input before output.
  ExpectCases(
      WarpingQxirChecker(),
      {
          {"data and map", warping({data, map}, {out}), {}},
          {"one input",
           warping({data}, {out}),
           {"layer layer, number of input should be: 2, number of output should be: 1. But the number of input is: "
            "1, and the number of output is: 1"}},
          {"a map of rank 3",
           warping({data, T("map", {8, 8, 2})}, {out}),
           {"Inputs and output shapes should be 4-dim, but got input1: 1,8,8,3, input2: 8,8,2, output: 1,8,8,3"}},
          {"null tensors",
           warping({data, nullptr}, {nullptr}),
           {"Tensor input 1 cannot be null", "Tensor output 0 cannot be null"}},
      });
}

// Random layers of every kind above: null entries, ranks 0 to 11, any element type code and data
// length, zero and huge sizes. Each check records or passes, only under the layer's name, and
// gives the same findings when run again.
TEST(QxirRegionCheckersPropertyTest, RandomLayersAreCheckedWithoutEndingTheProcess) {
  // The fixed seed makes a failing round repeatable with the same build. Calls such as
  // Make(tensors(3), tensors(2)) draw their arguments in an order the language leaves open, so
  // another compiler may build other layers from the same seed.
  std::mt19937 random(20240612);
  // Yields 0 to bound - 1. The bound must not be 0, since the remainder would be undefined.
  const auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  // The large entries sit at the edges of 16, 31 and 32 bits, where products and sums of
  // dimensions wrap: 65536 * 65536 is already 0 in 32 bits.
  const uint32_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 12, 256, 65535, 65536, 0x7fffffffu, 0x80000000u, UINT32_MAX};
  const auto size = [&] { return pick(4) == 0 ? static_cast<uint32_t>(random()) : kSizes[pick(std::size(kSizes))]; };
  const auto tensor = [&](size_t i) {
    // A third of the shapes get any rank from 0 to 11 and the others 3 or 4, the ranks these
    // checkers accept for most tensors, so that many layers get beyond the rank tests.
    Shape s(pick(3) == 0 ? pick(12) : 3 + pick(2));
    for (uint32_t& d : s) d = pick(3) == 0 ? size() : 1 + pick(8);
    // {256} is the one shape an exponent table may have, and the lines above would almost never
    // draw it.
    if (pick(6) == 0) s = {256};
    // Codes 0 to 19 include ones that name no element type, such as 0 in the test above.
    auto t =
        std::make_shared<Tensor>("t" + std::to_string(i), std::move(s), static_cast<Tensor::element_type_t>(pick(20)));
    // The length ignores shape and type, so data may be missing or end in the middle of an
    // element.
    t->data.resize(pick(3) == 0 ? 0 : pick(64));
    return t;
  };
  const auto tensors = [&](uint32_t most) {
    // The entries start out null, and the loop below leaves about one in eight that way. The
    // length can be anything from 0 to `most`.
    TensorList list(pick(most + 1));
    for (size_t i = 0; i < list.size(); ++i) {
      if (pick(8) != 0) list[i] = tensor(i);
    }
    return list;
  };
  // One instance of each checker serves the whole loop, and `checker` points at these locals.
  // State kept from one check to the next would show up as a difference between the two runs of a
  // round.
  const WarpingQxirChecker warping;
  const DppQxirChecker dpp;
  const RppQxirChecker rpp;
  const RoiAlignQxirChecker roi_align;
  const FilterQxirChecker filter;
  const CorrelationQxirChecker correlation;
  size_t findings = 0;
  testing::internal::CaptureStderr();  // unknown element types write a line of their own
  // The kinds take turns, so each gets at least 571 of the 4000 rounds.
  for (int round = 0; round < 4000; ++round) {
    std::shared_ptr<qxir::Layer> layer;
    const QxirChecker* checker = nullptr;
    switch (round % 7) {
      case 0:
        // The bounds passed to tensors go beyond the counts the checker accepts, here 3 for 2
        // inputs and 2 for 1 output, so right and wrong counts both occur. The other cases follow
        // the same pattern.
        layer = Make<qxir::WarpingLayer>(tensors(3), tensors(2)), checker = &warping;
        break;
      case 1:
        // Up to ten inputs pass the limit of eight, and the two flags vary so that both wanted
        // output counts are met.
        layer = Dpp(tensors(10), tensors(3), pick(2) == 0, pick(2) == 0), checker = &dpp;
        break;
      case 2:
        layer = Make<qxir::RcnnPostProcessLayer>(tensors(5), tensors(3)), checker = &rpp;
        break;
      case 3:
        layer = Make<qxir::ROIAlignLayer>(tensors(8), tensors(2)), checker = &roi_align;
        break;
      case 4:
        layer = Make<qxir::FilterLayer>(tensors(3), tensors(2)), checker = &filter;
        break;
      case 5:
        layer = Make<qxir::Correlation>(tensors(3), tensors(2)), checker = &correlation;
        break;
      default:
        // Remainder 6 lands here. Correlation and SCorrelation share a checker, so only the layer
        // class differs from the case before.
        layer = Make<qxir::SCorrelation>(tensors(3), tensors(2)), checker = &correlation;
        break;
    }
    const Messages first = CheckLayer(*checker, *layer);
    // The same layer object is checked twice, so a check that altered its layer could also be
    // caught here.
    EXPECT_EQ(CheckLayer(*checker, *layer), first) << "round " << round;
    findings += first.size();
  }
  // Ends the capture and gives the stream back. The text is dropped, since it depends on which
  // type codes were drawn.
  testing::internal::GetCapturedStderr();
  // Guards against a run that proves nothing: if no layer gave a finding, the comparisons above
  // would only have compared empty lists.
  EXPECT_GT(findings, 0u);
}

}  // namespace
}  // namespace qxdk::checker
