// The second generation's initialisation instructions: the SRAM filled with a byte pattern, then
// each compute unit run once on fixed, self-contained data held in SRAM (a depthwise and a normal
// convolution on every convolution module, a lookup table, a pooling and a correlation).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

// A fixed SRAM place: the first slice of its range and position, and the group width.
struct Place {
  uint32_t slice;
  uint32_t width;
};

// Layout, dims and SRAM place of a tensor made here; it is always a fresh root.
void Settle(Tensor& t, uint32_t layout, const std::vector<uint32_t>& dims, uint32_t slice_height, Place place) {
  // The mapper has to exist before the dims vector is set, because it spreads that vector over n,
  // h, w and c; one the tensor already has is kept.
  if (t.attributes->real_dim_mapper.empty()) t.SetDefaultDimVectorMapper(false);
  t.SetRealDimVector(dims);
  TensorAttributes& a = *t.attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  // Each real dim is rounded up to whole blocks: with a block of 1x2x16x8, dims of 1x12x36x8
  // become 1x12x48x8. The DDR dims are read back from this result, so the two calls must stay in
  // this order.
  t.SetAlignedDim(t.GetRealDim().AlignCeil(block));
  t.SetDdrDim(t.GetAlignedDim());
  t.SetShift(0);
  t.sram_range = SramRange::OneGroup(place.width, slice_height, place.slice);
  t.sram_position = SramPosition(static_cast<int32_t>(place.slice), 0);
}

// The tensor gets dims and a place but no data, and no load is queued for it, so an instruction
// that reads it works on the bytes already in SRAM there.
std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t type, const std::vector<uint32_t>& dims,
                                uint32_t layout, uint32_t slice_height, Place place) {
  std::shared_ptr<Tensor> t = Tensor::CreateFeature(name, type);
  Settle(*t, layout, dims, slice_height, place);
  return t;
}

// Each byte becomes two lower-case digits with its leading zero, so bytes 10 and 255 give 0aff.
// The fixed width keeps two different patterns from sharing a name.
std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// LayoutsOf fills this by position, so the order of the members must match the order of its
// initialisers.
struct Layouts {
  uint32_t feature, lut_table, normal_weight, corr_input, corr_output, corr_start;
};

// kMarchV31 takes the wider form of the feature, table and correlation layouts and the other
// marches the narrower one. The weight layout follows a different test: kMarchV3E takes 16N8C and
// the rest 32N8C.
Layouts LayoutsOf(uint32_t march) {
  const bool doraq = march == kMarchV31;
  return {doraq ? LAYOUT_NCWH_2H16W8C : LAYOUT_NCWH_2H8W8C,
          doraq ? LAYOUT_NCWH_2H16W4C : LAYOUT_NCWH_2H8W4C,
          march == kMarchV3E ? LAYOUT_NCWH_16N8C : LAYOUT_NCWH_32N8C,
          doraq ? LAYOUT_NHCW_256W : LAYOUT_NHCW_128W,
          doraq ? LAYOUT_NHCW_128W : LAYOUT_NHCW_64W,
          doraq ? LAYOUT_NHCW_64W : LAYOUT_NHCW_32W};
}

// A convolution still marked CONV_ALL accepts either module, and naming the module it already has
// changes nothing; moving it from one module to another is an internal error.
void SetModule(ConvInst& conv, conv_selector_t module) {
  if (conv.conv_selector != CONV_ALL && conv.conv_selector != module) QXDK_INTERNAL_ERROR();
  conv.conv_selector = module;
}

}  // namespace

// One literal block of l bytes is loaded at slice 0, then one SliceFillInst per group of q slices
// spreads it over that group. The load is queued first because each copy reads its block.
// init_values must not be empty, since its size is used as a divisor.
void V31Config::AppendSramInitInsts(std::vector<std::shared_ptr<Inst>>* result, int32_t mode, const std::string& name,
                                    const std::vector<uint8_t>& init_values) const {
  if (mode != 1) QXDK_INTERNAL_ERROR();
  const bool doraq = march == kMarchV31;
  const uint32_t q = doraq ? 32 : 16;
  const uint32_t layout = doraq ? LAYOUT_NCWH_2H16W8C : LAYOUT_NCWH_2H8W8C;
  const T4<uint32_t> b = doraq ? T4<uint32_t>(1, 2, 16, 8) : T4<uint32_t>(1, 2, 8, 8);
  const uint32_t l = b.n * b.h * b.w * b.c;
  const uint32_t sh = slice_height;

  std::shared_ptr<Tensor> block = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT8);
  block->SetDefaultDimVectorMapper(false);
  block->SetRealDimVector({b.n, b.h, b.w, b.c});
  block->attributes->layout = layout;
  block->attributes->stage_flags[kLayoutDetermined] = true;
  block->attributes->min_sram_layout_alignment = b;
  block->SetDdrDim(b);
  block->sram_range = SramRange(q, sh, 0, 0, sh * (slice_num / q));

  const size_t u = init_values.size();
  if (l < u) {
    QXDK_WARN("Currently only supports maximum sram init_unit=", l, " but given init_unit=", u,
              " Extra init values will be discarded");
  }
  std::vector<int8_t> data(l);
  // The pattern repeats and is cut at the end of the block. With l = 256 and three bytes, index
  // 255 takes byte 0, and the next repeat of the block starts with byte 0 again, so the pattern
  // runs on unbroken only if its length divides l.
  for (size_t i = 0; i < l; ++i) data[i] = static_cast<int8_t>(init_values[i % u]);
  block->SetData(std::move(data));
  block->sram_position = SramPosition(0, 0);
  block->attributes->storage_kind = 6;
  block->SetTensorType(kTensorLiteralFeature);
  block->SetShift(0);

  std::shared_ptr<LoadInst> load = MakeLoadInst("load_" + block->name, block);
  load->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), b));
  result->push_back(load);

  const T4<uint32_t> d{b.n, sh * b.h, b.w, b.c};
  // Groups start at slices 0, q, 2q and so on. The first covers the place of the block itself,
  // which receives the bytes it already held and so stays valid for the later copies.
  for (uint32_t k = 0; k < slice_num; k += q) {
    std::shared_ptr<Tensor> target = Tensor::CreateDefaultFeature(name + "_to_slice" + std::to_string(k));
    target->SetDefaultDimVectorMapper(false);
    target->SetRealDimVector({d.n, d.h, d.w, d.c});
    target->attributes->layout = layout;
    target->attributes->stage_flags[kLayoutDetermined] = true;
    target->attributes->min_sram_layout_alignment = d;
    target->SetDdrDim(d);
    target->attributes->storage_kind = 4;
    target->sram_position = SramPosition(static_cast<int32_t>(k), 0);
    target->sram_range = SramRange(q, sh, k, 0, sh);
    // The target must fill its group exactly: sh * 256 bytes against sh * slice_word * 32 on
    // kMarchV31, sh * 128 against sh * slice_word * 16 elsewhere. Both hold for a slice_word of 8.
    if (static_cast<uint64_t>(d.n) * d.h * d.w * d.c != static_cast<uint64_t>(sh) * slice_word * q) {
      QXDK_INTERNAL_ERROR();
    }
    auto copy = std::make_shared<SliceFillInst>(
        "copy_" + block->name + "_to_slice" + std::to_string(k), std::vector<std::shared_ptr<Tensor>>{block},
        std::vector<std::shared_ptr<Tensor>>{target}, T4<int32_t>(0, 0, 0, 0),
        T4<int32_t>::FromUint64(b.n, b.h, b.w, b.c), T4<int32_t>(1, 0, 1, 1), T4<int32_t>(0, 0, 0, 0),
        T4<int32_t>::FromUint64(d.n, d.h, d.w, d.c), T4<int32_t>(1, 1, 1, 1));
    copy->work_mode_ = 6;
    result->push_back(copy);
  }
}

std::vector<std::shared_ptr<Inst>> V31Config::CreateInitInsts(const std::vector<uint8_t>& pattern,
                                                              int32_t /*pe_count*/) const {
  // AppendSramInitInsts takes indices modulo the pattern's size, so an empty pattern has to be
  // stopped here.
  if (pattern.empty()) QXDK_INTERNAL_ERROR();
  // The PE count is not written into these Insts: the accelerator runs them on every PE.
  std::vector<std::shared_ptr<Inst>> result;
  // The fill goes ahead of the compute instructions because their features have no data of their
  // own and read what it leaves in SRAM.
  AppendSramInitInsts(&result, 1, "init_inst_" + HexText(pattern), pattern);

  const uint32_t s = slice_num;
  const uint32_t sh = slice_height;
  const uint32_t w32 = march == kMarchV31 ? 32 : 16;
  const Layouts layouts = LayoutsOf(march);
  const bool two_modules = conv_config.module_num > 1;

  // A 5x5 kernel with stride 1 and no padding shrinks 12x36 to 8x32 (12 - 5 + 1 and 36 - 5 + 1).
  // Eight groups over eight channels leave one input channel per filter, hence the weight dims
  // 8x5x5x1. Places are fractions of slice_num: with 256 slices the weight starts at 32, the bias
  // at 96 and the output at 192.
  const auto depthwise = [&](const std::string& p, conv_selector_t module) {
    auto feature = Feature(p + "_feature", ELEMENT_TYPE_INT8, {1, 12, 36, 8}, layouts.feature, sh, {0, w32});
    auto weight = Tensor::CreateWeight(p + "_weight", ELEMENT_TYPE_INT8);
    Settle(*weight, LAYOUT_NCWH_4G8N, {8, 5, 5, 1}, sh, {s / 8, 4});
    weight->SetData(std::vector<int8_t>(8 * 5 * 5, 0));
    weight->attributes->storage_kind = 6;
    auto bias = Tensor::CreateBias(p + "_bias", ELEMENT_TYPE_INT32);
    Settle(*bias, LAYOUT_NCHW_8N4C, {8, 1, 1, 1}, sh, {3 * s / 8, 32});
    bias->SetData(std::vector<int32_t>(8, 0));
    bias->attributes->storage_kind = 6;
    auto output = Feature(p + "_output", ELEMENT_TYPE_INT8, {1, 8, 32, 8}, layouts.feature, sh, {3 * s / 4, w32});
    auto conv = MakeConvInst(p, feature, weight, bias, nullptr, output, {5, 5}, {0, 0}, {1, 1}, 8);

    auto table = Tensor::CreateLiteral(p + "_lut", ELEMENT_TYPE_INT16);
    // Axis 3 puts the one-element dims vector on c. The same axis in shift_scale_axes gives each
    // entry its own shift, which is why 76 shifts are set.
    table->SetDimVectorMapper({3});
    table->SetRealDimVector({76});
    table->SetData(std::vector<int16_t>(76, 0));
    table->attributes->shift_scale_axes = {3};
    table->SetShifts(std::vector<int8_t>(76, 0));
    table->SetEncoded();
    table->attributes->layout = LAYOUT_NHWC_32C;
    table->attributes->stage_flags[kLayoutDetermined] = true;
    table->sram_position = SramPosition(static_cast<int32_t>(3 * s / 4), 0);
    // The last argument is worked out from the left as (sh * s) / 128, which is 2 * sh with 256
    // slices.
    table->sram_range = SramRange(8, sh, 3 * s / 4, 0, sh * s / 128);
    table->attributes->storage_kind = 6;
    conv->inputs.push_back(table);
    conv->lut_attr = lut::LutAttrV31ConvLut::Create();

    conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), output->GetRealDim()));
    conv->ClearOriginalInst();
    conv->conv_type = DEPTHWISE;
    SetModule(*conv, module);
    EncodeConvQuantiParams(*conv);
    result.push_back(conv);
  };
  // The same window takes 8x20 to 4x16. With one group, each of the 32 filters spans all 160 input
  // channels, so the weight needs 32 * 5 * 5 * 160 = 128000 values. The sumin has the output's
  // dims but its own place.
  const auto normal = [&](const std::string& p, conv_selector_t module) {
    auto feature = Feature(p + "_feature", ELEMENT_TYPE_INT8, {1, 8, 20, 160}, layouts.feature, sh, {0, w32});
    auto weight = Tensor::CreateWeight(p + "_weight", ELEMENT_TYPE_INT8);
    Settle(*weight, layouts.normal_weight, {32, 5, 5, 160}, sh, {s / 8, march == kMarchV3E ? 16u : 32u});
    weight->SetData(std::vector<int8_t>(32 * 5 * 5 * 160, 0));
    auto bias = Tensor::CreateBias(p + "_bias", ELEMENT_TYPE_INT32);
    Settle(*bias, LAYOUT_NCHW_8N4C, {32, 1, 1, 1}, sh, {3 * s / 8, 16});
    bias->SetData(std::vector<int32_t>(32, 0));
    auto output = Feature(p + "_output", ELEMENT_TYPE_INT8, {1, 4, 16, 32}, layouts.feature, sh, {3 * s / 4, w32});
    auto sumin = Feature(p + "_sumin", ELEMENT_TYPE_INT8, {1, 4, 16, 32}, layouts.feature, sh, {7 * s / 8, w32});
    auto conv = MakeConvInst(p, feature, weight, bias, sumin, output, {5, 5}, {0, 0}, {1, 1}, 1);
    conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), output->GetRealDim()));
    conv->ClearOriginalInst();
    conv->conv_type = NORMAL;
    SetModule(*conv, module);
    EncodeConvQuantiParams(*conv);
    result.push_back(conv);
  };
  depthwise("init_conv_dws1_conva", CONV_A);
  if (two_modules) depthwise("init_conv_dws1_convb", CONV_B);
  normal("init_conv_nms1_conva", CONV_A);
  if (two_modules) normal("init_conv_nms1_convb", CONV_B);

  {
    auto feature = Feature("init_lut_feature", ELEMENT_TYPE_INT8, {1, 2, 16, 8}, layouts.feature, sh, {0, w32});
    auto output = Feature("init_lut_output", ELEMENT_TYPE_INT8, {1, 2, 16, 8}, layouts.feature, sh, {3 * s / 4, w32});
    // A zero int8 table of its own: built from the Inst's all-zero piecewise parameters the
    // attribute would fail its shift checks, and the unit only has to run once.
    auto lut = std::make_shared<LutInst>("init_lut", feature, output, lut::LutAttrV31ForInt8::Create());
    // This has to run before the table is placed, because the table is picked up as the last input
    // straight afterwards.
    InitLut(*lut);
    Tensor& table = *lut->inputs.back();
    if (!table.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    TensorAttributes& a = *table.attributes;
    a.layout = layouts.lut_table;
    a.stage_flags[kLayoutDetermined] = true;
    const T4<uint32_t> block = GetLayoutBlockShape(layouts.lut_table);
    a.min_sram_layout_alignment = block;
    a.min_loadstore_alignment = block;
    table.SetAlignedDim(table.GetRealDim().AlignCeil(block));
    table.SetDdrDim(table.GetAlignedDim());
    table.sram_range = SramRange::OneGroup(w32, sh, s / 2);
    table.sram_position = SramPosition(static_cast<int32_t>(s / 2), 0);
    a.storage_kind = 6;
    result.push_back(lut);
  }
  {
    // A 2x2 window with stride 2 and no padding halves both extents, 4x32 to 2x16.
    auto feature = Feature("init_pool_feature", ELEMENT_TYPE_INT8, {1, 4, 32, 8}, layouts.feature, sh, {0, w32});
    auto output = Feature("init_pool_output", ELEMENT_TYPE_INT8, {1, 2, 16, 8}, layouts.feature, sh, {3 * s / 4, w32});
    result.push_back(std::make_shared<PoolingInst>("init_pool", feature, output, HwPair<uint32_t>{2, 2},
                                                   HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0));
  }
  {
    // f1 exceeds f0 by max_displacement on each side: 3 + 2 = 5 rows and 256 + 2 = 258 columns.
    // Displacements of -1, 0 and 1 in two directions give 3 * 3 = 9 output channels. The places
    // are fixed slice numbers, not fractions of slice_num, so slices up to 128 + w32 - 1 must
    // exist.
    auto f0 = Feature("init_corr_f0", ELEMENT_TYPE_INT8, {1, 3, 256, 8}, layouts.corr_input, sh, {0, w32});
    auto f1 = Feature("init_corr_f1", ELEMENT_TYPE_INT8, {1, 5, 258, 8}, layouts.corr_input, sh, {32, w32});
    auto output = Feature("init_corr_output", ELEMENT_TYPE_INT16, {1, 3, 256, 9}, layouts.corr_output, sh, {64, w32});
    auto start = Feature("init_corr_init_val", ELEMENT_TYPE_INT32, {1, 3, 256, 9}, layouts.corr_start, sh, {128, w32});
    // Columns 128 to 255, the second half of the output. The output and the start values are cut
    // by this one region so that they match element for element.
    const Roi half({0, 0, 128, 0}, {1, 3, 128, 9});
    std::shared_ptr<Tensor> output_child = output->CreateChild(half);
    output_child->sram_range = SramRange::OneGroup(w32, sh, 64);
    output_child->sram_position = SramPosition(64, 0);
    std::shared_ptr<Tensor> start_child = start->CreateChild(half);
    start_child->sram_range = SramRange::OneGroup(w32, sh, 128);
    start_child->sram_position = SramPosition(128, 0);
    CorrelationParams params;
    params.kernel_size = 1;
    params.max_displacement = 1;
    params.stride1 = 1;
    params.stride2 = 1;
    params.pad_size = 1;
    params.is_multiply = 0;
    auto corr = MakeCorrelationInst("init_corr", f0, f1, output_child, params);
    corr->SetOutputWrittenRoi(half);
    corr->mode = 2;
    corr->inputs.push_back(start_child);
    corr->flag = 1;
    result.push_back(corr);
  }
  return result;
}

}  // namespace qxdk
