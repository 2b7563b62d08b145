// The second generation's lowering of correlations: single-channel correlations grouped by the
// 16-column phase at which they read the second image, the moves of that image into its buffer,
// and the window sum of kernels above 1.
#include "march/v31_correlation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using InstList = std::vector<std::shared_ptr<Inst>>;
using Names = std::vector<std::string>;

// The expected layouts are written out here instead of being asked of the configuration, so a
// wrong series lookup shows up as a failed comparison.
struct March {
  const char* code;
  uint32_t march;
  uint32_t all_w_int16;    // series 4 at 16 bits
  uint32_t blocked_int16;  // series 0 at 16 bits
};
const March kMarches[] = {
    {"V31", kMarchV31, LAYOUT_NHCW_128W, LAYOUT_NHCW_2H16W4C},
    {"V3E", kMarchV3E, LAYOUT_NHCW_64W, LAYOUT_NHCW_2H8W4C},
    {"V3S", kMarchV3S, LAYOUT_NHCW_128W, LAYOUT_NHCW_2H16W4C},
};

// The configurations are function-local statics: they are built on the first call and the returned
// reference stays valid until the program ends. A code that is neither of the first two marches
// gets the V3S configuration.
const V31Config& Config(uint32_t march) {
  static const std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  static const std::unique_ptr<MarchConfig> v3e = MakeMarchConfig(kMarchV3E);
  static const std::unique_ptr<MarchConfig> v3s = MakeMarchConfig(kMarchV3S);
  const MarchConfig& m = march == kMarchV31 ? *v31 : march == kMarchV3E ? *v3e : *v3s;
  return dynamic_cast<const V31Config&>(m);
}

// A correlation in the hardware form the correlation preparation leaves: mode 2 and, by role, the
// buffer of the second image (role 1) and, for kernels above 1, the four window-sum buffers.
struct CorrelationShape {
  uint32_t kernel = 1;
  // Measured in rows and columns of the second image, not in steps: 20 with a stride2 of 10 is two
  // steps per side, so the output needs 5 x 5 = 25 channels.
  uint32_t displacement = 1;
  uint32_t stride2 = 1;
  T4<uint32_t> input{1, 8, 8, 8};
  // 9 channels are the 3 x 3 displacements of one step per side, and 8 - 2 x 1 = 6 rows and
  // columns remain inside the displacement.
  T4<uint32_t> output{1, 6, 6, 9};
  Roi written;  // empty: the whole output
  int8_t shift_a = 3;
  int8_t shift_b = 2;
  int8_t shift_out = 4;
  bool multiply = true;
};

struct CorrelationGraph {
  std::shared_ptr<Tensor> a;
  std::shared_ptr<Tensor> b;
  std::shared_ptr<Tensor> out;
  std::vector<std::shared_ptr<Tensor>> buffers;  // role r at r - 1
  std::shared_ptr<CorrelationInst> corr;
};

// Position and range both depend on the role, so role 1 lies at 8 and role 5 at 40, and a view
// placed in the wrong buffer cannot pass for the right one.
SramPosition BufferPosition(uint32_t role) { return SramPosition(static_cast<int32_t>(8 * role), 1); }
SramRange BufferRange(uint32_t role) { return SramRange(4, 256, 8 * role, 2); }

// Builds the instruction by hand, without running the preparation. A shape that changes the
// displacement or stride2 must also set matching output channels, since nothing here derives them.
CorrelationGraph MakeCorrelation(const CorrelationShape& s) {
  CorrelationGraph g;
  g.a = MakeFeature("a", s.input);
  g.a->SetShift(s.shift_a);
  g.b = MakeFeature("b", s.input);
  g.b->SetShift(s.shift_b);
  g.out = MakeFeature("out", s.output, ELEMENT_TYPE_INT16);
  g.out->SetShift(s.shift_out);
  CorrelationParams params;
  params.kernel_size = static_cast<int32_t>(s.kernel);
  params.max_displacement = static_cast<int32_t>(s.displacement);
  params.stride1 = 1;
  params.stride2 = static_cast<int32_t>(s.stride2);
  params.pad_size = static_cast<int32_t>(s.displacement);
  params.is_multiply = s.multiply ? 1 : 0;
  g.corr = MakeCorrelationInst("corr", g.a, g.b, g.out, params);
  g.corr->mode = 2;
  const uint32_t roles = s.kernel > 1 ? 5 : 1;
  for (uint32_t role = 1; role <= roles; ++role) {
    // The 64 x 64 x 1 size is nominal. The lowering's views take their memory place from the
    // buffer and their size from the region they stand for, for example 44 x 48 x 4 in the kernel
    // 1 test.
    auto buffer = MakeFeature("corr_BUFFER_" + std::to_string(role), {1, 64, 64, 1},
                              role == 1 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16);
    buffer->sram_range = BufferRange(role);
    buffer->sram_position = BufferPosition(role);
    // The slot is the index the buffer is about to get in the input list, so it has to be recorded
    // before the push.
    g.corr->aux_slot_map[static_cast<uint8_t>(role)] = static_cast<uint8_t>(g.corr->inputs.size());
    g.corr->inputs.push_back(buffer);
    g.buffers.push_back(buffer);
  }
  if (!s.written.Empty()) g.corr->SetOutputWrittenRoi(s.written);
  return g;
}

Names NamesOf(const InstList& insts) {
  Names names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

Names Channels(const std::vector<uint32_t>& channels) {
  Names names;
  for (uint32_t c : channels) names.push_back("corr_c" + std::to_string(c));
  return names;
}

Names Concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The region of `view` in its root's coordinates.
Roi RootRegion(const Tensor& view) { return Roi(view.root_offset, view.real_dim); }

// Compares the memory place alone. Size, layout and offset belong to the view, and the callers
// check them separately where they matter.
void ExpectInBuffer(const Tensor& view, const Tensor& buffer, const std::string& what) {
  EXPECT_EQ(view.sram_range, buffer.sram_range) << what;
  EXPECT_EQ(view.sram_position, buffer.sram_position) << what;
}

// Every single-channel correlation reads the second image inside the view it was given.
void ExpectReadsInsideItsView(const CorrelationInst& single) {
  // Entry 1 of the inferred regions belongs to the second image. It is in the root's coordinates,
  // as is the view's offset, so the two can be compared although the data sits in the buffer.
  const Roi read = single.InferInputRoisBackward({single.GetOutputWrittenRoi()}).at(1);
  const Roi view = RootRegion(*single.inputs.at(1));
  for (uint32_t d = 0; d < 4; ++d) {
    EXPECT_GE(read.coord.dim(d), view.coord.dim(d)) << single.name << " axis " << d;
    // Ends are exclusive, so equal ends are still inside.
    EXPECT_LE(read.OuterEndCoord().dim(d), view.OuterEndCoord().dim(d)) << single.name << " axis " << d;
  }
}

// Kernel 1, displacements of 10 columns from -20 to 20, written from column 90: the correlations
// start reading the second image at columns 90, 100, 110, 120 and 130 by the displacement's column,
// that is in the groups of columns 80, 96, 96, 112 and 128.
CorrelationShape PhaseShape() {
  CorrelationShape s;
  s.displacement = 20;
  s.stride2 = 10;
  // The input must cover the output plus the displacement on both sides: 8 + 2 x 20 = 48 rows, and
  // 200 + 40 = 240 of the 250 columns.
  s.input = {1, 48, 250, 4};
  s.output = {1, 8, 200, 25};
  s.written = Roi({0, 0, 90, 0}, {1, 4, 8, 25});
  return s;
}

TEST(V31TransformCorrelationTest, KernelOneMovesTheSecondImageOnceAndShiftsItPerGroup) {
  for (const March& m : kMarches) {
    CorrelationGraph g = MakeCorrelation(PhaseShape());
    // Channels count the column displacement fastest: channel = 5 x row step + column step. So 0,
    // 5, 10, 15 and 20 read from column 90, while column steps 1 and 2 read from 100 and 110,
    // which both fall in the block of 96 to 111 and share a group.
    const InstList insts = V31Config::TransformCorrelation(Config(m.march), g.corr);
    // Group 5 (columns 80 to 95) lies before the buffered column 90 and reads the buffer as it is;
    // each later group first moves its phase to the buffer's start.
    EXPECT_EQ(NamesOf(insts), Concat({{"MOVE_INPUTB_TO_BUFFER"},
                                      Channels({0, 5, 10, 15, 20}),
                                      {"FETCH_W96to90"},
                                      Channels({1, 2, 6, 7, 11, 12, 16, 17, 21, 22}),
                                      {"FETCH_W112to96"},
                                      Channels({3, 8, 13, 18, 23}),
                                      {"FETCH_W128to112"},
                                      Channels({4, 9, 14, 19, 24})}))
        << m.code;
    // One move, 25 correlations and 3 fetches. The fixed indices used below depend on this count
    // and on the order checked above.
    ASSERT_EQ(insts.size(), 29u) << m.code;
    const Tensor& buffer = *g.buffers[0];

    // The whole correlation reads rows 0 to 43 and columns 90 to 137 of the second image.
    const Roi second(T4<int32_t>(0, 0, 90, 0), T4<uint32_t>(1, 44, 48, 4));
    const auto& move = dynamic_cast<const FetchRoiInst&>(*insts[0]);
    EXPECT_EQ(move.inputs.at(0), g.b) << m.code;
    // The move writes into the buffer, but its output is a view on the second image's root.
    // Regions therefore keep the image's own coordinates throughout the lowering, and just the
    // memory place changes.
    EXPECT_EQ(move.OutputAt()->GetParentOrSelf(), g.b.get()) << m.code;
    EXPECT_EQ(RootRegion(*move.OutputAt()), second) << m.code;
    EXPECT_EQ(move.GetOutputWrittenRoi(), second) << m.code;
    ExpectInBuffer(*move.OutputAt(), buffer, std::string(m.code) + " move");

    struct Fetch {
      size_t index;
      Roi source;
      Roi destination;
    };
    // The source of a fetch is the destination of the one before, since the buffer then starts at
    // that column. The end stays at column 138, so the width shrinks: 138 - 96 = 42, 138 - 112 =
    // 26, 138 - 128 = 10.
    const Fetch kFetches[] = {
        {6, Roi({0, 0, 90, 0}, {1, 44, 48, 4}), Roi({0, 0, 96, 0}, {1, 44, 42, 4})},
        {17, Roi({0, 0, 96, 0}, {1, 44, 42, 4}), Roi({0, 0, 112, 0}, {1, 44, 26, 4})},
        {23, Roi({0, 0, 112, 0}, {1, 44, 26, 4}), Roi({0, 0, 128, 0}, {1, 44, 10, 4})},
    };
    for (const Fetch& f : kFetches) {
      const auto& fetch = dynamic_cast<const FetchRoiInst&>(*insts[f.index]);
      EXPECT_EQ(RootRegion(*fetch.InputAt(0)), f.source) << m.code << " " << fetch.name;
      EXPECT_EQ(RootRegion(*fetch.OutputAt()), f.destination) << m.code << " " << fetch.name;
      EXPECT_EQ(fetch.GetOutputWrittenRoi(), f.destination) << m.code << " " << fetch.name;
      // Source and destination start at the same memory place, so a fetch overwrites the columns
      // before its destination. A group that still needs column 90 must therefore run before the
      // buffer is shifted to 96, which is why the groups go in ascending order.
      ExpectInBuffer(*fetch.InputAt(0), buffer, fetch.name);
      ExpectInBuffer(*fetch.OutputAt(), buffer, fetch.name);
    }

    // One view per group, the buffered columns at the time, in the buffer.
    const Tensor* view = nullptr;
    for (const auto& inst : insts) {
      const auto* single = dynamic_cast<const CorrelationInst*>(inst.get());
      if (single == nullptr) {
        view = nullptr;
        continue;
      }
      const std::string what = std::string(m.code) + " " + single->name;
      // Skips the six characters of "corr_c", so "corr_c12" gives 12.
      const uint32_t channel = static_cast<uint32_t>(std::stoul(single->name.substr(6)));
      EXPECT_EQ(single->GetOutputWrittenRoi(), Roi({0, 0, 90, static_cast<int32_t>(channel)}, {1, 4, 8, 1})) << what;
      EXPECT_EQ(single->kernel_size, 1u) << what;
      EXPECT_EQ(single->max_displacement, 20u) << what;
      EXPECT_EQ(single->stride1, 1u) << what;
      EXPECT_EQ(single->stride2, 10u) << what;
      EXPECT_EQ(single->pad_size, 20) << what;
      EXPECT_TRUE(single->is_multiply) << what;
      EXPECT_EQ(single->mode, 2) << what;
      EXPECT_EQ(single->sq_param, nullptr) << what;
      EXPECT_EQ(single->index_value, 0xFFFFFFFFu) << what;
      // The buffers do not travel along as extra inputs: a single correlation has just the two
      // images, and the buffer is reached through the second one's view.
      EXPECT_TRUE(single->aux_slot_map.empty()) << what;
      ASSERT_EQ(single->inputs.size(), 2u) << what;
      EXPECT_EQ(single->inputs[0], g.a) << what;
      EXPECT_EQ(single->outputs, (std::vector<std::shared_ptr<Tensor>>{g.out})) << what;
      EXPECT_EQ(single->original_inst, g.corr) << what;
      const Tensor& second_view = *single->inputs[1];
      // The comparison is by address: the group shares one tensor object, not several equal ones.
      if (view != nullptr) {
        EXPECT_EQ(&second_view, view) << what << " shares its group's view";
      }
      view = &second_view;
      EXPECT_EQ(second_view.GetParentOrSelf(), g.b.get()) << what;
      ExpectInBuffer(second_view, buffer, what);
      ExpectReadsInsideItsView(*single);
    }
    // Instructions 1, 7 and 28 are the first of group 90, the first after the first fetch and the
    // very last. Their views are the whole moved region and the regions left by the first and the
    // third fetch.
    EXPECT_EQ(RootRegion(*insts[1]->inputs[1]), second) << m.code;
    EXPECT_EQ(RootRegion(*insts[7]->inputs[1]), kFetches[0].destination) << m.code;
    EXPECT_EQ(RootRegion(*insts[28]->inputs[1]), kFetches[2].destination) << m.code;
  }
}

TEST(V31TransformCorrelationTest, GroupsFollowTheColumnModulo256) {
  struct Case {
    const char* name;
    CorrelationShape shape;
    Names names;
  };
  CorrelationShape one_channel = PhaseShape();
  // Channel 7 is row step 1 and column step 2, so it reads from column 110. With no other channel,
  // that is also where the buffered region starts, and no fetch is needed.
  one_channel.written = Roi({0, 0, 90, 7}, {1, 4, 8, 1});
  // Displacements of 128 columns: the first image column 0 reads the second at columns 0, 128 and
  // 256, and 0 and 256 are one phase.
  CorrelationShape wide;
  wide.displacement = 128;
  wide.stride2 = 128;
  wide.input = {1, 300, 300, 4};
  // One step per side gives 3 x 3 channels. Column steps 0 and 2 of each row, that is channels 0,
  // 2, 3, 5, 6 and 8, read from columns 0 and 256, and 256 modulo 256 is 0. The three middle
  // channels read from column 128 and follow after one fetch.
  wide.output = {1, 4, 4, 9};
  CorrelationShape displaced_start = PhaseShape();
  displaced_start.output = {1, 8, 256, 25};
  // 192 is 12 x 16, a block boundary. Columns 192 and 202 lie in the block of 192, 212 and 222 in
  // that of 208, and 232 in that of 224, hence two fetches.
  displaced_start.written = Roi({0, 0, 192, 0}, {1, 4, 8, 25});
  const Case kCases[] = {
      {"one channel, one group", one_channel, Concat({{"MOVE_INPUTB_TO_BUFFER"}, Channels({7})})},
      {"columns 256 apart share a group", wide,
       Concat({{"MOVE_INPUTB_TO_BUFFER"}, Channels({0, 2, 3, 5, 6, 8}), {"FETCH_W128to0"}, Channels({1, 4, 7})})},
      // Reading from columns 192, 202, 212, 222 and 232: the group of columns 192 to 207 starts at
      // the buffered column and reads the buffer as it is.
      {"a group at the buffered column", displaced_start,
       Concat({{"MOVE_INPUTB_TO_BUFFER"},
               Channels({0, 1, 5, 6, 10, 11, 15, 16, 20, 21}),
               {"FETCH_W208to192"},
               Channels({2, 3, 7, 8, 12, 13, 17, 18, 22, 23}),
               {"FETCH_W224to208"},
               Channels({4, 9, 14, 19, 24})})},
  };
  for (const March& m : kMarches) {
    for (const Case& c : kCases) {
      CorrelationGraph g = MakeCorrelation(c.shape);
      const InstList insts = V31Config::TransformCorrelation(Config(m.march), g.corr);
      EXPECT_EQ(NamesOf(insts), c.names) << m.code << ": " << c.name;
      for (const auto& inst : insts) {
        if (const auto* single = dynamic_cast<const CorrelationInst*>(inst.get())) ExpectReadsInsideItsView(*single);
      }
    }
  }
}

// Kernel 3 over displacements of one: nine channels, each its correlation and window sum.
CorrelationShape WindowShape() {
  CorrelationShape s;
  s.kernel = 3;
  s.displacement = 1;
  s.input = {1, 10, 12, 8};
  s.output = {1, 6, 8, 9};
  // The written region starts off the origin in rows and columns and is smaller than the output,
  // so a lowering that mixed up output coordinates and buffer coordinates would be noticed.
  s.written = Roi({0, 1, 2, 0}, {1, 4, 5, 9});
  return s;
}

TEST(V31TransformCorrelationTest, KernelThreeSumsEachChannelsWindow) {
  constexpr uint32_t k = 3;
  for (const March& m : kMarches) {
    CorrelationGraph g = MakeCorrelation(WindowShape());
    g.corr->index_value = 7;
    kernel::SQuantiParam q;
    // The accumulator shift is what the channel sum is expected to carry as its parameter further
    // down.
    q.accu_right_shift = {5};
    q.output_scale = {3};
    q.output_right_shift = {6};
    g.corr->SetSQuantiParam(q);
    const InstList insts = V31Config::TransformCorrelation(Config(m.march), g.corr);
    // The correlation and the window copy come first, then three instructions for each of the 9
    // planes, then the sum and the result copy: 2 + 27 + 2 = 31. With the single move at the front
    // that makes 1 + 9 x 31 = 280.
    const size_t per_channel = 3 * k * k + 4;
    ASSERT_EQ(insts.size(), 1 + 9 * per_channel) << m.code;
    EXPECT_EQ(insts[0]->name, "MOVE_INPUTB_TO_BUFFER") << m.code;
    // Inter shift: 3 + 2 less log2 of the 8 channels.
    const int8_t inter = 2;
    for (uint32_t i = 0; i < 9; ++i) {
      const std::string what = std::string(m.code) + " channel " + std::to_string(i);
      const InstList block(insts.begin() + static_cast<std::ptrdiff_t>(1 + i * per_channel),
                           insts.begin() + static_cast<std::ptrdiff_t>(1 + (i + 1) * per_channel));
      Names names{"corr_c" + std::to_string(i), "REORDER_virtual_output(from)corr_BUFFER_5(to)"};
      for (uint32_t j = 0; j < k * k; ++j) {
        names.insert(names.end(),
                     {"SLICE_FROM_corr_BUFFER_5_TO_corr_BUFFER_3", "REORDER_corr_BUFFER_3(from)corr_BUFFER_2(to)",
                      "SLICE_FROM_corr_BUFFER_2_TO_corr_BUFFER_4"});
      }
      names.insert(names.end(), {"channelsum_for_kernel", "SLICE_FROM_corr_BUFFER_2_TO_out"});
      ASSERT_EQ(NamesOf(block), names) << what;

      // The correlation writes its 6 x 7 window into a view of "virtual_output" in buffer 2.
      const auto& single = dynamic_cast<const CorrelationInst&>(*block[0]);
      // The 4 x 5 written region grows by k - 1 = 2 in both directions to 6 x 7. It keeps the
      // origin (1, 2), because the correlation still works in output coordinates.
      const Roi window({0, 1, 2, static_cast<int32_t>(i)}, {1, 6, 7, 1});
      EXPECT_EQ(single.GetOutputWrittenRoi(), window) << what;
      // The hardware correlation runs with kernel 1. The original kernel of 3 survives as the
      // larger window and the 3 x 3 planes summed afterwards.
      EXPECT_EQ(single.kernel_size, 1u) << what;
      EXPECT_EQ(single.index_value, 7u) << what;
      ASSERT_NE(single.sq_param, nullptr) << what;
      EXPECT_NE(single.sq_param, g.corr->sq_param) << what << ": a copy of the record";
      EXPECT_EQ(single.sq_param->accu_right_shift, q.accu_right_shift) << what;
      EXPECT_EQ(single.sq_param->output_right_shift, q.output_right_shift) << what;
      ASSERT_EQ(single.outputs.size(), 1u) << what;
      const Tensor& view = *single.outputs[0];
      EXPECT_EQ(RootRegion(view), window) << what;
      ExpectInBuffer(view, *g.buffers[1], what + " window");
      const Tensor& virtual_output = *view.GetParentOrSelf();
      EXPECT_EQ(virtual_output.name, "virtual_output") << what;
      EXPECT_EQ(virtual_output.GetElementType(), ELEMENT_TYPE_INT16) << what;
      // The second image less the displacement on both sides: 10 - 2 = 8 rows and 12 - 2 = 10
      // columns, with one channel for each of the 9 displacements.
      EXPECT_EQ(virtual_output.GetRealDim(), T4<uint32_t>(1, 8, 10, 9)) << what;
      EXPECT_EQ(virtual_output.GetLayout(), m.all_w_int16) << what;
      EXPECT_EQ(virtual_output.attributes->shifts, std::vector<int8_t>{inter}) << what;
      EXPECT_FALSE(virtual_output.attributes->per_channel_quanti) << what;

      // Window into buffer 5, then each of its nine 4 x 5 planes through buffers 3 and 2 into its
      // channel of buffer 4.
      const auto& to_copy = dynamic_cast<const ReorderInst&>(*block[1]);
      const Tensor& window_copy = *to_copy.OutputAt();
      // The reorder does not read through the "virtual_output" view but through a root of its own
      // over the same buffer, so coordinates restart at 0 from here until the result is copied
      // into the output.
      EXPECT_TRUE(to_copy.InputAt(0)->IsRoot()) << what;
      EXPECT_EQ(to_copy.InputAt(0)->GetRealDim(), T4<uint32_t>(1, 6, 7, 1)) << what;
      EXPECT_EQ(to_copy.InputAt(0)->sram_position, BufferPosition(2)) << what;
      EXPECT_TRUE(window_copy.IsRoot()) << what;
      EXPECT_EQ(window_copy.GetRealDim(), T4<uint32_t>(1, 6, 7, 1)) << what;
      EXPECT_EQ(window_copy.GetLayout(), m.blocked_int16) << what;
      EXPECT_EQ(window_copy.attributes->shifts, std::vector<int8_t>{inter}) << what;
      // This copy has to be made first: the plane reorders below write into buffer 2 and overwrite
      // the window the correlation left there.
      ExpectInBuffer(window_copy, *g.buffers[4], what + " window copy");
      EXPECT_EQ(to_copy.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 6, 7, 1})) << what;
      for (uint32_t a = 0; a < k; ++a) {
        for (uint32_t b = 0; b < k; ++b) {
          // Two instructions lead the block and three belong to a plane, so plane (1, 2) starts at
          // 2 + 3 x 5 = 17.
          const size_t at = 2 + 3 * (a * k + b);
          const std::string plane = what + " plane " + std::to_string(a) + "," + std::to_string(b);
          const auto& cut = dynamic_cast<const SliceFillInst&>(*block[at]);
          EXPECT_EQ(cut.InputAt(0), &window_copy) << plane;
          EXPECT_EQ(cut.begin_, T4<int32_t>(0, a, b, 0)) << plane;
          // A plane is the window shifted by (a, b). The last one, (2, 2), ends at row 6 and
          // column 7, exactly the end of the 6 x 7 window.
          EXPECT_EQ(cut.end_, T4<int32_t>(1, a + 4, b + 5, 1)) << plane;
          EXPECT_EQ(cut.step_, T4<int32_t>(1, 1, 1, 1)) << plane;
          EXPECT_EQ(cut.output_begin_, T4<int32_t>(0, 0, 0, 0)) << plane;
          EXPECT_EQ(cut.output_end_, T4<int32_t>(1, 4, 5, 1)) << plane;
          // The cut has work mode 6, unlike the copies into buffer 4 and into the output, which
          // have 5.
          EXPECT_EQ(cut.work_mode_, 6) << plane;
          EXPECT_EQ(cut.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 4, 5, 1})) << plane;
          const Tensor& single_plane = *cut.OutputAt();
          EXPECT_EQ(single_plane.GetRealDim(), T4<uint32_t>(1, 4, 5, 1)) << plane;
          EXPECT_EQ(single_plane.GetLayout(), m.blocked_int16) << plane;
          ExpectInBuffer(single_plane, *g.buffers[2], plane);

          const auto& reorder = dynamic_cast<const ReorderInst&>(*block[at + 1]);
          // The check is on the tensor object itself: the reorder must consume precisely what the
          // cut has just written, because buffer 3 is reused for the next plane.
          EXPECT_EQ(reorder.InputAt(0), &single_plane) << plane;
          const Tensor& plane_all_w = *reorder.OutputAt();
          EXPECT_EQ(plane_all_w.GetRealDim(), T4<uint32_t>(1, 4, 5, 1)) << plane;
          EXPECT_EQ(plane_all_w.GetLayout(), m.all_w_int16) << plane;
          EXPECT_EQ(reorder.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 4, 5, 1})) << plane;
          ExpectInBuffer(plane_all_w, *g.buffers[1], plane);

          const auto& stack = dynamic_cast<const SliceFillInst&>(*block[at + 2]);
          EXPECT_EQ(stack.InputAt(0), &plane_all_w) << plane;
          EXPECT_EQ(stack.begin_, T4<int32_t>(0, 0, 0, 0)) << plane;
          EXPECT_EQ(stack.end_, T4<int32_t>(1, 4, 5, 1)) << plane;
          // Plane (a, b) goes to channel a x k + b, so plane (1, 2) lands in channel 5. Summing
          // over the channels at one position then adds up the k x k window around it.
          const T4<int32_t> channel(0, 0, 0, static_cast<int32_t>(a * k + b));
          EXPECT_EQ(stack.output_begin_, channel) << plane;
          EXPECT_EQ(stack.output_end_, channel + T4<uint32_t>(1, 4, 5, 1)) << plane;
          EXPECT_EQ(stack.work_mode_, 5) << plane;
          EXPECT_EQ(stack.GetOutputWrittenRoi(), Roi(channel, {1, 4, 5, 1})) << plane;
          // The view spans all nine channels although a single copy writes one of them. The nine
          // copies together fill it before the sum reads it.
          EXPECT_EQ(stack.OutputAt()->GetRealDim(), T4<uint32_t>(1, 4, 5, 9)) << plane;
          EXPECT_EQ(stack.OutputAt()->GetLayout(), m.all_w_int16) << plane;
          ExpectInBuffer(*stack.OutputAt(), *g.buffers[3], plane);
        }
      }

      // The channel sum, with the correlation's accumulator shift, into buffer 2 at the output's
      // shift, then copied into channel i of the written region.
      const auto& sum = dynamic_cast<const ChannelSumInst&>(*block[per_channel - 2]);
      EXPECT_EQ(sum.InputAt(0)->GetRealDim(), T4<uint32_t>(1, 4, 5, 9)) << what;
      // This is the correlation's accu_right_shift of 5, set at the top of the test.
      EXPECT_EQ(sum.param, 5u) << what;
      const Tensor& summed = *sum.OutputAt();
      EXPECT_EQ(summed.GetRealDim(), T4<uint32_t>(1, 4, 5, 1)) << what;
      EXPECT_EQ(summed.GetLayout(), m.all_w_int16) << what;
      EXPECT_EQ(summed.attributes->shifts, std::vector<int8_t>{4}) << what;
      // Buffer 2 is used a third time, after the window and the planes. By now all planes are in
      // buffer 4, so nothing still needed is lost.
      ExpectInBuffer(summed, *g.buffers[1], what + " sum");
      const auto& result = dynamic_cast<const SliceFillInst&>(*block[per_channel - 1]);
      EXPECT_EQ(result.InputAt(0), &summed) << what;
      EXPECT_EQ(result.outputs, (std::vector<std::shared_ptr<Tensor>>{g.out})) << what;
      // Output coordinates return here: the sum starts at 0 in its buffer and is placed at the
      // written region's origin (1, 2) in channel i.
      const T4<int32_t> at(0, 1, 2, static_cast<int32_t>(i));
      EXPECT_EQ(result.begin_, T4<int32_t>(0, 0, 0, 0)) << what;
      EXPECT_EQ(result.end_, T4<int32_t>(1, 4, 5, 1)) << what;
      EXPECT_EQ(result.output_begin_, at) << what;
      EXPECT_EQ(result.output_end_, at + T4<uint32_t>(1, 4, 5, 1)) << what;
      EXPECT_EQ(result.work_mode_, 5) << what;
      EXPECT_EQ(result.GetOutputWrittenRoi(), Roi(at, {1, 4, 5, 1})) << what;
    }
  }
}

// A displacement as large as the input leaves nothing of the input inside it: "virtual_output"
// still reaches to the end of each window that a single-channel correlation writes into it.
TEST(V31TransformCorrelationTest, DisplacementAsLargeAsTheInputStillFramesTheWindow) {
  for (const March& m : kMarches) {
    CorrelationShape s = WindowShape();
    s.displacement = 5;
    // With a stride2 of 1, a displacement of 5 gives 11 steps per axis and 11 x 11 = 121 channels,
    // of which three are written.
    s.output = {1, 6, 8, 121};
    s.written = Roi({0, 1, 2, 0}, {1, 4, 5, 3});
    CorrelationGraph g = MakeCorrelation(s);
    const InstList insts = V31Config::TransformCorrelation(Config(m.march), g.corr);
    size_t singles = 0;
    for (const auto& inst : insts) {
      const auto* single = dynamic_cast<const CorrelationInst*>(inst.get());
      if (single == nullptr) continue;
      ++singles;
      const Tensor& virtual_output = *single->outputs.at(0)->GetParentOrSelf();
      EXPECT_EQ(virtual_output.name, "virtual_output") << m.code;
      // 10 - 2 x 5 rows and 12 - 2 x 5 columns inside; the 6 x 7 window from (1, 2) ends at (7, 9).
      EXPECT_EQ(virtual_output.GetRealDim(), T4<uint32_t>(1, 7, 9, 121)) << m.code << " " << single->name;
    }
    // Without this count the loop would pass even if no correlation had been produced.
    EXPECT_EQ(singles, 3u) << m.code;
  }
}

TEST(V31TransformCorrelationTest, WindowSumWithoutQuantisationKeepsTheChannelSumShiftUnset) {
  CorrelationGraph g = MakeCorrelation(WindowShape());
  // The shape carries no quantisation record, so neither the index nor the channel sum's parameter
  // has a source, and both must keep the all-ones value that marks them as unset.
  const InstList insts = V31Config::TransformCorrelation(Config(kMarchV31), g.corr);
  for (const auto& inst : insts) {
    if (const auto* single = dynamic_cast<const CorrelationInst*>(inst.get())) {
      EXPECT_EQ(single->sq_param, nullptr) << single->name;
      EXPECT_EQ(single->index_value, 0xFFFFFFFFu) << single->name;
    }
    if (const auto* sum = dynamic_cast<const ChannelSumInst*>(inst.get())) {
      EXPECT_EQ(sum->param, 0xFFFFFFFFu);
    }
  }
}

TEST(V31TransformCorrelationTest, InterShiftIsKeptInSignedEightBits) {
  struct Case {
    const char* name;
    int8_t a;
    int8_t b;
    bool multiply;
    uint32_t channels;
    int8_t inter;
  };
  // The inter shift is the sum of both shifts for products, or the larger one for differences,
  // less the whole part of log2 of the channel count. So max(3, 6) - 3 = 3, and 7 channels give 3
  // + 2 - 2 = 3. In the last row 200 - 2 = 198 does not fit in eight signed bits and becomes 198 -
  // 256 = -58.
  const Case kCases[] = {
      {"products add the shifts", 3, 2, true, 8, 2},
      {"differences take the larger", 3, 6, false, 8, 3},
      {"seven channels count two bits", 3, 2, true, 7, 3},
      {"one channel", -1, 0, false, 1, 0},
      {"the sum wraps", 100, 100, true, 4, static_cast<int8_t>(200 - 2)},
  };
  for (const Case& c : kCases) {
    CorrelationShape s = WindowShape();
    s.shift_a = c.a;
    s.shift_b = c.b;
    s.multiply = c.multiply;
    // The channel count of the images alone drives the log2 term; the output's nine channels play
    // no part in it.
    s.input.c = c.channels;
    CorrelationGraph g = MakeCorrelation(s);
    const InstList insts = V31Config::TransformCorrelation(Config(kMarchV31), g.corr);
    ASSERT_GT(insts.size(), 2u) << c.name;
    // Instruction 1 is the first correlation, whose output is a view of "virtual_output", and
    // instruction 2 is the copy of its window. Both must carry the same shift, since a reorder
    // does not rescale values.
    EXPECT_EQ(insts[1]->OutputAt()->GetParentOrSelf()->attributes->shifts, std::vector<int8_t>{c.inter}) << c.name;
    EXPECT_EQ(insts[2]->OutputAt()->attributes->shifts, std::vector<int8_t>{c.inter}) << c.name;
  }
}

TEST(V31TransformCorrelationTest, ReplacementsLinkToTheFirstOrigin) {
  CorrelationGraph g = MakeCorrelation(WindowShape());
  auto model = MakeFeature("m", {1, 1, 1, 1});
  std::shared_ptr<Inst> origin = MakeMoveTensorInst("origin", model, model);
  // The correlation is itself a replacement here. Called directly, the lowering links its results
  // to the correlation; through ApplyInstTransform they must link past it to the instruction it
  // came from.
  g.corr->SetOriginalInst(origin.get());
  std::vector<std::shared_ptr<Inst>> result;
  Config(kMarchV31).ApplyInstTransform(&V31Config::TransformCorrelation, g.corr, &result);
  ASSERT_EQ(result.size(), 1 + 9 * 31u);
  for (const auto& inst : result) EXPECT_EQ(inst->original_inst, origin) << inst->name;
}

TEST(V31TransformCorrelationTest, BuildingBlocks) {
  auto src = MakeFeature("src", {1, 4, 4, 2});
  auto dst = MakeFeature("dst", {1, 8, 8, 2});
  InstList list;
  // The arguments are the start in the source, the start in the destination and a common size. The
  // exclusive ends follow by adding the size: (1, 1) + (2, 3) = (3, 4) in the source and (2, 3) +
  // (2, 3) = (4, 6) in the destination.
  AppendSliceCopy(&list, src, dst, {0, 1, 1, 0}, {0, 2, 3, 1}, {1, 2, 3, 1});
  AppendReorder(&list, src, dst);
  ASSERT_EQ(NamesOf(list), (Names{"SLICE_FROM_src_TO_dst", "REORDER_src(from)dst(to)"}));
  const auto& copy = dynamic_cast<const SliceFillInst&>(*list[0]);
  EXPECT_EQ(copy.inputs, (std::vector<std::shared_ptr<Tensor>>{src}));
  EXPECT_EQ(copy.outputs, (std::vector<std::shared_ptr<Tensor>>{dst}));
  EXPECT_EQ(copy.begin_, T4<int32_t>(0, 1, 1, 0));
  EXPECT_EQ(copy.end_, T4<int32_t>(1, 3, 4, 1));
  EXPECT_EQ(copy.output_begin_, T4<int32_t>(0, 2, 3, 1));
  EXPECT_EQ(copy.output_end_, T4<int32_t>(1, 4, 6, 2));
  EXPECT_EQ(copy.step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(copy.output_step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(copy.work_mode_, 5);
  EXPECT_EQ(copy.GetOutputWrittenRoi(), Roi({0, 2, 3, 1}, {1, 2, 3, 1}));
  // A reorder covers the whole destination, 8 x 8 here, even though this source is 4 x 4. Callers
  // must pass tensors of equal size themselves.
  EXPECT_EQ(list[1]->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 8, 8, 2}));

  CorrelationGraph g = MakeCorrelation(PhaseShape());
  std::shared_ptr<Tensor> child = MakeBufferChild(Config(kMarchV31), *g.corr, *g.b, Roi({0, 2, 3, 0}, {1, 4, 5, 4}));
  EXPECT_EQ(child->GetParentOrSelf(), g.b.get());
  EXPECT_EQ(RootRegion(*child), Roi({0, 2, 3, 0}, {1, 4, 5, 4}));
  ExpectInBuffer(*child, *g.buffers[0], "buffer child");
  // The buffer is looked up through the role map, so without the role 1 entry the call throws,
  // although the buffer tensor is still among the inputs.
  g.corr->aux_slot_map.clear();
  EXPECT_THROW(MakeBufferChild(Config(kMarchV31), *g.corr, *g.b, Roi({0, 0, 0, 0}, {1, 1, 1, 1})), std::out_of_range);
}

TEST(V31TransformCorrelationTest, RefusesOtherForms) {
  CorrelationGraph g = MakeCorrelation(PhaseShape());
  // An instruction of the wrong form or type ends the process, whereas missing buffers or shifts,
  // checked further down, raise an exception the caller can catch.
  g.corr->mode = 0;
  EXPECT_EXIT(V31Config::TransformCorrelation(Config(kMarchV31), g.corr), ::testing::KilledBySignal(SIGABRT),
              "internal error");
  std::shared_ptr<Inst> other = MakeMoveTensorInst("move", g.a, g.out);
  EXPECT_EXIT(V31Config::TransformCorrelation(Config(kMarchV31), other), ::testing::KilledBySignal(SIGABRT),
              "internal error");
  // The window sum needs every buffer role; the shifts must be there.
  CorrelationGraph window = MakeCorrelation(WindowShape());
  // Dropping role 4 alone is enough, as the window sum stacks its planes there. The kernel 1 form
  // would not notice, since it uses role 1.
  window.corr->aux_slot_map.erase(4);
  EXPECT_THROW(V31Config::TransformCorrelation(Config(kMarchV31), window.corr), std::out_of_range);
  CorrelationGraph unshifted = MakeCorrelation(PhaseShape());
  // Even the kernel 1 path, which has no window sum and no intermediate result to scale, needs the
  // second image's shift.
  unshifted.b->attributes->shifts.clear();
  EXPECT_THROW(V31Config::TransformCorrelation(Config(kMarchV31), unshifted.corr), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
