# Boost is used header-only (Asio, Beast, URL, System), so only its headers are
# needed. For a cross build the host's /usr/include must not be searched as a
# whole (its C library headers are not the target's), so the boost/ folder alone
# is put on the include path through a folder of its own.
find_path(CALVEZUR_BOOST_ROOT boost/version.hpp
          PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT CALVEZUR_BOOST_ROOT)
  message(FATAL_ERROR "Boost headers not found: install libboost1.81-dev")
endif()
file(STRINGS "${CALVEZUR_BOOST_ROOT}/boost/version.hpp" _boost_version REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" _boost_version "${_boost_version}")
if(_boost_version LESS 108100)
  message(FATAL_ERROR "Boost ${_boost_version} is too old: install libboost1.81-dev")
endif()

set(_boost_only "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${_boost_only}")
file(CREATE_LINK "${CALVEZUR_BOOST_ROOT}/boost" "${_boost_only}/boost" SYMBOLIC)

add_library(calvezur_boost INTERFACE)
target_include_directories(calvezur_boost SYSTEM INTERFACE "${_boost_only}")
target_compile_definitions(calvezur_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB
  BOOST_ALL_NO_LIB)
find_package(Threads REQUIRED)
target_link_libraries(calvezur_boost INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(calvezur_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
