// The bias of a convolution that both convolution units of a second-generation march compute in
// pairs of channel ranges: each unit reads it from its own SRAM place, which two loads of the same
// DDR data fill. Once the layer groups are chosen, one load fills both places.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Inst;

/// For every load of a bias's copy for the second unit whose layer group loads the same region of
/// the bias for the first unit, the first unit's load also fills the second place when it can (a
/// plain bias whose second place lies whole slice groups on, at the same rows), and the second
/// load leaves `insts`; the merged load takes the later of the two places in the list. The count
/// of loads removed. The search's trials keep both loads: priced as one there, they lead it to
/// other groups elsewhere (GoogLeNet on doraq 600 -> 615 us).
uint32_t MergeSecondUnitBiasLoads(std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
