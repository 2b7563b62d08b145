// The CPU operators' record sort against a pointer-walking transcription of the same quicksort,
// with the order of equal keys it fixes, and the element conversion over a table of values.
#include "runtime/cpu/cpu_operator_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/status.h"

namespace qxdk {
namespace {

// A record of the sort tests: a key, a tag that tells equal keys apart, and padding bytes that
// must travel with the record.
struct Record {
  // Key, tag and pad fill the 8 bytes without gaps, so a memcmp of whole records compares only
  // bytes the tests have set.
  int32_t key;
  char tag;
  uint8_t pad[3];
};

// The user pointer must lead to an int, which counts the calls. Keys are compared rather than
// subtracted, as a difference could overflow.
int32_t ByKey(const void* a, const void* b, void* calls) {
  ++*static_cast<int*>(calls);
  const int32_t x = static_cast<const Record*>(a)->key;
  const int32_t y = static_cast<const Record*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The reference: the classic quicksort written with unbounded pointer scans and a byte rotation,
// step for step as its description reads.
void ReferenceSort(void* base, size_t count, size_t size, qxrt_record_compare_t cmp, void* user) {
  auto swap = [size](char* a, char* b) {
    for (size_t i = 0; i < size; ++i) std::swap(a[i], b[i]);
  };
  char* const first = static_cast<char*>(base);
  if (count == 0) return;
  // Ranges whose ends lie at most four records apart, so up to five records, are left unsorted by
  // the partition loop; the insertion pass below finishes them.
  const size_t max_thresh = 4 * size;
  if (count > 4) {
    char* lo = first;
    char* hi = lo + size * (count - 1);
    // The null pair is a sentinel: popping it empties the stack and ends the loop before its
    // pointers are used.
    std::vector<std::pair<char*, char*>> stack = {{nullptr, nullptr}};
    while (!stack.empty()) {
      char* mid = lo + size * ((hi - lo) / size >> 1);
      // Orders the first, middle and last record, which leaves the median at mid. The ends then
      // stop the unguarded scans below, provided that cmp is a consistent order.
      if (cmp(mid, lo, user) < 0) swap(mid, lo);
      if (cmp(hi, mid, user) < 0) {
        swap(mid, hi);
        if (cmp(mid, lo, user) < 0) swap(mid, lo);
      }
      char* l = lo + size;
      char* r = hi - size;
      do {
        while (cmp(l, mid, user) < 0) l += size;
        while (cmp(mid, r, user) < 0) r -= size;
        // Both scans stop at keys equal to the pivot, so equal records are swapped too; this is
        // what makes the sort unstable.
        if (l < r) {
          swap(l, r);
          // mid is an address, not a copy of the record, so it must follow the pivot when a swap
          // moves it; otherwise the scans would compare with another record.
          if (mid == l) {
            mid = r;
          } else if (mid == r) {
            mid = l;
          }
          l += size;
          r -= size;
        } else if (l == r) {
          l += size;
          r -= size;
          break;
        }
      } while (l <= r);
      if (static_cast<size_t>(r - lo) <= max_thresh) {
        if (static_cast<size_t>(hi - l) <= max_thresh) {
          lo = stack.back().first;
          hi = stack.back().second;
          stack.pop_back();
        } else {
          lo = l;
        }
      } else if (static_cast<size_t>(hi - l) <= max_thresh) {
        hi = r;
      } else if (r - lo > hi - l) {
        // The larger part is stacked and the smaller one handled next, which keeps the stack depth
        // logarithmic in count.
        stack.emplace_back(lo, r);
        lo = l;
      } else {
        stack.emplace_back(l, hi);
        hi = r;
      }
    }
  }
  char* const end = first + size * (count - 1);
  char* tmp = first;
  // The partitions leave the smallest record among the first five at most. Moving it to the front
  // makes it a sentinel: the scan for the insertion place needs no bound, as nothing compares
  // below it.
  char* const thresh = std::min(end, first + max_thresh);
  for (char* run = tmp + size; run <= thresh; run += size) {
    if (cmp(run, tmp, user) < 0) tmp = run;
  }
  if (tmp != first) swap(tmp, first);
  // The loop adds size before its first test, so it begins at the third record; the second is
  // already in order behind the smallest.
  char* run = first + size;
  while ((run += size) <= end) {
    tmp = run - size;
    while (cmp(run, tmp, user) < 0) tmp -= size;
    tmp += size;
    if (tmp != run) {
      // Rotates the record at run down to tmp one byte column at a time: each pass saves one byte,
      // shifts that byte of the records in between up by one record and drops the saved byte into
      // the record at tmp.
      for (char* trav = run + size - 1; trav >= run; --trav) {
        const char c = *trav;
        char* h = trav;
        for (char* l = trav - size; l >= tmp; l -= size) {
          *h = *l;
          h = l;
        }
        *h = c;
      }
    }
  }
}

std::string Tags(const std::vector<Record>& records) {
  std::string s;
  for (const Record& r : records) s += r.tag;
  return s;
}

TEST(CpuOperatorSupportTest, SortKeepsTheQuicksortOrderOfEqualKeys) {
  // Traced by hand: the median swap and two partition swaps leave d before a among the ones, where
  // a stable sort gives "ceabdf".
  std::vector<Record> records = {{1, 'a', {}}, {1, 'b', {}}, {0, 'c', {}}, {1, 'd', {}}, {0, 'e', {}}, {1, 'f', {}}};
  int calls = 0;
  // The swaps give "cbadef", "ceadbf" and "cedabf" in turn; the insertion pass then finds nothing
  // to move.
  qxrtInternalSortRecords(records.data(), records.size(), sizeof(Record), ByKey, &calls);
  EXPECT_EQ(Tags(records), "cedabf");
}

TEST(CpuOperatorSupportTest, SortMatchesTheReferenceOnRandomRecords) {
  std::mt19937 rng(7);
  // Counts 4 and 5 lie on either side of the point where the partition loop starts. A key range of
  // 1 makes all keys of the random rounds equal.
  for (size_t count : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 16u, 33u, 100u, 1000u}) {
    for (int32_t key_range : {1, 3, 50, 1 << 30}) {
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(std::to_string(count) + " records, keys below " + std::to_string(key_range));
        std::vector<Record> records(count);
        for (size_t i = 0; i < count; ++i) {
          const auto key = static_cast<int32_t>(rng() % static_cast<uint32_t>(key_range));
          // Sorted, reversed and random inputs all take their own paths through the partitions.
          records[i].key = round == 0 ? static_cast<int32_t>(i) : round == 1 ? -static_cast<int32_t>(i) : key;
          // Tags repeat after 90 records, but the pad bytes tell those apart: records 0 and 90
          // both carry '!', with pads of 0 and 90.
          records[i].tag = static_cast<char>('!' + i % 90);
          std::memset(records[i].pad, static_cast<int>(i), sizeof records[i].pad);
        }
        std::vector<Record> want = records;
        int got_calls = 0;
        int want_calls = 0;
        qxrtInternalSortRecords(records.data(), count, sizeof(Record), ByKey, &got_calls);
        ReferenceSort(want.data(), count, sizeof(Record), ByKey, &want_calls);
        if (count != 0) {
          ASSERT_EQ(std::memcmp(records.data(), want.data(), count * sizeof(Record)), 0);
        }
        // Guards against the reference and the sort being wrong in the same way.
        EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                                   [](const Record& a, const Record& b) { return a.key < b.key; }));
      }
    }
  }
}

TEST(CpuOperatorSupportTest, SortMovesRecordsOfAnySize) {
  // Records of 1, 3 and 24 bytes: the first byte is the key, the rest must move with it.
  std::mt19937 rng(11);
  for (size_t size : {1u, 3u, 24u}) {
    SCOPED_TRACE(size);
    const size_t count = 57;
    std::vector<uint8_t> got(count * size);
    for (size_t i = 0; i < count; ++i) {
      // 57 records share 20 possible keys, so duplicates are certain. The other bytes follow from
      // the key: key 3 gives 22, then 23. Equal keys mean identical records, so this test checks
      // that records stay whole, not the order of ties.
      got[i * size] = static_cast<uint8_t>(rng() % 20);
      for (size_t b = 1; b < size; ++b) got[i * size + b] = static_cast<uint8_t>(got[i * size] * 7 + b);
    }
    std::vector<uint8_t> want = got;
    auto by_first_byte = [](const void* a, const void* b, void*) -> int32_t {
      return *static_cast<const uint8_t*>(a) - *static_cast<const uint8_t*>(b);
    };
    qxrtInternalSortRecords(got.data(), count, size, by_first_byte, nullptr);
    ReferenceSort(want.data(), count, size, by_first_byte, nullptr);
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < count; ++i) {
      for (size_t b = 1; b < size; ++b) ASSERT_EQ(got[i * size + b], static_cast<uint8_t>(got[i * size] * 7 + b));
    }
  }
}

TEST(CpuOperatorSupportTest, SortStaysInsideTheRecordsUnderAComparisonThatIsNoOrder) {
  // Random answers would carry unbounded scans past both ends; the records must come out as a
  // permutation of themselves (AddressSanitizer watches the reads).
  std::mt19937 rng(3);
  for (size_t count : {5u, 9u, 64u, 300u}) {
    std::vector<Record> records(count);
    for (size_t i = 0; i < count; ++i) records[i] = {static_cast<int32_t>(i), 'x', {}};
    // An allocation of the exact size, so a read past either end leaves it and AddressSanitizer
    // can report it. ReferenceSort is not run here because its scans have no bounds.
    auto* heap = new Record[count];
    std::copy(records.begin(), records.end(), heap);
    auto noise = [](const void*, const void*, void* user) -> int32_t {
      return static_cast<int32_t>((*static_cast<std::mt19937*>(user))() % 3) - 1;
    };
    qxrtInternalSortRecords(heap, count, sizeof(Record), noise, &rng);
    std::vector<int32_t> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(heap[i].key);
    delete[] heap;
    // Keys that sort to 0 up to count - 1 prove that no record was lost or doubled.
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(keys[i], static_cast<int32_t>(i)) << count;
  }
}

// One conversion: the source bytes of its type and the bytes expected in the destination type.
struct ConversionCase {
  const char* name;
  uint32_t src_type;
  std::vector<uint8_t> src;
  uint32_t dst_type;
  // For a refused conversion these are the 0xAB fill bytes, so the destination must stay
  // untouched.
  std::vector<uint8_t> want;
  int32_t status;
};

template <typename T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

TEST(CpuOperatorSupportTest, ElementConversionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Type numbers as the rows use them: 1 to 4 are int8 to int64, 5 and 6 float32 and float64, 7 to
  // 10 uint8 to uint64. Narrowing keeps the low bits: 300 = 256 + 44 gives 44, and 1e20 minus five
  // times 2^64 gives 7766279631452241920. 2^24 + 1 lies halfway between two floats and goes to the
  // even one.
  const std::vector<ConversionCase> cases = {
      {"int8 -1 into uint8 wraps", 1, Bytes<int8_t>(-1), 7, Bytes<uint8_t>(255), 0},
      {"int32 300 into int8 keeps the low byte", 3, Bytes<int32_t>(300), 1, Bytes<int8_t>(44), 0},
      {"int16 sign-extends into int64", 2, Bytes<int16_t>(-32768), 4, Bytes<int64_t>(-32768), 0},
      {"uint16 65535 into int16", 8, Bytes<uint16_t>(65535), 2, Bytes<int16_t>(-1), 0},
      {"uint32 zero-extends into int64", 9, Bytes<uint32_t>(0x80000000u), 4, Bytes<int64_t>(0x80000000ll), 0},
      {"int32 2^24 + 1 rounds to nearest even in float32", 3, Bytes<int32_t>(16777217), 5, Bytes<float>(16777216.0f),
       0},
      {"int32 2^24 + 3 rounds up in float32", 3, Bytes<int32_t>(16777219), 5, Bytes<float>(16777220.0f), 0},
      {"int64 2^53 + 1 into float64", 4, Bytes<int64_t>((1ll << 53) + 1), 6, Bytes<double>(9007199254740992.0), 0},
      {"uint64 max into float32", 10, Bytes<uint64_t>(~0ull), 5, Bytes<float>(18446744073709551616.0f), 0},
      {"float32 -1.9 truncates toward zero", 5, Bytes<float>(-1.9f), 3, Bytes<int32_t>(-1), 0},
      {"float32 2.9 into uint8", 5, Bytes<float>(2.9f), 7, Bytes<uint8_t>(2), 0},
      {"float64 -1 into uint8 wraps", 6, Bytes<double>(-1.0), 7, Bytes<uint8_t>(255), 0},
      {"float64 300.7 into int8 wraps after truncation", 6, Bytes<double>(300.7), 1, Bytes<int8_t>(44), 0},
      {"float64 1e20 into int64: the integer modulo 2^64", 6, Bytes<double>(1e20), 4,
       Bytes<int64_t>(7766279631452241920ll), 0},
      {"float64 -1e20 into uint64", 6, Bytes<double>(-1e20), 10, Bytes<uint64_t>(0 - 7766279631452241920ull), 0},
      {"float64 2^63 into uint64 exactly", 6, Bytes<double>(9223372036854775808.0), 10,
       Bytes<uint64_t>(0x8000000000000000ull), 0},
      {"NaN into int32 gives 0", 6, Bytes<double>(nan), 3, Bytes<int32_t>(0), 0},
      {"float64 0.1 rounds into float32", 6, Bytes<double>(0.1), 5, Bytes<float>(0.1f), 0},
      {"float32 into float64 exactly", 5, Bytes<float>(0.1f), 6, Bytes<double>(static_cast<double>(0.1f)), 0},
      {"float64 beyond float32 gives infinity", 6, Bytes<double>(1e300), 5,
       Bytes<float>(std::numeric_limits<float>::infinity()), 0},
      {"int4 source refused", 13, {0}, 3, {0xAB, 0xAB, 0xAB, 0xAB}, qxrtErrorIllegalCPUOperator},
      {"bool destination refused", 1, {1}, 17, {0xAB}, qxrtErrorIllegalCPUOperator},
      {"unknown source refused", 0, {1}, 1, {0xAB}, qxrtErrorIllegalCPUOperator},
      {"type 18 refused as an illegal type", 18, {1}, 1, {0xAB}, qxrtErrorIllegalElementType},
      {"the source is checked first", 18, {1}, 11, {0xAB}, qxrtErrorIllegalElementType},
      {"then the destination", 11, {1}, 18, {0xAB}, qxrtErrorIllegalCPUOperator},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src = c.src;
    // Pads each source to eight bytes, the width of the largest types in the table, so that a
    // short source is never read past its end.
    src.resize(8, 0);
    std::vector<uint8_t> got(c.want.size(), 0xAB);
    EXPECT_EQ(qxrtInternalConvertElement(got.data(), c.dst_type, src.data(), c.src_type), c.status);
    EXPECT_EQ(got, c.want);
  }
}

TEST(CpuOperatorSupportTest, ElementTypeCheck) {
  for (uint32_t type = 0; type < 40; ++type) {
    // Types from 18 up are tested first because the range from 11 up would take them too; 1 to 10
    // are left as convertible.
    const int32_t want = type >= 18                ? qxrtErrorIllegalElementType
                         : type == 0 || type >= 11 ? qxrtErrorIllegalCPUOperator
                                                   : qxrtSuccess;
    EXPECT_EQ(qxrtInternalCheckConvertibleElementType(type), want) << type;
  }
}

}  // namespace
}  // namespace qxdk
