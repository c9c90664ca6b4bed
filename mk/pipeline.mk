# The encrypted storage format for targets, end to end (tests/pipeline):
# pipelines run by targets with two local crew workers. Part of `make test`.
#   make pipeline   install targets and crew when missing, then run them
# targets, crew and the dependencies that Debian 12 lacks or has too old
# come from CRAN, built from source into CRAN_LIB (tools/install-cran.R):
# outside the checkout, so that the build (several minutes, igraph most of
# it) is done once per machine and survives clean clones, and on the
# library path of this job alone, so that CRAN's newer copies of Debian's
# packages (rlang, ps) never reach the other suites. When the install fails
# the job is skipped with a message, except with CI=true, where it fails.

R_SERIES = $(shell Rscript -e 'cat(format(getRversion()[, 1:2]))')
CRAN_LIB ?= /usr/local/lib/R/tarnwell-cran/$(R_SERIES)

.PHONY: pipeline deps-pipeline

deps-pipeline:
	@bash tools/install-deps.sh test pipeline

pipeline: deps-pipeline
	@$(MAKE) --no-print-directory install
	@if JOBS=$(JOBS) Rscript tools/install-cran.R $(CRAN_LIB) targets crew; then \
		R_LIBS=$(CRAN_LIB):$(RLIB) NOT_CRAN=true Rscript -e 'testthat::test_dir("tests/pipeline", reporter = "summary", stop_on_failure = TRUE)'; \
	elif [ "$${CI:-}" = true ]; then \
		echo "pipeline: FAILED: targets and crew could not be installed into $(CRAN_LIB)"; exit 1; \
	else \
		echo "pipeline: SKIPPED: targets and crew could not be installed into $(CRAN_LIB) (fails with CI=true)"; \
	fi
