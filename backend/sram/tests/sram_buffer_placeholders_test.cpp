// The load-buffer and store-buffer placeholders of a layer group, and the in-place group lookup
// they share with the allocator.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/sram_test_support.h"

namespace qxdk {
namespace {

using testing::BareLayerGroup;
using testing::MakeSramTensor;
using testing::SramTestMarch;

// Compares pointers, so a second tensor with the same name and contents would not count.
bool Holds(const LgTensorList& list, const Tensor* t) { return std::find(list.begin(), list.end(), t) != list.end(); }

// A second-generation group whose buffered tensors are 8 slices wide.
struct Fixture {
  // The group reads this very march, not a copy taken here: the fields set below, and those a test
  // changes later, still reach CreateBufferPlaceholders.
  Fixture() : march(kMarchV31, 32, 1024), group(march) {
    march.aux_limit = 8;
    march.aux_layout = LAYOUT_NCHW_8C;
  }
  // The vector owns the tensor and the group's lists hold bare pointers, which stay good when the
  // vector grows. With `in_sram` false the tensor misses the nonresident list, the one a buffer
  // list is filtered by.
  const Tensor* Add(const std::string& name, int32_t kind, uint32_t width, uint32_t bytes, bool input, bool output,
                    bool in_sram = true) {
    tensors.push_back(MakeSramTensor(name, kind, width, bytes));
    const Tensor* t = tensors.back().get();
    group.tensors_.push_back(t);
    if (input) group.input_tensors_.push_back(t);
    if (output) group.output_tensors_.push_back(t);
    if (in_sram) group.nonresident_tensors_.push_back(t);
    return t;
  }

  SramTestMarch march;
  BareLayerGroup group;
  std::vector<std::shared_ptr<Tensor>> tensors;
};

// Two inputs and two outputs qualify by kind and width. The others drop out for one reason at a
// time: a width of 4 instead of 8, a weight, or membership of contained_tensors_.
TEST(BufferPlaceholdersTest, TheFirstQualifyingInputAndOutputAreTheModels) {
  Fixture f;
  const Tensor* in1 = f.Add("in1", kTensorFeature, 8, 100, true, false);
  const Tensor* in2 = f.Add("in2", kTensorFeature, 8, 900, true, false);
  // Changes in2, the last tensor added, so this has to come before the next Add. With another
  // element type than the one expected below, in2 would show up if it were taken as the model.
  f.tensors.back()->attributes->element_type = ELEMENT_TYPE_INT16;
  const Tensor* narrow_in = f.Add("narrow_in", kTensorFeature, 4, 100, true, false);
  // A weight input is looked at as an output, and is none.
  const Tensor* weight = f.Add("weight", kTensorWeight, 8, 300, true, false);
  const Tensor* out = f.Add("out", kTensorFeature, 8, 500, false, true);
  const Tensor* kept = f.Add("kept", kTensorFeature, 8, 500, false, true);
  f.group.contained_tensors_.insert(kept);
  const Tensor* not_in_sram = f.Add("not_in_sram", kTensorFeature, 8, 500, false, true, false);

  f.group.CreateBufferPlaceholders();

  // The sets take the qualifying tensors wherever they are; the lists keep those that are also in
  // the nonresident list. So not_in_sram is in the store set but not in the store list.
  EXPECT_EQ(f.group.load_buffer_set_, (LgTensorSet{in1, in2}));
  EXPECT_EQ(f.group.load_buffer_list_, (LgTensorList{in1, in2}));
  EXPECT_EQ(f.group.store_buffer_set_, (LgTensorSet{out, not_in_sram}));
  EXPECT_EQ(f.group.store_buffer_list_, (LgTensorList{out}));
  (void)narrow_in;
  (void)weight;

  struct Want {
    const std::shared_ptr<Tensor>& placeholder;
    const char* name;
    const Tensor* model;
  };
  for (const Want& want : {Want{f.group.load_buffer_tensor_, "load_buffer_placeholder", in1},
                           Want{f.group.store_buffer_tensor_, "store_buffer_placeholder", out}}) {
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(want.placeholder, nullptr) << want.name;
    const Tensor& p = *want.placeholder;
    EXPECT_EQ(p.name, want.name);
    EXPECT_TRUE(p.IsRoot()) << want.name;
    // Attributes are held by pointer. The placeholder needs an object of its own, or giving it the
    // buffer's layout would change the model too.
    EXPECT_NE(p.attributes, want.model->attributes) << want.name;
    EXPECT_EQ(p.GetRealDim(), want.model->GetRealDim()) << want.name;
    EXPECT_EQ(p.GetLayout(), static_cast<uint32_t>(LAYOUT_NCHW_8C)) << want.name;
    EXPECT_EQ(p.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8)) << want.name;
    EXPECT_TRUE(p.attributes->stage_flags[kLayoutDetermined]) << want.name;
    EXPECT_TRUE(Holds(f.group.tensors_, &p) && Holds(f.group.nonresident_tensors_, &p)) << want.name;
    EXPECT_TRUE(f.group.transient_candidates_.count(&p) && f.group.transient_tensors_.count(&p)) << want.name;
  }
  // The candidates keep their own layouts and the model its element type.
  EXPECT_EQ(in2->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  // The seven tensors added above and the two placeholders, appended load first, then store.
  EXPECT_EQ(f.group.tensors_.size(), 9u);
  EXPECT_EQ(f.group.tensors_[7], f.group.load_buffer_tensor_.get());
  EXPECT_EQ(f.group.tensors_[8], f.group.store_buffer_tensor_.get());
}

TEST(BufferPlaceholdersTest, TensorsThatCannotUseABuffer) {
  struct Case {
    const char* name;
    uint32_t buffer_width;
    bool complete;
    std::pair<uint32_t, uint32_t> scratch;  // (0, 0): none
    bool in_sram;
    // The one outcome stands for both sides: the load and the store buffer are either both made or
    // both missing.
    bool load_set;
  };
  const Case kCases[] = {
      {"a march without buffers", 0xFFFFFFFFu, false, {0, 0}, true, false},
      {"kept complete in SRAM", 8, true, {0, 0}, true, false},
      {"slices reserved for it", 8, false, {64, 2}, true, false},
      {"a reservation of no slices does not count", 8, false, {64, 0}, true, true},
      {"no candidate in the SRAM list: the set is emptied again", 8, false, {0, 0}, false, false},
  };
  for (const Case& c : kCases) {
    Fixture f;
    f.march.aux_limit = c.buffer_width;
    const Tensor* in = f.Add("in", kTensorFeature, 8, 100, true, false, c.in_sram);
    const Tensor* out = f.Add("out", kTensorFeature, 8, 100, false, true, c.in_sram);
    if (c.complete) f.group.complete_in_sram_ = {in, out};
    // An entry is made whenever the first number is set, so {64, 0} does put a reservation in the
    // map, and its zero slices are what makes it not count.
    if (c.scratch.first != 0) f.group.scratch_buffers_[in] = f.group.scratch_buffers_[out] = c.scratch;
    f.group.CreateBufferPlaceholders();
    EXPECT_EQ(f.group.load_buffer_set_.size(), c.load_set ? 1u : 0u) << c.name;
    EXPECT_EQ(f.group.store_buffer_set_.size(), c.load_set ? 1u : 0u) << c.name;
    EXPECT_EQ(f.group.load_buffer_tensor_ != nullptr, c.load_set) << c.name;
    EXPECT_EQ(f.group.store_buffer_tensor_ != nullptr, c.load_set) << c.name;
    // The input and the output, plus one placeholder for the load side and one for the store side.
    EXPECT_EQ(f.group.tensors_.size(), c.load_set ? 4u : 2u) << c.name;
  }
}

TEST(BufferPlaceholdersTest, AModelWithoutItsDimensionVector) {
  Fixture f;
  auto bare = Tensor::Create("bare", kTensorFeature, ELEMENT_TYPE_INT8);
  // The tensor is built without MakeSramTensor and so has no dimension vector. The layout is still
  // set by hand, so that the tensor gets as far as being chosen as the model.
  bare->attributes->layout = LAYOUT_NCHW_8C;
  f.group.tensors_ = f.group.input_tensors_ = f.group.nonresident_tensors_ = {bare.get()};
  // The death runs in a child process, so the group here stays as it was.
  EXPECT_DEATH(f.group.CreateBufferPlaceholders(), "internal error: should SetRealDimVectorAndMapper first\n");
}

TEST(InPlaceLookupTest, ATensorInTwoGroupsIsAnInternalError) {
  auto a = MakeSramTensor("a", kTensorFeature, 4, 1);
  auto b = MakeSramTensor("b", kTensorFeature, 4, 1);
  auto c = MakeSramTensor("c", kTensorFeature, 4, 1);
  const std::vector<LgTensorList> groups = {{a.get(), b.get()}, {c.get(), a.get()}};
  // The lookup cannot stop at its first match: a is found in one group, and only a look at the
  // other shows the duplicate.
  EXPECT_DEATH(FindInPlaceTensorGroup(a.get(), groups), "internal error: a appears in multiple in-place-tensors\n");
  // The result points into `groups`, so it is good only as long as that vector is.
  EXPECT_EQ(FindInPlaceTensorGroup(b.get(), groups), &groups[0]);
}

}  // namespace
}  // namespace qxdk
