// A scratch directory with model files, and helpers that run ParseCommandLine on a word list.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/command_line.h"

namespace qxdk {

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Path of a scratch file holding `contents`.
  std::string MakeFile(const std::string& name, const std::string& contents = "x");
  /// ParseCommandLine on "qxdk-cc" followed by `args`.
  static std::optional<CompilerCommandLine> ParseOrText(const std::vector<std::string>& args);
  /// The record of ParseCommandLine on `args`, which must not ask for help or version text.
  static CompilerCommandLine Parse(const std::vector<std::string>& args);
  /// The standard output of ParseCommandLine on `args`, which must write text and return no record.
  std::string HelpOutput(const std::vector<std::string>& args);
  /// A complete mxnet command line for `march`, plus `extra`; one 1x8x8x3 input unless `extra` has "-s".
  std::vector<std::string> Mxnet(const std::string& march, const std::vector<std::string>& extra = {});

  std::string dir_;
  std::string json_;
  std::string params_;
};

}  // namespace qxdk
