// Construction of the SRAM allocators. Cloning and placement come with the allocator's own code.
#include "backend/sram_allocator.h"

#include "common/report.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"

namespace qxdk {

// Starts every slice without tenants, taken row blocks or reservation, and selects the allocator
// class that fits the march. The configuration is kept by pointer, so it must outlive the
// allocator.
SramAllocator::SramAllocator(const MarchConfig* config)
    : march_config(config),
      slice_tenants(config->slice_num),
      slice_row_blocks(config->slice_num, 0),
      reserved_slices(config->slice_num, false) {}

SramAllocator::~SramAllocator() = default;

Q7SramAllocator::Q7SramAllocator(const MarchConfig* config) : SramAllocator(config) {
  if (!IsFirstGenerationMarch(config->march)) QXDK_INTERNAL_ERROR("invalid march");
}

std::shared_ptr<SramAllocator> Q7SramAllocator::Clone() const { QXDK_NOT_IMPLEMENTED("Q7SramAllocator::Clone"); }

V31SramAllocator::V31SramAllocator(const MarchConfig* config) : SramAllocator(config) {
  if (!config->IsV31Family()) QXDK_INTERNAL_ERROR("invalid march");
}

std::shared_ptr<SramAllocator> V31SramAllocator::Clone() const { QXDK_NOT_IMPLEMENTED("V31SramAllocator::Clone"); }

// The tests here mirror those in the two constructors, which also guard direct construction; a new
// march family has to be admitted in both places, or it ends in the report below.
std::shared_ptr<SramAllocator> MakeSramAllocator(const MarchConfig* config) {
  if (IsFirstGenerationMarch(config->march)) return std::make_shared<Q7SramAllocator>(config);
  if (config->IsV31Family()) return std::make_shared<V31SramAllocator>(config);
  QXDK_UNREACHABLE("invalid march");
}

}  // namespace qxdk
