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

# A GoogleTest executable registered with CTest.
function(nembra_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE nembra_warnings GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Test code that derives from kernel classes or calls into kernel objects.
# Kernel code is built without RTTI, so a test class deriving from one of its
# classes must be too (its type information would name a base that has none).
add_library(nembra_kernel_test_flags INTERFACE)
target_compile_options(nembra_kernel_test_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)

# A GoogleTest executable of kernel-side tests (see nembra_kernel_test_flags).
function(nembra_add_kernel_test name)
  nembra_add_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE nembra_kernel_test_flags)
endfunction()
