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
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::ScriptedOutcome;
using testing::SearchFixture;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The keys of the entries of a cache file, in order.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  const std::regex key("\"([0-9]+)\":\\{");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// One compilation of a chain of `n` instructions with the cache at `path`; the percentage of
// look-ups served by the cache.
uint64_t Compile(uint32_t n, const std::string& path, uint32_t jobs = 1) {
  SearchFixture f(n);
  f.options.cache_enabled = 1;
  f.options.cache_file = path;
  f.options.jobs = jobs;
  f.script = [](uint32_t b, uint32_t e, const layer_group_choices_t&) {
    ScriptedOutcome o;
    o.cycles = 100 + 10 * (e - b);
    if (e - b == 2) o.status = LayerGroup::OUT_OF_SRAM;
    return o;
  };
  CacheInfo cache;
  LoadSearchCache(path, cache);
  const SearchSettings settings = f.Settings(kGoalCycle);
  _DetermineLayerGroups(settings, f.insts, 0, 0, n, {}, cache);
  if (HasNewCacheEntries(cache)) AccessCacheFile(path, kCacheUpdate, cache);
  return CacheUsePercent(cache);
}

TEST(SearchCacheTest, MissingFileThenHitsInTheNextCompilation) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  EXPECT_EQ(Compile(4, path), 0u) << "every look-up misses";
  const std::string first = ReadFile(path);
  EXPECT_EQ(first.substr(0, 15), "{\"#V\":\"3.49.15\"") << first.substr(0, 40);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_FALSE(Keys(first).empty());
  EXPECT_NE(first.find("\"E\":30"), std::string::npos) << "failures are cached";
  struct stat before {};
  stat(path.c_str(), &before);
  EXPECT_EQ(Compile(4, path), 100u);
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(ReadFile(path), first);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a cache without new entries is not rewritten";
  EXPECT_EQ(Compile(4, path, 4), 100u) << "on worker threads too";
}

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
  const Case cases[] = {
      {"{\"#V\":", "\\[json.exception.parse_error"},
      {"[1, 2]", "the content is not a JSON object"},
      {"{\"x\":{}}", "\"#V\" is not a string"},
      {"{\"#V\":3}", "\"#V\" is not a string"},
      {"{\"#V\":\"3.49.15\",\"12\":[]}", "entry 12 is not a JSON object"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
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
  text = std::regex_replace(text, std::regex("\"E\":0"), "\"E\":\"zero\"");
  WriteFile(path, text);
  EXPECT_EXIT(Compile(1, path), ::testing::ExitedWithCode(2),
              "^ERROR: invalid layer-group search cache .*c\\.json: .*type must be number, but is string");
}

TEST(SearchCacheTest, AnotherVersionWarnsAndStillServes) {
  ScopedTempDir dir;
  const std::string path = dir.File("c.json");
  Compile(2, path);
  WriteFile(path, std::regex_replace(ReadFile(path), std::regex("3\\.49\\.15"), "3.48.0"));
  const ChildResult run = RunInChild([&] {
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
  std::set<std::string> want;
  for (const std::string& k : Keys(ReadFile(alone_a))) want.insert(k);
  for (const std::string& k : Keys(ReadFile(alone_b))) want.insert(k);
  ASSERT_GT(want.size(), Keys(ReadFile(alone_a)).size());

  for (int round = 0; round < 5; ++round) {
    const std::string shared = dir.File("shared" + std::to_string(round) + ".json");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (const uint32_t n : {3u, 5u}) {
      const pid_t pid = fork();
      if (pid == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(4);
        Compile(n, shared);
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
    if (k == 4711) continue;
    ASSERT_EQ(symlink(victim.c_str(), dir.File("c" + std::to_string(k) + ".json").c_str()), 0);
  }
  EXPECT_EQ(Compile(2, path), 0u);
  EXPECT_FALSE(Keys(ReadFile(path)).empty());
  EXPECT_EQ(ReadFile(victim), "precious\n");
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
  const LayerGroup::TryAllocationResult r = ReplayCachedTrial(settings, entry, *group, f.insts);
  EXPECT_EQ(r.status_code, LayerGroup::SUCCESS);
  ASSERT_EQ(f.log->entries.size(), 1u);
  const layer_group_choices_t& tried = f.log->entries[0].choices;
  EXPECT_EQ(tried.sn, (T4<uint32_t>{2, 1, 1, 1}));
  EXPECT_EQ(tried.shared, 1);
  EXPECT_EQ(tried.enable_evaluate_cycles, 1);
  EXPECT_EQ(tried.store_ram, 0);
  EXPECT_EQ(tried.core_number, 1);

  const LayerGroup::TryAllocationResult failed = ReplayCachedTrial(settings, "{\"E\":19}", *group, f.insts);
  EXPECT_EQ(failed.status_code, LayerGroup::OUT_OF_SRAM);
  EXPECT_EQ(StatusesOf(failed), (std::set<int32_t>{LayerGroup::OUT_OF_SRAM}));
  EXPECT_EQ(f.log->entries.size(), 1u) << "a recorded failure makes no trial";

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

}  // namespace
}  // namespace qxdk
