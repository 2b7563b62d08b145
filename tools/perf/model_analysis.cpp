// The performance analysis of one model of a packed model file, read through the bounded image
// reader.
#include "tools/perf/model_analysis.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "common/report.h"
#include "common/startup.h"
#include "hwmodel/network_bound.h"
#include "hwmodel/perf_analyzer.h"
#include "hwmodel/perf_statistics.h"
#include "hwmodel/v31_compressed_lane.h"
#include "isa/v31/v31_binst.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "qxm/qxm_image.h"
#include "runtime/model/qxm_records.h"
#include "sim/sim_perf_summary.h"
#include "tools/perf/debug_stream.h"
#include "tools/perf/perf_report.h"

namespace qxdk {

namespace {

// Estimates the performance of one model from the bytes of a packed file. AnalyzeModel joins the
// instructions of the function calls into one stream, decodes it with its debug records, runs the
// analyzer over copies and fills the statistics with the model's own fields. Byte positions in the
// joined stream tie decoded instructions back to their calls, so instruction order and encoded
// sizes must stay as decoded. AnalyzeModelPerformance adds an optional bound, then writes the
// reports and a console summary.
constexpr uint32_t kSegmentInfoBytes = 72;
// The distance between function-call entries. Register slots are found with offsetof(FunccallInfo,
// registers) from an entry's start, so this number and that struct have to describe the same
// layout.
constexpr uint32_t kFunccallInfoBytes = 1208;
constexpr uint32_t kFeatureInfoBytes = 100;

// Offsets used with the reader count from the end of the magic, not from the start of the file.
// The size test comes first because the subtraction would wrap for a shorter file.
QxmImageReader ImageOf(const std::vector<uint8_t>& file) {
  if (file.size() < kQxmMagicSize) ReportErrorAndExit("Corrupted QXM? the header lies outside the file");
  return QxmImageReader(file.data() + kQxmMagicSize, file.size() - kQxmMagicSize);
}

// The loaders here copy with memcpy because the fields are reached through byte pointers that may
// not be aligned for a direct read.
uint64_t LoadU64(const uint8_t* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}
uint32_t LoadU32(const uint8_t* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}
int32_t LoadI32(const uint8_t* at) {
  int32_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The NUL-terminated text at image offset `at`, inside the image.
std::string ImageText(const QxmImageReader& image, uint64_t at, uint64_t model) {
  // Asking for 0 bytes checks only the start, as the length is not known yet. It has to come
  // before the subtraction, which would wrap for an offset past the image.
  const uint8_t* start = image.Bytes(at, 0, "model name", model);
  const uint64_t left = image.size() - at;
  // The search stops at the end of the image, so text without a NUL is reported instead of being
  // read past the end.
  const void* end = std::memchr(start, 0, left);
  if (end == nullptr) ReportOutsideQxm("model name", model);
  return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
}

// Name-table entry i: its text.
std::string TableName(const QxmImageReader& image, uint32_t i) {
  const uint64_t table = image.table_offset();
  // The table holds one 8-byte record offset per model, then one name offset per model. With 3
  // models, the offset of name 1 is at table + (3 + 1) * 8 = table + 32. The widening to 64 bits
  // keeps the sum from wrapping.
  const uint64_t at = table + (uint64_t{image.model_count()} + i) * 8;
  const uint64_t offset = LoadU64(image.Bytes(at, 8, "model name offset", i));
  return ImageText(image, offset, i);
}

// A file that matches none of the listed magics is taken as Q7A, so this function never reports an
// unknown file.
uint32_t MarchOfMagic(const std::vector<uint8_t>& file) {
  const struct {
    const char* magic;
    uint32_t march;
  } magics[] = {
      {kQxmMagicQ7, kMarchQ7}, {kQxmMagicV31, kMarchV31}, {kQxmMagicV3E, kMarchV3E}, {kQxmMagicV3S, kMarchV3S}};
  for (const auto& m : magics) {
    if (file.size() >= kQxmMagicSize && std::memcmp(file.data(), m.magic, kQxmMagicSize) == 0) return m.march;
  }
  return kMarchQ7A;
}

// One function call's start in the joined stream.
using CallStart = std::tuple<uint64_t, uint32_t, uint32_t>;

// This and the two literal values below are compared with the type field of a call's register
// slot, not with register numbers. The first marks an address in the parameter region; the other
// two mark a value that is known without running the model.
constexpr uint32_t kParamRegionRegister = 6;
constexpr uint32_t kLiteralRegister = 12;
constexpr uint32_t kHalfLiteralRegister = 13;
constexpr uint32_t kCompressedLanes = 4;

// The parameter region of a model: the constants the loads read, as the packed model holds them.
struct ParamRegion {
  // Stays null for a model without parameters, and then no load is priced from its data.
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

// The bytes one compressed load of constants reads in device memory, lane headers included:
// each repeat's chunk at `offset` + 16 x repeat x `repeat_stride` in the parameter region, four
// lanes of 128 x `slot_units` bytes apart, each a 16-byte header and the payload bytes the header
// gives in 16-byte units. Nothing when a header lies outside the region.
std::optional<uint64_t> CompressedLoadBytes(const ParamRegion& params, int64_t offset, uint32_t repeats,
                                            uint64_t repeat_stride, uint32_t slot_units) {
  // With no repeats the total stays 0, which the caller treats like a missing result.
  uint64_t total = 0;
  for (uint32_t r = 0; r < repeats; ++r) {
    for (uint32_t k = 0; k < kCompressedLanes; ++k) {
      // For offset 0, repeat 1, a stride of 8 and 1 slot unit, the chunk starts at 16 * 1 * 8 =
      // 128 and its lanes at 128, 256, 384 and 512.
      const int64_t at = offset + static_cast<int64_t>(16 * r * repeat_stride + uint64_t{k} * 128 * slot_units);
      // The sign is tested before the cast, which would turn a negative position into a huge one.
      // The header must lie inside the region before its payload size can be read from it.
      if (at < 0 || static_cast<uint64_t>(at) + kCompressedLaneHeaderBytes > params.size) return std::nullopt;
      const uint64_t payload = CompressedLanePayloadBytes(params.bytes + at);
      // A payload that runs past the region drops the whole load; a partial total is never
      // returned.
      if (static_cast<uint64_t>(at) + kCompressedLaneHeaderBytes + payload > params.size) return std::nullopt;
      total += kCompressedLaneHeaderBytes + payload;
    }
  }
  return total;
}

// Sets the recorded DDR bytes of each compressed load of the second generation whose data lies
// in the parameter region (constants compressed when the model was compiled), from the lane
// headers there; `calls` maps each function call's first stream byte to its register slots. A
// load of data written during the run, or whose repeats a run-time value counts, keeps the
// assumed share. Returns the loads priced from what the packed model holds.
uint32_t SetRecordedCompressedBytes(const ParamRegion& params, const std::map<uint64_t, const uint8_t*>& calls,
                                    const BInstList& insts) {
  uint32_t recorded = 0;
  uint64_t position = 0;
  // These hold the latest set-up instructions seen so far, and a load uses whatever was last set
  // before it. Strides are kept per module selector, so one module's stride does not replace
  // another's. The pointers stay valid because the list owns the instructions.
  const isa::V31Repeat* repeat = nullptr;
  const isa::V31LoadUv* load_uv = nullptr;
  std::map<uint32_t, const isa::V31LoadStoreNstride*> n_strides;
  for (const std::shared_ptr<BInst>& inst : insts) {
    const uint64_t at = position;
    // Advanced before any of the skips below, because passed-over instructions also take up room
    // in the stream.
    position += inst->GetEncodedSize();
    if (const auto* word = dynamic_cast<const isa::V31Repeat*>(inst.get())) {
      repeat = word;
    } else if (const auto* word = dynamic_cast<const isa::V31LoadStoreNstride*>(inst.get())) {
      n_strides[word->GetModuleSelector()] = word;
    } else if (const auto* word = dynamic_cast<const isa::V31LoadUv*>(inst.get())) {
      load_uv = word;
    }
    auto* load = dynamic_cast<isa::V31Load*>(inst.get());
    // The slot size comes from the latest load_uv instruction, so a compressed load before the
    // first one cannot be measured.
    if (load == nullptr || load->GetLoadMode() != isa::load_mode_t::COMPRESSED || load_uv == nullptr) continue;
    if (!load->GetGo() || load->GetAbsoluteAddress() || params.bytes == nullptr) continue;
    // Finds the last call that starts at or before this instruction. With calls at 0, 64 and 160,
    // position 64 gives 160 from upper_bound and std::prev steps back to 64.
    auto call = calls.upper_bound(at);
    if (call == calls.begin()) continue;
    // The call's register slots, as the packed model's function-call record lays them out.
    const uint8_t* slots = std::prev(call)->second + offsetof(FunccallInfo, registers);
    const auto slot_word = [&](uint32_t reg, size_t field) {
      return LoadU32(slots + uint64_t{reg} * sizeof(FunccallRegisterSlot) + field);
    };
    const auto slot_type = [&](uint32_t reg) { return slot_word(reg, offsetof(FunccallRegisterSlot, type)); };
    const auto slot_value = [&](uint32_t reg) { return slot_word(reg, offsetof(FunccallRegisterSlot, a)); };
    if (slot_type(load->GetAddressRegister()) != kParamRegionRegister) continue;
    uint32_t repeats = 1;
    // Register number 15 is treated as no repeat register, which leaves the count at 1.
    if (repeat != nullptr && repeat->GetRepeatRegister() != 15) {
      const uint32_t reg = repeat->GetRepeatRegister();
      if (slot_type(reg) != kLiteralRegister && slot_type(reg) != kHalfLiteralRegister) continue;
      const uint32_t value = slot_value(reg);
      const uint32_t start = repeat->GetRepeatStart();
      // With a value of 5, a start of 2 and a size of 8, min(8, 3) gives 3 repeats. The comparison
      // guards the unsigned subtraction, which would wrap when the value lies below the start.
      repeats = value <= start ? 0 : std::min(repeat->GetRepeatSize(), value - start);
    }
    const auto n_stride = n_strides.find(load->GetModuleSelector());
    // Without a stride for this module each repeat reads the same chunk again, and its bytes are
    // counted each time.
    const uint64_t repeat_stride = n_stride == n_strides.end() ? 0 : n_stride->second->GetNStride();
    // The address counts 16-byte units and is widened before the multiplication so that it cannot
    // overflow 32 bits.
    const std::optional<uint64_t> bytes = CompressedLoadBytes(params, int64_t{load->GetDdrAddress()} * 16, repeats,
                                                              repeat_stride, load_uv->GetCompressedSize());
    if (!bytes.has_value() || *bytes == 0) continue;
    // This changes the instruction itself although the list is const, which is why AnalyzeModel
    // passes its copies.
    load->recorded_ddr_bytes = *bytes;
    ++recorded;
  }
  return recorded;
}

}  // namespace

// Names come in table order, so a position in this list is also the model's index.
std::vector<std::string> ListModelNames(const std::vector<uint8_t>& file) {
  const QxmImageReader image = ImageOf(file);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < image.model_count(); ++i) names.push_back(TableName(image, i));
  return names;
}

// Returns the first match. The index serves both the name table and the record table.
int64_t FindModelRecord(const std::vector<uint8_t>& file, const std::string& name) {
  const QxmImageReader image = ImageOf(file);
  for (uint32_t i = 0; i < image.model_count(); ++i) {
    if (TableName(image, i) == name) return i;
  }
  return -1;
}

ModelAnalysis AnalyzeModel(const std::vector<uint8_t>& file, const std::string& model_name) {
  const uint32_t march = MarchOfMagic(file);
  const QxmImageReader image = ImageOf(file);
  const int64_t index = FindModelRecord(file, model_name);
  // An unknown name is an internal error here, so a caller with a user's name should ask
  // FindModelRecord first, which answers -1.
  if (index < 0) QXDK_INTERNAL_ERROR("Get model info of model \"", model_name, "\" failed.");
  const uint32_t model = static_cast<uint32_t>(index);
  const QxmRecordView record = image.Record(model);
  const uint64_t record_at = image.RecordOffset(model);

  // The joined instruction stream and where each function call starts in it.
  std::vector<uint8_t> stream;
  // Each entry is stream position, segment number and core number. The set sorts by position,
  // which the walk over the decoded instructions depends on.
  std::set<CallStart> starts;
  // Holds pointers to the call entries, needed after the decoding to look up register slots.
  std::map<uint64_t, const uint8_t*> call_entries;
  uint32_t cpu_segments = 0;
  const uint32_t segment_count = record.U32(236, "segment count");
  const uint8_t* segments =
      record.Zone(record.I32(232, "segment offset"), segment_count, kSegmentInfoBytes, "segments");
  for (uint32_t s = 0; s < segment_count; ++s) {
    const uint8_t* segment = segments + uint64_t{s} * kSegmentInfoBytes;
    const int64_t segment_rel = segment - record.data();
    // A nonzero word here marks a segment that runs on the CPU. It is only counted and adds
    // nothing to the stream.
    if (LoadU32(segment + 8) != 0) {
      ++cpu_segments;
      continue;
    }
    const uint32_t call_count = LoadU32(segment + 60);
    if (call_count == 0) QXDK_INTERNAL_ERROR("TNX segment must have at least one FUNCCALL");
    // The offset of the calls is relative to the segment entry, while Zone takes one relative to
    // the record, so the segment's own position is added.
    const int64_t calls_rel = segment_rel + LoadI32(segment + 56);
    const uint8_t* calls = record.Zone(calls_rel, call_count, kFunccallInfoBytes, "function calls");
    for (uint32_t c = 0; c < call_count; ++c) {
      const uint8_t* call = calls + uint64_t{c} * kFunccallInfoBytes;
      // The instruction offset is relative to its call entry. With the record at 1000, the entry
      // 400 bytes into it and an offset of 2000, the instructions start at image position 3400.
      // The sum is signed because the offset may be negative.
      const int64_t at = static_cast<int64_t>(record_at) + (call - record.data()) + LoadI32(call);
      const uint32_t size = LoadU32(call + 8);
      if (at < 0) ReportOutsideQxm("function call instructions", model);
      const uint8_t* bytes = image.Bytes(static_cast<uint64_t>(at), size, "function call instructions", model);
      // The stream's size before appending is the position where this call starts, so both tables
      // must be filled before the bytes are added.
      starts.insert({stream.size(), s, call[24]});
      call_entries.emplace(stream.size(), call);
      stream.insert(stream.end(), bytes, bytes + size);
    }
  }
  if (cpu_segments != 0) {
    if (march == kMarchQ7) {
      QXDK_WARN(
          "Performance information does not include operators in the model running on the CPU (including "
          "OsLut whose shape is over 2048)");
    } else if (march == kMarchQ7A) {
      QXDK_WARN(
          "Performance information does not include operators in the model running on the CPU (including "
          "OsLut whose shape is over 8192)");
    } else {
      QXDK_WARN("Performance information does not include operators in the model running on the CPU");
    }
  }

  const uint32_t debug_size = record.U32(204, "debug size");
  if (debug_size == 0xFFFFFFFFu) QXDK_INTERNAL_ERROR("Extract tnx debug stream from qxm binary failed.");
  const uint8_t* debug = nullptr;
  if (debug_size != 0) {
    const int64_t at = static_cast<int64_t>(record_at) + record.I32(200, "debug offset");
    if (at < 0) ReportOutsideQxm("debug stream", model);
    debug = image.Bytes(static_cast<uint64_t>(at), debug_size, "debug stream", model);
  }

  const std::string build = record.Text(record.I32(144, "compiler build offset"), "compiler build");
  const std::optional<bool> development = IsDevelopmentBuildText(build);
  if (!development.has_value()) {
    QXDK_WARN(
        "can not determine the build type of compiler generating this model. It will be considered as public "
        "build.");
  }
  // This decides how the debug stream is read: flags and name indices take 16 bits in a public
  // build and 32 in a development build.
  const bool public_build = !development.value_or(false);

  DecodedInstructions decoded =
      DecodeWithDebugInfo(march, stream.data(), stream.size(), debug, debug == nullptr ? 0 : debug_size, public_build);
  // The statistics name a layer row after its instructions' annotation: here the layer of their debug
  // records, so that the rows and the originals below meet.
  if (decoded.has_debug_info) {
    for (const std::shared_ptr<BInst>& inst : decoded.insts)
      inst->annotation = std::as_const(*inst).GetDebugInfo().layer_name;
  }

  if (!starts.empty()) {
    // A sentinel after the last call keeps table[cursor] valid once all calls have been passed,
    // and it marks a complete walk.
    const CallStart end_mark{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::vector<CallStart> table(starts.begin(), starts.end());
    if (table.back() != end_mark) table.push_back(end_mark);
    uint64_t position = 0;
    size_t cursor = 0;
    int64_t segment = -1;
    int64_t core = -1;
    for (const std::shared_ptr<BInst>& inst : decoded.insts) {
      // A new call begins only when an instruction starts exactly at its position. With calls at 0
      // and 64 and 16-byte instructions, the fifth instruction switches to the second call.
      if (position == std::get<0>(table[cursor])) {
        segment = std::get<1>(table[cursor]);
        core = std::get<2>(table[cursor]);
        ++cursor;
        // The next start has to lie beyond this one. Two entries at the same position, as an empty
        // call would give, leave it unclear which segment and core apply.
        if (position >= std::get<0>(table[cursor])) QXDK_INTERNAL_ERROR("different core id for one instruction");
      }
      BInstDebugInfo& info = inst->GetDebugInfo();
      if (decoded.has_debug_info) {
        // Debug records bring their own segment and core, so these are compared with the walk.
        // Without records the fields are filled from the walk instead.
        QXDK_CHECK(info.segment_id == segment, "binst->GetDebugInfo().segment_id == current_seg_id");
        QXDK_CHECK(info.core_id == core, "binst->GetDebugInfo().core_id == current_core_id");
      } else {
        info.segment_id = static_cast<uint16_t>(segment);
        info.core_id = static_cast<uint8_t>(core);
      }
      position += inst->GetEncodedSize();
    }
    // A call that starts in the middle of an instruction, or after the last one, is never matched
    // and leaves the cursor short of the sentinel.
    if (table[cursor] != end_mark) QXDK_INTERNAL_ERROR("invalid FUNCCALL insts outside model insts");
  }

  const std::shared_ptr<const MarchConfig> config = MakeMarchConfig(march);
  const std::shared_ptr<PerfAnalyzer> analyzer = MakePerfAnalyzer(config);
  analyzer->core_count = record.U8(352, "core number");
  BInstList clones;
  clones.reserve(decoded.insts.size());
  // The analysis works on copies, so the decoded instructions keep their debug records for the
  // layer figures further down.
  for (const std::shared_ptr<BInst>& inst : decoded.insts) clones.push_back(inst->Clone());
  uint32_t recorded_transfers = 0;
  if (config->IsV31Family()) {
    ParamRegion params;
    params.size = record.U32(192, "param size");
    if (params.size != 0) {
      // The region's offset is relative to the record. A model with no parameters skips this and
      // leaves the pointer null.
      const int64_t at = static_cast<int64_t>(record_at) + record.I32(188, "param offset");
      if (at < 0) ReportOutsideQxm("parameters", model);
      params.bytes = image.Bytes(static_cast<uint64_t>(at), params.size, "parameters", model);
    }
    // The copies must still be in stream order here, because positions are rebuilt by adding up
    // their encoded sizes. It has to happen before Run, which prices the loads.
    recorded_transfers = SetRecordedCompressedBytes(params, call_entries, clones);
  }
  analyzer->Run(clones, "", true);
  uint32_t compressed_transfers = 0;
  uint32_t tenth_stores = 0;
  for (const std::unique_ptr<TQFBase>& r : analyzer->records) {
    if (r->name == "load_compressed" || r->name == "store_compressed") ++compressed_transfers;
    if (r->name == "store_rle" || r->name == "store_filter") ++tenth_stores;
  }

  ModelAnalysis analysis;
  // The cast assigns only the statistics part, leaving the other fields of the model info to be
  // filled below.
  static_cast<PerfStatistics&>(analysis.info) = AnalyzeSegmentPerformance(*config, analyzer->records);
  ModelPerfInfo& info = analysis.info;
  for (const std::shared_ptr<BInst>& inst : decoded.insts) {
    const BInstDebugInfo& d = std::as_const(*inst).GetDebugInfo();
    if (d.original_ops == 0 && d.original_cycles == 0) continue;
    for (LayerPerfInfo& layer : info.layers) {
      // Instructions meet their rows by layer name, which works because the annotation was set
      // from the same name above.
      if (layer.name != d.layer_name) continue;
      // Zero means that the figure is not set yet. After that each instruction of the layer has to
      // carry the same number, for cycles as well as for operations.
      if (layer.first_value != 0 && layer.first_value != d.original_ops) {
        QXDK_INTERNAL_ERROR("set wrong original ops in layer perf info");
      }
      layer.first_value = d.original_ops;
      if (layer.second_value != 0 && layer.second_value != d.original_cycles) {
        QXDK_INTERNAL_ERROR("set wrong original cycles in layer perf info");
      }
      layer.second_value = d.original_cycles;
      layer.extra = static_cast<int64_t>(d.layer_index);
      // A single layer with index -1 sets the order mode to 0 for the whole analysis.
      if (layer.extra == -1) analysis.layer_order_mode = 0;
    }
  }
  info.cpu_segment_count = cpu_segments;
  info.compressed_transfer_count = compressed_transfers;
  info.recorded_compressed_transfer_count = recorded_transfers;
  info.tenth_store_count = tenth_stores;
  info.core_number = record.U8(352, "core number");
  info.pe_number = record.U8(353, "PE number");
  info.compiling_options = record.Text(record.I32(140, "options offset"), "compiling options");
  info.model_name = record.Name();
  info.model_json_file = record.Text(record.I32(148, "model file offset"), "model json file");
  info.model_param_file = record.Text(record.I32(152, "param file offset"), "model param file");
  info.model_json_crc = FormatHex32(record.U32(156, "model json CRC"), 8, false);
  info.model_param_crc = FormatHex32(record.U32(160, "model param CRC"), 8, false);
  // The 64-bit fields are fetched as a zone of one 8-byte entry, which ties the read to the
  // record's bounds check.
  info.effective_ops_per_run = LoadU64(record.Zone(328, 1, 8, "effective ops"));
  info.original_total_cycles = LoadU64(record.Zone(336, 1, 8, "original cycles"));

  const uint32_t feature_count = record.U32(220, "feature count");
  const uint8_t* handles = record.Zone(record.I32(216, "feature handles offset"), feature_count, 8, "feature handles");
  // The handle table may hold more entries than there are feature entries (its list ends); a
  // handle past the feature entries has none to read.
  const uint32_t info_count = record.U32(228, "feature info count");
  const uint8_t* features =
      record.Zone(record.I32(224, "feature info offset"), info_count, kFeatureInfoBytes, "feature infos");
  const uint32_t input_count = record.U32(276, "input count");
  const uint8_t* inputs = record.Zone(record.I32(272, "inputs offset"), input_count, 8, "input handles");
  for (uint32_t j = 0; j < input_count; ++j) {
    const uint64_t handle = LoadU64(inputs + uint64_t{j} * 8);
    // The position of the handle in the handle table is also the index of the feature entry. With
    // handles 5, 9 and 7, an input with handle 7 gives k = 2 and needs at least 3 feature entries.
    uint32_t k = 0;
    while (k < feature_count && LoadU64(handles + uint64_t{k} * 8) != handle) ++k;
    if (k >= feature_count || k >= info_count) {
      QXDK_INTERNAL_ERROR("Get ", j, "th input feature info from model ", model_name, " failed.");
    }
    const uint8_t* feature = features + uint64_t{k} * kFeatureInfoBytes;
    // The name offset counts from the feature entry, so the entry's position in the record is
    // added first.
    const std::string name = record.Text((feature - record.data()) + LoadU32(feature), "feature name");
    const uint32_t n = LoadU32(feature + 32);
    info.input_feature_rows.push_back({name, std::to_string(n) + "x" + std::to_string(LoadU32(feature + 36)) + "x" +
                                                 std::to_string(LoadU32(feature + 40)) + "x" +
                                                 std::to_string(LoadU32(feature + 44))});
    // Inputs may differ in their first dimension; the largest one gives the frames per run.
    if (n > info.frames_per_run) info.frames_per_run = n;
  }
  return analysis;
}

namespace {

// Control bytes of a text for the terminal, as \xNN.
std::string TerminalText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 on would be negative and count as
    // control bytes. As it is they pass unchanged, so UTF-8 text survives, while a newline becomes
    // \x0a.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The sizes ("NxHxWxC") of the model inputs of `layers`: the features no layer writes.
std::vector<std::string> LayerModelInputSizes(const std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  // Outputs are collected in a full pass of their own, so a layer listed before the one that
  // writes its input still sees that tensor as written.
  std::set<const qxir::Tensor*> written;
  for (const auto& layer : layers) {
    for (const auto& t : layer->output_tensors) written.insert(t.get());
  }
  std::set<const qxir::Tensor*> seen;
  std::vector<std::string> sizes;
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) {
      // Tensors that carry data are constants and not inputs. The insertion into seen comes last,
      // so a tensor read by several layers is listed once.
      if (t == nullptr || !t->data.empty() || written.count(t.get()) != 0 || !seen.insert(t.get()).second) continue;
      std::string size;
      for (const uint32_t d : t->shape) size += (size.empty() ? "" : "x") + std::to_string(d);
      sizes.push_back(size);
    }
  }
  return sizes;
}

// The texts in order, comma-separated: "none" for no text.
std::string SortedText(std::vector<std::string> texts) {
  // Sorting makes the comparison independent of input order while keeping repeats: two inputs of
  // 1x8x8x3 do not match one.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
  return joined.empty() ? "none" : joined;
}

}  // namespace

bool AnalyzeModelPerformance(const std::vector<uint8_t>& file, const std::string& model_name,
                             const std::string& output_base, const LayerModel* model) {
  // The analysis and the check of the layer model both come before any report is written, so a
  // mismatch leaves no files behind.
  ModelAnalysis analysis = AnalyzeModel(file, model_name);
  if (model != nullptr) {
    // A bound of another network would be a wrong figure beside the latency: the input sizes must
    // be the packed model's.
    std::vector<std::string> packed;
    // Element 1 of a row is the size text and element 0 the name. Names play no part in the
    // comparison.
    for (const std::vector<std::string>& row : analysis.info.input_feature_rows) packed.push_back(row.at(1));
    const std::vector<std::string> given = LayerModelInputSizes(model->layers);
    if (SortedText(given) != SortedText(packed)) {
      ReportErrorAndExit("the layer-IR model ", model->path, " of --model is not the one model \"", model_name,
                         "\" was compiled from: its inputs are ", SortedText(given), ", the packed model's ",
                         SortedText(packed));
    }
    // The bound has to be set before the summary is built from the same info.
    analysis.info.bound = ComputeNetworkBound(model->layers, BoundMarchOf(*MakeMarchConfig(analysis.info.march)));
  }
  nlohmann::json result = nlohmann::json::object();
  result["summary"] = BuildPerfSummary(analysis.info, analysis.layer_order_mode);
  try {
    WritePerfReports(output_base, result);
    // Reading through a const reference adds no missing keys, so the summary must already contain
    // the ones printed here.
    const nlohmann::json& summary = result["summary"];
    std::cout << "  FPS=" << summary["FPS"].dump() << ", latency = " << summary["latency (us)"].dump()
              << " us, DDR = " << summary["DDR bytes per frame"].dump() << " bytes";
    // The bound's key is tested alone, and the three figures printed with it are expected to come
    // along.
    if (summary.contains("bound (us)")) {
      std::cout << ", bound = " << summary["bound (us)"].dump() << " us (latency / bound "
                << summary["latency / bound"].dump() << ", "
                << summary["latency / bound without feature traffic"].dump() << " without the feature traffic of "
                << summary["feature traffic bytes per run"].dump() << " bytes)";
    }
    std::cout << "   (see " << TerminalText(output_base) << ".html)" << std::endl;
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "message: " << e.what() << "\nexception id: " << e.id << std::endl;
    // Only JSON errors end in false, for instance text that is not valid UTF-8 when dumped. Other
    // exceptions pass on to the caller.
    return false;
  }
  return true;
}

}  // namespace qxdk
