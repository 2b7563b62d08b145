// The listing of a whole packed model file: read into memory, magic checked, models in the order
// of the name table, each as a text block (with a one-line note for a model this runtime cannot
// serve) or as a JSON object.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "common/directories.h"
#include "common/report.h"
#include "march/interface/march_code.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/base/version.h"
#include "runtime/model/qxm_load.h"
#include "tools/common/file_kinds.h"
#include "tools/common/pending_output_file.h"
#include "tools/disas/disas.h"

namespace qxdk {

namespace {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ReportErrorAndExit("Fail to open ", path, " ", std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(size, 0);
  errno = 0;
  if (end < 0 || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    ReportErrorAndExit("Fail to read ", size, " bytes from ", path, " ",
                       errno != 0 ? std::strerror(errno) : "Unexpected EOF");
  }
  return bytes;
}

// The NUL-terminated text at image offset `at`, inside the image.
std::string ImageText(const QxmImageReader& image, uint64_t at, const char* field, uint64_t model) {
  if (at >= image.size()) ReportOutsideQxm(field, model);
  const auto* begin = reinterpret_cast<const char*>(image.data()) + at;
  const size_t room = static_cast<size_t>(image.size() - at);
  const size_t length = strnlen(begin, room);
  if (length == room) ReportOutsideQxm(field, model);
  return std::string(begin, length);
}

std::string VersionText(const qxrt_version_t& v) { return std::string(v.text, strnlen(v.text, sizeof v.text)); }

void PrintFeatureList(const DisasModel& model, const std::vector<uint64_t>& handles, const char* field,
                      DisasOutput& out) {
  for (const uint64_t handle : handles) {
    out.Write("      ");
    PrintFeatureText(ReadFeature(model, model.FeatureOf(handle, field)), out);
    out.Write("\n");
  }
}

void PrintModelBlock(const DisasModel& model, DisasOutput& out) {
  const QxmRecordView& r = model.record();
  auto text = [&](size_t field_at, const char* field) { return model.Text(r.I32(field_at, field), field); };
  const uint64_t ops = uint64_t{r.U32(offsetof(ModelRecord, op_count), "op count")} |
                       uint64_t{r.U32(offsetof(ModelRecord, op_count) + 4, "op count")} << 32;
  out.Printf("\nModel #\"%s\", march = %s", EscapeListingText(r.Name()).c_str(), MarchDisplayName(model.march()));
  out.Printf(", op = %lu", ops);
  out.Printf(", param byte size = %u,", r.U32(offsetof(ModelRecord, param_size), "param byte size"));
  out.Printf(", core = %u, PE = %u", r.U8(offsetof(ModelRecord, core_count), "core number"),
             r.U8(offsetof(ModelRecord, pe_count), "PE number"));
  const std::string description =
      model.Description(0, r.I32(offsetof(ModelRecord, description_offset), "description offset"), "model description");
  if (!description.empty()) out.Printf(", description = \"%s\"", EscapeListingText(description).c_str());
  out.Printf("\n  %s \n", text(offsetof(ModelRecord, compiler_version_offset), "compiler version").c_str());
  out.Printf("  compiling options=\"%s\"\n",
             EscapeListingText(text(offsetof(ModelRecord, options_offset), "compiling options")).c_str());
  out.Printf("  input model file=\"%s\", crc32=%u\n",
             EscapeListingText(text(offsetof(ModelRecord, model_file_offset), "model file name")).c_str(),
             r.U32(offsetof(ModelRecord, model_file_crc), "model file crc"));
  const std::string param_file = text(offsetof(ModelRecord, param_file_offset), "param file name");
  if (!param_file.empty()) {
    out.Printf("  input param file=\"%s\", crc32=%u\n", EscapeListingText(param_file).c_str(),
               r.U32(offsetof(ModelRecord, param_file_crc), "param file crc"));
  }
  out.Write("\n  input features, one for each input\n");
  PrintFeatureList(model,
                   model.Handles(r.I32(offsetof(ModelRecord, inputs_offset), "input features"),
                                 r.U32(offsetof(ModelRecord, input_count), "input features"), "input features"),
                   "input features", out);
  out.Printf("\n  output features, sum of region sizes = 0x%x bytes\n", GetOutputRegionSize(model));
  PrintFeatureList(model,
                   model.Handles(r.I32(offsetof(ModelRecord, outputs_offset), "output features"),
                                 r.U32(offsetof(ModelRecord, output_count), "output features"), "output features"),
                   "output features", out);
}

}  // namespace

void ListQxm(uint32_t march, const uint8_t* file, uint64_t size, const std::string& file_name, DisasOutput& out,
             bool json, bool internal_detail) {
  const std::string magic = BuildFileMagic(kFileKindQxm, march);
  if (size < kQxmMagicSize || std::memcmp(file, magic.data(), kQxmMagicSize) != 0) {
    QXDK_INTERNAL_ERROR(".qxdesc file must have magic header");
  }
  const char* file_march = MarchDisplayName(march);
  const QxmImageReader image(file + kQxmMagicSize, size - kQxmMagicSize);
  const uint32_t count = image.model_count();
  const uint64_t names_at = uint64_t{image.table_offset()} + uint64_t{count} * 8;
  const uint8_t* name_table = image.Bytes(names_at, uint64_t{count} * 8, "model name table", 0);

  // The models in name-table order, each with the record of the first model of its name.
  std::vector<std::string> names(count);
  std::vector<uint32_t> records(count);
  std::unordered_map<std::string, uint32_t> first;  // lookups only, never walked
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at;
    std::memcpy(&at, name_table + 8 * uint64_t{i}, 8);
    names[i] = ImageText(image, at, "model name", i);
    records[i] = first.emplace(names[i], i).first->second;
  }

  if (json) {
    out.Write("[\n");
    for (uint32_t i = 0; i < count; ++i) {
      if (i != 0) out.Write(",\n");
      const DisasModel model(image, records[i], file_name);
      PrintModelJson(model, out, internal_detail);
    }
    out.Write("\n]\n");
    return;
  }
  out.Printf("\nModel number: %u\n", count);
  if (image.has_tag()) out.Printf("Tag: %s\n", EscapeListingText(image.Tag()).c_str());
  qxrt_version_t runtime{};
  const int32_t status = qxrtGetVersion(&runtime);
  DISAS_FATAL_CHECK(status == 0, static_cast<uint32_t>(status));
  runtime = qxrtInternalVersionRecord(runtime);
  for (uint32_t i = 0; i < count; ++i) {
    const DisasModel model(image, records[i], file_name);
    const qxrt_version_t version = model.record().Version();
    if (qxrtIsCompatibleVersion(version, runtime) != 0) {
      out.Printf(
          "\nModel[\"%s\"] for march \"%s\" is stored with QXRT version: %s. It's not compatible with QXRT in your "
          "environment %s. Please download corresponding version of QXDK to get detailed info of this model.\n",
          EscapeListingText(names[i]).c_str(), file_march, EscapeListingText(VersionText(version)).c_str(),
          VersionText(runtime).c_str());
      continue;
    }
    PrintModelBlock(model, out);
    qxrtInternalPrintSegmentInfo(model, out, internal_detail);
    std::fflush(stdout);
  }
}

int PrintQxm(uint32_t march, const std::string& input, const std::string& output, bool json, bool internal_detail) {
  const std::vector<uint8_t> file = ReadWholeFile(input);
  // The listing of a file found corrupted halfway ends the run: the output file appears only when
  // the listing is complete.
  std::optional<PendingOutputFile> pending;
  // A name that cannot be opened for writing (a folder among them) sends the listing to standard
  // output.
  if (!output.empty() && !IsDirectory(output)) pending.emplace(output);
  FILE* opened = pending.has_value() ? pending->file() : nullptr;
  DisasOutput out(opened != nullptr ? opened : stdout);
  ListQxm(march, file.data(), file.size(), input, out, json, internal_detail);
  bool written = out.Finish();
  if (opened != nullptr) written = pending->Commit() && written;
  // A listing whose writes failed is not a complete listing.
  if (!written) ReportErrorAndExit("Fail to print the listing of ", input);
  return 0;
}

}  // namespace qxdk
