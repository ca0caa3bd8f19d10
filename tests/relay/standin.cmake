# The stand-in relay and test phone: one library for the tests and the
# benchmarks, made by whichever of the two comes first, so a tree that
# builds both compiles these sources once.
if(NOT TARGET qv_relay_standin)
  add_library(qv_relay_standin STATIC
    ${CMAKE_CURRENT_LIST_DIR}/standin_relay.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_streams_plain.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_streams_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_http_plain.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_http_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_accept_plain.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_accept_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_tls_accept.cc
    ${CMAKE_CURRENT_LIST_DIR}/phone_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/phone_handshake.cc
    ${CMAKE_CURRENT_LIST_DIR}/phone_streams.cc)
  # The stream steps each instantiate much of the stream machinery and
  # little else: the shared precompiled header would only add
  # its couple of hundred megabytes to their memory, and batched with other
  # sources they would make one compile that needs gigabytes.
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/standin_http_plain.cc ${CMAKE_CURRENT_LIST_DIR}/standin_http_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_accept_plain.cc ${CMAKE_CURRENT_LIST_DIR}/standin_accept_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_streams_plain.cc ${CMAKE_CURRENT_LIST_DIR}/standin_streams_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_tls_accept.cc
    ${CMAKE_CURRENT_LIST_DIR}/phone_handshake.cc ${CMAKE_CURRENT_LIST_DIR}/phone_streams.cc
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  # The handshakes run once a connection: optimized lightly, they compile
  # in a fraction of the time and memory.
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/standin_accept_plain.cc ${CMAKE_CURRENT_LIST_DIR}/standin_accept_tls.cc
    ${CMAKE_CURRENT_LIST_DIR}/standin_tls_accept.cc ${CMAKE_CURRENT_LIST_DIR}/phone_handshake.cc
    PROPERTIES COMPILE_OPTIONS "${QV_HANDSHAKE_OPTIMIZATION}")
  target_include_directories(qv_relay_standin PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qv_relay_standin PUBLIC qv_net qv_boost_ssl nlohmann_json::nlohmann_json
                                                Threads::Threads)
endif()
