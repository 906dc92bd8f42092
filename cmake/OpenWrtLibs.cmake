# The router's platform libraries. A firmware build finds them in its
# sysroot; a workstation build finds them where scripts/openwrt_libs.sh
# installed them (VN_OPENWRT_PREFIX).
set(VN_OPENWRT_PREFIX "${CMAKE_SOURCE_DIR}/build/openwrt" CACHE PATH
    "Prefix of the platform libraries built by scripts/openwrt_libs.sh (empty: the toolchain's sysroot)")
if(VN_OPENWRT_PREFIX)
  if(NOT EXISTS "${VN_OPENWRT_PREFIX}/include/libubox/uloop.h")
    message(FATAL_ERROR "No platform libraries in ${VN_OPENWRT_PREFIX}: run ./scripts/setup.sh first")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH "${VN_OPENWRT_PREFIX}")
endif()

# openwrt_library(TARGET LIBNAME HEADER [DEPENDS targets...])
function(openwrt_library target libname header)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${libname}" id)
  find_path(OPENWRT_${id}_INCLUDE_DIR ${header} REQUIRED)
  find_library(OPENWRT_${id}_LIBRARY ${libname} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${OPENWRT_${id}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OPENWRT_${id}_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${arg_DEPENDS}")
endfunction()

openwrt_library(openwrt::ubox ubox libubox/uloop.h)
openwrt_library(openwrt::blobmsg_json blobmsg_json libubox/blobmsg_json.h DEPENDS openwrt::ubox PkgConfig::JSONC)
openwrt_library(openwrt::ubus ubus libubus.h DEPENDS openwrt::ubox)
openwrt_library(openwrt::uci uci uci.h DEPENDS openwrt::ubox)
if(VN_PLATFORM STREQUAL "openwrt")
  openwrt_library(openwrt::iwinfo iwinfo iwinfo.h DEPENDS openwrt::ubus openwrt::uci)
endif()

# The platform's programs the workstation mesh runs (ubusd, ubus, uci).
find_program(OPENWRT_UBUSD ubusd HINTS "${VN_OPENWRT_PREFIX}/sbin" NO_DEFAULT_PATH)
find_program(OPENWRT_UBUS ubus HINTS "${VN_OPENWRT_PREFIX}/bin" NO_DEFAULT_PATH)
find_program(OPENWRT_UCI uci HINTS "${VN_OPENWRT_PREFIX}/bin" NO_DEFAULT_PATH)
