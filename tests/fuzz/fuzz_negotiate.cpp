// Any header text must end in a choice, never a crash, a hang or a choice
// outside the offered ones. The first line is the "Accept" value, every
// further line an "Accept-Encoding" value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view accept = in.substr(0, nl);
  std::vector<std::string_view> encodings;
  while (nl != std::string_view::npos) {
    in.remove_prefix(nl + 1);
    nl = in.find('\n');
    encodings.push_back(in.substr(0, nl));
  }
  FormatChoice choice = negotiateFormat(accept);
  std::string_view e = choice.escaping;
  if (e != "underscores" && e != "allow-utf-8" && e != "dots" && e != "values") std::abort();
  if (contentType(choice).find("; escaping=") == std::string::npos) std::abort();
  Coding c = negotiateCoding(encodings);
  if (c != Coding::kIdentity && c != Coding::kGzip) std::abort();
  return 0;
}
