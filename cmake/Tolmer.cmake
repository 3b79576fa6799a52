# Compiler settings and helpers shared by every folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(TOLMER_WERROR)
  add_compile_options(-Werror)
endif()

if(TOLMER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TOLMER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TOLMER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLMER_SANITIZE must be empty, address or thread")
endif()

if(TOLMER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLMER_FUZZ needs clang (CXX=clang++)")
  endif()
  # Coverage instrumentation everywhere, so the fuzzers see into the parsers they drive.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Libraries found once for every folder.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(TOLMER_BENCH)
  find_package(benchmark REQUIRED)
endif()

# tolmer_add_gtest(NAME SOURCES a.cc b.cc LIBS x y [LABELS l] [ENV K=V ...])
function(tolmer_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Parameterised cases are named by their name generators, never by a dump of their values.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}" TIMEOUT 120)
endfunction()

# tolmer_add_fuzzer(NAME SOURCES a.cc LIBS x [CORPUS dir]): a libFuzzer target, plus a short
# smoke run under CTest so that a crash found once stays found. libFuzzer adds the inputs it finds
# to the CORPUS folder, so pass a copy in the build tree, never a folder of the sources.
function(tolmer_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLMER_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(_args -runs=20000 -max_total_time=20 -rss_limit_mb=2048)
  if(F_CORPUS)
    list(APPEND _args ${F_CORPUS})
  endif()
  add_test(NAME ${name}_smoke COMMAND ${name} ${_args})
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# tolmer_add_bench(NAME SOURCES a.cc LIBS x): a Google Benchmark program (not a test).
function(tolmer_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLMER_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
