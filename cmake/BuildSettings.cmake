# The two settings a shop's build may change. Both are checked here, so a bad
# value stops the configure step instead of producing a bridge that never works.

set(CALVEZUR_ALLOWED_ORIGIN "https://pedidos.example.com" CACHE STRING
    "Origin of the shop's ordering site: https:// and a lower-case host name, nothing else")
set(CALVEZUR_PRINTER_ADDRESS "192.168.123.100:9100" CACHE STRING
    "IPv4 address and TCP port of the receipt printer, as a.b.c.d:port")

include(${CMAKE_CURRENT_LIST_DIR}/CheckSettings.cmake)
calvezur_check_settings("${CALVEZUR_ALLOWED_ORIGIN}" "${CALVEZUR_PRINTER_ADDRESS}")
message(STATUS "Calvezur origin: ${CALVEZUR_ALLOWED_ORIGIN}, printer: ${CALVEZUR_PRINTER_ADDRESS}")
