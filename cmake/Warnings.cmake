# Warnings are errors for our own code only; third-party headers come in as system includes.
function(sandbox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
endfunction()

# Adds a library from every .cc in the current folder (tests excluded) and applies our warnings.
function(sandbox_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "(_test|/main)\\.cc$")
  add_library(${name} STATIC ${_srcs})
  sandbox_warnings(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  # The unit-test binary links every library that registers itself here.
  set_property(GLOBAL APPEND PROPERTY SANDBOX_TEST_LIBS ${name})
endfunction()
