// Equal lookup tables of the second generation's convolutions read as one tensor, so that a layer
// group loads a table once for all of its convolutions instead of once per convolution.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qxdk {

class Inst;
class MarchConfig;

/// On doraq and doraq-k317-03, every convolution whose lookup table (a root with no DDR shared)
/// holds the entries, shifts and attributes of an earlier convolution's table reads that earlier
/// table instead, in list order; other marches and Insts are left alone. The count of
/// convolutions that now read an earlier one's table.
///
/// doraq-e keeps a table per convolution: there a shared table, read by the convolutions of one
/// group or of several, leads the layer-group search to groups that send MobileNet-v2's second
/// block through DDR (597 -> 644 us with tables shared across groups only, 662 us within them).
uint32_t ShareEqualLookupTables(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
