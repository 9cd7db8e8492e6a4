# The whisper.cpp backend, compiled once more against a stand-in of the
# whisper.cpp API, so its parameters, results and failures are tested on
# every build whether or not whisper.cpp is installed.
add_library(vintrel_whisperdouble STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/support/whisperdouble/whisperdouble.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/whisperdouble/whisperdouble.h
  ${CMAKE_CURRENT_SOURCE_DIR}/support/whisperdouble/whisper.h)
target_include_directories(vintrel_whisperdouble PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support/whisperdouble)

foreach(tst tst_whisperbackend)
  if(TARGET ${tst})
    target_sources(${tst} PRIVATE ${CMAKE_SOURCE_DIR}/Vintrel/transcription/whisperbackend.cpp)
    target_include_directories(${tst} BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/whisperdouble)
    target_compile_definitions(${tst} PRIVATE VINTREL_HAVE_WHISPER VINTREL_WHISPER_FLASH_ATTN)
    # Before the library so the stand-in answers, even where the real whisper.cpp is linked too.
    target_link_libraries(${tst} PRIVATE vintrel_whisperdouble)
  endif()
endforeach()

# The real whisper.cpp of the build, called directly as well as through the backend.
if(TARGET tst_whisperlibrary AND vintrel_whisper_target)
  target_link_libraries(tst_whisperlibrary PRIVATE ${vintrel_whisper_target})
  target_compile_definitions(tst_whisperlibrary PRIVATE VINTREL_HAVE_WHISPER)
endif()
