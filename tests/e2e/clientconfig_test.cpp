// The configuration utility as a program: driver choice, the command tables
// of both drivers, usage and help, exit statuses, installed link names, and
// its behaviour on a real pseudo-terminal.
#include "configenv.h"
#include "program.h"
#include "pty_harness.h"
#include "testutil.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace clientconfig_test {

ORVALT_ISOLATE_CONFIG("pkcs11", "scd");

using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::PtyHarness;
using testutil::PtyOptions;

using testutil::kClientConfig;

std::string BuildDir()
{
    return kClientConfig.substr(0, kClientConfig.rfind('/'));
}

// A plain run: input from an empty pipe, output to pipes, a fixed width.
ProgramOptions Plain(std::vector<std::string> env = {})
{
    ProgramOptions o;
    o.env = {"COLUMNS=200", "NO_ANSI", "NO_COLOR", "LRX_CONFIG_FORCE_INTERACTIVE"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

// Runs the program under an invoked name (its real path by default).
ProgramResult Config(std::vector<std::string> args, const ProgramOptions &options = Plain(),
                  const std::string &invoked = kClientConfig)
{
    args.insert(args.begin(), invoked);
    return testutil::RunProgramAs(kClientConfig, args, options);
}

std::string Describe(const std::vector<std::string> &args, const ProgramResult &r)
{
    std::string line = "clientconfig";
    for (const std::string &a : args)
        line += " " + a;
    return line + "\n--- status " + std::to_string(r.status) + ", output:\n" + r.out + r.err;
}

const char kFirstPassUsage[] =
    "Orvalt Larkspire Clients Configuration Utility\n"
    "\n  A driver must be selected using one of the following flags:\n"
    "     --p11    Use the PKCS#11 configuration store\n"
    "     --gpg    Use OrvaltSCD configuration store for use with GnuPG\n";

const char kHint[] =
    "\nRun with '--help <command>' for more details about a specific command, or '--envhelp' to see details "
    "about supported environment variables.\n";

const std::string kP11Usage = std::string(
    "Orvalt Larkspire Clients Configuration Utility\n"
    "\n  Configuration Commands:\n"
    "     getgrant          Obtains or refreshes new grant\n"
    "     checkgrant        Checks the current grant status\n"
    "     setgrant          Sets a grant by providing an authentication token\n"
    "     revokegrant       Revokes a grant\n"
    "     trust             Manages trust for the Orvalt Sigmount Protect server\n"
    "     seturls           Detect or set URLs\n"
    "     option            General configuration management\n"
    "     proxy             Sets HTTP proxy options\n"
    "     reset             Resets client configuration\n"
    "     update            Check for and install software updates\n"
    "\n  Signing and Verification Commands:\n"
    "     list              List available certificates and keys\n"
    "     sign              Creates a signature for a file using the HSM backend directly\n"
    "     verify            Verify a file signature\n"
    "     jwtsign           Sign a token for use with JWT\n"
    "     jwtverify         Verify a JWT\n"
    "\n  Common Commands:\n"
    "     getcertificate    Retrieves a certificate\n"
    "     getpublickey      Retrieves a public key\n"
    "     storekey          Uploads a private key to an environment\n"
    "     trace             Trace settings for troubleshooting\n"
    "     health            Checks client configuration health\n"
    "     version           Prints version information\n"
    "     help              Display usage information\n"
    "     envhelp           Display details about supported environment variables\n") + kHint;

const std::string kGpgUsage = std::string(
    "Orvalt Larkspire Clients Configuration Utility\n"
    "\n  Configuration Commands:\n"
    "     getgrant       Obtains or refreshes new grant\n"
    "     checkgrant     Checks the current grant status\n"
    "     setgrant       Sets a grant by providing an authentication token\n"
    "     revokegrant    Revokes a grant\n"
    "     trust          Manages trust for the Orvalt Sigmount Protect server\n"
    "     seturls        Detect or set URLs\n"
    "     option         General configuration management\n"
    "     proxy          Sets HTTP proxy options\n"
    "     reset          Resets client configuration\n"
    "     update         Check for and install software updates\n"
    "\n  Signing and Verification Commands:\n"
    "     list           List available certificates and keys\n"
    "     sign           Creates a signature for a file using the HSM backend directly\n"
    "     verify         Verify a file signature\n"
    "\n  Common Commands:\n"
    "     sync           Synchronize local data with the server backend\n"
    "     unsync         Removes previously synchronized local data\n"
    "     storekey       Uploads a private key to an environment\n"
    "     trace          Trace settings for troubleshooting\n"
    "     health         Checks client configuration health\n"
    "     version        Prints version information\n"
    "     help           Display usage information\n"
    "     envhelp        Display details about supported environment variables\n") + kHint;

// getgrant without configured URLs runs seturls, which asks for the host;
// nothing is read.
const char kNoUrls[] =
    "Enter the hostname of the Orvalt Sigmount Protect server: \n"
    "ERROR: No URLs were provided; Either -host or -authurl and -hsmurl are required.\n";

TEST(ClientConfigDriver, WithoutADriverTheFirstUsageAndStatus1)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {"getgrant", "--label", "x"}, {"-v"}, {"help"}}) {
        ProgramResult r = Config(args);
        EXPECT_EQ(r.status, 1) << Describe(args, r);
        EXPECT_EQ(r.out, kFirstPassUsage) << Describe(args, r);
    }
}

TEST(ClientConfigUsage, FullCommandTableOfEachDriver)
{
    struct Case {
        std::vector<std::string> args;
        const std::string *usage;
    };
    const Case cases[] = {
        {{"--p11", "help"}, &kP11Usage}, {{"--p11"}, &kP11Usage},   {{"p11", "-h"}, &kP11Usage},
        {{"/?", "--p11"}, &kP11Usage},   {{"--gpg", "help"}, &kGpgUsage}, {{"gnupg"}, &kGpgUsage},
    };
    for (const Case &c : cases) {
        ProgramResult r = Config(c.args);
        EXPECT_EQ(r.status, 0) << Describe(c.args, r);
        EXPECT_EQ(r.out, *c.usage) << Describe(c.args, r);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ClientConfigUsage, CommandHelpWrapsAtTheOptionColumn)
{
    const std::string expected =
        "getgrant\n"
        "     Obtains a code signing grant from the authentication server.\n"
        "\n"
        "     If a refresh token is stored, it will be used to renew the grant, ignoring\n"
        "     any other provided credentials, unless `--force` is used.\n"
        "\n"
        "     Credentials may be specified with `--username` and `--password` arguments,\n"
        "     or the `--jwtfile` argument.\n"
        "\n"
        "     If URL arguments are specified then the given URL(s) will be configured and\n"
        "     used to obtain the grant.\n"
        "\n"
        "Command options:\n"
        "\n"
        "  Authentication options:\n"
        "     --username=<user>     Authentication username\n"
        "     --password=<pass>     Authentication password\n"
        "                           (Leave it out to type it at a masked prompt or to\n"
        "                           give it as a line on standard input: that keeps it\n"
        "                           out of the process list)\n"
        "     --jwtfile=<file>      Path to a file that contains a signed JWT\n"
        "\n"
        "  Proxy options:\n"
        "     --proxymode=<mode>    Enables or disables using a proxy server for\n"
        "                           communication\n"
        "                           (Options: auto, disable, url)\n"
        "     --proxyurl=<url>      URL of the proxy server to use (Implies\n"
        "                           `--proxymode:url`)\n"
        "     --noproxy=<list>      A list of hostnames that should NOT use the proxy\n"
        "\n"
        "  URL options:\n"
        "     --hostname=<name>     Automatically detect URLs using the specified\n"
        "                           hostname\n"
        "                           (Hostname must match the Quillet server certificate;\n"
        "                           Don't use IP address or \"localhost\")\n"
        "     --authurl=<url>       Authentication server URL\n"
        "     --hsmurl=<url>        DezEve backend URL\n"
        "     --updateurl=<url>     Client update server URL\n"
        "\n"
        "  Advanced options:\n"
        "     --force               Forces getting a new get grant; never refreshes\n";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--p11", "help", "getgrant"},
             {"--gpg", "getgrant", "--help"},
             {"--p11", "grant", "get", "help"},
             {"--p11", "/help", "getg", "--username", "x"}}) {
        ProgramResult r = Config(args, Plain({"COLUMNS=80"}));
        EXPECT_EQ(r.status, 0) << Describe(args, r);
        EXPECT_EQ(r.out, expected) << Describe(args, r);
    }
}

TEST(ClientConfigUsage, AllowedValuesOfEveryOptionThatHasThem)
{
    struct Case {
        const char *driver;
        const char *command;
        std::vector<std::string> lines;  // whole lines of the help, in order
    };
    const Case cases[] = {
        {"--p11", "update",
         {"     --architecture=<arch>    Override the detected architecture",
          "                              (Options: x86_64, x86_32, arm64)",
          "     --type=<type>            Override the detected package type. Available types: msi, rpm, deb, dmg",
          "                              (Options: msi, rpm, deb, dmg)"}},
        {"--gpg", "list",
         {"     --env=<type-list>     Only show environments of types specified",
          "                           (Options: all, apple, certificate, gpg, csp, net, keypair, secret)",
          "                           (Options: all, private, public, certificate, secret, data, hardware, "
          "mechanism, onetime)",
          "     --sort=<column>       Sort on the specified column",
          "                           (Options: label, environment, object, keytype, detail, context, keyid, handle)",
          "     --force               Do not wait and reload if objects are pending creation"}},
        {"--p11", "jwtverify",
         {"     --keysize=<size>     The size of the key that was used to sign the JWT",
          "                          (Options: 256, 384, 512)"}},
        {"--p11", "getcertificate",
         {"     --format=<format>     Output file format (Default: PEM)", "                           (Options: PEM, DER)"}},
        {"--p11", "getpublickey", {"                          (Options: PEM, DER)"}},
        {"--gpg", "proxy",
         {"                           (Options: auto, disable, url)",
          "     --show                Shows current proxy settings"}},
        {"--p11", "trace",
         {"     --output=<stderr|stdout>    Sets the console output target",
          "     --pkcs11=<file>             Sets the PKCS#11 API trace file path and filename prefix"}},
        {"--gpg", "storekey",
         {"     --uid=<uid>        The user ID (uid) of the source secret key in the local gpg keychain",
          "     --label=<label>    The label of the target environment"}},
        {"--gpg", "sync",
         {"     --bindir=<dir>     Specifies the directory that contains the GnuPG executables. Autodetected if "
          "not specified."}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.driver, "help", c.command};
        ProgramResult r = Config(args);
        EXPECT_EQ(r.status, 0) << Describe(args, r);
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = r.out.find("\n" + line + "\n", at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << Describe(args, r);
            if (found != std::string::npos)
                at = found + 1;
        }
    }
}

TEST(ClientConfigUsage, EveryCommandHasItsHelp)
{
    const std::vector<std::string> both = {"getgrant", "checkgrant", "setgrant", "revokegrant", "trust",
                                           "seturls",  "option",     "proxy",    "reset",       "update",
                                           "list",     "sign",       "verify",   "storekey",    "trace",
                                           "health",   "version",    "sync",     "unsync"};
    const std::vector<std::string> p11Only = {"jwtsign", "jwtverify", "getcertificate", "getpublickey"};
    for (const char *driver : {"--p11", "--gpg"}) {
        std::vector<std::string> commands = both;
        if (std::string(driver) == "--p11")
            commands.insert(commands.end(), p11Only.begin(), p11Only.end());
        for (const std::string &command : commands) {
            std::vector<std::string> args = {driver, "help", command};
            ProgramResult r = Config(args);
            EXPECT_EQ(r.status, 0) << Describe(args, r);
            EXPECT_EQ(r.out.rfind(command + "\n     ", 0), 0u) << Describe(args, r);
        }
        // Commands without a description of their own show the command list.
        for (const char *command : {"help", "envhelp"}) {
            ProgramResult r = Config({driver, "help", command});
            EXPECT_EQ(r.out, std::string(driver) == "--p11" ? kP11Usage : kGpgUsage);
        }
    }
    ProgramResult r = Config({"--p11", "help", "sync"});
    EXPECT_EQ(r.out, "sync\n     Synchronization is not required for use with PKCS#11\n\n");
}

TEST(ClientConfigStatus, ExitStatuses)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole output, or its start when ending in "..."
    };
    const Case cases[] = {
        // No driver, or conflicting drivers: status 1.
        {{}, 1, kFirstPassUsage},
        {{"--p11", "--gpg"}, 1, "ERROR: Multiple commands specified: --gpg and --p11\n"},
        {{"pkcs11", "gnupg", "help"}, 1, "ERROR: Multiple commands specified: --gpg and --p11\n"},
        // The usage and the help: 0.
        {{"--p11"}, 0, kP11Usage},
        {{"--gpg", "grant"}, 0, kGpgUsage},
        // No command runs and a word lost every meaning: that word is named
        // and the status is not 0. 'get' alone, or a word that only scores
        // as the dependent form 'get' of "grant get", names nothing; an option
        // of a command that is not on the line takes its value with it.
        {{"--gpg", "get"}, 255, "ERROR: 'get' was not understood; no command was run\n"},
        {{"--gpg", "getcertificate"}, 255, "ERROR: 'getcertificate' was not understood; no command was run\n"},
        {{"--p11", "getx"}, 255, "ERROR: 'getx' was not understood; no command was run\n"},
        // 'pk' up to 'pkcs11' choose the driver, but in the command table they
        // only name trace's own option (which takes the next word).
        {{"pkcs11", "list"}, 255,
         "ERROR: 'pkcs11' was not understood (the word after it was read as its value); no command was run\n"},
        {{"pkcs11"}, 255, "ERROR: 'pkcs11' was not understood; no command was run\n"},
        {{"pk", "help"}, 255,
         "ERROR: 'pk' was not understood (the word after it was read as its value); no command was run\n"},
        {{"--p11", "--password", "s3cret"}, 255,
         "ERROR: 'password' was not understood (the word after it was read as its value); no command was run\n"},
        {{"--p11", "grant", "--days=5"}, 255, "ERROR: 'days' was not understood; no command was run\n"},
        // Parse errors: their own codes modulo 256.
        {{"--p11", "--bogus"}, 255, "ERROR: Unrecognized option 'bogus'\n"},
        {{"--gpg", "jwtsign"}, 255, "ERROR: Unrecognized option 'jwtsign'\n"},
        {{"--gpg", "jwtverify"}, 255, "ERROR: Unrecognized option 'jwtverify'\n"},
        {{"--p11", "sign", "verify"}, 1, "ERROR: Multiple commands specified: veri(fy) and si(gn)\n"},
        {{"--p11", "update", "--type", "exe"}, 254, "ERROR: 'exe' is not a valid value for '--type='\n"},
        {{"--gpg", "proxy", "--proxymode:sometimes"}, 254,
         "ERROR: 'sometimes' is not a valid value for '--proxymode='\n"},
        {{"--p11", "list", "--type", "cert,bogus"}, 254, "ERROR: 'bogus' is not a valid value for '--type='\n"},
        {{"--p11", "checkgrant", "--days=soon"}, 253, "ERROR: A numeric argument was expected: soon\n"},
        {{"--p11", "checkgrant", "--days"}, 251, "ERROR: The '--days' argument requires a value\n"},
        {{"--gpg", "getgrant", "--username"}, 251, "ERROR: The '--username' argument requires a value\n"},
        // The machine scope is refused under the GnuPG driver: 255.
        {{"--gpg", "--machine", "help"}, 255,
         "ERROR: The --machine option is not supported for use with the GnuPG driver\n"},
        {{"--gpg", "version", "-ma"}, 255,
         "ERROR: The --machine option is not supported for use with the GnuPG driver\n"},
        // Commands whose handlers are not in this build: 255.
        // health ends with 0 also when it cannot check.
        {{"--p11", "health"}, 0, "Checking for client updates\n..."},
        // sync without a configuration cannot read the grant status: 255.
        {{"--gpg", "sync"}, 255, "ERROR: Failed to obtain grant status.\n..."},
        // The grant commands without configured URLs: 255.
        {{"--p11", "getgrant"}, 255, kNoUrls},
        // checkgrant on a first run: no grant (1), and the first step.
        {{"--p11", "checkgrant", "--days=", "-v"}, 1,
         "ERROR: No configuration was found.\nINFO: To configure the client, run '..."},
        // Lists pass the parse; without configured URLs the listing fails.
        {{"--gpg", "list", "--env", "gpg,cert", "--type=priv, pub"}, 255, "ERROR: Failed to retrieve objects\n..."},
        // The utility's own commands: 0.
        {{"--p11", "--machine", "help"}, 0, kP11Usage},
        {{"--gpg", "envhelp"}, 0, "Orvalt Larkspire Clients Configuration Utility\n..."},
        {{"--p11", "option"}, 0, "INFO: User configuration holds 0 values\n"},
    };
    for (const Case &c : cases) {
        ProgramResult r = Config(c.args);
        EXPECT_EQ(r.status, c.status) << Describe(c.args, r);
        if (c.out.size() > 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0)
            EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << Describe(c.args, r);
        else
            EXPECT_EQ(r.out, c.out) << Describe(c.args, r);
    }
}

TEST(ClientConfigDispatch, GrantWordPairsNameTheGrantCommands)
{
    // Same help, so the same command; its own options count only with it.
    ProgramResult pair = Config({"--p11", "grant", "check", "--help"});
    ProgramResult word = Config({"--p11", "checkgrant", "--help"});
    EXPECT_EQ(pair.out, word.out);
    EXPECT_EQ(pair.out.rfind("checkgrant\n", 0), 0u) << pair.out;
    for (const char *first : {"grant", "gra"}) {
        ProgramResult r = Config({"--p11", first, "che", "--days"});
        EXPECT_EQ(r.status, 251) << r.out;  // checkgrant's own option: checkgrant is on the line
    }
    // Another command's option is dropped: getgrant runs.
    ProgramResult r = Config({"--gpg", "grant", "get", "--days"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kNoUrls);
    for (const char *cmd : {"set", "revoke", "get"}) {
        ProgramResult a = Config({"--gpg", "grant", cmd, "--help"});
        ProgramResult b = Config({"--gpg", std::string(cmd) + "grant", "--help"});
        EXPECT_EQ(a.out, b.out) << cmd;
        EXPECT_EQ(a.status, 0);
        // Either order of the pair: the help of the command, not the list.
        ProgramResult reversed = Config({"--gpg", cmd, "grant", "--help"});
        EXPECT_EQ(reversed.out, b.out) << cmd;
        EXPECT_EQ(b.out.rfind(std::string(cmd) + "grant\n", 0), 0u) << b.out;
    }
}

TEST(ClientConfigDriver, InstalledLinksAndInvokedNames)
{
    // The links the build makes next to the program.
    for (const char *link : {"pkcs11-clientconfig", "gpg-clientconfig"}) {
        struct stat st;
        std::string path = BuildDir() + "/" + link;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
        ProgramResult r = testutil::RunProgram({path, "help"}, Plain());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, std::string(link).rfind("gpg", 0) == 0 ? kGpgUsage : kP11Usage) << link;
    }

    struct Case {
        std::string invoked;
        std::vector<std::string> args;
        const std::string *usage;  // null: no driver
    };
    const Case cases[] = {
        {"/usr/bin/pkcs11config", {}, &kP11Usage},
        {"orvalt-pkcs11config", {"help"}, &kP11Usage},
        {"./gpgconfig", {}, &kGpgUsage},
        {"orvalt_gpgconfig", {"help"}, &kGpgUsage},
        {"GPG-tool", {}, &kGpgUsage},
        {"gpgconfig", {"--p11"}, &kP11Usage},  // a driver word beats the invoked name
        {"pkcs11-clientconfig", {"gnupg", "help"}, &kGpgUsage},
        {"p11config", {}, &kP11Usage},  // the flag's own form, extended
        {"/opt/orvalt/clientconfig", {}, nullptr},
        {"myconfig", {"-v"}, nullptr},
    };
    for (const Case &c : cases) {
        ProgramResult r = Config(c.args, Plain(), c.invoked);
        if (c.usage) {
            EXPECT_EQ(r.status, 0) << c.invoked;
            EXPECT_EQ(r.out, *c.usage) << c.invoked;
        } else {
            EXPECT_EQ(r.status, 1) << c.invoked;
            EXPECT_EQ(r.out, kFirstPassUsage) << c.invoked;
        }
    }
}

// Every value-taking option of a driver, by its full name and by its
// shortest abbreviation; those with allowed values apart.
const std::vector<std::string> kSharedValueOptions = {
    "username", "us",      "password",  "pas",     "jwtfile", "proxyurl", "url",      "ur",   "noproxy",
    "no",       "hostname", "ho",       "authurl", "au",      "hsmurl",   "hs",       "hsmhurl", "updateurl",
    "updateu",  "days",    "refresh",   "ref",     "token",   "tok",      "delete",   "del",  "filename",
    "fi",       "name",    "na",        "value",   "va",      "out",      "ou",       "output", "input",
    "in",       "label",   "lab",
};
const std::vector<std::string> kP11ValueOptions = {"header",    "hea", "payload", "pay",  "chainfile",
                                                   "cha",       "context", "cont", "private", "pri",
                                                   "public",    "pu"};
const std::vector<std::string> kGpgValueOptions = {"bindir", "bi", "scdpath", "sc", "uid"};
// Options that other words of a line can turn into another command's
// option (a word such as '--proxyurl' also extends the command name 'proxy'),
// each with a command that has it.
const std::vector<std::vector<std::string>> kSharedCommandOptions = {
    {"proxy", "proxymode", "proxymode"}, {"proxy", "mode", "proxymode"}, {"proxy", "mo", "proxymode"},
    {"update", "architecture", "architecture"}, {"update", "ar", "architecture"}, {"update", "type", "type"},
    {"list", "ty", "type"}, {"list", "env", "env"}, {"list", "sort", "sort"},
};
const std::vector<std::vector<std::string>> kP11CommandOptions = {
    {"trace", "module", "module"},     {"getcertificate", "format", "format"}, {"getpublickey", "form", "format"},
    {"jwtverify", "keysize", "keysize"}, {"jwtverify", "ke", "keysize"},
};

TEST(ClientConfigDriver, OptionValuesAreNeverDriverWords)
{
    struct Case {
        const char *driver;
        const char *otherWord;
        const std::vector<std::string> *own;
        const char *command;  // one that only this driver has (with the options above)
        const std::vector<std::vector<std::string>> *ownCommandOptions;
        std::string out;  // what the command makes of the values
    };
    const std::vector<std::vector<std::string>> none;
    // jwtsign takes the word as its header file.
    const Case cases[] = {
        {"--p11", "gpg", &kP11ValueOptions, "jwtsign", &kP11CommandOptions,
         "ERROR: Cannot find or open file 'gpg'.\n"},
        {"--p11", "gnupg", &kP11ValueOptions, "jwtsign", &kP11CommandOptions,
         "ERROR: Cannot find or open file 'gnupg'.\n"},
        // storekey takes the word as the environment's label (after the
        // object list cannot be had: no server is configured here).
        {"--gpg", "pkcs11-user", &kGpgValueOptions, "storekey", &none,
         "ERROR: Environment 'pkcs11-user' does not exist.\n"},
        {"--gpg", "--p11", &kGpgValueOptions, "storekey", &none, "ERROR: Environment '--p11' does not exist.\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.driver};
        std::vector<std::string> names = kSharedValueOptions;
        names.insert(names.end(), c.own->begin(), c.own->end());
        for (const std::string &name : names) {
            args.push_back("--" + name);
            args.push_back(c.otherWord);
        }
        args.push_back(c.command);
        ProgramResult r = Config(args);
        EXPECT_EQ(r.status, 255) << Describe(args, r);
        if (std::string(c.command) == "storekey") {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << Describe(args, r);
        } else {
            EXPECT_EQ(r.out, c.out) << Describe(args, r);
        }

        // The command's help when the driver word is a fine value, else the
        // value is refused: either way the second pass read it as the value.
        std::vector<std::vector<std::string>> options = kSharedCommandOptions;
        options.insert(options.end(), c.ownCommandOptions->begin(), c.ownCommandOptions->end());
        for (const std::vector<std::string> &option : options) {
            args = {c.driver, option[0], "--" + option[1], c.otherWord, "help"};
            r = Config(args);
            if (r.status == 0) {
                EXPECT_EQ(r.out.rfind(option[0] + "\n", 0), 0u) << Describe(args, r);
            } else {
                EXPECT_EQ(r.status, 254) << Describe(args, r);
                EXPECT_EQ(r.out, "ERROR: '" + std::string(c.otherWord) + "' is not a valid value for '--" +
                                     option[2] + "='\n")
                    << Describe(args, r);
            }
        }
    }
    // The list command's environment types include 'gpg' (the first pass
    // must not take it for the driver either).
    ProgramResult r = Config({"--p11", "list", "--env", "gpg", "help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("list\n", 0), 0u) << r.out;
    // The value is still a value when the option belongs to the other
    // driver: the option is then unknown, the driver stays.
    r = Config({"--gpg", "--context", "pkcs11"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Unrecognized option 'context'\n");
    r = Config({"--p11", "--uid", "gpg"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: Unrecognized option 'uid'\n");
    // Words that only resemble value options are not values: 'health'
    // (like 'hea(der)') stays the command, under the driver named after it.
    r = Config({"health", "--gpg"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Checking for client updates\n", 0), 0u) << r.out;
    // The PKCS#11 driver stays: it takes the machine scope (the GnuPG driver
    // would refuse it) and the listing runs.
    r = Config({"list", "--env", "gpg", "--p11", "--machine"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(r.out.rfind("ERROR: Failed to retrieve objects\n", 0), 0u) << r.out;
    // The machine scope made its file; the other tests expect none.
    if (const char *machineFile = getenv("PKCS11MACHINECONFIG"))
        unlink(machineFile);
}

TEST(ClientConfigOutput, NoEscapeBytesWithoutATerminal)
{
    for (const std::vector<std::string> &env :
         std::vector<std::vector<std::string>>{{}, {"LRX_CONFIG_FORCE_INTERACTIVE=1"}, {"COLUMNS"}}) {
        ProgramOptions options = Plain(env);
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {}, {"--p11"}, {"--gpg", "help", "getgrant"}, {"--p11", "envhelp"}, {"--p11", "--bogus"},
                 {"--p11", "sign"}, {"--gpg", "--machine", "list"}}) {
            ProgramResult r = Config(args, options);
            EXPECT_FALSE(r.out.empty()) << Describe(args, r);
            EXPECT_EQ(r.out.find('\033'), std::string::npos) << Describe(args, r);
            EXPECT_EQ(r.err, "") << Describe(args, r);
        }
    }
}

// Output that cannot be written fails the run, with the reason on standard
// error, also for the usage of the first pass.
TEST(ClientConfigOutput, OutputThatCannotBeWrittenFails)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--p11", "help"}, 255},
        {{"--gpg", "envhelp"}, 255},
        {{}, 1},  // no driver: the usage, status 1 as ever
    };
    for (const Case &c : cases) {
        ProgramOptions options = Plain();
        options.stdout_path = "/dev/full";
        ProgramResult r = Config(c.args, options);
        EXPECT_EQ(r.status, c.status) << Describe(c.args, r);
        EXPECT_EQ(r.err, "ERROR: Could not write to standard output: No space left on device\n") << Describe(c.args, r);
    }
}

// With standard output (or all three) closed, what the program writes never
// lands in a file it opened, such as the trace log.
TEST(ClientConfigOutput, ClosedStandardDescriptorsReceiveNothingOfOurs)
{
    for (const std::vector<int> &closed : std::vector<std::vector<int>>{{1}, {1, 2}, {0, 1, 2}}) {
        testutil::TempDir traces;
        ProgramOptions options = Plain({"DADARATRACEFILE=" + traces.file("trace-")});
        options.closed = closed;
        ProgramResult r = Config({"--p11", "help"}, options);
        std::string described = Describe({"--p11", "help"}, r) + " (" + std::to_string(closed.size()) + " closed)";
        EXPECT_EQ(r.status, 0) << described;
        std::string logs;
        for (const auto &entry : std::filesystem::directory_iterator(traces.path()))
            logs += testutil::ReadFile(entry.path());
        EXPECT_FALSE(logs.empty()) << "no trace written: " << described;
        EXPECT_EQ(logs.find("Configuration Commands"), std::string::npos) << logs;
    }
}

TEST(ClientConfigEnvHelp, ListsTheVariables)
{
    ProgramResult r = Config({"--p11", "envhelp"}, Plain({"COLUMNS=80"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Orvalt Larkspire Clients Configuration Utility\n"
              "\n  Environment Variables\n"
              "     DADARAINSTANCE      Sets an instance for the configuration to use\n"
              "     NO_COLOR            Disable color in printed messages\n"
              "     NO_ANSI             Disable interactivity\n"
              "     HTTPS_PROXY         Specifies the URL of a proxy server to use, if your\n"
              "                         proxy option is set to automatic (which is the default)\n"
              "     NO_PROXY            A list of hosts to not use the proxy with\n");
}

TEST(ClientConfigLibrary, StartsForTheDriversInstanceAndScope)
{
    struct Case {
        std::vector<std::string> args;
        const char *instance;
        bool machineFile;
    };
    const Case cases[] = {
        {{"--p11", "help"}, "pkcs11", false},
        {{"--gpg", "help"}, "scd", false},
        {{"--p11", "--machine", "help"}, "pkcs11", true},
    };
    for (const Case &c : cases) {
        testutil::IsolatedConfig config({"pkcs11", "scd"});
        ProgramResult r = Config(c.args);
        ASSERT_EQ(r.status, 0) << Describe(c.args, r);
        struct stat st;
        std::string file = c.machineFile ? config.MachineFile() : config.UserFile(c.instance);
        ASSERT_EQ(stat(file.c_str(), &st), 0) << "not created: " << file;
        if (!c.machineFile) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(access(config.MachineFile().c_str(), F_OK), 0);
        }
        // Only that one file.
        for (const char *other : {"pkcs11", "scd"}) {
            if (c.machineFile || std::string(other) != c.instance) {
                EXPECT_NE(access(config.UserFile(other).c_str(), F_OK), 0) << other;
            }
        }
    }
    // No library start without a driver.
    testutil::IsolatedConfig config({"pkcs11", "scd"});
    EXPECT_EQ(Config({}).status, 1);
    EXPECT_NE(access(config.UserFile("pkcs11").c_str(), F_OK), 0);
}

// On a terminal.

PtyOptions Terminal(std::vector<std::string> env = {})
{
    PtyOptions o{.cols = 100, .rows = 30};
    o.env = {"NO_ANSI", "NO_COLOR", "LRX_CONFIG_FORCE_INTERACTIVE"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

bool Raw(const struct termios &t)
{
    return !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON);
}

bool Cooked(const struct termios &t)
{
    return (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

// The key diagnostic waits for keys until the process is stopped.
void StartKeyDiagnostic(PtyHarness &pty)
{
    pty.StartProgram({kClientConfig, "inputtest"});
    ASSERT_TRUE(pty.WaitForScreen("Waiting for keyboard input:")) << pty.Output();
    ASSERT_TRUE(Raw(pty.Attributes()));
    ASSERT_FALSE(pty.Screen().CursorVisible());
}

TEST(ClientConfigTerminal, InterruptRestoresTheTerminalAndExits255)
{
    PtyHarness pty(Terminal());
    StartKeyDiagnostic(pty);
    pty.Send("\003");
    EXPECT_EQ(pty.Wait(), 255) << pty.Output();
    EXPECT_TRUE(Cooked(pty.Attributes()));
    EXPECT_TRUE(pty.Screen().CursorVisible());
}

TEST(ClientConfigTerminal, KeyDiagnosticBesideADriverWord)
{
    // The driver word names the store; the diagnostic is the one command.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--p11", "inputtest"}, std::vector<std::string>{"inputtest", "--gpg"}}) {
        PtyHarness pty(Terminal());
        std::vector<std::string> line = {testutil::kClientConfig};
        line.insert(line.end(), args.begin(), args.end());
        pty.StartProgram(line);
        ASSERT_TRUE(pty.WaitForScreen("Waiting for keyboard input:")) << pty.Output();
        pty.Send("\003");
        EXPECT_EQ(pty.Wait(), 255) << pty.Output();
    }
}

TEST(ClientConfigTerminal, InterruptAtAPromptEndsTheLine)
{
    // Whatever runs next (the shell's prompt) starts on a line of its own,
    // with the prompt's line left as it was.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string line;  // the prompt's line as typed
    };
    const Case cases[] = {
        {"text prompt, raw console", {"--p11", "proxy", "--proxymode", "url"}, {"NO_COLOR"},
         "Enter the proxy URL: ab"},
        {"question, raw console", {"--p11", "checkgrant"}, {"NO_COLOR"},
         "Would you like to configure the client now? (Y/n) ab"},
        {"question, line mode", {"--p11", "checkgrant"}, {"NO_ANSI", "NO_COLOR", "LRX_CONFIG_FORCE_INTERACTIVE"},
         "Would you like to configure the client now? (Y/n) ab^C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PtyHarness pty(PtyOptions{.cols = 100, .rows = 30, .env = c.env});
        std::vector<std::string> line = {testutil::kClientConfig};
        line.insert(line.end(), c.args.begin(), c.args.end());
        pty.StartProgram(line);
        const std::string prompt = c.line.substr(0, c.line.find(" ab"));
        ASSERT_TRUE(pty.WaitForScreen(prompt)) << pty.Output();
        pty.Send("ab");
        if (c.what == std::string("text prompt, raw console")) {
            ASSERT_TRUE(pty.WaitForScreen(c.line)) << pty.Output();  // questions do not echo in the raw mode
        }
        pty.Send("\003");
        EXPECT_EQ(pty.Wait(), 255) << pty.Output();
        const auto &screen = pty.Screen();
        EXPECT_EQ(screen.CursorColumn(), 0) << pty.Output();
        const std::string above = screen.CursorRow() > 0 ? screen.Row(screen.CursorRow() - 1) : "";
        EXPECT_EQ(above.rfind(prompt, 0), 0u) << pty.Output();
    }
}

TEST(ClientConfigTerminal, TerminationSignalsRestoreTheTerminal)
{
    // SIGQUIT's default action would write a core file.
    struct rlimit before;
    getrlimit(RLIMIT_CORE, &before);
    struct rlimit none = {0, before.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        PtyHarness pty(Terminal());
        StartKeyDiagnostic(pty);
        kill(pty.Pid(), sig);
        EXPECT_EQ(pty.Wait(), 128 + sig) << strsignal(sig) << pty.Output();
        EXPECT_TRUE(Cooked(pty.Attributes())) << strsignal(sig);
        EXPECT_TRUE(pty.Screen().CursorVisible()) << strsignal(sig);
        EXPECT_NE(pty.Output().rfind("\033[0m"), std::string::npos) << strsignal(sig);  // attributes reset
    }
    setrlimit(RLIMIT_CORE, &before);
}

TEST(ClientConfigTerminal, NoCoreDumpCanHoldWhatWasTyped)
{
    // Started with core dumps allowed as far as the hard limit lets them.
    struct rlimit before;
    getrlimit(RLIMIT_CORE, &before);
    struct rlimit allowed = {before.rlim_max, before.rlim_max};
    setrlimit(RLIMIT_CORE, &allowed);
    PtyHarness pty(Terminal());
    StartKeyDiagnostic(pty);
    setrlimit(RLIMIT_CORE, &before);
    std::string limits = testutil::ReadFile("/proc/" + std::to_string(pty.Pid()) + "/limits");
    size_t line = limits.find("Max core file size");
    ASSERT_NE(line, std::string::npos) << limits;
    std::istringstream values(limits.substr(line + 18, limits.find('\n', line) - line - 18));
    std::string soft, hard;
    values >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
    pty.Send("\034");  // Ctrl+\: quits, and dumps nothing
    EXPECT_EQ(pty.Wait(), 128 + SIGQUIT) << pty.Output();
    EXPECT_TRUE(Cooked(pty.Attributes()));
}

TEST(ClientConfigTerminal, KeyDiagnosticPrintsKeyEvents)
{
    PtyHarness pty(Terminal());
    StartKeyDiagnostic(pty);
    // The harness answers the cursor query like a terminal.
    EXPECT_NE(pty.Output().find("Starting cursor position: 1,1\r\n"), std::string::npos) << pty.Output();
    struct Key {
        std::string bytes;
        std::string line;
    };
    const Key keys[] = {
        {"x", "Keyboard event: x"},
        {"\033[A", "Keyboard event: \\033[A; up"},
        {"\033[1;5C", "Keyboard event: \\033[1;5C; C-right"},
        {"\033OP", "Keyboard event: \\033OP; F1"},
        {"\033[6~", "Keyboard event: \\033[6~; pgdown"},
        {"\177", "Keyboard event: \\177; delete"},
        {"\xc3\xa9", "Keyboard event: \\303\\251"},
    };
    for (const Key &k : keys) {
        pty.Send(k.bytes);
        ASSERT_TRUE(pty.WaitForOutput(k.line + "\r\n")) << pty.Output();
    }
    // A window-size change reads as the redraw key.
    pty.Resize(90, 30);
    ASSERT_TRUE(pty.WaitForOutput("Keyboard event: \\014\r\n")) << pty.Output();
    pty.Send("\003");
    EXPECT_EQ(pty.Wait(), 255);
}

TEST(ClientConfigTerminal, InteractiveUsageAndNoAnsi)
{
    {
        PtyHarness pty(Terminal());
        pty.StartProgram({kClientConfig, "--p11", "help"});
        EXPECT_EQ(pty.Wait(), 0) << pty.Output();
        EXPECT_NE(pty.Output().find("\033[1m     getgrant"), std::string::npos) << pty.Output();
        EXPECT_TRUE(pty.Screen().CursorVisible());
        EXPECT_TRUE(Cooked(pty.Attributes()));
    }
    {
        PtyHarness pty(Terminal({"NO_ANSI=1"}));
        pty.StartProgram({kClientConfig, "--p11", "help", "list"});
        EXPECT_EQ(pty.Wait(), 0) << pty.Output();
        EXPECT_NE(pty.Output().find("Command options:"), std::string::npos) << pty.Output();
        EXPECT_EQ(pty.Output().find('\033'), std::string::npos) << pty.Output();
    }
    {
        // Without interactive input the key diagnostic ends at once.
        PtyHarness pty(Terminal({"NO_ANSI="}));
        pty.StartProgram({kClientConfig, "inputtest"});
        EXPECT_EQ(pty.Wait(), 1) << pty.Output();  // it ran in place of a driver choice
        EXPECT_NE(pty.Output().find("Waiting for keyboard input:"), std::string::npos);
        EXPECT_EQ(pty.Output().find('\033'), std::string::npos) << pty.Output();
    }
}

}  // namespace clientconfig_test
