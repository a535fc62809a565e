# The simulated scanner: a whole 600 dpi colour letter page against a memcpy of the same bytes.
daxel_add_bench(sim_page_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_page_bench.cpp LIBS daxel_sim daxel_platform)
