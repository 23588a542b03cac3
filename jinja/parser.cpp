// Recursive-descent parser over the token stream; the grammar and the error
// texts follow the reference engine so that syntax errors read the same.
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "jinja/errors.hpp"
#include "jinja/lexer.hpp"
#include "jinja/nodes.hpp"
#include "jinja/runtime.hpp"
#include "jinja/top_names.hpp"

namespace orvellan::jinja {
namespace {

using EndRules = std::vector<std::string>;  // tag names that end a body

// Bounds the parser's recursion on deeply nested templates.
struct Nesting {
  // Shared depth counter of the parser; each live guard accounts for exactly one level of nesting.
  int& depth;
  // Raises the count and rejects the 251st nested level; the increment is undone before throwing
  // because a destructor never runs for an object whose constructor threw, and skipping that would
  // leave depth_ permanently one too high.
  Nesting(int& d, int line) : depth(d) {
    if (++depth > 250) {
      --depth;
      throw core::PyError("RecursionError", "maximum recursion depth exceeded while parsing line " +
                                                std::to_string(line));
    }
  }
  // Runs on every scope exit, including unwinding from a syntax error, so depth_ returns to its
  // earlier value.
  ~Nesting() { --depth; }
  // A copy would decrement the same counter twice.
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
};

// Holds the token vector with a cursor, plus stacks describing the open bodies and tags (for error
// texts), the name sets being collected, and the top-level name tracker that the scoping helpers
// switch on and off.
class Parser {
 public:
  // autoescape is the template's own setting; it is handed to filters that fold() runs at parse
  // time.
  Parser(const Environment& env, std::vector<Token> tokens, std::string name, bool autoescape)
      : env_(env), toks_(std::move(tokens)), name_(std::move(name)), autoescape_(autoescape) {}

  // The template is one body with no end rules, so it runs until Eof.
  Body parse() { return subparse(nullptr); }
  // The top-level names that start undefined (valid after parse()).
  std::vector<std::string> undefined_at_start() const { return top_names_.undefined_at_start(); }

 private:
  // ---- token stream

  const Token& cur() const { return toks_[pos_]; }
  // Peeking is clamped to the last token, so at the end of the stream look() and cur() return the
  // same token.
  const Token& look() const { return toks_[std::min(pos_ + 1, toks_.size() - 1)]; }
  // Returns the current token and advances, but never past the last token, so cur() stays valid
  // however often next() is called at the end.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  // Both checks need the exact token type and value; a Name "in" is never an operator.
  bool is_op(const char* op) const { return cur().type == Tok::Operator && cur().value == op; }
  bool is_name(const char* word) const { return cur().type == Tok::Name && cur().value == word; }
  // The skip_* helpers consume a token only when it matches and report whether they did.
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* word) {
    if (!is_name(word)) return false;
    next();
    return true;
  }

  // Every syntax error carries the template name.
  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message, line, name_);
  }
  // At Eof the message reads "unexpected end of template, expected 'x'."; otherwise it reads
  // "expected token 'x', got 'y'".
  [[noreturn]] void fail_expected(const std::string& expected) const {
    if (cur().type == Tok::Eof) {
      fail("unexpected end of template, expected '" + expected + "'.", cur().lineno);
    }
    fail("expected token '" + expected + "', got '" + describe_token(cur()) + "'", cur().lineno);
  }
  // The expect_* helpers return the consumed token by reference; this stays valid because toks_ is
  // never resized after construction.
  const Token& expect_op(const char* op) {
    if (!is_op(op)) fail_expected(op);
    return next();
  }
  const Token& expect_type(Tok type) {
    if (cur().type != type) fail_expected(describe_token_type(type));
    return next();
  }
  const Token& expect_name(const char* word) {
    if (!is_name(word)) fail_expected(word);
    return next();
  }

  // ---- bodies and statements

  [[noreturn]] void fail_unknown_tag(const std::string* tag, int line) const {
    // Collects the end tags of every open body, so an end tag that belongs to an outer body can be
    // told apart from a truly unknown tag.
    std::set<std::string> expected;
    for (const EndRules* rules : end_stack_)
      for (const auto& r : *rules) expected.insert(r);
    // A null tag means the template ended while bodies were still open.
    std::string message =
        tag == nullptr ? "Unexpected end of template." : "Encountered unknown tag '" + *tag + "'.";
    // Only the innermost body's end tags are listed; e.g. an endif met inside a for inside an if
    // is in the collected set, so the message says it is a nesting mistake while looking for
    // 'endfor' or 'else'.
    if (!end_stack_.empty()) {
      std::string looking;
      for (const auto& r : *end_stack_.back()) {
        if (!looking.empty()) looking += " or ";
        looking += "'" + r + "'";
      }
      if (tag != nullptr && expected.count(*tag)) {
        message +=
            " You probably made a nesting mistake. Jinja is expecting this tag, but currently "
            "looking for " +
            looking + ".";
      } else {
        message += " Jinja was looking for the following tags: " + looking + ".";
      }
    }
    // tag_stack_ names the statement currently being parsed, which is the innermost one still
    // needing its end tag.
    if (!tag_stack_.empty()) {
      message += " The innermost block that needs to be closed is '" + tag_stack_.back() + "'.";
    }
    fail(message, line);
  }

  // Only Name tokens can end a body; a null rule list never matches.
  static bool matches(const Token& t, const EndRules* rules) {
    if (rules == nullptr || t.type != Tok::Name) return false;
    return std::find(rules->begin(), rules->end(), t.value) != rules->end();
  }

  // Gathers text, prints and statements until Eof or a block whose first name is one of end_rules;
  // on such a match it returns with the cursor on that end tag name, unconsumed, so the caller can
  // see which tag ended the body.
  Body subparse(const EndRules* end_rules) {
    Body body;
    if (end_rules != nullptr) end_stack_.push_back(end_rules);
    // Adjacent Data tokens are merged into one OutputStmt, whose line is that of the first token
    // in the run.
    std::string pending;
    int pending_line = 0;
    auto flush = [&] {
      if (!pending.empty()) {
        auto s = std::make_unique<OutputStmt>();
        s->text = std::move(pending);
        s->line = pending_line;
        body.push_back(std::move(s));
        pending.clear();
      }
    };
    while (cur().type != Tok::Eof) {
      const Token& t = cur();
      if (t.type == Tok::Data) {
        // The line is taken only when a new run starts, not for later tokens in the same run.
        if (pending.empty()) pending_line = t.lineno;
        pending += t.value;
        next();
      } else if (t.type == Tok::VariableBegin) {
        flush();
        next();
        auto p = std::make_unique<PrintStmt>();
        // The line recorded is that of the expression's first token, after the begin token has
        // been skipped.
        p->line = cur().lineno;
        p->expr = parse_tuple(false, true, nullptr, false);
        expect_type(Tok::VariableEnd);
        body.push_back(std::move(p));
      } else if (t.type == Tok::BlockBegin) {
        flush();
        next();
        // The end tag check comes before parse_statement, so an end tag is never dispatched as a
        // statement; the rules pushed above are popped here because this return leaves the loop.
        if (matches(cur(), end_rules)) {
          end_stack_.pop_back();
          return body;
        }
        body.push_back(parse_statement());
        expect_type(Tok::BlockEnd);
      } else {
        // Any other token at statement level, such as a stray end delimiter, has no grammar rule.
        fail("internal parsing error", t.lineno);
      }
    }
    // Reaching Eof is not an error here; callers that passed end rules check for Eof themselves.
    flush();
    if (end_rules != nullptr) end_stack_.pop_back();
    return body;
  }

  // Reads the optional ':' and the end of the opening tag, then the body; Eof means the end tag
  // never came, and the rules are pushed again (subparse has already popped them) so the error can
  // name the expected tags.
  Body parse_statements(const EndRules& end_rules, bool drop_needle) {
    skip_op(":");
    expect_type(Tok::BlockEnd);
    Body body = subparse(&end_rules);
    if (cur().type == Tok::Eof) {
      end_stack_.push_back(&end_rules);
      fail_unknown_tag(nullptr, cur().lineno);
    }
    // With drop_needle false the end tag name stays current, for callers such as for and if that
    // need to branch on it.
    if (drop_needle) next();
    return body;
  }

  // Entered with the cursor on the tag name; each parse_* method consumes that name itself.
  StmtP parse_statement() {
    const Token& t = cur();
    Nesting nesting(depth_, t.lineno);
    if (t.type != Tok::Name) fail("tag name expected", t.lineno);
    std::string tag = t.value;
    // Names outside this set are reported by fail_unknown_tag, which also covers end tags seen
    // where no open body expects them.
    static const std::set<std::string> kKnown = {"for",   "if",         "block", "extends", "print",
                                                 "macro", "include",    "from",  "import",  "set",
                                                 "with",  "autoescape", "call",  "filter"};
    // The failure is reported before tag_stack_ is pushed, so the message names the enclosing
    // statement as the innermost open block.
    if (!kKnown.count(tag)) fail_unknown_tag(&tag, t.lineno);
    tag_stack_.push_back(tag);
    StmtP s;
    if (tag == "for")
      s = parse_for();
    else if (tag == "if")
      s = parse_if();
    else if (tag == "block")
      s = parse_block();
    else if (tag == "extends")
      fail("extending templates is not supported", t.lineno);
    else if (tag == "print")
      s = parse_print();
    else if (tag == "macro")
      s = parse_macro();
    else if (tag == "include")
      s = parse_include();
    else if (tag == "from")
      s = parse_from();
    else if (tag == "import")
      s = parse_import();
    else if (tag == "set")
      s = parse_set();
    else if (tag == "with")
      s = parse_with();
    else if (tag == "autoescape")
      s = parse_autoescape();
    else if (tag == "call")
      s = parse_call_block();
    else
      s = parse_filter_block();
    // Reached only on success; when a sub-parse throws, the whole parse ends with that error.
    tag_stack_.pop_back();
    return s;
  }

  // Runs `fn` as the parse of a frame of its own: the names it mentions are
  // not the top level's.
  template <typename F>
  auto in_frame(F fn) {
    // While fn runs top_ is null, so no name read or stored inside is recorded as top-level;
    // Restore puts the old pointer back even when fn throws, and the result of fn is passed
    // through.
    TopLevelNames* saved = top_;
    top_ = nullptr;
    struct Restore {
      TopLevelNames*& top;
      TopLevelNames* saved;
      ~Restore() { top = saved; }
    } restore{top_, saved};
    return fn();
  }
  // Stores are recorded only at the top level; each name of a tuple target counts as a store, and
  // any other kind (a namespace attribute) counts as a load of its base name, since that object
  // has to be read.
  void note_store(const Target& target) {
    if (top_ == nullptr) return;
    if (target.kind == Target::Kind::Tuple) {
      for (const auto& item : target.items) note_store(item);
    } else if (target.kind == Target::Kind::Name) {
      top_->store(target.name);
    } else {
      top_->load(target.name);
    }
  }

  // Runs `fn` with the "inside a conditional" flag set to `soft`: filters and
  // tests unknown there fail only when evaluated.
  template <typename F>
  auto with_soft(bool soft, F fn) {
    // Same RAII pattern as in_frame: the earlier flag comes back on return and on exceptions, so
    // nested statements can override it locally.
    bool saved = soft_;
    soft_ = soft;
    struct Restore {
      bool& flag;
      bool saved;
      ~Restore() { flag = saved; }
    } restore{soft_, saved};
    return fn();
  }

  // Parses the loop target, stopping at "in", and the iterable, stopping at "recursive".
  StmtP parse_for() {
    auto s = std::make_unique<ForStmt>();
    s->line = expect_name("for").lineno;
    EndRules in_rule{"in"};
    s->target = parse_assign_target(false, &in_rule, false);
    expect_name("in");
    EndRules rec_rule{"recursive"};
    s->iter = parse_tuple(false, false, &rec_rule, false);
    // The loop filter is parsed in a frame of its own because the names it reads are loop
    // variables, not top-level ones.
    if (skip_name("if")) s->filter = in_frame([&] { return parse_expression(true); });
    s->recursive = skip_name("recursive");
    // The keyword is consumed first so the error is given at the statement's line.
    if (s->recursive) fail("recursive loops are not supported", s->line);
    // The main body ends at endfor or else; an else body can only end at endfor.
    static const EndRules body_end{"endfor", "else"};
    static const EndRules else_end{"endfor"};
    std::set<std::string> body_names;
    in_frame([&] {
      return with_soft(false, [&] {
        // The name set is pushed only around the main body, so names read in the else body do not
        // affect body_names_loop.
        name_sets_.push_back(&body_names);
        s->body = parse_statements(body_end, false);
        name_sets_.pop_back();
        // Consumes the end tag that subparse left current; anything other than endfor is the else,
        // which then has its own body.
        if (next().value != "endfor") s->else_body = parse_statements(else_end, true);
        return 0;
      });
    });
    // True when the name loop is read anywhere inside the main body, including nested statements,
    // since every open name set receives every name read.
    s->body_names_loop = body_names.count("loop") > 0;
    return s;
  }

  StmtP parse_if() {
    auto s = std::make_unique<IfStmt>();
    s->line = expect_name("if").lineno;
    static const EndRules branch_end{"elif", "else", "endif"};
    static const EndRules else_end{"endif"};
    // The top level's names: the first test is read at the top level; the
    // body, the elif tests and bodies, and the else body each start from
    // what it knew then, and are merged in at the end.
    TopLevelNames* top = top_;
    // before is the top-level state right after the first test; the other three are per-branch
    // copies that are merged back into the real tracker at the end.
    std::optional<TopLevelNames> before, body_names, elif_names, else_names;
    // Only at the top level: gives the branch a fresh copy of `from` and sends recording there;
    // inside a frame nothing is switched and top_ stays null.
    auto branch = [&](std::optional<TopLevelNames>& names,
                      const std::optional<TopLevelNames>& from) {
      if (top != nullptr) top_ = &names.emplace(*from);
    };
    with_soft(true, [&] {
      while (true) {
        // The first test is recorded straight into the top level; every elif test is recorded into
        // elif_names, because top_ points there from the first elif on.
        ExprP test = parse_tuple(false, false, nullptr, false);
        std::optional<TopLevelNames> elif_body;
        if (s->branches.empty()) {
          // The snapshot is taken after the first test, so the names read by that test are known
          // in every branch.
          if (top != nullptr) before.emplace(*top);
          branch(body_names, before);
        } else {
          // Each elif body starts from the elif state, which already holds the earlier elif tests
          // and bodies, and is folded back into it below.
          branch(elif_body, elif_names);
        }
        Body body = parse_statements(branch_end, false);
        if (elif_body) elif_names->merge_branches({&*elif_body}, 3);
        s->branches.emplace_back(std::move(test), std::move(body));
        // Consumes the tag that ended the branch: elif, else or endif.
        const Token& t = next();
        if (t.value == "elif") {
          // The elif state is created from before at the first elif only and then reused by later
          // ones.
          if (top != nullptr && !elif_names) elif_names.emplace(*before);
          top_ = elif_names ? &*elif_names : nullptr;
          continue;
        }
        // An else state is made even when the tag is endif; it then equals before and stands for
        // the case where no branch ran.
        branch(else_names, before);
        if (t.value == "else") s->else_body = parse_statements(else_end, true);
        break;
      }
      return 0;
    });
    // The real tracker gets the three alternatives merged: the first body, the elif chain and the
    // else part; top_ is restored first since it still points at a branch copy.
    if (top != nullptr) {
      top_ = top;
      // Without elif, the elif alternative is simply a copy of before, so all three pointers are
      // valid.
      if (!elif_names) elif_names.emplace(*before);
      top->merge_branches({&*body_names, &*elif_names, &*else_names}, 3);
    }
    return s;
  }

  // next() consumes the tag name "block".
  StmtP parse_block() {
    auto s = std::make_unique<BlockStmt>();
    s->line = next().lineno;
    s->name = expect_type(Tok::Name).value;
    s->scoped = skip_name("scoped");
    // A hyphenated name lexes as a name followed by a '-' operator, which is caught here.
    if (is_op("-")) {
      fail(
          "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, "
          "use an underscore instead.",
          cur().lineno);
    }
    static const EndRules end{"endblock"};
    in_frame([&] {
      return with_soft(false, [&] {
        s->body = parse_statements(end, true);
        return 0;
      });
    });
    // An optional repeat of the block name after endblock is consumed only when it matches; any
    // other token is left, and the caller's expectation of the end of the tag then fails.
    if (cur().type == Tok::Name && cur().value == s->name) next();
    return s;
  }

  // The values of the statement become the parts of one ConcatExpr; an empty statement gives an
  // empty concatenation.
  StmtP parse_print() {
    auto s = std::make_unique<PrintStmt>();
    s->line = next().lineno;
    auto list = std::make_unique<ConcatExpr>();
    list->line = s->line;
    while (cur().type != Tok::BlockEnd) {
      // Values are comma separated; a missing comma fails here rather than joining two values.
      if (!list->parts.empty()) expect_op(",");
      list->parts.push_back(parse_expression(true));
    }
    s->expr = std::move(list);
    return s;
  }

  // Fills params and, for the trailing parameters that have them, defaults; e.g. "(a, b=1, c)"
  // fails at c because a default came before it.
  void parse_signature(MacroDef& def) {
    expect_op("(");
    while (!is_op(")")) {
      if (!def.params.empty()) expect_op(",");
      const Token& t = expect_type(Tok::Name);
      std::string param = t.value;
      if (skip_op("=")) {
        def.defaults.push_back(parse_expression(true));
      } else if (!def.defaults.empty()) {
        fail("non-default argument follows default argument", cur().lineno);
      }
      def.params.push_back(param);
    }
    expect_op(")");
  }

  // Parses a macro body, noting which of caller/kwargs/varargs it refers to.
  void parse_macro_body(MacroDef& def, const EndRules& end) {
    // Every name read in the body, at any depth, lands in this set.
    std::set<std::string> names;
    name_sets_.push_back(&names);
    with_soft(false, [&] {
      def.body = parse_statements(end, true);
      return 0;
    });
    name_sets_.pop_back();
    bool explicit_caller = false;
    std::size_t caller_index = 0;
    // If caller is listed more than once, the last position wins.
    for (std::size_t i = 0; i < def.params.size(); ++i) {
      if (def.params[i] == "caller") {
        explicit_caller = true;
        caller_index = i;
      }
    }
    if (names.count("caller")) {
      // Defaults belong to the last parameters, so an index below params - defaults means caller
      // has no default; e.g. params (x, caller) with no defaults give 2 - 0 = 2 and index 1 fails,
      // but only when the body actually reads caller.
      if (explicit_caller && caller_index < def.params.size() - def.defaults.size()) {
        fail(
            "When defining macros or call blocks the special \"caller\" argument must be omitted "
            "or be given a default.",
            def.body.empty() ? cur().lineno : def.body.front()->line);
      }
      // The implicit caller parameter is added only when the body reads caller and the signature
      // does not declare it.
      def.uses_caller = !explicit_caller;
    }
    auto has_param = [&](const char* p) {
      return std::find(def.params.begin(), def.params.end(), p) != def.params.end();
    };
    // kwargs and varargs follow the same rule: read in the body and not declared.
    def.uses_kwargs = names.count("kwargs") && !has_param("kwargs");
    def.uses_varargs = names.count("varargs") && !has_param("varargs");
  }

  StmtP parse_macro() {
    auto s = std::make_unique<MacroStmt>();
    s->line = next().lineno;
    s->def = std::make_shared<MacroDef>();
    s->def->name = expect_type(Tok::Name).value;
    static const EndRules end{"endmacro"};
    // The default expressions and the body are parsed in a frame of their own, so their names are
    // not the top level's.
    in_frame([&] {
      parse_signature(*s->def);
      parse_macro_body(*s->def, end);
      return 0;
    });
    // The macro name is stored at the top level after the frame ends, since inside the frame top_
    // is null.
    if (top_ != nullptr) top_->store(s->def->name);
    return s;
  }

  StmtP parse_call_block() {
    auto s = std::make_unique<CallBlockStmt>();
    s->line = next().lineno;
    s->caller = std::make_shared<MacroDef>();
    s->caller->name = "caller";
    // An optional parameter list for the caller comes right after the tag, before the call.
    if (is_op("("))
      in_frame([&] {
        parse_signature(*s->caller);
        return 0;
      });
    // The call is parsed outside any frame, so the names it reads count at the current level.
    ExprP call = parse_expression(true);
    // Anything that does not end in a call, such as a call whose result is then filtered, is
    // rejected.
    auto* as_call = dynamic_cast<CallExpr*>(call.get());
    if (as_call == nullptr) fail("expected call", s->line);
    // Ownership moves from the generic pointer to the typed one; the release keeps the node from
    // being deleted twice.
    call.release();
    s->call.reset(as_call);
    static const EndRules end{"endcall"};
    in_frame([&] {
      parse_macro_body(*s->caller, end);
      return 0;
    });
    return s;
  }

  StmtP parse_filter_block() {
    auto s = std::make_unique<FilterBlockStmt>();
    s->line = next().lineno;
    // start_inline is true because the first filter has no leading '|'; the chain is built with no
    // input node.
    s->filter = parse_filter(nullptr, true);
    static const EndRules end{"endfilter"};
    in_frame([&] {
      return with_soft(false, [&] {
        s->body = parse_statements(end, true);
        return 0;
      });
    });
    return s;
  }

  // Consumes tokens only when "with" or "without" is followed by "context"; otherwise the flag
  // keeps its earlier value and nothing is read.
  void parse_import_context(bool& with_context) {
    if ((is_name("with") || is_name("without")) && look().type == Tok::Name &&
        look().value == "context") {
      with_context = next().value == "with";
      next();
    }
  }

  StmtP parse_include() {
    auto s = std::make_unique<IncludeStmt>();
    s->line = next().lineno;
    s->name = parse_expression(true);
    // "ignore missing" is two name tokens, and both are consumed.
    if (is_name("ignore") && look().type == Tok::Name && look().value == "missing") {
      s->ignore_missing = true;
      next();
      next();
    }
    parse_import_context(s->with_context);
    return s;
  }

  StmtP parse_import() {
    auto s = std::make_unique<ImportStmt>();
    s->line = next().lineno;
    s->name = parse_expression(true);
    expect_name("as");
    s->alias = expect_type(Tok::Name).value;
    // The alias is a top-level store only when the import is at the top level.
    if (top_ != nullptr) top_->store(s->alias);
    parse_import_context(s->with_context);
    return s;
  }

  StmtP parse_from() {
    auto s = std::make_unique<FromImportStmt>();
    s->line = next().lineno;
    s->name = parse_expression(true);
    expect_name("import");
    // Like parse_import_context, but reports whether the clause was found, because that clause
    // ends the name list.
    auto parse_context = [&] {
      if ((is_name("with") || is_name("without")) && look().type == Tok::Name &&
          look().value == "context") {
        s->with_context = next().value == "with";
        next();
        return true;
      }
      return false;
    };
    while (true) {
      if (!s->names.empty()) expect_op(",");
      // A non-name after a comma fails in expect_type below; e.g. "import a," leaves the end of
      // the tag where a name is expected.
      if (cur().type == Tok::Name) {
        if (parse_context()) break;
        const Token& t = next();
        // Underscore names are rejected with an assertion error, not a syntax error.
        if (!t.value.empty() && t.value[0] == '_') {
          throw TemplateAssertionError("names starting with an underline can not be imported",
                                       t.lineno, name_);
        }
        std::string alias = t.value;
        if (skip_name("as")) alias = expect_type(Tok::Name).value;
        s->names.emplace_back(t.value, alias);
        if (top_ != nullptr) top_->store(alias);
        // The list ends at a context clause or when no comma follows; e.g. "a as b, c with
        // context" gives (a, b) and (c, c) with context.
        if (parse_context() || !is_op(",")) break;
      } else {
        expect_type(Tok::Name);
      }
    }
    return s;
  }

  StmtP parse_set() {
    int line = next().lineno;
    // Namespace targets such as ns.attr are allowed only for set.
    Target target = parse_assign_target(false, nullptr, true);
    if (skip_op("=")) {
      auto s = std::make_unique<SetStmt>();
      s->line = line;
      s->target = std::move(target);
      // The value may be an unparenthesised tuple; it is recorded before the target, so names read
      // by the value count as loads before the store.
      s->value = parse_tuple(false, true, nullptr, false);
      note_store(s->target);
      return s;
    }
    auto s = std::make_unique<SetBlockStmt>();
    s->line = line;
    s->target = std::move(target);
    // For the block form the target is stored before the body, which is parsed in a frame of its
    // own anyway.
    note_store(s->target);
    static const EndRules end{"endset"};
    in_frame([&] {
      // parse_filter with a null node returns null unless the tag continues with '|'.
      s->filter = parse_filter(nullptr, false);
      return with_soft(false, [&] {
        s->body = parse_statements(end, true);
        return 0;
      });
    });
    return s;
  }

  StmtP parse_with() {
    auto s = std::make_unique<WithStmt>();
    s->line = next().lineno;
    // An empty header is accepted; each assignment is target '=' expression, separated by commas.
    while (cur().type != Tok::BlockEnd) {
      if (!s->assignments.empty()) expect_op(",");
      Target target = parse_assign_target(false, nullptr, false);
      expect_op("=");
      // The values are parsed outside the frame, so their names belong to the enclosing level,
      // while the targets are never recorded at the top level.
      s->assignments.emplace_back(std::move(target), parse_expression(true));
    }
    static const EndRules end{"endwith"};
    in_frame([&] {
      return with_soft(false, [&] {
        s->body = parse_statements(end, true);
        return 0;
      });
    });
    return s;
  }

  StmtP parse_autoescape() {
    auto s = std::make_unique<AutoescapeStmt>();
    s->line = next().lineno;
    s->value = parse_expression(true);
    static const EndRules end{"endautoescape"};
    // While the counter is positive, fold() does not evaluate constant filters, because the
    // escaping in force is not known here; the catch keeps the counter balanced when the body
    // fails.
    ++autoescape_blocks_;
    try {
      s->body = in_frame([&] { return parse_statements(end, true); });
    } catch (...) {
      --autoescape_blocks_;
      throw;
    }
    --autoescape_blocks_;
    return s;
  }

  // ---- assignment targets

  Target parse_assign_target(bool name_only, const EndRules* extra_end, bool with_namespace) {
    Target target;
    target.line = cur().lineno;
    // Only the shape name '.' name counts as a namespace attribute, decided by peeking at the
    // following token.
    if (with_namespace && look().type == Tok::Operator && look().value == ".") {
      target.kind = Target::Kind::NamespaceAttr;
      target.name = expect_type(Tok::Name).value;
      next();
      target.attr = expect_type(Tok::Name).value;
      return target;
    }
    if (name_only) {
      target.name = expect_type(Tok::Name).value;
      return target;
    }
    // A simplified tuple: names (or a parenthesised tuple of them).
    std::vector<Target> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      items.push_back(parse_target_primary());
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    // A single item with no comma is returned as it is, so "(a, b)" comes back as the tuple built
    // by parse_target_primary.
    if (!is_tuple) {
      if (items.empty()) {
        fail("Expected an expression, got '" + describe_token(cur()) + "'", cur().lineno);
      }
      return std::move(items.front());
    }
    target.kind = Target::Kind::Tuple;
    target.items = std::move(items);
    return target;
  }

  Target parse_target_primary() {
    const Token& t = cur();
    Target target;
    target.line = t.lineno;
    if (t.type == Tok::Name) {
      static const std::set<std::string> kConsts = {"true",  "false", "True",
                                                    "False", "none",  "None"};
      // The constant names are rejected before they are consumed.
      if (kConsts.count(t.value)) fail("can't assign to 'const'", t.lineno);
      target.name = next().value;
      return target;
    }
    if (t.type == Tok::Operator && t.value == "(") {
      next();
      std::vector<Target> items;
      // Nested parentheses recurse; a trailing comma and an empty "()" are both accepted.
      while (!is_op(")")) {
        if (!items.empty()) expect_op(",");
        if (is_op(")")) break;
        items.push_back(parse_target_primary());
      }
      expect_op(")");
      target.kind = Target::Kind::Tuple;
      target.items = std::move(items);
      return target;
    }
    // Literals and list or dict displays give the messages that name what cannot be assigned to.
    if (t.type == Tok::String || t.type == Tok::Integer || t.type == Tok::Float) {
      fail("can't assign to 'const'", t.lineno);
    }
    if (t.type == Tok::Operator && (t.value == "[" || t.value == "{")) {
      fail(std::string("can't assign to '") + (t.value == "[" ? "list" : "dict") + "'", t.lineno);
    }
    fail("unexpected '" + describe_token(t) + "'", t.lineno);
  }

  // ---- expressions

  bool is_tuple_end(const EndRules* extra_end) const {
    // A tuple ends at the end of a print or tag, at ')', or at any extra end name.
    const Token& t = cur();
    if (t.type == Tok::VariableEnd || t.type == Tok::BlockEnd ||
        (t.type == Tok::Operator && t.value == ")")) {
      return true;
    }
    return matches(t, extra_end);
  }

  // A single expression without a comma is returned unwrapped, so "(a)" is just a and "(a,)" is a
  // one-item tuple; "()" gives an empty tuple only when explicit_parens is set.
  ExprP parse_tuple(bool simplified, bool with_condexpr, const EndRules* extra_end,
                    bool explicit_parens) {
    int line = cur().lineno;
    std::vector<ExprP> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      if (simplified) {
        args.push_back(parse_primary());
      } else {
        args.push_back(parse_expression(with_condexpr));
      }
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
      // The tuple's line becomes that of the last comma seen.
      line = cur().lineno;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args.front());
      if (!explicit_parens) {
        fail("Expected an expression, got '" + describe_token(cur()) + "'", cur().lineno);
      }
    }
    auto t = std::make_unique<ListExpr>();
    t->line = line;
    t->tuple = true;
    t->items = std::move(args);
    return t;
  }

  ExprP parse_expression(bool with_condexpr) {
    Nesting nesting(depth_, cur().lineno);
    // Every expression entry point counts against the recursion limit.
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // Handles "a if b else c"; the else part is optional and leaves otherwise null.
  ExprP parse_condexpr() {
    int line = cur().lineno;
    ExprP expr1 = parse_or();
    // Further "if" clauses wrap the result so far: "x if y if z" becomes a test on z whose
    // then-branch is the test on y.
    while (skip_name("if")) {
      ExprP expr2 = parse_or();
      ExprP expr3;
      // The else part recurses into parse_condexpr, so "a if b else c if d else e" nests to the
      // right, while tests use parse_or and cannot hold an unparenthesised conditional.
      if (skip_name("else")) expr3 = parse_condexpr();
      auto c = std::make_unique<CondExpr>();
      c->line = line;
      c->test = std::move(expr2);
      c->then = std::move(expr1);
      c->otherwise = std::move(expr3);
      expr1 = std::move(c);
      line = cur().lineno;
    }
    return expr1;
  }

  ExprP parse_or() {
    int line = cur().lineno;
    ExprP left = parse_and();
    // Left-associative: "a or b or c" is (a or b) or c; later nodes take the line where their
    // operator sits.
    while (skip_name("or")) {
      auto n = std::make_unique<AndOrExpr>();
      n->line = line;
      n->is_and = false;
      n->left = std::move(left);
      n->right = parse_and();
      left = std::move(n);
      line = cur().lineno;
    }
    return left;
  }

  ExprP parse_and() {
    int line = cur().lineno;
    ExprP left = parse_not();
    // Same left-associative shape as parse_or; is_and is not touched, so the node keeps its
    // default.
    while (skip_name("and")) {
      auto n = std::make_unique<AndOrExpr>();
      n->line = line;
      n->left = std::move(left);
      n->right = parse_not();
      left = std::move(n);
      line = cur().lineno;
    }
    return left;
  }

  ExprP parse_not() {
    Nesting nesting(depth_, cur().lineno);
    // "not" binds looser than comparisons: "not a in b" negates the whole membership test, and
    // "not not a" recurses.
    if (is_name("not")) {
      auto n = std::make_unique<NotExpr>();
      n->line = next().lineno;
      n->operand = parse_not();
      return n;
    }
    return parse_compare();
  }

  ExprP parse_compare() {
    int line = cur().lineno;
    ExprP expr = parse_math1();
    std::vector<std::pair<CmpOp, ExprP>> ops;
    // A chain such as "a < b < c" becomes one node holding the first operand and two (operator,
    // operand) pairs.
    while (true) {
      const Token& t = cur();
      std::optional<CmpOp> op;
      if (t.type == Tok::Operator) {
        if (t.value == "==")
          op = CmpOp::Eq;
        else if (t.value == "!=")
          op = CmpOp::Ne;
        else if (t.value == "<")
          op = CmpOp::Lt;
        else if (t.value == "<=")
          op = CmpOp::Le;
        else if (t.value == ">")
          op = CmpOp::Gt;
        else if (t.value == ">=")
          op = CmpOp::Ge;
        // Only comparison operators are consumed; any other operator ends the chain with the
        // cursor left on it.
        if (op) next();
      } else if (is_name("in")) {
        next();
        op = CmpOp::In;
      } else if (is_name("not") && look().type == Tok::Name && look().value == "in") {
        next();
        next();
        op = CmpOp::NotIn;
      }
      if (!op) break;
      ops.emplace_back(*op, parse_math1());
      line = cur().lineno;
    }
    // With no comparison the operand is returned without a wrapper.
    if (ops.empty()) return expr;
    auto c = std::make_unique<CompareExpr>();
    c->line = line;
    c->first = std::move(expr);
    c->rest = std::move(ops);
    return c;
  }

  ExprP binary(BinOp op, ExprP left, ExprP right, int line) {
    auto n = std::make_unique<BinaryExpr>();
    n->line = line;
    n->op = op;
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
  }

  ExprP parse_math1() {
    int line = cur().lineno;
    ExprP left = parse_concat();
    // '+' and '-' sit above '~', so "a + b ~ c" is a + (b ~ c).
    while (is_op("+") || is_op("-")) {
      BinOp op = next().value == "+" ? BinOp::Add : BinOp::Sub;
      left = binary(op, std::move(left), parse_concat(), line);
      line = cur().lineno;
    }
    return left;
  }

  ExprP parse_concat() {
    int line = cur().lineno;
    ExprP first = parse_math2();
    // A run such as "a ~ b ~ c" is flattened into one ConcatExpr with three parts instead of
    // nested nodes.
    if (!is_op("~")) return first;
    auto c = std::make_unique<ConcatExpr>();
    c->line = line;
    c->parts.push_back(std::move(first));
    while (skip_op("~")) c->parts.push_back(parse_math2());
    return c;
  }

  ExprP parse_math2() {
    int line = cur().lineno;
    ExprP left = parse_pow();
    // Multiplicative operators are left-associative over power expressions.
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const std::string& v = next().value;
      BinOp op = v == "*"    ? BinOp::Mul
                 : v == "/"  ? BinOp::Div
                 : v == "//" ? BinOp::FloorDiv
                             : BinOp::Mod;
      left = binary(op, std::move(left), parse_pow(), line);
      line = cur().lineno;
    }
    return left;
  }

  ExprP parse_pow() {
    int line = cur().lineno;
    ExprP left = parse_unary(true);
    // The loop makes '**' left-associative: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64, and since the
    // sign is parsed with the operand, "-2 ** 2" is (-2) ** 2 = 4.
    while (skip_op("**")) {
      left = binary(BinOp::Pow, std::move(left), parse_unary(true), line);
      line = cur().lineno;
    }
    return left;
  }

  ExprP parse_unary(bool with_filter) {
    int line = cur().lineno;
    Nesting nesting(depth_, line);
    ExprP node;
    // The operand is parsed without filters, so filters apply to the signed value: "-x|abs" is
    // abs(-x).
    if (is_op("-") || is_op("+")) {
      auto u = std::make_unique<UnaryExpr>();
      u->line = line;
      u->negate = next().value == "-";
      u->operand = parse_unary(false);
      node = std::move(u);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    // Filters and tests bind tighter than every binary operator, e.g. "a + b|f" filters only b.
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprP constant(core::Value v, int line) {
    auto c = std::make_unique<ConstExpr>();
    c->line = line;
    c->value = std::move(v);
    return c;
  }

  // t stays a valid reference after next() because the token vector never changes.
  ExprP parse_primary() {
    const Token& t = cur();
    if (t.type == Tok::Name) {
      next();
      if (t.value == "true" || t.value == "True") return constant(true, t.lineno);
      if (t.value == "false" || t.value == "False") return constant(false, t.lineno);
      if (t.value == "none" || t.value == "None") return constant(core::Value(), t.lineno);
      // Each real name is recorded in every open name set and, at the top level, as a load.
      for (auto* set : name_sets_) set->insert(t.value);
      if (top_ != nullptr) top_->load(t.value);
      auto n = std::make_unique<NameExpr>();
      n->line = t.lineno;
      n->name = t.value;
      n->id = name_id(n->name);
      return n;
    }
    if (t.type == Tok::String) {
      int line = t.lineno;
      std::string s = next().value;
      while (cur().type == Tok::String) s += next().value;
      return constant(std::move(s), line);
    }
    if (t.type == Tok::Integer) {
      next();
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
      (void)p;
      // A literal that from_chars cannot fit in 64 bits falls back to a double.
      if (ec != std::errc()) return constant(std::stod(t.value), t.lineno);
      return constant(v, t.lineno);
    }
    if (t.type == Tok::Float) {
      next();
      auto d = core::parse_py_float(t.value);
      // A float literal that parse_py_float does not accept becomes 0.0.
      return constant(d ? *d : 0.0, t.lineno);
    }
    if (t.type == Tok::Operator && t.value == "(") {
      next();
      // explicit_parens lets "()" stand for an empty tuple; a parenthesised single expression
      // comes back unwrapped.
      ExprP e = parse_tuple(false, true, nullptr, true);
      expect_op(")");
      return fold_literal(std::move(e));
    }
    if (t.type == Tok::Operator && t.value == "[") return fold_literal(parse_list());
    if (t.type == Tok::Operator && t.value == "{") return fold_literal(parse_dict());
    fail("unexpected '" + describe_token(t) + "'", t.lineno);
  }

  ExprP parse_list() {
    auto l = std::make_unique<ListExpr>();
    l->line = expect_op("[").lineno;
    // A trailing comma is allowed, e.g. "[1, 2,]".
    while (!is_op("]")) {
      if (!l->items.empty()) expect_op(",");
      if (is_op("]")) break;
      l->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return l;
  }

  ExprP parse_dict() {
    auto d = std::make_unique<DictExpr>();
    d->line = expect_op("{").lineno;
    // Entries are key ':' value, comma separated, and a trailing comma is allowed.
    while (!is_op("}")) {
      if (!d->items.empty()) expect_op(",");
      if (is_op("}")) break;
      ExprP key = parse_expression(true);
      expect_op(":");
      ExprP value = parse_expression(true);
      d->items.emplace_back(std::move(key), std::move(value));
    }
    expect_op("}");
    return d;
  }

  ExprP parse_postfix(ExprP node) {
    while (true) {
      // Attribute access, subscripts and calls chain left to right, e.g. a.b[0](x).
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  // Works out a filter call whose input and arguments are all constants once,
  // here, as the reference engine's optimizer does; calls that fail are left
  // to fail when rendered.
  ExprP fold(ExprP e) {
    // Only resolved filters that have an input are evaluated, and none inside an autoescape block.
    auto* f = dynamic_cast<FilterExpr*>(e.get());
    if (f == nullptr || f->filter == nullptr || !f->input || autoescape_blocks_ > 0) return e;
    // The input is folded first, so a chain of constant filters collapses from the inside out.
    f->input = fold(std::move(f->input));
    const core::Value* input = f->input->constant();
    // Any dynamic *args or **kwargs, or any non-constant argument, keeps the filter for render
    // time.
    if (input == nullptr || f->args.dyn_args || f->args.dyn_kwargs) return e;
    Args args;
    Kwargs kwargs;
    for (const auto& a : f->args.args) {
      const core::Value* c = a->constant();
      if (c == nullptr) return e;
      args.push_back(Val::borrow(*c));
    }
    for (const auto& [k, a] : f->args.kwargs) {
      const core::Value* c = a->constant();
      if (c == nullptr) return e;
      kwargs.emplace_back(k, Val::borrow(*c));
    }
    try {
      CallContext ctx{env_, autoescape_};
      // The filter runs with the environment and the template's escaping setting, as it would when
      // rendering; e.g. a constant string with a constant-only filter can become a single
      // ConstExpr.
      Val result = f->filter->fn(ctx, Val::borrow(*input), args, kwargs);
      // Results that are not plain data, and filters that throw, leave the node for render time.
      if (!result.is_data()) return e;
      return constant(result.to_data(), f->line);
    } catch (const std::exception&) {
      return e;
    }
  }

  // A list, tuple or dict literal of constants is built once.
  ExprP fold_literal(ExprP e) {
    // Every item must already be a constant, otherwise the literal is left as built; e.g. [1, 2]
    // becomes one constant list while [1, x] does not.
    if (auto* l = dynamic_cast<ListExpr*>(e.get())) {
      core::List items;
      for (const auto& item : l->items) {
        const core::Value* c = item->constant();
        if (c == nullptr) return e;
        items.push_back(*c);
      }
      if (l->tuple) return constant(core::Value(core::Tuple{std::move(items)}), l->line);
      return constant(core::Value(std::move(items)), l->line);
    }
    if (auto* d = dynamic_cast<DictExpr*>(e.get())) {
      core::Dict dict;
      for (const auto& [k, v] : d->items) {
        const core::Value* key = k->constant();
        const core::Value* value = v->constant();
        // A list or dict key stops folding, as does any non-constant key or value.
        if (key == nullptr || value == nullptr || key->is_list() || key->is_dict()) return e;
        dict.set(*key, *value);
      }
      return constant(core::Value(std::move(dict)), d->line);
    }
    return e;
  }

  ExprP parse_filter_expr(ExprP node) {
    while (true) {
      if (is_op("|")) {
        // fold() gets the outermost filter of the chain and reaches inner ones through their
        // inputs; link_chain runs only when the result is still a filter node.
        node = fold(parse_filter(std::move(node), false));
        if (auto* f = dynamic_cast<FilterExpr*>(node.get())) f->link_chain();
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        // A call after a filter or test applies to its result.
        node = parse_call(std::move(node));
      } else {
        break;
      }
    }
    return node;
  }

  ExprP parse_subscript(ExprP node) {
    const Token& t = next();
    // After '.' the next token may be a name (attribute) or an integer, so "x.0" is the same as
    // "x[0]".
    if (t.value == ".") {
      const Token& attr = next();
      if (attr.type == Tok::Name) {
        auto g = std::make_unique<GetattrExpr>();
        g->line = t.lineno;
        g->obj = std::move(node);
        g->attr = attr.value;
        // The dict-method flag, the loop attribute and the undefined value for a missing attribute
        // are all worked out once, here, rather than at each render.
        g->dict_method = is_dict_method_name(g->attr);
        g->loop_attr = loop_attr_named(g->attr);
        UndefinedInfo missing;
        missing.object_type = "dict object";
        missing.name = g->attr;
        g->missing = Val::undefined(std::move(missing));
        return g;
      }
      if (attr.type != Tok::Integer) fail("expected name or number", attr.lineno);
      auto g = std::make_unique<GetitemExpr>();
      g->line = t.lineno;
      g->obj = std::move(node);
      std::int64_t v = 0;
      std::from_chars(attr.value.data(), attr.value.data() + attr.value.size(), v);
      g->set_key(constant(v, attr.lineno));
      return g;
    }
    // Several comma-separated subscripts form a tuple key, e.g. x[1, 2]; with "x[]" the list stays
    // empty and the key is an empty tuple.
    std::vector<ExprP> args;
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    auto g = std::make_unique<GetitemExpr>();
    g->line = t.lineno;
    g->obj = std::move(node);
    if (args.size() == 1) {
      g->set_key(std::move(args.front()));
    } else {
      auto tup = std::make_unique<ListExpr>();
      tup->line = t.lineno;
      tup->tuple = true;
      tup->items = std::move(args);
      g->set_key(std::move(tup));
    }
    return g;
  }

  ExprP parse_subscribed() {
    int line = cur().lineno;
    ExprP start;
    // Handles slices; for "a[::2]" the first ':' is skipped, stop is absent because another ':'
    // follows, and the second ':' leads to a step of 2.
    if (is_op(":")) {
      next();
    } else {
      ExprP e = parse_expression(true);
      // With no ':' after the expression this is a plain index, not a slice.
      if (!is_op(":")) return e;
      next();
      start = std::move(e);
    }
    auto s = std::make_unique<SliceExpr>();
    s->line = line;
    s->start = std::move(start);
    if (!is_op(":") && !is_op("]") && !is_op(",")) s->stop = parse_expression(true);
    if (skip_op(":")) {
      if (!is_op("]") && !is_op(",")) s->step = parse_expression(true);
    }
    return s;
  }

  CallArgs parse_call_args() {
    const Token& open = expect_op("(");
    int line = open.lineno;
    CallArgs a;
    bool require_comma = false;
    // Order rules: positional arguments cannot follow keyword or star arguments, keywords cannot
    // follow **, and * and ** each appear at most once; e.g. "f(a, b=1, *c, **d)" passes and
    // "f(b=1, a)" fails; errors use the line of the opening parenthesis.
    auto ensure = [&](bool ok) {
      if (!ok) fail("invalid syntax for function call expression", line);
    };
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        // Allows a trailing comma before ')'.
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        ensure(!a.dyn_args && !a.dyn_kwargs);
        next();
        a.dyn_args = parse_expression(true);
      } else if (is_op("**")) {
        ensure(!a.dyn_kwargs);
        next();
        a.dyn_kwargs = parse_expression(true);
      } else if (cur().type == Tok::Name && look().type == Tok::Operator && look().value == "=") {
        ensure(!a.dyn_kwargs);
        std::string key = next().value;
        next();
        a.kwargs.emplace_back(key, parse_expression(true));
      } else {
        ensure(!a.dyn_args && !a.dyn_kwargs && a.kwargs.empty());
        a.args.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
    return a;
  }

  ExprP parse_call(ExprP node) {
    auto c = std::make_unique<CallExpr>();
    c->line = cur().lineno;
    // method is a non-owning view of the callee, valid because the node itself is moved into
    // callee, not copied.
    c->method = dynamic_cast<const GetattrExpr*>(node.get());
    if (c->method != nullptr) c->methods = find_builtin_methods(c->method->attr);
    c->callee = std::move(node);
    c->args = parse_call_args();
    // Only "<constant string>.format(...)" with positional arguments records format_text, which
    // points into the constant owned by the callee.
    if (c->method != nullptr && c->method->attr == "format" && c->args.kwargs.empty() &&
        !c->args.dyn_args && !c->args.dyn_kwargs) {
      const core::Value* text = c->method->obj->constant();
      if (text != nullptr && text->is_str()) c->format_text = &text->as_str();
    }
    return c;
  }

  std::unique_ptr<FilterExpr> parse_filter(ExprP node, bool start_inline) {
    std::unique_ptr<FilterExpr> result;
    // Each filter takes the previous one as its input, so in "x|a|b" the returned node is b, whose
    // input is a, whose input is x.
    while (is_op("|") || start_inline) {
      if (!start_inline) next();
      const Token& t = expect_type(Tok::Name);
      std::string name = t.value;
      // Dotted filter names are joined into one name, e.g. "ns.f".
      while (is_op(".")) {
        next();
        name += "." + expect_type(Tok::Name).value;
      }
      auto f = std::make_unique<FilterExpr>();
      f->line = t.lineno;
      f->name = name;
      if (is_op("(")) f->args = parse_call_args();
      f->args.prepare_constants();
      f->filter = env_.find_filter_slot(name);
      f->bind_builtin();
      // Unknown filters throw at parse time unless soft_ is set; inside conditionals they are left
      // to fail when evaluated.
      if (f->filter == nullptr && !soft_) {
        throw TemplateAssertionError("No filter named '" + name + "'.", t.lineno, name_);
      }
      f->input = result ? std::move(result) : std::move(node);
      result = std::move(f);
      start_inline = false;
    }
    if (!result && node) {
      // Not reached: callers only come here at a '|'.
      fail("expected filter", cur().lineno);
    }
    return result;
  }

  ExprP parse_test(ExprP node) {
    const Token& is_token = next();
    int line = is_token.lineno;
    // "is not" is parsed as a test wrapped in NotExpr.
    bool negated = skip_name("not");
    const Token& t = expect_type(Tok::Name);
    std::string name = t.value;
    while (is_op(".")) {
      next();
      name += "." + expect_type(Tok::Name).value;
    }
    auto test = std::make_unique<TestExpr>();
    test->line = line;
    test->name = name;
    test->input = std::move(node);
    if (is_op("(")) {
      test->args = parse_call_args();
    } else {
      const Token& c = cur();
      // Without parentheses one argument may follow, if it starts like a primary; it is a primary
      // with postfix only, so "x is divisibleby 3" works but the argument takes no operators or
      // filters.
      bool arg_start =
          c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Integer ||
          c.type == Tok::Float ||
          (c.type == Tok::Operator && (c.value == "(" || c.value == "[" || c.value == "{"));
      // else, or and and end the test rather than start an argument, so "x is defined and y"
      // parses as intended.
      if (arg_start && !is_name("else") && !is_name("or") && !is_name("and")) {
        // "x is a is b" arrives here with "is" where the argument would start.
        if (is_name("is")) fail("You cannot chain multiple tests with is", c.lineno);
        test->args.args.push_back(parse_postfix(parse_primary()));
      }
    }
    test->test = env_.find_test(name);
    // Unknown tests follow the same soft rule as filters.
    if (test->test == nullptr && !soft_) {
      throw TemplateAssertionError("No test named '" + name + "'.", t.lineno, name_);
    }
    if (!negated) return test;
    auto n = std::make_unique<NotExpr>();
    n->line = line;
    n->operand = std::move(test);
    return n;
  }

  const Environment& env_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  std::string name_;
  // Pointers to the end-tag lists of the open bodies, innermost last; each list is static or lives
  // in the caller that is parsing that body.
  std::vector<const EndRules*> end_stack_;
  // Names of the statements being parsed, innermost last, used only in error messages.
  std::vector<std::string> tag_stack_;
  // Every name read while a set is pushed is added to all of them.
  std::vector<std::set<std::string>*> name_sets_;
  TopLevelNames top_names_;
  // Where top-level loads and stores go; parse_if points it at per-branch copies while parsing its
  // branches.
  TopLevelNames* top_ = &top_names_;  // null inside a frame of its own
  // When set, unknown filter and test names are kept rather than rejected at parse time.
  bool soft_ = false;
  int depth_ = 0;
  bool autoescape_ = false;
  int autoescape_blocks_ = 0;  // inside {% autoescape %}: escaping is not known here
};

}  // namespace

// Lexer errors are given the template name and rethrown; parser errors already carry it.
std::shared_ptr<TemplateImpl> parse_template(const Environment& env, std::string_view source,
                                             const std::string& name) {
  std::vector<Token> tokens;
  try {
    tokens = tokenize(source);
  } catch (TemplateSyntaxError& e) {
    e.set_template_name(name);
    throw;
  }
  auto impl = std::make_shared<TemplateImpl>();
  impl->name = name;
  // The template's autoescape setting is fixed before parsing because fold() uses it.
  impl->autoescape = env.autoescape_for(name);
  Parser parser(env, std::move(tokens), name, impl->autoescape);
  impl->body = parser.parse();
  // Each name that is undefined at the start gets a prebuilt undefined value marked as unassigned.
  for (auto& n : parser.undefined_at_start()) {
    UndefinedInfo info;
    info.name = n;
    info.unassigned = true;
    impl->unassigned.emplace_back(std::move(n), Val::undefined(std::move(info)));
  }
  return impl;
}

}  // namespace orvellan::jinja
