// Construction: how a wrapper resolves its name, revision, batch size and
// prefixes from its arguments, the environment and the defaults.
#include <gtest/gtest.h>

#include <map>

#include "embeddings/env_guard.hpp"
#include "support/support.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::embeddings {
namespace {

using vorlan::testing::EnvGuard;

// Each case clears these four before it applies its own, so a value set in the shell that runs the
// tests can't decide a result. A variable that construction starts to read belongs here too.
const char* const VARS[] = {"VORLAN_EMBEDDING_MODEL", "VORLAN_EMBEDDING_BATCH_SIZE",
                            "VORLAN_EMBEDDING_QUERY_PREFIX", "VORLAN_EMBEDDING_DOC_PREFIX"};

// The warning is compared whole, so a change of wording in the library has to be repeated here.
// The name is the resolved one, even when it is empty: the text then reads "embedding model  is
// not", with two spaces.
std::string warning_for(const std::string& name) {
  return "embedding model " + name +
         " is not in the known-prefix map; no query/document prefix will be applied. If this "
         "model needs one, set VORLAN_EMBEDDING_QUERY_PREFIX and VORLAN_EMBEDDING_DOC_PREFIX.";
}

// The environment and options go in; the fields from name down are what must come out. A variable
// mapped to "" is set but empty, which is not the same as one left out of the map.
struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  ModelOptions options;
  std::string name;
  std::string revision;
  long batch;
  std::string query_prefix;
  std::string doc_prefix;
  bool warns;
};

TEST(EmbeddingConfig, ResolvesSettingsFromArgumentsEnvironmentAndDefaults) {
  // The pin is expected where the resolved name is exactly the default and no revision is given,
  // whether that name came from the variable or from the default. Any other spelling gives
  // "unpinned".
  const std::string pin(DEFAULT_REVISION);
  // Each setting resolves on its own. For "x-e5" the query prefix argument "" beats the variable
  // "vq ", while the document prefix has no argument, so "vd " beats the table's "passage: ". A
  // name can match several table entries, and the order decides: "org/nomic-embed-e5" takes the
  // nomic prefixes, not those of e5. An empty model variable is kept as the name, but an empty
  // name argument falls through to the variable.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, "BAAI/bge-m3", pin, 8, "", "", false},
      {"default name from the variable", {{"VORLAN_EMBEDDING_MODEL", "BAAI/bge-m3"}}, {}, "BAAI/bge-m3", pin, 8, "", "", false},
      {"lowercase default name is unpinned but matches", {}, {.model_name = "baai/bge-m3"}, "baai/bge-m3", "unpinned", 8, "", "", false},
      {"revision argument wins even for the default", {}, {.revision = "abc"}, "BAAI/bge-m3", "abc", 8, "", "", false},
      {"empty revision stays empty", {}, {.model_name = "x/e5-small", .revision = ""}, "x/e5-small", "", 8, "query: ", "passage: ", false},
      {"unpinned argument is the marker", {}, {.model_name = "x/E5-large", .revision = "unpinned"}, "x/E5-large", "unpinned", 8, "query: ", "passage: ", false},
      {"empty name argument falls through", {{"VORLAN_EMBEDDING_MODEL", "org/nomic-embed-e5"}}, {.model_name = ""}, "org/nomic-embed-e5", "unpinned", 8, "search_query: ", "search_document: ", false},
      {"bge-m3 beats e5", {}, {.model_name = "e5/bge-m3-e5"}, "e5/bge-m3-e5", "unpinned", 8, "", "", false},
      {"unknown name warns", {}, {.model_name = "org/minilm"}, "org/minilm", "unpinned", 8, "", "", true},
      {"empty query variable silences the warning", {{"VORLAN_EMBEDDING_QUERY_PREFIX", ""}}, {.model_name = "org/minilm"}, "org/minilm", "unpinned", 8, "", "", false},
      {"doc variable alone", {{"VORLAN_EMBEDDING_DOC_PREFIX", "doc> "}}, {.model_name = "intfloat/multilingual-e5-base"}, "intfloat/multilingual-e5-base", "unpinned", 8, "query: ", "doc> ", false},
      {"argument beats variable beats table, empty too",
       {{"VORLAN_EMBEDDING_QUERY_PREFIX", "vq "}, {"VORLAN_EMBEDDING_DOC_PREFIX", "vd "}},
       {.model_name = "x-e5", .query_prefix = ""}, "x-e5", "unpinned", 8, "", "vd ", false},
      {"stored identity passed whole",
       {{"VORLAN_EMBEDDING_MODEL", "other"}, {"VORLAN_EMBEDDING_QUERY_PREFIX", "vq "}},
       {.model_name = "org/minilm", .revision = "r1", .query_prefix = "q ", .doc_prefix = "d "}, "org/minilm", "r1", 8, "q ", "d ", false},
      {"empty model variable", {{"VORLAN_EMBEDDING_MODEL", ""}}, {}, "", "unpinned", 8, "", "", true},
      {"batch variable when the argument is 0", {{"VORLAN_EMBEDDING_BATCH_SIZE", "16"}}, {.batch_size = 0}, "BAAI/bge-m3", pin, 16, "", "", false},
      {"batch argument wins", {{"VORLAN_EMBEDDING_BATCH_SIZE", "16"}}, {.batch_size = 4}, "BAAI/bge-m3", pin, 4, "", "", false},
      {"batch variable with blanks and sign", {{"VORLAN_EMBEDDING_BATCH_SIZE", " +16 \n"}}, {}, "BAAI/bge-m3", pin, 16, "", "", false},
      {"batch variable 0 is kept", {{"VORLAN_EMBEDDING_BATCH_SIZE", "0"}}, {}, "BAAI/bge-m3", pin, 0, "", "", false},
      {"negative batch argument is kept", {}, {.batch_size = -2}, "BAAI/bge-m3", pin, -2, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    // Clearing has to come before setting, or a case would lose its own variables, and both come
    // before the constructor, which reads them.
    for (const char* v : VARS) env.unset(v);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EmbeddingModel m(c.options);
    EXPECT_EQ(m.identity(), std::make_pair(c.name, c.revision));
    EXPECT_EQ(m.batch_size(), c.batch);
    EXPECT_EQ(m.prefixes(), std::make_pair(c.query_prefix, c.doc_prefix));
    EXPECT_EQ(m.prefix_warning(), c.warns ? std::optional(warning_for(c.name)) : std::nullopt);
    // Construction settles the settings and loads no model, which is why invented names such as
    // "org/minilm" work here.
    EXPECT_FALSE(m.loaded());
  }
}

// A variable that is set but empty is an error here, not a fall back to 8. Underscores are
// accepted singly between digits, so "1__0" and "_1" fail.
TEST(EmbeddingConfig, BatchVariableThatIsNoIntegerFailsConstruction) {
  for (const char* bad : {"", "abc", "1.5", "  ", "1__0", "_1"}) {
    SCOPED_TRACE(bad);
    EnvGuard env;
    env.set("VORLAN_EMBEDDING_BATCH_SIZE", bad);
    EXPECT_THROW(EmbeddingModel(), InvalidArgumentError);
    EXPECT_EQ(EmbeddingModel({.batch_size = 3}).batch_size(), 3);  // the variable is not read
  }
  EnvGuard env;
  env.set("VORLAN_EMBEDDING_BATCH_SIZE", "1_6");
  // The single underscore is dropped, so "1_6" reads as 16.
  EXPECT_EQ(EmbeddingModel().batch_size(), 16);
}

// The order of calls matters. The failing call must be the first use of default_model() in the
// process, since a model built earlier would be returned without reading the variable again.
TEST(EmbeddingConfig, DefaultModelIsBuiltOnceAndKept) {
  EnvGuard env;
  env.set("VORLAN_EMBEDDING_BATCH_SIZE", "x");
  EXPECT_THROW(default_model(), InvalidArgumentError);  // nothing kept
  env.set("VORLAN_EMBEDDING_BATCH_SIZE", "3");
  env.set("VORLAN_EMBEDDING_MODEL", "first/model");
  EmbeddingModel& a = default_model();
  env.set("VORLAN_EMBEDDING_MODEL", "second/model");
  // The address shows that it is the same object, and the name and batch size below show that it
  // still holds the settings of its first successful construction.
  EXPECT_EQ(&default_model(), &a);
  EXPECT_EQ(a.model_name(), "first/model");
  EXPECT_EQ(a.batch_size(), 3);
}

TEST(EmbeddingConfig, InstallHintNamesTheRealCommands) {
  // The bytes \xe2\x80\x94 are a dash in UTF-8. The extras test cuts its commands out of this text
  // by the opening bracket and ", or ", so rewording it affects that test too.
  EXPECT_EQ(INSTALL_HINT,
            "semantic search requires the 'semantic' extra \xe2\x80\x94 install vorlan-mcp[semantic] "
            "(vorlan-extras install semantic, or vorlan-extras run --from semantic COMMAND), or "
            "`./setup.sh --semantic` in a "
            "source checkout");
}

}  // namespace
}  // namespace vorlan::embeddings
