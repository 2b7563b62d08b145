// qxdk-pack: its command line, the choice of mode from the inputs' kinds, the pieces and merge
// modes, the size limit and the output file.
#include "tools/pack/pack_tool.h"

#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "march/interface/march_code.h"
#include "tools/common/file_kinds.h"
#include "tools/common/repeated_options.h"
#include "tools/common/tool_files.h"

namespace qxdk {

namespace {

// Packs command-line inputs into one packed model file. RunPackTool wraps Pack and turns its
// exceptions into error exits. Pack parses the options, opens and classifies each input, and lets
// the set of kinds choose the mode: PackPieces for the parts of one model, MergePackedModels for
// whole packed models. Both modes leave their result in one QxmBuilder, which is serialized behind
// a magic built from the inputs' single march. The output is written last, when the inputs have
// already been read into memory.
constexpr uint64_t kLargestFile = uint64_t{1} << 31;

// The match is case-sensitive, so "b.QXM" fails. The length test must come first: for a shorter
// name size() - 4 would wrap and compare would throw.
bool EndsWithQxm(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".qxm") == 0; }

// The groups decide what help shows: help({"optional"}) leaves out the hidden options, which still
// parse. Bare arguments are gathered into small_files.
cxxopts::Options MakeOptions() {
  cxxopts::Options options("qxdk-pack", "QXDK packing tool");
  options.custom_help("[OPTION...]");
  options.positional_help("positional parameters");
  options.add_options("hidden")("small_files", "Input small files", cxxopts::value<std::vector<std::string>>());
  options.add_options("optional")("o,output", "Output qxm file name", cxxopts::value<std::string>())(
      "fno-reuse-param",
      "By default, model may reuse param from other models. This option disables param sharing, but may increase "
      "the size of qxm")("tag", "Tag QXM, up to 63 characters", cxxopts::value<std::string>())(
      "h,help", "Display this help and exit")("v,version", "Display version info and exit");
  // The implicit empty value lets --time stand alone, so an input name that follows it is not
  // taken as its value; a path has to be attached with '='.
  options.add_options("hidden")("u,update", "Update crc32 of packed data if crc32 does not match")(
      "time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""));
  options.parse_positional({"small_files"});
  return options;
}

// The bytes of a piece file after its magic.
std::vector<uint8_t> PieceData(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // A file shorter than its magic must stop here, because the erase below would run past the end.
  // A file of just the magic gives an empty piece.
  if (bytes.size() < kQxmMagicBytes)
    ReportErrorAndExit("Fail to read ", bytes.size(), " bytes from ", path, " Unexpected EOF");
  bytes.erase(bytes.begin(), bytes.begin() + kQxmMagicBytes);
  return bytes;
}

// Each return gives 0. Refusals go through ReportErrorAndExit or RaiseUserError, and the code
// after them relies on these not returning: marches.front(), for one, needs at least one input.
int Pack(int argc, char** argv) {
  cxxopts::Options options = MakeOptions();
  if (argc <= 1) {
    std::cout << options.help({"optional"});
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> occurrences;
  std::vector<std::string> inputs;
  std::string output;
  std::string tag;
  bool update = false;
  bool reuse = true;
  try {
    const cxxopts::ParseResult result = options.parse(argc, argv);
    // Keeps each occurrence in command-line order, since the parsed result alone would not show an
    // earlier value of a repeated option.
    for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.emplace_back(kv.key(), kv.value());
    // Help and version are answered before the inputs are looked at, so "--help a.qxm" succeeds
    // even when a.qxm does not exist.
    if (result.count("help")) {
      std::cout << options.help({"required", "optional"});
      return 0;
    }
    if (result.count("version")) {
      std::cout << BuildVersionText() << '\n';
      return 0;
    }
    if (result.count("time")) {
      TimeRecordRequest& request = GetTimeRecordRequest();
      request.requested = true;
      request.path = result["time"].as<std::string>().substr(0, 4096);
    }
    if (!result.count("small_files")) ReportErrorAndExit("No input files provided");
    inputs = result["small_files"].as<std::vector<std::string>>();
    if (inputs.empty()) ReportErrorAndExit("Must specify at least 1 file to pack\n", options.help({"optional"}));
    // Each given output name is checked, not just the one that counts: "-o x.bin -o y.qxm" is
    // refused for x.bin. Otherwise the last one wins.
    for (const auto& [name, value] : occurrences) {
      if (name != "output") continue;
      output = value;
      if (!EndsWithQxm(output)) {
        ReportErrorAndExit("output file name \"", output, "\" should end with \".qxm\"");
      }
    }
    if (result.count("tag")) tag = result["tag"].as<std::string>();
    update = result.count("update") != 0;
    reuse = result.count("fno-reuse-param") == 0;
  } catch (const cxxopts::exceptions::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
  if (update) WarnOnce("INFO: ", "Will update crc32");
  WarnRepeatedOptions(occurrences, "small_files");

  // A first pass only opens the files, so a missing one is reported before any content is judged.
  // Clearing errno keeps an older error out of the message.
  for (const std::string& name : inputs) {
    errno = 0;
    std::ifstream in(name, std::ios::binary);
    if (!in) ReportErrorAndExit("can not open file ", name, " for read. ", StreamErrorText(in, errno));
  }
  // Kinds and marches in the order they first appear; for each kind its last file.
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> marches;
  std::map<uint32_t, std::string> file_of_kind;
  for (const std::string& name : inputs) {
    std::string kind_name;
    std::string march_name;
    const FileKindAndMarch found = DetectInputKind(name, kind_name, march_name);
    if (found.kind == kFileKindQxm) CheckPackedModelLength(name);
    if (std::find(kinds.begin(), kinds.end(), found.kind) == kinds.end()) kinds.push_back(found.kind);
    if (std::find(marches.begin(), marches.end(), found.march) == marches.end()) marches.push_back(found.march);
    file_of_kind[found.kind] = name;
  }
  if (marches.size() > 1) {
    std::string names;
    for (uint32_t march : marches) names += (names.empty() ? "" : ", ") + std::string(MarchDisplayName(march));
    ReportErrorAndExit("files are for different platforms (", names, ")");
  }
  // Content no kind has (kind 0) has no name of its own, and no march to reuse parameters for: it
  // is refused before anything is said about how it would be packed.
  if (kinds.size() == 1 && kinds.front() == kFileKindUnknown) ReportErrorAndExit("cannot pack unknown files");
  const uint32_t march = marches.front();
  // Reuse on a march outside these five is switched off with a warning; it does not refuse the
  // run.
  if (reuse && march != kMarchQ7 && march != kMarchQ7A && march != kMarchV31 && march != kMarchV3E &&
      march != kMarchV3S) {
    WarnOnce("WARNING: ", "Reusing param for march ", MarchDisplayName(march), " is not supported yet");
    reuse = false;
  }

  // A name the tool chose is said once the file is written, so the user finds the file.
  const bool default_name = output.empty();
  QxmBuilder out;
  // Pieces mode fills this builder in place and keeps the tag; the merge replaces the whole
  // builder, so it is handed the tag again.
  out.tag = tag;
  if (kinds.size() > 1) {
    const auto has = [&](uint32_t kind) { return file_of_kind.count(kind) != 0; };
    const bool four = has(kFileKindQxdesc) && has(kFileKindQxinst) && has(kFileKindQxparam) && has(kFileKindQxdi);
    // Comparing the file count with the kind count rejects repeats: two .qxinst files with the
    // other three required pieces make 4 kinds but 5 files. It also means the last file of each
    // kind is its only one.
    const bool pieces = four && ((kinds.size() == 4 && inputs.size() == 4) ||
                                 (kinds.size() == 5 && inputs.size() == 5 && has(kFileKindQxdebug)));
    if (!pieces) {
      ReportErrorAndExit(
          "Invalid file types. Must provide .qxinst, .qxparam, .qxdesc, .qxdi, and an optional .qxdebug");
    }
    PackPieces(out, file_of_kind[kFileKindQxdesc], file_of_kind[kFileKindQxinst], file_of_kind[kFileKindQxparam],
               file_of_kind[kFileKindQxdi], has(kFileKindQxdebug) ? file_of_kind[kFileKindQxdebug] : "", update);
    // The name can be read only now, after PackPieces has added model 0.
    if (output.empty()) output = PiecesOutputName(out.ModelName(0));
  } else {
    if (kinds.front() != kFileKindQxm)
      ReportErrorAndExit("cannot pack ", GetFileKindInfo(kinds.front()).name, " files");
    std::vector<QxmBuilder> loaded(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::vector<uint8_t> bytes = ReadWholeFile(inputs[i]);
      // The bytes live for one iteration, so they are gone before the merge runs. The subtraction
      // relies on each input holding at least its magic.
      loaded[i].Load(bytes.data() + kQxmMagicBytes, bytes.size() - kQxmMagicBytes);
    }
    out = MergePackedModels(loaded, tag, reuse);
    if (output.empty()) output = "packed_" + std::to_string(out.model_count()) + "_models.qxm";
    // Checked before the file buffer is allocated below.
    CheckPackedFileSize(out.GetSerializedSize());
  }
  const std::string magic = BuildFileMagic(kFileKindQxm, march);
  // The magic fills the front and Serialize writes right behind it, so the buffer is the sum of
  // both sizes.
  std::vector<uint8_t> file(kQxmMagicBytes + out.GetSerializedSize(), 0);
  std::copy(magic.begin(), magic.end(), file.begin());
  out.Serialize(file.data() + kQxmMagicBytes);
  // Writing after all reading is what lets the output name one of the inputs.
  WriteFileReplacing(output, file);
  if (default_name) WarnOnce("INFO: ", "wrote ", output, " (no -o (--output) given)");
  return 0;
}

}  // namespace

void PackPieces(QxmBuilder& out, const std::string& desc, const std::string& inst, const std::string& param,
                const std::string& dynamic, const std::string& debug, bool update_crc) {
  std::vector<uint8_t> record = PieceData(desc);
  std::vector<uint8_t> instructions = PieceData(inst);
  std::vector<uint8_t> params = PieceData(param);
  std::vector<uint8_t> dynamic_data = PieceData(dynamic);
  std::vector<uint8_t> debug_data = debug.empty() ? std::vector<uint8_t>() : PieceData(debug);
  // Debug data goes before dynamic data here, the reverse of this function's own parameters. All
  // five vectors have the same type, so the compiler would not notice a swap.
  out.AddModelFromPieces(std::move(record), std::move(instructions), std::move(params), std::move(debug_data),
                         std::move(dynamic_data), update_crc, false);
}

// The magic counts towards the limit: 2147483632 serialized bytes make exactly 2^31 and pass, one
// more is refused.
void CheckPackedFileSize(uint64_t serialized_size) {
  if (serialized_size + kQxmMagicBytes > kLargestFile) {
    ReportErrorAndExit("serialized QXM file needs ", serialized_size + kQxmMagicBytes,
                       " bytes, but can not generate QXM file larger than 2GB.");
  }
}

// A '/' left in the name would make the output path point into a directory: "dir/net" becomes
// "dir.net.qxm".
std::string PiecesOutputName(const std::string& model_name) {
  std::string name = model_name;
  for (char& c : name) c = c == '/' ? '.' : c;
  return name + ".qxm";
}

// The invalid_argument handler has to come before the one for its base class, or its message
// prefix would be lost. Neither handler returns a value, so both rely on RaiseUserError not coming
// back.
int RunPackTool(int argc, char** argv) {
  try {
    return Pack(argc, argv);
  } catch (const std::invalid_argument& e) {
    RaiseUserError("invalid argument: ", e.what(), 2);
  } catch (const std::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
}

}  // namespace qxdk
