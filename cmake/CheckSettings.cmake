# What the two settings a shop's build may change can be, in one place: the
# configure step includes this file (cmake/BuildSettings.cmake), and
# scripts/make-sheet runs it on the values it is given,
#   cmake -DCALVEZUR_ALLOWED_ORIGIN=... -DCALVEZUR_PRINTER_ADDRESS=... -P cmake/CheckSettings.cmake
# so that a sheet is never made for values the bridge could not be built with.
# Either way a bad value stops with the same message.

# Stops with an error naming each of the two values that the bridge cannot be
# built with.
function(calvezur_check_settings origin printer)
  set(problems "")

  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  if(NOT origin MATCHES "^https://${label}(\\.${label})*$")
    string(APPEND problems
      "CALVEZUR_ALLOWED_ORIGIN is \"${origin}\", which is not an origin the bridge can serve.\n"
      "It must be https:// followed by a lower-case host name, with no port, path, query or trailing slash, "
      "for example https://pedidos.example.com\n")
  endif()

  set(printer_ok FALSE)
  if(printer MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+):([0-9]+)$")
    set(printer_ok TRUE)
    # Copied out first: every MATCHES below overwrites CMAKE_MATCH_<n>.
    set(octets "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    set(port "${CMAKE_MATCH_5}")
    foreach(octet IN LISTS octets)
      string(LENGTH "${octet}" len)
      if(len GREATER 3 OR octet GREATER 255 OR (len GREATER 1 AND octet MATCHES "^0"))
        set(printer_ok FALSE)
      endif()
    endforeach()
    string(LENGTH "${port}" len)
    if(len GREATER 5 OR port LESS 1 OR port GREATER 65535 OR port MATCHES "^0")
      set(printer_ok FALSE)
    endif()
  endif()
  if(NOT printer_ok)
    string(APPEND problems
      "CALVEZUR_PRINTER_ADDRESS is \"${printer}\", which is not an IPv4 address and port.\n"
      "It must read like 192.168.123.100:9100 (four numbers from 0 to 255 without leading zeros, a colon, "
      "a port from 1 to 65535).\n")
  endif()

  if(NOT problems STREQUAL "")
    string(STRIP "${problems}" problems)
    message(FATAL_ERROR "${problems}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  calvezur_check_settings("${CALVEZUR_ALLOWED_ORIGIN}" "${CALVEZUR_PRINTER_ADDRESS}")
endif()
