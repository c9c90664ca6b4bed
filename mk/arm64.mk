# The arm64 build (Linux on 64-bit ARM), made here with Debian's cross
# compiler and run under qemu's user mode:
#   make arm64   GoogleTest built from Debian's sources for the target, the
#                library and its native suites (NEON variants included),
#                linked statically, run with ctest through
#                qemu-aarch64-static; one line with the counts, and every
#                test that did not run with its reason
# Timings under qemu are not the hardware's: the suites check results only.
ARM64_BUILD := $(BUILD)-arm64
ARM64_TOOLCHAIN := $(CURDIR)/tools/aarch64-linux-gnu.cmake
ARM64_GTEST := $(ARM64_BUILD)/gtest/prefix/lib/cmake/GTest/GTestConfig.cmake
ARM64_LOG := $(ARM64_BUILD).log

.PHONY: arm64

$(ARM64_GTEST):
	@cmake -S /usr/src/googletest -B $(ARM64_BUILD)/gtest -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) \
		-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
		-DCMAKE_INSTALL_PREFIX=$(ARM64_BUILD)/gtest/prefix > $(ARM64_LOG) 2>&1 \
		&& cmake --build $(ARM64_BUILD)/gtest -j$(JOBS) >> $(ARM64_LOG) 2>&1 \
		&& cmake --install $(ARM64_BUILD)/gtest >> $(ARM64_LOG) 2>&1 \
		|| { tail -40 $(ARM64_LOG); echo "arm64: GoogleTest build failed"; exit 1; }

arm64:
	@bash tools/install-deps.sh native arm64
	@$(MAKE) --no-print-directory $(ARM64_GTEST)
	@cmake -S . -B $(ARM64_BUILD)/tw -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DGTest_DIR=$(dir $(ARM64_GTEST)) \
		-DZLIB_LIBRARY=/usr/lib/aarch64-linux-gnu/libz.a -DZLIB_INCLUDE_DIR=/usr/include \
		> $(ARM64_LOG) 2>&1 \
		&& cmake --build $(ARM64_BUILD)/tw -j$(JOBS) >> $(ARM64_LOG) 2>&1 \
		|| { tail -40 $(ARM64_LOG); echo "arm64: build failed"; exit 1; }
	@cd $(ARM64_BUILD)/tw && ctest -j$(JOBS) --output-on-failure > $(ARM64_LOG) 2>&1; \
		bash $(CURDIR)/tools/ctest-summary.sh arm64 $$? $(ARM64_LOG) "under qemu-aarch64-static"
