# Builds with the Zig compiler from PyPI against an old C library, so that the
# extension loads on any Linux whose glibc is at least the one named in the
# target (scripts/build_wheels.sh sets both variables below).
#
#   DUZIV_ZIG_BIN     folder of the cc, c++, ar and ranlib wrappers
#   DUZIV_ZIG_TARGET  e.g. x86_64-linux-gnu.2.17 or aarch64-linux-gnu.2.17
#
# Read from the environment, not the cache: CMake rereads this file for each
# try_compile, which inherits the environment but not our variables.
set(_zig_bin "$ENV{DUZIV_ZIG_BIN}")
set(_zig_target "$ENV{DUZIV_ZIG_TARGET}")
if(_zig_bin STREQUAL "" OR _zig_target STREQUAL "")
  message(FATAL_ERROR "DUZIV_ZIG_BIN and DUZIV_ZIG_TARGET must be set in the environment")
endif()
string(REGEX MATCH "^[^-]+" _zig_arch "${_zig_target}")

cmake_host_system_information(RESULT _host_arch QUERY OS_PLATFORM)
if(NOT _zig_arch STREQUAL _host_arch)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${_zig_arch}")
  # pybind11 then takes the extension suffix from SETUPTOOLS_EXT_SUFFIX rather
  # than from the interpreter running the build, which is the host's.
  set(PYBIND11_USE_CROSSCOMPILING ON CACHE BOOL "")
endif()

set(CMAKE_C_COMPILER "${_zig_bin}/cc")
set(CMAKE_CXX_COMPILER "${_zig_bin}/c++")
set(CMAKE_AR "${_zig_bin}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_zig_bin}/ranlib" CACHE FILEPATH "")
# No strip for the target here: the module is stripped as it is linked.
set(CMAKE_STRIP "" CACHE FILEPATH "")

# Zig keeps the frame pointer at every optimisation level, which costs the
# loader and the renderer a register; the system's compilers drop it when
# optimising, and so does this build.
set(CMAKE_C_FLAGS_INIT "-fomit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fomit-frame-pointer")

# The C++ runtime is linked in whole; only the module's entry point leaves it,
# so a second C++ runtime in the same process (the interpreter's, or another
# extension's) never binds to ours.
set(CMAKE_MODULE_LINKER_FLAGS_INIT
    "-s -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module.map")

# The configure checks compile into a static library rather than link a
# program: every program linked for a new target or new flags (the ABI probe,
# the link-time optimisation probes) first builds the C++ runtime for it, a
# minute or more each on a cold compiler cache. The build's own commands
# come out the same.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
