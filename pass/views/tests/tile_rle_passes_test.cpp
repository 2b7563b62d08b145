// Tile lowering to concatenations and run-length-encoded outputs as tensor tags.
#include <gtest/gtest.h>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks two passes over small hand-built instruction lists: one turns a tile into a concatenation
// of repeated inputs, the other removes a run-length-encoding instruction by tagging a tensor.
// Each test wires feature tensors into instructions, hands the list to a PassFixture, runs the
// pass on its manager, then reads back the list, the tensors and the change counter. Expected
// links are compared by tensor pointer, so the graph has to be rewired around the same objects.
// Inputs the passes refuse are run in death tests that match the error text.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// No repeat count is passed in, so the pass has to work it out from the two shapes.
std::shared_ptr<TileInst> Tile(const std::string& name, const std::shared_ptr<Tensor>& in,
                               const std::shared_ptr<Tensor>& out) {
  return std::make_shared<TileInst>(name, Tensors{in}, Tensors{out});
}

// The index is the tensor's place among the model's outputs, which the run-length tests expect to
// see carried over to another tensor.
std::shared_ptr<Tensor> ModelOutput(const std::string& name, const T4<uint32_t>& dims, int32_t index) {
  auto t = MakeFeature(name, dims);
  t->SetFeatureType(kFeatureModelOutput);
  t->SetOutputIndex(index);
  return t;
}

TEST(PassTransformTileTest, CopiesAlongTheTiledAxis) {
  auto x = MakeFeature("x", {1, 4, 4, 8});
  auto y = MakeFeature("y", {1, 4, 4, 24});
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
  auto tile = Tile("tile", x, y);
  auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")});
  PassFixture f(kMarchV31, {producer, tile, reader});
  pass::PassTransformTile().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "CS_tile", "reader"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
  auto* concat = dynamic_cast<ConcatSplitInst*>(f.pm->insts_[1].get());
  ASSERT_NE(concat, nullptr);
  // The copy count is output length over input length on the axis that grows: 24 / 8 = 3 channels'
  // worth, so x is listed three times.
  EXPECT_EQ(concat->inputs, (Tensors{x, x, x}));
  EXPECT_EQ(concat->outputs, (Tensors{y}));
  EXPECT_EQ(concat->direction, 3);
  EXPECT_EQ(concat->split_size_, (std::vector<int32_t>{0}));
  // The link goes back to the tile itself, although the tile has left the list.
  EXPECT_EQ(concat->original_inst.get(), tile.get());
}

// Equal shapes mean one copy, so readers can take x directly. Whether anything must still write y
// depends on y being a model output, hence the two rounds.
TEST(PassTransformTileTest, IdentityTilesAreBypassedAndLaterTilesStillLowered) {
  for (bool model_output : {false, true}) {
    auto x = MakeFeature("x", {1, 4, 4, 8});
    auto y = model_output ? ModelOutput("y", {1, 4, 4, 8}, 0) : MakeFeature("y", {1, 4, 4, 8});
    auto identity = Tile("identity", x, y);
    // Reading y on both sides of x shows that each use of y is replaced, not just the first, and
    // that x keeps its place.
    auto reader = MakeTestInst(CONV, "reader", {y, x, y}, {MakeFeature("z")});
    // Height grows from 4 to 8 here, so this tile needs two copies of x. Placed after the identity
    // tile, it shows that the bypass does not end the walk over the list.
    auto w = MakeFeature("w", {1, 8, 4, 8});
    auto later = Tile("later", x, w);
    PassFixture f(kMarchQ7, {MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x}), identity, reader, later});
    pass::PassTransformTile().Run(*f.pm);
    // The names match in both rounds because the copy made for a model output takes over the name
    // of the tile it replaces.
    EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "identity", "reader", "CS_later"}))
        << model_output;
    EXPECT_EQ(reader->inputs, (Tensors{x, x, x})) << model_output;
    EXPECT_EQ(f.pm->insts_[3]->inputs, (Tensors{x, x}));
    if (!model_output) {
      EXPECT_EQ(f.pm->insts_[1], identity) << "the tile stays, unread";
      EXPECT_EQ(f.pm->num_changes_, 1u) << "only the lowered tile counts";
      continue;
    }
    // The model output is still made: a copy of the input writes it.
    auto* move = dynamic_cast<MoveTensorInst*>(f.pm->insts_[1].get());
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->inputs, (Tensors{x}));
    EXPECT_EQ(move->outputs, (Tensors{y}));
    EXPECT_EQ(move->original_inst.get(), identity.get());
    // The copy counts as a change here, on top of the lowered later tile.
    EXPECT_EQ(f.pm->num_changes_, 2u);
  }
}

TEST(PassTransformTileDeathTest, UnevenAndMissingShapes) {
  {
    // 20 channels hold two copies of 8 with 4 left over, so no whole number of copies fits.
    PassFixture f(kMarchV31, {Tile("tile", MakeFeature("x", {1, 4, 4, 8}), MakeFeature("y", {1, 4, 4, 20}))});
    EXPECT_DEATH(pass::PassTransformTile().Run(*f.pm), "internal error: 20 cannot be divisible by 8");
  }
  {
    // This output is created without dimensions, so there is no length to divide.
    PassFixture f(kMarchV31,
                  {Tile("tile", MakeFeature("x", {1, 4, 4, 8}), Tensor::CreateFeature("y", ELEMENT_TYPE_INT8))});
    EXPECT_DEATH(pass::PassTransformTile().Run(*f.pm), InternalError("should SetRealDimVectorAndMapper first"));
  }
  {
    // Height doubles from 4 to 8 and channels from 8 to 16. A concatenation has a single
    // direction, so a tile along two axes cannot become one.
    PassFixture f(kMarchV31, {Tile("tile", MakeFeature("x", {1, 4, 4, 8}), MakeFeature("y", {1, 8, 4, 16}))});
    EXPECT_DEATH(pass::PassTransformTile().Run(*f.pm), InternalError("tile should be done on exactly one direction!"));
  }
}

std::shared_ptr<RleInst> Rle(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out) {
  return std::make_shared<RleInst>("rle", Tensors{in}, Tensors{out});
}

// The encoding instruction disappears and its input x takes the output's place, so the convolution
// writes the model output directly. Name, output index and annotation therefore have to move from
// o to x.
TEST(PassTransformRleTest, TheInputBecomesTheTaggedModelOutput) {
  auto x = MakeFeature("conv_out");
  auto o = ModelOutput("encoded", {1, 4, 4, 16}, 0);
  o->attributes->annotation = "mask";
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("in")}, {x});
  PassFixture f(kMarchV31, {conv, Rle(x, o)});
  pass::PassTransformRle().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv"}));
  EXPECT_EQ(x->name, "encoded");
  EXPECT_TRUE(x->IsModelOutput());
  EXPECT_EQ(x->GetOutputIndex(), 0);
  EXPECT_EQ(x->attributes->output_kind, 11u);
  EXPECT_TRUE(x->attributes->special_output);
  EXPECT_TRUE(x->attributes->rle_encoded);
  EXPECT_EQ(x->attributes->annotation, "mask");
  // This pass leaves the counter at zero even though it removed an instruction, so the counter
  // cannot tell whether it did anything.
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// A model input cannot also be turned into the output, so x stays as it is and a move into o is
// put in the list. The tags then go on o.
TEST(PassTransformRleTest, AModelInputIsCopied) {
  auto x = MakeFeature("x");
  x->SetFeatureType(kFeatureModelInput);
  auto o = ModelOutput("encoded", {1, 4, 4, 16}, 1);
  auto rle = Rle(x, o);
  PassFixture f(kMarchQ7A, {rle});
  pass::PassTransformRle().Run(*f.pm);
  // The move keeps the name of the instruction it replaces, so the class has to be checked with
  // the cast below.
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"rle"}));
  auto* move = dynamic_cast<MoveTensorInst*>(f.pm->insts_[0].get());
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->inputs, (Tensors{x}));
  EXPECT_EQ(move->outputs, (Tensors{o}));
  EXPECT_EQ(move->original_inst.get(), rle.get());
  EXPECT_EQ(o->attributes->output_kind, 11u);
  EXPECT_TRUE(o->attributes->special_output);
  EXPECT_TRUE(o->attributes->rle_encoded);
  EXPECT_FALSE(x->attributes->special_output);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassTransformRleTest, ListWithoutRleIsUnchanged) {
  auto a = MakeTestInst(CONV, "a", {MakeFeature("in")}, {MakeFeature("out")});
  PassFixture f(kMarchV31, {a});
  pass::PassTransformRle().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{a}));
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassTransformRleDeathTest, OutputMustBeAModelOutput) {
  // Both tensors are plain features here. The tags describe a model output, so an encoding that
  // feeds anything else is refused.
  PassFixture f(kMarchV31, {Rle(MakeFeature("x"), MakeFeature("o"))});
  EXPECT_DEATH(pass::PassTransformRle().Run(*f.pm), InternalError("RLE output should be a model output"));
}

}  // namespace
}  // namespace qxdk::testing
