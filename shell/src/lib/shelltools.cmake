# The name under which shell/src/lib/CMakeLists.txt picks up the tools' targets.
include(${CMAKE_CURRENT_LIST_DIR}/tools.cmake)
