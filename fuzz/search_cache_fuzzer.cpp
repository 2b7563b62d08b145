// Fuzz target: the layer-group search cache as its reader and entry decoder take it. The bytes are
// the cache file; every entry is replayed on a group of one instruction whose trial succeeds. The
// reader either accepts the file or refuses it with the damaged-cache user error (status 2); an
// entry either replays or is refused the same way, or, for a splitting-number text that does not
// read back, with its format error. Entries that name pre-freed or kept tensors are left out: they
// name tensors by content hash, and codes that match none of the group's are an internal error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_cache.h"
#include "backend/search/search_cache_json.h"
#include "backend/sram_allocator.h"
#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/pass/pass_test_support.h"

namespace {

using namespace qxdk;

// A group whose every trial succeeds at the splitting numbers it is given.
class AcceptingGroup : public LayerGroup {
 public:
  AcceptingGroup(const MarchConfig* march, const std::vector<std::shared_ptr<Inst>>& insts)
      : LayerGroup(march, nullptr, MakeSramAllocator(march), std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0,
                   0, "", true, 1, {}) {}
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {1, 1, 1, 1}; }
  TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool) override {
    TryAllocationResult result;
    result.choices = choices;
    result.allocator = begin_allocation_;
    result.allocator_snapshot = begin_allocation_;
    return result;
  }
  void ScheduleInstructions(TryAllocationResult&, bool, int32_t, bool, bool) override {}
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }
};

bool NamesTensors(const nlohmann::json& entry) {
  const auto a = entry.find("A");
  if (a == entry.end() || !a->is_object()) return false;
  for (const char* member : {"y", "z"}) {
    const auto list = a->find(member);
    if (list != a->end() && !(list->is_array() && list->empty())) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::PrepareFuzzProcess();
  static const std::unique_ptr<MarchConfig> march = testing::MakeTestMarch(kMarchQ7);
  static const std::vector<std::shared_ptr<Inst>> insts = {
      testing::MakeTestInst(ELEMENTWISE, "i0", {testing::MakeFeature("a")}, {testing::MakeFeature("b")})};
  CompilerOptions options;
  options.cache_enabled = 1;
  options.cache_file = "fuzz.json";
  SearchSettings settings = MakeSearchSettings(options, march.get(), nullptr, kGoalCycle);
  const std::string text(reinterpret_cast<const char*>(data), size);
  CacheInfo cache;
  try {
    ParseCacheText(options.cache_file, text, cache, false);
  } catch (const UserError& error) {
    if (error.status() != 2 || error.text().rfind("ERROR: invalid layer-group search cache fuzz.json: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  for (const auto& [key, entry] : cache.json->cache.items()) {
    if (key == "#V" || NamesTensors(entry)) continue;
    AcceptingGroup group(march.get(), insts);
    LayerGroup::TryAllocationResult result;
    try {
      ReplayCacheHit(settings, entry.dump(), group, insts, result);
    } catch (const UserError& error) {
      const bool damaged = error.text().rfind("ERROR: invalid layer-group search cache fuzz.json: ", 0) == 0;
      const bool format = error.text().rfind("ERROR: String ", 0) == 0;
      if (error.status() != 2 || !(damaged || format)) std::abort();
    }
  }
  return 0;
}
