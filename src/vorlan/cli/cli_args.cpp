// The argument grammar of `vorlan`, written by hand: subcommands, long options
// abbreviable to any unambiguous prefix, "--opt=value" or "--opt value",
// options before or after the positional argument, "--" ending the options.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "vorlan/cli/cli.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::cli {
namespace {

// Value and Append take an argument, the others refuse one. The on and off spellings are separate
// kinds because each is its own entry in a command's option list.
enum class Kind { Help, Value, Append, Flag, ScipOn, ScipOff, SemanticOn, SemanticOff };

// parse_command calls `store` for Value and Append without checking it, so options of those kinds
// must set it; the rest leave it null and are handled by the switch on `kind`.
struct Option {
  std::string name;     // "--slug"
  Kind kind;
  std::string metavar;  // shown after the name for value options
  std::string help;
  // Stores a value option's text; returns an error message ("" when accepted).
  std::function<std::string(ParsedArgs&, const std::string&)> store;
};

// The name also picks the target: parse_command writes "path" to ParsedArgs::path and any other
// name to ParsedArgs::slug.
struct Positional {
  std::string name;  // field name: "path" or "slug"
  std::string help;
};

struct Command {
  std::string name;
  std::string help;
  Handler func;
  std::vector<Option> options;  // in declaration order, --help first
  std::optional<Positional> positional;
};

const char* const SCIP_HELP =
    "attempt SCIP enrichment (default: the persisted choice, enabled for a new repo; a failing SCIP "
    "attempt degrades to exit-0 degraded \xe2\x80\x94 the syntax baseline always publishes)";

Option help_option() { return {"--help", Kind::Help, "", "show this help message and exit", nullptr}; }

// The member pointer selects the field to fill. Any text is accepted, the empty one included, and
// a repeated option overwrites the earlier value.
Option text_option(std::string name, std::string metavar, std::string help,
                   std::optional<std::string> ParsedArgs::*field) {
  return {std::move(name), Kind::Value, std::move(metavar), std::move(help),
          [field](ParsedArgs& a, const std::string& v) {
            a.*field = v;
            return std::string();
          }};
}

// The "on" entry must come directly before its "off" entry: usage() pairs it with whatever option
// follows, and command_help() prints one row for both.
void add_scip_flag(std::vector<Option>& opts) {
  opts.push_back({"--scip", Kind::ScipOn, "", SCIP_HELP, nullptr});
  opts.push_back({"--no-scip", Kind::ScipOff, "", SCIP_HELP, nullptr});
}

void add_semantic_flag(std::vector<Option>& opts) {
  opts.push_back({"--semantic", Kind::SemanticOn, "",
                  "build the semantic (vector) index when the `semantic` extra is installed", nullptr});
  opts.push_back({"--no-semantic", Kind::SemanticOff, "",
                  "skip the semantic stage even when the `semantic` extra is installed", nullptr});
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "'" : ", '") + i + "'";
  return s;
}

// The closure keeps its own copy of the choices, as it runs after this function has returned.
// Matching is exact, so case matters and values cannot be abbreviated as option names can.
Option language_option(const std::vector<std::string>& choices) {
  std::string metavar = "{";
  for (std::size_t i = 0; i < choices.size(); ++i) metavar += (i ? "," : "") + choices[i];
  metavar += "}";
  return {"--language", Kind::Value, metavar,
          "select the SCIP enrichment language instead of detecting it from git-tracked files (never "
          "restricts syntax coverage; persisted and reused by reindex/watch)",
          [choices](ParsedArgs& a, const std::string& v) {
            for (const auto& c : choices)
              if (c == v) {
                a.language = v;
                return std::string();
              }
            return "invalid choice: '" + v + "' (choose from " + quoted_list(choices) + ")";
          }};
}

Option port_option() {
  return {"--port", Kind::Value, "PORT", "port (default: VORLAN_DASHBOARD_PORT or 6080)",
          [](ParsedArgs& a, const std::string& v) {
            std::string_view t = trim_ascii(v);
            std::string_view digits = t;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
            // At most nine digits, so the value fits even a 32-bit long and strtol cannot
            // overflow. " +8080 " is accepted as 8080, while "80a" and a ten-digit number are
            // reported as invalid ints.
            bool ok = !digits.empty() && digits.size() <= 9;
            for (char c : digits) ok = ok && c >= '0' && c <= '9';
            if (!ok) return "invalid int value: '" + v + "'";
            long n = std::strtol(std::string(t).c_str(), nullptr, 10);
            // The sign was allowed above, so "-5" and "70000" get this range message rather than
            // the invalid-int one.
            if (n < 1 || n > 65535) return "port must be between 1 and 65535: '" + v + "'";
            a.port = static_cast<int>(n);
            return std::string();
          }};
}

Option debounce_option() {
  return {"--debounce", Kind::Value, "DEBOUNCE", "quiet-period seconds (default: 5.0)",
          [](ParsedArgs& a, const std::string& v) {
            std::string t(trim_ascii(v));
            bool ok = !t.empty();
            // Restricts what strtod may see: blanks inside the text and forms such as "nan(1)" are
            // refused here, while "1e3", "inf" and "nan" go through.
            for (char c : t) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-');
            if (ok && t.find_first_of("xX") != std::string::npos) ok = false;  // no hex floats
            char* end = nullptr;
            double d = ok ? std::strtod(t.c_str(), &end) : 0.0;
            // strtod must consume the whole text: for "5s" it stops at the "s", so the value is
            // refused instead of being read as 5.
            if (!ok || end != t.c_str() + t.size()) return "invalid float value: '" + v + "'";
            // Catches "inf" and "nan", and also "1e999", which overflows to infinity.
            if (!std::isfinite(d) || d < 0) return "must be a finite number of at least 0: '" + v + "'";
            a.debounce = d;
            return std::string();
          }};
}

// The order of the commands here is the order in which usage, help and the invalid-choice message
// list them. In each command --help must stay the first option, since usage() skips index 0.
std::vector<Command> build_commands(const std::vector<std::string>& languages) {
  std::vector<Command> cmds;
  auto slug_opt = [] {
    return text_option("--slug", "SLUG", "override the auto-derived slug", &ParsedArgs::slug);
  };
  auto scheme_opt = [] {
    return text_option("--scheme", "SCHEME",
                       "Xcode scheme to build (Swift repos using xcodebuild with more than one scheme)",
                       &ParsedArgs::scheme);
  };
  {
    Command c{"index", "index a repo", cmd_index, {help_option(), slug_opt(), scheme_opt()},
              Positional{"path", "path to the repo to index"}};
    c.options.push_back({"--semantic-include", Kind::Append, "PATH",
                         "force-include a path prefix the generated-file filter would skip (repeatable; "
                         "persisted and reused by reindex/watch)",
                         [](ParsedArgs& a, const std::string& v) {
                           // The list is created on first use, so an option that was not given
                           // stays distinguishable from a given one.
                           if (!a.semantic_include) a.semantic_include.emplace();
                           a.semantic_include->push_back(v);
                           return std::string();
                         }});
    c.options.push_back(language_option(languages));
    add_scip_flag(c.options);
    add_semantic_flag(c.options);
    cmds.push_back(std::move(c));
  }
  cmds.push_back({"list", "list indexed repos", cmd_list, {help_option()}, std::nullopt});
  cmds.push_back({"status", "show a repo's index status", cmd_status, {help_option()}, Positional{"slug", ""}});
  {
    Command c{"reindex", "re-run indexing for a registered repo", cmd_reindex, {help_option()},
              Positional{"slug", ""}};
    add_scip_flag(c.options);
    add_semantic_flag(c.options);
    cmds.push_back(std::move(c));
  }
  cmds.push_back({"forget", "remove a repo's registration and published index", cmd_forget, {help_option()},
                  Positional{"slug", ""}});
  cmds.push_back({"dashboard", "serve the localhost operator dashboard", cmd_dashboard,
                  {help_option(), port_option(),
                   {"--no-open", Kind::Flag, "", "do not open the browser automatically", nullptr}},
                  std::nullopt});
  {
    Command c{"watch", "watch a repo and debounce-reindex on change", cmd_watch,
              {help_option(), slug_opt(), scheme_opt(), debounce_option(), language_option(languages)},
              Positional{"path", "path to the repo to watch"}};
    add_scip_flag(c.options);
    add_semantic_flag(c.options);
    cmds.push_back(std::move(c));
  }
  return cmds;
}

std::string command_choices(const std::vector<Command>& cmds) {
  std::string s = "{";
  for (std::size_t i = 0; i < cmds.size(); ++i) s += (i ? "," : "") + cmds[i].name;
  return s + "}";
}

std::string top_usage(const std::vector<Command>& cmds) {
  return "usage: vorlan [-h] " + command_choices(cmds) + " ...\n";
}

// For dashboard this gives "usage: vorlan dashboard [-h] [--port PORT] [--no-open]".
std::string usage(const Command& c) {
  std::string u = "usage: vorlan " + c.name + " [-h]";
  // Starts at 1 because the help option at index 0 is already written as "[-h]".
  for (std::size_t i = 1; i < c.options.size(); ++i) {
    const Option& o = c.options[i];
    // Prints both spellings in one bracket, as in "[--scip | --no-scip]", and steps over the
    // second. The bounds check guards the access to the following option.
    bool paired_first = (o.kind == Kind::ScipOn || o.kind == Kind::SemanticOn) && i + 1 < c.options.size();
    if (paired_first) {
      u += " [" + o.name + " | " + c.options[i + 1].name + "]";
      ++i;
      continue;
    }
    u += " [" + o.name + (o.metavar.empty() ? "" : " " + o.metavar) + "]";
  }
  if (c.positional) u += " " + c.positional->name;
  return u + "\n";
}

void help_row(std::string& out, const std::string& left, const std::string& help) {
  std::string row = "  " + left;
  if (help.empty()) {
    out += row + "\n";
  } else if (row.size() <= 22) {
    out += row + std::string(24 - row.size(), ' ') + help + "\n";
  } else {
    out += row + "\n" + std::string(24, ' ') + help + "\n";
  }
}

std::string command_help(const Command& c) {
  std::string out = usage(c);
  if (c.positional) {
    out += "\npositional arguments:\n";
    help_row(out, c.positional->name, c.positional->help);
  }
  out += "\noptions:\n";
  for (const Option& o : c.options) {
    if (o.kind == Kind::Help) {
      help_row(out, "-h, --help", o.help);
    } else if (o.kind == Kind::ScipOn) {
      help_row(out, "--scip, --no-scip", o.help);  // one paired option, one help entry
    } else if (o.kind == Kind::ScipOff) {
      continue;
    } else {
      // The semantic pair lands here as two rows, because its two spellings have different help
      // texts, unlike the scip pair.
      help_row(out, o.name + (o.metavar.empty() ? "" : " " + o.metavar), o.help);
    }
  }
  return out;
}

std::string top_help(const std::vector<Command>& cmds) {
  std::string out = top_usage(cmds) + "\npositional arguments:\n  " + command_choices(cmds) + "\n";
  // The extra indent sets the commands one level below the "{...}" line that lists them.
  for (const Command& c : cmds) help_row(out, "  " + c.name, c.help);
  out += "\noptions:\n";
  help_row(out, "-h, --help", "show this help message and exit");
  return out;
}

// Accepts "-5", "-.5" and "-1."; refuses "-", "-.", "-1.2.3" and exponent forms such as "-1e5",
// which then count as options.
bool looks_negative_number(std::string_view t) {
  if (t.size() < 2 || t[0] != '-') return false;
  bool digit = false, dot = false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      digit = true;
    } else if (t[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A lone "-" and negative numbers count as plain arguments, so "--debounce -1" reaches the
// option's own range check. "--" does count as an option here, so callers test for it first where
// it has a special meaning.
bool is_option_token(std::string_view t) { return t.size() > 1 && t[0] == '-' && !looks_negative_number(t); }

// Leaves `args` empty, which tells the caller to print and end instead of dispatching.
ParseOutcome usage_error(const std::string& usage_text, const std::string& prog, const std::string& msg) {
  ParseOutcome o;
  o.exit_status = 2;
  o.err = usage_text + prog + ": error: " + msg + "\n";
  return o;
}

ParseOutcome help_exit(std::string text) {
  ParseOutcome o;
  o.exit_status = 0;
  o.out = std::move(text);
  return o;
}

std::string join_blank(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Reads the tokens from `start`, just after the command name. Bad values and ambiguous names end
// the parse at once, whereas tokens nobody claims are collected in `extras` and reported after the
// loop, so a later help option or error takes precedence over them.
ParseOutcome parse_command(const Command& c, const std::vector<std::string>& toks, std::size_t start,
                           const std::string& program_usage) {
  const std::string prog = "vorlan " + c.name;
  auto fail = [&](const std::string& msg) { return usage_error(usage(c), prog, msg); };
  ParsedArgs a;
  a.command = c.name;
  a.func = c.func;
  std::vector<std::string> extras;
  std::optional<std::string> semantic_seen;  // which of the exclusive pair was given
  bool only_positional = false;
  bool have_positional = false;

  for (std::size_t i = start; i < toks.size(); ++i) {
    const std::string& tok = toks[i];
    // The first "--" is dropped; a second one falls through and is treated as an ordinary
    // argument.
    if (!only_positional && tok == "--") {
      only_positional = true;
      continue;
    }
    if (only_positional || !is_option_token(tok)) {
      // One positional is taken; further ones, or any given to a command without a positional,
      // become unrecognized arguments.
      if (c.positional && !have_positional) {
        (c.positional->name == "path" ? a.path : a.slug) = tok;
        have_positional = true;
      } else {
        extras.push_back(tok);
      }
      continue;
    }
    if (tok == "-h") return help_exit(command_help(c));
    // "-h" is the sole short option, so "-x" or a cluster like "-hx" is unrecognized.
    if (tok.rfind("--", 0) != 0) {
      extras.push_back(tok);
      continue;
    }
    // Splits at the first "=", so "--slug=a=b" gives the value "a=b", and "--slug=" gives an empty
    // value, which differs from no value at all.
    std::size_t eq = tok.find('=');
    std::string name = tok.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = tok.substr(eq + 1);

    const Option* opt = nullptr;
    std::vector<const Option*> prefixed;
    for (const Option& o : c.options) {
      // An exact name wins over prefixes. Without this, "--semantic" would be ambiguous for index,
      // where it is also a prefix of "--semantic-include".
      if (o.name == name) {
        opt = &o;
        break;
      }
      if (o.name.rfind(name, 0) == 0) prefixed.push_back(&o);
    }
    // With index, "--sem" fits both "--semantic-include" and "--semantic" and fails, while "--sl"
    // fits just "--slug" and is accepted.
    if (!opt && prefixed.size() > 1) {
      std::string names;
      for (const Option* o : prefixed) names += (names.empty() ? "" : ", ") + o->name;
      return fail("ambiguous option: " + name + " could match " + names);
    }
    if (!opt && prefixed.size() == 1) opt = prefixed[0];
    if (!opt) {
      // The option's arity is unknown, so a token after it is judged on its own and may be taken
      // as the positional.
      extras.push_back(tok);
      continue;
    }

    // Uses the full option name, so messages read the same when the user typed an abbreviation.
    const std::string arg = "argument " + opt->name + ": ";
    if (opt->kind == Kind::Value || opt->kind == Kind::Append) {
      std::string value;
      if (attached) {
        // A separate value must not look like an option: "--slug -x" fails, and "--slug=-x" is the
        // way to pass such a text.
        value = *attached;
      } else if (i + 1 < toks.size() && !is_option_token(toks[i + 1]) && toks[i + 1] != "--") {
        // Advances the loop index too, so the value is not read again as a positional.
        value = toks[++i];
      } else {
        return fail(arg + "expected one argument");
      }
      std::string msg = opt->store(a, value);
      if (!msg.empty()) return fail(arg + msg);
      continue;
    }
    if (attached) return fail(arg + "ignored explicit argument '" + *attached + "'");
    switch (opt->kind) {
      case Kind::Help:
        return help_exit(command_help(c));
      case Kind::Flag:
        // The field is fixed here rather than taken from the option, so a second option of kind
        // Flag would also set no_open.
        a.no_open = true;
        break;
      case Kind::ScipOn:
        a.scip = true;
        break;
      case Kind::ScipOff:
        a.scip = false;
        break;
      case Kind::SemanticOn:
      case Kind::SemanticOff:
        // Repeating the same spelling is fine; giving the opposite one is an error, unlike the
        // scip pair, where the later one simply wins. Names are already resolved, so "--no-sem"
        // and "--no-semantic" count as the same.
        if (semantic_seen && *semantic_seen != opt->name)
          return fail(arg + "not allowed with argument " + *semantic_seen);
        semantic_seen = opt->name;
        a.semantic = opt->kind == Kind::SemanticOn;
        break;
      default:
        break;
    }
  }
  // Checked before the leftovers, so a missing path or slug is reported first.
  if (c.positional && !have_positional)
    return fail("the following arguments are required: " + c.positional->name);
  // Leftovers are reported under the program's usage and name, not the command's as in `fail`.
  if (!extras.empty()) return usage_error(program_usage, "vorlan", "unrecognized arguments: " + join_blank(extras));
  ParseOutcome o;
  o.args = std::move(a);
  return o;
}

}  // namespace

// Finds the command word, then hands the remaining tokens to parse_command. Before that word help
// is the one option understood; others are kept in `extras`.
ParseOutcome parse_command_line(const std::vector<std::string>& argv,
                                const std::vector<std::string>& language_choices) {
  const std::vector<Command> cmds = build_commands(language_choices);
  auto fail = [&](const std::string& msg) { return usage_error(top_usage(cmds), "vorlan", msg); };
  std::vector<std::string> extras;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    if (tok == "--") {
      // Everything after it is positional: the next token must be the command.
      if (i + 1 >= argv.size()) break;
      ++i;
    } else if (is_option_token(tok)) {
      std::string name = tok.substr(0, tok.find('='));
      // Accepts "-h" and prefixes of "--help" from "--h" on. The length test excludes a bare "--"
      // before "=", and comparing with the token refuses "--help=x", which then counts as
      // unrecognized.
      if (tok == "-h" || (name.size() > 2 && std::string("--help").rfind(name, 0) == 0 && name == tok))
        return help_exit(top_help(cmds));
      extras.push_back(tok);
      continue;
    }
    // Read from argv again because the "--" branch has moved `i` on, while `tok` still refers to
    // the "--" itself.
    const std::string& word = argv[i];
    for (const Command& c : cmds) {
      // Command names must match in full; prefixes work for options alone.
      if (c.name != word) continue;
      ParseOutcome o = parse_command(c, argv, i + 1, top_usage(cmds));
      // Raised after the command has parsed, so its own help or errors win over a stray option in
      // front of it.
      if (o.args && !extras.empty()) return fail("unrecognized arguments: " + join_blank(extras));
      return o;
    }
    std::string names;
    for (const Command& c : cmds) names += (names.empty() ? "'" : ", '") + c.name + "'";
    return fail("argument command: invalid choice: '" + word + "' (choose from " + names + ")");
  }
  // Reached with no tokens, with nothing but unknown options, or when "--" is the last token. In
  // these cases the missing command is reported and the collected options are not.
  return fail("the following arguments are required: command");
}

}  // namespace vorlan::cli
