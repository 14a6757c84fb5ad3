// Name rules: scoring of words against rules, rule parts and clean names.
#include "cli_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace cli_rules_test {

// Checks how a typed word is matched to the rules of commands and options. One table drives the
// scorer with a word, its position and a rule, and compares both the score and the dependency text
// it hands back. Smaller tests cover the helpers that step through a rule and turn it into a
// readable name. The fixture then registers a small set of commands and options in shared state
// and searches it, where registration order decides both who owns an option and the order of the
// matches.
struct ScoreCase {
    const char *word;
    // Position 0 is the invoked program name, the one place where '@' forms count; -1 scores like
    // a later word.
    int index;
    // Parts are separated by blanks. Brackets hold optional letters, '!' refuses extra letters,
    // '*' accepts any tail, and text before '>' is the dependency.
    const char *rule;
    // 1 is a full match, 2 stops within the optional letters, 3 departs from them ("hosting" has
    // 'i' where ho(stname) has 'n'), 4 runs past the full form, and -1 is no match.
    int score;
    const char *dependency;  // expected dependency text of the winning part
};

// The worked examples, then the abbreviations of the utility's command table.
const ScoreCase kScores[] = {
    {"hostname", 1, "ho(stname) :name", 1, ""},
    {"host", 1, "ho(stname) :name", 2, ""},
    {"h", 1, "ho(stname) :name", -1, ""},
    {"hosting", 1, "ho(stname) :name", 3, ""},
    {"hostnamex", 1, "ho(stname) :name", 4, ""},
    {"ho", 1, "ho(stname) :name", 2, ""},
    {"HoStN", 1, "ho(stname) :name", 2, ""},
    {"name", 1, "ho(stname) :name", -1, ""},  // the placeholder is no form

    {"v", 1, "verb(ose) v!", 1, ""},
    {"V", 1, "verb(ose) v!", 1, ""},
    {"vv", 1, "verb(ose) v!", -1, ""},
    {"verbosity", 1, "verb(ose) v!", 3, ""},
    {"verbose", 1, "verb(ose) v!", 1, ""},
    {"verb", 1, "verb(ose) v!", 2, ""},
    {"ver", 1, "verb(ose) v!", -1, ""},
    {"verbosex", 1, "verb(ose) v!", 4, ""},

    {"get", 1, "getg(rant) grant>get", 1, "grant"},
    {"getg", 1, "getg(rant) grant>get", 2, ""},  // the dependency-free part wins over 'get' (4)
    {"getgrant", 1, "getg(rant) grant>get", 1, ""},
    {"gets", 1, "getg(rant) grant>get", 4, "grant"},
    {"grant", 1, "getg(rant) grant>get", -1, ""},
    {"check", 1, "che(ckgrant) grant>che(ck)", 2, ""},
    {"che", 1, "che(ckgrant) grant>che(ck)", 2, ""},

    {"listobjects", 1, "li(st) ls list*", 1, ""},
    {"list", 1, "li(st) ls list*", 1, ""},
    {"li", 1, "li(st) ls list*", 2, ""},
    {"ls", 1, "li(st) ls list*", 1, ""},
    {"l", 1, "li(st) ls list*", -1, ""},
    {"lsx", 1, "li(st) ls list*", 4, ""},

    {"p11", 1, "--p11 pk(cs11) @pkcs11*", 1, ""},
    {"pk", 1, "--p11 pk(cs11) @pkcs11*", 2, ""},
    {"pkcs11-config", 0, "--p11 pk(cs11) @pkcs11*", 1, ""},
    {"pkcs11-config", 1, "--p11 pk(cs11) @pkcs11*", 4, ""},  // '@' only for the program name
    {"pkcs11-config", -1, "--p11 pk(cs11) @pkcs11*", 4, ""},
    {"pkcs11x", 1, "@pkcs11*", -1, ""},
    {"gpgconfig", 0, "--gpg gnupg @gpg*", 1, ""},
    {"gnupg", 1, "--gpg gnupg @gpg*", 1, ""},

    {"?", 1, "help h! ?!", 1, ""},
    {"h", 1, "help h! ?!", 1, ""},
    {"HELP", 1, "help h! ?!", 1, ""},
    {"he", 1, "help h! ?!", -1, ""},
    {"?x", 1, "help h! ?!", -1, ""},

    {"x86 64", 1, "x86_64 x86-64", 1, ""},
    {"x86_64", 1, "x86_64 x86-64", 1, ""},
    {"x86-64", 1, "x86_64 x86-64", 1, ""},
    {"x8664", 1, "x86_64 x86-64", 1, ""},
    {"x86", 1, "x86_64 x86-64", -1, ""},
    {"key-id", 1, "keyid key-id id", 1, ""},
    {"keyid", 1, "keyid key-id id", 1, ""},
    {"keyid", 1, "key(type)", 3, ""},

    {"pkcs11", 1, "pk(cs11)! :file", 1, ""},
    {"pkcs11x", 1, "pk(cs11)! :file", -1, ""},
    {"anything", 1, "*", 1, ""},
    {"", 1, "*", 1, ""},
    {"", 1, "ho(stname)", -1, ""},
    {"x", 1, ":name", -1, ""},  // a rule that begins with a placeholder has no form
    {"x", 1, "", -1, ""},
    {"ab", 1, "  \t ab  ", 1, ""},
};

TEST(CliRules, ScoreTable)
{
    for (const ScoreCase &c : kScores) {
        // Starts non-empty so that rows expecting "" prove the call clears the text, even when
        // nothing matches.
        std::string dep = "stale";
        EXPECT_EQ(cliMatchRule(c.word, c.index, c.rule, &dep), c.score)
            << "word '" << c.word << "' index " << c.index << " rule \"" << c.rule << "\"";
        // A part without a dependency wins even over a better score: "check" is the full form of
        // che(ck), yet che(ckgrant) gives the result, 2 and no dependency.
        EXPECT_EQ(dep, c.dependency) << "word '" << c.word << "' rule \"" << c.rule << "\"";
        EXPECT_EQ(cliMatchRule(c.word, c.index, c.rule, nullptr), c.score);
    }
}

TEST(CliRules, NullWordAndRule)
{
    EXPECT_EQ(cliMatchRule(nullptr, 1, "*", nullptr), 1);
    // A null word acts as an empty one. With no required letters before the bracket it counts as
    // an abbreviation, whereas "ho(stname)" refuses it.
    EXPECT_EQ(cliMatchRule(nullptr, 1, "(opt)", nullptr), 2);
    EXPECT_EQ(cliMatchRule("x", 1, nullptr, nullptr), -1);
}

TEST(CliRules, NextRulePart)
{
    const char *rule = "ho(stname)  url :url";
    // With 1 the blanks before the next part are skipped; with 0 they stay at the front of the
    // result.
    const char *p = cliNextRulePart(rule, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "url :url");
    EXPECT_STREQ(cliNextRulePart(rule, 0), "  url :url");
    EXPECT_STREQ(cliNextRulePart(p, 1), ":url");
    // The end is reported as null, not as an empty string, and null may be passed back in.
    EXPECT_EQ(cliNextRulePart(cliNextRulePart(p, 1), 1), nullptr);
    EXPECT_EQ(cliNextRulePart("last  ", 1), nullptr);
    EXPECT_EQ(cliNextRulePart("", 1), nullptr);
    EXPECT_EQ(cliNextRulePart(nullptr, 1), nullptr);
}

TEST(CliRules, RuleToName)
{
    // Only the first part is used. With 1 the brackets and the '!' or '*' marks go, while leading
    // dashes stay; with 0 the brackets are kept.
    EXPECT_EQ(cliRuleToName("ho(stname) :name", 1), "hostname");
    EXPECT_EQ(cliRuleToName("verb(ose) v!", 1), "verbose");
    EXPECT_EQ(cliRuleToName("help h! ?!", 1), "help");
    EXPECT_EQ(cliRuleToName("pk(cs11)! :file", 1), "pkcs11");
    EXPECT_EQ(cliRuleToName("list* ls", 1), "list");
    EXPECT_EQ(cliRuleToName("--p11 pk(cs11) @pkcs11*", 1), "--p11");
    EXPECT_EQ(cliRuleToName("li(st) ls list*", 0), "li(st)");
    EXPECT_EQ(cliRuleToName("getg(rant) grant>get", 0), "getg(rant)");
    EXPECT_EQ(cliRuleToName(nullptr, 1), "");
}

// The registry search: order of alternatives and the program-name rule.
class CliFindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cliResetState();
        // Registered before any command, so it becomes a global option; options added after a
        // command belong to that command.
        ASSERT_TRUE(CLIArg('B', "forc(e) f!", "global"));
        ASSERT_TRUE(CLICmd(Handler, "rev(okegrant) grant>rev(oke)", "Revokes a grant", nullptr));
        ASSERT_TRUE(CLIArg('B', "cl(ear)", "Completely removes any stored configuration"));
        ASSERT_TRUE(CLIArg('B', "forc(e) f!", "command"));
        ASSERT_TRUE(CLICmd(Handler, "tidy @clean*", "A command", nullptr));
    }
    void TearDown() override { cliResetState(); }
    static int Handler() { return 0; }
};

TEST_F(CliFindTest, AlternativesInRegistryOrder)
{
    CliMatch *chain = cliFind("force", 3);
    ASSERT_NE(chain, nullptr);
    // Both "force" options match fully, so registration order alone puts the global one first.
    EXPECT_EQ(chain->argument, cliState.globalHead);
    EXPECT_EQ(chain->command, nullptr);
    ASSERT_NE(chain->alternative, nullptr);
    EXPECT_EQ(chain->alternative->command, cliState.commandHead);
    EXPECT_EQ(chain->alternative->displayName, "forc(e)");
    EXPECT_EQ(chain->alternative->alternative, nullptr);
    cliFreeMatches(chain);
    EXPECT_EQ(cliFind("nothing", 1), nullptr);
}

TEST_F(CliFindTest, ProgramNameNeverMatchesOptions)
{
    // As a later word, 'clientconfig' scores against "cl(ear)" (3)...
    CliMatch *chain = cliFind("clientconfig", 1);
    ASSERT_NE(chain, nullptr);
    EXPECT_NE(chain->argument, nullptr);
    // "cl" matches, then 'i' departs from the optional 'e'.
    EXPECT_EQ(chain->score, 3);
    cliFreeMatches(chain);
    // ...but as the invoked name it is tried against commands alone.
    EXPECT_EQ(cliFind("clientconfig", 0), nullptr);
    chain = cliFind("cleanup", 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->argument, nullptr);
    EXPECT_EQ(chain->score, 1);  // the '@' form
    // "cleanup" would also score 3 against "cl(ear)", so a lone match shows that options were not
    // tried.
    EXPECT_EQ(chain->alternative, nullptr);
    cliFreeMatches(chain);
}

}  // namespace cli_rules_test
