// The boundary search over scripted groups: goal "first", pruning, ties, the trial answers of the
// groups it drops, the balance goal, one instruction per group, the thread count, the fatal
// single-instruction failure, results that do not depend on the number of worker threads, and the
// joins of a transpose kept whole.
#include "backend/search/boundary_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "backend/search/search_cache.h"
#include "backend/search/tests/search_fixture.h"
#include "common/report.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "march/interface/support_rules.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTestInst;
using testing::ScriptedOutcome;
using testing::SearchFixture;

LayerGroupChain Search(SearchFixture& f, const SearchSettings& settings, CacheInfo& cache) {
  return _DetermineLayerGroups(settings, f.insts, 0, 0, static_cast<uint32_t>(f.insts.size()), {}, cache);
}

std::set<std::pair<uint32_t, uint32_t>> Tried(const SearchFixture& f) {
  std::set<std::pair<uint32_t, uint32_t>> tried;
  for (const auto& e : f.log->entries) tried.insert({e.first, e.last});
  return tried;
}

TEST(BoundarySearchTest, GoalFirstKeepsTheFirstEndAndSkipsReachedEnds) {
  // With the optimisation flag on, row 0 fills ends 1 to 16; later rows skip every end already
  // reached and try only the new ones.
  SearchFixture f(20);
  CacheInfo cache;
  EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalFirst), cache)), "0-3 4-19");
  const auto tried = Tried(f);
  EXPECT_EQ(tried.count({1, 1}), 0u) << "end 2 was reached from row 0";
  EXPECT_EQ(tried.count({1, 16}), 1u);
  EXPECT_EQ(tried.size(), 16u + 4u);

  // With the flag off every beginning stops at its first success.
  SearchFixture g(4);
  EXPECT_EQ(SearchFixture::Describe(Search(g, g.Settings(kGoalFirst, false), cache)), "0-0 1-1 2-2 3-3");
  EXPECT_EQ(g.log->entries.size(), 4u);
}

TEST(BoundarySearchTest, FirstGenerationPrunesPrefixesThatCannotWin) {
  SearchFixture f(3);
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = e - b + 1 == 2 ? 50 : 100;
    return o;
  };
  CacheInfo cache;
  EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalCycle), cache)), "0-2");
  // [1, 1]: the prefix of 100 cycles cannot beat the 50 of [0, 1] at end 2.
  const std::set<std::pair<uint32_t, uint32_t>> want{{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}};
  EXPECT_EQ(Tried(f), want);
}

TEST(BoundarySearchTest, TiesKeepTheLongerLastGroup) {
  SearchFixture f(2);
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = b == e ? 100 : 200;
    o.ddr_bytes = b == e ? 10 : 20;
    return o;
  };
  for (const uint32_t jobs : {1u, 4u}) {
    f.options.jobs = jobs;
    CacheInfo cache;
    EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalCycle), cache)), "0-1") << jobs;
  }
}

TEST(BoundarySearchTest, TheGroupsTheSearchDropsHoldNoTrialAnswers) {
  // A candidate's remembered trial answers serve its own search only: the losers and the failures
  // must go without them, also while their outcomes wait on worker threads for an earlier end (the
  // slow [0, 5] here) before they are weighed. The answers change no choice.
  const auto script = [](bool remembered) {
    return [remembered](uint32_t b, uint32_t e, const layer_group_choices_t&) {
      ScriptedOutcome o;
      o.remembered = remembered;
      o.cycles = 100 + (b * 7 + e * 3) % 11 * 10 + (e - b) * 5;
      if (b != e && (b + e) % 5 == 0) o.status = LayerGroup::OUT_OF_SRAM;
      if (b == 0 && e == 5) o.work_us = 3000;
      return o;
    };
  };
  SearchFixture plain(12);
  plain.script = script(false);
  CacheInfo plain_cache;
  const std::string want = SearchFixture::Describe(Search(plain, plain.Settings(kGoalCycle), plain_cache));
  {
    SearchFixture f(12);
    f.script = script(true);
    const auto group = f.Group(0, 1);
    group->TryCompile(layer_group_choices_t{}, false);
    ASSERT_NE(group->trial_answers_, nullptr) << "a scripted group remembers its answers";
    group->ForgetTrialAnswers();
  }
  for (const uint32_t jobs : {1u, 4u, 16u}) {
    SearchFixture f(12);
    f.script = script(true);
    f.options.jobs = jobs;
    {
      CacheInfo cache;
      EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalCycle), cache)), want) << "jobs " << jobs;
    }
    EXPECT_GT(f.log->count.load(), 12u);
    EXPECT_EQ(f.log->dropped_with_answers.load(), 0u) << "jobs " << jobs;
  }
}

TEST(BoundarySearchTest, BalanceGoal) {
  struct Case {
    uint64_t second_bytes;
    const char* want;
  };
  // [0, 1] costs 2000 cycles and 20000 bytes; [0, 0] 900 and 11500; [1, 1] 900 and the value.
  // 1800 / 23000: 15% more traffic against 2 x 10% fewer cycles wins; 1800 / 26000 does not;
  // 2000 / 20000 (equal) never replaces.
  const Case cases[] = {{11500, "0-0 1-1"}, {14500, "0-1"}};
  for (const Case& c : cases) {
    for (const uint32_t jobs : {1u, 3u}) {
      SearchFixture f(2);
      f.options.jobs = jobs;
      f.options.balance_factor = 2;
      f.script = [&c](uint32_t b, uint32_t e, const layer_group_choices_t&) {
        ScriptedOutcome o;
        if (b != e) {
          o.cycles = 2000;
          o.ddr_bytes = 20000;
        } else {
          o.cycles = 900;
          o.ddr_bytes = b == 0 ? 11500 : c.second_bytes;
        }
        return o;
      };
      CacheInfo cache;
      EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalBalance), cache)), c.want) << c.second_bytes;
    }
  }
  SearchFixture f(2);
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = b == e ? 1000 : 2000;
    o.ddr_bytes = b == e ? 10000 : 20000;
    return o;
  };
  CacheInfo cache;
  EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalBalance), cache)), "0-1") << "equal chains";
}

TEST(BoundarySearchTest, OneInstructionPerGroupWithSizeOne) {
  SearchFixture f(3);
  SearchSettings settings = f.Settings(kGoalCycle);
  settings.max_layer_group_size = 1;
  CacheInfo cache;
  EXPECT_EQ(SearchFixture::Describe(Search(f, settings, cache)), "0-0 1-1 2-2");
}

TEST(BoundarySearchTest, ThreadCount) {
  SearchFixture f(3);
  f.options.jobs = 8;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  f.script = [&](uint32_t, uint32_t, const layer_group_choices_t&) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    return ScriptedOutcome{};
  };
  const SearchSettings settings = f.Settings(kGoalCycle);
  EXPECT_EQ(SearchThreadCount(settings, 3), 3u);
  CacheInfo cache;
  EXPECT_EQ(SearchFixture::Describe(Search(f, settings, cache)), "0-2");
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "trials run on the workers";

  f.options.jobs = 1;
  EXPECT_EQ(SearchThreadCount(f.Settings(kGoalCycle), 3), 0u) << "serial";
  f.options.jobs = 8;
  EXPECT_EQ(SearchThreadCount(f.Settings(kGoalFirst), 3), 0u) << "goal first is serial";
  EXPECT_EQ(SearchThreadCount(f.Settings(kGoalCycle, false), 3), 0u) << "without optimal-layer-group";
}

TEST(BoundarySearchDeathTest, SingleInstructionThatCannotRunEndsTheCompile) {
  for (const uint32_t jobs : {1u, 4u}) {
    for (const bool with_cache : {false, true}) {
      SearchFixture f(2);
      f.options.jobs = jobs;
      f.options.cache_enabled = with_cache ? 1 : 0;
      f.options.cache_file = "unused.json";
      // [0, 1] fails too, so end 2 is reached only through [1, 1].
      f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
        ScriptedOutcome o;
        if (b == 1 || e == 1) o.status = LayerGroup::OUT_OF_SRAM;
        return o;
      };
      const SearchSettings settings = f.Settings(kGoalCycle);
      const std::string want = std::string(
                                   "^INFO: Unsupported model: failed to run layer #1 \\(i1\\), reason: "
                                   "CANNOT_RUN") +
                               (with_cache ? "\\. Please try again without --cache\n$" : "\n$");
      EXPECT_EXIT(
          {
            CacheInfo cache;
            Search(f, settings, cache);
          },
          ::testing::ExitedWithCode(1), want)
          << jobs << " " << with_cache;
    }
  }
}

TEST(BoundarySearchDeathTest, InstructionThatCannotRunIsNamedByTheLayerItWasMadeFrom) {
  SearchFixture f(2);
  f.options.jobs = 1;
  auto layer =
      testing::MakeTestInst(TRANSPOSE, "user_transpose", {testing::MakeFeature("x")}, {testing::MakeFeature("y")});
  f.insts[1]->SetOriginalInst(layer.get());
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    if (b == 1 || e == 1) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  const SearchSettings settings = f.Settings(kGoalCycle);
  EXPECT_EXIT(
      {
        CacheInfo cache;
        Search(f, settings, cache);
      },
      ::testing::ExitedWithCode(1),
      "^INFO: Unsupported model: failed to run layer #1 \\(user_transpose\\), reason: CANNOT_RUN\n$");
}

// Of several candidates that each end the compile, the one reported is the first the search folds
// (the earliest end, then the earliest beginning) whatever the thread count: a group that begins
// early but ends late, reached first by one thread walking the beginnings in turn and last by the
// threads that fold the ends in turn, named another failure on one thread than on several.
TEST(BoundarySearchDeathTest, TheFailureReportedDoesNotDependOnTheThreadCount) {
  struct Case {
    const char* name;
    testing::TrialScript script;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"a group that throws, beginning before a single instruction that cannot run and ending after it",
       [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
         ScriptedOutcome o;
         if (b == 0 && e == 4) o.throws = "the walk of 0-4 did not fit";
         if (b == 2 && e == 2) o.status = LayerGroup::OUT_OF_SRAM;
         return o;
       },
       "^INFO: Unsupported model: failed to run layer #2 \\(i2\\), reason: CANNOT_RUN\n$"},
      {"two groups that throw, the one beginning first ending last",
       [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
         ScriptedOutcome o;
         if (b == 0 && e == 4) o.throws = "the walk of 0-4 did not fit";
         if (b == 1 && e == 2) o.throws = "the walk of 1-2 did not fit";
         return o;
       },
       "^INFO: the walk of 1-2 did not fit\n$"},
  };
  for (const Case& c : cases) {
    for (const uint32_t jobs : {1u, 4u}) {
      SearchFixture f(6);
      f.options.jobs = jobs;
      f.script = c.script;
      const SearchSettings settings = f.Settings(kGoalCycle);
      EXPECT_EXIT(
          {
            CacheInfo cache;
            Search(f, settings, cache);
          },
          ::testing::ExitedWithCode(1), c.want)
          << c.name << ", jobs " << jobs;
    }
  }
}

// A single instruction of the second generation that fails every tiling is refused with the bound
// its SRAM crosses: its finest tiling still too large a tile, or every tiling failing though the
// finest would fit; one that fits whole but fails every tiling gives its SRAM within the march's.
TEST(BoundarySearchTest, SingleInstructionThatCannotRunNamesTheSramBoundItCrosses) {
  // doraq-e: 2097152 bytes of SRAM. The instruction's input and output, 1 x 128 x 128 x C int8.
  struct Case {
    const char* name;
    uint32_t channels;
    T4<uint32_t> max_tile;
    LayerGroup::status_t trial;
    std::optional<SupportRuleId> rule;
    const char* text;
  };
  const Case kCases[] = {
      {"fits whole",
       32,
       {1, 1, 1, 1},
       LayerGroup::NO_TILING_H,
       SupportRuleId::kSecondGenerationNoTilingRuns,
       "INFO: Unsupported model: failed to run layer #0 (i0), reason: CANNOT_RUN: it needs 1048576 bytes of SRAM "
       "whole, within the 2097152 bytes of SRAM of the march, and none of its tilings runs (each ended in "
       "NO_TILING_H)"},
      {"finest tile twice the SRAM",
       128,
       {1, 1, 1, 1},
       LayerGroup::OUT_OF_SRAM,
       SupportRuleId::kSecondGenerationFinestTileAboveSram,
       "INFO: Unsupported model: failed to run layer #0 (i0), reason: CANNOT_RUN: it needs 4194304 bytes of SRAM "
       "whole, and its finest "
       "tiling (1 x 1 x 1 x 1 tiles along N, H, W and C) still needs 4194304 bytes a tile, more than the 2097152 "
       "bytes of SRAM of the march"},
      {"finest tile a byte over the SRAM",
       129,
       {1, 1, 2, 1},
       LayerGroup::OUT_OF_SRAM,
       SupportRuleId::kSecondGenerationFinestTileAboveSram,
       nullptr},
      {"finest tile exactly the SRAM",
       128,
       {1, 1, 2, 1},
       LayerGroup::NO_TILING_H,
       SupportRuleId::kSecondGenerationNoTilingRuns,
       "INFO: Unsupported model: failed to run layer #0 (i0), reason: CANNOT_RUN: it needs 4194304 bytes of SRAM "
       "whole, more than the "
       "2097152 bytes of SRAM of the march, and none of its tilings runs (each ended in NO_TILING_H)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SearchFixture f(1, kMarchV3E);
    f.insts[0] = testing::MakeTestInst(ELEMENTWISE, "i0", {testing::MakeFeature("x", {1, 128, 128, c.channels})},
                                       {testing::MakeFeature("y", {1, 128, 128, c.channels})});
    f.max_tile = c.max_tile;
    const LayerGroup::status_t trial = c.trial;
    f.script = [trial](uint32_t, uint32_t, const layer_group_choices_t&) {
      ScriptedOutcome o;
      o.status = trial;
      return o;
    };
    const SearchSettings settings = f.Settings(kGoalCycle);
    CacheInfo cache;
    ClearLastRefusalRule();
    std::string text;
    {
      const ScopedUserErrorsAsExceptions errors;
      try {
        Search(f, settings, cache);
      } catch (const UserError& error) {
        text = error.text();
      }
    }
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    if (c.rule) {
      EXPECT_NE(text.find(GetSupportRule(*c.rule).mark), std::string::npos) << text;
    }
    EXPECT_EQ(LastRefusalRule(), c.rule) << text;
  }
}

// The two rules' sentences and bounds give each march's SRAM: they must follow the marches' own sizes.
TEST(BoundarySearchTest, TheSramRulesGiveEachMarchsSram) {
  const std::pair<uint32_t, const char*> kMarches[] = {
      {kMarchV31, " bytes on doraq,"}, {kMarchV3S, " on doraq-k317-03,"}, {kMarchV3E, " on doraq-e"}};
  for (const SupportRuleId id :
       {SupportRuleId::kSecondGenerationFinestTileAboveSram, SupportRuleId::kSecondGenerationNoTilingRuns}) {
    const std::string sentence = GetSupportRule(id).sentence;
    for (const auto& [code, name] : kMarches) {
      const std::string bytes = std::to_string(testing::MakeTestMarch(code)->GetSramByteSize());
      EXPECT_NE(sentence.find(bytes + name), std::string::npos) << sentence << " lacks " << bytes << name;
      // So must the rule's bound on the march.
      EXPECT_EQ(RuleBoundOn(GetSupportRule(id), code), testing::MakeTestMarch(code)->GetSramByteSize()) << name;
    }
  }
}

// ---- Results independent of the number of threads ----

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

struct RunResult {
  std::string chain;
  std::string code;
  std::string cache_file;
};

RunResult RunOnce(uint32_t goal, uint32_t jobs, const std::string& cache_path) {
  SearchFixture f(40);
  f.options.jobs = jobs;
  f.options.balance_factor = 3;
  f.options.cache_enabled = 1;
  f.options.cache_file = cache_path;
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    const uint64_t h = Mix(uint64_t{b} * 1000 + e);
    ScriptedOutcome o;
    o.cycles = 1000 + h % 5000 + (e - b) * 300;
    o.ddr_bytes = 10000 + (h >> 16) % 20000;
    o.work_us = static_cast<uint32_t>((h >> 32) % 200);
    if (b != e && (h >> 40) % 7 == 0) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  std::remove(cache_path.c_str());
  CacheInfo cache;
  LoadSearchCache(cache_path, cache);
  const SearchSettings settings = f.Settings(goal);
  const LayerGroupChain chain = Search(f, settings, cache);
  AccessCacheFile(cache_path, kCacheUpdate, cache);
  RunResult result;
  result.chain = SearchFixture::Describe(chain);
  for (const auto& group : chain) {
    for (const auto& inst : group->GenerateCode(group->result_, 1, true)) result.code += inst->name + " ";
  }
  std::ifstream in(cache_path);
  std::ostringstream text;
  text << in.rdbuf();
  result.cache_file = text.str();
  return result;
}

// A segment written one instruction a letter: 'e' a plain instruction reading the one before, 'm'
// a move writing a piece of the next join, and the joins of those pieces (and of features no
// instruction writes when fewer than two): 'W' along W made from a transpose, 'H' along H from a transpose, 'N' along
// W from no transpose, 'V' along W from a transpose working as a DDR layer.
std::vector<std::shared_ptr<Inst>> Segment(const std::string& letters) {
  const std::shared_ptr<Inst> transpose = MakeTestInst(TRANSPOSE, "transpose", {MakeFeature("x")}, {MakeFeature("y")});
  std::vector<std::shared_ptr<Inst>> insts;
  std::vector<std::shared_ptr<Tensor>> pieces;
  std::shared_ptr<Tensor> last = MakeFeature("f");
  for (size_t i = 0; i < letters.size(); ++i) {
    const char c = letters[i];
    const std::string name = std::string(1, c) + std::to_string(i);
    std::shared_ptr<Tensor> out = MakeFeature("out_of_" + name);
    if (c == 'e' || c == 'm') {
      insts.push_back(MakeTestInst(c == 'e' ? ELEMENTWISE : REORDER, name, {last}, {out}));
      if (c == 'm') {
        pieces.push_back(out);
        continue;
      }
    } else {
      while (pieces.size() < 2) pieces.push_back(MakeFeature("unwritten_of_" + name));
      auto join = MakeConcatSplitInst(name, c == 'H' ? 1 : 2, pieces, {out}, {0});
      if (c != 'N') join->SetOriginalInst(transpose.get());
      if (c == 'V') join->view_mode = 1;
      insts.push_back(join);
      pieces.clear();
    }
    last = out;
  }
  return insts;
}

// The positions inside a join as "." and "x", position 0 to the segment's end.
std::string Interiors(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t longest) {
  const std::vector<bool> inside = TransposeJoinInteriors(insts, longest);
  if (inside.empty()) return "none";
  std::string text;
  for (const bool p : inside) text += p ? 'x' : '.';
  return text;
}

TEST(BoundarySearchTest, TransposeJoinInteriors) {
  struct Case {
    const char* segment;
    uint32_t longest;
    const char* want;
  };
  const Case cases[] = {
      {"emmmWe", 16, "..xxx.."},    // the three moves and the join in one group
      {"mmWmmWe", 16, ".xx.xx.."},  // two joins side by side, each kept whole
      {"mmWmmW", 16, ".xx.xx."},    // the last join ends the segment
      {"memmWe", 16, "...xx.."},    // a move apart from its join stays free
      {"eWe", 16, "none"},          // a join of no moves of its own
      {"mmmW", 4, ".xxx."},         // as long as a group may be
      {"mmmW", 3, "none"},          // longer than a group may be
      {"emmHe", 16, "none"},        // along H
      {"emmNe", 16, "none"},        // not from a transpose
      {"emmVe", 16, "none"},        // a DDR layer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Interiors(Segment(c.segment), c.longest), c.want) << c.segment << " longest " << c.longest;
  }
}

TEST(BoundarySearchTest, FirstGenerationTriesNoLongGroupCuttingATransposesJoin) {
  // Eight plain instructions, four moves and their join (the block [8, 12]), eight more. [0, 11]
  // ends inside the block and costs least; a search free to try it takes [0, 11] [12, 20].
  const std::string segment = std::string(8, 'e') + "mmmmW" + std::string(8, 'e');
  const auto script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = b == 0 && e == 11 ? 1 : 100;
    return o;
  };
  const auto cuts = [](uint32_t b, uint32_t e) { return (b >= 9 && b <= 12) || (e + 1 >= 9 && e + 1 <= 12); };
  for (const uint32_t jobs : {1u, 4u}) {
    SearchFixture f(0);
    f.insts = Segment(segment);
    f.options.jobs = jobs;
    f.script = script;
    CacheInfo cache;
    EXPECT_NE(SearchFixture::Describe(Search(f, f.Settings(kGoalCycle), cache)), "0-11 12-20") << jobs;
    const auto tried = Tried(f);
    for (const auto& [b, e] : tried) {
      EXPECT_FALSE(cuts(b, e) && e - b + 1 > 11) << b << "-" << e << " cuts the join, jobs " << jobs;
    }
    // Groups of up to 11 instructions may still cut it, and longer ones may hold it whole.
    const std::pair<uint32_t, uint32_t> wanted[] = {{0, 10}, {9, 19}, {12, 20}, {0, 12}, {5, 20}};
    for (const auto& want : wanted) {
      EXPECT_EQ(tried.count(want), 1u) << want.first << "-" << want.second << ", jobs " << jobs;
    }
  }
  // The same segment on the second generation, and a join along H, are free to be cut anywhere.
  const std::pair<char, uint32_t> free_cases[] = {{'W', kMarchV31}, {'H', kMarchQ7}};
  for (const auto& [join, march] : free_cases) {
    SearchFixture f(0, march);
    f.insts = Segment(std::string(8, 'e') + "mmmm" + join + std::string(8, 'e'));
    f.script = script;
    CacheInfo cache;
    EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalCycle), cache)), "0-11 12-20") << join;
  }
}

TEST(BoundarySearchTest, GoalFirstKeepsATransposesJoinWhole) {
  // "emmWe": the moves at 1 and 2 and their join at 3 are one block. The first group that runs
  // from each beginning is taken, so a search free to cut the block takes every instruction alone.
  struct Case {
    const char* segment;
    bool block_runs;  ///< whether a group holding the whole block runs
    const char* want;
  };
  const Case cases[] = {
      {"emmWe", true, "0-0 1-3 4-4"},
      {"emmNe", true, "0-0 1-1 2-2 3-3 4-4"},   // not from a transpose
      {"emmWe", false, "0-0 1-1 2-2 3-3 4-4"},  // no group holds it whole: the search cuts it after all
  };
  for (const Case& c : cases) {
    for (const uint32_t jobs : {1u, 4u}) {
      SearchFixture f(0);
      f.insts = Segment(c.segment);
      f.options.jobs = jobs;
      const bool block_runs = c.block_runs;
      f.script = [block_runs](uint32_t b, uint32_t e, const layer_group_choices_t&) {
        ScriptedOutcome o;
        if (!block_runs && b <= 1 && e >= 3) o.status = LayerGroup::OUT_OF_SRAM;
        return o;
      };
      CacheInfo cache;
      EXPECT_EQ(SearchFixture::Describe(Search(f, f.Settings(kGoalFirst, false), cache)), c.want)
          << c.segment << (c.block_runs ? "" : " (the block fails)") << ", jobs " << jobs;
    }
  }
}

TEST(BoundarySearchTest, ResultsDoNotDependOnTheThreadCount) {
  ScopedTempDir dir;
  const std::string path = dir.File("cache.json");
  for (const uint32_t goal : {kGoalCycle, kGoalDdr, kGoalBalance}) {
    const RunResult serial = RunOnce(goal, 1, path);
    ASSERT_NE(serial.chain.find(' '), std::string::npos) << "a chain of several groups";
    ASSERT_NE(serial.cache_file.find("\"E\":30"), std::string::npos) << "failed trials are cached too";
    const int runs = goal == kGoalBalance ? 20 : 3;
    for (const uint32_t jobs : {2u, 16u}) {
      for (int run = 0; run < runs; ++run) {
        const RunResult parallel = RunOnce(goal, jobs, path);
        ASSERT_EQ(parallel.chain, serial.chain) << GoalName(goal) << " jobs " << jobs << " run " << run;
        ASSERT_EQ(parallel.code, serial.code);
        ASSERT_EQ(parallel.cache_file, serial.cache_file);
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
