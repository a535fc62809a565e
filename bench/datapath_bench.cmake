# The device data path: de-staggering and output conversion against a memcpy of the same bytes.
daxel_add_bench(datapath_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/datapath_bench.cpp LIBS daxel_device daxel_platform)
