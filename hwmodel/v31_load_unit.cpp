// The load unit of the second-generation hardware model: plain and compressed chunks from device
// memory into the SRAM image, and pyramid images (luma with or without interleaved chroma)
// written as three- or Ch-channel features, each with its cost record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/sram_record.h"
#include "hwmodel/v31_compressed_lane.h"
#include "hwmodel/v31_load_store_units.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_simulator.h"
#include "hwmodel/v31_unit_support.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Turns the latched load registers into one SRAM write. Execute picks the path by load mode, and
// both paths first gather the whole transfer into a host buffer, chunk by chunk or row by row.
// They then write that buffer to SRAM in one go, along the plan from BuildLoadStoreSramAccess, and
// last set cost and name in the unit's current timing record. The registers must therefore be
// latched and the timing record appended before Execute runs.
uint32_t AlignUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// Each byte is widened to uint32_t because a stream would print a uint8_t as a character. Values
// are not zero-padded: byte 5 comes out as "0x5 ".
std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::ostringstream text;
  for (size_t i = 0; i < count; ++i) text << "0x" << std::hex << uint32_t{bytes[i]} << " ";
  return text.str();
}

}  // namespace

void V31LoadModule::Execute() {
  // Tested before the repeat count, so a missing range is the instruction error even for a load
  // that would run zero times.
  if (sram_range.GetRangeSize() == 0 && !sram_range.GetRangeSizePow2()) AbortInstructionError();
  const uint32_t repeat = GetRepeatCount();
  // Leaving here keeps a repeat of 0 away from BuildLoadStoreSramAccess, which treats it as an
  // internal error.
  if (repeat == 0) return;
  switch (load.GetLoadMode()) {
    case isa::load_mode_t::PLAIN:
    case isa::load_mode_t::COMPRESSED:
      return LoadChunks(repeat);
    case isa::load_mode_t::PYRAMID_WITH_CHROMA:
    case isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE:
      return LoadPyramid(repeat);
    default:
      ReportErrorAndExit("Invalid or unknown load mode");
  }
}

void V31LoadModule::LoadChunks(uint32_t repeat) {
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  const bool compressed = load.GetLoadMode() == isa::load_mode_t::COMPRESSED;
  AddSramAccessRecords({"load"}, false);
  const SramAccessSegment plan = BuildLoadStoreSramAccess(*this, repeat);
  const uint32_t slices = plan.range.slice_width;
  const uint32_t row_bytes = slices * 8;
  if (compressed) {
    // Compressed rows can be 64, 128 or 256 bytes wide, so a quarter row is 16, 32 or 64 bytes.
    if (slices != 8 && slices != 16 && slices != 32) AbortInstructionError();
    if (ddr_size.GetDdrSize0() != 0 || ddr_size.GetDdrSize1() != 0) AbortInstructionError();
  }
  std::vector<uint8_t> buffer(CheckLoadStoreByteCounts(*this), 0);
  TQFBase& record = CurrentTimingRecord(*this);
  const BInst* inst = simulator.current_inst;
  const uint32_t chunk = TransferChunkBytes(*this);
  const uint32_t base = simulator.ResolveDdrAddress(load);
  uint64_t ddr_total = 0;
  size_t offset = 0;
  std::vector<uint8_t> lane;
  // Chunks are packed back to back in visiting order, so the DDR strides are gone from the buffer
  // and `offset` alone says where the next chunk goes.
  ForEachTransferChunk(*this, base, repeat, [&](uint32_t address) {
    QXDK_CHECK(offset + chunk <= buffer.size(), "load chunks overrun the transfer buffer");
    if (!compressed) {
      simulator.CheckMemoryReadAccess(inst, address, chunk);
      std::memcpy(buffer.data() + offset, simulator.tnx_memory_base + address, chunk);
      record.AddAccess(chunk, chunk, true, false, false);
      ddr_total += chunk;
      offset += chunk;
      return;
    }
    // A compressed chunk must hold whole rows, as each of its four lanes supplies a quarter of
    // every row. With 16 slices a row is 128 bytes: a 1024-byte chunk has 8 rows, and each lane
    // decodes to 256 bytes, 32 per row.
    if (chunk % row_bytes != 0) AbortInstructionError();
    const uint32_t lane_bytes = chunk / 4;
    const uint32_t quarter = row_bytes / 4;
    lane.resize(lane_bytes);
    for (uint32_t k = 0; k < 4; ++k) {
      // Lanes start 128 x compressed size bytes apart: a size of 4 puts them at 0, 512, 1024 and
      // 1536 from the chunk address. The sum is 64-bit so that the bound below sees it unwrapped.
      const uint64_t lane_address = uint64_t{address} + uint64_t{k} * 128 * load_uv.GetCompressedSize();
      // The header is checked before anything is decoded, and the decoder reads no byte beyond
      // device memory: a lane address from the registers may lie anywhere.
      if (lane_address + 16 > simulator.tnx_memory_size) AbortInstructionError();
      const auto header_address = static_cast<uint32_t>(lane_address);
      simulator.CheckMemoryReadAccess(inst, header_address, 16);
      const uint8_t* header = simulator.tnx_memory_base + header_address;
      const auto consumed = DecodeCompressedLane(
          header + 16, simulator.tnx_memory_size - header_address - 16, lane_bytes, config.compression_lane_bytes,
          config.compression_header_lanes, static_cast<uint8_t>(n_stride.GetNParamB()), lane.data());
      if (!consumed.has_value()) AbortInstructionError();
      // The stored payload is padded to 16 bytes, so 100 consumed bytes count as 112. The header
      // can be verified only now, because the expected one is built from this length.
      const uint32_t payload = AlignUp(*consumed, 16);
      record.AddAccess(lane_bytes, 16 + payload, true, true, false);
      const std::array<uint8_t, 16> expected = CompressedLaneHeader(payload);
      if (std::memcmp(expected.data(), header, 16) != 0) {
        // Flushed first so that output already printed to stdout appears ahead of the message on
        // stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "The compression header does not matched the expected. Expected: %s Actual: %s\n",
                     HexBytes(expected.data(), 16).c_str(), HexBytes(header, 16).c_str());
        AbortInstructionError();
      }
      // Interleaves the lane into the chunk. With 128-byte rows, row 3 of lane 2 is read at lane
      // byte 96 and lands at chunk byte 3 x 128 + 64 = 448.
      for (uint32_t j = 0; j < chunk / row_bytes; ++j) {
        std::memcpy(buffer.data() + offset + j * row_bytes + k * quarter, lane.data() + j * quarter, quarter);
      }
      simulator.CheckMemoryReadAccess(inst, header_address, 16 + payload);
      // The DDR total counts compressed bytes with header and padding, not decoded ones: 100
      // consumed bytes add 16 + 112 = 128.
      ddr_total += 16 + payload;
    }
    offset += chunk;
  });
  SramAccessResult result = simulator.sram_model.Write(buffer.data(), plan.range, plan.position, row_bytes, plan.counts,
                                                       plan.strides, plan.max_loop_count);
  // A circular range may wrap only as often as the plan allows; more wraps are the instruction
  // error.
  if (!result.loop_counts.empty() && result.loop_counts[0] > plan.max_loop_count) AbortInstructionError();
  // Must come before the next call, which moves `result` away.
  SramWriteTotal(record) += result.byte_count;
  CheckSramRecords(simulator, std::move(result), "load", false, sram_access_records);
  record.cost = TransferCost(config, ddr_total);
  record.name = compressed ? "load_decompressed" : "load";
  record.time_value = 0;
}

void V31LoadModule::LoadPyramid(uint32_t repeat) {
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  const BInst* inst = simulator.current_inst;
  const bool with_chroma = load.GetLoadMode() == isa::load_mode_t::PYRAMID_WITH_CHROMA;
  AddSramAccessRecords({"loadpym"}, false);
  const uint32_t height = tensor_size.GetSizeH() + 1;
  // The size registers hold each extent minus one, so a register value of 0 means 1.
  const uint32_t width = tensor_size.GetSizeW() + 1;
  const uint32_t channels = tensor_size.GetSizeC() + 1;
  // Both pitches are in units of 16 bytes, but the row pitch is read from a number register and
  // the repeat pitch from the instruction's own stride word. A register value of 120 gives rows
  // 1920 bytes apart.
  const uint64_t pitch = uint64_t{16} * simulator.registers.at(load.GetStrideRegister());
  const uint64_t repeat_pitch = uint64_t{16} * n_stride.GetNStride();
  if (width % 16 != 0) ReportErrorAndExit("pyramid size w must be 16 aligned, but got ", width);
  if (with_chroma && channels != 3) AbortInstructionError();
  if (width > 4096 || height > 4096) AbortInstructionError();
  if (pitch < width) AbortInstructionError();
  const uint32_t granule = config.march == kMarchV31 ? 32 : 16;
  // The SRAM extents must agree with the image. On V31 a width of 48 needs (48 + 31) / 32 = 2
  // units, so the register must hold 1; a height of 5 needs 3 row pairs, so the next must hold 2.
  if ((width + granule - 1) / granule != sram_size.GetSramSize0() + 1) AbortInstructionError();
  if ((height + 1) / 2 != sram_size.GetSramSize1() + 1) AbortInstructionError();
  if (sram_size.GetSramSize2() != 0 || sram_stride.GetSramStride2() != 0) AbortInstructionError();

  TQFBase& record = CurrentTimingRecord(*this);
  const uint64_t pixels = uint64_t{height} * width;
  std::vector<int8_t> buffer;
  buffer.reserve(pixels * channels * repeat);
  const uint64_t luma = uint64_t{simulator.ResolveDdrAddress(load)} + pitch * load.GetStartRow();
  const uint32_t row_bytes = with_chroma ? width : width * channels;
  // Compares the 64-bit address with the memory size before narrowing it to 32 bits. The returned
  // pointer refers directly to device memory, so callers copy what they keep.
  auto checked_read = [&](uint64_t address, uint32_t size) -> const uint8_t* {
    if (address + size > simulator.tnx_memory_size) AbortInstructionError();
    simulator.CheckMemoryReadAccess(inst, static_cast<uint32_t>(address), size);
    return simulator.tnx_memory_base + address;
  };
  for (uint32_t r = 0; r < repeat; ++r) {
    for (uint32_t h = 0; h < height; ++h) {
      const uint8_t* row = checked_read(luma + r * repeat_pitch + h * pitch, row_bytes);
      buffer.insert(buffer.end(), row, row + row_bytes);
      record.AddAccess(row_bytes, row_bytes, true, false, false);
    }
  }
  if (with_chroma) {
    const uint64_t chroma_pitch = uint64_t{16} * simulator.registers.at(load_uv.GetStrideRegister());
    const uint64_t chroma = uint64_t{simulator.ResolveDdrAddress(load_uv)} + (load.GetStartRow() / 2) * chroma_pitch;
    if (chroma % 16 != 0) AbortInstructionError();
    const bool odd_start = load.GetStartRow() % 2 != 0;
    std::vector<int8_t> output(pixels * channels * repeat);
    size_t at = 0;
    for (uint32_t r = 0; r < repeat; ++r) {
      for (uint32_t h = 0; h < height; ++h) {
        // Two luma rows share a chroma row, and an odd start row begins with the second of its
        // pair. From start row 5 the chroma base is row 2, and h = 0, 1, 2, 3 read rows 0, 1, 1, 2
        // from there.
        const uint32_t chroma_row = odd_start ? (h + 1) / 2 : h / 2;
        const uint8_t* uv = checked_read(r * repeat_pitch + chroma + chroma_pitch * chroma_row, width);
        const int8_t* y = buffer.data() + (uint64_t{r} * height + h) * width;
        for (uint32_t x = 0; x < width; ++x) {
          output[at++] = y[x];
          // Neighbouring pixels share one chroma pair: x = 6 and x = 7 both take bytes 6 and 7.
          // The width is a multiple of 16, so `x | 1` stays inside the row.
          output[at++] = static_cast<int8_t>(uv[x & ~1u]);
          output[at++] = static_cast<int8_t>(uv[x | 1u]);
        }
      }
    }
    buffer = std::move(output);
    const uint64_t chroma_bytes = (pixels + 1) / 2;
    record.AddAccess(chroma_bytes, chroma_bytes, true, false, false);
  }
  if (load_uv.GetIsPyramid()) {
    // Shifts unsigned samples to the signed range, 0 to -128, 128 to 0 and 255 to 127, in every
    // channel. The cast to uint8_t comes first because 200 is held as -56 in the int8_t buffer.
    for (int8_t& byte : buffer) byte = static_cast<int8_t>(static_cast<uint8_t>(byte) - 128);
  }
  const SramAccessSegment plan = BuildLoadStoreSramAccess(*this, repeat);
  T4<uint32_t> align_mode(0, 2, 2, 1);
  WriteAlignedFeatureToSram<int8_t>(*this, "loadpym", T4<uint32_t>(repeat, height, width, channels), plan, buffer,
                                    align_mode, 1, 1, T4<uint32_t>(0, 0, 0, 0));
  // Priced from the image shape, whereas LoadChunks charges the DDR bytes it counted.
  record.cost = PyramidLoadCost(config, width, height, channels, with_chroma);
  record.name = "load_pyramid";
  record.time_value = 0;
}

}  // namespace qxdk
