// Model files as bytes: bounded whole-file reads, the memory stream buffer, and replacing a file
// through a temporary file.
#include "qxir/model_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cereal/details/helpers.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/report.h"

namespace qxdk::qxir {
namespace {

// What a stream of unknown size is read in; it also bounds the overshoot past the limit.
constexpr std::size_t kReadStep = std::size_t{1} << 16;
// The write buffer: small records gather here, large ones (weights) go to the file directly.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;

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

namespace {

// Writes to a file descriptor through a fixed buffer; the first failing write is kept and every
// later write fails, so that the writer's short count reaches the archive.
class FileWriteBuffer : public std::streambuf {
 public:
  explicit FileWriteBuffer(int fd) : fd_(fd), buffer_(kWriteBuffer) { ResetPut(); }
  bool failed() const { return failed_; }
  /// The bytes that reached the file.
  std::uint64_t written() const { return written_; }
  bool Flush() { return Drain(); }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count <= 0) return 0;  // an empty string's bytes may be a null pointer
    if (count <= epptr() - pptr()) {
      std::memcpy(pptr(), data, static_cast<std::size_t>(count));
      pbump(static_cast<int>(count));
      return count;
    }
    if (!Drain()) return 0;
    if (count < epptr() - pptr()) {
      std::memcpy(pptr(), data, static_cast<std::size_t>(count));
      pbump(static_cast<int>(count));
      return count;
    }
    return WriteAll(data, count);
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  void ResetPut() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool Drain() {
    const std::streamsize pending = pptr() - pbase();
    const bool drained = WriteAll(pbase(), pending) == pending;
    ResetPut();
    return drained;
  }

  std::streamsize WriteAll(const char* data, std::streamsize count) {
    std::streamsize done = 0;
    while (!failed_ && done < count) {
      const ssize_t wrote = write(fd_, data + done, static_cast<std::size_t>(count - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        failed_ = true;
        break;
      }
      done += wrote;
      written_ += static_cast<std::uint64_t>(wrote);
    }
    return done;
  }

  int fd_;
  std::uint64_t written_ = 0;
  std::vector<char> buffer_;
  bool failed_ = false;
};

// Keeps none of the bytes written to it; finds the write call that holds byte `offset` of the
// content: its size and how many of its bytes come before that byte.
class WriteCallFinder : public std::streambuf {
 public:
  explicit WriteCallFinder(std::uint64_t offset) : offset_(offset) {}
  bool found() const { return found_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t before() const { return before_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) Take(1);
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char*, std::streamsize count) override {
    if (count > 0) Take(static_cast<std::uint64_t>(count));
    return count;
  }

 private:
  void Take(std::uint64_t count) {
    if (!found_ && offset_ >= position_ && offset_ - position_ < count) {
      found_ = true;
      size_ = count;
      before_ = offset_ - position_;
    }
    position_ += count;
  }

  std::uint64_t offset_;
  std::uint64_t position_ = 0;
  bool found_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t before_ = 0;
};

// The archive library's text for the write call that could not put byte `failed_at` of the content
// in the file, as an unbuffered file would have reported it: "Failed to write <its size> bytes to
// output stream! Wrote <its bytes that did>". A file that cannot be made or put in place fails at
// its first byte.
[[noreturn]] void ThrowWriteFailure(const std::function<void(std::ostream&)>& write, std::uint64_t failed_at) {
  const auto find = [&write](std::uint64_t offset) {
    WriteCallFinder finder(offset);
    std::ostream stream(&finder);
    write(stream);
    return std::tuple(finder.found(), finder.size(), finder.before());
  };
  auto [found, size, before] = find(failed_at);
  if (!found) std::tie(found, size, before) = find(0);
  throw cereal::Exception(FormatToString("Failed to write ", size, " bytes to output stream! Wrote ", before));
}

// The file a save replaces: the target of a symbolic link, else the path itself.
std::string ReplacedFile(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

void WriteFileReplacing(const std::string& path, const std::function<void(std::ostream&)>& write) {
  const std::string target = ReplacedFile(path);
  // A name of its own per process and call; O_EXCL refuses any file that is already there.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = FormatToString(target, ".tmp.", getpid(), ".", g_temp_counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) ThrowWriteFailure(write, 0);

  struct stat old {};
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)fchmod(fd, old.st_mode & 07777);

  bool written = false;
  FileWriteBuffer buffer(fd);
  try {
    std::ostream stream(&buffer);
    write(stream);
    written = buffer.Flush() && !buffer.failed();
  } catch (...) {
    close(fd);
    unlink(temp.c_str());
    // A failed file write reaches here as the archive's short count of one record; it is reported
    // as the failed save of the whole content, as a write that fails at the end is.
    if (buffer.failed()) ThrowWriteFailure(write, buffer.written());
    throw;
  }
  const bool short_write = !written && buffer.failed();
  written = close(fd) == 0 && written;
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    ThrowWriteFailure(write, short_write ? buffer.written() : 0);
  }
}

}  // namespace qxdk::qxir
