// qxdk-qxm-attach: its command line and checks, the export of descriptions into editable files,
// and the update that attaches them back and rewrites the packed model.
#include "tools/attach/attach_tool.h"

#include <cerrno>
#include <cstring>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/time_record.h"
#include "march/interface/march_code.h"
#include "qxm/qxm_builder.h"
#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"
#include "tools/common/file_kinds.h"
#include "tools/common/repeated_options.h"
#include "tools/common/tool_files.h"

namespace qxdk {

namespace {

// 2147483648 bytes. UpdateDescriptions refuses only what is larger, so a file of exactly this size
// is allowed.
constexpr uint64_t kLargestFile = uint64_t{1} << 31;

// The length test comes first: for a shorter name the subtraction would wrap and compare would
// throw. The match is case-sensitive.
bool EndsWithQxm(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".qxm") == 0; }

// One stored description as the document gives it: its type and its text or file name.
struct Exported {
  // The defaults are what a feature without a description exports: a "string" with an empty text.
  std::string type = "string";
  std::string desc;
};

// The description files of one export: a name already written gets "_<k>" before "_desc.bin".
class DescriptionFiles {
 public:
  // For the stem "m", three calls give "m_desc.bin", "m_1_desc.bin" and "m_2_desc.bin". Only names
  // written through this object count; a file left by an earlier export is overwritten.
  std::string Write(const std::string& stem, const uint8_t* data, uint32_t size) {
    std::string name = stem + "_desc.bin";
    for (uint32_t k = 1; written_.count(name) != 0; ++k) name = stem + "_" + std::to_string(k) + "_desc.bin";
    written_.insert(name);
    errno = 0;
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out) ReportErrorAndExit("Fail to open ", nlohmann::json(name).dump(), " ", StreamErrorText(out, errno));
    out.write(reinterpret_cast<const char*>(data), size);
    // Closed before the test, so that a failure to flush the last bytes is reported too.
    out.close();
    if (!out) ReportErrorAndExit("Fail to write ", nlohmann::json(name).dump(), " ", StreamErrorText(out, errno));
    return name;
  }

 private:
  std::set<std::string> written_;
};

// Gives a description as the document shows it. Plain texts and text blocks go into the document
// itself; a binary block goes to a file named after `stem`, and the document gets that file's
// name. `none` yields the empty default without reading `offset`.
Exported ExportDescription(const QxmRecordView& record, int64_t offset, bool none, const std::string& stem,
                           DescriptionFiles& files, const char* crc_message) {
  Exported e;
  if (none) return e;
  const uint8_t* head = record.Zone(offset, 1, 1, "description");
  // Guards the tag tests below, which read past the one byte checked so far; without room for a
  // head the bytes are read as a plain text.
  const bool block = static_cast<uint64_t>(offset) + 12 <= record.size();
  const bool binary = block && head[0] == 'b' && head[1] == 'I' && head[2] == 'n' && head[3] == 0xE0;
  const bool text = block && head[0] == 't' && head[1] == 'X' && head[2] == 't' && head[3] == 0xC0;
  if (!binary && !text) {
    e.desc = record.Text(offset, "description");
    return e;
  }
  const uint32_t size = record.U32(static_cast<uint64_t>(offset) + 4, "description size");
  const uint32_t crc = record.U32(static_cast<uint64_t>(offset) + 8, "description crc");
  const uint8_t* data = record.Zone(offset + 12, size, 1, "description");
  // The CRC covers the data without its head and is compared before anything is written out.
  if (Crc32(data, size) != crc) QXDK_INTERNAL_ERROR(binary ? "DESC CRC32 CHECK ERROR!" : crc_message);
  if (text) {
    // The text ends at its first NUL, if it has one: of the 5 bytes "ab", NUL, "cd" the document
    // gets "ab".
    e.desc = std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    return e;
  }
  e.type = "binary";
  e.desc = files.Write(stem, data, size);
  return e;
}

// A braced list of pairs that each start with a string becomes a JSON object. Its keys are the
// ones AttachDescriptions reads back.
nlohmann::json ToJson(const Exported& e) { return {{"desc_type", e.type}, {"desc", e.desc}}; }

// The feature entries that a handle list names, through the handle zone.
nlohmann::json ExportFeatures(const QxmRecordView& record, size_t list_field, const std::string& model_stem,
                              DescriptionFiles& files, const char* crc_message) {
  // A handle list is an offset field with its count 4 bytes further on. An empty list gives null,
  // which NormaliseDescriptionDocument later drops.
  const uint32_t count = record.U32(list_field + 4, "handle count");
  if (count == 0) return nullptr;
  const uint8_t* list = record.Zone(record.I32(list_field, "handle list offset"), count, 8, "feature handle list");
  const uint32_t handle_count = record.U32(220, "feature count");
  const uint8_t* handles = record.Zone(record.I32(216, "feature handle offset"), handle_count, 8, "feature handles");
  const int32_t infos_at = record.I32(224, "feature info offset");
  nlohmann::json features = nlohmann::json::object();
  for (uint32_t k = 0; k < count; ++k) {
    // handle_count serves as "not found". Handles are matched by their 8 bytes, and the position
    // of the first equal one in the handle zone is also the index of its feature entry.
    uint32_t index = handle_count;
    for (uint32_t h = 0; h < handle_count && index == handle_count; ++h) {
      if (std::memcmp(list + 8 * uint64_t{k}, handles + 8 * uint64_t{h}, 8) == 0) index = h;
    }
    if (index == handle_count) ReportOutsideQxm("feature handle", record.model());
    const int64_t entry = int64_t{infos_at} + 100 * int64_t{index};
    record.Zone(entry, 1, sizeof(FeatureInfo), "feature infos");
    // The name and description offsets count from the feature entry, so `entry` is added to both.
    const std::string name = record.Text(entry + record.I32(entry, "feature name offset"), "feature name");
    const int32_t description = record.I32(entry + 96, "feature description offset");
    const std::string stem = model_stem + "_" + MakeFileNamePart(name, k);
    features[name] = ToJson(ExportDescription(record, entry + description, description == 0, stem, files, crc_message));
  }
  return features;
}

bool ReuseFor(uint32_t march) {
  return march == kMarchQ7 || march == kMarchQ7A || march == kMarchV31 || march == kMarchV3E || march == kMarchV3S;
}

// Options are handled in a fixed order: help and version return before input files are asked for.
// The files are then processed one after another, for export or, with --update, for attaching.
int Attach(int argc, char** argv) {
  cxxopts::Options options("qxdk-qxm-attach", "QXDK qxm-attach tool");
  options.custom_help("[OPTION...]");
  options.positional_help("positional parameters");
  options.add_options("hidden")("input_files", "Input files", cxxopts::value<std::vector<std::string>>());
  options.add_options("optional")("u,update", "Update qxm description")("h,help", "Display this help and exit")(
      "v,version", "Display version info and exit");
  options.add_options("hidden")("time", "Time individual commands", cxxopts::value<std::string>()->implicit_value(""));
  options.parse_positional({"input_files"});
  if (argc <= 1) {
    std::cout << options.help({"optional"});
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> occurrences;
  std::vector<std::string> inputs;
  bool update = false;
  try {
    const cxxopts::ParseResult result = options.parse(argc, argv);
    // A flag carries no value of its own (the parser's "true" is not one).
    for (const cxxopts::KeyValue& kv : result.arguments()) {
      const bool flag = kv.key() == "update" || kv.key() == "help" || kv.key() == "version";
      occurrences.emplace_back(kv.key(), flag ? std::string() : kv.value());
    }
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
      // Without a value the option gives an empty path; a longer one is cut to 4096 characters.
      request.path = result["time"].as<std::string>().substr(0, 4096);
    }
    if (!result.count("input_files")) ReportErrorAndExit("No input files provided");
    inputs = result["input_files"].as<std::vector<std::string>>();
    if (inputs.empty()) ReportErrorAndExit("Must specify at least 1 file\n", options.help({"optional"}));
    update = result.count("update") != 0;
  } catch (const cxxopts::exceptions::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
  // All names are checked, and then all files opened once, before the first is processed. A bad
  // third argument thus stops the run before the first file is rewritten.
  for (const std::string& name : inputs) {
    if (!EndsWithQxm(name)) ReportErrorAndExit("input file name \"", name, "\" should end with \".qxm\"");
  }
  if (update) WarnOnce("INFO: ", "Will update qxm");
  WarnRepeatedOptions(occurrences, "input_files");
  for (const std::string& name : inputs) {
    errno = 0;
    std::ifstream in(name, std::ios::binary);
    if (!in) ReportErrorAndExit("can not open file ", name, ". ", StreamErrorText(in, errno));
  }
  for (const std::string& name : inputs) {
    if (update) {
      UpdateDescriptions(name);
    } else {
      ExportDescriptions(name);
    }
  }
  return 0;
}

}  // namespace

// Keeps the slash, so that a file name can be appended directly: "a/m.qxm" gives "a/", and "m.qxm"
// gives an empty text.
std::string PathDirectoryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Attach admits only names ending in ".qxm", so the last dot is the one before that ending:
// "a/m.qxm" gives "a/m".
std::string PathWithoutExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

// Each byte other than an ASCII letter, digit or '_' becomes `n` between underscores: "a/b" with n
// = 3 gives "a_3_b". A UTF-8 character of two bytes gives two such groups.
std::string MakeFileNamePart(const std::string& name, uint64_t n) {
  std::string part;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_') {
      part += c;
    } else {
      part += "_" + std::to_string(n) + "_";
    }
  }
  return part;
}

// Writes the descriptions to "<path without extension>_desc.json", the name UpdateDescriptions
// looks for, and binary ones to files in the same directory.
void ExportDescriptions(const std::string& path) {
  CheckPackedModelLength(path);
  const std::vector<uint8_t> file = ReadWholeFile(path);
  if (file.size() < kQxmMagicBytes)
    ReportErrorAndExit("Fail to read ", file.size(), " bytes from ", path, " Unexpected EOF");
  {
    // Loads the image as UpdateDescriptions does and drops the builder; the export itself reads
    // through `reader`.
    QxmBuilder check;
    check.Load(file.data() + kQxmMagicBytes, file.size() - kQxmMagicBytes);
  }
  const QxmImageReader reader(file.data() + kQxmMagicBytes, file.size() - kQxmMagicBytes);
  nlohmann::json document;
  // The update passes this tag to the merge, so the key is written even when the model has none.
  document["tag"] = reader.has_tag() ? reader.Tag() : std::string();
  nlohmann::json models = nullptr;
  // Shared by all models, so that two models with the same stem do not write to one file.
  DescriptionFiles files;
  const std::string prefix = PathDirectoryPrefix(path);
  for (uint32_t i = 0; i < reader.model_count(); ++i) {
    const std::string name = reader.Record(i).Name();
    uint32_t first = 0;
    while (reader.Record(first).Name() != name) ++first;
    const QxmRecordView record = reader.Record(first);
    const std::string stem = prefix + MakeFileNamePart(name, i);
    const int32_t description = record.I32(344, "model description offset");
    nlohmann::json model =
        ToJson(ExportDescription(record, description, false, stem, files, "DESC CRC32 CHECK ERROR!"));
    model["input_features"] = ExportFeatures(record, 272, stem, files, "DESC CRC32 CHECK ERROR!");
    model["output_features"] = ExportFeatures(record, 280, stem, files, "DESC CRC32 CHECK REEOR!");
    models[name] = model;
  }
  document["models"] = models;
  const std::string document_path = PathWithoutExtension(path) + "_desc.json";
  errno = 0;
  std::ofstream out(document_path, std::ios::trunc);
  if (!out) ReportErrorAndExit("cannot open file (for writing): ", document_path, " ", StreamErrorText(out, errno));
  const std::string text = document.dump(4);
  out << text << '\n';
  out.close();
  if (!out) ReportErrorAndExit("Fail to write ", document_path, " ", StreamErrorText(out, errno));
}

// Lifts the features out of their two lists to stand beside the model's own keys, where
// AttachDescriptions looks them up by name: a model with "desc" and an input feature "a" comes out
// with the keys "desc" and "a".
nlohmann::json NormaliseDescriptionDocument(const nlohmann::json& document) {
  nlohmann::json result = nlohmann::json::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() != "models") {
      result[it.key()] = it.value();
      continue;
    }
    // Stays null if "models" is not an object; AttachDescriptions then finds no entry and carries
    // the stored texts over.
    nlohmann::json models = nullptr;
    if (it.value().is_object()) {
      for (auto m = it.value().begin(); m != it.value().end(); ++m) {
        nlohmann::json flat = nlohmann::json::object();
        for (auto member = m.value().begin(); member != m.value().end(); ++member) {
          if ((member.key() == "input_features" || member.key() == "output_features") && member.value().is_object()) {
            // Keys are visited in sorted order, input_features before output_features, so for a
            // feature in both lists the output's entry replaces the input's.
            for (auto f = member.value().begin(); f != member.value().end(); ++f) flat[f.key()] = f.value();
          } else if (member.key() != "input_features" && member.key() != "output_features") {
            flat[member.key()] = member.value();
          }
        }
        models[m.key()] = flat;
      }
    }
    result["models"] = models;
  }
  return result;
}

// Splits the packed model into files of one model, attaches the document to each through
// AttachDescriptions, merges the results and writes them over `path`.
void UpdateDescriptions(const std::string& path) {
  std::string kind_name;
  std::string march_name;
  const FileKindAndMarch found = DetectInputKind(path, kind_name, march_name);
  if (found.kind != kFileKindQxm) ReportErrorAndExit(path, " not a valid qxm file");
  CheckPackedModelLength(path);
  const std::vector<uint8_t> file = ReadWholeFile(path, "qxm file ", " not exist, please check! ");
  QxmBuilder loaded;
  loaded.Load(file.data() + kQxmMagicBytes, file.size() - kQxmMagicBytes);
  const std::string magic = BuildFileMagic(kFileKindQxm, found.march);
  // Puts the magic for the file's march in front of a builder's serialised bytes; used for the
  // single models and for the final file.
  const auto image = [&magic](const QxmBuilder& builder) {
    std::vector<uint8_t> bytes(kQxmMagicBytes + builder.GetSerializedSize(), 0);
    std::copy(magic.begin(), magic.end(), bytes.begin());
    builder.Serialize(bytes.data() + kQxmMagicBytes);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> singles;
  if (loaded.model_count() == 1) {
    singles.push_back(file);
  } else if (loaded.model_count() > 1) {
    // Each model needs a parameter section of its own, because the loop below picks sections by
    // counting them.
    if (loaded.SharesParams()) loaded.UnshareParams();
    for (size_t m = 0; m < loaded.model_count(); ++m) {
      const QxmSection* of[5] = {};
      size_t seen[5] = {};
      for (const QxmSection& s : loaded.sections()) {
        // Takes the m-th section of each of the five kinds: for m = 1 the second instruction
        // section, the second debug section and so on. `seen` counts up on each section, matching
        // or not.
        if (s.kind < 5 && seen[s.kind]++ == m) of[s.kind] = &s;
      }
      for (const QxmSection* s : of) {
        if (s == nullptr) QXDK_INTERNAL_ERROR("invaild model number");
      }
      QxmBuilder one;
      one.AddModelSections(*of[kSectionRecord], *of[kSectionInstructions], *of[kSectionParams], *of[kSectionDebug],
                           *of[kSectionDynamic], false);
      one.Layout(true);
      if (one.model_count() != 1) QXDK_INTERNAL_ERROR("invaild model name number");
      singles.push_back(image(one));
    }
  }

  const std::string document_path = PathWithoutExtension(path) + "_desc.json";
  errno = 0;
  std::ifstream in(document_path);
  if (!in) {
    ReportErrorAndExit("can not open file ", document_path, ". ", StreamErrorText(in, errno),
                       "\n       use command \"qxdk-qxm-attach ", path, "\" to generate the file ");
  }
  const nlohmann::json document = nlohmann::json::parse(in);
  const nlohmann::json normalised = NormaliseDescriptionDocument(document);
  std::vector<QxmBuilder> attached(singles.size());
  for (size_t i = 0; i < singles.size(); ++i) {
    // Each model is given the whole document and finds its own entry by its name.
    const std::vector<uint8_t> bytes = AttachDescriptions(singles[i], normalised);
    attached[i].Load(bytes.data() + kQxmMagicBytes, bytes.size() - kQxmMagicBytes);
  }
  QxmBuilder out = MergePackedModels(attached, document.at("tag").get<std::string>(), ReuseFor(found.march));
  const uint64_t size = out.GetSerializedSize();
  // The magic counts towards the limit. The test comes before the final image is built.
  if (size + kQxmMagicBytes > kLargestFile) {
    ReportErrorAndExit("serialized QXM file needs ", size + kQxmMagicBytes,
                       " bytes, but can not generate QXM file larger than 2GB.");
  }
  // The function's one write to `path` comes after all models are attached and merged, so an error
  // in those steps leaves the packed model as it was.
  WriteFileReplacing(path, image(out));
}

int RunAttachTool(int argc, char** argv) {
  try {
    return Attach(argc, argv);
  } catch (const std::invalid_argument& e) {
    // Must stand before the std::exception handler, which would also take this type and lose the
    // prefix. JSON errors, such as a document that does not parse or lacks a key, arrive in the
    // general handler.
    RaiseUserError("invalid argument: ", e.what(), 2);
  } catch (const std::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
}

}  // namespace qxdk
