// ComputeSegmentRecords: every function call's estimated run times from the performance
// analyzer, and for the segments whose batch size is set at run time, their N partitions.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/report.h"
#include "compiler/codegen/funccall_steps.h"
#include "compiler/compiler.h"

namespace qxdk {
namespace {

// The instructions needed for batches of at most `threshold`.
BInstList NSubset(const BInstList& binsts, int32_t threshold) {
  BInstList subset;
  for (const auto& binst : binsts) {
    if (binst->dynamic_n_index < 0 || binst->dynamic_n_offset < threshold) subset.push_back(binst);
  }
  return subset;
}

uint64_t SubsetClockMhz(const MarchConfig& march) {
  if (march.march == kMarchQ7) return 800;
  if (march.march == kMarchQ7A) return 1000;
  return march.frequency_mhz;
}

uint32_t Microseconds(uint64_t frequency_mhz, uint64_t cycles) {
  const double hertz = static_cast<double>(frequency_mhz * 1000000);
  return static_cast<uint32_t>(1000000.0 / (hertz / static_cast<double>(cycles)));
}

uint32_t AlignedBytes(size_t count, uint32_t bus) {
  const uint64_t bytes = uint64_t{count} * kInstByteSize;
  const uint64_t aligned = bus == 0 ? bytes : (bytes + bus - 1) / bus * bus;
  QXDK_CHECK(aligned >= bytes && aligned <= UINT32_MAX, "math overflow detected");
  return static_cast<uint32_t>(aligned);
}

void MakeStatic(CodegenState& segment) {
  segment.dynamic_batch = 0;
  segment.dynamic_n_resolved = 0;
  for (FunccallRecord& call : segment.funccalls) call.dynamic_batch = 0;
}

}  // namespace

void ComputeSegmentRecords(Compiler& compiler, const EmissionServices& services) {
  if (compiler.options.detailed_optimizations[kPartitionSegment].enabled == 0) return;
  const MarchConfig& march = *compiler.march_config;
  const uint64_t clock = SubsetClockMhz(march);
  for (CodegenState& segment : compiler.segments) {
    if (segment.IsCpuSegment() || (segment.dynamic_batch != 0 && segment.dynamic_n_resolved == 0)) continue;
    if (segment.funccalls.empty()) {
      segment.dynamic_batch = 0;
      segment.dynamic_n_resolved = 0;
      continue;
    }
    uint32_t dynamic_sum = 0;
    bool dynamic = false;
    for (FunccallRecord& call : segment.funccalls) {
      const PerfCycles whole = services.analyze(call.binsts);
      if (whole.estimated > whole.worst) QXDK_INTERNAL_ERROR("bad perf cycle");
      const uint32_t estimated = Microseconds(march.frequency_mhz, whole.estimated);
      call.info.estimated_time_us = estimated;
      call.info_extend.worst_estimated_time_us = Microseconds(march.frequency_mhz, whole.worst);
      if (call.dynamic_batch == 0) continue;
      const BInstList single = NSubset(call.binsts, 1);
      const uint32_t single_count = static_cast<uint32_t>(single.size());
      std::memcpy(call.info_extend.reserved_12, &single_count, sizeof(single_count));
      const uint64_t single_cycles = services.analyze(single).estimated;
      const uint32_t single_time = static_cast<uint32_t>(single_cycles / clock);
      // The two times are rounded differently: a subset no slower than the whole call may still
      // come out a microsecond above it.
      if (estimated < single_time && single_cycles > whole.estimated) QXDK_INTERNAL_ERROR("bad execution time");
      if (segment.max_dynamic_n == 0) {
        QXDK_INTERNAL_ERROR("segment max dynamic n value mismatch! ", segment.max_dynamic_n, " < ", 1);
      }
      dynamic_sum += estimated - std::min(estimated, single_time);
      dynamic = true;
    }
    if (!dynamic || dynamic_sum == 0) {
      MakeStatic(segment);
      continue;
    }
    const uint32_t threshold = compiler.options.dynamic_segment_threshold_us;
    if (threshold == 0) ReportErrorAndExit("--dev-dynamic-segment-time-threshold must be at least 1");
    const uint32_t max_n = segment.max_dynamic_n;
    const uint32_t parts = std::min(static_cast<uint32_t>((uint64_t{dynamic_sum} + threshold - 1) / threshold), max_n);
    const uint32_t unit = static_cast<uint32_t>((uint64_t{max_n} + parts - 1) / parts);
    segment.dynamic_n_unit = unit;
    if (!segment.args.empty()) QXDK_INTERNAL_ERROR("dynamic tnx segment has extra args?");
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> times;
    for (uint32_t k = 1; k < parts; ++k) {
      const int32_t threshold_n = static_cast<int32_t>(uint64_t{unit} * k);
      uint32_t bytes = 0;
      for (const FunccallRecord& call : segment.funccalls) {
        const BInstList subset = NSubset(call.binsts, threshold_n);
        bytes += AlignedBytes(subset.size(), march.bus_width);
        times.push_back(static_cast<uint32_t>(services.analyze(subset).estimated / clock));
      }
      sizes.push_back(bytes);
    }
    segment.args.push_back(parts - 1);
    segment.args.insert(segment.args.end(), sizes.begin(), sizes.end());
    segment.args.insert(segment.args.end(), times.begin(), times.end());
  }
}

}  // namespace qxdk
