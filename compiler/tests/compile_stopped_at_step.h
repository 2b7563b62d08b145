// A whole qxdk-cc run in a child process that stops at one step of its compile: the step prints
// what a test wants to read of the Compiler there after a marker line and ends the child, so a
// road test sees what the stages before it left without a hook in the compiler.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compile_driver.h"
#include "compiler/compiler.h"
#include "testsupport/child_process.h"

namespace qxdk::testing {

/// Runs qxdk-cc with `arguments` (without the program's name) in a child process with the
/// production stages, but the step `stop_at` of CompileSteps prints `marker`, a newline and
/// `describe(compiler)`, then ends the child with status 0.
inline ChildResult CompileStoppedAtStep(CompileSteps::Step CompileSteps::*stop_at, const std::string& marker,
                                        std::string (*describe)(const Compiler&), std::vector<std::string> arguments,
                                        unsigned timeout_seconds) {
  return RunInChild(
      [&] {
        CompileDriverSteps steps = ProductionDriverSteps();
        steps.compile = [&](const CompilerOptions& options, const InstList& insts, const std::vector<std::string>&) {
          CompileSteps stages = ProductionCompileSteps();
          stages.*stop_at = [&](Compiler& compiler) {
            std::printf("%s\n%s", marker.c_str(), describe(compiler).c_str());
            std::fflush(stdout);
            std::_Exit(0);
          };
          Compiler compiler(CompilerOptions(options), InstList(insts), std::move(stages));
          return compiler.Compile();
        };
        std::vector<std::string> words = {"qxdk-cc"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        RunCompileDriver(static_cast<int>(words.size()), argv.data(), steps);
      },
      timeout_seconds);
}

}  // namespace qxdk::testing
