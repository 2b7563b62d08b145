// Fuzz target: the adviser's answer as the exchange and the advice decoding read it. The bytes
// are what the adviser writes back after its status word (always 0 here: other statuses are the
// exchange's internal errors); the exchange either returns the 17 words or throws LgException, and
// the advice of any 17 words is well formed (a split class 0 to 4, splitting numbers 1 outside
// the dimensions the class names).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "backend/adviser_exchange.h"
#include "backend/search/adviser.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  std::vector<std::uint8_t> reply(4, 0);
  reply.insert(reply.end(), data, data + size);
  size_t written = 0;
  while (written < reply.size()) {
    const ssize_t n = write(fds[1], reply.data() + written, reply.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  const std::vector<float> nodes(22, 0.5f);
  const std::vector<uint64_t> edges{0, 0};
  const std::vector<float> ranges(128, 0.0f);
  qxdk::AdviceRequest request;
  request.vectors = {{nodes.data(), nodes.size() * sizeof(float)},
                     {edges.data(), edges.size() * sizeof(uint64_t)},
                     {ranges.data(), ranges.size() * sizeof(float)}};
  request.socket_fd = fds[0];
  try {
    const qxdk::AdviceReply answer = qxdk::RequestAdvice(request);
    const qxdk::MLTileAdvice advice = qxdk::DecodeAdvice(answer);
    if (advice.split_class < 0 || advice.split_class > 4) std::abort();
    if (advice.split_class == 0 && (advice.sn.h != 1 || advice.sn.w != 1 || advice.sn.c != 1)) std::abort();
    if (advice.split_class == 2 && (advice.sn.n != 1 || advice.sn.h != 1 || advice.sn.w != 1)) std::abort();
  } catch (const qxdk::LgException&) {
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
