// Owners of what C interfaces hand out: blocks from malloc, blocks that held
// a secret, Mbed TLS contexts with their init and free calls, stdio streams,
// and any object that has a free call of its own. (Descriptors: uniquefd.h;
// results of the library: dadara/result.h.)
#pragma once

#include "secure.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

// Owner of a block from malloc, strdup or the library's own allocations. It
// calls free by name, so that a build that tracks allocations releases the
// block through the tracker too.
struct FreeDeleter {
    void operator()(void *block) const noexcept { free(block); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// A malloc'd block that held a secret: wiped over size bytes, then freed.
struct WipedBlock {
    void *block = nullptr;
    size_t size = 0;
    WipedBlock(void *b, size_t n) : block(b), size(n) {}
    ~WipedBlock()
    {
        SecureWipe(block, size);
        free(block);
    }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
};

// A buffer handed out through (data, length) out-parameters that may have
// held a secret: wiped over its length, then released by Release (a deleter
// such as FreeDeleter or the library's DadAraResultDeleter).
template <class Size, class Release>
struct WipedBuffer {
    unsigned char *data = nullptr;
    Size length = 0;
    WipedBuffer() = default;
    ~WipedBuffer()
    {
        SecureWipe(data, static_cast<size_t>(length));
        Release()(data);
    }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
};

// One context (Mbed TLS and the like) for the life of a scope.
template <class T, void (*Init)(T *), void (*Free)(T *)>
struct Owned {
    T value;
    Owned() { Init(&value); }
    ~Owned() { Free(&value); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

// An object released by a free call of its own (never called for null).
template <auto Free>
struct FreeCall {
    template <class T>
    void operator()(T *object) const noexcept
    {
        Free(object);
    }
};
template <class T, auto Free>
using FreedBy = std::unique_ptr<T, FreeCall<Free>>;

// A stdio stream, closed when its owner goes.
using UniqueFile = FreedBy<FILE, fclose>;
