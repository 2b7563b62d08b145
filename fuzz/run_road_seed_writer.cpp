// Writes the seeds of the run-road fuzz target: each compile-road input named on the command line
// becomes its model and march (fuzz/compile_road_model.h), which qxdk-cc's compile driver compiles
// in a child process; the model of every packed model written becomes one run-road input in the
// output folder, under the input's name. Inputs whose compile ends without a file are left out.
// Usage: qxdk_run_road_seed_writer <output folder> <compile-road input>...
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compile_driver.h"
#include "fuzz/compile_road_model.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/run_road_input.h"
#include "qxir/layer_archive.h"

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compiles `qxir` for `march` into `qxm` in a child, whose end (whatever it is) leaves this
// program running; true when the file was written.
bool Compile(const std::string& qxir, const std::string& march, const std::string& qxm) {
  std::filesystem::remove(qxm);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> words = {"qxdk-cc", "-f", "qxir", "-m",           qxir, "--march",
                                      march,     "-o", qxm,    "--skip-check", "-j", "1"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    try {
      qxdk::RunCompileDriver(static_cast<int>(words.size()), argv.data());
    } catch (const qxdk::UserError&) {
      _exit(1);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::exists(qxm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <output folder> <compile-road input>...\n";
    return 2;
  }
  // The paths as given, before the scratch directory becomes the working directory.
  const std::string out = std::filesystem::absolute(argv[1]).string();
  std::filesystem::create_directories(out);
  std::vector<std::string> inputs;
  for (int i = 2; i < argc; ++i) inputs.push_back(std::filesystem::absolute(argv[i]).string());
  const std::string& scratch = qxdk::fuzz::PrepareFuzzProcess();
  int written = 0;
  for (const std::string& path : inputs) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const qxdk::fuzz::CompileRoadModel model = qxdk::fuzz::BuildCompileRoadModel(bytes.data(), bytes.size());
    const std::string qxir = scratch + "/seed.qxir";
    const std::string qxm = scratch + "/seed.qxm";
    qxdk::qxir::SaveQxirModelFile(qxir, model.layers);
    if (!Compile(qxir, model.march, qxm)) continue;
    qxdk::fuzz::RunRoadInput input;
    if (!qxdk::fuzz::RunRoadInputOf(ReadBytes(qxm), 0, &input)) continue;
    const std::vector<uint8_t> encoded = qxdk::fuzz::EncodeRunRoadInput(input);
    std::ofstream(out + "/" + std::filesystem::path(path).filename().string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    ++written;
  }
  std::cout << written << " run-road seeds of " << inputs.size() << " inputs\n";
  return 0;
}
