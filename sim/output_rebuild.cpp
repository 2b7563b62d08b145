// Filter and conv3d outputs rebuilt into the dense form of their reference values.
#include "sim/output_rebuild.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/runtime_status.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;

/// E: the whole bytes of one element, 0 for sub-byte and unknown types.
uint32_t ElementBytes(uint32_t element_type) {
  // The size stays 0 when the lookup returns a nonzero status, so callers must not divide by the
  // result unchecked. RebuildConv3dOutput divides by it, but only after limiting the type to INT8,
  // INT16 or INT32.
  uint32_t size = 0;
  return qxrtGetElementSize(&size, element_type) == 0 ? size : 0;
}

// Little-endian: the bytes 0x34 0x12 give 0x1234. Reading byte by byte puts no alignment demand on
// p.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

/// The entries of one batch in ascending position order (a later entry at the same position
/// replaces the earlier one), `copy` bytes each, packed into `count` slots.
std::vector<uint8_t> SortEntries(const uint8_t* first, uint64_t count, uint64_t stride, uint32_t row_width,
                                 uint64_t copy) {
  // The map does both jobs at once: its keys iterate in ascending order, and assigning to an
  // existing key keeps the later entry.
  std::map<uint32_t, const uint8_t*> by_position;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* entry = first + k * stride;
    // Bytes 4 and 5 of an entry hold its row and bytes 6 and 7 its column. With a row width of 10,
    // row 2 and column 3 give key 23.
    const uint32_t key = ReadU16(entry + 4) * row_width + ReadU16(entry + 6);
    by_position[key] = entry;
  }
  // The block is sized for all entries, duplicates included. If two of three entries share a
  // position, two slots are filled and the third stays zero at the end, so the result is still
  // count * copy bytes long.
  std::vector<uint8_t> block(count * copy, 0);
  uint64_t slot = 0;
  for (const auto& [key, entry] : by_position) std::memcpy(block.data() + slot++ * copy, entry, copy);
  return block;
}

}  // namespace

// Only the shape of the reference is used here, to set the size of the result; its values and
// element type are not looked at.
ReferenceTensor RebuildFilterOutputV2(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                      const ReferenceTensor& reference, U4& valid_dims) {
  const U4& v = facts.valid_dims;
  const uint64_t e = ElementBytes(facts.element_type);
  // Rounding gives the distance between entries, not their payload: 7 channels of 4 bytes are 28
  // bytes, stored 32 apart.
  const uint64_t entry_size = AlignCeil<uint64_t>(e * v.c, 16);
  QXDK_CHECK(facts.aligned_dims.n != 0);
  const uint64_t block_stride = facts.aligned_byte_size / facts.aligned_dims.n;
  std::vector<uint8_t> compacted;
  uint64_t total = 0;
  for (uint32_t b = 0; b < v.n; ++b) {
    // The whole block must lie within the fetched bytes before its count is read.
    QXDK_CHECK((b + 1) * block_stride <= size);
    const uint8_t* block = bytes + b * block_stride;
    uint32_t m = 0;
    // The count is a 32-bit word in host byte order, whereas the first generation stores 16 bits.
    std::memcpy(&m, block, 4);
    // The entries must lie inside the batch's block before any of them is read.
    QXDK_CHECK(16 + static_cast<uint64_t>(m) * entry_size <= block_stride);
    // Copying only e * v.c bytes drops the rounding of each entry. The row width is that of the
    // aligned dims here; RebuildFilterOutputV1 passes the valid width instead.
    std::vector<uint8_t> sorted = SortEntries(block + 16, m, entry_size, facts.aligned_dims.w, e * v.c);
    QXDK_CHECK(static_cast<uint64_t>(reference.shape.n) * reference.shape.h * reference.shape.w >= m);
    compacted.insert(compacted.end(), sorted.begin(), sorted.end());
    total += m;
  }
  const uint64_t wanted = e * reference.shape.n * reference.shape.h * reference.shape.w * reference.shape.c;
  // The entries of all batches now follow each other without gaps, and this gives them the
  // reference's byte size. For a 1x1x100x7 reference of 4-byte elements that is 2800 bytes: 30
  // entries fill 840 and the remaining 1960 are zero.
  compacted.resize(wanted, 0);
  ReferenceTensor result(facts.name, reference.shape, facts.element_type, compacted.data(), compacted.size());
  // The tensor keeps the reference's shape, so valid_dims is what tells the caller how many
  // entries were stored. The total adds up the stored counts, duplicates included.
  valid_dims = U4(1, 1, total, v.c);
  return result;
}

std::optional<ReferenceTensor> RebuildFilterOutputV1(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                                     const ReferenceTensor& reference, U4& valid_dims) {
  const U4& v = facts.valid_dims;
  const U4& a = facts.aligned_dims;
  // This return comes before any byte is read and leaves the caller's valid_dims as it was.
  if (v.n != 1) {
    QXDK_WARN("output ", facts.output_index, " is output by batched filter, not compared with the reference model\n");
    return std::nullopt;
  }
  QXDK_CHECK(size >= 16);
  const uint64_t m = ReadU16(bytes);
  // The reference must hold one column per stored entry, since the result gets the shape (1, 1, m,
  // V.c) and is not padded or cut as in the second generation.
  if (m != reference.shape.w) {
    QXDK_INTERNAL_ERROR("output ", facts.output_index,
                        " is output by filter, but output size different from reference ",
                        U4(1, 1, m, v.c).ToString(true), " vs. ", reference.shape.ToString(true), "\n");
  }
  QXDK_CHECK(16 + m * a.c <= size);
  // The payload must fit in the entry's stride, or copying the last entry could read past the
  // range checked above.
  QXDK_CHECK(v.c <= a.c);
  if (reference.element_type > 17) QXDK_CHECK_RUNTIME_STATUS(14);
  // The reference must be dense: a FLOAT32 reference of 1x1x100x7 has to hold exactly 2800 bytes.
  QXDK_CHECK(static_cast<uint64_t>(ReferenceElementSize(reference.element_type)) * reference.shape.n *
                 reference.shape.h * reference.shape.w * reference.shape.c ==
             reference.data.size());
  QXDK_CHECK(reference.element_type == ELEMENT_TYPE_FLOAT32);
  std::vector<uint8_t> block = SortEntries(bytes + 16, m, a.c, v.w, v.c);
  valid_dims = U4(1, 1, m, v.c);
  return ReferenceTensor(facts.name, valid_dims, facts.element_type, block.data(), block.size());
}

std::optional<ReferenceTensor> RebuildConv3dOutput(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                                   const std::string& description) {
  // The key includes the opening bracket, so the text right after a match is the first number.
  static constexpr char kKey[] = "\"conv3d_output_real_dim\": [";
  const size_t at = description.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::vector<int64_t> real;
  {
    // sizeof counts the terminating null, hence the minus one.
    size_t pos = at + sizeof(kKey) - 1;
    while (pos < description.size() && description[pos] != ']') {
      while (pos < description.size() && (description[pos] == ' ' || description[pos] == ',')) ++pos;
      if (pos >= description.size() || description[pos] == ']') break;
      char* end = nullptr;
      const long long value = std::strtoll(description.c_str() + pos, &end, 10);
      // strtoll leaves end at its start when it finds no number. Stopping here keeps the loop from
      // spinning on the same position, and the count check below then judges what was collected.
      if (end == description.c_str() + pos) break;
      real.push_back(value);
      pos = static_cast<size_t>(end - description.c_str());
    }
  }
  if (real.size() != 5) QXDK_INTERNAL_ERROR("Invalid conv3d output real shape");
  const uint32_t type = facts.element_type;
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT16 && type != ELEMENT_TYPE_INT32)
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  const uint64_t e = ElementBytes(type);
  const U4& v = facts.valid_dims;
  const U4& a = facts.aligned_dims;
  // The last two values are the depth groups and the channels to keep of each; the output channels
  // are their product.
  const int64_t groups = real[3];
  const int64_t kept = real[4];
  // A group count that is not positive, or a negative channel count, is no real shape.
  if (groups <= 0 || kept < 0 || kept > a.c) QXDK_INTERNAL_ERROR("Invalid conv3d output real shape");
  for (const int64_t r : real) {
    if (r < 0) QXDK_INTERNAL_ERROR("Invalid conv3d output real shape");
  }
  // The smaller of the two sizes limits the source, which must hold the complete aligned shape.
  const uint64_t source_elements = std::min<uint64_t>(facts.aligned_byte_size, size) / e;
  QXDK_CHECK(source_elements >= static_cast<uint64_t>(a.n) * a.h * a.w * a.c);
  // The buffer is sized from the real shape, while the copy below walks the valid dims; the check
  // before each copy ties the two together.
  const uint64_t destination_elements = static_cast<uint64_t>(real[0] * real[1] * real[2] * real[3] * real[4]);
  std::vector<uint8_t> destination(destination_elements * e, 0);
  const U4 d(v.n, v.h, v.w, static_cast<uint32_t>(groups * kept));
  // Each depth group owns an equal share of the aligned channels: 64 channels in 4 groups give 16
  // each, of which the first `kept` are real.
  const uint64_t group_channels = DivExactly<uint32_t>(a.c, static_cast<uint64_t>(groups));
  // A larger kept count would copy channels of the next group.
  QXDK_CHECK(static_cast<uint64_t>(kept) <= group_channels);
  for (int64_t g = 0; g < groups; ++g) {
    if (static_cast<int32_t>(v.n) < 0 || static_cast<int32_t>(v.h) < 0 || static_cast<int32_t>(v.w) < 0) {
      QXDK_INTERNAL_ERROR(static_cast<int32_t>(v.n), "x", static_cast<int32_t>(v.h), "x", static_cast<int32_t>(v.w),
                          "x", kept, " can not be cast to unsigned T4");
    }
    QXDK_CHECK(v.n <= a.n && v.h <= a.h && v.w <= a.w);
    for (uint32_t n = 0; n < v.n; ++n) {
      for (uint32_t h = 0; h < v.h; ++h) {
        for (uint32_t w = 0; w < v.w; ++w) {
          // Source offsets step by the aligned dims and destination offsets by the packed ones.
          // With A = 1x4x8x64, 4 groups, 3 kept channels and a valid width of 5, group 1 at row 1,
          // column 2 moves from element (8 + 2) * 64 + 16 = 656 to (5 + 2) * 12 + 3 = 87.
          const uint64_t from = (((static_cast<uint64_t>(n) * a.h + h) * a.w + w) * a.c + g * group_channels) * e;
          const uint64_t to = (((static_cast<uint64_t>(n) * d.h + h) * d.w + w) * d.c + g * kept) * e;
          QXDK_CHECK(to + kept * e <= destination.size() && from + kept * e <= size);
          std::memcpy(destination.data() + to, bytes + from, kept * e);
        }
      }
    }
  }
  return ReferenceTensor(facts.name, d, type, destination.data(), destination.size());
}

}  // namespace qxdk
