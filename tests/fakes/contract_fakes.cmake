# The contract_fakes library: recording stand-ins for "the other side" of
# each contract in include/, for tests only; nothing here ships in a
# deliverable.
#
# Included from tests/fakes and from tests/contracts: test directories are
# added in name order, and whichever comes first defines the target, so test
# directories named before "fakes" can already check for it.
include_guard(GLOBAL)

add_library(contract_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fake_ks_callback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_dsp_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_dsp_plugin.cpp)
target_include_directories(contract_fakes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(contract_fakes PUBLIC nembra_include PRIVATE nembra_warnings)

# Kernel code is built without RTTI, so its objects carry no type
# information for the sanitizer's dynamic-type check of virtual calls; test
# code that calls across a contract into kernel-built objects (what these
# fakes are for) would be reported for every call. Every other check stays.
if(NEMBRA_SANITIZE)
  target_compile_options(contract_fakes PUBLIC -fno-sanitize=vptr)
endif()
