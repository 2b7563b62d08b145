// Tests of the runners' camera path on the host's emulated camera: the march check of the set-up,
// gray or NV12 chosen by the file's size, the layer of a down-scale factor with its dump file, the
// refused factor, and the stride comparison of a pyramid input.
#include "tools/runner/camera_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/image_prepare.h"

// The device build's tests have no camera library behind the runner, only doubles that fail.
#ifdef QXDK_TEST_HOST_BUILD
namespace qxdk {
namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

class CameraInputTest : public testing::Test {
 protected:
  // Loads a model "net" of `march` whose only input comes from `source` (1 resizer, 2 pyramid).
  qxrt_model_handle_t Load(uint32_t march, uint32_t source) {
    testing_qxm::FixtureFile file;
    file.march = march;
    testing_qxm::FixtureModel model = testing_qxm::SimpleModel("net");
    model.march = march;
    model.features[0].input_source = source;
    file.models = {model};
    bytes_ = testing_qxm::BuildFixture(file);
    EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm_, bytes_.data(), bytes_.size()), 0);
    qxrt_model_handle_t handle = 0;
    EXPECT_EQ(qxrtGetModelHandle(&handle, qxm_, "net"), 0);
    return handle;
  }

  qxrt_feature_handle_t Input(qxrt_model_handle_t model) {
    const qxrt_feature_handle_t* inputs = nullptr;
    EXPECT_EQ(qxrtGetInputFeatureHandles(&inputs, model), 0);
    return inputs[0];
  }

  // A camera configuration for a kWidth x kHeight source.
  std::string CameraConfig() {
    const std::string path = dir_.File("camera.json");
    std::ofstream(path) << R"({"ipu": {"pymid_ctrl_config": {"src_h": )" << kHeight << R"(, "src_w": )" << kWidth
                        << R"(, "ds_layer_en": 23, "us_layer_en": 0, "ds_uv_bypass": 0, "us_uv_bypass": 0}, )"
                        << R"("pymid_ds_config": {}, "pymid_us_config": {}}})";
    return path;
  }

  std::string Image(size_t size) {
    const std::string path = dir_.File("image.yuv");
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // prepareCameraImageInput of `feature` in a child, after the camera set-up of `model`.
  ChildResult Prepare(qxrt_model_handle_t model, qxrt_feature_handle_t feature, const std::string& image,
                      int32_t factor, uint32_t stride) {
    const std::string config = CameraConfig();
    return RunInChild([&] {
      setUpCamera(config.c_str(), model);
      imageInputRequest request;
      request.feature = feature;
      request.path = image;
      request.outputDir = dir_.path();
      request.camera = true;
      request.pyramidDsFactor = factor;
      std::vector<uint8_t> result(kCamioPyramidResultSize, 0);
      const imageInputResult image_result = prepareCameraImageInput(request, stride, result.data());
      std::printf("layer %ux%u stride %u, device addresses %s\n", image_result.height, image_result.width,
                  image_result.stride, image_result.yAddress != 0 && image_result.uvAddress != 0 ? "set" : "unset");
    });
  }

  ScopedTempDir dir_;
  std::vector<uint8_t> bytes_;
  qxrt_qxm_handle_t qxm_ = 0;
};

TEST_F(CameraInputTest, TheFileSizeChoosesGrayOrNv12) {
  const qxrt_model_handle_t model = Load(QXRT_MARCH_Q7, 1);
  const uint32_t gray = kWidth * kHeight;
  const uint32_t nv12 = gray + kWidth * kHeight / 2;
  struct Case {
    uint32_t size;
    int exit_code;
    const char* expected;
  };
  const Case cases[] = {
      {gray, 0, "uv_data: null\n"},
      {nv12, 0, "uv_data: 40, 41, 42 ...\n"},
      {nv12 - 1, 2,
       "ERROR: Expect the file size of the image without stride to be 2048 for gray image, or 3072 for NV12 image, "
       "but 3071\n"},
  };
  for (const Case& c : cases) {
    const ChildResult child = Prepare(model, Input(model), Image(c.size), 1, kWidth);
    EXPECT_EQ(child.exit_code, c.exit_code) << c.size << "\n" << child.output;
    EXPECT_NE(child.output.find(c.expected), std::string::npos) << c.size << "\n" << child.output;
  }
}

TEST_F(CameraInputTest, AFactorChoosesItsLayerWhichIsDumpedUnderItsIndexAndSize) {
  const qxrt_model_handle_t model = Load(QXRT_MARCH_Q7, 1);
  const ChildResult child = Prepare(model, Input(model), Image(kWidth * kHeight * 3 / 2), 4, kWidth);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("Initializing camio ...\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("Initialize camio done ...\ncamio pyramid processing...\ny_data: 0, 1, 2 ...\n"),
            std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("camio pyramid process done.\npyramid ds layer[8] y data:"), std::string::npos)
      << child.output;
  // A resizer input takes the layer's stride, whatever the model's stride.
  EXPECT_NE(child.output.find("layer 8x16 stride 16, device addresses set\n"), std::string::npos) << child.output;
  std::ifstream dump(dir_.File("pyramid_output_layer8_H8_W16.yuv"), std::ios::binary | std::ios::ate);
  ASSERT_TRUE(dump.good());
  EXPECT_EQ(dump.tellg(), 8 * 16 * 3 / 2);
}

TEST_F(CameraInputTest, ARefusedFactorAPyramidStrideOtherThanTheModelsOrNoFileEndsTheRun) {
  struct Case {
    uint32_t source;
    int32_t factor;
    uint32_t stride;
    bool file;  // false: no file name, as with --random-input
    int exit_code;
    const char* expected;
  };
  const Case cases[] = {
      {1, 3, kWidth, true, 255, "3\nOnly support pyramid down scale factor 1,2,4,8,16,32 in this tool.\n"},
      {2, 2, 48, true, 31, "pyramid stride returned from CAMIO interface (32) is not same as stride in qxm (48)\n"},
      {1, 1, kWidth, false, 2, "ERROR: Fail to open file (for reading):  "},
  };
  for (const Case& c : cases) {
    const qxrt_model_handle_t model = Load(QXRT_MARCH_Q7, c.source);
    const std::string image = c.file ? Image(kWidth * kHeight) : "";
    const ChildResult child = Prepare(model, Input(model), image, c.factor, c.stride);
    qxrtOffloadQXM(qxm_);
    qxm_ = 0;
    EXPECT_EQ(child.exit_code, c.exit_code) << child.output;
    EXPECT_NE(child.output.find(c.expected), std::string::npos) << child.output;
  }
}

TEST_F(CameraInputTest, OnlyAModelOfTheFirstChipMayUseTheCamera) {
  for (const uint32_t march : {QXRT_MARCH_Q7A, QXRT_MARCH_V31}) {
    const std::string config = CameraConfig();
    // The child loads the model, switching the process to its march first (a process keeps to the
    // march of its first packed model).
    const ChildResult child = RunInChild([&] {
      qxrtInternalSetMarchMayCheck(march, 0);
      setUpCamera(config.c_str(), Load(march, 2));
    });
    EXPECT_EQ(child.exit_code, 1) << child.output;
    EXPECT_EQ(child.output,
              "using camio in model verifier is only supported on velna march, please dump data from camio to feed in "
              "model verifier.\n");
  }
}

}  // namespace
}  // namespace qxdk
#endif
