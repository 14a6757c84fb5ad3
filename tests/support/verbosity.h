// Sets the configuration utility's verbosity (the count of "-v" options)
// for the life of the object; for tests that link the utility's modules.
#pragma once

#include "clientconfig.h"

namespace testutil {

class Verbosity {
public:
    explicit Verbosity(int level) : saved_(verbose) { verbose = level; }
    ~Verbosity() { verbose = saved_; }
    Verbosity(const Verbosity &) = delete;
    Verbosity &operator=(const Verbosity &) = delete;

private:
    int saved_;
};

}  // namespace testutil
