// Installed grammar versions and module names, shared by the grammar identity
// and the parser pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlan::syntax::detail {

// <grammar_dir>/grammars.json: distribution name -> installed version, with
// the runtime under "tree-sitter".
std::filesystem::path manifest_path(const std::filesystem::path& grammar_dir);

// The version the manifest records for `distribution`. Throws vorlan::Error
// when the manifest is missing or unreadable or has no such entry.
std::string installed_version(const std::filesystem::path& grammar_dir, std::string_view distribution);

// "grammar distribution '<d>' (language '<l>') is not installed"
std::string not_installed_text(std::string_view distribution, std::string_view language);

}  // namespace vorlan::syntax::detail
