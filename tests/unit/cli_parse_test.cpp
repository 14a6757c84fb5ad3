// The registry, the command-line parser and dispatch, against a realistic
// part of the configuration utility's command table.
#include "capture.h"
#include "cli_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli_parse_test {

std::string ran;  // the handler that CLIRun called

int DoGetGrant() { ran = "getgrant"; return 0; }
int DoCheckGrant() { ran = "checkgrant"; return 1; }
int DoRevokeGrant() { ran = "revokegrant"; return 0; }
int DoTrust() { ran = "trust"; return 0; }
int DoProxy() { ran = "proxy"; return 0; }
int DoOption() { ran = "option"; return 0; }
int DoList() { ran = "list"; return 0; }
int DoSign() { ran = "sign"; return -1; }
int DoVerify() { ran = "verify"; return 0; }
int DoVerifyJwt() { ran = "jwtverify"; return 0; }
int DoTrace() { ran = "trace"; return 0; }
int DoHelp() { ran = "help"; return 0; }

void AddProxyArgs(bool show)
{
    CLIArgCategory("Proxy options:");
    CLIArg('S', "proxym(ode) mo(de) :mode", "Enables or disables using a proxy server for communication");
    CLIAllowValue("a(uto)", "auto", "Attempt to automatically detect the appropriate proxy settings");
    CLIAllowValue("d(isable)", "disable", "Disable the use of a proxy");
    CLIAllowValue("u(rl)", "url", "Use the configured URL as the proxy server");
    CLIArg('S', "proxyu(rl) ur(l) :url", "URL of the proxy server to use (Implies `--proxymode:url`)");
    CLIArg('S', "no(proxy) :list", "A list of hostnames that should NOT use the proxy");
    if (show)
        CLIArg('B', "sh(ow)", "Shows current proxy settings");
    CLIArgCategory(nullptr);
}

// The second pass of the utility under the PKCS#11 driver, abridged.
void RegisterUtility()
{
    CLIArg('B', "p11", nullptr);
    CLIArg('B', "gpg gnupg", nullptr);
    CLIArg('B', "verb(ose) v!", "Increase verbosity");
    CLIArg('B', "ma(chine)", "Use machine configuration");

    CLICmdCategory("Configuration Commands:");
    CLICmd(nullptr, "gra(nt)", nullptr, nullptr);
    CLICmd(DoGetGrant, "getg(rant) grant>get", "Obtains or refreshes new grant", "Obtains a grant.");
    CLIArgCategory("Authentication options:");
    CLIArg('S', "us(ername) :user", "Authentication username");
    CLIArg('S', "pas(sword) :pass", "Authentication password");
    AddProxyArgs(false);
    CLIArgCategory("URL options:");
    CLIArg('S', "ho(stname) :name", "Automatically detect URLs using the specified hostname");
    CLIArgCategory("Advanced options:");
    CLIArg('B', "forc(e) f!", "Forces getting a new get grant; never refreshes");
    CLICmd(DoCheckGrant, "che(ckgrant) grant>che(ck)", "Checks the current grant status", "Checks.");
    CLIArg('I', "days :count", "Grant is not considered valid if it expires within <count> days");
    CLICmd(DoRevokeGrant, "rev(okegrant) grant>rev(oke)", "Revokes a grant", "Revokes the configured grant.");
    CLIArgCategory(nullptr);
    CLIArg('B', "cl(ear)", "Completely removes any stored configuration after revoking the grant");
    CLIArg('B', "forc(e) f!", "Forces grant revocation without confirmation");
    CLICmd(DoTrust, "tru(st)", "Manages trust", "Manages certificate trust store.");
    CLIArg('B', "che(ck)", "Checks if configured server is trusted");
    CLIArg('S', "fi(lename) :file", "PEM certificate file to import certificates from");
    CLIArg('S', "ho(stname) url hs(mhurl) :url", "Hostname or URL to retrieve certificates from");
    CLICmd(DoOption, "op(tion)", "General configuration management", "Manages configuration options.");
    CLIArg('B', "cl(ear)", "Clears the value for <name>");
    CLIArg('S', "na(me) :name", "Name to set, show or clear");
    CLIArg('S', "va(lue) :value", "Value to set");
    CLICmd(DoProxy, "pro(xy)", "Sets HTTP proxy options", "Configures proxy settings.");
    AddProxyArgs(true);

    CLICmdCategory("Signing and Verification Commands:");
    CLICmd(DoList, "li(st) ls list*", "List available certificates and keys", "Displays a list.");
    CLIArg('S', "env :type-list", "Only show environments of types specified");
    CLIAllowValue("all a", "all", "Show environments of all types");
    CLIAllowValue("gpg", "gpg", "Show GPG Environments");
    CLIAllowValue("key(pair)", "keypair", "Show Key Pair Environments");
    CLIArg('S', "sort :column", "Sort on the specified column");
    CLIAllowValue("lab(el)", "Label", "Sort by 'Label'");
    CLIAllowValue("env(ironment)", "Environment Type", "Sort by 'Environment Type'");
    CLIAllowValue("key(type)", "Key Type", "Sort by 'Key Type'");
    CLIAllowValue("context ctx", "Context", "Sort by 'Context'");
    CLIAllowValue("keyid key-id id", "Key ID", "Sort by 'Key ID'");
    CLIArg('B', "ta(ble)", "Output in table format");
    CLIArg('B', "reve(rse)", "Reverse the sort order");
    CLICmd(DoSign, "si(gn)", "Creates a signature for a file", "Creates a signature.");
    CLIArg('S', "fi(lename) :file", "File to sign");
    CLIArg('S', "ou(tput) in(put) :file", "Filename to store the signature in");
    CLIArg('S', "lab(el) :label", "Label of the key to use for signing");
    CLIArg('B', "forc(e) f!", "Overwrite the output file if it already exists");
    CLICmd(DoVerify, "veri(fy)", "Verify a file signature", "Verifies a signature.");
    CLIArg('S', "fi(lename) :file", "File to verify");
    CLIArg('S', "in(put) ou(tput) :file", "File that holds the signature");
    CLIArg('S', "lab(el) :label", "Label of the key to use for verification");
    CLICmd(DoVerifyJwt, "jwtv(erify) verifyjwt", "Verify a JWT", "Verifies a signed JWT.");
    CLIArg('S', "fi(lename) :file", "File to verify");
    CLIArg('I', "ke(ysize) :size", "The size of the key that was used to sign the JWT");
    CLIAllowValue("256", nullptr, "256");
    CLIAllowValue("384", nullptr, "384");
    CLIAllowValue("512", nullptr, "512");

    CLICmdCategory(nullptr);
    CLICmd(DoTrace, "tra(ce)", "Trace settings for troubleshooting", "Manages settings.");
    CLIArg('S', "pk(cs11)! :file", "Sets the PKCS#11 API trace file path and filename prefix");
    CLICmd(DoHelp, "help h! ?!", "Display usage information", nullptr);
}

class CliParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cliResetState();
        RegisterUtility();
        ran.clear();
    }
    void TearDown() override { cliResetState(); }

    int Parse(std::vector<const char *> words)
    {
        return CLIParse(static_cast<int>(words.size()), words.data());
    }
    // The clean name of the selected command, or "" when none.
    static std::string Selected()
    {
        return cliState.selected ? cliRuleToName(cliState.selected->command->rule, 1) : "";
    }

    testutil::StdoutCapture out;
};

struct ParseCase {
    std::vector<const char *> words;
    int result;
    const char *command;  // selected command's clean name ("" none) when the parse succeeds
    const char *message;  // exact console output
};

const ParseCase kCases[] = {
    {{"clientconfig"}, 0, "", ""},
    {{"clientconfig", "getgrant"}, 0, "getgrant", ""},
    {{"clientconfig", "grant", "get"}, 0, "getgrant", ""},
    {{"clientconfig", "get", "grant"}, 0, "getgrant", ""},
    // A word that lost every meaning is named when no command runs:
    // dependency 'grant' unserved, or an option (and the value it took)
    // whose command is not on the line.
    {{"clientconfig", "get"}, -1, "", "ERROR: 'get' was not understood; no command was run\n"},
    {{"clientconfig", "-v", "getx"}, -1, "", "ERROR: 'getx' was not understood; no command was run\n"},
    {{"clientconfig", "--label", "x"}, -1, "",
     "ERROR: 'label' was not understood (the word after it was read as its value); no command was run\n"},
    {{"clientconfig", "--label=x", "--days=1"}, -1, "", "ERROR: 'label' was not understood; no command was run\n"},
    // With a command on the line such words have no effect.
    {{"clientconfig", "sign", "get", "--days=1"}, 0, "sign", ""},
    {{"clientconfig", "grant"}, 0, "", ""},  // a word-only command runs nothing
    {{"clientconfig", "grant", "check"}, 0, "checkgrant", ""},
    {{"clientconfig", "gra", "rev"}, 0, "revokegrant", ""},
    {{"clientconfig", "trust", "--check"}, 0, "trust", ""},
    {{"clientconfig", "/help"}, 0, "help", ""},
    {{"clientconfig", "-?"}, 0, "help", ""},
    {{"clientconfig", "help", "sign"}, 0, "help", ""},
    {{"clientconfig", "sign", "help"}, 0, "help", ""},
    {{"clientconfig", "sign", "--help"}, 0, "help", ""},
    {{"clientconfig", "listobjects"}, 0, "list", ""},
    {{"ls", "sign"}, 0, "sign", ""},  // a real word beats the invoked name
    {{"/usr/local/bin/orvalt-list"}, 0, "list", ""},

    {{"clientconfig", "sign", "list"}, 1, "", "ERROR: Multiple commands specified: li(st) and si(gn)\n"},
    {{"clientconfig", "bogus"}, -1, "", "ERROR: Unrecognized option 'bogus'\n"},
    // A word that matched only by a guess ('tables' for "ta(ble)") and left
    // the next word without a meaning is the one named, not its would-be
    // value; an exact or abbreviated match before keeps naming the later word.
    {{"clientconfig", "list", "--tables", "x"}, -1, "", "ERROR: Unrecognized option 'tables'\n"},
    {{"clientconfig", "list", "--table", "x"}, -1, "", "ERROR: Unrecognized option 'x'\n"},
    {{"clientconfig", "list", "--tab", "x"}, -1, "", "ERROR: Unrecognized option 'x'\n"},
    {{"clientconfig", "list", "--tables=1", "x"}, -1, "", "ERROR: Unrecognized option 'x'\n"},
    {{"clientconfig", "--bogus=1"}, -1, "", "ERROR: Unrecognized option 'bogus'\n"},
    {{"clientconfig", "--"}, -1, "", "ERROR: Failed to parse: --\n"},
    {{"clientconfig", "--=5"}, -1, "", "ERROR: Failed to parse: --\n"},
    {{"///"}, -1, "", "ERROR: Failed to parse: ///\n"},
    {{"orvalt"}, -1, "", "ERROR: Failed to parse: orvalt\n"},
    {{"clientconfig", "checkgrant", "--days"}, -5, "", "ERROR: The '--days' argument requires a value\n"},
    {{"clientconfig", "list", "--sort"}, -5, "", "ERROR: The '--sort' argument requires a value\n"},
    {{"clientconfig", "list", "--sort=bogus"}, -2, "", "ERROR: 'bogus' is not a valid value for '--sort='\n"},
    {{"clientconfig", "checkgrant", "--days=x"}, -3, "", "ERROR: A numeric argument was expected: x\n"},
    {{"clientconfig", "checkgrant", "--days=2147483648"}, -3, "",
     "ERROR: A numeric argument was expected: 2147483648\n"},
    {{"clientconfig", "checkgrant", "--days=-99999999999"}, -3, "",
     "ERROR: A numeric argument was expected: -99999999999\n"},
    {{"clientconfig", "list", "--verbose=x"}, -3, "", "ERROR: The '--verbose' argument does not expect a value\n"},
    {{"clientconfig", "jwtverify", "--keysize=128"}, -2, "", "ERROR: '128' is not a valid value for '--keysize='\n"},
    // Errors in values are all reported; the last code wins.
    {{"clientconfig", "list", "--sort=x", "--verbose=y"}, -3, "",
     "ERROR: 'x' is not a valid value for '--sort='\nERROR: The '--verbose' argument does not expect a value\n"},
};

// A long line costs the same per word as a short one. The parser counts its
// steps (rules scored, words and meanings visited): they grow with the
// number of words, where a walk over the line for every word would grow
// with its square.
TEST_F(CliParseTest, StepsGrowLinearlyWithTheWords)
{
    struct Case {
        const char *what;
        std::vector<const char *> head, unit;
    } cases[] = {
        {"a counting flag", {"clientconfig", "help"}, {"-v"}},
        {"an option of the command", {"clientconfig", "sign"}, {"--label", "x"}},
        {"an option of several commands, none named", {"clientconfig"}, {"--force"}},
        {"a word that needs another", {"clientconfig", "grant"}, {"check"}},
        {"allowed values", {"clientconfig", "list"}, {"--sort", "keyid"}},
        {"unknown words", {"clientconfig", "help"}, {"--bogus"}},
    };
    auto steps = [this](const Case &c, size_t words) {
        std::vector<const char *> line = c.head;
        while (line.size() < words)
            line.insert(line.end(), c.unit.begin(), c.unit.end());
        Parse(line);
        return cliState.parseWork;
    };
    for (const Case &c : cases) {
        const uint64_t small = steps(c, 500), large = steps(c, 8000);
        // 16 times the words: 16 times the steps and then some, never 256.
        EXPECT_GT(small, 0u) << c.what;
        EXPECT_LE(large, small * 20) << c.what << ": " << small << " then " << large;
    }
}

TEST_F(CliParseTest, ResultsAndMessages)
{
    for (const ParseCase &c : kCases) {
        std::string line;
        for (const char *w : c.words)
            line += std::string(w) + " ";
        out.Take();
        int result = Parse(c.words);
        EXPECT_EQ(result, c.result) << line;
        EXPECT_EQ(out.Take(), c.message) << line;
        if (result == 0) {
            EXPECT_EQ(Selected(), c.command) << line;
        } else {
            EXPECT_EQ(cliState.words, nullptr) << "a failed parse stores nothing: " << line;
            EXPECT_EQ(cliState.selected, nullptr) << line;
        }
    }
}

TEST_F(CliParseTest, OptionValuesAndLookups)
{
    ASSERT_EQ(Parse({"clientconfig", "-v", "-v", "checkgrant", "--days=5"}), 0);
    EXPECT_EQ(CLIGetB("verbose"), 2);
    EXPECT_EQ(CLIGetI("v", 0), 2);
    EXPECT_EQ(CLIGetI("days", -7), 5);
    EXPECT_STREQ(CLIGetS("verbose"), "true");
    EXPECT_EQ(CLIGetS("days"), nullptr);          // an integer has no text
    EXPECT_EQ(CLIGetS("machine"), nullptr);       // not given: null, not "false"
    EXPECT_EQ(CLIGetI("machine", 9), 9);
    EXPECT_EQ(CLIGetB("machine"), 0);

    ASSERT_EQ(Parse({"clientconfig", "--verbose=3", "checkgrant", "--days="}), 0);
    EXPECT_EQ(CLIGetI("verbose", 0), 3);
    EXPECT_EQ(CLIGetI("days", -1), 0);  // an empty value reads as 0

    ASSERT_EQ(Parse({"clientconfig", "checkgrant", "--days", "-2147483648"}), 0);
    EXPECT_EQ(CLIGetI("days", 0), INT32_MIN);
}

TEST_F(CliParseTest, TextValuesAndAllowedValues)
{
    for (const char *form : {"--proxymode:url", "--proxymode=url", "--mode=u"}) {
        ASSERT_EQ(Parse({"clientconfig", "proxy", form}), 0) << form;
        EXPECT_STREQ(CLIGetS("proxymode"), "url") << form;
        EXPECT_STREQ(CLIGetS("mode"), "url") << form;
    }
    ASSERT_EQ(Parse({"clientconfig", "proxy", "--proxymode", "d"}), 0);
    EXPECT_STREQ(CLIGetS("proxymode"), "disable");

    // The best-scoring allowed value wins: 'keyid' is "Key ID", not "Key Type" (3).
    const std::pair<const char *, const char *> sorts[] = {
        {"keyid", "Key ID"}, {"key-id", "Key ID"}, {"id", "Key ID"}, {"key", "Key Type"},
        {"keytype", "Key Type"}, {"lab", "Label"}, {"env", "Environment Type"}, {"ctx", "Context"},
    };
    for (auto [typed, canonical] : sorts) {
        ASSERT_EQ(Parse({"clientconfig", "list", "--sort", typed}), 0) << typed;
        EXPECT_STREQ(CLIGetS("sort"), canonical) << typed;
    }

    // No canonical text: the typed text stays.
    ASSERT_EQ(Parse({"clientconfig", "jwtverify", "--keysize=384"}), 0);
    EXPECT_EQ(CLIGetI("keysize", 0), 384);

    // A value is taken as typed, even when it looks like an option.
    ASSERT_EQ(Parse({"clientconfig", "sign", "--label", "-my-key", "--in", "/tmp/sig"}), 0);
    EXPECT_STREQ(CLIGetS("label"), "-my-key");
    EXPECT_STREQ(CLIGetS("output"), "/tmp/sig");
    EXPECT_STREQ(CLIGetS("in"), "/tmp/sig");

    // A word that names several commands' options keeps the one of the command on the line.
    ASSERT_EQ(Parse({"clientconfig", "verify", "--label", "L", "--fi", "F"}), 0);
    EXPECT_STREQ(CLIGetS("label"), "L");
    ASSERT_NE(cliFindMatchArg("label"), nullptr);
    EXPECT_STREQ(cliFindMatchArg("label")->help, "Label of the key to use for verification");
    EXPECT_STREQ(cliFindMatchArg("filename")->help, "File to verify");
}

TEST_F(CliParseTest, ListValuesAreCheckedItemByItemAndKeptWhole)
{
    // The handler splits the list itself: it gets every item, not the first
    // item's canonical text.
    const std::pair<const char *, const char *> lists[] = {
        {"gpg,keyp", "gpg,keyp"}, {"a, gpg", "a, gpg"}, {"gpg,", "gpg,"}, {"key", "keypair"},
    };
    for (auto [typed, stored] : lists) {
        ASSERT_EQ(Parse({"clientconfig", "list", "--env", typed}), 0) << typed;
        EXPECT_STREQ(CLIGetS("env"), stored) << typed;
    }
    EXPECT_EQ(out.Take(), "");

    // Every item must be allowed; the message names the one that is not.
    EXPECT_EQ(Parse({"clientconfig", "list", "--env=gpg,bogus"}), -2);
    EXPECT_EQ(out.Take(), "ERROR: 'bogus' is not a valid value for '--env='\n");
    EXPECT_EQ(Parse({"clientconfig", "list", "--env", ", ,"}), -2);
    EXPECT_EQ(out.Take(), "ERROR: ', ,' is not a valid value for '--env='\n");
    // A value that is no list keeps the whole-value check.
    EXPECT_EQ(Parse({"clientconfig", "list", "--sort", "label,x"}), 0);
    EXPECT_STREQ(CLIGetS("sort"), "Label");
}

TEST_F(CliParseTest, InvokedNameNeverSetsAnOption)
{
    // 'clientconfig' scores 3 against "cl(ear)"; as the program name it must not
    // set revokegrant's option, which would delete the configuration.
    ASSERT_EQ(Parse({"clientconfig", "revokegrant"}), 0);
    EXPECT_EQ(Selected(), "revokegrant");
    EXPECT_EQ(CLIGetB("clear"), 0);
    for (CliMatch *m = cliState.words; m; m = m->nextWord)
        EXPECT_NE(m->position, 0);

    ASSERT_EQ(Parse({"clientconfig", "revokegrant", "--cl"}), 0);
    EXPECT_EQ(CLIGetB("clear"), 1);
}

TEST_F(CliParseTest, RunCallsTheHandlerAndFreesTheParse)
{
    ASSERT_EQ(Parse({"clientconfig", "sign", "--label", "k"}), 0);
    EXPECT_EQ(CLIRun(), -1);
    EXPECT_EQ(ran, "sign");
    EXPECT_EQ(cliState.words, nullptr);
    EXPECT_EQ(CLIGetS("label"), nullptr);  // options are read during the run, not after

    ASSERT_EQ(Parse({"clientconfig", "grant", "check"}), 0);
    EXPECT_EQ(CLIRun(), 1);
    EXPECT_EQ(ran, "checkgrant");
}

// A secret's value is overwritten where the caller's words hold it (in
// its own word or the next one, every occurrence), nothing else is, and
// the parsed value stays.
TEST_F(CliParseTest, HiddenValuesLeaveOnlyTheCallersWords)
{
    struct Case {
        std::vector<std::string> words;
        int hidden;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{"cc", "getgrant", "--username", "alice", "--password", "s3cret"},
         1,
         {"cc", "getgrant", "--username", "alice", "--password", "xxxxxx"}},
        {{"cc", "getgrant", "--password=s3cret", "-us:alice"}, 1, {"cc", "getgrant", "--password=xxxxxx", "-us:alice"}},
        {{"cc", "getgrant", "--password", "first", "--pas:s3cret"},
         2,
         {"cc", "getgrant", "--password", "xxxxx", "--pas:xxxxxx"}},
        {{"cc", "getgrant", "--username", "alice"}, 0, {"cc", "getgrant", "--username", "alice"}},
        {{"cc", "getgrant", "--password="}, 0, {"cc", "getgrant", "--password="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back());
        cliResetState();
        RegisterUtility();
        std::vector<std::string> storage = c.words;
        std::vector<char *> argv;
        for (std::string &w : storage)
            argv.push_back(w.data());
        const int argc = static_cast<int>(argv.size());
        ASSERT_EQ(CLIParse(argc, argv.data()), 0);
        const std::string parsed = CLIGetS("password") ? CLIGetS("password") : "<none>";
        EXPECT_EQ(CLIHideValue("password", argc, argv.data()), c.hidden);
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), c.after);
        EXPECT_EQ(CLIGetS("password") ? CLIGetS("password") : "<none>", parsed);
        // Another vector than the parse's is left alone.
        EXPECT_EQ(CLIHideValue("password", argc - 1, argv.data()), 0);
    }
}

TEST_F(CliParseTest, ValuesDoNotSurviveTheirParse)
{
    ASSERT_EQ(Parse({"clientconfig", "-v", "sign", "--label", "k"}), 0);
    // A failed parse leaves no value pointing into its freed copy of the line.
    ASSERT_EQ(Parse({"clientconfig", "sign", "--label", "k2", "--verbose=z"}), -3);
    for (CliCommand *c = cliState.commandHead; c; c = c->next)
        for (CliArgument *a = c->argumentHead; a; a = a->next)
            EXPECT_EQ(a->text, nullptr) << a->rule;
    for (CliArgument *a = cliState.globalHead; a; a = a->next)
        EXPECT_EQ(a->number, 0) << a->rule;
}

// Registration details and the rarer parse outcomes, on small registries.
class CliRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { cliResetState(); }
    void TearDown() override { cliResetState(); }
    static int Run() { return 7; }
    testutil::StdoutCapture out;
};

TEST_F(CliRegistryTest, RegistrationAttachesAndCategorises)
{
    EXPECT_EQ(CLIAllowValue("x", nullptr, nullptr), 0);  // no argument yet
    ASSERT_EQ(CLIArg('B', "glob(al)", "a global"), 1);
    ASSERT_EQ(CLIArgCategory("Cat:"), 1);
    ASSERT_EQ(CLICmd(Run, "one", "first", nullptr), 1);
    ASSERT_EQ(CLIArg('S', "a :x", "arg a"), 1);
    ASSERT_EQ(CLIAllowValue("v1", "V1", nullptr), 1);
    ASSERT_EQ(CLICmdCategory("Mine:"), 1);
    ASSERT_EQ(CLICmd(Run, "two", "second", nullptr), 1);
    ASSERT_EQ(CLIArg('B', "b", "arg b"), 1);

    ASSERT_NE(cliState.globalHead, nullptr);
    EXPECT_STREQ(cliState.globalHead->rule, "glob(al)");
    EXPECT_EQ(cliState.globalHead->category, nullptr);
    CliCommand *one = cliState.commandHead;
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->category, "Common Commands:");
    EXPECT_STREQ(one->argumentHead->category, "Cat:");
    EXPECT_STREQ(one->argumentHead->allowedHead->canonical, "V1");
    CliCommand *two = one->next;
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->category, "Mine:");
    EXPECT_STREQ(two->argumentHead->category, "Cat:");  // stays in force across commands
    EXPECT_EQ(cliState.commandTail, two);

    EXPECT_EQ(cliFindCmd("tw"), nullptr);
    EXPECT_EQ(cliFindCmd("two"), two);
    EXPECT_EQ(cliFindArg(two, "global")->rule, cliState.globalHead->rule);
    EXPECT_EQ(cliFindArg(one, "a"), one->argumentHead);
    EXPECT_EQ(cliFindArg(one, "b"), nullptr);
}

TEST_F(CliRegistryTest, GlobalWinsATieWithACommandOption)
{
    CLIArg('B', "fo(rce)", "global");
    CLICmd(Run, "run", "run", nullptr);
    CLIArg('B', "fo(rce)", "command");
    const char *argv[] = {"prog", "run", "--fo"};
    ASSERT_EQ(CLIParse(3, argv), 0);
    ASSERT_NE(cliState.words, nullptr);
    ASSERT_NE(cliState.words->nextWord, nullptr);
    EXPECT_STREQ(cliState.words->nextWord->argument->help, "global");
    EXPECT_EQ(CLIRun(), 7);
}

TEST_F(CliRegistryTest, AmbiguousValueDecision)
{
    CLIArg('S', "fo(o) :x", nullptr);
    CLIArg('B', "fo(ol)", nullptr);
    CLICmd(Run, "run", "run", nullptr);
    const char *argv[] = {"prog", "run", "--fo", "v"};
    EXPECT_EQ(CLIParse(4, argv), -1);
    EXPECT_EQ(out.Take(), "ERROR: Ambiguous option: fo; This may be one of:\n     fo(o)\n     fo(ol)\n");
    // A better score decides without a message.
    const char *better[] = {"prog", "run", "--fool", "x"};
    EXPECT_EQ(CLIParse(4, better), -1);  // 'x' is then a word of its own, and unknown
    EXPECT_EQ(out.Take(), "ERROR: Unrecognized option 'x'\n");
    const char *fine[] = {"prog", "run", "--foo", "x"};
    EXPECT_EQ(CLIParse(4, fine), 0);
    EXPECT_STREQ(CLIGetS("foo"), "x");
}

TEST_F(CliRegistryTest, TypesWithoutValues)
{
    CLICmd(Run, "run", "run", nullptr);
    CLIArg('X', "fl(ag)", "a word option");
    CLIArg('R', "ra(w)", "inline only");
    const char *inlined[] = {"prog", "run", "--flag=1"};
    EXPECT_EQ(CLIParse(3, inlined), -4);
    EXPECT_EQ(out.Take(), "ERROR: Argument does not take a value: 1\n");
    // Any type but 'B' and 'R' takes the next word, and refuses it.
    const char *next[] = {"prog", "run", "--flag", "next"};
    EXPECT_EQ(CLIParse(4, next), -4);
    EXPECT_EQ(out.Take(), "ERROR: Argument does not take a value: next\n");
    const char *bare[] = {"prog", "run", "--flag"};
    EXPECT_EQ(CLIParse(3, bare), 0);
    const char *raw[] = {"prog", "run", "--raw", "later"};
    EXPECT_EQ(CLIParse(4, raw), -1);  // 'R' takes no next word: 'later' is unknown
    const char *rawInline[] = {"prog", "run", "--raw:val"};
    EXPECT_EQ(CLIParse(3, rawInline), 0);
    EXPECT_STREQ(CLIGetS("raw"), "val");
    const char *none[] = {"prog", "run", "--raw"};
    EXPECT_EQ(CLIParse(3, none), 0);
    EXPECT_EQ(CLIGetS("raw"), nullptr);
}

// The first pass of the utility: the driver from the invoked name or a flag.
class CliDriverPassTest : public ::testing::Test {
protected:
    static int SelectP11() { driver = "p11"; return 0; }
    static int SelectGpg() { driver = "gpg"; return 0; }
    void SetUp() override
    {
        cliResetState();
        driver.clear();
        CLIArg('B', "verb(ose) v!", "Increase verbosity");
        CLICmdCategory("A driver must be selected using one of the following flags:");
        CLICmd(SelectP11, "--p11 pk(cs11) @pkcs11*", "Use the PKCS#11 configuration store", nullptr);
        CLICmd(SelectGpg, "--gpg gnupg @gpg*", "Use OrvaltSCD configuration store for use with GnuPG", nullptr);
        CLIArg('S', "env", nullptr);
        CLIArg('R', "*", nullptr);
    }
    void TearDown() override { cliResetState(); }
    std::string Run(std::vector<const char *> words)
    {
        int rc = CLIParse(static_cast<int>(words.size()), words.data());
        if (rc != 0)
            return "parse " + std::to_string(rc);
        if (!cliState.selected)
            return "none";
        cliState.selected->command->handler();
        cliFreeParsedState();
        return driver;
    }
    static std::string driver;
    testutil::StdoutCapture out;
};
std::string CliDriverPassTest::driver;

TEST_F(CliDriverPassTest, DriverChoice)
{
    EXPECT_EQ(Run({"/usr/bin/orvalt-pkcs11config"}), "p11");
    EXPECT_EQ(Run({"pkcs11config", "list"}), "p11");
    EXPECT_EQ(Run({"gpgconfig"}), "gpg");
    EXPECT_EQ(Run({"orvalt_gpgconfig", "sign", "--label", "x"}), "gpg");
    EXPECT_EQ(Run({"gpgconfig", "--p11"}), "p11");  // a driver word beats the invoked name
    EXPECT_EQ(Run({"clientconfig", "gnupg"}), "gpg");
    EXPECT_EQ(Run({"clientconfig", "list", "--env", "gpg"}), "none");  // '--env' swallows its value
    EXPECT_EQ(Run({"clientconfig", "-v", "anything", "--at=all"}), "none");
    EXPECT_EQ(Run({"clientconfig"}), "none");
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(Run({"clientconfig", "--p11", "--gpg"}), "parse 1");
    EXPECT_EQ(out.Take(), "ERROR: Multiple commands specified: --gpg and --p11\n");
}

}  // namespace cli_parse_test
