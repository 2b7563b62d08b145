// The model runners' path checks, clocks, stream failure texts and random temporary files.
#include "tools/runner/runner_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

#include "tools/runner/runner_options.h"

namespace qxdk {
namespace {

// The template's room: directory, template and terminating zero in one buffer of this size.
constexpr size_t kTempNameBufferSize = 4096;
constexpr char kTempNameTemplate[] = "/qxdk_verifier_temp_XXXXXX";

std::mt19937 g_runner_random{5489u};

timeStamp ReadClock(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) {
    const int error = errno;
    std::cerr << "Error when calling clock_gettime with errno " << error << " " << std::strerror(error) << std::endl;
    return {};
  }
  return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

}  // namespace

bool checkPathExists(const char* path, bool is_directory) {
  if (is_directory) {
    struct stat info {};
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return true;
    std::cerr << "Directory [ " << path << "] does not exist." << std::endl;
    return false;
  }
  // A directory opens as a stream too, and fails only once it is read.
  struct stat info {};
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    std::cerr << "Cannot open file " << path << " " << std::strerror(EISDIR) << std::endl;
    return false;
  }
  errno = 0;
  std::ifstream file(path);
  if (file.is_open()) return true;
  std::cerr << "Cannot open file " << path << " " << readFailureText(file) << std::endl;
  return false;
}

timeStamp readThreadCpuClock() { return ReadClock(CLOCK_THREAD_CPUTIME_ID); }

timeStamp readMonotonicClock() { return ReadClock(CLOCK_MONOTONIC); }

std::string readFailureText(const std::ios& stream) {
  const int error = errno;
  if ((stream.bad() || stream.fail()) && error != 0) return std::strerror(error);
  if (stream.eof()) return "Unexpected EOF";
  return "Unknown error";
}

int64_t readLenientDecimal(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  // Two's-complement wrap, as the 32-bit callers store the low bits.
  return static_cast<int64_t>(negative ? ~value + 1 : value);
}

std::mt19937& runnerRandomEngine() { return g_runner_random; }

RandomTempFile::RandomTempFile(const std::string& directory, uint64_t size) {
  if (directory.size() + sizeof(kTempNameTemplate) > kTempNameBufferSize) {
    std::cerr << "Temp directory is too long: " << directory << std::endl;
    runnerExit(2);
  }
  std::vector<char> name(directory.begin(), directory.end());
  name.insert(name.end(), kTempNameTemplate, kTempNameTemplate + sizeof(kTempNameTemplate));
  fd = mkstemp(name.data());
  if (fd < 0) {
    std::cerr << "mkstemp fails with error: " << std::strerror(errno) << "\n";
    runnerExit(2);
  }
  path = name.data();

  const uint64_t words = (size + 4) / 4;
  std::vector<uint8_t> bytes(words * 4);
  for (uint64_t i = 0; i < words; ++i) {
    const uint32_t value = static_cast<uint32_t>(g_runner_random());
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  // One write takes at most about 2 GiB and may take less: the rest is written on until all of it
  // is, so that a short write ends only with the error of the write that failed.
  uint64_t written = 0;
  ssize_t step = 1;
  while (written < size && step > 0) {
    errno = 0;
    step = write(fd, bytes.data() + written, size - written);
    if (step > 0) written += static_cast<uint64_t>(step);
  }
  if (written != size) {
    if (errno == 0) errno = EIO;  // a write that took nothing without saying why
    std::cerr << "Write to temp file " << path << " fails with error: " << std::strerror(errno) << "\n";
    release();  // an exit function that throws leaves no file behind
    runnerExit(2);
  }
  if (fsync(fd) != 0) {
    std::cerr << "fsync fails with error: " << std::strerror(errno) << "\n";
    release();
    runnerExit(2);
  }
}

RandomTempFile::~RandomTempFile() { release(); }

RandomTempFile::RandomTempFile(RandomTempFile&& other) noexcept : path(std::move(other.path)), fd(other.fd) {
  other.path.clear();
  other.fd = -1;
}

RandomTempFile& RandomTempFile::operator=(RandomTempFile&& other) noexcept {
  if (this != &other) {
    release();
    path = std::move(other.path);
    fd = other.fd;
    other.path.clear();
    other.fd = -1;
  }
  return *this;
}

void RandomTempFile::release() {
  if (!path.empty()) std::remove(path.c_str());
  if (fd != -1) close(fd);
  path.clear();
  fd = -1;
}

}  // namespace qxdk
