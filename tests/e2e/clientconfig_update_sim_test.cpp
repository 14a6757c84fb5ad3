// update and health end to end against the simulator's distribution
// service: the report, the download (compared with what curl fetches), its
// faults, and the checks before the hand-over. Packages are made here:
// rpm with rpmbuild and rpmsign, trusted through a test rpm database in a
// test home directory; deb with dpkg-deb and a detached origin signature,
// checked by debsig-verify under a test policy bound over /etc/debsig in a
// private mount namespace. The installer is a "sudo" in PATH that logs its
// arguments: the real package tools never install anything.
#include "child.h"
#include "clientconfig_run.h"
#include "configenv.h"
#include "gnupghome.h"
#include "program.h"
#include "pty_harness.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "testutil.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_update_sim_test {

ORVALT_ISOLATE_CONFIG("pkcs11");

using ::testing::HasSubstr;
using ::testing::Not;

using testutil::PlainOptions;
using testutil::ProgramOptions;
using testutil::ProgramResult;
using testutil::ReadFile;
using testutil::RunProgram;
using testutil::SimOptions;
using testutil::SimServer;
using testutil::TempDir;
using testutil::WriteFile;

using testutil::kClientConfig;
// The system tool directories. Tests put the shims in front of them, so that "sudo" resolves to
// the logging script while rpm, dpkg and the checking tools stay the system's own.
const std::string kPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Makes a JSON string literal. Just the quote and the backslash are escaped, so a"b becomes
// "a\"b"; a control character would pass through as it is and make the JSON invalid, so the texts
// given here must not hold line breaks.
std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// One entry of the metadata.
struct Pkg {
    // The inside of a JSON array, not a string: Metadata pastes it unquoted between brackets, so
    // this value becomes [24, 5, 1], three numbers.
    std::string version;  // "24, 5, 1"
    // Either a path below the service's "clients/" or, in some tests, a complete URL.
    std::string path;
    // The name the server proposes for the saved file. It need not match the path, and tests put
    // directories, dots and empty text here on purpose.
    std::string filename;
    // The last two fields have defaults so that an x86_64 rpm can be written with three values;
    // entries of another kind must name their format.
    std::string format = "rpm";
    std::string arch = "x86_64";
};

// Builds the whole metadata document as text. An empty vector gives an empty "packages" array, and
// the order of the vector is kept, so a test decides whether the client has to sort.
std::string Metadata(const std::vector<Pkg> &packages)
{
    std::string out = R"({"generated": "test", "packages": [)";
    for (size_t i = 0; i < packages.size(); ++i) {
        const Pkg &p = packages[i];
        // The std::string around the literal is needed: the separator is a plain char pointer, and
        // two of those cannot be added.
        out += (i ? ", " : "") + std::string(R"({"version": [)") + p.version + "], \"path\": " + Quote(p.path) +
               ", \"filename\": " + Quote(p.filename) + ", \"format\": " + Quote(p.format) +
               ", \"arch\": " + Quote(p.arch) + "}";
    }
    return out + "]}";
}

// Signed and unsigned packages, the keys that trust them, the shims.
struct Fixture {
    // Holds the packages, the spec, the trust directories and the shims; they are gone when the
    // fixture is deleted.
    TempDir dir;
    testutil::GnupgHome gnupg;
    // Initialised from gnupg, so it has to stay declared after it.
    const std::string gpgHome = gnupg.path();
    // The 16 hex digits of the long key id. It selects the signing key and also names the debsig
    // policy and keyring directories.
    std::string key;
    std::string rpmHome;      // HOME whose rpm database trusts the key
    std::string policies;     // debsig policies and keyrings trusting the key
    std::string keyrings;
    std::string shims;        // "sudo" that logs, in PATH first
    // Collects what failed in the constructor, Rpm and Deb. Nothing here asserts; SetUp requires
    // this text to be empty, so a broken tool shows up as a failure of each test with the tool's
    // own output.
    std::string error;

    // Builds an empty noarch package and returns its path, or "" after noting an error. Each name
    // and version has its own _topdir, so builds do not mix. The constructor must have written
    // t.spec before.
    std::string Rpm(const std::string &name, const std::string &version, bool sign)
    {
        std::string top = dir.file("rpm-" + name + "-" + version);
        std::string spec = dir.file("t.spec");
        ProgramResult r = RunProgram({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top, "--define",
                                      "pkgname " + name, "--define", "pkgversion " + version, spec});
        // The path is worked out from the spec and not read from rpmbuild: "-1" is its Release and
        // "noarch" its BuildArch. For other-tool 24.5.1 it ends in
        // RPMS/noarch/other-tool-24.5.1-1.noarch.rpm, which is why the file's existence is tested
        // as well as the status.
        std::string built = top + "/RPMS/noarch/" + name + "-" + version + "-1.noarch.rpm";
        if (r.status != 0 || !testutil::Exists(built)) {
            error += "rpmbuild: " + r.out + r.err;
            return "";
        }
        if (sign) {
            // rpmsign changes the package in place, so the path stays the same. It is pointed at
            // the test keyring through macros, and the key has an empty passphrase, so nothing is
            // asked.
            r = RunProgram({"rpmsign", "--addsign", "--define", "_gpg_name " + key, "--define", "_gpg_path " + gpgHome,
                            "--define", "__gpg /usr/bin/gpg", built});
            if (r.status != 0)
                error += "rpmsign: " + r.out + r.err;
        }
        return built;
    }

    // Builds a package that holds only its control data and returns its path, or "" if dpkg-deb
    // fails. The Debian version gets a revision, so 24.5.1 is written as 24.5.1-1.
    std::string Deb(const std::string &name, const std::string &version, bool sign)
    {
        std::string root = dir.file("deb-" + name + "-" + version);
        mkdir(root.c_str(), 0755);
        mkdir((root + "/DEBIAN").c_str(), 0755);
        WriteFile(root + "/DEBIAN/control",
                  "Package: " + name + "\nVersion: " + version +
                      "-1\nArchitecture: all\nMaintainer: Test <t@example.test>\nDescription: test\n",
                  0644);
        std::string deb = root + ".deb";
        // The gzip choice matters for signing: the compressor decides the member names, and the
        // loop below reads control.tar.gz and data.tar.gz by name. --root-owner-group records root
        // as the owner even when the test runs as another user.
        ProgramResult r = RunProgram({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb});
        if (r.status != 0) {
            error += "dpkg-deb: " + r.out + r.err;
            return "";
        }
        if (sign) {
            // The origin signature covers the members in their order.
            std::string members = root + "-members";
            // The signature gets a directory of its own because ar names a member after the file's
            // base name, and debsig-verify looks for the member "_gpgorigin".
            mkdir(members.c_str(), 0700);
            std::string content;
            for (const char *m : {"debian-binary", "control.tar.gz", "data.tar.gz"})
                content += RunProgram({"ar", "p", deb, m}).out;
            WriteFile(members + "/all", content);
            r = RunProgram({"gpg", "--homedir", gpgHome, "--batch", "--detach-sign", "-o", members + "/_gpgorigin",
                            members + "/all"});
            // "q" appends at the end. The first three members keep their places, which dpkg needs,
            // as debian-binary must come first.
            ProgramResult a = RunProgram({"ar", "q", deb, members + "/_gpgorigin"});
            if (r.status != 0 || a.status != 0)
                error += "signing the deb: " + r.err + a.err;
        }
        return deb;
    }

    // Makes the key first, since all the trust set up afterwards is expressed through its id, and
    // returns early without one. Packages are built later by Rpm and Deb, which use the key and
    // the spec left here.
    Fixture()
    {
        // An ed25519 key for signing only, without expiry and with an empty passphrase, so that
        // batch signing needs no agent dialogue. Whether it was made is seen from the listing that
        // follows.
        ProgramResult r = RunProgram({"gpg", "--homedir", gpgHome, "--batch", "--passphrase", "", "--quick-gen-key",
                                      "Test Packager <packager@example.test>", "ed25519", "sign", "never"});
        r = RunProgram({"gpg", "--homedir", gpgHome, "--list-keys", "--with-colons"});
        // In the colon listing a line such as pub:u:255:22:0123456789ABCDEF:... has the key id as
        // its fifth field. Starting at the "p", four searches for ':' stop at the colon before
        // that field. If there is no such line, or a colon is lacking, the position stays npos and
        // is reported below.
        size_t at = r.out.find("pub:");
        for (int field = 0; at != std::string::npos && field < 4; ++field)
            at = r.out.find(':', at + 1);
        if (at == std::string::npos) {
            error = "no test key: " + r.err;
            return;
        }
        key = r.out.substr(at + 1, 16);
        // One spec serves all rpm packages: the name and version are macros that Rpm defines on
        // the command line. The empty %files section makes a package without files.
        WriteFile(dir.file("t.spec"), "Name: %{pkgname}\nVersion: %{pkgversion}\nRelease: 1\nSummary: test\n"
                                      "License: MIT\nBuildArch: noarch\n%description\ntest\n%files\n");
        // The rpm database of the test home trusts the key.
        rpmHome = dir.file("home");
        mkdir(rpmHome.c_str(), 0700);
        // Exported in armor, the text form that rpmkeys --import reads.
        r = RunProgram({"gpg", "--homedir", gpgHome, "--export", "--armor", key});
        WriteFile(dir.file("pub.asc"), r.out);
        r = RunProgram({"rpmkeys", "--import", dir.file("pub.asc")}, {.env = {"HOME=" + rpmHome}});
        if (r.status != 0)
            error += "rpmkeys --import: " + r.err;
        // debsig: a policy naming the key, and its keyring.
        policies = dir.file("policies");
        keyrings = dir.file("keyrings");
        // The order is needed: mkdir makes one level at a time, so the two parents come before the
        // directories named after the key.
        for (const std::string &d : {policies, keyrings, policies + "/" + key, keyrings + "/" + key})
            mkdir(d.c_str(), 0755);
        // This export is binary, unlike the one for rpm, because the file serves directly as the
        // keyring that the policy below names as test.gpg.
        r = RunProgram({"gpg", "--homedir", gpgHome, "--export", key});
        WriteFile(keyrings + "/" + key + "/test.gpg", r.out, 0644);
        WriteFile(policies + "/" + key + "/test.pol",
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE Policy SYSTEM \"https://www.debian.org/debsig/1.0/policy.dtd\">\n"
                  "<Policy xmlns=\"https://www.debian.org/debsig/1.0/\">\n"
                  "  <Origin Name=\"test\" id=\"" + key + "\" Description=\"Test packager\"/>\n"
                  "  <Selection><Required Type=\"origin\" File=\"test.gpg\" id=\"" + key + "\"/></Selection>\n"
                  "  <Verification MinOptional=\"0\"><Required Type=\"origin\" File=\"test.gpg\" id=\"" + key +
                      "\"/></Verification>\n"
                  "</Policy>\n",
                  0644);
        // The "sudo" script writes one argument per line, then the SigIgn mask of its own shell,
        // the mode of each argument that is a file, and icanon and echo settings if it has a
        // terminal. Ignored signals are inherited through exec, so a mask of zeros shows the
        // client did not pass on an ignored SIGPIPE. It exits with 0, so the client sees a
        // successful installation.
        shims = dir.file("shims");
        mkdir(shims.c_str(), 0755);
        // Logs its arguments, whether SIGPIPE is ignored and the file's mode.
        WriteFile(shims + "/sudo",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SUDO_LOG\"\n"
                  "grep '^SigIgn' /proc/$$/status >> \"$SUDO_LOG\"\n"
                  "for a in \"$@\"; do [ -f \"$a\" ] && stat -c 'mode=%a' \"$a\" >> \"$SUDO_LOG\"; done\n"
                  "stty -a 2>/dev/null | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo "
                  ">> \"$SUDO_LOG\"\nexit 0\n",
                  0755);
    }
};

// Made once for the suite and shared by its tests, which only read from it. Anything a test
// changes belongs in out_ or in the simulator.
Fixture *fixture = nullptr;
// Paths of the packages, filled by SetUpTestSuite. A path is empty when its build failed, and
// SetUp then stops the test before the path is used.
std::string goodRpm, oldRpm, unsignedRpm, tamperedRpm, otherRpm, goodDeb, unsignedDeb, otherDeb;

class UpdateTest : public testutil::ClientConfigTest {
protected:
    static void SetUpTestSuite()
    {
        fixture = new Fixture();
        goodRpm = fixture->Rpm("orvalt-larkspire-client", "24.5.1", true);
        // 24.3.0 is the version the client under test reports as installed, so this package stands
        // for a reinstallation and not for a downgrade.
        oldRpm = fixture->Rpm("orvalt-larkspire-client", "24.3.0", true);
        unsignedRpm = fixture->Rpm("orvalt-larkspire-client", "24.5.2", false);
        // Correctly signed, but by name a different package: it passes the signature check and has
        // to be stopped by the check of name and version.
        otherRpm = fixture->Rpm("other-tool", "24.5.1", true);
        tamperedRpm = fixture->dir.file("tampered.rpm");
        std::string bytes = ReadFile(goodRpm);
        // Changes one byte near the end, where an rpm file holds its payload. XOR with a value
        // other than zero always alters the byte, and the length stays the same, so only the
        // verification can notice.
        bytes[bytes.size() - 10] ^= 0x55;
        WriteFile(tamperedRpm, bytes);
        goodDeb = fixture->Deb("orvalt-larkspire-client", "24.5.1", true);
        unsignedDeb = fixture->Deb("orvalt-larkspire-client", "24.5.2", false);
        otherDeb = fixture->Deb("other-tool", "24.5.1", true);
    }
    static void TearDownTestSuite()
    {
        delete fixture;
        fixture = nullptr;
    }

    void SetUp() override
    {
        // Checked for each test and not in SetUpTestSuite, so each one names the cause instead of
        // failing on an empty path.
        ASSERT_TRUE(fixture->error.empty()) << fixture->error;
        Isolate({"pkcs11"});
        // Packages without --out are saved in /tmp, which other processes share. The process id
        // and the test's name keep parallel runs and different tests from meeting in one file.
        unique_ = "orvalt-update-test-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain '/', which would turn the file name into a path.
        for (char &c : unique_)
            if (c == '/')
                c = '_';
    }
    void TearDown() override
    {
        // The simulator ends first, then the packages the client left in /tmp go. Not every test
        // leaves one, so a failing unlink is of no interest. Other extensions must be removed by
        // the test that uses them.
        sim_.reset();
        unlink(("/tmp/" + unique_ + ".rpm").c_str());
        unlink(("/tmp/" + unique_ + ".deb").c_str());
    }

    // The simulator with the metadata documents ("x86_64-rpm": ...) and the
    // packages (path below clients/: file), plus scripts; the configuration
    // pointing at it.
    void Start(const std::vector<std::pair<std::string, std::string>> &metadata,
               const std::vector<std::pair<std::string, std::string>> &packages, const std::string &scripts = "",
               const std::string &lrx = "")
    {
        // The result looks like {"distribution": {"metadata": {"x86_64-rpm": {...}}, "packages":
        // {"c.rpm": {"file": "/path"}}}, "scripts": {...}}. The keys and file paths are quoted
        // here, while the metadata and the scripts are pasted in and must already be valid JSON.
        std::string scenario = R"({"distribution": {"metadata": {)";
        for (size_t i = 0; i < metadata.size(); ++i)
            scenario += (i ? ", " : "") + Quote(metadata[i].first) + ": " + metadata[i].second;
        scenario += R"(}, "packages": {)";
        for (size_t i = 0; i < packages.size(); ++i)
            scenario += (i ? ", " : "") + Quote(packages[i].first) + R"(: {"file": )" + Quote(packages[i].second) +
                        "}";
        // The first two braces close "packages" and "distribution", so that "scripts" stands
        // beside "distribution" and not inside it.
        scenario += "}}" + (scripts.empty() ? "" : ", \"scripts\": " + scripts) + "}";
        SimOptions o;
        o.scenario = scenario;
        // Calling Start again within a test replaces the simulator, so its list of requests begins
        // anew. The request counts in the loops below depend on that.
        sim_ = std::make_unique<SimServer>(o);
        // Has to follow the new simulator, because the URLs and the CA path are its own. Only the
        // LRX URL can be replaced by the caller. The client's own network timeout lets a stalled
        // download end with the client's error and not by the limit in Run.
        testutil::SetUserValues("pkcs11", {{"Auth Server Url", sim_->url("vavared/")},
                                           {"Hsm Server Url", sim_->url("dezeve/")},
                                           {"LRX Server Url", lrx.empty() ? sim_->url("lrx/") : lrx},
                                           {"CA Trust", sim_->ca_path()},
                                           {"Network Timeout", "1500"}});
    }

    // The shims and the test rpm database in reach, a fresh installer log.
    ProgramResult Run(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        // The defaults go in front, so a caller's entry for the same variable comes later and is
        // the one meant to count: {"HOME=..."} swaps the rpm database, and a "PATH=..." of the
        // caller's leaves the shims out unless it names them.
        env.insert(env.begin(),
                   {"PATH=" + fixture->shims + ":" + kPath, "HOME=" + fixture->rpmHome, "SUDO_LOG=" + SudoLog()});
        ProgramOptions o = PlainOptions("", false, env);
        o.timeout_ms = 30000;
        // Without this, Logged could show the installer call of an earlier run in the same test.
        unlink(SudoLog().c_str());
        return RunWith(std::move(args), o, "--p11");
    }
    std::string SudoLog() const { return out_.file("sudo.log"); }
    // The shim creates the log as soon as it runs, so a missing file means the installer was not
    // called. The placeholder lets tests compare one string in both cases and shows up readably in
    // a failure.
    std::string Logged() const { return testutil::Exists(SudoLog()) ? ReadFile(SudoLog()) : "<sudo not run>"; }
    // What curl fetches from the same URL.
    std::string Curl(const std::string &path) const
    {
        // --fail turns an HTTP error into a failing status; otherwise the error page would be
        // compared as if it were the package. The failure comes back as text that matches no
        // package. The fetch is itself a request to the simulator, so request lists are to be
        // taken before it.
        ProgramResult r = RunProgram({"curl", "-sS", "--fail", "--cacert", sim_->ca_path(), sim_->url(path)});
        return r.status == 0 ? r.out : "<curl failed: " + r.err + ">";
    }
    // The paths in the order of the requests and still percent-encoded. The metadata comes first,
    // so a size of 1 after a run means that no package was asked for.
    std::vector<std::string> PathsRequested() const
    {
        std::vector<std::string> out;
        for (const testutil::SimRequest &r : sim_->Requests())
            out.push_back(r.path);
        return out;
    }

    std::unique_ptr<SimServer> sim_;
    // Used as the --out directory by many tests, and it also holds sudo.log. Tests that list the
    // directory rely on Run having deleted the log and on the installer not being called.
    TempDir out_;
    std::string unique_;
};

// Deliberately not sorted. With 24.3.0 installed, two rpm entries are newer and one is equal. The
// deb entry has the highest version, so it would show at once if the format were not filtered, and
// the space in "sub dir" exercises the URL encoding.
const std::vector<Pkg> kThree = {
    {"24, 4, 0", "sub dir/a.rpm", "a.rpm"},
    {"24, 3, 0", "b.rpm", "b.rpm"},
    {"24, 5, 1", "c.rpm", "c.rpm"},
    {"24, 9, 9", "d.deb", "d.deb", "deb"},
};

TEST_F(UpdateTest, ReportsNewerPackagesNewestFirstAndAllOfThemWhenVerbose)
{
    // No packages are served: a report reads the metadata only, so nothing else is fetched.
    Start({{"x86_64-rpm", Metadata(kThree)}}, {});
    Run({"update", "--type", "rpm", "--architecture", "x86_64"});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Updates for the Orvalt Larkspire Client are available.")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Installed version:  24.3.0")) << Describe();
    // Both positions are compared because the metadata lists 24.4.0 before 24.5.1; the order in
    // the report has to come from sorting.
    size_t first = last_.out.find("Available version:  24.5.1");
    size_t second = last_.out.find("Available version:  24.4.0");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << Describe();
    EXPECT_THAT(last_.out, Not(HasSubstr("Available version:  24.3.0"))) << Describe();
    EXPECT_THAT(last_.out, Not(HasSubstr("24.9.9"))) << Describe();
    // The advice names only what update takes ("--version" is the version command's).
    EXPECT_THAT(last_.out, HasSubstr("Specify '--latest' to install the latest update (24.5.1)")) << Describe();
    EXPECT_THAT(last_.out, Not(HasSubstr("--version"))) << Describe();

    Run({"update", "--type", "rpm", "--architecture", "x86_64", "-v"});
    EXPECT_THAT(last_.out, HasSubstr("Metadata URL: " + sim_->url("lrx/clients/updates-x86_64-rpm.json"))) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Available version:  24.3.0")) << Describe();
    // A bare path lies below "clients/", encoded whole.
    EXPECT_THAT(last_.out, HasSubstr("   " + sim_->url("lrx/clients/sub%20dir%2Fa.rpm"))) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("   " + sim_->url("lrx/clients/c.rpm"))) << Describe();
}

TEST_F(UpdateTest, UpdateUrlIsStoredAndUsedAndAMissingOneIsReported)
{
    Start({{"x86_64-rpm", Metadata(kThree)}}, {});
    // Storing an empty text takes the value away, as the "<absent>" checks below show. The other
    // URLs written by Start remain, so only the update URL is missing here.
    testutil::SetUserValues("pkcs11", {{"LRX Server Url", ""}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64"});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("No update URL configured.")) << Describe();

    // A URL that cannot work is refused before anything is stored or said
    // to have succeeded.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--updateurl", "javascript:x"});
    // The text reads as host "javascript" with port "x", which explains the wording of the
    // message. The value must still be absent afterwards, so the check comes before the storing.
    EXPECT_EQ(last_.status, 255) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("ERROR: Invalid URL specified: javascript:x: its port is not a number")) << Describe();
    EXPECT_THAT(last_.out, Not(HasSubstr("SUCCESS"))) << Describe();
    EXPECT_EQ(testutil::UserValue("pkcs11", "LRX Server Url").value_or("<absent>"), "<absent>");

    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--updateurl", sim_->url("lrx/")});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Available version:  24.5.1")) << Describe();
    EXPECT_EQ(testutil::UserValue("pkcs11", "LRX Server Url").value_or("<absent>"), sim_->url("lrx/"));

    // Without any URL the configuration cannot be read; the URLs are asked
    // for once, and without answers the command ends.
    testutil::SetUserValues("pkcs11", {{"LRX Server Url", ""}, {"Hsm Server Url", ""}, {"Auth Server Url", ""}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64"});
    EXPECT_EQ(last_.status, 255) << Describe();
    // Only the update URL is given back, so the run gets as far as reading the configuration and
    // stops at the missing HSM URL. The server behind this address plays no part.
    testutil::SetUserValues("pkcs11", {{"LRX Server Url", "https://localhost:1/lrx/"}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64"});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("Configuration cannot be read.")) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("Missing 'HSM Server URL' configuration value")) << Describe();
}

TEST_F(UpdateTest, MissingMetadataSaysOnlyThatNothingIsAvailable)
{
    Start({}, {});
    Run({"update", "--type", "rpm", "--architecture", "x86_64"});
    EXPECT_EQ(last_.status, 255) << Describe();
    // An exact comparison, unlike most others here: any further line, such as an HTTP error or the
    // URL, would fail it.
    EXPECT_EQ(last_.out + last_.err, "INFO: No updates are available for this platform.\n") << Describe();
}

TEST_F(UpdateTest, LatestDownloadsTheNewestChecksItAndHandsItToRpm)
{
    const std::string name = unique_ + ".rpm";
    std::vector<Pkg> pkgs = kThree;
    // Index 2 is 24.5.1, the newest rpm. Path and file name get different directories, so the test
    // can tell which one decides the URL and which the place in /tmp.
    pkgs[2].path = "pool/" + name;
    pkgs[2].filename = "x/" + name;
    Start({{"x86_64-rpm", Metadata(pkgs)}}, {{"pool/" + name, goodRpm}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest"});
    const std::string dest = "/tmp/" + name;
    EXPECT_EQ(last_.status, 0) << Describe();
    // The whole log is compared. A mask of zeros means no signal is ignored, mode 600 belongs to
    // the package, the one argument that is a file, and no terminal settings follow because this
    // run has none.
    EXPECT_EQ(Logged(), "rpm\n-Uvh\n" + dest + "\n--force\nSigIgn:\t0000000000000000\nmode=600\n") << Describe();
    // Taken before Curl below adds a request of its own.
    std::vector<std::string> paths = PathsRequested();
    ASSERT_EQ(paths.size(), 2u);
    // The slash inside the path is encoded too, as the client treats the path as a single segment.
    EXPECT_EQ(paths[1], "/lrx/clients/pool%2F" + name);
    EXPECT_EQ(ReadFile(dest), Curl("lrx/clients/pool/" + name));
    EXPECT_EQ(ReadFile(dest), ReadFile(goodRpm));
    // Without a terminal no bar is redrawn: the finished download is a line.
    EXPECT_FALSE(testutil::Contains(last_.out, "DOWNLOADING")) << Describe();
    EXPECT_FALSE(testutil::Contains(last_.out, "\r")) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out, "INFO: Downloaded " + std::to_string(ReadFile(goodRpm).size()) + " bytes.\n"))
        << Describe();
}

// On a terminal the console runs in its raw mode: the package tool must meet
// it in its normal line mode.
TEST_F(UpdateTest, ThePackageToolGetsTheTerminalInLineMode)
{
    const std::string name = unique_ + ".rpm";
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", name, name}})}}, {{name, goodRpm}});
    // The terminal harness does not go through Run, so the old log has to be removed here and the
    // environment given again.
    unlink(SudoLog().c_str());
    testutil::PtyHarness pty({.cols = 120, .rows = 40,
                              .env = {"NO_COLOR", "PATH=" + fixture->shims + ":" + kPath, "HOME=" + fixture->rpmHome,
                                      "SUDO_LOG=" + SudoLog()}});
    pty.StartProgram({kClientConfig, "--p11", "update", "--type", "rpm", "--architecture", "x86_64", "--latest"});
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    // The same log as without a terminal, followed by icanon and echo: both are on again when the
    // installer starts.
    EXPECT_EQ(Logged(), "rpm\n-Uvh\n/tmp/" + name + "\n--force\nSigIgn:\t0000000000000000\nmode=600\nicanon\necho\n")
        << pty.Output();
    // On a terminal the bar is drawn, a known size fills it, and it is
    // cleared again rather than left as a line.
    EXPECT_TRUE(testutil::Contains(pty.Output(), "DOWNLOADING: ")) << pty.Output();
    EXPECT_TRUE(testutil::Contains(pty.Output(), "[" + std::string(50, '#') + "] 100% ")) << pty.Output();
    EXPECT_FALSE(testutil::Contains(pty.Output(), "Downloaded ")) << pty.Output();
}

TEST_F(UpdateTest, LatestReinstallsTheSameVersion)
{
    const std::string name = unique_ + ".rpm";
    // The newest entry equals the installed version, so the report says "up to date", yet --latest
    // still installs it. The 24.2.0 entry is not served; choosing it would fail the download.
    Start({{"x86_64-rpm", Metadata({{"24, 3, 0", name, name}, {"24, 2, 0", "old.rpm", "old.rpm"}})}},
          {{name, oldRpm}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest"});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("The Orvalt Larkspire Client is up to date.")) << Describe();
    EXPECT_THAT(Logged(), HasSubstr("rpm\n-Uvh\n/tmp/" + name + "\n--force\n")) << Describe();
}

TEST_F(UpdateTest, RefusedRpmPackagesAreRemovedAndNeverInstalled)
{
    struct Case {
        const char *what;
        std::string file;
        std::string version;
        const char *message;
    };
    // The first two fail at the signature. The last two are properly signed, so they get past it
    // and are stopped because the package's own name or version differs from the metadata: the
    // last file is 24.5.1 but is announced as 24.6.0.
    const Case cases[] = {
        {"unsigned", unsignedRpm, "24, 5, 2", "signature could not be verified"},
        {"tampered", tamperedRpm, "24, 5, 1", "signature could not be verified"},
        {"another package", otherRpm, "24, 5, 1", "The package is other-tool 24.5.1, not orvalt-larkspire-client"},
        {"another version", goodRpm, "24, 6, 0", "The package is orvalt-larkspire-client 24.5.1, not"},
    };
    const std::string name = unique_ + ".rpm";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start({{"x86_64-rpm", Metadata({{c.version, name, name}})}}, {{name, c.file}});
        Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest"});
        EXPECT_EQ(last_.status, 1) << Describe();
        EXPECT_TRUE(testutil::Contains(last_.err + last_.out, c.message)) << Describe();
        // What the checking tool said keeps its line breaks.
        EXPECT_FALSE(testutil::Contains(last_.err + last_.out, "^J")) << Describe();
        EXPECT_EQ(Logged(), "<sudo not run>");
        EXPECT_FALSE(testutil::Exists("/tmp/" + name));
    }
    // Signed by a key the rpm database does not hold.
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", name, name}})}}, {{name, goodRpm}});
    // The package is the one that installs elsewhere in this suite; only HOME differs. The refusal
    // therefore comes from the missing key and not from the file.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest"}, {"HOME=" + out_.path()});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_FALSE(testutil::Contains(last_.err + last_.out, "^J")) << Describe();
    EXPECT_EQ(Logged(), "<sudo not run>");
    EXPECT_FALSE(testutil::Exists("/tmp/" + name));
}

TEST_F(UpdateTest, AnOlderVersionIsNotEvenDownloaded)
{
    const std::string name = unique_ + ".rpm";
    // The parts count from the left: 24 equals 24, then 2 is less than 3, so 24.2.9 is older than
    // 24.3.0 although 9 is greater than 0.
    Start({{"x86_64-rpm", Metadata({{"24, 2, 9", name, name}})}}, {{name, oldRpm}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest"});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("Version 24.2.9 is older than the installed version 24.3.0")) << Describe();
    EXPECT_EQ(Logged(), "<sudo not run>");
    // The single request is the metadata: the decision is made before the package is fetched.
    EXPECT_EQ(PathsRequested().size(), 1u);
}

// Packages that are only saved (msi, dmg) are never installed here, so
// their version does not matter; the rule is for what would be installed.
TEST_F(UpdateTest, OlderPackagesThatAreOnlySavedAreSaved)
{
    for (const char *type : {"msi", "dmg"}) {
        SCOPED_TRACE(type);
        const std::string name = unique_ + "." + type;
        // The served file is really an rpm and older than the installed client. It is saved all
        // the same, which shows that neither its contents nor its version is examined for these
        // formats.
        Start({{std::string("x86_64-") + type, Metadata({{"24, 2, 9", name, name, type}})}}, {{name, oldRpm}});
        Run({"update", "--type", type, "--architecture", "x86_64", "--latest"});
        EXPECT_EQ(last_.status, 0) << Describe();
        EXPECT_TRUE(testutil::Contains(last_.out, "Package saved to /tmp/" + name)) << Describe();
        EXPECT_TRUE(testutil::Contains(last_.out + last_.err, "Installation of this package is not supported on this platform."))
            << Describe();
        EXPECT_EQ(ReadFile("/tmp/" + name), ReadFile(oldRpm));
        EXPECT_EQ(Logged(), "<sudo not run>");
        // TearDown removes only the rpm and deb names.
        unlink(("/tmp/" + name).c_str());
    }
}

// debsig-verify without a policy for the package's signer (none is
// installed here) cannot check it: the refusal says so, names the signer's
// key and what can be done.
TEST_F(UpdateTest, DebsigRefusalsSayWhy)
{
    if (testutil::Exists("/etc/debsig/policies/" + fixture->key))
        GTEST_SKIP() << "this system has a debsig policy for the test key";
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> said;
    };
    // Each text is looked for on its own, since the key lies between the fixed parts and the
    // tool's output may surround them. Both packages are refused, but for different reasons, and
    // the messages must not be mixed up.
    const Case cases[] = {
        {"a signer without a policy", goodDeb,
         {"ERROR: The package's signature cannot be checked on this system: there is no debsig policy and keyring "
          "at all for the signer ",
          fixture->key + "; it is not installed.\n", "Could not find Origin directory for",
          "/etc/debsig/policies/", "/usr/share/debsig/keyrings/", "'--out'"}},
        {"no signature", unsignedDeb,
         {"ERROR: The package carries no signature that debsig-verify could check; it is not installed.\n"}},
    };
    const std::string name = unique_ + ".deb";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start({{"x86_64-deb", Metadata({{"24, 5, 1", name, name, "deb"}})}}, {{name, c.file}});
        Run({"update", "--type", "deb", "--architecture", "x86_64", "--latest"});
        EXPECT_EQ(last_.status, 1) << Describe();
        for (const std::string &part : c.said)
            EXPECT_TRUE(testutil::Contains(last_.out + last_.err, part)) << part << "\n" << Describe();
        EXPECT_EQ(Logged(), "<sudo not run>");
        EXPECT_FALSE(testutil::Exists("/tmp/" + name));
    }
}

// Package URLs follow the rule of the server URLs: https, plain http only
// to this machine. A refused one is never connected to.
TEST_F(UpdateTest, PackagesComeOverHttpsOrFromThisMachine)
{
    struct Case {
        std::string path;
        bool refused;
    };
    // The capital "HTTP" shows that the scheme is compared without regard to case. The loopback
    // address passes the rule and then fails to connect, so it produces an ordinary error instead
    // of the refusal.
    const Case cases[] = {
        {"http://updates.example.test/c.rpm", true},
        {"HTTP://updates.example.test/c.rpm", true},
        {"ftp://updates.example.test/c.rpm", true},
        {"http://127.0.0.1:1/c.rpm", false},  // tried: nothing listens there
        {"", false},                          // below the service's own https URL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Start({{"x86_64-rpm", Metadata({{"24, 5, 1", c.path.empty() ? "c.rpm" : c.path, "c.rpm"}})}},
              {{"c.rpm", goodRpm}});
        const std::string url = c.path.empty() ? sim_->url("lrx/clients/c.rpm") : c.path;
        // With --out the package is only saved, so the one case that succeeds does not depend on
        // the installer.
        Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path()});
        const std::string refusal = "The package URL " + url + " is not an https URL";
        // Comparing the two flags covers both directions: a refused URL must give the message, and
        // an allowed one must not, even if its download fails.
        EXPECT_EQ(testutil::Contains(last_.out + last_.err, refusal), c.refused) << Describe();
        if (c.refused) {
            EXPECT_EQ(last_.status, 1) << Describe();
            EXPECT_TRUE(testutil::Contains(last_.out + last_.err, "Download failed")) << Describe();
            EXPECT_EQ(PathsRequested().size(), 1u);
        }
        if (c.path.empty()) {
            EXPECT_EQ(last_.status, 0) << Describe();
            EXPECT_EQ(ReadFile(out_.file("c.rpm")), ReadFile(goodRpm));
        } else {
            EXPECT_FALSE(testutil::Exists(out_.file("c.rpm")));
        }
    }
}

// debsig-verify reads its policies and keyrings from fixed places: the test
// ones are bound over them in a child of its own.
TEST_F(UpdateTest, DebPackagesAreCheckedByDebsigVerifyAndHandedToDpkg)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding a test debsig policy over /etc/debsig needs root";
    struct Case {
        const char *what;
        std::string file;
        std::string version;
        bool installed;
    };
    const Case cases[] = {
        {"signed", goodDeb, "24, 5, 1", true},
        {"unsigned", unsignedDeb, "24, 5, 2", false},
        {"another package", otherDeb, "24, 5, 1", false},
    };
    const std::string name = unique_ + ".deb";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start({{"x86_64-deb", Metadata({{c.version, name, name, "deb"}})}}, {{name, c.file}});
        // unshare changes the process that calls it, so the run and all its checks happen in a
        // child. They report through the returned text, empty for success, because an assertion
        // failing in the child would not reach this test.
        testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
            // A new mount namespace may still share mount events with the old one. Making the
            // whole tree private first keeps the binds below from appearing on the host.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return "no private mount namespace";
            if (mount(fixture->policies.c_str(), "/etc/debsig/policies", nullptr, MS_BIND, nullptr) != 0 ||
                mount(fixture->keyrings.c_str(), "/usr/share/debsig/keyrings", nullptr, MS_BIND, nullptr) != 0)
                return "cannot bind the test debsig policy";
            Run({"update", "--type", "deb", "--architecture", "x86_64", "--latest"});
            // Only the beginning of the log is compared when dpkg was called; the signal mask and
            // the file mode follow it.
            std::string want = c.installed ? "dpkg\n-i\n/tmp/" + name + "\n" : "<sudo not run>";
            std::string got = Logged();
            if (got.compare(0, want.size(), want) != 0)
                return "sudo log: " + got + "\n" + Describe();
            if (last_.status != (c.installed ? 0 : 1))
                return Describe();
            // An accepted package stays in /tmp after the installer has had it, while a refused
            // one is deleted, so the file's presence must match the outcome.
            if (testutil::Exists("/tmp/" + name) != c.installed)
                return "the package file was " + std::string(c.installed ? "removed" : "kept");
            return "";
        });
        EXPECT_TRUE(child.exited && child.status == 0) << child.report << child.err;
    }
}

// Downloads that fail, one way each: the server's script step.
struct DownloadFault {
    const char *what;
    const char *step;
};
// Each step is applied to the package's path alone, so the metadata still arrives and the run
// always gets as far as the download. In the first case the server answers with an error; in the
// others the transfer is cut short or never completes.
const DownloadFault kDownloadFaults[] = {
    {"404", R"({"status": 404, "body": "gone"})"},
    {"truncated", R"({"action": "truncate", "send": 1000})"},
    {"dropped mid-chunked", R"({"action": "drop-mid", "chunked": true, "chunk_size": 512, "send": 1000})"},
    {"dropped", R"("drop")"},
    {"stalled", R"({"action": "stall"})"},
};

TEST_F(UpdateTest, DownloadFaultsLoseThePartialFile)
{
    const std::string name = unique_ + ".rpm";
    for (const DownloadFault &c : kDownloadFaults) {
        SCOPED_TRACE(c.what);
        // The script's key is the path as requested, including "/lrx/", while the package's key is
        // relative to "clients/". The name has no characters that need encoding, so the two agree.
        Start({{"x86_64-rpm", Metadata({{"24, 5, 1", name, name}})}}, {{name, goodRpm}},
              "{" + Quote("/lrx/clients/" + name) + ": [" + c.step + "]}");
        Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path()});
        EXPECT_EQ(last_.status, 1) << Describe();
        EXPECT_THAT(last_.out + last_.err, HasSubstr("Download failed")) << Describe();
        EXPECT_FALSE(testutil::Exists(out_.file(name)));
    }
}

// A destination that fills up: the writes fail, and the partial file goes.
TEST_F(UpdateTest, AFailedWriteLosesThePartialFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string big = out_.file("big.rpm");
    // 256 KiB against a file system of 64 KiB: the download must run out of space before it ends.
    // The contents are no real package, which does not matter as no check is reached.
    WriteFile(big, std::string(256 * 1024, 'x'));
    const std::string full = out_.file("full");
    mkdir(full.c_str(), 0700);
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "big.rpm", "big.rpm"}})}}, {{"big.rpm", big}});
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "no private mount namespace";
        // Mounted inside the child's namespace only. The search for a partial file must therefore
        // also be done in the child; the parent sees just the empty directory beneath.
        if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
            return "cannot mount a small tmpfs";
        Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", full});
        if (last_.status != 1 || !testutil::Contains(last_.out + last_.err, "Download failed"))
            return Describe();
        if (testutil::Exists(full + "/big.rpm"))
            return "the partial file was kept";
        return "";
    });
    EXPECT_TRUE(child.exited && child.status == 0) << child.report << child.err;
}

TEST_F(UpdateTest, ChunkedDownloadShowsOnlyTheSpinnerAndSavesWithOut)
{
    // A chunked answer carries no total length, so no percentage can be worked out: the progress
    // label is expected, but not a bar at 100%.
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "c.rpm"}})}}, {{"c.rpm", goodRpm}},
          R"({"/lrx/clients/c.rpm": [{"chunked": true, "chunk_size": 700}]})");
    testutil::PtyHarness pty({.cols = 120, .rows = 40,
                              .env = {"NO_COLOR", "PATH=" + fixture->shims + ":" + kPath, "HOME=" + fixture->rpmHome,
                                      "SUDO_LOG=" + SudoLog()}});
    pty.StartProgram({testutil::kClientConfig, "--p11", "update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out",
                      out_.path()});
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
    EXPECT_TRUE(pty.Screen().Text().find("Package saved to " + out_.file("c.rpm")) != std::string::npos)
        << pty.Output();
    EXPECT_TRUE(testutil::Contains(pty.Output(), "DOWNLOADING: ")) << pty.Output();
    EXPECT_FALSE(testutil::Contains(pty.Output(), "] 100% ")) << pty.Output();
    EXPECT_EQ(ReadFile(out_.file("c.rpm")), Curl("lrx/clients/c.rpm"));
    EXPECT_EQ(Logged(), "<sudo not run>");
    // Piped: the download is one line, and the same package is saved.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path(), "--force"});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_EQ(last_.out.find("DOWNLOADING"), std::string::npos) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out, "INFO: Downloaded " + std::to_string(ReadFile(goodRpm).size()) +
                                   " bytes.\nINFO: Package saved to " + out_.file("c.rpm") + "\n"))
        << Describe();
    EXPECT_EQ(ReadFile(out_.file("c.rpm")), Curl("lrx/clients/c.rpm"));
}

TEST_F(UpdateTest, FileNamesStayInsideTheDestinationAndLinksAreReplaced)
{
    // Only the part after the last '/' counts.
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "../../etc/c.rpm"}})}}, {{"c.rpm", goodRpm}});
    const std::string target = out_.file("target");
    WriteFile(target, "keep");
    // The link points to a file with known contents, so that writing through it could be told from
    // replacing it.
    ASSERT_EQ(symlink(target.c_str(), out_.file("c.rpm").c_str()), 0);
    // A link of the name is a file of the user's: kept without --force.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path()});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out, "WARNING: The destination file '" + out_.file("c.rpm") +
                                                  "' already exists.\nERROR: The package was not downloaded; use "
                                                  "--force to replace the file.\n"))
        << Describe();
    // The question of the existing file is settled before the download, so only the metadata was
    // requested.
    EXPECT_EQ(PathsRequested().size(), 1u);
    // With it the link itself is replaced, not the file it leads to.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path(), "--force"});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_EQ(ReadFile(target), "keep");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report a regular file in either
    // case.
    ASSERT_EQ(lstat(out_.file("c.rpm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After the last '/', these names leave "", ".", "..", ".." and "" again: none can name a
    // file, so each is refused with only the metadata fetched.
    for (const char *bad : {"", ".", "..", "dir/..", "dir/"}) {
        SCOPED_TRACE(bad);
        Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", bad}})}}, {{"c.rpm", goodRpm}});
        Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path()});
        EXPECT_EQ(last_.status, 1) << Describe();
        EXPECT_EQ(PathsRequested().size(), 1u);
    }
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "c.rpm"}})}}, {{"c.rpm", goodRpm}});
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.file("missing")});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("Destination directory does not exist: " + out_.file("missing") + ".")) << Describe();
}

// A file in the output directory stays whole whatever the download does:
// it is replaced only with --force or after the question, only by a whole
// package, and a download cut short (by the server or by a signal) leaves
// it as it was, with no temporary file beside it.
TEST_F(UpdateTest, TheFileInTheOutputDirectoryIsReplacedOnlyByAWholePackage)
{
    const std::string file = out_.file("c.rpm");
    const std::vector<std::string> update = {"update", "--type", "rpm", "--architecture", "x86_64", "--latest",
                                             "--out", out_.path()};
    // The same command with --force added, built from a copy so that the plain one stays usable
    // for the runs that must ask or refuse.
    auto withForce = [&] {
        std::vector<std::string> args = update;
        args.push_back("--force");
        return args;
    };
    for (const DownloadFault &f : kDownloadFaults) {
        SCOPED_TRACE(f.what);
        WriteFile(file, "old package", 0640);
        Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "c.rpm"}})}}, {{"c.rpm", goodRpm}},
              R"({"/lrx/clients/c.rpm": [)" + std::string(f.step) + "]}");
        Run(withForce());
        EXPECT_EQ(last_.status, 1) << Describe();
        EXPECT_THAT(last_.out + last_.err, HasSubstr("Download failed")) << Describe();
        EXPECT_EQ(ReadFile(file), "old package");
        // The listing must hold nothing but the old file. It would show a temporary file left by
        // the download, which is written beside the target.
        EXPECT_THAT(testutil::DirectoryEntries(out_.path()), ::testing::UnorderedElementsAre("c.rpm"));
    }

    // Without --force: no question outside a terminal, nothing downloaded.
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "c.rpm"}})}}, {{"c.rpm", goodRpm}});
    Run(update);
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_EQ(ReadFile(file), "old package");
    EXPECT_EQ(PathsRequested().size(), 1u);
    // On a terminal the question decides.
    for (const char *answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        ProgramOptions o = PlainOptions(std::string(answer) + "\n", true,
                                        {"PATH=" + fixture->shims + ":" + kPath, "HOME=" + fixture->rpmHome});
        o.timeout_ms = 30000;
        RunWith(update, o, "--p11");
        EXPECT_THAT(last_.out, HasSubstr("Overwrite the destination file? (y/N)")) << Describe();
        if (*answer == 'n') {
            EXPECT_EQ(last_.status, 1) << Describe();
            EXPECT_EQ(ReadFile(file), "old package");
        } else {
            EXPECT_EQ(last_.status, 0) << Describe();
            EXPECT_EQ(ReadFile(file), ReadFile(goodRpm));
        }
    }

    // A signal during the download: SIGTERM removes the temporary file,
    // SIGKILL cannot; the old file stays either way.
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "c.rpm"}})}}, {{"c.rpm", goodRpm}},
          R"({"/lrx/clients/c.rpm": [{"action": "stall"}]})");
    // The log goes into another directory, since the entries of the output directory are counted
    // below.
    TempDir logs;
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        WriteFile(file, "old package", 0640);
        std::vector<std::string> argv = testutil::ClientConfigCommand("--p11", withForce());
        testutil::BackgroundOptions b;
        b.output_file = logs.file("update-" + std::to_string(sig) + ".log");
        b.env = PlainOptions().env;
        // The simulator lives through both signals and remembers earlier requests. Without this
        // count the second round would take the first round's request for its own and send the
        // signal too early.
        const size_t before = PathsRequested().size();
        testutil::BackgroundProcess child(argv, b);
        // The download has begun once the server has its request; its
        // temporary file was made before.
        ASSERT_TRUE(testutil::WaitUntil([&] {
            const std::vector<std::string> paths = PathsRequested();
            return paths.size() > before && paths.back() == "/lrx/clients/c.rpm";
        })) << ReadFile(b.output_file);
        // The old c.rpm and the temporary file. This makes sure that there is something to clean
        // up when the signal arrives.
        ASSERT_EQ(testutil::DirectoryEntries(out_.path()).size(), 2u);
        kill(child.pid(), sig);
        ASSERT_TRUE(testutil::WaitUntil([&] { return !child.running(); }));
        EXPECT_EQ(ReadFile(file), "old package");
        if (sig == SIGTERM) {
            EXPECT_THAT(testutil::DirectoryEntries(out_.path()), ::testing::UnorderedElementsAre("c.rpm"));
        }
        // SIGKILL cannot be handled, so its temporary file remains and is removed here; left in
        // place, it would spoil the count of a round that followed.
        for (const std::string &entry : testutil::DirectoryEntries(out_.path()))
            if (entry != "c.rpm")
                unlink(out_.file(entry).c_str());
    }
}

// The server's file name is a plain name: a hidden one (such as the name of
// the user's configuration file beside it) loses its leading dots, and one
// that names a file the run reads is refused before the download.
TEST_F(UpdateTest, TheServersFileNameNeverReachesTheConfiguration)
{
    const std::string dir = config_->dir();
    const std::string config = config_->UserFile("pkcs11");
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", ".orvaltpkcs11config"}})}}, {{"c.rpm", goodRpm}});
    // Read after Start, which writes the simulator's URLs into this very file; read earlier, it
    // would differ for that reason alone.
    const std::string before = ReadFile(config);
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", dir});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out, "INFO: Package saved to " + dir + "/orvaltpkcs11config\n")) << Describe();
    EXPECT_EQ(ReadFile(config), before);
    EXPECT_EQ(ReadFile(dir + "/orvaltpkcs11config"), ReadFile(goodRpm));

    // The machine file, by its own name (whether it exists or not).
    const bool machineFile = testutil::Exists(config_->MachineFile());
    const std::string machineBefore = machineFile ? ReadFile(config_->MachineFile()) : "";
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "dadara.conf"}})}}, {{"c.rpm", goodRpm}});
    // --force is given to show that it does not lift this refusal: it allows replacing an existing
    // target, but not a file the run takes as input.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", dir, "--force"});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out, "ERROR: The output file '" + dir +
                                                  "/dadara.conf' is the same file as the input '" +
                                                  config_->MachineFile() + "'; choose another output file.\n"))
        << Describe();
    // The file must be neither created nor removed, so its existence is compared first and its
    // contents only where there was one.
    ASSERT_EQ(testutil::Exists(config_->MachineFile()), machineFile);
    if (machineFile) {
        EXPECT_EQ(ReadFile(config_->MachineFile()), machineBefore);
    }
    EXPECT_EQ(PathsRequested().size(), 1u);
}

// The package's file name comes from the server: one that names a file the
// run reads (the trust store here, also through a hard link) is refused
// before the download, and that file stays.
TEST_F(UpdateTest, ADownloadNeverReplacesAFileTheRunReads)
{
    Start({{"x86_64-rpm", Metadata({{"24, 5, 1", "c.rpm", "ca.pem"}})}}, {{"c.rpm", goodRpm}});
    const std::string store = sim_->ca_path();
    const std::string trusted = ReadFile(store);
    // The output directory is the simulator's own, where the CA file lives, so the proposed name
    // "ca.pem" leads straight to the trust store.
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", sim_->dir()});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out + last_.err, "ERROR: The output file '" + store + "' is the same file as the input '" +
                                               store + "'; choose another output file.\n"))
        << Describe();
    EXPECT_EQ(ReadFile(store), trusted);
    EXPECT_EQ(PathsRequested().size(), 1u);

    // The hard link has another path but is the same file, so comparing paths would miss it; the
    // message still names the store as the input.
    ASSERT_EQ(link(store.c_str(), out_.file("ca.pem").c_str()), 0);
    Run({"update", "--type", "rpm", "--architecture", "x86_64", "--latest", "--out", out_.path()});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_TRUE(testutil::Contains(last_.out + last_.err, "is the same file as the input '" + store + "'")) << Describe();
    EXPECT_EQ(ReadFile(store), trusted);
}

TEST_F(UpdateTest, PackageFormatIsProbedWithWhich)
{
    Start({{"x86_64-deb", Metadata({{"24, 5, 1", "d.deb", "d.deb", "deb"}})}}, {});
    TempDir probes;
    // This "which" succeeds only for the tool named in FOUND, so the result does not depend on
    // what the machine has installed. The client is expected to pass the variable on, and the
    // directory stands first in PATH.
    WriteFile(probes.file("which"), "#!/bin/sh\n[ \"$1\" = \"$FOUND\" ]\n", 0755);
    Run({"update", "--architecture", "x86_64"}, {"PATH=" + probes.path() + ":" + kPath, "FOUND=apt"});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("An update for the Orvalt Larkspire Client is available.")) << Describe();
    // Finding apt leads to the deb metadata, and finding rpm below to the rpm metadata. The
    // requested name shows the choice even where the run's status is not looked at.
    EXPECT_EQ(PathsRequested().back(), "/lrx/clients/updates-x86_64-deb.json");

    Run({"update", "--architecture", "x86_64"}, {"PATH=" + probes.path() + ":" + kPath, "FOUND=rpm"});
    EXPECT_EQ(PathsRequested().back(), "/lrx/clients/updates-x86_64-rpm.json");

    // No probe succeeds, so there is no format to fall back on and the command ends with an error
    // instead of guessing.
    Run({"update", "--architecture", "x86_64"}, {"PATH=" + probes.path() + ":" + kPath, "FOUND=none"});
    EXPECT_EQ(last_.status, 1) << Describe();
    EXPECT_THAT(last_.out + last_.err, HasSubstr("Unable to determine the appropriate package format.")) << Describe();
}

TEST_F(UpdateTest, HealthReportsEachVerdictAndAlwaysSucceeds)
{
    TempDir probes;
    WriteFile(probes.file("which"), "#!/bin/sh\n[ \"$1\" = rpm ]\n", 0755);
    const std::string path = "PATH=" + probes.path() + ":" + kPath;
    // The test machine's architecture names the metadata.
    std::string arch = RunProgram({"uname", "-m"}).out;
    // Cuts the line feed that uname prints. If there were nothing else, the search would give
    // npos, and adding 1 makes 0, so the text simply becomes empty.
    arch.erase(arch.find_last_not_of('\n') + 1);

    Start({{arch + "-rpm", Metadata({{"24, 3, 0", "b.rpm", "b.rpm", "rpm", arch}})}}, {});
    Run({"health"}, {path});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Checking for client updates\n")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("- Client is up-to-date.")) << Describe();

    // The document is the rpm one, but its only entry is a deb, so no usable package is left. That
    // also counts as up to date and not as an error.
    Start({{arch + "-rpm", Metadata({{"24, 3, 0", "b.rpm", "b.rpm", "deb", arch}})}}, {});
    Run({"health"}, {path});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Client is up-to-date.")) << Describe();

    // The newest version gets the headline and the other newer one an indented line, although the
    // metadata lists them the other way round.
    Start({{arch + "-rpm", Metadata({{"24, 4, 0", "a.rpm", "a.rpm", "rpm", arch},
                                     {"24, 5, 1", "c.rpm", "c.rpm", "rpm", arch}})}},
          {});
    Run({"health"}, {path});
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Client updates available")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("Available update according to your Sigmount Protect server is 24.5.1\n"))
        << Describe();
    EXPECT_THAT(last_.out, HasSubstr("      Available update 24.4.0\n")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr("You are currently running client version 24.3.0. Get the latest")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr(" update --latest\n")) << Describe();

    // Nothing listens on port 1.
    Start({}, {}, "", "https://localhost:1/lrx/");
    Run({"health"}, {path});
    // Even an unreachable server leaves the status at 0: the failure is part of the report and not
    // of the command's result.
    EXPECT_EQ(last_.status, 0) << Describe();
    EXPECT_THAT(last_.err + last_.out, HasSubstr("Unable to check for updates")) << Describe();
    EXPECT_THAT(last_.out, HasSubstr(" grant --check\n")) << Describe();
}

}  // namespace clientconfig_update_sim_test
