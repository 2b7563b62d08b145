// The simulator base: construction from the march configuration, the region and instruction-fetch
// checks, the pending setting instructions and the hazard test over outstanding instructions.
#include "hwmodel/simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/directories.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "isa/binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// The opcodes of the first generation's feature settings.
constexpr uint32_t kSetFeatureAddrOpcode = 2;
constexpr uint32_t kSetFeatureOpcode = 3;

// Declared not to return, so callers need no path after it: TakePendingSetting reaches its return
// only with exactly one match.
[[noreturn]] void AbortWithLine(const char* text) { AbortOnInstructionError(text); }

// Splits the pending list in one pass: matches are pulled out, everything else goes to `kept` in
// its arrival order. The list is rewritten before the count is tested, so every match is gone from
// it even when the call then aborts.
std::shared_ptr<const BInst> TakePendingSetting(std::vector<std::shared_ptr<const BInst>>* pending, uint32_t opcode) {
  std::shared_ptr<const BInst> taken;
  size_t found = 0;
  std::vector<std::shared_ptr<const BInst>> kept;
  for (auto& inst : *pending) {
    if (inst->GetOpcode() == opcode) {
      // A second match overwrites the first; that has no effect on the result, because any count
      // other than one ends in the abort below.
      taken = inst;
      ++found;
    } else {
      kept.push_back(inst);
    }
  }
  *pending = std::move(kept);
  // None and several are both errors: an operation needs its setting exactly once, and two pending
  // ones would leave open which applies.
  if (found != 1) AbortWithLine("Instruction error detected");
  return taken;
}

// Both masks must have one row per PE, and each slice row one entry per slice. SharesSlice depends
// on this, since it walks the bounds of `a` while indexing `b` with the same positions.
void CheckUsageShape(const SramUsageMask& usage, const MarchConfig& config) {
  if (usage.slices.size() != config.pe_num || usage.values.size() != config.pe_num) QXDK_INTERNAL_ERROR("");
  for (const auto& slices : usage.slices) {
    if (slices.size() != config.slice_num) QXDK_INTERNAL_ERROR("");
  }
}

// True as soon as one slice of one PE is non-zero in both masks. With a = {1,0,1,0} and b =
// {0,0,1,1} on the same PE, slice 2 is shared; the same slice number on different PEs is not a
// match.
bool SharesSlice(const SramUsageMask& a, const SramUsageMask& b, const MarchConfig& config) {
  CheckUsageShape(a, config);
  CheckUsageShape(b, config);
  for (size_t pe = 0; pe < a.slices.size(); ++pe) {
    for (size_t slice = 0; slice < a.slices[pe].size(); ++slice) {
      if (a.slices[pe][slice] != 0 && b.slices[pe][slice] != 0) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Lets the constructor test the pointer inside its initializer list, before the SRAM model is
// built from the dereferenced configuration.
const MarchConfig& CheckedConfig(const std::shared_ptr<const MarchConfig>& config) {
  QXDK_CHECK(config != nullptr, "");
  return *config;
}

}  // namespace

// The initializer of `sram_model` reads `march_config_`, not the moved-from parameter, so the
// member has to be initialised before it.
Simulator::Simulator(std::shared_ptr<const MarchConfig> march_config, int32_t core_index,
                     SramAllocation sram_allocation)
    : march_config_(std::move(march_config)),
      sram_model(CheckedConfig(march_config_), sram_allocation),
      core_index(core_index) {
  registers.assign(march_config_->register_num, 0);
}

Simulator::~Simulator() = default;

// The base has no resizer model; the request goes unread and the report names the march that lacks
// one.
void Simulator::FillResizerBuffer(const ResizerFillRequest&) {
  QXDK_NOT_IMPLEMENTED((std::string("fill resizer buffer for ") + MarchDisplayName(march_config_->march)).c_str());
}

void Simulator::FillResizerBufferForFunccall(const FunccallRunContext&) {
  QXDK_NOT_IMPLEMENTED((std::string("fill resizer buffer for ") + MarchDisplayName(march_config_->march)).c_str());
}

// The base writes no log; a call here has no effect.
void Simulator::DumpPmuRecordLog(const std::string&, const uint8_t*, uint32_t) {}

void Simulator::CheckMemoryRegions() const { CheckMemoryRegionList(regions, tnx_memory_size); }

// Checks a fetch of `count` instructions of 8 bytes each: address 0x100 with count 4 covers
// [0x100, 0x120). The check applies only once a region of the instruction kind exists; without one
// every fetch passes.
void Simulator::CheckInstAccess(uint32_t address, uint32_t count) const {
  bool has_inst_region = false;
  for (const MemoryRegion& region : regions) has_inst_region |= region.kind == kInstRegion;
  if (!has_inst_region) return;
  // In 64 bits: a fetch running past the top of the address space does not wrap into a region.
  const uint64_t end = uint64_t{address} + uint64_t{8} * count;
  // The first readable or executable region that holds the whole range decides. A fetch spanning
  // two adjacent regions is held by neither and fails.
  for (const MemoryRegion& region : regions) {
    if ((region.permission & (kRegionRead | kRegionExecute)) == 0) continue;
    if (region.base > address || end > uint64_t{region.base} + region.size) continue;
    if (region.kind == kInstRegion) return;
    // A holder of another kind stops the search, so an instruction region later in the list cannot
    // rescue the fetch. The order of `regions` therefore matters.
    break;
  }
  ReportErrorAndExit("Inst access invalid memory region");
}

std::shared_ptr<const BInst> Simulator::TakePendingSetFeature() {
  return TakePendingSetting(&pending_settings, kSetFeatureOpcode);
}

std::shared_ptr<const BInst> Simulator::TakePendingSetFeatureAddr() {
  return TakePendingSetting(&pending_settings, kSetFeatureAddrOpcode);
}

// Compares each unordered pair of outstanding instructions once, first by SRAM slices and then by
// DDR ranges. Neither test asks whether an access reads or writes, so any overlap between two of
// them aborts. Accesses within a single instruction are not compared with each other.
void Simulator::CheckAccessConflicts() const {
  for (size_t i = 0; i < outstanding.size(); ++i) {
    const AccessRecord& a = outstanding[i].second;
    for (size_t j = i + 1; j < outstanding.size(); ++j) {
      const AccessRecord& b = outstanding[j].second;
      for (const SramUsageMask& usage_a : a.accesses) {
        for (const SramUsageMask& usage_b : b.accesses) {
          // The granularity is a whole slice: two instructions using different rows of the same
          // slice still conflict.
          if (SharesSlice(usage_a, usage_b, *march_config_)) AbortWithLine("Instruction errors detected");
        }
      }
      for (const auto& [address_a, length_a] : a.ddr_intervals) {
        for (const auto& [address_b, length_b] : b.ddr_intervals) {
          // Half-open ranges, summed in 64 bits: 0x100 with length 0x40 and 0x140 with length 0x40
          // only touch and pass, while a second start of 0x13F would conflict.
          if (address_a < uint64_t{address_b} + length_b && address_b < uint64_t{address_a} + length_a) {
            AbortWithLine("Instruction errors detected");
          }
        }
      }
    }
  }
}

void Simulator::FailFunccall() const { AbortWithLine("Funccall error deteced"); }

namespace {

// The first region with `permission` that holds [address, address + size), in list order; null
// when none does. Sums are formed in 64 bits, so that no range wraps into a region.
const MemoryRegion* FindContainingRegion(const std::vector<MemoryRegion>& regions, int32_t permission, uint32_t address,
                                         uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  for (const MemoryRegion& region : regions) {
    if ((region.permission & permission) == 0) continue;
    // The range may end exactly at the region's end: base 0x1000 and size 0x100 hold address
    // 0x10F0 with size 0x10, but not with size 0x11.
    if (region.base <= address && end <= uint64_t{region.base} + region.size) return &region;
  }
  return nullptr;
}

// A requested kind of 0 accepts any region except an empty one; other values must match exactly.
// Null, meaning that no region holds the range, is a refusal, so callers can pass the search
// result straight in.
bool RegionKindAllows(const MemoryRegion* region, int32_t kind) {
  if (region == nullptr) return false;
  if (region->kind < 0 || region->kind > kLargestRegionKind) QXDK_INTERNAL_ERROR();
  if (region->kind == kEmptyRegion) return false;
  return kind == 0 || kind == region->kind;
}

}  // namespace

// Notes the access for `inst` if asked, then tests it against the memory size and, when
// `check_writes` is set, against the writable regions. The memory bound holds even with region
// checks off.
void Simulator::CheckMemoryWriteAccess(const BInst* inst, uint32_t address, uint32_t size, int32_t kind, bool record) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  // Keyed by start address: a second access of the same instruction at the same address replaces
  // the earlier size. It is stored before the checks, so a refused access is recorded too.
  if (record) access_recorders[inst].addresses[address] = size;
  if (uint64_t{address} + size > tnx_memory_size) AbortWithLine("Instruction error detected");
  if (check_writes == 0) return;
  if (!RegionKindAllows(FindContainingRegion(regions, kRegionWrite, address, size), kind)) {
    AbortWithLine("Instruction error detected");
  }
}

// Unlike the write check, this one records unconditionally and accepts any non-empty region kind.
// The region needs the read permission; execute alone, which is enough for an instruction fetch,
// does not do here.
void Simulator::CheckMemoryReadAccess(const BInst* inst, uint32_t address, uint32_t size) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  access_recorders[inst].addresses[address] = size;
  if (uint64_t{address} + size > tnx_memory_size) AbortWithLine("Instruction error detected");
  if (check_reads == 0) return;
  if (!RegionKindAllows(FindContainingRegion(regions, kRegionRead, address, size), 0)) {
    AbortWithLine("Instruction error detected");
  }
}

// ---- The function-call runner ----

std::shared_ptr<isa::Funccall> Simulator::DecodeFunccall(const uint8_t* descriptor) const {
  // These three marches share one descriptor layout. Any other march ends in the error report,
  // which is why no return follows it.
  const uint32_t march = march_config_->march;
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) {
    return std::make_shared<isa::V31Funccall>(isa::V31Funccall::Decode(descriptor));
  }
  ReportErrorAndExit("unrecognized MARCH ", MarchDisplayName(march));
}

namespace {

constexpr uint32_t kDescriptorBytes = 64;

// "_stage<n>" for a non-zero stage, then "_core<n>" for a non-zero core.
std::string NameSuffix(uint32_t stage, int32_t core) {
  // Stage 2 on core 1 gives "_stage2_core1"; stage 0 on core 0 gives an empty suffix and leaves
  // names unchanged.
  std::string suffix;
  if (stage != 0) suffix += "_stage" + std::to_string(stage);
  if (core != 0) suffix += "_core" + std::to_string(core);
  return suffix;
}

std::string FolderWithSuffix(const char* folder, const std::string& suffix) {
  // An empty result stands for "no folder", and MakeDirectoryIfMissing skips it. Otherwise the
  // suffix extends the folder's own name: "dump" becomes "dump_stage2", not a subfolder.
  if (folder == nullptr) return "";
  return std::string(folder) + suffix;
}

void MakeDirectoryIfMissing(const std::string& path) {
  if (!path.empty() && !IsDirectory(path)) CreateDirectories(path);
}

// The SRAM of every PE, slice by slice, as 64-bit little-endian words: with random fill two
// successive outputs of one generator seeded with the low 32 bits of the fill value (which runs
// on across slices and PEs), otherwise the fill value itself.
void FillSram(SramModel& sram, const MarchConfig& config, uint64_t value, bool random) {
  const uint64_t slice_bytes = uint64_t{config.slice_height} * config.slice_word;
  const uint64_t words = DivExactly(slice_bytes, uint64_t{8});
  // Seeded once, outside the loops. Reseeding per slice would give every slice the same content
  // and change the image for a given fill value.
  std::mt19937 generator(static_cast<uint32_t>(value));
  for (auto& pe : sram.image) {
    for (auto& slice : pe) {
      QXDK_CHECK(slice.size() >= slice_bytes, "");
      for (uint64_t w = 0; w < words; ++w) {
        uint64_t word = value;
        if (random) {
          // The two draws are separate statements because their order fixes the image: the first
          // output is the upper half of the word, the second the lower.
          const uint64_t high = generator();
          const uint64_t low = generator();
          word = (high << 32) + low;
        }
        // Written byte by byte, so the image does not depend on the host's byte order. Word 1
        // fills bytes 8 to 15, lowest byte first.
        for (int byte = 0; byte < 8; ++byte) slice[8 * w + byte] = static_cast<uint8_t>(word >> (8 * byte));
      }
    }
  }
}

// Before, at or after the start call: -1, the start instruction, 0.
int32_t PointForCall(uint32_t call, uint32_t start_call, uint32_t start_inst) {
  // With start call 3 and start instruction 10, call 2 gives -1, call 3 gives 10 and call 4 gives
  // 0, so later calls count from their first instruction.
  if (call < start_call) return -1;
  return call == start_call ? static_cast<int32_t>(start_inst) : 0;
}

// The first region in list order that holds [offset, offset + length) and may be read or run.
const MemoryRegion* FirstReadableHolder(const std::vector<MemoryRegion>& regions, uint32_t offset, uint64_t length) {
  // `length` is 64 bits wide here, unlike in FindContainingRegion, because a descriptor block is
  // measured before its 32-bit limit has been checked.
  for (const MemoryRegion& region : regions) {
    if ((region.permission & (kRegionRead | kRegionExecute)) == 0) continue;
    if (region.base <= offset && uint64_t{offset} + length <= uint64_t{region.base} + region.size) return &region;
  }
  return nullptr;
}

// One instruction range of a call, [start, end).
struct InstRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Overlapping ranges merge; touching ones stay apart.
std::vector<InstRange> MergeInstRanges(std::vector<InstRange> ranges) {
  // Sorting by start means a range can only overlap the last one kept. [32,40), [0,16) and [8,32)
  // become [0,32) and [32,40): the first two in sorted order merge, the third only touches.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const InstRange& a, const InstRange& b) { return a.start < b.start; });
  std::vector<InstRange> kept;
  for (const InstRange& range : ranges) {
    if (!kept.empty() && range.start < kept.back().end && range.end > kept.back().start) {
      kept.back().start = std::min(kept.back().start, range.start);
      kept.back().end = std::max(kept.back().end, range.end);
    } else {
      kept.push_back(range);
    }
  }
  return kept;
}

// Whether the run instance's two segment counters differ: its segment count and the segment it
// runs next.
bool RunInstanceSegmentCountersDiffer(const void* run_instance) {
  // The pointer arrives untyped, so it must really point to a QxrtRunInstance.
  const auto& ri = *static_cast<const QxrtRunInstance*>(run_instance);
  return ri.segment_num != ri.current_segment;
}

}  // namespace

// Runs one batch of calls. `debug_info` is both the input, with options and per-call tables, and
// the output, through its statistics. `descriptors` must point into the memory starting at
// `tnx_memory_base`, since regions are expressed as offsets from it. Regions made here stay in the
// list after the return and go when the next batch starts.
void Simulator::RunFunccalls(const uint8_t* descriptors, uint32_t count, qxrt_tnx_execute_debug_info_t* debug_info,
                             bool export_every_call) {
  QXDK_CHECK(debug_info != nullptr, "");
  qxrt_tnx_execute_debug_info_t& info = *debug_info;

  // 1. The previous batch's own regions go.
  std::erase_if(regions, [](const MemoryRegion& region) { return region.temporary != 0; });
  // Must be taken before the function-call region is added below; afterwards the list would be
  // non-empty even when the caller gave no regions, and step 9 would act on it.
  const bool has_caller_regions = !regions.empty();

  // 2. The descriptors must lie in a function-call region: the caller's, or one made here. A
  // batch without calls and without a caller's region adds none (an empty region is no region).
  const auto offset = static_cast<uint32_t>(descriptors - tnx_memory_base);
  const uint64_t length = uint64_t{kDescriptorBytes} * count;
  const bool has_funccall_region = std::any_of(
      regions.begin(), regions.end(), [](const MemoryRegion& region) { return region.kind == kFunccallRegion; });
  if (has_funccall_region) {
    // Again the first holder decides: a readable region of another kind placed earlier in the list
    // makes the batch fail, even if a function-call region also covers the descriptors.
    const MemoryRegion* holder = FirstReadableHolder(regions, offset, length);
    if (holder == nullptr || holder->kind != kFunccallRegion) {
      ReportErrorAndExit("Funccall access invalid memory region");
    }
  } else if (count != 0) {
    MemoryRegion region;
    region.name = "funccall region";
    region.kind = kFunccallRegion;
    region.permission = kRegionRead | kRegionExecute;
    region.base = offset;
    // The narrowing loses nothing for a batch that runs: step 7 ends one whose length exceeds 32
    // bits before any call.
    region.size = static_cast<uint32_t>(length);
    region.temporary = 1;
    regions.push_back(std::move(region));
  }

  // 3. The SRAM fill.
  if (info.random_fill != 0 || info.sram_fill_value != 0) {
    // With a zero fill value and no random fill this is skipped, and the SRAM keeps its present
    // content. Random fill with value 0 still runs, seeded with 0.
    FillSram(sram_model, *march_config_, info.sram_fill_value, info.random_fill != 0);
  }

  // 4-6. The name suffix, the second debug flag and the output directories.
  const std::string suffix = NameSuffix(info.stage_index, core_index);
  second_debug_flag = info.second_debug_flag;
  sram_record_dir = FolderWithSuffix(info.sram_record_folder, suffix);
  second_dump_dir = FolderWithSuffix(info.second_dump_folder, suffix);
  MakeDirectoryIfMissing(sram_record_dir);
  MakeDirectoryIfMissing(second_dump_dir);

  // 7. Decoding. The offsets of the descriptors must stay within 32 bits; this is checked before
  // any descriptor is read, so that no read runs past the block.
  if (length > 0xFFFFFFFFu) {
    // At 64 bytes each, 67108863 descriptors take 4294967232 bytes and pass; one more makes
    // 4294967296 and ends here.
    ReportErrorAndExit("Memory overruns during disassemble. Invalid data size? max_binary_length=", "4294967295",
                       " byte_size=", kDescriptorBytes);
  }
  std::vector<std::shared_ptr<isa::Funccall>> funccalls;
  funccalls.reserve(count);
  uint64_t descriptor_offset = 0;
  while (funccalls.size() < count) {
    funccalls.push_back(DecodeFunccall(descriptors + descriptor_offset));
    // The step comes from the decoded call, while the region and the length check count 64 bytes
    // per descriptor; the two sizes have to agree.
    descriptor_offset += funccalls.back()->GetEncodedSize();
  }

  // 8. The batch's context.
  if (info.dump_sram != 0 && info.compare_sram != 0) {
    QXDK_INTERNAL_ERROR("should not dumping & comparing SRAM at the same time");
  }
  FunccallRunContext context;
  context.descriptors = descriptors;
  context.count = count;
  context.first_call_addresses = info.first_call_addresses;
  context.second_call_addresses = info.second_call_addresses;
  context.output_dir = info.output_dir != nullptr ? info.output_dir : ".";
  context.reference_file = info.reference_file;
  context.snapshot_start_call = info.snapshot_start_call;
  context.snapshot_start_inst = info.snapshot_start_inst;
  context.compare_sram = info.compare_sram;
  context.reference_model = info.reference_model;
  // A null leaves the simulator's own `reference_model` as it was, although the context's copy
  // becomes null.
  if (info.reference_model != nullptr) reference_model = info.reference_model;
  context.export_every_call = export_every_call ? 1 : 0;
  context.context_value3 = info.context_value3;
  context.context_value4 = info.context_value4;
  if (info.sram_image_file != nullptr) context.sram_image_file = info.sram_image_file;
  if (info.dump_sram != 0 && context.sram_image_file.empty()) {
    // Used only when no file name was given. With the default directory, stage 2 and core 1 this
    // is "./output_sram_stage2_core1.img".
    context.sram_image_file = context.output_dir + "/" + "output_sram" + suffix + ".img";
  }
  context.context_flag1 = info.context_flag1;
  context.has_context_pointer = info.context_pointer != nullptr ? 1 : 0;
  context.context_value5 = info.context_value5;
  context.stage_index = info.stage_index;
  context.context_text = info.context_text != nullptr ? info.context_text : "";
  context.context_flag2 = info.context_flag2;

  // 9. The instruction regions of a snapshot, when the caller gave regions (so that instruction
  // fetches are checked against them).
  const bool has_inst_region = std::any_of(regions.begin(), regions.end(),
                                           [](const MemoryRegion& region) { return region.kind == kInstRegion; });
  // Adding an instruction region switches CheckInstAccess on, so after this every fetch must fall
  // inside the ranges gathered from the calls.
  if (info.snapshot != 0 && has_caller_regions && !has_inst_region) {
    std::vector<InstRange> ranges;
    for (const auto& funccall : funccalls) {
      const uint64_t start = funccall->GetInstructionAddr();
      // Eight bytes per instruction: 16 instructions at 0x1000 give [0x1000, 0x1080). Calls that
      // share code yield equal ranges, which the merge folds into one.
      ranges.push_back({start, start + uint64_t{8} * funccall->GetInstructionNum()});
    }
    const std::vector<InstRange> kept = MergeInstRanges(std::move(ranges));
    for (size_t k = 0; k < kept.size(); ++k) {
      MemoryRegion region;
      // The first region carries no number; the second is "inst region 1", and its file name takes
      // the same index.
      region.name = k == 0 ? std::string("inst region") : "inst region " + std::to_string(k);
      region.kind = kInstRegion;
      region.permission = kRegionRead | kRegionExecute;
      region.base = static_cast<uint32_t>(kept[k].start);
      region.size = static_cast<uint32_t>(kept[k].end - kept[k].start);
      region.dump = 1;
      region.compare = 1;
      region.temporary = 1;
      region.file_name =
          context.output_dir + "/" + "inst_region" + (k > 0 ? std::to_string(k) : std::string()) + suffix + ".img";
      regions.push_back(std::move(region));
    }
  }

  // 10.
  CheckMemoryRegions();

  // 11. Every call in descriptor order.
  for (uint32_t i = 0; i < count; ++i) {
    const isa::Funccall* funccall = funccalls[i].get();
    // Set only while the call runs; afterwards the pointer is null and the index all ones, so
    // state from a finished call is not mistaken for a current one.
    current_funccall = funccall;
    current_funccall_index = i;
    context.funccall = funccall;
    context.funccall_index = i;
    const auto resolve = [this, i](const uint32_t* table) -> uint64_t {
      // A zero entry means "no address", so offset 0 itself cannot be passed. Other entries become
      // host addresses by adding the memory base.
      if (table == nullptr || table[i] == 0) return 0;
      return reinterpret_cast<uintptr_t>(tnx_memory_base) + table[i];
    };
    context.first_address = resolve(info.first_call_addresses);
    context.second_address = resolve(info.second_call_addresses);
    context.snapshot_start_inst_for_call = PointForCall(i, info.snapshot_start_call, info.snapshot_start_inst);
    // Without an SRAM dump the point stays -1 for every call, the same value that calls before the
    // dump call get.
    context.sram_dump_inst = info.dump_sram != 0 ? PointForCall(i, info.sram_dump_call, info.sram_dump_inst) : -1;
    if (export_every_call) {
      // When every call is exported, all of them receive the same requested point; otherwise only
      // the call whose index matches does. That comparison is made in 64 bits, so a negative
      // request matches no call.
      context.snapshot_export_call = info.snapshot_export_call;
      context.snapshot_export_inst = info.snapshot_export_inst;
    } else if (int64_t{info.snapshot_export_call} == int64_t{i}) {
      context.snapshot_export_call = static_cast<int32_t>(i);
      context.snapshot_export_inst = info.snapshot_export_inst;
    } else {
      // The context is reused across calls, so the point must be reset here or the matching call's
      // values would carry over to the following ones.
      context.snapshot_export_call = -1;
      context.snapshot_export_inst = -1;
    }
    context.first_call_byte = info.first_call_bytes != nullptr ? info.first_call_bytes[i] : 0;
    context.second_call_byte = info.second_call_bytes != nullptr ? info.second_call_bytes[i] : 0;
    RunFunccall(context);
    current_funccall = nullptr;
    current_funccall_index = 0xFFFFFFFFu;
  }

  // 12. The statistics of every timing record.
  uint64_t cycles = 0, second_base_sum = 0, flag4_sum = 0;
  uint64_t read_logical = 0, read_ddr = 0, read_plain = 0, write_logical = 0, write_ddr = 0, write_plain = 0;
  // The configuration's divisor of flag-4 records and its extra cycles.
  const uint64_t divisor = march_config_->aux_u64_a;
  const uint64_t extra_cycles = march_config_->aux_u64_b;
  // Both values divide below, so a configuration with either at zero stops here.
  QXDK_CHECK(divisor != 0 && march_config_->frequency_mhz != 0, "");
  for (const auto& record : tqf_records) {
    // A maximum, not a sum, because the records lie on a common timeline: values of 100, 250 and
    // 180 give 250 cycles.
    cycles = std::max(cycles, record->GetFirstAddress());
    second_base_sum += record->first_quantity;
    // Flags 0 and 1 are tested independently, so a record with both counts as read and as written.
    // Flag 2 chooses between the logical and DDR pair and the plain total; the plain bytes are not
    // part of the logical sum.
    if (record->GetFlag0()) {
      if (record->GetFlag2()) {
        read_logical += record->GetFirstTotal();
        read_ddr += record->GetSecondTotal();
      } else {
        read_plain += record->GetFirstTotal();
      }
    }
    if (record->GetFlag1()) {
      if (record->GetFlag2()) {
        write_logical += record->GetFirstTotal();
        write_ddr += record->GetSecondTotal();
      } else {
        write_plain += record->GetFirstTotal();
      }
    }
    // Divided per record, so each remainder is dropped: with divisor 1000, two costs of 1500 add
    // 2, not 3.
    if (record->GetFlag4()) flag4_sum += record->cost / divisor;
  }
  const uint64_t clock = march_config_->frequency_mhz;
  info.statistics[kStatReadLogicalBytes] = read_logical;
  info.statistics[kStatReadDdrBytes] = read_ddr;
  info.statistics[kStatReadPlainBytes] = read_plain;
  info.statistics[kStatWriteLogicalBytes] = write_logical;
  info.statistics[kStatWriteDdrBytes] = write_ddr;
  info.statistics[kStatWritePlainBytes] = write_plain;
  info.statistics[kStatSecondBaseSum] = second_base_sum;
  info.statistics[kStatCycles] = cycles;
  info.statistics[kStatFlag4Sum] = flag4_sum;
  // Cycles divided by MHz are microseconds, and adding half the clock rounds to the nearest: at
  // 1000 MHz, 2400 cycles give 2 and 2600 give 3.
  info.statistics[kStatMicroseconds] = (cycles + clock / 2) / clock;
  info.statistics[kStatExtraMicroseconds] = (extra_cycles + clock / 2) / clock;
  // In the other cases this entry is not written and keeps whatever the caller had in it.
  if (run_instance != nullptr && RunInstanceSegmentCountersDiffer(run_instance)) {
    info.statistics[kStatExtraCycles] = extra_cycles;
  }
}

}  // namespace qxdk
