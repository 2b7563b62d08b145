// Feature data of run instances: the six data works on outputs and DDR inputs, the checks of a
// requested work, encoded outputs copied by their pair counts, the pyramid rebuild with its zero
// rows and columns, and the resizer input's march rule.
#include "runtime/layout/feature_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/crc32.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/global_config.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

#ifdef QXDK_TEST_WITH_ZLIB
#include <zlib.h>
#endif

namespace qxdk {
namespace {

using testing_qxm::BuildFixture;
using testing_qxm::FixtureFeature;
using testing_qxm::FixtureFile;
using testing_qxm::FixtureModel;
using testing_qxm::SimpleModel;

// Fixture for data requests on a started run instance. The helpers build on one another: Load
// gives the model handle, Start binds inputs to an instance of that model, and the feature handles
// from Output or Input then go to Get together with the instance id.
class FeatureDataTest : public LoadedModelTest {
 protected:
  uint64_t Load(const FixtureModel& m) { return LoadModel(m); }

  // Run instance `id` of `model` with one DDR record per input sample (all on `input`) and a
  // combined output region.
  QxrtRunInstance* Start(uint32_t id, uint64_t model, uint64_t input) {
    // The instance must exist under its id before inputs can be assigned to that id. A failed
    // assignment is reported with its error text, but the instance is still returned and the test
    // goes on.
    QxrtRunInstance* ri = InitRunInstance(id, model);
    std::string errors;
    EXPECT_EQ(AssignInputs(id, RecordsOnBlock(model, input), &errors), qxrtSuccess) << errors;
    return ri;
  }

  // Looks up the handle of output i in the model's own handle array. Neither the status nor the
  // index is checked, so the model must be loaded and have more than i outputs.
  static uint64_t Output(uint64_t model, uint32_t i) {
    const uint64_t* outputs = nullptr;
    qxrtGetOutputFeatureHandles(&outputs, model);
    return outputs[i];
  }
  // The counterpart of Output for inputs, with the same preconditions on the model and the index.
  static uint64_t Input(uint64_t model, uint32_t i) {
    const uint64_t* inputs = nullptr;
    qxrtGetInputFeatureHandles(&inputs, model);
    return inputs[i];
  }

  // The status and the error stream of one data request; the buffer lands in `*out`.
  int32_t Get(void** out, uint32_t id, uint64_t feature, int32_t work, std::string* errors = nullptr) {
    ::testing::internal::CaptureStderr();
    // googletest allows one stderr capture at a time, so Get must not be called while a test holds
    // a capture of its own. Tests that call the runtime directly open and close theirs around
    // those calls.
    const int32_t status = qxrtRiGetFeatureData(out, static_cast<int32_t>(id), feature, work);
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = text;
    return status;
  }
};

// Copies the elements out by memcpy, so the result outlives the buffer, which callers often free
// straight afterwards, and the buffer needs no particular alignment for T. The buffer must hold at
// least count elements.
template <typename T>
std::vector<T> Values(const void* data, size_t count) {
  std::vector<T> v(count);
  std::memcpy(v.data(), data, count * sizeof(T));
  return v;
}

TEST_F(FeatureDataTest, WorksOnAnOutputAndADdrInput) {
  const uint64_t model = Load(SimpleModel());
  const uint64_t input_block = DeviceBlock(128);
  // The input bytes run from -64 to 63, so the first three values read back below are -64, -63 and
  // -62.
  for (uint32_t i = 0; i < 128; ++i) reinterpret_cast<int8_t*>(input_block)[i] = static_cast<int8_t>(i - 64);
  Start(3, model, input_block);
  const uint64_t out = Output(model, 0);
  uint64_t address = 0;
  ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 3, out), qxrtSuccess);
  // 2 x i leaves the int8 range from i = 64 on and wraps: element 64 is stored as -128 and element
  // 100 as 200 - 256 = -56. This shows whether a conversion treats the bytes as signed.
  for (uint32_t i = 0; i < 128; ++i) reinterpret_cast<int8_t*>(address)[i] = static_cast<int8_t>(2 * i);
  void* data = nullptr;
  ASSERT_EQ(Get(&data, 3, out, WORK_GET_TNX_ADDRESS), qxrtSuccess);
  // This work hands out the device address itself and not a copy, so the pointer is not freed.
  EXPECT_EQ(reinterpret_cast<uint64_t>(data), address);
  // Work 0: the stored bytes in a CPU-memory block.
  ASSERT_EQ(Get(&data, 3, out, WORK_MALLOC_AS_STORED), qxrtSuccess);
  EXPECT_EQ(std::memcmp(data, reinterpret_cast<void*>(address), 128), 0);
  // A buffer of work 0 goes back through the cached device memory, while the native works allocate
  // through the host hook and are released by free_hook. The two releases must not be swapped.
  qxrtInternalCachedFree(reinterpret_cast<uint64_t>(data));
  // Work 4 dequantises by the output's shift of 1; work 3 sign-extends.
  ASSERT_EQ(Get(&data, 3, out, WORK_MALLOC_NATIVE_NOPADDING_FLOAT), qxrtSuccess);
  const std::vector<float> f = Values<float>(data, 128);
  // Element 1 holds 2, and 2 / 2^1 = 1.
  EXPECT_EQ(f[1], 1.0f);
  // -56 / 2^1 = -28.
  EXPECT_EQ(f[100], -28.0f);  // 200 as int8 is -56
  g_qxrt_memory_hook.free_hook(data);
  ASSERT_EQ(Get(&data, 3, out, WORK_MALLOC_NATIVE_NOPADDING_INT32), qxrtSuccess);
  EXPECT_EQ(Values<int32_t>(data, 128)[100], -56);
  g_qxrt_memory_hook.free_hook(data);
  // The DDR input through its record; the output through its index.
  ASSERT_EQ(Get(&data, 3, Input(model, 0), WORK_MALLOC_NATIVE_NOPADDING), qxrtSuccess);
  EXPECT_EQ(Values<int8_t>(data, 3), (std::vector<int8_t>{-64, -63, -62}));
  g_qxrt_memory_hook.free_hook(data);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(qxrtRiGetOutputData(&data, 3, 0, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  EXPECT_EQ(Values<int8_t>(data, 2), (std::vector<int8_t>{0, 2}));
  g_qxrt_memory_hook.free_hook(data);
  // The model has one output, so index 1 is the first one out of range.
  EXPECT_EQ(qxrtRiGetOutputData(&data, 3, 1, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidFeatureHandle);
  EXPECT_EQ(qxrtRiGetFeatureData(nullptr, 3, out, WORK_MALLOC_NATIVE_PADDING), qxrtErrorMemoryOverflow);
  // The works run from 0 to 5, which makes 6 the first value past them.
  EXPECT_EQ(qxrtRiGetFeatureData(&data, 3, out, 6), qxrtErrorInvalidDataWork);
  // Instance 4 was never started, so the request fails on the instance although the feature handle
  // is good.
  EXPECT_EQ(qxrtRiGetFeatureData(&data, 4, out, WORK_MALLOC_NATIVE_PADDING), qxrtErrorRiIsNotInUse);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(FeatureDataTest, SamplesOfASizeThatNDoesNotDivideStayInsideTheCopy) {
  // 30 samples of five floats: A is 600 bytes rounded to 608, the per-N size 21, so sample 29
  // would start at byte 609 of the 608-byte copy.
  FixtureModel m = SimpleModel();
  m.features[0].element_type = 5;
  // N is 30, and Start then supplies one record per sample, all pointing at the same block. Every
  // sample therefore begins with the same bytes.
  m.features[0].dims[0] = 30;
  m.features[0].dims[1] = 1;
  m.features[0].dims[2] = 1;
  m.features[0].dims[3] = 5;
  const uint64_t model = Load(m);
  const uint64_t input_block = DeviceBlock(64);
  // One sample is 5 x 4 = 20 bytes, so it carries the values 1 to 20 from the front of this block.
  // Starting at 1 keeps sample data distinct from zero bytes.
  for (uint32_t i = 0; i < 64; ++i) reinterpret_cast<uint8_t*>(input_block)[i] = static_cast<uint8_t>(i + 1);
  Start(3, model, input_block);
  void* data = nullptr;
  ASSERT_EQ(Get(&data, 3, Input(model, 0), WORK_MALLOC_AS_STORED), qxrtSuccess);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The per-N size is 608 / 30 rounded up to 21, which puts sample 28 at byte 588, where the
  // block's first value, 1, must appear.
  EXPECT_EQ(bytes[21 * 28], 1) << "sample 28 at its per-N place";
  // Byte 607 is byte 19 of sample 28 (607 - 588), hence the value 20. It is also the last byte of
  // the copy, so nothing of sample 29 fits.
  EXPECT_EQ(bytes[607], 20) << "and cut at the end of the copy";
  qxrtInternalCachedFree(reinterpret_cast<uint64_t>(data));
}

TEST_F(FeatureDataTest, RejectedWorks) {
  FixtureModel m = SimpleModel();
  m.features[1].element_type = 5;  // an unquantised float32 output
  // Without per-channel values the float32 output counts as not quantised, and that is the
  // condition the first refusal depends on.
  m.features[1].values.clear();
  // Copied from a fresh SimpleModel because the output in m has just been turned into an
  // unquantised float32 one.
  FixtureFeature filter = SimpleModel().features[1];
  filter.name = "filter_out";
  filter.element_type = 2;
  filter.definer = 8;
  m.features.push_back(filter);
  // An added output has to be listed twice, among the model's outputs and among those of the
  // segment that produces it. The index 2 is the position the feature took in m.features.
  m.outputs.push_back(2);
  m.segments[0].outputs.push_back(2);
  const uint64_t model = Load(m);
  Start(5, model, DeviceBlock(128));
  void* data = nullptr;
  std::string errors;
  EXPECT_EQ(Get(&data, 5, Output(model, 0), WORK_MALLOC_NATIVE_NOPADDING_INT32, &errors), qxrtErrorInvalidDataWork);
  EXPECT_NE(errors.find("Not support WORK_MALLOC_NATIVE_NOPADDING_INT32,when element_type is float32/float64 and "
                        "quanti_type is QUANTIZED_BY_NONE\n"),
            std::string::npos)
      << errors;
  // The int16 output of operator type 8 is refused with the same status but without the float
  // message, so the two refusals can be told apart by the error stream alone.
  EXPECT_EQ(Get(&data, 5, Output(model, 1), WORK_MALLOC_NATIVE_NOPADDING_INT32, &errors), qxrtErrorInvalidDataWork);
  EXPECT_EQ(errors.find("Not support"), std::string::npos) << errors;
  // data started as null and both requests failed, so a refused request has left the caller's
  // pointer as it was.
  EXPECT_EQ(data, nullptr);
}

TEST_F(FeatureDataTest, EncodedOutputsCopyTheirAnnouncedPairs) {
  FixtureModel m = SimpleModel();
  m.features[1].flags = 0x20;  // HWC run-length encoded, int8 1x4x4x8: 256 bytes a batch
  const uint64_t model = Load(m);
  Start(6, model, DeviceBlock(128));
  const uint64_t out = Output(model, 0);
  uint64_t address = 0;
  ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 6, out), qxrtSuccess);
  auto* device = reinterpret_cast<uint8_t*>(address);
  // Four lines of four elements (H 4, W 4): pairs (value, 4) per line.
  const uint32_t pairs = 4;
  // The stream opens with a 16-byte header whose first four bytes are the pair count; the pairs
  // follow from byte 16.
  std::memcpy(device, &pairs, 4);
  for (uint8_t i = 0; i < 4; ++i) {
    device[16 + 2 * i] = static_cast<uint8_t>(10 + i);
    device[17 + 2 * i] = 4;
  }
  // Four int8 pairs end at byte 16 + 4 x 2 = 24. Byte 40 lies well beyond them but still inside
  // the batch's 256 bytes, so it shows whether the copy follows the pair count or the batch size.
  device[40] = 0x77;  // past the announced pairs: not copied
  void* data = nullptr;
  ASSERT_EQ(Get(&data, 6, out, WORK_MALLOC_AS_STORED), qxrtSuccess);
  EXPECT_EQ(std::memcmp(data, device, 32), 0);
  EXPECT_EQ(static_cast<uint8_t*>(data)[40], 0);
  qxrtInternalCachedFree(reinterpret_cast<uint64_t>(data));
  ASSERT_EQ(Get(&data, 6, out, WORK_MALLOC_NATIVE_PADDING), qxrtSuccess);
  // Each line holds W elements at the line's place of W x C.
  EXPECT_EQ(Values<uint8_t>(data, 4), (std::vector<uint8_t>{10, 10, 10, 10}));
  EXPECT_EQ(static_cast<uint8_t*>(data)[32], 11);
  g_qxrt_memory_hook.free_hook(data);
  // No pairs, and a count whose pairs would pass the batch's bytes.
  for (uint32_t announced : {0u, 200u}) {
    // With 200 pairs the stream would need 16 + 200 x 2 = 416 bytes, more than the 256 of the
    // batch. A count of 0 is refused as well, by the plain copy and by the expansion.
    std::memcpy(device, &announced, 4);
    // The pointer still holds the address freed above. Clearing it lets the check after both
    // requests show that neither stored a buffer.
    data = nullptr;
    EXPECT_EQ(Get(&data, 6, out, WORK_MALLOC_AS_STORED), qxrtErrorInvalidRle) << announced;
    EXPECT_EQ(Get(&data, 6, out, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidRle) << announced;
    EXPECT_EQ(data, nullptr);
  }
}

// An encoded output of two N blocks of 2 lines of 4 int16 elements: each block is its own stream,
// the second 16 + 2 x 8 x 2 = 48 bytes after the first, where the store unit puts it.
TEST_F(FeatureDataTest, EncodedOutputsOfTwoBlocksCopyAndExpandEveryBlock) {
  FixtureModel m = SimpleModel();
  FixtureFeature& encoded = m.features[1];
  encoded.flags = 0x20;
  encoded.element_type = 2;  // int16
  encoded.dims[0] = 2;
  encoded.dims[1] = 2;
  encoded.dims[2] = 4;
  encoded.dims[3] = 1;
  encoded.values = {1};
  // Room for both blocks: 2 x 48 = 96 bytes, where each block is 16 bytes of header and eight
  // elements at two int16 values per element.
  encoded.size_c = 96;
  const uint64_t model = Load(m);
  Start(7, model, DeviceBlock(128));
  const uint64_t out = Output(model, 0);
  uint64_t address = 0;
  ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 7, out), qxrtSuccess);
  auto* device = reinterpret_cast<uint8_t*>(address);
  // Clears both blocks first, so the bytes between the end of the first stream and the second
  // header are known when the copy is compared.
  std::memset(device, 0, 96);
  const uint32_t first_pairs = 2;
  // Two runs of four fill the block's two lines of four. 0xfffe is -2 as int16, which checks that
  // a value passes through the expansion with its sign.
  const uint16_t first[] = {7, 4, 0xfffe, 4};
  const uint32_t second_pairs = 2;
  const uint16_t second[] = {4, 4, 5, 4};
  std::memcpy(device, &first_pairs, 4);
  std::memcpy(device + 16, first, sizeof(first));
  std::memcpy(device + 48, &second_pairs, 4);
  std::memcpy(device + 64, second, sizeof(second));
  device[80] = 0x77;  // past the second block's announced pairs: not copied
  void* data = nullptr;
  ASSERT_EQ(Get(&data, 7, out, WORK_MALLOC_AS_STORED), qxrtSuccess);
  // The second block's pairs end at 64 + 2 x 2 x 2 = 72, so the 80 bytes compared hold both
  // streams whole and byte 80 is the first one after them.
  EXPECT_EQ(std::memcmp(data, device, 80), 0);
  EXPECT_EQ(static_cast<uint8_t*>(data)[80], 0);
  qxrtInternalCachedFree(reinterpret_cast<uint64_t>(data));
  for (int32_t work : {WORK_MALLOC_NATIVE_PADDING, WORK_MALLOC_NATIVE_NOPADDING}) {
    data = nullptr;
    ASSERT_EQ(Get(&data, 7, out, work), qxrtSuccess) << work;
    EXPECT_EQ(Values<int16_t>(data, 16), (std::vector<int16_t>{7, 7, 7, 7, -2, -2, -2, -2, 4, 4, 4, 4, 5, 5, 5, 5}))
        << work;
    g_qxrt_memory_hook.free_hook(data);
  }
  // The second block without pairs, and with more pairs than its room holds.
  for (uint32_t announced : {0u, 9u}) {
    // A block has 48 - 16 = 32 bytes for pairs of 4 bytes, so eight fit and nine do not. The first
    // block stays valid, so the refusal can come from the second block's count alone.
    std::memcpy(device + 48, &announced, 4);
    data = nullptr;
    EXPECT_EQ(Get(&data, 7, out, WORK_MALLOC_AS_STORED), qxrtErrorInvalidRle) << announced;
    EXPECT_EQ(Get(&data, 7, out, WORK_MALLOC_NATIVE_PADDING), qxrtErrorInvalidRle) << announced;
    EXPECT_EQ(data, nullptr);
  }
}

TEST_F(FeatureDataTest, PyramidInputsGetZeroRowsAndColumnsOutsideTheImage) {
  for (uint32_t channels : {1u, 3u}) {
    FixtureModel m = SimpleModel();
    FixtureFeature& in = m.features[0];
    in.input_source = 2;
    in.dims[0] = 1;
    in.dims[1] = 3;
    in.dims[2] = 4;
    in.dims[3] = channels;
    in.aligned[0] = 1;
    in.aligned[1] = 3;
    in.aligned[2] = 4;
    // The aligned C stays 4 for both channel counts, so the tensor has padding channels that the
    // work without padding must leave out.
    in.aligned[3] = 4;
    // One zero per channel, as the number of values has to follow C.
    in.values.assign(channels, 0);
    m.name = "pyr" + std::to_string(channels);
    const uint64_t model = Load(m);
    QxrtRunInstance* ri = Start(7, model, DeviceBlock(64));
    // An 8-pixel-wide, 4-row image: Y = 130 + 10 y + x, UV row r: U = 100 + 10 r + x, V = U + 1.
    const uint64_t y_plane = DeviceBlock(32);
    const uint64_t uv_plane = DeviceBlock(16);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x)
        reinterpret_cast<uint8_t*>(y_plane)[8 * y + x] = static_cast<uint8_t>(130 + 10 * y + x);
    }
    for (int r = 0; r < 2; ++r) {
      for (int x = 0; x < 8; x += 2) {
        reinterpret_cast<uint8_t*>(uv_plane)[8 * r + x] = static_cast<uint8_t>(100 + 10 * r + x);
        reinterpret_cast<uint8_t*>(uv_plane)[8 * r + x + 1] = static_cast<uint8_t>(101 + 10 * r + x);
      }
    }
    // Replaces the DDR record that Start assigned with a pyramid record. The planes are read
    // through this record at each request, so changing the region further down is enough to get
    // other data from the same instance.
    qxrt_ri_input_info_t& r = ri->input_infos[0][0];
    r.input_source = 2;
    r.y_ptr = y_plane;
    r.uv_ptr = uv_plane;
    r.img_stride = 8;
    r.img_height = 4;
    r.img_width = 8;
    r.roi_coord[1] = -1;  // one zero row on top
    r.roi_coord[2] = -2;  // two zero columns on the left
    void* data = nullptr;
    ASSERT_EQ(Get(&data, 7, Input(model, 0), WORK_MALLOC_NATIVE_NOPADDING), qxrtSuccess) << channels;
    // Without padding the result is packed to the valid C, so pixel (i, j) starts at (4 x i + j) x
    // channels.
    const std::vector<int8_t> got = Values<int8_t>(data, 3 * 4 * channels);
    g_qxrt_memory_hook.free_hook(data);
    std::vector<int8_t> want;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) {
        // Tensor position (i, j) maps to image position (i - 1, j - 2), the region's start added
        // to each. Row 0 and columns 0 and 1 therefore fall outside the image.
        const int y = i - 1;
        const int x = j - 2;
        const bool inside = y >= 0 && x >= 0;
        // Pixels become signed by subtracting 128, while positions outside the image are plain 0
        // and not 0 - 128. For i = 1, j = 3 the image position is (0, 1) and the value 131 - 128 =
        // 3.
        want.push_back(inside ? static_cast<int8_t>(130 + 10 * y + x - 128) : 0);
        if (channels == 3) {
          // Two neighbouring columns share one U, V pair, so x is rounded down to even, and two
          // rows share one UV row, hence y / 2. At image position (0, 1) this gives U = 100 - 128
          // = -28 and V = -27.
          const int even = x & ~1;
          want.push_back(inside ? static_cast<int8_t>(100 + 10 * (y / 2) + even - 128) : 0);
          want.push_back(inside ? static_cast<int8_t>(101 + 10 * (y / 2) + even - 128) : 0);
        }
      }
    }
    EXPECT_EQ(got, want) << channels;
    // A region reaching below the image and past the stride gets zero rows and columns.
    r.roi_coord[1] = 2;
    // The region now starts at row 2, column 6, so rows 2 and 3 and columns 6 and 7 are inside,
    // while row 4 and columns 8 and 9 are not. Its first pixel is 130 + 20 + 6 = 156, stored as
    // 28.
    r.roi_coord[2] = 6;
    ASSERT_EQ(Get(&data, 7, Input(model, 0), WORK_MALLOC_NATIVE_NOPADDING), qxrtSuccess) << channels;
    const std::vector<int8_t> low = Values<int8_t>(data, 3 * 4 * channels);
    g_qxrt_memory_hook.free_hook(data);
    EXPECT_EQ(low[0], static_cast<int8_t>(130 + 20 + 6 - 128));
    EXPECT_EQ(low[2 * channels], 0) << "column 8 is past the stride";
    EXPECT_EQ(low[2 * 4 * channels], 0) << "row 4 is past the image";
    ::testing::internal::CaptureStdout();
    // The next pass starts the same instance id on another model, so the id has to be given up
    // here.
    EXPECT_EQ(qxrtRiDestroy(7), qxrtSuccess);
    ::testing::internal::GetCapturedStdout();
  }
}

TEST_F(FeatureDataTest, ResizerInputsOnlyOnSecondGenerationMarches) {
  FixtureModel m = SimpleModel();
  // The march is set before loading because the rule depends on the model's march and not on
  // anything in the request. The same request for a resizer input is what this march refuses.
  m.march = QXRT_MARCH_Q7;
  m.features[0].input_source = 1;
  const uint64_t model = Load(m);
  Start(8, model, DeviceBlock(128));
  void* data = nullptr;
  std::string errors;
  EXPECT_EQ(Get(&data, 8, Input(model, 0), WORK_MALLOC_NATIVE_PADDING, &errors), qxrtErrorFunctionNotImplemented);
  EXPECT_NE(errors.find("can not get resizer input data on this march"), std::string::npos) << errors;
}

// ---- Output CRCs and dumps ----

// A scratch directory as the current directory for the life of the object.
class ScopedDirectory {
 public:
  ScopedDirectory() {
    char pattern[] = "/tmp/qxrt_crc_XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern must be a writable array
    // and not a literal. The path is absolute and stays usable after the change of directory.
    path_ = mkdtemp(pattern);
    // The old directory has to be read before the change, as the destructor returns to it.
    getcwd(saved_, sizeof saved_);
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~ScopedDirectory() {
    // Leaves the directory before removing it; otherwise the process, and the tests after this
    // one, would be left in a directory that no longer exists.
    EXPECT_EQ(chdir(saved_), 0);
    std::filesystem::remove_all(path_);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
  char saved_[4096] = {};
};

// Fixture for the CRC calls. StartWith prepares instance 11 and fills its output, and Verify
// always asks for that same instance, so StartWith has to come first.
class OutputCrcTest : public FeatureDataTest {
 protected:
  // A model whose output has operator type `definer` and element type `type`, run instance 11, its
  // output bytes at `*device`.
  uint64_t StartWith(uint32_t definer, uint32_t type, uint8_t** device, const std::string& name = "net/out") {
    FixtureModel m = SimpleModel();
    m.features[1].definer = definer;
    m.features[1].element_type = type;
    m.features[1].name = name;
    // A float32 output gets no per-channel values and so stays unquantised, as in the other tests
    // of this type.
    if (type == 5) m.features[1].values.clear();
    const uint64_t model = Load(m);
    Start(11, model, DeviceBlock(128));
    uint64_t address = 0;
    EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, 11, Output(model, 0)), qxrtSuccess);
    *device = reinterpret_cast<uint8_t*>(address);
    // A changing byte pattern makes the CRC depend on how many bytes it covers, so a wrong valid
    // size shows up as a wrong CRC.
    for (int i = 0; i < 128; ++i) (*device)[i] = static_cast<uint8_t>(i * 3 + 1);
    return model;
  }
  int32_t Verify(uint32_t** crcs, const uint32_t* expected, int32_t count, const char* prefix, std::string* errors) {
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtGetOutputCrcAndVerify(crcs, 11, expected, count, prefix);
    *errors = ::testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(OutputCrcTest, DetectionOutputsCountTheirBoxes) {
  uint8_t* device = nullptr;
  StartWith(2, 1, &device);
  // The first two bytes form the little-endian word 0x0030, from which the number of valid bytes
  // follows: the CRC covers 40 of the output's 128 bytes.
  device[0] = 0x30;
  device[1] = 0x00;
  uint32_t* crcs = nullptr;
  std::string errors;
  ASSERT_EQ(Verify(&crcs, nullptr, 0, nullptr, &errors), qxrtSuccess) << errors;
  ASSERT_NE(crcs, nullptr);
  EXPECT_EQ(crcs[0], Crc32(device, 40));
#ifdef QXDK_TEST_WITH_ZLIB
  // Where the build has zlib, its crc32 checks the runtime's own function independently; the
  // comparison before it uses Crc32 on both sides.
  EXPECT_EQ(crcs[0], static_cast<uint32_t>(crc32(0, device, 40)));
#endif
  g_qxrt_memory_hook.free_hook(crcs);
  // Low bits set, and a box count past the output's bytes.
  for (uint8_t low : {uint8_t{0x31}, uint8_t{0x00}}) {
    device[0] = low;
    // The two words are 0x0031 = 49, which has a low bit set, and 0x0F00 = 3840, whose low bits
    // are clear but which announces more than the output's 128 bytes. The message prints the word
    // in decimal.
    device[1] = low == 0 ? 0x0F : 0x00;
    // Any non-null address will do here; it lets the check after the call show that a failure
    // resets the pointer to null.
    crcs = reinterpret_cast<uint32_t*>(&errors);
    EXPECT_EQ(Verify(&crcs, nullptr, 0, nullptr, &errors), qxrtErrorInvalidOutputData);
    EXPECT_EQ(crcs, nullptr);
    const unsigned word = device[0] | (device[1] << 8);
    EXPECT_NE(errors.find("Invalid DetectionPostProcess output received with invalid data in first two bytes: " +
                          std::to_string(word) + "\n"),
              std::string::npos)
        << errors;
  }
}

TEST_F(OutputCrcTest, RcnnFloatOutputsCountRecordsOf24Bytes) {
  uint8_t* device = nullptr;
  StartWith(3, 5, &device);
  // The first float gives the bytes of the records, so 48 means two records and a valid size of 24
  // + 48 = 72. The others fail as a fraction, as no multiple of 24, as a negative size and as a
  // size beyond the output.
  const std::pair<float, int32_t> cases[] = {{48.0f, qxrtSuccess}, {48.5f, 56}, {50.0f, 56}, {-24.0f, 56}, {1e9f, 56}};
  for (const auto& [first, want] : cases) {
    std::memcpy(device, &first, 4);
    uint32_t* crcs = nullptr;
    std::string errors;
    EXPECT_EQ(Verify(&crcs, nullptr, 0, nullptr, &errors), want) << first;
    if (want == qxrtSuccess) {
      ASSERT_NE(crcs, nullptr);
      EXPECT_EQ(crcs[0], Crc32(device, 72));
      g_qxrt_memory_hook.free_hook(crcs);
    } else {
      EXPECT_NE(errors.find("Invalid RcnnPostProcess output received with invalid data in first two bytes: "),
                std::string::npos)
          << errors;
    }
  }
}

TEST_F(OutputCrcTest, MismatchesAndDumps) {
  uint8_t* device = nullptr;
  StartWith(1, 1, &device, "a/b");
  const uint32_t right = Crc32(device, 128);
  // Flipping one bit guarantees a value that differs from the right CRC.
  const uint32_t wrong = right ^ 1;
  // The slash of the feature name a/b becomes an underscore, as it would otherwise name a
  // subdirectory. A prefix, if given, goes in front of the leading underscore.
  const std::string file = "_crcfail_qxdk_output0_size128_feature_a_b.dat";
  std::string errors;
  uint32_t* crcs = nullptr;
  {
    ScopedDirectory dir;
    ASSERT_EQ(Verify(&crcs, &right, 1, "pre", &errors), qxrtSuccess) << errors;
    g_qxrt_memory_hook.free_hook(crcs);
    ASSERT_EQ(Verify(&crcs, &wrong, 1, "pre", &errors), qxrtErrorOutputCrc32VerifyFail);
    ASSERT_NE(crcs, nullptr) << "a mismatch still hands out the CRCs";
    EXPECT_EQ(crcs[0], right);
    g_qxrt_memory_hook.free_hook(crcs);
    char line[128];
    std::snprintf(line, sizeof line, "output 0 crc mismatch. Expect %x, Actual %x\n", wrong, right);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_TRUE(dir.Files().empty()) << "a prefix with expected values dumps nothing";
    // The same mismatch without a prefix does write the dump. With expected values the prefix thus
    // suppresses the file, whereas without them, further down, the prefix is what asks for it.
    ASSERT_EQ(Verify(&crcs, &wrong, 1, nullptr, &errors), qxrtErrorOutputCrc32VerifyFail);
    g_qxrt_memory_hook.free_hook(crcs);
    EXPECT_EQ(dir.Files(), std::vector<std::string>{file});
    std::ifstream dumped(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(device), 128));
  }
  {
    ScopedDirectory dir;
    ASSERT_EQ(Verify(&crcs, nullptr, 0, "run", &errors), qxrtSuccess) << errors;
    g_qxrt_memory_hook.free_hook(crcs);
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"run" + file});
  }
  crcs = nullptr;
  // A wrong number of expected values fails with the same status as a mismatch but hands out no
  // CRCs, so the pointer stays null.
  EXPECT_EQ(Verify(&crcs, &right, 2, nullptr, &errors), qxrtErrorOutputCrc32VerifyFail);
  EXPECT_NE(errors.find("Output verification fails. Expect number of outputs: 2, actual: 1\n"), std::string::npos);
  EXPECT_EQ(crcs, nullptr);
  EXPECT_EQ(Verify(nullptr, nullptr, 0, nullptr, &errors), qxrtErrorMemoryOverflow);
}

TEST(OutputValidSizeTest, DenseOutputsFollowTheDynamicN) {
  const uint32_t valid[4] = {4, 2, 3, 5};
  const uint8_t data[256] = {};
  // Starts at an odd value so that each result, including the 0 after a failure, must have been
  // written by the call.
  uint64_t size = 99;
  // 4 x 2 x 3 x 5 = 120 elements of 2 bytes make 240. The last argument of -1 means that no
  // dynamic N applies; with 2, half of the N remain and the size is 120.
  ASSERT_EQ(qxrtInternalFindOutputValidByteSize(&size, data, 240, 1, 2, valid, 2, -1), qxrtSuccess);
  EXPECT_EQ(size, 240u);
  ASSERT_EQ(qxrtInternalFindOutputValidByteSize(&size, data, 240, 1, 2, valid, 2, 2), qxrtSuccess);
  EXPECT_EQ(size, 120u);
  ASSERT_EQ(qxrtInternalFindOutputValidByteSize(&size, data, 240, 1, 2, valid, 2, 5), qxrtSuccess);
  EXPECT_EQ(size, 240u) << "a dynamic N above the valid N is not used";
  // The dense size of 240 does not fit into the 200 bytes given, so the call fails and sets the
  // size to 0.
  EXPECT_EQ(qxrtInternalFindOutputValidByteSize(&size, data, 200, 1, 2, valid, 2, -1), qxrtErrorInvalidOutputData);
  EXPECT_EQ(size, 0u);
  // The int16 RCNN form takes the detection rule; one byte of data holds no first word.
  const uint8_t word[2] = {0x20, 0x00};
  // The size passed is 30 although the array holds two bytes, so this form may read no further
  // than the first word.
  ASSERT_EQ(qxrtInternalFindOutputValidByteSize(&size, word, 30, 3, 2, valid, 2, -1), qxrtSuccess);
  EXPECT_EQ(size, 30u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalFindOutputValidByteSize(&size, word, 1, 4, 2, valid, 2, -1), qxrtErrorInvalidOutputData);
  ::testing::internal::GetCapturedStderr();
}

// ---- Output dumps ----

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file, so a
  // comparison with "" does not show that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stores the low 16 bits, low byte first. It takes an int so that signed and unsigned fields share
// it: -2 becomes FE FF and 65535 becomes FF FF.
void Put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

TEST_F(FeatureDataTest, DumpFilesInEveryFormat) {
  FixtureModel m = SimpleModel();
  auto output = [](const char* name, uint32_t definer, uint32_t type, std::array<uint32_t, 4> valid,
                   std::array<uint32_t, 4> aligned) {
    FixtureFeature f;
    f.name = name;
    f.region_type = 2;
    f.definer = definer;
    f.element_type = type;
    std::copy(valid.begin(), valid.end(), f.dims);
    std::copy(aligned.begin(), aligned.end(), f.aligned);
    // One value per valid channel, as a placeholder that some outputs replace below; float32
    // outputs get none and stay unquantised.
    if (type != 5) f.values.assign(valid[3], 1);
    return f;
  };
  m.features[1] = output("det", 2, 1, {1, 4, 4, 8}, {1, 4, 4, 8});
  m.features.push_back(output("rc/nn", 3, 5, {1, 4, 4, 8}, {1, 4, 4, 8}));
  m.features.push_back(output("filt", 8, 1, {2, 4, 1, 12}, {2, 4, 1, 16}));
  m.features.back().header_size = 16;
  m.features.back().values = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  m.features.push_back(output("dense", 1, 1, {4, 1, 1, 2}, {4, 1, 1, 2}));
  m.features.back().values = {3, 1};
  // Ties the N of this output to dynamic N index 0, the index set to 2 once the instance is
  // started.
  m.features.back().dynamic_n_index = 0;
  m.features.push_back(output("fdense", 1, 5, {1, 1, 1, 2}, {1, 1, 1, 2}));
  // The order here fixes the output numbers in the file names: feature 1 is output 0 and feature 5
  // is output 4.
  m.outputs = {1, 2, 3, 4, 5};
  m.segments[0].outputs = {1, 2, 3, 4, 5};
  const uint64_t model = Load(m);
  QxrtRunInstance* ri = Start(12, model, DeviceBlock(128));
  ASSERT_EQ(qxrtInternalSetDynamicN(ri, 0, 2), qxrtSuccess);
  uint8_t* at[5];
  for (uint32_t i = 0; i < 5; ++i) {
    uint64_t address = 0;
    ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 12, Output(model, i)), qxrtSuccess);
    at[i] = reinterpret_cast<uint8_t*>(address);
  }
  // Detection: two boxes at bytes 16 and 32.
  Put16(at[0], 0x0020);
  const int box0[] = {1, -2, 300, -400};
  for (int k = 0; k < 4; ++k) Put16(at[0] + 16 + 2 * k, box0[k]);
  at[0][24] = 0xFE;
  at[0][25] = 200;
  at[0][40] = 127;
  at[0][41] = 255;
  // Boxes are 16 bytes apart from byte 16, so the third would start at 16 + 2 x 16 = 48. It must
  // not appear in the text, as the word 0x0020 announces two.
  at[0][48] = 9;  // a third box the count leaves out
  // RCNN: 72 bytes of records, three boxes of six floats from byte 24.
  const float rcnn[] = {72.0f,  0,      0,      0,      0,      0,      1.5f, -2.25f, 0, 100, 0.5f, 3,
                        0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 0.125f, 1,    2,      3, 4,   5,    6};
  // The array is 24 floats, 96 bytes: 24 bytes whose first float is the record size of 72, then
  // three records of 24 bytes.
  std::memcpy(at[1], rcnn, sizeof rcnn);
  // Filter: blocks of 80 bytes, 3 and 0 rows of 16 bytes from byte 16.
  const int32_t three = 3;
  std::memcpy(at[2], &three, 4);
  const int fields[3][4] = {{5, -40, 7, 65535}, {0, 100, 1, 2}, {65535, -32768, 0, 0}};
  const int8_t values[3][4] = {{1, -2, 3, -128}, {0, 0, 0, 127}, {-1, -1, -1, -1}};
  for (int r = 0; r < 3; ++r) {
    // A row is four 16-bit fields followed by int8 values from byte 8. With a valid C of 12 that
    // leaves four values, and the last four of the row's 16 bytes are padding.
    for (int k = 0; k < 4; ++k) Put16(at[2] + 16 + 16 * r + 2 * k, fields[r][k]);
    std::memcpy(at[2] + 16 + 16 * r + 8, values[r], 4);
  }
  // Dense: (n, c) values; the dynamic N of 2 leaves out n 2 and 3.
  const int8_t dense[] = {-16, 5, 7, -1, 9, 9, 9, 9};
  // The 9s are the values of n 2 and 3, chosen to be recognisable if the dynamic N were ignored.
  std::memcpy(at[3], dense, sizeof dense);
  const float fdense[] = {0.25f, -3.0f};
  std::memcpy(at[4], fdense, sizeof fdense);

  // Must be in place before the dump, which is asked to write to the current directory.
  ScopedDirectory dir;
  ::testing::internal::CaptureStderr();
  const int32_t status = qxrtDumpModelOutputToFile(".", "P", 12);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, qxrtSuccess) << errors;
  // The current directory is now the scratch one, so the test data directory has to be an absolute
  // path.
  const std::string golden = std::string(QXDK_TEST_DATA_DIR) + "/output_dump/";
  EXPECT_EQ(ReadText("P_qxdk_output0_feature_det_elem_int.txt"), ReadText(golden + "det_int.txt"));
  // The detection output's float file is created without text. A missing file would read the same,
  // so it is the count of eight files that shows it is there.
  EXPECT_EQ(ReadText("P_qxdk_output0_feature_det_elem_float.txt"), "");
  EXPECT_EQ(ReadText("P_qxdk_output1_feature_rc_nn_elem_float.txt"), ReadText(golden + "rcnn_float.txt"));
  EXPECT_EQ(ReadText("P_qxdk_output2_feature_filt_elem_int.txt"), ReadText(golden + "filt_int.txt"));
  EXPECT_EQ(ReadText("P_qxdk_output2_feature_filt_elem_float.txt"), ReadText(golden + "filt_float.txt"));
  EXPECT_EQ(ReadText("P_qxdk_output3_feature_dense_elem_int.txt"), ReadText(golden + "dense_int.txt"));
  EXPECT_EQ(ReadText("P_qxdk_output3_feature_dense_elem_float.txt"), ReadText(golden + "dense_float.txt"));
  EXPECT_EQ(ReadText("P_qxdk_output4_feature_fdense_elem_float.txt"),
            "#operator: CONV\n#valid_dim=1x1x1x2\n#dynamic_n=1\n"
            "2.50000000000000000000e-01 -3.00000000000000000000e+00 \n");
  // The two float32 outputs (RCNN boxes and fdense) have no integer file; the other three have both.
  EXPECT_EQ(dir.Files().size(), 8u);
  // Without a prefix; a box count past the data fails that output and the others are still written.
  Put16(at[0], 0x0FF0);
  ::testing::internal::CaptureStderr();
  // The word 0x0FF0 has clear low bits but announces far more than the output's 128 bytes. The
  // failure is returned at the end, after the remaining outputs have been dumped.
  EXPECT_EQ(qxrtDumpModelOutputToFile(".", nullptr, 12), qxrtErrorInvalidOutputData);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadText("qxdk_output3_feature_dense_elem_int.txt"), ReadText(golden + "dense_int.txt"));
  // The names without the prefix are new, so the second dump adds eight files to the first eight.
  // The files of the failed detection output are among them.
  EXPECT_EQ(dir.Files().size(), 16u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtDumpModelOutputToFile(nullptr, nullptr, 12), qxrtErrorMemoryOverflow);
  // A directory that does not exist is reported and not created.
  EXPECT_EQ(qxrtDumpModelOutputToFile("./missing", nullptr, 12), qxrtErrorCannotOpenFile);
  ::testing::internal::GetCapturedStderr();
}

// Unsigned dense outputs are written by their values: 200 stays 200, not -56.
TEST_F(FeatureDataTest, DumpUnsignedDenseOutputs) {
  FixtureModel m = SimpleModel();
  struct Case {
    const char* name;
    uint32_t element_type;  // 7 uint8, 8 uint16
    std::vector<uint8_t> bytes;
    const char* values;
  };
  // 0x10, 0xC0 is 0xC010 = 49168 in little-endian order; read as int16 it would be -16368.
  const Case kCases[] = {{"u8", 7, {200, 7}, "200 7 \n"}, {"u16", 8, {0x10, 0xC0, 3, 0}, "49168 3 \n"}};
  for (const Case& c : kCases) {
    FixtureFeature f;
    f.name = c.name;
    f.region_type = 2;
    f.definer = 1;
    f.element_type = c.element_type;
    const std::array<uint32_t, 4> dims = {1, 1, 1, 2};
    std::copy(dims.begin(), dims.end(), f.dims);
    std::copy(dims.begin(), dims.end(), f.aligned);
    f.values.assign(2, 1);
    m.features.push_back(f);
  }
  // The two added features sit at positions 2 and 3 and replace the model's original output, so
  // they become outputs 0 and 1, in the order of kCases.
  m.outputs = {2, 3};
  m.segments[0].outputs = {2, 3};
  const uint64_t model = Load(m);
  QxrtRunInstance* ri = Start(13, model, DeviceBlock(128));
  (void)ri;
  for (uint32_t i = 0; i < 2; ++i) {
    uint64_t address = 0;
    ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 13, Output(model, i)), qxrtSuccess);
    std::memcpy(reinterpret_cast<uint8_t*>(address), kCases[i].bytes.data(), kCases[i].bytes.size());
  }
  ScopedDirectory dir;
  ::testing::internal::CaptureStderr();
  const int32_t status = qxrtDumpModelOutputToFile(".", nullptr, 13);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, qxrtSuccess) << errors;
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string text =
        ReadText("qxdk_output" + std::to_string(i) + "_feature_" + kCases[i].name + "_elem_int.txt");
    // The values follow the dynamic N line directly, so searching for both together pins them to
    // the start of the data, where digits elsewhere in the header cannot match.
    EXPECT_NE(text.find(std::string("#dynamic_n=1\n") + kCases[i].values), std::string::npos) << kCases[i].name << "\n"
                                                                                              << text;
  }
}

}  // namespace
}  // namespace qxdk
