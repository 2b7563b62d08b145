// What the model checker's tests share.
#include "checker/program/tests/model_check_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"

namespace qxdk::testing {

// Standard output travels through a file and the error stream through the child's pipe, so
// `child.output` holds the error text alone. `body` runs in the child, so what it changes in
// captured variables does not reach the caller.
ModelCheckRun RunSeparated(const ScopedTempDir& dir, const std::function<void()>& body) {
  const std::string out_path = dir.File("child-stdout.txt");
  const ChildResult child = RunInChild([&] {
    // The child's error stream stays on the pipe; its standard output goes to a file.
    if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(98);
    body();
  });
  ModelCheckRun run;
  // Read only after the child has ended. The file name is fixed, so two runs in one directory must
  // not overlap.
  run.out = ReadTestFile(out_path);
  std::remove(out_path.c_str());
  run.err = child.output;
  run.status = child.exit_code;
  run.signal = child.signal;
  return run;
}

ModelCheckRun RunModelCheck(const ScopedTempDir& dir, const std::vector<std::string>& args,
                            const CompileStep& compile) {
  return RunSeparated(dir, [&] {
    std::vector<std::string> words = {"qxdk-model-check"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of `words`, which must not grow or change from here on.
    // The closing null is not counted: one argument gives argc 2 and three entries in `argv`.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    const int32_t status = compile ? ModelCheckMain(argc, argv.data(), compile) : ModelCheckMain(argc, argv.data());
    std::cout.flush();
    // Returning from the body would lose the status. Only its low eight bits reach the parent, so
    // 256 would read as 0.
    std::exit(status);
  });
}

ModelCheckRun RunExecutable(const ScopedTempDir& dir, const char* path, const std::vector<std::string>& args) {
  return RunSeparated(dir, [&] {
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // execv discards unwritten stdio buffers but keeps the redirected descriptor, so the new
    // program writes to the same file.
    std::fflush(stdout);
    execv(path, argv.data());
    // Reached only when execv fails; 98 stands for a failed redirection instead.
    _exit(99);
  });
}

ModelCheckRun RunProgram(const ScopedTempDir& dir, const std::vector<std::string>& args) {
  return RunExecutable(dir, QXDK_BINARY_DIR "/checker/program/qxdk-model-check", args);
}

CompileStep CompileDouble(int result) {
  // `result` is captured by value because the step outlives this call.
  return [result](const CompilerOptions&, const ModelCheckInsts& insts, const std::vector<std::string>&) {
    std::cerr << "compile: " << insts.size() << " insts" << std::endl;
    return result;
  };
}

std::shared_ptr<qxir::Tensor> Feature(const std::string& name) {
  // The element type is not set here and stays at the Tensor default.
  auto tensor = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 16, 16, 3});
  tensor->shift = {4};
  return tensor;
}

std::shared_ptr<qxir::Layer> Relu(const std::string& name, std::shared_ptr<qxir::Tensor> in,
                                  std::shared_ptr<qxir::Tensor> out) {
  return std::make_shared<qxir::ReluLayer>(name, std::vector{std::move(in)}, std::vector{std::move(out)});
}

std::string WriteQxir(const ScopedTempDir& dir, const std::string& name,
                      const std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  const std::string path = dir.File(name);
  qxir::SaveQxirModelFile(path, layers);
  return path;
}

std::vector<std::shared_ptr<qxir::Layer>> PassingModel() {
  auto out = Feature("out");
  // The layer shares this tensor by pointer, so the mark is visible through its output list.
  out->is_model_output = true;
  return {Relu("relu", Feature("image"), out)};
}

}  // namespace qxdk::testing
