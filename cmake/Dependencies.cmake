# Every library comes from the distribution, except the capture library, which the setup script
# builds into a cache outside the source tree (see scripts/build-falcosecurity-libs.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost CONFIG REQUIRED COMPONENTS system date_time)
find_package(websocketpp CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

add_library(ombrel_rapidjson INTERFACE)
target_include_directories(ombrel_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})

include(${CMAKE_CURRENT_LIST_DIR}/FalcoLibs.cmake OPTIONAL)
