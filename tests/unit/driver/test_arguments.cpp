// The '~' environment arguments and the default options of KUVOPT or KUV.
#include "driver/arguments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kuv {
namespace {

using Args = std::vector<std::string>;

// Sets or unsets the two option variables for one test and restores them.
class EnvOptions : public testing::Test {
  protected:
    // Each test starts with neither variable set, whatever the environment of the test runner
    // holds, so only the test's own setenv calls reach insert_env_options.
    void SetUp() override {
        save("KUVOPT", saved_kuvopt_);
        save("KUV", saved_kuv_);
        unsetenv("KUVOPT");
        unsetenv("KUV");
    }
    // Puts each variable back as SetUp found it, or unsets it if it was absent then, so values set
    // by one test do not leak into the next.
    void TearDown() override {
        restore("KUVOPT", saved_kuvopt_);
        restore("KUV", saved_kuv_);
    }

  private:
    // The slot stays nullopt when the variable is unset, which lets restore tell an unset variable
    // apart from one set to an empty string.
    static void save(const char* name, std::optional<std::string>& slot) {
        const char* value = std::getenv(name);
        if (value != nullptr) slot = value;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            setenv(name, slot->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Empty when the variable was not set at SetUp time.
    std::optional<std::string> saved_kuvopt_;
    std::optional<std::string> saved_kuv_;
};

// The variable's words go right after argv[0] and before the command-line words, so an option
// typed on the command line comes later and can override them; leading, trailing and repeated
// blanks give no empty words.
TEST_F(EnvOptions, WordsGoBetweenProgramAndArguments) {
    setenv("KUVOPT", "  -9 -v ", 1);
    Args args{"kuv", "-q", "a.kuv", "x"};
    insert_env_options(args, "KUVOPT", "KUV");
    EXPECT_EQ(args, (Args{"kuv", "-9", "-v", "-q", "a.kuv", "x"}));
}

// Only one of the two variables is used: a KUVOPT holding words hides KUV completely, with no
// merging of the two.
TEST_F(EnvOptions, KuvoptBeatsKuv) {
    setenv("KUVOPT", "-1", 1);
    setenv("KUV", "-9", 1);
    Args args{"kuv", "a"};
    insert_env_options(args, "KUVOPT", "KUV");
    EXPECT_EQ(args, (Args{"kuv", "-1", "a"}));
}

// An empty KUVOPT and one made only of the six C whitespace characters are both treated as unset,
// so KUV is used; its tab shows that any whitespace separates words.
TEST_F(EnvOptions, BlankOrEmptyKuvoptFallsBackToKuv) {
    for (const char* blank : {"", " \t\r\n\v\f"}) {
        setenv("KUVOPT", blank, 1);
        setenv("KUV", "-r\t-D", 1);
        Args args{"kuv", "a"};
        insert_env_options(args, "KUVOPT", "KUV");
        EXPECT_EQ(args, (Args{"kuv", "-r", "-D", "a"})) << "KUVOPT '" << blank << "'";
    }
}

TEST_F(EnvOptions, NothingSetChangesNothing) {
    Args args{"kuv", "-q", "a"};
    insert_env_options(args, "KUVOPT", "KUV");
    EXPECT_EQ(args, (Args{"kuv", "-q", "a"}));
    // A KUV of blanks only inserts nothing, even on a second call over the same vector.
    setenv("KUV", "   ", 1);
    insert_env_options(args, "KUVOPT", "KUV");
    EXPECT_EQ(args, (Args{"kuv", "-q", "a"}));
}

// Splitting is on whitespace alone, with no shell quoting: the quote characters stay inside the
// two resulting words.
TEST_F(EnvOptions, QuotesAreOrdinaryCharacters) {
    setenv("KUV", "-b \"my dir\"", 1);
    Args args{"kuv"};
    insert_env_options(args, "KUVOPT", "KUV");
    EXPECT_EQ(args, (Args{"kuv", "-b", "\"my", "dir\""}));
}

// The counts match the splitting rule above: maximal runs of non-whitespace, with quotes not
// grouping anything, so the last case gives 2.
TEST(CountWords, CountsRunsOfNonBlanks) {
    EXPECT_EQ(count_words(""), 0);
    EXPECT_EQ(count_words(" \t\n"), 0);
    EXPECT_EQ(count_words("-9"), 1);
    EXPECT_EQ(count_words("  -9 -v "), 2);
    EXPECT_EQ(count_words("a\tb\nc\vd\fe\rf"), 6);
    EXPECT_EQ(count_words("\"a b\""), 2);
}

// Only the run of '~' entries at the very start of the environment is taken, each without its
// tilde, and it replaces the whole vector including argv[0]; the run ends at "PATH=/bin", so
// "~late" after it is not used.
TEST(TildeArguments, LeadingTildeStringsReplaceTheVector) {
    char e0[] = "~kuv", e1[] = "~-r", e2[] = "~a.kuv", e3[] = "~dir", e4[] = "PATH=/bin",
         e5[] = "~late";
    char* environment[] = {e0, e1, e2, e3, e4, e5, nullptr};
    Args args{"prog", "-d", "other.kuv"};
    take_tilde_arguments(args, environment);
    EXPECT_EQ(args, (Args{"kuv", "-r", "a.kuv", "dir"}));
}

// A tilde entry that is not first, a null environment and an empty one all leave the vector alone;
// an empty argument vector also stays empty even when the environment does begin with a tilde
// entry.
TEST(TildeArguments, WithoutLeadingTildeNothingChanges) {
    char e0[] = "HOME=/root", e1[] = "~later";
    char* environment[] = {e0, e1, nullptr};
    Args args{"kuv", "a"};
    take_tilde_arguments(args, environment);
    EXPECT_EQ(args, (Args{"kuv", "a"}));
    take_tilde_arguments(args, nullptr);
    EXPECT_EQ(args, (Args{"kuv", "a"}));
    char* empty_env[] = {nullptr};
    take_tilde_arguments(args, empty_env);
    EXPECT_EQ(args, (Args{"kuv", "a"}));
    Args none;
    char* tilde_env[] = {e1, nullptr};
    take_tilde_arguments(none, tilde_env);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kuv
