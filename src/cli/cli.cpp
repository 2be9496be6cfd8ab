// The hand-written flag parser and its usage text.
#include "cli.h"

#include <array>
#include <optional>

#include "format.h"

namespace {

enum class Kind { kText, kBool };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultValue;  // shown in the usage text when not empty
};

// Sorted by name: the usage text lists them in this order.
constexpr std::array<Flag, 3> kFlags{{
    {"check-config", Kind::kText, "validate a config file and exit 0/1 (puppet validate_cmd hook)",
     ""},
    {"config", Kind::kText, "path to config file", "/etc/tq-vaskory/tq-vaskory.yml"},
    {"version", Kind::kBool, "print version and exit", ""},
}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Any text flag other than config is check-config, the only other text flag in kFlags.
void store(Options* o, std::string_view name, std::string_view value) {
  if (name == "config") {
    o->configPath = value;
  } else {
    o->checkPath = value;
  }
}

}  // namespace

ParsedArgs parseArgs(const std::vector<std::string_view>& args) {
  ParsedArgs r;
  // Returns a copy of r with the error set, so each early return also hands back the options
  // parsed so far.
  auto fail = [&r](std::string message) {
    r.outcome = ParsedArgs::kError;
    r.error = std::move(message);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not a flag, a lone "-" included, ends parsing without error, and
    // the remaining arguments are left alone.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // One or two hyphens mean the same; "---x" leaves "-x", which the next check rejects.
    std::string_view text = arg.substr(arg[1] == '-' ? 2 : 1);
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = text;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-config=a=b" gives config the value "a=b".
    if (size_t eq = text.find('=', 1); eq != std::string_view::npos) {
      name = text.substr(0, eq);
      value = text.substr(eq + 1);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Help is checked only after the table lookup fails, so "-h=1" also asks for help.
      if (name == "h" || name == "help") {
        r.outcome = ParsedArgs::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::kBool) {
      // A bool flag never takes the next argument: "-version false" sets true, and then "false"
      // ends parsing.
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b) {
        return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      // A repeated flag keeps its last value.
      r.options.showVersion = *b;
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it is, even "-version", which then becomes the path.
      value = args[++i];
    }
    store(&r.options, name, *value);
  }
  return r;
}

std::string usageText(std::string_view argv0) {
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const Flag& f : kFlags) {
    // Each entry is two lines: the name, with "string" added for text flags, then the tab-indented
    // help.
    out += "  -" + std::string(f.name);
    if (f.kind == Kind::kText) out += " string";
    out += "\n    \t" + std::string(f.help);
    if (!f.defaultValue.empty()) out += " (default " + quote(f.defaultValue) + ")";
    out += "\n";
  }
  return out;
}
