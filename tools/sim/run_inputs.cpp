// qxdk-sim's input preparation: feature maps padded, converted to the model's layout and dumped,
// RoiAlign ROI lists, and images through the runners' image reader.
#include "tools/sim/run_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/report.h"
#include "common/runtime_status.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/tnx_driver.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/layout_table.h"
#include "runtime/layout/nhwc.h"
#include "runtime/layout/padding.h"
#include "tools/common/image_input.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/simulator_main.h"

// Turns the input files of a run into device memory and into the entries that describe it to the
// runtime. PrepareRunInputs checks the layouts of all model inputs first and then handles the
// files one by one according to their input's source. Source 0 is read into host memory, padded,
// converted to the model's layout and copied to the device; sources 1 and 2 go through the image
// reader, which delivers device addresses itself. InputFacts carries the shape through these
// steps, and a user shape may replace its valid part on the way. The caller owns the device memory
// afterwards.
#define QXDK_RUN_LOG(...) qxrtInternalWriteLogLine(1, nullptr, __LINE__, "RunFromQxm", QXDK_SOURCE_ID, __VA_ARGS__)

namespace qxdk {

namespace {

// Ends the run when the shapes given by the user do not fit the model.
constexpr int32_t kStatusForDeveloper = 57;
constexpr int32_t kOperatorRoiList = 2;  // the input is the ROI list of a RoiAlign

// One input's properties, queried once per file. `valid` is the real extent of the data and may be
// replaced by the user's shape; `aligned` is the padded extent in memory and stays as the model
// has it.
struct InputFacts {
  uint32_t source = 0;
  uint32_t valid[4] = {};
  uint32_t aligned[4] = {};
  uint32_t layout = 0;
  uint8_t big_endian = 0;
  uint32_t element_type = 0;
  const char* name = "";
};

InputFacts FactsOf(qxrt_feature_handle_t feature) {
  InputFacts facts;
  int32_t source = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureSource(&source, feature));
  facts.source = static_cast<uint32_t>(source);
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidDimension(facts.valid, feature));
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureAlignedDimension(facts.aligned, feature));
  int32_t layout = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureLayoutType(&layout, feature));
  facts.layout = static_cast<uint32_t>(layout);
  QXDK_CHECK_RUNTIME_STATUS(qxrtFeatureIsBigEndian(&facts.big_endian, feature));
  int32_t element_type = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureElementType(&element_type, feature));
  facts.element_type = static_cast<uint32_t>(element_type);
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureName(&facts.name, feature));
  return facts;
}

qxrt_nhwc_t Nhwc(const uint32_t dims[4]) {
  return {static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]), static_cast<int32_t>(dims[2]),
          static_cast<int32_t>(dims[3])};
}

// The first factor is widened, so the whole product is formed in 64 bits: 65536 x 65536 x 1 x 1
// gives 4294967296 instead of wrapping to 0.
uint64_t Product(const uint32_t dims[4]) { return uint64_t{dims[0]} * dims[1] * dims[2] * dims[3]; }

// "<dir>/input_<i>_<name>_<N>x<H>x<W>x<C>_<type>_<layout>.bin", every '/' after "<dir>/" made '_'.
std::string InputDumpName(const char* dir, uint32_t index, const InputFacts& facts, const char* type_name,
                          const char* layout_name) {
  char buffer[4096];
  // Called for its length alone; the next call overwrites the buffer. For the directory "out" it
  // gives 4, the position where the file name starts.
  const int prefix = std::snprintf(buffer, sizeof buffer, "%s/", dir);
  const int size = std::snprintf(buffer, sizeof buffer, "%s/input_%d_%s_%ux%ux%ux%u_%s_%s.bin", dir,
                                 static_cast<int>(index), facts.name, facts.aligned[0], facts.aligned[1],
                                 facts.aligned[2], facts.aligned[3], type_name, layout_name);
  // snprintf returns the length it would have needed, so this check also catches a cut-off name
  // before `size` is used to build the string.
  QXDK_ASSERT(size < 4095);
  std::string name(buffer, static_cast<size_t>(size));
  // Starting behind the directory keeps its separators. An input "a/b" in "out" becomes
  // "out/input_0_a_b_...", so the name cannot point into a subdirectory.
  for (size_t i = static_cast<size_t>(prefix); i < name.size(); ++i)
    if (name[i] == '/') name[i] = '_';
  return name;
}

// Creates or overwrites the file; an empty buffer leaves an empty file. A failed open or a short
// write ends the run with status 2.
void WriteDump(const std::string& name, const uint8_t* bytes, size_t size) {
  errno = 0;
  FILE* file = std::fopen(name.c_str(), "wb+");
  if (file == nullptr)
    RaiseUserError("", FormatToString("cannot open (for writing) ", name, ": ", std::strerror(errno)), 2);
  const size_t written = size == 0 ? 0 : std::fwrite(bytes, 1, size, file);
  // Taken before fclose, which may change errno itself.
  const int error = errno;
  std::fclose(file);
  if (written != size) {
    RaiseUserError(
        "",
        FormatToString("Expect to read ", size, " bytes from ", name, ", but ", written, ": ", std::strerror(error)),
        2);
  }
}

// `data` in the valid shape, padded to the aligned shape and converted to the input's layout.
std::vector<uint8_t> PaddedInLayout(const std::vector<uint8_t>& data, const InputFacts& facts, uint32_t aligned_bytes) {
  // Padding comes first, while the data is still in layout 0, and the conversion then works on the
  // aligned shape. With one-byte elements, valid 1x2x3x3 and aligned 1x2x4x4 turn 18 bytes into
  // 32, and both buffers have that larger size.
  std::vector<uint8_t> padded(aligned_bytes, 0);
  QXDK_CHECK_RUNTIME_STATUS(
      qxrtAddPadding(padded.data(), Nhwc(facts.aligned), data.data(), Nhwc(facts.valid), facts.element_type));
  std::vector<uint8_t> converted(aligned_bytes, 0);
  QXDK_CHECK_RUNTIME_STATUS(qxrtConvertLayout(converted.data(), facts.layout, padded.data(), 0, facts.element_type,
                                              facts.big_endian, Nhwc(facts.aligned)));
  return converted;
}

// The bytes of a feature file as the model input wants them: padded and in the input's layout.
std::vector<uint8_t> DdrFeatureBytes(const InputFileRecord& file, InputFacts& facts, uint32_t valid_bytes,
                                     uint32_t aligned_bytes, const SimRunRecord& record) {
  std::vector<uint8_t> data;
  // Without user shapes, the model's valid size is the size passed for the file.
  if (record.user_shape_count == 0) {
    data = ReadWholeFile(file.path, {valid_bytes});
  } else {
    // Indexed by model input, not by file. PrepareRunInputs has already made sure that there is
    // one shape per model input and that input_index is in range.
    const ShapeNhwc& shape = record.user_shapes[file.input_index];
    uint32_t element_size = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementSize(&element_size, facts.element_type));
    // Elements times their size, so that a file of half the bytes of an int16 shape is refused.
    const uint32_t dims[4] = {shape.n, shape.h, shape.w, shape.c};
    // For int16, a shape of 1x4x4x8 has 128 elements and so needs 256 bytes.
    const uint64_t product = Product(dims) * element_size;
    if (product > valid_bytes) {
      QXDK_RUN_LOG("User specified size %dx%dx%dx%d (%zu) is greater than the total size %zu\n",
                   static_cast<int>(shape.n), static_cast<int>(shape.h), static_cast<int>(shape.w),
                   static_cast<int>(shape.c), static_cast<size_t>(product), static_cast<size_t>(valid_bytes));
      CheckRuntimeStatus(kStatusForDeveloper, QXDK_SOURCE_ID, __LINE__);
    }
    data = ReadWholeFile(file.path, {valid_bytes, static_cast<size_t>(product)});
    // Writes into the caller's facts: the padding now starts from the user's shape, and the caller
    // takes its number of entries and its frame count from the new N.
    std::memcpy(facts.valid, dims, sizeof dims);
  }
  return PaddedInLayout(data, facts, aligned_bytes);
}

// The ROI buffer of a RoiAlign input: the item count x 16, then the items, one a row of the valid
// shape; padded to the aligned shape and in the input's layout like any feature, so that each item
// starts a row of the aligned channels, where the runtime reads it.
std::vector<uint8_t> RoiListBytes(const InputFileRecord& file, const InputFacts& facts, uint32_t valid_bytes,
                                  uint32_t aligned_bytes) {
  // No expected size is passed, since the number of ROIs may vary; the checks below judge the
  // length.
  const std::vector<uint8_t> bytes = ReadWholeFile(file.path, {});
  // Zeroed, so that slots behind the last item hold zeros when the file has fewer items than the
  // input has room for.
  std::vector<uint8_t> buffer(valid_bytes, 0);
  uint32_t element_size = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementSize(&element_size, facts.element_type));
  // An item is one row of valid channels: 4 channels of 4 bytes make 16 bytes.
  const uint64_t item = uint64_t{facts.valid[3]} * element_size;
  // The zero test must come first, because the remainder by zero is undefined.
  if (item == 0 || bytes.size() % item != 0) {
    ReportErrorAndExit("RoiAlign input ROI file \"", file.path, "\" has ", bytes.size(),
                       " bytes. But each  ROI item has ", item, " bytes. ", bytes.size(), " % ", item, " != 0");
  }
  uint64_t items = bytes.size() / item;
  // One row of W is reserved for the header, so W = 101 leaves 100 items. Items beyond that are
  // dropped without a message.
  const uint64_t most = facts.valid[2] == 0 ? 0 : facts.valid[2] - 1;
  if (items > most) items = most;
  // The buffer holds the header slot and the kept items: never more than valid W items of C.
  const uint64_t room = buffer.size() >= item ? buffer.size() / item - 1 : 0;
  if (items > room) items = room;
  if (buffer.size() >= 4) {
    // Three items give a header of 48.
    const uint32_t header = static_cast<uint32_t>(items * 16);
    std::memcpy(buffer.data(), &header, 4);
  }
  // The first slot belongs to the header, so the items begin one item size in: with 16-byte items,
  // three of them fill bytes 16 to 63. The test also avoids a memcpy from the possibly null data
  // pointer of an empty file.
  if (items != 0) std::memcpy(buffer.data() + item, bytes.data(), items * item);
  return PaddedInLayout(buffer, facts, aligned_bytes);
}

// Copies through a host-side staging buffer, which is freed again before returning. The returned
// device address belongs to the caller and ends up in an entry's feature_ptr, through which the
// run releases it.
uint64_t ToDevice(const std::vector<uint8_t>& bytes, uint32_t core_mask) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const uint64_t staging = tnx_cpumem_alloc(size, 1);
  const uint64_t device = tnx_mem_alloc(size, static_cast<int32_t>(core_mask << 16));
  // Both allocations are checked together before either address is used.
  if (staging == 0 || device == 0) CheckRuntimeStatus(7, QXDK_SOURCE_ID, __LINE__);
  std::memcpy(reinterpret_cast<void*>(staging), bytes.data(), size);
  QXDK_CHECK_RUNTIME_STATUS(tnx_memcpy(device, staging, size, 0));
  tnx_cpumem_free(staging);
  return device;
}

}  // namespace

int32_t PackedDimensionOrder(uint32_t order_number) {
  static constexpr int32_t kPacked[15] = {27, 30, 54, 57, 120, 45, 198, 75, 147, 39, 78, 135, 141, 201, 99};
  // All table values are positive, so -1 clearly marks a number outside 0 to 14; PrepareRunInputs
  // answers it with status 25.
  return order_number < 15 ? kPacked[order_number] : -1;
}

// Fills `out` from scratch; first_entries and frame_counts follow the order of `files`. It also
// raises record->frames_per_run, which the caller must have set beforehand. Errors end the run
// instead of being returned.
void PrepareRunInputs(qxrt_model_handle_t model, uint32_t core_mask, const InputFileRecord* files, uint32_t count,
                      SimRunRecord* record, PreparedInputs& out) {
  out = PreparedInputs{};
  uint32_t input_count = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureNumber(&input_count, model));
  const qxrt_feature_handle_t* features = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputFeatureHandles(&features, model));
  // Covers every model input, including one that no file names, and finishes before any device
  // memory is allocated.
  for (uint32_t i = 0; i < input_count; ++i) {
    uint32_t valid[4] = {};
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidDimension(valid, features[i]));
    int32_t layout = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureLayoutType(&layout, features[i]));
    const qxrt_layout_info_t* info = nullptr;
    QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetLayoutInfo(&info, static_cast<uint32_t>(layout)));
    const int32_t packed = PackedDimensionOrder(info->order_type);
    if (packed < 0) CheckRuntimeStatus(25, QXDK_SOURCE_ID, __LINE__);
    // The entries made below reach later frames by stepping a whole frame at a time, which needs
    // each frame in one piece. With N = 1 there is no second frame, so such an order is accepted.
    if (packed >= 65 && valid[0] >= 2) {
      const char* layout_name = "";
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetLayoutName(&layout_name, static_cast<uint32_t>(layout)));
      const char* name = "";
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureName(&name, features[i]));
      ReportErrorAndExit("Model input ", name, ", it's layout order N must in the outermost, but the layout is ",
                         layout_name);
    }
  }
  // User shapes are given for all inputs or for none; a partial list would leave indexes without a
  // shape.
  if (record->user_shape_count != 0 && record->user_shape_count != input_count) {
    QXDK_RUN_LOG("Unexpected input number %u, expect %u\n", record->user_shape_count, input_count);
    CheckRuntimeStatus(kStatusForDeveloper, QXDK_SOURCE_ID, __LINE__);
  }
  // With one file per model input, a file stands for the whole batch and gets an entry for each
  // frame. With any other number, each file gets a single entry: one file for a single input of N
  // = 4 yields four entries, four files yield one each.
  const bool whole_batches = count == input_count;
  out.file_entries.resize(count);
  for (uint32_t f = 0; f < count; ++f) {
    const InputFileRecord& file = files[f];
    QXDK_CHECK(file.input_index < input_count, "input index ", file.input_index);
    const qxrt_feature_handle_t feature = features[file.input_index];
    InputFacts facts = FactsOf(feature);
    // Read before a user shape can replace N, so this reflects the batch recorded in the model.
    if (facts.valid[0] > record->frames_per_run) record->frames_per_run = facts.valid[0];
    if (facts.aligned[0] > out.largest_aligned_n) out.largest_aligned_n = facts.aligned[0];
    std::vector<qxrt_ri_input_info_t>& entries = out.file_entries[f];
    if (facts.source == 0) {
      uint32_t valid_bytes = 0;
      uint32_t aligned_bytes = 0;
      int32_t operator_type = 0;
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidTotalByteSize(&valid_bytes, feature));
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureAlignedTotalByteSize(&aligned_bytes, feature));
      QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureOperatorType(&operator_type, feature));
      std::vector<uint8_t> bytes;
      // A ROI list takes its own path and is not dumped; the other memory inputs are written out
      // in exactly the bytes sent to the device.
      if (operator_type == kOperatorRoiList) {
        bytes = RoiListBytes(file, facts, valid_bytes, aligned_bytes);
      } else {
        bytes = DdrFeatureBytes(file, facts, valid_bytes, aligned_bytes, *record);
        const char* type_name = "";
        QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementTypeName(&type_name, facts.element_type));
        const qxrt_layout_info_t* info = nullptr;
        QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetLayoutInfo(&info, facts.layout));
        // Numbered by position in the file list, not by input index, so two files for the same
        // input get different dump names.
        WriteDump(InputDumpName(record->output_dir, f, facts, type_name, info->name), bytes.data(), bytes.size());
      }
      const uint64_t device = ToDevice(bytes, core_mask);
      out.input_bytes += bytes.size();
      qxrt_ri_input_info_t entry{};
      entry.input_source = 0;
      entry.feature_handle = feature;
      entry.feature_ptr = device;
      entries.push_back(entry);
      // The distance between frames comes from the aligned size: 4096 bytes with aligned N = 4
      // give 1024, so the frames start at 0, 1024, 2048 and 3072. An N of zero gives a step of 0
      // instead of a division by zero.
      const uint64_t step = facts.aligned[0] == 0 ? 0 : bytes.size() / facts.aligned[0];
      // Starts at 1 because the first frame's entry is already in the list.
      for (uint32_t k = 1; whole_batches && k < facts.valid[0]; ++k) {
        entry.feature_ptr = device + k * step;
        entries.push_back(entry);
      }
    } else {
      QXDK_ASSERT(facts.source == 1 || facts.source == 2);
      uint32_t frames = whole_batches ? facts.valid[0] : 1;
      // Zero means that the file record gives no size, and the model's own height or width is
      // taken.
      const uint32_t height = file.image_height != 0 ? file.image_height : facts.valid[1];
      const uint32_t width = file.image_width != 0 ? file.image_width : facts.valid[2];
      uint32_t stride = 0;
      if (facts.source == 2) QXDK_CHECK_RUNTIME_STATUS(qxrtGetInputPyramidStride(&stride, feature));
      // A stride given with the file wins over the one recorded in the model.
      if (file.stride != 0) stride = file.stride;
      bool longer = false;
      if (record->user_shape_count != 0) {
        const ShapeNhwc& shape = record->user_shapes[file.input_index];
        // For image inputs the user's shape may change N alone; height, width and channels must
        // match the model.
        if (shape.h != facts.valid[1] || shape.w != facts.valid[2] || shape.c != facts.valid[3]) {
          QXDK_RUN_LOG("pyramid/resizer does not allow to specify different h/w/c other than what recorded in QXM\n");
          CheckRuntimeStatus(kStatusForDeveloper, QXDK_SOURCE_ID, __LINE__);
        }
        if (frames >= 2) {
          if (shape.n > frames) {
            QXDK_RUN_LOG("pyramid/resizer specifies too big dynamic n\n");
            CheckRuntimeStatus(kStatusForDeveloper, QXDK_SOURCE_ID, __LINE__);
          }
          // With a model batch of 4 and a user N of 2, two frames are read, and `longer` tells the
          // reader that this is less than the full batch.
          if (shape.n < frames) {
            frames = shape.n;
            longer = true;
          }
        }
        // From here on the user's N decides how many entries are made and which frame count is
        // reported.
        facts.valid[0] = shape.n;
      }
      // Two or more channels mean a UV plane besides Y. With a single channel the image is gray
      // and its uv_ptr stays 0.
      const bool nv12 = facts.valid[3] >= 2;
      uint64_t y = 0;
      uint64_t uv = 0;
      QXDK_CHECK_RUNTIME_STATUS(qxrtToolReadGrayOrNV12ToTnx(file.path, frames, height, width, stride, file.stride_given,
                                                            longer ? 1 : 0, nv12 ? 1 : 0, &y, &uv));
      // Rounded up, so that an odd height keeps its last chroma row: 5 rows of Y have 3 rows of
      // UV. In the same way a stride of 641 becomes a UV pitch of 642.
      const uint64_t half_height = (uint64_t{height} + 1) / 2;
      // The reader puts the UV rows at the stride rounded up to even (a whole number of pairs), so
      // each frame's UV plane starts where it wrote it, and the input bytes count those rows.
      const uint64_t uv_pitch = (uint64_t{stride} + 1) & ~uint64_t{1};
      // Two frames of height 480 and stride 640 count 614400 bytes for Y and, with UV, another
      // 307200.
      out.input_bytes += uint64_t{height} * stride * frames;
      if (nv12) out.input_bytes += uv_pitch * half_height * frames;
      qxrt_ri_input_info_t entry{};
      entry.input_source = facts.source;
      entry.feature_handle = feature;
      entry.y_ptr = y;
      entry.uv_ptr = nv12 ? uv : 0;
      entry.img_height = height;
      entry.img_width = width;
      entry.img_stride = stride;
      // The indexes match those of the shape, 1 for height and 2 for width; index 0 keeps its
      // zero.
      entry.roi_coord[1] = file.roi_top;
      entry.roi_coord[2] = file.roi_left;
      // Without a ROI size, the ROI is as large as the model's input, not as large as the image.
      entry.roi_size[1] = static_cast<int32_t>(file.roi_height != 0 ? file.roi_height : facts.valid[1]);
      entry.roi_size[2] = static_cast<int32_t>(file.roi_width != 0 ? file.roi_width : facts.valid[2]);
      entries.push_back(entry);
      for (uint32_t k = 1; whole_batches && k < facts.valid[0]; ++k) {
        // Only the plane addresses differ between frames: at height 480 and stride 640, frame 2
        // starts 614400 bytes after y. Image size and ROI are shared by all entries of the file.
        entry.y_ptr = y + uint64_t{k} * height * stride;
        if (nv12) entry.uv_ptr = uv + k * half_height * uv_pitch;
        entries.push_back(entry);
      }
      // Checking the last entry covers them all, since they share one ROI. A left coordinate of 32
      // passes, 40 ends the run with status 2; source 1 has no such rule.
      if (facts.source == 2 && entries.back().roi_coord[2] % 16 != 0) {
        RaiseUserError("",
                       FormatToString("error: pyramid input roi coord w (", entries.back().roi_coord[2],
                                      ") is not aligned to 16."),
                       2);
      }
    }
    // Taken after the last push_back for this file, because a growing vector would move its
    // entries and leave the pointer dangling. Both branches add at least one entry, so there is
    // one to point to.
    out.first_entries.push_back(entries.data());
    out.frame_counts.push_back(facts.valid[0]);
  }
}

}  // namespace qxdk
