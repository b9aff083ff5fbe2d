# Compiler settings shared by every target of the package.

# Warnings as errors for our own code.
add_library(nembra_warnings INTERFACE)
target_compile_options(nembra_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# Kernel-mode code: no exceptions, no RTTI, nothing exported but entry points.
add_library(nembra_kernel_flags INTERFACE)
target_compile_options(nembra_kernel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
target_link_libraries(nembra_kernel_flags INTERFACE nembra_warnings)

# Programs and libraries are linked with lld when the toolchain has it (never
# required): it links the test programs several times faster than the default
# linker, which matters most for the sanitizer build's large programs.
option(NEMBRA_LLD "Link with lld when the toolchain has it" ON)
if(NEMBRA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld NEMBRA_HAVE_LLD)
  if(NEMBRA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(NEMBRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  add_compile_definitions(NEMBRA_SANITIZED=1)
endif()

# Fuzz builds instrument every library the fuzz targets link, so coverage
# guidance and the sanitizers reach the parsing code itself.
# Shared objects are linked with every symbol resolved, except in fuzz builds,
# where clang leaves the sanitizer runtime to the executable.
set(NEMBRA_NO_UNDEFINED -Wl,--no-undefined)
if(NEMBRA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  set(NEMBRA_NO_UNDEFINED)
endif()

# A driver image: a shared object with DriverEntry as its only export, loaded by
# the simulated machine with dlopen(RTLD_LOCAL). It imports the kernel's
# routines from the ntoskrnl stand-in, as a real driver does from ntoskrnl.
function(nembra_add_driver_image name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys")
  target_link_libraries(${name} PRIVATE nembra_kernel_flags ntoskrnl)
  target_link_options(${name} PRIVATE ${NEMBRA_NO_UNDEFINED})
endfunction()

# A static library of kernel-mode code, linked into driver images (and into
# the tests, benchmarks and fuzz targets that check it).
function(nembra_add_kernel_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PRIVATE nembra_kernel_flags)
endfunction()

# Test code that derives from kernel classes or calls into kernel objects.
# Kernel code is built without RTTI, so a test class deriving from one of its
# classes must be too (its type information would name a base that has none).
add_library(nembra_kernel_test_flags INTERFACE)
target_compile_options(nembra_kernel_test_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

# The test programs share one precompiled header of the test framework and
# the standard headers most of them include (cmake/test_pch.h). A precompiled
# header only serves code compiled with the same options, so there is one per
# kind of test program (with and without RTTI), each compiled once by a
# program of its own. nembra_use_test_pch() is called once every test program
# is made (it also takes the files of NEMBRA_TEST_SINGLE_FILE out of their
# batches), where the test directory's options are set: it makes those
# programs and points each test program at the one of its kind (the kernel
# kind when anything it links brings nembra_kernel_test_flags). The programs
# named in NEMBRA_TEST_NO_PCH compile their headers as they come.
# On in a sanitizer build only, where the test programs' own files are
# compiled unoptimised: there reading the test framework and the standard
# headers is some 60% of a test file's compile time, and loading them
# precompiled (some 100 MB) takes a tenth of that. In an optimised build the
# tests are compiled at -O1, where GCC 12 with the standard headers
# precompiled takes some string concatenations of test code
# (std::string(literal) + text) for out-of-bounds copies (-Warray-bounds, an
# error here) that it accepts when the same headers are read as text
# (test_gdi, test_nembraapi_asio_instances); that warning needs optimisation.
if(NEMBRA_SANITIZE)
  set(_nembra_test_pch_default ON)
else()
  set(_nembra_test_pch_default OFF)
endif()
option(NEMBRA_TEST_PCH "Precompile the test framework's headers for the test programs" ${_nembra_test_pch_default})
set(NEMBRA_TEST_NO_PCH test_gdi)

function(_nembra_links_kernel_test_flags target out)
  set(pending ${target})
  set(seen)
  list(LENGTH pending left)
  while(left GREATER 0)
    list(POP_FRONT pending item)
    list(LENGTH pending left)
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    if(item STREQUAL "nembra_kernel_test_flags")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(item STREQUAL target)
      get_target_property(links ${item} LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
    list(LENGTH pending left)
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

function(nembra_use_test_pch)
  set(pairs ${NEMBRA_TEST_SINGLE_FILE})
  list(LENGTH pairs left)
  while(left GREATER 1)
    list(POP_FRONT pairs target file)
    list(LENGTH pairs left)
    if(TARGET ${target})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/${file} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endwhile()
  if(NOT NEMBRA_TEST_PCH)
    return()
  endif()
  foreach(kind plain kernel)
    add_executable(nembra_test_pch_${kind} ${PROJECT_SOURCE_DIR}/cmake/test_pch_owner.cpp)
    target_link_libraries(nembra_test_pch_${kind} PRIVATE nembra_warnings GTest::gtest)
    if(NEMBRA_SANITIZE)
      target_compile_options(nembra_test_pch_${kind} PRIVATE -O0)  # as the test programs' own files
    endif()
    if(kind STREQUAL "kernel")
      target_link_libraries(nembra_test_pch_${kind} PRIVATE nembra_kernel_test_flags)
    endif()
    target_precompile_headers(nembra_test_pch_${kind} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/test_pch.h>")
  endforeach()
  get_property(tests GLOBAL PROPERTY NEMBRA_TEST_PROGRAMS)
  foreach(test IN LISTS tests)
    if(test IN_LIST NEMBRA_TEST_NO_PCH)
      continue()
    endif()
    _nembra_links_kernel_test_flags(${test} kernel)
    if(kernel)
      target_precompile_headers(${test} REUSE_FROM nembra_test_pch_kernel)
    else()
      target_precompile_headers(${test} REUSE_FROM nembra_test_pch_plain)
    endif()
  endforeach()
endfunction()

# A test program of several files is compiled in batches of them, each batch
# one translation unit, so the headers they share are read once a batch
# rather than once a file. Some files have file-local names (helpers,
# constants) that clash with another file's in one translation unit, or set
# up the platform headers differently (kernel and Win32 headers, host and
# WinSock sockets): a file named in NEMBRA_TEST_SINGLE_FILE (test program,
# then its file under tests/) compiles on its own, and the programs named in
# NEMBRA_TEST_NO_UNITY compile file by file.
option(NEMBRA_TEST_UNITY "Compile the files of a test program in batches" ON)
set(NEMBRA_TEST_UNITY_BATCH 8 CACHE STRING "Files of a test program compiled as one")
set(NEMBRA_TEST_NO_UNITY
  test_contracts
  test_gdi
  test_panel_dialogs
  test_panel_update
  test_platform_kernel
  test_win32
  test_win32_winsock
  test_wnbase
  test_wntrace)
set(NEMBRA_TEST_SINGLE_FILE
  streaming_core_tests streaming/sample_convert_test.cpp
  test_nembra_device nembra/device/device_properties_test.cpp
  test_nembra_device nembra/device/midi_ports_test.cpp
  test_nembraks ks/ks_property_test.cpp
  test_panel_controls panel/controls/skin_layout_test.cpp)

# How the test programs are registered with CTest. "test" (the default): one
# CTest test per test of a program, listed by running the program once it is
# built, so that a single test runs by its name. "program": one CTest test per
# program, which runs all its tests in one process, or per shard of a program
# named in NEMBRA_TEST_SHARDS (program, then its number of shards; each shard
# runs every n-th test). A sanitized program's start and its leak check at exit
# cost some 0.3 CPU-seconds, more than most of its tests, so the test command
# registers the suite by program. The programs named there are the long ones
# (1: one long test); they start first, so that the two cores of a small
# machine end together.
set(NEMBRA_CTEST_UNIT test CACHE STRING "Register each test (test) or each test program (program) with CTest")
set_property(CACHE NEMBRA_CTEST_UNIT PROPERTY STRINGS test program)
set(NEMBRA_TEST_SHARDS
  test_nembra_device 4
  test_nembraapi_dfu 3
  test_nembraasio_driver 2
  test_audio_engine 2
  test_simhost 2
  test_simhost_panel 2
  test_nembraasio_host_scenarios 2
  test_panel_mainframe_device 2
  test_panel_mainframe_settings 2
  test_panel_update_windows 2
  test_simhost_allocation_sweep 1)

function(_nembra_register_test_program name)
  if(NOT NEMBRA_CTEST_UNIT STREQUAL "program")
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  list(FIND NEMBRA_TEST_SHARDS ${name} at)
  if(at EQUAL -1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800)
    return()
  endif()
  math(EXPR at "${at} + 1")
  list(GET NEMBRA_TEST_SHARDS ${at} shards)
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 COST 1000)
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}/${shard} COMMAND ${name})
    set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT 1800 COST 1000
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

function(_nembra_add_test_program name kind)
  add_executable(${name} ${ARGN})
  set(unity ${NEMBRA_TEST_UNITY})
  if(name IN_LIST NEMBRA_TEST_NO_UNITY)
    set(unity OFF)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE ${NEMBRA_TEST_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE nembra_warnings GTest::gtest GTest::gtest_main)
  # In a sanitizer build a test program's own files are compiled without
  # optimisation, which halves their compile time (about a quarter of that
  # build's) while AddressSanitizer checks their every access all the same.
  # What they drive (the package, the stand-ins, the simulated machine and
  # the tests' support libraries) keeps its optimisation, where the suite
  # spends most of its time; a program that computes much itself runs
  # longer (the DSP mixer's, whose reference loops are its own, 40 to 74
  # CPU-seconds), far less than the compile saves.
  if(NEMBRA_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(kind STREQUAL "kernel")
    target_link_libraries(${name} PRIVATE nembra_kernel_test_flags)
  endif()
  set_property(GLOBAL APPEND PROPERTY NEMBRA_TEST_PROGRAMS ${name})
  _nembra_register_test_program(${name})
endfunction()

# A GoogleTest executable registered with CTest.
function(nembra_add_test name)
  _nembra_add_test_program(${name} plain ${ARGN})
endfunction()

# A GoogleTest executable of kernel-side tests (see nembra_kernel_test_flags).
function(nembra_add_kernel_test name)
  _nembra_add_test_program(${name} kernel ${ARGN})
endfunction()
