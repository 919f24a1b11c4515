# Shared compile settings and two helpers, so each folder's CMakeLists.txt stays a few lines.

add_library(varnel_options INTERFACE)
target_compile_features(varnel_options INTERFACE cxx_std_20)
# -pthread everywhere, as some libraries' flags add it: it defines a macro the shared precompiled
# header must agree on.
target_compile_options(varnel_options INTERFACE -pthread)
target_link_options(varnel_options INTERFACE -pthread)
target_compile_options(varnel_options INTERFACE
  -Wall -Wextra -Werror
  # Boost 1.74's Asio uses std::exchange without including <utility>; the shared precompiled
  # header includes it first where it is used, and must itself come first.
  "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VARNEL_SHARED_PCH>>>:SHELL:-include utility>")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports std::string copies in inlined code as overlapping memcpy
  # (GCC bug 105329), and a literal prepended to a string as a copy past the largest object or
  # outside its bounds (GCC bug 105651), which -Werror would turn into a failed Release build.
  # clang's own bounds checks still hold in the sanitized tree.
  target_compile_options(varnel_options INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(varnel_options INTERFACE
    BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
# Debug sections are most of a test build's size; compressed, CI's disk holds both build trees.
target_compile_options(varnel_options INTERFACE -gz)
target_link_options(varnel_options INTERFACE -gz)
target_include_directories(varnel_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
if(VARNEL_SANITIZE)
  target_compile_options(varnel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  # Position-dependent, the sanitizers' metadata needs no load-time relocations: a third of each
  # test program's size.
  target_link_options(varnel_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# A test program checks the libraries, which keep the build type's optimisation: compiled at -O1 it
# takes about a third less time. The sanitized tree leaves fuzzing coverage out of it (fuzz/).
function(varnel_mark_test_program target)
  set_target_properties(${target} PROPERTIES VARNEL_TEST_PROGRAM ON)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# Most files parse the same few large headers; parsed once per tree, a cold build takes far less.
# The libraries share one precompiled header and the tests another, so each is built once.
option(VARNEL_PCH "Precompile the headers most files include" ON)
set(varnel_common_headers <utility> <algorithm> <chrono> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <vector> <nlohmann/json.hpp>)

# varnel_share_pch(<target> <pch target>)
# The target reuses the precompiled header of <pch target>, whose compile options it shares.
function(varnel_share_pch target pch)
  if(VARNEL_PCH)
    set_target_properties(${target} PROPERTIES VARNEL_SHARED_PCH ON)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

if(VARNEL_PCH)
  add_library(varnel_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(varnel_pch PRIVATE varnel_options nlohmann_json::nlohmann_json)
  set_target_properties(varnel_pch PROPERTIES VARNEL_SHARED_PCH ON)
  target_precompile_headers(varnel_pch PRIVATE ${varnel_common_headers})
  if(VARNEL_TESTS)
    add_library(varnel_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(varnel_test_pch PRIVATE varnel_options nlohmann_json::nlohmann_json
      GTest::gtest GTest::gmock)
    set_target_properties(varnel_test_pch PROPERTIES VARNEL_SHARED_PCH ON)
    varnel_mark_test_program(varnel_test_pch)
    target_precompile_headers(varnel_test_pch PRIVATE ${varnel_common_headers} <gtest/gtest.h>
      <gmock/gmock.h> ${PROJECT_SOURCE_DIR}/tests/support/json_equality.hpp)
  endif()
endif()

# varnel_library(<name> SOURCES <files...> [LIBS <targets...>])
# Defines the static library varnel_<name>.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(varnel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(varnel_${name} PUBLIC varnel_options ${ARG_LIBS})
  varnel_share_pch(varnel_${name} varnel_pch)
endfunction()

# varnel_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [SERIAL])
# Defines the GoogleTest program <name> and registers its cases with CTest; SERIAL ones run alone.
function(varnel_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE varnel_options ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  varnel_mark_test_program(${name})
  if(VARNEL_PCH)
    varnel_share_pch(${name} varnel_test_pch)
  else()
    target_compile_options(${name} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/json_equality.hpp")
  endif()
  include(GoogleTest)
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_SERIAL)
    set(properties RUN_SERIAL TRUE ${properties})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}.")
endfunction()

# varnel_folder_library(<name> [EXCLUDE <files...>] LIBS <targets...>)
# The library varnel_<name> from every .cpp file of the calling folder.
function(varnel_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    # A folder whose first file has not landed yet still gives a library to link.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  varnel_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
endfunction()

# varnel_folder_test(<name> LIBS <targets...> [LABELS <labels...>])
# The test program <name> from every *_test.cpp file of the calling folder; the *_serial_test.cpp
# files make <name>_serial, whose cases run with no other test beside them (they change what every
# process of the user sees, such as the mounts of a namespace).
function(varnel_folder_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB serial_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_serial_test.cpp)
  if(serial_sources)
    list(REMOVE_ITEM sources ${serial_sources})
    varnel_test(${name}_serial SOURCES ${serial_sources} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} SERIAL)
  endif()
  if(NOT sources)
    return()
  endif()
  varnel_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
endfunction()
