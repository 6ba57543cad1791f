# The swap sources, for every host test that links reclaim, faults or the
# page-table copy (they all reach swap entries).
set(SWAP_KERNEL mm/swapfile.cpp mm/swapfile_alloc.cpp mm/swapfile_count.cpp mm/swapfile_off.cpp mm/swap_slots.cpp
    mm/swap_state.cpp mm/page_io.cpp mm/memory_swap.cpp mm/mempool.cpp
    lib/plist.cpp lib/percpu-refcount.cpp lib/sort.cpp)
set(SWAP_ENV ${CMAKE_SOURCE_DIR}/tests/host/swap/swap_env.cpp ${CMAKE_SOURCE_DIR}/tests/host/swap/swap_block.cpp)
