// Model files as bytes: a file or stream read whole under a size bound, a stream buffer over bytes
// in memory, and a file written through a temporary file beside it that replaces the target only
// once every byte is written. Private to qxir/*.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace qxdk::qxir {

/// The most bytes read from a model whose size is not known before it is read (a pipe, a FIFO, a
/// device): far above any real model, and a bound on what a stream that never ends can cost.
inline constexpr std::uint64_t kModelStreamLimit = std::uint64_t{4} << 30;

/// The bytes of the file at `path`, read whole. A regular file is read at its size; any other file
/// (a pipe, a FIFO, a device) until its end, and one holding more than kModelStreamLimit bytes
/// throws the archive library's exception. A file that cannot be opened gives no bytes, and a
/// read that fails ends the bytes there: the archive then fails at its first missing byte, as it
/// does for a short file. `stream_limit` replaces the bound in tests.
std::string ReadModelFileBytes(const std::string& path, std::uint64_t stream_limit = kModelStreamLimit);

/// The rest of `stream`, read whole under the same bound.
std::string ReadModelStreamBytes(std::istream& stream, std::uint64_t stream_limit = kModelStreamLimit);

/// A read-only, seekable stream buffer over bytes held elsewhere (which must outlive it). Its
/// position is a pointer in memory, so asking for it costs no system call.
class MemoryStreamBuffer : public std::streambuf {
 public:
  MemoryStreamBuffer(const char* data, std::size_t size);

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

/// Writes the file at `path` through `write`, which streams the whole content into the stream it
/// is given (once, or twice after a failure, to count the bytes). The bytes go through a fixed
/// buffer to a new temporary file in the same folder, which replaces `path` (a symbolic link is
/// followed, and the old file's permissions are kept) only when every byte is written; on any
/// failure the temporary file is removed and the old file at `path`, if any, is left as it was.
/// A failure throws the archive library's exception for the write that failed, as an unbuffered
/// file would have reported it: "Failed to write <n> bytes to output stream! Wrote <k>", <n> the
/// size of the write call that holds the first byte the file did not take and <k> its bytes that
/// did; a file that cannot be created, closed or put in place fails at the first call (a layer list
/// archive: "Failed to write 8 bytes to output stream! Wrote 0"). An exception thrown by `write`
/// itself passes through unchanged.
void WriteFileReplacing(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace qxdk::qxir
