// Simulator, the abstract base of the instruction-level simulators of both generations: the march
// configuration, the binding to simulated device memory, the simulated SRAM, the memory regions
// with their checks, the function call being run and the state the generation simulators fill.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hwmodel/execute_debug_info.h"
#include "hwmodel/funccall_run_context.h"
#include "hwmodel/memory_region.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/sram_model.h"

namespace qxdk {

class BInst;
class MarchConfig;
class TQFBase;

/// Which SRAM slices of which processing element one access uses.
struct SramUsageMask {
  /// Per PE, one byte per slice: non-zero for a slice the access uses.
  std::vector<std::vector<uint8_t>> slices;
  /// Per PE, one value.
  std::vector<uint32_t> values;
};

/// What an issued data instruction holds until it is waited for.
struct AccessRecord {
  std::map<std::string, int32_t> attributes;
  /// The SRAM usage of the instruction's reads and writes.
  std::vector<SramUsageMask> accesses;
  /// The units the instruction occupies.
  std::vector<int32_t> units;
  /// Device-memory ranges the instruction touches: address to length.
  std::unordered_map<uint32_t, uint32_t> ddr_intervals;
  /// The instruction's timing record in `tqf_records`.
  size_t tqf_index = 0;
};

/// The arguments of a resizer-buffer fill: the image and its chroma plane (or null), the region
/// of the image (start in 1/256 pixels, end in pixels), the steps in 1/256 and the output size.
struct ResizerFillRequest {
  const uint8_t* image = nullptr;
  const uint8_t* chroma = nullptr;
  uint32_t mode = 1;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t stride = 0;
  int32_t start_y = 0;  ///< region top x 256
  int32_t start_x = 0;  ///< region left x 256
  int32_t end_y = 0;
  int32_t end_x = 0;
  uint32_t step_h = 0;
  uint32_t step_w = 0;
  uint32_t dst_height = 0;
  uint32_t dst_width = 0;
  bool nearest_padding = false;
  uint32_t reserved = 0;
  uint8_t padding_value = 128;
};

/// The abstract simulator; held by shared pointers, not copyable. A simulator is unbound (memory
/// base and size 0) until its memory is set; it is used by one thread at a time.
class Simulator {
 public:
  /// Takes the march configuration its creator made for the march (MakeMarchConfig), or shares
  /// one with it, and sizes the SRAM, the special storage and the register vector from it; the
  /// SRAM image is made as `sram_allocation` says.
  Simulator(std::shared_ptr<const MarchConfig> march_config, int32_t core_index,
            SramAllocation sram_allocation = SramAllocation::kAtOnce);
  virtual ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// Runs one function call described by `context`.
  virtual void RunFunccall(const FunccallRunContext& context) = 0;
  /// The function call of one 64-byte descriptor of the march: here the second generation's;
  /// any other march ends with "ERROR: unrecognized MARCH <name>" (status 2).
  virtual std::shared_ptr<isa::Funccall> DecodeFunccall(const uint8_t* descriptor) const;
  /// Only the first generation has a resizer buffer; here, the not-implemented report naming the
  /// march.
  virtual void FillResizerBuffer(const ResizerFillRequest& request);
  virtual void FillResizerBufferForFunccall(const FunccallRunContext& context);
  /// Writes the log of the PMU records in `memory` (`size` bytes) to `path`; does nothing here.
  virtual void DumpPmuRecordLog(const std::string& path, const uint8_t* memory, uint32_t size);

  /// Runs a batch of `count` 64-byte descriptors at host address `descriptors` (inside the bound
  /// memory): the batch's own regions (descriptors, and instructions for a snapshot), the SRAM
  /// fill, the output directories, each call through RunFunccall, then the statistics of every
  /// timing record into `debug_info`. Failures end the process.
  void RunFunccalls(const uint8_t* descriptors, uint32_t count, qxrt_tnx_execute_debug_info_t* debug_info,
                    bool export_every_call);

  /// Checks the region list (CheckMemoryRegionList) against `tnx_memory_size`.
  void CheckMemoryRegions() const;
  /// Before a fetch of `count` 8-byte instruction words at device offset `address`: with an inst
  /// region in the list, the first readable or executable region holding the whole fetch must be
  /// one; otherwise "ERROR: Inst access invalid memory region" and status 2.
  void CheckInstAccess(uint32_t address, uint32_t count) const;
  /// Removes and returns the one pending setting instruction of opcode 3 (resp. 2); none or
  /// several abort with "Instruction error detected".
  std::shared_ptr<const BInst> TakePendingSetFeature();
  std::shared_ptr<const BInst> TakePendingSetFeatureAddr();
  /// Aborts with "Instruction errors detected" when two outstanding instructions use a common
  /// SRAM slice or overlapping device-memory ranges.
  void CheckAccessConflicts() const;
  /// "Funccall error deteced" on standard error, then abort.
  [[noreturn]] void FailFunccall() const;
  /// Allows a device-memory write of `size` bytes at `address` by `inst`, or ends the run with
  /// the instruction error: the write must end inside the device memory and, with write checks
  /// on, lie in the first writable region that contains it, a region of `kind` (0: any kind 1 to
  /// 12). With `record` set the access joins the instruction's recorder.
  void CheckMemoryWriteAccess(const BInst* inst, uint32_t address, uint32_t size, int32_t kind, bool record);
  /// The same for a read, always recorded, in a readable region of any kind 1 to 12.
  void CheckMemoryReadAccess(const BInst* inst, uint32_t address, uint32_t size);

  const MarchConfig& march_config() const { return *march_config_; }

  // ---- Members, in the order the generation simulators rely on ----
 private:
  std::shared_ptr<const MarchConfig> march_config_;

 public:
  /// Host address of device address 0 of the simulated memory; null while unbound.
  uint8_t* tnx_memory_base = nullptr;
  /// Bytes of device addresses the simulator may address.
  uint32_t tnx_memory_size = 0;
  /// The SRAM image (all 0 at first) and the configuration's auxiliary buffers.
  SramModel sram_model;
  /// The march's registers (the configuration's register count), all 0 at first.
  std::vector<uint32_t> registers;
  uint8_t export_every_call = 0;
  uint8_t second_debug_flag = 0;
  uint8_t dump_start = 0;
  std::string sram_record_dir;
  std::string second_dump_dir;
  /// The runtime's run-instance record of the current batch, or null.
  const void* run_instance = nullptr;
  int32_t core_index = 0;
  /// With these set, every device-memory read (write) of an instruction must also lie in a
  /// readable (writable) region of a kind 1 to 12.
  uint8_t check_reads = 0;
  uint8_t check_writes = 0;
  /// In the order they were added.
  std::vector<MemoryRegion> regions;
  /// The call being run, null between calls, and its index (all ones after each call).
  const isa::Funccall* current_funccall = nullptr;
  uint32_t current_funccall_index = 0;
  /// Set by the executor before each instruction.
  uint8_t run_functional = 1;
  /// The setting instructions executed and not yet consumed, in execution order.
  std::vector<std::shared_ptr<const BInst>> pending_settings;
  /// The issued data instructions not yet waited for, in issue order.
  std::vector<std::pair<std::shared_ptr<const BInst>, AccessRecord>> outstanding;
  /// The resizer's output planes (Y, U, V), filled and taken by the first generation only.
  std::vector<uint8_t> resizer_y;
  std::vector<uint8_t> resizer_u;
  std::vector<uint8_t> resizer_v;
  uint8_t resizer_buffer_free = 1;
  const void* reference_model = nullptr;
  /// Advanced by the executor after each instruction; reset before every batch.
  uint64_t first_clock = 0;
  uint64_t second_clock = 0;
  /// One timing record per executed instruction; emptied before every batch.
  std::vector<std::unique_ptr<TQFBase>> tqf_records;
  /// The context the running call was given.
  FunccallRunContext run_context;

  // ---- The state of the second generation's run loop and units ----
  /// Instructions run by earlier calls.
  uint32_t total_inst_count = 0;
  /// Whether the current instruction is at or after the call's snapshot start.
  bool snapshot_start = true;
  /// Filled by the instruction decoder for the running call: each instruction's index in the
  /// call and its device byte offset.
  std::unordered_map<const BInst*, uint32_t> inst_index;
  std::unordered_map<const BInst*, uint32_t> inst_offset;
  /// The instruction being run and its index in the call; null and -1 between instructions.
  const BInst* current_inst = nullptr;
  int32_t current_inst_index = -1;
  /// The access bookkeeping of each outstanding instruction.
  std::map<const BInst*, SramAccessRecorder> access_recorders;
  /// Device address of the next 16-byte PMU record.
  uint32_t pmu_address = 0;
  /// One recorded SRAM unit: where it lies and the bytes it held.
  struct SramRecordEntry {
    uint32_t pe = 0;
    uint32_t slice = 0;
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  /// The current instruction's recorded SRAM units, compared after a write and after a read.
  std::vector<SramRecordEntry> sram_write_records;
  std::vector<SramRecordEntry> sram_read_records;
  /// Instructions of the call whose SRAM contents matched their records.
  uint64_t sram_record_match_count = 0;
  /// Pairs of stream keys (unit id and stream name) that may use the same SRAM.
  std::set<std::pair<std::string, std::string>> stream_pairs;
};

}  // namespace qxdk
