// The code-generation step that cuts the first generation's loads and stores into the pieces one
// transfer performs, with the rules of model inputs and outputs whose DDR copy keeps the native
// layout while SRAM holds them blocked ("transposed" tensors).
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/splitting/load_store_splitting.h"
#include "compiler/splitting/region_splitting.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

constexpr int kLoadStoresGenerated = 1;
constexpr int kLoadStoresSplit = 30;
constexpr int kCompressionDecided = 35;

// A model input or output that stays in the native NHWC layout in DDR; the NCHW native layout (2)
// is laid out by the transfer like any other tensor.
bool IsTransposed(const Tensor& tensor) {
  const TensorAttributes& a = *tensor.attributes;
  return (a.reduced_alignment_set || a.alternate_reduced_alignment) && a.reduced_alignment_layout == LAYOUT_NHWC_NATIVE;
}

struct Switches {
  bool by_blocks;
  bool at_sram_wrap;
  bool by_access_pattern;
};

constexpr const char* kMoreDdrChannels = "allocate more C than aligned C?";

// What the transposed tensor's layout asks for: an empty axis list keeps the Inst whole.
std::vector<int32_t> TransposedSplitAxes(const Inst& inst, const Tensor& tensor) {
  const uint32_t ddr_c = tensor.GetParentOrSelf()->attributes->ddr_dim.c;
  const uint32_t aligned_c = tensor.real_dim.c + tensor.extra_alignment.c;
  const uint32_t type = tensor.GetElementType();
  switch (tensor.GetLayout()) {
    case LAYOUT_NHCW_8W4C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT8);
      QXDK_CHECK(tensor.attributes->ddr_dim.c == 4 && aligned_c == 4);
      return {};
    case LAYOUT_NHCW_16W16C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT8);
      if (DivExactly(ddr_c, 16) == 1) {
        QXDK_CHECK(aligned_c == 16, kMoreDdrChannels);
        return {};
      }
      // A model output of more channels never keeps this layout: the native-layout decision stops first.
      if (inst.GetType() == STORE) QXDK_INTERNAL_ERROR("should not come here because 16-byte stride store has defect");
      return {3, 1, 0};
    case LAYOUT_NCHW_8C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT32);
      if (DivExactly(ddr_c, 8) == 1) {
        QXDK_CHECK(DivExactly(aligned_c, 8) == 1, kMoreDdrChannels);
        return {};
      }
      return {1, 3, 0};
    case LAYOUT_NHWC_32W2C:
    case LAYOUT_NHWC_16W2C:
    case LAYOUT_NHCW_32W:
      QXDK_CHECK(type == ELEMENT_TYPE_INT8);
      QXDK_CHECK(aligned_c == 2);
      return {};
    case LAYOUT_NHWC_4W8C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT16);
      QXDK_CHECK(aligned_c == 8);
      return {};
    case LAYOUT_NHWC_32C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT8);
      return {};
    case LAYOUT_NHCW_16W32C:
      QXDK_CHECK(type == ELEMENT_TYPE_INT8);
      if (DivExactly(ddr_c, 32) == 1) {
        QXDK_CHECK(aligned_c == 32, kMoreDdrChannels);
        return {};
      }
      return {3, 1, 0};
    default:
      QXDK_UNREACHABLE("unrecognized layout of a transposed tensor");
  }
}

// The pieces of a transfer of a transposed model input or output, each handed to the splitter.
void SplitTransposed(const MarchConfig& march, const std::shared_ptr<Inst>& inst, Tensor& tensor, InstList& out) {
  const int32_t kind = tensor.GetTensorType();
  const int32_t region = tensor.attributes->region;
  if ((kind != kTensorFeature && kind != kTensorLiteralFeature) ||
      (region != kFeatureModelInput && region != kFeatureModelOutput)) {
    QXDK_INTERNAL_ERROR("transposed tensor must be model input/output");
  }
  if (static_cast<const LoadStoreInst&>(*inst).fake_compression != 0) {
    QXDK_INTERNAL_ERROR("transposed tensor must not be compressed");
  }
  const Roi written = inst->GetOutputWrittenRoi();
  const T4<uint32_t> block = tensor.CheckAlignmentDim(false);
  QXDK_CHECK(written.AlignOutward(block).coord == written.coord);

  const std::vector<int32_t> axes = TransposedSplitAxes(*inst, tensor);
  InstList pieces;
  Switches switches{true, true, true};
  if (axes.empty()) {
    pieces.push_back(inst);
  } else {
    switches = {false, true, false};
    const std::vector<Roi> rois = SplitRoiAtGrid(written, block, axes, false);
    QXDK_CHECK(!rois.empty());
    if (rois.size() == 1) {
      QXDK_CHECK(rois[0] == written);
      pieces.push_back(inst);
    } else {
      if (tensor.attributes->input_source == kInputFromResizer) {
        QXDK_INTERNAL_ERROR("load_resizer should not be split");
      }
      for (size_t i = 0; i < rois.size(); ++i) {
        std::shared_ptr<Inst> piece = inst->Clone();
        piece->name = inst->name + "_p" + std::to_string(i);
        piece->SetOutputWrittenRoi(rois[i]);
        pieces.push_back(std::move(piece));
      }
    }
  }
  for (const auto& piece : pieces) {
    const InstList split =
        SplitLoadStoreInst(march, piece, switches.by_blocks, switches.at_sram_wrap, switches.by_access_pattern, false);
    out.insert(out.end(), split.begin(), split.end());
  }
}

}  // namespace

void Compiler::DecideLoadStoreCompression() { SplitLoadStores(); }

void Compiler::SplitLoadStores() {
  if (completed_steps.count(kLoadStoresGenerated) == 0) QXDK_INTERNAL_ERROR("load/store must have been generated");
  if (completed_steps.count(kCompressionDecided) != 0) {
    QXDK_INTERNAL_ERROR("should split load/store before determining compression");
  }
  completed_steps.insert(kLoadStoresSplit);
  const MarchConfig& march = *march_config;
  if (march.march != kMarchQ7 && march.march != kMarchQ7A) return;

  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    InstList rebuilt;
    rebuilt.reserve(segment.insts.size());
    for (const auto& inst : segment.insts) {
      const int32_t type = inst->GetType();
      if (type != LOAD && type != STORE) {
        rebuilt.push_back(inst);
        continue;
      }
      Tensor& tensor = type == LOAD ? *inst->OutputAt() : *inst->InputAt(0);
      const int32_t kind = tensor.GetTensorType();
      if (kind != kTensorFeature && kind != kTensorLiteral && kind != kTensorLiteralFeature) {
        rebuilt.push_back(inst);
        continue;
      }
      if (IsTransposed(tensor)) {
        SplitTransposed(march, inst, tensor, rebuilt);
        continue;
      }
      // The resizer and the pyramid feed a model input in their own access pattern.
      const bool by_access_pattern =
          !(tensor.attributes->region == kFeatureModelInput && tensor.attributes->input_source != kInputFromDdr);
      const InstList split = SplitLoadStoreInst(march, inst, true, true, by_access_pattern, false);
      rebuilt.insert(rebuilt.end(), split.begin(), split.end());
    }
    segment.insts = std::move(rebuilt);
  }
}

}  // namespace qxdk
