# The Windows cross build: what Debian's MinGW-w64 packages do not provide as CMake
# packages of the target, made from what the build machine has.

# Header-only libraries: the build machine's headers, through a folder of their own so
# that /usr/include (glibc) never reaches the Windows compiler.
set(ZAZEDURA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ZAZEDURA_HOST_HEADERS})
foreach(header_dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${header_dir} ${ZAZEDURA_HOST_HEADERS}/${header_dir} SYMBOLIC)
endforeach()
# find_package finds them through small package files that name those headers.
set(ZAZEDURA_HOST_PACKAGES ${CMAKE_BINARY_DIR}/host-packages)
foreach(package CLI11 nlohmann_json)
  set(target ${package}::${package})
  file(WRITE ${ZAZEDURA_HOST_PACKAGES}/${package}/${package}Config.cmake
    "if(NOT TARGET ${target})\n"
    "  add_library(${target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${target} PROPERTIES\n"
    "    INTERFACE_INCLUDE_DIRECTORIES ${ZAZEDURA_HOST_HEADERS})\n"
    "endif()\n")
  file(WRITE ${ZAZEDURA_HOST_PACKAGES}/${package}/${package}ConfigVersion.cmake
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${package}_DIR ${ZAZEDURA_HOST_PACKAGES}/${package} CACHE PATH "" FORCE)
endforeach()

# No DLL beside the programs: zlib's static archive, not its import library.
set(ZLIB_USE_STATIC_LIBS ON)

# GoogleTest from its sources, built by the cross compiler.
function(zazedura_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its own sources are not held to our warning flags.
  get_property(options DIRECTORY PROPERTY COMPILE_OPTIONS)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${options})
endfunction()

# Linux programs the tests cross-check against cannot run beside a Windows program.
foreach(program ZAZEDURA_PYTHON3 ZAZEDURA_OBJCOPY ZAZEDURA_SREC_CAT)
  set(${program} "" CACHE FILEPATH "not used by the Windows tests" FORCE)
endforeach()

# Wine starts slowly: one test per test program instead of one per case.
function(zazedura_add_wine_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "PROPERTIES")
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/windows_compat.h)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  if(arg_PROPERTIES)
    set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()
