// A campaign of generated models on the whole road, with g++ alone: for each seed of a range,
// pseudo-random bytes (fixed by the seed, so every finding replays) become a compile-road model
// and its march (fuzz/compile_road_model.h); qxdk-model-check checks it, and a model it calls
// supported is compiled at -O0 and at -O3, run on the simulator and compared with the reference
// (testsupport/whole_road.h), its inputs' values drawn from the seed. One line per seed goes to
// standard output:
//
//   <seed> <march> <layers> check=<supported|refused|error> [O0=<outcome> O3=<outcome>] [at fault]
//
// "refused" is the model check's end with status 1 (its findings) or 2 (a compile that stopped on
// a user error, such as a support rule's refusal); "error" is any other end, a crash or an
// internal error. A seed is at fault when its check ends in an error, or when a model the check
// calls supported does not give its values at a level. The seed's input bytes, its model, the
// check's output and the report of any level at fault stay in DIR/s<seed>/; the last line, on
// standard error, gives the campaign's figures, and the program ends with status 1 when a seed is
// at fault.
//
// With inputs named after COUNT, a seed's bytes are one of those inputs (seed modulo their number)
// with one to four of its bytes set from the seed, so that a campaign searches round models once
// found at fault. With --replay, each input is taken as it is, as seed 1, 2, ... in the order named.
//
// With --jobs N first, N processes run the seeds side by side (seed k of the range in process
// k % N); the lines still come in the order of the seeds, each once all are done.
//
// Usage: qxdk_whole_road_campaign [--jobs N] DIR FIRST_SEED COUNT [INPUT...]
//        qxdk_whole_road_campaign [--jobs N] DIR --replay INPUT...
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "checker/program/model_check.h"
#include "fuzz/compile_road_model.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/whole_road.h"

namespace {

constexpr unsigned kCheckSeconds = 60;
// The compiles have the road's own limit; this one ends a seed whose evaluation hangs.
constexpr unsigned kSeedSeconds = 600;

using Bytes = std::vector<std::uint8_t>;

// The input bytes of `seed`: the header and one to eight records, or one of `bases` changed (or
// as it is, for a replay).
Bytes SeedBytes(std::uint32_t seed, const std::vector<Bytes>& bases, bool replay) {
  if (replay) return bases[seed - 1];
  std::mt19937 engine(seed);
  if (!bases.empty()) {
    Bytes bytes = bases[seed % bases.size()];
    if (bytes.empty()) return bytes;
    const unsigned changes = 1 + engine() % 4;
    for (unsigned k = 0; k < changes; ++k) bytes[engine() % bytes.size()] = static_cast<std::uint8_t>(engine());
    return bytes;
  }
  const std::size_t records = 1 + engine() % qxdk::fuzz::kCompileRoadMaxLayers;
  Bytes bytes(qxdk::fuzz::kCompileRoadHeaderBytes + records * qxdk::fuzz::kCompileRoadRecordBytes);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(engine());
  // The wider header has one byte more; the records keep their number.
  if ((bytes[1] & 0x80) != 0) bytes.push_back(static_cast<std::uint8_t>(engine()));
  return bytes;
}

std::string OneWord(const char* text) {
  std::string word = text;
  for (char& c : word) {
    if (c == ' ') c = '_';
  }
  return word;
}

// The whole work of one seed, in a child: writes its line to `line_file`.
void RunSeed(std::uint32_t seed, const std::vector<Bytes>& bases, bool replay, const std::string& dir,
             const std::string& line_file) {
  const std::string folder = dir + "/s" + std::to_string(seed);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const Bytes bytes = SeedBytes(seed, bases, replay);
  std::ofstream(folder + "/input.in", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  qxdk::fuzz::CompileRoadModel model = qxdk::fuzz::BuildCompileRoadModel(bytes.data(), bytes.size());
  const std::string qxir = folder + "/model.qxir";
  qxdk::qxir::SaveQxirModelFile(qxir, model.layers);

  std::ostringstream line;
  line << seed << " " << model.march << " " << model.layers.size();
  const qxdk::ChildResult checked =
      qxdk::RunMainInChild([](int argc, char** argv) { return static_cast<int>(qxdk::ModelCheckMain(argc, argv)); },
                           {"qxdk-model-check", "-f", "qxir", "-m", qxir, "--march", model.march}, kCheckSeconds);
  std::ofstream(folder + "/check.txt") << checked.output << "\nexit " << checked.exit_code << " signal "
                                       << checked.signal << "\n";
  const bool supported = checked.exit_code == 0 && checked.output.find("This model is supported!") != std::string::npos;
  const bool refused = checked.signal == 0 && (checked.exit_code == 1 || checked.exit_code == 2);
  line << " check=" << (supported ? "supported" : refused ? "refused" : "error");
  bool at_fault = !supported && !refused;
  if (supported) {
    qxdk::whole_road::Road road("road", model.layers, model.march);
    road.options = {"-j", "1"};
    road.seed = seed;
    const std::vector<qxdk::whole_road::Result> results =
        qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, folder);
    const char* const levels[] = {"O0", "O3"};
    for (std::size_t k = 0; k < results.size(); ++k) {
      line << " " << levels[k] << "=" << OneWord(qxdk::whole_road::OutcomeName(results[k].outcome));
      if (results[k].outcome != qxdk::whole_road::Outcome::kSame) {
        at_fault = true;
        std::ofstream(folder + "/" + levels[k] + ".txt") << results[k].report;
      }
    }
  }
  if (at_fault) line << " at fault";
  std::ofstream(line_file) << line.str() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  unsigned jobs = 1;
  const char* const program = argv[0];
  if (argc >= 3 && std::string(argv[1]) == "--jobs") {
    jobs = static_cast<unsigned>(std::stoul(argv[2]));
    if (jobs == 0) jobs = 1;
    argv += 2;
    argc -= 2;
  }
  const bool replay = argc >= 3 && std::string(argv[2]) == "--replay";
  if (argc < 4) {
    std::cerr << "usage: " << program << " [--jobs N] DIR FIRST_SEED COUNT [INPUT...]\n       " << program
              << " [--jobs N] DIR --replay INPUT...\n";
    return 2;
  }
  const std::string dir = std::filesystem::absolute(argv[1]).string();
  const std::uint32_t first = replay ? 1 : static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::uint32_t count =
      replay ? static_cast<std::uint32_t>(argc - 3) : static_cast<std::uint32_t>(std::stoul(argv[3]));
  std::vector<Bytes> bases;
  for (int k = replay ? 3 : 4; k < argc; ++k) {
    std::ifstream in(argv[k], std::ios::binary);
    if (!in) {
      std::cerr << argv[0] << ": cannot read " << argv[k] << "\n";
      return 2;
    }
    bases.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::create_directories(dir);
  unsigned supported = 0;
  unsigned runs = 0;
  unsigned faults = 0;
  unsigned runs_at_fault = 0;
  // The line of `seed`, also left in DIR/s<seed>.line.
  const auto run = [&](std::uint32_t seed) {
    const std::string line_file = dir + "/s" + std::to_string(seed) + ".line";
    std::filesystem::remove(line_file);
    const qxdk::ChildResult ran = qxdk::RunInChild([&] { RunSeed(seed, bases, replay, dir, line_file); }, kSeedSeconds);
    std::ifstream in(line_file);
    std::string text;
    if (!std::getline(in, text)) {
      text = std::to_string(seed) + " ? ? driver=" + std::to_string(ran.exit_code) + "/" + std::to_string(ran.signal) +
             " at fault";
      std::ofstream(dir + "/s" + std::to_string(seed) + "/driver.txt") << ran.output;
      std::ofstream(line_file) << text << "\n";
    }
    return text;
  };
  if (jobs > 1) {
    // Each worker runs its share of the seeds one at a time; the lines are read back in order.
    std::vector<pid_t> workers;
    for (unsigned k = 0; k < jobs; ++k) {
      std::cout.flush();
      const pid_t pid = fork();
      if (pid == 0) {
        for (std::uint32_t seed = first + k; seed < first + count; seed += jobs) run(seed);
        _exit(0);
      }
      if (pid > 0) workers.push_back(pid);
    }
    for (const pid_t pid : workers) waitpid(pid, nullptr, 0);
  }
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    std::string text;
    if (jobs > 1) {
      std::ifstream in(dir + "/s" + std::to_string(seed) + ".line");
      if (!std::getline(in, text)) text = std::to_string(seed) + " ? ? driver=lost at fault";
    } else {
      text = run(seed);
    }
    std::cout << text << std::endl;
    if (text.find(" check=supported") != std::string::npos) {
      ++supported;
      runs += 2;
    }
    for (const char* level : {" O0=", " O3="}) {
      const std::size_t at = text.find(level);
      if (at != std::string::npos && text.compare(at + 4, 4, "same") != 0) {
        ++runs_at_fault;
      }
    }
    if (text.ends_with(" at fault")) ++faults;
  }
  std::cerr << count << " models, " << supported << " supported, " << runs << " runs, " << runs_at_fault
            << " runs at fault, " << faults << " models at fault\n";
  return faults == 0 ? 0 : 1;
}
