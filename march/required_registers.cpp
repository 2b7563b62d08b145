// The registers a function call must set before a load of a model input or a store of a model
// output runs: the runtime places those tensors in DDR, so the instructions address them through
// registers it fills.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "march/march_config_common.h"
#include "march/sram_slots.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Both values are set on each requirement, with 0 for an operand that its kind does not use.
RegisterRequirement Requirement(int32_t kind, uint32_t index = 0, uint32_t value = 0) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = index;
  r.values[1] = value;
  return r;
}

// The model input or output index of a transferred tensor, read from the tensor whose data it
// shares when there is one.
uint32_t TransferIndex(const Tensor& tensor) {
  const Tensor* source = &tensor;
  // The index is taken from the sharing tensor but chosen by region, so both tensors must lie in
  // the same region. Region 1 reads the input index, region 2 the output index, and other regions
  // give 0.
  const std::shared_ptr<Tensor> shared = tensor.attributes->shared_data.lock();
  if (shared != nullptr) {
    if (shared->attributes->located_region != tensor.attributes->located_region) {
      QXDK_INTERNAL_ERROR("input/output ddr region is different from the ddr region of its sharing tensor");
    }
    source = shared.get();
  }
  uint32_t index = 0;
  if (source->attributes->located_region == 1) index = static_cast<uint32_t>(source->attributes->input_index);
  if (source->attributes->located_region == 2) index = static_cast<uint32_t>(source->attributes->output_index);
  // This is -1 seen as unsigned, the mark of an index that was not set.
  if (index == 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("uninitialized input/output index");
  return index;
}

const T4<uint32_t>& RealDims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  return tensor.GetRealDim();
}

bool IsKnownMarch(uint32_t march) {
  return march == kMarchQ7 || march == kMarchQ7A || march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
}

// The layout a model input is stored in when it keeps its own (reduced) alignment in DDR.
uint32_t NativeLoadLayout(uint32_t march, uint32_t element_bytes) {
  // The first row is for kMarchV31, the second for the other marches, indexed by element bytes
  // less one. Two-byte elements give entry 1 (2H32W2C) on kMarchV31 and entry 5 (2H16W2C)
  // elsewhere. Three bytes have no layout and give LAYOUT_NUM, as do sizes above four.
  static constexpr uint32_t kTable[8] = {
      LAYOUT_NHWC_2H32W4C, LAYOUT_NHWC_2H32W2C, LAYOUT_NUM, LAYOUT_NHWC_2H32W1C,
      LAYOUT_NHWC_2H16W4C, LAYOUT_NHWC_2H16W2C, LAYOUT_NUM, LAYOUT_NHWC_2H16W1C,
  };
  if (element_bytes == 0) QXDK_INTERNAL_ERROR("invalid element size (0)");
  if (element_bytes > 4) return LAYOUT_NUM;
  return kTable[element_bytes - 1 + (march == kMarchV31 ? 0 : 4)];
}

}  // namespace

std::set<RegisterRequirement> MarchConfigCommon::GetRequiredRegisters(const Inst& inst) const {
  std::set<RegisterRequirement> result;
  const int32_t type = inst.GetType();
  if (type != LOAD && type != STORE) return result;
  // The DDR side of a transfer is described by the tensor on its other end: what a load writes, or
  // what a store reads.
  const Tensor& tensor = type == LOAD ? *inst.GetOutput() : *inst.GetInput();
  const uint32_t index = TransferIndex(tensor);
  if (type == STORE) {
    result.insert(Requirement(DdrRegionKind(*inst.GetInput(0)), index));
    return result;
  }
  const TensorAttributes& a = *tensor.attributes;
  const Roi written = inst.GetOutputWrittenRoi();
  switch (a.input_source) {
    // Resizer input is checked for one batch element and 1 or 3 channels, then returns an empty
    // set, as it needs no register.
    case kInputFromResizer: {
      if (!tensor.IsModelInput()) {
        QXDK_INTERNAL_ERROR("tensor ", tensor.name, " input source is resizer, but feature is not set as model input");
      }
      const uint32_t channels = RealDims(tensor).c;
      if (written.size.n != 1 || (channels != 1 && channels != 3)) {
        QXDK_INTERNAL_ERROR("tensor ", tensor.name, " input source is resizer, but feature real dim is invalid");
      }
      return result;
    }
    case kInputFromPyramid: {
      // In region 6 the requirement carries no index. The extra registers hold line widths: an odd
      // channel count adds the aligned width, two or more channels add half of it. Three channels
      // at width 64 thus give 64 and 32.
      if (a.located_region == 6) {
        result.insert(Requirement(6));
        const uint32_t channels = RealDims(tensor).c;
        if (pyramid_extra_registers) {
          const uint32_t w = tensor.GetParentOrSelf()->GetAlignedDim().w;
          if (channels % 2 == 1) result.insert(Requirement(12, w));
          if (channels >= 2) result.insert(Requirement(12, w / 2));
        }
        return result;
      }
      if (!tensor.IsModelInput()) QXDK_INTERNAL_ERROR("input source is pyramid, but feature is not set as model input");
      const uint32_t channels = RealDims(tensor).c;
      if (channels != 1 && channels != 3) {
        QXDK_INTERNAL_ERROR("tensor ", tensor.name, " input source is pyramid, but feature channel number is invalid (",
                            channels, ")");
      }
      // The written batch size must be from 1 to b, so that it fits one block. The loops below
      // still cover all b elements: with b at 2, a single element written at 4 requires addresses
      // for 4 and 5.
      const uint32_t b = tensor.GetAlignmentDim().n;
      if (AlignCeil<uint32_t>(written.size.n, b) != b) {
        QXDK_INTERNAL_ERROR("input source is pyramid, but written ROI size N larger than sram block dim");
      }
      const uint32_t c0 = static_cast<uint32_t>(written.coord.n);
      // One per-line address per batch element of the block, luma and chroma planes apart.
      if (channels % 2 == 1) {
        for (uint32_t i = 0; i < b; ++i) result.insert(Requirement(8, index, c0 + i));
        if (pyramid_extra_registers) result.insert(Requirement(10, index));
      }
      if (channels >= 2) {
        for (uint32_t i = 0; i < b; ++i) result.insert(Requirement(9, index, c0 + i));
        if (pyramid_extra_registers) result.insert(Requirement(11, index));
      }
      return result;
    }
    case kInputFromDdr:
      break;
    default:
      QXDK_UNREACHABLE("");
  }
  const int32_t kind = DdrRegionKind(tensor);
  // Outside the model inputs of known marches, one base register serves the whole tensor, with no
  // batch element in its value.
  if (!tensor.IsModelInput() || !IsKnownMarch(march)) {
    result.insert(Requirement(kind, index));
    return result;
  }
  // The batch coordinate goes into the requirement below, so a load may cover only one element.
  if (written.size.n != 1) {
    QXDK_INTERNAL_ERROR("load model input tensor ", tensor.name, " written roi N is not 1 (", written.size.n,
                        "), can not use a separate register.");
  }
  // Set once a line width register is required; the load then gets a base register for its own
  // batch element, whatever the tensor's rank.
  bool added = false;
  if (IsV31Family() && (a.reduced_alignment_set || a.alternate_reduced_alignment)) {
    const uint32_t bytes = tensor.GetElementBitSize() / 8;
    if (a.reduced_alignment_layout == NativeLoadLayout(march, bytes)) {
      const auto* v31 = dynamic_cast<const V31Config*>(this);
      QXDK_CHECK(v31 != nullptr, "a second-generation march without its configuration class");
      if (v31->GetFeatureLayoutSeries(tensor.GetLayout()) != V31Config::L_2H_32W_4C) {
        QXDK_INTERNAL_ERROR("invalid layout for load native data");
      }
      // The result is dropped; the call is made for its check that the dimension mapper exists
      // before the root's extents are read.
      RealDims(tensor);
      const Tensor& root = *tensor.GetParentOrSelf();
      // The width of one line in bus units, from the real channels but the aligned width. With 3
      // one-byte channels, width 64 and a 16-byte bus, it would be 192 / 16 = 12.
      const uint32_t width = DivExactly<uint32_t>(root.GetRealDim().c * bytes * root.GetAlignedDim().w, bus_width);
      result.insert(Requirement(12, width));
      added = true;
    }
  }
  // Tensors of five or more dimensions share one base register across the batch, unless the line
  // width register was added above.
  if (tensor.GetParentOrSelf()->GetRealDimVector().size() >= 5 && !added) {
    result.insert(Requirement(kind, index));
  } else {
    // Each batch element loaded on its own gets a base register of its own.
    result.insert(Requirement(kind, index, static_cast<uint32_t>(written.coord.n)));
  }
  return result;
}

}  // namespace qxdk
