// The shared pieces of diagnostic lines.
#include "pass/lowering/diagnostic_text.h"

#include <gtest/gtest.h>

#include <iostream>

namespace qxdk::pass {
namespace {

TEST(DiagnosticTextTest, FormatInputLabelWritesTheLabelAndTheClosingText) {
  struct Case {
    const char* name;
    uint32_t index;
    const char* input;
    // The text starts with the quote and parenthesis that end the label, because FormatInputLabel
    // leaves them open after the input name: index 12 and "img" give input[12] ("img, and closing
    // supplies the rest.
    const char* closing;
    const char* want;
  };
  const Case kCases[] = {
      {"resizer", 0, "data", "\") type is set as [resizer].", "input[0] (\"data\") type is set as [resizer]."},
      {"pyramid", 12, "img", "\") type is set as [pyramid].", "input[12] (\"img\") type is set as [pyramid]."},
  };
  for (const auto& c : kCases) {
    std::ostringstream s;
    // Text already in the stream must survive, so the label has to be appended after this prefix.
    s << "INFO: ";
    EXPECT_EQ(&FormatInputLabel(s, c.index, c.input, c.closing), &s) << c.name;
    EXPECT_EQ(s.str(), std::string("INFO: ") + c.want) << c.name;
  }
}

TEST(DiagnosticTextTest, PrintLayerMismatchWritesTheMiddleOfTheLineToStandardError) {
  ::testing::internal::CaptureStderr();
  // The expected text has a closing quote after add1 but no opening one, and no final newline, so
  // a caller writes both around this call. Spaces around the numbers come from the label
  // arguments.
  std::ostream& out = PrintLayerMismatch("add1", "Elementwise",
                                         "Input H must be either 1 or the same as output H for elementwise if not 1 ",
                                         "input H: ", 3, " output H ", 8);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(&out, &std::cerr);
  EXPECT_EQ(text,
            "add1\" (Elementwise): Input H must be either 1 or the same as output H for elementwise if not 1 "
            "input H: 3 output H 8");
}

}  // namespace
}  // namespace qxdk::pass
