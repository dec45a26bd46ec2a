# Shared precompiled headers. Parsing Qt, the standard library and GoogleTest was most of the
# compile time of a typical file, paid again in every file.
#
# One header is built per kind of target and reused by every target of that kind
# (REUSE_FROM), so it costs one compile, not one per target. GCC uses a precompiled header
# only when the options that shape it match, so each is built by a small host target with
# exactly the flags of its users: a static library (-fPIC, optimised) for the libraries, an
# executable (-fPIE, -O0) for the tests. A mismatch only makes GCC parse the headers as
# text again; -Winvalid-pch makes that visible in the build log.
#
# Every library compiles with -pthread, which GLib's flags give some of them: the header
# must see the _REENTRANT it defines, which glibc has long ignored.
#
# A file that must include a header before Qt's (GLib's "signals" members clash with Qt's
# keyword macros) sets SKIP_PRECOMPILE_HEADERS.

option(VF_PRECOMPILED_HEADERS "Compile with shared precompiled headers" ON)

set(_VF_PCH_COMMON_HEADERS
    <QByteArray> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QHash> <QJsonArray>
    <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QObject> <QPointer>
    <QRegularExpression> <QSet> <QString> <QStringList> <QThread> <QTimer> <QUrl> <QUuid>
    <QVariant>
    <algorithm> <array> <atomic> <chrono> <cmath> <functional> <limits> <map> <memory> <mutex>
    <optional> <set> <stdexcept> <string> <utility> <vector>)
set(_VF_PCH_TEST_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <QCoreApplication> <QCryptographicHash> <QTemporaryDir>
    <thread>)

function(_vf_pch_headers out)
    set(headers)
    foreach(header IN LISTS ARGN)
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(_vf_pch_host_source out)
    set(source ${PROJECT_BINARY_DIR}/generated/vf_pch_host.cpp)
    if(NOT EXISTS ${source})
        file(WRITE ${source} "int main() { return 0; }\n")
    endif()
    set(${out} ${source} PARENT_SCOPE)
endfunction()

# Most programs have no header for moc, so the file AUTOMOC compiles for them is empty, and
# loading the precompiled header for it cost most of a second per program.
function(_vf_moc_file_without_pch target)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# vf_precompile_library_headers(target): a static library or a program under src/, tools/ or
# bench/ with the project's optimised flags (programs are position-independent too).
function(vf_precompile_library_headers target)
    if(NOT VF_PRECOMPILED_HEADERS)
        return()
    endif()
    if(NOT TARGET vf_pch_library_host)
        _vf_pch_host_source(source)
        add_library(vf_pch_library_host STATIC ${source})
        set_target_properties(vf_pch_library_host PROPERTIES AUTOMOC OFF)
        target_link_libraries(vf_pch_library_host PRIVATE Qt6::Core)
        target_compile_options(vf_pch_library_host PRIVATE ${VF_WARNING_FLAGS} -pthread)
        _vf_pch_headers(headers ${_VF_PCH_COMMON_HEADERS})
        target_precompile_headers(vf_pch_library_host PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM vf_pch_library_host)
    target_compile_options(${target} PRIVATE -Winvalid-pch -pthread)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        _vf_moc_file_without_pch(${target})
    endif()
endfunction()

# vf_precompile_test_headers(target): a GoogleTest executable with the tests' flags.
function(vf_precompile_test_headers target)
    if(NOT VF_PRECOMPILED_HEADERS)
        return()
    endif()
    if(NOT TARGET vf_pch_test_host)
        _vf_pch_host_source(source)
        add_executable(vf_pch_test_host ${source})
        set_target_properties(vf_pch_test_host PROPERTIES AUTOMOC OFF)
        target_link_libraries(vf_pch_test_host PRIVATE Qt6::Core GTest::gtest GTest::gmock)
        target_compile_options(vf_pch_test_host PRIVATE ${VF_WARNING_FLAGS}
            ${VF_TEST_COMPILE_FLAGS})
        _vf_pch_headers(headers ${_VF_PCH_COMMON_HEADERS} ${_VF_PCH_TEST_HEADERS})
        target_precompile_headers(vf_pch_test_host PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM vf_pch_test_host)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    # The header was built with GoogleTest's macros; a helper library or Qt Quick test that
    # does not link GoogleTest needs them too, or GCC parses the headers again.
    target_compile_options(${target} PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
    _vf_moc_file_without_pch(${target})
endfunction()
