# Capture tests: each starts a PulseAudio of its own and reads tracks back.
add_library(vintrel_capturetestsupport STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/recording/extra-capture/pulseserver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recording/extra-capture/audiocheck.cpp)
target_link_libraries(vintrel_capturetestsupport PUBLIC vintrel_platform vintrel_testsupport)
target_include_directories(vintrel_capturetestsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/recording/extra-capture)

# A capture that runs until it is killed (the nothing-lost check).
add_executable(vintrel_captureprobe ${CMAKE_CURRENT_SOURCE_DIR}/recording/extra-capture/captureprobe.cpp)
target_link_libraries(vintrel_captureprobe PRIVATE vintrel_recording)

foreach(t tst_alignedwriter tst_meetingrecorder tst_systemaudiotap tst_librarysave)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vintrel_capturetestsupport)
  endif()
endforeach()
if(TARGET tst_meetingrecorder)
  add_dependencies(tst_meetingrecorder vintrel_captureprobe)
endif()

# The capture tests once more on PipeWire with its pulse server, the sound
# server of most desktops: each test then starts PipeWire + WirePlumber +
# pipewire-pulse of its own.
foreach(t tst_systemaudiotap tst_meetingrecorder)
  if(TARGET ${t})
    add_test(NAME ${t}_pipewire COMMAND ${t})
    set_tests_properties(${t}_pipewire PROPERTIES TIMEOUT 600 ENVIRONMENT VINTREL_SOUND=pipewire)
  endif()
endforeach()
