# make run: build the release binary and serve the node.  make test: build the sanitized test build and run every test.
# make install: the release binary, its manual page and the node's systemd user unit under PREFIX.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
PREFIX ?= /usr/local

.PHONY: deps test-deps bench-deps run build install test tsan bench format clean

deps:
	@./scripts/install-deps.sh build

test-deps:
	@./scripts/install-deps.sh test

bench-deps:
	@./scripts/install-deps.sh bench

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNA_TESTS=OFF
	cmake --build build/release --target velna

run: build
	./build/release/src/cmd/velna/velna node serve

install: build
	cmake --install build/release --prefix $(PREFIX) --strip

test: test-deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNA_SANITIZE=ON
	cmake --build build/test
	cd build/test && ctest $(CTEST_FLAGS)

tsan: test-deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNA_TSAN=ON
	cmake --build build/tsan
	cd build/tsan && ctest $(CTEST_FLAGS)

bench: bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNA_TESTS=OFF -DVELNA_BENCH=ON
	cmake --build build/bench
	for b in build/bench/bench/*_bench; do $$b; done

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
