// How seturls normalises the URL and host options before it stores them.
#include "clientconfig.h"

#include <gtest/gtest.h>

#include <string>

namespace clientconfig_urls_test {

TEST(FixupUrl, NormalisesUrlsAndHosts)
{
    struct Case {
        const char *given;
        const char *defaultPath;  // null: the host option
        int usable;
        const char *result;  // as given when unusable
    };
    const Case cases[] = {
        // A bare host gets the scheme and the service's path.
        {"sign.example", "/dezeve", 1, "https://sign.example/dezeve"},
        {"sign.example/", "/vavared", 1, "https://sign.example/vavared"},
        {"sign.example:8443", "/lrx", 1, "https://sign.example:8443/lrx"},
        // A path of its own is kept; without a scheme https goes in front.
        {"sign.example/own/path", "/dezeve", 1, "https://sign.example/own/path"},
        {"HTTPS://sign.example/own", "/dezeve", 1, "HTTPS://sign.example/own"},
        {"https://sign.example/", "/dezeve", 1, "https://sign.example/dezeve"},
        // Plain http only for this machine.
        {"http://localhost", "/dezeve", 1, "http://localhost/dezeve"},
        {"HTTP://127.0.0.1:8080/", "/vavared", 1, "HTTP://127.0.0.1:8080/vavared"},
        {"http://127.7.0.1/own", "/lrx", 1, "http://127.7.0.1/own"},
        {"http://sign.example", "/dezeve", 0, "http://sign.example"},
        {"http://sign.example/own", "/dezeve", 0, "http://sign.example/own"},
        {"http://localhost.sign.example", "/dezeve", 0, "http://localhost.sign.example"},
        {"ftp://sign.example", "/lrx", 0, "ftp://sign.example"},
        // No host part.
        {"https:///dezeve", "/dezeve", 0, "https:///dezeve"},
        {"https://", "/dezeve", 0, "https://"},
        {"/dezeve", "/dezeve", 0, "/dezeve"},
        {"", "/dezeve", 0, ""},
        // The host option keeps the host part only, port included.
        {"sign.example", nullptr, 1, "sign.example"},
        {"https://sign.example:8443/dezeve/", nullptr, 1, "sign.example:8443"},
        {"http://sign.example/x", nullptr, 1, "sign.example"},
        {"sign.example/x", nullptr, 1, "sign.example"},
        // A "://" behind the first '/' is no scheme.
        {"sign.example/a://b", nullptr, 1, "sign.example"},
        {"https:///x", nullptr, 0, "https:///x"},
        {"", nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        std::string url = c.given;
        EXPECT_EQ(FixupUrl(&url, c.defaultPath), c.usable) << c.given << " " << (c.defaultPath ? c.defaultPath : "-");
        EXPECT_EQ(url, c.result) << c.given << " " << (c.defaultPath ? c.defaultPath : "-");
    }
    EXPECT_EQ(FixupUrl(nullptr, "/dezeve"), 1);
}

}  // namespace clientconfig_urls_test
