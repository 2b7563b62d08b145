// The first-generation performance analyzer: the reader of hardware performance data, the
// taking of setting instructions and the operation handlers of both chips.
#include "hwmodel/q7_perf_analyzer.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "common/numeric.h"
#include "common/report.h"
#include "hwmodel/tqf_records.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

using Pending = std::vector<std::shared_ptr<const BInst>>;

// Opcodes of the post-process operation and of the setting that precedes it; the hardware data
// reader needs both to know how many counter values to expect.
constexpr uint32_t kPostProcess = 41;
constexpr uint32_t kSetPostProcessBlock = 10;
// One above the highest counter type, 11, so it cannot collide with a real one.
constexpr uint32_t kNoCounter = 12;

// Removes and returns every pending instruction of class T, in arrival order.
template <class T>
std::vector<std::shared_ptr<const BInst>> TakeAll(Pending* pending) {
  std::vector<std::shared_ptr<const BInst>> taken;
  Pending kept;
  for (std::shared_ptr<const BInst>& inst : *pending) {
    if (isa::AsQ7<T>(inst.get()) != nullptr) {
      taken.push_back(std::move(inst));
    } else {
      // Settings of other classes stay pending in their old order for the operation that asks for
      // them.
      kept.push_back(std::move(inst));
    }
  }
  pending->swap(kept);
  return taken;
}

template <class T>
std::shared_ptr<const T> TakeOne(Pending* pending) {
  std::vector<std::shared_ptr<const BInst>> taken = TakeAll<T>(pending);
  // A missing setting and a duplicate both stop the analysis. The static cast below relies on
  // TakeAll having kept only instructions that AsQ7<T> recognises.
  if (taken.size() != 1) QXDK_INTERNAL_ERROR("expect 1 set_xx instruction, but got ", taken.size());
  return std::static_pointer_cast<const T>(taken.front());
}

// The classes of one chip.
template <bool kSecondRevision>
struct Family {
  // Selects between the two chips' classes, so that each handler body is written once and
  // instantiated with Family<false> or Family<true>.
  template <class First, class Second>
  using Pick = std::conditional_t<kSecondRevision, Second, First>;
  using SetDdrAddr = Pick<isa::Q7SetDdrAddr, isa::Q7ASetDdrAddr>;
  using SetFeatureAddr = Pick<isa::Q7SetFeatureAddr, isa::Q7ASetFeatureAddr>;
  using SetFeature = Pick<isa::Q7SetFeature, isa::Q7ASetFeature>;
  using SetConvAddr = Pick<isa::Q7SetConvAddr, isa::Q7ASetConvAddr>;
  using SetOutput = Pick<isa::Q7SetOutput, isa::Q7ASetOutput>;
  using SetFetchRoi = Pick<isa::Q7SetFetchRoi, isa::Q7ASetFetchRoi>;
  using SetPostProcessBlock = Pick<isa::Q7SetPostProcessBlock, isa::Q7ASetPostProcessBlock>;
  using SetPostProcessParam = Pick<isa::Q7SetPostProcessParam, isa::Q7ASetPostProcessParam>;
  using LoadPyramid = Pick<isa::Q7LoadPyramid, isa::Q7ALoadPyramid>;
  using PostProcess = Pick<isa::Q7PostProcess, isa::Q7APostProcess>;
};

// Carries over only `cost.cost`. A handler that needs another figure of the cost has to copy it
// itself, as PostProcessHandler does with the second cost.
std::unique_ptr<TQFBase> PerfRecord(const std::shared_ptr<const BInst>& inst, const TQFBase& cost) {
  TQFResourceMap resources;
  return std::make_unique<TQFForPerf>(1, inst, cost.cost, 0, 0, 0.0, std::string(), std::move(resources));
}

template <class F>
std::unique_ptr<TQFBase> FetchResizedImageHandler(Q7Q7APerfAnalyzer& analyzer,
                                                  const std::shared_ptr<const BInst>& inst) {
  return PerfRecord(inst, MakeQ7FetchResizedImageTqf(analyzer.march_config(), *inst));
}

template <class F>
std::unique_ptr<TQFBase> LoadPyramidHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeAll<typename F::SetDdrAddr>(&analyzer.pending_sets);
  const auto* load = isa::AsQ7<typename F::LoadPyramid>(inst.get());
  QXDK_ASSERT(load != nullptr);
  // Param4 is the line width, param5 the number of lines, param6 the chroma plane.
  const uint32_t w = load->GetParam4();
  const uint32_t h = load->GetParam5();
  // The cycles are estimated per line: a pyramid of no lines has none to estimate.
  if (h == 0) QXDK_INTERNAL_ERROR("a load pyramid without lines");
  // Each chroma line is as wide as a luma line, and an odd line count rounds up: w 7 and h 5 give
  // 35 + 7 * 3 = 56 bytes.
  uint32_t bytes = w * h;
  if (load->GetParam6() != 0) bytes += w * (AlignCeil<uint32_t>(h, 2) / 2);
  // The total is spread over the h lines, rounded up per line: 56 bytes over 5 lines are passed as
  // 12 bytes per line.
  uint64_t cycles = analyzer.march_config().EstimateDdrAccessCycles(AlignCeil<uint32_t>(bytes, h) / h, h, 2);
  // PairTransfers has filled this set before any handler runs; an overlapping pyramid load pays
  // the same 300 cycles as a contended store.
  if (analyzer.concurrent_transfers.count(inst.get()) != 0) cycles += 300;
  TQFResourceMap resources;
  return std::make_unique<TQFForPerf>(1, inst, cycles, 0, bytes, 0.0, std::string(), std::move(resources));
}

template <class F>
std::unique_ptr<TQFBase> ReorderHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  return PerfRecord(inst, MakeQ7ReorderTqf(analyzer.march_config(), *inst));
}

template <class F>
std::unique_ptr<TQFBase> FetchRoiHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeOne<typename F::SetFeatureAddr>(&analyzer.pending_sets);
  // The address setting above is taken only to use it up; a setting left behind would make the
  // next TakeOne of its class find two, or fail the final check of RunWith.
  const auto fetch_roi = TakeOne<typename F::SetFetchRoi>(&analyzer.pending_sets);
  return PerfRecord(inst, MakeQ7FetchRoiTqf(analyzer.march_config(), *fetch_roi, *inst));
}

template <class F>
std::unique_ptr<TQFBase> ConvHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeOne<typename F::SetFeatureAddr>(&analyzer.pending_sets);
  (void)TakeOne<typename F::SetConvAddr>(&analyzer.pending_sets);
  const auto feature = TakeOne<typename F::SetFeature>(&analyzer.pending_sets);
  const auto output = TakeOne<typename F::SetOutput>(&analyzer.pending_sets);
  // The cost depends on the feature and output settings besides the instruction. The addresses do
  // not enter it, yet exactly one of each must be present.
  const TQFBase cost = GetConvBInstPerformance(analyzer.march_config(), *inst, *feature, *output);
  TQFResourceMap resources;
  return std::make_unique<TQFForPerf>(1, inst, cost.cost, cost.first_quantity, 0, 0.0, std::string(),
                                      std::move(resources));
}

template <class F>
std::unique_ptr<TQFBase> PoolingHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeOne<typename F::SetFeatureAddr>(&analyzer.pending_sets);
  const auto feature = TakeOne<typename F::SetFeature>(&analyzer.pending_sets);
  return PerfRecord(inst, MakeQ7PoolingTqf(analyzer.march_config(), *inst, *feature));
}

template <class F>
std::unique_ptr<TQFBase> RoiResizeHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeOne<typename F::SetFeatureAddr>(&analyzer.pending_sets);
  const auto feature = TakeOne<typename F::SetFeature>(&analyzer.pending_sets);
  const auto output = TakeOne<typename F::SetOutput>(&analyzer.pending_sets);
  // The cost comes from the two settings alone; the instruction is only attached to the record.
  return PerfRecord(inst, MakeQ7RoiResizeTqf(analyzer.march_config(), *feature, *output));
}

template <class F>
std::unique_ptr<TQFBase> PostProcessHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  const auto block = TakeOne<typename F::SetPostProcessBlock>(&analyzer.pending_sets);
  const auto params = TakeOne<typename F::SetPostProcessParam>(&analyzer.pending_sets);
  if (isa::AsQ7<typename F::PostProcess>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
  // Remembered for the Check that retires this operation: CollectPostProcess tells the two stages
  // apart by this flag. `at` requires the entry that RunWith creates just before calling the
  // handler.
  analyzer.inst_values.at(inst.get())["block_last_flag"] = block->GetBlockLastFlag();
  const TQFBase cost = MakeQ7PostProcessTqf(analyzer.march_config(), *block, *params, *inst);
  std::unique_ptr<TQFBase> record = PerfRecord(inst, cost);
  // A second cost of 0 stands for "not given", so the completion time falls back to the issue
  // cost.
  record->second_cost = cost.second_cost != 0 ? cost.second_cost : cost.cost;
  return record;
}

// The transfer of a load or store of class T (chunk length in field 5, in units of `unit` bytes)
// with the byte count (the size field) of the group's one SetDdrAddr of class A. The classes carry no half or RAM
// fields: their transfers always go to DDR whole.
template <class T, class A>
std::unique_ptr<TQFBase> DdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst, bool is_load,
                                 uint32_t unit) {
  const T* transfer = isa::AsQ7<T>(inst.get());
  QXDK_ASSERT(transfer != nullptr);
  const auto address = TakeOne<A>(&analyzer.pending_sets);
  Q7DdrTransfer t;
  t.bytes = address->GetParam2();  // the region size; field 3 is its address
  // Widened before the multiplication. With a unit of 16, a field value of 4 means chunks of 64
  // bytes; the region size must then be a multiple of 64.
  t.chunk_length = uint64_t{transfer->GetParam5()} * unit;
  t.is_load = is_load;
  // Relies on PairTransfers having run over the whole list first, since a transfer may overlap one
  // that is issued later.
  t.contended = CountInstructionMarks(analyzer.concurrent_transfers, inst.get()) != 0;
  return EstimateQ7DdrTransfer(analyzer.march_config(), inst, t);
}

template <bool kSecondRevision>
std::map<uint32_t, Q7PerfHandler> MakeHandlers() {
  using F = Family<kSecondRevision>;
  // Keyed by opcode. Settings, Check and the fixed-cost opcodes 0 and 9 are missing because
  // RunWith treats them itself; another opcode without an entry ends there as not implemented.
  const std::pair<uint32_t, Q7PerfHandler> kList[] = {
      {7, &FetchResizedImageHandler<F>},
      {32, kSecondRevision ? &Q7ALoadDdrCost : &Q7LoadDdrCost},
      {33, &LoadPyramidHandler<F>},
      {34, kSecondRevision ? &Q7AStoreDdrCost : &Q7StoreDdrCost},
      {35, &ReorderHandler<F>},
      {36, &FetchRoiHandler<F>},
      {37, &ConvHandler<F>},
      {38, &PoolingHandler<F>},
      {40, &RoiResizeHandler<F>},
      {41, &PostProcessHandler<F>},
  };
  return std::map<uint32_t, Q7PerfHandler>(std::begin(kList), std::end(kList));
}

template <class T>
bool MarksLastBlock(const BInst& inst) {
  const T* block = isa::AsQ7<T>(&inst);
  // An instruction of another class counts as not being the last block.
  return block != nullptr && block->GetBlockLastFlag() == 1;
}

constexpr uint32_t kCheckOpcode = 8;
// Measured values have 28 bits and so stay below this limit. The sentinels above it are 0xFFFFFFFD
// for an opcode without a counter, 0xFFFFFFFE for a value absent from the data and 0xFFFFFFFF for
// a run without data.
constexpr uint32_t kUnmeasured = 0xFFFFFFFCu;  // this value and above are sentinels

// The Check flags in the order they are handled (the two post-process flags last), each with its
// field in the Check word (the fields the assembler sets and the simulator waits on), the opcode
// it retires and the stage it names.
struct CheckStage {
  size_t flag;
  uint32_t opcode;
  const char* name;
};
// The order fixes the order of the names in a Check record's "to_check" text: a Check of conv and
// load yields "load,conv".
constexpr CheckStage kCheckStages[] = {
    {isa::q7_check::kLoad, 32, "load"},       {isa::q7_check::kLoadPyramid, 33, "ldpym"},
    {isa::q7_check::kStore, 34, "store"},     {isa::q7_check::kConv, 37, "conv"},
    {isa::q7_check::kPooling, 38, "pooling"}, {isa::q7_check::kRoiResize, 40, "roiresize"},
    {isa::q7_check::kReorder, 35, "reorder"}, {isa::q7_check::kFetchRoi, 36, "fetchroi"},
};
constexpr size_t kPostProcessStage1Flag = isa::q7_check::kPostProcessStage1;
constexpr size_t kPostProcessStage2Flag = isa::q7_check::kPostProcessStage2;

bool CheckFlag(const BInst& check, size_t flag) {
  const auto* fields = dynamic_cast<const isa::Q7FamilyBInst*>(&check);
  QXDK_ASSERT(fields != nullptr);
  return fields->GetFieldValue(flag) != 0;
}

// For instructions that are neither timed by a handler nor waited for by a Check.
std::unique_ptr<TQFBase> FixedRecord(const std::shared_ptr<const BInst>& inst, uint64_t cycles) {
  TQFResourceMap resources;
  return std::make_unique<TQFForPerf>(0, inst, cycles, 0, 0, 0.0, std::string(), std::move(resources));
}

}  // namespace

std::unique_ptr<TQFBase> EstimateQ7DdrTransfer(const MarchConfig& config, std::shared_ptr<const BInst> inst,
                                               const Q7DdrTransfer& transfer) {
  // Indexed by `ram_mode`; `at` throws for a mode above 3.
  static const std::vector<uint64_t> kRamFactors = {4, 8, 64, 16};
  uint64_t bytes = transfer.bytes;
  // A chunk length that does not divide the byte count makes the instruction malformed.
  if (transfer.chunk_length != 0) (void)DivExactly(bytes, transfer.chunk_length);
  // Halved only after the divisibility test, which applies to the full byte count.
  if (transfer.half) bytes >>= 1;
  // The chunks of a strided transfer stream from DDR back to back: the hardware model times the
  // transfer as its bytes in one run, and the estimate does the same (timing each chunk as a run of
  // its own would round every chunk up to the 64-byte burst).
  uint64_t cycles = config.EstimateDdrAccessCycles(bytes, 1, transfer.is_load ? 1 : 0);
  if (transfer.contended) cycles += transfer.is_load ? 400 : 300;
  TQFResourceMap resources;
  if (transfer.ram_access) {
    // A RAM transfer replaces the DDR estimate, including the contention surcharge. The byte count
    // must divide exactly: with mode 1 and a slice_word of 8, 4096 bytes take 4096 / 64 = 64
    // cycles.
    cycles = DivExactly(bytes, kRamFactors.at(transfer.ram_mode) * config.slice_word);
    resources["accessing_ram"] = "1";
  }
  return MakeTQFForPerf(std::move(inst), cycles, bytes, 0.0, resources);
}

size_t CountInstructionMarks(const std::set<const BInst*>& set, const BInst* inst) { return set.count(inst); }

std::unique_ptr<TQFBase> Q7StoreDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  // This chip's chunk length is already in bytes; the Q7A variants below pass 16 because theirs
  // counts 16-byte units.
  return DdrCost<isa::Q7Store, isa::Q7SetDdrAddr>(analyzer, inst, false, 1);
}
std::unique_ptr<TQFBase> Q7LoadDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  return DdrCost<isa::Q7Load, isa::Q7SetDdrAddr>(analyzer, inst, true, 1);
}
std::unique_ptr<TQFBase> Q7AStoreDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  return DdrCost<isa::Q7AStore, isa::Q7ASetDdrAddr>(analyzer, inst, false, 16);
}
std::unique_ptr<TQFBase> Q7ALoadDdrCost(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  return DdrCost<isa::Q7ALoad, isa::Q7ASetDdrAddr>(analyzer, inst, true, 16);
}

// Opcode 41 has no entry: its counters, types 9 and 10, depend on the block flag and are counted
// in ReadHwPerfData. RunWith therefore leaves the estimate of a post-process record unchanged.
uint32_t GetQ7HwCounterType(uint32_t opcode) {
  static const std::map<uint32_t, uint32_t> kTypes = [] {
    const std::pair<uint32_t, uint32_t> kList[] = {{37, 0}, {32, 1}, {33, 2}, {35, 3}, {34, 4},
                                                   {38, 5}, {7, 6},  {36, 7}, {40, 8}, {8, 11}};
    return std::map<uint32_t, uint32_t>(std::begin(kList), std::end(kList));
  }();
  const auto found = kTypes.find(opcode);
  return found == kTypes.end() ? kNoCounter : found->second;
}

Q7Q7APerfAnalyzer::Q7Q7APerfAnalyzer(std::shared_ptr<const MarchConfig> march_config)
    : PerfAnalyzer(std::move(march_config)) {}

Q7Q7APerfAnalyzer::~Q7Q7APerfAnalyzer() = default;

void Q7Q7APerfAnalyzer::Run(const BInstList& binsts, const std::string&, bool) {
  // Without hardware data the records hold pure estimates. Any march other than Q7A takes the Q7
  // handlers.
  if (march_config().march == kMarchQ7A) {
    RunQ7A(binsts, {});
  } else {
    RunQ7(binsts, {});
  }
}

void Q7Q7APerfAnalyzer::RunQ7(const BInstList& binsts, const std::vector<uint8_t>& hw_data) {
  RunWith(binsts, hw_data, GetQ7PerfHandlers());
}

void Q7Q7APerfAnalyzer::RunQ7A(const BInstList& binsts, const std::vector<uint8_t>& hw_data) {
  RunWith(binsts, hw_data, GetQ7APerfHandlers());
}

// Every load, load pyramid and store must be checked before the next of its kind; those that are
// outstanding together are contended.
void Q7Q7APerfAnalyzer::PairTransfers(const BInstList& binsts) {
  // Each slot holds the one unchecked transfer of its kind, and `n` counts the occupied slots.
  std::array<const BInst*, 3> slots{};  // load, load pyramid, store
  static constexpr size_t kSlotFlags[] = {isa::q7_check::kLoad, isa::q7_check::kLoadPyramid, isa::q7_check::kStore};
  static constexpr const char* kMissing[] = {"Is there no load Binst for checking?",
                                             "Is there no loadpyramid Binst for checking?",
                                             "Is there no store Binst for checking?"};
  size_t n = 0;
  for (const std::shared_ptr<BInst>& inst : binsts) {
    const uint32_t kind = inst->GetInstKind();
    // Kind 4 is the Check. Kinds 5, 6 and 7 are store, load and load pyramid, which the slot
    // expression below maps to 2, 0 and 1.
    if (kind == 4) {
      for (size_t slot = 0; slot < 3; ++slot) {
        if (!CheckFlag(*inst, kSlotFlags[slot])) continue;
        if (slots[slot] == nullptr) QXDK_INTERNAL_ERROR(kMissing[slot]);
        slots[slot] = nullptr;
        --n;
      }
    } else if (kind >= 5 && kind <= 7) {
      const size_t slot = kind == 6 ? 0 : kind == 7 ? 1 : 2;
      if (slots[slot] != nullptr) {
        QXDK_INTERNAL_ERROR("Inst: ", slots[slot]->GetName(), slot == 1 ? "is not be checked?" : " is not be checked?");
      }
      slots[slot] = inst.get();
      ++n;
    }
    // Tested after each instruction, so a long transfer is marked along with each one it overlaps.
    // For load A, store B, check of B, store C, the set ends up with A, B and C; inserting A twice
    // changes nothing.
    if (n > 1) {
      for (const BInst* waiting : slots) {
        if (waiting != nullptr) concurrent_transfers.insert(waiting);
      }
    }
  }
  // A transfer still unchecked at the end of the list is an error.
  if (n != 0) QXDK_INTERNAL_ERROR();
}

// Walks the list once and turns each instruction other than a setting into one record. Settings
// wait in `pending_sets` until their operation takes them, operations wait in `outstanding` until
// a Check retires them, and each core has two time cursors: one for the issue time and one for the
// completion time, which must not fall behind it.
void Q7Q7APerfAnalyzer::RunWith(const BInstList& binsts, const std::vector<uint8_t>& hw_data,
                                const std::map<uint32_t, Q7PerfHandler>& handlers) {
  records.clear();
  ReadHwPerfData(binsts, hw_data);
  // Has to precede the loop, because the transfer handlers read the contention marks.
  PairTransfers(binsts);
  uint32_t segment = 0;
  uint64_t total_sync = 0;
  // One cursor per core; `at` rejects a core index above 1.
  std::array<uint64_t, 2> issue{};
  std::array<uint64_t, 2> completion{};
  for (const std::shared_ptr<BInst>& inst : binsts) {
    const size_t core = SynchronizeCores(*inst, &segment, &total_sync, &issue, &completion);
    const size_t before = records.size();
    const uint32_t opcode = inst->GetOpcode();
    bool appended = true;
    if (opcode == 0 || opcode == 9) {
      records.push_back(FixedRecord(inst, 4));
    } else if ((opcode >= 1 && opcode <= 6) || opcode == 10 || opcode == 11) {
      // A setting makes no record, but the cursors still advance by 4 for it further down.
      pending_sets.push_back(inst);
      appended = false;
    } else if (opcode == kCheckOpcode) {
      records.push_back(AnalyzeCheck(issue.at(core), completion.at(core), inst));
    } else if (const auto handler = handlers.find(opcode); handler != handlers.end()) {
      // Creates the entry, or empties that of an earlier occurrence, before the handler writes its
      // values into it.
      inst_values[inst.get()].clear();
      // Taken before the record is appended, so a handler must return its record and not append
      // one itself.
      const size_t index = records.size();
      auto entry = std::find_if(outstanding.begin(), outstanding.end(),
                                [&](const std::pair<const BInst*, size_t>& e) { return e.first == inst.get(); });
      if (entry == outstanding.end()) {
        outstanding.emplace_back(inst.get(), index);
      } else {
        // The same instruction object can occur again in the list; its entry then points to the
        // newest record, and a Check still finds exactly one.
        entry->second = index;
      }
      records.push_back(handler->second(*this, inst));
      // The same 4 cycles by which the cursors move on: the operation runs on while the following
      // instructions are issued.
      records.back()->SetInitialAddress(4);
    } else {
      const std::string message = "execute machine instruction " + inst->GetName();
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
    if (appended) {
      records.back()->SetMark(static_cast<int32_t>(core));
      records.back()->record_id = std::as_const(*inst).GetDebugInfo().segment_id;
    }
    if (records.size() < before) QXDK_INTERNAL_ERROR("binst perf info deleted in this loop?");
    TQFBase* record = records.size() > before ? records.back().get() : nullptr;
    if (record != nullptr) {
      // Places the record at the current cursors. This must happen before a Check reads its end
      // times through GetFirstAddress and GetSecondAddress.
      record->SetFirstOffset(issue.at(core));
      record->SetSecondOffset(completion.at(core));
    }
    const uint32_t type = GetQ7HwCounterType(opcode);
    if (type != kNoCounter && record != nullptr) {
      // Takes the next value of this counter type, so measurements are matched to instructions by
      // their order within the type.
      const uint32_t value = NextHardwareValue(type);
      if (value < kUnmeasured) {
        const uint64_t old_completion = record->second_cost != 0 ? record->second_cost : record->cost;
        record->cost = value;
        // The completion cost may grow but not shrink: an estimate of 900 with a measurement of
        // 700 gives cost 700 and second cost 900; a measurement of 1000 gives 1000 for both.
        record->second_cost = std::max<uint64_t>(value, old_completion);
        if (opcode == kCheckOpcode) record->SetInitialAddress(value);
      }
    }
    if (opcode == kCheckOpcode) {
      // Only a Check waits, so only it moves the cursors to its end times. After a measured value
      // these follow the replaced costs.
      issue.at(core) = record->GetFirstAddress();
      completion.at(core) = record->GetSecondAddress();
    } else {
      issue.at(core) += 4;
      completion.at(core) += 4;
    }
    if (completion.at(core) < issue.at(core)) QXDK_INTERNAL_ERROR("worst current cycles less than current cycle ?");
  }
  // A leftover setting belongs to no operation, which means the list is malformed.
  if (!pending_sets.empty()) QXDK_INTERNAL_ERROR();
  // The sum is attached to the last record, so a reader of the records finds it once.
  if (total_sync != 0 && !records.empty()) {
    TQFResourceMap resources = records.back()->GetResourceMap();
    resources["total_multicore_sync_cycles"] = std::to_string(total_sync);
    records.back()->SetResourceMap(std::move(resources));
  }
}

// Waits for the operations whose flags are set. Its end is the latest end among them, but at least
// 4 cycles after the cursor: a load issued at 0 with cost 500 and checked at cursor 4 gives max(8,
// 500) = 500 and a Check cost of 496. Issue and completion times are followed separately.
std::unique_ptr<TQFBase> Q7Q7APerfAnalyzer::AnalyzeCheck(uint64_t issue_cursor, uint64_t completion_cursor,
                                                         const std::shared_ptr<const BInst>& check) {
  if (completion_cursor < issue_cursor) QXDK_INTERNAL_ERROR();
  uint64_t issue_end = issue_cursor + 4;
  uint64_t completion_end = completion_cursor + 4;
  std::string stages;
  auto retire = [&](const std::vector<size_t>& taken, const char* name) {
    // A flag with no outstanding operation, or with two, stops the analysis.
    if (taken.size() != 1) QXDK_INTERNAL_ERROR("expect 1 async instruction, but got ", taken.size());
    TQFBase& record = *records.at(taken.front());
    issue_end = std::max(issue_end, record.GetFirstAddress());
    completion_end = std::max(completion_end, record.GetSecondAddress());
    if (!stages.empty()) stages += ",";
    stages += name;
  };
  for (const CheckStage& stage : kCheckStages) {
    if (!CheckFlag(*check, stage.flag)) continue;
    std::vector<size_t> taken;
    // Finds the matching operations and removes them in one pass, so a later Check cannot retire
    // the same one again.
    std::erase_if(outstanding, [&](const std::pair<const BInst*, size_t>& entry) {
      if (entry.first->GetOpcode() != stage.opcode) return false;
      taken.push_back(entry.second);
      return true;
    });
    retire(taken, stage.name);
  }
  // Stage 2 waits for the post-process marked as last block, stage 1 alone for one that is not.
  // The combined case is tested first, since stage 1 is set in both.
  if (CheckFlag(*check, kPostProcessStage2Flag)) {
    if (!CheckFlag(*check, kPostProcessStage1Flag)) {
      QXDK_INTERNAL_ERROR("pp stage1 must be checked together with Pp stage2");
    }
    retire(CollectPostProcess(1), "ppstage1and2");
  } else if (CheckFlag(*check, kPostProcessStage1Flag)) {
    retire(CollectPostProcess(0), "ppstage1");
  }
  TQFResourceMap resources{{"to_check", stages}};
  // The costs are durations measured from the cursors; RunWith adds the cursors again as offsets.
  auto record =
      std::make_unique<TQFForPerf>(2, check, issue_end - issue_cursor, 0, 0, 0.0, std::string(), std::move(resources));
  record->second_cost = completion_end - completion_cursor;
  return record;
}

// Removes the post-process operations whose stored block flag equals `flag` and returns their
// record indices. One without a stored flag stays outstanding.
std::vector<size_t> Q7Q7APerfAnalyzer::CollectPostProcess(uint32_t flag) {
  std::vector<size_t> taken;
  std::erase_if(outstanding, [&](const std::pair<const BInst*, size_t>& entry) {
    if (entry.first->GetOpcode() != kPostProcess) return false;
    const auto values = inst_values.find(entry.first);
    if (values == inst_values.end()) return false;
    const auto found = values->second.find("block_last_flag");
    if (found == values->second.end() || found->second != flag) return false;
    taken.push_back(entry.second);
    return true;
  });
  return taken;
}

uint32_t Q7Q7APerfAnalyzer::NextHardwareValue(uint32_t type) {
  // Both maps are empty when no data was read; the sentinel then keeps the estimate.
  if (hw_values.empty() && hw_read_positions.empty()) return 0xFFFFFFFFu;
  if (type == kNoCounter) return 0xFFFFFFFDu;
  const auto values = hw_values.find(type);
  if (values == hw_values.end()) QXDK_INTERNAL_ERROR("no hardware performance values for type ", type);
  size_t& position = hw_read_positions[type];
  // The position advances on each call, so a value is handed out once. Asking for more than
  // ReadHwPerfData provided is an error.
  const size_t index = position++;
  if (index >= values->second.size()) {
    QXDK_INTERNAL_ERROR("type ", type, " has ", values->second.size(),
                        " hardware performance values, but consuming more");
  }
  return values->second[index];
}

int Q7Q7APerfAnalyzer::ReadHwPerfData(const BInstList& instructions, const std::vector<uint8_t>& data) {
  // Cleared before the early return, so a run without data does not pick up values of a previous
  // one.
  hw_values.clear();
  hw_read_positions.clear();
  if (data.empty()) return 0;
  if (data.size() % 4 != 0) {
    ReportErrorAndExit("hardware performance data size should bee a multiple of ", 4, ", but ", data.size());
  }
  // The data must hold one 32-bit word per instruction, even though only some of the words carry
  // counter values.
  const size_t n = data.size() / 4;
  if (n != instructions.size()) {
    ReportErrorAndExit("hardware performance data has ", n, " values, but ", instructions.size(), " instructions");
  }
  std::map<uint32_t, size_t> expected;
  // Carried from a block setting to the post-process operations after it, until the next such
  // setting.
  bool last_block = false;
  for (const std::shared_ptr<BInst>& inst : instructions) {
    const uint32_t opcode = inst->GetOpcode();
    if (opcode == kSetPostProcessBlock) {
      if (march_config().march == kMarchQ7) {
        last_block = MarksLastBlock<isa::Q7SetPostProcessBlock>(*inst);
      } else if (march_config().march == kMarchQ7A) {
        last_block = MarksLastBlock<isa::Q7ASetPostProcessBlock>(*inst);
      } else {
        ReportErrorAndExit("invaild march");
      }
    } else if (opcode == kPostProcess) {
      // A post-process yields a value of type 9, and one of type 10 as well when its block is the
      // last.
      ++expected[9];
      if (last_block) ++expected[10];
    } else {
      const uint32_t type = GetQ7HwCounterType(opcode);
      if (type != kNoCounter) ++expected[type];
    }
  }
  if (expected.empty()) return 0;
  size_t total = 0;
  for (const auto& [type, count] : expected) total += count;
  // Values are read in full groups of four. With 10 expected, 8 words are read and the last 2 are
  // treated as absent.
  const size_t whole = total / 4 * 4;
  if (n < whole) ReportErrorAndExit("expect ", whole, " performance counter values in file, but only ", n);
  std::map<uint32_t, std::vector<uint32_t>> received;
  for (size_t record = 0; record < total / 4; ++record) {
    // The words within a group are in reverse order: the first group is read as words 3, 2, 1, 0,
    // the next as 7, 6, 5, 4.
    for (size_t k = 4; k-- > 0;) {
      const size_t at = 4 * (4 * record + k);
      // Assembled byte by byte as little-endian, independent of the host's byte order and of
      // alignment.
      const uint32_t word = uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
                            uint32_t{data[at + 3]} << 24;
      // The top 4 bits are the counter type and the low 28 the value: 0x10000200 is type 1 with
      // value 512.
      const uint32_t type = word >> 28;
      if (type > 11) ReportErrorAndExit("hardware performance data is corrupted: bad counter type ", type);
      received[type].push_back(word & 0xFFFFFFFu);
    }
  }
  for (const auto& [type, values] : received) {
    const auto found = expected.find(type);
    const size_t want = found == expected.end() ? 0 : found->second;
    // Too many values of a type would shift the matching by order, so this stops; too few are
    // filled up below.
    if (values.size() > want) {
      ReportErrorAndExit("hardware performance counter type ", type, " has more values than expected (", values.size(),
                         " > ", want, ")");
    }
  }
  for (const auto& [type, count] : expected) {
    std::vector<uint32_t>& values = received[type];
    // Absent values become a sentinel at the end of the list, and the instructions they fall to
    // keep their estimates. Indexing `received` also creates the list of a type that had no value,
    // which NextHardwareValue needs to find.
    values.resize(count, 0xFFFFFFFEu);
    hw_read_positions[type] = 0;
  }
  hw_values = std::move(received);
  return 0;
}

const std::map<uint32_t, Q7PerfHandler>& GetQ7PerfHandlers() {
  // Built on the first call and shared afterwards; callers get a reference that stays valid until
  // the program ends.
  static const std::map<uint32_t, Q7PerfHandler> kHandlers = MakeHandlers<false>();
  return kHandlers;
}

const std::map<uint32_t, Q7PerfHandler>& GetQ7APerfHandlers() {
  static const std::map<uint32_t, Q7PerfHandler> kHandlers = MakeHandlers<true>();
  return kHandlers;
}

// These functions give code outside this file access to the file-local templates for particular
// classes. The singular ones keep TakeOne's rule of exactly one match, while the plural ones may
// return an empty list.
std::vector<std::shared_ptr<const BInst>> TakeQ7SetDdrAddrs(Pending* pending) {
  return TakeAll<isa::Q7SetDdrAddr>(pending);
}
std::vector<std::shared_ptr<const BInst>> TakeQ7ASetDdrAddrs(Pending* pending) {
  return TakeAll<isa::Q7ASetDdrAddr>(pending);
}
std::shared_ptr<const BInst> TakeQ7SetDdrAddr(Pending* pending) { return TakeOne<isa::Q7SetDdrAddr>(pending); }
std::shared_ptr<const BInst> TakeQ7ASetDdrAddr(Pending* pending) { return TakeOne<isa::Q7ASetDdrAddr>(pending); }
std::shared_ptr<const BInst> TakeQ7SetFeatureAddr(Pending* pending) { return TakeOne<isa::Q7SetFeatureAddr>(pending); }
std::shared_ptr<const BInst> TakeQ7ASetFeatureAddr(Pending* pending) {
  return TakeOne<isa::Q7ASetFeatureAddr>(pending);
}
std::shared_ptr<const BInst> TakeQ7SetFeature(Pending* pending) { return TakeOne<isa::Q7SetFeature>(pending); }
std::shared_ptr<const BInst> TakeQ7ASetFeature(Pending* pending) { return TakeOne<isa::Q7ASetFeature>(pending); }
std::shared_ptr<const BInst> TakeQ7SetOutput(Pending* pending) { return TakeOne<isa::Q7SetOutput>(pending); }
std::shared_ptr<const BInst> TakeQ7ASetOutput(Pending* pending) { return TakeOne<isa::Q7ASetOutput>(pending); }

}  // namespace qxdk
