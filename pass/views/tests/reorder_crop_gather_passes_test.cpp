// The reorder scratch buffer, crop lowering and the gather and scatter input kinds.
#include <gtest/gtest.h>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Runs three small passes on hand-built lists and compares the tensors and instructions they leave
// behind. The reorder pass appends an input to an existing instruction, the crop pass replaces an
// instruction in its place in the list, and the gather and scatter pass only writes a tag into
// tensor attributes. The change counter tells them apart: the first two count their edits, the
// tagging does not. Death cases cover inputs whose shape or root is not usable.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

std::shared_ptr<Tensor> WithLayout(const std::string& name, uint32_t layout) {
  auto t = MakeFeature(name, {1, 8, 16, 16});
  t->attributes->layout = layout;
  return t;
}

// Layout 14 to 136 with a single input is the one combination that gains a buffer. The others each
// break one condition: back has the layouts reversed, other has a different target layout, and
// done already carries a second input, which must not be replaced.
TEST(PassSetSramBufferForReorderTest, OnlyNhcw8W4CToNhwc32CGetsItsBuffer) {
  auto in = WithLayout("in", 14);
  // The source is made a model input on purpose of the later checks: the buffer copies shape,
  // layout and element type from it but must end up with the normal feature type.
  in->SetFeatureType(kFeatureModelInput);
  auto reorder = std::make_shared<ReorderInst>("ro", in, WithLayout("out", 136));
  auto back = std::make_shared<ReorderInst>("back", WithLayout("a", 136), WithLayout("b", 14));
  auto other = std::make_shared<ReorderInst>("other", WithLayout("c", 14), WithLayout("d", 0));
  auto done = std::make_shared<ReorderInst>("done", WithLayout("e", 14), WithLayout("f", 136));
  done->inputs.push_back(WithLayout("given", 14));
  PassFixture f(kMarchV31, {reorder, back, other, done});
  pass::PassSetSramBufferForReorder().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(reorder->inputs.size(), 2u);
  const Tensor& buffer = *reorder->inputs[1];
  EXPECT_EQ(buffer.name, "BUF_of_ro");
  EXPECT_TRUE(buffer.IsRoot());
  // With shared attributes, marking the buffer as an SRAM buffer would mark the reorder's real
  // input as well.
  EXPECT_NE(buffer.attributes, in->attributes) << "the buffer has attributes of its own";
  EXPECT_EQ(buffer.attributes->tensor_type, kTensorSramBuffer);
  EXPECT_EQ(buffer.GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(in->GetFeatureType(), kFeatureModelInput);
  EXPECT_EQ(buffer.GetLayout(), 14u);
  EXPECT_EQ(buffer.real_dim, in->real_dim);
  EXPECT_EQ(buffer.attributes->real_dim_vector, in->attributes->real_dim_vector);
  EXPECT_EQ(buffer.attributes->element_type, in->attributes->element_type);
  for (const auto& left : {back, other}) EXPECT_EQ(left->inputs.size(), 1u) << left->name;
  EXPECT_EQ(done->inputs[1]->name, "given");

  // The buffer added by the first run is now the second input, so the reorder looks like done and
  // is passed over.
  pass::PassSetSramBufferForReorder().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u) << "a second run adds nothing";
  EXPECT_EQ(reorder->inputs.size(), 2u);
}

// The window is stored as given, in the order left, top, right, bottom, and its length is not
// checked here, so short windows can be built too.
std::shared_ptr<CropInst> Crop(const std::string& name, const std::shared_ptr<Tensor>& x,
                               const std::shared_ptr<Tensor>& y, std::vector<uint32_t> window) {
  auto crop = std::make_shared<CropInst>(name, std::vector<std::shared_ptr<Tensor>>{x},
                                         std::vector<std::shared_ptr<Tensor>>{y});
  crop->crop_params_ = std::move(window);
  return crop;
}

// With left 2 and top 1 the slice begins at H 1 and W 2. Adding the 4 by 5 output gives the ends H
// 5 and W 7, and N and C are taken whole. The output side of the fill covers y from zero with step
// 1.
TEST(PassTransformCropTest, WindowStartsAtTopAndLeft) {
  auto x = MakeFeature("x", {1, 8, 9, 8});
  auto y = MakeFeature("y", {1, 4, 5, 8});
  auto producer = MakeTestInst(CONV, "producer", {MakeFeature("in")}, {x});
  // Left 2, top 1, right and bottom as the converter fills them.
  auto crop = Crop("crop", x, y, {2, 1, 7, 5});
  auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z")});
  PassFixture f(kMarchV31, {producer, crop, reader});
  pass::PassTransformCrop().Run(*f.pm);
  // The replacement has a fixed name, not one derived from the crop, and takes the crop's position
  // between producer and reader.
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"producer", "slice_fill_for_crop", "reader"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
  auto* fill = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->inputs, (std::vector<std::shared_ptr<Tensor>>{x}));
  EXPECT_EQ(fill->outputs, (std::vector<std::shared_ptr<Tensor>>{y}));
  EXPECT_EQ(fill->begin_, T4<int32_t>(0, 1, 2, 0));
  EXPECT_EQ(fill->end_, T4<int32_t>(1, 5, 7, 8));
  EXPECT_EQ(fill->step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(fill->output_begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(fill->output_end_, T4<int32_t>(1, 4, 5, 8));
  EXPECT_EQ(fill->output_step_, T4<int32_t>(1, 1, 1, 1));
  for (const auto& v : fill->slice_vectors_) EXPECT_TRUE(v.empty());
  EXPECT_TRUE(fill->slice_dims_.empty());
  EXPECT_EQ(fill->work_mode_, 0);
  // The new instruction keeps a link to the crop it stands for.
  EXPECT_EQ(fill->original_inst.get(), crop.get());
}

TEST(PassTransformCropTest, ListWithoutCropsIsUnchanged) {
  auto a = MakeTestInst(CONV, "a", {MakeFeature("in")}, {MakeFeature("out")});
  PassFixture f(kMarchQ7, {a});
  pass::PassTransformCrop().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{a}));
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(PassTransformCropDeathTest, ShortWindowAndMissingMapper) {
  {
    // A window with only the left value throws out_of_range, a C++ exception and not an internal
    // error, so this case uses EXPECT_THROW.
    PassFixture f(kMarchQ7A, {Crop("crop", MakeFeature("x"), MakeFeature("y"), {2})});
    EXPECT_THROW(pass::PassTransformCrop().Run(*f.pm), std::out_of_range);
  }
  {
    auto y = Tensor::CreateFeature("y", ELEMENT_TYPE_INT8);
    // Two values are enough for the window here. The run gets as far as needing the shape of y,
    // which was never set, and dies there.
    PassFixture f(kMarchV31, {Crop("crop", MakeFeature("x"), y, {2, 1})});
    EXPECT_DEATH(pass::PassTransformCrop().Run(*f.pm), InternalError("should SetRealDimVectorAndMapper first"));
  }
}

// The tensor data is read by both instructions. Gather tags its inputs with 13 and scatter with
// 12; scatter comes later in the list, so its 12 replaces the 13 on data, while index and
// only_gathered keep 13. Outputs and the convolution's input stay at 0.
TEST(PassSetGatherScatterInputTest, EveryInputTaggedAndTheLastReaderWins) {
  auto data = MakeFeature("data");
  auto index = MakeFeature("index");
  auto only_gathered = MakeFeature("only_gathered");
  auto gather = MakeTestInst(GATHER, "gather", {data, index, only_gathered}, {MakeFeature("g")});
  auto scatter = MakeTestInst(SCATTER, "scatter", {data}, {MakeFeature("s")});
  auto other = MakeTestInst(CONV, "conv", {MakeFeature("plain")}, {MakeFeature("c")});
  PassFixture f(kMarchV31, {gather, scatter, other});
  pass::PassSetGatherScatterInput().Run(*f.pm);
  EXPECT_EQ(data->attributes->output_kind, 12u);
  EXPECT_EQ(index->attributes->output_kind, 13u);
  EXPECT_EQ(only_gathered->attributes->output_kind, 13u);
  EXPECT_EQ(other->inputs[0]->attributes->output_kind, 0u);
  EXPECT_EQ(gather->outputs[0]->attributes->output_kind, 0u);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_.size(), 3u);
}

TEST(PassSetGatherScatterInputDeathTest, ChildViewInput) {
  auto root = MakeFeature("root", {1, 4, 4, 16});
  // The child covers the first 2 of the root's 4 rows. The tag may be set through a root tensor
  // only, so a gather that reads a child stops the pass.
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 4, 16)));
  PassFixture f(kMarchV31, {MakeTestInst(GATHER, "gather", {child}, {MakeFeature("g")})});
  EXPECT_DEATH(pass::PassSetGatherScatterInput().Run(*f.pm), InternalError("attributes must be set from root tensors"));
}

}  // namespace
}  // namespace qxdk::testing
