# Shared build helpers.

function(taloma_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

if(TALOMA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TALOMA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds every folder under `root` that has a CMakeLists.txt, or only the
# TALOMA_ONLY ones when that list is set.
function(taloma_add_modules root)
  file(GLOB entries RELATIVE ${PROJECT_SOURCE_DIR}/${root} ${PROJECT_SOURCE_DIR}/${root}/*)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "support")
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${root}/${entry}/CMakeLists.txt)
      continue()
    endif()
    if(TALOMA_ONLY AND NOT entry IN_LIST TALOMA_ONLY)
      continue()
    endif()
    add_subdirectory(${root}/${entry})
  endforeach()
endfunction()

# Adds this folder's sources (non-recursive) to taloma_core.
function(taloma_module_sources)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(taloma_core PRIVATE ${srcs})
endfunction()

# taloma_test(name [LIBS ...] [PROPERTIES ...]): one test executable from this folder's
# *_test.cpp; PROPERTIES are added to every test it holds.
function(taloma_test name)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE taloma_core ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET taloma_test_support)
    target_link_libraries(test_${name} PRIVATE taloma_test_support)
  endif()
  target_compile_definitions(test_${name} PRIVATE
    TALOMA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALOMA_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  taloma_warnings(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
