# Helpers shared by every module.

# rvx_add_subdirs(<dir>): adds each <dir>/<name> that holds a CMakeLists.txt.
function(rvx_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# rvx_module(<name> SOURCES ... [DEPS ...]): a static library rvx_<name>.
# Modules include each other's headers from the top of the tree
# ("lib/string/str.h", "os/error.h").
function(rvx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(rvx_${name} STATIC ${M_SOURCES})
  target_include_directories(rvx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # DEPS are the modules below this one: the module graph has no cycle
  # (scripts/modgraph.sh checks it), so one pass of the linker suffices.
  target_link_libraries(rvx_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# rvx_test_pch(<target>): the test framework's headers, parsed once for every
# test program rather than once per test file.
# Test sources are compiled without optimisation (RVX_TEST_OPTIMIZE): they
# are most of the build and spend their time in the modules, which keep the
# build type's. -fPIC on every test program (the Qt ones have it anyway)
# keeps one precompiled header valid for all of them.
set(RVX_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag of the test programs' own sources")
function(rvx_test_flags target)
  target_compile_options(${target} PRIVATE ${RVX_TEST_OPTIMIZE} -fPIC)
  rvx_test_code(${target})
endfunction()

# rvx_test_code(<target>): a target of test code (a test program, the test
# support). The fuzzer's coverage hooks are for the code under test: in the
# tests' own sources they only slow the compiler, about threefold.
function(rvx_test_code target)
  if(RVX_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

function(rvx_test_pch target)
  if(NOT RVX_TEST_PCH)
    return()
  endif()
  if(NOT TARGET rvx_test_pch)
    add_library(rvx_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(rvx_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    rvx_test_flags(rvx_test_pch)
    target_precompile_headers(rvx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM rvx_test_pch)
endfunction()

# rvx_test(<name> SOURCES ... LIBS ... [LABELS unit|interop|stress] [TIMEOUT s])
# One CTest entry per test program; the label chooses the run it belongs to.
function(rvx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} rvx_testsupport rvx_testmain GTest::gtest GTest::gmock Threads::Threads)
  rvx_test_flags(${name})
  rvx_test_pch(${name})
  if(RVX_SANITIZE AND NOT T_LABELS STREQUAL "unit")
    # The sanitizer build runs the unit tests only (ctest -L unit); the
    # others are left out of its default build, which keeps it to what it runs.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT RVX_UNIT_TESTS AND T_LABELS STREQUAL "unit")
    # A build whose unit tests another build of the same sources runs (the
    # test run's sanitizer build) leaves them out: it runs ctest -LE unit.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "RVX_TEST_SRCDIR=${PROJECT_SOURCE_DIR};RVX_TEST_BINDIR=${PROJECT_BINARY_DIR}")
endfunction()

# rvx_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only
# with RVX_FUZZ (clang).
function(rvx_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(RVX_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY RVX_FUZZERS ${name})
  endif()
endfunction()

# rvx_test_label(<stem> <var>): the label of a test file by its name: files
# ending in _interop_test.cpp are interop, _stress_test.cpp stress, the rest
# unit.
function(rvx_test_label stem var)
  set(label unit)
  if(stem MATCHES "_interop_test$")
    set(label interop)
  elseif(stem MATCHES "_stress_test$")
    set(label stress)
  endif()
  set(${var} ${label} PARENT_SCOPE)
endfunction()

# rvx_test_target(<prefix> <stem> <var>): the test program that builds the
# test file <stem>.cpp of a folder whose programs are named <prefix>_...:
# one <prefix>_unit_test for all its unit test files, one program for each
# interop or stress file.
function(rvx_test_target prefix stem var)
  rvx_test_label(${stem} label)
  if(label STREQUAL "unit")
    set(${var} ${prefix}_unit_test PARENT_SCOPE)
  else()
    set(${var} ${prefix}_${stem} PARENT_SCOPE)
  endif()
endfunction()

# rvx_folder_tests(<prefix> SOURCES ... LIBS ... [EXTRA ...] [OUT var]): the
# test programs of one folder's test files. The unit test files are built
# into one program, <prefix>_unit_test, which pays one link for the folder;
# each interop and stress file is a program of its own (they need root,
# mounts or long runs, and run side by side). EXTRA sources join every
# program; OUT names a variable that receives the programs made.
function(rvx_folder_tests prefix)
  cmake_parse_arguments(FT "" "OUT" "SOURCES;LIBS;EXTRA" ${ARGN})
  set(unit_srcs)
  set(made)
  foreach(src IN LISTS FT_SOURCES)
    get_filename_component(stem ${src} NAME_WE)
    rvx_test_label(${stem} label)
    rvx_test_target(${prefix} ${stem} target)
    if(label STREQUAL "unit")
      list(APPEND unit_srcs ${src})
      set(unit_target ${target})
    else()
      rvx_test(${target} SOURCES ${src} ${FT_EXTRA} LIBS ${FT_LIBS} LABELS ${label})
      list(APPEND made ${target})
    endif()
  endforeach()
  if(unit_srcs)
    rvx_test(${unit_target} SOURCES ${unit_srcs} ${FT_EXTRA} LIBS ${FT_LIBS} LABELS unit)
    list(APPEND made ${unit_target})
  endif()
  if(FT_OUT)
    set(${FT_OUT} ${made} PARENT_SCOPE)
  endif()
endfunction()

# rvx_module_tests(<module> LIBS ...): the test programs of the calling
# folder's test/*_test.cpp (see rvx_folder_tests) and its fuzz targets.
function(rvx_module_tests module)
  cmake_parse_arguments(MT "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  rvx_folder_tests(${module} SOURCES ${tests} LIBS rvx_${module} ${MT_LIBS})
  # Fuzz targets: fuzz/<name>.cpp, a libFuzzer entry each.
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    rvx_fuzzer(${stem} SOURCES ${src} LIBS rvx_${module} ${MT_LIBS})
  endforeach()
endfunction()

# rvx_glob_module(<name> [EXCLUDE files...] DEPS ...): a module made of every
# .cpp of its folder but the EXCLUDEd ones (which another target of the
# folder builds), with its tests and fuzz targets.
function(rvx_glob_module name)
  cmake_parse_arguments(G "" "" "DEPS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS G_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT srcs)
    # An empty module still gives its dependents a target to link.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  rvx_module(${name} SOURCES ${srcs} DEPS ${G_DEPS})
  rvx_module_tests(${name} LIBS ${G_TEST_LIBS})
endfunction()
