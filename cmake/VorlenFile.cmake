# Project functions: one way to declare a library, an executable, a test and a benchmark.
# Each lists its sources explicitly and stops on arguments it does not know.

set(VF_WARNING_FLAGS -Wall -Wextra)

# What a sanitizer build's tests and the agents they start read. What the system libraries keep
# to the end of the process is not ours to report. The thread sanitizer's list names Qt's own
# reports only, and a report fails the program; the child of a fork in a threaded process (Qt's
# process start, the crash handler's) only goes on to exec, so it may run.
# Allocation stacks come from the frame-pointer unwinder: the full one runs on every allocation
# and made the agents' process tests six times slower, past their own waits. Turn it on to follow
# a report whose stack stops inside a system library built without frame pointers.
option(VF_SANITIZER_FULL_STACKS "Record every allocation's stack with the full unwinder" OFF)
set(_vf_lsan_options "suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_suppressions.txt")
if(VF_SANITIZER_FULL_STACKS)
    string(APPEND _vf_lsan_options ":fast_unwind_on_malloc=0")
endif()
set(VF_SANITIZER_TEST_ENVIRONMENT "LSAN_OPTIONS=${_vf_lsan_options}")
# A sanitizer build runs its tests some three times slower, agents and all; scripts/sanitize-loop
# raises it for its runs beside a busy loop on every core.
set(VF_SANITIZER_TIMEOUT_FACTOR 3 CACHE STRING "How many times longer a sanitizer build's tests may take")
if("thread" IN_LIST VF_SANITIZE)
    list(APPEND VF_SANITIZER_TEST_ENVIRONMENT
        "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.txt:halt_on_error=0:exitcode=66:second_deadlock_stack=1:ignore_noninstrumented_modules=1:die_after_fork=0")
endif()

# Test code is compiled, run once and thrown away: optimising it cost more than half of the
# tests' build while the code under test keeps its flags. Its line tables cost a twentieth of
# its compile time and bulk every test program's link; the code under test keeps them.
set(VF_TEST_COMPILE_FLAGS $<$<NOT:$<CONFIG:Debug>>:-O0> $<$<NOT:$<CONFIG:Debug>>:-g0>)

# The local service, the peers and the benchmarks keep their optimisation but not line tables:
# we ship none of them, and the libraries they run carry their own.
set(VF_TOOL_COMPILE_FLAGS $<$<NOT:$<CONFIG:Debug>>:-g0>)

include(${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cmake)

# A target compiles its sources in batches: every file parses the same Qt, GoogleTest and
# project headers, and a batch parses them once. Names local to one file live in a namespace of
# their own (or are static with a name of that file), so files of one batch do not clash.
# A batch of 16 files compiled in a fifth less time than two of 8: each inline function and
# template a batch uses is compiled once per batch.
option(VF_UNITY_BUILD "Compile the libraries and test programs in batches of sources" ON)
set(VF_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per batch of a library or test program")

# vf_unity_build(target): compiles a target in batches when VF_UNITY_BUILD is on.
function(vf_unity_build target)
    if(VF_UNITY_BUILD)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${VF_UNITY_BATCH_SIZE})
    endif()
endfunction()

# lld links a test program in a fifth of the time of the default linker, and every test
# program links the whole runtime. scripts/ install it; without it the default linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VF_HAVE_LLD)
if(VF_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# ctest runs the tests it knows to be long first (COST). VF_TEST_COSTS (tests/test_costs.cmake)
# names them; the costs are set once a folder has added all its tests, plain add_test ones too.
function(_vf_apply_test_costs)
    set(costs ${VF_TEST_COSTS})
    while(costs)
        list(POP_FRONT costs name cost)
        if(TEST ${name})
            set_tests_properties(${name} PROPERTIES COST ${cost})
        endif()
    endwhile()
endfunction()

function(_vf_defer_test_costs)
    get_directory_property(deferred _VF_TEST_COSTS_DEFERRED)
    if(NOT deferred)
        set_directory_properties(PROPERTIES _VF_TEST_COSTS_DEFERRED ON)
        cmake_language(DEFER CALL _vf_apply_test_costs)
    endif()
endfunction()

function(_vf_check_unparsed fn)
    if(ARGN)
        message(FATAL_ERROR "${fn}: unknown arguments: ${ARGN}")
    endif()
endfunction()

# vf_add_library(name SOURCES ... [DEPENDS ...] [PRIVATE_DEPENDS ...])
# A static library rooted at src/lib; headers are included as "<name>/header.h".
function(vf_add_library name)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS")
    _vf_check_unparsed(vf_add_library ${A_UNPARSED_ARGUMENTS})
    if(NOT A_SOURCES)
        message(FATAL_ERROR "vf_add_library(${name}): SOURCES is required")
    endif()
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
    target_link_libraries(${name} PUBLIC ${A_DEPENDS} PRIVATE ${A_PRIVATE_DEPENDS})
    target_compile_options(${name} PRIVATE ${VF_WARNING_FLAGS})
    vf_precompile_library_headers(${name})
    vf_unity_build(${name})
    add_library(vf::${name} ALIAS ${name})
endfunction()

# vf_add_executable(name SOURCES ... [DEPENDS ...] [OUTPUT_NAME name] [TOOL])
# TOOL: a development program we do not ship (VF_TOOL_COMPILE_FLAGS).
function(vf_add_executable name)
    cmake_parse_arguments(PARSE_ARGV 1 A "TOOL" "OUTPUT_NAME" "SOURCES;DEPENDS")
    _vf_check_unparsed(vf_add_executable ${A_UNPARSED_ARGUMENTS})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPENDS})
    target_compile_options(${name} PRIVATE ${VF_WARNING_FLAGS})
    if(A_TOOL)
        target_compile_options(${name} PRIVATE ${VF_TOOL_COMPILE_FLAGS})
        # The peers' few sources parse the same client headers, once per batch.
        vf_unity_build(${name})
    endif()
    vf_precompile_library_headers(${name})
    if(A_OUTPUT_NAME)
        set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
    endif()
    # Both programs and their helpers sit side by side in one folder, as installed.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# vf_gtest_shards_command(out n command...): `command` run as n GoogleTest shards at once
# (tests/support/run_gtest_shards.sh). A program that mostly waits on agents, timers and sockets
# then overlaps its waits inside one ctest slot; every case still runs once.
function(vf_gtest_shards_command out shards)
    set(${out} bash ${PROJECT_SOURCE_DIR}/tests/support/run_gtest_shards.sh ${shards} ${ARGN} PARENT_SCOPE)
endfunction()

# vf_gtest_parts_command(out PARTS filter... COMMAND command...): `command` run as one part per
# GoogleTest filter at once, for a program whose cases are too uneven for round-robin shards;
# every case must fall in exactly one part (run_gtest_shards.sh --parts).
function(vf_gtest_parts_command out)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "" "PARTS;COMMAND")
    _vf_check_unparsed(vf_gtest_parts_command ${A_UNPARSED_ARGUMENTS})
    if(NOT A_PARTS OR NOT A_COMMAND)
        message(FATAL_ERROR "vf_gtest_parts_command: PARTS and COMMAND are required")
    endif()
    set(${out} bash ${PROJECT_SOURCE_DIR}/tests/support/run_gtest_shards.sh --parts ${A_PARTS} --
        ${A_COMMAND} PARENT_SCOPE)
endfunction()

# vf_add_test(name SOURCES ... [DEPENDS ...] [TIMEOUT seconds] [LABELS ...] [ENVIRONMENT ...]
#             [WRAPPER command...] [SHARDS n | PARTS filter...])
# One GoogleTest executable registered as one ctest test. WRAPPER runs it under another
# program (e.g. the session-bus helper). SHARDS runs it as n GoogleTest shards at once, each
# under its own WRAPPER (vf_gtest_shards_command); PARTS as one part per filter at once
# (vf_gtest_parts_command).
function(vf_add_test name)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "TIMEOUT;SHARDS" "SOURCES;DEPENDS;LABELS;ENVIRONMENT;WRAPPER;PARTS")
    _vf_check_unparsed(vf_add_test ${A_UNPARSED_ARGUMENTS})
    if(A_SHARDS AND A_PARTS)
        message(FATAL_ERROR "vf_add_test(${name}): SHARDS and PARTS exclude each other")
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
    # The Qt main sets up OpenSSL before anything else uses it.
    if(";${A_SOURCES};" MATCHES "qt_core_test_main\\.cpp;")
        target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    endif()
    # Header-only helpers in tests/support ("support/wait_until.h") need no link dependency.
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${VF_WARNING_FLAGS} ${VF_TEST_COMPILE_FLAGS})
    target_compile_definitions(${name} PRIVATE
        VF_TEST_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
        VF_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests")
    vf_precompile_test_headers(${name})
    vf_unity_build(${name})
    set(_vf_command ${A_WRAPPER} $<TARGET_FILE:${name}>)
    if(A_SHARDS)
        vf_gtest_shards_command(_vf_command ${A_SHARDS} ${_vf_command})
    elseif(A_PARTS)
        vf_gtest_parts_command(_vf_command PARTS ${A_PARTS} COMMAND ${_vf_command})
    endif()
    add_test(NAME ${name} COMMAND ${_vf_command})
    if(VF_SANITIZE)
        math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${VF_SANITIZER_TIMEOUT_FACTOR}")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
    _vf_defer_test_costs()
    if(A_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    endif()
    set(_vf_environment ${A_ENVIRONMENT})
    # The agents a test starts inherit the setting.
    if(VF_SANITIZE)
        list(APPEND _vf_environment ${VF_SANITIZER_TEST_ENVIRONMENT})
    endif()
    if(_vf_environment)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_vf_environment}")
    endif()
endfunction()

# vf_add_quick_test(name QML_DIR dir SOURCES ... [DEPENDS ...] [TIMEOUT seconds])
# A Qt Quick Test program whose main() runs the tst_*.qml files of QML_DIR, offscreen with the
# software renderer.
function(vf_add_quick_test name)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "TIMEOUT;QML_DIR" "SOURCES;DEPENDS")
    _vf_check_unparsed(vf_add_quick_test ${A_UNPARSED_ARGUMENTS})
    if(NOT A_QML_DIR)
        message(FATAL_ERROR "vf_add_quick_test(${name}): QML_DIR is required")
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPENDS} Qt6::QuickTest)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${VF_WARNING_FLAGS} ${VF_TEST_COMPILE_FLAGS})
    target_compile_definitions(${name} PRIVATE VF_QML_TEST_DIR="${A_QML_DIR}")
    vf_precompile_test_headers(${name})
    add_test(NAME ${name} COMMAND ${name})
    _vf_defer_test_costs()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endfunction()

# vf_add_script_test(name SCRIPT path [ARGS ...] [TIMEOUT seconds])
# A shell script registered as one ctest test; it passes when the script exits 0.
function(vf_add_script_test name)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "SCRIPT;TIMEOUT" "ARGS")
    _vf_check_unparsed(vf_add_script_test ${A_UNPARSED_ARGUMENTS})
    if(NOT A_SCRIPT)
        message(FATAL_ERROR "vf_add_script_test(${name}): SCRIPT is required")
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_test(NAME ${name} COMMAND bash ${A_SCRIPT} ${A_ARGS})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
    _vf_defer_test_costs()
endfunction()

# vf_add_benchmark(name SOURCES ... [DEPENDS ...]): a program, never a test. Benchmarks link
# the tests' helper libraries, so they are built with the tests only.
function(vf_add_benchmark name)
    cmake_parse_arguments(PARSE_ARGV 1 A "" "" "SOURCES;DEPENDS")
    _vf_check_unparsed(vf_add_benchmark ${A_UNPARSED_ARGUMENTS})
    if(NOT VF_BUILD_BENCHMARKS OR NOT VF_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPENDS})
    target_compile_options(${name} PRIVATE ${VF_WARNING_FLAGS} ${VF_TOOL_COMPILE_FLAGS})
    vf_precompile_library_headers(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# vf_automoc_where_needed(): AUTOMOC off for every target below the top folder that has
# nothing for moc. Each target it keeps costs a scan step and an empty file to compile; most of
# our programs and tests have no Q_OBJECT, Q_GADGET or Q_NAMESPACE of their own. A source moc
# would miss shows as a link error (no staticMetaObject), never silently. Sources generated at
# build time keep the target as it is, rcc's output aside; the QML module's targets stay as Qt
# made them, since its type registration reads what moc writes.
function(vf_automoc_where_needed)
    set(dirs ${PROJECT_SOURCE_DIR})
    while(dirs)
        list(POP_FRONT dirs dir)
        get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src/desktop_app/qml")
            continue()
        endif()
        get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            _vf_target_needs_moc(${target} ${dir} needs)
            if(NOT needs)
                set_target_properties(${target} PROPERTIES AUTOMOC OFF)
            else()
                _vf_moc_file_with_pch_where_full(${target} ${dir})
            endif()
        endforeach()
    endwhile()
endfunction()

# A program's moc file holds the moc output of its headers, which include what its sources do:
# where a header has something for moc, the file compiles with the precompiled header after all.
function(_vf_moc_file_with_pch_where_full target dir)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(automoc ${target} AUTOMOC)
    if(NOT reuse OR NOT automoc)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        if(source MATCHES "\\$<")
            continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
        cmake_path(REMOVE_EXTENSION path LAST_ONLY OUTPUT_VARIABLE stem)
        foreach(file IN ITEMS ${path} ${stem}.h ${stem}_p.h)
            if(file MATCHES "\\.h$" AND EXISTS ${file} AND NOT IS_DIRECTORY ${file})
                file(STRINGS ${file} hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
                if(hits)
                    get_directory_property(binary_dir DIRECTORY ${dir} BINARY_DIR)
                    # CMake skips the header for a file that has the property at all, even OFF.
                    set_property(SOURCE ${binary_dir}/${target}_autogen/mocs_compilation.cpp
                        DIRECTORY ${dir} PROPERTY SKIP_PRECOMPILE_HEADERS)
                    return()
                endif()
            endif()
        endforeach()
    endforeach()
endfunction()

function(_vf_target_needs_moc target dir out)
    set(${out} ON PARENT_SCOPE)
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(type ${target} TYPE)
    if(NOT automoc OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        if(source MATCHES "\\$<")
            return()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
        if(NOT EXISTS ${path})
            cmake_path(GET path FILENAME name)
            if(name MATCHES "^qrc_.*\\.cpp$")
                continue()
            endif()
            return()
        endif()
        # AUTOMOC reads a source's same-named headers too.
        cmake_path(REMOVE_EXTENSION path LAST_ONLY OUTPUT_VARIABLE stem)
        foreach(file IN ITEMS ${path} ${stem}.h ${stem}_p.h)
            if(EXISTS ${file} AND NOT IS_DIRECTORY ${file})
                file(STRINGS ${file} hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|moc_|[.]moc[\">]"
                    LIMIT_COUNT 1)
                if(hits)
                    return()
                endif()
            endif()
        endforeach()
    endforeach()
    set(${out} OFF PARENT_SCOPE)
endfunction()
