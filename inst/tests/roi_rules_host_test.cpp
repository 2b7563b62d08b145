// Tests of the ROI rules of the copy, encoding, sort, detection, pyramid and host-side classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/detection_post_process_attr.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/structure_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testsupport::RegexEscape;
using Rois = std::vector<Roi>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// EXPECT_DEATH takes a regular expression, so the message is escaped to make characters such as
// the dot in coord.c match literally. Cases that expect the bare prefix and a newline skip this
// helper, because there the message is empty.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// The arguments are four starts, then four sizes, each in n, h, w, c order. Starts are signed and
// sizes unsigned; an axis covers start to start + size - 1.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

TEST(CopyRoiTest, FetchAndMoveKeepTheRegionWithinMatchingRoots) {
  auto root = MakeFeature("root", {1, 16, 16, 8});
  auto fetch = MakeFetchRoiInst("fetch", root->CreateChild(R(0, 0, 0, 0, 1, 8, 16, 8)),
                                root->CreateChild(R(0, 8, 0, 0, 1, 8, 16, 8)));
  // Row 9 lies in the output view, rows 8 to 15, but outside the input view, rows 0 to 7. Both are
  // still expected to get the same region, so a fetch works in the root's coordinates and does not
  // shift by the offsets of its views.
  const Roi o = R(0, 9, 2, 0, 1, 3, 4, 8);
  EXPECT_EQ(fetch->InferInputRoisBackward({o}), (Rois{o, o}));
  // An input replaced after construction by a tensor of another root.
  fetch->inputs[0] = MakeFeature("other", {1, 16, 16, 8});
  EXPECT_DEATH(fetch->InferInputRoisBackward({o}), InternalError("FetchROI input/output must have the same root"));

  auto move = MakeMoveTensorInst("move", MakeFeature("a", {1, 16, 16, 8}), MakeFeature("b", {1, 16, 16, 8}));
  EXPECT_EQ(move->InferInputRoisBackward({o}), (Rois{o, o}));
  // Roots of different shapes are refused even when the region would fit both.
  auto reshaped = MakeMoveTensorInst("move", MakeFeature("a", {1, 16, 16, 8}), MakeFeature("b", {1, 16, 8, 16}));
  EXPECT_DEATH(reshaped->InferInputRoisBackward({R(0, 0, 0, 0, 1, 2, 2, 2)}), "internal error: \n");

  // A concatenation's second part: channels 0-8 of a 8-channel root moved into channels 8-16 of
  // a 16-channel one. The region moves with the views; views of other shapes are refused.
  auto part = MakeFeature("part", {1, 16, 16, 8});
  auto joined = MakeFeature("joined", {1, 16, 16, 16});
  auto into = MakeMoveTensorInst("fill", part->CreateChild(R(0, 0, 0, 0, 1, 16, 16, 8)),
                                 joined->CreateChild(R(0, 0, 0, 8, 1, 16, 16, 8)));
  // Output channel 8 is where the output view starts, so the region lies 0 channels into that view
  // and starts at channel 0 of the input's root. Rows and columns keep their starts because both
  // views begin at 0 on those axes.
  EXPECT_EQ(into->InferInputRoisBackward({R(0, 4, 2, 8, 1, 3, 5, 8)}),
            (Rois{R(0, 4, 2, 0, 1, 3, 5, 8), R(0, 4, 2, 8, 1, 3, 5, 8)}));
  auto wider = MakeMoveTensorInst("fill", part->CreateChild(R(0, 0, 0, 0, 1, 16, 16, 8)),
                                  joined->CreateChild(R(0, 0, 0, 0, 1, 16, 16, 16)));
  EXPECT_DEATH(wider->InferInputRoisBackward({R(0, 0, 0, 0, 1, 2, 2, 2)}), "internal error: \n");
}

TEST(HostRoiTest, WholeAndFixedRegions) {
  const Roi o = R(1, 2, 0, 0, 2, 3, 4, 5);
  // The returned list holds the input regions in input order, then the output region. Here the
  // input is wanted whole, however small the output region is.
  RleInst rle("rle", {MakeFeature("in", {4, 8, 8, 5})}, {MakeFeature("out", {4, 8, 4, 5})});
  EXPECT_EQ(rle.InferInputRoisBackward({o}), (Rois{R(0, 0, 0, 0, 4, 8, 8, 5), o}));

  CpuCopyFillInst copy("copy", {MakeFeature("src", {1, 8, 8, 8}), MakeFeature("dst", {4, 8, 8, 5})},
                       {MakeFeature("out", {4, 8, 8, 5})});
  copy.src_coord = {0, 1, 2, 3};
  copy.copy_size = {1, 2, 2, 2};
  // The source region is built from src_coord and copy_size alone, while the second input, which
  // has the output's shape, takes the output region unchanged.
  EXPECT_EQ(copy.InferInputRoisBackward({o}), (Rois{R(0, 1, 2, 3, 1, 2, 2, 2), o, o}));

  // The sort reads all results of the batches it writes.
  DppStableSortInst sort("sort", {MakeFeature("a", {4, 1, 100, 6}), MakeFeature("b", {4, 1, 1, 1})},
                         {MakeFeature("out", {4, 1, 100, 6})});
  // Batches 1 and 2 carry over from the output region. The other axes open to the full extent of
  // each input: 1 x 100 x 6 for the first and 1 x 1 x 1 for the second.
  EXPECT_EQ(sort.InferInputRoisBackward({o}), (Rois{R(1, 0, 0, 0, 2, 1, 100, 6), R(1, 0, 0, 0, 2, 1, 1, 1), o}));
  DppStableSortInst lone("sort", {MakeFeature("a", {4, 1, 100, 6})}, {MakeFeature("out", {4, 1, 100, 6})});
  EXPECT_DEATH(lone.InferInputRoisBackward({o}), "internal error: \n");

  OpticalPyramidInst pyramid("pyr", {MakeFeature("img", {1, 32, 32, 1})},
                             {MakeFeature("l1", {1, 16, 16, 1}), MakeFeature("l2", {1, 8, 8, 1})});
  const Rois whole{R(0, 0, 0, 0, 1, 32, 32, 1), R(0, 0, 0, 0, 1, 16, 16, 1), R(0, 0, 0, 0, 1, 8, 8, 1)};
  // No output region is passed, so the result can come from the tensor shapes alone. The forward
  // call likewise ignores the size of its 1 x 1 input region, and it lists the outputs without the
  // input.
  EXPECT_EQ(pyramid.InferMathRoiBackward({}, {}), whole);
  EXPECT_EQ(pyramid.InferMathRoiForward({R(0, 0, 0, 0, 1, 1, 1, 1)}, {}), (Rois{whole[1], whole[2]}));
}

TEST(HostRoiTest, FoldArgmaxResultPairs) {
  struct Case {
    const char* name;
    uint32_t input_w;
    Roi o;
    Roi want;
    // Null marks a case that must succeed and match `want`; otherwise this is the expected message
    // and `want` is not looked at.
    const char* error;
  };
  // In the wide case, output columns 1 to 3 start at input column 1 * 2 = 2 and span 3 * 2 = 6
  // columns, while the four output channels become two. The narrow rule copies the region and
  // therefore accepts just two channels.
  const Case kCases[] = {
      {"narrow input: two channels in place", 1, R(0, 1, 0, 0, 1, 2, 1, 2), R(0, 1, 0, 0, 1, 2, 1, 2), nullptr},
      {"wide input: two columns per output column", 8, R(0, 1, 1, 0, 1, 2, 3, 4), R(0, 1, 2, 0, 1, 2, 6, 2), nullptr},
      {"channel start", 8, R(0, 0, 0, 1, 1, 1, 1, 4), {}, "coord.c should be 0"},
      {"narrow input, four channels", 1, R(0, 0, 0, 0, 1, 1, 1, 4), {}, "size.c should be 2"},
      {"narrow input, column start", 1, R(0, 0, 1, 0, 1, 1, 1, 2), {}, "coord.w should be 0"},
      {"wide input, two channels", 8, R(0, 0, 0, 0, 1, 1, 1, 2), {}, "size.c should be 4"},
  };
  for (const auto& c : kCases) {
    FoldArgmaxResultInst fold("fold", {MakeFeature("in", {1, 4, c.input_w, 2})}, {MakeFeature("out", {1, 4, 4, 4})});
    if (c.error == nullptr) {
      EXPECT_EQ(fold.InferInputRoisBackward({c.o}), (Rois{c.want, c.o})) << c.name;
    } else {
      EXPECT_DEATH(fold.InferInputRoisBackward({c.o}), InternalError(c.error)) << c.name;
    }
  }
  // The last tile of an odd width holds one column; it still pairs columns like the whole result
  // (output column 4 of a 9-wide result takes input columns 8 and 9).
  auto result = MakeFeature("in", {1, 4, 9, 2});
  auto folded = MakeFeature("out", {1, 4, 5, 4});
  // Both views are one column wide. Judging by that width would select the narrow rule, which
  // refuses a column start of 4 and four channels, so the 9 columns of the root have to decide.
  // The expected two columns are not clipped at the root's last column, 8.
  FoldArgmaxResultInst tile("fold", {result->CreateChild(R(0, 0, 8, 0, 1, 4, 1, 2))},
                            {folded->CreateChild(R(0, 0, 4, 0, 1, 4, 1, 4))});
  const Roi last = R(0, 0, 4, 0, 1, 4, 1, 4);
  EXPECT_EQ(tile.InferInputRoisBackward({last}), (Rois{R(0, 0, 8, 0, 1, 4, 2, 2), last}));
}

TEST(HostRoiTest, DetectionPostProcessTakesStoredRegionsOrTheWholeFeature) {
  Tensors ins{MakeFeature("f0", {2, 16, 16, 12}), MakeFeature("f1", {2, 8, 8, 12})};
  for (int i = 0; i < 2; ++i) ins.push_back(MakeFeature("table", {1, 1, 4, 4}));
  DetectionPostProcessAttr attr;
  attr.image_size_fixed = true;  // two trailing tables, no image-information input
  DetectionPostProcessInst dpp("dpp", ins, {MakeFeature("out", {2, 1, 100, 6})}, attr);
  ASSERT_EQ(dpp.GetFeatureInputs().size(), 2u);
  // The second region reaches past its 8 columns.
  dpp.input_regions = {R(0, 2, 4, 0, 0, 6, 8, 0), R(0, 4, 4, 0, 0, 4, 5, 0)};
  const Roi o = R(1, 0, 0, 0, 1, 1, 100, 6);
  // Batch and channels, stored as 0, are filled in from the output's batch 1 and the feature's 12
  // channels. The first region fits 16 x 16 and is kept. In the second, columns 4 + 5 = 9 exceed
  // 8, so the whole 8 x 8 feature is taken instead of a clipped region. The tables are wanted
  // whole.
  EXPECT_EQ(dpp.InferInputRoisBackward({o}), (Rois{R(1, 2, 4, 0, 1, 6, 8, 12), R(1, 0, 0, 0, 1, 8, 8, 12),
                                                   R(0, 0, 0, 0, 1, 1, 4, 4), R(0, 0, 0, 0, 1, 1, 4, 4), o}));
}

TEST(HostRoiTest, QuantiInputForwardKeepsARegionInsideItsInput) {
  QuantiInputInst q("q", {MakeFeature("in", {1, 8, 8, 3})}, {MakeFeature("out", {1, 8, 8, 3})});
  // Rows 2 to 7 end exactly at the input's height of 8 and pass. Starting at row 4 would end at
  // 10, which is refused rather than clamped, and so is a second region for the single input.
  const Roi inside = R(0, 2, 0, 0, 1, 6, 8, 3);
  EXPECT_EQ(q.InferMathRoiForward({inside}, {}), Rois{inside});
  EXPECT_DEATH(q.InferMathRoiForward({R(0, 4, 0, 0, 1, 6, 8, 3)}, {}), "internal error: \n");
  EXPECT_DEATH(q.InferMathRoiForward({inside, inside}, {}), "internal error: \n");
}

}  // namespace
}  // namespace qxdk
