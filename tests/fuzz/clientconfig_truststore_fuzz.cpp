// The trust store text reader and editor: any bytes are read without harm,
// and:
// - blocks come in order, inside the text, each starting at a BEGIN line;
// - removing blocks cuts exactly their bytes and nothing else;
// - adding keeps the old text as the start of the new one, and every
//   certificate added is found again as a block of the new text.
#include "truststore.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::vector<PemCertificate> blocks = FindPemCertificates(text);
    size_t previous = 0;
    std::vector<std::string> ders;
    for (const PemCertificate &b : blocks) {
        if (b.begin < previous || b.end <= b.begin || b.end > text.size() ||
            text.substr(b.begin, 27) != "-----BEGIN CERTIFICATE-----")
            abort();
        previous = b.end;
        if (!b.der.empty() && ders.size() < 2)
            ders.push_back(b.der);
    }

    size_t removed = 0;
    const std::string kept = RemoveCertificatesFromText(text, ders, &removed);
    size_t cut = 0, expected = 0;
    for (const PemCertificate &b : blocks)
        for (const std::string &d : ders)
            if (b.der == d) {
                cut += b.end - b.begin;
                ++expected;
                break;
            }
    if (removed != expected || kept.size() + cut != text.size())
        abort();

    // Bytes of the input's end stand for certificates to add.
    std::vector<std::string> added = {std::string(text.substr(size / 2)), "\x30\x00"};
    std::string out;
    size_t count = 0;
    int rc = AddCertificatesToText(text, added, &out, &count);
    if (rc == 0) {
        if (out.compare(0, text.size(), text) != 0)
            abort();
        std::vector<PemCertificate> after = FindPemCertificates(out);
        for (const std::string &d : added) {
            if (d.empty())
                continue;
            bool found = false;
            for (const PemCertificate &b : after)
                found = found || b.der == d;
            if (!found)
                abort();
        }
    } else if (rc != kTrustStoreIncompleteBlock) {
        abort();
    }
    return 0;
}
