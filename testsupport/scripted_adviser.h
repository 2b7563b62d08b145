// A stand-in for the outside adviser program: a scripted peer on a thread at the other end of a
// local stream socket pair, which reads one advice request and answers with given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace qxdk::testing {

/// What the peer does after it has read the request.
struct AdviserScript {
  /// The reply bytes, written as they stand (build them with the Append functions).
  std::vector<uint8_t> reply;
  /// Writes the reply one byte per call instead of in one call.
  bool one_byte_writes = false;
  /// Closes the socket after this many reply bytes.
  size_t close_after = std::numeric_limits<size_t>::max();
  /// Closes the socket before reading anything.
  bool close_at_once = false;
  /// Leaves the last request byte unread and closes, so that the other end's next receive fails
  /// with a connection reset instead of seeing an orderly close.
  bool reset_after_request = false;
  /// Vectors of the request whose bytes the peer expects; it stops reading after a zero length.
  size_t vectors = 3;
};

void AppendStatus(std::vector<uint8_t>& bytes, int32_t status);
void AppendLength(std::vector<uint8_t>& bytes, uint64_t length);
/// The item's byte length, then its floats.
void AppendItem(std::vector<uint8_t>& bytes, const std::vector<float>& floats);

/// What the peer read of the request.
struct ReceivedRequest {
  int32_t command = -1;
  std::vector<std::vector<uint8_t>> vectors;  ///< the bytes of each vector, in order, as far as read
  std::vector<uint64_t> lengths;              ///< the length prefix of each vector read
};

class ScriptedAdviser {
 public:
  explicit ScriptedAdviser(AdviserScript script);
  /// Closes the compiler's end (so that a peer still reading sees the end) and joins the peer.
  ~ScriptedAdviser();
  ScriptedAdviser(const ScriptedAdviser&) = delete;
  ScriptedAdviser& operator=(const ScriptedAdviser&) = delete;

  /// The compiler's end of the socket pair.
  int compiler_fd() const { return compiler_fd_; }
  /// Closes the compiler's end, waits for the peer and gives what it read.
  const ReceivedRequest& Finish();

 private:
  void Serve();

  AdviserScript script_;
  int compiler_fd_ = -1;
  int peer_fd_ = -1;
  ReceivedRequest received_;
  std::thread peer_;
};

}  // namespace qxdk::testing
