// Reading the MXNet parameter file.
#include "frontend/mxnet/mxnet_params.h"

#include <cerrno>
#include <fstream>

#include "common/report.h"
#include "common/startup.h"
#include "frontend/mxnet/mxnet_reader.h"

namespace qxdk {
namespace {

// The counts and lengths of the file come unchecked from its bytes; nothing is sized from them
// before they are known to fit in what is left of the file, so a corrupted count cannot exhaust
// the memory or wrap a length.
class ParamFileReader {
 public:
  ParamFileReader(const std::string& path) : path_(path) {
    errno = 0;
    file_.open(path, std::ios::in | std::ios::binary);
    if (!file_.is_open()) {
      const int error_number = errno;
      ReportErrorAndExit("Fail to open ", path, " ", StreamErrorText(file_, error_number));
    }
    file_.seekg(0, std::ios::end);
    const std::streamoff size = file_.tellg();
    file_.seekg(0, std::ios::beg);
    left_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (!file_) ReportShortFile();
  }

  // A read that cannot be satisfied leaves every later field at a starting value the checks
  // accept, so the run could only end in the stream report: end there at once.
  template <typename T>
  T Read() {
    T value{};
    ReadBytes(&value, sizeof(T));
    return value;
  }

  void ReadBytes(void* destination, uint64_t count) {
    if (count > left_) {
      // Let the stream reach its end, so that its error text is the one of a short file.
      file_.seekg(0, std::ios::end);
      file_.get();
      ReportShortFile();
    }
    errno = 0;
    file_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
    if (!file_) ReportShortFile();
    left_ -= count;
  }

  uint64_t left() const { return left_; }

  [[noreturn]] void ReportShortFile() {
    const int error_number = errno;
    ReportErrorAndExit("Fail to handle file ", path_, " ", StreamErrorText(file_, error_number));
  }

 private:
  std::string path_;
  std::ifstream file_;
  uint64_t left_ = 0;
};

template <typename... Ts>
[[noreturn]] void ReportBadParamFile(const Ts&... detail) {
  ReportCorruptedMxnetText(FormatToString(detail..., ", is this a valid MXNet param file?"));
}

// Sizes `data` for `count` elements once the bytes are known to be there, then reads them in
// one block.
template <typename T>
void ReadElements(ParamFileReader& reader, size_t index, uint64_t count, std::vector<T>& data) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(sizeof(T)), &bytes)) {
    ReportBadParamFile("array ", index, " element count overflows");
  }
  if (bytes > reader.left()) reader.ReadBytes(nullptr, bytes);  // reports the short file
  data.resize(static_cast<size_t>(count));
  reader.ReadBytes(data.data(), bytes);
}

void ReadArray(ParamFileReader& reader, size_t index, MxnetParamArray& array) {
  array.magic = reader.Read<uint32_t>();
  array.ndim = reader.Read<uint32_t>();
  if (array.magic != kMxnetArrayMagic) ReportBadParamFile("bad NDArray magic number ", array.magic);
  if (array.ndim > 4) ReportBadParamFile("bad dimension ", array.ndim);
  for (uint32_t j = 0; j < array.ndim; ++j) {
    array.dims[j] = reader.Read<uint64_t>();
    if (array.dims[j] == 0 || array.dims[j] > kMxnetMaxParamDim) {
      ReportBadParamFile("bad data dimension[", j, "]=", array.dims[j]);
    }
  }
  array.dev_type = reader.Read<uint32_t>();
  array.dev_id = reader.Read<uint32_t>();
  array.type_flag = reader.Read<int32_t>();
  if (array.dev_type != 1 || array.dev_id != 0) {
    ReportBadParamFile("bad device type ", array.dev_type, " or device id ", array.dev_id);
  }
  uint64_t count = 1;
  for (uint64_t dim : array.dims) {
    if (__builtin_mul_overflow(count, dim, &count)) ReportBadParamFile("array ", index, " element count overflows");
  }
  switch (array.type_flag) {
    case 0:
      ReadElements(reader, index, count, array.float32_data);
      break;
    case 3:
      ReadElements(reader, index, count, array.uint8_data);
      break;
    case 4:
      ReadElements(reader, index, count, array.int32_data);
      break;
    case 5:
      ReadElements(reader, index, count, array.int8_data);
      break;
    default: {
      const std::string message = FormatToString("data type ", array.type_flag, " in mxnet param.");
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
  }
}

}  // namespace

void ReadMxnetParams(const std::string& path, std::vector<std::string>& names, std::vector<MxnetParamArray>& arrays) {
  ParamFileReader reader(path);
  const uint64_t list_magic = reader.Read<uint64_t>();
  reader.Read<uint64_t>();  // reserved, never examined
  if (list_magic != kMxnetListMagic) ReportBadParamFile("bad magic number ", list_magic);
  if (names.size() != arrays.size()) {
    ReportCorruptedMxnetText(
        FormatToString(arrays.size(), " params but ", names.size(), "names, is this a valid MXNet param file?"));
  }
  const uint64_t count = reader.Read<uint64_t>();
  // The lists grow record by record: a count larger than the file can hold ends in the short-file
  // report when the bytes run out, before it could size anything.
  if (count < arrays.size()) {
    arrays.resize(static_cast<size_t>(count));
    names.resize(static_cast<size_t>(count));
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (i < arrays.size()) {
      arrays[i] = MxnetParamArray();
    } else {
      arrays.emplace_back();
    }
    ReadArray(reader, static_cast<size_t>(i), arrays[i]);
  }
  names.resize(arrays.size());
  const uint64_t name_count = reader.Read<uint64_t>();
  if (name_count != count) {
    ReportCorruptedMxnetText(
        FormatToString(count, " params but ", name_count, "names, is this a valid MXNet param file?"));
  }
  for (std::string& name : names) {
    const uint64_t length = reader.Read<uint64_t>();
    if (length > reader.left()) reader.ReadBytes(nullptr, length);  // reports the short file
    std::string bytes(static_cast<size_t>(length), '\0');
    reader.ReadBytes(bytes.data(), length);
    name = bytes.substr(0, bytes.find('\0'));
  }
}

}  // namespace qxdk
