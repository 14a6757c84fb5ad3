// Memory that held a credential is wiped before it is given back: every
// block freed on the test's own thread while a check runs is searched for the
// check's secrets just before it returns to the allocator. Covers the HTTP
// client (request, receive buffer, reply body and its growth, cookies, the
// session itself), the streaming writes, the REST and grant layers against
// the simulator, the readers of signing-server and grant replies, and the
// key files of the configuration utility's storekey.
#include "configenv.h"
#include "handle.h"
#include "hsmapi_internal.h"
#include "hsmcrypto.h"
#include "http.h"
#include "netpeers.h"
#include "oauth.h"
#include "rest.h"
#include "sim_client.h"
#include "sim_fixture.h"
#include "storekey_internal.h"
#include "testutil.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

ORVALT_ISOLATE_CONFIG("wipetest");

// How frees are observed: the sanitizers' free hook, or (plain builds) an
// own free() in front of the C library's. A tracked build replaces free by a
// macro and cannot be observed this way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WIPE_OBSERVER_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WIPE_OBSERVER_HOOK 1
#endif
#endif
#if !defined(WIPE_OBSERVER_HOOK) && !defined(free)
#define WIPE_OBSERVER_OWN_FREE 1
#endif

namespace {

constexpr size_t kMaxSecrets = 6;

// The secrets of the running check; read by the free hook, so plain arrays.
struct Secrets {
    const char *text[kMaxSecrets] = {};
    size_t count = 0;
};
Secrets g_secrets;
std::atomic<int> g_found{0};
std::atomic<int> g_frees{0};
char g_first_found[64];
thread_local bool t_watching = false;

void Inspect(const void *block, size_t size)
{
    if (!t_watching || !block)
        return;
    g_frees.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < g_secrets.count; ++i) {
        const char *s = g_secrets.text[i];
        if (memmem(block, size, s, strlen(s))) {
            if (g_found.fetch_add(1) == 0)
                snprintf(g_first_found, sizeof g_first_found, "%s", s);
        }
    }
}

}  // namespace

#if defined(WIPE_OBSERVER_HOOK)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
namespace {
void FreeHook(const volatile void *p)
{
    if (t_watching && p)
        Inspect(const_cast<const void *>(p), __sanitizer_get_allocated_size(p));
}
// A slot is found by its malloc hook: a null one would match an empty slot
// without filling it.
void MallocHook(const volatile void *, size_t) {}
bool InstallObserver()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;
    return installed;
}
}  // namespace
#elif defined(WIPE_OBSERVER_OWN_FREE)
extern "C" void __libc_free(void *p);
extern "C" void free(void *p)
{
    if (t_watching && p)
        Inspect(p, malloc_usable_size(p));
    __libc_free(p);
}
namespace {
bool InstallObserver()
{
    return true;
}
}  // namespace
#else
namespace {
bool InstallObserver()
{
    return false;
}
}  // namespace
#endif

namespace {

using testutil::ScriptedConnection;
using testutil::ScriptedServer;

// Watches the frees of this thread for the given secrets while it lives.
class FreeWatch {
public:
    explicit FreeWatch(std::initializer_list<const char *> secrets)
    {
        g_secrets = Secrets{};
        for (const char *s : secrets)
            g_secrets.text[g_secrets.count++] = s;
        g_found = 0;
        g_frees = 0;
        g_first_found[0] = '\0';
        t_watching = true;
    }
    ~FreeWatch() { Stop(); }
    void Stop() { t_watching = false; }
    int found() const { return g_found.load(); }
    int frees() const { return g_frees.load(); }
    std::string first() const { return g_first_found; }
};

#define REQUIRE_OBSERVER()                                                                   \
    do {                                                                                     \
        if (!InstallObserver())                                                              \
            GTEST_SKIP() << "frees cannot be observed in a build that replaces free()";     \
    } while (0)

constexpr char kPassword[] = "PW-q7Hk2mZx9vLr";
constexpr char kAccess[] = "AT-3fJ8wPq2LxZk";
constexpr char kRefresh[] = "RT-9sDd4NcB1yTe";
constexpr char kCookie[] = "SID-Hq8vX2kLm5Zp";
constexpr char kPlain[] = "PLAIN-Xy7Vb3Nq0Wc";

// A chunked reply in small chunks, padded so that the body buffer grows
// several times while the secrets are in it.
std::string ChunkedGrantReply()
{
    std::string body = std::string("{\"access_token\": \"") + kAccess + "\", \"refresh_token\": \"" + kRefresh +
                       "\", \"pad\": \"" + std::string(40000, 'p') + "\"}";
    std::string reply = std::string("HTTP/1.1 200 OK\r\nSet-Cookie: ") + kCookie +
                        "; HttpOnly\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 300) {
        std::string piece = body.substr(at, 300);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        reply += size + piece + "\r\n";
    }
    return reply + "0\r\n\r\n";
}

TEST(SecretWipe, TheObserverSeesAnUnwipedBlock)
{
    REQUIRE_OBSERVER();
    std::string *leak = new std::string(std::string(kPlain) + std::string(64, 'x'));
    FreeWatch watch({kPlain});
    delete leak;
    watch.Stop();
    EXPECT_EQ(watch.found(), 1);
}

// The reply body is left in the session (never handed over) and the session
// itself is freed: body, receive buffer and header fields must all be clean.
TEST(SecretWipe, SessionGivesBackNoRequestOrReplyBytes)
{
    REQUIRE_OBSERVER();
    const std::string reply = ChunkedGrantReply();
    ScriptedServer server([&reply](int, ScriptedConnection &c) {
        while (!c.ReadRequest().empty())
            c.Send(reply);
    });
    const std::string url = server.url("/vavared/authorize/oauth");
    char body[128], extra[128], err[HTTP_ERROR_TEXT_SIZE] = "";
    snprintf(body, sizeof body, "{\"username\": \"u\", \"password\": \"%s\"}", kPassword);
    snprintf(extra, sizeof extra, "Content-type: application/json\r\nAuthorization: Bearer %s", kRefresh);
    int status = 0;
    uint64_t capacity = 0, length = 0;
    FreeWatch watch({kPassword, kAccess, kRefresh, kCookie});
    {
        auto s = std::make_unique<HttpSession>();
        http_init(s.get(), 1);
        s->allocate_body = AllocateBodyInternal;
        http_set_network_timeout(s.get(), 5000, 5000, 5000);
        http_set_proxy(s.get(), DadAraWebProxyDisabled, nullptr, nullptr);
        status = http_post(s.get(), url.c_str(), extra, body, err);
        capacity = s->body_capacity;
        length = s->body_length;
    }
    watch.Stop();
    SecureWipe(body, sizeof body);
    ASSERT_EQ(status, 200) << err;
    EXPECT_GT(length, 40000u);
    EXPECT_GE(capacity, length);
    EXPECT_GT(watch.frees(), 3);  // the body grew: older buffers were given back
    EXPECT_EQ(watch.found(), 0) << "freed unwiped: " << watch.first();
}

// Streaming writes: the head (with a cookie) and the body pieces.
TEST(SecretWipe, StreamedRequestPiecesAreWiped)
{
    REQUIRE_OBSERVER();
    ScriptedServer server([](int, ScriptedConnection &c) { c.ReadAll(2000); });
    const std::string url = server.url("/upload");
    for (uint32_t chunked : {1u, 0u}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        int head = -1, piece = -1, end = -1;
        {
            FreeWatch watch({kCookie, kPassword});
            {
                auto s = std::make_unique<HttpSession>();
                http_init(s.get(), 1);
                http_set_proxy(s.get(), DadAraWebProxyDisabled, nullptr, nullptr);
                ASSERT_EQ(http_open(s.get(), url.c_str()), 0);
                snprintf(s->request.method, sizeof s->request.method, "POST");
                snprintf(s->request.content_type, sizeof s->request.content_type, "text/plain");
                snprintf(s->request.cookie, sizeof s->request.cookie, "%s", kCookie);
                s->request.chunked = chunked;
                s->request.content_length = static_cast<int64_t>(strlen(kPassword));
                head = http_write_header(s.get());
                piece = http_write(s.get(), kPassword, static_cast<int64_t>(strlen(kPassword)));
                end = http_write_end(s.get());
            }
            watch.Stop();
            EXPECT_EQ(watch.found(), 0) << "freed unwiped: " << watch.first();
        }
        EXPECT_EQ(head, 0);
        EXPECT_EQ(piece, static_cast<int>(strlen(kPassword)));
        EXPECT_EQ(end, chunked ? 5 : 0);
    }
    server.WaitIdle(60000, 2);
}

// A password grant through the REST layer to the simulator over TLS, the
// reply sent in small chunks and read by the grant-reply reader.
TEST(SecretWipe, GrantThroughTheSimulator)
{
    REQUIRE_OBSERVER();
    testutil::SimOptions o;
    o.scenario = std::string(R"({"users": {"alice": "pw"}, "scripts": {"/vavared/authorize/oauth": [)") +
                 R"({"status": 200, "chunked": true, "chunk_size": 97, "json": {"access_token": ")" + kAccess +
                 R"(", "refresh_token": ")" + kRefresh + R"(", "expires": 1700003600, "scope": ")" +
                 std::string(30000, 's') + R"(", "identity": "alice"}}]}})";
    testutil::SimServer sim(o);
    testutil::SetUserValues("wipetest", testutil::SimServerValues(sim));
    testutil::ClientHandle h("wipetest");
    char body[160];
    snprintf(body, sizeof body, "{ \"username\": \"alice\", \"password\": \"%s\", \"client_id\": \"c\" }", kPassword);
    int ok = 0;
    bool access_seen = false, refresh_seen = false;
    FreeWatch watch({kPassword, kAccess, kRefresh});
    {
        AuthServerResponse r{};
        ok = AuthRestExecute(h, 0, "POST", "authorize/oauth", "Content-type: application/json", body, strlen(body),
                             ProcessAuthServerResult, &r);
        access_seen = r.access_token && strcmp(r.access_token, kAccess) == 0;
        refresh_seen = r.refresh_token && strcmp(r.refresh_token, kRefresh) == 0;
        FreeAuthServerResponse(&r);
    }
    watch.Stop();
    SecureWipe(body, sizeof body);
    ASSERT_EQ(ok, 1) << testutil::ErrorText(h);
    EXPECT_TRUE(access_seen);
    EXPECT_TRUE(refresh_seen);
    EXPECT_EQ(watch.found(), 0) << "freed unwiped: " << watch.first();
}

// The token of a text that is one JSON string ("..."): its inside.
jsmntok_t WholeStringToken(const std::string &json)
{
    jsmntok_t t{};
    t.type = JSMN_STRING;
    t.start = 1;
    t.end = static_cast<int>(json.size()) - 1;
    return t;
}

// The readers of replies: what they copy and drop, on success and on refusal.
TEST(SecretWipe, ReplyReadersWipeWhatTheyDrop)
{
    REQUIRE_OBSERVER();
    // Base64 of kPlain ("PLAIN-Xy7Vb3Nq0Wc").
    const char *plain_b64 = "UExBSU4tWHk3VmIzTnEwV2M=";
    struct Case {
        const char *name;
        std::string json;
        const char *secret;
    } cases[] = {
        {"text with a refused escape", std::string("\"") + kPlain + "\\u0000\"", kPlain},
        {"crypto result", std::string("{\"Success\": true, \"ResultData\": \"") + plain_b64 + "\"}", kPlain},
        {"crypto result not Base64", std::string("{\"Success\": true, \"ResultData\": \"") + kPlain + "!\"}", kPlain},
        {"duplicate crypto result", std::string("{\"ResultData\": \"") + plain_b64 + "\", \"ResultData\": \"AAAA\"}",
         kPlain},
        {"grant with a refused escape", std::string("{\"access_token\": \"") + kAccess + "\\u0000\"}", kAccess},
        {"grant", std::string("{\"access_token\": \"") + kAccess + "\", \"refresh_token\": \"" + kRefresh + "\"}",
         kAccess},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreeWatch watch({c.secret, plain_b64});
        if (c.json[0] == '"') {
            char *text = nullptr;
            jsmntok_t t = WholeStringToken(c.json);
            EXPECT_TRUE(HsmApiCopyText(c.json.c_str(), t, &text));
            EXPECT_EQ(text, nullptr);
        } else if (c.json.find("ResultData") != std::string::npos) {
            HsmApiResponse r{};
            ParseHsmCryptoReply(c.json.c_str(), c.json.size(), &r);
            FreeHsmApiResponse(&r);
        } else {
            AuthServerResponse r{};
            EXPECT_EQ(ParseAuthServerResponse(c.json.c_str(), c.json.size(), &r), 0);
            FreeAuthServerResponse(&r);
        }
        watch.Stop();
        EXPECT_EQ(watch.found(), 0) << "freed unwiped: " << watch.first();
    }
}

// storekey's key files: the buffer that held a private key file is wiped
// when it is unloaded, also when a decrypted key took the file's place
// (decrypted by Mbed TLS, or here: PBES2 with AES, Ed25519).
TEST(SecretWipe, StoreKeyFilesAreWipedWhenUnloaded)
{
    REQUIRE_OBSERVER();
    testutil::TempDir dir;
    const std::string plain = dir.file("rsa.pem"), encrypted = dir.file("rsa-aes.pem");
    const std::string pbes2 = dir.file("rsa-pbes2.pem");
    const std::string ed = dir.file("ed.pem"), edEncrypted = dir.file("ed-aes.pem");
    for (const std::vector<std::string> &step :
         {std::vector<std::string>{"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                   "-out", dir.file("pkcs8.pem")},
          std::vector<std::string>{"openssl", "pkey", "-in", dir.file("pkcs8.pem"), "-traditional", "-out", plain},
          std::vector<std::string>{"openssl", "pkey", "-in", plain, "-traditional", "-aes128", "-passout",
                                   "pass:Pa55", "-out", encrypted},
          std::vector<std::string>{"openssl", "pkcs8", "-topk8", "-in", plain, "-passout", "pass:Pa55", "-out",
                                   pbes2},
          std::vector<std::string>{"openssl", "genpkey", "-algorithm", "ED25519", "-out", ed},
          std::vector<std::string>{"openssl", "pkey", "-in", ed, "-aes-256-cbc", "-passout", "pass:Pa55", "-out",
                                   edEncrypted}}) {
        testutil::ProgramResult r = testutil::RunProgram(step);
        ASSERT_EQ(r.status, 0) << step[1] << ": " << r.err;
    }
    testutil::ClientHandle h("wipetest");

    struct Case {
        const char *name;
        std::string path;
        const char *password;
        std::string plainPath;  // what decryption puts back, byte for byte
    } cases[] = {{"plain", plain, nullptr, plain},
                 {"decrypted", encrypted, "Pa55", plain},
                 {"PBES2", pbes2, "Pa55", plain},
                 {"Ed25519", ed, nullptr, ed},
                 {"Ed25519 PBES2", edEncrypted, "Pa55", ed}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A line of the key's base64 from the middle of the PEM.
        const std::string pem = testutil::ReadFile(c.plainPath);
        const size_t start = pem.find('\n', pem.size() / 2 - 32) + 1;
        const std::string line = pem.substr(start, pem.find('\n', start) - start);
        ASSERT_EQ(line.size(), 64u) << pem;
        KeyFile file;
        file.path = c.path;
        int loaded = 0;
        bool holds = false;
        FreeWatch watch({line.c_str()});
        loaded = loadFile(file);
        if (c.password)
            decryptFile(file, c.password, h);
        holds = file.data && file.size == pem.size() && memcmp(file.data, pem.data(), pem.size()) == 0;
        unloadFile(file);
        watch.Stop();
        ASSERT_EQ(loaded, 1);
        EXPECT_TRUE(holds) << "the loaded key is not the plain PEM";
        EXPECT_GE(watch.frees(), 1);
        EXPECT_EQ(watch.found(), 0) << "freed unwiped: " << watch.first();
    }
}

}  // namespace
