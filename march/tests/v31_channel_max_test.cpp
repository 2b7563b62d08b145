// The second generation's lowering of value-only channel maxima in the software block layout: the
// four instructions and the views they work through on "V31", "V3E" and "V3S", which channel
// counts make which of them, what is kept and refused, and channel maxima of 8- and 16-bit inputs
// carried out in the test SRAM model against a plain maximum, also of an input that stays in the
// storage of a wider tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "testsupport/regex_escape.h"
#include "testsupport/sram_model.h"
#include "testsupport/sram_model_channel_max.h"

namespace qxdk {
namespace {

using testing::MakeSramTensor;
using testing::SramModel;
using testsupport::RegexEscape;
using InstList = std::vector<std::shared_ptr<Inst>>;

const V31Config& Config(uint32_t march) {
  static const V31Config v31(kMarchV31);
  static const V31Config v3e(kMarchV3E);
  static const V31Config v3s(kMarchV3S);
  return march == kMarchV31 ? v31 : march == kMarchV3E ? v3e : v3s;
}

const uint32_t kMarches[] = {kMarchV31, kMarchV3E, kMarchV3S};

// The software block layout (two rows of whole channel words) and the one-row hardware layout.
uint32_t SoftwareLayout(uint32_t march, uint32_t element_type) {
  return Config(march).GetLayoutBySeriesAndElementType(V31Config::L_2H_16W_8C, element_type, 1);
}
uint32_t HardwareLayout(uint32_t march, uint32_t element_type) {
  return Config(march).GetLayoutBySeriesAndElementType(V31Config::L_ALL_W, element_type, 1);
}

// A value-only channel max of `dims` with the two buffers the compile driver appends, every
// tensor placed in `model`.
struct LoweredForm {
  std::shared_ptr<Tensor> in, first, second, out;
  std::shared_ptr<ChannelMaxInst> inst;
};

// A non-zero `input_aligned_w` keeps the input in storage of that width, as the last W tile of a
// wider tile keeps it, while the buffers and the output hold only its own columns.
LoweredForm MakeLoweredForm(SramModel* model, uint32_t march, uint32_t element_type, const T4<uint32_t>& dims,
                            uint32_t input_aligned_w = 0) {
  LoweredForm f;
  const uint32_t cblk = element_type == ELEMENT_TYPE_INT16 ? 4 : 8;
  const uint32_t rem = dims.c % cblk;
  f.in = MakeSramTensor("in", dims, SoftwareLayout(march, element_type), element_type);
  if (input_aligned_w != 0) {
    const T4<uint32_t> own = f.in->GetAlignedDim();
    f.in->SetAlignedDim({own.n, own.h, input_aligned_w, own.c});
  }
  f.first = MakeSramTensor("buf_output_8c_max_in", {dims.n, dims.h, dims.w, cblk}, SoftwareLayout(march, element_type),
                           element_type);
  f.second = MakeSramTensor("buf_output_reorder_buf_output_8c_max_in", {dims.n, dims.h, dims.w, cblk + rem},
                            HardwareLayout(march, element_type), element_type);
  f.out = MakeSramTensor("out", {dims.n, dims.h, dims.w, 1}, HardwareLayout(march, element_type), element_type);
  f.first->SetTensorType(kTensorSramBuffer);
  f.second->SetTensorType(kTensorSramBuffer);
  for (const auto& t : {f.in, f.first, f.second, f.out}) model->Place(*t);
  f.inst = MakeChannelMaxInst("cm", f.in, f.out);
  f.inst->return_choice = ChannelMaxInst::VALUE_ONLY;
  f.inst->inputs.push_back(f.first);
  f.inst->inputs.push_back(f.second);
  return f;
}

const ChannelMaxInst& Max(const InstList& insts, size_t i) { return dynamic_cast<const ChannelMaxInst&>(*insts.at(i)); }

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// The view's place, extents and layout, and that it is a feature root of its own.
void ExpectView(const Tensor& view, const std::string& name, uint32_t layout, const T4<uint32_t>& real,
                const T4<uint32_t>& aligned, const SramPosition& position, const SramRange& range,
                const std::string& label) {
  EXPECT_EQ(view.name, name) << label;
  EXPECT_TRUE(view.IsRoot()) << label << " " << name;
  EXPECT_EQ(view.GetTensorType(), kTensorFeature) << label << " " << name;
  EXPECT_EQ(view.GetLayout(), layout) << label << " " << name;
  EXPECT_EQ(view.GetRealDim(), real) << label << " " << name;
  EXPECT_EQ(view.GetAlignedDim(), aligned) << label << " " << name;
  EXPECT_EQ(view.sram_position, position) << label << " " << name;
  EXPECT_EQ(view.sram_range, range) << label << " " << name;
}

TEST(V31ChannelMaxTest, WorkedDimensionsOnEveryMarch) {
  // 8-bit data, input {1, 6, 20, 21}: 8 channels a block, 5 left over.
  struct Row {
    uint32_t march;
    uint32_t all_w;   // the W-block layout
    uint32_t width;   // the W-block width: A's and B's w
    uint32_t in_w;    // the input's aligned w
    uint32_t buf2_w;  // the second buffer's aligned w
  };
  const Row kRows[] = {
      {kMarchV31, LAYOUT_NHCW_256W, 512, 32, 256},
      {kMarchV3E, LAYOUT_NHCW_128W, 384, 24, 128},
      {kMarchV3S, LAYOUT_NHCW_256W, 512, 32, 256},
  };
  for (const Row& row : kRows) {
    const std::string label = MarchDisplayName(row.march);
    const V31Config& config = Config(row.march);
    SramModel model(config);
    const LoweredForm f = MakeLoweredForm(&model, row.march, ELEMENT_TYPE_INT8, {1, 6, 20, 21});
    f.in->SetShift(3);
    ASSERT_EQ(f.in->GetAlignedDim(), T4<uint32_t>(1, 6, row.in_w, 24)) << label;
    const InstList insts = V31Config::TransformChannelMax(config, f.inst);
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"channel_max_8c_cm", "reorder_all_w_intermidate_output_cm",
                                                      "reorder_all_w_reminder_output_cm", "channel_max_final_cm"}))
        << label;
    const std::string b2 = f.second->name;
    const T4<uint32_t> b2_aligned(1, 6, row.buf2_w, 13);
    ASSERT_EQ(f.second->GetAlignedDim(), b2_aligned) << label;

    // 1: the complete blocks folded into the first buffer.
    const ChannelMaxInst& fold = Max(insts, 0);
    const Tensor& a = *fold.inputs.at(0);
    ExpectView(a, "As_allw_for_in", row.all_w, {1, 3, row.width, 2}, {1, 3, row.in_w * 16, 3}, f.in->sram_position,
               f.in->sram_range, label);
    EXPECT_EQ(a.GetMinAlignment(), T4<uint32_t>(1, 1, row.width == 384 ? 128 : 256, 1)) << label;
    EXPECT_EQ(a.attributes->stage_dim_a, a.GetMinAlignment()) << label;
    EXPECT_EQ(a.attributes->shifts, std::vector<int8_t>{3}) << label;
    EXPECT_NE(a.attributes, f.in->attributes) << label;
    ExpectView(*fold.outputs.at(0), "The_output_of_As_allw_for_in", row.all_w, {1, 3, row.width, 1},
               {1, 3, row.in_w * 16, 1}, f.first->sram_position, f.first->sram_range, label);
    EXPECT_EQ(fold.return_choice, ChannelMaxInst::VALUE_ONLY) << label;
    EXPECT_EQ(fold.channel_per_group, 2u) << label;
    EXPECT_EQ(fold.written_roi, Roi({0, 0, 0, 0}, {1, 3, row.width, 1})) << label;
    EXPECT_EQ(fold.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label;

    // 2: that block into channels 0 .. 7 of the second buffer.
    const Inst& block = *insts[1];
    EXPECT_EQ(block.GetType(), REORDER) << label;
    ExpectView(*block.inputs.at(0), "As_2h16w8c_As_allw_for_in", f.first->GetLayout(), {1, 6, 20, 8},
               f.first->GetAlignedDim(), f.first->sram_position, f.first->sram_range, label);
    ExpectView(*block.outputs.at(0), "The_output_of_As_2h16w8c_As_allw_for_in", f.second->GetLayout(), {1, 6, 20, 8},
               b2_aligned, f.second->sram_position, f.second->sram_range, label);
    EXPECT_EQ(block.written_roi, Roi({0, 0, 0, 0}, {1, 6, 20, 8})) << label;

    // 3: the last five channels of the input (E, from channel 16) behind them (F, at channel 8).
    const Inst& rest = *insts[2];
    EXPECT_EQ(rest.GetType(), REORDER) << label;
    ExpectView(*rest.inputs.at(0), "Reminder_input_for_in", f.in->GetLayout(), {1, 6, 20, 5}, f.in->GetAlignedDim(),
               f.in->GetSramPositionOfRootCoord(config, {0, 0, 0, 16}), f.in->sram_range, label);
    ExpectView(*rest.outputs.at(0), "Reminder_output_for_" + b2, f.second->GetLayout(), {1, 6, 20, 5}, b2_aligned,
               f.second->GetSramPositionOfRootCoord(config, {0, 0, 0, 8}), f.second->sram_range, label);
    EXPECT_EQ(rest.written_roi, Roi({0, 0, 0, 0}, {1, 6, 20, 5})) << label;

    // 4: the maximum over the 13 channels of the second buffer into the output.
    const ChannelMaxInst& final_max = Max(insts, 3);
    const Tensor& g = *final_max.inputs.at(0);
    ExpectView(g, "All_w_for_" + b2, f.second->GetLayout(), {1, 6, 20, 13}, b2_aligned, f.second->sram_position,
               f.second->sram_range, label);
    EXPECT_EQ(g.attributes->shifts, std::vector<int8_t>{3}) << label;
    ExpectView(*final_max.outputs.at(0), "final_output_for_out", f.out->GetLayout(), {1, 6, 20, 1},
               f.out->GetAlignedDim(), f.out->sram_position, f.out->sram_range, label);
    EXPECT_EQ(final_max.channel_per_group, 13u) << label;
    EXPECT_EQ(final_max.return_choice, ChannelMaxInst::VALUE_ONLY) << label;
    EXPECT_EQ(final_max.written_roi, Roi({0, 0, 0, 0}, {1, 6, 20, 1})) << label;

    // The lowered Inst and its tensors stay as they were.
    EXPECT_EQ(f.inst->inputs.size(), 3u) << label;
    EXPECT_EQ(f.in->GetRealDim(), T4<uint32_t>(1, 6, 20, 21)) << label;
  }
}

TEST(V31ChannelMaxTest, ChannelCountsChooseTheSteps) {
  struct Case {
    uint32_t element_type;
    uint32_t channels;
    std::vector<std::string> insts;
    uint32_t folded;       // channels per group of the fold (blocks folded)
    uint32_t all_w_width;  // A's w for an input 20 wide
    Roi reduced;           // G's region in the second buffer
  };
  const std::vector<std::string> all = {"channel_max_8c_cm", "reorder_all_w_intermidate_output_cm",
                                        "reorder_all_w_reminder_output_cm", "channel_max_final_cm"};
  const std::vector<std::string> no_rest = {"channel_max_8c_cm", "reorder_all_w_intermidate_output_cm",
                                            "channel_max_final_cm"};
  const std::vector<std::string> rest_only = {"reorder_all_w_reminder_output_cm", "channel_max_final_cm"};
  const Case kCases[] = {
      {ELEMENT_TYPE_INT8, 16, no_rest, 2, 512, Roi({0, 0, 0, 0}, {1, 3, 20, 8})},
      {ELEMENT_TYPE_INT8, 13, all, 1, 512, Roi({0, 0, 0, 0}, {1, 3, 20, 13})},
      {ELEMENT_TYPE_INT8, 8, no_rest, 1, 512, Roi({0, 0, 0, 0}, {1, 3, 20, 8})},
      // Fewer channels than one block: only the remainder's channels behind the first block.
      {ELEMENT_TYPE_INT8, 5, rest_only, 0, 0, Roi({0, 0, 0, 8}, {1, 3, 20, 5})},
      {ELEMENT_TYPE_INT8, 1, rest_only, 0, 0, Roi({0, 0, 0, 8}, {1, 3, 20, 1})},
      {ELEMENT_TYPE_INT16, 13, all, 3, 256, Roi({0, 0, 0, 0}, {1, 3, 20, 5})},
      {ELEMENT_TYPE_INT16, 3, rest_only, 0, 0, Roi({0, 0, 0, 4}, {1, 3, 20, 3})},
  };
  for (const Case& c : kCases) {
    const std::string label = std::to_string(c.channels) + (c.element_type == ELEMENT_TYPE_INT16 ? " int16" : " int8");
    const V31Config& config = Config(kMarchV31);
    SramModel model(config);
    const LoweredForm f = MakeLoweredForm(&model, kMarchV31, c.element_type, {1, 3, 20, c.channels});
    const InstList insts = V31Config::TransformChannelMax(config, f.inst);
    EXPECT_EQ(Names(insts), c.insts) << label;
    if (c.folded != 0) {
      EXPECT_EQ(Max(insts, 0).channel_per_group, c.folded) << label;
      EXPECT_EQ(Max(insts, 0).inputs.at(0)->GetRealDim(), T4<uint32_t>(1, 2, c.all_w_width, c.folded)) << label;
    }
    const ChannelMaxInst& final_max = Max(insts, insts.size() - 1);
    const Tensor& g = *final_max.inputs.at(0);
    EXPECT_EQ(g.GetRealDim(), c.reduced.size) << label;
    EXPECT_EQ(g.sram_position, f.second->GetSramPositionOfRootCoord(config, c.reduced.coord)) << label;
    EXPECT_EQ(final_max.channel_per_group, c.reduced.size.c) << label;
  }
}

TEST(V31ChannelMaxTest, OtherChannelMaximaAreKept) {
  SramModel model(Config(kMarchV31));
  LoweredForm indices = MakeLoweredForm(&model, kMarchV31, ELEMENT_TYPE_INT8, {1, 2, 16, 16});
  indices.inst->return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  auto single = MakeChannelMaxInst("single", MakeSramTensor("a", {1, 2, 16, 16}, LAYOUT_NHCW_2H16W8C),
                                   MakeSramTensor("b", {1, 2, 16, 1}, LAYOUT_NHCW_256W));
  single->return_choice = ChannelMaxInst::VALUE_ONLY;
  for (const std::shared_ptr<Inst>& inst : {std::shared_ptr<Inst>(indices.inst), std::shared_ptr<Inst>(single)}) {
    EXPECT_EQ(V31Config::TransformChannelMax(Config(kMarchV31), inst), InstList{inst}) << inst->name;
    inst->core_id = 4;
    const InstList kept = Config(kMarchV31).TransformInsts({inst});
    ASSERT_EQ(kept, InstList{inst}) << inst->name;
    EXPECT_EQ(kept[0]->original_inst, nullptr) << inst->name;
  }
}

TEST(V31ChannelMaxTest, TransformInstsReplacesTheLoweredFormAndStampsItsSteps) {
  SramModel model(Config(kMarchV3E));
  const LoweredForm f = MakeLoweredForm(&model, kMarchV3E, ELEMENT_TYPE_INT8, {1, 4, 8, 13});
  f.inst->core_id = 2;
  f.inst->segment_id = 1;
  f.inst->layer_group_id = 6;
  const InstList insts = Config(kMarchV3E).TransformInsts({f.inst});
  ASSERT_EQ(insts.size(), 4u);
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 2) << inst->name;
    EXPECT_EQ(inst->segment_id, 1) << inst->name;
    EXPECT_EQ(inst->layer_group_id, 6) << inst->name;
    EXPECT_EQ(inst->pe_number, 255) << inst->name;
    EXPECT_EQ(inst->original_inst, f.inst) << inst->name;
  }
}

TEST(V31ChannelMaxTest, Refusals) {
  struct Case {
    const char* name;
    uint32_t march;
    std::function<void(LoweredForm&)> edit;
    const char* message;
  };
  const std::vector<Case> kCases = {
      {"two inputs", kMarchV31, [](LoweredForm& f) { f.inst->inputs.pop_back(); }, "GetInputNumber() == 1U"},
      {"an input in the hardware layout", kMarchV31,
       [](LoweredForm& f) {
         f.inst->inputs[0] = MakeSramTensor("in", {1, 2, 20, 13}, LAYOUT_NHCW_256W);
       },
       "input_block_dim == software_block_dim"},
      {"a first buffer in the hardware layout", kMarchV31,
       [](LoweredForm& f) {
         f.inst->inputs[1] = MakeSramTensor("b1", {1, 2, 20, 8}, LAYOUT_NHCW_256W);
       },
       "buf1_block_dim == software_block_dim"},
      {"a second buffer in the software layout", kMarchV31,
       [](LoweredForm& f) {
         f.inst->inputs[2] = MakeSramTensor("b2", {1, 2, 20, 13}, LAYOUT_NHCW_2H16W8C);
       },
       "buf2_block_dim == hardware_block_dim"},
      {"a second buffer laid out for V31 on V3E", kMarchV3E,
       [](LoweredForm& f) {
         f.inst->inputs[2] = MakeSramTensor("b2", {1, 2, 20, 13}, LAYOUT_NHCW_256W);
       },
       "buf2_block_dim == hardware_block_dim"},
      {"a channel window of a larger input", kMarchV31,
       [](LoweredForm& f) {
         f.inst->inputs[0] = f.in->CreateChild(Roi({0, 0, 0, 0}, {1, 2, 20, 8}));
       },
       "input_real_dim.c == input_root_real_dim.c"},
      {"an input without dims", kMarchV31, [](LoweredForm& f) { f.in->attributes->real_dim_mapper.clear(); },
       "should SetRealDimVectorAndMapper first"},
      {"an alignment below the block", kMarchV31,
       [](LoweredForm& f) {
         f.in->attributes->min_loadstore_alignment = {1, 1, 16, 8};
         f.in->attributes->min_sram_layout_alignment = {1, 1, 16, 8};
       },
       "Tensor in's alignment dim is not correct."},
  };
  for (const Case& c : kCases) {
    SramModel model(Config(c.march));
    LoweredForm f = MakeLoweredForm(&model, c.march, ELEMENT_TYPE_INT8, {1, 2, 20, 13});
    c.edit(f);
    EXPECT_DEATH(V31Config::TransformChannelMax(Config(c.march), f.inst), RegexEscape(c.message)) << c.name;
  }
  SramModel model(Config(kMarchV31));
  const LoweredForm f = MakeLoweredForm(&model, kMarchV31, ELEMENT_TYPE_INT8, {1, 2, 20, 13});
  EXPECT_DEATH(V31Config::TransformChannelMax(Config(kMarchV31), MakeReorderInst("r", f.in, f.out)),
               RegexEscape("inst->IsChannelMax()"));
  // Elements narrower than a byte fail before anything is kept.
  auto nibbles = MakeChannelMaxInst("cm4", MakeSramTensor("a", {1, 2, 16, 16}, LAYOUT_NHCW_2H16W16C, ELEMENT_TYPE_INT4),
                                    MakeSramTensor("b", {1, 2, 16, 1}, LAYOUT_NHCW_256W));
  EXPECT_DEATH(V31Config::TransformChannelMax(Config(kMarchV31), nibbles), "should use GetElementBitSize instead");
}

// ---- Channel maxima carried out in the SRAM model ----

template <typename F>
void ForEach(const T4<uint32_t>& dims, F f) {
  for (int32_t n = 0; n < static_cast<int32_t>(dims.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(dims.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(dims.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(dims.c); ++c) f(T4<int32_t>(n, h, w, c));
}

// Every address of `tensor`'s aligned extent.
std::vector<uint64_t> AlignedAddresses(const SramModel& model, const Tensor& tensor) {
  return model.RegionAddresses(tensor, Roi({0, 0, 0, 0}, tensor.GetAlignedDim()));
}

// Lowers a value-only channel max of `dims` (its input `input_aligned_w` wide, 0 for its own
// width), carries it out in the SRAM model on `values` and expects a plain maximum in the output,
// with only the output and the two buffers changed.
void ExpectPlainMaximum(uint32_t march, uint32_t element_type, const T4<uint32_t>& dims, uint32_t input_aligned_w,
                        const std::vector<int64_t>& values, const std::string& label) {
  // Every byte starts at 0x7F: more than any input value where the buffers' unwritten channels
  // were reduced.
  SramModel model(Config(march), 0x7F);
  const LoweredForm f = MakeLoweredForm(&model, march, element_type, dims, input_aligned_w);
  model.Write(*f.in, values);
  const std::vector<uint8_t> before = model.bytes();

  testing::RunWithChannelMaxAndReorder(model, V31Config::TransformChannelMax(Config(march), f.inst));

  const std::vector<int64_t> got = model.Read(*f.out);
  ASSERT_EQ(got.size(), static_cast<size_t>(dims.n * dims.h * dims.w)) << label;
  const T4<uint32_t> out_dims(dims.n, dims.h, dims.w, 1);
  ForEach(out_dims, [&](const T4<int32_t>& x) {
    int64_t want = values[testing::ElementIndex(dims, x)];
    for (int32_t c = 1; c < static_cast<int32_t>(dims.c); ++c) {
      want = std::max(want, values[testing::ElementIndex(dims, T4<int32_t>(x.n, x.h, x.w, c))]);
    }
    ASSERT_EQ(got[testing::ElementIndex(out_dims, x)], want) << label << " at " << x.ToString(true);
  });
  // Only the output and the two buffers change.
  std::vector<uint64_t> allowed = model.RegionAddresses(*f.out, Roi({0, 0, 0, 0}, out_dims));
  for (const auto& buffer : {f.first, f.second}) {
    const std::vector<uint64_t> more = AlignedAddresses(model, *buffer);
    allowed.insert(allowed.end(), more.begin(), more.end());
  }
  std::sort(allowed.begin(), allowed.end());
  for (const uint64_t changed : model.ChangedSince(before)) {
    ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), changed)) << label << ": byte " << changed;
  }
}

TEST(V31ChannelMaxTest, ValueOnlyMaximaInSramEqualAPlainMaximum) {
  std::mt19937 random(140);
  for (const uint32_t march : kMarches) {
    for (const uint32_t element_type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
      std::vector<uint32_t> channel_counts = {5, 13, 16, 21};
      if (element_type == ELEMENT_TYPE_INT16) channel_counts.push_back(3);
      for (const uint32_t channels : channel_counts) {
        for (const bool shuffled : {false, true}) {
          const T4<uint32_t> dims(1 + random() % 2, 1 + random() % 5, 1 + random() % 40, channels);
          const std::string label = std::string(MarchDisplayName(march)) +
                                    (element_type == ELEMENT_TYPE_INT16 ? " int16 " : " int8 ") + dims.ToShapeString() +
                                    (shuffled ? " shuffled" : " iota");
          std::vector<int64_t> values = testing::Iota(dims.reduceMultiply(), element_type);
          if (shuffled) std::shuffle(values.begin(), values.end(), random);
          ExpectPlainMaximum(march, element_type, dims, 0, values, label);
        }
      }
    }
  }
}

// The last W tile of a wider tile: its input stays in the wide tile's storage, its first buffer
// holds only its own columns. The fold writes its rows at the first buffer's row length, where
// the second step reads them back; at the input's, every row pair but the first would read what
// an earlier tile left there.
TEST(V31ChannelMaxTest, AnInputInAWiderTilesStorageFoldsIntoItsFirstBuffersRows) {
  struct Case {
    uint32_t march;
    uint32_t element_type;
    T4<uint32_t> dims;
    uint32_t input_aligned_w;
  };
  const Case kCases[] = {
      // The 4 columns after a tile of 128 (int16) or 256 (int8), the width of a hardware row.
      {kMarchV31, ELEMENT_TYPE_INT16, {1, 7, 4, 15}, 128},
      {kMarchV3S, ELEMENT_TYPE_INT16, {1, 7, 4, 15}, 128},
      {kMarchV31, ELEMENT_TYPE_INT8, {1, 5, 4, 21}, 256},
      // 20 columns after a tile of 256, two software blocks of the first buffer.
      {kMarchV3S, ELEMENT_TYPE_INT16, {1, 6, 20, 13}, 256},
      // V3E's hardware rows hold 64 int16 or 128 int8 elements, in software blocks of 8 columns.
      {kMarchV3E, ELEMENT_TYPE_INT16, {1, 7, 4, 15}, 64},
      {kMarchV3E, ELEMENT_TYPE_INT8, {1, 5, 3, 21}, 128},
  };
  std::mt19937 random(487);
  for (const Case& c : kCases) {
    const std::string label = std::string(MarchDisplayName(c.march)) +
                              (c.element_type == ELEMENT_TYPE_INT16 ? " int16 " : " int8 ") + c.dims.ToShapeString() +
                              " in storage " + std::to_string(c.input_aligned_w) + " wide";
    SramModel model(Config(c.march));
    const LoweredForm f = MakeLoweredForm(&model, c.march, c.element_type, c.dims, c.input_aligned_w);
    ASSERT_EQ(f.in->GetAlignedDim().w, c.input_aligned_w) << label;
    ASSERT_LT(f.first->GetAlignedDim().w, c.input_aligned_w) << label;
    const InstList insts = V31Config::TransformChannelMax(Config(c.march), f.inst);
    const T4<uint32_t> block = GetLayoutBlockShape(f.first->GetLayout());
    const T4<uint32_t> first = f.first->GetAlignedDim();
    EXPECT_EQ(Max(insts, 0).outputs.at(0)->GetAlignedDim(),
              T4<uint32_t>(first.n, first.h / block.h, first.w * block.h * block.c, 1))
        << label;

    std::vector<int64_t> values = testing::Iota(c.dims.reduceMultiply(), c.element_type);
    std::shuffle(values.begin(), values.end(), random);
    ExpectPlainMaximum(c.march, c.element_type, c.dims, c.input_aligned_w, values, label);
  }
}

}  // namespace
}  // namespace qxdk
