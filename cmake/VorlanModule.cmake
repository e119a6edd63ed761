# vorlan_module(<name> SOURCES files... [DEPS targets...] [PRIVATE_DEPS targets...])
# Builds libvorlan_<name>.so from exactly SOURCES: a file left out of the list
# fails the link loudly instead of being picked up or dropped by a pattern.
function(vorlan_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "vorlan_module(${name}) lists no SOURCES")
  endif()
  add_library(vorlan_${name} SHARED ${M_SOURCES})
  target_include_directories(vorlan_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  target_compile_options(vorlan_${name} PRIVATE -Wall -Wextra)
  target_link_libraries(vorlan_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  install(TARGETS vorlan_${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# vorlan_test(<name> [DEPS targets...]) builds test_<name> from the .cpp files
# beside the calling CMakeLists.txt and registers its cases with CTest.
function(vorlan_test name)
  cmake_parse_arguments(T "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE vorlan_test_support ${T_DEPS}
    GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VORLAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORLAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${name} ${T_PROPERTIES})
endfunction()
