// The simulator base: construction from the march configuration, the region and instruction-fetch
// checks, the pending setting instructions and the hazard test over outstanding instructions.
#include "hwmodel/simulator.h"

#include <cstdio>
#include <cstdlib>

#include "common/report.h"
#include "common/tqf_base.h"
#include "isa/binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The opcodes of the first generation's feature settings.
constexpr uint32_t kSetFeatureAddrOpcode = 2;
constexpr uint32_t kSetFeatureOpcode = 3;

[[noreturn]] void AbortWithLine(const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<const BInst> TakePendingSetting(std::vector<std::shared_ptr<const BInst>>* pending, uint32_t opcode) {
  std::shared_ptr<const BInst> taken;
  size_t found = 0;
  std::vector<std::shared_ptr<const BInst>> kept;
  for (auto& inst : *pending) {
    if (inst->GetOpcode() == opcode) {
      taken = inst;
      ++found;
    } else {
      kept.push_back(inst);
    }
  }
  *pending = std::move(kept);
  if (found != 1) AbortWithLine("Instruction error detected");
  return taken;
}

void CheckUsageShape(const SramUsageMask& usage, const MarchConfig& config) {
  if (usage.slices.size() != config.pe_num || usage.values.size() != config.pe_num) QXDK_INTERNAL_ERROR("");
  for (const auto& slices : usage.slices) {
    if (slices.size() != config.slice_num) QXDK_INTERNAL_ERROR("");
  }
}

bool SharesSlice(const SramUsageMask& a, const SramUsageMask& b, const MarchConfig& config) {
  CheckUsageShape(a, config);
  CheckUsageShape(b, config);
  for (size_t pe = 0; pe < a.slices.size(); ++pe) {
    for (size_t slice = 0; slice < a.slices[pe].size(); ++slice) {
      if (a.slices[pe][slice] != 0 && b.slices[pe][slice] != 0) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

const MarchConfig& CheckedConfig(const std::unique_ptr<MarchConfig>& config) {
  QXDK_CHECK(config != nullptr, "");
  return *config;
}

}  // namespace

Simulator::Simulator(std::unique_ptr<MarchConfig> march_config, int32_t core_index)
    : march_config_(std::move(march_config)), sram_model(CheckedConfig(march_config_)), core_index(core_index) {
  registers.assign(march_config_->register_num, 0);
}

Simulator::~Simulator() = default;

void Simulator::FillResizerBuffer(const ResizerFillRequest&) {
  QXDK_NOT_IMPLEMENTED((std::string("fill resizer buffer for ") + MarchDisplayName(march_config_->march)).c_str());
}

void Simulator::FillResizerBufferForFunccall(const FunccallRunContext&) {
  QXDK_NOT_IMPLEMENTED((std::string("fill resizer buffer for ") + MarchDisplayName(march_config_->march)).c_str());
}

void Simulator::DumpPmuRecordLog(const std::string&, const uint8_t*, uint32_t) {}

void Simulator::CheckMemoryRegions() const { CheckMemoryRegionList(regions, tnx_memory_size); }

void Simulator::CheckInstAccess(uint32_t address, uint32_t count) const {
  bool has_inst_region = false;
  for (const MemoryRegion& region : regions) has_inst_region |= region.kind == kInstRegion;
  if (!has_inst_region) return;
  // In 64 bits: a fetch running past the top of the address space does not wrap into a region.
  const uint64_t end = uint64_t{address} + uint64_t{8} * count;
  for (const MemoryRegion& region : regions) {
    if ((region.permission & (kRegionRead | kRegionExecute)) == 0) continue;
    if (region.base > address || end > uint64_t{region.base} + region.size) continue;
    if (region.kind == kInstRegion) return;
    break;
  }
  ReportErrorAndExit("Inst access invalid memory region");
}

std::shared_ptr<const BInst> Simulator::TakePendingSetFeature() {
  return TakePendingSetting(&pending_settings, kSetFeatureOpcode);
}

std::shared_ptr<const BInst> Simulator::TakePendingSetFeatureAddr() {
  return TakePendingSetting(&pending_settings, kSetFeatureAddrOpcode);
}

void Simulator::CheckAccessConflicts() const {
  for (size_t i = 0; i < outstanding.size(); ++i) {
    const AccessRecord& a = outstanding[i].second;
    for (size_t j = i + 1; j < outstanding.size(); ++j) {
      const AccessRecord& b = outstanding[j].second;
      for (const SramUsageMask& usage_a : a.accesses) {
        for (const SramUsageMask& usage_b : b.accesses) {
          if (SharesSlice(usage_a, usage_b, *march_config_)) AbortWithLine("Instruction errors detected");
        }
      }
      for (const auto& [address_a, length_a] : a.ddr_intervals) {
        for (const auto& [address_b, length_b] : b.ddr_intervals) {
          if (address_a < uint64_t{address_b} + length_b && address_b < uint64_t{address_a} + length_a) {
            AbortWithLine("Instruction errors detected");
          }
        }
      }
    }
  }
}

void Simulator::FailFunccall() const { AbortWithLine("Funccall error deteced"); }

namespace {

// The first region with `permission` that holds [address, address + size), in list order; null
// when none does. Sums are formed in 64 bits, so that no range wraps into a region.
const MemoryRegion* FindContainingRegion(const std::vector<MemoryRegion>& regions, int32_t permission, uint32_t address,
                                         uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  for (const MemoryRegion& region : regions) {
    if ((region.permission & permission) == 0) continue;
    if (region.base <= address && end <= uint64_t{region.base} + region.size) return &region;
  }
  return nullptr;
}

bool RegionKindAllows(const MemoryRegion* region, int32_t kind) {
  if (region == nullptr) return false;
  if (region->kind < 0 || region->kind > kLargestRegionKind) QXDK_INTERNAL_ERROR();
  if (region->kind == kEmptyRegion) return false;
  return kind == 0 || kind == region->kind;
}

}  // namespace

void Simulator::CheckMemoryWriteAccess(const BInst* inst, uint32_t address, uint32_t size, int32_t kind, bool record) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (record) access_recorders[inst].addresses[address] = size;
  if (uint64_t{address} + size > tnx_memory_size) AbortWithLine("Instruction error detected");
  if (check_writes == 0) return;
  if (!RegionKindAllows(FindContainingRegion(regions, kRegionWrite, address, size), kind)) {
    AbortWithLine("Instruction error detected");
  }
}

void Simulator::CheckMemoryReadAccess(const BInst* inst, uint32_t address, uint32_t size) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  access_recorders[inst].addresses[address] = size;
  if (uint64_t{address} + size > tnx_memory_size) AbortWithLine("Instruction error detected");
  if (check_reads == 0) return;
  if (!RegionKindAllows(FindContainingRegion(regions, kRegionRead, address, size), 0)) {
    AbortWithLine("Instruction error detected");
  }
}

}  // namespace qxdk
