// Configuration file reader: any bytes are read without harm, and what is
// read survives a save and a second read (same names, same values in effect,
// same entries).
#include "config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> Lines(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos)
            nl = text.size();
        if (nl > start)
            out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every value in effect in `a` is in effect in `b` with the same bytes. The
// dictionary is walked directly: names may hold zero bytes, which no
// C-string call can name.
bool SameEffectiveValues(ConfigHandle *a, ConfigHandle *b)
{
    void **array = nullptr;
    int32_t n = DictToArray(a->values, &array);
    bool same = array != nullptr;
    for (int32_t i = 0; same && i < n; ++i) {
        auto *p = static_cast<NameValuePair *>(array[i]);
        if (!p)
            continue;
        std::string upper(p->name);  // read names are upper-cased already
        auto *q = static_cast<NameValuePair *>(DictSearch(b->values, upper.data(), upper.size()));
        same = q && q->length == p->length && std::string_view(reinterpret_cast<char *>(q->value), q->length) ==
                                                   std::string_view(reinterpret_cast<char *>(p->value), p->length);
    }
    free(array);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ConfigHandle *first = ConfigHandleCreateDetached(0);
    if (!first)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    DadAraError *error = nullptr;
    if (ConfigParseText(first, text, &error)) {
        SecretString saved;
        if (!ConfigSerialize(first, saved))
            abort();
        ConfigHandle *second = ConfigHandleCreateDetached(0);
        if (!second || !ConfigParseText(second, saved.view(), nullptr))
            abort();
        if (!SameEffectiveValues(first, second) || !SameEffectiveValues(second, first))
            abort();
        SecretString again;
        if (!ConfigSerialize(second, again) || Lines(saved.view()) != Lines(again.view()))
            abort();
        DadAraConfFree(second, nullptr);
    }
    DadAraFreeError(error);
    DadAraConfFree(first, nullptr);
    return 0;
}
