// Reserved words: names no declaration can have.
//
// Error recovery around macros and preprocessor lines can hand a rule an
// identifier node whose text is a keyword (a C prototype `LUA_API int
// (lua_gettop) (...)` read as a function named `int`, a C# constructor named
// `if` after an unbalanced `#if`). Each set holds the words its language
// reserves that are also keywords of its pinned grammar (a word the grammar
// does not know lexes as a plain identifier anyway); contextual keywords
// (Python's `match`, JavaScript's `get`, C++'s `override`) are valid names
// and stay out.
#include <algorithm>
#include <cctype>

#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

namespace {

constexpr std::string_view PYTHON[] = {
    "False", "None",   "True",    "and",    "as",       "assert", "async", "await",
    "break", "class",  "continue", "def",   "del",      "elif",   "else",  "except",
    "finally", "for",  "from",    "global", "if",       "import", "in",    "is",
    "lambda", "nonlocal", "not",  "or",     "pass",     "raise",  "return", "try",
    "while", "with",   "yield"};

// ECMAScript reserved words of sloppy-mode scripts; the strict-mode ones
// (`let`, `static`, `implements`, ...) name things in older code.
constexpr std::string_view ECMASCRIPT[] = {
    "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete", "do",
    "else", "export", "extends", "false", "finally", "for", "function", "if", "import", "in",
    "instanceof", "new", "null", "return", "super", "switch", "this", "throw", "true", "try",
    "typeof", "var", "void", "while", "with"};

constexpr std::string_view JAVA[] = {
    "abstract", "assert", "boolean", "break", "byte", "case", "catch", "char", "class",
    "continue", "default", "do", "double", "else", "enum", "extends", "final", "finally", "float",
    "for", "if", "implements", "import", "instanceof", "int", "interface", "long", "native",
    "new", "package", "private", "protected", "public", "return", "short", "static", "strictfp",
    "super", "switch", "synchronized", "this", "throw", "throws", "transient", "try", "void",
    "volatile", "while", "true", "false", "null"};

constexpr std::string_view KOTLIN[] = {
    "as", "break", "class", "continue", "do", "else", "for", "fun", "if", "in", "interface", "is",
    "object", "package", "return", "super", "this", "throw", "try", "typealias", "val", "var",
    "when", "while"};

// Declaration and statement keywords; `init`, `deinit` and `subscript` are
// the names of their own declarations.
constexpr std::string_view SWIFT[] = {
    "associatedtype", "class", "enum", "extension", "func", "import", "inout", "let", "operator",
    "precedencegroup", "protocol", "struct", "typealias", "var", "break", "case", "continue",
    "do", "fallthrough", "for", "guard", "if", "in", "repeat", "return", "switch", "while", "as",
    "is", "nil", "self", "super", "throw", "true", "false", "try"};

constexpr std::string_view GO[] = {
    "break", "case",   "chan",   "const",  "continue", "default", "defer",   "else",
    "fallthrough", "for", "func", "go",    "goto",     "if",      "import",  "interface",
    "map",   "package", "range", "return", "select",   "struct",  "switch",  "type",
    "var"};

constexpr std::string_view RUST[] = {
    "as", "async", "await", "break", "const", "continue", "crate", "dyn", "else", "enum",
    "extern", "false", "fn", "for", "if", "impl", "in", "let", "loop", "match", "mod", "move",
    "mut", "pub", "ref", "return", "self", "static", "struct", "super", "trait", "true", "type",
    "unsafe", "use", "where", "while", "yield", "try"};

// C11 as the grammar knows it; the C23 additions (`bool`, `true`, ...) are
// typedefs and macros of older code.
constexpr std::string_view C[] = {
    "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else",
    "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long", "register",
    "restrict", "return", "short", "signed", "sizeof", "static", "struct", "switch", "typedef",
    "union", "unsigned", "void", "volatile", "while", "_Alignas", "_Alignof", "_Atomic",
    "_Generic", "_Noreturn"};

constexpr std::string_view CPP[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
    "private", "protected", "public", "register", "requires", "return", "short", "signed",
    "sizeof", "static", "static_assert", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "while", "xor", "xor_eq"};

constexpr std::string_view CSHARP[] = {
    "abstract", "as",       "base",      "bool",      "break",    "byte",     "case",
    "catch",    "char",     "checked",   "class",     "const",    "continue", "decimal",
    "default",  "delegate", "do",        "double",    "else",     "enum",     "event",
    "explicit", "extern",   "false",     "finally",   "fixed",    "float",    "for",
    "foreach",  "goto",     "if",        "implicit",  "in",       "int",      "interface",
    "internal", "is",       "lock",      "long",      "namespace", "new",     "null",
    "object",   "operator", "out",       "override",  "params",   "private",  "protected",
    "public",   "readonly", "ref",       "return",    "sbyte",    "sealed",   "short",
    "sizeof",   "stackalloc", "static",  "string",    "struct",   "switch",   "this",
    "throw",    "true",     "try",       "typeof",    "uint",     "ulong",    "unchecked",
    "unsafe",   "ushort",   "using",     "virtual",   "void",     "volatile", "while"};

// Compared without case. Methods and class constants may take these names.
constexpr std::string_view PHP[] = {
    "abstract", "and", "array", "as", "break", "case", "catch", "class", "clone", "const",
    "continue", "declare", "default", "do", "echo", "else", "elseif", "enddeclare", "endfor",
    "endforeach", "endif", "endswitch", "endwhile", "exit", "extends", "final", "finally", "fn",
    "for", "foreach", "function", "global", "goto", "if", "implements", "include", "include_once",
    "instanceof", "insteadof", "interface", "list", "match", "namespace", "new", "or", "print",
    "private", "protected", "public", "readonly", "require", "require_once", "return", "static",
    "switch", "throw", "trait", "try", "unset", "use", "while", "xor", "yield"};

// Keywords of both Scala 2 and Scala 3 (`enum`, `given`, `then` name things
// in Scala 2).
constexpr std::string_view SCALA[] = {
    "abstract", "case", "catch", "class", "def", "do", "else", "extends", "false", "final",
    "finally", "for", "if", "implicit", "import", "lazy", "match", "new", "null", "object",
    "override", "package", "private", "protected", "return", "sealed", "this", "throw", "trait",
    "try", "true", "type", "val", "var", "while", "with", "yield"};

// Reserved only where a command word is read; `if=1` assigns a variable.
constexpr std::string_view BASH[] = {
    "if", "then", "else", "elif", "fi", "case", "esac", "for", "select", "while", "until", "do",
    "done", "in", "function"};

// Compared without case: the words every common dialect reserves.
constexpr std::string_view SQL[] = {
    "all", "and", "as", "asc", "case", "check", "collate", "column", "constraint", "create",
    "default", "desc", "distinct", "else", "false", "for", "foreign", "from", "group", "having",
    "in", "into", "lateral", "limit", "not", "null", "on", "or", "order", "primary", "references",
    "select", "table", "then", "to", "true", "union", "unique", "using", "when", "where", "with"};

// Identifier node types that may spell any word: ECMAScript property names.
constexpr std::string_view ECMASCRIPT_FREE_IDENTIFIERS[] = {"property_identifier",
                                                           "private_property_identifier"};
constexpr std::string_view PHP_FREE_DECLARATIONS[] = {"method_declaration", "const_declaration"};
constexpr std::string_view BASH_FREE_IDENTIFIERS[] = {"variable_name"};

const ReservedWords RESERVED_WORDS_TABLE[] = {
    {"python", PYTHON, false, {}, {}},
    {"javascript", ECMASCRIPT, false, ECMASCRIPT_FREE_IDENTIFIERS, {}},
    {"typescript", ECMASCRIPT, false, ECMASCRIPT_FREE_IDENTIFIERS, {}},
    {"tsx", ECMASCRIPT, false, ECMASCRIPT_FREE_IDENTIFIERS, {}},
    {"java", JAVA, false, {}, {}},
    {"kotlin", KOTLIN, false, {}, {}},
    {"swift", SWIFT, false, {}, {}},
    {"go", GO, false, {}, {}},
    // Every Ruby keyword is a valid method name, and classes and modules are
    // constants, which no keyword spells.
    {"ruby", {}, false, {}, {}},
    {"rust", RUST, false, {}, {}},
    {"c", C, false, {}, {}},
    {"cpp", CPP, false, {}, {}},
    {"csharp", CSHARP, false, {}, {}},
    {"php", PHP, true, {}, PHP_FREE_DECLARATIONS},
    {"scala", SCALA, false, {}, {}},
    {"bash", BASH, false, BASH_FREE_IDENTIFIERS, {}},
    {"sql", SQL, true, {}, {}},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

const std::span<const ReservedWords> RESERVED_WORDS(RESERVED_WORDS_TABLE);

bool is_reserved_name(std::string_view language, const Node& declaration, const Node& identifier,
                      std::string_view name) {
  for (const ReservedWords& entry : RESERVED_WORDS) {
    if (entry.language != language) continue;
    if (contains(entry.free_identifier_types, identifier.type()) ||
        contains(entry.free_declaration_types, declaration.type())) {
      return false;
    }
    for (std::string_view word : entry.words) {
      if (entry.ignore_case ? equal_ignoring_case(word, name) : word == name) return true;
    }
    // C has no scoped enums: `enum class Color` in a C++ header read as C is
    // an enum named by the keyword, never an enum called `class`.
    if (language == "c" && name == "class" && declaration.type() == "enum_specifier") return true;
    return false;
  }
  return false;
}

}  // namespace vorlan::syntax::detail
