// What the model checker's tests share: runs of ModelCheckMain or of the built program in a child
// process with both streams kept apart, compile doubles and small layer-IR models.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "checker/program/model_check.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk::testing {

/// How one run ended: its standard output, its error stream, and its exit status (-1 when a
/// signal ended it, `signal` then says which).
struct ModelCheckRun {
  std::string out;
  std::string err;
  int status = -1;
  int signal = 0;
};

/// ModelCheckMain on "qxdk-model-check" and `args`, in a child process that exits with its
/// result. Without `compile` the production compile step runs.
ModelCheckRun RunModelCheck(const ScopedTempDir& dir, const std::vector<std::string>& args,
                            const CompileStep& compile = nullptr);

/// `body` in a child process with the streams kept apart; the child exits with 0 when `body`
/// returns.
ModelCheckRun RunSeparated(const ScopedTempDir& dir, const std::function<void()>& body);

/// The built program at `path` with `args` (the program name not included).
ModelCheckRun RunExecutable(const ScopedTempDir& dir, const char* path, const std::vector<std::string>& args);

/// The built qxdk-model-check with `args` (the program name not included).
ModelCheckRun RunProgram(const ScopedTempDir& dir, const std::vector<std::string>& args);

/// A compile step that compiles nothing: it writes "compile: <n> insts" to the error stream and
/// returns `result`.
CompileStep CompileDouble(int result = 0);

/// A feature of 1x16x16x3 int8 with shift 4.
std::shared_ptr<qxir::Tensor> Feature(const std::string& name);
/// A ReLU layer from `in` to `out`.
std::shared_ptr<qxir::Layer> Relu(const std::string& name, std::shared_ptr<qxir::Tensor> in,
                                  std::shared_ptr<qxir::Tensor> out);
/// Writes `layers` as a .qxir file `name` in `dir` and returns its path.
std::string WriteQxir(const ScopedTempDir& dir, const std::string& name,
                      const std::vector<std::shared_ptr<qxir::Layer>>& layers);

/// One ReLU from "image" to the model output "out": it passes the check of every march.
std::vector<std::shared_ptr<qxir::Layer>> PassingModel();

}  // namespace qxdk::testing
