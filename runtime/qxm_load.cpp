// Loading a packed model into a slot: the checks of its bytes, the device copy, the CPU copy of its
// header and records with rebased offsets and rewritten feature handles, the dynamic function-call
// data, the shared heaps, the per-slot and process-wide device blocks and the model stages; and
// the verification of its checksums and its offload.
#include "runtime/qxm_load.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/byte_reads.h"
#include "runtime/code_cache.h"
#include "runtime/crc32.h"
#include "runtime/current_march.h"
#include "runtime/device_memory.h"
#include "runtime/element_type.h"
#include "runtime/growable_array.h"
#include "runtime/log.h"
#include "runtime/preset_programs.h"
#include "runtime/qxm_records.h"
#include "runtime/status.h"

namespace qxdk {
namespace {

// Copying through memcpy allows any alignment and keeps clear of the aliasing rules; the value is
// stored in the host's byte order.
void Wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Wr64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Being macros, these expand __LINE__ where they are used. The function name is passed by hand,
// and many callers give the name of a finer step than the C++ function they stand in, so a logged
// name need not exist as a function here.
#define LOAD_LOG(level, function, ...) \
  qxrtLogAtLevel((level), 1, GetStdoutDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)
#define LOAD_ERROR(function, ...) \
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)

// The lookup reads the magic as two 64-bit words, 16 bytes in all, so each string must have at
// least that many bytes.
struct MagicEntry {
  const char* magic;
  uint32_t march;
};
// A march without an entry here cannot be loaded: the lookup over this table is the first thing
// done with a model's bytes.
constexpr MagicEntry kMagics[] = {
    {kQxmMagicQ7, QXRT_MARCH_Q7},   {kQxmMagicV31, QXRT_MARCH_V31}, {kQxmMagicV3E, QXRT_MARCH_V3E},
    {kQxmMagicV3S, QXRT_MARCH_V3S}, {kQxmMagicQ7A, QXRT_MARCH_Q7A},
};

// Decides the device allocation flag, the sizes of the per-slot blocks and whether the
// context-switch programs are set up. Any march other than these two counts as second generation,
// so callers test for an unknown march first where it matters.
bool IsFirstGeneration(uint32_t march) { return march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A; }

// The byte size of a model's dynamic region: before runtime 3.7.0 eight bytes per jit word of the
// record, from then on its own size field.
uint32_t DynamicRegionSize(const uint8_t* record) {
  // The version is copied out of the record because the raw bytes cannot be read as a structure in
  // place. A record of runtime 3.6 with 10 at offset 168 gives 80 bytes; one of 3.7 or later gives
  // whatever stands at offset 324.
  qxrt_version_t version;
  std::memcpy(&version, record + 360, sizeof version);
  const qxrt_version_t runtime = qxrtInternalVersionRecord(version);
  qxrt_version_t v370{};
  v370.major = 3;
  v370.minor = 7;
  if (qxrtInternalCompareVersion(runtime, v370) < 0) return 8 * Rd32(record + 168);
  return Rd32(record + 324);
}

// Three mark bytes at offset 357. The mark alone does not make the extension readable: CheckRecord
// also wants the record to be long enough for it, and then its head, size and tail words.
bool HasExtension(const uint8_t* record) { return std::memcmp(record + 357, kModelInfoExtensionMark, 3) == 0; }

// ---- The checks of the bytes ----

// The dimensions, sizes and strides of one feature entry agree with each other, so that whoever
// sizes a buffer by the byte-size queries can fill it through the dimensions: the valid extent
// lies inside the aligned one (H and W each, and the element count: a split output trades C for
// N), the byte size the queries give holds the aligned elements of a DDR feature and fits 32 bits
// once rounded up to 16, and each real stride stays inside those bytes. `extend` is the entry's
// extension, or null. Entries of an element type the table lacks are left to the queries (14).
bool FeatureSizesAgree(const FeatureInfo& f, const uint8_t* extend) {
  using Wide = unsigned __int128;
  const uint32_t* aligned = f.aligned_dims;
  const uint32_t* valid = f.valid_dims;
  // Only dimensions 1 and 2 are compared one by one. For dimensions 0 and 3 just the product
  // counts, so valid 2x8x8x16 inside aligned 1x8x8x32 passes, both having 2048 elements.
  if (valid[1] > aligned[1] || valid[2] > aligned[2]) return false;
  // Two 32-bit factors fit 64 bits and the two halves fit 128, so the product cannot wrap for any
  // dimensions a file may hold.
  const auto elements = [](const uint32_t* d) { return Wide{uint64_t{d[0]} * d[1]} * (uint64_t{d[2]} * d[3]); };
  if (elements(valid) > elements(aligned)) return false;
  uint32_t bits = 0;
  if (qxrtGetElementBitSize(&bits, f.element_type) != qxrtSuccess) return true;
  // The bytes of the aligned elements without and with the run-length factor, below 2^102 and
  // 2^103 before the batch: at most 2^135 would not fit, so each is bounded first.
  constexpr Wide kLarge = Wide{1} << 64;
  // The bytes of one batch, dimension 0 being left out until the cap below has been applied.
  // Aligned 1x224x224x4 with 8 bits gives 224 * 224 * 4 * 8 / 8 = 200704.
  const Wide plane = Wide{uint64_t{aligned[1]} * aligned[2]} * (uint64_t{aligned[3]} * bits) / 8;
  const bool encoded = (f.flags & 0x60) != 0 || (f.flags_2 & 1) != 0;
  const Wide per_batch = plane * (encoded ? 2 : 1) + f.header_size;
  // A batch that reaches the cap is replaced by it before the multiplication, otherwise the
  // product stays below 2^96. The capped value is far above any 32-bit size, so the comparisons
  // below still come out as too large.
  const Wide plain = per_batch >= kLarge ? kLarge : (plane + f.header_size) * aligned[0];
  const Wide by_dims = per_batch >= kLarge ? kLarge : per_batch * aligned[0];
  // The byte size the queries give: the stored size of the source's field, else by the dimensions.
  const uint32_t word = f.input_source == 2   ? f.size_a
                        : f.input_source == 1 ? f.size_c
                        : f.size_c != 0       ? f.size_c
                                              : f.size_a;
  // Zero in the stored word means that the size follows from the dimensions, and all ones means
  // that the feature takes no bytes; any other value is the size itself.
  Wide size = word == 0 ? by_dims : word == 0xFFFFFFFFu ? 0 : word;
  // Rounds up to a multiple of 16: 100 becomes 115 / 16 * 16 = 112, and 112 stays. 0xFFFFFFF0 is
  // the largest such multiple in 32 bits, hence the limit on the next line.
  size = (size + 15) / 16 * 16;
  if (size > 0xFFFFFFF0u) return false;
  // Image inputs are sized by their planes and strides and constants may be stored compressed;
  // the buffer of any other feature holds its aligned elements. A feature stored as occupying no
  // bytes is taken at its word, except a model input, which the programs fill through its
  // dimensions.
  const bool input = (f.flags & kFeatureModelInputFlag) != 0 || f.region_type == 1;
  const bool zero_marker = word == 0xFFFFFFFFu && !input;
  if (f.input_source == 0 && (f.flags & kFeatureConstant) == 0 && !zero_marker && size < plain) return false;
  // Both offsets count from the start of the extension entry. If its head mark is missing or
  // either offset is zero there are no real strides to hold against the size, and the feature
  // passes on what was tested above.
  if (extend == nullptr || Rd32(extend) != kFeatureInfoExtendHeadMagic || RdI32(extend + 12) == 0 ||
      RdI32(extend + 16) == 0) {
    return true;
  }
  const uint8_t* dims = extend + RdI32(extend + 12);
  const uint8_t* strides = extend + RdI32(extend + 16);
  for (uint32_t i = 0; i < Rd32(extend + 8); ++i) {
    const uint32_t dim = Rd32(dims + 4 * i);
    // The last element of a dimension starts at stride * (dim - 1) and needs its own bytes after
    // that. With a stride of 256, a dimension of 224 and 8 bits, 256 * 223 + 1 = 57089 bytes must
    // fit. A dimension of 0 is skipped because dim - 1 would wrap.
    if (dim != 0 && Wide{Rd32(strides + 4 * i)} * (dim - 1) + (bits + 7) / 8 > size) return false;
  }
  return true;
}

// The bounds of one packed model's bytes: every check that the walks below rely on.
class ByteChecker {
 public:
  // `bytes` is where file byte 0 is, or would be for a CPU copy of the records (whose region
  // offsets are rebased to the file's positions).
  // With `model_rules` the records are also held to the rules a loaded model must keep (the
  // features' sizes agree, every accelerator segment has a function call); without them only the
  // walks are made safe, as the verification and the file reader's range checks need.
  ByteChecker(uintptr_t bytes, uint64_t size, bool model_rules = false)
      : bytes_(bytes), size_(size), model_rules_(model_rules) {}

  // Offsets in a record are signed, so an address may lie before byte 0 and is refused first. The
  // length is held against what remains after the start, so no sum can overflow: with 1000 bytes,
  // a start of 900 allows a length of 100 but not 101.
  bool InFile(const uint8_t* start, uint64_t length) const {
    const auto at_address = reinterpret_cast<uintptr_t>(start);
    if (at_address < bytes_) return false;
    const uint64_t at = at_address - bytes_;
    return at <= size_ && length <= size_ - at;
  }
  // A zone of `count` entries of `entry` bytes at `start`, inside [low, low + span).
  static bool InSpan(const uint8_t* start, uint64_t count, uint64_t entry, const uint8_t* low, uint64_t span) {
    // An empty zone passes whatever its offset says, so code that walks a zone must go by the
    // count and not touch the start when it is zero.
    if (count == 0) return true;
    if (start < low) return false;
    const uint64_t at = static_cast<uint64_t>(start - low);
    // The counts come from 32-bit words and the entries are small, so the product fits 64 bits.
    // The position is tested first, which keeps the subtraction from wrapping.
    return at <= span && count * entry <= span - at;
  }
  static bool StringIn(const uint8_t* start, const uint8_t* low, uint64_t span) {
    // The start must lie strictly inside the span, and a terminator must follow before its end;
    // that is what lets readers use the string without a length.
    if (start < low || static_cast<uint64_t>(start - low) >= span) return false;
    return std::memchr(start, 0, span - static_cast<uint64_t>(start - low)) != nullptr;
  }
  // A description lies inside its record: the queries read it from the CPU copy, which holds the
  // records alone. Its first four bytes (where a tag would be) are always there.
  static bool DescriptionIn(const uint8_t* start, const uint8_t* record, uint64_t record_size) {
    static constexpr uint8_t kBinary[4] = {'b', 'I', 'n', 0xE0};
    static constexpr uint8_t kText[4] = {'t', 'X', 't', 0xC0};
    // The four tag bytes are proved present before they are compared.
    if (!InSpan(start, 1, 4, record, record_size)) return false;
    if (std::memcmp(start, kBinary, 4) == 0 || std::memcmp(start, kText, 4) == 0) {
      // A tagged block has a 12-byte head with the payload length at offset 4, and the payload
      // follows it. The head is tested before its length word is read.
      return InSpan(start, 1, 12, record, record_size) && InSpan(start + 12, Rd32(start + 4), 1, record, record_size);
    }
    // Without a tag the description is a plain string and has to end inside the record.
    return StringIn(start, record, record_size);
  }

  // Works from the outside in: the fixed header, the table behind it, then each record, so that
  // each count or offset is read from bytes already known to be there. A file with no models
  // passes.
  bool Check() const {
    // The smallest file is the magic and 104 header bytes, which covers the words at 88 and 96
    // read just below.
    if (size_ < kQxmMagicSize + 104) return false;
    const uint8_t* header = reinterpret_cast<const uint8_t*>(bytes_) + kQxmMagicSize;
    const uint64_t avail = size_ - kQxmMagicSize;
    const uint32_t header_size = Rd32(header + 88);
    const uint32_t count = Rd32(header + 96);
    // Sizes and offsets keep every record and zone aligned for the reads of its words.
    if (header_size < 104 || header_size > avail || header_size % 8 != 0) return false;
    // Each model takes 16 bytes behind the header, 8 for its offset and 8 for its name, as the
    // loader lays them out again in the CPU copy.
    if (uint64_t{count} * 16 > avail - header_size) return false;
    const uint8_t* table = header + header_size;
    // Every model is of the file's march: the runtime and the drivers take it from the record.
    uint32_t march = 0;
    if (model_rules_ && qxrtInternalGetMarchFromMagic(&march, reinterpret_cast<const void*>(bytes_)) != qxrtSuccess) {
      return false;
    }
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < count; ++i) {
      // The low half of the 64-bit entry is the offset from the header, the same narrowing that
      // the loader and the verification use.
      const uint32_t offset = static_cast<uint32_t>(Rd64(table + 8 * i));
      // The fixed 448 bytes are tested first because the record's own size, at offset 136, lies
      // within them.
      if (uint64_t{offset} + 448 > avail) return false;
      const uint32_t record_size = Rd32(header + offset + 136);
      if (record_size < 448 || uint64_t{offset} + record_size > avail || record_size % 8 != 0 || offset % 8 != 0) {
        return false;
      }
      if (!CheckRecord(header + offset, record_size)) return false;
      if (model_rules_ && Rd32(header + offset + 132) != march) return false;
      offsets.push_back(offset);
    }
    // Records must not overlap: the CPU copy holds each one once.
    std::sort(offsets.begin(), offsets.end());
    for (size_t i = 1; i < offsets.size(); ++i) {
      if (offsets[i] == offsets[i - 1]) return false;
      // After sorting, comparing neighbours is enough. A record at 128 with 448 bytes lets the
      // next one start at 576 or later. The sum is taken in 64 bits so that it cannot wrap.
      if (offsets[i - 1] + uint64_t{Rd32(header + offsets[i - 1] + 136)} > offsets[i]) return false;
    }
    return true;
  }

  // `copy`: the record is the loader's copy, whose feature handles are rewritten already (the
  // queries check their indices themselves).
  bool CheckRecord(const uint8_t* record, uint32_t record_size, bool copy = false) const {
    // A marked record must hold the whole ModelRecord before the words from offset 448 on are read
    // further down.
    const bool extended = HasExtension(record);
    if (extended && record_size < sizeof(ModelRecord)) return false;
    // A zone is given by two words of the record, its signed offset and its count. Entries whose
    // size is a multiple of 8 need an offset that is too; the others need a multiple of 4.
    auto zone = [&](uint32_t at_offset, uint32_t at_count, uint64_t entry) {
      return RdI32(record + at_offset) % (entry % 8 == 0 ? 8 : 4) == 0 &&
             InSpan(record + RdI32(record + at_offset), Rd32(record + at_count), entry, record, record_size);
    };
    if (!zone(216, 220, 8) || !zone(224, 228, sizeof(FeatureInfo)) || !zone(232, 236, sizeof(SegmentInfo)) ||
        !zone(240, 244, sizeof(FunccallInfo)) || !zone(272, 276, 8) || !zone(280, 284, 8)) {
      return false;
    }
    // Strings end inside the string zone (or the record when it has none).
    const uint8_t* strings = record + RdI32(record + 256);
    uint64_t string_span = Rd32(record + 260);
    if (string_span == 0 || !InSpan(strings, 1, string_span, record, record_size)) {
      strings = record;
      string_span = record_size;
    }
    // The model's own name, which the loader later puts into the name table as a direct pointer.
    if (!StringIn(record + RdI32(record + 128), strings, string_span)) return false;
    const uint32_t info_count = Rd32(record + 228);
    const uint8_t* infos = record + RdI32(record + 224);
    const uint8_t* handles = record + RdI32(record + 216);
    const uint32_t handle_count = Rd32(record + 220);
    for (uint32_t i = 0; i < handle_count && !copy; ++i) {
      // In the file a handle holds a plain feature index in its low half. Relocation uses it to
      // reach an entry and then overwrites it, which is why a copy skips this loop.
      const int32_t index = static_cast<int32_t>(Rd64(handles + 8 * i));
      if (index < 0 || static_cast<uint32_t>(index) >= info_count) return false;
    }
    // The input and output lists are parts of the handle table.
    for (uint32_t at : {272u, 280u}) {
      // Relocation rewrites the handle table alone. A list lying elsewhere in the record would
      // keep its raw indices, so each non-empty list has to be a stretch of that table.
      if (Rd32(record + at + 4) != 0 &&
          !InSpan(record + RdI32(record + at), Rd32(record + at + 4), 8, handles, uint64_t{handle_count} * 8)) {
        return false;
      }
    }
    for (uint32_t i = 0; i < info_count; ++i) {
      const uint8_t* info = infos + i * sizeof(FeatureInfo);
      // The second word of an entry names a feature entry, often used as an index in its turn: it
      // ends up in the rewritten handle, and the input check below follows it.
      if (Rd32(info + 4) >= info_count) return false;
      if (!StringIn(info + RdI32(info), strings, string_span)) return false;
      if (RdI32(info + 96) != 0 && !DescriptionIn(info + RdI32(info + 96), record, record_size)) return false;
      // The quantisation values the queries point at: one per N or per C, scales of four bytes.
      FeatureInfo f;
      std::memcpy(&f, info, sizeof f);
      if (f.values_offset % 4 != 0) return false;
      // Flag 0x08 selects one value per N, otherwise there is one per C; flag 0x10 makes a value
      // four bytes instead of one. Valid dimensions 1x8x8x32 with 0x10 alone therefore need 32 * 4
      // = 128 bytes. Element type 5 is exempt.
      const uint64_t values = (f.flags & 0x08) != 0 ? f.valid_dims[0] : f.valid_dims[3];
      if (f.element_type != 5 &&
          !InSpan(info + f.values_offset, values, (f.flags & 0x10) != 0 ? 4 : 1, record, record_size)) {
        return false;
      }
    }
    if (RdI32(record + 344) != 0 && !DescriptionIn(record + RdI32(record + 344), record, record_size)) return false;
    // Regions of the file.
    const struct {
      uint32_t offset;
      uint64_t size;
    } regions[] = {{164, Rd32(record + 172)},
                   {188, Rd32(record + 192)},
                   {200, Rd32(record + 204)},
                   {180, DynamicRegionSize(record)}};
    for (const auto& region : regions) {
      // These regions lie outside the record but inside the file, so they are held against the
      // file's range. A region of size 0 is absent, and its offset is not looked at.
      if (region.size != 0 && !InFile(record + RdI32(record + region.offset), region.size)) return false;
    }
    // Segments and their function calls.
    const uint8_t* segments = record + RdI32(record + 232);
    const uint32_t segment_count = Rd32(record + 236);
    const uint8_t* segment_extends = nullptr;
    const uint8_t* feature_extends_at = nullptr;
    // The extension block starts at 448 and is 1024 bytes long, so its tail mark is its last word
    // at 448 + 1020 = 1468. Unless both marks and the size agree, the record is treated as having
    // no extension tables.
    if (extended && Rd32(record + 448) == kModelInfoExtendHeadMagic &&
        Rd32(record + 1468) == kModelInfoExtendTailMagic && Rd32(record + 452) == 1024) {
      segment_extends = record + 448 + RdI32(record + 456);
      // The table has no count of its own: it must hold one entry for each segment, and the
      // feature table below one for each feature.
      if (!InSpan(segment_extends, segment_count, sizeof(SegmentInfoExtend), record, record_size)) return false;
      const int32_t feature_extends = RdI32(record + 448 + 28);
      if (RdI32(record + 456) % 4 != 0 || feature_extends % 4 != 0) return false;
      // The feature table is optional, zero meaning that there is none. Its offset counts from the
      // extension block at 448, not from the record.
      if (feature_extends != 0) {
        const uint8_t* extends = record + 448 + feature_extends;
        if (!InSpan(extends, info_count, sizeof(FeatureInfoExtend), record, record_size)) return false;
        for (uint32_t i = 0; i < info_count; ++i) {
          const uint8_t* e = extends + i * sizeof(FeatureInfoExtend);
          // Dimensions and strides are two arrays of the same length, each with an offset from its
          // own entry and zero for absent. This has to come before FeatureSizesAgree, which walks
          // both arrays without testing their range.
          const uint32_t dims = Rd32(e + 8);
          if (RdI32(e + 12) % 4 != 0 || RdI32(e + 16) % 4 != 0) return false;
          if ((RdI32(e + 12) != 0 && !InSpan(e + RdI32(e + 12), dims, 4, record, record_size)) ||
              (RdI32(e + 16) != 0 && !InSpan(e + RdI32(e + 16), dims, 4, record, record_size))) {
            return false;
          }
        }
        // Set once the whole table has passed, so that a null here means no extension for the loop
        // below.
        feature_extends_at = extends;
      }
    }
    for (uint32_t i = 0; i < info_count && model_rules_; ++i) {
      FeatureInfo f;
      std::memcpy(&f, infos + i * sizeof(FeatureInfo), sizeof f);
      const uint8_t* extend =
          feature_extends_at != nullptr ? feature_extends_at + i * sizeof(FeatureInfoExtend) : nullptr;
      if (!FeatureSizesAgree(f, extend)) return false;
    }
    // A model input comes from DDR (0), the resizer (1) or the pyramid (2): the programs that
    // prepare a run's inputs know no other source. The queries reach the entry that the listed
    // entry's own index names.
    const uint8_t* input_list = record + RdI32(record + 272);
    for (uint32_t i = 0; i < Rd32(record + 276) && model_rules_ && !copy; ++i) {
      // The list is part of the handle table and both start on multiples of 8, so each listed
      // index was tested above. In a copy the entries are handles already, and for that reason it
      // is left out.
      const uint8_t* listed = infos + static_cast<uint32_t>(Rd64(input_list + 8 * i)) * sizeof(FeatureInfo);
      const uint8_t* queried = infos + Rd32(listed + 4) * sizeof(FeatureInfo);
      if (Rd32(listed + 60) > 2 || Rd32(queried + 60) > 2) return false;
    }
    for (uint32_t s = 0; s < segment_count; ++s) {
      const uint8_t* segment = segments + s * sizeof(SegmentInfo);
      // The segment's offset back to its record must lead to exactly this record, so that code
      // given a segment alone arrives at the right model.
      if (segment + RdI32(segment + 4) != record) return false;
      if (RdI32(segment + 40) % 8 != 0 || RdI32(segment + 44) % 8 != 0 || RdI32(segment + 56) % 4 != 0) return false;
      if (!InSpan(segment + RdI32(segment + 40), Rd32(segment + 48), 8, record, record_size) ||
          !InSpan(segment + RdI32(segment + 44), Rd32(segment + 52), 8, record, record_size)) {
        return false;
      }
      const uint8_t* calls = segment + RdI32(segment + 56);
      const uint32_t call_count = Rd32(segment + 60);
      // The bounds of the whole call array are proved before any byte of a call is read in the
      // loop below.
      if (!InSpan(calls, call_count, sizeof(FunccallInfo), record, record_size)) return false;
      // An accelerator segment gives the run its records: one without function calls would leave
      // a run instance nothing to submit and no way past the segment.
      if (model_rules_ && Rd32(segment + 8) == 0 && call_count == 0) return false;
      for (uint32_t c = 0; c < call_count; ++c) {
        const uint8_t* call = calls + c * sizeof(FunccallInfo);
        // A non-zero byte 1204 marks a dynamic call. Its instruction bytes and its 8-byte words
        // are copied from the file during the load, so both must lie in the file; 3 words need 24
        // bytes.
        if (call[1204] != 0 && (!InFile(call + RdI32(call), Rd32(call + 8)) ||
                                !InFile(call + RdI32(call + 12), uint64_t{8} * Rd32(call + 4)))) {
          return false;
        }
        // A static call's instructions are whole words of the instruction region, which the
        // simulators and the device fetch from.
        const uint8_t* region = record + RdI32(record + 164);
        // The call's range has to lie within the instruction region as a whole, not just in the
        // file, and start a multiple of 8 from the region's beginning. A call with no instruction
        // bytes is let through.
        if (model_rules_ && call[1204] == 0 && Rd32(call + 8) != 0 &&
            (!InSpan(call + RdI32(call), 1, Rd32(call + 8), region, Rd32(record + 172)) ||
             (call + RdI32(call) - region) % 8 != 0)) {
          return false;
        }
      }
      if (segment_extends != nullptr) {
        const uint8_t* e = segment_extends + s * sizeof(SegmentInfoExtend);
        const uint32_t rois = Rd32(e + 20);
        // The entries lie 260 bytes apart: what must be aligned is where the offsets lead inside
        // the record, not the offsets themselves; a segment without regions points nowhere.
        const int64_t at = e - record;
        if (rois != 0 && ((at + RdI32(e + 12)) % 4 != 0 || (at + RdI32(e + 16)) % 8 != 0)) return false;
        // Both region arrays are reached from the extension entry and have one element per region:
        // a RoiEntry in the first and 8 bytes in the second.
        if (!InSpan(e + RdI32(e + 12), rois, sizeof(RoiEntry), record, record_size) ||
            !InSpan(e + RdI32(e + 16), rois, 8, record, record_size)) {
          return false;
        }
      }
    }
    return true;
  }

  // Kept as an integer because for the CPU copy this address lies before the allocated block: no
  // pointer to it is formed, only differences from it are taken.
  uintptr_t bytes_;
  uint64_t size_;
  bool model_rules_;
};

// ---- Process-wide state ----

std::mutex g_blocks_mutex;  // the process-wide device blocks of the loads
// Guarded by g_blocks_mutex. A zero address means that a block is not made yet, which is how each
// load finds out what is left to do. The blocks stay after the load that made them, even if it
// fails later; the test buffers go with the next offload.
QxrtLoadBlocks g_blocks;

// MakeFixedBlocks picks one of these three arrays by march and takes its byte count with sizeof,
// so the array's length is the one place that sets how much goes to the device: 64 bytes for the
// first two and 144 for the third.
constexpr uint64_t kFixedWordsQ7[] = {0x0400000000000400,
                                      0x8000000000000000,
                                      0x2200000000000000,
                                      0x0400000000000408,
                                      0x8800000000000000,
                                      0x2080000000000000,
                                      0x0,
                                      0x2400000000000000};
constexpr uint64_t kFixedWordsQ7A[] = {0x0400000000000200,
                                       0x8000000000000000,
                                       0x2200000000000000,
                                       0x0400000000000204,
                                       0x8800000000000000,
                                       0x2080000000000000,
                                       0x0,
                                       0x2400000000000000};
constexpr uint64_t kFixedWordsV31[] = {0xf005,
                                       0x4000800000000015,
                                       0x1800000000000105,
                                       0x10001115,
                                       0x100000000125,
                                       0x8000002135,
                                       0x955,
                                       0x20800,
                                       0xf006,
                                       0x4000800000000056,
                                       0x1800000000000106,
                                       0x100030001116,
                                       0x100000000126,
                                       0x8000002136,
                                       0x1956,
                                       0x40800,
                                       0x0,
                                       0xf};
// The test instruction streams of TEST_Q8E: each N words long, no-operation words and the return
// word last.
constexpr uint32_t kTestStreamWords[6] = {602, 62, 8, 8, 8, 8};
constexpr uint64_t kTestNoOperationWord = 0x0;
constexpr uint64_t kTestReturnWord = 0xf;

// At least one byte is asked for, so a null result means failure and not an empty request. A file
// without models relies on this, its pair list and its stage list having no entries.
void* CpuAlloc(size_t size) { return g_qxrt_memory_hook.malloc_hook(size != 0 ? size : 1); }
void* CpuCalloc(size_t count, size_t size) { return g_qxrt_memory_hook.calloc_hook(count != 0 ? count : 1, size); }
// The hook is not called for null, so cleanup can pass fields that were never filled.
void CpuFree(void* block) {
  if (block != nullptr) g_qxrt_memory_hook.free_hook(block);
}

// An index past the table and an empty slot both give null. The callers here hold the table mutex,
// since the pointer is good only while no offload can detach and free the slot.
QxmSlot* SlotAt(uint32_t index) { return index < kQxrtQxmSlotCount ? g_qxrt_qxm_slots[index].load() : nullptr; }

// Allocates a device block, fills it with `fill` (or the words) through its CPU view and copies it
// to the device. 0, or the failing status with the block freed.
int32_t MakeDeviceBlock(uint64_t* out, uint32_t size, int fill, const uint64_t* words) {
  uint64_t block = 0;
  int32_t status = qxrtInternalDeviceMalloc(&block, size, 0, 0);
  if (status != qxrtSuccess) return status;
  // A success without an address counts as a failed allocation, because zero means "not made" to
  // those who keep the result.
  if (block == 0) return qxrtErrorMemoryAllocationFail;
  void* view = nullptr;
  status = qxrtInternalMapTnxMemoryToCpu(&view, size, 0, 2, block);
  // The status alone is not enough: a mapping that succeeds with a null view is turned into an
  // error, and the block is given back either way.
  if (status != qxrtSuccess || view == nullptr) {
    qxrtInternalDeviceFree(block);
    return status != qxrtSuccess ? status : qxrtErrorMemoryOverflow;
  }
  // The words win over the fill value. A negative fill without words would leave the block's
  // contents as allocated.
  if (words != nullptr) {
    std::memcpy(view, words, size);
  } else if (fill >= 0) {
    std::memset(view, fill, size);
  }
  // Writing through the view does not by itself finish the job; the copy is what the device is
  // meant to see. The output is written after it succeeds, so on failure the caller's zero stays
  // and a later load tries again.
  status = qxrtInternalCopyToDevice(block, view, size);
  if (status != qxrtSuccess) {
    qxrtInternalDeviceFree(block);
    return status;
  }
  *out = block;
  return qxrtSuccess;
}

// The match is exact: "1" and "true" switch on, while "TRUE", "yes" or "1 " leave the setting off.
bool EnvIsOn(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

// Step 18: the TEST_Q8E buffers; failures leave a trace but never fail the load.
void MakeTestBuffers() {
  const char* variable = getenv("TEST_Q8E");
  // Unlike EnvIsOn this looks at the first character alone, so "1" and "10" both switch the
  // buffers on.
  const bool on = variable != nullptr && variable[0] == '1';
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  // The setting follows the environment at each load. Buffers made by an earlier load are left
  // alone when it is off and kept when it is on.
  g_blocks.test_setting = on ? 600000000u : 0u;
  if (!on) return;
  for (int i = 0; i < 6; ++i) {
    if (g_blocks.test_buffers[i] != 0) continue;
    // The block is all no-operation words but for the last: 62 words are 61 of them and the return
    // word, 496 bytes together.
    std::vector<uint64_t> words(kTestStreamWords[i], kTestNoOperationWord);
    words.back() = kTestReturnWord;
    uint64_t block = 0;
    const int32_t status = MakeDeviceBlock(&block, 8 * kTestStreamWords[i], -1, words.data());
    // The first failure ends the loop. Buffers made before it stay recorded, and the next load
    // goes on with those still missing.
    if (status != qxrtSuccess) {
      QXRT_REPORT_ERROR_TRACE(status);
      return;
    }
    g_blocks.test_buffers[i] = block;
  }
}

// Step 21: the fixed program and the two 32 KiB buffers.
int32_t MakeFixedBlocks(uint32_t march) {
  // Held across the allocations, so that two loads at the same time cannot both find a block
  // missing and make it twice.
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  // The program is made once, with the march of the load that gets here first; later loads find
  // the address set and skip the choice.
  if (g_blocks.fixed_program == 0) {
    const uint64_t* words = nullptr;
    uint32_t bytes = 0;
    if (march == QXRT_MARCH_Q7) {
      words = kFixedWordsQ7;
      bytes = sizeof kFixedWordsQ7;
    } else if (march == QXRT_MARCH_Q7A) {
      words = kFixedWordsQ7A;
      bytes = sizeof kFixedWordsQ7A;
    } else if (march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S) {
      words = kFixedWordsV31;
      bytes = sizeof kFixedWordsV31;
    } else {
      QXRT_REPORT_ERROR(qxrtErrorFunctionNotImplemented);
      return qxrtErrorFunctionNotImplemented;
    }
    const int32_t status = MakeDeviceBlock(&g_blocks.fixed_program, bytes, -1, words);
    if (status != qxrtSuccess) return status;
    // Recorded after the block exists, so the byte count is never set for a program that could not
    // be made.
    g_blocks.fixed_program_bytes = bytes;
  }
  if (g_blocks.uninitialised_buffer == 0) {
    // 32 KiB whose contents are left as the allocation gave them, unlike the buffer below, which
    // is filled with 0xFF.
    const int32_t status = qxrtInternalDeviceMalloc(&g_blocks.uninitialised_buffer, 0x8000, 0, 0);
    if (status != qxrtSuccess) return status;
  }
  if (g_blocks.ff_buffer == 0) {
    const int32_t status = MakeDeviceBlock(&g_blocks.ff_buffer, 0x8000, 0xFF, nullptr);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

// Step 22: the V31 warm-up test pattern.
int32_t MakeWarmBlock(uint32_t march) {
  if (march != QXRT_MARCH_V31) return qxrtSuccess;
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  // Once the block exists the environment is no longer consulted, so changed variables take effect
  // only after the blocks have been freed.
  if (g_blocks.warm_block != 0 || !EnvIsOn("QXRT_V31_WARM_KEEP_EN")) return qxrtSuccess;
  const uint32_t tile = EnvIsOn("QXRT_V31_WARM_PP_TILE_EN") ? 1 : 0;
  // The first word gathers the settings and the last one is 0xF. The tile switch changes the first
  // word's base value.
  uint64_t words[4] = {tile ? 0x300000189ull : 0x200000189ull, 0, 0, 0xF};
  uint32_t stage_cycles = 0;
  uint32_t add_cycles = 0;
  if (const char* value = getenv("QXRT_V31_WARM_STAGE_CYCLES")) {
    stage_cycles = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    // The shift is done in 32 bits, so just the low 8 bits of the number survive, in bits 24 to
    // 31: 5 gives 0x05000000, and 300 (0x12C) gives 0x2C000000. Text that is no number counts as
    // 0.
    words[0] |= static_cast<uint32_t>(stage_cycles << 24);
  }
  if (const char* value = getenv("QXRT_V31_WARM_ADD_CYCLES")) {
    add_cycles = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    // The mask keeps the low 8 bits in bits 16 to 23. With 3 here, 5 stage cycles and no tile, the
    // first word becomes 0x205030189.
    words[0] |= (uint64_t{add_cycles} << 16) & 0xFF0000;
  }
  LOAD_LOG(1, "qxrtInternalLockedInitV31GenConvTestPatternsInsts",
           "Generating V31 Conv Test Pattern insts, with warm_pp_tile_en=%u, warm_stage_cycles=%u,warm_add_cycles=%u\n",
           tile, stage_cycles, add_cycles);
  const int32_t status = MakeDeviceBlock(&g_blocks.warm_block, sizeof words, -1, words);
  if (status != qxrtSuccess) return status;
  // The block holds the four words of the array above; the count goes with the address and is set
  // after it.
  g_blocks.warm_word_count = 4;
  return qxrtSuccess;
}

// What step 16 changed in the heap table, so that a failed load can put it back.
struct HeapChange {
  // Stays -1 when a live heap was large enough or none was needed, and UndoHeap then has nothing
  // to do.
  int64_t created = -1;  // index of the heap made, or -1
  // Tells whether the entry was the table's last, in which case undoing may also shorten the
  // table.
  bool appended = false;
  // Indices of the heaps this load marked, so that undoing revives these and not heaps that an
  // earlier load gave up.
  std::vector<uint32_t> abandoned;
};

// Step 16: a heap of at least `needed` bytes; a larger need abandons the live heap.
int32_t ProvideHeap(uint32_t needed, HeapChange* change) {
  // A need of zero adds no entry; size 0 is what marks an entry as free.
  if (needed == 0) return qxrtSuccess;
  // The write lock is held until the new heap is in place and the others are marked, so other
  // loads see the table either before or after the whole change.
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  QxrtGrowableArray& table = g_qxrt_heap_records.records;
  auto* heaps = static_cast<HeapRecord*>(table.data);
  for (uint32_t i = 0; i < table.count; ++i) {
    // With a live heap of 4096 bytes, a need of 1024 reuses it, and a need of 8192 makes a new
    // heap and marks the old one as abandoned.
    if (heaps[i].size >= needed && !heaps[i].abandoned) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      return qxrtSuccess;
    }
  }
  uint32_t index = table.count;
  for (uint32_t i = 0; i < table.count; ++i) {
    // A cleared entry is taken before the table grows. Entries are not moved, because references
    // to heaps are counted by index.
    if (heaps[i].size == 0) {
      index = i;
      break;
    }
  }
  if (index == table.count) {
    const HeapRecord empty{};
    if (qxrtInternalArrayAppend(&table, &empty) != qxrtSuccess) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
      return qxrtErrorMemoryAllocationFail;
    }
    // Read again because appending may move the array; the pointer taken above must not be used
    // after it.
    heaps = static_cast<HeapRecord*>(table.data);
  }
  const int32_t flag = g_qxrt_heap_cacheable ? 1 : 0;
  uint64_t core0 = 0;
  uint64_t core1 = 0;
  int32_t status = qxrtInternalDeviceMalloc(&core0, needed, flag, 0);
  if (status == qxrtSuccess) {
    status = qxrtInternalDeviceMalloc(&core1, needed, flag, 0);
    // The two buffers, one per core, exist together or not at all.
    if (status != qxrtSuccess) qxrtInternalDeviceFree(core0);
  }
  if (status != qxrtSuccess) {
    // A new entry that got no buffers goes again, so the table is as before.
    if (index == table.count - 1 && heaps[index].size == 0) --table.count;
    pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
    return status;
  }
  LOAD_LOG(1, "qxrtInternalMallocHeap", "alloc heap size %u, addr =  %#lx/%#lx.\n", needed,
           static_cast<unsigned long>(core0), static_cast<unsigned long>(core1));
  // This fills in the size, which turns the entry from free to live; its last two fields start at
  // zero.
  heaps[index] = HeapRecord{core0, core1, needed, 0, 0};
  change->created = index;
  change->appended = index == table.count - 1;
  // The other live heaps are marked, not freed, since run instances may still count on them. After
  // this loop the new heap is the only live one.
  for (uint32_t i = 0; i < table.count; ++i) {
    if (i != index && heaps[i].size != 0 && !heaps[i].abandoned) {
      heaps[i].abandoned = 1;
      change->abandoned.push_back(i);
      LOAD_LOG(1, "qxrtInternalCreateHeap", "set heap %#lx/%#lx to abandon in future.\n",
               static_cast<unsigned long>(heaps[i].core0), static_cast<unsigned long>(heaps[i].core1));
    }
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return qxrtSuccess;
}

// Undoes step 16 after a failed load: the heap it made goes (nobody can reference it yet) and the
// heaps it abandoned are live again. Abandoned heaps are freed only after a successful load.
void UndoHeap(const HeapChange& change) {
  if (change.created < 0) return;
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  QxrtGrowableArray& table = g_qxrt_heap_records.records;
  auto* heaps = static_cast<HeapRecord*>(table.data);
  HeapRecord& made = heaps[change.created];
  // If something has taken a reference meanwhile, the heap stays and so do the marks on the older
  // ones.
  if (made.ref_count == 0) {
    qxrtInternalDeviceFree(made.core0);
    qxrtInternalDeviceFree(made.core1);
    made = HeapRecord{};
    // The table is shortened only if the entry is still its last; a concurrent load may have
    // appended another behind it.
    if (change.appended && static_cast<uint32_t>(change.created) == table.count - 1) --table.count;
    for (uint32_t i : change.abandoned) {
      // A heap marked by this load may have been freed by another load's clean-up in the meantime.
      // Its size is then 0, and clearing the mark on it must not make it look usable.
      if (i < table.count && heaps[i].size != 0) heaps[i].abandoned = 0;
    }
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
}

// Makes every registered region of a slot writable again; the first failure is returned.
int32_t UnprotectRegions(QxmSlot* slot) {
  // Goes by the present value of the switch, not by whether a region was protected when it was
  // registered.
  if (!g_qxrt_memory_protect) return qxrtSuccess;
  const auto* records = static_cast<const QxmMemoryRecord*>(slot->memory_records.data);
  for (uint32_t i = 0; i < slot->memory_records.count; ++i) {
    // A record with no address was entered in the list without any protection being changed, so
    // there is nothing to undo.
    if (records[i].address == 0) continue;
    const int32_t status = CpuMemoryProtect(reinterpret_cast<void*>(static_cast<uintptr_t>(records[i].address)),
                                            records[i].size, PROT_READ | PROT_WRITE);
    // Stops at the first failure, so regions before it are writable again and those after it are
    // not touched.
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

// The list is allocated zeroed, so entries whose stages were never computed hold null and CpuFree
// skips them. A null list is accepted for loads that failed before making one.
void FreeStages(ModelStageRecord* stages, uint32_t count) {
  if (stages == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) CpuFree(stages[i].segment_stages);
  CpuFree(stages);
}

// What one load has taken, freed exactly once when it fails.
struct LoadState {
  // Null once the list has been released, which keeps Fail from freeing it twice.
  uint32_t* pairs = nullptr;  // (offset, size) per model
  int32_t slot_index = -1;
  QxmSlot* slot = nullptr;
  // Set only when the load allocates the device memory itself. Preset addresses and a caller's
  // file buffer never get in here, so a failed load leaves them to the caller.
  uint64_t device_copy = 0;  // allocated in step 9
  // Non-zero only while the copy to the device is under way.
  uint64_t staging = 0;
  uint8_t* desc = nullptr;
  DynamicFuncallEntry* dyn_table = nullptr;
  uint8_t* dyn_insts = nullptr;
  uint8_t* dyn_words = nullptr;
  // Also the number of stage entries that Fail walks, so it must be set before any stages are
  // made.
  uint32_t model_count = 0;
  HeapChange heap;

  // Regions are made writable before their memory goes back to an allocator, which may write into
  // it. The slot is taken out of the table before it is freed, so that a lookup under the mutex
  // cannot return a dead record. The status is passed through, so that callers can return the call
  // itself.
  int32_t Fail(int32_t status) {
    UndoHeap(heap);
    CpuFree(pairs);
    pairs = nullptr;
    if (staging != 0) qxrtInternalCachedFree(staging);
    if (slot != nullptr) {
      UnprotectRegions(slot);
      pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
      g_qxrt_qxm_slots[slot_index].store(nullptr);
      pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
      qxrtInternalArrayRelease(&slot->memory_records);
      qxrtInternalDeviceFree(slot->zero_block);
      qxrtInternalDeviceFree(slot->fill_block);
      FreeStages(slot->model_stages, model_count);
      CpuFree(slot);
    }
    if (device_copy != 0) qxrtInternalDeviceFree(device_copy);
    CpuFree(desc);
    CpuFree(dyn_table);
    CpuFree(dyn_insts);
    CpuFree(dyn_words);
    return status;
  }
};

int32_t ClaimSlot(LoadState* state) {
  // The search and the store form one locked section, otherwise two loads could settle on the same
  // free index.
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  uint32_t index = 0;
  while (index < kQxrtQxmSlotCount && g_qxrt_qxm_slots[index].load() != nullptr) ++index;
  if (index == kQxrtQxmSlotCount) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    LOAD_ERROR("qxrtInternalGetIdleQXMIndex", "Qxm slot is full. Offload some QXMs before loading more\n");
    QXRT_REPORT_ERROR(qxrtErrorQXMSlotIsFull);
    return qxrtErrorQXMSlotIsFull;
  }
  // The zeroed record has no CPU copy and no stages, and offloading refuses a slot in that state;
  // this protects a load in progress.
  auto* slot = static_cast<QxmSlot*>(CpuCalloc(1, sizeof(QxmSlot)));
  if (slot == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  // Has to be set before the first Register call, which needs the list's element size to match its
  // record type.
  slot->memory_records.element_size = sizeof(QxmMemoryRecord);
  g_qxrt_qxm_slots[index].store(slot, std::memory_order_seq_cst);
  // The highest index claimed so far. It is not lowered when a slot is emptied, so slots below it
  // may be free.
  if (index > g_qxrt_qxm_slot_high) g_qxrt_qxm_slot_high = index;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  // Handed over after the slot is in the table; from then on Fail is what removes and frees it.
  state->slot = slot;
  state->slot_index = static_cast<int32_t>(index);
  return qxrtSuccess;
}

// The callers use kind 0 for CPU memory the load made, 1 for its device copy and 2 for a file
// buffer used in place.
int32_t Register(uint32_t slot, uint64_t address, uint32_t kind, uint32_t size) {
  const QxmMemoryRecord record{address, kind, size, 0};
  return qxrtInternalAddQxmProtectedRegion(slot, &record);
}

// Steps 12 and 13: the dynamic function calls of every model into two shared buffers.
int32_t ExtractDynamicCalls(LoadState* state, const uint8_t* header) {
  // Reads the file's bytes rather than the CPU copy, whose records are not there yet at this step;
  // the offsets still count from the original records.
  const uint8_t* table = header + Rd32(header + 88);
  uint32_t count = 0;
  uint64_t inst_bytes = 0;
  uint64_t word_bytes = 0;
  // Both passes go through this one walk, so the second visits the same calls in the same order as
  // the first and fills exactly the sizes that were added up.
  auto for_each_dynamic = [&](auto&& visit) {
    for (uint32_t m = 0; m < state->model_count; ++m) {
      const uint8_t* record = header + static_cast<uint32_t>(Rd64(table + 8 * m));
      const uint8_t* segments = record + RdI32(record + 232);
      for (uint32_t s = 0; s < Rd32(record + 236); ++s) {
        const uint8_t* segment = segments + s * sizeof(SegmentInfo);
        const uint8_t* calls = segment + RdI32(segment + 56);
        for (uint32_t c = 0; c < Rd32(segment + 60); ++c) {
          const uint8_t* call = calls + c * sizeof(FunccallInfo);
          if (call[1204] != 0) visit(m, s, c, call);
        }
      }
    }
  };
  for_each_dynamic([&](uint32_t, uint32_t, uint32_t, const uint8_t* call) {
    ++count;
    inst_bytes += Rd32(call + 8);
    word_bytes += uint64_t{8} * Rd32(call + 4);
  });
  // The slot's table stays null and its count 0, which offloading takes as nothing to free.
  if (count == 0) return qxrtSuccess;
  // The totals are summed in 64 bits so that this test sees their true value. Dynamic calls that
  // together have no instructions or no words are refused as well.
  if (inst_bytes == 0 || word_bytes == 0 || inst_bytes > 0xffffffffu || word_bytes > 0xffffffffu) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // All three results go into the state before any is tested, so that Fail releases the ones
  // obtained when another is missing.
  state->dyn_table = static_cast<DynamicFuncallEntry*>(CpuAlloc(count * sizeof(DynamicFuncallEntry)));
  state->dyn_insts = static_cast<uint8_t*>(CpuAlloc(inst_bytes));
  state->dyn_words = static_cast<uint8_t*>(CpuAlloc(word_bytes));
  if (state->dyn_table == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  if (state->dyn_insts == nullptr || state->dyn_words == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrExtractCCSMalloc",
           "dynamic fc num = %u, local dynamic fc: %p, static inst: %p\n", count, static_cast<void*>(state->dyn_table),
           static_cast<void*>(state->dyn_insts));
  // Calls are packed back to back. With instruction sizes 64 and 32 and word counts 4 and 2, the
  // second entry points 64 bytes into one buffer and 32 into the other.
  uint8_t* inst_cursor = state->dyn_insts;
  uint8_t* word_cursor = state->dyn_words;
  uint32_t next = 0;
  for_each_dynamic([&](uint32_t m, uint32_t s, uint32_t c, const uint8_t* call) {
    LOAD_LOG(2, "qxrtInternalCollectOneSegmentDynamicFcInfo",
             "Loading jit auxiliary data for model %u, seg %u, fc %u\n", m, s, c);
    LOAD_LOG(2, "qxrtInternalCollectOneSegmentDynamicFcInfo", "qxm dynamic inst addr: %p, byte size = %u\n",
             static_cast<const void*>(call + RdI32(call)), Rd32(call + 8));
    std::memcpy(inst_cursor, call + RdI32(call), Rd32(call + 8));
    std::memcpy(word_cursor, call + RdI32(call + 12), uint64_t{8} * Rd32(call + 4));
    // The entry holds pointers into the shared buffers, not blocks of its own. Offloading depends
    // on entry 0 pointing at the start of both.
    state->dyn_table[next++] = DynamicFuncallEntry{m, s, c, inst_cursor, word_cursor};
    inst_cursor += Rd32(call + 8);
    word_cursor += uint64_t{8} * Rd32(call + 4);
  });
  // Just the table is registered, and it is complete by now: with protection on it can no longer
  // be written after this.
  const int32_t status =
      Register(static_cast<uint32_t>(state->slot_index), reinterpret_cast<uintptr_t>(state->dyn_table), 0,
               static_cast<uint32_t>(count * sizeof(DynamicFuncallEntry)));
  if (status != qxrtSuccess) return status;
  // Given to the slot last; until then, and on any later failure, the state still frees the three
  // blocks.
  state->slot->dyn_fc_table = state->dyn_table;
  state->slot->dyn_fc_count = count;
  return qxrtSuccess;
}

// Step 14: one record copied into the CPU copy and rebased by D = O - P.
void RelocateRecord(uint8_t* copy, uint32_t delta, uint32_t slot, uint32_t model) {
  // These four offsets lead out of the record into the file, so they have to make up for the move.
  // A record from offset 4096 placed at 640 has a delta of 3456: an offset of 8192 becomes 11648,
  // and 640 + 11648 = 4096 + 8192. Offsets that stay within the record need no change, as it moves
  // in one piece. A negative delta works through unsigned wrapping.
  for (uint32_t at : {164u, 188u, 200u, 180u}) Wr32(copy + at, Rd32(copy + at) + delta);
  uint8_t* calls = copy + RdI32(copy + 240);
  for (uint32_t c = 0; c < Rd32(copy + 244); ++c) {
    uint8_t* call = calls + c * sizeof(FunccallInfo);
    // Each function call has three such offsets of its own, counted from the call, and the same
    // delta holds because a call moves with its record.
    for (uint32_t at : {0u, 16u, 12u}) Wr32(call + at, Rd32(call + at) + delta);
  }
  uint8_t* segments = copy + RdI32(copy + 232);
  for (uint32_t s = 0; s < Rd32(copy + 236); ++s) {
    uint8_t* segment = segments + s * sizeof(SegmentInfo);
    for (uint32_t at : {16u, 32u, 28u}) Wr32(segment + at, Rd32(segment + at) + delta);
  }
  const uint8_t* infos = copy + RdI32(copy + 224);
  uint8_t* handles = copy + RdI32(copy + 216);
  for (uint32_t i = 0; i < Rd32(copy + 220); ++i) {
    // Must read the raw index before the entry is overwritten below; running this twice over one
    // copy would treat a handle as an index.
    const int32_t index = static_cast<int32_t>(Rd64(handles + 8 * i));
    const uint32_t feature = Rd32(infos + index * sizeof(FeatureInfo) + 4) & 0x3fffff;
    // Bit 63 marks a valid handle, the slot starts at bit 48, the model at bit 22, and the feature
    // takes the low 22 bits. Slot 2, model 1 and feature 5 give 0x8002000000400005.
    Wr64(handles + 8 * i, (uint64_t{1} << 63) | (uint64_t{slot} << 48) | (uint64_t{model} << 22) | feature);
  }
}

// Step 24: the stages and per-core latency of every model.
int32_t ComputeStages(LoadState* state) {
  const uint32_t slot_index = static_cast<uint32_t>(state->slot_index);
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = SlotAt(slot_index);
  // The slot must be there and must not have stages yet, since storing a second list would lose
  // the first.
  if (slot == nullptr || slot->model_stages != nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    const int32_t status = slot == nullptr ? qxrtErrorIllegalQXMHandle : qxrtErrorForDeveloper;
    QXRT_REPORT_ERROR(status);
    return status;
  }
  auto* stages = static_cast<ModelStageRecord*>(CpuCalloc(state->model_count, sizeof(ModelStageRecord)));
  if (stages == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return qxrtErrorMemoryAllocationFail;
  }
  // Stored in the slot before it is filled, so that a failure in the loop below is cleaned up
  // through the slot by Fail.
  slot->model_stages = stages;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  for (uint32_t j = 0; j < state->model_count; ++j) {
    const uint8_t* record = nullptr;
    // Goes through the slot's CPU copy by handle, so the copy must be complete and stored in the
    // slot before this runs.
    int32_t status = qxrtInternalGetModelInfoFromHandle(&record, MakeModelHandle(slot_index, j));
    if (status != qxrtSuccess) return status;
    const uint32_t segment_count = Rd32(record + 236);
    // The last segment's stage is read below, at index segment_count - 1, which needs at least one
    // segment.
    if (segment_count == 0) {
      QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
      return qxrtErrorForDeveloper;
    }
    status = qxrtInternalGetModelSegmentStages(&stages[j].segment_stages, record);
    if (status != qxrtSuccess) return status;
    // Takes the last segment's stage as the highest: stages 0, 0, 1, 2 give a count of 3.
    stages[j].stage_count = stages[j].segment_stages[segment_count - 1] + 1;
    const uint8_t* segments = record + RdI32(record + 232);
    for (uint32_t core = 0; core < 2; ++core) {
      uint32_t latency = 0;
      // Byte 352 is the number of cores the model runs on; a core beyond it keeps a latency of 0.
      if (core < record[352]) {
        for (uint32_t s = 0; s < segment_count; ++s) {
          const uint8_t* segment = segments + s * sizeof(SegmentInfo);
          // Segment type 0 is the accelerator's; time spent in segments of other types is not part
          // of this figure.
          if (Rd32(segment + 8) != 0) continue;
          const uint8_t* calls = segment + RdI32(segment + 56);
          for (uint32_t c = 0; c < Rd32(segment + 60); ++c) {
            const uint8_t* call = calls + c * sizeof(FunccallInfo);
            // Calls are added up for the core that byte 24 names. Two calls of 120 and 80 on core
            // 0 give 200 there and leave core 1 at 0.
            if (call[24] == core) latency += Rd32(call + 48);
          }
        }
      }
      stages[j].latency_us[core] = latency;
    }
  }
  return qxrtSuccess;
}

}  // namespace

int32_t CheckPackedModelBytes(const uint8_t* bytes, uint64_t size, bool model_rules) {
  // The null test comes first and cuts the expression short, so the checker is never built on a
  // null address.
  if (bytes == nullptr || !ByteChecker(reinterpret_cast<uintptr_t>(bytes), size, model_rules).Check()) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  return qxrtSuccess;
}

QxrtLoadBlocks qxrtInternalGetLoadBlocks() {
  // Gives back a copy taken under the lock, so the fields agree with each other, but the addresses
  // in it are not kept alive by holding it.
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  return g_blocks;
}

uint32_t HeapCount() {
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  // Counts table entries, including those that were cleared and are waiting to be reused.
  const uint32_t count = g_qxrt_heap_records.records.count;
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return count;
}

bool GetHeap(uint32_t index, HeapRecord* out) {
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  const bool found = index < g_qxrt_heap_records.records.count;
  // The record is copied out under the lock, because a pointer into the array could go stale when
  // the table grows. For an index past the end the output is left untouched.
  if (found) *out = static_cast<const HeapRecord*>(g_qxrt_heap_records.records.data)[index];
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return found;
}

void qxrtInternalFreeLoadBlocks() {
  {
    std::lock_guard<std::mutex> lock(g_blocks_mutex);
    for (uint64_t block :
         {g_blocks.fixed_program, g_blocks.uninitialised_buffer, g_blocks.ff_buffer, g_blocks.warm_block}) {
      qxrtInternalDeviceFree(block);
    }
    for (uint64_t block : g_blocks.test_buffers) qxrtInternalDeviceFree(block);
    // Zeroed while the lock is still held, so the next load finds nothing made and makes the
    // blocks again.
    g_blocks = QxrtLoadBlocks{};
  }
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  auto* heaps = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < g_qxrt_heap_records.records.count; ++i) {
    if (heaps[i].ref_count != 0) {
      // Remembers the end of the last heap still referenced. With three heaps and only index 1 in
      // use, 0 and 2 are freed and the count becomes 2; entry 0 remains as a free one, so that
      // index 1 still means the same heap.
      kept = i + 1;
      continue;
    }
    qxrtInternalDeviceFree(heaps[i].core0);
    qxrtInternalDeviceFree(heaps[i].core1);
    heaps[i] = HeapRecord{};
  }
  g_qxrt_heap_records.records.count = kept;
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
}

/// Enters a run instance's code-cache entry for `slot` (the run instances own the cache).

}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtInternalGetMarchFromMagic(uint32_t* march, const void* address) {
  // Both pointers are needed, and the caller must have made sure of 16 readable bytes. No trace is
  // written here: the callers report the failure themselves, and an unknown magic leaves the
  // output untouched.
  if (march == nullptr || address == nullptr) return qxrtErrorMemoryOverflow;
  const auto* bytes = static_cast<const uint8_t*>(address);
  for (const MagicEntry& entry : kMagics) {
    if (Rd64(bytes) == Rd64(reinterpret_cast<const uint8_t*>(entry.magic)) &&
        Rd64(bytes + 8) == Rd64(reinterpret_cast<const uint8_t*>(entry.magic) + 8)) {
      *march = entry.march;
      return qxrtSuccess;
    }
  }
  return qxrtErrorIllegalQXM;
}

extern "C" int32_t qxrtIsCompatibleVersion(qxrt_version_t model, qxrt_version_t runtime) {
  // The two major numbers must agree in any case. A compiler major above 1 then settles it, and
  // the minor numbers are looked at for older ones alone.
  if (model.major != runtime.major) return qxrtErrorIncompatibleVersion;
  if (model.compiler_major != runtime.compiler_major) return qxrtErrorIncompatibleVersion;
  if (model.compiler_major > 1) return qxrtSuccess;
  // Up to runtime major 2, and in 3 while either side is at minor 3 or below, the minor numbers
  // must be equal. With compiler major 1, a model of 3.3 is refused by runtime 3.5, and one of 3.4
  // is accepted by 3.7.
  if (runtime.major <= 2 || (runtime.major == 3 && (model.minor <= 3 || runtime.minor <= 3))) {
    return model.minor == runtime.minor ? qxrtSuccess : qxrtErrorIncompatibleVersion;
  }
  return qxrtSuccess;
}

extern "C" int32_t qxrtLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size) {
  // Neither a file buffer nor preset addresses, so the load allocates device memory and copies the
  // bytes there.
  return qxrtInternalLoadQXMFromAddr(handle, address, size, 0, 0, 0);
}

extern "C" int32_t qxrtInternalLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* address, uint64_t size,
                                               int32_t from_file, uint64_t preset_inst_base,
                                               uint64_t preset_param_base) {
  static constexpr const char* kRecognize = "qxrtInternalLoadQXMFromAddrRecognizeMarch";
  // 1. Arguments.
  if (handle == nullptr || address == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  // The magic is read next, so it must be there with at least one byte after it.
  if (size <= kQxmMagicSize) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // True when exactly one of the two is given. Further down, the instruction base alone is tested
  // to tell whether addresses were preset.
  if ((preset_inst_base == 0) != (preset_param_base == 0)) {
    LOAD_ERROR(kRecognize,
               "qxm base addr for inst is pre-set as %#lX, but base addr for param is %#lX. They must be both pre-set "
               "all unset\n",
               static_cast<unsigned long>(preset_inst_base), static_cast<unsigned long>(preset_param_base));
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // 2. March.
  *handle = 0;
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, bytes) != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // 3. Size, then every count, table, record and region against the bytes there are.
  if (size < kQxmMagicSize + 104 || Rd32(bytes + 108) != size - kQxmMagicSize) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // The sizes of the device copy and of the registered regions are 32-bit, so a larger file could
  // not be described by them.
  if (size > 0xffffffffull) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // From here on the steps read counts and offsets without testing them again; anything they
  // follow has to be covered by this check.
  int32_t status = CheckPackedModelBytes(bytes, size, true);
  if (status != qxrtSuccess) return status;
  const uint8_t* header = bytes + kQxmMagicSize;
  // 4. Version.
  qxrt_version_t own{};
  status = qxrtGetVersion(&own);
  if (status != qxrtSuccess) return status;
  qxrt_version_t stored;
  std::memcpy(&stored, header, sizeof stored);
  const qxrt_version_t file_version = qxrtInternalVersionRecord(stored);
  if (qxrtIsCompatibleVersion(file_version, own) != qxrtSuccess) {
    LOAD_ERROR("qxrtInternalLoadQXMFromAddrCheckBinaryIntegrity",
               "Trying to load qxm with runtime version: %s. It's not compatible with linked qxrt library %s.\n",
               file_version.text, own.text);
    QXRT_REPORT_ERROR(qxrtErrorIncompatibleVersion);
    return qxrtErrorIncompatibleVersion;
  }
  // 5. Model list.
  LoadState state;
  // From the allocation of the pair list onwards, failures return through state.Fail, which
  // releases what has been taken up to that point.
  const uint32_t header_size = Rd32(header + 88);
  state.model_count = Rd32(header + 96);
  const uint8_t* table = header + header_size;
  state.pairs = static_cast<uint32_t*>(CpuAlloc(uint64_t{state.model_count} * 8));
  if (state.pairs == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return state.Fail(qxrtErrorMemoryAllocationFail);
  }
  uint64_t record_bytes = 0;
  for (uint32_t i = 0; i < state.model_count; ++i) {
    // Keeps the low half of the table entry as the offset and the record's own size beside it, two
    // 32-bit words that can later be sorted as one 64-bit value.
    state.pairs[2 * i] = static_cast<uint32_t>(Rd64(table + 8 * i));
    state.pairs[2 * i + 1] = Rd32(header + state.pairs[2 * i] + 136);
    record_bytes += state.pairs[2 * i + 1];
  }
  // 6. Configuration.
  const qxrt_global_config_t& config = g_qxrt_global_config;
  // One missing hook is enough to replace the whole configuration by the defaults. This has to
  // come before the first device allocation below.
  if (config.device_alloc == nullptr || config.cached_alloc == nullptr || config.device_free == nullptr ||
      config.cached_free == nullptr || config.memcpy_hook == nullptr) {
    qxrt_global_config_t defaults{};
    defaults.march = kQxrtMarchUnknown;
    defaults.use_memory_pool = 1;
    defaults.pool_age_limit = 64;
    qxrtSetGlobalConfig(&defaults);
    LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrStart", "global config unset or invalid. use default configuration.\n");
  }
  // 7. Current march.
  status = qxrtInternalSetMarchMayCheck(march, 1);
  if (status != qxrtSuccess) return state.Fail(status);
  // 8. Slot.
  status = ClaimSlot(&state);
  if (status != qxrtSuccess) return state.Fail(status);
  const auto slot_index = static_cast<uint32_t>(state.slot_index);
  // 9. Device address.
  uint64_t tnx_base = 0;
  uint64_t param_base = 0;
  const bool preset = preset_inst_base != 0;
  if (preset) {
    tnx_base = preset_inst_base;
    param_base = preset_param_base;
  } else if (from_file) {
    // The device uses the caller's buffer in place. After a successful load it belongs to the
    // slot, and offloading frees it through the device allocator; after a failed load it is still
    // the caller's.
    tnx_base = param_base = reinterpret_cast<uintptr_t>(address);
  } else {
    // The size was tested above to fit 32 bits. The third argument depends on the generation.
    status = qxrtInternalDeviceMalloc(&state.device_copy, static_cast<uint32_t>(size),
                                      IsFirstGeneration(march) ? 0x10000 : 0x30000, 0);
    if (status != qxrtSuccess) return state.Fail(status);
    tnx_base = param_base = state.device_copy;
  }
  // The slot is already in the table for others to find, so its fields are changed under the table
  // mutex.
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->tnx_base = tnx_base;
  state.slot->param_base = param_base;
  state.slot->preset = preset ? 1 : 0;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  LOAD_LOG(1, "qxrtInternalGetTNXAddrForLoadQXMFromAddr", "qxm tnx address: %#lX\n",
           static_cast<unsigned long>(tnx_base));
  // 10. Device copy.
  if (!preset && from_file) {
    // Even without a copy the buffer is registered, so that its protection is set now and undone
    // when the slot goes. With preset addresses nothing is copied or registered.
    status = Register(slot_index, tnx_base, 2, static_cast<uint32_t>(size));
    if (status != qxrtSuccess) return state.Fail(status);
  } else if (!preset) {
    constexpr uint32_t kStaging = 0x100000;
    status = qxrt_tnx_cpumem_alloc_wrapper(&state.staging, kStaging, 0, 0);
    if (status != qxrtSuccess) return state.Fail(status);
    if (state.staging == 0) {
      QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
      return state.Fail(qxrtErrorMemoryOverflow);
    }
    auto* staging = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(state.staging));
    const auto total = static_cast<uint32_t>(size);
    for (uint32_t done = 0; done < total;) {
      // The copy goes through one staging buffer in pieces of up to 1 MiB: a file of 2.5 MiB takes
      // two full pieces and one of half the size.
      const uint32_t piece = std::min<uint32_t>(kStaging, total - done);
      std::memcpy(staging, bytes + done, piece);
      if (qxrtInternalCopyToDevice(state.device_copy + done, staging, piece) != qxrtSuccess) {
        QXRT_REPORT_ERROR(qxrtErrorTNXCPUMemcpyFail);
        return state.Fail(qxrtErrorTNXCPUMemcpyFail);
      }
      done += piece;
    }
    qxrtInternalCachedFree(state.staging);
    // Cleared together with the release, because the Register call below can still lead to Fail.
    state.staging = 0;
    status = Register(slot_index, state.device_copy, 1, total);
    if (status != qxrtSuccess) return state.Fail(status);
  }
  // 11. CPU copy of the header and the tables.
  std::sort(reinterpret_cast<uint64_t*>(state.pairs), reinterpret_cast<uint64_t*>(state.pairs) + state.model_count,
            [](uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) < static_cast<uint32_t>(b); });
  // The CPU copy is the header, both tables and the records packed without gaps: a 104-byte header
  // and two records of 1472 bytes give 104 + 32 + 2944 = 3080. What lies between the records in
  // the file stays out.
  const uint64_t desc_size = header_size + uint64_t{16} * state.model_count + record_bytes;
  state.desc = static_cast<uint8_t*>(CpuAlloc(desc_size));
  if (state.desc == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    return state.Fail(qxrtErrorMemoryAllocationFail);
  }
  // The two tables are copied just to be overwritten below with addresses; the header words before
  // them are what stays in use.
  std::memcpy(state.desc, header, header_size + uint64_t{16} * state.model_count);
  // 12-13. Dynamic function calls.
  status = ExtractDynamicCalls(&state, header);
  if (status != qxrtSuccess) return state.Fail(status);
  // 14. Relocation.
  uint32_t position = header_size + 16 * state.model_count;
  // The largest need of any model, since all models of the file share one heap instead of having
  // one each.
  uint32_t heap_size = 0;
  uint8_t* offset_table = state.desc + header_size;
  uint8_t* name_table = offset_table + 8 * state.model_count;
  for (uint32_t k = 0; k < state.model_count; ++k) {
    const uint32_t offset = state.pairs[2 * k];
    const uint32_t record_size = state.pairs[2 * k + 1];
    uint8_t* copy = state.desc + position;
    std::memcpy(copy, header + offset, record_size);
    // The copy goes first and is changed afterwards; the caller's bytes are left as they were. The
    // delta is the old offset minus the new position and wraps when the record moves up.
    RelocateRecord(copy, offset - position, slot_index, k);
    LOAD_LOG(2, "qxrtInternalLoadQXMFromAddrRelocateCCS", "model info [%u] addr = %p\n", k, static_cast<void*>(copy));
    LOAD_LOG(2, "qxrtInternalLoadQXMFromAddrRelocateCCS", "name_offset = %#x, base = %p\n", Rd32(copy + 128),
             static_cast<void*>(copy));
    // In the CPU copy the tables hold absolute addresses instead of offsets, so later lookups by
    // model index need no arithmetic.
    Wr64(offset_table + 8 * k, reinterpret_cast<uintptr_t>(copy));
    Wr64(name_table + 8 * k, reinterpret_cast<uintptr_t>(copy + RdI32(copy + 128)));
    position += record_size;
    heap_size = std::max(heap_size, Rd32(copy + 316));
  }
  // Zones of a record may overlap, so the rebasing may have changed what was checked: the copies
  // are checked again as the queries and run instances will read them.
  const ByteChecker copy_checker(reinterpret_cast<uintptr_t>(state.desc) - kQxmMagicSize, size, true);
  for (uint32_t k = 0; k < state.model_count; ++k) {
    const auto* copy = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Rd64(offset_table + 8 * k)));
    // Passing true skips the tests on raw feature indices, as the handles are rewritten by now.
    // The checker's base lies one magic length before the copy, so that rebased offsets are
    // measured as positions in the original file.
    if (!copy_checker.CheckRecord(copy, state.pairs[2 * k + 1], true)) {
      QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
      return state.Fail(qxrtErrorIllegalQXM);
    }
  }
  CpuFree(state.pairs);
  // Cleared since the steps after this one can still fail.
  state.pairs = nullptr;
  // 15. Handle and the slot's copy.
  *handle = MakeQxmHandle(slot_index);
  LOAD_LOG(1, "qxrtInternalLoadQXMFromAddrRelocateCCS", "p_desc = [%p, %p), size = %u\n",
           static_cast<void*>(state.desc), static_cast<void*>(state.desc + desc_size),
           static_cast<uint32_t>(desc_size));
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->desc = state.desc;
  state.slot->desc_size = static_cast<uint32_t>(desc_size);
  // Added to an address reached from the CPU copy, this gives the device address of the same file
  // byte; the 16 makes up for the magic, which the copy lacks. With a base of 0x10000 and the copy
  // at 0x5000 the delta is 0xB010, so 0x5100 leads to 0x10110.
  state.slot->tnx_delta = static_cast<int64_t>(tnx_base - reinterpret_cast<uintptr_t>(state.desc) + 16);
  state.slot->param_delta = static_cast<int64_t>(param_base - reinterpret_cast<uintptr_t>(state.desc) + 16);
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  // 16. Heap; the heaps it abandons are freed (step 17) once the load has succeeded, so that a
  // failed load can leave the heap table as it was.
  status = ProvideHeap(heap_size, &state.heap);
  if (status != qxrtSuccess) return state.Fail(status);
  // 18. Test buffers.
  MakeTestBuffers();
  // 19. Context-switch programs.
  int32_t remembered = qxrtSuccess;
  // The status is kept and tested after step 20, so a failure here comes back once the per-slot
  // blocks have been stored and can be released through the slot.
  if (IsFirstGeneration(march)) remembered = qxrtInternalInitContextSwitchInsts(march);
  // 20. Per-slot blocks.
  const uint32_t current = qxrtInternalGetCurrentMarch();
  if (current == kQxrtMarchUnknown) {
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return state.Fail(qxrtErrorForDeveloper);
  }
  const bool first = IsFirstGeneration(current);
  uint64_t zero_block = 0;
  uint64_t fill_block = 0;
  status = MakeDeviceBlock(&zero_block, first ? 1024 : 64, 0, nullptr);
  if (status == qxrtSuccess) {
    status = MakeDeviceBlock(&fill_block, first ? 512 : 32, 0x80, nullptr);
    // The first block is not yet in the slot, so Fail would not find it and it has to go here.
    if (status != qxrtSuccess) qxrtInternalDeviceFree(zero_block);
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryAllocationFail);
    // A failed copy to the device keeps its own status; any other reason is returned as a failed
    // allocation.
    return state.Fail(status == qxrtErrorTNXCPUMemcpyFail ? status : qxrtErrorMemoryAllocationFail);
  }
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  state.slot->zero_block = zero_block;
  state.slot->fill_block = fill_block;
  state.slot->block_word_a = first ? 32 : 2;
  state.slot->block_word_b = 32;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  // The outcome of step 19. By now the slot owns both blocks, so Fail releases them with it.
  if (remembered != qxrtSuccess) return state.Fail(remembered);
  // 21-22. Process-wide blocks.
  status = MakeFixedBlocks(current);
  if (status != qxrtSuccess) return state.Fail(status);
  status = MakeWarmBlock(current);
  if (status != qxrtSuccess) return state.Fail(status);
  // 23. The CPU copy becomes read-only.
  status = Register(slot_index, reinterpret_cast<uintptr_t>(state.desc), 0, static_cast<uint32_t>(desc_size));
  // The copy must be complete before this: with protection on, a later write into it would fault.
  // The stages made next live in blocks of their own.
  if (status != qxrtSuccess) return state.Fail(status);
  // 24. Stages.
  status = ComputeStages(&state);
  if (status != qxrtSuccess) return state.Fail(status);
  // 17. Abandoned, unreferenced heaps.
  return qxrtInternalClearHeapById();
}

extern "C" int32_t qxrtInternalReduceHeapRefCnt(uint32_t index) {
  // A read lock is enough, since the table keeps its shape; it stops the entry from being freed or
  // moved while the counter changes.
  pthread_rwlock_rdlock(&g_qxrt_heap_records.lock);
  if (index >= g_qxrt_heap_records.records.count) {
    pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  auto& count = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data)[index].ref_count;
  // Several holders of the read lock may change the same counter at once, hence the atomic access.
  std::atomic_ref<uint32_t> ref(count);
  uint32_t old = ref.load();
  do {
    // Tested before each attempt, because a failed exchange reloads the old value; the counter
    // therefore cannot pass below zero.
    if (old == 0) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorIllegalHeapRegion);
      return qxrtErrorIllegalHeapRegion;
    }
  } while (!ref.compare_exchange_weak(old, old - 1));
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  LOAD_LOG(4, "qxrtInternalReduceHeapRefCnt", "reduce heap ref cnt for heap index %u (=%u)\n", index, old - 1);
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalClearHeapById() {
  pthread_rwlock_wrlock(&g_qxrt_heap_records.lock);
  auto* heaps = static_cast<HeapRecord*>(g_qxrt_heap_records.records.data);
  for (uint32_t i = 0; i < g_qxrt_heap_records.records.count; ++i) {
    // A heap goes only if it is both abandoned and unreferenced. The live heap stays even with no
    // references, ready for the next load.
    if (heaps[i].ref_count != 0 || !heaps[i].abandoned) continue;
    LOAD_LOG(1, "qxrtInternalClearHeapById", "abandon heap %#lx/%#lx.\n", static_cast<unsigned long>(heaps[i].core0),
             static_cast<unsigned long>(heaps[i].core1));
    if (heaps[i].core0 == 0 || heaps[i].core1 == 0) {
      pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
      QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
      return qxrtErrorMemoryOverflow;
    }
    qxrtInternalDeviceFree(heaps[i].core0);
    qxrtInternalDeviceFree(heaps[i].core1);
    // The entry is cleared and not removed, so the other heaps keep their indices and ProvideHeap
    // can reuse this one by its size of 0.
    heaps[i] = HeapRecord{};
  }
  pthread_rwlock_unlock(&g_qxrt_heap_records.lock);
  return qxrtSuccess;
}

// ---- Verification ----

extern "C" int32_t qxrtVerifyQXM(const void* address) {
  if (address == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  const auto* bytes = static_cast<const uint8_t*>(address);
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, bytes) != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // Every read stays inside the size the header declares.
  const uint64_t declared = uint64_t{Rd32(bytes + 108)} + kQxmMagicSize;
  // The caller passes no size, so the header's own word is what bounds the reads; it must cover at
  // least the fixed header. The sum is taken in 64 bits and cannot wrap.
  if (declared < kQxmMagicSize + 104) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return qxrtErrorIllegalQXM;
  }
  // Asks for the range checks without the rules for loaded models, so a file whose walks are in
  // range goes on to its checksums even if a load would refuse it.
  int32_t status = CheckPackedModelBytes(bytes, declared);
  if (status != qxrtSuccess) return status;
  const uint8_t* header = bytes + kQxmMagicSize;
  const uint8_t* table = header + Rd32(header + 88);
  // Regions that have passed. Models can share one, and a shared region is then summed once.
  std::vector<std::pair<const uint8_t*, uint32_t>> verified;
  int32_t result = qxrtSuccess;
  auto check = [&](const uint8_t* start, uint32_t size, uint32_t stored) {
    // An absent region has no checksum to fail, so its stored word is not compared.
    if (size == 0) return true;
    const std::pair<const uint8_t*, uint32_t> region{start, size};
    // Start and size must both match. The same start with another size is summed afresh, because
    // its checksum covers other bytes.
    if (std::find(verified.begin(), verified.end(), region) != verified.end()) return true;
    if (Crc32(start, size) != stored) {
      QXRT_REPORT_ERROR(qxrtErrorQXMCRC32VerifyFail);
      // The first failure decides the returned status, while the trace is written for each one.
      if (result == qxrtSuccess) result = qxrtErrorQXMCRC32VerifyFail;
      return false;
    }
    verified.push_back(region);
    return true;
  };
  static constexpr uint8_t kBinary[4] = {'b', 'I', 'n', 0xE0};
  static constexpr uint8_t kText[4] = {'t', 'X', 't', 0xC0};
  auto check_description = [&](const uint8_t* block) {
    // Plain text descriptions have no head and so no stored checksum. For tagged ones the sum
    // covers the payload after the 12-byte head and is compared with the word at offset 8.
    if (std::memcmp(block, kBinary, 4) != 0 && std::memcmp(block, kText, 4) != 0) return;
    check(block + 12, Rd32(block + 4), Rd32(block + 8));
  };
  const uint32_t count = Rd32(header + 96);
  for (uint32_t m = 0; m < count; ++m) {
    const uint8_t* record = header + static_cast<uint32_t>(Rd64(table + 8 * m));
    const bool failed_before = result != qxrtSuccess;
    const struct {
      uint32_t offset;
      uint32_t size;
      uint32_t crc;
    } regions[] = {{164, Rd32(record + 172), 176},
                   {188, Rd32(record + 192), 196},
                   {180, DynamicRegionSize(record), 184},
                   {200, Rd32(record + 204), 208}};
    bool stream_failed = false;
    for (const auto& region : regions) {
      // The offset field, the size and the place of the stored checksum come from one row above;
      // the region itself starts at the offset counted from the record.
      if (!check(record + RdI32(record + region.offset), region.size, Rd32(record + region.crc))) {
        stream_failed = true;
        break;
      }
    }
    if (stream_failed && !failed_before) break;
    if (RdI32(record + 344) != 0) check_description(record + RdI32(record + 344));
    const uint8_t* handles = record + RdI32(record + 216);
    const uint8_t* infos = record + RdI32(record + 224);
    for (uint32_t list : {272u, 280u}) {
      const uint8_t* features = record + RdI32(record + list);
      for (uint32_t i = 0; i < Rd32(record + list + 4); ++i) {
        const uint64_t wanted = Rd64(features + 8 * i);
        for (uint32_t h = 0; h < Rd32(record + 220); ++h) {
          // The listed value must be found in the handle table before it is used as an index, and
          // the search stops at the first match. These are the file's bytes, so both sides are
          // plain indices.
          if (Rd64(handles + 8 * h) != wanted) continue;
          const uint8_t* info = infos + static_cast<int32_t>(wanted) * sizeof(FeatureInfo);
          if (RdI32(info + 96) != 0) check_description(info + RdI32(info + 96));
          break;
        }
      }
    }
  }
  return result;
}

// ---- Reference count and offload ----

extern "C" int32_t qxrtInternalRaiseQxmRefCount(qxrt_qxm_handle_t handle) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  // The top bit is what distinguishes a handle from other numbers, so the slot number is not used
  // without it.
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(HandleSlot(handle)) : nullptr;
  if (slot == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXMHandle);
    return qxrtErrorIllegalQXMHandle;
  }
  // A plain increment is enough, as the counter is changed under this mutex. While it is above
  // zero, offloading answers that the model is busy.
  ++slot->ref_count;
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  return qxrtSuccess;
}

extern "C" int32_t qxrtInternalReduceQxmRefCount(qxrt_qxm_handle_t handle) {
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(HandleSlot(handle)) : nullptr;
  int32_t status = qxrtSuccess;
  if (slot == nullptr) {
    status = qxrtErrorIllegalQXMHandle;
  } else if (slot->ref_count == 0) {
    status = qxrtErrorForDeveloper;
  } else {
    --slot->ref_count;
  }
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  if (status != qxrtSuccess) QXRT_REPORT_ERROR(status);
  return status;
}

extern "C" int32_t qxrtOffloadQXM(qxrt_qxm_handle_t handle) {
  const uint32_t index = HandleSlot(handle);
  // 1-2. The handle, and the count test and detaching the slot as one section.
  pthread_mutex_lock(&g_qxrt_qxm_table_mutex);
  QxmSlot* slot = (handle >> 63) != 0 ? SlotAt(index) : nullptr;
  // A slot still being loaded has no CPU copy yet and is not offloaded.
  if (slot == nullptr || slot->desc == nullptr || slot->model_stages == nullptr) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXMHandle);
    return qxrtErrorIllegalQXMHandle;
  }
  // Tested in the same locked section that empties the slot below, so no reference can be taken
  // between the test and the detaching.
  if (slot->ref_count != 0) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorQXMIdIsBusy);
    return qxrtErrorQXMIdIsBusy;
  }
  if (slot->memory_records.element_size != sizeof(QxmMemoryRecord)) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(qxrtErrorForDeveloper);
    return qxrtErrorForDeveloper;
  }
  // Done while the slot is still in the table, so that a failure leaves it there and the caller
  // can try again.
  int32_t status = UnprotectRegions(slot);
  if (status != qxrtSuccess) {
    pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
    QXRT_REPORT_ERROR(status);
    return status;
  }
  // From here on lookups no longer reach the slot, and the rest can be freed without holding the
  // mutex.
  g_qxrt_qxm_slots[index].store(nullptr);
  pthread_mutex_unlock(&g_qxrt_qxm_table_mutex);
  LOAD_LOG(1, "qxrtInternalOffloadQXMGetQxmId", "Offload qxm from slot[%u]...\n", index);
  // 4. Regions.
  status = qxrtInternalArrayRelease(&slot->memory_records);
  // 5. Test buffers.
  {
    std::lock_guard<std::mutex> lock(g_blocks_mutex);
    // These buffers belong to the process and not to the slot, yet each offload frees them.
    // Zeroing the entries lets the next load with the setting on make them again.
    for (uint64_t& buffer : g_blocks.test_buffers) {
      qxrtInternalDeviceFree(buffer);
      buffer = 0;
    }
  }
  // 6. Per-slot blocks and stages.
  qxrtInternalDeviceFree(slot->zero_block);
  qxrtInternalDeviceFree(slot->fill_block);
  // The number of models is read from header word 96 of the CPU copy, so this has to come before
  // that copy is freed.
  FreeStages(slot->model_stages, Rd32(slot->desc + 96));
  // 7. Device copy and CPU copy.
  if (!slot->preset) qxrtInternalDeviceFree(slot->tnx_base);
  // 8. Dynamic function calls.
  if (slot->dyn_fc_count != 0) {
    LOAD_LOG(1, "qxrtInternalOffloadQXMFreeMem", "free local dynamic fc: %p, static inst: %p\n",
             static_cast<void*>(slot->dyn_fc_table), static_cast<void*>(slot->dyn_fc_table[0].dynamic_insts));
    // Entry 0 points at the start of each shared buffer, so freeing through it releases the data
    // of all the entries at once. The table goes last, since both pointers are read from it.
    CpuFree(slot->dyn_fc_table[0].dynamic_insts);
    CpuFree(slot->dyn_fc_table[0].jit_words);
    CpuFree(slot->dyn_fc_table);
  }
  // The unprotecting above has made this block writable again, which it must be before the
  // allocator takes it back.
  CpuFree(slot->desc);
  // 9. Code cache.
  qxrtInternalCleanCodeCacheByQxmId(index);
  // 10. The slot record.
  CpuFree(slot);
  // The result of releasing the region list; the steps after it do not change it, and they run
  // whatever it is.
  return status;
}
