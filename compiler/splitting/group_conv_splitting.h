// Per-group splitting of software-grouped convolutions and the re-cutting of their bundles.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace qxdk {

class BundleInst;
class ConvInst;
class Inst;
class MarchConfig;
struct CodegenState;

/// The stage recorded by SplitGroupConvolutions.
inline constexpr int kGroupConvSplitStage = 27;

/// The common refinement of two lists of consecutive piece sizes; the rest of `a` follows once `b`
/// runs out.
std::vector<int32_t> MergeSplitSizes(const std::vector<int32_t>& a, const std::vector<int32_t>& b);

/// One clone of `conv` per size, each writing the next run of its written output channels and named
/// conv name + "_g" + the run's group; stops at the first run that leaves nothing.
std::vector<std::shared_ptr<ConvInst>> SplitGroupConvByChannels(const ConvInst& conv,
                                                                const std::vector<int32_t>& sizes);

/// Replaces a bundle of two software-grouped convolutions by per-group bundles (and lone pieces)
/// appended to `out`; false, appending nothing, when the bundle stays.
bool SplitGroupConvBundle(const MarchConfig& march, const BundleInst& bundle, std::vector<std::shared_ptr<Inst>>& out);

/// Cuts every lone software-grouped convolution of the device segments at its group boundaries and
/// re-cuts their bundles; records its stage.
void SplitGroupConvolutions(const MarchConfig& march, std::vector<CodegenState>& segments,
                            std::set<int>& finished_stages);

}  // namespace qxdk
