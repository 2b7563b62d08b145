// Fuzz target: the image-unit configuration file reader over files it did not write. The input
// is the file's text; read errors are user errors, thrown here instead of ending the process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/report.h"
#include "sim/image_units/qxsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/ipu_config_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    qxdk::ScopedUserErrorsAsExceptions errors;
    crop_config crop{};
    scale_config scale{};
    qxsim_pym_ctrl_config_t control{};
    qxsim_pym_ds_config_t down{};
    qxsim_pym_us_config_t up{};
    try {
      qxsimParseConfigJson(&crop, &scale, &control, &down, &up, name, QXSIM_MARCH_Q7);
    } catch (const qxdk::UserError&) {
    }
  }
  std::remove(name);
  return 0;
}
