// The MXNet road of the compile driver: a parameter file that the command line opened but that is
// gone when the road reads it is a user error.
#include "compiler/mxnet_front_end.h"

#include <gtest/gtest.h>

#include "testsupport/mxnet_symbol_files.h"
#include "testsupport/regex_escape.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

TEST(MxnetFrontEndTest, AParameterFileGoneBeforeItIsRead) {
  using testing::MxnetLayer;
  using testing::MxnetVariable;
  ScopedTempDir dir;
  CompilerCommandLine options;
  options.model_file = testing::WriteMxnetSymbolFile(testing::MxnetSymbol(
      {MxnetVariable("data"), MxnetVariable("data_shift"), MxnetLayer("QuantiInput", "q", {0, 1})}, {{2, 0}}));
  options.param_file = dir.File("gone.params");
  options.input_shapes = {{1, 8, 8, 3}};
  EXPECT_EXIT(ImportMxnetModel(options), ::testing::ExitedWithCode(2),
              "^(INFO: .*\n)*" +
                  testsupport::RegexEscape("ERROR: open mxnet param file (" + options.param_file +
                                           ") error No such file or directory") +
                  "\n$");
}

}  // namespace
}  // namespace qxdk
