# falcosecurity-libs (libsinsp, libscap, libpman) is built by scripts/build-falcosecurity-libs.sh into a
# cache directory keyed by the script and its patches; the script names the install for this checkout.
set(OMBREL_FALCO_BUILD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-falcosecurity-libs.sh)
file(GLOB OMBREL_FALCO_PATCHES ${CMAKE_CURRENT_LIST_DIR}/../scripts/patches/falcosecurity-libs/*.patch)
# A changed recipe names another install: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OMBREL_FALCO_BUILD_SCRIPT} ${OMBREL_FALCO_PATCHES})

execute_process(
  COMMAND bash ${OMBREL_FALCO_BUILD_SCRIPT} --print-prefix
  OUTPUT_VARIABLE falco_prefix
  ERROR_VARIABLE falco_error
  RESULT_VARIABLE falco_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT falco_result EQUAL 0 OR falco_prefix STREQUAL "")
  message(FATAL_ERROR "cannot locate falcosecurity-libs: ${falco_error}")
endif()
if(NOT EXISTS ${falco_prefix}/lib/pkgconfig/libsinsp.pc)
  message(FATAL_ERROR "falcosecurity-libs is not built for this checkout (expected in ${falco_prefix}); "
                      "run scripts/setup.sh (or scripts/build-falcosecurity-libs.sh) as root")
endif()

# pkg-config results and the libraries it found are cached; forget them when the install moved.
if(DEFINED OMBREL_FALCO_PREFIX AND NOT OMBREL_FALCO_PREFIX STREQUAL falco_prefix)
  get_cmake_property(cached_vars CACHE_VARIABLES)
  foreach(var IN LISTS cached_vars)
    if(var MATCHES "^(pkgcfg_lib_SINSP_|__pkg_config_checked_SINSP$)")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(OMBREL_FALCO_PREFIX ${falco_prefix} CACHE INTERNAL "falcosecurity-libs install in use")

list(PREPEND CMAKE_PREFIX_PATH ${falco_prefix})
pkg_check_modules(SINSP REQUIRED IMPORTED_TARGET libsinsp)

add_library(ombrel_falcosecurity INTERFACE)
target_link_libraries(ombrel_falcosecurity INTERFACE PkgConfig::SINSP)
# The library's headers are not held to our warnings.
target_include_directories(ombrel_falcosecurity SYSTEM INTERFACE ${SINSP_INCLUDE_DIRS})
