// The HTTP reply parser on arbitrary bytes. The first input byte chooses how
// the rest is cut into reads (1 to 64 bytes each), whether a drain hook takes
// the body, and whether the stream ends after the last byte.
#include "http.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

size_t g_drained;

void Drain(HttpSession *, const char *, size_t length)
{
    g_drained += length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const size_t piece = (mode & 0x3f) + 1;
    const bool drain = mode & 0x40;
    const bool end = mode & 0x80;

    HttpSession s;
    s.allocate_body = AllocateBodyInternal;
    g_drained = 0;
    if (drain)
        s.drain_body = Drain;
    http_reset_reply(&s);
    char err[HTTP_ERROR_TEXT_SIZE];
    int rc = 0;
    size_t off = 0;
    while (rc == 0 && off < size) {
        size_t room = HTTP_RECEIVE_BUFFER_SIZE - 1 - s.received;
        if (room == 0)
            abort();  // the parser must always leave room for the next read
        size_t n = std::min(std::min(room, piece), size - off);
        memcpy(s.receive_buffer + s.received, data + off, n);
        s.received += n;
        s.receive_buffer[s.received] = '\0';
        off += n;
        rc = http_parse(&s, err);
        if (rc < -1 || rc > 1)
            abort();
    }
    if (rc == 0 && end)
        rc = http_parse_end(&s, err);
    // Nothing is handed on that did not arrive.
    if (s.body_length > size || g_drained > size)
        abort();
    if (s.body && s.body[s.body_length] != '\0')
        abort();
    if (rc == -1 && s.response.status != -1)
        abort();
    return 0;
}
