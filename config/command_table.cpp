// The command table of both drivers: global options, commands, their options
// and allowed values, in the order the usage shows them.
//
// The same table also feeds the first pass: there every option and command
// name of both drivers is registered hidden, so that the first pass decides
// exactly as the second which words are option values (and never takes a
// value such as '--label gpg' for a driver word).
#include "clientconfig.h"
#include "list.h"
#include "signing.h"
#include "update.h"
#include "sync.h"

#include <cstring>
#include <vector>

namespace {

// What the table calls do: register for the second pass, or collect the
// names for the first.
enum class Mode { Register, Collect };

// Keeps the pointer, not a copy of the text. The rules are string literals of the table, so they
// outlive the lists.
struct Name {
    int32_t type;
    const char *rule;
};

// The names of the first pass, kept in three lists because ConfigRegisterValueOptions registers
// them one list after the other.
struct Collected {
    std::vector<Name> globals;
    std::vector<Name> commands;
    std::vector<Name> arguments;
    // Set by the first command of a table run: options before it are global, options after it
    // belong to a command.
    bool inCommand = false;
};

// Secrets on the command line show in the process list until the command
// has read them; the help says how to keep them out of it.
constexpr const char *kPasswordHelp =
    "Authentication password\n(Leave it out to type it at a masked prompt or to give it as a line on standard "
    "input: that keeps it out of the process list)";
constexpr const char *kTokenHelp =
    "Authentication Token\n(Leave it out to type it at a masked prompt or to give it as a line on standard input: "
    "that keeps it out of the process list)";
constexpr const char *kRefreshHelp =
    "Refresh Token\n(Leave it and --token out to type both at masked prompts or to give them as lines on standard "
    "input: that keeps them out of the process list)";
constexpr const char *kKeyPasswordHelp =
    "The password needed to decrypt the private key file\n(Leave it out to type it at a masked prompt or to give "
    "it as a line on standard input: that keeps it out of the process list)";
constexpr const char *kValueHelp =
    "Value to set\n(An API key given here shows in the process list until it is read; 'setgrant' without "
    "--token asks for it at a masked prompt or reads it as a line on standard input, which keeps it out)";

// The table helpers take no context argument and read these variables instead.
// ConfigRegisterValueOptions switches to Collect and back; collected may be used only in between.
Mode mode = Mode::Register;
Collected *collected = nullptr;
// Sticky: one failed registration keeps it false until ConfigRegisterCommands sets it again, so
// the table itself needs no checks.
bool registered = true;  // every registration succeeded

// Keeps the first of equal entries, so the order is that of first appearance. Many commands share
// a rule, such as "lab(el) :label", and both drivers' tables are run. The same words under another
// type or placeholder stay a separate entry.
void Add(std::vector<Name> &names, int32_t type, const char *rule)
{
    for (const Name &n : names)
        if (n.type == type && strcmp(n.rule, rule) == 0)
            return;
    names.push_back({type, rule});
}

void CmdCategory(const char *category)
{
    // The call stands on the left of && here and in the other helpers, so it is made even after an
    // earlier failure. Collecting needs no headings.
    if (mode == Mode::Register)
        registered = CLICmdCategory(category) && registered;
}

void ArgCategory(const char *category)
{
    if (mode == Mode::Register)
        registered = CLIArgCategory(category) && registered;
}

// The options that follow in the table belong to this command until the next call. When
// collecting, only the rule matters; handler and texts are dropped.
void Cmd(CliHandler handler, const char *rule, const char *summary, const char *description)
{
    if (mode == Mode::Register) {
        registered = CLICmd(handler, rule, summary, description) && registered;
        return;
    }
    collected->inCommand = true;
    Add(collected->commands, 'B', rule);  // a command name takes no value
}

// An option whose name is also a driver word ('pk' up to 'pkcs11') stays out
// of the first pass: there the word chooses the driver.
enum class DriverWord { No, Yes };

// Registers an option of the latest command, or a global one before the first command. When
// collecting, the type is kept with the rule, because it decides whether the next word is a value.
void Arg(int32_t type, const char *rule, const char *help, DriverWord driverWord = DriverWord::No)
{
    if (mode == Mode::Register) {
        registered = CLIArg(type, rule, help) && registered;
        return;
    }
    if (driverWord == DriverWord::Yes)
        return;
    Add(collected->inCommand ? collected->arguments : collected->globals, type, rule);
}

// Belongs to the Arg call just before it. Ignored when collecting: the first pass needs to know
// that a word is a value, not whether the value is permitted.
void Allow(const char *rule, const char *canonical, const char *help)
{
    if (mode == Mode::Register)
        registered = CLIAllowValue(rule, canonical, help) && registered;
}

// Must directly follow the format option, since allowed values attach to the option registered
// last.
void FormatValues()
{
    Allow("PEM pem p", "PEM", "Encode output using the PEM format");
    Allow("DER der d", "DER", "Encode output using the DER format");
}

// Where sync and unsync find the GnuPG tools and the smart-card daemon.
void GpgDirectoryArgs()
{
    Arg('S', "bi(ndir) :dir",
        "Specifies the directory that contains the GnuPG executables. Autodetected if not specified.");
    Arg('S', "sc(dpath) :dir",
        "Specifies the directory that contains the 'OrvaltSCD' executable. Autodetected if not specified.");
}

// The global options, the option groups and the commands of one driver.
void RegisterTable(bool gpgDriver)
{
    // The driver words of the first pass stand on the line without an error.
    Arg('B', "p11", nullptr);
    Arg('B', "gpg gnupg", nullptr);
    Arg('B', "tk tkdriver apple", nullptr);
    Arg('B', "csp ksp", nullptr);
    // These global options have to come before the first Cmd, or they would become options of that
    // command.
    Arg('B', "verb(ose) v!", "Increase verbosity");
    Arg('B', "ma(chine)", "Use machine configuration");

    CmdCategory("Configuration Commands:");
    // 'grant' only serves as the first word of 'grant get', 'grant check' ...
    Cmd(nullptr, "gra(nt)", nullptr, nullptr);

    // Parentheses hold the part of a word that may be left off, so "getg(rant)" takes 'getg' up to
    // 'getgrant'. The form with '>' names the same command by two words, 'grant get'.
    Cmd(DoGetGrant, "getg(rant) grant>get", "Obtains or refreshes new grant",
        "Obtains a code signing grant from the authentication server.\n\n"
        "If a refresh token is stored, it will be used to renew the grant, ignoring any other provided "
        "credentials, unless `--force` is used.\n\n"
        "Credentials may be specified with `--username` and `--password` arguments, or the `--jwtfile` "
        "argument.\n\n"
        "If URL arguments are specified then the given URL(s) will be configured and used to obtain the grant.");
    ArgCategory("Authentication options:");
    Arg('S', "us(ername) :user", "Authentication username");
    Arg('S', "pas(sword) :pass", kPasswordHelp);
    Arg('S', "jwtfile :file", "Path to a file that contains a signed JWT");
    // Both groups set their own headings and end with none, so a heading is needed again for the
    // options after them.
    addProxyArgs(0);
    addUrlArgs("URL options:", "URL options:");
    ArgCategory("Advanced options:");
    Arg('B', "forc(e) f!", "Forces getting a new get grant; never refreshes");

    // Registered while "Advanced options:" is still the argument category.
    Cmd(DoCheckGrant, "che(ckgrant) grant>che(ck)", "Checks the current grant status",
        "Checks if the system has a valid grant and displays grant information.\n\n"
        "Return code 0 indicates a grant has been configured.\n"
        "Return code 1 indicates a missing or expired grant.");
    // With 7 given, a grant that has five days left counts as not valid.
    Arg('I', "days :count", "Grant is not considered valid if it expires within <count> days");

    Cmd(DoSetGrant, "setg(rant) grant>set", "Sets a grant by providing an authentication token",
        "Sets the grant using an auth token that has already been obtained from the authentication server.\n\n"
        "If a refresh token is provided, it will be used to renew the grant, ignoring any other provided "
        "credentials, unless --force is used.\n\n"
        "If URL arguments are specified then the given URL(s) will be configured and used to verify and "
        "refresh the grant.\n");
    // Still under "Advanced options:", the heading set in getgrant, because no other heading has
    // been set since.
    Arg('B', "forc(e) f!", "Forces getting a new get grant; never refreshes");
    ArgCategory("Authentication token options:");
    // Refresh and access token are read as a pair when both are left out, which is why this help
    // names the other option.
    Arg('S', "ref(resh) :file", kRefreshHelp);
    Arg('S', "tok(en) :file", kTokenHelp);
    addProxyArgs(0);
    addUrlArgs("URL options:", "URL options:");

    // The URL group left no argument category in force.
    Cmd(DoRevokeGrant, "rev(okegrant) grant>rev(oke)", "Revokes a grant", "Revokes the configured grant.");
    Arg('B', "cl(ear)", "Completely removes any stored configuration after revoking the grant");
    Arg('B', "forc(e) f!", "Forces grant revocation without confirmation");

    Cmd(DoTrust, "tru(st)", "Manages trust for the Orvalt Sigmount Protect server",
        "Manages certificate trust store. Trust is required to communicate with the authentication server "
        "and Orvalt Sigmount Protect server.");
    Arg('B', "che(ck)", "Checks if configured Orvalt Sigmount Protect server is trusted");
    Arg('S', "del(ete) :name", "Untrust any certificate with a subject containing <name>");
    Arg('S', "fi(lename) :file", "PEM certificate file to import certificates from");
    Arg('B', "forc(e) f!", "Forces import without confirmation");
    // Three names for one option, so a host name and either form of URL option reach the handler
    // as the same value.
    Arg('S', "ho(stname) url hs(mhurl) :url", "Hostname or URL to retrieve certificates from");
    Arg('B', "sh(ow)", "Shows existing certificates in trust store");

    Cmd(DoSetUrl, "se(turls)", "Detect or set URLs",
        "Detect or set the URLs that should be used for authentication, HSM signing operations and other "
        "features");
    // Here the single URLs go under a heading of their own, apart from the host name from which
    // they are normally detected; the grant commands show all of them under one.
    addUrlArgs("URL options:", "Advanced options:");

    Cmd(DoOption, "op(tion)", "General configuration management", "Manages configuration options.");
    Arg('B', "cl(ear)", "Clears the value for <name>");
    Arg('B', "sh(ow)", "Displays the value for <name> or all if no --name specified");
    Arg('S', "na(me) :name", "Name to set, show or clear");
    Arg('S', "va(lue) :value", kValueHelp);

    Cmd(DoProxy, "pro(xy)", "Sets HTTP proxy options",
        "Configures proxy settings to use when communicating with backend APIs.");
    // The one command that also gets the show option. Its group ends with no heading, and none is
    // set after it, so the options of all later commands are listed without one.
    addProxyArgs(1);

    Cmd(DoReset, "res(et)", "Resets client configuration", "Resets client configuration");
    Arg('B', "all", "Reset all configurations");
    // Names the default explicitly; leaving out both this and --all means the same.
    Arg('B', "cu(rrent)", "Reset only the current configuration (default)");
    Arg('B', "pre(serve)", "Preserve configured urls");

    Cmd(DoUpdate, "up(date)", "Check for and install software updates",
        "Check for and display available client software updates.");
    Arg('B', "lat(est)", "Download and install the latest available version, unless it is already installed");
    Arg('S', "ar(chitecture) :arch", "Override the detected architecture");
    // The first text lists the accepted spellings, the second is the canonical form: 'x86-64' and
    // 'x86_64' both stand for "x86_64". The handler can then compare with one spelling.
    Allow("x86_64 x86-64", "x86_64", "x86-64");
    Allow("x86_32 x86-32", "x86_32", "x86-32");
    Allow("arm64 aarch64", "arm64", "arm64");
    Arg('S', "ty(pe) :type", "Override the detected package type. Available types: msi, rpm, deb, dmg");
    Allow("msi", "msi", "Windows MSI");
    Allow("rpm", "rpm", "RPM package");
    Allow("deb", "deb", "Debian Package");
    Allow("dmg", "dmg", "macOS installer image");
    Arg('S', "ou(t) :file", "Store the package in the specified output directory and do not install it");
    Arg('B', "forc(e) f!", "Replace a file of the package's name in the output directory");
    // The same rule as in addUrlArgs, so that code reading the update URL of the named command
    // finds it here too.
    Arg('S', "updateu(rl) :url", "Client update server URL");

    CmdCategory("Signing and Verification Commands:");
    Cmd(DoListObjects, "li(st) ls list*", "List available certificates and keys",
        "Displays a list of all available objects. Defaults to listing certificates and public keys from all "
        "available environments.");
    Arg('S', "env :type-list", "Only show environments of types specified");
    // Environment types and, further down, object types have separate lists although some words
    // occur in both. 'certificate' is "cert" in each, while 'private' is an object type alone.
    Allow("all a", "all", "Show environments of all types");
    Allow("ap(ple)", "apple", "Show Apple Environments");
    Allow("cert(ificate)", "cert", "Show Certificate Environments");
    Allow("gpg", "gpg", "Show GPG Environments");
    Allow("csp", "csp", "Show CSP/KSP Environments");
    Allow("net", "net", "Show .NET Environments");
    Allow("key(pair)", "keypair", "Show Key Pair Environments");
    Allow("sec(ret)", "secret", "Show Secret Key Environments");
    Arg('S', "ty(pe) :type-list", "Only show objects of types specified");
    Allow("all a", "all", "Show all object types");
    Allow("pri(vate)", "priv", "Show Private Key objects");
    Allow("pub(lic)", "pub", "Show Public Key objects");
    Allow("cert(ificate)", "cert", "Show Certificate objects");
    Allow("sec(ret)", "secret", "Show Secret Key objects");
    Allow("dat(a)", "data", "Show Data objects");
    Allow("hard(ware)", "hardware", "Show Hardware Feature objects");
    Allow("mech(anism)", "mechanism", "Show Mechanism objects");
    Allow("one(time)", "onetime", "Show One-Time Key objects");
    Arg('S', "sort :column", "Sort on the specified column");
    // The canonical forms are column titles, spaces included: 'id', 'keyid' and 'key-id' all
    // become "Key ID". A renamed column has to be changed here as well.
    Allow("lab(el)", "Label", "Sort by 'Label'");
    Allow("env(ironment)", "Environment Type", "Sort by 'Environment Type'");
    Allow("obj(ect)", "Object Type", "Sort by 'Object Type'");
    Allow("key(type)", "Key Type", "Sort by 'Key Type'");
    Allow("detail", "Detail", "Sort by 'Detail'");
    Allow("context ctx", "Context", "Sort by 'Context'");
    Allow("keyid key-id id", "Key ID", "Sort by 'Key ID'");
    Allow("handle", "Handle", "Sort by 'Handle'");
    Arg('B', "gro(uped)", "Group related objects");
    Arg('B', "ta(ble)", "Output in table format");
    Arg('B', "num(ber)", "Display a number for each item, when used with --table");
    Arg('B', "reve(rse)", "Reverse the sort order");
    Arg('B', "forc(e) f!", "Do not wait and reload if objects are pending creation");

    Cmd(DoSign, "si(gn)", "Creates a signature for a file using the HSM backend directly",
        "Creates a signature for a file using the Orvalt Sigmount Protect server directly.\n\n"
        "Note: This command will hash the specified file, sign the hash and store the raw resulting signature. "
        "The format of the signature is intended to test key access only and is not compatible with most other "
        "tools.");
    Arg('S', "fi(lename) :file", "File to sign");
    // Sign and verify accept both words for the signature file, in opposite order, so a command
    // line can move from one to the other without changing this option.
    Arg('S', "ou(tput) in(put) :file", "Filename to store the signature in");
    Arg('S', "lab(el) :label", "Label of the key to use for signing");
    Arg('B', "forc(e) f!", "Overwrite the output file if it already exists");

    Cmd(DoVerify, "veri(fy)", "Verify a file signature",
        "Verifies a signature created by the sign command.\n\n"
        "Note: This command can NOT verify a signature created with external tools");
    Arg('S', "fi(lename) :file", "File to verify");
    Arg('S', "in(put) ou(tput) :file", "File that holds the signature");
    Arg('S', "lab(el) :label", "Label of the key to use for verification");

    // Present only in the PKCS#11 table. The first pass runs the table for both drivers and so
    // learns these options whichever driver is chosen.
    if (!gpgDriver) {
        Cmd(DoSignJwt, "jwts(ign) signjwt", "Sign a token for use with JWT",
            "Creates a signature for a JSON Web Token (JWT) using the Orvalt Sigmount Protect server directly.");
        Arg('S', "hea(der) :file", "File containing Header for JSON Web Token");
        Arg('S', "pay(load) :file", "File containing Payload for JSON Web Token");
        Arg('S', "ou(tput) :file", "Filename to store the signature in");
        Arg('S', "lab(el) :label", "Label of the key to use for signing");

        Cmd(DoVerifyJwt, "jwtv(erify) verifyjwt", "Verify a JWT",
            "Verifies a signed JWT Token signed by the jwtsign command.\n\n"
            "Note: This command can NOT verify a signature created with external tools");
        Arg('S', "fi(lename) :file", "File to verify");
        Arg('S', "lab(el) :label", "Label of the key to use for verification");
        Arg('I', "ke(ysize) :size", "The size of the key that was used to sign the JWT");
        // Each size has a single spelling, so no canonical text is given.
        Allow("256", nullptr, "256");
        Allow("384", nullptr, "384");
        Allow("512", nullptr, "512");
    }

    // Ends the signing category. The command list prints an empty heading at this change, which
    // sets the remaining commands apart.
    CmdCategory(nullptr);
    if (gpgDriver) {
        Cmd(DoSync, "sy(nc)", "Synchronize local data with the server backend",
            "Synchronizes the GPG keychain with the Orvalt Sigmount Protect server.");
        GpgDirectoryArgs();
        Cmd(DoUnsync, "unsy(nc)", "Removes previously synchronized local data",
            "Removes previously synchronized local GPG keychain data.");
        // Called again because options belong to one command; the set registered for sync does not
        // carry over to unsync.
        GpgDirectoryArgs();

        // Both drivers use the same handler for storekey but register different options: here the
        // source is a user ID in the keychain, in the PKCS#11 table it is a set of files.
        Cmd(DoStoreKey, "sto(rekey)", "Uploads a private key to an environment",
            "Moves a gpg secret key from the local gpg keychain to the server and associates it with the "
            "environment specified with --label");
        Arg('S', "uid :uid", "The user ID (uid) of the source secret key in the local gpg keychain");
        Arg('S', "lab(el) :label", "The label of the target environment");
        Arg('B', "forc(e) f!", "Accept all warning prompts");
    } else {
        // Accepted for scripts written for either driver, but not listed.
        Cmd(DoSync, "sy(nc)", nullptr, "Synchronization is not required for use with PKCS#11");
        // A null summary keeps the command out of the command list, while the description still
        // lets its own help be shown.
        Cmd(DoUnsync, "unsy(nc)", nullptr, "Synchronization is not required for use with PKCS#11");

        Cmd(DoGetCertificate, "getc(ertificate)", "Retrieves a certificate",
            "Retrieves a certificate and/or certificate chain.");
        Arg('S', "fi(lename) :file", "Output file for the certificate");
        Arg('S', "cha(infile) :file", "Output file for the certificate chain (Not available with --format:DER)");
        Arg('S', "form(at) :format", "Output file format (Default: PEM)");
        // The chain file option cannot be combined with DER, as its help says, but the table does
        // not enforce it; both values are accepted at this level.
        FormatValues();
        Arg('S', "lab(el) :label", "Label of the certificate to retrieve");
        Arg('B', "ro(otfirst)", "Write chain root->intermediates (default: intermediates->root)");
        Arg('B', "sp(lit)", "Split chain file; each cert goes into separate file");
        Arg('B', "forc(e) f!", "Overwrite the output files if they already exist");

        Cmd(DoGetPublicKey, "getp(ublickey)", "Retrieves a public key", "Retrieves a public key.");
        Arg('S', "fi(lename) :file", "Output file for the public key");
        Arg('S', "form(at) :format", "Output file format (Default: PEM)");
        FormatValues();
        Arg('S', "lab(el) :label", "Label of the public key to retrieve\n");
        Arg('B', "forc(e) f!", "Overwrite the output files if they already exist");

        Cmd(DoStoreKey, "sto(rekey)", "Uploads a private key to an environment",
            "Stores the private key along with the matching public key or certificate on the server and "
            "associates it with the environment specified with --label.\n\n"
            "--password shows the password to every user of the machine in the process list; without it "
            "the password is asked for with a masked prompt, or read as a line from standard input when "
            "that is not a terminal, which keeps it out of the process list.");
        Arg('S', "lab(el) :label", "The label of the target environment");
        Arg('S', "cont(ext) :ctx", "If the environment holds multiple keys the context of the key to store/replace");
        // Shares its rule with the password of getgrant but has another meaning and help text.
        // When collecting, the two become one entry, because help is not compared.
        Arg('S', "pas(sword) :pass", kKeyPasswordHelp);
        Arg('S', "pri(vate) :file", "The file containing the private key (PFX/P12 or PEM format)");
        Arg('S', "pu(blic) :file", "The file containing the public key or certificate (PEM format)");
        Arg('B', "forc(e) f!", "Accept all warning prompts");
    }

    Cmd(DoTrace, "tra(ce)", "Trace settings for troubleshooting",
        "Manages settings for diagnostics and troubleshooting.");
    // Console and log only choose the target; enable and disable say what happens to it.
    Arg('B', "cons(ole)", "Enable/disable applies to console");
    Arg('B', "lo(g)", "Enable/disable applies to trace log");
    Arg('B', "di(sable)", "Disables console or file tracing");
    Arg('B', "ena(ble)", "Enables console or file tracing");
    Arg('S', "fi(lename) :file", "Sets the trace log file path and filename prefix");
    // The two words are just the placeholder shown in the help. No allowed values are registered,
    // so the table does not restrict the text.
    Arg('S', "ou(tput) :stderr|stdout", "Sets the console output target");
    Arg('B', "sh(ow)", "Shows existing trace settings");
    if (!gpgDriver) {
        Arg('S', "mo(dule) :file", "Sets the location of the PKCS#11 library");
        // The first pass leaves this option out, because 'pkcs11' there chooses the driver. It is
        // the only option marked so.
        Arg('S', "pk(cs11)! :file", "Sets the PKCS#11 API trace file path and filename prefix", DriverWord::Yes);
    }

    Cmd(DoHealth, "heal(th)", "Checks client configuration health", "Checks client configuration health");
    Cmd(DoVersion, "vers(ion)", "Prints version information", "Prints version information");
    Cmd(CLIUsage, "help h! ?!", "Display usage information", nullptr);
    // With neither a description nor options it has no help of its own, so asking for help on it
    // shows the command list.
    Cmd(DoEnvHelp, "envhelp", "Display details about supported environment variables", nullptr);
}

}  // namespace

// Adds to the command registered last, so it must be called after its Cmd. A nonzero show adds the
// option that prints the settings, which makes sense only for the proxy command.
void addProxyArgs(int show)
{
    ArgCategory("Proxy options:");
    // The longer name says what the mode is for among the many options of getgrant; the short one
    // suits the proxy command. The same holds for the URL below.
    Arg('S', "proxym(ode) mo(de) :mode", "Enables or disables using a proxy server for communication");
    Allow("a(uto)", "auto", "Attempt to automatically detect the appropriate proxy settings");
    Allow("d(isable)", "disable", "Disable the use of a proxy");
    Allow("u(rl)", "url", "Use the configured URL as the proxy server");
    Arg('S', "proxyu(rl) ur(l) :url", "URL of the proxy server to use (Implies `--proxymode:url`)");
    Arg('S', "no(proxy) :list", "A list of hostnames that should NOT use the proxy");
    if (show)
        Arg('B', "sh(ow)", "Shows current proxy settings");
    // Without this the next command's options would be listed under the proxy heading.
    ArgCategory(nullptr);
}

// Like addProxyArgs it extends the latest command. A null category leaves the heading in force as
// it is; afterwards no heading is in force in either case.
void addUrlArgs(const char *hostnameCategory, const char *urlCategory)
{
    if (hostnameCategory)
        ArgCategory(hostnameCategory);
    Arg('S', "ho(stname) :name",
        "Automatically detect URLs using the specified hostname\n"
        "(Hostname must match the Quillet server certificate; Don't use IP address or \"localhost\")");
    if (urlCategory)
        ArgCategory(urlCategory);
    Arg('S', "au(thurl) :url", "Authentication server URL");
    Arg('S', "hs(murl) :url", "DezEve backend URL");
    Arg('S', "updateu(rl) :url", "Client update server URL");
    ArgCategory(nullptr);
}

int ConfigRegisterCommands(const char *driver)
{
    // A driver chosen earlier stays; the argument is used only when there is none. This comes
    // before the table is registered, because gpg, read below, depends on the choice.
    if (!configDriver && driver)
        setDriver(driver);
    // The registry must exist before the table adds to it. When this fails there is nothing to
    // shut down.
    if (!CLIInit(kConfigTitle))
        return -1;
    mode = Mode::Register;
    registered = true;
    RegisterTable(gpg != 0);
    // A table with gaps would misread the command line, so one failed registration gives up the
    // whole run. The error is reported before the shutdown.
    if (!registered) {
        CLIError(0, "Out of memory");
        CLIShutdown();
        return -1;
    }
    return 0;
}

// Runs the table once for each driver without registering anything, then registers the merged
// names under one hidden command. Returns 1, or 0 at the first registration that fails, with the
// earlier ones left in place. It does not call CLIInit itself.
int ConfigRegisterValueOptions()
{
    Collected names;
    mode = Mode::Collect;
    collected = &names;
    RegisterTable(false);
    // The second run starts with the global options again. Left set, the flag would file them as
    // command options, and they would be searched in the wrong place.
    names.inCommand = false;
    RegisterTable(true);
    // names is a local variable, so the pointer must not outlive this call. The mode goes back as
    // well, so that later table calls register again.
    collected = nullptr;
    mode = Mode::Register;

    // A command that no word can name: its options never survive the
    // parse, they only decide which words are values. Searched in the order
    // the second pass searches its own registry.
    if (!CLICmd(nullptr, ":", nullptr, nullptr))
        return 0;
    // Command names go in as 'B' options, which take no value, so a command word never swallows
    // the word after it. The null help keeps all of these out of the usage.
    for (const std::vector<Name> *list : {&names.globals, &names.commands, &names.arguments})
        for (const Name &n : *list)
            if (!CLIArg(n.type, n.rule, nullptr))
                return 0;
    return 1;
}
