# Calibration statistics: a 4800 dpi colour calibration's computation against a memcpy of its samples.
daxel_add_bench(calibration_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/calibration_bench.cpp LIBS daxel_calibration)
