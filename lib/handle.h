// Internal to the library: what a handle holds. Programs see the handle as
// an opaque pointer (dadara/handle.h) and reach its contents through calls.
#pragma once

#include "dadara/handle.h"
#include "dadara/urls.h"
#include "errors.h"
#include "http.h"
#include "secure.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstdint>
#include <ctime>
#include <string>

struct Dict;
struct HsmObject;

inline constexpr uint64_t DADARA_HANDLE_MAGIC = 0x0BED1E55;
inline constexpr const char *DADARA_DEFAULT_INSTANCE = "dadara";
inline constexpr const char *DADARA_CLIENT_ID = "OrvaltSigmountClient";

inline constexpr int DADARA_URL_COUNT = 5;

struct DadAraHandle {
    uint64_t magic = 0;
    std::string instance_name;
    std::string client_id;
    uint32_t scope = 0;                  // 0 user, 1 machine
    std::string urls[DADARA_URL_COUNT];  // indexed by DadAraUrlType - 1; empty when unset
    SecretString api_key;
    uint32_t api_key_mode = 0;
    uint32_t proxy_mode = 0;
    std::string proxy_url;
    std::string proxy_bypass;
    std::string label_filter;
    SecretString access_token;
    SecretString refresh_token;
    SecretString authorization_header;
    int64_t access_expiry = 0;
    // What the last grant call left at the server that the configuration
    // does not record: a DadAraUnsavedGrant value.
    uint32_t unsaved_grant = 0;
    // The grant that the last grant request replaced in the configuration,
    // until DadAraOAuthRevokeReplacedGrant revokes it.
    SecretString replaced_access_token;
    SecretString replaced_refresh_token;
    int64_t replaced_access_expiry = 0;
    uint64_t network_timeout = 30000;
    uint64_t first_error_timeout = 15000;
    uint64_t multiple_error_timeout = 2000;
    uint32_t configured = 0;
    std::string object_request_template;
    std::string store_request_template;
    std::string crypto_request_template;
    std::string jwt_request_template;
    // Where the executable's hash goes in the crypto and JWT templates
    // (which share their beginning); npos when it has no place. Filled in
    // when a body is built, so that start-up never reads the executable.
    size_t process_hash_at = std::string::npos;
    X509Chain trust_store;  // the private trust store, lent to the session
    uint32_t chain_validation = 0;

    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
    bool rng_initialised = false;
    void *rng_mutex = nullptr;
    void *network_mutex = nullptr;
    HttpSession session;  // the kept-alive connection, used under network_mutex

    DadAraError *errors = nullptr;  // newest first

    std::string machine_trust_path;
    std::string user_trust_path;
    void *cache_mutex = nullptr;
    HsmObject *cache_objects = nullptr;     // the object cache's own list
    Dict *cache_handle_index = nullptr;     // handle number (8 bytes) -> cached record
    Dict *cache_keyid_index = nullptr;      // KeyId -> cached non-CA certificate
    time_t cache_fill_time = 0;
    uint32_t cache_initialised = 0;

    DadAraMutexFunctions mutex_functions{};
    uint32_t experimental_features = 0;
};

int RngInitialize(DadAraHandle *handle);
void RngShutdown(DadAraHandle *handle);
