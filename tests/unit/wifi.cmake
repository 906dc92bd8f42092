# The Wi-Fi port of the platform being built: files in the node root (sim),
# or libiwinfo and the driver's ioctl as far as no radio is needed (openwrt).
if(VN_PLATFORM STREQUAL "openwrt")
  vn_unit_test(test_wifi_iwinfo test_wifi_iwinfo.cpp LIBS vn_wifi)
else()
  vn_unit_test(test_wifi test_wifi.cpp LIBS vn_wifi vn_core)
endif()
