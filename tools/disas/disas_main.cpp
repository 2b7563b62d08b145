// The command line of qxdk-disas: the options, the checks on the one input file and the choice
// of output, then the listing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "tools/common/file_kinds.h"
#include "tools/disas/disas.h"

namespace qxdk {

namespace {

// At most this many characters of the timing record's path are kept.
constexpr size_t kTimePathLimit = 4095;

std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>("qxdk-disas", "QXDK disassembler for QXM");
  options->custom_help("[OPTION...]");
  options->positional_help("positional parameters");
  options->add_options("hidden")("binfile", "Input binary file", cxxopts::value<std::vector<std::string>>())(
      "internal-detail", "display more information")("time", "Time individual commands",
                                                     cxxopts::value<std::string>()->implicit_value(""));
  options->add_options("optional")("o,output", "Output text file name", cxxopts::value<std::string>())(
      "h,help", "Display this help and exit")("v,version", "Display version info and exit")("json",
                                                                                            "Output json for qxm");
  options->parse_positional({"binfile"});
  return options;
}

std::string HelpText(const cxxopts::Options& options) { return options.help({"required", "optional"}); }

// Once per option given more than once, in the order of first occurrence: the value it keeps.
void WarnRepeated(const cxxopts::ParseResult& result) {
  std::vector<std::string> keys;
  for (const cxxopts::KeyValue& kv : result.arguments()) {
    if (std::find(keys.begin(), keys.end(), kv.key()) == keys.end()) keys.push_back(kv.key());
  }
  for (const std::string& key : keys) {
    size_t count = 0;
    std::string last;
    for (const cxxopts::KeyValue& kv : result.arguments()) {
      if (kv.key() != key) continue;
      ++count;
      last = kv.value();
    }
    if (count < 2) continue;
    if (last.empty()) {
      QXDK_WARN("specify --", key, " multi times");
    } else {
      QXDK_WARN("specify --", key, " multi times, use \"", key, "=", last, "\"");
    }
  }
}

}  // namespace

int DisasMain(int argc, char** argv) {
  const std::unique_ptr<cxxopts::Options> options = DeclareOptions();
  if (argc == 1) {
    std::cout << HelpText(*options);
    return 0;
  }
  cxxopts::ParseResult result;
  try {
    result = options->parse(argc, argv);
  } catch (const cxxopts::exceptions::exception& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
  if (result.count("help") != 0) {
    std::cout << HelpText(*options);
    return 0;
  }
  if (result.count("version") != 0) {
    std::cout << BuildVersionText() << '\n';
    return 0;
  }
  if (result.count("time") != 0) {
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = result["time"].as<std::string>().substr(0, kTimePathLimit);
  }
  const bool internal_detail = result.count("internal-detail") != 0;
  const bool json = result.count("json") != 0;
  if (result.count("binfile") == 0) ReportErrorAndExit("No input files provided.");
  const auto& inputs = result["binfile"].as<std::vector<std::string>>();
  if (inputs.size() != 1) {
    std::string listed;
    for (const std::string& name : inputs) listed += "\"" + name + "\" ";
    ReportErrorAndExit("Must specify exactly one ", "QXM", " file. You provide: ", listed, "\n", HelpText(*options));
  }
  const std::string& path = inputs[0];
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) ReportErrorAndExit("Cannot access ", path, ", abort. ", std::strerror(errno));
  }
  std::string kind_name;
  std::string march_name;
  const FileKindAndMarch kind = DetectInputKind(path, kind_name, march_name);
  if (kind.kind != kFileKindQxm) ReportErrorAndExit("Only QXM is supported");
  CheckPackedModelLength(path);
  const std::string output = result.count("output") != 0 ? result["output"].as<std::string>() : std::string();
  WarnRepeated(result);
  return PrintQxm(kind.march, path, output, json, internal_detail);
}

}  // namespace qxdk
