// A platform library for the runtime's tests of the flash road: it reports one packed model of a
// system image, all of it named by environment variables (TEST_PLATFORM_NAME, TEST_PLATFORM_IMAGE,
// TEST_PLATFORM_OFFSET, TEST_PLATFORM_INST, TEST_PLATFORM_PARAM).
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct FlashInfo {
  int fd;
  uint32_t offset;
  uint64_t inst_address;
  uint64_t param_address;
};

uint64_t Number(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::strtoull(value, nullptr, 0);
}

}  // namespace

extern "C" int platform_get_qxm_number() { return std::getenv("TEST_PLATFORM_IMAGE") != nullptr ? 1 : 0; }

extern "C" int platform_qxm_info_get(FlashInfo* info, const char* name) {
  const char* known = std::getenv("TEST_PLATFORM_NAME");
  if (known == nullptr || std::strcmp(known, name) != 0) return 1;
  info->fd = open(std::getenv("TEST_PLATFORM_IMAGE"), O_RDONLY);
  info->offset = static_cast<uint32_t>(Number("TEST_PLATFORM_OFFSET"));
  info->inst_address = Number("TEST_PLATFORM_INST");
  info->param_address = Number("TEST_PLATFORM_PARAM");
  return info->fd < 0 ? 1 : 0;
}

extern "C" const char* platform_get_qxm_name(int) { return std::getenv("TEST_PLATFORM_NAME"); }
