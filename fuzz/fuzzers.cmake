# The standalone clang build of the fuzz targets (included by CMakeLists.txt when fuzz/ is the
# top-level project).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
get_filename_component(VELMORA_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/.. ABSOLUTE)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz targets need clang; none built")
  return()
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
check_cxx_source_compiles([[
  #include <cstddef>
  #include <cstdint>
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] VELMORA_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT VELMORA_HAVE_LIBFUZZER)
  message(WARNING "clang without libFuzzer (install libclang-rt-dev); no fuzz targets built")
  return()
endif()

# Library code is instrumented for coverage and the sanitizers, and checks its invariants as debug
# builds do; only the targets link libFuzzer. Line tables (-gline-tables-only) are all that the
# sanitizers' reports need for files and lines, and compile much faster than full information.
set(fuzz_library_flags -O1 -gline-tables-only -fno-omit-frame-pointer
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -DYCRDT_CHECK_INVARIANTS)
set(fuzz_target_flags -O1 -gline-tables-only -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
set(fuzz_include_dirs
    ${VELMORA_ROOT}/base/src ${VELMORA_ROOT}/velmora-core/src ${VELMORA_ROOT}/velmora-relay/src
    ${VELMORA_ROOT}/ycrdt/src ${VELMORA_ROOT}/platform/src ${VELMORA_ROOT}/velmora-google/src)

# velmora_fuzz_target(NAME SOURCES globs... [LIBS targets...]): fuzz/NAME_fuzz.cpp linked with the
# listed library sources (globs relative to the repository root). Targets that list the same
# sources share one instrumented library.
function(velmora_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  set(files "")
  foreach(pattern ${arg_SOURCES})
    file(GLOB matched CONFIGURE_DEPENDS ${VELMORA_ROOT}/${pattern})
    if(NOT matched)
      message(FATAL_ERROR "fuzz target ${name}: no source matches ${pattern}")
    endif()
    list(APPEND files ${matched})
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  string(SHA1 key "${files};${arg_LIBS}")
  string(SUBSTRING ${key} 0 12 key)
  set(lib fuzzlib_${key})
  if(NOT TARGET ${lib})
    add_library(${lib} STATIC ${files})
    target_include_directories(${lib} PUBLIC ${fuzz_include_dirs})
    target_compile_options(${lib} PRIVATE ${fuzz_library_flags})
    target_link_libraries(${lib} PUBLIC ${arg_LIBS})
  endif()
  add_executable(${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  target_compile_options(${name}_fuzz PRIVATE ${fuzz_target_flags})
  target_link_options(${name}_fuzz PRIVATE ${fuzz_target_flags})
  target_link_libraries(${name}_fuzz PRIVATE ${lib})
  set_property(GLOBAL APPEND PROPERTY velmora_fuzz_listed ${name})
endfunction()

include(${CMAKE_CURRENT_SOURCE_DIR}/targets.cmake)

# Every NAME_fuzz.cpp must be listed, so a new target can't be silently left out.
get_property(listed GLOBAL PROPERTY velmora_fuzz_listed)
file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
foreach(src ${fuzz_target_sources})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  if(NOT name IN_LIST listed)
    message(FATAL_ERROR "fuzz/${name}_fuzz.cpp is not listed in fuzz/targets.cmake")
  endif()
endforeach()

# Our half of the differential check against the reference CRDT (ycrdt_differential.js, run by
# run.sh): a plain program over the CRDT's sources, with the sanitizers but without libFuzzer.
# Only run.sh builds it (the main build's ctest runs the targets alone).
file(GLOB ycrdt_texts_sources CONFIGURE_DEPENDS ${VELMORA_ROOT}/base/src/base/*.cpp
     ${VELMORA_ROOT}/ycrdt/src/ycrdt/*.cpp)
add_executable(ycrdt_texts EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/ycrdt_texts.cpp
               ${ycrdt_texts_sources})
target_include_directories(ycrdt_texts PRIVATE ${fuzz_include_dirs})
target_compile_options(ycrdt_texts PRIVATE -O1 -gline-tables-only -fno-omit-frame-pointer
                       -fsanitize=address,undefined -DYCRDT_CHECK_INVARIANTS)
target_link_options(ycrdt_texts PRIVATE -fsanitize=address,undefined)
