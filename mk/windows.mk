# Windows x64, from this machine:
#   make windows   the library and its native suites cross-built with
#                  mingw-w64 (POSIX threads, statically linked) and run under
#                  wine64 in a fresh prefix of the run's own; then src/host and
#                  src/init.cpp compiled for Windows against R's headers
#                  (compile only: R for Windows cannot run here). One line
#                  per suite, a total per target (tools/windows.sh).
WIN_BUILD := $(BUILD)-win

.PHONY: windows

windows:
	@bash tools/install-deps.sh native test windows
	@bash tools/windows.sh $(WIN_BUILD) $(JOBS)

# The engine's throughput on this CPU, the Linux build beside the Windows
# build under wine (bench/throughput.cpp, release builds without test
# hooks): each names the vector variant it chose at load, which must be the
# same. The two run in turn three times, each with BENCH_ROUNDS rounds
# after a warm-up; the medians and their ratio (tools/windows-bench.sh).
.PHONY: windows-bench

windows-bench:
	@bash tools/install-deps.sh native windows
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTW_BENCH=ON -DTW_TESTS=OFF \
		-DTW_TEST_HOOKS=OFF > /dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS) --target throughput > /dev/null
	@cmake -S . -B $(WIN_BUILD)/bench -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DTW_BENCH=ON -DTW_TESTS=OFF -DTW_TEST_HOOKS=OFF > /dev/null
	@cmake --build $(WIN_BUILD)/bench -j$(JOBS) --target throughput > /dev/null
	@bash tools/windows-bench.sh $(BUILD)-bench/bench/throughput \
		$(WIN_BUILD)/bench/bench/throughput.exe $(BENCH_ROUNDS) 3
