# Interoperability matrix: tarnwell against the `age` command and the
# age-encryption package on Node.js (tests/interop). Part of `make test`.
#   make interop   install the peers when missing, then run the matrix
# A peer that cannot be installed skips its cells with a message, except
# with CI=true, where it fails them.

INTEROP := tests/interop
# Written after a successful `npm ci`; older than package.json or the lock
# file means node_modules is stale.
INTEROP_NODE := $(INTEROP)/node_modules/.tarnwell-npm-ci

.PHONY: interop deps-interop

deps-interop:
	@bash tools/install-deps.sh demo
	@bash tools/install-deps.sh interop \
		|| echo "interop: could not install every peer; the matrix reports what is missing"

$(INTEROP_NODE): $(INTEROP)/package.json $(INTEROP)/package-lock.json
	@if command -v npm > /dev/null 2>&1; then \
		echo "interop: npm ci in $(INTEROP)"; \
		( cd $(INTEROP) && npm ci --no-audit --no-fund --loglevel=error ) && touch $@ \
			|| echo "interop: npm ci failed; the matrix reports the Node.js peer missing"; \
	else \
		echo "interop: npm is not installed; the matrix reports the Node.js peer missing"; \
	fi

interop: deps-interop
	@$(MAKE) --no-print-directory install
	@$(MAKE) --no-print-directory -s $(INTEROP_NODE)
	Rscript $(INTEROP)/matrix.R
