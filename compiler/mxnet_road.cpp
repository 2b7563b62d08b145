// The MXNet import road; built with the MXNet front end.
#include "compiler/mxnet_road.h"

#include "common/report.h"

namespace qxdk {

void ImportMxnetModel(CompilerCommandLine&, std::vector<std::shared_ptr<Inst>>&,
                      std::vector<std::shared_ptr<qxir::Layer>>&) {
  QXDK_NOT_IMPLEMENTED("ImportMxnetModel");
}

}  // namespace qxdk
