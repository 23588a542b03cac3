// Splits template source into tokens the way the reference engine's default
// environment does: {{ }}, {% %}, {# #}, whitespace control with '-', raw
// blocks, and one final newline of the source dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvellan::jinja {

enum class Tok {
  Data,
  VariableBegin,
  VariableEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,   // value holds the decoded text
  Integer,  // value holds the digits without '_'
  Float,
  Operator,  // value holds the operator text
  Eof,
};

struct Token {
  Tok type;
  std::string value;
  int lineno = 1;
};

// Tokenizes the whole source; raises TemplateSyntaxError with the line of
// the fault (the template name is filled in by the caller).
std::vector<Token> tokenize(std::string_view source);

// How a token is named in syntax error messages ("end of print statement",
// "'}'", "name"...).
std::string describe_token(const Token& token);
std::string describe_token_type(Tok type, std::string_view value = {});

}  // namespace orvellan::jinja
