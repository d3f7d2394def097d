# Compiler settings shared by every host target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths relative to the source tree, so a fresh clone in another folder hits the same cache.
  set(ccache_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
endif()

# lld links the large sanitizer executables in about half the CPU time of the default linker
# (kestrom_integration_test: 17 CPU-s against 31); where it is missing the default one links.
find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                    # The power estimate must come out bit for bit the same with any optimiser.
                    -ffp-contract=off)
if(KESTROM_WERROR)
  add_compile_options(-Werror)
  # g++ 12 reports false overlaps and bounds inside inlined libstdc++ code at -O2 and above
  # (string and vector copies); they stay warnings there and errors in the unoptimised test build.
  add_compile_options($<$<NOT:$<CONFIG:Test>>:-Wno-error=restrict> $<$<NOT:$<CONFIG:Test>>:-Wno-error=array-bounds>
                      $<$<NOT:$<CONFIG:Test>>:-Wno-error=stringop-overflow>
                      $<$<NOT:$<CONFIG:Test>>:-Wno-error=maybe-uninitialized>)
endif()

if(KESTROM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined
                   # A position-independent sanitizer executable carries millions of relative
                   # relocations (kestrom-sim: 9.5 million) that the loader applies at every start:
                   # seconds of CPU before main, tens of seconds on a loaded machine.
                   -no-pie)
endif()

option(KESTROM_LOCK_ORDER "Check the lock order of every task while the tests run (common/lock_order.hpp)" OFF)
if(KESTROM_LOCK_ORDER)
  # On every target alike: the locks' layout depends on it.
  add_compile_definitions(KESTROM_LOCK_ORDER)
endif()

option(KESTROM_TSAN "Build with ThreadSanitizer (not with KESTROM_SANITIZE)" OFF)
if(KESTROM_TSAN)
  # ThreadSanitizer does not model std::atomic_thread_fence; Asio's fenced blocks only order
  # handler state that its scheduler's mutex already orders, so they are left out here.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

option(KESTROM_FUZZ "Instrument every target for libFuzzer (clang only) and build the fuzzers" OFF)
if(KESTROM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
