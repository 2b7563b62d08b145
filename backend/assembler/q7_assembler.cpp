// The first generation's assembler: which Insts get a check, no-operation and return words, the
// dispatch by chip, the work buffers of the Vmin workaround, and the rebuild of a second-revision
// function call with check pairing, dummy padding, SRAM save and restore, and the cycle report.
#include "backend/assembler/q7_assembler.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/q7_vmin_workaround.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {

using isa::Q7ACheck;
using isa::Q7AConv;
using isa::Q7AReorder;
using isa::Q7ASetConvAddr;
using isa::Q7ASetFeatureAddr;
using isa::Q7ASetOutput;

namespace {

// The rows a Reorder dummy covers, and so the rows saved for it.
constexpr uint32_t kVminRowCount = 100;
// The slice step of the ranges the workaround addresses, in slices.
constexpr uint32_t kVminSliceStep = 64;
// The work buffers: the rows saved for a Reorder dummy and those for a sumin-in-place Conv dummy.
constexpr int32_t kReorderBuffer = 0;
constexpr int32_t kConvSuminBuffer = 1;
constexpr uint32_t kHeapRegion = 4;

// Opcodes the rebuild tells apart.
constexpr uint32_t kStoreOpcode = 34;
constexpr uint32_t kLoadOpcode = 32;

// Per Vmin category: the cycle budget of its dummies and the cap on their whole copies.
struct VminBudget {
  uint64_t budget;
  int32_t limit;
};
// Category 1 has a zero budget and a zero cap, and Asynchronous sends no Conv of that category to
// the workaround. Callers look up with at(), so a category outside 0 to 3 throws std::out_of_range
// instead of getting a default budget.
const std::map<int, VminBudget>& VminBudgets() {
  static const std::map<int, VminBudget> kBudgets = {{0, {4000, -1}}, {1, {0, 0}}, {2, {8000, -1}}, {3, {16000, -1}}};
  return kBudgets;
}

// The caller passes its own __LINE__, so the report points at the failed rule and not at this
// helper.
[[noreturn]] void FailInternal(int line, const char* message) {
  q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, line, message);
}

// The QXDK_CHECK has to come before the dereference, because a march of another generation makes
// the dynamic_cast yield null.
const Q7Q7AConfig& AsQ7Config(const MarchConfig& march) {
  const auto* config = dynamic_cast<const Q7Q7AConfig*>(&march);
  QXDK_CHECK(config != nullptr, "the first-generation assembler needs a first-generation march");
  return *config;
}

// Every field is written, the zeros included, so that no field of the check is left unset.
std::shared_ptr<Q7ACheck> MakeUnitCheck(uint32_t unit) {
  auto check = std::make_shared<Q7ACheck>();
  for (uint32_t field = 0; field < isa::q7_check::kFieldCount; ++field)
    check->SetFieldValue(field, field == unit ? 1 : 0);
  return check;
}

// The working state of one rebuild.
class VminRebuild {
 public:
  // The five references are kept, not copied, so the arguments must outlive the call of Run.
  VminRebuild(const Q7PerfModel& model, const Q7Q7AConfig& march, const BInstList& input,
              const WorkaroundBuffers& buffers, const RegisterIndexMap& registers)
      : model_(model), march_(march), input_(input), buffers_(buffers), registers_(registers) {}

  // Works in three passes: time the input and build its timeline, walk the input once while
  // filling state_.output, then time the result with a fresh analyzer. It moves the output away at
  // the end, so one object serves one run.
  BInstList Run() {
    const std::shared_ptr<PerfAnalyzer> analyzer = model_.make_analyzer(march_.march);
    analyzer->Run(input_, "", false);
    const uint64_t input_cycles = model_.analyze(*analyzer).estimated_cycles;
    // Must come before the walk: Asynchronous decides on dummies from the cycles of the input
    // list, and the dummies inserted meanwhile do not shift them.
    BuildTimeline(*analyzer);
    // The index is a member because HoistSingleUnitCheck searches the input for a later check from
    // the current position on.
    for (position_ = 0; position_ < input_.size(); ++position_) Step(input_[position_]);
    // The walk must end with nothing pending: a check for each tracked instruction, a release for
    // each deferred restore, a compute instruction after the last settings, and every hoisted
    // check met again at its old place. Anything left over means the input list was not properly
    // paired.
    if (!state_.outstanding.empty()) FailInternal(__LINE__, "Unconsumed pending async");
    if (!deferred_.empty()) FailInternal(__LINE__, "Unconsumed pending insts");
    if (!settings_.empty()) FailInternal(__LINE__, "Unmatched inst detected");
    if (!state_.hoisted_checks.empty()) FailInternal(__LINE__, "Unconsumed checked earlier");
    const std::shared_ptr<PerfAnalyzer> second = model_.make_analyzer(march_.march);
    second->Run(state_.output, "", false);
    const uint64_t output_cycles = model_.analyze(*second).estimated_cycles;
    // The last figure is the new count as a percentage of the old one: 2000 cycles before and 2100
    // after print 105%. The casts keep the fraction that integer division would drop.
    std::cout << "Vmin WorkAround: "
              << " Orig cycles: " << input_cycles << " New cycles: " << output_cycles
              << " Comparison: " << static_cast<double>(output_cycles) * 100.0 / static_cast<double>(input_cycles)
              << "%" << std::endl;
    return std::move(state_.output);
  }

 private:
  // Start cycles by instruction, and the instructions by ascending end cycle (equal ends in the
  // analyzer's order); checks take no place in the timeline.
  void BuildTimeline(const PerfAnalyzer& analyzer) {
    // The ordered map sorts by end cycle, and push_back keeps instructions with the same end in
    // record order. WorkaroundConsidered needs this order for its binary search.
    std::map<uint32_t, std::vector<const BInst*>> by_end;
    for (const std::unique_ptr<TQFBase>& record : analyzer.records) {
      const BInst* inst = record->GetInstInfo();
      if (inst->GetOpcode() == Q7ACheck::kOpcode) continue;
      const auto start = static_cast<uint32_t>(record->GetFirstOffset());
      const auto end = static_cast<uint32_t>(record->GetFirstAddress());
      // Keyed by address: the lookup in WorkaroundConsidered succeeds when the record points at
      // the very object held in the input list, not at a clone.
      starts_[inst] = start;
      by_end[end].push_back(inst);
    }
    for (const auto& [end, insts] : by_end) {
      for (const BInst* inst : insts) timeline_.emplace_back(end, inst);
    }
  }

  // Sorts instructions by opcode: some pass straight through, settings wait in settings_, checks
  // release what they wait for, and asynchronous ones flush the settings. An opcode outside the
  // listed ones ends the rebuild.
  void Step(const std::shared_ptr<BInst>& inst) {
    const uint32_t opcode = inst->GetOpcode();
    switch (opcode) {
      case 0:
      case 9:
        if (state_.hoisted_checks.erase(inst.get()) == 0) state_.output.push_back(inst);
        return;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 10:
      case 11:
        // Held back because dummies may have to go out before the settings of the real
        // instruction.
        settings_.push_back(inst);
        return;
      case 7:
        // Flushes the settings like the other asynchronous instructions, but is not put on the
        // outstanding list, so no check has to consume it.
        Asynchronous(inst, false);
        return;
      case 8:
        // A check that HoistSingleUnitCheck already moved forward is dropped here. Its instruction
        // has left the outstanding list by then, so consuming it again would end in "Proper inst
        // is not found".
        if (state_.hoisted_checks.erase(inst.get()) == 0) Consume(inst);
        return;
      case 32:
      case 33:
      case 34:
      case 35:
      case 36:
      case 37:
      case 38:
      case 40:
      case 41:
        Asynchronous(inst, true);
        return;
      default:
        FailInternal(__LINE__, "Invalid instruction");
    }
  }

  // Removes and returns the one outstanding instruction of type T. The scan goes on after a match
  // so that a second one is noticed: a check names a unit, not an instruction, and with two
  // candidates the pairing would be ambiguous.
  template <typename T>
  std::shared_ptr<BInst> TakeOutstanding() {
    auto found = state_.outstanding.end();
    for (auto it = state_.outstanding.begin(); it != state_.outstanding.end(); ++it) {
      if (dynamic_cast<const T*>(it->get()) == nullptr) continue;
      if (found != state_.outstanding.end()) FailInternal(__LINE__, "Multiple inst of the same type is found");
      found = it;
    }
    if (found == state_.outstanding.end()) FailInternal(__LINE__, "Proper inst is not found");
    // Copied before the erase, which destroys the list's own pointer and invalidates the iterator.
    std::shared_ptr<BInst> taken = *found;
    state_.outstanding.erase(found);
    return taken;
  }

  // Each set field of the check takes its unit's instruction off the outstanding list. The check
  // is then emitted, followed by the restores that were waiting for one of those instructions.
  void Consume(const std::shared_ptr<BInst>& inst) {
    const auto& check = dynamic_cast<const Q7ACheck&>(*inst);
    BInstList consumed;
    if (check.GetParam4() != 0) consumed.push_back(TakeOutstanding<isa::Q7AConv>());
    if (check.GetParam5() != 0) consumed.push_back(TakeOutstanding<isa::Q7AFetchRoi>());
    if (check.GetParam8() != 0) consumed.push_back(TakeOutstanding<isa::Q7ALoadPyramid>());
    if (check.GetParam9() != 0) consumed.push_back(TakeOutstanding<isa::Q7ALoad>());
    if (check.GetParam3() != 0) consumed.push_back(TakeOutstanding<isa::Q7APooling>());
    // Both post-process stages belong to one instruction, so they share one take. With a take for
    // each, a check that sets both would fail on the second.
    if (check.GetParam1() != 0 || check.GetParam0() != 0) consumed.push_back(TakeOutstanding<isa::Q7APostProcess>());
    if (check.GetParam6() != 0) consumed.push_back(TakeOutstanding<isa::Q7AReorder>());
    if (check.GetParam2() != 0) consumed.push_back(TakeOutstanding<isa::Q7ARoiResize>());
    if (check.GetParam7() != 0) consumed.push_back(TakeOutstanding<isa::Q7AStore>());
    // Must precede the restores below, which write SRAM rows and may do so only after the wait for
    // the real instruction.
    state_.output.push_back(inst);
    for (const std::shared_ptr<BInst>& done : consumed) {
      const auto entry = deferred_.find(done.get());
      if (entry == deferred_.end()) continue;
      // Moved out before the erase, which destroys the map entry. The opcode in the pair tells
      // HoistSingleUnitCheck which outstanding instruction would be in the way of the restore.
      const std::pair<uint32_t, BInstList> restore = std::move(entry->second);
      deferred_.erase(entry);
      HoistSingleUnitCheck(state_, restore.first, restore.second, input_, position_);
    }
  }

  // Whether the instruction follows, on the first analysis's timeline, work of another category.
  bool WorkaroundConsidered(const BInst& inst) const {
    // An empty timeline also means an empty starts_, where the at() below would throw.
    if (timeline_.empty()) return true;
    const uint32_t start = starts_.at(&inst);
    // Finds the first entry that ends after the start; the one before it is the last to have ended
    // by then. With ends at 100, 250 and 400 and a start at 250, the search stops at 400 and the
    // predecessor is the entry ending at 250.
    const auto after = std::upper_bound(timeline_.begin(), timeline_.end(), start,
                                        [](uint32_t cycle, const auto& entry) { return cycle < entry.first; });
    if (after == timeline_.begin()) return true;
    const BInst* predecessor = std::prev(after)->second;
    // Happens when the instruction ends in the cycle it starts in, so that it finds itself as its
    // predecessor.
    if (predecessor == &inst) return true;
    return GetVminCategory(*predecessor) != GetVminCategory(inst);
  }

  // The order of output is dummies, held settings, real instruction. The dummies bring their own,
  // partly altered settings, so the real ones must follow them to be in force for the real
  // instruction.
  void Asynchronous(const std::shared_ptr<BInst>& inst, bool tracked) {
    if (WorkaroundConsidered(*inst)) {
      if (const auto* reorder = dynamic_cast<const Q7AReorder*>(inst.get());
          reorder != nullptr && reorder->GetParam5() != 0) {
        ReorderWorkaround(inst, *reorder);
      } else if (const auto* conv = dynamic_cast<const Q7AConv*>(inst.get());
                 conv != nullptr && GetVminCategory(*conv) != 1) {
        ConvWorkaround(inst, *conv);
      }
    }
    state_.output.insert(state_.output.end(), settings_.begin(), settings_.end());
    settings_.clear();
    state_.output.push_back(inst);
    if (tracked) state_.outstanding.push_back(inst);
  }

  // Clones are needed because ConvWorkaround changes addresses in its scratch list, while the
  // originals in settings_ are still to be emitted for the real instruction.
  BInstList ClonedSettings() const {
    BInstList scratch;
    for (const std::shared_ptr<BInst>& setting : settings_) scratch.push_back(setting->Clone());
    return scratch;
  }

  // Keyed by the real instruction, since Consume looks it up by that address. The restore is filed
  // under the load opcode, so a Load still outstanding at that time is checked first.
  void Defer(const BInst* key, BInstList restore) {
    if (deferred_.count(key) != 0) FailInternal(__LINE__, "Unexpected inst");
    deferred_.emplace(key, std::make_pair(kLoadOpcode, std::move(restore)));
  }

  // The fields count slices in fours, hence the factor: a base of 3 makes the range start at slice
  // 12.
  SramRange WorkaroundRange(uint32_t base, uint32_t groups) const {
    return SramRange(kVminSliceStep, march_.slice_height, 4 * base, groups);
  }

  // Puts dummy copies of the Conv, each list made of cloned settings, the Conv and its check,
  // ahead of the real one. A Conv that adds its sumin in place also needs rows saved, redirected
  // addresses and a deferred restore.
  void ConvWorkaround(const std::shared_ptr<BInst>& inst, const Q7AConv& conv) {
    const int category = GetVminCategory(conv);
    const VminBudget& budget = VminBudgets().at(category);
    const std::shared_ptr<Q7ASetOutput> set_output = FindUniqueInst<Q7ASetOutput>(settings_);
    const bool sumin_in_place = conv.GetLayerType() == 1 && set_output->GetParam5() == 2;
    BInstList scratch = ClonedSettings();
    scratch.push_back(conv.Clone());
    scratch.push_back(MakeUnitCheck(isa::q7_check::kConv));
    if (!sumin_in_place) {
      const BInstList padded = PadToCycleBudget(model_, scratch, budget.budget, budget.limit, march_.march);
      state_.output.insert(state_.output.end(), padded.begin(), padded.end());
      return;
    }
    // The dummies read their sumin from and write their output to the s rows before the real
    // output, which are saved first and restored once the real Conv has been checked.
    const std::shared_ptr<Q7ASetOutput> dummy_output = FindUniqueInst<Q7ASetOutput>(scratch);
    // Read before the field is zeroed two lines below; the save, the restore and the buffer size
    // all depend on this count.
    const uint32_t rows = dummy_output->GetParam7();
    dummy_output->SetParam6(0);
    dummy_output->SetParam7(0);
    const std::shared_ptr<Q7ASetFeatureAddr> feature_addr = FindUniqueInst<Q7ASetFeatureAddr>(scratch);
    const uint32_t base = feature_addr->GetParam4();
    const SramRange range = WorkaroundRange(base, feature_addr->GetParam2() + 1);
    // One step of the slice field is 16 groups of 4 slices, that is 64 slices. With a field of 2
    // and a base of 3 the start is slice 4 * (32 + 3) = 140.
    const SramPosition output_start(static_cast<int32_t>(4 * (16 * feature_addr->GetParam0() + base)),
                                    static_cast<int32_t>(feature_addr->GetParam5()));
    const SramPosition saved = output_start.Advance(&march_, -static_cast<int32_t>(rows), range);
    // Reverses the formula above to get the field value back: slice 140 with base 3 gives (140 -
    // 12) / 64 = 2.
    const uint32_t slice = DivExactly<uint32_t>(static_cast<uint32_t>(saved.slice_id) - 4 * base, kVminSliceStep);
    feature_addr->SetParam0(slice);
    feature_addr->SetParam5(static_cast<uint32_t>(saved.slice_offset));
    const std::shared_ptr<Q7ASetConvAddr> conv_addr = FindUniqueInst<Q7ASetConvAddr>(scratch);
    // The Conv address gets the same slice and offset as the feature address above, so the dummy
    // stays in place on the saved rows.
    conv_addr->SetParam3(slice);
    conv_addr->SetParam6(static_cast<uint32_t>(saved.slice_offset));
    const uint64_t address =
        FindWorkaroundBuffer(march_, buffers_, registers_, kConvSuminBuffer, uint64_t{rows} * 64 * march_.slice_word);
    // The address packs two values: the low 32 bits are the register, the high 32 bits the offset.
    // 0x0000010000000005 gives register 5 and offset 256.
    const auto reg = static_cast<uint32_t>(address & 0xFFFFFFFFu);
    const auto offset = static_cast<uint32_t>(address >> 32);
    const BInstList save = MakeSramToBufferCopy(march_, range, saved, rows, reg, offset);
    // The save has to stand in the output before the dummies, which overwrite these rows. It needs
    // the store unit, so a Store still outstanding is checked first.
    HoistSingleUnitCheck(state_, kStoreOpcode, save, input_, position_);
    const BInstList padded = PadToCycleBudget(model_, scratch, budget.budget, budget.limit, march_.march);
    state_.output.insert(state_.output.end(), padded.begin(), padded.end());
    Defer(inst.get(), MakeBufferToSramCopy(march_, range, saved, rows, reg, offset));
  }

  // Aims the dummy Reorder at the rows just behind the real one's output, saves those rows first
  // and defers their restore until the real Reorder has been checked.
  void ReorderWorkaround(const std::shared_ptr<BInst>& inst, const Q7AReorder& reorder) {
    const VminBudget& budget = VminBudgets().at(0);
    const SramRange range = WorkaroundRange(reorder.GetParam4(), reorder.GetParam1() + 1);
    const SramPosition own(static_cast<int32_t>(4 * (16 * reorder.GetParam0() + reorder.GetParam4())),
                           static_cast<int32_t>(reorder.GetParam3()));
    // The field holds the row count less one, as does the one set on the dummy below.
    const uint32_t own_rows = reorder.GetParam2() + 1;
    const SramPosition after = own.Advance(&march_, static_cast<int32_t>(own_rows), range);
    auto dummy = std::make_shared<Q7AReorder>(reorder);
    const uint32_t n = kVminRowCount;
    const uint64_t address =
        FindWorkaroundBuffer(march_, buffers_, registers_, kReorderBuffer, uint64_t{march_.slice_word} * n * 64);
    const auto reg = static_cast<uint32_t>(address & 0xFFFFFFFFu);
    const auto offset = static_cast<uint32_t>(address >> 32);
    const BInstList save = MakeSramToBufferCopy(march_, range, after, n, reg, offset);
    HoistSingleUnitCheck(state_, kStoreOpcode, save, input_, position_);
    // The dummy runs over the n rows after the Reorder's own.
    int32_t wraps = 0;
    // Advances to the last of the n rows, not past it: with n itself, a span that ends exactly at
    // the end of the range would already count as a wrap.
    after.Advance(&march_, static_cast<int32_t>(n - 1), range, &wraps);
    const uint32_t last_group = q7_generators::LastSliceIndex(range);
    const uint32_t group = range.GetSliceIndex(after);
    // A span that wraps needs the whole range, so the dummy keeps the range's base and starts at
    // its group. Otherwise the base moves up to the starting group and the rest shrinks: with last
    // group 7 and start group 5 the dummy gets group 0 and last group 2.
    if (wraps >= 1) {
      dummy->SetParam0(group);
      dummy->SetParam4(static_cast<uint32_t>(range.slice_id) / 4);
      dummy->SetParam1(last_group);
    } else {
      dummy->SetParam0(0);
      dummy->SetParam1(last_group - group);
      dummy->SetParam4(static_cast<uint32_t>(after.slice_id) / 4);
    }
    // In a range too small for both spans, the n rows come round to the Reorder's own rows, and
    // the dummy would destroy real data.
    if (SramPiecesOverlap(SplitSramSpan(own, &march_, own_rows, range), SplitSramSpan(after, &march_, n, range),
                          range)) {
      FailInternal(__LINE__, "Origin data is overwritten");
    }
    dummy->SetParam3(static_cast<uint32_t>(after.slice_offset));
    dummy->SetParam2(n - 1);
    BInstList scratch = ClonedSettings();
    scratch.push_back(dummy);
    scratch.push_back(MakeUnitCheck(isa::q7_check::kReorder));
    const BInstList padded = PadReorderToCycleBudget(model_, scratch, budget.budget, budget.limit, march_.march);
    state_.output.insert(state_.output.end(), padded.begin(), padded.end());
    Defer(inst.get(), MakeBufferToSramCopy(march_, range, after, n, reg, offset));
  }

  const Q7PerfModel& model_;
  const Q7Q7AConfig& march_;
  const BInstList& input_;
  const WorkaroundBuffers& buffers_;
  const RegisterIndexMap& registers_;
  size_t position_ = 0;
  Q7AssemblyState state_;
  // Settings seen since the last asynchronous instruction, in input order.
  BInstList settings_;
  // Restores by the asynchronous instruction whose check releases them (looked up, never walked).
  std::map<const BInst*, std::pair<uint32_t, BInstList>> deferred_;
  std::unordered_map<const BInst*, uint32_t> starts_;
  // Pairs of end cycle and instruction, ascending by end; upper_bound relies on that order.
  std::vector<std::pair<uint32_t, const BInst*>> timeline_;
};

}  // namespace

Q7Assembler::Q7Assembler(Q7PerfModel perf_model) : perf_model_(std::move(perf_model)) {}

std::shared_ptr<CheckInst> Q7Assembler::MakeCheck(const std::shared_ptr<Inst>& inst) const {
  // AssembleCheck must know each of these types, through its switch or CheckeeTable. A type added
  // here alone ends there in an internal error.
  static const std::set<int32_t> kChecked = {
      CONV,        POOLING,     ROI_RESIZE, DETECTION_POST_PROCESS, STORE, FETCH_ROI, REORDER,
      CHANNEL_MAX, MOVE_TENSOR, SLICE_FILL,
  };
  const int32_t type = inst->GetType();
  // A Load from the resizer gets no check, in line with AssembleCheck, which sets no field for it.
  // The output is looked at for Loads alone.
  const bool checked =
      kChecked.count(type) != 0 || (type == LOAD && inst->OutputAt()->attributes->input_source != kInputFromResizer);
  if (!checked) return nullptr;
  return MakeInst<CheckInst>(inst->name + "_check", inst);
}

std::shared_ptr<BInst> Q7Assembler::MakeNop() const { return std::make_shared<isa::Q7Nop>(); }

std::shared_ptr<BInst> Q7Assembler::MakeReturn() const { return std::make_shared<isa::Q7Return>(); }

BInstList Q7Assembler::AssembleInst(const MarchConfig& march, const CompilerOptions& options,
                                    const RegisterIndexMap& registers, const Inst& inst) const {
  if (march.march == kMarchQ7A) return AssembleInstQ7A(march, options, registers, inst);
  if (march.march == kMarchQ7) return AssembleInstQ7(march, options, registers, inst);
  QXDK_INTERNAL_ERROR();
}

BInstList Q7Assembler::AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                                     const RegisterIndexMap& registers) const {
  const Q7Q7AConfig& config = AsQ7Config(march);
  // Comes after the cast, so a march of another generation is an error here and is not returned
  // unchanged.
  if (config.march != kMarchQ7A) return insts;
  // The reordering has to come first: the rebuild's timeline, positions and search for later
  // checks all refer to the final order of its input.
  return RebuildWithVminWorkaround(config, ReorderByEstimatedCycles(insts), buffers, registers);
}

BInstList Q7Assembler::RebuildWithVminWorkaround(const MarchConfig& march, const BInstList& input,
                                                 const WorkaroundBuffers& buffers,
                                                 const RegisterIndexMap& registers) const {
  return VminRebuild(perf_model_, AsQ7Config(march), input, buffers, registers).Run();
}

WorkaroundBuffers Q7Assembler::GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const {
  const Q7Q7AConfig& config = AsQ7Config(march);
  if (options.vmin_workaround == 0 || config.march != kMarchQ7A) return {};
  struct Plan {
    const char* name;
    int32_t index;
    uint32_t channels;
  };
  // The first size is the product ReorderWorkaround asks for. The second must cover the rows * 64
  // * slice_word that ConvWorkaround asks for, whatever the Conv's row count.
  const Plan plans[] = {
      {"vmin_reorder_buffer", kReorderBuffer, kVminRowCount * config.slice_word * 64},
      {"vmin_conv_sumin_inplace_buffer", kConvSuminBuffer,
       AlignFloor<uint32_t>(config.slice_num, 64) * config.slice_height * config.slice_word},
  };
  WorkaroundBuffers buffers;
  for (const Plan& plan : plans) {
    std::shared_ptr<Tensor> buffer = Tensor::CreateDefaultFeature(plan.name);
    buffer->attributes->tensor_type = kTensorAssemblerBuffer;
    buffer->SetDimVectorMapper({0, 1, 2, 3});
    const T4<uint32_t> dims{1, 1, 1, plan.channels};
    buffer->SetRealDim(dims);
    buffer->SetAlignedDim(dims);
    buffer->SetDdrDim(buffer->GetAlignedDim());
    // FindWorkaroundBuffer is called with the same two constants, so index and purpose must stay
    // matched.
    buffer->attributes->workaround_buffer_index = plan.index;
    buffer->attributes->located_region = static_cast<int32_t>(kHeapRegion);
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

}  // namespace qxdk
