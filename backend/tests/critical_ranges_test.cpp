// Merging the raw critical ranges of an instruction list, and its checks.
#include "backend/critical_ranges.h"

#include <gtest/gtest.h>

#include "inst/structure_insts.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// Ten no-op Insts; `cores` gives the core of each (all 0 when empty).
std::vector<std::shared_ptr<Inst>> MakeList(const std::vector<uint8_t>& cores = {}) {
  std::vector<std::shared_ptr<Inst>> insts;
  for (int i = 0; i < 10; ++i) {
    auto inst = MakeInst<NopInst>("nop" + std::to_string(i), std::vector<std::shared_ptr<Tensor>>{},
                                  std::vector<std::shared_ptr<Tensor>>{});
    // A list of cores that is not empty needs ten entries, because the index runs to 9 without a
    // check.
    inst->core_id = cores.empty() ? 0 : cores[i];
    insts.push_back(inst);
  }
  return insts;
}

using Pairs = std::vector<std::pair<int, int>>;

// The raw map of inclusive (first, last) index pairs.
RawCriticalRanges Raw(const std::vector<std::shared_ptr<Inst>>& insts, const Pairs& pairs) {
  RawCriticalRanges raw;
  // The map holds iterators into insts, so the list must stay alive and unchanged until the merged
  // ranges have been read. Two pairs with the same first index would leave the later one alone in
  // the map.
  for (const auto& [first, last] : pairs) raw[insts.begin() + first] = insts.begin() + last;
  return raw;
}

Pairs Indices(const std::vector<std::shared_ptr<Inst>>& insts, const std::vector<CriticalRange>& ranges) {
  Pairs result;
  for (const auto& [start, end] : ranges) {
    // The end is one past the last instruction, so a range that reaches the end of the list would
    // give 10.
    result.emplace_back(static_cast<int>(start - insts.cbegin()), static_cast<int>(end - insts.cbegin()));
  }
  return result;
}

TEST(CriticalRangesTest, Merging) {
  struct Case {
    const char* name;
    Pairs raw;   // inclusive
    Pairs want;  // half-open
  };
  // Ranges merge when they share an instruction. 2 to 4 and 4 to 6 share index 4 and become 2 to 7
  // with the end left out; 2 to 4 and 5 to 6 share none and stay two ranges, although no
  // instruction lies between them.
  const Case cases[] = {
      {"none", {}, {}},
      {"overlapping ranges merge", {{2, 4}, {4, 6}}, {{2, 7}}},
      {"touching ranges stay apart", {{2, 4}, {5, 6}}, {{2, 5}, {5, 7}}},
      {"a chain of overlaps is one group", {{0, 2}, {2, 4}, {4, 8}}, {{0, 9}}},
      {"a range inside another", {{1, 8}, {3, 4}}, {{1, 9}}},
      {"sorted by start", {{7, 7}, {0, 1}, {3, 5}}, {{0, 2}, {3, 6}, {7, 8}}},
  };
  for (const Case& c : cases) {
    const auto insts = MakeList();
    EXPECT_EQ(Indices(insts, MergeCriticalRanges(Raw(insts, c.raw))), c.want) << c.name;
  }
}

TEST(CriticalRangesTest, BrokenRulesAreInternalErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> cores;
    Pairs raw;
    const char* message;
  };
  // The range 1 to 4 crosses from core 0 to core 1 at index 3.
  const Case cases[] = {
      {"a range over two cores",
       {0, 0, 0, 1, 1, 1, 1, 1, 1, 1},
       {{1, 4}},
       "Current implementation requires all in each critical range on the same core"},
      {"a range that ends before it starts", {}, {{5, 3}}, "invalid critical range"},
  };
  for (const Case& c : cases) {
    // The list is built inside the child, which the broken rule then ends without stopping the
    // other cases.
    const ChildResult result = RunInChild([&] {
      const auto insts = MakeList(c.cores);
      MergeCriticalRanges(Raw(insts, c.raw));
    });
    EXPECT_NE(result.signal, 0) << c.name;
    EXPECT_NE(result.output.find(std::string("internal error: ") + c.message), std::string::npos) << c.name << "\n"
                                                                                                  << result.output;
  }
}

}  // namespace
}  // namespace qxdk
