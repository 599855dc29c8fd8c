# How the Windows executable is built: one file that runs on any 64-bit
# Windows 10 or later without a DLL of its own. The C++ runtime, libgcc and
# winpthreads are linked in statically (-static is what makes winpthreads
# static; the other two flags alone leave libwinpthread-1.dll imported), so
# the only imports left are Windows' KnownDLLs, which Windows takes from
# System32 whatever the exe's folder holds (tests/windows/check-imports keeps
# it that way).
#
# Size: the windows presets build MinSizeRel (-Os); each function and object
# gets a section of its own so the linker can drop what nothing uses, and the
# symbols are stripped outside Debug builds. Measured with GCC 12: stripped,
# about 1.43 MB at -Os against 1.72 MB at -O3; dropping sections saves ~5 KB.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(
  -static -static-libgcc -static-libstdc++
  -Wl,--gc-sections
  $<$<NOT:$<CONFIG:Debug>>:-s>)

# Reproducible: two builds of one commit with the same settings give the same
# bytes, wherever the source and build folders are, so a shop's file can be
# checked against a build made elsewhere. The linker writes no time stamp,
# and the folders vanish from the file names that __FILE__ and Boost's source
# locations put in the binary.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
add_link_options(-Wl,--no-insert-timestamp)
