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

# tolmer_add_fuzzer(NAME SOURCES a.cc LIBS x [CORPUS name] [DICT file] [MAX_LEN n]): a libFuzzer
# target, plus a short smoke run under CTest so that a crash found once stays found.
# CORPUS names the folder of kept inputs, corpus/<name> beside the CMakeLists.txt (default: NAME);
# it is only read: libFuzzer writes what it finds to its first folder, here one in the build tree,
# and scripts/fuzz.sh merges new coverage back into the kept folder. DICT is a dictionary file
# beside the CMakeLists.txt; MAX_LEN caps the input size where longer inputs only slow a target.
# Every target is listed in <build>/fuzz-targets.tsv for scripts/fuzz.sh, and `fuzzers` builds all.
file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.tsv "")
if(TOLMER_FUZZ)
  add_custom_target(fuzzers)
endif()
function(tolmer_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;DICT;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLMER_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  if(NOT F_CORPUS)
    set(F_CORPUS ${name})
  elseif(IS_ABSOLUTE ${F_CORPUS})
    # A path to a copy in the build tree, as callers once passed: the kept folder of that name.
    get_filename_component(F_CORPUS ${F_CORPUS} NAME)
  endif()
  set(_kept ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_CORPUS})
  set(_found ${CMAKE_CURRENT_BINARY_DIR}/corpus/${F_CORPUS})
  file(MAKE_DIRECTORY ${_found})
  set(_args -runs=20000 -max_total_time=20 -rss_limit_mb=2048)
  set(_dict -)
  if(F_DICT)
    list(APPEND _args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
    file(RELATIVE_PATH _dict ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  set(_max_len -)
  if(F_MAX_LEN)
    list(APPEND _args -max_len=${F_MAX_LEN})
    set(_max_len ${F_MAX_LEN})
  endif()
  list(APPEND _args ${_found})
  if(EXISTS ${_kept})
    list(APPEND _args ${_kept})
  endif()
  add_test(NAME ${name}_smoke COMMAND ${name} ${_args})
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
  file(RELATIVE_PATH _kept_rel ${CMAKE_SOURCE_DIR} ${_kept})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.tsv "${name}\t${_kept_rel}\t${_dict}\t${_max_len}\n")
endfunction()

# tolmer_fuzz_uninstrumented(TARGET): a test double that fuzzers link is left out of the coverage
# instrumentation: its branches are not the code under test, and tracing them only slows the
# fuzzers and steers them towards exploring the double.
function(tolmer_fuzz_uninstrumented target)
  if(TOLMER_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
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

# Every program of an AddressSanitizer build carries the runtime defaults of
# cmake/asan_default_options.cc; called once, after every folder has been added.
function(tolmer_add_sanitizer_defaults dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_sources(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asan_default_options.cc)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    tolmer_add_sanitizer_defaults(${_d})
  endforeach()
endfunction()

# Installed layout: programs in bin/, the plug-ins and the shared libraries they and the programs
# need in lib/tolmer/, data in share/tolmer/. Each finds the others relative to itself ($ORIGIN),
# so an installed tree works wherever it is copied. The build tree keeps its absolute paths.
set(TOLMER_INSTALL_BINDIR bin)
set(TOLMER_INSTALL_LIBDIR lib/tolmer)
set(TOLMER_INSTALL_DATADIR share/tolmer)
set(TOLMER_INSTALL_DOCDIR share/doc/tolmer)

# tolmer_install_program(target...): a program a user runs.
function(tolmer_install_program)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${TOLMER_INSTALL_LIBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${TOLMER_INSTALL_BINDIR})
    set_property(GLOBAL APPEND PROPERTY TOLMER_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()

# tolmer_install_library(target...): a plug-in, or a shared library that installed code loads.
function(tolmer_install_library)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} LIBRARY DESTINATION ${TOLMER_INSTALL_LIBDIR})
    set_property(GLOBAL APPEND PROPERTY TOLMER_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()
