// The handles of loaded packed models and every query about their models and features, the
// model stages and the address helpers of the run instances.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/operator_versions.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/segment_kinds.h"

namespace qxdk {

namespace {

// A macro rather than a function, so that __LINE__ is the line of the report. The function name is
// passed by hand, which lets a report carry another name than that of the enclosing function.
#define QUERY_ERROR(function, ...) \
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)

// Resolves just the slot part of a handle. The top bit and the model number stay unchecked: the
// callers that take model or feature handles test bit 63 before and the model number after this
// call.
const QxmSlot* Slot(uint64_t handle) {
  const uint32_t index = HandleSlot(handle);
  if (index >= kQxrtQxmSlotCount) return nullptr;
  // The entry is loaded once, so the tests below and the caller all see the same pointer even if
  // the table changes meanwhile. Nothing here keeps the slot loaded while the pointer is in use.
  const QxmSlot* slot = g_qxrt_qxm_slots[index].load();
  return slot != nullptr && slot->desc != nullptr ? slot : nullptr;
}

uint32_t ModelCount(const QxmSlot* slot) { return Rd32(slot->desc + 96); }
// Byte 88 of the header holds the offset of a table with one 8-byte entry per model. The entries
// are absolute addresses, not offsets. The model number is not checked here, so it must already be
// below ModelCount. With a table offset of 104, model 2 is read at byte 120.
const uint8_t* RecordOf(const QxmSlot* slot, uint32_t model) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Rd64(slot->desc + Rd32(slot->desc + 88) + 8 * model)));
}

// The FeatureInfo entry of a feature handle, or 30.
int32_t FeatureOf(const uint8_t** info, const uint8_t** record, uint64_t feature) {
  // Model and feature handles have bit 63 set. A value without it is refused before its slot bits
  // are used.
  const QxmSlot* slot = (feature >> 63) != 0 ? Slot(feature) : nullptr;
  if (slot == nullptr || HandleModel(feature) >= ModelCount(slot)) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  const uint8_t* r = RecordOf(slot, HandleModel(feature));
  // The low 22 bits are the index of the feature within its model, so it can be at most 4194303.
  const uint32_t index = static_cast<uint32_t>(feature & 0x3fffff);
  // The handle count bounds the index, and so does the zone it reads.
  if (index >= Rd32(r + 220) || index >= Rd32(r + 228)) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  *info = r + RdI32(r + 224) + index * sizeof(FeatureInfo);
  // Callers that need just the feature entry pass null for the record.
  if (record != nullptr) *record = r;
  return qxrtSuccess;
}

// The FeatureInfoExtend entry, or 30 (traced) / 54 (not traced).
int32_t FeatureExtendOf(const uint8_t** extend, uint64_t feature) {
  const QxmSlot* slot = (feature >> 63) != 0 ? Slot(feature) : nullptr;
  if (slot == nullptr || HandleModel(feature) >= ModelCount(slot)) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  const uint8_t* r = RecordOf(slot, HandleModel(feature));
  // These three bytes tell whether the record has an extension at all. The block at byte 448 is
  // looked at only once they match.
  if (std::memcmp(r + 357, kModelInfoExtensionMark, 3) != 0) return qxrtErrorAccessToEmptyData;
  // An extension whose magics or size are wrong holds nothing to read.
  if (Rd32(r + 448) != kModelInfoExtendHeadMagic || Rd32(r + 1468) != kModelInfoExtendTailMagic ||
      Rd32(r + 452) != 1024) {
    // Missing data is an ordinary answer for a model without the extension, so it returns without
    // a trace, unlike a bad handle.
    return qxrtErrorAccessToEmptyData;
  }
  const uint32_t index = static_cast<uint32_t>(feature & 0x3fffff);
  if (index >= Rd32(r + 220) || index >= Rd32(r + 228)) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  // The offset in byte 28 of the extension counts from the extension at byte 448, not from the
  // start of the record. Zero means that there is no table of feature extensions.
  const int32_t zone = RdI32(r + 448 + 28);
  if (zone == 0) return qxrtErrorAccessToEmptyData;
  *extend = r + 448 + zone + index * sizeof(FeatureInfoExtend);
  return qxrtSuccess;
}

// Common path of the simple feature getters: test the output pointer, resolve the handle, then
// store what `value` derives from the FeatureInfo bytes. On failure `*out` keeps its old content.
// `value` cannot report an error, so queries that may still fail after the handle is resolved
// spell out these steps themselves.
template <typename T, typename F>
int32_t FeatureQuery(T* out, uint64_t feature, F&& value) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *out = value(info);
  return qxrtSuccess;
}

// The same path for model handles. `value` gets the model record, and the pointers it returns
// point into the loaded model, so the caller must not free them.
template <typename T, typename F>
int32_t ModelQuery(T* out, uint64_t model, F&& value) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* record = nullptr;
  const int32_t status = qxrtInternalGetModelInfoFromHandle(&record, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *out = value(record);
  return qxrtSuccess;
}

// `value` gets the slot rather than the header, and can rely on slot->desc being set because Slot
// refuses entries without one.
template <typename T, typename F>
int32_t QxmQuery(T* out, uint64_t qxm, F&& value) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const QxmSlot* slot = Slot(qxm);
  if (slot == nullptr) return QXRT_TRACED(qxrtErrorIllegalQXMHandle);
  *out = value(slot);
  return qxrtSuccess;
}

// Both tags end in a byte above 0x7F, so an untagged description in plain ASCII cannot be mistaken
// for a tagged one.
constexpr uint8_t kBinaryTag[4] = {'b', 'I', 'n', 0xE0};
constexpr uint8_t kTextTag[4] = {'t', 'X', 't', 0xC0};
bool Tagged(const uint8_t* block) {
  return std::memcmp(block, kBinaryTag, 4) == 0 || std::memcmp(block, kTextTag, 4) == 0;
}

// A description at `holder` + offset; an offset of 0 is no description: type 1, size 0, and a
// pointer to an empty text.
const uint8_t* DescriptionAt(const uint8_t* holder, int32_t offset) {
  // Tagged reads four bytes whatever the length of the text, so the placeholder must be longer
  // than a lone terminator. It is static because pointers to it are handed out to callers.
  static constexpr uint8_t kEmpty[12] = {};
  return offset == 0 ? kEmpty : holder + offset;
}
// Type 2 is given for the binary tag alone. A text tag and an untagged block both give type 1.
int32_t DescriptionType(const uint8_t* block) { return std::memcmp(block, kBinaryTag, 4) == 0 ? 2 : 1; }
// A tagged block stores its size in the word after the tag. An untagged one is a zero-terminated
// string, whose terminator is not counted.
uint32_t DescriptionSize(const uint8_t* block) {
  return Tagged(block) ? Rd32(block + 4) : static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(block)));
}
// The tag, the size and one more word make a 12-byte head that is skipped. A tagged block at
// offset 200 yields the address of offset 212, an untagged one that of offset 200 itself.
const void* DescriptionData(const uint8_t* block) { return Tagged(block) ? block + 12 : block; }

// Lays the struct over the bytes in place without a copy, so the reference is valid only as long
// as the model stays loaded.
const FeatureInfo& Info(const uint8_t* info) { return *reinterpret_cast<const FeatureInfo*>(info); }

// The warning prefix "<time> <pid> <tid> [QXRT WARN] (LINE <line> in <function> from <file>) ".
void WarnPrefix(int line, const char* function) {
  char stamp[kQxrtTimeStampSize];
  qxrtInternalFormatTime(stamp);
  // No line break is written, so that the caller's message continues on the same line.
  std::fprintf(GetStderrDetail(), "%s %d %d [QXRT WARN] (LINE %d in %s from %s) ", stamp, getpid(),
               static_cast<int>(syscall(SYS_gettid)), line, function, QXRT_SOURCE_TAG);
}

// The class of a segment type by march (the table of stages): the segment kind.
uint32_t SegmentClass(uint32_t march, uint32_t type) { return qxrtInternalGetSegmentKind(march, type); }

// The slot of a model handle that holds stage records: 28 for a slot above 32766 or an empty
// one, 57 for a packed model without stage records.
int32_t StageSlot(const QxmSlot** out, uint64_t model) {
  // Unlike Slot, this looks neither at bit 63 nor at the header, and it does not bound the model
  // number. A caller that goes on to index model_stages must also resolve the handle with
  // qxrtInternalGetModelInfoFromHandle.
  const uint32_t index = HandleSlot(model);
  const QxmSlot* slot = index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[index].load() : nullptr;
  if (slot == nullptr) return QXRT_TRACED(qxrtErrorInvalidQXMHandle);
  if (slot->model_stages == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  *out = slot;
  return qxrtSuccess;
}

// The stage record of a model whose handle the caller has resolved to its model record.
int32_t LatencyEntry(const ModelStageRecord** out, uint64_t model) {
  const QxmSlot* slot = nullptr;
  const int32_t status = StageSlot(&slot, model);
  if (status != qxrtSuccess) return status;
  *out = &slot->model_stages[HandleModel(model)];
  return qxrtSuccess;
}

// Gives the aligned byte size of a feature, from a stored size where there is one and from the
// aligned dimensions otherwise. `*status` is written only on the computing path, so the caller
// must set it to success beforehand.
uint32_t AlignedTotal(const uint8_t* info, int32_t* status) {
  const FeatureInfo& f = Info(info);
  uint32_t word;
  if (f.input_source == 2) {
    // For source 2 size_c holds the stride that qxrtGetInputPyramidStride returns, so the size has
    // to come from size_a.
    word = f.size_a;
  } else if (f.input_source == 1) {
    // Source 1 does not fall back to size_a. A zero here leads to the computation below.
    word = f.size_c;
  } else {
    word = f.size_c != 0 ? f.size_c : f.size_a;
  }
  // Zero stands for "no size stored".
  if (word == 0) {
    uint32_t bits = 0;
    *status = qxrtGetElementBitSize(&bits, f.element_type);
    if (*status != qxrtSuccess) {
      QXRT_REPORT_ERROR_TRACE(*status);
      return 0;
    }
    // Bit 5 or 6 of flags, or bit 0 of flags_2, doubles the element bytes. The header is not
    // doubled.
    const uint32_t m = ((f.flags & 0x60) != 0 || (f.flags_2 & 1) != 0) ? 2 : 1;
    // The product is taken in bits and in 64 bits, and divided last, so types narrower than a byte
    // work and large shapes do not wrap before the division. Aligned dimensions 1, 3, 5, 7 with
    // 8-bit elements give 3 * 5 * 8 * 7 / 8 = 105 bytes.
    const uint32_t element = static_cast<uint32_t>(static_cast<uint64_t>(f.aligned_dims[1]) * f.aligned_dims[2] * bits *
                                                   f.aligned_dims[3] / 8);
    // The header is added for each step of dimension 0. With 105 element bytes, a header of 32 and
    // a dimension 0 of 2, the word is (105 + 32) * 2 = 274.
    word = (element * m + f.header_size) * f.aligned_dims[0];
  }
  // A word of all ones yields a size of 0 while the status stays success.
  if (word == 0xFFFFFFFFu) return 0;
  // Rounds up to a multiple of 16: 105 becomes 112, and 112 stays 112.
  return (word + 15) / 16 * 16;
}

}  // namespace

// Every model query that needs the record comes through here. The order of the tests matters:
// ModelCount needs a valid slot, and RecordOf needs a model number below that count. `*record` is
// written on success only and points into the loaded model.
int32_t qxrtInternalGetModelInfoFromHandle(const uint8_t** record, uint64_t model) {
  const QxmSlot* slot = (model >> 63) != 0 ? Slot(model) : nullptr;
  if (slot == nullptr) return QXRT_TRACED(qxrtErrorInvalidModelHandle);
  if (HandleModel(model) >= ModelCount(slot)) {
    QUERY_ERROR("qxrtInternalGetModelInfoFromHandle", "model id from handle: %u, but model number in qxm: %u\n",
                HandleModel(model), ModelCount(slot));
    return QXRT_TRACED(qxrtErrorInvalidModelHandle);
  }
  *record = RecordOf(slot, HandleModel(model));
  return qxrtSuccess;
}

// Finds the extension entry of a segment from the segment's address alone. Byte 4 of the segment
// holds the signed distance to its model record, and the position in the segment table gives the
// index. Null means either no extension, without a report, or inconsistent data, with one. The
// callers here handle both alike, as a segment without extension data.
const uint8_t* qxrtInternalGetSegmentExtendInfo(const uint8_t* segment) {
  const uint8_t* record = segment + RdI32(segment + 4);
  if (std::memcmp(record + 357, kModelInfoExtensionMark, 3) != 0) return nullptr;
  // The block starts at byte 448 and is 1024 bytes long, so its last word lies at 448 + 1020 =
  // 1468. Checking both ends and the size comes before any offset inside it is used.
  if (Rd32(record + 448) != kModelInfoExtendHeadMagic || Rd32(record + 1468) != kModelInfoExtendTailMagic ||
      Rd32(record + 452) != 1024) {
    QUERY_ERROR("qxrtInternalGetModelInfoExtend", "Corrupted model info detected");
    return nullptr;
  }
  // The distance from the start of the segment table is kept signed, so an address before the
  // table shows up as a negative index below instead of a huge positive one.
  const int64_t d = segment - (record + RdI32(record + 232));
  // A pointer into the middle of an entry would otherwise be rounded to a neighbouring segment.
  if (d % static_cast<int64_t>(sizeof(SegmentInfo)) != 0) {
    QUERY_ERROR("qxrtInternalGetSegmentExtendInfo", "Unaligned semgnet info access detected.");
    return nullptr;
  }
  const int64_t index = d / static_cast<int64_t>(sizeof(SegmentInfo));
  if (index < 0 || index >= Rd32(record + 236)) {
    QUERY_ERROR("qxrtInternalGetSegmentExtendInfo", "Invalid segment number %u dected", static_cast<uint32_t>(index));
    return nullptr;
  }
  // Byte 456 is byte 8 of the extension, and the offset it holds counts from byte 448.
  return record + 448 + RdI32(record + 456) + sizeof(SegmentInfoExtend) * index;
}

// Numbers the stages in one pass over the segments. Numbering starts at 0 and grows by one
// whenever a rule below opens a stage, so the numbers never fall from one segment to the next. On
// success the caller owns the array, which comes from the memory hook and must go back through
// free_hook. On failure `*out` is not written.
int32_t qxrtInternalGetModelSegmentStages(uint32_t** out, const uint8_t* record) {
  const uint32_t count = Rd32(record + 236);
  // A model without segments still gets four bytes, so a null pointer can only mean that the
  // allocation failed.
  auto* stages = static_cast<uint32_t*>(g_qxrt_memory_hook.malloc_hook(count != 0 ? count * 4 : 4));
  if (stages == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  // Holds the output handles of the class 3 segments seen so far in the current stage.
  std::vector<uint64_t> stage_set;
  stage_set.reserve(64);
  const uint32_t march = Rd32(record + 132);
  const uint8_t* segments = record + RdI32(record + 232);
  uint32_t s = 0;
  // Class, byte 12 and group value of the previous segment. Their starting values play no part,
  // because the first segment skips all the rules.
  uint32_t pc = 0;
  uint32_t pm = 0;
  uint32_t pg = 0;
  // Stays false through stage 0, since it is set only where a rule opens a stage.
  bool opened_by_dsp = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* segment = segments + i * sizeof(SegmentInfo);
    const uint32_t c = SegmentClass(march, Rd32(segment + 8));
    const uint32_t m = segment[12];
    const uint8_t* extend = qxrtInternalGetSegmentExtendInfo(segment);
    // Segments without an extension entry count as group 0.
    const uint32_t g = extend != nullptr ? Rd32(extend + 8) : 0;
    bool open = false;
    // The first segment belongs to stage 0 whatever it is. For the others the first matching rule
    // decides and the later ones are not tried, so their order matters.
    if (i > 0) {
      const uint8_t* inputs = segment + RdI32(segment + 40);
      // Tells whether an input of this segment was written by a class 3 segment of the same stage.
      auto reads_stage_set = [&] {
        for (uint32_t k = 0; k < Rd32(segment + 48); ++k) {
          for (uint64_t h : stage_set) {
            if (h == Rd64(inputs + 8 * k)) return true;
          }
        }
        return false;
      };
      if (c == 1 && pc == 1 && m != pm) {
        // Two class 1 segments in a row with different values in byte 12 are split, for example 1
        // followed by 2.
        open = true;
      } else if (c == 1 && __builtin_popcount(m) >= 2 && (pc == 1 || !stage_set.empty())) {
        // A class 1 segment with two or more bits in byte 12, such as 3, opens a stage after
        // another class 1 segment even if both have the same value, and also once a class 3
        // segment has written outputs in this stage.
        open = true;
      } else if (c == 1 && pc == 4) {
        // Class 1 straight after class 4 is split in any case.
        open = true;
      } else if (g != pg) {
        // Group values have to rise along the segments. A falling one that reaches this rule ends
        // the numbering, and the array is freed here because the caller never receives it.
        if (g < pg) {
          g_qxrt_memory_hook.free_hook(stages);
          return QXRT_TRACED(qxrtErrorForDeveloper);
        }
        open = true;
      } else if (c != 1 && pc == 1) {
        // Leaving class 1 opens a stage, except for a class 4 segment in a stage that class 4
        // opened. After such an opening, the classes 4, 3, 1, 4 stay together as long as the group
        // is unchanged and byte 12 of the class 1 segment has a single bit set.
        open = !(c == 4 && opened_by_dsp);
      } else if (c == 0 && reads_stage_set()) {
        // Class 0 is split off only if it reads something that class 3 wrote in this stage. Class
        // 3 followed by a class 0 reader gives stages 0 and 1; without the shared handle both are
        // in stage 0.
        open = true;
      }
    }
    if (open) {
      ++s;
      // Cleared before the outputs of this segment are added below, so those count for the stage
      // it opens and earlier ones do not.
      stage_set.clear();
      opened_by_dsp = c == 4;
    }
    if (c == 3) {
      const uint8_t* outputs = segment + RdI32(segment + 44);
      for (uint32_t k = 0; k < Rd32(segment + 52); ++k) stage_set.push_back(Rd64(outputs + 8 * k));
    }
    stages[i] = s;
    // Updated last, because the rules above compare with the segment before.
    pm = m;
    pg = g;
    pc = c;
  }
  *out = stages;
  return qxrtSuccess;
}

}  // namespace qxdk

using namespace qxdk;

// ---- Packed-model queries ----

extern "C" int32_t qxrtGetModelNumberInQXM(uint32_t* out, qxrt_qxm_handle_t qxm) {
  return QxmQuery(out, qxm, [](const QxmSlot* slot) { return ModelCount(slot); });
}

extern "C" int32_t qxrtGetModelNamesInQXM(const char* const** out, qxrt_qxm_handle_t qxm) {
  return QxmQuery(out, qxm, [](const QxmSlot* slot) {
    // The name pointers follow the record table directly, so with three models they begin 24 bytes
    // after it. They too are absolute addresses, which is why the table can be handed out as an
    // array of strings.
    return reinterpret_cast<const char* const*>(slot->desc + Rd32(slot->desc + 88) + 8 * ModelCount(slot));
  });
}

extern "C" int32_t qxrtGetQxmTag(const char** out, qxrt_qxm_handle_t qxm) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const QxmSlot* slot = Slot(qxm);
  if (slot == nullptr) return QXRT_TRACED(qxrtErrorIllegalQXMHandle);
  // The tag sits at byte 104, ahead of the record table. If the table starts at 104 or earlier
  // there is no room for a tag, so an offset of 104 is refused and 105 is the lowest accepted.
  if (Rd32(slot->desc + 88) < 105) return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  *out = reinterpret_cast<const char*>(slot->desc + 104);
  return qxrtSuccess;
}

extern "C" int32_t qxrtGetQxmQxrtVersion(qxrt_version_t* out, qxrt_qxm_handle_t qxm) {
  return QxmQuery(out, qxm, [](const QxmSlot* slot) {
    qxrt_version_t stored;
    // The version lies at the very start of the header. It is copied out as bytes, which asks for
    // no alignment, and then passed through qxrtInternalVersionRecord.
    std::memcpy(&stored, slot->desc, sizeof stored);
    return qxrtInternalVersionRecord(stored);
  });
}

// Looks a model up by name, then checks the version of the model against the library and the
// version of each operator it uses against the runtime. One mismatch makes the whole call fail.
extern "C" int32_t qxrtGetModelHandle(qxrt_model_handle_t* out, qxrt_qxm_handle_t qxm, const char* name) {
  if (out == nullptr || name == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  qxrt_version_t own{};
  int32_t status = qxrtGetVersion(&own);
  if (status != qxrtSuccess) return status;
  const QxmSlot* slot = Slot(qxm);
  // An unusable packed-model handle gives qxrtErrorInvalidQXMHandle here, while the queries built
  // on QxmQuery give qxrtErrorIllegalQXMHandle.
  if (slot == nullptr) return QXRT_TRACED(qxrtErrorInvalidQXMHandle);
  const uint32_t count = ModelCount(slot);
  const uint8_t* names = slot->desc + Rd32(slot->desc + 88) + 8 * count;
  // An index equal to the count marks "not found". If a name occurs twice, the first model wins.
  uint32_t index = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(static_cast<uintptr_t>(Rd64(names + 8 * i))), name) == 0) {
      index = i;
      break;
    }
  }
  if (index == count) {
    QUERY_ERROR("qxrtGetModelHandle", "no model named \"%s\" in qxm[%u], candidates are:", name, HandleSlot(qxm));
    // The candidates are written straight to the same stream, so the log line is flushed ahead of
    // them.
    std::fflush(GetStderrDetail());
    for (uint32_t i = 0; i < count; ++i) {
      std::fprintf(GetStderrDetail(), "  %s\n",
                   reinterpret_cast<const char*>(static_cast<uintptr_t>(Rd64(names + 8 * i))));
    }
    return QXRT_TRACED(qxrtErrorInvalidModelName);
  }
  // The handle is stored before the version checks, so the caller must go by the status and not by
  // whether `*out` was filled in.
  const uint64_t handle = MakeModelHandle(HandleSlot(qxm), index);
  *out = handle;
  qxrt_version_t model_version{};
  status = qxrtGetModelQxrtVersion(&model_version, handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (qxrtIsCompatibleVersion(model_version, own) != qxrtSuccess) {
    QUERY_ERROR("qxrtInaternalGetModelHandleCheck",
                "Trying to get handle of model[%s]. This model is compiled with runtime version %s. It's not "
                "compatible with linked qxrt library %s\n",
                name, model_version.text, own.text);
    return QXRT_TRACED(qxrtErrorIncompatibleVersion);
  }
  const uint8_t* record = RecordOf(slot, index);
  const uint8_t* segments = record + RdI32(record + 232);
  for (uint32_t s = 0; s < Rd32(record + 236); ++s) {
    const uint8_t* segment = segments + s * sizeof(SegmentInfo);
    const uint32_t type = Rd32(segment + 8);
    // Type 0 has no operator version to compare.
    if (type == 0) continue;
    qxrt_version_t runtime_op{};
    status = qxrtInternalGetOperatorVersion(&runtime_op, type);
    // An operator whose version cannot be looked up fails the whole call too.
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    qxrt_version_t model_op{};
    // The operator version is three single bytes of the segment, and a major of 0 is read as 1:
    // the bytes 0, 2, 5 mean version 1.2.5.
    model_op.major = segment[13] == 0 ? 1 : segment[13];
    model_op.minor = segment[14];
    model_op.patch = segment[15];
    std::snprintf(model_op.text, sizeof model_op.text, "%u.%u.%u", model_op.major, model_op.minor, model_op.patch);
    model_op.compiler_major = kCpuOperatorVersionKind;
    if (qxrtIsCompatibleVersion(runtime_op, model_op) != qxrtSuccess) {
      QUERY_ERROR("qxrtInternalGetMHCheckOpVersion",
                  "The cpu operator %s is incompatible with this runtime. The runtime operator version is %s. The "
                  "operator version in qxm is %s\n",
                  GetCpuOperatorName(type), runtime_op.text, model_op.text);
      return QXRT_TRACED(qxrtErrorIncompatibleVersion);
    }
  }
  return qxrtSuccess;
}

// ---- Model queries ----

extern "C" int32_t qxrtGetModelName(const char** out, qxrt_model_handle_t model) {
  // The offset is signed and counts from the record, as do the others read from the record below.
  return ModelQuery(out, model, [](const uint8_t* r) { return reinterpret_cast<const char*>(r + RdI32(r + 128)); });
}
extern "C" int32_t qxrtGetModelMarch(uint32_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return Rd32(r + 132); });
}
extern "C" int32_t qxrtGetModelCoreNumber(uint8_t* out, qxrt_model_handle_t model) {
  const int32_t status = ModelQuery(out, model, [](const uint8_t* r) { return r[352]; });
  // `*out` may be read only after success, since a null `out` is one of the failures ModelQuery
  // returns.
  if (status == qxrtSuccess) {
    qxrtLogAtLevel(4, 1, GetStdoutDetail(), __LINE__, "qxrtGetModelCoreNumber", QXRT_SOURCE_TAG, "CORE NUMBER = %d\n",
                   *out);
  }
  return status;
}
extern "C" int32_t qxrtGetInputFeatureNumber(uint32_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return Rd32(r + 276); });
}
extern "C" int32_t qxrtGetOutputFeatureNumber(uint32_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return Rd32(r + 284); });
}
extern "C" int32_t qxrtGetInputFeatureHandles(const qxrt_feature_handle_t** out, qxrt_model_handle_t model) {
  // The array lies inside the record and carries no length; qxrtGetInputFeatureNumber gives it.
  return ModelQuery(
      out, model, [](const uint8_t* r) { return reinterpret_cast<const qxrt_feature_handle_t*>(r + RdI32(r + 272)); });
}
extern "C" int32_t qxrtGetOutputFeatureHandles(const qxrt_feature_handle_t** out, qxrt_model_handle_t model) {
  return ModelQuery(
      out, model, [](const uint8_t* r) { return reinterpret_cast<const qxrt_feature_handle_t*>(r + RdI32(r + 280)); });
}
extern "C" int32_t qxrtIsOneSegmentModel(uint8_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) {
    // Two segments also count as one if the first has type 14. A model without segments gives 0.
    const uint32_t count = Rd32(r + 236);
    return static_cast<uint8_t>(count == 1 || (count == 2 && Rd32(r + RdI32(r + 232) + 8) == 14));
  });
}
extern "C" int32_t qxrtGetModelDescriptionType(int32_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return DescriptionType(DescriptionAt(r, RdI32(r + 344))); });
}
extern "C" int32_t qxrtGetModelDescriptionSize(uint32_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return DescriptionSize(DescriptionAt(r, RdI32(r + 344))); });
}
extern "C" int32_t qxrtGetModelDescription(const void** out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) { return DescriptionData(DescriptionAt(r, RdI32(r + 344))); });
}
extern "C" int32_t qxrtGetModelEstimatedLatency(uint32_t* out, qxrt_model_handle_t model) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  // The packed model's slot is looked at first, then the model within it.
  const QxmSlot* slot = nullptr;
  // This order decides which error a bad handle gives: an empty slot or missing stage records are
  // reported ahead of a wrong model number.
  int32_t status = StageSlot(&slot, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint8_t* record = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&record, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The index is in range because qxrtInternalGetModelInfoFromHandle has just checked it.
  const ModelStageRecord* entry = &slot->model_stages[HandleModel(model)];
  // The result is the highest value among the cores, not their sum: 1200 and 1500 give 1500. It
  // stays 0 if the record names no cores.
  uint32_t latency = 0;
  // The record holds the words of two cores.
  for (uint32_t core = 0; core < record[352] && core < 2; ++core) latency = std::max(latency, entry->latency_us[core]);
  *out = latency;
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetModelQxrtVersion(qxrt_version_t* out, qxrt_model_handle_t model) {
  return ModelQuery(out, model, [](const uint8_t* r) {
    qxrt_version_t stored;
    std::memcpy(&stored, r + 360, sizeof stored);
    return qxrtInternalVersionRecord(stored);
  });
}

// ---- Feature queries ----

extern "C" int32_t qxrtGetFeatureName(const char** out, qxrt_feature_handle_t feature) {
  // The first word of a FeatureInfo is the offset of the name, counted from the FeatureInfo and
  // not from the model record.
  return FeatureQuery(out, feature, [](const uint8_t* i) { return reinterpret_cast<const char*>(i + RdI32(i)); });
}
extern "C" int32_t qxrtGetFeatureElementType(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) { return static_cast<int32_t>(Info(i).element_type); });
}
extern "C" int32_t qxrtGetFeatureLayoutType(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) { return static_cast<int32_t>(Info(i).layout); });
}
extern "C" int32_t qxrtFeatureIsBigEndian(uint8_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) { return static_cast<uint8_t>(Info(i).flags & 1); });
}
extern "C" int32_t qxrtGetFeatureValidDimension(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Copies four 32-bit words, so `out` must have room for all four dimensions.
  std::memcpy(out, Info(info).valid_dims, 16);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureAlignedDimension(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  std::memcpy(out, Info(info).aligned_dims, 16);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureOperatorType(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) { return static_cast<int32_t>(Info(i).definer); });
}
extern "C" int32_t qxrtInternalGetFeatureDynamicNIndex(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) { return Info(i).dynamic_n_index; });
}
extern "C" int32_t qxrtGetFeatureQuantiType(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) {
    // Element type 5 gives 0 whatever the flags say. For the rest, bit 4 of flags chooses between
    // scales (2) and shifts (1).
    if (Info(i).element_type == 5) return 0;
    return (Info(i).flags & 0x10) != 0 ? 2 : 1;
  });
}
extern "C" int32_t qxrtGetFeatureScaleValueNumber(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) {
    const FeatureInfo& f = Info(i);
    if (f.element_type == 5 || (f.flags & 0x10) == 0) return 0;
    // Bit 3 of flags picks the dimension that has one value per step: dimension 0 if set,
    // dimension 3 if clear. Valid dimensions 1, 224, 224, 64 give 64 values with the bit clear and
    // 1 with it set.
    return static_cast<int32_t>((f.flags & 0x08) != 0 ? f.valid_dims[0] : f.valid_dims[3]);
  });
}
extern "C" int32_t qxrtGetFeatureShiftValueNumber(int32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature, [](const uint8_t* i) {
    const FeatureInfo& f = Info(i);
    // The opposite test on bit 4, so at most one of the scale and shift numbers of a feature is
    // nonzero.
    if (f.element_type == 5 || (f.flags & 0x10) != 0) return 0;
    return static_cast<int32_t>((f.flags & 0x08) != 0 ? f.valid_dims[0] : f.valid_dims[3]);
  });
}
extern "C" int32_t qxrtGetFeatureScaleValues(const float** out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Scales and shifts share values_offset, and bit 4 tells which of them lies there. Without this
  // test, shift bytes would be handed out as floats.
  if ((Info(info).flags & 0x10) == 0) return QXRT_TRACED(qxrtErrorAccessToEmptyData);
  *out = reinterpret_cast<const float*>(info + Info(info).values_offset);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureShiftValues(const uint8_t** out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if ((Info(info).flags & 0x10) != 0) return QXRT_TRACED(qxrtErrorAccessToEmptyData);
  *out = info + Info(info).values_offset;
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureDescriptionType(int32_t* out, qxrt_feature_handle_t feature) {
  // A feature's description offset counts from its FeatureInfo, while that of a model counts from
  // the record.
  return FeatureQuery(out, feature,
                      [](const uint8_t* i) { return DescriptionType(DescriptionAt(i, Info(i).description_offset)); });
}
extern "C" int32_t qxrtGetFeatureDescriptionSize(uint32_t* out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature,
                      [](const uint8_t* i) { return DescriptionSize(DescriptionAt(i, Info(i).description_offset)); });
}
extern "C" int32_t qxrtGetFeatureDescription(const void** out, qxrt_feature_handle_t feature) {
  return FeatureQuery(out, feature,
                      [](const uint8_t* i) { return DescriptionData(DescriptionAt(i, Info(i).description_offset)); });
}
extern "C" int32_t qxrtGetInputFeatureSource(int32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Region type 1 marks an input feature, and the input source is answered for no other.
  if (Info(info).region_type != 1) {
    WarnPrefix(__LINE__, "qxrtGetInputFeatureSource");
    std::fprintf(GetStderrDetail(), "this api should only be called for input feature, given feature is not input");
    return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
  *out = static_cast<int32_t>(Info(info).input_source);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetInputPyramidStride(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  const int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // The source is tested before the region type, so an output feature with another source gets the
  // source error rather than the handle error.
  if (Info(info).input_source != 2) {
    QUERY_ERROR("qxrtGetInputPyramidStride", "Only input from pyramid can have pyramid stride\n");
    std::fflush(GetStderrDetail());
    return QXRT_TRACED(qxrtErrorIllegalInputSourceType);
  }
  if (Info(info).region_type != 1) {
    WarnPrefix(__LINE__, "qxrtGetInputPyramidStride");
    std::fprintf(GetStderrDetail(), "this api should only be called for input feature, given feature is not input\n");
    return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  }
  *out = Info(info).size_c;
  return qxrtSuccess;
}
// The vector of a feature's extension record whose offset (from the record) is at byte `field`.
static int32_t ExtendVectorOf(const uint32_t** out, qxrt_feature_handle_t feature, uint32_t field) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* extend = nullptr;
  const int32_t status = FeatureExtendOf(&extend, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // An offset of 0 means that this vector is absent. Like other missing data it is returned
  // without a trace. A vector that exists is handed out without its length.
  if (RdI32(extend + field) == 0) return qxrtErrorAccessToEmptyData;
  *out = reinterpret_cast<const uint32_t*>(extend + RdI32(extend + field));
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureRealDimensionNumber(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* extend = nullptr;
  const int32_t status = FeatureExtendOf(&extend, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // A dimension number of 0 is treated as "not recorded" and not as a result.
  if (Rd32(extend + 8) == 0) return qxrtErrorAccessToEmptyData;
  *out = Rd32(extend + 8);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureRealDimension(const uint32_t** out, qxrt_feature_handle_t feature) {
  // Bytes 12 and 16 of the extension entry hold the offsets of the dimension and the stride
  // vector, both counted from that entry.
  return ExtendVectorOf(out, feature, 12);
}
extern "C" int32_t qxrtGetFeatureRealStride(const uint32_t** out, qxrt_feature_handle_t feature) {
  return ExtendVectorOf(out, feature, 16);
}
extern "C" int32_t qxrtGetFeatureValidTotalByteSize(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const FeatureInfo& f = Info(info);
  // This size uses the valid dimensions alone, with no stored size, header or rounding to 16.
  // Dimensions 1, 4, 4, 3 with 4-bit elements give 192 bits, which is 24 bytes.
  uint32_t bits = 0;
  status = qxrtGetElementBitSize(&bits, f.element_type);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR_TRACE(status);
    return QXRT_TRACED(status);
  }
  // Bits, not bytes, per element: a 4-bit type has a size too.
  *out = static_cast<uint32_t>(static_cast<uint64_t>(f.valid_dims[0]) * f.valid_dims[1] * bits * f.valid_dims[2] *
                               f.valid_dims[3] / 8);
  return qxrtSuccess;
}
extern "C" int32_t qxrtGetFeatureAlignedTotalByteSize(uint32_t* out, qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* info = nullptr;
  int32_t status = FeatureOf(&info, nullptr, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // `status` is success at this point, as AlignedTotal requires, since it leaves the variable
  // alone when the size is a stored one.
  const uint32_t size = AlignedTotal(info, &status);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *out = size;
  return qxrtSuccess;
}

// ---- Stages ----

extern "C" int32_t qxrtGetModelStageNumber(uint32_t* out, qxrt_model_handle_t model) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* record = nullptr;
  // Has to come before LatencyEntry, which indexes the stage records by a model number it does not
  // check.
  int32_t status = qxrtInternalGetModelInfoFromHandle(&record, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const ModelStageRecord* entry = nullptr;
  status = LatencyEntry(&entry, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *out = entry->stage_count;
  return qxrtSuccess;
}

extern "C" int32_t qxrtIsModelStageInvolveCpu(uint8_t* out, qxrt_model_handle_t model, uint32_t stage) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  uint32_t count = 0;
  int32_t status = qxrtGetModelStageNumber(&count, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (stage >= count) {
    QUERY_ERROR("qxrtIsModelStageInvolveCpu", "Invalid stage index %u\n", stage);
    return QXRT_TRACED(qxrtErrorInvalidField);
  }
  const uint8_t* record = nullptr;
  const ModelStageRecord* entry = nullptr;
  status = qxrtInternalGetModelInfoFromHandle(&record, model);
  if (status == qxrtSuccess) status = LatencyEntry(&entry, model);
  if (status != qxrtSuccess) {
    *out = 0;
    return QXRT_TRACED(status);
  }
  // Segments are classified here by the march of the running device, whereas
  // qxrtInternalGetModelSegmentStages uses the march stored in the record.
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const uint8_t* segments = record + RdI32(record + 232);
  uint8_t involves = 0;
  for (uint32_t s = 0; s < Rd32(record + 236); ++s) {
    // segment_stages has one entry per segment, in the order of the segment table.
    if (entry->segment_stages[s] != stage) continue;
    const uint32_t c = SegmentClass(march, Rd32(segments + s * sizeof(SegmentInfo) + 8));
    // Classes 2 and 3 are the ones that count as CPU work. One such segment is enough for the
    // whole stage.
    if (c == 2 || c == 3) involves = 1;
  }
  *out = involves;
  return qxrtSuccess;
}

// Writes eight words to `out`: four starts, then four sizes, one per dimension. The feature must
// be an input of this model.
extern "C" int32_t qxrtGetModelStageRequiredInputRoi(int32_t* out, qxrt_model_handle_t model, uint32_t stage,
                                                     qxrt_feature_handle_t feature) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const uint8_t* record = nullptr;
  int32_t status = qxrtInternalGetModelInfoFromHandle(&record, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  uint32_t count = 0;
  status = qxrtGetModelStageNumber(&count, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (stage >= count) return QXRT_TRACED(qxrtErrorInvalidField);
  const uint8_t* inputs = record + RdI32(record + 272);
  bool is_input = false;
  // The whole handle is compared, so a feature of another model is refused even if its index is
  // the same. A model without inputs refuses every feature.
  for (uint32_t i = 0; i < Rd32(record + 276); ++i) is_input = is_input || Rd64(inputs + 8 * i) == feature;
  if (!is_input) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
  uint32_t valid[4];
  status = qxrtGetFeatureValidDimension(valid, feature);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const ModelStageRecord* entry = nullptr;
  status = LatencyEntry(&entry, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (entry->stage_count == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
  if (stage >= entry->stage_count) {
    QUERY_ERROR("qxrtInternalGetModelStageRequiredInputRoiPrepare",
                "Invalid stage_index %u. Total stage number is %u\n", stage, entry->stage_count);
    return QXRT_TRACED(qxrtErrorInvalidField);
  }
  const uint32_t segment_count = Rd32(record + 236);
  // The forward scan relies on stage numbers that do not fall along the segments. It stops at the
  // first segment whose stage is not below the wanted one.
  uint32_t first = 0;
  while (first < segment_count && entry->segment_stages[first] < stage) ++first;
  // Reached if no segment carries this stage number.
  if (first == segment_count || entry->segment_stages[first] != stage) return QXRT_TRACED(qxrtErrorForDeveloper);
  // Only the first segment of the stage is asked for its regions.
  const uint8_t* extend = qxrtInternalGetSegmentExtendInfo(record + RdI32(record + 232) + first * sizeof(SegmentInfo));
  if (extend == nullptr) {
    // Without extension data the whole feature is required. Valid dimensions 1, 224, 224, 3 give
    // starts of 0 and the sizes 1, 224, 224, 3.
    for (int a = 0; a < 4; ++a) {
      out[a] = 0;
      out[4 + a] = static_cast<int32_t>(valid[a]);
    }
    return qxrtSuccess;
  }
  // The handles at the offset in byte 16 and the regions at the offset in byte 12 run in parallel,
  // so one index serves both. Byte 20 holds their number.
  const uint8_t* handles = extend + RdI32(extend + 16);
  for (uint32_t r = 0; r < Rd32(extend + 20); ++r) {
    if (Rd64(handles + 8 * r) != feature) continue;
    int32_t region[8];
    std::memcpy(region, extend + RdI32(extend + 12) + r * sizeof(RoiEntry), sizeof region);
    bool inside = true;
    for (int a = 0; a < 4; ++a) {
      // The sum is taken in 64 bits, so a large start plus a large size cannot wrap into range.
      // Against a valid dimension of 256, a start of 100 with size 156 just fits and a start of
      // 101 does not.
      inside = inside && region[a] >= 0 && region[4 + a] >= 0 &&
               static_cast<int64_t>(region[a]) + region[4 + a] <= static_cast<int64_t>(valid[a]);
    }
    if (!inside) {
      // The output is cleared, so a region that does not fit the feature never reaches the caller.
      std::memset(out, 0, 32);
      return QXRT_TRACED(qxrtErrorForDeveloper);
    }
    std::memcpy(out, region, sizeof region);
    return qxrtSuccess;
  }
  // A feature the stage does not list is no error: success with sizes of 0 says that this stage
  // needs nothing of it.
  std::memset(out, 0, 32);
  return qxrtSuccess;
}

extern "C" int32_t qxrtGetOutputFeatureTotalSize(uint32_t* out, qxrt_model_handle_t model) {
  if (out == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  const qxrt_feature_handle_t* outputs = nullptr;
  int32_t status = qxrtGetOutputFeatureHandles(&outputs, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  uint32_t count = 0;
  status = qxrtGetOutputFeatureNumber(&count, model);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  // Each size is already rounded to 16, so outputs of 100 and 200 bytes add up to 112 + 208 = 320.
  // A model without outputs gives 0, and one failing feature fails the call with `*out` untouched.
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    status = qxrtGetFeatureAlignedTotalByteSize(&size, outputs[i]);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    total += size;
  }
  *out = total;
  return qxrtSuccess;
}

// ---- Helpers ----

extern "C" uint64_t qxrtInternalInstAddressToDevice(const void* address, const uint64_t* handle) {
  // A null handle pointer and an empty slot both give 0, the only sign of failure that this
  // function has.
  if (handle == nullptr) return 0;
  const uint32_t index = HandleSlot(*handle);
  const QxmSlot* slot = index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[index].load() : nullptr;
  // The addition is modulo 2^64, so a delta converted from a negative value still leads to the
  // lower address.
  return slot == nullptr ? 0 : reinterpret_cast<uintptr_t>(address) + static_cast<uint64_t>(slot->tnx_delta);
}

extern "C" uint64_t qxrtInternalParamAddressToDevice(const void* address, const uint64_t* handle) {
  if (handle == nullptr) return 0;
  const uint32_t index = HandleSlot(*handle);
  const QxmSlot* slot = index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[index].load() : nullptr;
  // Same as the helper above, but with the delta for parameters; the two can differ, so they must
  // not be swapped.
  return slot == nullptr ? 0 : reinterpret_cast<uintptr_t>(address) + static_cast<uint64_t>(slot->param_delta);
}

extern "C" int32_t qxrtInternalCheckRange(const void* start, uint64_t size, const void* buffer, uint64_t buffer_size) {
  if (start == nullptr || buffer == nullptr) return QXRT_TRACED(qxrtErrorInvalidAddress);
  const auto s = reinterpret_cast<uintptr_t>(start);
  const auto b = reinterpret_cast<uintptr_t>(buffer);
  // Compares the size with what is left of the buffer instead of adding start and size, a sum that
  // could wrap. In a buffer of 100 bytes, a start at 40 allows a size of 60 but not 61, and a
  // start at 100 allows only 0.
  if (s < b || s - b > buffer_size || size > buffer_size - (s - b)) return QXRT_TRACED(qxrtErrorIllegalQXM);
  return qxrtSuccess;
}

// For callers that already hold a FeatureInfo and no handle. The status is returned without
// another trace, because AlignedTotal has already reported the failure.
int32_t qxdk::qxrtInternalGetFeatureAlignedByteSize(uint32_t* out, const uint8_t* info) {
  if (out == nullptr || info == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  // Must start as success, since AlignedTotal sets it only when it has to compute the size.
  int32_t status = qxrtSuccess;
  const uint32_t size = AlignedTotal(info, &status);
  if (status != qxrtSuccess) return status;
  *out = size;
  return qxrtSuccess;
}
