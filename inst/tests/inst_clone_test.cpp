// Cloning of the instruction classes: ids, the origin chain, shared and copied members, the
// store index, the ROI align id and the stepwise-fit table checks.
#include <gtest/gtest.h>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testsupport::RegexEscape;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Clones instructions and checks what a copy has in common with its source: a fresh, higher id, a
// link to the first origin, and members that are either copied or shared by pointer. SampleInsts
// and StepwiseFit supply the sources, and CloneOf hands a clone back in its own class so that its
// fields can be read. Two classes follow rules of their own: a ROI align clone keeps the id and a
// store clone restarts its index. Cloning also validates, so a malformed stepwise-fit table ends
// the process.
std::shared_ptr<Tensor> F(const std::string& name) { return MakeFeature(name, {1, 4, 4, 8}); }

// The static cast is unchecked, so it relies on Clone returning an object of the source's own
// class.
template <typename T>
std::shared_ptr<T> CloneOf(const T& inst) {
  return std::static_pointer_cast<T>(inst.Clone());
}

// Fills just the value table. The boundary table stays as the factory made it, and the first check
// of StepwiseFitTablesAreCheckedOnClone relies on that default passing Clone's checks.
std::shared_ptr<StepwiseFitInst> StepwiseFit() {
  auto fit = MakeStepwiseFitInst("fit", {F("in")}, {F("out")});
  fit->SetStepwiseValues(std::vector<int8_t>(StepwiseFitInst::kValueCount, 3));
  return fit;
}

// One instruction of each of a few classes, built with plain tensor lists where the class allows.
std::vector<std::shared_ptr<Inst>> SampleInsts() {
  auto root = F("root");
  return {
      MakeElementwiseInst("add", ElementwiseInst::ADD, {F("a"), F("b")}, F("out")),
      MakeInst<PoolingInst>("pool", F("in"), F("out"), HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                            HwPair<uint32_t>{2, 2}, 0),
      MakeLoadInst("load", F("t")),
      MakeFetchRoiInst("fetch", root, root->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 4, 8}))),
      MakeConcatSplitInst("split", 1, {F("in")}, {F("a"), F("b")}, {2, 2}),
      MakeInst<ChangeViewInst>("view", F("in"), F("out"), 2),
      MakeLutInst("lut", F("in"), F("out"), LutParams{}),
      MakeInst<ShuffleInst>("shuffle", F("in"), F("out")),
      MakeInst<TopKInst>("topk", Tensors{F("in")}, Tensors{F("out")}),
      MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{MakeReorderInst("r", F("in"), F("out"))}, 0),
      StepwiseFit(),
  };
}

TEST(InstCloneTest, ClonesHaveRisingIdsAndPointAtTheFirstOrigin) {
  for (const auto& source : SampleInsts()) {
    SCOPED_TRACE(source->GetTypeName());
    // Read before any cloning, so that the later comparison shows that Clone leaves the source's
    // id alone.
    const int32_t source_id = source->id;
    auto first = source->Clone();
    auto second = source->Clone();
    // A clone of a clone must link to the source and not to the clone in between, so the origin
    // chain stays one step long.
    auto of_clone = first->Clone();
    EXPECT_EQ(first->GetType(), source->GetType());
    EXPECT_EQ(first->name, source->name);
    EXPECT_GT(first->id, source_id);
    EXPECT_GT(second->id, first->id);
    EXPECT_GT(of_clone->id, second->id);
    EXPECT_EQ(source->id, source_id);
    EXPECT_EQ(first->original_inst, source);
    EXPECT_EQ(of_clone->original_inst, source);
    EXPECT_EQ(source->original_inst, nullptr);
    EXPECT_EQ(first->shared_from_this(), first);
    // These lists hold shared pointers, so equality here means the same tensor and inner
    // instruction objects, not equal copies.
    EXPECT_EQ(first->inputs, source->inputs);
    EXPECT_EQ(first->outputs, source->outputs);
    EXPECT_EQ(first->inner_insts, source->inner_insts);
  }
}

// The equal id is the reason a ROI align is not among SampleInsts, whose test demands a rising id.
TEST(InstCloneTest, RoiAlignCloneKeepsItsSourceId) {
  RoiAlignAttr attr;
  attr.output_shape = {7, 7};
  attr.roi_flags = RoiAlignAttr::kAligned;
  auto align = MakeRoiAlignInst("align", {F("feature"), F("rois")}, {F("out")}, attr);
  auto clone = CloneOf(*align);
  EXPECT_EQ(clone->id, align->id);
  EXPECT_EQ(clone->original_inst, align);
  EXPECT_EQ(clone->attr_.output_shape, attr.output_shape);
  EXPECT_EQ(clone->attr_.roi_flags, RoiAlignAttr::kAligned);
}

// The index goes from 7 back to 0 in the clone alone, while the flag, the range end and the
// pointer to the related instruction carry over.
TEST(InstCloneTest, StoreCloneStartsItsIndexAgain) {
  auto store = MakeInst<StoreInst>("store", F("t"));
  store->store_index = 7;
  store->store_flag = 1;
  store->range_end = 12;
  store->related_inst = MakeLoadInst("load", F("u"));
  auto clone = CloneOf(*store);
  EXPECT_EQ(clone->store_index, 0);
  EXPECT_EQ(store->store_index, 7);
  EXPECT_EQ(clone->store_flag, 1);
  EXPECT_EQ(clone->range_end, 12u);
  EXPECT_EQ(clone->related_inst, store->related_inst);
}

TEST(InstCloneTest, ValueMembersAreCopiedAndRecordsShared) {
  auto split = MakeConcatSplitInst("split", 1, {F("in")}, {F("a"), F("b")}, {2, 2});
  auto split_clone = CloneOf(*split);
  // Writing through the clone shows that the vector has its own storage: the source must still
  // read {2, 2}.
  split_clone->split_size_[0] = 3;
  EXPECT_EQ(split->split_size_, (std::vector<int32_t>{2, 2}));

  auto checked = MakeLoadInst("load", F("t"));
  auto check = MakeInst<CheckInst>("check", checked);
  auto check_clone = CloneOf(*check);
  // The clone's set now holds two instructions and the source's still one. The instructions
  // themselves are shared, so the clone's first member is the very same load.
  check_clone->checked_insts.insert(MakeLoadInst("other", F("u")));
  EXPECT_EQ(check->checked_insts.size(), 1u);
  EXPECT_EQ(*check_clone->checked_insts.begin(), checked);

  auto conv = MakeConvInst("conv", F("in"), testing::MakeTensorOfKind("w", kTensorWeight, {8, 1, 1, 8}),
                           testing::MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                           F("out"), {1, 1}, {0, 0}, {1, 1}, 1);
  conv->lut_attr = lut::LutAttrV31ConvLut::Create();
  EXPECT_EQ(CloneOf(*conv)->lut_attr, conv->lut_attr);

  auto correlation = MakeInst<CorrelationInst>("corr", F("a"), F("b"), F("out"), CorrelationParams{});
  correlation->tensor_values[correlation->inputs[0]] = 4;
  auto correlation_clone = CloneOf(*correlation);
  correlation_clone->tensor_values.clear();
  EXPECT_EQ(correlation->tensor_values.size(), 1u);

  auto bundle = MakeInst<BundleInst>("bundle", std::vector<std::shared_ptr<Inst>>{MakeLoadInst("l", F("t"))}, 0);
  EXPECT_EQ(CloneOf(*bundle)->inner_insts[0], bundle->inner_insts[0]);
}

// After cloning, both instructions point at one record, and SetSQuantiParam writes into an
// existing record instead of replacing it: setting 9 on the clone changes the source from 7 to 9.
// After UnshareSQuantiParam the clone has its own record, so 11 stays with the clone and the
// source keeps 9.
TEST(InstCloneTest, QuantisationRecordIsSharedUntilUnshared) {
  auto add = MakeElementwiseInst("add", ElementwiseInst::S_ADD, {F("a"), F("b")}, F("out"));
  kernel::SQuantiParam param;
  param.output_scale = {7};
  add->SetSQuantiParam(param);
  auto clone = CloneOf(*add);
  EXPECT_EQ(clone->sq_param, add->sq_param);
  param.output_scale = {9};
  clone->SetSQuantiParam(param);
  EXPECT_EQ(add->sq_param->output_scale, (std::vector<int32_t>{9}));

  clone->UnshareSQuantiParam();
  param.output_scale = {11};
  clone->SetSQuantiParam(param);
  EXPECT_EQ(clone->sq_param->output_scale, (std::vector<int32_t>{11}));
  EXPECT_EQ(add->sq_param->output_scale, (std::vector<int32_t>{9}));
}

// Clone links a first-generation source through shared_from_this, which throws for an object on
// the stack because no shared_ptr owns it.
TEST(InstCloneTest, SourceWithoutOwnerCannotBeLinked) {
  NopInst alone("nop", {}, {});
  EXPECT_THROW(alone.Clone(), std::bad_weak_ptr);
  // A source that already has an origin needs no pointer to itself.
  auto origin = MakeInst<NopInst>("origin", Tensors{}, Tensors{});
  NopInst linked("linked", {}, {});
  linked.SetOriginalInst(origin.get());
  EXPECT_EQ(linked.Clone()->original_inst, origin);
}

TEST(InstCloneTest, CloneKeepsItsOriginAlive) {
  std::weak_ptr<Inst> watch;
  std::shared_ptr<Inst> clone;
  {
    auto source = MakeReorderInst("reorder", F("in"), F("out"));
    watch = source;
    clone = source->Clone();
  }
  // The clone's link is an owning one: the source outlives its scope and goes away once the clone
  // is released.
  EXPECT_FALSE(watch.expired());
  clone.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(InstCloneTest, StepwiseFitTablesAreCheckedOnClone) {
  auto fit = StepwiseFit();
  EXPECT_EQ(CloneOf(*fit)->stepwise_values_, fit->stepwise_values_);

  struct Case {
    const char* name;
    size_t boundaries;
    size_t values;
    const char* message;
  };
  const Case kCases[] = {
      {"200 boundaries", 200, 256, "stepwise fit layer boundary table length illegal. should be 255-element, but 200"},
      {"no output table", 0, 0, "stepwise fit layer output table length illegal. should be 256-element, but 0"},
  };
  for (const Case& c : kCases) {
    auto bad = StepwiseFit();
    bad->boundary_table_.resize(c.boundaries);
    // Rising entries keep the order check quiet, so 200 boundaries fail on length alone. With zero
    // boundaries the loop does nothing, and the expected message shows that an empty boundary
    // table is accepted and the output table is what gets reported.
    for (size_t i = 0; i < c.boundaries; ++i) bad->boundary_table_[i] = static_cast<int32_t>(i);
    bad->stepwise_values_.resize(c.values);
    // The exit happens in the death test's child process, so the loop can go on to the next case.
    EXPECT_EXIT(bad->Clone(), ::testing::ExitedWithCode(2), "ERROR: " + RegexEscape(c.message) + "\n") << c.name;
  }
  auto unordered = StepwiseFit();
  // The length is right here, so the order check is reached; equal neighbours such as 5, 5 already
  // break a strict rise.
  unordered->boundary_table_.assign(StepwiseFitInst::kBoundaryCount, 5);
  EXPECT_EXIT(unordered->Clone(), ::testing::ExitedWithCode(2),
              "ERROR: stepwise fit layer boundary table is not strictly increasing\\.");
}

}  // namespace
}  // namespace qxdk
