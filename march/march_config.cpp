// The shared construction of march configurations, the runtime-facts check and the factory.
#include "march/march_config.h"

#include <cstdlib>
#include <string>

#include "common/report.h"
#include "march/q7q7a_config.h"
#include "march/runtime_march_facts.h"
#include "march/v31_config.h"

namespace qxdk {

namespace {

// The "V3S" SRAM size is chosen once per process by the environment; height and slice count
// are decided separately ("2M" changes only the height, "6M" only the count).
struct V3sSramGeometry {
  // With no setting the geometry is 1024 rows in each of 512 slices of 8-byte words: 1024 x 512 x
  // 8 = 4194304 bytes.
  uint32_t slice_height = 1024;
  uint32_t slice_num = 512;
};

// The static local is filled on the first call, so a change of the environment after that is not
// seen here. A value other than "2M" or "6M" silently keeps the defaults; refusing a bad value is
// left to MakeMarchConfig.
const V3sSramGeometry& GetV3sSramGeometry() {
  static const V3sSramGeometry geometry = [] {
    V3sSramGeometry g;
    const char* cfg = std::getenv("QXDK_V313_SRAM_CFG");
    // "2M" gives 512 x 512 x 8 = 2097152 bytes, and "6M" below gives 1024 x 768 x 8 = 6291456.
    if (cfg != nullptr && std::string(cfg) == "2M") g.slice_height = 512;
    if (cfg != nullptr && std::string(cfg) == "6M") g.slice_num = 768;
    return g;
  }();
  return geometry;
}

}  // namespace

// The braces fill the facts by position, so their order must follow the members of
// RuntimeMarchFacts. An unknown code returns the facts as default-constructed.
RuntimeMarchFacts GetRuntimeMarchFacts(uint32_t march_code) {
  RuntimeMarchFacts f;
  switch (march_code) {
    case kMarchQ7:
    case kMarchQ7A:
      // The first four numbers multiply to the SRAM size: 4 x 1024 x 160 x 1 = 655360 bytes for
      // Q7, and twice the rows give 1310720 for Q7A. GetRuntimeSramBytes must agree.
      f = {4, march_code == kMarchQ7A ? 2048u : 1024u,   160, 1, 32, 32,
           6, march_code == kMarchQ7A ? 32768u : 16384u, true};
      break;
    case kMarchV31:
      f = {8, 1024, 768, 1, 32, 2, 12, 0, false};
      break;
    case kMarchV3E:
      f = {8, 1024, 256, 1, 32, 2, 12, 0, false};
      break;
    case kMarchV3S: {
      const V3sSramGeometry& g = GetV3sSramGeometry();
      f = {8, g.slice_height, g.slice_num, 1, 32, 2, 12, 0, false};
      break;
    }
    default:
      break;
  }
  return f;
}

// The fixed marches answer with constants instead of a product of the facts above, which gives
// CheckRuntimeGeometry a second figure to compare with. An unknown code gives 0.
uint32_t GetRuntimeSramBytes(uint32_t march_code) {
  switch (march_code) {
    case kMarchQ7:
      return 655360;
    case kMarchQ7A:
      return 1310720;
    case kMarchV31:
      return 6291456;
    case kMarchV3E:
      return 2097152;
    case kMarchV3S: {
      const V3sSramGeometry& g = GetV3sSramGeometry();
      // The 8 is the slice word that GetRuntimeMarchFacts gives this march; the two must change
      // together.
      return g.slice_height * g.slice_num * 8;
    }
    default:
      return 0;
  }
}

MarchConfigBase::~MarchConfigBase() = default;

uint32_t MarchConfigBase::GetBlockSizeInWords(uint32_t /*layout*/, uint32_t /*element_bit_size*/) const {
  // Each march class answers from its own block table.
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetBlockSizeInWords");
}

// Both march codes start equal; MakeMarchConfig parts them later for V3S. The resizer limits,
// storage regions and DPP sizes are not set here, though CheckRuntimeGeometry reads the first two.
MarchConfig::MarchConfig(uint32_t march_code, uint32_t slice_num_arg, uint32_t slice_height_arg,
                         uint32_t slice_word_arg, uint32_t pe_num_arg, uint32_t macs_per_cycle_arg,
                         uint32_t frequency_mhz_arg, uint32_t register_num_arg, bool is_second_generation_arg) {
  march = march_code;
  requested_march = march_code;
  slice_num = slice_num_arg;
  slice_height = slice_height_arg;
  slice_word = slice_word_arg;
  pe_num = pe_num_arg;
  macs_per_cycle = macs_per_cycle_arg;
  frequency_mhz = frequency_mhz_arg;
  register_num = register_num_arg;
  is_second_generation = is_second_generation_arg;
  // SRAM positions give the row index two bytes; every march has such a slice height.
  QXDK_CHECK(slice_height >= 257 && slice_height <= 65536);
}

MarchConfig::~MarchConfig() = default;

// V3S is listed beside V31 so that the answer is the same before and after MakeMarchConfig renames
// it.
bool MarchConfig::IsV31Family() const { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

// The facts are looked up by `march`, so this must run while that field still holds the chip's own
// code. A V3S already renamed to V31 would be compared with 768 slices and fail with its default
// 512.
void MarchConfig::CheckRuntimeGeometry() const {
  const RuntimeMarchFacts rt = GetRuntimeMarchFacts(march);
  QXDK_CHECK(slice_word == rt.slice_word, "slice word disagree with slice word in qxrt");
  QXDK_CHECK(slice_height == rt.slice_height, "slice height disagree with slice height in qxrt");
  QXDK_CHECK(slice_num == rt.slice_num, "slice num disagree with slice num in qxrt");
  QXDK_CHECK(pe_num == rt.pe_num, "pe num disagree with pe num in qxrt");
  const uint32_t total = pe_num * slice_word * slice_height * slice_num;
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "total sram size disagree with total sram size in qxrt");
  QXDK_CHECK(resizer_config.resizer_min_width == rt.resizer_min_width,
             "resizer min with disagree with qxrt resizer min width");
  QXDK_CHECK(resizer_config.resizer_min_height == rt.resizer_min_height,
             "resizer min height disagree with qxrt resizer min height");
  QXDK_CHECK(register_num == rt.register_num, "register number disagree with qxrt regioster number");
  if (march == kMarchQ7 || march == kMarchQ7A) {
    QXDK_CHECK(special_storage_regions.size() == 1, "num special storage region disagrees with qxrt");
    const auto& region = special_storage_regions.front();
    QXDK_CHECK(region.first * region.second == rt.special_storage_bytes);
  } else {
    QXDK_CHECK(special_storage_regions.empty(), "num special storage region disagrees with qxrt");
  }
  QXDK_CHECK(is_big_endian == (march == kMarchQ7 || march == kMarchQ7A), "is_big_endian disagree with qxrt");
  QXDK_CHECK(total == GetRuntimeSramBytes(march), "sram total size disagree with qxrt");
  // Zero has to be excluded by name, since it would pass the remainder test.
  QXDK_CHECK(
      ddr_prefered_alignment != 0 && ddr_prefered_alignment != 0xFFFFFFFFu && ddr_prefered_alignment % bus_width == 0,
      "Invalid ddr_prefered_alignment");
  QXDK_CHECK(delay_slot == 0, "delay slot disagree with qxrt");
}

// The order is construct, check against the runtime, then rename V3S; later steps rely on the
// earlier ones having passed.
std::unique_ptr<MarchConfig> MakeMarchConfig(uint32_t march_code) {
  std::unique_ptr<MarchConfig> config;
  switch (march_code) {
    case kMarchQ7:
      config = std::make_unique<Q7Q7AConfig>(false);
      break;
    case kMarchQ7A:
      config = std::make_unique<Q7Q7AConfig>(true);
      break;
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      config = std::make_unique<V31Config>(march_code);
      break;
    default:
      ReportErrorAndExit("this compiler does not support march ", MarchDisplayName(march_code));
  }
  config->CheckRuntimeGeometry();
  // The other marches are returned just as their constructors built them.
  if (march_code != kMarchV3S) return config;

  // "V3S" compiles as "V31" with its own SRAM size; the chip code stays in requested_march.
  config->march = kMarchV31;
  config->slice_num = 512;
  config->slice_height = 1024;
  QXDK_CHECK(config->requested_march == kMarchV3S);
  const char* cfg = std::getenv("QXDK_V313_SRAM_CFG");
  // Without the variable the default geometry stands and dpp_size_a keeps the value it had after
  // construction.
  if (cfg == nullptr) return config;
  const std::string size(cfg);
  if (size == "2M") {
    QXDK_INFO("config compile for 2M sram");
    config->slice_num = 512;
    config->slice_height = 512;
  } else if (size == "4M") {
    QXDK_INFO("config compile for 4M sram");
    config->slice_num = 512;
    config->slice_height = 1024;
  } else if (size == "6M") {
    QXDK_INFO("config compile for 6M sram");
    config->slice_num = 768;
    config->slice_height = 1024;
  } else {
    // An unsupported size such as "8M" gets this far because GetV3sSramGeometry treats it as the
    // default, so the runtime check above does not catch it.
    ReportErrorAndExit("QXDK_V313_SRAM_CFG support 2M,4M,6M only");
  }
  // This size follows the slice count, so it is computed after the count is settled: 512 x 8 x 8 =
  // 32768 for "2M" and "4M", 768 x 8 x 8 = 49152 for "6M".
  config->dpp_config.dpp_size_a = config->slice_num * 8 * config->slice_word;
  return config;
}

}  // namespace qxdk
