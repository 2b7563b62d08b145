// Compiler::AssignFunccalls: cuts every accelerator segment into function calls at core switches,
// second resizer loads, the time budget and the register limit, and writes each call's registers.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/critical_ranges.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/codegen/funccall_steps.h"
#include "compiler/codegen/second_unit_bias_loads.h"
#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/sram_spans.h"
#include "march/tensor_spills.h"

namespace qxdk {
namespace {

constexpr uint8_t kNoSpecialRegion = 255;
constexpr int kFunccallsFormed = 26;
constexpr size_t kInfoRegisterSlots = 32;

// Checks of the cut that stop the compile like an internal error but with exit status 2.
#define QXDK_FUNCCALL_FAILURE(message) FailFunccallFormation(__LINE__, message)

[[noreturn]] void FailFunccallFormation(int line, const std::string& message) {
  RaiseUserError(FormatToString(QXDK_SOURCE_ID, ":", line, ", in <>, internal error: "), message + "\n", 2);
}

const Tensor& RootOf(const Tensor& tensor) {
  const Tensor* parent = tensor.GetParent();
  return parent != nullptr ? *parent : tensor;
}

bool IsResizerLoad(const Inst& inst) {
  return inst.GetType() == LOAD && inst.outputs.size() == 1 &&
         inst.outputs[0]->attributes->input_source == kInputFromResizer;
}

// Two span lists conflict when some span of one shares a row with some span of the other.
bool SpansConflict(const std::vector<SramSpan>& a, const std::vector<SramSpan>& b) {
  for (const SramSpan& x : a) {
    for (const SramSpan& y : b) {
      if (!SramPositionLess(x.second, y.first) && !SramPositionLess(y.second, x.first)) return true;
    }
  }
  return false;
}

// A half-open range of positions in the segment's list.
using PositionRange = std::pair<size_t, size_t>;

// The Inst addresses of a list, each in one slot of a flat table (open addressing, half as many
// slots again as the list holds), so that other lists can be checked against it slot by slot.
// Only whether an address is held depends on the addresses, never an order.
class InstAddressTable {
 public:
  static constexpr size_t kAbsent = ~size_t{0};

  explicit InstAddressTable(size_t count) : slots_(std::max<size_t>(16, count + count / 2), nullptr) {}
  // The slot of `inst`, taken when it was free; `added` tells which.
  size_t Insert(const Inst* inst, bool& added) {
    for (size_t k = Home(inst);; k = Next(k)) {
      if (slots_[k] == inst || slots_[k] == nullptr) {
        added = slots_[k] == nullptr;
        slots_[k] = inst;
        return k;
      }
    }
  }
  // The slot of `inst`, or kAbsent.
  size_t Find(const Inst* inst) const {
    for (size_t k = Home(inst);; k = Next(k)) {
      if (slots_[k] == inst) return k;
      if (slots_[k] == nullptr) return kAbsent;
    }
  }
  size_t size() const { return slots_.size(); }

 private:
  size_t Home(const Inst* inst) const {
    const uint64_t hash = (reinterpret_cast<uintptr_t>(inst) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  size_t Next(size_t k) const { return k + 1 == slots_.size() ? 0 : k + 1; }
  std::vector<const Inst*> slots_;
};

bool HasDuplicate(const std::vector<std::shared_ptr<Inst>>& insts) {
  InstAddressTable seen(insts.size());
  bool added = true;
  for (const auto& inst : insts) {
    seen.Insert(inst.get(), added);
    if (!added) return true;
  }
  return false;
}

class FunccallFormer {
 public:
  FunccallFormer(Compiler& compiler, CodegenState& segment)
      : compiler_(compiler),
        march_(*compiler.march_config),
        segment_(segment),
        budget_ns_(FunccallTimeBudgetNs(compiler.options)) {}

  void Run();

 private:
  std::vector<std::shared_ptr<Inst>>& Insts() { return segment_.insts; }
  uint32_t Budget() const;
  void CloseFunccall();
  void DropLastFunccall();
  // Drops the open call and opens a fresh one after the last closed call.
  void ReopenFunccall();
  size_t OpenCount() { return segment_.funccalls.back().insts.size(); }
  // Whether `range` shares Insts with the open call ending at `p` and reaches outside it.
  bool Crosses(const PositionRange& range, size_t p);
  bool CrossesCriticalRange(size_t p);
  std::optional<PositionRange> FirstCrossingRange(size_t p);
  size_t RestartPosition() const;
  // The critical ranges are to be collected again from position `from` on.
  void RecomputeRanges(size_t from);
  // The critical ranges from the last RecomputeRanges position, as positions in the list.
  const std::vector<PositionRange>& Ranges();
  bool SplitChainForFunccall(size_t a, size_t b);
  size_t PositionOf(const Inst* inst) const;
  // The special-region test of step 2; the restart position, or none.
  bool CheckSpecialRegions(size_t p, size_t& restart);
  // The register test of step 6; true when the walk continues at `restart`.
  bool AllocateRegisters(size_t p, const std::set<RegisterRequirement>& required, uint32_t budget, size_t& restart);
  // Appends Inst `p` to the open call, whose registers already hold the Inst's.
  void Append(size_t p, bool resizer_load);
  void Verify() const;
  void WriteRegisters();

  Compiler& compiler_;
  const MarchConfig& march_;
  CodegenState& segment_;
  const uint64_t budget_ns_;
  std::unordered_map<const Inst*, std::set<RegisterRequirement>> requirement_cache_;
  std::map<std::pair<uint8_t, uint8_t>, const Tensor*> special_regions_;
  uint64_t ddr_cycles_ = 0;
  uint64_t compute_cycles_ = 0;
  size_t start_ = 0;
  size_t ranges_from_ = 0;
  std::vector<PositionRange> ranges_;
  bool ranges_ready_ = false;
  std::unordered_set<const Inst*> inserted_;
  bool given_back_ = false;
  bool any_given_back_ = false;
};

uint32_t FunccallFormer::Budget() const {
  if (!march_.is_second_generation) return march_.register_num - (compiler_.pmu_enabled ? 1 : 0);
  return segment_.funccalls.size() < 2 ? march_.register_num - 2 : march_.register_num;
}

void FunccallFormer::CloseFunccall() {
  if (segment_.funccalls.empty()) QXDK_INTERNAL_ERROR("Fc is empty?");
  const FunccallRecord& last = segment_.funccalls.back();
  // Every Inst was appended once from its own position and with its registers; only a call that
  // gave back its tail was made anew and is checked again here (Verify checks every call at the end).
  if (given_back_) {
    if (HasDuplicate(last.insts)) QXDK_INTERNAL_ERROR("duplicate instruction in funccall?");
    for (const auto& inst : last.insts) {
      for (const RegisterRequirement& r : march_.GetRequiredRegisters(*inst)) {
        if (!last.registers.contains(r)) {
          QXDK_INTERNAL_ERROR("funccall does not set all registers required by the instruction");
        }
      }
    }
    given_back_ = false;
  }
  segment_.funccalls.emplace_back();
  ddr_cycles_ = 0;
  compute_cycles_ = 0;
  special_regions_.clear();
}

void FunccallFormer::DropLastFunccall() {
  if (segment_.funccalls.empty()) QXDK_INTERNAL_ERROR("fullcalls shall not be empty");
  for (const auto& inst : segment_.funccalls.back().insts) requirement_cache_.erase(inst.get());
  segment_.funccalls.pop_back();
}

void FunccallFormer::ReopenFunccall() {
  DropLastFunccall();
  if (!segment_.funccalls.empty()) {
    CloseFunccall();
    return;
  }
  // The dropped call was the segment's first: nothing closed is left to close.
  segment_.funccalls.emplace_back();
  ddr_cycles_ = 0;
  compute_cycles_ = 0;
  special_regions_.clear();
}

bool FunccallFormer::Crosses(const PositionRange& range, size_t p) {
  const size_t end = p + 1;
  const size_t count = OpenCount();
  if (count > end) return false;
  const size_t start = end - count;
  const bool shares = range.first < end && start < range.second;
  return shares && (range.second > end || range.first < start);
}

bool FunccallFormer::CrossesCriticalRange(size_t p) { return FirstCrossingRange(p).has_value(); }

std::optional<PositionRange> FunccallFormer::FirstCrossingRange(size_t p) {
  for (const PositionRange& range : Ranges()) {
    if (Crosses(range, p)) return range;
  }
  return std::nullopt;
}

size_t FunccallFormer::RestartPosition() const {
  const auto& calls = segment_.funccalls;
  if (calls.size() < 2) return 0;
  const FunccallRecord& previous = calls[calls.size() - 2];
  if (previous.insts.empty()) return 0;
  return PositionOf(previous.insts.back().get()) + 1;
}

size_t FunccallFormer::PositionOf(const Inst* inst) const {
  const auto& insts = segment_.insts;
  for (size_t q = 0; q < insts.size(); ++q) {
    if (insts[q].get() == inst) return q;
  }
  QXDK_INTERNAL_ERROR("instruction in fc but not in segment?");
}

void FunccallFormer::RecomputeRanges(size_t from) {
  ranges_from_ = from;
  ranges_ready_ = false;
}

const std::vector<PositionRange>& FunccallFormer::Ranges() {
  // Collected when first asked for: the list does not change before then, since every insertion
  // recomputes. A range over two cores is reported then too, as its core switch asks for it.
  if (ranges_ready_) return ranges_;
  ranges_.clear();
  const auto begin = Insts().cbegin();
  for (const CriticalRange& range :
       CollectCriticalRanges(march_, begin + static_cast<std::ptrdiff_t>(ranges_from_), Insts().cend())) {
    ranges_.emplace_back(static_cast<size_t>(range.first - begin), static_cast<size_t>(range.second - begin));
  }
  ranges_ready_ = true;
  return ranges_;
}

bool FunccallFormer::SplitChainForFunccall(size_t a, size_t b) {
  auto& insts = Insts();
  if (a >= b) return false;
  const std::shared_ptr<Inst> head = insts[a];
  const auto spans = [&](const Inst& inst, const Tensor& tensor) { return GetTensorSramSpans(march_, inst, tensor); };
  for (const auto& out : head->outputs) {
    const auto written = spans(*head, *out);
    for (size_t x = a + 1; x < b; ++x) {
      if (inserted_.contains(insts[x].get())) continue;
      for (const auto& in : insts[x]->inputs) {
        if (SpansConflict(written, spans(*insts[x], *in))) return x == a + 1 ? false : SplitChainForFunccall(a, x);
      }
    }
  }
  const std::shared_ptr<Inst> end = insts[b];
  const auto move_before_end = [&] {
    insts.erase(insts.begin() + static_cast<std::ptrdiff_t>(PositionOf(head.get())));
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(PositionOf(end.get())), head);
  };
  if (head->GetType() == LOAD && !head->outputs.empty() &&
      head->outputs[0]->attributes->special_region_id != kNoSpecialRegion) {
    move_before_end();
    return true;
  }
  const auto insert_at = [&](size_t q, std::shared_ptr<Inst> inst) {
    inserted_.insert(inst.get());
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(q), std::move(inst));
  };
  for (const auto& in : head->inputs) {
    const auto read = spans(*head, *in);
    for (size_t x = PositionOf(head.get()) + 1; insts[x] != end; ++x) {
      const std::shared_ptr<Inst> other = insts[x];
      if (inserted_.contains(other.get())) continue;
      for (const auto& out : other->outputs) {
        if (!SpansConflict(read, spans(*other, *out))) continue;
        std::shared_ptr<Inst> store_head = MakeTensorStore("split_fc", *head, in, march_);
        std::shared_ptr<Inst> store_other = MakeTensorStore("split_fc", *other, out, march_);
        std::shared_ptr<Inst> reload = MakeTensorLoad("split_fc", *head, in, march_);
        insert_at(PositionOf(head.get()), store_head);
        ++x;
        insert_at(PositionOf(end.get()), reload);
        insert_at(PositionOf(end.get()) + 1, store_other);
      }
    }
  }
  for (const auto& out : head->outputs) {
    const auto written = spans(*head, *out);
    for (size_t x = PositionOf(head.get()) + 1; insts[x] != end; ++x) {
      const std::shared_ptr<Inst> other = insts[x];
      if (inserted_.contains(other.get())) continue;
      for (const auto& out2 : other->outputs) {
        if (!SpansConflict(written, spans(*other, *out2))) continue;
        insert_at(PositionOf(end.get()) + 1, MakeTensorStore("split_fc", *other, out2, march_));
      }
    }
  }
  move_before_end();
  return true;
}

bool FunccallFormer::CheckSpecialRegions(size_t p, size_t& restart) {
  const std::shared_ptr<Inst> inst = Insts()[p];
  const uint8_t core = inst->core_id;
  if (inst->GetType() == LOAD) {
    const Tensor* loaded = inst->OutputAt(0);
    const uint8_t region = loaded->attributes->special_region_id;
    if (region == kNoSpecialRegion) return false;
    const Tensor& root = RootOf(*loaded);
    const T4<uint32_t>& dims = root.GetRealDim();
    const Roi written = inst->GetOutputWrittenRoi();
    if (written.size != dims || written.coord != T4<int32_t>(0, 0, 0, 0)) {
      QXDK_INTERNAL_ERROR("Currently assuming tensor in special region always use full roi");
    }
    special_regions_[{core, region}] = &root;
    return false;
  }
  for (const std::shared_ptr<Tensor>& input : inst->inputs) {
    const uint8_t region = input->attributes->special_region_id;
    if (region == kNoSpecialRegion) continue;
    const Tensor& root = RootOf(*input);
    const T4<uint32_t>& dims = root.GetRealDim();
    const Roi read = inst->InferTensorRoi(input.get());
    if (read.size != dims || read.coord != input->root_offset) {
      QXDK_INTERNAL_ERROR("Currently assuming tensor in special region always use full roi");
    }
    const auto held = special_regions_.find({core, region});
    if (held != special_regions_.end()) {
      if (held->second == &root) continue;
      QXDK_INTERNAL_ERROR("Tensor in not correctly loaded at this point?");
    }
    // The region must be loaded again inside this call: insert the load and redo the open call.
    Insts().insert(Insts().begin() + static_cast<std::ptrdiff_t>(p), MakeTensorLoad("split_fc", *inst, input, march_));
    restart = RestartPosition();
    if (restart >= Insts().size()) QXDK_FUNCCALL_FAILURE("should not reach here");
    RecomputeRanges(restart);
    ReopenFunccall();
    return true;
  }
  return false;
}

bool FunccallFormer::AllocateRegisters(size_t p, const std::set<RegisterRequirement>& required, uint32_t budget,
                                       size_t& restart) {
  FunccallRecord& open = segment_.funccalls.back();
  const Inst* inst = Insts()[p].get();
  if (open.registers.size() > budget) QXDK_INTERNAL_ERROR("invalid register number");
  // The union is counted before it is made: most Insts need registers the call sets already.
  size_t added = 0;
  for (const RegisterRequirement& r : required) added += open.registers.contains(r) ? 0 : 1;
  if (open.registers.size() + added <= budget) {
    if (added != 0) open.registers.insert(required.begin(), required.end());
    // The cache serves only the give-back below, which needs a time budget.
    if (budget_ns_ != 0) requirement_cache_[inst].insert(open.registers.begin(), open.registers.end());
    return false;
  }
  const std::optional<PositionRange> crossing = p == 0 ? std::nullopt : FirstCrossingRange(p - 1);
  if (!crossing || budget_ns_ == 0) {
    if (budget_ns_ != 0) requirement_cache_[inst].insert(required.begin(), required.end());
    CloseFunccall();
    segment_.funccalls.back().registers.insert(required.begin(), required.end());
    return false;
  }
  const auto [first, last] = *crossing;
  if (first == start_) {
    const std::map<size_t, size_t> chains = CollectOrderingPairs(
        march_,
        std::vector<std::shared_ptr<Inst>>(Insts().begin() + static_cast<std::ptrdiff_t>(ranges_from_), Insts().end()),
        true);
    for (size_t q = first; q < last; ++q) {
      if (q < ranges_from_) continue;
      const auto chain = chains.find(q - ranges_from_);
      if (chain == chains.end()) continue;
      const size_t e = chain->second + ranges_from_;
      if (!(q + 1 < e) || !SplitChainForFunccall(q, e)) continue;
      const bool has_call = std::any_of(segment_.funccalls.begin(), segment_.funccalls.end(),
                                        [](const FunccallRecord& call) { return !call.insts.empty(); });
      if (!has_call) QXDK_FUNCCALL_FAILURE("should not reach here");
      restart = RestartPosition();
      if (restart >= Insts().size()) QXDK_FUNCCALL_FAILURE("should not reach here");
      RecomputeRanges(restart);
      ReopenFunccall();
      return true;
    }
    for (size_t q = first; q < last; ++q) std::cout << Insts()[q]->name << "\n";
    std::cout.flush();
    QXDK_FUNCCALL_FAILURE("Impossible to allocate funccall");
  }
  if (first == 0) QXDK_FUNCCALL_FAILURE("should not reach here");
  // The call gives back the range: it ends before the range's first Inst.
  open.insts.assign(Insts().begin() + static_cast<std::ptrdiff_t>(start_),
                    Insts().begin() + static_cast<std::ptrdiff_t>(first));
  open.registers.clear();
  for (size_t q = first; q-- > 0;) {
    const auto cached = requirement_cache_.find(Insts()[q].get());
    if (cached == requirement_cache_.end()) continue;
    open.registers = cached->second;
    break;
  }
  given_back_ = true;
  any_given_back_ = true;
  CloseFunccall();
  restart = first;
  return true;
}

void FunccallFormer::Append(size_t p, bool resizer_load) {
  const std::shared_ptr<Inst>& inst = Insts()[p];
  FunccallRecord& open = segment_.funccalls.back();
  if (open.insts.empty()) {
    open.core = inst->core_id;
    start_ = p;
  }
  open.insts.push_back(inst);
  if (!resizer_load) return;
  const Tensor& out = *inst->outputs[0];
  const Roi written = inst->GetOutputWrittenRoi();
  const int64_t left = written.coord.w;
  const int64_t top = written.coord.h;
  QXDK_ASSERT(left >= 0 && top >= 0);
  const uint32_t aligned_w = out.real_dim.w + out.extra_alignment.w;
  const uint32_t alignment = march_.resizer_config.resizer_value_b;
  if (alignment != 0 && aligned_w % alignment != 0) {
    QXDK_INTERNAL_ERROR("resizer roi w: ", aligned_w, " should align to ", alignment);
  }
  const int64_t bottom =
      std::max<int64_t>(top + march_.resizer_config.resizer_min_height, top + static_cast<int64_t>(written.size.h));
  QXDK_CHECK(written.coord.n >= 0 && written.coord.n <= 255, "Equal(static_cast<from_int_type>(r), v)");
  open.info.reads_input_roi = 1;
  open.info.roi_input_index = static_cast<uint32_t>(out.attributes->input_index);
  open.info.roi[0] = static_cast<uint32_t>(left);
  open.info.roi[1] = static_cast<uint32_t>(top);
  open.info.roi[2] = static_cast<uint32_t>(left + aligned_w);
  open.info.roi[3] = static_cast<uint32_t>(bottom);
  open.info.reserved_1205[1] = static_cast<uint8_t>(written.coord.n);
}

void FunccallFormer::Run() {
  segment_.funccalls.clear();
  segment_.funccalls.emplace_back();
  segment_.funccalls.back().core = segment_.insts.front()->core_id;
  RecomputeRanges(0);
  size_t p = 0;
  while (p < Insts().size()) {
    // The list only grows while it is walked: the Inst stays alive where it is held.
    Inst* inst = Insts()[p].get();
    const uint32_t budget = Budget();
    std::set<RegisterRequirement> required = march_.GetRequiredRegisters(*inst);
    // The Vmin rebuild saves SRAM rows to its work buffers from any call: every call sets the
    // registers of their regions.
    if (compiler_.vmin_workaround) {
      for (const std::shared_ptr<Tensor>& buffer : compiler_.workaround_buffers) {
        RegisterRequirement region;
        region.kind = buffer->attributes->located_region;
        required.insert(region);
      }
    }
    const uint8_t core = inst->core_id;
    size_t restart = 0;
    if (budget_ns_ != 0 && CheckSpecialRegions(p, restart)) {
      p = restart;
      continue;
    }
    if (OpenCount() != 0 && core != segment_.funccalls.back().insts.back()->core_id) {
      if (p == 0 || CrossesCriticalRange(p - 1)) QXDK_FUNCCALL_FAILURE("Unexpected core switch");
      if (core > 1) QXDK_INTERNAL_ERROR("invalid core index: ", static_cast<uint32_t>(core), " (max: ", 2, ")");
      CloseFunccall();
    }
    const bool resizer_load = IsResizerLoad(*inst);
    if (resizer_load && segment_.funccalls.back().info.reads_input_roi != 0) {
      if (p == 0 || CrossesCriticalRange(p - 1)) QXDK_FUNCCALL_FAILURE("Unexpected resizer");
      CloseFunccall();
    }
    if (budget_ns_ != 0) {
      const uint64_t f = march_.frequency_mhz;
      const uint64_t estimate_ns = ((std::max(ddr_cycles_, compute_cycles_) + f / 2) / f) * 1000;
      if (budget_ns_ < estimate_ns && p != 0 && !CrossesCriticalRange(p - 1)) CloseFunccall();
    }
    if (!required.empty() && AllocateRegisters(p, required, budget, restart)) {
      p = restart;
      continue;
    }
    if (budget_ns_ != 0) {
      const uint64_t cycles = march_.EvaluateInstPerformance(*inst)->cost;
      (inst->IsLoadStore() ? ddr_cycles_ : compute_cycles_) += cycles;
    }
    Append(p, resizer_load);
    ++p;
  }
  CloseFunccall();
  DropLastFunccall();
  Verify();
  WriteRegisters();
}

void FunccallFormer::Verify() const {
  // Membership is tested on addresses; only whether a test fails depends on them.
  InstAddressTable in_segment(segment_.insts.size());
  bool added = true;
  for (const auto& inst : segment_.insts) {
    in_segment.Insert(inst.get(), added);
    if (!added) QXDK_INTERNAL_ERROR("duplicate instruction in segment?");
  }
  std::vector<bool> in_calls(in_segment.size(), false);
  size_t count = 0;
  for (const FunccallRecord& call : segment_.funccalls) {
    for (const auto& inst : call.insts) {
      const size_t slot = in_segment.Find(inst.get());
      if (slot == InstAddressTable::kAbsent) QXDK_INTERNAL_ERROR("instruction in fc but not in segment?");
      if (in_calls[slot]) QXDK_INTERNAL_ERROR("duplicate instruction in funccall?");
      in_calls[slot] = true;
      ++count;
      // Sets made anew by a give-back were checked when their call closed; every other set holds
      // what each of its Insts added, so the march is asked again only for a segment with one.
      if (!any_given_back_) continue;
      for (const RegisterRequirement& r : march_.GetRequiredRegisters(*inst)) {
        if (!call.registers.contains(r)) {
          QXDK_INTERNAL_ERROR("funccall does not set all registers required by the instruction");
        }
      }
    }
  }
  if (count != segment_.insts.size()) QXDK_INTERNAL_ERROR("instruction in segment but not in fc?");
}

void FunccallFormer::WriteRegisters() {
  for (size_t k = 0; k < segment_.funccalls.size(); ++k) {
    FunccallRecord& call = segment_.funccalls[k];
    const uint32_t budget = Budget();
    // Checked before anything is written: the entry has room for 32 registers only.
    if (call.registers.size() > budget || budget > kInfoRegisterSlots) QXDK_INTERNAL_ERROR("invalid register number");
    size_t slot = 0;
    for (const RegisterRequirement& r : call.registers) call.info.registers[slot++] = ToRegisterSlot(r);
    if (!compiler_.pmu_enabled) continue;
    const uint32_t last = march_.register_num - 1;
    QXDK_CHECK(march_.register_num >= 2 && march_.register_num <= kInfoRegisterSlots, "invalid register number");
    if (!march_.is_second_generation) {
      call.info.registers[last] = ToRegisterSlot({kPerfCounterRegisterKind, {}});
      continue;
    }
    if (k != 0) continue;
    if (call.info.registers[last].type != 0) QXDK_INTERNAL_ERROR("Bad register allocation");
    call.info.registers[last] = ToRegisterSlot({kPerfCounterRegisterKind, {}});
    if (call.info.registers[last - 1].type != 0) QXDK_INTERNAL_ERROR("Bad register allocation");
    call.info.registers[last - 1] = ToRegisterSlot({kPerfCounterSizeRegisterKind, {}});
  }
}

}  // namespace

uint64_t FunccallTimeBudgetNs(const CompilerOptions& options) {
  // An explicit 0 is kept as all ones by the command line: both mean no budget.
  return options.max_time_per_fc_ns == ~uint64_t{0} ? 0 : options.max_time_per_fc_ns;
}

FunccallRegisterSlot ToRegisterSlot(const RegisterRequirement& requirement) {
  FunccallRegisterSlot slot{};
  slot.type = static_cast<uint32_t>(requirement.kind);
  slot.a = requirement.values[0];
  slot.b = requirement.values[1];
  slot.c = requirement.values[2];
  for (size_t i = 0; i < 5; ++i) slot.runtime_words[i] = requirement.values[3 + i];
  return slot;
}

void Compiler::AssignFunccalls() {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment() || segment.insts.empty()) continue;
    // The layer groups are final here: a bias loaded for each convolution unit is loaded once.
    if (march_config->IsV31Family()) MergeSecondUnitBiasLoads(segment.insts);
    FunccallFormer(*this, segment).Run();
  }
  completed_steps.insert(kFunccallsFormed);
}

}  // namespace qxdk
