# Compiler settings shared by every target of the package.

# Warnings as errors for our own code.
add_library(nembra_warnings INTERFACE)
target_compile_options(nembra_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
  # GCC 12 reports these from inlined standard-library code at -O2/-O3 where
  # no access is out of bounds; they stay visible as warnings.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread>)

# Kernel-mode code: no exceptions, no RTTI, nothing exported but entry points.
add_library(nembra_kernel_flags INTERFACE)
target_compile_options(nembra_kernel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
target_link_libraries(nembra_kernel_flags INTERFACE nembra_warnings)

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

# A GoogleTest executable registered with CTest.
function(nembra_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE nembra_warnings GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Adds every subdirectory of the current source directory that has a
# CMakeLists.txt, in name order: components join the build by existing.
function(nembra_add_subdirectories)
  file(GLOB _subdirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _subdirs)
  foreach(_d IN LISTS _subdirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
