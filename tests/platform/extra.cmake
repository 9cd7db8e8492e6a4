# Helper executables of the screen tests (a window of "another program").
add_executable(vintrel_fakewindow ${CMAKE_CURRENT_SOURCE_DIR}/recording/extra-screen/fakewindow.cpp)
target_link_libraries(vintrel_fakewindow PRIVATE PkgConfig::XCB)
# The tests that start it are made after this folder: hook them up at the end.
function(vintrel_fakewindow_users)
  foreach(t tst_screensampler tst_x11screencapture)
    if(TARGET ${t})
      add_dependencies(${t} vintrel_fakewindow)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vintrel_fakewindow_users)
