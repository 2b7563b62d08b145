// The exchange with the outside adviser program of the layer-group search, and the lookup of the
// descriptor under which this process holds a file open (for locking the search cache).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/lg_exception.h"

namespace qxdk {

/// One vector of an advice request as raw bytes: the adviser reads them as its elements.
struct AdviceBytes {
  const void* data = nullptr;
  uint64_t size = 0;  ///< in bytes
};

/// What RequestAdvice sends: feature vectors 1, 2 and 3, over the connected stream socket.
struct AdviceRequest {
  std::vector<AdviceBytes> vectors;
  int socket_fd = -1;
};

/// The 17 floats of an advice reply, in the order the layer-group search reads them.
using AdviceReply = std::array<float, 17>;

/// One request and its reply. A failed transfer, an empty vector, a closed socket or a reply
/// item of the wrong size throws LgException; a status of 1, or a non-zero status after the
/// items, is an internal error.
AdviceReply RequestAdvice(const AdviceRequest& request);

/// The descriptor number under which this process holds `path` open, or -1 when it holds it under
/// none (or `path` does not resolve).
int GetFdOfOpenFile(const std::string& path);

}  // namespace qxdk
