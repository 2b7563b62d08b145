// The DPP result to box tensor operator against a straight-loop reference on random lists of
// every field and output type, with its fill, its count rules and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"
#include "runtime/cpu/cpu_detection_operators.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

using testing_cpu::StoreAs;

// Bytes per element, indexed by the element type number; entry 0 is a placeholder, and types above
// 10 must not be looked up here.
constexpr uint32_t kSizes[11] = {0, 1, 2, 4, 8, 4, 8, 1, 2, 4, 8};

// One operator call. The defaults describe int16 records of six values, 12 bytes each, turned into
// int32 boxes in three slots, with four records behind the header.
struct ResultCase {
  uint32_t in_type = 2;
  uint32_t out_type = 3;
  int32_t fill = -1;
  int32_t fields[6] = {2, 2, 2, 2, 2, 2};
  uint32_t slots = 3;
  // The unit of the count element, independent of the stored record size: a count of 32 means two
  // boxes even when each record occupies 12 bytes.
  uint32_t record_bytes = 16;
  uint32_t in_w = 5;  // valid W of the input: records, the header included
  uint32_t in_c = 6;
  uint32_t out_aligned_w = 0;  // 0: as the valid W
  uint32_t out_aligned_c = 6;
  uint32_t out_layout = 0;
  uint32_t block_words = 9;
  uint32_t inputs = 1;
  std::vector<uint32_t> counts;  // the count element of each batch
  std::vector<uint8_t> records;  // every batch's records after the header, in_w - 1 each
};

// The block is the fill, six field types, the slots and the record bytes, 1 + 6 + 2 = 9 words. A
// smaller block_words cuts words off the end, which is how a block that is too short is made.
std::vector<uint32_t> Params(const ResultCase& c) {
  std::vector<uint32_t> w = {static_cast<uint32_t>(c.fill)};
  for (int32_t f : c.fields) w.push_back(static_cast<uint32_t>(f));
  w.push_back(c.slots);
  w.push_back(c.record_bytes);
  w.resize(c.block_words, 0);
  return w;
}

// The value of `bytes` as an integer of element type `type` (1 to 4, 7 to 10).
int64_t IntegerOf(const uint8_t* bytes, uint32_t type) {
  // Fields may start at odd addresses, since a one-byte field can precede a wider one; memcpy
  // reads them without an aligned load.
  int64_t v = 0;
  switch (type) {
    case 1:
      return static_cast<int8_t>(bytes[0]);
    case 2: {
      int16_t x;
      std::memcpy(&x, bytes, 2);
      return x;
    }
    case 3: {
      int32_t x;
      std::memcpy(&x, bytes, 4);
      return x;
    }
    default:
      std::memcpy(&v, bytes, 8);
      return v;
  }
}

// The straight loop: every aligned output byte, in the NHWC or NCHW native layout.
std::vector<uint8_t> Reference(const ResultCase& c, uint32_t out_bytes) {
  const uint32_t e_in = kSizes[c.in_type];
  const uint32_t et = kSizes[c.out_type];
  const uint32_t aw = c.out_aligned_w != 0 ? c.out_aligned_w : c.slots;
  const uint32_t ac = c.out_aligned_c;
  // Starting from zeros fixes the value of everything the loop skips: the padding of the aligned
  // dimensions and a whole batch whose count has a remainder.
  std::vector<uint8_t> out(out_bytes, 0);
  const size_t per_batch = (c.in_w - 1) * 6 * e_in;
  for (size_t n = 0; n < c.counts.size(); ++n) {
    if (c.counts[n] % c.record_bytes != 0) continue;
    const uint32_t boxes = c.counts[n] / c.record_bytes;
    for (uint32_t s = 0; s < c.slots; ++s) {
      // Records are always six input elements apart, even if the fields fill less. Inside a record
      // the fields are packed, so the pointer moves on by the size of each field's own type.
      const uint8_t* field = c.records.data() + n * per_batch + s * 6 * e_in;
      for (uint32_t f = 0; f < 6; ++f) {
        // With aligned W 3 and C 6, field 2 of slot 1 is element 1 x 6 + 2 = 8 in NHWC and 2 x 3 +
        // 1 = 7 in NCHW.
        const size_t at = c.out_layout == 0 ? ((n * aw + s) * ac + f) * et : ((n * ac + f) * aw + s) * et;
        // The slot loop caps the boxes, so a count above the number of slots copies just the first
        // ones; slots past the count receive the fill in all six fields.
        if (s + 1 <= boxes) {
          StoreAs(&out[at], c.out_type, IntegerOf(field, static_cast<uint32_t>(c.fields[f])));
          field += kSizes[c.fields[f]];
        } else {
          StoreAs(&out[at], c.out_type, c.fill);
        }
      }
    }
  }
  return out;
}

// The bytes of the output's aligned elements (its stored size may be rounded past them).
uint32_t AlignedBytes(const ResultCase& c) {
  const uint32_t aw = c.out_aligned_w != 0 ? c.out_aligned_w : c.slots;
  return static_cast<uint32_t>(c.counts.size()) * aw * c.out_aligned_c * kSizes[c.out_type];
}

class DppResultTest : public CpuSegmentTest {
 protected:
  // Builds a model with two possible inputs and one output, stores the lists and runs the
  // operator. The second input tensor exists in each model but is wired in only when the case asks
  // for more than one input.
  int32_t Run(const ResultCase& c, std::string* errors = nullptr) {
    const auto n = static_cast<uint32_t>(c.counts.size());
    const uint32_t e_in = kSizes[c.in_type];
    testing_qxm::FixtureFeature out = Tensor("out", c.out_type, {n, 1, c.slots, 6}, 2);
    out.aligned[2] = c.out_aligned_w;
    out.aligned[3] = c.out_aligned_c;
    out.layout = c.out_layout;
    const auto m =
        CpuSegmentModel({Tensor("dpp", c.in_type, {n, 1, c.in_w, c.in_c}, 1),
                         Tensor("other", c.in_type, {n, 1, c.in_w, c.in_c}, 1), out},
                        c.inputs == 1 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1}, {2}, 3, Params(c));
    // The stored input: per batch a header record holding the count element, then the records.
    const size_t record = c.in_c * e_in;
    // Room past the last record for records narrower than six fields.
    std::vector<uint8_t> data(n * c.in_w * record + 64, 0);
    for (uint32_t b = 0; b < n; ++b) {
      uint8_t* batch = &data[b * c.in_w * record];
      // One-byte and two-byte inputs keep only the low bytes of the count. Random counts reach at
      // most 11 x 16 + 1 = 177, so one byte holds them.
      std::memcpy(batch, &c.counts[b], std::min<size_t>(e_in, 4));
      for (uint32_t k = 1; k < c.in_w; ++k) {
        // The case's records have no header, so stored record k comes from record k - 1 of its
        // batch. The check below leaves zeros where a case supplies too few bytes.
        const size_t from = (b * (c.in_w - 1) + (k - 1)) * 6 * e_in;
        if (from + 6 * e_in <= c.records.size()) std::memcpy(batch + k * record, &c.records[from], 6 * e_in);
      }
    }
    const uint8_t* segment = StartAtCpuSegment(m, {data, data});
    return Quietly([&] { return qxrtRunCpuSegmentPostProcessDppResult(kRiId, segment); }, errors);
  }
};

// Draws a valid shape whose only possible error is a count with a remainder, so the caller can
// predict the status from the counts alone.
ResultCase RandomCase(std::mt19937& rng) {
  const uint32_t in_types[4] = {1, 2, 3, 4};
  ResultCase c;
  c.in_type = in_types[rng() % 4];
  c.out_type = 1 + rng() % 10;
  c.fill = static_cast<int32_t>(rng());
  const uint32_t e_in = kSizes[c.in_type];
  // Field types whose sizes fit the record of 6 x e_in bytes.
  uint32_t room = 6 * e_in;
  for (int f = 0; f < 6; ++f) {
    uint32_t t = 1 + rng() % 4;
    while (kSizes[t] > room - (5 - f)) --t;
    c.fields[f] = static_cast<int32_t>(t);
    room -= kSizes[t];
  }
  c.slots = rng() % 7;
  c.in_w = c.slots + 1 + rng() % 3;
  c.record_bytes = 1 + rng() % 16;
  c.out_aligned_w = c.slots + rng() % 3;
  // An aligned width of 0 would be taken as "same as the slots", so it is raised to 1.
  if (c.out_aligned_w == 0) c.out_aligned_w = 1;
  c.out_aligned_c = 6 + rng() % 3;
  c.out_layout = rng() % 2 == 0 ? 0 : 2;
  const uint32_t n = 1 + rng() % 3;
  for (uint32_t b = 0; b < n; ++b) {
    // The number of boxes can exceed both the slots and the stored records, and one count in eight
    // gets an extra 1, which is a remainder unless the record bytes are 1.
    const uint32_t boxes = rng() % (c.in_w + 3);
    c.counts.push_back(boxes * c.record_bytes + (rng() % 8 == 0 ? 1 : 0));
  }
  c.records.resize(n * (c.in_w - 1) * 6 * e_in);
  for (uint8_t& b : c.records) b = static_cast<uint8_t>(rng());
  return c;
}

TEST_F(DppResultTest, MatchesTheReferenceOnRandomLists) {
  std::mt19937 rng(133);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    ResultCase c = RandomCase(rng);
    // A draw without slots is turned into one slot, which needs a header and at least one record.
    // The record bytes are then extended to match the larger width.
    if (c.slots == 0) c.slots = 1, c.in_w = std::max(c.in_w, 2u), c.out_aligned_w = std::max(c.out_aligned_w, 1u);
    c.records.resize(c.counts.size() * (c.in_w - 1) * 6 * kSizes[c.in_type], 0x5A);
    bool remainder = false;
    for (uint32_t k : c.counts) remainder = remainder || k % c.record_bytes != 0;
    std::string errors;
    // A remainder in one batch makes the whole call fail, yet the output is compared in either
    // case, because the other batches must still be converted.
    ASSERT_EQ(Run(c, &errors), remainder ? qxrtErrorIllegalCPUOperator : qxrtSuccess) << errors;
    const std::vector<uint8_t> want = Reference(c, AlignedBytes(c));
    ASSERT_EQ(std::vector<uint8_t>(Output(0), Output(0) + AlignedBytes(c)), want);
    Restart();
  }
}

TEST_F(DppResultTest, EdgeCases) {
  struct Case {
    const char* name;
    ResultCase c;
    std::vector<uint8_t> first_slots;  // the bytes of the first slots of batch 0
  };
  std::vector<Case> cases;
  {
    ResultCase c;
    c.counts = {0};
    c.records.assign(4 * 12, 1);
    c.out_type = 7;
    cases.push_back({"no boxes: every slot filled, -1 wraps to 255 in uint8", c, std::vector<uint8_t>(18, 255)});
  }
  {
    // Ten boxes announced, three slots: exactly three copied.
    ResultCase c;
    c.counts = {160};
    c.out_type = 1;
    // Each int16 is stored low byte first, so the values are 0 to 23. The fourth record holds 18
    // to 23 and must not appear in the output.
    for (int i = 0; i < 4 * 6; ++i) c.records.push_back(static_cast<uint8_t>(i)), c.records.push_back(0);
    std::vector<uint8_t> want;
    for (int i = 0; i < 18; ++i) want.push_back(static_cast<uint8_t>(i));
    cases.push_back({"more boxes than slots", c, want});
  }
  {
    // Int16 records of 12 bytes read as four 16-bit and two 8-bit fields; the last two bytes
    // stay unread.
    ResultCase c;
    c.counts = {16};
    c.fields[4] = 1;
    c.fields[5] = 1;
    c.out_type = 3;
    // 0xFE 0xFF is -2 as int16 and 0x85 is 133 - 256 = -123 as int8; both must keep their sign
    // when widened to int32.
    c.records = {1, 0, 2, 0, 0xFE, 0xFF, 4, 0, 0x85, 7, 9, 9};
    c.records.resize(4 * 12, 0);
    std::vector<uint8_t> want(24, 0);
    const int32_t v[6] = {1, 2, -2, 4, -123, 7};
    std::memcpy(want.data(), v, 24);
    cases.push_back({"mixed field sizes", c, want});
  }
  {
    ResultCase c;
    c.counts = {16};
    c.in_type = 3;
    c.out_type = 5;
    c.fields[0] = c.fields[1] = c.fields[2] = c.fields[3] = c.fields[4] = c.fields[5] = 3;
    // 16777216 is 2^24, up to which float32 represents each integer exactly, so a bytewise
    // comparison is possible.
    const int32_t v[6] = {16777216, -16777215, 3, 0, 1, -1};
    c.records.resize(4 * 24, 0);
    std::memcpy(c.records.data(), v, 24);
    std::vector<uint8_t> want(24);
    const float f[6] = {16777216.0f, -16777215.0f, 3.0f, 0.0f, 1.0f, -1.0f};
    std::memcpy(want.data(), f, 24);
    cases.push_back({"float32 receives integers exactly", c, want});
  }
  for (const Case& e : cases) {
    SCOPED_TRACE(e.name);
    std::string errors;
    ASSERT_EQ(Run(e.c, &errors), qxrtSuccess) << errors;
    // These bytes are worked out by hand and so check the reference too, which the next line
    // applies to the remaining slots and the padding.
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + e.first_slots.size()), e.first_slots);
    EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + AlignedBytes(e.c)), Reference(e.c, AlignedBytes(e.c)));
    Restart();
  }
}

TEST_F(DppResultTest, Refusals) {
  struct Case {
    const char* name;
    ResultCase c;
    int32_t status;
    bool written;
  };
  ResultCase ok;
  ok.counts = {32, 16};
  ok.records.assign(2 * 4 * 12, 3);
  // Each case changes its own copy of the accepted one, so it is refused for that single change
  // and not for an earlier one.
  auto with = [&ok](auto change) {
    ResultCase c = ok;
    change(c);
    return c;
  };
  const int32_t refused = qxrtErrorIllegalCPUOperator;
  const std::vector<Case> cases = {
      {"two inputs", with([](ResultCase& c) { c.inputs = 2; }), refused, false},
      {"a block of eight words", with([](ResultCase& c) { c.block_words = 8; }), refused, false},
      {"a field type of 5", with([](ResultCase& c) { c.fields[2] = 5; }), refused, false},
      {"record bytes 0", with([](ResultCase& c) { c.record_bytes = 0; }), refused, false},
      {"five values per record", with([](ResultCase& c) { c.in_c = 5; }), refused, false},
      {"no room for the slots", with([](ResultCase& c) { c.in_w = 3; }), refused, false},
      {"fields wider than a record", with([](ResultCase& c) {
         // Six int8 values make a record of 6 bytes, while the six int16 fields need 12.
         c.in_type = 1;
         c.records.assign(2 * 4 * 6, 3);
       }),
       refused, false},
      {"an int4 output", with([](ResultCase& c) { c.out_type = 13; }), refused, false},
      {"a count that is no multiple of the record bytes", with([](ResultCase& c) { c.counts[0] = 33; }), refused, true},
  };
  for (const Case& r : cases) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Run(r.c), r.status);
    // The reference and the size table are used only for the case that writes output; the int4
    // type 13 has no entry in kSizes.
    if (r.written) {
      // The failing batch stays 0; the other is converted and written.
      EXPECT_EQ(std::vector<uint8_t>(Output(0), Output(0) + AlignedBytes(r.c)), Reference(r.c, AlignedBytes(r.c)));
      // Not even the fill is written to the failing batch: with a fill of -1 this byte would be
      // 0xFF.
      EXPECT_EQ(Output(0)[0], 0);
    } else {
      // The output still has the byte it held before the call, so the refusal came before the
      // first slot was written.
      EXPECT_EQ(Output(0)[0], 0xAB);
    }
    Restart();
  }
}

}  // namespace
}  // namespace qxdk
