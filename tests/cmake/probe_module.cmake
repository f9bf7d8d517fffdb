# What the small extension modules that tests build have in common
# (tests/toolkit/probe, tests/toyfamily; tests/fakes/probe_build.py builds
# them): C++20, a Debug build unless asked otherwise, Python and nanobind
# found, the nanobind core built once, and
#   probe_module(name source... [INCLUDE dir...])
# a module with the toolkit's headers (base/common) and more include folders
# of base/, every warning an error. Included after project().
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
# No C++ modules here: newer CMake would scan every source for them.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
endif()

find_package(Python 3.11 COMPONENTS Interpreter Development.Module REQUIRED)
find_package(nanobind CONFIG REQUIRED)
nanobind_build_library(nanobind-static)

set(PROBE_BASE "${CMAKE_CURRENT_LIST_DIR}/../../base")

function(probe_module name)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "" "INCLUDE")
  nanobind_add_module(${name} NOMINSIZE NB_STATIC ${P_UNPARSED_ARGUMENTS})
  list(TRANSFORM P_INCLUDE PREPEND "${PROBE_BASE}/")
  target_include_directories(${name} PRIVATE "${PROBE_BASE}/common" ${P_INCLUDE})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
endfunction()
