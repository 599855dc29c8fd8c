# Run at each build of the Windows exe (cmake -P), not at configure time, so
# that a commit made since the last configure still reaches the version
# resource. Writes OUTPUT_DIR/commit.rc.h, for windres, and
# OUTPUT_DIR/build-version.txt, which scripts/build-windows copies into the
# bundle; each only when its text changed, so an unchanged commit rebuilds
# nothing.
#
# The commit is SOURCE_DIR's HEAD when SOURCE_DIR is the top of a git work
# tree (not a folder inside another one's), "unknown" otherwise; a tree whose
# tracked files differ from HEAD is marked modified, since no clone of HEAD
# rebuilds it. Inputs: SOURCE_DIR, VERSION (the project's), OUTPUT_DIR.
set(_commit unknown)
set(_modified no)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
  OUTPUT_VARIABLE _top RESULT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_status EQUAL 0)
  file(REAL_PATH "${_top}" _top)
  file(REAL_PATH "${SOURCE_DIR}" _source)
endif()
if(_status EQUAL 0 AND _top STREQUAL _source)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify HEAD
    OUTPUT_VARIABLE _commit RESULT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _status EQUAL 0)
    set(_commit unknown)
  else()
    # --no-optional-locks: the shops of a chain build from one tree at once,
    # and a status that refreshed the index would fight over its lock.
    execute_process(COMMAND git --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
        --untracked-files=no
      OUTPUT_VARIABLE _changes RESULT_VARIABLE _status ERROR_QUIET)
    if(NOT _status EQUAL 0 OR NOT _changes STREQUAL "")
      set(_modified yes)
    endif()
  endif()
endif()

# The version as the exe, the sheet and the bundle show it: the project's,
# then the commit's first twelve digits, so that two bundles of one version
# built from different commits read differently.
set(_version "${VERSION}")
if(NOT _commit STREQUAL "unknown")
  string(SUBSTRING "${_commit}" 0 12 _short)
  string(APPEND _version "+${_short}")
  if(_modified)
    string(APPEND _version ".modified")
  endif()
endif()

function(_writeIfChanged path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
_writeIfChanged("${OUTPUT_DIR}/commit.rc.h"
  "#define CALVEZUR_BUILD_VERSION \"${_version}\"\n#define CALVEZUR_COMMIT \"${_commit}\"\n")
_writeIfChanged("${OUTPUT_DIR}/build-version.txt"
  "version: ${_version}\ncommit: ${_commit}\nmodified: ${_modified}\n")
