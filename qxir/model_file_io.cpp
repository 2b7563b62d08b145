// Model files as bytes: bounded whole-file reads and the memory stream buffer.
#include "qxir/model_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cereal/details/helpers.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/report.h"

namespace qxdk::qxir {
namespace {

// What a stream of unknown size is read in; it also bounds the overshoot past the limit.
constexpr std::size_t kReadStep = std::size_t{1} << 16;

[[noreturn]] void ThrowTooLong(const std::string& what, std::uint64_t limit) {
  throw cereal::Exception(
      FormatToString(what, " holds more than ", limit, " bytes, the most read from a pipe or device"));
}

// Reads into `bytes` from its current size up to `want` bytes in all, or to the end of the file,
// or to the first failing read. Returns false at the end of the file or on a failure.
bool ReadUpTo(int fd, std::string& bytes, std::size_t want) {
  std::size_t have = bytes.size();
  bytes.resize(want);
  bool more = true;
  while (have < want) {
    const ssize_t got = read(fd, bytes.data() + have, want - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      more = false;
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return more;
}

}  // namespace

std::string ReadModelFileBytes(const std::string& path, std::uint64_t stream_limit) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  try {
    if (regular) {
      // A file that grew since it was measured is read to its size then; one that shrank ends early.
      ReadUpTo(fd, bytes, static_cast<std::size_t>(info.st_size));
    } else {
      bool more = true;
      while (more) {
        more = ReadUpTo(fd, bytes, bytes.size() + kReadStep);
        if (bytes.size() > stream_limit) ThrowTooLong("model file " + path, stream_limit);
      }
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return bytes;
}

std::string ReadModelStreamBytes(std::istream& stream, std::uint64_t stream_limit) {
  std::string bytes;
  std::streambuf* source = stream.rdbuf();
  if (source == nullptr) return bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    bytes.resize(have + kReadStep);
    const auto got = source->sgetn(bytes.data() + have, static_cast<std::streamsize>(kReadStep));
    bytes.resize(have + static_cast<std::size_t>(got > 0 ? got : 0));
    if (bytes.size() > stream_limit) ThrowTooLong("the model stream", stream_limit);
    if (got < static_cast<std::streamsize>(kReadStep)) return bytes;
  }
}

MemoryStreamBuffer::MemoryStreamBuffer(const char* data, std::size_t size) {
  char* begin = const_cast<char*>(data);  // the get area is only read
  setg(begin, begin, begin + size);
}

MemoryStreamBuffer::pos_type MemoryStreamBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                         std::ios_base::openmode which) {
  const pos_type failed = pos_type(off_type(-1));
  if ((which & std::ios_base::out) != 0) return failed;
  off_type base = 0;
  if (direction == std::ios_base::cur) base = gptr() - eback();
  if (direction == std::ios_base::end) base = egptr() - eback();
  const off_type target = base + offset;
  if (target < 0 || target > egptr() - eback()) return failed;
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

MemoryStreamBuffer::pos_type MemoryStreamBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace qxdk::qxir
