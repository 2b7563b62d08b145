// The store unit of the second-generation hardware model: plain, compressed and run-length chunks
// from the SRAM image into device memory, the filter store with the item count the unit keeps,
// and the moves between SRAM, the filter count and the number registers.
#include <algorithm>
#include <array>
#include <cstring>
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

uint64_t AlignUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

void PutWord(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void AppendWord(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A device address the unit computed in 64 bits; one beyond 32 bits is the instruction error.
uint32_t DeviceAddress(uint64_t address) {
  if (address > UINT32_MAX) AbortInstructionError();
  return static_cast<uint32_t>(address);
}

// Whether the SRAM side of the unit addresses nothing: every size and stride field 0.
bool SramShapeIsZero(const V31LoadStoreModule& unit) {
  const auto& size = unit.sram_size;
  const auto& stride = unit.sram_stride;
  return size.GetSramSize0() == 0 && size.GetSramSize1() == 0 && size.GetSramSize2() == 0 && size.GetSramSize3() == 0 &&
         stride.GetSramStride0() == 0 && stride.GetSramStride1() == 0 && stride.GetSramStride2() == 0;
}

// The chunk's run-length list checks itself: whole pairs that expand back to the chunk.
void CheckRunLengthPairs(const std::vector<uint8_t>& pairs, uint32_t element_bytes, const uint8_t* chunk,
                         uint32_t size) {
  const uint32_t pair_bytes = 2 * element_bytes;
  if (pairs.size() % pair_bytes != 0) QXDK_INTERNAL_ERROR();
  std::vector<uint8_t> expanded;
  expanded.reserve(size);
  for (size_t at = 0; at < pairs.size(); at += pair_bytes) {
    uint32_t count = pairs[at + element_bytes];
    if (element_bytes == 2) count |= uint32_t{pairs[at + 3]} << 8;
    for (uint32_t i = 0; i < count; ++i) expanded.insert(expanded.end(), &pairs[at], &pairs[at] + element_bytes);
  }
  if (expanded.size() != size || std::memcmp(expanded.data(), chunk, size) != 0) QXDK_INTERNAL_ERROR();
}

}  // namespace

void V31StoreModule::Execute() {
  const uint32_t repeat = GetRepeatCount();
  if (repeat == 0) return;
  const auto mode = static_cast<uint32_t>(store.GetStoreMode());
  if (mode > 5) QXDK_INTERNAL_ERROR("unrecognized store mode.");
  switch (mode) {
    case 3:
      return StoreFilter(repeat);
    case 4:
      return StoreToRegister(repeat);
    case 5:
      return LoadFilterCount();
    default:
      return StoreChunks(repeat);
  }
}

SramAccessResult V31StoreModule::ReadTransfer(uint32_t repeat, std::vector<uint8_t>* buffer) {
  V31Simulator& simulator = Simulator31();
  const SramAccessSegment plan = BuildLoadStoreSramAccess(*this, repeat);
  const uint32_t row_bytes = uint32_t{plan.range.slice_width} * 8;
  SramAccessResult result = simulator.sram_model.Read(buffer->data(), plan.range, plan.position, row_bytes, plan.counts,
                                                      plan.strides, plan.max_loop_count);
  SramReadTotal(CurrentTimingRecord(*this)) += result.byte_count;
  if (!result.loop_counts.empty() && result.loop_counts[0] > plan.max_loop_count) AbortInstructionError();
  return result;
}

void V31StoreModule::StoreChunks(uint32_t repeat) {
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  AddSramReadRecords({"store"});
  const auto mode = store.GetStoreMode();
  if (mode != isa::store_mode_t::PLAIN && mode != isa::store_mode_t::PACKET_COMPRESSED &&
      mode != isa::store_mode_t::RUN_LENGTH_ENCODED) {
    QXDK_INTERNAL_ERROR("other store mode should not come here");
  }
  std::vector<uint8_t> buffer(CheckLoadStoreByteCounts(*this), 0);
  SramAccessResult result = ReadTransfer(repeat, &buffer);
  const uint32_t slices = sram_size.GetSramSize3() + 1;
  const uint32_t row_bytes = slices * 8;
  if (mode == isa::store_mode_t::PACKET_COMPRESSED && slices != (config.march == kMarchV31 ? 32u : 16u)) {
    AbortInstructionError();
  }
  CheckSramRecords(simulator, std::move(result), "store", true, sram_access_records);

  TQFBase& record = CurrentTimingRecord(*this);
  const BInst* inst = simulator.current_inst;
  const uint32_t base = simulator.ResolveDdrAddress(store);
  if (mode == isa::store_mode_t::RUN_LENGTH_ENCODED) return StoreRle(repeat, buffer);
  const uint32_t chunk = TransferChunkBytes(*this);
  uint64_t end = base;
  uint64_t ddr_total = 0;
  size_t offset = 0;
  if (mode == isa::store_mode_t::PLAIN) {
    ForEachTransferChunk(*this, base, repeat, [&](uint32_t address) {
      QXDK_CHECK(offset + chunk <= buffer.size(), "store chunks overrun the transfer buffer");
      simulator.CheckMemoryWriteAccess(inst, address, chunk, 0, true);
      end = std::max(end, uint64_t{address} + chunk);
      std::memcpy(simulator.tnx_memory_base + address, buffer.data() + offset, chunk);
      record.AddAccess(chunk, chunk, false, false, false);
      ddr_total += chunk;
      offset += chunk;
    });
  } else {
    if (ddr_size.GetDdrSize0() != 0 || ddr_size.GetDdrSize1() != 0 || chunk % row_bytes != 0) {
      AbortInstructionError();
    }
    // Every lane is encoded and its write checked before any byte of device memory changes, so a
    // refused store leaves the memory as it was.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> lanes;
    const uint32_t lane_bytes = chunk / 4;
    const uint32_t quarter = row_bytes / 4;
    std::vector<uint8_t> lane(lane_bytes);
    std::vector<uint8_t> payload;
    ForEachTransferChunk(*this, base, repeat, [&](uint32_t address) {
      QXDK_CHECK(offset + chunk <= buffer.size(), "store chunks overrun the transfer buffer");
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t lane_address = DeviceAddress(uint64_t{address} + uint64_t{k} * 128 * store.GetCompressedSize());
        for (uint32_t j = 0; j < chunk / row_bytes; ++j) {
          std::memcpy(lane.data() + j * quarter, buffer.data() + offset + j * row_bytes + k * quarter, quarter);
        }
        const uint32_t length = EncodeCompressedLane(lane.data(), lane_bytes, config.compression_lane_bytes,
                                                     config.compression_header_lanes,
                                                     static_cast<uint8_t>(n_stride.GetNParamB()), &payload);
        record.AddAccess(lane_bytes, uint64_t{length} + 16, false, true, false);
        end = std::max(end, uint64_t{lane_address} + 16 + length);
        const std::array<uint8_t, 16> header = CompressedLaneHeader(length);
        std::vector<uint8_t> bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (uint64_t{lane_address} + bytes.size() > UINT32_MAX) AbortInstructionError();
        simulator.CheckMemoryWriteAccess(inst, lane_address, static_cast<uint32_t>(bytes.size()), 0, true);
        lanes.emplace_back(lane_address, std::move(bytes));
        ddr_total += uint64_t{length} + 16;
      }
      offset += chunk;
    });
    for (const auto& [address, bytes] : lanes)
      std::memcpy(simulator.tnx_memory_base + address, bytes.data(), bytes.size());
  }
  uint64_t span = AlignUp(end - base, 4);
  if (span > 0x20000000) span = 16;
  DumpDdrRange(simulator, base, static_cast<uint32_t>(span), *inst);
  record.cost = TransferCost(config, ddr_total);
  record.name = mode == isa::store_mode_t::PACKET_COMPRESSED ? "store_compressed" : "store";
  record.time_value = 0;
}

void V31StoreModule::StoreRle(uint32_t repeat, const std::vector<uint8_t>& buffer) {
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  const uint32_t element_type = GetHardwareBitWidthIndex(*this, sram_range, {8, 16});
  if (element_type != 1 && element_type != 2) QXDK_INTERNAL_ERROR("unsupported RLE store element type");
  const uint32_t element_bytes = element_type == 1 ? 1 : 2;
  const uint64_t sram_bytes = uint64_t{sram_size.GetSramSize3() + 1} * (sram_size.GetSramSize0() + 1) *
                              (sram_size.GetSramSize1() + 1) * (sram_size.GetSramSize2() + 1) * 8;
  const uint64_t ddr_bytes =
      uint64_t{ddr_size.GetDdrSize0() + 1} * (ddr_size.GetDdrSize1() + 1) * 16 * (ddr_size.GetDdrSize2() + 1);
  if (ddr_size.GetDdrSize2() % 2 == 0 || sram_bytes != ddr_bytes) AbortInstructionError();
  TQFBase& record = CurrentTimingRecord(*this);
  const BInst* inst = simulator.current_inst;
  const uint32_t base = simulator.ResolveDdrAddress(store);
  const uint32_t chunk = TransferChunkBytes(*this);
  uint64_t end = base;
  size_t offset = 0;
  ForEachTransferChunk(*this, base, repeat, [&](uint32_t address) {
    QXDK_CHECK(offset + chunk <= buffer.size(), "store chunks overrun the transfer buffer");
    const uint8_t* data = buffer.data() + offset;
    uint32_t pairs = 0;
    std::vector<uint8_t> list = EncodeRunLengthPairs(data, chunk, element_bytes, &pairs);
    CheckRunLengthPairs(list, element_bytes, data, chunk);
    list.resize(AlignUp(list.size(), 16), 0);
    const uint32_t list_address = DeviceAddress(uint64_t{address} + 16);
    if (uint64_t{list_address} + list.size() > UINT32_MAX) AbortInstructionError();
    simulator.CheckMemoryWriteAccess(inst, list_address, static_cast<uint32_t>(list.size()), 0, true);
    std::memcpy(simulator.tnx_memory_base + list_address, list.data(), list.size());
    record.AddAccess(chunk, list.size(), false, true, false);
    end = std::max(end, uint64_t{list_address} + list.size());
    simulator.CheckMemoryWriteAccess(inst, address, 16, 0, true);
    std::array<uint8_t, 16> header{};
    PutWord(header.data(), pairs);
    std::memcpy(simulator.tnx_memory_base + address, header.data(), header.size());
    record.AddAccess(16, 16, false, true, false);
    offset += chunk;
  });
  DumpDdrRange(simulator, base, static_cast<uint32_t>(AlignUp(end - base, 4)), *inst);
  record.cost = TransferCost(config, 0);
  record.name = "store";
  record.time_value = 0;
}

void V31StoreModule::StoreToRegister(uint32_t repeat) {
  V31Simulator& simulator = Simulator31();
  AddSramReadRecords({"store"});
  if (store.GetStoreMode() != isa::store_mode_t::MODE_4) QXDK_INTERNAL_ERROR("other store mode should not come here");
  if (!SramShapeIsZero(*this) || sram_range.GetRangeSize() != 0 || sram_range.GetRangeSizePow2() ||
      sram_range.GetRangeStart() != 0 || uint64_t{repeat} * 8 < 4 ||
      sram_range.GetElementType() != isa::element_type_t::BITS_32) {
    AbortInstructionError();
  }
  std::vector<uint8_t> buffer(uint64_t{repeat} * 8, 0);
  const SramAccessResult result = ReadTransfer(repeat, &buffer);
  CheckSramRecords(simulator, result, "store", true, sram_access_records);
  const uint32_t index = store.GetAddressRegister();
  if (index >= simulator.registers.size()) AbortInstructionError();
  simulator.registers[index] =
      uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 | uint32_t{buffer[2]} << 16 | uint32_t{buffer[3]} << 24;
  if (!IsDumpEnabled(simulator)) return;
  const std::string name = SramRecordFileName(simulator, *simulator.current_inst);
  std::vector<uint8_t> range = {'G', 'P', 'R', 0};
  AppendWord(range, static_cast<uint32_t>(simulator.registers.size()));
  AppendWord(range, 4);
  WriteBinaryFile(name + ".range", range.data(), range.size());
  std::vector<uint8_t> image;
  for (uint32_t value : simulator.registers) AppendWord(image, value);
  WriteBinaryFile(name + ".img", image.data(), image.size());
}

void V31StoreModule::LoadFilterCount() {
  V31Simulator& simulator = Simulator31();
  if (!SramShapeIsZero(*this) || sram_range.GetRangeSliceId() != 0 || sram_range.GetRangeSliceOffset() != 0 ||
      sram_range.GetRangeSize() != 0 || sram_range.GetRangeSizePow2() || sram_range.GetRangeStart() != 0) {
    AbortInstructionError();
  }
  const uint32_t index = store.GetAddressRegister();
  if (index >= simulator.registers.size()) AbortInstructionError();
  filter_item_count = simulator.registers[index];
  DumpRegisterRange(simulator, *simulator.current_inst, "FLT", index);
}

void V31StoreModule::StoreFilter(uint32_t repeat) {
  V31Simulator& simulator = Simulator31();
  AddSramReadRecords({"store"});
  if (store.GetStoreMode() != isa::store_mode_t::MODE_3) QXDK_INTERNAL_ERROR("Only filter store should come here");
  if (filter.GetFilterFlag()) filter_item_count = 0;
  if (sram_range.GetElementType() != isa::element_type_t::BITS_16) {
    QXDK_INTERNAL_ERROR("V31 filter score element type must be int16");
  }
  const uint32_t height = second_size.GetSizeH() + 1;
  const uint32_t width = second_size.GetSizeW() + 1;
  const std::vector<int16_t> scores = V31ReadFeatureUnaligned<int16_t>(
      *this, "store", T4<uint32_t>(repeat, height, width, 2), 6, sram_range, fin_stride, T4<uint32_t>(0, 0, 0, 0));
  if (uint64_t{height} * width * 2 != scores.size()) {
    QXDK_INTERNAL_ERROR("score data stream size mismatch with feature dim");
  }
  const uint32_t element_type = GetHardwareBitWidthIndex(*this, second_range, {8, 16});
  const uint32_t bits = CheckTensorBitWidth(second_range, {8, 16});
  const uint32_t channels = second_size.GetSizeC() + 1;
  const uint32_t record_bytes = (bits * channels + 64) / 8;
  const uint32_t record_step = static_cast<uint32_t>(AlignUp(record_bytes, 16));
  const T4<uint32_t> feature_dims(repeat, height, width, channels);
  std::vector<uint8_t> feature;  // little-endian values, position-major, channels innermost
  if (element_type == 1) {
    const std::vector<int8_t> values = V31ReadFeatureUnaligned<int8_t>(*this, "store", feature_dims, 3, second_range,
                                                                       second_stride, T4<uint32_t>(0, 0, 0, 0));
    feature.assign(values.begin(), values.end());
  } else {
    const std::vector<int16_t> values = V31ReadFeatureUnaligned<int16_t>(*this, "store", feature_dims, 3, second_range,
                                                                         second_stride, T4<uint32_t>(0, 0, 0, 0));
    for (int16_t value : values) {
      feature.push_back(static_cast<uint8_t>(value));
      feature.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    }
  }
  const uint32_t score_index = filter.GetFilterMode();
  if (score_index > 1) AbortInstructionError();
  const uint32_t value_bytes = channels * bits / 8;
  QXDK_CHECK(feature.size() >= uint64_t{height} * width * value_bytes, "filter feature shorter than its extent");

  TQFBase& record = CurrentTimingRecord(*this);
  const BInst* inst = simulator.current_inst;
  const uint32_t base = simulator.ResolveDdrAddress(store);
  uint64_t next = uint64_t{base} + 16 + uint64_t{record_step} * filter_item_count;
  uint64_t end = uint64_t{base} + 16;
  const int32_t threshold = filter.GetFilterValueA();
  uint32_t written = 0;
  std::vector<uint8_t> item(record_bytes);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const uint64_t position = uint64_t{r} * width + c;
      if (scores[2 * position + score_index] < threshold) continue;
      const uint32_t row = r + filter.GetFilterValueB();
      const uint32_t column = c + filter.GetFilterValueC();
      if (row > 0xFFFF || column > 0xFFFF) AbortInstructionError();
      item[0] = static_cast<uint8_t>(scores[2 * position]);
      item[1] = static_cast<uint8_t>(static_cast<uint16_t>(scores[2 * position]) >> 8);
      item[2] = static_cast<uint8_t>(scores[2 * position + 1]);
      item[3] = static_cast<uint8_t>(static_cast<uint16_t>(scores[2 * position + 1]) >> 8);
      item[4] = static_cast<uint8_t>(row);
      item[5] = static_cast<uint8_t>(row >> 8);
      item[6] = static_cast<uint8_t>(column);
      item[7] = static_cast<uint8_t>(column >> 8);
      std::memcpy(item.data() + 8, feature.data() + position * value_bytes, value_bytes);
      const uint32_t address = DeviceAddress(next);
      simulator.CheckMemoryWriteAccess(inst, address, record_bytes, 0, true);
      std::memcpy(simulator.tnx_memory_base + address, item.data(), record_bytes);
      record.AddAccess(record_bytes, record_bytes, false, false, false);
      next += record_step;
      end = next;
      ++written;
    }
  }
  filter_item_count += written;
  simulator.CheckMemoryWriteAccess(inst, base, 16, 0, true);
  std::array<uint8_t, 16> header{};
  PutWord(header.data(), filter_item_count);
  std::memcpy(simulator.tnx_memory_base + base, header.data(), header.size());
  record.AddAccess(16, 16, false, false, false);
  DumpDdrRange(simulator, base, static_cast<uint32_t>(end - base), *inst);
  const double cost = 8.0 * width * height + ((channels + 8 + 15) / 16 + 18.5) * written + 93;
  record.cost = static_cast<uint64_t>(cost);
  if (record.cost == 0) QXDK_INTERNAL_ERROR();
  record.name = "store_filter";
  record.time_value = 0;
}

}  // namespace qxdk
