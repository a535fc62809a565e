# Image analysis: FindDot on the reference-mark image against a memcpy of the same bytes.
daxel_add_bench(refmark_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/refmark_bench.cpp LIBS daxel_imaging)
