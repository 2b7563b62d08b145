// The emulated video input: the configuration file, the source buffer, the base layers of the
// pyramid and where their chroma lies, the reports and releases, and the ignored functions.
#include "sim/camera_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

std::string ControlConfig(const std::string& members) {
  return R"({"ipu": {"pymid_ctrl_config": {)" + members + R"(}, "pymid_ds_config": {}, "pymid_us_config": {}}})";
}

std::string SizeConfig(int width, int height) {
  return ControlConfig("\"src_h\": " + std::to_string(height) + ", \"src_w\": " + std::to_string(width) +
                       R"(, "ds_layer_en": 23, "us_layer_en": 0, "ds_uv_bypass": 0, "us_uv_bypass": 0)");
}

class CameraInputTest : public ::testing::Test {
 protected:
  int Init(const std::string& text) {
    WriteTestFile(dir_.File("camera.json"), text);
    return qx_camio_init(dir_.File("camera.json").c_str());
  }
  void InitSize(int width, int height) { ASSERT_EQ(Init(SizeConfig(width, height)), 0); }
  // Bytes of the block the emulated memory holds at `address`.
  static uint64_t BlockSize(uint64_t address) {
    return ProcessTnxMemory().GetBlockByTnxAddr(address, true).alloc_after;
  }

  ScopedTempDir dir_;
};

TEST_F(CameraInputTest, ConfigurationFileFailures) {
  InitSize(64, 32);
  struct Case {
    const char* name;
    std::string text;
    int32_t src_h = 32;  // what src_h holds after the failure
  };
  const std::string all_but_src_h = R"("src_w": 8, "ds_layer_en": 1, "us_layer_en": 1, "ds_uv_bypass": 1, )"
                                    R"("us_uv_bypass": 1)";
  const Case kCases[] = {
      {"not JSON", "{\"ipu\": "},
      {"no ipu", R"({"camera": {}})"},
      {"ipu not an object", R"({"ipu": [1]})"},
      {"no up-scale section",
       R"({"ipu": {"pymid_ctrl_config": {"src_h": 8, "src_w": 8, "ds_layer_en": 1, "us_layer_en": 1, )"
       R"("ds_uv_bypass": 1, "us_uv_bypass": 1}, "pymid_ds_config": {}}})"},
      {"no down-scale section", R"({"ipu": {"pymid_ctrl_config": {}, "pymid_us_config": {}}})"},
      {"a section that is no object",
       R"({"ipu": {"pymid_ctrl_config": {}, "pymid_ds_config": 0, "pymid_us_config": {}}})"},
      {"src_h missing", ControlConfig(all_but_src_h)},
      {"a string value", ControlConfig(R"("src_h": "8", )" + all_but_src_h)},
      {"null", ControlConfig(R"("src_h": null, )" + all_but_src_h)},
      {"past signed 32 bits", ControlConfig(R"("src_h": 2147483648, )" + all_but_src_h)},
      {"fraction past signed 32 bits", ControlConfig(R"("src_h": -2147483649.5, )" + all_but_src_h)},
      {"NV12 size past signed 32 bits", SizeConfig(65536, 21846), 21846},
      {"negative width", SizeConfig(-2, 8), 8},
      {"NV12 size past signed 32 bits with the stored width", SizeConfig(64, 22369622)},
      {"negative height", SizeConfig(8, -2)},
  };
  for (const Case& c : kCases) {
    InitSize(64, 32);
    EXPECT_EQ(Init(c.text), -1) << c.name;
    EXPECT_EQ(CurrentCameraConfiguration().src_w, 64) << c.name;
    EXPECT_EQ(CurrentCameraConfiguration().src_h, c.src_h) << c.name;
  }
  EXPECT_EQ(qx_camio_init(dir_.File("absent.json").c_str()), -1);
  // The largest size whose NV12 buffer fits: 65536 x 21845 x 3 / 2 = 2147450880.
  EXPECT_EQ(Init(SizeConfig(65536, 21845)), 0);
  EXPECT_EQ(Init(SizeConfig(64, 32)), 0);
  // Keys read before the failing one keep their new values.
  EXPECT_EQ(Init(ControlConfig(R"("src_h": 16, "src_w": 24, "ds_layer_en": true, "us_layer_en": [])")), -1);
  const CameraConfiguration kept = CurrentCameraConfiguration();
  EXPECT_EQ(kept.src_h, 16);
  EXPECT_EQ(kept.src_w, 24);
  EXPECT_EQ(kept.ds_layer_en, 1);
  EXPECT_EQ(kept.us_layer_en, 0);
}

TEST_F(CameraInputTest, NumbersTruncateAndBooleansReadAsZeroOrOne) {
  ASSERT_EQ(Init(ControlConfig(R"("src_h": 33.99, "src_w": true, "ds_layer_en": -2.7, "us_layer_en": false, )"
                               R"("ds_uv_bypass": 7.5e0, "us_uv_bypass": -0.9)")),
            0);
  const CameraConfiguration c = CurrentCameraConfiguration();
  EXPECT_EQ(c.src_h, 33);
  EXPECT_EQ(c.src_w, 1);
  EXPECT_EQ(c.ds_layer_en, -2);
  EXPECT_EQ(c.us_layer_en, 0);
  EXPECT_EQ(c.ds_uv_bypass, 7);
  EXPECT_EQ(c.us_uv_bypass, 0);
}

TEST_F(CameraInputTest, SourceBufferAndReportedLayersOf1080p) {
  InitSize(1920, 1080);
  CamioSourceInfo source;
  std::memset(&source, 0x5a, sizeof(source));
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source), 0);
  EXPECT_EQ(source.width, 1920);
  EXPECT_EQ(source.height, 1080);
  EXPECT_EQ(source.stride, 1920);
  ASSERT_NE(source.y_device_address, 0u);
  EXPECT_EQ(BlockSize(source.y_device_address), 3110400u);
  EXPECT_EQ(source.uv_device_address, source.y_device_address + 2073600);
  EXPECT_EQ(source.y_cpu_address, source.y_device_address);
  EXPECT_EQ(source.uv_cpu_address, source.uv_device_address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&source);
  for (size_t i : {0, 23, 30, 31, 64, 103}) EXPECT_EQ(bytes[i], 0) << i;

  CamioPyramidResult result;
  std::memset(&result, 0x5a, sizeof(result));
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result), 0);
  EXPECT_EQ(result.down_scale_count, 24);
  EXPECT_EQ(result.source.width, 1920);
  EXPECT_EQ(result.source.height, 1080);
  EXPECT_EQ(result.source.stride, 0);
  EXPECT_EQ(result.source.y_cpu_address, source.y_device_address);
  EXPECT_EQ(result.source.uv_device_address, source.uv_device_address);
  const uint16_t kWidths[6] = {1920, 960, 480, 240, 120, 60};
  const uint16_t kHeights[6] = {1080, 540, 270, 134, 66, 32};
  const auto* raw = reinterpret_cast<const uint8_t*>(&result);
  for (int k = 0; k < 6; ++k) {
    for (size_t offset : {size_t{72} + 160 * k, size_t{1272} + 40 * k}) {
      CamioPyramidLayer layer;
      std::memcpy(&layer, raw + offset, sizeof(layer));
      EXPECT_EQ(layer.width, kWidths[k]) << offset;
      EXPECT_EQ(layer.height, kHeights[k]) << offset;
      EXPECT_EQ(layer.stride, kWidths[k]) << offset;
    }
  }
  // Everything else is zero: the other down-scale entries, the up-scale entries, the tail.
  CamioPyramidLayer zero{};
  for (int i = 0; i < 24; ++i) {
    if (i % 4 != 0) {
      EXPECT_EQ(std::memcmp(&result.down_scale[i], &zero, sizeof(zero)), 0) << i;
    }
  }
  for (const CamioPyramidLayer& up : result.up_scale) EXPECT_EQ(std::memcmp(&up, &zero, sizeof(zero)), 0);
  for (size_t i : {0, 19, 24, 31, 1512, 1519}) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(qx_camio_src_free(&source), 0);
}

TEST_F(CameraInputTest, UnknownInfoTypeWarnsOnceAndLeavesTheRecord) {
  std::vector<uint8_t> record(1520, 0x77);
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qx_camio_get_info(3, record.data()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              round == 0 ? "WARNING: qx_camio_get_info with info type 3 is not implemented in pseudo camio.\n" : "");
  }
  EXPECT_EQ(record, std::vector<uint8_t>(1520, 0x77));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qx_camio_get_info(-1, record.data()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: qx_camio_get_info with info type -1 is not implemented in pseudo camio.\n");
}

// Fills the source with random NV12 bytes; the Y plane and the UV plane as written.
void FillSource(const CamioSourceInfo& source, int width, int height, uint32_t seed, std::vector<uint8_t>& y,
                std::vector<uint8_t>& uv) {
  std::mt19937 random(seed);
  y.resize(static_cast<size_t>(width) * height);
  uv.resize(y.size() / 2);
  for (uint8_t& b : y) b = static_cast<uint8_t>(random());
  for (uint8_t& b : uv) b = static_cast<uint8_t>(random());
  std::memcpy(reinterpret_cast<uint8_t*>(source.y_cpu_address), y.data(), y.size());
  std::memcpy(reinterpret_cast<uint8_t*>(source.uv_cpu_address), uv.data(), uv.size());
}

TEST_F(CameraInputTest, ProcessedLayersHoldLumaThenChromaAtFourTimesTheChromaPairs) {
  const uint64_t usage = tnx_get_cur_memory_usage();
  InitSize(128, 64);
  CamioSourceInfo source;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source), 0);
  std::vector<uint8_t> y;
  std::vector<uint8_t> uv;
  FillSource(source, 128, 64, 3, y, uv);
  ASSERT_EQ(qx_camio_pym_process(&source), 0);
  EXPECT_EQ(qx_camio_src_free(&source), 0);
  EXPECT_EQ(source.y_cpu_address, 0u);
  EXPECT_EQ(source.uv_cpu_address, 0u);
  EXPECT_NE(source.y_device_address, 0u);
  EXPECT_NE(source.uv_device_address, 0u);

  CamioPyramidResult result;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result), 0);
  // The current source is still reported after its release.
  EXPECT_EQ(result.source.y_device_address, source.y_device_address);
  for (int k = 0; k < 6; ++k) {
    const CamioPyramidLayer& layer = result.down_scale[4 * k];
    const uint64_t pixels = uint64_t{128u >> k} * (64u >> k);
    ASSERT_NE(layer.y_device_address, 0u) << k;
    EXPECT_EQ(layer.y_cpu_address, layer.y_device_address) << k;
    EXPECT_EQ(BlockSize(layer.y_device_address), pixels * 3 / 2) << k;
    EXPECT_EQ(layer.uv_device_address, layer.y_device_address + pixels) << k;
    EXPECT_EQ(layer.uv_cpu_address, layer.uv_device_address) << k;
    EXPECT_EQ(std::memcmp(&result.base_copy[k], &layer, sizeof(layer)), 0) << k;
  }
  // Layer 0 is the source itself, its chroma interleaved again as it came.
  const auto* layer0 = reinterpret_cast<const uint8_t*>(result.down_scale[0].y_cpu_address);
  EXPECT_TRUE(std::equal(y.begin(), y.end(), layer0));
  EXPECT_TRUE(std::equal(uv.begin(), uv.end(), layer0 + y.size()));
  ASSERT_EQ(qx_camio_free(&result), 0);
  for (const CamioPyramidLayer& layer : result.down_scale) EXPECT_EQ(layer.y_cpu_address, 0u);
  EXPECT_NE(result.down_scale[0].y_device_address, 0u);
  EXPECT_NE(result.base_copy[0].y_cpu_address, 0u);
  // The source, the six layers and the chroma layers of the processing are all released.
  EXPECT_EQ(tnx_get_cur_memory_usage(), usage);
}

TEST_F(CameraInputTest, FlatImageKeepsItsValuesInEveryLayerAndOddSizesReportEven) {
  InitSize(200, 134);
  CamioSourceInfo source;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source), 0);
  std::memset(reinterpret_cast<uint8_t*>(source.y_cpu_address), 77, 200 * 134);
  auto* uv = reinterpret_cast<uint8_t*>(source.uv_cpu_address);
  for (int i = 0; i < 100 * 67; ++i) {
    uv[2 * i] = 10;
    uv[2 * i + 1] = 200;
  }
  ASSERT_EQ(qx_camio_pym_process(&source), 0);
  CamioPyramidResult result;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result), 0);
  const uint16_t kHeights[6] = {134, 66, 32, 16, 8, 4};
  for (int k = 0; k < 6; ++k) {
    const CamioPyramidLayer& layer = result.down_scale[4 * k];
    EXPECT_EQ(layer.height, kHeights[k]) << k;
    EXPECT_EQ(layer.width, (200 >> k) & ~1) << k;
    const auto* y = reinterpret_cast<const uint8_t*>(layer.y_cpu_address);
    const uint64_t n = uint64_t{200u >> (k + 1)} * (134u >> (k + 1));
    EXPECT_EQ(layer.uv_cpu_address, layer.y_cpu_address + 4 * n) << k;
    for (uint64_t i = 0; i < 4 * n; ++i) ASSERT_EQ(y[i], 77) << k << " " << i;
    const auto* chroma = reinterpret_cast<const uint8_t*>(layer.uv_cpu_address);
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(chroma[2 * i], 10) << k << " " << i;
      ASSERT_EQ(chroma[2 * i + 1], 200) << k << " " << i;
    }
  }
  // The layer buffers have the model's sizes: 67 rows of 100 at layer 4.
  EXPECT_EQ(BlockSize(result.down_scale[4].y_device_address), 100u * 67 * 3 / 2);
  EXPECT_EQ(qx_camio_free(&result), 0);
  EXPECT_EQ(qx_camio_src_free(&source), 0);
}

TEST_F(CameraInputTest, ReleasesAndNullRecords) {
  const uint64_t usage = tnx_get_cur_memory_usage();
  CamioPyramidResult zero{};
  CamioPyramidResult result{};
  EXPECT_EQ(qx_camio_free(&result), 0);
  EXPECT_EQ(std::memcmp(&result, &zero, sizeof(result)), 0);
  EXPECT_EQ(tnx_get_cur_memory_usage(), usage);
  EXPECT_EQ(qx_camio_free(nullptr), -1);
  EXPECT_EQ(qx_camio_src_free(nullptr), -1);
  EXPECT_EQ(qx_camio_pym_process(nullptr), -1);
  EXPECT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, nullptr), -1);
  EXPECT_EQ(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, nullptr), -1);
  EXPECT_EQ(qx_camio_init(nullptr), -1);
}

TEST_F(CameraInputTest, FailedSourceAllocationLeavesTheRecordZeroed) {
  InitSize(0, 16);
  CamioSourceInfo source;
  std::memset(&source, 0x5a, sizeof(source));
  EXPECT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source), -1);
  CamioSourceInfo zero{};
  EXPECT_EQ(std::memcmp(&source, &zero, sizeof(source)), 0);
}

TEST_F(CameraInputTest, WithoutALumaPlaneNoChromaIsWritten) {
  InitSize(64, 32);
  CamioSourceInfo source;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_SOURCE, &source), 0);
  const uint64_t y_address = source.y_cpu_address;
  source.y_cpu_address = 0;
  source.uv_cpu_address = 0;
  ASSERT_EQ(qx_camio_pym_process(&source), 0);
  CamioPyramidResult result;
  ASSERT_EQ(qx_camio_get_info(QX_CAMIO_INFO_PYRAMID_RESULT, &result), 0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(result.down_scale[4 * k].y_device_address, 0u) << k;
  source.y_cpu_address = y_address;
  EXPECT_EQ(qx_camio_src_free(&source), 0);
}

TEST(CameraInputDeathTest, SecondSourceReleaseEndsTheProcess) {
  const auto body = [] {
    CamioSourceInfo source{};
    source.y_device_address = source.y_cpu_address = qx_tnx_mem_alloc(64, 0x10000);
    qx_camio_src_free(&source);
    qx_camio_src_free(&source);
  };
  EXPECT_DEATH(body(), "is not a valid tnx_addr_t");
}

TEST(CameraInputIgnoredTest, IgnoredFunctionsWarnOnceAndReturnZero) {
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  const Case kCases[] = {
      {"qx_camio_start", qx_camio_start},
      {"qx_camio_stop", qx_camio_stop},
      {"qx_camio_deinit", qx_camio_deinit},
      {"qx_camio_mmap", qx_camio_mmap},
      {"qx_camio_munmap",
       [] {
         qx_camio_munmap();
         return 0;
       }},
      {"qx_camio_set_info", qx_camio_set_info},
      {"qx_camio_test_info", qx_camio_test_info},
      {"qx_camio_free_info", qx_camio_free_info},
      {"qx_camio_meminfo", qx_camio_meminfo},
      {"qx_camio_get_info_conditional", qx_camio_get_info_conditional},
      {"qx_camio_mult_pym_process", qx_camio_mult_pym_process},
      {"qx_camio_mult_src_free", qx_camio_mult_src_free},
      {"qx_camio_mult_free", qx_camio_mult_free},
      {"qx_camio_sif_mot_det_config", qx_camio_sif_mot_det_config},
      {"qx_camio_sif_mot_det_enable", qx_camio_sif_mot_det_enable},
      {"qx_vin_set_bypass", qx_vin_set_bypass},
      {"enter_freeze_state", enter_freeze_state},
  };
  for (const Case& c : kCases) {
    const std::string ending = std::strcmp(c.name, "qx_camio_mult_free") == 0 ? "\n\n" : "\n";
    for (int round = 0; round < 2; ++round) {
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(c.call(), 0) << c.name;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                round == 0 ? "WARNING: " + std::string(c.name) + " is ignored in pseudo camio." + ending : "")
          << c.name;
    }
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qx_cam_init() + qx_cam_start() + qx_cam_stop() + qx_cam_deinit(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qxdk
