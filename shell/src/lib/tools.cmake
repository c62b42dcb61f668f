# The shell's audio-driver, settings-file and menu-event commands: plain C++ with no display, so
# their tests run anywhere. Included from shell/CMakeLists.txt or, as shelltools.cmake, from
# shell/src/lib/CMakeLists.txt; either way once.
include_guard(GLOBAL)
set(PARLAVOX_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(parlavox_tools STATIC
  ${PARLAVOX_TOOLS_DIR}/audio_profile_linux.cpp
  ${PARLAVOX_TOOLS_DIR}/audio_profile_macos.cpp
  ${PARLAVOX_TOOLS_DIR}/audio_tools.cpp
  ${PARLAVOX_TOOLS_DIR}/child_process.cpp
  ${PARLAVOX_TOOLS_DIR}/key_reload.cpp
  ${PARLAVOX_TOOLS_DIR}/menu_events.cpp
  ${PARLAVOX_TOOLS_DIR}/settings_writer.cpp
  ${PARLAVOX_TOOLS_DIR}/text.cpp)
target_include_directories(parlavox_tools PUBLIC ${PARLAVOX_TOOLS_DIR}/..)
target_link_libraries(parlavox_tools PUBLIC fw_core Threads::Threads)

parlavox_test(parlavox_tools_test
  SOURCES
    ${PARLAVOX_TOOLS_DIR}/audio_tools_pulse_test.cpp
    ${PARLAVOX_TOOLS_DIR}/audio_tools_test.cpp
    ${PARLAVOX_TOOLS_DIR}/child_process_test.cpp
    ${PARLAVOX_TOOLS_DIR}/key_reload_test.cpp
    ${PARLAVOX_TOOLS_DIR}/menu_events_test.cpp
    ${PARLAVOX_TOOLS_DIR}/settings_writer_test.cpp
    ${PARLAVOX_TOOLS_DIR}/text_test.cpp
  LIBS parlavox_tools)
target_include_directories(parlavox_tools_test PRIVATE ${CMAKE_SOURCE_DIR}/testsupport)

# With the engine in the same build, the key's reload is also tested against the real engine.
if(TARGET quorvin)
  parlavox_test(parlavox_tools_engine_test
    SOURCES ${PARLAVOX_TOOLS_DIR}/key_reload_engine_test.cpp
    LIBS parlavox_tools testsupport_localclient)
  target_include_directories(parlavox_tools_engine_test PRIVATE ${CMAKE_SOURCE_DIR}/testsupport)
  target_compile_definitions(parlavox_tools_engine_test PRIVATE QUORVIN_BIN="$<TARGET_FILE:quorvin>")
  add_dependencies(parlavox_tools_engine_test quorvin)
endif()
