// Splitting a first-generation load or store into pieces the hardware transfers in one go.
#pragma once

#include <memory>
#include <vector>

namespace qxdk {

class Inst;
class MarchConfig;

/// The instructions that replace the LOAD or STORE `inst`: pyramid rows of even parity, whole
/// access blocks (`by_blocks`), no wrap across the end of the tensor's circular SRAM range
/// (`at_sram_wrap`) and one DDR access pattern each (`by_access_pattern`). Either `inst` itself or
/// clones named "_p" + i, each writing one piece. `verbose` only builds diagnostic text.
std::vector<std::shared_ptr<Inst>> SplitLoadStoreInst(const MarchConfig& march, const std::shared_ptr<Inst>& inst,
                                                      bool by_blocks, bool at_sram_wrap, bool by_access_pattern,
                                                      bool verbose);

}  // namespace qxdk
