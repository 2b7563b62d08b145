// The second-generation hardware units as the hardware model holds them: the V31Module family,
// one object per unit of the core, each with its id, its kind and the register records its
// instructions load.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "hwmodel/sram_model.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class BInst;
struct ConvComputeData;
class Simulator;
class TQFBase;
class V31Simulator;

namespace isa {
class Funccall;
}  // namespace isa

class V31Module;

/// Reads one unit's wait flag from a check instruction.
using V31WaitFlagReader = bool (*)(const isa::V31Check& check);
/// The data units a check waits for, each with the reader of its wait flag.
using V31WaitedUnits = std::vector<std::pair<V31Module*, V31WaitFlagReader>>;

/// One hardware unit of the second-generation core. The owner simulator sets `owner` once it has
/// built all its units.
class V31Module {
 public:
  V31Module() = default;
  V31Module(const V31Module&) = delete;
  V31Module& operator=(const V31Module&) = delete;
  virtual ~V31Module();

  /// The unit's number in the module table: the module selector of the words it executes.
  virtual uint32_t GetModuleId() const = 0;
  /// True for the units that move or compute data (convolution, element-wise, transform, DSU,
  /// load, store).
  virtual bool IsComputingModule() const = 0;
  virtual bool CountsRepeats() const = 0;
  /// How many times the unit runs its instruction: from its repeat register for computing units.
  virtual uint32_t GetRepeatCount() const = 0;
  /// Latches `inst` into the unit's register records; with `defer` false, a go word starts a data
  /// unit, and any word starts the other units. A word for another unit fails the assertion
  /// "binst->GetModuleId() == GetModuleId()"; a register the unit has not is "invalid config
  /// register id".
  virtual void WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer);
  /// Runs the unit's current instruction.
  virtual void Execute();
  virtual bool IsLoadStoreModule() const { return false; }
  virtual bool IsCheckModule() const { return false; }
  virtual bool IsInterruptModule() const { return false; }
  virtual bool IsCheckPassed() const { return false; }
  /// The timing record of `inst`, started at the two given cycles.
  virtual std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                             uint64_t worst_start, std::shared_ptr<const BInst> inst);
  /// The DDR side of a load, store or check, filling the unit's record `records[tqf_index]`;
  /// `repeat_count` is the transfer's repeat count (the check takes 1). The other units have none
  /// ("Reaching abstract function").
  virtual void AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t start, uint64_t worst_start,
                            const isa::Funccall* funccall, const V31WaitedUnits& units, uint32_t repeat_count);

  /// Starts the unit on the owner's current instruction: "Instruction error detected" unless it
  /// is idle; appends its timing record, runs it (unless its repeat count is 0), hands a check to
  /// its memory side, leaves a computing unit finished (2) and any other idle (0), and ends with
  /// the SRAM bank-conflict test.
  void Start();
  /// Ends the run with the SRAM conflict report when a record of this unit and a record of a data
  /// unit (ids 1 to 7, this one included, never a record with itself) use the same bank in the
  /// first row of their bank-use tables, unless the two are a sharing pair. Under a broadcast
  /// convolution word, same-named records of the two convolution units conflict instead when a
  /// position entry at the same index starts in the same slice.
  void CheckSramBankConflicts() const;

  /// Lets record `name` of this unit and record `other_name` of `other` use the same SRAM: both
  /// orders of the pair of keys (decimal unit id followed by the record name) join
  /// `sharing_pairs`.
  void AllowStreamOverlap(const std::string& name, const V31Module& other, const std::string& other_name);
  /// The same for two records of this unit, in the owner's set of stream pairs.
  void RegisterStreamPair(const std::string& first, const std::string& second);
  /// The key of record `name` of this unit: "1fin" for record "fin" of unit 1.
  std::string StreamKey(const std::string& name) const;

 protected:
  /// Copies `binst` into the register `register_id` (its operation code); here no register is
  /// accepted.
  virtual void LatchRegister(uint32_t register_id, const isa::V31BInst& binst);
  /// Whether the unit takes words addressed to `module_id`: its own id.
  virtual bool AcceptsModuleId(uint32_t module_id) const { return module_id == GetModuleId(); }
  /// The owner as the second-generation simulator it is.
  V31Simulator& Simulator31() const;

 public:
  Simulator* owner = nullptr;
  /// 0 while the unit is idle; the run loop refuses a new word for a busy unit.
  uint32_t pending_work = 0;
  /// What each data stream of the current instruction touched, by stream name.
  std::map<std::string, SramAccessResult> sram_access_records;
  std::set<std::pair<std::string, std::string>> sharing_pairs;
  /// Set by the performance analyzer while it runs the unit.
  uint32_t perf_count = 0;
  /// The index of the unit's current timing record in the owner's records.
  size_t tqf_index = 0;
};

class V31ApbModule final : public V31Module {
 public:
  uint32_t GetModuleId() const override { return 8; }
  bool IsComputingModule() const override { return false; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  void Execute() override {}
  /// Named "apb", 4 cycles.
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31DfsEn dfs_en;
  isa::V31DfsCfg dfs_cfg;
  /// Holds INVALID (4) until a share-mode word is latched.
  isa::V31Conv01ShareMode share_mode;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;
};

class V31InterruptModule final : public V31Module {
 public:
  uint32_t GetModuleId() const override { return 15; }
  bool IsComputingModule() const override { return false; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  void Execute() override {}
  bool IsInterruptModule() const override { return true; }
  /// Named "interrupt", 4 cycles.
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31Interrupt interrupt;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;
};

class V31CheckModule final : public V31Module {
 public:
  uint32_t GetModuleId() const override { return 0; }
  bool IsComputingModule() const override { return false; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  bool IsCheckModule() const override { return true; }
  /// True when the check record waits for nothing: no flag set and a count of 0.
  bool IsCheckPassed() const override;
  /// Releases each waited data unit (in id order 1 to 7), which must be finished: idle again, its
  /// started instructions forgotten, its SRAM records and sharing pairs emptied; then warns once
  /// about the first of state0, state1 and extTnx that is set.
  void Execute() override;
  /// Named "check" ("nop" when it waits for nothing), 4 and 4 cycles.
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;
  /// The check's own durations: at least 4 cycles, and on each time line until the latest end of
  /// the units it waits for.
  void AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t start, uint64_t worst_start,
                    const isa::Funccall* funccall, const V31WaitedUnits& units, uint32_t repeat_count) override;

  isa::V31Check check;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;
};

/// Forwards to both convolution units.
class V31BroadcastConvModule final : public V31Module {
 public:
  uint32_t GetModuleId() const override { return 9; }
  bool IsComputingModule() const override { return false; }
  bool CountsRepeats() const override { return false; }
  uint32_t GetRepeatCount() const override { return 1; }
  void Execute() override {}
  /// Named "broadcast_conv", 4 cycles.
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;
  /// Writes `inst` to both convolution units, which must be idle. Before a go word the share
  /// mode's records become sharing pairs and the registers the share mode requires to agree are
  /// compared.
  void WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer) override;

  /// The share-mode step of a go word `binst`: the sharing pairs of the APB unit's share mode
  /// join both convolution units, then their registers are compared under the mode's masks (a
  /// difference is "Instruction error detected"); a two-convolution role of 3 is refused. No
  /// share mode latched yet is the unreachable report.
  void CheckShareMode(const isa::V31BInst& binst);

  uint32_t broadcast_id = 9;
};

/// The units that read and write SRAM; each begins with its repeat register.
class V31ComputingModule : public V31Module {
 public:
  bool IsComputingModule() const final { return true; }
  bool CountsRepeats() const override { return true; }
  /// c = min(repeat size, R - repeat start) for the value R of the repeat's register, 0 when R is
  /// not above the start; a unit that counts repeats runs c times, any other once when c is
  /// positive. Register 15: once. A register beyond the register file is an internal error.
  uint32_t GetRepeatCount() const override;
  /// With `flag` false GetRepeatCount; with it, 1 for register 15, the repeat size when the repeat
  /// starts at 0, else 1.
  uint32_t GetRepeatCountFor(bool flag) const;

  /// A fresh record (read or write by `is_read`) for each name not yet recorded.
  void AddSramAccessRecords(const std::vector<std::string>& names, bool is_read);
  void AddSramReadRecords(const std::vector<std::string>& names) { AddSramAccessRecords(names, true); }
  /// The block shape of the layout of `series` at the bit width of `element_type`.
  T4<uint32_t> GetBlockShape(uint32_t series, uint32_t element_type) const;

  isa::V31Repeat repeat;
};

class V31ConvModule final : public V31ComputingModule {
 public:
  /// `id` is 1 or 7.
  explicit V31ConvModule(uint32_t id) : module_id(id) {}
  uint32_t GetModuleId() const override { return module_id; }
  /// The cost record of the unit's current registers (hwmodel/v31_unit_costs.cpp).
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;
  /// Also takes words of the broadcast unit, storing them with the unit's own selector.
  void WriteConfigRegister(const std::shared_ptr<BInst>& inst, bool defer) override;
  /// Runs the convolution word: mode 0 a convolution, 1 a convolution through the unit's lookup
  /// table, 2 loads that table, 3 nothing; sub-kernels before the last leave their sums for the
  /// next one; the output is written with the write-fout flag.
  void Execute() override;

  /// The operands of the convolution word, gathered from SRAM into `data`: the weights of
  /// sub-kernel `sub_kernel_id` with its strides and pad value; the post-process record of the
  /// bias words (which must come first); the sum-in feature; the output limits and flags.
  void FillWeightInfo(ConvComputeData& data, uint32_t sub_kernel_id);
  void FillBiasInfo(ConvComputeData& data);
  void FillSuminInfo(ConvComputeData& data);
  void SetupPostProcess(ConvComputeData& data);
  /// The weight layout series of the word's flags (7 to 13).
  uint32_t WeightLayoutSeries() const;

  /// The 76 entries a mode-2 word loaded; empty until then.
  std::vector<int16_t> lut_table;

  uint32_t module_id;
  isa::V31TensorRange fout_range;
  isa::V31TensorSize fout_size;
  isa::V31TensorStride fout_stride;
  isa::V31TensorRange fin_range;
  isa::V31TensorSize fin_size;
  isa::V31TensorStride fin_stride;
  isa::V31TensorRange weight_range;
  isa::V31TensorStride weight_stride;
  isa::V31Conv conv;
  isa::V31ConvSubKernel sub_kernels[4];
  isa::V31ConvTestPattern test_pattern;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;
  bool AcceptsModuleId(uint32_t module_id) const override;

 private:
  void LoadLookupTable();
  /// With a non-zero limit in the word, the least wait count of its register state must not
  /// exceed it.
  void CheckSubKernelLimit() const;
  void RunConvolution(uint32_t repeat_count, bool with_lut);
};

class V31EltwiseModule final : public V31ComputingModule {
 public:
  uint32_t GetModuleId() const override { return 2; }
  /// Runs the operation that the element-wise word's (func, op) pair names: "Instruction error
  /// detected" for a pair that names none or a mode above the operation's largest.
  void Execute() override;
  /// The reductions and correlations (func_op 19 to 24).
  void ReduceOrCorrelate();
  /// The correlation of "fa" with "fb" displaced along the width: products, or absolute
  /// differences when not `product`, summed over the channels.
  void Correlate(bool product);
  /// Writes reduction results over `dims` as "fout" in `series`, narrowed to the output type.
  void WriteReduceOutput(const std::vector<int32_t>& values, const T4<uint32_t>& dims, uint32_t series, bool saturate,
                         uint32_t shift);
  /// The max pooling (func_op 25) and the pooling with its extra parameters (26).
  void Pool();

  /// The lookup table that func_op 0 loads and func_op 18 applies, in 16-bit entries.
  std::vector<int16_t> lut_table;
  /// The cost record of the unit's current registers (hwmodel/v31_unit_costs.cpp).
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31TensorRange fout_range;
  isa::V31TensorSize fout_size;
  isa::V31TensorStride fout_stride;
  isa::V31TensorRange a_range;
  isa::V31TensorSize a_size;
  isa::V31TensorStride a_stride;
  isa::V31TensorRange b_range;
  isa::V31TensorStride b_stride;
  isa::V31TensorRange s_range;
  isa::V31TensorStride s_stride;
  isa::V31Eltwise eltwise;
  isa::V31EltwisePoolSize pool_size;
  isa::V31EltwisePoolPad pool_pad;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;

 private:
  void LoadLutTable();
  void ApplyLutTable();
  void ChannelMax(int32_t func_op);
  void ChannelReduce();
};

class V31TransformModule final : public V31ComputingModule {
 public:
  uint32_t GetModuleId() const override { return 3; }
  /// Runs the transform word: a strided copy, a constant fill or a layout-series change.
  void Execute() override;
  /// The strided copy of modes 0, 1 and 2.
  void StridedCopy();
  /// The cost record of the unit's current registers (hwmodel/v31_unit_costs.cpp).
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31TensorRange fout_range;
  isa::V31TensorSize fout_size;
  isa::V31TensorStride fout_stride;
  isa::V31TensorRange fin_range;
  isa::V31TensorStride fin_stride;
  isa::V31Transform transform;
  isa::V31PadConst pad_const;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;

 private:
  void Fill();
  void ChangeSeries(uint32_t mode);
};

class V31DsuModule final : public V31ComputingModule {
 public:
  uint32_t GetModuleId() const override { return 4; }
  /// Runs the DSU word: pooling in DSU mode 0, resizing in mode 1 ("invalid dsu mode" otherwise).
  void Execute() override;
  /// Max, average or global pooling of "fin" into "fout".
  void Pool();
  /// The fixed-point resize of "fin" into "fout".
  void RoiResize();
  /// The resize that moves every output sample by a motion vector read from SRAM.
  void ResizeByMotionVector();
  /// The cost record of the unit's current registers (hwmodel/v31_unit_costs.cpp).
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31TensorRange fout_range;
  isa::V31TensorSize fout_size;
  isa::V31TensorStride fout_stride;
  isa::V31TensorRange fin_range;
  isa::V31TensorSize fin_size;
  isa::V31TensorStride fin_stride;
  isa::V31TensorRange second_range;
  isa::V31TensorStride second_stride;
  isa::V31DsuPool pool;
  isa::V31DsuResizeStep resize_step;
  isa::V31DsuResizeStart resize_start;
  isa::V31Dsu dsu;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;
};

/// The part the load and store units share.
class V31LoadStoreModule : public V31ComputingModule {
 public:
  bool IsLoadStoreModule() const final { return true; }
  /// Unnamed, no durations: the unit's memory side sets them.
  std::unique_ptr<TQFBase> CreateTQF(bool for_performance, const isa::Funccall* funccall, uint64_t start,
                                     uint64_t worst_start, std::shared_ptr<const BInst> inst) override;

  isa::V31TensorRange sram_range;
  isa::V31LoadStoreSramSize sram_size;
  isa::V31LoadStoreSramStride sram_stride;
  isa::V31LoadStoreDdrSize ddr_size;
  isa::V31LoadStoreDdrStride ddr_stride;
  isa::V31LoadStoreNstride n_stride;

 protected:
  /// Registers 16 to 20, which both units have.
  bool LatchSharedRegister(uint32_t register_id, const isa::V31BInst& binst);
};

class V31LoadModule final : public V31LoadStoreModule {
 public:
  uint32_t GetModuleId() const override { return 5; }
  /// Names the record and fills its cycles and bytes from the transfer registers
  /// (hwmodel/v31_unit_costs.cpp).
  void AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t start, uint64_t worst_start,
                    const isa::Funccall* funccall, const V31WaitedUnits& units, uint32_t repeat_count) override;
  /// Moves the transfer of the load word from device memory into SRAM: plain or compressed
  /// chunks (modes 0, 1) or a pyramid image (modes 2, 3), and fills the cost record. A tensor
  /// range without range size or power-of-two flag is the instruction error; another mode ends
  /// the run with "Invalid or unknown load mode" (status 2).
  void Execute() override;

  isa::V31TensorSize tensor_size;
  isa::V31Load load;
  isa::V31LoadUv load_uv;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;

 private:
  void LoadChunks(uint32_t repeat);
  void LoadPyramid(uint32_t repeat);
};

class V31StoreModule final : public V31LoadStoreModule {
 public:
  uint32_t GetModuleId() const override { return 6; }
  /// True unless the store word's mode is 3.
  bool CountsRepeats() const override;
  /// Names the record and fills its cycles and bytes from the transfer registers
  /// (hwmodel/v31_unit_costs.cpp).
  void AccessMemory(std::vector<std::unique_ptr<TQFBase>>* records, uint64_t start, uint64_t worst_start,
                    const isa::Funccall* funccall, const V31WaitedUnits& units, uint32_t repeat_count) override;
  /// Runs the store word by its mode: plain, compressed or run-length chunks (0 to 2), the filter
  /// store (3), an SRAM word into a number register (4), the filter item count from a number
  /// register (5). A higher mode is the internal error "unrecognized store mode.".
  void Execute() override;

  /// The records the filter stores have appended since the count was last set or reset.
  uint32_t filter_item_count = 0;

  isa::V31TensorStride fin_stride;
  isa::V31TensorRange second_range;
  isa::V31TensorSize second_size;
  isa::V31TensorStride second_stride;
  isa::V31Store store;
  isa::V31Filter filter;

 protected:
  void LatchRegister(uint32_t register_id, const isa::V31BInst& binst) override;

 private:
  /// Reads the transfer's SRAM bytes into `buffer` along the plan, with the wrap check.
  SramAccessResult ReadTransfer(uint32_t repeat, std::vector<uint8_t>* buffer);
  void StoreChunks(uint32_t repeat);
  void StoreRle(uint32_t repeat, const std::vector<uint8_t>& buffer);
  void StoreFilter(uint32_t repeat);
  void StoreToRegister(uint32_t repeat);
  void LoadFilterCount();
};

}  // namespace qxdk
