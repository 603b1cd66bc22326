# Shared build helpers.

function(taloma_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12's optimiser warns falsely about the memcpy inside std::string's inlined appends, and
    # about std::string, std::optional and std::expected members that it cannot see initialised
    # (tables of cases, error values; worse under the sanitizers' instrumentation). Neither points
    # at our code, and -Werror would stop the optimised and the sanitizer builds. The definite
    # -Wuninitialized stays on.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# Debug sections are most of a build's size on disk (a test binary drops from about 140 MB to 60):
# keep them compressed, and keep the compiler's temporary files in memory. Debuggers and the
# sanitizers' symbolisers read compressed sections.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz TALOMA_HAS_GZ)
check_linker_flag(CXX -gz TALOMA_LINKER_HAS_GZ)
if(TALOMA_HAS_GZ AND TALOMA_LINKER_HAS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
add_compile_options(-pipe)
# Thin archives: the layer libraries name their objects instead of holding a second copy.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

if(TALOMA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Position-dependent test programs: the sanitizers' per-check data would otherwise carry a
  # relocation each, close to half of every test binary.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
if(TALOMA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Layers, lowest first. Each is a static library that links only the layers below it, and
# compiles against an include root holding only its own modules (the roots below come with the
# libraries it links), so an include that reaches up a layer does not compile.
set(TALOMA_LAYERS base domain desktop app)
set(TALOMA_LAYER_base core rt crypto http store engine_check)
set(TALOMA_LAYER_domain state vpn_status api auth node_outbound selection runtime_config singbox vpn_process runtime control_api vpn_pause
    os_proxy latency_probe checker public_ip discord_presence)
set(TALOMA_LAYER_desktop shell window webui platform tray)
set(TALOMA_LAYER_app commands app)
# The platform facilities' interfaces, which domain code may include; their backends stay desktop.
set(TALOMA_FACILITY_INTERFACES command_runner.hpp system_proxy.hpp network_fingerprint.hpp login_item.hpp)
set(TALOMA_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)

# The layer of a module folder under src/; a folder in no layer stops the configure.
function(taloma_layer_of module out)
  foreach(layer IN LISTS TALOMA_LAYERS)
    if(module IN_LIST TALOMA_LAYER_${layer})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "src/${module} is in no layer: add it to a layer in cmake/taloma.cmake")
endfunction()

# Fills each layer's include root with links to its module folders (every module, built or not,
# as src/ offered before), then creates the layer libraries.
function(taloma_add_layers)
  file(REMOVE_RECURSE ${TALOMA_LAYER_ROOT})
  file(GLOB entries RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  foreach(entry IN LISTS entries)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${entry})
      continue()
    endif()
    taloma_layer_of(${entry} layer)
    file(MAKE_DIRECTORY ${TALOMA_LAYER_ROOT}/${layer})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${entry} ${TALOMA_LAYER_ROOT}/${layer}/${entry} SYMBOLIC)
  endforeach()
  foreach(header IN LISTS TALOMA_FACILITY_INTERFACES)
    file(MAKE_DIRECTORY ${TALOMA_LAYER_ROOT}/domain/platform)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/platform/${header} ${TALOMA_LAYER_ROOT}/domain/platform/${header} SYMBOLIC)
  endforeach()
  set(below "")
  foreach(layer IN LISTS TALOMA_LAYERS)
    file(MAKE_DIRECTORY ${TALOMA_LAYER_ROOT}/${layer})
    add_library(taloma_${layer} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_include_directories(taloma_${layer} PUBLIC ${TALOMA_LAYER_ROOT}/${layer})
    target_link_libraries(taloma_${layer} PUBLIC ${below} Threads::Threads)
    taloma_warnings(taloma_${layer})
    set(below taloma_${layer})
  endforeach()
endfunction()

# Adds every folder under `root` that has a CMakeLists.txt, or only the
# TALOMA_ONLY ones when that list is set. Under src/, TALOMA_MODULE_LIB names the folder's layer
# library for its CMakeLists.txt and the folders below it.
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
    if(root STREQUAL "src")
      taloma_layer_of(${entry} layer)
      set(TALOMA_MODULE_LIB taloma_${layer})
    endif()
    add_subdirectory(${root}/${entry})
  endforeach()
endfunction()

# Adds this folder's sources (non-recursive) to its module's layer library.
function(taloma_module_sources)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(${TALOMA_MODULE_LIB} PRIVATE ${srcs})
endfunction()

# taloma_test(name [LIBS ...] [PROPERTIES ...]): one test executable from this folder's
# *_test.cpp; PROPERTIES are added to every test it holds.
function(taloma_test name)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(test_${name} ${srcs})
  # GoogleTest's archives leave standard library members unresolved; the C++ library right after
  # them answers those, before an archive of ours could answer with whichever of its objects
  # holds a copy and so pull in modules a TALOMA_ONLY build does not have.
  target_link_libraries(test_${name} PRIVATE taloma_all ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main stdc++)
  if(TARGET taloma_test_support)
    target_link_libraries(test_${name} PRIVATE taloma_test_support)
  endif()
  target_compile_definitions(test_${name} PRIVATE
    TALOMA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TALOMA_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  taloma_warnings(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
