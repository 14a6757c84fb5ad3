// URL detection against the signing-server simulator. Detection asks the
// host's default https port, so the simulator listens on 443: this needs
// root, and the tests skip without it. All cases share one simulator whose
// "api/ishsm" replies are scripted in turn. The test has a network
// namespace of its own, so that other suites on the machine keep their 443.
#include "config.h"
#include "configenv.h"
#include "handle.h"
#include "netpeers.h"
#include "settings.h"
#include "sim_fixture.h"
#include "testutil.h"
#include "urls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace detect_sim_test {

ORVALT_ISOLATE_CONFIG("detect");

using testutil::SimOptions;
using testutil::SimServer;

constexpr const char *kInstance = "detect";

std::string FileValue(const char *name)
{
    ConfigHandle *c = nullptr;
    DadAraError *e = nullptr;
    if (!DadAraConfLoad(kInstance, 0, &c, &e)) {
        DadAraFreeError(e);
        return "<cannot open>";
    }
    char *v = nullptr;
    std::string out = DadAraConfGetValueString(c, name, &v) ? std::string(v) : "<absent>";
    free(v);
    DadAraConfFree(c, nullptr);
    return out;
}

void Store(const std::vector<std::pair<const char *, std::string>> &values)
{
    ConfigHandle *c = nullptr;
    DadAraError *e = nullptr;
    ASSERT_EQ(DadAraConfLoadCreate(kInstance, 0, &c, 1, &e), 1);
    for (const auto &[name, value] : values)
        ASSERT_EQ(DadAraConfSetValueString(c, name, value.c_str(), &e), 1);
    ASSERT_EQ(DadAraConfSave(c, &e), 1);
    DadAraConfFree(c, &e);
    DadAraFreeError(e);
}

std::string ErrorText(DadAraHandle *h)
{
    char *text = nullptr;
    std::string out;
    if (DadAraGetErrorText(h, 1, nullptr, &text) == 1)
        out = text;
    DadAraFreeErrorText(text);
    return out;
}

TEST(DetectionOnPort443, RepliesOfTheSimulatorAreStored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "detection asks port 443, which only root may bind; run as root to test it";
    ASSERT_EQ(testutil::OwnFixedPorts(), "");
    SimOptions o;
    o.extra_args = {"--port", "443"};
    o.scenario = R"({
      "scripts": {"/dezeve/api/ishsm": [
        "pass",
        {"status": 200, "json": {"pks": "http://keys.example/pks", "supportsQrelApiKey": false}},
        {"status": 404, "json": {"Success": false, "Error": "not here"}},
        {"status": 200, "body": "<html>not a signing server</html>"},
        {"status": 200, "json": {"supportsQrelApiKey": "TRUE", "vavared": "https://elsewhere/vavared/"}}
      ]}
    })";
    std::unique_ptr<SimServer> sim;
    try {
        sim = std::make_unique<SimServer>(o);
    } catch (const std::runtime_error &e) {
        FAIL() << "the simulator could not listen on port 443 (is it in use?): " << e.what();
    }
    ASSERT_EQ(sim->port(), 443);

    Store({{"CA Trust", sim->ca_path()}, {"Access Token", "stored-access-token"}});
    DadAraHandle *h = nullptr;
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, kInstance, nullptr, &failure), 1);
    std::unique_ptr<DadAraHandle, void (*)(DadAraHandle *)> owner(h, DadAraShutdown);
    ASSERT_EQ(h->trust_store.count(), 1u);

    // The simulator's own reply; a port and path given with the host are dropped.
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "https://localhost:8443/dezeve/#x"), 1) << ErrorText(h);
    EXPECT_EQ(FileValue("Auth Server Url"), "https://localhost:443/vavared/");
    EXPECT_EQ(FileValue("Timestamp Server Url"), "https://localhost:443/timestamp/");
    EXPECT_EQ(FileValue("Pks Server Url"), "https://localhost:443/pks/");
    EXPECT_EQ(FileValue("LRX Server Url"), "https://localhost:443/lrx/");
    EXPECT_EQ(FileValue("Hsm Server Url"), "https://localhost/dezeve/");
    EXPECT_STREQ(DadAraGetHsmUrl(h), "https://localhost/dezeve/");
    EXPECT_STREQ(DadAraGetAuthUrl(h), "https://localhost:443/vavared/");
    std::vector<testutil::SimRequest> requests = sim->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/dezeve/api/ishsm");
    EXPECT_EQ(requests[0].Header("Host").value_or(""), "localhost:443");
    // No credential goes to a server that is not known yet.
    EXPECT_FALSE(requests[0].Header("Authorization"));
    EXPECT_FALSE(requests[0].Header("qrel-api-key"));

    // Only the key server: the rest is built for the host or removed.
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "localhost"), 1) << ErrorText(h);
    EXPECT_EQ(FileValue("Pks Server Url"), "http://keys.example/pks/");
    EXPECT_EQ(FileValue("Auth Server Url"), "https://localhost/vavared/");
    EXPECT_EQ(FileValue("Hsm Server Url"), "https://localhost/dezeve/");
    EXPECT_EQ(FileValue("Timestamp Server Url"), "<absent>");
    EXPECT_EQ(FileValue("LRX Server Url"), "<absent>");

    // Not a signing server: nothing changes.
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "localhost:443"), 0);
    EXPECT_EQ(DadAraGetError(h), 12u);
    EXPECT_EQ(ErrorText(h), "Provided hostname does not appear to be a valid lumhsm server");
    EXPECT_EQ(FileValue("Pks Server Url"), "http://keys.example/pks/");

    // A 200 that is not JSON holds no URLs: the defaults for the host.
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "localhost"), 1) << ErrorText(h);
    EXPECT_EQ(FileValue("Pks Server Url"), "<absent>");
    EXPECT_EQ(FileValue("Auth Server Url"), "https://localhost/vavared/");

    // API-key support: only the signing server URL is stored.
    Store({{"Auth Server Url", "https://kept/vavared/"}});
    ASSERT_EQ(DadAraSupportsCloudApiKey(h), 0);
    ASSERT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "localhost"), 1) << ErrorText(h);
    EXPECT_EQ(DadAraSupportsCloudApiKey(h), 1);
    EXPECT_EQ(FileValue("Hsm Server Url"), "https://localhost/dezeve/");
    EXPECT_EQ(FileValue("Auth Server Url"), "https://kept/vavared/");
    EXPECT_EQ(sim->Requests().size(), 5u);

    // Nothing listens any more: the request error lies beneath.
    sim->Stop();
    EXPECT_EQ(DadAraSetUrl(h, DadAraUrlTypeDetect, "localhost"), 0);
    EXPECT_EQ(DadAraGetError(h), 12u);
    std::string text = ErrorText(h);
    EXPECT_EQ(text.rfind("Provided hostname does not appear to be a valid lumhsm server; Get request to "
                         "https://localhost/dezeve/api/ishsm failed: ",
                         0),
              0u)
        << text;
}

}  // namespace detect_sim_test
