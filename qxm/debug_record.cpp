// Debug records of the debug region and the checksum message tail.
#include "qxm/debug_record.h"

#include <cstring>
#include <iostream>
#include <sstream>

#include "common/report.h"
#include "common/startup.h"
#include "isa/binst.h"

namespace qxdk {

namespace {

// The highest index that fits the public form's 16-bit field.
constexpr uint32_t kMaxNameIndex = 65535;

// The type of `value` sets how many bytes are written, so callers cast to the width the record
// needs. Copying bytes also allows odd positions, such as after the one-byte core.
template <typename T>
void Put(uint8_t* out, uint32_t& pos, T value) {
  std::memcpy(out + pos, &value, sizeof value);
  pos += sizeof value;
}

// A block is kept or dropped as a whole: {0, 0, 5, 0} is written with all its zeros.
bool AnyNonZero(const std::array<int32_t, 4>& block) {
  return block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != 0;
}

// Both DebugRecordSize and EncodeDebugRecord use these flags, which keeps size and content in
// step. With only value_a and core_id set the result is 0x041 | 0x002 | 0x010 = 0x053. A missing
// bit tells a reader that the field is zero.
uint16_t FlagsOf(const InstDebugInfo& info) {
  uint16_t flags = kDebugName | kDebugMarker;
  if (info.value_a != 0) flags |= kDebugValueA;
  if (info.value_b != 0) flags |= kDebugValueB;
  if (info.segment_id != 0) flags |= kDebugSegment;
  if (info.core_id != 0) flags |= kDebugCore;
  if (info.flag_a || info.flag_b) flags |= kDebugFlags;
  if (AnyNonZero(info.block_a)) flags |= kDebugBlockA;
  if (AnyNonZero(info.block_b)) flags |= kDebugBlockB;
  return flags;
}

}  // namespace

DebugRecordForm DebugRecordFormOf(const std::string& version_text) {
  return IsDevelopmentBuildText(version_text).value_or(false) ? DebugRecordForm::kDevelopment
                                                              : DebugRecordForm::kPublic;
}

InstDebugInfo MakeInstDebugInfo(const BInst& inst, uint32_t segment_id, uint32_t core_id) {
  InstDebugInfo info;
  info.layer_name = inst.source_layer_name;
  info.layer_number = inst.source_layer_id;
  info.value_a = inst.layer_value_a;
  info.value_b = inst.layer_value_b;
  info.segment_id = static_cast<uint16_t>(segment_id);
  info.core_id = static_cast<uint8_t>(core_id);
  info.flag_a = inst.load_store_flag != 0;
  info.flag_b = inst.sparse != 0;
  info.marker = inst.marker_low16;
  // The eight debug dims are split in order, 0 to 3 into block_a and 4 to 7 into block_b.
  for (size_t i = 0; i < 4; ++i) {
    info.block_a[i] = inst.debug_dims[i];
    info.block_b[i] = inst.debug_dims[4 + i];
  }
  return info;
}

uint32_t DebugRecordSize(const InstDebugInfo& info, DebugRecordForm form) {
  const uint16_t flags = FlagsOf(info);
  const uint32_t word = form == DebugRecordForm::kDevelopment ? 4 : 2;
  // The smallest record is 6 bytes in the public form and 10 in the development form. With every
  // field present the latter reaches 62, the value of kMaxDebugRecordBytes, so a new field must
  // change both.
  uint32_t size = word + word + 2;  // flags, name index, marker
  if (flags & kDebugValueA) size += 8;
  if (flags & kDebugValueB) size += 8;
  if (flags & kDebugSegment) size += 2;
  if (flags & kDebugCore) size += 1;
  if (flags & kDebugFlags) size += 1;
  if (flags & kDebugBlockA) size += 16;
  if (flags & kDebugBlockB) size += 16;
  return size;
}

uint32_t EncodeDebugRecord(const InstDebugInfo& info, DebugNameMap& names, DebugRecordForm form, uint8_t* out) {
  const std::string name = "QXDK&Layer" + std::to_string(info.layer_number) + "&" + info.layer_name;
  auto found = names.find(name);
  // The map's size before insertion is the next free index, which holds as long as no name is
  // removed. Instructions of the same layer share one entry.
  if (found == names.end()) found = names.emplace(name, static_cast<uint32_t>(names.size())).first;
  if (found->second > kMaxNameIndex) QXDK_INTERNAL_ERROR("invalid name index");

  const uint16_t flags = FlagsOf(info);
  const bool wide = form == DebugRecordForm::kDevelopment;
  // Room is left for the flag word, which is copied in at the end.
  uint32_t pos = wide ? 4 : 2;
  if (wide) {
    Put(out, pos, found->second);
  } else {
    // Without the cast four bytes would be written; the check above ensures that the cast loses
    // nothing.
    Put(out, pos, static_cast<uint16_t>(found->second));
  }
  if (flags & kDebugValueA) Put(out, pos, info.value_a);
  if (flags & kDebugValueB) Put(out, pos, info.value_b);
  if (flags & kDebugSegment) Put(out, pos, info.segment_id);
  if (flags & kDebugCore) Put(out, pos, info.core_id);
  if (flags & kDebugFlags) Put(out, pos, static_cast<uint8_t>((info.flag_a ? 1 : 0) | (info.flag_b ? 2 : 0)));
  // The marker stands between the optional small fields and the blocks, so its position depends on
  // the flags.
  Put(out, pos, info.marker);
  if (flags & kDebugBlockA) {
    for (int32_t v : info.block_a) Put(out, pos, v);
  }
  if (flags & kDebugBlockB) {
    for (int32_t v : info.block_b) Put(out, pos, v);
  }
  if (wide) {
    // Widened first, because copying four bytes straight from the 16-bit flags would read past
    // them.
    const uint32_t wide_flags = flags;
    std::memcpy(out, &wide_flags, sizeof wide_flags);
  } else {
    std::memcpy(out, &flags, sizeof flags);
  }
  return pos;
}

std::string InvalidValueShouldBeText(uint32_t found, uint32_t expected) {
  std::ostringstream text;
  text << std::hex << found << ", should be " << expected;
  return text.str();
}

void PrintInvalidValueShouldBe(uint32_t found, uint32_t expected) {
  // std::hex stays set on a stream, so std::dec is needed to keep later numbers on the shared
  // error stream decimal. For 255 and 16 the text is "ff, should be 10".
  std::cerr << std::hex << found << ", should be " << expected << std::dec;
}

}  // namespace qxdk
