# vb_websocket: the bridge's WebSocket server layer (Boost.Beast underneath, std-only public headers).
# Included from the top-level CMakeLists. VB_ROOT is the repository root; it defaults to the top-level
# source dir so that a scratch project elsewhere can point it at the repository.
include_guard(GLOBAL)

if(NOT DEFINED VB_ROOT)
  set(VB_ROOT "${CMAKE_SOURCE_DIR}")
endif()

find_package(Boost 1.81 REQUIRED)   # header-only parts: Asio and Beast
find_package(Threads REQUIRED)

add_library(vb_websocket STATIC
  ${VB_ROOT}/platform/ConnectionState.cpp
  ${VB_ROOT}/platform/WebSocket.cpp
  ${VB_ROOT}/platform/WebSocketServer.cpp
)
target_include_directories(vb_websocket PUBLIC ${VB_ROOT}/platform)
target_compile_features(vb_websocket PUBLIC cxx_std_17)
target_link_libraries(vb_websocket
  PUBLIC Threads::Threads
  PRIVATE Boost::headers
)
