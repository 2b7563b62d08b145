// The adviser exchange: command 0 and three length-prefixed vectors out, a status and five
// length-prefixed float items back.
#include "backend/adviser_exchange.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/report.h"

namespace qxdk {
namespace {

constexpr const char* kModelFailure = "ml failed, check whether model is correct!";
constexpr uint64_t kMaxItemBytes = uint64_t{1} << 20;
// Floats the reply record takes from each item.
constexpr uint64_t kItemFloats[5] = {1, 5, 4, 4, 3};

void SendAll(int fd, const void* data, uint64_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL: a dead adviser is a failed send, not the end of the compiler by SIGPIPE.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LgException("ml ipc send failed!");
    }
    if (n == 0) {
      errno = ECONNABORTED;
      throw LgException(kModelFailure);
    }
    p += n;
    size -= static_cast<uint64_t>(n);
  }
}

void RecvAll(int fd, void* data, uint64_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LgException("ml ipc revice failed!");
    }
    if (n == 0) {
      errno = ECONNABORTED;
      throw LgException(kModelFailure);
    }
    p += n;
    size -= static_cast<uint64_t>(n);
  }
}

template <typename T>
T RecvValue(int fd) {
  T value{};
  RecvAll(fd, &value, sizeof(value));
  return value;
}

std::vector<float> RecvItem(int fd, uint64_t min_floats) {
  const uint64_t length = RecvValue<uint64_t>(fd);
  // The length comes from another program: refuse what cannot be a float item of the expected
  // size before allocating for it.
  if (length == 0 || length % sizeof(float) != 0 || length < min_floats * sizeof(float) || length > kMaxItemBytes) {
    throw LgException(kModelFailure);
  }
  std::vector<float> item(length / sizeof(float), 0.0f);
  RecvAll(fd, item.data(), length);
  return item;
}

}  // namespace

AdviceReply RequestAdvice(const AdviceRequest& request) {
  if (request.vectors.size() != 3) QXDK_INTERNAL_ERROR();
  const int fd = request.socket_fd;
  const int32_t command = 0;
  SendAll(fd, &command, sizeof(command));
  for (const AdviceBytes& v : request.vectors) {
    SendAll(fd, &v.size, sizeof(v.size));
    if (v.size == 0) throw LgException(kModelFailure);
    SendAll(fd, v.data, v.size);
  }
  const int32_t status = RecvValue<int32_t>(fd);
  if (status == 1) QXDK_INTERNAL_ERROR();
  std::vector<std::vector<float>> items;
  for (uint64_t min_floats : kItemFloats) items.push_back(RecvItem(fd, min_floats));
  if (status != 0) QXDK_INTERNAL_ERROR();

  AdviceReply reply{};
  reply[0] = items[0][0];
  for (size_t i = 0; i < 5; ++i) reply[1 + i] = items[1][i];
  for (size_t i = 0; i < 4; ++i) reply[6 + i] = items[2][i];
  reply[10] = items[3][0];
  reply[11] = items[3][1];
  reply[12] = items[4][0];
  reply[13] = items[3][2];
  reply[14] = items[3][3];
  reply[15] = items[4][1];
  reply[16] = items[4][2];
  return reply;
}

int GetFdOfOpenFile(const std::string& path) {
  const std::string dir_path = "/proc/" + std::to_string(getpid()) + "/fd";
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) QXDK_INTERNAL_ERROR("can not get fd of cache file");
  // The directory stream holds a descriptor of its own while it is read: it is never the file.
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Only plain decimal numbers become part of a path below.
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name) || std::strlen(name) > 9) continue;
    const int fd = std::atoi(name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);

  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return -1;
  const std::string target = resolved;
  for (auto it = fds.rbegin(); it != fds.rend(); ++it) {
    const std::string link = dir_path + "/" + std::to_string(*it);
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, 4095);
    if (n < 0) ReportErrorAndExit("cannot read the filename of link");
    // A target that fills the buffer may be cut short: it is not taken as equal.
    if (n >= 4095) continue;
    if (target == std::string(buffer, static_cast<size_t>(n))) return *it;
  }
  return -1;
}

}  // namespace qxdk
