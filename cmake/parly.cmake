# Helpers shared by every folder: a library is the .cpp files under its source folders, its tests
# are one GoogleTest program per folder, and each benchmark .cpp is a program of its own.

# parly_glob_sources(<var> <dir>...): every .cpp/.c below the given folders.
function(parly_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# parly_library(<name> <dir>...): a static library of the .cpp files below the folders (an interface
# library while a folder has no sources yet). Public properties are set with target_* afterwards;
# use parly_link/parly_include so they work for both kinds.
function(parly_library name)
  parly_glob_sources(sources ${ARGN})
  if(sources)
    add_library(${name} STATIC ${sources})
  else()
    add_library(${name} INTERFACE)
  endif()
endfunction()

# parly_link(<target> <libs>...) and parly_include(<target> <dirs>...): public usage requirements;
# the private ones only apply to a static library.
function(parly_link name)
  get_target_property(kind ${name} TYPE)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  else()
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()
function(parly_include name)
  get_target_property(kind ${name} TYPE)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${ARG_PUBLIC})
  else()
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()

# parly_add_tests(<name> <dir> LIBS <targets>... [TEST_PREFIX <text>] [MAIN <target>]):
# one test program from <dir>/*.cpp, each test registered with CTest, its name led by the prefix
# when one is given. MAIN replaces GoogleTest's own main (the application's tests need a Qt
# application object, and choose their Qt platform there).
function(parly_add_tests name dir)
  if(NOT PARLY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TEST_PREFIX;MAIN" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  if(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parly_testing GTest::gtest GTest::gmock ${ARG_MAIN})
  target_include_directories(${name} PRIVATE "${dir}")
  # Each test is labelled with its program, so one program's tests can be chosen (ctest -L). The
  # environment is one variable: a list here would be split into properties and lose the label.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}"
    PROPERTIES ENVIRONMENT "PARLY_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
endfunction()

# parly_add_benchmarks(<dir> LIBS <targets>...): each <dir>/*.cpp becomes a Google Benchmark program
# named after its file.
function(parly_add_benchmarks dir)
  if(NOT PARLY_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB bench_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(made)
  foreach(src IN LISTS bench_sources)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    list(APPEND made ${stem})
  endforeach()
  # The caller can add settings to the programs just made.
  set(PARLY_LAST_BENCHMARKS ${made} PARENT_SCOPE)
endfunction()
