# tolvo_package(NAME SOURCES... DEPS ...): one static library per package folder.
# Headers are included as "base/error.h", "sqlite/db.h", ... from src/.
function(tolvo_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tolvo_${name} STATIC ${P_SOURCES})
  target_include_directories(tolvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvo_${name} PUBLIC ${P_DEPS})
endfunction()

# tolvo_test(NAME SOURCES... DEPS ...): one GoogleTest program registered with CTest.
function(tolvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
endfunction()
