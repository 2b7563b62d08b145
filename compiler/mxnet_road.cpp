// The MXNet import road; built with the MXNet front end.
#include "compiler/mxnet_road.h"

#include "compiler/mxnet_front_end.h"

namespace qxdk {

void ImportMxnetModel(CompilerCommandLine& options, std::vector<std::shared_ptr<Inst>>& insts,
                      std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  insts = ImportMxnetModel(static_cast<const CompilerCommandLine&>(options));
  layers = ConvertMxnetGraphToLayers(insts);
}

}  // namespace qxdk
