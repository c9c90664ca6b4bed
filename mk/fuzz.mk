# Hardening jobs, each in a build directory of its own:
#   make fuzz       the libFuzzer targets (clang, ASan+UBSan), each for
#                   FUZZ_SECONDS seconds (default 60), FUZZ_JOBS at a time
#                   (default 1); one line per target and a summary
#   make sanitize   the native test suite under ASan+UBSan; one line
#   make ct         the constant-time check under valgrind memcheck and
#                   with MemorySanitizer, and the disassembly check for
#                   division instructions; fails when a kernel of the
#                   library was checked neither natively nor through its
#                   scalar-intrinsic build
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?= armor header codec keyfile decrypt

.PHONY: fuzz sanitize ct

fuzz:
	@bash tools/install-deps.sh native hardening demo
	@cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_C_COMPILER=clang -DTW_FUZZ=ON -DTW_TESTS=OFF -DTW_TEST_HOOKS=OFF > $(BUILD)-fuzz.log 2>&1 \
		&& cmake --build $(BUILD)-fuzz -j$(JOBS) >> $(BUILD)-fuzz.log 2>&1 \
		|| { tail -40 $(BUILD)-fuzz.log; echo "fuzz: build failed"; exit 1; }
	@bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

sanitize:
	@bash tools/install-deps.sh native
	@cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=ON \
		> $(BUILD)-sanitize.log 2>&1 \
		&& cmake --build $(BUILD)-sanitize -j$(JOBS) >> $(BUILD)-sanitize.log 2>&1 \
		|| { tail -40 $(BUILD)-sanitize.log; echo "sanitize: build failed"; exit 1; }
	@cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j$(JOBS) --output-on-failure > $(BUILD)-sanitize.log 2>&1; rc=$$?; \
		total=$$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' $(BUILD)-sanitize.log); \
		bad=$$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' $(BUILD)-sanitize.log); \
		if [ -z "$$total" ]; then tail -40 $(BUILD)-sanitize.log; echo "sanitize: no test ran"; exit 1; fi; \
		if [ $$rc -ne 0 ]; then grep -E 'ERROR: |runtime error|\*\*\*Failed|Failed  ' \
			$(BUILD)-sanitize.log | head -20; fi; \
		echo "sanitize: $$((total - bad)) passed, $$bad failed"; exit $$rc

# Two builds of the constant-time check: GCC as shipped, for valgrind, and
# clang with MemorySanitizer, for the AVX-512 code valgrind cannot run.
ct:
	@bash tools/install-deps.sh native hardening
	@cmake -S . -B $(BUILD)-ct -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_CT=ON -DTW_TESTS=OFF \
		-DTW_TEST_HOOKS=OFF > $(BUILD)-ct.log 2>&1 \
		&& cmake --build $(BUILD)-ct -j$(JOBS) --target ct_check >> $(BUILD)-ct.log 2>&1 \
		&& cmake -S . -B $(BUILD)-ct-msan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DTW_MSAN=ON -DTW_CT=ON -DTW_TESTS=OFF -DTW_TEST_HOOKS=OFF \
		>> $(BUILD)-ct.log 2>&1 \
		&& cmake --build $(BUILD)-ct-msan -j$(JOBS) --target ct_check >> $(BUILD)-ct.log 2>&1 \
		|| { tail -40 $(BUILD)-ct.log; echo "ct: build failed"; exit 1; }
	@bash tests/ct/run.sh $(BUILD)-ct/tests/ct/ct_check $(BUILD)-ct-msan/tests/ct/ct_check
