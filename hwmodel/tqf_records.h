// The timing records of the hardware model: TQFForSim, one per instruction a functional
// simulation runs, and TQFForPerf, one per instruction a performance estimate times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/tqf_base.h"

namespace qxdk {

/// The record of one simulated instruction. `cost` is its issue cycles, `second_cost` its
/// completion cycles (0: the issue cycles), `first_quantity` the second value of SetBases.
class TQFForSim final : public TQFBase {
 public:
  explicit TQFForSim(std::shared_ptr<const BInst> inst) : inst_(std::move(inst)) {}

  uint64_t GetFirstOffset() override { return first_offset_; }
  uint64_t GetSecondOffset() override { return second_offset_; }
  uint64_t GetFirstAddress() override { return first_offset_ + cost; }
  uint64_t GetSecondAddress() override { return second_offset_ + (second_cost != 0 ? second_cost : cost); }
  int32_t GetMark() override { return 0; }
  TQFResourceMap GetResourceMap() override { return {}; }
  const BInst* GetInstInfo() override { return inst_.get(); }
  int32_t GetSimValue() override { return sim_value_; }
  uint64_t GetSecondTotal() override { return second_total_; }
  uint64_t GetFirstTotal() override { return first_total_; }
  bool GetFlag0() override { return flags_[0] != 0; }
  bool GetFlag1() override { return flags_[1] != 0; }
  bool GetFlag2() override { return flags_[2] != 0; }
  bool GetFlag3() override { return flags_[3] != 0; }
  bool GetFlag4() override { return flags_[4] != 0; }
  void SetFlag4() override { flags_[4] = 1; }
  void SetSimValue(int32_t value) override { sim_value_ = value; }
  void SetFirstOffset(uint64_t offset) override { first_offset_ = offset; }
  void SetSecondOffset(uint64_t offset) override { second_offset_ = offset; }
  void SetOffsetsAndBase(uint64_t first_offset, uint64_t second_offset, uint64_t first_value) override;
  /// Adds `a` and `b` to the two totals; flag 0 takes `f0`, flag 1 its negation, flags 2 and 3
  /// `f2` and `f3`.
  void AddAccess(uint64_t a, uint64_t b, bool f0, bool f2, bool f3) override;
  void SetBases(uint64_t first_value, uint64_t second_value) override;

 private:
  std::shared_ptr<const BInst> inst_;
  uint64_t first_offset_ = 0;
  uint64_t second_offset_ = 0;
  uint64_t first_total_ = 0;
  uint64_t second_total_ = 0;
  uint8_t flags_[5] = {0, 0, 0, 0, 0};
  int32_t sim_value_ = -1;
};

/// The record of one timed instruction: issue cycles `cost`, operations `first_quantity`, DDR
/// bytes `second_quantity`, the analyzer's segment id `record_id`.
class TQFForPerf final : public TQFBase {
 public:
  /// Kind 0 and every number 0: the record a unit fills.
  explicit TQFForPerf(std::shared_ptr<const BInst> inst) : inst_(std::move(inst)) {}
  /// The record of a direct estimate; `resources` is moved in and left empty.
  TQFForPerf(int32_t kind, std::shared_ptr<const BInst> inst, uint64_t cost, uint64_t first_quantity,
             uint64_t second_quantity, double time_value, const std::string& name, TQFResourceMap&& resources);

  uint64_t GetFirstOffset() override { return first_offset_; }
  uint64_t GetSecondOffset() override { return second_offset_; }
  uint64_t GetInitialAddress() override { return initial_address_; }
  uint64_t GetFirstAddress() override { return first_offset_ + cost; }
  uint64_t GetSecondAddress() override { return second_offset_ + (second_cost != 0 ? second_cost : cost); }
  int32_t GetMark() override { return mark_; }
  TQFResourceMap GetResourceMap() override { return resources_; }
  const BInst* GetInstInfo() override { return inst_.get(); }
  bool IsKindOne() override { return kind == 1; }
  void SetMark(int32_t mark) override { mark_ = mark; }
  void SetFirstOffset(uint64_t offset) override { first_offset_ = offset; }
  void SetSecondOffset(uint64_t offset) override { second_offset_ = offset; }
  void SetInitialAddress(uint64_t address) override { initial_address_ = address; }
  void SetResourceMap(TQFResourceMap&& map) override;

  int32_t kind = 0;

 private:
  std::shared_ptr<const BInst> inst_;
  uint64_t first_offset_ = 0;
  uint64_t second_offset_ = 0;
  uint64_t initial_address_ = 0;
  TQFResourceMap resources_;
  int32_t mark_ = 0;
};

/// An empty record of each kind that holds `inst`.
std::unique_ptr<TQFBase> MakeTQFForSim(std::shared_ptr<const BInst> inst);
std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst);
/// The kind-1 record of a first-generation operation whose cycles `cost` are known: every other
/// number 0, no name, no resources.
std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst, uint64_t cost);
/// The kind-1 record of a DDR transfer: `cost` cycles moving `ddr_bytes`, operation count 0, no
/// name; the resources are copied.
std::unique_ptr<TQFBase> MakeTQFForPerf(std::shared_ptr<const BInst> inst, uint64_t cost, uint64_t ddr_bytes,
                                        double time_value, const TQFResourceMap& resources);

}  // namespace qxdk
