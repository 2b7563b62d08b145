// The reverse converter's dispatch over the instruction kinds with layer IR, and the conversions
// of mode codes that several builders share.
#include "compiler/convert/convert_ir.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "march/interface/support_rules.h"

namespace qxdk {

// A null tensor stays in the result as a null entry, so indexes still match `tensors` and
// BuildMaps files its node under the null key.
std::vector<Tensor*> ConvertIR::Views(const std::vector<std::shared_ptr<Tensor>>& tensors) {
  std::vector<Tensor*> views;
  views.reserve(tensors.size());
  for (const auto& tensor : tensors) views.push_back(tensor.get());
  return views;
}

ConvertIR::TensorList ConvertIR::CollectInputTensors(const Inst& inst) { return inst.inputs; }

ConvertIR::TensorList ConvertIR::CollectOutputTensors(const Inst& inst) { return inst.outputs; }

template <typename InstT, typename Build>
ConvertIR::NodePtr ConvertIR::TryConvert(uint64_t position, const NodePtr& parent, uint32_t type, Build build) {
  Inst* node = source()[position].get();
  // The empty pointer is dropped by Push, so rows of other kinds add nothing to the queue.
  if (static_cast<uint32_t>(node->GetType()) != type) return nullptr;
  auto* inst = dynamic_cast<InstT*>(node);
  // The kind matched but the class did not, so the table row pairs them wrongly.
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  LayerList layers = build(*inst);
  auto state = std::make_shared<Node>();
  // The root costs 0, so a path of three such steps costs 300.
  state->cost = parent->cost + 100;
  state->position = position;
  // `position` is not advanced, so Convert moves on only by skipping covered nodes; without this
  // entry it would meet an already expanded position and drop the state.
  state->covered.insert(node);
  state->parent = parent;
  // An empty list passes here but ends the run in Backtrace if this state is on the winning path.
  state->produced = std::move(layers);
  return state;
}

void ConvertIR::ConvertNode(uint64_t position, const NodePtr& parent, const PushFn& emit) {
  // Every row reaches the emitter, the rows of other kinds with an empty state.
#define QXDK_REVERSE_BUILDER(kind, cls, call) \
  emit(TryConvert<cls>(position, parent, kind, [this](cls& inst) { return call; }));
#include "compiler/convert/reverse_builders.def"
}

qxir::round_mode_t ConvertRoundModeBack(int32_t code) {
  // UNSET is never returned, so ToInstRoundMode gives the same code back whatever the flag: 2
  // becomes CEIL, then 2 again.
  switch (code) {
    case 0:
      return qxir::round_mode_t::FLOOR;
    case 1:
      return qxir::round_mode_t::ROUND;
    case 2:
      return qxir::round_mode_t::CEIL;
    default:
      ReportErrorAndExit("cannot handle qxdk round mode ", code);
  }
}

qxir::symmetry_mode_t ConvertSymmetryModeBack(int32_t code) {
  switch (code) {
    case 0:
      return qxir::symmetry_mode_t::NONE;
    case 1:
      return qxir::symmetry_mode_t::Y_SYMMETRIC;
    case 2:
      return qxir::symmetry_mode_t::ORIGIN_SYMMETRIC;
    default:
      ReportErrorAndExit("cannot handle qxir symmetry mode ", code);
  }
}

void CheckRoiResizePadModeBack(int32_t pad_mode) {
  // No march's compile lowers a constant padding.
  if (pad_mode != 0 && pad_mode != 1) {
    // Negative codes are refused here too.
    RefuseByRuleAsError(SupportRuleId::kRoiResizeConstantPadding, "roi resize only support pad mode ZERO/BOUNDARY");
  }
}

}  // namespace qxdk
