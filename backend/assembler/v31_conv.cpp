// The generators of the two convolution units: one convolution (its tensor words, sub-kernels,
// the lookup-table pass and the warm-up pattern) and a bundle of two convolutions that share one
// input, with their SRAM checks.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backend/assembler/v31_generators.h"
#include "common/layout_helpers.h"
#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/structure_insts.h"
#include "isa/v31/v31_encoder_checks.h"
#include "isa/v31/v31_word_copies.h"
#include "march/conv_perf.h"
#include "march/interface/support_rules.h"
#include "march/sram_spans.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

using isa::conv_selector_t;
using isa::module_selector_t;
using isa::V31Conv;

/// An environment switch: on when set and its first character is '1'. Read on every call.
bool SwitchIsOn(const char* name) {
  // Only the first character counts: "1" and "10" switch it on, "true" and "01" do not.
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
}

// The size of one piece and its position within the whole kernel, both counted in kernel taps.
struct KernelPiece {
  uint32_t h, w, offset_h, offset_w;
};

/// The kernel's pieces, rows of pieces first: the same cut as the weight reorder lays out, so that
/// each sub-kernel word finds its piece's weight rows where the reorder put them.
std::vector<KernelPiece> SplitKernel(uint32_t kernel_h, uint32_t kernel_w) {
  // Sizes and offsets are parallel lists: entry i of each describes the same piece.
  const ConvKernelPieces split = SplitConvKernel(kernel_h, kernel_w);
  std::vector<KernelPiece> pieces;
  for (size_t i = 0; i < split.pieces.size(); ++i) {
    pieces.push_back({split.pieces[i].first, split.pieces[i].second, split.offsets[i].first, split.offsets[i].second});
  }
  return pieces;
}

// Translates the Inst's unit choice into the word's selector, refusing the second unit on a march
// that has only one.
conv_selector_t SelectorOf(const V31Config& config, const ConvInst& conv) {
  if (conv.conv_selector == CONV_A) return conv_selector_t::CONV_A;
  if (conv.conv_selector == CONV_B) {
    if (config.conv_config.module_num < 2) QXDK_INTERNAL_ERROR("CONV_B disabled");
    return conv_selector_t::CONV_B;
  }
  QXDK_INTERNAL_ERROR("invalid conv selector");
}

/// Every field of `conv` set to 0 but its selector.
void ZeroConv(V31Conv& conv) {
  // Used for the lookup-table pass, which needs few fields but must have all of them set to pass
  // FinishAssembly. The caller overwrites the pass and bias fields afterwards, so this has to run
  // before them.
  conv.SetConvFlag0(false);
  conv.SetConvFlag1(false);
  conv.SetConvFlag2(false);
  conv.SetConvFlag3(false);
  conv.SetSuminEnable(false);
  conv.SetFinFullBlockW(false);
  conv.SetFoutFullBlockW(false);
  conv.SetConvFlag7(false);
  conv.SetOutputScaleEnable(false);
  conv.SetConvFlag9(false);
  conv.SetConvFlag10(false);
  conv.SetConvFlag11(false);
  conv.SetConvFlag12(false);
  conv.SetFusaCompEnable(false);
  conv.SetConvPass(0);
  conv.SetSubKernelCount(0);
  conv.SetBiasSliceOffset(0);
  conv.SetBiasSliceIdDiv4(0);
  conv.SetConvReservedA(0);
  conv.SetConvReservedB(0);
}

/// The lookup-table input of a convolution: its last literal or literal-feature input past the
/// feature, weight and bias.
const Tensor* LutInput(const ConvInst& conv) {
  // Without a table the last literal may be the weight or the bias. These sit below index 3, so a
  // bias found at index 2 gives null here.
  const Tensor* table = conv.FindLastKind45Input();
  if (table == nullptr) return nullptr;
  return conv.FindInputIndex(table) >= 3 ? table : nullptr;
}

bool IsFullBlockWidth(const V31Config& config, const Tensor& tensor) {
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  // The width that counts as full depends on the march: 32 on kMarchV31 and 16 on the others.
  return block.w == (config.march == kMarchV31 ? 32u : 16u);
}

}  // namespace

// Computes the tensor words, then the convolution word, then the sub-kernels, and joins them in a
// fixed order. Absent sumin words and unused sub-kernels stay in the list as nulls: it has 14
// entries, two more with a lookup table and one more with the warm-up pattern. assemble_bundle
// relies on this to compare two lists by length and position, and FinishAssembly later drops the
// nulls.
V31BInstList assemble_conv(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* conv_inst = dynamic_cast<const ConvInst*>(&inst);
  QXDK_ASSERT(conv_inst);
  const ConvInst& conv = *conv_inst;
  const conv_selector_t selector = SelectorOf(config, conv);
  const Tensor& fout = *conv.GetOutput(0);
  const Tensor& fin = *conv.GetInput(0);
  // The regions of all tensors, inferred once for the written region.
  const std::vector<Roi> inferred = conv.InferInputRoisBackward({conv.GetOutputWrittenRoi()});
  const T4<uint32_t> zero(0, 0, 0, 0);
  const tinfo out_info = MakeTensorInfo(config, conv, fout, inferred, zero, 4, false);
  const tinfo in_info = MakeTensorInfo(config, conv, fin, inferred, OneBlockTolerance(fin), 4, false);
  if (fin.GetElementType() != ELEMENT_TYPE_INT8 && fin.GetElementType() != ELEMENT_TYPE_INT4) {
    RefuseByRuleAsError(SupportRuleId::kSecondGenerationConvInputType, "Conv ", conv.name,
                        " input data type not supported");
  }
  const Tensor* sumin = conv.GetSuminInput();
  // Both pointers stay null when there is no sumin and are still pushed below, which keeps the
  // list length the same.
  std::shared_ptr<isa::V31TensorRange> sumin_range;
  std::shared_ptr<isa::V31TensorStride> sumin_stride;
  if (sumin != nullptr) {
    const tinfo sumin_info = MakeTensorInfo(config, conv, *sumin, inferred, zero, 2, false);
    sumin_range = MakeTensorRange(sumin_info);
    sumin_stride = MakeTensorStride(sumin_info);
  }

  const Tensor& weight = *conv.GetWeightInput();
  const Tensor& bias = *conv.GetBiasInput();
  const Tensor* table = LutInput(conv);
  const bool stride_2 = conv.stride[0] == 2;
  const uint32_t weight_series = config.GetFeatureLayoutSeries(weight.GetLayout());

  auto word = std::make_shared<V31Conv>();
  word->SetConvSelector(selector);
  // Pass 1 goes with a separate table word of pass 2 sent earlier in the list; a convolution
  // without a table uses 0.
  word->SetConvPass(table != nullptr ? 1 : 0);
  word->SetConvFlag0(conv.conv_type == DEPTHWISE);
  word->SetConvFlag2(stride_2);
  // The stride changes which weight layouts set this flag: series 10 and 13 set it at stride 1 but
  // not at stride 2, while series 8 sets it at both.
  word->SetConvFlag1(stride_2 ? weight_series == 8
                              : (weight_series == 8 || weight_series == 10 || weight_series == 13));
  word->SetConvFlag3(weight_series == 13);
  word->SetSuminEnable(sumin != nullptr);
  word->SetFinFullBlockW(IsFullBlockWidth(config, fin));
  word->SetFoutFullBlockW(IsFullBlockWidth(config, fout));
  word->SetConvFlag7(true);
  word->SetOutputScaleEnable(config.EnableOutputScale(conv));
  word->SetConvFlag9(conv.has_relu);
  word->SetConvFlag10(conv.enable_rounding);
  word->SetConvFlag11(false);
  // Decided in two steps: this block says whether the flag is wanted, and the row count further
  // down can only clear it. On kMarchV3E it stays false.
  bool flag_12 = false;
  if (config.march != kMarchV3E) {
    const Tensor& w_root = *weight.GetParentOrSelf();
    const T4<uint32_t> padded =
        (w_root.GetRealDim() + w_root.extra_alignment).AlignCeil(GetLayoutBlockShape(weight.GetLayout()));
    // The limit of 512 applies to the aligned weight of a fully connected output: 32 x 1 x 1 x 16
    // just fits, 64 x 1 x 1 x 16 does not. Widening the first factor makes the whole product
    // 64-bit, so large weights cannot wrap below the limit.
    flag_12 = !fout.attributes->is_fc_output || uint64_t{padded.n} * padded.h * padded.w * padded.c <= 512;
  }
  word->SetFusaCompEnable(SwitchIsOn("FUSA_COMP_EN"));
  const tinfo bias_info = MakeTensorInfo(config, conv, bias, inferred, zero, 4, false);
  // The word holds the slice in units of four: slice 12 is stored as 3.
  word->SetBiasSliceIdDiv4(DivExactly<uint32_t>(bias_info.start_slice, 4));
  word->SetBiasSliceOffset(bias_info.slice_offset);
  word->SetConvReservedA(0);
  word->SetConvReservedB(0);

  const std::vector<KernelPiece> pieces = SplitKernel(conv.kernel[0], conv.kernel[1]);
  // Stored as the count minus one, so an unsplit kernel gives 0. The split must yield at least one
  // piece, or the unsigned subtraction would wrap.
  word->SetSubKernelCount(static_cast<uint32_t>(pieces.size() - 1));
  // With the big-kernel flag the unit holds the kernel's weight rows itself, at most
  // kBigKernelWeightRows of them: a 3 x 3 kernel over 256 channels in 32N x 4C blocks takes 576, so
  // such a kernel runs with the flag clear.
  const auto in_size = MakeTensorSize(in_info);
  if (flag_12) {
    std::vector<uint32_t> taps;
    for (const KernelPiece& piece : pieces) taps.push_back(piece.h * piece.w);
    const T4<uint32_t> weight_block = GetLayoutBlockShape(weight.GetLayout());
    const uint32_t per_byte = fin.GetElementType() == ELEMENT_TYPE_INT4 ? 2 : 1;
    // The size word holds the channel count minus one, hence the + 1. With 16-channel blocks, 60
    // channels are stored as 59 and round up to 64 here.
    const uint32_t fin_channels = AlignCeil<uint32_t>(in_size->GetSizeC() + 1, GetLayoutBlockShape(fin.GetLayout()).c);
    // INT4 packs two channels into a byte, so 64 channels count as 32. A depthwise kernel does not
    // span the input channels and counts as 1.
    const uint32_t groups = conv.conv_type == DEPTHWISE ? 1 : AlignCeil<uint32_t>(fin_channels, per_byte) / per_byte;
    flag_12 = isa::CountBigKernelWeightRows(taps, weight_block.w, weight_block.c, groups) <= isa::kBigKernelWeightRows;
  }
  word->SetConvFlag12(flag_12);

  // Sub-kernels: the weight rows of the pieces follow each other, a piece that would start at or
  // beyond the slice height moving on to the next slice group.
  const tinfo weight_info = MakeTensorInfo(config, conv, weight, inferred, zero, 4, false);
  // The sub-kernel loop below finds each piece by adding up row counts, which holds only if the
  // weight's kernel rows are adjacent in SRAM.
  if (weight_info.sram_strides.h > 1) QXDK_INTERNAL_ERROR("weight H should be in the innermost loop");
  const T4<uint32_t> weight_block = GetLayoutBlockShape(weight.GetLayout());
  // The slice step in groups of four, rounded up: steps of 5 to 8 slices all give 2.
  const uint32_t advance = (weight_info.slice_step + 3) / 4;
  const T4<int32_t> in_start = in_info.StartOffset();
  // The padding before the region read: a tile below the top of the map reads its first rows
  // from the input itself, as one right of the left edge does its first columns.
  const T4<int32_t> cut = conv.GetInputRoiOffset(conv.GetInput(0));
  const int32_t pad_top = cut.h;
  const int32_t pad_left = cut.w;
  // Slots that no piece fills stay null and are pushed as such.
  std::shared_ptr<isa::V31ConvSubKernel> sub_kernels[4];
  uint32_t counter = 0;
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    const KernelPiece& piece = pieces[i];
    auto sub = std::make_shared<isa::V31ConvSubKernel>();
    sub->SetSubKernelIndex(static_cast<uint32_t>(i));
    sub->SetConvSelector(selector);
    sub->SetKernelHMinus1(piece.h - 1);
    sub->SetKernelWMinus1(piece.w - 1);
    // The sum is formed in signed arithmetic because padding can exceed the start offset. The + 2
    // keeps results down to -2 non-negative: offset 0, start 0 and padding 1 give 1. Anything
    // lower would wrap to a huge value in the unsigned conversion.
    sub->SetOffsetH(static_cast<uint32_t>(int32_t(piece.offset_h) + in_start.h - pad_top + 2));
    sub->SetOffsetW(static_cast<uint32_t>(int32_t(piece.offset_w) + in_start.w - pad_left + 2));
    sub->SetWeightStrideC(weight_info.sram_strides.c);
    sub->SetWeightStrideN(weight_info.sram_strides.n);
    // The running count is relative to the weight's start, so its own row offset within the slice
    // is added first.
    uint32_t row = counter + weight_info.slice_offset;
    uint32_t slice_div4 = weight_info.start_slice / 4;
    // One subtraction suffices only while the row stays below twice the slice height. With a
    // height of 512, row 517 becomes row 5 of the next group, while a piece starting at 508 stays
    // where it is even if it runs past the end.
    if (row >= config.slice_height) {
      row -= config.slice_height;
      slice_div4 += advance;
    }
    sub->SetWeightSliceIdDiv4(slice_div4);
    sub->SetWeightSliceOffset(row);
    // Each piece takes whole rows: nine taps in blocks two wide round up to ten and take five
    // rows, so the next piece starts five rows later.
    counter += AlignCeil<uint32_t>(piece.h * piece.w, weight_block.w) / weight_block.w;
    sub_kernels[i] = sub;
  }

  V31BInstList list = {MakeRepeat(out_info, registers)};
  if (table != nullptr) {
    if (table->GetElementType() != ELEMENT_TYPE_INT16) QXDK_INTERNAL_ERROR();
    const auto attr = std::dynamic_pointer_cast<const lut::LutAttrV31ConvLut>(config.DecodeLutTable(*table, 3));
    // The boundary order is tested only when the table decodes to this attribute type; for another
    // type the cast gives null and the test is skipped.
    if (attr != nullptr && attr->boundary_left > attr->boundary_right) QXDK_INTERNAL_ERROR("bad left right");
    const tinfo table_info = MakeTensorInfo(config, conv, *table, inferred, zero, 4, false);
    // The word stores the slice divided by four, so a remainder would be lost and the unit would
    // read the table from the wrong slice.
    if (table_info.start_slice % 4 != 0) QXDK_INTERNAL_ERROR();
    auto lut_pass = std::make_shared<V31Conv>();
    lut_pass->SetConvSelector(selector);
    ZeroConv(*lut_pass);
    // Pass 2 reuses the bias address fields for the table's location; the real bias address is in
    // the main word.
    lut_pass->SetConvPass(2);
    lut_pass->SetBiasSliceIdDiv4(table_info.start_slice / 4);
    lut_pass->SetBiasSliceOffset(table_info.slice_offset);
    list.push_back(lut_pass);
    // The check makes the main convolution wait until the table pass is done. It also makes
    // FinishAssembly set `go` on the table word just before it, so that pass starts on its own.
    list.push_back(
        MakeWaitCheck(selector == conv_selector_t::CONV_A ? module_selector_t::CONV_A : module_selector_t::CONV_B));
  }
  if (SwitchIsOn("QXDK_V31_WARM_EN")) {
    auto pattern = std::make_shared<isa::V31ConvTestPattern>();
    const conv_selector_t v = word->GetConvSelector();
    QXDK_ASSERT(v != conv_selector_t::INVALID);
    pattern->SetConvSelector(v);
    pattern->SetPatternValueA(0);
    pattern->SetPatternValueB(4);
    pattern->SetPatternFlagA(true);
    pattern->SetPatternFlagB(true);
    // Mode 0 is for a convolution that is not depthwise; a depthwise one uses 1 at stride 1 and 2
    // at stride 2.
    pattern->SetPatternMode(word->GetConvFlag0() ? (word->GetConvFlag2() ? 2 : 1) : 0);
    pattern->SetPatternFlagC(false);
    pattern->SetPatternEnum(isa::pattern_enum_t::PATTERN_0);
    pattern->SetPatternCount(0);
    list.push_back(pattern);
  }
  // The output words come first among the tensor words, and assemble_bundle verifies that the
  // output size sits at the same index in both lists.
  list.push_back(MakeTensorRange(out_info));
  list.push_back(MakeTensorSize(out_info));
  list.push_back(MakeTensorStride(out_info));
  list.push_back(MakeTensorRange(in_info));
  list.push_back(in_size);
  list.push_back(MakeTensorStride(in_info));
  list.push_back(sumin_range);
  list.push_back(sumin_stride);
  for (const auto& sub : sub_kernels) list.push_back(sub);
  // The convolution word goes last because FinishAssembly gives `go` to the last word, after all
  // the registers it uses are written.
  list.push_back(word);
  return list;
}

namespace {

/// The first and last slice of each SRAM piece of `tensor` in `inst`.
std::vector<std::pair<uint64_t, uint64_t>> SliceSpans(const V31Config& config, const Inst& inst, const Tensor& tensor) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const SramRange& piece : GetTensorSramRanges(config, inst, tensor)) {
    // Rows are counted from the top of the first slice group, so the offset is included. With
    // slice 8, width 4, height 1024, offset 1000 and size 100, 1100 rows need two groups and the
    // span is 8 to 15, both ends included.
    const uint64_t rows = uint64_t{piece.slice_offset} + piece.size;
    const uint64_t groups = (rows + piece.slice_height - 1) / piece.slice_height;
    spans.emplace_back(piece.slice_id, piece.slice_id + uint64_t{piece.slice_width} * groups - 1);
  }
  return spans;
}

/// The word of `list` with operation code `code` for tensor `tensor`, by the tensor selector the
/// operation code carries; null when absent.
template <typename W>
std::shared_ptr<W> FindTensorWord(const V31BInstList& list, uint32_t code) {
  // The search returns the list's size when nothing matches. A word of another type also gives
  // null through the cast, so callers must test the result.
  const size_t i = isa::FindLastByGroupCode(list, code);
  return i == list.size() ? nullptr : std::dynamic_pointer_cast<W>(list[i]);
}

}  // namespace

// Assembles both convolutions in full, then merges them: strides and, in mode 0, the input size
// are made to agree, SRAM placement is compared, and the two output size words become one
// addressed to both units. The nulls from assemble_conv stay in the merged list for FinishAssembly
// to drop.
V31BInstList assemble_bundle(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers) {
  const auto* bundle_inst = dynamic_cast<const BundleInst*>(&inst);
  QXDK_ASSERT(bundle_inst);
  const int32_t type = bundle_inst->bundle_mode_;
  if (type != 0 && type != 1) QXDK_INTERNAL_ERROR("invalid bundle type");
  if (config.conv_config.module_num < 2) QXDK_INTERNAL_ERROR("CONV_B disabled");
  if (bundle_inst->GetInstNumber() != 2) QXDK_INTERNAL_ERROR("invalid bundle inst number.");
  const Inst* first = bundle_inst->inner_insts[0].get();
  const Inst* second = bundle_inst->inner_insts[1].get();
  if (first == nullptr || second == nullptr) QXDK_INTERNAL_ERROR("invalid input instruction index.");

  V31BInstList a = assemble_conv(config, *first, registers);
  V31BInstList b = assemble_conv(config, *second, registers);
  for (const auto& [list, conv] : {std::pair{&a, first}, std::pair{&b, second}}) {
    // The shift binds before the mask, so this takes the seven bits above the low four of the
    // opcode. Searching from the end finds the main convolution and not an earlier table pass, so
    // name and id land on the word that does the work.
    const size_t i = isa::FindLastByGroupCode(*list, V31Conv::kOpcode >> 4 & 0x7F);
    if (i != list->size()) {
      (*list)[i]->annotation = conv->name;
      (*list)[i]->origin_id = conv->id;
    }
  }
  // Lengths differ when just one convolution has a lookup table, 14 entries against 16. A sumin on
  // one side makes no difference, as its absence is held by nulls.
  if (a.size() != b.size()) QXDK_INTERNAL_ERROR("invalid assembled binsts number.");

  auto share = std::make_shared<isa::V31Conv01ShareMode>();
  share->SetShareMode(static_cast<isa::share_mode_t>(type));

  // Register codes: 4 x tensor + 1 range, + 2 size, + 3 stride.
  isa::CopyTensorStrideRegister(a, b, 3);
  isa::CopyTensorStrideRegister(a, b, 11);
  // Code 7 is 4 x 1 + 3, the stride of the input. It is aligned only in mode 0, the mode whose
  // input sizes, ranges and strides are also compared below.
  if (type == 0) isa::CopyTensorStrideRegister(a, b, 7);

  // Mode 1 skips this whole block, including the search for slices used by both convolutions.
  if (type == 0) {
    // Code 6 is 4 x 1 + 2, the input size. The second convolution takes height, width and channels
    // from the first, changed directly in the word already in its list.
    const auto a_size = FindTensorWord<isa::V31TensorSize>(a, 6);
    const auto b_size = FindTensorWord<isa::V31TensorSize>(b, 6);
    if (a_size != nullptr && b_size != nullptr) {
      b_size->SetSizeH(a_size->GetSizeH());
      b_size->SetSizeW(a_size->GetSizeW());
      b_size->SetSizeC(a_size->GetSizeC());
    }
    const auto width = [](const Tensor& t) { return t.sram_range.slice_width; };
    // Widths must agree pairwise because each range comparison below passes the first
    // convolution's width for both sides.
    if (width(*first->GetInput(0)) != width(*second->GetInput(0))) QXDK_INTERNAL_ERROR();
    if (width(*first->GetOutput(0)) != width(*second->GetOutput(0))) QXDK_INTERNAL_ERROR();
    const Tensor* sumin_a = static_cast<const ConvInst&>(*first).GetSuminInput();
    const Tensor* sumin_b = static_cast<const ConvInst&>(*second).GetSuminInput();
    // When only one convolution has a sumin there is no pair to compare, and that tensor goes
    // through the slice conflict search below like any other.
    const bool both_sumins = sumin_a != nullptr && sumin_b != nullptr;
    if (both_sumins && width(*sumin_a) != width(*sumin_b)) QXDK_INTERNAL_ERROR();
    const auto range_check = [&](uint32_t code, uint32_t block_width) {
      const auto x = FindTensorWord<isa::V31TensorRange>(a, code);
      const auto y = FindTensorWord<isa::V31TensorRange>(b, code);
      if (x != nullptr && y != nullptr) isa::CheckSramRangeConflict(config, *x, *y, block_width);
    };
    range_check(5, width(*first->GetInput(0)));
    range_check(1, width(*first->GetOutput(0)));
    if (both_sumins) range_check(9, width(*sumin_a));
    const auto stride_check = [&](uint32_t code) {
      const auto x = FindTensorWord<isa::V31TensorStride>(a, code);
      const auto y = FindTensorWord<isa::V31TensorStride>(b, code);
      if (x != nullptr && y != nullptr) isa::CheckSramStrides(*x, *y);
    };
    stride_check(7);
    stride_check(3);

    // No tensor of one convolution may share a slice with one of the other, but for the shared
    // input, the sumins and the outputs, which the checks above compare.
    std::vector<const Tensor*> tensors_a;
    std::vector<const Tensor*> tensors_b;
    for (uint32_t i = 0; i < first->GetInputOutputNumber(); ++i) tensors_a.push_back(first->GetInputOutput(i));
    for (uint32_t i = 0; i < second->GetInputOutputNumber(); ++i) tensors_b.push_back(second->GetInputOutput(i));
    const Tensor* out_a = first->GetOutput(0);
    const Tensor* out_b = second->GetOutput(0);
    for (const Tensor* ta : tensors_a) {
      for (const Tensor* tb : tensors_b) {
        // Only matching pairs are exempt. The output of one convolution against the input of the
        // other is still searched for a conflict.
        if (ta == first->GetInput(0) && tb == second->GetInput(0)) continue;
        if (both_sumins && ta == sumin_a && tb == sumin_b) continue;
        if (ta == out_a && tb == out_b) continue;
        for (const auto& [s1, e1] : SliceSpans(config, *first, *ta)) {
          for (const auto& [s2, e2] : SliceSpans(config, *second, *tb)) {
            // Both ends are inclusive, so spans 8 to 15 and 15 to 18 conflict while 8 to 15 and 16
            // to 19 do not. Two tensors in one slice conflict even if their rows differ.
            if (s1 <= e2 && s2 <= e1) QXDK_INTERNAL_ERROR("sram conflict between ", ta->name, " and ", tb->name);
          }
        }
      }
    }
  }

  // Code 2 is 4 x 0 + 2, the output size word of each list.
  const size_t i = isa::FindLastByGroupCode(a, 2);
  const size_t j = isa::FindLastByGroupCode(b, 2);
  const auto a_out = i == a.size() ? nullptr : std::dynamic_pointer_cast<isa::V31TensorSize>(a[i]);
  const auto b_out = j == b.size() ? nullptr : std::dynamic_pointer_cast<isa::V31TensorSize>(b[j]);
  if (i != j || a_out == nullptr || b_out == nullptr || a_out->GetTensorSelector() != isa::tensor_selector_t::OUTPUT ||
      b_out->GetTensorSelector() != isa::tensor_selector_t::OUTPUT) {
    QXDK_INTERNAL_ERROR("assemble_conv output order has changed");
  }
  // This fixes the order inside the bundle: the first convolution must run on CONV_A and the
  // second on CONV_B.
  if (a_out->GetModule() != module_selector_t::CONV_A) QXDK_INTERNAL_ERROR("missing conv a");
  if (b_out->GetModule() != module_selector_t::CONV_B) QXDK_INTERNAL_ERROR("missing conv b");
  // The shared pointers taken above keep both size words alive after their list entries are
  // erased, so the first can be changed and added again at the end.
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(j));
  // One size word now serves both units, and the second convolution's own copy is dropped.
  a_out->SetModule(module_selector_t::CONV_AB);

  V31BInstList list = {share};
  list.insert(list.end(), a.begin(), a.end());
  list.insert(list.end(), b.begin(), b.end());
  // Placed last so that FinishAssembly sets `go` on the word that addresses both units. Its
  // presence also turns off the separate `go` for each unit, which would otherwise start the first
  // before the second's words are in.
  list.push_back(a_out);
  return list;
}

}  // namespace qxdk::v31
