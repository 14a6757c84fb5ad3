// The object cache against scripted "api/getobjects" replies of the
// simulator over TLS: duplicates, numbering of objects without a handle,
// when the server is asked again, the cache's records handed back to
// DadAraFreeObjectList, a fill at start-up, and two threads on an empty
// cache.
#include "cache.h"
#include "configenv.h"
#include "errors.h"
#include "handle.h"
#include "sim_client.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cache_sim_test {

ORVALT_ISOLATE_CONFIG("cachesim");

using testutil::ClientHandle;
using testutil::ErrorText;
using testutil::RequestsTo;
using testutil::SimServer;

const std::string kInstance = "cachesim";
const std::string kGetObjects = "/dezeve/api/getobjects";

// A certificate, public key or private key record as the server sends it.
std::string Record(int handle, const std::string &key_id, const std::string &label, const std::string &more = "",
                   int object_type = 1)
{
    std::string r = "{\"ObjectType\": " + std::to_string(object_type) + R"(, "Token": true, "KeyId": ")" + key_id +
                    R"(", "Label": ")" + label + "\"";
    if (handle)
        r += ", \"Handle\": " + std::to_string(handle);
    return r + more + "}";
}

// Unlock calls of a handle that let a test hold a thread right after it
// released one of the handle's mutexes.
struct UnlockHook {
    void *mutex = nullptr;
    std::thread::id thread;
    std::function<void()> then;
    std::atomic<bool> armed{false};
};
UnlockHook g_unlock_hooks[2];

int HookedUnlock(void *mutex)
{
    int rc = UnlockXplMutex(mutex);
    for (UnlockHook &hook : g_unlock_hooks)
        if (hook.mutex == mutex && hook.thread == std::this_thread::get_id() && hook.armed.exchange(false))
            hook.then();
    return rc;
}

// A reply step for the script of "api/getobjects".
std::string Reply(const std::string &certificates, const std::string &public_keys = "")
{
    return R"({"status": 200, "json": {"Success": true, "Certificates": [)" + certificates +
           R"(], "PublicKeys": [)" + public_keys + "]}}";
}

class CacheSimTest : public ::testing::Test {
protected:
    void Start(const std::string &steps)
    {
        testutil::SimOptions o;
        o.scenario = R"({"tokens": [{"user": "alice", "access_token": "AT-CACHE"}],
                         "scripts": {")" + kGetObjects + "\": [" + steps + "]}}";
        sim_ = std::make_unique<SimServer>(o);
        testutil::SetUserValues(kInstance, {{"Auth Server Url", sim_->url("vavared/")},
                                            {"Hsm Server Url", sim_->url("dezeve/")},
                                            {"CA Trust", sim_->ca_path()},
                                            {"Access Token", "AT-CACHE"}});
        h_ = std::make_unique<ClientHandle>(kInstance);
    }
    size_t Fetches() const { return RequestsTo(*sim_, kGetObjects).size(); }

    std::vector<std::string> Labels()
    {
        HsmObject *list = nullptr;
        EXPECT_EQ(DadAraGetObjectList(*h_, &list), 1) << ErrorText(*h_);
        std::vector<std::string> out;
        for (HsmObject *o = list; o; o = o->Next)
            out.push_back(o->Label ? o->Label : "");
        return out;
    }
    HsmObject *ByHandle(uint64_t number)
    {
        HsmObject *o = reinterpret_cast<HsmObject *>(1);
        EXPECT_EQ(DadAraFindObjectByHandle(*h_, number, &o), 1) << ErrorText(*h_);
        return o;
    }
    HsmObject *ByKeyId(const char *key_id)
    {
        HsmObject *o = reinterpret_cast<HsmObject *>(1);
        EXPECT_EQ(DadAraFindObjectByKeyId(*h_, key_id, &o), 1) << ErrorText(*h_);
        return o;
    }

    std::unique_ptr<SimServer> sim_;
    std::unique_ptr<ClientHandle> h_;
};

std::string LabelOf(const HsmObject *o)
{
    return o && o->Label ? o->Label : "<none>";
}

// Server handles 1, 2 and 5: the three objects without one get 3, 4 and 6
// along the list, which keeps the order the server sent. The largest
// handle a server can send takes no number away and makes none wrap.
TEST_F(CacheSimTest, ObjectsWithoutHandleGetTheLowestFreeNumbers)
{
    Start(Reply(Record(0, "n1", "n1") + "," + Record(1, "a", "a") + "," + Record(0, "n2", "n2") + "," +
                    Record(2, "b", "b") + "," + Record(0, "n3", "n3"),
                Record(5, "c", "c", R"(, "KeyType": 0)", 2) + "," +
                    R"({"ObjectType": 2, "KeyType": 0, "Label": "max", "Handle": 18446744073709551615})"));
    EXPECT_EQ(Labels(), (std::vector<std::string>{"n1", "a", "n2", "b", "n3", "c", "max"}));
    EXPECT_EQ(LabelOf(ByHandle(UINT64_MAX)), "max");
    struct Case {
        uint64_t handle;
        const char *label;
    };
    for (Case c : {Case{1, "a"}, Case{2, "b"}, Case{3, "n1"}, Case{4, "n2"}, Case{5, "c"}, Case{6, "n3"},
                   Case{7, "<none>"}, Case{0, "<none>"}}) {
        HsmObject *o = ByHandle(c.handle);
        EXPECT_EQ(LabelOf(o), c.label) << c.handle;
        if (o) {
            EXPECT_EQ(o->Handle, c.handle);
        }
    }
    EXPECT_EQ(ByHandle(3)->ServerHandle, 0u);
    EXPECT_EQ(Fetches(), 1u);
}

// Of two records with one handle, or two non-CA certificates with one
// KeyId, the later stays; dropping the earlier leaves the later's index
// entries alone. CA certificates are kept but never found by KeyId; a
// public key sharing a certificate's KeyId does not hide it.
TEST_F(CacheSimTest, DuplicatesKeepTheLaterRecord)
{
    Start(Reply(Record(7, "A", "first7") + "," + Record(1, "DUP", "dup-early") + "," +
                    Record(2, "DUP", "dup-late") + "," + Record(0, "CA", "ca1", R"(, "CACert": true)") + "," +
                    Record(0, "CA", "ca2", R"(, "CACert": true)") + "," + Record(7, "B", "second7"),
                Record(5, "DUP", "pub-dup", R"(, "KeyType": 3)", 2)));
    EXPECT_EQ(Labels(), (std::vector<std::string>{"dup-late", "ca1", "ca2", "second7", "pub-dup"}));
    EXPECT_EQ(LabelOf(ByHandle(7)), "second7");
    EXPECT_EQ(LabelOf(ByHandle(2)), "dup-late");
    EXPECT_EQ(LabelOf(ByKeyId("DUP")), "dup-late");
    EXPECT_EQ(LabelOf(ByKeyId("CA")), "<none>");
    EXPECT_EQ(LabelOf(ByKeyId("A")), "<none>");      // dropped with its handle
    EXPECT_EQ(LabelOf(ByKeyId("B")), "second7");
    EXPECT_EQ(LabelOf(ByKeyId(nullptr)), "<none>");
    // The dropped record's handle is free again: the CA certificates take 1
    // and 3.
    EXPECT_EQ(LabelOf(ByHandle(1)), "ca1");
    EXPECT_EQ(LabelOf(ByHandle(3)), "ca2");
}

// The cache's list and records are never freed by callers; a caller's own
// list is. ASan reports any double or missed free at shut-down.
TEST_F(CacheSimTest, FreeObjectListLeavesTheCacheAlone)
{
    Start(Reply(Record(1, "K1", "one") + "," + Record(2, "K2", "two")));
    HsmObject *list = nullptr;
    ASSERT_EQ(DadAraGetObjectList(*h_, &list), 1) << ErrorText(*h_);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DadAraFreeObjectList(*h_, list), 1);
    EXPECT_EQ(DadAraFreeObjectList(*h_, ByHandle(2)), 1);
    EXPECT_EQ(DadAraFreeObjectList(*h_, ByKeyId("K1")), 1);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"one", "two"}));

    EXPECT_EQ(DadAraFreeObjectList(*h_, nullptr), 0);
    EXPECT_EQ(ErrorText(*h_), "objects cannot be null");

    // A list of the caller's own, even one whose head shares a cached
    // record's handle, is freed whole.
    HsmObject *own = nullptr;
    ASSERT_EQ(DadAraApiGetObjects(*h_, nullptr, 0, 0, nullptr, nullptr, &own), 1) << ErrorText(*h_);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Handle, 2u);
    EXPECT_EQ(DadAraFreeObjectList(*h_, own), 1);
    EXPECT_EQ(LabelOf(ByHandle(2)), "two");
}

// The root and the intermediates of a cached certificate belong to the
// cache as well: handed to DadAraFreeObjectList they are left alone, even
// when one carries the handle of another cached record. ASan reports a
// use after free or double free otherwise.
TEST_F(CacheSimTest, FreeObjectListLeavesCachedChainsAlone)
{
    const std::string chain = R"(, "Root": )" + Record(2, "R", "root") + R"(, "Intermediates": [)" +
                              Record(0, "I1", "inter1") + "," +
                              Record(0, "I2", "inter2", R"(, "Root": )" + Record(0, "R2", "deep")) + "]";
    Start(Reply(Record(1, "K1", "leaf", chain) + "," + Record(2, "K2", "two")));
    HsmObject *leaf = ByHandle(1);
    ASSERT_NE(leaf, nullptr);
    const HsmCertificatePart &c = leaf->Certificate;
    ASSERT_NE(c.Root, nullptr);
    ASSERT_NE(c.Intermediates, nullptr);
    ASSERT_NE(c.Intermediates->Next, nullptr);
    ASSERT_NE(c.Intermediates->Certificate.Root, nullptr);
    for (HsmObject *member : {c.Root, c.Intermediates, c.Intermediates->Next, c.Intermediates->Certificate.Root})
        EXPECT_EQ(DadAraFreeObjectList(*h_, member), 1);
    EXPECT_EQ(LabelOf(c.Root), "root");
    EXPECT_EQ(LabelOf(c.Intermediates), "inter2");
    EXPECT_EQ(LabelOf(c.Intermediates->Next), "inter1");
    EXPECT_EQ(LabelOf(c.Intermediates->Certificate.Root), "deep");
    EXPECT_EQ(Labels(), (std::vector<std::string>{"leaf", "two"}));
}

// Only an empty cache, or one whose fill failed, is fetched again; a filled
// one is kept even past its day.
TEST_F(CacheSimTest, EmptyOrFailedFillIsFetchedAgain)
{
    Start(R"({"status": 500, "reason": "Internal Server Error"}, {"status": 200, "json": {"Success": true}}, )" +
          Reply(Record(4, "K", "kept")));
    HsmObject *list = reinterpret_cast<HsmObject *>(1);
    EXPECT_EQ(DadAraGetObjectList(*h_, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(DadAraGetError(*h_), DADARA_ERR_FAILED);
    EXPECT_NE(ErrorText(*h_).find("Could not retrieve objects from server; DadAraWebRequest"), std::string::npos)
        << ErrorText(*h_);
    EXPECT_EQ(Fetches(), 1u);

    ASSERT_EQ(DadAraGetObjectList(*h_, &list), 1) << ErrorText(*h_);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(DadAraCacheIsCurrent(*h_), 0);
    EXPECT_EQ(Fetches(), 2u);

    EXPECT_EQ(Labels(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(DadAraCacheIsCurrent(*h_), 1);
    EXPECT_EQ(LabelOf(ByHandle(4)), "kept");
    EXPECT_EQ(Fetches(), 3u);

    DadAraHandle *h = *h_;
    h->cache_fill_time = time(nullptr) - DADARA_CACHE_LIFETIME - 1;
    EXPECT_EQ(DadAraCacheIsCurrent(h), 0);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(Fetches(), 3u);

    // Emptied, it is fetched again (the script's last step repeats).
    DadAraFreeCache(h);
    EXPECT_EQ(DadAraCacheIsCurrent(h), 0);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(Fetches(), 4u);
}

TEST_F(CacheSimTest, FilledAtStartUpWhenAsked)
{
    DadAraLoadObjectsOnInit = 1;
    Start(Reply(Record(3, "K", "early")));
    DadAraLoadObjectsOnInit = 0;
    EXPECT_EQ(Fetches(), 1u);
    EXPECT_EQ(DadAraCacheIsCurrent(*h_), 1);
    EXPECT_EQ(LabelOf(ByKeyId("K")), "early");
    EXPECT_EQ(Fetches(), 1u);
}

// Both threads look up while the server takes its time: one request, one
// list for both.
TEST_F(CacheSimTest, TwoThreadsOnAnEmptyCacheSendOneRequest)
{
    Start(R"({"status": 200, "action": "stall", "seconds": 0.5,
              "json": {"Success": true, "Certificates": [)" +
          Record(1, "K", "shared") + "]}}");
    std::latch start(2);
    HsmObject *seen[2] = {nullptr, nullptr};
    int results[2] = {0, 0};
    DadAraHandle *h = *h_;
    // The error stack is not shared safely: start-up leaves the
    // configuration's messages there for the first call, made alone.
    DadAraClearErrors(h);
    auto lookup = [&](int i) {
        start.arrive_and_wait();
        results[i] = DadAraGetObjectList(h, &seen[i]);
    };
    std::thread a(lookup, 0), b(lookup, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(Fetches(), 1u);
}

// One thread's fill finds the cache empty; while it reads the result,
// another thread fills the cache. The first thread must not read the
// indexes that the second is filling (ThreadSanitizer reports that race):
// it finds nothing, or the record that the second published whole.
TEST_F(CacheSimTest, LookupOnAnEmptyCacheWhileAnotherThreadFills)
{
    Start(R"({"status": 200, "json": {"Success": true}}, )" + Reply(Record(1, "K", "filled")));
    DadAraHandle *h = *h_;
    DadAraClearErrors(h);
    std::latch go(1), fetched(1);
    HsmObject *seen[2] = {reinterpret_cast<HsmObject *>(1), nullptr};
    std::thread filler([&] {
        go.wait();
        EXPECT_EQ(DadAraFindObjectByHandle(h, 1, &seen[1]), 1);
    });
    // The reader, after its own fill released the cache mutex, waits until
    // the filler has its reply and is about to enter the records.
    g_unlock_hooks[0].mutex = h->cache_mutex;
    g_unlock_hooks[0].thread = std::this_thread::get_id();
    g_unlock_hooks[0].then = [&] {
        go.count_down();
        fetched.wait();
    };
    g_unlock_hooks[1].mutex = h->network_mutex;
    g_unlock_hooks[1].thread = filler.get_id();
    g_unlock_hooks[1].then = [&] { fetched.count_down(); };
    g_unlock_hooks[1].armed = true;
    g_unlock_hooks[0].armed = true;
    h->mutex_functions.unlock = HookedUnlock;

    EXPECT_EQ(DadAraFindObjectByHandle(h, 1, &seen[0]), 1);
    filler.join();
    h->mutex_functions.unlock = UnlockXplMutex;
    EXPECT_EQ(LabelOf(seen[1]), "filled");
    EXPECT_TRUE(seen[0] == nullptr || seen[0] == seen[1]);
    EXPECT_EQ(Fetches(), 2u);
}

}  // namespace cache_sim_test
