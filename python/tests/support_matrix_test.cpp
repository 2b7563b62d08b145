// The support matrix: its generator (every pair of two axes' values meets in a model; the same
// models every run), the refusal messages it reads, and a fixed slice of the matrix on every
// march: each model compiles at -O0 and -O3 and gives its values, or is refused by a message that
// names the layer. The whole matrix runs with `make support-matrix`.
#include "python/tests/support_matrix.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper::support_matrix {
namespace {

// ---- The generator ----

// A kind of three axes whose constraint rules out one pair: every other pair must meet.
bool NotBigAndDeep(const Point& p) { return !(p.Is("size", "big") && p.Is("depth", "deep")); }

const Kind kToyKind = {"toy",
                       "a kind for the generator's test",
                       false,
                       {{"size", {"small", "mid", "big"}},
                        {"depth", {"flat", "deep"}},
                        {"type", {"a", "b", "c", "d"}},
                        {"mode", {"x", "y"}}},
                       NotBigAndDeep,
                       nullptr};

using Pair = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>;

std::set<Pair> PairsOf(const std::vector<MatrixModel>& models) {
  std::set<Pair> pairs;
  for (const MatrixModel& m : models) {
    for (std::size_t i = 0; i < m.index.size(); ++i) {
      for (std::size_t j = i + 1; j < m.index.size(); ++j) pairs.insert({i, m.index[i], j, m.index[j]});
    }
  }
  return pairs;
}

TEST(SupportMatrixGenerator, EveryPairAValidModelCanHoldMeetsAndNoModelBreaksTheConstraint) {
  const std::vector<MatrixModel> models = PairwiseModels(kToyKind);
  for (const MatrixModel& m : models) EXPECT_TRUE(NotBigAndDeep(m.point())) << m.Describe();
  const std::set<Pair> pairs = PairsOf(models);
  for (std::size_t i = 0; i < kToyKind.axes.size(); ++i) {
    for (std::size_t j = i + 1; j < kToyKind.axes.size(); ++j) {
      for (std::size_t a = 0; a < kToyKind.axes[i].values.size(); ++a) {
        for (std::size_t b = 0; b < kToyKind.axes[j].values.size(); ++b) {
          const bool possible = !(i == 0 && a == 2 && j == 1 && b == 1);
          EXPECT_EQ(pairs.count({i, a, j, b}) != 0, possible)
              << kToyKind.axes[i].name << "=" << kToyKind.axes[i].values[a] << " with " << kToyKind.axes[j].name << "="
              << kToyKind.axes[j].values[b];
        }
      }
    }
  }
  // Fewer models than all combinations (3 x 2 x 4 x 2 less the ruled-out ones): a cover, not a
  // product.
  EXPECT_LT(models.size(), 20u);
}

TEST(SupportMatrixGenerator, TheMatrixIsTheSameEveryRunAndTheSampleRepeatsNoCoverModel) {
  for (const Kind& kind : Kinds()) {
    const std::vector<MatrixModel> a = PairwiseModels(kind), b = PairwiseModels(kind);
    ASSERT_EQ(a.size(), b.size()) << kind.name;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].index, b[i].index) << kind.name;
    EXPECT_FALSE(a.empty()) << kind.name;
    std::set<std::vector<std::size_t>> cover;
    for (const MatrixModel& m : a) cover.insert(m.index);
    for (const MatrixModel& m : SampledModels(kind, 7, 5)) EXPECT_EQ(cover.count(m.index), 0u) << kind.name;
  }
  std::set<std::string> names;
  for (const Kind& kind : Kinds()) EXPECT_TRUE(names.insert(kind.name).second) << kind.name << " is listed twice";
}

// ---- Refusal messages ----

TEST(SupportMatrixRefusal, TheMessageIsTheUnsupportedModelLineOrTheCheckFindings) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"unsupported-model line",
       "INFO: launch 1 threads\nunsupported model: Layer \"conv1\" (CONV): an int16 feature is not supported\n",
       "unsupported model: Layer \"conv1\" (CONV): an int16 feature is not supported"},
      {"after a prefix", "ERROR: unsupported model: layer \"clamp\": CLAMP is not supported\n",
       "unsupported model: layer \"clamp\": CLAMP is not supported"},
      {"model check findings",
       "INFO: x\nLayer conv1\n\tweight (conv1_weight) ElementType CHECK failed: int16 == int8\n\tStride bad\n",
       "Layer conv1: weight (conv1_weight) ElementType CHECK failed: int16 == int8; Stride bad"},
      {"two layers' findings", "Layer a\n\tone\nLayer b\n\ttwo\n", "Layer a: one | Layer b: two"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RefusalMessage(c.text), c.message) << c.name;
}

// ---- The slice ----

struct SliceCase {
  std::size_t model;
  std::string march;
};

const std::vector<MatrixModel>& TheSlice() {
  static const std::vector<MatrixModel> slice = Slice();
  return slice;
}

std::vector<SliceCase> SliceCases() {
  std::vector<SliceCase> cases;
  for (std::size_t i = 0; i < TheSlice().size(); ++i) {
    for (const std::string& march : Marches()) cases.push_back({i, march});
  }
  return cases;
}

const std::map<std::string, std::string>& KnownFindings() {
  static std::string errors;
  static const std::map<std::string, std::string> known =
      ReadKnownFindings(std::string(QXDK_SOURCE_DIR) + "/python/tests/data/support_matrix_known_findings.txt", errors);
  EXPECT_EQ(errors, "");
  return known;
}

void PrintTo(const SliceCase& c, std::ostream* out) { *out << TheSlice()[c.model].Id() << " on " << c.march; }

class SupportMatrixSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SupportMatrixSlice, CompilesAndGivesItsValuesOrIsRefusedByName) {
  const MatrixModel& model = TheSlice()[GetParam().model];
  const std::string& march = GetParam().march;
  qxdk::ScopedTempDir dir;
  const Judgement j = Judge(model, march, dir.path());
  const std::string key = model.Id() + " " + march;
  const bool known = KnownFindings().count(key) != 0;
  EXPECT_NE(j.verdict, Verdict::kNotBuilt) << key << " (" << model.Describe() << "): " << j.text;
  if (known) {
    EXPECT_EQ(j.verdict, Verdict::kFinding)
        << key << " is listed as a known finding but is " << VerdictName(j.verdict) << " now: take its line out";
  } else {
    EXPECT_NE(j.verdict, Verdict::kFinding) << key << " (" << model.Describe() << "):\n" << j.text;
  }
}

std::string SliceCaseName(const ::testing::TestParamInfo<SliceCase>& info) {
  std::string name = TheSlice()[info.param.model].SafeId() + "_" + info.param.march;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Slice, SupportMatrixSlice, ::testing::ValuesIn(SliceCases()), SliceCaseName);

}  // namespace
}  // namespace qxir_helper::support_matrix
