// The command line: three options, one or two leading hyphens, values
// attached with "=" or taken from the next argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Options {
  std::string configPath = "/etc/tq-vaskory/tq-vaskory.yml";
  std::string checkPath;
  bool showVersion = false;
};

struct ParsedArgs {
  enum Outcome { kOk, kHelp, kError } outcome = kOk;
  Options options;
  std::string error;  // the message line for kError, without its line feed
};

// Parses the arguments after argument zero; stops at the first error.
ParsedArgs parseArgs(const std::vector<std::string_view>& args);

// The usage text, with the invocation name as the process received it.
std::string usageText(std::string_view argv0);
