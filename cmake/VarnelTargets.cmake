# Shared compile settings and two helpers, so each folder's CMakeLists.txt stays a few lines.

add_library(varnel_options INTERFACE)
target_compile_features(varnel_options INTERFACE cxx_std_20)
target_compile_options(varnel_options INTERFACE
  -Wall -Wextra -Werror
  # Boost 1.74's Asio uses std::exchange without including <utility>.
  "SHELL:-include utility")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports std::string copies in inlined code as overlapping memcpy
  # (GCC bug 105329), which -Werror would turn into a failed Release build.
  target_compile_options(varnel_options INTERFACE -Wno-restrict)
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

# varnel_library(<name> SOURCES <files...> [LIBS <targets...>])
# Defines the static library varnel_<name>.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(varnel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(varnel_${name} PUBLIC varnel_options ${ARG_LIBS})
endfunction()

# varnel_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [SERIAL])
# Defines the GoogleTest program <name> and registers its cases with CTest; SERIAL ones run alone.
function(varnel_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE varnel_options ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/json_equality.hpp")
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
