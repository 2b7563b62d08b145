// The filter result post-process against a straight-loop reference on random entry lists, with
// its raster order, its repeated positions, its range and shape refusals and the 64-bit outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

using testing_cpu::StoreAs;

// Bytes per element, indexed by element type code. Codes above 10 have no entry, so Reference must
// not be called for a case such as the refused output type 17.
constexpr uint32_t kSizes[11] = {0, 1, 2, 4, 8, 4, 8, 1, 2, 4, 8};

// One list entry: its position and its signed payload bytes. Reference reads the case's payload
// count from the vector, so a case compared with it must list at least that many.
struct Entry {
  uint16_t h, w;
  std::vector<int8_t> payload;
};

struct FilterCase {
  uint32_t payload = 2;
  int32_t max_entries = 4;  // the output's valid W unless `out_w` is set
  uint32_t out_w = 0;
  uint32_t out_c = 5;
  uint32_t out_type = 3;
  uint32_t in_type = 1;
  uint8_t in_flags = 0;
  uint32_t in_dims[4] = {1, 4, 4, 12};  // valid N, H, W, C of the filter output
  uint32_t in_aligned_c = 16;
  uint32_t block_words = 2;
  std::vector<std::vector<Entry>> batches;
  std::vector<uint32_t> counts;  // announced entries per batch; empty: as listed
};

// The stored filter output: per batch a 16-byte header and its entries of valid C bytes.
std::vector<uint8_t> StoredInput(const FilterCase& c) {
  const uint32_t batch = c.in_dims[1] * c.in_dims[2] * c.in_aligned_c;
  std::vector<uint8_t> data(c.in_dims[0] * (batch + 16) + 64, 0);
  for (size_t b = 0; b < c.batches.size(); ++b) {
    uint8_t* at = &data[b * (batch + 16)];
    // An announced count replaces only the number in the header; the listed entries are stored
    // either way.
    const auto count = static_cast<uint16_t>(c.counts.empty() ? c.batches[b].size() : c.counts[b]);
    std::memcpy(at, &count, 2);
    for (size_t k = 0; k < c.batches[b].size(); ++k) {
      uint8_t* e = at + 16 + k * c.in_dims[3];
      // Reference ignores these four bytes, so filling them with a non-zero value makes a result
      // that copied them differ.
      std::memset(e, 0x77, 4);
      std::memcpy(e + 4, &c.batches[b][k].h, 2);
      std::memcpy(e + 6, &c.batches[b][k].w, 2);
      const std::vector<int8_t>& payload = c.batches[b][k].payload;
      // An empty vector may return a null data pointer, which memcpy does not accept even for zero
      // bytes.
      if (!payload.empty()) std::memcpy(e + 8, payload.data(), payload.size());
    }
  }
  return data;
}

// The straight loop: the valid output region of every batch (native, no padding), the entries
// at their last position in raster order, packed back to back, cut at the end of the region.
std::vector<uint8_t> Reference(const FilterCase& c) {
  const uint32_t out_w = c.out_w != 0 ? c.out_w : static_cast<uint32_t>(c.max_entries);
  const uint32_t et = kSizes[c.out_type];
  const size_t total = c.in_dims[0] * out_w * c.out_c;
  std::vector<uint8_t> out(total * et, 0);
  for (size_t b = 0; b < c.batches.size(); ++b) {
    // The ordered key (h, w) gives raster order, and assigning to an existing key lets the later
    // entry of a repeated position win. The pointers refer to entries owned by the case.
    std::map<std::pair<uint16_t, uint16_t>, const Entry*> at;
    for (const Entry& e : c.batches[b]) at[{e.h, e.w}] = &e;
    // Each batch starts at its own region, but its entries advance by P + 3 values whatever the
    // row length. With P = 2, four rows of 4 hold 16 values while four entries need 20; the last 4
    // run into the next batch's region, where that batch's own entries then overwrite them as far
    // as they reach.
    size_t value = b * out_w * c.out_c;
    uint32_t copied = 0;
    for (const auto& [position, e] : at) {
      // The post-increment lets exactly out_w distinct positions through, so the ones dropped are
      // the last in raster order, not the last listed.
      if (copied++ == out_w) break;
      std::vector<int64_t> values = {e->h, e->w, 0};
      values.insert(values.end(), e->payload.begin(), e->payload.begin() + c.payload);
      for (int64_t v : values) {
        // The bound is the end of the whole output, not of this batch, so only values past the
        // final batch are discarded.
        if (value < total) StoreAs(&out[value * et], c.out_type, v);
        ++value;
      }
    }
  }
  return out;
}

class FilterResultTest : public CpuSegmentTest {
 protected:
  int32_t Run(const FilterCase& c, std::string* errors = nullptr) {
    testing_qxm::FixtureFeature in =
        Tensor("filter", c.in_type, {c.in_dims[0], c.in_dims[1], c.in_dims[2], c.in_dims[3]}, 1);
    in.aligned[3] = c.in_aligned_c;
    in.header_size = 16;
    in.flags = c.in_flags;
    // A separate out_w gives the output feature a width that disagrees with the limit in the
    // parameter block, which one refusal case needs.
    const uint32_t out_w = c.out_w != 0 ? c.out_w : static_cast<uint32_t>(c.max_entries);
    const auto m = CpuSegmentModel({in, Tensor("out", c.out_type, {c.in_dims[0], 1, out_w, c.out_c}, 2)}, {0}, {1}, 5,
                                   std::vector<uint32_t>{c.payload, static_cast<uint32_t>(c.max_entries)});
    auto params = m;
    // Two words keep the block as built; one word drops the entry limit and leaves only the
    // payload size.
    params.segments.back().table.resize(c.block_words);
    const uint8_t* segment = StartAtCpuSegment(params, {StoredInput(c)});
    return Quietly([&] { return qxrtRunCpuSegmentFilterPostProcess(kRiId, segment); }, errors);
  }

  // Call this after a successful Run and before Restart. It compares raw bytes from the start of
  // the output, so it relies on an output without padding.
  void ExpectReference(const FilterCase& c) {
    const std::vector<uint8_t> want = Reference(c);
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + want.size()), want);
  }
};

FilterCase RandomCase(std::mt19937& rng) {
  // Type 4 is left out because a 64-bit output is refused as soon as there is an entry; the fixed
  // cases cover it. Type 3 is listed twice and so comes up twice as often.
  const uint32_t types[8] = {1, 2, 3, 5, 7, 8, 9, 3};
  FilterCase c;
  c.payload = rng() % 5;
  c.in_dims[0] = 1 + rng() % 3;
  c.in_dims[1] = 1 + rng() % 6;
  c.in_dims[2] = 1 + rng() % 6;
  // An entry needs 8 bytes before its payload, so this is the smallest valid C plus up to 3 spare
  // bytes, which stay zero in the stored input.
  c.in_dims[3] = c.payload + 8 + rng() % 4;
  c.in_aligned_c = c.in_dims[3] + rng() % 8;
  c.max_entries = 1 + static_cast<int32_t>(rng() % 7);
  // Output rows of P + 3 values, or fewer and more: entries are packed whatever the row.
  c.out_c = c.payload + 3 + (rng() % 3) - 1;
  c.out_type = types[rng() % 8];
  for (uint32_t b = 0; b < c.in_dims[0]; ++b) {
    // At most as many entries as positions, so that every batch holds them.
    const uint32_t count = rng() % (c.in_dims[1] * c.in_dims[2] + 1);
    std::vector<Entry> entries;
    for (uint32_t k = 0; k < count; ++k) {
      // Positions stay inside the valid H and W but may repeat, so the random lists also exercise
      // the replacement of earlier entries.
      Entry e{static_cast<uint16_t>(rng() % c.in_dims[1]), static_cast<uint16_t>(rng() % c.in_dims[2]), {}};
      for (uint32_t p = 0; p < c.payload; ++p) e.payload.push_back(static_cast<int8_t>(rng()));
      entries.push_back(e);
    }
    c.batches.push_back(entries);
  }
  return c;
}

TEST_F(FilterResultTest, MatchesTheReferenceOnRandomLists) {
  // The fixed seed gives the same cases on every run, so a failing round number can be reproduced.
  std::mt19937 rng(134);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const FilterCase c = RandomCase(rng);
    std::string errors;
    ASSERT_EQ(Run(c, &errors), qxrtSuccess) << errors;
    ExpectReference(c);
    Restart();
  }
}

TEST_F(FilterResultTest, EdgeCases) {
  struct Case {
    const char* name;
    FilterCase c;
    // Left empty for outputs that are not int32, since the check copies four bytes per value.
    std::vector<int32_t> first;  // the first values of batch 0 (int32 output unless said)
  };
  std::vector<Case> cases;
  {
    FilterCase c;
    c.batches = {{}};
    cases.push_back({"no entries leave the region zero", c, std::vector<int32_t>(20, 0)});
  }
  {
    // Five entries, four kept: raster order, whatever the list order.
    FilterCase c;
    c.payload = 1;
    c.out_c = 4;
    c.batches = {{{3, 3, {1}}, {0, 2, {2}}, {2, 0, {3}}, {0, 1, {4}}, {1, 1, {5}}}};
    // Sorted, the positions are (0,1), (0,2), (1,1), (2,0), (3,3), so the entry listed first is
    // the one dropped and the payloads come out as 4, 2, 5, 3.
    cases.push_back({"more entries than slots", c, {0, 1, 0, 4, 0, 2, 0, 2, 1, 1, 0, 5, 2, 0, 0, 3}});
  }
  {
    FilterCase c;
    c.payload = 1;
    c.out_c = 4;
    c.batches = {{{1, 2, {7}}, {1, 2, {9}}}};
    // The repeated position takes one slot, so the second row stays zero.
    cases.push_back({"a repeated position keeps the later entry once", c, {1, 2, 0, 9, 0, 0, 0, 0}});
  }
  {
    FilterCase c;
    c.payload = 1;
    c.out_c = 4;
    c.batches = {{{3, 3, {-1}}}};
    cases.push_back({"the last row and column", c, {3, 3, 0, -1}});
  }
  {
    FilterCase c;
    c.payload = 1;
    c.out_c = 4;
    c.out_type = 7;
    c.batches = {{{0, 0, {-1}}}};
    cases.push_back({"-1 into uint8 is 255", c, {}});
  }
  {
    FilterCase c;
    c.out_type = 4;
    c.in_dims[0] = 2;
    c.batches = {{}, {}};
    cases.push_back({"an int64 output without entries", c, {}});
  }
  for (const Case& e : cases) {
    SCOPED_TRACE(e.name);
    std::string errors;
    ASSERT_EQ(Run(e.c, &errors), qxrtSuccess) << errors;
    ExpectReference(e.c);
    if (!e.first.empty()) {
      std::vector<int32_t> got(e.first.size());
      std::memcpy(got.data(), Output(0), 4 * got.size());
      EXPECT_EQ(got, e.first);
    }
    if (e.c.out_type == 7) {
      // With one byte per value, byte 3 is the payload, after h, w and the constant 0.
      EXPECT_EQ(Output(0)[3], 255);
    }
    Restart();
  }
}

TEST_F(FilterResultTest, Refusals) {
  struct Case {
    const char* name;
    FilterCase c;
    int32_t status;
    // False means the refusal comes before any write, so the output still holds its 0xAB fill;
    // true means the whole output must be zero, even if a valid entry preceded the bad one.
    bool written;     // the output is written back (zeros where nothing was built)
    const char* log;  // a pattern of the error stream
  };
  FilterCase ok;
  ok.payload = 1;
  ok.out_c = 4;
  ok.batches = {{{0, 1, {5}}}};
  // Each case copies the accepted one and changes it, so the refusal can be traced to that change.
  auto with = [&ok](auto change) {
    FilterCase c = ok;
    change(c);
    return c;
  };
  const int32_t refused = qxrtErrorIllegalCPUOperator;
  const char* shape =
      "in qxrtCalculateFilterPostProcess from [^)]+\\) Dim/endianness/element type of input feature "
      "are not supported.\n";
  const char* range =
      "in qxrtInternalFilterPreprocessBboxes from [^)]+\\) The H or W index is not within the range "
      "of feature map.\n";
  // An empty pattern matches any error text, leaving status and output as the check. A payload of
  // 5 needs 8 + 5 = 13 bytes, one more than the valid C of 12. Thirty announced entries exceed the
  // 16 positions, and their 360 bytes exceed the batch's 256.
  const std::vector<Case> cases = {
      {"an entry limit other than the output width", with([](FilterCase& c) { c.out_w = 5; }), refused, false, ""},
      {"a block of one word", with([](FilterCase& c) { c.block_words = 1; }), refused, false, ""},
      {"a big-endian input", with([](FilterCase& c) { c.in_flags = 1; }), refused, false, ""},
      {"an int16 input", with([](FilterCase& c) { c.in_type = 2; }), refused, false, ""},
      {"a bool output", with([](FilterCase& c) { c.out_type = 17; }), refused, false, ""},
      {"entries shorter than the payload", with([](FilterCase& c) { c.payload = 5; }), refused, true, shape},
      {"a row at the valid height", with([](FilterCase& c) {
         // Height 4 allows rows 0 to 3, so 4 is the first index out of range.
         c.batches[0].push_back({4, 0, {1}});
       }),
       refused, true, range},
      {"a column at the valid width", with([](FilterCase& c) {
         c.batches[0].push_back({0, 4, {1}});
       }),
       refused, true, range},
      {"more entries than the batch holds", with([](FilterCase& c) { c.counts = {30}; }), refused, true, ""},
      {"an int64 output with an entry", with([](FilterCase& c) { c.out_type = 4; }), qxrtErrorIllegalElementType, true,
       ""},
  };
  for (const Case& r : cases) {
    SCOPED_TRACE(r.name);
    std::string errors;
    EXPECT_EQ(Run(r.c, &errors), r.status);
    EXPECT_THAT(errors, ::testing::ContainsRegex(r.log));
    // The first byte separates an untouched output from one written back as zeros.
    EXPECT_EQ(Output(0)[0], r.written ? 0 : 0xAB);
    if (r.written) {
      EXPECT_EQ(std::count(Output(0), Output(0) + OutputSize(0), 0), OutputSize(0)) << "nothing was built";
    }
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
