# The program's code except main(): one static library that the app, every test executable and every
# tool link, so nothing is compiled twice.
file(GLOB VB_CORE_SOURCES CONFIGURE_DEPENDS
  "${VB_ROOT}/app/*.cpp" "${VB_ROOT}/server/*.cpp" "${VB_ROOT}/host/*.cpp"
  "${VB_ROOT}/audio/*.cpp" "${VB_ROOT}/platform/*.cpp")
list(FILTER VB_CORE_SOURCES EXCLUDE REGEX "/app/Main\\.cpp$")
list(FILTER VB_CORE_SOURCES EXCLUDE REGEX "/platform/(WebSocket[^/]*|ConnectionState)\\.cpp$")

add_library(vb_core STATIC ${VB_CORE_SOURCES})
target_include_directories(vb_core PUBLIC "${VB_ROOT}")
target_link_libraries(vb_core PUBLIC vb_juce vb_websocket ${CMAKE_DL_LIBS})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(X11 REQUIRED)
  target_link_libraries(vb_core PUBLIC X11::X11)
  # The tray icon as a StatusNotifierItem (platform/StatusNotifierItem) talks to the session bus through sd-bus.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VB_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  target_link_libraries(vb_core PUBLIC PkgConfig::VB_SYSTEMD)
endif()
target_compile_options(vb_core PRIVATE -Wall -Wextra -Wno-unused-parameter)

# The artwork (app/assets, drawn by scripts/make-artwork.sh), embedded as JUCE binary data: the header
# VellumarkAssets.h with namespace VellumarkAssets.
juce_add_binary_data(vb_assets NAMESPACE VellumarkAssets HEADER_NAME VellumarkAssets.h
  SOURCES "${VB_ROOT}/app/assets/wordmark.png" "${VB_ROOT}/app/assets/icon.png")
target_link_libraries(vb_core PRIVATE vb_assets)
