// Compiler::FixStoreInstructions: brings every function call's hardware instructions into their
// final form (store rewrites, delay slots, the closing return on a bus boundary), fills the call
// and segment counters, runs the time estimates and marks the calls that may be preempted.
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "common/report.h"
#include "compiler/codegen/funccall_steps.h"
#include "compiler/compiler.h"
#include "hwmodel/perf_analyzer.h"
#include "isa/q7/q7_instructions.h"
#include "march/make_march_config.h"
#include "march/q7a_roi_resize_slices.h"
#include "march/store_fixups.h"
#include "qxm/debug_record.h"

namespace qxdk {
namespace {

// The values below are compared with what GetInstKind returns. Nops, settings and checks may stand
// in the delay slots after a check; the other kinds have to wait.
constexpr uint32_t kKindNop = 1;
constexpr uint32_t kKindSetting = 3;
constexpr uint32_t kKindCheck = 4;
constexpr uint32_t kKindStore = 5;
// Kinds run from 1 to this value; PadDelaySlots stops on 0 or on anything larger.
constexpr uint32_t kLastValidKind = 18;
// The last two kinds are register-slot types: near the end of emission a slot of type 16 is
// rewritten to 12.
constexpr int32_t kSecondGenerationKind = 16;
constexpr int32_t kFirstGenerationKind = 12;

// Slice words per SRAM row for each row-width mode of a first-generation store.
constexpr std::array<uint32_t, 4> kRowWidths{4, 8, 64, 16};

// The first chip's rewrite of a DDR address set-up and the defective store after it: per line an
// address set-up, an unstrided store and a check of the store unit, without the last check.
BInstList RewriteDefectiveStoreQ7(const MarchConfig& march, const BInst& set_up, const BInst& store) {
  // Both casts have to succeed, so the instruction in front of a defective store must be the
  // address set-up that belongs to it.
  const auto* ddr = isa::AsQ7<isa::Q7SetDdrAddr>(&set_up);
  const auto* original = isa::AsQ7<isa::Q7Store>(&store);
  QXDK_ASSERT(ddr != nullptr && original != nullptr && "setddraddr && store");
  const uint64_t line = original->GetParam5();
  const uint64_t stride = original->GetParam6();
  const uint64_t total = ddr->GetParam2();
  const uint64_t address = ddr->GetParam3();
  // The line, the stride and the start address must be multiples of 16 bytes, so each line address
  // derived below is one too. The total must also be a whole number of lines, since one store is
  // issued per line.
  if (stride % 16 != 0) QXDK_INTERNAL_ERROR("invalid store stride ", stride, ", should be 16-byte aligned");
  if (line % 16 != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", should be 16-byte aligned");
  if (line == 0 || total % line != 0) QXDK_INTERNAL_ERROR("invalid store line_byte ", line, ", total bytes = ", total);
  if (address % 16 != 0) QXDK_INTERNAL_ERROR("invalid store address ", address, ", should be 16-byte aligned");
  const uint32_t word = march.slice_word;
  if (line % word != 0) QXDK_INTERNAL_ERROR(line, " cannot be divisible by ", word);
  const uint64_t words = line / word;
  // The mode indexes kRowWidths; at() throws for a mode outside 0 to 3.
  const uint32_t mode = original->GetParam4();
  const uint64_t width = kRowWidths.at(mode);
  uint32_t new_mode = mode;
  // A line that fills whole rows keeps the mode. A shorter line needs a mode whose width is
  // exactly its word count: with 16-byte words and mode 1 (width 8), a 64-byte line has 4 words
  // and switches to mode 0.
  if (words >= width) {
    if (words % width != 0) QXDK_INTERNAL_ERROR("");
  } else {
    bool found = false;
    for (uint32_t k = 0; k < kRowWidths.size(); ++k) {
      if (kRowWidths[k] != words) continue;
      new_mode = k;
      found = true;
    }
    if (!found) QXDK_INTERNAL_ERROR("");
  }
  // A private copy of the set-up is changed for each line, so the instruction passed in stays as
  // it was.
  std::shared_ptr<isa::Q7SetDdrAddr> line_set_up = isa::MakeQ7SetDdrAddr(*ddr);
  line_set_up->SetParam2(static_cast<uint32_t>(line));
  isa::Q7Store line_store = *original;
  // Zero line and stride parameters turn the copy into the unstrided store that is issued once per
  // line.
  line_store.SetParam5(0);
  line_store.SetParam6(0);
  line_store.SetParam4(new_mode);
  isa::Q7Check check;
  for (size_t unit = 0; unit < isa::Q7Check::kFieldCount; ++unit) check.SetFieldValue(unit, 0);
  check.SetParam7(1);
  // The store's slice parameter counts groups of four slices, hence the factor 4 here and the
  // division by 4 when it is written back.
  const uint64_t base_slice = 4ull * original->GetParam2();
  const uint64_t base_row = original->GetParam1();
  const uint64_t height = march.slice_height;
  // The row size follows the original mode even when the new stores use a narrower one, because
  // the data still lies in SRAM as the original store expected it.
  const uint64_t row_bytes = uint64_t{word} * width;
  BInstList result;
  for (uint64_t j = 0; j < total / line; ++j) {
    const uint64_t next = address + j * stride;
    if (next > UINT32_MAX) QXDK_INTERNAL_ERROR("invalid store address ", next);
    line_set_up->SetParam3(static_cast<uint32_t>(next));
    // The list gets clones because the same two objects are changed again for the next line;
    // pushing them directly would leave every entry with the last line's values.
    result.push_back(line_set_up->Clone());
    const uint64_t offset = j * line;
    const uint64_t row = base_row + offset / row_bytes;
    // A row at or past the slice height continues in the next group of width slices, and the row
    // parameter below wraps with the same height.
    const uint64_t slice = base_slice + (offset % row_bytes) / word + width * (row / height);
    QXDK_ASSERT((slice % 4U) == 0U);
    line_store.SetParam2(static_cast<uint32_t>(slice / 4));
    line_store.SetParam1(static_cast<uint32_t>(row % height));
    result.push_back(line_store.Clone());
    result.push_back(check.Clone());
  }
  // Without its last check the list has 3n - 1 entries for n lines, which is the remainder of 2
  // that the caller asserts. The test guards pop_back, which must not be called on an empty
  // vector.
  if (!result.empty()) result.pop_back();
  return result;
}

// Works on pairs: the address set-up has already been copied to the output when its defective
// store is met, so it is taken back from the end and replaced together with the store.
void RewriteDefectiveStores(const MarchConfig& march, FunccallRecord& call) {
  const bool second_revision = march.march == kMarchQ7A;
  BInstList rewritten;
  rewritten.reserve(call.binsts.size());
  for (const std::shared_ptr<BInst>& binst : call.binsts) {
    // The kind is tested first, so the stride tests run on stores alone; which test applies
    // depends on the chip revision.
    const bool defective =
        binst->GetInstKind() == kKindStore &&
        (second_revision ? IsDefectiveStrideStore<true>(binst.get()) : IsDefectiveStrideStore<false>(binst.get()));
    if (!defective) {
      rewritten.push_back(binst);
      continue;
    }
    QXDK_ASSERT(!rewritten.empty() && "setddraddr && store");
    // Holding a shared pointer keeps the set-up alive after it is popped from the new list.
    const std::shared_ptr<BInst> set_up = rewritten.back();
    BInstList replacement = second_revision ? FixDefectiveStrideStore(march, set_up.get(), binst.get())
                                            : RewriteDefectiveStoreQ7(march, *set_up, *binst);
    QXDK_ASSERT((replacement.size() % 3U) == 2U);
    rewritten.pop_back();
    rewritten.insert(rewritten.end(), replacement.begin(), replacement.end());
  }
  call.binsts = std::move(rewritten);
}

// Keeps at least delay_slot instructions between a check and the next instruction that is not a
// nop, setting or check. Settings and further instructions already in between count towards the
// distance, so nops are added just for the rest.
void PadDelaySlots(const Compiler& compiler, FunccallRecord& call) {
  const int64_t slots = compiler.march_config->delay_slot;
  BInstList padded;
  padded.reserve(call.binsts.size());
  // Before the first check the mark lies so far back that no padding is triggered; halving the
  // minimum keeps the subtraction below from overflowing.
  int64_t mark = INT64_MIN / 2;
  for (const std::shared_ptr<BInst>& binst : call.binsts) {
    const uint32_t kind = binst->GetInstKind();
    if (kind == 0 || kind > kLastValidKind) QXDK_UNREACHABLE("invalid binst type");
    // The mark is taken before the check is appended, so it is the check's own index in the padded
    // list, with earlier nops included.
    if (kind == kKindCheck) mark = static_cast<int64_t>(padded.size());
    // With 2 slots and a check at index 5, an instruction that would land at index 6 gets nops at
    // 6 and 7 and lands at 8, where the distance of 3 exceeds the slots.
    if (kind != kKindNop && kind != kKindSetting && kind != kKindCheck) {
      while (slots >= static_cast<int64_t>(padded.size()) - mark) padded.push_back(compiler.assembler->MakeNop());
    }
    padded.push_back(binst);
  }
  call.binsts = std::move(padded);
}

// Ends the call with a return that also respects the delay slots of the last check. It runs after
// PadDelaySlots, which looks at the instructions inside the call but adds nothing behind a check
// at its end.
void CloseAndAlign(const Compiler& compiler, FunccallRecord& call) {
  const uint32_t slots = compiler.march_config->delay_slot;
  // Counts back from the end until a check or until the slots are used up. With 4 slots and one
  // instruction after the last check, 3 nops are still needed; an empty call gets all 4.
  uint32_t left = slots;
  for (size_t k = call.binsts.size(); k > 0 && left > 0; --k) {
    if (call.binsts[k - 1]->GetInstKind() == kKindCheck) break;
    --left;
  }
  for (uint32_t k = 0; k < left; ++k) call.binsts.push_back(compiler.assembler->MakeNop());
  call.binsts.push_back(compiler.assembler->MakeReturn());
  const uint32_t bus = compiler.march_config->bus_width;
  uint64_t bytes = 0;
  for (const auto& binst : call.binsts) bytes += binst->GetEncodedSize();
  uint32_t rest = static_cast<uint32_t>(bytes % bus);
  while (rest != 0) {
    std::shared_ptr<BInst> nop = compiler.assembler->MakeNop();
    const uint32_t size = nop->GetEncodedSize();
    if (size == 0 || rest % size != 0) {
      QXDK_INTERNAL_ERROR("cannot use NOP to align instruction to ", bus, " bytes");
    }
    // The nops go in front of the last element, so the return stays the final instruction of the
    // call.
    call.binsts.insert(call.binsts.end() - 1, std::move(nop));
    rest -= size;
  }
}

// Lays the calls of one segment end to end. A call takes its offsets from the running counters
// before its own sizes are added: starting from zero, calls of 64 and 32 bytes get offsets 0 and
// 64 and leave a total of 96.
void CollectSegmentInsts(CodegenState& segment, const EmissionServices& services) {
  segment.binsts.clear();
  // The range is tested before the PE number is narrowed to the 8-bit field of each call.
  QXDK_CHECK(segment.pe_number >= 0 && segment.pe_number <= 255, "Equal(static_cast<from_int_type>(r), v)");
  QXDK_CHECK(segment.index <= 0xFFFF, "Equal(static_cast<from_int_type>(r), v)");
  SegmentInfo& counters = segment.segment_info;
  for (FunccallRecord& call : segment.funccalls) {
    FunccallInfo& info = call.info;
    info.pe_count = static_cast<uint8_t>(segment.pe_number);
    info.inst_offset = static_cast<int32_t>(counters.inst_bytes);
    info.jit_words_offset = counters.dynamic_data_offset;
    info.debug_offset = static_cast<int32_t>(counters.debug_bytes);
    info.inst_count = static_cast<uint32_t>(call.binsts.size());
    info.inst_bytes = 0;
    info.debug_bytes = 0;
    for (const std::shared_ptr<BInst>& binst : call.binsts) {
      info.inst_bytes += binst->GetEncodedSize();
      info.debug_bytes += services.debug_record_size(*binst, segment.index, call.core);
      segment.binsts.push_back(binst);
    }
    counters.jit_word_count += info.inst_count;
    counters.inst_bytes += info.inst_bytes;
    counters.dynamic_data_offset += static_cast<int32_t>(info.inst_bytes);
    counters.debug_bytes += info.debug_bytes;
  }
}

// Guarantees that a model without any hardware instruction still carries a small block of nops,
// placed in the first segment. One segment with instructions is enough to make this do nothing.
void AddDummyInsts(Compiler& compiler, const EmissionServices& services) {
  if (compiler.segments.empty()) {
    QXDK_INTERNAL_ERROR("There is no segment when trying to generate dummy instructions for pure-cpu model.");
  }
  for (const CodegenState& segment : compiler.segments) {
    if (!segment.binsts.empty()) return;
  }
  const uint32_t bus = compiler.march_config->bus_width;
  // The smallest number of instructions whose bytes are a multiple of the bus width: a 64-byte bus
  // needs 8 nops, and a 12-byte one needs 3, which make 24 bytes.
  const uint32_t count = bus / std::gcd(bus, kInstByteSize);
  CodegenState& first = compiler.segments.front();
  while (first.binsts.size() < count) first.binsts.push_back(compiler.assembler->MakeNop());
  first.segment_info.jit_word_count = count;
  first.segment_info.inst_bytes = count * kInstByteSize;
  // The nops are alike, so the size of one debug record, taken for core 0, is multiplied by the
  // count.
  first.segment_info.debug_bytes = count * services.debug_record_size(*first.binsts.front(), first.index, 0);
  compiler.completed_steps.insert(45);
}

void MarkPreemption(Compiler& compiler) {
  const uint64_t budget = FunccallTimeBudgetNs(compiler.options);
  for (CodegenState& segment : compiler.segments) {
    if (segment.IsCpuSegment()) continue;
    const int64_t pe = segment.pe_number;
    // Checked before the shift: a PE index outside 0 to 31 has no bit of its own.
    QXDK_CHECK(pe >= 1 && pe <= 32, "v >= 0");
    // PE numbers start at 1 and bits at 0: PE number 3 gives bit 2, mask 4.
    const uint32_t mask = uint32_t{1} << (pe - 1);
    for (FunccallRecord& call : segment.funccalls) {
      const bool preemptible =
          compiler.march_config->CheckBInstSequence(mask, call.binsts, static_cast<uint32_t>(pe - 1));
      // The first reserved byte carries the mark. With a time budget set, a call that cannot be
      // preempted is an error, otherwise it is just recorded as 0.
      call.info.reserved_1205[0] = preemptible ? 1 : 0;
      if (budget != 0 && !preemptible) {
        QXDK_INTERNAL_ERROR("--max-time-per-fc specified, but funccall cannot enable preemption");
      }
    }
  }
}

}  // namespace

// The phases depend on their order: rewrites that add instructions or checks come before the
// padding, which measures distances, and the sizes are counted after the closing returns are in
// place. The numbers put into completed_steps record each phase as passed even where the chip
// skipped its work.
void EmitHardwareInstructions(Compiler& compiler, const EmissionServices& services) {
  const MarchConfig& march = *compiler.march_config;
  const bool first_generation = march.march == kMarchQ7 || march.march == kMarchQ7A;
  // Visits the calls in segment order and call order, leaving out CPU segments. The order matters
  // to phases that carry state between calls.
  const auto each_call = [&](auto&& action) {
    for (CodegenState& segment : compiler.segments) {
      if (segment.IsCpuSegment()) continue;
      for (FunccallRecord& call : segment.funccalls) action(call);
    }
  };
  if (first_generation) each_call([&](FunccallRecord& call) { RewriteDefectiveStores(march, call); });
  compiler.completed_steps.insert(44);
  if (compiler.vmin_workaround) {
    each_call([&](FunccallRecord& call) {
      if (call.registers.size() > march.register_num) QXDK_INTERNAL_ERROR("invalid register number");
      RegisterIndexMap numbering;
      // A requirement is numbered with the size of the map before it goes in, so numbers follow
      // the order of call.registers and start at 0.
      for (const RegisterRequirement& r : call.registers) numbering.emplace(r, static_cast<uint32_t>(numbering.size()));
      call.binsts = compiler.assembler->AssembleInsts(march, call.binsts, compiler.workaround_buffers, numbering);
    });
  }
  compiler.completed_steps.insert(52);
  if (march.march == kMarchQ7A) {
    // The resizer's left-over slice group carries from one call to the next of a run.
    uint32_t left_slice = 0;
    each_call([&](FunccallRecord& call) { KeepResizeInputsClearOfLeftSlice(march, call.binsts, left_slice); });
  }
  // Runs after the rewrites above, since an instruction inserted or removed later would change the
  // distance to the preceding check.
  each_call([&](FunccallRecord& call) { PadDelaySlots(compiler, call); });
  compiler.completed_steps.insert(16);
  for (CodegenState& segment : compiler.segments) {
    if (segment.IsCpuSegment()) continue;
    for (FunccallRecord& call : segment.funccalls) CloseAndAlign(compiler, call);
    CollectSegmentInsts(segment, services);
  }
  compiler.completed_steps.insert(2);
  // Needs the collected lists of all segments to decide whether the model is empty, so it follows
  // the loop.
  AddDummyInsts(compiler, services);
  ComputeSegmentRecords(compiler, services);
  each_call([](FunccallRecord& call) {
    for (FunccallRegisterSlot& slot : call.info.registers) {
      if (slot.type == static_cast<uint32_t>(kSecondGenerationKind)) slot.type = kFirstGenerationKind;
    }
  });
  // Judges the final sequence, with nops and return included.
  MarkPreemption(compiler);
  compiler.completed_steps.insert(48);
}

// The lambdas capture the record form and the march number by value, so the services do not refer
// to the compiler after this returns.
EmissionServices ProductionEmissionServices(const Compiler& compiler) {
  EmissionServices services;
  const DebugRecordForm form = DebugRecordFormOf(compiler.options.version_info);
  services.debug_record_size = [form](const BInst& binst, uint32_t segment, uint32_t core) {
    return DebugRecordSize(MakeInstDebugInfo(binst, segment, core), form);
  };
  const uint32_t march = compiler.march_config->march;
  services.analyze = [march](const BInstList& binsts) {
    // A new analyzer is built for each list, so nothing measured for one list carries into the
    // next.
    std::shared_ptr<PerfAnalyzer> analyzer = MakePerfAnalyzer(MakeMarchConfig(march));
    analyzer->Run(binsts, "", false);
    const SegmentPerformance figures = AnalyzeSegmentPerformance(*analyzer);
    return PerfCycles{figures.estimated_cycles, figures.worst_estimated_cycles};
  };
  return services;
}

void Compiler::FixStoreInstructions() { EmitHardwareInstructions(*this, ProductionEmissionServices(*this)); }

}  // namespace qxdk
