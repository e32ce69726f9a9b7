# Warnings are errors for our own code only; third-party headers come in as system includes.
function(sandbox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
endfunction()

# Adds a library from every .cc in the current folder (tests excluded) and applies our warnings.
function(sandbox_library name)
  sandbox_library_dirs(${name} .)
endfunction()

# Like sandbox_library, with the sources of the given subfolders.
function(sandbox_library_dirs name)
  set(_srcs "")
  foreach(sub ${ARGN})
    file(GLOB _more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc)
    list(APPEND _srcs ${_more})
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "(_test|/main)\\.cc$")
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  sandbox_warnings(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY SANDBOX_TEST_LIBS ${name})
endfunction()

# Links deps PUBLIC, or INTERFACE while the library has no sources yet.
function(sandbox_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
