// The model runners' input preparation: the input set-up, the empty set and the stage views.
#include "tools/runner/model_inputs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "runtime/base/element_type.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/layout_table.h"
#include "runtime/layout/nhwc.h"
#include "runtime/layout/padding.h"
#include "runtime/model/feature_types.h"
#include "sim/emulated_driver.h"
#include "tools/runner/runner_check.h"
#include "tools/runner/runner_files.h"
#include "tools/runner/runner_out.h"

namespace qxdk {
namespace {

// The empty set's one buffer: at least this large, and as large as the largest input buffer.
constexpr uint64_t kEmptyBufferSize = 10485760;
// Operator type of a region list written by the detection post-process.
constexpr int32_t kOutputByDetectionPostProcess = 2;

// A broken rule of the runner's own tables: the internal-error form, then abort.
[[noreturn]] void InternalError(int line, const std::string& text) {
  runnerFatalText(std::string(QXRT_SOURCE_TAG) + ':' + std::to_string(line) + ", in <>, internal error: " + text);
}

// A macro, so that __LINE__ names the line of the failed check; `text` is evaluated only when the
// condition is false, so building a long message costs nothing on success.
#define RUNNER_INTERNAL_CHECK(cond, text)         \
  do {                                            \
    if (!(cond)) InternalError(__LINE__, (text)); \
  } while (false)

uint8_t* Bytes(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

qxrt_nhwc_t Nhwc(const uint32_t dims[4]) {
  return {static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]), static_cast<int32_t>(dims[2]),
          static_cast<int32_t>(dims[3])};
}

// The five device-memory hooks, each the driver's function when main left it unset.
struct Hooks {
  // Each hook falls back on its own, so a configuration that sets cachedAlloc without cachedFree
  // would have its memory released by tnx_cpumem_free.
  explicit Hooks(const qxrt_global_config_t& c)
      : deviceAlloc(c.device_alloc != nullptr ? c.device_alloc : &tnx_mem_alloc),
        cachedAlloc(c.cached_alloc != nullptr ? c.cached_alloc : &tnx_cpumem_alloc),
        deviceFree(c.device_free != nullptr ? c.device_free : &tnx_mem_free),
        cachedFree(c.cached_free != nullptr ? c.cached_free : &tnx_cpumem_free),
        memcpyHook(c.memcpy_hook != nullptr ? c.memcpy_hook : &tnx_memcpy) {}
  qxrt_device_alloc_t deviceAlloc;
  qxrt_device_alloc_t cachedAlloc;
  qxrt_device_free_t deviceFree;
  qxrt_device_free_t cachedFree;
  qxrt_device_memcpy_t memcpyHook;
};

// What the queries of step 1 give for one input.
struct InputFacts {
  const char* name = nullptr;
  uint32_t aligned[4] = {0, 0, 0, 0};
  uint32_t valid[4] = {0, 0, 0, 0};
  int32_t elementType = 0;
  uint8_t bigEndian = 0;
  int32_t source = 0;
  const char* sourceName = nullptr;
  const char* elementTypeName = nullptr;
  int32_t layout = 0;
  const char* layoutName = nullptr;
  uint32_t validBytes = 0;
  uint32_t alignedBytes = 0;
};

// Every failing query is fatal, so a returned InputFacts is complete. The source, element type and
// layout numbers must be read before the calls that turn them into names.
InputFacts QueryInput(qxrt_feature_handle_t f) {
  InputFacts x;
  QXDK_RUNNER_CHECK(qxrtGetFeatureName(&x.name, f));
  QXDK_RUNNER_CHECK(qxrtGetFeatureAlignedDimension(x.aligned, f));
  QXDK_RUNNER_CHECK(qxrtGetFeatureValidDimension(x.valid, f));
  QXDK_RUNNER_CHECK(qxrtGetFeatureElementType(&x.elementType, f));
  QXDK_RUNNER_CHECK(qxrtFeatureIsBigEndian(&x.bigEndian, f));
  QXDK_RUNNER_CHECK(qxrtGetInputFeatureSource(&x.source, f));
  QXDK_RUNNER_CHECK(qxrtGetInputSourceName(&x.sourceName, static_cast<uint32_t>(x.source)));
  QXDK_RUNNER_CHECK(qxrtGetElementTypeName(&x.elementTypeName, static_cast<uint32_t>(x.elementType)));
  QXDK_RUNNER_CHECK(qxrtGetFeatureLayoutType(&x.layout, f));
  QXDK_RUNNER_CHECK(qxrtGetLayoutName(&x.layoutName, static_cast<uint32_t>(x.layout)));
  QXDK_RUNNER_CHECK(qxrtGetFeatureValidTotalByteSize(&x.validBytes, f));
  QXDK_RUNNER_CHECK(qxrtGetFeatureAlignedTotalByteSize(&x.alignedBytes, f));
  return x;
}

std::string Joined(const uint32_t dims[4]) {
  std::ostringstream out;
  out << dims[0] << 'x' << dims[1] << 'x' << dims[2] << 'x' << dims[3];
  return out.str();
}

// Entry `index` of a list given on the command line, or -1 when the list is shorter.
int32_t EntryOr(const std::vector<int32_t>& list, size_t index) { return index < list.size() ? list[index] : -1; }

// Fills the record the caller has just appended and adds one more per further batch element. `i`
// counts all inputs and selects the file and the pyramid factor; `k` counts image inputs only and
// selects the size, stride and ROI entries. With a DDR input followed by two pyramids, the last
// has i = 2 and k = 1 and reads yuvImgSizes[2] and [3]. The caller has already checked that the
// size and stride lists are long enough.
void SetUpImageInput(modelInputTables& t, const cmdOptions& o, uint32_t model_index, uint32_t i, uint32_t k,
                     qxrt_feature_handle_t f, const InputFacts& x, uint64_t& largest) {
  const uint32_t height = static_cast<uint32_t>(o.yuvImgSizes[2 * k]);
  const uint32_t width = static_cast<uint32_t>(o.yuvImgSizes[2 * k + 1]);
  imageInputRequest request;
  request.feature = f;
  request.randomInput = o.randomInput;
  if (!o.randomInput) request.path = o.inputFiles.at(model_index).at(i);
  request.outputDir = o.outputPath != nullptr ? o.outputPath : "./";
  request.height = height;
  request.width = width;
  request.commandStride = static_cast<uint32_t>(o.yuvStrides[k]);
  request.withStride = o.yuvStrideGiven;
  request.camera = o.camioConfig != nullptr;
  // For a camera pyramid the compiled stride replaces the command's, so prepareImageInput finds
  // the two equal and prints no stride warning.
  if (request.camera && x.source == 2) QXDK_RUNNER_CHECK(qxrtGetInputPyramidStride(&request.commandStride, f));
  // One factor per model input, by its place among all inputs; 1 past the end of the list.
  request.pyramidDsFactor = i < o.pyramidDsFactors.size() ? o.pyramidDsFactors[i] : 1;
  request.nv12 = x.valid[3] > 1;

  std::vector<uint8_t> pyramid(request.camera ? kCamioPyramidResultSize : 0, 0);
  const imageInputResult image = prepareImageInput(request, request.camera ? pyramid.data() : nullptr);
  if (request.camera) {
    // Moving the vector keeps its heap block, so addresses into the record stay valid. The
    // camera's image addresses are not entered in buffersToFree; this record is kept instead.
    t.cameraResults.push_back(std::move(pyramid));
  } else {
    // For a gray image the UV address is 0, so the list can contain zero entries.
    t.buffersToFree.push_back(image.yAddress);
    t.buffersToFree.push_back(image.uvAddress);
  }
  // The empty set points Y and UV at the same buffer, so the larger plane counts, not their sum.
  // One image of height 5 and stride 7 has 35 bytes of Y and 3 * 8 = 24 of UV, which gives 35.
  const uint64_t rows = uint64_t{x.aligned[0]} * image.height;
  largest =
      std::max({largest, rows * image.stride, uint64_t{x.aligned[0]} * halfUp(image.height) * evenUp(image.stride)});
  RunnerOut() << "yuv h/w = " << image.height << "x" << image.width << ", stride = " << image.stride << std::endl;

  qxrt_ri_input_info_t& r = t.records.back();
  r.input_source = static_cast<uint32_t>(x.source);
  r.y_ptr = image.yAddress;
  r.uv_ptr = image.uvAddress;
  r.img_height = image.height;
  r.img_width = image.width;
  r.img_stride = image.stride;
  // An entry of -1, and an entry the command line did not give, is the whole valid image.
  const int32_t top = EntryOr(o.yuvRoiCoords, 2 * k);
  const int32_t left = EntryOr(o.yuvRoiCoords, 2 * k + 1);
  const int32_t roi_height = EntryOr(o.yuvRoiSizes, 2 * k);
  const int32_t roi_width = EntryOr(o.yuvRoiSizes, 2 * k + 1);
  // Only the H and W entries of the region are set here; entries 0 and 3 keep what the caller's
  // new record holds.
  r.roi_coord[1] = top == -1 ? 0 : top;
  r.roi_coord[2] = left == -1 ? 0 : left;
  // For a pyramid input the valid H and W are already the command's image size, put there by
  // setupModelInputs; for a resizer input they are the model's own.
  r.roi_size[1] = roi_height == -1 ? static_cast<int32_t>(x.valid[1]) : roi_height;
  r.roi_size[2] = roi_width == -1 ? static_cast<int32_t>(x.valid[2]) : roi_width;
  // Each element steps on from the one before: height 4 and stride 6 advance Y by 24 bytes and UV
  // by 6 * 2 = 12. `r` must not be used from here on, since push_back may move the records.
  for (uint32_t b = 1; b < x.valid[0]; ++b) {
    qxrt_ri_input_info_t next = t.records.back();
    next.y_ptr += uint64_t{image.stride} * image.height;
    // A gray image has no UV plane in any batch element.
    if (next.uv_ptr != 0) next.uv_ptr += uint64_t{evenUp(image.stride)} * halfUp(image.height);
    t.records.push_back(next);
  }
}

// The data goes from the file to a host buffer, is padded there from the valid to the aligned
// shape, is converted into the model's layout in a cached buffer, and is then copied to device
// memory. Only the device buffer outlives the call, through buffersToFree. As with images, the
// caller must have appended this input's first record.
void SetUpDdrInput(modelInputTables& t, const cmdOptions& o, uint32_t model_index, uint32_t i, qxrt_feature_handle_t f,
                   const InputFacts& x, const Hooks& hooks, uint64_t& largest) {
  std::optional<RandomTempFile> random;
  std::string path;
  if (o.randomInput) {
    random.emplace(o.outputPath != nullptr ? o.outputPath : "./", x.validBytes);
    path = random->path;
  } else {
    path = o.inputFiles.at(model_index).at(i);
  }
  // Cleared so that an error number left by an earlier call cannot be mistaken for a failure of
  // this file.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  // A file that did not open gives -1 here, so it is reported by the size checks below (exit 26,
  // or 2 for a region list) and not by the read check with exit 27.
  const int64_t size = static_cast<int64_t>(file.tellg());
  file.seekg(0, std::ios::beg);

  int32_t operator_type = 0;
  QXDK_RUNNER_CHECK(qxrtGetFeatureOperatorType(&operator_type, f));
  // The host buffer holds the aligned tensor; it is never smaller than what is read into it.
  uint64_t host_size = std::max(x.alignedBytes, x.validBytes);
  std::vector<uint8_t> host;
  if (operator_type != kOutputByDetectionPostProcess) {
    if (size != static_cast<int64_t>(x.validBytes)) {
      std::cerr << "This input file [" << path << "] size [ " << size << "] is different from what is required ("
                << x.validBytes << ")" << std::endl;
      runnerExit(26);
    }
    host.assign(host_size, 0);
    if (size > 0) file.read(reinterpret_cast<char*>(host.data()), size);
  } else {
    uint32_t element_size = 0;
    QXDK_RUNNER_CHECK(qxrtGetElementSize(&element_size, static_cast<uint32_t>(x.elementType)));
    const uint64_t item = uint64_t{element_size} * x.valid[3];
    // The zero test comes first because it guards the remainder that follows it.
    if (item == 0 || size < 0 || static_cast<uint64_t>(size) % item != 0) {
      std::cerr << "RoiAlign input ROI file \"" << path << "\" has " << size << " bytes. But each "
                << " ROI item has " << item << " bytes. " << size << " % " << item << " != 0" << std::endl;
      runnerExit(2);
    }
    // Slot 0 of the list is taken by the header, which leaves valid[2] - 1 slots for items; the
    // test keeps a width of 0 from wrapping around.
    const uint64_t limit = x.valid[2] > 0 ? x.valid[2] - 1 : 0;
    // Items beyond the limit are dropped without a message. With 16-byte items, an 80-byte file
    // holds 5; a valid width of 4 allows 3, so the header is 48 and 48 bytes are read to offset 16
    // of a buffer of at least 64.
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(size) / item, limit);
    host_size = std::max<uint64_t>(host_size, (count + 1) * item);
    host.assign(host_size, 0);
    const uint32_t header = static_cast<uint32_t>(count * 16);
    std::memcpy(host.data(), &header, sizeof(header));
    if (count > 0) file.read(reinterpret_cast<char*>(host.data() + item), static_cast<std::streamsize>(count * item));
  }
  // Also catches a short read, since reading fewer bytes than asked for sets the stream's fail
  // state.
  if (!file) {
    std::cerr << "Fail to read data from " << path << " " << readFailureText(file) << std::endl;
    runnerExit(27);
  }
  file.close();

  const qxrt_nhwc_t aligned = Nhwc(x.aligned);
  const qxrt_nhwc_t valid = Nhwc(x.valid);
  void* buffer = host.empty() ? nullptr : host.data();
  // Padding is done in place, source and destination being the same buffer, which is why that
  // buffer was sized for the larger of the two shapes.
  QXDK_RUNNER_CHECK(qxrtAddPadding(buffer, aligned, buffer, valid, static_cast<uint32_t>(x.elementType)));
  const uint64_t cpu = hooks.cachedAlloc(x.alignedBytes, 1);
  // A zero address becomes status 7, so a failed allocation ends in the same fatal check as a
  // failed query.
  QXDK_RUNNER_CHECK(cpu != 0 ? 0 : 7);
  QXDK_RUNNER_CHECK(qxrtConvertLayout(Bytes(cpu), static_cast<uint32_t>(x.layout), buffer, 0,
                                      static_cast<uint32_t>(x.elementType), x.bigEndian, aligned));
  // Each flush follows the write it covers: the converted data is flushed before the copy reads
  // it, and the device buffer once the copy has filled it.
  tnx_mem_cache_flush(cpu, x.alignedBytes);
  const uint64_t device = hooks.deviceAlloc(x.alignedBytes, 0x10001);
  QXDK_RUNNER_CHECK(device != 0 ? 0 : 7);
  hooks.memcpyHook(device, cpu, x.alignedBytes, 0);
  tnx_mem_cache_flush(device, x.alignedBytes);
  hooks.cachedFree(cpu);
  host.clear();
  // The temporary file object is dropped only now, after the stream reading it has been closed.
  random.reset();

  t.buffersToFree.push_back(device);
  largest = std::max<uint64_t>(largest, x.alignedBytes);
  qxrt_ri_input_info_t& r = t.records.back();
  r.input_source = 0;
  r.feature_ptr = device;
  // The step comes from the aligned batch, the number of records from the valid one: 4096 aligned
  // bytes with an aligned batch of 4 give a step of 1024, and a valid batch of 3 gives records at
  // offsets 0, 1024 and 2048. An aligned batch of 0 gives step 0 instead of a division by zero.
  const uint64_t step = x.aligned[0] != 0 ? x.alignedBytes / x.aligned[0] : 0;
  for (uint32_t b = 1; b < x.valid[0]; ++b) {
    qxrt_ri_input_info_t next = t.records.back();
    next.feature_ptr += step;
    t.records.push_back(next);
  }
}

}  // namespace

// Appends to `tables`: firstRecordIndex and batchCounts get one entry per input, `records` one per
// batch element. Inputs with batches 1 and 4 added to empty tables give first indices 0 and 1 and
// five records. A valid batch of 0 still leaves one record, so batchCounts and the number of
// records differ there.
void setupModelInputs(modelInputTables& tables, const cmdOptions& options, uint32_t model_index,
                      const std::string& model_name, const qxrt_feature_handle_t* inputs, uint32_t input_count,
                      const qxrt_global_config_t& hooks_config) {
  (void)model_name;
  const Hooks hooks(hooks_config);
  uint64_t largest = 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < input_count; ++i) {
    const qxrt_feature_handle_t f = inputs[i];
    InputFacts x = QueryInput(f);
    if (x.source == 1 || x.source == 2) {
      // Resizer inputs need their entries as much as pyramid inputs; only pyramid inputs take
      // their valid H and W and their aligned W from them.
      const char* kind = x.source == 2 ? "pyramid" : "resizer";
      if (x.source == 2) {
        uint32_t model_stride = 0;
        QXDK_RUNNER_CHECK(qxrtGetInputPyramidStride(&model_stride, f));
      }
      // Each image input takes two entries, H then W, so index 2k + 1 must exist: the second image
      // input (k = 1) needs at least four.
      if (options.yuvImgSizes.size() <= 2 * size_t{k} + 1) {
        std::cerr << "ERROR: Missing --yuv-img-size for " << kind << " input index " << k << std::endl;
        runnerExit(2);
      }
      // Overwritten before the INPUT line is printed and before the image set-up, which takes its
      // default ROI size from these fields.
      if (x.source == 2) {
        x.valid[1] = static_cast<uint32_t>(options.yuvImgSizes[2 * k]);
        x.valid[2] = static_cast<uint32_t>(options.yuvImgSizes[2 * k + 1]);
      }
      if (options.yuvStrides.size() <= k) {
        std::cerr << "ERROR: Missing --yuv-stride for " << kind << " input index " << k << std::endl;
        runnerExit(2);
      }
      // This shows up only in the INPUT line; the image set-up takes its stride from the command
      // line or the model and reads only the batch from `aligned`.
      if (x.source == 2) x.aligned[2] = static_cast<uint32_t>(options.yuvStrides[k]);
    }
    // Taken before the record is appended, so that it is the index of this input's first record.
    tables.firstRecordIndex.push_back(static_cast<uint32_t>(tables.records.size()));
    tables.batchCounts.push_back(x.valid[0]);
    qxrt_ri_input_info_t record{};
    record.feature_handle = f;
    // The record must be in the table before either set-up function runs, because both write to
    // records.back() and copy it for further batch elements.
    tables.records.push_back(record);
    RunnerOut() << "INPUT[" << i << "]: " << x.name << ", aligned NHWC = " << Joined(x.aligned)
                << ", valid NHWC = " << Joined(x.valid) << ", element type = " << x.elementTypeName
                << ", input_source = " << x.sourceName << ", layout = " << x.layoutName << std::endl;
    if (x.source == 1 || x.source == 2) {
      SetUpImageInput(tables, options, model_index, i, k, f, x, largest);
      // Advances for image inputs only, so a DDR input between two images uses up no size, stride
      // or ROI entry.
      ++k;
    } else if (x.source == 0) {
      SetUpDdrInput(tables, options, model_index, i, f, x, hooks, largest);
    } else {
      std::cerr << "invalid input source." << std::endl;
      runnerExit(7);
    }
  }
  if (options.emptyEveryOtherInput && options.devTimes != 1) {
    const uint64_t size = std::max(kEmptyBufferSize, largest);
    // The allocation hook takes a 32-bit size, so a larger request must stop here and not be
    // truncated.
    QXDK_RUNNER_CHECK(size <= UINT32_MAX ? 0 : 7);
    const uint64_t empty = hooks.deviceAlloc(static_cast<uint32_t>(size), 0);
    QXDK_RUNNER_CHECK(empty != 0 ? 0 : 7);
    tables.buffersToFree.push_back(empty);
    // Copied after all inputs are set up, so the empty set has the same order, geometry and
    // regions as the real one and the same first indices apply. Only the addresses differ: every
    // batch element starts at the beginning of the one empty buffer.
    tables.emptyRecords = tables.records;
    for (qxrt_ri_input_info_t& r : tables.emptyRecords) r.feature_ptr = r.y_ptr = r.uv_ptr = empty;
  }
}

// Maps each device address to a CPU copy of its contents, so that restoreStageInputs can refill
// the buffers later. An address that several records share is saved once. Tensors are stored in
// layout 0, image planes byte for byte.
void saveStageInputs(savedInputMap& saved, const std::vector<const qxrt_ri_input_info_t*>& records) {
  const auto save = [&saved](uint64_t address, uint32_t size) -> uint64_t {
    // A null address is recorded as copy 0, which releaseStageInputs skips.
    if (address == 0) return 0;
    const uint64_t copy = tnx_cpumem_alloc(size, 1);
    QXDK_RUNNER_CHECK(copy != 0 ? 0 : 7);
    tnx_memcpy(copy, address, size, 1);
    return copy;
  };
  for (const qxrt_ri_input_info_t* r : records) {
    const qxrt_feature_handle_t f = r->feature_handle;
    uint32_t aligned[4] = {0, 0, 0, 0};
    QXDK_RUNNER_CHECK(qxrtGetFeatureAlignedDimension(aligned, f));
    if (r->input_source == 0) {
      if (saved.count(r->feature_ptr) != 0) continue;
      uint32_t size = 0;
      int32_t layout = 0;
      int32_t element_type = 0;
      uint8_t big_endian = 0;
      QXDK_RUNNER_CHECK(qxrtGetFeatureAlignedTotalByteSize(&size, f));
      QXDK_RUNNER_CHECK(qxrtGetFeatureLayoutType(&layout, f));
      QXDK_RUNNER_CHECK(qxrtGetFeatureElementType(&element_type, f));
      QXDK_RUNNER_CHECK(qxrtFeatureIsBigEndian(&big_endian, f));
      // The copy has the length of the whole aligned tensor, counted from this record's address.
      const uint64_t copy = save(r->feature_ptr, size);
      saved[r->feature_ptr] = copy;
      if (copy != 0) {
        // Converted in place to layout 0, the order in which fillStageInput numbers the elements
        // it clears.
        QXDK_RUNNER_CHECK(qxrtConvertLayout(Bytes(copy), 0, Bytes(copy), static_cast<uint32_t>(layout),
                                            static_cast<uint32_t>(element_type), big_endian, Nhwc(aligned)));
      }
    } else {
      // Sizes use the aligned height and the record's stride: 1x224 rows at stride 256 give 57344
      // bytes of Y and 112 * 256 = 28672 of UV. Both must fit the 32-bit sizes that the allocation
      // and the copy take.
      const uint64_t y_size = uint64_t{aligned[0]} * aligned[1] * r->img_stride;
      const uint64_t uv_size = uint64_t{aligned[0]} * halfUp(aligned[1]) * evenUp(r->img_stride);
      QXDK_RUNNER_CHECK(y_size <= UINT32_MAX && uv_size <= UINT32_MAX ? 0 : 7);
      if (saved.count(r->y_ptr) == 0) saved[r->y_ptr] = save(r->y_ptr, static_cast<uint32_t>(y_size));
      if (saved.count(r->uv_ptr) == 0) saved[r->uv_ptr] = save(r->uv_ptr, static_cast<uint32_t>(uv_size));
    }
  }
}

void releaseStageInputs(savedInputMap& saved) {
  for (const auto& [address, copy] : saved) {
    if (copy != 0) tnx_cpumem_free(copy);
  }
  // Emptying the map prevents a second free of the same copies, and lets a later saveStageInputs
  // take new ones, since it skips addresses already present.
  saved.clear();
}

// Writes the saved contents to `destination` with every element outside `roi` set to zero. The
// clearing is done on a temporary buffer, so the saved copy stays whole and can serve further
// stages. `saved_copy` must hold at least as many bytes as `shape` needs.
void fillStageInput(uint64_t destination, uint64_t saved_copy, qxrt_feature_handle_t feature, const int32_t shape[4],
                    const stageRoi& roi) {
  int32_t source = 0;
  QXDK_RUNNER_CHECK(qxrtGetInputFeatureSource(&source, feature));
  int32_t layout = 0;
  // An image plane keeps layout 0, so the conversion at the end leaves it in the order it was
  // saved.
  if (source == 0) QXDK_RUNNER_CHECK(qxrtGetFeatureLayoutType(&layout, feature));
  int32_t element_type = 0;
  QXDK_RUNNER_CHECK(qxrtGetFeatureElementType(&element_type, feature));
  uint32_t bits = 0;
  QXDK_RUNNER_CHECK(qxrtGetElementBitSize(&bits, static_cast<uint32_t>(element_type)));
  // Checked before the product below, where a negative dimension cast to unsigned would become a
  // huge one.
  RUNNER_INTERNAL_CHECK(shape[0] >= 0 && shape[1] >= 0 && shape[2] >= 0 && shape[3] >= 0,
                        std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + "x" + std::to_string(shape[2]) +
                            "x" + std::to_string(shape[3]) + " can not be cast to unsigned T4");
  const uint64_t elements = uint64_t(shape[0]) * uint64_t(shape[1]) * uint64_t(shape[2]) * uint64_t(shape[3]);
  RUNNER_INTERNAL_CHECK(elements <= UINT32_MAX, "element count " + std::to_string(elements) + " exceeds 32 bits");
  // Rounded up to whole bytes for elements narrower than a byte: 5 elements of 4 bits are 20 bits
  // and take 3 bytes.
  const uint64_t bytes = (elements * bits + 7) / 8;
  RUNNER_INTERNAL_CHECK(bytes <= UINT32_MAX, "byte size " + std::to_string(bytes) + " exceeds 32 bits");
  const uint64_t buffer = tnx_cpumem_alloc(static_cast<uint32_t>(bytes), 1);
  QXDK_RUNNER_CHECK(buffer != 0 ? 0 : 7);
  uint8_t big_endian = 0;
  QXDK_RUNNER_CHECK(qxrtFeatureIsBigEndian(&big_endian, feature));
  uint8_t* data = Bytes(buffer);
  if (bytes > 0) std::memcpy(data, Bytes(saved_copy), bytes);

  // The region is half open, and its end is computed in 64 bits so that it cannot overflow. A size
  // of 0 on one axis puts every element outside and clears the whole buffer.
  const auto inside = [&roi](int axis, int64_t at) {
    return at >= roi.coord[axis] && at < int64_t{roi.coord[axis]} + roi.size[axis];
  };
  // `e` is the element's running index in NHWC order; it advances in the loop header, so the
  // `continue` for kept elements moves it on too.
  uint64_t e = 0;
  for (int32_t n = 0; n < shape[0]; ++n) {
    for (int32_t h = 0; h < shape[1]; ++h) {
      for (int32_t w = 0; w < shape[2]; ++w) {
        for (int32_t c = 0; c < shape[3]; ++c, ++e) {
          if (inside(0, n) && inside(1, h) && inside(2, w) && inside(3, c)) continue;
          if (bits % 8 == 0) {
            std::memset(data + e * (bits / 8), 0, bits / 8);
          } else {
            // Narrow elements are cleared bit by bit from the low end of each byte, to spare
            // neighbours in the same byte: 4-bit element 3 covers bits 12 to 15, the upper half of
            // byte 1.
            for (uint64_t bit = e * bits; bit < (e + 1) * bits; ++bit) data[bit / 8] &= ~(1u << (bit % 8));
          }
        }
      }
    }
  }
  const qxrt_nhwc_t dims{shape[0], shape[1], shape[2], shape[3]};
  // The conversion to the model's layout has to come after the clearing, because the running index
  // is valid only in layout 0.
  QXDK_RUNNER_CHECK(qxrtConvertLayout(data, static_cast<uint32_t>(layout), data, 0, static_cast<uint32_t>(element_type),
                                      big_endian, dims));
  tnx_memcpy(destination, buffer, static_cast<uint32_t>(bytes), 0);
  tnx_mem_cache_flush(destination, static_cast<uint32_t>(bytes));
  tnx_cpumem_free(buffer);
}

// Refills the input buffers for one stage, keeping only the region the model reports as required
// by it. saveStageInputs must have run on the same addresses first. `batch_counts` is either
// empty, when each record stands for the feature's aligned batch, or runs parallel to `records`.
void restoreStageInputs(const savedInputMap& saved, qxrt_model_handle_t model, uint32_t stage,
                        const std::vector<const qxrt_ri_input_info_t*>& records,
                        const std::vector<uint32_t>& batch_counts) {
  RUNNER_INTERNAL_CHECK(
      batch_counts.empty() || batch_counts.size() == records.size(),
      std::to_string(batch_counts.size()) + " batch counts for " + std::to_string(records.size()) + " input records");
  // Each buffer is filled once per call; when records share an address, the region of the first
  // one applies.
  std::set<uint64_t> done;
  // Counts the batch elements that earlier records of the same feature have covered; a feature
  // seen for the first time starts at 0.
  std::map<qxrt_feature_handle_t, int32_t> batch_offset;
  const auto copy_of = [&saved](uint64_t address) {
    const auto it = saved.find(address);
    RUNNER_INTERNAL_CHECK(it != saved.end(), "no saved copy of the input buffer at " + std::to_string(address));
    return it->second;
  };
  for (size_t index = 0; index < records.size(); ++index) {
    const qxrt_ri_input_info_t& r = *records[index];
    const qxrt_feature_handle_t f = r.feature_handle;
    int32_t source = 0;
    QXDK_RUNNER_CHECK(qxrtGetInputFeatureSource(&source, f));
    int32_t region[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    QXDK_RUNNER_CHECK(qxrtGetModelStageRequiredInputRoi(region, model, stage, f));
    stageRoi roi;
    // The query returns the four NHWC start coordinates followed by the four sizes.
    for (int a = 0; a < 4; ++a) {
      roi.coord[a] = region[a];
      roi.size[a] = region[4 + a];
    }
    // The region counts batches over the whole feature, the record only over its own. With two
    // records of batch 2 and a region starting at batch 3, the first keeps start 3, beyond its
    // shape, and is cleared entirely; the second gets 3 - 2 = 1.
    roi.coord[0] = std::max(0, roi.coord[0] - batch_offset[f]);
    uint32_t aligned[4] = {0, 0, 0, 0};
    QXDK_RUNNER_CHECK(qxrtGetFeatureAlignedDimension(aligned, f));
    int32_t shape[4] = {static_cast<int32_t>(aligned[0]), static_cast<int32_t>(aligned[1]),
                        static_cast<int32_t>(aligned[2]), static_cast<int32_t>(aligned[3])};
    if (!batch_counts.empty()) shape[0] = static_cast<int32_t>(batch_counts[index]);
    if (source == 0) {
      if (done.insert(r.feature_ptr).second) fillStageInput(r.feature_ptr, copy_of(r.feature_ptr), f, shape, roi);
    } else {
      const int32_t stride = static_cast<int32_t>(r.img_stride);
      const int32_t top = r.roi_coord[1];
      const int32_t left = r.roi_coord[2];
      if (r.y_ptr != 0 && done.insert(r.y_ptr).second) {
        // The plane is treated as one image whose width is the stride, so the bytes between the
        // image's right edge and the stride are addressed, and cleared, as well.
        const int32_t y_shape[4] = {1, shape[1], stride, 1};
        stageRoi y_roi;
        // The stage's region is relative to the record's ROI, so the ROI's origin is added: top 10
        // and region row 4 keep rows from 14 on.
        const int32_t coord[4] = {roi.coord[0], roi.coord[1] + top, roi.coord[2] + left, roi.coord[3]};
        const int32_t size[4] = {roi.size[0], roi.size[1], roi.size[2], std::min(roi.size[3], 1)};
        std::copy(coord, coord + 4, y_roi.coord);
        std::copy(size, size + 4, y_roi.size);
        fillStageInput(r.y_ptr, copy_of(r.y_ptr), f, y_shape, y_roi);
      }
      if (r.uv_ptr != 0 && done.insert(r.uv_ptr).second) {
        // Width counts UV pairs, and the total matches what saveStageInputs stored for one image:
        // height 5 and stride 7 give 3 * 4 * 2 = 24 bytes, the same as halfUp(5) * evenUp(7).
        const int32_t uv_shape[4] = {1, (shape[1] + 1) / 2, (stride + 1) / 2, 2};
        // Region channel counts of 0, 1, 2 and 3 give 0, 1, 1 and 2 UV channels.
        const int32_t c = roi.size[3] >= 3 ? 2 : (roi.size[3] == 2 ? 1 : roi.size[3]);
        stageRoi uv_roi;
        // Starts and sizes are halved rounding up: luma row 14 maps to UV row 7, row 15 to row 8,
        // and 21 rows to 11.
        const int32_t coord[4] = {roi.coord[0], (top + roi.coord[1] + 1) / 2, (left + roi.coord[2] + 1) / 2,
                                  roi.coord[3]};
        const int32_t size[4] = {roi.size[0], (roi.size[1] + 1) / 2, (roi.size[2] + 1) / 2, c};
        std::copy(coord, coord + 4, uv_roi.coord);
        std::copy(size, size + 4, uv_roi.size);
        fillStageInput(r.uv_ptr, copy_of(r.uv_ptr), f, uv_shape, uv_roi);
      }
    }
    // Runs for every record, also when its buffer was already filled, so that later records of the
    // feature get the right offset.
    batch_offset[f] += shape[0];
  }
}

}  // namespace qxdk
