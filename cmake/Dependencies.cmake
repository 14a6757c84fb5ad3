# System packages of Debian 12 (see scripts/install-deps.sh).
find_package(Threads REQUIRED)

# Mbed TLS: Debian 12's 2.28, or 3.6 (Debian 13's, or one installed under a
# prefix named by CMAKE_PREFIX_PATH). Headers and libraries are taken from
# one installation: the libraries beside the headers first, so that a
# prefix's headers never meet the system's libraries.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
get_filename_component(_mbedtls_prefix "${MBEDTLS_INCLUDE_DIR}" DIRECTORY)
set(_mbedtls_libdirs "${_mbedtls_prefix}/lib" "${_mbedtls_prefix}/lib64"
    "${_mbedtls_prefix}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
find_library(MBEDTLS_LIB mbedtls HINTS ${_mbedtls_libdirs} NO_DEFAULT_PATH)
find_library(MBEDX509_LIB mbedx509 HINTS ${_mbedtls_libdirs} NO_DEFAULT_PATH)
find_library(MBEDCRYPTO_LIB mbedcrypto HINTS ${_mbedtls_libdirs} NO_DEFAULT_PATH)
# Elsewhere only when the headers' installation has none.
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
# 3.x defines the version in build_info.h, 2.28 in version.h.
unset(MBEDTLS_VERSION)
foreach(_header build_info.h version.h)
  if(NOT MBEDTLS_VERSION AND EXISTS "${MBEDTLS_INCLUDE_DIR}/mbedtls/${_header}")
    file(STRINGS "${MBEDTLS_INCLUDE_DIR}/mbedtls/${_header}" _line
         REGEX "^#define[ \t]+MBEDTLS_VERSION_STRING[ \t]+\"[0-9.]+\"")
    if(_line MATCHES "\"([0-9.]+)\"")
      set(MBEDTLS_VERSION "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(NOT MBEDTLS_VERSION)
  message(FATAL_ERROR "No Mbed TLS version found in ${MBEDTLS_INCLUDE_DIR}/mbedtls")
endif()
if(MBEDTLS_VERSION VERSION_LESS 2.28 OR MBEDTLS_VERSION VERSION_GREATER_EQUAL 4)
  message(FATAL_ERROR "Mbed TLS ${MBEDTLS_VERSION} in ${MBEDTLS_INCLUDE_DIR} is not supported: 2.28 or 3.6 is needed")
endif()
message(STATUS "Mbed TLS ${MBEDTLS_VERSION}: ${MBEDTLS_INCLUDE_DIR}, ${MBEDTLS_LIB}")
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
