// The shared operations of the DDR-layer instructions.
#include "inst/ddr_inst.h"

#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Guards the DDR-layer queries: each one first demands view mode, then answers from the
// instruction's own input and output lists.
void DdrInst::RequireDdrLayer() const {
  if (!GetViewMode()) QXDK_INTERNAL_ERROR("Do you want to call ddr layer function?");
}

bool DdrInst::TouchesModelIo(const MarchConfig& march) const {
  RequireDdrLayer();
  if (!march.IsV31Family()) return false;
  auto is_model_io = [](const std::shared_ptr<Tensor>& t) { return t->IsModelInput() || t->IsModelOutput(); };
  for (const auto& t : inputs) {
    if (is_model_io(t)) return true;
  }
  for (const auto& t : outputs) {
    if (is_model_io(t)) return true;
  }
  return false;
}

bool DdrInst::ConfirmDdrLayer() const {
  RequireDdrLayer();
  return true;
}

std::vector<Tensor*> DdrInst::GetSmallTensors() const {
  RequireDdrLayer();
  std::vector<Tensor*> result;
  // Both branches are lvalues of one type, so the list is not copied. The returned pointers own
  // nothing and last only as long as their tensors.
  for (const auto& t : IsJoining() ? inputs : outputs) result.push_back(t.get());
  return result;
}

}  // namespace qxdk
