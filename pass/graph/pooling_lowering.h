// The pooling lowering routines beside the pooling callbacks: the average multiplier, the
// one-wide max pooling rewrite, the stencil search over chains of supported poolings and the
// realisation of a chosen chain as instructions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// The cost of a stencil that no search could realise.
inline constexpr int32_t kNoPoolingRealisation = 32767;

/// Internal error: a tensor of a pooling routine without its dim vector and mapper.
[[noreturn]] void FailRealDimNotSetInLoweringPasses();

/// The multiplier that replaces an average pooling's division by the kernel area, at the
/// pooling's output shift, which it may lower to keep the multiplier within 127. Sets `shift` and
/// `multiplier`; returns (2^shift / area, 1 / area) in single precision. A multiplier that would
/// lose bits rejects the model.
std::pair<float, float> ComputeAvgPoolingMultiplier(const std::shared_ptr<Inst>& pooling, int32_t& shift,
                                                    uint32_t& multiplier);

/// A max pooling with a 1xN or Nx1 kernel as a nearest 2x upscaling of `input` along its one-wide
/// axis (after a pad when the window pads) and a pooling named `name` with that axis doubled,
/// writing `output`. Clears and fills `result`, and returns it.
std::vector<std::shared_ptr<Inst>>& DecomposeMaxPooling1xN(std::vector<std::shared_ptr<Inst>>& result,
                                                           const WindowParams& stencil, Tensor* input,
                                                           const std::shared_ptr<Tensor>& output,
                                                           const std::string& name, const MarchConfig& march);

/// The cost of realising `stencil` by the supported `candidate` (upscaling, extra rows and columns,
/// crop, unequal strides and the pooling itself).
int32_t PoolingCandidateCost(const MarchConfig& march, const WindowParams& stencil, const WindowParams& candidate);

/// The cheapest supported candidate of `stencil` with its cost, the first of equal cost winning;
/// (kNoPoolingRealisation, all zero) when the march supports none.
std::pair<int32_t, WindowParams> FindCheapestPoolingCandidate(const MarchConfig& march, const WindowParams& stencil);

/// One axis of a stencil, or of one piece of a split of it.
struct PoolingAxisPiece {
  int64_t in = 0;
  int64_t out = 0;
  int64_t kernel = 0;
  int64_t stride = 0;
  int64_t before = 0;
  int64_t after = 0;
};

/// The chains of `times` pieces (stride from {1, 2}, kernel from {1, 2, 3}, padding before from
/// {0, 1}; only their stride, kernel and padding before set) that see the window of every output
/// of `axis`, in the order of the stage enumeration: strides, then kernels, then paddings. A
/// piece's kernel is at least its stride and its padding before at most half its kernel. Chains
/// of more than two pieces are non-increasing in each of the three. The strides multiply to the
/// axis's, or to any product where the axis has one output.
std::vector<std::vector<PoolingAxisPiece>> PoolingAxisChainShapes(const PoolingAxisPiece& axis, uint32_t times);

/// Searches the cheapest way to run a max pooling window as one supported pooling or as a chain of
/// successive ones. Split counts run as parallel tasks, a bounded number at once in the whole
/// search (the rest run deferred on the thread that waits for them); the result does not depend
/// on how many run at once. The object only reads the march and may be shared by threads.
class PoolingTransformer {
 public:
  /// Deeper splits of a split piece cost kNoPoolingRealisation.
  static constexpr uint32_t kMaxSplitDepth = 4;

  /// Tasks on threads of their own at most: `max_async_tasks`, or as many as the hardware runs
  /// threads when it is negative; 0 keeps the whole search on the calling thread.
  explicit PoolingTransformer(const MarchConfig& march, int32_t max_async_tasks = -1);
  ~PoolingTransformer();
  PoolingTransformer(const PoolingTransformer&) = delete;
  PoolingTransformer& operator=(const PoolingTransformer&) = delete;

  const MarchConfig& march() const { return march_; }

  /// (1, {stencil}) when supported; (cost, {candidate}) for the cheapest supported candidate;
  /// else the cheapest split into successive pieces; (kNoPoolingRealisation, {all zero}) without.
  std::pair<int32_t, std::vector<WindowParams>> Transform(const WindowParams& stencil) const;
  /// The cheapest split into exactly `times` successive pieces; (kNoPoolingRealisation, {}) without.
  std::pair<int32_t, std::vector<WindowParams>> TransformWithTimes(const WindowParams& stencil, uint32_t times) const;

 private:
  struct TaskBudget;
  std::pair<int32_t, std::vector<WindowParams>> TransformAt(const WindowParams& stencil, uint32_t depth) const;
  std::pair<int32_t, std::vector<WindowParams>> TransformWithTimesAt(const WindowParams& stencil, uint32_t times,
                                                                     uint32_t depth) const;

  const MarchConfig& march_;
  std::unique_ptr<TaskBudget> budget_;
};

/// The instructions of `pooling` run as the chain `stencils` (one stencil: one realised pooling;
/// several: successive pieces joined by "middle_output_of_" tensors). Appends to `result`.
std::vector<std::shared_ptr<Inst>>& DecomposePoolingByStencils(std::vector<std::shared_ptr<Inst>>& result,
                                                               const PoolingTransformer& transformer,
                                                               PoolingInst& pooling,
                                                               const std::vector<WindowParams>& stencils,
                                                               const MarchConfig& march);

/// The window `a` of the model run as the supported window `b`: an edge pad or an upscaling resize
/// of `input` before, a stride extraction and a crop after, as needed. Appends the instructions in
/// execution order to `result`.
std::vector<std::shared_ptr<Inst>>& RealizePoolingStencil(std::vector<std::shared_ptr<Inst>>& result,
                                                          const PoolingTransformer& transformer, Tensor* input,
                                                          const std::shared_ptr<Tensor>& output,
                                                          const std::string& name, const MarchConfig& march,
                                                          WindowParams a, WindowParams b);

}  // namespace qxdk::pass
