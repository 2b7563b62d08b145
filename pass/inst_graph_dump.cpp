// The graphviz dump of the instruction graph; the pipeline's dump subsystem fills this in.
#include "pass/inst_graph_dump.h"

#include "common/report.h"

namespace qxdk {

void DumpInstGraphToDot(const std::vector<std::shared_ptr<Inst>>&, const std::string&, const MarchConfig&) {
  QXDK_NOT_IMPLEMENTED("DumpInstGraphToDot");
}

}  // namespace qxdk
