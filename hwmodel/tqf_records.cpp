// The setters of the two timing records that do more than store one value, and their makers.
#include "hwmodel/tqf_records.h"

#include <utility>

namespace qxdk {

void TQFForSim::SetOffsetsAndBase(uint64_t first_offset, uint64_t second_offset, uint64_t first_value) {
  first_offset_ = first_offset;
  second_offset_ = second_offset;
  cost = first_value;
}

void TQFForSim::AddAccess(uint64_t a, uint64_t b, bool f0, bool f2, bool f3) {
  flags_[0] = f0 ? 1 : 0;
  first_total_ += a;
  second_total_ += b;
  flags_[1] = f0 ? 0 : 1;
  flags_[2] = f2 ? 1 : 0;
  flags_[3] = f3 ? 1 : 0;
}

void TQFForSim::SetBases(uint64_t first_value, uint64_t second_value) {
  cost = first_value;
  first_quantity = second_value;
}

TQFForPerf::TQFForPerf(int32_t kind, std::shared_ptr<const BInst> inst, uint64_t cost, uint64_t first_quantity,
                       uint64_t second_quantity, double time_value, const std::string& name, TQFResourceMap&& resources)
    : kind(kind), inst_(std::move(inst)), initial_address_(cost) {
  this->cost = cost;
  this->first_quantity = first_quantity;
  this->second_quantity = second_quantity;
  this->time_value = time_value;
  this->name = name;
  resources_.swap(resources);
  resources.clear();
}

void TQFForPerf::SetResourceMap(TQFResourceMap&& map) {
  resources_.clear();
  resources_.swap(map);
}

std::unique_ptr<TQFBase> MakeTQFForSim(std::shared_ptr<const BInst> inst) {
  return std::make_unique<TQFForSim>(std::move(inst));
}

std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst) {
  return std::make_unique<TQFForPerf>(std::move(inst));
}

std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst, uint64_t cost) {
  TQFResourceMap resources;
  return std::make_unique<TQFForPerf>(1, std::move(inst), cost, 0, 0, 0.0, std::string(), std::move(resources));
}

std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst, uint64_t cost, uint64_t ddr_bytes,
                                        double time_value, const TQFResourceMap& resources) {
  TQFResourceMap copy = resources;
  return std::make_unique<TQFForPerf>(1, std::move(inst), cost, 0, ddr_bytes, time_value, std::string(),
                                      std::move(copy));
}

}  // namespace qxdk
