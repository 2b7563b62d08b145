// The first-generation transfer handlers of both chips: Load (device memory into SRAM or the extra
// SRAM area, plain or zero-skipping compressed chunks), LoadPyramid (an NV12 or gray image into
// SRAM in a pixel layout) and Store (SRAM into device memory, and the detection post-process
// output with its header). The chips differ only in the unit of chunk lengths and strides.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/store_fixups.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "runtime/layout/padding.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

namespace {

using isa::Q7FamilyBInst;
using isa::Q7Opcode;

// Field positions, the same in both chips' classes.
namespace set_ddr {
// These are plain indices for GetFieldValue, so they must follow the field order of the
// instruction classes. kRegister and kOffset together form the address, and kPlane matters to the
// pyramid alone.
constexpr size_t kPlane = 0, kRegister = 1, kBytes = 2, kOffset = 3;
}
namespace load {
// kStride comes before kChunk here, whereas the store has them the other way round, so the two
// lists are not interchangeable.
constexpr size_t kRow = 0, kGroup = 1, kCompressed = 2, kStep = 3, kStride = 4, kChunk = 5, kAbsolute = 6;
}
namespace store {
constexpr size_t kPostProcess = 0, kRow = 1, kGroup = 2, kCompressed = 3, kStep = 4, kChunk = 5, kStride = 6,
                 kAbsolute = 7;
}
namespace pyramid {
// kLines counts luma rows, of which the chroma plane has half as many, and kPitch is the byte
// distance between rows in both planes.
constexpr size_t kRow = 0, kGroup = 1, kSpaceToDepth = 2, kPitch = 3, kWidth = 4, kLines = 5, kChroma = 6,
                 kAbsolute = 7;
}

// The step field of an instruction indexes these tables through at(), so a value past the end
// throws. The store's table has 16 as a further entry, the step that a post-process store must
// use.
constexpr std::array<uint32_t, 3> kLoadSteps = {4, 8, 64};
constexpr std::array<uint32_t, 4> kStoreSteps = {4, 8, 64, 16};
// The access types of the DDR cost model.
constexpr uint32_t kStoreAccess = 0, kLoadAccess = 1, kPyramidAccess = 2;

// The cast to the common family class lets one body read the fields of either chip's instruction;
// an instruction of another class fails the check.
const Q7FamilyBInst& Fields(const BInst& inst) {
  const auto* family = dynamic_cast<const Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return *family;
}

uint32_t FieldOf(const BInst& inst, size_t index) { return Fields(inst).GetFieldValue(index); }

// A negative plane takes the pending address whatever its plane, as Load and Store do. The pyramid
// asks for planes 0 and 1, and its predicate is true for an address of a different plane.
std::shared_ptr<const BInst> TakeSetDdrAddr(Q7Q7ASimulator& simulator, int32_t plane) {
  const auto opcode = static_cast<uint32_t>(Q7Opcode::kSetDdrAddr);
  if (plane < 0) return simulator.TakeSetting(opcode);
  return simulator.TakeSetting(
      opcode, [plane](const BInst& inst) { return FieldOf(inst, set_ddr::kPlane) != static_cast<uint32_t>(plane); });
}

// The device address of a SetDdrAddr: its offset plus the register it names, unless the
// instruction addresses absolutely. 32-bit arithmetic, as the hardware adds.
uint32_t DdrAddress(const Q7Q7ASimulator& simulator, const BInst& set_ddr, bool absolute) {
  const uint32_t offset = FieldOf(set_ddr, set_ddr::kOffset);
  // An absolute address ignores the register. Otherwise the sum wraps at 32 bits: offset 0x20 on a
  // register of 0xFFFFFFF0 gives 0x10.
  if (absolute) return offset;
  return offset + simulator.registers.at(FieldOf(set_ddr, set_ddr::kRegister));
}

// True when device memory plus `address` is the null pointer. The host's direct entry binds the
// simulator to host memory from address 0 (a null base), where any other address is valid.
bool HostPointerIsNull(const Q7Q7ASimulator& simulator, uint32_t address) {
  return simulator.tnx_memory_base == nullptr && address == 0;
}

// MakeTQFForSim yields an index into tqf_records, and the reference returned is to the object
// behind that entry, which the handler fills in as it runs.
TQFBase& NewRecord(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  return *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
}

// The chunks of a transfer of `bytes`: (count, length, stride) in bytes. Both 0: one chunk; one of
// them 0, a length that does not divide the bytes, or a length not below the stride: the
// instruction error.
struct Chunks {
  // Becomes 0 when an explicit length meets a transfer of 0 bytes, and the chunk loops then do
  // nothing.
  uint32_t count = 1;
  uint32_t length = 0;
  // Distance between chunk starts in device memory only; in the host buffer the chunks lie back to
  // back. A single chunk can leave it 0, since it is then multiplied by index 0 alone.
  uint32_t stride = 0;
};

Chunks SplitIntoChunks(uint32_t bytes, uint32_t length, uint32_t stride) {
  if (length == 0 && stride == 0) return {1, bytes, 0};
  if (length == 0 || stride == 0) AbortInstructionError();
  // Equal length and stride are refused too, as a transfer without gaps is expressed by both being
  // 0. For 4096 bytes, length 1024 and stride 1536 give 4 chunks, at device offsets 0, 1536, 3072
  // and 4608.
  if (bytes % length != 0 || length >= stride) AbortInstructionError();
  return {bytes / length, length, stride};
}

// The mask area of a compressed chunk of `length` bytes.
uint32_t MaskBytes(uint32_t length) { return AlignCeil<uint32_t>(length / 8, 16); }

// The end of every transfer: the SRAM usage into the access record, the report of a failed SRAM
// access, the cycles of the DDR traffic (and the penalty of an overlapped transfer), the name.
void FinishTransfer(Q7Q7ASimulator& simulator, const BInst& inst, AccessRecord& record, TQFBase& timing,
                    const SramAccessResult* result, uint32_t access_type, uint64_t penalty, const char* name) {
  // A null result marks a transfer that bypassed the sliced SRAM, so there is no usage to record
  // and no access error to report.
  if (result != nullptr) {
    record.accesses.push_back(ToUsageMask(*result));
    ReportSramAccessError(simulator, *result, name);
  }
  // The estimate reads the totals of the timing record, so the handlers must have made their
  // AddAccess calls before they come here.
  uint64_t cycles = simulator.march_config().EstimateDdrAccessCycles(timing.GetSecondTotal(), 1, access_type);
  // Overlap is looked up by the address of the instruction object, so the caller must pass the
  // very object that was registered, not a copy.
  if (simulator.async_insts.count(&inst) != 0) cycles += penalty;
  timing.cost = cycles;
  timing.name = name;
}

SramRange TransferRange(const MarchConfig& config, uint32_t step, uint32_t start_slice) {
  // The range runs from the start slice to the end of SRAM. With 160 slices, start 144 and step 16
  // leave one group. The subtraction is unsigned, so the start must not exceed slice_num.
  return MakeQ7SramRange(step, config.slice_height, start_slice, (config.slice_num - start_slice) / step);
}

// All chunks are first gathered into one contiguous buffer, decompressed if need be, and the
// buffer then goes to its target in a single write. The target is the sliced SRAM, or the extra
// area when the start slice is the one just past the last.
template <bool kSecondRevision>
void ExecuteLoad(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kLoad});
  const std::shared_ptr<const BInst> set_ddr = TakeSetDdrAddr(simulator, -1);
  TQFBase& timing = NewRecord(simulator, inst);
  // Outside the snapshot the load has still consumed its SetDdrAddr and made its records, so the
  // following instructions find the right pending setting; only the data and the cost are skipped.
  if (!simulator.snapshot_start) return;
  simulator.load_seen = true;

  const MarchConfig& config = simulator.march_config();
  const uint32_t bytes = FieldOf(*set_ddr, set_ddr::kBytes);
  const uint32_t address = DdrAddress(simulator, *set_ddr, FieldOf(*inst, load::kAbsolute) != 0);
  if (address % 16 != 0) AbortInstructionError();
  if (HostPointerIsNull(simulator, address)) QXDK_INTERNAL_ERROR("data_in_ddr can't be 0 (nullptr)");
  if (bytes % 16 != 0) AbortInstructionError();
  // The second revision counts lengths and strides in 16-byte units, so a field of 64 means 1024
  // bytes and alignment follows by itself. The first chip gives bytes, which need the explicit
  // check below.
  const uint32_t unit = kSecondRevision ? 16 : 1;
  const uint32_t length = FieldOf(*inst, load::kChunk) * unit;
  const uint32_t stride = FieldOf(*inst, load::kStride) * unit;
  if (!kSecondRevision && (length % 16 != 0 || stride % 16 != 0)) AbortInstructionError();
  const Chunks chunks = SplitIntoChunks(bytes, length, stride);
  const bool compressed = FieldOf(*inst, load::kCompressed) != 0;

  // The zero fill is needed: the compressed path stores only the bytes whose mask bit is set and
  // leaves the others as they are here.
  std::vector<uint8_t> buffer(bytes, 0);
  for (uint32_t k = 0; k < chunks.count; ++k) {
    const uint32_t chunk_address = address + k * chunks.stride;
    uint8_t* out = buffer.data() + uint64_t{k} * chunks.length;
    if (!compressed) {
      simulator.CheckMemoryReadAccess(inst.get(), chunk_address, chunks.length);
      record.ddr_intervals[chunk_address] = chunks.length;
      const uint8_t* in = simulator.tnx_memory_base + chunk_address;
      std::copy(in, in + chunks.length, out);
      timing.AddAccess(chunks.length, chunks.length, true, false, false);
      continue;
    }
    // A compressed chunk is its mask, one bit per byte rounded up to 16 bytes, followed by the
    // packed nonzero bytes. A chunk of 144 bytes has 18 bytes of mask bits and so a mask area of
    // 32.
    const uint32_t mask_bytes = MaskBytes(chunks.length);
    // The check covers the largest possible chunk, with every byte present, because the real size
    // is known only once the mask has been read.
    simulator.CheckMemoryReadAccess(inst.get(), chunk_address, mask_bytes + chunks.length);
    const uint8_t* mask = simulator.tnx_memory_base + chunk_address;
    const uint8_t* data = mask + mask_bytes;
    uint32_t taken = 0;
    for (uint32_t b = 0; b < chunks.length; ++b) {
      // Bits count from the lowest of each mask byte, and data advances only on a set bit: mask
      // 0x05 with data 7, 9 expands to 7, 0, 9.
      if ((mask[b / 8] >> (b % 8)) & 1u) out[b] = data[taken++];
    }
    // The interval holds what the chunk really occupied, not the worst case checked above.
    record.ddr_intervals[chunk_address] = mask_bytes + taken;
    timing.AddAccess(chunks.length, chunks.length / 8 + taken, true, true, false);
  }

  const uint32_t step = kLoadSteps.at(FieldOf(*inst, load::kStep));
  const uint32_t start_slice = FieldOf(*inst, load::kGroup) * 4;
  // The group field counts groups of 4 slices. Any start below slice_num is ordinary SRAM;
  // slice_num itself, with step 4, selects the extra area, and anything else is an internal error.
  if (start_slice < config.slice_num) {
    const SramRange range = TransferRange(config, step, start_slice);
    const SramPosition start(static_cast<int32_t>(start_slice), static_cast<int32_t>(FieldOf(*inst, load::kRow)));
    const SramAccessResult result = simulator.sram_model.Write(buffer.data(), range, start, bytes, {1}, {0}, 1);
    FinishTransfer(simulator, *inst, record, timing, &result, kLoadAccess, 400, "load");
    return;
  }
  if (start_slice != config.slice_num || step != 4) QXDK_INTERNAL_ERROR("");
  // The record was opened for the load unit alone; a load into the extra area occupies this
  // post-process stage as well.
  record.units.push_back(static_cast<int32_t>(InstUnit::kPostProcessStage2));
  simulator.extra_area_loaded = true;
  WriteExtraSram(simulator.sram_model, 0, bytes, buffer.data());
  FinishTransfer(simulator, *inst, record, timing, nullptr, kLoadAccess, 400, "load");
}

// One process-wide lock per chip for the stores into device memory shared by several cores.
template <bool kSecondRevision>
std::mutex& StoreMutex() {
  // Each instantiation of the template has its own static, which the language initialises once
  // even if several threads arrive together.
  static std::mutex mutex;
  return mutex;
}

// The order is the SRAM read, the optional header, the address and chunk checks, then the locked
// write, so an instruction error leaves device memory untouched by this store.
template <bool kSecondRevision>
void ExecuteStore(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kStore});
  const std::shared_ptr<const BInst> set_ddr = TakeSetDdrAddr(simulator, -1);
  TQFBase& timing = NewRecord(simulator, inst);
  const MarchConfig& config = simulator.march_config();
  uint32_t bytes = FieldOf(*set_ddr, set_ddr::kBytes);
  const bool post_process = FieldOf(*inst, store::kPostProcess) != 0;
  uint32_t sram_bytes = bytes;
  if (post_process) {
    // A post-process store needs a finished sequence and uses it up, so a second store needs a new
    // one. This happens before the snapshot test, which keeps the flag in step even for skipped
    // stores.
    if (!simulator.pp_sequence_done) AbortInstructionError();
    simulator.pp_sequence_done = false;
    // The size comes from the output count, not from SetDdrAddr. With 5 outputs of 16 bytes, 80
    // bytes are wanted and 128 are read from SRAM.
    bytes = uint32_t{simulator.pp_output_count} * 16;
    sram_bytes = AlignCeil<uint32_t>(bytes, 64);
  }
  if (!simulator.snapshot_start) return;

  const uint32_t step = kStoreSteps.at(FieldOf(*inst, store::kStep));
  const uint32_t start_slice = FieldOf(*inst, store::kGroup) * 4;
  const uint32_t row = FieldOf(*inst, store::kRow);
  // The detection output has one fixed place: group 36, which is slice 144, with step 16 and row
  // 0.
  if (post_process && (start_slice != 144 || step != 16 || row != 0)) AbortInstructionError();
  std::vector<uint8_t> buffer(sram_bytes, 0);
  const SramRange range = TransferRange(config, step, start_slice);
  const SramAccessResult result = simulator.sram_model.Read(
      buffer.data(), range, SramPosition(static_cast<int32_t>(start_slice), static_cast<int32_t>(row)), sram_bytes, {1},
      {0}, 1);
  if (post_process) {
    // The header holds the item count in its first two bytes, low byte first, so it must fit 16
    // bits: 300 items give 0x2C, 0x01. The other 14 bytes stay zero.
    const int64_t items = int64_t{simulator.pp_output_count} * config.GetConfiguredCount();
    if (items < 0 || items > 65535) QXDK_INTERNAL_ERROR("");
    std::vector<uint8_t> with_header(16, 0);
    with_header[0] = static_cast<uint8_t>(items & 0xFF);
    with_header[1] = static_cast<uint8_t>(items >> 8);
    // Only the first `bytes` bytes follow the header, which drops the rounding of the SRAM read.
    // The size then grows by 16, so that the chunk checks below include the header: 5 outputs make
    // 96 bytes.
    with_header.insert(with_header.end(), buffer.begin(), buffer.begin() + bytes);
    buffer = std::move(with_header);
    bytes += 16;
  }

  const uint32_t address = DdrAddress(simulator, *set_ddr, FieldOf(*inst, store::kAbsolute) != 0);
  if (address % 16 != 0) AbortInstructionError();
  if (HostPointerIsNull(simulator, address)) QXDK_INTERNAL_ERROR("data_in_ddr can't be 0 (nullptr)");
  if (bytes % 16 != 0) AbortInstructionError();
  const uint32_t unit = kSecondRevision ? 16 : 1;
  const uint32_t length = FieldOf(*inst, store::kChunk) * unit;
  const uint32_t stride = FieldOf(*inst, store::kStride) * unit;
  if (!kSecondRevision && (length % 16 != 0 || stride % 16 != 0)) AbortInstructionError();
  if (IsDefectiveStrideStore<kSecondRevision>(inst.get())) AbortInstructionError();
  // An explicit chunk of exactly 16 bytes is refused, which on the second revision is a field
  // value of 1.
  if (length == 16) AbortInstructionError();
  const Chunks chunks = SplitIntoChunks(bytes, length, stride);
  const bool compressed = FieldOf(*inst, store::kCompressed) != 0;

  {
    // The lock spans all chunks and is released before the timing is worked out, so stores of
    // cores on the same chip do not interleave in device memory.
    const std::lock_guard<std::mutex> lock(StoreMutex<kSecondRevision>());
    for (uint32_t k = 0; k < chunks.count; ++k) {
      const uint32_t chunk_address = address + k * chunks.stride;
      const uint8_t* in = buffer.data() + uint64_t{k} * chunks.length;
      if (!compressed) {
        simulator.CheckMemoryWriteAccess(inst.get(), chunk_address, chunks.length, 0, true);
        record.ddr_intervals[chunk_address] = chunks.length;
        std::copy(in, in + chunks.length, simulator.tnx_memory_base + chunk_address);
        timing.AddAccess(chunks.length, chunks.length, false, false, false);
        continue;
      }
      const uint32_t mask_bytes = MaskBytes(chunks.length);
      simulator.CheckMemoryWriteAccess(inst.get(), chunk_address, mask_bytes + chunks.length, 0, true);
      uint8_t* mask = simulator.tnx_memory_base + chunk_address;
      uint8_t* data = mask + mask_bytes;
      // The mask bits are ORed in one by one, so old contents of device memory would otherwise
      // survive as set bits.
      std::fill(mask, mask + mask_bytes, uint8_t{0});
      uint32_t written = 0;
      for (uint32_t b = 0; b < chunks.length; ++b) {
        // The inverse of the load's expansion: 7, 0, 9 becomes mask 0x05 and data 7, 9.
        if (in[b] == 0) continue;
        mask[b / 8] = static_cast<uint8_t>(mask[b / 8] | (1u << (b % 8)));
        data[written++] = in[b];
      }
      record.ddr_intervals[chunk_address] = mask_bytes + written;
      timing.AddAccess(chunks.length, chunks.length / 8 + written, false, true, false);
    }
  }
  FinishTransfer(simulator, *inst, record, timing, &result, kStoreAccess, 300, "store");
}

// The address is always register plus offset, because the pyramid refuses absolute addressing.
// Alignment is tested before the null pointer, and both failures are internal errors, not
// instruction errors.
uint32_t PlaneAddress(const Q7Q7ASimulator& simulator, const BInst& set_ddr, const char* null_message) {
  const uint32_t address = DdrAddress(simulator, set_ddr, false);
  if (address % 16 != 0) QXDK_INTERNAL_ERROR("load address should be 16-byte aligned, but ", address);
  if (HostPointerIsNull(simulator, address)) QXDK_INTERNAL_ERROR(null_message);
  return address;
}

void ExecuteLoadPyramid(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kLoad});
  // Both plane addresses are taken even for a gray image, so the chroma one does not stay pending
  // for a later instruction.
  const std::shared_ptr<const BInst> y_plane = TakeSetDdrAddr(simulator, 0);
  const std::shared_ptr<const BInst> uv_plane = TakeSetDdrAddr(simulator, 1);
  const uint32_t lines = FieldOf(*inst, pyramid::kLines);
  const uint32_t width = FieldOf(*inst, pyramid::kWidth);
  const uint32_t pitch = FieldOf(*inst, pyramid::kPitch);
  if (lines != 1 && lines % 2 != 0) QXDK_INTERNAL_ERROR("pyramid only support even lines or 1 line, but ", lines);
  if (width % 16 != 0) QXDK_INTERNAL_ERROR("pyramid w must be a multiple of 16, but ", width);
  TQFBase& timing = NewRecord(simulator, inst);
  if (FieldOf(*inst, pyramid::kAbsolute) != 0) QXDK_INTERNAL_ERROR("");

  // Every row is checked against device memory before it is copied.
  const uint32_t y_address = PlaneAddress(simulator, *y_plane, "y_data_in_ddr can't be 0 (nullptr)");
  std::vector<uint8_t> y(uint64_t{width} * lines);
  for (uint32_t i = 0; i < lines; ++i) {
    const uint32_t row_address = y_address + i * pitch;
    simulator.CheckMemoryReadAccess(inst.get(), row_address, width);
    record.ddr_intervals[row_address] = width;
    const uint8_t* in = simulator.tnx_memory_base + row_address;
    std::copy(in, in + width, y.begin() + uint64_t{i} * width);
  }
  timing.AddAccess(uint64_t{width} * lines, uint64_t{width} * lines, true, false, false);

  const bool chroma = FieldOf(*inst, pyramid::kChroma) != 0;
  std::vector<uint8_t> uv;
  // Rounding up gives a single-line image one chroma line, while 1080 lines have 540.
  const uint32_t chroma_lines = AlignCeil<uint32_t>(lines, 2) / 2;
  if (chroma) {
    const uint32_t uv_address = PlaneAddress(simulator, *uv_plane, "uv_data_in_ddr can't be 0 (nullptr)");
    // The limit applies only with chroma. As the width is a multiple of 16, the widest image that
    // passes has 3968 columns.
    if (width > 3983) AbortInstructionError();
    uv.resize(uint64_t{width} * chroma_lines);
    for (uint32_t i = 0; i < chroma_lines; ++i) {
      const uint32_t row_address = uv_address + i * pitch;
      simulator.CheckMemoryReadAccess(inst.get(), row_address, width);
      record.ddr_intervals[row_address] = width;
      const uint8_t* in = simulator.tnx_memory_base + row_address;
      std::copy(in, in + width, uv.begin() + uint64_t{i} * width);
    }
    timing.AddAccess(uint64_t{width} * chroma_lines, uint64_t{width} * chroma_lines, true, false, false);
  }

  // The image as (1, lines, width, 3): Y, U, V per pixel (U and V 128 for a gray image).
  std::vector<uint8_t> image(uint64_t{width} * lines * 3);
  for (uint32_t i = 0; i < lines; ++i) {
    for (uint32_t j = 0; j < width; ++j) {
      uint8_t* pixel = image.data() + (uint64_t{i} * width + j) * 3;
      pixel[0] = y[uint64_t{i} * width + j];
      const uint8_t* uv_row = chroma ? uv.data() + uint64_t{i / 2} * width : nullptr;
      pixel[1] = chroma ? uv_row[j & ~1u] : 128;
      pixel[2] = chroma ? uv_row[j | 1u] : 128;
    }
  }
  const uint32_t layout = FieldOf(*inst, pyramid::kSpaceToDepth) != 0 ? LAYOUT_NHCW_8W4C_S2D : LAYOUT_NHCW_8W4C;
  const T4<uint32_t> dims(1, lines, width, 3);
  const T4<uint32_t> aligned = dims.AlignCeil(GetLayoutBlockShape(layout));
  std::vector<uint8_t> padded(aligned.reduceMultiply());
  const auto nhwc = [](const T4<uint32_t>& d) {
    return qxrt_nhwc_t{static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w),
                       static_cast<int32_t>(d.c)};
  };
  // Padding to whole blocks comes first because the layout conversion works on the aligned
  // dimensions.
  if (qxrtAddPadding(padded.data(), nhwc(aligned), image.data(), nhwc(dims), ELEMENT_TYPE_INT8) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  std::vector<uint8_t> converted(padded.size());
  if (SimConvertLayout(converted.data(), layout, padded.data(), ELEMENT_TYPE_INT8, aligned) != 0) {
    QXDK_INTERNAL_ERROR("");
  }

  const MarchConfig& config = simulator.march_config();
  // The step between blocks is the low byte of the returned value, hence the mask.
  const uint32_t step = config.GetBlockSizeInWords(layout, 8) & 0xFFu;
  const uint32_t start_slice = FieldOf(*inst, pyramid::kGroup) * 4;
  const SramRange range = TransferRange(config, step, start_slice);
  const SramPosition start(static_cast<int32_t>(start_slice), static_cast<int32_t>(FieldOf(*inst, pyramid::kRow)));
  const SramAccessResult result =
      simulator.sram_model.Write(converted.data(), range, start, static_cast<uint32_t>(converted.size()), {1}, {0}, 1);
  FinishTransfer(simulator, *inst, record, timing, &result, kPyramidAccess, 300, "load pyramid");
}

}  // namespace

void ExecuteQ7Load(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteLoad<false>(simulator, inst);
}
void ExecuteQ7ALoad(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteLoad<true>(simulator, inst);
}
void ExecuteQ7LoadPyramid(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteLoadPyramid(simulator, inst);
}
// No pyramid field is measured in chip-dependent units, so both chips share one body.
void ExecuteQ7ALoadPyramid(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteLoadPyramid(simulator, inst);
}
void ExecuteQ7Store(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteStore<false>(simulator, inst);
}
void ExecuteQ7AStore(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  ExecuteStore<true>(simulator, inst);
}

}  // namespace qxdk
