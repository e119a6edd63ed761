# The tree-sitter runtime and the grammar modules of the syntax library.
#
# The runtime (lib.c of the pinned tree-sitter npm package) is compiled into
# libvorlan_syntax. Every grammar is its own shared module, built with its own
# src/ first on the include path (grammars ship different tree_sitter/parser.h),
# written to <build>/lib/vorlan/grammars/ and installed to
# <libdir>/vorlan/grammars/, where libvorlan_syntax looks for it at the first
# parse of its language. The installed versions are read from each package's
# package.json into grammars.json beside the modules; a package that is missing
# or differs from the pin in deps/package.json stops the configure.
#
# Sets VORLAN_TS_RUNTIME_SOURCE, VORLAN_TS_INCLUDE_DIR and the target
# vorlan_grammars (all grammar modules plus the manifest).

set(VORLAN_GRAMMAR_OUTPUT_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/vorlan/grammars)
set(VORLAN_GRAMMAR_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/vorlan/grammars)

# <package> <grammar src dir relative to the package> <exported C symbol> <distribution name>
set(VORLAN_GRAMMARS
  "tree-sitter-python|src|tree_sitter_python|tree-sitter-python"
  "tree-sitter-javascript|src|tree_sitter_javascript|tree-sitter-javascript"
  "tree-sitter-typescript|typescript/src|tree_sitter_typescript|tree-sitter-typescript"
  "tree-sitter-typescript|tsx/src|tree_sitter_tsx|tree-sitter-typescript"
  "tree-sitter-java|src|tree_sitter_java|tree-sitter-java"
  "@tree-sitter-grammars/tree-sitter-kotlin|src|tree_sitter_kotlin|tree-sitter-kotlin"
  "tree-sitter-swift|src|tree_sitter_swift|tree-sitter-swift"
  "tree-sitter-go|src|tree_sitter_go|tree-sitter-go"
  "tree-sitter-ruby|src|tree_sitter_ruby|tree-sitter-ruby"
  "tree-sitter-rust|src|tree_sitter_rust|tree-sitter-rust"
  "tree-sitter-c|src|tree_sitter_c|tree-sitter-c"
  "tree-sitter-cpp|src|tree_sitter_cpp|tree-sitter-cpp"
  "tree-sitter-c-sharp|src|tree_sitter_c_sharp|tree-sitter-c-sharp"
  "tree-sitter-php|php/src|tree_sitter_php|tree-sitter-php"
  "tree-sitter-scala|src|tree_sitter_scala|tree-sitter-scala"
  "tree-sitter-bash|src|tree_sitter_bash|tree-sitter-bash"
  "@derekstride/tree-sitter-sql|src|tree_sitter_sql|tree-sitter-sql")

set(_vorlan_deps_manifest ${PROJECT_SOURCE_DIR}/deps/package.json)
if(NOT EXISTS ${_vorlan_deps_manifest})
  message(FATAL_ERROR "deps/package.json is missing: the pinned grammar versions are unknown")
endif()
file(READ ${_vorlan_deps_manifest} _vorlan_deps_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vorlan_deps_manifest})

# Reads the installed version of npm package `package` into `out`, stopping the
# configure when it is missing or differs from its pin.
function(_vorlan_checked_version package out)
  set(pkg_json ${VORLAN_DEPS_DIR}/${package}/package.json)
  string(JSON pin ERROR_VARIABLE pin_err GET "${_vorlan_deps_json}" dependencies ${package})
  if(pin_err)
    message(FATAL_ERROR "deps/package.json pins no version of ${package}")
  endif()
  if(NOT EXISTS ${pkg_json})
    message(FATAL_ERROR "${package} is not installed in ${VORLAN_DEPS_DIR}: run ./setup.sh")
  endif()
  file(READ ${pkg_json} pkg_text)
  string(JSON version ERROR_VARIABLE version_err GET "${pkg_text}" version)
  if(version_err)
    message(FATAL_ERROR "${pkg_json} declares no version: run ./setup.sh")
  endif()
  if(NOT version STREQUAL pin)
    message(FATAL_ERROR
      "${package} ${version} is installed but ${pin} is pinned: run ./setup.sh")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_json})
  set(${out} ${version} PARENT_SCOPE)
endfunction()

# The runtime.
_vorlan_checked_version(tree-sitter _vorlan_runtime_version)
set(_vorlan_ts_lib ${VORLAN_DEPS_DIR}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${_vorlan_ts_lib}/src/lib.c)
  message(FATAL_ERROR "the tree-sitter runtime source ${_vorlan_ts_lib}/src/lib.c is missing: run ./setup.sh")
endif()
set(VORLAN_TS_RUNTIME_SOURCE ${_vorlan_ts_lib}/src/lib.c)
set(VORLAN_TS_INCLUDE_DIR ${_vorlan_ts_lib}/include)
# The parse loop calls small runtime functions (table lookups, subtree
# retain and release) on every token. They are exported, so in a shared
# library the compiler may not inline them unless told that nothing
# interposes them; nothing does.
set_source_files_properties(${VORLAN_TS_RUNTIME_SOURCE} PROPERTIES
  INCLUDE_DIRECTORIES "${_vorlan_ts_lib}/src;${_vorlan_ts_lib}/include"
  COMPILE_DEFINITIONS "_POSIX_C_SOURCE=200112L;_DEFAULT_SOURCE"
  COMPILE_OPTIONS "-w;-fno-semantic-interposition")

# The grammar modules and the manifest of installed versions.
set(_vorlan_manifest "{\n  \"tree-sitter\": \"${_vorlan_runtime_version}\"")
set(_vorlan_seen_distributions "")
set(_vorlan_grammar_targets "")
foreach(entry IN LISTS VORLAN_GRAMMARS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 package)
  list(GET fields 1 subdir)
  list(GET fields 2 symbol)
  list(GET fields 3 distribution)
  _vorlan_checked_version(${package} version)
  set(src_dir ${VORLAN_DEPS_DIR}/${package}/${subdir})
  if(NOT EXISTS ${src_dir}/parser.c)
    message(FATAL_ERROR "${src_dir}/parser.c is missing: run ./setup.sh")
  endif()
  # Only parser.c and the external scanner: some packages ship parsers for
  # older interfaces beside them.
  set(sources ${src_dir}/parser.c)
  if(EXISTS ${src_dir}/scanner.c)
    list(APPEND sources ${src_dir}/scanner.c)
  endif()
  # Known faults of pinned grammar sources, mended without touching them.
  if(symbol STREQUAL "tree_sitter_swift")
    set_source_files_properties(${src_dir}/scanner.c PROPERTIES COMPILE_OPTIONS
      "-include;${PROJECT_SOURCE_DIR}/src/vorlan/syntax/grammar_fixes/swift_scanner.h")
  endif()
  set(target vorlan_grammar_${symbol})
  add_library(${target} MODULE ${sources})
  target_include_directories(${target} BEFORE PRIVATE ${src_dir})
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${symbol}
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${VORLAN_GRAMMAR_OUTPUT_DIR})
  install(TARGETS ${target} LIBRARY DESTINATION ${VORLAN_GRAMMAR_INSTALL_DIR})
  list(APPEND _vorlan_grammar_targets ${target})
  if(NOT distribution IN_LIST _vorlan_seen_distributions)
    list(APPEND _vorlan_seen_distributions ${distribution})
    string(APPEND _vorlan_manifest ",\n  \"${distribution}\": \"${version}\"")
  endif()
endforeach()
string(APPEND _vorlan_manifest "\n}\n")

set(_vorlan_manifest_file ${VORLAN_GRAMMAR_OUTPUT_DIR}/grammars.json)
file(CONFIGURE OUTPUT ${_vorlan_manifest_file} CONTENT "${_vorlan_manifest}" @ONLY)
install(FILES ${_vorlan_manifest_file} DESTINATION ${VORLAN_GRAMMAR_INSTALL_DIR})

add_custom_target(vorlan_grammars DEPENDS ${_vorlan_grammar_targets})
