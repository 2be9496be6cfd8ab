// Any input must end in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "yaml_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg = defaultConfig();
  MaybeError err = decodeStrict(std::string_view(reinterpret_cast<const char*>(data), size), &cfg);
  if (!err) (void)validate(cfg);
  return 0;
}
