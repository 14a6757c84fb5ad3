# System packages of Debian 12 (see scripts/install-deps.sh).
find_package(Threads REQUIRED)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(orvalt_mbedtls INTERFACE)
target_include_directories(orvalt_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(orvalt_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIB sodium REQUIRED)
add_library(orvalt_sodium INTERFACE)
target_include_directories(orvalt_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(orvalt_sodium INTERFACE ${SODIUM_LIB})
find_path(JSMN_INCLUDE_DIR jsmn.h REQUIRED)
find_path(UUID_INCLUDE_DIR uuid/uuid.h REQUIRED)
find_library(UUID_LIB uuid REQUIRED)

add_library(orvalt_deps INTERFACE)
target_include_directories(orvalt_deps SYSTEM INTERFACE ${JSMN_INCLUDE_DIR} ${UUID_INCLUDE_DIR})
target_link_libraries(orvalt_deps INTERFACE orvalt_mbedtls orvalt_sodium ${UUID_LIB} Threads::Threads)
