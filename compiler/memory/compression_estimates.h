// Compression estimates: the sparsity and compressed-size ratio of every tensor that might be
// stored compressed in DDR, measured on parameters and propagated to instruction outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace qxdk {

class Inst;
class MarchConfig;

/// The stage recorded by EstimateCompression, and the stage (data layouts applied) it must precede.
inline constexpr int kCompressionEstimatesStage = 15;
inline constexpr int kDataLayoutsAppliedStage = 6;

/// Writes `compression_ratio_low` (the fraction of zero bytes) and `compression_ratio_high` (the
/// compressed size over the plain size) on the parameters read by `insts` and on their outputs,
/// and records its stage in `finished_stages`. With compression mode 0 only the stage is recorded.
/// The parameters are measured on up to `threads` threads; the estimates are the same on any count.
void EstimateCompression(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                         std::set<int>& finished_stages, uint32_t threads = 1);

}  // namespace qxdk
