// The first-generation performance analyzer: the reader of hardware performance data, the
// taking of setting instructions and the operation handlers of both chips.
#include "hwmodel/q7_perf_analyzer.h"

#include <iterator>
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

constexpr uint32_t kPostProcess = 41;
constexpr uint32_t kSetPostProcessBlock = 10;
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
      kept.push_back(std::move(inst));
    }
  }
  pending->swap(kept);
  return taken;
}

template <class T>
std::shared_ptr<const T> TakeOne(Pending* pending) {
  std::vector<std::shared_ptr<const BInst>> taken = TakeAll<T>(pending);
  if (taken.size() != 1) QXDK_INTERNAL_ERROR("expect 1 set_xx instruction, but got ", taken.size());
  return std::static_pointer_cast<const T>(taken.front());
}

// The classes of one chip.
template <bool kSecondRevision>
struct Family {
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
  uint32_t bytes = w * h;
  if (load->GetParam6() != 0) bytes += w * (AlignCeil<uint32_t>(h, 2) / 2);
  uint64_t cycles = analyzer.march_config().EstimateDdrAccessCycles(AlignCeil<uint32_t>(bytes, h) / h, h, 2);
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
  const auto fetch_roi = TakeOne<typename F::SetFetchRoi>(&analyzer.pending_sets);
  return PerfRecord(inst, MakeQ7FetchRoiTqf(analyzer.march_config(), *fetch_roi, *inst));
}

template <class F>
std::unique_ptr<TQFBase> ConvHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  (void)TakeOne<typename F::SetFeatureAddr>(&analyzer.pending_sets);
  (void)TakeOne<typename F::SetConvAddr>(&analyzer.pending_sets);
  const auto feature = TakeOne<typename F::SetFeature>(&analyzer.pending_sets);
  const auto output = TakeOne<typename F::SetOutput>(&analyzer.pending_sets);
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
  return PerfRecord(inst, MakeQ7RoiResizeTqf(analyzer.march_config(), *feature, *output));
}

template <class F>
std::unique_ptr<TQFBase> PostProcessHandler(Q7Q7APerfAnalyzer& analyzer, const std::shared_ptr<const BInst>& inst) {
  const auto block = TakeOne<typename F::SetPostProcessBlock>(&analyzer.pending_sets);
  const auto params = TakeOne<typename F::SetPostProcessParam>(&analyzer.pending_sets);
  if (isa::AsQ7<typename F::PostProcess>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
  analyzer.inst_values.at(inst.get())["block_last_flag"] = block->GetBlockLastFlag();
  const TQFBase cost = MakeQ7PostProcessTqf(analyzer.march_config(), *block, *params, *inst);
  std::unique_ptr<TQFBase> record = PerfRecord(inst, cost);
  record->second_cost = cost.second_cost != 0 ? cost.second_cost : cost.cost;
  return record;
}

// The DDR costs of loads and stores are the analyzer's own.
std::unique_ptr<TQFBase> LoadHandler(Q7Q7APerfAnalyzer&, const std::shared_ptr<const BInst>&) {
  QXDK_NOT_IMPLEMENTED("Q7LoadDdrCost");
}
std::unique_ptr<TQFBase> StoreHandler(Q7Q7APerfAnalyzer&, const std::shared_ptr<const BInst>&) {
  QXDK_NOT_IMPLEMENTED("Q7StoreDdrCost");
}

template <bool kSecondRevision>
std::map<uint32_t, Q7PerfHandler> MakeHandlers() {
  using F = Family<kSecondRevision>;
  const std::pair<uint32_t, Q7PerfHandler> kList[] = {
      {7, &FetchResizedImageHandler<F>},
      {32, &LoadHandler},
      {33, &LoadPyramidHandler<F>},
      {34, &StoreHandler},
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
  return block != nullptr && block->GetBlockLastFlag() == 1;
}

}  // namespace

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
    : march_config_(std::move(march_config)) {
  QXDK_CHECK(march_config_ != nullptr, "");
}

Q7Q7APerfAnalyzer::~Q7Q7APerfAnalyzer() = default;

void Q7Q7APerfAnalyzer::Run(const BInstList&, const std::string&, bool) {
  QXDK_NOT_IMPLEMENTED("Q7Q7APerfAnalyzer::Run");
}

int Q7Q7APerfAnalyzer::ReadHwPerfData(const BInstList& instructions, const std::vector<uint8_t>& data) {
  hw_values.clear();
  hw_read_positions.clear();
  if (data.empty()) return 0;
  if (data.size() % 4 != 0) {
    ReportErrorAndExit("hardware performance data size should bee a multiple of ", 4, ", but ", data.size());
  }
  const size_t n = data.size() / 4;
  if (n != instructions.size()) {
    ReportErrorAndExit("hardware performance data has ", n, " values, but ", instructions.size(), " instructions");
  }
  std::map<uint32_t, size_t> expected;
  bool last_block = false;
  for (const std::shared_ptr<BInst>& inst : instructions) {
    const uint32_t opcode = inst->GetOpcode();
    if (opcode == kSetPostProcessBlock) {
      if (march_config_->march == kMarchQ7) {
        last_block = MarksLastBlock<isa::Q7SetPostProcessBlock>(*inst);
      } else if (march_config_->march == kMarchQ7A) {
        last_block = MarksLastBlock<isa::Q7ASetPostProcessBlock>(*inst);
      } else {
        ReportErrorAndExit("invaild march");
      }
    } else if (opcode == kPostProcess) {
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
  const size_t whole = total / 4 * 4;
  if (n < whole) ReportErrorAndExit("expect ", whole, " performance counter values in file, but only ", n);
  std::map<uint32_t, std::vector<uint32_t>> received;
  for (size_t record = 0; record < total / 4; ++record) {
    for (size_t k = 4; k-- > 0;) {
      const size_t at = 4 * (4 * record + k);
      const uint32_t word = uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
                            uint32_t{data[at + 3]} << 24;
      const uint32_t type = word >> 28;
      if (type > 11) ReportErrorAndExit("hardware performance data is corrupted: bad counter type ", type);
      received[type].push_back(word & 0xFFFFFFFu);
    }
  }
  for (const auto& [type, values] : received) {
    const auto found = expected.find(type);
    const size_t want = found == expected.end() ? 0 : found->second;
    if (values.size() > want) {
      ReportErrorAndExit("hardware performance counter type ", type, " has more values than expected (", values.size(),
                         " > ", want, ")");
    }
  }
  for (const auto& [type, count] : expected) {
    std::vector<uint32_t>& values = received[type];
    values.resize(count, 0xFFFFFFFEu);
    hw_read_positions[type] = 0;
  }
  hw_values = std::move(received);
  return 0;
}

const std::map<uint32_t, Q7PerfHandler>& GetQ7PerfHandlers() {
  static const std::map<uint32_t, Q7PerfHandler> kHandlers = MakeHandlers<false>();
  return kHandlers;
}

const std::map<uint32_t, Q7PerfHandler>& GetQ7APerfHandlers() {
  static const std::map<uint32_t, Q7PerfHandler> kHandlers = MakeHandlers<true>();
  return kHandlers;
}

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
