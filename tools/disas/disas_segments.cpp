// The segment part of a model's text listing: each segment's stage, input regions, dynamic-size
// control and cache levels, its target or core mask, the features it uses and defines, and on
// request one line per function call with its instruction range and registers.
#include <cstring>

#include "march/interface/march_code.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/operator_versions.h"
#include "runtime/run/run_instance.h"
#include "tools/disas/disas.h"
#include "tools/disas/disas_names.h"

namespace qxdk {

namespace {

// Where a CPU operator of `type` runs on `march`: 1 the accelerator, 2 the CPU, 3 accelerator
// code made on the CPU, 4 the DSP, 0 none.
uint32_t SegmentTarget(uint32_t march, uint32_t type) {
  // Each table is indexed by operator type, and its length is the bound tested below, so a type
  // past the end gives 0 instead of a read outside the array. The groups differ: type 11 is 4
  // (DSP) here and 0 in kFirst.
  static constexpr uint8_t kSecond[21] = {1, 2, 2, 0, 3, 2, 2, 0, 2, 2, 2, 4, 0, 2, 3, 2, 2, 2, 2, 2, 2};
  static constexpr uint8_t kFirst[16] = {1, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 0, 2, 2, 0, 0};
  if (march == kMarchV31 || march == kMarchV3E || march == kMarchV3S) return type < 21 ? kSecond[type] : 0;
  // This table is the shorter one, so types 16 to 20 give 0 on these marches, though kSecond
  // places them on the CPU.
  if (march == kMarchQ7 || march == kMarchQ7A) return type < 16 ? kFirst[type] : 0;
  return 0;
}

// Target 1 shares the default with 0. It comes only from operator type 0, and for that type the
// caller prints a core mask and never asks for a target name.
const char* TargetName(uint32_t target) {
  switch (target) {
    case 2:
      return "CPU";
    case 3:
      return "TNX(JIT on CPU)";
    case 4:
      return "DSP";
    default:
      return "undetermined";
  }
}

// "F[id](\"name\")" for each handle, the later ones after ", ".
void PrintFeatureRefs(const DisasModel& model, const std::vector<uint64_t>& handles, DisasOutput& out) {
  for (size_t i = 0; i < handles.size(); ++i) {
    const DisasFeature f = ReadFeature(model, model.FeatureOf(handles[i], "feature handle of a segment"));
    // The name offset counts from the feature's own entry, not from the start of the record.
    const std::string name = model.Text(static_cast<int64_t>(f.info_at) + f.info.name_offset, "feature name");
    out.Printf(i == 0 ? "F[%u](\"%s\")" : ", F[%u](\"%s\")", f.info.feature_id, EscapeListingText(name).c_str());
  }
}

// Both offsets count from the extension, not from the segment. The two arrays run in parallel:
// entry i is the ROI read from the input behind handle i.
void PrintRois(const DisasModel& model, int64_t ext, DisasOutput& out) {
  const QxmRecordView& r = model.record();
  const uint32_t count = r.U32(ext + offsetof(SegmentInfoExtend, roi_count), "segment extension");
  out.Printf("\n  number of required input rois: %u", count);
  const int64_t rois = ext + r.I32(ext + offsetof(SegmentInfoExtend, rois_offset), "segment extension");
  const int64_t inputs = ext + r.I32(ext + offsetof(SegmentInfoExtend, roi_inputs_offset), "segment extension");
  const std::vector<uint64_t> handles = model.Handles(inputs, count, "ROI inputs");
  const uint8_t* entries = r.Zone(rois, count, sizeof(RoiEntry), "ROI entries");
  for (uint32_t i = 0; i < count; ++i) {
    // An ROI of an input the model does not have is the runtime's developer error.
    DISAS_FATAL_CHECK(model.HasFeature(handles[i]), qxrtErrorForDeveloper);
    const DisasFeature f = ReadFeature(model, model.FeatureOf(handles[i], "ROI input"));
    RoiEntry e;
    // Copied out because bytes inside the record need not be aligned for an RoiEntry. The 64-bit
    // index keeps the product from wrapping.
    std::memcpy(&e, entries + uint64_t{i} * sizeof(RoiEntry), sizeof e);
    out.Printf("\n  feature_id: %u, roi_coord: %dx%dx%dx%d, roi_size: %dx%dx%dx%d", f.info.feature_id, e.start[0],
               e.start[1], e.start[2], e.start[3], e.size[0], e.size[1], e.size[2], e.size[3]);
  }
}

void PrintDynamicControl(const DisasModel& model, uint64_t seg, int64_t ext, uint32_t calls, DisasOutput& out) {
  const QxmRecordView& r = model.record();
  const uint32_t single = r.U32(ext + offsetof(SegmentInfoExtend, single_dynamic_n), "segment extension");
  out.Printf("\n  is controlled by only one dynamic n: %u\n", single);
  if (single == 0) return;
  out.Printf("  controlled by: %d\n", r.I32(ext + offsetof(SegmentInfoExtend, dynamic_n_index), "segment extension"));
  out.Printf("  cache unit: %u\n", r.U32(ext + offsetof(SegmentInfoExtend, cache_unit), "segment extension"));
  // Unlike the fields above, the table is found from the segment itself. A negative position is
  // reported before the cast below would turn it into a huge unsigned one.
  const int64_t table = static_cast<int64_t>(seg) + r.I32(seg + offsetof(SegmentInfo, cache_table_offset), "segment");
  if (table < 0) ReportOutsideQxm("cache table", model.record().model());
  const uint32_t levels = r.U32(static_cast<uint64_t>(table), "cache table");
  // After the level count come one size per level, then one row of call times per level. The table
  // {2, 100, 200, 1, 2, 3, 4} with 2 calls has 2 + 2 * 2 = 6 words, and level 1 fc 0 is values[2 +
  // 1 * 2 + 0], which is 3.
  const uint64_t words = uint64_t{levels} + uint64_t{levels} * calls;
  const uint8_t* at = r.Zone(table + 4, words, 4, "cache table");
  std::vector<uint32_t> values(words);
  // With no words data() may be null, and memcpy must not be given a null pointer even for a
  // length of 0.
  if (words != 0) std::memcpy(values.data(), at, 4 * words);
  out.Printf("  cache size (%u levels): ", levels);
  for (uint32_t l = 0; l < levels; ++l) out.Printf("%u,", values[l]);
  out.Write("\n  fc time: ");
  for (uint32_t l = 0; l < levels; ++l) {
    for (uint32_t f = 0; f < calls; ++f)
      out.Printf("level %u fc %u: %u, ", l, f, values[levels + uint64_t{l} * calls + f]);
  }
}

void PrintRegisters(const FunccallInfo& call, DisasOutput& out) {
  uint32_t printed = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    const FunccallRegisterSlot& slot = call.registers[i];
    const uint32_t t = slot.type;
    // Checked before the skip below and before the name lookup, so an illegal type ends the
    // listing.
    DISAS_FATAL_CHECK(t < kRegisterTypeCount, qxrtErrorIllegalRegisterType);
    // Unused slots and literals of 0 are left out, so a gap in the printed REG numbers means one
    // of these two.
    if (t == 0 || ((t == kRegisterLiteral || t == kRegisterHalfLiteral) && slot.a == 0)) continue;
    // The count of printed registers, not the slot number, picks the separator, which keeps two to
    // a line when slots are skipped: 0, 1, 3, 4, 5 print as 0 and 1, 3 and 4, then 5.
    out.Write(printed % 2 == 0 ? "\n\t\t" : ", ");
    ++printed;
    if (t == kRegisterLiteral || t == kRegisterHalfLiteral) {
      out.Printf("REG[%u]=0x%x", i, slot.a);
    } else if (t == kRegisterRepeat) {
      out.Printf("REG[%u]=%s(input %u, min_batch %u, batch_count %u)", i, "REPEAT", slot.a, slot.b, slot.c);
    } else {
      out.Printf("REG[%u]=%s", i, qxrtInternalRegisterTypeName(t));
      if (RegisterHasInputBatch(t)) out.Printf(" (input %u, batch %u)", slot.a, slot.b);
      if (t == 2) out.Printf(" (output %u)", slot.a);
    }
  }
}

void PrintFunccall(const DisasModel& model, uint32_t s, uint32_t f, uint32_t calls, DisasOutput& out) {
  const QxmRecordView& r = model.record();
  const uint64_t at = model.FunccallAt(s, f);
  FunccallInfo call;
  std::memcpy(&call, r.Zone(static_cast<int64_t>(at), 1, sizeof call, "function call"), sizeof call);
  // A call without an extension lists its estimated time as its worst time too.
  uint32_t worst = call.estimated_time_us;
  const int64_t ext = model.FunccallExtendAt(s, f);
  if (ext >= 0) {
    worst = r.U32(ext + offsetof(FunccallInfoExtend, worst_estimated_time_us), "function call extension");
    // Equal times pass. The log line goes first, so both numbers are reported before the fatal
    // status.
    if (worst < call.estimated_time_us) {
      qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, "qxrtInternalPrintSegmentInfo", QXRT_SOURCE_TAG,
                               "execution time=%u, worst execution time=%u. Invalid QXM\n", call.estimated_time_us,
                               worst);
      DisasFatal(qxrtErrorForDeveloper, QXRT_SOURCE_TAG, __LINE__);
    }
  }
  const uint64_t base = model.file_position() + at;
  // The printed addresses are positions in the file: the record's position, plus the call's place
  // in the record, plus an offset counted from the call. Widening through int64_t keeps the sign,
  // so a negative offset moves back from the call.
  const uint64_t inst = base + static_cast<uint64_t>(static_cast<int64_t>(call.inst_offset));
  out.Printf(
      "      funccall %u (total %u), core_id=%d, pe_num=%d, microseconds=%u us, worst microseconds=%u us, insts = "
      "0x%lx ~ 0x%lx (%u bytes, %u insts)",
      f, calls, call.core_index, call.pe_count, call.estimated_time_us, worst, inst, inst + call.inst_bytes,
      call.inst_bytes, call.inst_count);
  if (call.is_dynamic != 0) out.Write(", instructions of this fc are dynamic");
  // Two conditions must hold: the model's debug flag is set and this call has debug bytes of its
  // own.
  if (r.U8(offsetof(ModelRecord, has_debug), "debug flag") != 0 && call.debug_bytes != 0) {
    const uint64_t debug = base + static_cast<uint64_t>(static_cast<int64_t>(call.debug_offset));
    out.Printf(", debug = 0x%lx ~ 0x%lx (%u bytes)", debug, debug + call.debug_bytes, call.debug_bytes);
  }
  if (call.reads_input_roi != 0) {
    // Each stored pair is printed in reverse: {1, 2, 3, 4} lists as [2, 1] ~ [4, 3].
    out.Printf(", model_input[%u] ROI = [%u, %u] ~ [%u, %u]", call.roi_input_index, call.roi[1], call.roi[0],
               call.roi[3], call.roi[2]);
  }
  PrintRegisters(call, out);
  out.Write("\n");
}

}  // namespace

// Prints one block per segment in record order. The function calls are read and printed only with
// `internal_detail`, so without it a damaged call record goes unnoticed here.
void qxrtInternalPrintSegmentInfo(const DisasModel& model, DisasOutput& out, bool internal_detail) {
  const QxmRecordView& r = model.record();
  const uint32_t count = model.segment_count();
  // Must come before stages.back(), which is undefined on an empty vector.
  if (count == 0) return;
  const std::vector<uint32_t>& stages = model.StageIndexes();
  // Taken from the last segment, so it relies on the last stage index being the highest: a last
  // index of 1 gives a total of 2.
  const uint32_t stage_count = stages.back() + 1;
  const uint32_t march = model.march();
  for (uint32_t s = 0; s < count; ++s) {
    const uint64_t seg = model.SegmentAt(s);
    // The segment's first word is its name offset, counted from the segment.
    const std::string name = model.Text(static_cast<int64_t>(seg) + r.I32(seg, "segment"), "segment name");
    out.Printf("\n  segment %u (total %u), \"%s\"", s, count, EscapeListingText(name).c_str());
    out.Printf("\n  stage_index %u (total %u)", stages[s], stage_count);
    const uint32_t calls = model.FunccallCount(s);
    const int64_t ext = model.SegmentExtendAt(s);
    // A negative position means the record has no segment extension; the ROI and dynamic-size
    // lines are then left out.
    if (ext >= 0) {
      PrintRois(model, ext, out);
      PrintDynamicControl(model, seg, ext, calls, out);
    }
    const uint32_t type = r.U32(seg + offsetof(SegmentInfo, operator_type), "segment");
    // Type 0 is accelerator code and lists a core mask; other types are CPU operators with a name,
    // a target and a version.
    if (type != 0) {
      const char* op = GetCpuOperatorName(type);
      // The name is tested for null as well as the type for range, since it goes to a %s below.
      DISAS_FATAL_CHECK(type <= kMaxCpuOperatorType && op != nullptr, qxrtErrorIllegalCPUOperator);
      out.Printf(", operator_type = %u (%s)", type, op);
      out.Printf(", target machine = %s", TargetName(SegmentTarget(march, type)));
      out.Printf(", operator_version = %u.%u.%u\n", r.U8(seg + 13, "segment"), r.U8(seg + 14, "segment"),
                 r.U8(seg + 15, "segment"));
    } else {
      out.Printf(", TNX_core_mask = 0x%x\n", r.U8(seg + offsetof(SegmentInfo, core_mask), "segment"));
    }
    out.Write("      use: ");
    PrintFeatureRefs(
        model,
        model.Handles(static_cast<int64_t>(seg) + r.I32(seg + offsetof(SegmentInfo, inputs_offset), "segment"),
                      r.U32(seg + offsetof(SegmentInfo, input_count), "segment"), "used features"),
        out);
    out.Write("\n      define: ");
    PrintFeatureRefs(
        model,
        model.Handles(static_cast<int64_t>(seg) + r.I32(seg + offsetof(SegmentInfo, outputs_offset), "segment"),
                      r.U32(seg + offsetof(SegmentInfo, output_count), "segment"), "defined features"),
        out);
    out.Write("\n");
    // This blank line depends on the call count alone, so it appears even when the calls
    // themselves are not listed.
    if (calls != 0) out.Write("\n");
    if (!internal_detail) continue;
    for (uint32_t f = 0; f < calls; ++f) PrintFunccall(model, s, f, calls, out);
  }
}

}  // namespace qxdk
