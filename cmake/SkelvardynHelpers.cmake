# sv_add_library(<name> SOURCES ... [LIBS ...]): one library per top-level source folder.
function(sv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# sv_add_test(<name> SOURCES ... [LIBS ...] [RESOURCE_LOCK lock] [TIMEOUT seconds])
# Every test runs through tests/run_isolated.sh, which gives it its own HOME,
# XDG and temporary directories and the offscreen platform.
function(sv_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # A test finds beside it what the program does (assets, fonts, theme
  # icons), so that building one test is enough to run it.
  add_dependencies(${name} sv_assets sv_fonts sv_theme_icons)
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/run_isolated.sh $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    # RESOURCE_LOCK keeps the tests of one ctest run apart; the named lock
    # file also keeps apart two checkouts tested on one machine at once.
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK}
                         ENVIRONMENT "SV_TEST_MACHINE_LOCK=${ARG_RESOURCE_LOCK}")
  endif()
endfunction()
