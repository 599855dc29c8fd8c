# How the Windows executable is built: one file that runs on any 64-bit
# Windows 10 or later without a DLL of its own. The C++ runtime, libgcc and
# winpthreads are linked in statically, so the only imports left are DLLs
# that ship with Windows (tests/windows/check-imports keeps it that way).
#
# Size: each function and object in a section of its own, so the linker can
# drop what nothing uses, and the symbols stripped outside Debug builds.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(
  -static -static-libgcc -static-libstdc++
  -Wl,--gc-sections
  $<$<NOT:$<CONFIG:Debug>>:-s>)
