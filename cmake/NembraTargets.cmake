# nembra_add_package_target(name): a target that builds every program and
# library outside tests/ (the package, its platform stand-ins, the simulated
# machine and, when they are on, the benchmarks and the fuzz targets), and of
# tests/ only what those link. The test command's release stage builds it: the
# whole package in its optimised build, and the benchmarks it runs, without
# compiling the test programs a second time (the sanitizer stage builds and
# runs them all).
function(_nembra_collect_targets dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    if(NOT subdir STREQUAL "${PROJECT_SOURCE_DIR}/tests")
      _nembra_collect_targets(${subdir} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(nembra_add_package_target name)
  _nembra_collect_targets(${PROJECT_SOURCE_DIR} targets)
  add_custom_target(${name})
  if(targets)
    add_dependencies(${name} ${targets})
  endif()
endfunction()
