// The restriction reports of the march-independent and the second-generation managers, against
// their golden files. QXDK_WRITE_RESTRICTIONS=1 writes the files anew from the current reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "checker/checker_manager.h"

namespace qxdk::checker {
namespace {

// PrintRestrictions writes to stdout and returns nothing, so the text is taken from googletest's
// capture. The two capture calls must stay paired around it, because only one stdout capture may
// be active at a time.
std::string Printed(CheckerManager& manager) {
  testing::internal::CaptureStdout();
  manager.PrintRestrictions();
  return testing::internal::GetCapturedStdout();
}

// Compares `text` with the golden file `name` in checker/tests/data/, or writes it when asked.
void ExpectGolden(const std::string& text, const std::string& name) {
  const std::string path = std::string(QXDK_SOURCE_DIR) + "/checker/tests/data/" + name;
  // Only the variable's presence counts, so an empty value or 0 also rewrites the file. This path
  // returns without comparing, and the caller's later expectations still run on the text.
  if (std::getenv("QXDK_WRITE_RESTRICTIONS") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed assertion returns from this helper alone; the calling test goes on with its other
  // checks.
  ASSERT_TRUE(in) << path;
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << path;
}

size_t CountBlocks(const std::string& text) {
  // The dot does not match a newline, so a match stays on one line; a closing dash line lacks the
  // word In and is not counted.
  const std::regex header("--------------- In .* layer ---------------\n");
  return std::distance(std::sregex_iterator(text.begin(), text.end(), header), std::sregex_iterator());
}

TEST(RestrictionReportTest, MarchIndependent) {
  QxirCheckerManager manager;
  const std::string text = Printed(manager);
  ExpectGolden(text, "qxir_restrictions.txt");
  EXPECT_EQ(CountBlocks(text), 95u);
  EXPECT_EQ(text.rfind("*** Restrictions of QXIR (first part of each arch) ***\n\n", 0), 0u);
  // The Convolution block's dash line is as long as its header line.
  const std::string conv = "--------------- In Convolution layer ---------------\n";
  const size_t at = text.find(conv);
  ASSERT_NE(at, std::string::npos);
  // The +1 steps past the newline to the first dash. Were no such line found, npos + 1 would wrap
  // to 0 and the comparison below would fail on the report's title.
  const size_t dashes = text.find("\n-", at + conv.size()) + 1;
  // 15 dashes, the 22 characters of " In Convolution layer " and 15 more dashes make 52; three
  // newlines and the next block's first dash bring the substring to 56.
  EXPECT_EQ(text.substr(dashes, 56), std::string(52, '-') + "\n\n\n-");
  // Blocks come in kind order: 52, 53, 54.
  const size_t max = text.find("In ELEMENTWISE_MAX layer"), avg = text.find("In SAveragePooling layer");
  EXPECT_LT(max, avg);
  EXPECT_LT(avg, text.find("In SGlobalAveragePooling layer"));
  // An empty description still gets its header, an empty line and its dash line.
  const std::string layer_norm = "--------------- In LayerNorm layer ---------------";
  EXPECT_NE(text.find(layer_norm + "\n\n" + std::string(layer_norm.size(), '-') + "\n\n\n"), std::string::npos);
}

TEST(RestrictionReportTest, SecondGenerationIsTheSameForEveryMarch) {
  V31CheckerManager doraq({}, {}, true, false), doraq_e({}, {}, true, true);
  const std::string text = Printed(doraq);
  EXPECT_EQ(Printed(doraq_e), text);
  ExpectGolden(text, "v31_restrictions.txt");
  QxirCheckerManager qxir;
  const std::string head = "****** Restrictions of Doraq arch ******\n\n" + Printed(qxir);
  EXPECT_EQ(text.rfind(head, 0), 0u);
  // Blocks are counted past head, since the report first repeats the whole march-independent
  // report with its own 95 blocks.
  EXPECT_EQ(CountBlocks(text.substr(head.size())), 77u);
  EXPECT_NE(text.find("--------------- In MaxPooling layer ---------------\nMax pool param:\n Kernel = [1, 256], pad = "
                      "[0, 255] and stride = [1, 256]\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("--------------- In GlobalMaxPooling layer ---------------\n\n"), std::string::npos);
  const std::string end = "-\n\n\n****** End of Doraq restrictions ******\n\n\n";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(RestrictionReportTest, FirstGenerationNamesItsMarch) {
  for (const bool variant : {false, true}) {
    Q7Q7ACheckerManager manager({}, variant);
    const std::string text = Printed(manager);
    ExpectGolden(text, variant ? "q7a_restrictions.txt" : "q7_restrictions.txt");
    const std::string arch = variant ? "velna2" : "velna";
    QxirCheckerManager qxir;
    const std::string head = "****** Restrictions of " + arch + " arch ******\n\n" + Printed(qxir);
    EXPECT_EQ(text.rfind(head, 0), 0u) << arch;
    EXPECT_EQ(CountBlocks(text.substr(head.size())), 37u) << arch;
    const std::string end = "****** End of " + arch + " restrictions ******\n\n\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << arch;
    // The two convolution kinds share their class, and so their text.
    const auto block = [&](const std::string& kind) {
      const std::string header = "--------------- In " + kind + " layer ---------------\n";
      // The search starts past head because the march-independent part has a Convolution block
      // too. With an empty description, the newline before the dash line follows the header at
      // once and the length is 0.
      const size_t at = text.find(header, head.size());
      return text.substr(at + header.size(), text.find("\n---", at + header.size()) - at - header.size());
    };
    EXPECT_EQ(block("Convolution"), block("SConvolution")) << arch;
    // Two empty blocks would also be equal, so the comparison above would not show on its own that
    // any text was printed.
    EXPECT_FALSE(block("Convolution").empty()) << arch;
  }
}

}  // namespace
}  // namespace qxdk::checker
