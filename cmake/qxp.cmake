# Build conventions shared by every target of the project.

# Warnings are errors on our own code under GCC, the compiler the project is
# built and released with, and under clang, which makes the sanitizer and
# fuzzing builds: every build CI makes compiles without a warning.
function(qxp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU,Clang>:-Werror>)
endfunction()

# qxp_pkg_check(PREFIX MODULE): pkg_check_modules(PREFIX REQUIRED IMPORTED_TARGET
# MODULE) whose target PkgConfig::PREFIX is the same on every configure. CMake's
# own puts a module's "-isystem DIR" flags among the include directories on a
# first configure and among the compile options on later ones, so a second
# configure of a build (scripts/run's, while that build's tests run) changed
# every command line and relinked the agent and its libraries under them. Here
# both come from the cached flags each time: "-isystem DIR" is a (system)
# include directory, every other flag a compile option.
function(qxp_pkg_check prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(dirs $CACHE{${prefix}_INCLUDE_DIRS})
  set(options)
  set(next_is_dir FALSE)
  set(flags $CACHE{${prefix}_CFLAGS_OTHER})
  foreach(flag IN LISTS flags)
    if(next_is_dir)
      list(APPEND dirs ${flag})
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND dirs ${CMAKE_MATCH_1})
    else()
      list(APPEND options ${flag})
    endif()
  endforeach()
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()

# qxp_library(NAME SHARED|STATIC SOURCES ... [LIBS ...] [INCLUDES ...])
function(qxp_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} ${kind} ${A_SOURCES})
  qxp_warnings(${name})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# Test-support sources that many test programs share, each compiled once per
# build into an object library (tests/CMakeLists.txt): relative to tests/, and
# the library that holds it, pair by pair.
set(QXP_TEST_SUPPORT_SOURCES
  sdk/sdk_test_support.cpp qxp_support_sdk
  sdkcore/sdkcore_support.cpp qxp_support_sdkcore
  server/server_support.cpp qxp_support_server
  basiclocals/basiclocals_support.cpp qxp_support_basiclocals
  envlife/envlife_support.cpp qxp_support_envlife
  vms/vms_support.cpp qxp_support_vms
  envread/envread_support.cpp qxp_support_envread)

# ctest starts the tests of highest COST first. A fresh build folder has no
# timings of its own, and a long program started late would run on alone at
# the end of the stage, so the longest ones carry their seconds as measured
# under AddressSanitizer + UndefinedBehaviorSanitizer (6 cores, 12 at once).
set(QXP_TEST_COSTS
  robust_restart_tests 400
  migctl_pair_tests 280
  backupctl_pair_tests 266
  events_agent_tests 213
  agent_process_tests 208
  backupctl_slot_tests 200
  envop_agent_tests 169
  readme_examples 154
  load_tests 152
  robust_fault_sweep_managers_tests 141
  haulagent_pair_tests 126
  robust_fault_sweep_tests 125
  agent_pair_tests 121
  robust_fault_sweep_vm_tests 112)

# qxp_test_cost(NAME): gives the test its COST when QXP_TEST_COSTS lists it.
function(qxp_test_cost name)
  list(FIND QXP_TEST_COSTS ${name} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET QXP_TEST_COSTS ${at} cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endfunction()

# The test programs' own sources (and the shared test support) compile at
# QXP_TEST_OPTIMIZE in a build whose type optimises: GCC takes about half the
# CPU at -Og that it takes at -O2 for a test source, whose code is mostly
# GoogleTest's expansions and waits for what it tests. The product's
# libraries and programs, and a product source that a test program compiles
# itself, keep the build type's level. Empty: the build type's level
# everywhere.
set(QXP_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation of the test programs' own sources in an optimised build")
string(TOUPPER "${CMAKE_BUILD_TYPE}" qxp_build_type)
string(REGEX MATCH "-O[0-9sgz]*" QXP_PRODUCT_OPTIMIZE "${CMAKE_CXX_FLAGS_${qxp_build_type}}")
if(QXP_PRODUCT_OPTIMIZE AND NOT QXP_PRODUCT_OPTIMIZE STREQUAL "-O0")
  set(QXP_TEST_OPTIMIZE_FLAGS ${QXP_TEST_OPTIMIZE})
else()
  set(QXP_TEST_OPTIMIZE_FLAGS "")
endif()

# qxp_test_options(TARGET): what a target of test code compiles with beyond
# the warnings (QXP_TEST_OPTIMIZE).
function(qxp_test_options target)
  qxp_warnings(${target})
  if(QXP_TEST_OPTIMIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${QXP_TEST_OPTIMIZE_FLAGS})
  endif()
endfunction()

# qxp_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program registered with CTest. Label "slow" marks tests that a
# developer may leave out of the quick run (ctest -LE slow); CI runs everything.
# A shared support source listed in SOURCES (QXP_TEST_SUPPORT_SOURCES) is not
# compiled again: the program links the objects of its library instead, which
# is the same code. With QXP_UNITY the program's sources are compiled in
# batches of QXP_UNITY_BATCH_SIZE (a unity build): names a source keeps to
# itself (anonymous namespace, static) must not repeat within one program.
# Label "concurrency" also puts the program in the target
# qxp_concurrency_tests, which the ThreadSanitizer build builds alone.
function(qxp_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources "")
  set(support "")
  foreach(source ${A_SOURCES})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/tests ${path})
    list(FIND QXP_TEST_SUPPORT_SOURCES ${relative} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET QXP_TEST_SUPPORT_SOURCES ${at} library)
      list(APPEND support ${library})
    else()
      list(APPEND sources ${source})
      # A product source a test program compiles itself stays a translation
      # unit of its own, compiled as the product compiles it: no test's
      # helpers, using-directives or precompiled header reach it, it keeps
      # the build type's optimisation, and product files that each keep a
      # name to themselves (a component name, a log tag) need not differ in
      # it.
      if(relative MATCHES "^\\.\\./")
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
        if(QXP_TEST_OPTIMIZE_FLAGS)
          set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS ${QXP_PRODUCT_OPTIMIZE})
        endif()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES support)
  add_executable(${name} ${sources})
  qxp_test_options(${name})
  if(QXP_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QXP_UNITY_BATCH_SIZE})
    # GCC takes every source of a batch but the first for a header, and warns
    # that a test (a class with external linkage) derives from a fixture in an
    # anonymous namespace, as if the header went into several translation
    # units. Each source is in exactly one batch, so there is nothing to warn of.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(QXP_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM qxp_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${support} ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  if("concurrency" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY QXP_CONCURRENCY_TESTS ${name})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "QXP_BUILD_DIR=${CMAKE_BINARY_DIR};TVLSIM_STATE_DIR=${CMAKE_BINARY_DIR}/test-state/${name}")
  qxp_test_cost(${name})
endfunction()

# qxp_benchmark(NAME SOURCES ... [LIBS ...]): a Google Benchmark program; never a test.
function(qxp_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qxp_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt. A build configures itself again when a subdirectory comes or
# goes (scripts/run relies on it: it configures a build folder only once).
function(qxp_add_present_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qxp_agent_prepare_targets(VAR): the targets whose outputs scripts/agent-prepare
# and scripts/agent-start use (the agent, the simulated SDK, the seeder, the
# install helper, the service hub and every product plug-in that is built), for
# programs that run the agent through those scripts.
function(qxp_agent_prepare_targets var)
  set(targets qxlagent tvl_sdk tvlsim-seed qxpInstallHelper QXLServiceHub)
  foreach(plugin QXPBasicFunctionality QXPDeviceManager QXPNetworkManager QXPSampleManager
                 QXPMigrator QXPMigrateControl QXPBackupManager QXPBackupControl)
    if(TARGET ${plugin})
      list(APPEND targets ${plugin})
    endif()
  endforeach()
  set(${var} ${targets} PARENT_SCOPE)
endfunction()
