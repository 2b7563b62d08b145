// The number pair of "QXDK_DEBUG_LAYER", the debug group it names, and the per-thread log of the
// texts trials compose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_trial.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "common/report.h"

namespace qxdk {
namespace {

// Pins how a pair of decimal numbers is read from text, how an environment variable holding such a
// pair picks out one layer group, and how composed trial texts reach a log. The parser cases come
// first: accepted forms, then refusals seen as exceptions and as a process exit. The group cases
// then reach the same parser through the environment, with a scoped setter restoring the variable
// between blocks. Exit checks run their statement in a child process, so what they set in the
// environment does not reach later tests.
TEST(ParseNumberPairTest, ReadsTwoDecimalNumbersAroundOneComma) {
  struct Case {
    const char* text;
    uint32_t first;
    uint32_t second;
  };
  // Blanks may stand on either side of each number. A leading zero does not switch to octal, so
  // "007,010" gives 7 and 10. 4294967295 is the largest value 32 bits hold.
  const Case kCases[] = {
      {"3,7", 3, 7},      {"0,0", 0, 0},
      {" 3 , 7 ", 3, 7},  {"\t12\n,\r\v\f4", 12, 4},
      {"007,010", 7, 10}, {"4294967295,4294967295", 4294967295u, 4294967295u},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseNumberPair(c.text), std::make_pair(c.first, c.second)) << c.text;
  }
}

TEST(ParseNumberPairTest, RefusesEveryOtherFormWithTheExpectLine) {
  const char* const kCases[] = {
      "",
      "3;7",
      "3",
      "1,2,3",
      "a,1",
      "4294967296,1",
      "1,4294967296",
      "99999999999999999999,1",
      "-1,2",
      "+1,2",
      "1,-0",
      ",",
      ",7",
      "3,",
      " , 7",
      "3 7,1",
      "3,7x",
      "0x3,7",
      "3.0,7",
      "3,,7",
      "1e3,2",
      "\xef\xbc\x93,7",
  };
  // Within this scope a refusal is thrown as UserError instead of ending the process, which lets
  // one loop go through the whole table.
  ScopedUserErrorsAsExceptions as_exceptions;
  for (const char* text : kCases) {
    try {
      ParseNumberPair(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const UserError& error) {
      EXPECT_EQ(error.text(), std::string("ERROR: Expect \"") + text + "\" to be two numbers separated by ,") << text;
      EXPECT_EQ(error.status(), 2) << text;
    }
  }
  // A NUL inside the text is no digit either.
  const std::string with_nul("1\0,2", 4);
  // The string was built with an explicit length of 4, so the comma and the 2 behind the NUL also
  // reach the parser.
  EXPECT_THROW(ParseNumberPair(with_nul), UserError);
}

TEST(ParseNumberPairTest, AMalformedPairEndsTheProcessWithStatusTwo) {
  // The anchors at both ends require the message to be the entire error output.
  EXPECT_EXIT(ParseNumberPair("-1,2"), ::testing::ExitedWithCode(2),
              "^ERROR: Expect \"-1,2\" to be two numbers separated by ,\n$");
}

// A one-instruction model whose group may be made over any instruction range.
struct DebugModel : testing::LgModel {
  DebugModel() : LgModel(kMarchQ7A) {
    // e3 reads t3 and writes t4, so the instructions form a chain and a group can start and end at
    // any of the nine.
    for (int i = 0; i < 9; ++i) {
      testing::AddAnalysisInst(*this, ELEMENTWISE, "e" + std::to_string(i), {"t" + std::to_string(i)},
                               {"t" + std::to_string(i + 1)});
    }
  }
};

// Sets "QXDK_DEBUG_LAYER" for its lifetime, or unsets it with null, then puts back what was there.
class ScopedDebugLayer {
 public:
  explicit ScopedDebugLayer(const char* value) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedDebugLayer() {
    // An empty optional means the variable was not set at all, which differs from a variable set
    // to an empty text.
    if (saved_.has_value()) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QXDK_DEBUG_LAYER";
  std::optional<std::string> saved_;
};

TEST(IsDebugLayerGroupTest, TheVariableNamesTheFirstAndLastInstructionNumbers) {
  DebugModel model;
  testing::UnpreparedGroup three_to_seven(model, 3, 7);
  testing::UnpreparedGroup three_to_six(model, 3, 6);
  testing::UnpreparedGroup two_to_seven(model, 2, 7);
  {
    ScopedDebugLayer unset(nullptr);
    EXPECT_FALSE(IsDebugLayerGroup(three_to_seven));
  }
  {
    ScopedDebugLayer value(" 3,7");
    EXPECT_TRUE(IsDebugLayerGroup(three_to_seven));
    EXPECT_FALSE(IsDebugLayerGroup(three_to_six));
    EXPECT_FALSE(IsDebugLayerGroup(two_to_seven));
  }
  {
    // The two numbers are not sorted: the first has to be the group's first instruction.
    ScopedDebugLayer reversed("7,3");
    EXPECT_FALSE(IsDebugLayerGroup(three_to_seven));
  }
}

TEST(IsDebugLayerGroupTest, AMalformedValueEndsTheProcessWhicheverGroupAsks) {
  DebugModel model;
  testing::UnpreparedGroup group(model, 0, 0);
  EXPECT_EXIT(
      {
        setenv("QXDK_DEBUG_LAYER", "0", 1);
        IsDebugLayerGroup(group);
      },
      ::testing::ExitedWithCode(2), "ERROR: Expect \"0\" to be two numbers separated by ,");
  EXPECT_EXIT(
      {
        setenv("QXDK_DEBUG_LAYER", "", 1);
        IsDebugLayerGroup(group);
      },
      ::testing::ExitedWithCode(2), "ERROR: Expect \"\" to be two numbers separated by ,");
}

TEST(ScopedTrialTextLogTest, EachThreadHandsItsTextsToItsInnermostLog) {
  // No log lives on this thread yet, so this text must not turn up in the outer log made next.
  LogTrialText("dropped: no log");
  ScopedTrialTextLog outer;
  LogTrialText("a");
  std::vector<std::string> other_thread;
  std::thread([&] {
    ScopedTrialTextLog own(5);
    LogTrialText("b");
    EXPECT_EQ(TrialStartTime(), 5u);
    // Copied out because the thread's own log ends with the lambda.
    other_thread = own.texts;
  }).join();
  {
    ScopedTrialTextLog inner(42);
    LogTrialText("c");
    EXPECT_EQ(TrialStartTime(), 42u);
    EXPECT_EQ(inner.texts, std::vector<std::string>{"c"});
  }
  // The inner log has ended, so the outer one receives texts again and holds "a" and "d" without
  // "c".
  LogTrialText("d");
  EXPECT_EQ(outer.texts, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(other_thread, std::vector<std::string>{"b"});
  EXPECT_EQ(ScopedTrialTextLog::Current(), &outer);
  // Without a fixed start time the clock is read.
  EXPECT_NE(TrialStartTime(), 0u);
}

}  // namespace
}  // namespace qxdk
