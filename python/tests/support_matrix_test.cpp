// The support matrix: its generator (the base and each value alone on it; per march, every pair
// of values that passed alone meets in a model; a refused model taken apart into pairs; the same
// models every run), the page of a small run, the refusal messages it reads, and a fixed slice of
// the matrix on every march: each model compiles at -O0 and -O3 and gives its values, or is
// refused by a message that names the layer. The whole matrix runs with `make support-matrix`.
#include "python/tests/support_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "march/interface/march_name.h"
#include "march/interface/support_rules.h"
#include "python/model_context.h"
#include "qxir/tensor.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper::support_matrix {
namespace {

// ---- The generator ----

// A kind of four axes whose constraint rules out one pair.
bool NotBigAndDeep(const Point& p) { return !(p.Is("size", "big") && p.Is("depth", "deep")); }

// A kind small enough to count by hand: 3 + 2 + 4 + 2 = 11 values over four axes. An axis that
// names no base value, such as depth or mode, takes its first one, so the base is mid, flat, b, x.
// The last member set here, the builder, is null, so toy models serve the generator and the page
// tests only and must not be handed to code that builds them.
const Kind kToyKind = {"toy",
                       "a kind for the generator's test",
                       false,
                       {{"size", {"small", "mid", "big"}, "mid"},
                        {"depth", {"flat", "deep"}},
                        {"type", {"a", "b", "c", "d"}, "b"},
                        {"mode", {"x", "y"}}},
                       NotBigAndDeep,
                       nullptr};

// The toy kind's values by axis name and value: "size=big".
std::pair<std::size_t, std::size_t> At(const std::string& text) {
  // Splits at the first '=' and returns (axis index, value index): "size=big" cuts at 4 and gives
  // {0, 2}. The value is not checked. One the axis does not have comes back as the axis's value
  // count, one past its last index, so the strings in these tests must be spelled exactly as in
  // kToyKind.
  const std::size_t eq = text.find('=');
  for (std::size_t i = 0; i < kToyKind.axes.size(); ++i) {
    if (kToyKind.axes[i].name != text.substr(0, eq)) continue;
    const auto& values = kToyKind.axes[i].values;
    return {i, static_cast<std::size_t>(std::find(values.begin(), values.end(), text.substr(eq + 1)) - values.begin())};
  }
  // An axis name the toy kind lacks fails the running test, and the pair returned afterwards only
  // lets the function finish.
  ADD_FAILURE() << "no " << text;
  return {0, 0};
}

// Starts from the base indices and overwrites one index per listed value, so an empty list gives
// the base itself. The model keeps a pointer to kToyKind, which lives as long as the program.
// March stays empty for models meant to run on several marches, as the bases and one-factor models
// here do.
MatrixModel ToyModel(const std::vector<std::string>& off_base, Role role, std::size_t ordinal,
                     const std::string& march = "") {
  MatrixModel m{&kToyKind, BaseIndex(kToyKind), role, ordinal, march, 0};
  for (const std::string& value : off_base) {
    const auto [axis, v] = At(value);
    m.index[axis] = v;
  }
  // For a one-factor model the first listed value is the one being judged, and any further ones
  // only accompany it. The list must not be empty for this role, since at(0) would throw.
  if (role == Role::kOneFactor) m.varied = At(off_base.at(0)).first;
  return m;
}

// The expected shape of the first phase is the base at position 0, then one model per value that
// is not a base value, each differing from the base in one axis.
TEST(SupportMatrixGenerator, TheBaseAndEachValueAloneOnItHoldTheBaseButOneAxis) {
  const std::vector<MatrixModel> models = OneFactorModels(kToyKind);
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(models[0].role, Role::kBase);
  // Indices into the value lists in axis order: size 1 is mid, depth 0 is flat, type 1 is b, mode
  // 0 is x.
  EXPECT_EQ(models[0].index, (std::vector<std::size_t>{1, 0, 1, 0}));
  std::set<std::pair<std::size_t, std::size_t>> alone;
  for (std::size_t k = 1; k < models.size(); ++k) {
    // OffBase gives the indices of the axes whose value is not the base's. The same number
    // therefore indexes the model's values a few lines down.
    const std::vector<std::size_t> off = models[k].OffBase();
    ASSERT_EQ(off.size(), 1u) << models[k].Describe();
    EXPECT_EQ(models[k].role, Role::kOneFactor);
    // Collects (axis, value) pairs. A failed insertion means two models judge the same value,
    // which the size check after the loop could not tell from one that is missing.
    EXPECT_TRUE(alone.insert({off[0], models[k].index[off[0]]}).second) << models[k].Describe() << " twice";
  }
  // Every value but the base's, each once: 2 + 1 + 3 + 1.
  EXPECT_EQ(alone.size(), 7u);
}

// A kind whose big size needs the deep form: the base (mid, flat) cannot take it alone.
bool BigNeedsDeep(const Point& p) { return !p.Is("size", "big") || p.Is("depth", "deep"); }

// Only the constraint changes: size=big is now valid only with depth=deep. The count stays 1 + 7,
// so a value that cannot stand alone on the base still gets a model, with a second axis moved off
// the base to make it valid.
TEST(SupportMatrixGenerator, AValueTheBaseCannotTakeAloneIsJudgedBesideTheFirstValueThatMakesItAModel) {
  // The models keep a pointer to the kind they were made from, so this local copy has to outlive
  // them.
  Kind kind = kToyKind;
  kind.valid = BigNeedsDeep;
  const std::vector<MatrixModel> models = OneFactorModels(kind);
  ASSERT_EQ(models.size(), 1u + 7u);
  // The plain ones first, keeping their numbers; the one beside another value last.
  const MatrixModel& last = models.back();
  EXPECT_EQ(last.role, Role::kOneFactor);
  EXPECT_EQ(last.ordinal, 7u);
  // Two axes are off the base here, so OffBase cannot tell which value is on trial. The varied
  // axis does: 0 is size, and depth=deep is only its companion.
  EXPECT_EQ(last.varied, 0u);
  EXPECT_EQ(last.DescribeOffBase(), "size=big depth=deep");
  for (std::size_t k = 1; k + 1 < models.size(); ++k) EXPECT_EQ(models[k].OffBase().size(), 1u) << k;
  // It passing marks its own value alone, not the one beside it.
  std::vector<Entry> entries;
  // Entries hold the addresses of models in the vector, which must not grow or move after this
  // point. The comparison with &last works for the same reason, as last refers to the vector's own
  // final element.
  for (const MatrixModel& m : models) {
    entries.push_back(
        {&m, "doraq", {m.role == Role::kBase || &m == &last ? Verdict::kSupported : Verdict::kRefused, "no"}});
  }
  // The entries support just the base and the last model and refuse the others, depth=deep alone
  // among them. So passing[0][2] (big) is true through the last model, while passing[1][1] (deep)
  // has to stay false although that same model holds deep and passed.
  const Passing passing = PassingAlone(kind, "doraq", entries);
  EXPECT_TRUE(passing[0][2]);
  EXPECT_FALSE(passing[1][1]);
}

// Checks the cover from both sides. No model may hold a failing value or break the kind's
// constraint, and the pairs met must number exactly what the passing values can form.
TEST(SupportMatrixGenerator, ThePairCoverHoldsEveryPairOfValuesThatPassAloneAndNoValueThatFails) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::size_t pairs;  // pairs of two passing values off the base that the kind can form
  };
  // The sums run over axis pairs in the order size-depth, size-type, size-mode, depth-type,
  // depth-mode, type-mode. With no failures that is 2 + 6 + 2 + 3 + 1 + 3 = 17, less big with
  // deep, so 16. With c and small failing it is 9 - 1 = 8. With deep failing the forbidden pair
  // cannot arise, so nothing is taken off 6 + 2 + 3 = 11.
  const Case kCases[] = {
      // size {small, big} x depth {deep} x type {a, c, d} x mode {y}, less big with deep.
      {"every value passes", {}, 2 * 1 + 2 * 3 + 2 * 1 + 1 * 3 + 1 * 1 + 3 * 1 - 1},
      {"type c and size small fail", {"type=c", "size=small"}, 1 * 1 + 1 * 2 + 1 * 1 + 1 * 2 + 1 * 1 + 2 * 1 - 1},
      {"depth deep fails", {"depth=deep"}, 2 * 3 + 2 * 1 + 3 * 1},
  };
  for (const Case& c : kCases) {
    // The table is indexed [axis][value], the shape PassingAlone returns. It begins with every
    // value passing, the base's too, and the case then clears its failing ones.
    Passing passing(kToyKind.axes.size());
    for (std::size_t i = 0; i < passing.size(); ++i) passing[i].assign(kToyKind.axes[i].values.size(), true);
    for (const std::string& value : c.failing) {
      const auto [axis, v] = At(value);
      passing[axis][v] = false;
    }
    const std::vector<MatrixModel> models = PairCover(kToyKind, "doraq", passing);
    // A pair is kept as (axis, value, axis, value), so one that occurs in several models counts
    // once. This relies on OffBase listing axes in a fixed order, as the same pair seen the other
    // way round would be a second element.
    std::set<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> met;
    for (const MatrixModel& m : models) {
      EXPECT_TRUE(NotBigAndDeep(m.point())) << c.name << ": " << m.Describe();
      EXPECT_EQ(m.march, "doraq") << c.name;
      const std::vector<std::size_t> off = m.OffBase();
      // A model with fewer than two values off the base would hold no pair and only repeat the
      // first phase. The upper limit keeps a refused model small enough to be taken apart.
      EXPECT_GE(off.size(), 2u) << c.name << ": " << m.Describe();
      EXPECT_LE(off.size(), kMaxOffBase) << c.name << ": " << m.Describe();
      for (const std::size_t i : off) EXPECT_TRUE(passing[i][m.index[i]]) << c.name << ": " << m.Describe();
      for (std::size_t x = 0; x < off.size(); ++x) {
        for (std::size_t y = x + 1; y < off.size(); ++y) met.insert({off[x], m.index[off[x]], off[y], m.index[off[y]]});
      }
    }
    // Comparing sizes is enough. The checks above already show that what was met consists of
    // passing values in valid models, so it is a subset of the countable pairs, and equal size
    // means none is left out.
    EXPECT_EQ(met.size(), c.pairs) << c.name;
    // A cover, not every combination.
    EXPECT_LT(models.size(), c.pairs) << c.name;
    // The same input must give the same models in the same order, because the index comparison
    // below is made position by position.
    const std::vector<MatrixModel> again = PairCover(kToyKind, "doraq", passing);
    ASSERT_EQ(again.size(), models.size()) << c.name;
    for (std::size_t k = 0; k < models.size(); ++k) EXPECT_EQ(again[k].index, models[k].index) << c.name;
  }
}

// Feeds invented verdicts through the phases. Phase 2 builds covers and samples per march from the
// one-factor results, phase 3 breaks refused cover models into two-factor ones, and phase 4 has
// nothing left to add.
TEST(SupportMatrixGenerator, EachMarchsCoverIsMadeFromWhatPassedAloneThereAndARefusedModelIsTakenApart) {
  std::vector<MatrixModel> first = OneFactorModels(kToyKind);
  std::vector<Entry> entries;
  for (const MatrixModel& m : first) {
    // On velna the value type=c is refused alone; on doraq every value passes.
    const bool refused = m.DescribeOffBase() == "type=c";
    // The same model is entered once per march with its own verdict, which lets the test see that
    // a refusal on velna does not thin out the cover for doraq.
    entries.push_back({&m, "velna", {refused ? Verdict::kRefused : Verdict::kSupported, refused ? "no c" : ""}});
    entries.push_back({&m, "doraq", {Verdict::kSupported, ""}});
  }
  const std::vector<MatrixModel> second = NextPhase(2, entries);
  std::size_t velna = 0, doraq = 0;
  for (const MatrixModel& m : second) {
    EXPECT_TRUE(m.role == Role::kPair || m.role == Role::kSample) << m.Id();
    if (m.march == "velna") {
      ++velna;
      // Only the cover is held to leaving out the refused value. Samples are a separate role, and
      // this test asks nothing about which values they hold.
      if (m.role == Role::kPair) {
        EXPECT_NE(m.point().Str("type"), "c") << m.Describe();
      }
    } else {
      EXPECT_EQ(m.march, "doraq");
      ++doraq;
    }
  }
  EXPECT_GT(velna, 0u);
  EXPECT_GT(doraq, 0u);

  // A refused cover model of three values off the base: the two-factor models of its pairs that
  // have not given their values on the base alone (a pair that worked beside a third value does
  // not count).
  const MatrixModel refused = ToyModel({"size=small", "depth=deep", "type=a"}, Role::kPair, 1, "doraq");
  // Gives size=small with depth=deep its values as a model of exactly those two, which settles
  // that pair. Of the three pairs in the refused model, two are left.
  const MatrixModel supported = ToyModel({"size=small", "depth=deep"}, Role::kPair, 2, "doraq");
  // Holds depth=deep with type=a, but beside mode=y. Its success does not show that the two work
  // on the base alone, so the pair is still expected in phase 3.
  const MatrixModel supported2 = ToyModel({"depth=deep", "type=a", "mode=y"}, Role::kPair, 3, "doraq");
  // The base comes from the first vector and the others are locals of this test. Entries only
  // point at them, so all four must live until NextPhase has returned.
  std::vector<Entry> run = {{&first[0], "doraq", {Verdict::kSupported, ""}},
                            {&refused, "doraq", {Verdict::kRefused, "no"}},
                            {&supported, "doraq", {Verdict::kSupported, ""}},
                            {&supported2, "doraq", {Verdict::kSupported, ""}}};
  const std::vector<MatrixModel> third = NextPhase(3, run);
  ASSERT_EQ(third.size(), 2u);
  for (const MatrixModel& m : third) {
    EXPECT_EQ(m.role, Role::kTwoFactor);
    EXPECT_EQ(m.march, "doraq");
  }
  EXPECT_EQ(third[0].DescribeOffBase(), "size=small type=a");
  EXPECT_EQ(third[1].DescribeOffBase(), "depth=deep type=a");
  // The phases end at three. An empty result for a later phase number is how a caller looping over
  // phases can tell that the run is complete.
  EXPECT_TRUE(NextPhase(4, run).empty());
}

// Runs over the real kinds. The page heads its sections with the kind's name, so names have to be
// unique, and the generator must return identical indices when called twice in a row.
TEST(SupportMatrixGenerator, TheMatrixIsTheSameEveryRunAndEveryKindsBaseIsAModel) {
  std::set<std::string> names;
  for (const Kind& kind : Kinds()) {
    EXPECT_TRUE(names.insert(kind.name).second) << kind.name << " is listed twice";
    const std::vector<MatrixModel> a = OneFactorModels(kind), b = OneFactorModels(kind);
    ASSERT_FALSE(a.empty()) << kind.name;
    EXPECT_EQ(a[0].role, Role::kBase) << kind.name << ": the base form is not a model the kind can form";
    ASSERT_EQ(a.size(), b.size()) << kind.name;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].index, b[i].index) << kind.name;
    for (const Axis& axis : kind.axes) {
      // A base value may be left empty, meaning the axis's first value. A named one must appear
      // exactly once in the list: absent, it has no index, and listed twice, the base would have
      // two.
      EXPECT_TRUE(axis.base.empty() || std::count(axis.values.begin(), axis.values.end(), axis.base) == 1)
          << kind.name << ": the base value " << axis.base << " of " << axis.name << " is not one of its values";
    }
  }
}

// A kind's given values fill the model inputs they name, element for element: a list of another
// length would leave the road of every such model without its inputs.
TEST(SupportMatrixGenerator, AKindsGivenValuesAreOfModelInputsItBuildsAndHoldEachOfTheirElements) {
  for (const Kind& kind : Kinds()) {
    // A kind without a given function names no input values of its own, so there is nothing to
    // compare. The toy kind is not part of Kinds() and cannot arrive here with its null builder.
    if (kind.given == nullptr) continue;
    for (const MatrixModel& m : OneFactorModels(kind)) {
      // Building registers tensors by name in a context the models share. Without clearing it
      // first, a lookup could find an input left by the previous model under the same name, and
      // the length would be compared with the wrong shape.
      CleanUpContext();
      SetSQuantiScope(kind.scaled);
      kind.build(m.point());
      for (const auto& [name, values] : kind.given(m.point())) {
        const std::shared_ptr<qxdk::qxir::Tensor> input = LookupTensorByName(name);
        ASSERT_NE(input, nullptr) << m.Id() << ": " << name;
        // The element count is the product of the extents, starting from 1. An input of shape [1,
        // 2, 4, 4] needs 32 given values, and one with no extents needs a single value.
        std::size_t elements = 1;
        for (const std::uint32_t extent : input->shape) elements *= extent;
        EXPECT_EQ(values.size(), elements) << m.Id() << ": " << name;
      }
    }
  }
  // Clears what the last model left, so a test that runs later in the same process does not start
  // with its tensors.
  CleanUpContext();
}

// ---- The page ----

TEST(SupportMatrixPage, AValueRefusedAloneShowsItsRefusalAndAPairRefusedTogetherIsNamed) {
  // The base and the four one-factor models carry no march and are paired with one in the entries.
  // The two cover models belong to doraq, as a cover is made per march.
  const MatrixModel base = ToyModel({}, Role::kBase, 0);
  const MatrixModel big = ToyModel({"size=big"}, Role::kOneFactor, 1);
  const MatrixModel deep = ToyModel({"depth=deep"}, Role::kOneFactor, 2);
  const MatrixModel d = ToyModel({"type=d"}, Role::kOneFactor, 3);
  const MatrixModel y = ToyModel({"mode=y"}, Role::kOneFactor, 4);
  const MatrixModel pair = ToyModel({"type=d", "mode=y"}, Role::kPair, 1, "doraq");
  const MatrixModel three = ToyModel({"size=small", "depth=deep", "mode=y"}, Role::kPair, 2, "doraq");
  // On doraq five entries are supported (base, deep, d, y, and the three-value model) and two are
  // refused (big, and d with y), which gives the page's 5 of 7. On velna only the base was run,
  // and refused. Size small has no one-factor entry, so the page must not count it as working.
  const std::vector<Entry> entries = {
      {&base, "doraq", {Verdict::kSupported, ""}},
      {&big, "doraq", {Verdict::kRefused, "unsupported model: layer \"t\": a big toy of 12 is past 10"}},
      {&deep, "doraq", {Verdict::kSupported, ""}},
      {&d, "doraq", {Verdict::kSupported, ""}},
      {&y, "doraq", {Verdict::kSupported, ""}},
      {&pair, "doraq", {Verdict::kRefused, "unsupported model: layer \"t\": d in mode y"}},
      {&three, "doraq", {Verdict::kSupported, ""}},
      {&base, "velna", {Verdict::kRefused, "unsupported model: layer \"t\": no toys on velna"}},
  };
  const std::string page = SupportPage(entries, "The run: a toy.");
  const auto holds = [&](const std::string& text) { return page.find(text) != std::string::npos; };
  EXPECT_TRUE(holds("**How to read it.**")) << page;
  EXPECT_TRUE(holds("The run: a toy.")) << page;
  // The axis summary sets the base value of each axis in bold, including an axis such as depth
  // whose base is just its first value.
  EXPECT_TRUE(holds("`size` small, **mid**, big; `depth` **flat**, deep")) << page;
  EXPECT_TRUE(holds("### toy on doraq")) << page;
  EXPECT_TRUE(holds("The base form gives its values. Evidence: 5 of 7 models ran to their values")) << page;
  // The value that works alone (mid, the base's) and the one refused alone with its refusal; a
  // value never judged alone is not shown as working.
  EXPECT_TRUE(holds(
      "| `size` | mid | small: not formed on the base (its shapes or the size budget rule it out); big: \"unsupported "
      "model: layer \"t\": a big toy "
      "of 12 is past 10\" |"))
      << page;
  EXPECT_TRUE(holds("| `mode` | x, y |  |")) << page;
  // Only pairs whose two values each passed alone on the base are listed here. Both type=d and
  // mode=y did, so their refusal together is news, where a pair holding big would just repeat the
  // refusal of big.
  EXPECT_TRUE(
      holds("Pairs refused together (each value works alone on the base):\n\n- `type`=d with `mode`=y: "
            "\"unsupported model: layer \"t\": d in mode y\""))
      << page;
  // Refusals grouped with their numbers kept as #.
  EXPECT_TRUE(holds("- 1 model: \"unsupported model: layer \"t\": a big toy of 12 is past 10\"")) << page;
  EXPECT_TRUE(holds("The base form is refused: \"unsupported model: layer \"t\": no toys on velna\".")) << page;
  // The overview row has a column per march and leaves those without entries blank. The 7 of 11 is
  // the four base values plus deep, d and y. Big was refused, and small, a and c were never
  // judged.
  EXPECT_TRUE(holds("| [toy](#toy) | base refused |  | 7 of 11 values, 1 pair refused |  |  |")) << page;
}

// A warning does not change the verdict: these models stay supported and count as such, and the
// approximation is reported beside that.
TEST(SupportMatrixPage, AFormCompiledWithAnApproximationWarningIsListedWithItsLargestErrorAndCounted) {
  const MatrixModel base = ToyModel({}, Role::kBase, 0);
  const MatrixModel big = ToyModel({"size=big"}, Role::kOneFactor, 1);
  const MatrixModel d = ToyModel({"type=d"}, Role::kOneFactor, 3);
  const MatrixModel pair = ToyModel({"type=d", "mode=y"}, Role::kPair, 1, "velna");
  // The wording matters, since the page takes the error from "at most 2 output units". The other
  // numbers in the sentence, such as 255, 65 and 2^14, must not be mistaken for it.
  const std::string kMean =
      "WARNING: layer \"t\": a mean of 255 entries over C is not exact on velna: it takes 65 / 2^14 for 1 / 255, at "
      "most 2 output units from the mean";
  const std::string kPolynomial =
      "WARNING: layer \"t\": a linear polynomial of precision 14 is not exact on velna: it adds the low weight "
      "bytes' products rounded to 1 / 2^6 of the product scale to the high ones', at most 5 output units from the "
      "polynomial";
  const std::vector<Entry> entries = {
      {&base, "velna", {Verdict::kSupported, ""}}, {&big, "velna", {Verdict::kSupported, "", {kMean}}},
      {&d, "velna", {Verdict::kSupported, ""}},    {&pair, "velna", {Verdict::kSupported, "", {kMean, kPolynomial}}},
      {&base, "doraq", {Verdict::kSupported, ""}},
  };
  const std::string page = SupportPage(entries, "The run: approximations.");
  const auto holds = [&](const std::string& text) { return page.find(text) != std::string::npos; };
  const std::size_t velna = page.find("### toy on velna\n");
  const std::size_t doraq = page.find("### toy on doraq\n");
  ASSERT_NE(velna, std::string::npos) << page;
  ASSERT_NE(doraq, std::string::npos) << page;
  // Cuts out velna's section so that a match cannot come from another part of the page. The length
  // is right only because velna's section comes before doraq's.
  const std::string section = page.substr(velna, doraq - velna);
  EXPECT_NE(section.find("| model | form | largest error | warning |"), std::string::npos) << section;
  // The model is shown by its short id, o for a one-factor model and p for a cover pair, followed
  // by its ordinal.
  EXPECT_NE(section.find("| toy o1 | size=big | 2 output units | \"" + kMean + "\" |"), std::string::npos) << section;
  // Of two warnings the larger error is the form's.
  EXPECT_NE(section.find("| toy p1 | type=d mode=y | 5 output units | \"" + kMean + "\"; \"" + kPolynomial + "\" |"),
            std::string::npos)
      << section;
  // The overview counts them per march; a march without them says nothing of them.
  EXPECT_TRUE(holds("| [toy](#toy) | 6 of 11 values, 2 approximate |  | 4 of 11 values |  |  |")) << page;
  // The search starts at doraq's heading, so the warnings shown earlier for velna do not count.
  EXPECT_EQ(page.find("approximation warning (", doraq), std::string::npos) << page;
}

// The error is read only from a line that is a warning, says a form is not exact, and gives a
// number of output units. Anything else yields no value, which is not the same as an error of
// zero.
TEST(SupportMatrixPage, TheLargestErrorIsReadFromTheApproximationWarningsAlone) {
  const struct {
    const char* name;
    const char* warning;
    std::optional<long long> error;
  } kCases[] = {
      {"a mean",
       "WARNING: layer \"m\": a mean of 14 entries over W is not exact on doraq: it takes 73 / 2^10 for "
       "1 / 14, at most 1 output unit from the mean",
       1},
      {"a polynomial",
       "WARNING: layer \"p\": a linear polynomial of precision 14 is not exact on velna2: it adds "
       "..., at most 12 output units from the polynomial",
       12},
      {"another warning", "WARNING: We recommend that replace 'ddr' with 'pyramid' for input source.", std::nullopt},
      {"a refusal's words", "unsupported model: layer \"m\": a mean over H is not exact on velna", std::nullopt},
      {"no count", "WARNING: layer \"m\": a mean is not exact on velna: at most some output units", std::nullopt},
  };
  // Comparing optionals checks presence and number together: the first mean must give 1 although
  // 14, 73 and 2^10 come earlier in its text, and the refusal must give nothing although it also
  // says "is not exact on".
  for (const auto& c : kCases) EXPECT_EQ(ApproximationError(c.warning), c.error) << c.name;
}

// Checks in both directions that a section's rules are those SupportRulesFor returns for its kind
// and march: each of them has to be there, and no other rule may be.
TEST(SupportMatrixPage, EachKindAndMarchListsTheRulesOfThatKindOnThatMarchWithTheModelsTheyRefused) {
  const Kind& conv =
      *std::find_if(Kinds().begin(), Kinds().end(), [](const Kind& k) { return k.name == "convolution"; });
  const MatrixModel base{&conv, BaseIndex(conv), Role::kBase, 0, ""};
  // A copy of the base with only its role and number changed, so its indices are still the base's.
  // That does no harm here, as the page finds the rule from the refusal text and not from the
  // values of the model.
  MatrixModel big = base;
  big.role = Role::kOneFactor;
  big.ordinal = 1;
  const std::vector<Entry> entries = {
      {&base, "velna", {Verdict::kSupported, ""}},
      {&big,
       "velna",
       {Verdict::kRefused,
        "unsupported model: layer \"conv\": a kernel of 11 x 11 is not supported on VELNA, whose "
        "convolution unit takes kernels of at most 7 x 7"}},
      {&base, "doraq", {Verdict::kSupported, ""}},
  };
  const std::string page = SupportPage(entries, "The run: two marches.");
  for (const std::string march : {"velna", "doraq"}) {
    const std::size_t start = page.find("### convolution on " + march + "\n");
    ASSERT_NE(start, std::string::npos) << march;
    // A section runs to the next heading of the same level, or to the end of the page when it is
    // the last one. The trailing line break in the heading searched for keeps "velna" from
    // matching "velna2".
    const std::size_t end = page.find("\n### ", start + 1);
    const std::string section = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::vector<const qxdk::SupportRule*> rules =
        qxdk::SupportRulesFor("convolution", qxdk::GetMarchFromName(march.c_str()));
    ASSERT_FALSE(rules.empty()) << march;
    for (const qxdk::SupportRule* rule : rules) {
      std::string line = std::string("- `") + rule->name + "`: " + rule->sentence;
      // The bound is asked for per march, because one rule can have different limits on different
      // marches. A rule without one gets no parenthesis, and the expected line is then just its
      // name and sentence.
      const std::optional<int64_t> bound = qxdk::RuleBoundOn(*rule, qxdk::GetMarchFromName(march.c_str()));
      if (bound) line += " (bound " + std::to_string(*bound) + ")";
      EXPECT_NE(section.find(line), std::string::npos) << march << ": " << line << "\n" << section;
    }
    // A rule whose number is the march's own is listed with the march's bound.
    if (march == std::string("doraq")) {
      EXPECT_NE(section.find("6291456 bytes on doraq, 4194304 on doraq-k317-03, 2097152 on doraq-e (bound 6291456)"),
                std::string::npos)
          << section;
    }
    // A rule of another kind or march is not listed.
    for (const qxdk::SupportRule& rule : qxdk::SupportRules()) {
      // The pointers in rules refer to entries of the SupportRules() table, so an address
      // comparison says whether this rule belongs to the section. That holds only while both calls
      // give access to the same table.
      if (std::find(rules.begin(), rules.end(), &rule) != rules.end()) continue;
      // The closing backtick is part of the search, so a rule whose name merely begins with this
      // one's does not count as a match.
      EXPECT_EQ(section.find(std::string("- `") + rule.name + "`"), std::string::npos) << march << ": " << rule.name;
    }
  }
  // The count of refused models comes from matching the refusal "a kernel of 11 x 11" of the
  // single velna entry to this rule.
  EXPECT_NE(page.find("- `FirstGenerationKernelAbove7`: a convolution kernel side above 7 (bound 7); refused 1 model"),
            std::string::npos)
      << page;
}

// The rules section of `kind` on `march` in `page`, from its heading to the next.
std::string RulesOf(const std::string& page, const std::string& kind, const std::string& march) {
  // Returns an empty string both when the heading is missing and when the section has no rules, so
  // callers assert that it is not empty before they draw conclusions from something not being
  // found in it.
  const std::size_t start = page.find("### " + kind + " on " + march + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("\n### ", start + 1);
  const std::string section = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t rules = section.find("\nRules (");
  return rules == std::string::npos ? "" : section.substr(rules);
}

// Some first-generation rules are enforced by the model check and not by the compile. The page has
// to mark exactly those lines and add an explanatory note to a section exactly when it contains at
// least one of them.
TEST(SupportMatrixPage, TheFirstGenerationsRulesOfTheModelCheckAloneAreMarkedAsItsOwn) {
  const auto kind_named = [](const std::string& name) {
    return &*std::find_if(Kinds().begin(), Kinds().end(), [&](const Kind& k) { return k.name == name; });
  };
  const std::vector<std::string> kinds = {"max pooling", "deconvolution", "convolution", "concatenation"};
  std::vector<MatrixModel> bases;
  // The vector is filled completely before the entries take the addresses of its elements, since a
  // later push could move them.
  bases.reserve(kinds.size());
  for (const std::string& name : kinds)
    bases.push_back({kind_named(name), BaseIndex(*kind_named(name)), Role::kBase, 0, ""});
  std::vector<Entry> entries;
  for (const MatrixModel& base : bases) {
    for (const std::string march : {"velna", "velna2", "doraq"})
      entries.push_back({&base, march, {Verdict::kSupported, ""}});
  }
  const std::string page = SupportPage(entries, "The run: three marches.");
  const std::string kMarker = "; refused by qxdk-model-check alone";
  const std::string kNote = "qxdk-cc runs the model check on the second generation only";
  const Names& alone = ModelCheckAloneRules();

  // Each rule of each section is marked exactly when the model check alone refuses by it.
  for (const std::string& kind : kinds) {
    for (const std::string march : {"velna", "velna2", "doraq"}) {
      const std::string rules = RulesOf(page, kind, march);
      ASSERT_FALSE(rules.empty()) << kind << " on " << march << "\n" << page;
      bool any = false;
      for (const qxdk::SupportRule* rule : qxdk::SupportRulesFor(kind, qxdk::GetMarchFromName(march.c_str()))) {
        const std::size_t at = rules.find(std::string("- `") + rule->name + "`: ");
        ASSERT_NE(at, std::string::npos) << kind << " on " << march << ": " << rule->name;
        // Narrows the text to the rule's own line, so that a marker on a neighbouring rule cannot
        // satisfy or spoil the check.
        const std::string line = rules.substr(at, rules.find('\n', at) - at);
        const bool marked = std::find(alone.begin(), alone.end(), rule->name) != alone.end();
        any = any || marked;
        EXPECT_EQ(line.find(kMarker) != std::string::npos, marked) << kind << " on " << march << ": " << line;
      }
      // The note must follow the marks in both directions: a section with a marked rule explains
      // it, and one without has no stray explanation.
      EXPECT_EQ(rules.find(kNote) != std::string::npos, any) << kind << " on " << march << "\n" << rules;
    }
  }

  // The forms the compile takes on the first generation and the model check refuses: their rules'
  // lines as a reader finds them, and none of the second generation marked.
  struct Case {
    const char* kind;
    const char* march;
    const char* line;
  };
  // These lines are written out in full with their line break, so nothing may follow the sentence
  // unseen. The third has no marker because the compile itself refuses a kernel above 7.
  const Case kCases[] = {
      {"max pooling", "velna",
       "- `FirstGenerationFeatureChannels`: a feature map of more than 8192 channels, or of more than 16384 into a "
       "fully connected convolution; refused by qxdk-model-check alone\n"},
      {"deconvolution", "velna2",
       "- `FirstGenerationDeconvChannels`: a deconvolution of more than 2048 input or output channels; refused by "
       "qxdk-model-check alone\n"},
      {"convolution", "velna", "- `FirstGenerationKernelAbove7`: a convolution kernel side above 7 (bound 7)\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_NE(RulesOf(page, c.kind, c.march).find(c.line), std::string::npos) << c.kind << " on " << c.march << "\n"
                                                                              << RulesOf(page, c.kind, c.march);
  }
  // The second generation's compile runs the model check itself, so nothing on doraq is refused by
  // the check alone and the phrase must not occur there.
  for (const std::string& kind : kinds) EXPECT_EQ(RulesOf(page, kind, "doraq").find("model check"), std::string::npos);
}

// Whether `text` holds `word` with no letter, digit or '_' on either side.
bool HoldsName(const std::string& text, const std::string& word) {
  // Tries each occurrence in turn and accepts the first with free edges. Looking for kAbove in
  // "kAboveSeven, kAbove", the first hit fails on the S and the second succeeds. The cast to
  // unsigned char is needed because isalnum is undefined for negative char values.
  const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]))) return true;
  }
  return false;
}

// A message as a string literal of C++ source spells it.
std::string AsSourceLiteral(const std::string& text) {
  // Puts a backslash before quotes and backslashes, so layer "a" is looked for as layer \"a\".
  // Other characters stay as they are, and a message is found only where the source spells it
  // whole within one literal.
  std::string literal;
  for (const char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal;
}

// Keeps ModelCheckAloneRules() true to the code by scanning the sources themselves. A
// first-generation rule belongs on the list exactly when no compile source mentions its id or any
// of its marks, so adding or removing such a refusal means updating the list.
TEST(SupportMatrixPage, TheModelCheckAloneRefusesByTheFirstGenerationRulesNoCompileSourceRefusesBy) {
  // The sources qxdk-cc compiles a model with, but for the rule tables themselves.
  const char* const kCompileFolders[] = {"common", "march",   "qxir", "inst",     "isa",     "hwmodel",
                                         "pass",   "backend", "qxm",  "frontend", "compiler"};
  std::vector<std::pair<std::string, std::string>> sources;  // (path, text)
  for (const char* folder : kCompileFolders) {
    // The scan reads the source tree at run time, so the test needs the tree it was built from. A
    // folder in the list that does not exist makes the iterator throw.
    const std::filesystem::path root = std::filesystem::path(QXDK_SOURCE_DIR) / folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::filesystem::path& path = entry.path();
      const std::string relative = std::filesystem::relative(path, QXDK_SOURCE_DIR).string();
      const std::string ext = path.extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".def")) continue;
      // Tests quote refusal messages and the rule tables name their own rules, so reading either
      // would make a rule look as if the compile refused by it. The rfind call with position 0 is
      // a test for a prefix.
      if (relative.find("/tests/") != std::string::npos || relative.rfind("march/interface/support_rule", 0) == 0)
        continue;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      sources.emplace_back(relative, text.str());
    }
  }
  // Guards against a scan that found next to nothing. With no sources every rule would appear to
  // lack a compile site, and the failures below would blame the list.
  ASSERT_GT(sources.size(), 100u);

  // Where the compile refuses by a rule: its id, or a message that holds one of its marks.
  const auto compile_site = [&](const qxdk::SupportRule& rule) -> std::string {
    // A rule can be recognised by several phrases: its own mark, further marks, and marks tied to
    // a kind. The three are gathered by id, and a hit on one of them is enough.
    std::vector<std::string> marks = {rule.mark};
    for (const qxdk::SupportRuleMark& m : qxdk::SupportRuleMarks()) {
      if (m.id == rule.id) marks.emplace_back(m.mark);
    }
    for (const qxdk::SupportRuleKindMark& m : qxdk::SupportRuleKindMarks()) {
      if (m.id == rule.id) marks.emplace_back(m.mark);
    }
    for (const auto& [path, text] : sources) {
      if (HoldsName(text, std::string("k") + rule.name)) return path + " names it";
      for (const std::string& mark : marks) {
        // An empty mark must be skipped, because searching for an empty string succeeds at once in
        // any text and would give the rule a false site.
        if (!mark.empty() && text.find(AsSourceLiteral(mark)) != std::string::npos)
          return path + " holds its mark \"" + mark + "\"";
      }
    }
    return "";
  };
  const Names& alone = ModelCheckAloneRules();
  for (const std::string& name : alone) {
    const qxdk::SupportRule* rule = qxdk::FindSupportRule(name);
    ASSERT_NE(rule, nullptr) << name;
    // A listed rule may set no march bit outside the first generation. The second generation runs
    // the model check within the compile, so "the check alone" could not be true of it there.
    EXPECT_EQ(rule->marches & ~static_cast<uint32_t>(qxdk::kFirstGeneration), 0u) << name;
  }
  for (const qxdk::SupportRule& rule : qxdk::SupportRules()) {
    if ((rule.marches & ~static_cast<uint32_t>(qxdk::kFirstGeneration)) != 0) continue;
    const std::string site = compile_site(rule);
    const bool listed = std::find(alone.begin(), alone.end(), rule.name) != alone.end();
    // Fails in both directions: a listed rule that has a compile site, with the place named, and
    // an unlisted rule that has none.
    EXPECT_EQ(listed, site.empty()) << rule.name
                                    << (listed ? ": listed, but " + site : ": no compile site, not listed");
  }
}

TEST(SupportMatrixPage, EveryRulesKindIsAKindOfTheMatrixOrOneItBuildsNoModelsOf) {
  // The kinds the rules name that the matrix has no builder for; a rule listing any other name
  // would never reach the page.
  const std::set<std::string> kOutside = {"division",           "flatten",       "lookup table", "model",
                                          "rcnn post-process",  "resizer input", "mxnet model",  "layer normalisation",
                                          "grouped channel max"};
  std::set<std::string> matrix;
  for (const Kind& kind : Kinds()) matrix.insert(kind.name);
  for (const qxdk::SupportRule& rule : qxdk::SupportRules()) {
    const std::string kinds = rule.kinds;
    if (kinds == "*") continue;
    std::size_t start = 0;
    // Walks the names separated by '|'. For "a|b" the ends are 1 and 3, giving "a" and "b", and
    // start then becomes 4 and the loop stops. Because the loop still runs when start equals the
    // length, an empty name after a trailing '|' is looked up too, and fails.
    while (start <= kinds.size()) {
      const std::size_t end = std::min(kinds.find('|', start), kinds.size());
      const std::string kind = kinds.substr(start, end - start);
      EXPECT_TRUE(matrix.count(kind) != 0 || kOutside.count(kind) != 0) << rule.name << ": \"" << kind << "\"";
      // A name may not be in both sets, so giving the matrix a builder for one of the outside
      // kinds also means removing it from kOutside.
      EXPECT_FALSE(matrix.count(kind) != 0 && kOutside.count(kind) != 0) << kind;
      start = end + 1;
    }
  }
}

// ---- Refusal messages ----

TEST(SupportMatrixRefusal, TheMessageIsTheUnsupportedModelLineOrTheCheckFindings) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Two forms of output are reduced to one line. An unsupported-model line is taken from that
  // phrase on, dropping a prefix such as "ERROR: ". Model check findings are joined with "; "
  // within a layer and " | " between layers, and lines of plain information are left out.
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
      {"findings of the model as a whole",
       "INFO: x\nNetwork Architecture Error:\nExpected data shape range of model input tensor from ddr \"x\" is [[1, "
       "128]], but the data shape is [129]\nNote that model input size should not exceed DDR\n",
       "Expected data shape range of model input tensor from ddr \"x\" is [[1, 128]], but the data shape is [129]; "
       "Note "
       "that model input size should not exceed DDR"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RefusalMessage(c.text), c.message) << c.name;
}

// A refusal names the layer it refuses; a rule that refuses a model for one of its inputs names the
// input tensor instead, and only such a rule may.
TEST(SupportMatrixRefusal, ARefusalNamesItsLayerOrByARuleOfTheModelsInputsItsInput) {
  const std::string by_input_shape =
      "Expected data shape range of model input tensor from ddr \"x\" is [[1, 4096],[1, 65536],[1, 65536],[1, "
      "65536]], but the data shape is [1,1,1,65537]";
  const std::string by_resizer = "unsupported model: resizer output \"x\"'s C should be 1 or 3, but it is 4";
  const std::string by_kernel =
      "unsupported model: \"x\": a kernel of 8 x 8 is not supported on VELNA, whose convolution unit takes kernels "
      "of at most 7 x 7";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> inputs;
    bool at_fault;
  };
  // The same message can be right or wrong depending on what "x" is. The shape message is accepted
  // while x is a model input and at fault when the inputs are only y. The kernel message belongs
  // to a layer's rule, so naming an input does not help it until "layer "relu": " stands in front.
  const Case kCases[] = {
      {"the input shape rule naming the model input", by_input_shape, {"x"}, false},
      {"the resizer's rule naming the model input", by_resizer, {"x"}, false},
      {"the input shape rule naming a tensor that is no model input", by_input_shape, {"y"}, true},
      {"a layer's rule naming the model input and no layer", by_kernel, {"x"}, true},
      {"a layer's rule naming its layer", "unsupported model: layer \"relu\": " + by_kernel, {"x"}, false},
  };
  for (const Case& c : kCases) {
    const std::optional<Judgement> fault = RefusalAtFault(c.message, {"relu"}, c.inputs, "");
    EXPECT_EQ(fault.has_value(), c.at_fault) << c.name << (fault ? ": " + fault->text : std::string());
    if (fault) {
      // A refusal that names nothing useful is turned into a finding, not left as a refusal, so
      // the slice test below fails on it.
      EXPECT_EQ(fault->verdict, Verdict::kFinding) << c.name;
    }
  }
}

// The first generation's model check, which qxdk-cc does not run there, judges a form the compile
// takes as a user who checks the model first meets it; a form both refuse keeps the compile's words,
// and the second generation's compile runs its own check.
TEST(SupportMatrixRefusal, OnTheFirstGenerationAFormTheCompileTakesIsJudgedByTheModelCheckToo) {
  // Finds the first boundary form of a rule by name, so the cases do not depend on positions in
  // the table. A name without a form throws, which ends the test as a failure.
  const auto form_of = [](const std::string& rule) {
    for (std::size_t f = 0; f < BoundaryForms().size(); ++f) {
      if (BoundaryForms()[f].rule == rule) return f;
    }
    throw std::out_of_range(rule);
  };
  struct Case {
    const char* name;
    const char* form;  // the boundary form's rule
    bool outside;
    const char* march;
    Verdict verdict;
    const char* rule;  // the rule of the refusal, if refused
  };
  // 8192 channels is the last count allowed and 8193 the first refused, and only the model check
  // draws that line on velna and velna2. In the last case both checks refuse the kernel of 8, and
  // the rule expected is the one the compile names.
  const Case kCases[] = {
      {"8192 channels pass both", "FirstGenerationFeatureChannels", false, "velna", Verdict::kSupported, ""},
      {"8193 channels: the model check alone refuses", "FirstGenerationFeatureChannels", true, "velna",
       Verdict::kRefused, "FirstGenerationFeatureChannels"},
      {"on velna2 as well", "FirstGenerationFeatureChannels", true, "velna2", Verdict::kRefused,
       "FirstGenerationFeatureChannels"},
      {"a sumin at a stride of 3 through a 1 x 1 kernel", "FirstGenerationCheckedSuminStride", true, "velna2",
       Verdict::kRefused, "FirstGenerationCheckedSuminStride"},
      // The model check refuses a kernel of 8 by FirstGenerationConvKernelShape in its own words.
      {"a kernel of 8: the compile's words", "FirstGenerationKernelAbove7", true, "velna", Verdict::kRefused,
       "FirstGenerationKernelAbove7"},
  };
  for (const Case& c : kCases) {
    // Holds the inside and outside models by value. The reference chosen on the next line points
    // into this pair, so it must stay alive until Judge is done.
    const auto models = BoundaryModels(form_of(c.form));
    const MatrixModel& model = c.outside ? models.second : models.first;
    qxdk::ScopedTempDir dir;
    const Judgement j = Judge(model, c.march, dir.path());
    EXPECT_EQ(j.verdict, c.verdict) << c.name << ": " << VerdictName(j.verdict) << ": " << j.text;
    if (c.verdict != Verdict::kRefused) continue;
    // The kind is passed along with the text because some marks identify a rule only for a certain
    // kind. No match gives null, which the comparison turns into "no rule" so that the failure
    // still prints the message.
    const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(j.text, model.kind->name);
    EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), c.rule) << c.name << ": " << j.text;
  }
}

// ---- The slice ----

struct SliceCase {
  // The model is held as an index into TheSlice(), which keeps the parameter cheap to copy and
  // leaves a single owner for the models.
  std::size_t model;
  std::string march;
};

// Built on the first call and then kept, so the indices in the cases, the printed names and the
// references in the tests all refer to the same models.
const std::vector<MatrixModel>& TheSlice() {
  static const std::vector<MatrixModel> slice = Slice();
  return slice;
}

std::vector<SliceCase> SliceCases() {
  std::vector<SliceCase> cases;
  // Each model of the slice is paired with each march, so the number of tests is the product of
  // the two counts.
  for (std::size_t i = 0; i < TheSlice().size(); ++i) {
    for (const std::string& march : Marches()) cases.push_back({i, march});
  }
  return cases;
}

const std::map<std::string, std::string>& KnownFindings() {
  // Must be declared before the map, whose initialiser writes into it. The file is read once, but
  // the check below runs on each call, so a malformed line fails the tests that consult the list
  // and not only the first.
  static std::string errors;
  static const std::map<std::string, std::string> known =
      ReadKnownFindings(std::string(QXDK_SOURCE_DIR) + "/python/tests/data/support_matrix_known_findings.txt", errors);
  EXPECT_EQ(errors, "");
  return known;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in
// failures. It has to stay in the namespace of SliceCase to be found.
void PrintTo(const SliceCase& c, std::ostream* out) { *out << TheSlice()[c.model].Id() << " on " << c.march; }

class SupportMatrixSlice : public ::testing::TestWithParam<SliceCase> {};

// Judges one model on one march. Supported and refused are both acceptable ends. A finding is
// accepted only if it is on the known list, and a model that could not be built is a failure in
// any case.
TEST_P(SupportMatrixSlice, CompilesAndGivesItsValuesOrIsRefusedByName) {
  const MatrixModel& model = TheSlice()[GetParam().model];
  const std::string& march = GetParam().march;
  qxdk::ScopedTempDir dir;
  const Judgement j = Judge(model, march, dir.path());
  // The key is the model's id, a space and the march, the same form the entries of the known
  // findings file are looked up by.
  const std::string key = model.Id() + " " + march;
  const bool known = KnownFindings().count(key) != 0;
  EXPECT_NE(j.verdict, Verdict::kNotBuilt) << key << " (" << model.Describe() << "): " << j.text;
  // A form the march computes only approximately is warned of naming the march it was compiled
  // for, with its largest error; the page lists it from those warnings.
  for (const std::string& warning : j.approximations) {
    EXPECT_NE(warning.find(" is not exact on " + march + ": "), std::string::npos) << key << ": " << warning;
  }
  // The list is held to from both sides: a listed model must still be a finding, so a repaired one
  // fails here until its line is removed and the list cannot go stale.
  if (known) {
    EXPECT_EQ(j.verdict, Verdict::kFinding)
        << key << " is listed as a known finding but is " << VerdictName(j.verdict) << " now: take its line out";
  } else {
    EXPECT_NE(j.verdict, Verdict::kFinding) << key << " (" << model.Describe() << "):\n" << j.text;
  }
}

std::string SliceCaseName(const ::testing::TestParamInfo<SliceCase>& info) {
  std::string name = TheSlice()[info.param.model].SafeId() + "_" + info.param.march;
  // GoogleTest accepts only letters, digits and underscores in parameter names, so a march such as
  // doraq-k317-03 becomes doraq_k317_03.
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Slice, SupportMatrixSlice, ::testing::ValuesIn(SliceCases()), SliceCaseName);

// ---- Boundary forms ----

TEST(SupportMatrixBoundary, EachFormIsOfItsRulesKindAndMarchesAndItsTwoModelsDifferInTheBoundedAxisAlone) {
  // Checks the boundary table itself before its forms are run: the rule exists and applies to the
  // form's kind and marches, and the two models are equal but for the axis that crosses the bound.
  for (std::size_t f = 0; f < BoundaryForms().size(); ++f) {
    const BoundaryForm& form = BoundaryForms()[f];
    SCOPED_TRACE(form.rule + " on " + form.kind);
    const qxdk::SupportRule* rule = qxdk::FindSupportRule(form.rule);
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(qxdk::RuleAppliesToKind(*rule, form.kind));
    ASSERT_FALSE(form.marches.empty());
    for (const std::string& march : form.marches) {
      EXPECT_TRUE(qxdk::RuleAppliesToMarch(*rule, qxdk::GetMarchFromName(march.c_str()))) << march;
    }
    const auto [inside, outside] = BoundaryModels(f);
    EXPECT_EQ(inside.kind->name, form.kind);
    EXPECT_NE(inside.Id(), outside.Id());
    // The inside model may hold the bounded axis at its base value (int8 of an element type axis).
    const bool inside_at_base = inside.index.at(inside.varied) == BaseIndex(*inside.kind).at(inside.varied);
    // The counts also show that no companion value is a base value. With one companion, the
    // outside model has two values off the base, and the inside model has two as well, or one when
    // its bounded value is the base's.
    EXPECT_EQ(inside.OffBase().size(), form.beside.size() + (inside_at_base ? 0 : 1));
    EXPECT_EQ(outside.OffBase().size(), form.beside.size() + 1);
    EXPECT_EQ(inside.point().Str(form.axis), form.inside);
    EXPECT_EQ(outside.point().Str(form.axis), form.outside);
    for (const auto& [axis, value] : form.beside) {
      EXPECT_EQ(inside.point().Str(axis), value);
      EXPECT_EQ(outside.point().Str(axis), value);
    }
  }
}

TEST(SupportMatrixBoundary, EveryRuleWithABoundHasItsFormsOrSaysWhyNot) {
  std::set<std::string> formed;
  // A set, because one rule may have several forms and only their existence matters here.
  for (const BoundaryForm& form : BoundaryForms()) formed.insert(form.rule);
  std::set<std::string> unformed;
  for (const auto& [rule, why] : UnformedBounds()) {
    SCOPED_TRACE(rule);
    const qxdk::SupportRule* row = qxdk::FindSupportRule(rule);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(qxdk::HasBound(*row)) << "listed, but it has no bound";
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(unformed.insert(rule).second) << "listed twice";
    EXPECT_EQ(formed.count(rule), 0u) << "listed as unformed, but it has forms";
  }
  for (const qxdk::SupportRule& rule : qxdk::SupportRules()) {
    if (!qxdk::HasBound(rule)) continue;
    // A sum of exactly 1 means a rule with a bound is in one of the two groups: it has forms, or
    // it is listed with a reason. Adding such a rule to the table without either fails here.
    EXPECT_TRUE(formed.count(rule.name) + unformed.count(rule.name) == 1u)
        << rule.name << ": a bound with neither forms nor a reason for their absence";
  }
  // One entry of the first form is enough to get a page, on which the reasons for missing forms
  // are expected to be printed.
  const auto [inside, outside] = BoundaryModels(0);
  const std::string page = SupportPage({{&inside, "velna", {Verdict::kSupported, ""}}}, "The run.");
  EXPECT_NE(page.find("- `MxnetRoiAlignWidth`: the matrix builds layer-IR models, not MXNet ones; the road of the "
                      "framework routes holds the pair (an output 2048 wide gives its values, 2049 is refused)\n"),
            std::string::npos)
      << page;
}

// Whether a rule's sentence states a number: a digit outside the names of element types, of widths
// in bits and of marches.
bool StatesANumber(const std::string& sentence) {
  // Names that contain digits are removed before looking for one. "65535 on doraq and
  // doraq-k317-03" still leaves 65535, while "an int16 weight" leaves nothing. A new march or type
  // name with a digit in it has to be added here, or sentences that mention it will count as
  // stating a number.
  static const std::regex kNames(R"(\b(u?int|float)[0-9]+\b|\b[0-9]+-bit\b|\bvelna2\b|\bdoraq-k317-03\b)");
  const std::string rest = std::regex_replace(sentence, kNames, "");
  return std::any_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(SupportMatrixBoundary, ASentenceStatesANumberOutsideTheNamesOfTypesAndMarches) {
  struct Case {
    const char* sentence;
    bool states;
  };
  const Case kCases[] = {
      {"a convolution kernel side above 7", true},
      {"a convolution of an int16 weight", false},
      {"a padding of 32-bit elements", false},
      {"a scale-quantised matrix product on velna, or one that rounds on velna2", false},
      {"65535 on doraq and doraq-k317-03 and 32767 on doraq-e", true},
      {"an elementwise input whose N is neither 1 nor the output's", true},
      {"a tensor of int64, uint64, float64, int1, int2, uint1 or uint2 elements", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(StatesANumber(c.sentence), c.states) << c.sentence;
}

// A rule without a bound whose sentence states a number has boundary forms or says why it has none:
// its number may still be one a form steps over.
TEST(SupportMatrixBoundary, EveryRuleWhoseSentenceStatesANumberHasItsFormsOrSaysWhyNot) {
  std::set<std::string> formed;
  for (const BoundaryForm& form : BoundaryForms()) formed.insert(form.rule);
  std::set<std::string> listed;
  for (const auto& [rule, why] : NumbersOfNoBound()) {
    SCOPED_TRACE(rule);
    const qxdk::SupportRule* row = qxdk::FindSupportRule(rule);
    ASSERT_NE(row, nullptr);
    // Keeps the two lists of reasons apart: rules with a bound belong in UnformedBounds(), and
    // those with only a number in their sentence belong here.
    EXPECT_FALSE(qxdk::HasBound(*row)) << "listed, but it has a bound: list it with the unformed bounds";
    EXPECT_TRUE(StatesANumber(row->sentence)) << "listed, but its sentence states no number";
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(listed.insert(rule).second) << "listed twice";
    EXPECT_EQ(formed.count(rule), 0u) << "listed, but it has forms";
  }
  for (const qxdk::SupportRule& rule : qxdk::SupportRules()) {
    // Rules with a bound are left to the earlier test, and rules whose sentence states no number
    // have nothing a form could step over.
    if (qxdk::HasBound(rule) || !StatesANumber(rule.sentence)) continue;
    EXPECT_TRUE(formed.count(rule.name) + listed.count(rule.name) == 1u)
        << rule.name << ": a number with neither forms nor a reason for their absence";
  }
  const auto [inside, outside] = BoundaryModels(0);
  const std::string page = SupportPage({{&inside, "velna", {Verdict::kSupported, ""}}}, "The run.");
  EXPECT_NE(page.find("- `MxnetResizePadding`: the matrix builds layer-IR models, not MXNet ones\n"), std::string::npos)
      << page;
}

struct BoundaryCase {
  // An index into BoundaryForms(), which also selects the pair of models BoundaryModels() makes
  // for that form.
  std::size_t form;
  std::string march;
  bool outside;
};

std::vector<BoundaryCase> BoundaryCases() {
  std::vector<BoundaryCase> cases;
  for (std::size_t i = 0; i < BoundaryForms().size(); ++i) {
    for (const std::string& march : BoundaryForms()[i].marches) {
      // The two sides become separate tests, so a failure says at once whether the bound is too
      // tight (inside refused) or too loose (outside accepted).
      cases.push_back({i, march, false});
      cases.push_back({i, march, true});
    }
  }
  return cases;
}

void PrintTo(const BoundaryCase& c, std::ostream* out) {
  *out << BoundaryForms()[c.form].rule << " on " << BoundaryForms()[c.form].kind << ", " << c.march
       << (c.outside ? " outside" : " inside");
}

std::string BoundaryCaseName(const ::testing::TestParamInfo<BoundaryCase>& info) {
  const std::string& rule = BoundaryForms()[info.param.form].rule;
  // A rule of several forms numbers them in the table's order.
  std::size_t of_rule = 0, nth = 0;
  for (std::size_t f = 0; f < BoundaryForms().size(); ++f) {
    if (BoundaryForms()[f].rule != rule) continue;
    ++of_rule;
    // Counts the forms of this rule up to and including the current one. The second of three gives
    // of_rule 3 and nth 2, hence a name such as Rule2_velna_outside. Without the number, two forms
    // of a rule on one march would share a name, which GoogleTest does not allow.
    if (f <= info.param.form) ++nth;
  }
  std::string name = rule + (of_rule > 1 ? std::to_string(nth) : "") + "_" + info.param.march +
                     (info.param.outside ? "_outside" : "_inside");
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// The plain tests that use the same suite name do not clash with this fixture, because the
// instantiated ones are registered under the prefix Forms.
class SupportMatrixBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(SupportMatrixBoundary, InsideTheBoundTheCheckPassesAndOutsideItTheRuleRefuses) {
  const BoundaryForm& form = BoundaryForms()[GetParam().form];
  const std::string& march = GetParam().march;
  const auto models = BoundaryModels(GetParam().form);
  const MatrixModel& model = GetParam().outside ? models.second : models.first;
  qxdk::ScopedTempDir dir;
  const Judgement j = CheckOnly(model, march, dir.path());
  const std::string what = form.rule + ": " + model.Describe() + " on " + march;
  // An inside model has no refusal to examine, so the test ends once it is known to be supported.
  if (!GetParam().outside) {
    EXPECT_EQ(j.verdict, Verdict::kSupported) << what << ": " << VerdictName(j.verdict) << ": " << j.text;
    return;
  }
  // Stops here if the model was not refused, since the text would then not be a refusal and
  // looking for its rule would only add misleading failures.
  ASSERT_EQ(j.verdict, Verdict::kRefused) << what << ": " << VerdictName(j.verdict) << ": " << j.text;
  const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(j.text, form.kind);
  EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), form.rule) << what << ": " << j.text;
  // Also asks the function that the page's verdict on a form rests on, so the page and this test
  // cannot disagree about the outcome.
  EXPECT_EQ(BoundaryMiss(model, j), "");
}

TEST(SupportMatrixBoundary, ThePageSaysOfEachFormAndMarchWhetherBothSidesEndedAsTheyMust) {
  const auto [inside, outside] = BoundaryModels(0);
  const BoundaryForm& form = BoundaryForms()[0];
  const std::string refusal =
      "unsupported model: layer \"conv\": a kernel of 8 x 8 is not supported on VELNA, whose "
      "convolution unit takes kernels of at most 7 x 7";
  const std::string other =
      "unsupported model: layer \"conv\": the uint8 feature \"x\" is not supported on the "
      "first generation, whose units read and write signed features";
  // Velna ends as it must on both sides. On velna2 the outside model is refused too, but for its
  // uint8 feature, which proves nothing about the kernel bound, so the page has to say no and name
  // both rules.
  const std::vector<Entry> entries = {
      {&inside, "velna", {Verdict::kSupported, ""}},
      {&outside, "velna", {Verdict::kRefused, refusal}},
      {&inside, "velna2", {Verdict::kSupported, ""}},
      {&outside, "velna2", {Verdict::kRefused, other}},
  };
  // The expected rows are written for this rule, so a reordered table stops the test here with a
  // clear message.
  ASSERT_EQ(form.rule, "FirstGenerationKernelAbove7");
  const std::string page = SupportPage(entries, "The run: boundary forms.");
  EXPECT_NE(page.find("## Boundary forms"), std::string::npos) << page;
  EXPECT_NE(page.find("| `FirstGenerationKernelAbove7` | convolution | velna | kernel=7: supported | kernel=8: refused "
                      "| yes |"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("| `FirstGenerationKernelAbove7` | convolution | velna2 | kernel=7: supported | kernel=8: "
                      "refused | no: outside the bound of FirstGenerationKernelAbove7 but refused by "
                      "FirstGenerationUint8Feature"),
            std::string::npos)
      << page;
  // The forms are not the kind's models: no section of the kind is made of them.
  EXPECT_EQ(page.find("### convolution on velna"), std::string::npos) << page;
  struct Case {
    const char* name;
    bool outside_side;
    Judgement judgement;
    bool holds;
  };
  const Case kCases[] = {
      {"inside gives its values", false, {Verdict::kSupported, ""}, true},
      {"inside refused", false, {Verdict::kRefused, refusal}, false},
      {"inside at fault", false, {Verdict::kFinding, "a difference"}, false},
      {"outside refused by the rule", true, {Verdict::kRefused, refusal}, true},
      {"outside refused by another rule", true, {Verdict::kRefused, other}, false},
      {"outside refused by no rule", true, {Verdict::kRefused, "unsupported model: layer \"conv\": no"}, false},
      {"outside gives its values", true, {Verdict::kSupported, ""}, false},
  };
  for (const Case& c : kCases) {
    // An empty miss means the form held. Which side is being judged is told by the model passed
    // in, so the same supported verdict is right for the inside model and a miss for the outside
    // one.
    EXPECT_EQ(BoundaryMiss(c.outside_side ? outside : inside, c.judgement).empty(), c.holds) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SupportMatrixBoundary, ::testing::ValuesIn(BoundaryCases()), BoundaryCaseName);

}  // namespace
}  // namespace qxir_helper::support_matrix
