# The package as R users get it:
#   make check   the tarball R CMD build makes (vignette built), checked
#                with R CMD check --as-cran in $(BUILD)-check; fails on any
#                ERROR, WARNING or NOTE, or when the help pages differ from
#                what roxygen2 makes of the comments; one line at the end
#   make docs    regenerate man/ and NAMESPACE from the roxygen comments
# --no-manual: the PDF manual needs LaTeX. Offline by choice, so that the
# result does not depend on the network: _R_CHECK_SYSTEM_CLOCK_=FALSE
# skips the clock check (it asks a time server), and
# _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE the checks that ask CRAN and the
# hosts of the URLs in the documentation.
CHECK_DIR := $(BUILD)-check

.PHONY: check docs

docs:
	@bash tools/install-deps.sh demo check
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

# targets, a suggested package (tw_tar_format()), is installed from CRAN
# into CRAN_LIB (mk/pipeline.mk), which the check sees after every library
# of Debian's: there for the check's look for suggested packages, never in
# front of Debian's packages.
CHECK_LIBS_SITE = $(shell R_LIBS= Rscript -e 'cat(.libPaths(), sep = ":")'):$(CRAN_LIB)

check:
	@bash tools/install-deps.sh demo test check pipeline
	@JOBS=$(JOBS) Rscript tools/install-cran.R $(CRAN_LIB) targets crew \
		|| echo "check: targets could not be installed into $(CRAN_LIB); the check will miss it"
	@rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	@bash tools/check-docs.sh $(CHECK_DIR)/docs
	@cd $(CHECK_DIR) && MAKEFLAGS=-j$(JOBS) R CMD build $(CURDIR) > build.log 2>&1 \
		|| { cat build.log; echo "check: R CMD build failed"; exit 1; }
	@cd $(CHECK_DIR) && env -u NOT_CRAN _R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE \
		R_LIBS_SITE="$(CHECK_LIBS_SITE)" \
		MAKEFLAGS=-j$(JOBS) \
		R CMD check --as-cran --no-manual tarnwell_*.tar.gz > check.log 2>&1; \
		log=$(CHECK_DIR)/tarnwell.Rcheck/00check.log; \
		status=$$(sed -n 's/^Status: //p' $$log 2>/dev/null); \
		if [ "$$status" = OK ]; then \
			echo "check: $$(ls tarnwell_*.tar.gz), R CMD check --as-cran: Status: OK"; \
		else \
			grep -v ' \.\.\. OK$$' $$log 2>/dev/null || cat check.log; \
			echo "check: FAILED: Status: $${status:-none} (log $$log)"; exit 1; \
		fi
