# Convenience front end: `make run` builds and boots Norix on the reference
# board with its console on this terminal; `make test` runs every test.
JOBS ?= $(shell nproc)
ARM := build/arm
HOST := build/host

.PHONY: all setup image host-tests run test test-host test-boot test-peers bench clean

all: image

setup:
	@./scripts/setup.sh

$(ARM)/build.ninja: | setup
	cmake -S . -B $(ARM) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-toolchain.cmake -DCMAKE_BUILD_TYPE=None

$(HOST)/build.ninja: | setup
	cmake -S . -B $(HOST) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

image: setup $(ARM)/build.ninja
	ninja -C $(ARM) -j $(JOBS)

host-tests: setup $(HOST)/build.ninja
	ninja -C $(HOST) -j $(JOBS)

run: image
	./tools/run-norix $(if $(APPEND),--append "$(APPEND)")

test-host: host-tests
	cd $(HOST) && ctest -j $(JOBS) --output-on-failure

test-boot: image
	python3 tests/boot/run_boot_tests.py --build $(ARM)

test-peers: image host-tests
	python3 tests/peers/run_peer_tests.py

test: image host-tests
	JOBS=$(JOBS) python3 tests/run-all

# Instruction counts of the hot paths against their budgets (not a test).
# The instruction-counting plugin is built for the host's QEMU.
bench: image
	$(CC) -shared -fPIC -O2 -Wall -o build/insn_count.so tools/insn-count/insn_count.c
	./tools/bench $(BENCH_ARGS)

clean:
	rm -rf $(ARM) $(HOST)
