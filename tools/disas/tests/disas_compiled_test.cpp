// Packed models written by the compiler and listed: features whose channel count is not a multiple
// of the march's channel block keep a list of their own channels' shifts, and the listing shows
// that list; a damaged copy whose feature claims more values than the file holds is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compile_driver.h"
#include "march/interface/march_code.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "qxm/qxm_image.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/disas/disas.h"

namespace qxdk {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using Shape = std::vector<std::uint32_t>;

// A 1 x 1 convolution of a 6 x 6 map of `in_c` channels at shift 4 to `out_c` channels, each
// output channel at a shift of its own (1, 2, 3, 1, ...), saved as a layer-IR file.
void WriteModel(const std::string& path, std::uint32_t in_c, std::uint32_t out_c) {
  auto in = std::make_shared<Tensor>("data", Shape{1, 6, 6, in_c}, Tensor::INT8);
  in->shift = {4};
  auto weight = std::make_shared<Tensor>("conv_weight", Shape{out_c, 1, 1, in_c}, Tensor::INT8);
  std::vector<std::int8_t> weights(std::size_t{out_c} * in_c);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::int8_t>(i * 7 % 11) - 5;
  weight->SetData(weights.data(), weights.size());
  weight->shift = {2};
  auto bias = std::make_shared<Tensor>("conv_bias", Shape{out_c}, Tensor::INT32);
  std::vector<std::int32_t> biases(out_c);
  for (std::uint32_t c = 0; c < out_c; ++c) biases[c] = static_cast<std::int32_t>(c * 37 % 61) - 30;
  bias->SetData(biases.data(), biases.size());
  bias->shift = {6};
  auto out = std::make_shared<Tensor>("conv_out", Shape{1, 6, 6, out_c}, Tensor::INT8);
  for (std::uint32_t c = 0; c < out_c; ++c) out->shift.push_back(static_cast<std::int32_t>(c % 3) + 1);
  out->is_model_output = true;
  auto conv = std::make_shared<qxir::ConvolutionLayer>("conv", std::vector<TensorPtr>{in, weight, bias, nullptr},
                                                       std::vector<TensorPtr>{out}, qxir::SpatialPair{1, 1},
                                                       qxir::SpatialPair{0, 0});
  qxir::SaveQxirModelFile(path, {conv});
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text listing of `file`, or the text of the user error that ended it.
std::string ListText(const std::vector<uint8_t>& file, uint32_t march, const std::string& name, bool json = false) {
  ScopedUserErrorsAsExceptions as_exceptions;
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  std::string error;
  {
    DisasOutput out(stream);
    try {
      ListQxm(march, file.data(), file.size(), name, out, json, false);
    } catch (const UserError& e) {
      error = e.text();
    }
  }
  std::fclose(stream);
  std::string listed(buffer, length);
  std::free(buffer);
  return error.empty() ? listed : "error: " + error;
}

// The "shift=..." part of feature `name`'s line, or what the line holds when it has none.
std::string ShiftPart(const std::string& listing, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(listing, m, std::regex("name=\"" + name + "\"[^\n]*?(shift=\\([^)]*\\))"))) {
    return "(no shift of " + name + ")";
  }
  return m[1].str();
}

struct CompiledCase {
  const char* march;
  uint32_t march_code;
  std::uint32_t in_c;
  std::uint32_t out_c;
  const char* out_shifts;
};

const CompiledCase kCases[] = {
    {"doraq", kMarchV31, 3, 5, "shift=(1, 2, 3, 1, 2)"},
    {"doraq", kMarchV31, 17, 20, "shift=(1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2)"},
    {"velna2", kMarchQ7A, 3, 5, "shift=(1, 2, 3, 1, 2)"},
    {"velna2", kMarchQ7A, 17, 20, "shift=(1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2)"},
};

// Compiles the case's model with both ends in the accelerator's blocked layout, whose C is
// aligned to the march's channel block; the packed model's bytes.
std::vector<uint8_t> Compile(const CompiledCase& c, const ScopedTempDir& dir, const std::string& qxm) {
  const std::string model = dir.File(std::string(c.march) + "_" + std::to_string(c.in_c) + ".qxir");
  WriteModel(model, c.in_c, c.out_c);
  const ChildResult compiled =
      RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                     {"qxdk-cc", "--framework", "qxir", "--model", model, "--march", c.march, "-o", qxm,
                      "--input-layout", "TNX_RAW", "--output-layout", "TNX_RAW", "-O0", "-j", "1"});
  EXPECT_EQ(compiled.exit_code, 0) << compiled.output;
  return ReadBytes(qxm);
}

// Feature `name` of model 0: the file position of its entry, and the bytes of the record's zone
// of quantisation values from the start of its list to the zone's end.
struct Held {
  uint64_t entry = 0;
  uint32_t values = 0;
};
Held HeldFrom(const std::vector<uint8_t>& file, const std::string& name) {
  const QxmImageReader image(file.data() + kQxmMagicSize, file.size() - kQxmMagicSize);
  const QxmRecordView record = image.Record(0);
  const int32_t infos = record.I32(offsetof(ModelRecord, feature_info_offset), "feature infos");
  const uint32_t count = record.U32(offsetof(ModelRecord, feature_info_count), "feature info count");
  const int64_t zone_end = int64_t{record.I32(offsetof(ModelRecord, values_offset), "values")} +
                           record.U32(offsetof(ModelRecord, value_bytes), "value bytes");
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = static_cast<uint64_t>(infos) + uint64_t{i} * sizeof(FeatureInfo);
    if (record.Text(static_cast<int64_t>(at) + record.I32(at + offsetof(FeatureInfo, name_offset), "name"), "name") !=
        name) {
      continue;
    }
    const int64_t list = static_cast<int64_t>(at) + record.I32(at + offsetof(FeatureInfo, values_offset), "values");
    return {image.RecordOffset(0) + kQxmMagicSize + at, static_cast<uint32_t>(zone_end - list)};
  }
  ADD_FAILURE() << "no feature " << name;
  return {};
}

TEST(DisasCompiledModel, ShiftListsOfChannelsOutsideTheBlockAreTheFeaturesOwn) {
  ScopedTempDir dir;
  for (const CompiledCase& c : kCases) {
    const std::string label = std::string(c.march) + " " + std::to_string(c.in_c) + " to " + std::to_string(c.out_c);
    const std::string qxm = dir.File(std::string(c.march) + "_" + std::to_string(c.in_c) + ".qxm");
    const std::vector<uint8_t> file = Compile(c, dir, qxm);
    ASSERT_FALSE(file.empty()) << label;
    const std::string listing = ListText(file, c.march_code, qxm);
    // Both features pad C to the block, so the listing shows the aligned dims beside the valid ones.
    EXPECT_NE(
        listing.find("name=\"data\", definer= OUTPUT_BY_UNKNOWN, dim=n=1,h=6,w=6,c=" + std::to_string(c.in_c) + " (n="),
        std::string::npos)
        << label << "\n"
        << listing;
    EXPECT_EQ(ShiftPart(listing, "data"), "shift=(4, ...)") << label << "\n" << listing;
    EXPECT_EQ(ShiftPart(listing, "conv_out"), c.out_shifts) << label << "\n" << listing;
    const std::string json = ListText(file, c.march_code, qxm, true);
    EXPECT_NE(
        json.find("\"shift values\" : [" + std::string(c.out_shifts).substr(7, std::strlen(c.out_shifts) - 8) + "]"),
        std::string::npos)
        << label << "\n"
        << json;

    // A damaged copy: the output claims one value more than the zone of quantisation values holds
    // from the start of its list.
    std::vector<uint8_t> damaged = file;
    const Held held = HeldFrom(damaged, "conv_out");
    const std::uint32_t valid_c = held.values + 1;
    std::memcpy(damaged.data() + held.entry + offsetof(FeatureInfo, valid_dims) + 12, &valid_c, 4);
    const std::string count = std::to_string(valid_c);
    EXPECT_EQ(ListText(damaged, c.march_code, qxm),
              "error: ERROR: Corrupted QXM? feature \"conv_out\" of model 0 in " + qxm + " has " + count +
                  " quantisation values, but the file holds " + std::to_string(held.values) + " from where they start")
        << label;
  }
}
}  // namespace
}  // namespace qxdk
