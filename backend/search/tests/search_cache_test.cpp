// The search cache: a missing file, hits in a later compilation, damaged files, another version,
// two processes updating one file in the same second, a link planted at a temporary name, and the
// replay of entries.
#include "backend/search/search_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "backend/search/boundary_search.h"
#include "backend/search/tests/search_fixture.h"
#include "backend/search/trial_driver.h"
#include "backend/sram_allocator.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::ScriptedLayerGroup;
using testing::ScriptedOutcome;
using testing::SearchFixture;
using testing::TrialLog;

// A file that can't be opened gives an empty string, not an error, so a caller comparing contents
// sees a missing cache as one without text, and `Keys` finds nothing in it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that ends with the statement, so the text is flushed and the file
// closed before a caller loads it. Any earlier content is truncated.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The keys of the entries of a cache file, in order.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  // Only a quoted run of digits directly followed by `:{` counts. The version member "#V" and the
  // lettered members inside an entry don't match, and neither would JSON written with a space
  // after the colon.
  const std::regex key("\"([0-9]+)\":\\{");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// One compilation of a chain of `n` instructions with the cache at `path`; the percentage of
// look-ups served by the cache.
uint64_t Compile(uint32_t n, const std::string& path, uint32_t jobs = 1) {
  // Runs the same steps on each call: load the file, search the whole chain, write back only if
  // something new was found. Every call builds a fresh fixture and `CacheInfo`, so a hit in a
  // second call can come only from the file.
  SearchFixture f(n);
  f.options.cache_enabled = 1;
  f.options.cache_file = path;
  f.options.jobs = jobs;
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = 100 + 10 * (e - b);
    // `b` and `e` are both inclusive, so this fails the groups of three instructions: [0, 2] and
    // [1, 3] in a chain of four. Chains of one or two instructions therefore have no failing
    // group, while longer ones put failures into the cache as well.
    if (e - b == 2) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  CacheInfo cache;
  LoadSearchCache(path, cache);
  const SearchSettings settings = f.Settings(kGoalCycle);
  _DetermineLayerGroups(settings, f.insts, 0, 0, n, {}, cache);
  // Without this condition a fully served compilation would still touch the file, which the inode
  // comparison in the first test forbids.
  if (HasNewCacheEntries(cache)) AccessCacheFile(path, kCacheUpdate, cache);
  return CacheUsePercent(cache);
}

TEST(SearchCacheTest, MissingFileThenHitsInTheNextCompilation) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  EXPECT_EQ(Compile(4, path), 0u) << "every look-up misses";
  const std::string first = ReadFile(path);
  // The prefix is 15 characters long, from the opening brace to the quote that closes the version,
  // so the version has to be the first member of the file.
  EXPECT_EQ(first.substr(0, 15), "{\"#V\":\"3.49.15\"") << first.substr(0, 40);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_FALSE(Keys(first).empty());
  EXPECT_NE(first.find("\"E\":30"), std::string::npos) << "failures are cached";
  // Equal text alone wouldn't show that the file was left alone, since a rewrite could produce the
  // same bytes. An update renames a new file onto the cache, which would change the inode number.
  struct stat before {};
  stat(path.c_str(), &before);
  EXPECT_EQ(Compile(4, path), 100u);
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a cache without new entries is not rewritten";
  EXPECT_EQ(Compile(4, path, 4), 100u) << "on worker threads too";
}

// The keys hash a slice's tenants by their packed bytes, which the cache files written before
// keep: packing only the placements present gives the bytes a walk over every placement gave.
TEST(SearchCacheTest, APackedSliceHoldsEachTenantAtItsOwnBit) {
  // The expected bytes are built the slow way, one placement at a time, and compared with
  // `PackedSliceTenants`. Any change to the byte or bit order would alter the hashes, and entries
  // of existing cache files would no longer be found.
  constexpr size_t kBits = SramAllocator::kMaxPlacements;
  using Tenants = std::bitset<kBits>;
  const auto with = [](std::initializer_list<size_t> placements) {
    Tenants tenants;
    for (const size_t p : placements) tenants.set(p);
    return tenants;
  };
  const struct {
    const char* name;
    Tenants tenants;
  } cases[] = {
      {"none", Tenants()},
      {"the first", with({0})},
      {"the last of a byte and the first of the next", with({7, 8})},
      {"the last", with({kBits - 1})},
      {"scattered", with({1, 30, 64, 65, 127, 200, kBits - 2})},
      {"every", Tenants().set()},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kBits / 8> walked{};
    for (size_t i = 0; i < kBits; ++i) {
      // Placement i goes to byte i / 8, lowest bit first: 7 sets 0x80 in byte 0, 8 sets 0x01 in
      // byte 1, and 65 sets 0x02 in byte 8.
      if (c.tenants[i]) walked[i / 8] = static_cast<uint8_t>(walked[i / 8] | (1u << (i % 8)));
    }
    EXPECT_EQ(PackedSliceTenants(c.tenants), walked) << c.name;
  }
}

// With no look-ups the percentage would have a divisor of zero, so this case needs an answer of
// its own.
TEST(SearchCacheTest, TheStatisticWithoutLookUpsIsZero) {
  CacheInfo cache;
  EXPECT_EQ(CacheUsePercent(cache), 0u);
}

TEST(SearchCacheDeathTest, DamagedFilesEndTheCompile) {
  ScopedTempDir dir;
  const std::string path = dir.File("bad.json");
  struct Case {
    const char* content;
    const char* reason;
  };
  // The cases go from the outside in: text that doesn't parse, a top level that is no object, a
  // version that is absent or a number, and last a valid version with an entry of the wrong kind.
  // The reasons are regular expressions, hence the escaped bracket in the first.
  const Case cases[] = {
      {"{\"#V\":", "\\[json.exception.parse_error"},
      {"[1, 2]", "the content is not a JSON object"},
      {"{\"x\":{}}", "\"#V\" is not a string"},
      {"{\"#V\":3}", "\"#V\" is not a string"},
      {"{\"#V\":\"3.49.15\",\"12\":[]}", "entry 12 is not a JSON object"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    // The statement runs in a child process, so the exit with code 2 ends only that child and the
    // loop goes on to the next case.
    EXPECT_EXIT(
        {
          CacheInfo cache;
          LoadSearchCache(path, cache);
        },
        ::testing::ExitedWithCode(2), std::string("^ERROR: invalid layer-group search cache ") + path + ": " + c.reason)
        << c.content;
  }
}

TEST(SearchCacheDeathTest, AnEntryOfTheWrongTypeEndsTheCompile) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  Compile(1, path);
  std::string text = ReadFile(path);
  // The file stays valid JSON and its entry stays an object, so the checks of the preceding test
  // pass. The wrong type shows only when the member is read as a number. A chain of one
  // instruction is enough, because its single group succeeds and is stored with "E":0.
  text = std::regex_replace(text, std::regex("\"E\":0"), "\"E\":\"zero\"");
  WriteFile(path, text);
  EXPECT_EXIT(Compile(1, path), ::testing::ExitedWithCode(2),
              "^ERROR: invalid layer-group search cache .*c\\.json: .*type must be number, but is string");
}

TEST(SearchCacheDeathTest, NumbersOutsideTheirMembersRangeEndTheCompile) {
  SearchFixture f(1);
  // No such file is created here. The entries are handed to `ReplayCacheHit` directly, and the
  // name serves only to appear in the error message, so it has to be set before the settings are
  // made.
  f.options.cache_file = "c.json";
  const SearchSettings settings = f.Settings(kGoalCycle);
  auto group = f.Group(0, 0);
  LayerGroup::TryAllocationResult result;
  // Each entry is well-formed JSON with numbers where numbers belong, yet the value can't be
  // taken: 1e26 is no integer, -1 and 300 don't fit their members, and 38 is a plain integer that
  // matches no status.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"E\":1e26}", "E is not an integer"},
      {"{\"E\":0,\"F\":-1}", "F is out of range"},
      {"{\"A\":{\"a\":0,\"b\":\"1x1x1x1\",\"c\":0,\"d\":300,\"y\":[],\"z\":[]},\"E\":0,\"F\":0}", "d is out of range"},
      {"{\"E\":38}", "status 38 is no trial status"},
  };
  for (const auto& [entry, reason] : cases) {
    EXPECT_EXIT(ReplayCacheHit(settings, entry, *group, f.insts, result), ::testing::ExitedWithCode(2),
                std::string("^ERROR: invalid layer-group search cache c\\.json: ") + reason + "\n")
        << entry;
  }
}

TEST(SearchCacheTest, AnotherVersionWarnsAndStillServes) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  Compile(2, path);
  WriteFile(path, std::regex_replace(ReadFile(path), std::regex("3\\.49\\.15"), "3.48.0"));
  // The compilation runs in a child so that its output can be captured. An expectation failing
  // there wouldn't reach this process, so the child reports a wrong hit rate through exit code 3.
  const ChildResult run = RunInChild([&] {
    // A rate of 100 shows that the version string takes no part in the look-up: entries written
    // under 3.48.0 are still found.
    if (Compile(2, path) != 100) _exit(3);
  });
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(
      run.output.find("WARNING: The QXDK version when the cache file was generated is inconsistent with the "
                      "current version, which may cause incorrect compilation result! \nRecommend to update the "
                      "cache file.\nThe QXDK version in the cache is: 3.48.0\nCurrent QXDK version is: 3.49.15\n"),
      std::string::npos)
      << run.output;
}

TEST(SearchCacheTest, TwoProcessesUpdatingInOneSecondKeepBothSets) {
  ScopedTempDir dir;
  const std::string alone_a = dir.File("a.json");
  const std::string alone_b = dir.File("b.json");
  Compile(3, alone_a);
  Compile(5, alone_b);
  // The expected result is the union of what each chain length writes when it has a file to
  // itself.
  std::set<std::string> want;
  for (const std::string& k : Keys(ReadFile(alone_a))) want.insert(k);
  for (const std::string& k : Keys(ReadFile(alone_b))) want.insert(k);
  // The longer chain must add keys the shorter one lacks. Otherwise the shorter chain's entries
  // alone would equal the union, and losing the other process's update would go unnoticed.
  ASSERT_GT(want.size(), Keys(ReadFile(alone_a)).size());

  // Whether the two updates overlap depends on scheduling, so the race is run five times, each on
  // a file that doesn't exist yet.
  for (int round = 0; round < 5; ++round) {
    const std::string shared = dir.File("shared" + std::to_string(round) + ".json");
    // The pipe is a starting gate: both children block in `read` until the parent has forked them
    // both and writes two bytes, one for each.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (const uint32_t n : {3u, 5u}) {
      const pid_t pid = fork();
      if (pid == 0) {
        char byte;
        // The child drops its own copy of the write end. If it kept it, a parent that ended early
        // would leave the child blocked for ever instead of giving it end of file and exit code 4.
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(4);
        Compile(n, shared);
        // The child must leave here. Returning to the loop would make it fork children of its own
        // and run the rest of the tests a second time.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    const char start[2] = {'x', 'x'};
    ASSERT_EQ(write(go[1], start, 2), 2);
    close(go[1]);
    for (const pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> keys = Keys(ReadFile(shared));
    // Comparing as sets ignores the order of the entries, which may depend on which process wrote
    // last.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want) << "round " << round;
  }
}

TEST(SearchCacheTest, ALinkPlantedAtATemporaryNameStays) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  const std::string victim = dir.File("victim");
  WriteFile(victim, "precious\n");
  // Every temporary name but one is taken by a link to the victim.
  for (uint32_t k = 0; k <= 100000; ++k) {
    // The one free name lies well inside the range, so the update has to pass over taken names
    // until it finds it. Writing through any of the 100000 links would overwrite the victim.
    if (k == 4711) continue;
    ASSERT_EQ(symlink(victim.c_str(), dir.File("c" + std::to_string(k) + ".json").c_str()), 0);
  }
  // The cache file itself doesn't exist yet, so nothing is served and the update has entries to
  // write.
  EXPECT_EQ(Compile(2, path), 0u);
  EXPECT_FALSE(Keys(ReadFile(path)).empty());
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // The victim's text shows that no link was followed; these two, at the ends of the range, show
  // that links weren't removed or replaced to free a name either.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("c0.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("c100000.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("c4711.json"))) << "renamed onto the cache";
}

TEST(SearchCacheTest, ReplayOfEntries) {
  SearchFixture f(1);
  f.max_tile = {4, 4, 4, 4};
  const SearchSettings settings = f.Settings(kGoalCycle);
  auto group = f.Group(0, 0);
  // An entry of a success with empty lists replays its flags and splitting numbers only.
  const std::string entry =
      "{\"A\":{\"a\":" + std::to_string((1 << 4) | (1 << 19)) +
      ",\"b\":\"2x1x1x1\",\"c\":0,\"d\":1,\"y\":[],\"z\":[]},\"B\":[],\"C\":[],\"D\":[],\"E\":0,\"F\":0}";
  // A recorded success isn't returned as it stands: its choices are decoded and tried once on the
  // group, which is why the log holds exactly one entry afterwards. The two bits set in "a" come
  // out as `shared` and `enable_evaluate_cycles`, while `store_ram` stays 0.
  const LayerGroup::TryAllocationResult r = ReplayCachedTrial(settings, entry, *group, f.insts);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  ASSERT_EQ(f.log->entries.size(), 1u);
  const layer_group_choices_t& tried = f.log->entries[0].choices;
  EXPECT_EQ(tried.sn, (T4<uint32_t>{2, 1, 1, 1}));
  EXPECT_EQ(tried.shared, 1);
  EXPECT_EQ(tried.enable_evaluate_cycles, 1);
  EXPECT_EQ(tried.store_ram, 0);
  EXPECT_EQ(tried.core_number, 1);

  // A failure entry needs no choices, so "E" alone is enough. The status comes straight from the
  // entry, and the status set holds that one code.
  const LayerGroup::TryAllocationResult failed = ReplayCachedTrial(settings, "{\"E\":19}", *group, f.insts);
  EXPECT_EQ(failed.status_code, LayerGroup::OUT_OF_SRAM);
  EXPECT_EQ(StatusesOf(failed), (std::set<int32_t>{LayerGroup::OUT_OF_SRAM}));
  EXPECT_EQ(f.log->entries.size(), 1u) << "a recorded failure makes no trial";

  // The splitting must be exactly four numbers joined by x. These break that with another
  // separator, a leading zero, a missing number and a trailing x.
  for (const char* bad : {"2,1,1,1", "02x1x1x1", "2x1x1", "2x1x1x1x"}) {
    const std::string text =
        "{\"A\":{\"a\":0,\"b\":\"" + std::string(bad) + "\",\"c\":0,\"d\":1,\"y\":[],\"z\":[]},\"E\":0}";
    EXPECT_EXIT(ReplayCachedTrial(settings, text, *group, f.insts), ::testing::ExitedWithCode(2),
                std::string("^ERROR: String ") + bad + " format error\\. Expected NxHxWxC\n")
        << bad;
  }
}

TEST(SearchCacheTest, TensorCodesNameThePosition) {
  EXPECT_NE(TensorCode(42, 0), TensorCode(42, 1));
  EXPECT_NE(TensorCode(42, 0), TensorCode(43, 0));
}

// ---- The answers of repeated first-generation candidates ----

// The script of a chain of like instructions: a trial's outcome follows the group's length and
// its splitting along H alone, so that like groups answer alike wherever they are.
ScriptedOutcome ByLength(uint32_t b, uint32_t e, const layer_group_choices_t& c) {
  // Two instructions cost 40 + 120 - 20 = 140 cycles when `c.sn.h` is 2 and 154 when it is 4, and
  // fail when it is 1. A single instruction costs 90 unsplit, so a pair beats two singles at 180.
  // Groups of four always fail, which puts failing candidates into the search too.
  ScriptedOutcome o;
  const uint32_t length = e - b + 1;
  // The distance is written as a choice between two differences because both operands are
  // unsigned, and the smaller minus the larger would wrap round.
  o.cycles = 40 + 60 * length - 10 * std::min(length, 3u) + 7 * (c.sn.h > length ? c.sn.h - length : length - c.sn.h);
  if (length == 4 || (length >= 2 && c.sn.h == 1)) o.status = LayerGroup::OUT_OF_SRAM;
  return o;
}

// Settings of a search over scripted groups that carry no run record from group to group, as a
// first-generation trial does not: like groups after chains of other lengths start alike.
SearchSettings FirstGenerationSettings(SearchFixture& f) {
  SearchSettings settings = f.Settings(kGoalCycle);
  // The wrapper throws away the run record it is given and passes a fresh one. `inner` is a copy
  // of the old factory, captured before the assignment; calling `settings.factory` from inside
  // would recurse into the wrapper.
  settings.factory = [inner = settings.factory](const MarchConfig* m, Assembler* a, std::shared_ptr<SramAllocator> s,
                                                std::shared_ptr<LayerGroupRunInfo>, const Tensor* kept,
                                                const std::vector<std::shared_ptr<Inst>>& list, uint32_t first,
                                                uint32_t last, std::string dir, bool even, int32_t cores,
                                                LgTensorSet compressed) {
    return inner(m, a, std::move(s), MakeFreshRunInfo(), kept, list, first, last, std::move(dir), even, cores,
                 std::move(compressed));
  };
  return settings;
}

struct SearchRun {
  std::string chain;
  std::vector<std::string> results;  ///< each group's status, cycles and splitting
  uint64_t trials = 0;
  std::vector<uint64_t> trials_of;  ///< the trials of candidate [5, 6] and of [7, 7]
  size_t answers = 0;
};

// Searches a chain of 24 like instructions, with or without the store of answers, and gathers all
// that the two kinds of run are compared by. Resetting `cache.answers` turns the store off, and
// `answers` in the result then stays 0.
SearchRun SearchChain(bool answers, uint32_t jobs) {
  SearchFixture f(24);
  f.max_tile = {1, 4, 1, 1};
  f.options.jobs = jobs;
  f.script = ByLength;
  CacheInfo cache;
  if (!answers) cache.answers.reset();
  const LayerGroupChain chain = _DetermineLayerGroups(FirstGenerationSettings(f), f.insts, 0, 0, 24, {}, cache);
  SearchRun run;
  run.chain = SearchFixture::Describe(chain);
  for (const auto& group : chain) {
    const LayerGroup::TryAllocationResult& r = StoredResult(*group);
    // The text also holds the PE count and the number of statuses met, so a replayed answer that
    // lost one of these would show as a difference.
    run.results.push_back(std::to_string(r.status_code) + " " + std::to_string(r.cycles) + " " +
                          r.choices.sn.ToShapeString() + " " + std::to_string(r.pe_count) + " " +
                          std::to_string(r.status_set.size()));
  }
  run.trials = f.log->count;
  for (const auto& [b, e] : {std::pair<uint32_t, uint32_t>{5, 6}, {7, 7}}) {
    uint64_t n = 0;
    // Counts only trials of exactly this range; a longer group that contains it doesn't count.
    for (const TrialLog::Entry& entry : f.log->entries) n += entry.first == b && entry.last == e ? 1 : 0;
    run.trials_of.push_back(n);
  }
  if (cache.answers != nullptr) run.answers = cache.answers->size();
  return run;
}

TEST(CandidateAnswersTest, ARepeatedCandidateTakesTheFirstOnesAnswer) {
  const SearchRun searched = SearchChain(false, 1);
  // If a plain search took a single trial, the count of one expected below would prove nothing.
  ASSERT_GT(searched.trials_of[0], 1u) << "a candidate's search makes several trials";
  for (const uint32_t jobs : {1u, 4u}) {
    const SearchRun answered = SearchChain(true, jobs);
    EXPECT_EQ(answered.chain, searched.chain) << jobs;
    EXPECT_EQ(answered.results, searched.results) << jobs;
    EXPECT_LT(answered.trials, searched.trials) << jobs;
    EXPECT_GT(answered.answers, 0u);
    // The exact count holds only for one job. With four workers, [5, 6] may be reached before the
    // answer of [1, 2] has been stored, so only the total is compared there.
    if (jobs == 1) {
      // [1, 2] came first: [5, 6] runs its chosen trial once again and nothing else; a failed
      // candidate repeated makes no trial at all.
      EXPECT_EQ(answered.trials_of[0], 1u);
    }
  }
}

TEST(CandidateAnswersTest, AReplayThatDoesNotGiveTheAnswerIsRefused) {
  // Candidate [5, 6] has the surroundings of [1, 2] but its trials answer otherwise: the replay
  // of [1, 2]'s choice gives other figures, and the candidate is searched afresh.
  SearchFixture f(24);
  f.max_tile = {1, 4, 1, 1};
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t& c) {
    ScriptedOutcome o = ByLength(b, e, c);
    // With `c.sn.h` at 2, [1, 2] takes 140 cycles but [5, 6] takes 640; at 4, [5, 6] takes only
    // 155. Taking over the choice of 2 would give [5, 6] a far worse result than its own search.
    if (b == 5 && e == 6) o.cycles += c.sn.h == 4 ? 1 : 500;
    return o;
  };
  const SearchSettings settings = FirstGenerationSettings(f);
  // The keys must be equal, or the answer would never be offered to [5, 6] and the refusal in the
  // replay would go untested.
  EXPECT_EQ(FirstGenerationCandidateKey(settings, *f.Group(1, 2), f.insts),
            FirstGenerationCandidateKey(settings, *f.Group(5, 6), f.insts));
  auto first = f.Group(1, 2);
  const std::vector<std::shared_ptr<Inst>>& insts = f.insts;
  const LayerGroup::TryAllocationResult chosen = MakeChoices1(settings, *first, insts, nullptr);
  ASSERT_EQ(chosen.status_code, LayerGroup::SUCCESS);
  const std::optional<CandidateAnswer> answer = MakeCandidateAnswer(settings, *first, chosen);
  ASSERT_TRUE(answer.has_value());

  // The script leaves [9, 10] alone, so it shows the accepted replay first: same figures, same
  // statuses and one more trial in the log.
  auto like = f.Group(9, 10);
  LayerGroup::TryAllocationResult replayed;
  const uint64_t before = f.log->count;
  ASSERT_TRUE(ReplayCandidateAnswer(settings, *answer, *like, replayed));
  EXPECT_EQ(f.log->count, before + 1) << "one trial, the chosen one";
  EXPECT_EQ(replayed.cycles, chosen.cycles);
  EXPECT_EQ(replayed.choices.sn, chosen.choices.sn);
  EXPECT_EQ(StatusesOf(replayed), StatusesOf(chosen));
  EXPECT_TRUE(replayed.scheduled);

  auto other = f.Group(5, 6);
  EXPECT_FALSE(ReplayCandidateAnswer(settings, *answer, *other, replayed));

  CacheInfo cache;
  const LayerGroupChain chain = _DetermineLayerGroups(settings, f.insts, 0, 0, 24, {}, cache);
  CacheInfo plain;
  plain.answers.reset();
  // The reference search gets its own fixture with the same tiles and script, so it shares no
  // instructions or log with the search it checks.
  SearchFixture g(24);
  g.max_tile = f.max_tile;
  g.script = f.script;
  const LayerGroupChain expected = _DetermineLayerGroups(FirstGenerationSettings(g), g.insts, 0, 0, 24, {}, plain);
  EXPECT_EQ(SearchFixture::Describe(chain), SearchFixture::Describe(expected));
  for (size_t i = 0; i < chain.size() && i < expected.size(); ++i) {
    EXPECT_EQ(StoredResult(*chain[i]).cycles, StoredResult(*expected[i]).cycles) << i;
  }
}

// `CandidateCacheKey` is expected to stay equal in each case while `FirstGenerationCandidateKey`
// differs. This pins down that the difference comes from what the second key adds, not from the
// instructions or the SRAM contents.
TEST(CandidateAnswersTest, WhatTheTrialsReadTellsLikeCandidatesApart) {
  // Candidates [3, 3] and [1, 1] have equal instructions and start from an empty SRAM; each case
  // changes one thing a trial of [3, 3] reads that the instructions and the SRAM contents do not
  // show, and the two keys part.
  struct Case {
    const char* what;
    std::function<void(SearchFixture&, std::shared_ptr<SramAllocator>&)> change;
  };
  const auto add_reader = [](SearchFixture& f, uint32_t reader) {
    auto& inputs = f.insts[reader]->inputs;
    inputs.push_back(f.insts[3]->outputs[0]);
  };
  // A resident tensor of the shape of [3, 3]'s input: equal contents, other tensors.
  const auto resident = [](SearchFixture& f, std::shared_ptr<SramAllocator>& allocator, bool input) {
    std::shared_ptr<Tensor> t = input ? f.insts[3]->inputs[0] : f.insts[0]->inputs[0];
    // The placement is given a bare pointer; the tensor stays alive because the fixture's
    // instructions hold it, so the allocator mustn't be used after the fixture is gone.
    allocator->placements.emplace_back(f.march.get(), SramTensorList{t.get()}, t->GetRealDim());
  };
  const Case cases[] = {
      {"a later reader of its output", [&](SearchFixture& f, auto&) { add_reader(f, 6); }},
      {"a reader past the look-ahead", [&](SearchFixture& f, auto&) { add_reader(f, 13); }},
      {"its input resident, not another tensor", [&](SearchFixture& f, auto& a) { resident(f, a, true); }},
  };
  for (const Case& c : cases) {
    // Each case edits the instructions, so it needs a fixture of its own; a reader added in one
    // case would otherwise carry over into the next.
    SearchFixture f(24);
    const SearchSettings settings = f.Settings(kGoalCycle);
    // [1, 1] starts from another resident tensor of the same contents in the resident case.
    std::shared_ptr<SramAllocator> base_allocator = MakeSramAllocator(f.march.get());
    std::shared_ptr<SramAllocator> allocator = MakeSramAllocator(f.march.get());
    c.change(f, allocator);
    // [1, 1] gets the input of instruction 0, which it doesn't read, while [3, 3] holds its own
    // input. Leaving this allocator empty would make the SRAM contents differ, and the first
    // comparison would fail.
    if (!allocator->placements.empty()) resident(f, base_allocator, false);
    // The groups are built directly rather than through `f.Group`, so that each can start from the
    // allocator chosen for it.
    const auto group = [&](uint32_t i, std::shared_ptr<SramAllocator> a) {
      return std::make_shared<ScriptedLayerGroup>(f.march.get(), a, MakeFreshRunInfo(), f.insts, i, i, true, f.script,
                                                  f.log, f.max_tile);
    };
    auto like = group(1, base_allocator);
    auto changed = group(3, allocator);
    EXPECT_EQ(CandidateCacheKey(settings, *like), CandidateCacheKey(settings, *changed)) << c.what;
    EXPECT_NE(FirstGenerationCandidateKey(settings, *like, f.insts),
              FirstGenerationCandidateKey(settings, *changed, f.insts))
        << c.what;
  }
  // Unchanged, the two are alike.
  SearchFixture f(24);
  const SearchSettings settings = f.Settings(kGoalCycle);
  EXPECT_EQ(FirstGenerationCandidateKey(settings, *f.Group(1, 1), f.insts),
            FirstGenerationCandidateKey(settings, *f.Group(3, 3), f.insts));
}

TEST(CandidateAnswersTest, ACandidateOfOtherSurroundingsIsSearchedItself) {
  // The output of [3, 4] is read again three instructions on; its trials answer otherwise than
  // those of the like groups, and it makes its whole search instead of taking [1, 2]'s answer,
  // while [9, 10] takes it.
  const auto search = [](bool answers, uint64_t& trials_34, uint64_t& trials_910) {
    SearchFixture f(24);
    f.max_tile = {1, 4, 1, 1};
    f.insts[7]->inputs.push_back(f.insts[4]->outputs[0]);
    f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t& c) {
      ScriptedOutcome o = ByLength(b, e, c);
      // Splitting by 2, the best for the like groups at 140 cycles, costs [3, 4] 240, so taking
      // over their answer would change the resulting chain.
      if (b == 3 && e == 4) o.cycles += c.sn.h == 2 ? 100 : 0;
      return o;
    };
    CacheInfo cache;
    if (!answers) cache.answers.reset();
    const LayerGroupChain chain = _DetermineLayerGroups(FirstGenerationSettings(f), f.insts, 0, 0, 24, {}, cache);
    trials_34 = trials_910 = 0;
    for (const TrialLog::Entry& entry : f.log->entries) {
      if (entry.first == 3 && entry.last == 4) ++trials_34;
      if (entry.first == 9 && entry.last == 10) ++trials_910;
    }
    std::string text = SearchFixture::Describe(chain);
    for (const auto& group : chain) {
      text += " " + std::to_string(StoredResult(*group).cycles) + "/" + StoredResult(*group).choices.sn.ToShapeString();
    }
    return text;
  };
  uint64_t plain_34 = 0;
  uint64_t plain_910 = 0;
  const std::string expected = search(false, plain_34, plain_910);
  uint64_t trials_34 = 0;
  uint64_t trials_910 = 0;
  EXPECT_EQ(search(true, trials_34, trials_910), expected);
  EXPECT_GT(plain_34, 1u);
  // An equal count also shows that no replay was attempted: one that ran and was refused would
  // have added a trial to the search. The difference is caught by the key, not by comparing
  // figures afterwards.
  EXPECT_EQ(trials_34, plain_34) << "[3, 4] makes the whole search";
  EXPECT_EQ(trials_910, 1u) << "[9, 10] replays the answer of [1, 2]";
}

}  // namespace
}  // namespace qxdk
