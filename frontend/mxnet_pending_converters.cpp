// The converters whose operator rules are not built yet: each stops with a not-implemented
// report that names it.
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "frontend/mxnet_converters.h"
#include "inst/inst.h"

namespace qxdk {

std::shared_ptr<Inst> ConvertMxnetLut(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetLut");
}

std::shared_ptr<Inst> ConvertMxnetStepwiseFit(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetStepwiseFit");
}

std::shared_ptr<Inst> ConvertMxnetQuantiShuffle(const nlohmann::json&, uint32_t, MxnetTensorTable&) {
  QXDK_NOT_IMPLEMENTED("ConvertMxnetQuantiShuffle");
}

}  // namespace qxdk
