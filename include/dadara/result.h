// Results that the library allocates for its caller (signatures, digests,
// texts, fetched bodies, built URLs) belong to the caller, who frees them
// with DadAraFreeResult. DadAraResultPtr owns one such result; other kinds
// of result have free calls of their own (DadAraFreeErrorText,
// DadAraFreeError, DadAraFreeObjectList, DadAraFreeMessageDigest).
#pragma once

#include <memory>

// Frees a result of the library; null is ignored.
void DadAraFreeResult(void *buffer);

struct DadAraResultDeleter {
    void operator()(void *buffer) const { DadAraFreeResult(buffer); }
};

// Adopt a result right after the call that handed it out:
//
//     unsigned char *bytes = nullptr;
//     uint64_t length = 0;
//     int ok = DadAraApiSign(handle, ..., &bytes, &length);
//     DadAraResultPtr<unsigned char> signature(bytes);
template <typename T>
using DadAraResultPtr = std::unique_ptr<T, DadAraResultDeleter>;
