# Failure handling of the registered routines, and the R tests under memcheck.
#   make faults     the routines of src/host called from an embedded R with
#                   every heap, descriptor and randomness call failed in turn,
#                   and on a full tmpfs (tests/host; ASan, UBSan and LSan)
#   make valgrind   the testthat suite against the installed package under
#                   valgrind memcheck; TARNWELL_SLOW_TESTS=false skips the
#                   tests marked slow (scrypt at the default work factor)
# Each ends with one line: what ran and whether it passed.

HOST_BUILD := $(BUILD)-host
VALGRIND_LOG := $(BUILD)-valgrind.log

.PHONY: faults valgrind

faults:
	@bash tools/install-deps.sh test native
	@cmake -S tests/host -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(HOST_BUILD) -j$(JOBS) > $(HOST_BUILD).log 2>&1 \
		|| { cat $(HOST_BUILD).log; echo "host faults: FAILED to build"; exit 1; }
	@$(HOST_BUILD)/host_faults_test --gtest_brief=1 > $(HOST_BUILD)-run.log 2>&1 \
		|| { cat $(HOST_BUILD)-run.log; echo "host faults: FAILED (log above)"; exit 1; }
	@tail -n 1 $(HOST_BUILD)-run.log

# R's own allocator is not instrumented here (no R built for valgrind), so
# memcheck watches the library's heap blocks, its stack and every byte it
# reads or writes, and R's objects only as whole heap pages.
valgrind: install
	@bash tools/install-deps.sh hardening
	@start=$$(date +%s); \
	NOT_CRAN=true R -d "valgrind --error-exitcode=1 --leak-check=no" --vanilla --no-echo -e \
		'testthat::test_dir("tests/testthat", package = "tarnwell", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)' \
		> $(VALGRIND_LOG) 2>&1; status=$$?; \
	errors=$$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' $(VALGRIND_LOG) | tail -n 1); \
	took=$$(( $$(date +%s) - start )); \
	if [ $$status -eq 0 ] && [ "$$errors" = 0 ]; then \
		echo "valgrind: R tests passed under memcheck, 0 errors ($${took}s)"; \
	else \
		cat $(VALGRIND_LOG); \
		echo "valgrind: FAILED: exit status $$status, memcheck errors: $${errors:-unknown} ($${took}s; log $(VALGRIND_LOG))"; \
		exit 1; \
	fi
