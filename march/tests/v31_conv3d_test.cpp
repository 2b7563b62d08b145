// The second generation's lowering of 3-D convolutions into one plane convolution per output depth
// over slices of the Conv3d's tensors, and the slice caches of one compile.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using testing::Iota;
using testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

struct March {
  const char* name;
  uint32_t code;
};
const March kMarches[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}, {"V3S", kMarchV3S}};

constexpr uint32_t kWeightLayout = 219;  // NCWH_16N8C
constexpr uint32_t kInChannels = 8;      // per depth
constexpr uint32_t kInDepth = 4;
constexpr uint32_t kOutDepth = 4;  // kernel 3, padding 1, stride 1 in depth
constexpr uint32_t kPackedWeightChannels = 96;

// The weight blocks the conv3d preparation packs for 8 channels over 4 depths, a depth kernel of
// 3 padded by 1, on an input channel alignment of 16: (window offset, window channels) to the
// block's first weight channel.
const std::map<std::pair<int32_t, uint32_t>, int32_t> kWeightTable = {
    {{-8, 24}, 0}, {{0, 24}, 16}, {{8, 24}, 48}, {{0, 16}, 80}};

// A root tensor as the layout choice and the SRAM allocation leave it: `layout`, both minimum
// alignments `alignment` (whole layout blocks), the aligned extent rounded up to it, placed.
std::shared_ptr<Tensor> MakePlaced(SramModel& model, const std::string& name, int32_t kind, uint32_t element_type,
                                   const std::vector<int32_t>& mapper, const std::vector<uint32_t>& vector,
                                   uint32_t real_c, uint32_t layout, const T4<uint32_t>& alignment) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDimVectorMapper(mapper);
  t->SetRealDimVector(vector);
  // The depth and the channels share C: the channel-padded extent is set on its own.
  if (real_c != 0) t->ResetRealDim({t->GetRealDim().n, t->GetRealDim().h, t->GetRealDim().w, real_c});
  TensorAttributes& a = *t->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = alignment;
  a.min_sram_layout_alignment = alignment;
  t->SetAlignedDim(t->GetRealDim().AlignCeil(alignment));
  a.ddr_dim = t->GetAlignedDim();
  model.Place(*t);
  return t;
}

struct Conv3dShape {
  uint32_t filters = 16;      // output channels of a depth
  uint32_t out_align_c = 16;  // the output's channel alignment; a depth is padded to it
  bool with_sumin = false;
};

// A Conv3d over 4 x 16 pixels as the conv3d preparation leaves it, its tensors placed in the
// model's SRAM. The weight and the bias may come from another Conv3d.
struct Conv3dCase {
  Conv3dCase(const V31Config& config, SramModel& model, const Conv3dShape& shape, const std::string& name = "c3d",
             std::shared_ptr<Tensor> shared_weight = nullptr, std::shared_ptr<Tensor> shared_bias = nullptr)
      : config(config) {
    const uint32_t feature_layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
    const T4<uint32_t> block = GetLayoutBlockShape(feature_layout);
    const uint32_t k = shape.filters;
    cpd = AlignCeil(k, shape.out_align_c);
    x = MakePlaced(model, name + "_x", kTensorFeature, ELEMENT_TYPE_INT8, {0, 1, 2, 3, 3},
                   {1, 4, 16, kInDepth, kInChannels}, 0, feature_layout, {1, 2, block.w, 16});
    weight = shared_weight != nullptr
                 ? shared_weight
                 : MakePlaced(model, "w", kTensorWeight, ELEMENT_TYPE_INT8, {0, 1, 2, 3, 3}, {k, 1, 1, 3, kInChannels},
                              kPackedWeightChannels, kWeightLayout, {16, 1, 1, 8});
    bias = shared_bias != nullptr
               ? shared_bias
               : MakePlaced(model, "b", kTensorBias, ELEMENT_TYPE_INT64, {0}, {k}, 0, LAYOUT_NCHW_8N, {8, 1, 1, 1});
    if (shared_bias == nullptr) {
      std::vector<int8_t> shifts;
      for (uint32_t i = 0; i < k; ++i) shifts.push_back(static_cast<int8_t>(i));
      bias->SetShifts(shifts);
    }
    y = MakePlaced(model, name + "_y", kTensorFeature, ELEMENT_TYPE_INT8, {0, 1, 2, 3, 3}, {1, 4, 16, kOutDepth, k},
                   kOutDepth * cpd, feature_layout, {1, 2, block.w, shape.out_align_c});
    Tensors inputs{x, weight, bias};
    if (shape.with_sumin) {
      sumin = MakePlaced(model, name + "_s", kTensorFeature, ELEMENT_TYPE_INT8, {0, 1, 2, 3, 3},
                         {1, 4, 16, kOutDepth, k}, kOutDepth * cpd, feature_layout, {1, 2, block.w, shape.out_align_c});
      inputs.push_back(sumin);
    }
    conv = std::make_shared<Conv3dInst>(name, inputs, Tensors{y});
    conv->kernel_d_ = 3;
    conv->kernel_h_ = conv->kernel_w_ = 1;
    conv->pad_d_ = 1;
    conv->stride_d_ = conv->stride_h_ = conv->stride_w_ = 1;
    conv->depth_factor_ = 1;
    conv->conv3d_params_ = {1, 1, kInDepth, kInChannels, k};
    conv->conv3d_map_ = kWeightTable;
    kernel::SQuantiParam q;
    q.output_right_shift = {3};
    q.bias_left_shift = std::vector<int8_t>(k, 1);
    conv->SetSQuantiParam(q);
    conv->conv3d_flag_a_ = true;  // rounding
    conv->conv3d_flag_b_ = true;  // the absorbed ReLU
  }

  // Output channels c .. c + size - 1 written.
  void Write(int32_t c, uint32_t size) const { conv->SetOutputWrittenRoi(Roi({0, 0, 0, c}, {1, 4, 16, size})); }
  InstList Lower() const { return V31Config::TransformConv3d(config, conv); }

  const V31Config& config;
  uint32_t cpd = 0;
  std::shared_ptr<Tensor> x, weight, bias, y, sumin;
  std::shared_ptr<Conv3dInst> conv;
};

const V31Config& AsV31(const MarchConfig& config) { return dynamic_cast<const V31Config&>(config); }

const ConvInst& Conv(const InstList& insts, size_t i) { return dynamic_cast<const ConvInst&>(*insts.at(i)); }

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// `slice` is the new plain root over `region` (root coordinates) of `source`: its extent, the
// source's alignment, aligned extent, layout and SRAM range, placed where the region starts, so
// that it reads the region's bytes (nothing is copied).
void ExpectSlice(const V31Config& config, const SramModel& model, const Tensor& slice, const Tensor& source,
                 const Roi& region, const std::string& name, int32_t kind, const std::string& where) {
  EXPECT_EQ(slice.name, name) << where;
  EXPECT_TRUE(slice.IsRoot()) << where << " " << name;
  EXPECT_NE(slice.attributes, source.attributes) << where << " " << name;
  EXPECT_EQ(slice.GetRealDim(), region.size) << where << " " << name;
  EXPECT_EQ(slice.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3})) << where << " " << name;
  EXPECT_EQ(slice.attributes->real_dim_vector,
            (std::vector<uint32_t>{region.size.n, region.size.h, region.size.w, region.size.c}))
      << where << " " << name;
  EXPECT_TRUE(slice.attributes->aligned_dim_vector.empty()) << where << " " << name;
  EXPECT_EQ(slice.GetAlignedDim(), source.GetAlignedDim()) << where << " " << name;
  EXPECT_EQ(slice.GetMinAlignment(), source.GetMinAlignment()) << where << " " << name;
  EXPECT_EQ(slice.sram_range, source.sram_range) << where << " " << name;
  EXPECT_EQ(slice.sram_position, source.GetSramPositionOfCoordEx(config, region.coord, true)) << where << " " << name;
  EXPECT_EQ(slice.GetLayout(), source.GetLayout()) << where << " " << name;
  EXPECT_TRUE(slice.attributes->stage_flags[kLayoutDetermined]) << where << " " << name;
  EXPECT_EQ(slice.GetTensorType(), kind) << where << " " << name;
  EXPECT_EQ(slice.GetFeatureType(), kFeatureNormal) << where << " " << name;
  EXPECT_EQ(model.Read(slice), model.Read(source, region)) << where << " " << name;
}

// One plane convolution: its depth, output channels, input window and weight block.
struct DepthWant {
  int32_t depth;
  Roi out;
  Roi in;
  Roi weight;
  int32_t weight_from;  // the depth whose convolution made the weight slice
  int32_t bias_from;
};

struct LoweringCase {
  const char* name;
  Conv3dShape shape;
  int32_t c;  // the written output channels; a size of 0 writes the whole output
  uint32_t size;
  std::vector<DepthWant> depths;
};

Roi Channels(int32_t c, uint32_t size) { return Roi({0, 0, 0, c}, {1, 4, 16, size}); }
Roi WeightBlock(int32_t n, int32_t c, uint32_t size) { return Roi({n, 0, 0, c}, {16, 1, 1, size}); }

const LoweringCase kLoweringCases[] = {
    // The window of depth 2 is input channels 8 .. 31, read from the aligned channel 0.
    {"one depth", {}, 32, 16, {{2, Channels(32, 16), Channels(0, 32), WeightBlock(0, 48, 32), 2, 2}}},
    // Depth 3 reads channels 16 .. 31 with the window start of depth 1: it takes depth 1's
    // slice, which holds its block's leading channels; every depth takes bias entries 0 .. 15.
    {"depths 1 to 3",
     {},
     16,
     48,
     {{1, Channels(16, 16), Channels(0, 24), WeightBlock(0, 16, 24), 1, 1},
      {2, Channels(32, 16), Channels(0, 32), WeightBlock(0, 48, 32), 2, 1},
      {3, Channels(48, 16), Channels(16, 16), WeightBlock(0, 16, 24), 1, 1}}},
    // Depth 0 begins in the depth padding: its key offset is -8, its input slice channel 0.
    {"the whole output",
     {},
     0,
     0,
     {{0, Channels(0, 16), Channels(0, 16), WeightBlock(0, 0, 16), 0, 0},
      {1, Channels(16, 16), Channels(0, 24), WeightBlock(0, 16, 24), 1, 0},
      {2, Channels(32, 16), Channels(0, 32), WeightBlock(0, 48, 32), 2, 0},
      {3, Channels(48, 16), Channels(16, 16), WeightBlock(0, 16, 24), 1, 0}}},
    // 32 channels a depth, channels 16 .. 47 written: depth 0 from its channel 16 (weight and
    // bias from n 16), depth 1 up to its channel 15.
    {"a range cut inside two depths",
     {32, 16, false},
     16,
     32,
     {{0, Channels(16, 16), Channels(0, 16), WeightBlock(16, 0, 16), 0, 0},
      {1, Channels(32, 16), Channels(0, 24), WeightBlock(0, 16, 24), 1, 1}}},
    {"a sum-in",
     {16, 16, true},
     0,
     0,
     {{0, Channels(0, 16), Channels(0, 16), WeightBlock(0, 0, 16), 0, 0},
      {1, Channels(16, 16), Channels(0, 24), WeightBlock(0, 16, 24), 1, 0},
      {2, Channels(32, 16), Channels(0, 32), WeightBlock(0, 48, 32), 2, 0},
      {3, Channels(48, 16), Channels(16, 16), WeightBlock(0, 16, 24), 1, 0}}},
};

TEST(V31TransformConv3dTest, OnePlaneConvolutionPerWrittenDepth) {
  for (const March& m : kMarches) {
    const auto config = MakeMarchConfig(m.code);
    const V31Config& v31 = AsV31(*config);
    for (const LoweringCase& k : kLoweringCases) {
      const std::string where = std::string(m.name) + " " + k.name;
      SramModel model(v31);
      Conv3dCase c(v31, model, k.shape);
      for (const auto& source : {c.x, c.weight, c.bias, c.y, c.sumin}) {
        if (source != nullptr)
          model.Write(*source, Iota(source->GetRealDim().reduceMultiply(), source->GetElementType()));
      }
      if (k.size != 0) c.Write(k.c, k.size);
      const InstList insts = c.Lower();
      std::vector<std::string> want_names;
      for (const DepthWant& d : k.depths) want_names.push_back("conv_d" + std::to_string(d.depth) + "_c3d");
      ASSERT_EQ(Names(insts), want_names) << where;

      std::map<int32_t, const Tensor*> weight_of, bias_of;
      for (size_t i = 0; i < insts.size(); ++i) {
        const DepthWant& d = k.depths[i];
        const ConvInst& conv = Conv(insts, i);
        const std::string suffix = "_d" + std::to_string(d.depth) + "_c3d";
        const std::string at = where + " depth " + std::to_string(d.depth);
        ASSERT_EQ(conv.inputs.size(), k.shape.with_sumin ? 4u : 3u) << at;
        ExpectSlice(v31, model, *conv.inputs[0], *c.x, d.in, "pseudo_fin" + suffix, kTensorFeature, at);
        ExpectSlice(v31, model, *conv.OutputAt(), *c.y, d.out, "pseudo_fout" + suffix, kTensorFeature, at);
        if (k.shape.with_sumin) {
          ExpectSlice(v31, model, *conv.inputs[3], *c.sumin, d.out, "pseudo_sumin" + suffix, kTensorFeature, at);
        }
        weight_of[d.depth] = conv.inputs[1].get();
        bias_of[d.depth] = conv.inputs[2].get();
        if (d.weight_from == d.depth) {
          ExpectSlice(v31, model, *conv.inputs[1], *c.weight, d.weight, "pseudo_weight" + suffix, kTensorWeight, at);
        } else {
          EXPECT_EQ(conv.inputs[1].get(), weight_of.at(d.weight_from)) << at << ": the weight slice is shared";
        }
        if (d.bias_from == d.depth) {
          const Roi entries({d.out.coord.c % static_cast<int32_t>(c.cpd), 0, 0, 0}, {16, 1, 1, 1});
          ExpectSlice(v31, model, *conv.inputs[2], *c.bias, entries, "pseudo_bias" + suffix, kTensorBias, at);
          std::vector<int8_t> shifts;
          for (int32_t s = entries.coord.n; s < entries.coord.n + 16; ++s) shifts.push_back(static_cast<int8_t>(s));
          EXPECT_EQ(conv.inputs[2]->GetShifts(), shifts) << at;
        } else {
          EXPECT_EQ(conv.inputs[2].get(), bias_of.at(d.bias_from)) << at << ": the bias slice is shared";
        }

        EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{1, 1})) << at;
        EXPECT_EQ(conv.padding, (HwPair<int32_t>{0, 0})) << at;
        EXPECT_EQ(conv.stride, (HwPair<uint32_t>{1, 1})) << at;
        EXPECT_EQ(conv.group_number, 1u) << at;
        EXPECT_EQ(conv.conv_type, NORMAL) << at;
        EXPECT_TRUE(conv.enable_rounding) << at;
        EXPECT_TRUE(conv.has_relu) << at;
        ASSERT_NE(conv.sq_param, nullptr) << at;
        EXPECT_EQ(conv.sq_param->output_right_shift, c.conv->sq_param->output_right_shift) << at;
        EXPECT_EQ(conv.sq_param->bias_left_shift, c.conv->sq_param->bias_left_shift) << at;
        EXPECT_EQ(conv.original_inst, c.conv) << at;
        EXPECT_EQ(conv.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, d.out.size)) << at;
        EXPECT_EQ(conv.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << at;
        EXPECT_EQ(conv.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << at;
      }
    }
  }
}

TEST(V31TransformConv3dTest, AnEmptyWrittenRangeKeepsTheConv3d) {
  for (const March& m : kMarches) {
    const auto config = MakeMarchConfig(m.code);
    const V31Config& v31 = AsV31(*config);
    SramModel model(v31);
    Conv3dCase c(v31, model, {});
    // Channels 64 .. 79 lie past the output's 64: d0 = d1 = 4.
    c.Write(64, 16);
    EXPECT_TRUE(c.Lower().empty()) << m.name;
    const InstList kept = v31.TransformInsts({c.conv});
    ASSERT_EQ(kept.size(), 1u) << m.name;
    EXPECT_EQ(kept[0], c.conv) << m.name;
    EXPECT_TRUE(v31.conv3d_weight_slices.empty()) << m.name << ": nothing looked up";
    // Through the framework the convolutions replace the Conv3d and keep its link.
    c.Write(0, 16);
    const InstList lowered = v31.TransformInsts({c.conv});
    ASSERT_EQ(Names(lowered), (std::vector<std::string>{"conv_d0_c3d"})) << m.name;
    EXPECT_EQ(lowered[0]->original_inst, c.conv) << m.name;
  }
}

TEST(V31TransformConv3dTest, AConv3dDerivedFromAnotherLinksItsOrigin) {
  const auto config = MakeMarchConfig(kMarchV31);
  SramModel model(*config);
  Conv3dCase origin(AsV31(*config), model, {}, "origin");
  Conv3dCase c(AsV31(*config), model, {});
  c.conv->SetOriginalInst(origin.conv.get());
  c.Write(16, 16);
  const InstList insts = c.Lower();
  ASSERT_EQ(insts.size(), 1u);
  EXPECT_EQ(insts[0]->original_inst, origin.conv);
}

TEST(V31TransformConv3dTest, Conv3dsSharingAWeightShareItsSlices) {
  for (const March& m : kMarches) {
    const auto config = MakeMarchConfig(m.code);
    const V31Config& v31 = AsV31(*config);
    SramModel model(v31);
    Conv3dCase a(v31, model, {}, "a");
    Conv3dCase b(v31, model, {}, "b", a.weight, a.bias);
    a.Write(16, 48);
    b.Write(16, 48);
    const InstList from_a = a.Lower();
    const InstList from_b = b.Lower();
    ASSERT_EQ(Names(from_b), (std::vector<std::string>{"conv_d1_b", "conv_d2_b", "conv_d3_b"})) << m.name;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(from_b[i]->inputs[1], from_a[i]->inputs[1]) << m.name << " " << i;
      EXPECT_EQ(from_b[i]->inputs[2], from_a[i]->inputs[2]) << m.name << " " << i;
      EXPECT_NE(from_b[i]->inputs[0], from_a[i]->inputs[0]) << m.name << " " << i;
    }
    EXPECT_EQ(from_b[0]->inputs[1]->name, "pseudo_weight_d1_a") << m.name;
    EXPECT_EQ(v31.conv3d_weight_slices.size(), 1u) << m.name;
    EXPECT_EQ(v31.conv3d_bias_slices.size(), 1u) << m.name;
  }
}

TEST(V31TransformConv3dTest, ALargerNeedMakesASliceThatIsNotCached) {
  const auto config = MakeMarchConfig(kMarchV31);
  const V31Config& v31 = AsV31(*config);
  SramModel model(v31);
  // Depth 3 caches the 16 channels of offset 0; depth 1 needs 24 of the same offset.
  Conv3dCase a(v31, model, {}, "a");
  Conv3dCase b(v31, model, {}, "b", a.weight, a.bias);
  Conv3dCase c(v31, model, {}, "c", a.weight, a.bias);
  a.Write(48, 16);
  b.Write(16, 16);
  c.Write(48, 16);
  const InstList from_a = a.Lower();
  const InstList from_b = b.Lower();
  const InstList from_c = c.Lower();
  const Tensor& small = *from_a.at(0)->inputs[1];
  EXPECT_EQ(small.name, "pseudo_weight_d3_a");
  EXPECT_EQ(small.GetRealDim().c, 16u);
  const Tensor& large = *from_b.at(0)->inputs[1];
  EXPECT_EQ(large.name, "pseudo_weight_d1_b");
  EXPECT_EQ(large.GetRealDim().c, 24u);
  EXPECT_EQ(from_c.at(0)->inputs[1].get(), &small);
  const auto& slices = v31.conv3d_weight_slices.at(a.weight);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices.at({0, 0}).get(), &small);
  // The bias entries are the same for every depth: one slice.
  EXPECT_EQ(from_b.at(0)->inputs[2], from_a.at(0)->inputs[2]);
}

TEST(V31TransformConv3dTest, EachCompileBuildsItsOwnSlices) {
  // Two compiles in one process, each with its configuration: the second, on fresh tensors, never
  // meets a slice of the first, even though the first compile's tensors are gone.
  std::unique_ptr<MarchConfig> first = MakeMarchConfig(kMarchV31);
  std::weak_ptr<Tensor> first_weight;
  std::weak_ptr<Tensor> first_slice;
  {
    SramModel model(*first);
    Conv3dCase c(AsV31(*first), model, {});
    c.Write(16, 16);
    const InstList insts = c.Lower();
    first_weight = c.weight;
    first_slice = insts.at(0)->inputs[1];
  }
  // The cache holds its key: no later tensor can take the first weight's address.
  EXPECT_FALSE(first_weight.expired());
  EXPECT_FALSE(first_slice.expired());

  std::unique_ptr<MarchConfig> second = MakeMarchConfig(kMarchV31);
  SramModel model(*second);
  // Placed elsewhere than the first compile's tensors.
  auto other = testing::MakeSramTensor("other", {1, 2, 16, 64}, 191);
  model.Place(*other);
  Conv3dCase c(AsV31(*second), model, {});
  c.Write(16, 16);
  const InstList insts = c.Lower();
  const std::shared_ptr<Tensor>& weight = insts.at(0)->inputs[1];
  EXPECT_NE(weight, first_slice.lock());
  EXPECT_EQ(weight->sram_range, c.weight->sram_range);
  EXPECT_EQ(weight->sram_position, c.weight->GetSramPositionOfCoordEx(AsV31(*second), {0, 0, 0, 16}, true));
  EXPECT_EQ(AsV31(*second).conv3d_weight_slices.count(c.weight), 1u);
  EXPECT_EQ(AsV31(*second).conv3d_weight_slices.size(), 1u);
  EXPECT_EQ(AsV31(*first).conv3d_weight_slices.size(), 1u);

  first.reset();
  EXPECT_TRUE(first_weight.expired());
  EXPECT_TRUE(first_slice.expired());
}

TEST(V31TransformConv3dTest, RigidBiasIsReadInWholeBlocks) {
  const auto config = MakeMarchConfig(kMarchV31);
  const V31Config& v31 = AsV31(*config);
  SramModel model(v31);
  // 12 output channels: the bias slice takes 16 entries, a whole number of its 8-entry blocks.
  Conv3dCase c(v31, model, {12, 16, false});
  c.bias->SetShift(2);
  c.bias->attributes->stage_flags[kIsRigid] = true;
  c.Write(16, 12);
  const InstList insts = c.Lower();
  ASSERT_EQ(insts.size(), 1u);
  const Tensor& bias = *insts[0]->inputs[2];
  EXPECT_EQ(bias.GetRealDim(), T4<uint32_t>(16, 1, 1, 1));
  EXPECT_EQ(bias.GetShifts(), std::vector<int8_t>(16, 2));
  // Per-channel shifts have no entries past the bias's 12.
  SramModel other_model(v31);
  Conv3dCase per_channel(v31, other_model, {12, 16, false});
  per_channel.bias->attributes->stage_flags[kIsRigid] = true;
  per_channel.Write(16, 12);
  EXPECT_DEATH(per_channel.Lower(), "internal error: Tensor b's shifts do not cover the bias entries");
  // A rigid bias whose alignment is not whole blocks.
  per_channel.bias->attributes->min_sram_layout_alignment = {4, 1, 1, 1};
  per_channel.bias->attributes->min_loadstore_alignment = {4, 1, 1, 1};
  EXPECT_DEATH(per_channel.Lower(), "internal error: Tensor b's alignment dim is not correct\\.");
}

TEST(V31TransformConv3dTest, BrokenConv3dsAreRefused) {
  const auto config = MakeMarchConfig(kMarchV31);
  const V31Config& v31 = AsV31(*config);
  struct Case {
    const char* name;
    void (*breaks)(Conv3dCase& c);
    const char* message;
  };
  const Case kCases[] = {
      {"two groups", [](Conv3dCase& c) { c.conv->depth_factor_ = 2; },
       "internal error: Transform Conv3d group number should be 1"},
      {"a feature as bias", [](Conv3dCase& c) { c.conv->inputs[2] = c.sumin; }, "internal error: \nPlease contact"},
      {"an output start off the channel alignment", [](Conv3dCase& c) { c.Write(8, 8); },
       "internal error: Invalid conv3d output split size\\."},
      // The output holds 64 channels: from 72 the last depth has nothing to write.
      {"a depth outside the output",
       [](Conv3dCase& c) {
         c.y->attributes->min_sram_layout_alignment.c = 8;
         c.y->attributes->min_loadstore_alignment.c = 8;
         c.Write(72, 8);
       },
       "internal error: c3dInvalid sub roi when transforming conv3d"},
      {"a window the preparation did not pack",
       [](Conv3dCase& c) {
         c.conv->conv3d_map_.erase({8, 24});
       },
       "internal error: Please check conv3d pass"},
      {"an output without dims",
       [](Conv3dCase& c) { c.conv->outputs[0] = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8); },
       "internal error: should SetRealDimVectorAndMapper first"},
      {"an output of four entries",
       [](Conv3dCase& c) {
         auto flat = Tensor::CreateFeature("flat", ELEMENT_TYPE_INT8);
         flat->SetDefaultDimVectorMapper(false);
         flat->SetRealDimVector({1, 4, 16, 64});
         flat->attributes->min_sram_layout_alignment = {1, 2, 16, 16};
         c.conv->outputs[0] = flat;
       },
       "internal error: c3d: Invalid real dim vector size, should be 5"},
  };
  for (const Case& k : kCases) {
    SramModel model(v31);
    Conv3dCase c(v31, model, {16, 16, true});
    c.Write(16, 48);
    k.breaks(c);
    EXPECT_DEATH(c.Lower(), k.message) << k.name;
  }

  // An input view that starts past the aligned channel a window is read from.
  SramModel model(v31);
  Conv3dCase c(v31, model, {});
  c.conv->inputs[0] = c.x->CreateChild(Roi({0, 0, 0, 16}, {1, 4, 16, 16}));
  c.Write(16, 16);
  EXPECT_DEATH(c.Lower(), "internal error: Invalid coord for conv3d");
  // Fewer than three inputs.
  c.conv->inputs.resize(2);
  EXPECT_THROW(c.Lower(), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
