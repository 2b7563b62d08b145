// The second generation's lowering of int16 max poolings into channel maxima: the instructions and
// views of each channel on "V31", "V3E" and "V3S", the counts that kernels and channel ranges
// give, refusals, and poolings carried out in the test SRAM model against a plain window maximum,
// their inputs in each order of the one-row layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_channel_max.h"

namespace qxdk {
namespace {

using testing::MakeSramTensor;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The configurations are built at the first call and live to the end of the program, so references
// to them stay valid across tests. A code other than the first two yields the "V3S" one.
const V31Config& Config(uint32_t march) {
  static const V31Config v31(kMarchV31);
  static const V31Config v3e(kMarchV3E);
  static const V31Config v3s(kMarchV3S);
  return march == kMarchV31 ? v31 : march == kMarchV3E ? v3e : v3s;
}

// The one-row layout of 16-bit elements in the NHCW order.
uint32_t AllW(uint32_t march) { return march == kMarchV3E ? LAYOUT_NHCW_64W : LAYOUT_NHCW_128W; }
// The same rows in the NCHW order, each channel's plane whole: a model input kept as it came.
uint32_t AllWPlanes(uint32_t march) { return march == kMarchV3E ? LAYOUT_NCHW_64W : LAYOUT_NCHW_128W; }
// The same rows in the NHWC order, the channels inside each column block: a map the march keeps so.
uint32_t AllWChannelsInside(uint32_t march) { return march == kMarchV3E ? LAYOUT_NHWC_64W : LAYOUT_NHWC_128W; }

// A prepared int16 max pooling: stride 1, no padding, the two buffers of the kernel's larger side.
struct Pooling {
  // first and second are also inputs 1 and 2 of inst. The lowering lays the row stack and later
  // the column stack over first, and keeps the row maxima in second.
  std::shared_ptr<Tensor> in, first, second, out;
  std::shared_ptr<PoolingInst> inst;
};

// in and out may be roots or windows of roots. Shifts and sizes are taken from the root, so the
// buffers cover the whole root even when the pooling reads a tile. Shifts that a test has already
// set are kept.
Pooling MakePooling(uint32_t march, const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out, uint32_t kh,
                    uint32_t kw) {
  Pooling p{in, nullptr, nullptr, out, nullptr};
  // Every feature of a compile has its shifts, which the channel maxima read.
  for (Tensor* t : {in->GetParentOrSelf(), out->GetParentOrSelf()}) {
    if (t->attributes->shifts.empty()) t->SetShift(0);
  }
  const T4<uint32_t> dims = in->GetParentOrSelf()->GetRealDim();
  // The channel count is the larger kernel side, because the same buffer holds kh channels of
  // shifted rows first and kw channels of shifted columns afterwards. A 2 x 3 kernel needs max(2,
  // 3) = 3.
  const T4<uint32_t> buffer(dims.n, dims.h, dims.w, std::max(kh, kw));
  p.first = MakeSramTensor("BUFFER_1", buffer, AllW(march), ELEMENT_TYPE_INT16);
  p.second = MakeSramTensor("BUFFER_2", buffer, AllW(march), ELEMENT_TYPE_INT16);
  p.first->SetTensorType(kTensorSramBuffer);
  p.second->SetTensorType(kTensorSramBuffer);
  p.inst = std::make_shared<PoolingInst>("pool", in, out, HwPair<uint32_t>{kh, kw}, HwPair<int32_t>{0, 0},
                                         HwPair<uint32_t>{1, 1}, 0);
  p.inst->inputs.push_back(p.first);
  p.inst->inputs.push_back(p.second);
  return p;
}

// The pooling of a whole input of `dims` in `in_layout` (AllW when 0), every tensor placed in `model`.
Pooling MakePlacedPooling(SramModel* model, uint32_t march, const T4<uint32_t>& dims, uint32_t kh, uint32_t kw,
                          uint32_t in_layout = 0) {
  auto in = MakeSramTensor("in", dims, in_layout != 0 ? in_layout : AllW(march), ELEMENT_TYPE_INT16);
  // Stride 1 without padding gives dims - kernel + 1: 4 x 8 under 3 x 3 becomes 2 x 6. The
  // subtraction is unsigned, so the input must be at least as large as the kernel.
  auto out = MakeSramTensor("out", {dims.n, dims.h - kh + 1, dims.w - kw + 1, dims.c}, AllW(march), ELEMENT_TYPE_INT16);
  Pooling p = MakePooling(march, in, out, kh, kw);
  for (const auto& t : {p.in, p.first, p.second, p.out}) model->Place(*t);
  return p;
}

// A window of `root`, placed at the block holding its first element.
std::shared_ptr<Tensor> Window(const MarchConfig& march, const std::shared_ptr<Tensor>& root, const Roi& region) {
  // The child keeps the exact region, while its position is that of the layout block around the
  // first element: with rows of 128 columns, (0, 4, 8, 0) is floored to (0, 4, 0, 0).
  std::shared_ptr<Tensor> view = root->CreateChild(region);
  view->sram_range = root->sram_range;
  view->sram_position = root->GetSramPositionOfRootCoord(march, region.coord.AlignFloor(root->GetAlignmentDim()));
  return view;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

const ChannelMaxInst& Max(const Inst& inst) { return dynamic_cast<const ChannelMaxInst&>(inst); }
const SliceFillInst& Fill(const Inst& inst) { return dynamic_cast<const SliceFillInst&>(inst); }

TEST(V31Int16MaxPoolingTest, WorkedExampleOnEveryMarch) {
  // Kernel 3 x 3; the pooling writes (1, 5, 6, 1) from (0, 4, 8, 2) of its output, a tile at
  // (0, 4, 8) of roots that hold the neighbouring tiles too.
  for (const uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    const std::string label = MarchDisplayName(march);
    const V31Config& config = Config(march);
    SramModel model(config);
    auto in_root = MakeSramTensor("in_all", {1, 12, 24, 4}, AllW(march), ELEMENT_TYPE_INT16);
    auto out_root = MakeSramTensor("out_all", {1, 10, 16, 4}, AllW(march), ELEMENT_TYPE_INT16);
    model.Place(*in_root);
    model.Place(*out_root);
    in_root->attributes->batch_mark = 1;
    // Each channel quantised on its own: the stacks of channel 2 carry its shift.
    in_root->attributes->shifts = {1, 2, 5, 3};
    out_root->attributes->shifts = {1, 2, 4, 3};
    // A 3 x 3 window reads two more rows and columns than it writes: 5 + 2 = 7 rows and 6 + 2 = 8
    // columns.
    auto in = Window(config, in_root, Roi({0, 4, 8, 0}, {1, 7, 8, 4}));
    auto out = Window(config, out_root, Roi({0, 4, 8, 0}, {1, 5, 6, 4}));
    in->name = "in";
    out->name = "out";
    Pooling p = MakePooling(march, in, out, 3, 3);
    model.Place(*p.first);
    model.Place(*p.second);
    p.inst->SetOutputWrittenRoi(Roi({0, 4, 8, 2}, {1, 5, 6, 1}));

    const InstList insts = V31Config::TransformInt16MaxPooling(config, p.inst);
    // STACK_H_k puts the input shifted by k rows into channel k, so the maximum over the channels
    // is the maximum of three rows. The columns are treated alike, except that MOVE_j shifts the
    // row maxima left in place between two stacks. A move overwrites columns that the stack before
    // it has read, so this order is fixed, and no move follows the last stack. Stacks are numbered
    // by kernel offset, maxima by channel.
    ASSERT_EQ(Names(insts),
              (std::vector<std::string>{"STACK_H_0", "STACK_H_1", "STACK_H_2", "CHANNELMAX_H_2", "STACK_W_0", "MOVE_1",
                                        "STACK_W_1", "MOVE_2", "STACK_W_2", "CHANNELMAX_W_2"}))
        << label;

    // The row stack S1 and the row maxima M1 at the starts of the two buffers.
    const ChannelMaxInst& h_max = Max(*insts[3]);
    // The height is already the 5 rows of the output, while the width stays at 8 because the
    // columns are still to be reduced. The maximum shrinks the 3 channels of the stack to 1.
    const Tensor& s1 = *h_max.inputs.at(0);
    const Tensor& m1 = *h_max.outputs.at(0);
    for (const auto& [view, buffer, dims] : {std::tuple{&s1, p.first.get(), T4<uint32_t>(1, 5, 8, 3)},
                                             std::tuple{&m1, p.second.get(), T4<uint32_t>(1, 5, 8, 1)}}) {
      EXPECT_EQ(view->name, buffer->name) << label;
      // The views take a buffer's name, place and range but are roots of their own, because their
      // sizes differ from the buffer's.
      EXPECT_TRUE(view->IsRoot()) << label << " " << view->name;
      EXPECT_EQ(view->GetTensorType(), kTensorFeature) << label << " " << view->name;
      EXPECT_EQ(view->attributes->batch_mark, -2) << label << " " << view->name;
      EXPECT_EQ(view->GetLayout(), AllW(march)) << label << " " << view->name;
      EXPECT_EQ(view->GetRealDim(), dims) << label << " " << view->name;
      EXPECT_EQ(view->sram_position, buffer->sram_position) << label << " " << view->name;
      EXPECT_EQ(view->sram_range, buffer->sram_range) << label << " " << view->name;
      // The channels of the stack are shifted copies of one input channel, so a single shift, the
      // 5 of channel 2, serves the stack and its maximum.
      EXPECT_EQ(view->attributes->shifts, std::vector<int8_t>{5}) << label << " " << view->name;
    }
    EXPECT_EQ(h_max.return_choice, ChannelMaxInst::VALUE_ONLY) << label;
    EXPECT_EQ(h_max.group_number, 1u) << label;
    EXPECT_EQ(h_max.class_offset, 0) << label;
    EXPECT_EQ(h_max.channel_per_group, 3u) << label;
    EXPECT_TRUE(h_max.written_roi.Empty()) << label;

    // Each row fetch copies the (1, 5, 8) plane of channel 2 from input row 4 + k into channel k.
    for (uint32_t k = 0; k < 3; ++k) {
      const Inst& fetch = *insts[k];
      EXPECT_EQ(fetch.GetType(), FETCH_ROI) << label;
      const Tensor& source = *fetch.inputs.at(0);
      const Tensor& target = *fetch.outputs.at(0);
      ASSERT_NE(source.parent_tensor, nullptr) << label;
      // Source and target belong to tensors of different shapes, yet both views have this one
      // plane as their parent. The common root carries just the shape of the copy; the real memory
      // is reached through the position, range and aligned size that each view holds itself.
      const Tensor& fake = *source.parent_tensor;
      EXPECT_EQ(fake.name, "FAKE_TENSOR") << label;
      EXPECT_EQ(target.parent_tensor, source.parent_tensor) << label;
      EXPECT_EQ(fake.GetRealDim(), T4<uint32_t>(1, 5, 8, 1)) << label;
      EXPECT_EQ(fake.GetElementType(), ELEMENT_TYPE_INT16) << label;
      EXPECT_EQ(fake.GetLayout(), AllW(march)) << label;
      EXPECT_EQ(fake.attributes->batch_mark, 1) << label;
      EXPECT_EQ(source.root_offset, T4<int32_t>(0, 0, 0, 0)) << label;
      EXPECT_EQ(source.GetAlignedDim(), in->GetAlignedDim()) << label;
      EXPECT_EQ(source.sram_range, in->sram_range) << label;
      // For k = 2 the fetch starts at input row 6 and covers rows 6 to 10, the last five of the
      // tile's rows 4 to 10.
      EXPECT_EQ(source.sram_position,
                in_root->GetSramPositionOfRootCoord(config, {0, 4 + static_cast<int32_t>(k), 0, 2}))
          << label << " k " << k;
      EXPECT_EQ(target.GetAlignedDim(), s1.GetAlignedDim()) << label;
      EXPECT_EQ(target.sram_range, s1.sram_range) << label;
      EXPECT_EQ(target.sram_position, s1.GetSramPositionOfRootCoord(config, {0, 0, 0, static_cast<int32_t>(k)}))
          << label << " k " << k;
      EXPECT_EQ(fetch.written_roi, Roi({0, 0, 0, 0}, {1, 5, 8, 1})) << label;
      EXPECT_EQ(fetch.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label;
      EXPECT_EQ(fetch.original_inst, p.inst) << label;
    }
    EXPECT_NE(insts[0]->inputs[0]->parent_tensor, insts[1]->inputs[0]->parent_tensor) << label << ": a root each";

    // The column stacks and moves.
    const Tensor* s2 = nullptr;
    for (uint32_t j = 0; j < 3; ++j) {
      const SliceFillInst& stack = Fill(*insts[4 + 2 * j]);
      const auto jc = static_cast<int32_t>(j);
      EXPECT_EQ(stack.inputs, (std::vector<std::shared_ptr<Tensor>>{h_max.outputs[0]})) << label;
      ASSERT_EQ(stack.outputs.size(), 1u) << label;
      if (s2 == nullptr) s2 = stack.outputs[0].get();
      // The three stacks must write into one and the same tensor, because the final maximum reads
      // them as its channels.
      EXPECT_EQ(stack.outputs[0].get(), s2) << label;
      EXPECT_EQ(stack.begin_, T4<int32_t>(0, 0, 0, 0)) << label;
      // The source region doesn't depend on j: a stack reads columns 0 to 5 of the row maxima, and
      // the moves bring the next column to the front. What changes with j is the output channel.
      EXPECT_EQ(stack.end_, T4<int32_t>(1, 5, 6, 1)) << label;
      EXPECT_EQ(stack.step_, T4<int32_t>(1, 1, 1, 1)) << label;
      EXPECT_EQ(stack.output_begin_, T4<int32_t>(0, 0, 0, jc)) << label;
      EXPECT_EQ(stack.output_end_, T4<int32_t>(1, 5, 6, jc + 1)) << label;
      EXPECT_EQ(stack.output_step_, T4<int32_t>(1, 1, 1, 1)) << label;
      EXPECT_EQ(stack.work_mode_, 5) << label;
      EXPECT_EQ(stack.written_roi, Roi({0, 0, 0, jc}, {1, 5, 6, 1})) << label;
      EXPECT_EQ(stack.original_inst, p.inst) << label;
      if (j == 2) break;
      const Inst& move = *insts[5 + 2 * j];
      EXPECT_EQ(move.GetType(), FETCH_ROI) << label;
      const Tensor& from = *move.inputs.at(0);
      const Tensor& to = *move.outputs.at(0);
      EXPECT_EQ(from.parent_tensor, h_max.outputs[0]) << label;
      EXPECT_EQ(to.parent_tensor, h_max.outputs[0]) << label;
      // Both views sit at the same address, but their offsets in the row maxima differ by one
      // column. The written region starts at root column j + 1, which is local column 1 of the
      // source and local column 0 of the target, so the copy shifts left by one. For j = 1, root
      // columns 2 to 7 are read at local columns 1 to 6 and written at 0 to 5, just the 6 columns
      // that the last stack needs.
      EXPECT_EQ(from.root_offset, T4<int32_t>(0, 0, jc, 0)) << label;
      EXPECT_EQ(to.root_offset, T4<int32_t>(0, 0, jc + 1, 0)) << label;
      EXPECT_EQ(from.GetRealDim(), T4<uint32_t>(1, 5, 8 - j, 1)) << label;
      EXPECT_EQ(to.GetRealDim(), T4<uint32_t>(1, 5, 7 - j, 1)) << label;
      for (const Tensor* view : {&from, &to}) {
        EXPECT_EQ(view->sram_position, p.second->sram_position) << label;
        EXPECT_EQ(view->sram_range, p.second->sram_range) << label;
        EXPECT_EQ(view->GetAlignedDim(), m1.GetAlignedDim()) << label;
      }
      EXPECT_EQ(move.written_roi, Roi({0, 0, jc + 1, 0}, {1, 5, 7 - j, 1})) << label;
      EXPECT_EQ(move.original_inst, nullptr) << label << ": linked by the applier";
    }
    ASSERT_NE(s2, nullptr);
    // The column stack goes over the row stack, whose content is used up once CHANNELMAX_H_2 has
    // run; this is why two buffers are enough.
    EXPECT_EQ(s2->name, p.first->name) << label;
    EXPECT_EQ(s2->GetRealDim(), T4<uint32_t>(1, 5, 6, 3)) << label;
    EXPECT_EQ(s2->sram_position, p.first->sram_position) << label;
    EXPECT_EQ(s2->attributes->shifts, std::vector<int8_t>{5}) << label;

    // The window maxima into channel 2 of the output tile.
    const ChannelMaxInst& w_max = Max(*insts[9]);
    EXPECT_EQ(w_max.inputs.at(0).get(), s2) << label;
    // The maximum goes straight into the output. The plane is a root of one channel that borrows
    // the aligned size and range of out, so its rows are laid out with the strides of the real
    // output.
    const Tensor& plane = *w_max.outputs.at(0);
    EXPECT_EQ(plane.name, "out") << label;
    EXPECT_TRUE(plane.IsRoot()) << label;
    EXPECT_EQ(plane.GetRealDim(), T4<uint32_t>(1, 5, 6, 1)) << label;
    EXPECT_EQ(plane.GetAlignedDim(), out->GetAlignedDim()) << label;
    EXPECT_EQ(plane.sram_range, out->sram_range) << label;
    EXPECT_EQ(plane.sram_position, out_root->GetSramPositionOfRootCoord(config, {0, 4, 0, 2})) << label;
    // The input's shift 5 ends at this step: the plane takes the 4 of output channel 2.
    EXPECT_EQ(plane.attributes->shifts, std::vector<int8_t>{4}) << label;
    EXPECT_EQ(w_max.channel_per_group, 3u) << label;
    EXPECT_EQ(w_max.return_choice, ChannelMaxInst::VALUE_ONLY) << label;
  }
}

TEST(V31Int16MaxPoolingTest, KernelsAndChannelsGiveTheCounts) {
  struct Case {
    const char* name;
    uint32_t kh, kw;
    Roi written;  // empty: the whole output
    std::vector<std::string> names;
  };
  // A channel takes kh row stacks, one maximum, kw column stacks, kw - 1 moves and one more
  // maximum, in total kh + 2 * kw + 1 steps: 4 for 1 x 1, 5 for 2 x 1 and 6 for 1 x 2. A written
  // region of two channels repeats the chain, with the stack numbers starting again at 0. Even a
  // kernel side of 1 keeps its stack and maximum.
  const Case kCases[] = {
      {"1 x 1", 1, 1, Roi(), {"STACK_H_0", "CHANNELMAX_H_0", "STACK_W_0", "CHANNELMAX_W_0"}},
      {"2 x 1 over channels 1 and 2",
       2,
       1,
       Roi({0, 0, 0, 1}, {1, 3, 8, 2}),
       {"STACK_H_0", "STACK_H_1", "CHANNELMAX_H_1", "STACK_W_0", "CHANNELMAX_W_1", "STACK_H_0", "STACK_H_1",
        "CHANNELMAX_H_2", "STACK_W_0", "CHANNELMAX_W_2"}},
      {"1 x 2",
       1,
       2,
       Roi({0, 0, 0, 3}, {1, 3, 7, 1}),
       {"STACK_H_0", "CHANNELMAX_H_3", "STACK_W_0", "MOVE_1", "STACK_W_1", "CHANNELMAX_W_3"}},
  };
  for (const Case& c : kCases) {
    SramModel model(Config(kMarchV31));
    Pooling p = MakePlacedPooling(&model, kMarchV31, {1, 4, 8, c.written.Empty() ? 1u : 4u}, c.kh, c.kw);
    if (!c.written.Empty()) p.inst->SetOutputWrittenRoi(c.written);
    const InstList insts = V31Config::TransformInt16MaxPooling(Config(kMarchV31), p.inst);
    EXPECT_EQ(Names(insts), c.names) << c.name;
    for (const auto& inst : insts) {
      if (inst->GetType() != CHANNEL_MAX) continue;
      // rfind with position 0 can match at the start alone, so this is a prefix test. Row maxima
      // join kh channels, column maxima kw.
      const bool rows = inst->name.rfind("CHANNELMAX_H_", 0) == 0;
      EXPECT_EQ(Max(*inst).channel_per_group, rows ? c.kh : c.kw) << c.name << " " << inst->name;
    }
  }

  // An output without channels: nothing to lower, and the pooling stays.
  SramModel model(Config(kMarchV31));
  auto in = MakeSramTensor("in", {1, 4, 8, 0}, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16);
  auto out = MakeSramTensor("out", {1, 2, 6, 0}, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16);
  Pooling empty = MakePooling(kMarchV31, in, out, 3, 3);
  // No channels means no steps, but an empty list must not make the pooling vanish: TransformInsts
  // returns the instruction itself.
  EXPECT_TRUE(V31Config::TransformInt16MaxPooling(Config(kMarchV31), empty.inst).empty());
  const InstList kept = Config(kMarchV31).TransformInsts({empty.inst});
  EXPECT_EQ(kept, InstList{empty.inst});
}

TEST(V31Int16MaxPoolingTest, TransformInstsTakesInt16MaxPoolingsOnly) {
  SramModel model(Config(kMarchV3S));
  Pooling p = MakePlacedPooling(&model, kMarchV3S, {1, 4, 8, 1}, 2, 2);
  p.inst->core_id = 5;
  p.inst->layer_group_id = 3;
  const InstList insts = Config(kMarchV3S).TransformInsts({p.inst});
  ASSERT_EQ(insts.size(), 7u);
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 5) << inst->name;
    EXPECT_EQ(inst->layer_group_id, 3) << inst->name;
    // The moves are linked here too, unlike in the list that TransformInt16MaxPooling returns when
    // called directly.
    EXPECT_EQ(inst->original_inst, p.inst) << inst->name;
  }
  // A pooling that is already derived: its steps link to the first of the chain.
  auto origin = MakeSramTensor("x", {1, 1, 1, 1}, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16);
  auto model_layer = std::make_shared<MoveTensorInst>("from_model", origin, origin);
  Pooling derived = MakePlacedPooling(&model, kMarchV3S, {1, 3, 3, 1}, 2, 2);
  derived.inst->SetOriginalInst(model_layer.get());
  for (const auto& inst : V31Config::TransformInt16MaxPooling(Config(kMarchV3S), derived.inst)) {
    // The moves have no link yet after a direct call, so they are left out of the check.
    if (inst->name.rfind("MOVE_", 0) == 0) continue;
    EXPECT_EQ(inst->original_inst, model_layer) << inst->name;
  }
  // An int8 max pooling and an int16 average pooling are not this lowering's.
  auto int8_pool = std::make_shared<PoolingInst>(
      "p8", MakeSramTensor("a", {1, 4, 8, 1}, LAYOUT_NHCW_256W), MakeSramTensor("b", {1, 2, 6, 1}, LAYOUT_NHCW_256W),
      HwPair<uint32_t>{3, 3}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 0);
  Pooling average = MakePlacedPooling(&model, kMarchV3S, {1, 4, 8, 1}, 3, 3);
  // Mode 1 turns the prepared int16 pooling into an average, which shows that the element type
  // alone doesn't select the lowering.
  average.inst->pooling_mode_ = 1;
  for (const std::shared_ptr<Inst>& inst : {std::shared_ptr<Inst>(int8_pool), std::shared_ptr<Inst>(average.inst)}) {
    // The same shared pointer comes back. Called directly, the lowering aborts on such an
    // instruction, so a caller has to filter first.
    EXPECT_EQ(Config(kMarchV3S).TransformInsts({inst}), InstList{inst}) << inst->name;
    EXPECT_DEATH(V31Config::TransformInt16MaxPooling(Config(kMarchV3S), inst), "internal error") << inst->name;
  }
}

TEST(V31Int16MaxPoolingTest, APoolingWithoutItsBuffersIsRefused) {
  auto in = MakeSramTensor("in", {1, 4, 8, 1}, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16);
  auto out = MakeSramTensor("out", {1, 2, 6, 1}, LAYOUT_NHCW_128W, ELEMENT_TYPE_INT16);
  auto pool = std::make_shared<PoolingInst>("pool", in, out, HwPair<uint32_t>{3, 3}, HwPair<int32_t>{0, 0},
                                            HwPair<uint32_t>{1, 1}, 0);
  // The buffers are expected among the inputs after the feature; with the feature alone the
  // lowering throws instead of aborting.
  EXPECT_THROW(V31Config::TransformInt16MaxPooling(Config(kMarchV31), pool), std::out_of_range);
}

// ---- Poolings carried out in the SRAM model ----

template <typename F>
void ForEach(const Roi& r, F f) {
  // The end is exclusive, so a region with a zero extent doesn't call f. Channels vary fastest.
  const T4<int32_t> e = r.OuterEndCoord();
  for (int32_t n = r.coord.n; n < e.n; ++n)
    for (int32_t h = r.coord.h; h < e.h; ++h)
      for (int32_t w = r.coord.w; w < e.w; ++w)
        for (int32_t c = r.coord.c; c < e.c; ++c) f(T4<int32_t>(n, h, w, c));
}

bool Contains(const Roi& r, const T4<int32_t>& x) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (x.dim(d) < r.coord.dim(d) || x.dim(d) >= r.OuterEndCoord().dim(d)) return false;
  }
  return true;
}

TEST(V31Int16MaxPoolingTest, PoolingsInSramEqualAPlainWindowMaximum) {
  // The fetches run with each view addressed from its own position, as the lowering places the
  // column moves' two views at the row maxima's origin one column apart.
  std::mt19937 random(143);
  struct Kernel {
    uint32_t kh, kw;
  };
  for (const uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Kernel k : {Kernel{3, 3}, Kernel{2, 3}, Kernel{1, 1}}) {
      for (int round = 0; round < 8; ++round) {
        // Rounds 4 and 5: the input's channel planes in front of its rows; rounds 6 and 7: its
        // channels inside each column block, round 7 over more than one block of columns.
        const uint32_t in_layout = round >= 6   ? AllWChannelsInside(march)
                                   : round >= 4 ? AllWPlanes(march)
                                                : AllW(march);
        // With 130 more columns the width lies between 131 and 172, so the input spans two column
        // blocks of 128 or, on "V3E", three of 64.
        const uint32_t more_columns = round == 7 ? 130 : 0;
        // Height and width start at the kernel's own size, so the output has at least one row and
        // one column.
        const T4<uint32_t> dims(1 + random() % 2, k.kh + random() % 5, k.kw + more_columns + random() % 40,
                                1 + random() % 3);
        const T4<uint32_t> out_dims(dims.n, dims.h - k.kh + 1, dims.w - k.kw + 1, dims.c);
        // Every second round a band of rows and channels, from column 0.
        Roi written({0, 0, 0, 0}, out_dims);
        if (round % 2 == 1) {
          const auto h0 = static_cast<uint32_t>(random() % out_dims.h);
          const auto c0 = static_cast<uint32_t>(random() % out_dims.c);
          // The extent is drawn from what is left after the start and is at least 1: with 4 output
          // rows and h0 = 3, rows can be nothing but 1.
          const auto rows = static_cast<uint32_t>(1 + random() % (out_dims.h - h0));
          const auto channels = static_cast<uint32_t>(1 + random() % (out_dims.c - c0));
          written =
              Roi({0, static_cast<int32_t>(h0), 0, static_cast<int32_t>(c0)}, {out_dims.n, rows, out_dims.w, channels});
        }
        const std::string label = std::string(MarchDisplayName(march)) + " kernel " + std::to_string(k.kh) + "x" +
                                  std::to_string(k.kw) + " input " + dims.ToShapeString() + " round " +
                                  std::to_string(round);
        SramModel model(Config(march), 0x5A);
        Pooling p = MakePlacedPooling(&model, march, dims, k.kh, k.kw, in_layout);
        std::vector<int64_t> values = testing::Iota(dims.reduceMultiply(), ELEMENT_TYPE_INT16);
        // The first two rounds keep the values in Iota's order; shuffling lets the largest element
        // fall anywhere in a window.
        if (round >= 2) std::shuffle(values.begin(), values.end(), random);
        model.Write(*p.in, values);
        const std::vector<int64_t> old_out = model.Read(*p.out);
        if (round % 2 == 1) p.inst->SetOutputWrittenRoi(written);
        // Taken after the input is written, so that the later comparison shows the changes of the
        // lowered steps alone.
        const std::vector<uint8_t> before = model.bytes();

        // The moves rely on the flag: their two views share a root, and addressed through that
        // root a move would copy a column onto itself.
        testing::RunWithChannelMaxAndReorder(model, V31Config::TransformInt16MaxPooling(Config(march), p.inst),
                                             /*fetch_at_own_origins=*/true);

        const std::vector<int64_t> got = model.Read(*p.out);
        ASSERT_EQ(got.size(), old_out.size()) << label;
        ForEach(Roi({0, 0, 0, 0}, out_dims), [&](const T4<int32_t>& o) {
          // Outside the written region the element must still hold what was read before the run;
          // inside, this is replaced by the window maximum.
          int64_t want = old_out[testing::ElementIndex(out_dims, o)];
          if (Contains(written, o)) {
            // With stride 1 and no padding, the output coordinate is also the window's first input
            // element. For a 2 x 3 kernel, output (0, 1, 2, 0) takes input rows 1 and 2 and
            // columns 2 to 4.
            want = values[testing::ElementIndex(dims, o)];
            for (int32_t r = 0; r < static_cast<int32_t>(k.kh); ++r) {
              for (int32_t s = 0; s < static_cast<int32_t>(k.kw); ++s) {
                want = std::max(want, values[testing::ElementIndex(dims, T4<int32_t>(o.n, o.h + r, o.w + s, o.c))]);
              }
            }
          }
          ASSERT_EQ(got[testing::ElementIndex(out_dims, o)], want) << label << " at " << o.ToString(true);
        });
        // Only the written region of the output and the two buffers change.
        std::vector<uint64_t> allowed = model.RegionAddresses(*p.out, written);
        for (const auto& buffer : {p.first, p.second}) {
          // The buffers may change over their whole aligned size, padding included. The input
          // isn't added to the list, so a step that changed it would fail the test.
          const std::vector<uint64_t> more = model.RegionAddresses(*buffer, Roi({0, 0, 0, 0}, buffer->GetAlignedDim()));
          allowed.insert(allowed.end(), more.begin(), more.end());
        }
        // binary_search needs the addresses in ascending order, and the three regions were
        // appended one after another.
        std::sort(allowed.begin(), allowed.end());
        for (const uint64_t changed : model.ChangedSince(before)) {
          ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), changed)) << label << ": byte " << changed;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
