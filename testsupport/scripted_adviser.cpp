// The scripted adviser peer.
#include "testsupport/scripted_adviser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qxdk::testing {
namespace {

// Plays the far end of a stream socket pair for one request. The constructor makes the pair and
// starts a thread in Serve, which reads a command and length-prefixed vectors into received_,
// sends the scripted reply and closes its end. The Append functions build such a reply in the
// machine's own byte order. Finish closes the near end and joins the thread, after which nothing
// writes received_ any more.
template <typename T>
void AppendRaw(std::vector<uint8_t>& bytes, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), p, p + sizeof(T));
}

// False when the other end closed or failed before `size` bytes came.
bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size, bool one_byte) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, where the default SIGPIPE
    // would end the test process.
    const ssize_t n = send(fd, data, one_byte ? 1 : size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void AppendStatus(std::vector<uint8_t>& bytes, int32_t status) { AppendRaw(bytes, status); }
void AppendLength(std::vector<uint8_t>& bytes, uint64_t length) { AppendRaw(bytes, length); }
void AppendItem(std::vector<uint8_t>& bytes, const std::vector<float>& floats) {
  // The prefix counts bytes, not floats: three floats give a length of 12 and an item of 20 bytes.
  AppendLength(bytes, floats.size() * sizeof(float));
  for (float f : floats) AppendRaw(bytes, f);
}

ScriptedAdviser::ScriptedAdviser(AdviserScript script) : script_(std::move(script)) {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  compiler_fd_ = fds[0];
  peer_fd_ = fds[1];
  // Closed before the first send, so that the send fails rather than filling the buffer.
  if (script_.close_at_once) {
    close(peer_fd_);
    peer_fd_ = -1;
    return;
  }
  peer_ = std::thread([this] { Serve(); });
}

ScriptedAdviser::~ScriptedAdviser() { Finish(); }

const ReceivedRequest& ScriptedAdviser::Finish() {
  if (compiler_fd_ >= 0) {
    // A peer blocked in recv sees the end of the stream only once this descriptor is closed, so
    // joining first could wait forever. The -1 lets the destructor call Finish again.
    close(compiler_fd_);
    compiler_fd_ = -1;
  }
  if (peer_.joinable()) peer_.join();
  return received_;
}

void ScriptedAdviser::Serve() {
  const int fd = peer_fd_;
  auto done = [&] {
    close(fd);
    peer_fd_ = -1;
  };
  if (!ReadAll(fd, &received_.command, sizeof(received_.command))) return done();
  for (size_t i = 0; i < script_.vectors; ++i) {
    uint64_t length = 0;
    if (!ReadAll(fd, &length, sizeof(length))) return done();
    received_.lengths.push_back(length);
    if (length == 0) return done();
    const bool last = i + 1 == script_.vectors;
    // Keep one byte of the request unread: closing then resets the connection.
    const size_t want = static_cast<size_t>(length) - (last && script_.reset_after_request ? 1 : 0);
    std::vector<uint8_t> data(want);
    if (!ReadAll(fd, data.data(), want)) return done();
    received_.vectors.push_back(std::move(data));
  }
  if (script_.reset_after_request) {
    // The compiler has sent the whole request once its last byte is waiting here.
    uint8_t byte = 0;
    // MSG_PEEK waits for the last byte without taking it from the queue, so it is still unread
    // when done() closes the socket.
    while (recv(fd, &byte, 1, MSG_PEEK) < 0 && errno == EINTR) {
    }
    return done();
  }
  const size_t size = std::min(script_.reply.size(), script_.close_after);
  WriteAll(fd, script_.reply.data(), size, script_.one_byte_writes);
  done();
}

}  // namespace qxdk::testing
