# whisper.cpp, the engine of every transcription. No Debian release packages
# it, so by default the build brings it: the pinned release, compiled as
# static libraries into the app (CPU backend only, no examples).
#
#   -DVINTREL_WHISPER=bundled   (default) from VINTREL_WHISPER_SOURCE (a
#                               tarball, also read from the environment), else
#                               ../shared/deps beside the checkout, else
#                               upstream at the pinned commit
#   -DVINTREL_WHISPER=system    an installed whisper.cpp (pkg-config or its
#                               CMake package)
#   -DVINTREL_WHISPER=off       without it: transcription says so in words
#   -DVINTREL_WHISPER_CLI=ON    also builds whisper-cli from the same source,
#                               for bench_whisper (bundled only)
#
# Sets vintrel_whisper_target (empty when there is none), vintrel_whisper_how
# (one line for the scripts) and, for the bundled route, vintrel_whisper_cli.

set(vintrel_whisper_version 1.9.3)
set(vintrel_whisper_commit 371b5a7561823ab2bb32142d2751e35e7534727b)
set(vintrel_whisper_sha256 e0f7cc089531c32738c57c51dbe5ae14337c6781a59daf2d6411e7c0838671fd)

set(VINTREL_WHISPER bundled CACHE STRING "whisper.cpp: bundled, system or off")
set_property(CACHE VINTREL_WHISPER PROPERTY STRINGS bundled system off)
set(VINTREL_WHISPER_SOURCE "" CACHE FILEPATH
    "whisper.cpp ${vintrel_whisper_version} source tarball to build from instead of downloading")
option(VINTREL_WHISPER_CLI "Build whisper-cli from the bundled source (for bench_whisper)" OFF)
set(vintrel_whisper_target "")
set(vintrel_whisper_cli "")
set(vintrel_whisper_how "")

if(NOT VINTREL_WHISPER MATCHES "^(bundled|system|off)$")
  message(FATAL_ERROR "VINTREL_WHISPER must be bundled, system or off (not \"${VINTREL_WHISPER}\")")
endif()

if(VINTREL_WHISPER STREQUAL "bundled")
  set(tarball "${VINTREL_WHISPER_SOURCE}")
  if(NOT tarball AND DEFINED ENV{VINTREL_WHISPER_SOURCE})
    set(tarball "$ENV{VINTREL_WHISPER_SOURCE}")
  endif()
  set(deps_tarball "${CMAKE_SOURCE_DIR}/../shared/deps/whisper.cpp-${vintrel_whisper_version}.tar.gz")
  if(NOT tarball AND EXISTS "${deps_tarball}")
    set(tarball "${deps_tarball}")
  endif()

  include(FetchContent)
  if(tarball)
    get_filename_component(tarball "${tarball}" ABSOLUTE)
    if(NOT EXISTS "${tarball}")
      message(FATAL_ERROR "whisper.cpp source not found: ${tarball}")
    endif()
    # Checked here too, so a wrong file is named in plain words.
    file(SHA256 "${tarball}" actual)
    if(NOT actual STREQUAL vintrel_whisper_sha256)
      message(FATAL_ERROR "${tarball} is not whisper.cpp ${vintrel_whisper_version}: "
                          "its sha256 is ${actual}, expected ${vintrel_whisper_sha256}")
    endif()
    FetchContent_Declare(vintrel_whisper
      URL "${tarball}"
      URL_HASH SHA256=${vintrel_whisper_sha256}
      DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
    set(origin "${tarball}")
  else()
    FetchContent_Declare(vintrel_whisper
      URL "https://github.com/ggml-org/whisper.cpp/archive/${vintrel_whisper_commit}.tar.gz"
      TLS_VERIFY TRUE
      DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
    set(origin "upstream, commit ${vintrel_whisper_commit}")
  endif()
  FetchContent_GetProperties(vintrel_whisper)
  if(NOT vintrel_whisper_POPULATED)
    # Unpacked into the build folder: the source beside the checkout stays untouched.
    FetchContent_Populate(vintrel_whisper)
  endif()

  block()
    # whisper.cpp's own defaults, not the app's: its own language standard,
    # static libraries, the CPU backend tuned for this machine, nothing extra.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(CMAKE_CXX_STANDARD 17)
    unset(CMAKE_CXX_EXTENSIONS)
    set(CMAKE_AUTOMOC OFF)
    # Optimised like whisper.cpp's own release builds, whatever the app's build type.
    foreach(lang C CXX)
      foreach(config RELWITHDEBINFO DEBUG MINSIZEREL)
        set(CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_RELEASE}")
      endforeach()
    endforeach()
    set(BUILD_SHARED_LIBS OFF)
    set(WHISPER_BUILD_TESTS OFF)
    set(WHISPER_BUILD_SERVER OFF)
    set(WHISPER_BUILD_EXAMPLES ${VINTREL_WHISPER_CLI})
    set(WHISPER_SDL2 OFF)
    set(WHISPER_CURL OFF)
    set(WHISPER_ALL_WARNINGS OFF)
    set(GGML_ALL_WARNINGS OFF)
    set(GGML_CCACHE OFF) # it would set a launcher for the whole project
    set(GGML_NATIVE ON)
    set(GGML_CPU ON)
    # ggml's own thread pool, not OpenMP: beside busy programs (the user
    # works on while a meeting is transcribed) OpenMP's barriers made a run
    # about 2.5 times slower; idle both are alike.
    set(GGML_OPENMP OFF)
    set(GGML_BLAS OFF)
    set(GGML_CUDA OFF)
    set(GGML_VULKAN OFF)
    set(GGML_METAL OFF)
    set(GGML_OPENCL OFF)
    set(GGML_BACKEND_DL OFF)
    add_subdirectory(${vintrel_whisper_SOURCE_DIR} ${vintrel_whisper_BINARY_DIR} EXCLUDE_FROM_ALL SYSTEM)
  endblock()

  set(vintrel_whisper_target whisper)
  if(VINTREL_WHISPER_CLI AND TARGET whisper-cli)
    set(vintrel_whisper_cli whisper-cli)
  endif()
  set(vintrel_whisper_how "whisper transcription is built in (whisper.cpp ${vintrel_whisper_version}, from ${origin})")
elseif(VINTREL_WHISPER STREQUAL "system")
  find_package(whisper CONFIG QUIET)
  if(TARGET whisper)
    set(vintrel_whisper_target whisper)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(WHISPER QUIET IMPORTED_TARGET whisper)
    if(WHISPER_FOUND)
      set(vintrel_whisper_target PkgConfig::WHISPER)
    endif()
  endif()
  if(NOT vintrel_whisper_target)
    message(FATAL_ERROR "VINTREL_WHISPER=system: no installed whisper.cpp found (neither its CMake "
                        "package nor whisper.pc). Install it, or configure with -DVINTREL_WHISPER=bundled.")
  endif()
  set(vintrel_whisper_how "whisper transcription is built in (the system's whisper.cpp)")
else()
  set(vintrel_whisper_how "whisper transcription is NOT built in (VINTREL_WHISPER=off)")
endif()

message(STATUS "Vintrel: ${vintrel_whisper_how}")
# For scripts/run and scripts/test, which keep CMake's own output quiet.
file(WRITE "${CMAKE_BINARY_DIR}/whisper-status.txt" "${vintrel_whisper_how}\n")
