// The argument parser shared by the command, every tool and the servers. It
// behaves like Python 3.11's argparse: single-dash long options ("-json"),
// double-dash and short options, unambiguous prefixes, "-opt=value" and "-e5",
// negative numbers as values, "--", nargs, defaults kept as given, help text
// laid out by argparse's HelpFormatter rules, usage + "PROG: error: ..." with
// status 2, and help/version on standard output with status 0.
//
//   ArgumentParser parser({.prog = "capacity", .description = "System meter"});
//   parser.add_argument("-inputfile").help("Use inputfile rather than stdin");
//   parser.add_argument("-json").action(ArgAction::StoreTrue);
//   Namespace args = parser.parse_args(words);
//
// A run ends by throwing ExitRequest{code} (or ToolExit{code} for tools,
// see ParserSettings::exit_mode) after the text has been written.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace orvellan::core {

enum class ArgAction {
  Store,
  StoreConst,
  StoreTrue,
  StoreFalse,
  Append,
  AppendConst,
  Extend,
  Count,
  Help,
  Version,
};

// How help texts, descriptions and epilogs are laid out.
enum class HelpFormat {
  Default,         // every text re-wrapped to the width
  RawDescription,  // description and epilog verbatim, help texts re-wrapped
  RawText,         // all texts verbatim, line breaks kept
};

// How the parser ends a run after printing help, a version or an error.
enum class ExitMode {
  Request,  // throw ExitRequest{code}: the command and the servers
  Tool,     // throw ToolExit{code}: a tool's run
};

// A value converter: the name shows in "invalid NAME value: 'x'". The
// function throws ValueError or TypeError for text it rejects, or
// ArgumentTypeError to report a message of its own.
struct ArgType {
  std::string name{};
  std::function<Value(const std::string&)> convert{};

  static ArgType Str();    // str(): the text itself
  static ArgType Int();    // int(): Python's int() grammar, base 10
  static ArgType Float();  // float(): Python's float() grammar
};

// Raised by a converter to have its own message printed after "argument X: ".
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A usage error with the argument's name folded in ("argument -e: ...").
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ArgumentParser;

// One argument definition (argparse's Action), filled in by chained setters.
class Argument {
 public:
  Argument& action(ArgAction a);
  Argument& nargs(int n);      // exactly n words (lists)
  Argument& nargs(char kind);  // '?', '*' or '+'
  Argument& remainder();       // argparse.REMAINDER: every remaining word
  Argument& const_value(Value v);
  Argument& default_value(Value v);
  Argument& default_suppress();  // argparse.SUPPRESS: no field unless given
  Argument& type(ArgType t);
  Argument& choices(std::vector<Value> values);
  Argument& required(bool r = true);
  Argument& help(std::string text);
  Argument& help_suppress();  // parsed, but shown in neither help nor usage
  Argument& metavar(std::string name);
  Argument& dest(std::string name);
  Argument& version(std::string text);

  const std::vector<std::string>& option_strings() const { return option_strings_; }
  const std::string& dest() const { return dest_; }
  bool is_positional() const { return option_strings_.empty(); }

 private:
  friend class ArgumentParser;
  friend struct ArgparseAccess;

  enum class NargsKind { Single, Optional, ZeroOrMore, OneOrMore, Exactly, Remainder, Suppress };

  std::vector<std::string> option_strings_;
  std::string dest_;
  ArgAction action_ = ArgAction::Store;
  NargsKind nargs_ = NargsKind::Single;
  int nargs_count_ = 0;
  bool nargs_set_ = false;
  Value const_;
  bool const_set_ = false;
  Value default_;
  bool default_set_ = false;
  bool default_suppressed_ = false;
  std::optional<ArgType> type_;
  std::optional<std::vector<Value>> choices_;
  bool required_ = false;
  bool required_set_ = false;
  std::optional<std::string> help_;
  bool help_suppressed_ = false;
  std::optional<std::string> metavar_;
  std::string version_;
};

class ArgumentGroup {
 public:
  template <typename... Names>
  Argument& add_argument(Names&&... names) {
    return add_argument_words({std::string(std::forward<Names>(names))...});
  }
  Argument& add_argument_words(std::vector<std::string> names);

  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& description() const { return description_; }

 private:
  friend class ArgumentParser;
  friend struct ArgparseAccess;
  ArgumentGroup(ArgumentParser& parser, std::optional<std::string> title,
                std::optional<std::string> description)
      : parser_(&parser), title_(std::move(title)), description_(std::move(description)) {}

  ArgumentParser* parser_;
  std::optional<std::string> title_;
  std::optional<std::string> description_;
  std::vector<Argument*> actions_;
};

// The parse result: fields by dest, in the order argparse's Namespace keeps.
class Namespace {
 public:
  bool contains(std::string_view dest) const;
  // The field's value; AttributeError when there is no such field.
  const Value& get(std::string_view dest) const;
  void set(std::string_view dest, Value value);
  bool erase(std::string_view dest);

  // Typed getters (TypeError when the field holds another kind).
  std::int64_t get_int(std::string_view dest) const;  // int or bool
  double get_double(std::string_view dest) const;     // float, int or bool
  const std::string& get_str(std::string_view dest) const;
  bool get_bool(std::string_view dest) const;  // bool only
  const List& get_list(std::string_view dest) const;
  bool is_none(std::string_view dest) const;

  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }
  // The fields as a dict from dest to value.
  Value to_dict() const;
  // repr() as Python prints a Namespace: "Namespace(input=['a.csv'], e=5)".
  std::string repr() const;

  bool operator==(const Namespace& other) const;

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

struct ParserSettings {
  std::string prog{};
  std::optional<std::string> usage{};  // replaces the generated usage; "%(prog)s" expands
  std::optional<std::string> description{};
  std::optional<std::string> epilog{};
  HelpFormat format = HelpFormat::Default;
  bool show_defaults = false;  // ArgumentDefaultsHelpFormatter: " (default: ...)"
  std::string prefix_chars = "-";
  bool add_help = true;  // -h/--help
  bool allow_abbrev = true;
  std::optional<Value> argument_default{};
  ExitMode exit_mode = ExitMode::Request;
  // Terminal columns for the help layout (text is wrapped at columns - 2); by
  // default COLUMNS from the environment, else the terminal's, else 80.
  std::optional<int> columns{};
  std::ostream* out = nullptr;  // help and version; std::cout when null
  std::ostream* err = nullptr;  // usage errors; std::cerr when null
};

class ArgumentParser {
 public:
  explicit ArgumentParser(ParserSettings settings = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // add_argument("-l", "--language") or add_argument("input"). A definition
  // error (a clash of option strings, a bad option string) throws ValueError.
  template <typename... Names>
  Argument& add_argument(Names&&... names) {
    return add_argument_words({std::string(std::forward<Names>(names))...});
  }
  Argument& add_argument_words(std::vector<std::string> names);

  ArgumentGroup& add_argument_group(std::optional<std::string> title = std::nullopt,
                                    std::optional<std::string> description = std::nullopt);

  // Parser-level defaults (argparse's set_defaults / get_default).
  void set_defaults(const std::string& dest, Value value);
  Value get_default(const std::string& dest) const;

  // Streams for help/version and for errors (a tool passes its ToolIO streams).
  void set_streams(std::ostream& out, std::ostream& err);
  void set_exit_mode(ExitMode mode) { settings_.exit_mode = mode; }

  // parse_args: every word must be used ("unrecognized arguments: ...").
  Namespace parse_args(const std::vector<std::string>& args);
  // parse_known_args: the words no argument took are returned beside the result.
  std::pair<Namespace, std::vector<std::string>> parse_known_args(
      const std::vector<std::string>& args);
  // parse_intermixed_args: options first, then every remaining word goes to
  // the positionals, so positionals may stand between options.
  Namespace parse_intermixed_args(const std::vector<std::string>& args);
  std::pair<Namespace, std::vector<std::string>> parse_known_intermixed_args(
      const std::vector<std::string>& args);

  std::string format_usage() const;
  std::string format_help() const;
  void print_usage(std::ostream& os) const;
  void print_help(std::ostream& os) const;
  void print_help() const;

  // Writes the usage and "PROG: error: MESSAGE" to the error stream and ends
  // with status 2. Never returns.
  [[noreturn]] void error(const std::string& message) const;
  // Writes message (if any) to the error stream and ends with status. Never returns.
  [[noreturn]] void exit(int status = 0, const std::string& message = {}) const;

  const std::string& prog() const { return settings_.prog; }
  const ParserSettings& settings() const { return settings_; }

 private:
  friend class ArgumentGroup;
  friend struct ArgparseAccess;

  Argument& add_to_group(ArgumentGroup* group, std::vector<std::string> names);
  std::ostream& out_stream() const;
  std::ostream& err_stream() const;

  ParserSettings settings_;
  std::vector<std::unique_ptr<Argument>> actions_;
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;
  ArgumentGroup* positionals_ = nullptr;
  ArgumentGroup* optionals_ = nullptr;
  // Option strings in declaration order (ambiguity messages list them so).
  std::vector<std::pair<std::string, Argument*>> option_order_;
  std::map<std::string, Argument*, std::less<>> option_map_;
  bool has_negative_number_optionals_ = false;
  std::vector<std::pair<std::string, Value>> defaults_;
};

}  // namespace orvellan::core
