# Helpers shared by the folder CMakeLists files.

# orv_library(NAME folder DEPS ...): one static library from every .cpp of the
# folder (globbed, so a new source file needs no CMake edit).
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orv_tests(FOLDER DEPS ...): one test executable per tests/FOLDER/test_*.cpp,
# so a test file in progress never blocks the others.
function(orv_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/test_*.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  foreach(test_source ${tests})
    get_filename_component(stem ${test_source} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${test_source} ${helpers})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # Each test program carries the debug information of every library it
    # links: compressed, the build tree is a third of its size.
    target_link_options(${target} PRIVATE LINKER:--compress-debug-sections=zstd)
    target_compile_definitions(${target} PRIVATE
      ORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ORV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
      ORV_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
    gtest_discover_tests(${target}
      TEST_PREFIX "${folder}."
      PROPERTIES ENVIRONMENT "PATH=/usr/bin:/bin:$ENV{PATH}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
