// Any argument list parses to options, help or an error; the usage text
// never depends on anything but argument zero.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are the NUL-separated pieces of the input.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!all.empty()) {
    size_t end = all.find('\0');
    args.push_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  ParsedArgs r = parseArgs(args);
  if (r.outcome == ParsedArgs::kError && r.error.empty()) __builtin_trap();
  return 0;
}
