// What the layer-group tests share: a model of instructions over named features on a chosen
// march, and the layer group of a range of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/sram_allocator.h"
#include "inst/inst.h"
#include "march/interface/march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

/// Instructions in program order over features made on first use.
class LgModel {
 public:
  /// On the test march of `march_code` (MakeTestMarch).
  explicit LgModel(uint32_t march_code);

  /// The feature `name`, made int8 with `dims` the first time it is asked for.
  std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims = {1, 8, 8, 8});
  /// Appends an instruction of `type` that reads and writes the named features.
  std::shared_ptr<TestInst> Add(int32_t type, const std::string& name, const std::vector<std::string>& in,
                                const std::vector<std::string>& out);
  /// Appends `inst` as it is.
  void Append(std::shared_ptr<Inst> inst) { insts.push_back(std::move(inst)); }
  /// The group of instructions first to last (inclusive), starting from `allocator`.
  std::shared_ptr<LayerGroup> Group(uint32_t first, uint32_t last, const Tensor* kept_input = nullptr) const;

  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<SramAllocator> allocator;
  std::shared_ptr<LayerGroupRunInfo> run_info;
  std::vector<std::shared_ptr<Inst>> insts;
  std::map<std::string, std::shared_ptr<Tensor>> tensors;
};

}  // namespace qxdk::testing
