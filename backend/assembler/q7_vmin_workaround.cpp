// The pieces of the second revision's Vmin workaround: fixed cycle estimates and categories, the
// reordering by estimated cycles, the SRAM save and restore copies through the work buffers, and
// the padding of a dummy list to a cycle budget by whole copies and one shrunk copy.
#include "backend/assembler/q7_vmin_workaround.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/report.h"
#include "inst/tensor.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {

using isa::Q7ACheck;
using isa::Q7AConv;
using isa::Q7ALoad;
using isa::Q7AReorder;
using isa::Q7ASetDdrAddr;
using isa::Q7ASetOutput;
using isa::Q7AStore;

namespace {

constexpr uint32_t kConvModeNormal = 0;
constexpr uint32_t kConvModeFullyConnected = 1;
constexpr uint32_t kConvModeDepthwise = 2;

enum class Role { kSetting, kCompute, kSync, kFetchResizedImage, kPassThrough, kInvalid };

Role RoleOf(uint32_t opcode) {
  switch (opcode) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 11:
      return Role::kSetting;
    case 32:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 40:
    case 41:
      return Role::kCompute;
    case 8:
    case 9:
      return Role::kSync;
    case 7:
      return Role::kFetchResizedImage;
    case 0:
    case 33:
      return Role::kPassThrough;
    default:
      return Role::kInvalid;
  }
}

[[noreturn]] void FailInternal(int line, const char* message) {
  q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, line, message);
}

}  // namespace

int EstimateInstCycles(const BInst& inst) {
  switch (inst.GetOpcode()) {
    case 7:
    case 32:
    case 33:
      return 200;
    case 34:
    case 40:
      return 250;
    case 35:
      return dynamic_cast<const Q7AReorder&>(inst).GetParam5() != 0 ? 770 : 275;
    case 36:
    case 38:
    case 41:
      return 300;
    case 37:
      switch (dynamic_cast<const Q7AConv&>(inst).GetCompKcp()) {
        case kConvModeNormal:
          return 750;
        case kConvModeFullyConnected:
          return 2000;
        case kConvModeDepthwise:
          return 1150;
        default:
          QXDK_UNREACHABLE(nullptr);
      }
    default:
      QXDK_UNREACHABLE(nullptr);
  }
}

int GetVminCategory(const BInst& inst) {
  switch (inst.GetOpcode()) {
    case Q7ACheck::kOpcode:
      QXDK_INTERNAL_ERROR();
    case Q7AReorder::kOpcode:
      return dynamic_cast<const Q7AReorder&>(inst).GetParam5() != 0 ? 0 : 4;
    case Q7AConv::kOpcode:
      switch (dynamic_cast<const Q7AConv&>(inst).GetCompKcp()) {
        case kConvModeNormal:
          return 1;
        case kConvModeDepthwise:
          return 2;
        case kConvModeFullyConnected:
          return 3;
        default:
          QXDK_UNREACHABLE(nullptr);
      }
    default:
      return 4;
  }
}

bool ComputeGroupLess(const ComputeGroup& a, const ComputeGroup& b) {
  if (a.estimate != b.estimate) return a.estimate < b.estimate;
  return a.opcode < b.opcode;
}

void FlushComputeGroups(std::vector<ComputeGroup>& groups, const std::vector<uint32_t>& settings,
                        std::vector<uint32_t>& output) {
  if (groups.empty()) return;
  std::vector<uint64_t> slots;
  slots.reserve(groups.size());
  for (const ComputeGroup& g : groups) slots.push_back(g.slot);
  // Groups opened later never have a smaller slot, so this is mostly a check.
  if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
  // The groups are held in the order they were opened, so equal groups keep the input order and
  // two identical compiles emit the same list.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ComputeGroup& a, const ComputeGroup& b) { return ComputeGroupLess(a, b); });
  // Inserting group i before the element that stood at slots[i] is a merge of the tail from the
  // first slot on with the groups.
  const auto first = static_cast<size_t>(slots.front());
  QXDK_CHECK(first <= output.size());
  const std::vector<uint32_t> tail(output.begin() + static_cast<std::ptrdiff_t>(first), output.end());
  output.resize(first);
  size_t next = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const size_t slot = static_cast<size_t>(slots[i]) - first;
    QXDK_CHECK(slot <= tail.size());
    output.insert(output.end(), tail.begin() + static_cast<std::ptrdiff_t>(next),
                  tail.begin() + static_cast<std::ptrdiff_t>(slot));
    next = slot;
    const auto begin = settings.begin() + groups[i].first_setting;
    output.insert(output.end(), begin, begin + groups[i].setting_count);
    output.push_back(groups[i].compute);
  }
  output.insert(output.end(), tail.begin() + static_cast<std::ptrdiff_t>(next), tail.end());
  groups.clear();
}

namespace {

// A compute instruction object met twice in one window would have its first group replaced by the
// second, losing the first one's settings and place: the reordering's count check fails. The
// window's groups are checked at once instead of looking every instruction up as it comes.
void CheckDistinctGroups(const BInstList& insts, const std::vector<ComputeGroup>& groups) {
  if (groups.size() < 2) return;
  std::vector<const BInst*> objects;
  objects.reserve(groups.size());
  for (const ComputeGroup& g : groups) objects.push_back(insts[g.compute].get());
  std::sort(objects.begin(), objects.end());
  if (std::adjacent_find(objects.begin(), objects.end()) != objects.end()) QXDK_INTERNAL_ERROR();
}

}  // namespace

BInstList ReorderByEstimatedCycles(const BInstList& insts) {
  QXDK_CHECK(insts.size() < 0xFFFFFFFFu);
  std::vector<uint32_t> output;
  output.reserve(insts.size());
  std::vector<uint32_t> pending;
  std::vector<uint32_t> settings;
  std::vector<ComputeGroup> groups;
  for (uint32_t index = 0; index < insts.size(); ++index) {
    const BInst& inst = *insts[index];
    const uint32_t opcode = inst.GetOpcode();
    switch (RoleOf(opcode)) {
      case Role::kSetting:
        pending.push_back(index);
        break;
      case Role::kCompute: {
        const auto first_setting = static_cast<uint32_t>(settings.size());
        for (const uint32_t setting : pending) settings.push_back(setting);
        groups.push_back({index, opcode, EstimateInstCycles(inst), output.size(), first_setting,
                          static_cast<uint32_t>(pending.size())});
        pending.clear();
        break;
      }
      case Role::kPassThrough:
        output.push_back(index);
        break;
      case Role::kSync:
        CheckDistinctGroups(insts, groups);
        FlushComputeGroups(groups, settings, output);
        output.push_back(index);
        break;
      case Role::kFetchResizedImage:
        CheckDistinctGroups(insts, groups);
        FlushComputeGroups(groups, settings, output);
        output.insert(output.end(), pending.begin(), pending.end());
        pending.clear();
        output.push_back(index);
        break;
      case Role::kInvalid:
        FailInternal(__LINE__, "Invalid instruction");
    }
  }
  if (output.size() != insts.size()) QXDK_INTERNAL_ERROR();
  BInstList result;
  result.reserve(output.size());
  for (const uint32_t index : output) result.push_back(insts[index]);
  return result;
}

uint64_t FindWorkaroundBuffer(const Q7Q7AConfig& march, const WorkaroundBuffers& buffers,
                              const RegisterIndexMap& registers, int32_t buffer_index, uint64_t min_bytes) {
  const Tensor* match = nullptr;
  for (const std::shared_ptr<Tensor>& buffer : buffers) {
    if (buffer->attributes->workaround_buffer_index != buffer_index) continue;
    if (match != nullptr) FailInternal(__LINE__, "Duplicate buffer detected");
    match = buffer.get();
  }
  if (match == nullptr) FailInternal(__LINE__, "No buffer detected");
  const int32_t region = match->attributes->located_region;
  if (region < 1 || region > 6) QXDK_UNREACHABLE(nullptr);
  RegisterRequirement key;
  key.kind = region;
  const auto reg = registers.find(key);
  if (reg == registers.end()) FailInternal(__LINE__, "Register not found");
  if (march.GetTensorSramByteSize(*match, true) < min_bytes) FailInternal(__LINE__, "Buffer too small");
  return (static_cast<uint64_t>(static_cast<uint32_t>(match->attributes->ddr_index)) << 32) | reg->second;
}

namespace {

// The slice-step code of a range in Store and Load.
uint32_t SliceStepCode(const SramRange& range) {
  switch (range.slice_width) {
    case 4:
      return 0;
    case 8:
      return 1;
    case 64:
      return 2;
    default:
      FailInternal(__LINE__, "Invalid range");
  }
}

template <bool kToBuffer>
BInstList MakeBufferCopy(const Q7Q7AConfig& march, const SramRange& range, const SramPosition& start, uint32_t rows,
                         uint32_t reg, uint32_t offset) {
  BInstList result;
  uint32_t running = 0;
  for (const auto& [first, last] : SplitSramSpan(start, &march, rows, range)) {
    QXDK_ASSERT(first.IsInSramRange(range));
    QXDK_ASSERT(last.IsInSramRange(range));
    int64_t d = int64_t{last.GetOffsetInRange(range)} - first.GetOffsetInRange(range);
    if (d < 0) d += range.GetSize();
    QXDK_ASSERT(first.Advance(&march, static_cast<int32_t>(d), range) == last);
    const uint64_t bytes = static_cast<uint64_t>(d + 1) * march.slice_word * range.slice_width;
    auto set_up = std::make_shared<Q7ASetDdrAddr>();
    set_up->SetParam0(0);
    set_up->SetParam1(reg);
    set_up->SetParam2(static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu)));
    set_up->SetParam3(offset + running);
    running += static_cast<uint32_t>(bytes);
    const uint32_t code = SliceStepCode(range);
    const uint32_t slice_group = DivExactly<uint32_t>(static_cast<uint32_t>(first.slice_id), 4);
    const uint32_t row = static_cast<uint32_t>(first.slice_offset);
    auto check = std::make_shared<Q7ACheck>();
    for (uint32_t field = 0; field < 10; ++field) check->SetFieldValue(field, 0);
    result.push_back(set_up);
    if constexpr (kToBuffer) {
      auto store = std::make_shared<Q7AStore>();
      store->SetParam0(0);
      store->SetParam1(row);
      store->SetParam2(slice_group);
      store->SetParam3(0);
      store->SetParam4(code);
      store->SetParam5(0);
      store->SetParam6(0);
      store->SetParam7(0);
      check->SetParam7(1);
      result.push_back(store);
    } else {
      auto load = std::make_shared<Q7ALoad>();
      load->SetParam0(row);
      load->SetParam1(slice_group);
      load->SetParam2(0);
      load->SetParam3(code);
      load->SetParam4(0);
      load->SetParam5(0);
      load->SetParam6(0);
      check->SetParam9(1);
      result.push_back(load);
    }
    result.push_back(check);
  }
  for (const std::shared_ptr<BInst>& inst : result) {
    if (!inst->AllFieldsAreSet()) QXDK_INTERNAL_ERROR();
  }
  return result;
}

}  // namespace

BInstList MakeSramToBufferCopy(const Q7Q7AConfig& march, const SramRange& range, const SramPosition& start,
                               uint32_t rows, uint32_t reg, uint32_t offset) {
  return MakeBufferCopy<true>(march, range, start, rows, reg, offset);
}

BInstList MakeBufferToSramCopy(const Q7Q7AConfig& march, const SramRange& range, const SramPosition& start,
                               uint32_t rows, uint32_t reg, uint32_t offset) {
  return MakeBufferCopy<false>(march, range, start, rows, reg, offset);
}

bool SramPiecesOverlap(const std::vector<std::pair<SramPosition, SramPosition>>& a,
                       const std::vector<std::pair<SramPosition, SramPosition>>& b, const SramRange& range) {
  for (const auto& [a_first, a_last] : a) {
    const uint32_t a_begin = a_first.GetOffsetInRange(range);
    const uint32_t a_end = a_last.GetOffsetInRange(range);
    for (const auto& [b_first, b_last] : b) {
      const uint32_t b_begin = b_first.GetOffsetInRange(range);
      const uint32_t b_end = b_last.GetOffsetInRange(range);
      if (a_begin <= b_end && b_begin <= a_end) return true;
    }
  }
  return false;
}

int64_t EstimateListCycles(const Q7PerfModel& model, uint32_t march, const BInstList& insts) {
  const std::shared_ptr<PerfAnalyzer> analyzer = model.make_analyzer(march);
  analyzer->Run(insts, "", false);
  return static_cast<int64_t>(model.analyze(*analyzer).estimated_cycles);
}

namespace {

// One shrinkable field of the padding's target class.
template <typename T>
struct Accessor {
  uint32_t (T::*get)() const;
  void (T::*set)(uint32_t);
};

struct Bisection {
  size_t k = 0;
  uint32_t tried = 0;
  std::vector<uint32_t> lower;
  std::vector<uint32_t> upper;
};

// The next candidate: `current` with its one `T` replaced by a copy whose field k holds the
// midpoint of k's bounds; empty once every accessor is exhausted.
template <typename T>
BInstList MakeCandidate(const BInstList& current, Bisection& state, const std::vector<Accessor<T>>& accessors) {
  const std::shared_ptr<T> target = FindUniqueInst<T>(current);
  while (state.k < accessors.size()) {
    const Accessor<T>& accessor = accessors[state.k];
    if (state.lower.size() <= state.k) state.lower.push_back(0);
    const uint32_t value = ((*target).*accessor.get)();
    if (state.upper.size() <= state.k) state.upper.push_back(value);
    const uint32_t low = state.lower[state.k];
    const uint32_t high = state.upper[state.k];
    if (high >= low) {
      const auto mid = static_cast<uint32_t>((uint64_t{low} + high) / 2);
      if (mid != value) {
        auto copy = std::make_shared<T>(*target);
        ((*copy).*accessor.set)(mid);
        state.tried = mid;
        BInstList candidate = current;
        const auto entry = std::find(candidate.begin(), candidate.end(), std::shared_ptr<BInst>(target));
        if (entry == candidate.end()) QXDK_UNREACHABLE(nullptr);
        *entry = copy;
        return candidate;
      }
    }
    ++state.k;
  }
  state.k = accessors.size();
  return {};
}

void AppendClones(const BInstList& list, BInstList& result) {
  for (const std::shared_ptr<BInst>& inst : list) result.push_back(inst->Clone());
}

template <typename T>
BInstList Pad(const Q7PerfModel& model, const BInstList& dummy, uint64_t budget, int32_t limit, uint32_t march,
              const std::vector<Accessor<T>>& accessors) {
  const int64_t a = EstimateListCycles(model, march, dummy);
  // A dummy list of no cycles would be repeated for ever.
  if (a < 1) FailInternal(__LINE__, "");
  auto remaining = static_cast<int64_t>(budget);
  uint32_t copies = 0;
  BInstList result;
  while (remaining >= a) {
    AppendClones(dummy, result);
    remaining -= a;
    ++copies;
    if (copies >= static_cast<uint32_t>(limit)) return result;
  }
  if (remaining < 1) return result;
  BInstList current = dummy;
  int64_t current_cycles = EstimateListCycles(model, march, current);
  Bisection state;
  while (true) {
    BInstList candidate = MakeCandidate<T>(current, state, accessors);
    if (candidate.empty()) break;
    const int64_t c = EstimateListCycles(model, march, candidate);
    if (c == current_cycles) {
      ++state.k;
    } else if (c < remaining) {
      state.lower[state.k] = std::max(state.lower[state.k], state.tried + 1);
    } else {
      state.upper[state.k] = std::min(state.upper[state.k], state.tried);
      current = std::move(candidate);
      current_cycles = c;
    }
  }
  AppendClones(current, result);
  if (current_cycles < remaining) QXDK_INTERNAL_ERROR();
  return result;
}

}  // namespace

BInstList PadToCycleBudget(const Q7PerfModel& model, const BInstList& dummy, uint64_t budget, int32_t limit,
                           uint32_t march) {
  switch (FindUniqueInst<Q7AConv>(dummy)->GetCompKcp()) {
    case kConvModeNormal:
    case kConvModeDepthwise:
      return Pad<Q7ASetOutput>(
          model, dummy, budget, limit, march,
          {{&Q7ASetOutput::GetParam8, &Q7ASetOutput::SetParam8}, {&Q7ASetOutput::GetParam9, &Q7ASetOutput::SetParam9}});
    case kConvModeFullyConnected:
      return Pad<Q7AConv>(model, dummy, budget, limit, march, {{&Q7AConv::GetKernelBatchKM1, &Q7AConv::SetParam6}});
    default:
      QXDK_UNREACHABLE("");
  }
}

BInstList PadReorderToCycleBudget(const Q7PerfModel& model, const BInstList& dummy, uint64_t budget, int32_t limit,
                                  uint32_t march) {
  return Pad<Q7AReorder>(model, dummy, budget, limit, march, {{&Q7AReorder::GetParam2, &Q7AReorder::SetParam2}});
}

}  // namespace qxdk
