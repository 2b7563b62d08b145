// Fuzz target: the bytes of one input file through qxdk-sim's input preparation, on fixture models
// whose input is a feature map of a few sizes and layouts, the ROI list of a RoiAlign, or a gray
// or NV12 image. The first byte picks the model and whether a user shape is given.
#include <cstdint>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "tools/sim/run_inputs.h"

namespace {

struct LoadedModel {
  std::vector<std::uint8_t> bytes;
  qxrt_qxm_handle_t qxm = 0;
  qxrt_model_handle_t model = 0;
};

LoadedModel Load(std::uint32_t n, std::uint32_t h, std::uint32_t w, std::uint32_t c, std::uint32_t element_type,
                 std::uint32_t layout, std::uint32_t definer, std::uint32_t source = 0) {
  using namespace qxdk::testing_qxm;
  FixtureFile fixture;
  FixtureModel m = SimpleModel("net");
  FixtureFeature& f = m.features[0];
  f.dims[0] = n;
  f.dims[1] = h;
  f.dims[2] = w;
  f.dims[3] = c;
  f.element_type = element_type;
  f.layout = layout;
  f.definer = definer;
  f.input_source = source;
  if (source != 0) f.values.assign(c, 0);
  fixture.models = {m};
  LoadedModel loaded;
  loaded.bytes = BuildFixture(fixture);
  if (qxrtLoadQXMFromAddr(&loaded.qxm, loaded.bytes.data(), loaded.bytes.size()) != 0) __builtin_trap();
  if (qxrtGetModelHandle(&loaded.model, loaded.qxm, "net") != 0) __builtin_trap();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = qxdk::fuzz::PrepareFuzzProcess();
  static const std::vector<LoadedModel> models = {
      Load(4, 2, 2, 8, 1, 0, 0),     // int8 batch of four, native layout
      Load(1, 2, 2, 4, 2, 0, 0),     // int16
      Load(1, 1, 1, 32, 1, 280, 0),  // H outermost, one frame
      Load(1, 1, 4, 4, 1, 0, 2),     // ROI list
      Load(1, 3, 6, 1, 7, 0, 0, 1),  // gray image of the resizer
      Load(2, 3, 4, 2, 7, 0, 0, 1),  // NV12 images, a batch of two
  };
  if (size == 0) return 0;
  const LoadedModel& model = models[data[0] % models.size()];
  const std::string path = qxdk::fuzz::WriteScratchFile("input.bin", data + 1, size - 1);
  qxdk::InputFileRecord file;
  file.path = path.c_str();
  qxdk::SimRunRecord record;
  record.output_dir = dir.c_str();
  record.frames_per_run = 1;
  // A user shape of the input's own extent, or of half its channels.
  const qxdk::ShapeNhwc shapes[2] = {{1, 2, 2, 4}, {1, 2, 2, 2}};
  if ((data[0] & 0x10) != 0) {
    record.user_shapes = &shapes[(data[0] >> 5) & 1];
    record.user_shape_count = 1;
  }
  qxdk::PreparedInputs prepared;
  try {
    qxdk::PrepareRunInputs(model.model, 1, &file, 1, &record, prepared);
  } catch (const qxdk::UserError&) {
    // An error line.
  }
  // The device memory of the input, as the run's release frees it.
  for (const qxrt_ri_input_info_t* entry : prepared.first_entries) {
    if (entry->feature_ptr != 0) tnx_mem_free(entry->feature_ptr);
    if (entry->y_ptr != 0) tnx_mem_free(entry->y_ptr);
    if (entry->uv_ptr != 0) tnx_mem_free(entry->uv_ptr);
  }
  return 0;
}
