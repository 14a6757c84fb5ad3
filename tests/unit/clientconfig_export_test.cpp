// Export encodings and files of the configuration utility: the
// SubjectPublicKeyInfo of public-key objects against openssl's encoding of
// the same keys (minimal INTEGERs, curve and EdDSA identifiers) and the
// refusals; the certificate writers against openssl (a PEM longer than the
// first buffer, the key of a certificate); output files that are replaced
// only once whole, standard output by any of its names, where two outputs
// land, the files of the run that no output may name; LoadFile on a file
// shorter than its reported size, and its size limit.
#include "capture.h"
#include "clientconfig.h"
#include "configenv.h"
#include "dadara/trace.h"
#include "derpem.h"
#include "outfile.h"
#include "program.h"
#include "sysutil.h"
#include "testkeys.h"
#include "testutil.h"
#include "verbosity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace clientconfig_export_test {

ORVALT_ISOLATE_CONFIG("outfiletest");

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using testutil::ReadFile;
using testutil::StdoutCapture;
using testutil::TempDir;
using testutil::WriteFile;

testutil::ProgramResult Openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram(argv);
}

std::string Bytes(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

// What a writer put into a stream.
struct Written {
    int rc = 0;
    std::string bytes;
};

template <typename Writer>
Written Write(Writer writer, const HsmObject &object)
{
    Written out;
    FILE *file = tmpfile();
    if (!file)
        throw std::runtime_error("tmpfile failed");
    out.rc = writer(&object, file);
    fflush(file);
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.bytes.append(buffer, n);
    fclose(file);
    return out;
}

// A public-key object pointing at the test's bytes (the object owns nothing).
struct KeyObject {
    explicit KeyObject(uint32_t keyType)
    {
        memset(&object, 0, sizeof object);
        object.ObjectType = HSM_CLASS_PUBLIC_KEY;
        object.Label = const_cast<char *>("Test Key");
        object.PublicKey.KeyType = keyType;
    }
    KeyObject &Rsa(const std::string &n, const std::string &e)
    {
        modulus = n;
        exponent = e;
        object.PublicKey.Modulus = U(modulus);
        object.PublicKey.ModulusLength = static_cast<uint32_t>(modulus.size());
        object.PublicKey.Exponent = U(exponent);
        object.PublicKey.ExponentLength = static_cast<uint32_t>(exponent.size());
        return *this;
    }
    KeyObject &Point(const std::string &p, const char *curve)
    {
        point = p;
        object.PublicKey.ECPoint = point.empty() ? nullptr : U(point);
        object.PublicKey.ECPointLength = point.size();
        object.PublicKey.Curve = const_cast<char *>(curve);
        return *this;
    }
    // Copies point at their own bytes.
    KeyObject(const KeyObject &other)
        : object(other.object), modulus(other.modulus), exponent(other.exponent), point(other.point)
    {
        HsmPublicKeyPart &k = object.PublicKey;
        if (k.Modulus)
            k.Modulus = U(modulus);
        if (k.Exponent)
            k.Exponent = U(exponent);
        if (k.ECPoint)
            k.ECPoint = U(point);
    }
    KeyObject &operator=(const KeyObject &) = delete;
    static unsigned char *U(std::string &s) { return reinterpret_cast<unsigned char *>(s.data()); }
    HsmObject object;
    std::string modulus, exponent, point;
};

// Keys made by openssl once for the whole program, with openssl's DER
// SubjectPublicKeyInfo of each.
struct KeyFixture {
    std::string name;
    std::string der;  // openssl's SubjectPublicKeyInfo
    std::string pem;
};

class ExportFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        std::string why;
        ASSERT_TRUE(testutil::MakeTestKeys(dir_->path(), why)) << why;
        for (const std::string &name : testutil::TestKeyNames()) {
            const std::string key = dir_->file(name + ".key");
            ASSERT_EQ(Openssl({"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", key + ".der"}).status, 0);
            ASSERT_EQ(Openssl({"pkey", "-in", key, "-pubout", "-out", key + ".pub"}).status, 0);
            keys_.push_back({name, ReadFile(key + ".der"), ReadFile(key + ".pub")});
        }
        // A certificate, and one whose PEM form is longer than 10240 bytes
        // (many subject alternative names).
        std::string names = "subjectAltName=";
        for (int i = 0; i < 400; ++i)
            names += (i ? ",DNS:host-" : "DNS:host-") + std::to_string(i) + ".build.example.test";
        for (const auto &[file, extension] :
             std::vector<std::pair<std::string, std::string>>{{"small", "keyUsage=digitalSignature"},
                                                              {"big", names}}) {
            const std::string pem = dir_->file(file + ".crt");
            ASSERT_EQ(Openssl({"req", "-x509", "-new", "-key", dir_->file("p256.key"), "-subj",
                               "/O=Orvalt Test/CN=" + file, "-days", "2", "-addext", extension, "-out", pem})
                          .status,
                      0);
            ASSERT_EQ(Openssl({"x509", "-in", pem, "-outform", "DER", "-out", pem + ".der"}).status, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
        keys_.clear();
    }
    static const KeyFixture &Key(const std::string &name)
    {
        for (const KeyFixture &k : keys_)
            if (k.name == name)
                return k;
        throw std::runtime_error("no key " + name);
    }
    static TempDir *dir_;
    static std::vector<KeyFixture> keys_;
};

TempDir *ExportFixtures::dir_ = nullptr;
std::vector<KeyFixture> ExportFixtures::keys_;

// The modulus of openssl's RSA key, as openssl prints it.
std::string RsaModulus(const std::string &key)
{
    testutil::ProgramResult r = Openssl({"rsa", "-in", key, "-noout", "-modulus"});
    size_t at = r.out.find('=');
    std::string hex = at == std::string::npos ? "" : r.out.substr(at + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return testutil::Unhex(hex);
}

// ---------------------------------------------------------------------------
// SubjectPublicKeyInfo of public-key objects.

TEST_F(ExportFixtures, PublicKeysEncodeAsOpensslEncodesThem)
{
    StdoutCapture out;
    const std::string modulus = RsaModulus(dir_->file("rsa.key"));
    ASSERT_EQ(modulus.size(), 256u);
    ASSERT_GE(static_cast<unsigned char>(modulus[0]), 0x80);  // the top bit set: a zero byte goes in front
    struct Case {
        const char *key;
        KeyObject object;
    };
    // EC and EdDSA points are the end of openssl's encoding.
    auto tail = [](const std::string &der, size_t n) { return der.substr(der.size() - n); };
    const Case cases[] = {
        {"rsa", KeyObject(HSM_KEY_RSA).Rsa(modulus, std::string("\x01\x00\x01", 3))},
        // Leading zero bytes as a server may send them are not part of the number.
        {"rsa", KeyObject(HSM_KEY_RSA).Rsa(std::string(2, '\0') + modulus, std::string("\x00\x01\x00\x01", 4))},
        {"p256", KeyObject(HSM_KEY_EC).Point(tail(Key("p256").der, 65), "P256")},
        {"p384", KeyObject(HSM_KEY_EC).Point(tail(Key("p384").der, 97), "p384")},  // curve names in any case
        {"p521", KeyObject(HSM_KEY_EC).Point(tail(Key("p521").der, 133), "P521")},
        {"ed25519", KeyObject(HSM_KEY_EDDSA).Point(tail(Key("ed25519").der, 32), "25519")},
        {"ed448", KeyObject(HSM_KEY_EDDSA).Point(tail(Key("ed448").der, 57), "448")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        unsigned char *der = nullptr;
        size_t length = 0;
        ASSERT_EQ(pubKeyToASN1(&c.object.object, &der, &length), 0) << out.Text();
        EXPECT_EQ(Bytes(der, length), Key(c.key).der);
        EXPECT_EQ(der[length], 0);  // followed by a zero byte
        free(der);
        EXPECT_EQ(Write(writeHsmObjectPubKeyDER, c.object.object).bytes, Key(c.key).der);
        EXPECT_EQ(Write(writeHsmObjectPubKeyPEM, c.object.object).bytes, Key(c.key).pem);
        EXPECT_EQ(Write(writeHsmObjectDER, c.object.object).bytes, Key(c.key).der);
        EXPECT_EQ(Write(writeHsmObjectPEM, c.object.object).bytes, Key(c.key).pem);
    }
    EXPECT_EQ(out.Text(), "");
}

TEST(PublicKeyEncoding, MinimalIntegers)
{
    struct Case {
        std::string modulus, exponent, der;
    };
    const Case cases[] = {
        // Leading zeros dropped; a zero byte in front of a set top bit.
        {testutil::Unhex("00008001"), testutil::Unhex("0000010001"),
         "301e300d06092a864886f70d0101010500030d00300a02030080010203010001"},
        {testutil::Unhex("7f"), testutil::Unhex("03"), "301a300d06092a864886f70d0101010500030900300602017f020103"},
        // A number of zero bytes only is the INTEGER 0.
        {testutil::Unhex("0000"), testutil::Unhex("03"), "301a300d06092a864886f70d01010105000309003006020100020103"},
    };
    for (const Case &c : cases) {
        KeyObject key(HSM_KEY_RSA);
        key.Rsa(c.modulus, c.exponent);
        unsigned char *der = nullptr;
        size_t length = 0;
        ASSERT_EQ(pubKeyToASN1(&key.object, &der, &length), 0);
        EXPECT_EQ(testutil::Hex(Bytes(der, length)), c.der);
        free(der);
    }
}

// Keys that cannot be encoded are refused with a message, and the writers
// write nothing for them.
TEST(PublicKeyEncoding, RefusedKeysWriteNothing)
{
    const std::string point32(32, '\x11'), point65 = "\x04" + std::string(64, '\x22');
    struct Case {
        const char *what;
        KeyObject object;
        int code;
        const char *message;
    };
    const Case cases[] = {
        {"RSA without modulus", KeyObject(HSM_KEY_RSA).Rsa("", "\x03"), -702,
         "ERROR: The public key 'Test Key' holds no key material.\n"},
        {"RSA without exponent", KeyObject(HSM_KEY_RSA).Rsa("\x7f", ""), -702,
         "ERROR: The public key 'Test Key' holds no key material.\n"},
        {"EC without point", KeyObject(HSM_KEY_EC).Point("", "P256"), -702,
         "ERROR: The public key 'Test Key' holds no key material.\n"},
        {"EC of an unknown curve", KeyObject(HSM_KEY_EC).Point(point65, "P224"), -812,
         "ERROR: Key type not supported.\n"},
        {"EC without curve", KeyObject(HSM_KEY_EC).Point(point65, nullptr), -812, "ERROR: Key type not supported.\n"},
        {"EdDSA of 31 bytes", KeyObject(HSM_KEY_EDDSA).Point(point32.substr(1), "25519"), -812,
         "ERROR: Key type not supported.\n"},
        {"EdDSA without point", KeyObject(HSM_KEY_EDDSA).Point("", "25519"), -702,
         "ERROR: The public key 'Test Key' holds no key material.\n"},
        {"ML-DSA", KeyObject(HSM_KEY_MLDSA).Point(point32, nullptr), -812, "ERROR: Key type not supported.\n"},
        {"DSA", KeyObject(HSM_KEY_DSA).Rsa("\x7f", "\x03"), -812, "ERROR: Key type not supported.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        unsigned char *der = reinterpret_cast<unsigned char *>(1);
        size_t length = 99;
        EXPECT_EQ(pubKeyToASN1(&c.object.object, &der, &length), c.code);
        EXPECT_EQ(der, nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(out.Take(), c.message);
        Written w = Write(writeHsmObjectPubKeyDER, c.object.object);
        EXPECT_EQ(w.rc, -894);
        EXPECT_EQ(w.bytes, "");
        EXPECT_EQ(out.Take(), std::string(c.message) + "ERROR: PEM export failed. [1/" + std::to_string(c.code) + "]\n");
        w = Write(writeHsmObjectPubKeyPEM, c.object.object);
        EXPECT_EQ(w.rc, -1082);
        EXPECT_EQ(w.bytes, "");
    }
    EXPECT_EQ(pubKeyToASN1(nullptr, nullptr, nullptr), -702);
}

// ---------------------------------------------------------------------------
// Certificates.

struct CertObject {
    explicit CertObject(std::string der) : value(std::move(der))
    {
        memset(&object, 0, sizeof object);
        object.ObjectType = HSM_CLASS_CERTIFICATE;
        object.Label = const_cast<char *>("Build");
        object.Certificate.Value = value.empty() ? nullptr : reinterpret_cast<unsigned char *>(value.data());
        object.Certificate.ValueLength = value.size();
    }
    std::string value;
    HsmObject object;
};

TEST_F(ExportFixtures, CertificatesAndTheirKeysAsOpensslWritesThem)
{
    StdoutCapture out;
    for (const std::string name : {"small", "big"}) {
        SCOPED_TRACE(name);
        const std::string pem = dir_->file(name + ".crt");
        CertObject cert(ReadFile(pem + ".der"));
        EXPECT_EQ(Write(writeHsmObjectCertDER, cert.object).bytes, cert.value);
        EXPECT_EQ(Write(writeHsmObjectDER, cert.object).bytes, cert.value);
        const std::string expected = Openssl({"x509", "-in", pem, "-outform", "PEM"}).out;
        Written w = Write(writeHsmObjectCertPEM, cert.object);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(w.bytes, expected);
        EXPECT_EQ(Write(writeHsmObjectPEM, cert.object).bytes, expected);
        if (name == "big") {
            EXPECT_GT(w.bytes.size(), 10240u);
        }
        // The key of the certificate.
        EXPECT_EQ(Write(writeHsmObjectPubKeyDER, cert.object).bytes, Key("p256").der);
        EXPECT_EQ(Write(writeHsmObjectPubKeyPEM, cert.object).bytes, Key("p256").pem);
    }
    EXPECT_EQ(out.Text(), "");
}

TEST(CertificateWriters, NothingWithoutCertificateData)
{
    StdoutCapture out;
    const std::string message = "ERROR: The certificate 'Build' holds no certificate data.\n";
    CertObject empty("");
    struct Case {
        int (*writer)(const HsmObject *, FILE *);
        int code;
    };
    const Case cases[] = {{writeHsmObjectCertDER, -686},   {writeHsmObjectCertPEM, -1002},
                          {writeHsmObjectPubKeyDER, -856}, {writeHsmObjectPubKeyPEM, -1033},
                          {writeHsmObjectDER, -686},       {writeHsmObjectPEM, -1002}};
    for (const Case &c : cases) {
        Written w = Write(c.writer, empty.object);
        EXPECT_EQ(w.rc, c.code);
        EXPECT_EQ(w.bytes, "");
        EXPECT_EQ(out.Take(), message);
    }
    // Data that is no certificate: its key cannot be taken.
    CertObject garbage("not a certificate");
    Written w = Write(writeHsmObjectPubKeyPEM, garbage.object);
    EXPECT_EQ(w.rc, -1033);
    EXPECT_EQ(w.bytes, "");
    EXPECT_EQ(out.Take().rfind("ERROR: PEM export failed. [1/-", 0), 0u);
    // Objects of other classes are not written.
    CertObject other(garbage.value);
    other.object.ObjectType = HSM_CLASS_PRIVATE_KEY;
    EXPECT_EQ(Write(writeHsmObjectDER, other.object).rc, -929);
    EXPECT_EQ(Write(writeHsmObjectPEM, other.object).rc, -1147);
    EXPECT_EQ(Write(writeHsmObjectPubKeyDER, other.object).rc, -909);
    EXPECT_EQ(Write(writeHsmObjectPubKeyPEM, other.object).rc, -1127);
    EXPECT_EQ(out.Take(), "");
}

TEST(CertificateWriters, WriteFailureIsReported)
{
    StdoutCapture out;
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    CertObject cert(std::string(100, 'x'));
    EXPECT_EQ(writeHsmObjectCertDER(&cert.object, full), -686);
    EXPECT_EQ(writeHsmObjectCertPEM(&cert.object, full), -1002);
    fclose(full);
    const std::string text = out.Text();
    EXPECT_EQ(text, "ERROR: Failed to write certificate. [" + std::to_string(ENOSPC) +
                        "]\nERROR: Failed to write certificate. [" + std::to_string(ENOSPC) + "]\n");
}

// ---------------------------------------------------------------------------
// Output files.

struct stat Stat(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    stat(path.c_str(), &st);
    return st;
}

bool Put(OutputFile &out, const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), out.file()) == text.size();
}

TEST(OutputFiles, ReplacedOnlyWhenWhole)
{
    TempDir dir;
    const std::string path = dir.file("cert.pem");
    // A new file: mode 0644 whatever the umask, which stays as it was (later
    // files of the process, such as the trace log, keep their own modes);
    // nothing else left in the directory.
    const mode_t umaskBefore = umask(077);
    {
        OutputFile out;
        ASSERT_TRUE(out.Open(path.c_str()));
        EXPECT_EQ(testutil::DirectoryEntries(dir.path()).size(), 1u);  // the temporary file beside it
        EXPECT_THAT(testutil::DirectoryEntries(dir.path()), Not(Contains("cert.pem")));
        ASSERT_TRUE(Put(out, "first"));
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_EQ(Stat(path).st_mode & 07777, 0644u);
    EXPECT_EQ(umask(umaskBefore), 077u);
    EXPECT_THAT(testutil::DirectoryEntries(dir.path()), ElementsAre("cert.pem"));
    // Dropped or failed: the old file stays as it was.
    {
        OutputFile out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(Put(out, "half"));
    }
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_THAT(testutil::DirectoryEntries(dir.path()), ElementsAre("cert.pem"));
    // Replaced: a new file in its place that keeps the old one's mode.
    chmod(path.c_str(), 0600);
    const ino_t before = Stat(path).st_ino;
    {
        OutputFile out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(Put(out, "second"));
        ASSERT_TRUE(out.Commit());
    }
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_NE(Stat(path).st_ino, before);
    EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
    // Through a symbolic link: the file it points at is replaced, the link stays.
    const std::string link = dir.file("current.pem");
    ASSERT_EQ(symlink("cert.pem", link.c_str()), 0);
    {
        OutputFile out;
        ASSERT_TRUE(out.Open(link.c_str()));
        ASSERT_TRUE(Put(out, "third"));
        ASSERT_TRUE(out.Commit());
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(path), "third");
    EXPECT_THAT(testutil::DirectoryEntries(dir.path()), UnorderedElementsAre("cert.pem", "current.pem"));
}

TEST(OutputFiles, DirectoriesDevicesAndMissingDirectories)
{
    TempDir dir;
    struct Case {
        std::string path;
        bool opens;
        int error;      // of Open, when it fails
        bool commits;   // small content
    };
    const Case cases[] = {
        {dir.path(), false, EISDIR, false},
        {dir.file("missing/cert.pem"), false, ENOENT, false},
        {"/dev/null", true, 0, true},   // written directly: nothing to replace
        {"/dev/full", true, 0, false},  // the flush fails
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        OutputFile out;
        errno = 0;
        ASSERT_EQ(out.Open(c.path.c_str()), c.opens);
        if (!c.opens) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_TRUE(Put(out, "certificate"));
        EXPECT_EQ(out.Commit(), c.commits);
        if (!c.commits) {
            EXPECT_EQ(errno, ENOSPC);
        }
    }
    EXPECT_THAT(testutil::DirectoryEntries(dir.path()), IsEmpty());
}

// Standard output by any name that leads to it: the file descriptor 1 is
// open on (here a file), through a link or a hard link too; OutputFile then
// writes that very file, not a replacement of it.
TEST(OutputFiles, StandardOutputByAnyName)
{
    TempDir dir;
    const std::string file = dir.file("out.bin"), other = dir.file("other.bin");
    WriteFile(file, "");
    WriteFile(other, "");
    ASSERT_EQ(symlink(file.c_str(), dir.file("soft").c_str()), 0);
    ASSERT_EQ(link(file.c_str(), dir.file("hard").c_str()), 0);
    const ino_t inode = Stat(file).st_ino;
    struct Case {
        std::string path;
        bool standard;
    };
    const std::vector<Case> cases = {
        {"-", true},           {"/dev/stdout", true}, {"/dev/fd/1", true}, {file, true},
        {dir.file("soft"), true}, {dir.file("hard"), true}, {other, false}, {dir.file("missing"), false},
        {"", false},
    };
    std::vector<bool> seen;
    bool opened = false, committed = false;
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
    close(fd);
    for (const Case &c : cases)
        seen.push_back(IsStandardOutput(c.path.c_str()));
    {
        OutputFile out;
        opened = out.Open(dir.file("soft").c_str());
        committed = opened && Put(out, "signature") && out.Commit();
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(seen[i], cases[i].standard) << cases[i].path;
    EXPECT_FALSE(IsStandardOutput(nullptr));
    EXPECT_TRUE(opened);
    EXPECT_TRUE(committed);
    EXPECT_EQ(ReadFile(file), "signature");
    EXPECT_EQ(Stat(file).st_ino, inode);
    EXPECT_THAT(testutil::DirectoryEntries(dir.path()), UnorderedElementsAre("out.bin", "other.bin", "soft", "hard"));
}

// Where a write lands: the file a path leads to, or the name it would take
// in its directory however the directory is spelt.
TEST(OutputFiles, SameDestination)
{
    TempDir dir;
    WriteFile(dir.file("a"), "a");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a", dir.file("soft").c_str()), 0);
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {dir.file("a"), dir.file("sub/../a"), true},
        {dir.file("a"), dir.file("soft"), true},
        {dir.file("a"), dir.file("hard"), true},
        {dir.file("new"), dir.file("sub/../new"), true},
        {dir.file("new"), dir.file("./new"), true},
        {dir.file("new"), dir.file("New"), false},
        {dir.file("new"), dir.file("sub/new"), false},
        {dir.file("a"), dir.file("new"), false},
        // A dangling link is replaced itself, not the file it names.
        {dir.file("dangling"), dir.file("missing"), false},
        {dir.file("no/x"), dir.file("no/x"), true},
        {dir.file("no/x"), dir.file("./no/x"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SameDestination(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
        EXPECT_EQ(SameDestination(c.b.c_str(), c.a.c_str()), c.same) << c.b << " " << c.a;
    }
    EXPECT_FALSE(SameDestination(nullptr, dir.file("a").c_str()));
}

// The files every command of the run reads are never an output, whether
// they exist or not, by any name: the configuration files of the driver,
// its trace configuration (in the home directory; only named here, never
// made) and the open trace log.
TEST(OutputFiles, FilesOfTheRunAreNeverOutputs)
{
    TempDir dir;
    // The driver of a run, and its trace, for this test only.
    struct Driver {
        Driver() : before(configDriver) { configDriver = "outfiletest"; }
        ~Driver()
        {
            QTraceShutdown();
            configDriver = before;
        }
        const char *before;
    } driver;
    const std::string user = getenv("OUTFILETESTUSERCONFIG"), machine = getenv("OUTFILETESTMACHINECONFIG");
    WriteFile(user, "#\n");
    char *home = GetHomeDir(".orvaltoutfiletesttrace");
    ASSERT_NE(home, nullptr);
    const std::string traceConfig = home;
    free(home);
    ASSERT_FALSE(testutil::Exists(traceConfig));
    testutil::ScopedEnv traceFile("DADARATRACEFILE", dir.file("trace-").c_str());
    QTraceNameInit("outfiletest");  // the driver's end shuts it down
    const char *logPath = QTraceLogPath();
    const std::string log = logPath ? logPath : "";
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(symlink(user.c_str(), dir.file("config.link").c_str()), 0);
    ASSERT_EQ(symlink(log.c_str(), dir.file("log.link").c_str()), 0);
    // Another spelling of a path: its directory with "/." behind it.
    auto spelled = [](const std::string &path) {
        const size_t slash = path.rfind('/');
        return path.substr(0, slash) + "/." + path.substr(slash);
    };
    struct Case {
        std::string output, file;
    };
    const Case cases[] = {
        {user, user},
        {dir.file("config.link"), user},
        {machine, machine},
        {spelled(machine), machine},
        {log, log},
        {dir.file("log.link"), log},
        {traceConfig, traceConfig},
        {spelled(traceConfig), traceConfig},
    };
    for (const Case &c : cases) {
        StdoutCapture out;
        EXPECT_FALSE(OutputIsNotAnInput(c.output.c_str(), {}));
        EXPECT_EQ(out.Text(), "ERROR: The output file '" + c.output + "' is the same file as the input '" + c.file +
                                  "'; choose another output file.\n");
    }
    {
        StdoutCapture out;
        EXPECT_TRUE(OutputIsNotAnInput(dir.file("signature.bin").c_str(), {}));
        EXPECT_EQ(out.Text(), "");
    }
    EXPECT_FALSE(testutil::Exists(traceConfig));
}

// ---------------------------------------------------------------------------
// Whole-file reads.

// Files larger than the limit are refused before anything is allocated or
// read, named with the limit; at the limit they are read.
TEST(LoadFileTest, SizeLimit)
{
    TempDir dir;
    struct Case {
        off_t size;
        bool read;
    };
    const Case cases[] = {{off_t{kMaxLoadedFile}, true}, {off_t{kMaxLoadedFile} + 1, false}, {off_t{1} << 40, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("big");
        WriteFile(path, "x");
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        char *data = nullptr;
        size_t length = 0;
        StdoutCapture out;
        errno = 0;
        EXPECT_EQ(LoadFile(path.c_str(), &data, &length, 0, 0), c.read ? 1 : 0);
        if (c.read) {
            EXPECT_EQ(length, kMaxLoadedFile);
            EXPECT_EQ(out.Text(), "");
        } else {
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(out.Text(), "ERROR: File '" + path + "' exceeds maximum allowed size 1048576.\n");
        }
        free(data);
        // Quietly: the same refusal, no message.
        StdoutCapture quiet;
        EXPECT_EQ(LoadFile(path.c_str(), nullptr, nullptr, 1, 0), c.read ? 1 : 0);
        EXPECT_EQ(quiet.Text(), "");
    }
}

TEST(LoadFileTest, FileShorterThanItsSizeGivesWhatItHolds)
{
    // Kernel attribute files report a size of a page and hold a few bytes.
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 16)
        GTEST_SKIP() << path << " is not there or not shorter than its size";
    std::ifstream in(path);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(expected.size(), static_cast<size_t>(st.st_size));
    char *data = nullptr;
    size_t length = 0;
    StdoutCapture out;
    ASSERT_EQ(LoadFile(path.c_str(), &data, &length, 0, 0), 1);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(data), expected);  // zero-terminated right after what was read
    free(data);
    EXPECT_EQ(out.Text(), "");
}

}  // namespace clientconfig_export_test
