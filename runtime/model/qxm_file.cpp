// Loading a packed model by name: the flash road through the platform library, which finds packed
// models in the system image, and the file-system reader, which reads the whole file into device
// memory, checks its regions and checksums and hands the buffer to the common load.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/file_stream.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {
namespace {

#define FILE_LOG(level, function, ...) \
  qxrtLogAtLevel((level), 1, GetStdoutDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)
#define FILE_ERROR(function, ...) \
  qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__)

/// What the platform library reports of a packed model in the image.
struct FlashInfo {
  int fd;
  uint32_t offset;
  uint64_t inst_address;
  uint64_t param_address;
};

typedef int (*GetQxmNumberFn)();
typedef int (*QxmInfoGetFn)(FlashInfo*, const char*);
typedef const char* (*GetQxmNameFn)(int);

pthread_mutex_t g_flash_mutex = PTHREAD_MUTEX_INITIALIZER;
GetQxmNumberFn g_get_number = nullptr;
QxmInfoGetFn g_info_get = nullptr;
GetQxmNameFn g_get_name = nullptr;

std::atomic<uint32_t> g_last_read_pieces{0};

constexpr const char* kDefaultLibrary = "/lib/libplatform_qxm.so";

// Resolves the three platform functions once; the caller holds the flash mutex. The library comes
// from QXRT_QXM_LIB_PATH when that is an absolute path (never from the working directory), else
// from the system's library folder.
bool ResolvePlatform() {
  static constexpr const char* kFunction = "qxrtInternalSearchQXMInFlashGetLibHandle";
  if (g_get_number != nullptr && g_info_get != nullptr && g_get_name != nullptr) return true;
  FILE_LOG(1, kFunction, "dlopen libplatform_qxm.so ...\n");
  const char* configured = secure_getenv("QXRT_QXM_LIB_PATH");
  const char* path = configured != nullptr && configured[0] == '/' ? configured : kDefaultLibrary;
  FILE_LOG(1, kFunction, "use libplatform_qxm.so in %s ...\n", path);
  void* library = dlopen(path, RTLD_LAZY);
  if (library != nullptr) {
    g_get_number = reinterpret_cast<GetQxmNumberFn>(dlsym(library, "platform_get_qxm_number"));
    g_info_get = reinterpret_cast<QxmInfoGetFn>(dlsym(library, "platform_qxm_info_get"));
    g_get_name = reinterpret_cast<GetQxmNameFn>(dlsym(library, "platform_get_qxm_name"));
  }
  if (g_get_number == nullptr || g_info_get == nullptr || g_get_name == nullptr) {
    FILE_LOG(1, kFunction, "open libplatform_qxm.so failed.\n");
    return false;
  }
  return true;
}

bool ReadAt(int fd, uint32_t offset, void* buffer, uint32_t size) {
  if (lseek(fd, offset, SEEK_SET) != static_cast<off_t>(offset)) return false;
  auto* at = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, at + done, size - done);
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace

// The instruction and parameter bases of a packed model as the writer lays it out in the image.
void DeriveFlashBases(const uint8_t* file, uint64_t inst_address, uint64_t param_address, uint64_t* inst_base,
                      uint64_t* param_base) {
  const uint8_t* header = file + kQxmMagicSize;
  const uint32_t count = Rd32(header + 96);
  const uint8_t* table = header + Rd32(header + 88);
  uint32_t records = 192 + 16 * count;
  records = (records + 15) / 16 * 16;
  uint32_t insts = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = header + static_cast<uint32_t>(Rd64(table + 8 * i));
    records += (Rd32(record + 136) + 15) / 16 * 16;
    insts += Rd32(record + 172);
  }
  const uint32_t r = (records + 0xffff) / 0x10000 * 0x10000;
  const uint32_t p = (r + insts + 0xffff) / 0x10000 * 0x10000;
  *inst_base = inst_address - r;
  *param_base = param_address - p;
}

namespace {

// The flash road: 0 and the handle when the image holds the packed model and it loads; any other
// status means the file system is read instead.
int32_t LoadFromFlash(qxrt_qxm_handle_t* handle, const char* name) {
  static constexpr const char* kFunction = "qxrtInternalLoadQXMFromFlash";
  FILE_LOG(1, kFunction, "Load qxm from file %s... (flash)\n", name);
  pthread_mutex_lock(&g_flash_mutex);
  FILE_LOG(1, "qxrtInternalSearchQXMInFlash", "Search qxm in flash...\n");
  FlashInfo info{0x7fffffff, 0, 0, 0};
  auto fall_back = [&](int32_t status) {
    if (info.fd != 0x7fffffff && info.fd >= 0) close(info.fd);
    pthread_mutex_unlock(&g_flash_mutex);
    return status;
  };
  if (!ResolvePlatform() || g_get_number() <= 0) return fall_back(qxrtErrorLibOpenFail);
  if (g_info_get(&info, name) != 0) {
    FILE_LOG(1, "qxrtInternalGetQXMFlashAddrLocked", "%s does not exist in image.\n", name);
    info.fd = 0x7fffffff;
    return fall_back(qxrtErrorLibOpenFail);
  }
  if (info.inst_address == 0 || info.param_address == 0) {
    FILE_ERROR("qxrtInternalGetQXMFlashAddrLocked", "inst addr or param addr returned by plat_get_qxm_info is NULL.\n");
    return fall_back(qxrtErrorLibOpenFail);
  }
  FILE_LOG(1, "qxrtInternalGetQXMFlashAddrLocked",
           "qxm %s: fd = %d, offset = %u, inst addr = %#lx, param addr = %#lx\n", name, info.fd, info.offset,
           static_cast<unsigned long>(info.inst_address), static_cast<unsigned long>(info.param_address));
  uint8_t head[kQxmMagicSize + sizeof(QxmHeader)];
  if (!ReadAt(info.fd, info.offset, head, sizeof head)) {
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return fall_back(qxrtErrorIllegalQXM);
  }
  FILE_LOG(2, "qxrtInternalGetQXMFlashAddrLocked", "read header from flash success.\n");
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, head) != qxrtSuccess) {
    QXRT_REPORT_ERROR(qxrtErrorLibOpenFail);
    return fall_back(qxrtErrorLibOpenFail);
  }
  FILE_LOG(2, "qxrtInternalGetQXMFlashAddrLocked", "check march success.\n");
  const uint64_t size = uint64_t{Rd32(head + 108)} + kQxmMagicSize;
  auto* buffer = static_cast<uint8_t*>(g_qxrt_memory_hook.malloc_hook(size));
  if (buffer == nullptr || !ReadAt(info.fd, info.offset, buffer, static_cast<uint32_t>(size))) {
    if (buffer != nullptr) g_qxrt_memory_hook.free_hook(buffer);
    QXRT_REPORT_ERROR(qxrtErrorIllegalQXM);
    return fall_back(qxrtErrorIllegalQXM);
  }
  FILE_LOG(2, "qxrtInternalGetQXMFlashAddrLocked", "read full content (%u bytes) from flash success.\n",
           static_cast<uint32_t>(size));
  // The bases come from the records: only a buffer whose records lie inside it is walked.
  uint64_t inst_base = 0;
  uint64_t param_base = 0;
  if (CheckPackedModelBytes(buffer, size) != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(buffer);
    return fall_back(qxrtErrorIllegalQXM);
  }
  DeriveFlashBases(buffer, info.inst_address, info.param_address, &inst_base, &param_base);
  close(info.fd);
  info.fd = 0x7fffffff;
  pthread_mutex_unlock(&g_flash_mutex);
  FILE_LOG(2, "qxrtInternalGetQXMFlashAddrLocked", "Get qxm addr from flash success.\n");
  if (qxrtInternalGetMarchFromMagic(&march, buffer) != qxrtSuccess) {
    g_qxrt_memory_hook.free_hook(buffer);
    return qxrtErrorIllegalQXM;
  }
  qxrtInternalSetMarchMayCheck(march, 1);
  FILE_LOG(1, "qxrtLoadQXMFromFile", "cpu buffer to contain qxm file: %p ~ %p\n", static_cast<void*>(buffer),
           static_cast<void*>(buffer + size));
  const int32_t status = qxrtInternalLoadQXMFromAddr(handle, buffer, size, 1, inst_base, param_base);
  g_qxrt_memory_hook.free_hook(buffer);
  if (status != qxrtSuccess) return status;
  FILE_LOG(1, "qxrtLoadQXMFromFile", "Use QXM %s in system image.\n", name);
  return qxrtSuccess;
}

// Reads `size` bytes from the stream into `destination`; 0, 57 or 1 with its message.
int32_t ReadChunk(QxrtFileStream& stream, uint8_t* destination, uint32_t size, const char* header) {
  if (destination == nullptr || stream.stream == nullptr || stream.path.empty()) {
    qxrtLogAtLevel(0, 1, GetStderrDetail(), __LINE__, "qxrtInternalCheckReadBinaryFromFstreamParams", QXRT_SOURCE_TAG,
                   "%s Invalid data or file stream\n", header);
    return destination == nullptr ? qxrtErrorForDeveloper : qxrtErrorCannotOpenFile;
  }
  if (!stream.binary) {
    std::fprintf(GetStderrDetail(), "%s %s is read in binary, but not opened in binary mode\n", header,
                 stream.path.c_str());
  }
  errno = 0;
  const long position = std::ftell(stream.stream);
  const size_t got = std::fread(destination, 1, size, stream.stream);
  if (got != size) {
    if (std::ferror(stream.stream) != 0) stream.last_error = errno;
    FILE_ERROR("qxrtInternalReadChunkData", "Fail to read %u bytes from pos %zu from %s: %s\n", size,
               static_cast<size_t>(position), stream.path.c_str(), FileStreamErrorText(stream));
    qxrtInternalCloseFstreamWithErrHeader(&stream, header);
    return qxrtErrorCannotOpenFile;
  }
  return qxrtSuccess;
}

}  // namespace

/// The number of pieces the last file-system read took.
uint32_t qxrtInternalLastFileReadPieces() { return g_last_read_pieces.load(); }

}  // namespace qxdk

using namespace qxdk;

extern "C" int32_t qxrtInternalLoadQXMFromFileSystem(qxrt_qxm_handle_t* handle, const char* path) {
  static constexpr const char* kFunction = "qxrtInternalLoadQXMFromFileSystem";
  static constexpr const char* kHeaderFunction = "qxrtInternalLoadQXMFromFileSystemUpdateErrorHeader";
  char header[kQxrtErrorHeaderSize];
  FILE_LOG(1, kFunction, "Load qxm from file %s... (file system)\n", path);
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, kHeaderFunction, QXRT_SOURCE_TAG);
  QxrtFileStream stream;
  int32_t status = qxrtInternalOpenFstreamWithErrHeader(&stream, path, "rb", header);
  if (status != qxrtSuccess) {
    QXRT_REPORT_ERROR(status);
    return status;
  }
  uint64_t buffer = 0;
  bool taken = false;
  auto finish = [&](int32_t result) {
    if (buffer != 0 && !taken) qxrtInternalDeviceFree(buffer);
    qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, kHeaderFunction, QXRT_SOURCE_TAG);
    const int closed = qxrtInternalCloseFstreamWithErrHeader(&stream, header);
    if (result == qxrtSuccess && closed != 0) {
      qxrtOffloadQXM(*handle);
      return static_cast<int32_t>(qxrtErrorCannotOpenFile);
    }
    if (result != qxrtSuccess) QXRT_REPORT_ERROR(result);
    return result;
  };
  // The march, from the first 16 bytes.
  uint8_t magic[kQxmMagicSize];
  status = ReadChunk(stream, magic, sizeof magic, header);
  if (status != qxrtSuccess) return finish(status);
  uint32_t march = 0;
  if (qxrtInternalGetMarchFromMagic(&march, magic) != qxrtSuccess) return finish(qxrtErrorIllegalQXM);
  status = qxrtInternalSetMarchMayCheck(march, 1);
  if (status != qxrtSuccess) return finish(status);
  // Open again and take the size.
  qxrtInternalCloseFstreamWithErrHeader(&stream, header);
  status = qxrtInternalOpenFstreamWithErrHeader(&stream, path, "rb", header);
  if (status != qxrtSuccess) return finish(status);
  qxrtInternalFormatErrorHeader(header, sizeof header, __LINE__, kHeaderFunction, QXRT_SOURCE_TAG);
  const long start = std::ftell(stream.stream);
  long end = -1;
  if (start < 0 || std::fseek(stream.stream, 0, SEEK_END) != 0 || (end = std::ftell(stream.stream)) < 0) {
    stream.last_error = errno;
    std::fprintf(GetStderrDetail(), "%s Fail to set fstream position to the end of file %s: %s\n", header, path,
                 FileStreamErrorText(stream));
    return finish(qxrtErrorCannotOpenFile);
  }
  if (std::fseek(stream.stream, start, SEEK_SET) != 0) {
    stream.last_error = errno;
    std::fprintf(GetStderrDetail(), "%s Fail to set fstream position to %ld : %s: %s\n", header, start, path,
                 FileStreamErrorText(stream));
    return finish(qxrtErrorCannotOpenFile);
  }
  if (static_cast<uint64_t>(end) > 0xffffffffull) return finish(qxrtErrorIllegalQXM);
  const auto size = static_cast<uint32_t>(end);
  // The buffer in device memory, read in pieces of 4 MiB.
  status = qxrtInternalDeviceMalloc(&buffer, size, 1, 0);
  if (status != qxrtSuccess) return finish(status);
  void* view = nullptr;
  if (qxrtInternalMapTnxMemoryToCpu(&view, size, 0, 2, buffer) != qxrtSuccess || view == nullptr) {
    return finish(qxrtErrorMemoryAllocationFail);
  }
  FILE_LOG(1, "qxrtInternalLoadQXMFromFileSystemMallocBuffer", "cpu buffer to contain qxm file: %p\n", view);
  constexpr uint32_t kPiece = 0x400000;
  uint32_t pieces = 0;
  for (uint32_t done = 0; done < size;) {
    const uint32_t piece = std::min(kPiece, size - done);
    status = ReadChunk(stream, static_cast<uint8_t*>(view) + done, piece, header);
    if (status != qxrtSuccess) return finish(status);
    done += piece;
    ++pieces;
  }
  g_last_read_pieces = pieces;
  // Every region inside the file, before any checksum.
  const auto* bytes = static_cast<const uint8_t*>(view);
  if (size < kQxmMagicSize || qxrtInternalGetMarchFromMagic(&march, bytes) != qxrtSuccess) {
    return finish(qxrtErrorIllegalQXM);
  }
  if (size < kQxmMagicSize + sizeof(QxmHeader)) return finish(qxrtErrorIllegalQXM);
  status = CheckPackedModelBytes(bytes, size);
  if (status != qxrtSuccess) return finish(status);
  status = qxrtVerifyQXM(view);
  if (status != qxrtSuccess) return finish(status);
  status = qxrtInternalLoadQXMFromAddr(handle, view, size, 1, 0, 0);
  if (status != qxrtSuccess) return finish(status);
  taken = true;
  return finish(qxrtSuccess);
}

extern "C" int32_t qxrtLoadQXMFromFile(qxrt_qxm_handle_t* handle, const char* name) {
  if (handle == nullptr || name == nullptr) {
    QXRT_REPORT_ERROR(qxrtErrorMemoryOverflow);
    return qxrtErrorMemoryOverflow;
  }
  if (LoadFromFlash(handle, name) == qxrtSuccess) return qxrtSuccess;
  return qxrtInternalLoadQXMFromFileSystem(handle, name);
}
