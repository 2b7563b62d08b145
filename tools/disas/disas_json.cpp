// One model of the JSON listing: its identity and files, its memory budget, its input and output
// features, and its segments with, on request, their function calls and registers.
#include <cstring>

#include "march/interface/march_code.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/run/run_instance.h"
#include "tools/disas/disas.h"
#include "tools/disas/disas_names.h"

namespace qxdk {

namespace {

// Indentation level n: 2 x n blanks.
const char* Indent(int level) {
  static const char kBlanks[] = "                ";
  return kBlanks + (16 - 2 * level);
}

void Key(DisasOutput& out, int level, const char* key) { out.Printf(",\n%s\"%s\" : ", Indent(level), key); }
void KeyU(DisasOutput& out, int level, const char* key, uint32_t value) {
  Key(out, level, key);
  out.Printf("%u", value);
}
void KeyS(DisasOutput& out, int level, const char* key, const std::string& value) {
  Key(out, level, key);
  out.Write("\"");
  PrintJsonString(value, out);
}
void KeyB(DisasOutput& out, int level, const char* key, bool value) {
  Key(out, level, key);
  out.Write(value ? "true" : "false");
}

uint32_t RecordU32(const DisasModel& model, size_t at, const char* field) { return model.record().U32(at, field); }

std::string RecordText(const DisasModel& model, size_t field_at, const char* field) {
  return model.Text(model.record().I32(field_at, field), field);
}

uint32_t RegionSize(const DisasModel& model, size_t offset_field, size_t count_field, const char* field) {
  uint32_t total = 0;
  for (const uint64_t handle :
       model.Handles(model.record().I32(offset_field, field), RecordU32(model, count_field, field), field)) {
    total += FeatureAlignedSize(ReadFeature(model, model.FeatureOf(handle, field)));
  }
  return total;
}

void PrintFeatures(const DisasModel& model, size_t offset_field, size_t count_field, const char* field,
                   DisasOutput& out) {
  out.Write("[\n");
  const std::vector<uint64_t> handles =
      model.Handles(model.record().I32(offset_field, field), RecordU32(model, count_field, field), field);
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i != 0) out.Write(",\n");
    PrintFeatureJson(ReadFeature(model, model.FeatureOf(handles[i], field)), out);
  }
  out.Printf("\n%s]", Indent(2));
}

uint32_t RegisterCount(uint32_t march) {
  if (march == kMarchQ7 || march == kMarchQ7A) return 6;
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) return 12;
  return 0;
}

void PrintRegisters(const FunccallInfo& call, uint32_t count, DisasOutput& out) {
  KeyU(out, 6, "register num", count);
  Key(out, 6, "registers");
  out.Write("[\n");
  for (uint32_t i = 0; i < count; ++i) {
    const FunccallRegisterSlot& slot = call.registers[i];
    DISAS_FATAL_CHECK(slot.type < kRegisterTypeCount, qxrtErrorIllegalRegisterType);
    out.Printf("%s{\n%s\"type\" : \"", Indent(7), Indent(8));
    PrintJsonString(qxrtInternalRegisterTypeName(slot.type), out);
    if (RegisterHasInputBatch(slot.type)) {
      KeyU(out, 8, "input index", slot.a);
      KeyU(out, 8, "batch index", slot.b);
    } else if (slot.type == 2) {
      KeyU(out, 8, "output index", slot.a);
    } else if (slot.type == kRegisterLiteral || slot.type == kRegisterHalfLiteral) {
      KeyU(out, 8, "value", slot.a);
    } else if (slot.type == kRegisterRepeat) {
      KeyU(out, 8, "input index", slot.a);
      KeyU(out, 8, "min batch", slot.b);
      KeyU(out, 8, "batch count", slot.c);
    }
    out.Printf("\n%s}%s", Indent(7), i + 1 < count ? ",\n" : "\n");
  }
  out.Write(Indent(6));
  out.Write("]");
}

void PrintFunccalls(const DisasModel& model, uint32_t s, DisasOutput& out) {
  const QxmRecordView& r = model.record();
  const uint32_t calls = model.FunccallCount(s);
  const bool has_debug = r.U8(offsetof(ModelRecord, has_debug), "debug flag") != 0;
  const uint32_t registers = RegisterCount(model.march());
  Key(out, 4, "funccalls");
  out.Write("[\n");
  for (uint32_t f = 0; f < calls; ++f) {
    const uint64_t at = model.FunccallAt(s, f);
    FunccallInfo call;
    std::memcpy(&call, r.Zone(static_cast<int64_t>(at), 1, sizeof call, "function call"), sizeof call);
    const uint64_t base = model.file_position() + at;
    out.Printf("%s{\n%s\"is dynamic\" : %s", Indent(5), Indent(6), call.is_dynamic != 0 ? "true" : "false");
    KeyU(out, 6, "core id", call.core_index);
    KeyU(out, 6, "pe number", call.pe_count);
    KeyU(out, 6, "execution time in us", call.estimated_time_us);
    const int64_t ext = model.FunccallExtendAt(s, f);
    if (ext >= 0) {
      KeyU(out, 6, "worst execution time in us",
           r.U32(ext + offsetof(FunccallInfoExtend, worst_estimated_time_us), "function call extension"));
    }
    KeyU(out, 6, "inst byte size", call.inst_bytes);
    Key(out, 6, "inst addr");
    out.Printf("%lu", base + static_cast<uint64_t>(static_cast<int64_t>(call.inst_offset)));
    KeyU(out, 6, "inst number", call.inst_count);
    if (has_debug) {
      KeyU(out, 6, "debug size", call.debug_bytes);
      if (call.debug_bytes != 0) {
        Key(out, 6, "debug addr");
        out.Printf("%lu", base + static_cast<uint64_t>(static_cast<int64_t>(call.debug_offset)));
      }
    }
    KeyB(out, 6, "input roi enable", call.reads_input_roi != 0);
    if (call.reads_input_roi != 0) {
      KeyU(out, 6, "input index with roi", call.roi_input_index);
      KeyU(out, 6, "input roi top", call.roi[1]);
      KeyU(out, 6, "input roi left", call.roi[0]);
      KeyU(out, 6, "input roi bottom", call.roi[3]);
      KeyU(out, 6, "input roi right", call.roi[2]);
    }
    PrintRegisters(call, registers, out);
    out.Printf("\n%s}%s", Indent(5), f + 1 < calls ? ",\n" : "\n");
  }
  out.Write(Indent(4));
  out.Write("]");
}

}  // namespace

uint32_t GetInputRegionSize(const DisasModel& model) {
  return RegionSize(model, offsetof(ModelRecord, inputs_offset), offsetof(ModelRecord, input_count), "input features");
}

uint32_t GetOutputRegionSize(const DisasModel& model) {
  return RegionSize(model, offsetof(ModelRecord, outputs_offset), offsetof(ModelRecord, output_count),
                    "output features");
}

uint32_t GetFullCodeCacheSize(const DisasModel& model) {
  const QxmRecordView& r = model.record();
  uint32_t total = 0;
  for (uint32_t s = 0; s < model.segment_count(); ++s) {
    const int64_t ext = model.SegmentExtendAt(s);
    if (ext < 0 || r.U32(ext + offsetof(SegmentInfoExtend, single_dynamic_n), "segment extension") == 0) continue;
    const uint32_t unit = r.U32(ext + offsetof(SegmentInfoExtend, cache_unit), "segment extension");
    if (unit == 0) continue;
    const uint32_t copies = (r.U32(ext + offsetof(SegmentInfoExtend, cache_bound), "segment extension") - 1) / unit;
    if (copies == 0) continue;
    uint32_t bytes = 0;
    for (uint32_t f = 0; f < model.FunccallCount(s); ++f) {
      bytes += r.U32(model.FunccallAt(s, f) + offsetof(FunccallInfo, inst_bytes), "function call");
    }
    total += copies * bytes;
  }
  return total;
}

uint32_t GetTotalDynamicMemorySize(const DisasModel& model) {
  return GetInputRegionSize(model) + GetOutputRegionSize(model) +
         RecordU32(model, offsetof(ModelRecord, intermediate_region_size), "intermediate region size") +
         RecordU32(model, offsetof(ModelRecord, heap_region_size), "heap region size") +
         RecordU32(model, offsetof(ModelRecord, extra_region_size), "dynamic region size") +
         GetFullCodeCacheSize(model);
}

uint32_t GetDynamicInstructionRegionSize(const DisasModel& model) {
  if (model.AtLeast37()) return RecordU32(model, offsetof(ModelRecord, dynamic_size), "dynamic region size");
  return RecordU32(model, offsetof(ModelRecord, legacy_dynamic_words), "dynamic region size") * 8;
}

void PrintModelJson(const DisasModel& model, DisasOutput& out, bool internal_detail) {
  const QxmRecordView& r = model.record();
  out.Printf("%s{\n%s\"model name\" : \"", Indent(1), Indent(2));
  PrintJsonString(r.Name(), out);
  KeyS(out, 2, "march", MarchDisplayName(model.march()));
  Key(out, 2, "op num");
  out.Printf("%lu", static_cast<uint64_t>(r.U32(offsetof(ModelRecord, op_count), "op count")) |
                        static_cast<uint64_t>(r.U32(offsetof(ModelRecord, op_count) + 4, "op count")) << 32);
  const uint32_t param_size = RecordU32(model, offsetof(ModelRecord, param_size), "param byte size");
  KeyU(out, 2, "param byte size", param_size);
  KeyU(out, 2, "core num", r.U8(offsetof(ModelRecord, core_count), "core number"));
  KeyU(out, 2, "pe num", r.U8(offsetof(ModelRecord, pe_count), "PE number"));
  uint32_t calls = 0;
  for (uint32_t s = 0; s < model.segment_count(); ++s) calls += model.FunccallCount(s);
  KeyU(out, 2, "total fc num", calls);
  const std::string description =
      model.Description(0, r.I32(offsetof(ModelRecord, description_offset), "description offset"), "model description");
  if (!description.empty()) PrintJsonDescription(out, description, Indent(2));
  KeyS(out, 2, "qxdk-cc version",
       RecordText(model, offsetof(ModelRecord, compiler_version_offset), "compiler version"));
  KeyS(out, 2, "compiling options", RecordText(model, offsetof(ModelRecord, options_offset), "compiling options"));
  KeyS(out, 2, "model file", RecordText(model, offsetof(ModelRecord, model_file_offset), "model file name"));
  KeyU(out, 2, "model file crc32", RecordU32(model, offsetof(ModelRecord, model_file_crc), "model file crc"));
  const std::string param_file = RecordText(model, offsetof(ModelRecord, param_file_offset), "param file name");
  if (!param_file.empty()) {
    KeyS(out, 2, "param file", param_file);
    KeyU(out, 2, "param file crc32", RecordU32(model, offsetof(ModelRecord, param_file_crc), "param file crc"));
  }
  const uint32_t input = GetInputRegionSize(model);
  const uint32_t output = GetOutputRegionSize(model);
  const uint32_t cache = GetFullCodeCacheSize(model);
  const uint32_t dynamic = GetTotalDynamicMemorySize(model);
  const uint32_t debug = RecordU32(model, offsetof(ModelRecord, debug_size), "debug size");
  const uint32_t static_size = GetDynamicInstructionRegionSize(model) + param_size +
                               RecordU32(model, offsetof(ModelRecord, inst_size), "instruction size") +
                               RecordU32(model, offsetof(ModelRecord, record_size), "record size");
  KeyU(out, 2, "input region size", input);
  KeyU(out, 2, "output region size", output);
  KeyU(out, 2, "heap region size", RecordU32(model, offsetof(ModelRecord, heap_region_size), "heap region size"));
  KeyU(out, 2, "intermediate region size",
       RecordU32(model, offsetof(ModelRecord, intermediate_region_size), "intermediate region size"));
  KeyU(out, 2, "full code cache size", cache);
  KeyU(out, 2, "total dynamic memory size", dynamic);
  KeyU(out, 2, "debug section size", debug);
  KeyU(out, 2, "total static memory size without debug", static_size);
  KeyU(out, 2, "total static memory size with debug", static_size + debug);
  KeyU(out, 2, "total memory size without debug", dynamic + static_size);
  KeyU(out, 2, "total memory size with debug", dynamic + static_size + debug);
  Key(out, 2, "input features");
  PrintFeatures(model, offsetof(ModelRecord, inputs_offset), offsetof(ModelRecord, input_count), "input features", out);
  Key(out, 2, "output features");
  PrintFeatures(model, offsetof(ModelRecord, outputs_offset), offsetof(ModelRecord, output_count), "output features",
                out);
  KeyU(out, 2, "segment num", model.segment_count());
  Key(out, 2, "segments");
  out.Write("[\n");
  for (uint32_t s = 0; s < model.segment_count(); ++s) {
    out.Printf("%s{\n%s\"funccall num\" : %u", Indent(3), Indent(4), model.FunccallCount(s));
    if (internal_detail) PrintFunccalls(model, s, out);
    out.Printf("\n%s}%s", Indent(3), s + 1 < model.segment_count() ? ",\n" : "\n");
  }
  out.Printf("%s]\n%s}", Indent(2), Indent(1));
}

}  // namespace qxdk
