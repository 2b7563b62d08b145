// The text dumps of a finished run instance's outputs: an integer file with the stored values and a
// float file with the dequantised ones per output, in the detection, RCNN, filter or dense format.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/element_type.h"
#include "runtime/base/file_stream.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/model/feature_types.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

// Writes the outputs of a run instance as text, one integer file and one float file each. For
// every output the feature entry, its quantisation values and its data are gathered into one
// struct, and the operator type then selects a detection, RCNN, filter or dense writer. The
// writers check sizes against the byte count in that struct before reading values, and print
// through a pair of streams that keeps the first write error. Streams, paths and data are released
// in one place after the writer returns, whatever its status. A failed output does not stop the
// ones after it.
int16_t RdI16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint16_t RdU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The copy allows any alignment, which the packed rows do not promise.
float RdF32(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// What one output's formats read: its entry, quantisation values and data.
struct DumpOutput {
  // A copy of the feature entry; the scale and shift pointers below point into the model record
  // instead and are not freed here.
  FeatureInfo info;
  const float* scales = nullptr;    // scale-quantised
  const uint8_t* shifts = nullptr;  // shift-quantised
  // Set once the output has been fetched. DumpOne owns the buffer and frees it after the writer
  // has returned.
  const uint8_t* data = nullptr;
  // The limit the writers check their row and box counts against.
  uint64_t data_bytes = 0;
  // Stays -1 for an output without a dynamic N, which WriteDense takes as the full valid N.
  int32_t dynamic_n = -1;
  int32_t quanti = QUANTIZED_BY_NONE;
};

// The pair of files of one output; the first failed write stops further lines of that file.
struct DumpFiles {
  QxrtFileStream integer;
  QxrtFileStream real;
  // Shared by both files. The writers do not look at it; DumpOne picks it up after they return.
  int32_t status = qxrtSuccess;
  // The format attribute counts the hidden object argument as the first, so the format string is
  // argument 2.
  void Int(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    Write(&integer, format, args);
    va_end(args);
  }
  void Float(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    Write(&real, format, args);
    va_end(args);
  }

 private:
  // Every piece is one value or one short line, well inside the buffer.
  void Write(QxrtFileStream* file, const char* format, va_list args) __attribute__((format(printf, 3, 0))) {
    // A file without an open stream swallows the text and leaves the status as it is.
    if (file->stream == nullptr) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    if (FileStreamPrintf(file, "%s", text) != 0 && status == qxrtSuccess) status = qxrtErrorCannotOpenFile;
  }
};

// Boxes lie 16 bytes apart after a 16-byte lead-in, so two boxes need 48 bytes. The size is
// checked for all of them before the first is printed, so a short buffer yields no partial list.
int32_t WriteBoxes(DumpFiles& files, const DumpOutput& o, uint32_t n) {
  if (o.data_bytes < 16 + uint64_t{16} * n) return qxrtErrorInvalidOutputData;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* box = o.data + 16 + 16 * k;
    // A box prints four signed 16-bit words, then a signed and an unsigned byte; bytes 10 to 15
    // are not read.
    files.Int("%d %d %d %d %d %d\n", RdI16(box), RdI16(box + 2), RdI16(box + 4), RdI16(box + 6),
              static_cast<int8_t>(box[8]), box[9]);
  }
  return qxrtSuccess;
}

int32_t WriteDetection(DumpFiles& files, const DumpOutput& o) {
  const uint32_t type = o.info.definer;
  // DumpOne calls this for types 2, 4 and 6 only, so the last name stands for 6.
  files.Int("#operator: %s\n", type == 2   ? "DETECTION_POST_PROCESS"
                               : type == 4 ? "DETECTION_POST_PROCESS_STABLE_SORT"
                                           : "AUX_DPP_STABLE_SORT");
  // The count sits in the upper 12 bits of the first word: 0x0030 gives 3. Data under two bytes
  // counts as no boxes and is then refused by WriteBoxes.
  const uint32_t n = o.data_bytes >= 2 ? RdU16(o.data) >> 4 : 0;
  files.Int("#box_num = %d\n", static_cast<int32_t>(n));
  return WriteBoxes(files, o, n);
}

// The int16 form shares the box layout of the detection outputs and goes to the integer file. The
// other form holds floats and goes to the float file alone.
int32_t WriteRcnn(DumpFiles& files, const DumpOutput& o) {
  if (o.info.element_type == ELEMENT_TYPE_INT16) {
    files.Int("#operator: RCNN_POST_PROCESS\n");
    files.Int("#elem_type: int16 \n");
    const uint32_t n = o.data_bytes >= 2 ? RdU16(o.data) >> 4 : 0;
    files.Int("#box_num = %d\n", static_cast<int32_t>(n));
    return WriteBoxes(files, o, n);
  }
  files.Float("#opeartor: RCNN_POST_PROCESS\n");
  files.Float("#elem_type: float \n");
  const float first = o.data_bytes >= 4 ? RdF32(o.data) : 0.0f;
  // The range test keeps the conversion defined, and NaN ends up as 0 boxes. The float is a byte
  // length of 24-byte boxes, so 48.0 gives 2, which needs 72 bytes with the 24 leading ones.
  const uint32_t n = first >= 0 && first < 4294967296.0f ? static_cast<uint32_t>(first) / 24 : 0;
  files.Float("#box_num = %u\n", n);
  if (o.data_bytes < 24 + uint64_t{24} * n) return qxrtErrorInvalidOutputData;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* box = o.data + 24 + 24 * k;
    // A float widens to double exactly, and 21 significant digits are enough to read the same
    // float back.
    files.Float("%.20e %.20e %.20e %.20e %.20e %.20e\n", double{RdF32(box)}, double{RdF32(box + 4)},
                double{RdF32(box + 8)}, double{RdF32(box + 12)}, double{RdF32(box + 16)}, double{RdF32(box + 20)});
  }
  return qxrtSuccess;
}

// x dequantised by entry e: times the scale, or divided by 2 to the shift (modulo 32), in float.
float Dequantised(const DumpOutput& o, float x, uint32_t e) {
  if (o.scales != nullptr) return x * o.scales[e];
  // A shift of 3 divides by 8, so 40 becomes 5. The modulo keeps the shift below the width of the
  // 32-bit constant, where a larger one would be undefined.
  if (o.shifts != nullptr) return x / static_cast<float>(1u << (o.shifts[e] % 32));
  return x;
}

// Works in two passes: the first checks the row count of each block and that its rows lie inside
// the data, the second prints. The printing pass does no bounds checks of its own, so it must stay
// behind the first.
int32_t WriteFilter(DumpFiles& files, const DumpOutput& o) {
  const FeatureInfo& f = o.info;
  const bool wide = f.element_type == ELEMENT_TYPE_INT16;
  const uint64_t e = wide ? 2 : 1;
  const uint32_t ah = f.aligned_dims[1], aw = f.aligned_dims[2], ac = f.aligned_dims[3];
  const uint32_t vn = f.valid_dims[0], vc = f.valid_dims[3];
  const uint64_t block = (uint64_t{ah} * aw * ac + 16) * e;
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const bool second = march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
  // On the three marches named above a row takes its valid bytes rounded up to 16: 20 int8
  // channels give 35 / 16 * 16 = 32. On the others the aligned channel count is the step.
  const uint64_t stride = second ? (e * vc + 15) / 16 * 16 : ac;
  // Every block's row count, and every row it names inside the data.
  uint64_t total = 0;
  for (uint32_t b = 0; b < vn; ++b) {
    const uint64_t at = b * block;
    // The four bytes of the row count must be inside the data before they are read.
    if (at + 4 > o.data_bytes) return qxrtErrorInvalidOutputData;
    const int32_t rows = RdI32(o.data + at);
    if (rows < 0) return qxrtErrorInvalidOutputData;
    // The last row needs only its valid bytes, not a full step: 3 rows of 20 int8 channels, 32
    // bytes apart, need 16 + 64 + 20 = 100 bytes from the block start. Zero rows skip the test, as
    // rows - 1 would wrap around.
    if (rows > 0 && at + 16 + (static_cast<uint64_t>(rows) - 1) * stride + e * vc > o.data_bytes) {
      return qxrtErrorInvalidOutputData;
    }
    total += static_cast<uint32_t>(rows);
  }
  // Each row starts with four 16-bit words printed as four columns. In int8 rows they take the
  // room of eight channels, so 20 channels give 4 + 12 = 16 columns; in int16 rows a word is one
  // channel and the counts agree.
  const uint32_t columns = wide ? vc : vc - 4;
  const uint32_t aligned_columns = wide ? ac : ac - 4;
  files.Int("#operator: FILTER\n");
  files.Int(wide ? "#elem_type: int16 \n" : "#elem_type: int8 \n");
  files.Int("#total_batch = %u\n", vn);
  files.Int("#valid_dim = %ux%u\n", static_cast<uint32_t>(total), columns);
  files.Int("#align_dim = %ux%u\n", static_cast<uint32_t>(total), aligned_columns);
  // Index of the first channel behind the four leading words, 8 bytes in either element type.
  const uint32_t first_value = wide ? 4 : 8;
  // Passes the start of each row to the given function, block by block, so that both files list
  // the same rows in the same order.
  auto each_row = [&](auto write) {
    for (uint32_t b = 0; b < vn; ++b) {
      const int32_t rows = RdI32(o.data + b * block);
      for (int32_t r = 0; r < rows; ++r) write(o.data + b * block + 16 + static_cast<uint64_t>(r) * stride);
    }
  };
  each_row([&](const uint8_t* row) {
    // The second word is the only signed one of the four; the float file dequantises it as the
    // score.
    files.Int("%u %d %u %u ", RdU16(row), RdI16(row + 2), RdU16(row + 4), RdU16(row + 6));
    for (uint32_t v = first_value; v < vc; ++v) {
      files.Int("%d ", wide ? RdI16(row + 2 * v) : static_cast<int8_t>(row[v]));
    }
    files.Int("\n");
  });
  // The float file follows once the integer file is closed.
  qxrtInternalCloseFstreamWithErrHeader(&files.integer, "");
  files.Float("#operator: FILTER\n");
  files.Float("#elem_type: float \n");
  files.Float("#total_batch = %u\n", vn);
  files.Float("#valid_dim = %ux%u\n", static_cast<uint32_t>(total), columns);
  // The score word starts at byte 2, which is channel 1 for int16 and channel 2 for int8, and it
  // is dequantised with that channel's entry.
  const uint32_t score_entry = wide ? 1 : 2;
  const bool have_entry = vc > score_entry;
  each_row([&](const uint8_t* row) {
    const float f1 = RdI16(row + 2);
    float score = f1;
    if (o.quanti != QUANTIZED_BY_NONE) {
      // An unquantised score is printed as stored. A quantised one whose scale or shift cannot be
      // looked up is printed as 0.
      score = have_entry && (o.scales != nullptr || o.shifts != nullptr) ? Dequantised(o, f1, score_entry) : 0.0f;
    }
    files.Float("%.20f %.20f %.20f %.20f ", double{static_cast<float>(RdU16(row))}, double{score},
                double{static_cast<float>(RdU16(row + 4))}, double{static_cast<float>(RdU16(row + 6))});
    for (uint32_t v = first_value; v < vc; ++v) {
      if (wide) {
        files.Float("%.20f ", double{Dequantised(o, static_cast<float>(RdI16(row + 2 * v)), v)});
      } else {
        const float x = static_cast<int8_t>(row[v]);
        files.Float("%.20f ", double{o.scales != nullptr ? x * o.scales[v] : x});
      }
    }
    files.Float("\n");
  });
  return qxrtSuccess;
}

// Prints one line per (n, h, w) position with the valid channels in it, reading the data as
// densely packed. The header lines are written before the element type and size are checked, so a
// refused output can leave files holding only a header.
int32_t WriteDense(DumpFiles& files, const DumpOutput& o, int32_t quanti) {
  const FeatureInfo& f = o.info;
  const uint32_t type = f.definer;
  const char* name = type == 1 ? "CONV" : type == 5 ? "CHANNEL_ARGMAX" : "unregistered operator";
  files.Int("#operator: %s\n", name);
  files.Float("#operator: %s\n", name);
  const uint32_t vn = f.valid_dims[0], vh = f.valid_dims[1], vw = f.valid_dims[2], vc = f.valid_dims[3];
  if (quanti == QUANTIZED_BY_SCALE) {
    // The pointer is null when the entry has fewer values than channels, and the loop below would
    // need one per channel.
    if (o.scales == nullptr) return qxrtErrorForDeveloper;
    files.Int("#scale = ");
    for (uint32_t c = 0; c < vc; ++c) files.Int("%.20e ", double{o.scales[c]});
    files.Int("\n");
  } else if (quanti == QUANTIZED_BY_SHIFT) {
    if (o.shifts == nullptr) return qxrtErrorForDeveloper;
    files.Int("#shift = ");
    for (uint32_t c = 0; c < vc; ++c) files.Int("%u ", static_cast<uint32_t>(o.shifts[c]));
    files.Int("\n");
  } else {
    // An empty line takes the place of the scale or shift line, so the following lines keep their
    // position in the file.
    files.Int("\n");
  }
  files.Int("#valid_dim=%ux%ux%ux%u\n", vn, vh, vw, vc);
  files.Float("#valid_dim=%ux%ux%ux%u\n", vn, vh, vw, vc);
  // A dynamic N outside 0 to the valid N is replaced by the valid N: with 8 valid, 3 stays 3 and
  // -1 becomes 8.
  const uint32_t d = o.dynamic_n >= 0 && static_cast<uint32_t>(o.dynamic_n) <= vn ? o.dynamic_n : vn;
  files.Int("#dynamic_n=%d\n", static_cast<int32_t>(d));
  files.Float("#dynamic_n=%d\n", static_cast<int32_t>(d));
  const uint32_t et = f.element_type;
  uint32_t size = 0;
  // Unsigned outputs (a uint8 model output among them) are written by their values as well.
  if (et == ELEMENT_TYPE_INT8 || et == ELEMENT_TYPE_UINT8) size = 1;
  if (et == ELEMENT_TYPE_INT16 || et == ELEMENT_TYPE_UINT16) size = 2;
  if (et == ELEMENT_TYPE_INT32 || et == ELEMENT_TYPE_FLOAT32) size = 4;
  if (size == 0) return qxrtErrorIllegalElementType;
  // Integer values without quantisation are refused; float outputs need none.
  if (et != ELEMENT_TYPE_FLOAT32 && quanti == QUANTIZED_BY_NONE) return qxrtErrorIllegalElementType;
  // Checked once for the whole tensor, so the loops below can advance the pointer without further
  // tests.
  if (uint64_t{d} * vh * vw * vc * size > o.data_bytes) return qxrtErrorInvalidOutputData;
  const uint8_t* p = o.data;
  for (uint64_t line = 0; line < uint64_t{d} * vh * vw; ++line) {
    // The pointer moves in the loop header, so the continue for float values still steps to the
    // next element.
    for (uint32_t c = 0; c < vc; ++c, p += size) {
      if (et == ELEMENT_TYPE_FLOAT32) {
        files.Float("%.20e ", double{RdF32(p)});
        continue;
      }
      const int32_t v = et == ELEMENT_TYPE_INT8     ? static_cast<int8_t>(*p)
                        : et == ELEMENT_TYPE_UINT8  ? static_cast<int32_t>(*p)
                        : et == ELEMENT_TYPE_INT16  ? RdI16(p)
                        : et == ELEMENT_TYPE_UINT16 ? static_cast<int32_t>(RdU16(p))
                                                    : RdI32(p);
      files.Int("%d ", v);
      files.Float("%.20e ", double{Dequantised(o, static_cast<float>(v), c)});
    }
    files.Int("\n");
    files.Float("\n");
  }
  return qxrtSuccess;
}

// The two paths of output `index`, from the host calloc hook.
bool BuildPaths(char** int_path, char** float_path, const char* directory, const char* prefix, uint32_t index,
                const char* name, bool float_output) {
  *int_path = static_cast<char*>(g_qxrt_memory_hook.calloc_hook(4096, 1));
  *float_path = static_cast<char*>(g_qxrt_memory_hook.calloc_hook(4096, 1));
  // One of the two may have been allocated; the caller frees whichever is not null.
  if (*int_path == nullptr || *float_path == nullptr) return false;
  if (prefix != nullptr) {
    std::snprintf(*int_path, 4096, "%s/%s_qxdk_output%u_feature_%s_elem_int.txt", directory, prefix, index, name);
    std::snprintf(*float_path, 4096, "%s/%s_qxdk_output%u_feature_%s_elem_float.txt", directory, prefix, index, name);
  } else {
    std::snprintf(*int_path, 4096, "%s/qxdk_output%u_feature_%s_elem_int.txt", directory, index, name);
    std::snprintf(*float_path, 4096, "%s/qxdk_output%u_feature_%s_elem_float.txt", directory, index, name);
  }
  // Float outputs have no stored integers, so their integer text goes to the null device and the
  // writers need no special case.
  if (float_output) std::snprintf(*int_path, 4096, "/dev/null");
  return true;
}

// Handles one output from look-up to clean-up. Once the paths have been requested there is no
// early return: each later step runs only while the status is good, and the closing and freeing at
// the end is always reached.
int32_t DumpOne(const char* directory, const char* prefix, int32_t ri_id, const QxrtRunInstance* ri, uint32_t i,
                uint64_t feature) {
  const uint8_t* record = nullptr;
  int32_t status = qxrtInternalGetModelInfoFromHandle(&record, feature | 0x3fffff);
  uint32_t aligned_size = 0;
  if (status == qxrtSuccess) status = qxrtGetFeatureAlignedTotalByteSize(&aligned_size, feature);
  if (status != qxrtSuccess) return status;
  DumpOutput o;
  // The address inside the record is kept next to the copy because values_offset counts from the
  // entry itself.
  const uint8_t* at = record + RdI32(record + 224) + (feature & 0x3fffff) * sizeof(FeatureInfo);
  std::memcpy(&o.info, at, sizeof(o.info));
  int32_t quanti = 0;
  status = qxrtGetFeatureQuantiType(&quanti, feature);
  if (status != qxrtSuccess) return status;
  o.quanti = quanti;
  const uint32_t value_count = (o.info.flags & 0x08) != 0 ? o.info.valid_dims[0] : o.info.valid_dims[3];
  // The writers index the values by channel, so they are used only when there is at least one per
  // channel. With flag 0x08 set, N of 1 and 64 channels, both pointers stay null.
  if (value_count >= o.info.valid_dims[3]) {
    if (quanti == QUANTIZED_BY_SCALE) o.scales = reinterpret_cast<const float*>(at + o.info.values_offset);
    if (quanti == QUANTIZED_BY_SHIFT) o.shifts = at + o.info.values_offset;
  }
  char name[3840] = {};
  const char* feature_name = nullptr;
  if (qxrtGetFeatureName(&feature_name, feature) == qxrtSuccess && feature_name != nullptr) {
    std::snprintf(name, sizeof name, "%s", feature_name);
  }
  // A slash in a feature name would otherwise be read as a directory in the output path.
  for (char* c = name; *c != '\0'; ++c) {
    if (*c == '/') *c = '_';
  }
  char* int_path = nullptr;
  char* float_path = nullptr;
  const bool paths =
      BuildPaths(&int_path, &float_path, directory, prefix, i, name, o.info.element_type == ELEMENT_TYPE_FLOAT32);
  DumpFiles files;
  const uint32_t type = o.info.definer;
  // Dense outputs are walked by their valid dimensions and fetched without padding. The other
  // formats step through aligned rows or boxes and need the padding kept.
  const bool dense = !(type == 2 || type == 3 || type == 4 || type == 6 || type == 8);
  void* data = nullptr;
  if (!paths) {
    status = qxrtErrorMemoryAllocationFail;
  } else {
    char header[kQxrtErrorHeaderSize];
    qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, "qxrtDumpModelOutputToFile", QXRT_SOURCE_TAG);
    status = qxrtInternalOpenFstreamWithErrHeader(&files.integer, int_path, "w", header);
    // The second file is opened even if the first failed; the first error is the one reported.
    const int32_t float_open = qxrtInternalOpenFstreamWithErrHeader(&files.real, float_path, "w", header);
    if (status == qxrtSuccess) status = float_open;
    if (status == qxrtSuccess) {
      status = qxrtRiGetOutputData(&data, ri_id, i, dense ? WORK_MALLOC_NATIVE_NOPADDING : WORK_MALLOC_NATIVE_PADDING);
      if (status == qxrtSuccess && data == nullptr) status = qxrtErrorForDeveloper;
    }
    if (status == qxrtSuccess && o.info.dynamic_n_index >= 0) {
      status = qxrtInternalGetDynamicN(&o.dynamic_n, ri, o.info.dynamic_n_index);
    }
    if (status == qxrtSuccess) {
      uint32_t element_size = 1;
      qxrtGetElementSize(&element_size, o.info.element_type);
      const uint32_t header_bytes = type == 8 ? o.info.header_size : 0;
      o.data = static_cast<const uint8_t*>(data);
      // Must match how the data was fetched: valid dimensions times element size for the unpadded
      // form, the aligned byte size for the padded one, each times the batch number.
      o.data_bytes =
          dense ? uint64_t{ri->runtime_batch_num} * o.info.valid_dims[0] *
                      (uint64_t{o.info.valid_dims[1]} * o.info.valid_dims[2] * o.info.valid_dims[3] * element_size +
                       header_bytes)
                : uint64_t{ri->runtime_batch_num} * aligned_size;
      if (type == 2 || type == 4 || type == 6) {
        status = WriteDetection(files, o);
      } else if (type == 3) {
        status = WriteRcnn(files, o);
      } else if (type == 8) {
        status = WriteFilter(files, o);
      } else {
        status = WriteDense(files, o, quanti);
      }
    }
  }
  // A failed write is reported only if the writer itself succeeded, so the earlier cause is kept.
  if (status == qxrtSuccess) status = files.status;
  // A failing close turns success into an error, since buffered text may reach the file only at
  // this point.
  if (qxrtInternalCloseFstreamWithErrHeader(&files.integer, "") != qxrtSuccess && status == qxrtSuccess) {
    status = qxrtErrorCannotOpenFile;
  }
  if (qxrtInternalCloseFstreamWithErrHeader(&files.real, "") != qxrtSuccess && status == qxrtSuccess) {
    status = qxrtErrorCannotOpenFile;
  }
  if (data != nullptr) g_qxrt_memory_hook.free_hook(data);
  if (int_path != nullptr) g_qxrt_memory_hook.free_hook(int_path);
  if (float_path != nullptr) g_qxrt_memory_hook.free_hook(float_path);
  return status;
}

}  // namespace
}  // namespace qxdk

using namespace qxdk;

// Goes through all outputs even after one has failed and returns the first failure, so one bad
// output does not cost the dumps of the others.
extern "C" int32_t qxrtDumpModelOutputToFile(const char* directory, const char* prefix, int32_t ri_id) {
  if (directory == nullptr) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  // A missing directory is only noted here. Errors from the instance and model look-ups below
  // return first; otherwise this status stands as the first failure.
  int32_t failure = access(directory, F_OK) == 0 ? qxrtSuccess : qxrtErrorCannotOpenFile;
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id));
  if (status != qxrtSuccess) return status;
  if (ri == nullptr || ri->in_use == 0) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  uint32_t count = 0;
  const uint64_t* outputs = nullptr;
  status = qxrtGetOutputFeatureNumber(&count, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  for (uint32_t i = 0; i < count; ++i) {
    status = DumpOne(directory, prefix, ri_id, ri, i, outputs[i]);
    if (status != qxrtSuccess && failure == qxrtSuccess) failure = status;
  }
  return QXRT_TRACED(failure);
}
