# The portable agent (NORVANE_PORTABLE, the `portable` preset): one binary that needs nothing of
# the host but glibc 2.34 or later and the programs the agent runs. libstdc++, libgcc, fmt, RE2,
# libcurl, nghttp2, OpenSSL, zlib, brotli and zstd are linked statically; glibc stays shared (its name service and
# locale modules are loaded at run time and must match the host's). The targets made here take
# the place of the ones find_package gives the Debian build, so the rest of the build is the same.
#
# libcurl and nghttp2 come from tools/build-portable-curl (NORVANE_PORTABLE_CURL, default
# build/portable-deps/curl); OpenSSL, zlib, brotli, zstd and RE2 from Debian's static archives;
# fmt is used header-only, as Debian ships no static libfmt.
set(NORVANE_PORTABLE_CURL "${CMAKE_SOURCE_DIR}/build/portable-deps/curl" CACHE PATH
    "Prefix of the static libcurl of the portable build (tools/build-portable-curl)")
if(NOT EXISTS "${NORVANE_PORTABLE_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "no static libcurl in ${NORVANE_PORTABLE_CURL}: run tools/build-portable-curl first")
endif()

function(norvane_static_archive var name)
  find_library(${var} NAMES lib${name}.a NO_CACHE REQUIRED)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
norvane_static_archive(NORVANE_SSL_A ssl)
norvane_static_archive(NORVANE_CRYPTO_A crypto)
norvane_static_archive(NORVANE_Z_A z)
norvane_static_archive(NORVANE_BROTLIDEC_A brotlidec)
norvane_static_archive(NORVANE_BROTLICOMMON_A brotlicommon)
norvane_static_archive(NORVANE_ZSTD_A zstd)
norvane_static_archive(NORVANE_RE2_A re2)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${NORVANE_PORTABLE_CURL}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${NORVANE_PORTABLE_CURL}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${NORVANE_PORTABLE_CURL}/lib/libnghttp2.a;${NORVANE_SSL_A};${NORVANE_CRYPTO_A};\
${NORVANE_BROTLIDEC_A};${NORVANE_BROTLICOMMON_A};${NORVANE_ZSTD_A};${NORVANE_Z_A};Threads::Threads;${CMAKE_DL_LIBS}")

pkg_check_modules(RE2_FLAGS REQUIRED re2)
add_library(PkgConfig::RE2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES
  IMPORTED_LOCATION "${NORVANE_RE2_A}"
  INTERFACE_INCLUDE_DIRECTORIES "${RE2_FLAGS_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${RE2_FLAGS_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# The C++ runtime and the compiler's support library inside every program of this build.
add_link_options(-static-libstdc++ -static-libgcc)
