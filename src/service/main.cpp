// Entry: the command line, the one-shot modes, then the service.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "cli.h"
#include "loader.h"
#include "log.h"
#include "service.h"
#include "thread.h"

namespace {

// A static executable's unwinder sorts its frame tables with malloc when the
// first exception passes; should that be an out-of-memory one, the sort
// fails and the bad_alloc ends in std::terminate instead of its handler.
// One exception now does the sort while memory is plentiful.
[[gnu::noinline]] void throwOne() { throw 0; }
void warmUnwinder() {
  try {
    throwOne();
  } catch (int) {
  }
}

int checkConfig(const std::string& path) {
  // On a thread of a stated stack, as the service loads: the main thread's
  // is whatever RLIMIT_STACK allowed.
  LoadResult res;
  Thread loader;
  if (MaybeError err = loader.start([&] { res = loadConfigFile(path); }, kLoadStackBytes)) {
    writeAll(STDERR_FILENO, "cannot check config: " + err->message() + "\n");
    return 1;
  }
  loader.join();
  if (res.Err) {
    // In pieces, not built into one line: a load that ran out of memory may
    // leave no room for the copy.
    writeAll(STDERR_FILENO, "invalid config: ");
    writeAll(STDERR_FILENO, res.Err->message());
    writeAll(STDERR_FILENO, "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  warmUnwinder();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string_view argv0 = argc > 0 ? argv[0] : "";
  ParsedArgs parsed = parseArgs(args);
  switch (parsed.outcome) {
    case ParsedArgs::kHelp:
      writeAll(STDERR_FILENO, usageText(argv0));
      return 0;
    case ParsedArgs::kError:
      writeAll(STDERR_FILENO, parsed.error + "\n" + usageText(argv0));
      return 2;
    case ParsedArgs::kOk:
      break;
  }
  const Options& o = parsed.options;
  if (o.showVersion) {
    writeAll(STDOUT_FILENO, std::string("tq-vaskory ") + kVersion + " (" + kRevision + ")\n");
    return 0;
  }
  if (!o.checkPath.empty()) return checkConfig(o.checkPath);
  runService(o.configPath);
}
