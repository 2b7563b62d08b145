// The shared construction of march configurations, the default bodies that need no instruction
// IR, the runtime-facts check, the factory and the equivalent-layout search.
#include "march/interface/march_config.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "march/interface/runtime_march_facts.h"
#include "march/interface/support_rules.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

// Builds the march-independent part of a configuration and supplies the base answers that march
// classes override. The shared constructor copies the geometry and derives the SRAM index size
// from it. The remaining fields keep their defaults until a march class sets them, and only then
// can CheckRuntimeGeometry compare the result with the runtime's facts for the same march code.
// The base answers either stop the compile, so that a missing override shows up when the operation
// is first called, or return a neutral value such as false, 1 or an empty list. The layout
// functions at the end work from the runtime's layout table.
RuntimeMarchFacts GetRuntimeMarchFacts(uint32_t march_code) { return QueryRuntimeMarchFacts(march_code); }

// Takes the total that the runtime states, not a product of its geometry fields, so
// CheckRuntimeGeometry can hold the configuration's own product against an independent number.
uint32_t GetRuntimeSramBytes(uint32_t march_code) { return QueryRuntimeMarchFacts(march_code).total_sram_bytes; }

// Adds the bytes of a slice index, plus one, to the bytes of a row index. For 512 slices of 1024
// rows, 511 needs two bytes and gives 3, 1023 needs two bytes and gives 2, so the result is 5.
uint32_t ComputeSramIndexBytes(uint32_t slice_num, uint32_t slice_height) {
  // Up to 256 slices the highest index fits one byte, and one more is added. Starting from this
  // value also keeps a slice_num of 0 away from the subtraction below, where it would wrap.
  uint32_t slice_bytes = 2;
  if (slice_num > 256) {
    // The highest index counts, not the number of slices: 256 slices end at index 255 and still
    // take one byte, while 257 end at 256 and take two.
    uint32_t value = slice_num - 1;
    uint32_t shifts = 0;
    // Counts the bytes beyond the first, which is why 2 is added afterwards: one for the first
    // byte and one for the fixed extra. 65536 slices give 65535, one shift and 3; 65537 give
    // 65536, two shifts and 4.
    while (value >= 256) {
      value >>= 8;
      ++shifts;
    }
    slice_bytes = shifts + 2;
  }
  uint32_t row_bytes = 1;
  if (slice_height > 256) {
    // Here the loop counts every byte, the first included, so the count restarts from 0 instead of
    // adding to the 1 set above. A height of 257 gives 256, which takes two rounds to reach zero.
    row_bytes = 0;
    for (uint32_t value = slice_height - 1; value != 0; value >>= 8) ++row_bytes;
  }
  return slice_bytes + row_bytes;
}

// Virtual, so that a march class can be destroyed through a pointer to this root.
MarchConfigBase::~MarchConfigBase() = default;

// Without an override, no grouped convolution counts as one whose groups the hardware runs itself.
bool MarchConfigBase::SupportsGroupByHw(const Inst& /*conv*/) const { return false; }

// Only strides 1 and 2 get an entry, stride 2 with the space-to-depth variant of the layout. Code
// that looks up another stride has to cope with a miss unless the march class adds one.
PoolingConfig::PoolingConfig() : layouts_by_stride{{1, {LAYOUT_NHCW_8W4C}}, {2, {LAYOUT_NHCW_8W4C_S2D}}} {}

// Assigns in the body because these fields belong to MarchConfigBase, whose only constructor takes
// no values; a member initialiser list cannot name fields of a base class.
MarchConfig::MarchConfig(uint32_t march_code, uint32_t slice_num_arg, uint32_t slice_height_arg,
                         uint32_t slice_word_arg, uint32_t pe_num_arg, uint32_t macs_per_cycle_arg,
                         uint32_t frequency_mhz_arg, uint32_t register_num_arg, bool is_second_generation_arg) {
  march = march_code;
  // Both codes start out equal. Decisions and messages here read `march`, so a class that changes
  // it also changes which runtime facts CheckRuntimeGeometry asks for, while requested_march still
  // tells what was asked for.
  requested_march = march_code;
  slice_num = slice_num_arg;
  slice_height = slice_height_arg;
  slice_word = slice_word_arg;
  pe_num = pe_num_arg;
  macs_per_cycle = macs_per_cycle_arg;
  frequency_mhz = frequency_mhz_arg;
  register_num = register_num_arg;
  is_second_generation = is_second_generation_arg;
  // Reads the fields rather than the arguments, so it has to stay below their assignments; earlier
  // it would see zeros and yield 3.
  sram_index_bytes = ComputeSramIndexBytes(slice_num, slice_height);
  // SRAM positions give the row index two bytes; every march has such a slice height.
  QXDK_CHECK(slice_height >= 257 && slice_height <= 65536);
}

MarchConfig::~MarchConfig() = default;

// Builds the text from the display name of `march`, so "V3E" reports "need implement this in
// V31EConfig". The [[noreturn]] in its declaration is what lets callers with a return type end
// without a return statement, so no path may come back from here.
void MarchConfig::FailNeedImplementInMarch() const {
  const std::string message = std::string("need implement this in ") + MarchDisplayName(march) + "Config";
  QXDK_NOT_IMPLEMENTED(message.c_str());
}

// ---- Defaults that stop ----

bool MarchConfig::CanReduceLoadStoreAlignment(const Tensor&) const {
  // The macro stands where a return value would be. Because this default exists, a march class
  // compiles without its own version, and the omission appears only when the operation is called.
  QXDK_UNREACHABLE("this function should be override");
}
T4<uint32_t> MarchConfig::GetLoadStoreAlignedDim(const Tensor&) const {
  QXDK_UNREACHABLE("this function should be override");
}
void MarchConfig::ComputeRoundingBias(const std::vector<int8_t>&, const std::vector<int8_t>&,
                                      const std::vector<int8_t>&, std::vector<int32_t>*, std::vector<int8_t>*,
                                      kernel::SQuantiParam*) const {
  FailNeedImplementInMarch();
}
// Answers no instead of stopping, so a march without its own sequence check simply never has a
// function call approved for preemption. CanEnablePreemption, which works on encoded words,
// defaults the same way.
bool MarchConfig::CheckBInstSequence(uint32_t, const std::vector<std::shared_ptr<BInst>>&, uint32_t) const {
  return false;
}

void MarchConfig::UnimplementedOp11() const { QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig"); }
std::shared_ptr<Tensor> MarchConfig::CreateReorderedWeightTensor(const std::shared_ptr<Tensor>&, uint32_t, bool,
                                                                 bool) const {
  QXDK_UNREACHABLE("this function should be override");
}
std::vector<std::vector<int32_t>> MarchConfig::DecodeEncodedScaleShift(const std::vector<int32_t>&, uint32_t) const {
  QXDK_UNREACHABLE("Should not reach here, need specialization");
}
std::shared_ptr<lut::LutAttrForTnx> MarchConfig::DecodeLutTable(const Tensor&, uint32_t) const {
  QXDK_UNREACHABLE("Should not reach here, need specialization");
}
std::pair<TableData, TableData> MarchConfig::DecodeDppTable(const std::vector<uint16_t>&, const T4<uint32_t>&,
                                                            const T4<uint32_t>&, DetectionPostProcessAttr*,
                                                            std::vector<int32_t>*) const {
  QXDK_UNREACHABLE("should not reach here, need specialization");
}
// This and the other encoders that call FailNeedImplementInMarch name the march in their message,
// which the fixed texts of the neighbouring defaults cannot do.
void MarchConfig::EncodeConvQuantiParams(Inst&) const { FailNeedImplementInMarch(); }
void MarchConfig::EncodeConvBias(Inst&) const { FailNeedImplementInMarch(); }
void MarchConfig::EncodeIdentityBias(Inst&) const { FailNeedImplementInMarch(); }
void MarchConfig::EncodeConversionBias(Inst&) const { FailNeedImplementInMarch(); }
std::vector<uint32_t> MarchConfig::EncodeBiasWords32(const std::vector<int32_t>&, int8_t, const std::vector<int8_t>&,
                                                     const std::vector<int8_t>&, int8_t, const std::vector<int8_t>&,
                                                     const std::string&) const {
  FailNeedImplementInMarch();
}
std::vector<uint64_t> MarchConfig::EncodeBiasAndShifts64(const std::vector<int32_t>&, int8_t,
                                                         const std::vector<int8_t>&, const std::vector<int8_t>&, int8_t,
                                                         const std::vector<int8_t>&, bool, const std::string&) const {
  FailNeedImplementInMarch();
}
std::vector<uint64_t> MarchConfig::PackEncodedBias64(const std::vector<int32_t>&, const kernel::SQuantiParam&) const {
  FailNeedImplementInMarch();
}
void MarchConfig::ComputeScaledRoundingBias(const kernel::SQuantiParam&, std::vector<int32_t>*,
                                            std::vector<int8_t>*) const {
  FailNeedImplementInMarch();
}
void MarchConfig::EncodeBiasValues(const std::string&, Tensor&, const std::vector<int8_t>&, const std::vector<int8_t>&,
                                   const std::vector<int8_t>&, const std::vector<int8_t>&) const {
  FailNeedImplementInMarch();
}
void MarchConfig::EncodeBiasForInst(const Inst&, Tensor&, const kernel::SQuantiParam&) const {
  FailNeedImplementInMarch();
}
std::shared_ptr<Inst> MarchConfig::MakeReorderByDepthwiseConv(const std::shared_ptr<Tensor>&) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}
void MarchConfig::UnimplementedOp34() const { QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig"); }
void MarchConfig::UnimplementedOp38() const { QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig"); }
uint32_t MarchConfig::CompressTensorData(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, const Tensor&) const {
  QXDK_UNREACHABLE("this function should be override");
}
void MarchConfig::InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>*, size_t, bool,
                                         const std::shared_ptr<Tensor>&, const std::set<uint32_t>&,
                                         const std::set<uint32_t>&, TensorLayoutMap*) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}
std::vector<std::shared_ptr<Inst>> MarchConfig::LegalizeReorder(const std::shared_ptr<Inst>&, uint32_t,
                                                                uint32_t) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}
// Stops instead of leaving the instruction unchanged, since an index that was silently not written
// would leave the encoded call with its former one.
void MarchConfig::UpdateFunccallIndex(std::vector<uint8_t>*, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("update FUNCCALL index");
}
void MarchConfig::UnimplementedOp68() const { QXDK_NOT_IMPLEMENTED(nullptr); }
std::vector<ScratchBuffer> MarchConfig::GetScratchBuffers(const Inst&) const {
  QXDK_UNREACHABLE("should not come here, need specialization");
}
void MarchConfig::UnimplementedOp73() const { QXDK_UNREACHABLE(nullptr); }
void MarchConfig::EncodeDppTable(Inst&) const { QXDK_UNREACHABLE("should not reach here, need specialization"); }
void MarchConfig::EncodeElementwiseShift(Inst&) const {
  QXDK_UNREACHABLE("Should not reach here, need specialization");
}
Roi MarchConfig::DetermineMaxOutputRoi(const Inst&) const {
  QXDK_UNREACHABLE("Should not reach here, need specialization");
}
void MarchConfig::InitLut(Inst&) const { QXDK_UNREACHABLE("Should not reach here, need specializatoin"); }
std::vector<std::shared_ptr<Inst>> MarchConfig::TransformScaleRelu(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Not support ScaleReLU (Leaky ReLU, PReLU, RReLU) for this march");
}

// ---- Defaults that answer ----

void MarchConfig::ReorderAlignedWeightData(const std::vector<int8_t>&, const T4<uint32_t>&, uint32_t,
                                           const T4<uint32_t>&, std::vector<int8_t>*) const {}
// Like ReorderAlignedWeightData, does nothing at all: `natural` is neither resized nor filled, so
// a caller sees whatever it held before.
void MarchConfig::ReorderWeightData(const std::vector<uint8_t>&, const T4<uint32_t>&, uint32_t, const T4<uint32_t>&,
                                    std::vector<int8_t>*) const {}
std::vector<uint32_t> MarchConfig::GetConfiguredList() const { return dpp_config.configured_list; }
uint32_t MarchConfig::GetConfiguredCount() const { return dpp_config.configured_count; }
// The identity: the layout asked for is the layout used unless a march class says otherwise.
uint32_t MarchConfig::GetActualLayout(const Inst&, uint32_t layout) const { return layout; }
bool MarchConfig::IsConvKindSupported(ConvKind) const { return true; }
bool MarchConfig::IsDdrOnlyInst(const Inst&) const { return false; }
TensorAlignmentMap MarchConfig::GetConvTensorAlignments(const Inst&) const { return {}; }
TensorAlignmentMap MarchConfig::GetExtraTensorAlignments(const Inst&) const { return {}; }
TensorAlignmentMap MarchConfig::GetReadPastRegionAlignments(const Inst&) const { return {}; }

// Asks the virtual GetExtraTensorAlignments, so a march class that overrides only the map gets
// this look-up with it. The match is by address: a copy of a listed tensor is not found.
T4<uint32_t> MarchConfig::GetExtraTensorAlignment(const Inst& inst, const Tensor& tensor) const {
  // A walk rather than a look-up: the map orders by id, which this layer does not see.
  for (const auto& [listed, alignment] : GetExtraTensorAlignments(inst)) {
    if (listed == &tensor) return alignment;
  }
  // All zeros mean "no entry", not an alignment, so a caller must test for them before rounding or
  // dividing by a component.
  return {0, 0, 0, 0};
}

std::vector<std::vector<std::shared_ptr<Tensor>>> MarchConfig::GetTiedTensorGroups(
    const std::vector<std::shared_ptr<Inst>>&) const {
  return {};
}
void MarchConfig::MarkNoSramTensors(Inst&) const {}
std::vector<uint32_t> MarchConfig::GetUsedRegisters(const Inst&) const { return {}; }
// 1 is the neutral alignment, as rounding to a multiple of 1 changes nothing; 0 would not serve as
// a divisor.
uint32_t MarchConfig::GetConvChannelAlignment(const Inst&) const { return 1; }
uint32_t MarchConfig::GetGroupConvInputChannelAlignment(const Inst&) const { return 1; }
uint32_t MarchConfig::GetGroupConvOutputChannelAlignment(const Inst&) const { return 1; }
bool MarchConfig::HasLargeWeight(const Inst&) const { return false; }
bool MarchConfig::SupportsFullyConnected(const Inst&) const { return false; }
bool MarchConfig::IsListedInstType(const Inst&) const { return false; }
std::vector<std::shared_ptr<Tensor>> MarchConfig::GetRoiWorkaroundTensors(const Inst&) const { return {}; }
std::vector<uint32_t> MarchConfig::GetExtraRegisters(const Inst&) const { return {}; }
// Null means that nothing was split off, and callers have to test for it.
std::shared_ptr<CpuCopyFillInst> MarchConfig::SplitDppImInfo(Inst&, uint32_t, const std::shared_ptr<Tensor>&) const {
  return nullptr;
}
bool MarchConfig::SupportsLayoutInDdr(const Tensor&) const { return false; }
bool MarchConfig::DefaultTrueOp84() const { return true; }
bool MarchConfig::DefaultTrueOp85() const { return true; }
bool MarchConfig::DefaultTrueOp86() const { return true; }
// The empty list does not contain the slice fill itself, unlike TransformInsts, which hands its
// Insts back. The two kinds of default must not be treated alike.
std::vector<std::shared_ptr<Inst>> MarchConfig::TransformSliceFill(const std::shared_ptr<Inst>&) const { return {}; }
std::vector<std::shared_ptr<Inst>> MarchConfig::SplitSliceFill(const std::shared_ptr<Inst>&) const { return {}; }
// Returns a new vector that shares the same Inst objects, so changing an Inst through the result
// also changes it for the holder of the input.
std::vector<std::shared_ptr<Inst>> MarchConfig::TransformInsts(const std::vector<std::shared_ptr<Inst>>& insts) const {
  return insts;
}
std::vector<std::shared_ptr<Inst>> MarchConfig::AddPadTensorBuffers(
    const std::vector<std::shared_ptr<Inst>>& insts) const {
  return insts;
}
// Leaves the slot flags as they are; it does not clear them.
void MarchConfig::MarkUsedSlots(const Inst&, std::vector<bool>*, uint32_t, uint32_t) const {}
std::set<uint32_t> MarchConfig::DetermineModelIOLayouts(const Tensor&, const CompilerOptions&,
                                                        const std::vector<std::shared_ptr<Inst>>&) const {
  return {};
}
bool MarchConfig::DetermineNativeLayout(Tensor&, const CompilerOptions&) const { return false; }
// Stops, although the defaults around it answer: returning quietly would leave `bias` and `shifts`
// without the output scales folded in, and the caller could not tell.
void MarchConfig::ComputeOutputScale(const kernel::SQuantiParam&, std::vector<int32_t>*, std::vector<int8_t>*) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::ComputeOutputScale");
}
void MarchConfig::NoOpHook102(uint32_t) const {}
std::vector<std::shared_ptr<Inst>> MarchConfig::CreateInitInsts(const std::vector<uint8_t>&, int32_t) const {
  return {};
}
bool MarchConfig::CanEnablePreemption(uint32_t, const std::vector<std::vector<uint8_t>>&, uint32_t) const {
  return false;
}
bool MarchConfig::SupportsInt4FeatureInput(const Inst&) const { return false; }
bool MarchConfig::SupportsInt4SuminInput(const Inst&) const { return false; }
bool MarchConfig::SupportsInt4Output(const Inst&) const { return false; }
bool MarchConfig::IsDsuPooling(const Inst&) const { return false; }
bool MarchConfig::IsLargeConvKernel(const Inst&) const { return false; }
bool MarchConfig::IsLargeConv3dKernel(const Inst&) const { return false; }

// ---- Kernel splits ----

std::vector<uint32_t> MarchConfig::SplitKernelSize(uint32_t kernel_size) const {
  const int32_t r = max_split_kernel_size;
  // Has to come before the cast below. As an unsigned number, -1 would be 4294967295 and every
  // kernel size would pass as one piece.
  QXDK_CHECK(r >= 0, "r >= 0");
  // With a limit of 7, a kernel of 7 comes back as {7} and one of 8 is refused. The default limit
  // of 0 lets only size 0 through, so a march that uses this body must set max_split_kernel_size.
  if (kernel_size <= static_cast<uint32_t>(r)) return {kernel_size};
  RefuseByRule(SupportRuleId::kSplitKernelSize, MarchDisplayName(march), " does not support split kernel size of ",
               kernel_size);
}

// ---- Sizes that need no tensor ----

uint32_t MarchConfig::GetCompressionMaskByteSize(uint32_t bytes) const {
  // The size must already be padded to the bus width. With the default width of 16 this also makes
  // the division by 8 below exact, so no mask bits are lost.
  QXDK_CHECK(bytes % bus_width == 0, "size before compression is not align to bus width");
  // For a bus width of 16, 1008 bytes need 126 mask bytes, rounded up to 128, and 16 bytes need 2,
  // rounded up to 16. A size of 0 gives 0.
  return static_cast<uint32_t>(AlignCeil<uint64_t>(bytes / 8, bus_width));
}

uint32_t MarchConfig::CompressedGroupBytes() const {
  // Signed 64-bit arithmetic, because the header lanes are subtracted below and an unsigned
  // intermediate could wrap.
  const int64_t g = compression_lane_bytes;
  const int64_t with_header = static_cast<int64_t>(AlignCeil<uint64_t>(compression_lane_bytes, 8) / 8) + g + 1 -
                              static_cast<int64_t>(compression_header_lanes);
  // The larger form wins, so the bound is never below the lane bytes plus one. With 16 lane bytes
  // and 3 header lanes it is max(17, 2 + 16 + 1 - 3 = 16) = 17; with 64 and 3 it is max(65, 8 + 64
  // + 1 - 3 = 70) = 70.
  return static_cast<uint32_t>(std::max(g + 1, with_header));
}

uint32_t MarchConfig::GetVariableOutputByteSize(const T4<uint32_t>& dims, uint32_t element_bytes) const {
  // Each batch entry has a fixed part of one bus width and two elements per position. With a bus
  // width of 16, 2-byte elements and h and w of 10, that is 16 + 400 = 416, or 832 for an n of 2.
  // The `2ull` carries the product in 64 bits.
  const uint64_t per_batch = bus_width + 2ull * element_bytes * dims.h * dims.w;
  return CheckedCast<uint32_t, uint64_t>(dims.n * per_batch);
}

// A march class that answers this has to answer GetLayoutBySeriesAndElementType as well: neither
// default falls back on the other.
uint32_t MarchConfig::GetLayoutBySeries(uint32_t, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

uint32_t MarchConfig::GetLayoutBySeriesAndElementType(uint32_t, uint32_t, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

std::pair<uint64_t, uint32_t> MarchConfig::GetDdrAccessCyclesAndBytes(uint32_t, const std::vector<int32_t>&,
                                                                      const std::vector<uint32_t>&, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

// Returns TQFBase by value, which needs the complete type; the header only declares it, so the
// include of common/tqf_base.h must stay.
TQFBase MarchConfig::EstimateConvCycles(const ConvPerfContext&) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

std::shared_ptr<V31ConvPostProcess> MarchConfig::BuildV31PostProcessFromInt32Bias(const Inst*,
                                                                                  const std::vector<uint32_t>&,
                                                                                  bool) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

std::shared_ptr<V31ConvPostProcess> MarchConfig::MakeEmptyV31PostProcess() const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

uint32_t MarchConfig::CountConvSubKernels(const ConvWaitInput&) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

// Divides the bytes of one block by the bytes that one SRAM offset holds across the layout's
// processing elements. A 256-byte block with a pe_count of 4, 16-byte words and one word per block
// fills 256 / 64 = 4 offsets.
uint32_t MarchConfig::GetBlockOffsetCount(uint32_t layout, uint32_t element_bit_size) const {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  // The status is examined before `info` is used, as the pointer starts null and is dereferenced
  // below.
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  const uint64_t block_bytes =
      DivExactlyBy8(static_cast<uint64_t>(element_bit_size) * GetLayoutBlockShape(layout).reduceMultiply());
  // Uses the layout's own pe_count, not the march's pe_num, and the march's answer for words per
  // block. The leading cast keeps the product in 64 bits.
  const uint64_t offset_bytes =
      static_cast<uint64_t>(info->pe_count) * slice_word * GetBlockSizeInWords(layout, element_bit_size);
  // The zero test comes first so that the remainder is never taken by zero. A remainder means that
  // the layout table and the march's word count contradict each other: 100 bytes cannot be made of
  // 64-byte offsets.
  if (offset_bytes == 0 || block_bytes % offset_bytes != 0) {
    QXDK_INTERNAL_ERROR("a block (", block_bytes, " bytes) cannot fill up 1 offset (", offset_bytes,
                        "), is MarchConfig or layout type correctly set?");
  }
  return static_cast<uint32_t>(block_bytes / offset_bytes);
}

// ---- Identity and the runtime check ----

bool MarchConfig::IsV31Family() const { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

// Must run after the march class has filled its fields. Straight after the shared constructor a
// "Q7 " configuration would fail, because special_storage_regions is still empty and is_big_endian
// still false. The facts are fetched for `march`, not for requested_march.
void MarchConfig::CheckRuntimeGeometry() const {
  const RuntimeMarchFacts rt = GetRuntimeMarchFacts(march);
  QXDK_CHECK(slice_word == rt.slice_word, "slice word disagree with slice word in qxrt");
  QXDK_CHECK(slice_height == rt.slice_height, "slice height disagree with slice height in qxrt");
  QXDK_CHECK(slice_num == rt.slice_num, "slice num disagree with slice num in qxrt");
  QXDK_CHECK(pe_num == rt.pe_num, "pe num disagree with pe num in qxrt");
  const uint32_t total = pe_num * slice_word * slice_height * slice_num;
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "total sram size disagree with total sram size in qxrt");
  // The minima default to 0xFFFFFFFF, so a march that leaves them unset passes only if the runtime
  // reports that same value.
  QXDK_CHECK(resizer_config.resizer_min_width == rt.resizer_min_width,
             "resizer min with disagree with qxrt resizer min width");
  QXDK_CHECK(resizer_config.resizer_min_height == rt.resizer_min_height,
             "resizer min height disagree with qxrt resizer min height");
  QXDK_CHECK(register_num == rt.register_num, "register number disagree with qxrt regioster number");
  // The first generation has exactly one special region, whose count times bytes must equal the
  // runtime's figure; other marches have none. The size test precedes front(), which is undefined
  // on an empty vector.
  if (march == kMarchQ7 || march == kMarchQ7A) {
    QXDK_CHECK(special_storage_regions.size() == 1, "num special storage region disagrees with qxrt");
    const auto& region = special_storage_regions.front();
    QXDK_CHECK(region.first * region.second == rt.special_storage_bytes);
  } else {
    QXDK_CHECK(special_storage_regions.empty(), "num special storage region disagrees with qxrt");
  }
  // The expected byte order comes from the march code, not from a field of the runtime facts:
  // big-endian for "Q7 " and "Q7A", little-endian for the rest. A new big-endian march has to be
  // added here.
  QXDK_CHECK(is_big_endian == (march == kMarchQ7 || march == kMarchQ7A), "is_big_endian disagree with qxrt");
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "sram total size disagree with qxrt");
  // Zero needs its own test because 0 is a multiple of every bus width and would pass the
  // remainder test. The defaults satisfy the rule: 64 is four times 16.
  QXDK_CHECK(
      ddr_prefered_alignment != 0 && ddr_prefered_alignment != 0xFFFFFFFFu && ddr_prefered_alignment % bus_width == 0,
      "Invalid ddr_prefered_alignment");
  // Compared with the constant 0, so no march may set a delay slot.
  QXDK_CHECK(delay_slot == 0, "delay slot disagree with qxrt");
}

// Compares the description of `layout` with every row of the table, so the cost is one pass over
// all layouts per call. Layouts that differ only in order type come back together, and a caller
// that cares about the order has to filter the result.
std::vector<uint32_t> FindEquivalentLayouts(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t* rows = LayoutTableRows();
  std::vector<uint32_t> result;
  // The id doubles as the row index, so the table must be ordered by layout id. Counting upwards
  // is what makes the result ascending.
  for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
    const qxrt_layout_info_t& r = rows[id];
    // The block description: extents, the three further block attributes and the three bytes
    // after them; the order type and the name are not part of it.
    const bool same = r.block_n == info->block_n && r.block_h == info->block_h && r.block_w == info->block_w &&
                      r.block_c == info->block_c && r.s2d_factor == info->s2d_factor && r.s2d_flag == info->s2d_flag &&
                      r.pe_count == info->pe_count && r.pe_dim == info->pe_dim &&
                      r.zigzag_dim[0] == info->zigzag_dim[0] && r.zigzag_dim[1] == info->zigzag_dim[1];
    // There is no exception for `layout` itself: its own row matches, so the result holds at least
    // that id.
    if (same) result.push_back(id);
  }
  return result;
}

}  // namespace qxdk
