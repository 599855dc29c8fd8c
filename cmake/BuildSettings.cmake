# The two settings a shop's build may change. Both are checked here, so a bad
# value stops the configure step instead of producing a bridge that never works.

set(CALVEZUR_ALLOWED_ORIGIN "https://pedidos.example.com" CACHE STRING
    "Origin of the shop's ordering site: https:// and a lower-case host name, nothing else")
set(CALVEZUR_PRINTER_ADDRESS "192.168.123.100:9100" CACHE STRING
    "IPv4 address and TCP port of the receipt printer, as a.b.c.d:port")

set(_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
if(NOT CALVEZUR_ALLOWED_ORIGIN MATCHES "^https://${_label}(\\.${_label})*$")
  message(FATAL_ERROR
    "CALVEZUR_ALLOWED_ORIGIN is \"${CALVEZUR_ALLOWED_ORIGIN}\", which is not an origin the bridge can serve.\n"
    "It must be https:// followed by a lower-case host name, with no port, path, query or trailing slash, "
    "for example https://pedidos.example.com")
endif()

set(_printer_ok FALSE)
if(CALVEZUR_PRINTER_ADDRESS MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+):([0-9]+)$")
  set(_printer_ok TRUE)
  # Copied out first: every MATCHES below overwrites CMAKE_MATCH_<n>.
  set(_octets "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
  set(_port "${CMAKE_MATCH_5}")
  foreach(_octet IN LISTS _octets)
    string(LENGTH "${_octet}" _len)
    if(_len GREATER 3 OR _octet GREATER 255 OR (_len GREATER 1 AND _octet MATCHES "^0"))
      set(_printer_ok FALSE)
    endif()
  endforeach()
  string(LENGTH "${_port}" _len)
  if(_len GREATER 5 OR _port LESS 1 OR _port GREATER 65535 OR _port MATCHES "^0")
    set(_printer_ok FALSE)
  endif()
endif()
if(NOT _printer_ok)
  message(FATAL_ERROR
    "CALVEZUR_PRINTER_ADDRESS is \"${CALVEZUR_PRINTER_ADDRESS}\", which is not an IPv4 address and port.\n"
    "It must read like 192.168.123.100:9100 (four numbers from 0 to 255 without leading zeros, a colon, a port from 1 to 65535).")
endif()
message(STATUS "Calvezur origin: ${CALVEZUR_ALLOWED_ORIGIN}, printer: ${CALVEZUR_PRINTER_ADDRESS}")
