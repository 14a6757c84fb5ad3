// The post-quantum signature vectors in tests/data/pq-verify.json: a flat JSON
// array of objects with "parameter_set", "algorithm" and the hex members
// "public_key", "message" and "signature". Used by the tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

struct PqVector {
    int parameter_set = 0;
    std::string algorithm;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> message;
    std::vector<uint8_t> signature;
};

// The default file's path (the test data directory, or the path given at
// build time for the benchmarks).
std::string PqVectorsPath();

// Reads and parses the file; throws std::runtime_error on any fault.
std::vector<PqVector> LoadPqVectors(const std::string &path = PqVectorsPath());

// The vectors of the default file, read once.
const std::vector<PqVector> &PqVerifyVectors();

// The vector with the given algorithm name; throws when there is none.
const PqVector &FindPqVector(const std::vector<PqVector> &vectors, const std::string &algorithm);

}  // namespace testutil
