# tarnwell: build, install and test.
#   make demo   install what is missing, build and install the package into
#               .rlib/ inside the checkout, and run a short demonstration
#   make test   install what is missing and run every test suite
SHELL := /bin/bash
.DEFAULT_GOAL := demo

RLIB := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build
JOBS ?= 2
export R_LIBS := $(RLIB)

PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R man/*.Rd demo/*) \
	$(shell find src -name '*.cpp' -o -name '*.h' -o -name Makevars)
INSTALLED := $(RLIB)/tarnwell/.installed

.PHONY: demo test deps-demo deps-test install vignette native native-test r-test bench bench-connection clean

deps-demo:
	@bash tools/install-deps.sh demo

deps-test:
	@bash tools/install-deps.sh test native

# The package, installed into .rlib; redone only when a source changed.
$(INSTALLED): $(PKG_SOURCES)
	@mkdir -p $(RLIB)
	R CMD INSTALL --no-multiarch --no-test-load --library=$(RLIB) . > $(BUILD)-install.log 2>&1 \
		|| { cat $(BUILD)-install.log; exit 1; }
	@touch $@

install: $(INSTALLED)

# The vignette, built with the installed package into inst/doc (not
# committed), from where R CMD INSTALL installs it with its index: then
# vignette("getting-started", package = "tarnwell") works. The second
# install finds the library already compiled.
VIGNETTE_DOC := inst/doc/getting-started.html

$(VIGNETTE_DOC): vignettes/getting-started.Rmd $(INSTALLED)
	@mkdir -p inst/doc $(BUILD)-vignette
	@cp vignettes/getting-started.Rmd inst/doc/
	@Rscript -e 'rmarkdown::render("inst/doc/getting-started.Rmd", output_dir = "inst/doc", intermediates_dir = "$(BUILD)-vignette", envir = new.env(), quiet = TRUE)' \
		-e 'knitr::purl("inst/doc/getting-started.Rmd", output = "inst/doc/getting-started.R", quiet = TRUE)' \
		> $(BUILD)-vignette.log 2>&1 || { cat $(BUILD)-vignette.log; rm -f $@; exit 1; }
	R CMD INSTALL --no-multiarch --no-test-load --library=$(RLIB) . > $(BUILD)-install.log 2>&1 \
		|| { cat $(BUILD)-install.log; exit 1; }
	@touch $(INSTALLED)

vignette: $(VIGNETTE_DOC)

demo: deps-demo
	@$(MAKE) --no-print-directory install
	@$(MAKE) --no-print-directory vignette
	Rscript -e 'demo("tarnwell", package = "tarnwell", ask = FALSE, echo = TRUE)'

native:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(BUILD) -j$(JOBS)

native-test: native
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# NOT_CRAN=true: the tests that mount a file system, kill child processes or
# need the C.UTF-8 locale run here, and not under R CMD check --as-cran.
r-test: install
	NOT_CRAN=true Rscript -e 'testthat::test_dir("tests/testthat", package = "tarnwell", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'

test: deps-test
	@$(MAKE) --no-print-directory native-test
	@$(MAKE) --no-print-directory r-test
	@$(MAKE) --no-print-directory interop
	@$(MAKE) --no-print-directory pipeline

# Benchmarks: the Google Benchmark programs, in a release build without
# test hooks, then the comparison with age, dd and OpenSSL (bench/compare.R:
# files of 1 GiB in $(BUILD)-bench/compare, on the disk of the checkout;
# BENCH_ROUNDS rounds after a warm-up, medians), once with the AVX2 set
# forced and once with the fastest set the CPU has.
BENCH_ROUNDS ?= 5

bench: deps-test
	@bash tools/install-deps.sh native interop
	@$(MAKE) --no-print-directory install
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTW_BENCH=ON -DTW_TESTS=OFF \
		-DTW_TEST_HOOKS=OFF > /dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@for b in $(BUILD)-bench/bench/bench_*; do echo "== $$(basename $$b)"; $$b; done
	@mkdir -p $(BUILD)-bench/compare
	@echo "== compare, AVX2 set (TARNWELL_SIMD=avx2)"
	@TARNWELL_SIMD=avx2 Rscript bench/compare.R $(BUILD)-bench/compare $(BENCH_ROUNDS) \
		$(BUILD)-bench/bench/bench_crypto
	@echo "== compare, the fastest set on this CPU"
	@Rscript bench/compare.R $(BUILD)-bench/compare $(BENCH_ROUNDS) $(BUILD)-bench/bench/bench_crypto

# read.csv() of a 250 MB CSV through tw_file() against the plain file and
# against tw_decrypt_file() + read.csv(): time and peak memory of separate
# R processes (bench/connection.R; files in $(BUILD)-bench/connection).
# Not part of `make bench`: each round reads 750 MB of CSV, minutes of work.
bench-connection:
	@$(MAKE) --no-print-directory install
	@Rscript bench/connection.R $(BUILD)-bench/connection $(BENCH_ROUNDS)

# Further jobs (interoperability, fuzzing, sanitizers, hardening) live in
# their own makefiles.
include $(wildcard mk/*.mk)

clean:
	rm -rf $(BUILD) $(RLIB) $(BUILD)-install.log inst/doc
	find src -name '*.o' -delete
	rm -f src/*.so
