// The reference convolution's input check, the split of a large convolution's output region and
// its worker threads.
#include "hwmodel/conv_kernel.h"

#include <algorithm>
#include <thread>

#include "common/report.h"

namespace qxdk::conv_kernel {

// Cuts along a single axis only, so the parts are disjoint and together cover the region exactly;
// the workers rely on this to write one shared output without a lock.
std::vector<Roi> SplitConvRegion(const Roi& region, uint64_t work) {
  if (work <= kConvWorkPerThread) return {region};
  const uint32_t sizes[4] = {region.size.n, region.size.h, region.size.w, region.size.c};
  // When no size exceeds 1, find_if returns the end of the array, so axis becomes 4 and the region
  // stays whole.
  const auto axis = static_cast<uint32_t>(std::find_if(sizes, sizes + 4, [](uint32_t s) { return s > 1; }) - sizes);
  if (axis == 4) return {region};
  const uint64_t size = sizes[axis];
  // Rounds up, so a work of 2^31 + 1 asks for 3 parts, but never for more parts than the axis has
  // elements.
  const uint64_t parts = std::min<uint64_t>(size, (work + kConvWorkPerThread - 1) / kConvWorkPerThread);
  std::vector<Roi> result;
  for (uint64_t i = 0; i < parts; ++i) {
    // Multiplying before dividing spreads the remainder without gaps: size 10 in 3 parts gives
    // 0-3, 3-6 and 6-10, each end being the next begin.
    const uint64_t begin = i * size / parts;
    const uint64_t end = (i + 1) * size / parts;
    if (end == begin) continue;
    Roi part = region;
    part.coord.dim(axis) += static_cast<int32_t>(begin);
    part.size.dim(axis) = static_cast<uint32_t>(end - begin);
    result.push_back(part);
  }
  return result;
}

CalculateConv::~CalculateConv() = default;

void CalculateConv::CheckFinFoutDims() const {
  QXDK_ASSERT(fout_dim <= fout_aligned_dim);
  QXDK_ASSERT(fin_data.size() == fin_aligned_dim.reduceMultiply());
  QXDK_ASSERT(fin_dim <= fin_aligned_dim);
  if (!init_data.empty()) {
    QXDK_ASSERT(init_data.size() == init_aligned_dim.reduceMultiply());
    QXDK_ASSERT(fout_dim <= init_aligned_dim);
  }
  if (has_post_process != 0) {
    // A list longer than the channel count passes too; only its lower bound is checked.
    QXDK_ASSERT((accu_rshift.size() == 1U) || (accu_rshift.size() >= fout_dim.c));
    QXDK_ASSERT((multiplier.size() == 1U) || (multiplier.size() >= fout_dim.c));
    QXDK_ASSERT((out_rshift.size() == 1U) || (out_rshift.size() >= fout_dim.c));
  }
}

namespace {

// A plain record holds no weights: the convolution computes through ConvComputeKernel.
[[noreturn]] void FailWithoutOperands(const std::string& name) {
  QXDK_INTERNAL_ERROR("convolution ", name, " has no weights to compute with");
}

}  // namespace

// Runs on a worker thread with its own copies of the region and the name; only the output vector
// is shared.
template <class T>
void CalculateConv::ComputeWorker(Roi region, std::string name, std::vector<T>* out) {
  ComputeRegion(region, name, out);
}

template <class T>
void CalculateConv::ComputeOutput(const Roi& region, uint64_t work, const std::string& name, std::vector<T>* out) {
  const std::vector<Roi> parts = SplitConvRegion(region, work);
  if (parts.size() <= 1 || work <= kConvWorkPerThread) {
    ComputeRegion(region, name, out);
    return;
  }
  // One thread per part, all alive at once: a work of 2^33 over a region with N = 1 and H = 8
  // starts 8 threads.
  std::vector<std::thread> workers;
  workers.reserve(parts.size());
  for (const Roi& part : parts) workers.emplace_back(&CalculateConv::ComputeWorker<T>, this, part, name, out);
  // The workers hold pointers to this record and to the output, so none may outlive this call.
  for (std::thread& worker : workers) worker.join();
}

// The template bodies are visible only here, so another element type needs its own line here as
// well as a ComputeRegion overload.
template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int8_t>*);
template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int16_t>*);
template void CalculateConv::ComputeOutput(const Roi&, uint64_t, const std::string&, std::vector<int32_t>*);

// The base versions only report the failure; ConvComputeKernel overrides all three with the real
// arithmetic.
void CalculateConv::ComputeRegion(const Roi&, const std::string& name, std::vector<int8_t>*) {
  FailWithoutOperands(name);
}
void CalculateConv::ComputeRegion(const Roi&, const std::string& name, std::vector<int16_t>*) {
  FailWithoutOperands(name);
}
void CalculateConv::ComputeRegion(const Roi&, const std::string& name, std::vector<int32_t>*) {
  FailWithoutOperands(name);
}

}  // namespace qxdk::conv_kernel
