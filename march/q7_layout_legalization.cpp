// First-generation layout conversions: the REORDER put between a tensor and the Insts that need
// it in another layout, and the rewriting of REORDERs the hardware cannot perform directly.
#include <string>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/layout_conversion.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The copy leaves with its layout fixed and flagged as determined. InsertLayoutConversion calls
// MakeLayoutCopy directly instead and records the layouts in `layout_map`.
std::shared_ptr<Tensor> LayoutCopyIn(const std::shared_ptr<Tensor>& tensor, uint32_t layout) {
  std::shared_ptr<Tensor> copy = MakeLayoutCopy(tensor);
  copy->attributes->layout = layout;
  copy->attributes->stage_flags[kLayoutDetermined] = true;
  return copy;
}

std::shared_ptr<ReorderInst> ReorderTo(const std::shared_ptr<Tensor>& in, const std::shared_ptr<Tensor>& out,
                                       uint32_t to_layout) {
  return MakeReorderInst("Reorder_" + in->name + "_to_" + LayoutName(to_layout), in, out);
}

// Being noreturn, it keeps the branches of LegalizeReorder that end here from handing back an
// empty list.
[[noreturn]] void FailLegacyTransfer(uint32_t from, uint32_t to) {
  QXDK_UNREACHABLE(
      ("Legacy layout transfer through reorder cannot handle " + LayoutName(from) + " to " + LayoutName(to)).c_str());
}

}  // namespace

// `index` names the Inst being served, and `is_input` tells whether `tensor` is read or written by
// it. The sets hold the layouts possible on each side; one pair is picked, a REORDER is built for
// it, and later Insts are rewired to whichever of `tensor` and its copy suits them.
void Q7Q7AConfig::InsertLayoutConversion(InstList* insts, size_t index, bool is_input,
                                         const std::shared_ptr<Tensor>& tensor, const std::set<uint32_t>& old_layouts,
                                         const std::set<uint32_t>& new_layouts, TensorLayoutMap* layout_map) const {
  if (old_layouts.empty() || new_layouts.empty()) QXDK_INTERNAL_ERROR();
  uint32_t from = LAYOUT_NUM;
  uint32_t to = LAYOUT_NUM;
  // A single candidate on each side leaves no choice, so the pair is taken without looking it up
  // in the table.
  if (old_layouts.size() == 1 && new_layouts.size() == 1) {
    from = *old_layouts.begin();
    to = *new_layouts.begin();
  } else {
    // The first matching row wins, so the order of the table is the order of preference. With old
    // {A, B} and new {C, D}, a row B to C standing before A to D gives from = B, to = C.
    for (const auto& [source, destination] : ConversionPairTable()) {
      if (old_layouts.count(source) != 0 && new_layouts.count(destination) != 0) {
        from = source;
        to = destination;
        break;
      }
    }
    if (from == LAYOUT_NUM) {
      QXDK_NOT_IMPLEMENTED(("unsupported layout conversion, old layouts: (" + FormatLayoutNames(old_layouts) +
                            "), but new layouts: (" + FormatLayoutNames(new_layouts) + ")")
                               .c_str());
    }
  }
  if (old_layouts.count(from) == 0 || new_layouts.count(to) == 0) QXDK_INTERNAL_ERROR();
  (void)LayoutName(from);

  Inst& served = *insts->at(index);
  std::shared_ptr<Tensor> copy = MakeLayoutCopy(tensor);
  std::shared_ptr<Inst> reorder = ReorderTo(tensor, copy, to);
  if (reorder->inputs.size() != 1 || reorder->inputs[0] != tensor || reorder->outputs.at(0) == tensor) {
    QXDK_INTERNAL_ERROR();
  }
  // Tells whether Inst `j` has `tensor` among its candidates and accepts `to` there exactly as
  // `with_to` says. An Inst without an entry for `tensor` yields false either way and is left
  // alone.
  const auto takes = [&](size_t j, bool with_to) {
    if (j == index) QXDK_INTERNAL_ERROR("i start with index+1 but still equal to index");
    const TensorLayoutMap candidates = GetCandidateLayouts(*insts->at(j), 0, {}, *insts);
    const auto entry = candidates.find(tensor.get());
    return entry != candidates.end() && (entry->second.count(to) != 0) == with_to;
  };
  if (!is_input) {
    // The producer writes the copy, which keeps the old layout; the REORDER brings it to `tensor`.
    served.ReplaceOutput(tensor.get(), copy);
    // The REORDER was built as `tensor` to copy; here its ends are swapped.
    reorder->inputs = {copy};
    reorder->outputs = {tensor};
    // Later readers that cannot accept `to` get the copy in the old layout; the others go on
    // reading `tensor`.
    for (size_t j = index + 1; j < insts->size(); ++j) {
      if (takes(j, false)) insts->at(j)->ReplaceInput(tensor.get(), copy);
    }
  } else {
    served.ReplaceInput(tensor.get(), copy);
    // Later readers that accept `to` share this copy, so they need no REORDER of their own.
    for (size_t j = index + 1; j < insts->size(); ++j) {
      if (takes(j, true)) insts->at(j)->ReplaceInput(tensor.get(), copy);
    }
  }
  TakeReferenceAttributes(*this, *reorder, served);
  // The ends are already in their final direction, so input 0 pairs with `from` and output 0 with
  // `to` in both cases.
  if (layout_map != nullptr) {
    (*layout_map)[reorder->inputs[0].get()].insert(from);
    (*layout_map)[reorder->outputs[0].get()].insert(to);
  }
  // Inserting comes last because the loops above index the unchanged list. With index 4, an input
  // REORDER lands at 4 and pushes the served Inst to 5; an output REORDER lands at 5.
  insts->insert(insts->begin() + static_cast<std::ptrdiff_t>(is_input ? index : index + 1), reorder);
}

// Returns the Insts that replace `reorder`, in execution order, without touching any list. The
// steps are not tested with IsLegalReorder here, so one of them may need a call of its own.
InstList Q7Q7AConfig::LegalizeReorder(const std::shared_ptr<Inst>& reorder, uint32_t from, uint32_t to) const {
  if (IsLegalReorder(*reorder)) FailAssertion("!IsLegalReorder(inst)", QXDK_SOURCE_ID, __LINE__);
  if (reorder->inputs.size() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> in = reorder->inputs[0];
  const std::shared_ptr<Tensor> out = reorder->outputs.at(0);
  // Two REORDERs through `middle`, the second one of them `last` (R itself where it is kept).
  const auto through = [&](uint32_t middle) -> InstList {
    auto copy = LayoutCopyIn(in, middle);
    auto first = ReorderTo(in, copy, middle);
    auto second = ReorderTo(copy, out, to);
    return {first, second};
  };
  InstList result;
  if (to == LAYOUT_NHWC_16W2C) {
    if (from != LAYOUT_NHWC_32W2C) QXDK_INTERNAL_ERROR();
    result.push_back(std::make_shared<ChangeViewInst>("ChangeView_" + in->name + "_to_" + "16W2C", in, out, 0));
  } else if (to == LAYOUT_NCHW_32W && from == LAYOUT_NHCW_8W4C_S2D) {
    result = LowerS2dReorderToNchw32w(*this, reorder);
  } else if (to == LAYOUT_NCHW_32W && from == LAYOUT_NHCW_8W4C) {
    // This case must precede the general 8W4C branch, which would fail on NCHW_32W. The original
    // REORDER stays as the second step and only its input changes.
    auto copy = LayoutCopyIn(in, LAYOUT_NHCW_8W4C_S2D);
    result.push_back(ReorderTo(in, copy, LAYOUT_NHCW_8W4C_S2D));
    reorder->inputs = {copy};
    result.push_back(reorder);
  } else if (to == LAYOUT_NHCW_16W32C) {
    auto copy = LayoutCopyIn(in, LAYOUT_NHCW_16W16C);
    result.push_back(ReorderTo(in, copy, LAYOUT_NHCW_16W16C));
    reorder->inputs = {copy};
    result.push_back(reorder);
  } else if (from == LAYOUT_NHCW_8W4C) {
    if (in->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
    if (to == LAYOUT_NHCW_16W16C) {
      const T4<uint32_t>& dims = in->GetRealDim();
      // One shifted by the precision bits is a step of 1.0 in fixed point (256 if there were 8
      // bits). With a zero origin and the full height and width, the resize keeps every pixel in
      // place and changes only the layout.
      const HwPair<int32_t> step{1 << roi_resize_precision_bits, 1 << roi_resize_precision_bits};
      auto resize = std::make_shared<RoiResizeInst>(
          "roiresize_as_reorder", in, MakeLayoutCopy(in), HwPair<int32_t>{0, 0},
          HwPair<int32_t>{static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w)}, step,
          HwPair<int32_t>{static_cast<int32_t>(roi_resize_precision_bits),
                          static_cast<int32_t>(roi_resize_precision_bits)},
          0, *roi_resize_values.begin());
      // The copy passed to the constructor only stood in for the output; the real one takes its
      // place.
      resize->outputs = {out};
      // The layer groups cut the map into regions the resizer reads, so that no tile of a map
      // wider than 4080 columns holds a channel step past the 9 bits of its field: the resize
      // would then take 4 channels at a time, which a 16W16C output cannot be written in.
      in->GetParentOrSelf()->attributes->limit_input_size = true;
      result.push_back(resize);
    } else if (to == LAYOUT_NHCW_16W16C_S2D) {
      result = through(LAYOUT_NHCW_16W16C);
    } else {
      FailLegacyTransfer(from, to);
    }
  } else if (to == LAYOUT_NHCW_8W4C) {
    if (out->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR();
    if (from == LAYOUT_NHCW_16W16C) {
      std::shared_ptr<Inst> conv = MakeReorderByDepthwiseConv(in);
      conv->outputs = {out};
      result.push_back(conv);
    } else if (from == LAYOUT_NHCW_16W16C_S2D) {
      result = through(LAYOUT_NHCW_16W16C);
    } else {
      FailLegacyTransfer(from, to);
    }
  } else {
    // Neither end is 8W4C here, so it becomes the meeting point: 32W2C to 16W16C turns into 32W2C
    // to 8W4C to 16W16C. Each half has 8W4C at one end, so legalizing it cannot come back to this
    // branch.
    result = through(LAYOUT_NHCW_8W4C);
  }
  for (const auto& made : result) TakeReferenceAttributes(*this, *made, *reorder);
  return result;
}

}  // namespace qxdk
