// Splitting pad copy pieces whose destination starts behind its layout block, and the block
// offsets of regions.
#include "inst/pad_copy_piece.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

std::shared_ptr<Tensor> BlockedFeature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->attributes->layout = LAYOUT_NHCW_4H4W8C;  // block 1 x 4 x 4 x 8
  return t;
}

TEST(AlignedRoiFromParentTest, DistanceBehindTheBlockStartInOwnCoordinates) {
  auto root = BlockedFeature("root", {1, 32, 32, 16});
  auto child = root->CreateChild(Roi({0, 4, 8, 8}, {1, 16, 16, 8}));
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    Roi roi;
    T4<int32_t> want;
  };
  const Case kCases[] = {
      {"root, block start", root, Roi({0, 8, 4, 0}, {1, 4, 4, 8}), {0, 0, 0, 0}},
      {"root, inside the block", root, Roi({0, 10, 7, 3}, {1, 2, 2, 2}), {0, 2, 3, 3}},
      {"child, moved into its own coordinates", child, Roi({0, 7, 9, 9}, {1, 2, 2, 2}), {0, 3, 1, 1}},
      {"child, before its origin", child, Roi({0, 3, 8, 8}, {1, 2, 2, 2}), {0, 3, 0, 0}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.tensor->AlignedRoiFromParent(c.roi), c.want) << c.name;
}

TEST(AlignedRoiFromParentDeathTest, AMinimumAlignmentOffTheBlockIsRefused) {
  auto t = BlockedFeature("odd", {1, 8, 8, 8});
  t->attributes->min_sram_layout_alignment = {1, 2, 4, 8};
  EXPECT_DEATH(t->AlignedRoiFromParent(Roi({0, 0, 0, 0}, {1, 1, 1, 1})),
               testsupport::RegexEscape("Tensor odd's alignment dim is not correct."));
}

class SplitUnalignedPadPieceTest : public ::testing::Test {
 protected:
  SplitUnalignedPadPieceTest() {
    context_.input = BlockedFeature("in", {1, 16, 24, 8});
    context_.output = BlockedFeature("out", {1, 32, 48, 8});
    context_.temporary = BlockedFeature("TMP_out", {1, 32, 48, 8});
    context_.lowering_clip = Roi({0, 1, 1, 0}, {1, 30, 46, 8});
  }
  PadCopyPiece Piece(const Roi& dest, const Roi& source) const {
    PadCopyPiece p;
    p.name = "top";
    p.clip_region = Roi({0, 0, 0, 0}, {1, 32, 48, 8});
    p.dest_region = dest;
    p.source_region = source;
    p.source = context_.input;
    p.dest = context_.output;
    return p;
  }

  PadLoweringContext context_;
};

TEST_F(SplitUnalignedPadPieceTest, PiecesKeptUnchanged) {
  const Roi aligned_source({0, 0, 0, 0}, {1, 4, 6, 8});
  struct Case {
    const char* name;
    Roi dest;
    Roi source;
  };
  const Case kCases[] = {
      {"1 x 1 destination far off its block", Roi({0, 10, 22, 0}, {1, 1, 1, 8}), Roi({0, 3, 3, 0}, {1, 1, 1, 8})},
      {"empty destination", Roi({0, 10, 22, 0}, {1, 0, 6, 8}), aligned_source},
      {"offset 1 in h and w on both sides", Roi({0, 9, 21, 0}, {1, 4, 6, 8}), Roi({0, 1, 1, 0}, {1, 4, 6, 8})},
      {"aligned destination and source", Roi({0, 8, 20, 0}, {1, 4, 6, 8}), aligned_source},
  };
  for (const auto& c : kCases) {
    std::vector<PadCopyPiece> pieces;
    const PadCopyPiece p = Piece(c.dest, c.source);
    SplitUnalignedPadPiece(context_, p, pieces);
    ASSERT_EQ(pieces.size(), 1u) << c.name;
    EXPECT_EQ(pieces[0].name, "top") << c.name;
    EXPECT_EQ(pieces[0].dest_region, c.dest) << c.name;
    EXPECT_EQ(pieces[0].source_region, c.source) << c.name;
    EXPECT_EQ(pieces[0].dest, context_.output) << c.name;
    EXPECT_FALSE(pieces[0].slice_fill) << c.name;
  }
}

TEST_F(SplitUnalignedPadPieceTest, AnOffsetOfTwoInAnyTestSplits) {
  const Roi dest({0, 8, 20, 0}, {1, 4, 6, 8});
  const Roi source({0, 0, 0, 0}, {1, 4, 6, 8});
  struct Case {
    const char* name;
    Roi dest;
    Roi source;
  };
  const Case kCases[] = {
      {"destination h", Roi({0, 10, 20, 0}, {1, 4, 6, 8}), source},
      {"destination w", Roi({0, 8, 22, 0}, {1, 4, 6, 8}), source},
      {"source h", dest, Roi({0, 2, 0, 0}, {1, 4, 6, 8})},
      {"source w", dest, Roi({0, 0, 2, 0}, {1, 4, 6, 8})},
  };
  for (const auto& c : kCases) {
    std::vector<PadCopyPiece> pieces;
    SplitUnalignedPadPiece(context_, Piece(c.dest, c.source), pieces);
    EXPECT_EQ(pieces.size(), 2u) << c.name;
  }
}

TEST_F(SplitUnalignedPadPieceTest, PreAndPostPieces) {
  // h 10 lies 2 behind its block start and w 22 lies 2 behind: the enlarged region starts at
  // h 8, w 20 and is 6 x 8; only the destination's offsets shape it.
  const Roi dest({0, 10, 22, 2}, {1, 4, 6, 5});
  const Roi source({0, 3, 3, 0}, {1, 1, 1, 5});
  std::vector<PadCopyPiece> pieces;
  PadCopyPiece earlier;
  earlier.name = "earlier";
  pieces.push_back(earlier);
  SplitUnalignedPadPiece(context_, Piece(dest, source), pieces);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].name, "earlier");
  const PadCopyPiece& pre = pieces[1];
  const PadCopyPiece& post = pieces[2];
  const Roi start_column({0, 8, 20, 2}, {1, 1, 1, 5});

  EXPECT_EQ(pre.name, "top-pre");
  EXPECT_EQ(pre.clip_region, context_.lowering_clip);
  EXPECT_EQ(pre.dest_region, start_column);
  EXPECT_EQ(pre.source_region, source);
  EXPECT_EQ(pre.source, context_.input);
  EXPECT_EQ(pre.dest, context_.temporary);
  EXPECT_TRUE(pre.slice_fill);

  EXPECT_EQ(post.name, "top-post");
  EXPECT_EQ(post.clip_region, context_.lowering_clip);
  EXPECT_EQ(post.dest_region, Roi({0, 8, 20, 2}, {1, 6, 8, 5}));
  EXPECT_EQ(post.source_region, start_column);
  EXPECT_EQ(post.source, context_.temporary);
  EXPECT_TRUE(post.slice_fill);

  const std::shared_ptr<Tensor>& big = post.dest;
  ASSERT_NE(big, nullptr);
  EXPECT_NE(big, context_.output);
  EXPECT_EQ(big->name, "BIG(top)out");
  EXPECT_TRUE(big->IsRoot());
  EXPECT_NE(big->attributes, context_.output->attributes) << "the enlarged tensor has attributes of its own";
  EXPECT_EQ(big->GetRealDim(), context_.output->GetRealDim());
  EXPECT_EQ(big.use_count(), 1) << "the enlarged tensor lives on through the -post piece only";
}

TEST_F(SplitUnalignedPadPieceTest, RegionsOfAChildOutputAreInItsOwnCoordinates) {
  auto root = BlockedFeature("root", {1, 64, 64, 8});
  context_.output = root->CreateChild(Roi({0, 16, 16, 0}, {1, 32, 48, 8}));
  context_.output->name = "out";
  context_.lowering_clip = Roi({0, 17, 17, 0}, {1, 30, 46, 8});
  std::vector<PadCopyPiece> pieces;
  SplitUnalignedPadPiece(context_, Piece(Roi({0, 26, 38, 0}, {1, 4, 6, 8}), Roi({0, 0, 0, 0}, {1, 4, 6, 8})), pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].clip_region, Roi({0, 1, 1, 0}, {1, 30, 46, 8}));
  EXPECT_EQ(pieces[0].dest_region, Roi({0, 8, 20, 0}, {1, 1, 1, 8}));
  EXPECT_EQ(pieces[1].dest_region, Roi({0, 8, 20, 0}, {1, 6, 8, 8}));
  EXPECT_TRUE(pieces[1].dest->IsRoot());
}

}  // namespace
}  // namespace qxdk
