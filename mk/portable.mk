# The portable POSIX configuration, built and tested on Linux: the platform
# layer without the Linux additions (runtime/features.h), which is the code
# macOS and the other POSIX systems run.
#   make portable   the native suites (cmake -DTW_PORTABLE=ON), then the
#                   package built with -DTW_PORTABLE from a copy of its
#                   sources (so that no object file of that build is left
#                   in src/) into a library of its own, and its R tests; one
#                   line with the counts of each, and every native test
#                   that did not run with its reason
PORTABLE_BUILD := $(BUILD)-portable
PORTABLE_LOG := $(PORTABLE_BUILD).log
PORTABLE_RLIB := $(PORTABLE_BUILD)/rlib

.PHONY: portable

portable: deps-test
	@cmake -S . -B $(PORTABLE_BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_PORTABLE=ON \
		> $(PORTABLE_LOG) 2>&1 \
		&& cmake --build $(PORTABLE_BUILD)/native -j$(JOBS) >> $(PORTABLE_LOG) 2>&1 \
		|| { tail -40 $(PORTABLE_LOG); echo "portable: native build failed"; exit 1; }
	@cd $(PORTABLE_BUILD)/native && ctest -j$(JOBS) --output-on-failure > $(PORTABLE_LOG) 2>&1; \
		bash $(CURDIR)/tools/ctest-summary.sh "portable (native)" $$? $(PORTABLE_LOG)
	@rm -rf $(PORTABLE_RLIB) $(PORTABLE_BUILD)/pkg && mkdir -p $(PORTABLE_RLIB) $(PORTABLE_BUILD)/pkg
	@cp -r DESCRIPTION NAMESPACE LICENSE R src man demo $(PORTABLE_BUILD)/pkg
	@find $(PORTABLE_BUILD)/pkg/src -name '*.o' -o -name '*.so' | xargs rm -f
	@R_MAKEVARS_USER=$(CURDIR)/tools/portable.mk MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-multiarch \
		--no-test-load --library=$(PORTABLE_RLIB) $(PORTABLE_BUILD)/pkg > $(PORTABLE_LOG) 2>&1 \
		|| { tail -40 $(PORTABLE_LOG); echo "portable: package build failed"; exit 1; }
	@grep -q -- '-DTW_PORTABLE' $(PORTABLE_LOG) \
		|| { echo "portable: the package was built without -DTW_PORTABLE"; exit 1; }
	@R_LIBS=$(PORTABLE_RLIB) NOT_CRAN=true TARNWELL_TEST_PORTABLE=true \
		Rscript tools/r-test-counts.R "portable (R)"
