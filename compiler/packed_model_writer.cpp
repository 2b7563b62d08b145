// Compiler::WritePackedModel: the last step of a compile. Encodes every hardware instruction into
// the static stream, the dynamic region and the debug stream, fills the model description, and
// writes the one-model packed model file.
#include <cstring>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/unread_model_inputs.h"
#include "inst/tensor.h"
#include "isa/binst.h"
#include "qxm/debug_record.h"
#include "qxm/qx_desc.h"
#include "qxm/qxm_builder.h"
#include "runtime/base/crc32.h"
#include "runtime/base/version.h"

namespace qxdk {

namespace {

/// The options record was filled by the qxdk-cc command line.
constexpr int32_t kCompilerCommandLineOrigin = 1;

uint32_t Size32(uint64_t size) { return CheckedCast<uint32_t>(size); }

// The compile command as the model stores it: the thread count does not change the model, so
// "-j"/"--jobs" and its value are left out, whichever form they were given in.
std::string StoredCommand(const std::string& command) {
  // The split is at single spaces, so two spaces in a row yield an empty word between them. The
  // join below writes its separator again and thereby keeps the inner spacing.
  std::vector<std::string> words;
  size_t begin = 0;
  // `<=` lets a command that ends in a space yield one last empty word; substr accepts a start
  // equal to the size.
  while (begin <= command.size()) {
    const size_t end = command.find(' ', begin);
    words.push_back(command.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::string stored;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-j" || w == "--jobs") {
      // For "-j 8" this skips the number and the loop's own increment moves past it. If the option
      // is the last word, the loop just ends.
      ++i;  // and its value
      continue;
    }
    // Forms such as "-j8" and "--jobs=8" carry their value in the same word, so only that word is
    // dropped.
    if ((w.rfind("-j", 0) == 0 && w.size() > 2 && w[1] == 'j') || w.rfind("--jobs=", 0) == 0) continue;
    if (!stored.empty()) stored += ' ';
    stored += w;
  }
  return stored;
}

bool IsDynamic(const FunccallRecord& call) { return call.InfoImage().is_dynamic != 0; }

// The instructions that reach the streams for a segment: its calls' own, or, when they hold none,
// the segment's list as static instructions.
bool CallsHoldInstructions(const CodegenState& segment) {
  // One call with instructions is enough; EncodeStreams then reads the calls and uses the
  // segment's own list only for CheckInstructionCounts.
  for (const FunccallRecord& call : segment.funccalls) {
    if (!call.binsts.empty()) return true;
  }
  return false;
}

// The calls together must hold as many instructions as the segment's list. Otherwise encoding from
// the calls would drop or repeat some without notice.
void CheckInstructionCounts(const CodegenState& segment) {
  size_t count = 0;
  for (const FunccallRecord& call : segment.funccalls) count += call.binsts.size();
  if (count != segment.binsts.size()) {
    QXDK_INTERNAL_ERROR("segment binst number does not match fc binst number. has suspended instruction?");
  }
}

RoiEntry ToRoiEntry(const Roi& roi) {
  RoiEntry entry{};
  for (uint32_t i = 0; i < 4; ++i) {
    entry.start[i] = roi.coord.dim(i);
    entry.size[i] = static_cast<int32_t>(roi.size.dim(i));
  }
  return entry;
}

// The streams the encoding produces.
struct Streams {
  std::vector<uint8_t> instructions;
  // The auxiliary words of all dynamic instructions come first, 8 bytes each, and the encoded
  // dynamic instructions follow from `aux_bytes` on.
  std::vector<uint8_t> dynamic;
  // A 4-byte length, the debug records, then the name list. The length counts the records alone.
  std::vector<uint8_t> debug;
  uint32_t aux_bytes = 0;
  uint32_t aux_words = 0;
  uint32_t debug_record_bytes = 0;
};

// Works in two passes: the first adds up the sizes that calls and segments declare, the second
// encodes into buffers of exactly those sizes. WritePackedModel later derives its offsets from the
// same declared sizes, so any difference between declared and encoded bytes must stop the compile
// here.
Streams EncodeStreams(const std::vector<CodegenState>& segments, DebugRecordForm form) {
  // `debug_bytes` starts at 4 to make room for the length word in front of the records.
  uint64_t static_bytes = 0, dynamic_bytes = 0, aux_bytes = 0, debug_bytes = 4, aux_words = 0;
  for (const CodegenState& segment : segments) {
    for (const FunccallRecord& call : segment.funccalls) {
      const FunccallInfo info = call.InfoImage();
      if (info.is_dynamic != 0) {
        // Each dynamic instruction owns one 8-byte auxiliary word, so a dynamic call of 3
        // instructions adds 24 bytes here besides its encoded bytes.
        aux_bytes += uint64_t{8} * info.inst_count;
        dynamic_bytes += info.inst_bytes;
      } else {
        static_bytes += info.inst_bytes;
      }
    }
    if (segment.funccalls.empty() || !CallsHoldInstructions(segment)) {
      static_bytes += segment.segment_info.inst_bytes;
    } else {
      CheckInstructionCounts(segment);
    }
    debug_bytes += segment.segment_info.debug_bytes;
    aux_words += segment.segment_info.jit_word_count;
  }

  Streams s;
  s.instructions.assign(Size32(static_bytes), 0);
  s.debug.assign(Size32(debug_bytes), 0);
  s.dynamic.assign(Size32(aux_bytes + dynamic_bytes), 0);
  s.aux_bytes = Size32(aux_bytes);
  s.aux_words = Size32(aux_words);
  // The length word does not count itself: with 100 bytes of records `debug_bytes` is 104 and 100
  // is stored.
  s.debug_record_bytes = Size32(debug_bytes - 4);
  std::memcpy(s.debug.data(), &s.debug_record_bytes, 4);

  // Index 0 is taken before any record is encoded, so "no name" is the first entry of the name
  // list.
  DebugNameMap names{{"no name", 0}};
  uint64_t static_pos = 0, aux_pos = 0, dynamic_pos = 0, debug_pos = 4;
  uint8_t record[kMaxDebugRecordBytes];
  // Appends one instruction to its stream and its record to the debug stream, moving the captured
  // positions on. The order of the calls to this lambda is therefore the order in the file.
  const auto encode = [&](const BInst& inst, bool dynamic, uint32_t segment_id, uint32_t core) {
    const uint64_t size = inst.GetEncodedSize();
    if (dynamic) {
      // The bounds are tested before Encode writes, since the buffer was sized from declared
      // numbers and does not grow.
      if (aux_bytes + dynamic_pos + size > s.dynamic.size() || aux_pos + 8 > aux_bytes) {
        QXDK_INTERNAL_ERROR("dynamic instruction byte size illegal when generating file.");
      }
      inst.Encode(s.dynamic.data() + aux_bytes + dynamic_pos);
      dynamic_pos += size;
      // Word and instruction advance together, so the n-th auxiliary word belongs to the n-th
      // dynamic instruction.
      std::memcpy(s.dynamic.data() + aux_pos, &inst.auxiliary_word, 8);
      aux_pos += 8;
    } else {
      if (static_pos + size > s.instructions.size()) {
        QXDK_INTERNAL_ERROR("static instruction byte size illegal when generating file.");
      }
      inst.Encode(s.instructions.data() + static_pos);
      static_pos += size;
    }
    // The record is built in the scratch buffer first because its length is known only afterwards;
    // it is copied once it is known to fit.
    const uint32_t written = EncodeDebugRecord(MakeInstDebugInfo(inst, segment_id, core), names, form, record);
    if (debug_pos + written > s.debug.size())
      QXDK_INTERNAL_ERROR("debug stream byte size illegal when generating file.");
    std::memcpy(s.debug.data() + debug_pos, record, written);
    debug_pos += written;
  };
  for (const CodegenState& segment : segments) {
    // Instructions without a call are encoded as static ones and get core 0 in their debug
    // records.
    if (!CallsHoldInstructions(segment)) {
      for (const auto& inst : segment.binsts) encode(*inst, false, segment.index, 0);
      continue;
    }
    CheckInstructionCounts(segment);
    for (const FunccallRecord& call : segment.funccalls) {
      const bool dynamic = IsDynamic(call);
      for (const auto& inst : call.binsts) encode(*inst, dynamic, segment.index, call.core);
    }
  }
  // The tests inside the lambda catch only an overrun. These four also catch streams that stayed
  // shorter than declared, which would shift every later offset.
  if (dynamic_pos != dynamic_bytes) QXDK_INTERNAL_ERROR("dynamic instruction byte size illegal when generating file.");
  if (static_pos != static_bytes) QXDK_INTERNAL_ERROR("static instruction byte size illegal when generating file.");
  if (debug_pos != debug_bytes) QXDK_INTERNAL_ERROR("debug stream byte size illegal when generating file.");
  if (aux_pos != aux_bytes) QXDK_INTERNAL_ERROR("jit auxiliary data byte size illegal when generating file.");

  // The name list: every name in the slot of its index, then one more NUL.
  std::vector<const std::string*> slots(names.size(), nullptr);
  // The count starts at 1 for the closing NUL. With "no name" and "conv" it comes to 1 + 8 + 5 =
  // 14 bytes.
  uint64_t name_bytes = 1;
  for (const auto& [name, index] : names) {
    // There are as many slots as names, so with each index in range and none used twice, no slot
    // is left null for the copy loop below.
    if (index >= slots.size() || slots[index] != nullptr) QXDK_INTERNAL_ERROR("duplicate index");
    if (name.empty()) QXDK_INTERNAL_ERROR("bad debug info string");
    slots[index] = &name;
    name_bytes += name.size() + 1;
  }
  uint64_t pos = s.debug.size();
  // The new bytes are zero, which supplies the NUL after each name and the final one; the loop
  // copies characters only and steps over the terminators.
  s.debug.resize(Size32(s.debug.size() + name_bytes), 0);
  for (const std::string* name : slots) {
    std::memcpy(s.debug.data() + pos, name->data(), name->size());
    pos += name->size() + 1;
  }
  if (pos != s.debug.size() - 1) QXDK_INTERNAL_ERROR("invalid debug info pointer");
  return s;
}

// The stage regions of the segments, as the description's ROI zone and handle lists hold them.
struct StageState {
  // Points at an element of the segment list being walked, so that list must not change while the
  // stage state is in use.
  const CodegenState* previous = nullptr;
  int32_t rois_ref = 0;
  int32_t roi_inputs_ref = 0;
  uint32_t count = 0;
  // The sum over all lists made so far; a segment that reuses a list adds nothing to it.
  uint32_t total = 0;
};

// Segments of one stage share one region list, and a new list is written only for the first
// segment and at each step to the next stage. Stage indices must stay equal or rise by exactly one
// from segment to segment.
void AddStageRegions(QxDesc& desc, const CodegenState& segment, StageState& stage, uint64_t& handle_count,
                     SegmentInfoExtend& extend) {
  const uint32_t stage_index = segment.segment_info_extend.stage_index;
  bool new_list = stage.previous == nullptr;
  if (stage.previous != nullptr) {
    const uint32_t previous_index = stage.previous->segment_info_extend.stage_index;
    const auto& now = segment.input_regions;
    const auto& before = stage.previous->input_regions;
    // Within a stage, tensors and regions must match the previous segment's one by one and in the
    // same order, because this segment will point at the list already written.
    if (stage_index == previous_index) {
      if (now.size() != before.size()) QXDK_INTERNAL_ERROR();
      for (size_t i = 0; i < now.size(); ++i) {
        if (now[i].first != before[i].first || !(now[i].second == before[i].second)) QXDK_INTERNAL_ERROR();
      }
    } else if (stage_index == previous_index + 1) {
      // The next stage may add inputs but not have fewer.
      if (now.size() < before.size()) QXDK_INTERNAL_ERROR();
      for (const auto& [tensor, roi] : now) {
        for (const auto& [old_tensor, old_roi] : before) {
          // The intersection equals the old region only if the new one contains it, so a tensor's
          // region can grow or stay but not shrink. After 0 to 9 along an axis, 0 to 11 passes and
          // 0 to 7 is an internal error.
          if (old_tensor == tensor && !(roi.Intersect(old_roi) == old_roi)) QXDK_INTERNAL_ERROR();
        }
      }
      new_list = true;
    } else {
      QXDK_INTERNAL_ERROR();
    }
  }
  if (new_list) {
    const auto& regions = segment.input_regions;
    // The list must be in ascending input index, without the same tensor twice in a row, and hold
    // only root model inputs that already have a handle.
    for (size_t i = 0; i < regions.size(); ++i) {
      const Tensor* t = regions[i].first;
      if (i > 0 && regions[i - 1].first->GetInputIndex() > t->GetInputIndex()) QXDK_INTERNAL_ERROR();
      if (!t->IsRoot() || !t->IsModelInput()) QXDK_INTERNAL_ERROR();
      if (i > 0 && regions[i - 1].first == t) QXDK_INTERNAL_ERROR();
      if (desc.handles.count(t) == 0) QXDK_INTERNAL_ERROR();
    }
    // Both references are taken before anything is appended, so they name the first entry of the
    // new list. Taken after the loop they would point past it.
    stage.rois_ref = static_cast<int32_t>(desc.AddReference(kZoneRois, Size32(sizeof(RoiEntry) * desc.rois.size())));
    stage.roi_inputs_ref = static_cast<int32_t>(desc.AddReference(kZoneFeatureHandles, Size32(8 * handle_count)));
    for (const auto& [tensor, roi] : regions) {
      desc.feature_handles.push_back(desc.handles.at(tensor));
      desc.rois.push_back(ToRoiEntry(roi));
    }
    stage.count = static_cast<uint32_t>(regions.size());
    // `handle_count` must keep matching the length of `desc.feature_handles`, since the next
    // segment computes its offsets from it.
    handle_count += regions.size();
    stage.total += stage.count;
  }
  // Written for each segment, also one that made no new list; it then repeats the offsets and the
  // count of its stage.
  extend.rois_offset = stage.rois_ref;
  extend.roi_inputs_offset = stage.roi_inputs_ref;
  extend.roi_count = stage.count;
  stage.previous = &segment;
}

}  // namespace

// Gives the member's bytes away, so `param_image` no longer holds the parameters after this call.
void Compiler::WritePackedModel() { WritePackedModel(std::move(param_image)); }

void Compiler::WritePackedModel(std::vector<uint8_t> params) {
  // Options that did not come from the command line produce no file and no message.
  if (options.parsed != kCompilerCommandLineOrigin) return;

  Streams streams = EncodeStreams(segments, DebugRecordFormOf(options.version_info));
  // Clearing comes after encoding, so the size checks run in either case. The record then gets a
  // debug size of 0, while `debug_record_bytes` below still holds the encoded amount.
  if (options.debug_info == 0) streams.debug.clear();

  QxDesc desc;
  ModelRecord& r = desc.record;
  r.name_offset = desc.AddStringReference(options.model_name);
  r.march = options.march;
  r.options_offset = desc.AddStringReference(StoredCommand(options.origin_cmd));
  r.compiler_version_offset = desc.AddStringReference(options.version_info);
  r.model_file_offset = desc.AddStringReference(options.origin_model_file);
  r.param_file_offset = desc.AddStringReference(options.origin_param_file);
  r.model_file_crc = options.origin_model_crc;
  r.param_file_crc = options.origin_param_crc;

  r.inst_offset = static_cast<int32_t>(desc.AddReference(kZoneInstructions, 0));
  // Sizes and checksums must be taken while the streams are still here; AddModel at the end moves
  // them away.
  r.inst_crc = Crc32(streams.instructions.data(), streams.instructions.size());
  r.inst_size = Size32(streams.instructions.size());
  r.dynamic_offset = static_cast<int32_t>(desc.AddReference(kZoneDynamic, 0));
  r.dynamic_crc = Crc32(streams.dynamic.data(), streams.dynamic.size());
  r.dynamic_size = Size32(streams.dynamic.size());
  r.param_offset = static_cast<int32_t>(desc.AddReference(kZoneParams, 0));
  r.param_size = Size32(params.size());
  r.param_crc = Crc32(params.data(), params.size());
  r.debug_offset = static_cast<int32_t>(desc.AddReference(kZoneDebug, 0));
  r.debug_size = Size32(streams.debug.size());
  r.debug_crc = Crc32(streams.debug.data(), streams.debug.size());

  // Makes a reference to a byte offset inside a zone, after narrowing the offset to 32 bits. All
  // of them must be made before AssignZones runs.
  const auto ref = [&desc](uint32_t zone, uint64_t offset) {
    return static_cast<int32_t>(desc.AddReference(zone, Size32(offset)));
  };
  r.feature_handles_offset = ref(kZoneFeatureHandles, 0);
  r.feature_info_offset = ref(kZoneFeatureInfos, 0);
  r.segments_offset = ref(kZoneSegments, 0);
  r.extend.segment_extends_offset = ref(kZoneSegmentExtends, 0);
  r.funccalls_offset = ref(kZoneFunccalls, 0);
  r.extend.funccall_extends_offset = ref(kZoneFunccallExtends, 0);
  r.extend.feature_extends_offset = ref(kZoneFeatureInfoExtends, 0);
  r.values_offset = ref(kZoneValues, 0);
  r.strings_offset = ref(kZoneStrings, 0);
  r.tables_offset = ref(kZoneTables, 0);
  r.description_offset = desc.AddStringReference(options.model_description);

  // The five categories of features, their handle lists one after the other.
  // A model input that no result reads is still one of the inputs the caller gives.
  std::vector<std::shared_ptr<Tensor>> described = ddr_tensors;
  // Unread inputs are appended to a copy, so `ddr_tensors` itself stays as it is.
  for (std::shared_ptr<Tensor>& input : DescribeUnreadModelInputs(model_inputs, ddr_tensors, *march_config, options)) {
    described.push_back(std::move(input));
  }
  FeatureTableContext context{described, *march_config, options, segments};
  // The pair compares `located_region` first and `ddr_index` only within one region.
  const auto region_key = [](const Tensor& t) {
    return std::pair<int32_t, int32_t>(t.attributes->located_region, t.attributes->ddr_index);
  };
  // The order of the five AddFeatures calls is fixed by the offsets below, which assume inputs,
  // outputs, intermediates, internals and constants in that sequence.
  const uint32_t n_in = desc.AddFeatures(
      context, [](const Tensor& t) { return t.attributes->region == kFeatureModelInput; },
      std::function<uint32_t(const Tensor&)>([](const Tensor& t) { return static_cast<uint32_t>(t.GetInputIndex()); }));
  const uint32_t n_out = desc.AddFeatures(
      context, [](const Tensor& t) { return t.attributes->region == kFeatureModelOutput; },
      std::function<uint32_t(const Tensor&)>(
          [](const Tensor& t) { return static_cast<uint32_t>(t.GetOutputIndex()); }));
  const std::function<std::pair<int32_t, int32_t>(const Tensor&)> by_region = region_key;
  const uint32_t n_mid = desc.AddFeatures(
      context, [](const Tensor& t) { return t.attributes->region == kFeatureIntermediate; }, by_region);
  const uint32_t n_int = desc.AddFeatures(
      context,
      [](const Tensor& t) {
        return t.attributes->tensor_type == kTensorFeature && t.attributes->region == kFeatureNormal;
      },
      by_region);
  // Takes whatever is not of type kTensorFeature, without looking at its region.
  const uint32_t n_const = desc.AddFeatures(
      context, [](const Tensor& t) { return t.attributes->tensor_type != kTensorFeature; }, by_region);
  r.inputs_offset = ref(kZoneFeatureHandles, 0);
  r.input_count = n_in;
  // A handle takes 8 bytes and each list starts where the previous one ends. With 2 inputs, 1
  // output and 3 intermediates, the outputs start at 16, the intermediates at 24 and the internals
  // at 48.
  r.outputs_offset = ref(kZoneFeatureHandles, 8 * uint64_t{n_in});
  r.output_count = n_out;
  r.intermediates_offset = ref(kZoneFeatureHandles, 8 * (uint64_t{n_in} + n_out));
  r.intermediate_count = n_mid;
  r.internals_offset = ref(kZoneFeatureHandles, 8 * (uint64_t{n_in} + n_out + n_mid));
  r.internal_count = n_int;
  r.constants_offset = ref(kZoneFeatureHandles, 8 * (uint64_t{n_in} + n_out + n_mid + n_int));
  r.constant_count = n_const;
  r.feature_info_count = n_in + n_out + n_mid + n_int + n_const;
  // From here on a running count: segment inputs and outputs and the stage lists are appended
  // behind the five feature lists.
  uint64_t handle_count = r.feature_info_count;

  // The start values mirror the stream layout of EncodeStreams: dynamic code begins behind the
  // auxiliary words and debug records behind the 4-byte length.
  uint64_t static_off = 0, dynamic_off = streams.aux_bytes, aux_off = 0, debug_off = 4, call_index = 0;
  StageState stage;
  for (const CodegenState& segment : segments) {
    SegmentInfo info{};
    SegmentInfoExtend extend = segment.segment_info_extend;
    info.name_offset = desc.AddStringReference(options.model_name + "_segment_" + std::to_string(segment.index));
    info.record_offset = ref(kZoneFixedPart, 0);
    info.operator_type = segment.cpu_operator;
    info.core_mask = segment.segment_info.core_mask;
    std::memcpy(info.operator_version, segment.segment_info.operator_version, 3);

    // One dynamic call decides the zone of the whole segment; a segment without calls counts as
    // static.
    const FunccallRecord* first_dynamic = nullptr;
    for (const FunccallRecord& call : segment.funccalls) {
      if (IsDynamic(call)) {
        first_dynamic = &call;
        break;
      }
    }
    const uint32_t inst_bytes = segment.segment_info.inst_bytes;
    uint32_t inst_zone = kZoneInstructions;
    uint64_t inst_start = static_off;
    if (first_dynamic == nullptr) {
      static_off += inst_bytes;
    } else {
      // The segment has a single instruction offset in a single zone, so its calls cannot be split
      // between the static and the dynamic stream.
      for (const FunccallRecord& call : segment.funccalls) {
        if (!IsDynamic(call)) {
          QXDK_INTERNAL_ERROR(
              "Find a segment has both dynamic and static TNX instructions, this is unsupported in runtime.");
        }
      }
      inst_zone = kZoneDynamic;
      // The start is saved before the offset moves on, because the calls below are placed relative
      // to it.
      inst_start = dynamic_off;
      dynamic_off += inst_bytes;
    }
    info.inst_offset = ref(inst_zone, inst_start);
    info.jit_word_count = segment.segment_info.jit_word_count;
    info.inst_bytes = inst_bytes;
    // Kept apart from `aux_off`, which the call loop advances, so that every call of the segment
    // is rebased from the same start.
    const uint64_t aux_start = aux_off;
    const uint64_t debug_start = debug_off;
    info.dynamic_data_offset = ref(kZoneDynamic, aux_start);
    info.debug_offset = ref(kZoneDebug, debug_start);
    info.debug_bytes = segment.segment_info.debug_bytes;
    debug_off += info.debug_bytes;

    // The segment's outputs follow its inputs directly. With 10 handles so far and 2 inputs, the
    // inputs start at byte 80 and the outputs at 96.
    info.inputs_offset = ref(kZoneFeatureHandles, 8 * handle_count);
    for (const Tensor* t : segment.inputs) desc.feature_handles.push_back(desc.handles.at(t));
    info.input_count = static_cast<uint32_t>(segment.inputs.size());
    info.outputs_offset = ref(kZoneFeatureHandles, 8 * (handle_count + info.input_count));
    for (const Tensor* t : segment.outputs) desc.feature_handles.push_back(desc.handles.at(t));
    info.output_count = static_cast<uint32_t>(segment.outputs.size());
    // Must happen before AddStageRegions, which places its own handles at this count.
    handle_count += info.input_count + info.output_count;

    // `call_index` is the number of calls in earlier segments, and the info and extension tables
    // advance in step, so one index serves both.
    info.funccalls_offset = ref(kZoneFunccalls, sizeof(FunccallInfo) * call_index);
    extend.funccall_extends_offset = ref(kZoneFunccallExtends, sizeof(FunccallInfoExtend) * call_index);
    info.funccall_count = static_cast<uint32_t>(segment.funccalls.size());
    for (const FunccallRecord& call : segment.funccalls) {
      FunccallInfo call_info = call.InfoImage();
      // A call's own offsets are relative to its segment. The sum is formed in signed 64 bits
      // because the offset is signed: a segment at 256 with a call at 64 gives 320.
      const auto inst_ref = [&](uint32_t zone, uint64_t base, int32_t offset) {
        return ref(zone, static_cast<uint64_t>(static_cast<int64_t>(base) + offset));
      };
      call_info.inst_offset = inst_ref(inst_zone, inst_start, call_info.inst_offset);
      call_info.debug_offset = inst_ref(kZoneDebug, debug_start, call_info.debug_offset);
      call_info.jit_words_offset = inst_ref(kZoneDynamic, aux_start, call_info.jit_words_offset);
      // Only dynamic calls have auxiliary words, 8 bytes per instruction, so static calls leave
      // the position where it is.
      if (call_info.is_dynamic != 0) aux_off += uint64_t{8} * call_info.inst_count;
      desc.funccalls.push_back(call_info);
      // Works on a copy, as the segments are read only here; marks and size are filled in just
      // before the record is stored.
      FunccallInfoExtend call_extend = call.info_extend;
      call_extend.head_magic = kFunccallInfoExtendHeadMagic;
      call_extend.size = sizeof(FunccallInfoExtend);
      call_extend.tail_magic = kFunccallInfoExtendTailMagic;
      desc.funccall_extends.push_back(call_extend);
    }

    // The segment's table words: a CPU operator's parameters, a dynamic segment's partitions.
    info.cache_table_offset = ref(kZoneTables, desc.AddTableWords(segment.args));
    // Each table word has 4 bytes, so three arguments give 12 and an empty list gives 0.
    info.cache_table_bytes = CheckedCast<uint32_t>(uint64_t{4} * segment.args.size());

    AddStageRegions(desc, segment, stage, handle_count, extend);
    extend.head_magic = kSegmentInfoExtendHeadMagic;
    extend.size = sizeof(SegmentInfoExtend);
    // 0 stands for a segment without dynamic batch, whatever `dynamic_n_resolved` holds.
    extend.single_dynamic_n = segment.dynamic_batch != 0 ? segment.dynamic_n_resolved : 0;
    extend.dynamic_n_index = segment.dynamic_n_index;
    extend.cache_unit = segment.dynamic_n_unit;
    extend.cache_bound = segment.max_dynamic_n;
    extend.tail_magic = kSegmentInfoExtendTailMagic;
    desc.segment_extends.push_back(extend);
    desc.segments.push_back(info);
    // Advanced last, since both call table offsets of this segment needed the old value.
    call_index += segment.funccalls.size();
  }

  r.legacy_dynamic_words = streams.aux_words;
  r.debug_record_bytes = streams.debug_record_bytes;
  // Counts every handle written, so a tensor used by several segments is counted once for each use
  // besides its feature entry.
  r.feature_count = Size32(handle_count);
  r.segment_count = Size32(desc.segments.size());
  r.funccall_count = Size32(desc.funccalls.size());
  r.value_bytes = desc.value_bytes;
  r.string_bytes = desc.string_bytes;
  r.table_bytes = desc.table_bytes;
  r.intermediate_region_size = static_cast<uint32_t>(region_sizes[kIntermediateRegion]);
  r.heap_region_size = static_cast<uint32_t>(region_sizes[kHeapRegion]);
  // Only the first summary is used; without one the two counts keep their initial values.
  if (!summaries.empty()) {
    r.op_count = summaries.front().total_ops;
    r.op_count_aux = summaries.front().total_cycles;
  }
  r.core_count = static_cast<uint8_t>(options.core_num);
  r.pe_count = static_cast<uint8_t>(options.pe_num);
  std::memcpy(r.extension_mark, kModelInfoExtensionMark, 3);
  qxrtInternalGetVersionInfo(&r.version);
  r.extend.head_magic = kModelInfoExtendHeadMagic;
  r.extend.size = sizeof(ModelInfoExtend);
  r.extend.roi_count = stage.total;
  // Byte 24 of the extension, the extra region (320) and the model flag (356) stay 0: no option
  // of this compiler fills them, and no reader takes them.
  r.extend.tail_magic = kModelInfoExtendTailMagic;
  // Set before ToBinary so that the written description contains its own size.
  r.record_size = desc.BinarySize();

  // Comes after the last reference and the last table entry, when the contents of all zones are
  // complete.
  desc.AssignZones();
  std::vector<uint8_t> record(desc.BinarySize(), 0);
  desc.ToBinary(record.data());
  QxmBuilder builder;
  // The checksums are those already in the record, so the streams need not be read again.
  const StreamChecksums checksums{r.inst_crc, r.param_crc};
  builder.AddModel(std::move(record), std::move(streams.instructions), std::move(params), std::move(streams.debug),
                   std::move(streams.dynamic), &checksums);
  // The default is written back into `options`, so it stays in force after this call.
  if (options.output_dir.empty()) {
    QXDK_WARN("output_path is unset. use ./ by default.");
    options.output_dir = ".";
  }
  WritePackedModelFile(options.output_file, builder, options.march);
}

}  // namespace qxdk
