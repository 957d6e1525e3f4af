# Every third-party library the node uses, found once here.
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${PROJECT_SOURCE_DIR}/.deps/blst/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(RocksDB CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(BLST REQUIRED IMPORTED_TARGET blst)
# The portable build of blst with prefixed symbols, which only the benchmarks link (to
# time the build in use against it).
pkg_check_modules(BLST_PORTABLE_COPY REQUIRED IMPORTED_TARGET blst-portable-copy)

find_path(RANDOMX_INCLUDE_DIR randomx.h REQUIRED)
find_library(RANDOMX_LIBRARY randomx REQUIRED)
add_library(qmar_dep_randomx INTERFACE)
target_include_directories(qmar_dep_randomx INTERFACE ${RANDOMX_INCLUDE_DIR})
target_link_libraries(qmar_dep_randomx INTERFACE ${RANDOMX_LIBRARY})
