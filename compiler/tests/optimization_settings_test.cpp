// The -O levels, balance options, detailed switches and cache of the command line.
#include <gtest/gtest.h>

#include "compiler/command_line.h"
#include "compiler/tests/command_line_fixture.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// The enabled bytes of the 23 switches in row order, as a text of '0' and '1'.
std::string EnabledRows(const CompilerOptions& r) {
  // Position in the text equals the row index, so one string comparison covers the whole table and
  // a mismatch shows which row differs: the fourth character is row 3.
  std::string rows;
  for (const DetailedOptimization& row : r.detailed_optimizations) rows += row.enabled ? '1' : '0';
  return rows;
}

TEST(DetailedOptimizationTableTest, RowsInTheirFixedOrder) {
  const std::vector<DetailedOptimization> rows = DefaultDetailedOptimizations();
  // These two checks stop the test on a mismatch, because the lines below index the table by its
  // row constants and would read past the end of a shorter one. The literal 23 also catches a
  // constant that was changed together with the table.
  ASSERT_EQ(rows.size(), 23u);
  ASSERT_EQ(rows.size(), kDetailedOptimizationCount);
  EXPECT_EQ(rows[kKeepInSram].name, "keep-in-sram");
  EXPECT_EQ(rows[kReuseRegion].description, "Reuse heap/intermediate space of dead data, by tensor");
  EXPECT_EQ(rows[kLoadStoreBuffer].description, "Use load/stroe buffer when enable slide window");
  // Two different rows carry the same text, so a description does not identify a row.
  EXPECT_EQ(rows[kPingPongSingleBroadcastConv].description, rows[kBroadcastConv].description);
  EXPECT_EQ(rows[kSortLayer].name, "sort-layer");
  // Level 9 lies above the highest -O level, which is why the last digit stays 0 even for -O3 in
  // the test below; sort-layer needs its own switch.
  EXPECT_EQ(rows[kSortLayer].level, 9);
}

// Options act in order: -O3 then --O2 ends at level 2 with exactly the rows of --O2 alone. With
// --balance 0 --fast the mode is kBalanceMinCycles while the factor stays 0, so --fast leaves the
// factor as it finds it. --balance 100 gives kBalanceMinCycles even after --ddr, and 50 gives
// kBalanceFactor.
TEST_F(CommandLineTest, OptimizationLevelsAndSwitches) {
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    int want_level;
    // -Om means level 3 plus this flag; a later -O1 lowers the level and leaves the flag set.
    int want_ml;
    BalanceMode want_mode;
    uint32_t want_factor;
    // Read it against the column ruler below: --fno-inst-sched clears row 2 of the -O3 text,
    // --fsort-layer sets row 22, and --split-by-input-dims sets row 19 while clearing rows 20 and
    // 21. Adding --fbroadcast-conv keeps row 20 on, so an explicit switch wins over what the split
    // implies.
    const char* want_rows;
  };
  //                       row: 00000000001111111111222
  //                            01234567890123456789012
  const Case kCases[] = {
      {"no option", "velna", {}, 0, 0, kBalanceMinCycles, 2, "00010000010000001100110"},
      {"-O1", "velna", {"-O1"}, 1, 0, kBalanceMinCycles, 2, "10111000011100001101110"},
      {"--O2", "velna", {"--O2"}, 2, 0, kBalanceMinCycles, 2, "11111100111100001101110"},
      {"--opt-level 3", "velna", {"--opt-level", "3"}, 3, 0, kBalanceMinCycles, 2, "11111111111111111111110"},
      {"-O3 then --O2", "velna", {"-O3", "--O2"}, 2, 0, kBalanceMinCycles, 2, "11111100111100001101110"},
      {"-Om on doraq", "doraq", {"-Om"}, 3, 1, kBalanceMinCycles, 2, "11111111111111111111110"},
      {"-Om on k317", "doraq-k317-03", {"-Om"}, 3, 1, kBalanceMinCycles, 2, "11111111111111111111110"},
      {"-Om then -O1 keeps ml", "doraq", {"-Om", "-O1"}, 1, 1, kBalanceMinCycles, 2, "10111000011100001101110"},
      {"balance 0 then fast",
       "velna",
       {"--balance", "0", "--fast"},
       0,
       0,
       kBalanceMinCycles,
       0,
       "00010000010000001100110"},
      {"fast then balance 50",
       "velna",
       {"--fast", "--balance", "50"},
       0,
       0,
       kBalanceFactor,
       50,
       "00010000010000001100110"},
      {"ddr", "velna", {"--ddr"}, 0, 0, kBalanceMinDdrAccess, 2, "00010000010000001100110"},
      {"balance 100", "velna", {"--ddr", "--balance", "100"}, 0, 0, kBalanceMinCycles, 100, "00010000010000001100110"},
      {"fno at level 3", "velna", {"-O3", "--fno-inst-sched"}, 3, 0, kBalanceMinCycles, 2, "11011111111111111111110"},
      {"fno then f of sort-layer",
       "velna",
       {"--fno-sort-layer", "--fsort-layer"},
       0,
       0,
       kBalanceMinCycles,
       2,
       "00010000010000001100111"},
      {"f then fno",
       "velna",
       {"--fcompress", "--fno-compress", "--fno-depthwise"},
       0,
       0,
       kBalanceMinCycles,
       2,
       "00010000000000001100110"},
      {"split input",
       "velna",
       {"--split-by-input-dims", "?x1x?x?"},
       0,
       0,
       kBalanceMinCycles,
       2,
       "00010000010000001101000"},
      {"split input with broadcast switch",
       "velna",
       {"--split-by-input-dims", "?x1x?x?", "--fbroadcast-conv"},
       0,
       0,
       kBalanceMinCycles,
       2,
       "00010000010000001101100"},
  };
  for (const Case& c : kCases) {
    const CompilerCommandLine r = Parse(Mxnet(c.march, c.args));
    // A failed check does not end the loop, so the case name has to tell which command line it
    // came from.
    EXPECT_EQ(r.opt_level, c.want_level) << c.name;
    EXPECT_EQ(r.ml_advised, c.want_ml) << c.name;
    EXPECT_EQ(r.balance_mode, c.want_mode) << c.name;
    EXPECT_EQ(r.balance_factor, c.want_factor) << c.name;
    EXPECT_EQ(EnabledRows(r), c.want_rows) << c.name;
    // No case passes --cache, so the cache has to stay off at each level, 3 included.
    EXPECT_EQ(r.cache_enabled, 0) << c.name;
  }
}

// The accepting counterpart of the cache cases in OptimizationErrors: a doraq march, level 3 and a
// .json name together turn the cache on. doraq-k317-03 counts as doraq here, whereas doraq-e is
// refused below.
TEST_F(CommandLineTest, CacheNeedsDoraqAtLevelThree) {
  const std::string cache = dir_ + "/lg.json";
  const CompilerCommandLine r = Parse(Mxnet("doraq-k317-03", {"--O3", "--cache", cache}));
  EXPECT_EQ(r.cache_enabled, 1);
  EXPECT_EQ(r.cache_file, cache);
}

TEST_F(CommandLineTest, OptimizationErrors) {
  const std::string cache = dir_ + "/lg.json";
  struct Case {
    const char* name;
    const char* march;
    std::vector<std::string> args;
    // A regular expression, hence the escaped brackets and dots. The leading \n requires output
    // before the message, and the $ makes the error the last thing printed.
    const char* want;
  };
  // -Om already sets level 3, so its clash with --cache is a check of its own and not the level
  // check. The last case shows that an earlier --cache value is tested too, even though a later
  // one replaces it.
  const Case kCases[] = {
      {"balance above 100",
       "velna",
       {"--balance", "101"},
       "\nERROR: invalid balance factor 101, should be within \\[0, 100\\]\n$"},
      {"two-character level", "velna", {"-O33"}, "\nERROR: not support -O33, should be -O0/-O1/-O2/-O3/-Om\n$"},
      {"unknown level",
       "velna",
       {"-O4"},
       "\nERROR: not support -O4, should be -O0/-O1/-O2/-O3 or -Om only for DORAQ\n$"},
      {"Om on doraq-e", "doraq-e", {"-Om"}, "\nERROR: support only doraq for ml optimized\\(Om\\) for now!\n$"},
      {"Om on velna", "velna", {"--Om"}, "\nERROR: support only doraq for ml optimized\\(Om\\) for now!\n$"},
      {"Om on velna2", "velna2", {"-Om"}, "\nERROR: support only doraq for ml optimized\\(Om\\) for now!\n$"},
      {"cache with Om",
       "doraq",
       {"-Om", "--cache", cache},
       "\nERROR: not support --Om and --cache enable simulatenously\n$"},
      {"cache without level", "doraq", {"--cache", cache}, "\nERROR: not support --O0 for --cache\n$"},
      {"cache at level 2", "doraq", {"-O2", "--cache", cache}, "\nERROR: not support --O2 for --cache\n$"},
      {"cache on doraq-e", "doraq-e", {"-O3", "--cache", cache}, "\nERROR: support only doraq for --cache\n$"},
      {"cache not json",
       "doraq",
       {"-O3", "--cache", dir_ + "/lg.txt"},
       "\nERROR: cache file name should end with \"\\.json\"\n$"},
      {"earlier cache not json",
       "doraq",
       {"-O3", "--cache", "a.txt", "--cache", cache},
       "\nERROR: cache file name should end with \"\\.json\"\n$"},
  };
  for (const Case& c : kCases) {
    // Parse ends the process on these errors, so it runs in the child process of a death test; 2
    // is the exit code of a user error.
    EXPECT_EXIT(Parse(Mxnet(c.march, c.args)), ExitedWithCode(2), c.want) << c.name;
  }
}

TEST_F(CommandLineTest, OptimizationWarnings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  };
  // Different level flags are counted and the last one is used, while one flag given twice gets a
  // message of its own.
  const Case kCases[] = {
      {"two level flags", {"--O1", "--O3"}, "\nWARNING: specify optimization option 2 times, use O3\n$"},
      {"one level flag twice", {"--O3", "--O3"}, "\nWARNING: specify --O3 multi times, use \"O3=true\"\n$"},
      {"both switch flags",
       {"--fno-sort-layer", "--fsort-layer"},
       "\nWARNING: specify --fsort-layer and --fno-sort-layer simultaneously, use fsort-layer\n$"},
  };
  for (const Case& c : kCases) {
    // A warning lets Parse return, and a death test fails if its statement does not end the
    // process. The explicit exit(0) supplies that end and proves that parsing went on past the
    // warning; the text is matched against standard error.
    EXPECT_EXIT(
        {
          Parse(Mxnet("velna", c.args));
          std::exit(0);
        },
        ExitedWithCode(0), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
