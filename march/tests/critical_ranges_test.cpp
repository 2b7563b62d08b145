// The raw critical ranges of an instruction list: register chains of detection post-processes
// and filters, and the special regions that hold one tensor per core.
#include "march/critical_ranges.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/movement_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;
using Insts = std::vector<std::shared_ptr<Inst>>;
using Ranges = std::vector<std::pair<size_t, size_t>>;

// One Inst of a test list, by a short code: "dpp", "filter", "conv", "store" (plain), "store+dpp"
// (its input prepared by the detection post-process preprocessing), "store+filter" (a filter
// output), "write:R" (a load into special region R) and "read:R" (an Inst reading region R),
// each optionally followed by "@core".
std::shared_ptr<Inst> Make(const std::string& code) {
  // Without an '@', find returns npos, so the substr on the next line keeps the whole code and the
  // core falls back to 0. "dpp@1" splits into "dpp" and core 1.
  const size_t at = code.find('@');
  const std::string what = code.substr(0, at);
  const uint8_t core = at == std::string::npos ? 0 : static_cast<uint8_t>(std::stoi(code.substr(at + 1)));
  // This one tensor carries every attribute set below. It becomes the input of a store or of an
  // Inst built by type, and the tensor handed to MakeLoadInst for a "write:" code.
  auto tensor = MakeFeature(what, {1, 4, 16, 8});
  std::shared_ptr<Inst> inst;
  if (what == "dpp" || what == "filter" || what == "conv") {
    const int32_t type = what == "dpp" ? DETECTION_POST_PROCESS : what == "filter" ? FILTER : CONV;
    inst = std::make_shared<KindInst>(type, std::vector<std::shared_ptr<Tensor>>{tensor},
                                      std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 4, 16, 8})});
  } else if (what.rfind("store", 0) == 0) {
    // The prefix test lets all three store codes in here. Plain "store" leaves both flags false,
    // which makes it the store that belongs to no chain.
    tensor->attributes->dpp_marked = what == "store+dpp";
    tensor->attributes->is_filter_output = what == "store+filter";
    inst = std::make_shared<StoreInst>("store", tensor);
  } else if (what.rfind("write:", 0) == 0) {
    tensor->attributes->special_region_id = static_cast<uint8_t>(std::stoi(what.substr(6)));
    inst = MakeLoadInst("load", tensor);
  } else {
    // Whatever matched no earlier branch is taken as "read:R", and substr(5) skips that prefix. A
    // misspelt code therefore ends in an exception from substr or stoi instead of a wrong Inst.
    tensor->attributes->special_region_id = static_cast<uint8_t>(std::stoi(what.substr(5)));
    inst = std::make_shared<KindInst>(CONV, std::vector<std::shared_ptr<Tensor>>{tensor},
                                      std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 4, 16, 8})});
  }
  inst->core_id = core;
  return inst;
}

// Turns the iterator pairs of FindCriticalRanges into index pairs that the tables can spell out.
// Indices count from the start of the whole list even when `from` is larger than 0, so a range
// keeps its numbers whichever stretch is searched. The second index is the last Inst of the range
// itself, not one past it.
Ranges Find(const MarchConfig& march, const Insts& insts, uint32_t mode, size_t from = 0) {
  Ranges ranges;
  for (const auto& [first, last] : FindCriticalRanges(march, insts.begin() + from, insts.end(), mode)) {
    ranges.emplace_back(first - insts.begin(), last - insts.begin());
  }
  return ranges;
}

// Each case is searched twice on the same list: mode 1 reports register chains and special
// regions, mode 0 the chains alone. The vectors are compared in order, and the expected ranges are
// sorted by their first Inst, so "dpp@0" at 0 comes before "dpp@1" at 1 although its store is
// later.
TEST(FindCriticalRangesTest, ChainsAndSpecialRegions) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<std::string> insts;
    Ranges mode1;  ///< with the special regions
    Ranges mode0;  ///< without them
  };
  // In a row of heads, the next head ends the chain before it and starts its own: "dpp", "dpp",
  // "conv", "store+dpp" gives {0, 1} and {1, 3}. A matching store closes the chain, so a second
  // store right after it does not lengthen the range. A special region runs from its writer to the
  // last reader before the next writer: readers at 1 and 3 give {0, 3}, and the writer at 4 starts
  // {4, 5}.
  const Case kCases[] = {
      {"no chains", kMarchQ7, {"conv", "store", "conv"}, {}, {}},
      {"detection post-process to its store",
       kMarchQ7,
       {"write:0", "conv", "read:0", "dpp", "conv", "store+dpp"},
       {{0, 2}, {3, 5}},
       {{3, 5}}},
      {"detection post-processes in a row",
       kMarchQ7A,
       {"dpp", "dpp", "conv", "store+dpp"},
       {{0, 1}, {1, 3}},
       {{0, 1}, {1, 3}}},
      {"a store the march gives no register does not end the chain",
       kMarchQ7,
       {"dpp", "store", "store+filter", "store+dpp", "store+dpp"},
       {{0, 3}},
       {{0, 3}}},
      {"a chain without its store stays open", kMarchQ7, {"dpp", "conv"}, {}, {}},
      {"chains are per core",
       kMarchQ7,
       {"dpp@0", "dpp@1", "store+dpp@1", "store+dpp@0"},
       {{0, 3}, {1, 2}},
       {{0, 3}, {1, 2}}},
      {"filters in a row on the first generation",
       kMarchQ7,
       {"filter", "filter", "conv", "store+dpp"},
       {{0, 1}, {1, 3}},
       {{0, 1}, {1, 3}}},
      {"a filter and a detection post-process end at the same store",
       kMarchQ7A,
       {"filter", "dpp", "store+dpp"},
       {{0, 2}, {1, 2}},
       {{0, 2}, {1, 2}}},
      {"the second generation chains no filter", kMarchV31, {"filter", "conv", "store+filter"}, {}, {}},
      {"nor filters in a row there", kMarchV3E, {"filter", "filter", "store+filter"}, {}, {}},
      {"a prepared detection output is no filter result on the second generation",
       kMarchV31,
       {"filter", "store+dpp"},
       {},
       {}},
      {"a writer reaches its last reader",
       kMarchQ7,
       {"write:1", "read:1", "conv", "read:1", "write:1", "read:1"},
       {{0, 3}, {4, 5}},
       {}},
      {"special regions are per region and per core",
       kMarchV31,
       {"write:0@0", "write:1@0", "read:1@1", "read:0@0", "read:2@0"},
       {{0, 3}},
       {}},
      {"a reader without a writer before it", kMarchQ7, {"read:0", "write:0"}, {}, {}},
  };
  // A new config and new Insts for each case keep attributes from leaking between rows.
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.march);
    Insts insts;
    for (const std::string& code : c.insts) insts.push_back(Make(code));
    EXPECT_EQ(Find(*march, insts, 1), c.mode1) << c.name;
    EXPECT_EQ(Find(*march, insts, 0), c.mode0) << c.name;
  }
}

// The full search finds the region range {0, 2} and the chains {1, 3} and {4, 5}. Started at index
// 2, the reader at 2 and the store at 3 have nothing to open their ranges, so they yield nothing
// and only the last pair remains.
TEST(FindCriticalRangesTest, OnlyTheGivenStretchIsSearched) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  Insts insts;
  for (const char* code : {"write:0", "dpp", "read:0", "store+dpp", "dpp", "store+dpp"}) insts.push_back(Make(code));
  EXPECT_EQ(Find(*velna, insts, 1), (Ranges{{0, 2}, {1, 3}, {4, 5}}));
  // From the third Inst on, the writer and the first head lie before the stretch.
  EXPECT_EQ(Find(*velna, insts, 1, 2), (Ranges{{4, 5}}));
  // Starting at the list's size gives an empty stretch, with both iterators at the end, and the
  // result must be empty too.
  EXPECT_TRUE(Find(*velna, insts, 1, insts.size()).empty());
}

}  // namespace
}  // namespace qxdk
